// Desktop duplication's native layer: the composed image of one monitor handed over by the
// graphics driver, only when the screen changed. Windows wraps DXGI 1.2 output duplication and
// Direct3D 11 here; backends without it report none from desktopDuplication().
//
// The record is opaque, allocated zero-filled on open and freed on close. Error detail is a
// "%s (0x%08lx)" text (a step name and the failing HRESULT) written into the caller's buffer, cut
// to its length, only when the buffer is given with a non-zero length. Every function runs on
// the desktop thread.
#pragma once

#include <cstdint>

extern "C" {

struct ovdda;

// Opens the duplication of the attached output whose desktop rectangle is exactly this one
// (right, bottom exclusive); none on failure.
ovdda* ovdda_open(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                  char* err, std::int32_t errLen);
// After lost access (a mode change, a turn of the monitor, a desktop switch): releases the
// duplication and duplicates again the output that now shows the same monitor, found by the
// monitor's handle wherever its rectangle now lies. 0, or -1 (then only ovdda_close remains).
std::int32_t ovdda_reopen(ovdda* d);
// Size of the desktop image as last seen (the output's display mode), in the desktop's
// orientation: a monitor turned to portrait gives a tall image.
void ovdda_size(const ovdda* d, std::int32_t* w, std::int32_t* h);
// Waits up to timeoutMs for a new desktop image and copies it into dst, rows `stride` bytes
// apart, blue-green-red-alpha, turned into the desktop's orientation (so that positions in it
// are desktop positions, for input as for the picture). Results below.
std::int32_t ovdda_grab(ovdda* d, std::int32_t timeoutMs, std::uint8_t* dst, std::int32_t stride,
                        std::int32_t len);
void ovdda_close(ovdda* d);
}

namespace platform {

enum : std::int32_t {
  ddaCopied = 1,   // an image was copied
  ddaNothing = 0,  // nothing new within the timeout, or only the pointer moved
  ddaLost = -1,    // access lost (desktop switch, mode change): close and open again
  ddaFailed = -2,  // anything else, also a destination too small for the image
};

// The functions above as a table, so that the capturer can be driven by other layers.
struct ddaLayer {
  ovdda* (*open)(std::int32_t, std::int32_t, std::int32_t, std::int32_t, char*, std::int32_t);
  std::int32_t (*reopen)(ovdda*);
  void (*size)(const ovdda*, std::int32_t*, std::int32_t*);
  std::int32_t (*grab)(ovdda*, std::int32_t, std::uint8_t*, std::int32_t, std::int32_t);
  void (*close)(ovdda*);
};

// This backend's desktop duplication, or none.
const ddaLayer* desktopDuplication();

}  // namespace platform
