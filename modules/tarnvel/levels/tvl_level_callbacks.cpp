// The callbacks the levelizer calls while it reads a BY group: the start of a
// pass, the values of one observation (after the compiled program ran for
// it), and the binding of the program's input variables to another data set
// that a pass reads in place of the input data.
#include <cstdarg>
#include <cstring>

#include "state/tvl_exit.h"
#include "levels/tvl_levels.h"
#include "levels/tvl_row_copy.h"
#include "names/tvl_names.h"
#include "state/tvl_step.h"
#include "qor/effects/levelize.h"
#include "qor/hypotheses/name_compare.h"
#include "qor/runtime/numeric_buffers.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/hkchar.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

// The state of the model being levelized (its back-pointer, set before the
// pass); the step's procedure slot for a model without one.
TvlProcState* stateOf(const LevelizeHandle* h) {
  if (h && h->model && h->model->levelFilterContext)
    return reinterpret_cast<TvlProcState*>((intptr_t)h->model->levelFilterContext);
  Gcb* g = qorGcb();
  return g && g->task ? static_cast<TvlProcState*>(g->task->procedureSlot) : nullptr;
}

CmpContext* compilerOf(const TvlProcState* s) { return s ? static_cast<CmpContext*>(s->compilerContext) : nullptr; }

// Runs the program for the current observation: a full run first in a pass,
// the fast run after it. A failing run ends the step.
void runProgram(TvlProcState* s) {
  CmpContext* c = compilerOf(s);
  if (!c || !s->dataReader) return;
  int32_t status;
  if (s->fullRun) {
    s->runResult1 = s->runResult2 = 0;
    status = cmprun(0, 0, 0, 0, 0, s->runDerivLevel, 0, 0, &s->runResult1, &s->runResult2, c);
    s->fullRun = 0;
  } else {
    status = cmpfrun(c);
  }
  if (status == 0) return;
  cmppxrc(status);
  if (status >= 3) tvlexit(QOR_RC_ERROR, 0, c);
}

// The variable a data-set symbol stands for, when the handle reads it as its
// weight or frequency.
bool isVariable(const LevelizeClassVar* v, const CmpSymbol* sym) {
  return v && v->hostVar && v->hostVar->name && zlevlsmCompareNameStr(v->hostVar->name, sym->name, 0) == 0;
}

// Points a model's variables at the descriptions of the same-named variables
// of the data set.
void rebind(LevelizeClassVar* vars, int32_t n, QorDataSet* ds, MemPool* pool, TvlProcState* s) {
  for (int32_t j = 0; j < n; j++) {
    const QorVarDesc* d = vars[j].hostVar;
    if (!d || d->number <= 0) continue;
    int32_t number = 0;
    if (xvfind(ds, d->name, d->nameLength, &number, 0) != 0) continue;
    QorVarDesc* mine = static_cast<QorVarDesc*>(vmalcp_handler(pool, sizeof(QorVarDesc), 0x3006));
    if (!mine) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
    if (xvname(ds, number, mine) == 0) vars[j].hostVar = mine;
  }
}

// The variables of a model that the program computes, found at its first
// fetch: after the levelizer's own fetch their values come from the
// program's symbols. The models of a step keep their variables, so each is
// looked at once.
struct ComputedVar {
  char letter;        // the GetVals letter whose array holds it: z, u, b, y, w or f
  int32_t slot;       // its place in that array
  int32_t classIndex;  // its place among the CLASS variables (formatted values), or -1
  const CmpSymbol* symbol;
  HostFormatObject* format;  // of a numeric CLASS variable with a format of its own
};

struct ComputedModel {
  const LevelizeModel* model;
  ComputedVar* vars;
  int32_t count;
};

}  // namespace

struct TvlComputedValues {
  enum { kModels = 8 };
  ComputedModel models[kModels];  // the fixed model and the four random-effect models
  int32_t modelCount;
  HostFormatObject* numberFormat;  // of the formatted numeric values
};

namespace {

const CmpSymbol* computedSymbol(const TvlProcState* s, const LevelizeClassVar* v) {
  const QorVarDesc* d = v ? v->hostVar : nullptr;
  return d && qorCmpIsComputedCode(d->number) ? cmpsymk(d->number, compilerOf(s)) : nullptr;
}

const ComputedModel* computedOf(TvlProcState* s, const LevelizeHandle* h) {
  TvlComputedValues* cv = s->computedValues;
  const LevelizeModel* m = h->model;
  if (!cv) {
    cv = s->computedValues = tvlNew<TvlComputedValues>();
    xfrfilet(nullptr, 0, "BEST12.", 7, &cv->numberFormat);
  }
  for (int32_t k = 0; k < cv->modelCount; k++)
    if (cv->models[k].model == m) return &cv->models[k];
  if (cv->modelCount == TvlComputedValues::kModels) return nullptr;
  ComputedModel* c = &cv->models[cv->modelCount++];
  c->model = m;
  c->vars = tvlNew<ComputedVar>(m->contCount + m->classCount + h->responseCount + 2);
  auto add = [&](char letter, int32_t slot, int32_t classIndex, const LevelizeClassVar* v) {
    const CmpSymbol* sym = computedSymbol(s, v);
    if (!sym) return;
    HostFormatObject* f = nullptr;
    const CmpSymbolAttributes* a = sym->attributes;
    if (classIndex >= 0 && sym->type == 'n' && a && a->formatName && a->formatNameLength > 0 &&
        xfrfilet(nullptr, 0, a->formatName, a->formatNameLength, &f) != 0)
      f = nullptr;
    c->vars[c->count++] = {letter, slot, classIndex, sym, f};
  };
  for (int32_t i = 0; i < m->contCount; i++) add('z', i, -1, &m->contVars[i]);
  int32_t nu = 0, nb = 0;
  for (int32_t j = 0; j < m->classCount; j++) {
    const QorVarDesc* d = m->classVars[j].hostVar;
    if (d && d->type == QOR_VAR_CHARACTER) add('b', nb++, j, &m->classVars[j]);
    else add('u', nu++, j, &m->classVars[j]);
  }
  for (int32_t i = 0; i < h->responseCount; i++) add('y', i, -1, &h->responses[i]);
  add('w', 0, -1, h->weightVars);
  add('f', 0, -1, h->freqVar ? h->freqVar : m->freqVar);
  return c;
}

// The value of a numeric symbol formatted with its own format or as the
// data's numbers are (BEST12.), right-aligned in width bytes.
void formatNumber(HostFormatObject* f, double x, char* out, int32_t width) {
  std::memset(out, ' ', (size_t)width);
  if (!f || width <= 0) return;
  HKChar wide[64];
  f->input = &x;
  f->inputSize = 8;
  f->output = wide;
  f->outputCapacity = 64;
  f->reserved = 0;
  f->outputLength = 0;
  if (f->routine(f) != 0) return;
  const int64_t n = f->outputLength < width ? f->outputLength : width;
  for (int64_t k = 0; k < n; k++) out[width - n + k] = (char)wide[k];
}

// Puts the program's values of the computed variables into the fetched arrays.
void fillComputed(TvlProcState* s, LevelizeHandle* h, const char* letters, void* const* out, size_t n) {
  const ComputedModel* cm = computedOf(s, h);
  if (!cm || cm->count == 0) return;
  const TvlComputedValues* cv = s->computedValues;
  auto argument = [&](char letter) -> void* {
    for (size_t k = 0; k < n; k++)
      if (letters[k] == letter) return out[k];
    return nullptr;
  };
  char** formatted = static_cast<char**>(argument('c'));
  const LevelizeModel* m = h->model;
  for (int32_t k = 0; k < cm->count; k++) {
    const ComputedVar& v = cm->vars[k];
    const bool character = v.symbol->type == 'c';
    const double x = character ? 0 : *static_cast<const double*>(v.symbol->value);
    const char* text = static_cast<const char*>(v.symbol->value);
    if (void* a = argument(v.letter)) {
      if (v.letter == 'b') {
        LevelizeCharValue& b = static_cast<LevelizeCharValue*>(a)[v.slot];
        std::memset(b.text, ' ', (size_t)b.length);
        std::memcpy(b.text, text, (size_t)(b.length < v.symbol->size ? b.length : v.symbol->size));
      } else if (!character) {
        static_cast<double*>(a)[v.slot] = x;
      }
    }
    if (formatted && v.classIndex >= 0) {
      const int32_t width = m->classVars[v.classIndex].formatWidth;
      char* to = formatted[v.classIndex];
      if (character) {
        std::memset(to, ' ', (size_t)width);
        std::memcpy(to, text, (size_t)(width < v.symbol->size ? width : v.symbol->size));
      } else {
        formatNumber(v.format ? v.format : cv->numberFormat, x, to, width);
      }
    }
  }
}

// Whether the CLASS response of the observation just fetched is missing (an
// all-blank text, a missing number), from its raw value when the fetch asked
// for the raw values of its type.
void noteResponseMissing(TvlProcState* s, LevelizeHandle* h, const char* letters, void* const* out, size_t n) {
  const TvlResponseDesc* r = s->response;
  const LevelizeModel* m = h->model;
  if (!r || !r->classVar || m != s->levelizer.model || r->classPosition < 0 || r->classPosition >= m->classCount)
    return;
  const QorVarDesc* d = m->classVars[r->classPosition].hostVar;
  if (!d) return;
  const bool character = d->type == QOR_VAR_CHARACTER;
  const char letter = character ? 'b' : 'u';
  void* values = nullptr;
  for (size_t k = 0; k < n; k++)
    if (letters[k] == letter) values = out[k];
  if (!values) return;
  int32_t slot = 0;
  for (int32_t j = 0; j < r->classPosition; j++)
    if (m->classVars[j].hostVar && (m->classVars[j].hostVar->type == QOR_VAR_CHARACTER) == character) slot++;
  if (character) {
    const LevelizeCharValue& c = static_cast<const LevelizeCharValue*>(values)[slot];
    s->responseValueMissing = c.length <= 0 || vzatl(' ', c.text, c.length) == 1;
  } else {
    s->responseValueMissing = qorIsMissing(static_cast<const double*>(values)[slot]);
  }
}

// The levelizer's fetch of every letter, then the program's values: what a
// kept row holds.
int32_t fetchWhole(TvlProcState* s, LevelizeHandle* h, const char* letters, void* const* out) {
  LevelizeFetchFn fetch = s->defaultFetch;
  if (!fetch || std::strlen(letters) != 7) return 0;
  const int32_t got = fetch(h, letters, out[0], out[1], out[2], out[3], out[4], out[5], out[6]);
  if (got) fillComputed(s, h, letters, out, 7);
  return got;
}

}  // namespace

void tvlReleaseComputedValues(TvlProcState* s) {
  TvlComputedValues* cv = s->computedValues;
  if (!cv) return;
  if (cv->numberFormat) xfrdel(cv->numberFormat);
  for (int32_t k = 0; k < cv->modelCount; k++)
    for (int32_t i = 0; i < cv->models[k].count; i++)
      if (HostFormatObject* f = cv->models[k].vars[i].format) xfrdel(f);
  s->computedValues = nullptr;
}

void tvlNameComputedVariables(TvlProcState* s, LevelizeModel* m) {
  CmpContext* c = compilerOf(s);
  bool any = false;
  auto name = [&](LevelizeClassVar* v) {
    QorVarDesc* d = v->hostVar;
    const int32_t code = d ? d->number : 0;
    const CmpSymbol* sym = qorCmpIsComputedCode(code) ? cmpsymk(code, c) : nullptr;
    if (!sym) return false;
    tvlsynm(sym, d, qorGcb()->sessionPool);
    d->number = code;
    if (d->formattedWidth <= 0) d->formattedWidth = sym->type == 'c' ? (int32_t)d->length : 12;
    return true;
  };
  for (int32_t i = 0; i < m->contCount; i++) name(&m->contVars[i]);
  for (int32_t j = 0; j < m->classCount; j++) {
    LevelizeClassVar* v = &m->classVars[j];
    if (!name(v)) continue;
    any = true;
    const QorVarDesc* d = v->hostVar;
    v->formatWidth = m->formatWidthOption == 0    ? 16
                     : m->formatWidthOption != -1 ? m->formatWidthOption
                                                  : d->formattedWidth;
  }
  if (!any) return;
  m->totalFormatWidth = m->maxFormatWidth = 0;
  for (int32_t j = 0; j < m->classCount; j++) {
    LevelizeClassVar* v = &m->classVars[j];
    v->bufferOffset = m->totalFormatWidth;
    m->totalFormatWidth += v->formatWidth;
    if (v->formatWidth > m->maxFormatWidth) m->maxFormatWidth = v->formatWidth;
  }
}

extern "C" {

int32_t TVLGetInit(LevelizeHandle* h) {
  TvlProcState* s = stateOf(h);
  if (s) tvlRowCopyRewind(s);
  // Only the fixed-effects model restarts the observation counter.
  if (s && h->model == s->levelizer.model)
    if (CmpContext* c = compilerOf(s))
      if (CmpSymbol* n = cmpsyms("_N_", 3, c))
        if (n->type == 'n' && n->value) *static_cast<double*>(n->value) = 0;
  QorDataSet* ds = h->source ? h->source->dataSet : nullptr;
  return ds && xbyrwnd(ds, 66) == 0 ? 0 : 1;
}

// The levelizer's own step to the next observation (the same for every
// step), for a handle whose state is not at hand.
static LevelizeIterFn g_levelizerNext = nullptr;

int32_t TVLGetNext(LevelizeHandle* h) {
  TvlProcState* s = stateOf(h);
  LevelizeIterFn next = s && s->defaultNext ? s->defaultNext : g_levelizerNext;
  const int32_t got = next ? next(h) : 0;
  if (s) {
    if (got) tvlRowCopyNext(s);
    else tvlRowCopyRowsEnd(s);
  }
  return got;
}

int32_t TVLRowsTaken(LevelizeHandle* h) {
  TvlProcState* s = stateOf(h);
  return s && tvlRowCopyTakeAll(s, h) ? 1 : 0;
}

int32_t TVLKeptRow(LevelizeHandle* h, int64_t k, const char* letters, void* const* out) {
  TvlProcState* s = stateOf(h);
  return s && s->rowCopy ? tvlRowCopyKeptRow(s, h, k, letters, out) : 0;
}

int32_t TVLKeptRows(LevelizeHandle* h, LevelizeKeptRows* view) {
  TvlProcState* s = stateOf(h);
  return s && s->rowCopy ? tvlRowCopyKeptRows(s, h, view) : 0;
}

int32_t TVLRowLevels(LevelizeHandle* h, int32_t* levels) {
  TvlProcState* s = stateOf(h);
  return s && s->rowCopy ? tvlRowCopyLevels(s, h, levels) : 0;
}

void TVLLevelsFound(LevelizeHandle* h, const int32_t* levels) {
  TvlProcState* s = stateOf(h);
  if (s && s->rowCopy) tvlRowCopyKeepLevels(s, h, levels);
}

int32_t TVLGetVals(LevelizeHandle* h, const char* letters, ...) {
  // Each letter takes the next out-argument.
  enum { kMax = 16, kShort = 5 };
  void* out[kMax];
  va_list ap;
  va_start(ap, letters);
  const size_t n = std::strlen(letters);
  for (size_t k = 0; k < n && k < kMax; k++) out[k] = va_arg(ap, void*);
  va_end(ap);
  // The fetch reads as many arguments as there are letters: the passes'
  // requests have five at most.
  const size_t passed = n <= kShort ? kShort : kMax;
  for (size_t k = n; k < passed; k++) out[k] = nullptr;
  TvlProcState* s = stateOf(h);
  const int32_t count = (int32_t)(n < (size_t)kMax ? n : (size_t)kMax);
  // A row kept from an earlier run of the program: its values as they were.
  if (s && s->rowCopy) {
    const int32_t copy = tvlRowCopyReplay(s, h, letters, out, count);
    if (copy == TVL_ROW_RUN) {
      tvlRowCopyFlush(s);
      runProgram(s);
    }
    if (copy != TVL_ROW_FETCH) {
      noteResponseMissing(s, h, letters, out, (size_t)count);
      return 1;
    }
  }
  const bool keep = s && tvlRowCopyRecording(s);
  if (s) {
    tvlRowCopyFlush(s);
    if (keep) tvlRowCopyRunStarts(s);
    runProgram(s);
    if (keep) tvlRowCopyRunEnds(s);
  }
  LevelizeFetchFn fetch = s ? s->defaultFetch : nullptr;
  if (!fetch) return 0;
  int32_t got = 0;
  if (keep && tvlRowCopyFetch(s, h, letters, out, count, TvlRowFetch{fetchWhole})) {
    got = 1;
  } else {
    got = passed == kShort
              ? fetch(h, letters, out[0], out[1], out[2], out[3], out[4])
              : fetch(h, letters, out[0], out[1], out[2], out[3], out[4], out[5], out[6], out[7], out[8], out[9],
                      out[10], out[11], out[12], out[13], out[14], out[15]);
    if (got) fillComputed(s, h, letters, out, (size_t)count);
  }
  if (got && s) noteResponseMissing(s, h, letters, out, (size_t)count);
  return got;
}

int32_t CheckOMData(LevelizeHandle* h, QorDataSet* ds) {
  TvlProcState* s = stateOf(h);
  CmpContext* c = compilerOf(s);
  if (!s || !c || !ds) return 1;
  CmpSymbol** vector = nullptr;
  int32_t count = 0;
  if (ds == s->inputData) {
    cmprslv(ds, c);
    cmppdv(ds, &vector, &count, c);
    s->dataReader = xoreadr(ds);
    return 0;
  }
  // The program's inputs from the input data set (the program may be bound
  // to another one still), looked up in the other one.
  cmprslv(s->inputData, c);
  cmppdv(s->inputData, &vector, &count, c);
  LevelizeModel* m = h->model;
  bool failed = false;
  for (int32_t k = 0; k < count; k++) {
    const CmpSymbol* sym = vector[k];
    if (!sym || sym->variable <= 0) continue;
    int32_t number = 0;
    if (xvfind(ds, sym->name, sym->length, &number, 0) != 0) {
      if (h->weightVars && isVariable(&h->weightVars[0], sym)) {
        h->weightVars = nullptr;
        h->weightCount = 0;
      } else if (isVariable(h->freqVar, sym) || (m && isVariable(m->freqVar, sym))) {
        h->freqVar = nullptr;
      } else {
        xpmlog(183, 110, sym->length, sym->name);
        failed = true;
      }
      continue;
    }
    QorVarDesc mine, theirs;
    std::memset(&mine, 0, sizeof mine);
    std::memset(&theirs, 0, sizeof theirs);
    if (xvname(s->inputData, sym->variable, &mine) != 0 || xvname(ds, number, &theirs) != 0 ||
        zlevlsmCompareNameStr(mine.name, theirs.name, 0) != 0) {
      failed = true;
      continue;
    }
    if (mine.type != theirs.type) {
      xpmlog(183, 111, sym->length, sym->name);
      failed = true;
    }
  }
  if (failed) return 1;
  // The program and the model read the found variables of the other data set.
  cmprslv(ds, c);
  cmppdv(ds, &vector, &count, c);
  s->dataReader = xoreadr(ds);
  MemPool* pool = s->byGroupPool ? s->byGroupPool : qorGcb()->sessionPool;
  if (m) {
    rebind(m->classVars, m->classCount, ds, pool, s);
    rebind(m->contVars, m->contCount, ds, pool, s);
  }
  if (h->weightVars) rebind(h->weightVars, 1, ds, pool, s);
  if (h->freqVar) rebind(h->freqVar, 1, ds, pool, s);
  return 0;
}

}  // extern "C"

void tvlInstallLevelCallbacks(TvlProcState* s) {
  LevelizeHandle* h = &s->levelizer;
  h->iterInit = nullptr;
  h->iterNext = nullptr;
  h->fetchValues = nullptr;
  // The levelizer's own reading stays under the program run.
  zlevInstallDefaults(h);
  s->defaultFetch = h->fetchValues;
  s->defaultNext = h->iterNext;
  g_levelizerNext = h->iterNext;
  h->iterInit = TVLGetInit;
  h->iterNext = TVLGetNext;
  h->fetchValues = TVLGetVals;
  h->rowLevels = TVLRowLevels;
  h->levelsFound = TVLLevelsFound;
  h->rowsTaken = TVLRowsTaken;
  h->keptRow = TVLKeptRow;
  h->keptRows = TVLKeptRows;
  if (s->haveSlice) h->marginsCheck = reinterpret_cast<void*>(&CheckOMData);
  if (s->inputData) CheckOMData(h, s->inputData);
}
