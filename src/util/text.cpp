#include "util/text.h"

#include <array>

namespace util {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F))
    return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r > 0x10FFFF) return false;
  return true;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte starts none.
std::size_t seqLen(std::string_view s, std::size_t i, char32_t* out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  std::size_t n;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    r = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; k++) {
    unsigned char cc = b(i + k);
    if (k == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xBF)) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  *out = r;
  return n;
}

}  // namespace

char32_t decodeRune(std::string_view s, std::size_t& i) {
  char32_t r;
  std::size_t n = seqLen(s, i, &r);
  if (n == 0) {
    i++;
    return kReplacement;
  }
  i += n;
  return r;
}

void appendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); n++) decodeRune(s, i);
  return n;
}

std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t n = seqLen(s, i, &r);
    if (n == 0) {
      auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      i++;
      continue;
    }
    i += n;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (printable(r)) {
      appendRune(out, r);
    } else if (r < 0x80) {
      out += "\\x";
      out.push_back(hex[r >> 4]);
      out.push_back(hex[r & 15]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(hex[(r >> sh) & 15]);
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(hex[(r >> sh) & 15]);
    }
  }
  out += "\"";
  return out;
}

std::string validUTF8PerByte(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) appendRune(out, decodeRune(s, i));
  return out;
}

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t n = seqLen(s, i, &r);
    if (n == 0) {
      if (!inBad) appendRune(out, kReplacement);
      inBad = true;
      i++;
      continue;
    }
    inBad = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

namespace {

bool hiddenEffect(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

std::string visible(std::string_view s, bool keepLineFeeds) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = decodeRune(s, i);
    if (hiddenEffect(r) && !(keepLineFeeds && r == '\n')) r = kReplacement;
    appendRune(out, r);
  }
  return out;
}

}  // namespace

std::string visibleText(std::string_view s) { return visible(s, false); }
std::string visibleLines(std::string_view s) { return visible(s, true); }

bool isValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t n = seqLen(s, i, &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

bool surrogateFormAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  return i + 2 < s.size() && b(i) == 0xED && b(i + 1) >= 0xA0 && b(i + 1) <= 0xBF &&
         b(i + 2) >= 0x80 && b(i + 2) <= 0xBF;
}

// One code point of a WTF-8 text at s[i], a surrogate included; advances i.
char32_t decodeWTF8(std::string_view s, std::size_t& i) {
  if (surrogateFormAt(s, i)) {
    char32_t r = 0xD000 | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3F);
    i += 3;
    return r;
  }
  return decodeRune(s, i);
}

// UTF-16 of the code points that `decode` reads off `s` one at a time.
template <class Decode>
std::u16string toUnits(std::string_view s, Decode decode) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = decode(s, i);
    if (r >= 0x10000) {
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
  }
  return out;
}

// UTF-8 of `s`; an unpaired surrogate becomes U+FFFD, or with `keepSurrogates` its WTF-8 form.
std::string fromUnits(std::u16string_view s, bool keepSurrogates) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    char32_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      appendRune(out, 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      i++;
    } else if (u >= 0xD800 && u <= 0xDFFF && !keepSurrogates) {
      appendRune(out, kReplacement);
    } else {
      appendWTF8(out, u);
    }
  }
  return out;
}

}  // namespace

std::u16string toUTF16(std::string_view s) {
  return toUnits(s, [](std::string_view t, std::size_t& i) { return decodeRune(t, i); });
}

std::string fromUTF16(std::u16string_view s) { return fromUnits(s, false); }

void appendWTF8(std::string& out, char32_t r) {
  if (r >= 0xD800 && r <= 0xDFFF) {
    out.push_back(static_cast<char>(0xED));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    return;
  }
  appendRune(out, r);
}

std::string utf16ToWTF8(std::u16string_view s) { return fromUnits(s, true); }

std::u16string wtf8ToUTF16(std::string_view s) { return toUnits(s, decodeWTF8); }

bool hasSurrogateForm(std::string_view s) {
  for (std::size_t i = s.find('\xED'); i != std::string_view::npos; i = s.find('\xED', i + 1))
    if (surrogateFormAt(s, i)) return true;
  return false;
}

std::string wtf8Shown(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) appendRune(out, decodeWTF8(s, i));
  return out;
}

std::string base64Encode(std::string_view data) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(tbl[v >> 18]);
    out.push_back(tbl[(v >> 12) & 63]);
    out.push_back(tbl[(v >> 6) & 63]);
    out.push_back(tbl[v & 63]);
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t v = b(i) << 16;
    if (rest == 2) v |= b(i + 1) << 8;
    out.push_back(tbl[v >> 18]);
    out.push_back(tbl[(v >> 12) & 63]);
    out.push_back(rest == 2 ? tbl[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  static const std::array<int, 256> rev = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int k = 0; k < 64; k++) t[static_cast<unsigned char>(tbl[k])] = k;
    return t;
  }();
  // Line breaks are skipped, as the usual decoders do.
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') s.push_back(c);
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if (c == '=') {
        if (i + 4 != s.size() || k < 2) return std::nullopt;
        pad++;
        v[k] = 0;
        continue;
      }
      if (pad) return std::nullopt;
      v[k] = rev[c];
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(w >> 16));
    if (pad < 2) out.push_back(static_cast<char>((w >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(w & 0xFF));
    // Non-zero bits in the padding are malformed (strict, as Go's decoder).
    if (pad == 1 && (w & 0xFF)) return std::nullopt;
    if (pad == 2 && (w & 0xFFFF)) return std::nullopt;
  }
  return out;
}

std::string trimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::size_t a = 0, b = s.size();
  while (a < b && sp(s[a])) a++;
  while (b > a && sp(s[b - 1])) b--;
  return std::string(s.substr(a, b - a));
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

// Latin Extended-A pairs capital/small; the small letter is the odd one except in
// U+0139..U+0148 and U+0179..U+017E, where it is the even one.
bool latinExtendedLower(char32_t r) {
  if (r < 0x100 || r > 0x17F || r == 0x131 || r == 0x138 || r == 0x149 || r == 0x17F) return false;
  bool evenRuns = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
  return evenRuns ? (r & 1) == 0 : (r & 1) == 1;
}

}  // namespace

std::string toUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = decodeRune(s, i);
    bool minus32 = (r >= 'a' && r <= 'z') || (r >= 0xE0 && r <= 0xFE && r != 0xF7) ||
                   (r >= 0x3B1 && r <= 0x3C9 && r != 0x3C2) || (r >= 0x430 && r <= 0x44F);
    if (minus32)
      r -= 32;
    else if (r == 0xFF)
      r = 0x178;
    else if (r >= 0x450 && r <= 0x45F)
      r -= 80;
    else if (latinExtendedLower(r))
      r -= 1;
    appendRune(out, r);
  }
  return out;
}

}  // namespace util
