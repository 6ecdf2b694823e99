// The mixed model equations of the linearized model, built from every
// subject's rows whitened by R^-1/2 and the G blocks (inverse form, or the
// factor form L'Z'R^-1ZL + I when G is not positive definite or the factor
// is forced), swept random-effect pivots first, and back-transformed.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "covariance/tvl_packed.h"
#include "covariance/tvl_rgv.h"
#include "linearized/tvl_lin_blocks.h"
#include "linearized/tvl_linearized.h"
#include "linearized/tvl_mixed.h"
#include "loader/tvl_loader.h"
#include "qor/linalg/sweep_relative.h"
#include "qor/services.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

using tvllin::at;
using tvllin::rowAt;

namespace {

const int32_t kFailed = 15;

// The mme buffer of order s + 1: the same length is reused and cleared,
// another length reallocated, none for length 0.
void prepareBuffer(TvlProcState* s, int64_t packed) {
  if (s->mmeAllocated == packed && s->mme) {
    std::memset(s->mme, 0, 8 * (size_t)packed);
    return;
  }
  if (s->mmeAllocated > 0) tvlLinFree(s, s->mme);
  s->mme = nullptr;
  s->mmeAllocated = packed;
  if (packed > 0) s->mme = tvlLinTake(s, packed);
}

// L B for the q rows B (q x p) starting at row r0, columns c0 .. c0+k-1, of the packed A.
void rootTimesRows(const double* L, double* A, int64_t q, int64_t r0, int64_t c0, int64_t k, double* work) {
  for (int64_t i = 0; i < q; i++)
    for (int64_t c = 0; c < k; c++) {
      double v = 0;
      for (int64_t l = 0; l <= i; l++) v += L[i * q + l] * A[rowAt(r0 + l) + c0 + c];
      work[i * k + c] = v;
    }
  for (int64_t i = 0; i < q; i++)
    for (int64_t c = 0; c < k; c++) A[rowAt(r0 + i) + c0 + c] = work[i * k + c];
}

}  // namespace

// The one place of the sweep tolerance of these equations: pivot j is swept
// when its magnitude exceeds t_j = tol |d_j| (tol when |d_j| <= tol), d_j its
// diagonal before any sweep; the host sweep takes -t_j for that test.
int32_t tvlMmeSweepPivot(double* A, int32_t j, int32_t order, char* status, double* work, double d, double tol) {
  const double t = std::fabs(d) > tol ? tol * std::fabs(d) : tol;
  zsweep(A, j, order, status, work, -t);
  return status[j] == '1';
}

void tvlMmeAddSubject(double* A, const double* W, int64_t p, int64_t q, int64_t order, int64_t i) {
  const int64_t m = p + q + 1, y = rowAt(order), yw = rowAt(m - 1);
  for (int64_t a = 0; a < p; a++)
    for (int64_t b = 0; b <= a; b++) A[rowAt(a) + b] += W[rowAt(a) + b];
  for (int64_t b = 0; b < p; b++) A[y + b] += W[yw + b];
  A[y + order] += W[yw + m - 1];
  const int64_t o = p + i * q;
  for (int64_t g = 0; g < q; g++) {
    for (int64_t b = 0; b < p; b++) A[rowAt(o + g) + b] = W[rowAt(p + g) + b];
    for (int64_t h = 0; h <= g; h++) A[rowAt(o + g) + o + h] = W[rowAt(p + g) + p + h];
    A[y + o + g] = W[yw + p + g];
  }
}

double tvlMmeSweepRange(double* A, int64_t from, int64_t to, int64_t order, char* status, double* work,
                        const double* diag, double tol) {
  double logSum = 0;
  for (int64_t j = from; j < to; j++) {
    const double pivot = A[rowAt(j) + j];
    if (tvlMmeSweepPivot(A, (int32_t)j, (int32_t)order + 1, status, work, diag[j], tol)) {
      logSum += std::log(std::fabs(pivot));
    } else {
      zswpclr(A, j, order + 1);
    }
  }
  return logSum;
}

int32_t tvlmmeq(TvlProcState* s) {
  TvlMatrixCache* c = s->matrixCache;
  TvlObjTerms* t = s->objTerms;
  TvlParmBlock* pb = s->parmBlock;
  const int64_t p = s->xColumns, q = s->subjectRandomColumns, m = p + q + 1, S = s->subjectCount;
  const int64_t order = p + S * q, packed = rowAt(order + 1);
  // The W transform of a model with a subject effect: the equations from the
  // subjects' swept W blocks, only the fixed pivots swept.
  if (s->lastTransform == TVL_STRATEGY_W && s->subjectInfo && s->subjectInfo->processingIndex >= 0 && tvlxfok(s) &&
      s->wtransReady && s->wtrans && s->wtrans->order == m) {
    prepareBuffer(s, packed);
    s->mmeLastRow = rowAt(order);
    s->reNumTotal = S * q;
    if (MMEQWtrans(s) != 0) return kFailed;
    s->solutionsResidual = s->reml;
    return 0;
  }
  if (s->scaleHandling == 2 && !c->covParmsDivided)
    tvlLikeServices.scaleParms(s, s->covParmCount + s->profiledParmCount, 'r', 0, s->currentScale);
  // G side.
  bool factorForm = false;
  t->logDetG = 0;
  if (c->gBlockCount > 0) {
    c->gStateA = c->gStateB = 17;
    tvlgi(s, 1);
    if (s->forceGFactor) {
      factorForm = true;
      if (!c->gIndefinite) tvlgc(s, 2);
    } else if (c->gPositive) {
      if (!c->gIndefinite) tvlgc(s, 2);
    } else if (!c->gIndefinite) {
      factorForm = true;
      tvlgc(s, 2);
    }
    for (int32_t j = 0; j < c->gBlockCount; j++) t->logDetG += c->gLogDets[j];
  }
  const int16_t savedMode = s->obsLoadMode, savedSeq = s->seqFileLoad;
  s->obsLoadMode = s->seqFileLoad = 0;
  if (!s->qtransLayout) tvlCovLoaders.mem(s, 1);
  t->logDetR = 0;
  prepareBuffer(s, packed);
  s->mmeLastRow = rowAt(order);
  s->reNumTotal = S * q;
  double* A = s->mme;
  const int64_t nmax = std::max<int64_t>(tvlLoadRowCapacity(s), 1);
  double* T = tvlLinTake(s, nmax * m);
  double* W = tvlLinTake(s, rowAt(m));
  double* root = tvlLinTake(s, q * q + q * (p + q + 1) + 1);
  if (factorForm) tvllin::gRootDense(s, root);
  s->gRootDiagonal = 0;  // the dense root above
  auto leave = [&](int32_t rc) {
    tvlLinFree(s, root);
    tvlLinFree(s, W);
    tvlLinFree(s, T);
    s->obsLoadMode = savedMode;
    s->seqFileLoad = savedSeq;
    return rc;
  };
  const int64_t y = rowAt(order);
  for (int64_t i = 0; i < S; i++) {
    if (tvlCovLoaders.load(s, i) != 0) return leave(kFailed);
    const int64_t n = s->nObs > 0 ? s->nObs : 0;
    std::memset(W, 0, 8 * (size_t)rowAt(m));
    if (n > 0) {
      if (tvllin::whitenedRows(s, (int32_t)i, tvllin::kRInverseRoot, T, &t->logDetR) != 0) return leave(kFailed);
      tvllin::addCrossproduct(T, n, m, W);
    }
    if (q > 0) {
      if (factorForm) ApplyCholGtoW0(s, m, root, W);
      else tvlaig(c, W, p, 1);
    }
    tvlMmeAddSubject(A, W, p, q, order, i);
  }
  // Sweep: random-effect pivots first, then the fixed effects.
  char* status = reinterpret_cast<char*>(tvlLinTake(s, (order + 1) / 8 + 1));
  double* work = tvlLinTake(s, 2 * (order + 1));
  std::memset(status, '0', (size_t)order + 1);
  double* diag = work + order + 1;
  for (int64_t j = 0; j <= order; j++) diag[j] = A[rowAt(j) + j];
  const double tol = s->singular > 0 ? s->singular : 1.110223024625157e-12;
  const double logRe = tvlMmeSweepRange(A, p, order, order, status, work, diag, tol);
  const double logAll = logRe + tvlMmeSweepRange(A, 0, p, order, status, work, diag, tol);
  tvlLinFree(s, work);
  tvlLinFree(s, status);
  t->logDetXVX = logAll - logRe;
  t->logDetV = t->logDetR + logRe + (!factorForm && c->gBlockCount > 0 ? (double)S * t->logDetG : 0);
  // Back to the scale of the random effects: u = L v, C = L C~ L'.
  if (factorForm && q > 0) {
    double* wk = root + q * q;
    for (int64_t i = 0; i < S; i++) {
      const int64_t o = p + i * q;
      if (p > 0) rootTimesRows(root, A, q, o, 0, p, wk);
      // Blocks with the subjects before (and the diagonal block): L B L'.
      for (int64_t j = 0; j <= i; j++) {
        const int64_t oj = p + j * q;
        for (int64_t g = 0; g < q; g++)
          for (int64_t h = 0; h < q; h++) {
            double v = 0;
            for (int64_t l = 0; l <= g; l++) v += root[g * q + l] * A[at(o + l, oj + h)];
            wk[g * q + h] = v;
          }
        for (int64_t g = 0; g < q; g++)
          for (int64_t h = 0; h < q; h++) {
            if (j == i && h > g) continue;
            double v = 0;
            for (int64_t l = 0; l <= h; l++) v += wk[g * q + l] * root[h * q + l];
            A[at(o + g, oj + h)] = v;
          }
      }
      // The solutions of the subject.
      for (int64_t g = 0; g < q; g++) {
        double v = 0;
        for (int64_t l = 0; l <= g; l++) v += root[g * q + l] * A[y + o + l];
        wk[g] = v;
      }
      for (int64_t g = 0; g < q; g++) A[y + o + g] = wk[g];
    }
    // The fixed columns of the later subjects' rows were transformed by row;
    // those of the earlier subjects' columns are the same blocks: done above.
  }
  t->quadForm = A[y + order];
  if (t->quadForm < 0) return leave(kFailed);
  if (pb && pb->keepSolutions) {
    if (s->fixedSolution) std::memcpy(s->fixedSolution, A + y, 8 * (size_t)p);
    if (s->ebeSolutions) std::memcpy(s->ebeSolutions, A + y + p, 8 * (size_t)(S * q));
  }
  std::memcpy(s->fixedXpx, A, 8 * (size_t)s->fixedXpxLength);
  std::memcpy(s->fixedXpx + s->fixedXpxLength, A + y, 8 * (size_t)p);
  s->xvxForm = 1;
  s->solutionsResidual = s->reml;
  return leave(0);
}
