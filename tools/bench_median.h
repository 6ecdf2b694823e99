// The median wall time of five runs of a function, for the benchmarks.
#pragma once
#include <algorithm>
#include <chrono>
#include <vector>

namespace benchtime {

template <class F>
double median5(F f) {
  std::vector<double> t;
  for (int k = 0; k < 5; k++) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[2];
}

// The median over five runs of the time per call, each run repeating the
// function as often as fits about 10 ms (at most 1000 calls; once when one
// call takes longer), so that a call of microseconds is not the clock's.
template <class F>
double median5PerCall(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const double once = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const int calls = once >= 0.01 ? 1 : once * 1000 <= 0.01 ? 1000 : (int)(0.01 / once);
  return median5([&] {
    for (int k = 0; k < calls; k++) f();
  }) / calls;
}

}  // namespace benchtime
