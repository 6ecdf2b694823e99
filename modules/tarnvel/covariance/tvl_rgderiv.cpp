// First and second derivatives of a subject's R (whole or assembled from its
// sub-subjects) and of a RANDOM statement's G block with respect to the
// covariance parameters, from the element derivatives of the structures.
#include <cmath>
#include <cstring>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_factor_steps.h"
#include "covariance/tvl_packed.h"
#include "covariance/tvl_rgv.h"
#include "params/tvl_gcoords.h"
#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_state.h"

namespace {

inline int64_t rowAt(int64_t i) { return i * (i + 1) / 2; }
inline int64_t diagAt(int64_t i) { return i * (i + 3) / 2; }

bool isScale(const TvlCovParm* p) { return p->structCode == TVL_COV_SCALE; }
bool rSide(const TvlProcState* s) { return s->rSideStatementCount != 0; }
// "Residual" without a block: the scale that multiplies R.
bool isResidualScale(const TvlCovParm* p) { return !p->block && p->structCode == TVL_COV_VC; }
// R is built from the R-side blocks (else from the residual factors alone).
bool rFromBlocks(const TvlProcState* s) { return s->rSideStatementCount != 0 && s->rSideParms != 0; }

// g_k = V'_k / (2 V_k) and V''_k / V_k of the variance function in "Scale".
double ratio(const TvlProcState* s, int64_t k) {
  return s->rowVariance && s->rowVariance1 && s->rowVariance[k] != 0.0
             ? 0.5 * s->rowVariance1[k] / s->rowVariance[k]
             : 0.0;
}
double secondRatio(const TvlProcState* s, int64_t k) {
  return s->secondDerivative && s->rowVariance && s->rowVariance2 && s->rowVariance[k] != 0.0
             ? s->rowVariance2[k] / s->rowVariance[k]
             : 0.0;
}

// The doubles of a derivative of the loaded unit: R's storage size, or while
// sub-subjects are assembled (into a scratch of the unit's size) the unit's.
int64_t outputSize(const TvlProcState* s) {
  if (s->subSubjectPass) return rowAt(s->nObs);
  return s->rPackedSize > rowAt(s->nObs) ? s->rPackedSize : rowAt(s->nObs);
}

bool allZero(const double* a, int64_t n) {
  for (int64_t i = 0; i < n; i++)
    if (a[i] != 0.0) return false;
  return true;
}

// Reads R as the last build stored it in UTRMAT, row k into row (k + 1
// doubles, or the diagonal alone): false when the member cannot be read.
bool readRRow(void* file, bool diagonal, int64_t k, double* row) {
  return xcread(file, row, diagonal ? 8 : 8 * (k + 1)) >= 0;
}
void* rewoundRMatrix(TvlProcState* s) {
  void* file = s->utilFiles ? s->utilFiles->rMatrix : nullptr;
  if (!file || xcpntd(file, 0.0) < 0) return nullptr;
  return file;
}

// The element derivative of one pair of levels (first or second order, or
// with kA < 0 the element itself).
struct ElementDerivative {
  int32_t kA, kB;  // kB < 0: first order
  double operator()(TvlProcState* s, TvlRandomEffect* b, const double* theta, int32_t i, int32_t j, int32_t ri,
                    int32_t rj, int32_t base, int32_t flag) const {
    if (kA < 0) return tvlcov(s, b, theta, i, j, ri, rj, base, flag);
    return kB < 0 ? tvlcvd(s, b, theta, kA, i, j, ri, rj, base, flag)
                  : tvlcvdd(s, b, theta, kA, kB, i, j, ri, rj, base, flag);
  }
};

// The factors R is built from: with the scale applied, as the R builder
// applies it (unscaled when the scale fails the build), or without it.
const double* rFactors(TvlProcState* s, bool scaled) {
  const double* r = scaled ? tvlResidualFactors(s, s->nObs) : nullptr;
  return r ? r : s->rScale;
}

// Adds a_k a_l times the element derivative over the loaded rows whose
// group levels are both the parameter's; true when some value was nonzero.
bool walkR(TvlProcState* s, TvlRandomEffect* b, int32_t group, const ElementDerivative& d, const double* a,
           double* out) {
  const bool diagonal = s->matrixCache->rDiagonal;
  const int32_t levels = b->groupLevels > 0 ? b->groupLevels : 1;
  const double* theta = s->covParmVector + b->firstParm + (int64_t)group * (b->parmCount / levels);
  const int32_t* level = b->obsLevel;
  const int32_t* grp = b->obsGroup;
  const int64_t n = s->nObs;
  const int32_t runs = s->subSubjectPass || b->subLevels <= 1 ? 1 : b->subLevels;
  bool nonzero = false;
  int64_t u = 0;
  for (int32_t run = 0; run < runs; run++) {
    const int64_t t = runs == 1 ? n : b->groupRows[run];
    for (int64_t k = 0; k < t; k++) {
      const int64_t rk = u + k;
      if ((grp ? grp[rk] : 0) != group) continue;
      for (int64_t l = diagonal ? k : 0; l <= k; l++) {
        const int64_t rl = u + l;
        if ((grp ? grp[rl] : 0) != group) continue;
        const double v = d(s, b, theta, level[rk], level[rl], (int32_t)k, (int32_t)l, (int32_t)u, 1);
        if (v == 0.0) continue;
        nonzero = true;
        out[rowAt(rk) + rl] += a[rk] * a[rl] * v;
      }
    }
    u += t;
  }
  return nonzero;
}

// The unit-scale R of every R-side block, the derivative of R with respect
// to the scale that multiplies it; true when some element was nonzero.
bool unitScaleR(TvlProcState* s, double* out) {
  bool nonzero = false;
  for (int32_t r = 0; r < s->randomRecordCount; r++) {
    TvlRandomEffect* b = s->randomRecords + r;
    if (!b->side || !b->lastOfStatement) continue;
    if (b->matern && s->loadedSubject == 0) tvlMaternRefresh(s, b);
    const int32_t levels = b->groupLevels > 0 ? b->groupLevels : 1;
    for (int32_t g = 0; g < levels; g++) nonzero |= walkR(s, b, g, ElementDerivative{-1, -1}, s->rScale, out);
  }
  return nonzero;
}

// The replicates of a G block within the processed unit.
int32_t replicates(const TvlProcState* s, const TvlRandomEffect* b) {
  const bool bySubject = s->subjectInfo && s->subjectInfo->processingIndex >= 0;
  const int32_t r = bySubject ? b->subLevels : b->subjectLevels;
  return r > 0 ? r : 1;
}

// Fills the block's derivative buffer for rows first .. last - 1: each
// element once, copied to every replicate (per replicate for SP with the
// rows' coordinates). True when a stored value was nonzero.
bool walkG(TvlProcState* s, TvlRandomEffect* b, const double* theta, int32_t group, int32_t first, int32_t last,
           const ElementDerivative& d) {
  const int32_t o = b->zColsTotal;
  const int32_t levels = b->groupLevels > 0 ? b->groupLevels : 1;
  const int64_t off = (int64_t)(o / levels) * group;
  const int32_t U = b->dim;
  const int32_t reps = replicates(s, b);
  const bool diag = b->singleColumn;
  const bool spatial = b->structure == TVL_COV_SP;
  const int32_t width = b->coordinateCount > 0 ? b->coordinateCount : 1;
  double* G = b->derivBuffer;
  bool nonzero = false;
  for (int32_t i = first; i < last; i++)
    for (int32_t j = diag ? i : 0; j <= i; j++) {
      const double once = spatial ? 0.0 : d(s, b, theta, i, j, i, j, 0, 0);
      for (int32_t r = 0; r < reps; r++) {
        const int64_t row = off + i + (int64_t)r * U, col = off + j + (int64_t)r * U;
        double v = once;
        if (spatial)
          v = std::isnan(tvlBlockCoords(b)[row * width]) || std::isnan(tvlBlockCoords(b)[col * width])
                  ? 0.0
                  : d(s, b, theta, i, j, (int32_t)row, (int32_t)col, 0, 0);
        if (v != 0.0) nonzero = true;
        if (diag) G[row] = v;
        else G[rowAt(row) + col] = v;
      }
    }
  return nonzero;
}

void clearDerivBuffer(TvlRandomEffect* b) {
  const int64_t o = b->zColsTotal;
  std::memset(b->derivBuffer, 0, 8 * (size_t)(b->singleColumn ? o : rowAt(o)));
}

// Codes whose leading variance enters linearly: the pair (0, 0) is 0.
bool linearVariancePair(const TvlRandomEffect* b, int32_t kA, int32_t kB) {
  const int32_t c = b->structure;
  return (c == 4 || c == 7 || c == 9 || c == 10 || c == 13) && b->hasVariance && kA == 0 && kB == 0;
}

// dR (first) or d2R (second) over the sub-subjects of the subject the R
// assembly builds: each sub-subject's block at its running row offset.
// Returns the number of sub-subjects whose block was copied.
template <typename Block>
int32_t overSubSubjects(TvlProcState* s, double* out, const Block& block) {
  TvlMatrixCache* c = s->matrixCache;
  const int64_t n = (int64_t)s->subjectObsCount;
  std::memset(out, 0, 8 * (size_t)rowAt(n));
  s->subSubjectPass = 1;
  // No sub-subject has more rows than the subject.
  double* scratch = nullptr;
  if (rowAt(n) > 0) {
    scratch = static_cast<double*>(vmalcp_handler(qorGcb()->sessionPool, 8 * rowAt(n), 0x3006));
    if (!scratch) qorOutOfMemory();
  }
  const int32_t subject = c->subject;
  s->loadedSubject = subject;
  int32_t copied = 0;
  auto visit = [&](int64_t rows) {
    if (!block(scratch)) return;
    tvlmss(scratch, (int32_t)rows, out, s->subSubjectRowOffset, 0);
    copied++;
  };
  tvlForSubSubjects(s, subject, visit);
  s->subSubjectPass = 0;
  if (scratch) vmfree_handler(qorGcb()->sessionPool, scratch, -1, 4);
  return copied;
}


}  // namespace

extern "C" {

int32_t tvlrd(TvlProcState* s, TvlCovParm* parm, double* out) {
  const int64_t size = outputSize(s);
  std::memset(out, 0, 8 * (size_t)size);
  const int64_t n = s->nObs;
  const double* a = s->rScale;
  const bool diagonal = s->matrixCache->rDiagonal;
  if (!parm->block) {
    if (parm->structCode == TVL_COV_VC && rFromBlocks(s) && s->scaleInR && s->distCode != 15) {
      // "Residual" as the scale of R-side blocks: R = scale times R at unit scale.
      unitScaleR(s, out);
    } else if (parm->structCode == TVL_COV_VC) {
      // "Residual": R is linear in it.
      for (int64_t k = 0; k < n; k++) {
        double v = a[k] * a[k];
        if (s->distCode == 15 && s->scaleInR && s->distTable && s->rowDist &&
            s->distTable->scaleParameterOf[s->rowDist[k] - 1] == -1)
          v = 0.0;
        out[diagAt(k)] = v;
      }
    } else if (!rSide(s)) {
      for (int64_t k = 0; k < n; k++) out[diagAt(k)] = 2.0 * ratio(s, k) * a[k] * a[k];
    } else if (void* file = rewoundRMatrix(s)) {
      double* row = tvlCovArea(s, TVL_AREA_VECTOR, n);
      for (int64_t k = 0; k < n; k++) {
        if (!readRRow(file, diagonal, k, row)) break;
        if (diagonal) {
          out[diagAt(k)] = 2.0 * ratio(s, k) * row[0];
        } else {
          const double gk = ratio(s, k);
          for (int64_t l = 0; l <= k; l++) out[rowAt(k) + l] = (gk + ratio(s, l)) * row[l];
        }
      }
    }
  } else {
    TvlRandomEffect* b = tvlStatementBlock(parm->block);
    if (b->matern && s->loadedSubject == 0) tvlMaternRefresh(s, b);
    walkR(s, b, parm->groupLevel, ElementDerivative{parm->indexInBlock, -1}, rFactors(s, true), out);
  }
  if (s->zeroDerivFlags) s->zeroDerivFlags[parm->ordinal] = allZero(out, size) ? 1 : 0;
  return 1;
}

void tvlrdss(TvlProcState* s, TvlCovParm* parm, double* out) {
  if (!tvlAssembling(s)) {
    tvlrd(s, parm, out);
    return;
  }
  overSubSubjects(s, out, [&](double* block) {
    tvlrd(s, parm, block);
    return true;
  });
  if (s->zeroDerivFlags)
    s->zeroDerivFlags[parm->ordinal] = allZero(out, rowAt((int64_t)s->subjectObsCount)) ? 1 : 0;
}

void tvlgd(TvlProcState* s, TvlCovParm* parm) {
  TvlRandomEffect* b = tvlStatementBlock(parm->block);
  clearDerivBuffer(b);
  if (b->matern) tvlMaternRefresh(s, b);
  const int32_t k = parm->indexInBlock;
  int32_t first = 0, last = b->dim;
  const double* theta = tvlBlockTheta(s, b, parm->groupLevel);
  if (b->structure == TVL_COV_VC) {
    // Only the rows of the parameter's own effect, theta at the parameter.
    const int32_t* offsets = parm->block->colOffsets ? parm->block->colOffsets : b->colOffsets;
    first = k > 0 ? offsets[k - 1] : 0;
    last = offsets[k];
    theta = s->covParmVector + parm->ordinal;
  }
  const bool nonzero = walkG(s, b, theta, parm->groupLevel, first, last, ElementDerivative{k, -1});
  if (s->zeroDerivFlags) s->zeroDerivFlags[parm->ordinal] = nonzero ? 0 : 1;
  s->matrixCache->gStateB = 12;
}

int32_t tvlrdd(TvlProcState* s, TvlCovParm* A, TvlCovParm* B, double* out) {
  std::memset(out, 0, 8 * (size_t)outputSize(s));
  const int64_t n = s->nObs;
  const double* a = s->rScale;
  const bool diagonal = s->matrixCache->rDiagonal;
  if (isScale(A) || isScale(B)) {
    if (!rSide(s)) {
      if (!(isScale(A) && isScale(B)) || !s->secondDerivative) return 0;
      for (int64_t k = 0; k < n; k++) out[diagAt(k)] = a[k] * a[k] * secondRatio(s, k);
      return 1;
    }
    if (isScale(A) && isScale(B)) {
      if (diagonal && !s->secondDerivative) return 0;
      void* file = rewoundRMatrix(s);
      if (!file) return 1;
      double* row = tvlCovArea(s, TVL_AREA_VECTOR, n);
      for (int64_t k = 0; k < n; k++) {
        if (!readRRow(file, diagonal, k, row)) break;
        if (diagonal) {
          out[diagAt(k)] = row[0] * secondRatio(s, k);
          continue;
        }
        const double gk = ratio(s, k), hk = secondRatio(s, k);
        for (int64_t l = 0; l <= k; l++) {
          const double d = gk - ratio(s, l);
          out[rowAt(k) + l] = row[l] * (0.5 * (hk + secondRatio(s, l)) - d * d);
        }
      }
      return 1;
    }
    const double* D = s->matrixCache->crossDerivR;
    if (!D) return 1;
    for (int64_t k = 0; k < n; k++) {
      const double gk = ratio(s, k);
      if (diagonal) out[diagAt(k)] = 2.0 * gk * D[diagAt(k)];
      else
        for (int64_t l = 0; l <= k; l++) out[rowAt(k) + l] = (gk + ratio(s, l)) * D[rowAt(k) + l];
    }
    return 1;
  }
  if (isResidualScale(A) != isResidualScale(B)) {
    // The scale of R-side blocks and a parameter of one: the parameter's
    // derivative at unit scale.
    TvlCovParm* p = isResidualScale(A) ? B : A;
    if (!p->block || !rFromBlocks(s) || !s->scaleInR || s->distCode == 15 || s->expectedHessian) return 0;
    TvlRandomEffect* b = tvlStatementBlock(p->block);
    if (!b->side) return 0;
    if (b->matern && s->loadedSubject == 0) tvlMaternRefresh(s, b);
    return walkR(s, b, p->groupLevel, ElementDerivative{p->indexInBlock, -1}, s->rScale, out) ? 1 : 0;
  }
  if (!A->block) return 0;
  TvlRandomEffect* b = tvlStatementBlock(A->block);
  if (linearVariancePair(b, A->indexInBlock, B->indexInBlock) || s->expectedHessian) return 0;
  if (s->unParmMode && !(b->structure == TVL_COV_FA && b->faVariant > 0)) return 0;
  if (b->matern && s->loadedSubject == 0) tvlMaternRefresh(s, b);
  const ElementDerivative second{A->indexInBlock, B->indexInBlock};
  return walkR(s, b, A->groupLevel, second, rFactors(s, true), out) ? 1 : 0;
}

int32_t tvlrddss(TvlProcState* s, TvlCovParm* A, TvlCovParm* B, double* out) {
  if (!tvlAssembling(s)) return tvlrdd(s, A, B, out);
  return overSubSubjects(s, out, [&](double* block) { return tvlrdd(s, A, B, block) != 0; });
}

int32_t tvlgdd(TvlProcState* s, TvlCovParm* A, TvlCovParm* B) {
  TvlRandomEffect* b = tvlStatementBlock(A->block);
  if (linearVariancePair(b, A->indexInBlock, B->indexInBlock) || s->expectedHessian || s->unParmMode) return 0;
  clearDerivBuffer(b);
  s->matrixCache->gStateB = 13;
  const double* theta = tvlBlockTheta(s, b, A->groupLevel);
  return walkG(s, b, theta, A->groupLevel, 0, b->dim, ElementDerivative{A->indexInBlock, B->indexInBlock}) ? 1 : 0;
}

}  // extern "C"
