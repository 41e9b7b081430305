// The console front end: the framed banner, the code block and the status lines.
#pragma once

#include <string>

#include "app/brand.h"

namespace app {

class ConsoleUI {
 public:
  // Writes to the given file descriptor (standard output in the programs).
  explicit ConsoleUI(BrandInfo b, int fd = 1) : b_(std::move(b)), fd_(fd) {}

  void start();  // window title, banner, "  Connecting…"
  void code(const std::string& code);
  void status(const std::string& text);

  static std::string bannerText(const BrandInfo& b);
  static std::string codeBlock(const std::string& code);
  static std::string statusLine(const std::string& text);
  static std::string windowTitle(const BrandInfo& b);

 private:
  void write(const std::string& s);
  BrandInfo b_;
  int fd_;
};

// Sets the console window's title (a terminal title escape when the output is a terminal).
void setTitle(const std::string& title, int fd = 1);

}  // namespace app
