// Gradient of the linearized objective with respect to the covariance
// parameters. The Q transform runs the Q pass of the Hessian code at level 2;
// the W and QW transforms work per subject on the crossproduct of its
// whitened rows [X Z y] (read from the W records, or formed at the point):
// with A = Z*'Z*, w = Z*'(y* - X*b), N = Z*'X*L (LL' = (X'V^-1X)^-1) and
// K = Lg (Lg'A Lg + I)^-1 Lg' (Lg the root of G, so K = (A + G^-1)^-1 when G
// is positive definite), Z'V^-1Z = A - AKA, Z'V^-1r = w - AKw and
// Z'V^-1XL = N - AKN give the G-side terms; the R-side terms come from
// V^-1 = S'(I - Z* K Z*')S.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_packed.h"
#include "covariance/tvl_rgv.h"
#include "linearized/tvl_hessian.h"
#include "linearized/tvl_lin_blocks.h"
#include "linearized/tvl_linearized.h"
#include "linearized/tvl_mixed.h"
#include "loader/tvl_loader.h"
#include "state/tvl_step.h"
#include "records/tvl_subject_records.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

using tvllin::at;
using tvllin::rowAt;

namespace {

// out (n x k) = A (n x m) B (m x k), dense.
void mul(const double* A, const double* B, double* out, int64_t n, int64_t m, int64_t k) {
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < k; j++) {
      double v = 0;
      for (int64_t l = 0; l < m; l++) v += A[i * m + l] * B[l * k + j];
      out[i * k + j] = v;
    }
}
// tr(A B) of dense n x n matrices.
double traceProduct(const double* A, const double* B, int64_t n) {
  double v = 0;
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < n; j++) v += A[i * n + j] * B[j * n + i];
  return v;
}
// Sum over the columns c of M (n x k): M_c' D M_c.
double columnForms(const double* M, const double* D, int64_t n, int64_t k) {
  double v = 0;
  for (int64_t c = 0; c < k; c++)
    for (int64_t i = 0; i < n; i++) {
      double r = 0;
      for (int64_t j = 0; j < n; j++) r += D[i * n + j] * M[j * k + c];
      v += M[i * k + c] * r;
    }
  return v;
}

// The W or QW gradient at a current objective; 32 (40) when the transform
// is refused.
int32_t transformPass(TvlProcState* s) {
  TvlParmBlock* pb = s->parmBlock;
  TvlObjTerms* t = s->objTerms;
  TvlMatrixCache* c = s->matrixCache;
  const int32_t strategy = s->likeStrategy;
  const int64_t p = s->xColumns, q = s->subjectRandomColumns, m = p + q + 1, S = s->subjectCount;
  const int64_t n = s->covParmCount, pp = s->fixedXpxLength;
  const bool reml = s->reml && p > 0;
  int16_t factorForm = 0;
  double* factorScratch = nullptr;
  s->subjectGradientCount = 0;
  const int32_t prepared = PrepareWObj(s, 0, m, &factorForm, &factorScratch);
  tvlLinFree(s, factorScratch);
  if (prepared != 0) return prepared;
  if (strategy == TVL_STRATEGY_W && (!s->wtransReady || !s->wtrans)) return TVL_LIKE_G_NOT_PD;
  // The fixed block as the root of (X'V^-1X)^-1.
  tvllin::fixedBlockRoot(s);
  const double* L = s->fixedXpx;
  const double* beta = s->fixedXpx + pp;

  // Active parameters and their places.
  int32_t* index = reinterpret_cast<int32_t*>(tvlLinTake(s, n + 1));
  TvlCovParm** parm = reinterpret_cast<TvlCovParm**>(tvlLinTake(s, n + 1));
  const int32_t taken = tvllin::takenParameters(s, index, parm);
  const int64_t nmax = std::max<int64_t>(tvlLoadRowCapacity(s), 1);
  const int64_t qq = q * q;
  const int64_t total = rowAt(m) + qq * (6 + taken) + 4 * q + 4 * q * p + p * p +
                        (strategy == TVL_STRATEGY_QW ? nmax * (m + 3 * nmax + 2 * q + 2 * p + 2) + rowAt(nmax) : 0);
  tvllin::Arena ar{tvlLinTake(s, total)};
  double* W = ar.take(rowAt(m));
  double* Lg = ar.take(qq);
  double* A = ar.take(qq);
  double* K = ar.take(qq);
  double* AK = ar.take(qq);
  double* zvz = ar.take(qq);
  double* work = ar.take(qq);
  double* dG = ar.take(qq * taken);
  double* w = ar.take(q);
  double* u = ar.take(q);
  double* zvr = ar.take(q);
  double* e = ar.take(q);
  double* B = ar.take(q * p);
  double* N = ar.take(q * p);
  double* zvxl = ar.take(q * p);
  double* KN = ar.take(q * p);
  double* XX = ar.take(p * p);
  double *T = nullptr, *Sinv = nullptr, *D = nullptr, *DZ = nullptr, *DX = nullptr, *Xs = nullptr, *a = nullptr,
         *Da = nullptr, *packed = nullptr, *Rk = nullptr;
  if (strategy == TVL_STRATEGY_QW) {
    T = ar.take(nmax * m);
    Sinv = ar.take(nmax * nmax);
    D = ar.take(nmax * nmax);
    Rk = ar.take(nmax * nmax);
    DZ = ar.take(nmax * q);
    Xs = ar.take(nmax * p);
    DX = ar.take(nmax * p);
    a = ar.take(nmax);
    Da = ar.take(nmax);
    packed = ar.take(rowAt(nmax));
  }
  if (q > 0) tvllin::gRootDense(s, Lg);
  for (int32_t i = 0; i < taken; i++)
    if (!parm[i]->residual) tvllin::gDerivativeDense(s, parm[i], dG + i * qq);

  std::memset(t->gradLogDet, 0, 8 * (size_t)n);
  std::memset(t->gradQuad, 0, 8 * (size_t)n);
  std::memset(t->gradReml, 0, 8 * (size_t)n);
  // Subject gradients: each subject's share is what it adds to the totals.
  const bool keepSubjects = s->subjectGradientPass != 0;
  double* before = nullptr;
  if (keepSubjects) {
    const int64_t need = S * (n + 1);
    if (s->subjectGradientCapacity < need) {
      s->subjectGradientValues = tvlNew<double>(need > 0 ? need : 1);
      s->subjectGradientCapacity = need;
    }
    s->subjectGradientSlots = (int32_t)n;
    s->subjectGradientCount = 0;
    before = tvlLinTake(s, 3 * n + 1);
    std::memset(before, 0, 8 * (size_t)(3 * n + 1));
  }
  const double quadFactor = s->scaleHandling == 2 && !s->unParmMode ? s->invScale : 1;
  const double sigma2 = strategy == TVL_STRATEGY_W && s->scaleInR ? (tvlCovLoaders.scale(s, s->distCode), s->curScale ? *s->curScale : 1) : 1;
  const int16_t savedMode = s->obsLoadMode, savedSeq = s->seqFileLoad;
  s->obsLoadMode = s->seqFileLoad = 0;
  int32_t rc = 0;
  for (int64_t j = 0; j < S && rc == 0; j++) {
    int64_t rows = 0;
    if (strategy == TVL_STRATEGY_W) {
      if (tvlrspr(s, 0, W, j, 8 * rowAt(m), 0) != 0) {
        rc = TVL_LIKE_FILE_FAILED;
        break;
      }
      if (sigma2 != 1)
        for (int64_t k = 0; k < rowAt(m); k++) W[k] /= sigma2;
      rows = s->wtrans->subjectRows[j];
    } else {
      if (tvlCovLoaders.load(s, j) != 0) {
        rc = TVL_LIKE_LOAD_FAILED;
        break;
      }
      rows = s->nObs > 0 ? s->nObs : 0;
      std::memset(W, 0, 8 * (size_t)rowAt(m));
      double ignored = 0;
      if (rows > 0) {
        if (tvllin::whitenedRows(s, (int32_t)j, tvllin::kRInverseRoot, T, &ignored) != 0) {
          rc = 13;
          break;
        }
        for (int64_t r = 0; r < rows; r++)
          for (int64_t k = 0; k < rows; k++) Sinv[r * rows + k] = k <= r ? c->storage[rowAt(r) + k] : 0;
        tvllin::addCrossproduct(T, rows, m, W);
      }
    }
    if (rows == 0) continue;
    // The blocks of the crossproduct.
    const int64_t y = rowAt(m - 1);
    for (int64_t i = 0; i < q; i++) {
      for (int64_t k = 0; k < q; k++) A[i * q + k] = W[at(p + i, p + k)];
      for (int64_t k = 0; k < p; k++) B[i * p + k] = W[rowAt(p + i) + k];
      double v = W[y + p + i];
      for (int64_t k = 0; k < p; k++) v -= B[i * p + k] * beta[k];
      w[i] = v;
    }
    for (int64_t i = 0; i < p; i++)
      for (int64_t k = 0; k < p; k++) XX[i * p + k] = W[at(i, k)];
    double aa = W[y + m - 1];
    for (int64_t k = 0; k < p; k++) aa -= 2 * beta[k] * W[y + k];
    for (int64_t i = 0; i < p; i++)
      for (int64_t k = 0; k < p; k++) aa += beta[i] * XX[i * p + k] * beta[k];
    // N = B L.
    for (int64_t i = 0; i < q; i++)
      for (int64_t col = 0; col < p; col++) {
        double v = 0;
        for (int64_t l = col; l < p; l++) v += B[i * p + l] * L[rowAt(l) + col];
        N[i * p + col] = v;
      }
    // K = Lg (Lg'A Lg + I)^-1 Lg'.
    if (!tvllin::woodburyK(A, Lg, q, K, work)) {
      rc = 13;
      break;
    }
    mul(A, K, AK, q, q, q);
    mul(AK, A, zvz, q, q, q);
    for (int64_t i = 0; i < qq; i++) zvz[i] = A[i] - zvz[i];
    mul(AK, w, zvr, q, q, 1);
    for (int64_t i = 0; i < q; i++) zvr[i] = w[i] - zvr[i];
    mul(AK, N, zvxl, q, q, p);
    for (int64_t i = 0; i < q * p; i++) zvxl[i] = N[i] - zvxl[i];
    mul(K, w, u, q, q, 1);
    mul(K, N, KN, q, q, p);
    if (s->zeroDerivFlags) std::memset(s->zeroDerivFlags, 0, (size_t)n);
    for (int32_t i = 0; i < taken; i++) {
      const int32_t k = index[i];
      if (!parm[i]->residual) {
        const double* d = dG + i * qq;
        t->gradLogDet[k] += traceProduct(d, zvz, q);
        t->gradQuad[k] -= tvllin::bilinear(zvr, d, zvr, q);
        // With the Hessian, FinishHessian takes the restricted part from A_k.
        if (reml) t->gradReml[k] -= columnForms(zvxl, d, q, p);
        continue;
      }
      if (strategy == TVL_STRATEGY_W) {
        // R = sigma2 R0: D = S R0 S' = I / sigma2.
        double trKA = 0, uw = 0, uAu = tvllin::bilinear(u, A, u, q);
        for (int64_t l = 0; l < q; l++) uw += u[l] * w[l];
        trKA = traceProduct(K, A, q);
        t->gradLogDet[k] += ((double)rows - trKA) / sigma2;
        t->gradQuad[k] -= (aa - 2 * uw + uAu) / sigma2;
        if (reml) {
          double lxl = 0;
          for (int64_t col = 0; col < p; col++)
            for (int64_t r = col; r < p; r++)
              for (int64_t l = col; l < p; l++) lxl += L[rowAt(r) + col] * XX[r * p + l] * L[rowAt(l) + col];
          double nkn = 0, nkakn = 0;
          for (int64_t l = 0; l < q * p; l++) nkn += N[l] * KN[l];
          mul(A, KN, zvxl, q, q, p);  // A K N (zvxl is no longer needed for this subject's R side)
          for (int64_t l = 0; l < q * p; l++) nkakn += KN[l] * zvxl[l];
          t->gradReml[k] -= (lxl - 2 * nkn + nkakn) / sigma2;
          // Restore Z'V^-1XL for the G-side parameters that follow.
          mul(AK, N, zvxl, q, q, p);
          for (int64_t l = 0; l < q * p; l++) zvxl[l] = N[l] - zvxl[l];
        }
        continue;
      }
      // QW: D = S R_k S' from the unwhitened derivative.
      tvlrd(s, parm[i], packed);
      if (s->zeroDerivFlags && parm[i]->ordinal >= 0 && s->zeroDerivFlags[parm[i]->ordinal]) continue;
      for (int64_t r = 0; r < rows; r++)
        for (int64_t l = 0; l < rows; l++) Rk[r * rows + l] = packed[at(r, l)];
      mul(Sinv, Rk, D, rows, rows, rows);
      for (int64_t r = 0; r < rows; r++)
        for (int64_t l = 0; l <= r; l++) {
          double v = 0;
          for (int64_t x = 0; x < rows; x++) v += D[r * rows + x] * Sinv[l * rows + x];
          Rk[r * rows + l] = Rk[l * rows + r] = v;
        }
      // a = S r, X* = S X L, Z* = S Z (rows of T).
      for (int64_t r = 0; r < rows; r++) {
        const double* row = T + r * m;
        double v = row[m - 1];
        for (int64_t x = 0; x < p; x++) v -= row[x] * beta[x];
        a[r] = v;
        for (int64_t col = 0; col < p; col++) {
          double x = 0;
          for (int64_t l = col; l < p; l++) x += row[l] * L[rowAt(l) + col];
          Xs[r * p + col] = x;
        }
      }
      double trD = 0;
      for (int64_t r = 0; r < rows; r++) trD += Rk[r * rows + r];
      for (int64_t r = 0; r < rows; r++) {
        double v = 0;
        for (int64_t l = 0; l < rows; l++) v += Rk[r * rows + l] * a[l];
        Da[r] = v;
        for (int64_t g = 0; g < q; g++) {
          double z = 0;
          for (int64_t l = 0; l < rows; l++) z += Rk[r * rows + l] * T[l * m + p + g];
          DZ[r * q + g] = z;
        }
        for (int64_t col = 0; col < p; col++) {
          double x = 0;
          for (int64_t l = 0; l < rows; l++) x += Rk[r * rows + l] * Xs[l * p + col];
          DX[r * p + col] = x;
        }
      }
      // E = Z*'D Z* (into work), e = Z*'D a.
      for (int64_t g = 0; g < q; g++) {
        double v = 0;
        for (int64_t r = 0; r < rows; r++) v += T[r * m + p + g] * Da[r];
        e[g] = v;
        for (int64_t h = 0; h < q; h++) {
          double x = 0;
          for (int64_t r = 0; r < rows; r++) x += T[r * m + p + g] * DZ[r * q + h];
          work[g * q + h] = x;
        }
      }
      double aDa = 0, ue = 0;
      for (int64_t r = 0; r < rows; r++) aDa += a[r] * Da[r];
      for (int64_t g = 0; g < q; g++) ue += u[g] * e[g];
      t->gradLogDet[k] += trD - traceProduct(K, work, q);
      t->gradQuad[k] -= aDa - 2 * ue + tvllin::bilinear(u, work, u, q);
      if (reml) {
        // tr(X*'D X*) - 2 tr(F K N) + tr(N'K E K N), F = X*'D Z*.
        double xdx = 0, fkn = 0, nkekn = 0;
        for (int64_t r = 0; r < rows; r++)
          for (int64_t col = 0; col < p; col++) xdx += Xs[r * p + col] * DX[r * p + col];
        for (int64_t col = 0; col < p; col++)
          for (int64_t g = 0; g < q; g++) {
            double f = 0;
            for (int64_t r = 0; r < rows; r++) f += DX[r * p + col] * T[r * m + p + g];
            fkn += f * KN[g * p + col];
          }
        for (int64_t col = 0; col < p; col++)
          for (int64_t g = 0; g < q; g++)
            for (int64_t h = 0; h < q; h++) nkekn += KN[g * p + col] * work[g * q + h] * KN[h * p + col];
        t->gradReml[k] -= xdx - 2 * fkn + nkekn;
      }
    }
    if (keepSubjects) {
      double* record = s->subjectGradientValues + s->subjectGradientCount * (n + 1);
      for (int64_t k = 0; k < n; k++) {
        record[k] = (t->gradLogDet[k] - before[k]) + quadFactor * (t->gradQuad[k] - before[n + k]) +
                    (reml ? t->gradReml[k] - before[2 * n + k] : 0);
        before[k] = t->gradLogDet[k];
        before[n + k] = t->gradQuad[k];
        before[2 * n + k] = t->gradReml[k];
      }
      record[n] = (double)j;
      s->subjectGradientCount++;
    }
  }
  s->obsLoadMode = savedMode;
  s->seqFileLoad = savedSeq;
  tvlLinFree(s, before);
  tvlLinFree(s, ar.block);
  tvlLinFree(s, parm);
  tvlLinFree(s, index);
  if (rc != 0) {
    s->subjectGradientCount = 0;
    return rc;
  }
  if (s->scaleHandling == 2 && !s->unParmMode)
    for (int64_t i = 0; i < n; i++) t->gradQuad[i] *= s->invScale;
  for (int64_t i = 0; i < n; i++) pb->gradient[i] = t->gradLogDet[i] + t->gradQuad[i] + (reml ? t->gradReml[i] : 0);
  return 0;
}

bool moved(const TvlProcState* s) {
  const TvlParmBlock* pb = s->parmBlock;
  return !s->lastEvalPoint || !pb || std::memcmp(pb->point, s->lastEvalPoint, 8 * (size_t)pb->parmCount) != 0;
}

// The W and QW Hessian passes of tvllikh: the W pass forms every term from
// the stored crossproducts, the QW pass from each subject's whitened rows.
// A point different from the last evaluation is evaluated first.
int32_t transformHessian(TvlProcState* s, TvlDerivWork* w) {
  if (moved(s) || s->lastTransform != s->likeStrategy) {
    const int32_t rc = tvllik(s);
    if (rc == TVL_LIKE_G_NOT_PD_PROFILE) return rc;
    if (rc != 0) return 14;
    if (s->lastTransform == 0) return s->unParmMode ? TVL_LIKE_G_NOT_PD_PROFILE : TVL_LIKE_G_NOT_PD;
  }
  if (s->likeStrategy == TVL_STRATEGY_QW) {
    // The G blocks of the point again: a derivative pass leaves derivatives
    // in the blocks' storage.
    int16_t factorForm = 0;
    double* factorScratch = nullptr;
    const int32_t prepared = PrepareWObj(s, 0, s->xColumns + s->subjectRandomColumns + 1, &factorForm, &factorScratch);
    tvlLinFree(s, factorScratch);
    if (prepared != 0) return s->unParmMode ? TVL_LIKE_G_NOT_PD_PROFILE : TVL_LIKE_G_NOT_PD;
    return tvlQWDerivativeTerms(s, w);
  }
  const int32_t rc = tvlWHessian(s, w);
  return rc == TVL_LIKE_FILE_FAILED || rc == 13 ? 14 : rc;
}

}  // namespace

const TvlHessServices& tvlHessTransformPasses() {
  static const TvlHessServices passes = {transformHessian, transformHessian};
  return passes;
}

int32_t tvllikd(TvlProcState* s) {
  switch (s->likeStrategy) {
    case TVL_STRATEGY_Q: return tvlQDerivPass(s, 2);
    case TVL_STRATEGY_W:
    case TVL_STRATEGY_QW: break;
    default: return TVL_LIKE_OK;
  }
  if (moved(s) || s->lastTransform == 0) {
    const int32_t rc = tvllik(s);
    if (rc == TVL_LIKE_G_NOT_PD_PROFILE) return rc;
    if (rc != 0) return 13;
    // The objective fell back to the Q transform: so does the gradient.
    if (s->lastTransform == 0) return tvlQDerivPass(s, 2);
  }
  // The transforms' passes know the covariance parameters only; an
  // optimized scale behind them is differentiated by the Q pass.
  const int32_t rc = s->plScaleCount > 0 ? TVL_LIKE_G_NOT_PD : transformPass(s);
  if (rc != TVL_LIKE_G_NOT_PD) return rc == TVL_LIKE_FILE_FAILED || rc == TVL_LIKE_LOAD_FAILED ? (rc == 2 ? 2 : 13) : rc;
  if (!s->qtransLayout) tvlCovLoaders.mem(s, 1);
  if (LikeQtrans(s) != 0) return 13;
  return tvlQDerivPass(s, 2);
}
