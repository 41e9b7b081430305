// The consent dialog: a blocking yes/no question to the person at the computer.
#pragma once

#include <string>

namespace platform {

constexpr unsigned kMBYesNo = 0x4;
constexpr unsigned kMBIconWarning = 0x30;
constexpr unsigned kMBDefButton2 = 0x100;
constexpr unsigned kMBSystemModal = 0x1000;
constexpr unsigned kMBSetForeground = 0x10000;
constexpr unsigned kMBTopmost = 0x40000;
constexpr int kIDYes = 6;
constexpr int kIDNo = 7;

// Shows a message box and blocks until it is answered; returns the result code (kIDYes, kIDNo,
// or 0 when it could not be shown). Windows: MessageBoxW. Linux: a zenity dialog when a
// display is available, otherwise a prompt on the controlling terminal; ORVANE_CONSENT=dialog or
// console picks one.
int messageBox(const std::string& title, const std::string& text, unsigned flags);

}  // namespace platform
