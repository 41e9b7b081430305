// The Win32 clipboard (CF_UNICODETEXT) and its sequence number. The clipboard is opened for
// the calling thread and closed by it on every path before returning. It is opened with a
// message-only window of the process's own, on a thread of its own, so that a write has an
// owner: emptied without one, the clipboard may refuse the data.
#include <windows.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/clipboard.h"
#include "platform/windows/window_thread.h"
#include "util/text.h"

namespace platform {
namespace {

// The clipboard's owner, made on first use; none when it could not be made (the clipboard is
// then opened without an owner).
HWND clipboardOwner() {
  static const HWND owner =
      startWindowThread(L"OrvaneClipboardOwner", DefWindowProcW, HWND_MESSAGE);
  return owner;
}

class Win32Clipboard final : public Clipboard {
 public:
  explicit Win32Clipboard(const ClipboardTiming& t) : timing_(t) {}

  std::uint32_t SequenceNumber() override { return GetClipboardSequenceNumber(); }

  util::Result<std::string> GetClipboard() override {
    if (!openClip()) return util::fail("clipboard busy");
    HANDLE h = GetClipboardData(CF_UNICODETEXT);
    if (!h) {
      CloseClipboard();
      return std::string();  // no text (an image only, for instance)
    }
    const auto* p = static_cast<const char16_t*>(GlobalLock(h));
    if (!p) {
      CloseClipboard();
      return util::fail("lock failed");
    }
    // Up to the first 0 unit, but never past the end of the block.
    std::size_t max = GlobalSize(h) / sizeof(char16_t);
    std::size_t n = 0;
    while (n < max && p[n] != 0) ++n;
    std::string text = util::fromUTF16(std::u16string_view(p, n));
    GlobalUnlock(h);
    CloseClipboard();
    return text;
  }

  util::Result<std::uint32_t> SetClipboard(const std::string& text) override {
    if (hasNul(text)) return util::fail(std::string(kClipNulError));
    std::u16string units = util::toUTF16(text);
    units.push_back(0);
    if (!openClip()) return util::fail("clipboard busy");
    EmptyClipboard();  // from here on a failure leaves the clipboard empty
    const SIZE_T bytes = units.size() * sizeof(char16_t);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!block) {
      CloseClipboard();
      return util::fail("alloc failed");
    }
    void* p = GlobalLock(block);
    if (!p) {
      GlobalFree(block);
      CloseClipboard();
      return util::fail("lock failed");
    }
    std::memcpy(p, units.data(), bytes);
    GlobalUnlock(block);
    if (!SetClipboardData(CF_UNICODETEXT, block)) {
      GlobalFree(block);
      CloseClipboard();
      return util::fail("set failed");
    }
    CloseClipboard();  // the block now belongs to the clipboard
    return static_cast<std::uint32_t>(GetClipboardSequenceNumber());
  }

 private:
  // Another program may hold the clipboard open: retry for about 200 ms.
  bool openClip() {
    for (int i = 0; i < timing_.openAttempts; ++i) {
      if (OpenClipboard(clipboardOwner())) return true;
      SleepEx(static_cast<DWORD>(timing_.openRetry.count()), FALSE);
    }
    return false;
  }

  const ClipboardTiming timing_;
};

}  // namespace

Clipboard& systemClipboard() {
  static Win32Clipboard clip{ClipboardTiming{}};
  return clip;
}

std::unique_ptr<Clipboard> newSystemClipboard(const ClipboardTiming& timing) {
  return std::make_unique<Win32Clipboard>(timing);
}

}  // namespace platform
