// The second-order terms of the Kenward-Roger method of the second kind: for
// structures not linear in their parameters, R_j = sum over subjects of
// tr(P S P dV_j) with P = V^-1 - V^-1 X C X'V^-1 and S the sum of the second
// derivatives of V weighted by the asymptotic covariance W. Built subject by
// subject, on the data scale, from the subject's V and its derivatives.
#include <cmath>
#include <cstring>
#include <vector>

#include "covariance/nrv_rblock.h"
#include "covariance/nrv_sweep.h"
#include "covariance/nrv_vmatrix.h"
#include "estimation/nrv_fit_passes.h"
#include "inference/nrv_inference.h"
#include "likelihood/nrv_kr_subject.h"
#include "memory/nrv_area.h"
#include "qor/hk_handle.h"
#include "qor/services.h"
#include "qor/status.h"
#include "covariance/nrv_ratio_scope.h"
#include "state/nrv_context.h"

namespace {

inline double packedGet(const double* S, int64_t i, int64_t j) {
  return i >= j ? S[i * (i + 1) / 2 + j] : S[j * (j + 1) / 2 + i];
}

void unpack(const double* S, int32_t n, double* out) {
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) out[(int64_t)i * n + j] = packedGet(S, i, j);
}

// out (n x m) = A (n x k) B (k x m), dense rows.
void times(const double* A, const double* B, int32_t n, int32_t k, int32_t m, double* out) {
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < m; ++j) {
      double t = 0.0;
      for (int32_t e = 0; e < k; ++e) t += A[(int64_t)i * k + e] * B[(int64_t)e * m + j];
      out[(int64_t)i * m + j] = t;
    }
}

// out (p x p) += X' M Y for the n x p X, Y and the n x n M.
void addCross(const double* X, const double* M, const double* Y, int32_t n, int32_t p, double* out,
              std::vector<double>& work) {
  work.assign((size_t)n * p, 0.0);
  times(M, Y, n, n, p, work.data());
  for (int32_t a = 0; a < p; ++a)
    for (int32_t b = 0; b < p; ++b) {
      double t = 0.0;
      for (int32_t i = 0; i < n; ++i) t += X[(int64_t)i * p + a] * work[(size_t)i * p + b];
      out[(int64_t)a * p + b] += t;
    }
}

double traceProduct(const double* A, const double* B, int32_t n) {
  double t = 0.0;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) t += A[(int64_t)i * n + j] * B[(int64_t)j * n + i];
  return t;
}

bool held(const NrvContext* ctx, int32_t k) { return ctx->holdPresent && ctx->parmHeld && ctx->parmHeld[k]; }

// The subject's R on the ratio scale (every parameter tied to the residual
// variance at 0): the derivative of V in the profiled residual variance.
void ratioScaleR(NrvContext* ctx, int32_t n, double* out) {
  const int64_t h = (int64_t)n * (n + 1) / 2;
  std::memset(out, 0, sizeof(double) * h);
  if (!ctx->repeatedModel) {
    for (int32_t i = 0; i < n; ++i) out[(int64_t)i * (i + 1) / 2 + i] = 1.0;
    return;
  }
  const int32_t c = ctx->nCovParms;
  std::vector<double> keep(ctx->theta, ctx->theta + c + 1);
  for (int32_t j = 0; j < c; ++j)
    if (ctx->profileScale[j] != 0) ctx->theta[j] = 0.0;
  ctx->covCacheStale = 1;
  nrvBlockDiagonalR(ctx, out);
  std::memcpy(ctx->theta, keep.data(), sizeof(double) * keep.size());
  ctx->covCacheStale = 1;
}

// Second derivative of the data-scale V in the pair (k, l), k >= l, into the
// packed out; false when it is zero. Parameter c is the profiled residual
// variance: V = s2 V_r, so its pair with an R-side parameter of scale kind 0
// is the derivative of R_r; any other pair carries nrvDataScaleFactor2.
bool dataScaleDeriv2(NrvContext* ctx, int32_t k, int32_t l, bool profiled, double s2, double* out, int32_t n) {
  const int32_t c = ctx->nCovParms;
  const int64_t h = (int64_t)n * (n + 1) / 2;
  const bool kScale = k == c, lScale = l == c;
  if (kScale && lScale) return false;
  if (kScale || lScale) {
    const int32_t other = kScale ? l : k;
    if (!(ctx->parmSide[other] && ctx->profileScale[other] == 0)) return false;
    std::vector<double> keep(ctx->theta, ctx->theta + c + 1);
    for (int32_t j = 0; j < c; ++j)
      if (ctx->profileScale[j] != 0) ctx->theta[j] = 0.0;
    ctx->covCacheStale = 1;
    bool have = nrvSubjectDeriv(ctx, false, other, out, n);
    std::memcpy(ctx->theta, keep.data(), sizeof(double) * keep.size());
    ctx->covCacheStale = 1;
    return have;
  }
  if (!nrvSubjectDeriv2(ctx, false, k, l, out, n)) return false;
  if (profiled) {
    const double f = nrvDataScaleFactor2(ctx, k, l, s2);
    for (int64_t i = 0; i < h; ++i) out[i] *= f;
  }
  return true;
}

}  // namespace

// For the loaded subject (n observations): one packed first derivative of the
// data-scale V per parameter in slots (krCount slots of n(n+1)/2; a zero
// derivative, a held parameter or one flagged zero for this subject gets a
// cleared slot, so slot k always belongs to parameter k), and the packed sum
// of the second derivatives weighted by W (off-diagonal pairs twice).
extern "C" int32_t nrvVdotVdot2(NrvContext* ctx, double* slots, double* work, double* sum) {
  NrvDfRecord* kr = ctx->dfRecord;
  const int32_t n = ctx->nObsLoaded;
  const int64_t h = nrvPackedCount((double)n);
  const int32_t q = (int32_t)kr->krCount, c = ctx->nCovParms;
  const double s2 = ctx->residualVariance;
  const bool profiled = ctx->residualMethod >= 2 && !std::isnan(s2);
  const double* W = ctx->asyCovParms;
  std::memset(sum, 0, sizeof(double) * h);
  std::vector<char> nonzero((size_t)q, 0);
  for (int32_t k = 0; k < q; ++k) {
    double* D = slots + (int64_t)k * h;
    std::memset(D, 0, sizeof(double) * h);
    if (k == c) {
      if (!profiled) continue;
      ratioScaleR(ctx, n, D);
    } else {
      if (held(ctx, k) || !nrvSubjectDeriv(ctx, false, k, D, n)) {
        std::memset(D, 0, sizeof(double) * h);
        continue;
      }
      if (profiled) {
        const double f = nrvDataScaleFactor(ctx, k, s2);
        for (int64_t i = 0; i < h; ++i) D[i] *= f;
      }
    }
    nonzero[(size_t)k] = 1;
  }
  if (kr->firstOrder) return 0;
  for (int32_t k = 0; k < q; ++k) {
    if (!nonzero[(size_t)k]) continue;
    for (int32_t l = 0; l <= k; ++l) {
      if (!nonzero[(size_t)l]) continue;
      const double w = W[(int64_t)k * (k + 1) / 2 + l] * (l == k ? 1.0 : 2.0);
      if (w == 0.0 || !dataScaleDeriv2(ctx, k, l, profiled, s2, work, n)) continue;
      for (int64_t i = 0; i < h; ++i) sum[i] += w * work[i];
    }
  }
  return 0;
}

extern "C" int32_t nrvKR2BuildV(NrvContext* ctx) {
  NrvDfRecord* kr = ctx->dfRecord;
  if (!kr) return 0;
  kr->kr2Work = nullptr;
  // Each R_j is a trace over the data, formed with the fixed effects'
  // covariance C: the leading block of the inverse, also where the
  // derivative matrices span the random effects too (the random solution, or
  // the one subject of all data), whose H term then covers the same columns.
  if (!kr->kr2Wanted || !kr->krDerivs || kr->krOrder < ctx->nFixedColumns || !ctx->asyCovParms) return 0;
  const double* C = ctx->mmeInverse ? ctx->mmeInverse : ctx->solutionCov;
  if (!C) return 0;
  const int32_t q = (int32_t)kr->krCount, p = ctx->nFixedColumns;
  const int64_t pp = (int64_t)p * p;
  double* terms = nrvTakeDoubles(ctx, ctx->workPool, (double)q, HK_ALLOC_ZERO);
  const double s2 = ctx->residualVariance;
  const bool profiled = ctx->residualMethod >= 2 && !std::isnan(s2);
  const double vScale = profiled ? s2 : 1.0;

  // Accumulators over the subjects.
  std::vector<double> E((size_t)pp, 0.0), D((size_t)q * pp, 0.0), F((size_t)q * pp, 0.0), t((size_t)q, 0.0);
  std::vector<double> slots, sum, work, Vi, Vd, Sd, A, M, ViVd, cross;
  std::vector<char> status;

  NrvRatioScope ratio(ctx);
  double* const savedCached = ctx->cachedSubjBlock;
  const int16_t savedSkipRaw = ctx->skipRawReload, savedFullRandom = ctx->fullRandomForm;
  const int16_t savedKeep = ctx->keepMissingResponse;
  // The subjects' V and R go to buffers of their own, taken from this group's
  // pools: the fit's stay as they are (an R buffer may still point into an
  // earlier BY group's pool).
  double* const savedBlockV = ctx->blockV;
  const int64_t savedBlockVCap = ctx->blockVCap;
  double* const savedBlockR = ctx->blockR;
  const int64_t savedBlockRCap = ctx->blockRCap;
  ctx->blockR = nullptr;
  ctx->blockRCap = 0;
  ctx->cachedSubjBlock = nullptr;
  ctx->skipRawReload = 1;
  ctx->fullRandomForm = 1;
  ctx->blockV = nullptr;
  ctx->blockVCap = 0;
  ctx->subjectObsStart = 0;
  ctx->nextStoragePosition = 0;
  ctx->keepMissingResponse = 0;
  ctx->loadAllObs = 0;
  for (int32_t s = 0; s < ctx->nSubjects; ++s) {
    ctx->currentSubject = s;
    nrvFitPasses.load(ctx);
    const int32_t n = ctx->nObsLoaded;
    if (n <= 0) continue;
    const int64_t h = nrvPackedCount((double)n), nn = (int64_t)n * n;
    const double* X = ctx->xRows;
    // V first: the R blocks of the derivatives are built in its buffer.
    ctx->covCacheStale = 1;
    nrvvmat(ctx);
    Vi.assign(ctx->blockV, ctx->blockV + h);
    for (double& e : Vi) e *= vScale;
    status.assign((size_t)n + 1, '0');
    work.assign((size_t)n + 1, 0.0);
    std::vector<double> diag((size_t)n + 1, 0.0);
    nrvhkswp(ctx, Vi.data(), 0, n, n, status.data(), ctx->singularTol, work.data(), diag.data(), nullptr, 1);

    slots.assign((size_t)(q * h), 0.0);
    sum.assign((size_t)h, 0.0);
    work.assign((size_t)h, 0.0);
    nrvVdotVdot2(ctx, slots.data(), work.data(), sum.data());

    std::vector<double> V((size_t)nn);
    unpack(Vi.data(), n, V.data());
    Sd.assign((size_t)nn, 0.0);
    unpack(sum.data(), n, Sd.data());
    // A = V^-1 S V^-1.
    M.assign((size_t)nn, 0.0);
    A.assign((size_t)nn, 0.0);
    times(V.data(), Sd.data(), n, n, n, M.data());
    times(M.data(), V.data(), n, n, n, A.data());
    addCross(X, A.data(), X, n, p, E.data(), cross);
    Vd.assign((size_t)nn, 0.0);
    ViVd.assign((size_t)nn, 0.0);
    for (int32_t j = 0; j < q; ++j) {
      unpack(slots.data() + (int64_t)j * h, n, Vd.data());
      t[(size_t)j] += traceProduct(A.data(), Vd.data(), n);
      times(V.data(), Vd.data(), n, n, n, ViVd.data());
      // D_j += X'V^-1 Vd_j A X, F_j += X'V^-1 Vd_j V^-1 X.
      times(ViVd.data(), A.data(), n, n, n, M.data());
      addCross(X, M.data(), X, n, p, D.data() + (size_t)j * pp, cross);
      times(ViVd.data(), V.data(), n, n, n, M.data());
      addCross(X, M.data(), X, n, p, F.data() + (size_t)j * pp, cross);
    }
  }
  ctx->cachedSubjBlock = savedCached;
  ctx->skipRawReload = savedSkipRaw;
  ctx->fullRandomForm = savedFullRandom;
  ctx->keepMissingResponse = savedKeep;
  if (ctx->blockV) {
    HKPool* vPool = ctx->workAlloc ? ctx->workAlloc : ctx->workPool;
    vPool->ops->free(vPool, ctx->blockV);
  }
  ctx->blockV = savedBlockV;
  ctx->blockVCap = savedBlockVCap;
  if (ctx->blockR) ctx->workPool->ops->free(ctx->workPool, ctx->blockR);
  ctx->blockR = savedBlockR;
  ctx->blockRCap = savedBlockRCap;
  ctx->currentSubject = ctx->nSubjects;
  ctx->covCacheStale = 1;

  // R_j = t_j - 2 tr(D_j C) + tr(E C F_j C).
  std::vector<double> Cd((size_t)pp), EC((size_t)pp), FC((size_t)pp), DC((size_t)pp);
  unpack(C, p, Cd.data());
  times(E.data(), Cd.data(), p, p, p, EC.data());
  for (int32_t j = 0; j < q; ++j) {
    times(D.data() + (size_t)j * pp, Cd.data(), p, p, p, DC.data());
    times(F.data() + (size_t)j * pp, Cd.data(), p, p, p, FC.data());
    double trDC = 0.0;
    for (int32_t a = 0; a < p; ++a) trDC += DC[(size_t)a * p + a];
    terms[j] = t[(size_t)j] - 2.0 * trDC + traceProduct(EC.data(), FC.data(), p);
  }
  kr->kr2Work = terms;
  return 0;
}
