#include "video/video_loop.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/environ.h"
#include "util/log.h"
#include "util/text.h"
#include "video/encoder.h"
#include "video/rate.h"
#include "video/tiles.h"  // the geometry message shared with the tile stream

namespace video {

namespace {

using clock = std::chrono::steady_clock;

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

bool offerWantsH264(std::string_view sdp) {
  if (sdp.find("m=video") == std::string_view::npos) return false;
  return util::toUpper(std::string(sdp)).find("H264/90000") != std::string::npos;
}

bool attachVideo(rtc::PeerConnection& pc, const SessionLink& link) {
  auto track = pc.addH264Track("screen", "orvane");
  if (!track.ok()) {
    util::log("add track: {}", track.error().text());
    return false;
  }
  rtc::VideoTrackPtr t = *track;
  {
    std::lock_guard<std::mutex> lock(*link.mu);
    link.settings->track = t;
    link.settings->vTarget = qualityTier(link.settings->quality);
    link.settings->vBitrate = link.settings->vTarget;
    link.settings->fps = 30;
  }
  std::thread([link, t] { readRTCP(link, t); }).detach();
  return true;
}

void applyRTCP(const SessionLink& link, const std::vector<rtc::RtcpPacket>& packets) {
  for (const rtc::RtcpPacket& p : packets) {
    switch (p.kind) {
      case rtc::RtcpPacket::Kind::ReceiverReport:
        for (std::uint8_t lost : p.fractionLost) {
          std::lock_guard<std::mutex> lock(*link.mu);
          Settings& s = *link.settings;
          std::int64_t next = rateAfterReport(s.vBitrate, s.vTarget, lost);
          if (next != s.vBitrate) {
            s.vBitrate = next;
            s.rateDirty = true;
          }
        }
        break;
      case rtc::RtcpPacket::Kind::PictureLoss:
      case rtc::RtcpPacket::Kind::FullIntra: {
        std::lock_guard<std::mutex> lock(*link.mu);
        link.settings->wantIDR = true;
        break;
      }
      case rtc::RtcpPacket::Kind::Other:
        break;
    }
  }
}

void readRTCP(const SessionLink& link, const rtc::VideoTrackPtr& track) {
  for (;;) {
    auto packets = track->readRTCP(link.closed);
    if (!packets.ok()) return;
    applyRTCP(link, *packets);
  }
}

void videoLoop(const SessionLink& link, const rtc::DataChannelPtr& screen) {
  videoLoop(link, screen, videoLoopOptions{});
}

void videoLoop(const SessionLink& link, const rtc::DataChannelPtr& screen,
               const videoLoopOptions& opt) {
  const bool debug = envSet("ORVANE_DEBUG");
  std::shared_ptr<handoffQueue> q = newHandoffQueue();
  std::shared_ptr<screenSource> src = opt.screen ? opt.screen : systemScreen();
  {
    captureTiming ct = opt.capture;
    std::thread t([link, q, src, debug, ct] { captureLoop(link, *q, debug, *src, ct); });
    if (opt.captureThread) {
      *opt.captureThread = std::move(t);
    } else {
      t.detach();
    }
  }

  const clock::time_point start = clock::now();
  encoderPtr enc;
  struct closer {
    encoderPtr& e;
    ~closer() {
      if (e) e->Close();
    }
  } closeEnc{enc};
  int encMon = -1;
  std::uint64_t lastSig = 0;
  std::optional<clock::time_point> lastSent, lastSample;
  auto channelOpen = [&] { return screen && screen->readyState() == rtc::ChannelState::Open; };

  std::optional<capFrame> last;  // the newest picture, kept for requests on a still screen
  struct releaser {
    std::optional<capFrame>& f;
    ~releaser() {
      if (f) f->f.Release();
    }
  } releaseLast{last};
  bool keyPending = false;  // a key frame went out and no picture has followed it yet
  bool redo = false;        // the last picture was not encoded (hardware failure): again
  const auto wait = std::min(opt.timing.frameWait, opt.timing.requestCheck);

  for (;;) {
    std::optional<capFrame> got = q->popFor(wait, link.closed);
    bool repeat = false;
    if (!got) {
      if (link.closed && link.closed->raised()) return;
      if (!channelOpen()) return;
      if (!last) continue;
      bool asked;
      int fpsNow;
      {
        std::lock_guard<std::mutex> lock(*link.mu);
        const Settings& s = *link.settings;
        asked = s.full || s.wantIDR || s.monitorReset;
        fpsNow = s.fps;
      }
      const bool followUp =
          keyPending && lastSent &&
          clock::now() - *lastSent >=
              std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(fpsNow, 1);
      if (!asked && !followUp && !redo) continue;
      repeat = true;
    } else {
      if (!channelOpen()) {
        got->f.Release();
        return;
      }
      if (last) last->f.Release();
      last = std::move(got);
    }
    capFrame* cf = &*last;

    int fps = 0;
    bool full = false, wantIDR = false, rateDirty = false;
    std::int64_t bitrate = 0;
    rtc::VideoTrackPtr track;
    {
      std::lock_guard<std::mutex> lock(*link.mu);
      Settings& s = *link.settings;
      fps = s.fps;
      full = s.full;
      wantIDR = s.wantIDR;
      bitrate = s.vBitrate;
      track = s.track;
      rateDirty = s.rateDirty;
      if (s.monitorReset) {
        s.monitorReset = false;
        encMon = -1;
      }
      s.full = false;
      s.wantIDR = false;
      s.rateDirty = false;
    }

    const int w = cf->f.W & ~1, h = cf->f.H & ~1;
    if (!enc || cf->mon != encMon || enc->Size() != std::make_pair(w, h)) {
      if (enc) {
        enc->Close();
        enc.reset();
      }
      std::int64_t target = 0;
      {
        std::lock_guard<std::mutex> lock(*link.mu);
        Settings& s = *link.settings;
        target = targetBitrate(qualityTier(s.quality), w, h, s.fps);
        s.vTarget = target;
        s.vBitrate = target;
      }
      auto made = newVideoEncoder(w, h, static_cast<int>(target), static_cast<float>(fps));
      if (!made.ok()) {
        util::log("video encoder: {}", made.error().text());
        return;
      }
      enc = std::move(made).value();
      std::string captureName;
      {
        std::lock_guard<std::mutex> lock(*link.mu);
        captureName = link.settings->captureName;
      }
      if (link.sendInput) {
        link.sendInput(util::Json{{"capture", captureName},
                                  {"fps", fps},
                                  {"h", h},
                                  {"hw", enc->Hardware()},
                                  {"name", enc->Name()},
                                  {"t", "enc"},
                                  {"w", w}});
      }
      util::log("video: {}x{} @{} fps, {}, capture {}", w, h, fps, enc->Name(), captureName);
      (void)screen->sendBinary(geometryMessage(w, h, cf->mon, cf->mons));
      full = true;
      encMon = cf->mon;
    } else if (rateDirty) {
      enc->SetRate(static_cast<int>(bitrate), static_cast<float>(fps));
    }
    if (wantIDR) enc->ForceIDR();

    if (!cf->gpu && !repeat) {
      std::uint64_t sig = frameSignature(cf->f, w, h);
      if (sig == lastSig && !full && !wantIDR && !keyPending && lastSent &&
          clock::now() - *lastSent < opt.timing.keepAlive)
        continue;
      lastSig = sig;
    }

    auto ts = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
    redo = false;
    auto out = enc->Encode(cf->f, ts);
    if (!out.ok()) {
      if (enc->Hardware()) {
        util::log("hardware encode failed ({}); switching to OpenH264", out.error().text());
        enc->Close();
        enc.reset();
        platform::setEnv("ORVANE_NO_HW", "1");
        redo = true;
        continue;
      }
      util::log("encode: {}", out.error().text());
      return;
    }
    if (debug) util::log("video: encoded {} bytes {}x{}", out->bytes.size(), w, h);

    if (!out->bytes.empty() && track) {
      clock::time_point now = clock::now();
      std::chrono::nanoseconds duration =
          lastSample ? std::chrono::nanoseconds(now - *lastSample)
                     : std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(fps, 1);
      clock::time_point noted = clock::now();
      std::string_view bytes(reinterpret_cast<const char*>(out->bytes.data()), out->bytes.size());
      if (!track->writeSample(bytes, duration).ok()) return;
      lastSent = clock::now();
      lastSample = noted;
      keyPending = out->key;
    } else if (repeat) {
      keyPending = false;  // nothing came of it: wait for the next request or change
    }
  }
}

}  // namespace video
