#include "util/json.h"

namespace util {

std::optional<Json> parseJson(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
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
