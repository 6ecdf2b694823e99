#include "ls_reference.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace inftest {

namespace {

using Mat = std::vector<double>;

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
    if (std::fabs(del - 1) < 1e-16) break;
  }
  return h;
}

double regularizedBeta(double a, double b, double x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x));
  if (x < (a + 1) / (a + b + 2)) return front * betaFraction(a, b, x) / a;
  return 1 - front * betaFraction(b, a, 1 - x) / b;
}

}  // namespace

double fTail(double f, double d1, double d2) { return regularizedBeta(d2 / 2, d1 / 2, d2 / (d2 + d1 * f)); }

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
  double term = std::sqrt(h) / std::tgamma(1.5);
  for (int i = 1; i <= (k - 1) / 2; ++i) {
    s += term;
    term *= h / (i + 0.5);
  }
  return std::erfc(std::sqrt(h)) + std::exp(-h) * s;
}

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
  LsFit f0 = leastSquares({one}, y), f1 = leastSquares(cat({{one}, W}), y), f2 = leastSquares(cat({{one}, W, T}), y);
  t[1]["wool"] = {f0.rss - f1.rss, double(f1.rank - f0.rank)};
  t[1]["tension"] = {f1.rss - f2.rss, double(f2.rank - f1.rank)};
  t[1]["wool*tension"] = {f2.rss - full.rss, double(full.rank - f2.rank)};
  LsFit onlyT = leastSquares(cat({{one}, T}), y);
  t[2]["wool"] = {onlyT.rss - f2.rss, double(f2.rank - onlyT.rank)};
  t[2]["tension"] = t[1]["tension"];
  t[2]["wool*tension"] = t[1]["wool*tension"];
  // Sum-to-zero coding: the same column space, each effect's columns dropped in turn.
  std::vector<Mat> sw{sumToZero(wool, "A", "B")}, st{sumToZero(tension, "L", "H"), sumToZero(tension, "M", "H")};
  std::vector<Mat> swt{product(sw[0], st[0]), product(sw[0], st[1])};
  double sFull = leastSquares(cat({{one}, sw, st, swt}), y).rss;
  t[3]["wool"] = {leastSquares(cat({{one}, st, swt}), y).rss - sFull, 1};
  t[3]["tension"] = {leastSquares(cat({{one}, sw, swt}), y).rss - sFull, 2};
  t[3]["wool*tension"] = {leastSquares(cat({{one}, sw, st}), y).rss - sFull, 2};
  return out;
}

}  // namespace inftest
