// The tables of the TEST statement: one Tests table per hypothesis type and,
// on request, one Coef table per tested effect showing its hypothesis rows.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "fixedtests/test_statement.h"
#include "inference/osk_linear.h"
#include "lsm/lsm_statement.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "tables/osk_table.h"

namespace {

OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

const char* const kRoman[3] = {"I", "II", "III"};

// The model effects a table shows, in order: every effect, or the listed
// ones (after the intercept when it is asked for). The intercept shows only
// when asked for; effects without columns never.
std::vector<int32_t> shownEffects(OskContext* b, const TestRequest* r) {
  OskModelState* ms = stateOf(b);
  const LevelizeModel* m = ms->levelizedModel;
  std::vector<int32_t> shown;
  // The range check comes first because unmatched listed effects arrive as -1 and would otherwise
  // index before the effects array.
  auto add = [&](int32_t e) {
    if (e < 0 || e >= m->effectCount || m->effects[e].columnCount == 0) return;
    if (oskTestIsIntercept(ms, e) && !r->intercept) return;
    shown.push_back(e);
  };
  if (r->effectCount == 0) {
    for (int32_t e = 0; e < m->effectCount; e++) add(e);
    return shown;
  }
  // The intercept goes first wherever it was listed. The loop below passes over it, so listing it
  // as well as asking for it still gives one row.
  if (r->intercept)
    for (int32_t e = 0; e < m->effectCount; e++)
      if (oskTestIsIntercept(ms, e)) add(e);
  for (int32_t i = 0; i < r->effectCount; i++) {
    const int32_t e = r->matched[i];
    if (e < 0 || oskTestIsIntercept(ms, e)) continue;
    // The copies are the unbroken run of isCopy effects right after e. If effect 1 has components,
    // 2 and 3 are copies and 4 is not, listing effect 1 shows 1, 2 and 3.
    add(e);
    // An effect with constructed components stands for the model effects its
    // components span.
    if (m->effects[e].eftCount > 0)
      for (int32_t k = e + 1; k < m->effectCount && m->effects[k].isCopy; k++) add(k);
  }
  return shown;
}

void effectName(OskModelState* ms, int32_t width, const char* name) {
  // The buffer is a blank-padded field of fixed width without a terminating null. With width 5,
  // "ab" becomes "ab" and three blanks, and a longer name is cut. The caller must keep width
  // within textBufferSize.
  std::memset(ms->textBuffer, ' ', (size_t)width);
  const size_t n = std::strlen(name);
  std::memcpy(ms->textBuffer, name, n < (size_t)width ? n : (size_t)width);
}

bool printing(OskContext* b) {
  return osklsm::canPrint(b);
}

}  // namespace

void PrintTests(OskContext* b, TestRequest* r, int32_t type) {
  OskModelState* ms = stateOf(b);
  OskTestCache* c = oskTestCache(b);
  LMatrix** set = c->hypotheses[type - 1];
  if (!set) return;
  // The tests run even when nothing is printed, because they also store computed df in the model
  // summary. The table pointer is then null, so each use of it is guarded by print.
  const bool print = printing(b);
  OskTable* t = print ? osklsm::stateTable(b) : nullptr;
  OskLinear* lin = r->linear;
  const LevelizeModel* m = ms->levelizedModel;
  int32_t width = 1;
  // The width covers the names of all model effects, not just the shown ones, and is clipped
  // because effectName fills that many bytes of textBuffer.
  for (int32_t e = 0; e < m->effectCount; e++) width = std::max<int32_t>(width, (int32_t)std::strlen(m->effects[e].name));
  if (width > ms->textBufferSize) width = ms->textBufferSize;
  if (print) {
    char name[16];
    std::snprintf(name, sizeof name, "Tests%d", type);
    zosktblSetUpTable(t, nullptr, nullptr, 473 + type, name, 0);
    // Columns are bound by address. Each pass of the loop below must therefore fill the text
    // buffer and the inference record before it calls zosktblPut.
    zosktblAddColumnI(t, &ms->statementCounts[4], 109, "StmtNo", 4);
    if (b->groupRecord) zosktblAddGroup(t, static_cast<const OskGroupRecord*>(b->groupRecord));
    zosktblAddColumnS(t, width, ms->textBuffer, 102, "Effect");
    osklsm::addTestColumns(b, lin, r->chiSquare != 0, t);
    zosktblInit(t);
    zosktblAddScalarInt(t, "printeffect", 1);
    zosktblOut(t, nullptr, veptxts("%k.%k", -1, t->templateRoot, veptxt(name, (int64_t)std::strlen(name))));
  }
  const double scale = b->stores->fitStats ? b->stores->fitStats->scale : 1.0;
  const double largest = qorGcb()->largestDouble;
  for (int32_t e : shownEffects(b, r)) {
    const LMatrix* L = set[e];
    if (!L) continue;
    effectName(ms, width, m->effects[e].name);
    // This zeroes the whole record, so every setting below has to follow it. Without it, results
    // of the previous effect could show up in this row.
    zlmlini(b, lin);
    const bool given = !qorIsMissing(r->ddf[e]);
    // A DDF= value switches off the computed df methods for its effect, which then uses the number
    // as it stands.
    lin->dfMethod = !given && ms->dfMethod == 5 ? OSK_DF_KENWARD_ROGER
                    : !given && ms->dfMethod == 4 ? OSK_DF_SATTERTHWAITE
                                                  : OSK_DF_GIVEN;
    // Asymptotic tests use the largest double as denominator df, where F times its numerator df
    // behaves as a chi-square. Otherwise a DDF= value comes before the df of the summary.
    lin->DenDF = b->asymptotic ? largest : given ? r->ddf[e] : oskSummary(ms)->dfs[e];
    lin->chiSqWanted = r->chiSquare;
    lin->limitsWanted = 0;
    lin->tMode = lin->zMode = 0;
    lin->fKind = b->fTestFlag;
    lin->fFactor = scale;
    lin->NumDF = L->rows;
    // An effect with an empty matrix still gets a row. Its results are set to missing, and NumDF,
    // which zlmlinm does not touch, shows 0.
    if (L->rows > 0) osklsm::jointRows(lin, L->values, L->rows, nullptr);
    else zlmlinm(lin);
    lin->NumDF = L->rows;
    // Computed df are kept for the effect. A missing result leaves the earlier value in place.
    if (lin->dfMethod != OSK_DF_GIVEN && !qorIsMissing(lin->DenDF)) oskSummary(ms)->dfs[e] = lin->DenDF;
    if (print) zosktblPut(t);
  }
  if (print) zosktblClose(t);
}

void PrintTestL(OskContext* b, TestRequest* r, int32_t code) {
  if (!printing(b)) return;
  OskModelState* ms = stateOf(b);
  OskTestCache* c = oskTestCache(b);
  // Codes 4, 5 and 6 stand for types 1, 2 and 3, so code 5 reads hypotheses[1].
  const int32_t type = code - 3;
  LMatrix** set = c->hypotheses[type - 1];
  if (!set) return;
  OskTable* t = osklsm::stateTable(b);
  const LevelizeModel* m = ms->levelizedModel;
  const int32_t p = m->columnCount;
  const double tiny = b->stores->tolerances[9];
  const bool parameterColumn = (ms->showLabels && m->parmLabels) || (ms->showNames && m->parmNames);
  const int32_t nameWidth = ms->widestName > 0 ? ms->widestName : zlmnameMaxName(b);
  int32_t typeNumber = type;
  for (int32_t e : shownEffects(b, r)) {
    const LMatrix* L = set[e];
    if (!L) continue;
    // The counter lives in the cache, so numbering runs on across effects, types and later
    // statements of the BY group.
    c->lmatrixNumber++;
    const int32_t rows = L->rows;
    // The vector gets its final size before the columns take the addresses of its cells. Growing
    // it later would leave them dangling.
    std::vector<double> cells((size_t)(rows > 0 ? rows : 1));
    const char* name = m->effects[e].name;
    char title[512];
    const int32_t n = (int32_t)xpmstr(title, sizeof title - 1, 505, 264, type, kRoman[type - 1],
                                      (int32_t)std::strlen(name), name);
    // The length is held to 0 through 511, the title buffer less one byte. A returned length of
    // 600 gives 511, and a negative one gives an empty title.
    zosktblSetUpTable(t, nullptr, title, n < 0 ? 0 : n < (int32_t)sizeof title ? n : (int32_t)sizeof title - 1, "Coef", 0);
    zosktblAddColumnI(t, &typeNumber, 0, "Type", 1);
    zosktblAddColumnI(t, &c->lmatrixNumber, 100, "LMatrix", 4);
    if (b->groupRecord) zosktblAddGroup(t, static_cast<const OskGroupRecord*>(b->groupRecord));
    if (parameterColumn) {
      const int32_t w = ms->widestOverrideName > 0 ? ms->widestOverrideName : 1;
      zosktblAddColumnS(t, w, ms->textBuffer, 266, "Parameter");
    } else {
      zosktblAddColumnS(t, nameWidth > 0 ? nameWidth : 1, ms->textBuffer, 102, "Effect");
    }
    if (ms->eftLevelWidths) zosktblAddColEft(ms, ms->eftLevelWidths);
    if (ms->responseLayout != OSK_RESPONSE_SINGLE) zosktblAddMultinomial(ms);
    zosktblAddColClass(ms, ms->widestLevelWidths, ms->levelNames, ms->levelValues);
    // The table is transposed: each row of L becomes a column, Row1, Row2 and so on, and each
    // parameter becomes a table line.
    for (int32_t i = 1; i <= rows; i++) {
      char column[32];
      std::snprintf(column, sizeof column, "Row%d", i);
      zosktblAddColumnDG(t, &cells[(size_t)i - 1], nullptr, 103, i, 0, column, "Row");
    }
    zosktblInit(t);
    zosktblAddScalarInt(t, "printeffect", 1);
    zosktblOut(t, nullptr, veptxts("%k.%k", -1, t->templateRoot, veptxt("Coef", 4)));
    const LevelizeModel* cm = nullptr;
    const LevelizeEffect* pe = nullptr;
    int32_t level = 0, levelCount = 0;
    const int32_t functions = ms->responseLevels > 1 ? ms->responseLevels - 1 : 1;
    // Rows of L are parameterCount long, which can exceed p when parameters repeat per response
    // function. With 3 response levels, a generalized logit model, p = 4 and parameterCount 8,
    // parameter k = 2 in function f = 1 is column 5, found for the second row at 1 * 8 + 5 = 13.
    const int64_t stride = ms->parameterCount;
    int32_t column = 0;
    for (int32_t k = 0; k < p; k++) {
      zlmnameParName(ms, k, &cm, &pe, &level, &levelCount);
      const bool skip = k == 0 && b->hideIntercept && !(m->flags & QOR_LEV_NO_INTERCEPT) && pe &&
                        pe->contCount == 0 && pe->classCount == 0 && pe->eftCount == 0;
      int32_t copies = 1;
      // A generalized logit model repeats every parameter per function, a cumulative one just the
      // first. With 3 levels, parameter 1 starts at column 2 in both, but parameter 2 starts at
      // column 4 in the former and 3 in the latter.
      if (ms->responseLayout == OSK_RESPONSE_GENERALIZED_LOGIT || (ms->responseLayout == OSK_RESPONSE_CUMULATIVE && k == 0))
        copies = functions;
      // The column advances in the loop header, so a hidden intercept prints no line but its
      // columns are still stepped over and later parameters stay aligned.
      for (int32_t f = 0; f < copies; f++, column++) {
        if (skip) continue;
        if (copies > 1 || ms->responseLayout == OSK_RESPONSE_GENERALIZED_LOGIT) zlmnameClassval(ms, ms->responseIndex, f);
        for (int32_t i = 0; i < rows; i++) {
          // Rounding residue below the tolerance prints as 0, while missing values are passed
          // through.
          const double v = L->values[(int64_t)i * stride + column];
          cells[(size_t)i] = !qorIsMissing(v) && std::fabs(v) < tiny ? 0 : v;
        }
        zosktblPut(t);
      }
      // The remaining parameters are shared by all response functions, so -1 is passed in place of
      // a level index.
      if (ms->responseLayout == OSK_RESPONSE_CUMULATIVE && k == 0) zlmnameClassval(ms, ms->responseIndex, -1);
    }
    zosktblClose(t);
  }
}
