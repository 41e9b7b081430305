// Any bytes as a tools request: decoding never crashes, and a decoded request survives a round
// trip through the written form, Windows paths with unpaired surrogates included.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/conn.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = tools::decodeToolReq(text);
  if (!r) return 0;
  util::Json j = {{"id", r->id},   {"op", r->op},       {"path", r->path},    {"to", r->to},
                  {"sid", r->sid}, {"shell", r->shell}, {"data", r->data},    {"size", r->size},
                  {"pid", r->pid}, {"name", r->name},   {"action", r->action}};
  auto again = tools::decodeToolReq(util::dumpJson(j));
  if (!again || again->op != r->op || again->size != r->size || again->pid != r->pid)
    __builtin_trap();
  // The Windows reading, which keeps escaped unpaired surrogates in paths (WTF-8): it decodes
  // what the ordinary one decodes, and its paths come back unchanged through the written form.
  auto w = tools::decodeToolReq(text, true);
  if (!w || w->op != r->op) __builtin_trap();
  auto back = tools::decodeToolReq(
      util::dumpJson({{"path", util::wtf8String(w->path)}, {"to", util::wtf8String(w->to)}}), true);
  if (!back || back->path != w->path || back->to != w->to) __builtin_trap();
  return 0;
}
