// The frame of the scoring program: the header, the guard on the BY values,
// the naming bridge and its checks of every name the program holds, the
// missing-value checks, the design variables, the linear predictors and the
// predicted values.
#include <cstdio>
#include <cstring>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "qor/effects/levelize_handle.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "scoring/code_destination.h"
#include "scoring/score_request.h"
#include "store/osk_zi_record.h"

namespace {

// Writes the text of a scoring program for one BY group of a fitted model, statement by statement,
// into the destination of the current run. WriteDest drives it: it finds which effects carry
// nonzero coefficients, has names and effect texts checked, then writes the missing-value checks,
// the design variables, the linear predictors and the scoring section, in that order, because
// later statements read variables set by earlier ones. OneEffect adds one effect's terms to the
// predictors and serves both the main model and the zero-inflation model. The CodeDestination
// carries the shared state: the used flags, the naming bridge, the skip label and the marks saying
// which closing statements are still due.
OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

// A comment or statement text must not end the comment or the statement it is
// written into.
bool textSafe(const char* s, int32_t n) {
  for (int32_t i = 0; i < n; i++) {
    // The cast to unsigned char matters where char is signed: without it, bytes from 0x80 up would
    // compare below 0x20 and names with accented letters would be refused.
    if (s[i] == ';' || s[i] == '\'' || s[i] == '"' || (unsigned char)s[i] < 0x20) return false;
    // The test on i + 1 keeps the two-character look-ahead within the n characters given, so the
    // last character is never paired with what follows it.
    if (i + 1 < n && ((s[i] == '*' && s[i + 1] == '/') || (s[i] == '/' && s[i + 1] == '*'))) return false;
  }
  return true;
}

void refuse(const char* s, int32_t n) { xpmlog(505, 921, n, s); }

// Returns 0 with the bridge in d->bridge, or 1. The pointer is stored only after everything
// succeeded, so the terminate call in WriteDest never sees a half-initialized bridge.
int32_t loadBridge(OskContext* b, CodeRun* run) {
  CodeDestination* d = run->dest;
  NameBridge* bridge = static_cast<NameBridge*>(vmalcp_handler(run->pool, sizeof(NameBridge), 0x3006));
  if (!bridge) return 1;
  // The zeroing gives meaning to the later null tests on checkName and terminate: a function the
  // entry does not fill in stays null.
  std::memset(bridge, 0, sizeof *bridge);
  void* entry = nullptr;
  int64_t scratch = 0;
  // The order of the conditions is needed: the image must be loaded before its entry is looked up,
  // and the entry found before it is called. A null entry is not a failure here, but checkName
  // then stays null and codeNameAccepted refuses each name.
  if (wiloadv(&bridge->image, "qornnmsr", 3, 1, 0, 1) != 0 || !bridge->image ||
      viidb2g(bridge->image, &entry, nullptr) != 0 ||
      (entry && reinterpret_cast<NameBridgeEntry>(entry)(bridge, &scratch) != 0)) {
    xpslog("%1zCould not load %s bridge.", "qornnmsr");
    return 1;
  }
  d->bridge = bridge;
  (void)b;
  return 0;
}

}  // namespace

// Refuses unless the bridge says yes: a missing bridge, a missing checkName or a nonzero answer
// all log the name and return false. It therefore has to run between loadBridge and the terminate
// call in WriteDest.
bool codeNameAccepted(CodeDestination* d, const char* name, int32_t length) {
  BridgeName n{0, length, name, {0, 0, 0, 0}};
  if (!d->bridge || !d->bridge->checkName || d->bridge->checkName(d->bridge, 0, &n) != 0) {
    refuse(name, length);
    return false;
  }
  return true;
}

// Component 1 gives null when there is no zero-inflation record. ClasVars takes null as nothing to
// write, but OneEffect uses the result unchecked, so its caller must know that the model exists.
LevelizeModel* codeComponentModel(OskContext* b, int32_t component) {
  if (component == 0) return stateOf(b)->levelizedModel;
  const OskZiRecord* zi = b->stores ? static_cast<const OskZiRecord*>(b->stores->ziRecord) : nullptr;
  return zi ? zi->levelizedModel : nullptr;
}

// Writes the statements adding one effect to the t predictors. coef points at the effect's own
// first coefficient, and they lie column by column: with t = 2, column 3 and predictor 1 use
// coef[3 * 2 + 1] = coef[7].
void OneEffect(OskContext* b, CodeRun* run, int32_t component, int32_t effect, int32_t t, const double* coef) {
  CodeDestination* d = run->dest;
  LevelizeModel* m = codeComponentModel(b, component);
  const LevelizeEffect& x = m->effects[effect];
  const char* z = component == 1 ? "z" : "";
  const int32_t columns = x.columnCount;
  bool any = false;
  // An effect whose coefficients are all zero leaves no text, not even its heading. WriteDest
  // applies the same test for its used flags, so the program never names a variable that was left
  // unchecked or unset.
  for (int32_t k = 0; k < columns * t && !any; k++) any = coef[k] != 0;
  if (!any) return;
  codeOut(d, "*** Effect: %w%*v%w;", (int)std::strlen(x.name), x.name);
  const int32_t w = d->width, p = d->precision;
  auto var = [&](int32_t k) -> const QorVarDesc* { return m->contVars[x.contVars[k]].hostVar; };
  bool temp = false;
  // One or two continuous variables without CLASS variables are multiplied directly in the
  // predictor statement. In the other cases with continuous variables their product goes into
  // _TEMP first, so that it is computed once and not in each column's statement.
  if (x.contCount == 1) {
    const QorVarDesc* v = var(0);
    if (x.classCount == 0) {
      for (int32_t i = 0; i < t; i++)
        codeOut(d, "_%sLP%i = _%sLP%i + (%-*.*f) * %w%*v%w;", z, i, z, i, w, p, coef[i], v->nameLength, v->name);
      return;
    }
    codeOut(d, "_TEMP = %w%*v%w;", v->nameLength, v->name);
    temp = true;
  } else if (x.contCount == 2) {
    const QorVarDesc *v = var(0), *u = var(1);
    if (x.classCount == 0) {
      for (int32_t i = 0; i < t; i++)
        codeOut(d, "_%sLP%i = _%sLP%i + (%-*.*f) * %w%*v%w * %w%*v%w;", z, i, z, i, w, p, coef[i], v->nameLength,
                v->name, u->nameLength, u->name);
      return;
    }
    codeOut(d, "_TEMP = %w%*v%w * %w%*v%w;", v->nameLength, v->name, u->nameLength, u->name);
    temp = true;
  } else if (x.contCount >= 3) {
    codePut(d, "_TEMP = %w%*v%w ", var(0)->nameLength, var(0)->name);
    for (int32_t k = 1; k < x.contCount; k++) codePut(d, " * %w%*v%w ", var(k)->nameLength, var(k)->name);
    codeOut(d, ";");
    temp = true;
  }
  // Only a mark: WriteDest writes a single drop statement for _TEMP at the end, however many
  // effects used it.
  if (temp) d->tempUsed = 1;
  if (x.classCount == 0) {
    if (x.contCount == 0) {
      for (int32_t i = 0; i < t; i++) codeOut(d, "_%sLP%i = _%sLP%i + (%-*.*f);", z, i, z, i, w, p, coef[i]);
    } else {
      for (int32_t i = 0; i < t; i++) codeOut(d, "_%sLP%i = _%sLP%i + (%-*.*f) * _TEMP;", z, i, z, i, w, p, coef[i]);
    }
    return;
  }
  for (int32_t c = 0; c < columns; c++)
    for (int32_t i = 0; i < t; i++) {
      const double a = coef[c * t + i];
      // Columns with a zero coefficient are left out, which keeps the program short without
      // changing the sum.
      if (a == 0) continue;
      codePut(d, "_%sLP%i = _%sLP%i + (%-*.*f)", z, i, z, i, w, p, a);
      if (temp) codePut(d, " * _TEMP");
      // The level table holds one row per column with a level for each CLASS variable. Without a
      // table the column number itself is the level.
      const int32_t* row = x.levelTable ? x.levelTable + (int64_t)c * x.classCount : nullptr;
      for (int32_t k = 0; k < x.classCount; k++) {
        // The names must match those ClasVars assigns: crossed variables plain, nested ones with
        // an n. With classVars {2, 0}, crossedCount 1 and row {1, 3}, the main model's term ends
        // in * _2_1 * _n0_3.
        const int32_t level = row ? row[k] : c;
        if (k < x.crossedCount) codePut(d, "%w * _%s%i_%i", z, x.classVars[k], level);
        else codePut(d, "%w * _n%s%i_%i", z, x.classVars[k], level);
      }
      codeOut(d, ";");
    }
}

// Returns 0 when the group's program is written, OSK_SKIP_GROUP when the group cannot be written,
// or 1012 when the response means needed for imputing cannot be loaded.
int32_t WriteDest(OskContext* b, CodeRun* run) {
  CodeDestination* d = run->dest;
  OskModelState* ms = stateOf(b);
  LevelizeModel* m = ms->levelizedModel;
  LevelizeHandle* h = static_cast<LevelizeHandle*>(b->stores->model);
  const double* beta = ms->estimates;
  if (!m || !beta) return OSK_SKIP_GROUP;
  // A zero-inflated model's own model and coefficients (a restored model
  // reads its part on first use).
  if (b->ziModel && !b->stores->ziRecord) zlmload(b, OSK_ZI_MODEL, 0);
  const OskZiRecord* zi = b->ziModel ? static_cast<const OskZiRecord*>(b->stores->ziRecord) : nullptr;
  const LevelizeModel* zm = zi && zi->levelizedModel && zi->estimates ? zi->levelizedModel : nullptr;
  // A zero-inflated model without its second part skips the group, as a program with the main part
  // alone would give wrong predictions.
  if (b->ziModel && !zm) return OSK_SKIP_GROUP;
  if (d->impute && zlmload(b, OSK_YMEAN, 1) != 0) {
    xpmlog(505, 923);
    oskRaise(b, 1012);
    return 1012;
  }
  // Used flags: effects with a nonzero coefficient, and their variables.
  const int32_t ne = m->effectCount, nq = m->contCount, nc = m->classCount;
  // One array with three sections: effect e at e, continuous variable j at ne + j, CLASS variable
  // j at ne + nq + j. With ne = 4 and nq = 2, CLASS variable 1 is at 7. The extra element keeps
  // the size above zero.
  d->used = static_cast<int32_t*>(vmalcp_handler(run->pool, 4 * (int64_t)(ne + nq + nc + 1), 0x3006));
  if (!d->used) return OSK_SKIP_GROUP;
  std::memset(d->used, 0, 4 * (size_t)(ne + nq + nc + 1));
  const bool intercept = !(m->flags & QOR_LEV_NO_INTERCEPT);
  // The linear predictors by link: t of them, the effects from firstEffect,
  // whose coefficients start at c0, columns x t of them per effect (one per
  // predictor for each column). A cumulative model's thresholds come first.
  const int32_t levels = ms->responseLevels > 1 ? ms->responseLevels : 2;
  int32_t t = 1, firstEffect = intercept ? 1 : 0, c0 = intercept ? 1 : 0;
  if (b->link >= 10 && b->link <= 13) {
    // There is still one predictor here, but levels - 1 thresholds precede the effects: with 4
    // levels the effects' coefficients start at beta[3].
    firstEffect = intercept ? 1 : 0;
    c0 = levels - 1;
  } else if (b->link == 14) {
    // Each response level but one has its own predictor. With 3 levels and an intercept, t = 2 and
    // the first two coefficients are intercepts, so c0 = 2.
    t = levels - 1;
    c0 = intercept ? t : 0;
  }
  // Columns are counted from the first effect after the intercept because c0 has already stepped
  // over what precedes it. With c0 = 2, t = 2 and base = 1, an effect whose first column is 3
  // starts at beta[2 + (3 - 1) * 2] = beta[6].
  const int32_t base = firstEffect < ne ? m->effects[firstEffect].firstColumn : 0;
  auto coefficientsOf = [&](int32_t e) { return beta + c0 + (int64_t)(m->effects[e].firstColumn - base) * t; };
  for (int32_t e = firstEffect; e < ne; e++) {
    const LevelizeEffect& x = m->effects[e];
    const double* coef = coefficientsOf(e);
    bool any = false;
    for (int32_t k = 0; k < x.columnCount * t && !any; k++) any = coef[k] != 0;
    if (!any) continue;
    d->used[e] = 1;
    for (int32_t k = 0; k < x.contCount; k++) d->used[ne + x.contVars[k]] = 1;
    for (int32_t k = 0; k < x.classCount; k++) d->used[ne + nq + x.classVars[k]] = 1;
  }
  // Empty cells (less-than-full-rank coding): an effect of several CLASS
  // variables with fewer columns than level combinations.
  if (ms->defaultParameterization) {
    d->emptyEffects = static_cast<int32_t*>(vmalcp_handler(run->pool, 4 * (int64_t)(ne + 1), 0x3006));
    d->emptyVars = static_cast<int32_t*>(vmalcp_handler(run->pool, 4 * (int64_t)(nc + 1), 0x3006));
    if (!d->emptyEffects || !d->emptyVars) return OSK_SKIP_GROUP;
    std::memset(d->emptyEffects, 0, 4 * (size_t)(ne + 1));
    std::memset(d->emptyVars, 0, 4 * (size_t)(nc + 1));
    for (int32_t e = firstEffect; e < ne; e++) {
      const LevelizeEffect& x = m->effects[e];
      if (!d->used[e] || x.classCount < 2 || !x.levelTable) continue;
      int64_t cells = 1;
      for (int32_t k = 0; k < x.classCount; k++) cells *= m->classVars[x.classVars[k]].levelCount;
      // Two variables with 3 and 2 levels make 6 cells; an effect with 5 columns then has a
      // combination without a coefficient and must be tested in the program. With 6 columns there
      // is nothing to test.
      if (cells <= x.columnCount) continue;
      d->emptyEffects[e] = 1;
      // This flag makes ClasVars write the level index of the variable, which the empty-cell test
      // reads.
      for (int32_t k = 0; k < x.classCount; k++) d->emptyVars[x.classVars[k]] = 1;
    }
  }
  // From here on a failure is kept in result instead of returned, because the end of the function
  // must terminate the bridge and restore the handle's responses.
  if (loadBridge(b, run) != 0) return OSK_SKIP_GROUP;
  // A restored model reads its response from the store, for the program's
  // names; the handle is left as it was at the end.
  LevelizeClassVar* savedResponses = h ? h->responses : nullptr;
  const int32_t savedResponseCount = h ? h->responseCount : 0;
  if (h && h->responseCount == 0 && b->stores->inputStore) {
    LevelizeClassVar* responses = nullptr;
    int32_t count = 0;
    if (scoreStoredResponses(b, run->pool, &responses, &count) == 0) {
      h->responses = responses;
      h->responseCount = count;
    }
  }
  // Every name the program writes passes the naming rule.
  int32_t status = 0;
  // The checks go on after a refusal, so one run logs every bad name instead of just the first.
  for (int32_t j = 0; j < nq; j++)
    if (d->used[ne + j] && !codeNameAccepted(d, m->contVars[j].hostVar->name, m->contVars[j].hostVar->nameLength))
      status = 4;
  for (int32_t j = 0; j < nc; j++)
    if (d->used[ne + nq + j] &&
        !codeNameAccepted(d, m->classVars[j].hostVar->name, m->classVars[j].hostVar->nameLength))
      status = 4;
  if (h && h->responseCount > 0 && h->responses[0].hostVar &&
      !codeNameAccepted(d, h->responses[0].hostVar->name, h->responses[0].hostVar->nameLength))
    status = 4;
  for (int32_t k = 0; k < run->byCount; k++)
    if (!codeNameAccepted(d, run->byVars[k].name, run->byVars[k].nameLength)) status = 4;
  // The model's offset starts every linear predictor.
  const QorVarDesc* offset = h && h->auxB ? h->auxB->hostVar : nullptr;
  if (offset && !codeNameAccepted(d, offset->name, offset->nameLength)) status = 4;
  // Names of the zero-inflation model are checked whether or not their coefficients are zero,
  // since ClasVars and the missing-value check do not filter that model by used flags.
  if (zm) {
    for (int32_t j = 0; j < zm->contCount; j++)
      if (!codeNameAccepted(d, zm->contVars[j].hostVar->name, zm->contVars[j].hostVar->nameLength)) status = 4;
    for (int32_t j = 0; j < zm->classCount; j++)
      if (!codeNameAccepted(d, zm->classVars[j].hostVar->name, zm->classVars[j].hostVar->nameLength)) status = 4;
    for (int32_t e = 0; e < zm->effectCount; e++)
      if (!textSafe(zm->effects[e].name, (int32_t)std::strlen(zm->effects[e].name))) {
        refuse(zm->effects[e].name, (int32_t)std::strlen(zm->effects[e].name));
        status = 4;
      }
  }
  for (int32_t e = firstEffect; e < ne; e++)
    if (d->used[e] && !textSafe(m->effects[e].name, (int32_t)std::strlen(m->effects[e].name))) {
      refuse(m->effects[e].name, (int32_t)std::strlen(m->effects[e].name));
      status = 4;
    }
  int32_t result = 0;
  if (status != 0) result = OSK_SKIP_GROUP;
  // Header.
  if (result == 0 && run->outputStatus == 1) {
    const OskTemplatePath* t = b->templatePath;
    codeOut(d, "*****************************************;");
    codeOut(d, "** QOR Scoring Code for PROC %*s;", t ? t->procedureLength : 0, t ? t->procedure : "");
    codeOut(d, "*****************************************;");
    codeFlush(d);
  }
  // BY guard.
  if (result == 0 && run->byCount > 0) {
    for (int32_t i = 0; i < run->byCount; i++) {
      const QorVarDesc& v = run->byVars[i];
      char fmt[64];
      const int32_t fw = v.formattedWidth > 0 ? v.formattedWidth : (v.type == QOR_VAR_NUMERIC ? 12 : (int32_t)v.length);
      const int32_t fn = codeFormatText(&v, fw, fmt, sizeof fmt);
      codeOut(d, "drop _byvar%i; length _byvar%i $ %i;", i, i, fw);
      codeOut(d, "_byvar%i=left(trim(put(%w%*v%w, %*s)));", i, v.nameLength, v.name, fn, fmt);
    }
    codePut(d, "if ");
    for (int32_t i = 0; i < run->byCount; i++) {
      if (i > 0) codePut(d, " and ");
      codePut(d, "_byvar%i = ", i);
      const char* text = run->byFormatted[i];
      int32_t n = run->byFormattedLength[i];
      // The program compares with left(trim(put(...))), so leading blanks of the stored value must
      // go too: "   12" is written as "12", otherwise the guard would never match.
      while (n > 0 && *text == ' ') {
        text++;
        n--;
      }
      zcodqs(d, text, n, 1);
    }
    codeOut(d, " then do;");
    // This block stays open around the rest of the group's program; the matching end and indent
    // change are written at the very end, under the same byCount test.
    zcodind(d, 3);
  }
  if (result == 0 && Response(b, run) != 0) result = OSK_SKIP_GROUP;
  if (result == 0) {
    // Missing values of the continuous inputs.
    int32_t count = 0;
    for (int32_t j = 0; j < nq; j++) count += d->used[ne + j];
    const int32_t zq = zm ? zm->contCount : 0;
    // The total must be known first, since the last name closes the parenthesis. With an offset,
    // two used inputs and one zero-inflation input, three names get a comma and the fourth the
    // bracket. A variable in both models appears twice, which does not alter whether nmiss is
    // zero.
    count += zq + (offset ? 1 : 0);
    if (count > 0) {
      codeOut(d, "*** Check interval variables for missing values;");
      codePut(d, "if nmiss(");
      int32_t seen = 0;
      if (offset) {
        if (++seen < count) codePut(d, "%w%*v,%w", offset->nameLength, offset->name);
        else codePut(d, "%w%*v)%w", offset->nameLength, offset->name);
      }
      for (int32_t j = 0; j < nq; j++) {
        if (!d->used[ne + j]) continue;
        const QorVarDesc* v = m->contVars[j].hostVar;
        if (++seen < count) codePut(d, "%w%*v,%w", v->nameLength, v->name);
        else codePut(d, "%w%*v)%w", v->nameLength, v->name);
      }
      for (int32_t j = 0; j < zq; j++) {
        const QorVarDesc* v = zm->contVars[j].hostVar;
        if (++seen < count) codePut(d, "%w%*v,%w", v->nameLength, v->name);
        else codePut(d, "%w%*v)%w", v->nameLength, v->name);
      }
      codeOut(d, " then do;");
      zcodind(d, 3);
      // With imputing, the program only notes the problem and runs on to the averages block;
      // without it, the observation is marked bad and jumps past the scoring.
      if (d->impute) {
        codeOut(d, "substr(_WARN_,1,1) = 'M';");
        codeOut(d, "_OSK_IMPUTE = 1;");
      } else {
        codeOut(d, "_OSK_BAD=1;");
        codeOut(d, "goto %w%*v%w;", d->skipLength, d->skipLabel);
      }
      zcodind(d, -3);
      codeOut(d, "end;");
      codeFlush(d);
      d->labelNeeded = 1;
    }
    if (ClasVars(b, run, 0) != 0 || (zm && ClasVars(b, run, 1) != 0)) result = OSK_SKIP_GROUP;
  }
  // Has to follow ClasVars, which sets the level indexes tested here.
  if (result == 0 && d->emptyEffects) {
    bool any = false;
    for (int32_t e = 0; e < ne; e++) any = any || d->emptyEffects[e];
    if (any) {
      codePut(d, "drop _foo");
      for (int32_t v = 0; v < nc; v++)
        if (d->emptyVars[v]) codePut(d, " %w__%i", v);
      codeOut(d, ";");
      for (int32_t e = 0; e < ne; e++) {
        if (!d->emptyEffects[e]) continue;
        const LevelizeEffect& x = m->effects[e];
        codeOut(d, "*** Empty Cells for %s;", x.name);
        // A missing index means that the level lookup already failed and was reported, so such
        // observations are not tested again.
        codePut(d, "if not (__%i = .", x.classVars[0]);
        for (int32_t k = 1; k < x.classCount; k++) codePut(d, "%w or __%i = .", x.classVars[k]);
        codePut(d, ")");
        codeOut(d, " then do;");
        zcodind(d, 3);
        codeOut(d, "_foo = __%i;", x.classVars[0]);
        // The levels combine into one number, each step multiplying by the next variable's level
        // count: levels 1 and 2, the second variable having 3 levels, give 1 * 3 + 2 = 5.
        for (int32_t k = 1; k < x.classCount; k++)
          codeOut(d, "_foo = _foo * %i + __%i;", m->classVars[x.classVars[k]].levelCount, x.classVars[k]);
        codePut(d, "if not (_foo in (");
        for (int32_t c = 0; c < x.columnCount; c++) {
          const int32_t* row = x.levelTable + (int64_t)c * x.classCount;
          int64_t code = row[0];
          // Same formula as the generated _foo statements, applied to each column's levels; the
          // two must change together or valid cells would be rejected.
          for (int32_t k = 1; k < x.classCount; k++) code = code * m->classVars[x.classVars[k]].levelCount + row[k];
          codePut(d, c + 1 < x.columnCount ? "%w%i," : "%w%i))", (int32_t)code);
        }
        codeOut(d, " then do;");
        zcodind(d, 3);
        if (d->impute) {
          codeOut(d, "substr(_WARN_,2,1) = 'U';");
          codeOut(d, "_OSK_IMPUTE = 1;");
        } else {
          codeOut(d, "_OSK_BAD=1;");
          codeOut(d, "goto %w%*v%w;", d->skipLength, d->skipLabel);
          d->labelNeeded = 1;
        }
        zcodind(d, -3);
        codeOut(d, "end;");
        zcodind(d, -3);
        codeOut(d, "end;");
        codeFlush(d);
      }
    }
  }
  if (result == 0) {
    if (d->impute) {
      codeOut(d, "*** If missing or invalid inputs, use averages;");
      codeOut(d, "if _OSK_IMPUTE > 0 then do;");
      zcodind(d, 3);
      // The response means: of the event, of each level in the response
      // level order, or of the response.
      auto mean = [&](int32_t i) { return ms->responseMean ? ms->responseMean[i] : qorMissing(); };
      // Two probabilities are written from the one mean: 0.3 gives _P0 = 0.3 and _P1 = 0.7.
      if (b->distribution == 3) {
        codeOut(d, "_P0 = %-*.*f;", d->width, d->precision, mean(0));
        codeOut(d, "_P1 = %-*.*f;", d->width, d->precision, 1 - mean(0));
      } else if ((b->distribution == 4 || b->distribution == 11) && d->levelOrder) {
        // Writes one value fewer than nameCount. levelOrder maps the output position to the index
        // of the mean: with {2, 0, 1}, _P0 takes mean 2.
        for (int32_t i = 0; i + 1 < d->nameCount; i++)
          codeOut(d, "_P%i = %-*.*f;", i, d->width, d->precision, mean(d->levelOrder[i]));
      } else {
        codeOut(d, "_LP0 = %-*.*f;", d->width, d->precision, mean(0));
      }
      // The averages replace the computation, so the program must jump over the predictors that
      // follow.
      codeOut(d, "goto %w%*v%w;", d->skipLength, d->skipLabel);
      d->labelNeeded = 1;
      zcodind(d, -3);
      codeOut(d, "end;");
      codeFlush(d);
    }
    // Linear predictors.
    codeOut(d, "*** Compute Linear Predictors;");
    codePut(d, "drop _LP0");
    for (int32_t i = 1; i < t; i++) codePut(d, "%w _LP%i", i);
    codeOut(d, ";");
    codeFlush(d);
    for (int32_t i = 0; i < t; i++) {
      if (offset) codeOut(d, "_LP%i = %w%*v%w;", i, offset->nameLength, offset->name);
      else codeOut(d, "_LP%i = 0;", i);
    }
    codeFlush(d);
    // Unused effects are passed too, and OneEffect writes nothing for them.
    for (int32_t e = firstEffect; e < ne; e++) OneEffect(b, run, 0, e, t, coefficientsOf(e));
    if (zm) {
      // The zero-inflation predictor: its intercept, then its other effects.
      const bool zIntercept = !(zm->flags & QOR_LEV_NO_INTERCEPT);
      codeOut(d, "drop _zLP0;");
      codeOut(d, "_zLP0 = (%-*.*f);", d->width, d->precision, zIntercept ? zi->estimates[0] : 0.0);
      // Unlike the main model, the coefficients are indexed directly by column: there is one
      // predictor, and the intercept is counted among the columns.
      for (int32_t e = zIntercept ? 1 : 0; e < zm->effectCount; e++)
        OneEffect(b, run, 1, e, 1, zi->estimates + zm->effects[e].firstColumn);
      codeFlush(d);
    }
    result = Scoring(b, run);
  }
  if (result == 0) {
    if (d->tempUsed) codeOut(d, "drop _TEMP;");
    if (run->byCount > 0) {
      zcodind(d, -3);
      codeOut(d, "end;");
    }
    codeFlush(d);
  }
  // Reached on success and on every failure after the bridge was loaded; clearing the pointer
  // keeps later code from calling a terminated bridge.
  if (d->bridge && d->bridge->terminate) d->bridge->terminate(d->bridge);
  d->bridge = nullptr;
  if (h) {
    // The handle outlives this call, so responses read from the store for this program must not
    // remain in it.
    h->responses = savedResponses;
    h->responseCount = savedResponseCount;
  }
  return result;
}
