// The "input" channel: the viewer's pointer, keyboard, clipboard and control messages.
#include <optional>

#include "session/input_msg.h"
#include "session/session.h"

namespace session {
std::optional<inputMsg> decodeInput(const std::string& bytes) {
  auto j = util::parseJson(bytes);
  if (!j) return std::nullopt;
  inputMsg m;
  util::Decoder d(*j);
  d.str("t", m.T)
      .number("x", m.X)
      .number("y", m.Y)
      .integer("b", m.B)
      .number("dx", m.DX)
      .number("dy", m.DY)
      .str("code", m.Code)
      .str("text", m.Text)
      .integer("i", m.I)
      .integer("q", m.Q)
      .integer("fps", m.FPS)
      .strings("keys", m.Keys);
  if (!d.ok()) return std::nullopt;
  return m;
}

void Session::handleInput(const std::string& bytes) {
  auto m = decodeInput(bytes);
  if (!m) return;
  const std::string& t = m->T;
  // Messages queued behind "end" (or arriving while the session closes) reach nothing.
  if (closed_.raised()) return;
  if (t == "end") {
    if (auto a = owner()) a->endSession(id_, true);
    return;
  }
  // close() waits for an injection in progress, so that nothing reaches the desktop after it.
  std::lock_guard inject(injectMu_);
  if (closed_.raised()) return;
  auto currentMonitor = [&]() -> Rect {
    std::vector<Rect> mons = hooks_.monitors ? hooks_.monitors() : std::vector<Rect>{};
    int idx;
    {
      std::lock_guard lk(mu_);
      idx = v_.monitor;
    }
    if (idx >= 0 && idx < static_cast<int>(mons.size())) return mons[idx];
    if (!mons.empty()) return mons[0];
    return Rect{};
  };
  auto move = [&] {
    if (hooks_.mouseMove) hooks_.mouseMove(currentMonitor(), m->X, m->Y);
  };
  if (t == "mm") {
    move();
  } else if (t == "md" || t == "mu") {
    move();
    if (hooks_.mouseButton) hooks_.mouseButton(m->B, t == "md");
  } else if (t == "wh") {
    if (hooks_.mouseWheel) hooks_.mouseWheel(m->DX, m->DY);
  } else if (t == "kd" || t == "ku") {
    if (hooks_.key) hooks_.key(m->Code, t == "kd");
  } else if (t == "type") {
    if (hooks_.typeText) hooks_.typeText(m->Text);
  } else if (t == "combo") {
    if (!hooks_.key) return;
    for (const auto& k : m->Keys) hooks_.key(k, true);
    for (auto it = m->Keys.rbegin(); it != m->Keys.rend(); ++it) hooks_.key(*it, false);
  } else if (t == "clip") {
    if (!hooks_.setClipboard) return;
    auto seq = hooks_.setClipboard(m->Text);
    if (seq) {
      std::lock_guard lk(mu_);
      lastClip_ = *seq;
    }
  } else if (t == "cad") {
    if (hooks_.sendCtrlAltDel) hooks_.sendCtrlAltDel();
  } else if (t == "mon") {
    std::lock_guard lk(mu_);
    v_.monitor = m->I;
    v_.full = true;
  } else if (t == "quality") {
    std::lock_guard lk(mu_);
    if (m->Q >= 20 && m->Q <= 95) v_.quality = m->Q;
    if (m->FPS >= 2 && m->FPS <= 60) v_.fps = m->FPS;
    v_.full = true;
    if (v_.track) {
      v_.wantIDR = true;
      v_.monitorReset = true;
    }
  } else if (t == "refresh") {
    std::lock_guard lk(mu_);
    v_.full = true;
    v_.wantIDR = true;
  }
}

void Session::sendInfo() {
  bool track;
  {
    std::lock_guard lk(mu_);
    track = v_.track != nullptr;
  }
  std::size_t mons = hooks_.monitors ? hooks_.monitors().size() : 0;
  auto a = owner();
  if (!a) return;
  sendInput({{"t", "info"},
             {"host", hooks_.hostName ? hooks_.hostName() : ""},
             {"os", hooks_.osName ? hooks_.osName() : ""},
             {"monitors", mons},
             {"mode", a->mode()},
             {"level", a->level()},
             {"codec", track ? "h264" : "jpeg"}});
}

}  // namespace session
