// The session's connections to the screen, tools, files, clipboard and input modules. Each is
// a replaceable function so that tests can record what a session asks of them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/screen.h"
#include "rtc/rtc.h"
#include "tools/policy.h"
#include "util/event.h"
#include "util/json.h"
#include "util/result.h"
#include "video/context.h"

namespace session {

struct Timing;

// A monitor rectangle in desktop pixels: left, top, right, bottom (right and bottom exclusive).
using Rect = platform::ScreenRect;

struct Hooks {
  std::function<bool(const std::string& sdp)> offerWantsH264;
  // Adds the H.264 track and records it in the link's settings; false when none was added.
  std::function<bool(rtc::PeerConnection& pc, const video::SessionLink& link)> attachVideo;
  // The "screen" channel's loop (video with a track, tiles without); runs on its own task.
  std::function<void(const video::SessionLink& link, rtc::DataChannelPtr ch, bool withTrack)>
      screenLoop;
  // `keepAlive` holds the session (the owner of *closed) for as long as the tools need it.
  std::function<void(rtc::DataChannelPtr ch, const tools::Policy& policy, const util::Event* closed,
                     const std::string& id, std::shared_ptr<const void> keepAlive)>
      startTools;
  std::function<void(rtc::DataChannelPtr ch, const util::Event* closed)> startFiles;
  // The clipboard watcher; runs on its own task until `closed`.
  std::function<void(std::mutex* mu, std::uint32_t* lastClip, const util::Event* closed,
                     std::function<void(const util::Json&)> sendInput)>
      clipboardLoop;
  // Writes the clipboard; the new sequence number on success.
  std::function<util::Result<std::uint32_t>(const std::string& text)> setClipboard;
  std::function<std::vector<Rect>()> monitors;
  std::function<void(const Rect& r, double x, double y)> mouseMove;
  std::function<void(int b, bool down)> mouseButton;
  std::function<void(double dx, double dy)> mouseWheel;
  std::function<void(const std::string& code, bool down)> key;
  std::function<void(const std::string& text)> typeText;
  std::function<void()> sendCtrlAltDel;
  std::function<std::string()> hostName;
  std::function<std::string()> osName;
};

// The real modules.
Hooks defaultHooks(const Timing& timing);

}  // namespace session
