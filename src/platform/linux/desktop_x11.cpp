#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/desktop.h"
#include "platform/desktop_backend.h"
#include "platform/linux/x11.h"
#include "util/log.h"

namespace platform {
namespace x11 {
namespace {

std::mutex brokenMu;
std::set<Display*>& brokenSet() {
  static std::set<Display*> s;
  return s;
}

thread_local ErrorTrap* currentTrap = nullptr;

int onIOError(Display*) { return 0; }

// Called instead of exit() when a connection breaks; the connection is then marked unusable
// and Xlib calls on it return at once.
void onIOErrorExit(Display* d, void*) {
  std::lock_guard lk(brokenMu);
  brokenSet().insert(d);
}

Display* desktopConn = nullptr;  // touched only on the desktop thread

}  // namespace

int onXError(Display* d, XErrorEvent* e) {
  for (ErrorTrap* t = currentTrap; t; t = t->prev_) {
    if (t->d_ == d) {
      if (t->code_ == 0) {
        t->code_ = e->error_code;
        char buf[256] = {};
        XGetErrorText(d, e->error_code, buf, sizeof buf);
        t->text_ = buf;
      }
      return 0;
    }
  }
  char buf[256] = {};
  XGetErrorText(d, e->error_code, buf, sizeof buf);
  util::log("X error: {} (request {})", buf, static_cast<int>(e->request_code));
  return 0;
}

Display* openDisplay() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(onXError);
    XSetIOErrorHandler(onIOError);
  });
  Display* d = XOpenDisplay(nullptr);
  if (d) XSetIOErrorExitHandler(d, onIOErrorExit, nullptr);
  return d;
}

bool broken(Display* d) {
  std::lock_guard lk(brokenMu);
  return brokenSet().count(d) > 0;
}

Display* desktopDisplay() { return desktopConn; }

ErrorTrap::ErrorTrap(Display* d) : d_(d), prev_(currentTrap) { currentTrap = this; }
ErrorTrap::~ErrorTrap() { currentTrap = prev_; }

int ErrorTrap::sync() {
  if (d_ && !broken(d_)) XSync(d_, False);
  return code_;
}

std::string ErrorTrap::text() const { return text_; }

}  // namespace x11

void syncInputDesktop() {
  using namespace x11;
  if (desktopConn && !broken(desktopConn)) return;
  // A broken connection is left open: closing it would touch the dead socket again.
  if (desktopConn) util::log("desktop: X connection lost; reopening");
  desktopConn = openDisplay();
}

bool isSystemAccount() { return geteuid() == 0; }

}  // namespace platform
