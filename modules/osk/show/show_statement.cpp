// The SHOW statement: reads its options into a request, prints the report of
// the statements the stored objects allow, the constructed-effect details and
// the parameter sample, and hands the other tables to their printers.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/osk_service.h"
#include "lsm/lsm_statement.h"
#include "qor/effects/eft_details.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/numeric_buffers.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "show/show_request.h"
#include "tables/osk_table.h"

namespace {

OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

void* take(OskContext* b, ShowRequest* r, int64_t bytes) { return oskAlloc(b, r->pool, bytes, 8198); }

// Appends the catalog text of message 505/n as a line of the kind's report.
void addLine(OskContext* b, ShowRequest* r, int32_t kind, int32_t message) {
  const char* text = nullptr;
  int64_t length = 0;
  // A message that cannot be read adds no line, so lineCount counts just the lines that will be
  // listed.
  if (wkread(505, message, &text, &length) != 0 || !text) return;
  if (length > 1000) length = 1000;
  ShowInfoLine* line = static_cast<ShowInfoLine*>(take(b, r, sizeof(ShowInfoLine)));
  line->text = static_cast<char*>(take(b, r, length + 1));
  std::memcpy(line->text, text, (size_t)length);
  line->length = (int32_t)length;
  ShowStatementInfo& info = r->statementInfo[kind];
  if (info.last) info.last->next = line;
  else info.first = line;
  info.last = line;
  info.lineCount++;
}

// What the probed objects allow a statement kind; every line says what it lacks.
void CollectStmtOpts(OskContext* b, ShowRequest* r, int32_t kind) {
  OskModelState* ms = stateOf(b);
  // The flags are indexed by object kind, with the same numbers that zlmload and PrintXpX take: 3
  // estimates, 6 covariance, 7 X'X, 9 Hermite, 16 inverse, 22 Hessian.
  const int16_t* L = ms->loaded;
  const LevelizeModel* m = ms->levelizedModel;
  const bool hermiteOrHessian = L[9] || L[22];
  const bool defaultParms = ms->defaultParameterization != 0;
  // The means are in question just when the model has both CLASS and continuous variables; then
  // objects 14 and 15 must both be there. A model without one of the two kinds passes.
  const bool covariateMeans = !(m && m->classCount > 0 && m->contCount > 0 && !(L[14] && L[15]));
  const bool data = r->dataAvailable != 0;
  struct Condition {
    int32_t message;
    bool holds;
  };
  const char* name = nullptr;
  // LSMEANS fills all seven places, so a longer list needs a larger array.
  Condition lines[7] = {};
  int32_t count = 0;
  auto set = [&](std::initializer_list<Condition> list) {
    for (const Condition& c : list) lines[count++] = c;
  };
  switch (kind) {
    case OSK_STM_TEST:
      name = "TEST";
      set({{403, !L[3]}, {404, !L[6]}, {405, !defaultParms}, {411, !hermiteOrHessian || !L[11]},
               {412, !L[7]}, {413, !L[16]}});
      break;
    case OSK_STM_LSMEANS:
      name = "LSMEANS, SLICE";
      set({{399, !hermiteOrHessian}, {403, !L[3]}, {404, !L[6]}, {405, !defaultParms},
               {410, !L[7]}, {406, !data}, {409, !covariateMeans}});
      break;
    case OSK_STM_LSMESTIMATE:
      name = "LSMESTIMATE";
      set({{399, !hermiteOrHessian}, {403, !L[3]}, {404, !L[6]}, {405, !defaultParms}, {406, !data},
               {409, !covariateMeans}});
      break;
    case OSK_STM_SCORE:
      name = "SCORE";
      set({{407, !data}, {401, !L[3]}, {402, !L[6]}});
      break;
    case OSK_STM_ESTIMATE:
      name = "ESTIMATE";
      set({{399, !hermiteOrHessian}, {403, !L[3]}, {404, !L[6]}, {405, !defaultParms}});
      break;
    default:
      return;  // EFFECTPLOT: nothing is collected
  }
  ShowStatementInfo& info = r->statementInfo[kind];
  info.nameLength = (int32_t)std::strlen(name);
  std::memcpy(info.name, name, (size_t)info.nameLength + 1);
  for (int32_t i = 0; i < count; i++)
    if (lines[i].holds) addLine(b, r, kind, lines[i].message);
  // A kind that lacks nothing still gets a line, message 400, since a kind with no lines is left
  // out of the table.
  if (info.lineCount == 0) addLine(b, r, kind, 400);
}

void availabilityReport(OskContext* b, ShowRequest* r) {
  OskModelState* ms = stateOf(b);
  const OskStoreView* in = static_cast<const OskStoreView*>(b->stores->inputStore);
  // Probing changes the loaded flags, and the table printers run after this report and test them.
  // The flags are therefore copied here and put back at the end.
  int16_t kept[27];
  std::memcpy(kept, ms->loaded, sizeof kept);
  ms->probe = 1;
  for (int32_t kind : {12, 3, 6, 7}) zlmload(b, kind, 0);
  // With X'X at hand, objects 9, 11 and 16 count as available without a probe of their own; the
  // loop below skips what is already set.
  if (ms->loaded[7]) ms->loaded[9] = ms->loaded[11] = ms->loaded[16] = 1;
  for (int32_t kind : {9, 16, 11, 14, 15, 13})
    if (!ms->loaded[kind]) zlmload(b, kind, 0);
  for (int32_t kind : {OSK_STM_TEST, OSK_STM_LSMEANS, OSK_STM_LSMESTIMATE, OSK_STM_EFFECTPLOT, OSK_STM_SCORE,
                       OSK_STM_ESTIMATE})
    CollectStmtOpts(b, r, kind);
  int32_t nameWidth = 1, lineWidth = 1;
  for (const ShowStatementInfo& info : r->statementInfo) {
    if (info.lineCount == 0) continue;
    if (info.nameLength > nameWidth) nameWidth = info.nameLength;
    for (const ShowInfoLine* l = info.first; l; l = l->next)
      if (l->length > lineWidth) lineWidth = l->length;
  }
  // Both columns share the text buffer, statement name first. With names of 14, a longest line of
  // 300 and a buffer of 200, the line column gets 186 and longer texts are cut.
  if (nameWidth + lineWidth > ms->textBufferSize) lineWidth = ms->textBufferSize - nameWidth;
  OskTable* t = ms->table;
  char* stmt = ms->textBuffer;
  char* line = ms->textBuffer + nameWidth;
  zosktblSetUpTable(t, vepmsgs(505, 398, in->nameLength, in->name ? in->name : ""), nullptr, 0, "AnalysisInfo", 0);
  zosktblAddColumnS(t, nameWidth, stmt, 0, "Stmt");
  zosktblAddColumnS(t, lineWidth, line, 0, "Info");
  zosktblInit(t);
  zosktblOut(t, nullptr, veptxts("%k.%k", -1, t->templateRoot, veptxt("Analysis", 8)));
  bool first = true;
  for (const ShowStatementInfo& info : r->statementInfo) {
    if (info.lineCount == 0) continue;
    if (!first) {
      std::memset(ms->textBuffer, ' ', (size_t)(nameWidth + lineWidth));
      zosktblPut(t);
    }
    first = false;
    bool named = false;
    for (const ShowInfoLine* l = info.first; l; l = l->next) {
      std::memset(ms->textBuffer, ' ', (size_t)(nameWidth + lineWidth));
      if (!named) std::memcpy(stmt, info.name, (size_t)info.nameLength);
      named = true;
      std::memcpy(line, l->text, (size_t)(l->length < lineWidth ? l->length : lineWidth));
      zosktblPut(t);
    }
  }
  zosktblClose(t);
  ms->probe = 0;
  std::memcpy(ms->loaded, kept, sizeof kept);
}

void constructedEffectDetails(OskContext* b) {
  OskModelState* ms = stateOf(b);
  LevelizeModel* m = ms->levelizedModel;
  if (!m || m->eftCount <= 0) return;
  // The request flag is forced on in each constructed effect for the one printing call and then
  // put back, so the shared model leaves as it came.
  std::vector<uint8_t> kept((size_t)m->eftCount);
  for (int32_t i = 0; i < m->eftCount; i++) {
    kept[(size_t)i] = m->efts[i].detailsRequested;
    m->efts[i].detailsRequested = 1;
  }
  zlevPrintEftDetails(ms->table->outputObject, m);
  for (int32_t i = 0; i < m->eftCount; i++) m->efts[i].detailsRequested = kept[(size_t)i];
}

int32_t parameterSample(OskContext* b, ShowRequest* r) {
  OskModelState* ms = stateOf(b);
  OskStores* st = b->stores;
  const LevelizeModel* m = ms->levelizedModel;
  const int64_t draws = ms->sampleRows;
  // No count, or a count at or above the number of draws, lists the whole sample. With 1000 draws,
  // a count of 20 gives 20 rows and label 355, which takes both numbers; 2000 gives all 1000 and
  // label 354.
  const bool all = r->sampleRows < 0 || r->sampleRows >= draws;
  const int64_t rows = all ? draws : r->sampleRows;
  OskTable* t = ms->table;
  VepText* label = all ? vepmsg(505, 354) : vepmsgs(505, 355, r->sampleRows, (long long)draws);
  zosktblSetUpTable(t, label, nullptr, 0, "ParameterSample", 0);
  if (b->groupRecord) zosktblAddGroup(t, static_cast<const OskGroupRecord*>(b->groupRecord));
  int64_t row = 0;
  // The width is the digit count of rows + 1: 20 rows give 2, 99 give 3. Adding 1 keeps the
  // logarithm defined for no rows.
  zosktblAddColumnL(t, &row, 432, "Row", (int32_t)std::floor(std::log10((double)rows + 1)) + 1);
  const int64_t p = ms->parameterCount;
  const bool hide = b->hideIntercept && m && !(m->flags & QOR_LEV_NO_INTERCEPT);
  int32_t shown = 0;
  for (int64_t i = 0; i < p; i++) {
    if (i == 0 && hide) continue;
    char column[32];
    // Numbers count the shown columns, so with the intercept hidden parameter 1 is Parm1; without
    // hiding it is Parm2.
    std::snprintf(column, sizeof column, "Parm%d", ++shown);
    const char* text = column;
    if (ms->showNames && m) {
      // The label goes before the name, and an empty entry keeps the ParmN text. A model with
      // neither array gives an empty heading.
      const char* l = m->parmLabels && i < m->columnCount ? m->parmLabels[i] : nullptr;
      const char* n = m->parmNames && i < m->columnCount ? m->parmNames[i] : nullptr;
      if (l && *l) text = l;
      else if (n && *n) text = n;
      else if (!m->parmLabels && !m->parmNames) text = "";
    }
    const int32_t length = (int32_t)std::strlen(text);
    // The column is tied to the parameter's own place in the row buffer, which keeps a place for
    // the hidden intercept too.
    zosktblAddColumnDG(t, &r->values[i], text, length, 0, length, column, "Parm");
  }
  zosktblInit(t);
  zosktblOut(t, nullptr, veptxts("%k.%k", -1, t->templateRoot, veptxt("ParameterSample", 15)));
  // The Row column reads row, so it is raised before the put and numbering starts at 1. A fetch
  // that returns 0 ends the table early.
  for (int64_t j = 0; row < rows && st->sampleFetch(st->callbackData, j, r->values); j++) {
    row++;
    zosktblPut(t);
  }
  zosktblClose(t);
  return 0;
}

// The display widths of the constructed-effect and CLASS columns.
void columnArrays(OskContext* b, ShowRequest* r) {
  OskModelState* ms = stateOf(b);
  const LevelizeModel* m = ms->levelizedModel;
  if (!m) return;
  if (ms->hasConstructedEffects && m->eftCount > 0) {
    // Eight bytes per effect hold two 32-bit arrays: for 3 effects, the widths at 0 to 2 and the
    // print half from 3. Widths that the loop below does not set are expected to be 0.
    r->eftWidths = static_cast<int32_t*>(take(b, r, 8 * (int64_t)m->eftCount));
    r->eftPrint = r->eftWidths + m->eftCount;
  }
  if (m->classCount > 0) {
    r->classWidths = static_cast<int32_t*>(take(b, r, 8 * (int64_t)m->classCount));
    r->classPrint = r->classWidths + m->classCount;
  }
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& effect = m->effects[e];
    // An effect with its own constructed-effect table numbers its entries by that table, so its
    // indices say nothing about the widths kept for m and are passed over.
    const LevelizeModel* em = effect.eftTable ? effect.eftTable : m;
    for (int32_t k = 0; r->eftWidths && k < effect.eftCount; k++) {
      const int32_t f = effect.efts[k];
      if (f >= 0 && f < m->eftCount && em == m && ms->eftLevelWidths) r->eftWidths[f] = ms->eftLevelWidths[f];
    }
    if (!r->classWidths || effect.columnCount < 1 || !ms->widestLevelWidths) continue;
    for (int32_t j = 0; j < effect.classCount; j++) {
      const int32_t k = effect.classVars[j];
      if (k < 0 || k >= m->classCount) continue;
      const int32_t code = m->classVars[k].paramCode;
      if (!ms->defaultParameterization && code != 0 && code != 2 && code != 7) continue;
      r->classWidths[k] = ms->widestLevelWidths[k];
    }
  }
}

int32_t slotValue(const ParsedStatement* node, int32_t slot, int32_t* value) {
  const OptionSlot* o = qorStatementSlot(node, slot);
  // The negated comparison also turns away NaN, and value is left alone on failure. A fraction is
  // cut towards zero: 20.7 gives 20.
  if (!o || !o->present || o->isList || !(std::fabs(o->value) < 2147483647.0)) return 0;
  *value = (int32_t)o->value;
  return 1;
}

}  // namespace

bool showFlag(const ParsedStatement* node, int32_t byte, int32_t mask) {
  // One bit of the mask is enough, so PARMS and ALL passed together ask for either.
  for (int32_t bit = 0; bit < 8; bit++)
    if ((mask & (1 << bit)) && oskNodeByteBit(node, byte, bit)) return true;
  return false;
}

// Turns the options into the request first, as the printers work from it, then prints in a fixed
// order and returns the largest result code. Code 5 comes back when output is suppressed, the
// model state is missing or canPrint refuses.
extern "C" int32_t zlmprt(OskContext* b, ParsedStatement* node) {
  OskModelState* ms = stateOf(b);
  if (b->suppressOutput || !ms || !osklsm::canPrint(b)) return 5;
  OskTable* t = ms->table;
  ShowRequest* r = static_cast<ShowRequest*>(oskAlloc(b, static_cast<MemPool*>(b->objectPool), sizeof(ShowRequest), 8198));
  if (oskCreatePool(&r->pool) != 0) return OSK_NO_POOL;
  r->statement = node;
  if (ms->widestName == 0) zlmnameMaxName(b);
  const LevelizeHandle* h = static_cast<const LevelizeHandle*>(b->stores->model);
  r->dataAvailable = h && h->source && *reinterpret_cast<void* const*>(h->source) ? 1 : 0;
  r->sampleExists = b->stores->sampleFetch && ms->sampleRows > 1;
  if (const OskTemplatePath* path = b->templatePath) {
    if (path->note) t->note = static_cast<VepText*>(path->note);
    if (path->title2) t->title2 = static_cast<VepText*>(path->title2);
  }
  const bool everything = showFlag(node, 0, SHOW_B0_ALL);
  r->parms = showFlag(node, 0, SHOW_B0_PARMS | SHOW_B0_ALL);
  r->sampleRows = -1;
  if (r->parms) {
    int32_t v = 0;
    if (slotValue(node, SHOW_SLOT_NDRAWS, &v)) r->sampleRows = v;
    // With no count given and more than 20 usable draws, the listing stops at 20 and the log gets
    // a message.
    if (r->sampleRows == -1 && b->stores->sampleFetch && ms->usableSampleRows > 20) {
      xpmlog(505, 353, 20);
      b->byWarning = 1;
      r->sampleRows = 20;
    }
  }
  r->effectDetails = ms->hasConstructedEffects && showFlag(node, 1, SHOW_B1_EFFECTS);
  r->xpxi = showFlag(node, 0, SHOW_B0_XPXI);
  r->xpx = showFlag(node, 0, SHOW_B0_XPX);
  r->corrb = showFlag(node, 0, SHOW_B0_CORRB);
  r->covb = showFlag(node, 0, SHOW_B0_COVB);
  r->xpxChol = showFlag(node, 1, SHOW_B1_CHOLESKY);
  r->hessian = showFlag(node, 1, SHOW_B1_HESSIAN);
  r->analysisInfo = showFlag(node, 1, SHOW_B1_INFO);
  r->hermite = showFlag(node, 1, SHOW_B1_HERMITE);
  r->fitStats = showFlag(node, 1, SHOW_B1_FITSTATS);
  // ALL covers the estimates, covariance, X'X and fit statistics; the other matrices still need
  // their own option.
  if (everything) r->all = r->parms = r->covb = r->xpx = r->fitStats = 1;
  if (showFlag(node, 1, SHOW_B1_PROGRAM) || everything) {
    int32_t v = 0;
    r->listingWidth = slotValue(node, SHOW_SLOT_WIDTH, &v) ? v : 60;
  }
  columnArrays(b, r);
  const int64_t p = ms->parameterCount;
  int64_t n = 0;
  // The buffer takes one table row of p doubles. Correlations need p more, where PrintCovCorr
  // keeps the variances: with p = 10 that is 20 doubles, or 160 bytes.
  if (r->parms && r->sampleExists) n = p;
  if (r->hessian || r->xpx || r->xpxChol || r->xpxi || r->hermite || r->covb || r->corrb) n = p;
  if (r->corrb) n = 2 * n;
  if (n > 0) r->values = static_cast<double*>(take(b, r, 8 * n));

  if (r->analysisInfo && b->stores->inputStore) availabilityReport(b, r);
  if (r->effectDetails) constructedEffectDetails(b);
  if (r->fitStats) PrintFitStats(b, r);
  int32_t result = 0;
  auto keep = [&](int32_t rc) {
    // A table that cannot be had does not stop the ones after it; the largest code is what
    // remains.
    if (rc > result) result = rc;
  };
  if (r->parms) keep(r->sampleExists ? parameterSample(b, r) : PrintParmEsts(b, r));
  if (r->covb) keep(PrintCovCorr(b, r, 1));
  if (r->corrb) keep(PrintCovCorr(b, r, 0));
  if (r->hessian) keep(PrintXpX(b, r, 22));
  if (r->xpxChol) keep(PrintXpX(b, r, 24));
  if (r->xpx) keep(PrintXpX(b, r, 7));
  if (r->xpxi) keep(PrintXpX(b, r, 16));
  if (r->hermite) keep(PrintXpX(b, r, 9));
  // The pool handle is a field of r, and r itself comes from the object pool, so the pool goes
  // first and r is freed on its own.
  oskDestroyPool(&r->pool);
  vmfree_handler(static_cast<MemPool*>(b->objectPool), r, -1, 4);
  // The table outlives this statement in the model state, so the note and title borrowed for it
  // are taken off again.
  t->note = nullptr;
  t->title2 = nullptr;
  return result;
}
