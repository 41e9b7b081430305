// Input injection through XTest on the desktop thread's X connection.
//
// Keys are found through the server's core keyboard mapping: a key name gives keysyms (see
// keymap.h), the first one that some keycode carries is pressed. A character that no key
// produces is typed by binding a spare keycode (one without symbols) to its keysym. Bindings
// stay until the spare keycode is needed for another character, so that a client that reads
// its events late still finds the symbol it was sent.
#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/desktop.h"
#include "platform/input.h"
#include "platform/keymap.h"
#include "platform/linux/x11.h"
#include "util/text.h"

// After the project headers: Xlib defines Status as a macro.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace platform {
namespace {

constexpr std::uint32_t kShiftL = 0xffe1;

struct Place {
  KeyCode code = 0;
  int level = 0;  // 0 plain, 1 with Shift
};

// Everything here is touched only on the desktop thread.
class XState {
 public:
  // The state for the desktop connection `d`; starts afresh when the connection changed.
  bool attach(Display* d) {
    if (!d) return false;
    if (d != d_) {
      *this = XState();
      d_ = d;
      int ev = 0, er = 0, maj = 0, min = 0;
      xtest_ = XTestQueryExtension(d, &ev, &er, &maj, &min);
      stale_ = true;
    }
    // Only MappingNotify is taken from the queue; other events belong to other users of
    // the connection.
    XEvent e;
    while (XCheckTypedEvent(d_, MappingNotify, &e)) {
      XRefreshKeyboardMapping(&e.xmapping);
      if (e.xmapping.request != MappingPointer) stale_ = true;
    }
    if (stale_) loadMapping();
    return xtest_;
  }

  Display* display() const { return d_; }

  std::optional<Place> find(std::uint32_t sym) const {
    auto it = places_.find(sym);
    if (it == places_.end()) return std::nullopt;
    return it->second;
  }

  // A keycode that produces `sym` at level 0, binding a spare one when no key has it.
  std::optional<Place> placeOrBind(std::uint32_t sym) {
    if (auto p = find(sym)) return p;
    if (spares_.empty()) return std::nullopt;
    // Least recently used spare first; it moves to the back.
    auto it = spares_.begin();
    KeyCode code = it->code;
    if (it->sym) places_.erase(it->sym);
    spares_.erase(it);
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(d_, code, 2, syms, 1);
    XSync(d_, False);
    spares_.push_back(Spare{code, sym});
    places_[sym] = Place{code, 0};
    return Place{code, 0};
  }

  // Marks a spare binding as just used.
  void touch(KeyCode code) {
    auto it = std::find_if(spares_.begin(), spares_.end(),
                           [&](const Spare& s) { return s.code == code; });
    if (it != spares_.end()) spares_.splice(spares_.end(), spares_, it);
  }

  std::map<std::string, KeyCode> pressed;  // key names held down, with the keycode used
  xk::WheelClicks wheel;

 private:
  struct Spare {
    KeyCode code;
    std::uint32_t sym;  // 0 while unbound
  };

  void loadMapping() {
    stale_ = false;
    places_.clear();
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(d_, &minCode, &maxCode);
    int per = 0;
    KeySym* map =
        XGetKeyboardMapping(d_, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &per);
    if (!map) return;
    std::list<Spare> spares;
    for (int code = minCode; code <= maxCode; ++code) {
      const KeySym* row = map + static_cast<std::size_t>(code - minCode) * per;
      bool empty = true;
      for (int i = 0; i < per; ++i)
        if (row[i] != NoSymbol) empty = false;
      // Level 0 and 1 of the first group; the first keycode found for a symbol wins.
      for (int lvl = 0; lvl < std::min(per, 2); ++lvl) {
        KeySym s = row[lvl];
        if (s == NoSymbol) continue;
        // A symbol on the plain level of some key wins over one that needs Shift.
        auto [it, added] = places_.try_emplace(static_cast<std::uint32_t>(s),
                                               Place{static_cast<KeyCode>(code), lvl});
        if (!added && it->second.level == 1 && lvl == 0)
          it->second = Place{static_cast<KeyCode>(code), lvl};
      }
      // A key whose only symbols are one identical pair is treated as one of our spares
      // when it was bound by us before (it then sits in the old list).
      bool ours = false;
      for (const Spare& s : spares_)
        if (s.code == code && per >= 1 && row[0] == s.sym) ours = true;
      if (empty)
        spares.push_back(Spare{static_cast<KeyCode>(code), 0});
      else if (ours)
        spares.push_back(Spare{static_cast<KeyCode>(code), static_cast<std::uint32_t>(row[0])});
    }
    XFree(map);
    // Keep the order of use of the spares we already had.
    std::list<Spare> ordered;
    for (const Spare& old : spares_)
      for (auto it = spares.begin(); it != spares.end(); ++it)
        if (it->code == old.code) {
          ordered.push_back(*it);
          spares.erase(it);
          break;
        }
    spares.splice(spares.end(), ordered);
    spares_ = std::move(spares);
  }

  Display* d_ = nullptr;
  bool xtest_ = false;
  bool stale_ = true;
  std::unordered_map<std::uint32_t, Place> places_;
  std::list<Spare> spares_;  // least recently used first
};

XState& xstate() {
  static XState s;  // desktop thread only
  return s;
}

void sendKeycode(Display* d, KeyCode code, bool down) {
  XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
}

void keyOnDesktop(const std::string& name, bool down) {
  XState& st = xstate();
  Display* d = st.display();
  if (!down) {
    auto it = st.pressed.find(name);
    if (it != st.pressed.end()) {
      sendKeycode(d, it->second, false);
      st.pressed.erase(it);
      XSync(d, False);
      return;
    }
  }
  std::vector<std::uint32_t> syms = xk::keysyms(name);
  if (syms.empty()) return;
  std::optional<Place> place;
  for (std::uint32_t s : syms)
    if ((place = st.find(s))) break;
  if (!place) place = st.placeOrBind(syms.front());
  if (!place) return;
  st.touch(place->code);
  sendKeycode(d, place->code, down);
  if (down) st.pressed[name] = place->code;
  XSync(d, False);
}

void typeCharOnDesktop(char32_t c) {
  XState& st = xstate();
  Display* d = st.display();
  std::uint32_t sym = xk::keysymForChar(c);
  if (sym == 0) return;
  std::optional<Place> place = st.placeOrBind(sym);
  if (!place) return;
  st.touch(place->code);
  std::optional<Place> shift;
  if (place->level == 1) shift = st.find(kShiftL);
  if (place->level == 1 && !shift) return;
  if (shift) sendKeycode(d, shift->code, true);
  sendKeycode(d, place->code, true);
  sendKeycode(d, place->code, false);
  if (shift) sendKeycode(d, shift->code, false);
  XSync(d, False);
}

class XTestInjector final : public Injector {
 public:
  void MouseMove(const Rect& mon, double x, double y) override {
    runOnDesktop([&] {
      Display* d = x11::desktopDisplay();
      if (!xstate().attach(d)) return;
      Window root = DefaultRootWindow(d);
      Window r = 0;
      int gx = 0, gy = 0;
      unsigned w = 0, h = 0, bw = 0, depth = 0;
      if (!XGetGeometry(d, root, &r, &gx, &gy, &w, &h, &bw, &depth)) return;
      auto p = xk::pointerPixel(mon, x, y, static_cast<int>(w), static_cast<int>(h));
      if (!p) return;
      XTestFakeMotionEvent(d, DefaultScreen(d), p->x, p->y, CurrentTime);
      XSync(d, False);
    });
  }

  void MouseButton(int button, bool down) override {
    auto b = xk::button(button);
    if (!b) return;
    runOnDesktop([&] {
      Display* d = x11::desktopDisplay();
      if (!xstate().attach(d)) return;
      XTestFakeButtonEvent(d, *b, down ? True : False, CurrentTime);
      XSync(d, False);
    });
  }

  void MouseWheel(double dx, double dy) override {
    runOnDesktop([&] {
      Display* d = x11::desktopDisplay();
      if (!xstate().attach(d)) return;
      for (const auto& c : xstate().wheel.add(dx, dy))
        for (int i = 0; i < c.count; ++i) {
          XTestFakeButtonEvent(d, c.button, True, CurrentTime);
          XTestFakeButtonEvent(d, c.button, False, CurrentTime);
        }
      XSync(d, False);
    });
  }

  void Key(const std::string& code, bool down) override {
    if (xk::keysyms(code).empty()) return;
    runOnDesktop([&] {
      if (!xstate().attach(x11::desktopDisplay())) return;
      keyOnDesktop(code, down);
    });
  }

  void TypeText(const std::string& text) override {
    // One desktop job per character keeps long texts from holding up capture.
    std::size_t i = 0;
    while (i < text.size()) {
      char32_t c = util::decodeRune(text, i);
      if (c == '\r') continue;
      runOnDesktop([&] {
        if (!xstate().attach(x11::desktopDisplay())) return;
        if (c == '\n') {
          keyOnDesktop("Enter", true);
          keyOnDesktop("Enter", false);
        } else {
          typeCharOnDesktop(c);
        }
      });
    }
  }

  // There is no secure attention sequence on X11.
  void SendCtrlAltDel() override {}
};

}  // namespace

Injector& systemInjector() {
  static XTestInjector inj;
  return inj;
}

}  // namespace platform
