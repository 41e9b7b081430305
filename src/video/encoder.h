// The H.264 encoder interface shared by the video loop and the self-test, and its factory,
// which prefers a hardware encoder and falls back to OpenH264 in software. Output is one
// picture per call as an Annex B byte stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"
#include "video/frame.h"

namespace video {

struct encoded {
  std::vector<std::uint8_t> bytes;  // empty when the picture was skipped or nothing is ready
  bool key = false;                 // an IDR picture
};

// One task uses an encoder at a time; after Close only another Close may follow.
class videoEncoder {
 public:
  virtual ~videoEncoder() = default;
  virtual void Close() = 0;
  // Encodes the top-left Size() pixels of f (at least that large); ts in milliseconds, growing.
  // The encoder keeps no reference to f.
  virtual util::Result<encoded> Encode(const Frame& f, std::int64_t ts) = 0;
  // The next picture that produces output is an IDR picture.
  virtual void ForceIDR() = 0;
  virtual bool Hardware() const = 0;
  virtual std::string Name() const = 0;
  // Changes the rates in place, without a key frame.
  virtual void SetRate(int bitrate, float fps) = 0;
  virtual std::pair<int, int> Size() const = 0;

  // Encoders that take a picture converted ahead of time (I420 of exactly Size(), planes as in
  // convert420's I420 layout, w * h * 3 / 2 bytes): the video loop converts the next picture
  // while the one before it is still being encoded. EncodeI420 is Encode without the
  // conversion; the encoder keeps no reference to yuv.
  virtual bool TakesI420() const { return false; }
  virtual util::Result<encoded> EncodeI420(const std::uint8_t* /*yuv*/, std::int64_t /*ts*/) {
    return util::fail("encode failed");
  }
};

// Converts the top-left w x h pixels of f into an I420 picture for EncodeI420 (resized to
// w * h * 3 / 2 bytes).
void convertI420(const Frame& f, int w, int h, PixBuf& yuv);

using encoderPtr = std::unique_ptr<videoEncoder>;

// Rounds the size down to even numbers ("frame too small" below 16), tries the hardware encoder
// unless ORVANE_NO_HW is set to a non-empty value (read on every call), else OpenH264.
util::Result<encoderPtr> newVideoEncoder(int w, int h, int bitrate, float fps);

// The software encoder for an even size of at least 16 x 16; "openh264 init failed".
util::Result<encoderPtr> newOpenH264(int w, int h, int bitrate, float fps);

// The hardware encoder; fails with "hardware encoder: " and the reason where there is none.
util::Result<encoderPtr> newHWEncoder(int w, int h, int bitrate, float fps);

// Replaces newHWEncoder for newVideoEncoder (tests); an empty function restores it.
using hwFactory = std::function<util::Result<encoderPtr>(int, int, int, float)>;
void setHWEncoderFactory(hwFactory f);

// The frame rate and thread count OpenH264 is given.
float openH264FrameRate(float fps);
int openH264Threads(int processors);

}  // namespace video
