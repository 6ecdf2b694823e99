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

}  // namespace benchtime
