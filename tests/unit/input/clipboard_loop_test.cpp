// The clipboard watcher against an in-memory clipboard.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "session/clipboard.h"
#include "util/json.h"

namespace {

using namespace std::chrono_literals;

// Counts the watcher's polls so tests wait for whole polls instead of for time.
class CountingClipboard : public platform::MemoryClipboard {
 public:
  std::uint32_t SequenceNumber() override {
    auto s = MemoryClipboard::SequenceNumber();
    {
      std::lock_guard lk(mu_);
      ++polls_;
    }
    cv_.notify_all();
    return s;
  }
  // Waits until `n` more polls have completed (one more so that the last poll's send is done).
  void waitPolls(int n) {
    std::unique_lock lk(mu_);
    int target = polls_ + n + 1;
    cv_.wait_for(lk, 5s, [&] { return polls_ >= target; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int polls_ = 0;
};

class ClipLoop : public ::testing::Test {
 protected:
  void start() {
    session::ClipLink link;
    link.mu = &mu;
    link.lastClip = &lastClip;
    link.closed = &closed;
    link.clip = &clip;
    link.sendInput = [this](const util::Json& j) {
      std::lock_guard lk(sentMu);
      sent.push_back(util::dumpJson(j));
    };
    session::ClipTiming t;
    t.poll = 2ms;
    loop = std::thread([link, t] { session::clipboardLoop(link, t); });
    clip.waitPolls(0);
  }
  void TearDown() override {
    closed.raise();
    if (loop.joinable()) loop.join();
  }
  std::vector<std::string> takeSent() {
    std::lock_guard lk(sentMu);
    return std::exchange(sent, {});
  }
  // What the input channel does with a viewer's "clip". The lock is held across the write
  // here only to keep a poll from landing between the write and the store, which would
  // make the test depend on timing.
  bool viewerClip(const std::string& text) {
    std::lock_guard lk(mu);
    auto r = clip.SetClipboard(text);
    if (!r) return false;
    lastClip = *r;
    return true;
  }
  static std::string clipMsg(const std::string& text) {
    return util::dumpJson(util::Json{{"t", "clip"}, {"text", text}});
  }

  CountingClipboard clip;
  std::mutex mu;
  std::uint32_t lastClip = 0;
  util::Event closed;
  std::mutex sentMu;
  std::vector<std::string> sent;
  std::thread loop;
};

TEST_F(ClipLoop, LocalCopyIsSentOnceAndEarlierTextIsNot) {
  clip.copyText("already there");
  start();
  clip.waitPolls(2);
  EXPECT_TRUE(takeSent().empty());
  clip.copyText("hello");
  clip.waitPolls(3);
  EXPECT_EQ(takeSent(), std::vector<std::string>{R"({"t":"clip","text":"hello"})"});
  clip.copyText("a\r\nb\n");  // line breaks travel unchanged
  clip.waitPolls(2);
  EXPECT_EQ(takeSent(), std::vector<std::string>{clipMsg("a\r\nb\n")});
}

TEST_F(ClipLoop, ViewerTextIsNotEchoedButALaterChangeIs) {
  start();
  ASSERT_TRUE(viewerClip("from viewer"));
  clip.waitPolls(3);
  EXPECT_TRUE(takeSent().empty());
  EXPECT_EQ(clip.text(), "from viewer");
  // another program copies right after the viewer's write: not lost
  ASSERT_TRUE(viewerClip("again"));
  clip.copyText("other program");
  clip.waitPolls(2);
  EXPECT_EQ(takeSent(), std::vector<std::string>{clipMsg("other program")});
}

TEST_F(ClipLoop, NothingForImagesBusyOrOversizedText) {
  start();
  clip.copyImage();
  clip.waitPolls(2);
  EXPECT_TRUE(takeSent().empty());

  clip.setBusy(true);
  clip.copyText("held open elsewhere");
  clip.waitPolls(2);
  clip.setBusy(false);
  clip.waitPolls(2);
  EXPECT_TRUE(takeSent().empty()) << "a change that could not be read is not retried";

  // sizes count UTF-8 bytes: 524288 two-byte characters are 1,048,576 bytes
  std::string big;
  for (int i = 0; i < 524288; ++i) big += "\xC3\xA9";
  clip.copyText(big);
  clip.waitPolls(2);
  EXPECT_TRUE(takeSent().empty());
  big.resize(big.size() - 2);
  big += "a";  // 1,048,575 bytes
  clip.copyText(big);
  clip.waitPolls(2);
  auto s = takeSent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], clipMsg(big));
}

TEST_F(ClipLoop, EndsWhenTheSessionCloses) {
  start();
  closed.raise();
  loop.join();
  clip.copyText("after close");
  EXPECT_TRUE(takeSent().empty());
}

TEST(MemoryClipboard, NulIsRefusedAndTheClipboardUnchanged) {
  platform::MemoryClipboard c;
  auto first = c.SetClipboard("keep");
  ASSERT_TRUE(first);
  auto r = c.SetClipboard(std::string("a\0b", 3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid argument");
  EXPECT_EQ(c.text(), "keep");
  EXPECT_EQ(c.SequenceNumber(), *first);
  // invalid UTF-8 is repaired, not refused
  ASSERT_TRUE(c.SetClipboard("x\xffy"));
  EXPECT_EQ(c.text(), "x\xEF\xBF\xBDy");
}

}  // namespace
