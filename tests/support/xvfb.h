// A private Xvfb for one test program, so X tests never share a screen or a pointer.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

class Xvfb {
 public:
  // Starts Xvfb on a free display with one screen of the given size and depth 24.
  // ok() is false (and why() says why) when no X server could be started.
  Xvfb(int width = 1920, int height = 1080);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& why() const { return why_; }
  const std::string& display() const { return display_; }  // such as ":5"
  // Sets DISPLAY for this process (and the children it starts).
  void exportDisplay() const;

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string why_;
};

// A process-wide X server for test programs whose cases all run against one screen.
// Returns nullptr (after printing why) when none can be started.
Xvfb* sharedXvfb();

}  // namespace testsupport

// Skips the current test with a clear message when no X server can be started.
#define ORVANE_REQUIRE_X()                                                                   \
  do {                                                                                       \
    if (!::testsupport::sharedXvfb()) GTEST_SKIP() << "no X server could be started (Xvfb)"; \
    ::testsupport::sharedXvfb()->exportDisplay();                                            \
  } while (0)
