// The record every server message is decoded into, and its strict decoder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/rtc.h"
#include "tools/policy.h"
#include "util/json.h"

namespace agent {

struct InMsg {
  std::string Type, Code, Session, From, Email;
  bool Notify = false;
  std::string Name;
  std::vector<rtc::IceServer> ICE;
  util::Json Data;
  std::string Reason, Org, Purpose;
  bool Ask = false;
  tools::Policy Policy;
  bool Relay = false;
  std::string ID, Shell, Script;
  long long Timeout = 0;
  std::vector<std::string> MACs;
};

// Absent keys stay empty; a value of the wrong JSON type (also in the ICE list) makes the whole
// message undecodable: nullopt.
std::optional<InMsg> decodeInMsg(std::string_view text);

}  // namespace agent
