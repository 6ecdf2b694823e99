// EFFECT statements of the step turned into constructed effects: a first pass
// counts them (and rejects what cannot have columns), a second builds them,
// splitting splines and polynomials into pieces when asked.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qor/effects/effect_statement_node.h"
#include "qor/effects/effect_statements.h"
#include "qor/effects/lag_control.h"
#include "qor/effects/model_building.h"
#include "qor/gcb.h"
#include "qor/effects/coding_rows.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"

namespace {

void* zalloc(int64_t bytes) {
  Gcb* g = qorGcb();
  // A request for 0 bytes becomes 1, so an empty array still gets a block of its own.
  void* p = vmalcp_handler(g ? g->sessionPool : nullptr, bytes > 0 ? bytes : 1, 0x3006);
  if (!p) qorOutOfMemory();
  return p;
}
template <class T>
T* zarray(int64_t n) {
  return static_cast<T*>(zalloc((int64_t)sizeof(T) * (n > 0 ? n : 1)));
}
// n must not be negative. The source needs no terminator, and n = 0 gives an empty string.
char* copyText(const char* s, int32_t n) {
  char* p = zarray<char>(n + 1);
  if (n > 0) std::memcpy(p, s, (size_t)n);
  p[n] = 0;
  return p;
}

// The blank in seventh place keeps out longer keywords that merely start with EFFECT.
bool isEffectStatement(const ParsedStatement* s) { return std::memcmp(s->keyword, "EFFECT ", 7) == 0; }

// What one statement holds, read once.
struct Statement {
  ParsedStatement* node;
  // Only a pointer and not necessarily terminated, so it travels with nameLength; whatever
  // outlives the passes is made with copyText.
  const char* name = "";
  int32_t nameLength = 0;
  int32_t type = 0;
  std::vector<int32_t> vars;  // variable numbers, repeats removed
  // The array of effects is allocated from the sum of these counts, so the second pass must fill
  // exactly this many entries for the statement.
  int32_t count = 0;          // constructed effects it makes
  bool pieces = false;        // a polynomial made of one piece per term
  SplineControl probe{};      // spline options as the second pass will parse them
};

// Falls back to the number as text, so a message can still name a variable whose description is
// not available.
std::string varName(QorDataSet* ds, int32_t number) {
  QorVarDesc d{};
  if (xvname(ds, number, &d) != 0 || !d.name) return std::to_string(number);
  return std::string(d.name, (size_t)d.nameLength);
}

// Columns of one (variable, scale) group of a spline.
int32_t splineGroupColumns(const SplineControl* sc, int32_t scale) {
  const int32_t d = sc->degree, n = sc->knotCount;
  // Degree 3 at scale 2 gives 3 + 4 + 1 = 8 columns.
  if (sc->knotMethod == QOR_KNOT_MULTISCALE) return d + (1 << scale) + 1;
  if (sc->knotMethod == QOR_KNOT_FULL_VECTOR && sc->basis == QOR_BASIS_BSPLINE) return d == 0 ? n : n - d + 1;
  // Degree 3 with 3 knots gives 7 columns.
  if (sc->basis == QOR_BASIS_BSPLINE) return n + d + 1;
  // The remaining bases add the polynomial part to the knot columns. Three knots, degree 3 and
  // part 2 give 3 + 3 + 1 = 7, as for a B-spline. A natural spline loses two knot columns and has
  // only the linear power: 5 knots with part 2 give 3 + 1 + 1 = 5.
  int32_t c = sc->natural ? (n - 2 > 0 ? n - 2 : 0) : n;
  if (sc->polynomialPart != 0) c += sc->natural ? 1 : d;
  if (sc->polynomialPart == 2) c++;
  return c;
}

// The model flag overrides the statement's wish for separate pieces. Both passes must ask through
// this method, or their piece counts would differ.
bool splitsInto(const LevelizeModel* m, const SplineControl* sc) {
  return sc->separatePieces && !(m->flags2 & QOR_LEV2_NEVER_SPLIT);
}

// Both end scales are included, so 0 to 7 makes 8 groups.
int32_t scaleCount(const SplineControl* sc) {
  return sc->knotMethod == QOR_KNOT_MULTISCALE ? sc->endScale - sc->startScale + 1 : 1;
}

// Without split each group is one piece, otherwise each column is. Scales 0 to 7 over two
// variables make 16 pieces unsplit; a B-spline of degree 3 with 3 knots over two variables makes
// 14 when split.
int32_t splinePieceCount(const SplineControl* sc, int32_t variables) {
  int32_t total = 0;
  for (int32_t g = 0; g < scaleCount(sc); g++) {
    int32_t c = splineGroupColumns(sc, sc->knotMethod == QOR_KNOT_MULTISCALE ? sc->startScale + g : 0);
    total += sc->split ? c : 1;
  }
  return total * variables;
}

// Polynomial terms of degree 1 .. D over N variables, each variable at most L times.
void enumerateTerms(PolyControl* pc) {
  const int32_t N = pc->variableCount, D = pc->degree, L = pc->powerLimit;
  // The degree must be at least 1, since the first entry is filled unconditionally; callers raise
  // smaller values to 1.
  std::vector<std::vector<std::vector<int32_t>>> byDegree((size_t)D);
  for (int32_t j = 0; j < N; j++) byDegree[0].push_back({j});
  for (int32_t k = 1; k < D; k++)
    for (int32_t j = 0; j < N; j++)
      for (const auto& t : byDegree[(size_t)k - 1])
        if (t[0] >= j) {
          std::vector<int32_t> u(1, j);
          u.insert(u.end(), t.begin(), t.end());
          byDegree[(size_t)k].push_back(u);
        }
  // Terms over the limit go after enumeration: the longer terms are built from all shorter ones.
  if (L < D)
    for (auto& terms : byDegree) {
      std::vector<std::vector<int32_t>> kept;
      for (const auto& t : terms) {
        // Equal indexes stand side by side, so the longest run is the highest power in the term.
        int32_t run = 1, worst = 1;
        for (size_t i = 1; i < t.size(); i++) {
          run = t[i] == t[i - 1] ? run + 1 : 1;
          if (run > worst) worst = run;
        }
        if (worst <= L) kept.push_back(t);
      }
      terms.swap(kept);
    }
  // The tables are taken after the filter. Two variables at degree 2 without a limit give 2 and 3
  // terms, cumulative 2 and 5, and 2 + 6 = 8 entries in termVars.
  pc->termsPerDegree = zarray<int32_t>(D);
  pc->cumulativeTerms = zarray<int32_t>(D);
  pc->termStarts = zarray<int32_t>((int64_t)D * N);
  int64_t entries = 0;
  pc->termCount = 0;
  for (int32_t k = 0; k < D; k++) {
    pc->termsPerDegree[k] = (int32_t)byDegree[(size_t)k].size();
    pc->termCount += pc->termsPerDegree[k];
    pc->cumulativeTerms[k] = pc->termCount;
    entries += (int64_t)(k + 1) * pc->termsPerDegree[k];
    for (int32_t j = 0; j < N; j++) {
      // The start is the first term of this degree whose leading index is j or higher; the number
      // of terms stands for none. In {0,0}, {0,1}, {1,1} variable 1 starts at 2.
      int32_t at = pc->termsPerDegree[k];
      for (int32_t t = 0; t < pc->termsPerDegree[k] && at == pc->termsPerDegree[k]; t++)
        if (byDegree[(size_t)k][(size_t)t][0] >= j) at = t;
      pc->termStarts[k * N + j] = at;
    }
  }
  // Terms lie end to end without separators: one of degree k takes k entries, and readers must
  // step by the degree.
  pc->termVars = zarray<int32_t>(entries);
  int64_t at = 0;
  for (const auto& terms : byDegree)
    for (const auto& t : terms)
      for (int32_t v : t) pc->termVars[at++] = v;
}

// The fallback serves only when the statement gives no text; an empty text stays empty. withNul
// counts the terminator and the stored length does not: "s_" gives 3 and 2.
void setText(char** text, int32_t* length, const ParsedStatement* s, int32_t slot, const char* fallback) {
  int32_t withNul = 0;
  const char* t = qorEfstText(s, slot, &withNul);
  if (!t) {
    t = fallback;
    withNul = (int32_t)std::strlen(fallback) + 1;
  }
  *text = copyText(t, withNul - 1);
  *length = withNul - 1;
}

// The CLASS record of a variable the statement added: the model's defaults.
void classDefaults(LevelizeModel* m, int32_t k, int32_t paramCode) {
  // k is a position on the class list, not a variable number, so the variable must have been added
  // first.
  LevelizeClassVar* v = &m->classVars[k];
  v->orderCode = QOR_ORDER_UNSET;
  v->paramCode = paramCode;
  v->missingIsLevel = m->defaultMissingIsLevel;
  v->refLevel = m->defaultRef;
  v->descending = m->defaultDescending;
  v->cprefix = -1;
  v->lprefix = -1;
}

// Continuous positions of the variables; 174/25 for each character variable.
bool contPositions(QorDataSet* ds, LevelizeModel* m, const std::vector<int32_t>& numbers, int32_t* positions,
                   const Statement& st) {
  // The call works on a copy, because its entries show afterwards which variables were refused,
  // while the original numbers are still needed for the names in the messages.
  std::vector<int32_t> work = numbers;
  if (work.empty()) return true;
  if (zlevAddContVars(ds, m, (int32_t)work.size(), work.data(), positions) == 0) return true;
  for (size_t k = 0; k < work.size(); k++)
    if (work[k] != 0) {
      std::string n = varName(ds, numbers[k]);
      xpmlog(174, 25, (int)n.size(), n.c_str(), st.nameLength, st.name);
    }
  qorLevRaiseStatus(m, 1012);
  return false;
}

// Always returns 1, so a caller can raise the status and leave in one statement.
int32_t fail(LevelizeModel* m, int32_t code) {
  qorLevRaiseStatus(m, code);
  return 1;
}

// First pass over one spline statement: the knot number and the column check.
int32_t checkSpline(LevelizeModel* m, Statement& st) {
  ParsedStatement* s = st.node;
  // Default values are given here: degree 3 and, for equal knots, 3 knots.
  int32_t d = (int32_t)qorEfstNumber(s, QOR_EFST_DEGREE, 3);
  int32_t method = (int32_t)qorEfstNumber(s, QOR_EFST_KNOT_METHOD, QOR_KNOT_EQUAL);
  const bool natural = qorStatementBit(s, QOR_EFST_BIT_NATURAL);
  int32_t n = 0;
  if (method == QOR_KNOT_EQUAL) {
    n = (int32_t)qorEfstNumber(s, QOR_EFST_KNOT_COUNT, 3);
  } else if (method == QOR_KNOT_MULTISCALE) {
    // Equal scales are allowed and make one group.
    if (qorEfstNumber(s, QOR_EFST_END_SCALE, 7) < qorEfstNumber(s, QOR_EFST_START_SCALE, 0)) {
      xpmlog(174, 81);
      return fail(m, 1012);
    }
  } else if (method == QOR_KNOT_PERCENTILES) {
    if (qorLevCleanPercentiles(m, s, natural ? 3 : d, st.name, st.nameLength) != 0) return 1;
    // In mode 2 the number of knots is given directly; otherwise each entry of the list counts as
    // one.
    n = qorEfstNumber(s, QOR_EFST_PERCENTILE_MODE, 0) == 2 ? (int32_t)qorEfstNumber(s, QOR_EFST_KNOT_COUNT, 3)
                                                          : qorEfstListCount(s, QOR_EFST_KNOT_LIST);
  } else {
    n = qorEfstListCount(s, QOR_EFST_KNOT_LIST);
  }
  int32_t columns;
  if (natural) {
    // Too few knots for a natural spline bring a message but no failure here; the count goes on as
    // 2.
    if (n < 3) {
      xpmlog(174, 86);
      n = 2;
    }
    columns = n;
  } else {
    // The multiscale method leaves n at 0, so this amounts to its polynomial columns alone.
    columns = n + d + 1;
  }
  if (qorStatementBit(s, QOR_EFST_BIT_NO_POLYNOMIAL)) columns -= d + 1;
  else if (qorStatementBit(s, QOR_EFST_BIT_POWERS_ONLY)) columns -= 1;
  // Degree 3 with no knots has 4 columns; dropping the polynomial leaves 0, and the statement is
  // refused.
  if (columns < 1) {
    xpmlog(174, 73, st.nameLength, st.name);
    return fail(m, 1012);
  }
  // The pieces follow from the options as the second pass parses them (and reports on them).
  int32_t rc = qorLevProbeSpline(m, &st.probe, (int32_t)st.vars.size(), s);
  // A failed probe does not stop the first pass. One entry is reserved, and the statement is
  // parsed again in the second pass.
  if (rc != 0) st.count = 1;
  else st.count = splitsInto(m, &st.probe) ? splinePieceCount(&st.probe, (int32_t)st.vars.size()) : 1;
  return 0;
}

}  // namespace

namespace {

struct Builder {
  LevelizeModel* m;
  QorDataSet* ds;
  // Next free entry of the model's lagGroups, which is sized by the first pass.
  int32_t lagGroupAt = 0;
  // Set by polynomial statements and read once after all are built, so statements with the same
  // method share one record.
  bool standardizeMoments = false, standardizeWeighted = false;
};

// Members must already be on the class list; unlike the period and within variables of a lag, they
// are not added here. Weights are optional, but there must be one per member if given.
int32_t buildMultimember(Builder& b, Statement& st, LevelizeEft* e) {
  LevelizeModel* m = b.m;
  ParsedStatement* s = st.node;
  e->keepAllMissingMembers = qorStatementBit(s, QOR_EFST_BIT_KEEP_MISSING) ? 1 : 0;
  e->normalizeWeights = qorStatementBit(s, QOR_EFST_BIT_NORMALIZE) ? 1 : 0;
  const int32_t members = (int32_t)st.vars.size();
  const int32_t weightCount = qorEfstListCount(s, QOR_EFST_WEIGHTS);
  if (weightCount > 0 && weightCount != members) {
    xpmlog(174, 23, st.nameLength, st.name);
    return fail(m, 1012);
  }
  // Missing members are collected, so the user gets a message for each before the statement fails.
  bool bad = false;
  e->classVars = zarray<int32_t>(members);
  for (int32_t k = 0; k < members; k++) {
    int32_t at = zlevPosOnClassList(m, st.vars[(size_t)k]);
    if (at < 0) {
      std::string n = varName(b.ds, st.vars[(size_t)k]);
      xpmlog(174, 24, (int)n.size(), n.c_str(), st.nameLength, st.name);
      bad = true;
      continue;
    }
    e->classVars[k] = at;
  }
  if (bad) return fail(m, 1012);
  e->classCount = members;
  // Marked only once every member has been found, so a refused statement leaves no marks on the
  // class variables.
  for (int32_t k = 0; k < members; k++) m->classVars[e->classVars[k]].multimemberMember = 1;
  if (weightCount > 0) {
    const int32_t* w = qorEfstVariables(s, QOR_EFST_WEIGHTS);
    // Weights are continuous variables, so contVars holds their positions in the order of the
    // members.
    std::vector<int32_t> numbers(w, w + weightCount);
    e->contVars = zarray<int32_t>(weightCount);
    if (!contPositions(b.ds, m, numbers, e->contVars, st)) return 1;
    e->contCount = weightCount;
  }
  e->memberMaps = zarray<int32_t*>(members);
  return 0;
}

int32_t buildCollection(Builder& b, Statement& st, LevelizeEft* e) {
  // Each variable goes to one side according to the class list, keeping statement order within its
  // side. This replaces the raw variable numbers that the caller put into contVars.
  std::vector<int32_t> classPos, contNumbers;
  for (int32_t v : st.vars) {
    int32_t at = zlevPosOnClassList(b.m, v);
    if (at >= 0) classPos.push_back(at);
    else contNumbers.push_back(v);
  }
  e->classCount = (int32_t)classPos.size();
  e->classVars = zarray<int32_t>(e->classCount);
  if (!classPos.empty()) std::memcpy(e->classVars, classPos.data(), 4 * classPos.size());
  e->contCount = (int32_t)contNumbers.size();
  e->contVars = zarray<int32_t>(e->contCount);
  return contPositions(b.ds, b.m, contNumbers, e->contVars, st) ? 0 : 1;
}

// Fills the entries from o onwards: one for a whole spline, otherwise st.count of them. A nonzero
// result stops the caller.
int32_t buildSpline(Builder& b, Statement& st, LevelizeEft* efts, int32_t o) {
  LevelizeModel* m = b.m;
  LevelizeEft* e = &efts[o];
  const int32_t V = (int32_t)st.vars.size();
  int32_t* positions = zarray<int32_t>(V);
  if (!contPositions(b.ds, m, st.vars, positions, st)) return 1;
  SplineControl* sc = zarray<SplineControl>(1);
  // This is the parse that lasts; the probe of the first pass only served the count.
  int32_t rc = zlevParseSpline(m, sc, V, st.node, st.name, st.nameLength);
  if (rc != 0) return rc;
  e->spline = sc;
  e->variableCount = V;
  // A whole spline keeps all its variables in one effect under the statement's name.
  if (!splitsInto(m, sc)) {
    e->contCount = V;
    e->contVars = positions;
    e->name = copyText(st.name, st.nameLength);
    e->nameLength = st.nameLength;
    return 0;
  }
  const int32_t scales = scaleCount(sc);
  // Every piece carries the total, taken from the same count method as the first pass.
  const int32_t total = splinePieceCount(sc, V);
  int32_t at = o;
  for (int32_t v = 0; v < V; v++)
    for (int32_t g = 0; g < scales; g++) {
      const int32_t scale = sc->knotMethod == QOR_KNOT_MULTISCALE ? sc->startScale + g : 0;
      const int32_t pieces = sc->split ? splineGroupColumns(sc, scale) : 1;
      // Index of the group's first entry in the model's array, so a piece can find its neighbours.
      const int32_t first = at;
      for (int32_t c = 0; c < pieces; c++, at++) {
        LevelizeEft* p = &efts[at];
        p->type = QOR_EFT_SPLINE;
        // Pieces share memory such as the positions array, so only the first is marked as its
        // owner.
        p->ownsData = at == o ? 1 : 0;
        p->detailsRequested = e->detailsRequested;
        p->isPiece = 1;
        p->contCount = 1;
        // Points at this variable's single entry in the shared array.
        p->contVars = positions + v;
        p->variableCount = V;
        p->pieceCount = total;
        p->groupFirstEft = first;
        p->isContinuation = (sc->split && c > 0) ? 1 : 0;
        SplineControl* own = sc;
        // Later pieces copy the control, but get knot tables of their own. Other pointers in the
        // copy still lead to the memory of the first.
        if (at != o) {
          own = zarray<SplineControl>(1);
          *own = *sc;
          own->knotCounts = zarray<int32_t>(1);
          own->knots = zarray<double*>(1);
        }
        // Each piece, the first included, gets its own scale, since the scale differs between
        // groups.
        if (sc->knotMethod == QOR_KNOT_MULTISCALE) {
          own->scale = zarray<int32_t>(1);
          *own->scale = scale;
        }
        p->spline = own;
        // Suffixes appear only where they tell pieces apart: statement spl over x and y, scale 2
        // of several, third column gives spl_x_S2:3.
        std::string n(st.name, (size_t)st.nameLength);
        if (V >= 2) {
          const QorVarDesc* d = m->contVars[positions[v]].hostVar;
          n += "_" + std::string(d->name, (size_t)d->nameLength);
        }
        if (scales >= 2) n += "_S" + std::to_string(scale);
        if (pieces >= 2) n += ":" + std::to_string(c + 1);
        p->name = copyText(n.data(), (int32_t)n.size());
        p->nameLength = (int32_t)n.size();
      }
    }
  return 0;
}

// Class variables are refused. The result is one effect holding all terms, or one per term
// starting at entry o when st.pieces is set.
int32_t buildPolynomial(Builder& b, Statement& st, LevelizeEft* efts, int32_t o) {
  LevelizeModel* m = b.m;
  ParsedStatement* s = st.node;
  LevelizeEft* e = &efts[o];
  if (zlevIsOnClassList(m, (int32_t)st.vars.size(), st.vars.data())) {
    xpmlog(174, 69, st.nameLength, st.name);
    return fail(m, 1012);
  }
  const int32_t N = (int32_t)st.vars.size();
  int32_t* positions = zarray<int32_t>(N);
  if (!contPositions(b.ds, m, st.vars, positions, st)) return 1;
  PolyControl* pc = zarray<PolyControl>(1);
  pc->variableCount = N;
  pc->degree = (int32_t)qorEfstNumber(s, QOR_EFST_POLY_DEGREE, 1);
  // Degree and power limit must be read and raised exactly as in the first pass, since the
  // enumeration has to give the number of entries reserved there.
  if (pc->degree < 1) pc->degree = 1;
  pc->powerLimit = (int32_t)qorEfstNumber(s, QOR_EFST_POWER_LIMIT, pc->degree);
  if (pc->powerLimit < 1) pc->powerLimit = 1;
  enumerateTerms(pc);
  const bool standardize = qorStatementBit(s, QOR_EFST_BIT_STANDARDIZE);
  // Form 0 switches off both the center and the scale bits tested below.
  pc->standardizeForm = (uint8_t)(standardize ? qorEfstNumber(s, QOR_EFST_STD_FORM, QOR_STD_BOTH) : 0.0);
  pc->standardizeMethod = (uint8_t)qorEfstNumber(s, QOR_EFST_STD_METHOD, QOR_STD_RANGE);
  setText(&pc->prefix, &pc->prefixLength, s, QOR_EFST_PREFIX, "s_");
  setText(&pc->powerText, &pc->powerTextLength, s, QOR_EFST_POWER_TEXT, "^");
  setText(&pc->productText, &pc->productTextLength, s, QOR_EFST_PRODUCT_TEXT, "*");
  pc->powerForm = qorStatementBit(s, QOR_EFST_BIT_POWER_FORM) ? 1 : 0;
  pc->expandedForm = qorStatementBit(s, QOR_EFST_BIT_EXPANDED_FORM) ? 1 : 0;
  // The two forms exclude each other: the power form wins, with a message and status 4, and
  // building goes on.
  if (pc->powerForm && pc->expandedForm) {
    xpmlog(174, 72);
    qorLevRaiseStatus(m, 4);
    pc->expandedForm = 0;
  }
  pc->noPrefix = qorStatementBit(s, QOR_EFST_BIT_NO_PREFIX) ? 1 : 0;
  pc->noProductText = qorStatementBit(s, QOR_EFST_BIT_NO_PRODUCT_TEXT) ? 1 : 0;
  pc->namePrefix = qorStatementBit(s, QOR_EFST_BIT_NAME_PREFIX) ? 1 : 0;
  if (pc->standardizeForm & QOR_STD_CENTER) pc->centers = zarray<double>(N);
  if (pc->standardizeForm & QOR_STD_SCALE) pc->scales = zarray<double>(N);
  // The values need one place per variable. The moments methods also need sums over the data,
  // requested here through the builder.
  if (standardize) {
    pc->standardizedValues = zarray<double>(N);
    if (pc->standardizeMethod == QOR_STD_MOMENTS) b.standardizeMoments = true;
    if (pc->standardizeMethod == QOR_STD_MOMENTS_WEIGHTED) b.standardizeWeighted = true;
  }
  // One value per term in a single block: a whole polynomial uses all of it, a piece only its own
  // place.
  double* columns = zarray<double>(pc->termCount);
  if (!st.pieces) {
    e->poly = pc;
    e->contCount = N;
    e->contVars = positions;
    e->variableCount = N;
    e->columns = columns;
    e->levelCount = e->columnCount = pc->termCount;
    e->name = copyText(st.name, st.nameLength);
    e->nameLength = st.nameLength;
    zlevPolyLabel(m, e, st.name, st.nameLength);
    return 0;
  }
  // t numbers the terms and at walks through termVars. With two variables at degree 2, t = 3 is
  // {0,1} and starts at at = 4, after two terms of one entry and one of two.
  int32_t t = 0, at = 0;
  for (int32_t k = 1; k <= pc->degree; k++)
    for (int32_t j = 0; j < pc->termsPerDegree[k - 1]; j++, t++, at += k) {
      LevelizeEft* p = &efts[o + t];
      p->type = QOR_EFT_POLYNOMIAL;
      p->isPiece = 1;
      p->isContinuation = t > 0 ? 1 : 0;
      p->ownsData = t == 0 ? 1 : 0;
      p->detailsRequested = e->detailsRequested;
      p->groupFirstEft = o;
      p->pieceCount = pc->termCount;
      p->contCount = k;
      p->contVars = zarray<int32_t>(k);
      // termVars holds indexes into the statement's variables, and this turns them into positions
      // in the model. A square repeats the same position, so contCount is the degree and not the
      // number of different variables.
      for (int32_t i = 0; i < k; i++) p->contVars[i] = positions[pc->termVars[at + i]];
      p->variableCount = N;
      p->levelCount = p->columnCount = 1;
      p->columns = columns + t;
      // All pieces use the same control, unlike spline pieces; ownsData on the first marks who
      // holds it.
      p->poly = pc;
      zlevPolyLabel(m, p, st.name, st.nameLength);
    }
  return 0;
}

// Period and within variables are required and are put on the class list when absent, while the
// lagged variable must be there already.
int32_t buildLag(Builder& b, Statement& st, LevelizeEft* e) {
  LevelizeModel* m = b.m;
  ParsedStatement* s = st.node;
  e->name = copyText(st.name, st.nameLength);
  e->nameLength = st.nameLength;
  LagControl* lc = zarray<LagControl>(1);
  e->lag = lc;
  lc->lag = (int32_t)qorEfstNumber(s, QOR_EFST_LAG, 1);
  const int32_t* period = qorEfstVariables(s, QOR_EFST_PERIOD);
  if (!period || qorEfstListCount(s, QOR_EFST_PERIOD) < 1) {
    xpmlog(174, 76, st.nameLength, st.name);
    return fail(m, 1012);
  }
  const int32_t withinCount = qorEfstListCount(s, QOR_EFST_WITHIN);
  const int32_t* within = qorEfstVariables(s, QOR_EFST_WITHIN);
  if (withinCount < 1 || !within) {
    xpmlog(174, 75, st.nameLength, st.name);
    return fail(m, 1012);
  }
  // A variable that has to be added gets reference coding and the model's defaults; one already on
  // the list keeps its settings. The number is copied because the add call takes a pointer to it.
  auto classPosition = [&](int32_t number) {
    int32_t at = zlevPosOnClassList(m, number);
    if (at < 0) {
      int32_t n = number;
      zlevAddToClassList(b.ds, m, &n);
      at = zlevPosOnClassList(m, number);
      if (at >= 0) classDefaults(m, at, ZLEV_PARAM_REFERENCE);
    }
    return at;
  };
  lc->periodVar = classPosition(period[0]);
  lc->withinCount = withinCount;
  lc->withinVars = zarray<int32_t>(withinCount);
  for (int32_t k = 0; k < withinCount; k++) lc->withinVars[k] = classPosition(within[k]);
  const int32_t* role = qorEfstVariables(s, QOR_EFST_ROLE);
  const bool hasRole = role && qorEfstListCount(s, QOR_EFST_ROLE) > 0;
  // Must match the condition the first pass counts with, or the index would run past lagGroups.
  if (withinCount >= 2 || hasRole) m->lagGroups[b.lagGroupAt++] = lc;
  const int32_t lagged = zlevPosOnClassList(m, st.vars[0]);
  if (lagged < 0) {
    std::string n = varName(b.ds, st.vars[0]);
    xpmlog(174, 74, (int)n.size(), n.c_str(), st.nameLength, st.name);
    return fail(m, 1012);
  }
  // Stays -1 when the statement has no role variable; otherwise the position is written over it
  // below.
  lc->roleVar = -1;
  if (hasRole) {
    std::vector<int32_t> numbers(1, role[0]);
    if (!contPositions(b.ds, m, numbers, &lc->roleVar, st)) return 1;
    lc->roleZeroSubjects = zarray<SubjectSet>(1);
  }
  // The bit that means natural on a spline asks for level numbers on a lag statement.
  lc->showLevelNumbers = qorStatementBit(s, QOR_EFST_BIT_NATURAL) ? 1 : 0;
  lc->laggedVar = lagged;
  lc->currentLevel = -1;
  e->classCount = 1;
  e->classVars = zarray<int32_t>(1);
  e->classVars[0] = lagged;
  return 0;
}

// The detail-table separator of a statement's effects.
void separatorOf(LevelizeModel* m, Statement& st, LevelizeEft* e) {
  // Blank is the default and also remains when the text given is empty. The option is read only if
  // details were requested, so its messages do not appear otherwise.
  e->separator = ' ';
  if (!e->detailsRequested) return;
  int32_t withNul = 0;
  const char* t = qorEfstText(st.node, QOR_EFST_SEPARATOR, &withNul);
  if (!t) return;
  if (withNul <= 1) {
    xpmlog(174, 65, st.nameLength, st.name);
    qorLevRaiseStatus(m, 4);
    return;
  }
  // Only the first character is used: "--" counts 3 with its terminator, brings a message and
  // gives '-'.
  if (withNul > 2) {
    xpmlog(174, 64, st.nameLength, st.name);
    qorLevRaiseStatus(m, 4);
  }
  e->separator = t[0];
}

// The sums have room for every continuous variable of the model, while variables lists only those
// in use.
StandardizeRecord* standardizeRecord(LevelizeModel* m, const std::vector<int32_t>& used) {
  StandardizeRecord* r = zarray<StandardizeRecord>(1);
  r->sumDev = zarray<double>(m->contCount);
  r->sumSqDev = zarray<double>(m->contCount);
  r->variableCount = (int32_t)used.size();
  r->variables = zarray<int32_t>(r->variableCount);
  if (!used.empty()) std::memcpy(r->variables, used.data(), 4 * used.size());
  return r;
}

}  // namespace

// Returns 0 on success and 1 on failure with the status raised. effectStatementsDone is set only
// on success, which includes a step without EFFECT statements.
int32_t zlevProcessEffectStatements(LevelizeModel* m, QorDataSet* ds) {
  StatementParseState* ps = xspstate();
  std::vector<Statement> statements;
  int32_t lagGroups = 0, total = 0;
  for (ParsedStatement* s = ps ? ps->first : nullptr; s; s = s->next) {
    if (!isEffectStatement(s)) continue;
    Statement st;
    st.node = s;
    const OptionSlot* nl = qorStatementSlot(s, QOR_EFST_NAME);
    const char* text = nullptr;
    int64_t len = 0;
    // Without a name list the name stays empty with length 0, which the messages and copies
    // accept.
    if (nl && nl->form == QOR_SLOT_NAMELIST && zgetnmr(nl->items, 0, &text, &len) == 0 && text) {
      st.name = text;
      st.nameLength = (int32_t)len;
    }
    st.type = (int32_t)qorEfstNumber(s, QOR_EFST_TYPE, 0);
    const int32_t n = qorEfstListCount(s, QOR_EFST_VARIABLES);
    const int32_t* v = qorEfstVariables(s, QOR_EFST_VARIABLES);
    if (n < 1 || !v) {
      xpmlog(174, 67, st.nameLength, st.name);
      return fail(m, 3000);
    }
    st.vars.assign(v, v + n);
    // Later counts, such as pieces per variable, rest on the list without repeats.
    st.vars.resize((size_t)zlevEliminateListDups(st.vars.data(), n));
    st.count = 1;
    if (st.type == QOR_EFT_SPLINE && checkSpline(m, st) != 0) return 1;
    // Polynomials are split unless the statement or the model forbids it. A lone polynomial stays
    // at count 1.
    if (st.type == QOR_EFT_POLYNOMIAL && !qorStatementBit(s, QOR_EFST_BIT_NO_SEPARATE) &&
        !(m->flags2 & QOR_LEV2_NEVER_SPLIT)) {
      // One piece per term: the count follows from the enumeration.
      PolyControl probe{};
      probe.variableCount = (int32_t)st.vars.size();
      probe.degree = (int32_t)qorEfstNumber(s, QOR_EFST_POLY_DEGREE, 1);
      if (probe.degree < 1) probe.degree = 1;
      probe.powerLimit = (int32_t)qorEfstNumber(s, QOR_EFST_POWER_LIMIT, probe.degree);
      if (probe.powerLimit < 1) probe.powerLimit = 1;
      enumerateTerms(&probe);
      st.count = probe.termCount;
      st.pieces = true;
    }
    if (st.type == QOR_EFT_LAG &&
        (qorEfstListCount(s, QOR_EFST_WITHIN) >= 2 || qorEfstListCount(s, QOR_EFST_ROLE) > 0))
      lagGroups++;
    total += st.count;
    statements.push_back(st);
  }
  if (statements.empty()) {
    m->effectStatementsDone = 1;
    return 0;
  }
  // All arrays get their final size before anything is built, so pointers to entries stay valid
  // throughout the second pass.
  m->eftStatements = zarray<EffectStatementEntry>((int64_t)statements.size());
  m->efts = zarray<LevelizeEft>(total);
  m->lagGroupCount = lagGroups;
  m->lagGroups = zarray<LagControl*>(lagGroups);
  m->eftCount = total;

  Builder b{m, ds};
  int32_t o = 0;
  for (size_t i = 0; i < statements.size(); i++) {
    Statement& st = statements[i];
    LevelizeEft* e = &m->efts[o];
    e->type = st.type;
    e->classCount = 0;
    // A starting state with raw variable numbers; the builders put model positions in their place
    // or clear the fields.
    e->contCount = (int32_t)st.vars.size();
    e->contVars = zarray<int32_t>(e->contCount);
    std::memcpy(e->contVars, st.vars.data(), 4 * st.vars.size());
    e->ownsData = 1;
    e->statementEftCount = 0;
    e->detailsRequested = qorStatementBit(st.node, QOR_EFST_BIT_DETAILS) ? 1 : 0;
    int32_t rc = 0;
    switch (st.type) {
      case QOR_EFT_MULTIMEMBER:
        e->name = copyText(st.name, st.nameLength);
        e->nameLength = st.nameLength;
        e->contCount = 0;
        e->contVars = nullptr;
        rc = buildMultimember(b, st, e);
        break;
      case QOR_EFT_COLLECTION:
        e->name = copyText(st.name, st.nameLength);
        e->nameLength = st.nameLength;
        rc = buildCollection(b, st, e);
        break;
      case QOR_EFT_SPLINE:
        rc = buildSpline(b, st, m->efts, o);
        break;
      case QOR_EFT_POLYNOMIAL:
        rc = buildPolynomial(b, st, m->efts, o);
        break;
      case QOR_EFT_LAG:
        e->contCount = 0;
        e->contVars = nullptr;
        rc = buildLag(b, st, e);
        break;
      // An unknown type passes the first pass with count 1 and is refused here.
      default:
        rc = fail(m, 3000);
        break;
    }
    if (rc != 0) {
      qorLevRaiseStatus(m, 1012);
      return 1;
    }
    const int32_t K = st.count;
    separatorOf(m, st, e);
    // The separator is worked out once per statement and copied, so its messages are not repeated
    // for each piece.
    for (int32_t k = 1; k < K; k++) m->efts[o + k].separator = e->separator;
    m->eftStatements[i].firstEft = o;
    m->eftStatements[i].eftCount = K;
    // Set on the statement's first entry only.
    e->statementEftCount = K;
    // A piece has a label of its own, such as spl:1, so the statement's name is kept separately.
    // In the other case both fields share one string.
    if (K >= 2 || st.type == QOR_EFT_POLYNOMIAL) {
      e->primaryName = copyText(st.name, st.nameLength);
    } else {
      e->primaryName = e->name;
    }
    e->primaryNameLength = st.nameLength;
    // Advances by the reserved count; after the last statement o equals eftCount.
    o += K;
  }

  // Must follow the loop, because building a statement can still add continuous variables and
  // contCount sizes the records.
  if (b.standardizeMoments || b.standardizeWeighted) {
    std::vector<uint8_t> used((size_t)m->contCount, 0);
    // All constructed effects are searched, not just the polynomials. The flags remove repeats,
    // and the list comes out in ascending position.
    for (int32_t k = 0; k < m->eftCount; k++)
      for (int32_t c = 0; c < m->efts[k].contCount; c++)
        if (m->efts[k].contVars[c] >= 0 && m->efts[k].contVars[c] < m->contCount) used[(size_t)m->efts[k].contVars[c]] = 1;
    std::vector<int32_t> list;
    for (int32_t c = 0; c < m->contCount; c++)
      if (used[(size_t)c]) list.push_back(c);
    if (b.standardizeMoments) m->standardize = standardizeRecord(m, list);
    if (b.standardizeWeighted) m->standardizeWeighted = standardizeRecord(m, list);
  }
  m->effectStatementsDone = 1;
  return 0;
}
