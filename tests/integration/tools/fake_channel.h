// A recording data channel: the test delivers viewer messages and reads what the agent sent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/rtc.h"
#include "util/json.h"

class FakeChannel : public rtc::DataChannel {
 public:
  explicit FakeChannel(std::string label = "tools") : label_(std::move(label)) {}

  std::string label() const override { return label_; }
  rtc::ChannelState readyState() const override { return rtc::ChannelState::Open; }
  std::uint64_t bufferedAmount() const override { return buffered.load(); }
  std::size_t maxMessageSize() const override { return maxMessage.load(); }
  util::Status sendText(std::string_view text) override {
    std::lock_guard lk(mu_);
    if (text.size() > maxMessage.load()) return util::fail("data channel: too large");
    if (refuseAfter.load() >= 0 && sent_.size() >= static_cast<std::size_t>(refuseAfter.load()) &&
        text.size() > 1024)
      return util::fail("data channel: send failed");
    sent_.emplace_back(text);
    cv_.notify_all();
    return util::ok();
  }
  util::Status sendBinary(std::string_view) override { return util::fail("binary not expected"); }
  void close() override {}
  void onOpen(std::function<void()>) override {}
  void onMessage(std::function<void(std::string, bool)> fn) override { msg_ = std::move(fn); }
  void onClose(std::function<void()> fn) override { close_ = std::move(fn); }

  // Viewer side.
  void text(const std::string& s) { msg_(s, true); }
  void binary(const std::string& s) { msg_(s, false); }
  void send(const util::Json& j) { text(util::dumpJson(j)); }
  void closeNow() {
    if (close_) close_();
  }

  std::vector<std::string> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // Read as a viewer reads them: an escaped unpaired surrogate (a Windows name) as U+FFFD; the
  // texts themselves (sent()) hold the escapes.
  std::vector<util::Json> sentJson() const {
    std::vector<util::Json> out;
    for (const auto& s : sent()) out.push_back(*util::parseJsonLossy(s));
    return out;
  }
  // Waits until some sent message satisfies pred; returns it (null on time-out).
  // Only messages from index `from` on count.
  util::Json waitFor(const std::function<bool(const util::Json&)>& pred,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     std::size_t from = 0) {
    std::unique_lock lk(mu_);
    util::Json found;
    cv_.wait_for(lk, timeout, [&] {
      for (std::size_t i = from; i < sent_.size(); ++i) {
        auto j = util::parseJsonLossy(sent_[i]);
        if (j && pred(*j)) {
          found = *j;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits until pred holds for n messages; returns whether it did.
  bool waitCount(const std::function<bool(const util::Json&)>& pred, std::size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      std::size_t c = 0;
      for (const auto& s : sent_) {
        auto j = util::parseJsonLossy(s);
        if (j && pred(*j)) ++c;
      }
      return c >= n;
    });
  }
  std::size_t count() const {
    std::lock_guard lk(mu_);
    return sent_.size();
  }
  util::Json waitReply(const std::string& id, std::size_t from = 0,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return waitFor(
        [&](const util::Json& j) {
          return j.is_object() && !j.contains("ev") && j.value("id", std::string("\x01")) == id;
        },
        timeout, from);
  }

  std::atomic<std::uint64_t> buffered{0};
  // What the viewer accepts (larger sends fail, as with the real stack).
  std::atomic<std::size_t> maxMessage{rtc::kMaxOutgoingMessage};
  // From this many recorded messages on, every send of more than 1 KiB fails (-1: never).
  std::atomic<long> refuseAfter{-1};

 private:
  std::string label_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
  std::function<void(std::string, bool)> msg_;
  std::function<void()> close_;
};
