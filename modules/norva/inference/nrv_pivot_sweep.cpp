// The one sweep of X'V^-1X of the tests: in column order, each pivot judged
// against its own original diagonal. It leaves the generalized inverse in the
// copy of the crossproduct, the pivot pattern, and H = G X'V^-1X for every
// estimability check of the BY group; the pattern goes to the post-fit
// service.
#include <cstring>
#include <vector>

#include "inference/nrv_tests.h"
#include "memory/nrv_area.h"
#include "qor/effects/levelize_fit.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/services.h"
#include "state/nrv_context.h"

namespace {
const double kSsTolerance = 1e-8;
}

extern "C" int32_t nrvPivotSweep(NrvContext* ctx) {
  int32_t p = ctx->nFixedColumns;
  double* A = ctx->fixedCrossCopy;
  if (ctx->progressNotes) xpmlog(337, 375);
  ctx->sweepPivotStatus = reinterpret_cast<char*>(nrvTakeBytes(ctx, ctx->workPool, p + 1, NRV_AREA_CLEAR));
  std::memset(ctx->sweepPivotStatus, '0', (size_t)p);
  auto* rec = static_cast<SweepDependencies*>(nrvTake(ctx, ctx->workPool, 1, sizeof(SweepDependencies), NRV_AREA_CLEAR));
  rec->model = ctx->levelizer.model;
  rec->tolerance = ctx->ssTolerance > 0 ? ctx->ssTolerance : kSsTolerance;
  if (p > 0) {
    rec->H = nrvTakeDoubles(ctx, ctx->workPool, (double)p * p, NRV_AREA_CLEAR);
    rec->swept = nrvTakeInts(ctx, ctx->workPool, p, NRV_AREA_CLEAR);
  }
  ctx->estimabilityRec = rec;
  // Work row of the sweep, then the original diagonal.
  std::vector<double> work((size_t)2 * p + 1);
  for (int32_t k = 0; k < p; ++k) work[(size_t)p + k] = A[(size_t)k * (k + 3) / 2];
  for (int32_t k = 0; k < p; ++k)
    rec->swept[k] = zlevswp(A, k, p, ctx->sweepPivotStatus, work.data(), rec, work[(size_t)p + k] * ctx->singularTol);
  OskContext* b = ctx->oskContext;
  if (b && b->ops && b->ops->zoskreg) {
    // The service sizes the p status characters by the model's column count,
    // which may hold the random columns too: p there for the call.
    LevelizeModel* fm = ctx->levelizer.model;
    int32_t columns = fm ? fm->columnCount : 0;
    if (fm) fm->columnCount = p;
    b->ops->zoskreg(b, OSK_SWEEP_PIVOTS, ctx->sweepPivotStatus, 'C');
    if (fm) fm->columnCount = columns;
  }
  return 0;
}
