// The SCORE observation loop: every observation of DATA= is scored with the
// model in hand and written to the output data set.
#include <cstring>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "inference/osk_linear.h"
#include "qor/effects/levelize.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/services.h"
#include "qor/status.h"
#include "scoring/score_request.h"

int32_t OutputResults(OskContext* b, ScoreRequest* r) {
  ScoreView* v = r->view;
  if (v->done) return 0;
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  LevelizeHandle* h = static_cast<LevelizeHandle*>(b->stores->model);
  QorDataReader* writer = xoreadr(v->out);
  if (h->iterInit) h->iterInit(h);
  while (h->iterNext && h->iterNext(h)) {
    StatsForObs(b, ms, r, h);
    const int32_t rc = xyvput(v->put, 0);
    if (rc != 0) {
      xofprc(writer, 4, (QorStatus)rc);
      break;
    }
  }
  if (r->matchFailed && !(r->columnCount == 1 && r->columns[SCORE_PZERO] && r->matchPartial)) {
    QorInfoText in{}, out{};
    xoinfo(r->data, QOR_INFO_MESSAGE_NAME, &in);
    xoinfo(v->out, QOR_INFO_MESSAGE_NAME, &out);
    xpmlog(505, r->matchPartial ? 888 : 728, (int32_t)in.length, in.text, (int32_t)out.length, out.text);
    oskRaise(b, QOR_RC_WARNING);
    b->byWarning = 1;
  }
  return 0;
}
