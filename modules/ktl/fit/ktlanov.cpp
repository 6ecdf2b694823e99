// The ANOVA procedure's pass: the sums of squares of each effect from the
// cell and marginal sums, which are those of least squares when the design is
// balanced.
#include "fit/ktl_fit.h"
#include "qor/services.h"
#include "state/ktl_context.h"

void ktlanov(KtlContext* ctx) {
  ctx->ssTypeBits |= ktlSsBit(1);
  ktlxpx(ctx);
}
