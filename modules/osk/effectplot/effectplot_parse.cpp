// The EFFECTPLOT statement into its plot request: option flags and slots with
// their defaults, the rules that tie options to the kind of fit, and the
// variables named in X=, SLICEBY=, PLOTBY= and Y= resolved against the
// levelized model.
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "effectplot/effectplot.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/parsed_effect.h"
#include "qor/parsed_statement.h"
#include "qor/posterior/stream_variates.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/status.h"

using efp::fatal;
using efp::flag;
using efp::note;

namespace {

// The two bounds are mirror images around one half: high is 1 minus low. efpParseStatement clamps
// alpha into this range, so a value of 0 or 1 never reaches the stored request.
const double kAlphaLow = 1.053671212772351e-8;
const double kAlphaHigh = 0.9999999894632878;

// Memory comes from the plot's pool, and a size of zero or less is raised to one byte so that a
// null result can mean nothing but exhaustion. Callers use the pointer unchecked and rely on that.
void* take(EffectPlotVars* v, int64_t bytes) {
  void* p = vmalcp_handler(v->pool, bytes < 1 ? 1 : bytes, 0x3006);
  if (!p) qorOutOfMemory();
  return p;
}

// The text a needs no terminator, since n gives its length. Case is ignored, and blanks padding
// the host name are cut first: "Age" with n = 3 matches a host name stored as "AGE   " with length
// 6. A missing descriptor or name matches nothing.
bool sameName(const char* a, size_t n, const QorVarDesc* d) {
  if (!d || !d->name) return false;
  size_t m = d->nameLength > 0 ? (size_t)d->nameLength : std::strlen(d->name);
  while (m > 0 && d->name[m - 1] == ' ') m--;
  if (m != n) return false;
  for (size_t i = 0; i < n; i++)
    if (std::toupper((unsigned char)a[i]) != std::toupper((unsigned char)d->name[i])) return false;
  return true;
}

// The variables an effect list entry names: (kind, index) with kind 0
// continuous, 1 CLASS; false when a name is no model variable.
struct NamedVar {
  int32_t isClass;
  int32_t index;
};
// Constructed and nested are set before any early return, so they can be tested even when the
// result is false. The callers do that: they report a constructed effect ahead of an unknown name.
// On false, out may already hold the names found before the failure.
bool namedVars(const LevelizeModel* m, const EffectSpec* e, std::vector<NamedVar>* out, bool* constructed,
               bool* nested) {
  *constructed = false;
  *nested = e->nestVars.count > 0;
  for (int32_t k = 0; k < e->crossVars.count; k++)
    if (e->crossVars.items[k] <= QOR_EFFECT_CONSTRUCTED_BASE) *constructed = true;
  if (!e->name || e->nameLength <= 0) return false;
  std::string part;
  const std::string name(e->name, (size_t)e->nameLength);
  // The index runs one past the end so that the last name is flushed as if a separator followed
  // it. In "A*B(C)" the names close at '*', '(' and ')', and the final pass finds part empty and
  // skips it. Blanks are dropped, so "A * B" reads the same.
  for (size_t i = 0; i <= name.size(); i++) {
    if (i < name.size() && name[i] != '*' && name[i] != '(' && name[i] != ')') {
      if (name[i] != ' ') part += name[i];
      continue;
    }
    if (part.empty()) continue;
    bool found = false;
    // Continuous variables are searched first, so a name present in both tables resolves as
    // continuous.
    for (int32_t j = 0; j < m->contCount && !found; j++)
      if (sameName(part.data(), part.size(), m->contVars[j].hostVar)) {
        out->push_back({0, j});
        found = true;
      }
    for (int32_t j = 0; j < m->classCount && !found; j++)
      if (sameName(part.data(), part.size(), m->classVars[j].hostVar)) {
        out->push_back({1, j});
        found = true;
      }
    if (!found) return false;
    part.clear();
  }
  return !out->empty();
}

// The model effect with exactly these variables, or -1.
int32_t matchingEffect(const LevelizeModel* m, const std::vector<NamedVar>& vars) {
  for (int32_t i = 0; i < m->effectCount; i++) {
    const LevelizeEffect& e = m->effects[i];
    // Copies and effects with eftCount above zero are passed over, so a plain variable list cannot
    // resolve to one of them.
    if (e.isCopy || e.eftCount > 0) continue;
    int32_t nc = 0, nk = 0;
    for (const NamedVar& nv : vars) (nv.isClass ? nk : nc)++;
    // Comparing the counts first keeps a subset from matching: A alone has one CLASS variable and
    // is turned away from A*B, which has two.
    if (e.contCount != nc || e.classCount != nk) continue;
    bool all = true;
    for (const NamedVar& nv : vars) {
      bool in = false;
      if (nv.isClass) {
        for (int32_t k = 0; k < e.classCount; k++) in = in || e.classVars[k] == nv.index;
      } else {
        for (int32_t k = 0; k < e.contCount; k++) in = in || e.contVars[k] == nv.index;
      }
      all = all && in;
    }
    if (all) return i;
  }
  return -1;
}

// Returns entry n, counted from zero, of the effect list in slot k. Null stands for an absent
// slot, a slot that is no list and an index past the end, so callers can test for the option and
// fetch it in one step.
const EffectSpec* firstEffect(const ParsedStatement* s, int32_t k, int32_t n = 0) {
  const OptionSlot* o = efp::slot(s, k);
  if (!o || !o->isList || o->list.count <= n || !o->items) return nullptr;
  return static_cast<EffectSpec* const*>(o->items)[n];
}

int32_t effectCount(const ParsedStatement* s, int32_t k) {
  const OptionSlot* o = efp::slot(s, k);
  return o && o->isList && o->items ? o->list.count : 0;
}

// The label of the single variable of an effect.
void singleLabel(const LevelizeModel* m, const LevelizeEffect* e, const char** label, int32_t* length) {
  const LevelizeClassVar* var = nullptr;
  if (e->classCount == 1 && e->contCount == 0) var = &m->classVars[e->classVars[0]];
  if (e->contCount == 1 && e->classCount == 0) var = &m->contVars[e->contVars[0]];
  if (efp::hasLabel(var)) {
    *label = var->hostVar->label;
    *length = var->hostVar->labelLength;
  }
}

// The request's effect for a parsed list entry: the matching model effect, or
// a new one-variable effect.
LevelizeEffect* resolve(EffectPlotVars* v, const EffectSpec* e, const std::vector<NamedVar>& vars) {
  // A model effect is returned by address, not copied, so writing to the result changes the model.
  // groupList makes its own copy before it stores values for this reason.
  const int32_t i = matchingEffect(v->model, vars);
  if (i >= 0) return &v->model->effects[i];
  // A main effect can be built from one variable alone. A crossing such as A*B has to exist in the
  // model already, or the caller gets null and reports the error.
  if (vars.size() != 1) return nullptr;
  LevelizeEffect* r = static_cast<LevelizeEffect*>(take(v, sizeof(LevelizeEffect)));
  AddMainEffect(v, r, vars[0].index, nullptr, v->pool, vars[0].isClass);
  (void)e;
  return r;
}

const char* optionText(int32_t k) {
  switch (k) {
    case 1: return "X=";
    case 2: return "SLICEBY=";
    case 3: return "PLOTBY=";
    default: return "Y=";
  }
}

// The five values of a continuous group or panel variable: midrange and
// half-range steps, or the statement's own list.
void continuousValues(EffectPlotVars* v, LevelizeEffect* e, const ParsedStatement* s, int32_t valuesSlot,
                      int32_t* owned, int32_t* width) {
  // The effect must have a continuous variable, because contVars[0] is read without a test.
  // groupList calls this only after counting exactly one.
  const LevelizeClassVar& c = v->model->contVars[e->contVars[0]];
  const OptionSlot* o = efp::slot(s, valuesSlot);
  double* values;
  int32_t n;
  // A list in the statement replaces the default values whole and may have any positive length;
  // the entries are copied as doubles in the order given, without sorting.
  if (o && o->isList && o->list.count > 0 && o->items) {
    n = o->list.count;
    values = static_cast<double*>(take(v, 8 * (int64_t)n));
    std::memcpy(values, o->items, 8 * (size_t)n);
    *owned = 1;
    *width = 12;
  } else {
    n = 5;
    values = static_cast<double*>(take(v, 8 * 5));
    // With center 10 and halfRange 4 the values are 6, 8, 10, 12 and 14, in ascending order for a
    // positive half-range.
    const double m = c.center, h = c.halfRange;
    const double at[5] = {m - h, m - h / 2, m, m + h / 2, m + h};
    std::memcpy(values, at, sizeof at);
    *owned = 2;
    *width = 5;
  }
  // This overwrites means and levelCount in the effect passed in, so that effect must not be one
  // the model still uses.
  e->means = values;
  e->levelCount = n;
}

bool sharesVariable(const LevelizeEffect* a, const LevelizeEffect* b, const LevelizeModel* m, const char** name,
                    int32_t* length) {
  // A null effect shares nothing, so callers may pass axes that were not given without testing
  // them first.
  if (!a || !b) return false;
  // Indices are compared only within the same kind, since CLASS and continuous variables are
  // numbered separately: index 0 in one table is not index 0 in the other.
  for (int32_t i = 0; i < a->classCount; i++)
    for (int32_t j = 0; j < b->classCount; j++)
      if (a->classVars[i] == b->classVars[j]) {
        const QorVarDesc* d = m->classVars[a->classVars[i]].hostVar;
        *name = d ? d->name : "";
        *length = d ? d->nameLength : 0;
        return true;
      }
  for (int32_t i = 0; i < a->contCount; i++)
    for (int32_t j = 0; j < b->contCount; j++)
      if (a->contVars[i] == b->contVars[j]) {
        const QorVarDesc* d = m->contVars[a->contVars[i]].hostVar;
        *name = d ? d->name : "";
        *length = d ? d->nameLength : 0;
        return true;
      }
  return false;
}

// X= and Y= of FIT, CONTOUR and SLICEFIT: one continuous variable.
LevelizeEffect* continuousAxis(OskContext* b, EffectPlotVars* v, const EffectSpec* e, int32_t k) {
  std::vector<NamedVar> vars;
  bool constructed = false, nested = false;
  const bool named = namedVars(v->model, e, &vars, &constructed, &nested);
  // The order of the checks picks the message: a constructed effect also tends to fail the name
  // lookup, and testing named first would hide the more exact error.
  if (constructed) fatal(b, 3000, 501, optionText(k));
  if (!named || nested) fatal(b, 3000, 625, optionText(k));
  int32_t nc = 0;
  for (const NamedVar& nv : vars) {
    // A CLASS variable gets its own message here, ahead of the count check below, so A*x reports
    // the CLASS variable and x1*x2 reports too many variables.
    if (nv.isClass) fatal(b, 3000, 503, optionText(k));
    nc++;
  }
  if (nc > 1) fatal(b, 3000, 625, optionText(k));
  LevelizeEffect* r = resolve(v, e, vars);
  if (!r) fatal(b, 3000, 625, optionText(k));
  return r;
}

// X= of BOX and INTERACTION, and the MOSAIC variables: CLASS variables only.
LevelizeEffect* classAxis(OskContext* b, EffectPlotVars* v, const EffectSpec* e, int32_t k) {
  std::vector<NamedVar> vars;
  bool constructed = false, nested = false;
  const bool named = namedVars(v->model, e, &vars, &constructed, &nested);
  if (constructed) fatal(b, 3000, 501, optionText(k));
  if (!named) fatal(b, 3000, 502, optionText(k));
  for (const NamedVar& nv : vars)
    if (!nv.isClass) fatal(b, 3000, 504, optionText(k));
  // Several crossed CLASS variables are allowed on this axis, but resolve returns null unless the
  // model holds that same crossing.
  LevelizeEffect* r = resolve(v, e, vars);
  if (!r) fatal(b, 3000, 502, optionText(k));
  return r;
}

// SLICEBY= and PLOTBY=.
LevelizeEffect* groupList(OskContext* b, EffectPlotVars* v, const ParsedStatement* s, const EffectSpec* e, int32_t k,
                          int32_t valuesSlot, int32_t* owned, int32_t* width) {
  std::vector<NamedVar> vars;
  bool constructed = false, nested = false;
  const bool named = namedVars(v->model, e, &vars, &constructed, &nested);
  if (constructed) fatal(b, 3000, 501, optionText(k));
  if (!named) fatal(b, 3000, v->dist == 11 ? 600 : 502, optionText(k));
  int32_t nc = 0, nk = 0;
  for (const NamedVar& nv : vars) (nv.isClass ? nk : nc)++;
  // Accepted are one continuous variable alone or any number of CLASS variables. So x and A*B pass
  // this test, while x*A and x1*x2 do not.
  if ((nc > 0 && nk > 0) || nc > 1) fatal(b, 3000, 612, optionText(k));
  LevelizeEffect* r = resolve(v, e, vars);
  if (!r) fatal(b, 3000, v->dist == 11 ? 600 : 502, optionText(k));
  if (nc == 1) {
    // The values go to a copy: the model's own effect keeps its records.
    LevelizeEffect* copy = static_cast<LevelizeEffect*>(take(v, sizeof(LevelizeEffect)));
    *copy = *r;
    r = copy;
    continuousValues(v, r, s, valuesSlot, owned, width);
  } else if (k == 3 && efp::slot(s, valuesSlot)) {
    fatal(b, 3000, 630);
  }
  return r;
}

}  // namespace

// Fills in an effect the caller has allocated; it is not added to the model's effects, so a later
// matchingEffect call will not find it. The unnamed pointer argument is ignored and the result is
// 0 on each path.
int32_t AddMainEffect(EffectPlotVars* v, LevelizeEffect* e, int32_t variable, int32_t*, MemPool* pool, int32_t isClass) {
  auto alloc = [&](int64_t bytes) {
    void* p = vmalcp_handler(pool, bytes < 1 ? 1 : bytes, 0x3006);
    if (!p) qorOutOfMemory();
    return p;
  };
  LevelizeModel* m = v->model;
  const LevelizeClassVar& var = isClass ? m->classVars[variable] : m->contVars[variable];
  const QorVarDesc* d = var.hostVar;
  const int32_t n = d && d->name ? d->nameLength : 0;
  e->name = static_cast<char*>(alloc(n + 1));
  if (n > 0) std::memcpy(e->name, d->name, (size_t)n);
  e->model = m;
  if (!isClass) {
    e->contCount = 1;
    e->contVars = static_cast<int32_t*>(alloc(4));
    e->contVars[0] = variable;
    // A continuous variable takes a single column and starts with one level; continuousValues
    // raises levelCount later when the variable groups or panels the plot.
    e->levelCount = 1;
    e->columnCount = 1;
    return 0;
  }
  e->classCount = e->crossedCount = e->allClassCount = 1;
  e->classVars = static_cast<int32_t*>(alloc(4));
  e->classVars[0] = variable;
  // All three pointers refer to the same one-element array, so a change through one shows in the
  // others and it must not be released more than once.
  e->crossed = e->allClassVars = e->classVars;
  e->levelCount = var.levelCount;
  // With three levels this gives 3 columns under all-level coding and 2 otherwise, while
  // levelCount stays 3 either way.
  e->columnCount = v->allLevelCoding ? var.levelCount : var.levelCount - 1;
  e->levelTable = static_cast<int32_t*>(alloc(4 * (int64_t)(var.levelCount > 0 ? var.levelCount : 1)));
  // A main effect's level l is the variable's level l, so the table is the identity: 0, 1, 2 for
  // three levels.
  for (int32_t l = 0; l < var.levelCount; l++) e->levelTable[l] = l;
  return 0;
}

// Returns 0 when the request is filled and 4 when a BOX plot has to be skipped. In the second case
// the plot variables and display options below have not been read, so the caller must not draw
// from the request.
int32_t efpParseStatement(OskContext* b, ParsedStatement* s, ZregGraph* g, EffectPlotVars* v) {
  EffectPlotRequest* r = v->request;
  LevelizeModel* m = v->model;
  const bool obsData = efp::observationData(b, v);
  // Kind of fit and first checks.
  v->hasOffset = v->levelize && v->levelize->auxB ? 1 : 0;
  r->offsetRate = flag(s, 22);
  if (r->offsetRate && !(v->dist == 2 && v->link == 4 && v->hasOffset)) fatal(b, 3000, 616);
  r->plotKind = (int32_t)efp::number(s, 0, 0);
  if (g->fitPlotInfo) g->fitPlotInfo->fitPlotType = r->plotKind;
  r->meanScale = v->link == 1 ? 0 : (int32_t)efp::number(s, 26, b->effectPlotDefault ? 1 : 0);
  // Value 2 is folded into 0 here, so later code can test meanScale as a plain switch. The MOSAIC
  // section reads the option again because it must still tell 2 from 0.
  if (r->meanScale == 2) r->meanScale = 0;
  v->meanScaleCopy = r->meanScale;
  auto text = [&](int32_t k) -> const char* {
    const OptionSlot* o = efp::slot(s, k);
    return o && o->items ? static_cast<const char*>(o->items) : nullptr;
  };
  r->legendTitleText = text(40);
  r->xLabelText = text(42);
  r->x2LabelText = text(43);
  r->x3LabelText = text(46);
  r->useVarLabels = flag(s, 25);
  r->noDataLabel = flag(s, 30);
  v->fromSample = b->stores->sampleFetch != nullptr;
  r->allClassesOnX = flag(s, 15);
  if (r->allClassesOnX && v->dist != 11) fatal(b, 3000, 629);
  r->individualProbs = flag(s, 13);
  if (r->individualProbs) {
    if (r->meanScale == 0 || v->dist != 11) fatal(b, 3000, 633);
    if (!r->allClassesOnX && v->multinomialKind != 1) fatal(b, 3000, 566);
  }
  r->noGroupChoice = flag(s, 11);
  if (r->noGroupChoice && r->allClassesOnX) fatal(b, 3000, 627);
  r->freqOption = flag(s, 28);
  r->showFreq = flag(s, 29);
  // When both flags are given, showFreq wins.
  if (r->freqOption && r->showFreq) r->freqOption = 0;
  r->debugLevel = (int32_t)efp::number(s, 23, 0);
  r->estimabilityCheck = efp::number(s, 41, 2) == 1;
  r->clmOff = flag(s, 4);
  r->cliOff = flag(s, 5);
  r->showCLM = flag(s, 2);
  r->showCLI = flag(s, 3);
  // Individual limits survive only outside CONTOUR, and then for a fixed linear model or for dist
  // 1 with link 1. Setting cliOff as well keeps a later default from turning them back on.
  if (r->plotKind == EFP_CONTOUR || (!b->fixedLinearModel && !(v->dist == 1 && v->link == 1))) {
    if (r->showCLI) note(b, 0, 500);
    r->showCLI = 0;
    r->cliOff = 1;
  }
  if (r->individualProbs && v->multinomialKind == 1) {
    if (r->showCLM || r->showCLI) note(b, 0, 628);
    r->showCLM = r->showCLI = 0;
    r->cliOff = r->clmOff = 1;
  }
  r->boxPanelPos = (int32_t)efp::number(s, 22, 0);
  if (r->plotKind == EFP_AUTO || r->plotKind == EFP_CONTOUR) {
    r->contourFill = flag(s, 10);
    // An offset without the rate option forces the fill on, which in turn makes obsMode start at 1
    // below. That is why this block has to come before the observation settings.
    if (v->hasOffset && !r->offsetRate) r->contourFill = 1;
  }
  if (!r->contourFill) r->showLegend = flag(s, 23);
  r->multiOption = -1;
  r->contourKind = 6;
  if (v->hasOffset && !r->offsetRate && !obsData) fatal(b, 1012, 614);

  // Observations.
  r->obsExplicit = flag(s, 19);
  r->obsFromDefault = b->effectPlotSwitch && !r->obsExplicit;
  // The settings from here down override one another in order. A number in slot 32 replaces the
  // default, BOX and MOSAIC force 1, and flag 20 or allClassesOnX then force 0. For a FIT plot, 3
  // in slot 32 gives 3, or 0 if flag 20 is also set.
  r->obsMode = r->obsExplicit || b->effectPlotSwitch || r->contourFill ? 1 : 0;
  if (efp::hasNumber(s, 32)) r->obsMode = (int32_t)efp::number(s, 32, 0);
  if (r->plotKind == EFP_BOX || r->plotKind == EFP_MOSAIC) r->obsMode = 1;
  if (flag(s, 20)) r->obsMode = 0;
  if (r->allClassesOnX) r->obsMode = 0;
  // BOX cannot do without observations, so a 0 reached above is put back to 1, with a note.
  if (r->obsMode == 0 && r->plotKind == EFP_BOX) {
    r->obsMode = 1;
    note(b, 0, 623);
  }
  if (r->obsMode && !obsData) {
    if (r->plotKind == EFP_BOX && b->stores->inputStore) {
      note(b, 4, 607);
      return 4;
    }
    if (r->plotKind == EFP_BOX) fatal(b, 1012, 535);
    // MOSAIC loses its observations without a note; the other kinds that get here report it.
    if (r->plotKind != EFP_MOSAIC) note(b, 4, 509);
    r->obsMode = 0;
  } else if (r->obsMode) {
    r->fixedLevelsOnly = flag(s, 8);
    r->cellObs = v->allLevelCoding ? 0 : flag(s, 7);
    r->obsLabels = flag(s, 9);
    r->distanceFade = flag(s, 17);
    r->obsDepth = (int32_t)efp::number(s, 35, 0);
    r->fringe = flag(s, 18);
    r->multiOption = (int32_t)efp::number(s, 30, -1);
    r->jitterWanted = flag(s, 21);
    r->jitterX = r->jitterY = 0;
    if (r->jitterWanted) {
      r->jitterFactor = efp::number(s, 39, -1);
      // With no common factor the two directions are read separately. Giving just the second as
      // 0.2 sets jitterX to 0, so one direction moves; giving neither leaves both at -1.
      if (r->jitterFactor == -1) {
        r->jitterFactor = 0.01;
        r->jitterX = efp::number(s, 36, -1);
        r->jitterY = efp::number(s, 37, -1);
        if (r->jitterX == -1 && r->jitterY >= 0) r->jitterX = 0;
        if (r->jitterY == -1 && r->jitterX >= 0) r->jitterY = 0;
      } else {
        r->jitterX = r->jitterY = -1;
      }
    }
    if ((r->plotKind == EFP_AUTO || r->plotKind == EFP_CONTOUR) && r->contourFill) {
      if (r->meanScale == 0 && (v->dist == 3 || v->dist == 4 || v->dist == 11)) fatal(b, 3000, 536);
      // Without fill the choice below differs for modes 1 and 2: mode 2 gives 4 here and 3 there,
      // while mode 3 gives 5 in both. For dist 11 the mode is forced to 3 so that it agrees with
      // kind 5.
      r->contourKind = r->obsMode == 2 ? 4 : r->obsMode == 3 ? 5 : 2;
      if (v->dist == 11) {
        r->obsMode = 3;
        r->contourKind = 5;
      }
    } else {
      r->contourKind = r->obsMode == 2 ? 3 : r->obsMode == 3 ? 5 : 1;
    }
    // The test is for nonzero, not positive, because -1 also asks for jitter. When both directions
    // are 0 no random stream is allocated.
    if (r->jitterX != 0 || r->jitterY != 0) {
      v->jitterStream = zrndalo((uint64_t)b->seed);
      if (!v->jitterStream) xexit(1016, 0);
    }
  }
  if (v->hasOffset && !r->offsetRate) {
    // Comes after the observation block because that block may have set both fields from the
    // options, and an offset without the rate option must override them.
    r->cellObs = 1;
    r->multiOption = -1;
  }

  // MOSAIC options.
  if (r->plotKind == EFP_MOSAIC) {
    r->residThresholdOn = flag(s, 24);
    r->noObsData = flag(s, 26);
    r->noBorder = flag(s, 27);
    r->mosaicKind = (int32_t)efp::number(s, 47, 0);
    r->residThreshold = (int32_t)efp::number(s, 48, 0);
    r->mosaicCellAdd = efp::number(s, 49, 0);
    if (r->mosaicCellAdd == -1) r->mosaicCellAdd = 0.5;
    if (efp::number(s, 26, b->effectPlotDefault ? 1 : 0) == 2) fatal(b, 3000, 638);
    r->meanScale = 1;
  }

  // Plot variables.
  if (const EffectSpec* e = firstEffect(s, 1)) {
    switch (r->plotKind) {
      case EFP_FIT:
      case EFP_CONTOUR:
      case EFP_SLICEFIT:
        r->xEffect = continuousAxis(b, v, e, 1);
        break;
      case EFP_BOX:
      case EFP_INTERACTION:
        r->xEffect = classAxis(b, v, e, 1);
        break;
      case EFP_MOSAIC: {
        LevelizeEffect** slots[3] = {&r->xEffect, &r->yEffect, &r->x3Effect};
        // Up to three list entries fill the x, y and x3 effects in order. With fewer entries the
        // remaining effects are not assigned, and sharesVariable accepts null for them.
        for (int32_t n = 0; n < effectCount(s, 1) && n < 3; n++) *slots[n] = classAxis(b, v, firstEffect(s, 1, n), 1);
        const char* name = nullptr;
        int32_t len = 0;
        if (sharesVariable(r->xEffect, r->yEffect, m, &name, &len) ||
            sharesVariable(r->xEffect, r->x3Effect, m, &name, &len) ||
            sharesVariable(r->yEffect, r->x3Effect, m, &name, &len))
          fatal(b, 3000, 508, len, name);
        break;
      }
      default: break;
    }
    // Kinds that take the default branch assign no xEffect even though X= was given, hence the
    // test.
    if (r->xEffect) singleLabel(m, r->xEffect, &r->xVarLabel, &r->xVarLabelLength);
  }
  if (!r->noGroupChoice)
    if (const EffectSpec* e = firstEffect(s, 2)) {
      if (r->plotKind == EFP_FIT || r->plotKind == EFP_CONTOUR || r->plotKind == EFP_MOSAIC)
        fatal(b, 3000, 505, "SLICEBY=");
      r->sliceEffect = groupList(b, v, s, e, 2, 33, &r->sliceValuesOwned, &v->groupValueWidth);
      singleLabel(m, r->sliceEffect, &v->groupVarLabel, &v->groupVarLabelLength);
      const char* name = nullptr;
      int32_t len = 0;
      // X= must be resolved before SLICEBY=, and both before PLOTBY=, because each overlap check
      // compares against the effects stored so far.
      if (sharesVariable(r->xEffect, r->sliceEffect, m, &name, &len)) fatal(b, 3000, 507, len, name, "X=", "SLICEBY=");
    }
  if (const EffectSpec* e = firstEffect(s, 3)) {
    r->plotByEffect = groupList(b, v, s, e, 3, 34, &r->plotByValuesOwned, &v->plotByValueWidth);
    const char* name = nullptr;
    int32_t len = 0;
    if (sharesVariable(r->xEffect, r->plotByEffect, m, &name, &len)) fatal(b, 3000, 507, len, name, "X=", "PLOTBY=");
    if (sharesVariable(r->sliceEffect, r->plotByEffect, m, &name, &len))
      fatal(b, 3000, 507, len, name, "SLICEBY=", "PLOTBY=");
  }
  if (const EffectSpec* e = firstEffect(s, 4)) {
    if (r->plotKind != EFP_CONTOUR && r->plotKind != EFP_AUTO) fatal(b, 3000, 505, "Y=");
    // For EFP_AUTO a Y= passes the check above but is not resolved here, so yEffect is not set
    // from it.
    if (r->plotKind == EFP_CONTOUR) {
      r->yEffect = continuousAxis(b, v, e, 4);
      singleLabel(m, r->yEffect, &r->yVarLabel, &r->yVarLabelLength);
      const char* name = nullptr;
      int32_t len = 0;
      if (sharesVariable(r->xEffect, r->yEffect, m, &name, &len)) fatal(b, 3000, 507, len, name, "X=", "Y=");
    }
  }

  // Display options.
  r->boxWidth = efp::number(s, 51, -1);
  if (!efp::hasNumber(s, 44)) {
    r->clusterMode = -1;
  } else {
    const double w = efp::number(s, 44, 0);
    // The numbers -1 and -2 are switches rather than widths: -1 turns clustering on with width 0,
    // and -2 turns it off. A real width such as 0.05 is raised to 0.1 with a note. An absent
    // option leaves clusterMode at -1, distinct from off.
    if (w == -1) {
      r->clusterMode = 1;
      r->clusterWidth = 0;
    } else if (w == -2) {
      r->clusterMode = 0;
      r->clusterWidth = 0;
    } else {
      r->clusterMode = 1;
      r->clusterWidth = w;
      if (w >= 0 && w < 0.1) {
        r->clusterWidth = 0.1;
        note(b, 0, 635);
      }
    }
  }
  // Must follow the SLICEBY= resolution, since clustering is dropped when the groups come from a
  // continuous variable.
  if (r->clusterMode == 1 && r->sliceEffect && r->sliceEffect->contCount > 0) {
    r->clusterMode = 0;
    r->clusterWidth = 0;
    note(b, 0, 634);
  }
  r->clusterGrid = 1;
  if (const OptionSlot* o = efp::slot(s, 52))
    if (o->kind == 2 && o->items) {
      const char* t = static_cast<const char*>(o->items);
      // A prefix match in which case is ignored in the option text, so "yes" and "Yes" both count.
      // Text shorter than the word fails at its terminator, before anything past it is read. Text
      // that matches no word leaves the default of 1.
      auto starts = [&](const char* w) {
        for (size_t i = 0; w[i]; i++)
          if (std::toupper((unsigned char)t[i]) != w[i]) return false;
        return true;
      };
      for (const char* w : {"TRUE", "YES", "ON"})
        if (starts(w)) r->clusterGrid = 1;
      for (const char* w : {"FALSE", "NO", "OFF"})
        if (starts(w)) r->clusterGrid = 0;
    }
  r->smooth = flag(s, 12);
  if (r->smooth) {
    if (!obsData) note(b, 0, 567);
    else if (r->plotKind != EFP_FIT) note(b, 0, 568);
    else if (v->dist == 11 || v->dist == 4) note(b, 0, 569);
    // The notes above form an else-if chain that reports just the first reason, so the full
    // condition is tested again here to clear the option.
    if (!obsData || r->plotKind != EFP_FIT || v->dist == 11 || v->dist == 4) r->smooth = 0;
  }
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  if (ms->parameterCount > 0) v->quadWork = static_cast<double*>(take(v, 8 * ms->parameterCount));
  // The statement's value comes first, then the session's alpha if it is present and positive,
  // then 0.05.
  r->alpha = efp::number(s, 19, !qorIsMissing(b->alpha) && b->alpha > 0 ? b->alpha : 0.05);
  if (r->alpha < kAlphaLow) {
    r->alpha = kAlphaLow;
    note(b, 0, 510, r->alpha);
  } else if (r->alpha > kAlphaHigh) {
    r->alpha = kAlphaHigh;
    note(b, 0, 511, r->alpha);
  }
  v->alphaCopy = r->alpha;
  const bool extensionGiven = efp::hasNumber(s, 20);
  // Smoothing discards the extension, but the check below reads the option again, so an invalid
  // value is still an error. The default -3 is an internal code meaning not given.
  r->extension = r->smooth ? 0 : efp::number(s, 20, -3);
  // A negative EXTEND= other than -1 would reach the internal codes.
  if (extensionGiven && efp::number(s, 20, 0) < 0 && efp::number(s, 20, 0) != -1)
    fatal(b, 3000, 652, efp::number(s, 20, 0));
  if (r->extension == -1 && !obsData) {
    note(b, 0, 613);
    r->extension = -3;
  }
  if (r->extension > 0 || r->extension == -3) {
    bool constructed = false;
    // One effect with eftCount above zero is enough to rule out extending the axis. An extension
    // of 0.1 then becomes 0 with a note; if none was given, it becomes -1 with observations and 0
    // without them, and no note is written.
    for (int32_t i = 0; i < m->effectCount; i++) constructed = constructed || m->effects[i].eftCount > 0;
    if (constructed) {
      if (r->extension != -3) note(b, 0, 588);
      r->extension = obsData && (!extensionGiven || efp::number(s, 20, -3) == -3) ? -1 : 0;
    }
  }
  r->gridPoints = (int32_t)efp::number(s, 21, 0);
  v->panelLayout = (int32_t)efp::number(s, 7, -1);
  // BOX and MOSAIC reduce a given layout to 0, while -1, the value for no layout given, is kept.
  if (v->panelLayout >= 0 && (r->plotKind == EFP_BOX || r->plotKind == EFP_MOSAIC)) v->panelLayout = 0;
  r->panelRows = (int32_t)efp::number(s, 27, 0);
  r->panelCols = (int32_t)efp::number(s, 28, 0);
  r->noPanels = flag(s, 14);
  r->connectMode = (int32_t)efp::number(s, 45, 0);
  r->viewFromPredictions = flag(s, 16);
  r->yMin = r->yMax = qorMissing();
  if (!r->viewFromPredictions) {
    r->yMin = efp::number(s, 24, qorMissing());
    r->yMax = efp::number(s, 25, qorMissing());
    // The limits are compared only when both are present, so a single limit stands on its own.
    // Equal limits such as 10 and 10 are refused too, and then both are dropped.
    if (!qorIsMissing(r->yMin) && !qorIsMissing(r->yMax) && !(r->yMax > r->yMin)) {
      note(b, 0, 512, "YVIEW=");
      r->yMin = r->yMax = qorMissing();
    }
  }
  r->plotByLabelWidth = (int32_t)efp::number(s, 29, 256);
  r->atGiven = flag(s, 6);
  // There is room for one entry per model variable plus one more, so the array is never empty. It
  // has to exist before efpParseAtList is called at the end.
  r->atValues = static_cast<EffectPlotAt*>(take(v, (int64_t)sizeof(EffectPlotAt) * (m->contCount + m->classCount + 1)));
  r->atWidth = (int32_t)efp::number(s, 10, -1);
  // A given width fixes both ends: 20 sets minimum and maximum to 20. Without one, labels may
  // range from 5 to 256.
  if (r->atWidth < 0) {
    r->minAtLabelWidth = 5;
    r->maxAtLabelWidth = 256;
  } else {
    r->minAtLabelWidth = r->maxAtLabelWidth = r->atWidth;
  }
  if (r->atGiven) efpParseAtList(b, s, v);
  return 0;
}
