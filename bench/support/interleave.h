// Candidate against reference, timed in alternating rounds (A B A B ...), so that both see the
// same machine state; the figure is the median of the per-round ratios with its spread. Timing
// the two at different moments let a busy neighbour move a ratio by half its value.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace benchsupport {

struct ratioStats {
  double median = 0, p10 = 0, p90 = 0;      // candidate time / reference time, per round
  double candidateUs = 0, referenceUs = 0;  // median time of one call
  int rounds = 0;
};

namespace detail {
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(at);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

template <class F>
double timeCalls(F& f, int calls) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
         calls;
}
}  // namespace detail

// Each round times `calls` calls of the candidate, then as many of the reference; the order
// flips every round so neither always runs second (warm caches, turbo states).
template <class A, class B>
ratioStats interleave(A&& candidate, B&& reference, int rounds, int calls) {
  std::vector<double> ratios, a, b;
  candidate();  // warm-up: first-touch page faults and lazy set-up are not the figure
  reference();
  for (int r = 0; r < rounds; ++r) {
    double ta, tb;
    if (r % 2 == 0) {
      ta = detail::timeCalls(candidate, calls);
      tb = detail::timeCalls(reference, calls);
    } else {
      tb = detail::timeCalls(reference, calls);
      ta = detail::timeCalls(candidate, calls);
    }
    a.push_back(ta);
    b.push_back(tb);
    ratios.push_back(tb > 0 ? ta / tb : 0);
  }
  ratioStats s;
  s.median = detail::quantile(ratios, 0.5);
  s.p10 = detail::quantile(ratios, 0.1);
  s.p90 = detail::quantile(ratios, 0.9);
  s.candidateUs = detail::quantile(a, 0.5);
  s.referenceUs = detail::quantile(b, 0.5);
  s.rounds = rounds;
  return s;
}

inline void printRatio(const char* label, const ratioStats& s, const char* reference) {
  std::printf("%-40s %5.2fx (p10 %.2f, p90 %.2f; %d rounds) %9.1f us vs %9.1f us %s\n", label,
              s.median, s.p10, s.p90, s.rounds, s.candidateUs, s.referenceUs, reference);
}

}  // namespace benchsupport
