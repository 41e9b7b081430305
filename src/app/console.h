// The console front end: the framed banner, the code block and the status lines.
#pragma once

#include <ostream>
#include <streambuf>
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

// An output stream of UTF-8 text to a file descriptor through the platform's console writer
// (UTF-16 to a Windows console), written out at every line feed and on flush.
class ConsoleStream : public std::ostream {
 public:
  explicit ConsoleStream(int fd) : std::ostream(&buf_), buf_(fd) {}

 private:
  class Buf : public std::streambuf {
   public:
    explicit Buf(int fd) : fd_(fd) {}
    ~Buf() override { sync(); }

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    int fd_;
    std::string pending_;
  };
  Buf buf_;
};

}  // namespace app
