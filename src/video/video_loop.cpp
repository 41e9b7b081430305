#include "video/video_loop.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/environ.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread.h"
#include "video/encoder.h"
#include "video/rate.h"
#include "video/tiles.h"  // the geometry message shared with the tile stream

namespace video {

namespace {

using clock = std::chrono::steady_clock;

// Extra video log lines (ORVANE_DEBUG), read once: the environment is set before the program
// starts.
bool debugLines() {
  static const bool on = !platform::getEnv("ORVANE_DEBUG").empty();
  return on;
}

// Gives a frame's pixels back (to its pool, or frees them); its size and monitor stay known.
void dropPixels(Frame& f) {
  f.Release();
  f.Pix = PixBuf();
}

// The video loop runs as two stages. The loop's own task takes frames, serves requests, decides
// what to encode and converts the picture; the encode stage owns the encoder and encodes and
// writes one picture after another, in the order they were handed over. While the encoder works
// on picture n the loop already takes and converts picture n + 1, so the frame rate is set by the
// slower of the two, not by their sum.

// One picture for the encode stage with the one-shot requests that go with it.
struct encodeJob {
  const Frame* frame = nullptr;  // not yet converted: the loop waits until this job is done
  PixBuf yuv;                    // converted ahead of time (I420 of w x h), or empty
  int w = 0, h = 0, mon = 0, mons = 0, fps = 0;
  bool full = false, wantIDR = false, rateDirty = false, reset = false, repeat = false;
  bool unchanged = false;  // the same picture as the last one sent: it needs no follow-up
  // No frame and no picture: the stage encodes the picture it was last given once more (the
  // loop let go of its frame once the stage had it converted).
  bool again = false;
  std::int64_t bitrate = 0;
  rtc::VideoTrackPtr track;
};

// A ceiling that rises as time passes (retransmissions leave the window, an estimate that
// stopped coming expires) is followed picture by picture, not only when RTCP arrives. Steps
// under 5 % wait.
void followCeiling(Settings& s, clock::time_point now) {
  if (!s.path.estimated()) return;
  const std::int64_t next = s.path.limit(s.vBitrate, now);
  if (next * 100 >= s.vAsked * 105) {
    s.vAsked = next;
    s.rateDirty = true;
  }
}

// How far behind the track's pacing may be when the loop takes a picture: about what taking,
// converting and encoding one takes, so that it is ready as the packets before it have gone.
constexpr std::chrono::milliseconds kSendAhead{30};

std::chrono::nanoseconds sendBacklog(const SessionLink& link) {
  rtc::VideoTrackPtr t;
  {
    std::lock_guard<std::mutex> lock(*link.mu);
    t = link.settings->track;
  }
  return t ? t->sendBacklog() : std::chrono::nanoseconds(0);
}

struct encodeStage {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<encodeJob> slot;  // handed over, not yet taken
  bool busy = false;              // a job is being encoded
  bool stop = false;
  bool ended = false;    // the stage stopped for good: the loop ends
  bool redo = false;     // the last picture was not encoded (hardware failure): again
  bool encGone = false;  // the encoder was dropped; the next picture makes a new one
  // A picture went out and no other has followed it yet: some receivers hand a picture over
  // only once the next one begins, so the screen's last change waits for a follow-up.
  bool followPending = false;
  std::optional<clock::time_point> lastSent;
  int prepW = 0, prepH = 0;  // the size the encoder takes converted pictures at; 0 for none
  clock::time_point started;
  std::chrono::nanoseconds encodeAvg{0};  // running average of one job's time
  std::uint64_t done = 0;
  std::vector<PixBuf> spare;  // picture buffers back from the stage
  // The last picture given to the encoder, converted (I420 of lastW x lastH), for a request on a
  // still screen; empty when the encoder takes frames. While the stage encodes a picture that
  // will take its place (busyPic), the loop may convert the next picture into it.
  PixBuf lastPic;
  int lastW = 0, lastH = 0;
  bool busyPic = false;
};

void encodeLoop(const SessionLink& link, const rtc::DataChannelPtr& screen, encodeStage& st,
                bool debug, clock::time_point start) {
  encoderPtr enc;
  struct closer {
    encoderPtr& e;
    ~closer() {
      if (e) e->Close();
    }
  } closeEnc{enc};
  int encMon = -1;
  std::optional<clock::time_point> lastSample;

  for (;;) {
    encodeJob job;
    {
      std::unique_lock<std::mutex> lock(st.mu);
      st.cv.wait(lock, [&] { return st.stop || st.slot.has_value(); });
      if (st.stop) return;
      job = std::move(*st.slot);
      st.slot.reset();
      st.busy = true;
      st.busyPic = !job.again;
      st.started = clock::now();
    }
    st.cv.notify_all();
    {
      // A key frame or rate asked for after the loop prepared this picture is served with it:
      // the request lands on the first picture encoded after it.
      std::lock_guard<std::mutex> lock(*link.mu);
      Settings& s = *link.settings;
      job.wantIDR = job.wantIDR || s.wantIDR;
      if (s.rateDirty) {
        job.rateDirty = true;
        job.bitrate = askedRate(s);
      }
      s.wantIDR = false;
      s.rateDirty = false;
    }

    bool end = false, redo = false, gone = false, sent = false, key = false, quiet = false;
    std::optional<std::pair<int, int>> prep;  // what the encoder takes, when it changed
    const int w = job.w, h = job.h;
    [&] {
      if (job.reset) encMon = -1;
      if (!enc || job.mon != encMon || enc->Size() != std::make_pair(w, h)) {
        if (enc) {
          enc->Close();
          enc.reset();
        }
        std::int64_t target = 0, start = 0;
        {
          std::lock_guard<std::mutex> lock(*link.mu);
          Settings& s = *link.settings;
          target = targetBitrate(qualityTier(s.quality), w, h, s.fps);
          s.vTarget = target;
          s.vBitrate = target;
          start = s.vAsked = s.path.limit(target, std::chrono::steady_clock::now());
        }
        auto made = newVideoEncoder(w, h, static_cast<int>(start), static_cast<float>(job.fps));
        if (!made.ok()) {
          util::log("video encoder: {}", made.error().text());
          end = true;
          return;
        }
        enc = std::move(made).value();
        prep = enc->TakesI420() ? std::make_pair(w, h) : std::make_pair(0, 0);
        std::string captureName;
        {
          std::lock_guard<std::mutex> lock(*link.mu);
          captureName = link.settings->captureName;
        }
        if (link.sendInput) {
          link.sendInput(util::Json{{"capture", captureName},
                                    {"fps", job.fps},
                                    {"h", h},
                                    {"hw", enc->Hardware()},
                                    {"name", enc->Name()},
                                    {"t", "enc"},
                                    {"w", w}});
        }
        util::log("video: {}x{} @{} fps, {}, capture {}", w, h, job.fps, enc->Name(), captureName);
        if (screen->sendBinary(geometryMessage(w, h, job.mon, job.mons)).ok() && link.onGeometry)
          link.onGeometry(w, h, job.mon);
        encMon = job.mon;
      } else if (job.rateDirty) {
        enc->SetRate(static_cast<int>(job.bitrate), static_cast<float>(job.fps));
      }
      if (job.wantIDR) enc->ForceIDR();

      auto ts = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
      util::Result<encoded> out = util::fail("encode failed");
      if (!job.yuv.empty() && enc->TakesI420() && enc->Size() == std::make_pair(w, h)) {
        out = enc->EncodeI420(job.yuv.data(), ts);
      } else if (job.frame && enc->TakesI420()) {
        // Converted here rather than by the encoder into a picture buffer of its own, which thus
        // never takes memory: this one is kept as the last picture anyway.
        {
          std::lock_guard<std::mutex> lock(st.mu);
          if (!st.spare.empty()) {
            job.yuv = std::move(st.spare.back());
            st.spare.pop_back();
          } else {
            job.yuv = std::move(st.lastPic);  // replaced by this picture anyway
            st.lastPic = PixBuf();
          }
        }
        convertI420(*job.frame, w, h, job.yuv);
        out = enc->EncodeI420(job.yuv.data(), ts);
      } else if (job.frame) {
        out = enc->Encode(*job.frame, ts);
      } else if (job.again) {
        // Only read here: the loop takes the last picture only while busyPic is set.
        if (st.lastPic.empty() || st.lastW != w || st.lastH != h || !enc->TakesI420()) {
          quiet = true;  // nothing to show again; the next change of the screen brings a picture
          return;
        }
        out = enc->EncodeI420(st.lastPic.data(), ts);
      } else {
        redo = true;  // converted for an encoder that is gone: the loop sends the picture again
        return;
      }
      if (!out.ok()) {
        if (enc->Hardware()) {
          util::log("hardware encode failed ({}); switching to OpenH264", out.error().text());
          enc->Close();
          enc.reset();
          platform::setEnv("ORVANE_NO_HW", "1");
          redo = gone = true;
          prep = std::make_pair(0, 0);
          return;
        }
        util::log("encode: {}", out.error().text());
        end = true;
        return;
      }
      if (debug) {
        std::int64_t asked = 0;
        {
          std::lock_guard<std::mutex> lock(*link.mu);
          asked = link.settings->vAsked;
        }
        util::log("video: encoded {} bytes {}x{}{}, rate {} kbit/s, {} ms to pace before it",
                  out->bytes.size(), w, h, out->key ? " (key)" : "", asked / 1000,
                  job.track ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                  job.track->sendBacklog())
                                  .count()
                            : 0);
      }

      if (!out->bytes.empty() && job.track) {
        clock::time_point now = clock::now();
        std::chrono::nanoseconds duration =
            lastSample ? std::chrono::nanoseconds(now - *lastSample)
                       : std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(job.fps, 1);
        clock::time_point noted = clock::now();
        std::string_view bytes(reinterpret_cast<const char*>(out->bytes.data()), out->bytes.size());
        if (!job.track->writeSample(bytes, duration).ok()) {
          end = true;
          return;
        }
        lastSample = noted;
        sent = true;
        key = out->key;
        {
          std::lock_guard<std::mutex> lock(*link.mu);
          link.settings->path.sent(out->bytes.size(), noted);
        }
      } else if (job.repeat) {
        quiet = true;  // nothing came of it: wait for the next request or change
      }
    }();

    {
      std::lock_guard<std::mutex> lock(st.mu);
      const auto took = clock::now() - st.started;
      st.encodeAvg = st.encodeAvg.count() == 0 ? took : (st.encodeAvg * 7 + took) / 8;
      st.busy = false;
      st.busyPic = false;
      ++st.done;
      if (sent) {
        st.lastSent = clock::now();
        st.followPending = !job.unchanged || key;
      } else if (quiet) {
        st.followPending = false;
      }
      if (redo) st.redo = true;
      if (gone) st.encGone = true;
      if (prep) {
        st.prepW = prep->first;
        st.prepH = prep->second;
      }
      if (!job.yuv.empty()) {
        if (!st.lastPic.empty()) st.spare.push_back(std::move(st.lastPic));
        st.lastPic = std::move(job.yuv);
        st.lastW = w;
        st.lastH = h;
      } else if (job.frame && !st.lastPic.empty()) {
        st.spare.push_back(std::move(st.lastPic));  // the encoder was given another picture
        st.lastPic = PixBuf();
      }
      if (end) st.ended = true;
    }
    st.cv.notify_all();
    if (end) return;
  }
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
  // Without its reader the track still runs, at its starting rate and without key-frame requests.
  if (auto st = util::startDetached([link, t] { readRTCP(link, t); }); !st)
    util::log("rtcp reader: {}", st.error().text());
  return true;
}

void applyRTCP(const SessionLink& link, const std::vector<rtc::RtcpPacket>& packets) {
  applyRTCP(link, packets, std::chrono::steady_clock::now());
}

void applyRTCP(const SessionLink& link, const std::vector<rtc::RtcpPacket>& packets,
               std::chrono::steady_clock::time_point now) {
  for (const rtc::RtcpPacket& p : packets) {
    switch (p.kind) {
      case rtc::RtcpPacket::Kind::ReceiverReport:
        if (p.roundTripUs >= 0) {
          std::lock_guard<std::mutex> lock(*link.mu);
          link.settings->path.roundTrip(std::chrono::microseconds(p.roundTripUs),
                                        std::chrono::microseconds(p.reportAgeUs), now);
        }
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
        if (debugLines()) util::log("video: the viewer asks for a key frame");
        std::lock_guard<std::mutex> lock(*link.mu);
        link.settings->wantIDR = true;
        break;
      }
      case rtc::RtcpPacket::Kind::ReceiverEstimate: {
        std::lock_guard<std::mutex> lock(*link.mu);
        link.settings->path.estimate(p.value, now);
        break;
      }
      case rtc::RtcpPacket::Kind::Nack: {
        std::lock_guard<std::mutex> lock(*link.mu);
        link.settings->path.retransmissions(p.value, now);
        break;
      }
      case rtc::RtcpPacket::Kind::Other:
        break;
    }
  }
  // Once the viewer gave an estimate, the ceiling may move what the encoder is asked for as
  // well (also when it expires); without one the loss rule marks its own changes.
  std::lock_guard<std::mutex> lock(*link.mu);
  Settings& s = *link.settings;
  const std::int64_t next = s.path.limit(s.vBitrate, now);
  if (s.path.estimated() && next != s.vAsked) s.rateDirty = true;
  s.vAsked = next;
  if (s.track) s.track->setPathRate(s.path.pacing(now));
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
  const bool debug = debugLines();
  std::shared_ptr<handoffQueue> q = newHandoffQueue();
  std::shared_ptr<screenSource> src = opt.screen ? opt.screen : systemScreen();
  {
    captureTiming ct = opt.capture;
    auto t =
        util::startThread([link, q, src, debug, ct] { captureLoop(link, *q, debug, *src, ct); });
    if (!t) {
      util::log("capture loop: {}", t.error().text());
      return;
    }
    if (opt.captureThread) {
      *opt.captureThread = std::move(*t);
    } else {
      t->detach();
    }
  }

  const clock::time_point start = clock::now();
  encodeStage st;
  // The stage ends before the picture it may still be reading (declared below) is released.
  std::optional<capFrame> last;  // the newest picture, kept for requests on a still screen
  // Whether `last` still has its pixels: they go back to the capturer once the encode stage
  // holds the picture converted, and a request on a still screen then re-encodes that.
  bool pixels = false;
  struct releaser {
    std::optional<capFrame>& f;
    ~releaser() {
      if (f) f->f.Release();
    }
  } releaseLast{last};
  auto encodeTask = util::startThread([&] { encodeLoop(link, screen, st, debug, start); });
  if (!encodeTask) {
    util::log("encode stage: {}", encodeTask.error().text());
    return;
  }
  std::thread encoder = std::move(*encodeTask);
  struct stopper {
    encodeStage& st;
    std::thread& t;
    ~stopper() {
      {
        std::lock_guard<std::mutex> lock(st.mu);
        st.stop = true;
      }
      st.cv.notify_all();
      t.join();
    }
  } stopStage{st, encoder};

  std::uint64_t lastSig = 0, issued = 0;
  auto channelOpen = [&] { return screen && screen->readyState() == rtc::ChannelState::Open; };
  // What the loop last asked the encode stage to encode for; a different one makes a new encoder.
  struct {
    bool valid = false;
    int mon = -1, w = 0, h = 0;
  } encKey;
  std::chrono::nanoseconds convertAvg{0};
  const auto wait = std::min(opt.timing.frameWait, opt.timing.requestCheck);

  for (;;) {
    // Nor while the track still has more than kSendAhead of packets to pace out: the picture
    // would wait behind them, and a newer one will be there when they have gone.
    if (const auto behind = sendBacklog(link); behind > kSendAhead) {
      if (link.closed && link.closed->raised()) return;
      std::this_thread::sleep_for(
          std::min<std::chrono::nanoseconds>(behind - kSendAhead, opt.timing.requestCheck));
      continue;
    }
    // Take the next picture only when the encode stage can start on it soon: the slot is free
    // and the encoder is idle or expected to finish within about one conversion. An earlier
    // picture would wait there while newer ones come in.
    {
      std::unique_lock<std::mutex> lock(st.mu);
      for (;;) {
        if (st.ended) return;
        if (link.closed && link.closed->raised()) return;
        if (!st.slot && !st.busy) break;
        if (!st.slot) {
          const auto due = st.started + st.encodeAvg - convertAvg;
          if (clock::now() >= due) break;
          st.cv.wait_until(lock, std::min(due, clock::now() + opt.timing.requestCheck));
        } else {
          st.cv.wait_for(lock, opt.timing.requestCheck);
        }
      }
    }

    std::optional<capFrame> got = q->popFor(wait, link.closed);
    bool repeat = false, unchanged = false, redo = false, encGone = false, followPending = false;
    std::optional<clock::time_point> lastSent;
    bool idle = false;
    {
      std::lock_guard<std::mutex> lock(st.mu);
      if (st.ended) {
        if (got) got->f.Release();
        return;
      }
      redo = st.redo;
      followPending = st.followPending;
      lastSent = st.lastSent;
      idle = !st.busy && !st.slot;
    }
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
      // The follow-up of a picture is decided once that picture's outcome is known.
      const bool followUp =
          idle && followPending && lastSent &&
          clock::now() - *lastSent >=
              std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(fpsNow, 1);
      if (!asked && !followUp && !redo) continue;
      repeat = true;
      unchanged = !asked && !redo;
    } else {
      if (!channelOpen()) {
        got->f.Release();
        return;
      }
      if (last) last->f.Release();
      last = std::move(got);
      pixels = true;
    }
    capFrame* cf = &*last;

    encodeJob job;
    {
      std::lock_guard<std::mutex> lock(*link.mu);
      Settings& s = *link.settings;
      followCeiling(s, clock::now());
      job.fps = s.fps;
      job.full = s.full;
      job.wantIDR = s.wantIDR;
      job.bitrate = askedRate(s);
      job.track = s.track;
      job.rateDirty = s.rateDirty;
      if (s.monitorReset) {
        s.monitorReset = false;
        job.reset = true;
      }
      s.full = false;
      s.wantIDR = false;
      s.rateDirty = false;
    }
    {
      std::lock_guard<std::mutex> lock(st.mu);
      encGone = std::exchange(st.encGone, false);
      st.redo = false;
    }
    const int w = cf->f.W & ~1, h = cf->f.H & ~1;
    if (job.reset || encGone) encKey.valid = false;
    const bool needNew = !encKey.valid || cf->mon != encKey.mon || w != encKey.w || h != encKey.h;
    if (needNew) job.full = true;  // a new encoder starts with a complete picture

    if (!cf->gpu && !repeat) {
      std::uint64_t sig = frameSignature(cf->f, w, h);
      if (sig == lastSig && !job.full && !job.wantIDR && !followPending && lastSent &&
          clock::now() - *lastSent < opt.timing.keepAlive)
        continue;
      unchanged = sig == lastSig;
      lastSig = sig;
    }

    job.w = w;
    job.h = h;
    job.mon = cf->mon;
    job.mons = cf->mons;
    job.repeat = repeat;
    job.unchanged = unchanged;
    bool prepared = false;
    {
      std::lock_guard<std::mutex> lock(st.mu);
      prepared = !needNew && st.prepW == w && st.prepH == h;
      if (prepared && pixels && !st.spare.empty()) {
        job.yuv = std::move(st.spare.back());
        st.spare.pop_back();
      } else if (prepared && pixels && st.busy && st.busyPic && !st.lastPic.empty()) {
        // The picture being encoded replaces the last one: two buffers take turns.
        job.yuv = std::move(st.lastPic);
        st.lastPic = PixBuf();
      }
    }
    if (!pixels) {
      job.again = true;
    } else if (prepared) {
      const auto c0 = clock::now();
      convertI420(cf->f, w, h, job.yuv);
      const auto took = clock::now() - c0;
      convertAvg = convertAvg.count() == 0 ? took : (convertAvg * 7 + took) / 8;
      dropPixels(cf->f);
      pixels = false;
    } else {
      job.frame = &cf->f;
    }
    encKey = {true, cf->mon, w, h};

    const bool byFrame = job.frame != nullptr;
    bool converted = false;
    {
      std::unique_lock<std::mutex> lock(st.mu);
      st.slot = std::move(job);
      ++issued;
      st.cv.notify_all();
      // A picture that is not converted yet is read by the encoder from the frame itself: it
      // stays untouched until the stage is done with it.
      if (byFrame) {
        st.cv.wait(lock, [&] { return st.ended || st.done == issued; });
        // Converted by the stage for an encoder that takes pictures of this size.
        converted = !st.ended && st.prepW == w && st.prepH == h;
      }
    }
    if (converted) {
      dropPixels(cf->f);
      pixels = false;
    }
  }
}

}  // namespace video
