// Active set of the gradient techniques: Householder basis of the active
// rows, multipliers, the blocking step and the packed Cholesky they share.
#include "nlo_active_set.h"

#include <algorithm>
#include <cmath>

#include "qor/linalg/factorizations.h"
#include "qor/linalg/triangular.h"

namespace nlo {

// Recomputes Q and R from nothing, so the cost is the same whether a row was added or dropped. It
// needs no more active rows than parameters, since reflection j pivots on element j of its column.
void rebuild(const Engine& e, ActiveSet& s) {
  const int64_t n = e.n, k = (int64_t)s.rows.size();
  s.n = n;
  s.Q.assign((size_t)(n * n), 0.0);
  for (int64_t i = 0; i < n; i++) s.Q[i * n + i] = 1.0;
  s.R.assign((size_t)(k * k), 0.0);
  std::vector<double> M((size_t)(n * k)), v((size_t)n);
  for (int64_t j = 0; j < k; j++)
    for (int64_t i = 0; i < n; i++) M[i * k + j] = e.rows[s.rows[j]].a[i];
  for (int64_t j = 0; j < k; j++) {
    double norm = 0;
    for (int64_t i = j; i < n; i++) norm += M[i * k + j] * M[i * k + j];
    norm = std::sqrt(norm);
    if (norm > 0) {
      // Taking alpha with the sign opposite to the pivot keeps v[j] free of cancellation. For the
      // column (3, 4), alpha is -5, v is (8, 4) and beta 80, and the reflection leaves (-5, 0).
      const double alpha = M[j * k + j] > 0 ? -norm : norm;
      for (int64_t i = j; i < n; i++) v[i] = M[i * k + j];
      v[j] -= alpha;
      double beta = 0;
      for (int64_t i = j; i < n; i++) beta += v[i] * v[i];
      if (beta > 0) {
        for (int64_t c = j; c < k; c++) {
          double d = 0;
          for (int64_t i = j; i < n; i++) d += v[i] * M[i * k + c];
          d *= 2 / beta;
          for (int64_t i = j; i < n; i++) M[i * k + c] -= d * v[i];
        }
        // Applying each reflection to Q from the right accumulates their product in order, which
        // is what makes A_W' equal Q R.
        for (int64_t r = 0; r < n; r++) {
          double d = 0;
          for (int64_t i = j; i < n; i++) d += s.Q[r * n + i] * v[i];
          d *= 2 / beta;
          for (int64_t i = j; i < n; i++) s.Q[r * n + i] -= d * v[i];
        }
      }
    }
    for (int64_t c = j; c < k; c++) s.R[j * k + c] = M[j * k + c];
  }
}

bool isActive(const ActiveSet& s, int64_t row) {
  return std::find(s.rows.begin(), s.rows.end(), row) != s.rows.end();
}

bool addRow(const Engine& e, ActiveSet& s, int64_t row) {
  if (isActive(s, row)) return false;
  const std::vector<double>& a = e.rows[row].a;
  std::vector<double> az((size_t)s.nz());
  toNull(s, a.data(), az.data());
  double na = 0, nz = 0;
  for (double v : a) na += v * v;
  for (double v : az) nz += v * v;
  // The part of the row outside the span of the active rows must exceed 1e-10 of its length (1e-20
  // on squares). A zero row fails, and so does any row once nz() is 0, so the set never outgrows
  // n.
  if (!(nz > 1e-20 * na)) return false;
  s.rows.push_back(row);
  rebuild(e, s);
  return true;
}

void dropRow(const Engine& e, ActiveSet& s, int64_t position) {
  // Later rows shift down by one, so positions and multipliers obtained before the call no longer
  // match s.rows.
  s.rows.erase(s.rows.begin() + position);
  rebuild(e, s);
}

void toNull(const ActiveSet& s, const double* v, double* vz) {
  const int64_t n = s.n, k = n - s.nz();
  for (int64_t j = k; j < n; j++) {
    double d = 0;
    for (int64_t i = 0; i < n; i++) d += s.Q[i * n + j] * v[i];
    vz[j - k] = d;
  }
}

void fromNull(const ActiveSet& s, const double* vz, double* v) {
  const int64_t n = s.n, k = n - s.nz();
  for (int64_t i = 0; i < n; i++) {
    double d = 0;
    for (int64_t j = k; j < n; j++) d += s.Q[i * n + j] * vz[j - k];
    v[i] = d;
  }
}

void reducedHessian(const ActiveSet& s, const double* H, double* Hz) {
  const int64_t n = s.n, m = s.nz(), k = n - m;
  // Forming H Z first avoids a four-deep loop; only the lower triangle of the symmetric product is
  // then stored.
  std::vector<double> HZ((size_t)(n * m));
  for (int64_t i = 0; i < n; i++)
    for (int64_t c = 0; c < m; c++) {
      double d = 0;
      for (int64_t j = 0; j < n; j++) d += H[packedIndex(i, j)] * s.Q[j * n + k + c];
      HZ[i * m + c] = d;
    }
  for (int64_t r = 0; r < m; r++)
    for (int64_t c = 0; c <= r; c++) {
      double d = 0;
      for (int64_t i = 0; i < n; i++) d += s.Q[i * n + k + r] * HZ[i * m + c];
      Hz[packedIndex(r, c)] = d;
    }
}

void multipliers(const ActiveSet& s, const double* g, double* lambda) {
  const int64_t n = s.n, k = (int64_t)s.rows.size();
  for (int64_t j = 0; j < k; j++) {
    double d = 0;
    for (int64_t i = 0; i < n; i++) d += s.Q[i * n + j] * g[i];
    lambda[j] = d;
  }
  // Back substitution in R lambda = Q1'g, from the last row up because each multiplier needs those
  // after it.
  for (int64_t j = k - 1; j >= 0; j--) {
    double d = lambda[j];
    for (int64_t c = j + 1; c < k; c++) d -= s.R[j * k + c] * lambda[c];
    lambda[j] = s.R[j * k + j] != 0 ? d / s.R[j * k + j] : 0;
  }
}

int64_t rowToRelease(const Engine& e, const ActiveSet& s, const double* g, double tol) {
  const int64_t k = (int64_t)s.rows.size();
  if (k == 0) return -1;
  std::vector<double> lambda((size_t)k);
  multipliers(s, g, lambda.data());
  int64_t worst = -1;
  // Starting at -tol makes one comparison serve as both threshold and minimum: with multipliers
  // 0.5, -2 and -3 on inequalities, position 2 is returned.
  double least = -tol;
  for (int64_t j = 0; j < k; j++) {
    // An equality's multiplier may have either sign, so it is never a reason to release the row.
    if (e.rows[s.rows[j]].equality) continue;
    if (lambda[j] < least) {
      least = lambda[j];
      worst = j;
    }
  }
  return worst;
}

double blockingStep(const Engine& e, const ActiveSet& s, const double* x, const double* p, double tMax,
                    int64_t* blocking) {
  *blocking = -1;
  for (int64_t r = 0; r < (int64_t)e.rows.size(); r++) {
    const Row& row = e.rows[r];
    if (row.equality || isActive(s, r)) continue;
    double ap = 0, ax = 0;
    for (int64_t i = 0; i < e.n; i++) {
      ap += row.a[i] * p[i];
      ax += row.a[i] * x[i];
    }
    // Rows are a'x >= b, so only a direction that lowers a'x can reach one.
    if (!(ap < 0)) continue;
    // With ax = 5, b = 2 and ap = -1 the step is 3. A row already slightly violated gives 0 rather
    // than a backward step.
    const double t = std::max(0.0, (ax - row.b) / -ap);
    if (t <= tMax) {
      tMax = t;
      *blocking = r;
    }
  }
  return tMax;
}

void activateBinding(const Engine& e, ActiveSet& s, const double* x) {
  s.rows.clear();
  s.n = e.n;
  // With no rows this sets Q to the identity, the basis the first addRow projects with.
  rebuild(e, s);
  for (int64_t r = 0; r < (int64_t)e.rows.size(); r++) {
    const Row& row = e.rows[r];
    double ax = 0, scale = std::fabs(row.b);
    for (int64_t i = 0; i < e.n; i++) {
      ax += row.a[i] * x[i];
      scale = std::max(scale, std::fabs(row.a[i] * x[i]));
    }
    // The tolerance follows the largest term of the row, since rounding in ax does too. Dependent
    // rows are refused by addRow, so the earlier one stays; equalities come first in e.rows and
    // win.
    if (row.equality || std::fabs(ax - row.b) <= 1e-12 * std::max(1.0, scale)) addRow(e, s, r);
  }
}

void snapToRow(const Engine& e, int64_t row, double* x) {
  const Row& r = e.rows[row];
  // An upper bound is stored negated: x <= 4 is the row -x >= -4, so b is -4 and x becomes 4.
  if (r.boundOf >= 0) x[r.boundOf] = r.a[r.boundOf] > 0 ? r.b : -r.b;
}

bool choleskyPacked(double* L, int64_t m) {
  for (int64_t k = 0; k < m; k++) {
    const double tol = 1e-13 * std::fabs(L[packedIndex(k, k)]);
    // The negated comparison also rejects a NaN pivot.
    if (!(zchol((int32_t)k, L, tol) > tol)) return false;
  }
  return true;
}

void choleskySolve(const double* L, int64_t m, double* b) {
  zchol2((int)m, L, b);
  zbaksub((int)m, L, b);
}

}  // namespace nlo
