// Differences of one effect's LS-means: all pairs or against a control, each
// tested as one row, with the family handed to the multiple-comparison
// service when the statement asks for an adjustment. A difference finds its
// adjusted result by the positions of its two LS-means in the request.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "inference/nrv_lsmeans.h"
#include "tables/nrv_table_helpers.h"
#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/estimability.h"
#include "qor/hypotheses/mc_adjust.h"
#include "qor/hypotheses/mc_control.h"
#include "qor/hypotheses/mc_lines.h"
#include "qor/hypotheses/mc_request.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/lsm_stored_rows.h"
#include "state/nrv_context.h"
#include "statements/stmt_access.h"

namespace {

// Positions of the options in the parsed statement, as the nrv accessors take them. They must
// agree with the statement's grammar.
enum : int32_t { kControlValues = 9, kControlEnds = 11, kAcc = 12, kEps = 13, kTimeInc = 14, kNsamp = 16 };
enum : int32_t { kBitReport = 6, kBitCvAdjust = 10, kBitDebug = 12, kBitThreads = 23, kBitNoThreads = 24 };

inline double missing() { return qorMissing(); }
inline bool isMissing(double d) { return std::isnan(d); }

// Each name is padded to exactly 12 characters because the caller copies 12 bytes without looking
// for an end. A new name must keep that width.
const char* methodName(const McRequest& r, bool control) {
  switch (r.method) {
    case -5: return "Simulate    ";
    case -4: return "Scheffe     ";
    case -3: return "SMM         ";
    case -2: return "Sidak       ";
    case -1: return "Bonferroni  ";
    case 0:
      if (control) return r.correlationClass == 2 ? "Dunnett-Hsu " : "Dunnett     ";
      return r.correlationClass == 0 ? "Tukey       " : "Tukey-Kramer";
    default: return "None        ";
  }
}

// The control level of the k-th effect of the statement; -1 when
// the effect gets no differences.
int32_t controlLevel(NrvContext* ctx, const LsmStatement& st, int32_t position, const LevelizeEffect* effect) {
  const ParsedStatement* s = st.stmt;
  const int32_t groups = nrvListCount(s, kControlEnds);
  const double* ends = nrvNumbers(s, kControlEnds);
  const int32_t* endCodes = nrvCodes(s, kControlEnds);
  // Effects beyond the given control groups take their first level as control, as do those with an
  // empty group.
  if (groups <= position) return 0;
  auto endOf = [&](int32_t g) -> int32_t {
    if (g < 0) return 0;
    return ends ? (int32_t)ends[g] : endCodes ? endCodes[g] : 0;
  };
  // The list holds running ends, one for each effect. Ends of 1 and 3 give the effect at position
  // 1 the values 1 and 2, so n = 2.
  const int32_t from = endOf(position - 1), to = endOf(position);
  const int32_t n = to - from;
  if (n == 0) return 0;
  // A control needs one value for each class variable of the effect: an effect of two variables
  // with one value gets a message and no differences.
  if (n != effect->classCount) {
    xpmlog(337, 206, effect->name ? effect->name : "");
    return -1;
  }
  return zmccntl(n, qorStatementSlot(s, kControlValues), from, ctx->levelizer.model, effect);
}

void difference(const double* a, const double* b, int32_t p, double* out) {
  for (int32_t j = 0; j < p; j++) out[j] = a[j] - b[j];
}

// One difference. The first two levels go to the printed columns, the other two to the
// coefficients; pairsOf fills both with the same levels, so a row reads as first minus second.
struct DiffPair {
  int32_t first, second;  // levels in the class columns and the "_" columns
  int32_t minuend, subtrahend;
};

// The differences of v levels in output order.
std::vector<DiffPair> pairsOf(int32_t v, int32_t d, int32_t c) {
  std::vector<DiffPair> out;
  if (d == NRV_LSM_ALL_PAIRS) {
    // Three levels give 0-1, 0-2 and 1-2.
    for (int32_t i = 0; i < v - 1; i++)
      for (int32_t j = i + 1; j < v; j++) out.push_back({i, j, i, j});
  } else {
    for (int32_t k = 0; k < v; k++) {
      if (k == c) continue;
      // The lower-tailed family is formed as control minus level, the others as level minus
      // control. With control 1 of three levels this gives 1-0 and 1-2 against 0-1 and 2-1. The
      // adjusted limits below depend on this direction.
      if (d == NRV_LSM_CONTROL_LOWER) out.push_back({c, k, c, k});
      else out.push_back({k, c, k, c});
    }
  }
  return out;
}

}  // namespace

// Writes one table row for each difference of effect e. When an adjustment applies, the whole
// family goes to zmclsm first, and the output loop then looks up each result. L, notEstimable and
// missingRow are indexed by the level of the effect.
void nrvLsmDiffs(LsmRun* run, LsmStatement& st, int32_t e, int32_t position, const LMatrix* L,
                 const int32_t* notEstimable, const std::vector<char>& missingRow) {
  NrvContext* ctx = run->ctx;
  LevelizeModel* fm = ctx->levelizer.model;
  const LevelizeEffect* effect = &fm->effects[e];
  const int32_t v = L->rows, p = run->rec.columnCount, d = st.diffType;
  // Relies on the numeric order of the difference codes: below -1 there is a control, below -2 the
  // test is one-sided as well.
  const bool control = d < -1, oneSided = d < -2;
  int32_t c = 0;
  if (control) {
    c = controlLevel(ctx, st, position, effect);
    // A control that was refused or not found ends the effect without any rows.
    if (c < 0 || c >= v) return;
  }
  const std::vector<DiffPair> pairs = pairsOf(v, d, c);
  const int32_t nd = (int32_t)pairs.size();
  const double df = nrvLsmDf(run, st, e);
  LInferenceRec* rec = &run->rec;

  // Differences kept for the posterior sampler.
  double* stored = nullptr;
  if (ctx->havePrior && ctx->lsmDiffRecords) {
    MemPool* pool = ctx->groupPool;
    NrvLsmStoredRows* r = static_cast<NrvLsmStoredRows*>(pool->allocate(pool, sizeof(NrvLsmStoredRows), QOR_ALLOC_ZERO));
    // Pool storage, since the rows must outlast this call. The size is at least one element, for
    // an effect with a single level and thus no differences.
    stored = static_cast<double*>(pool->allocate(pool, (int64_t)sizeof(double) * std::max(nd * p, 1), QOR_ALLOC_ZERO));
    if (!r || !stored) qorOutOfMemory();
    r->count = nd;
    r->rows = stored;
    static_cast<NrvLsmStoredRows**>(ctx->lsmDiffRecords)[run->storedDiffEffects++] = r;
  }

  // The LS-means in the request: those without a missing coefficient.
  std::vector<int32_t> inRequest((size_t)v, -1), levels;
  // Maps levels to positions in the request and back. With four levels and level 1 missing,
  // inRequest is 0, -1, 1, 2 and levels is 0, 2, 3.
  for (int32_t i = 0; i < v; i++)
    if (!missingRow[(size_t)i]) {
      inRequest[(size_t)i] = (int32_t)levels.size();
      levels.push_back(i);
    }
  const int32_t k = (int32_t)levels.size();

  McRequest req;
  std::memset(&req, 0, sizeof req);
  std::vector<double> estimates, covariance, compact, critical;
  std::vector<McComparisonRecord> results;
  McLinearInfo linear;
  std::memset(&linear, 0, sizeof linear);
  std::vector<double> savedLines, perRowDf, linearWork((size_t)std::max(p, 1));
  std::vector<double> diffRow((size_t)p);
  // Points straight into diffRow, so that vector may be refilled but must not be resized.
  LMatrix one{L->model, 1, diffRow.data()};
  int32_t flag = 0;

  // Leaves the coefficients of one difference in diffRow and returns whether it is estimable. Each
  // call overwrites the previous row, so the result must be used before the next call.
  auto formRow = [&](const DiffPair& pr) -> bool {
    const double* a = L->values + (size_t)pr.minuend * p;
    const double* b = L->values + (size_t)pr.subtrahend * p;
    if (missingRow[(size_t)pr.minuend] || missingRow[(size_t)pr.subtrahend]) {
      std::fill(diffRow.begin(), diffRow.end(), missing());
      return false;
    }
    difference(a, b, p, diffRow.data());
    zlevcke(&one, static_cast<const EstimabilityH*>(ctx->estimabilityRec), &flag, st.singular);
    return !flag;
  };

  // An adjustment needs at least two LS-means in the request and, for a control family, the
  // control among them. Otherwise the rows are still tested, without adjusted results.
  const bool adjusted = st.adjustGiven && k > 1 && (!control || inRequest[(size_t)c] >= 0);
  if (adjusted) {
    // Estimates and covariance of the LS-means in the request; the rows and
    // columns of non-estimable ones are 0.
    estimates.assign((size_t)k, 0.0);
    covariance.assign((size_t)k * (k + 1) / 2, 0.0);
    compact.assign((size_t)k * p, 0.0);
    const double* C = rec->covMatrix;
    // Reads the packed lower triangle for either order of i and j: (1, 2) and (2, 1) both give
    // index 4.
    auto cv = [&](int32_t i, int32_t j) { return i >= j ? C[(size_t)i * (i + 1) / 2 + j] : C[(size_t)j * (j + 1) / 2 + i]; };
    for (int32_t a = 0; a < k; a++) {
      const double* ra = L->values + (size_t)levels[(size_t)a] * p;
      std::memcpy(&compact[(size_t)a * p], ra, sizeof(double) * (size_t)p);
      // The skip comes after the coefficients are copied: a non-estimable LS-mean keeps its place,
      // so the positions in inRequest stay valid.
      if (notEstimable[levels[(size_t)a]]) continue;
      double s = 0.0;
      for (int32_t j = 0; j < p; j++) s += ra[j] * rec->estimates[j];
      estimates[(size_t)a] = s;
      for (int32_t b = 0; b <= a; b++) {
        if (notEstimable[levels[(size_t)b]]) continue;
        const double* rb = L->values + (size_t)levels[(size_t)b] * p;
        double q = 0.0;
        for (int32_t i = 0; i < p; i++) {
          // LS-mean rows can hold many zeros, and skipping them avoids most of a p by p sum for
          // such rows.
          if (ra[i] == 0.0) continue;
          for (int32_t j = 0; j < p; j++)
            if (rb[j] != 0.0) q += ra[i] * cv(i, j) * rb[j];
        }
        covariance[(size_t)a * (a + 1) / 2 + b] = q;
      }
    }
    const ParsedStatement* s = st.stmt;
    req.logDetails = nrvBit(s, kBitDebug);
    req.details = nrvBit(s, kBitReport);
    req.controlVariates = nrvBit(s, kBitCvAdjust);
    req.threaded = nrvBit(s, kBitThreads) ? 1 : 0;
    // When both thread options are given, the one that turns threads off wins.
    if (nrvBit(s, kBitNoThreads)) req.threaded = 0;
    req.estimateCount = k;
    // Scratch of the t kernels for more than 64 LS-means.
    req.kernelPool = ctx->groupPool;
    req.method = st.adjust;
    req.family = d;
    req.sidedness = d == NRV_LSM_CONTROL_UPPER ? 'U' : d == NRV_LSM_CONTROL_LOWER ? 'L' : 'B';
    // The control is given by its position among the requested LS-means, not by its level, since
    // levels may have been left out.
    req.controlLevel = control ? inRequest[(size_t)c] : 0;
    req.df = df;
    req.covariance = covariance.data();
    // The range test also covers a missing alpha; the request gets 0.05 while st.alpha stays as it
    // was.
    req.alpha = isMissing(st.alpha) || st.alpha <= 0.0 || st.alpha >= 1.0 ? 0.05 : st.alpha;
    req.equalWeights = 1;
    req.stepdownLogical = -1;
    if (st.adjust == NRV_LSM_SIMULATE) {
      req.seed = (double)ctx->simSeed;
      req.accuracy = nrvHas(s, kAcc) ? nrvNum(s, kAcc, 0.005) : 0.005;
      req.eps = nrvHas(s, kEps) ? nrvNum(s, kEps, 0.01) : 0.01;
      req.sampleOption = nrvHas(s, kNsamp) ? nrvNum(s, kNsamp, 0.0) : 0.0;
      req.timeIncrement = nrvHas(s, kTimeInc) ? (int32_t)nrvNum(s, kTimeInc, 30.0) : 30;
    }
    req.estimates = estimates.data();
    req.scale = 1.0;
    req.outputObject = ctx->tableRec ? ctx->tableRec->manager : nullptr;
    linear.parameterCount = p;
    linear.rank = p;
    linear.testKind = 0;
    linear.tolerance = 1e-4;
    linear.rows = compact.data();
    linear.covariance = rec->covMatrix;
    linear.estimates = rec->estimates;
    linear.work = linearWork.data();
    const EstimabilityH* h = static_cast<const EstimabilityH*>(ctx->estimabilityRec);
    linear.estimability = h ? const_cast<double*>(h->H) : nullptr;
    req.linear = &linear;
    // Counts requested LS-means, not levels: four levels with one missing give 3 comparisons in
    // the request but 6 rows in the output.
    const int32_t count = d == NRV_LSM_ALL_PAIRS ? k * (k - 1) / 2 : k - 1;
    McComparisonRecord blank;
    std::memset(&blank, 0, sizeof blank);
    // Starts as missing, so a comparison that the service does not fill prints as missing and not
    // as 0.
    blank.t = blank.lower = blank.estimate = blank.upper = blank.stdErr = blank.adjustedP = missing();
    results.assign((size_t)std::max(count, 1), blank);
    req.comparisons = results.data();

    double controlVariance = 0.0;
    const int32_t cr = req.controlLevel;
    // For the simulated and exact methods a control variance below the tolerance is set to exactly
    // 0 during the call and put back afterwards. The index is the packed diagonal: position 2
    // gives 5.
    const bool zeroControl = control && (st.adjust == NRV_LSM_SIMULATE || st.adjust == NRV_LSM_EXACT) &&
                             covariance[(size_t)cr * (cr + 3) / 2] < ctx->singresTol;
    if (zeroControl) {
      controlVariance = covariance[(size_t)cr * (cr + 3) / 2];
      covariance[(size_t)cr * (cr + 3) / 2] = 0.0;
    }

    if (st.adjdfeRow) {
      // Every difference first, for its own df; the rows are restored below.
      savedLines.assign((size_t)nd * NRV_LINE_VALUES, missing());
      // Every comparison starts with the common df, so one whose row is not estimable still has a
      // value.
      perRowDf.assign((size_t)std::max(count, 1), df);
      for (int32_t q = 0; q < nd; q++) {
        const DiffPair& pr = pairs[(size_t)q];
        if (!formRow(pr)) continue;
        nrvLsmTestRow(run, st, diffRow.data(), df, oneSided);
        // Tested rows are saved by their output position q, while their df are stored by
        // comparison position. The two orders can differ, hence DiffIdx.
        SaveRestoreNrvLine(rec, savedLines.data(), q, NRV_LINE_VALUES, 1);
        const int32_t at = DiffIdx(&req, inRequest[(size_t)pr.minuend], inRequest[(size_t)pr.subtrahend]);
        // A missing per-row df falls back on the common one.
        if (at >= 0 && at < count) perRowDf[(size_t)at] = isMissing(rec->denDf) ? df : rec->denDf;
      }
      req.dfPerComparison = perRowDf.data();
    }
    // The request points into local vectors, and its results are read in the loop below, so none
    // of them may be resized or go out of scope before that loop ends.
    zmclsm(&req);
    if (zeroControl) covariance[(size_t)cr * (cr + 3) / 2] = controlVariance;
    // The seed left by the service goes back to the context, so the next simulated adjustment
    // continues from it.
    if (st.adjust == NRV_LSM_SIMULATE) ctx->simSeed = (int64_t)req.seed;
  }

  std::fill(run->adjustText.begin(), run->adjustText.end(), ' ');
  // The text must hold at least 12 characters. "None" appears when an adjustment was asked for but
  // could not be applied.
  if (st.adjustGiven) std::memcpy(run->adjustText.data(), adjusted ? methodName(req, control) : "None        ", 12);

  NrvClassColumns first = nrvLsmColumns(run, ctx->classText, ctx->classLen, ctx->classNum);
  NrvClassColumns second =
      nrvLsmColumns(run, run->secondText.data(), run->secondLength.data(), run->secondNumber.data());
  std::vector<char> scratch((size_t)run->effectWidth + 1, ' ');
  for (int32_t q = 0; q < nd; q++) {
    const DiffPair& pr = pairs[(size_t)q];
    nrvnam1(run->effectText.data(), run->effectWidth, &first, fm, e, pr.first, 0);
    // The second level fills the "_" columns; its effect text goes to scratch, so the text written
    // for the first level is kept.
    nrvnam1(scratch.data(), run->effectWidth, &second, fm, e, pr.second, 0);
    // Formed again because the earlier loop, if it ran, left just its last row in diffRow.
    const bool estimable = formRow(pr);
    // Copied before the estimability branch, so the stored rows keep the output order; a row with
    // a missing LS-mean is stored as missing coefficients.
    if (stored) std::memcpy(stored + (size_t)q * p, diffRow.data(), sizeof(double) * (size_t)p);
    if (!estimable) nrvLsmMissingRow(run);
    else if (!savedLines.empty()) SaveRestoreNrvLine(rec, savedLines.data(), q, NRV_LINE_VALUES, 0);
    else nrvLsmTestRow(run, st, diffRow.data(), df, oneSided);
    // The run is shared by all rows, so values of the previous row must not show through.
    run->adjp = run->adjLower = run->adjUpper = missing();
    if (adjusted && estimable) {
      const int32_t at = DiffIdx(&req, inRequest[(size_t)pr.minuend], inRequest[(size_t)pr.subtrahend]);
      // Results count only when the position lies in the family and the service reported status 0.
      const bool have = at >= 0 && at < req.comparisonCount && req.status == 0;
      const McComparisonRecord* r = have ? &results[(size_t)at] : nullptr;
      if (r) run->adjp = r->adjustedP;
      else if (have && req.adjustedP) run->adjp = req.adjustedP[at];
      if (st.clOption && have) {
        // With df per comparison each one has its own critical value; otherwise one value serves
        // the family.
        const double crit = req.dfPerComparison ? (req.criticalValues ? req.criticalValues[at] : missing())
                                                : req.criticalValue;
        const double s = rec->stdErr;
        if (!isMissing(s) && !isMissing(crit)) {
          // For the lower-tailed family the negated upper limit of the record becomes the lower
          // limit, to fit control minus level: an upper limit of -0.4 becomes 0.4.
          run->adjLower = d == NRV_LSM_CONTROL_LOWER ? -r->upper : r->lower;
          // Two-sided families get estimate plus critical value times standard error: 2 + 0.5 *
          // 2.4 = 3.2. One-sided ones have no upper limit.
          run->adjUpper = d == NRV_LSM_ALL_PAIRS || d == NRV_LSM_CONTROL ? rec->estimate + s * crit : missing();
        }
      }
    }
    nrvLsmStatementCells(run, st, nullptr);
    nrvtput(&run->diffTable);
    run->diffRows++;
  }
}
