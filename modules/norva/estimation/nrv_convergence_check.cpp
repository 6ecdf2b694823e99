// The convergence test after an objective evaluation: the convergence
// quantity (objective change, largest gradient element, or the
// inverse-Hessian-weighted gradient), the release of bounds the optimizer
// should no longer hold, the halving of a step that made the objective worse,
// and a row of the iteration history.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "covariance/nrv_threaded_chol.h"
#include "estimation/nrv_estimation.h"
#include "estimation/nrv_fit_state.h"
#include "likelihood/nrv_likelihood.h"
#include "qor/linalg/factorizations.h"
#include "qor/numerics/small_kernels.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"

namespace {

const double kLog2Pi = 1.8378770664093453;

// Removes element p from a vector of n.
void DropElement(double* v, int32_t n, int32_t p) {
  for (int32_t i = p; i + 1 < n; i++) v[i] = v[i + 1];
}

// Removes row and column p from a packed symmetric matrix of order n, in
// place, keeping the order of the others.
void DropRowColumn(double* a, int32_t n, int32_t p) {
  int64_t to = 0;
  for (int32_t i = 0; i < n; i++) {
    if (i == p) continue;
    const double* row = a + nrvPacked(i);
    for (int32_t j = 0; j <= i; j++)
      if (j != p) a[to++] = row[j];
  }
}

// g' H^-1 g by a Cholesky factor of H; the squared length of g when H is not
// positive definite.
double WeightedGradient(NrvContext* ctx, double* h, double* g, double* diag, int32_t m) {
  bool solved = false;
  if (ctx->laEnv && m >= ctx->threadedCholMin) {
    int rank = 0;
    nrvThreadedCholesky(ctx, h, m, &rank, nullptr, nullptr);
    if (rank >= m) {
      zchol2(m, h, g);
      solved = true;
    }
  } else {
    for (int32_t i = 0; i < m; i++) diag[i] = h[nrvPacked(i) + i];
    solved = true;
    for (int32_t i = 0; i < m; i++) {
      double tol = diag[i] != 0 ? ctx->singcholTol * std::fabs(diag[i]) : ctx->singcholTol;
      if (zchol(i, h, tol) < tol) {
        solved = false;
        break;
      }
    }
    if (solved) zchol2(m, h, g);
  }
  double s = 0;
  for (int32_t i = 0; i < m; i++) s += g[i] * g[i];
  return s;
}

}  // namespace

extern "C" int nrvc(void* vctx) {
  NrvContext* ctx = (NrvContext*)vctx;
  const bool inOptimizer = ctx->inRidgeOptimizer != 0;

  // An objective that cannot be used, or the evaluation limit: the optimizer
  // stops; the machine's own loop ends the fit without estimates.
  if (ctx->stopCode != 0) return inOptimizer ? 0 : -3;

  const int32_t c = ctx->nCovParms;
  const int32_t q = ctx->residualMethod == 3 ? c + 1 : c;
  const int64_t H = nrvPacked(q);

  if (ctx->ridge > 0 && ctx->ridge == ctx->optControl.initialRidge)
    ctx->optControl.initialRidge = std::fmax(ctx->singularTol, 0.1 * ctx->optControl.initialRidge);

  double quantity = 0;
  int result = 1;
  bool release = false;
  bool first = ctx->iteration == 0;
  if (first) {
    // The -2 log likelihood of the model without random effects.
    if (ctx->m2LogLikeStart == 0) ctx->m2LogLikeStart = ctx->nstar * kLog2Pi + ctx->objective;
    if (ctx->nullObjective == 0) {
      // The sparse equations start at positive variance components.
      const double null = ctx->sparseMme ? nrvSparseNullObjective(ctx) : ctx->objective;
      if (null != 0.0) ctx->nullObjective = ctx->nstar * kLog2Pi + null;
    }
    quantity = 1e15;
  } else {
    if (std::isnan(ctx->objective) || ctx->objective == DBL_MAX) {
      ctx->stopCode = 2;
      return inOptimizer ? 0 : -3;
    }
    double* hcopy = ctx->optWork + q + 1;
    double* gcopy = hcopy + H;
    double* diag = gcopy + q;
    if (ctx->convCriterion != 0) std::memcpy(gcopy, ctx->gradient, sizeof(double) * q);
    if (ctx->convCriterion == 2) std::memcpy(hcopy, ctx->hessian, sizeof(double) * H);

    int32_t m = q;
    if (inOptimizer && ctx->activeBounds) {
      int32_t removed = 0;
      for (int32_t j = 0; j < q && !release; j++) {
        int32_t b = ctx->activeBounds[j];
        if (b == -1) continue;
        double lo = ctx->lowerBounds[b], hi = ctx->upperBounds[b];
        bool lower = hi == DBL_MAX ? true : lo == -DBL_MAX ? false : ctx->theta[b] < (lo + hi) / 2;
        double g = ctx->gradient[b];
        if ((lower && g < -ctx->singularTol) || (!lower && g > ctx->singularTol)) {
          // Moving into the interior lowers the objective: let it go.
          result = -(b + 1);
          quantity = qorMissing();
          release = true;
          break;
        }
        if (ctx->convCriterion != 0) {
          int32_t p = b;
          for (int32_t k = 0; k < j; k++)
            if (ctx->activeBounds[k] != -1 && ctx->activeBounds[k] < b) p--;
          DropElement(gcopy, m, p);
          if (ctx->convCriterion == 2) DropRowColumn(hcopy, m, p);
        }
        removed++;
        m = q - removed;
      }
    }
    if (!release) {
      if (ctx->convCriterion == 0) {
        quantity = std::fabs(ctx->objective - ctx->oldObjective);
      } else if (ctx->convCriterion == 1) {
        quantity = 0;
        for (int32_t i = 0; i < m; i++) quantity = std::fmax(quantity, std::fabs(gcopy[i]));
      } else {
        quantity = m == 0 ? 0 : WeightedGradient(ctx, hcopy, gcopy, diag, m);
      }
      bool trace = ctx->printIterations && ctx->critTrace;
      if (trace) xpslog(" absolute criterion = %16.12f ", quantity);
      if (!ctx->absoluteConv) {
        if (std::fabs(ctx->objective) >= ctx->residVarMin)
          quantity /= std::fabs(ctx->objective);
        else
          quantity = DBL_MAX;
        if (trace) xpslog(" relative criterion = %16.12f ", quantity);
      }
    }

    // A step that made the objective worse is halved and evaluated again.
    if (!inOptimizer && ctx->objective > ctx->oldObjective + ctx->convTol) {
      // The limit holds whether or not the history is printed, so that the
      // loop always ends.
      for (int32_t i = 0; i < q; i++) ctx->theta[i] = (ctx->theta[i] + ctx->thetaPrev[i]) * 0.5;
      ctx->halvingCount += 1;
      if (ctx->halvingCount > ctx->maxSubIter) {
        xpmlog(337, 96, ctx->halvingCount);
        return -2;
      }
      return 100;
    }
  }

  if (ctx->printIterations && ctx->iterate) nrvIterHistoryRow(ctx, first ? qorMissing() : quantity);
  if (ctx->iterate)
    xprogress(nullptr, ctx->byVarCount > 0 ? ctx->byGroupNumber : 0, ctx->iteration,
              ctx->nstar * kLog2Pi + ctx->objective);

  if (!release) result = quantity >= ctx->convTol ? 1 : 0;
  if (ctx->fisherScoring && result != 0 && ctx->iteration >= (int32_t)ctx->scoringMaxIter) {
    ctx->fisherScoring = 0;
    ctx->scoringSign = 0;
  }
  ctx->iteration += 1;

  if (inOptimizer) {
    ctx->oldObjective = ctx->objective;
    return result;
  }
  if (ctx->iteration > ctx->maxIter) return -1;
  ctx->oldObjective = ctx->objective;
  if (!ctx->iterate && ((ctx->evalOnly && !ctx->mivque0) || ctx->iteration == 2)) return 3;
  return quantity < ctx->convTol ? 2 : 0;
}
