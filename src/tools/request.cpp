#include "tools/conn.h"

namespace tools {

std::optional<toolReq> decodeToolReq(std::string_view text) {
  auto j = util::parseJsonLossy(text);
  if (!j) return std::nullopt;
  toolReq r;
  util::Decoder d(*j);
  d.str("id", r.id)
      .str("op", r.op)
      .str("path", r.path)
      .str("to", r.to)
      .str("sid", r.sid)
      .str("shell", r.shell)
      .str("data", r.data)
      .integer("size", r.size)
      .integer("pid", r.pid)
      .str("name", r.name)
      .str("action", r.action);
  if (!d.ok()) return std::nullopt;
  return r;
}

std::optional<std::string> badRequestId(std::string_view text) {
  auto j = util::parseJsonLossy(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("id");
  return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace tools
