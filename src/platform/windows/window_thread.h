// A window of the process's own on a thread of its own, which runs the window's messages for the
// rest of the process's life (the clipboard's owner, the end-of-session listener).
#pragma once

#include <windows.h>

#include <future>
#include <memory>

#include "util/thread.h"

namespace platform {

// Registers `cls` with `proc` and creates its window on a new thread: a message-only window
// under HWND_MESSAGE, or a hidden top-level window with no parent. The window, or none when the
// thread or the window cannot be made.
inline HWND startWindowThread(const wchar_t* cls, WNDPROC proc, HWND parent) {
  auto made = std::make_shared<std::promise<HWND>>();
  std::future<HWND> hwnd = made->get_future();
  auto started = util::startDetached([made, cls, proc, parent] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = cls;
    RegisterClassExW(&wc);  // fails harmlessly when the class is there already
    HWND w = CreateWindowExW(0, cls, L"", parent == HWND_MESSAGE ? 0 : WS_OVERLAPPED, 0, 0, 0, 0,
                             parent, nullptr, wc.hInstance, nullptr);
    made->set_value(w);
    if (!w) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  });
  if (!started) return nullptr;
  return hwnd.get();
}

}  // namespace platform
