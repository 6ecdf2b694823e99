// The plot kind and the plot roles of the model's variables (the named kind
// checked against the model, or one chosen), then the fixed values, limits,
// panel layout, labels and label buffers the later stages read.
#include <cfloat>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "effectplot/effectplot.h"
#include "qor/effects/levelize_handle.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/status.h"
#include "qor/vep.h"

using efp::note;

namespace {

// The length of a level's formatted text without trailing blanks.
int32_t levelTextLength(const LevelizeClassVar& c, int32_t level) {
  // No text table, or no text for this level, counts as an empty text of length 0.
  if (!c.levelTexts || !c.levelTexts[level]) return 0;
  // Level texts fill formatWidth characters, so the length is found by stepping back over blanks
  // and zero bytes: "AB" in a width of 4 gives 2.
  int32_t n = c.formatWidth;
  while (n > 0 && (c.levelTexts[level][n - 1] == ' ' || c.levelTexts[level][n - 1] == 0)) n--;
  return n;
}

// Two level texts of a CLASS variable (of the n levels listed, or of all
// when there is no list) that read alike when cut to width.
bool levelsReadAlike(const LevelizeClassVar& c, int32_t width, const double* listed = nullptr, int32_t n = 0) {
  // With a list, the loops run over positions in the list and level() turns a position into a
  // level number; without one, the position is the level.
  const int32_t count = listed ? n : c.levelCount;
  auto level = [&](int32_t i) { return listed ? (int32_t)listed[i] : i; };
  for (int32_t i = 0; i < count; i++)
    for (int32_t j = i + 1; j < count; j++) {
      const int32_t a = level(i), b = level(j);
      // Out-of-range entries and a level listed twice are passed over, so a repeated value is not
      // reported as two levels that look the same.
      if (a < 0 || b < 0 || a >= c.levelCount || b >= c.levelCount || a == b) continue;
      const int32_t na = std::min(levelTextLength(c, a), width), nb = std::min(levelTextLength(c, b), width);
      // Lengths are compared after the cut. With width 3, "North" and "Norway" both become "Nor"
      // and match; with width 4 they differ.
      if (na == nb && std::memcmp(c.levelTexts[a], c.levelTexts[b], (size_t)na) == 0) return true;
    }
  return false;
}


// Pool allocation for all buffers here. A request below one byte is raised to one, so empty models
// still ask for a valid size, and failure goes to qorOutOfMemory.
void* take(MemPool* pool, int64_t bytes) {
  void* p = vmalcp_handler(pool, bytes < 1 ? 1 : bytes, 0x3006);
  if (!p) qorOutOfMemory();
  return p;
}

// One array holds the roles of all variables, continuous first. With contCount 3, class variable 0
// has its role at roles[3].
int32_t* classRoles(EffectPlotVars* v, int32_t* roles) { return roles + v->model->contCount; }

// The effect list of a role.
LevelizeEffect** listOf(EffectPlotRequest* r, int32_t role) {
  // Any role outside the first four ends at x3Effect, so callers must pass a plot role and not
  // RoleFixed or RoleHeld.
  switch (role) {
    case RoleX: return &r->xEffect;
    case RoleGroup: return &r->sliceEffect;
    case RolePlotBy: return &r->plotByEffect;
    case RoleY: return &r->yEffect;
    default: return &r->x3Effect;
  }
}

// Number of level combinations an effect spans: the product of its variables' level counts, such
// as 3 * 4 = 12, or the effect's own levelCount under allLevelCoding.
int32_t combinations(EffectPlotVars* v, const LevelizeEffect* e) {
  if (v->allLevelCoding) return e->levelCount;
  int32_t n = 1;
  for (int32_t k = 0; k < e->classCount; k++) n *= v->model->classVars[e->classVars[k]].levelCount;
  return n;
}

// Records the label of a single-variable effect for its role. A label already set stays, and the
// fields keep a pointer into the host variable's label with its length, not a copy.
void rememberLabel(EffectPlotVars* v, int32_t role, const LevelizeEffect* e) {
  if (e->classCount != 1) return;
  const LevelizeClassVar& c = v->model->classVars[e->classVars[0]];
  if (!efp::hasLabel(&c)) return;
  EffectPlotRequest* r = v->request;
  const char* t = c.hostVar->label;
  const int32_t n = c.hostVar->labelLength;
  if (role == RoleX && !r->xVarLabel) r->xVarLabel = t, r->xVarLabelLength = n;
  if (role == RoleY && !r->yVarLabel) r->yVarLabel = t, r->yVarLabelLength = n;
  if (role == RoleX3 && !r->x3VarLabel) r->x3VarLabel = t, r->x3VarLabelLength = n;
  if (role == RoleGroup && !v->groupVarLabel) v->groupVarLabel = t, v->groupVarLabelLength = n;
}

// Builds a main effect for class variable var when no effect of the model can serve. The last
// argument of AddMainEffect is 1 for a class variable; SetContVar passes 0.
LevelizeEffect* oneClassEffect(EffectPlotVars* v, MemPool* pool, int32_t var) {
  LevelizeEffect* e = static_cast<LevelizeEffect*>(take(pool, sizeof(LevelizeEffect)));
  AddMainEffect(v, e, var, nullptr, pool, 1);
  return e;
}

// An effect can be chosen only if it is made of class variables alone and each still has
// RoleFixed. One variable already on an axis, in the group or held back rules out the whole
// effect.
bool effectFree(EffectPlotVars* v, const int32_t* cr, const LevelizeEffect& e) {
  if (e.contCount > 0 || e.eftCount > 0 || e.classCount == 0) return false;
  for (int32_t k = 0; k < e.classCount; k++)
    if (cr[e.classVars[k]] != RoleFixed) return false;
  (void)v;
  return true;
}

// grid(N) of the panel layout: the grid whose last page is fullest.
void grid(int32_t N, int32_t* R, int32_t* C) {
  // Two plots go side by side; the comparison below would choose between larger grids only.
  if (N == 2) {
    *R = 1, *C = 2;
    return;
  }
  // Share of the last page that is filled for d plots per page. A remainder of 0 means a full page
  // and so counts as 1.
  auto frac = [&](int32_t d) {
    const double f = (double)(N % d) / d;
    return f < 1.110223024625157e-16 ? 1.0 : f;
  };
  // For N = 10 the shares are 2/4, 4/6 and 1/9, so 2 by 3 wins. For N = 36 all three are 1 and the
  // tie falls through to 3 by 3.
  const double f4 = frac(4), f6 = frac(6), f9 = frac(9);
  if (f4 > f6 && f4 > f9) *R = 2, *C = 2;
  else if (f4 <= f6 && f6 > f9) *R = 2, *C = 3;
  else *R = 3, *C = 3;
}

// Given one dimension M, finds the other for T plots. q + 1 lines are needed in all; once q
// reaches M they are spread over several pages. T = 10, M = 3 needs 4 lines and gives 2 per page;
// T = 5, M = 3 gives 2 on one page. M must be above 0.
int32_t restOf(int32_t T, int32_t M) {
  const int32_t q = (T - 1) / M;
  return q / (q / M + 1) + 1;
}

// Fill of the last line when plots go two to a line: 0.5 for an odd N, 1 for an even one. thirdOf
// does the same for three, and the layout step compares the two.
double halfOf(int32_t N) {
  const double f = (double)(N % 2) / 2;
  return f == 0 ? 1 : f;
}
double thirdOf(int32_t N) {
  const double f = (double)(N % 3) / 3;
  return f == 0 ? 1 : f;
}

// Null for an absent or unnamed effect. Labels that fall back to the name can therefore stay null
// too.
VepText* nameText(const LevelizeEffect* e) {
  if (!e || !e->name) return nullptr;
  return veptxt(e->name, -1);
}

// Text given as an option wins over the variable's label. Null tells the caller to fall back to
// the effect's name.
VepText* labelText(const char* label, int32_t length, const char* given) {
  if (given) return veptxt(given, -1);
  if (label && length > 0) return veptxts("%*s", -1, length, label);
  return nullptr;
}

// The labels of the variables of a role joined by one blank: label, else name.
VepText* joinedLabels(EffectPlotVars* v, int32_t role, bool continuousToo) {
  LevelizeModel* m = v->model;
  VepText* t = nullptr;
  auto add = [&](const LevelizeClassVar& c) {
    VepText* one = v->request->useVarLabels || true ? efp::varLabel(&c) : efp::varName(&c);
    t = t ? veptxts("%k %k", -1, t, one) : one;
  };
  // Continuous variables come first, then class variables, each in model order and not in the
  // order they were named. With no variable in the role the result is null.
  if (continuousToo)
    for (int32_t j = 0; j < m->contCount; j++)
      if (v->roles[j] == role) add(m->contVars[j]);
  for (int32_t j = 0; j < m->classCount; j++)
    if (v->roles[m->contCount + j] == role) add(m->classVars[j]);
  return t;
}

}  // namespace

// Gives role to one continuous variable. Returns 0 when done, 1 when a named list had further
// continuous variables that were put back to RoleFixed, -4 when none is free, and -5 when the
// variable has no range.
int32_t SetContVar(EffectPlotVars* v, int32_t* roles, MemPool* pool, int32_t role) {
  LevelizeModel* m = v->model;
  LevelizeEffect** list = listOf(v->request, role);
  // A named list was marked in roles by SetPlotType before this call, so only the surplus has to
  // be removed. The variable that stays is the first in model order.
  if (*list) {
    int32_t result = 0;
    bool first = true;
    for (int32_t j = 0; j < m->contCount; j++) {
      if (roles[j] != role) continue;
      if (first) {
        // With halfRange 0 the interval center - halfRange to center + halfRange is a single
        // point, which leaves no axis to draw.
        if (m->contVars[j].halfRange == 0) return -5;
        first = false;
      } else {
        // Back at RoleFixed, the variable gets a fixed value later like any other variable without
        // a plot role.
        roles[j] = RoleFixed;
        result = 1;
      }
    }
    return result;
  }
  for (int32_t j = 0; j < m->contCount; j++) {
    if (roles[j] != RoleFixed) continue;
    // The first free variable decides: one without a range ends the search with -5 instead of
    // moving on to the next. The test comes before the role is set, so a failure leaves roles
    // unchanged.
    if (m->contVars[j].halfRange == 0) return -5;
    roles[j] = role;
    // The model's own main effect is preferred, and the list then points into m->effects. A new
    // effect is built only if the variable appears solely in larger effects.
    for (int32_t i = 0; i < m->effectCount; i++) {
      const LevelizeEffect& e = m->effects[i];
      if (e.contCount == 1 && e.contVars[0] == j && e.classCount == 0 && e.eftCount == 0) {
        *list = &m->effects[i];
        return 0;
      }
    }
    LevelizeEffect* e = static_cast<LevelizeEffect*>(take(pool, sizeof(LevelizeEffect)));
    AddMainEffect(v, e, j, nullptr, pool, 0);
    *list = e;
    return 0;
  }
  return -4;
}

// Gives role to the class variables of one effect. Returns 0 when done, 1 when nothing is free, 2
// when a named list holds no class variable with the role, and 3 when all that was free exceeded
// maxLevels. A maxLevels of 0 means no limit; want above 0 asks for that many variables, and below
// 0 for the response variable.
int32_t SetClasVar(EffectPlotVars* v, int32_t* roles, MemPool* pool, int32_t role, int32_t maxLevels, int32_t want) {
  LevelizeModel* m = v->model;
  int32_t* cr = classRoles(v, roles);
  LevelizeEffect** list = listOf(v->request, role);
  // A named list is kept as it is and maxLevels is not applied to it. A group or panel list
  // without class variables is accepted, because those roles may be held by a continuous variable.
  if (*list) {
    bool any = false;
    for (int32_t j = 0; j < m->classCount; j++) any = any || cr[j] == role;
    return !any && (role == RoleX || role == RoleY || role == RoleX3) ? 2 : 0;
  }
  // The response class variable is taken directly, with no level limit and no label remembered.
  if (want < 0) {
    if (v->responseClass < 0) return 1;
    cr[v->responseClass] = role;
    *list = oneClassEffect(v, pool, v->responseClass);
    return 0;
  }
  // Remembers that a candidate was refused for its size, so the caller can tell "too many levels"
  // (3) from "no variable" (1).
  bool tooLarge = false;
  auto fits = [&](const LevelizeEffect& e) { return maxLevels == 0 || combinations(v, &e) <= maxLevels; };
  auto takeEffect = [&](int32_t i) {
    LevelizeEffect& e = m->effects[i];
    // All variables of the effect take the role at once. Later calls no longer see them as free,
    // which is why the order of the SetClasVar calls decides who gets what.
    for (int32_t k = 0; k < e.classCount; k++) cr[e.classVars[k]] = role;
    *list = &e;
    rememberLabel(v, role, &e);
    return 0;
  };
  // First pass, looking for an effect with exactly want different class variables. With want 2 and
  // effects A, B and A*B it takes A*B, where the plain scan below would stop at A.
  if (want >= 1 && v->request->plotKind != EFP_MOSAIC) {
    for (int32_t i = 0; i < m->effectCount; i++) {
      const LevelizeEffect& e = m->effects[i];
      if (e.classCount != want || !effectFree(v, cr, e)) continue;
      bool distinct = true;
      for (int32_t a = 0; a < e.classCount; a++)
        for (int32_t c = a + 1; c < e.classCount; c++) distinct = distinct && e.classVars[a] != e.classVars[c];
      if (!distinct) continue;
      if (fits(e)) return takeEffect(i);
      tooLarge = true;
      // Only the first effect of the wanted size is tried; if it is too large the search goes on
      // with the general scan.
      break;
    }
  }
  // General scan: the first free effect in model order that keeps within the limit.
  for (int32_t i = 0; i < m->effectCount; i++) {
    const LevelizeEffect& e = m->effects[i];
    if (!effectFree(v, cr, e)) continue;
    if (!fits(e)) {
      tooLarge = true;
      continue;
    }
    return takeEffect(i);
  }
  // No effect could be used, so a single free class variable is taken and gets a main effect of
  // its own.
  for (int32_t j = 0; j < m->classCount; j++) {
    if (cr[j] != RoleFixed) continue;
    const int32_t n = m->classVars[j].levelCount + (v->allLevelCoding ? 0 : 1);
    if (maxLevels != 0 && n > maxLevels) {
      tooLarge = true;
      continue;
    }
    cr[j] = role;
    *list = oneClassEffect(v, pool, j);
    rememberLabel(v, role, *list);
    return 0;
  }
  return tooLarge ? 3 : 1;
}

// Settles the plot kind and returns it, or a negative code: -1 too many group levels, -2 too many
// axis levels, -4 no kind suits the variables, -5 an axis variable without range, -6 a box plot
// without observations, -7 too few variables for the named kind, -8 a message already noted, -9 no
// group variable, -10 no class variable for the axis. Roles must be settled before counts, fixed
// values and layout, since those read them.
int32_t SetPlotType(OskContext* b, ZregGraph* g, EffectPlotVars* v, ParsedStatement* s) {
  LevelizeModel* m = v->model;
  EffectPlotRequest* r = v->request;
  MemPool* pool = v->pool;
  const int32_t q = m->contCount, k = m->classCount;
  // One block holds q continuous roles, k class roles and k nesting marks, plus one spare entry.
  // v->roles and the fit-plot record both keep the pointer.
  int32_t* roles = static_cast<int32_t*>(take(g->pool, 4 * (int64_t)(q + 2 * k + 1)));
  int32_t* cr = roles + q;
  int32_t* nestMark = roles + q + k;
  v->roles = roles;
  // Step 1: roles of the model's variables, and whether the design is one-way nested.
  bool nested = m->effectCount > 0 && v->dist != 11;
  int32_t nestingTotal = 0, realEffects = 0;
  // Only variables used by some effect become RoleFixed, the state from which a plot role can be
  // given.
  for (int32_t i = 0; i < m->effectCount; i++) {
    const LevelizeEffect& e = m->effects[i];
    for (int32_t c = 0; c < e.contCount; c++) roles[e.contVars[c]] = RoleFixed;
    for (int32_t c = 0; c < e.classCount; c++) cr[e.classVars[c]] = RoleFixed;
    for (int32_t c = 0; c < e.nestedCount; c++) nestMark[e.classVars[c]] = 1;
    // An effect without variables, such as an intercept, does not count towards the nesting test.
    if (e.contCount == 0 && e.classCount == 0 && e.eftCount == 0) continue;
    realEffects++;
    // The nested case allows effects of one or two class variables, and a pair only with one
    // nesting variable. A with B(A) passes; A with A*B does not, because its pair has nestedCount
    // 0.
    if (e.contCount > 0 || e.eftCount > 0 || e.classCount > 2) nested = false;
    if (e.classCount == 2 && e.nestedCount != 1) nested = false;
    nestingTotal += e.nestedCount;
  }
  if (realEffects == 0 || nestingTotal != 1) nested = false;
  // Step 2: counts.
  int32_t nCont = 0, nClass = 0;
  // Counted before the named lists change any role, so the counts include variables that the
  // statement names.
  for (int32_t j = 0; j < q; j++) nCont += roles[j] == RoleFixed;
  for (int32_t j = 0; j < k; j++) nClass += cr[j] == RoleFixed;
  if (nCont > 1 || nClass > 0) r->smooth = 0;
  // Step 3: the named lists.
  auto mark = [&](LevelizeEffect* e, int32_t role, bool firstContOnly) {
    if (!e) return;
    // For the group and panel lists a continuous variable stands alone: the first one takes the
    // role and the rest of the list is left unmarked.
    if (firstContOnly && e->contCount > 0) {
      roles[e->contVars[0]] = role;
      return;
    }
    for (int32_t c = 0; c < e->contCount; c++) roles[e->contVars[c]] = role;
    for (int32_t c = 0; c < e->classCount; c++) cr[e->classVars[c]] = role;
  };
  // A variable named in two lists ends with the role of the later call.
  mark(r->xEffect, RoleX, false);
  mark(r->sliceEffect, RoleGroup, true);
  mark(r->plotByEffect, RolePlotBy, true);
  mark(r->yEffect, RoleY, false);
  mark(r->x3Effect, RoleX3, false);
  const int32_t maxSlices = g->maxNSlice, maxClasses = g->maxNClas;
  int32_t kind = r->plotKind;
  // Step 4: the categories of a multinomial response take a role: the
  // group, or the panels.
  if (v->dist == 11 && v->responseClass >= 0 && v->responseClass < k) {
    const LevelizeClassVar& rv = m->classVars[v->responseClass];
    const int32_t nameLength = rv.hostVar ? rv.hostVar->nameLength : 0;
    const char* name = rv.hostVar && rv.hostVar->name ? rv.hostVar->name : "";
    // The negated level count is the want value that makes SetClasVar take the response variable
    // itself.
    const int32_t want = -v->responseLevels;
    const int32_t role = cr[v->responseClass];
    auto noPlace = [&]() {
      note(b, 1012, kind == EFP_CONTOUR ? 602 : 533, nameLength, name);
      return -8;
    };
    auto asPanels = [&]() {
      v->responseIsPlotBy = 1;
      // The response variable is added to nClass here, and the plot kinds below subtract it again
      // when they ask for the remaining class variables.
      nClass++;
      SetClasVar(v, roles, pool, RolePlotBy, 0, want);
    };
    auto asGroup = [&]() {
      v->responseAxis = 1;
      nClass++;
      SetClasVar(v, roles, pool, RoleGroup, 0, want);
      // A plain fit plot has no groups, so grouping by response category turns it into a slice
      // fit.
      if (kind == EFP_FIT) kind = EFP_SLICEFIT;
    };
    // A role named by the statement is accepted first. Otherwise the response takes what is left:
    // panels if the group is named, the group if panels are named. If neither is named, the kind
    // decides, with contour plots and noGroupChoice leading to panels.
    if (role == RolePlotBy) {
      if (r->allClassesOnX) efp::fatal(b, 3000, 627);
      v->responseIsPlotBy = 1;
      nClass++;
    } else if (role == RoleGroup) {
      v->responseAxis = 1;
      nClass++;
    } else if (r->sliceEffect) {
      if (r->allClassesOnX) efp::fatal(b, 3000, 627);
      if (r->plotByEffect) return noPlace();
      asPanels();
    } else if (r->plotByEffect) {
      if (r->noGroupChoice || kind == EFP_CONTOUR) return noPlace();
      if (kind != EFP_NONE && kind != EFP_MOSAIC) asGroup();
    } else if (kind == 0) {
      v->responseAxis = 1;
      nClass++;
      // The response is already counted here. One further class variable or one continuous
      // variable still fits, but not both: nClass 2 with nCont 1 is refused.
      if (nClass > 2 || nCont > 1 || (nClass == 2 && nCont == 1)) return -4;
      SetClasVar(v, roles, pool, RoleGroup, 0, want);
    } else if (kind == EFP_CONTOUR || (r->noGroupChoice && kind != EFP_NONE && kind != EFP_MOSAIC)) {
      asPanels();
    } else if (kind != EFP_NONE && kind != EFP_MOSAIC) {
      asGroup();
    }
  }
  // Puts variables whose role the chosen kind cannot show back to RoleFixed, so that they get a
  // fixed value. The result tells the caller whether a note is due.
  auto drop = [&](std::initializer_list<int32_t> classRolesDropped, std::initializer_list<int32_t> contRolesDropped) {
    bool dropped = false;
    for (int32_t j = 0; j < k; j++)
      for (int32_t rr : classRolesDropped)
        if (cr[j] == rr) cr[j] = RoleFixed, dropped = true;
    for (int32_t j = 0; j < q; j++)
      for (int32_t rr : contRolesDropped)
        if (roles[j] == rr) roles[j] = RoleFixed, dropped = true;
    return dropped;
  };
  // Wraps SetContVar with its messages. No free variable becomes a note and -8, surplus variables
  // only a note, while -5 passes through for the caller to return.
  auto xVar = [&](int32_t role, const char* option, int32_t moreMsg) -> int32_t {
    const int32_t rc = SetContVar(v, roles, pool, role);
    if (rc == -5) return -5;
    if (rc == -4) {
      note(b, 0, 526, option);
      return -8;
    }
    if (rc == 1) {
      if (moreMsg == 529) note(b, 0, 529, option);
      else note(b, 0, moreMsg);
    }
    return 0;
  };
  // Step 5: a named kind; step 6: the automatic choice.
  switch (kind) {
    case EFP_FIT: {
      if (nCont < 1) return -7;
      const int32_t rc = xVar(RoleX, "X=", 528);
      if (rc < 0) return rc;
      if (drop({RoleX, RoleGroup, RoleY, RoleX3}, {RoleGroup})) note(b, 0, 530);
      break;
    }
    case EFP_CONTOUR: {
      // Both axes are continuous. X is served first, so an unnamed Y takes the next free variable
      // in model order.
      if (nCont < 2) return -7;
      int32_t rc = xVar(RoleX, "X=", 529);
      if (rc < 0) return rc;
      rc = xVar(RoleY, "Y=", 529);
      if (rc < 0) return rc;
      if (drop({RoleX, RoleGroup, RoleY}, {RoleGroup})) note(b, 0, 530);
      break;
    }
    case EFP_SLICEFIT: {
      // The groups come from a class variable, or from a second continuous variable when
      // groupValueWidth is not 0.
      if (!(nCont >= 1 && (nClass >= 1 || (nCont > 1 && v->groupValueWidth != 0)))) return -7;
      int32_t rc = SetClasVar(v, roles, pool, RoleGroup, maxSlices, 0);
      if (rc == 1 || rc == 2) return -9;
      if (rc == 3) return -1;
      rc = xVar(RoleX, "X=", 528);
      if (rc < 0) return rc;
      if (drop({RoleX, RoleY}, {})) note(b, 0, 531);
      break;
    }
    case EFP_BOX: {
      if (nClass < 1) return -7;
      if (v->dist == 11 || v->dist == 4) {
        note(b, 1012, 534);
        return -8;
      }
      // The axis of a box plot is made of classes, so continuous axis roles are released before
      // the class variables are placed.
      drop({}, {RoleX, RoleY});
      // Passing nClass asks first for one effect that crosses all class variables; without one,
      // SetClasVar falls back to the first free effect that fits. The group then gets what
      // remains, and finding nothing for it is not an error.
      int32_t rc = SetClasVar(v, roles, pool, RoleX, maxClasses, nClass);
      if (rc == 1 || rc == 2) return -10;
      if (rc == 3) return -2;
      if (!r->noGroupChoice) SetClasVar(v, roles, pool, RoleGroup, maxSlices, 0);
      break;
    }
    case EFP_INTERACTION: {
      if (nClass < 1) return -7;
      drop({}, {RoleX, RoleY});
      // With allClassesOnX the wanted number leaves out the response variable when it already
      // serves as panels or group. Of 3 counted class variables, 2 are then asked for on the axis.
      int32_t rc = SetClasVar(v, roles, pool, RoleX, maxClasses,
                              r->allClassesOnX ? nClass - v->responseIsPlotBy - (v->responseAxis != 0) : 0);
      if (rc == 1 || rc == 2) return -10;
      if (rc == 3) return -2;
      if (!r->noGroupChoice) {
        rc = SetClasVar(v, roles, pool, RoleGroup, maxSlices, 0);
        if (rc == 2) return -9;
        if (rc == 3) return -1;
      }
      if (drop({RoleY}, {})) note(b, 0, 531);
      break;
    }
    case EFP_MOSAIC: {
      if (nClass < 1) return -7;
      drop({RoleGroup}, {RoleX, RoleY, RoleX3, RoleGroup});
      // Number of axes to fill: three if the third is named or if neither X nor Y is, two if Y is
      // named, and one for X alone.
      const int32_t n = r->x3Effect || (!r->xEffect && !r->yEffect) ? 3 : r->yEffect ? 2 : 1;
      int32_t rc = SetClasVar(v, roles, pool, RoleX, maxClasses, 0);
      if (rc == 1 || rc == 2) return -10;
      if (rc == 3) return -2;
      // Only too many levels is an error for the second and third axis. Running out of class
      // variables just leaves the axis empty.
      if (n >= 2 && SetClasVar(v, roles, pool, RoleY, maxClasses, 0) == 3) return -2;
      if (n == 3 && SetClasVar(v, roles, pool, RoleX3, maxClasses, 0) == 3) return -2;
      break;
    }
    case EFP_NONE: break;
    default: {
      // Automatic choice by counts: one continuous variable gives a fit plot, one with classes a
      // slice fit, two without classes a contour, and classes alone an interaction or box plot.
      // Other mixes return -4.
      if (nCont == 1 && nClass == 0) {
        const int32_t rc = xVar(RoleX, "X=", 528);
        if (rc < 0) return rc;
        kind = EFP_FIT;
      } else if (nCont == 1 && nClass >= 1) {
        int32_t rc = xVar(RoleX, "X=", 528);
        if (rc < 0) return rc;
        rc = SetClasVar(v, roles, pool, RoleGroup, maxSlices, nClass);
        if (rc == 1) return -9;
        if (rc == 3) return -1;
        kind = EFP_SLICEFIT;
      } else if (nCont == 2 && nClass == 0) {
        int32_t rc = xVar(RoleX, "X=", 528);
        if (rc < 0) return rc;
        rc = xVar(RoleY, "Y=", 528);
        if (rc < 0) return rc;
        kind = EFP_CONTOUR;
      } else if (nCont >= 2 || nClass == 0) {
        return -4;
      } else if (r->allClassesOnX) {
        int32_t rc = SetClasVar(v, roles, pool, RoleX, maxClasses, nClass - v->responseIsPlotBy - (v->responseAxis != 0));
        if (rc == 1) return -10;
        if (rc == 3) return -2;
        SetClasVar(v, roles, pool, RoleGroup, maxSlices, 0);
        kind = EFP_INTERACTION;
      } else {
        // Variables marked as nesting are held back while the axis is chosen, since RoleHeld is
        // not free for SetClasVar.
        if (nested)
          for (int32_t j = 0; j < k; j++)
            if (nestMark[j] && cr[j] == RoleFixed) cr[j] = RoleHeld;
        const int32_t rc = SetClasVar(v, roles, pool, RoleX, maxClasses, 0);
        // Released before the result is tested and before the group is chosen, so that the held
        // variables can become the group.
        for (int32_t j = 0; j < k; j++)
          if (cr[j] == RoleHeld) cr[j] = RoleFixed;
        if (rc == 1) return -10;
        if (rc == 3) return -2;
        SetClasVar(v, roles, pool, RoleGroup, maxSlices, 0);
        kind = EFP_INTERACTION;
        // In a nested design the interaction plot becomes a box plot if observations are at hand
        // and dist is not 4. For dist 4 the observations are switched off unless they were asked
        // for explicitly.
        if (nested) {
          if (v->dist == 4) {
            if (r->clusterMode == -1) r->clusterMode = 1, r->clusterWidth = 0.8;
            if (!r->obsExplicit) r->obsMode = 0;
          } else if (efp::observationData(b, v)) {
            kind = EFP_BOX;
            r->obsMode = 1;
            if (r->boxWidth < 0) r->boxWidth = 0.8;
          }
          if (v->dist != 4 && r->clusterMode == -1) r->clusterMode = 1, r->clusterWidth = 0.8;
        }
      }
    }
  }
  // Covers a box plot named by the statement; the automatic choice has already looked for
  // observations.
  if (kind == EFP_BOX && !efp::observationData(b, v)) return -6;

  // Second half. 1: options that cannot go with observations.
  if (r->obsMode) {
    // A multiOption of -1 means not set, and the response group step below turns it into 0 or
    // keeps it off.
    if (kind == EFP_FIT) r->contourFill = 0, r->multiOption = -1;
    if (kind == EFP_BOX) r->contourFill = 0, r->obsDepth = 0, r->distanceFade = 0, r->fringe = 0, r->jitterX = r->jitterY = 0;
    if (kind == EFP_SLICEFIT) r->contourFill = 0, r->distanceFade = 0;
    if (kind == EFP_INTERACTION) r->contourFill = 0, r->jitterX = 0, r->distanceFade = 0, r->fringe = 0;
    if (kind == EFP_CONTOUR) r->obsDepth = 0, r->distanceFade = 0, r->fringe = 0, r->multiOption = -1;
  }
  // 2: group and panel counts.
  v->groupCount = v->groupLevels = v->panelCount = v->plotByLevels = 1;
  v->groupContCount = v->plotByContCount = 0;
  // Levels multiply over all class variables with the role, so a group made of 3 and 4 levels
  // counts 12.
  auto classProduct = [&](int32_t role) {
    int32_t n = 1;
    for (int32_t j = 0; j < k; j++)
      if (cr[j] == role) n *= m->classVars[j].levelCount;
    return n;
  };
  if (r->sliceEffect) {
    // For a continuous list, levelCount is the number of values to plot at. Without a list the
    // counts keep their starting value of 1.
    if (r->sliceEffect->contCount > 0) v->groupContCount = v->groupCount = r->sliceEffect->levelCount;
    else v->groupLevels = v->groupCount = v->allLevelCoding ? r->sliceEffect->levelCount : classProduct(RoleGroup);
  }
  if (r->plotByEffect) {
    if (r->plotByEffect->contCount > 0) v->plotByContCount = v->panelCount = r->plotByEffect->levelCount;
    else v->plotByLevels = v->panelCount = v->allLevelCoding ? r->plotByEffect->levelCount : classProduct(RolePlotBy);
  }
  // 3: limits.
  const bool limitCapable = b->fixedLinearModel || (v->link == 1 && v->dist == 1);
  const OskFitStats* fs = b->stores->fitStats;
  const bool mse = fs && !qorIsMissing(fs->stats[1]);
  // A fit plot shows mean limits unless they were turned off. Individual limits also need
  // limitCapable and a nonmissing stats[1].
  auto fitDefaults = [&]() {
    if (!r->clmOff && !r->showCLM) r->showCLM = 1;
    if (limitCapable && !r->cliOff && mse) r->showCLI = 1;
  };
  if (kind == EFP_FIT) fitDefaults();
  // Individual limits that cannot be computed are dropped without failing the plot; the note
  // appears only if flag 3 of the statement is set.
  if (r->showCLI && !v->fromSample && !(limitCapable && mse)) {
    if (efp::flag(s, 3)) note(b, 0, 500);
    r->showCLI = 0;
    r->cliOff = 1;
  }
  if (r->showCLM || r->showCLI) {
    bool off = false;
    if (b->fixedLinearModel && !mse) off = true;
    OskModelState* ms = static_cast<OskModelState*>(b->modelState);
    const bool loaded = ms->covariance && ms->available && ms->available[OSK_MARK_COV];
    // The covariance is loaded on demand, only when limits are wanted and it is not there yet. If
    // that fails the plot goes on without limits.
    if (!off && !loaded && zlmload(b, 6, limitCapable ? 1 : 0) != 0) off = true;
    if (!off && !ms->covariance) off = true;
    if (off) r->showCLM = r->showCLI = 0, r->clmOff = r->cliOff = 1;
    if (!r->showCLI) r->cliOff = 1;
  } else {
    r->cliOff = 1;
  }
  // From here on a limit that is not shown also has its off flag set, so later code can test
  // either one.
  if (!r->showCLM) r->clmOff = 1;
  // Grouped interaction plots with limits drop observations that were on only by default; those
  // requested are kept.
  if (kind == EFP_INTERACTION && v->groupCount > 1 && (r->showCLM || r->showCLI) && r->obsFromDefault) r->obsMode = 0;
  // 4: the fit-plot record.
  ZregFitPlotInfo* f = g->fitPlotInfo;
  // An existing record is reused and its fields are overwritten.
  if (!f) f = g->fitPlotInfo = static_cast<ZregFitPlotInfo*>(take(g->pool, sizeof(ZregFitPlotInfo)));
  f->fitPlotType = kind;
  f->contCount = nCont;
  f->classCount = nClass;
  // The record shares the roles array with v->roles, so a later change of a role shows in both.
  f->varRoles = roles;
  f->fitMin = f->fitMax = -1;
  f->overallF = -1;
  if (!v->levelIdx) v->levelIdx = static_cast<int32_t*>(take(g->pool, 4 * (int64_t)(k + 1)));
  f->levelCounters = v->levelIdx;
  // 5: fixed values.
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  const int32_t contDefault = (int32_t)efp::number(s, 16, 0);
  const int32_t classDefault = (int32_t)efp::number(s, 18, 0);
  bool meansTried = false, meansHad = false;
  // The means are loaded at the first request only, which keeps the load and its failure note to
  // one each. A variable without a usable mean gets its center.
  auto meanOf = [&](int32_t j) {
    if (!meansTried) {
      meansTried = true;
      meansHad = zlmload(b, 15, efp::observationData(b, v) ? 1 : 0) == 0 && ms->contMeans2;
      if (!meansHad) note(b, 0, 513);
    }
    const LevelizeClassVar& c = m->contVars[j];
    return meansHad && !qorIsMissing(ms->contMeans2[j]) ? ms->contMeans2[j] : c.center;
  };
  v->atCombos = 1;
  // atValues is indexed like roles: continuous variables at 0 to q - 1, class variables from q on.
  for (int32_t j = 0; j < q + k; j++) {
    EffectPlotAt* at = &r->atValues[j];
    const bool cont = j < q;
    const int32_t role = cont ? roles[j] : cr[j - q];
    // A variable with a plot role gets room for one value, which is not filled here, and does not
    // enter atCombos.
    if (role != RoleFixed) {
      if (at->count == 0) {
        at->values = static_cast<double*>(take(pool, 8));
        at->count = 1;
      }
      continue;
    }
    if (cont) {
      const LevelizeClassVar& c = m->contVars[j];
      if (at->count == 0) {
        // For center 50 and halfRange 20, setting 1 gives 70, 2 gives 30 and 3 gives 50. Any other
        // setting uses the mean.
        const double value = contDefault == 1   ? c.center + c.halfRange
                             : contDefault == 2 ? c.center - c.halfRange
                             : contDefault == 3 ? c.center
                                                : meanOf(j);
        at->values = static_cast<double*>(take(pool, 8));
        at->values[0] = value;
        at->count = 1;
      }
      // In a list, -DBL_MAX marks an entry that asks for the mean. It is replaced before
      // duplicates are removed, so a mean equal to a listed value is kept once.
      for (int32_t i = 0; i < at->count; i++)
        if (at->values[i] == -DBL_MAX) at->values[i] = meanOf(j);
    } else if (at->count == 0) {
      const LevelizeClassVar& c = m->classVars[j - q];
      // Setting 1 fixes the variable at each of its levels in turn, which multiplies the number of
      // plots by levelCount.
      if (classDefault == 1) {
        at->values = static_cast<double*>(take(pool, 8 * (int64_t)c.levelCount));
        for (int32_t l = 0; l < c.levelCount; l++) at->values[l] = l;
        at->count = c.levelCount;
      } else {
        at->values = static_cast<double*>(take(pool, 8));
        // Levels count from 0. The reference level is used if it is valid; otherwise, and under
        // allLevelCoding, the last one, such as 3 of 4 levels.
        at->values[0] = v->allLevelCoding || c.refLevel < 0 || c.refLevel >= c.levelCount ? c.levelCount - 1 : c.refLevel;
        at->count = 1;
      }
    }
    if (at->coded) v->hasClassAtList = 1;
    // Duplicates go, first occurrences stay.
    int32_t kept = 0;
    // A coded entry is a row of codedWidth numbers, compared and moved as a whole. The values 1,
    // 2, 1 become 1, 2 with kept at 2.
    const int32_t width = at->coded ? at->codedWidth : 1;
    for (int32_t i = 0; i < at->count; i++) {
      bool seen = false;
      for (int32_t p = 0; p < kept && !seen; p++)
        seen = std::memcmp(at->values + p * width, at->values + i * width, 8 * (size_t)width) == 0;
      if (!seen) {
        if (kept != i) std::memmove(at->values + kept * width, at->values + i * width, 8 * (size_t)width);
        kept++;
      }
    }
    at->count = kept;
    // Multiplied after duplicates are gone: 2 values of one variable and 3 of another make 6
    // combinations, each needing its own plot.
    v->atCombos *= at->count;
  }
  // Used below as the title width of a value that has no level text.
  v->atDigits = q > 0 ? 5 : 0;
  v->maxAtLevels = 1;
  // 7: ESTIMABLE checks the fit table's points against H.
  if (r->estimabilityCheck && zlmload(b, 9, efp::observationData(b, v) ? 1 : 0) != 0) {
    note(b, 1012, 605);
    return -8;
  }
  // 10: the categories of a multinomial response as panels: not the top
  // category of a cumulative fit (its probability is 1), nor the reference
  // of a generalized logit on the link scale (it has no linear predictor).
  if (v->responseIsPlotBy && !r->individualProbs && v->responseClass >= 0 && r->plotByEffect &&
      r->plotByEffect->classCount == 1 && r->plotByEffect->contCount == 0 &&
      ((v->link >= 10 && v->link <= 13) || (v->link == 14 && r->meanScale == 0))) {
    // One category gets no panel, so a response with 3 categories makes 2. This must come before
    // the layout, which reads panelCount.
    v->panelCount--, v->plotByLevels--;
    v->plotByContCount = 0;
    v->responseCumulative = v->link != 14;
    v->responseAsPanels = 1;
  }
  // 11: panel layout.
  {
    // A is the number of fixed-value combinations, P the number of panel values and T the number
    // of plots in total. Layout 1 spreads panel values over the grid, 2 fixed-value combinations
    // and 3 both.
    const int32_t A = v->atCombos, P = v->panelCount, T = A * P;
    int32_t R = r->panelRows, C = r->panelCols;
    int32_t& L = v->panelLayout;
    if ((P == 1 && A == 1) || (R == 1 && C == 1) || L == 0 || r->noPanels || kind == EFP_BOX || kind == EFP_MOSAIC) {
      L = 0;
      R = C = 1;
    } else if (L == 1) {
      L = P == 1 ? 2 : A == 1 ? 1 : 3;
      // With one dimension given restOf finds the other; with neither, grid chooses both from the
      // number of plots.
      if ((R > 0) != (C > 0)) (C > 0 ? R : C) = restOf(T, R > C ? R : C);
      else if (R == 0) grid(T, &R, &C);
    } else if (L == 4) {
      // This layout spreads the fixed-value combinations over the grid, so with a single
      // combination it is switched off.
      if (A == 1) {
        L = 0, R = C = 1, r->noPanels = 1;
      } else if (P == 1) {
        L = 2;
        grid(A, &R, &C);
      } else if (R * C <= 1) {
        const int32_t M = R > C ? R : C;
        // A given dimension smaller than A is completed by restOf; one that covers A takes all the
        // combinations in a single line.
        if (M > 0) (C > 0 ? R : C) = M < A ? restOf(T, M) : A;
        else grid(A, &R, &C);
      }
    } else if (L == 5) {
      // Up to 3 panel values get a column each. Beyond that the better filled last line decides: P
      // = 4 gives 1 for two against 1/3 for three, so 2 columns; P = 5 gives 0.5 against 2/3, so
      // 3.
      if (C == 0) C = P > 3 ? (halfOf(P) <= thirdOf(P) ? 3 : 2) : P;
      if (R == 0) R = C < A ? (C == 2 || thirdOf(A) < halfOf(A) ? 2 : 3) : A;
    } else if (L == 6) {
      // The same choice with the panel values down the rows and the fixed-value combinations
      // across the columns.
      if (R == 0) R = P > 3 ? (halfOf(P) <= thirdOf(P) ? 3 : 2) : P;
      if (C == 0) C = A > 3 ? (thirdOf(A) < halfOf(A) ? 2 : 3) : A;
    } else if (L == -1) {
      // Layout -1 leaves the choice to the code, going by which of A and P is above 1 and by the
      // dimensions given. When both are given, layouts 5 and 6 need P to match the columns or the
      // rows exactly.
      if (R > 0 && C > 0 && R * C > 1) {
        L = P == 1 && A >= 2 ? 2 : P >= 2 && A == 1 ? 1 : C > 1 && P == C ? 5 : R > 1 && P == R ? 6 : 4;
      } else if (R == 0 && C == 0) {
        const int32_t mm = A < 3 ? A : 3;
        if (P == 1) {
          L = A < 2 ? 4 : 2;
          grid(A, &R, &C);
        } else if (A == 1) {
          L = 1;
          grid(P, &R, &C);
        } else if (P == 3) {
          // Three panel values get a column each and the fixed-value combinations run down, at
          // most 3 rows to a page. Two panel values are laid out the other way round, in 2 rows.
          L = 5, C = 3, R = mm;
        } else if (P == 2) {
          L = 6, R = 2, C = mm;
        } else {
          L = 4;
          grid(A, &R, &C);
        }
      } else {
        // Only one dimension is given and M is its value, since the other is 0. M is therefore
        // above 0 and can be divided by.
        const int32_t M = R > C ? R : C;
        const bool cGiven = C >= R;
        const int32_t Q = (T - 1) / M;
        if ((P == 1 && A >= 2) || (P >= 2 && A == 1)) {
          const int32_t N = P == 1 ? A : P;
          L = P == 1 ? 2 : 1;
          // A given dimension larger than the number of plots is cut to that number, so 5 columns
          // for 3 plots become 1 by 3.
          if (M >= N) {
            if (cGiven) R = 1, C = N;
            else R = N, C = 1;
          } else {
            (cGiven ? R : C) = M >= Q + 1 ? Q + 1 : restOf(T, M);
          }
        } else if (M >= T) {
          L = 3;
          if (cGiven) R = 1, C = T;
          else R = T, C = 1;
        } else {
          L = 4;
          (cGiven ? R : C) = M >= A ? A : restOf(T, M);
        }
      }
    }
    r->panelRows = R;
    r->panelCols = C;
  }
  // 12: axis extension.
  if (r->extension == -3) r->extension = kind == EFP_CONTOUR ? 0.05 : 0;
  // Extension -1 needs a continuous axis variable. A cumulative response sets it to 0 without a
  // note, a plot without such an axis with one.
  if (r->extension == -1) {
    bool axis = false;
    for (int32_t j = 0; j < q; j++) axis = axis || roles[j] == RoleX || roles[j] == RoleY;
    if (v->responseCumulative) r->extension = 0;
    else if (!axis) {
      note(b, 0, 537);
      r->extension = 0;
    }
  }
  // 13: label texts.
  f->xName = nameText(r->xEffect);
  f->yName = nameText(r->yEffect);
  f->thirdName = nameText(r->x3Effect);
  f->groupName = nameText(r->sliceEffect);
  f->xLabel = labelText(r->xVarLabel, r->xVarLabelLength, r->xLabelText);
  // The name stands in when neither an option text nor a variable label exists, and the short
  // label is always the name.
  if (!f->xLabel) f->xLabel = f->xName;
  f->shortXLabel = f->xName;
  f->yLabel = labelText(r->yVarLabel, r->yVarLabelLength, r->x2LabelText);
  if (!f->yLabel) f->yLabel = f->yName;
  f->shortYLabel = f->yName;
  f->thirdLabel = labelText(r->x3VarLabel, r->x3VarLabelLength, r->x3LabelText);
  if (!f->thirdLabel) f->thirdLabel = f->thirdName;
  // The second label shares the Y label's text, so it has to follow the fallback to the name.
  f->secondLabel = f->yLabel;
  f->shortSecondLabel = f->yName;
  if (r->sliceEffect) {
    f->groupLabel = v->groupVarLabel ? veptxts("%*s", -1, v->groupVarLabelLength, v->groupVarLabel) : f->groupName;
    f->shortGroupLabel = f->groupName;
  }
  v->xClassLabel = joinedLabels(v, RoleX, false);
  v->groupLabel = joinedLabels(v, RoleGroup, true);
  // 14: label buffers.
  auto width = [&](int32_t role) {
    // Width of the joined level texts of a role: the longest text of each variable plus one blank
    // between variables. Longest texts of 5 and 3 give 9.
    int32_t w = 0;
    for (int32_t j = 0; j < k; j++) {
      if (cr[j] != role) continue;
      const LevelizeClassVar& c = m->classVars[j];
      int32_t longest = 0;
      for (int32_t l = 0; l < c.levelCount; l++) {
        int32_t n = c.formatWidth;
        while (n > 0 && c.levelTexts && c.levelTexts[l][n - 1] == ' ') n--;
        if (n > longest) longest = n;
      }
      w += (w > 0 ? 1 : 0) + longest;
    }
    return w;
  };
  f->classTextWidth = width(RoleX);
  f->groupTextWidth = v->groupContCount > 0 ? v->groupValueWidth : width(RoleGroup);
  f->secondTextWidth = width(RoleY);
  f->thirdTextWidth = width(RoleX3);
  // One byte beyond the text width is added, and no buffer is made for a role without text. The
  // group buffer gets more room because it can also hold a continuous value.
  if (f->classTextWidth > 0) f->classText = static_cast<char*>(take(g->pool, f->classTextWidth + 1));
  if (f->groupTextWidth > 0) f->groupText = static_cast<char*>(take(g->pool, f->groupTextWidth + 13));
  if (f->secondTextWidth > 0) f->secondText = static_cast<char*>(take(g->pool, f->secondTextWidth + 1));
  if (f->thirdTextWidth > 0) f->thirdText = static_cast<char*>(take(g->pool, f->thirdTextWidth + 1));
  // 15: title widths of the fixed values with one value and with several;
  // values shortened to the width that then read alike are reported.
  bool fixedAlike = false, panelAlike = false;
  const int32_t cap = r->maxAtLabelWidth;
  for (int32_t j = 0; j < q + k; j++) {
    const bool cont = j < q;
    if ((cont ? roles[j] : cr[j - q]) != RoleFixed) continue;
    const LevelizeClassVar& c = cont ? m->contVars[j] : m->classVars[j - q];
    const EffectPlotAt& at = r->atValues[j];
    const int32_t n = c.hostVar ? c.hostVar->nameLength : 0;
    int32_t w = 0;
    // Runs at least once, so a variable without values still gets a width.
    for (int32_t i = 0; i < (at.count > 0 ? at.count : 1); i++) {
      // Only an uncoded class value is a level number. For the others level stays -1 and the width
      // comes from atDigits.
      const int32_t level = at.values && !cont && !at.coded ? (int32_t)at.values[i] : -1;
      const int32_t text = level >= 0 && level < c.levelCount ? levelTextLength(c, level) : 0;
      w = std::max(w, text >= 1 ? text : v->atDigits);
    }
    if (w > cap) {
      w = cap;
      // A cut continuous or coded value is reported without comparing texts; class levels only if
      // two of the listed ones read the same at the cap.
      if (at.count > 1 && !fixedAlike) fixedAlike = cont || at.coded || levelsReadAlike(c, cap, at.values, at.count);
    }
    // Variables with one value and those with several add to separate totals. Each adds name, one
    // separator and value, plus a blank after the first: name 3 and value 5 make 9, and a second
    // such variable brings the total to 19.
    int32_t& total = at.count > 1 ? v->atTitleWidth : v->fixedAtTitleWidth;
    total += w + n + 1 + (total > 0 ? 1 : 0) + (at.coded ? 7 : 0);
  }
  // A label width of 0 or less turns these titles off, whatever was summed above.
  if (r->maxAtLabelWidth <= 0) v->atTitleWidth = v->fixedAtTitleWidth = 0;
  for (int32_t j = 0; j < k; j++) {
    if (cr[j] != RolePlotBy) continue;
    const LevelizeClassVar& c = m->classVars[j];
    int32_t w = 0;
    for (int32_t l = 0; l < c.levelCount; l++) w = std::max(w, levelTextLength(c, l));
    // Panel texts are cut to their own limit, and all levels are compared because each level has
    // its own panel.
    if (w > r->plotByLabelWidth) {
      w = r->plotByLabelWidth;
      if (!panelAlike) panelAlike = levelsReadAlike(c, w);
    }
    v->plotByTitleWidth += w + 1 + (c.hostVar ? c.hostVar->nameLength : 0) + (v->plotByTitleWidth > 0 ? 1 : 0);
  }
  if (fixedAlike && cap > 0) efp::note(b, QOR_RC_WARNING, 563);
  if (panelAlike) efp::note(b, QOR_RC_WARNING, 564);
  if (v->plotByContCount > 0) {
    const int32_t w = v->plotByValueWidth > r->plotByLabelWidth ? v->plotByValueWidth : r->plotByLabelWidth;
    v->plotByTitleWidth += w + 1 + 32;
  }
  // 16: the response group mode.
  if (r->multiOption >= 0 && v->dist != 11 && v->dist != 4) efp::fatal(b, 3000, 589);
  // When the categories are panels there are no groups of categories to arrange, so the option is
  // dropped with a note.
  if (r->multiOption >= 0 && v->responseIsPlotBy) {
    note(b, 0, 587);
    r->multiOption = -1;
  }
  if (r->multiOption == 2 || r->multiOption == 3) {
    r->offsetFraction = efp::hasNumber(s, 31) ? efp::number(s, 31, 0.03) : 0.03;
    // Keeps the groups' total spread within 1. With 5 groups an offset of 0.3 would spread 1.2, so
    // it becomes 0.25.
    if (v->groupCount > 1 && r->offsetFraction * (v->groupCount - 1) > 1) r->offsetFraction = 1.0 / (v->groupCount - 1);
  }
  if (r->multiOption == -1) r->multiOption = 0;
  // The arrangement places the observations of the categories when the
  // categories are the groups of a slice-fit or interaction plot.
  if (!(v->dist == 11 && v->responseAxis && (kind == EFP_SLICEFIT || kind == EFP_INTERACTION))) r->multiOption = -1;
  // 18: observations per cell.
  if (r->cellObs) {
    // One cell for each combination of levels of the class variables in use, whether on the plot
    // or fixed. The product is kept in 64 bits.
    int64_t n = 1;
    for (int32_t j = 0; j < k; j++)
      if (cr[j] != RoleNone && cr[j] != RoleZero) n *= m->classVars[j].levelCount;
    v->cellHasObs = static_cast<char*>(take(pool, n));
    // The cells are set to the character '0', not to a zero byte, so readers must compare with
    // '0'.
    std::memset(v->cellHasObs, '0', (size_t)n);
  }
  // 19: MOSAIC cells.
  if (kind == EFP_MOSAIC) {
    // The cells are the level combinations of the three axis roles; an unused axis adds no factor.
    v->mosaicCells = 1;
    for (int32_t j = 0; j < k; j++)
      if (cr[j] == RoleX || cr[j] == RoleY || cr[j] == RoleX3) v->mosaicCells *= m->classVars[j].levelCount;
    v->mosaicFit = static_cast<double*>(take(pool, 8 * (int64_t)v->mosaicCells));
    // The fitted values start at 1, while the observed array is made only for mosaicKind 2.
    for (int32_t c = 0; c < v->mosaicCells; c++) v->mosaicFit[c] = 1.0;
    if (r->mosaicKind == 2) v->mosaicObs = static_cast<double*>(take(pool, 8 * (int64_t)v->mosaicCells));
    if (!efp::observationData(b, v)) r->noObsData = 1;
  }
  // 20: a contour has no response view.
  if (kind == EFP_CONTOUR && (!qorIsMissing(r->yMin) || !qorIsMissing(r->yMax))) {
    // In a contour plot the Y axis is a model variable, so limits meant for the response are noted
    // and set to missing.
    note(b, 0, 565);
    r->yMin = r->yMax = qorMissing();
  }
  // The kind can differ from r->plotKind, which is left unchanged here. Callers should go by this
  // value or by fitPlotType in the record.
  return kind;
}
