// The Windows console: title and UTF-8 code page, UTF-16 output, and the control handler.
//
// The control handler runs on a thread of the system's. It hands the event to the main thread
// (one event is held while nobody waits). For Ctrl+C and Ctrl+Break it then returns at once;
// for window close, log-off and shut-down it waits until the main thread has stopped the
// agent, because the system ends the process as soon as the handler returns from those.
//
// A console program that loads user32 is sent no log-off or shut-down event: those come to a
// hidden top-level window of its own (WM_QUERYENDSESSION, then WM_ENDSESSION), on a thread of
// its own, which hands them to the same stop path and waits in the same way.
#include <io.h>
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/console.h"
#include "platform/windows/window_thread.h"
#include "util/text.h"

namespace platform {
namespace {

struct ControlState {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;  // an event not yet taken by waitConsoleEvent
  bool done = false;     // the main thread has stopped the agent
};

ControlState& control() {
  static ControlState* s = new ControlState;  // the handler may run while the process ends
  return *s;
}

// Hands the event to the main thread.
void handOver(ControlState& s) {
  s.pending = true;
  s.cv.notify_all();
}

// Hands a termination event to the main thread and waits until it has stopped the agent.
void handOverAndWait() {
  ControlState& s = control();
  std::unique_lock lk(s.mu);
  handOver(s);
  s.cv.wait(lk, [&] { return s.done; });
}

BOOL WINAPI onControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
      ControlState& s = control();
      std::lock_guard lk(s.mu);
      handOver(s);
      return TRUE;
    }
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      handOverAndWait();
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK onSessionMessage(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      return TRUE;  // the session may end; the agent stops when it does
    case WM_ENDSESSION:
      // The process may be ended as soon as this returns.
      if (wp) handOverAndWait();
      return 0;
    default:
      return DefWindowProcW(w, msg, wp, lp);
  }
}

HANDLE handleOf(int fd) {
  if (fd == 1) return GetStdHandle(STD_OUTPUT_HANDLE);
  if (fd == 2) return GetStdHandle(STD_ERROR_HANDLE);
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

}  // namespace

void setConsoleTitle(const std::string& title, int /*fd*/) {
  std::u16string w = util::toUTF16(title);
  (void)SetConsoleTitleW(reinterpret_cast<LPCWSTR>(w.c_str()));
  (void)SetConsoleOutputCP(CP_UTF8);
}

void writeConsole(int fd, std::string_view text) {
  HANDLE h = handleOf(fd);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    std::u16string w = util::toUTF16(text);
    const auto* p = reinterpret_cast<const wchar_t*>(w.data());
    std::size_t left = w.size();
    while (left > 0) {
      // Older consoles refuse very large writes; 8 K units at a time is always accepted.
      DWORD chunk = static_cast<DWORD>(left < 8192 ? left : 8192);
      if (chunk == 8192 && p[chunk - 1] >= 0xD800 && p[chunk - 1] < 0xDC00) --chunk;
      DWORD n = 0;
      if (!WriteConsoleW(h, p, chunk, &n, nullptr) || n == 0) return;
      p += n;
      left -= n;
    }
    return;
  }
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD chunk = static_cast<DWORD>(left < (1u << 30) ? left : (1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, p, chunk, &n, nullptr) || n == 0) return;
    p += n;
    left -= n;
  }
}

void watchConsoleEvents() {
  (void)control();
  SetConsoleCtrlHandler(onControl, TRUE);
  (void)startWindowThread(L"OrvaneEndSession", onSessionMessage, nullptr);
}

void waitConsoleEvent() {
  ControlState& s = control();
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.pending; });
  s.pending = false;
}

void consoleEventDone() {
  ControlState& s = control();
  std::lock_guard lk(s.mu);
  s.done = true;
  s.cv.notify_all();
}

}  // namespace platform
