// A pacing element between the RTP payloader and webrtcbin: it takes the payloader's packets
// (lists split into single packets) into a queue of its own and lets them go, on a thread of
// its own, at the rate the path carries (rtc::PacedSend). Serialized events keep their place
// among the packets; everything else passes straight through.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "rtc/stamps.h"

namespace rtc {

// What the track and the retransmission store share with the element.
class PaceControl {
 public:
  virtual ~PaceControl() = default;
  // The rate to pace at, bits per second; 0 lets everything through at once.
  virtual void setRate(std::int64_t bitsPerSecond) = 0;
  // A retransmission of `bytes` leaves now, ahead of the queue (see PacedSend).
  virtual void retransmitted(std::size_t bytes) = 0;
  // How long what is queued and scheduled still takes to leave at the rate.
  virtual std::chrono::nanoseconds backlog() const = 0;
};

// A new pacing element (floating reference, as from gst_element_factory_make) and its control,
// which stays valid after the element is gone.
GstElement* newPacer(std::shared_ptr<PaceControl>& control);

}  // namespace rtc
