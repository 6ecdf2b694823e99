// The LS-means of one effect or slice set: each row's estimate and inference
// in the Slices table, then the F test of the set and its differences.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "inference/osk_linear.h"
#include "lsm/lsm_graphs.h"
#include "lsm/lsm_sample.h"
#include "lsm/lsm_statement.h"
#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/hypotheses/mc_control.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "tables/osk_table.h"

using namespace osklsm;

namespace {

// A plain cast of an untyped pointer with no null test. The functions here dereference the result
// at once, so the context must already carry its model state when a set is run.
OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

// The slot of the SLICE counter among the model state's statement counters.
constexpr int32_t kSliceCounter = 3;
constexpr int32_t kLsmeansCounter = 1;

}  // namespace

namespace osklsm {

int32_t* statementCounter(OskContext* b, OskLsmStatement* st) {
  // The address is returned, not the value: LSMeansTable binds it as the StmtNo column, so the
  // counter has to stay in place while the table is open.
  return &stateOf(b)->statementCounts[st->isSlice ? kSliceCounter : kLsmeansCounter];
}

void addMeanAndExpColumns(OskLsmStatement* st, OskTable* t, bool adjusted) {
  // The columns are bound to fields of the statement's one inference record. Each table row is
  // therefore whatever the record holds when the row is put, and the record must be filled first.
  OskLinear* lin = st->linear;
  if (st->ilink) {
    zosktblAddColumnD(t, &lin->Mu, 117, "Mu");
    zosktblAddColumnD(t, &lin->StdErrMu, 118, "StdErrMu");
    if (st->cl) {
      zosktblAddColumnD(t, &lin->LowerMu, 122, "LowerMu");
      zosktblAddColumnD(t, &lin->UpperMu, 123, "UpperMu");
    }
  }
  // The adjusted limits sit inside this branch, so `adjusted` has no effect unless EXP is on.
  if (st->exp) {
    zosktblAddColumnD(t, &lin->ExpEstimate, 284, "ExpEstimate");
    if (st->cl) {
      zosktblAddColumnD(t, &lin->LowerExp, 285, "LowerExp");
      zosktblAddColumnD(t, &lin->UpperExp, 286, "UpperExp");
    }
    if (adjusted) {
      zosktblAddColumnD(t, &lin->AdjLowerExp, 287, "AdjLowerExp");
      zosktblAddColumnD(t, &lin->AdjUpperExp, 288, "AdjUpperExp");
    }
  }
}

void addCovCorrColumns(OskLsmStatement* st, OskTable* t) {
  char column[32];
  // Column names count from 1 and the array from 0, so Cov3 shows covRow[2]. Without the row array
  // no columns are added, whatever covDim says; DoTheSet therefore allocates the array before it
  // builds the table.
  for (int32_t i = 1; st->cov && st->covRow && i <= st->covDim; i++) {
    std::snprintf(column, sizeof column, "Cov%d", i);
    zosktblAddColumnDG(t, &st->covRow[i - 1], nullptr, 124, i, 0, column, "Cov");
  }
  for (int32_t i = 1; st->corr && st->corrRow && i <= st->corrDim; i++) {
    std::snprintf(column, sizeof column, "Corr%d", i);
    zosktblAddColumnDG(t, &st->corrRow[i - 1], nullptr, 125, i, 0, column, "Corr");
  }
}

// The Effect, Slice and classification columns of the set's tables.
void addSetColumns(OskContext* b, OskLsmStatement* st, OskTable* t) {
  OskModelState* ms = stateOf(b);
  const LevelizeModel* m = ms->levelizedModel;
  const LevelizeEffect* e = st->effect;
  st->effectWidth = (int32_t)std::strlen(e->name);
  if (st->effectWidth < 1) st->effectWidth = 1;
  // Bound to the model state's text buffer, which nameRow hands over to be filled for each row
  // before the row is put.
  zosktblAddColumnS(t, st->effectWidth, ms->textBuffer, 102, "Effect");
  zosktblAddMultinomial(ms);
  // At least one entry is cleared even for a model without CLASS variables, so classMask needs
  // room for one. Entries left at 0 belong to variables outside the effect or to slicing
  // variables.
  std::memset(st->classMask, 0, sizeof(int32_t) * (size_t)(m->classCount > 0 ? m->classCount : 1));
  for (int32_t j = 0; j < e->classCount; j++) {
    const int32_t v = e->classVars[j];
    if (st->isSlice && st->sliceVarMap[v] == -1) continue;
    // The width is the format's, cut to nameWidth and raised to at least 1 so that it cannot be
    // mistaken for an unused variable. With nameWidth 32, a format width of 40 gives 32 and a
    // width of 0 gives 1.
    int32_t w = m->classVars[v].formatWidth;
    if (w > ms->nameWidth) w = ms->nameWidth;
    st->classMask[v] = w > 0 ? w : 1;
  }
  if (st->isSlice) zosktblAddColumnS(t, st->sliceWidth, st->sliceText, 101, "Slice");
  zosktblAddColClass(ms, st->classMask, ms->levelNames, ms->levelValues);
}

void addMarginColumns(OskContext* b, OskLsmStatement* st, OskTable* t) {
  if (st->omGiven && st->omText)
    zosktblAddColumnS(t, std::max<int32_t>(1, (int32_t)std::strlen(st->omText)), st->omText, 110, "Margins");
  if (st->byLevelGiven && st->byLevelText)
    zosktblAddColumnS(t, std::max<int32_t>(1, (int32_t)std::strlen(st->byLevelText)), st->byLevelText, 111,
                      "ByLevel");
  const LevelizeModel* m = stateOf(b)->levelizedModel;
  if (!st->atGiven || !st->atValues || !m) return;
  for (int32_t i = 0; i < m->contCount; i++) {
    const QorVarDesc* d = m->contVars[i].hostVar;
    // A variable without a name gets no column, but i still counts it, so atValues stays aligned
    // with the model's continuous variables.
    if (!d || !d->name) continue;
    const std::string name(d->name, (size_t)d->nameLength);
    zosktblAddColumnDG(t, &st->atValues[i], name.c_str(), (int32_t)name.size(), 0, 0, name.c_str(), "AtVar");
  }
}

// Sets the row's level texts: `row` is the position in the effect's rows.
void nameRow(OskContext* b, OskLsmStatement* st, int32_t row) {
  OskModelState* ms = stateOf(b);
  zlmnameEffectNam1(ms, ms->textBuffer, ms->levelNames, ms->levelWidths, ms->levelValues, ms->levelizedModel,
                    st->effect, row, 0);
}

// The position of set row j in the effect's rows.
int32_t effectRow(const OskLsmStatement* st, int32_t j) { return st->isSlice && st->sliceRows ? st->sliceRows[j] : j; }

// The weighted average of the set's rows for comparisons with the average:
// weights 1 / (L G L') (equal when some row is not estimable), summing to 1.
// False, with the differences turned off, when it cannot be formed.
bool averageOfSet(OskContext* b, OskLsmStatement* st) {
  OskModelState* ms = stateOf(b);
  const LMatrix* set = currentSet(st);
  const int32_t n = set->rows, p = ms->levelizedModel->columnCount;
  const char* name = st->effect->name;
  // Each failure leaves through here. Clearing diff, anom and anomPlot changes what DoTheSet does
  // next; `lines` is left alone, so a set of two or more rows can still run its differences for
  // it.
  auto off = [&](int32_t message, int32_t argLength, const char* arg) {
    xpmlog(505, message, argLength, arg);
    b->byWarning = 1;
    st->diff = st->anom = st->anomPlot = 0;
    return false;
  };
  if (st->unavailable) return off(106, (int32_t)std::strlen(name), name);
  const OskStoreView* in = static_cast<const OskStoreView*>(b->stores->inputStore);
  // The packed inverse has to be loaded before any weight is formed. On failure the message names
  // the input store if there is one, otherwise the effect.
  if (zlmload(b, 16, 1) != 0 || !ms->xpxInverse) {
    if (in) {
      oskRaise(b, QOR_RC_WARNING);
      return off(105, in->nameLength, in->name ? in->name : "");
    }
    return off(106, (int32_t)std::strlen(name), name);
  }
  st->avgWeights = static_cast<double*>(take(b, st, 8 * (int64_t)(n > 0 ? n : 1)));
  // The average row is built up with += below and relies on take returning zeroed memory.
  st->avgRow = static_cast<double*>(take(b, st, 8 * (int64_t)(p > 0 ? p : 1)));
  double total = 0;
  const double tiny = b->stores->tolerances[5];
  const double* G = ms->xpxInverse;
  for (int32_t i = 0; i < n && !qorIsMissing(total); i++) {
    if (st->nNonEst > 0) {
      st->avgWeights[i] = 1;
      total += 1;
      continue;
    }
    const double* L = set->values + (int64_t)i * p;
    // q is the quadratic form L G L' of one row. G is a packed lower triangle, so the larger index
    // selects the packed row: the pairs (2,1) and (1,2) both read G[2*3/2 + 1], which is G[4].
    double q = 0;
    for (int32_t a = 0; a < p; a++) {
      if (L[a] == 0) continue;
      for (int32_t c = 0; c < p; c++)
        if (L[c] != 0) q += L[a] * L[c] * (a >= c ? G[(int64_t)a * (a + 1) / 2 + c] : G[(int64_t)c * (c + 1) / 2 + a]);
    }
    // Written as a negated test so that a NaN fails it too. One such row gives up the average for
    // the whole set, not just for itself.
    if (!(q > tiny)) {
      total = qorMissing();
      break;
    }
    st->avgWeights[i] = 1 / q;
    total += 1 / q;
  }
  if (qorIsMissing(total) || total < tiny) return off(106, (int32_t)std::strlen(name), name);
  // A second pass is needed because the weights are final only once the total is known. Values q
  // of 0.5 and 0.25 give raw weights 2 and 4, total 6, and final weights 1/3 and 2/3.
  for (int32_t i = 0; i < n; i++) {
    st->avgWeights[i] /= total;
    for (int32_t c = 0; c < p; c++) st->avgRow[c] += st->avgWeights[i] * set->values[(int64_t)i * p + c];
  }
  return true;
}

// The control level of the set: named by CONTROL values or the effect's first
// level; a slice set holds the row that agrees with it on the other variables.
int32_t controlOfSet(OskContext* b, OskLsmStatement* st) {
  OskModelState* ms = stateOf(b);
  const LevelizeModel* m = ms->levelizedModel;
  const LevelizeEffect* e = st->effect;
  const char* name = e->name;
  // Row 0 of the effect is the control when no CONTROL values are given.
  int32_t c = 0;
  const OptionSlot* values = qorStatementSlot(st->statement, 12);
  if (values && values->present && values->isList && values->list.count > 0) {
    int32_t n = values->list.count;
    // When slot 13 holds a list, its first entry replaces the value count. With four values and a
    // list starting 2, 4, n is 2, so only the first two values are used. The entry is a double or
    // an int32 depending on how the list was stored.
    const OptionSlot* ends = qorStatementSlot(st->statement, 13);
    if (ends && ends->present && ends->isList && ends->list.count > 0 && ends->items)
      n = ends->present == QOR_LIST_NUMBERS ? (int32_t) static_cast<const double*>(ends->items)[0]
                                            : static_cast<const int32_t*>(ends->items)[0];
    if (n != zlevEfClValN(e)) {
      xpmlog(505, 150, (int32_t)std::strlen(name), name);
      oskRaise(b, QOR_RC_ERROR);
      b->byWarning = 1;
      st->controlIndex = -1;
      return 3;
    }
    c = zmccntl(n, values, 0, m, e);
    // Unlike the count mismatch above, nothing is logged at this point; the caller only sees the
    // 3.
    if (c < 0) {
      st->controlIndex = -1;
      return 3;
    }
  }
  if (!st->isSlice) {
    st->controlIndex = c;
    return 0;
  }
  // Here c is a row of the whole effect, while controlIndex must be a position in the slice set.
  // Slicing variables are left out of the comparison: for A*B sliced by A with control levels
  // (1,1), the slice with rows (2,1) and (2,2) matches on B alone and gives j = 0. The first match
  // is taken.
  const LMatrix* set = st->sliceL;
  for (int32_t j = 0; j < set->rows; j++) {
    const int32_t r = st->sliceRows[j];
    bool same = true;
    for (int32_t k = 0; k < e->classCount && same; k++)
      if (st->sliceVarMap[e->classVars[k]] != -1)
        same = e->levelTable[(int64_t)r * e->classCount + k] == e->levelTable[(int64_t)c * e->classCount + k];
    if (same) {
      st->controlIndex = j;
      return 0;
    }
  }
  xpmlog(505, 342, (int32_t)std::strlen(name), name);
  oskRaise(b, QOR_RC_WARNING);
  b->byWarning = 1;
  st->controlIndex = -1;
  return 3;
}

}  // namespace osklsm

namespace {
void modelColumns(OskContext* b, OskLsmStatement* st, OskTable* t);
}  // namespace

void LSMeansTable(OskContext* b, OskLsmStatement* st) {
  if (!canPrint(b)) return;
  OskTable* t = stateTable(b);
  OskLinear* lin = st->linear;
  const char* name = st->effect->name;
  VepText* title = vepmsgs(505, st->isSlice ? 108 : 107, name);
  zosktblSetUpTable(t, title, nullptr, 0, st->isSlice ? "Slices" : "LSMeans", 0);
  zosktblAddColumnI(t, statementCounter(b, st), 109, "StmtNo", 4);
  if (b->groupRecord) zosktblAddGroup(t, static_cast<const OskGroupRecord*>(b->groupRecord));
  addSetColumns(b, st, t);
  addMarginColumns(b, st, t);
  if (st->isSample) {
    // Sample-based and model-based sets fill the same inference record, so DoTheSet can put rows
    // the same way for both.
    addSampleColumns(st, t, &lin->Estimate, &lin->StdErr, &lin->Alpha, &lin->Lower, &lin->Upper, lin->percentiles);
    addSampleScaleColumns(st, t);
  } else {
    modelColumns(b, st, t);
  }
  addCovCorrColumns(st, t);
  zosktblAddScalarInt(t, "printeffect", 0);
  zosktblAddScalarInt(t, "printatvar", st->atGiven ? 1 : 0);
  zosktblSetContentsLabel(t, vepmsgs(505, st->isSlice ? 126 : 107, name));
  zosktblInit(t);
  // The object is called Slices for a slice set, yet its template is still the LSMeans one, either
  // under the fixed path or under the table's own root.
  if (st->isSlice && procedureIs(b, "NORVA")) zosktblOut(t, "Anvo.OSK.LSMeans", nullptr);
  else zosktblOut(t, nullptr, veptxts("%k.%k", -1, t->templateRoot, veptxt("LSMeans", 7)));
}

namespace {

// The value columns of model-based LS-means.
void modelColumns(OskContext* b, OskLsmStatement* st, OskTable* t) {
  OskLinear* lin = st->linear;
  zosktblAddColumnD(t, &lin->Estimate, 112, "Estimate");
  zosktblAddColumnD(t, &lin->StdErr, 113, "StdErr");
  if (b->asymptotic) {
    // The z columns read the same tValue and Probt fields as the t columns; only the headings
    // change and DF is dropped.
    zosktblAddColumnD(t, &lin->tValue, 463, "zValue");
    zosktblAddColumnD(t, &lin->Probt, 464, "Probz");
  } else {
    zosktblAddColumnD(t, &lin->DenDF, 114, "DF");
    zosktblAddColumnD(t, &lin->tValue, 115, "tValue");
    zosktblAddColumnD(t, &lin->Probt, 116, "Probt");
  }
  if (st->cl) {
    zosktblAddColumnD(t, &lin->Alpha, 119, "Alpha");
    zosktblAddColumnD(t, &lin->Lower, 120, "Lower");
    zosktblAddColumnD(t, &lin->Upper, 121, "Upper");
  }
  addMeanAndExpColumns(st, t, false);
}

}  // namespace

int32_t DoTheSet(OskContext* b, OskLsmStatement* st) {
  OskLinear* lin = st->linear;
  zlmlini(b, lin);
  if (st->isSample) sampleBind(st);
  LMatrix* set = currentSet(st);
  const int32_t* nonEst = currentNonEst(st);
  const int32_t n = set->rows;
  const int32_t p = stateOf(b)->levelizedModel->columnCount;
  // Cleared for each set, because the exits after a failed difference step leave it at 1.
  st->inDiffs = 0;
  const bool printing = canPrint(b);
  // This must come before the next line: averageOfSet may switch st->diff off. When the average is
  // formed, a single row is enough for differences; otherwise two are needed.
  const bool average = st->anom && averageOfSet(b, st);
  const bool differences = (st->diff || st->lines) && (n >= 2 || (average && n >= 1));
  // A set without a control ends here, before its table, F test or differences are produced.
  if (st->control && controlOfSet(b, st) != 0) return 3;
  if (printing && st->printL) zlmlsmPrintL(b, set, st);
  if (!st->diffsOnly) {
    // Cleared first so that the table gets these columns only if the arrays are allocated for this
    // set.
    st->covRow = st->corrRow = nullptr;
    if (st->cov) {
      zlmlsmGetCovCorr(b, st, set, 0);
      st->covRow = static_cast<double*>(take(b, st, 8 * (int64_t)(n > 0 ? n : 1)));
    }
    if (st->corr) {
      zlmlsmGetCovCorr(b, st, set, 1);
      st->corrRow = static_cast<double*>(take(b, st, 8 * (int64_t)(n > 0 ? n : 1)));
    }
    LSMeansTable(b, st);
    // One buffer, sized for a single row's draws and reused for every row; it is empty for
    // model-based sets.
    std::vector<double> draws(st->isSample ? (size_t)(st->drawCount > 0 ? st->drawCount : 1) : 0);
    // The mean plot and the plots of the differences read the LS-means and their limits.
    const bool plotted = st->meanPlotSettings || st->diffPlotSettings || st->controlPlot || st->anomPlot;
    if (plotted) {
      st->plotEstimates = static_cast<double*>(take(b, st, 8 * (int64_t)(n > 0 ? n : 1)));
      st->meanPlotLimits = static_cast<double*>(take(b, st, 16 * (int64_t)(n > 0 ? n : 1)));
    }
    for (int32_t j = 0; j < n; j++) {
      if (printing) nameRow(b, st, effectRow(st, j));
      zlmlinm(lin);
      // A row without a usable estimate is still put in the table, with missing values, so table
      // rows keep matching set rows.
      if (nonEst[j] || (st->unavailable && st->unavailable[j])) {
        lin->Estimate = lin->StdErr = qorMissing();
      } else if (st->isSample) {
        sampleSummary(b, st, draws.data(), sampleValues(st, set->values + (int64_t)j * p, draws.data()));
      } else {
        // Each LS-mean is tested as a one-row hypothesis: rows are p values apart, and NumDF is 1
        // to match.
        lin->coefRows = set->values + (int64_t)j * p;
        lin->rowCount = 1;
        lin->NumDF = 1;
        lin->sidedness = 0;
        lin->fScale = 0;
        lin->limitsWanted = st->cl;
        lin->Alpha = st->cl ? st->alpha : qorMissing();
        setDf(b, st, lin);
        zlmlif(lin);
        if (st->ilink) zlmlinmu(b, lin, 1, st->cl);
        if (st->exp) zlmlinexp(b, lin, 0, 0);
      }
      // Limits are stored in pairs, hence 16 bytes per row: row 3 uses slots 6 and 7.
      if (plotted) {
        st->plotEstimates[j] = lin->Estimate;
        st->meanPlotLimits[2 * j] = lin->Lower;
        st->meanPlotLimits[2 * j + 1] = lin->Upper;
      }
      if (st->cov) zlmlsmWriteCovCorr(stateOf(b), st, set, j, j, 1);
      if (st->corr) zlmlsmWriteCovCorr(stateOf(b), st, set, j, j, 0);
      if (printing) zosktblPut(stateTable(b));
    }
    if (printing) zosktblClose(stateTable(b));
    oskSampleGraphs(b, st);
    if (st->meanPlotSettings) zoskgrLSM(b, st);
    // The pointers are nulled and the dimensions zeroed as the arrays are released, so a later
    // table in the same statement cannot bind columns to freed memory.
    for (double** a : {&st->covRow, &st->corrRow, &st->covMatrix, &st->corrMatrix})
      if (*a) {
        vmfree_handler(st->pool, *a, -1, 4);
        *a = nullptr;
      }
    st->covDim = st->corrDim = 0;
  }
  // Outside the block above, so the F test also runs when only differences are wanted.
  if (st->fTest) DoTheFTest(b, st);
  if (differences) {
    // Set before the shared graph routines are called a second time, so they find the flag on for
    // differences where it was off for the LS-means.
    st->inDiffs = 1;
    if (st->isSample && zlmlsmSampleAllDiffs(b, st, set) != 0) return 11;
    // Limits are also requested for the plots, even when CL is not given.
    if (DoTheDiffs(b, st, st->cl || st->diffPlotSettings || st->controlPlot || st->anomPlot, average ? 1 : 0) == 0) {
      oskSampleGraphs(b, st);
      if (st->diffPlotSettings || st->controlPlot || st->anomPlot) zoskgrLSM(b, st);
      if (st->lines) DoTheLines(b, st);
      st->inDiffs = 0;
    }
    // Dropped so that the next set does not pick up this set's arrays.
    st->usableEst = st->linesP = nullptr;
  }
  return 0;
}
