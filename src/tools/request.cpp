#include "tools/conn.h"

namespace tools {

std::optional<toolReq> decodeToolReq(std::string_view text) {
  auto j = util::parseJson(text);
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
  return r;
}

}  // namespace tools
