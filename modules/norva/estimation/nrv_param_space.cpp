// The move of starting estimates into the parameter space of each covariance
// structure: a variance that is too small is replaced, a correlation is brought
// inside (-1, 1), and a block that is not positive definite gets the smallest
// ridge that makes it so.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "covariance/nrv_covelem.h"
#include "covariance/nrv_threaded_chol.h"
#include "estimation/nrv_estimation.h"
#include "estimation/nrv_fit_state.h"
#include "qor/hk_handle.h"
#include "qor/linalg/eigen.h"
#include "qor/linalg/factorizations.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/nrv_context.h"

namespace {

// Walks the covariance blocks in ctx->theta and repairs each block's slice in place, by rules
// picked from its structure code. nrvrps is the driver: where a structure needs both, small
// variances and stray correlations are repaired first, because ridgit then builds the block's
// matrix from the parameters as they stand. ridgit only returns a ridge; each structure spends it
// in its own way, on a diagonal or by shrinking correlations. The limit for a small variance is
// singresTol, and replacement values come mostly from residualVariance.
const double kPivotFloor = 1.053671212772351e-8;

// Cholesky recursion of the tridiagonal matrix (d, e): every pivot above the floor.
bool TridiagonalPositive(const double* d, const double* e, int32_t n) {
  // With d = 1, 1 and e[1] = 0.9 the second pivot is 1 - 0.81 = 0.19 and the matrix passes; with
  // e[1] = 1 it is 0 and fails. e[0] is not read.
  double pivot = d[0];
  // The negated test also fails a NaN pivot, and it keeps the square root below on a positive
  // argument.
  if (!(pivot > kPivotFloor)) return false;
  for (int32_t k = 1; k < n; k++) {
    double z = e[k] / std::sqrt(pivot);
    pivot = d[k] - z * z;
    if (!(pivot > kPivotFloor)) return false;
  }
  return true;
}

// The memory belongs to ctx->workPool and has to go back through Give.
double* Take(NrvContext* ctx, int64_t doubles) {
  HKPool* pool = ctx->workPool;
  void* p = pool->ops->allocate(pool, doubles * 8, 0);
  if (!p) qorOutOfMemory();
  return (double*)p;
}
void Give(NrvContext* ctx, double* p) { ctx->workPool->ops->free(ctx->workPool, p); }

// A value >= 1 becomes 0.9, a value <= -1 becomes -0.9.
double Clamp(double x) { return x >= 1 ? 0.9 : x <= -1 ? -0.9 : x; }

// A NaN compares false, so it does not count as small and is not replaced.
bool Small(double x, double s) { return x < s; }

// Heterogeneous structures: variances that are too small get the fallback;
// the correlations are divided by the geometric mean of the others.
void Heterogeneous(NrvContext* ctx, double* p, int32_t n, int32_t correlations, double f, double s) {
  // Unlike f, which may be 0, this fallback is positive: the residual variance if there is one,
  // else 1.
  double fallback = f > 0 ? f : (ctx->residualVariance > 0 ? ctx->residualVariance : 1.0);
  double logSum = 0;
  int32_t kept = 0;
  for (int32_t i = 0; i < n; i++) {
    if (Small(p[i], s)) {
      p[i] = fallback;
    } else {
      logSum += std::log(p[i]);
      kept++;
    }
  }
  // Variances 4 and 9 give g = 6, so a covariance of 3 stored in a correlation slot becomes 0.5.
  // If every variance was replaced there is no scale to divide by, and the slots are only clamped.
  double g = kept ? std::exp(logSum / kept) : 1.0;
  for (int32_t j = 0; j < correlations; j++) p[n + j] = Clamp(p[n + j] / g);
}

void SpatialOrAr(NrvContext* ctx, const NrvCovStruct& cs, double* p, double f, double s) {
  // AR(1) is handled as the spatial power structure. v shifts h past the variance, so h[0] is the
  // first correlation or range parameter either way.
  const int32_t v = cs.hasVariance ? 1 : 0, q = cs.code == NRV_COV_AR1 ? NRV_SP_POW : cs.order;
  double* h = p + v;
  // Without a usable variance the other estimates mean nothing either: correlations go to 0, a
  // range goes to 1, and the later checks are skipped.
  if (v && Small(p[0], s)) {
    p[0] = f;
    if (q == NRV_SP_POW || q == NRV_SP_POWA || q == NRV_SP_LEAR)
      for (int32_t j = 1; j < cs.nParms; j++) p[j] = 0;
    else
      h[0] = 1;
    return;
  }
  // An exact zero here is taken as a parameter with no estimate yet, and it gets a start that
  // depends on the spatial type. AR(1) is left out of the first test by its code, so its zero
  // correlation stays.
  if (ctx->mivque0Pieces) {
    if (cs.code == NRV_COV_SP && h[0] == 0 && ctx->iterate) {
      if (q == NRV_SP_POW || q == NRV_SP_POWA || q == NRV_SP_LEAR) h[0] = 0.9;
      else if (q == NRV_SP_SPH || q == NRV_SP_SPHGA) h[0] = 2.0 * ctx->maxObsPerSubject;
      else if (q == 3 || q == 4 || q == 10 || q == 11 || q == 13 || q == 14) h[0] = 1;
      else if (q == 5 || q == 6 || q == 7 || q == 9) h[0] = 0.1;
    }
    if (ctx->iterate && (q == NRV_SP_MATERN || q == NRV_SP_MATHSW) && h[1] == 0) h[1] = 0.5;
    if (ctx->iterate && (q == NRV_SP_EXPGA || q == NRV_SP_GAUGA || q == NRV_SP_SPHGA) && h[1] == 0) h[1] = 1.01;
  }
  if (q == NRV_SP_POW || q == NRV_SP_POWA || q == NRV_SP_LEAR) {
    h[0] = Clamp(h[0]);
    // All further parameters start from the one clamped correlation.
    if (q == NRV_SP_POWA)
      for (int32_t j = v + 1; j < cs.nParms; j++) p[j] = h[0];
  } else if (q == NRV_SP_EXPA) {
    // The first nCoords parameters must lie between s and 5, the remaining ones between s and 2;
    // whatever falls outside restarts at 1.
    for (int32_t j = 0; j < cs.nCoords; j++)
      if (Small(h[j], s) || h[j] > 5) h[j] = 1;
    for (int32_t j = v + cs.nCoords; j < cs.nParms; j++)
      if (Small(p[j], s) || p[j] > 2) p[j] = 1;
  } else if (q == NRV_SP_MATERN || q == NRV_SP_MATHSW) {
    if (Small(h[0], s)) h[0] = 1;
    if (Small(h[1], s)) h[1] = 0.5;
  } else if (q == NRV_SP_EXPGA || q == NRV_SP_GAUGA || q == NRV_SP_SPHGA) {
    if (Small(h[0], s)) h[0] = 1;
    if (Small(h[1], s)) h[1] = 1;
  } else if (Small(h[0], s)) {
    h[0] = 1;
  }
}

// FA: a square loading triangle becomes its Cholesky factor; tiny loadings
// are moved off zero.
void FactorAnalytic(NrvContext* ctx, const NrvCovStruct& cs, double* p, double s) {
  const int32_t q = cs.order, n = cs.dim;
  // Only a full square triangle can be factored in place. Rows go in ascending order because each
  // row of a Cholesky factor needs the rows before it.
  if (cs.faKind == 0 && q == n) {
    if (ctx->laEnv && q >= ctx->threadedCholMin) {
      nrvThreadedCholesky(ctx, p, q, nullptr, nullptr, nullptr);
    } else {
      for (int32_t k = 0; k < q; k++) {
        // The tolerance is relative to the diagonal; a zero diagonal would make it 0, so the bare
        // singcholTol is used then.
        double d = std::fabs(p[nrvPacked(k) + k]);
        zchol(k, p, d != 0 ? ctx->singcholTol * d : ctx->singcholTol);
      }
    }
  }
  // Loadings are on the square root scale of a variance, hence the root of s as limit. With a
  // residual variance of 4 a loading of 0 becomes 0.5 * 2 = 1; a tiny negative loading also turns
  // positive.
  double root = std::sqrt(s);
  double u = ctx->residualVariance > s ? 0.5 * std::sqrt(ctx->residualVariance) : root;
  for (int32_t j = 0; j < cs.nParms; j++)
    if (std::fabs(p[j]) < root) p[j] = u;
}

}  // namespace

// Returns 0 when the block is already positive definite or empty. The matrix is reduced once to
// tridiagonal form; since that is an orthogonal similarity, adding a constant to the reduced
// diagonal equals adding it to the original one, and each trial costs only a short recursion.
extern "C" double ridgit(NrvContext* ctx, const NrvCovStruct* csIn, int32_t debug) {
  NrvCovStruct* cs = const_cast<NrvCovStruct*>(csIn);
  const int32_t n = cs->dim;
  if (n <= 0) return 0;
  // One packed triangle plus 3n doubles: the reduced diagonal comes first in work, the
  // off-diagonal n places later.
  double* a = Take(ctx, nrvPacked(n) + 3 * (int64_t)n);
  double* work = a + nrvPacked(n);
  for (int32_t i = 0; i < n; i++)
    for (int32_t j = 0; j <= i; j++) a[nrvPacked(i) + j] = nrvv(ctx, cs, i, j, i, j, 0, cs->residualSide);
  ztred3(n, a, work);
  double* d = work;
  const double* e = work + n;
  double total = 0;
  if (!TridiagonalPositive(d, e, n)) {
    // The first trial adds 1e-8, the next 4e-8, then 1.6e-7, and d keeps the sum. Success at the
    // third gives total = 2.1e-7 and a returned ridge of 2.205e-7. The limit on step ends the loop
    // for a matrix that no ridge can mend, such as one with NaN.
    double step = 2.5e-9;
    do {
      step *= 4;
      for (int32_t k = 0; k < n; k++) d[k] += step;
      total += step;
    } while (!TridiagonalPositive(d, e, n) && step < 8.988465674311578e307);
  }
  Give(ctx, a);
  double r = 1.05 * total;
  if (debug) xpslog("\nRidge value is %12.85f\n", r);
  return r;
}

extern "C" void nrvrps(NrvContext* ctx) {
  const double s = ctx->singresTol;
  const bool debug = ctx->printDerivatives != 0;
  for (int32_t b = 0; b < ctx->nCovStructs; b++) {
    const NrvCovStruct& cs = ctx->covStructs[b];
    // Blocks of G stay untouched when G comes from data.
    if (!cs.residualSide && ctx->gFromData) continue;
    double* p = ctx->theta + cs.parmOffset;
    const int32_t v = cs.hasVariance ? 1 : 0, n = cs.dim;
    const double rv = ctx->residualVariance;
    // Only a residual block in an iterated fit can get a nonzero replacement; a small variance in
    // G drops to 0.
    const double f = cs.residualSide && ctx->iterate && rv > s ? rv : 0.0;
    switch (cs.code) {
      case NRV_COV_VC:
        if (Small(p[0], s)) p[0] = f;
        break;
      case NRV_COV_CS:
        if (v && Small(p[0], s)) {
          p[0] = f;
          p[1] = 0;
        }
        break;
      case NRV_COV_UN: {
        double r = ridgit(ctx, &cs, debug);
        for (int32_t j = 0; j < n; j++) p[nrvPacked(j) + j] += r;
        break;
      }
      case NRV_COV_AR1:
      case NRV_COV_SP:
        SpatialOrAr(ctx, cs, p, f, s);
        break;
      case NRV_COV_ARH1:
      case NRV_COV_CSH:
        Heterogeneous(ctx, p, n, 1, f, s);
        break;
      case NRV_COV_TOEP: {
        double r = ridgit(ctx, &cs, debug);
        if (r > 0) {
          // Without a variance parameter there is no diagonal to raise, so the correlations shrink
          // instead: r = 0.25 turns 0.9 into 0.72, the same ratio a unit diagonal of 1.25 would
          // give.
          if (v)
            p[0] += r;
          else
            for (int32_t j = 0; j < cs.nParms; j++) p[j] *= 1.0 / (1.0 + r);
        }
        break;
      }
      case NRV_COV_LOCAL_ADD: {
        // One ADD block per effect of the additive local model.
        double k = 0;
        // The count includes this block, so k is at least 1. With three blocks each parameter is
        // held within 0.3, and their absolute sum within 0.9.
        for (int32_t j = 0; j < ctx->nCovStructs; j++) k += ctx->covStructs[j].code == NRV_COV_LOCAL_ADD;
        p[0] = std::fmin(std::fmax(p[0], -0.9 / k), 0.9 / k);
        break;
      }
      case NRV_COV_LOCAL_EXP:
        if (v && Small(p[0], s)) p[0] = f;
        break;
      case NRV_COV_POM:
        if (v && Small(p[0], s)) {
          p[0] = f;
          p[1] = 0;
        } else {
          p[v] = std::fmin(std::fmax(p[v], -2.0), 2.0);
        }
        break;
      case NRV_COV_LOCAL_QUAD:
        if (v && Small(p[0], s)) {
          p[0] = f;
          for (int32_t j = 1; j <= n && j < cs.nParms; j++) p[j] = 0;
        }
        break;
      case NRV_COV_ARMA11: {
        if (v && Small(p[0], s)) {
          p[0] = f;
          for (int32_t j = 1; j < cs.nParms; j++) p[j] = 0;
          break;
        }
        p[v] = Clamp(p[v]);
        p[v + 1] = Clamp(p[v + 1]);
        double r = ridgit(ctx, &cs, debug);
        // Any ridge at all at least halves this parameter: r = 0.01 divides it by 2, r = 3 by 4.
        if (r > 0) p[v + 1] /= r > 1 ? 1 + r : 2;
        break;
      }
      case NRV_COV_FA:
        FactorAnalytic(ctx, cs, p, s);
        break;
      case NRV_COV_HF: {
        double r = ridgit(ctx, &cs, debug);
        if (r > 0 && n > 0) {
          double sum = 0;
          for (int32_t j = 0; j < n; j++) sum += (p[j] += 4 * r);
          // With n = 3 and raised variances summing to 12 the last parameter becomes 12 / 4 = 3.
          // It is recomputed only when a ridge was needed.
          p[n] = sum / (2.0 * n - 2.0);
        }
        break;
      }
      case NRV_COV_TOEPH: {
        // This must precede ridgit, which needs correlations rather than covariances in the slots
        // after n.
        Heterogeneous(ctx, p, n, cs.nParms - n, f, s);
        double r = ridgit(ctx, &cs, debug);
        if (r > 0)
          for (int32_t j = n; j < cs.nParms; j++) p[j] *= 1.0 / (1.0 + r);
        break;
      }
      case NRV_COV_ANTE1:
        for (int32_t j = 0; j < n; j++)
          if (Small(p[j], s)) p[j] = f;
        for (int32_t k = 0; k + 1 < n; k++) {
          double& rho = p[n + k];
          // Variances 4 and 9 turn a covariance of 3 into 0.5. A variance of 0 would divide by
          // zero, so that pair is only clamped.
          if (p[k] != 0 && p[k + 1] != 0) rho /= std::sqrt(p[k] * p[k + 1]);
          rho = Clamp(rho);
        }
        break;
      case NRV_COV_UNR: {
        double fallback = f > 0 ? f : (rv > 0 ? rv : 1.0);
        for (int32_t j = 0; j < n; j++)
          if (Small(p[j], s)) p[j] = fallback;
        // Correlations are packed by rows without a diagonal, so row l starts at nrvPacked(l - 1):
        // pair (2, 0) is the second slot after the variances.
        for (int32_t l = 1; l < n; l++)
          for (int32_t m = 0; m < l; m++) p[n + nrvPacked(l - 1) + m] /= std::sqrt(std::fabs(p[l] * p[m]));
        double r = ridgit(ctx, &cs, debug);
        if (r > 0)
          for (int32_t j = n; j < cs.nParms; j++) p[j] *= 1.0 / (1.0 + r);
        break;
      }
      case NRV_COV_UN_AR1:
      case NRV_COV_UN_CS: {
        const int32_t a = cs.dimA;
        double logSum = 0;
        int32_t kept = 0;
        for (int32_t j = 0; j < a; j++) {
          double dj = p[nrvPacked(j) + j];
          if (dj > 0) {
            logSum += std::log(dj);
            kept++;
          }
        }
        double g = std::exp(logSum / a);
        (void)kept;
        // The single parameter of the second factor sits right behind the packed triangle of the
        // first.
        double& second = p[nrvPacked(a)];
        second = Clamp(second / g);
        double r = ridgit(ctx, &cs, debug);
        for (int32_t j = 0; j < a; j++) p[nrvPacked(j) + j] += r;
        break;
      }
      case NRV_COV_UN_UN: {
        const int32_t a = cs.dimA, m = cs.dimB;
        double* u = p + nrvPacked(a);
        // Scaling one factor of a direct product up and the other down leaves the product
        // unchanged, so the second factor's first variance is pinned at 1.
        u[0] = 1;
        for (int32_t j = 1; j < m; j++)
          if (!(u[nrvPacked(j) + j] > 0)) u[nrvPacked(j) + j] = f;
        for (int32_t k = 1; k < m; k++)
          for (int32_t j = 0; j < k; j++) {
            double& off = u[nrvPacked(k) + j];
            // A covariance may not exceed what its variances allow: with variances 1 and 4 a
            // covariance of 3 fails, as 9 > 4, and the pair restarts with the later variance 1 and
            // covariance 0.
            if (off * off > u[nrvPacked(j) + j] * u[nrvPacked(k) + k]) {
              u[nrvPacked(k) + k] = 1;
              off = 0;
            }
          }
        double r = ridgit(ctx, &cs, debug);
        for (int32_t j = 0; j < a; j++) p[nrvPacked(j) + j] += r;
        break;
      }
      default:
        break;  // 12, 15, 19: nothing
    }
  }
}
