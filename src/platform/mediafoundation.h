// The Media Foundation hardware H.264 encoder's native layer: an asynchronous encoder transform
// of the graphics card fed with NV12 pictures in system memory. Backends without one report
// none from mediaFoundation().
//
// The record is opaque, allocated zero-filled by ovmf_open and freed by ovmf_close. Every
// function runs on one worker thread, which ovmf_init_thread prepared (COM apartment and Media
// Foundation start-up). Error detail is a "%s (0x%08lx)" text (a step name and the failing
// HRESULT) written into the caller's buffer, cut to its length; the name is UTF-8.
#pragma once

#include <cstdint>

extern "C" {

struct ovmf;

// 0 on success, -1 on failure.
std::int32_t ovmf_init_thread(void);
// Opens the first hardware encoder that accepts the stream; none on failure. The name buffer
// receives the encoder's friendly name (empty when it has none).
ovmf* ovmf_open(std::int32_t w, std::int32_t h, std::int32_t bitrate, std::int32_t fps, char* name,
                std::int32_t nameLen, char* err, std::int32_t errLen);
// A writable NV12 picture of w * h * 3 / 2 bytes for the next ovmf_submit, or none.
std::uint8_t* ovmf_begin(ovmf* e);
// Submits the picture (times in 100 ns units) and collects what the encoder delivered: *out and
// *len (0 when nothing came) stay valid until the next submit or close; *key is 1 when an
// output sample was a clean point. 0 on success, -1 on failure.
std::int32_t ovmf_submit(ovmf* e, std::int64_t time, std::int64_t duration,
                         const std::uint8_t** out, std::int32_t* len, std::int32_t* key);
void ovmf_set_bitrate(ovmf* e, std::int32_t bitrate);
void ovmf_force_idr(ovmf* e);
void ovmf_close(ovmf* e);
}

namespace platform {

// The functions above as a table, so that the encoder can be driven by other layers.
struct mfLayer {
  std::int32_t (*initThread)();
  ovmf* (*open)(std::int32_t, std::int32_t, std::int32_t, std::int32_t, char*, std::int32_t, char*,
                std::int32_t);
  std::uint8_t* (*begin)(ovmf*);
  std::int32_t (*submit)(ovmf*, std::int64_t, std::int64_t, const std::uint8_t**, std::int32_t*,
                         std::int32_t*);
  void (*setBitrate)(ovmf*, std::int32_t);
  void (*forceIDR)(ovmf*);
  void (*close)(ovmf*);
};

// This backend's Media Foundation encoder layer, or none.
const mfLayer* mediaFoundation();

}  // namespace platform
