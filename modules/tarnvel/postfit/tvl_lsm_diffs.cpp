// The differences of one effect's LS-means: all pairs, against a control
// level or against their average, each tested as one row, the family
// adjusted by the multiple-comparison service when the statement asks. A
// difference finds its adjusted result by the positions of its two LS-means
// among the usable rows, so a dropped LS-mean moves no result onto another
// row.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tables/tvl_builder_setup.h"
#include "state/tvl_step.h"
#include "postfit/tvl_lsm.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/hypotheses/mc_adjust.h"
#include "qor/hypotheses/mc_control.h"
#include "qor/hypotheses/mc_lines.h"
#include "qor/hypotheses/mc_request.h"
#include "qor/parsed_statement.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"

namespace {

// Indices into the parsed statement, passed to the tvlNum, tvlCount, tvlItem and qorStatementSlot
// readers; the kBit values below go to tvlBit instead, so the two sets must not be mixed.
enum : int { kControlValues = 9, kControlEnds = 11, kAnomWeight = 35, kAcc = 50, kEps = 51, kTimeInc = 52, kNsamp = 54 };
enum : int { kAnomWeightDesign = 2 };  // ANOMWEIGHT=DESIGN: the levels weigh alike
enum : int { kBitReport = 100, kBitCvAdjust = 103, kBitThreads = 104, kBitNoThreads = 105 };

inline double missing() { return qorMissing(); }

// Both index pairs are row numbers of the effect's L matrix. For a slice they still have to go
// through levelOf before they name a level. A subtrahend of -1 stands for the ANOM average instead
// of a row.
struct Pair {
  int32_t first, second;  // the levels shown (first and "_" columns)
  int32_t minuend, subtrahend;
};

// The enumeration of the differences; for ANOM the second level is -1.
std::vector<Pair> pairsOf(int32_t k, int32_t d, int32_t c) {
  std::vector<Pair> out;
  if (d == -1) {
    // With k = 3 the order is (0,1), (0,2), (1,2). The limits of the diffogram are stored by a
    // formula that assumes i < j, so the orientation matters as well as the order.
    for (int32_t i = 0; i < k - 1; i++)
      for (int32_t j = i + 1; j < k; j++) out.push_back({i, j, i, j});
  } else if (d == -5) {
    for (int32_t j = 0; j < k; j++) out.push_back({j, -1, j, -1});
  } else {
    for (int32_t j = 0; j < k; j++) {
      if (j == c) continue;
      // Kind -4 turns the difference round, control less level, so that both one-sided kinds can
      // be tested in the upper tail. With k = 3 and c = 1 it gives (1,0), (1,2), where -2 and -3
      // give (0,1), (2,1).
      if (d == -4) out.push_back({c, j, c, j});
      else out.push_back({j, c, j, c});
    }
  }
  return out;
}

// The control level of the effect at `position` of the statement's list:
// the first level without CONTROL= values, -1 when they do not fit (686 or
// the resolver's message).

// The name of the adjustment: the catalog number by method, kind and the
// covariance class the service found; a step-down adjustment shown with
// confidence limits names the single-step limits it keeps.
int32_t adjustmentName(int32_t method, int32_t d, int32_t cls, int32_t stepdown, bool cl) {
  const bool control = d == -2 || d == -3 || d == -4;
  const bool S = stepdown != 0, T2 = stepdown == 2;
  // Method -2 with free step-down over all pairs shows the choice: 1143 with confidence limits,
  // 1118 without them, and 1119 when there is no step-down at all. For control differences the
  // step-down type makes no difference to the number.
  if (S && cl) {
    auto of = [&](int32_t sdControl, int32_t sdLogical, int32_t sdFree) {
      return control ? sdControl : T2 ? sdLogical : sdFree;
    };
    switch (method) {
      case 0:
        if (d == -5) return cls == 0 ? 1110 : 1111;
        if (control) return cls == 2 ? 1158 : 1137;
        if (cls == 0) return T2 ? 1155 : 1134;
        return T2 ? 1156 : 1136;
      case -1: return of(1138, 1139, 1140);
      case -2: return of(1141, 1142, 1143);
      case -3: return of(1144, 1145, 1146);
      case -4: return of(1147, 1148, 1149);
      case -5: return of(1150, 1151, 1152);
      default: return 1132;
    }
  }
  // Single-step, step-down of control differences, step-down of type 2, of type 1.
  auto of = [&](int32_t single, int32_t sdControl, int32_t sdLogical, int32_t sdFree) {
    return !S ? single : control ? sdControl : T2 ? sdLogical : sdFree;
  };
  switch (method) {
    case 0:
      if (d == -5) return cls == 0 ? 1110 : 1111;
      if (control) return cls == 2 ? (S ? 1106 : 1107) : (S ? 1108 : 1109);
      if (cls == 0) return S ? (T2 ? 1153 : 1101) : 1102;
      return S ? (T2 ? 1154 : 1104) : 1105;
    case -1: return of(1115, 1112, 1113, 1114);
    case -2: return of(1119, 1116, 1117, 1118);
    case -3: return of(1123, 1120, 1121, 1122);
    case -4: return of(1127, 1124, 1125, 1126);
    case -5: return of(1131, 1128, 1129, 1130);
    default: return 1132;
  }
}

// The p-values of the pairs of estimable LS-means for the lines display:
// the adjusted ones, found by the positions of the two means among the
// usable rows, or the unadjusted ones.
template <class FormRow>
void linesOf(LsmRun* run, const LsmRequest& q, const LsmEffect& ef, const McRequest* adjusted,
             const std::vector<int32_t>& inRequest, FormRow& formRow, const std::vector<double>& row,
             const std::string& adjustment) {
  std::vector<int32_t> levels;
  std::vector<double> means;
  const int64_t p = run->fit.p;
  for (int32_t i = 0; i < ef.k; i++) {
    // Stricter than the test behind inRequest: a row can have all its coefficients, and so a
    // position in the request, and still not be estimable. Such a level is left out of the
    // display.
    if (ef.notEstimable[(size_t)i]) continue;
    levels.push_back(i);
    double m = 0;
    for (int64_t j = 0; j < p; j++) m += ef.L[i * p + j] * run->fit.b[(size_t)j];
    means.push_back(m);
  }
  const int32_t n = (int32_t)levels.size();
  // One cell per pair i < j, and at least one cell even for fewer than two levels. A pair that
  // gets no p-value below stays missing.
  std::vector<double> pairP((size_t)std::max(n * (n - 1) / 2, 1), missing());
  // The counter advances in the loop header, so a pair skipped by continue still uses up its cell
  // and the later p-values stay with their pairs.
  for (int32_t a = 0, at = 0; a < n; a++)
    for (int32_t b = a + 1; b < n; b++, at++) {
      const Pair pr{levels[(size_t)a], levels[(size_t)b], levels[(size_t)a], levels[(size_t)b]};
      if (!formRow(pr)) continue;
      if (adjusted) {
        // The lookup takes positions among the usable rows, not levels. If level 1 of four was
        // dropped, inRequest is {0, -1, 1, 2}, and the pair of levels 2 and 3 is looked up as 1
        // and 2.
        const int32_t k = DiffIdx(adjusted, inRequest[(size_t)pr.minuend], inRequest[(size_t)pr.subtrahend]);
        if (k >= 0 && k < adjusted->comparisonCount && adjusted->adjustedP) pairP[(size_t)at] = adjusted->adjustedP[k];
      } else {
        // This overwrites the shared record run->r, including whatever the last table row left
        // there. The p-value is taken from it at once.
        tvlLsmTestRow(run, q, row.data(), ef.df, 0, false, ef.dfMethod);
        pairP[(size_t)at] = run->r.probStatistic;
      }
    }
  tvlLsmLines(run, q, ef, levels, means, pairP, adjusted ? adjustment : tvlCatalogText(1157, ""));
}

}  // namespace

int32_t tvlLsmControlLevel(TvlProcState* s, const LsmRequest& q, const LsmEffect& ef) {
  const ParsedStatement* st = q.st;
  // The ends are cumulative over the statement's effects. With ends 2, 2, 3 the effect at position
  // 0 owns values 0 and 1, position 1 owns none and falls back to the first level, and position 2
  // owns value 2. An effect beyond the last group also gets the first level.
  const int32_t groups = tvlCount(st, kControlEnds);
  if (groups <= ef.position) return 0;
  auto endOf = [&](int32_t g) { return g < 0 ? 0 : (int32_t)tvlItem(st, kControlEnds, g); };
  const int32_t from = endOf(ef.position - 1), n = endOf(ef.position) - from;
  if (n == 0) return 0;
  // The number of values must match the effect's own count exactly. On a mismatch the -1 makes
  // tvlLsmDiffs return before it writes a table or a plot for this effect.
  if (n != zlevEfClValN(ef.x)) {
    xpmlog(839, 686, ef.x->name ? ef.x->name : "");
    tvlRaise(s, QOR_RC_WARNING);
    return -1;
  }
  return zmccntl(n, qorStatementSlot(st, kControlValues), from, s->levelizer.model, ef.x);
}

void tvlLsmDiffs(LsmRun* run, const LsmRequest& q, const LsmEffect& ef) {
  // The order of work is fixed: find the control, number the usable rows, form the average, run
  // the adjustment, then write the rows, the lines display and the plot. Each later step reads
  // what the earlier ones left in the locals or in run.
  TvlProcState* s = run->s;
  TvlInference& r = run->r;
  const LsmSummary& u = run->sum;
  const int64_t p = run->fit.p;
  const int32_t k = ef.k, d = q.diffKind;
  const bool control = d == -2 || d == -3 || d == -4, oneSided = d == -3 || d == -4;
  int32_t c = 0;
  // In a slice the rows are only some of the effect's levels, so a level number found from
  // CONTROL= would not be a row number; the caller supplies the row instead.
  if (control && !ef.slice) {
    c = tvlLsmControlLevel(s, q, ef);
    if (c < 0 || c >= k) return;
  } else if (control) {
    c = ef.controlIndex;
  }
  // The usable LS-means: those without a missing coefficient.
  std::vector<int32_t> inRequest((size_t)k, -1), levels;
  for (int32_t i = 0; i < k; i++)
    if (!ef.missingRow[(size_t)i]) {
      // Maps a row to its position in the compacted request, with levels as the reverse map. Rows
      // that are not estimable but have no missing coefficient are kept here.
      inRequest[(size_t)i] = (int32_t)levels.size();
      levels.push_back(i);
    }
  const int32_t n = (int32_t)levels.size();
  // The ANOM average: weights 1 / l'Cl, equal weights when a row is not
  // estimable or under ANOMWEIGHT=DESIGN.
  std::vector<double> average((size_t)p, 0.0), weights((size_t)k, 0.0);
  if (d == -5) {
    // One row that is not estimable is enough to switch every level to equal weights, not just
    // that row.
    bool equal = (int32_t)tvlNum(q.st, kAnomWeight, 0) == kAnomWeightDesign;
    for (int32_t i = 0; i < k; i++) equal = equal || ef.notEstimable[(size_t)i];
    double total = 0;
    for (int32_t i : levels) {
      const std::vector<double> v = tvlRowsCovariance(&run->fit, ef.L + (int64_t)i * p, 1, nullptr);
      // Variances 0.5, 0.25 and 0.25 give raw weights 2, 4 and 4, which become 0.2, 0.4 and 0.4
      // after division by the total. A variance that is not positive makes the weight, and through
      // it the total, missing.
      weights[(size_t)i] = equal ? 1 : (v[0] > 0 ? 1 / v[0] : missing());
      total += weights[(size_t)i];
    }
    // Written as a negation so that a missing total is caught too, along with the zero total of an
    // effect without usable rows.
    if (!(total > 0)) {
      xpmlog(839, 796);
      tvlRaise(s, QOR_RC_WARNING);
      return;
    }
    for (int32_t i : levels) {
      weights[(size_t)i] /= total;
      // The average is kept as a row of coefficients, not as a number, so that a level less the
      // average can be tested like any other difference. The average includes the level itself.
      for (int64_t j = 0; j < p; j++) average[(size_t)j] += weights[(size_t)i] * ef.L[i * p + j];
    }
  }
  // Built over all k rows, including dropped ones: their differences still get a table row, with
  // missing results.
  const std::vector<Pair> pairs = pairsOf(k, d, c);
  std::vector<double> row((size_t)p);
  // Leaves the difference in the shared vector row, so a caller must use it before the next call.
  // When a coefficient row is missing it returns early and row still holds the previous
  // difference.
  auto formRow = [&](const Pair& pr) -> bool {
    if (ef.missingRow[(size_t)pr.minuend] || (pr.subtrahend >= 0 && ef.missingRow[(size_t)pr.subtrahend])) return false;
    const double* b = pr.subtrahend >= 0 ? ef.L + (int64_t)pr.subtrahend * p : average.data();
    for (int64_t j = 0; j < p; j++) row[(size_t)j] = ef.L[pr.minuend * p + j] - b[j];
    int32_t flag = 0;
    // Estimability is judged on the difference itself, because two LS-means that are not estimable
    // can still have an estimable difference.
    tvlEstimability(&run->fit, row.data(), 1, q.singular, &flag);
    return !flag;
  };

  McRequest req;
  // Fields not set below reach the service as zero or null, and the loop over the pairs tests some
  // of these pointers for null.
  std::memset(&req, 0, sizeof req);
  std::vector<McComparisonRecord> results;
  // The request holds plain pointers into these vectors. They are declared outside the adjustment
  // block, and must not be resized once assigned, because the table, the lines and the plot read
  // the request afterwards.
  std::vector<double> means, cov, requestWeights, perRowDf;
  // Pairs and control differences need two usable rows, ANOM only one, and a control whose own row
  // was dropped rules out the adjustment. The unadjusted results are still produced.
  const bool adjusted = q.adjusted && n > (d == -5 ? 0 : 1) && (!control || inRequest[(size_t)c] >= 0);
  if (adjusted) {
    std::vector<double> compact((size_t)n * (size_t)p);
    for (int32_t a = 0; a < n; a++)
      std::memcpy(&compact[(size_t)a * (size_t)p], ef.L + (int64_t)levels[(size_t)a] * p, 8 * (size_t)p);
    // The covariance is a packed lower triangle: element (a, b2) with b2 <= a is at a(a+1)/2 + b2,
    // so (2,1) is cell 4.
    cov = tvlRowsCovariance(&run->fit, compact.data(), n, nullptr);
    means.assign((size_t)n, 0.0);
    for (int32_t a = 0; a < n; a++) {
      // A row that is not estimable keeps its position but goes in with estimate 0 and zero
      // covariances. Its differences are screened later by formRow, not by the service.
      const bool usable = !ef.notEstimable[(size_t)levels[(size_t)a]];
      for (int64_t j = 0; usable && j < p; j++) means[(size_t)a] += compact[(size_t)a * (size_t)p + (size_t)j] * run->fit.b[(size_t)j];
      for (int32_t b2 = 0; b2 <= a; b2++)
        if (!usable || ef.notEstimable[(size_t)levels[(size_t)b2]]) cov[(size_t)a * (a + 1) / 2 + b2] = 0;
    }
    const ParsedStatement* st = q.st;
    req.details = tvlBit(st, kBitReport);
    req.controlVariates = tvlBit(st, kBitCvAdjust);
    req.threaded = tvlBit(st, kBitThreads) && !tvlBit(st, kBitNoThreads) ? 1 : 0;
    req.estimateCount = n;
    // Scratch of the t kernels for more than 64 LS-means.
    req.kernelPool = s->byGroupPool ? s->byGroupPool : qorGcb()->sessionPool;
    req.method = q.adjustCode;
    req.family = d;
    req.sidedness = d == -3 ? 'U' : d == -4 ? 'L' : 'B';
    // The service sees only the compacted rows, so it gets the control's position there, not its
    // level.
    req.controlLevel = control ? inRequest[(size_t)c] : 0;
    req.df = ef.df;
    // Infinite df, either as a floating-point infinity or as the missing value with letter I, are
    // passed on as missing.
    if (std::isinf(ef.df) || qorMissingLetter(ef.df) == 'I') req.df = missing();
    req.covariance = cov.data();
    req.alpha = q.alpha;
    req.equalWeights = 1;
    if (d == -5) {
      requestWeights.resize((size_t)n);
      for (int32_t a = 0; a < n; a++) requestWeights[(size_t)a] = weights[(size_t)levels[(size_t)a]];
      req.averageWeights = requestWeights.data();
      req.equalWeights = 0;
    }
    req.stepdownLogical = -1;
    req.stepdownType = q.stepdownType;
    if (q.stepdownType) {
      tvlStepdownSettings(st, &req);
    }
    // Only this method takes a seed and accuracy settings. The seed goes in from the procedure
    // state and is written back after the call, so the next such adjustment carries on from there.
    if (q.adjustCode == -5) {
      req.seed = (double)s->randomSeed;
      req.accuracy = tvlNum(st, kAcc, 0.005);
      req.eps = tvlNum(st, kEps, 0.01);
      req.sampleOption = tvlNum(st, kNsamp, 0);
      req.timeIncrement = (int32_t)tvlNum(st, kTimeInc, 30);
    }
    req.estimates = means.data();
    req.scale = 1;
    McComparisonRecord blank;
    std::memset(&blank, 0, sizeof blank);
    // Preset to missing so that a comparison the service leaves untouched does not read as a zero
    // result.
    blank.t = blank.lower = blank.estimate = blank.upper = blank.stdErr = blank.adjustedP = missing();
    // Four usable rows give 6 comparisons for all pairs, 4 for ANOM and 3 against a control.
    const int32_t count = d == -1 ? n * (n - 1) / 2 : d == -5 ? n : n - 1;
    results.assign((size_t)std::max(count, 1), blank);
    req.comparisons = results.data();
    // ADJDFE=ROW: each difference's own df (the default df where its own is
    // missing, unless the df are infinite).
    if (q.adjdfeRow && d != -5) {
      perRowDf.assign((size_t)std::max(count, 1), req.df);
      for (const Pair& pr : pairs) {
        // DiffIdx is given the request, so this loop comes after the family, the count and the
        // control position are filled in. Pairs that cannot be formed keep the default df.
        const int32_t at = DiffIdx(&req, inRequest[(size_t)pr.minuend], inRequest[(size_t)pr.subtrahend]);
        if (at < 0 || at >= count || !formRow(pr)) continue;
        tvlLsmTestRow(run, q, row.data(), ef.df, oneSided ? 1 : 0, false, ef.dfMethod);
        perRowDf[(size_t)at] = std::isnan(run->r.denDf) ? req.df : run->r.denDf;
      }
      req.dfPerComparison = perRowDf.data();
    }
    zmclsm(&req);
    if (q.adjustCode == -5) s->randomSeed = (int64_t)req.seed;
    // A failure does not stop the effect. The rows are still written, with their adjusted cells
    // missing, because the loop below checks the status again.
    if (req.status != 0) tvlRaise(s, req.status);
  }

  const char* name = ef.x->name ? ef.x->name : "";
  std::string adjustment;
  if (q.diffs && adjusted) {
    // Has to follow the service call, since the name depends on the covariance class that the call
    // reports.
    const int32_t N = adjustmentName(req.method, d, req.correlationClass, q.stepdownType, q.cl);
    adjustment = tvlCatalogText(N, "");
  }
  // The cell has a fixed width, is padded with blanks and has no terminator. Blanking it first
  // removes the longer name of an earlier effect, and a name that does not fit is cut.
  std::fill(run->adjustText.begin(), run->adjustText.end(), ' ');
  std::memcpy(run->adjustText.data(), adjustment.data(), std::min(adjustment.size(), run->adjustText.size()));
  std::memcpy(run->tailsText.data(), oneSided ? "Upper" : "Both ", 5);
  std::memcpy(run->anomText.data(), d == -5 ? "Yes" : "No ", 3);
  // The plot of the differences takes each difference's limits (the
  // adjusted ones when adjusted), also when no Diffs table is asked for.
  const bool table = q.diffs;
  bool plot = q.plots.differences() && !ef.slice;
  if (plot && d == -5) {
    // The ANOM plot's reference line is the average's estimate.
    int32_t flag = 0;
    tvlEstimability(&run->fit, average.data(), 1, q.singular, &flag);
    if (flag) {
      xpmlog(839, 1281, ef.x && ef.x->name ? ef.x->name : "");
      plot = false;
    }
  }
  if (!table && !plot) {
    if (q.lines) linesOf(run, q, ef, adjusted ? &req : nullptr, inRequest, formRow, row, adjustment);
    return;
  }
  // A plot needs limits even if the statement asks for none. They are then computed for the plot
  // and blanked before the table row is written.
  const bool limits = q.cl || plot;
  std::vector<double> plotLimits;
  // Sized by all k levels rather than the usable ones, because the plot finds its limits by level.
  // A diffogram of 4 levels has 6 pairs and so 12 cells; those of differences that are not
  // estimable stay missing.
  if (plot) plotLimits.assign((size_t)(2 * std::max(d == -1 ? k * (k - 1) / 2 : k, 1)), missing());

  // An open table belongs to the caller: rows are added to it, but it is neither set up nor closed
  // here.
  TvlTableBuilder* b = ef.openTable ? ef.openTable : tvlMainBuilder(s);
  if (table && !ef.openTable) {
    if (u.adjusted) {
      const std::string title =
          tvlCatalogText(662, name) + ";" + tvlCatalogText(q.stepdownType && q.cl ? 622 : 620, "") + " " + adjustment;
      const std::string label = tvlCatalogText(807, "");
      tvltsu(b, label.c_str(), (int64_t)label.size(), "Diffs", -1);
      tvltds(b, "Title", title.c_str(), (int64_t)title.size());
    } else {
      const std::string label = tvlCatalogText(662, name);
      tvltsu(b, label.c_str(), (int64_t)label.size(), "Diffs", -1);
    }
    // Columns are bound to cells of run by address. Each pass of the loop below therefore fills
    // the cells first and calls tvltput last.
    tvltas(b, u.effectWidth, run->effectText.data(), 236, "Effect");
    tvlLsmLevelColumns(run, b, ef.x, false);
    tvlLsmLevelColumns(run, b, ef.x, true);
    tvlLsmMarginColumns(run, b);
    tvlLsmDiffColumns(run, b);
    tvltsvi(b, "printeffect", 0);
    tvltsvi(b, "FirstSpace", 1);
    tvltini(b);
    tvltout(b, "Anvo.Tarnvel.Diffs");
  }
  for (const Pair& pr : pairs) {
    auto levelOf = [&](int32_t i) { return ef.levelOf.empty() ? i : ef.levelOf[(size_t)i]; };
    // The average has no level, so level 0 stands in to fill the cells, and its texts are replaced
    // by Avg just below.
    tvlLsmNames(run, ef.effect, levelOf(pr.second >= 0 ? pr.second : 0), true);
    if (pr.second < 0) {
      const LevelizeModel* m = s->levelizer.model;
      for (int32_t cv = 0; cv < ef.x->classCount; cv++) {
        char* cell = run->secondText.data() + (int64_t)ef.x->classVars[cv] * run->slotWidth;
        std::memset(cell, ' ', (size_t)run->slotWidth);
        // Each CLASS variable owns one slot of slotWidth characters, so a slot narrower than three
        // takes a shortened text.
        std::memcpy(cell, "Avg", (size_t)std::min(3, run->slotWidth));
      }
      (void)m;
    }
    tvlLsmNames(run, ef.effect, levelOf(pr.first), false);
    // Comes after both name calls, which would otherwise write the slicing variables' texts back.
    for (int32_t v = 0; ef.slice && v < ef.slice->classCount; v++) {
      const int64_t at = (int64_t)ef.slice->classVars[v] * run->slotWidth;
      std::memset(run->levelText.data() + at, ' ', (size_t)run->slotWidth);
      std::memset(run->secondText.data() + at, ' ', (size_t)run->slotWidth);
    }
    const bool estimable = formRow(pr);
    if (estimable) tvlLsmTestRow(run, q, row.data(), ef.df, oneSided ? 1 : 0, limits, ef.dfMethod);
    else SetKTLissing(&r);
    // These cells outlive the row, so without the reset a difference that has no adjusted result
    // would show the one before it.
    run->adjp = run->adjLower = run->adjUpper = missing();
    if (adjusted && estimable && req.status == 0) {
      const int32_t j = pr.subtrahend >= 0 ? inRequest[(size_t)pr.subtrahend] : -1;
      const int32_t at = d == -5 ? inRequest[(size_t)pr.minuend] : DiffIdx(&req, inRequest[(size_t)pr.minuend], j);
      if (at >= 0 && at < req.comparisonCount) {
        run->adjp = req.adjustedP ? req.adjustedP[at] : results[(size_t)at].adjustedP;
        // With df per comparison each row has its own critical value; otherwise one value serves
        // the whole family.
        const double crit = req.dfPerComparison ? (req.criticalValues ? req.criticalValues[at] : missing())
                                                : req.criticalValue;
        if (limits && !std::isnan(r.stdErr) && !std::isnan(crit)) {
          // Estimate 3 with standard error 0.5 and critical value 2.4 gives 1.8 to 4.2; a
          // one-sided kind keeps 1.8 and has no finite upper limit.
          run->adjLower = r.estimate - r.stdErr * crit;
          run->adjUpper = oneSided ? qorPlusInfinity() : r.estimate + r.stdErr * crit;
        }
      }
    }
    if (plot && estimable) {
      // Per pair i < j for the diffogram, per level otherwise; kind -4 is
      // the control less the level, shown as the level less the control.
      const int32_t i = pr.first, j = pr.second;
      // With k = 4 the pair (1,3) lands at 4 - 1 + 1 = 4, the fifth pair in the order of pairsOf.
      const int32_t at = d == -1 ? i * k - i * (i + 1) / 2 + (j - i - 1) : d == -4 ? j : i;
      const double big = qorGcb()->largestDouble;
      double lo = adjusted ? run->adjLower : r.lower, hi = adjusted ? run->adjUpper : r.upper;
      if (d == -4) {
        // Turning the difference round swaps and negates its limits: a lower limit of 0.4 for
        // control less level becomes an upper limit of -0.4 for level less control. The open side
        // gets the largest double, not an infinity.
        hi = std::isnan(lo) ? missing() : -lo;
        lo = -big;
      } else if (d == -3) {
        hi = big;
      }
      plotLimits[(size_t)(2 * at)] = lo;
      plotLimits[(size_t)(2 * at + 1)] = hi;
    }
    // Must stay after the plot has copied its limits and before the odds ratio limits and the
    // table row are formed.
    if (!q.cl) r.alpha = r.lower = r.upper = run->adjLower = run->adjUpper = missing();
    run->oddsRatio = run->lowerOR = run->upperOR = run->adjLowerOR = run->adjUpperOR = missing();
    if (estimable && q.oddsRatio) {
      run->oddsRatio = tvlExpEstimate(r.estimate);
      if (q.cl) {
        run->lowerOR = tvlExpLimit(r.lower);
        run->upperOR = tvlExpLimit(r.upper);
        run->adjLowerOR = tvlExpLimit(run->adjLower);
        run->adjUpperOR = tvlExpLimit(run->adjUpper);
      }
    }
    if (table) tvltput(b);
  }
  if (table && !ef.openTable) tvltcls(b);
  // Runs after the last row is written, since linesOf reuses both row and the shared record.
  if (q.lines) linesOf(run, q, ef, adjusted ? &req : nullptr, inRequest, formRow, row, adjustment);
  if (plot) {
    TvlLsmPlotData data;
    data.kind = d == -5 ? 20 : d == -1 ? 21 : 22;
    data.family = d;
    data.controlLevel = c;
    data.estimates = ef.plotMeans.data();
    data.limits = plotLimits.data();
    // The plot gets the adjustment only when the service succeeded. This pointer and the limits
    // refer to locals, so they are valid only during the call.
    data.adjustment = adjusted && req.status == 0 ? &req : nullptr;
    tvllsmg(s, data, q, ef);
  }
}

void tvlLsmDiffColumns(LsmRun* run, TvlTableBuilder* b) {
  TvlInference& r = run->r;
  // Columns follow the summary of the whole call, not one statement, so a statement without limits
  // still has these columns, filled with missing values.
  const LsmSummary& u = run->sum;
  tvltad(b, &r.estimate, 237, "Estimate");
  tvltad(b, &r.stdErr, 238, "StdErr");
  tvltad(b, &r.denDf, 239, "DF");
  tvltad(b, &r.statistic, 240, "tValue");
  // The width must match the five characters copied into the cell for each effect, as the width of
  // AnomDiff must match its three.
  if (u.tails) tvltas(b, 5, run->tailsText.data(), 674, "Tails");
  tvltad(b, &r.probStatistic, u.firstSidedness == 1 ? 676 : 241, "Probt");
  if (u.adjusted) {
    // Width and address are both taken when the column is bound, so adjustText must not be resized
    // while the table is open.
    tvltas(b, (int32_t)run->adjustText.size(), run->adjustText.data(), 668, "Adjustment");
    tvltad(b, &run->adjp, 670, "Adjp");
  }
  if (u.oddsRatio) tvltad(b, &run->oddsRatio, 904, "OddsRatio");
  if (u.cl) {
    tvltad(b, &r.alpha, 242, "Alpha");
    tvltad(b, &r.lower, 243, "Lower");
    tvltad(b, &r.upper, 244, "Upper");
    if (u.adjusted) {
      tvltad(b, &run->adjLower, 671, "AdjLower");
      tvltad(b, &run->adjUpper, 672, "AdjUpper");
    }
    if (u.oddsRatio) {
      tvltad(b, &run->lowerOR, 902, "LowerOR");
      tvltad(b, &run->upperOR, 903, "UpperOR");
      if (u.adjusted) {
        tvltad(b, &run->adjLowerOR, 905, "AdjLowerOR");
        tvltad(b, &run->adjUpperOR, 906, "AdjUpperOR");
      }
    }
  }
  if (u.anom) tvltas(b, 3, run->anomText.data(), 659, "AnomDiff");
}
