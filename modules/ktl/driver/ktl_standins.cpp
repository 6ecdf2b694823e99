// Stages of the procedure that are not built yet. The first of them that a
// step reaches reports itself and raises the return code; none has an effect.
#include "driver/ktl_stages.h"
#include "qor/services.h"
#include "state/ktl_context.h"

namespace {

// Types III and IV and the estimable functions belong to the hypothesis
// stages: without a request for them those stages have nothing to do, with
// one the request is dropped so that the tables built so far still print.
bool hypothesesRequested(KtlContext* ctx) {
  const ParsedStatement* m = ctx->model;
  bool e = ktlFlag(m, 3) || ktlFlag(m, 4) || ktlFlag(m, 5) || ktlFlag(m, 6) || ktlFlag(m, 7) || ktlFlag(m, 8);
  return e || (ctx->ssTypeBits & (ktlSsBit(3) | ktlSsBit(4))) != 0;
}

void dropHypotheses(KtlContext* ctx) { ctx->ssTypeBits &= (uint8_t)~(ktlSsBit(3) | ktlSsBit(4)); }

}  // namespace

void ktlStageNotAvailable(const char* stage) {
  KtlContext* ctx = ktlContext();
  if (!ctx) return;
  if (!ctx->standinLogged) xpmlog(1, 200, stage);
  ctx->standinLogged = 1;
  if (ctx->stepReturnCode < QOR_RC_ERROR) ctx->stepReturnCode = QOR_RC_ERROR;
}

int32_t ktlestl() {
  KtlContext* ctx = ktlContext();
  if (!hypothesesRequested(ctx)) return 0;
  ktlStageNotAvailable("estimable-function");
  dropHypotheses(ctx);
  return 0;
}
int32_t type4() {
  ktlStageNotAvailable("Type IV");
  return 0;
}
int32_t ktlss(int32_t mode) {
  KtlContext* ctx = ktlContext();
  if (mode == 0 && !hypothesesRequested(ctx)) return 0;
  ktlStageNotAvailable("hypothesis sums-of-squares");
  dropHypotheses(ctx);
  return 0;
}
int32_t ktlcon(ParsedStatement*) {
  ktlStageNotAvailable("CONTRAST and ESTIMATE");
  return 1;
}
void ktllsm(ParsedStatement*) { ktlStageNotAvailable("LSMEANS"); }
void ktlout(ParsedStatement*) { ktlStageNotAvailable("OUTPUT"); }
void ktlplst(int32_t, double) { ktlStageNotAvailable("predicted-value listing"); }
void ktldiag(int32_t, double) { ktlStageNotAvailable("fit diagnostics"); }
void CovByClass(int32_t) { ktlStageNotAvailable("one-way plot"); }
void ktlman(ParsedStatement*) { ktlStageNotAvailable("MANOVA"); }
void ktlrep(ParsedStatement*) { ktlStageNotAvailable("REPEATED"); }
void ktlrand(ParsedStatement*) { ktlStageNotAvailable("RANDOM"); }
