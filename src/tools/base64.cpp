#include "tools/base64.h"

#include <array>
#include <cstdint>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

namespace tools {
namespace {

constexpr std::array<std::uint8_t, 256> makeMap() {
  std::array<std::uint8_t, 256> m{};
  for (auto& v : m) v = 0xff;
  const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(a[i])] = static_cast<std::uint8_t>(i);
  return m;
}
constexpr auto kMap = makeMap();

util::Failure corrupt(std::size_t at) {
  return util::fail("illegal base64 data at input byte " + std::to_string(at));
}

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

constexpr const char* kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

namespace {

// Three bytes to four symbols at a time, from position i on; returns where the output ends.
char* encodeScalar(const unsigned char* p, std::size_t n, std::size_t i, char* o) {
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = '=';
  }
  return o;
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define ORVANE_BASE64_SSSE3 1

// 12 bytes to 16 symbols per step with byte shuffles. Each 32-bit lane gets the three bytes
// of one group (as b1 b0 b2 b1, so that every 6-bit field sits where a 16-bit multiply can
// move it), the four fields are spread into the lane's four bytes, and each field becomes its
// symbol by adding the offset of its alphabet range (A-Z, a-z, 0-9, +, /), picked by a second
// shuffle. Reads 16 bytes per step: stops 4 bytes before the end of the input.
__attribute__((target("ssse3"))) std::size_t encodeSsse3(const unsigned char* p, std::size_t n,
                                                         char* o) {
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m128i maskAC = _mm_set1_epi32(0x0fc0fc00);
  const __m128i mulAC = _mm_set1_epi32(0x04000040);
  const __m128i maskBD = _mm_set1_epi32(0x003f03f0);
  const __m128i mulBD = _mm_set1_epi32(0x01000010);
  const __m128i offsets =
      _mm_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 12, o += 16) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    in = _mm_shuffle_epi8(in, spread);
    // Fields a and c: a = bits 10..15 of the low half, c = bits 6..11 of the high half.
    __m128i ac = _mm_mulhi_epu16(_mm_and_si128(in, maskAC), mulAC);
    // Fields b and d: shifted up by 8 and by 0 within their halves.
    __m128i bd = _mm_mullo_epi16(_mm_and_si128(in, maskBD), mulBD);
    __m128i idx = _mm_or_si128(ac, bd);  // one 6-bit value a byte
    // Range: 0 for A-Z (idx < 26), 1 for a-z, 2..11 for digits, 12 for '+', 13 for '/'.
    __m128i range = _mm_subs_epu8(idx, _mm_set1_epi8(51));
    __m128i lower = _mm_cmpgt_epi8(idx, _mm_set1_epi8(25));
    range = _mm_sub_epi8(range, lower);  // lower is -1 where idx >= 26
    __m128i out = _mm_add_epi8(idx, _mm_shuffle_epi8(offsets, range));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), out);
  }
  return i;
}

bool haveSsse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}
#endif

}  // namespace

void encodeBase64(std::string_view src, std::string& out) {
  std::size_t at = out.size();
  out.resize(at + (src.size() + 2) / 3 * 4);
  encodeBase64To(src, out.data() + at);
}

std::size_t encodeBase64To(std::string_view src, char* o) {
  char* start = o;
  const auto* p = reinterpret_cast<const unsigned char*>(src.data());
  std::size_t i = 0;
#ifdef ORVANE_BASE64_SSSE3
  if (haveSsse3()) {
    i = encodeSsse3(p, src.size(), o);
    o += i / 3 * 4;
  }
#endif
  return static_cast<std::size_t>(encodeScalar(p, src.size(), i, o) - start);
}

util::Result<std::string> decodeBase64(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  while (true) {
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    std::size_t dlen = 4;
    bool end = false;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        return corrupt(si - j);
      }
      char in = src[si++];
      std::uint8_t v = kMap[static_cast<unsigned char>(in)];
      if (v != 0xff) {
        dbuf[j] = v;
        continue;
      }
      if (isLineEnd(in)) {
        --j;
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      // Padding: only after two or three symbols, and nothing but line ends after it.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && isLineEnd(src[si])) ++si;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && isLineEnd(src[si])) ++si;
      if (si < src.size()) return corrupt(si);
      dlen = j;
      end = true;
      break;
    }
    std::uint32_t val = (std::uint32_t{dbuf[0]} << 18) | (std::uint32_t{dbuf[1]} << 12) |
                        (std::uint32_t{dbuf[2]} << 6) | dbuf[3];
    char b[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8), static_cast<char>(val)};
    if (dlen == 4) {
      out.append(b, 3);
    } else {
      out.append(b, dlen - 1);
    }
    if (end) return out;
  }
}

}  // namespace tools
