// A window of the test's own on a thread of its own (with its message loop), for tests that
// need something on the Wine desktop: an edit control to type into, or a block of colours for
// the screen copy to find.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace wintest {

class TestWindow {
 public:
  // `create` runs on the window's thread and returns the top-level window it made.
  explicit TestWindow(std::function<HWND()> create) {
    thread_ = std::thread([this, create = std::move(create)] {
      HWND w = create();
      {
        std::lock_guard lk(mu_);
        hwnd_ = w;
        threadId_ = GetCurrentThreadId();
        ready_ = true;
      }
      cv_.notify_all();
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
      if (w) DestroyWindow(w);
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ready_; });
  }
  ~TestWindow() {
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  HWND hwnd_ = nullptr;
  DWORD threadId_ = 0;
  std::thread thread_;
};

inline std::wstring windowText(HWND w) {
  int n = static_cast<int>(SendMessageW(w, WM_GETTEXTLENGTH, 0, 0));
  std::wstring s(static_cast<std::size_t>(n) + 1, L'\0');
  n = static_cast<int>(SendMessageW(w, WM_GETTEXT, static_cast<WPARAM>(s.size()),
                                    reinterpret_cast<LPARAM>(s.data())));
  s.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  return s;
}

// Polls `pred` every 20 ms for up to `ms` milliseconds.
inline bool waitUntil(const std::function<bool()>& pred, int ms = 5000) {
  for (int t = 0; t < ms; t += 20) {
    if (pred()) return true;
    Sleep(20);
  }
  return pred();
}

}  // namespace wintest
