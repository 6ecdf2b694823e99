// Stages of the procedure that are not built yet. The first of them that a
// step reaches reports itself and raises the return code; none has an effect.
#include "state/ktl_stages.h"
#include "qor/services.h"
#include "state/ktl_context.h"

void ktlStageNotAvailable(const char* stage) {
  KtlContext* ctx = ktlContext();
  if (!ctx) return;
  if (!ctx->standinLogged) xpmlog(1, 200, stage);
  ctx->standinLogged = 1;
  if (ctx->stepReturnCode < QOR_RC_ERROR) ctx->stepReturnCode = QOR_RC_ERROR;
}

