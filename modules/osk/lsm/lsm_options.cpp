// The options of a SLICE statement as far as this release runs them: the
// effect and its slice specifications, the differences, the F tests and the
// common options of the LS-means statements (limits, df, alpha, tolerance).
// Options that need the adjustment, lines, margins or graphics machinery are
// reported once per statement and left out of the tables.
#include <cstring>
#include <string>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "lsm/lsm_statement.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/model_building.h"
#include "qor/effects/parsed_effect.h"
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
  return st->stmtCode == OSK_LSM_ESTIMATE ? "ESTIMATE" : st->isSlice ? "SLICE" : "LSMEANS";
}

// An option this release does not run: said once, then left out.
void notRun(OskContext* b, OskLsmStatement* st, const char* option) {
  xpmlog(505, 992, (int32_t)std::strlen(option), option, (int32_t)std::strlen(statementName(st)), statementName(st));
  oskRaise(b, QOR_RC_WARNING);
  b->byWarning = 1;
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
        xpmlog(505, 262, (int32_t)std::strlen(text ? text : ""), text ? text : "");
        stateOf(b)->statementRefused = 1;
        oskRaise(b, QOR_RC_ERROR);
        continue;
      }
      sliceBy->levels[(int64_t)(g - g0) * m->classCount + v] = l;
    }
  }
}

}  // namespace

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

extern "C" int32_t ParseStatement(OskContext* b, void* statement) {
  OskLsmStatement* st = static_cast<OskLsmStatement*>(statement);
  OskModelState* ms = stateOf(b);
  const LevelizeModel* m = ms->levelizedModel;
  st->isSlice = qorKeywordIs(st->statement, "SLICE") ? 1 : 0;
  st->stmtCode = st->isSlice ? OSK_LSM_SLICE : OSK_LSM_LSMEANS;
  st->lsmEffects = static_cast<int32_t*>(osklsm::take(b, st, 4 * (int64_t)(m->effectCount > 0 ? m->effectCount : 1)));
  // The SLICE effect.
  if (listCount(st, 6) < 1) return OSK_SKIP_GROUP;
  EffectSpec* parsed = listItem<EffectSpec*>(st, 6, 0);
  int32_t first = -1, count = 0;
  if (!parsed || !zlevMatchKTLEfToEf(parsed, m, nullptr, &first, &count)) {
    const char* n = parsed && parsed->name ? parsed->name : "";
    xpmlog(505, 74, (int32_t)std::strlen(n), n, 5, "SLICE");
    ms->statementRefused = 1;
    return OSK_SKIP_GROUP;
  }
  const LevelizeEffect& e = m->effects[first];
  if (e.eftCount > 0 || e.contCount > 0 || e.classCount < 2 || e.levelCount < 1) {
    xpmlog(505, 265, (int32_t)std::strlen(e.name), e.name);
    oskRaise(b, QOR_RC_WARNING);
    return OSK_SKIP_GROUP;
  }
  st->lsmEffects[0] = first;
  st->nEffects = 1;
  // The slice specifications.
  const int32_t nBy = listCount(st, 27);
  if (nBy == 0) {
    st->nSlices = e.classCount;
  } else {
    st->sliceBys = static_cast<LsmSliceBy*>(osklsm::take(b, st, sizeof(LsmSliceBy) * (int64_t)nBy));
    bool bad = false;
    for (int32_t i = 0; i < nBy; i++) {
      LsmSliceBy* sliceBy = &st->sliceBys[i];
      const EffectSpec* by = listItem<EffectSpec*>(st, 27, i);
      if (!by || !makeSliceBy(b, st, by, sliceBy)) {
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
        xpmlog(505, inside == e.classCount ? 76 : 77, (int32_t)std::strlen(sliceBy->effect->name), sliceBy->effect->name);
        sliceBy->effect = nullptr;
      }
    }
    if (bad) return OSK_SKIP_GROUP;
    st->nSlices = nBy;
  }
  // Differences and their adjustment. The step-down adjustment is not run yet.
  const bool adjustGiven = listCount(st, 11) > 0;
  st->diff = adjustGiven || flag(st, 11) ? 1 : 0;
  st->adjust = adjustGiven ? 1 : 0;
  if (flag(st, 16)) notRun(b, st, "STEPDOWN");
  st->diffType = -1;
  if (st->diff) {
    const int32_t A = adjustGiven ? listItem<int32_t>(st, 11, 0) : 1;
    int32_t T = listCount(st, 10) > 0 ? listItem<int32_t>(st, 10, 0) : A == -6 ? -2 : A == -7 ? -5 : -1;
    if (A == -7 && T != -5) {
      xpmlog(505, 81);
      oskRaise(b, QOR_RC_WARNING);
      T = -5;
    } else if (A == 0 && T != -1) {
      xpmlog(505, 82);
      oskRaise(b, QOR_RC_WARNING);
      T = -1;
    } else if (A == -6 && (T == -1 || T == -5)) {
      xpmlog(505, 83);
      oskRaise(b, QOR_RC_WARNING);
      T = -2;
    }
    st->diffType = T;
    st->adjustCode = A == -7 || A == -6 || A == 1 ? 0 : A;
    st->anom = T == -5 ? 1 : 0;
    st->control = T <= -2 && T >= -4 ? 1 : 0;
  }
  zlmestParseCommon(b, st);
  st->fTest = flag(st, 58) ? 0 : 1;
  st->chiSq = st->fTest && (b->asymptotic || flag(st, 25)) ? 1 : 0;
  st->catMode = 2;
  if (b->stores->sampleFetch) {
    st->isSample = 1;
    notRun(b, st, "posterior sample");
    return OSK_NOT_FOR_MODEL;
  }
  struct Unrun {
    int32_t flag;
    const char* option;
  };
  // The lines display: of all pairwise differences only.
  if (flag(st, 14) || flag(st, 65)) {
    if (st->diff && st->diffType != -1) {
      xpmlog(172, 25);
      oskRaise(b, QOR_RC_WARNING);
    } else {
      st->lines = 1;
      st->diffType = -1;
    }
  }
  static const Unrun kUnrun[] = {{15, "ODDSRATIO"}, {9, "BYLEVEL"}, {22, "PLOTS"}};
  for (const Unrun& u : kUnrun)
    if (flag(st, u.flag)) notRun(b, st, u.option);
  return 0;
}

extern "C" int32_t zlmlsmload(OskContext* b, void*) {
  // The estimability matrix; without it every row counts as estimable.
  zlmload(b, 9, 1);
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
