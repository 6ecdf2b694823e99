// The ranks by column of [X Z]'[X Z] from X'X and the random part by its
// nonzeros. Column j of the dense factor adds rank when the residual of
// column j of [X Z] on the earlier columns that add rank, v_j, passes tol
// times its diagonal; v_j does not depend on the order the earlier columns
// are taken in, so it is computed with the random columns first and X last:
// a sparse factor L of Z'Z in the columns' own order (no fill from X, which
// couples every column) and the p x p factor of S, X's crossproduct less its
// projection on the random columns taken so far. With d_j the residual of
// z_j on those columns and g_j = X' of that residual, v_j = d_j - g_j' S^-1
// g_j; a column that adds rank takes S down by g_j g_j' / d_j. X's own
// statuses are the dense factor's (X comes first there).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "inference/tvl_df_random.h"
#include "inference/tvl_sparse_crossproduct.h"

namespace {

// The elimination tree of the columns' pattern (rows i <= j of column j).
std::vector<int64_t> eliminationTree(const TvlSparseCrossproduct* c) {
  const int64_t m = c->m;
  std::vector<int64_t> parent((size_t)m, -1), ancestor((size_t)m, -1);
  for (int64_t k = 0; k < m; k++)
    for (int64_t e = c->start[(size_t)k]; e < c->start[(size_t)k + 1]; e++)
      for (int64_t i = c->row[(size_t)e]; i != -1 && i < k;) {
        const int64_t next = ancestor[(size_t)i];
        ancestor[(size_t)i] = k;
        if (next == -1) parent[(size_t)i] = k;
        i = next;
      }
  return parent;
}

// The columns of row k of L (its pattern, in an order the solve can take
// them in) into stack[top, m); returns top.
int64_t rowPattern(const TvlSparseCrossproduct* c, const std::vector<int64_t>& parent, int64_t k,
                   std::vector<int64_t>& mark, std::vector<int64_t>& stack) {
  int64_t top = c->m;
  mark[(size_t)k] = k;
  for (int64_t e = c->start[(size_t)k]; e < c->start[(size_t)k + 1]; e++) {
    int64_t i = c->row[(size_t)e], len = 0;
    for (; i != -1 && i < k && mark[(size_t)i] != k; i = parent[(size_t)i]) {
      stack[(size_t)len++] = i;
      mark[(size_t)i] = k;
    }
    while (len > 0) stack[(size_t)--top] = stack[(size_t)--len];
  }
  return top;
}

inline double& at(std::vector<double>& L, int64_t j, int64_t k) { return L[(size_t)(j * (j + 1) / 2 + k)]; }

// S = L L' less l l', with a = L^-1 l and alpha^2 = 1 - a'a given (the
// rotations of the standard downdate of a Cholesky factor). Rows and
// columns without rank stay 0.
void downdate(std::vector<double>& L, int64_t p, std::vector<double>& a, double alpha,
              std::vector<double>& cs, std::vector<double>& sn) {
  for (int64_t i = p - 1; i >= 0; i--) {
    const double scale = alpha + std::fabs(a[(size_t)i]);
    const double x = a[(size_t)i] / scale, y = alpha / scale, norm = std::sqrt(x * x + y * y);
    cs[(size_t)i] = y / norm;
    sn[(size_t)i] = x / norm;
    alpha = scale * norm;
  }
  for (int64_t j = 0; j < p; j++) {
    double carry = 0;
    for (int64_t i = j; i >= 0; i--) {
      double& r = at(L, j, i);
      const double t = cs[(size_t)i] * carry + sn[(size_t)i] * r;
      r = cs[(size_t)i] * r - sn[(size_t)i] * carry;
      carry = t;
    }
  }
}

// S kept beside its factor as a sum of two doubles per element: S = X'X
// less the g g' / d of the columns taken so far, each term rounded on its
// own scale (that of its column), so that S keeps the digits that the
// downdated factor loses against X'X.
struct ExactS {
  std::vector<double> hi, lo;
  void take(const std::vector<double>& g, double d, const char* xStatus, int64_t p) {
    for (int64_t j = 0; j < p; j++)
      for (int64_t e = 0; e <= j && xStatus[j] == '1'; e++) {
        if (xStatus[e] != '1') continue;
        const size_t at = (size_t)(j * (j + 1) / 2 + e);
        const double t = -(g[(size_t)j] * g[(size_t)e]) / d, sum = hi[at] + t, back = sum - hi[at];
        lo[at] += (hi[at] - (sum - back)) + (t - back);
        hi[at] = sum;
      }
  }
};

// v = d - g' S^-1 g with a factor of S made anew from ExactS, for a column
// whose fast v is near 0 against d: the fast one carries the rounding of the
// downdated factor, which is of the order of X'X and not of the column.
double exactResidual(const ExactS& S, const std::vector<double>& g, double d, const char* xStatus, int64_t p,
                     std::vector<double>& L, std::vector<double>& y) {
  for (size_t e = 0; e < S.hi.size(); e++) L[e] = S.hi[e] + S.lo[e];
  double v = d;
  for (int64_t j = 0; j < p; j++) {
    y[(size_t)j] = 0;
    if (xStatus[j] != '1') continue;
    double* Lj = L.data() + j * (j + 1) / 2;
    for (int64_t e = 0; e < j; e++) {
      if (xStatus[e] != '1') continue;
      const double* Le = L.data() + e * (e + 1) / 2;
      double r = Lj[e];
      for (int64_t i = 0; i < e; i++) r -= Lj[i] * Le[i];
      Lj[e] = r / Le[e];
    }
    double r = Lj[j];
    for (int64_t e = 0; e < j; e++) r -= xStatus[e] == '1' ? Lj[e] * Lj[e] : 0;
    if (!(r > 0)) return 0;
    Lj[j] = std::sqrt(r);
    double u = g[(size_t)j];
    for (int64_t e = 0; e < j; e++) u -= xStatus[e] == '1' ? Lj[e] * y[(size_t)e] : 0;
    y[(size_t)j] = u / Lj[j];
    v -= y[(size_t)j] * y[(size_t)j];
  }
  return v;
}

}  // namespace

extern "C" void tvlRankByColumnSparse(const double* xpx, const TvlSparseCrossproduct* c, double tol, char* status) {
  const int64_t p = c->p, m = c->m;
  std::vector<double> LX(xpx, xpx + p * (p + 1) / 2);
  if (p > 0) tvlRankByColumn(LX.data(), p, tol, status);
  if (m <= 0) return;
  char* zStatus = status + p;
  // The pattern of L: the count of each column's entries below the diagonal.
  const std::vector<int64_t> parent = eliminationTree(c);
  std::vector<int64_t> mark((size_t)m, -1), stack((size_t)m), count((size_t)m + 1, 0);
  for (int64_t k = 0; k < m; k++)
    for (int64_t t = rowPattern(c, parent, k, mark, stack); t < m; t++) count[(size_t)stack[(size_t)t] + 1]++;
  for (int64_t j = 0; j < m; j++) count[(size_t)j + 1] += count[(size_t)j];
  // Column j's entries below the diagonal at [count[j], fill[j]), by row.
  std::vector<int64_t> fill(count.begin(), count.end() - 1), rows((size_t)count[(size_t)m]);
  std::vector<double> values((size_t)count[(size_t)m]), diagonal((size_t)m, 0.0), lx((size_t)(m * p), 0.0);
  std::vector<double> x((size_t)m, 0.0), g((size_t)p), y((size_t)p), cs((size_t)p), sn((size_t)p);
  std::vector<int64_t> taken((size_t)m);
  std::vector<double> takenValue((size_t)m), work(LX), yExact((size_t)p);
  ExactS S;
  S.hi.assign(xpx, xpx + p * (p + 1) / 2);
  S.lo.assign(S.hi.size(), 0.0);
  std::fill(mark.begin(), mark.end(), -1);
  for (int64_t k = 0; k < m; k++) {
    double a = 0;
    for (int64_t e = c->start[(size_t)k]; e < c->start[(size_t)k + 1]; e++) {
      if (c->row[(size_t)e] == k) a = c->value[(size_t)e];
      else x[(size_t)c->row[(size_t)e]] = c->value[(size_t)e];
    }
    if (p > 0) std::memcpy(g.data(), c->zx.data() + k * p, sizeof(double) * (size_t)p);
    // Row k of L over the earlier columns that add rank, and d_k, g_k.
    double d = a;
    int64_t n = 0;
    for (int64_t t = rowPattern(c, parent, k, mark, stack); t < m; t++) {
      const int64_t i = stack[(size_t)t];
      const double xi = x[(size_t)i];
      x[(size_t)i] = 0;
      if (zStatus[i] != '1') continue;
      const double l = xi / diagonal[(size_t)i];
      for (int64_t e = count[(size_t)i]; e < fill[(size_t)i]; e++) x[(size_t)rows[(size_t)e]] -= values[(size_t)e] * l;
      d -= l * l;
      const double* li = lx.data() + i * p;
      for (int64_t j = 0; j < p; j++) g[(size_t)j] -= l * li[j];
      taken[(size_t)n] = i;
      takenValue[(size_t)n++] = l;
    }
    // v = d - g' S^-1 g, with y = LX^-1 g over X's columns that add rank.
    double v = d;
    for (int64_t j = 0; j < p; j++) {
      if (status[j] != '1') {
        y[(size_t)j] = 0;
        continue;
      }
      double r = g[(size_t)j];
      for (int64_t e = 0; e < j; e++) r -= at(LX, j, e) * y[(size_t)e];
      y[(size_t)j] = r / at(LX, j, j);
      v -= y[(size_t)j] * y[(size_t)j];
    }
    const double threshold = a != 0 ? tol * std::fabs(a) : tol;
    if (p > 0 && d > threshold && !(v > 1e-4 * d)) v = exactResidual(S, g, d, status, p, work, yExact);
    if (!(v > threshold)) {
      zStatus[k] = '0';
      continue;
    }
    zStatus[k] = '1';
    diagonal[(size_t)k] = std::sqrt(d);
    for (int64_t e = 0; e < n; e++) {
      const int64_t i = taken[(size_t)e];
      rows[(size_t)fill[(size_t)i]] = k;
      values[(size_t)fill[(size_t)i]++] = takenValue[(size_t)e];
    }
    if (p == 0) continue;
    S.take(g, d, status, p);
    // l_k = g / sqrt(d), and S less l_k l_k' (L^-1 l_k = y / sqrt(d), 1 - its
    // squared length = v / d).
    double* lk = lx.data() + k * p;
    for (int64_t j = 0; j < p; j++) {
      lk[j] = g[(size_t)j] / diagonal[(size_t)k];
      y[(size_t)j] /= diagonal[(size_t)k];
    }
    downdate(LX, p, y, std::sqrt(v / d), cs, sn);
  }
}
