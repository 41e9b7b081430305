#include "video/cursor.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/desktop.h"

namespace video {
namespace {

void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

int clampTo(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }

}  // namespace

std::string cursorPositionMessage(int x, int y, bool visible) {
  std::string out;
  out.reserve(6);
  out.push_back(4);
  put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(clampTo(x, -32768, 32767))));
  put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(clampTo(y, -32768, 32767))));
  out.push_back(visible ? 1 : 0);
  return out;
}

std::string cursorShapeMessage(const platform::CursorImage& img) {
  std::string out;
  out.reserve(9 + img.rgba.size());
  out.push_back(5);
  put16(out, static_cast<unsigned>(img.width));
  put16(out, static_cast<unsigned>(img.height));
  put16(out, static_cast<unsigned>(img.hotX));
  put16(out, static_cast<unsigned>(img.hotY));
  out.append(reinterpret_cast<const char*>(img.rgba.data()), img.rgba.size());
  return out;
}

platform::CursorImage fitCursor(const platform::CursorImage& img, int maxSide) {
  maxSide = std::max(maxSide, 1);
  const std::size_t need = static_cast<std::size_t>(std::max(img.width, 0)) *
                           static_cast<std::size_t>(std::max(img.height, 0)) * 4;
  if (img.width < 1 || img.height < 1 || img.rgba.size() < need) {
    platform::CursorImage none;  // nothing to draw: one transparent pixel
    none.width = none.height = 1;
    none.rgba.assign(4, 0);
    return none;
  }
  platform::CursorImage out;
  if (img.width <= maxSide && img.height <= maxSide) {
    out = img;
    out.rgba.resize(need);
  } else {
    const int sw = img.width, sh = img.height;
    const double scale = static_cast<double>(maxSide) / std::max(sw, sh);
    const int dw = std::clamp(static_cast<int>(std::lround(sw * scale)), 1, maxSide);
    const int dh = std::clamp(static_cast<int>(std::lround(sh * scale)), 1, maxSide);
    out.width = dw;
    out.height = dh;
    out.hotX = static_cast<int>(static_cast<long long>(img.hotX) * dw / sw);
    out.hotY = static_cast<int>(static_cast<long long>(img.hotY) * dh / sh);
    out.rgba.resize(static_cast<std::size_t>(dw) * dh * 4);
    // Each target pixel averages the source box it covers, colours weighted by alpha.
    for (int y = 0; y < dh; ++y) {
      const int y0 = static_cast<int>(static_cast<long long>(y) * sh / dh);
      const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<long long>(y + 1) * sh / dh));
      for (int x = 0; x < dw; ++x) {
        const int x0 = static_cast<int>(static_cast<long long>(x) * sw / dw);
        const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<long long>(x + 1) * sw / dw));
        std::uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
        for (int sy = y0; sy < y1; ++sy) {
          const std::uint8_t* p = &img.rgba[(static_cast<std::size_t>(sy) * sw + x0) * 4];
          for (int sx = x0; sx < x1; ++sx, p += 4) {
            r += std::uint64_t{p[0]} * p[3];
            g += std::uint64_t{p[1]} * p[3];
            b += std::uint64_t{p[2]} * p[3];
            a += p[3];
            ++n;
          }
        }
        std::uint8_t* q = &out.rgba[(static_cast<std::size_t>(y) * dw + x) * 4];
        q[0] = static_cast<std::uint8_t>(a ? (r + a / 2) / a : 0);
        q[1] = static_cast<std::uint8_t>(a ? (g + a / 2) / a : 0);
        q[2] = static_cast<std::uint8_t>(a ? (b + a / 2) / a : 0);
        q[3] = static_cast<std::uint8_t>((a + n / 2) / n);
      }
    }
  }
  out.hotX = clampTo(out.hotX, 0, out.width - 1);
  out.hotY = clampTo(out.hotY, 0, out.height - 1);
  return out;
}

void screenGeometry::set(const pictureGeometry& g) {
  std::lock_guard lk(mu_);
  g_ = g;
}

std::optional<pictureGeometry> screenGeometry::get() const {
  std::lock_guard lk(mu_);
  return g_;
}

void screenGeometry::end() {
  std::lock_guard lk(mu_);
  ended_ = true;
}

bool screenGeometry::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

cursorFeed::cursorFeed(std::function<bool(std::string_view)> send, std::size_t maxMessage)
    : send_(std::move(send)) {
  // The largest square shape whose message the viewer still takes.
  while (maxMessage > 0 && maxSide_ > 1 &&
         9 + static_cast<std::size_t>(maxSide_) * maxSide_ * 4 > maxMessage)
    --maxSide_;
}

bool cursorFeed::poll(platform::CursorReader& reader, const pictureGeometry& g,
                      const MonitorRect& mon) {
  auto st = reader.state();
  if (!st) return true;
  if (!shape_ || *shape_ != st->shape) {
    auto img = reader.image();
    // A picture that cannot be read is tried again at the next poll; the position goes out
    // meanwhile, so the viewer still sees where the pointer is.
    if (img) {
      if (!send_(cursorShapeMessage(fitCursor(*img, maxSide_)))) return false;
      shape_ = st->shape;
    }
  }
  const int x = st->x - mon.left, y = st->y - mon.top;
  const bool visible = st->visible && x >= 0 && y >= 0 && x < g.w && y < g.h;
  std::string msg = cursorPositionMessage(x, y, visible);
  if (pos_ && *pos_ == msg) return true;
  if (!send_(msg)) return false;
  pos_ = std::move(msg);
  return true;
}

namespace {

// Hands each read to the desktop thread, so that the messages go out from the calling task.
class onDesktop final : public platform::CursorReader {
 public:
  explicit onDesktop(platform::CursorReader& r) : r_(r) {}
  util::Result<platform::CursorState> state() override {
    return run(&platform::CursorReader::state);
  }
  util::Result<platform::CursorImage> image() override {
    return run(&platform::CursorReader::image);
  }

 private:
  template <class T>
  util::Result<T> run(util::Result<T> (platform::CursorReader::*fn)()) {
    std::optional<util::Result<T>> out;
    platform::runOnDesktop([&] { out.emplace((r_.*fn)()); });
    return std::move(*out);
  }
  platform::CursorReader& r_;
};

}  // namespace

void cursorLoop(const SessionLink& link, const rtc::DataChannelPtr& screen,
                const screenGeometry& geo, const cursorTiming& timing,
                platform::CursorReaderPtr reader) {
  if (!reader) {
    platform::runOnDesktop([&] {
      if (auto r = platform::openCursorReader()) reader = std::move(*r);
    });
  }
  if (!reader) return;
  onDesktop desk(*reader);
  cursorFeed feed([&](std::string_view m) { return screen->sendBinary(m).ok(); },
                  screen->maxMessageSize());
  for (;;) {
    if (geo.ended() || screen->readyState() != rtc::ChannelState::Open) return;
    if (auto g = geo.get()) {
      MonitorRect rect{0, 0, g->w, g->h};
      (void)monitorAt(*Monitors(), g->mon, &rect);
      if (!feed.poll(desk, *g, rect)) return;
    }
    if (link.closed) {
      if (link.closed->waitFor(timing.poll)) return;
    } else {
      std::this_thread::sleep_for(timing.poll);
    }
  }
}

}  // namespace video
