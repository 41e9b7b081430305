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

namespace {

// The binary subtype that marks a WTF-8 string value ("W").
constexpr std::uint64_t kWtf8Subtype = 0x57;

bool isWtf8(const Json& j) {
  return j.is_binary() && j.get_binary().has_subtype() && j.get_binary().subtype() == kWtf8Subtype;
}

bool holdsWtf8(const Json& j) {
  if (isWtf8(j)) return true;
  if (j.is_object() || j.is_array())
    for (const auto& v : j)
      if (holdsWtf8(v)) return true;
  return false;
}

std::string plainDump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A run of text without surrogate forms, escaped as the JSON writer escapes a string.
void appendEscaped(std::string& out, std::string_view run) {
  std::string q = plainDump(Json(std::string(run)));
  out.append(q, 1, q.size() - 2);
}

void writeWtf8(std::string& out, const std::vector<std::uint8_t>& bytes) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  static const char* hex = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    // A surrogate's 3-byte form starts with ED, which never continues a sequence: the text
    // before it is escaped on its own.
    if (static_cast<unsigned char>(s[i]) == 0xED && hasSurrogateForm(s.substr(i, 3))) {
      appendEscaped(out, s.substr(run, i - run));
      unsigned u = 0xD000 | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                   (static_cast<unsigned char>(s[i + 2]) & 0x3F);
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(hex[(u >> sh) & 15]);
      i += 3;
      run = i;
      continue;
    }
    ++i;
  }
  appendEscaped(out, s.substr(run));
  out += '"';
}

void write(std::string& out, const Json& j) {
  if (isWtf8(j)) {
    writeWtf8(out, j.get_binary());
  } else if (j.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) out += ',';
      first = false;
      out += plainDump(Json(it.key()));
      out += ':';
      write(out, it.value());
    }
    out += '}';
  } else if (j.is_array()) {
    out += '[';
    for (std::size_t k = 0; k < j.size(); ++k) {
      if (k) out += ',';
      write(out, j[k]);
    }
    out += ']';
  } else {
    out += plainDump(j);
  }
}

}  // namespace

std::string dumpJson(const Json& j) {
  try {
    if (!holdsWtf8(j)) return plainDump(j);
    std::string out;
    write(out, j);
    return out;
  } catch (...) {
    return "null";
  }
}

Json wtf8String(const std::string& wtf8) {
  if (!hasSurrogateForm(wtf8)) return Json(wtf8);
  return Json::binary(std::vector<std::uint8_t>(wtf8.begin(), wtf8.end()), kWtf8Subtype);
}

namespace {

// Reads the members of a JSON text that parseJsonLossy has taken (after its UTF-8 repair), so
// only what a valid text holds is expected; anything else ends the reading.
class MemberScan {
 public:
  explicit MemberScan(std::string_view s) : s_(s) {}

  bool members(std::map<std::string, std::string>& out) {
    space();
    if (!take('{')) return false;
    space();
    if (take('}')) return true;
    for (;;) {
      space();
      std::string key;
      if (!text(&key)) return false;
      space();
      if (!take(':')) return false;
      space();
      if (peek() == '"') {
        std::string v;
        if (!text(&v)) return false;
        out[key] = std::move(v);
      } else if (!skipValue()) {
        return false;
      }
      space();
      if (take(',')) continue;
      return take('}');
    }
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool take(char c) {
    if (peek() != c || i_ >= s_.size()) return false;
    ++i_;
    return true;
  }
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  int unit() {  // the code unit of \uXXXX at i_ (past it), or -1
    int u = escapedUnit(s_, i_);
    if (u >= 0) i_ += 6;
    return u;
  }
  // A string; its text in WTF-8 when `out` is given.
  bool text(std::string* out) {
    if (!take('"')) return false;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out) out->push_back(c);
        ++i_;
        continue;
      }
      if (i_ + 1 >= s_.size()) return false;
      char e = s_[i_ + 1];
      if (e == 'u') {
        int u = unit();
        if (u < 0) return false;
        char32_t r = static_cast<char32_t>(u);
        if (u >= 0xD800 && u <= 0xDBFF) {
          int low = escapedUnit(s_, i_);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i_ += 6;
            r = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                (static_cast<char32_t>(low) - 0xDC00);
          }
        }
        if (out) appendWTF8(*out, r);
        continue;
      }
      static const std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
      std::size_t k = from.find(e);
      if (k == std::string_view::npos) return false;
      if (out) out->push_back(to[k]);
      i_ += 2;
    }
    return false;
  }
  bool skipValue() {
    int depth = 0;
    do {
      space();
      char c = peek();
      if (c == '"') {
        if (!text(nullptr)) return false;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++i_;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return false;
        --depth;
        ++i_;
      } else if (c == ',' || c == ':') {
        if (depth == 0) return false;
        ++i_;
      } else if (c == '\0') {
        return false;
      } else {  // a number or a literal
        while (i_ < s_.size() &&
               std::string_view(",:{}[]\" \t\n\r").find(s_[i_]) == std::string_view::npos)
          ++i_;
      }
    } while (depth > 0);
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::map<std::string, std::string> wtf8Members(std::string_view text) {
  std::string t = isValidUTF8(text) ? std::string(text) : validUTF8PerByte(text);
  std::map<std::string, std::string> out;
  if (!MemberScan(t).members(out)) return {};
  return out;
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
