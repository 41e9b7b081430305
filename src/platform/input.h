// Input injection: the technician's pointer, buttons, wheel, keys and typed text reach the local
// desktop through an Injector. The system injector runs every event on the desktop thread
// (Windows: SendInput; X11: XTest). None of the operations reports errors: an event that cannot
// be delivered is dropped.
#pragma once

#include <string>

#include "platform/screen.h"

namespace platform {

// A monitor rectangle in virtual-screen pixels (right and bottom exclusive).
using Rect = ScreenRect;

class Injector {
 public:
  virtual ~Injector() = default;

  // Moves the pointer to (x, y), fractions of monitor `mon` (0 its first pixel, 1 its last;
  // values outside 0..1 are held at the edges). An empty rectangle does nothing.
  virtual void MouseMove(const Rect& mon, double x, double y) = 0;
  // Buttons as the DOM numbers them: 0 left, 1 middle, 2 right, 3 back, 4 forward; any other
  // number does nothing. The event happens at the current pointer position.
  virtual void MouseButton(int button, bool down) = 0;
  // Wheel deltas as DOM WheelEvent gives them (positive dy scrolls down): vertical, then
  // horizontal.
  virtual void MouseWheel(double dx, double dy) = 0;
  // A key named by its DOM KeyboardEvent `code` ("KeyA", "Enter", ...); unknown names do
  // nothing.
  virtual void Key(const std::string& code, bool down) = 0;
  // Types UTF-8 text: a line feed presses Enter, a carriage return is skipped.
  virtual void TypeText(const std::string& text) = 0;
  // Requests the secure attention sequence (Ctrl+Alt+Del); does nothing where it does not exist.
  virtual void SendCtrlAltDel() = 0;
};

// The process-wide injector of the platform backend.
Injector& systemInjector();

}  // namespace platform
