// Fit of a base-density record by least squares of the log posterior on the
// functional form of the record's distribution, along a one-dimensional grid
// per searched parameter.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "covariance/nrv_sweep.h"
#include "tables/nrv_table_helpers.h"
#include "posterior/nrv_post_work.h"
#include "qor/hk_handle.h"
#include "qor/linalg/matrix_kernels.h"
#include "state/nrv_context.h"

namespace {
// Moves one parameter at a time over its grid with the others at w->center, and regresses the log
// posterior on the terms of the log density. Usable points add their cross products to a packed
// matrix, and one sweep turns it into coefficients. These become rec->values, or w->varEstimate
// for types other than nrvDensIG and nrvDensIW; too few points give fixed defaults. w->searchParm
// and w->storedCount run on across calls.
inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }
}  // namespace

int32_t EstIGW(NrvPostWork* w, NrvDensityRec* rec, int32_t j) {
  NrvContext* ctx = w->ctx;
  const int32_t n = w->optCount;
  const bool iw = rec->type == nrvDensIW;
  const int32_t q = rec->dim;
  // The columns are the intercept, a log term, the reciprocal terms and the response: 1, log v,
  // 1/v and y make 4.
  const int32_t m = iw ? rec->count + 3 : 4;
  // One block holds x, sweepWork and the packed S, 4 + 4 + 10 doubles for m = 4, so freeing x
  // frees all three.
  double* x = static_cast<double*>(nrvPostAlloc(ctx, 8 * (int64_t)(2 * m + m * (m + 1) / 2)));
  double* sweepWork = x + m;
  double* S = sweepWork + m;
  char* status = static_cast<char*>(nrvPostAlloc(ctx, m));
  double* diag = static_cast<double*>(nrvPostAlloc(ctx, 8 * (int64_t)m));
  x[0] = 1.0;
  int32_t rows = 0;
  int32_t result = 0;
  if (iw) std::memcpy(rec->values + 1, w->center + rec->first, 8 * (size_t)rec->count);

  const int32_t firstParm = iw ? rec->first : rec->first + j;
  const int32_t lastParm = iw ? rec->first + rec->count : firstParm + 1;
  const int32_t K = w->searchPoints;
  for (int32_t p = firstParm; p < lastParm; ++p) {
    // Counted before the test for held parameters, so a held one still uses up its number.
    w->searchParm += 1;
    if (ctx->holdPresent && ctx->parmHeld && p < ctx->nCovParms && ctx->parmHeld[p]) continue;
    std::memcpy(w->point, w->center, 8 * (size_t)n);
    const double step = K < 2 ? 0.0 : (w->searchHigh[p] - w->searchLow[p]) / (K - 1);
    // Starts one step low because the loop adds the step first; a continue therefore cannot stall
    // the grid. From 1 to 3 with K = 5 the points are 1, 1.5, 2, 2.5 and 3.
    w->point[p] = w->searchLow[p] - step;
    for (int32_t k = 0; k < K; ++k) {
      w->point[p] += step;
      if (w->identity || !w->invTransform)
        std::memcpy(ctx->theta, w->point, 8 * (size_t)n);
      else
        zmxrr(w->invTransform, w->point, ctx->theta, n, n, 1);
      bool out = false;
      for (int32_t i = 0; i < n - 1 && !out; ++i)
        out = (ctx->optLower && ctx->theta[i] < ctx->optLower[i]) || (ctx->optUpper && ctx->theta[i] > ctx->optUpper[i]);
      if (out || nrvPostIndefiniteBlock(ctx, ctx->theta, n)) continue;
      const double L = w->posterior(w);
      double response;
      if (L >= DBL_MAX) {
        // A failed evaluation can be printed and stored at this level, but it adds no row, as it
        // would swamp the regression.
        response = -DBL_MAX;
        if (w->printSearch) {
          w->objective = -DBL_MAX;
          if (w->searchTable) nrvtput(w->searchTable);
          result = 1;
        }
      } else {
        if (!iw) {
          const double v = w->point[p];
          // Written as a negation so that a NaN is rejected too, before the logarithm and the
          // division.
          if (!(v > ctx->singularTol)) continue;
          x[1] = std::log(v);
          x[2] = 1.0 / v;
        } else {
          // The sweep works in place, so it gets a copy and w->point stays intact for the next
          // step.
          std::memcpy(rec->work, w->point + rec->first, 8 * (size_t)rec->count);
          double logDet = 0.0;
          nrvhkswp(ctx, rec->work, 0, q, q, w->sweepStatus, ctx->singularTol, w->scratchVec, w->scratchVec + q,
                   &logDet, 1);
          x[1] = logDet;
          // Off-diagonal elements occur twice in the trace, hence -1 for them against -0.5 on the
          // diagonal; the coefficients are then the matrix elements themselves.
          int32_t c = 2;
          for (int32_t r = 0; r < q; ++r)
            for (int32_t s = 0; s <= r; ++s) x[c++] = r == s ? -0.5 * rec->work[packedAt(r, s)] : -rec->work[packedAt(r, s)];
        }
        response = -0.5 * L;
        x[m - 1] = response;
        zmxsc1(x, m, S);
        ++rows;
        if (w->printSearch) {
          w->objective = response;
          if (w->searchTable) nrvtput(w->searchTable);
          result = 1;
        }
      }
      if (w->storeSearch) {
        std::memcpy(w->storedPoints + (int64_t)w->storedCount * n, w->point, 8 * (size_t)n);
        w->storedLogPost[w->storedCount] = response;
        w->storedCount += 1;
      }
    }
  }

  if (rows < m) {
    if (rec->type == nrvDensIG) {
      rec->values[0] = 1.0;
      rec->values[1] = 1.0;
    } else if (iw) {
      rec->values[0] = 1.0;
      for (int32_t r = 0; r < q; ++r) rec->values[1 + packedAt(r, r)] = 1.0;
    } else {
      w->varEstimate = 1.0;
    }
  } else {
    // The response row stays unswept: after the sweep it holds the
    // least-squares coefficients on the other columns.
    status[m - 1] = '0';
    nrvhkswp(ctx, S, 0, m - 1, m, status, ctx->singularTol, sweepWork, diag, nullptr, 1);
    // The last packed row starts at (m - 1)m/2, which is 6 for m = 4; beta[0] is the intercept.
    const double* beta = S + (int64_t)(m - 1) * m / 2;
    if (!iw) {
      // The log of v^(-a-1) exp(-b/v) has slopes -a-1 and -b, so slopes -4 and -2 give a = 3 and b
      // = 2.
      double a = -1.0 - beta[1];
      double b = -beta[2];
      if (a < 0.1) a = 1.0;
      if (b < 1e-6) b = 1.0;
      if (rec->type == nrvDensIG) {
        rec->values[0] = a;
        rec->values[1] = b;
      } else {
        // The variance exists only for a above 2, so smaller values are raised to 2.1. With a = 3
        // and b = 2 it is 4 / (4 * 1) = 1.
        const double a2 = a <= 2.0 ? 2.1 : a;
        w->varEstimate = b * b / ((a2 - 1) * (a2 - 1) * (a2 - 2));
      }
    } else {
      // The log determinant has slope -(nu + q + 1)/2: with q = 2, a slope of -4 gives nu = 5.
      double nu = -2.0 * beta[1] - 1.0 - q;
      if (nu < (q - 1) / 2.0 + 0.1) nu = (q - 1) / 2.0 + 0.1;
      rec->values[0] = nu;
      for (int32_t c = 0; c < rec->count; ++c) rec->values[1 + c] = beta[2 + c];
    }
  }
  HKPool* pool = ctx->workPool;
  pool->ops->free(pool, x);
  pool->ops->free(pool, status);
  pool->ops->free(pool, diag);
  return result;
}
