// Input injection through SendInput on the desktop thread. The records come from keymap.cpp
// (the 40-byte INPUT layout); each one is handed to SendInput alone. The results of the system
// calls are ignored: an event that cannot be injected is dropped.
#include <windows.h>

#include <cstring>
#include <mutex>

#include "platform/desktop.h"
#include "platform/input.h"
#include "platform/keymap.h"
#include "platform/windows/sas.h"

namespace platform {
namespace {

static_assert(sizeof(INPUT) == 40, "the records are laid out as 64-bit INPUT");

template <class Rec>
void sendRecord(const Rec& rec) {
  static_assert(sizeof(Rec) == sizeof(INPUT));
  INPUT in;
  std::memcpy(&in, &rec, sizeof in);
  runOnDesktop([&] { SendInput(1, &in, static_cast<int>(sizeof(INPUT))); });
}

std::uint16_t scanOf(std::uint16_t vk) {
  return static_cast<std::uint16_t>(MapVirtualKeyW(vk, 0 /* MAPVK_VK_TO_VSC */) & 0xffff);
}

class Win32Injector final : public Injector {
 public:
  void MouseMove(const Rect& mon, double x, double y) override {
    win::VirtualScreen vs{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                          GetSystemMetrics(SM_CXVIRTUALSCREEN),
                          GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    if (auto rec = win::mouseMove(mon, x, y, vs)) sendRecord(*rec);
  }

  void MouseButton(int button, bool down) override {
    if (auto rec = win::mouseButton(button, down)) sendRecord(*rec);
  }

  void MouseWheel(double dx, double dy) override {
    for (const auto& rec : win::mouseWheel(dx, dy)) sendRecord(rec);
  }

  void Key(const std::string& code, bool down) override {
    if (auto rec = win::key(code, down, scanOf)) sendRecord(*rec);
  }

  void TypeText(const std::string& text) override {
    for (const auto& rec : win::typeText(text, scanOf)) sendRecord(rec);
  }

  void SendCtrlAltDel() override {
    // FALSE: requested as a service, not as a user; the outcome is not reported.
    if (win::SendSASFn fn = win::sendSAS()) fn(FALSE);
  }
};

}  // namespace

Injector& systemInjector() {
  static Win32Injector inj;
  return inj;
}

}  // namespace platform
