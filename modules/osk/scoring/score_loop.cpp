// The SCORE observation loop: every observation of DATA= is scored with the
// model in hand and written to the output data set.
#include <cstring>
#include <cstdio>
#include <string>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "inference/osk_linear.h"
#include "qor/effects/levelize.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/services.h"
#include "qor/status.h"
#include "scoring/score_request.h"

namespace {

std::string trimmed(const char* s, int32_t n) {
  int32_t a = 0;
  while (a < n && s[a] == ' ') a++;
  while (n > a && (s[n - 1] == ' ' || s[n - 1] == 0)) n--;
  return std::string(s + a, (size_t)(n - a));
}

// Whether the observation's BY values are those of the stored group in hand
// (formatted values, blanks around them ignored).
bool inCurrentGroup(const ScoreRequest* r, const ScoreView* v) {
  if (xyvget(v->byFetch, nullptr) != 0) return false;
  const ScoreStoredBy& by = r->storedBy;
  if (by.count != v->byCount) return false;
  for (int32_t k = 0; k < v->byCount; k++) {
    const std::string stored = trimmed(by.formatted[k], by.formattedLength[k]);
    const std::string seen = trimmed(v->byValues + (int64_t)k * v->byWidth, v->byWidths[k]);
    if (stored != seen) return false;
  }
  return true;
}

int32_t putRow(void* data) { return xyvput(static_cast<ScoreView*>(data)->put, 0); }

}  // namespace

int32_t scoreObservation(OskContext* b, OskModelState* ms, ScoreRequest* r, LevelizeHandle* h,
                         int32_t (*emit)(void* data), void* data) {
  const int32_t k = ms->responseLevels;
  const int32_t layout = k > 1 ? ms->responseLayout : OSK_RESPONSE_SINGLE;
  if (layout == OSK_RESPONSE_SINGLE) {
    StatsForObs(b, ms, r, h);
    return emit(data);
  }
  // One row per category: k - 1 cumulative probabilities, or the k
  // probabilities of a nominal model, whose sum is 1.
  if (layout == OSK_RESPONSE_GENERALIZED_LOGIT && ProbForNominal(b, r, h) != 0) return 1;
  const int32_t rows = layout == OSK_RESPONSE_CUMULATIVE ? k - 1 : k;
  for (int32_t c = 0; c < rows; c++) {
    r->category = c;
    StatsForObs(b, ms, r, h);
    if (r->skipRow) continue;
    const int32_t rc = emit(data);
    if (rc != 0) return rc;
  }
  return 0;
}

int32_t OutputResults(OskContext* b, ScoreRequest* r) {
  ScoreView* v = r->view;
  if (v->done) return 0;
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  LevelizeHandle* h = static_cast<LevelizeHandle*>(b->stores->model);
  QorDataReader* writer = xoreadr(v->out);
  // The values of the group in hand for the BY columns of a DATA= without them.
  for (int32_t k = 0; k < v->groupCount && k < r->storedBy.count; k++) {
    const QorVarDesc* d = r->storedBy.descs[k];
    char* slot = v->groupValues + v->groupOffsets[k];
    const int32_t width = d->type == QOR_VAR_NUMERIC ? 8 : (int32_t)d->length;
    std::memset(slot, d->type == QOR_VAR_NUMERIC ? 0 : ' ', (size_t)width);
    const int32_t n = r->storedBy.rawLength[k] < width ? r->storedBy.rawLength[k] : width;
    if (n > 0) std::memcpy(slot, r->storedBy.raw[k], (size_t)n);
  }
  if (h->iterInit) h->iterInit(h);
  while (h->iterNext && h->iterNext(h)) {
    // Each observation is scored by the stored group of its own BY values.
    if (v->byCount > 0 && !inCurrentGroup(r, v)) continue;
    const int32_t rc = scoreObservation(b, ms, r, h, putRow, v);
    if (rc != 0) {
      xofprc(writer, 4, (QorStatus)rc);
      break;
    }
  }
  if (r->matchFailed && !(r->columnCount == 1 && r->columns[SCORE_PZERO] && r->matchPartial)) {
    QorInfoText in{}, out{};
    xoinfo(r->data, QOR_INFO_MESSAGE_NAME, &in);
    xoinfo(v->out, QOR_INFO_MESSAGE_NAME, &out);
    // A warning of the log (the step ends with 4), not a failure of the
    // procedure: the rows with missing statistics are kept.
    xpmlog(505, r->matchPartial ? 888 : 728, (int32_t)in.length, in.text, (int32_t)out.length, out.text);
    b->byWarning = 1;
  }
  return 0;
}
