// A scripted Media Foundation layer: an encoder that answers one picture late (each submit
// hands out the picture before it), fails where the test says, and records every call with the
// thread it ran on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mediafoundation.h"

namespace mffake {

struct record {
  int w = 0, h = 0, bitrate = 0, fps = 0;
  std::vector<std::uint8_t> picture;  // the buffer ovmf_begin lends
  std::vector<std::uint8_t> out;      // what the last submit handed out
  std::vector<std::uint8_t> lastY;    // luma of the previous picture, one byte per picture
  int submits = 0;
};

// What the layer does and saw; one per test (install it with `use`).
struct script {
  std::int32_t initResult = 0;
  bool openFails = false;
  std::string openErr;  // written to the error buffer when opening fails
  std::string name = "Scripted H.264";
  int failBeginAt = 0;   // 1-based begin call that fails; 0: never
  int failSubmitAt = 0;  // 1-based submit call that fails; 0: never

  std::mutex mu;
  int inits = 0, opens = 0, begins = 0, closes = 0, forceIDRs = 0, live = 0;
  std::vector<int> bitrates;  // ovmf_set_bitrate arguments
  std::vector<int> openFps;
  std::vector<std::int64_t> times, durations;
  std::vector<std::thread::id> threads;  // every call's thread

  void saw() { threads.push_back(std::this_thread::get_id()); }
};

inline script*& current() {
  static script* s = nullptr;
  return s;
}

inline record* rec(ovmf* e) { return reinterpret_cast<record*>(e); }

inline std::int32_t initThread() {
  script& s = *current();
  std::lock_guard lk(s.mu);
  s.saw();
  ++s.inits;
  return s.initResult;
}

inline ovmf* open(std::int32_t w, std::int32_t h, std::int32_t bitrate, std::int32_t fps,
                  char* name, std::int32_t nameLen, char* err, std::int32_t errLen) {
  script& s = *current();
  std::lock_guard lk(s.mu);
  s.saw();
  ++s.opens;
  s.openFps.push_back(fps);
  if (s.openFails) {
    std::snprintf(err, static_cast<std::size_t>(errLen), "%s", s.openErr.c_str());
    return nullptr;
  }
  std::snprintf(name, static_cast<std::size_t>(nameLen), "%s", s.name.c_str());
  auto* r = new record;
  r->w = w;
  r->h = h;
  r->bitrate = bitrate;
  r->fps = fps;
  ++s.live;
  return reinterpret_cast<ovmf*>(r);
}

inline std::uint8_t* begin(ovmf* e) {
  script& s = *current();
  std::lock_guard lk(s.mu);
  s.saw();
  if (++s.begins == s.failBeginAt) return nullptr;
  record* r = rec(e);
  r->picture.assign(static_cast<std::size_t>(r->w) * r->h * 3 / 2, 0);
  return r->picture.data();
}

inline std::int32_t submit(ovmf* e, std::int64_t t, std::int64_t d, const std::uint8_t** out,
                           std::int32_t* len, std::int32_t* key) {
  script& s = *current();
  std::lock_guard lk(s.mu);
  s.saw();
  record* r = rec(e);
  *out = nullptr;
  *len = 0;
  *key = 0;
  if (++r->submits == s.failSubmitAt) return -1;
  s.times.push_back(t);
  s.durations.push_back(d);
  // One picture late: hand out the previous picture as one NAL unit carrying its luma.
  r->out.clear();
  if (!r->lastY.empty()) {
    const bool idr = r->submits == 2 || s.forceIDRs > 0;
    r->out = {0, 0, 0, 1, static_cast<std::uint8_t>(idr ? 0x65 : 0x41), r->lastY.back()};
    *out = r->out.data();
    *len = static_cast<std::int32_t>(r->out.size());
    *key = idr ? 1 : 0;
  }
  r->lastY.push_back(r->picture.empty() ? 0 : r->picture[0]);
  return 0;
}

inline void setBitrate(ovmf*, std::int32_t b) {
  script& s = *current();
  std::lock_guard lk(s.mu);
  s.saw();
  s.bitrates.push_back(b);
}

inline void forceIDR(ovmf*) {
  script& s = *current();
  std::lock_guard lk(s.mu);
  s.saw();
  ++s.forceIDRs;
}

inline void close(ovmf* e) {
  script& s = *current();
  std::lock_guard lk(s.mu);
  s.saw();
  if (!e) return;
  ++s.closes;
  --s.live;
  delete rec(e);
}

inline const platform::mfLayer layer{initThread, open, begin, submit, setBitrate, forceIDR, close};

// Installs a script for the scope of a test.
class use {
 public:
  explicit use(script& s) { current() = &s; }
  ~use() { current() = nullptr; }
};

}  // namespace mffake
