// The SCORE statement: the request of one call, the statistic columns, the
// model objects it needs, the scoring data set put in place of the model's
// data for the call, the output data set (once per statement) and the
// observation loop. The levelization handle is left exactly as it was found.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "inference/osk_linear.h"
#include "qor/effects/levelize.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor/vep.h"
#include "qor/runtime/step_output.h"
#include "estimate/osk_sampler.h"
#include "scoring/score_request.h"

namespace {

// Runs one SCORE statement for one model or BY group, and keeps its output open across calls.
// zlmscor builds a request in a pool of its own, reads the options, picks the statistic columns,
// loads the estimates, switches the levelization handle to DATA=, sets up the output on the first
// call and runs the observation loop. What must survive the call, the ScoreView and the inference
// record, comes from the service pool; the rest goes with the request's pool. Everything put into
// the handle from that pool therefore has to be taken out again before the pool is destroyed.
OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

const OptionSlot* slotOf(const ParsedStatement* s, int32_t k) { return qorStatementSlot(s, k); }
bool given(const ParsedStatement* s, int32_t k) {
  const OptionSlot* o = slotOf(s, k);
  return o && o->present;
}
// Missing stands for an absent option and also for one given as a list, so callers that must tell
// absence apart ask given() as well.
double numberOf(const ParsedStatement* s, int32_t k) {
  const OptionSlot* o = slotOf(s, k);
  return o && o->present && !o->isList ? o->value : qorMissing();
}

// The memory is zeroed, and a size of 0 still yields 8 bytes, so a null result means only that the
// allocation failed.
void* take(ScoreRequest* r, int64_t bytes) {
  void* p = vmalcp_handler(r->pool, bytes > 0 ? bytes : 8, 0x3006);
  if (p) std::memset(p, 0, (size_t)(bytes > 0 ? bytes : 8));
  return p;
}

// The keyword ends at a blank, a zero byte or 32 characters, whichever comes first.
int32_t statementNameLength(const ParsedStatement* s) {
  int32_t n = 0;
  while (n < 32 && s->keyword[n] && s->keyword[n] != ' ') n++;
  return n;
}

const char* const kDefaultNames[SCORE_SLOTS] = {"Predicted", "StdErr", "Residual", "LCL", "UCL",
                                                "LCLM", "UCLM", "PZero", "_LEVEL_"};
const int32_t kLabels[SCORE_SLOTS] = {373, 113, 374, 480, 481, 375, 376, 886, 730};

// The inference field a statistic column is bound to.
double* valueOf(OskLinear* lin, int32_t slot, bool mean) {
  // With mean the value is on the scale of the response, otherwise on that of the linear
  // predictor; the residual and the zero-inflation probability have a single form. The level
  // column is text and has no field here.
  switch (slot) {
    case SCORE_PREDICTED: return mean ? &lin->Mu : &lin->linPred;
    case SCORE_STDERR: return mean ? &lin->StdErrMu : &lin->StdErr;
    case SCORE_RESIDUAL: return &lin->residual;
    case SCORE_LCL: return mean ? &lin->LowerPredMu : &lin->LowerPred;
    case SCORE_UCL: return mean ? &lin->UpperPredMu : &lin->UpperPred;
    case SCORE_LCLM: return mean ? &lin->LowerMu : &lin->Lower;
    case SCORE_UCLM: return mean ? &lin->UpperMu : &lin->Upper;
    case SCORE_PZERO: return &lin->ziProb;
    default: return nullptr;
  }
}

// The DATA= name: libref, a period and the member.
void nameData(ScoreRequest* r) {
  char lib[9] = {}, mem[33] = {};
  xoinfo(r->data, QOR_INFO_LIBRARY, lib);
  xoinfo(r->data, QOR_INFO_MEMBER, mem);
  // Both names may be padded with blanks or zeros: "WORK    " and "NEW" give "WORK.NEW" with a
  // length of 8. The longest result, 8 + 1 + 32 = 41 characters, fits the 48-byte buffer.
  int32_t ln = 8, mn = 32;
  while (ln > 0 && (lib[ln - 1] == ' ' || lib[ln - 1] == 0)) ln--;
  while (mn > 0 && (mem[mn - 1] == ' ' || mem[mn - 1] == 0)) mn--;
  r->dataNameLength = std::snprintf(r->dataName, sizeof r->dataName, "%.*s.%.*s", ln, lib, mn, mem);
  if (r->dataNameLength >= (int32_t)sizeof r->dataName) r->dataNameLength = (int32_t)sizeof r->dataName - 1;
}

// A statistic column (numeric), or the 16-character response level of a
// multinomial model.
void putColumn(QorPutGroup* g, const ScoreColumn* c, const void* value, bool text) {
  QorVarDesc d;
  xvnamei(&d);
  // The name is blank-padded in the descriptor's own buffer, and d.name points there instead of at
  // the column record.
  std::memset(d.nameBuffer, ' ', sizeof d.nameBuffer);
  std::memcpy(d.nameBuffer, c->name, c->nameLength);
  d.name = d.nameBuffer;
  d.nameLength = (int32_t)c->nameLength;
  d.type = text ? QOR_VAR_CHARACTER : QOR_VAR_NUMERIC;
  d.length = text ? 16 : 8;
  d.label = c->label;
  d.labelLength = (int32_t)c->labelLength;
  // A renamed variable is accepted, since a statistic's name may already be taken by a variable of
  // DATA=; other errors go to zvepexit.
  const QorStatus st = xvputd(g, &d, 0, value, 0, 0, 0);
  if (st != 0 && st != QOR_ST_VAR_RENAMED) zvepexit(st);
}

// The output data set of the statement: the DATA= variables, then the
// statistic columns bound to the inference record.
int32_t defineOutput(OskContext* b, ScoreRequest* r) {
  // Runs once per statement. Columns are bound to addresses, so later groups write through the
  // same put group after new values are stored at those places. The order of the xvputd and
  // xvputcv calls is the order of the columns.
  ScoreView* v = r->view;
  int32_t dataVars = 0;
  if (!r->noCopy) xoinfo(r->data, QOR_INFO_VAR_COUNT, &dataVars);
  QorOutputRequest req{};
  req.target = v->out;
  QorDataSet* out = v->out;
  // The open data set can be a different object from the one passed in, hence the store back into
  // the view.
  if (xoopen(&out, &req) != 0 || !out) return OSK_SKIP_GROUP;
  v->out = out;
  char label[257];
  const int64_t n = xpmstr(label, 256, 505, 801, r->dataNameLength, r->dataName);
  label[n < 256 ? n : 256] = 0;
  for (int64_t i = n - 1; i >= 0 && label[i] == ' '; i--) label[i] = 0;
  xoinfo(out, QOR_INFO_SET_LABEL, label);
  QorPutGroup* g = nullptr;
  if (xvputi(out, v->groupCount + dataVars + (int64_t)r->columnCount, r->outputMode ? 33 : 1, &g) != 0 || !g)
    return OSK_SKIP_GROUP;
  // Without the BY variables in DATA=, the group's values come first.
  for (int32_t k = 0; k < v->groupCount; k++) {
    // Works on a copy, so that the number can be cleared without changing the stored descriptor.
    QorVarDesc d = *r->storedBy.descs[k];
    d.number = 0;
    const QorStatus st = xvputd(g, &d, 0, v->groupValues + v->groupOffsets[k], 0, 0, 0);
    if (st != 0 && st != QOR_ST_VAR_RENAMED) zvepexit(st);
  }
  if (!r->noCopy) xvputcv(g, r->data, nullptr, 0, 0);
  if (r->columns[SCORE_LEVEL]) {
    std::memset(r->levelText, ' ', 16);
    putColumn(g, r->columns[SCORE_LEVEL], r->levelText, true);
  }
  // Stops before SCORE_LEVEL, whose value is text and has been added above.
  for (int32_t s = 0; s < SCORE_LEVEL; s++)
    if (r->columns[s]) putColumn(g, r->columns[s], valueOf(r->linear, s, r->inverseLink != 0), false);
  xvpute(g);
  v->put = g;
  (void)b;
  return 0;
}

// The stored levels come without a sorted index: the level lookup of the
// scoring pass searches a sorted copy made for the call.
void sortLevels(ScoreRequest* r, LevelizeModel* m) {
  for (int32_t j = 0; j < m->classCount; j++) {
    LevelizeClassVar& v = m->classVars[j];
    // Saved for every variable, including those skipped below, because restoreLevels writes all of
    // them back.
    r->sortedSaved[j] = v.sortedTexts;
    r->indexSaved[j] = v.levelIndex;
    if (v.sortedTexts || v.levelCount <= 0 || !v.levelTexts) continue;
    char** sorted = static_cast<char**>(take(r, 8 * (int64_t)v.levelCount));
    int32_t* index = static_cast<int32_t*>(take(r, 4 * (int64_t)v.levelCount));
    if (!sorted || !index) continue;
    // The sort moves positions, not texts: texts B, C, A give index 2, 0, 1, and sorted then reads
    // A, B, C. levelIndex thus leads from a sorted place back to the model's own level number.
    for (int32_t k = 0; k < v.levelCount; k++) index[k] = k;
    const int32_t w = v.formatWidth;
    // Insertion sort: level counts are small and the order must be stable.
    for (int32_t a = 1; a < v.levelCount; a++)
      for (int32_t c = a; c > 0 && std::memcmp(v.levelTexts[index[c - 1]], v.levelTexts[index[c]], (size_t)w) > 0;
           c--) {
        const int32_t t = index[c];
        index[c] = index[c - 1];
        index[c - 1] = t;
      }
    for (int32_t k = 0; k < v.levelCount; k++) sorted[k] = v.levelTexts[index[k]];
    v.sortedTexts = sorted;
    v.levelIndex = index;
    v.textLookup = nullptr;
  }
}

// Has to run before the request's pool goes, since the sorted copies live in it.
void restoreLevels(ScoreRequest* r, LevelizeModel* m) {
  for (int32_t j = 0; j < m->classCount; j++) {
    m->classVars[j].sortedTexts = r->sortedSaved[j];
    m->classVars[j].levelIndex = r->indexSaved[j];
  }
}

// Returns the view of statement k, counted from 1, or null when memory fails. stop is set when an
// earlier call has marked the view failed or done, and the statement then has nothing more to do.
ScoreView* viewOf(OskContext* b, int32_t k, bool* stop) {
  *stop = false;
  ScoreViews* all = static_cast<ScoreViews*>(b->scoreView);
  MemPool* pool = static_cast<MemPool*>(b->servicePool);
  if (!all) {
    all = static_cast<ScoreViews*>(vmalcp_handler(pool, sizeof(ScoreViews), 0x3006));
    if (!all) return nullptr;
    std::memset(all, 0, sizeof *all);
    b->scoreView = all;
  }
  if (all->count >= k) {
    ScoreView* v = &all->views[k - 1];
    if (v->failed || v->done) *stop = true;
    return v;
  }
  // Growing makes a zeroed array and copies the old views in: from 1 view to k = 3, the first is
  // kept and two are empty. Views move when this happens, so a pointer to one should not be kept
  // beyond the call.
  ScoreView* grown = static_cast<ScoreView*>(vmalcp_handler(pool, sizeof(ScoreView) * (int64_t)k, 0x3006));
  if (!grown) return nullptr;
  std::memset(grown, 0, sizeof(ScoreView) * (size_t)k);
  if (all->count > 0) std::memcpy(grown, all->views, sizeof(ScoreView) * (size_t)all->count);
  all->views = grown;
  all->count = k;
  return &all->views[k - 1];
}

}  // namespace

// Adds the column if the statement asks for it and the model can supply it. A statistic that
// cannot be supplied is not an error: it returns 0 with no column, after a message that the model
// state's flag limits to one.
int32_t AddStatistic(OskContext* b, ScoreRequest* r, int32_t slot) {
  if (r->columns[slot]) return 0;
  OskModelState* ms = stateOf(b);
  const ParsedStatement* s = r->node;
  const bool multinomial = ms->responseLayout != OSK_RESPONSE_SINGLE;
  bool wanted;
  // Predicted is also the default when no column has been added so far, which works only because
  // the caller tries this slot after the other statistics. A request for nothing but a refused
  // statistic therefore still gets Predicted.
  if (slot == SCORE_PREDICTED) wanted = qorStatementBit(s, 4) || r->columnCount == 0;
  else if (slot == SCORE_PZERO) wanted = qorStatementBit(s, 15);
  else if (slot == SCORE_LEVEL) wanted = multinomial;
  else wanted = qorStatementBit(s, slot + 4);
  if (!wanted) return 0;
  if (slot == SCORE_LCL || slot == SCORE_UCL) {
    // Limits for a new observation need a fixed linear model, and are not formed from a posterior
    // sample.
    if (!b->fixedLinearModel || r->sample) {
      if (!ms->scoreLimitsWarned) xpmlog(505, 482);
      ms->scoreLimitsWarned = 1;
      return 0;
    }
  } else if (slot == SCORE_RESIDUAL && multinomial) {
    if (!ms->scoreResidualWarned) xpmlog(505, 731);
    ms->scoreResidualWarned = 1;
    return 0;
  } else if (slot == SCORE_PZERO && !b->ziModel) {
    if (!ms->scorePzeroWarned) xpmlog(505, 887);
    ms->scorePzeroWarned = 1;
    return 0;
  }
  ScoreColumn* c = static_cast<ScoreColumn*>(take(r, sizeof(ScoreColumn)));
  if (!c) return 1;
  // Name options follow the slots from 5 on, so UCLM (6) reads option 11. PZero would land on 12,
  // which holds the degrees of freedom, and has its own place at 13.
  const int32_t nameSlot = slot == SCORE_PZERO ? 13 : slot + 5;
  const OptionSlot* o = slot == SCORE_LEVEL ? nullptr : slotOf(s, nameSlot);
  const char* name = kDefaultNames[slot];
  int32_t n = (int32_t)std::strlen(name);
  if (o && o->present && o->items) {
    name = static_cast<const char*>(o->items);
    n = (int32_t)std::strlen(name);
  }
  // Output names hold 32 characters; the column record is zeroed, so the 33rd byte ends the
  // string.
  if (n > 32) n = 32;
  std::memcpy(c->name, name, (size_t)n);
  c->nameLength = (uint32_t)n;
  int64_t ln;
  // An alpha of 0.05 gives 95 for the label.
  const double level = (1 - r->alpha) * 100;
  if (r->sample && (slot == SCORE_LCLM || slot == SCORE_UCLM)) {
    // Summaries of a sample: the mean and its equal-tail percentiles.
    r->sample->quantiles = 1;
    // For an alpha of 0.05 the lower limit is the 2.5th percentile and the upper one the 97.5th.
    const double tail = slot == SCORE_LCLM ? r->alpha * 100 * 0.5 : (1 - r->alpha * 0.5) * 100;
    ln = xpmstr(c->label, 255, 505, slot == SCORE_LCLM ? 710 : 711, tail);
  } else if (r->sample && (slot == SCORE_PREDICTED || slot == SCORE_STDERR)) {
    if (slot == SCORE_STDERR) r->sample->stdDev = 1;
    ln = xpmstr(c->label, 255, 505, slot == SCORE_PREDICTED ? 712 : 297);
  } else if (slot == SCORE_LCL || slot == SCORE_UCL || slot == SCORE_LCLM || slot == SCORE_UCLM) {
    ln = xpmstr(c->label, 255, 505, kLabels[slot], level);
  } else {
    ln = xpmstr(c->label, 255, 505, kLabels[slot]);
  }
  while (ln > 0 && c->label[ln - 1] == ' ') ln--;
  c->labelLength = (uint32_t)(ln > 0 ? ln : 0);
  c->label[c->labelLength] = 0;
  r->columns[slot] = c;
  r->columnCount++;
  return 0;
}

// Loads the model objects the chosen columns need, so the columns must be settled first. r may be
// null: the covariance is then loaded regardless, and load failures are returned as they are,
// without the messages made by report.
int32_t LoadComponents(OskContext* b, ScoreRequest* r) {
  OskModelState* ms = stateOf(b);
  // The sample supplies the estimates.
  if (r && r->sample) return 0;
  zlmload(b, OSK_FIT_STATS, 0);
  const int32_t allow = r ? r->modelDataFlag : 1;
  int32_t status = zlmload(b, OSK_PARAMETERS, allow);
  const OskStoreView* in = static_cast<const OskStoreView*>(b->stores->inputStore);
  // With neither the object nor an input store to blame, the status goes back without a message.
  if (status == OSK_NO_OBJECT && !in) return status;
  // Logs only for a store without BY groups that is not quiet, but raises the warning in any case.
  // The result says whether the whole model is unusable (no group record and no BY variables in
  // the store) or just this group.
  auto report = [&](int32_t message) {
    if (in && !in->quiet && in->byVarCount == 0) xpmlog(505, message, in->nameLength, in->name);
    oskRaise(b, QOR_RC_WARNING);
    return !b->groupRecord && !(in && in->byVarCount > 0) ? OSK_NOT_FOR_MODEL : OSK_SKIP_GROUP;
  };
  if (r && (status != 0 || !ms->estimates)) status = report(70);
  if (status != 0) return status;
  // Only standard errors and limits use the covariance, so a model stored without it can still
  // give predictions and residuals.
  const bool needCov = !r || r->columns[SCORE_STDERR] || r->columns[SCORE_LCL] || r->columns[SCORE_UCL] ||
                       r->columns[SCORE_LCLM] || r->columns[SCORE_UCLM];
  if (needCov) {
    status = zlmload(b, OSK_COVARIANCE, allow);
    if (status == OSK_NO_OBJECT && !in) return status;
    if (r && (status != 0 || !ms->covariance)) status = report(71);
  }
  // The zero-inflation part of a zero-inflated model.
  if (status == 0 && b->ziModel) {
    status = zlmload(b, OSK_ZI_MODEL, allow);
    if (status == OSK_NO_OBJECT && !in) return status;
    if (r && (status != 0 || !b->stores->ziRecord)) status = report(885);
  }
  if (status != 0 && r && in && !in->quiet && in->byVarCount == 0) {
    xpmlog(505, 378, r->dataNameLength, r->dataName);
    oskRaise(b, QOR_RC_WARNING);
  }
  return status;
}

// Fills the statement's view on the first call: how the BY variables of the model relate to DATA=,
// and the output data set. Later calls return at once because out is set. Its buffers come from
// the service pool, as the read and put groups keep using them after this request is gone.
int32_t SetupView(OskContext* b, ScoreRequest* r) {
  ScoreView* v = r->view;
  if (v->failed) return OSK_SKIP_GROUP;
  if (v->out) return 0;
  v->data = r->data;
  // The model's BY variables in DATA=: none, all, or a failure.
  const ScoreStoredBy& by = r->storedBy;
  const int32_t n = by.count;
  MemPool* pool = static_cast<MemPool*>(b->servicePool);
  int32_t found = 0;
  std::vector<int32_t> numbers((size_t)(n > 0 ? n : 1), 0);
  for (int32_t k = 0; k < n; k++)
    if (xvfind(r->data, by.names[k], (int64_t)std::strlen(by.names[k]), &numbers[(size_t)k], 0) == 0 &&
        numbers[(size_t)k] > 0)
      found++;
  // DATA= has none of the BY variables, so all its rows are scored for every group, and the
  // group's values are added to tell the rows apart.
  if (n > 0 && found == 0) {
    xpmlog(505, 422, r->dataNameLength, r->dataName);
    b->byWarning = 1;
    // The group's values are written with every row: one slot per variable.
    bool described = true;
    // Without a descriptor for each variable the columns cannot be defined, and the rows are
    // written without them.
    for (int32_t k = 0; k < n; k++) described = described && by.descs[k];
    if (described) {
      v->groupOffsets = static_cast<int32_t*>(vmalcp_handler(pool, 4 * (int64_t)n, 0x3006));
      int32_t at = 0;
      for (int32_t k = 0; k < n && v->groupOffsets; k++) {
        v->groupOffsets[k] = at;
        // Text slots are rounded up to 8 bytes to keep numbers aligned: a length of 10 takes 16.
        at += by.descs[k]->type == QOR_VAR_NUMERIC ? 8 : (int32_t)((by.descs[k]->length + 7) / 8 * 8);
      }
      v->groupValues = static_cast<char*>(vmalcp_handler(pool, at > 0 ? at : 8, 0x3006));
      // The count is set last, so it is nonzero only when both arrays exist.
      if (v->groupOffsets && v->groupValues) v->groupCount = n;
    }
  } else if (n > 0) {
    // Having some of the BY variables but not all is an error, as a row could not be assigned to
    // one group. Each absent one is named in the log first.
    bool failed = found < n;
    for (int32_t k = 0; k < n; k++)
      if (numbers[(size_t)k] <= 0)
        xpmlog(505, 421, (int32_t)std::strlen(by.names[k]), by.names[k], r->dataNameLength, r->dataName);
    std::vector<QorVarDesc> data((size_t)n);
    for (int32_t k = 0; k < n && !failed; k++) {
      xvnamei(&data[(size_t)k]);
      xvname(r->data, numbers[(size_t)k], &data[(size_t)k]);
      // The comparison can also give the descriptor in data the model's format, which the widths
      // below then use.
      if (by.descs[k] && CompareNameStr(by.descs[k], &data[(size_t)k], r->data, false) != 0) failed = true;
    }
    if (failed) {
      v->failed = 1;
      oskRaise(b, QOR_RC_WARNING);
      xpmlog(505, 423, r->dataNameLength, r->dataName);
      oskRaise(b, 1008);
      return OSK_SKIP_GROUP;
    }
    // Formatted slots of the BY values, read with each observation.
    v->byWidths = static_cast<int32_t*>(vmalcp_handler(pool, 4 * (int64_t)n, 0x3006));
    int32_t width = 8;
    for (int32_t k = 0; k < n; k++) {
      const QorVarDesc& d = data[(size_t)k];
      const bool formatted = d.formatNameLength != 0 || d.formatLength2 != 0;
      // The width of the format comes first, then 12 for a plain number or the length of a text.
      int32_t w = formatted && d.formatWidth > 0 ? d.formatWidth : d.type == QOR_VAR_NUMERIC ? 12 : (int32_t)d.length;
      if (w < 1) w = 1;
      v->byWidths[k] = w;
      // Slots share one stride, the widest value rounded up to 8: widths of 5 and 12 give 16, and
      // the second value starts at byte 16.
      if ((w + 7) / 8 * 8 > width) width = (w + 7) / 8 * 8;
    }
    v->byWidth = width;
    v->byValues = static_cast<char*>(vmalcp_handler(pool, (int64_t)width * n, 0x3006));
    if (!v->byWidths || !v->byValues || xvgeti(r->data, n, &v->byFetch) != 0 || !v->byFetch) {
      v->failed = 1;
      return OSK_SKIP_GROUP;
    }
    for (int32_t k = 0; k < n; k++)
      xvgetd(v->byFetch, numbers[(size_t)k], 0, v->byValues + (int64_t)k * width, 4, v->byWidths[k], 0, 0);
    xvgete(v->byFetch);
    // A nonzero count turns on the group test of the observation loop, so it is set only once the
    // read group is complete.
    v->byCount = n;
  }
  if (!r->out) return OSK_SKIP_GROUP;
  v->out = r->out;
  return 0;
}

// After the pool is created, each return has to destroy it. Failures from the column choice onward
// are kept in rc instead, so that control reaches the restoring code at the end.
extern "C" int32_t zlmscor(OskContext* b, ParsedStatement* node) {
  OskModelState* ms = stateOf(b);
  LevelizeHandle* h = static_cast<LevelizeHandle*>(b->stores->model);
  if (!ms || !h || !h->model) return OSK_SKIP_GROUP;
  LevelizeModel* m = h->model;
  ScoreRequest req;
  std::memset(&req, 0, sizeof req);
  ScoreRequest* r = &req;
  r->node = node;
  if (oskCreatePool(&r->pool) != 0) return OSK_SKIP_GROUP;
  OskLinear* lin = static_cast<OskLinear*>(b->linear);
  if (!lin) {
    lin = static_cast<OskLinear*>(vmalcp_handler(static_cast<MemPool*>(b->servicePool), sizeof(OskLinear), 0x3006));
    b->linear = lin;
  }
  r->linear = lin;
  // The inference record is shared through b->linear and set up afresh for each call.
  zlmlini(b, lin);
  r->modelData = h->source ? h->source->dataSet : nullptr;
  // The model's data can be scored only if it exists and a pass over data is allowed; the flag
  // also tells LoadComponents what it may do.
  r->modelDataFlag = !b->noDataPass && r->modelData ? 1 : 0;
  int32_t rc = 0;
  const int32_t nc = m->classCount > 0 ? m->classCount : 1, nq = m->contCount > 0 ? m->contCount : 1;
  r->classMatch = static_cast<QorVarDesc**>(take(r, 8 * (int64_t)nc));
  r->classSaved = static_cast<QorVarDesc**>(take(r, 8 * (int64_t)nc));
  r->contMatch = static_cast<QorVarDesc**>(take(r, 8 * (int64_t)nq));
  r->contSaved = static_cast<QorVarDesc**>(take(r, 8 * (int64_t)nq));
  r->sortedSaved = static_cast<char***>(take(r, 8 * (int64_t)nc));
  r->indexSaved = static_cast<int32_t**>(take(r, 8 * (int64_t)nc));
  bool stop = false;
  r->view = r->classMatch && r->classSaved && r->contMatch && r->contSaved && r->sortedSaved && r->indexSaved
                ? viewOf(b, ms->statementCounts[7] > 0 ? ms->statementCounts[7] : 1, &stop)
                : nullptr;
  // The six arrays are tested together with the view, so the code below can use them without
  // further checks.
  if (!r->view || stop) {
    oskDestroyPool(&r->pool);
    return OSK_SKIP_GROUP;
  }
  // Options.
  r->noCopy = qorStatementBit(node, 1);
  r->outputMode = !qorStatementBit(node, 2);
  r->observedOnly = qorStatementBit(node, 3);
  r->inverseLink = qorStatementBit(node, 11);
  r->fixedDf = qorStatementBit(node, 12);
  r->noOffset = qorStatementBit(node, 14);
  // Alpha.
  r->alpha = 0.05;
  const double a = numberOf(node, 4);
  // A value of -1 counts as not given and falls through to the procedure's alpha. Both sources
  // must lie strictly between 0 and 1.
  if (given(node, 4) && !qorIsMissing(a) && a != -1) {
    if (a > 0 && a < 1) {
      r->alpha = a;
    } else {
      xpmlog(505, 389, statementNameLength(node), node->keyword);
      b->byWarning = 1;
    }
  } else if (!qorIsMissing(b->alpha)) {
    if (b->alpha > 0 && b->alpha < 1) {
      r->alpha = b->alpha;
    } else {
      xpmlog(505, 735);
      // Storing the default keeps the next call from giving this message again.
      b->alpha = 0.05;
      b->byWarning = 1;
    }
  }
  r->df = given(node, 12) ? numberOf(node, 12) : qorMissing();
  // DATA= and OUT=.
  const OptionSlot* ds = slotOf(node, 2);
  r->data = ds && ds->present ? static_cast<QorDataSet*>(ds->ref) : nullptr;
  if (!r->data) {
    if (r->modelDataFlag) {
      r->data = r->modelData;
    } else {
      xpmlog(505, 372);
      oskRaise(b, QOR_RC_WARNING);
      b->byWarning = 1;
      oskDestroyPool(&r->pool);
      return OSK_SKIP_GROUP;
    }
  }
  const OptionSlot* os = slotOf(node, 3);
  r->out = os && os->present ? static_cast<QorDataSet*>(os->ref) : nullptr;
  nameData(r);
  // The sample is used only when it is both asked for and present; either one alone gives just a
  // message. This has to be settled before AddStatistic, which chooses columns and labels by
  // r->sample.
  if (qorStatementBit(node, 13) && !b->stores->sampleFetch) {
    xpmlog(505, 708);
  } else if (!qorStatementBit(node, 13) && b->stores->sampleFetch) {
    xpmlog(505, 709);
  } else if (qorStatementBit(node, 13) && ms->responseLayout == OSK_RESPONSE_SINGLE) {
    r->sample = static_cast<SampleEstimateRequest*>(take(r, sizeof(SampleEstimateRequest)));
    if (r->sample) {
      std::memset(r->sample, 0, sizeof *r->sample);
      r->sample->pool = r->pool;
      r->sample->alpha = r->alpha;
      r->sample->meanScale = r->inverseLink;
    }
  }
  if (!qorIsMissing(r->df) && b->asymptotic) xpmlog(505, 732);
  r->designRow = static_cast<double*>(take(r, 8 * (int64_t)(m->columnCount > 0 ? m->columnCount : 1)));
  // Slot 0 follows the other statistics because it is the default when none was added; the level
  // column comes last so that it does not count as one.
  for (int32_t s : {1, 2, 3, 4, 5, 6, 7, 0, 8})
    if (AddStatistic(b, r, s) != 0) rc = OSK_SKIP_GROUP;
  if (rc == 0) {
    rc = LoadComponents(b, r);
    if (rc != 0 && rc != OSK_NOT_FOR_MODEL) rc = OSK_SKIP_GROUP;
  }
  // Taken after LoadComponents, which may have just brought these into the model state.
  lin->beta = ms->estimates;
  lin->covB = ms->covariance;
  lin->parmCount = (int32_t)ms->parameterCount;
  // The handle as found: everything below changes it for the call only.
  const LevelizeHandle before = *h;
  LevelizeSource sourceBefore{};
  if (h->source) sourceBefore = *h->source;
  LevelizeEffectValue* valuesBefore = m->effectValues;
  const int32_t responseIndex = ms->responseIndex;
  // NOOFFSET: the model's offset is left out for the call.
  if (r->noOffset) h->auxB = nullptr;
  bool switched = false;
  // Scoring the model's own data needs no switch, and the descriptors then stay as they are.
  if (rc == 0 && r->data != r->modelData) {
    if (r->modelData && xbysync(r->modelData, r->data) != 0) {
      xpmlog(505, 377, r->dataNameLength, r->dataName);
      oskRaise(b, QOR_RC_WARNING);
      b->byWarning = 1;
      rc = OSK_SKIP_GROUP;
    } else {
      zlevseci(h, r->pool);
      if (!m->effectValues && m->effectCount > 0)
        m->effectValues = static_cast<LevelizeEffectValue*>(take(r, sizeof(LevelizeEffectValue) * m->effectCount));
      sortLevels(r, m);
      switched = true;
      // A restored model reads its response from the store, for the residuals.
      if (h->responseCount == 0 && b->stores->inputStore) {
        LevelizeClassVar* responses = nullptr;
        int32_t count = 0;
        if (scoreStoredResponses(b, r->pool, &responses, &count) == 0) {
          h->responses = responses;
          h->responseCount = count;
        }
      }
      // A failed match, -1 or a conflict code with matchFailed set, does not stop the call: rc
      // stays 0 and OutputResults gives the warning. Only a missing object or a conflict in a role
      // or response variable ends it.
      const int32_t st = CheckData(b, r, responseIndex, false);
      if (st == 1) {
        oskRaise(b, 1);
        rc = OSK_SKIP_GROUP;
      } else if (st == 1008 && !r->matchFailed) {
        oskRaise(b, 1008);
        rc = OSK_SKIP_GROUP;
      }
      if (rc == 0) {
        // Role variables the model has and DATA= lacks.
        if (before.weightVars && !h->weightVars) {
          xpmlog(505, 379, "WEIGHT", r->dataNameLength, r->dataName, 1.0);
          b->byWarning = 1;
        }
        if (before.freqVar && !h->freqVar) {
          xpmlog(505, 379, "FREQ", r->dataNameLength, r->dataName, 1.0);
          b->byWarning = 1;
        }
        if (before.auxA && !h->auxA) {
          xpmlog(505, 379, "Trials", r->dataNameLength, r->dataName, 1.0);
          b->byWarning = 1;
        }
        // Scores without the model's offset would be silently wrong.
        if (before.auxB && !r->noOffset && !h->auxB) {
          const QorVarDesc* d = before.auxB->hostVar;
          xpmlog(505, 880, "OFFSET", d ? d->nameLength : 0, d ? d->name : "", r->dataNameLength, r->dataName);
          oskRaise(b, QOR_RC_WARNING);
          b->byWarning = 1;
          rc = OSK_SKIP_GROUP;
        }
      }
    }
  }
  // Read anew in each call, since the values belong to the group in hand. SetupView, defineOutput
  // and the group test of the loop all use them, so this comes first.
  if (rc == 0 && scoreStoredByValues(b, r->pool, &r->storedBy) != 0) rc = OSK_SKIP_GROUP;
  if (rc == 0) {
    const int32_t st = SetupView(b, r);
    if (st != 0) rc = st == OSK_NOT_FOR_MODEL ? st : OSK_SKIP_GROUP;
  }
  // Defined by the first group that gets this far. A failure marks the view, and viewOf then stops
  // the later groups.
  if (rc == 0 && !r->view->put) {
    rc = defineOutput(b, r);
    if (rc != 0) r->view->failed = 1;
  }
  if (rc == 0) {
    // The flags follow the columns actually added, not the options given.
    lin->limitsWanted = r->columns[SCORE_LCLM] || r->columns[SCORE_UCLM];
    lin->predLimitsWanted = r->columns[SCORE_LCL] || r->columns[SCORE_UCL];
    const OskFitStats* fs = b->stores->fitStats;
    lin->scaleVar = fs ? fs->stats[1] : qorMissing();
    const int32_t st = OutputResults(b, r);
    if (st != 0) rc = st == OSK_NOT_FOR_MODEL ? st : OSK_SKIP_GROUP;
  }
  if (switched) {
    // The test matters: when CheckData ended early the saved arrays may be empty, and copying them
    // back would clear the model's descriptors.
    if (r->namesReplaced) LoadNamePtrs(h, r);
    restoreLevels(r, m);
    if (h->source) {
      for (int mode = 0; mode < 2; mode++)
        if (h->source->lists[mode] && h->source->lists[mode] != sourceBefore.lists[mode])
          xvgett(h->source->lists[mode]);
      if (before.source == h->source) *h->source = sourceBefore;
    }
    *h = before;
    m->effectValues = valuesBefore;
  }
  // Repeated outside the block because NOOFFSET clears the offset even when the data set is not
  // switched.
  h->auxB = before.auxB;
  oskDestroyPool(&r->pool);
  return rc;
}
