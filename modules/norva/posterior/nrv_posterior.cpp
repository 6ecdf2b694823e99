// The log posterior of the covariance parameters (on the -2 log scale of the
// fit objective) and the log base density.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "covariance/nrv_sweep.h"
#include "covariance/nrv_threaded_chol.h"
#include "posterior/nrv_post_work.h"
#include "qor/linalg/factorizations.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/linalg/vector_kernels.h"
#include "state/nrv_context.h"

namespace {

inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

double clampTo(double v, double b) { return v > b ? b : v < -b ? -b : v; }

// Factors A (packed, order n) in place; log|A| over the pivots that pass,
// and whether all of them did (A positive definite).
double factorLogDet(NrvContext* ctx, double* A, int32_t n, bool* positive) {
  if (ctx->laEnv && ctx->threadedCholMin > 0 && n >= ctx->threadedCholMin) {
    double logDet = 0.0;
    int rank = 0;
    nrvThreadedCholesky(ctx, A, n, &rank, nullptr, &logDet);
    *positive = rank == n;
    return logDet;
  }
  const double t = ctx->singcholTol;
  double logDet = 0.0;
  *positive = true;
  for (int32_t i = 0; i < n; ++i) {
    const double aii = std::fabs(A[packedAt(i, i)]);
    zchol(i, A, aii > 0 ? t * aii : t);
    const double lii = A[packedAt(i, i)];
    if (lii > t) logDet += 2.0 * std::log(lii);
    else *positive = false;
  }
  return logDet;
}

// Sum of the records' log densities at x; the floor when an "ig" value lies
// below the variance floor (*floored set).
double sumDensities(NrvPostWork* work, NrvDensityRec* recs, int32_t count, const double* x, bool* floored) {
  NrvContext* ctx = work->ctx;
  double s = work->logDensBase;
  *floored = false;
  for (int32_t r = 0; r < count; ++r) {
    NrvDensityRec* d = recs + r;
    const double* xb = x + d->first;
    if (d->count == 0 || (d->held && d->held[0] != 0)) continue;
    if (d->type == nrvDensIG && xb[0] < ctx->residVarMin) {
      *floored = true;
      return nrvPostLogFloor;
    }
    s += nrvRecordLogDensity(work, d, xb);
  }
  return s;
}

// The packed block of order d is positive definite: every pivot of its
// Cholesky factor exceeds the tolerance relative to its diagonal element.
bool positiveDefinite(const double* G, int32_t d, double tol) {
  std::vector<double> C(G, G + (int64_t)d * (d + 1) / 2);
  for (int32_t i = 0; i < d; ++i) {
    const double diag = C[packedAt(i, i)];
    for (int32_t j = 0; j <= i; ++j) {
      double s = C[packedAt(i, j)];
      for (int32_t k = 0; k < j; ++k) s -= C[packedAt(i, k)] * C[packedAt(j, k)];
      if (j < i) {
        C[packedAt(i, j)] = s / C[packedAt(j, j)];
      } else {
        if (!(s > tol * std::fabs(diag)) || !(s > 0)) return false;
        C[packedAt(i, i)] = std::sqrt(s);
      }
    }
  }
  return true;
}

}  // namespace

double nrvRecordLogDensity(NrvPostWork* work, NrvDensityRec* d, const double* xb) {
  NrvContext* ctx = work->ctx;
  const int32_t q = d->dim;
  switch (d->type) {
    case nrvDensIG: {
      const double a = d->values[0], b = d->values[1], v = xb[0];
      if (a == 0 || b == 0) return 0.0;
      return d->logConst - b / v - (1 + a) * std::log(v);
    }
    case nrvDensN:
    case nrvDensT: {
      double* dev = work->scratchVec;
      double* z = work->scratchVec + q;
      hzvaxpy(dev, xb, d->values, q, -1.0);
      zmxlr(d->factor + d->packedSize, dev, z, q, 1);
      const double h = hzinner(z, z, q);
      if (d->type == nrvDensN) return d->logConst - 0.5 * h;
      const double nu = d->values[d->valueCount - 1];
      return d->logConst - 0.5 * (q + nu) * std::log(1 + h / nu);
    }
    default: {
      const int64_t packed = (int64_t)q * (q + 1) / 2;
      std::memcpy(d->work, xb, 8 * packed);
      zmxlsu(d->factor, d->work, q, work->scratchMat);
      double logDet = 0.0;
      nrvhkswp(ctx, d->work, 0, q, q, work->sweepStatus, ctx->singularTol, work->scratchVec, work->scratchVec + q,
               &logDet, 1);
      const double tau = zmxtr(d->work, q);
      const double nu = d->values[0];
      return d->logConst - 0.5 * ((1 + nu + q) * logDet + tau);
    }
  }
}

double Posterior(NrvPostWork* work) {
  NrvContext* ctx = work->ctx;
  double* theta = ctx->theta;
  const int32_t q0 = ctx->nCovParms;
  const int32_t mode = ctx->residualMethod;

  if (q0 == 0) {
    // Only the residual variance: the closed form of the fit without random
    // effects.
    const double s = theta[0];
    const double E = ctx->p1 + ctx->p3 + ctx->nstar * std::log(6.283185307179586 * s) + ctx->p2 / s;
    if (work->priorKind == nrvPriorJeffreys) return E + 2 * std::log(s);
    if (work->priorKind == nrvPriorData && work->priorCount > 0 && work->priorDens[0].type == nrvDensIG && s > 0) {
      const double a = work->priorDens[0].values[0], b = work->priorDens[0].values[1];
      return E + 2 * ((1 + a) * std::log(s) + b / s);
    }
    return E;
  }

  const int32_t n = mode >= 2 ? q0 + 1 : q0;
  if (work->priorKind == nrvPriorData) std::memcpy(work->priorTheta, theta, 8 * (size_t)n);
  const double s = theta[q0 < n ? q0 : 0];
  if (mode >= 2) {
    const double rs = std::sqrt(s);
    for (int32_t i = 0; i < q0; ++i) {
      const int32_t code = ctx->profileScale ? ctx->profileScale[i] : 0;
      if (code == 1) theta[i] /= s;
      else if (code != 0) theta[i] /= rs;
    }
  }
  ctx->objectiveEvalFlag = ctx->fitForm == 0 ? 1 : 0;
  const double F = work->fitObjective(ctx);
  if (std::isnan(F) || F >= DBL_MAX || F <= -DBL_MAX) return nrvPostFailed;
  const double E = F + ctx->nstar * nrvLog2Pi;

  if (work->priorKind == nrvPriorJeffreys) {
    ctx->objectiveEvalFlag = 0;
    work->fitDerivatives(ctx);
    const double b = work->clampBound;
    const int64_t np = (int64_t)n * (n + 1) / 2;
    double* A = work->info;
    if (mode >= 2) {
      double* I = ctx->hessian;
      for (int64_t k = 0; k < np; ++k) I[k] = clampTo(I[k], b);
      double* J = work->jacobian;
      std::memset(J, 0, 8 * (size_t)n * n);
      const double rs = std::sqrt(s);
      for (int32_t i = 0; i < q0; ++i) {
        const double r = theta[i];
        const int32_t code = ctx->profileScale ? ctx->profileScale[i] : 0;
        if (code == 0) {
          J[(int64_t)i * n + i] = 1.0;
        } else if (code == 1) {
          J[(int64_t)i * n + i] = 1.0 / s;
          J[(int64_t)q0 * n + i] = -r / s;
        } else {
          J[(int64_t)i * n + i] = 1.0 / rs;
          J[(int64_t)q0 * n + i] = -r / (2 * s * rs);
        }
      }
      J[(int64_t)q0 * n + q0] = 1.0;
      for (int64_t k = 0; k < (int64_t)n * n; ++k) J[k] = clampTo(J[k], b);
      // A(i, k) = row_i(J)' I row_k(J).
      for (int32_t i = 0; i < n; ++i)
        for (int32_t k = 0; k <= i; ++k) {
          double v = 0.0;
          for (int32_t u = 0; u < n; ++u)
            for (int32_t w = 0; w < n; ++w) v += J[(int64_t)i * n + u] * I[packedAt(u, w)] * J[(int64_t)k * n + w];
          A[packedAt(i, k)] = v;
        }
    } else {
      for (int64_t k = 0; k < np; ++k) A[k] = ctx->hessian[k];
    }
    // The Jeffreys density needs a positive definite information: where it
    // is not (past an inflection of the likelihood) the point has none.
    bool positive = false;
    const double logDet = factorLogDet(ctx, A, n, &positive);
    if (!positive) return nrvPostFailed;
    return E + work->infoLogDetOffset - logDet;
  }

  if (work->priorKind == nrvPriorData) {
    // The prior is a density of theta itself: it is evaluated at theta on
    // the absolute scale (or at P theta with PTDATA=), never at the base
    // density's transformed point.
    const double* x = work->priorTheta;
    if (work->priorPoint) {
      zmxrr(work->priorTransform, work->priorTheta, work->priorPoint, n, n, 1);
      x = work->priorPoint;
    }
    bool floored = false;
    const double S = sumDensities(work, work->priorDens, work->priorCount, x, &floored);
    if (floored) return E + 2 * 709.782712893384;
    return E - 2 * S;
  }
  return E;
}

bool nrvPostIndefiniteBlock(const NrvContext* ctx, const double* theta, int32_t n) {
  // An unstructured block is a covariance matrix only when positive
  // definite; its elementwise bounds leave the off-diagonals free, and the
  // likelihood can stay finite at an indefinite G while V is positive.
  for (int32_t k = 0; k < ctx->nCovStructs; ++k) {
    const NrvCovStruct& cs = ctx->covStructs[k];
    const int32_t d = cs.dim;
    if (cs.code != NRV_COV_UN || cs.nParms != d * (d + 1) / 2 || cs.parmOffset + cs.nParms > n) continue;
    if (!positiveDefinite(theta + cs.parmOffset, d, ctx->singularTol)) return true;
  }
  return false;
}

bool nrvPostVarianceBlock(const NrvCovStruct& cs) {
  if (cs.residualSide) return false;
  if (cs.code == NRV_COV_VC) return cs.nParms == cs.nEffects;
  return cs.code == NRV_COV_TOEP && cs.nParms == 1;
}

int32_t nrvPostColumnVariance(const NrvCovStruct& cs, int32_t e) {
  return cs.code == NRV_COV_VC ? cs.parmOffset + e : cs.parmOffset;
}

double Density(NrvPostWork* work) {
  bool floored = false;
  return sumDensities(work, work->baseDens, work->baseCount, work->point, &floored);
}
