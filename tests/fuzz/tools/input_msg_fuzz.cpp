// Any bytes as a viewer input message: decoding never crashes, and what decodes keeps its kind
// through the written form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "session/input_msg.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto m = session::decodeInput(text);
  if (!m) return 0;
  util::Json j = {{"t", m->T}, {"b", m->B},     {"i", m->I},
                  {"q", m->Q}, {"fps", m->FPS}, {"keys", m->Keys}};
  auto again = session::decodeInput(util::dumpJson(j));
  if (!again || again->T != m->T || again->B != m->B || again->Keys.size() != m->Keys.size())
    __builtin_trap();
  return 0;
}
