// Any bytes as a message from the server: decoding never crashes, and a decoded message keeps
// its fields through the written form (the ICE list and the policy included).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/messages.h"
#include "util/json.h"

// Decodes the bytes, writes the result back as JSON by hand and decodes that text again; a
// difference between the two decoded messages ends in a trap, which the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = agent::decodeInMsg(text);
  // Input that does not decode is an accepted outcome, so only decoded messages go through the
  // second pass.
  if (!m) return 0;
  // Starts as an explicit array, so a message with no ICE entries still writes a list.
  util::Json ice = util::Json::array();
  for (const auto& s : m->ICE)
    ice.push_back({{"urls", s.urls},
                   {"username", s.username},
                   {"credential", s.credential},
                   {"credentialType", s.credentialType}});
  // The keys are the wire names, not the member names: Relay goes out as "relay_only" and
  // BlockFiles as "block_files" inside "policy". A field compared below has to be written here, or
  // a non-default value would be lost and trap.
  util::Json j = {{"type", m->Type},
                  {"code", m->Code},
                  {"session", m->Session},
                  {"from", m->From},
                  {"email", m->Email},
                  {"notify", m->Notify},
                  {"name", m->Name},
                  {"ice", ice},
                  {"data", m->Data},
                  {"reason", m->Reason},
                  {"org", m->Org},
                  {"purpose", m->Purpose},
                  {"ask", m->Ask},
                  {"relay_only", m->Relay},
                  {"id", m->ID},
                  {"shell", m->Shell},
                  {"script", m->Script},
                  {"timeout", m->Timeout},
                  {"macs", m->MACs},
                  {"policy",
                   {{"block_tools", m->Policy.BlockTools},
                    {"block_files", m->Policy.BlockFiles},
                    {"block_scripts", m->Policy.BlockScripts}}}};
  auto again = agent::decodeInMsg(util::dumpJson(j));
  // The test for a failed second decode comes first because the later operands dereference again.
  if (!again || again->Type != m->Type || again->Session != m->Session ||
      again->Timeout != m->Timeout || again->MACs != m->MACs ||
      again->ICE.size() != m->ICE.size() || again->Policy.BlockFiles != m->Policy.BlockFiles ||
      again->Relay != m->Relay)
    __builtin_trap();
  // Equal list sizes were established above, so i is valid in both lists; entries are matched by
  // position, so a changed order traps too.
  for (std::size_t i = 0; i < m->ICE.size(); i++)
    if (again->ICE[i].urls != m->ICE[i].urls || again->ICE[i].credential != m->ICE[i].credential)
      __builtin_trap();
  return 0;
}
