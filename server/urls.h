// URL pieces the development server needs: percent-decoding, form queries, request targets.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace devserver {

// Decodes %XX escapes; with plusIsSpace (form encoding) "+" becomes a space.
// nullopt when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// Splits a request target into its path and its raw query (without "?").
struct Target {
  std::string_view path;
  std::string_view query;
};
Target splitTarget(std::string_view target);

// Form-encoded query into key → first value. Malformed pairs are skipped.
std::map<std::string, std::string> parseQuery(std::string_view query);

}  // namespace devserver
