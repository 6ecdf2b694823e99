// Pairwise differences of independent means of equal variance: with the
// means standardized, |T_ij| < x means |Z_i - Z_j| < d = x sqrt(2) s, s the
// ratio of the estimated to the true standard deviation. For a clique Q of
// means the event is that their range is below d: conditioned on its
// smallest member m, every other lies in [m, m + d]. One more mean a joined
// to the part U of Q narrows the interval of each member of U to
// [a - d, a + d]; a is integrated outside, s outside that. A pair b, c
// with leaves (a path of four, say) is integrated over b and c. Groups of
// means with no pair between them are independent given s.
#include "extensions/mc_mean_pairs.h"

#include <algorithm>
#include <cmath>

#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/elementary_functions.h"
#include "qor/distributions/gauss_kronrod.h"
#include "qor/distributions/normal.h"

namespace qor::host::mc {

namespace {

const double kLimit = 9.0;  // |z| beyond which the normal density is below 1e-17

const double* const kXgk = kKronrod15Nodes;
const double* const kWgk = kKronrod15Weights;
const double* const kWg = kGauss7Weights;

// Adaptive Gauss-Kronrod on [a, b] to the absolute error tol.
template <class F>
double Adapt(const F& f, double a, double b, double tol, int depth = 0) {
  const double c = 0.5 * (a + b), h = 0.5 * (b - a), fc = f(c);
  double rk = fc * kWgk[7], rg = fc * kWg[3];
  for (int j = 0; j < 7; j++) {
    const double x = h * kXgk[j], f1 = f(c - x), f2 = f(c + x);
    rk += kWgk[j] * (f1 + f2);
    if (j % 2 == 1) rg += kWg[j / 2] * (f1 + f2);
  }
  if (std::fabs((rk - rg) * h) <= tol || depth >= 30) return rk * h;
  return Adapt(f, a, c, tol * 0.6, depth + 1) + Adapt(f, c, b, tol * 0.6, depth + 1);
}

// The integral over the pieces between sorted breakpoints, within [-kLimit, kLimit].
template <class F>
double Pieces(const F& f, std::vector<double> br, double tol) {
  for (double& v : br) v = std::min(kLimit, std::max(-kLimit, v));
  std::sort(br.begin(), br.end());
  double s = 0.0;
  for (size_t i = 0; i + 1 < br.size(); i++)
    if (br[i + 1] > br[i]) s += Adapt(f, br[i], br[i + 1], tol / (br.size() - 1));
  return s;
}

double IntPower(double b, int k) {
  double r = 1.0;
  for (; k > 0; k >>= 1, b *= b)
    if (k & 1) r *= b;
  return r;
}

double Density(double z) { return 0.3989422804014327 * std::exp(-0.5 * z * z); }

// A connected group of means: a clique of n, and when joined one more mean
// joined to u of them; or (leaves) a pair b, c with further means joined to
// b alone, to c alone or to both, and to nothing else.
struct Shape {
  int n = 0, u = 0;
  bool joined = false;
  bool leaves = false;
  int toB = 0, toC = 0, toBoth = 0;
};

// The shape of the group of members; false when it has none of the forms.
bool ShapeOf(const std::vector<char>& adj, int v, const std::vector<int>& members, Shape* out) {
  const int size = (int)members.size();
  auto joinedTo = [&](int p, int q) { return adj[(size_t)members[p] * v + members[q]] != 0; };
  // Without the candidate (or none: -1), are the others a clique?
  auto cliqueWithout = [&](int cand) {
    for (int p = 0; p < size; p++)
      for (int q = p + 1; q < size; q++)
        if (p != cand && q != cand && !joinedTo(p, q)) return false;
    return true;
  };
  out->joined = false;
  out->n = size;
  out->u = 0;
  if (cliqueWithout(-1)) return true;
  // The extra mean is one of the first two means not joined to each other.
  for (int i = 0; i < size; i++)
    for (int j = i + 1; j < size; j++)
      if (!joinedTo(i, j)) {
        for (int cand : {i, j})
          if (cliqueWithout(cand)) {
            out->joined = true;
            out->n = size - 1;
            for (int q = 0; q < size; q++) out->u += q != cand && joinedTo(cand, q);
            return true;
          }
        i = j = size;  // neither: try the pair with leaves
      }
  // A pair whose every other member is joined to it alone.
  for (int b = 0; b < size; b++)
    for (int c = b + 1; c < size; c++) {
      if (!joinedTo(b, c)) continue;
      int toB = 0, toC = 0, toBoth = 0;
      bool fits = true;
      for (int w = 0; w < size && fits; w++) {
        if (w == b || w == c) continue;
        for (int w2 = 0; w2 < size && fits; w2++)
          if (w2 != b && w2 != c && w2 != w && joinedTo(w, w2)) fits = false;
        const bool jb = joinedTo(w, b), jc = joinedTo(w, c);
        toBoth += jb && jc;
        toB += jb && !jc;
        toC += jc && !jb;
      }
      if (!fits) continue;
      out->joined = false;
      out->leaves = true;
      out->n = 2;
      out->toB = toB;
      out->toC = toC;
      out->toBoth = toBoth;
      return true;
    }
  return false;
}

// P(|Z_i - Z_j| < d over the pairs of one group).
double NormalProbability(const Shape& shape, double d, double tol) {
  const int n = shape.n, u = shape.u;
  if (shape.leaves) {
    // A leaf of b lies within d of b, one of both within d of the nearer end.
    auto near = [&](double z) { return zprbnrm(z + d) - zprbnrm(z - d); };
    auto outer = [&](double b) {
      const double gb = IntPower(near(b), shape.toB);
      auto inner = [&](double c) {
        const double both = std::max(0.0, zprbnrm(std::min(b, c) + d) - zprbnrm(std::max(b, c) - d));
        return Density(c) * IntPower(near(c), shape.toC) * IntPower(both, shape.toBoth);
      };
      return Density(b) * gb * Pieces(inner, {b - d, b, b + d}, tol);
    };
    return Pieces(outer, {-kLimit, -3.0, -1.0, 0.0, 1.0, 3.0, kLimit}, tol);
  }
  if (!shape.joined) {
    auto f = [&](double m) { return n * Density(m) * IntPower(zprbnrm(m + d) - zprbnrm(m), n - 1); };
    return Pieces(f, {-kLimit, -d, 0.0, kLimit}, tol);
  }
  auto outer = [&](double a) {
    auto inner = [&](double m) {
      const double A = std::max(0.0, zprbnrm(std::min(m + d, a + d)) - zprbnrm(std::max(m, a - d)));
      const double B = zprbnrm(m + d) - zprbnrm(m);
      double v = 0.0;
      // The smallest of the clique is a neighbour of a (then itself within d of a) or not.
      if (u > 0 && std::fabs(m - a) < d) v += u * IntPower(A, u - 1) * IntPower(B, n - u);
      if (n > u) v += (n - u) * IntPower(A, u) * IntPower(B, n - u - 1);
      return Density(m) * v;
    };
    return Density(a) * Pieces(inner, {-kLimit, a - 2.0 * d, a - d, a, a + d, kLimit}, tol);
  };
  return Pieces(outer, {-kLimit, -3.0, -1.0, 0.0, 1.0, 3.0, kLimit}, tol);
}

}  // namespace

double MeanPairsExceedance(const std::vector<std::pair<int, int>>& pairs, double x, double df) {
  if (std::isnan(x)) return -1.0;
  if (!(x > 0.0)) return 1.0;  // every |T| is at least 0
  // The means the pairs use, and their adjacency.
  std::vector<int> means;
  for (const auto& p : pairs) {
    means.push_back(p.first);
    means.push_back(p.second);
  }
  std::sort(means.begin(), means.end());
  means.erase(std::unique(means.begin(), means.end()), means.end());
  const int v = (int)means.size();
  if (v < 2 || v > 24) return -1.0;
  std::vector<char> adj((size_t)v * v, 0);
  for (const auto& p : pairs) {
    const int i = (int)(std::lower_bound(means.begin(), means.end(), p.first) - means.begin());
    const int j = (int)(std::lower_bound(means.begin(), means.end(), p.second) - means.begin());
    if (i == j) return -1.0;
    adj[(size_t)i * v + j] = adj[(size_t)j * v + i] = 1;
  }
  // The connected groups of means, each a clique or a clique with one
  // more mean joined to some of it; given s the groups are independent.
  std::vector<int> group(v, -1);
  std::vector<Shape> shapes;
  for (int start = 0; start < v; start++) {
    if (group[start] >= 0) continue;
    std::vector<int> members{start};
    group[start] = (int)shapes.size();
    for (size_t at = 0; at < members.size(); at++)
      for (int q = 0; q < v; q++)
        if (adj[(size_t)members[at] * v + q] && group[q] < 0) {
          group[q] = group[start];
          members.push_back(q);
        }
    Shape shape;
    if (!ShapeOf(adj, v, members, &shape)) return -1.0;
    shapes.push_back(shape);
  }
  // Gauss-Kronrod's error estimate is far above the error on these smooth pieces
  // (1e-7 asked gives about 1e-13 on the p-value).
  const double tol = 1e-7;
  auto normal = [&](double d) {
    double prob = 1.0;
    for (const Shape& sh : shapes) prob *= NormalProbability(sh, d, tol);
    return prob;
  };
  if (!(std::isfinite(df) && df > 0.0)) return std::max(0.0, 1.0 - normal(x * std::sqrt(2.0)));
  // s = sqrt(chi2_df / df), h = df / 2: log density
  //   (h log h - lgamma(h) - h) + h (1 + 2 log s - s^2) + log(2 / s),
  // with the first term by Stirling's series and the second from s - 1, so
  // that a large df loses no digits to cancellation.
  const double h = df / 2.0;
  const double lead = h < 10.0 ? h * std::log(h) - zlgamma(h) - h
                               : 0.5 * std::log(h / (2.0 * M_PI)) - 1.0 / (12.0 * h) + 1.0 / (360.0 * h * h * h) -
                                     1.0 / (1260.0 * std::pow(h, 5));
  auto density = [&](double s) {
    if (!(s > 0.0)) return 0.0;
    const double e = s - 1.0;
    return std::exp(lead + h * (2.0 * std::log1p(e) - 2.0 * e - e * e) + std::log(2.0 / s));
  };
  auto f = [&](double s) {
    const double w = density(s);
    if (!(w > 1e-300)) return 0.0;
    return w * (1.0 - normal(x * std::sqrt(2.0) * s));
  };
  // Breakpoints about the centre of s in its standard deviations (few df
  // skew it to the right), up to where no pair of the means differs by
  // d = 14 (below 1e-20).
  const double sd = 1.0 / std::sqrt(2.0 * df), sMax = 14.0 / (x * std::sqrt(2.0));
  std::vector<double> br{0.0};
  for (double z : {-8.0, -5.0, -3.0, -2.0, -1.0, 0.0, 1.0, 2.0, 3.0, 5.0, 8.0, 13.0, 21.0}) {
    const double v = std::min(1.0 + z * sd, sMax);
    if (v > br.back()) br.push_back(v);
  }
  if (sMax > br.back()) br.push_back(sMax);
  double s = 0.0;
  for (size_t i = 0; i + 1 < br.size(); i++) s += Adapt(f, br[i], br[i + 1], 1e-10 / br.size());
  return std::min(1.0, std::max(0.0, s));
}

}  // namespace qor::host::mc
