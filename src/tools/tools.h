// The "tools" data channel: file browser, downloads and uploads, interactive shells,
// processes and services, driven by the technician's viewer with one JSON request per message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/services.h"
#include "rtc/rtc.h"
#include "tools/policy.h"
#include "util/event.h"
#include "util/result.h"

namespace tools {

struct Timing {
  std::chrono::milliseconds sendPoll{10};     // back-pressure poll while the channel is full
  int sendWaits = 1000;                       // polls before a message goes out regardless
  std::uint64_t sendLimit = 4u << 20;         // buffered bytes that hold messages back
  std::chrono::milliseconds procSample{500};  // processor-use sampling interval
  std::chrono::milliseconds svcPoll{250};     // service state polling
  int svcTries = 60;
  // What one session's tools channels may run at once; beyond it a request is answered with
  // "too many requests at once", "too many shells at once" or "too many uploads at once".
  int maxRequests = 32;  // requests on tasks of their own (downloads included)
  int maxShells = 8;
  int maxUploads = 8;
};

using ServiceConnector = std::function<util::Result<platform::ServiceManagerPtr>()>;

struct ToolsContext {
  Policy policy;
  const util::Event* closed = nullptr;  // the session's closed signal
  std::string sessionId;                // for log lines
  Timing timing;
  ServiceConnector services;  // empty: the platform's service manager
  // Keeps the owner of *closed alive while the channel's tasks may still look at it.
  std::shared_ptr<const void> keepAlive;
};

// Registers the channel's message and close callbacks and returns at once. Clean-up (shells
// killed, unfinished uploads removed) runs when the channel closes and when `closed` fires.
void handleTools(rtc::DataChannelPtr ch, ToolsContext ctx);

}  // namespace tools
