// The data pass of one BY group: every observation is read through the
// levelization (which runs the programming statements for it), checked, and
// either used or counted under the reasons that exclude it. The used ones
// feed the distribution summaries, the response profile, the event and trial
// totals and the crossproducts of the design row bordered by the response.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "state/tvl_data_records.h"
#include "state/tvl_memory.h"
#include "state/tvl_subject_index.h"
#include "state/tvl_utility_files.h"
#include "state/tvl_exit.h"
#include "state/tvl_stages.h"
#include "families/tvl_family_codes.h"
#include "data/tvl_roles.h"
#include "data/tvl_rows_ahead.h"
#include "levels/tvl_levels.h"
#include "levels/tvl_row_copy.h"
#include "tables/tvl_builder_setup.h"
#include "tables/tvl_table_builder.h"
#include "state/tvl_requests.h"
#include "state/tvl_step.h"
#include "qor/distributions/elementary_functions.h"
#include "qor/effects/levelize.h"
#include "qor/hk_handle.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "random/tvl_random.h"
#include "smoothers/tvl_smooth_ranges.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"
#include "subjects/tvl_subjects.h"

using namespace tvl_data;

namespace {

const int32_t kCatalog = 839;
const double kLog2Pi = 1.8378770664093456;

void* groupAlloc(TvlProcState* s, int64_t bytes) {
  // Cleared here, not by the pool as well.
  void* p = vmalcp_handler(s->byGroupPool, bytes > 0 ? bytes : 8, 0x3004);
  if (!p) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  std::memset(p, 0, (size_t)(bytes > 0 ? bytes : 8));
  return p;
}

template <class T>
T* groupNew(TvlProcState* s, int64_t n) {
  return static_cast<T*>(groupAlloc(s, (int64_t)sizeof(T) * (n > 0 ? n : 1)));
}

int32_t roleVariable(const TvlProcState* s, int role) {
  const TvlResponseInfo* r = s->responseInfo;
  switch (role) {
    case kResponse: return r && !r->character ? r->variable : 0;
    case kTrials: return s->eventsTrials && r ? r->trialsVariable : 0;
    case kWeight: return s->haveWeight ? (int32_t)tvlItem(s->procStatement, TVL_P_WEIGHT, 0) : 0;
    case kFreq: return s->haveFreq ? (int32_t)tvlItem(s->procStatement, TVL_P_FREQ, 0) : 0;
    case kOffset: return s->haveOffset ? (int32_t)tvlItem(s->modelStatement, TVL_M_OFFSET, 0) : 0;
    default: return 0;
  }
}

// The coordinates of the spatial structures: data-set variables are read
// with the observation, computed ones from the program's symbols.
void bindRequired(TvlProcState* s, Roles* r) {
  int32_t n = 0;
  for (int32_t i = 0; i < s->randomRecordCount; i++) {
    const TvlRandomEffect& e = s->randomRecords[i];
    if (e.lastOfStatement && e.coordNumbers) n = std::max(n, e.firstCoordinate + e.coordinateCount);
  }
  r->required = n;
  if (n == 0) return;
  r->requiredBuffer = groupNew<double>(s, n);
  r->requiredComputed = groupNew<CmpSymbol*>(s, n);
  for (int32_t c = 0; c < n; c++) r->requiredBuffer[c] = qorMissing();
  CmpContext* context = static_cast<CmpContext*>(s->compilerContext);
  for (int32_t i = 0; i < s->randomRecordCount; i++) {
    const TvlRandomEffect& e = s->randomRecords[i];
    if (!e.lastOfStatement || !e.coordNumbers) continue;
    for (int32_t c = 0; c < e.coordinateCount; c++) {
      const int32_t at = e.firstCoordinate + c;
      int32_t number = e.coordNumbers[c];
      if (qorCmpIsComputedCode(number)) {
        CmpSymbol* sym = context ? cmpsymk(number, context) : nullptr;
        if (sym && sym->type == 'n') r->requiredComputed[at] = sym;
        continue;
      }
      if (number < 0) number = -number;
      if (number > 0 && r->group) xvgetd(r->group, number, 0, &r->requiredBuffer[at], 8, 8, 0, 0);
    }
  }
}

// The level and observation weights: data-set variables are read with the
// observation, computed ones from the program's symbols.
void bindWeights(TvlProcState* s, Roles* r) {
  const int32_t n = s->weightVarCount;
  if (n == 0) return;
  r->weights = n;
  r->weightBuffer = groupNew<double>(s, n);
  r->weightComputed = groupNew<CmpSymbol*>(s, n);
  for (int32_t k = 0; k < n; k++) {
    r->weightBuffer[k] = qorMissing();
    const int32_t number = s->weightVars[k];
    if (number > 0 && r->group) {
      xvgetd(r->group, number, 0, &r->weightBuffer[k], 8, 8, 0, 0);
    } else if (CmpSymbol* sym = cmpsymk(number, static_cast<CmpContext*>(s->compilerContext))) {
      if (sym->type == 'n') r->weightComputed[k] = sym;
    }
  }
}

}  // namespace

namespace tvl_data {

void bindRoles(TvlProcState* s, Roles* r) {
  r->present[kResponse] = !s->responseInfo || !s->responseInfo->character;
  r->present[kTrials] = s->eventsTrials != 0;
  r->present[kWeight] = s->haveWeight != 0;
  r->present[kFreq] = s->haveFreq != 0;
  r->present[kOffset] = s->haveOffset != 0;
  if (!s->inputData || xvgeti(s->inputData, 0, &r->group) != 0) r->group = nullptr;
  for (int k = 0; k < kRoles; k++) {
    if (!r->present[k]) continue;
    const int32_t number = roleVariable(s, k);
    if (number > 0 && r->group) {
      xvgetd(r->group, number, 0, &r->buffer[k], 8, 8, 0, 0);
      r->bound[k] = true;
    } else if (CmpSymbol* sym = cmpsymk(number, static_cast<CmpContext*>(s->compilerContext))) {
      if (sym->type == 'n') r->computed[k] = sym;
    } else if (k == kResponse && s->responseInfo && s->compilerContext) {
      CmpSymbol* sym = cmpsyms(s->responseInfo->name, s->responseInfo->nameLength,
                               static_cast<CmpContext*>(s->compilerContext));
      if (sym && sym->type == 'n') r->computed[k] = sym;
    }
  }
  bindRequired(s, r);
  bindWeights(s, r);
  if (r->group) xvgete(r->group);
}

// The current observation's role values (missing where a role has none).
void readRoles(Roles* r) {
  if (r->group) xyvget(r->group, nullptr);
  for (int k = 0; k < kRoles; k++) {
    r->value[k] = qorMissing();
    if (r->bound[k]) r->value[k] = r->buffer[k];
    else if (r->computed[k] && r->computed[k]->value) r->value[k] = *static_cast<double*>(r->computed[k]->value);
  }
  for (int32_t c = 0; c < r->required; c++)
    if (CmpSymbol* sym = r->requiredComputed[c]) r->requiredBuffer[c] = sym->value ? *static_cast<double*>(sym->value) : qorMissing();
  for (int32_t k = 0; k < r->weights; k++)
    if (CmpSymbol* sym = r->weightComputed[k])
      r->weightBuffer[k] = sym->value ? *static_cast<double*>(sym->value) : qorMissing();
}

bool rolesComputed(const Roles& r) {
  for (int k = 0; k < kRoles; k++)
    if (r.computed[k]) return true;
  for (int32_t c = 0; c < r.required; c++)
    if (r.requiredComputed[c]) return true;
  for (int32_t k = 0; k < r.weights; k++)
    if (r.weightComputed[k]) return true;
  return false;
}

}  // namespace tvl_data

namespace {

// The response is levelled and no CLASS variable: its distinct values, read
// in a pass of their own, ascending.
TvlResponseLevels* ownLevels(TvlProcState* s, Roles* r) {
  LevelizeHandle* h = &s->levelizer;
  int32_t capacity = 16, n = 0;
  double* values = groupNew<double>(s, capacity);
  if (h->iterInit && h->iterInit(h) != 0) return nullptr;
  while (h->iterNext && h->iterNext(h)) {
    zlevrgd(h, nullptr, nullptr, nullptr);  // the program runs for the observation
    readRoles(r);
    const double y = r->value[kResponse];
    if (qorIsMissing(y)) continue;
    double* at = std::lower_bound(values, values + n, y);
    if (at < values + n && *at == y) continue;
    if (n == capacity) {
      double* wider = groupNew<double>(s, 2 * (int64_t)capacity);
      std::memcpy(wider, values, sizeof(double) * (size_t)n);
      at = wider + (at - values);
      values = wider;
      capacity *= 2;
    }
    std::memmove(at + 1, at, sizeof(double) * (size_t)(values + n - at));
    *at = y;
    n++;
  }
  TvlResponseLevels* L = groupNew<TvlResponseLevels>(s, 1);
  L->count = n;
  L->values = values;
  L->texts = groupNew<char*>(s, n);
  char text[64];
  for (int32_t i = 0; i < n; i++) {
    const int len = std::snprintf(text, sizeof text, "%.15g", values[i]);
    L->textWidth = std::max(L->textWidth, len);
  }
  for (int32_t i = 0; i < n; i++) {
    L->texts[i] = groupNew<char>(s, L->textWidth + 1);
    std::memset(L->texts[i], ' ', (size_t)L->textWidth);
    const int len = std::snprintf(text, sizeof text, "%.15g", values[i]);
    std::memcpy(L->texts[i], text, (size_t)len);
  }
  return L;
}

// Text without its leading and trailing blanks.
void trimmed(const char* text, int32_t length, const char** from, int32_t* n) {
  int32_t a = 0, b = length;
  while (a < b && text[a] == ' ') a++;
  while (b > a && text[b - 1] == ' ') b--;
  *from = text + a;
  *n = b - a;
}

// The level of a binary response that EVENT='text' or REF='text' names, -1
// when none has that text.
int32_t namedLevel(const TvlProcState* s, const char* given, int32_t length) {
  const TvlResponseDesc* d = s->response;
  const char* want = nullptr;
  int32_t wanted = 0;
  trimmed(given, length, &want, &wanted);
  for (int32_t i = 0; i < d->levelCount; i++) {
    const char* text = d->classVar ? d->classVar->levelTexts[i] : d->ownLevels ? d->ownLevels->texts[i] : nullptr;
    const int32_t width = d->classVar ? d->classVar->formatWidth : d->ownLevels ? d->ownLevels->textWidth : 0;
    if (!text) continue;
    const char* have = nullptr;
    int32_t n = 0;
    trimmed(text, width, &have, &n);
    if (n == wanted && std::memcmp(have, want, (size_t)n) == 0) return i;
  }
  return -1;
}

// The binary order flag: adjusted for the event level once per group.
int16_t binaryOrderFlag(TvlProcState* s) {
  TvlResponseDesc* d = s->response;
  if (d->orderAdjusted) return d->orderFlag;
  int32_t flag = s->responseInfo && s->responseInfo->descending ? 1 : 0;
  const int32_t event = s->responseInfo ? s->responseInfo->event : -2;
  const TvlResponseInfo* info = s->responseInfo;
  const int32_t named = event == -3 ? namedLevel(s, info->eventText, info->eventLength) : -1;
  // REF= without EVENT=: the event is the other level (the flag is the
  // event's level: the response is 1 at it).
  const int32_t reference = info && event == -2 ? info->reference : -2;
  const int32_t referenceLevel = reference == -3 ? namedLevel(s, info->referenceText, info->referenceLength)
                                 : reference == -1 ? 0
                                                   : -1;
  if (named >= 0) flag = named;
  else if (event == -1) flag = 1;
  else if (event != -2) flag = flag == 0 ? 1 : flag == 1 ? 0 : flag - 1;
  else if (referenceLevel == 0 || referenceLevel == 1) flag = 1 - referenceLevel;
  d->orderFlag = (int16_t)flag;
  d->orderAdjusted = 1;
  return d->orderFlag;
}

// The level of the observation's levelled response, -1 when it has none.
int32_t responseLevel(TvlProcState* s, const Roles& r) {
  const TvlResponseDesc* d = s->response;
  if (!d) return -1;
  if (d->classVar) return s->levelizer.levels ? s->levelizer.levels[d->classPosition] : -1;
  const TvlResponseLevels* L = d->ownLevels;
  const double y = r.value[kResponse];
  if (!L || qorIsMissing(y)) return -1;
  const double* at = std::lower_bound(L->values, L->values + L->count, y);
  return at < L->values + L->count && *at == y ? (int32_t)(at - L->values) : -1;
}

void setSummaryLabel(TvlProcState* s, TvlDistSummary* d) {
  std::memset(d->label, ' ', sizeof d->label - 1);
  d->label[sizeof d->label - 1] = 0;
  char text[128];
  int64_t n = xpmstr(text, sizeof text, kCatalog, 110 + d->distCode);
  if (d->distCode == 10) n = xpsstr(text, sizeof text, "t (%-8g df)", s->tDf);
  n = std::max<int64_t>(0, std::min<int64_t>(n, (int64_t)sizeof d->label - 1));
  std::memcpy(d->label, text, (size_t)n);
}

// A summary made during the pass (a distribution met by observation).
TvlDistSummary* appendSummary(TvlProcState* s, int32_t code) {
  TvlDistTable* t = s->distTable;
  TvlDistSummary* d = &t->summaries[t->count];
  d->distCode = code;
  tvlSummaryFlags(code, s->censorSymbol != nullptr, &d->familyFlag, &d->scaleFlag);
  if (d->scaleFlag) t->scaleParameterOf[code - 1] = t->scaleParameterCount++;
  if (d->scaleFlag) s->scaleParameter++;
  setSummaryLabel(s, d);
  t->summaryOf[code - 1] = t->count++;
  return d;
}

// The single summary made before the pass.
void singleSummary(TvlProcState* s) {
  TvlDistTable* t = s->distTable;
  const int32_t code = s->distCode;
  TvlDistSummary* d = &t->summaries[0];
  d->distCode = code;
  int16_t family = 0, scale = 0;
  tvlSummaryFlags(code, s->censorSymbol != nullptr, &family, &scale);
  d->familyFlag = family;
  const TvlFamilyProgram* f = s->familyProgramRec;
  const bool noScale = s->computationalOptions && f && f->flags[0] && !f->flags[4];
  const bool scaleCode = code == 1 || code == 5 || code == 6 || code == 7 || code == 10 || code == 11 || code == 12;
  if (!noScale && (scaleCode || s->scaleSymbolEntry || (f && f->flags[5]))) {
    d->scaleFlag = 1;
    if (code >= 1 && code <= TVL_DIST_CODES) t->scaleParameterOf[code - 1] = 0;
    t->scaleParameterCount = 1;
  }
  setSummaryLabel(s, d);
  t->count = 1;
  if (code >= 1 && code <= TVL_DIST_CODES) {
    t->summaryOf[code - 1] = 0;
    t->groupLevelOf[code - 1] = 0;
  }
}

void makeDistTable(TvlProcState* s) {
  TvlDistTable* t = groupNew<TvlDistTable>(s, 1);
  t->capacity = TVL_DIST_CODES;
  for (int32_t k = 0; k < TVL_DIST_CODES; k++) t->summaryOf[k] = t->scaleParameterOf[k] = t->groupLevelOf[k] = -1;
  t->summaries = groupNew<TvlDistSummary>(s, TVL_DIST_CODES + 1);
  s->distTable = t;
  if (!s->byobsDistSymbol) singleSummary(s);
}

// The text of a variable for a message: its length and name.
struct Name {
  int32_t length = 0;
  const char* text = "";
};
Name variableName(TvlProcState* s, int32_t number) {
  static thread_local QorVarDesc d;
  std::memset(&d, 0, sizeof d);
  Name n;
  if (s->inputData && number > 0 && xvname(s->inputData, number, &d) == 0 && d.name) {
    n.length = d.nameLength;
    n.text = d.name;
  }
  return n;
}

// The log note of the reasons that excluded observations, wrapped at the
// line width.
void logExclusions(TvlProcState* s) {
  const TvlExclusionCounts* x = s->exclusionCounts;
  const int32_t width = 100;
  char line[1024];
  int64_t length = xpmstr(line, sizeof line, kCatalog, 511);
  length = std::max<int64_t>(0, std::min<int64_t>(length, 512));
  bool first = true;
  for (int32_t i = 0; i <= 18; i++) {
    if (x->count[i] <= 0) continue;
    char text[256];
    int64_t n = xpmstr(text, sizeof text, kCatalog, 514 + i);
    n = std::max<int64_t>(0, std::min<int64_t>(n, 255));
    const int64_t joint = first ? 1 : 2;
    if (!first && length + joint + n + 1 > width) {
      xpslog("%3z%*s.", (int32_t)length, line);
      length = xpmstr(line, sizeof line, kCatalog, 512);
      length = std::max<int64_t>(0, std::min<int64_t>(length, 512));
      first = true;
    }
    if (first) line[length++] = ' ';
    else {
      line[length++] = ',';
      line[length++] = ' ';
    }
    std::memcpy(line + length, text, (size_t)n);
    length += n;
    first = false;
  }
  xpslog("%3z%*s.", (int32_t)length, line);
}

// Room for the design row's columns that may be nonzero: one per effect.
constexpr int32_t kRowColumns = 256;

// Every observation's outcome: one pass of the group.
struct Pass {
  TvlProcState* s;
  LevelizeHandle* h;
  LevelizeModel* fixed;
  Roles roles;
  int64_t p;
  double* row;
  TvlExclusionCounts* x;
  // The model of the observation's last levelization (null before its first).
  const LevelizeModel* previous;
  // The columns of the design row that may be nonzero, and the response's.
  int32_t columns[kRowColumns];
  // Whether the values in hand after one model serve the next, by pair of
  // models: the pass keeps its models, so each pair is asked once.
  struct Alike {
    const LevelizeModel* from;
    const LevelizeModel* to;
    bool serves;
  } alike[8];
  int32_t alikeCount;
  // Used events/trials observations whose events or trials are not whole.
  int64_t fractional = 0;
  // The rows levelized ahead on the threads (null: none), and whether they
  // hold the row in hand.
  TvlRowsAhead* ahead = nullptr;
  bool held = false;
};

// Closes the rows levelized ahead on every way out of the pass (a step that
// ends in the middle of it has closed them already).
struct AheadGuard {
  Pass& P;
  ~AheadGuard() {
    tvlRowsAheadClose(P.s->rowsAhead);
    P.ahead = nullptr;
  }
};

// The place of a model among the row's models, as the rows ahead hold them.
int32_t aheadModel(const Pass& P, const LevelizeModel* m) {
  const TvlProcState* s = P.s;
  if (m == s->subjectModel) return TVL_AHEAD_SUBJECT;
  if (m == s->groupModel) return TVL_AHEAD_GROUP;
  if (m == s->gSideModel) return TVL_AHEAD_GSIDE;
  if (m == s->rSideModel) return TVL_AHEAD_RSIDE;
  return TVL_AHEAD_FIXED;
}

// Whether the handle's values after model `from` serve model `to`.
bool valuesServe(Pass& P, const LevelizeModel* from, const LevelizeModel* to) {
  for (int32_t k = 0; k < P.alikeCount; k++)
    if (P.alike[k].from == from && P.alike[k].to == to) return P.alike[k].serves;
  const bool serves = zlevRowValuesAlike(from, to) != 0;
  if (P.alikeCount < 8) P.alike[P.alikeCount++] = {from, to, serves};
  return serves;
}

// The observation levelized for model m: the models of a row share its
// variables, so a later one is evaluated from the levels and values the
// first one found (its fetch counted as made) wherever they serve.
uint32_t levelizeRow(Pass& P, LevelizeModel* m) {
  if (P.held) {
    P.previous = m;
    return tvlRowsAheadModel(P.ahead, aheadModel(P, m));
  }
  P.h->model = m;
  uint32_t flags = 0;
  if (P.previous && tvlRowCopyRepeats(P.s, P.h, P.previous) && valuesServe(P, P.previous, m) &&
      zlevrgdAlike(P.h, &flags))
    tvlRowCopyTakeRepeat(P.s);
  else
    flags = zlevrgd(P.h, nullptr, nullptr, nullptr);
  P.previous = m;
  return flags;
}

// Levelizes a random-effect or subject model for the observation: 0 usable,
// 1 excluded by a design fault of the model, 2 excluded for a missing value.
int32_t levelizeSide(Pass& P, LevelizeModel* m) {
  uint32_t flags = levelizeRow(P, m);
  if ((flags & ZLEV_OBS_RESPONSE) && P.s->levelledResponse) flags = (uint32_t)tvldmsy(P.s, P.h);
  if (m == P.s->gSideModel) tvlSmoothTake(P.s, P.h);
  P.h->model = P.fixed;
  if (flags & ZLEV_OBS_DESIGN) return 1;
  if (flags & ZLEV_OBS_UNUSABLE) return 2;
  return 0;
}


// UTOBS of data without subjects: one subject holding every used
// observation, a record (UTDATA record number, position, observation number)
// per used observation; an observation missing only its response takes a
// position but writes no record.
int32_t indexInDataOrder(TvlProcState* s, int64_t read) {
  s->indexRecordLength = 3;
  s->indexRecord = groupNew<double>(s, 3);
  if (tvlutOpenIndex(s) != 0) return 6;
  TvlRecordRun index;
  if (tvlutRunBegin(s, &index, s->utilFiles->indexMember, 0, 8 * 3) != 0) return 6;
  int64_t record[3] = {0, 0, 0};
  int64_t r = 0, position = 0;
  for (int64_t f = 0; f < read; f++) {
    const int32_t status = s->obsStatus[f];
    if (status & TVL_OBS_USED) {
      record[0] = r;
      record[1] = position++;
      record[2] = s->recordObservations[r];
      if (tvlutRunPut(&index, record) != 0) return 6;
      r++;
    } else if (status == TVL_OBS_RESPONSE_MISSING) {
      position++;
    }
  }
  return tvlutRunEnd(&index) != 0 ? 6 : 0;
}

// The program values that go with each record: the data variables the
// programming statements refer to, then _N_; their area is padded to 8 bytes.
void programValueList(TvlProcState* s) {
  CmpContext* c = static_cast<CmpContext*>(s->compilerContext);
  s->programValueCount = 0;
  s->programValueLength = 0;
  s->programValueSymbols = nullptr;
  if (!c || !s->inputData) return;
  CmpSymbol** vector = nullptr;
  int32_t count = 0;
  cmppdv(s->inputData, &vector, &count, c);
  CmpSymbol* n = cmpsyms("_N_", 3, c);
  const bool withN = n && n->used && n->value && n->type == 'n';
  CmpSymbol** list = groupNew<CmpSymbol*>(s, count + 1);
  int32_t k = 0;
  int64_t bytes = 0;
  for (int32_t i = 0; i < count; i++) {
    CmpSymbol* sym = vector[i];
    if (!sym || !sym->used || !sym->value) continue;
    list[k++] = sym;
    bytes += sym->type == 'c' ? sym->size : 8;
  }
  if (withN) {
    list[k++] = n;
    bytes += 8;
  }
  s->programValueCount = k;
  s->programValueLength = (bytes + 7) / 8 * 8;
  s->programValueSymbols = list;
  // No data variable the program uses: its runs need no data vector (a bound
  // one would be read from the data set's current row, which a later pass
  // over the data set leaves at its end).
  if (k == 0) cmppdv(nullptr, nullptr, nullptr, c);
}

}  // namespace

struct TvlRoleReader {
  Roles roles;
};

TvlRoleReader* tvlRoleReaderOpen(TvlProcState* s) {
  TvlRoleReader* r = groupNew<TvlRoleReader>(s, 1);
  bindRoles(s, &r->roles);
  return r;
}

void tvlRoleReaderRead(TvlRoleReader* r, TvlRoleValues* out) {
  readRoles(&r->roles);
  const double* v = r->roles.value;
  out->response = v[kResponse];
  out->trials = r->roles.present[kTrials] ? v[kTrials] : 1.0;
  out->weight = r->roles.present[kWeight] ? v[kWeight] : 1.0;
  out->freq = r->roles.present[kFreq] ? v[kFreq] : 1.0;
  out->offset = r->roles.present[kOffset] ? v[kOffset] : 0.0;
}

int32_t tvlEffectCells(const LevelizeModel* m, bool levelsOnly) {
  int32_t cells = 0;
  for (int32_t e = 0; m && e < m->effectCount; e++)
    cells += !levelsOnly && m->effects[e].classCount > 0 && m->effects[e].contCount > 0 ? 2 : 1;
  return cells;
}

void tvlPutEffectCells(const LevelizeModel* m, bool levelsOnly, double* cell) {
  for (int32_t e = 0; m && e < m->effectCount; e++) {
    const LevelizeEffect& eff = m->effects[e];
    const LevelizeEffectValue& v = m->effectValues[e];
    if (levelsOnly) *cell++ = eff.classCount > 0 ? (double)v.level : 0.0;
    else if (eff.classCount > 0 && eff.contCount > 0) {
      *cell++ = (double)v.level;
      *cell++ = v.value;
    } else {
      *cell++ = eff.classCount > 0 ? (double)v.level : eff.contCount > 0 ? v.value : 1.0;
    }
  }
}

void tvlGetEffectCells(LevelizeModel* m, bool levelsOnly, const double* cell) {
  for (int32_t e = 0; m && e < m->effectCount; e++) {
    const LevelizeEffect& eff = m->effects[e];
    LevelizeEffectValue& v = m->effectValues[e];
    v.value = 1.0;
    v.level = 0;
    if (levelsOnly) v.level = (int64_t)*cell++;
    else if (eff.classCount > 0 && eff.contCount > 0) {
      v.level = (int64_t)*cell++;
      v.value = *cell++;
    } else if (eff.classCount > 0) {
      v.level = (int64_t)*cell++;
    } else {
      v.value = *cell++;
    }
  }
}

namespace {

// The record layout: CLASS levels, continuous values, the G-side effects'
// cells, the subject and group effects' levels, then the roles.
void recordLayout(TvlProcState* s, const LevelizeModel* fixed, int32_t required) {
  int32_t cells = fixed->classCount + fixed->contCount;
  s->recordGSide = s->gSideModel ? cells : -1;
  cells += tvlEffectCells(s->gSideModel, false);
  s->recordSubject = s->subjectModel ? cells : -1;
  cells += tvlEffectCells(s->subjectModel, true);
  s->recordGroup = s->groupModel ? cells : -1;
  cells += tvlEffectCells(s->groupModel, true);
  s->recordRSide = s->rSideModel ? cells : -1;
  cells += tvlEffectCells(s->rSideModel, true);
  s->recordResponse = cells++;
  s->recordTrials = s->eventsTrials ? cells++ : -1;
  s->recordWeight = s->haveWeight ? cells++ : -1;
  s->recordFreq = s->haveFreq ? cells++ : -1;
  s->recordOffset = s->haveOffset ? cells++ : -1;
  s->recordRequired = required > 0 ? cells : -1;
  cells += required;
  s->recordWeights = s->weightVarCount > 0 ? cells : -1;
  cells += s->weightVarCount;
  cells = tvlSmoothCells(s, cells);
  s->recordCells = cells;
  programValueList(s);
  s->dataRecordLength = 8 * (int64_t)cells + s->programValueLength;
  s->dataRecord = groupNew<double>(s, s->dataRecordLength / 8);
  s->recordsWritten = 0;
}

void copyProgramValues(const TvlProcState* s, char* area) {
  for (int32_t i = 0; i < s->programValueCount; i++) {
    const CmpSymbol* sym = s->programValueSymbols[i];
    const int32_t n = sym->type == 'c' ? sym->size : 8;
    std::memcpy(area, sym->value, (size_t)n);
    area += n;
  }
}
}  // namespace

void tvlSummaryFlags(int32_t code, bool censored, int16_t* familyFlag, int16_t* scaleFlag) {
  *familyFlag = *scaleFlag = 0;
  switch (code) {
    case 1: case 5: case 6: case 7: case 11: case 12:
      *familyFlag = *scaleFlag = 1;
      break;
    case 2: case 3: case 4: case 8:
      *familyFlag = 1;
      break;
    case 9:
      *familyFlag = censored ? 0 : 1;
      break;
    case 10: case 13:
      *scaleFlag = 1;
      break;
    default:
      break;
  }
}

namespace {

int32_t dataPass(TvlProcState* s);

}  // namespace

extern "C" int32_t tvldata(TvlProcState* s) {
  const int32_t rc = dataPass(s);
  // The later reads may be of other data sets, and the fit's runs are its own.
  if (LevelizeModel* fixed = s->levelizer.model) zlevKeepRowLevels(fixed, 0);
  tvlRowCopyEnd(s);
  return rc;
}

namespace {

int32_t dataPass(TvlProcState* s) {
  LevelizeHandle* h = &s->levelizer;
  LevelizeModel* fixed = h->model;
  if (!fixed) return 1;
  // Set-up 1. The previous compilation ends; the response sums start anew.
  if (CmpContext* c = static_cast<CmpContext*>(s->compilerContext)) cmpexi(1, 0, 0, c);
  s->eventsTotal = s->trialsTotal = 0;
  s->responseMean = s->responseSsTotal = s->offsetTotal = s->logWeightSum = 0;
  s->trialsForcedNoted = 0;
  if (s->response) s->response->orderAdjusted = 0;
  // The fit's per-group areas of the previous group went with its pool.
  s->subjX = s->obsMean = s->obsVarRoot = s->catSecond = nullptr;
  // The random-effect solutions are sized for a group's subjects: the next
  // group's fit starts without the previous group's.
  s->gamma = nullptr;
  s->linkGrid = nullptr;
  s->multinomialRec = nullptr;
  // The subject counts of the previous BY group died with its pool.
  s->subjectInfo = nullptr;
  s->loadBaseRow = nullptr;
  if (TvlSubjectIndex* x = s->subjectIndex) {
    x->levelCells = 0;
    x->cellScratch = x->subjectCounts = x->cellMaxima = nullptr;
    x->subjectFreq = nullptr;
    x->usedPerPrimaryLevel = x->usedOrMissingPerPrimaryLevel = nullptr;
    x->freqPerPrimaryLevel = nullptr;
    x->subjectSecondaryLevels = nullptr;
    x->secondaryLevels = 0;
    x->secondaryLevelOffset = 0;
  }
  // 2. The summaries.
  makeDistTable(s);
  Pass P{s, h, fixed, Roles(), fixed->columnCount, nullptr, nullptr, nullptr, {}, {}, 0, 0};
  bindRoles(s, &P.roles);
  // 3. The observations of the group.
  // Read through the levelization's callbacks, the group's rows are those
  // its copy holds (the read below starts from the first one either way).
  int64_t read = h->iterNext == TVLGetNext ? tvlRowCopyRows(s, h) : -1;
  if (read < 0) {
    read = 0;
    if (h->iterInit && h->iterInit(h) != 0) return 6;
    while (h->iterNext && h->iterNext(h)) read++;
  }
  if (read == 0) {
    tvlnote(tvlMainBuilder(s), 10, nullptr, 1);
    tvlRaise(s, s->byVarCount ? 108 : 1008);
    return 1;
  }
  // 4. Counters, status words, the response's own levels.
  s->nObsRead = read;
  s->exclusionCounts = P.x = groupNew<TvlExclusionCounts>(s, 1);
  s->obsStatus = groupNew<int32_t>(s, read);
  TvlSubjectPass subjects;
  tvlSubjectPassBegin(s, &subjects, read);
  const bool levelled = s->levelledResponse != 0;
  if (levelled && !s->response) s->response = tvlNew<TvlResponseDesc>();
  TvlResponseDesc* resp = levelled ? s->response : nullptr;
  if (resp && !resp->classVar) {
    resp->ownLevels = ownLevels(s, &P.roles);
    if (!resp->ownLevels) return 6;
    resp->levelCount = resp->ownLevels->count;
    resp->levelValues = groupNew<double>(s, resp->levelCount);
    if (s->distCode == 4 && resp->levelCount != 2) {
      const Name n = variableName(s, s->responseInfo ? s->responseInfo->variable : 0);
      xpmlog(kCatalog, 25, n.length, n.text);
      tvlRaise(s, s->byVarCount ? 108 : 1008);
      return 1;
    }
  }
  if (resp && resp->levelValues) std::fill(resp->levelValues, resp->levelValues + resp->levelCount, 0.0);
  // 6. The crossproducts of the design row bordered by the response.
  const int64_t p = P.p;
  int64_t k = p;
  if (s->distCode == 14 && resp) k = s->cumulative ? p + resp->levelCount - 2 : p * (resp->levelCount - 1);
  s->fixedXpxLength = p * (p + 1) / 2;
  s->designColumns = k;
  s->fixedCrossLength = (k + 1) * (k + 2) / 2;
  tvlCrossproductGuard(s, k);
  // The crossproduct is over the unexpanded row: the multinomial expansion is
  // the fit's.
  const int64_t crossLength = (p + 1) * (p + 2) / 2;
  s->fixedXpx = groupNew<double>(s, crossLength);
  P.row = groupNew<double>(s, p + 1);
  // The column sums and sums of squares that standardize the columns.
  s->columnSums = s->centering || s->stdCoef ? groupNew<double>(s, 2 * p) : nullptr;
  // The covariate means of the post-fit statements (a variable met only in
  // interactions has no design column of its own to average).
  s->covariateSums = groupNew<double>(s, 2 * (int64_t)fixed->contCount);
  for (int32_t j = 0; j < 2 * fixed->contCount; j++) s->covariateSums[j] = 0;
  // 4, 5. The record, and UTDATA with one record per observation read: the
  // used observations' records first, zero records after them (written when
  // the pass has written the others).
  recordLayout(s, fixed, P.roles.required);
  s->recordObservations = groupNew<int64_t>(s, read);
  if (tvlutOpenData(s) != 0) return 6;
  TvlRecordRun records;
  if (tvlutRunBegin(s, &records, s->utilFiles->dataMember, 0, s->dataRecordLength) != 0) return 6;
  // 9. Totals, then the second read.
  if (s->logNote) xpmlog(kCatalog, 343);
  s->nObsUsed = 0;
  s->usedFreqSum = s->weightedUsedFreqSum = s->freqSumRead = 0;
  s->maxFreq = 1;
  s->currentScale = 1;
  s->minResponseRatio = HUGE_VAL;
  s->maxResponseRatio = -HUGE_VAL;
  TvlDistTable* table = s->distTable;
  const bool byObsDist = s->byobsDistSymbol != nullptr;
  const int32_t trialsNumber = roleVariable(s, kTrials);
  const TvlUserProgramFlags* prog = s->userProgramFlags;
  const bool binomialNote = byObsDist && s->symTrials && prog && prog->referencesVarianceOnly && !prog->assignsVariance;
  bool binomialNoted = false;
  // The records and crossproducts hold the continuous values as read.
  const uint8_t savedFlags = fixed->flags;
  fixed->flags |= QOR_LEV_NO_STANDARDIZE;
  if (h->iterInit && h->iterInit(h) != 0) {
    fixed->flags = savedFlags;
    return 6;
  }
  P.ahead = tvlRowsAheadOpen(s, P.roles, read);
  AheadGuard closeAhead{P};
  int64_t f = 0;
  for (; f < read && h->iterNext && h->iterNext(h); f++) {
    P.held = tvlRowsAheadRow(P.ahead, f) != 0;
    int32_t status = TVL_OBS_USED;
    bool excluded = false;
    int32_t levelized = 0, missingModels = 0;
    double m = 1;
    P.previous = nullptr;
    auto exclude = [&](int32_t bit, int32_t reason) {
      status |= bit;
      if (reason >= 0) P.x->count[reason]++;
      excluded = true;
    };
    // 4, 5. The subject and group models.
    for (int g = 0; g < 2; g++) {
      LevelizeModel* side = g == 0 ? s->subjectModel : s->groupModel;
      if (!side) continue;
      levelized++;
      const int32_t r = levelizeSide(P, side);
      if (r == 1) {
        status = (status & ~(TVL_OBS_USED | TVL_OBS_SUBJECT)) | TVL_OBS_SUBJECT;
        P.x->count[3 + g]++;
        excluded = true;
      } else if (r == 2) {
        excluded = true;
        missingModels++;
      } else if (g == 0) {
        tvlSubjectPassObserve(s, &subjects, f, &status);
      }
    }
    // 6. The main model, then the roles in their order.
    uint32_t flags = levelizeRow(P, fixed);
    if (flags && levelled) flags = (uint32_t)tvldmsy(s, h);
    levelized++;
    if (P.held) tvlRowsAheadRoles(P.ahead, &P.roles);
    else readRoles(&P.roles);
    double* v = P.roles.value;
    int32_t level = levelled ? responseLevel(s, P.roles) : -1;
    const bool responseMissing = levelled ? level < 0 : qorIsMissing(v[kResponse]);
    if (flags & ZLEV_OBS_DESIGN) exclude(TVL_OBS_DESIGN, 1);
    else if (flags & ZLEV_OBS_UNUSABLE) {
      excluded = true;
      missingModels++;
    }
    const double w = P.roles.present[kWeight] ? v[kWeight] : 1.0;
    if (P.roles.present[kWeight] && (qorIsMissing(w) || w <= 0)) exclude(TVL_OBS_WEIGHT, qorIsMissing(w) ? 6 : 5);
    double n = P.roles.present[kTrials] ? v[kTrials] : qorMissing();
    if (P.roles.present[kTrials] && (qorIsMissing(n) || n == 0))
      exclude(TVL_OBS_INVALID_RESPONSE, qorIsMissing(n) ? 10 : 9);
    if (P.roles.present[kFreq]) {
      const double fr = v[kFreq];
      if (qorIsMissing(fr) || fr <= 0) {
        exclude(TVL_OBS_FREQ, qorIsMissing(fr) ? 8 : 7);
      } else {
        m = std::floor(fr);
        s->freqSumRead += m;
        s->maxFreq = std::max(s->maxFreq, m);
        if (m == 0) exclude(TVL_OBS_FREQ, 7);
      }
    }
    if (responseMissing) exclude(TVL_OBS_RESPONSE_MISSING, 0);
    // The level weights, then the observation weight.
    for (int32_t k = 0; k < P.roles.weights; k++) {
      const double lw = P.roles.weightBuffer[k];
      if (qorIsMissing(lw) || lw <= 0) {
        exclude(TVL_OBS_WEIGHT, qorIsMissing(lw) ? 6 : 5);
        break;
      }
    }
    // 7. The observation's distribution.
    int32_t code = s->distCode;
    TvlDistSummary* sum = &table->summaries[0];
    if (byObsDist) {
      int32_t dist = 0, link = 0;
      if (tvldaml(s, static_cast<CmpSymbol*>(s->byobsDistSymbol), static_cast<CmpSymbol*>(s->byobsLinkSymbol), &dist,
                  &link) != 0) {
        fixed->flags = savedFlags;
        (void)tvlutRunEnd(&records);
        return 1;
      }
      code = dist;
      if (code < 1 || code > TVL_DIST_CODES) code = TVL_DIST_CODES;
      sum = table->summaryOf[code - 1] < 0 ? appendSummary(s, code) : &table->summaries[table->summaryOf[code - 1]];
      // The binomial observations' variance takes the trials variable when
      // the program only reads _VARIANCE_: said once per group.
      if (code == 3 && binomialNote && !binomialNoted) {
        xpmlog(kCatalog, 585, static_cast<CmpSymbol*>(s->symTrials)->name);
        binomialNoted = true;
      }
      if (code != 3 && trialsNumber > 0) {
        if (n != 1 && !s->trialsForcedNoted) {
          const Name t = variableName(s, trialsNumber);
          xpmlog(kCatalog, 586, t.length, t.text);
          s->trialsForcedNoted = 1;
        }
        n = 1;
      }
    }
    // 8. Trials not positive; the response as its level.
    if (P.roles.present[kTrials] && !qorIsMissing(n) && n <= 0) P.x->count[13]++;
    double y = v[kResponse];
    if (levelled && !responseMissing) {
      if (code == 14) y = level;
      else if (code == 4) y = binaryOrderFlag(s) ? level : 1 - level;
      else y = level;
    }
    // 9. The response checks and the constants.
    bool invalid = false;
    if (!responseMissing) {
      switch (code) {
        case 2: case 4: case 7: case 8: case 14:
          if (y < 0) {
            P.x->count[16]++;
            invalid = true;
          } else if (!excluded) {
            if (code == 2) sum->loglConstant -= m * w * zlgamma(y + 1);
            if (code == 8) sum->loglConstant += m * (zlgamma(w + y) - zlgamma(y + 1) - zlgamma(w));
            if (code == 7) sum->loglConstant -= m * zlgamma(y + 1);
          }
          break;
        case 3:
          if (P.roles.present[kTrials]) {
            if (y < 0) {
              P.x->count[16]++;
              invalid = true;
            } else if (!qorIsMissing(n) && y <= n) {
              if (!excluded) sum->loglConstant += m * w * (zlgamma(n + 1) - zlgamma(y + 1) - zlgamma(n - y + 1));
            } else if (!qorIsMissing(n) && y > n) {
              invalid = true;
              if (n > 0) P.x->count[13]++;
            }
          } else if (y < 0 || y > 1) {
            P.x->count[14]++;
            invalid = true;
          }
          break;
        case 5: case 6: case 11: case 13:
          if (y <= 0) {
            P.x->count[15]++;
            invalid = true;
          } else if (!excluded) {
            if (code == 6) sum->loglConstant -= m * 0.5 * (3 * std::log(y) + kLog2Pi);
            if (code == 11) y = std::log(y);
          }
          break;
        case 9:
          if (y < 0) {
            P.x->count[16]++;
            invalid = true;
          }
          break;
        case 12:
          if (y <= 0) {
            P.x->count[15]++;
            P.x->count[14]++;
            invalid = true;
          } else if (y >= 1) {
            P.x->count[14]++;
            invalid = true;
          }
          break;
        default:
          break;
      }
      if (invalid) {
        status |= TVL_OBS_INVALID_RESPONSE;
        excluded = true;
      } else if (!excluded) {
        const double t = s->cellT && !qorIsMissing(*s->cellT) ? *s->cellT : P.roles.present[kTrials] ? n : 1.0;
        const double ratio = y / (qorIsMissing(t) ? 1.0 : t);
        s->minResponseRatio = std::min(s->minResponseRatio, ratio);
        s->maxResponseRatio = std::max(s->maxResponseRatio, ratio);
      }
    }
    // 10. The offset.
    const double offset = P.roles.present[kOffset] ? v[kOffset] : 0.0;
    if (P.roles.present[kOffset] && qorIsMissing(offset)) exclude(TVL_OBS_DESIGN, 11);
    // 11. The design row bordered by the response.
    // Where the row may be nonzero, when the model says (-1 otherwise).
    int32_t nonzeros = -1;
    if (!excluded) {
      nonzeros = zlevrgxColumns(h, h->contValues, h->levels, P.row, P.columns, kRowColumns - 1);
      P.row[p] = s->linkCode == 1 && P.roles.present[kOffset] ? y - offset : y;
      if (nonzeros >= 0) P.columns[nonzeros++] = (int32_t)p;
    }
    // 12. The G-side and R-side models.
    for (LevelizeModel* side : {s->gSideModel, s->rSideModel}) {
      if (!side) continue;
      levelized++;
      const int32_t r = levelizeSide(P, side);
      if (r == 1) exclude(TVL_OBS_DESIGN, 2);
      else if (r == 2) {
        excluded = true;
        missingModels++;
      }
    }
    // 13. The required values: the first missing one excludes the observation.
    for (int32_t c = 0; c < P.roles.required; c++)
      if (qorIsMissing(P.roles.requiredBuffer[c])) {
        exclude(TVL_OBS_REQUIRED, 18);
        break;
      }
    if (!excluded) {
      // 14. A used observation.
      const double vw = m * w;
      sum->weightedFreqSum += m * w;
      if (resp && resp->levelValues && level >= 0 && level < resp->levelCount && (code == 4 || code == 14))
        resp->levelValues[level] += m;
      if (P.roles.present[kWeight] && s->reml) s->logWeightSum += m * std::log(w);
      if (s->eventsTrials) {
        s->eventsTotal += m * y;
        s->trialsTotal += m * n;
        if (y != std::floor(y) || n != std::floor(n)) P.fractional++;
      }
      sum->weightSum += vw;
      sum->responseSum += vw * y;
      sum->squareSum += vw * y * y;
      sum->usedCount++;
      sum->freqSum += m;
      s->offsetTotal += offset;
      if (nonzeros >= 0) zscpSparseAt(P.row, (int32_t)(p + 1), P.columns, nonzeros, s->fixedXpx, vw);
      else zscpSparse(P.row, (int32_t)(p + 1), s->fixedXpx, vw);
      // A zero column adds zeros (m is at least 1, and finite): the sums stay
      // as they are.
      if (double* sums = s->columnSums; sums && nonzeros >= 0 && std::isfinite(m)) {
        for (int32_t q = 0; q + 1 < nonzeros; q++) {
          const int32_t j = P.columns[q];
          const double x = P.row[j];
          if (x == 0.0) continue;
          sums[j] += m * x;
          sums[p + j] += m * x * x;
        }
      } else if (sums) {
        for (int64_t j = 0; j < p; j++) {
          const double x = P.row[j];
          if (x == 0.0 && std::isfinite(m)) continue;
          sums[j] += m * x;
          sums[p + j] += m * x * x;
        }
      }
      // The record, at the count of records written so far.
      double* rec = s->dataRecord;
      std::memset(rec, 0, (size_t)s->dataRecordLength);
      for (int32_t j = 0; j < fixed->classCount; j++) rec[j] = h->levels[j];
      for (int32_t j = 0; j < fixed->contCount; j++) {
        rec[fixed->classCount + j] = h->contValues[j];
        s->covariateSums[j] += m * h->contValues[j];
        s->covariateSums[fixed->contCount + j] += vw * h->contValues[j];
      }
      if (s->recordGSide >= 0) tvlPutEffectCells(s->gSideModel, false, rec + s->recordGSide);
      if (s->recordSubject >= 0) {
        tvlPutEffectCells(s->subjectModel, true, rec + s->recordSubject);
        tvlSubjectPassCells(s, &subjects, f, rec + s->recordSubject);
      }
      if (s->recordGroup >= 0) tvlPutEffectCells(s->groupModel, true, rec + s->recordGroup);
      if (s->recordRSide >= 0) tvlPutEffectCells(s->rSideModel, true, rec + s->recordRSide);
      rec[s->recordResponse] = y;
      if (s->recordTrials >= 0) rec[s->recordTrials] = n;
      if (s->recordWeight >= 0) rec[s->recordWeight] = w;
      if (s->recordFreq >= 0) rec[s->recordFreq] = m;
      if (s->recordOffset >= 0) rec[s->recordOffset] = offset;
      if (s->recordRequired >= 0)
        std::memcpy(rec + s->recordRequired, P.roles.requiredBuffer, sizeof(double) * (size_t)P.roles.required);
      if (s->recordWeights >= 0)
        std::memcpy(rec + s->recordWeights, P.roles.weightBuffer, sizeof(double) * (size_t)P.roles.weights);
      tvlSmoothRecord(s, rec);
      copyProgramValues(s, reinterpret_cast<char*>(rec + s->recordCells));
      if (tvlutRunPut(&records, rec) != 0) {
        fixed->flags = savedFlags;
        return 6;
      }
      tvlSubjectPassUsed(&subjects, f, s->recordsWritten, m);
      s->recordObservations[s->recordsWritten++] = f + 1;
    } else {
      status &= ~TVL_OBS_USED;
      if (levelized > 0 && missingModels == levelized) P.x->count[19]++;
    }
    s->obsStatus[f] = status;
  }
  // After the pass 1, 2.
  h->model = fixed;
  fixed->flags = savedFlags;
  if (s->recordsWritten < read) {
    const double* zero = groupNew<double>(s, s->dataRecordLength / 8);
    for (int64_t r = s->recordsWritten; r < read; r++)
      if (tvlutRunPut(&records, zero) != 0) return 6;
  }
  if (tvlutRunEnd(&records) != 0) return 6;
  for (int32_t i = 0; i < table->count; i++) {
    const TvlDistSummary& d = table->summaries[i];
    s->nObsUsed += d.usedCount;
    s->usedFreqSum += d.freqSum;
    s->weightedUsedFreqSum += d.weightedFreqSum;
  }
  if (byObsDist) {
    TvlDistSummary* totals = &table->summaries[table->count];
    totals->usedCount = s->nObsUsed;
    totals->freqSum = s->usedFreqSum;
  }
  if (!s->haveFreq) s->freqSumRead = (double)read;
  bool counted = false;
  for (int32_t i = 0; i <= 18; i++) counted = counted || P.x->count[i] > 0;
  // 3. Nothing usable: why each observation was left out comes first.
  if (s->nObsUsed == 0 || s->usedFreqSum == 0) {
    if (counted) logExclusions(s);
    tvloutm(s, 2);
    tvlnote(tvlMainBuilder(s), 10, nullptr, 1);
    tvlRaise(s, s->byVarCount ? 108 : 1008);
    return 1;
  }
  // 4, 5. The notes of the excluded observations.
  if (P.x->count[19] > 0) {
    xpmlog(kCatalog, 539, P.x->count[19]);
    tvlRaise(s, 4);
  }
  if (s->nObsUsed != read && counted) logExclusions(s);
  if (P.fractional > 0) xpmlog(839, 1465, P.fractional);
  // 6. The summaries' means and variances.
  for (int32_t i = 0; i < table->count; i++) {
    TvlDistSummary& d = table->summaries[i];
    s->responseSsTotal += d.squareSum;
    s->responseMean += d.responseSum;
    if (d.weightSum > s->singular) {
      const double mean = d.responseSum / d.weightSum;
      d.squareSum -= mean * d.responseSum;
      d.responseSum = mean;
    }
    // The variance estimate starts the scale: a distribution without one
    // can be fitted from a single observation (a binomial of many trials).
    if (d.freqSum <= 1 && d.scaleFlag) {
      xpmlog(kCatalog, 27, (int64_t)(i + 1));
      tvlRaise(s, 4);
      return 1;
    }
    d.responseVariance = d.squareSum / d.freqSum;
  }
  // 7.
  s->responseMean /= s->usedFreqSum;
  s->offsetTotal /= s->usedFreqSum;
  s->offsetMean = s->offsetTotal;
  // UTOBS in subject order; without subjects the used observations in data order.
  if (subjects.active) {
    const int32_t rc = tvlSubjectPassForm(s, &subjects, read);
    if (rc != 0) return rc;
  } else if (indexInDataOrder(s, read) != 0) {
    return 6;
  }
  // 8. The summaries and the fit set-up.
  return tvlDataSummaries(s);
}

}  // namespace
