// The Windows desktop pieces under Wine: input injection into a window of our own, the
// clipboard with the watcher's echo suppression, the consent dialog, the GDI screen copy and
// the monitor list, the desktop thread and the host facts.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "platform/consent.h"
#include "platform/desktop.h"
#include "platform/dpi.h"
#include "platform/environ.h"
#include "platform/host.h"
#include "platform/input.h"
#include "platform/screen.h"
#include "session/clipboard.h"
#include "util/event.h"
#include "util/text.h"
#include "windows/ui/window.h"

namespace {

using namespace std::chrono_literals;

// wchar_t holds 16 bits on Windows, so each UTF-16 unit is copied to one wchar_t and a character
// outside the Basic Multilingual Plane stays a surrogate pair.
std::wstring wide(const std::string& s) {
  std::u16string w = util::toUTF16(s);
  return std::wstring(w.begin(), w.end());
}

// Gives an empty rectangle when no monitor is listed, so callers check the width before using it.
// The job fills a local by reference that is read straight afterwards, which relies on
// runOnDesktop returning only once the job has run.
platform::ScreenRect firstMonitor() {
  std::vector<platform::ScreenRect> mons;
  platform::runOnDesktop([&] { mons = platform::screenMonitors(); });
  return mons.empty() ? platform::ScreenRect{} : mons[0];
}

// ---------------------------------------------------------------------------------------------
// Input

TEST(WinInput, AbsoluteMovesLandOnTheMappedPixel) {
  platform::ScreenRect mon = firstMonitor();
  ASSERT_GT(mon.width(), 1);
  auto& inj = platform::systemInjector();
  struct Case {
    double x, y;
  };
  // The last case lies outside the monitor on both axes: -0.3 is expected to land like 0 and 1.7
  // like 1.
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{0.5, 0.5}, Case{0.25, 0.75}, Case{-0.3, 1.7}}) {
    double fx = std::clamp(c.x, 0.0, 1.0), fy = std::clamp(c.y, 0.0, 1.0);
    // Scaling by width minus one makes 1 the last pixel rather than the one beyond it. On a
    // monitor 1024 pixels wide starting at 0, 0.5 gives 511.5, and the tolerance of one pixel
    // below then accepts 511 or 512.
    double px = mon.left + fx * (mon.width() - 1), py = mon.top + fy * (mon.height() - 1);
    inj.MouseMove(mon, c.x, c.y);
    POINT p{};
    bool arrived = wintest::waitUntil(
        [&] {
          GetCursorPos(&p);
          return std::abs(p.x - px) <= 1 && std::abs(p.y - py) <= 1;
        },
        2000);
    EXPECT_TRUE(arrived) << "x=" << c.x << " y=" << c.y << ": wanted (" << px << ", " << py
                         << "), landed (" << p.x << ", " << p.y << ")";
  }
  // The corners are exact: 0 is the first pixel, 1 the last.
  inj.MouseMove(mon, 1, 1);
  POINT p{};
  GetCursorPos(&p);
  // The right and bottom edges of a ScreenRect are exclusive, hence the minus one here and none
  // for the left and top.
  EXPECT_EQ(p.x, mon.right - 1);
  EXPECT_EQ(p.y, mon.bottom - 1);
  inj.MouseMove(mon, 0, 0);
  GetCursorPos(&p);
  EXPECT_EQ(p.x, mon.left);
  EXPECT_EQ(p.y, mon.top);
}

TEST(WinInput, TypedTextAndKeysReachAFocusedEditControl) {
  // The edit control is itself the top-level window, so one handle serves for foreground, focus
  // and reading the text back. SetFocus works only on windows of the calling thread, which is why
  // it is called in here and not from the test body.
  wintest::TestWindow win([] {
    HWND edit = CreateWindowExW(WS_EX_TOPMOST, L"EDIT", L"",
                                WS_POPUP | WS_VISIBLE | WS_BORDER | ES_MULTILINE | ES_WANTRETURN,
                                100, 100, 400, 200, nullptr, nullptr, nullptr, nullptr);
    SetForegroundWindow(edit);
    SetFocus(edit);
    return edit;
  });
  HWND edit = win.hwnd();
  ASSERT_TRUE(edit);
  // Injected keys go to whichever window has the foreground, so nothing may be typed before the
  // edit control has it.
  ASSERT_TRUE(wintest::waitUntil([&] { return GetForegroundWindow() == edit; }));

  auto& inj = platform::systemInjector();
  // A carriage return is skipped, a line feed presses Enter, and the emoji (outside the Basic
  // Multilingual Plane) travels as its two surrogates.
  inj.TypeText("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\r\nb");
  // Shift is held around the X to make it a capital and released before the 7, which would
  // otherwise come out as the shifted character of that key.
  inj.Key("ShiftLeft", true);
  inj.Key("KeyX", true);
  inj.Key("KeyX", false);
  inj.Key("ShiftLeft", false);
  inj.Key("Digit7", true);
  inj.Key("Digit7", false);
  inj.Key("NoSuchKey", true);  // not in the table: nothing
  // The single \r\n comes from the one Enter press: had the carriage return been typed as well,
  // there would be a second line break. The comparison is exact, so a character from the unknown
  // key would also fail it.
  const std::wstring want = L"a\u00e9\u20ac\U0001F600\r\nbX7";
  bool typed = wintest::waitUntil([&] { return wintest::windowText(edit) == want; }, 3000);
  EXPECT_TRUE(typed) << util::fromUTF16(
      std::u16string_view(reinterpret_cast<const char16_t*>(wintest::windowText(edit).c_str())));
}

// ---------------------------------------------------------------------------------------------
// Clipboard

// What another program does: put text on the clipboard with the plain Win32 calls.
void copyAsAnotherProgram(const std::wstring& text) {
  // Only one opener can hold the clipboard at a time, and the watcher thread polls it meanwhile,
  // so opening is retried for up to a second.
  ASSERT_TRUE(wintest::waitUntil([] { return OpenClipboard(nullptr) != FALSE; }, 1000));
  EmptyClipboard();
  // CF_UNICODETEXT data ends with a NUL, hence the extra character, and SetClipboardData wants
  // movable memory.
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
  auto* p = static_cast<wchar_t*>(GlobalLock(h));
  std::copy(text.c_str(), text.c_str() + text.size() + 1, p);
  GlobalUnlock(h);
  // Once this succeeds the system owns the memory, so it is not freed here.
  SetClipboardData(CF_UNICODETEXT, h);
  CloseClipboard();
}

TEST(WinClipboard, TextRoundTripsAndAWriteOfTheAgentIsNotEchoed) {
  auto& clip = platform::systemClipboard();
  const std::string text = "h\xC3\xA9llo \xF0\x9F\x98\x80\r\nzwei\n";
  auto seq = clip.SetClipboard(text);
  ASSERT_TRUE(seq) << seq.error().text();
  // The number returned has to be the one in force after the whole write, because it is later
  // stored in lastClip to mark the text as the agent's own.
  EXPECT_EQ(*seq, GetClipboardSequenceNumber());
  EXPECT_EQ(clip.SequenceNumber(), *seq);
  // The text has an owner, a window of this program's (an unowned clipboard may refuse data).
  HWND owner = GetClipboardOwner();
  DWORD ownerPid = 0;
  ASSERT_TRUE(owner);
  GetWindowThreadProcessId(owner, &ownerPid);
  EXPECT_EQ(ownerPid, GetCurrentProcessId());
  auto got = clip.GetClipboard();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, text);
  // A text with a NUL character is refused and leaves the clipboard as it was.
  auto nul = clip.SetClipboard(std::string("a\0b", 3));
  // The explicit length of 3 keeps the NUL inside the string; a plain literal would have ended
  // after "a". The unchanged sequence number then shows that the clipboard was not even emptied.
  EXPECT_FALSE(nul);
  EXPECT_EQ(clip.SequenceNumber(), *seq);
  EXPECT_EQ(*clip.GetClipboard(), text);

  // The watcher: what the person copies is sent; what the viewer sent is not sent back.
  std::mutex mu;
  // Shared with the watcher thread and guarded by mu. Zero means that the watcher has not yet
  // recorded a sequence number.
  std::uint32_t lastClip = 0;
  util::Event closed;
  std::mutex sentMu;
  std::vector<std::string> sent;
  // The link holds pointers to locals of this test, and sendInput captures others by reference, so
  // the watcher must be joined before they go out of scope.
  session::ClipLink link;
  link.mu = &mu;
  link.lastClip = &lastClip;
  link.closed = &closed;
  link.clip = &clip;
  // Runs on the watcher's thread, so the list has a mutex of its own.
  link.sendInput = [&](const util::Json& j) {
    std::lock_guard lk(sentMu);
    sent.push_back(j.dump());
  };
  auto sentCount = [&] {
    std::lock_guard lk(sentMu);
    return sent.size();
  };
  std::thread watcher([&] { session::clipboardLoop(link, session::ClipTiming{50ms}); });
  // Waits until the watcher has recorded the text already there. A copy made earlier could be
  // taken for part of that starting state and never be sent.
  ASSERT_TRUE(wintest::waitUntil([&] {
    std::lock_guard lk(mu);
    return lastClip != 0;
  }));
  Sleep(150);
  EXPECT_EQ(sentCount(), 0u) << "text already on the clipboard was sent";

  copyAsAnotherProgram(L"from the person \u00fc");
  EXPECT_TRUE(wintest::waitUntil([&] { return sentCount() == 1; }, 3000));

  // What the input channel does with the viewer's text.
  auto mine = clip.SetClipboard("from the viewer");
  ASSERT_TRUE(mine);
  {
    // Storing the number of the agent's write under the shared mutex tells the watcher that this
    // clipboard state is already known.
    std::lock_guard lk(mu);
    lastClip = *mine;
  }
  Sleep(300);  // six polls
  // Raising the event ends the loop, and the join guarantees that no further send can change the
  // list before it is checked.
  closed.raise();
  watcher.join();
  std::lock_guard lk(sentMu);
  // Of the three texts that were on the clipboard, only the person's copy may appear: neither the
  // starting text nor the viewer's.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "{\"t\":\"clip\",\"text\":\"from the person \xC3\xBC\"}");
}

// ---------------------------------------------------------------------------------------------
// Consent dialog

struct SeenDialog {
  // Filled by the thread that plays the person and read only after it is joined, so no lock is
  // needed. A defaultButton of 0 means that neither button was found to be the default.
  std::wstring text;
  bool topmost = false;
  int defaultButton = 0;
};

// Called by EnumChildWindows for each child; `user` points to the string to fill. Static controls
// with no text are passed over so that they cannot wipe out the message, and if several have text
// the last one wins. Returning TRUE keeps the enumeration going.
BOOL CALLBACK collectStatic(HWND child, LPARAM user) {
  wchar_t cls[32] = {};
  GetClassNameW(child, cls, 32);
  if (lstrcmpiW(cls, L"Static") == 0) {
    std::wstring t = wintest::windowText(child);
    if (!t.empty()) *reinterpret_cast<std::wstring*>(user) = t;
  }
  return TRUE;
}

TEST(WinConsent, DialogIsFoundByTitleShowsTheTextAndTakesYesAndNo) {
  const std::string title = "Orvane \xE2\x80\x94 connection request";
  const std::string text =
      "Ann from Acme (ann@acme.test) wants to view and control this computer.\n\nOnly allow this "
      "if you contacted this person or business yourself.\nReal companies never call you out of "
      "the blue to fix your PC.\n\nAllow access?";
  const unsigned flags = platform::kMBYesNo | platform::kMBIconWarning | platform::kMBDefButton2 |
                         platform::kMBSystemModal | platform::kMBSetForeground |
                         platform::kMBTopmost;
  // The sum of the Win32 values: 0x4 + 0x30 + 0x100 + 0x1000 + 0x10000 + 0x40000 = 0x51134.
  ASSERT_EQ(flags, 0x00051134u);
  for (int answer : {platform::kIDYes, platform::kIDNo}) {
    SeenDialog seen;
    // messageBox blocks until the dialog is answered, so the answer has to come from a second
    // thread.
    std::thread person([&] {
      HWND dlg = nullptr;
      // #32770 is the window class of Win32 dialogs; together with the title it singles out this
      // one.
      if (!wintest::waitUntil([&] { return (dlg = FindWindowW(L"#32770", wide(title).c_str())); },
                              10000))
        return;
      // Everything is read before the answer is given, since answering closes the dialog and its
      // controls.
      EnumChildWindows(dlg, collectStatic, reinterpret_cast<LPARAM>(&seen.text));
      seen.topmost = (GetWindowLongW(dlg, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
      // The button type sits in the low bits of the style, so the mask strips the other style
      // flags before the comparison.
      for (int id : {IDYES, IDNO})
        if ((GetWindowLongW(GetDlgItem(dlg, id), GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
          seen.defaultButton = id;
      // The two answers take different routes: Yes clicks the button itself, while No posts the
      // command that such a click would send to the dialog.
      if (answer == platform::kIDYes)
        SendMessageW(GetDlgItem(dlg, IDYES), BM_CLICK, 0, 0);
      else
        PostMessageW(dlg, WM_COMMAND, IDNO, 0);
    });
    int got = platform::messageBox(title, text, flags);
    person.join();
    EXPECT_EQ(got, answer);
    // The static control shows the text as given (line feeds included).
    std::wstring shown = seen.text;
    // Dropping carriage returns lets the comparison hold whether the control breaks lines with \n
    // or \r\n.
    shown.erase(std::remove(shown.begin(), shown.end(), L'\r'), shown.end());
    EXPECT_EQ(shown, wide(text));
    EXPECT_TRUE(seen.topmost);
    EXPECT_EQ(seen.defaultButton, IDNO);
  }
}

// ---------------------------------------------------------------------------------------------
// Screen copy and monitors

LRESULT CALLBACK paintQuadrants(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    // The fourth colour has three different channel values, so a copy with red and blue swapped
    // would read 0x56, 0x34, 0x12 and be noticed.
    const COLORREF colours[4] = {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255),
                                 RGB(0x12, 0x34, 0x56)};
    for (int i = 0; i < 4; ++i) {
      // The remainder picks the column and the quotient the row: i = 2 gives x 0 to 32 and y 32 to
      // 64, the lower left quadrant, in blue.
      RECT r{(i % 2) * 32, (i / 2) * 32, (i % 2) * 32 + 32, (i / 2) * 32 + 32};
      HBRUSH b = CreateSolidBrush(colours[i]);
      FillRect(dc, &r, b);
      DeleteObject(b);
    }
    EndPaint(w, &ps);
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

TEST(WinScreen, StandardCopyReadsBackAPatternOnTheScreen) {
  // As the programs do first; Wine has no SetProcessDpiAwarenessContext to offer, which is
  // ignored.
  platform::declareDpiAware();
  wintest::TestWindow win([] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = paintQuadrants;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"OrvaneTestPattern";
    RegisterClassW(&wc);
    HWND w = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"OrvaneTestPattern", L"",
                             WS_POPUP | WS_VISIBLE, 300, 200, 64, 64, nullptr, nullptr,
                             wc.hInstance, nullptr);
    // Has WM_PAINT handled at once instead of waiting for the message loop to start.
    UpdateWindow(w);
    return w;
  });
  ASSERT_TRUE(win.hwnd());

  const platform::ScreenRect r{300, 200, 364, 264};
  // 4 * 64 + 16 = 272 bytes per row. If the copy packed its rows at 256 bytes, all rows after the
  // first would be read from the wrong place.
  const int stride = 4 * r.width() + 16;  // a stride wider than the row is kept
  std::vector<std::uint8_t> pix(static_cast<std::size_t>(stride) * r.height());
  auto rgba = [&](int x, int y) {
    const std::uint8_t* p = pix.data() + static_cast<std::size_t>(y) * stride + 4 * x;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // Optional because the result only comes into being inside the job; each new attempt replaces
  // the one before.
  std::optional<util::Result<platform::GrabbedImage>> got;
  // The window may not be on the screen at the first copy, so the copy is repeated until a pixel
  // of the first quadrant and the very last pixel of the fourth both match. The predicate runs at
  // least once, so `got` is set afterwards.
  bool painted = wintest::waitUntil([&] {
    platform::runOnDesktop(
        [&] { got.emplace(platform::grabScreen(r, pix.data(), stride, pix.size())); });
    return got->ok() && rgba(8, 8) == std::vector<int>{255, 0, 0, 255} &&
           rgba(63, 63) == std::vector<int>{0x12, 0x34, 0x56, 255};
  });
  ASSERT_TRUE(got->ok()) << got->error().text();
  EXPECT_TRUE(painted);
  EXPECT_EQ(got->value().bounds, r);
  EXPECT_FALSE(got->value().bgra);  // red, green, blue, alpha
  EXPECT_EQ(rgba(0, 0), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(rgba(40, 8), (std::vector<int>{0, 255, 0, 255}));
  EXPECT_EQ(rgba(8, 40), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(rgba(40, 40), (std::vector<int>{0x12, 0x34, 0x56, 255}));
}

TEST(WinScreen, StandardCopyReadsWhatAnotherXClientDrew) {
  // scripts/windows/test tiles the X root window with an 8x8 checker of two colours before the
  // tests (xsetroot): pixels that no Wine program drew. Where no window covers the root, the
  // copy reads them at their place on the screen.
  if (platform::getEnv("ORVANE_X_CHECKER").empty())
    GTEST_SKIP() << "no checker on the X root window (run through scripts/windows/test)";
  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  // On a 1024 by 768 screen this starts at (1003, 755), 3 pixels into a tile on both axes, so a
  // copy shifted by a pixel would not match.
  const platform::ScreenRect r{w - 21, h - 13, w, h};  // not on the 8-pixel grid
  const int stride = 4 * r.width();
  std::vector<std::uint8_t> pix(static_cast<std::size_t>(stride) * r.height());
  std::optional<util::Result<platform::GrabbedImage>> got;
  platform::runOnDesktop(
      [&] { got.emplace(platform::grabScreen(r, pix.data(), stride, pix.size())); });
  ASSERT_TRUE(got->ok()) << got->error().text();
  int wrong = 0;
  std::string first;
  for (int y = 0; y < r.height(); ++y)
    for (int x = 0; x < r.width(); ++x) {
      const int sx = r.left + x, sy = r.top + y;
      // The first colour fills the quarters where x and y are both in the first half of the tile
      // or both in the second. With 3 and 3 as remainders the pixel has the first colour, with 4
      // and 3 the second.
      const bool fg = (sx % 8 < 4) == (sy % 8 < 4);
      const std::vector<int> want =
          fg ? std::vector<int>{0x12, 0x34, 0x56, 255} : std::vector<int>{0xfe, 0xdc, 0xba, 255};
      const std::uint8_t* p = pix.data() + static_cast<std::size_t>(y) * stride + 4 * x;
      // The count goes up only on a mismatch, and only the first one, when the count was still 0,
      // is described.
      if (std::vector<int>{p[0], p[1], p[2], p[3]} != want && wrong++ == 0)
        first = "(" + std::to_string(sx) + ", " + std::to_string(sy) + ") is " +
                std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
    }
  EXPECT_EQ(wrong, 0) << "first wrong pixel: " << first;
}

TEST(WinScreen, MonitorsAndRectanglesAtTheEdgeOfTheScreen) {
  std::vector<platform::ScreenRect> mons;
  platform::runOnDesktop([&] { mons = platform::screenMonitors(); });
  ASSERT_EQ(mons.size(), 1u);  // Wine shows one monitor: the X screen
  EXPECT_EQ(mons[0], (platform::ScreenRect{0, 0, GetSystemMetrics(SM_CXSCREEN),
                                           GetSystemMetrics(SM_CYSCREEN)}));
  const int w = mons[0].right, h = mons[0].bottom;

  // 40,000 bytes, exactly enough for 100 by 100 pixels at a stride of 400.
  std::vector<std::uint8_t> pix(4 * 100 * 100);
  std::optional<util::Result<platform::GrabbedImage>> part, off, small;
  // The first request is 100 by 100 but only its upper left 20 by 10 pixels are on the screen. It
  // must succeed and report the clipped rectangle as its bounds.
  platform::runOnDesktop([&] {
    part.emplace(
        platform::grabScreen({w - 20, h - 10, w + 80, h + 90}, pix.data(), 400, pix.size()));
    // Starts 10 pixels beyond the right edge, so nothing is left after clipping and an error is
    // due.
    off.emplace(platform::grabScreen({w + 10, 0, w + 50, 40}, pix.data(), 400, pix.size()));
    // Lies within a screen of at least 200 by 200, but 200 rows of 800 bytes need 160,000 bytes,
    // four times the buffer.
    small.emplace(platform::grabScreen({0, 0, 200, 200}, pix.data(), 800, pix.size()));
  });
  ASSERT_TRUE(part->ok()) << part->error().text();
  EXPECT_EQ(part->value().bounds, (platform::ScreenRect{w - 20, h - 10, w, h}));
  ASSERT_FALSE(off->ok());
  EXPECT_EQ(off->error().text(), "rectangle outside the screen");
  ASSERT_FALSE(small->ok());
  EXPECT_EQ(small->error().text(), "capture buffer too small");
}

// ---------------------------------------------------------------------------------------------
// Desktop thread and host facts

std::string threadDesktopName() {
  wchar_t buf[256] = {};
  DWORD n = 0;
  HDESK d = GetThreadDesktop(GetCurrentThreadId());
  // The size is given in bytes, not characters. A failed call yields an empty name, which the
  // test's comparison with "Default" then reports.
  if (!GetUserObjectInformationW(d, UOI_NAME, buf, sizeof buf, &n)) return "";
  return util::fromUTF16(reinterpret_cast<const char16_t*>(buf));
}

TEST(WinDesktop, JobsRunOnTheInputDesktopAndAnUnchangedDesktopIsNotSwitchedTo) {
  HDESK first = nullptr, second = nullptr;
  std::string name;
  platform::runOnDesktop([&] {
    first = GetThreadDesktop(GetCurrentThreadId());
    name = threadDesktopName();
  });
  // Compares handles, not names: the second job must find the thread still on the very handle the
  // first one saw.
  platform::runOnDesktop([&] { second = GetThreadDesktop(GetCurrentThreadId()); });
  EXPECT_EQ(name, "Default");
  EXPECT_EQ(first, second);
  // Wine runs every program as the person's own account.
  EXPECT_FALSE(platform::isSystemAccount());
}

TEST(WinHost, NameModulePathAndSystem) {
  EXPECT_FALSE(platform::hostName().empty());
  EXPECT_EQ(platform::osName(), "windows");
  EXPECT_EQ(platform::osArch(), "windows/amd64");
  std::string exe = platform::executablePath();
  // The length test comes first because size() - 4 is unsigned and would wrap around for a shorter
  // path.
  EXPECT_TRUE(exe.size() > 4 && util::toLowerASCII(exe.substr(exe.size() - 4)) == ".exe") << exe;
  // A colon followed by a backslash shows that the path carries a drive letter and is not just a
  // file name.
  EXPECT_NE(exe.find(":\\"), std::string::npos) << exe;
}

}  // namespace
