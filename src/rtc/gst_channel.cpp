/*
 * Turns the signals of one GStreamer data channel into callbacks that run on a serial executor.
 * attach() connects the signals and notes a state already reached, start() posts the open or close
 * seen so far and lets the executor run, and shutdown() cuts delivery short. Posted jobs hold a
 * weak reference, pick up the callback under mu_ and call it with the lock released. Sends bypass
 * the executor and go to GStreamer on the caller's thread, once the closed flag and the size have
 * been checked.
 */
#include "rtc/gst_channel.h"

#include <algorithm>
#include <string>

#include "rtc/gst_common.h"
#include "util/log.h"

namespace rtc {

// Takes a reference of its own on the channel. The limit is chosen in 64 bits before it is
// narrowed to size_t: a peerMax of 0 becomes 65536, and the result never exceeds
// kMaxOutgoingMessage.
GstChannel::GstChannel(GstWebRTCDataChannel* ch, std::uint64_t peerMax)
    : ch_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch))),
      maxMessage_(static_cast<std::size_t>(
          std::min<std::uint64_t>(peerMax == 0 ? 65536 : peerMax, kMaxOutgoingMessage))),
      exec_(std::make_shared<Serial>(true)) {
  gchar* l = nullptr;
  // g_object_get hands over a copy of the string, freed below; it can be null.
  g_object_get(ch_, "label", &l, nullptr);
  label_ = l ? l : "";
  g_free(l);
}

// The signals are disconnected while ch_ is still referenced, since the handler ids mean nothing
// without it.
GstChannel::~GstChannel() {
  disconnect();
  exec_->stop();
  gst_object_unref(ch_);
}

// Needs an object already owned by a shared_ptr, because shared_from_this() fails without one; the
// constructor could not do this work.
void GstChannel::attach() {
  auto self = shared_from_this();
  std::lock_guard lk(mu_);
  handlers_.push_back(connectWeak(ch_, "on-open", G_CALLBACK(+[](GObject*, gpointer d) {
                                    if (auto c = fromBox<GstChannel>(d)) c->sawOpen();
                                  }),
                                  self));
  handlers_.push_back(connectWeak(ch_, "on-close", G_CALLBACK(+[](GObject*, gpointer d) {
                                    if (auto c = fromBox<GstChannel>(d)) c->sawClose();
                                  }),
                                  self));
  handlers_.push_back(connectWeak(ch_, "on-error", G_CALLBACK(+[](GObject*, GError* e, gpointer d) {
                                    if (auto c = fromBox<GstChannel>(d))
                                      util::log("data channel {}: {}", c->label_,
                                                e ? e->message : "error");
                                  }),
                                  self));
  handlers_.push_back(connectWeak(ch_, "on-message-string",
                                  G_CALLBACK(+[](GObject*, gchar* s, gpointer d) {
                                    if (auto c = fromBox<GstChannel>(d))
                                      c->message(s ? std::string(s) : std::string(), true);
                                  }),
                                  self));
  handlers_.push_back(
      connectWeak(ch_, "on-message-data", G_CALLBACK(+[](GObject*, GBytes* b, gpointer d) {
                    auto c = fromBox<GstChannel>(d);
                    if (!c) return;
                    gsize n = 0;
                    // An empty GBytes may give a null pointer; the message is still passed on, as
                    // an empty string.
                    const char* p = b ? static_cast<const char*>(g_bytes_get_data(b, &n)) : nullptr;
                    c->message(p ? std::string(p, n) : std::string(), false);
                  }),
                  self));
  // Usually already open when handed over.
  GstWebRTCDataChannelState st;
  // Read after the signals are connected, so that an opening in between is caught by one or the
  // other. Being caught by both does no harm, as openDelivered_ lets only one through.
  g_object_get(ch_, "ready-state", &st, nullptr);
  if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) openSeen_ = true;
  if (st == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) closeSeen_ = true;
}

void GstChannel::start() {
  bool o, c;
  {
    std::lock_guard lk(mu_);
    o = openSeen_;
    c = closeSeen_;
  }
  // Open is posted ahead of close, so a channel that has already done both reports them in that
  // order.
  if (o) postOpen();
  if (c) postClose();
  exec_->resume();
}

// forcedClosed_ comes first, so that sends are refused and queued messages dropped from then on.
// With the signals disconnected, on-close can no longer report the end, so closeSeen_ is set and
// the close posted by hand. The resume lets it through even if start() was never called.
void GstChannel::shutdown() {
  {
    std::lock_guard lk(mu_);
    forcedClosed_ = true;
    closeSeen_ = true;
  }
  exec_->release();  // a signal waiting for room gives up: nothing more is delivered anyway
  disconnect();
  gst_webrtc_data_channel_close(ch_);
  postClose();
  exec_->resume();
}

ChannelState GstChannel::readyState() const {
  {
    std::lock_guard lk(mu_);
    // Our own shutdown outranks whatever state GStreamer still reports.
    if (forcedClosed_) return ChannelState::Closed;
  }
  GstWebRTCDataChannelState st;
  g_object_get(ch_, "ready-state", &st, nullptr);
  switch (st) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      return ChannelState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return ChannelState::Closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
      return ChannelState::Closed;
    default:
      return ChannelState::Connecting;
  }
}

std::uint64_t GstChannel::bufferedAmount() const {
  guint64 n = 0;
  g_object_get(ch_, "buffered-amount", &n, nullptr);
  return n;
}

// webrtcbin sends up to the size our own answer announces; the peer drops what is larger than
// its own announcement, without an error on either side. The check happens here.
util::Status GstChannel::tooLarge(std::size_t n) const {
  return util::fail("data channel: a message of " + std::to_string(n) +
                    " bytes is larger than the viewer accepts (" + std::to_string(maxMessage_) +
                    ")");
}

util::Status GstChannel::sendText(std::string_view text) {
  if (isForcedClosed()) return util::fail("data channel is closed");
  // The limit counts bytes, not characters, and is inclusive: at 65536, a text of 65536 bytes
  // passes and one of 65537 is refused.
  if (text.size() > maxMessage_) return tooLarge(text.size());
  std::string s(text);  // webrtcbin wants it terminated
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(ch_, s.c_str(), &err)) return failed(err);
  return util::ok();
}

util::Status GstChannel::sendBinary(std::string_view bytes) {
  if (isForcedClosed()) return util::fail("data channel is closed");
  if (bytes.size() > maxMessage_) return tooLarge(bytes.size());
  // Copies the data, so the caller's buffer need not outlive the call.
  GBytes* b = g_bytes_new(bytes.data(), bytes.size());
  GError* err = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_data_full(ch_, b, &err);
  g_bytes_unref(b);
  if (!ok) return failed(err);
  return util::ok();
}

void GstChannel::close() {
  if (isForcedClosed()) return;
  gst_webrtc_data_channel_close(ch_);
}

void GstChannel::onOpen(std::function<void()> fn) {
  bool post;
  {
    std::lock_guard lk(mu_);
    onOpen_ = std::move(fn);
    // A callback registered after the channel opened still gets its call, unless an earlier
    // callback already had it.
    post = openSeen_ && !openDelivered_;
  }
  if (post) postOpen();
}

// Messages that reach the executor while no callback is set are dropped, so this belongs before
// start().
void GstChannel::onMessage(std::function<void(std::string, bool)> fn) {
  std::lock_guard lk(mu_);
  onMessage_ = std::move(fn);
}

void GstChannel::onClose(std::function<void()> fn) {
  bool post;
  {
    std::lock_guard lk(mu_);
    onClose_ = std::move(fn);
    post = closeSeen_ && !closeDelivered_;
  }
  if (post) postClose();
}

// Takes over the GError: its text is copied before it is freed. A null err gives the general text.
util::Status GstChannel::failed(GError* err) {
  std::string m = err && err->message ? err->message : "send failed";
  if (err) g_error_free(err);
  return util::fail("data channel: " + m);
}

bool GstChannel::isForcedClosed() const {
  std::lock_guard lk(mu_);
  return forcedClosed_;
}

// The ids are swapped out under mu_ and disconnected without it, as the signal handlers take mu_
// themselves. A second call, such as the destructor's after shutdown(), finds an empty list.
void GstChannel::disconnect() {
  std::vector<gulong> hs;
  {
    std::lock_guard lk(mu_);
    hs.swap(handlers_);
  }
  for (auto h : hs) g_signal_handler_disconnect(ch_, h);
}

void GstChannel::sawOpen() {
  {
    std::lock_guard lk(mu_);
    openSeen_ = true;
  }
  postOpen();
}

void GstChannel::sawClose() {
  {
    std::lock_guard lk(mu_);
    closeSeen_ = true;
  }
  postClose();
}

// Open and close are each delivered once, to whatever callback is registered by then.
void GstChannel::postOpen() {
  exec_->post([w = weak_from_this()] {
    auto c = w.lock();
    if (!c) return;
    std::function<void()> fn;
    {
      std::lock_guard lk(c->mu_);
      // With no callback yet, openDelivered_ stays false, so that onOpen() can post the event
      // again later.
      if (c->openDelivered_ || !c->onOpen_) return;
      c->openDelivered_ = true;
      fn = c->onOpen_;
    }
    // Called without mu_, so the callback may use the channel: sendText, for one, locks mu_ to
    // read forcedClosed_.
    fn();
  });
}

void GstChannel::postClose() {
  exec_->post([w = weak_from_this()] {
    auto c = w.lock();
    if (!c) return;
    std::function<void()> fn;
    {
      std::lock_guard lk(c->mu_);
      // Both on-close and shutdown() can post a close; the first job to find a callback sets the
      // flag and later ones return here.
      if (c->closeDelivered_ || !c->onClose_) return;
      c->closeDelivered_ = true;
      fn = c->onClose_;
    }
    fn();
  });
}

// The extra byte gives an empty message a weight too: 0 bytes count as 1, 1000 as 1001.
void GstChannel::message(std::string data, bool text) {
  // Counted against the delivery bound: a slow consumer holds back the transport's thread.
  std::size_t bytes = data.size() + 1;
  exec_->post(
      [w = weak_from_this(), data = std::move(data), text]() mutable {
        auto c = w.lock();
        if (!c) return;
        std::function<void(std::string, bool)> fn;
        {
          std::lock_guard lk(c->mu_);
          if (c->forcedClosed_)
            return;  // what arrived before our own close is not delivered after it
          fn = c->onMessage_;
        }
        if (fn) fn(std::move(data), text);
      },
      bytes);
}

}  // namespace rtc
