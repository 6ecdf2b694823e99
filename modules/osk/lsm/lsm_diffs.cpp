// The differences of the LS-means of one set: every pair's estimate, test
// and limits, written to the step's utility file of differences and read back
// into the Diffs or SliceDiffs table.
#include <cfloat>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <vector>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "inference/osk_linear.h"
#include "lsm/lsm_sample.h"
#include "lsm/lsm_statement.h"
#include "qor/dataset.h"
#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/estimability.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/hypotheses/mc_adjust.h"
#include "qor/hypotheses/mc_lines.h"
#include "qor/hypotheses/mc_request.h"
#include "qor/parsed_statement.h"
#include "qor/gcb.h"
#include "qor/runtime/byte_strings.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor/utility_file.h"
#include "tables/osk_table.h"

using namespace osklsm;

namespace {

OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

// The context's utility file of differences, emptied; null when it cannot be had.
void* differenceFile(OskContext* b) {
  // The file is opened once for the context and reused by later sets, so the differences of an
  // earlier set are gone after this call.
  if (b->diffFile) return xcpntd(b->diffFile, -2.0) == 0 ? b->diffFile : nullptr;
  UtilityOpenRequest r;
  std::memset(&r, 0, sizeof r);
  // These names are blank-padded to eight bytes and carry no terminator, which is why they are
  // copied with memcpy.
  std::memcpy(r.library, "WORK    ", 8);
  r.nameLength = 7;
  std::memcpy(r.member, "UTLSMD  ", 8);
  std::memcpy(r.kind, "UTILITY ", 8);
  r.flags = 0x4000008;
  void* file = nullptr;
  const QorStatus st = xcopen(&file, &r);
  if ((int32_t)st < 0 || !file) return nullptr;
  if (xcpntd(file, 0) != 0) return nullptr;
  // The handle is kept only after both the open and the positioning have succeeded; after a
  // failure the next call tries to open again.
  b->diffFile = file;
  return file;
}

// The columns of the second LS-mean of a pair: "_" and the variable's name.
void addSecondLevelColumns(OskContext* b, OskLsmStatement* st, OskTable* t, std::vector<QorVarDesc>& copies) {
  OskModelState* ms = stateOf(b);
  const LevelizeModel* m = ms->levelizedModel;
  // Sized once, before the loop, because the table is handed the address of each descriptor and a
  // later growth would move them.
  copies.resize((size_t)m->classCount);
  for (int32_t v = 0; v < m->classCount; v++) {
    // The mask does double duty: zero means the variable is not in play, and any other value is
    // the column width.
    if (!st->classMask[v] || !m->classVars[v].hostVar) continue;
    QorVarDesc& d = copies[(size_t)v];
    QorVarDesc asText;
    d = *zosktblLevelVariable(ms, m->classVars[v].hostVar, st->classMask[v], &asText);
    std::string name = std::string("_") + (d.name ? d.name : "");
    // The underscore counts towards the 32 characters, so a name of 32 characters loses its last
    // one.
    if (name.size() > 32) name.resize(32);
    std::memset(d.nameBuffer, ' ', sizeof d.nameBuffer);
    std::memcpy(d.nameBuffer, name.data(), name.size());
    d.name = nullptr;  // set below, pointing into the copy
    d.nameLength = (int32_t)name.size();
    const bool numeric = d.type == QOR_VAR_NUMERIC;
    void* slot = numeric ? (void*)(st->secondLevelValues + v) : (void*)(st->secondLevelText + (int64_t)v * ms->nameWidth);
    // Against the average every second level is its label, which may be wider than the levels.
    int32_t width = st->classMask[v];
    if (st->anom && st->anomText && !numeric) {
      slot = st->anomText;
      width = std::max(width, (int32_t)std::strlen(st->anomText));
    }
    // The local string dies with this iteration, so the name the descriptor points to is copied
    // into storage taken for the statement.
    d.name = static_cast<const char*>(osklsm::take(b, st, (int64_t)name.size() + 1));
    std::memcpy(const_cast<char*>(d.name), name.c_str(), name.size() + 1);
    zosktblAddColumnV(t, slot, &d, width, numeric ? "_NumVar" : "_Var", 1);
  }
}

// The pairs of the set in their order: the row that is subtracted from and
// the one subtracted, and the rows shown first and second.
struct Pair {
  // These are row numbers within the set. The shown rows and the subtraction are kept apart so
  // that display order can be read without knowing which way the difference was taken.
  int32_t minuend, subtrahend, first, second;
};
// A subtrahend of -1 is the set's average.
std::vector<Pair> pairsOf(const OskLsmStatement* st, int32_t J, bool versusAverage) {
  // The order made here is the order of the rows on file, and every later pass matches rows to
  // pairs by position alone. For J = 4 there are 4 comparisons with the average, 3 with a control,
  // or 6 pairs: (0,1), (0,2), (0,3), (1,2), (1,3), (2,3).
  std::vector<Pair> pairs;
  if (versusAverage) {
    for (int32_t j = 0; j < J; j++) pairs.push_back({j, -1, j, -1});
  } else if (st->control) {
    const int32_t c = st->controlIndex;
    for (int32_t j = 1; j < J; j++) {
      // Runs over every level but the control. With c = 1 and J = 4, j = 1, 2, 3 gives levels 0,
      // 2, 3.
      const int32_t other = c >= j ? j - 1 : j;
      // Type -4 takes the control less the level, so that the same one-sided test in DoTheDiffs
      // serves both this type and type -3.
      if (st->diffType == -4) pairs.push_back({c, other, c, other});
      else pairs.push_back({other, c, other, c});
    }
  } else {
    for (int32_t i = 0; i + 1 < J; i++)
      for (int32_t j = i + 1; j < J; j++) pairs.push_back({i, j, i, j});
  }
  return pairs;
}

// The adjustment's df: as given, the effect's, the model's own df of the
// effect, or the error df.
double adjustmentDf(OskContext* b, OskLsmStatement* st) {
  const double largest = qorGcb()->largestDouble;
  // The largest double stands for infinite degrees of freedom. The tests below run from the most
  // specific source to the most general, and the first one that has a value wins.
  if (b->asymptotic) return largest;
  if (!qorIsMissing(st->ddf)) return st->ddf;
  if (st->effectDdf >= 0) return st->effectDdf;
  if (b->ddfMethod == 1) return largest;
  const OskObjectEntry* e = oskEntryOf(b, 18);
  const LevelizeModel* m = stateOf(b)->levelizedModel;
  // The table entry holds one df per model effect, so the index is checked against the effect
  // count first; a missing value there falls through to the error df.
  if (e && e->data && st->effectIndex >= 0 && st->effectIndex < m->effectCount) {
    const double df = static_cast<const double*>(e->data)[st->effectIndex];
    if (!qorIsMissing(df)) return df;
  }
  return b->stores->fitStats ? b->stores->fitStats->stats[4] : qorMissing();
}

// The multiple-comparison adjustment of the rows on file: adjusted p-values
// and limits at the positions of each difference.
void adjustRows(OskContext* b, OskLsmStatement* st, void* file, const std::vector<Pair>& pairs, int32_t J, int32_t p,
                bool limits) {
  // Rebuilds the estimates and covariance of the available LS-means, has zmclsm adjust their
  // comparisons, then rewrites the file with the adjusted values. The rows must all be on file in
  // the order of pairs before this is called.
  OskModelState* ms = stateOf(b);
  LMatrix* set = currentSet(st);
  const int32_t* nonEst = currentNonEst(st);
  // The request numbers only the available LS-means. With row 1 of four unavailable, inRequest is
  // 0, -1, 1, 2 and levels is 0, 2, 3.
  std::vector<int32_t> inRequest((size_t)J, -1), levels;
  for (int32_t i = 0; i < J; i++)
    if (!st->unavailable || !st->unavailable[i]) {
      inRequest[(size_t)i] = (int32_t)levels.size();
      levels.push_back(i);
    }
  const int32_t k = (int32_t)levels.size();
  // There is nothing to adjust with fewer than two levels, or one against the average, nor when
  // the control itself is unavailable. The adjusted values on file then stay missing, as
  // DoTheDiffs wrote them.
  if ((k < 2 && !st->anom) || k < 1 || (st->control && inRequest[(size_t)st->controlIndex] < 0)) return;
  const OskLinear* lin = st->linear;
  const double* C = lin->covB;
  auto cv = [&](int32_t i, int32_t j) { return i >= j ? C[(int64_t)i * (i + 1) / 2 + j] : C[(int64_t)j * (j + 1) / 2 + i]; };
  std::vector<double> estimates((size_t)k, 0.0), covariance((size_t)k * (k + 1) / 2, 0.0), rows((size_t)k * p);
  for (int32_t a = 0; a < k; a++) {
    const double* ra = set->values + (int64_t)levels[(size_t)a] * p;
    std::memcpy(&rows[(size_t)a * p], ra, sizeof(double) * (size_t)p);
    // A nonestimable level keeps its place in the request, with its row copied but its estimate
    // and covariances left at zero, so the numbering in inRequest still holds.
    if (nonEst[levels[(size_t)a]]) continue;
    double e = 0;
    for (int32_t j = 0; j < p; j++) e += ra[j] * lin->beta[j];
    estimates[(size_t)a] = e;
    for (int32_t c = 0; c <= a; c++) {
      if (nonEst[levels[(size_t)c]]) continue;
      const double* rc = set->values + (int64_t)levels[(size_t)c] * p;
      double q = 0;
      for (int32_t i = 0; i < p; i++) {
        if (ra[i] == 0) continue;
        // Coefficient rows are mostly sparse in models with class variables, so zero terms are
        // skipped on both sides of the product.
        for (int32_t j = 0; j < p; j++)
          if (rc[j] != 0) q += ra[i] * cv(i, j) * rc[j];
      }
      covariance[(size_t)a * (a + 1) / 2 + c] = q;
    }
  }
  // The request stays in st after this function, and adjustmentMessage reads its correlationClass
  // later. The vectors it points to are local here, so their pointers are good only until the
  // return.
  McRequest& req = *st->mcRequest;
  std::memset(&req, 0, sizeof req);
  req.estimateCount = k;
  req.method = st->adjustCode;
  req.familyWord = -6;
  req.family = st->diffType;
  req.sidedness = st->sidedness == 0 ? 'B' : st->sidedness == -1 ? 'U' : 'L';
  // The control is given by its position among the available levels, not by its row in the set.
  req.controlLevel = st->control ? inRequest[(size_t)st->controlIndex] : 0;
  req.df = adjustmentDf(b, st);
  req.covariance = covariance.data();
  req.alpha = st->alpha;
  req.equalWeights = st->anom ? 0 : 1;
  std::vector<double> weights;
  if (st->anom && st->avgWeights) {
    // The weights are picked through levels so that they line up with the compacted estimates.
    for (int32_t a = 0; a < k; a++) weights.push_back(st->avgWeights[levels[(size_t)a]]);
    req.averageWeights = weights.data();
  }
  oskStepdownRequest(st, &req);
  req.resultPool = st->pool;
  req.kernelPool = st->pool;  // scratch of the t kernels (the average row)
  req.scale = 1.0;
  req.estimates = estimates.data();
  req.outputObject = b->templatePath ? b->templatePath->outputObject : nullptr;
  const ParsedStatement* node = st->statement;
  auto slotValue = [&](int32_t k, double fallback) {
    // An option that is absent, or was given as a list, yields the fallback.
    const OptionSlot* s = qorStatementSlot(node, k);
    return s && s->present && !s->isList ? s->value : fallback;
  };
  req.details = qorStatementBit(node, 17);
  req.controlVariates = qorStatementBit(node, 18);
  req.threaded = qorStatementBit(node, 62) && !qorStatementBit(node, 63) ? 1 : 0;
  if (st->adjustCode == -5) {
    // The seed goes out with the request and comes back after the call, so a following simulation
    // carries on from where this one ended.
    req.seed = (double)b->seed;
    req.accuracy = slotValue(14, 0.005);
    req.eps = slotValue(15, 0.01);
    req.timeIncrement = (int32_t)slotValue(16, 30);
    req.sampleOption = slotValue(18, 0);
  }
  McLinearInfo linear;
  std::memset(&linear, 0, sizeof linear);
  std::vector<double> work((size_t)(p > 0 ? p : 1));
  linear.parameterCount = p;
  linear.rank = p;
  linear.tolerance = st->singular;
  linear.rows = rows.data();
  linear.covariance = const_cast<double*>(C);
  linear.estimates = lin->beta;
  linear.work = work.data();
  const OskHermite* h = oskHermite(ms);
  linear.estimability = h && h->matrix ? h->matrix : nullptr;
  req.linear = &linear;
  // With k = 4 available levels this is 4 against the average, 3 against a control, or 6 pairs.
  const int32_t count = st->anom ? k : st->control ? k - 1 : k * (k - 1) / 2;
  std::vector<McComparisonRecord> results((size_t)(count > 0 ? count : 1));
  for (McComparisonRecord& r : results) {
    std::memset(&r, 0, sizeof r);
    // Results start as missing, so a comparison that zmclsm leaves alone shows a missing p-value
    // and not a zero.
    r.t = r.lower = r.estimate = r.upper = r.stdErr = r.adjustedP = qorMissing();
  }
  req.comparisons = results.data();
  // Every row back from the file: adjusted below, and with ADJDFE=ROW each
  // comparison is adjusted on its own row's df.
  std::vector<LsmDiffRow> all(pairs.size());
  if (xcpntd(file, 0) != 0) return;
  for (LsmDiffRow& r : all)
    if (xcread(file, &r, st->diffRowBytes) != 0) return;
  auto comparisonOf = [&](size_t q) {
    // Translates a pair of set rows into the index zmclsm uses. With a control the other level is
    // whichever side is not the control, so both directions of subtraction reach the same
    // comparison. The result must be checked against 0 and count before it is used as an index.
    const int32_t ia = inRequest[(size_t)pairs[q].minuend];
    const int32_t ib = pairs[q].subtrahend >= 0 ? inRequest[(size_t)pairs[q].subtrahend] : -1;
    return st->anom      ? DiffIdx(&req, 0, ia)
           : st->control ? DiffIdx(&req, ia == req.controlLevel ? ib : ia, req.controlLevel)
                         : DiffIdx(&req, ia, ib);
  };
  std::vector<double> rowDfs;
  if (st->rowDf) {
    // Every comparison starts with the common df, and only an estimable row with a df of its own
    // replaces it. Comparisons without such a row therefore still have a usable value.
    rowDfs.assign((size_t)(count > 0 ? count : 1), req.df);
    for (size_t q = 0; q < pairs.size(); q++) {
      const int32_t at = comparisonOf(q);
      if (at >= 0 && at < count && all[q].v[LSMD_STATUS] <= 0 && !qorIsMissing(all[q].v[LSMD_DF]))
        rowDfs[(size_t)at] = all[q].v[LSMD_DF];
    }
    req.dfPerComparison = rowDfs.data();
  }
  zmclsm(&req);
  // The return code is only raised, so a milder status does not hide an earlier, more serious one.
  if (req.status > b->highestReturnCode) b->highestReturnCode = req.status;
  if (st->adjustCode == -5) b->seed = (int64_t)req.seed;
  const double largest = qorGcb()->largestDouble;
  for (size_t q = 0; q < pairs.size(); q++) {
    LsmDiffRow& r = all[q];
    // Cleared before the tests below, so that rows left out of the adjustment are written back
    // with missing values.
    r.v[LSMD_ADJP] = r.v[LSMD_ADJLOWER] = r.v[LSMD_ADJUPPER] = qorMissing();
    if (r.v[LSMD_STATUS] > 0 || req.status > 4) continue;
    const int32_t at = comparisonOf(q);
    if (at < 0 || at >= count) continue;
    r.v[LSMD_ADJP] = results[(size_t)at].adjustedP;
    if (qorIsMissing(r.v[LSMD_ADJP]) && req.adjustedP) r.v[LSMD_ADJP] = req.adjustedP[at];
    if (!limits) continue;
    // Some adjustments give one critical value per comparison; otherwise a single value serves
    // them all.
    const double crit = req.criticalValues ? req.criticalValues[at] : req.criticalValue;
    const double e = r.v[LSMD_ESTIMATE], se = r.v[LSMD_STDERR];
    if (qorIsMissing(se) || qorIsMissing(crit)) continue;
    if (st->diffType == -3 || st->diffType == -4) {
      // With an estimate of 2, a standard error of 0.5 and a critical value of 2.1, the lower
      // limit is 0.95. The upper one is open here and is stored as the largest double; in the
      // two-sided case it is 3.05.
      r.v[LSMD_ADJLOWER] = e - se * crit;
      r.v[LSMD_ADJUPPER] = largest;
    } else {
      r.v[LSMD_ADJLOWER] = e - se * crit;
      r.v[LSMD_ADJUPPER] = e + se * crit;
    }
    if (st->exp) {
      r.v[LSMD_EXP_ADJLOWER] = oskSafeExp(r.v[LSMD_ADJLOWER]);
      r.v[LSMD_EXP_ADJUPPER] = oskSafeExp(r.v[LSMD_ADJUPPER]);
    }
    if (st->oddsRatio) {
      r.v[LSMD_ODDS_ADJLOWER] = oskSafeExp(r.v[LSMD_ADJLOWER]);
      // An open upper end stays the largest double on the odds ratio scale too and is not
      // exponentiated.
      r.v[LSMD_ODDS_ADJUPPER] = r.v[LSMD_ADJUPPER] == largest ? largest : oskSafeExp(r.v[LSMD_ADJUPPER]);
    }
  }
  // The file is emptied and the rows go back in their old order, which keeps the matching by
  // position valid for the reading pass.
  if (xcpntd(file, -2.0) != 0) return;
  for (const LsmDiffRow& r : all)
    if (xcwrite(file, &r, st->diffRowBytes) != 0) return;
}

// The catalog message that names the adjustment in the title and column.
int32_t adjustmentMessage(const OskLsmStatement* st) {
  // The correlation class is known only once adjustRows has filled the request; without a request
  // it counts as 0. It matters only for code 0, where for instance type -1 gives 165 for class 0
  // and 168 otherwise.
  const int32_t r = st->mcRequest ? st->mcRequest->correlationClass : 0;
  const bool control = st->diffType <= -2 && st->diffType >= -4;
  switch (st->adjustCode) {
    case 0:
      if (st->diffType == -5) return r == 0 ? 173 : 174;
      if (control) return r == 2 ? 170 : 172;
      if (st->diffType == -1) return r == 0 ? 165 : 168;
      return 151;
    case -1: return 178;
    case -2: return 182;
    case -3: return 186;
    case -4: return 190;
    case -5: return 194;
    default: return 195;
  }
}

}  // namespace

namespace {

// Comparisons with the average: the second LS-mean of every row is the
// average, shown by its text and the special missing values.
void averageSlots(OskContext* b, OskLsmStatement* st) {
  // These slots are filled once for the whole table, since the second side never changes; the
  // reading pass in DoTheDiffs leaves them alone when a pair has no second row.
  OskModelState* ms = stateOf(b);
  const LevelizeModel* m = ms->levelizedModel;
  const Gcb* g = qorGcb();
  const double underscore = g->specialMissing ? g->specialMissing['_'] : qorMissing();
  const double letterA = g->specialMissing ? g->specialMissing['A'] : qorMissing();
  for (int32_t v = 0; v < m->classCount; v++) st->secondLevelValues[v] = underscore;
  std::memset(st->secondLevelText, ' ', (size_t)m->classCount * ms->nameWidth);
  const char* average = vepgstr(vepmsg(505, 318));
  const size_t n = average ? std::min(std::strlen(average), (size_t)ms->nameWidth) : 0;
  for (int32_t j = 0; j < st->effect->classCount; j++) {
    const int32_t v = st->effect->classVars[j];
    // Variables of the effect get the special missing value A, and the other class variables keep
    // the underscore set above.
    st->secondLevelValues[v] = letterA;
    // The text is cut at the slot width and padded with blanks, without a terminator.
    if (n) std::memcpy(st->secondLevelText + (int64_t)v * ms->nameWidth, average, n);
  }
  // The full, uncut text is kept apart, made once and reused. It backs the text columns for the
  // average, whose width is taken from its length.
  if (!st->anomText) {
    const size_t whole = average ? std::strlen(average) : 0;
    st->anomText = static_cast<char*>(osklsm::take(b, st, (int64_t)whole + 1));
    if (whole) std::memcpy(st->anomText, average, whole);
  }
}

}  // namespace

namespace {
void modelDiffColumns(OskContext* b, OskLsmStatement* st, OskTable* t, LsmDiffRow* row);
void sampleDiffColumns(OskLsmStatement* st, OskTable* t, LsmDiffRow* row);
}  // namespace

// Sets up the table and binds its columns to st->diffRow and the level slots, but puts no rows:
// DoTheDiffs does that by reading each record into the same storage. Returns 8 when nothing may be
// printed, otherwise 0.
int32_t DiffTable(OskContext* b, OskLsmStatement* st) {
  if (!canPrint(b)) return 8;
  // Must come before the columns are added, because addSecondLevelColumns looks at anomText to
  // choose the slot and the width.
  if (st->anom) averageSlots(b, st);
  OskTable* t = stateTable(b);
  const char* name = st->effect->name;
  LsmDiffRow* row = st->diffRow;
  const char* table = st->isSlice ? "SliceDiffs" : "Diffs";
  VepText* title = vepmsgs(505, st->isSample ? (st->isSlice ? 305 : 306) : st->isSlice ? 151 : 152, name);
  if (!st->adjust) {
    zosktblSetUpTable(t, title, nullptr, 0, table, 0);
  } else {
    // This relies on adjustRows having run, since the message depends on the request's correlation
    // class.
    st->adjMessage = adjustmentMessage(st);
    VepText* method = vepmsg(505, st->adjMessage);
    zosktblSetUpTable(t, nullptr, nullptr, st->isSlice ? -155 : -156, table, 0);
    zosktblAddDynamicSkey(t, "Title", veptxts("%k;%k %k", -1, title, vepmsg(505, 154), method));
    const char* m = vepgstr(method);
    st->adjTextWidth = m ? (int32_t)std::strlen(m) : 0;
    // A column needs a width of at least one, even when the message text is empty.
    if (st->adjTextWidth < 1) st->adjTextWidth = 1;
    st->adjText = static_cast<char*>(osklsm::take(b, st, st->adjTextWidth + 1));
    std::memset(st->adjText, ' ', (size_t)st->adjTextWidth);
    if (m) std::memcpy(st->adjText, m, std::strlen(m));
  }
  zosktblAddColumnI(t, statementCounter(b, st), 109, "StmtNo", 4);
  if (b->groupRecord) zosktblAddGroup(t, static_cast<const OskGroupRecord*>(b->groupRecord));
  addSetColumns(b, st, t);
  // The descriptors must outlive this function, because the caller goes on putting rows into the
  // table. The next DiffTable call on the same thread replaces them.
  static thread_local std::vector<QorVarDesc> copies;
  addSecondLevelColumns(b, st, t, copies);
  addMarginColumns(b, st, t);
  if (st->isSample) {
    sampleDiffColumns(st, t, row);
  } else {
    modelDiffColumns(b, st, t, row);
  }
  if (st->anom && st->anomText) {
    const int32_t n = (int32_t)std::strlen(st->anomText);
    zosktblAddColumnS(t, n > 0 ? n : 1, st->anomText, 162, "AnomDiff");
  }
  zosktblAddScalarInt(t, "printeffect", 0);
  zosktblAddScalarInt(t, "printatvar", st->atGiven ? 1 : 0);
  zosktblSetContentsLabel(t, vepmsgs(505, 222, name));
  zosktblInit(t);
  if (procedureIs(b, "NORVA") || procedureIs(b, "TARNVEL")) zosktblOut(t, "Anvo.OSK.Diffs", nullptr);
  else zosktblOut(t, nullptr, veptxts("%k.%k", -1, t->templateRoot, veptxt("Diffs", 5)));
  return 0;
}

namespace {

// The value columns of a model-based difference.
void modelDiffColumns(OskContext* b, OskLsmStatement* st, OskTable* t, LsmDiffRow* row) {
  zosktblAddColumnD(t, &row->v[LSMD_ESTIMATE], 112, "Estimate");
  zosktblAddColumnD(t, &row->v[LSMD_STDERR], 113, "StdErr");
  // Types -3 and -4 are the one-sided comparisons with a control; they differ here only in the
  // heading of the p-value column.
  const bool oneSided = st->diffType < -2 && st->diffType != -5;
  // The same two slots hold the statistic and its p-value in both branches. The df column is left
  // out for asymptotic tests, where the df carries no information.
  if (b->asymptotic) {
    zosktblAddColumnD(t, &row->v[LSMD_T], 463, "zValue");
    zosktblAddColumnD(t, &row->v[LSMD_P], oneSided ? 465 : 464, "Probz");
  } else {
    zosktblAddColumnD(t, &row->v[LSMD_DF], 114, "DF");
    zosktblAddColumnD(t, &row->v[LSMD_T], 115, "tValue");
    zosktblAddColumnD(t, &row->v[LSMD_P], oneSided ? 157 : 116, "Probt");
  }
  // The limits may have been computed for a plot alone, so the columns depend on st->cl and not on
  // whether the slots are filled.
  if (st->cl) {
    zosktblAddColumnD(t, &row->v[LSMD_ALPHA], 119, "Alpha");
    zosktblAddColumnD(t, &row->v[LSMD_LOWER], 120, "Lower");
    zosktblAddColumnD(t, &row->v[LSMD_UPPER], 121, "Upper");
  }
  if (st->adjust) {
    zosktblAddColumnS(t, st->adjTextWidth, st->adjText, 158, "Adjustment");
    zosktblAddColumnD(t, &row->v[LSMD_ADJP], 159, "Adjp");
    if (st->cl) {
      zosktblAddColumnD(t, &row->v[LSMD_ADJLOWER], 160, "AdjLower");
      zosktblAddColumnD(t, &row->v[LSMD_ADJUPPER], 161, "AdjUpper");
    }
  }
  if (st->exp) {
    zosktblAddColumnD(t, &row->v[LSMD_EXP], 284, "ExpEstimate");
    if (st->cl) {
      zosktblAddColumnD(t, &row->v[LSMD_EXP_LOWER], 285, "LowerExp");
      zosktblAddColumnD(t, &row->v[LSMD_EXP_UPPER], 286, "UpperExp");
      // Adjusted limits on this scale need both the limits and an adjustment to have been asked
      // for; the odds ratio columns follow the same nesting.
      if (st->adjust) {
        zosktblAddColumnD(t, &row->v[LSMD_EXP_ADJLOWER], 287, "AdjLowerExp");
        zosktblAddColumnD(t, &row->v[LSMD_EXP_ADJUPPER], 288, "AdjUpperExp");
      }
    }
  }
  if (st->oddsRatio) {
    zosktblAddColumnD(t, &row->v[LSMD_ODDS], 272, "OddsRatio");
    if (st->cl) {
      zosktblAddColumnD(t, &row->v[LSMD_ODDS_LOWER], 270, "LowerOR");
      zosktblAddColumnD(t, &row->v[LSMD_ODDS_UPPER], 271, "UpperOR");
      if (st->adjust) {
        zosktblAddColumnD(t, &row->v[LSMD_ODDS_ADJLOWER], 273, "AdjLowerOR");
        zosktblAddColumnD(t, &row->v[LSMD_ODDS_ADJUPPER], 274, "AdjUpperOR");
      }
    }
  }
}

// The value columns of a difference summarised over the draws: the
// percentiles of each scale follow the record's fixed positions.
void sampleDiffColumns(OskLsmStatement* st, OskTable* t, LsmDiffRow* row) {
  // The percentiles lie beyond the fixed part of the record, so the storage behind row must be
  // longer than LsmDiffRow itself.
  double* percentiles = reinterpret_cast<double*>(row) + LSMD_FIXED;
  const int32_t q = static_cast<const OskLsmDraws*>(st->sampleFile)->percentileCount;
  addSampleColumns(st, t, &row->v[LSMD_ESTIMATE], &row->v[LSMD_STDERR], &row->v[LSMD_ALPHA], &row->v[LSMD_LOWER],
                   &row->v[LSMD_UPPER], percentiles);
  // Blocks of q percentiles follow each other: the difference, then the odds ratio if wanted, then
  // the exponentiated value. With q = 3 the last block starts at 6, or at 3 without odds ratios.
  int32_t next = q;
  if (st->oddsRatio) {
    zosktblAddColumnD(t, &row->v[LSMD_ODDS], 272, "OddsRatio");
    zosktblAddColumnD(t, &row->v[LSMD_ODDS_STDERR], 290, "StdErrOddsRatio");
    if (st->cl) {
      zosktblAddColumnD(t, &row->v[LSMD_ODDS_LOWER], 300, "LowerOR");
      zosktblAddColumnD(t, &row->v[LSMD_ODDS_UPPER], 301, "UpperOR");
    }
    addPercentileColumns(st, t, percentiles + next, "OR_", " of Odds Ratio", "QuantileOdds", "FirstQuantOdds",
                         "LastQuantOdds");
    next += q;
  }
  if (st->exp) {
    zosktblAddColumnD(t, &row->v[LSMD_EXP], 284, "ExpEstimate");
    zosktblAddColumnD(t, &row->v[LSMD_EXP_STDERR], 289, "StdErrExp");
    if (st->cl) {
      zosktblAddColumnD(t, &row->v[LSMD_EXP_LOWER], 291, "LowerExp");
      zosktblAddColumnD(t, &row->v[LSMD_EXP_UPPER], 292, "UpperExp");
    }
    addPercentileColumns(st, t, percentiles + next, "Exp_", " of Exponentiated", "QuantileExp", "FirstQuantExp",
                         "LastQuantExp");
  }
}

}  // namespace

// Works in passes over the same list of pairs: each difference is computed and written to the
// file, adjustRows revises the rows if an adjustment is wanted, and the rows are read back for the
// table, the lines display and the plots. Returns 8 when there is no output to make, 1 when the
// file fails and 0 otherwise.
int32_t DoTheDiffs(OskContext* b, OskLsmStatement* st, int32_t limits, int32_t versusAverage) {
  OskModelState* ms = stateOf(b);
  LevelizeModel* m = ms->levelizedModel;
  const bool printing = canPrint(b);
  if (!b->suppressOutput && !printing) return 8;
  OskLinear* lin = st->linear;
  zlmlinm(lin);
  st->rowsWritten = st->nonEstDiffs = 0;
  void* file = differenceFile(b);
  if (!file) return 1;
  st->diffFile = file;
  LMatrix* set = currentSet(st);
  const int32_t J = set->rows, p = m->columnCount;
  const std::vector<Pair> pairs = pairsOf(st, J, versusAverage != 0);
  st->diffCount = (int64_t)pairs.size();
  LsmDiffRow* row = st->diffRow;
  const double largest = qorGcb()->largestDouble;
  std::vector<double> d((size_t)p);
  const OskHermite* h = oskHermite(ms);
  double ownEstimate = 0;
  // The estimate buffer is pointed at a local during the loop, so the saved pointer has to be
  // restored on every way out, the failed write included.
  double* savedEst = lin->estBuffer;
  // A difference of two estimable functions (or of one and an average of
  // estimable functions) is estimable, so only the others are checked.
  const int32_t* nonEst = currentNonEst(st);
  auto bothEstimable = [&](int32_t i, int32_t j) {
    // Without flags nothing is known about the rows, so the answer is false and the difference
    // itself gets checked.
    if (!nonEst || nonEst[i]) return false;
    return j >= 0 ? nonEst[j] == 0 : st->nNonEst == 0;
  };
  for (const Pair& pair : pairs) {
    const int32_t i = pair.minuend, j = pair.subtrahend;
    // The record is reused for each pair; without this a nonestimable difference would carry the
    // values of the pair before it.
    for (double& x : row->v) x = qorMissing();
    zlmlinm(lin);
    const bool gone = st->unavailable && (st->unavailable[i] || (j >= 0 && st->unavailable[j]));
    const double* minus = j >= 0 ? set->values + (int64_t)j * p : st->avgRow;
    // The coefficients of a difference are the difference of the rows: (1, 1, 0) less (1, 0, 1) is
    // (0, 1, -1).
    for (int32_t c = 0; c < p; c++) d[(size_t)c] = gone ? qorMissing() : set->values[(int64_t)i * p + c] - minus[c];
    int32_t flag = 0;
    if (gone) {
      flag = 1;
    } else if (h && h->matrix && !bothEstimable(i, j)) {
      LMatrix one{m, 1, d.data()};
      zlevcke(&one, reinterpret_cast<const EstimabilityH*>(h), &flag, st->singular);
    }
    if (flag) {
      st->nonEstDiffs++;
      // Status 2 means that a side is unavailable, 1 that the difference is not estimable, and 0
      // that it has values. Both kinds of failure count in nonEstDiffs.
      row->v[LSMD_STATUS] = gone ? 2 : 1;
    } else if (st->isSample) {
      row->v[LSMD_STATUS] = 0;
      sampleDiffRow(b, st, d.data(), row);
    } else {
      lin->coefRows = d.data();
      lin->rowCount = 1;
      lin->NumDF = 1;
      lin->fScale = 0;
      lin->estBuffer = &ownEstimate;
      lin->limitsWanted = limits || st->cl;
      lin->Alpha = lin->limitsWanted ? st->alpha : qorMissing();
      setDf(b, st, lin);
      // One direction is enough for types -3 and -4, because pairsOf has already turned the
      // subtraction round for -4.
      lin->sidedness = st->diffType == -3 || st->diffType == -4 ? 1 : 0;
      zlmlif(lin);
      row->v[LSMD_STATUS] = 0;
      row->v[LSMD_ESTIMATE] = lin->Estimate;
      row->v[LSMD_STDERR] = lin->StdErr;
      row->v[LSMD_DF] = lin->DenDF;
      row->v[LSMD_T] = lin->tValue;
      row->v[LSMD_P] = lin->Probt;
      if (lin->limitsWanted) {
        row->v[LSMD_ALPHA] = lin->Alpha;
        row->v[LSMD_LOWER] = lin->Lower;
        row->v[LSMD_UPPER] = st->diffType == -3 || st->diffType == -4 ? largest : lin->Upper;
      }
      // The odds ratio of a difference on a logit scale, and its limits.
      if (st->oddsRatio) {
        row->v[LSMD_ODDS] = oskSafeExp(lin->Estimate);
        if (lin->limitsWanted) {
          row->v[LSMD_ODDS_LOWER] = oskSafeExp(row->v[LSMD_LOWER]);
          row->v[LSMD_ODDS_UPPER] = row->v[LSMD_UPPER] == largest ? largest : oskSafeExp(row->v[LSMD_UPPER]);
        }
      }
      if (st->exp) {
        zlmlinexp(b, lin, lin->sidedness, 0);
        row->v[LSMD_EXP] = lin->ExpEstimate;
        if (lin->limitsWanted) {
          row->v[LSMD_EXP_LOWER] = lin->LowerExp;
          row->v[LSMD_EXP_UPPER] = lin->UpperExp;
        }
      }
    }
    // Failed differences are written as well, so that row q on file is always pair q. The length
    // is st->diffRowBytes, since a sample record carries percentiles after its fixed part.
    if (xcwrite(file, row, st->diffRowBytes) != 0) {
      lin->estBuffer = savedEst;
      return 1;
    }
    st->rowsWritten++;
  }
  lin->estBuffer = savedEst;
  // The coefficient vector is local, so lin must not keep pointing to it.
  lin->coefRows = nullptr;
  lin->rowCount = 0;
  // Runs after the loop because it needs all rows on file, and before DiffTable, whose title
  // depends on its result.
  if (st->adjust) adjustRows(b, st, file, pairs, J, p, limits || st->cl);
  // The lines display reads the estimates of the usable LS-means and the
  // p-values of their pairs (adjusted ones with an adjustment).
  std::vector<int32_t> usable((size_t)J, -1);
  McRequest order;
  std::memset(&order, 0, sizeof order);
  if (st->lines) {
    int32_t k = 0;
    for (int32_t j = 0; j < J; j++)
      if (!st->unavailable || !st->unavailable[j]) usable[(size_t)j] = k++;
    order.estimateCount = k;
    order.family = -1;
    st->usableEst = static_cast<double*>(osklsm::take(b, st, 8 * (int64_t)(k > 0 ? k : 1)));
    // For k = 4 usable LS-means there are 6 p-values, one per pair. They start as missing, so
    // pairs without a test stay that way.
    st->linesP = static_cast<double*>(osklsm::take(b, st, 8 * (int64_t)(k > 1 ? k * (k - 1) / 2 : 1)));
    for (int64_t q = 0; q < (int64_t)k * (k - 1) / 2; q++) st->linesP[q] = qorMissing();
    for (int32_t j = 0; j < J; j++) {
      if (usable[(size_t)j] < 0) continue;
      // A nonestimable LS-mean still takes its slot, with a missing estimate, so that the
      // numbering in usable holds.
      double e = qorMissing();
      if (!nonEst[j]) {
        e = 0;
        for (int32_t c = 0; c < p; c++) e += set->values[(int64_t)j * p + c] * lin->beta[c];
      }
      st->usableEst[usable[(size_t)j]] = e;
    }
  }
  OskTable* t = printing && st->diff ? (DiffTable(b, st), stateTable(b)) : nullptr;
  // The diffogram takes the limits of each pair; the control and ANOM plots
  // those of each level against the control or the average (the control's
  // own stay missing).
  const bool levelLimits = !st->diffPlotSettings && (st->controlPlot || st->anomPlot);
  if (st->diffPlotSettings || levelLimits) {
    // Each slot is a lower and an upper limit, 16 bytes together. The slots go by set row for the
    // control and average plots, and by pair for the diffogram.
    const int64_t slots = levelLimits ? J : (int64_t)pairs.size();
    st->diffPlotLimits = static_cast<double*>(osklsm::take(b, st, 16 * (slots > 0 ? slots : 1)));
    for (int64_t k = 0; k < 2 * slots; k++) st->diffPlotLimits[k] = qorMissing();
  }
  if (!t && !st->lines && !st->diffPlotLimits) return 0;
  if (xcpntd(file, 0) != 0) {
    if (t) zosktblClose(t);
    return 1;
  }
  for (const Pair& pair : pairs) {
    const int32_t i = pair.first, j = pair.second;
    // Reads into st->diffRow, the very storage the table columns are bound to, so zosktblPut below
    // shows this record.
    if (xcread(file, row, st->diffRowBytes) != 0) break;
    if (st->diffPlotLimits) {
      double lower = row->v[st->adjust ? LSMD_ADJLOWER : LSMD_LOWER];
      double upper = row->v[st->adjust ? LSMD_ADJUPPER : LSMD_UPPER];
      if (levelLimits) {
        // The open side of a one-sided interval is no limit: the plot draws
        // that decision limit at the center.
        if (std::fabs(lower) >= DBL_MAX) lower = qorMissing();
        if (std::fabs(upper) >= DBL_MAX) upper = qorMissing();
      }
      if (!levelLimits) {
        // The position comes from the address of the element, so the loop variable must remain a
        // reference into pairs.
        const size_t q = (size_t)(&pair - pairs.data());
        st->diffPlotLimits[2 * q] = lower;
        st->diffPlotLimits[2 * q + 1] = upper;
      } else if (pair.subtrahend < 0 || pair.subtrahend == st->controlIndex) {
        // The level less the control or the average.
        st->diffPlotLimits[2 * pair.minuend] = lower;
        st->diffPlotLimits[2 * pair.minuend + 1] = upper;
      } else {
        // The control less the level: the same interval turned round.
        st->diffPlotLimits[2 * pair.subtrahend] = qorIsMissing(upper) ? upper : -upper;
        st->diffPlotLimits[2 * pair.subtrahend + 1] = qorIsMissing(lower) ? lower : -lower;
      }
    }
    // Status 2 is left out because an unavailable LS-mean has no number in usable, and a negative
    // j is the average, which has no pair to index.
    if (st->lines && j >= 0 && row->v[LSMD_STATUS] < 2) {
      const int32_t at = DiffIdx(&order, usable[(size_t)i], usable[(size_t)j]);
      if (at >= 0) st->linesP[at] = st->adjust ? row->v[LSMD_ADJP] : row->v[LSMD_P];
    }
    if (!t) continue;
    nameRow(b, st, effectRow(st, i));
    if (j >= 0) {
      // The name and widths are scratch that is not used again; the call is made for the level
      // texts and values, which the second level columns show.
      std::vector<char> name((size_t)ms->textBufferSize);
      std::vector<int32_t> widths((size_t)(m->classCount > 0 ? m->classCount : 1));
      zlmnameEffectNam1(ms, name.data(), st->secondLevelText, widths.data(), st->secondLevelValues, m, st->effect,
                        effectRow(st, j), 0);
    }
    for (int32_t k : {LSMD_LOWER, LSMD_UPPER, LSMD_ADJLOWER, LSMD_ADJUPPER, LSMD_ODDS_LOWER, LSMD_ODDS_UPPER,
                      LSMD_ODDS_ADJLOWER, LSMD_ODDS_ADJUPPER, LSMD_EXP_LOWER, LSMD_EXP_UPPER, LSMD_EXP_ADJLOWER,
                      LSMD_EXP_ADJUPPER})
      row->v[k] = zlmlinShownLimit(row->v[k]);
    zosktblPut(t);
  }
  if (t) zosktblClose(t);
  return 0;
}
