// A closed peer connection leaves nothing behind: its pipeline, the stack's threads and every
// descriptor it opened are gone once the last reference to it goes.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "peer.h"
#include "rtc/rtc.h"

namespace {

using namespace std::chrono_literals;

int countDir(const char* path) {
  int n = 0;
  if (DIR* d = opendir(path)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

// Threads of this process whose name starts with `prefix`.
int threadsNamed(const std::string& prefix) {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(f, name);
      if (name.rfind(prefix, 0) == 0) n++;
    }
    closedir(d);
  }
  return n;
}

struct Figures {
  int fds, threads, stack;
};
Figures figures() {
  return {countDir("/proc/self/fd"), countDir("/proc/self/task"), threadsNamed("webrtcbin")};
}

// Waits (a while) until the figures are back at `want`.
Figures settle(const Figures& want) {
  Figures f = figures();
  for (int i = 0; i < 100 && (f.fds > want.fds || f.threads > want.threads || f.stack > 0); i++) {
    std::this_thread::sleep_for(50ms);
    f = figures();
  }
  return f;
}

// The figures once they stop moving (threads of a closed connection may still be on their way
// out): the same for six samples 50 ms apart, or what they are after 5 s.
Figures steady() {
  Figures f = figures();
  for (int same = 0, i = 0; same < 5 && i < 100; i++) {
    std::this_thread::sleep_for(50ms);
    Figures g = figures();
    same = (g.fds == f.fds && g.threads == f.threads && g.stack == f.stack) ? same + 1 : 0;
    f = g;
  }
  return f;
}

void oneConnection(bool video) {
  auto pc = rtc::newPeerConnection({});
  ASSERT_TRUE(pc) << pc.error().text();
  std::mutex mu;
  std::vector<rtc::DataChannelPtr> chans;
  (*pc)->onDataChannel([&](rtc::DataChannelPtr ch) {
    ch->onOpen([] {});
    ch->onMessage([w = std::weak_ptr<rtc::DataChannel>(ch)](std::string d, bool) {
      if (auto c = w.lock()) (void)c->sendText(d);
    });
    std::lock_guard lk(mu);
    chans.push_back(ch);
  });
  {
    rtctest::Viewer viewer(video);
    auto a = viewer.createChannel("input");
    auto b = viewer.createChannel("screen");
    auto conn = rtctest::connect(viewer, *pc, video);
    ASSERT_TRUE(conn.error.empty()) << conn.error;
    ASSERT_TRUE(a->waitOpen(20s));
    ASSERT_TRUE(b->waitOpen(20s));
    ASSERT_TRUE(a->send("hello", true));
    ASSERT_TRUE(a->waitMessages(1, 10s));
    if (video) {
      ASSERT_TRUE(conn.track);
      std::string au("\x00\x00\x00\x01\x67\x42\xc0\x1f\x00\x00\x00\x01\x65\x88\x84", 15);
      for (int i = 0; i < 5; i++) (void)conn.track->writeSample(au, 33ms);
    }
    (*pc)->close();
    viewer.close();
  }
  std::lock_guard lk(mu);
  chans.clear();
}

TEST(WebRtcTeardown, ClosedConnectionsLeaveNoThreadsOrDescriptors) {
  setenv("ORVANE_RTC_LOCAL_ADDR", "127.0.0.1", 1);
  gst_init(nullptr, nullptr);
  // The first connections (one of each kind) start what the process keeps (GStreamer's clock,
  // thread pools).
  oneConnection(true);
  oneConnection(false);
  Figures base = steady();
  for (int i = 0; i < 4; i++) oneConnection(i % 2 == 0);
  Figures after = settle(base);
  EXPECT_EQ(after.stack, 0) << "threads of closed webrtcbin elements are still running";
  // Fewer is no leak: a thread of the earlier connections may have been on its way out.
  EXPECT_LE(after.fds, base.fds) << "descriptors left behind";
  EXPECT_LE(after.threads, base.threads) << "threads left behind";
}

}  // namespace
