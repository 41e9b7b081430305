#include "util/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

namespace {

std::string drain(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Log, QuietUntilEnabledThenDatePrefixed) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  util::disableLog();
  util::log("not {}", "shown");
  util::enableLogTo(fds[1]);
  util::log("session {}: {}", "s1", "connected");
  util::disableLog();
  util::log("gone again");
  std::string out = drain(fds[0]);
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} session s1: connected\n)")))
      << out;
}

}  // namespace
