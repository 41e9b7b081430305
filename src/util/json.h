// JSON in the agent's written form and strict decoding of the records it reads.
//
// Writing: keys in ascending order (nlohmann::json keeps objects sorted), invalid UTF-8 in
// texts replaced by U+FFFD, never throws.
// Reading: unknown keys are ignored, absent keys and null leave the zero value, and a value of
// the wrong JSON type (a fraction or an out-of-range number for an integer field included)
// makes the whole record undecodable.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace util {

using Json = nlohmann::json;

// Parses one JSON text; nullopt when it is not valid JSON.
std::optional<Json> parseJson(std::string_view text);

// The same for text from a peer, read as far as it can be: each byte that is not valid UTF-8
// becomes U+FFFD, and so does an escaped surrogate (\uD800...) that is not half of a pair.
std::optional<Json> parseJsonLossy(std::string_view text);

// Serialises compactly with sorted keys; never throws.
std::string dumpJson(const Json& j);

// Windows file names, which may hold unpaired surrogates, travel losslessly: such a name is
// held in WTF-8 (util/text.h) and written as a JSON string whose unpaired surrogates are \uXXXX
// escapes (valid JSON, read by any JSON reader as that same UTF-16), and the members of a
// request that hold such names are read back with wtf8Members. Only the Windows file tools'
// paths take this way; every other text keeps the rule above (U+FFFD).
//
// A value that dumpJson writes as a JSON string with each surrogate of `wtf8` escaped (other
// invalid bytes become U+FFFD). Text without a surrogate form is an ordinary string value.
Json wtf8String(const std::string& wtf8);
// The string members of the top-level object of a JSON text, read as parseJsonLossy reads
// them, except that an escaped surrogate that is not half of a pair is kept, in WTF-8. Other
// members and nested values are skipped; a repeated key keeps its last value. Empty when the
// text is not an object.
std::map<std::string, std::string> wtf8Members(std::string_view text);

class Decoder {
 public:
  // A record decodes from an object or from null (which leaves every field zero).
  explicit Decoder(const Json& j) : j_(j), ok_(j.is_object() || j.is_null()) {}

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }

  Decoder& str(std::string_view key, std::string& out);
  Decoder& boolean(std::string_view key, bool& out);
  Decoder& number(std::string_view key, double& out);
  // Any value kept undecoded (null included, as JSON null).
  Decoder& raw(std::string_view key, Json& out);
  Decoder& strings(std::string_view key, std::vector<std::string>& out);

  template <class I>
  Decoder& integer(std::string_view key, I& out) {
    static_assert(std::is_integral_v<I>);
    const Json* v = find(key);
    if (!v) return *this;
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return failed();
      out = static_cast<I>(u);
    } else if (v->is_number_integer()) {
      auto s = v->get<std::int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<I>::max()) return failed();
      } else {
        if (s < std::numeric_limits<I>::min() || s > std::numeric_limits<I>::max()) return failed();
      }
      out = static_cast<I>(s);
    } else {
      return failed();
    }
    return *this;
  }

  // A nested record: fn(Decoder&) fills it; its failure fails this record.
  template <class F>
  Decoder& object(std::string_view key, F&& fn) {
    const Json* v = find(key);
    if (!v) return *this;
    Decoder d(*v);
    if (d.ok()) fn(d);
    if (!d.ok()) ok_ = false;
    return *this;
  }

  // A list whose elements fn(const Json&) decodes, returning false for a wrong element.
  template <class F>
  Decoder& list(std::string_view key, F&& fn) {
    const Json* v = find(key);
    if (!v) return *this;
    if (!v->is_array()) return failed();
    for (const auto& e : *v)
      if (!fn(e)) return failed();
    return *this;
  }

  // True when the key is present with a non-null value.
  bool has(std::string_view key) const { return find(key) != nullptr; }

 private:
  // The key's value, or nullptr when absent or null (or the record already failed).
  const Json* find(std::string_view key) const;
  Decoder& failed() {
    ok_ = false;
    return *this;
  }

  const Json& j_;
  bool ok_;
};

}  // namespace util
