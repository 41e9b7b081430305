// The real modules behind the session's hooks.
#include "session/wiring.h"

#include "platform/clipboard.h"
#include "platform/host.h"
#include "platform/input.h"
#include "session/clipboard.h"
#include "session/files.h"
#include "session/session.h"
#include "tools/tools.h"
#include "util/thread.h"
#include "video/cursor.h"
#include "video/monitors.h"
#include "video/tiles.h"
#include "video/video_loop.h"

namespace session {

Hooks defaultHooks(const Timing& timing) {
  Hooks h;
  h.hostName = platform::hostName;
  h.osName = platform::osName;
  h.offerWantsH264 = [](const std::string& sdp) { return video::offerWantsH264(sdp); };
  h.attachVideo = [](rtc::PeerConnection& pc, const video::SessionLink& link) {
    return video::attachVideo(pc, link);
  };
  h.screenLoop = [](const video::SessionLink& link, rtc::DataChannelPtr ch, bool withTrack) {
    // The pointer goes beside the picture on a task of its own; without that task the picture
    // still runs.
    auto geo = std::make_shared<video::screenGeometry>();
    video::SessionLink l = link;
    l.onGeometry = [geo](int w, int h, int mon) { geo->set({w, h, mon}); };
    (void)util::startDetached([link, ch, geo] { video::cursorLoop(link, ch, *geo); });
    if (withTrack)
      video::videoLoop(l, ch);
    else
      video::streamLoop(l, ch);
    geo->end();
  };
  h.startTools = [](rtc::DataChannelPtr ch, const tools::Policy& policy, const util::Event* closed,
                    const std::string& id, std::shared_ptr<const void> keepAlive) {
    tools::ToolsContext ctx;
    ctx.policy = policy;
    ctx.closed = closed;
    ctx.sessionId = id;
    ctx.keepAlive = std::move(keepAlive);
    tools::handleTools(std::move(ch), std::move(ctx));
  };
  h.startFiles = [](rtc::DataChannelPtr ch, const util::Event* closed) {
    handleFiles(std::move(ch), closed);
  };
  auto poll = timing.clipPoll;
  h.clipboardLoop = [poll](std::mutex* mu, std::uint32_t* lastClip, const util::Event* closed,
                           std::function<void(const util::Json&)> sendInput) {
    ClipLink link;
    link.mu = mu;
    link.lastClip = lastClip;
    link.closed = closed;
    link.sendInput = std::move(sendInput);
    link.clip = &platform::systemClipboard();
    ClipTiming t;
    t.poll = poll;
    clipboardLoop(link, t);
  };
  h.setClipboard = [](const std::string& text) {
    return platform::systemClipboard().SetClipboard(text);
  };
  h.monitors = [] { return *video::Monitors(); };
  h.mouseMove = [](const Rect& r, double x, double y) {
    platform::systemInjector().MouseMove(r, x, y);
  };
  h.mouseButton = [](int b, bool down) { platform::systemInjector().MouseButton(b, down); };
  h.mouseWheel = [](double dx, double dy) { platform::systemInjector().MouseWheel(dx, dy); };
  h.key = [](const std::string& code, bool down) { platform::systemInjector().Key(code, down); };
  h.typeText = [](const std::string& text) { platform::systemInjector().TypeText(text); };
  h.sendCtrlAltDel = [] { platform::systemInjector().SendCtrlAltDel(); };
  return h;
}

}  // namespace session
