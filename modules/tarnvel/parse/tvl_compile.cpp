// The compile step after the statements are read: symbol resolution, the
// family program text for what the user did not program, the built-in
// symbols, the compiler's check, the dependency checks, the derivative
// requests and the code generation.
#include <cctype>
#include <cstring>
#include <initializer_list>

#include "state/tvl_stages.h"
#include "families/tvl_family_text.h"
#include "state/tvl_requests.h"
#include "state/tvl_step.h"
#include "qor/services.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"
#include "statements/tvlg.h"
#include "qor/dataset.h"

namespace {

CmpContext* contextOf(TvlProcState* s) { return static_cast<CmpContext*>(s->compilerContext); }

// A list operation that ran out of compiler memory ends the step.
void listCheck(TvlProcState* s) {
  if (contextOf(s)->memoryError) tvlStop(s, 1016);
}

CmpSymbolList* newList(TvlProcState* s, int32_t capacity) {
  CmpSymbolList* l = nullptr;
  cmplsta(&l, capacity, contextOf(s));
  listCheck(s);
  return l;
}

void join(TvlProcState* s, CmpSymbolList* l, CmpSymbol* sym) {
  if (!l || !sym) return;
  cmplst(l, sym, contextOf(s));
  listCheck(s);
}

// A numeric built-in bound to a double of the step.
CmpSymbol* builtin(TvlProcState* s, const char* name, double initial, double** cell) {
  double* v = tvlNew<double>();
  *v = initial;
  if (cell) *cell = v;
  CmpSymbol* sym = cmpsyma(name, (int32_t)std::strlen(name), QOR_CMP_NUMERIC, 8, v, contextOf(s));
  if (!sym) tvlStop(s, 1016);
  return sym;
}

// Parses the pushed lines of a generator as programming statements.
void parseGenerated(TvlProcState* s, int32_t generated, int32_t kind) {
  CmpContext* c = contextOf(s);
  if (generated == 8) {
    xpmlog(839, 29);
    tvlStop(s, 1012);
  }
  if (generated >= 0) return;
  c->compilingGenerated = 1;
  int32_t scratch = kind;
  TokenAnchor* anchor = xtanch(c);
  xttksp(anchor, 32, 1);
  CmpParseAnchor parsed = {};
  const int32_t rc = cmppars(tvlg(), &parsed, nullptr, nullptr, nullptr, nullptr, &scratch, c);
  xttksp(anchor, 32, 0);
  c->compilingGenerated = 0;
  if (rc != 0 || parsed.status) tvlStop(s, rc != 0 ? rc : 1012);
}

bool dependsOn(CmpContext* c, CmpSymbol* symbol, const CmpSymbol* on) {
  if (!symbol || !on) return false;
  const int32_t n = cmpdeps(symbol, c);
  for (int32_t i = 0; i < n; i++)
    if (cmpndep(symbol, i, c) == on) return true;
  return false;
}

// A definition that depends on quantities it cannot use ends the step, with
// 839/823 once for each of them.
void refuseDependencies(TvlProcState* s, CmpSymbol* symbol, std::initializer_list<const char*> names) {
  CmpContext* c = contextOf(s);
  bool refused = false;
  for (const char* name : names)
    if (dependsOn(c, symbol, cmpsyms(name, -1, c))) {
      xpmlog(839, 823, name);
      refused = true;
    }
  if (refused) tvlStop(s, 3000);
}

TvlDerivative* derive(TvlProcState* s, CmpSymbolList* functions, CmpSymbolList* variables, int32_t order) {
  TvlDerivative* d = tvlNew<TvlDerivative>();
  if (cmpder(&d->record, functions, variables, order, 112, 0, 0, contextOf(s)) != 0) tvlStop(s, 1012);
  return d;
}

// A symbol that must be numeric (839/15, exit 3000 otherwise).
void checkNumeric(TvlProcState* s, const CmpSymbol* sym) {
  if (sym && sym->type != 'n') {
    xpmlog(839, 15, sym->length, sym->name);
    tvlStop(s, 3000);
  }
}

bool mentioned(const CmpSymbol* sym) { return sym && (sym->used || sym->assigned); }

// The symbol of a data variable by its number, or of a variable the program
// computes by its code.
CmpSymbol* variableSymbol(TvlProcState* s, int32_t number) {
  if (qorCmpIsComputedCode(number)) return cmpsymk(number, contextOf(s));
  if (!s->inputData) return nullptr;
  QorVarDesc d;
  std::memset(&d, 0, sizeof d);
  if (number <= 0 || xvname(s->inputData, number, &d) != 0 || !d.name) return nullptr;
  CmpContext* c = contextOf(s);
  return cmpsyma(d.name, d.nameLength, d.type == QOR_VAR_CHARACTER ? QOR_CMP_CHARACTER : QOR_CMP_NUMERIC,
                 d.type == QOR_VAR_CHARACTER ? (int32_t)d.length : 8, nullptr, c);
}

// The symbol of the data variable a BYOBS option names.
CmpSymbol* byObservationSymbol(TvlProcState* s, int slot) {
  if (!s->modelStatement || tvlCount(s->modelStatement, slot) < 1) return nullptr;
  return variableSymbol(s, (int32_t)tvlItem(s->modelStatement, slot, 0));
}

// The symbol of the first variable of a statement slot, or null.
CmpSymbol* slotSymbol(TvlProcState* s, ParsedStatement* statement, int slot) {
  if (!statement || tvlCount(statement, slot) < 1) return nullptr;
  return variableSymbol(s, (int32_t)tvlItem(statement, slot, 0));
}

bool sameSymbol(const CmpSymbol* a, const CmpSymbol* b) {
  return a->length == b->length && a->type == b->type && std::memcmp(a->name, b->name, (size_t)a->length) == 0;
}

// The program symbols the MODEL statement names as its response or in its
// effects (the words before its options).
void modelVariables(TvlProcState* s) {
  const ParsedStatement* m = s->modelStatement;
  if (!m || !m->text || s->listModelVars) return;
  CmpContext* c = contextOf(s);
  CmpSymbolList* list = newList(s, 4);
  s->listModelVars = list;
  const char* t = m->text;
  const int32_t n = m->textLength > 0 ? m->textLength : (int32_t)std::strlen(t);
  auto word = [](char ch) { return std::isalnum((unsigned char)ch) || ch == '_'; };
  int32_t i = 0;
  while (i < n && word(t[i])) i++;  // the keyword
  while (i < n && t[i] != '/' && t[i] != ';') {
    if (t[i] == '\'' || t[i] == '"') {
      const char* e = static_cast<const char*>(std::memchr(t + i + 1, t[i], (size_t)(n - i - 1)));
      i = e ? (int32_t)(e - t) + 1 : n;
      continue;
    }
    if (!(std::isalpha((unsigned char)t[i]) || t[i] == '_')) {
      i++;
      continue;
    }
    int32_t j = i;
    while (j < n && word(t[j])) j++;
    if (CmpSymbol* sym = cmpsyms(t + i, j - i, c)) join(s, list, sym);
    i = j;
  }
}

// A built-in symbol that the model names as one of its variables ends the
// step (839/41).
void notAModelVariable(TvlProcState* s, const CmpSymbol* sym) {
  const CmpSymbolList* list = static_cast<const CmpSymbolList*>(s->listModelVars);
  if (!sym || !list) return;
  for (int32_t i = 0; i < list->count; i++)
    if (list->items[i] && sameSymbol(list->items[i], sym)) {
      xpmlog(839, 41, sym->length, sym->name);
      tvlStop(s, 3000);
    }
}

// A FREQ, WEIGHT, OFFSET, trials or weight variable the program computes from
// the model quantities ends the step (839/553).
void parmDependency(TvlProcState* s, CmpSymbol* sym, const char* label) {
  CmpContext* c = contextOf(s);
  if (!sym) return;
  const int32_t n = cmpdeps(sym, c);
  if (n <= 0) return;
  const void* lists[] = {s->listLinpPhi, s->listEta, s->listMu, s->listMean, nullptr,
                         s->scaleDependentVariance ? s->listVariance : nullptr};
  CmpSymbol* zgamma = cmpsyms("_ZGAMMA_", 8, c);
  for (int32_t i = 0; i < n; i++) {
    const CmpSymbol* d = cmpndep(sym, i, c);
    if (!d || d->variable > 0) continue;
    bool model = d == zgamma;
    for (const void* l : lists) {
      const CmpSymbolList* list = static_cast<const CmpSymbolList*>(l);
      if (list && list->count > 0 && list->items[0] == d) model = true;
    }
    if (model) {
      xpmlog(839, 553, (int32_t)std::strlen(label), label);
      tvlStop(s, 3000);
    }
  }
}

// The checks of the built-in symbols the program uses.
void builtinChecks(TvlProcState* s) {
  CmpContext* c = contextOf(s);
  if (CmpSymbol* n = cmpsyms("_N_", 3, c); mentioned(n)) {
    checkNumeric(s, n);
    n->flags |= 0x20;
    // The cell the extra runs of the programming statements take their
    // advance of the counter back from.
    if (n->type == 'n' && n->value) s->symbolN = static_cast<double*>(n->value);
  }
  if (CmpSymbol* censor = cmpsyms("_CENSOR_", 8, c); mentioned(censor)) {
    checkNumeric(s, censor);
    s->censorSymbol = censor;
    if (s->distCode == 9) {
      if (!tvlHas(s->modelStatement, TVL_M_LINK)) s->linkCode = 4;
    } else {
      xpmlog(839, 53);
    }
  }
  if (CmpSymbol* logl = cmpsyms("_LOGL_", 6, c); logl && logl->used && !logl->assigned) {
    xpmlog(839, 510, "_LOGL_");
    tvlStop(s, 3000);
  }
  for (const char* name : {"_MEAN_", "_LINP_", "_XBETA_", "_ZGAMMA_"})
    if (CmpSymbol* sym = cmpsyms(name, -1, c); sym && sym->assigned) {
      xpmlog(839, 6, name);
      tvlStop(s, 3000);
    }
  modelVariables(s);
  for (const char* name :
       {"_CENSOR_", "_MU_", "_LINP_", "_PHI_", "_LOGL_", "_MEAN_", "_XBETA_", "_ZGAMMA_", "_VARIANCE_"})
    notAModelVariable(s, cmpsyms(name, -1, c));
  notAModelVariable(s, slotSymbol(s, s->modelStatement, TVL_M_OFFSET));
  if (TvlUserProgramFlags* prog = s->userProgramFlags) {
    const CmpSymbol* v = cmpsyms("_VARIANCE_", 10, c);
    prog->referencesVarianceOnly = v && v->used && !v->assigned;
  }
  // Names of the statements that the program may not assign.
  for (const char* name : {"weight", "freq", "class"})
    if (CmpSymbol* sym = cmpsyms(name, -1, c); sym && sym->assigned) {
      xpmlog(839, 131, name);
      tvlStop(s, 3000);
    }
}

const uint8_t kFromData = 0x80;  // the symbol's value comes from the data

void markFromData(CmpSymbol* sym) {
  if (sym && sym->variable > 0) sym->flags |= kFromData;
}

// The values that come from the data: the WEIGHT, FREQ and OFFSET= variables
// and the model's variables (not the BYOBS distribution and link variables)
// that are variables of the data set.
void markDataValues(TvlProcState* s) {
  markFromData(slotSymbol(s, s->procStatement, TVL_P_WEIGHT));
  markFromData(slotSymbol(s, s->procStatement, TVL_P_FREQ));
  markFromData(slotSymbol(s, s->modelStatement, TVL_M_OFFSET));
  const CmpSymbolList* model = static_cast<const CmpSymbolList*>(s->listModelVars);
  for (int32_t i = 0; model && i < model->count; i++) {
    CmpSymbol* sym = model->items[i];
    if (sym && sym != s->byobsDistSymbol && sym != s->byobsLinkSymbol) markFromData(sym);
  }
}

// The data variables that a computed ID variable, observation weight or
// subject weight is computed from lose the from-data flag.
void clearComputedInputs(TvlProcState* s) {
  CmpContext* c = contextOf(s);
  auto clear = [&](CmpSymbol* sym) {
    if (!sym || sym->variable > 0) return;
    const int32_t n = cmpdeps(sym, c);
    for (int32_t i = 0; i < n; i++)
      if (CmpSymbol* d = cmpndep(sym, i, c); d && d->variable > 0) d->flags &= (uint8_t)~kFromData;
  };
  for (int32_t k = 0; k < tvlCount(s->procStatement, TVL_P_ID); k++)
    clear(variableSymbol(s, (int32_t)tvlItem(s->procStatement, TVL_P_ID, k)));
  clear(slotSymbol(s, s->modelStatement, TVL_M_OBSWEIGHT));
  for (ParsedStatement* st = tvlFirstStatement(); st; st = st->next)
    if (tvlKeyword(st, "RANDOM")) clear(slotSymbol(s, st, TVL_R_WEIGHT));
}

bool likelihoodNeeded(const TvlProcState* s) {
  if (s->distCode == 17 || s->distCode == 14) return false;
  // The pseudo-likelihood fit starts from an optimizer pre-fit of the model
  // without random effects, which evaluates the log likelihood, unless the
  // model is normal with the identity link or the starting values are kept.
  if (s->method == TVL_METHOD_PL)
    return !s->keepStart && !((s->distCode == 1 || s->distCode == 11) && s->linkCode == 1);
  if (s->method == TVL_METHOD_COMPOSITE && s->noInitialFit) return false;
  return true;
}

// The listings asked for by LIST, LISTCODE, LISTDEP, LISTDER, LISTSYM or LISTALL.
void listings(TvlProcState* s) {
  CmpContext* c = contextOf(s);
  const bool all = s->listFlags[1] != 0;
  if (all || s->listFlags[3]) cmppdep(c);
  if (all || s->listFlags[0]) cmppprg(c);
  if (all || s->listFlags[2]) cmppsts(veptxt("Code Listing", -1), c);
  if (all || s->listFlags[5]) {
    auto der = [&](TvlDerivative* d, const char* title) {
      if (d && d->record.count) cmppder(&d->record, veptxt(title, -1), c);
    };
    der(s->dMu[0], "d _MU_ / d _LINP_ = (g**-1)");
    der(s->dMu[1], "Second Derivatives of _MU_");
    der(s->dVariance[0], "d _VARIANCE_ / d _PHI_");
    der(s->dVariance[1], "d2 _VARIANCE_ / d _PHI_ / d _PHI_");
    der(s->dLogl[0], "d _LOGL_ / d plst");
    der(s->dLogl[1], "dd_LOGL_ / d plst/d plst");
    der(s->dLogl[2], "ddd_LOGL_/d plst/d plst/ d plst");
  }
  if (all || s->listFlags[6]) cmppsbt(c);
}

}  // namespace

extern "C" int32_t tvlCompileStep(TvlProcState* s) {
  CmpContext* c = contextOf(s);
  if (!c || !c->program) return 0;  // no compiler was prepared for the step
  TvlUserProgramFlags* prog = s->userProgramFlags;
  // 31. Symbols against the data set.
  if (s->inputData) cmprslv(s->inputData, c);
  builtinChecks(s);
  if (s->distCode == 15 && !s->byobsDistSymbol) s->byobsDistSymbol = byObservationSymbol(s, TVL_M_BYOBS_DIST);
  if (s->linkCode == 15 && !s->byobsLinkSymbol) {
    CmpSymbol* l = byObservationSymbol(s, TVL_M_BYOBS_LINK);
    if (!l) {
      // A BYOBS distribution without LINK=: the default link of each observation.
      l = builtin(s, "_NRVLINK_", 0, nullptr);
      l->flags |= 0x20;
    }
    s->byobsLinkSymbol = l;
  }
  for (void* sym : {s->byobsDistSymbol, s->byobsLinkSymbol}) {
    const CmpSymbol* b = static_cast<const CmpSymbol*>(sym);
    if (b && b->type == 'c' && b->size <= 3) {
      xpmlog(839, sym == s->byobsDistSymbol ? 43 : 44);
      tvlStop(s, 1012);
    }
  }
  s->likelihoodProgram = likelihoodNeeded(s) ? 1 : 0;

  // Before the family text: the statements that are the user's.
  s->programStatements = c->programStatements > 0 ? 1 : 0;
  // 32. The family text for what the user did not program.
  if (!(prog && prog->assignsVariance) && s->distCode != 16) {
    s->varianceProgram = 1;
    parseGenerated(s, tvlcodv(s), prog && prog->assignsMu ? 1 : -1);
  }
  if (!(prog && prog->assignsMu)) parseGenerated(s, tvlcodm(s), -1);
  if (s->likelihoodProgram && !(prog && prog->assignsLogl)) parseGenerated(s, tvlcodl(s), 1);

  // The built-in symbols.
  CmpSymbolList* inputs = newList(s, 8);
  s->listObsInputs = inputs;
  join(s, inputs, builtin(s, "__W__", 1, &s->cellW));
  join(s, inputs, builtin(s, "__F__", 1, &s->cellF));
  join(s, inputs, cmpsyma("_REMLFAC_", 9, QOR_CMP_NUMERIC, 8, &s->remlFac, c));
  s->calcMu = 1;
  join(s, inputs, cmpsyma("_CALCMU_", 8, QOR_CMP_NUMERIC, 8, &s->calcMu, c));
  join(s, inputs, builtin(s, "__O__", 0, &s->cellO));
  join(s, inputs, builtin(s, "__T__", 1, &s->cellT));
  // The model's response: the loader writes its value into __Y__, which the
  // family programs and the category rows read. The response variable is a
  // program symbol only when the statements read it (an unread symbol would
  // count as a program input where another data set is scored).
  const TvlResponseInfo* response = s->responseInfo;
  if (response && response->nameLength > 0 && !s->symResponse)
    s->symResponse = cmpsyms(response->name, response->nameLength, c);
  if ((response && response->variable > 0) || s->symResponse) s->symY = builtin(s, "__Y__", 1, &s->cellY);
  CmpSymbolList* meanList = newList(s, 1);
  s->listMean = meanList;
  // A mean inside every link's domain: the program also runs where no mean
  // has been set yet (levelization), and 0 is outside the log and logit domains.
  CmpSymbol* mean = builtin(s, "_MEAN_", 0.5, &s->cellMean);
  mean->flags |= 0x10;
  join(s, meanList, mean);
  join(s, inputs, builtin(s, "_XBETA_", 0, &s->cellXbeta));
  join(s, inputs, builtin(s, "_ZGAMMA_", 0, &s->cellZgamma));
  CmpSymbol* variance = nullptr;
  if (s->varianceProgram || (prog && prog->assignsVariance)) {
    CmpSymbolList* l = newList(s, 1);
    s->listVariance = l;
    variance = builtin(s, "_VARIANCE_", 1, &s->cellVariance);
    join(s, l, variance);
  }
  CmpSymbolList* muList = newList(s, 1);
  s->listMu = muList;
  CmpSymbol* mu = builtin(s, "_MU_", 0, &s->cellMu);
  join(s, muList, mu);
  CmpSymbolList* etaList = newList(s, 1);
  s->listEta = etaList;
  CmpSymbol* eta = builtin(s, "_ETA_", 0, &s->cellEta);
  eta->flags |= 0x10;
  join(s, etaList, eta);
  CmpSymbolList* linpList = newList(s, 2);
  s->listLinpPhi = linpList;
  CmpSymbol* linp = builtin(s, "_LINP_", 0, &s->cellLinp);
  join(s, linpList, linp);
  CmpSymbol* phi = nullptr;
  if (CmpSymbol* used = cmpsyms("_PHI_", 5, c); used && (used->used || used->assigned)) {
    phi = builtin(s, "_PHI_", 1, &s->cellPhi);
    join(s, linpList, phi);
  }
  CmpSymbol* logl = cmpsyms("_LOGL_", 6, c);
  if (logl) {
    CmpSymbolList* l = newList(s, 1);
    s->listLogl = l;
    logl = builtin(s, "_LOGL_", 0, &s->cellLogl);
    join(s, l, logl);
  }
  if (!linp) {
    xpmlog(839, 85);
    tvlStop(s, 1012);
  }
  // A fit that needs the variance function while the program defines a
  // likelihood only.
  if (!variance) {
    const bool needed = !s->likelihoodProgram || s->method == TVL_METHOD_COMPOSITE || s->method == TVL_METHOD_PL ||
                        s->distCode == 14 ||
                        ((s->distCode == 16 || s->censorSymbol) && (s->scoringFlag || s->expHessian));
    if (needed) {
      xpmlog(839, 87);
      tvlStop(s, 3000);
    }
    xpmlog(839, 819);
  }

  // The compiler's check.
  cmpdfla(nullptr, 0, 0, 0, 1, c);
  int32_t problems = 0, syntax = 0, limits = 0;
  cmpchck(1, &problems, &syntax, &limits, c);
  if (problems || syntax || limits) {
    if (syntax) xpmlog(839, 582);
    if (limits) xpmlog(839, 583);
    tvlStop(s, 1012);
  }

  // Dependency checks.
  markDataValues(s);
  clearComputedInputs(s);
  CmpSymbol* trials = s->eventsTrials && s->responseInfo ? variableSymbol(s, s->responseInfo->trialsVariable) : nullptr;
  s->symTrials = trials;
  if (trials) {
    if (prog && prog->assignsVariance && s->distCode != 15 && !dependsOn(c, variance, trials))
      xpmlog(839, 587, trials->name);
    if (!(prog && prog->assignsVariance) && s->distCode == 3 && prog && prog->referencesVarianceOnly)
      xpmlog(839, 585, trials->name);
  }
  if (variance) {
    refuseDependencies(s, variance, {"_ZGAMMA_", "_XBETA_"});
    if (phi && dependsOn(c, variance, phi)) s->scaleDependentVariance = 1;
  }
  if (prog && prog->assignsMu) {
    refuseDependencies(s, mu, {"_PHI_", "_XBETA_", "_ZGAMMA_"});
    if (!dependsOn(c, mu, linp)) {
      xpmlog(839, 703);
      tvlStop(s, 3000);
    }
  }
  if (logl && s->distCode == 16) {
    if (phi && dependsOn(c, logl, phi)) {
      s->scaleParameter = 1;
      s->scaleOptimized = 1;
      s->scaleHandling = 1;
    }
    refuseDependencies(s, logl, {"_XBETA_", "_ZGAMMA_"});
    if (!dependsOn(c, logl, linp)) {
      xpmlog(839, 85);
      tvlStop(s, 3000);
    }
    if ((s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD) && s->noStartingValues && !variance)
      xpmlog(839, 820);
  }
  // The information criteria: NONE for pseudo-likelihood (Q for a normal or
  // lognormal identity-link model without a program variance), none without
  // random effects, Q otherwise.
  const bool noRandom = s->randomRecordCount == 0;
  if (s->icCode == -1) {
    if (s->method == TVL_METHOD_PL)
      s->icCode = (s->distCode == 1 || s->distCode == 11) && s->linkCode == 1 && !(prog && prog->assignsVariance) ? 3 : 1;
    else
      s->icCode = noRandom ? 0 : 3;
  } else if ((s->icCode == 2 || s->icCode == 3) && noRandom) {
    s->icCode = 0;
  }
  // Variables the fit reads may not be computed from the model quantities.
  s->symFreq = slotSymbol(s, s->procStatement, TVL_P_FREQ);
  s->symWeight = slotSymbol(s, s->procStatement, TVL_P_WEIGHT);
  s->symOffset = slotSymbol(s, s->modelStatement, TVL_M_OFFSET);
  parmDependency(s, static_cast<CmpSymbol*>(s->symFreq), "FREQ");
  parmDependency(s, static_cast<CmpSymbol*>(s->symWeight), "WEIGHT");
  parmDependency(s, static_cast<CmpSymbol*>(s->symOffset), "OFFSET");
  parmDependency(s, trials, "trials variable");
  parmDependency(s, slotSymbol(s, s->modelStatement, TVL_M_OBSWEIGHT), "observation level weight");

  // Derivatives.
  CmpSymbolList* linpOnly = newList(s, 1);
  join(s, linpOnly, linp);
  s->dMu[0] = derive(s, muList, linpOnly, 101);
  if (prog && prog->assignsMu && s->dMu[0]->record.count == 0) {
    xpmlog(839, 509);
    tvlStop(s, 3000);
  }
  if (s->dMu[0]->record.count) s->dMu[1] = derive(s, s->dMu[0]->record.list, linpOnly, 201);
  if (variance && s->scaleDependentVariance) {
    CmpSymbolList* phiList = newList(s, 1);
    s->listPhiVariance = phiList;
    join(s, phiList, phi);
    s->dVariance[0] = derive(s, static_cast<CmpSymbolList*>(s->listVariance), phiList, 102);
    if (s->dVariance[0]->record.count) s->dVariance[1] = derive(s, s->dVariance[0]->record.list, phiList, 202);
  }
  if (logl && (s->likelihoodProgram || (prog && prog->assignsLogl))) {
    s->dLogl[0] = derive(s, static_cast<CmpSymbolList*>(s->listLogl), linpList, 103);
    if (s->dLogl[0]->record.count) s->dLogl[1] = derive(s, s->dLogl[0]->record.list, linpList, 203);
    if ((s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD) && s->dLogl[1] &&
        s->dLogl[1]->record.count)
      s->dLogl[2] = derive(s, s->dLogl[1]->record.list, linpList, 303);
  }

  // The program data vector and the code.
  if (s->inputData) {
    CmpSymbol** vector = nullptr;
    int32_t count = 0;
    cmppdv(s->inputData, &vector, &count, c);
  }
  if (cmpgen(c) != 0) tvlStop(s, 1016);
  cmpexi(1, 0, 1, c);
  listings(s);
  return 0;
}
