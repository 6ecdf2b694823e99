// The parts of the mixed-model-equation pass that serve the solutions rather
// than the objective: the subject's cross blocks, its M and M^-1 (the
// prediction-error matrix of its random effects), the work file that keeps
// M^-1 for the influence diagnostics, the empirical crossproduct, the
// random-effect solutions and the quadratic form of supplied random effects.
#include <cmath>
#include <cstring>
#include <vector>

#include "covariance/nrv_ginverse.h"
#include "covariance/nrv_gmatrix.h"
#include "likelihood/nrv_mme_internal.h"
#include "qor/numerics/small_kernels.h"
#include "tables/nrv_listings.h"
#include "qor/services.h"
#include "qor/utility_file.h"
#include "state/nrv_context.h"

namespace {

// The influence record keeps the work file's handle and whether M came from
// the mixed model equations.
constexpr int kInfluenceUseMmeFlag = 8;
constexpr int kInfluenceHandleSlot = 184;

void** workFileHandle(NrvContext* ctx) {
  return reinterpret_cast<void**>(static_cast<char*>(ctx->influenceRec) + kInfluenceHandleSlot);
}

// A failed work-file operation: the influence diagnostics would read stale
// matrices, so the step ends with the host's status.
int32_t workFileFailed(int64_t status) {
  xpmlog(337, 906);
  xexit(status != 0 ? status : QOR_RC_ERROR, 0);
  return 1;
}

void ensureG(NrvContext* ctx) {
  if (ctx->gMatrixForm != 0) nrvg(ctx);
}
void ensureGInverse(NrvContext* ctx) {
  if (ctx->gMatrixForm != 2) nrvgi(ctx);
}

}  // namespace

void mmeCrossBlocks(NrvContext* ctx, const double* C) {
  const int64_t p = ctx->nFixedColumns, q = ctx->nColsZ;
  for (int64_t i = 0; i < q; ++i) ctx->zVy[i] = C[mmeYRowOf(ctx, C) + p + i];
  const NrvCrossForm F = mmeFormOf(ctx, C);
  for (int64_t i = 0; i < q; ++i) {
    const double* row = C + nrvCrossRowStart(F, p + i);
    for (int64_t j = 0; j < p; ++j) ctx->zVx[i * p + j] = row[j];
  }
  // Every call of the combined form: the derivative pass with the equations
  // per subject needs this subject's Z'R^-1Z, not the last one of the
  // objective pass.
  if (ctx->fitForm == 2) {
    for (int64_t i = 0; i < q; ++i) mmeCrossZRow(F, C, p, i, ctx->zVz + mmePackedRow(i));
  }
}

void mmeVBasedProducts(NrvContext* ctx) {
  const int64_t p = ctx->nFixedColumns, q = ctx->nColsZ, n = ctx->nObsLoaded;
  const double *wy = ctx->wY, *wx = ctx->wX, *wz = ctx->wZ;
  for (int64_t i = 0; i < q; ++i) {
    double s = 0.0;
    for (int64_t k = 0; k < n; ++k) s += wy[k] * wz[k * q + i];
    ctx->zVy[i] = s;
  }
  for (int64_t i = 0; i < q; ++i)
    for (int64_t k = 0; k < n; ++k) ctx->wZt[i * n + k] = wz[k * q + i];
  for (int64_t i = 0; i < q; ++i)
    for (int64_t j = 0; j < p; ++j) {
      double s = 0.0;
      for (int64_t k = 0; k < n; ++k) s += ctx->wZt[i * n + k] * wx[k * p + j];
      ctx->zVx[i * p + j] = s;
    }
}

int32_t mmeFormM(NrvContext* ctx, const MmeCallFlags& f, const double* C) {
  const int64_t p = ctx->nFixedColumns, q = ctx->nColsZ, n = ctx->nObsLoaded;
  double* M = ctx->mMatrix;
  if (!f.useMme) {
    // Prediction-error matrix from the V form: G - G Z'V^-1Z G.
    ensureG(ctx);
    const double* G = ctx->gMatrix;
    const double* wz = ctx->wZ;
    if (!ctx->gDiagonal) {
      double* wzg = ctx->wZt;  // n x q
      for (int64_t k = 0; k < n; ++k)
        for (int64_t j = 0; j < q; ++j) {
          double s = 0.0;
          for (int64_t l = 0; l < q; ++l) s += wz[k * q + l] * mmePacked(G, l, j);
          wzg[k * q + j] = s;
        }
      for (int64_t i = 0; i < q; ++i)
        for (int64_t j = 0; j <= i; ++j) {
          double s = 0.0;
          for (int64_t k = 0; k < n; ++k) s += wzg[k * q + i] * wzg[k * q + j];
          M[mmePackedRow(i) + j] = G[mmePackedRow(i) + j] - s;
        }
    } else {
      for (int64_t i = 0; i < q; ++i)
        for (int64_t j = 0; j <= i; ++j) {
          double w = 0.0;
          for (int64_t k = 0; k < n; ++k) w += wz[k * q + i] * wz[k * q + j];
          M[mmePackedRow(i) + j] = (i == j ? G[i] : 0.0) - G[i] * G[j] * w;
        }
    }
  } else {
    ensureGInverse(ctx);
    const double* Gi = ctx->gMatrix;
    const NrvCrossForm F = mmeFormOf(ctx, C);
    for (int64_t i = 0; i < q; ++i) {
      double* Mi = M + mmePackedRow(i);
      mmeCrossZRow(F, C, p, i, Mi);
      if (ctx->gDiagonal) {
        Mi[i] += Gi[i];
      } else {
        const double* gi = Gi + mmePackedRow(i);
        for (int64_t j = 0; j <= i; ++j) Mi[j] += gi[j];
      }
    }
    if (ctx->printXpx) nrvpsym("invM", M, (int32_t)q);
    for (int64_t i = 0; i <= q; ++i) ctx->sweepStatus[i] = '0';
  }
  if (!f.saveM || !ctx->influenceRec) return 0;
  if (ctx->currentSubject == 0) {
    *reinterpret_cast<int16_t*>(static_cast<char*>(ctx->influenceRec) + kInfluenceUseMmeFlag) = f.useMme ? 1 : 0;
    void** handle = workFileHandle(ctx);
    if (!*handle) {
      UtilityOpenRequest r;
      std::memset(&r, 0, sizeof r);
      std::memcpy(r.library, "WORK    ", 8);
      std::memcpy(r.member, "UTMI    ", 8);
      std::memcpy(r.kind, "UTILITY ", 8);
      r.flags = 0x04000008;
      void* file = nullptr;
      const QorStatus st = xcopen(&file, &r);
      if ((st & 0x80000000u) || !file) return workFileFailed((int64_t)st);
      *handle = file;
    } else {
      const int32_t rc = xcpntd(*handle, -2.0);
      if (rc < 0) return workFileFailed(rc);
    }
  }
  return f.useMme ? 0 : mmeWriteWorkRecord(ctx);
}

int32_t mmeWriteWorkRecord(NrvContext* ctx) {
  if (!ctx->influenceRec) return 0;
  void* file = *workFileHandle(ctx);
  if (!file) return workFileFailed(QOR_RC_ERROR);
  const double bytes = (double)ctx->gPackedSize * 8.0;
  int32_t rc = xcpntd(file, (double)ctx->currentSubject * bytes);
  if (rc < 0) return workFileFailed(rc);
  rc = xcwrite(file, ctx->mMatrix, (int64_t)bytes);
  if (rc < 0) return workFileFailed(rc);
  return 0;
}

void mmeBlockRandomRows(NrvContext* ctx, const double* C) {
  const int64_t p = ctx->nFixedColumns, q = ctx->nColsZ, width = p + 2;
  const NrvCrossForm F = mmeFormOf(ctx, C);
  std::vector<double> w((size_t)q);
  if (ctx->mmeLeadBlock > 0) {
    mmeBlockWDiagonal(ctx, C, w.data());
  } else {
    for (int64_t i = 0; i < q; ++i) w[(size_t)i] = C[nrvCrossAt(F, p + i, p + i)];
  }
  ensureGInverse(ctx);
  const double* Gi = ctx->gMatrix;
  const int64_t yRow = mmeYRowOf(ctx, C);
  for (int64_t i = 0; i < q; ++i) {
    double* r = ctx->blockRandomRows + i * width;
    // A variance of zero (its pivot dropped): the effect is zero, and so is
    // its prediction variance.
    if (ctx->gSingular && ctx->singularTol > Gi[i]) {
      for (int64_t j = 0; j < width; ++j) r[j] = 0.0;
      continue;
    }
    const double g = 1.0 / Gi[i];
    const double* Cx = C + nrvCrossRowStart(F, p + i);
    for (int64_t j = 0; j < p; ++j) r[j] = g * Cx[j];
    r[p] = g * C[yRow + p + i];
    r[p + 1] = g - g * g * w[(size_t)i];
  }
  ctx->blockRandomSolution = 1;
}

void mmeSuppliedEffects(NrvContext* ctx, const MmeCallFlags& f) {
  const int64_t q = ctx->nColsZ;
  const double* v = ctx->subjRandEffects + (int64_t)ctx->currentSubject * q;
  double add = 0.0;
  if (!f.useMme) {
    // v'G^-1v through a root of G formed for this term (whatever form the
    // call left in gMatrix), over the pivots the root keeps; the form the
    // rest of the call expects is restored afterwards.
    const int32_t form = ctx->gMatrixForm;
    nrvgc(ctx);
    std::vector<double> w(v, v + q);
    const double* Lr = ctx->gMatrix;
    if (ctx->gDiagonal) {
      for (int64_t i = 0; i < q; ++i)
        if (Lr[i] != 0.0) add += (w[i] / Lr[i]) * (w[i] / Lr[i]);
    } else {
      for (int64_t i = 0; i < q; ++i) {
        const double* li = Lr + mmePackedRow(i);
        if (li[i] == 0.0) {
          w[i] = 0.0;
          continue;
        }
        double s = w[i];
        for (int64_t k = 0; k < i; ++k) s -= li[k] * w[k];
        w[i] = s / li[i];
        add += w[i] * w[i];
      }
    }
    if (form == 2) {
      nrvgi(ctx);
    } else if (form != 1) {
      nrvg(ctx);
    }
  } else if (ctx->gDiagonal) {
    ensureGInverse(ctx);
    for (int64_t i = 0; i < q; ++i)
      if (ctx->gMatrix[i] != 0.0) add += v[i] * v[i] * ctx->gMatrix[i];
  } else {
    ensureGInverse(ctx);
    for (int64_t i = 0; i < q; ++i)
      for (int64_t j = 0; j < q; ++j) add += v[i] * mmePacked(ctx->gMatrix, i, j) * v[j];
  }
  ctx->p2 += add;
}

void mmeTail(NrvContext* ctx, const MmeCallFlags& f, const double* C) {
  const int64_t p = ctx->nFixedColumns, q = ctx->nColsZ, b = ctx->currentSubject;
  if (ctx->printXpx && f.mNeeded) nrvpsym("M", ctx->mMatrix, (int32_t)q);

  if (ctx->empirical && ctx->finalPass && ctx->accumulateLike && ctx->fitForm != 0 && f.useMme) {
    double* e = ctx->empiricalRow;
    const double* beta = ctx->fixedSolution;
    for (int64_t i = p - 1; i >= 0; --i) {
      double s = C[mmeYRowOf(ctx, C) + i];
      for (int64_t j = 0; j < p; ++j) s -= mmePacked(C, i, j) * beta[j];
      e[i] = s;
    }
    for (int64_t i = 0; i < p; ++i)
      for (int64_t j = 0; j <= i; ++j) ctx->empiricalXpx[mmePackedRow(i) + j] += e[i] * e[j];
    ctx->empiricalCount += 1;
  }

  if (f.solutionPass && !ctx->influenceRun && q > 0) {
    const bool gScale = ctx->gDiagonal && !f.useMme;
    const double* S = f.useMme ? ctx->mMatrix : ctx->gMatrix;
    double* r = ctx->mmeRow;
    for (int64_t i = 0; i < q; ++i) {
      double s = ctx->zVy[i];
      for (int64_t j = 0; j < p; ++j) s -= ctx->zVx[i * p + j] * ctx->fixedSolution[j];
      r[i] = s;
    }
    double* u = ctx->randSolution + b * q;
    for (int64_t i = 0; i < q; ++i) {
      if (gScale) {
        u[i] = S[i] * r[i];
        continue;
      }
      double s = 0.0;
      for (int64_t j = 0; j < q; ++j) s += mmePacked(S, i, j) * r[j];
      u[i] = s;
    }
    // T = S zVx Lx: Lx Lx' is the covariance of the fixed-effects solution,
    // so T T' is what estimating the fixed effects adds to M^-1.
    double* XL = ctx->crossWork;  // q x p
    double* T = ctx->mmeZRows;    // q x p
    const double* Lx = ctx->xpxRoot;
    for (int64_t i = 0; i < q; ++i)
      for (int64_t j = 0; j < p; ++j) {
        double s = 0.0;
        for (int64_t k = j; k < p; ++k) s += ctx->zVx[i * p + k] * Lx[mmePackedRow(k) + j];
        XL[i * p + j] = s;
      }
    for (int64_t i = 0; i < q; ++i)
      for (int64_t j = 0; j < p; ++j) {
        if (gScale) {
          T[i * p + j] = S[i] * XL[i * p + j];
          continue;
        }
        double s = 0.0;
        for (int64_t k = 0; k < q; ++k) s += mmePacked(S, i, k) * XL[k * p + j];
        T[i * p + j] = s;
      }
    // M^-1 with the equations, G - G Z'V^-1Z G from the V form.
    auto sAt = [&](int64_t i, int64_t j) { return mmePacked(ctx->mMatrix, i, j); };
    const bool scale = ctx->residualMethod >= 2 && !std::isnan(ctx->sigma2) && ctx->sigma2 != 0.0;
    const double s2 = scale ? ctx->sigma2 : 1.0;
    if (!ctx->mStoreBySubject) {
      double* d = ctx->subjMStore + b * q;
      for (int64_t i = 0; i < q; ++i) {
        double t = 0.0;
        for (int64_t j = 0; j < p; ++j) t += T[i * p + j] * T[i * p + j];
        d[i] = (sAt(i, i) + t) * s2;
      }
    } else {
      double* blk = ctx->subjMStore + b * ctx->gPackedSize;
      for (int64_t i = 0; i < q; ++i)
        for (int64_t j = 0; j <= i; ++j) {
          double t = 0.0;
          for (int64_t k = 0; k < p; ++k) t += T[i * p + k] * T[j * p + k];
          blk[mmePackedRow(i) + j] = (sAt(i, j) + t) * s2;
        }
      double* cross = ctx->subjCrossStore + b * q * p;
      for (int64_t i = 0; i < q; ++i)
        for (int64_t j = 0; j < p; ++j) {
          double t = 0.0;
          for (int64_t k = 0; k <= j; ++k) t += T[i * p + k] * Lx[mmePackedRow(j) + k];
          cross[i * p + j] = -t * s2;
        }
    }
  }

  if (ctx->bdata) mmeSuppliedEffects(ctx, f);
  mmeEndNote(ctx);
}
