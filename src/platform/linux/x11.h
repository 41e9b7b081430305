// X11 helpers shared by the Linux backend. Every X connection of the process goes through
// openDisplay(), so that Xlib is set up for threads and an X error never ends the process.
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace platform::x11 {

// Opens a connection to $DISPLAY; nullptr when there is none.
Display* openDisplay();

// The desktop thread's own connection. Valid only inside a runOnDesktop job; nullptr when no
// X server can be reached.
Display* desktopDisplay();

// True once Xlib reported the connection lost; it must then be reopened.
bool broken(Display* d);

// Records X protocol errors raised on this thread while it lives (requests are synchronised
// with XSync before reading the result).
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Syncs with the server and returns the first error code seen (0 = none).
  int sync();
  std::string text() const;  // the first error's description

 private:
  friend int onXError(Display*, XErrorEvent*);
  Display* d_;
  ErrorTrap* prev_;
  int code_ = 0;
  std::string text_;
};

}  // namespace platform::x11
