// The options of the LSMEANS and SLICE statements: the effects (and for
// SLICE the slice specifications), the differences and their adjustment, the
// F tests, the lines display, AT values, observed margins, odds ratios and the
// common options of the LS-means statements (limits, df, alpha, tolerance).
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "lsm/lsm_graphs.h"
#include "lsm/lsm_statement.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/model_building.h"
#include "qor/effects/parsed_effect.h"
#include "qor/hypotheses/constructed_means.h"
#include "qor/hypotheses/lsmeans_coefficients.h"
#include "qor/runtime/byte_strings.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"

namespace {

OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

const OptionSlot* slotOf(const OskLsmStatement* st, int32_t k) { return qorStatementSlot(st->statement, k); }
bool present(const OskLsmStatement* st, int32_t k) {
  const OptionSlot* s = slotOf(st, k);
  return s && s->present && !s->isList;
}
int32_t listCount(const OskLsmStatement* st, int32_t k) {
  const OptionSlot* s = slotOf(st, k);
  return s && s->present && s->isList ? s->list.count : 0;
}
template <typename T>
T listItem(const OskLsmStatement* st, int32_t k, int32_t i) {
  return static_cast<T*>(slotOf(st, k)->items)[i];
}
bool flag(const OskLsmStatement* st, int32_t n) { return qorStatementBit(st->statement, n); }

const char* statementName(const OskLsmStatement* st) {
  return st->stmtCode == OSK_LSM_ESTIMATE      ? "ESTIMATE"
         : st->stmtCode == OSK_LSM_LSMESTIMATE ? "LSMESTIMATE"
         : st->isSlice                         ? "SLICE"
                                               : "LSMEANS";
}

std::string trimmed(const char* s, size_t n) {
  std::string t(s, n);
  const size_t a = t.find_first_not_of(' ');
  if (a == std::string::npos) return std::string();
  return t.substr(a, t.find_last_not_of(' ') - a + 1);
}

// The model CLASS variable of a parsed CLASS entry, or -1.
int32_t classVarOf(const LevelizeModel* m, int32_t entry) { return entry >= 0 && entry < m->classCount ? entry : -1; }

// A slice specification from a parsed effect: its CLASS variables and name.
bool makeSliceBy(OskContext* b, OskLsmStatement* st, const EffectSpec* parsed, LsmSliceBy* sliceBy) {
  const LevelizeModel* m = stateOf(b)->levelizedModel;
  const int32_t n = parsed->crossVars.count + parsed->nestVars.count;
  if (parsed->contVars.count > 0 || n == 0) return false;
  LevelizeEffect* e = static_cast<LevelizeEffect*>(osklsm::take(b, st, sizeof(LevelizeEffect)));
  e->classVars = static_cast<int32_t*>(osklsm::take(b, st, 4 * (int64_t)n));
  for (int32_t i = 0; i < n; i++) {
    const int32_t entry =
        i < parsed->crossVars.count ? parsed->crossVars.items[i] : parsed->nestVars.items[i - parsed->crossVars.count];
    const int32_t v = classVarOf(m, entry);
    if (v < 0) return false;
    e->classVars[i] = v;
  }
  e->classCount = e->crossedCount = n;
  e->name = parsed->name;
  sliceBy->effect = e;
  return true;
}

// The level index of the text among the formatted levels of CLASS variable v, or -1.
int32_t levelNamed(const LevelizeModel* m, int32_t v, const char* text) {
  const LevelizeClassVar& cv = m->classVars[v];
  const std::string want = trimmed(text, std::strlen(text));
  for (int32_t l = 0; l < cv.levelCount && cv.levelTexts; l++)
    if (trimmed(cv.levelTexts[l], (size_t)cv.formatWidth) == want) return l;
  return -1;
}

// The level groups after SLICEBY effect i: strings of list 28, counted per
// group by list 29 and per effect by list 30.
void sliceByLevels(OskContext* b, OskLsmStatement* st, int32_t i, LsmSliceBy* sliceBy) {
  const LevelizeModel* m = stateOf(b)->levelizedModel;
  const int32_t n30 = listCount(st, 30);
  if (i >= n30) return;
  const int32_t g0 = i == 0 ? 0 : listItem<int32_t>(st, 30, i - 1);
  const int32_t g1 = listItem<int32_t>(st, 30, i);
  sliceBy->groupCount = g1 - g0;
  if (sliceBy->groupCount <= 0) {
    sliceBy->groupCount = 0;
    return;
  }
  sliceBy->levels = static_cast<int32_t*>(osklsm::take(b, st, 4 * (int64_t)sliceBy->groupCount * m->classCount));
  for (int64_t k = 0; k < (int64_t)sliceBy->groupCount * m->classCount; k++) sliceBy->levels[k] = -1;
  const int32_t n29 = listCount(st, 29), n28 = listCount(st, 28);
  for (int32_t g = g0; g < g1 && g < n29; g++) {
    const int32_t s0 = g == 0 ? 0 : listItem<int32_t>(st, 29, g - 1);
    const int32_t s1 = listItem<int32_t>(st, 29, g);
    if (s1 - s0 > sliceBy->effect->classCount) xpmlog(505, 261, (int32_t)std::strlen(sliceBy->effect->name), sliceBy->effect->name);
    for (int32_t q = 0; q < s1 - s0 && q < sliceBy->effect->classCount && s0 + q < n28; q++) {
      const char* text = listItem<const char*>(st, 28, s0 + q);
      const int32_t v = sliceBy->effect->classVars[q];
      const int32_t l = levelNamed(m, v, text ? text : "");
      if (l < 0) {
        const QorVarDesc* d = m->classVars[v].hostVar;
        const char* var = d && d->name ? d->name : "";
        xpmlog(505, 262, (int32_t)std::strlen(text ? text : ""), text ? text : "",
               d && d->nameLength > 0 ? d->nameLength : (int32_t)std::strlen(var), var);
        stateOf(b)->statementRefused = 1;
        oskRaise(b, QOR_RC_ERROR);
        continue;
      }
      sliceBy->levels[(int64_t)(g - g0) * m->classCount + v] = l;
    }
  }
}

}  // namespace

namespace {

// The parts of an effect name between its "*", upper-cased and sorted.
std::vector<std::string> crossedParts(const char* name, size_t length) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < length; i++) {
    const char c = name[i];
    if (c == '*') parts.emplace_back();
    else if (c != ' ') parts.back() += (char)std::toupper((unsigned char)c);
  }
  std::sort(parts.begin(), parts.end());
  return parts;
}

}  // namespace

int32_t oskEffectOf(const LevelizeModel* m, const EffectSpec* parsed) {
  if (!parsed) return -1;
  int32_t first = -1, count = 0;
  if (zlevMatchKTLEfToEf(parsed, m, nullptr, &first, &count)) return first;
  if (!parsed->name || parsed->nameLength <= 0) return -1;
  const std::vector<std::string> want = crossedParts(parsed->name, (size_t)parsed->nameLength);
  for (int32_t i = 0; i < m->effectCount; i++) {
    const LevelizeEffect& e = m->effects[i];
    if (e.isCopy || !e.name) continue;
    if (crossedParts(e.name, std::strlen(e.name)) == want) return i;
  }
  // The model's name of a crossing may be shortened: the variables' own names decide.
  for (int32_t i = 0; i < m->effectCount; i++) {
    const LevelizeEffect& e = m->effects[i];
    if (e.isCopy || e.classCount == 0 || e.contCount > 0 || e.eftCount > 0 || e.nestedCount > 0) continue;
    std::string joined;
    bool named = true;
    for (int32_t k = 0; k < e.classCount && named; k++) {
      const QorVarDesc* d = m->classVars[e.classVars[k]].hostVar;
      named = d && d->name;
      if (!named) break;
      if (k) joined += '*';
      joined.append(d->name, d->nameLength > 0 ? (size_t)d->nameLength : std::strlen(d->name));
    }
    if (named && crossedParts(joined.data(), joined.size()) == want) return i;
  }
  return -1;
}

void zlmestParseCommon(OskContext* b, OskLsmStatement* st) {
  OskModelState* ms = stateOf(b);
  st->ilink = oskLsmFlag(st, 0, 0);
  st->cov = oskLsmFlag(st, 0, 3);
  st->corr = oskLsmFlag(st, 0, 2);
  st->printL = oskLsmFlag(st, 0, 6);
  st->exp = oskLsmFlag(st, 0, 1);
  st->noDdfMethod = oskLsmFlag(st, 0, 4);
  st->singular = present(st, 2) ? slotOf(st, 2)->value : 1e-4;
  st->ddf = qorMissing();
  const char* name = statementName(st);
  const int32_t nameLength = (int32_t)std::strlen(name);
  if (present(st, 3)) {
    st->ddf = slotOf(st, 3)->value;
    if (st->isSample) {
      xpmlog(505, 737, nameLength, name);
      ms->statementRefused = 1;
      st->ddf = qorMissing();
    } else if (b->asymptotic) {
      const OskTemplatePath* t = b->templatePath;
      if (t && t->procedureLength > 0) xpmlog(505, 467, nameLength, name, t->procedureLength, t->procedure);
      else xpmlog(505, 468, nameLength, name);
      st->ddf = qorMissing();
    }
  }
  st->cl = oskLsmFlag(st, 0, 5);
  st->alpha = !qorIsMissing(b->alpha) ? b->alpha : 0.05;
  if (present(st, 4) && slotOf(st, 4)->value != -1) {
    const double a = slotOf(st, 4)->value;
    st->alpha = a;
    st->alphaGiven = 1;
    if (a >= 0 && a <= 1) st->cl = 1;
    if (!(a > 0 && a < 1)) {
      xpmlog(505, 389, nameLength, name);
      b->byWarning = 1;
      st->alpha = 0.05;
    }
  } else if (!qorIsMissing(b->alpha)) {
    st->alphaGiven = 1;
    if (!(b->alpha > 0 && b->alpha < 1)) {
      xpmlog(505, 735);
      b->alpha = st->alpha = 0.05;
      b->byWarning = 1;
    }
  }
}

namespace {

bool qualifies(LevelizeModel* m, int32_t i) { return oskLsmQualifies(m, i); }

void refuseEffect(OskContext* b, OskLsmStatement* st, const LevelizeEffect& e) {
  const char* name = statementName(st);
  xpmlog(505, 265, (int32_t)std::strlen(e.name), e.name, (int32_t)std::strlen(name), name, (int32_t)std::strlen(name),
         name);
  oskRaise(b, QOR_RC_WARNING);
}

// The effects of an LSMEANS statement: those listed, or every one that qualifies.
int32_t lsmeansEffects(OskContext* b, OskLsmStatement* st) {
  OskModelState* ms = stateOf(b);
  LevelizeModel* m = ms->levelizedModel;
  const int32_t listed = listCount(st, 6);
  for (int32_t k = 0; k < listed; k++) {
    const EffectSpec* parsed = listItem<EffectSpec*>(st, 6, k);
    const int32_t i = oskEffectOf(m, parsed);
    if (i < 0) {
      const char* n = parsed && parsed->name ? parsed->name : "";
      xpmlog(505, 74, (int32_t)std::strlen(n), n, 7, "LSMEANS");
      b->byWarning = 1;
      continue;
    }
    // The intercept, named, gives the one LS-mean of a model without CLASS
    // effects: the mean response at the covariate means or AT values.
    const LevelizeEffect& x = m->effects[i];
    const bool intercept = x.classCount == 0 && x.contCount == 0 && x.eftCount == 0;
    if (!intercept && !qualifies(m, i)) {
      refuseEffect(b, st, x);
      continue;
    }
    // A list may name an effect twice: it gets its LS-means twice.
    if (st->nEffects >= m->effectCount) continue;
    st->lsmEffects[st->nEffects++] = i;
  }
  if (listed == 0) {
    for (int32_t i = 0; i < m->effectCount; i++)
      if (!m->effects[i].isCopy && qualifies(m, i)) st->lsmEffects[st->nEffects++] = i;
    if (st->nEffects == 0) {
      xpmlog(505, 78);
      b->byWarning = 1;
    }
  }
  return st->nEffects > 0 ? 0 : OSK_SKIP_GROUP;
}

// The CLASS variable of the model with that name, or -1.
int32_t classVarNamed(const LevelizeModel* m, const std::string& name) {
  for (int32_t v = 0; v < m->classCount; v++) {
    const QorVarDesc* d = m->classVars[v].hostVar;
    if (!d || !d->name) continue;
    const std::string have = trimmed(d->name, d->nameLength > 0 ? (size_t)d->nameLength : std::strlen(d->name));
    if (have.size() == name.size() && wzbcup(have.data(), name.data(), (int32_t)name.size()) == 0) return v;
  }
  return -1;
}

// A SLICEBY effect named on a restored model (no data set: its variables come
// as names) becomes the model's CLASS variables of those names.
bool sliceByFromNames(OskContext* b, OskLsmStatement* st, const EffectSpec* parsed, LsmSliceBy* sliceBy) {
  const LevelizeModel* m = stateOf(b)->levelizedModel;
  // The names are not looked up at parse time: each goes to the continuous
  // list, and names that are CLASS variables of the model are wanted here.
  if (!parsed->name || parsed->nestVars.count > 0) return false;
  std::vector<int32_t> vars;
  std::string part;
  for (const char* c = parsed->name;; c++) {
    if (*c == '*' || *c == 0) {
      const int32_t v = classVarNamed(m, trimmed(part.data(), part.size()));
      if (v < 0) return false;
      vars.push_back(v);
      part.clear();
      if (*c == 0) break;
    } else {
      part += *c;
    }
  }
  LevelizeEffect* e = static_cast<LevelizeEffect*>(osklsm::take(b, st, sizeof(LevelizeEffect)));
  e->classVars = static_cast<int32_t*>(osklsm::take(b, st, 4 * (int64_t)vars.size()));
  std::memcpy(e->classVars, vars.data(), 4 * vars.size());
  e->classCount = e->crossedCount = (int32_t)vars.size();
  e->name = parsed->name;
  sliceBy->effect = e;
  return true;
}

// The SLICE effect and its slice specifications.
int32_t sliceEffect(OskContext* b, OskLsmStatement* st) {
  OskModelState* ms = stateOf(b);
  LevelizeModel* m = ms->levelizedModel;
  if (listCount(st, 6) < 1) return OSK_SKIP_GROUP;
  EffectSpec* parsed = listItem<EffectSpec*>(st, 6, 0);
  const int32_t first = oskEffectOf(m, parsed);
  if (first < 0) {
    const char* n = parsed && parsed->name ? parsed->name : "";
    xpmlog(505, 74, (int32_t)std::strlen(n), n, 5, "SLICE");
    ms->statementRefused = 1;
    return OSK_SKIP_GROUP;
  }
  const LevelizeEffect& e = m->effects[first];
  if (e.eftCount > 0 || !qualifies(m, first) || e.classCount < 2) {
    refuseEffect(b, st, e);
    return OSK_SKIP_GROUP;
  }
  st->lsmEffects[0] = first;
  st->nEffects = 1;
  const int32_t nBy = listCount(st, 27);
  if (nBy == 0) {
    st->nSlices = e.classCount;
    return 0;
  }
  st->sliceBys = static_cast<LsmSliceBy*>(osklsm::take(b, st, sizeof(LsmSliceBy) * (int64_t)nBy));
  bool bad = false;
  for (int32_t i = 0; i < nBy; i++) {
    LsmSliceBy* sliceBy = &st->sliceBys[i];
    const EffectSpec* by = listItem<EffectSpec*>(st, 27, i);
    if (!by || (!makeSliceBy(b, st, by, sliceBy) && !sliceByFromNames(b, st, by, sliceBy))) {
      const char* n = by && by->name ? by->name : "";
      xpmlog(505, 104, (int32_t)std::strlen(n), n);
      bad = true;
      continue;
    }
    sliceByLevels(b, st, i, sliceBy);
    // The effect must contain the slicing effect and be larger than it.
    int32_t inside = 0;
    for (int32_t k = 0; k < sliceBy->effect->classCount; k++)
      for (int32_t j = 0; j < e.classCount; j++) inside += e.classVars[j] == sliceBy->effect->classVars[k] ? 1 : 0;
    if (inside != sliceBy->effect->classCount || inside == e.classCount) {
      if (inside == e.classCount)
        xpmlog(505, 76, (int32_t)std::strlen(e.name), e.name, (int32_t)std::strlen(sliceBy->effect->name),
               sliceBy->effect->name);
      else
        xpmlog(505, 77, (int32_t)std::strlen(sliceBy->effect->name), sliceBy->effect->name,
               (int32_t)std::strlen(e.name), e.name);
      sliceBy->effect = nullptr;
    }
  }
  if (bad) return OSK_SKIP_GROUP;
  st->nSlices = nBy;
  return 0;
}

// The CLASS variables of a grouping effect, sorted; false when one of its
// variables is no CLASS variable of the model.
bool groupingVars(OskContext* b, OskLsmStatement* st, const EffectSpec* e, std::vector<int32_t>* vars,
                  LevelizeEffect** effect) {
  LsmSliceBy g{};
  if (!e || (!makeSliceBy(b, st, e, &g) && !sliceByFromNames(b, st, e, &g))) return false;
  vars->assign(g.effect->classVars, g.effect->classVars + g.effect->classCount);
  std::sort(vars->begin(), vars->end());
  *effect = g.effect;
  return true;
}

void warn(OskContext* b, int32_t message) {
  xpmlog(505, message);
  oskRaise(b, QOR_RC_WARNING);
  b->byWarning = 1;
}

}  // namespace

namespace {

// "LIBRARY.MEMBER" of a data set.
std::string dataSetName(QorDataSet* ds) {
  char library[9] = {}, member[33] = {};
  xoinfo(ds, QOR_INFO_LIBRARY, library);
  xoinfo(ds, QOR_INFO_MEMBER, member);
  return trimmed(library, std::strlen(library)) + "." + trimmed(member, std::strlen(member));
}

// The BY variables of an OM= data set against those of the input data set,
// checked once per data set for the whole run: nonzero when the statement
// cannot use it (said the first time only).
int32_t checkMarginsDataSet(OskContext* b, QorDataSet* om, const QorDataSet* input, const char* statement) {
  // Each statement opens the data set anew: it is known by its name.
  const std::string omName = dataSetName(om);
  OmDataSetEntry* e = static_cast<OmDataSetEntry*>(b->omDataSets);
  while (e && omName != static_cast<const char*>(e->dataSet)) e = e->next;
  if (e) return e->status > 0 ? OSK_SKIP_GROUP : 0;
  MemPool* pool = static_cast<MemPool*>(b->servicePool);
  e = static_cast<OmDataSetEntry*>(oskAlloc(b, pool, sizeof(OmDataSetEntry), 8198));
  char* key = static_cast<char*>(oskAlloc(b, pool, (int64_t)omName.size() + 1, 8198));
  std::memcpy(key, omName.c_str(), omName.size() + 1);
  e->dataSet = key;
  e->next = static_cast<OmDataSetEntry*>(b->omDataSets);
  b->omDataSets = e;
  const bool byGroups = b->byCount > 0;
  e->status = input ? xbylist(const_cast<QorDataSet*>(input), om) : byGroups ? 2 : 0;
  const std::string inName = input ? dataSetName(const_cast<QorDataSet*>(input)) : std::string();
  const int32_t n = (int32_t)std::strlen(statement);
  if (e->status == 1) {
    xpmlog(505, 722, (int32_t)inName.size(), inName.data(), (int32_t)omName.size(), omName.data(), n, statement);
    oskRaise(b, QOR_RC_WARNING);
    b->byWarning = 1;
    return OSK_SKIP_GROUP;
  }
  if (e->status == 2) {
    if (input) {
      xpmlog(505, 723, (int32_t)inName.size(), inName.data(), (int32_t)omName.size(), omName.data());
    } else {
      const OskTemplatePath* t = b->templatePath;
      xpmlog(505, 724, (int32_t)omName.size(), omName.data(), n, statement, t ? t->procedureLength : 0,
             t ? t->procedure : "");
    }
    b->byWarning = 1;
    e->status = 0;
  }
  return e->status > 0 ? OSK_SKIP_GROUP : 0;
}

}  // namespace

int32_t zlmlsmParseAtOM(OskContext* b, OskLsmStatement* st) {
  OskModelState* ms = stateOf(b);
  const LevelizeModel* m = ms->levelizedModel;
  const char* name = statementName(st);
  const int32_t nameLength = (int32_t)std::strlen(name);
  int32_t result = 0;
  // Observed margins: from the OM= data set, else the model's input data set;
  // a restored model has none.
  if (flag(st, 10) || flag(st, 9)) {
    const OptionSlot* om = slotOf(st, 9);
    void* data = om && om->present && om->form == QOR_SLOT_DATASET ? om->ref : nullptr;
    const LevelizeHandle* h = static_cast<const LevelizeHandle*>(b->stores->model);
    if (!data && h && h->source) data = h->source->dataSet;
    if (!data) {
      xpmlog(505, 351, nameLength, name);
      b->byWarning = 1;
      return OSK_SKIP_GROUP;
    }
    const QorDataSet* input = h && h->source ? static_cast<const QorDataSet*>(h->source->dataSet) : nullptr;
    if (data != input && checkMarginsDataSet(b, static_cast<QorDataSet*>(data), input, name) != 0)
      return OSK_SKIP_GROUP;
    // A restored model has no reader of its own observations: only an OM=
    // data set gives it margins.
    if (data == input && (!h || !h->iterNext)) {
      const char* option = flag(st, 10) ? "OM" : "BYLEVEL";
      xpmlog(505, 993, (int32_t)std::strlen(option), option, nameLength, name);
      oskRaise(b, QOR_RC_WARNING);
      b->byWarning = 1;
      return OSK_SKIP_GROUP;
    }
    st->byLevelGiven = flag(st, 9) ? 1 : 0;
    st->omGiven = 1;
    st->marginsSetting = data;
    // The texts of the Margins and ByLevel columns: the margins data set's
    // name, and what BYLEVEL does.
    const std::string margins = dataSetName(static_cast<QorDataSet*>(data));
    st->omText = static_cast<char*>(osklsm::take(b, st, (int64_t)margins.size() + 1));
    std::memcpy(st->omText, margins.c_str(), margins.size());
    if (st->byLevelGiven) {
      const char* text = vepgstr(vepmsg(505, 317));
      const size_t n = text ? std::strlen(text) : 0;
      st->byLevelText = static_cast<char*>(osklsm::take(b, st, (int64_t)n + 1));
      if (n) std::memcpy(st->byLevelText, text, n);
    }
  }
  if (flag(st, 8)) {
    const int32_t names = listCount(st, 7), values = listCount(st, 8);
    bool valid = true;
    if (st->byLevelGiven) {
      warn(b, 86);
      valid = false;
    } else if (m->contCount == 0) {
      warn(b, 87);
      valid = false;
    } else if (names != values) {
      xpmlog(505, 88, names, values);
      oskRaise(b, 3000);
      b->byWarning = 1;
      return OSK_SKIP_GROUP;
    }
    if (valid && names > 0) {
      st->atVarIds = static_cast<int32_t*>(osklsm::take(b, st, 4 * (int64_t)names));
      st->atVarValues = static_cast<double*>(osklsm::take(b, st, 8 * (int64_t)names));
      const OptionSlot* v = slotOf(st, 8);
      for (int32_t k = 0; k < names && valid; k++) {
        const char* text = listItem<const char*>(st, 7, k);
        LsmNameRecord n{(int32_t)std::strlen(text ? text : ""), text ? text : ""};
        int32_t position = -1;
        const int32_t found = zlevFindContVarInModel(m, &n, &position);
        if (found > 0) {
          st->atVarIds[st->atCount] = position;
          st->atVarValues[st->atCount++] =
              v->present == QOR_LIST_NUMBERS ? static_cast<const double*>(v->items)[k] : listItem<int32_t>(st, 8, k);
          continue;
        }
        if (found == 0) {
          warn(b, 87);
        } else {
          xpmlog(505, 89, n.length, n.text, nameLength, name);
          oskRaise(b, QOR_RC_WARNING);
          b->byWarning = 1;
          result = OSK_SKIP_GROUP;
        }
        valid = false;
      }
    }
    if (valid) st->atGiven = 1;
  }
  return result;
}

bool oskMeanPlotGrouping(OskContext* b, OskLsmStatement* st, MeanPlotOptions* o) {
  const EffectSpec* sliceBy = listCount(st, 21) > 0 ? listItem<EffectSpec*>(st, 21, 0) : nullptr;
  const EffectSpec* plotBy = listCount(st, 22) > 0 ? listItem<EffectSpec*>(st, 22, 0) : nullptr;
  auto nameOf = [](const EffectSpec* e) { return e && e->name ? e->name : ""; };
  std::vector<int32_t> s, p;
  LevelizeEffect *sliceEffect = nullptr, *plotEffect = nullptr;
  o->sliceBy = o->plotBy = nullptr;
  if (sliceBy && !groupingVars(b, st, sliceBy, &s, &sliceEffect)) {
    xpmlog(505, 93, (int32_t)std::strlen(nameOf(sliceBy)), nameOf(sliceBy));
    b->byWarning = 1;
    return false;
  }
  if (plotBy && !groupingVars(b, st, plotBy, &p, &plotEffect)) {
    xpmlog(505, 94, (int32_t)std::strlen(nameOf(plotBy)), nameOf(plotBy));
    b->byWarning = 1;
    return false;
  }
  if (plotBy && !sliceBy) {
    xpmlog(505, 137);
    b->byWarning = 1;
    return true;
  }
  o->sliceBy = sliceEffect;
  if (!plotBy) return true;
  // The same effect drops PLOTBY=; effects that only share a variable drop the plot.
  if (s == p) {
    xpmlog(505, 96, (int32_t)std::strlen(nameOf(plotBy)), nameOf(plotBy));
    b->byWarning = 1;
    return true;
  }
  for (int32_t v : p)
    if (std::binary_search(s.begin(), s.end(), v)) {
      xpmlog(505, 95, (int32_t)std::strlen(nameOf(plotBy)), nameOf(plotBy), (int32_t)std::strlen(nameOf(sliceBy)),
             nameOf(sliceBy));
      b->byWarning = 1;
      return false;
    }
  o->plotBy = plotEffect;
  return true;
}

// An effect qualifies for LS-means: classification levels and no covariate,
// or a constructed component the LS-means can average over.
bool oskLsmQualifies(LevelizeModel* m, int32_t i) {
  const LevelizeEffect& e = m->effects[i];
  if (e.eftCount > 0) return zlevlsmInvalidEftVar(m, i) == 0;
  return e.contCount == 0 && e.classCount >= 1 && e.levelCount >= 1;
}

bool oskRowDfAllowed(OskContext* b, const char* statement) {
  const OskTemplatePath* t = b->templatePath;
  const int32_t length = (int32_t)std::strlen(statement);
  if (b->asymptotic) {
    if (t && t->procedureLength > 0) xpmlog(505, 733, 7, "ADJDFE=", length, statement, t->procedureLength, t->procedure);
    else xpmlog(505, 734, 7, "ADJDFE=", length, statement);
    return false;
  }
  if (static_cast<OskModelState*>(b->modelState)->dfMethod < 4) {
    warn(b, 386);
    return false;
  }
  return true;
}

extern "C" int32_t ParseStatement(OskContext* b, void* statement) {
  OskLsmStatement* st = static_cast<OskLsmStatement*>(statement);
  OskModelState* ms = stateOf(b);
  const LevelizeModel* m = ms->levelizedModel;
  st->isSlice = qorKeywordIs(st->statement, "SLICE") ? 1 : 0;
  st->stmtCode = st->isSlice ? OSK_LSM_SLICE : OSK_LSM_LSMEANS;
  st->lsmEffects = static_cast<int32_t*>(osklsm::take(b, st, 4 * (int64_t)(m->effectCount > 0 ? m->effectCount : 1)));
  const int32_t chosen = st->isSlice ? sliceEffect(b, st) : lsmeansEffects(b, st);
  if (chosen != 0) return chosen;
  // Differences and their adjustment.
  const bool adjustGiven = listCount(st, 11) > 0;
  st->diff = adjustGiven || flag(st, 11) ? 1 : 0;
  st->adjust = adjustGiven ? 1 : 0;
  // STEPDOWN is refused with NELSON, and under the Satterthwaite and
  // Kenward-Roger methods without ADJDFE=ROW.
  bool stepdownRefused = false;
  if (flag(st, 16)) {
    const int32_t first = adjustGiven ? listItem<int32_t>(st, 11, 0) : 1;
    if (first == -7 || (ms->dfMethod >= 4 && !flag(st, 13))) {
      warn(b, first == -7 ? 79 : 80);
      stepdownRefused = true;
    } else {
      st->stepdown = st->diff = st->adjust = 1;
    }
  }
  zlmestParseCommon(b, st);
  // SLICE tests every slice unless NOF; LSMEANS tests the effect with JOINT.
  st->fTest = st->isSlice ? (flag(st, 58) ? 0 : 1) : (flag(st, 24) ? 1 : 0);
  st->chiSq = st->fTest && (b->asymptotic || flag(st, 25)) ? 1 : 0;
  // JOINT(ALL): the test built from all pairwise differences of the LS-means.
  st->pairwiseF = st->fTest && flag(st, 24) && flag(st, 63) ? 1 : 0;
  st->catMode = 2;
  // A sampled model's LS-means are summaries of their draws: no F test.
  if (b->stores->sampleFetch) {
    st->isSample = 1;
    st->fTest = st->chiSq = 0;
  }
  st->diffsOnly = flag(st, 23) && !flag(st, 57) ? 1 : 0;
  if (st->diffsOnly) {
    if (st->cov) warn(b, 739);
    if (st->corr) warn(b, 738);
    st->cov = st->corr = 0;
  }
  st->diffType = -1;
  const bool lines = flag(st, 14) || flag(st, 65);
  if (st->diff) {
    const int32_t A = adjustGiven ? listItem<int32_t>(st, 11, 0) : st->stepdown ? -1 : 1;
    // A refused STEPDOWN leaves the comparison to the adjustment's default.
    int32_t T = listCount(st, 10) > 0 && !stepdownRefused ? listItem<int32_t>(st, 10, 0)
                : A == -6                                  ? -2
                : A == -7                                  ? -5
                                                           : -1;
    if (A == -7 && T != -5) {
      warn(b, 81);
      T = -5;
    } else if (A == 0 && T != -1) {
      warn(b, 82);
      T = -1;
    } else if (A == -6 && (T == -1 || T == -5)) {
      warn(b, 83);
      T = -2;
    }
    st->diffType = T;
    // Comparisons with the average are not formed from draws.
    if (st->isSample && T == -5 && (stepdownRefused || (listCount(st, 10) > 0 && listItem<int32_t>(st, 10, 0) == -5))) {
      warn(b, 282);
      st->diff = 0;
      st->diffType = -1;
    }
  }
  if (st->diff) {
    const int32_t A = adjustGiven ? listItem<int32_t>(st, 11, 0) : st->stepdown ? -1 : 1;
    const int32_t T = st->diffType;
    st->adjustCode = A == -7 || A == -6 || A == 1 ? 0 : A;
    st->anom = T == -5 ? 1 : 0;
    st->control = T <= -2 && T >= -4 ? 1 : 0;
  }
  // The lines display: of all pairwise differences only.
  if (lines) {
    if (st->diff && st->diffType != -1) {
      xpmlog(172, 25);
      oskRaise(b, QOR_RC_WARNING);
    } else {
      st->lines = 1;
      st->diffType = -1;
    }
  }
  // Row-wise df of the adjusted comparisons.
  if (st->adjust && flag(st, 13)) st->rowDf = oskRowDfAllowed(b, statementName(st)) ? 1 : 0;
  // Step-down p-values with limits are said once per model state.
  if (st->stepdown) {
    if (st->cl && !ms->stepdownClWarned) {
      ms->stepdownClWarned = 1;
      xpmlog(505, 85);
      b->byWarning = 1;
    }
    st->stepdownType = flag(st, 19) ? 2 : 1;
    st->stepdownReport = flag(st, 20) ? 1 : 0;
    st->stepdownLForm = flag(st, 21) ? 1 : 0;
    st->stepdownLogical = present(st, 19) ? (int32_t)slotOf(st, 19)->value : -1;
    st->stepdownMaxTime = present(st, 20) ? (int32_t)slotOf(st, 20)->value : 60;
  }
  if (int32_t rc = zlmlsmParseAtOM(b, st)) return rc;
  // Odds ratios of the differences on a logit, cumulative logit or
  // generalized logit link only.
  if (flag(st, 15)) {
    if (b->link == 2 || b->link == 11 || b->link == 14) {
      st->oddsRatio = 1;
    } else if (!ms->oddsRatioWarned) {
      ms->oddsRatioWarned = 1;
      warn(b, 269);
    }
  }
  ParseGraphics(b, st);
  // Adjusted comparisons and the lines display need the model-based tests.
  if (st->isSample && st->adjust) {
    warn(b, 279);
    st->adjust = st->stepdown = 0;
    st->adjustCode = 0;
  }
  if (st->isSample && flag(st, 24)) {
    xpmlog(505, 281, 5, "JOINT", (int32_t)std::strlen(statementName(st)), statementName(st));
    b->byWarning = 1;
  }
  if (st->isSample && st->lines) {
    warn(b, 283);
    st->lines = 0;
  }
  return 0;
}

extern "C" int32_t zlmlsmload(OskContext* b, void*) {
  // The estimability matrix; without it every row counts as estimable.
  zlmload(b, 9, 1);
  // The covariate means the LS-means are taken at.
  if (stateOf(b)->levelizedModel->contCount > 0) {
    zlmload(b, 13, 1);
    zlmload(b, 14, 1);
  }
  return 0;
}

extern "C" void LSMAllocation(OskContext* b, void* statement) {
  OskLsmStatement* st = static_cast<OskLsmStatement*>(statement);
  OskModelState* ms = stateOf(b);
  const LevelizeModel* m = ms->levelizedModel;
  const int64_t nc = m->classCount > 0 ? m->classCount : 1;
  st->effectCoefs = static_cast<double*>(osklsm::take(b, st, 8 * (int64_t)(m->effectCount > 0 ? m->effectCount : 1)));
  st->atValues = static_cast<double*>(osklsm::take(b, st, 8 * (int64_t)(m->contCount > 0 ? m->contCount : 1)));
  st->sliceVarMap = static_cast<int32_t*>(osklsm::take(b, st, 4 * nc));
  st->classMask = static_cast<int32_t*>(osklsm::take(b, st, 4 * nc));
  st->secondLevelText = static_cast<char*>(osklsm::take(b, st, nc * ms->nameWidth + 1));
  st->secondLevelValues = static_cast<double*>(osklsm::take(b, st, 8 * nc));
  st->diffRow = static_cast<LsmDiffRow*>(osklsm::take(b, st, sizeof(LsmDiffRow)));
  st->diffRowBytes = sizeof(LsmDiffRow);
}
