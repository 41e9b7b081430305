#include "util/log.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "util/text.h"

namespace util {
namespace {

std::atomic<bool> enabled{false};
std::mutex mu;
std::shared_ptr<spdlog::logger> logger;

// A sink writing each formatted line with one write(2), so lines of several tasks never mix.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
};

std::shared_ptr<spdlog::logger> current() {
  std::lock_guard lk(mu);
  if (!logger)
    logger =
        std::make_shared<spdlog::logger>("orvane", std::make_shared<spdlog::sinks::null_sink_mt>());
  return logger;
}

}  // namespace

void enableLogTo(int fd) {
  auto l = std::make_shared<spdlog::logger>("orvane", std::make_shared<FdSink>(fd));
  l->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
  l->set_level(spdlog::level::info);
  std::lock_guard lk(mu);
  logger = std::move(l);
  enabled = true;
}

void enableLog() { enableLogTo(STDERR_FILENO); }

void disableLog() {
  std::lock_guard lk(mu);
  enabled = false;
  logger =
      std::make_shared<spdlog::logger>("orvane", std::make_shared<spdlog::sinks::null_sink_mt>());
}

bool logEnabled() { return enabled.load(std::memory_order_relaxed); }

void logLine(std::string_view line) {
  if (!logEnabled()) return;
  // Lines may quote the server or a peer; nothing in them may act on the terminal.
  current()->info("{}", visibleText(line));
}

}  // namespace util
