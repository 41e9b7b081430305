// A test viewer built on webrtcbin directly: it offers (data channels, optionally H.264 video
// to receive), counts the RTP it receives, and connects to one of our rtc::PeerConnection
// agents in the same process over 127.0.0.1.
#pragma once

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/rtc.h"

namespace rtctest {

struct Received {
  std::string data;
  bool text = false;
};

// One data channel opened by the test viewer.
class ViewerChannel {
 public:
  explicit ViewerChannel(GstWebRTCDataChannel* ch);
  ~ViewerChannel();
  bool waitOpen(std::chrono::milliseconds timeout);
  bool send(const std::string& data, bool text, std::string* err = nullptr);
  bool waitMessages(std::size_t n, std::chrono::milliseconds timeout);
  std::vector<Received> messages();
  GstWebRTCDataChannel* raw() const { return ch_; }

 private:
  GstWebRTCDataChannel* ch_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<Received> got_;
};

class Viewer {
 public:
  explicit Viewer(bool video);
  ~Viewer();

  // Must be called before offer().
  std::shared_ptr<ViewerChannel> createChannel(const std::string& label);
  // The offer as set locally; `extra` lines are appended to the data-channel section.
  rtc::SessionDescription offer(const std::string& extraAppLine = "");
  bool setAnswer(const rtc::SessionDescription& answer);
  void addCandidate(const rtc::IceCandidate& c);
  // Local candidates go here (called on webrtcbin's thread).
  void onCandidate(std::function<void(const rtc::IceCandidate&)> fn);

  std::uint64_t rtpBuffers() const { return rtp_.load(); }
  void close();

 private:
  GstElement* pipe_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::mutex mu_;
  std::function<void(const rtc::IceCandidate&)> onCandidate_;
  std::atomic<std::uint64_t> rtp_{0};
  bool closed_ = false;
};

// Wires a viewer and an agent: candidates both ways, offer, answer (with an optional H.264
// track on the agent). Returns the agent's answer text, or empty on failure.
struct Connection {
  rtc::PeerConnectionPtr agent;
  rtc::VideoTrackPtr track;
  std::string answer;
  std::string error;
  // The agent's local candidates as it announced them.
  std::shared_ptr<std::pair<std::mutex, std::vector<rtc::IceCandidate>>> local =
      std::make_shared<std::pair<std::mutex, std::vector<rtc::IceCandidate>>>();
};
Connection connect(Viewer& viewer, rtc::PeerConnectionPtr agent, bool video,
                   const std::string& extraAppLine = "");

}  // namespace rtctest
