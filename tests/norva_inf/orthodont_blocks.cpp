/*
 * Builds 4 x 4 covariance blocks as closures over a parameter vector and places them under the
 * rows of a CSV file as a dense model. Three builders cover the shared forms, and the structure
 * table adds two blocks written out in full. A table entry supplies the block and held indices
 * that orthodont takes. orthodontChecks needs the finished model, since it averages the age column
 * that orthodont filled.
 */
#include "orthodont_blocks.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "qor_test.h"

namespace densekr {

// sqrt(v_i v_j) times a correlation of the positions a > b.
Block heterogeneous(std::function<cd(const std::vector<cd>&, int a, int b)> corr) {
  // The first four parameters must be the variances, so a correlation's own parameters start at
  // p[4]. corr is not called on the diagonal and gets the larger position first, which keeps the
  // block symmetric.
  return [corr](const std::vector<cd>& p) {
    CMat R(kAges * kAges);
    for (int i = 0; i < kAges; ++i)
      for (int j = 0; j < kAges; ++j)
        R[i * kAges + j] = i == j ? p[i] : std::sqrt(p[i] * p[j]) * corr(p, std::max(i, j), std::min(i, j));
    return R;
  };
}

// A correlation of the lag l, times the residual variance (the last parameter).
Block stationary(std::function<cd(const std::vector<cd>&, int l)> corr) {
  // corr sees lags 1 to 3 and not 0, so formulas with l - 1 or log(2 l) stay defined.
  return [corr](const std::vector<cd>& p) {
    CMat R(kAges * kAges);
    for (int i = 0; i < kAges; ++i)
      for (int j = 0; j < kAges; ++j) R[i * kAges + j] = p.back() * (i == j ? cd(1.0) : corr(p, std::abs(i - j)));
    return R;
  };
}

// A diagonal (one parameter or one per position) plus Lambda Lambda', the
// loadings row by row as a lower trapezoid of q columns.
Block factors(int diagonals, int q) {
  return [diagonals, q](const std::vector<cd>& p) {
    CMat L(kAges * q, 0.0);
    int at = diagonals;
    // Row r takes min(r + 1, q) loadings and the rest stay 0. With one diagonal parameter and q =
    // 2 the rows take 1, 2, 2 and 2, so p[1] to p[7] are read and L(2,1) is p[5].
    for (int r = 0; r < kAges; ++r)
      for (int c = 0; c <= std::min(r, q - 1); ++c) L[r * q + c] = p[at++];
    CMat R(kAges * kAges, 0.0);
    for (int i = 0; i < kAges; ++i)
      for (int j = 0; j < kAges; ++j) {
        for (int c = 0; c < q; ++c) R[i * kAges + j] += L[i * q + c] * L[j * q + c];
        if (i == j && diagonals > 0) R[i * kAges + j] += p[diagonals == 1 ? 0 : i];
      }
    return R;
  };
}

const std::vector<Structure>& repeatedStructures() {
  // The unr index runs row by row below the diagonal: (1,0) is p[4], (2,0) p[5], (2,1) p[6], (3,0)
  // p[7]. The pairs two or more apart are therefore 5, 7 and 8, the held list of unr(2). toep(2)
  // divides its covariance p[0] by p[1] because stationary multiplies by that last parameter
  // again.
  static const std::vector<Structure> all = {
      {"csh", heterogeneous([](const std::vector<cd>& p, int, int) { return p[4]; })},
      {"arh(1)", heterogeneous([](const std::vector<cd>& p, int a, int b) { return std::pow(p[4], a - b); })},
      // Rho, Gamma, Residual.
      {"arma(1,1)", stationary([](const std::vector<cd>& p, int l) { return p[1] * std::pow(p[0], l - 1); })},
      // Lag covariances, then the residual variance on the diagonal.
      {"toep",
       [](const std::vector<cd>& p) {
         CMat R(kAges * kAges);
         for (int i = 0; i < kAges; ++i)
           for (int j = 0; j < kAges; ++j) R[i * kAges + j] = i == j ? p[3] : p[std::abs(i - j) - 1];
         return R;
       }},
      // The ages lie 2 years apart.
      {"sp(pow)(age)", stationary([](const std::vector<cd>& p, int l) { return std::pow(p[0], 2 * l); })},
      {"ante(1)", heterogeneous([](const std::vector<cd>& p, int a, int b) {
         // The product of the adjacent correlations between the two positions: a = 3, b = 1 gives
         // p[5] * p[6].
         cd r = 1.0;
         for (int k = b; k < a; ++k) r *= p[4 + k];
         return r;
       })},
      {"fa(1)", factors(4, 1)},
      {"fa1(2)", factors(1, 2)},
      {"hf",
       [](const std::vector<cd>& p) {
         CMat R(kAges * kAges);
         for (int i = 0; i < kAges; ++i)
           for (int j = 0; j < kAges; ++j) R[i * kAges + j] = i == j ? p[i] : (p[i] + p[j]) / 2.0 - p[4];
         return R;
       }},
      {"toeph", heterogeneous([](const std::vector<cd>& p, int a, int b) { return p[4 + a - b - 1]; })},
      {"unr", heterogeneous([](const std::vector<cd>& p, int a, int b) { return p[4 + a * (a - 1) / 2 + b]; })},
      {"toeph(2)", heterogeneous([](const std::vector<cd>& p, int a, int b) { return a - b == 1 ? p[4] : cd(0.0); })},
      {"unr(2)",
       heterogeneous(
           [](const std::vector<cd>& p, int a, int b) { return a - b < 2 ? p[4 + a * (a - 1) / 2 + b] : cd(0.0); }),
       {5, 7, 8}},
      {"fa0(4)", factors(0, 4)},
      {"toep(2)", stationary([](const std::vector<cd>& p, int l) { return l == 1 ? p[0] / p[1] : cd(0.0); })},
      {"sp(exp)(age)", stationary([](const std::vector<cd>& p, int l) { return std::exp(-2.0 * l / p[0]); })},
      {"sp(gau)(age)",
       stationary([](const std::vector<cd>& p, int l) { return std::exp(-4.0 * l * l / (p[0] * p[0])); })},
      {"sp(expa)(age)",
       stationary([](const std::vector<cd>& p, int l) { return std::exp(-p[0] * std::pow(cd(2.0 * l), p[1])); })},
      {"sp(linl)(age)", stationary([](const std::vector<cd>& p, int l) { return 1.0 - p[0] * std::log(2.0 * l); })},
  };
  return all;
}

// The match is exact, case included. The pointer stays valid because the table is a static that is
// not changed.
const Structure* findStructure(const std::string& type) {
  for (const Structure& s : repeatedStructures())
    if (type == s.type) return &s;
  return nullptr;
}

Model orthodont(const std::string& path, const Block& block, const std::vector<int>& held) {
  auto rows = qortest::readCsvRows(path);
  Model d;
  d.p = kP;
  auto position = std::make_shared<std::vector<int>>();
  std::string last;
  for (size_t r = 1; r < rows.size(); ++r) {
    // A change of name opens a subject, so a child's rows must be contiguous. This comes before
    // the skip of missing responses, so a child without any response still has an empty entry.
    if (rows[r][2] != last) d.rowsOf.emplace_back();
    last = rows[r][2];
    if (rows[r][0].empty()) continue;
    const double age = std::stod(rows[r][1]), female = rows[r][3] == "Female" ? 1.0 : 0.0;
    for (double x : {1.0, age, female, age * female}) d.X.push_back(x);
    d.y.push_back(std::stod(rows[r][0]));
    // Ages 8, 10, 12 and 14 give positions 0 to 3.
    position->push_back((int)(age - 8) / 2);
    d.subject.push_back((int)d.rowsOf.size() - 1);
    d.rowsOf.back().push_back(d.n++);
  }
  d.held = held;
  // The closure shares ownership of the positions, which outlive this function. It ignores the
  // subject, so i and j must belong to the same child.
  d.element = [block, position](const std::vector<cd>& theta, int i, int j) {
    return block(theta)[(*position)[i] * kAges + (*position)[j]];
  };
  return d;
}

Checks orthodontChecks(const Model& d) {
  double age = 0.0;
  for (int i = 0; i < d.n; ++i) age += d.X[(size_t)i * kP + 1] / d.n;
  // The age row weighs the two slopes equally: Male's is b1 and Female's b1 + b3, so their mean is
  // b1 + 0.5 b3.
  return {{0, 1, 2, 4},
          {{"age", {0, 1, 0, 0.5}}, {"Sex", {0, 0, 1, 0}}, {"age*Sex", {0, 0, 0, 1}}},
          {0, 0, 1, 0, 0, 0, 0, 1},
          {{1, age, 1, age}, {1, age, 0, 0}},
          {{0, 0, 1, age}}};
}

}  // namespace densekr
