// The covariance of the estimates after a fit with covariance parameters:
// the model-based covariance of the fixed effects and, with a profiled
// scale, the asymptotic covariance of the covariance parameters.
#include <algorithm>
#include <cmath>
#include <vector>

#include "cov/tvl_asycov.h"
#include "cov/tvl_sandwich.h"
#include "covariance/tvl_matstats.h"
#include "loader/tvl_loader.h"
#include "qor/status.h"
#include "covariance/tvl_packed.h"
#include "state/tvl_stages.h"
#include "iterations/tvl_fit_hessian.h"
#include "laplace/tvl_laplace.h"
#include "linearized/tvl_hessian.h"
#include "linearized/tvl_mixed.h"
#include "params/tvl_transforms.h"
#include "state/tvl_requests.h"
#include "state/tvl_step.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

double derivative(const TvlDerivative* d) {
  if (!d || !d->record.list || d->record.list->count < 1) return qorMissing();
  return *static_cast<const double*>(d->record.list->items[0]->value);
}

double cellOr(const double* c, double absent) { return c ? *c : absent; }

// The variance function of an observation, as the likelihood pass sees it.
double varianceOf(const TvlProcState* s, int32_t code, double mu) {
  if (s->cellVariance) return *s->cellVariance;
  switch (code) {
    case 2: return mu;
    case 3: case 4: return mu * (1 - mu);
    case 5: case 9: return mu * mu;
    case 6: return mu * mu * mu;
    case 8: return mu + mu * mu;
    default: return 1;
  }
}

// The sandwich over the observations of the fit without random effects:
// each observation's score, with its leverage adjustment, into the meat.
int32_t observationSandwich(TvlProcState* s, const double* C, int32_t k, double* M) {
  const int16_t savedMode = s->obsLoadMode, savedSeq = s->seqFileLoad;
  const int32_t savedLevel = s->fitDerivLevel;
  s->obsLoadMode = 1;
  s->seqFileLoad = 0;
  s->fitDerivLevel = 2;
  const double phi = s->curScale ? *s->curScale : 1.0;
  const int32_t kind = s->empiricalType;
  const double tol = s->singular > 0 ? s->singular : 1e-12;
  const double cap = s->firoeeq > 0 ? s->firoeeq : 0.75;  // FIROEEQ's bound of the leverage term
  double* x = tvlNew<double>(k + 1);
  double* z = tvlNew<double>(k + 1);
  double* work = tvlNew<double>(k + 1);
  tvlLoadPassBegin(s);
  int32_t failure = TVL_SW_OK;
  for (int64_t r = 0; r < s->recordsWritten && failure == TVL_SW_OK; r++) {
    s->obsIndex = r;
    if (tvlObsLoad(s, 0) != 0) {
      failure = TVL_SW_LOAD;
      break;
    }
    const int32_t code = s->distCode == 15 ? s->obsDistCode : s->distCode;
    const double t = cellOr(s->cellT, 1);
    double y = cellOr(s->cellY, qorMissing());
    if (s->eventsTrials) y /= t;
    const double w = cellOr(s->cellW, 1), f = cellOr(s->cellF, 1), mu = cellOr(s->cellMu, qorMissing());
    const double d = derivative(s->dMu[0]), v = varianceOf(s, code, mu);
    if (qorIsMissing(y) || qorIsMissing(mu) || qorIsMissing(d) || !(v > 0)) {
      failure = TVL_SW_LOAD;
      break;
    }
    const bool noScale = code == 2 || code == 3 || code == 4 || code == 7 || code == 8 || code == 9;
    const double e = noScale ? w / v : w / (v * phi);
    for (int64_t j = 0, i = 0; j < s->xColumns; j++)
      if (!s->pivotFlags || s->pivotFlags[j] == '1') x[i++] = s->subjX[j];
    failure = tvlObsScore(kind, x, k, C, d, e, y - mu, f, tol, cap, z, work);
    if (failure == TVL_SW_OK) tvlAddOuter(M, z, k);
  }
  tvlLoadPassEnd(s);
  s->obsLoadMode = savedMode;
  s->seqFileLoad = savedSeq;
  s->fitDerivLevel = savedLevel;
  if (failure != TVL_SW_OK) return failure;
  const double n = s->usedFreqSum > 0 ? s->usedFreqSum : (double)s->nObsUsed;
  if (kind == TVL_EMP_MBN) {
    double* scratch = tvlNew<double>(4 * (int64_t)k * k + 8 * k + 8);
    if (tvlmbn(s, C, M, k, scratch, n, n) != 0) return TVL_SW_MBN;
    return TVL_SW_OK;
  }
  tvlSandwichFinish(kind, M, C, k, n, s->rank);
  return TVL_SW_OK;
}

inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// COVB(DETAILS) of the fit without random effects: the model-based C and
// the sandwich M (order n, over the estimated columns) in the full column
// layout, with zero rows and columns for the aliased ones.
void details(TvlProcState* s, const double* C, const double* M, int32_t n) {
  const int64_t p = s->xColumns;
  double* fullC = tvlNew<double>(p * (p + 1) / 2 + 1);
  double* fullM = tvlNew<double>(p * (p + 1) / 2 + 1);
  std::vector<int64_t> column;
  for (int64_t j = 0; j < p; j++)
    if (!s->pivotFlags || s->pivotFlags[j] == '1') column.push_back(j);
  if ((int64_t)column.size() != n) return;
  for (int32_t i = 0; i < n; i++)
    for (int32_t j = 0; j <= i; j++) {
      const int64_t to = packedAt(column[(size_t)i], column[(size_t)j]);
      fullC[to] = C[packedAt(i, j)];
      fullM[to] = M[packedAt(i, j)];
    }
  tvlCovBDetails(s, fullC, fullM);
}

// The fit without random effects: the inverse of the optimizer's Hessian of
// the objective at the solution.
int32_t fixedFitCovariance(TvlProcState* s) {
  TvlBridgeLink* l = s->nloBridge;
  const TvlParmBlock* pb = s->parmBlock;
  if (!l || !pb || !s->nloOps || !s->nloOps->slot[10] || !l->resultMatrix) return 1;
  if (s->nloOps->slot[10](l) != 0) return 1;
  const int32_t n = pb->parmCount;
  const int64_t size = (int64_t)n * (n + 1) / 2;
  double* C = tvlNew<double>(size + 1);
  std::copy(l->resultMatrix, l->resultMatrix + size, C);
  s->fitHessian = nullptr;
  // The Hessian table shows the matrix before its inversion.
  if (s->requests && s->requests->hessian) tvlKeepFitHessian(s, l->resultMatrix, n);
  char* mask = tvlNew<char>(n + 1);
  double* work = tvlNew<double>(2 * (int64_t)n + 2);
  tvlswp(C, 0, n, n, mask, work, s->singular > 0 ? s->singular : 1e-12, work + n + 1, nullptr, 1);
  s->covbPrint = C;
  // The model-based covariance of an overdispersed model is the inverse
  // information times the overdispersion; the sandwich needs no factor.
  const double overdispersion = s->extraScaleStart > 0 ? s->extraScaleStart : 1.0;
  auto scaleModelBased = [&] {
    if (overdispersion != 1.0)
      for (int64_t i = 0; i < size; i++) C[i] *= overdispersion;
  };
  if (!s->empirical || !s->groupEmpirical) {
    scaleModelBased();
    return 0;
  }
  if (s->distCode == 14) {
    tvlStageNotAvailable(s, "empirical covariance of a multinomial model");
    s->groupEmpirical = 0;
    return 0;
  }
  double* M = tvlNew<double>(size + 1);
  const int32_t failure = observationSandwich(s, C, s->rank, M);
  scaleModelBased();
  if (failure != TVL_SW_OK) {
    tvlSandwichAbandoned(s, failure);
    return 0;
  }
  if (s->covbDetails) details(s, C, M, n);
  s->covbPrint = M;
  return 0;
}

}  // namespace

extern "C" int32_t tvlcovp(TvlProcState* s) {
  if (s->method == TVL_METHOD_NONE) return fixedFitCovariance(s);
  // Laplace and quadrature: the fixed-effect block, in the full column
  // layout, of the after-fit pass's C (the leading block of its packed rows).
  if (s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD) {
    if (!s->lapWork || !s->lapWork->afterFitDone || !s->lapWork->mme) return 1;
    s->covB = s->lapWork->mme;
    s->covbPrint = s->covB;
    s->packedFixed = 0;
    // The covariance parameters' block of the same C.
    if (s->lapWork->covParmCov && s->covParmCount > 0) s->asyCov = s->lapWork->covParmCov;
    return 0;
  }
  const bool composite = s->method == TVL_METHOD_COMPOSITE;
  if (s->method != TVL_METHOD_PL && !composite) return tvlStageNotAvailable(s, "covariance of the estimates");
  // The pseudo-model's (X'V^-1 X)^-1, swept by the last evaluation, on the
  // scale of the data.
  const int64_t n = s->fixedXpxLength;
  if (!s->mme || n <= 0) return 1;
  const double phi = s->scaleHandling == 2 ? s->currentScale : 1.0;
  if (!s->covB) s->covB = tvlNew<double>(n);
  for (int64_t i = 0; i < n; i++) s->covB[i] = std::fabs(phi) * s->mme[i];
  s->covbPrint = s->covB;
  // The sandwich over the subjects, from the unscaled (X'V^-1 X)^-1, then
  // on the scale of the data as the model-based matrix.
  if (s->groupEmpirical && s->empirical) {
    double* M = tvlNew<double>(n);
    const int32_t failure = SubSandwich(s, s->mme, M);
    if (failure != TVL_SW_OK) {
      tvlSandwichAbandoned(s, failure);
    } else {
      for (int64_t i = 0; i < n; i++) M[i] *= std::fabs(phi);
      if (s->covbDetails) tvlCovBDetails(s, s->covB, M);
      s->covBModelBased = s->covB;
      s->covB = M;
      s->covbPrint = M;
    }
  }
  // The Hessian terms at the estimates, then their information inverted
  // (with the profiled scale appended when there is one).
  // A composite fit has no likelihood whose curvature gives them;
  // EXPHESSIAN: the expected information.
  if (!composite && (s->scaleHandling == 2 || s->covParmCount > 0)) {
    const int16_t expected = s->expectedHessian;
    if (s->expHessian) s->expectedHessian = 1;
    const int32_t rc = tvllikh(s);
    if (rc == 0) tvlasyc(s, 1, 1);
    s->expectedHessian = expected;
    if (rc != 0) return 1;
    // SUBGRADIENT=: the W and QW gradient pass at the estimates keeps each
    // subject's share (the output forms them itself when it has none).
    s->subjectGradientCount = 0;
    if (s->subjectGradient && (s->likeStrategy == 1 || s->likeStrategy == 2) && s->plScaleCount == 0) {
      s->subjectGradientPass = 1;
      if (tvllikd(s) != 0 || s->lastTransform != s->likeStrategy) s->subjectGradientCount = 0;
      s->subjectGradientPass = 0;
    }
  }
  // The profiled scale multiplied back into the covariance parameters and
  // the optimizer's point (which has no place for the scale itself);
  // the scale is theta's last entry (the tables and AsyCov read it there).
  if (s->scaleHandling == 2) {
    tvlsth(s, (int32_t)(s->covParmCount + s->profiledParmCount), 'm', 0, phi);
    if (s->covParmVector) s->covParmVector[s->covParmCount] = phi;
    TvlParmBlock* pb = s->parmBlock;
    const int64_t f = s->fixedInPoint ? s->fixedInPointCount : 0;
    if (pb && pb->point && s->covParmVector)
      for (int64_t k = 0; k < s->covParmCount && f + k < pb->parmCount; k++) pb->point[f + k] = s->covParmVector[k];
  }
  return 0;
}
