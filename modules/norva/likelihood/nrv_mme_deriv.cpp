// First and second derivatives of the objective in the G-side covariance
// parameters when the random effects go through the mixed model equations:
// from the subject's crossproduct as the elimination left it (dense form:
// its Z block is Z'V^-1Z, its response row Z'V^-1 y), or by reverse and
// forward differentiation of the sparse factor of all equations.
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "covariance/nrv_gderiv.h"
#include "covariance/nrv_ginverse.h"
#include "covariance/nrv_gmatrix.h"
#include "covariance/nrv_threaded_chol.h"
#include "likelihood/nrv_likelihood.h"
#include "likelihood/nrv_mme_internal.h"
#include "qor/numerics/sparse_symmetric.h"
#include "tables/nrv_listings.h"
#include "qor/linalg/factorizations.h"
#include "qor/services.h"
#include "memory/nrv_area.h"
#include "state/nrv_context.h"

namespace {

struct DerivConditions {
  bool sweptByNrvl;  // nrvl sweeps the fixed effects (V^-1, not P, in the blocks)
  bool reml;         // the restricted-likelihood terms are wanted
  bool resid;        // the residual terms are wanted
};

DerivConditions conditions(const NrvContext* ctx) {
  DerivConditions d;
  d.sweptByNrvl = !ctx->skipXpxSweep && !ctx->skipXpxSweep2 && !ctx->noFixedXpx;
  d.reml = ctx->remlTerm || ctx->scoringSign;
  d.resid = !(ctx->givenResiduals && (!ctx->bdata || ctx->gPosDef));
  return d;
}

bool gSideFree(const NrvContext* ctx, int32_t k) {
  return ctx->parmSide[k] == 0 && !(ctx->holdPresent && ctx->parmHeld[k]);
}

void clearAccumulators(NrvContext* ctx, const DerivConditions& dc) {
  const int64_t c = ctx->nCovParms, H = ctx->hessSize, p = ctx->nFixedColumns;
  auto zero = [](double* a, int64_t n) {
    if (a && n > 0) std::memset(a, 0, sizeof(double) * n);
  };
  zero(ctx->gradTrace, c);
  zero(ctx->gradQuad, c);
  zero(ctx->hessTrace, H);
  zero(ctx->hessQuad, H);
  zero(ctx->hess2add, H);
  zero(ctx->derivResidX, c * p);
  if (ctx->noFixedXpx || ctx->remlTerm || ctx->scoringSign) {
    zero(ctx->gradReml, c);
    zero(ctx->hessReml, H);
    zero(ctx->hessAux1, H);
    zero(ctx->hessAux2, H);
    zero(ctx->derivXpx, c * ctx->xpxYRow);
  }
  if (!(dc.sweptByNrvl || ctx->scoringSign)) return;
  // The root of (X'V^-1X)^-1 from the swept crossproduct.
  double* L = ctx->xpxRoot;
  std::memcpy(L, ctx->xpxV, sizeof(double) * ctx->xpxYRow);
  const int32_t n = (int32_t)p;
  for (int32_t k = 0; k < n; ++k) ctx->mmeRow[k] = L[(int64_t)k * (k + 3) / 2];
  if (ctx->laEnv && n >= ctx->threadedCholMin) {
    nrvThreadedCholesky(ctx, L, n, nullptr, nullptr, nullptr);
  } else {
    for (int32_t k = 0; k < n; ++k) {
      const double d = std::fabs(ctx->mmeRow[k]);
      zchol(k, L, d != 0.0 ? ctx->singcholTol * d : ctx->singcholTol);
    }
  }
  if (ctx->qDetail) nrvpsym("Inverse Chol root of XPX", L, n);
}

// tr(A B) of packed symmetric matrices.
double traceProduct(const double* A, const double* B, int64_t n) {
  double s = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double* a = A + mmePackedRow(i);
    const double* b = B + mmePackedRow(i);
    for (int64_t j = 0; j < i; ++j) s += 2.0 * a[j] * b[j];
    s += a[i] * b[i];
  }
  return s;
}

// x' S y for packed symmetric S.
double bilinear(const double* S, const double* x, const double* y, int64_t n) {
  double s = 0.0;
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < n; ++j) s += x[i] * mmePacked(S, i, j) * y[j];
  return s;
}

void denseForm(NrvContext* ctx, const DerivConditions& dc) {
  const int64_t p = ctx->nFixedColumns, q = ctx->nColsZ, c = ctx->nCovParms, h = ctx->gPackedSize;
  double* M = ctx->mmeXpx;
  const NrvCrossForm F = mmeFormOf(ctx, M);
  const int64_t yRow = mmeYRowOf(ctx, M);
  const bool fromNrvl = dc.sweptByNrvl || ctx->scoringSign;
  if (fromNrvl) {
    // The response row becomes that of r = y - X beta.
    const double* beta = ctx->fixedSolution;
    double* yr = M + yRow;
    double yy = yr[p + q];
    for (int64_t i = 0; i < p; ++i) yy -= yr[i] * beta[i];
    for (int64_t j = 0; j < p + q; ++j) {
      double s = yr[j];
      for (int64_t i = 0; i < p; ++i) s -= mmeCrossEntry(F, M, j, i) * beta[i];
      yr[j] = s;
    }
    for (int64_t i = 0; i < p; ++i) yy -= yr[i] * beta[i];
    yr[p + q] = yy;
  }
  // Supplied random effects: G^-1 b.
  std::vector<double> gib;
  if (ctx->bdata && !ctx->mivque0Pending) {
    const int32_t form = ctx->gMatrixForm;
    if (form != 2) nrvgi(ctx);
    if (ctx->gPosDef) {
      const double* b = ctx->subjRandEffects + (int64_t)ctx->currentSubject * q;
      gib.assign((size_t)q, 0.0);
      for (int64_t i = 0; i < q; ++i) {
        if (ctx->gDiagonal) {
          gib[(size_t)i] = ctx->gMatrix[i] * b[i];
          continue;
        }
        double s = 0.0;
        for (int64_t j = 0; j < q; ++j) s += mmePacked(ctx->gMatrix, i, j) * b[j];
        gib[(size_t)i] = s;
      }
    }
    if (form == 1) nrvgc(ctx);
    else if (form == 0) nrvg(ctx);
  }
  std::vector<double> wzr(M + yRow + p, M + yRow + p + q);
  if (ctx->qDetail) nrvpvd("W(Z,r)", wzr.data(), (int32_t)q);
  // W(X,Z) = L_C' M(X,Z) and W(Z,Z), stored behind the X block.
  std::vector<double> wxz((size_t)(p * q) + 1, 0.0);
  if (fromNrvl) {
    const double* L = ctx->xpxRoot;
    for (int64_t j = 0; j < p; ++j)
      for (int64_t i = 0; i < q; ++i) {
        double s = 0.0;
        for (int64_t l = j; l < p; ++l) s += L[mmePackedRow(l) + j] * M[nrvCrossRowStart(F, p + i) + l];
        wxz[(size_t)(j * q + i)] = s;
      }
  }
  const bool quad = (ctx->mivque0Pending || dc.resid);
  const bool quad2 = !ctx->fisherScoring && !ctx->mivque0Pending && dc.resid;
  const bool residX = fromNrvl && dc.sweptByNrvl && ctx->needHessian && quad2;
  if (ctx->mmeLeadBlock > 0 && gib.empty()) {
    // The elimination kept the leading effect's rows apart.
    mmeBlockDerivTerms(ctx, M, wzr.data(), wxz.data(), quad, quad2, residX, dc.reml);
  } else {
    // W(Z,Z) is the Z block of M. When every derivative of G is an identity
    // over its rows (variance components) the products read it in place, row
    // i at (p+i)(p+i+1)/2 + p; otherwise it moves down in place to a packed
    // triangle of its own: row i lands at or before where it is read, and
    // after every row already moved.
    // Each row's first nonzero, found while the row is fresh in cache, lets
    // the derivative terms skip the leading zeros of rows that fill in little.
    bool inPlace = ctx->gDiagonal && !ctx->gNonlinear && !ctx->qDetail;
    for (int32_t k = 0; k < c && inPlace; ++k) inPlace = !gSideFree(ctx, k) || nrvgdIdentity(ctx, k);
    // The rows behind the leading effect over its columns, held apart from
    // M: the products of identity patterns read them there row by row, any
    // other product reads M whole.
    bool prefixOk = inPlace;
    for (int32_t k = 0; k < c && prefixOk; ++k) prefixOk = nrvgdIdentity(ctx, k);
    const NrvLeadStore* prefix = prefixOk ? nrvLeadStoreApart(ctx) : nullptr;
    if (!prefix) nrvLeadStoreToC(ctx, M);
    // The compact record's rows are read in place where they start, its
    // leading rows from their diagonal on, the rows behind them past the
    // store's columns; any other course reads the packed triangle.
    const bool compact = M == ctx->crossprod && nrvRecordCompact(ctx);
    if (compact && (!inPlace || !prefix || prefix->na != F.na)) nrvRefuseCompactRecord(ctx);
    std::vector<int64_t> rowAt(compact ? (size_t)q : 0);
    for (int64_t i = 0; i < (int64_t)rowAt.size(); ++i) rowAt[(size_t)i] = nrvCrossRowZ(F, p + i) + p;
    const int64_t prefixRows = prefix ? prefix->na : q;
    double* WZZ = inPlace ? M + ctx->xpxYRow + p : M + ctx->xpxYRow;
    const int64_t shift = inPlace ? p : 0;
    // Past it, the row's longest run of zeros before the diagonal (a nested
    // factor's row: its outer level's column, then the inner levels that share
    // that level) is skipped as well.
    std::vector<int32_t> lead((size_t)q + 1), gap(2 * (size_t)q + 2);
    // The leading rows the reload cleared left of their diagonal (MIVQUE0's
    // pass read C only) are not read there: most of C.
    const bool cleared = inPlace && prefix && ctx->mivque0Pending && M == ctx->crossprod;
    // Those of a nested run behind the first random column hold zeros over
    // the run's columns.
    const int64_t runFirst = ctx->rawLeadFirst;
    const int64_t clearRows = cleared && runFirst == 0 ? std::min(ctx->leadRowsClear, prefixRows) : 0;
    const int64_t runEnd = cleared && runFirst > 0 ? runFirst + ctx->leadRowsClear : 0;
    for (int64_t i = 0; i < q; ++i) {
      double* row = compact ? M + rowAt[(size_t)i] : WZZ + mmePackedRow(i) + shift * i;
      if (!inPlace) std::memmove(row, M + mmePackedRow(p + i) + p, sizeof(double) * (size_t)(i + 1));
      int64_t c = i < clearRows || (compact && i < prefixRows) ? i : 0;
      // A row of the store: its first nonzero there, else in M past them.
      const bool held = i >= prefixRows && prefix->rowStart[i - prefixRows + 1] > prefix->rowStart[i - prefixRows];
      if (i >= prefixRows) c = prefixRows;
      // [known, i) holds zeros: read up to there.
      const bool inRun = i >= runFirst && i < runEnd && c <= runFirst;
      const int64_t known = inRun ? runFirst : i;
      while (c < known && row[c] == 0.0) ++c;
      if (inRun && c == known) c = i;
      lead[(size_t)i] = held ? prefix->col[prefix->rowStart[i - prefixRows]] : (int32_t)c;
      int64_t g0 = i, g1 = i, run = -1;
      // The store's row: the zeros past its columns up to the first nonzero
      // in M are a run as well.
      if (held && c > prefixRows) g0 = prefixRows, g1 = c;
      for (int64_t j = c; j <= i; ++j) {
        if (j == known && j < i) {
          if (run < 0) run = j;
          j = i - 1;
        } else if (j < i && row[j] == 0.0) {
          if (run < 0) run = j;
        } else if (run >= 0) {
          if (j - run > g1 - g0) g0 = run, g1 = j;
          run = -1;
        }
      }
      gap[2 * (size_t)i] = (int32_t)g0;
      gap[2 * (size_t)i + 1] = (int32_t)g1;
    }
    const double* wzz = compact ? M : WZZ;
    if (ctx->qDetail) {
      nrvpsym("W(Z,Z)", WZZ, (int32_t)q);
      if (fromNrvl) nrvprec("W(X,Z)", wxz.data(), (int32_t)p, (int32_t)q);
    }
    // nrvgdav clears Sk before each use (with a diagonal G it writes only the
    // diagonal, which is all that nrvgda reads of it then: the rest of the
    // triangle is never touched).
    // Under the compact record (whose triangle of q would not fit), and
    // wherever every derivative of G is an identity over its rows, Sk is held
    // by its diagonal: a triangle of which only the diagonal is written takes
    // a fresh page for nearly every element of it.
    const bool diagonalSk = compact || prefixOk;
    std::unique_ptr<double[]> SkStore(new double[(size_t)(diagonalSk ? q : h) + 1]);
    double* Sk = SkStore.get();
    std::vector<double> sk((size_t)q + 1), tk((size_t)q + 1), O((size_t)ctx->xpxYRow + 1),
        R((size_t)(p * q) + 1), w((size_t)p + 1), out((size_t)p + 1), D2;
    std::vector<double> gDk((size_t)(ctx->gDiagonal ? q : h) + 1);
    ctx->leadMatrix = wzz;
    ctx->leadColumn = lead.data();
    ctx->leadRowShift = shift;
    ctx->leadRowAt = compact ? rowAt.data() : nullptr;
    ctx->leadDiagonal = diagonalSk ? Sk : nullptr;
    ctx->leadGap = gap.data();
    ctx->leadPrefix = prefix;
    for (int32_t k = 0; k < c; ++k) {
      if (!gSideFree(ctx, k)) continue;
      ctx->gradTrace[k] += nrvgda(ctx, k, (int32_t)q, wzz);
      double v = 0.0;
      if (quad) {
        nrvgdab(ctx, k, (int32_t)q, wzr.data(), 1, wzr.data(), &v);
        ctx->gradQuad[k] -= v;
      }
      if (!gib.empty()) {
        nrvgdab(ctx, k, (int32_t)q, gib.data(), 1, gib.data(), &v);
        ctx->gradQuad[k] -= v;
      }
      if (residX && p > 0) {
        nrvgdab(ctx, k, (int32_t)q, wxz.data(), (int32_t)p, wzr.data(), out.data());
        for (int64_t j = 0; j < p; ++j) ctx->derivResidX[k * p + j] += out[(size_t)j];
      }
      if (dc.reml && p > 0) {
        nrvgdaa(ctx, k, (int32_t)q, wxz.data(), (int32_t)p, wzz, O.data(), R.data(), w.data());
        double* dx = ctx->derivXpx + k * ctx->xpxYRow;
        for (int64_t e = 0; e < ctx->xpxYRow; ++e) dx[e] += O[(size_t)e];
      }
      nrvgdav(ctx, k, (int32_t)q, wzz, wzr.data(), Sk, sk.data());
      if (!gib.empty()) {
        // t_k = G^-1 G'_k G^-1 b.
        if (ctx->gMatrixForm != 2) nrvgi(ctx);
        std::vector<double> gi((size_t)q);
        for (int64_t i = 0; i < q; ++i) {
          for (int64_t j = 0; j < q; ++j)
            gi[(size_t)j] = ctx->gDiagonal ? (i == j ? ctx->gMatrix[i] : 0.0) : mmePacked(ctx->gMatrix, i, j);
          nrvgdab(ctx, k, (int32_t)q, gi.data(), 1, gib.data(), &tk[(size_t)i]);
        }
      }
      if (!ctx->needHessian) continue;
      for (int32_t l = 0; l <= k; ++l) {
        if (!gSideFree(ctx, l)) continue;
        const int64_t kl = mmePackedRow(k) + l;
        ctx->hessTrace[kl] -= nrvgda(ctx, l, (int32_t)q, Sk);
        if (quad2) {
          nrvgdab(ctx, l, (int32_t)q, wzr.data(), 1, sk.data(), &v);
          ctx->hessQuad[kl] += 2.0 * v;
        }
        if (!gib.empty()) {
          nrvgdab(ctx, l, (int32_t)q, gib.data(), 1, tk.data(), &v);
          ctx->hessQuad[kl] += 2.0 * v;
        }
        if (dc.reml && p > 0) ctx->hessReml[kl] += 2.0 * nrvgdat(ctx, l, (int32_t)q, R.data(), wxz.data(), (int32_t)p);
        if (ctx->gNonlinear && nrvgdd(ctx, k, l)) {
          D2.assign(ctx->gDeriv2, ctx->gDeriv2 + h);
          ctx->hessTrace[kl] += traceProduct(wzz, D2.data(), q);
          if (quad2) ctx->hessQuad[kl] -= bilinear(D2.data(), wzr.data(), wzr.data(), q);
          if (!gib.empty()) ctx->hessQuad[kl] -= bilinear(D2.data(), gib.data(), gib.data(), q);
          if (dc.reml)
            for (int64_t j = 0; j < p; ++j)
              ctx->hessReml[kl] -= bilinear(D2.data(), &wxz[(size_t)(j * q)], &wxz[(size_t)(j * q)], q);
        }
      }
    }
    ctx->leadMatrix = nullptr;
    ctx->leadColumn = nullptr;
    ctx->leadRowShift = 0;
    ctx->leadRowAt = nullptr;
    ctx->leadDiagonal = nullptr;
    ctx->leadGap = nullptr;
    ctx->leadPrefix = nullptr;
  }
  if (ctx->fitForm == 2 || ctx->currentSubject != ctx->nSubjects - 1) return;
  if (residX) {
    for (int64_t k = 0; k < c; ++k)
      for (int64_t l = 0; l <= k; ++l) {
        double s = 0.0;
        for (int64_t j = 0; j < p; ++j) s += ctx->derivResidX[k * p + j] * ctx->derivResidX[l * p + j];
        ctx->hess2add[mmePackedRow(k) + l] += s;
      }
    if (ctx->printDerivatives) nrvpsym("hess2add", ctx->hess2add, (int32_t)c);
    for (int64_t e = 0; e < ctx->hessSize; ++e) ctx->hessQuad[e] -= 2.0 * ctx->hess2add[e];
  }
  if (dc.reml && p > 0) {
    const int64_t xr = ctx->xpxYRow;
    for (int64_t k = 0; k < c; ++k) {
      const double* dk = ctx->derivXpx + k * xr;
      if (ctx->needGradient) {
        double t = 0.0;
        for (int64_t i = 0; i < p; ++i) t += dk[mmePackedRow(i) + i];
        ctx->gradReml[k] -= t;
      }
      if (ctx->needHessian)
        for (int64_t l = 0; l <= k; ++l)
          ctx->hessReml[mmePackedRow(k) + l] -= traceProduct(dk, ctx->derivXpx + l * xr, p);
    }
  }
}

// sum_i G'_k(i) a_i b_i over the random-effect columns (G diagonal).
double gatherSum(NrvContext* ctx, int32_t k, const double* a, const double* b, int64_t q) {
  double out = 0.0;
  nrvgdab(ctx, k, (int32_t)q, a, 1, b, &out);
  return out;
}

bool profiled(const NrvContext* ctx) {
  return ctx->residualMethod >= 2 || (ctx->iteration == 0 && (ctx->iterate || ctx->profileAtStart));
}

void sparseForm(NrvContext* ctx) {
  const int64_t p = ctx->nFixedColumns, q = ctx->nColsZ, c = ctx->nCovParms, n = ctx->nColsMme;
  const int64_t full = ctx->nColsMmeY;
  const double* fv = ctx->spFactorValues;
  double* adj = ctx->spAdjoint;
  const double f = fv[n];
  const bool noQuad = ctx->fisherScoring || ctx->mivque0Pending;
  const bool P = profiled(ctx);
  std::memset(adj, 0, sizeof(double) * ctx->spAdjointCount);
  for (int64_t i = 0; i < n; ++i) adj[i] = 2.0 * fv[i];
  double seed = 0.0;
  if (f > 0.0 && !noQuad) {
    if (ctx->residualMethod == 3) seed = ctx->theta[c] > 0.0 ? (2.0 / f) / ctx->theta[c] : 0.0;
    else seed = P ? 2.0 * ctx->nstar * f : 2.0 / f;
  }
  adj[n] = seed;
  zslud2(full, ctx->spFactorIndex, ctx->spFactorValues, adj, ctx->singcholTol);
  if (ctx->gMatrixForm != 2) nrvgi(ctx);
  const double* d = ctx->gMatrix;
  std::vector<double> a((size_t)q + 1), e((size_t)q + 1), u((size_t)q + 1, 1.0), b((size_t)q + 1);
  for (int64_t i = 0; i < q; ++i) {
    a[(size_t)i] = -d[i] * d[i];
    e[(size_t)i] = adj[ctx->spPosition[p + i]];
    b[(size_t)i] = 2.0 * d[i] * d[i] * d[i];
  }
  std::vector<double> dk((size_t)q + 1), dvec(d, d + q), vgather((size_t)q + 1);
  for (int32_t k = 0; k < c; ++k) {
    if (!gSideFree(ctx, k)) continue;
    ctx->gradTrace[k] += gatherSum(ctx, k, a.data(), e.data(), q) + gatherSum(ctx, k, u.data(), dvec.data(), q);
    if (!ctx->needHessian) continue;
    std::memset(ctx->spTangent, 0, sizeof(double) * ctx->spAdjointCount);
    nrvgd(ctx, k, dk.data());
    for (int64_t i = 0; i < q; ++i)
      if (dk[(size_t)i] != 0.0) ctx->spTangent[ctx->spPosition[p + i]] = a[(size_t)i] * dk[(size_t)i];
    std::memset(ctx->spCompanion, 0, sizeof(double) * ctx->spAdjointCount);
    zsludd2(full, ctx->spFactorIndex, ctx->spFactorValues, adj, ctx->spTangent, ctx->spCompanion,
            ctx->singcholTol);
    const double* t = ctx->spTangent;
    for (int64_t i = 0; i < n; ++i)
      if (t[i] != 0.0 && fv[i] != 0.0) ctx->spCompanion[i] -= 2.0 * t[i] * fv[i] * fv[i];
    if (f > 0.0 && t[n] != 0.0 && !noQuad) {
      double g;
      if (ctx->residualMethod == 3) g = ctx->theta[c] > ctx->residVarMin ? 2.0 / ctx->theta[c] : 0.0;
      else g = P ? -2.0 * ctx->nstar * f * f : 2.0;
      ctx->spCompanion[n] += t[n] * g;
    }
    zslud2(full, ctx->spFactorIndex, ctx->spFactorValues, ctx->spCompanion, ctx->singcholTol);
    for (int64_t i = 0; i < q; ++i) vgather[(size_t)i] = ctx->spCompanion[ctx->spPosition[p + i]];
    for (int32_t l = 0; l <= k; ++l) {
      if (!gSideFree(ctx, l)) continue;
      double& hkl = ctx->hessTrace[mmePackedRow(k) + l];
      if (l == k) hkl += gatherSum(ctx, l, b.data(), e.data(), q) + gatherSum(ctx, l, u.data(), a.data(), q);
      hkl += gatherSum(ctx, l, a.data(), vgather.data(), q);
    }
  }
  // The gradient of y'Py alone, one more adjoint sweep seeded at the response.
  // With the residual variance a parameter of its own (mode 3) the Hessian's
  // cross terms with it are -gradQuad / s^2, and the trace part of the
  // gradient is what remains of the whole once gradQuad / s is taken out
  // (the sweep above was seeded with both).
  const bool splitQuad = !noQuad && ctx->residualMethod == 3 && seed != 0.0;
  if ((noQuad && f > 0.0 && ctx->sigma2 > 0.0) || splitQuad) {
    std::memset(adj, 0, sizeof(double) * ctx->spAdjointCount);
    adj[n] = 2.0 / f;
    zslud2(full, ctx->spFactorIndex, ctx->spFactorValues, adj, ctx->singcholTol);
    for (int64_t i = 0; i < q; ++i) e[(size_t)i] = adj[ctx->spPosition[p + i]];
    for (int32_t k = 0; k < c; ++k) {
      if (!gSideFree(ctx, k)) continue;
      const double g = gatherSum(ctx, k, a.data(), e.data(), q);
      ctx->gradQuad[k] += g;
      if (splitQuad) ctx->gradTrace[k] -= g / ctx->theta[c];
    }
  }
}

}  // namespace

extern "C" int32_t nrvwd(NrvContext* ctx) {
  if (ctx->iterNotes && ctx->currentSubject == 0) xpmlog(337, 395, ctx->iteration);
  if (ctx->qDetail) xpslog("Derivatives for Subject %d\n", ctx->currentSubject);
  const DerivConditions dc = conditions(ctx);
  if (ctx->currentSubject == 0) clearAccumulators(ctx, dc);
  const bool sparse = ctx->sparseMme && ((ctx->gDiagonal && !ctx->noBound) || ctx->gPosDef ||
                                         ctx->mivque0Pending);
  if (sparse) {
    if (ctx->gDiagonal) sparseForm(ctx);
    return 0;
  }
  denseForm(ctx, dc);
  return 0;
}
