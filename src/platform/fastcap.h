// The fast capturer's native layer: one monitor rectangle captured only when it changed.
// On X11 it owns a connection of its own with an XDamage watch on the root window and a shared
// memory segment. Windows captures through desktop duplication (dda.h) instead and reports none
// from damageCapture().
//
// The record is opaque. Results are small integers; error detail goes into a caller's buffer
// (cut to its length, written only when the length is not zero). fastcapOpen, fastcapSize,
// fastcapGrab and fastcapClose run on the desktop thread; fastcapWait must run outside it, so
// that waiting for a change never holds up other desktop jobs.
#pragma once

#include <cstdint>

namespace platform {

struct FastCap;

// Opens a capture of the rectangle (right, bottom exclusive). nullptr on failure, with the
// reason in err.
FastCap* fastcapOpen(int left, int top, int right, int bottom, char* err, int errLen);

// Size of the image the next grab copies (the rectangle as it lies on the screen now).
void fastcapSize(const FastCap* c, int* w, int* h);

enum : int {
  fastcapCopied = 1,   // an image was copied
  fastcapNothing = 0,  // nothing new inside the rectangle
  fastcapLost = -1,    // connection lost or screen reconfigured: close and open again
  fastcapFailed = -2,  // anything else, also a destination too small for the image
};

// Copies the rectangle into dst (rows `stride` bytes apart, blue-green-red-x) when it changed
// since the last copy; the first grab of a record always copies. The record keeps the picture
// between grabs and reads from the server only the rows that changed. Does not wait.
int fastcapGrab(FastCap* c, std::uint8_t* dst, int stride, int len);

// Keeps dst as a picture of the rectangle (rows `stride` bytes apart, blue-green-red-x): copies
// only the parts damaged since the last grab of the record (all of it on the first) and lists
// them in rects, four ints each (left, top, right, bottom; image coordinates, right and bottom
// exclusive), at most maxRects of them, in *count. More damaged parts than that are copied as
// their bounding box. fastcapNothing (count 0) when nothing inside the rectangle changed. Does
// not wait.
int fastcapGrabDamage(FastCap* c, std::uint8_t* dst, int stride, int len, int* rects, int maxRects,
                      int* count);

// Waits up to timeoutMs for the server to report something (a change somewhere, not
// necessarily inside the rectangle). 1: something arrived (also: a change the last grab read
// but left for the next one, or no grab yet), 0: time-out, fastcapLost: the connection is gone.
// Makes no X call; must not run on the desktop thread, nor while a grab of the record runs.
// With timeout 0 it tells, for a system call, whether a grab could find anything new.
int fastcapWait(const FastCap* c, int timeoutMs);

void fastcapClose(FastCap* c);

// The functions above as a table.
struct fastcapLayer {
  FastCap* (*open)(int, int, int, int, char*, int);
  void (*size)(const FastCap*, int*, int*);
  int (*grab)(FastCap*, std::uint8_t*, int, int);
  int (*wait)(const FastCap*, int);
  void (*close)(FastCap*);
  int (*grabDamage)(FastCap*, std::uint8_t*, int, int, int*, int, int*);
};

// This backend's damage-driven capture, or none.
const fastcapLayer* damageCapture();

}  // namespace platform
