// The mixed model equations of all data as one sparse symmetric matrix:
// [X Z y]'R^-1[X Z y] + diag(0, G^-1, 0) is factored once per evaluation
// into the fixed symbolic structure, and the objective terms are read off
// the factor: the log determinant of the whole coefficient matrix, the rank
// of X and the response quadratic form.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "covariance/nrv_gderiv.h"
#include "covariance/nrv_ginverse.h"
#include "likelihood/nrv_likelihood.h"
#include "likelihood/nrv_mme_internal.h"
#include "likelihood/nrv_sparse_inverse.h"
#include "qor/numerics/sparse_symmetric.h"
#include "qor/services.h"
#include "state/nrv_context.h"

namespace {

double missingValue() {
  const uint64_t bits = 0xFFFFFE0000000000ull;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void ensureGInverse(NrvContext* ctx) {
  if (ctx->gMatrixForm != 2) nrvgi(ctx);
}

// The fixed-effects solution and the covariance block by p solves. The
// final pass leaves them on the data scale; onRatioScale leaves them as the
// dense evaluations' swept X'V^-1X does (the posterior sampler draws the
// fixed effects of every sample from it), y'Py in the last place.
void fixedSolution(NrvContext* ctx, double dy, const std::vector<char>& aliased, bool onRatioScale) {
  const int64_t p = ctx->nFixedColumns, n = ctx->nColsMmeY, order = ctx->nColsMme;
  const double t = dy * dy;
  double* v = ctx->xpxV;
  double* beta = ctx->fixedSolution;
  if (!(t > 0.0)) {
    std::memset(v, 0, sizeof(double) * ctx->xpxSize);
    if (p > 0) std::memset(beta, 0, sizeof(double) * p);
    return;
  }
  double* b = ctx->empiricalRow;
  for (int64_t j = 0; j < p; ++j) {
    std::memset(b, 0, sizeof(double) * n);
    b[j] = 1.0;
    zsluso2(n, ctx->spPosition, ctx->spFactorIndex, ctx->spFactorValues, b);
    for (int64_t i = j; i < p; ++i) v[mmePackedRow(i) + j] = aliased[(size_t)i] || aliased[(size_t)j] ? 0.0 : b[i];
    beta[j] = aliased[(size_t)j] ? 0.0 : b[order];
  }
  for (int64_t j = 0; j < p; ++j)
    for (int64_t i = j; i < p; ++i) v[mmePackedRow(i) + j] -= beta[i] * beta[j] / t;
  if (!onRatioScale && ctx->residualMethod >= 2 && !std::isnan(ctx->sigma2))
    for (int64_t k = 0; k < ctx->xpxYRow; ++k) v[k] *= ctx->sigma2;
  for (int64_t j = 0; j < p; ++j) beta[j] *= -1.0 / t;
  std::memcpy(v + ctx->xpxYRow, beta, sizeof(double) * p);
  v[ctx->xpxSize - 1] = onRatioScale ? 1.0 / t : ctx->sigma2;
}

// The Schur complement K_aa - K_az K_zz^-1 K_za of the equations K (G^-1
// added) over a = the fixed columns, and with withResponse the response
// after them, packed into S (order p or p + 1): X'V^-1X, or [X y]'V^-1[X y].
// K_zz is factored alone by the masked factorization into the same symbolic
// structure, with one solve per column of a.
void randomBlockSchur(NrvContext* ctx, double scale, bool withResponse, double* S) {
  const int64_t p = ctx->nFixedColumns, q = ctx->nColsZ, n = ctx->nColsMmeY, yCol = ctx->nColsMme;
  const int64_t m = withResponse ? p + 1 : p;
  std::memset(S, 0, sizeof(double) * (size_t)(m * (m + 1) / 2));
  const int64_t* index = ctx->spIndex;
  // The fixed rows as the data gave them (the factor's copy has the aliased
  // columns cut loose); the random block as factored.
  std::vector<double> Kcopy(ctx->spOrigValues, ctx->spOrigValues + ctx->spNnz);
  for (double& x : Kcopy) x *= scale;
  const double* K = Kcopy.data();
  auto isZ = [&](int64_t i) { return i >= p && i < p + q; };
  // Position of a matrix row among the columns a, or -1.
  auto slot = [&](int64_t i) -> int64_t { return i < p ? i : (withResponse && i == yCol) ? p : -1; };
  // K_aa, and the columns K_za e_j (dense over the matrix rows).
  std::vector<double> Kza((size_t)(m * n), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t a = slot(i);
    if (a >= 0) S[mmePackedRow(a) + a] += K[i];
    for (int64_t k = index[i]; k < index[i + 1]; ++k) {
      const int64_t c = index[k], b = slot(c);
      if (a >= 0 && b >= 0) {
        S[mmePackedRow(std::max(a, b)) + std::min(a, b)] += K[k];
      } else if (a >= 0 && isZ(c)) {
        Kza[(size_t)(a * n + c)] += K[k];
      } else if (b >= 0 && isZ(i)) {
        Kza[(size_t)(b * n + i)] += K[k];
      }
    }
  }
  if (q > 0) {
    const int64_t L = ctx->spFactorIndex[n];
    std::vector<double> maskIn((size_t)n), maskOut((size_t)n), factor((size_t)L + 1), work((size_t)n);
    std::vector<int64_t> cursor((size_t)n);
    for (int64_t i = 0; i < n; ++i) maskIn[(size_t)i] = isZ(i) ? (double)i : -1.0;
    if (zslusn3(1, maskIn.data(), maskOut.data(), n, index, ctx->spFactorIndex, 0.0, ctx->spPosition,
                cursor.data(), ctx->spValues, factor.data(), work.data()) != 0)
      return;
    std::vector<double> u((size_t)n);
    for (int64_t j = 0; j < m; ++j) {
      const double* kj = Kza.data() + j * n;
      std::memcpy(u.data(), kj, sizeof(double) * (size_t)n);
      zsluso3(n, maskOut.data(), ctx->spFactorIndex, factor.data(), u.data());
      for (int64_t a = j; a < m; ++a) {
        const double* ka = Kza.data() + a * n;
        double t = 0.0;
        for (int64_t z = p; z < p + q; ++z) t += ka[z] * u[(size_t)z];
        S[mmePackedRow(a) + j] -= t;
      }
    }
  }
}

// X'V^-1X of the final pass, in xpxBuffer as the dense equations leave it.
// The tests of fixed effects read their estimable functions and ranks from it.
void fixedCrossproduct(NrvContext* ctx, double scale) {
  if (ctx->nFixedColumns <= 0 || !ctx->xpxBuffer) return;
  randomBlockSchur(ctx, scale, false, ctx->xpxBuffer);
}

// Gradient of y'Py through G^-1 by one adjoint sweep of the factor.
void quadGradient(NrvContext* ctx, double dy) {
  const int64_t p = ctx->nFixedColumns, q = ctx->nColsZ;
  std::memset(ctx->spAdjoint, 0, sizeof(double) * ctx->spAdjointCount);
  ctx->spAdjoint[ctx->nColsMme] = 2.0 / dy;
  zslud2(ctx->nColsMmeY, ctx->spFactorIndex, ctx->spFactorValues, ctx->spAdjoint, ctx->singcholTol);
  ensureGInverse(ctx);
  double* a = ctx->mmeRow;
  double* b = ctx->gDeriv;
  for (int64_t i = 0; i < q; ++i) {
    a[i] = -ctx->gMatrix[i] * ctx->gMatrix[i];
    b[i] = ctx->spAdjoint[ctx->spPosition[p + i]];
  }
  for (int32_t k = 0; k < ctx->nCovParms; ++k) {
    if (ctx->parmSide[k] != 0 || (ctx->holdPresent && ctx->parmHeld[k])) continue;
    double out = 0.0;
    nrvgdab(ctx, k, (int32_t)q, a, 1, b, &out);
    ctx->gradQuad[k] += out;
  }
}

}  // namespace

namespace {

// [X y]'R^-1[X y] of the equations, factored in column order: its log
// determinant and rank over the pivots kept, the residual sum of squares,
// and the columns aliased with earlier ones (a pivot below the tolerance
// relative to its diagonal), which the dense fit's sweep drops alike.
struct FixedBlock {
  double logDet = 0.0, rss = 0.0;
  int64_t rank = 0;
  std::vector<char> aliased;
};

FixedBlock fixedBlock(const NrvContext* ctx) {
  const int64_t p = ctx->nFixedColumns, n = ctx->nColsMmeY, yCol = ctx->nColsMme;
  FixedBlock f;
  f.aliased.assign((size_t)p, 0);
  // Position of a matrix row in the dense [X y] triangle, or -1.
  auto slot = [&](int64_t i) -> int64_t { return i < p ? i : i == yCol ? p : -1; };
  std::vector<double> A((size_t)((p + 1) * (p + 2) / 2), 0.0);
  auto at = [&](int64_t a, int64_t b) -> double& {
    if (a < b) std::swap(a, b);
    return A[(size_t)(a * (a + 1) / 2 + b)];
  };
  const int64_t* index = ctx->spIndex;
  const double* values = ctx->spOrigValues;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t a = slot(i);
    if (a < 0) continue;
    at(a, a) += values[i];
    for (int64_t k = index[i]; k < index[i + 1]; ++k) {
      const int64_t b = slot(index[k]);
      if (b >= 0) at(a, b) += values[k];
    }
  }
  for (int64_t k = 0; k < p; ++k) {
    const double d = at(k, k);
    const double scale = values[k];
    if (!(d > ctx->singcholTol * (scale > 0.0 ? scale : 1.0))) {
      for (int64_t i = k; i <= p; ++i) at(i, k) = 0.0;
      f.aliased[(size_t)k] = 1;
      continue;
    }
    ++f.rank;
    f.logDet += std::log(d);
    const double s = 1.0 / std::sqrt(d);
    for (int64_t i = k; i <= p; ++i) at(i, k) *= s;
    for (int64_t i = k + 1; i <= p; ++i)
      for (int64_t j = k + 1; j <= i; ++j) at(i, j) -= at(i, k) * at(j, k);
  }
  f.rss = at(p, p);
  return f;
}

}  // namespace

// The criterion of the model without random effects, from the [X y] rows
// of the equations: the fit starts at positive variance components (G^-1 is
// added to the factor), so its first evaluation is not the null model.
// With the residual variance profiled: (n - r)(1 + log(rss / (n - r))) +
// log det X'R^-1X over the r pivots kept, less the sum of log w (log det
// of R = W^-1 on the residual variance's scale). Returns 0 when there is none.
double nrvSparseNullObjective(const NrvContext* ctx) {
  if (ctx->residualMethod != 2 || !ctx->spIndex || !ctx->spOrigValues) return 0.0;
  const FixedBlock f = fixedBlock(ctx);
  const double m = (double)(ctx->nObsUsed - f.rank);
  if (!(m > 0.0) || !(f.rss > 0.0)) return 0.0;
  return m * (1.0 + std::log(f.rss / m)) + f.logDet - (ctx->haveWeight ? ctx->logWeightSum : 0.0);
}

int32_t mmeSparseRefused(NrvContext* ctx) {
  if (ctx->estMethod == 1 || !ctx->gDiagonal) {
    xpmlog(337, 98);
    xexit(QOR_RC_ERROR, 0);
    return 1;
  }
  return 0;
}

void mmeSparse(NrvContext* ctx) {
  const int64_t p = ctx->nFixedColumns, q = ctx->nColsZ, order = ctx->nColsMme;
  if (ctx->iterNotes) xpmlog(337, 905);
  const double s = ctx->sigma2;
  double scale = 1.0;
  if (ctx->residualMethod != 1 || std::isnan(s)) {
    std::memcpy(ctx->spValues, ctx->spOrigValues, sizeof(double) * ctx->spNnz);
  } else if (s > 0.0 && 1.0 / s != 0.0) {
    for (int64_t k = 0; k < ctx->spNnz; ++k) ctx->spValues[k] = ctx->spOrigValues[k] / s;
    scale = 1.0 / s;
  } else {
    // An infeasible residual variance: the unscaled values keep the
    // factorization well defined; nrvl rejects the point.
    std::memcpy(ctx->spValues, ctx->spOrigValues, sizeof(double) * ctx->spNnz);
  }
  ensureGInverse(ctx);
  for (int64_t i = 0; i < q; ++i) ctx->spValues[p + i] += ctx->gMatrix[i];
  // A fixed column aliased with earlier ones is cut loose (unit diagonal,
  // no coupling) and its step left out of the determinant and the rank: in
  // the fill-reducing order it may be eliminated after the random columns,
  // where rounding leaves a tiny pivot in place of its zero.
  const std::vector<char> aliased = p > 0 ? fixedBlock(ctx).aliased : std::vector<char>();
  bool anyAliased = false;
  for (char a : aliased) anyAliased = anyAliased || a;
  if (anyAliased) {
    const int64_t* index = ctx->spIndex;
    for (int64_t i = 0; i < ctx->nColsMmeY; ++i) {
      const bool rowCut = i < p && aliased[(size_t)i];
      if (rowCut) ctx->spValues[i] = 1.0;
      for (int64_t k = index[i]; k < index[i + 1]; ++k)
        if (rowCut || (index[k] < p && aliased[(size_t)index[k]])) ctx->spValues[k] = 0.0;
    }
  }
  zslusn2(1, ctx->nColsMmeY, ctx->spIndex, ctx->spFactorIndex, ctx->spPosition, ctx->spCursor,
          ctx->singcholTol, ctx->spValues, ctx->spFactorValues, ctx->mmeWork);

  // A dropped row has the factor value 0; every other step is kept, however
  // large its pivot (a test against the tolerance would drop pivots above
  // 1/tol).
  ctx->residDf = ctx->nObsUsed;
  double S = 0.0;
  for (int64_t k = 0; k < order; ++k) {
    const double d = ctx->spFactorValues[k];
    if (d == 0.0) continue;
    if (anyAliased && ctx->spStepRow[k] < p && aliased[(size_t)ctx->spStepRow[k]]) continue;
    S -= std::log(std::fabs(d));
    if (ctx->spStepRow[k] < p) ctx->residDf -= 1;
  }
  ctx->p1 = std::isnan(ctx->logDetG) ? missingValue() : 2.0 * S + ctx->logDetG + ctx->p1;

  const double dy = ctx->spFactorValues[order];
  const double t = dy * dy;
  if (t > 0.0) ctx->p2 += 1.0 / t;
  if (!ctx->finalPass) {
    if (ctx->posteriorSampling) fixedSolution(ctx, dy, aliased, true);
    return;
  }
  fixedSolution(ctx, dy, aliased, false);
  fixedCrossproduct(ctx, scale);
  if (ctx->needGradient && dy > 0.0 && !std::isnan(ctx->sigma2) && ctx->sigma2 > 0.0 && !ctx->fisherScoring)
    quadGradient(ctx, dy);
}

void nrvSparseAliasedFixed(const NrvContext* ctx, char* aliased) {
  const int64_t p = ctx->nFixedColumns;
  if (p <= 0) return;
  std::memset(aliased, 0, (size_t)p);
  if (!ctx->spIndex || !ctx->spOrigValues) return;
  const FixedBlock f = fixedBlock(ctx);
  for (int64_t j = 0; j < p; ++j) aliased[j] = f.aliased[(size_t)j];
}

double nrvSparseInverseColumn(NrvContext* ctx, int64_t k, double* b) {
  const int64_t n = ctx->nColsMmeY, order = ctx->nColsMme;
  std::memset(b, 0, sizeof(double) * (size_t)n);
  const double d = ctx->spFactorValues ? ctx->spFactorValues[order] : 0.0;
  const double t = d * d;
  if (!(t > 0.0)) return 0.0;
  b[k] = 1.0;
  zsluso2(n, ctx->spPosition, ctx->spFactorIndex, ctx->spFactorValues, b);
  return t;
}

void nrvSparseBorderedCrossproduct(NrvContext* ctx, double* S) {
  const double s2 = ctx->sigma2;
  const double scale = ctx->residualMethod == 1 && s2 > 0.0 && 1.0 / s2 != 0.0 ? 1.0 / s2 : 1.0;
  randomBlockSchur(ctx, scale, true, S);
}

int32_t nrvSparseInverse(NrvContext* ctx, double* out) {
  const int64_t n = ctx->nColsMme, N = ctx->nColsMmeY, p = ctx->nFixedColumns;
  const int64_t packed = n * (n + 1) / 2;
  std::memset(out, 0, sizeof(double) * (size_t)(packed + n));
  std::vector<char> aliased((size_t)(p > 0 ? p : 1), 0);
  nrvSparseAliasedFixed(ctx, aliased.data());
  auto cut = [&](int64_t j) { return j < p && aliased[(size_t)j]; };
  std::vector<double> b((size_t)N), v((size_t)n, 0.0);
  double t = 0.0;
  // Row k of the inverse, k = 0 .. n - 1: its lower part goes to the packed
  // triangle, its response element to v.
  for (int64_t k = 0; k < n; ++k) {
    t = nrvSparseInverseColumn(ctx, k, b.data());
    if (!(t > 0.0)) return 1;
    if (cut(k)) continue;
    for (int64_t j = 0; j <= k; ++j) out[k * (k + 1) / 2 + j] = cut(j) ? 0.0 : b[(size_t)j];
    v[(size_t)k] = b[(size_t)n];
  }
  const double s = ctx->residualVariance;
  const double s2 = ctx->residualMethod >= 2 && !std::isnan(s) ? s : 1.0;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j <= i; ++j) {
      double& c = out[i * (i + 1) / 2 + j];
      c = cut(i) || cut(j) ? 0.0 : (c - v[(size_t)i] * v[(size_t)j] / t) * s2;
    }
    out[packed + i] = -v[(size_t)i] / t;
  }
  return 0;
}
