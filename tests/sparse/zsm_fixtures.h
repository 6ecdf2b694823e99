// Builders and dense references for the tests of the sparse matrix package.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "qor/sparse/zsm.h"
#include "qor_test.h"

namespace zsmtest {

struct Entry {
  int64_t i, j;
  double v;
};

inline ZsmContext& context() {
  static ZsmContext c;
  static bool done = (zsminit(&c, nullptr), true);
  (void)done;
  return c;
}

inline double nan() { return std::nan(""); }

// A closed symmetric AVL matrix of order n from upper-triangle entries.
inline void symmetricAvl(ZsmMatrix* m, int64_t n, const std::vector<Entry>& e, bool close = true) {
  ASSERT_EQ(zsmnew(&context(), m, ZSM_SYMMETRIC, ZSM_AVL), 0);
  ASSERT_EQ(zsmresize(m, n, n), 0);
  for (const Entry& x : e) ASSERT_EQ(zsmassign(m, x.i, x.j, 1, x.v), 0);
  if (close) {
    ASSERT_EQ(zsmclose(m, nan()), 0);
  }
}

// The full dense form of a symmetric matrix given by upper entries.
inline std::vector<double> fullOf(int64_t n, const std::vector<Entry>& e) {
  std::vector<double> a((size_t)(n * n), 0.0);
  for (const Entry& x : e) {
    a[x.i * n + x.j] += x.v;
    if (x.i != x.j) a[x.j * n + x.i] += x.v;
  }
  return a;
}

// A random symmetric pattern with every diagonal: density of the strict upper
// triangle, optional dense rows and disconnected blocks; diagonally dominant
// values (positive definite).
inline std::vector<Entry> randomPattern(int64_t n, double density, int denseRows, int parts, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::vector<std::pair<int64_t, double>>> rows((size_t)n);
  const int64_t block = (n + parts - 1) / parts;
  const int64_t perRow = (int64_t)std::ceil(density * (double)n);
  std::vector<double> diag((size_t)n, 1.0);
  auto add = [&](int64_t i, int64_t j) {
    if (i == j) return;
    if (i > j) std::swap(i, j);
    if (i / block != j / block) return;
    const double v = -u(rng);
    rows[i].push_back({j, v});
    diag[i] += -v;
    diag[j] += -v;
  };
  for (int64_t i = 0; i < n; i++) {
    const int64_t b0 = (i / block) * block, b1 = std::min(n, b0 + block);
    for (int64_t k = 0; k < perRow / 2 + 1; k++)
      if (u(rng) < 0.9) add(i, b0 + (int64_t)(u(rng) * (double)(b1 - b0)));
  }
  for (int d = 0; d < denseRows; d++) {
    const int64_t r = (int64_t)(u(rng) * (double)n);
    const int64_t b0 = (r / block) * block, b1 = std::min(n, b0 + block);
    for (int64_t j = b0; j < b1; j++)
      if (u(rng) < 0.6) add(r, j);
  }
  std::vector<Entry> e;
  for (int64_t i = 0; i < n; i++) {
    std::sort(rows[i].begin(), rows[i].end());
    e.push_back({i, i, diag[i]});
    int64_t last = -1;
    for (auto& p : rows[i]) {
      if (p.first == last) {
        e.back().v += p.second;
        continue;
      }
      e.push_back({i, p.first, p.second});
      last = p.first;
    }
  }
  return e;
}

// Z'Z of a random incidence design with two crossed factors (a levels, b
// levels, obs rows): positive semidefinite of rank a + b - 1.
inline std::vector<Entry> crossedZtZ(int64_t a, int64_t b, int64_t obs, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const int64_t n = a + b;
  std::vector<double> full((size_t)(n * n), 0.0);
  for (int64_t r = 0; r < obs; r++) {
    const int64_t i = (int64_t)(rng() % (uint64_t)a), j = a + (int64_t)(rng() % (uint64_t)b);
    full[i * n + i] += 1;
    full[j * n + j] += 1;
    full[i * n + j] += 1;
  }
  std::vector<Entry> e;
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = i; j < n; j++)
      if (i == j || full[i * n + j] != 0) e.push_back({i, j, full[i * n + j]});
  return e;
}

inline double relDiff(double a, double b) { return std::fabs(a - b) / std::max(1.0, std::fabs(b)); }

}  // namespace zsmtest
