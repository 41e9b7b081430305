// The strict decoder of server messages (kept apart from the link, so that it builds alone).
#include "agent/messages.h"
#include "session/session.h"

namespace agent {

std::optional<InMsg> decodeInMsg(std::string_view text) {
  auto j = util::parseJson(text);
  if (!j) return std::nullopt;
  InMsg m;
  util::Decoder d(*j);
  d.str("type", m.Type)
      .str("code", m.Code)
      .str("session", m.Session)
      .str("from", m.From)
      .str("email", m.Email)
      .boolean("notify", m.Notify)
      .str("name", m.Name)
      .raw("data", m.Data)
      .str("reason", m.Reason)
      .str("org", m.Org)
      .str("purpose", m.Purpose)
      .boolean("ask", m.Ask)
      .boolean("relay_only", m.Relay)
      .str("id", m.ID)
      .str("shell", m.Shell)
      .str("script", m.Script)
      .integer("timeout", m.Timeout)
      .strings("macs", m.MACs);
  d.object("policy", [&](util::Decoder& p) {
    p.boolean("block_tools", m.Policy.BlockTools)
        .boolean("block_files", m.Policy.BlockFiles)
        .boolean("block_scripts", m.Policy.BlockScripts);
  });
  if (d.ok() && j->is_object()) {
    auto it = j->find("ice");
    if (it != j->end() && !it->is_null()) {
      auto ice = session::decodeIceServers(*it);
      if (!ice) return std::nullopt;
      m.ICE = std::move(*ice);
    }
  }
  if (!d.ok()) return std::nullopt;
  return m;
}

}  // namespace agent
