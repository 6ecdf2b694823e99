// The ESTIMATE statement of the post-fit service: rows of coefficients for
// model effects, each with a label and a divisor, their estimates with
// inference, one-sided tests, test values, limits and the multiplicity
// adjustment of the rows as one family, in the Estimates table.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "estimate/osk_estimate.h"
#include "inference/osk_linear.h"
#include "lsm/lsm_sample.h"
#include "lsm/lsm_statement.h"
#include "qor/distributions/chibar_square.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/model_building.h"
#include "qor/effects/parsed_effect.h"
#include "qor/gcb.h"
#include "qor/hypotheses/contrast_matrix.h"
#include "qor/hypotheses/mc_adjust.h"
#include "qor/hypotheses/mc_request.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "tables/osk_table.h"

using namespace osklsm;

// Turns one parsed statement into a matrix with a row of coefficients per requested estimate, and
// from it the printed tables. zlmest drives the run: it opens the statement record, reads options,
// labels and divisors, builds the rows, checks estimability, divides, and hands over to
// zlmestComputeTable, which infers row by row, adjusts the family and then prints. The functions
// share the OskLsmStatement record and its one inference record, st->linear, whose fields are
// bound to table columns and so are refilled before a row is put. The row count nLsm must be set
// before labels, test values, bounds or divisors are read. Several functions also serve
// LSMESTIMATE, told apart by the statement code.
const OptionSlot* zlmestList(const ParsedStatement* s, int32_t k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  // A slot holding a single scalar counts as no list and gives null; such slots are read with
  // scalarOf instead.
  return o && o->present && o->isList ? o : nullptr;
}
// Absent, scalar and empty slots all give 0, so a count above 0 also tells the caller that
// zlmestList will not return null.
int32_t zlmestListCount(const ParsedStatement* s, int32_t k) {
  const OptionSlot* o = zlmestList(s, k);
  return o ? o->list.count : 0;
}
// An index outside the list gives a missing value rather than an error, so callers must decide
// what missing means: divisors take it as 1, test values as 0.
double zlmestListNumber(const ParsedStatement* s, int32_t k, int32_t i) {
  const OptionSlot* o = zlmestList(s, k);
  if (!o || i < 0 || i >= o->list.count || !o->items) return qorMissing();
  // The present field doubles as the element type: QOR_LIST_NUMBERS means doubles, any other list
  // is read as 32-bit integers and widened.
  if (o->present == QOR_LIST_NUMBERS) return static_cast<const double*>(o->items)[i];
  return static_cast<const int32_t*>(o->items)[i];
}

namespace {

OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

const char kName[] = "ESTIMATE";
constexpr int32_t kNameLength = 8;
constexpr double kZeroDivisor = 1.110223024625157e-12;

// Slots of the statement.
enum : int32_t {
  // The label and row-divisor end slots hold running totals, one per row, not counts. Label ends
  // 1, 1, 2 mean that row 0 has one text, row 1 none and row 2 one.
  kEffects = 6, kNumbers = 10, kNumberEnds = 11, kLabelEnds = 15, kLabels = 16, kRowDivisors = 17,
  kRowDivisorEnds = 18, kRowEnds = 19, kDivisors = 20, kAdjust = 21, kSimAccuracy = 25, kSimEps = 26,
  kSimTimeInc = 27, kSimSamples = 29, kTestValues = 39, kStepLogical = 22, kStepMaxTime = 23, kBounds = 30, kChiBarSamples = 32,
  kChiBarAccuracy = 33, kChiBarEps = 34,
};
// Flags of ESTIMATE and LSMESTIMATE: ADJDFE=ROW and the STEPDOWN options.
enum : int32_t {
  kFlagAdjdfeRow = 15, kFlagStepdown = 18, kFlagStepLogical = 19, kFlagStepRows = 20, kFlagStepReport = 21,
  kFlagStepLForm = 22, kFlagSimReport = 24,
};

// Element i of a list of codes or of numbers, as an integer.
int32_t intAt(const ParsedStatement* s, int32_t k, int32_t i) {
  // Out of range gives 0, unlike the missing value of zlmestListNumber. For a list of running
  // totals that is too short, the difference to the previous row is then zero or negative, which
  // the callers take as nothing given. Numbers are truncated toward zero.
  const OptionSlot* o = zlmestList(s, k);
  if (!o || i < 0 || i >= o->list.count || !o->items) return 0;
  if (o->present == QOR_LIST_NUMBERS) return (int32_t) static_cast<const double*>(o->items)[i];
  return static_cast<const int32_t*>(o->items)[i];
}
double scalarOf(const ParsedStatement* s, int32_t k, double fallback) {
  const OptionSlot* o = qorStatementSlot(s, k);
  // A slot that holds a list falls back too, so the fallback means "no scalar was given".
  return o && o->present && !o->isList ? o->value : fallback;
}

bool isLsmEstimate(const OskLsmStatement* st) { return st->stmtCode == OSK_LSM_LSMESTIMATE; }
const char* nameOf(const OskLsmStatement* st) { return isLsmEstimate(st) ? "LSMESTIMATE" : kName; }
int32_t nameLengthOf(const OskLsmStatement* st) { return (int32_t)std::strlen(nameOf(st)); }

std::string stripped(const char* text) {
  // A null text becomes an empty one. Blanks are cut at both ends and kept inside; a text of
  // blanks alone comes back empty and so counts as no label.
  std::string t(text ? text : "");
  const size_t a = t.find_first_not_of(' ');
  if (a == std::string::npos) return std::string();
  return t.substr(a, t.find_last_not_of(' ') - a + 1);
}

// The tails code of a statement: -1 lower, +1 upper, 0 two-sided.
int32_t tailsOf(const ParsedStatement* s) {
  const bool lower = oskNodeByteBit(s, 1, 4), upper = oskNodeByteBit(s, 1, 3);
  // Both bits set is treated like neither set, as two-sided.
  return lower == upper ? 0 : lower ? -1 : 1;
}

// Whether any statement of the step of this kind is one-sided.
bool anyOneSided(const char* name) {
  const Gcb* g = qorGcb();
  // The walk covers the task's whole statement list, not just the current statement; without a
  // task the answer is false.
  for (const ParsedStatement* s = g && g->task ? static_cast<const ParsedStatement*>(g->task->statementList) : nullptr;
       s; s = s->next)
    if (qorKeywordIs(s, name) && tailsOf(s) != 0) return true;
  return false;
}

}  // namespace

// Labels from `labelSlot`, counted per row by `countSlot`; rows without one get "Row".
void zlmestMakeLabels(OskContext* b, OskLsmStatement* st, int32_t labelSlot, int32_t countSlot) {
  const ParsedStatement* s = st->statement;
  const int32_t n = st->nLsm;
  // Stays -1 when no row has a label of its own. It is set before the default text is filled in,
  // so a defaulted row never lends its label to the joint test.
  st->firstLabelled = -1;
  const OptionSlot* texts = zlmestList(s, labelSlot);
  std::vector<std::string> labels((size_t)n);
  int32_t next = 0;
  for (int32_t r = 0; r < n && texts; r++) {
    // The difference of two running totals is the number of texts of this row. With totals 1, 1,
    // 3, row 0 takes text 0, row 1 is skipped, and row 2 takes text 1 while next moves on to 3.
    const int32_t count = intAt(s, countSlot, r) - (r ? intAt(s, countSlot, r - 1) : 0);
    if (count <= 0) continue;
    const char* t = next < texts->list.count ? static_cast<const char* const*>(texts->items)[next] : "";
    // Moves past all of the row's texts although just the first is used; otherwise the next
    // labelled row would pick up a leftover of this one.
    next += count;
    labels[(size_t)r] = stripped(t);
    if (!labels[(size_t)r].empty() && st->firstLabelled < 0) st->firstLabelled = r;
  }
  for (std::string& l : labels)
    if (l.empty()) {
      // The default comes from the message file. An absent or empty message ends the run through
      // xexit, as the label would have no text.
      const char* row = vepgstr(vepmsg(505, 225));
      if (!row || !*row) xexit(QOR_RC_ERROR, 0);
      l = row;
    }
  // The Label column has one fixed width, that of the longest label and at least 1.
  st->labelWidth = 1;
  for (const std::string& l : labels) st->labelWidth = std::max(st->labelWidth, (int32_t)l.size());
  st->rowLabels = static_cast<char**>(take(b, st, sizeof(char*) * (int64_t)(n > 0 ? n : 1)));
  st->rowLabelLengths = static_cast<int32_t*>(take(b, st, 4 * (int64_t)(n > 0 ? n : 1)));
  for (int32_t r = 0; r < n; r++) {
    // The texts are copied because the local strings end with this function. No terminator is
    // copied, so readers must use rowLabelLengths.
    st->rowLabels[r] = static_cast<char*>(take(b, st, (int64_t)labels[(size_t)r].size() + 1));
    std::memcpy(st->rowLabels[r], labels[(size_t)r].data(), labels[(size_t)r].size());
    st->rowLabelLengths[r] = (int32_t)labels[(size_t)r].size();
  }
  // One buffer serves the whole column: setupTable binds it, and zlmestComputeTable overwrites it
  // for each row.
  st->labelText = static_cast<char*>(take(b, st, st->labelWidth + 1));
}

namespace {

// A divisor is near zero: the statement is not run (LSMESTIMATE names its JOINT label when it has one).
bool zeroDivisor(OskContext* b, const OskLsmStatement* st, double v) {
  // A missing divisor is not a zero one; the callers turn it into 1. The test is on the absolute
  // value, so -0.5 passes while 1e-13 and -1e-13 are refused.
  if (qorIsMissing(v) || std::fabs(v) >= kZeroDivisor) return false;
  if (st->jointLabelLength > 0) xpmlog(505, 258, st->jointLabelLength, st->jointLabel);
  else xpmlog(505, 233, nameLengthOf(st), nameOf(st));
  oskRaise(b, QOR_RC_WARNING);
  b->byWarning = 1;
  return true;
}

}  // namespace

// The divisors: DIVISOR= values (the last one for the rows beyond them),
// times each row's own (DIVISOR=n). False on a zero divisor.
bool zlmestDivisors(OskContext* b, OskLsmStatement* st) {
  const ParsedStatement* s = st->statement;
  const int32_t n = st->nLsm, d = zlmestListCount(s, kDivisors);
  st->divisors = static_cast<double*>(take(b, st, 8 * (int64_t)(n > 0 ? n : 1)));
  // Rows start at 1 so that the row's own divisor can be multiplied in below even without a
  // DIVISOR= list.
  for (int32_t i = 0; i < n; i++) st->divisors[i] = 1.0;
  if (d > 0) {
    // The last value is first spread over the rows, then the loop overwrites the leading ones.
    // DIVISOR=2 4 with four rows gives 2, 4, 4, 4; if row 3 also has its own divisor 3, it ends
    // with 12.
    const double last = zlmestListNumber(s, kDivisors, d - 1);
    if (d < n)
      for (int32_t i = 0; i < n; i++) st->divisors[i] = qorIsMissing(last) ? 1.0 : last;
    for (int32_t i = 0; i < std::min(d, n); i++) {
      const double v = zlmestListNumber(s, kDivisors, i);
      if (zeroDivisor(b, st, v)) return false;
      st->divisors[i] = qorIsMissing(v) ? 1.0 : v;
    }
    // Reached for a list longer than the rows as well, where the loop above has not seen the last
    // value: a near-zero value there still stops the statement.
    if (zeroDivisor(b, st, last)) return false;
  }
  for (int32_t i = 0; i < n; i++) {
    // Running totals again: an empty range means the row has no divisor of its own, and of a
    // longer range the first value counts.
    const int32_t from = i ? intAt(s, kRowDivisorEnds, i - 1) : 0, to = intAt(s, kRowDivisorEnds, i);
    if (to <= from) continue;
    const double v = zlmestListNumber(s, kRowDivisors, from);
    if (zeroDivisor(b, st, v)) return false;
    st->divisors[i] *= qorIsMissing(v) ? 1.0 : v;
  }
  return true;
}

// Tails, test values and the adjustment request.
void zlmestParseMulti(OskContext* b, OskLsmStatement* st) {
  // Needs nLsm, isSample and the limits setting cl already in the record, so zlmest sets these
  // first.
  const ParsedStatement* s = st->statement;
  st->sidedness = tailsOf(s);
  const int32_t n = st->nLsm, t = zlmestListCount(s, kTestValues);
  if (t > 0) {
    st->testValues = static_cast<double*>(take(b, st, 8 * (int64_t)(n > 0 ? n : 1)));
    // The last test value is reused for rows beyond the list: values 1 and 2 with four rows give
    // 1, 2, 2, 2. A missing entry tests against 0.
    const double last = zlmestListNumber(s, kTestValues, t - 1);
    for (int32_t i = 0; i < n; i++) {
      const double v = i < t ? zlmestListNumber(s, kTestValues, i) : last;
      st->testValues[i] = qorIsMissing(v) ? 0 : v;
    }
  }
  // The adjustment: ADJUST=, or Bonferroni's step-down (Holm) for STEPDOWN alone.
  const bool stepdown = qorStatementBit(s, kFlagStepdown);
  if (zlmestListCount(s, kAdjust) == 0 && !stepdown) return;
  // Sampled models go on without the adjustment; the statement itself is not given up.
  if (st->isSample) {
    xpmlog(505, 279);
    oskRaise(b, QOR_RC_WARNING);
    b->byWarning = 1;
    return;
  }
  // Without ADJUST=, code -1 is the Bonferroni request that STEPDOWN alone implies.
  int32_t code = zlmestListCount(s, kAdjust) > 0 ? intAt(s, kAdjust, 0) : -1;
  // Code -8 is handled as -6, and -6 means no adjustment: adjust becomes 0 below and the step-down
  // settings are then not read.
  if (code == -8) code = -6;
  // Rows with their own df (Satterthwaite, Kenward-Roger) step down only with ADJDFE=ROW.
  if (stepdown && stateOf(b)->dfMethod >= 4 && !qorStatementBit(s, kFlagAdjdfeRow)) {
    // Leaves before adjustCode and adjust are set, so the whole adjustment is dropped, not just
    // the step-down.
    xpmlog(505, 80);
    oskRaise(b, QOR_RC_WARNING);
    b->byWarning = 1;
    return;
  }
  st->adjustCode = code;
  st->adjust = code != -6 ? 1 : 0;
  // ADJDFE=ROW: each row adjusted on its own df.
  if (st->adjust && qorStatementBit(s, kFlagAdjdfeRow)) st->rowDf = oskRowDfAllowed(b, nameOf(st)) ? 1 : 0;
  if (!st->adjust || !stepdown) return;
  st->stepdown = 1;
  st->stepdownType = qorStatementBit(s, kFlagStepLogical) ? 2 : 1;
  st->stepdownReport = qorStatementBit(s, kFlagStepReport) ? 1 : 0;
  st->stepdownLForm = qorStatementBit(s, kFlagStepLForm) ? 1 : 0;
  st->stepdownOrderRows = qorStatementBit(s, kFlagStepRows) ? 1 : 0;
  // The fallbacks -1 and 60 apply when the statement gives no value.
  st->stepdownLogical = (int32_t)scalarOf(s, kStepLogical, -1);
  st->stepdownMaxTime = (int32_t)scalarOf(s, kStepMaxTime, 60);
  // Step-down p-values with limits are said once per model state.
  OskModelState* ms = stateOf(b);
  // This notice leaves the step-down on and does not raise the return code; it just marks the
  // warning.
  if (st->cl && !ms->stepdownClWarned) {
    ms->stepdownClWarned = 1;
    xpmlog(505, 85);
    b->byWarning = 1;
  }
}

namespace {

// The box of the constrained joint test, one lower and one upper bound per row.
struct JointBounds {
  double* lower;
  double* upper;
};

}  // namespace

// Drops a joint test asked for on a sampled model. CHISQ without JOINT also gets the message,
// naming whichever option was given. It must run before zlmestParseBounds, which acts on fTest.
void zlmestJointInSample(OskContext* b, OskLsmStatement* st, bool chiSqGiven) {
  if (!st->isSample || (!st->fTest && !chiSqGiven)) return;
  const char* option = st->fTest ? "JOINT" : "CHISQ";
  xpmlog(505, 281, (int32_t)std::strlen(option), option, nameLengthOf(st), nameOf(st));
  oskRaise(b, QOR_RC_WARNING);
  b->byWarning = 1;
  // jointOnly has to go together with fTest: left on, it would suppress the estimates table and
  // the statement would print no results.
  st->fTest = st->jointOnly = 0;
  st->chiSq = 0;
}

// Prepares the constrained joint test. A null jointBounds tells zlmlsmeFTest to run the plain
// joint test alone, so the pointer is cleared before any early return.
void zlmestParseBounds(OskContext* b, OskLsmStatement* st) {
  const ParsedStatement* s = st->statement;
  st->jointBounds = nullptr;
  if (!st->fTest) return;
  st->chibarSamples = scalarOf(s, kChiBarSamples, 0);
  st->chibarAccuracy = scalarOf(s, kChiBarAccuracy, 0.005);
  st->chibarError = scalarOf(s, kChiBarEps, 0.001);
  const int32_t given = zlmestListCount(s, kBounds);
  // Any one of bounds, a sample count or a one-sided statement is enough to ask for the
  // constrained test.
  if (given == 0 && st->chibarSamples == 0 && st->sidedness == 0) return;
  // A one-sided statement tests its orthant; bounds beside it are refused.
  if (given > 0 && st->sidedness != 0) {
    xpmlog(505, 314, nameLengthOf(st), nameOf(st));
    oskRaise(b, QOR_RC_WARNING);
    b->byWarning = 1;
  }
  const int32_t n = st->nLsm > 0 ? st->nLsm : 1;
  JointBounds* box = static_cast<JointBounds*>(take(b, st, sizeof(JointBounds)));
  box->lower = static_cast<double*>(take(b, st, 8 * (int64_t)n));
  box->upper = static_cast<double*>(take(b, st, 8 * (int64_t)n));
  // Holds at least one element so that data() points to storage even when no bounds were given.
  std::vector<double> values((size_t)std::max(given, 1));
  for (int32_t i = 0; i < given; i++) values[(size_t)i] = zlmestListNumber(s, kBounds, i);
  zcsiBox(n, st->sidedness, values.data(), given, box->lower, box->upper);
  st->jointBounds = box;
}

namespace {

// The one row of the inference record: its settings and the row's results.
void oneRow(OskContext* b, OskLsmStatement* st, const double* row, int32_t i) {
  // Fills the shared record for one row; the caller must copy it before the next call, which
  // overwrites it.
  OskLinear* lin = st->linear;
  zlmlinm(lin);
  lin->coefRows = const_cast<double*>(row);
  lin->rowCount = 1;
  lin->NumDF = 1;
  lin->sidedness = st->sidedness;
  lin->fScale = 0;
  lin->limitsWanted = st->cl;
  lin->Alpha = st->cl ? st->alpha : qorMissing();
  // The computation needs a number, so an absent test value is 0 here. At the end of the function
  // it becomes missing again for the table.
  lin->TestValue = st->testValues ? st->testValues[i] : 0;
  setDf(b, st, lin);
  // A ddf given on the statement takes precedence over the method that setDf chose, so this must
  // follow setDf.
  if (!qorIsMissing(st->ddf)) lin->dfMethod = OSK_DF_GIVEN;
  zlmlif(lin);
  // Puts the test value back on the estimate and limits, so the table shows the estimate itself: a
  // difference of 2 from test value 3 is shown as 5. The t value and p-value are left as tests of
  // the difference.
  const double shift = lin->TestValue;
  if (!qorIsMissing(shift) && shift != 0) {
    if (!qorIsMissing(lin->Estimate)) lin->Estimate += shift;
    if (!qorIsMissing(lin->Lower)) lin->Lower += shift;
    if (!qorIsMissing(lin->Upper)) lin->Upper += shift;
  }
  lin->TestValue = st->testValues ? st->testValues[i] : qorMissing();
}

// The results of one row, kept for the table after the family is adjusted.
struct RowResult {
  // A full copy of the inference record, since there is just one st->linear for the statement.
  OskLinear values;
  bool estimable;
};

// The adjustment of the family of estimable rows; adjusted p and limits into the results.
void adjustFamily(OskContext* b, OskLsmStatement* st, std::vector<RowResult>* rows) {
  const LMatrix* L = st->lsmL;
  const int32_t n = st->nLsm;
  std::vector<int32_t> kept;
  for (int32_t i = 0; i < n; i++)
    if ((*rows)[(size_t)i].estimable && !qorIsMissing((*rows)[(size_t)i].values.StdErr)) kept.push_back(i);
  // With no usable row the function returns early and the adjusted columns keep the missing values
  // set by the caller.
  const int32_t k = (int32_t)kept.size();
  if (k == 0) return;
  // L C L' of all rows, then the family's rows out of it.
  std::vector<double> all((size_t)n * (n + 1) / 2, 0.0);
  // The result is a packed lower triangle in which row i, column j (j not above i) sits at
  // i(i+1)/2 + j.
  setCovariance(st, L, st->nonEstLsm, all.data());
  std::vector<double> estimates((size_t)k), covariance((size_t)k * (k + 1) / 2, 0.0);
  for (int32_t a = 0; a < k; a++) {
    const int32_t ia = kept[(size_t)a];
    // Takes off the test value that oneRow added back, as the family is tested on the differences.
    estimates[(size_t)a] = (*rows)[(size_t)ia].values.Estimate - (st->testValues ? st->testValues[ia] : 0);
    // Picks the kept rows out of the full triangle. With rows 0 and 2 kept, row a=1 reads elements
    // 3 and 5 of the full one and writes 1 and 2. The kept indices ascend, so the read never
    // leaves the lower triangle.
    for (int32_t c = 0; c <= a; c++) covariance[(size_t)a * (a + 1) / 2 + c] = all[(size_t)ia * (ia + 1) / 2 + kept[(size_t)c]];
  }
  McRequest& req = *st->mcRequest;
  // Zeroing clears the previous request, so the null checks on adjustedP and criticalValues below
  // are meaningful. The request then points into local vectors of this function; those fields must
  // not be read after it returns.
  std::memset(&req, 0, sizeof req);
  req.estimateCount = k;
  req.method = st->adjustCode;
  req.family = -6;
  req.familyWord = -6;
  // The letters run opposite to the tail: -1, lower-tailed, sends 'U', the side whose adjusted
  // limit stays finite below.
  req.sidedness = st->sidedness == 0 ? 'B' : st->sidedness == -1 ? 'U' : 'L';
  // The family's df: that of its first row (every row of a fixed df method);
  // with ADJDFE=ROW each row's own.
  req.df = (*rows)[(size_t)kept[0]].values.DenDF;
  // A missing df stands for inference on the normal distribution.
  if (b->asymptotic || !(*rows)[(size_t)kept[0]].values.tMode) req.df = qorMissing();
  std::vector<double> rowDfs;
  if (st->rowDf) {
    for (int32_t i : kept) {
      const double df = (*rows)[(size_t)i].values.DenDF;
      // A row without a df borrows the family's, except under ddfMethod 1, where missing is kept
      // as it is.
      rowDfs.push_back(qorIsMissing(df) && b->ddfMethod != 1 ? req.df : df);
    }
    req.dfPerComparison = rowDfs.data();
  }
  req.covariance = covariance.data();
  req.alpha = st->alpha;
  req.equalWeights = 1;
  oskStepdownRequest(st, &req);
  // Step-down: the family's rows over the parameters give its logical constraints.
  std::vector<double> stepRows;
  if (st->stepdown) {
    const int32_t p = stateOf(b)->levelizedModel->columnCount;
    for (int32_t i : kept) stepRows.insert(stepRows.end(), L->values + (int64_t)i * p, L->values + (int64_t)(i + 1) * p);
    // The pointer is taken after the loop, because each insert may move the vector's storage.
    req.stepdownRows = stepRows.data();
    req.stepdownRowWidth = p;
  }
  req.resultPool = st->pool;
  req.kernelPool = st->pool;
  req.scale = 1.0;
  req.estimates = estimates.data();
  req.outputObject = b->templatePath ? b->templatePath->outputObject : nullptr;
  // The simulation continues the service's one stream (a SIMULATE(SEED=)
  // seeds it once, when the statements start).
  if (st->adjustCode == -5) {
    req.seed = (double)b->seed;
    req.accuracy = scalarOf(st->statement, kSimAccuracy, 0.005);
    req.eps = scalarOf(st->statement, kSimEps, 0.01);
    req.timeIncrement = (int32_t)scalarOf(st->statement, kSimTimeInc, 30);
    req.sampleOption = scalarOf(st->statement, kSimSamples, 0);
    req.details = qorStatementBit(st->statement, kFlagSimReport) ? 1 : 0;
  }
  std::vector<McComparisonRecord> results((size_t)k);
  for (McComparisonRecord& r : results) {
    std::memset(&r, 0, sizeof r);
    // Starts from missing rather than zero, so a result that is not filled in cannot pass for a
    // p-value or limit of 0.
    r.t = r.lower = r.estimate = r.upper = r.stdErr = r.adjustedP = qorMissing();
  }
  req.comparisons = results.data();
  zmclsm(&req);
  if (req.status > b->highestReturnCode) b->highestReturnCode = req.status;
  // The advanced seed is stored before the status check, so the stream moves on even after a
  // failed simulation.
  if (st->adjustCode == -5) b->seed = (int64_t)req.seed;
  // Statuses up to 4 still carry results; above that the adjusted values stay missing.
  if (req.status > 4) return;
  const Gcb* g = qorGcb();
  for (int32_t a = 0; a < k; a++) {
    OskLinear& v = (*rows)[(size_t)kept[(size_t)a]].values;
    v.Adjp = results[(size_t)a].adjustedP;
    if (qorIsMissing(v.Adjp) && req.adjustedP) v.Adjp = req.adjustedP[a];
    if (!st->cl) continue;
    // Critical values per row are used when present, else the one of the family.
    const double crit = req.criticalValues ? req.criticalValues[a] : req.criticalValue;
    if (qorIsMissing(crit) || qorIsMissing(v.Estimate) || qorIsMissing(v.StdErr)) continue;
    // The estimate already includes the test value here, so the limits are on the printed scale.
    // Estimate 5, standard error 2 and critical value 2.5 give 0 to 10; a lower-tailed statement
    // keeps 10 and opens the lower end.
    v.AdjLower = st->sidedness == -1 ? g->mostNegativeDouble : v.Estimate - v.StdErr * crit;
    v.AdjUpper = st->sidedness == 1 ? g->largestDouble : v.Estimate + v.StdErr * crit;
  }
}

// The Estimates table: its title and columns bound to the inference record.
void setupTable(OskContext* b, OskLsmStatement* st, bool tails, char* tailsText, int32_t tailsWidth) {
  // Binds addresses, not values: the columns read st->linear, labelText, tailsText and adjText at
  // each put, so these must stay in place until the table is closed.
  OskModelState* ms = stateOf(b);
  OskTable* t = stateTable(b);
  OskLinear* lin = st->linear;
  const bool lsme = isLsmEstimate(st);
  // For ESTIMATE the adjusted titles follow the plain one: 227 becomes 228 with an adjustment and
  // 229 for step-down with limits. LSMESTIMATE uses 239 unadjusted, then the same 228 and 229.
  const int32_t title = lsme ? 239 : st->nEst <= 1 ? 714 : 227;
  VepText* label = vepmsg(505, title);
  if (st->adjust) {
    st->adjMessage = zlmatypem(st->adjustCode, 0, 0, 0);
    // Step-down p-values beside single-step limits have a title of their own.
    const int32_t adjusted = (lsme ? 228 : title + 1) + (st->stepdown && st->cl ? 1 : 0);
    label = veptxts("%k %k", -1, vepmsg(505, adjusted), vepmsg(505, st->adjMessage));
    const char* name = vepgstr(vepmsg(505, st->adjMessage));
    st->adjTextWidth = name ? std::max<int32_t>(1, (int32_t)std::strlen(name)) : 1;
    st->adjText = static_cast<char*>(take(b, st, st->adjTextWidth + 1));
    // Padded with blanks to the full column width; no terminator is written here.
    std::memset(st->adjText, ' ', (size_t)st->adjTextWidth);
    if (name) std::memcpy(st->adjText, name, std::strlen(name));
  }
  const char* name = lsme ? "LSMEstimates" : "Estimates";
  zosktblSetUpTable(t, label, nullptr, 0, name, 0);
  zosktblAddColumnI(t, &ms->statementCounts[lsme ? 2 : 0], 109, "StmtNo", 4);
  if (b->groupRecord) zosktblAddGroup(t, static_cast<const OskGroupRecord*>(b->groupRecord));
  if (lsme) zosktblAddColumnS(t, st->effectWidth, st->effect->name, 102, "Effect");
  zosktblAddColumnS(t, st->labelWidth, st->labelText, 256, "Label");
  if (lsme) addMarginColumns(b, st, t);
  zosktblAddColumnD(t, &lin->Estimate, 112, "Estimate");
  zosktblAddColumnD(t, &lin->StdErr, 113, "StdErr");
  // Normal-based results get zValue and Probz and no DF column. A ddf given on the statement
  // brings back the t layout, unless inference is asymptotic.
  const bool z = b->asymptotic || (qorIsMissing(st->ddf) && b->ddfMethod == 1);
  if (z) {
    if (st->testValues) zosktblAddColumnD(t, &lin->TestValue, 0, "TestValue");
    zosktblAddColumnD(t, &lin->tValue, 463, "zValue");
  } else {
    zosktblAddColumnD(t, &lin->DenDF, 114, "DF");
    if (st->testValues) zosktblAddColumnD(t, &lin->TestValue, 0, "TestValue");
    zosktblAddColumnD(t, &lin->tValue, 115, "tValue");
  }
  if (tails) zosktblAddColumnS(t, tailsWidth, tailsText, 231, "Tails");
  const int32_t pMessage = z ? (st->sidedness == 0 ? 464 : st->sidedness < 0 ? 466 : 465)
                             : (st->sidedness == 0 ? 116 : st->sidedness < 0 ? 230 : 157);
  zosktblAddColumnD(t, &lin->Probt, pMessage, z ? "Probz" : "Probt");
  if (st->cl) {
    zosktblAddColumnD(t, &lin->Alpha, 119, "Alpha");
    zosktblAddColumnD(t, &lin->Lower, 120, "Lower");
    zosktblAddColumnD(t, &lin->Upper, 121, "Upper");
  }
  if (st->adjust) {
    zosktblAddColumnS(t, st->adjTextWidth, st->adjText, 158, "Adjustment");
    zosktblAddColumnD(t, &lin->Adjp, 159, "Adjp");
    if (st->cl) {
      zosktblAddColumnD(t, &lin->AdjLower, 160, "AdjLower");
      zosktblAddColumnD(t, &lin->AdjUpper, 161, "AdjUpper");
    }
  }
  addMeanAndExpColumns(st, t, st->adjust != 0);
  addCovCorrColumns(st, t);
  zosktblInit(t);
  zosktblOut(t, nullptr, veptxts("%k.%k", -1, t->templateRoot, veptxt(name, (int32_t)std::strlen(name))));
}

}  // namespace

// The joint test of the estimable rows (JOINT): F, or chi-square with CHISQ
// or asymptotic inference, in the "Contrasts" table. Test values are the
// hypothesis of each row.
void zlmlsmeFTest(OskContext* b, OskLsmStatement* st) {
  // Reuses the shared inference record and the state's table, so the estimates table must be
  // finished before this runs.
  OskModelState* ms = stateOf(b);
  const int32_t n = st->nLsm, p = ms->levelizedModel->columnCount;
  const bool lsme = isLsmEstimate(st);
  OskLinear* lin = st->linear;
  std::vector<double> rows, hypothesis;
  for (int32_t i = 0; i < n; i++) {
    if (st->nonEstLsm && st->nonEstLsm[i]) continue;
    if (st->unavailable && st->unavailable[i]) continue;
    rows.insert(rows.end(), st->lsmL->values + (int64_t)i * p, st->lsmL->values + (int64_t)(i + 1) * p);
    // Pushed in step with the coefficients, so element a of hypothesis belongs to row a of rows;
    // its size is the number of tested rows.
    hypothesis.push_back(st->testValues ? st->testValues[i] : 0);
  }
  const int32_t kept = (int32_t)hypothesis.size();
  int32_t missing = 0;
  // Counts the unavailable rows to tell why rows were left out. Of four rows, three kept and one
  // unavailable are still tested; three kept and one that is not estimable give 3 + 0, not 4, and
  // no results.
  for (int32_t i = 0; st->unavailable && i < n; i++) missing += st->unavailable[i] ? 1 : 0;
  zlmlini(b, lin);
  lin->limitsWanted = 0;
  lin->chiSqWanted = st->chiSq;
  setDf(b, st, lin);
  if (!qorIsMissing(st->ddf)) lin->dfMethod = OSK_DF_GIVEN;
  lin->tMode = lin->zMode = 0;
  lin->fKind = b->fTestFlag;
  lin->fFactor = b->stores->fitStats ? b->stores->fitStats->scale : 1.0;
  lin->NumDF = kept;
  // Rows with missing coefficients leave the test; rows that are not estimable leave it without results.
  const bool tested = kept > 0 && (!st->nNonEst || kept + missing == n);
  // The constrained test: the likelihood-ratio statistic of the estimates
  // (less their test values) against the box, its p-value simulated.
  double chiBar = qorMissing(), probChiBar = qorMissing();
  const JointBounds* box = static_cast<const JointBounds*>(st->jointBounds);
  if (box && tested) {
    // Maps each tested row to its row in the statement. The conditions must match those of the
    // first loop, or estimates, bounds and covariances would belong to different rows.
    std::vector<int32_t> in;
    for (int32_t i = 0; i < n; i++)
      if (!(st->nonEstLsm && st->nonEstLsm[i]) && !(st->unavailable && st->unavailable[i])) in.push_back(i);
    // L C L' of all rows, then the tested rows out of it.
    std::vector<double> all((size_t)n * (n + 1) / 2, 0.0), estimates((size_t)kept, 0.0), covariance, lower, upper;
    setCovariance(st, st->lsmL, st->nonEstLsm, all.data());
    for (int32_t a = 0; a < kept; a++) {
      const int32_t ia = in[(size_t)a];
      for (int32_t c = 0; c <= a; c++) covariance.push_back(all[(size_t)ia * (ia + 1) / 2 + in[(size_t)c]]);
      // The estimate is the row times the parameter vector. With its test value taken off next,
      // the bounds apply to the difference: estimate 5 against 3 is compared with the box as 2.
      for (int32_t c = 0; c < p; c++) estimates[(size_t)a] += rows[(size_t)a * p + c] * lin->beta[c];
      estimates[(size_t)a] -= hypothesis[(size_t)a];
      // The box was laid out for all rows of the statement, so it is read by the original index,
      // not by the position among the tested rows.
      lower.push_back(box->lower[ia]);
      upper.push_back(box->upper[ia]);
    }
    ChiBarSquareRequest c;
    std::memset(&c, 0, sizeof c);
    c.estimates = estimates.data();
    c.covariance = covariance.data();
    c.lower = lower.data();
    c.upper = upper.data();
    c.tolerance = b->stores->tolerances[6];
    c.alpha = st->alpha;
    c.accuracy = st->chibarAccuracy;
    c.confidence = st->chibarError;
    c.simulations = st->chibarSamples;
    c.seed = (double)b->seed;
    c.k = kept;
    c.threads = 1;
    if (zcsi(&c) == 0) {
      chiBar = c.statistic;
      probChiBar = c.pValue;
    }
    // Taken back whether or not the call succeeded, so later simulations continue the same stream.
    b->seed = (int64_t)c.seed;
  }
  if (tested) {
    jointRows(lin, rows.data(), kept, st->testValues ? hypothesis.data() : nullptr);
  } else {
    zlmlinm(lin);
    // Set again after zlmlinm so that the untested table still shows the number of rows kept.
    lin->NumDF = kept;
  }
  // Placed after the computation: with printing off, the simulation has still advanced the seed.
  if (!canPrint(b)) return;
  OskTable* t = stateTable(b);
  // The choice between the one-row and many-row titles counts the statement's rows, including
  // those left out of the test.
  const int32_t title = lsme ? (b->asymptotic ? (n <= 1 ? 484 : 485) : (n <= 1 ? 316 : 257))
                             : (b->asymptotic ? (n <= 1 ? 469 : 470) : (n <= 1 ? 235 : 241));
  // The label of the test: the JOINT label, else that of the first labelled row.
  const char* label = nullptr;
  int32_t labelLength = 0;
  if (st->jointLabelLength > 0) {
    label = st->jointLabel;
    labelLength = st->jointLabelLength;
  } else if (st->firstLabelled >= 0 && st->rowLabels) {
    label = st->rowLabels[st->firstLabelled];
    labelLength = st->rowLabelLengths[st->firstLabelled];
  }
  zosktblSetUpTable(t, vepmsg(505, title), nullptr, 0, "Contrasts", 0);
  zosktblAddColumnS(t, nameLengthOf(st), const_cast<char*>(nameOf(st)), 259, "StmtName");
  zosktblAddColumnI(t, &ms->statementCounts[lsme ? 2 : 0], 109, "StmtNo", 4);
  if (b->groupRecord) zosktblAddGroup(t, static_cast<const OskGroupRecord*>(b->groupRecord));
  if (lsme) zosktblAddColumnS(t, st->effectWidth, st->effect->name, 102, "Effect");
  if (label) zosktblAddColumnS(t, labelLength, const_cast<char*>(label), 256, "Label");
  addTestColumns(b, st, t);
  // The two columns are bound to local variables, which works because the table is put and closed
  // before this function returns. They appear with missing values when the test was not carried
  // out.
  if (box) {
    zosktblAddColumnD(t, &chiBar, 312, "ChiBarSq");
    zosktblAddColumnD(t, &probChiBar, 313, "ProbChiBarSq");
  }
  zosktblSetContentsLabel(t, vepmsg(505, title));
  zosktblInit(t);
  if (lsme) zosktblAddScalarInt(t, "printeffect", st->jointLabelLength == 0 ? 1 : 0);
  if (label) zosktblAddScalarInt(t, "printlabel", 1);
  zosktblOut(t, nullptr, veptxts("%k.%k", -1, t->templateRoot, veptxt("FTest", 5)));
  zosktblPut(t);
  zosktblClose(t);
}

// Every row's inference, the adjustment of the family and the table.
void zlmestComputeTable(OskContext* b, OskLsmStatement* st) {
  // Works in two passes: the first infers all rows, the second prints. The adjustment between them
  // needs the whole family, so no row can be put before the last one is computed.
  OskModelState* ms = stateOf(b);
  const int32_t n = st->nLsm, p = ms->levelizedModel->columnCount;
  const bool printing = canPrint(b);
  OskLinear* lin = st->linear;
  zlmlini(b, lin);
  if (st->isSample) sampleBind(st);
  std::vector<RowResult> rows((size_t)n);
  for (int32_t i = 0; i < n; i++) {
    RowResult& r = rows[(size_t)i];
    r.estimable = !st->nonEstLsm || !st->nonEstLsm[i];
    if (r.estimable && st->isSample) {
      zlmlinm(lin);  // summarised over the draws as the row is printed
    } else if (r.estimable) {
      oneRow(b, st, st->lsmL->values + (int64_t)i * p, i);
    } else {
      zlmlinm(lin);
      lin->Estimate = lin->StdErr = qorMissing();
      lin->Alpha = st->cl ? st->alpha : qorMissing();
      lin->TestValue = st->testValues ? st->testValues[i] : qorMissing();
    }
    // Rows outside the family, and the whole family after a failed adjustment, keep these missing
    // values.
    lin->Adjp = lin->AdjLower = lin->AdjUpper = qorMissing();
    if (st->cl && r.estimable) {
      // A one-sided test has one finite limit; the other end is set to the extreme double, as
      // adjustFamily does for the adjusted limits.
      if (st->sidedness == -1) lin->Lower = qorGcb()->mostNegativeDouble;
      if (st->sidedness == 1) lin->Upper = qorGcb()->largestDouble;
    }
    r.values = *lin;
  }
  if (st->adjust) adjustFamily(b, st, &rows);
  // One one-sided statement of this kind gives the Tails column to the two-sided ones too.
  const bool tails = st->sidedness != 0 || anyOneSided(nameOf(st));
  std::string tailsText;
  int32_t tailsWidth = 1;
  if (tails) {
    // The width is the longest of the three possible texts, so it does not depend on the tail of
    // this statement.
    for (int32_t m : {234, 120, 121}) {
      const char* s = vepgstr(vepmsg(505, m));
      tailsWidth = std::max(tailsWidth, s ? (int32_t)std::strlen(s) : 0);
    }
    const char* s = vepgstr(vepmsg(505, st->sidedness == 0 ? 234 : st->sidedness < 0 ? 120 : 121));
    tailsText = s ? s : "";
    // Padding to the column width comes before setupTable binds the buffer; resizing it later
    // could move the text from under the column.
    tailsText.resize((size_t)tailsWidth, ' ');
  }
  st->covRow = st->corrRow = nullptr;
  if (st->cov) {
    zlmlsmGetCovCorr(b, st, st->lsmL, 0);
    st->covRow = static_cast<double*>(take(b, st, 8 * (int64_t)(n > 0 ? n : 1)));
  }
  if (st->corr) {
    zlmlsmGetCovCorr(b, st, st->lsmL, 1);
    st->corrRow = static_cast<double*>(take(b, st, 8 * (int64_t)(n > 0 ? n : 1)));
  }
  if (printing && st->printL) zlmlsmPrintL(b, st->lsmL, st);
  // JOINT(NOEST): the joint test without the estimates table.
  const bool estimates = printing && !st->jointOnly;
  if (estimates && st->isSample) EstimatesSampleTable(b, st);
  else if (estimates) setupTable(b, st, tails, &tailsText[0], tailsWidth);
  std::vector<double> draws(st->isSample ? (size_t)(st->drawCount > 0 ? st->drawCount : 1) : 0);
  for (int32_t i = 0; i < n; i++) {
    // The stored row goes back into the bound record, now with its adjusted values, before
    // anything is derived from it.
    const RowResult& r = rows[(size_t)i];
    *lin = r.values;
    if (st->isSample && r.estimable) {
      sampleSummary(b, st, draws.data(), sampleValues(st, st->lsmL->values + (int64_t)i * p, draws.data()));
    } else if (!st->isSample) {
      // The extra results are derived here, not in the first pass, so that the adjusted limits are
      // already in the record.
      if (st->ilink && r.estimable) zlmlinmu(b, lin, 1, st->cl);
      if (st->exp && r.estimable) zlmlinexp(b, lin, st->sidedness, st->adjust);
    }
    // Blanks first, because a shorter label would leave the end of the previous one: "Row" after
    // "Treatment" would read "Rowatment".
    std::memset(st->labelText, ' ', (size_t)st->labelWidth);
    std::memcpy(st->labelText, st->rowLabels[i], (size_t)st->rowLabelLengths[i]);
    if (st->cov) zlmlsmWriteCovCorr(ms, st, st->lsmL, i, i, 1);
    if (st->corr) zlmlsmWriteCovCorr(ms, st, st->lsmL, i, i, 0);
    zlmlinShowOpenLimits(lin);
    if (estimates) zosktblPut(stateTable(b));
  }
  if (estimates) zosktblClose(stateTable(b));
  // Runs even without printing, and after the close above, since it sets up the same table object.
  if (st->fTest) zlmlsmeFTest(b, st);
}

namespace {

// The statement's rows: the coefficients of every row's effects.
LMatrix* buildRows(OskContext* b, OskLsmStatement* st, const EffectSpec* const* effects, int32_t entries) {
  // Returns null when a step fails; the caller then reports the error. The matrix has nLsm rows,
  // one value per model column.
  OskModelState* ms = stateOf(b);
  const ParsedStatement* s = st->statement;
  const int32_t n = st->nLsm;
  std::vector<int32_t> ends((size_t)entries), rowEnds((size_t)n);
  for (int32_t k = 0; k < entries; k++) ends[(size_t)k] = intAt(s, kNumberEnds, k);
  for (int32_t r = 0; r < n; r++) rowEnds[(size_t)r] = intAt(s, kRowEnds, r);
  std::vector<double> numbers((size_t)std::max(1, zlmestListCount(s, kNumbers)), 0.0);
  for (int32_t i = 0; i < zlmestListCount(s, kNumbers); i++) numbers[(size_t)i] = zlmestListNumber(s, kNumbers, i);
  ContrastRequest q{};
  q.pool = st->pool;
  q.rows = n;
  q.model = ms->levelizedModel;
  q.entries = entries;
  q.entryEnds = ends.data();
  q.endCount = entries;
  q.numbers = numbers.data();
  // A single row needs no row ends: a null pointer is passed instead.
  q.rowEnds = n > 1 ? rowEnds.data() : nullptr;
  q.fill = oskLsmFlag(st, 5, 0) ? 0 : 1;
  q.handle = static_cast<LevelizeHandle*>(b->stores->model);
  // The record points at a local request for the duration of the build, so it is cleared on both
  // ways out.
  st->contrastRequest = &q;
  std::vector<int32_t> entryEffects((size_t)std::max(1, entries));
  for (int32_t k = 0; k < entries; k++) entryEffects[(size_t)k] = oskEffectOf(q.model, effects[k]);
  q.entryEffects = entryEffects.data();
  // Skipped under the no-fill flag. A nonzero result gives up the statement before any matrix is
  // built.
  if (q.fill && zlmcont(b) != 0) {
    st->contrastRequest = nullptr;
    return nullptr;
  }
  // The df of the last named effect, for the containment-like df methods.
  const OskSummary* sum = oskSummary(ms);
  if (entries > 0 && q.entryEffects && b->ddfMethod == 3 && sum && sum->dfs) {
    const int32_t e = q.entryEffects[entries - 1];
    // The range check keeps an effect index that is not in the model from reading outside the df
    // array.
    if (e >= 0 && e < q.model->effectCount) st->effectDdf = sum->dfs[e];
  }
  LMatrix* L = zlevcon(&q);
  st->contrastRequest = nullptr;
  return L;
}

}  // namespace

extern "C" int32_t zlmest(OskContext* b, ParsedStatement* node) {
  OskModelState* ms = stateOf(b);
  int32_t rc = 0;
  // A null record means there is nothing to close; the status comes back through rc.
  OskLsmStatement* st = oskStatementOpen(b, node, OSK_LSM_ESTIMATE, false, &rc);
  if (!st) return rc;
  // Set before the options are read, since the adjustment and the joint test are refused on this
  // flag.
  st->isSample = b->stores->sampleFetch ? 1 : 0;
  const LevelizeModel* m = ms->levelizedModel;
  // Once the record is open, every return must go through this, which closes the statement with
  // the given status.
  auto finish = [&](int32_t status) { return oskStatementClose(b, st, status); };
  // Every named effect must be an effect of the model.
  const int32_t entries = zlmestListCount(node, kEffects);
  const EffectSpec* const* effects =
      entries > 0 ? static_cast<const EffectSpec* const*>(zlmestList(node, kEffects)->items) : nullptr;
  for (int32_t k = 0; k < entries; k++) {
    // Checked before other options are read, so an unknown effect skips the statement with a
    // message naming it.
    if (oskEffectOf(m, effects[k]) < 0) {
      const char* name = effects[k] && effects[k]->name ? effects[k]->name : "";
      xpmlog(505, 74, (int32_t)std::strlen(name), name, kNameLength, kName);
      b->byWarning = 1;
      return finish(OSK_SKIP_GROUP);
    }
  }
  zlmestParseCommon(b, st);
  st->noFill = oskLsmFlag(st, 5, 0);
  // The number of running totals, one per row, gives the number of rows.
  st->nLsm = zlmestListCount(node, kRowEnds);
  zlmestParseMulti(b, st);
  st->fTest = oskLsmFlag(st, 2, 6);
  // Asymptotic inference always uses chi-square; otherwise CHISQ has effect just beside JOINT.
  st->chiSq = b->asymptotic || (st->fTest && oskLsmFlag(st, 2, 7)) ? 1 : 0;
  zlmestJointInSample(b, st, oskLsmFlag(st, 2, 7));
  st->nEst = st->nLsm;
  zlmestParseBounds(b, st);
  zlmestMakeLabels(b, st, kLabels, kLabelEnds);
  if (!zlmestDivisors(b, st)) return finish(OSK_SKIP_GROUP);
  LMatrix* L = buildRows(b, st, effects, entries);
  if (!L) {
    xpmlog(505, 226);
    if (b->highestReturnCode < QOR_RC_ERROR) b->highestReturnCode = QOR_RC_ERROR;
    b->byWarning = 1;
    return finish(OSK_NOT_FOR_MODEL);
  }
  st->lsmL = L;
  if (st->nLsm > 0) {
    if (zlmlsmload(b, st) != 0) return finish(OSK_NOT_FOR_MODEL);
    st->nonEstLsm = static_cast<int32_t*>(take(b, st, 4 * (int64_t)st->nLsm));
    // Fills nonEstLsm, which the later steps read to leave rows out. It runs on the coefficients
    // as given, before the division below.
    zlmlsmCheckEstimability(b, st, 0);
  }
  const int32_t p = m->columnCount;
  // Divides after the check: coefficients 1 and 1 with divisor 2 become 0.5 and 0.5.
  // zlmestDivisors has refused near-zero values, and the default 1 is skipped.
  for (int32_t i = 0; i < st->nLsm; i++)
    if (st->divisors[i] != 1.0)
      for (int32_t c = 0; c < p; c++) L->values[(int64_t)i * p + c] /= st->divisors[i];
  // A sampled model: summaries of the draws, no adjustment or joint test.
  if (st->isSample) {
    st->adjust = st->fTest = 0;
    if (osklsm::sampleStart(b, st) != 0) return finish(OSK_SKIP_GROUP);
  }
  zlmestComputeTable(b, st);
  if (st->isSample) osklsm::sampleEnd(st);
  return finish(0);
}
