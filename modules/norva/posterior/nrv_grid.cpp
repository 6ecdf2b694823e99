// GRID= and GRIDT= of the PRIOR statement: the log posterior, the log base
// density and their difference at every point of a rectangular grid, into
// OUTG= (covariance-parameter scale) or OUTGT= (transformed scale).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "covariance/nrv_gmatrix.h"
#include "estimation/nrv_estimation.h"
#include "posterior/nrv_post_output.h"
#include "posterior/nrv_post_work.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"

// The values of the n parameters lie end to end, and ends[k] is one past the last value of
// parameter k. With values 1 2 10 20 30 and ends 2 5, the rows run (1,10), (1,20), (1,30), (2,10),
// (2,20), (2,30). Each evaluation overwrites theta; nrvPostRunSampler restores the fit's estimate
// afterwards.
void GridIt(NrvPostWork* w, int32_t which, int32_t d, const int32_t* ends, const double* values, QorDataSet* out,
            int32_t noteFlag) {
  NrvContext* ctx = w->ctx;
  if (noteFlag) xpmlog(337, 518);
  const int32_t n = nrvPostCount(ctx);
  if (d != n) {
    xpmlog(337, 525, n, d);
    xexit(QOR_RC_ERROR, 0);
  }
  if (n <= 0) return;
  std::vector<int32_t> pos(n);
  std::vector<double> own(which == 0 ? n : 0);
  // On the transformed scale the grid moves w->point itself; on the covariance scale it needs its
  // own vector, because w->point is then recomputed from theta for each row.
  double* gp = which == 0 ? own.data() : w->point;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t start = k == 0 ? 0 : ends[k - 1];
    if (ends[k] - start <= 0) {
      xpmlog(337, 524, k + 1);
      xexit(QOR_RC_ERROR, 0);
    }
    pos[k] = start;
    gp[k] = values[start];
  }
  // The data set binds this buffer for the whole step.
  if (!ctx->gridRow) ctx->gridRow = static_cast<double*>(nrvStepTemp(ctx, 8 * (int64_t)(n + 3), 0x3006));
  double* row = ctx->gridRow;
  // Variables are defined once for each output data set; later calls reuse the handle and the same
  // row buffer.
  if (!ctx->gridDefined[which]) {
    std::vector<std::string> names;
    for (int32_t k = 0; k < n; ++k) {
      char b[16];
      std::snprintf(b, 8, which == 0 ? "CovP%d" : "TCovP%d", k + 1);
      names.emplace_back(b);
    }
    names.emplace_back("LogF");
    names.emplace_back("LogG");
    names.emplace_back("LogRatio");
    std::vector<const char*> p;
    for (const std::string& s : names) p.push_back(s.c_str());
    ctx->gridPut[which] = nrvPostDefineOutput(ctx, out, n + 3, p.data(), row);
    ctx->gridDefined[which] = 1;
  }

  for (;;) {
    // Both vectors must describe the same point before the densities are evaluated, whichever
    // scale the grid is on.
    if (which == 0) {
      std::memcpy(ctx->theta, gp, 8 * (size_t)n);
      if (w->identity || !w->transform)
        std::memcpy(w->point, gp, 8 * (size_t)n);
      else
        zmxrr(w->transform, ctx->theta, w->point, n, n, 1);
    } else if (w->identity || !w->invTransform) {
      std::memcpy(ctx->theta, w->point, 8 * (size_t)n);
    } else {
      zmxrr(w->invTransform, w->point, ctx->theta, n, n, 1);
    }
    std::memcpy(row, gp, 8 * (size_t)n);
    bool outside = ctx->residualMethod != 0 && ctx->theta[n - 1] < ctx->residVarMin;
    for (int32_t i = 0; i < n - 1 && !outside; ++i)
      outside = (ctx->optLower && ctx->theta[i] < ctx->optLower[i]) || (ctx->optUpper && ctx->theta[i] > ctx->optUpper[i]);
    outside = outside || nrvPostIndefiniteBlock(ctx, ctx->theta, n);
    const double logG = Density(w);
    row[n + 1] = logG;
    // Outside the parameter space LogG is still written, but the posterior is not evaluated, and
    // LogF and LogRatio are missing.
    if (outside) {
      row[n] = qorMissing();
      row[n + 2] = qorMissing();
    } else {
      // The posterior function returns minus twice the log density, hence the factor.
      row[n] = -0.5 * w->posterior(w);
      row[n + 2] = row[n] - logG;
    }
    nrvPostWriteRow(ctx->gridPut[which], out);

    pos[n - 1] += 1;
    if (pos[n - 1] < ends[n - 1]) {
      gp[n - 1] = values[pos[n - 1]];
      continue;
    }
    // With one parameter there is nothing to carry into, and ends[n - 2] would lie before the
    // array. Otherwise the last parameter returns to its first value and ThetaUpdate advances the
    // ones before it, ending the loop when it returns false.
    if (n == 1) break;
    pos[n - 1] = ends[n - 2];
    gp[n - 1] = values[ends[n - 2]];
    if (!ThetaUpdate(n - 2, gp, pos.data(), ends, values)) break;
  }
}
