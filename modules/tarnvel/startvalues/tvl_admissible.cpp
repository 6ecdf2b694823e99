// Admissible starting values of the covariance parameters. The quadratic-form
// system gives unconstrained values: variances may be zero or negative,
// correlations outside (-1, 1), ranges zero, block matrices indefinite. Each
// structure has a fixed rule that repairs them; where the matrix must be
// positive definite the rule asks ridgit for a ridge and folds it back in.
#include <cmath>
#include <cstdio>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_cov_power.h"
#include "state/tvl_exit.h"
#include "qor/hk_handle.h"
#include "qor/linalg/eigen.h"
#include "qor/linalg/factorizations.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/services.h"
#include "startvalues/tvl_startvalues.h"
#include "state/tvl_state.h"

namespace {

// A tridiagonal pivot must exceed this for the matrix to count as positive
// definite.
const double kPivotFloor = 1.053671212772351e-8;
const double kStepLimit = 8.988465674311578e+307;

// Pulls a correlation on or beyond the bounds back inside: 1 and 3.2 become 0.9, while 0.97 stays.
double clip(double x) { return x >= 1 ? 0.9 : (x <= -1 ? -0.9 : x); }

// The pivots of the tridiagonal form d (diagonal), e (e[k] below d[k]) all
// exceed the floor, taken in order.
bool pivotsPass(const double* d, const double* e, int32_t n) {
  double p = d[0];
  // Written as a negation so that a NaN pivot fails too.
  if (!(p > kPivotFloor)) return false;
  for (int32_t k = 1; k < n; k++) {
    // The last pivot passed, so the root is of a positive number. For d = 4, 1 and e[1] = 2, f is
    // 1 and the second pivot is 0, which fails.
    const double f = e[k] / std::sqrt(p);
    p = d[k] - f * f;
    if (!(p > kPivotFloor)) return false;
  }
  return true;
}

void scaleRange(double* P, int32_t from, int32_t to, double factor) {
  for (int32_t k = from; k < to; k++) P[k] *= factor;
}

// What a rule needs for one group of a statement. P points at the group's per parameters. a is 1
// when P[0] is a variance, which also makes it the index of the first parameter after the
// variance. r replaces an unusable variance and may be 0; r1 does the same where the rule goes on
// to divide by it and is positive.
struct GroupRule {
  TvlProcState* s;
  TvlRandomEffect* b;
  double* P;
  int32_t per, n, sv, a;
  double tol, scale, r, r1;
  bool profiled;
};

bool isSpatialPowerForm(int32_t sv) { return sv == TVL_SP_POW || sv == TVL_SP_POWA || sv == TVL_SP_LEAR; }

void spatialRule(GroupRule& g, int32_t code) {
  double* P = g.P;
  const int32_t a = g.a, sv = g.sv;
  // Without a usable variance the estimated correlation parameters mean nothing, so they are reset
  // along with it and the checks below are skipped.
  if (a && P[0] < g.tol) {
    P[0] = g.r;
    if (isSpatialPowerForm(sv)) {
      for (int32_t k = 1; k < g.per; k++) P[k] = 0;
    } else if (g.per >= 2) {
      P[1] = 1.0;
    }
    return;
  }
  if (a >= g.per) return;
  const bool second = a + 1 < g.per;
  // In this mode an exact zero counts as not estimated and gets a default by form. The defaults
  // then pass through the same checks as estimated values.
  if (g.s->unParmMode) {
    if (code == TVL_COV_SP && P[a] == 0) {
      if (isSpatialPowerForm(sv)) P[a] = 0.9;
      else if (sv == TVL_SP_SPH || sv == TVL_SP_SPHGA) P[a] = 2.0 * (double)g.s->maxSubjectSize;
      else if (sv == 0 || sv == TVL_SP_EXP || sv == TVL_SP_GAU || sv == TVL_SP_MAT || sv == TVL_SP_EXPGA ||
               sv == TVL_SP_GAUGA)
        P[a] = 1.0;
      else P[a] = 0.1;
    }
    if (second && P[a + 1] == 0) {
      if (sv == TVL_SP_MAT) P[a + 1] = 0.5;
      else if (sv == TVL_SP_EXPGA || sv == TVL_SP_GAUGA || sv == TVL_SP_SPHGA) P[a + 1] = 1.01;
    }
  }
  if (isSpatialPowerForm(sv)) {
    P[a] = clip(P[a]);
    // The first value, already clipped, serves for all the others, whatever they held.
    if (sv == TVL_SP_POWA)
      for (int32_t k = a + 1; k < g.per; k++) P[k] = P[a];
  } else if (sv == TVL_SP_EXPSUM) {
    const int32_t c = g.b->coordinateCount;
    for (int32_t k = a; k < g.per; k++) {
      // The first c values after the variance may reach 5, the rest only 2. With a = 1, c = 2 and
      // five parameters, P[1] and P[2] have the wider bound.
      const double upper = k < a + c ? 5.0 : 2.0;
      if (P[k] < g.tol || P[k] > upper) P[k] = 1.0;
    }
  } else if (sv == TVL_SP_MAT) {
    if (P[a] < g.tol) P[a] = 1.0;
    if (second && P[a + 1] < g.tol) P[a + 1] = 0.5;
  } else if (sv == TVL_SP_EXPGA || sv == TVL_SP_GAUGA || sv == TVL_SP_SPHGA) {
    if (P[a] < g.tol) P[a] = 1.0;
    if (second && P[a + 1] < g.tol) P[a + 1] = 1.0;
  } else if (P[a] < g.tol) {
    P[a] = 1.0;
  }
}

// ARH(1), CSH, TOEPH and UNR: n variances, then correlations. Under a
// profiled scale the variances alone are divided by the scale for the rules
// and multiplied by it again afterwards.
void heterogeneousRule(GroupRule& g, int32_t code) {
  double* P = g.P;
  const int32_t n = g.n;
  double* C = P + n;
  const int32_t nc = code == TVL_COV_ARH || code == TVL_COV_CSH ? 1 : g.per - n;
  if (g.profiled) scaleRange(P, 0, n, 1.0 / g.scale);
  if (code == TVL_COV_UNR) {
    for (int32_t i = 0; i < n; i++) {
      if (P[i] < g.tol) P[i] = g.r1;
      // Turns covariances into correlations; row i of the strict lower triangle starts at i(i -
      // 1)/2. Both variances are already repaired because j < i. Variances 4 and 9 with covariance
      // 3 give 0.5.
      for (int32_t j = 0; j < i; j++) C[i * (i - 1) / 2 + j] /= std::sqrt(std::fabs(P[i] * P[j]));
    }
  } else {
    // The geometric mean of the usable variances, formed from the sum of
    // their logarithms so that many large variances cannot overflow.
    double logSum = 0;
    int32_t count = 0;
    for (int32_t i = 0; i < n; i++) {
      if (P[i] < g.tol) {
        P[i] = g.r1;
      } else {
        logSum += std::log(P[i]);
        count++;
      }
    }
    const double mean = count > 0 ? std::exp(logSum / count) : 1.0;
    // One typical variance stands in for the product of each pair: variances 4 and 9 have mean 6,
    // so a covariance of 3 becomes 0.5.
    for (int32_t k = 0; k < nc; k++) C[k] = clip(C[k] / mean);
    // With a single correlation, clipping is the whole repair; TOEPH goes on to the ridge.
    if (code != TVL_COV_TOEPH) {
      if (g.profiled) scaleRange(P, 0, n, g.scale);
      return;
    }
  }
  const double ridge = ridgit(g.s, P, g.b);
  // The variances stay and the correlations shrink toward zero: a ridge of 0.25 takes 0.9 to 0.72.
  if (ridge != 0) scaleRange(C, 0, nc, 1.0 / (ridge + 1));
  if (g.profiled) scaleRange(P, 0, n, g.scale);
}

void armaRule(GroupRule& g) {
  double* P = g.P;
  const int32_t a = g.a;
  const bool scaled = a && g.profiled;
  if (scaled) scaleRange(P, 0, g.per, 1.0 / g.scale);
  if (a && P[0] < g.tol) {
    P[0] = g.r;
    for (int32_t k = 1; k < g.per; k++) P[k] = 0;
    // No scaling back is due on this path: g.r is already in the original units and the other
    // values are zero.
    return;
  }
  if (a + 1 < g.per) {
    P[a] = clip(P[a]);
    P[a + 1] = clip(P[a + 1]);
    const double ridge = ridgit(g.s, P, g.b);
    // Small ridges still halve the parameter: 0.2 divides it by 2, while 3 divides it by 4.
    if (ridge != 0) P[a + 1] /= ridge > 1 ? ridge + 1 : 2.0;
  }
  if (scaled) scaleRange(P, 0, g.per, g.scale);
}

void factorRule(GroupRule& g, int32_t code) {
  double* P = g.P;
  // Factor elements enter the covariance as products, so their floor is the root of the variance
  // tolerance.
  const double t = std::sqrt(g.tol);
  const bool unstructured = code == TVL_COV_CHOL || (g.b->faVariant == 0 && g.sv == g.n);
  if (!unstructured) {
    const double cell = g.s->curScale ? *g.s->curScale : 0;
    const double v = cell > g.tol ? 0.5 * std::sqrt(cell) : t;
    for (int32_t k = 0; k < g.per; k++)
      if (std::fabs(P[k]) < t) P[k] = v;
    return;
  }
  // The values are the packed lower triangle of an unstructured matrix:
  // replace it by its Cholesky factor.
  if (g.profiled) scaleRange(P, 0, g.per, 1.0 / g.scale);
  const int32_t rows = code == TVL_COV_CHOL ? g.n : g.sv;
  for (int32_t k = 0; k < rows; k++) {
    const double d = std::fabs(P[tvlPacked(k, k)]);
    // The tolerance is relative to the diagonal as it stood before this row is factored, and
    // absolute when that diagonal is zero.
    zchol(k, P, d == 0 ? g.s->cholTol : g.s->cholTol * d);
  }
  const double v = g.scale > g.tol ? 0.5 * std::sqrt(g.scale) : t;
  const bool banded = code == TVL_COV_CHOL && g.sv < g.n;
  for (int32_t k = 0; k < g.per; k++) {
    if (banded) {
      int32_t col = 0, row = 0;
      zmxun(k, &col, &row);
      // Elements outside the band keep their value and are not lifted to v. With order 2, row 3
      // and column 1 differ by 2 and are passed over.
      if (row - col >= g.sv) continue;
    }
    if (std::fabs(P[k]) < t) P[k] = v;
  }
  // The factor of a scaled matrix carries the root of the scale: with scale 4, a lone variance of
  // 16 is divided to 4, factored to 2 and returned as 4.
  if (g.profiled) scaleRange(P, 0, g.per, std::sqrt(g.scale));
}

void addToDiagonal(double* P, int32_t k, double value) {
  for (int32_t i = 0; i < k; i++) P[tvlPacked(i, i)] += value;
}

void groupRule(GroupRule& g) {
  double* P = g.P;
  const int32_t code = g.b->structure, n = g.n;
  switch (code) {
    case TVL_COV_VC:
      for (int32_t k = 0; k < g.b->effectCount && k < g.per; k++)
        if (P[k] < g.tol) P[k] = g.r;
      break;
    case TVL_COV_CS:
      if (g.a && P[0] < g.tol) {
        P[0] = g.r;
        if (g.per >= 2) P[1] = 0;
      }
      break;
    case TVL_COV_UN: {
      const double ridge = ridgit(g.s, P, g.b);
      // A ridge on the diagonal raises every eigenvalue by the same amount and leaves the
      // covariances alone.
      if (ridge != 0) addToDiagonal(P, n, ridge);
      break;
    }
    case TVL_COV_AR: case TVL_COV_SP:
      spatialRule(g, code);
      break;
    case TVL_COV_ARH: case TVL_COV_CSH: case TVL_COV_TOEPH: case TVL_COV_UNR:
      heterogeneousRule(g, code);
      break;
    case TVL_COV_TOEP: {
      if (g.profiled) scaleRange(P, 0, g.per, 1.0 / g.scale);
      const double ridge = ridgit(g.s, P, g.b);
      if (ridge != 0) {
        // With a variance the ridge is added to it; without one the diagonal is fixed, so the
        // other parameters are shrunk instead.
        if (g.a) P[0] += ridge;
        else scaleRange(P, 0, g.per, 1.0 / (ridge + 1));
      }
      if (g.profiled) scaleRange(P, 0, g.per, g.scale);
      break;
    }
    case TVL_COV_ARMA:
      armaRule(g);
      break;
    case TVL_COV_FA: case TVL_COV_CHOL:
      factorRule(g, code);
      break;
    case TVL_COV_HF: {
      if (g.profiled) scaleRange(P, 0, g.per, 1.0 / g.scale);
      const double ridge = ridgit(g.s, P, g.b);
      if (ridge != 0 && n > 0) {
        double sum = 0;
        // The raised variances are summed in the same step, and P[n] is rebuilt from them.
        // Variances 1, 2, 3 and ridge 0.25 become 2, 3, 4, and P[3] is 9 / 4 = 2.25. For n = 1 the
        // divisor would be zero, so the sum itself is used.
        for (int32_t i = 0; i < n; i++) sum += P[i] += 4 * ridge;
        P[n] = n == 1 ? sum : sum / (2 * n - 2);
      }
      if (g.profiled) scaleRange(P, 0, g.per, g.scale);
      break;
    }
    case TVL_COV_ANTE:
      if (g.profiled) scaleRange(P, 0, n, 1.0 / g.scale);
      for (int32_t i = 0; i < n; i++)
        if (P[i] < g.tol) P[i] = g.r;
      for (int32_t k = 0; k + 1 < n; k++) {
        // Only neighbouring variances are involved. g.r can be 0, so the division is left out when
        // either variance is zero.
        if (P[k] != 0 && P[k + 1] != 0) P[n + k] /= std::sqrt(P[k] * P[k + 1]);
        P[n + k] = clip(P[n + k]);
      }
      if (g.profiled) scaleRange(P, 0, n, g.scale);
      break;
    case TVL_COV_UN_AR: case TVL_COV_UN_CS: case TVL_COV_UN_UN: {
      const int32_t k = g.b->kronDimA, K = k * (k + 1) / 2;
      if (code == TVL_COV_UN_UN) {
        // A Kronecker product does not determine how scale is shared between its factors, so the
        // second matrix has its first diagonal element fixed at 1.
        P[K] = 1.0;
        double* B = P + K;
        const int32_t m = g.b->kronDimB;
        for (int32_t i = 0; i < m; i++) {
          const double bii = B[tvlPacked(i, i)];
          for (int32_t j = i + 1; j < m; j++) {
            double& bjj = B[tvlPacked(j, j)];
            double& bji = B[tvlPacked(j, i)];
            if (bjj <= 0) bjj = g.r;
            // Tests each pair by its 2 by 2 determinant. With bii = 1, bjj = 2 and bji = 1.5, 2 is
            // below 2.25, so the pair is reset to bjj = 1 and bji = 0.
            if (bii * bjj < bji * bji) {
              bjj = 1.0;
              bji = 0;
            }
          }
        }
      } else if (k > 0) {
        double logSum = 0;
        for (int32_t i = 0; i < k; i++)
          if (P[tvlPacked(i, i)] > 0) logSum += std::log(P[tvlPacked(i, i)]);
        P[K] = clip(P[K] / std::exp(logSum / k));
      }
      const double ridge = ridgit(g.s, P, g.b);
      // The ridge goes to the first matrix alone, which keeps the fixed element of the second at
      // 1.
      if (ridge != 0) addToDiagonal(P, k, ridge);
      break;
    }
    case TVL_COV_RSMOOTH: case TVL_COV_PSPLINE:
      if (g.per >= 1 && P[0] < g.tol) P[0] = g.r;
      break;
    default:
      break;
  }
}

}  // namespace

// Returns the ridge that makes the block's matrix at P positive definite, or exactly 0 when it
// already is; callers test for that 0. P is only read, so each rule folds the ridge back in its
// own way.
double ridgit(TvlProcState* s, const double* P, TvlRandomEffect* b) {
  const int32_t n = b->dim;
  if (n < 1) return 0;
  const int64_t packed = (int64_t)n * (n + 1) / 2;
  HKPool* pool = s->workPool;
  double* A = pool ? static_cast<double*>(pool->ops->allocate(pool, 8 * (packed + 4 * (int64_t)n), HK_ALLOC_ZERO))
                   : nullptr;
  // A missing pool ends the step just as a failed allocation does.
  if (!A) tvlexit(1016, 0, s->compilerContext);
  for (int32_t i = 0; i < n; i++)
    for (int32_t j = 0; j <= i; j++) A[tvlPacked(i, j)] = tvlcov(s, b, P, i, j, i, j, 0, 1);
  double* work = A + packed;
  ztred3(n, A, work);
  // One allocation holds the packed triangle followed by 4n doubles of work, where ztred3 leaves
  // the diagonal first and the off-diagonal n places on.
  double* d = work;
  const double* e = work + n;
  if (pivotsPass(d, e, n)) {
    pool->ops->free(pool, A);
    return 0;
  }
  double lambda = 0, step = 2.5e-9;
  for (;;) {
    // Ends the search for a matrix that no ridge repairs, such as one with a NaN entry.
    if (step >= kStepLimit) break;
    step *= 4;
    // Adding to the diagonal of the matrix shifts the diagonal of its tridiagonal form by the same
    // amount, so one reduction serves all trials. The steps 1e-8, 4e-8 and 1.6e-7 accumulate to
    // lambda 1e-8, 5e-8 and 2.1e-7.
    for (int32_t k = 0; k < n; k++) d[k] += step;
    lambda += step;
    if (pivotsPass(d, e, n)) break;
  }
  pool->ops->free(pool, A);
  // Five percent more than the first shift that passed, to stay clear of the floor.
  const double ridge = 1.05 * lambda;
  if (s->debugLevel == 3) {
    // The log's formatter bounds a precision to the digits a double holds;
    // the ridge is shown with all 85 decimals.
    char text[160];
    std::snprintf(text, sizeof text, "%12.85f", ridge);
    xpslog("%nRidge value is %s%n", text);
  }
  return ridge;
}

void tvlrps(TvlProcState* s) {
  const double tol = s->epsTol, scale = s->currentScale;
  for (int32_t k = 0; k < s->randomRecordCount; k++) {
    TvlRandomEffect* b = s->randomRecords + k;
    // The parameters belong to the statement, so they are repaired once, at its last record.
    if (!b->lastOfStatement) continue;
    const int32_t groups = b->groupLevels > 0 ? b->groupLevels : 1;
    GroupRule g{};
    g.s = s;
    g.b = b;
    g.per = b->parmCount / groups;
    g.n = b->dim;
    g.sv = b->order;
    g.a = b->hasVariance ? 1 : 0;
    g.tol = tol;
    g.scale = scale;
    // Only blocks with a nonzero side take the current scale as a replacement; the others restart
    // an unusable variance at 0.
    g.r = scale > tol && b->side ? scale : 0;
    g.r1 = g.r > 0 ? g.r : (scale > 0 ? scale : 1.0);
    // Requires a scale above the tolerance, because the rules divide by it.
    g.profiled = s->scaleHandling == 2 && scale > tol;
    for (int32_t group = 0; group < groups; group++) {
      // Groups follow one another in the parameter vector: with firstParm 2 and 3 parameters per
      // group, the second group starts at index 5.
      g.P = s->covParmVector + b->firstParm + (int64_t)group * g.per;
      groupRule(g);
    }
  }
}
