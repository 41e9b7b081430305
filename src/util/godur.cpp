#include "util/godur.h"

namespace util {

namespace {

// Writes the low `prec` decimal digits of v as a fraction (".125"), trailing zeros and a bare
// point left out, in front of `out`; returns v without those digits.
std::uint64_t prependFrac(std::string& out, std::uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void prependInt(std::string& out, std::uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string goDuration(std::int64_t nanoseconds) {
  bool neg = nanoseconds < 0;
  // Negating through unsigned keeps the most negative value representable.
  std::uint64_t u = static_cast<std::uint64_t>(nanoseconds);
  if (neg) u = ~u + 1;

  std::string out;
  constexpr std::uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1000) {
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFrac(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    u = prependFrac(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace util
