#include "tools/conn.h"

namespace tools {

std::optional<toolReq> decodeToolReq(std::string_view text, bool wtf8Paths) {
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
      .str("action", r.action)
      .integer("cols", r.cols)
      .integer("rows", r.rows);
  util::Json pty;
  d.raw("pty", pty);
  if (!d.ok()) return std::nullopt;
  if (!pty.is_null()) {
    std::int64_t cols = 0, rows = 0;
    util::Decoder p(pty);
    if (!pty.is_object()) p.fail();
    p.integer("cols", cols).integer("rows", rows);
    if (!p.ok()) return std::nullopt;
    r.pty.emplace(cols, rows);
  }
  // A path read with a U+FFFD may have held an escaped unpaired surrogate: read again, keeping
  // it.
  auto replaced = [](const std::string& s) { return s.find("\xEF\xBF\xBD") != std::string::npos; };
  if (wtf8Paths && (replaced(r.path) || replaced(r.to))) {
    auto m = util::wtf8Members(text);
    if (auto it = m.find("path"); it != m.end()) r.path = it->second;
    if (auto it = m.find("to"); it != m.end()) r.to = it->second;
  }
  return r;
}

std::optional<std::string> badRequestId(std::string_view text) {
  auto j = util::parseJsonLossy(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("id");
  return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace tools
