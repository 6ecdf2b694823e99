// Reduction of the Type III basis rows: Gauss-Jordan elimination of the
// columns of every effect that does not contain the tested effect, then
// orthogonalization of the tested effect's rows against the other rows.
#include <cmath>

#include "qor/hypotheses/ss_basis_context.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/services.h"

namespace {

// zss rewrites the p by p rows and their active flags in place, reaching both through the view.
// Elimination spends one active row as pivot for each column it can clear, and a cleared flag
// marks that row as spent. Orthogonalization starts from the rows and flags that elimination left,
// so for one effect the two modes have to be called in that order. The rows still active at the
// end sit at the tested effect's own column positions.
struct Reduction {
  SSBasisContext* view;
  int32_t p;
  int32_t* active;
  double tol;
  double** r;
};

bool Negligible(double x, double tol) { return std::fabs(x) <= tol; }

// Makes row m the pivot of column l and removes column l from every active row.
void Pivot(Reduction& R, int32_t m, int32_t l) {
  double* pivot = R.r[m];
  if (pivot[l] != 1.0) zvscl11(pivot, pivot, R.p, 1.0 / pivot[l]);
  // The pivot leaves the active set before the loop, otherwise it would be subtracted from itself.
  // With pivot (2, 4) scaled to (1, 2) and l = 0, a row (3, 7) becomes (0, 1).
  R.active[m] = 0;
  for (int32_t g = 0; g < R.p; g++) {
    if (!R.active[g]) continue;
    double* row = R.r[g];
    if (!Negligible(row[l], R.tol)) hzvaxpy(row, row, pivot, R.p, -row[l]);
    else if (row[l] != 0.0) row[l] = 0.0;
  }
}

int32_t FirstPivot(const Reduction& R, int32_t from, int32_t to, int32_t l) {
  for (int32_t m = from; m < to; m++)
    if (R.active[m] && !Negligible(R.r[m][l], R.tol)) return m;
  return -1;
}

void Eliminate(Reduction& R, int32_t t, int32_t ft, int32_t nt) {
  SSBasisContext* v = R.view;
  const int32_t E = v->ModNumberOf(v, SS_MODEL_EFFECTS);
  const bool intercept = v->ModOption(v, SS_OPTION_NO_INTERCEPT) == 0;
  if (intercept && t != 0 && R.p > 0) R.active[0] = 0;
  for (int32_t k = intercept ? 1 : 0; k < E; k++) {
    if (k == t || v->ModEffCompare(v, k, t) == 1) continue;
    SSEffectView* ek = &v->effects[k];
    const int32_t first = ek->EfNumberOf(ek, SS_NUMBER_FIRST), count = ek->EfNumberOf(ek, SS_NUMBER_COLUMNS);
    for (int32_t l = first; l >= 0 && l < first + count; l++) {
      const int32_t m = FirstPivot(R, 0, R.p, l);
      if (m >= 0) Pivot(R, m, l);
    }
  }
  // A row of the tested effect may have been spent as a pivot above. It is refilled from an active
  // row outside the effect with weight in column j, sought before the block and then after it: for
  // ft = 2, nt = 2, p = 5 that is rows 0, 1, then 4. Pivot retires the donor, so it serves once.
  for (int32_t j = ft; j >= 0 && j < ft + nt; j++) {
    if (R.active[j]) continue;
    int32_t x = FirstPivot(R, 0, ft, j);
    if (x < 0) x = FirstPivot(R, ft + nt, R.p, j);
    if (x < 0) continue;
    Pivot(R, x, j);
    for (int32_t c = 0; c < R.p; c++) R.r[j][c] = R.r[x][c];
    R.active[j] = 1;
  }
  for (int32_t g = 0; g < R.p; g++) {
    if (!R.active[g]) continue;
    bool small = true;
    for (int32_t c = 0; c < R.p && small; c++) small = std::fabs(R.r[g][c]) < R.tol;
    if (small) R.active[g] = 0;
  }
}

void Orthogonalize(Reduction& R, int32_t ft, int32_t nt) {
  OrthoPuddle* puddle = R.view->puddle;
  bool threaded = puddle && (R.p >= puddle->rowThreshold || puddle->forced);
  if (threaded && orthopudi(puddle, R.active, R.p, R.r, R.tol) != 0) {
    xpmlog(172, 600);
    // A failed start has already released its own blocks, so orthopudt must not run at the end.
    threaded = false;
  }
  for (int32_t k = 0; k < R.p; k++) {
    if (!R.active[k] || (k >= ft && k < ft + nt)) continue;
    // Cleared before the projection so that row k is not projected onto itself.
    R.active[k] = 0;
    const double* s = R.r[k];
    const double f = hzinner(s, s, R.p);
    if (f <= R.tol) continue;
    if (threaded) {
      puddle->shared.norm = f;
      puddle->shared.s = s;
      orthodispatch(puddle);
      continue;
    }
    for (int32_t l = 0; l < R.p; l++) {
      if (!R.active[l]) continue;
      double* row = R.r[l];
      // f is the squared length of s: s = (1, 1) has f = 2, and row (3, 1) gets g = 2 and becomes
      // (1, -1).
      const double g = hzinner(s, row, R.p) / f;
      if (std::fabs(g) > R.tol) hzvaxpy(row, row, s, R.p, -g);
    }
  }
  if (threaded) orthopudt(puddle);
}

}  // namespace

extern "C" {

void zss(int32_t mode, SSBasisContext* view, int32_t t) {
  if (mode != ZSS_ELIMINATE && mode != ZSS_ORTHOGONALIZE) return;
  Reduction R;
  R.view = view;
  R.p = view->ModNumberOf(view, SS_MODEL_COLUMNS);
  R.active = view->HActive(view);
  R.tol = view->HZeta(view);
  R.r = view->rows;
  SSEffectView* et = &view->effects[t];
  const int32_t ft = et->EfNumberOf(et, SS_NUMBER_FIRST), nt = et->EfNumberOf(et, SS_NUMBER_COLUMNS);
  if (mode == ZSS_ELIMINATE) Eliminate(R, t, ft, nt);
  else Orthogonalize(R, ft, nt);
}

}  // extern "C"
