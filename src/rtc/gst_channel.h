// A webrtcbin data channel behind our DataChannel interface. Its signals arrive on webrtcbin's
// threads; they only copy data and post to the channel's own callback thread, which holds them
// until the peer connection has handed the channel over (start).
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/rtc.h"
#include "rtc/serial.h"

namespace rtc {

class GstChannel final : public DataChannel, public std::enable_shared_from_this<GstChannel> {
 public:
  // `peerMax`: the largest message the peer accepts (sdp::peerMaxMessageSize of its
  // description); 0 when unknown, which counts as the 65,536 bytes every peer takes.
  GstChannel(GstWebRTCDataChannel* ch, std::uint64_t peerMax);
  ~GstChannel() override;

  // Connects the channel's signals; the callbacks wait until start().
  void attach();
  // Called once the peer connection's onDataChannel has seen the channel.
  void start();
  // The peer connection closed: no more signals, the channel counts as closed.
  void shutdown();

  std::string label() const override { return label_; }
  ChannelState readyState() const override;
  std::uint64_t bufferedAmount() const override;
  std::size_t maxMessageSize() const override { return maxMessage_; }
  util::Status sendText(std::string_view text) override;
  util::Status sendBinary(std::string_view bytes) override;
  void close() override;
  void onOpen(std::function<void()> fn) override;
  void onMessage(std::function<void(std::string, bool)> fn) override;
  void onClose(std::function<void()> fn) override;

 private:
  static util::Status failed(GError* err);
  util::Status tooLarge(std::size_t n) const;
  bool isForcedClosed() const;
  void disconnect();
  void sawOpen();
  void sawClose();
  void postOpen();
  void postClose();
  void message(std::string data, bool text);

  GstWebRTCDataChannel* ch_;
  std::string label_;
  std::size_t maxMessage_;
  std::shared_ptr<Serial> exec_;
  mutable std::mutex mu_;
  std::vector<gulong> handlers_;
  std::function<void()> onOpen_, onClose_;
  std::function<void(std::string, bool)> onMessage_;
  bool openSeen_ = false, closeSeen_ = false, openDelivered_ = false, closeDelivered_ = false;
  bool forcedClosed_ = false;
};

}  // namespace rtc
