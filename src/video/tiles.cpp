#include "video/tiles.h"

#include <turbojpeg.h>
#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t on the stack
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "util/pool.h"
#include "video/capture_loop.h"

namespace video {
namespace {

using Clock = std::chrono::steady_clock;

void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>((v >> 8) & 0xff));
  s.push_back(static_cast<char>(v & 0xff));
}
void put32(std::string& s, std::uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<char>((v >> sh) & 0xff));
}

// Hash of the tile's rows as one run: the rows are gathered first, because feeding XXH3 one
// short row at a time costs more in per-update overhead than the hashing itself. The value
// equals that of feeding the rows one after another.
std::uint64_t hashTile(const Frame& img, const tileRect& r, std::vector<std::uint8_t>& scratch) {
  const std::size_t row = static_cast<std::size_t>(r.width()) * 4;
  scratch.resize(row * static_cast<std::size_t>(r.height()));
  std::uint8_t* o = scratch.data();
  for (int y = r.top; y < r.bottom; ++y, o += row)
    std::memcpy(o, img.Pix.data() + static_cast<std::size_t>(y) * img.Stride + 4u * r.left, row);
  return XXH3_64bits_withSeed(scratch.data(), scratch.size(), hashSeed());
}

}  // namespace

tileRect tileGrid::tile(int n) const {
  const int c = n % cols, r = n / cols;
  return tileRect{tileSize * c, tileSize * r, std::min(w, tileSize * c + tileSize),
                  std::min(h, tileSize * r + tileSize)};
}

tileGrid gridFor(int w, int h) {
  tileGrid g;
  g.w = std::max(w, 0);
  g.h = std::max(h, 0);
  g.cols = (g.w + tileSize - 1) / tileSize;
  g.rows = (g.h + tileSize - 1) / tileSize;
  return g;
}

std::uint64_t tileHash(const Frame& img, int left, int top, int right, int bottom) {
  XXH3_state_t st;
  XXH3_64bits_reset_withSeed(&st, hashSeed());
  const std::size_t row = static_cast<std::size_t>(std::max(right - left, 0)) * 4;
  for (int y = top; y < bottom; ++y)
    XXH3_64bits_update(&st, img.Pix.data() + static_cast<std::size_t>(y) * img.Stride + 4u * left,
                       row);
  return XXH3_64bits_digest(&st);
}

std::string geometryMessage(int w, int h, int mon, int mons) {
  std::string m;
  m.push_back(0);
  put16(m, static_cast<unsigned>(w));
  put16(m, static_cast<unsigned>(h));
  m.push_back(static_cast<char>(mon & 0xff));
  m.push_back(static_cast<char>(mons & 0xff));
  return m;
}

std::string frameEndMessage(std::uint32_t seq) {
  std::string m;
  m.push_back(2);
  put32(m, seq);
  return m;
}

void appendTileHeader(std::string& out, std::uint32_t seq, const tileRect& r) {
  out.push_back(1);
  put32(out, seq);
  put16(out, static_cast<unsigned>(r.left));
  put16(out, static_cast<unsigned>(r.top));
  put16(out, static_cast<unsigned>(r.width()));
  put16(out, static_cast<unsigned>(r.height()));
}

std::vector<std::string> packBatches(const std::vector<std::string>& tiles) {
  std::vector<std::string> out;
  // Each batch's records are found first, so that it is allocated once at its final size.
  for (std::size_t i = 0; i < tiles.size();) {
    std::size_t len = 1, j = i;
    while (j < tiles.size() && (j == i || len + tiles[j].size() + 5 <= batchLimit))
      len += 4 + tiles[j++].size();
    std::string batch;
    batch.reserve(len);
    batch.push_back(3);
    for (; i < j; ++i) {
      put32(batch, static_cast<std::uint32_t>(tiles[i].size()));
      batch.append(tiles[i]);
    }
    out.push_back(std::move(batch));
  }
  return out;
}

// One encoding worker: its compressor and the buffer it reuses for every tile.
struct tileStream::worker {
  tjhandle tj = nullptr;
  std::vector<unsigned char> buf;     // header and JPEG of the tile being encoded
  std::vector<std::uint8_t> scratch;  // gathered rows of the tile being hashed
  ~worker() {
    if (tj) tjDestroy(tj);
  }
};

tileStream::tileStream(const SessionLink& link, rtc::DataChannelPtr screen, screenSource& src,
                       tileTiming timing, int workers)
    : link_(link), ch_(std::move(screen)), src_(src), timing_(timing) {
  if (workers <= 0) workers = static_cast<int>(std::thread::hardware_concurrency());
  workers = std::clamp(workers, 1, maxTileWorkers);
  for (int i = 0; i < workers; ++i) workers_.push_back(std::make_unique<worker>());
}

tileStream::~tileStream() = default;

namespace {

// One tile message: the header, then the tile as a JPEG (an encoding error leaves the header
// alone).
std::string tileMessage(tjhandle tj, std::vector<unsigned char>& buf, const Frame& img,
                        const tileRect& r, std::uint32_t seq, int quality) {
  if (buf.empty()) buf.resize(13 + tjBufSize(tileSize, tileSize, TJSAMP_444));
  std::string msg;
  msg.reserve(13);
  appendTileHeader(msg, seq, r);
  std::memcpy(buf.data(), msg.data(), 13);
  unsigned char* jpeg = buf.data() + 13;
  unsigned long size = buf.size() - 13;
  const unsigned char* src =
      img.Pix.data() + static_cast<std::size_t>(r.top) * img.Stride + 4u * r.left;
  const int pf = img.BGRA ? TJPF_BGRX : TJPF_RGBX;
  const int rc = tj ? tjCompress2(tj, src, r.width(), img.Stride, r.height(), pf, &jpeg, &size,
                                  TJSAMP_420, quality, TJFLAG_NOREALLOC)
                    : -1;
  return std::string(reinterpret_cast<const char*>(buf.data()), 13 + (rc == 0 ? size : 0));
}

}  // namespace

std::vector<encTile> tileStream::encode(const Frame& img, const tileGrid& g,
                                        const std::vector<int>& tiles, int quality) {
  std::vector<encTile> out(tiles.size());
  quality = std::clamp(quality, 1, 100);
  const std::uint32_t seq = seq_;
  std::atomic<std::size_t> next{0};
  auto work = [&](int wi) {
    worker& w = *workers_[static_cast<std::size_t>(wi)];
    if (!w.tj) w.tj = tjInitCompress();
    for (std::size_t pos; (pos = next.fetch_add(1)) < tiles.size();) {
      const tileRect r = g.tile(tiles[pos]);
      out[pos] = encTile{r, tileMessage(w.tj, w.buf, img, r, seq, quality)};
    }
  };
  const int n = std::min<int>(static_cast<int>(workers_.size()), static_cast<int>(tiles.size()));
  if (n <= 1) {
    work(0);
  } else {
    util::WorkerPool::shared().run(n, work);
  }
  return out;
}

std::vector<encTile> tileStream::scan(const Frame& img, const tileGrid& g,
                                      const std::vector<int>& candidates, int quality,
                                      std::uint32_t seq) {
  // Hash and encode in one go on the workers: each tile's table entry is its own, so the
  // comparison needs no order, and the results keep the candidates' order through their slots.
  std::vector<encTile> slots(candidates.size());
  std::vector<char> hit(candidates.size(), 0);
  quality = std::clamp(quality, 1, 100);
  // Small chunks: the changed tiles are seldom spread evenly, and a chunk of unchanged tiles
  // costs only its hashes.
  constexpr std::size_t chunk = 4;
  std::atomic<std::size_t> next{0};
  auto work = [&](int wi) {
    worker& w = *workers_[static_cast<std::size_t>(wi)];
    for (std::size_t from; (from = next.fetch_add(chunk)) < candidates.size();) {
      const std::size_t to = std::min(from + chunk, candidates.size());
      for (std::size_t pos = from; pos < to; ++pos) {
        const int n = candidates[pos];
        const tileRect r = g.tile(n);
        const std::uint64_t h = hashTile(img, r, w.scratch);
        std::uint64_t& entry = hashes_[static_cast<std::size_t>(n)];
        if (h == entry) continue;
        entry = h;
        if (!w.tj) w.tj = tjInitCompress();
        slots[pos] = encTile{r, tileMessage(w.tj, w.buf, img, r, seq, quality)};
        hit[pos] = 1;
      }
    }
  };
  const int n = std::min<int>(static_cast<int>(workers_.size()),
                              static_cast<int>((candidates.size() + chunk - 1) / chunk));
  if (n <= 1) {
    work(0);
  } else {
    util::WorkerPool::shared().run(n, work);
  }
  std::vector<encTile> out;
  for (std::size_t pos = 0; pos < candidates.size(); ++pos)
    if (hit[pos]) out.push_back(std::move(slots[pos]));
  return out;
}

bool tileStream::haveDamage(const MonitorRect& rect) {
  if (damage_ && damageRect_ == rect) return true;
  damage_.reset();
  if (damageFailed_ && damageRect_ == rect &&
      Clock::now() - damageFailedAt_ < timing_.damageRetryAfter)
    return false;
  auto opened = src_.openDamage(rect);
  damageRect_ = rect;
  damageFailed_ = !opened.ok();
  if (damageFailed_) {
    damageFailedAt_ = Clock::now();
    return false;
  }
  damage_ = std::move(opened.value());
  return true;
}

bool tileStream::sleepOrEnd(std::chrono::nanoseconds d) {
  if (link_.closed) return !link_.closed->waitFor(d);
  std::this_thread::sleep_for(d);
  return true;
}

bool tileStream::pace(std::chrono::nanoseconds d) {
  const auto until = Clock::now() + d;
  for (;;) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    if (!sleepOrEnd(std::min<std::chrono::nanoseconds>(left, timing_.requestCheck))) return false;
    std::lock_guard lk(*link_.mu);
    if (link_.settings->full) return true;
  }
}

// After a pass's interval: waits for the damage capture to see something, for a request of a
// complete picture, or for d to pass. A change on a still screen is taken up when it comes
// instead of at the next tick, and passes still start at most one interval apart.
bool tileStream::awaitChange(std::chrono::nanoseconds d) {
  const auto until = Clock::now() + d;
  for (;;) {
    {
      std::lock_guard lk(*link_.mu);
      if (link_.settings->full) return true;
    }
    if (link_.closed && link_.closed->raised()) return false;
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    if (damage_->WaitChange(std::min<std::chrono::nanoseconds>(left, timing_.requestCheck)))
      return true;
  }
}

bool tileStream::pass() {
  int fps = 0, quality = 0, monitor = 0;
  bool full = false;
  {
    std::lock_guard lk(*link_.mu);
    fps = link_.settings->fps;
    quality = link_.settings->quality;
    monitor = link_.settings->monitor;
    full = link_.settings->full;
    link_.settings->full = false;
  }
  const Clock::time_point start = Clock::now();
  if (link_.closed && link_.closed->raised()) return false;
  if (!ch_ || ch_->readyState() != rtc::ChannelState::Open) return false;
  if (ch_->bufferedAmount() > backPressureLimit) {
    sleepOrEnd(timing_.backPressurePause);
    return true;
  }
  MonitorListPtr mons = src_.monitors();
  if (!mons || mons->empty()) {
    sleepOrEnd(timing_.noMonitorsPause);
    return true;
  }
  const int count = static_cast<int>(mons->size());
  if (monitor < 0 || monitor >= count) monitor = 0;
  const MonitorRect rect = (*mons)[static_cast<std::size_t>(monitor)];

  // The damage-driven capture when there is one; a lost one is opened again next pass, and
  // this pass copies the whole monitor instead.
  const Frame* pic = nullptr;
  std::vector<MonitorRect> damaged;
  bool everyTile = true;
  if (haveDamage(rect)) {
    auto got = damage_->Grab();
    if (got.ok()) {
      pic = &damage_->picture();
      damaged = std::move(got.value());
      everyTile = false;
    } else {
      // Lost (a new screen size, say): opened again next pass; any other failure waits.
      damage_.reset();
      if (got.error().text() != "desktop duplication lost") {
        damageFailed_ = true;
        damageFailedAt_ = Clock::now();
      }
    }
  }
  Frame copied;
  if (!pic) {
    auto img = src_.copy(rect);
    if (!img.ok() || img->W <= 0 || img->H <= 0) {
      sleepOrEnd(timing_.captureErrorPause);
      return true;
    }
    copied = std::move(img.value());
    pic = &copied;
  }
  const Frame& f = *pic;
  if (f.W <= 0 || f.H <= 0) {
    sleepOrEnd(timing_.captureErrorPause);
    return true;
  }
  const tileGrid g = gridFor(f.W, f.H);

  if (f.W != geoW_ || f.H != geoH_ || monitor != lastMon_ || g.count() != lastCount_ || full) {
    if (!ch_->sendBinary(geometryMessage(f.W, f.H, monitor, count)).ok()) return false;
    if (link_.onGeometry) link_.onGeometry(f.W, f.H, monitor);
    hashes_.assign(static_cast<std::size_t>(g.count()), 1);
    geoW_ = f.W;
    geoH_ = f.H;
    everyTile = true;
  }

  // The tiles to look at, row-major: every tile, or those the damage touches.
  std::vector<int> candidates;
  if (everyTile) {
    candidates.resize(static_cast<std::size_t>(g.count()));
    for (int n = 0; n < g.count(); ++n) candidates[static_cast<std::size_t>(n)] = n;
  } else if (!damaged.empty()) {
    touched_.assign(static_cast<std::size_t>(g.count()), 0);
    for (const MonitorRect& d : damaged) {
      const int l = std::max(d.left, 0), t = std::max(d.top, 0);
      const int r = std::min(d.right, g.w), b = std::min(d.bottom, g.h);
      if (l >= r || t >= b) continue;
      for (int row = t / tileSize; row <= (b - 1) / tileSize; ++row)
        for (int col = l / tileSize; col <= (r - 1) / tileSize; ++col) {
          const int n = col + g.cols * row;
          touched_[static_cast<std::size_t>(n)] = 1;
        }
    }
    for (int n = 0; n < g.count(); ++n)
      if (touched_[static_cast<std::size_t>(n)]) candidates.push_back(n);
  }

  bool sent = false;
  if (!candidates.empty()) {
    // Encoded with the next number, which the frame takes only when a tile changed.
    std::vector<encTile> enc = scan(f, g, candidates, quality, seq_ + 1);
    if (!enc.empty()) {
      sent = true;
      ++seq_;  // wraps after 4,294,967,295
      std::vector<std::string> msgs;
      msgs.reserve(enc.size());
      for (encTile& e : enc) msgs.push_back(std::move(e.buf));
      for (const std::string& b : packBatches(msgs))
        if (!ch_->sendBinary(b).ok()) return false;
      (void)ch_->sendBinary(frameEndMessage(seq_));
    }
  }

  // Frames start at least one interval apart. With the damage capture, a pass that found
  // nothing to send leaves that clock as it was, so a change after it goes out when it comes.
  const auto interval = std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(fps, 1);
  if (sent || !damage_) lastFrameStart_ = start;
  const auto left = lastFrameStart_ + interval - Clock::now();
  if (left > Clock::duration::zero() && !pace(left)) return false;
  if (damage_ && !awaitChange(interval)) return false;
  lastMon_ = monitor;
  lastCount_ = g.count();
  return true;
}

void tileStream::run() {
  while (pass()) {
  }
}

void streamLoop(const SessionLink& link, const rtc::DataChannelPtr& screen) {
  std::shared_ptr<screenSource> src = systemScreen();
  tileStream s(link, screen, *src);
  s.run();
}

}  // namespace video
