// Residual variances and scaled residuals, subject by subject. The subjects
// are reloaded; the values of the rows used are computed at the start of the
// subject's slice and then spread, from the end, over all its rows and over
// all observations read, with the missing value where a row was not used.
//
// Scale: with a profiled residual variance the covariance parameters are
// turned into ratios for the duration, so V and G come out on the ratio
// scale and are multiplied by c = s2 where the data scale is needed. The
// fixed-effects covariance is used on the data scale through a copy, so the
// caller's matrix and its scale flag are never touched (also when s2 is 0).
#include <cmath>
#include <cstring>

#include "covariance/nrv_gmatrix.h"
#include "covariance/nrv_rblock.h"
#include "covariance/nrv_sweep.h"
#include "data/nrv_data_pass.h"
#include "covariance/nrv_threaded_chol.h"
#include "covariance/nrv_vmatrix.h"
#include "estimation/nrv_fit_passes.h"
#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor/linalg/factorizations.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/numerics/small_kernels.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "covariance/nrv_ratio_scope.h"
#include "residuals/nrv_residuals.h"
#include "state/nrv_context.h"

namespace {

const double kLeverageLimit = 0.999999999999;
const double kWeightTol = 1.110223024625157e-13;

// Work areas of one call, all from the work pool and freed together.
struct WorkAreas {
  HKPool* pool = nullptr;
  void* blocks[16] = {};
  int count = 0;

  double* doubles(double n) {
    if (n < 1) n = 1;
    if (n > 9007199254740992.0 || 8.0 * n > 1.8446744073709552e19) {
      xpmlog(337, 349);
      xexit(QOR_RC_ERROR, 0);
    }
    void* p = pool->ops->allocate(pool, (int64_t)(8 * n), HK_ALLOC_ZERO);
    if (!p) qorOutOfMemory();
    blocks[count++] = p;
    return static_cast<double*>(p);
  }
  char* bytes(int64_t n) {
    void* p = pool->ops->allocate(pool, n > 0 ? n : 1, HK_ALLOC_ZERO);
    if (!p) qorOutOfMemory();
    blocks[count++] = p;
    return static_cast<char*>(p);
  }
  void release() {
    for (int i = 0; i < count; i++) pool->ops->free(pool, blocks[i]);
    count = 0;
  }
};

// Packed areas of order N: more than 2^53 elements or 2^64 bytes end the step.
void CheckPacked(double N) {
  const double m = N * (N + 1) / 2;
  if (m > 9007199254740992.0 || 8.0 * m > 1.8446744073709552e19) {
    xpmlog(337, 349);
    xexit(QOR_RC_ERROR, 0);
  }
}

void Scale(double* a, int64_t n, double f) {
  for (int64_t i = 0; i < n; i++) a[i] *= f;
}

// L L' of one subject's V in place: the threaded engine from its minimum
// order on, else row by row with a tolerance relative to each diagonal.
void Factor(NrvContext* ctx, double* V, int32_t n) {
  if (ctx->laEnv && ctx->threadedCholMin > 0 && n >= ctx->threadedCholMin) {
    nrvThreadedCholesky(ctx, V, n, nullptr, nullptr, nullptr);
    return;
  }
  const double tol = ctx->singcholTol;
  for (int32_t i = 0; i < n; i++) {
    const double d = V[(int64_t)i * (i + 1) / 2 + i];
    zchol(i, V, d == 0.0 ? tol : tol * std::fabs(d));
  }
}

double Dot(const double* a, const double* b, int32_t n) {
  double s = 0;
  for (int32_t i = 0; i < n; i++) s += a[i] * b[i];
  return s;
}

}  // namespace

extern "C" int32_t CompResiduals(NrvContext* ctx, const double* beta, double* pearsonVar, double* residVar,
                                 double* scaledResid, double* scaledDep, int32_t conditionalKind) {
  NrvContext* c = ctx;
  const int32_t p = c->nFixedColumns, q = c->nColsZ;
  const bool conditional = conditionalKind != 0 && q != 0;
  const bool scaled = scaledResid || scaledDep;
  const double s2 = c->residualVariance;
  const bool usable = !std::isnan(s2);
  const double invS = usable && s2 != 0.0 ? 1.0 / s2 : 0.0;
  const double rootInvS = usable && s2 > c->singresTol ? std::sqrt(invS) : 0.0;
  const bool profiled = c->residualMethod >= 2;
  const double scale = profiled && usable && s2 != 1.0 ? s2 : 1.0;

  // 1. The work pool; refused, nothing is computed.
  if (!c->workPool) {
    const uint32_t options[4] = {1, 0, 0, 0};
    c->workPool = hkPoolCreate(Exported_HKHandle, options, 0, nullptr);
    if (!c->workPool) return 0;
  }
  WorkAreas w;
  w.pool = c->workPool;

  // 2. The loader returns design rows, not a cached block.
  double* const savedCached = c->cachedSubjBlock;
  const int16_t savedSkipRaw = c->skipRawReload, savedFullRandom = c->fullRandomForm;
  const int16_t savedKeep = c->keepMissingResponse;
  c->cachedSubjBlock = nullptr;
  if (c->fitForm == 1) {
    c->skipRawReload = 1;
    c->fullRandomForm = 1;
  }
  c->keepMissingResponse = 0;
  c->loadAllObs = 0;
  c->currentSubject = 0;
  c->subjectObsStart = 0;
  c->nextStoragePosition = 0;

  // 3. The computation.
  const bool independent = (!c->randomModel && !c->repeatedModel) || (c->fitForm == 1 && !c->randomModel) ||
                           (c->fitForm == 0 && c->residualMethod == 1 && c->nCovParms == 1);
  const bool byEquations = !independent && (c->fitForm == 1 || c->fitForm == 2) &&
                           (c->fullMmeAvailable || c->finalAfterEval);

  // 4. The fixed-effects covariance on the data scale (a copy).
  const int64_t pp = (int64_t)p * (p + 1) / 2;
  double* C = w.doubles((double)pp);
  if (c->solutionCov && pp > 0) std::memcpy(C, c->solutionCov, sizeof(double) * (size_t)pp);
  if (!c->covbScaled && scale != 1.0) Scale(C, pp, s2);

  // 5. Ratio parameters and G on their scale, until the return.
  NrvRatioScope ratio(c);

  // 6. Work areas for the largest subject.
  const double N = c->maxObsPerSubject > 0 ? c->maxObsPerSubject : 1;
  CheckPacked(N);
  const int64_t NP = (int64_t)(N * (N + 1) / 2);
  double *u = nullptr, *vec = nullptr, *P = nullptr, *ZGZ = nullptr, *Vinv = nullptr,
         *M = nullptr, *gw = nullptr;
  char* pivots = nullptr;
  HKPool* const savedWorkAlloc = c->workAlloc;
  c->workAlloc = nullptr;  // V comes from the work pool for the duration
  c->blockV = nullptr;
  c->blockVCap = 0;
  if (byEquations) {
    // Sized for the branch that fills it: l over the whole equations, or
    // z'C21 of a subject's blocks.
    if (conditional) u = w.doubles(c->fullMmeAvailable ? c->nColsMme : p);
    if (scaled) vec = w.doubles(N);
  } else if (!independent) {
    if (scaled || conditional) {
      vec = w.doubles(conditional && residVar ? 2 * N : N);
    }
    if (conditional && (pearsonVar || residVar)) {
      P = w.doubles((double)NP);
      ZGZ = w.doubles((double)NP);
      gw = w.doubles(q > 0 ? q : 1);
    }
    if (conditional && residVar) {
      Vinv = w.doubles((double)NP);
      pivots = w.bytes((int64_t)N + 1);
      M = w.doubles(N * N);
    }
    if (!vec) vec = w.doubles(N);
  }
  double* diag = w.doubles(N);
  double* sweepWork = w.doubles(N + 1);
  double* rv = w.doubles(N);
  double* dv = w.doubles(N);

  // 7. Subject by subject.
  int64_t slice = 0;
  for (int32_t s = 0; s < c->nSubjects; s++) {
    c->currentSubject = s;
    const int64_t filePos = c->nextStoragePosition;
    nrvFitPasses.load(c);
    const int32_t n = c->nObsLoaded;
    const double* X = c->xRows;
    const double* Z = c->zRows;
    const double* y = c->yValues;
    const double* wt = c->haveWeight ? c->weights : nullptr;
    double* pv = pearsonVar ? pearsonVar + slice : nullptr;
    double* rvar = residVar ? residVar + slice : nullptr;
    double* sr = scaledResid ? scaledResid + slice : nullptr;
    double* sd = scaledDep ? scaledDep + slice : nullptr;
    auto xb = [&](int32_t i) { return Dot(X + (int64_t)i * p, beta, p); };

    if (independent) {
      // 8. Independent errors.
      for (int32_t i = 0; i < n; i++) {
        const double wi = wt ? wt[i] : 1.0;
        const bool wMissing = std::isnan(wi);
        if (sr || sd) {
          if (wMissing || wi <= 0) {
            if (sr) sr[i] = qorMissing();
            if (sd) sd[i] = qorMissing();
          } else {
            const double f = std::sqrt(wi) * rootInvS;
            if (sr) sr[i] = f * (y[i] - xb(i));
            if (sd) sd[i] = f * nrvReportedResponse(c, y[i]);
          }
        }
        if (!pv && !rvar) continue;
        if (wMissing || !usable || wi <= kWeightTol) {
          if (pv) pv[i] = qorMissing();
          if (rvar) rvar[i] = qorMissing();
          continue;
        }
        if (pv) pv[i] = s2 / wi;
        if (rvar) {
          const double h = QuadForm(X + (int64_t)i * p, C, p, wi) * invS;
          rvar[i] = h >= kLeverageLimit ? qorMissing() : (1.0 - h) * s2 / wi;
        }
      }
    } else if (byEquations) {
      // 9. From the mixed model equations.
      double* t = pv ? pv : rvar;
      if (scaled) nrvvmat(c);
      if (t) {
        if (conditional && c->fitForm == 1) {
          for (int32_t i = 0; i < n; i++) t[i] = wt ? 1.0 / wt[i] : 1.0;
        } else if (conditional) {
          std::memset(t, 0, sizeof(double) * (size_t)n);
          int64_t o = 0;
          for (c->curBlock = 0; c->curBlock < c->nBlocks; c->curBlock++) {
            const int64_t size = c->blockUsedCounts[c->curBlock];
            nrvrvec(c, t, o, size);
            o += size;
          }
        } else if (scaled) {
          for (int32_t i = 0; i < n; i++) t[i] = c->blockV[(int64_t)i * (i + 1) / 2 + i];
        } else {
          nrvvvec(c, t);
        }
        Scale(t, n, scale);
        if (pv && rvar) std::memcpy(rvar, pv, sizeof(double) * (size_t)n);
        if (rvar) {
          for (int32_t i = 0; i < n; i++) {
            const double* x = X + (int64_t)i * p;
            if (!conditional) {
              rvar[i] -= QuadForm(x, C, p, 1.0);
            } else if (c->fullMmeAvailable) {
              std::memset(u, 0, sizeof(double) * (size_t)c->nColsMme);
              std::memcpy(u, x, sizeof(double) * (size_t)p);
              std::memcpy(u + p + (int64_t)s * q, Z + (int64_t)i * q, sizeof(double) * (size_t)q);
              rvar[i] -= QuadForm(u, c->mmeInverse, c->nColsMme, 1.0);
            } else {
              const double* z = Z + (int64_t)i * q;
              const double* C21 = c->subjC21Blocks + (int64_t)s * q * p;
              const double* C22 = c->subjC22Blocks + (int64_t)s * c->zBlockPackedLen;
              zmxrr(z, C21, u, 1, q, p);
              rvar[i] -= QuadForm(x, C, p, 1.0) + QuadForm(z, C22, q, 1.0) + 2.0 * Dot(u, x, p);
            }
          }
        }
      }
    } else {
      // 10. From V.
      if (scaled || conditional) {
        nrvvmat(c);
        double* V = c->blockV;
        const int64_t m = (int64_t)n * (n + 1) / 2;
        Scale(V, m, scale);
        if (conditional && (pv || rvar)) {
          std::memcpy(P, V, sizeof(double) * (size_t)m);
          zmxrsr(X, C, P, n, p, -1);
          std::memset(ZGZ, 0, sizeof(double) * (size_t)m);
          if (c->fitForm != 0) {
            if (c->gDiagonal) {
              for (int32_t k = 0; k < q; k++) {
                for (int32_t j = 0; j < n; j++) vec[j] = Z[(int64_t)j * q + k];
                zmxscp(vec, n, ZGZ, c->gMatrix[k]);
              }
            } else if (n > 0) {
              zqform(c->gMatrix, q, Z, n, ZGZ, gw, 0);
            }
          }
          for (int32_t i = 0; i < n; i++) {
            const int64_t ii = (int64_t)i * (i + 1) / 2 + i;
            if (pv) pv[i] = V[ii] - scale * ZGZ[ii];
          }
          if (rvar) {
            std::memcpy(Vinv, V, sizeof(double) * (size_t)m);
            for (int32_t i = 0; i < n; i++) pivots[i] = '0';
            nrvhkswp(c, Vinv, 0, n, n, pivots, c->singularTol, sweepWork, diag, nullptr, 1);
            zmxss(ZGZ, Vinv, M, n);
            // M = I - c ZGZ V^-1; its rows give diag((I - ZGZ'V^-1) P (I - ZGZ'V^-1)').
            for (int64_t e = 0; e < (int64_t)n * n; e++) M[e] = -scale * M[e];
            for (int32_t i = 0; i < n; i++) M[(int64_t)i * n + i] += 1.0;
            for (int32_t i = 0; i < n; i++) rvar[i] = zmxq1(M + (int64_t)i * n, P, n, 1);
          }
        } else {
          for (int32_t i = 0; i < n; i++) {
            const double vii = V[(int64_t)i * (i + 1) / 2 + i];
            if (pv) pv[i] = vii;
            if (rvar) rvar[i] = vii - QuadForm(X + (int64_t)i * p, C, p, 1.0);
          }
        }
      } else {
        nrvvvec(c, vec);
        for (int32_t i = 0; i < n; i++) {
          const double t = vec[i] * scale;
          if (pv) pv[i] = t;
          if (rvar) rvar[i] = t - QuadForm(X + (int64_t)i * p, C, p, 1.0);
        }
      }
    }

    // 11-12. Scaled residuals and responses through the Cholesky root of V.
    if (!independent && scaled) {
      double* V = c->blockV;
      Factor(c, V, n);
      for (int32_t i = 0; i < n; i++) {
        dv[i] = nrvReportedResponse(c, y[i]);
        rv[i] = y[i] - xb(i);
      }
      zchol2(n, V, rv);
      zchol2(n, V, dv);
      if (byEquations && scale != 1.0) {
        const double f = 1.0 / std::sqrt(s2);
        Scale(rv, n, f);
        Scale(dv, n, f);
      }
      if (sr) std::memcpy(sr, rv, sizeof(double) * (size_t)n);
      if (sd) std::memcpy(sd, dv, sizeof(double) * (size_t)n);
    }

    // 13. Spread over all rows of the subject, from the end.
    c->nextStoragePosition = filePos;
    c->keepMissingResponse = 1;
    c->loadAllObs = 1;
    nrvFitPasses.load(c);
    c->keepMissingResponse = 0;
    c->loadAllObs = 0;
    const int32_t nAll = c->nObsLoaded;
    double* arrays[4] = {pv, rvar, sr, sd};
    int32_t from = n;
    for (int32_t i = nAll - 1; i >= 0; i--) {
      const double wi = c->haveWeight && c->weights ? c->weights[i] : 1.0;
      const bool unused = std::isnan(c->yValues[i]) || (c->haveWeight && (std::isnan(wi) || wi <= 0));
      if (!unused) from--;
      for (double* a : arrays) {
        if (!a) continue;
        a[i] = unused || from < 0 ? qorMissing() : a[from];
      }
    }
    slice += nAll;
  }

  // 14. Spread over all observations read, from the end.
  double* all[4] = {pearsonVar, residVar, scaledResid, scaledDep};
  int64_t from = slice;
  for (int64_t r = (int64_t)c->nObsRead - 1; r >= 0; r--) {
    const bool excluded = c->obsExcluded && c->obsExcluded[r];
    if (!excluded) from--;
    for (double* a : all) {
      if (!a) continue;
      a[r] = excluded || from < 0 ? qorMissing() : a[from];
    }
  }

  // 15. Restore.
  if (c->blockV) {
    c->workPool->ops->free(c->workPool, c->blockV);
    c->blockV = nullptr;
  }
  c->blockVCap = 0;
  c->vWorkCapacity = 0;
  c->workAlloc = savedWorkAlloc;
  c->cachedSubjBlock = savedCached;
  c->skipRawReload = savedSkipRaw;
  c->fullRandomForm = savedFullRandom;
  c->keepMissingResponse = savedKeep;
  c->currentSubject = c->nSubjects;
  w.release();
  return 0;
}
