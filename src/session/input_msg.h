// The viewer's messages on the "input" channel, decoded strictly: unknown keys are ignored,
// and a value of the wrong type (a fraction for an integer key included) rejects the message.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace session {

struct inputMsg {
  std::string T;
  double X = 0, Y = 0;
  int B = 0;
  double DX = 0, DY = 0;
  std::string Code, Text;
  int I = 0, Q = 0, FPS = 0;
  std::vector<std::string> Keys;
};

std::optional<inputMsg> decodeInput(const std::string& bytes);

}  // namespace session
