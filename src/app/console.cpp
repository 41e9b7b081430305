#include "app/console.h"

#include "platform/console.h"
#include "util/text.h"

namespace app {
namespace {

std::string repeat(const char* s, int n) {
  std::string out;
  for (int k = 0; k < n; k++) out += s;
  return out;
}

constexpr int kWidth = 47;

}  // namespace

std::string ConsoleUI::windowTitle(const BrandInfo& b) {
  return b.Name.empty() ? "Orvane Support" : util::visibleText(b.Name) + " Support";
}

std::string ConsoleUI::bannerText(const BrandInfo& b) {
  // The brand's texts come from the server: nothing in them may act on the terminal.
  std::string title = b.Name.empty()
                          ? "ORVANE  \xC2\xB7  SUPPORT"
                          : util::toUpper(util::visibleText(b.Name)) + "  \xC2\xB7  SUPPORT";
  int n = static_cast<int>(util::runeCount(title));
  if (n < kWidth) {
    int left = (kWidth - n) / 2;
    title = std::string(left, ' ') + title + std::string(kWidth - n - left, ' ');
  }
  std::string out = "\n";
  out += "  \xE2\x94\x8C" + repeat("\xE2\x94\x80", kWidth) + "\xE2\x94\x90\n";
  out += "  \xE2\x94\x82" + title + "\xE2\x94\x82\n";
  out += "  \xE2\x94\x94" + repeat("\xE2\x94\x80", kWidth) + "\xE2\x94\x98\n";
  if (!b.Message.empty()) {
    std::string msg;
    for (char c : util::visibleLines(b.Message)) {
      msg.push_back(c);
      if (c == '\n') msg += "  ";
    }
    out += "\n  " + msg + "\n";
  }
  if (!b.Name.empty()) out += "\n  Remote support powered by Orvane.\n";
  out += "\n  Connecting\xE2\x80\xA6\n";
  return out;
}

std::string ConsoleUI::codeBlock(const std::string& code) {
  // A code shorter than three bytes is shown whole before the space.
  // Split first, then made visible: a character cut in two shows as U+FFFD, never as bytes.
  std::string first = util::visibleText(code.substr(0, std::min<std::size_t>(3, code.size())));
  std::string rest = util::visibleText(code.size() > 3 ? code.substr(3) : "");
  return "\n  Read this code to your technician:\n\n        \xE2\x96\xB6  " + first + " " + rest +
         "  \xE2\x97\x80\n\n  You'll be asked to approve before anyone can see your screen.\n"
         "  Close this window at any time to end support.\n\n";
}

std::string ConsoleUI::statusLine(const std::string& text) {
  return "  \xE2\x80\xA2 " + util::visibleText(text) + "\n";
}

void ConsoleUI::write(const std::string& s) { platform::writeConsole(fd_, s); }

void ConsoleUI::start() {
  setTitle(windowTitle(b_), fd_);
  write(bannerText(b_));
}

void ConsoleUI::code(const std::string& c) {
  // The block's lines are separate writes, as a status line from another task may fall between.
  std::string block = codeBlock(c);
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t nl = block.find('\n', start);
    std::size_t end = nl == std::string::npos ? block.size() : nl + 1;
    write(block.substr(start, end - start));
    start = end;
  }
}

void ConsoleUI::status(const std::string& text) { write(statusLine(text)); }

void setTitle(const std::string& title, int fd) { platform::setConsoleTitle(title, fd); }

ConsoleStream::Buf::int_type ConsoleStream::Buf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

// Whole lines go out at once, so that a multi-byte character is never split between writes.
std::streamsize ConsoleStream::Buf::xsputn(const char* s, std::streamsize n) {
  pending_.append(s, static_cast<std::size_t>(n));
  std::size_t nl = pending_.rfind('\n');
  if (nl != std::string::npos) {
    platform::writeConsole(fd_, std::string_view(pending_).substr(0, nl + 1));
    pending_.erase(0, nl + 1);
  }
  return n;
}

int ConsoleStream::Buf::sync() {
  if (!pending_.empty()) platform::writeConsole(fd_, pending_);
  pending_.clear();
  return 0;
}

}  // namespace app
