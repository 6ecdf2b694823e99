// The OUTPUT data set: one pass over the observations of the BY group after
// the fit, one row per input observation with the copied input variables and
// the requested statistics. The variables are defined in the first BY group
// that gets here; later groups append rows through the same bindings.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "covariance/tvl_obs_variance.h"
#include "state/tvl_data_records.h"
#include "tables/tvl_graph_builder.h"
#include "state/tvl_utility_files.h"
#include "families/tvl_exec.h"
#include "families/tvl_family_codes.h"
#include "state/tvl_stages.h"
#include "inference/tvl_inference.h"
#include "loader/tvl_loader.h"
#include "outdata/tvl_outdata.h"
#include "outdata/tvl_outdata_run.h"
#include "outdata/tvl_output_multinomial.h"
#include "tables/tvl_table_columns.h"
#include "state/tvl_requests.h"
#include "outdata/tvl_output_symbols.h"
#include "parse/tvl_requests.h"
#include "state/tvl_step.h"
#include "statements/tvl_slots.h"
#include "qor/dataset.h"
#include "qor/effects/levelize.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor/services/compiler_types.h"
#include "qor/utility_file.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_state.h"

namespace {

bool missing(double v) { return qorIsMissing(v); }
double cell(const double* c, double absent) { return c ? *c : absent; }

// One numeric statistic variable bound to its slot; its label is 839/(310 +
// slot), the limits' with the confidence level.
QorStatus putStatistic(QorPutGroup* g, const TvlStatEntry* e, double* value, double alpha) {
  const char* name = e->name ? e->name : tvlOutSlotName(e->index);
  const size_t n = e->name ? (size_t)e->nameLength : std::strlen(name);
  char label[256];
  const bool limit = e->code == TVL_ST_LCL || e->code == TVL_ST_UCL;
  int64_t len = limit ? xpmstr(label, sizeof label, 839, 310 + e->index, (1 - alpha) * 100)
                      : xpmstr(label, sizeof label, 839, 310 + e->index);
  if (len >= (int64_t)sizeof label) len = (int64_t)sizeof label - 1;
  return (QorStatus)tvlOutPutNumeric(g, name, n, value, label, len, nullptr);
}

// "_LEVEL_" of a multinomial model's rows: character like a character
// response (its levels' width), else numeric.
int32_t defineLevel(TvlProcState* s, QorPutGroup* g, TvlOutdataRun* R) {
  const TvlResponseDesc* r = s->response;
  R->levelCharacter = s->responseInfo && s->responseInfo->character ? 1 : 0;
  const int32_t width = r->classVar ? r->classVar->formatWidth : r->ownLevels ? r->ownLevels->textWidth : 8;
  R->levelLength = width > 0 ? width : 1;
  R->levelText = tvlNew<char>(R->levelLength + 1);
  std::memset(R->levelText, ' ', (size_t)R->levelLength);
  R->levelValue = qorMissing();
  char label[128];
  int64_t n = xpmstr(label, sizeof label, 839, 1037);
  if (n >= (int64_t)sizeof label) n = (int64_t)sizeof label - 1;
  if (!R->levelCharacter) return tvlOutPutNumeric(g, "_LEVEL_", 7, &R->levelValue, label, n, nullptr) & ~QOR_ST_VAR_RENAMED;
  QorVarDesc d;
  xvnamei(&d);
  std::memset(d.nameBuffer, ' ', sizeof d.nameBuffer);
  std::memcpy(d.nameBuffer, "_LEVEL_", 7);
  d.name = "_LEVEL_";
  d.nameLength = 7;
  d.type = QOR_VAR_CHARACTER;
  d.length = d.displayLength = R->levelLength;
  d.label = label;
  d.labelLength = (int32_t)n;
  const QorStatus st = xvputd(g, &d, 0, R->levelText, 0, 0, 0);
  return st == 0 || st == QOR_ST_VAR_RENAMED ? 0 : 6;
}

// The row's category into "_LEVEL_"; blank or missing for none.
void setLevel(TvlProcState* s, TvlOutdataRun* R, int32_t k) {
  if (!R->levelText) return;
  const char* text = nullptr;
  const int32_t n = k >= 0 ? tvlResponseLevelText(s, k, &text) : 0;
  std::memset(R->levelText, ' ', (size_t)R->levelLength);
  if (n > 0) std::memcpy(R->levelText, text, (size_t)std::min(n, R->levelLength));
  if (!R->levelCharacter) {
    char number[64];
    const int32_t m = std::min(n, 63);
    if (m > 0) std::memcpy(number, text, (size_t)m);
    number[m > 0 ? m : 0] = 0;
    char* end = nullptr;
    const double v = m > 0 ? std::strtod(number, &end) : 0;
    R->levelValue = m > 0 && end && *end == 0 ? v : qorMissing();
  }
}

// The variables of the data set: the input's (the BY variables under NOVAR;
// with an ID statement the BY variables and the ID entries, a computed or
// assigned one as a symbol variable), the SYMBOLS and DERIVATIVES symbols,
// then the statistics of the statement's entries in their order. 0, or 6
// when the data set cannot be opened or a variable not be defined.
int32_t defineVariables(TvlProcState* s, TvlOutputRequest* o, TvlOutdataRun* R) {
  QorDataSet* h = tvlOutOpen(o->out);
  if (!h) return 6;
  R->outData = h;
  int64_t copied = 0, stats = 0;
  for (const TvlStatEntry* e = o->head; e; e = e->next)
    if (!e->fromGraphics && e->code != TVL_ST_PSEUDO) stats++;
  const std::vector<TvlOutIdEntry> ids = tvlOutIdEntries(s);
  // An ID statement lists what is copied, even when it names nothing.
  const bool listed = o->noVar || !ids.empty() || tvlIdStatementGiven(s);
  std::vector<TvlOutSymbol> symbols;
  for (const TvlOutIdEntry& e : ids) {
    if (e.symbol && (!o->noVar || e.number == 0)) symbols.push_back({e.symbol, e.modified, 0});
    else if (!e.symbol && !o->noVar) copied++;
  }
  const size_t idSymbols = symbols.size();
  for (const TvlOutSymbol& e : tvlOutSymbols(s, o, ids)) symbols.push_back(e);
  if (listed) copied += s->byVarCount;
  else if (s->inputData) xoinfo(s->inputData, 95, &copied);
  const int64_t level = s->distCode == 14 && s->response && !o->obsCat ? 1 : 0;
  if (copied + stats + (int64_t)symbols.size() + level == 0) return 0;
  QorPutGroup* g = nullptr;
  if (xvputi(h, copied + stats + (int64_t)symbols.size() + level, o->uniqueNames ? 33 : 1, &g) != 0 || !g) return 6;
  auto putSymbol = [&](const TvlOutSymbol& e) {
    const uint32_t st = tvlOutPutSymbol(g, e);
    return st == 0 || st == QOR_ST_VAR_RENAMED;
  };
  if (s->inputData) {
    if (!listed) xvputcv(g, s->inputData, nullptr, 0, 0);
    if (listed && s->byVarCount > 0)
      xvputcv(g, s->inputData, static_cast<const int32_t*>(s->byVarList), s->byVarCount, 0);
  }
  // The ID entries in their order.
  size_t nextSymbol = 0;
  for (const TvlOutIdEntry& e : ids) {
    if (e.symbol) {
      if ((!o->noVar || e.number == 0) && nextSymbol < idSymbols && !putSymbol(symbols[nextSymbol++])) return 6;
      continue;
    }
    if (!o->noVar && s->inputData) xvputcv(g, s->inputData, &e.number, 1, 0);
  }
  for (size_t k = idSymbols; k < symbols.size(); k++)
    if (!putSymbol(symbols[k])) return 6;
  if (level && defineLevel(s, g, R) != 0) return 6;
  for (const TvlStatEntry* e = o->head; e; e = e->next) {
    if (e->fromGraphics || e->code == TVL_ST_PSEUDO) continue;
    const QorStatus st = putStatistic(g, e, &R->stats[e->index], o->alpha);
    if (st != 0 && st != QOR_ST_VAR_RENAMED) return 6;
  }
  xvpute(g);
  R->outGroup = g;
  R->outSymbols = (int32_t)symbols.size();
  return 0;
}

// What the entries ask of the pass.
void passNeeds(const TvlOutputRequest* o, TvlOutPass* P) {
  for (const TvlStatEntry* e = o->head; e; e = e->next) {
    const int32_t k = e->code, v = e->variant;
    if (k == TVL_ST_LCL || k == TVL_ST_UCL) {
      P->needLimits = 1;
      if (v & 2) P->needMeanLimits = 1;
    }
    if (k == TVL_ST_STUDENT || k == TVL_ST_PEARSON || k == TVL_ST_VAR) P->needObsVariance = 1;
  }
}

// x'b over the design columns of the solution.
double fixedPart(const TvlProcState* s, const double* x) {
  const double* b = s->fixedSolution;
  if (!b || !x) return qorMissing();
  double e = 0;
  for (int64_t j = 0; j < s->xColumns; j++)
    if (x[j] != 0) e += x[j] * b[j];
  return e;
}

// The observation-variance record the statistics fill, once per run.
void variancesRecord(TvlProcState* s) {
  if (s->obsOutput) return;
  TvlObsVariance* v = tvlNew<TvlObsVariance>();
  const int32_t n = s->randomRecordCount > 0 ? s->randomRecordCount : 1;
  v->groupLevels = tvlNew<int32_t>(n);
  v->positions = tvlNew<int32_t>(n);
  s->obsOutput = v;
}

// The row of a used observation, loaded from its record: 0, or 2 when it
// cannot be loaded.
int32_t usedRow(TvlProcState* s, int64_t record, TvlOutRow* row, double* freq) {
  s->obsIndex = record;
  if (tvlObsLoad(s, 0) != 0) return 2;
  row->x = s->subjX;
  const double offset = s->haveOffset ? cell(s->cellO, 0) : 0;
  row->offset = offset;
  const double xb = fixedPart(s, s->subjX);
  row->etaM = missing(offset) || missing(xb) ? qorMissing() : xb + offset;
  double y = cell(s->cellY, qorMissing());
  if (s->eventsTrials) {
    const double t = cell(s->cellT, 1);
    y = missing(y) || missing(t) || !(t > s->singular) ? qorMissing() : y / t;
  }
  row->y = y;
  *freq = cell(s->cellF, 1);
  if (s->obsOutput) s->obsOutput->distCode = s->distCode == 15 ? s->obsDistCode : s->distCode;
  return 0;
}

// The row of an observation the fit did not use: its own design row when
// every classification value has a level; no response. Its trials, weight,
// frequency and offset take the place of the last loaded observation's in
// the internal symbols, for its variances.
void unusedRow(TvlProcState* s, TvlRoleReader* roles, double* x, TvlOutRow* row) {
  if (roles) {
    TvlRoleValues v;
    tvlRoleReaderRead(roles, &v);
    const std::pair<double*, double> cells[] = {{s->cellT, v.trials}, {s->cellW, v.weight}, {s->cellF, v.freq},
                                                {s->cellO, v.offset}};
    for (const auto& c : cells)
      if (c.first) *c.first = c.second;
  }
  row->y = qorMissing();
  row->offset = 0;
  row->x = x;
  if (!tvlOutUnusedDesign(s, x)) {
    row->lpValid = 0;
    return;
  }
  row->etaM = fixedPart(s, x);
}

// The programming statements for an observation the fit did not use, so
// that the symbol variables hold its own values: its input values, the
// linear predictor x'b (missing without one) and no random part.
void runProgramUnused(TvlProcState* s, const TvlOutRow* row) {
  tvlLoadPassEnd(s);
  const double linp = row->lpValid ? row->etaM : qorMissing();
  if (s->cellLinp) *s->cellLinp = linp;
  if (s->cellXbeta) *s->cellXbeta = linp;
  if (s->cellZgamma) *s->cellZgamma = qorMissing();
  tvlexec(s);
  tvlLoadPassBegin(s);
}

// The programming statements once more for a used observation at its
// linear predictor x'b + offset (+ z'u when formed).
void runProgramUsed(TvlProcState* s, const TvlOutRow* row, bool derivatives) {
  if (!row->lpValid || missing(row->etaM)) return;
  const bool random = row->blupValid && !missing(row->zGamma);
  if (s->cellXbeta) *s->cellXbeta = row->etaM - row->offset;
  if (s->cellZgamma) *s->cellZgamma = random ? row->zGamma : 0;
  if (s->cellLinp) *s->cellLinp = row->etaM + (random ? row->zGamma : 0);
  const int16_t level = s->runDerivLevel;
  if (derivatives) s->runDerivLevel = 3;
  // On the observation's input values (the records keep the values the data
  // pass's run left): a statement that assigns an input variable from
  // itself runs once on them.
  tvlLoadPassEnd(s);
  tvlexec(s);
  tvlLoadPassBegin(s);
  s->runDerivLevel = level;
}

// The residual scale of the observation variances when the fit left none:
// the normal (or lognormal) scale parameter, the profiled residual variance
// of a mixed model, else 1.
double passScale(const TvlProcState* s) {
  if (s->residualScale > 0) return s->residualScale;
  if (s->distCode != 1 && s->distCode != 11) return 1;
  if (s->method == TVL_METHOD_NONE) {
    const TvlDistTable* t = s->distTable;
    const int32_t k = t ? t->scaleParameterOf[s->distCode - 1] : -1;
    if (k >= 0 && s->curParms && s->scaleOptimized) return s->scaleUnit * s->curParms[s->rank + k];
    return 1;
  }
  if (s->covParms && s->covParmCount > 0 && s->covParms[s->covParmCount - 1] > 0)
    return s->covParms[s->covParmCount - 1];
  // The scale the linearized fit profiled out.
  if (s->currentScale > 0) return s->currentScale;
  return 1;
}

// The level values a box plot may need of a row.
int32_t boxLevelCount(const TvlProcState* s) {
  bool box = false;
  for (const TvlGraphRequest* g = s->plotRequest ? s->plotRequest->head : nullptr; g; g = g->next)
    box = box || g->type == TVL_GR_BOX;
  if (!box) return 0;
  const LevelizeModel* f = s->levelizer.model;
  return (f ? f->classCount : 0) + (s->subjectModel ? s->subjectModel->effectCount : 0) +
         (s->gSideModel ? s->gSideModel->effectCount : 0);
}

// The loaded observation's levels, from its record.
void boxLevelsOf(TvlProcState* s, int32_t* out) {
  const LevelizeModel* f = s->levelizer.model;
  int32_t k = 0;
  for (int32_t j = 0; f && j < f->classCount; j++) out[k++] = s->levelizer.levels[j];
  const double* rec = s->dataRecord;
  if (LevelizeModel* m = s->subjectModel) {
    if (rec && s->recordSubject >= 0) tvlGetEffectCells(m, true, rec + s->recordSubject);
    for (int32_t e = 0; e < m->effectCount; e++) out[k++] = rec && s->recordSubject >= 0 ? (int32_t)m->effectValues[e].level : -1;
  }
  if (LevelizeModel* m = s->gSideModel) {
    if (rec && s->recordGSide >= 0) tvlGetEffectCells(m, false, rec + s->recordGSide);
    for (int32_t e = 0; e < m->effectCount; e++) out[k++] = rec && s->recordGSide >= 0 ? (int32_t)m->effectValues[e].level : -1;
  }
}

// The rows of a multinomial observation, every category's or (OBSCAT) the
// observed one's; false when a row cannot be written.
bool writeMultinomialRows(TvlOutPass* P, TvlOutMulti* m, const TvlOutRow* row, bool obsCat, TvlOutdataRun* R,
                          QorDataReader* outReader) {
  TvlProcState* s = P->s;
  double* st = R->stats;
  const int32_t observed = missing(row->y) ? -1 : (int32_t)row->y;
  const bool ok = row->lpValid && tvlOutMultiPrepare(P, m, row);
  for (int32_t k = 0; k < m->rows; k++) {
    if (obsCat && k != observed) continue;
    for (int32_t j = 0; j < TVL_OUT_SLOTS; j++) st[j] = qorMissing();
    if (ok) tvlOutMultiRow(P, m, row, k, st);
    setLevel(s, R, k);
    if (R->outGroup) {
      const int32_t w = xyvput(R->outGroup, 0);
      if (w != 0 && outReader) xofprc(outReader, 4, (QorStatus)w);
    }
  }
  return true;
}

}  // namespace

bool tvlOutUnusedDesign(TvlProcState* s, double* x) {
  LevelizeHandle* h = &s->levelizer;
  if (!h->model) return false;
  // The program reads this observation's own values, not a record's; the
  // design row holds the continuous values as read, as the records do.
  tvlLoadPassEnd(s);
  const uint8_t savedFlags = h->model->flags;
  h->model->flags |= QOR_LEV_NO_STANDARDIZE;
  uint32_t flags = zlevrgd(h, nullptr, nullptr, nullptr);
  // A CLASS response without a level is a missing response: the design row
  // does not need it.
  if ((flags & ZLEV_OBS_NO_LEVEL) && s->levelledResponse) flags = (uint32_t)tvldmsy(s, h);
  const bool usable = !(flags & (ZLEV_OBS_DESIGN | ZLEV_OBS_NO_LEVEL));
  if (usable) zlevrgx(h, h->contValues, h->levels, x);
  h->model->flags = savedFlags;
  tvlLoadPassBegin(s);
  return usable;
}

QorDataSet* tvlOutOpen(QorDataSet* target) {
  QorOutputRequest req;
  std::memset(&req, 0, sizeof req);
  req.target = target;
  QorDataSet* h = target;
  return xoopen(&h, &req) == 0 ? h : nullptr;
}

uint32_t tvlOutPutNumeric(QorPutGroup* g, const char* name, size_t length, double* value, const char* label,
                          int64_t labelLength, QorVarDesc* stored) {
  QorVarDesc local;
  QorVarDesc& d = stored ? *stored : local;
  xvnamei(&d);
  std::memset(d.nameBuffer, ' ', sizeof d.nameBuffer);
  std::memcpy(d.nameBuffer, name, length < sizeof d.nameBuffer ? length : sizeof d.nameBuffer);
  d.name = name;
  d.nameLength = (int32_t)length;
  d.type = QOR_VAR_NUMERIC;
  d.length = 8;
  if (label && labelLength > 0) {
    d.label = label;
    d.labelLength = (int32_t)labelLength;
  }
  return (uint32_t)xvputd(g, &d, 0, value, 0, 0, 0);
}

void tvlOutLoadBegin(TvlProcState* s, TvlOutLoad* saved) {
  saved->mode = s->obsLoadMode;
  saved->seq = s->seqFileLoad;
  saved->index = s->obsIndex;
  s->obsLoadMode = 1;
  s->seqFileLoad = 0;
  tvlLoadPassBegin(s);
  if (s->inputData) xbyrwnd(s->inputData, 66);
}

void tvlOutLoadEnd(TvlProcState* s, const TvlOutLoad* saved) {
  tvlLoadPassEnd(s);
  s->obsLoadMode = saved->mode;
  s->seqFileLoad = saved->seq;
  s->obsIndex = saved->index;
}

int32_t tvlReadResidualRecords(TvlProcState*, TvlOutdataRun* R) {
  const int32_t n = R->graphSlotCount, width = tvlGraphRowWidth(R);
  if (!R->utout || R->graphRowCount <= 0 || n <= 0) return 6;
  if (R->graphCapacity < R->graphRowCount) {
    R->graphCapacity = R->graphRowCount;
    R->graphRows = tvlNew<double>(R->graphCapacity * width + 1);
    R->boxLevels = nullptr;
    R->boxCapacity = 0;
  }
  if (R->boxLevelCount > 0 && R->boxCapacity < R->graphCapacity * R->boxLevelCount) {
    R->boxCapacity = R->graphCapacity * R->boxLevelCount;
    R->boxLevels = tvlNew<int32_t>(R->boxCapacity + 1);
  }
  const int32_t m = R->utoutIdCount;
  if (m > 0 && R->idCapacity < R->graphCapacity * m) {
    R->idCapacity = R->graphCapacity * m;
    R->graphIds = tvlNew<double>(R->idCapacity + 1);
  }
  std::vector<unsigned char> record((size_t)R->utoutLength);
  if (xcpntd(R->utout, 0.0) < 0) return 6;
  for (int64_t r = 0; r < R->graphRowCount; r++) {
    if (xcread(R->utout, record.data(), R->utoutLength) < 0) return 6;
    const double* v = reinterpret_cast<const double*>(record.data());
    double* g = R->graphRows + r * width;
    g[0] = v[n + 1];
    for (int32_t k = 0; k < n; k++) g[k + 1] = v[k];
    g[n + 1] = v[n];
    if (m > 0) std::memcpy(R->graphIds + r * m, v + n + 2, 8 * (size_t)m);
    if (R->boxLevelCount > 0)
      std::memcpy(R->boxLevels + r * R->boxLevelCount, v + n + 2 + m, 4 * (size_t)R->boxLevelCount);
  }
  return 0;
}

TvlOutdataRun* tvlOutdataRun(TvlProcState* s) {
  if (!s->outdataRun) s->outdataRun = tvlNew<TvlOutdataRun>();
  return s->outdataRun;
}

extern "C" int32_t tvlo(TvlProcState* s, int32_t status) {
  TvlOutputRequest* o = s->outputRequest;
  if (!o) return 0;
  // Graphs turned off for the run (--no-graphics) are not drawn either.
  const bool graphs = s->plotRequest && s->plotRequest->count > 0 && s->graphicsAvailable && tvlGraphicsOn(s);
  if (!o->out && !graphs) {
    // A request made for graphics alone that no graphic uses: nothing to do,
    // and nothing failed.
    xpmlog(839, 508);
    return 0;
  }
  TvlOutdataRun* R = tvlOutdataRun(s);
  if (!R->stats) {
    R->stats = tvlNew<double>(TVL_OUT_VECTOR);
    for (int32_t k = 0; k < TVL_OUT_SLOTS; k++) R->stats[k] = qorMissing();
    R->stats[TVL_OUT_FREQ] = 1;
  }
  if (o->out && !R->outDefined) {
    R->outDefined = 1;
    if (defineVariables(s, o, R) != 0) return 6;
  }
  // The graphics' rows of this group, after a successful fit only.
  R->graphRowCount = 0;
  R->graphSlotCount = graphs && status == 0 ? tvlGraphSlots(s, R->graphSlots, 32) : 0;
  R->boxLevelCount = R->graphSlotCount > 0 ? boxLevelCount(s) : 0;
  // UTOUT: one record per used observation, from its start.
  std::vector<unsigned char> residualRecord;
  std::vector<const CmpSymbol*> computedIds;
  if (R->graphSlotCount > 0) {
    if (tvlutOpenMember(&R->utout, "UTOUT") != 0 || xcpntd(R->utout, 0.0) < 0) return 6;
    // The numeric computed ID symbols the graphics label their rows with.
    for (const TvlOutIdEntry& e : tvlOutIdEntries(s))
      if (e.number == 0 && e.symbol && e.symbol->type != 'c') computedIds.push_back(e.symbol);
    R->utoutIdCount = (int32_t)computedIds.size();
    R->utoutLength = tvlResidualRecordLength(R->graphSlotCount, R->utoutIdCount, R->boxLevelCount);
    residualRecord.assign((size_t)R->utoutLength, 0);
  }
  bool obsNumbers = false;
  if (R->graphSlotCount > 0 && s->plotRequest && s->plotRequest->obsNo && s->inputData) {
    int32_t has = 0;
    obsNumbers = xoinfo(s->inputData, QOR_INFO_HAS_OBS_NUMBERS, &has) == 0 && has;
  }
  if ((!R->outGroup && R->graphSlotCount == 0) || !s->inputData) return 0;
  double* st = R->stats;
  TvlInference record;
  tvllini(s, &record);
  double estimateCell = 0, varianceCell = 0;
  record.rowCount = 1;
  record.fixedCount = (int32_t)s->xColumns;
  record.solution = nullptr;
  record.solutionCov = nullptr;
  record.estimatesOut = &estimateCell;
  record.varianceOut = &varianceCell;
  record.dfMethod = 0;
  TvlOutPass P;
  std::memset(&P, 0, sizeof P);
  P.s = s;
  P.record = &record;
  P.covariance = s->method == TVL_METHOD_NONE && s->covbPrint ? s->covbPrint : s->covB;
  P.compact = s->packedFixed != 0;
  P.mask = reinterpret_cast<const char*>(s->pivotFlags);
  P.packedX = tvlNew<double>(s->xColumns + 1);
  P.requested = o->presence;
  P.df = s->ddfMethod == 3 || !(s->residualDf > 0) ? qorMissing() : s->residualDf;
  P.alpha = o->alpha;
  P.tolS = s->singular > 0 ? s->singular : 1.110223024625157e-12;
  P.tolR = P.tolS;
  P.cpseudo = o->cpseudo;
  passNeeds(o, &P);
  // A multinomial observation's rows carry the fit's parameter layout; the
  // statistics of the residual kinds are not formed for them.
  TvlOutMulti* multi = tvlOutMultiNew(s);
  if (multi) {
    P.columns = multi->columns;
    P.compact = 0;
    P.needObsVariance = 0;
  }
  if (P.needObsVariance) variancesRecord(s);
  // Conditional statistics of a model with random effects come from the
  // fit's solutions (those of a Laplace or quadrature fit; the rows of the
  // other methods keep them missing); without random effects every
  // conditional statistic is its marginal one.
  bool anyConditional = false;
  for (const TvlStatEntry* e = o->head; e; e = e->next)
    if (e->code != TVL_ST_PSEUDO && (e->variant & 1)) anyConditional = true;
  // A multinomial pseudo-likelihood or composite fit ran on the Laplace
  // set-up's observations and left its solutions in the same records.
  const bool laplace = s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD ||
                       ((s->method == TVL_METHOD_PL || s->method == TVL_METHOD_COMPOSITE) && s->distCode == 14);
  const bool mixed = status == 0 && s->method != TVL_METHOD_NONE && s->randomRecordCount > 0;
  bool linearized = false;
  if (mixed && anyConditional) P.blupMode = 1;
  if (mixed && laplace && anyConditional) tvlOutLaplacePass(&P);
  // A linearized mixed model: the Z row of every used observation, for z'u
  // and for the marginal variance z'Gz + r; the conditional prediction
  // variance from the mixed-model equations re-formed at the estimates.
  if (mixed && !laplace && (anyConditional || P.needObsVariance)) {
    linearized = tvlOutSubjectMap(&P);
    if (linearized && P.blupMode && s->method == TVL_METHOD_PL) tvlOutLinearizedVariance(&P);
    if (linearized) tvlOutUnusedSubjects(&P);
  }
  // Without the Z rows of the observations the marginal variances of a mixed
  // model stay missing rather than wrong.
  P.noMarginalVariance = s->method != TVL_METHOD_NONE && !laplace && !linearized;
  QorDataReader* reader = xoreadr(s->inputData);
  if (!reader) return 0;
  double* x = tvlNew<double>(s->xColumns + 1);
  TvlRoleReader* roles = P.needObsVariance ? tvlRoleReaderOpen(s) : nullptr;
  QorDataReader* outReader = R->outData ? xoreadr(R->outData) : nullptr;
  const double savedScale = s->residualScale;
  s->residualScale = passScale(s);
  TvlOutLoad saved;
  tvlOutLoadBegin(s, &saved);
  int32_t rc = 0;
  int64_t used = 0;
  int64_t rows = 0;
  for (int64_t f = 0; xybyget(reader) == 0; f++) {
    if (s->nObsRead > 0 && f >= s->nObsRead) break;
    for (int32_t k = 0; k < TVL_OUT_SLOTS; k++) st[k] = qorMissing();
    const int32_t word = s->obsStatus && f < s->nObsRead ? s->obsStatus[f] : 0;
    const bool isUsed = status != 10 && (word & TVL_OBS_USED);
    if (!isUsed && o->noMiss) continue;
    // Every run of the programming statements for this row counts it as
    // the pass's next observation in "_N_" (NOMISS skips the others).
    const double counted = (double)rows++;
    if (s->symbolN) *s->symbolN = counted;
    TvlOutRow row;
    std::memset(&row, 0, sizeof row);
    row.lpValid = status == 0;
    row.varValid = 1;
    row.etaM = row.zGamma = qorMissing();
    if (isUsed && status != 0) {
      // A failed fit: the row without statistics, nothing loaded.
      used++;
    } else if (isUsed) {
      if (usedRow(s, used, &row, &st[TVL_OUT_FREQ]) != 0) {
        rc = 2;
        break;
      }

      if (linearized) tvlOutSubjectRow(&P, used, &row);
      else if (P.blupMode && P.methodWork) tvlOutLaplaceRow(&P, used, &row);
      used++;
    } else if (row.lpValid) {
      unusedRow(s, roles, x, &row);
      // Its Z row from its own values; without it no marginal variance.
      if (linearized && row.lpValid) tvlOutUnusedRow(&P, &row);
      else if (linearized) row.varValid = 0;
    }
    if (multi) {
      if (!writeMultinomialRows(&P, multi, &row, o->obsCat, R, outReader)) {
        rc = 2;
        break;
      }
      continue;
    }
    if (row.lpValid) tvlOutRowStatistics(&P, &row, st);
    // The statistics ran the program at other linear predictors: the symbol
    // variables take the run at the observation's own (through the second
    // derivatives under DERIVATIVES).
    if (s->symbolN) *s->symbolN = counted;
    if (isUsed && status == 0 && R->outSymbols > 0) runProgramUsed(s, &row, o->derivatives != 0);
    if ((!isUsed || status != 0) && R->outSymbols > 0) runProgramUnused(s, &row);
    if (isUsed && R->graphSlotCount > 0) {
      // The record: the slots, the frequency, the observation number (its
      // position in the input under OBSNO, else its ordinal among the used
      // ones), then the level indexes.
      const int32_t n = R->graphSlotCount;
      double* v = reinterpret_cast<double*>(residualRecord.data());
      for (int32_t k = 0; k < n; k++) v[k] = st[R->graphSlots[k]];
      v[n] = st[TVL_OUT_FREQ];
      int64_t number = R->graphRowCount + 1;
      if (obsNumbers) xonote(reader, 7, &number);
      v[n + 1] = (double)number;
      for (size_t k = 0; k < computedIds.size(); k++) v[n + 2 + k] = *static_cast<const double*>(computedIds[k]->value);
      if (R->boxLevelCount > 0) boxLevelsOf(s, reinterpret_cast<int32_t*>(v + n + 2 + computedIds.size()));
      if (xcwrite(R->utout, residualRecord.data(), R->utoutLength) < 0) {
        rc = 6;
        break;
      }
      R->graphRowCount++;
    }
    if (R->outGroup) {
      const int32_t w = xyvput(R->outGroup, 0);
      if (w != 0 && outReader) xofprc(outReader, 4, (QorStatus)w);
    }
  }
  tvlOutLoadEnd(s, &saved);
  s->residualScale = savedScale;
  // A pass that stopped leaves the graphics nothing to read.
  if (rc != 0) R->graphRowCount = 0;
  return rc;
}
