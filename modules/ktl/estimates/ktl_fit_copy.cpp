// The fit of the sequential sweep, kept for the parameter estimates and the
// model export: the Type II sums of squares sweep columns in and out of the
// same matrix afterwards.
#include <cstring>

#include "estimates/ktl_estimates.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/ktl_context.h"

namespace {

double* takeDoubles(KtlContext* ctx, int64_t count) {
  const int64_t bytes = 8 * (count > 0 ? count : 1);
  double* p = static_cast<double*>(vmalcp_handler(ctx->patternPool, bytes, 0));
  if (!p) qorOutOfMemory();
  std::memset(p, 0, (size_t)bytes);
  return p;
}

}  // namespace

void ktlKeepFit(KtlContext* ctx) {
  const int32_t p = ctx->pass.p, n = ctx->n;
  ctx->fitDesign = takeDoubles(ctx, (int64_t)p * p);
  ctx->fitSolution = takeDoubles(ctx, (int64_t)p * n);
  for (int32_t i = 0; i < p; i++)
    for (int32_t j = i; j < p; j++) {
      const double v = ctx->rows[i][j];
      ctx->fitDesign[(int64_t)i * p + j] = v;
      ctx->fitDesign[(int64_t)j * p + i] = v;
    }
  for (int32_t d = 0; d < n; d++)
    for (int32_t j = 0; j < p; j++)
      ctx->fitSolution[(int64_t)d * p + j] = ctx->swept[j] ? ctx->rows[j][p + d] : 0.0;
}
