#include "util/log.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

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

// A sink handing each formatted line to the writer in one call, under the sink's lock, so
// lines of several tasks never mix.
class WriterSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit WriterSink(LogWriter w) : w_(std::move(w)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    w_(std::string_view(buf.data(), buf.size()));
  }
  void flush_() override {}

 private:
  LogWriter w_;
};

void writeFd(int fd, std::string_view s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
#ifdef _WIN32
    int n = ::_write(fd, p, static_cast<unsigned>(left));
#else
    ssize_t n = ::write(fd, p, left);
#endif
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::shared_ptr<spdlog::logger> current() {
  std::lock_guard lk(mu);
  if (!logger)
    logger =
        std::make_shared<spdlog::logger>("orvane", std::make_shared<spdlog::sinks::null_sink_mt>());
  return logger;
}

}  // namespace

void enableLogWith(LogWriter w) {
  auto l = std::make_shared<spdlog::logger>("orvane", std::make_shared<WriterSink>(std::move(w)));
  l->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
  l->set_level(spdlog::level::info);
  std::lock_guard lk(mu);
  logger = std::move(l);
  enabled = true;
}

void enableLogTo(int fd) {
  enableLogWith([fd](std::string_view s) { writeFd(fd, s); });
}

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
