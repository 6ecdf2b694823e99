// The sparse and diagonal storage of the Hessian of a model without a
// SUBJECT= effect (see tvl_lap_storage.h).
#include "laplace/tvl_lap_storage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "laplace/tvl_lap_block.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_laplace.h"
#include "state/tvl_requests.h"
#include "state/tvl_step.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_state.h"

namespace {

double singularTol(const TvlProcState* s) { return s->singular > 0 ? s->singular : 1.110223024625157e-12; }

double ridgeIncrement(const TvlProcState* s) {
  return s->likeControl && s->likeControl->ridge > 0 ? s->likeControl->ridge : 1e-6;
}

// The factor of the last inverted H serves the derivatives of the point
// only in the coordinates of u with every effect in the point.
bool factorUsable(const TvlProcState* s) {
  const TvlLapWork* w = s->lapWork;
  const TvlLapSparseSet* set = w ? w->sparseSet : nullptr;
  if (!set || w->singularG || w->rootCoords || w->nullCount != 0) return false;
  if (set->storageMode == TVL_LAP_STORE_BLOCK) return set->block->haveFactor || set->haveFactor;
  return set->storageMode == TVL_LAP_STORE_SPARSE && set->haveFactor;
}

// Whether the last factor is the block form's.
bool blockFactor(const TvlLapSparseSet* set) {
  return set && set->storageMode == TVL_LAP_STORE_BLOCK && set->block->haveFactor;
}

// A closed symmetric sparse matrix of the nonzero elements of the packed A.
int32_t sparseOf(ZsmContext* context, ZsmMatrix* m, const double* A, int64_t n) {
  int32_t rc = zsmnew(context, m, ZSM_SYMMETRIC, ZSM_AVL);
  if (rc == 0) rc = zsmresize(m, n, n);
  for (int64_t i = 0; i < n && rc == 0; i++)
    for (int64_t j = 0; j <= i && rc == 0; j++) {
      const double v = A[lapAt(i, j)];
      if (v != 0 || i == j) rc = zsmassign(m, j, i, 0, v);
    }
  if (rc == 0) rc = zsmclose(m, std::nan(""));
  return rc;
}

// Diagonal storage: h_k above the tolerance is inverted and its log
// subtracted; a pivot at or below it fails the first pass when ridging is
// in force (the ridge increment not below the tolerance), and is dropped
// otherwise (a generalized inverse, the log determinant over the others).
double invertDiagonal(TvlProcState* s, int32_t newton) {
  TvlLapWork* w = s->lapWork;
  const int64_t q = w->q, qq = q * (q + 1) / 2;
  double* H = w->hg;
  const double tol = singularTol(s), x = ridgeIncrement(s);
  if (!tvlLapHInvArea(s)) return std::nan("");
  for (int pass = 0; pass < 2; pass++) {
    const bool ridging = pass == 0 && x >= tol;
    std::memset(w->hInv, 0, sizeof(double) * (size_t)qq);
    double ld = 0;
    bool failed = false;
    for (int64_t k = 0; k < q && !failed; k++) {
      const double h = H[lapAt(k, k)];
      if (h > tol) {
        ld -= std::log(h);
        w->hInv[lapAt(k, k)] = 1 / h;
      } else if (ridging) {
        failed = true;
      }
    }
    if (!failed) {
      if (newton)
        for (int64_t k = 0; k < q; k++) w->step[k] = w->hInv[lapAt(k, k)] * w->hgGradient[k];
      return ld;
    }
    // The pivots below the tolerance become tolerance + increment; the
    // subject's later evaluations carry the increment.
    for (int64_t k = 0; k < q; k++)
      if (H[lapAt(k, k)] < tol) H[lapAt(k, k)] = tol + x;
    w->ridge += x;
  }
  return std::nan("");
}

void dropPattern(TvlProcState* s, TvlLapSparseSet* set) {
  if (set->patternAt) vmfree_handler(s->byGroupPool, set->patternAt, -1, 4);
  if (set->patternSlot) vmfree_handler(s->byGroupPool, set->patternSlot, -1, 4);
  set->patternAt = set->patternSlot = nullptr;
  set->patternCount = 0;
}

// The pattern of the factored hessianZsm (the ordering has moved every
// element into the row eliminated first). False when memory is short.
bool keepPattern(TvlProcState* s, TvlLapSparseSet* set) {
  dropPattern(s, set);
  const ZsmMatrix* m = &set->hessianZsm;
  const int64_t n = m->nStored;
  std::vector<std::pair<int64_t, int64_t>> at((size_t)n);
  for (int64_t r = 0, k = 0; r < m->nRows; r++)
    for (int64_t p = m->rowStart[r]; p < m->rowStart[r + 1]; p++) at[(size_t)k++] = {lapAt(r, m->colIndex[p]), p};
  std::sort(at.begin(), at.end());
  set->patternAt = static_cast<int64_t*>(vmalcp_handler(s->byGroupPool, 8 * (n > 0 ? n : 1), 0x3006));
  set->patternSlot = static_cast<int64_t*>(vmalcp_handler(s->byGroupPool, 8 * (n > 0 ? n : 1), 0x3006));
  if (!set->patternAt || !set->patternSlot) {
    dropPattern(s, set);
    return false;
  }
  for (int64_t k = 0; k < n; k++) {
    set->patternAt[k] = at[(size_t)k].first;
    set->patternSlot[k] = at[(size_t)k].second;
  }
  set->patternCount = n;
  return true;
}

// The packed H into the held matrix when its nonzero elements (and the
// diagonal) are those of the pattern; false otherwise (the values are then
// partly rewritten: the caller builds the matrix anew).
bool refill(TvlLapSparseSet* set, const double* H, int64_t q) {
  if (!set->haveFactor || !set->patternAt) return false;
  ZsmMatrix* m = &set->hessianZsm;
  if (m->stage < ZSM_STAGE_SYMBOLIC) return false;
  int64_t k = 0, e = 0;
  for (int64_t i = 0; i < q; i++)
    for (int64_t j = 0; j <= i; j++, e++) {
      const double v = H[e];
      if (v == 0 && i != j) continue;
      if (k == set->patternCount || set->patternAt[k] != e) return false;
      m->closedValues[set->patternSlot[k++]] = v;
    }
  return k == set->patternCount && zsmvalueschanged(m) == 0;
}

// The packed inverse of the factored m (order q) into out, a column at a
// time (each column's solve is the same alone as among all q, and no q x q
// scratch is held); false when a solve fails.
bool denseInverse(ZsmMatrix* m, int64_t q, double* out) {
  std::vector<double> e((size_t)q, 0.0), x((size_t)q);
  for (int64_t j = 0; j < q; j++) {
    e[(size_t)j] = 1;
    if (zsmsoldirect(m, e.data(), x.data(), 1) != 0) return false;
    e[(size_t)j] = 0;
    for (int64_t i = j; i < q; i++) out[lapAt(i, j)] = x[(size_t)i];
  }
  return true;
}

// The ridge that makes H positive definite (ridgmat), added to H's
// diagonal; a held H is spread into the packed one for the test, and 0 is
// added when that cannot be had (the second factor fails then).
double ridgeHessian(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  if (!tvlLapHessianHeld(w)) return ridgmat(w->hg, (int32_t)w->q, ridgeIncrement(s));
  TvlLapBlockFactor* b = w->sparseSet->block;
  double* H = tvlLapPackedHessian(s);
  if (!H) return 0;
  tvlLapBlockHeldSpread(b, H);
  const double ridge = ridgmat(H, (int32_t)w->q, ridgeIncrement(s));
  for (int64_t i = 0; i < w->q; i++) *tvlLapBlockHeldAt(b, i, i) += ridge;
  return ridge;
}

// A new factor of H (the last one's inverse is no longer to be had) by
// attempt(&result): true when H is not positive definite, false when
// result is the inversion's. Ridged once, as the dense Hessians are.
template <class Attempt>
double factorRidgedOnce(TvlProcState* s, Attempt attempt) {
  TvlLapWork* w = s->lapWork;
  w->sparseSet->inverseDue = 0;
  for (int pass = 0; pass < 2; pass++) {
    double result = std::nan("");
    if (!attempt(&result)) return result;
    if (pass == 0) w->ridge += ridgeHessian(s);
  }
  return std::nan("");
}

double invertSparse(TvlProcState* s, int32_t newton) {
  TvlLapWork* w = s->lapWork;
  TvlLapSparseSet* set = w->sparseSet;
  const int64_t q = w->q;
  double* H = w->hg;
  return factorRidgedOnce(s, [&](double* result) {
    // The same pattern as the last H keeps its ordering and symbolic
    // factor (the same factor as a matrix built anew).
    const bool refilled = refill(set, H, q);
    if (!refilled) {
      if (set->haveFactor) zsmdelete(&set->hessianZsm);
      set->haveFactor = 0;
      dropPattern(s, set);
      if (sparseOf(s->sparseContext, &set->hessianZsm, H, q) != 0) {
        zsmdelete(&set->hessianZsm);
        return false;
      }
      set->haveFactor = 1;
    }
    ZsmMatrix* m = &set->hessianZsm;
    const int32_t rc = zsmfact(m, 0);
    if (rc == 0 && !refilled && !keepPattern(s, set)) return false;
    if (rc == 0 && m->rank == q && m->posDef != 0) {
      const double ld = zsmlogdet(m);
      if (std::isnan(ld)) return false;
      if (newton && zsmsoldirect(m, w->hgGradient, w->step, 1) != 0) return false;
      *result = -ld;
      return false;
    }
    return true;
  });
}

// The block form: D eliminated, the Schur complement factored densely. A
// point whose G couples two effects of the eliminated run (a singular G's
// root coordinates) takes the sparse factor.
double invertBlock(TvlProcState* s, int32_t newton) {
  TvlLapWork* w = s->lapWork;
  TvlLapSparseSet* set = w->sparseSet;
  bool sparse = false;
  const double result = factorRidgedOnce(s, [&](double* out) {
    const bool diagonalG = w->diagonalG && !w->singularG && !w->rootCoords;
    const int32_t rc = tvlLapHessianHeld(w) ? tvlLapBlockFactorizeHeld(set->block, singularTol(s), out)
                                            : tvlLapBlockFactorize(s, set->block, w->hg, diagonalG, singularTol(s), out);
    if (rc == 0) {
      if (newton) tvlLapBlockSolve(set->block, w->hgGradient, w->step, 1);
      return false;
    }
    if (rc != 1) {
      sparse = rc == 2;
      *out = std::nan("");
      return false;
    }
    return true;
  });
  return sparse ? invertSparse(s, newton) : result;
}

// The order of the observations by the packed position of the element of H
// of their last two effects (their diagonal elements are summed apart);
// nothing when memory is short.
void keepHessianOrder(TvlProcState* s, TvlLapSparseSet* set) {
  const TvlLapWork* w = s->lapWork;
  const int64_t n = w->observations;
  if (!w->zLoadStart || n < 1) return;
  std::vector<std::pair<int64_t, int64_t>> key((size_t)n);
  for (int64_t o = 0; o < n; o++) {
    const int64_t a = w->zLoadStart[o], z = w->zLoadStart[o + 1];
    key[(size_t)o] = {z - a >= 2 ? lapAt(w->zLoadColumn[z - 1], w->zLoadColumn[z - 2]) : -1, o};
  }
  std::sort(key.begin(), key.end());
  auto* order = static_cast<int64_t*>(vmalcp_handler(s->byGroupPool, 8 * n, 0x3006));
  auto* second = order ? static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * n, 0x3006)) : nullptr;
  if (!second) {
    if (order) vmfree_handler(s->byGroupPool, order, -1, 4);
    return;
  }
  for (int64_t k = 0; k < n; k++) order[k] = key[(size_t)k].second;
  set->hessianOrder = order;
  set->secondDerivs = second;
}

}  // namespace

bool tvlLapSparseStorageWanted(const TvlProcState* s, const TvlLapWork* w) {
  const LaplaceControl* lc = s->likeControl;
  return s->sparseContext && !(lc && lc->dense) && s->method == TVL_METHOD_LAPLACE && s->distCode != 14 &&
         w->subjects == 1 && w->q >= 2;
}

int32_t tvlLapChooseStorage(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  w->sparseSet = nullptr;
  w->diagonalG = 0;
  w->fullGForms = 0;
  if (!tvlLapSparseStorageWanted(s, w)) return 0;
  auto* set = static_cast<TvlLapSparseSet*>(vmalcp_handler(s->byGroupPool, sizeof(TvlLapSparseSet), 0x3006));
  if (!set) return QOR_RC_NO_MEMORY;
  std::memset(set, 0, sizeof *set);
  // Diagonal when no observation loads two random effects (G decides the
  // rest at each point).
  bool diagonal = true;
  for (int64_t o = 0; o < w->observations && diagonal; o++) diagonal = w->zLoadStart[o + 1] - w->zLoadStart[o] <= 1;
  set->storageMode = diagonal ? TVL_LAP_STORE_DIAGONAL : TVL_LAP_STORE_SPARSE;
  // Crossed effects: the leading run eliminated as a diagonal block.
  int64_t first = 0, count = 0;
  if (!diagonal && tvlLapBlockPlan(w, &first, &count)) {
    set->block = tvlLapBlockNew(s, first, count);
    if (!set->block) return QOR_RC_NO_MEMORY;
    set->storageMode = TVL_LAP_STORE_BLOCK;
  }
  if (set->storageMode != TVL_LAP_STORE_DIAGONAL) keepHessianOrder(s, set);
  w->sparseSet = set;
  return 0;
}

bool tvlLapCompleteStoredInverse(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  TvlLapSparseSet* set = w->sparseSet;
  if (!set || tvlLapDiagonalStorage(s)) return true;
  if (set->storageMode == TVL_LAP_STORE_DIAGONAL) return true;
  if (!set->haveFactor && !blockFactor(set)) return false;
  set->inverseDue = 1;
  return true;
}

bool tvlLapStoredInverseNow(TvlProcState* s) {
  TvlLapWork* w = s ? s->lapWork : nullptr;
  TvlLapSparseSet* set = w ? w->sparseSet : nullptr;
  // (The compact form has no inverse before one is formed.)
  if (!set || !set->inverseDue) return !w || w->inverses;
  set->inverseDue = 0;
  // Into the stored inverse itself: another array of order q would be
  // touched only for a copy.
  double* inverse = tvlLapInverseArea(s);
  if (!inverse) return false;
  if (blockFactor(set)) return tvlLapBlockInverse(s, set->block, inverse);
  return set->haveFactor && denseInverse(&set->hessianZsm, w->q, inverse);
}

bool tvlLapDiagonalStorage(const TvlProcState* s) {
  const TvlLapWork* w = s->lapWork;
  return w && w->sparseSet && w->sparseSet->storageMode == TVL_LAP_STORE_DIAGONAL && w->diagonalG && !w->singularG;
}

double tvlLapInvertStored(TvlProcState* s, int32_t newton) {
  TvlLapWork* w = s->lapWork;
  if (w->sparseSet->storageMode == TVL_LAP_STORE_MISSING) return std::nan("");
  if (tvlLapDiagonalStorage(s)) return invertDiagonal(s, newton);
  if (w->sparseSet->storageMode == TVL_LAP_STORE_BLOCK) return invertBlock(s, newton);
  return invertSparse(s, newton);
}

bool tvlLapDenseInverseFits(int64_t q) {
  const double d = (double)q;
  return d * (d + 1) * 0.5 < 8827055269646172.0;
}

bool tvlLapStoredSolveRows(TvlProcState* s, const double* R, double* D, int64_t m) {
  TvlLapWork* w = s->lapWork;
  const int64_t q = w->q;
  if (tvlLapDiagonalStorage(s)) {
    for (int64_t j = 0; j < m; j++)
      for (int64_t k = 0; k < q; k++) D[j * q + k] = R[j * q + k] * w->inverses[lapAt(k, k)];
    return true;
  }
  if (!factorUsable(s)) return false;
  if (blockFactor(w->sparseSet)) {
    tvlLapBlockSolve(w->sparseSet->block, R, D, m);
    return true;
  }
  if (zsmsoldirect(&w->sparseSet->hessianZsm, R, D, m) != 0)
    for (int64_t e = 0; e < m * q; e++) D[e] = std::nan("");
  return true;
}

bool tvlLapStoredTrace(TvlProcState* s, const double* B, double* trace) {
  TvlLapWork* w = s->lapWork;
  const int64_t q = w->q;
  if (tvlLapDiagonalStorage(s)) {
    double sum = 0;
    for (int64_t k = 0; k < q; k++) sum += B[lapAt(k, k)] * w->inverses[lapAt(k, k)];
    *trace = sum;
    return true;
  }
  if (!factorUsable(s)) return false;
  if (blockFactor(w->sparseSet)) {
    *trace = tvlLapBlockTrace(s, w->sparseSet->block, B);
    return true;
  }
  // Read from the packed B on the factor's pattern; B off it by a copy.
  int32_t inPattern = 0;
  *trace = zsmtraceinvpacked(&w->sparseSet->hessianZsm, B, q, &inPattern);
  if (inPattern) return true;
  ZsmMatrix b;
  *trace = sparseOf(s->sparseContext, &b, B, q) == 0 ? zsmtraceinvAB(&w->sparseSet->hessianZsm, &b, 0) : std::nan("");
  zsmdelete(&b);
  return true;
}

bool tvlLapStoredTracePattern(TvlProcState* s, const int64_t* at, const double* value, int64_t count, double* trace) {
  TvlLapWork* w = s->lapWork;
  if (tvlLapDiagonalStorage(s) || !factorUsable(s) || !blockFactor(w->sparseSet)) return false;
  *trace = tvlLapBlockTracePattern(s, w->sparseSet->block, at, value, count);
  return true;
}

bool tvlLapSelectedInverse(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  TvlLapSparseSet* set = w ? w->sparseSet : nullptr;
  if (!set || !set->inverseDue || !blockFactor(set) || w->singularG || w->rootCoords || tvlLapDiagonalStorage(s))
    return false;
  return tvlLapBlockSelect(s, set->block);
}

double tvlLapSelectedInverseAt(const TvlProcState* s, int64_t i, int64_t j) {
  return tvlLapBlockInverseAt(s->lapWork->sparseSet->block, i, j);
}

const double* tvlLapPredictionInverse(TvlProcState* s, int64_t subject) {
  TvlLapWork* w = s->lapWork;
  const int64_t q = w->q, qq = q * (q + 1) / 2;
  TvlLapSparseSet* set = w->sparseSet;
  // Dense storage, and the singular-G points (whose inverses the fit turned
  // back into the coordinates of u).
  const bool held = !set || (set->storageMode != TVL_LAP_STORE_MISSING && (w->singularG || w->rootCoords));
  // The dense inverse from the factor, when it can be held.
  double* out = nullptr;
  if ((held || tvlLapDiagonalStorage(s)) && w->inverses) return w->inverses + subject * qq;
  const bool block = blockFactor(set);
  const bool sparse = set && (set->storageMode == TVL_LAP_STORE_SPARSE || set->storageMode == TVL_LAP_STORE_BLOCK);
  const bool factor = block || (sparse && set->haveFactor);
  // The due dense inverse is formed once, into the stored inverse, for every
  // later reader.
  if (factor && !held && set->inverseDue && tvlLapStoredInverseNow(s) && w->inverses) return w->inverses + subject * qq;
  if (factor && !held && tvlLapDenseInverseFits(q))
    out = static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * (qq + 1), 0x3006));
  if (out && !(block ? tvlLapBlockInverse(s, set->block, out) : denseInverse(&set->hessianZsm, q, out))) out = nullptr;
  if (!out) {
    xpmlog(839, 868, (long long)q);
    tvlRaise(s, 4);
    return nullptr;
  }
  return out;
}
