#include "util/json.h"

#include "util/text.h"

namespace util {

std::optional<Json> parseJson(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at s[i], or -1.
int escapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Backslashes occur only inside strings in JSON, so escapes are found without tracking them.
std::string pairedSurrogatesOnly(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    int u = escapedUnit(s, i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      int low = escapedUnit(s, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      out += "\\ufffd";
      i += 6;
      continue;
    }
    out.append(s.substr(i, 2));  // any other escape, "\\" included, kept as it is
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<Json> parseJsonLossy(std::string_view text) {
  std::string t = isValidUTF8(text) ? std::string(text) : validUTF8PerByte(text);
  if (t.find("\\u") != std::string::npos) t = pairedSurrogatesOnly(t);
  return parseJson(t);
}

std::string dumpJson(const Json& j) {
  try {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

const Json* Decoder::find(std::string_view key) const {
  if (!ok_ || !j_.is_object()) return nullptr;
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

Decoder& Decoder::str(std::string_view key, std::string& out) {
  const Json* v = find(key);
  if (!v) return *this;
  if (!v->is_string()) return failed();
  out = v->get<std::string>();
  return *this;
}

Decoder& Decoder::boolean(std::string_view key, bool& out) {
  const Json* v = find(key);
  if (!v) return *this;
  if (!v->is_boolean()) return failed();
  out = v->get<bool>();
  return *this;
}

Decoder& Decoder::number(std::string_view key, double& out) {
  const Json* v = find(key);
  if (!v) return *this;
  if (!v->is_number()) return failed();
  out = v->get<double>();
  return *this;
}

Decoder& Decoder::raw(std::string_view key, Json& out) {
  if (!ok_ || !j_.is_object()) return *this;
  auto it = j_.find(key);
  if (it != j_.end()) out = *it;
  return *this;
}

Decoder& Decoder::strings(std::string_view key, std::vector<std::string>& out) {
  return list(key, [&](const Json& e) {
    if (e.is_null()) {
      out.emplace_back();
      return true;
    }
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
    return true;
  });
}

}  // namespace util
