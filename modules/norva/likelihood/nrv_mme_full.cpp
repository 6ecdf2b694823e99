// The final pass also assembles the dense mixed model equations of all data
// (subject by subject, each subject's random columns at their own place) and
// the Kenward-Roger and Satterthwaite derivative matrices over the random
// columns of every subject.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "covariance/nrv_gderiv.h"
#include "covariance/nrv_ginverse.h"
#include "covariance/nrv_gmatrix.h"
#include "likelihood/nrv_kr_subject.h"
#include "likelihood/nrv_lik_util.h"
#include "likelihood/nrv_likelihood.h"
#include "likelihood/nrv_mme_internal.h"
#include "memory/nrv_pass_areas.h"
#include "reload/nrv_load.h"
#include "state/nrv_context.h"

namespace {

bool derivMatricesWanted(const NrvContext* ctx) {
  const int32_t m = ctx->ddfMethod;
  return m == 2 || m == 4 || m == 5 || ctx->anovaF;
}

bool pairsWanted(const NrvContext* ctx) { return ctx->ddfMethod == 4 || ctx->ddfMethod == 5; }

bool gSideFree(const NrvContext* ctx, int32_t k) {
  return ctx->parmSide[k] == 0 && !(ctx->holdPresent && ctx->parmHeld[k]);
}

bool rescaleG(const NrvContext* ctx) {
  const double s = ctx->sigma2;
  return ctx->residualMethod >= 2 && !std::isnan(s) && s != 0.0 && s != 1.0;
}

// Writes the packed q x q block B at rows and columns o .. o+q-1 of the
// packed matrix D (scaled by f, added when add is set).
void putBlock(double* D, int64_t o, int64_t q, const double* B, double f, bool add) {
  for (int64_t i = 0; i < q; ++i) {
    double* row = D + mmePackedRow(o + i) + o;
    const double* b = B + mmePackedRow(i);
    for (int64_t j = 0; j <= i; ++j) row[j] = add ? row[j] + f * b[j] : f * b[j];
  }
}

// Packed C = A B A' for symmetric packed A, B of order q.
void sandwich(const double* A, const double* B, int64_t q, double* C) {
  std::vector<double> T((size_t)(q * q));
  for (int64_t i = 0; i < q; ++i)
    for (int64_t j = 0; j < q; ++j) {
      double s = 0.0;
      for (int64_t k = 0; k < q; ++k) s += mmePacked(A, i, k) * mmePacked(B, k, j);
      T[(size_t)(i * q + j)] = s;
    }
  for (int64_t i = 0; i < q; ++i)
    for (int64_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (int64_t k = 0; k < q; ++k) s += T[(size_t)(i * q + k)] * mmePacked(A, k, j);
      C[mmePackedRow(i) + j] = s;
    }
}

// Packed C = A B L' + L B A' (the cross terms of (A+L) B (A+L)').
void crossSandwich(const double* A, const double* L, const double* B, int64_t q, double* C) {
  std::vector<double> AB((size_t)(q * q)), LB((size_t)(q * q));
  for (int64_t i = 0; i < q; ++i)
    for (int64_t j = 0; j < q; ++j) {
      double a = 0.0, l = 0.0;
      for (int64_t k = 0; k < q; ++k) {
        a += mmePacked(A, i, k) * mmePacked(B, k, j);
        l += mmePacked(L, i, k) * mmePacked(B, k, j);
      }
      AB[(size_t)(i * q + j)] = a;
      LB[(size_t)(i * q + j)] = l;
    }
  for (int64_t i = 0; i < q; ++i)
    for (int64_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (int64_t k = 0; k < q; ++k)
        s += AB[(size_t)(i * q + k)] * mmePacked(L, k, j) + LB[(size_t)(i * q + k)] * mmePacked(A, k, j);
      C[mmePackedRow(i) + j] = s;
    }
}

void derivMatrices(NrvContext* ctx) {
  const int64_t q = ctx->nColsZ, o = (int64_t)ctx->nFixedColumns + (int64_t)ctx->currentSubject * q;
  const int32_t c = ctx->nCovParms;
  const int64_t h = ctx->gPackedSize;
  const bool pairs = pairsWanted(ctx), diag = ctx->gDiagonal != 0, rescale = rescaleG(ctx);
  const double s2 = ctx->sigma2;
  NrvDfRecord* kr = ctx->dfRecord;
  std::vector<double> Gc, Ginv, D2, zero((size_t)q + 1, 0.0), t((size_t)q + 1);
  if (pairs && !diag) {
    nrvg(ctx);
    Gc.assign(ctx->gMatrix, ctx->gMatrix + h);
    if (rescale)
      for (double& g : Gc) g *= s2;
  }
  if (ctx->gMatrixForm != 2) nrvgi(ctx);
  const int64_t gn = diag ? q : h;
  Ginv.assign(ctx->gMatrix, ctx->gMatrix + gn);
  if (rescale)
    for (double& g : Ginv) g /= s2;
  // A_k per parameter (slot k of krStorage under Kenward-Roger), Q_k = A_k Gc A_k.
  std::vector<std::vector<double>> A((size_t)c), Q((size_t)c);
  std::vector<double> d((size_t)q + 1);
  for (int32_t k = 0; k < c; ++k) {
    if (!gSideFree(ctx, k)) continue;
    double* Dk = ctx->sparseMme ? ctx->sparseDerivValues[k] : kr->krDerivs[k];
    if (!diag) {
      A[k].assign((size_t)h, 0.0);
      nrvgdav(ctx, k, (int32_t)q, Ginv.data(), zero.data(), A[k].data(), t.data());
      if (ctx->residualMethod > 1 && !std::isnan(s2)) {
        const double f = nrvDataScaleFactor(ctx, k, s2);
        for (double& a : A[k]) a *= f;
      }
      // The subject-wise V pass is what gives the context this area; the
      // equations of one subject alone leave it absent.
      if (pairs && ctx->krStorage) std::memcpy(ctx->krStorage + (int64_t)k * h, A[k].data(), sizeof(double) * h);
      putBlock(Dk, o, q, A[k].data(), 1.0, false);
    } else {
      nrvgd(ctx, k, d.data());
      for (int64_t i = 0; i < q; ++i) {
        if (d[i] == 0.0) continue;
        const double v = d[i] * Ginv[i] * Ginv[i];
        if (ctx->sparseMme) Dk[o + i] = v;
        else Dk[mmePackedRow(o + i) + o + i] = v;
      }
    }
    if (!pairs) continue;
    double* Pkk = kr->krPairs[mmePackedRow(k) + k];
    if (diag) {
      for (int64_t i = 0; i < q; ++i)
        if (d[i] != 0.0) Pkk[mmePackedRow(o + i) + o + i] = Ginv[i] * Ginv[i] * Ginv[i] * d[i] * d[i];
      continue;
    }
    Q[k].assign((size_t)h, 0.0);
    sandwich(A[k].data(), Gc.data(), q, Q[k].data());
    putBlock(Pkk, o, q, Q[k].data(), 1.0, false);
    std::vector<double> B((size_t)h);
    auto secondTerm = [&](int32_t l, double f, double* P) {
      if (kr->firstOrder || !nrvgdd(ctx, k, l)) return;
      D2.assign(ctx->gDeriv2, ctx->gDeriv2 + h);
      if (ctx->residualMethod > 1 && !std::isnan(s2)) {
        const double f2 = nrvDataScaleFactor2(ctx, k, l, s2);
        for (double& v : D2) v *= f2;
      }
      sandwich(Ginv.data(), D2.data(), q, B.data());
      putBlock(P, o, q, B.data(), f, true);
    };
    secondTerm(k, -0.25, Pkk);
    for (int32_t l = 0; l < k; ++l) {
      if (!gSideFree(ctx, l)) continue;
      double* Pkl = kr->krPairs[mmePackedRow(k) + l];
      crossSandwich(A[k].data(), A[l].data(), Gc.data(), q, B.data());
      putBlock(Pkl, o, q, B.data(), 1.0, false);
      secondTerm(l, -0.5, Pkl);
    }
  }
  if (rescale) nrvgi(ctx);
}

}  // namespace

void mmeFullFixedPart(NrvContext* ctx, const double* C) {
  if (!ctx->denseMmeSolution || ctx->sparseMme) return;
  const int64_t p = ctx->nFixedColumns;
  double* S = ctx->solutionCov;
  if (ctx->currentSubject == 0) std::memset(S, 0, sizeof(double) * ctx->fullMmeSize);
  const bool add = (ctx->fitForm == 1 && ctx->nSubjects >= 2) || ctx->mmePerSubject;
  auto put = [add](double& d, double v) { d = add ? d + v : v; };
  for (int64_t k = 0; k < ctx->xpxYRow; ++k) put(S[k], C[k]);
  for (int64_t j = 0; j < p; ++j) put(S[ctx->solutionCovSize + j], C[mmeYRowOf(ctx, C) + j]);
  put(S[ctx->solutionCovSize + ctx->nColsMme], C[mmeYRowOf(ctx, C) + ctx->mmeOrderY - 1]);
}

// With a REPEATED part too the equations are [X Z]'R^-1[X Z]: the same
// ranks, so the random-effect df are counted from them as without one.
bool nrvEquationsKeepCrossproduct(const NrvContext* ctx) {
  return (ctx->fitForm == 1 || ctx->fitForm == 2) && ctx->nColsZ != 0 && !ctx->sparseMme;
}

bool nrvSubjectCrossRows(const NrvContext* ctx) {
  const NrvDfRecord* kr = ctx->dfRecord;
  const bool oneSystem = ctx->fitForm == 2 && !ctx->mmePerSubject;
  return nrvEquationsKeepCrossproduct(ctx) && !ctx->needFullMme && !oneSystem && !ctx->havePrior &&
         ctx->nSubjects >= 2 && !(kr && kr->krOrder == ctx->nColsMme);
}

int64_t nrvSubjectCrossRowsLength(const NrvContext* ctx) {
  const int64_t p = ctx->nFixedColumns, q = ctx->nColsZ;
  return mmePackedRow(p + q) - mmePackedRow(p);
}

double* nrvFinalXtVinvX(NrvContext* ctx) {
  // A caller that lays out its own areas without xtVinvX keeps the old place.
  return nrvEquationsKeepCrossproduct(ctx) && ctx->xtVinvX ? ctx->xtVinvX : ctx->xpxBuffer;
}

void mmeKeepCrossproduct(NrvContext* ctx, const double* C, bool reloaded) {
  const int64_t p = ctx->nFixedColumns, q = ctx->nColsZ;
  if (!nrvEquationsKeepCrossproduct(ctx) || (!ctx->xpxBuffer && !ctx->wholeFormDeferred)) return;
  const bool add = ctx->nSubjects >= 2 || ctx->mmePerSubject;
  if (!add) {
    // Both C and the record lack the lead store's entries while it is apart.
    ctx->xpxBufferLacksLead = nrvLeadStoreApart(ctx) ? 1 : 0;
    // The record the pass started from holds it already: no copy as large as C.
    if (nrvKeepCrossproductAsRecord(ctx, C, reloaded)) return;
  }
  nrvDfCrossproductArea(ctx);
  double* B = ctx->xpxBuffer;
  if (ctx->subjectCrossRows) {
    if (ctx->currentSubject == 0) std::memset(B, 0, sizeof(double) * ctx->xpxYRow);
    for (int64_t k = 0; k < ctx->xpxYRow; ++k) B[k] += C[k];
    if (ctx->currentSubject < 0 || ctx->currentSubject >= ctx->nSubjects) return;
    const int64_t len = nrvSubjectCrossRowsLength(ctx);
    std::memcpy(ctx->subjectCrossRows + (int64_t)ctx->currentSubject * len, C + mmePackedRow(p), sizeof(double) * len);
    return;
  }
  if (ctx->currentSubject == 0) {
    // One subject's crossproduct fills the triangle of order p + q whole
    // below: only what lies behind it needs clearing.
    const int64_t filled = add ? 0 : std::min<int64_t>(mmePackedRow(p + q), ctx->solutionCovSize);
    if (ctx->solutionCovSize > filled) std::memset(B + filled, 0, sizeof(double) * (ctx->solutionCovSize - filled));
  }
  if (!add) {
    // In place of the rows below: C's triangle of order p + q as it stands.
    nrvCrossToPacked(mmeFormOf(ctx, C), C, B, p + q);
    return;
  }
  const int64_t o = p + (int64_t)ctx->currentSubject * q;
  const NrvCrossForm F = mmeFormOf(ctx, C);
  for (int64_t k = 0; k < ctx->xpxYRow; ++k) B[k] += C[k];
  for (int64_t i = 0; i < q; ++i) {
    double* row = B + mmePackedRow(o + i);
    const double* cx = C + nrvCrossRowStart(F, p + i);
    const double* ci = C + nrvCrossRowZ(F, p + i);
    for (int64_t j = 0; j < p; ++j) row[j] = cx[j];
    for (int64_t j = 0; j <= i; ++j) row[o + j] = ci[p + j];
  }
}

void mmeClearDerivMatrices(NrvContext* ctx) {
  if (!derivMatricesWanted(ctx) || ctx->currentSubject != 0) return;
  if (!(ctx->fitForm == 1 || ctx->influenceRun)) return;
  NrvDfRecord* kr = ctx->dfRecord;
  // Matrices over the fixed effects alone are cleared by nrvq, which forms them.
  if (ctx->krWithRandomCols && !(kr && kr->krOrder == ctx->nColsMme)) return;
  if (!ctx->sparseMme) {
    if (!kr) return;
    const int64_t m = kr->krCount;
    // Over the whole equations a variance component's matrix is a diagonal:
    // the rest of its area is left unwritten (and unmapped).
    for (int64_t k = 0; k < m; ++k) nrvClearSparse(kr->krDerivs[k], kr->krSize);
    if (pairsWanted(ctx)) {
      const int64_t pairs = mmePackedRow(m);
      for (int64_t k = 0; k < pairs; ++k) nrvClearSparse(kr->krPairs[k], kr->krSize);
    }
  } else {
    const int64_t n = ctx->nColsMmeY;
    for (int32_t k = 0; k < ctx->nCovParms; ++k) {
      std::memset(ctx->sparseDerivValues[k], 0, sizeof(double) * n);
      for (int64_t i = 0; i < n; ++i) ctx->sparseDerivIndex[k][i] = n;
    }
  }
}

void mmeFixedDerivMatrices(NrvContext* ctx, const MmeCallFlags& f) {
  if (!derivMatricesWanted(ctx) || !ctx->krWithRandomCols || !f.useMme) return;
  if (ctx->krOrder != ctx->nFixedColumns) return;
  ctx->accumulateLike = 0;
  ctx->mmeFinalCall = 1;
  nrvq(ctx);
  ctx->accumulateLike = 1;
  ctx->mmeFinalCall = 0;
}

void mmeFullRandomPart(NrvContext* ctx, const MmeCallFlags& f, const double* C) {
  const int64_t p = ctx->nFixedColumns, q = ctx->nColsZ;
  if (q == 0) return;
  if (ctx->denseMmeSolution && !ctx->sparseMme) {
    const int64_t o = p + (int64_t)ctx->currentSubject * q;
    double* S = ctx->solutionCov;
    const int64_t yRow = ctx->solutionCovSize;
    const int64_t cy = mmeYRowOf(ctx, C);
    const NrvCrossForm F = mmeFormOf(ctx, C);
    if (!ctx->gSingular) {
      if (ctx->gMatrixForm != 2) nrvgi(ctx);
      const double* Gi = ctx->gMatrix;
      for (int64_t i = 0; i < q; ++i) {
        double* row = S + mmePackedRow(o + i);
        const double* cx = C + nrvCrossRowStart(F, p + i);
        const double* ci = C + nrvCrossRowZ(F, p + i);
        for (int64_t j = 0; j <= i; ++j)
          row[o + j] = ci[p + j] + (ctx->gDiagonal ? (i == j ? Gi[i] : 0.0) : Gi[mmePackedRow(i) + j]);
        for (int64_t j = 0; j < p; ++j) row[j] = cx[j];
        S[yRow + o + i] = C[cy + p + i];
      }
    } else {
      // G cannot be inverted: the equations premultiplied by G_s.
      nrvg(ctx);
      const bool rescale = rescaleG(ctx);
      const int64_t h = ctx->gDiagonal ? q : ctx->gPackedSize;
      std::vector<double> Gs(ctx->gMatrix, ctx->gMatrix + h);
      if (rescale)
        for (double& g : Gs) g *= ctx->sigma2;
      auto gs = [&](int64_t i, int64_t j) {
        return ctx->gDiagonal ? (i == j ? Gs[(size_t)i] : 0.0) : mmePacked(Gs.data(), i, j);
      };
      if (!ctx->gDiagonal) {
        std::vector<double> B((size_t)h), R((size_t)h);
        for (int64_t i = 0; i < q; ++i)
          for (int64_t j = 0; j <= i; ++j) B[(size_t)(mmePackedRow(i) + j)] = mmePacked(C, p + i, p + j);
        sandwich(Gs.data(), B.data(), q, R.data());
        const double f2 = rescale ? ctx->sigma2 : 1.0;
        for (int64_t k = 0; k < h; ++k) R[(size_t)k] += f2 * Gs[(size_t)k];
        putBlock(S, o, q, R.data(), 1.0, false);
      } else {
        // G_s Z'Z G_s + G_s, as the full G's form has it.
        const double f2 = rescale ? ctx->sigma2 : 1.0;
        for (int64_t i = 0; i < q; ++i) {
          if (Gs[(size_t)i] == 0.0) continue;
          double* row = S + mmePackedRow(o + i);
          for (int64_t j = 0; j <= i; ++j) row[o + j] = Gs[(size_t)i] * mmePacked(C, p + i, p + j) * Gs[(size_t)j];
          row[o + i] += f2 * Gs[(size_t)i];
        }
      }
      for (int64_t i = 0; i < q; ++i) {
        double* row = S + mmePackedRow(o + i);
        for (int64_t j = 0; j < p; ++j) {
          double s = 0.0;
          for (int64_t l = 0; l < q; ++l) s += gs(i, l) * mmePacked(C, p + l, j);
          row[j] = s;
        }
        double s = 0.0;
        for (int64_t l = 0; l < q; ++l) s += gs(i, l) * C[cy + p + l];
        S[yRow + o + i] = s;
      }
      if (rescale) nrvg(ctx);
    }
  }
  if (f.useMme && derivMatricesWanted(ctx) && ctx->krOrder == ctx->nColsMme && (ctx->dfRecord || ctx->sparseMme))
    derivMatrices(ctx);
}
