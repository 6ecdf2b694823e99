/*
 * Computes reference values for statistical tests from first principles: tail probabilities of the
 * F and chi-square distributions, sums of squares of a two-way layout, and exact F tests for
 * repeated measures at four ages. The layout tests refit by least squares with different sets of
 * columns and take differences of the residual sums of squares. The repeated-measures tests pool a
 * covariance matrix within two groups and put mean contrasts through a quadratic form in its
 * inverse. No state is kept between calls, and the matrices are dense and stored row by row.
 */
#include "ls_reference.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace inftest {

namespace {

using Mat = std::vector<double>;

// Evaluates the continued fraction of the incomplete beta function by the modified Lentz method,
// taking an even and an odd term in each round. Replacing near-zero denominators by tiny keeps the
// divisions finite.
double betaFraction(double a, double b, double x) {
  const double tiny = 1e-300;
  double c = 1, d = 1 - (a + b) * x / (a + 1);
  d = std::fabs(d) < tiny ? 1 / tiny : 1 / d;
  double h = d;
  for (int m = 1; m < 400; ++m) {
    double m2 = 2.0 * m;
    double aa = m * (b - m) * x / ((a + m2 - 1) * (a + m2));
    d = 1 + aa * d;
    d = std::fabs(d) < tiny ? 1 / tiny : 1 / d;
    c = 1 + aa / c;
    c = std::fabs(c) < tiny ? tiny : c;
    h *= d * c;
    aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1));
    d = 1 + aa * d;
    d = std::fabs(d) < tiny ? 1 / tiny : 1 / d;
    c = 1 + aa / c;
    c = std::fabs(c) < tiny ? tiny : c;
    double del = d * c;
    h *= del;
    // The bound is below the spacing of doubles next to 1, so the loop ends early only once del
    // rounds to exactly 1; otherwise it runs all 399 rounds.
    if (std::fabs(del - 1) < 1e-16) break;
  }
  return h;
}

double regularizedBeta(double a, double b, double x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x));
  // The fraction converges quickly only below this cutoff. Above it the symmetry I_x(a,b) = 1 -
  // I_(1-x)(b,a) is used, and front is unchanged by the swap. With a = b = 1 the cutoff is 0.5, so
  // x = 0.8 is computed as 1 - 0.2.
  if (x < (a + 1) / (a + b + 2)) return front * betaFraction(a, b, x) / a;
  return 1 - front * betaFraction(b, a, 1 - x) / b;
}

}  // namespace

double fTail(double f, double d1, double d2) { return regularizedBeta(d2 / 2, d1 / 2, d2 / (d2 + d1 * f)); }

// Uses the finite sums that exist for whole k. For even k it is exp(-h) times the first k/2 terms
// of the series of exp(h), so k = 4 gives exp(-h)(1 + h).
double chiTail(double x, int k) {
  double h = x / 2, s = 0;
  if (k % 2 == 0) {
    double term = 1;
    for (int i = 0; i < k / 2; ++i) {
      if (i > 0) term *= h / i;
      s += term;
    }
    return std::exp(-h) * s;
  }
  // Odd k starts from the one-df tail erfc(sqrt(h)) and adds one term for each further two df; k =
  // 1 adds none.
  double term = std::sqrt(h) / std::tgamma(1.5);
  for (int i = 1; i <= (k - 1) / 2; ++i) {
    s += term;
    term *= h / (i + 0.5);
  }
  return std::erfc(std::sqrt(h)) + std::exp(-h) * s;
}

// Modified Gram-Schmidt: each column is copied, stripped of the directions already kept, and
// normalized. The rank is the number of directions left, so redundant columns are allowed.
LsFit leastSquares(const std::vector<Mat>& columns, const Mat& y) {
  std::vector<Mat> q;
  for (Mat c : columns) {
    double before = 0;
    for (double v : c) before += v * v;
    for (const Mat& u : q) {
      double d = 0;
      for (size_t i = 0; i < c.size(); ++i) d += u[i] * c[i];
      for (size_t i = 0; i < c.size(); ++i) c[i] -= d * u[i];
    }
    double n = 0;
    for (double v : c) n += v * v;
    // A column whose remaining squared length is negligible depends on earlier ones and adds no
    // rank. The floor of 1 also drops an all-zero column.
    if (n <= 1e-18 * std::max(before, 1.0)) continue;
    n = std::sqrt(n);
    for (double& v : c) v /= n;
    q.push_back(c);
  }
  Mat r = y;
  for (const Mat& u : q) {
    double d = 0;
    for (size_t i = 0; i < r.size(); ++i) d += u[i] * r[i];
    for (size_t i = 0; i < r.size(); ++i) r[i] -= d * u[i];
  }
  double rss = 0;
  for (double v : r) rss += v * v;
  return {rss, (int)q.size()};
}

TypeTests warpbreaksTypeTests(const std::vector<std::string>& wool, const std::vector<std::string>& tension,
                              const Mat& y) {
  size_t n = y.size();
  auto indicator = [&](const std::vector<std::string>& v, const std::string& level) {
    Mat c(n);
    for (size_t i = 0; i < n; ++i) c[i] = v[i] == level;
    return c;
  };
  auto sumToZero = [&](const std::vector<std::string>& v, const std::string& level, const std::string& last) {
    Mat c(n);
    for (size_t i = 0; i < n; ++i) c[i] = v[i] == level ? 1 : v[i] == last ? -1 : 0;
    return c;
  };
  auto product = [&](const Mat& a, const Mat& b) {
    Mat c(n);
    for (size_t i = 0; i < n; ++i) c[i] = a[i] * b[i];
    return c;
  };
  auto cat = [](std::initializer_list<std::vector<Mat>> parts) {
    std::vector<Mat> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Mat one(n, 1.0);
  std::vector<Mat> W{indicator(wool, "A"), indicator(wool, "B")};
  std::vector<Mat> T{indicator(tension, "L"), indicator(tension, "M"), indicator(tension, "H")};
  std::vector<Mat> WT;
  for (const Mat& a : W)
    for (const Mat& b : T) WT.push_back(product(a, b));
  TypeTests out;
  LsFit full = leastSquares(cat({{one}, W, T, WT}), y);
  out.dfError = (double)n - full.rank;
  out.mse = full.rss / out.dfError;
  auto& t = out.byType;
  // Type 1 adds the effects in order, each taking the drop in residual sum of squares and the gain
  // in rank.
  LsFit f0 = leastSquares({one}, y), f1 = leastSquares(cat({{one}, W}), y), f2 = leastSquares(cat({{one}, W, T}), y);
  t[1]["wool"] = {f0.rss - f1.rss, double(f1.rank - f0.rank)};
  t[1]["tension"] = {f1.rss - f2.rss, double(f2.rank - f1.rank)};
  t[1]["wool*tension"] = {f2.rss - full.rss, double(full.rank - f2.rank)};
  LsFit onlyT = leastSquares(cat({{one}, T}), y);
  t[2]["wool"] = {onlyT.rss - f2.rss, double(f2.rank - onlyT.rank)};
  // Tension already enters after wool in the sequential fits, so both types agree for it.
  t[2]["tension"] = t[1]["tension"];
  t[2]["wool*tension"] = t[1]["wool*tension"];
  // Sum-to-zero coding: the same column space, each effect's columns dropped in turn.
  std::vector<Mat> sw{sumToZero(wool, "A", "B")}, st{sumToZero(tension, "L", "H"), sumToZero(tension, "M", "H")};
  // Indicator products would span the main effects, and dropping a main effect would then change
  // nothing. Sum-to-zero products do not; tension level H is coded (-1, -1).
  std::vector<Mat> swt{product(sw[0], st[0]), product(sw[0], st[1])};
  double sFull = leastSquares(cat({{one}, sw, st, swt}), y).rss;
  // The fixed df of 1, 2 and 2 hold when all six cells have data.
  t[3]["wool"] = {leastSquares(cat({{one}, st, swt}), y).rss - sFull, 1};
  t[3]["tension"] = {leastSquares(cat({{one}, sw, swt}), y).rss - sFull, 2};
  t[3]["wool*tension"] = {leastSquares(cat({{one}, sw, st}), y).rss - sFull, 2};
  return out;
}

}  // namespace inftest

namespace inftest {

namespace {

// x' M^-1 x of a small symmetric positive definite M by Gaussian elimination.
double inverseForm(Mat M, Mat x, int n) {
  // M and x are copies, so elimination leaves the caller's data alone. Positive definiteness keeps
  // the pivots positive, so no row exchanges are needed.
  Mat z = x;
  for (int k = 0; k < n; ++k)
    for (int i = k + 1; i < n; ++i) {
      double f = M[(size_t)i * n + k] / M[(size_t)k * n + k];
      for (int j = k; j < n; ++j) M[(size_t)i * n + j] -= f * M[(size_t)k * n + j];
      z[i] -= f * z[k];
    }
  for (int i = n - 1; i >= 0; --i) {
    for (int j = i + 1; j < n; ++j) z[i] -= M[(size_t)i * n + j] * z[j];
    z[i] /= M[(size_t)i * n + i];
  }
  double s = 0;
  for (int i = 0; i < n; ++i) s += x[i] * z[i];
  return s;
}

}  // namespace

ProfileTests orthodontProfileTests(const std::vector<std::string>& subject, const std::vector<std::string>& sex,
                                   const Mat& age, const Mat& y) {
  std::map<std::string, Mat> wide;
  std::map<std::string, bool> male;
  for (size_t r = 0; r < y.size(); ++r) {
    Mat& w = wide[subject[r]];
    w.resize(4);
    // Ages 8, 10, 12 and 14 map to positions 0 to 3; age 12 gives (12 - 8) / 2 = 2. Other ages
    // have no place in the row.
    w[(size_t)((age[r] - 8) / 2)] = y[r];
    male[subject[r]] = sex[r] == "Male";
  }
  Mat mean[2] = {Mat(4, 0.0), Mat(4, 0.0)};
  double count[2] = {0, 0};
  for (const auto& [id, w] : wide) {
    int g = male[id];
    count[g] += 1;
    for (int j = 0; j < 4; ++j) mean[g][j] += w[j];
  }
  for (int g = 0; g < 2; ++g)
    for (double& v : mean[g]) v /= count[g];
  ProfileTests out;
  out.subjects = (int)wide.size();
  out.nu = (double)wide.size() - 2;
  const double nu = out.nu;
  Mat& S = out.S;
  S.assign(16, 0.0);
  for (const auto& [id, w] : wide) {
    const Mat& m = mean[male[id] ? 1 : 0];
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) S[i * 4 + j] += (w[i] - m[i]) * (w[j] - m[j]) / nu;
  }
  // e_i' S^-1 e_j by polarization of the quadratic form.
  out.Sinv.assign(16, 0.0);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      Mat sum(4, 0.0), dif(4, 0.0);
      sum[i] += 1;
      sum[j] += 1;
      dif[i] += 1;
      dif[j] -= 1;
      // For i equal to j, sum is 2e_i and its form is four times the diagonal element, while dif
      // is zero and is skipped.
      out.Sinv[i * 4 + j] = (inverseForm(S, sum, 4) - (i == j ? 0.0 : inverseForm(S, dif, 4))) / 4;
    }
  // Successive differences of the ages.
  auto contrast = [](const Mat& v) { return Mat{v[0] - v[1], v[1] - v[2], v[2] - v[3]}; };
  Mat CSC(9);
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      double s = 0;
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) s += ((i == a) - (i == a + 1)) * S[i * 4 + j] * ((j == b) - (j == b + 1));
      CSC[a * 3 + b] = s;
    }
  // The difference of the group means has covariance h S and their average h/4 S, hence the
  // different divisors below.
  double h = 1 / count[0] + 1 / count[1];
  Mat diff(4), avg(4);
  for (int j = 0; j < 4; ++j) {
    diff[j] = mean[1][j] - mean[0][j];
    avg[j] = (mean[1][j] + mean[0][j]) / 2;
  }
  // Hotelling's T^2 on three contrasts becomes F with 3 and nu - 2 df through (nu - 2) / (3 nu);
  // 27 subjects give nu = 25 and the factor 23/75.
  out.exactF["age"] = inverseForm(CSC, contrast(avg), 3) / (h / 4) * (nu - 2) / (3 * nu);
  out.exactF["age*Sex"] = inverseForm(CSC, contrast(diff), 3) / h * (nu - 2) / (3 * nu);
  return out;
}

}  // namespace inftest
