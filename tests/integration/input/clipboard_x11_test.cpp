// The X11 clipboard against a private Xvfb: other X clients (xclip, a second clipboard
// instance, a raw client of the test) on one side, the agent's clipboard and its watcher on
// the other.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "platform/linux/x11.h"
#include "session/clipboard.h"
#include "support/xvfb.h"
#include "util/json.h"

#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

// A child process of the test, ended by its pid.
struct Child {
  pid_t pid = -1;
  ~Child() { stop(); }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

// Runs xclip in the foreground owning the clipboard with `data` as `type`; returns once it
// owns the selection.
void xclipCopy(Child& c, const std::string& data, const std::string& type = "UTF8_STRING") {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Display* d = platform::x11::openDisplay();
  ASSERT_TRUE(d);
  Atom clip = XInternAtom(d, "CLIPBOARD", False);
  Window before = XGetSelectionOwner(d, clip);
  c.pid = fork();
  if (c.pid == 0) {
    dup2(fds[0], 0);
    close(fds[0]);
    close(fds[1]);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", "-t", type.c_str(), "-i",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fds[1], data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  close(fds[1]);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (XGetSelectionOwner(d, clip) == before && std::chrono::steady_clock::now() < until)
    usleep(2000);
  XCloseDisplay(d);
}

// xclip -o: what another client reads from the clipboard.
std::string xclipPaste() {
  std::string out;
  FILE* f = popen("xclip -o -selection clipboard -t UTF8_STRING 2>/dev/null", "r");
  if (!f) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// Generous for owners on a loaded machine; only the busy case waits it out, with its own.
platform::ClipboardTiming fast() {
  platform::ClipboardTiming t;
  t.replyTimeout = 2s;
  return t;
}

TEST(X11Clipboard, OwnTextRoundTripsAndOthersReadIt) {
  ORVANE_REQUIRE_X();
  auto a = platform::newSystemClipboard(fast());
  auto b = platform::newSystemClipboard(fast());
  std::uint32_t s0 = a->SequenceNumber();
  auto seq = a->SetClipboard("h\xC3\xA9llo\r\nworld\n");
  ASSERT_TRUE(seq) << seq.error().text();
  EXPECT_NE(*seq, s0) << "the own write moves the sequence number";
  EXPECT_EQ(a->SequenceNumber(), *seq);
  EXPECT_EQ(*a->GetClipboard(), "h\xC3\xA9llo\r\nworld\n");
  EXPECT_EQ(*b->GetClipboard(), "h\xC3\xA9llo\r\nworld\n");
  EXPECT_EQ(xclipPaste(), "h\xC3\xA9llo\r\nworld\n");
  // b notices that the owner changed, and a notices b's write
  auto before = a->SequenceNumber();
  ASSERT_TRUE(b->SetClipboard("from b"));
  for (int i = 0; i < 200 && a->SequenceNumber() == before; ++i) usleep(5000);
  EXPECT_NE(a->SequenceNumber(), before);
  EXPECT_EQ(*a->GetClipboard(), "from b");
}

TEST(X11Clipboard, NulIsRefusedAndTheClipboardUnchanged) {
  ORVANE_REQUIRE_X();
  auto a = platform::newSystemClipboard(fast());
  ASSERT_TRUE(a->SetClipboard("keep me"));
  auto seq = a->SequenceNumber();
  auto r = a->SetClipboard(std::string("bad\0text", 8));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid argument");
  EXPECT_EQ(a->SequenceNumber(), seq);
  EXPECT_EQ(xclipPaste(), "keep me");
}

TEST(X11Clipboard, LargeTextsGoIncrementallyBothWays) {
  ORVANE_REQUIRE_X();
  platform::ClipboardTiming small = fast();
  small.maxChunk = 65536;  // forces INCR
  auto a = platform::newSystemClipboard(small);
  auto b = platform::newSystemClipboard(fast());
  std::string big;
  for (int i = 0; big.size() < 1048575; ++i) big += "line " + std::to_string(i) + "\n";
  big.resize(1048575);
  ASSERT_TRUE(a->SetClipboard(big));
  auto got = b->GetClipboard();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, big);
  EXPECT_EQ(xclipPaste(), big);
  // and from a program that sends incrementally itself (xclip does for large data)
  Child c;
  std::string big2(3 * 1048576, 'x');
  xclipCopy(c, big2);
  got = a->GetClipboard();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), big2.size());
}

TEST(X11Clipboard, ImageOnlyReadsAsNoText) {
  ORVANE_REQUIRE_X();
  Child c;
  xclipCopy(c, std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
  auto a = platform::newSystemClipboard(fast());
  auto r = a->GetClipboard();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "");
}

TEST(X11Clipboard, AnOwnerThatNeverAnswersIsBusy) {
  ORVANE_REQUIRE_X();
  Display* d = platform::x11::openDisplay();
  ASSERT_TRUE(d);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), w, CurrentTime);
  XSync(d, False);  // owns the selection and never reads its requests
  platform::ClipboardTiming t;
  t.replyTimeout = 100ms;
  auto a = platform::newSystemClipboard(t);
  auto r = a->GetClipboard();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "clipboard busy");
  XCloseDisplay(d);
}

// The watcher on the real clipboard: what the person copies reaches the viewer, what the
// viewer sends lands and does not come back.
TEST(X11Clipboard, WatcherSendsLocalCopiesAndDoesNotEchoTheViewer) {
  ORVANE_REQUIRE_X();
  auto clip = platform::newSystemClipboard(fast());
  std::mutex mu;
  std::uint32_t lastClip = 0;
  util::Event closed;
  std::mutex sentMu;
  std::condition_variable sentCv;
  std::vector<std::string> sent;
  session::ClipLink link{&mu, &lastClip, &closed,
                         [&](const util::Json& j) {
                           {
                             std::lock_guard lk(sentMu);
                             sent.push_back(util::dumpJson(j));
                           }
                           sentCv.notify_all();
                         },
                         clip.get()};
  session::ClipTiming timing;
  timing.poll = 20ms;
  clip->SequenceNumber();  // the clipboard thread runs and watches owner changes
  std::thread loop([&] { session::clipboardLoop(link, timing); });
  // Copy only once the watcher took its starting number (text from before is not sent).
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lk(mu);
      if (lastClip != 0) break;
    }
    usleep(1000);
  }

  Child c;
  xclipCopy(c, "hello");
  {
    std::unique_lock lk(sentMu);
    sentCv.wait_for(lk, 3s, [&] { return !sent.empty(); });
    EXPECT_EQ(sent, std::vector<std::string>{R"({"t":"clip","text":"hello"})"});
    sent.clear();
  }
  // the viewer's text, stored as the input channel does
  {
    std::lock_guard lk(mu);  // keeps a poll out of the gap between write and store
    auto seq = clip->SetClipboard("from the viewer");
    ASSERT_TRUE(seq);
    lastClip = *seq;
  }
  c.stop();  // xclip has lost the selection anyway
  EXPECT_EQ(xclipPaste(), "from the viewer");
  // several polls later nothing came back; a newer local copy does come
  Child c2;
  xclipCopy(c2, "second");
  {
    std::unique_lock lk(sentMu);
    sentCv.wait_for(lk, 3s, [&] { return !sent.empty(); });
    EXPECT_EQ(sent, std::vector<std::string>{R"({"t":"clip","text":"second"})"});
  }
  closed.raise();
  loop.join();
}

}  // namespace
