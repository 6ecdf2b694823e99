// tvllsm: the LSMEANS statements of a BY group. A first pass reads and
// checks every statement; then, statement by statement and effect by
// effect, the LS-means coefficients, the LSMeans table with its mean-scale
// and odds columns, the test of equal LS-means and the differences.
#include "postfit/tvl_lsm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "tables/tvl_graph_builder.h"

#include "state/tvl_stages.h"
#include "links/tvl_links.h"
#include "names/tvl_names.h"
#include "tables/tvl_builder_setup.h"
#include "tables/tvl_table_columns.h"
#include "state/tvl_requests.h"
#include "parse/tvl_requests.h"
#include "state/tvl_step.h"
#include "qor/runtime/data_set_text.h"
#include "qor/dataset.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/model_building.h"
#include "qor/hypotheses/lsmeans_coefficients.h"
#include "qor/parsed_statement.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor/vep.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"

namespace {

// Slots and flags of the LSMEANS statement.
enum : int { kEffects = 1, kSingular = 3, kDf = 4, kAlpha = 5, kDiffKinds = 7, kStepdownType = 56 };
enum : int { kBitE = 1, kBitDiff = 2, kBitCl = 3, kBitObsMargins = 4, kBitCov = 8, kBitCorr = 9, kBitIlink = 13, kBitLines = 14,
             kBitOddsRatio = 15, kBitOdds = 16, kBitFtest = 18, kBitChiSq = 19 };
// ADJUST= as the grammar codes it.
enum : int { kTukey = 1, kDunnett = 7, kNelson = 8, kNone = 9 };
// PLOTS= of the statement: the kinds, the difference plot's and the mean
// plot's options, and the SLICEBY= and PLOTBY= effects.
enum : int { kBitAnomPlot = 21, kBitDiffPlot = 22, kBitControlPlot = 23, kBitMeanPlot = 24, kBitPlotsNone = 25,
             kBitPlotsAll = 26, kBitAbs = 82, kBitNoAbs = 83, kBitCenter = 84, kBitNoLines = 85, kBitMeanCl = 86, kBitMeanBand = 87,
             kBitMeanJoin = 88, kBitMeanAsc = 89, kBitMeanDesc = 90, kBitMeanIlink = 91 };
enum : int { kSliceBy = 30, kPlotBy = 31 };

// The DF= and estimability checks below recognise this value with std::isnan, so an option left
// out must reach them as this NaN and not as zero.
inline double missing() { return qorMissing(); }

// readRequest turns ODDS and ODDSRATIO off for any link code other than these two.
bool logitLink(const TvlProcState* s) { return s->linkCode == 2 || s->linkCode == 11; }

// The difference kind from DIFF= and ADJUST=, with the messages of a kind
// the adjustment overrides.
void resolveDiffKind(LsmRequest* q) {
  // Reads q->state, q->adjdfeRow and q->lines, so readRequest must fill those first. The resulting
  // kinds are negative: -5 is Nelson's comparison with the average, and -3 and -4 are the
  // one-sided ones.
  ParsedStatement* st = q->st;
  // ADJUST=NONE counts as given but not as an adjustment, hence the separate tests against kNone
  // below.
  const bool adjustGiven = tvlHas(st, TVL_S_ADJUST);
  const int32_t a = adjustGiven ? (int32_t)tvlNum(st, TVL_S_ADJUST, 0) : 0;
  // The parser keeps the kinds as their negative codes.
  const int32_t code = tvlCount(st, kDiffKinds) > 0 ? (int32_t)tvlItem(st, kDiffKinds, 0) : 0;
  // Brings either sign to the negative form: 2 and -2 both give -2, and 0 still means that DIFF=
  // named no kind.
  const int32_t given = code > 0 ? -code : code;
  // ADJUST= implies differences, unless it is for the SLICEDIFF= differences alone.
  q->diffs = tvlBit(st, kBitDiff) ||
             (((adjustGiven && a != kNone) || tvlBit(st, TVL_SB_STEPDOWN)) && !tvlListGiven(st, TVL_L_SLICEDIFF));
  q->adjusted = adjustGiven && a != kNone;
  q->adjustCode = q->adjusted ? tvlAdjustMethod(a, 0) : -6;
  // STEPDOWN: refused with NELSON (637) and under Satterthwaite or
  // Kenward-Roger df without ADJDFE=ROW (635); without ADJUST= it steps down
  // Bonferroni's adjustment.
  if (tvlBit(st, TVL_SB_STEPDOWN)) {
    // A refused STEPDOWN leaves stepdownType alone, and an adjustment named by ADJUST= still
    // applies.
    if (a == kNelson) {
      xpmlog(839, 637);
      tvlRaise(q->state, QOR_RC_WARNING);
    } else if (q->state->ddfMethod >= 4 && !q->adjdfeRow) {
      xpmlog(839, 635);
      tvlRaise(q->state, QOR_RC_WARNING);
    } else {
      // Only 2 selects the second type; a missing or any other value falls back to 1.
      q->stepdownType = (int32_t)tvlNum(st, kStepdownType, 1) == 2 ? 2 : 1;
      // Must come before adjusted is set to true, because the old value tells whether ADJUST=
      // already supplied a code that has to be kept.
      if (!q->adjusted) q->adjustCode = -1;
      q->adjusted = true;
    }
  }
  // LINES without differences still needs the all-pairs kind -1, since readRequest drops LINES for
  // any other kind.
  if (!q->diffs) {
    if (q->lines) q->diffKind = -1;
    return;
  }
  // An adjustment can only show certain kinds, so it wins over DIFF=. With Dunnett, -3 stays -3
  // but -1 becomes -2 with message 654; with Tukey, -3 becomes -1 with message 653. When no kind
  // was named, the adjustment's own default is taken silently.
  int32_t d = given != 0 ? given : -1;
  if (q->adjusted) {
    if (given == 0) {
      d = a == kDunnett ? -2 : a == kNelson ? -5 : -1;
    } else if (a == kNelson && d != -5) {
      xpmlog(839, 641);
      d = -5;
    } else if (a == kTukey && d != -1) {
      xpmlog(839, 653);
      d = -1;
    } else if (a == kDunnett && (d == -1 || d == -5)) {
      xpmlog(839, 654);
      d = -2;
    }
  }
  q->diffKind = d;
}

int32_t matchEffect(const TvlProcState* s, const EffectSpec* parsed);

// A SLICEBY= or PLOTBY= effect of the mean plot, or null.
const LevelizeEffect* plotEffect(const TvlProcState* s, const ParsedStatement* st, int slot) {
  // Only the first effect of the list is looked at; an empty list and an effect that matches
  // nothing in the model both give null.
  if (tvlCount(st, slot) <= 0) return nullptr;
  const EffectSpec* const* parsed = tvlPointers<EffectSpec>(st, slot);
  const int32_t e = parsed ? matchEffect(s, parsed[0]) : -1;
  // The pointer goes into the model's effect array, so the same effect named twice yields equal
  // pointers; readPlots relies on that when it compares PLOTBY= with SLICEBY=.
  return e >= 0 ? &s->levelizer.model->effects[e] : nullptr;
}

bool shareVariable(const LevelizeEffect* a, const LevelizeEffect* b) {
  // Compares indexes of CLASS variables, so two different effects overlap as soon as they have one
  // variable in common: A*B and B*C share B.
  for (int32_t i = 0; i < a->classCount; i++)
    for (int32_t j = 0; j < b->classCount; j++)
      if (a->classVars[i] == b->classVars[j]) return true;
  return false;
}

// Whether the output layer draws graphs (the run may turn them off).
bool graphicsOn(TvlProcState* s) { return tvlGraphicsOn(s); }

// The plots a statement asks for, by its PLOTS= option or the procedure's:
// the kinds named (the mean plot and the plot that suits the differences
// when ALL or none is named), each difference plot only with a difference
// kind it can show (638, 639, 642 once per call).
void readPlots(TvlProcState* s, LsmRequest* q, int32_t* noted) {
  // Has to run after resolveDiffKind, because it tests the difference kind and may also fill it
  // in.
  ParsedStatement* st = q->st;
  const TvlPlotRequest* pr = s->plotRequest;
  const bool own = tvlBit(st, TVL_LB_PLOTS) &&
                   (!tvlBit(st, kBitPlotsNone) || tvlBit(st, kBitAnomPlot) || tvlBit(st, kBitDiffPlot) ||
                    tvlBit(st, kBitControlPlot) || tvlBit(st, kBitMeanPlot) || tvlBit(st, kBitPlotsAll));
  const bool procedure = pr && (pr->anom || pr->diff || pr->control || pr->mean);
  if (!s->graphicsAvailable || (!own && !procedure) || !graphicsOn(s)) return;
  LsmRequest::Plots& p = q->plots;
  bool anom, diff, control, mean, all;
  if (own) {
    anom = tvlBit(st, kBitAnomPlot);
    diff = tvlBit(st, kBitDiffPlot);
    control = tvlBit(st, kBitControlPlot);
    mean = tvlBit(st, kBitMeanPlot);
    all = tvlBit(st, kBitPlotsAll);
    p.meanCl = tvlBit(st, kBitMeanCl);
    p.meanBand = tvlBit(st, kBitMeanBand);
    p.meanJoin = tvlBit(st, kBitMeanJoin);
    p.meanIlink = tvlBit(st, kBitMeanIlink);
    p.sortOrder = tvlBit(st, kBitMeanAsc) ? 1 : tvlBit(st, kBitMeanDesc) ? 2 : 0;
    // Absolute differences are the default; when both ABS and NOABS are set, ABS wins.
    p.abs = tvlBit(st, kBitAbs) || !tvlBit(st, kBitNoAbs);
    p.noLines = tvlBit(st, kBitNoLines);
    // NOLINES implies centering, so noLines must be assigned on the line before.
    p.center = tvlBit(st, kBitCenter) || p.noLines;
  } else {
    anom = pr->anom;
    diff = pr->diff;
    control = pr->control;
    mean = pr->mean;
    all = pr->all;
    p.meanCl = pr->meanCl;
    p.meanBand = pr->meanClBand;
    p.meanJoin = pr->meanConnect;
    p.meanIlink = pr->meanIlink;
    p.sortOrder = pr->meanSort;
    p.abs = pr->diffAbs;
    p.center = pr->diffCenter;
    p.noLines = pr->diffNoLines;
  }
  // A reference on purpose: a plot accepted while the kind is still 0 sets the statement's kind
  // for the later steps. If DIFFPLOT and CONTROLPLOT are both named without DIFF=, the first turns
  // 0 into -1, and the second then fails its test and logs 638.
  int32_t& d = q->diffKind;
  if (all || !(anom || diff || control || mean)) {
    mean = true;
    // Without differences the default selection adds nothing beyond the mean plot. With them
    // exactly one difference plot is chosen, so the kind tests below accept it.
    if (q->diffs) {
      anom = d == -5;
      control = d == -2 || d == -3 || d == -4;
      diff = !anom && !control;
    }
  }
  // The bits 1, 2 and 4 in *noted stand for messages 639, 638 and 642. The caller keeps the
  // variable across statements, so a later statement with the same conflict stays silent.
  auto once = [&](int32_t bit, int32_t number) {
    if (!(*noted & bit)) xpmlog(839, number);
    *noted |= bit;
  };
  if (diff) {
    if (d == 0 || d == -1) d = -1, p.diff = true;
    else once(1, 639);
  }
  if (control) {
    if (d == 0 || d == -2 || d == -3 || d == -4) {
      if (d == 0) d = -2;
      p.control = true;
    } else {
      once(2, 638);
    }
  }
  if (anom) {
    if (d == 0 || d == -5) d = -5, p.anom = true;
    else once(4, 642);
  }
  if (!mean) return;
  p.mean = true;
  // CL on the statement carries over to the mean plot, unless the plot options already chose
  // limits or a band.
  if (q->cl && !p.meanCl && !p.meanBand) p.meanCl = true;
  // SLICEBY= and PLOTBY=: CLASS effects, PLOTBY= only beside a SLICEBY= of
  // other variables.
  const LevelizeEffect* slice = plotEffect(s, st, kSliceBy);
  // Both effects are read from the statement even when the plot request came from the procedure.
  const LevelizeEffect* by = plotEffect(s, st, kPlotBy);
  // An effect with a continuous variable gives up the mean plot only; difference plots accepted
  // above stay in place.
  if (slice && slice->contCount > 0) {
    xpmlog(839, 716);
    p.mean = false;
    return;
  }
  if (by && by->contCount > 0) {
    xpmlog(839, 717);
    p.mean = false;
    return;
  }
  // The outcomes differ: PLOTBY= alone or equal to SLICEBY= is ignored and the mean plot is still
  // drawn, while a partial overlap such as SLICEBY=A with PLOTBY=A*B cancels the mean plot.
  if (by && !slice) {
    xpmlog(839, 718);
    by = nullptr;
  } else if (by && by == slice) {
    xpmlog(839, 719);
    by = nullptr;
  } else if (by && shareVariable(by, slice)) {
    xpmlog(839, 720);
    p.mean = false;
    return;
  }
  // Borrowed pointers into the model's effects; the request does not own them.
  p.sliceBy = slice;
  p.plotBy = by;
}

// The order of steps matters: adjdfeRow and lines are set before resolveDiffKind, cl before
// readPlots, and LINES is checked last against the final kind. The pointer arguments are the
// caller's memory of messages already written, so each appears once for the whole set of
// statements.
LsmRequest readRequest(TvlProcState* s, ParsedStatement* st, bool* linesNoted, bool* oddsNoted,
                       bool* stepdownClNoted, int32_t* plotsNoted) {
  LsmRequest q;
  q.st = st;
  q.state = s;
  q.adjdfeRow = (int32_t)tvlNum(st, TVL_S_ADJDFE, 0) == TVL_ADJDFE_ROW;
  q.printE = tvlBit(st, kBitE);
  q.obsMargins = tvlBit(st, kBitObsMargins);
  q.byLevel = tvlBit(st, TVL_LB_BYLEVEL);
  q.cov = tvlBit(st, kBitCov);
  q.corr = tvlBit(st, kBitCorr);
  q.ilink = tvlBit(st, kBitIlink);
  q.lines = tvlBit(st, kBitLines);
  q.ftest = tvlBit(st, kBitFtest);
  q.ftestChiSq = q.ftest && tvlBit(st, kBitChiSq);
  const double alpha = tvlNum(st, kAlpha, missing());
  // A given ALPHA= from 0 to 1 asks for limits by itself, but only a value strictly inside becomes
  // the level. ALPHA=0.1 gives limits at 0.1, ALPHA=0 gives limits at 0.05, and a missing value
  // fails both comparisons, leaving CL to decide.
  q.cl = tvlBit(st, kBitCl) || (alpha >= 0 && alpha <= 1);
  q.alpha = alpha > 0 && alpha < 1 ? alpha : 0.05;
  q.df = tvlNum(st, kDf, missing());
  q.singular = tvlNum(st, kSingular, 1e-4);
  resolveDiffKind(&q);
  readPlots(s, &q, plotsNoted);
  // The message does not switch anything off; both the step-down type and the limits stay in the
  // request.
  if (q.stepdownType && q.cl && !*stepdownClNoted) {
    xpmlog(839, 636);
    *stepdownClNoted = true;
  }
  if (q.lines && q.diffKind != -1) {
    if (!*linesNoted) xpmlog(839, 645);
    *linesNoted = true;
    q.lines = false;
  }
  q.odds = tvlBit(st, kBitOdds);
  // The procedure's own option turns odds ratios on for every LSMEANS statement, so message 721
  // can come from there as well.
  q.oddsRatio = tvlBit(st, kBitOddsRatio) || (s->procStatement && tvlBit(s->procStatement, TVL_PB_ODDSRATIO));
  if ((q.odds || q.oddsRatio) && !logitLink(s)) {
    if (!*oddsNoted) xpmlog(839, 721);
    *oddsNoted = true;
    q.odds = q.oddsRatio = false;
  }
  return q;
}

int32_t matchEffect(const TvlProcState* s, const EffectSpec* parsed) {
  int32_t first = -1, count = 0;
  // An effect specification may match several model effects; the first is used. A null
  // specification, a failed match and a count of zero all give -1, which callers must test before
  // indexing the effects.
  if (!parsed || !zlevMatchKTLEfToEf(parsed, s->levelizer.model, nullptr, &first, &count) || count < 1) return -1;
  return first;
}

EffectSpec* const* listedEffects(const ParsedStatement* st) { return tvlPointers<EffectSpec>(st, kEffects); }

// The first pass: every statement's request and what the tables show.
void readStatements(LsmRun* run) {
  // The summary is the union over all statements, and the tables take their columns from it. One
  // statement with CL therefore gives every LSMeans table the limit columns, and statements
  // without CL write missing values there.
  TvlProcState* s = run->s;
  const LevelizeModel* m = s->levelizer.model;
  bool linesNoted = false, oddsNoted = false, stepdownClNoted = false;
  int32_t plotsNoted = 0;
  for (int32_t i = 0; s->lsmRequest && i < s->lsmRequest->count; i++) {
    LsmRequest q =
        readRequest(s, s->lsmRequest->statements[i], &linesNoted, &oddsNoted, &stepdownClNoted, &plotsNoted);
    LsmSummary& u = run->sum;
    u.cl = u.cl || q.cl;
    u.ilink = u.ilink || q.ilink;
    u.odds = u.odds || q.odds;
    // Odds ratios belong to differences, so the option adds columns only if the statement has DIFF
    // or SLICEDIFF differences.
    u.oddsRatio = u.oddsRatio || (q.oddsRatio && (q.diffs || tvlListGiven(q.st, TVL_L_SLICEDIFF)));
    const bool sliceDiffs = tvlListGiven(q.st, TVL_L_SLICEDIFF);
    u.adjusted = u.adjusted || ((q.diffs || sliceDiffs) && q.adjusted);
    u.anom = u.anom || (q.diffs && q.diffKind == -5);
    u.ftestChiSq = u.ftestChiSq || q.ftestChiSq;
    u.at = u.at || tvlBit(q.st, TVL_LB_AT);
    u.margins = u.margins || q.obsMargins || q.byLevel;
    u.byLevel = u.byLevel || q.byLevel;
    if (q.diffs) {
      // Records whether statements mix one-sided and two-sided differences. Kinds -1 then -3 give
      // 2 followed by 1, which sets tails; -3 then -4 are both 1 and do not.
      const int32_t sided = q.diffKind == -3 || q.diffKind == -4 ? 1 : 2;
      if (u.firstSidedness == 0) u.firstSidedness = sided;
      else if (u.firstSidedness != sided) u.tails = true;
    }
    EffectSpec* const* effects = listedEffects(q.st);
    for (int32_t k = 0; effects && k < tvlCount(q.st, kEffects); k++) {
      const int32_t e = matchEffect(s, effects[k]);
      if (e < 0) continue;
      const LevelizeEffect& x = m->effects[e];
      u.effectWidth = std::max<int32_t>(u.effectWidth, x.name ? (int32_t)std::strlen(x.name) : 1);
      // The widest effect sets the number of columns: effects of 3 and 5 levels under COV give 5
      // columns for every table.
      if (q.cov) u.covColumns = std::max(u.covColumns, x.levelCount);
      if (q.corr) u.corrColumns = std::max(u.corrColumns, x.levelCount);
    }
    run->requests.push_back(q);
  }
}

// The Margins and ByLevel cells of a statement.
void marginCells(LsmRun* run, const LsmRequest& q) {
  const std::string text = q.obsMargins || q.byLevel ? qorDataSetText(run->s->inputData) : std::string("Balanced");
  // The cell still holds the previous statement's text, so it is blanked before a possibly shorter
  // text is copied in.
  std::fill(run->marginsText.begin(), run->marginsText.end(), ' ');
  std::memcpy(run->marginsText.data(), text.data(), std::min(text.size(), run->marginsText.size()));
  // Both literals are padded to the 8 characters of the cell, so "No" fully replaces an earlier
  // "Yes".
  std::memcpy(run->byLevelText.data(), q.byLevel ? "Yes     " : "No      ", 8);
}

// The covariate values of a statement (the means, the AT values in their
// place) and the products of each effect's covariates; false when an AT
// variable is not a continuous variable of the model (657) or the variables
// and values do not pair up (1019): the statement is skipped.
bool statementCovariates(LsmRun* run, const LsmRequest& q) {
  const LevelizeModel* m = run->s->levelizer.model;
  // Starting again from the means keeps the AT values of one statement out of the next.
  run->atCells = run->means;
  if (!tvlAtCovariates(run->s, q.st, TVL_LB_AT, "LSMEANS", &run->atCells)) return false;
  run->products = tvlCovariateProducts(m, run->atCells);
  return true;
}

// The mean-scale and odds cells of the record's estimate.
void scaleCells(LsmRun* run, const LsmRequest& q, bool estimable) {
  // Works from the estimate and limits now in the shared record, so it must be called after the
  // row's test and before the row is written.
  TvlInference& r = run->r;
  // Cleared first because the cells are bound to the table and would otherwise repeat the previous
  // row's odds.
  run->odds = run->lowerOdds = run->upperOdds = missing();
  if (run->sum.ilink) {
    // The columns exist when any statement has ILINK. A statement without it, or a row that is not
    // estimable, gets missing values on the line below.
    tvlmust(run->s, &r, estimable && q.ilink ? 1 : 0, q.cl ? 1 : 0);
    if (!(estimable && q.ilink)) r.meanEstimate = r.meanStdErr = r.meanLower = r.meanUpper = missing();
  }
  if (!estimable || !q.odds) return;
  run->odds = tvlExpEstimate(r.estimate);
  if (q.cl) {
    run->lowerOdds = tvlExpLimit(r.lower);
    run->upperOdds = tvlExpLimit(r.upper);
  }
}

// The LSMeans table of one effect.
void lsmeansTable(LsmRun* run, const LsmRequest& q, LsmEffect& ef) {
  // Columns are bound to the addresses of cells in the run, and each tvltput writes what those
  // cells hold at that moment. The bound vectors must not be resized between binding and tvltcls.
  TvlProcState* s = run->s;
  const LsmSummary& u = run->sum;
  TvlInference& r = run->r;
  const int64_t p = run->fit.p;
  const char* name = ef.x->name ? ef.x->name : "";
  TvlTableBuilder* b = tvlMainBuilder(s);
  const std::string label = tvlCatalogText(660, name);
  tvltsu(b, label.c_str(), (int64_t)label.size(), "LSMeans", -1);
  tvltas(b, u.effectWidth, run->effectText.data(), 236, "Effect");
  tvlLsmLevelColumns(run, b, ef.x, false);
  tvlLsmMarginColumns(run, b);
  const LevelizeModel* m = s->levelizer.model;
  // With AT in any statement, every table shows all continuous variables; a statement without AT
  // shows their means.
  for (int32_t i = 0; u.at && i < m->contCount; i++) {
    const QorVarDesc* d = m->contVars[i].hostVar;
    if (!d) continue;
    const std::string name(d->name, (size_t)d->nameLength);
    tvltadg(b, &run->atCells[(size_t)i], name.c_str(), (int64_t)name.size(), 0, name.c_str(), "AtVar");
  }
  tvltad(b, &r.estimate, 237, "Estimate");
  tvltad(b, &r.stdErr, 238, "StdErr");
  tvltad(b, &r.denDf, 239, "DF");
  tvltad(b, &r.statistic, 240, "tValue");
  tvltad(b, &r.probStatistic, 241, "Probt");
  if (u.ilink) {
    tvltad(b, &r.meanEstimate, 682, "Mu");
    tvltad(b, &r.meanStdErr, 683, "StdErrMu");
  }
  if (u.odds) tvltad(b, &run->odds, 897, "Odds");
  if (u.cl) {
    tvltad(b, &r.alpha, 242, "Alpha");
    tvltad(b, &r.lower, 243, "Lower");
    tvltad(b, &r.upper, 244, "Upper");
    if (u.ilink) {
      tvltad(b, &r.meanLower, 684, "LowerMu");
      tvltad(b, &r.meanUpper, 685, "UpperMu");
    }
    if (u.odds) {
      tvltad(b, &run->lowerOdds, 895, "LowerOdds");
      tvltad(b, &run->upperOdds, 896, "UpperOdds");
    }
  }
  tvlCovCorrColumns(b, &run->covCells, &run->corrCells);
  tvltsvi(b, "printeffect", 0);
  tvltsvi(b, "printatvar", tvlBit(q.st, TVL_LB_AT) ? 1 : 0);
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.LSMeans");
  std::vector<double> cov, corr;
  // The correlations are derived from the covariances, so CORR alone needs this matrix too;
  // without COV its own cells are still not filled from it.
  if (q.cov || q.corr) cov = tvlRowsCovariance(&run->fit, ef.L, ef.k, &ef.missingRow);
  if (q.corr) corr = tvlToCorrelation(cov, ef.k);
  // The mean plot shows the means (on the mean scale with ILINK) and their
  // limits; the plots of differences the LS-means.
  const LsmRequest::Plots& plots = q.plots;
  const bool plotLimits = plots.mean && (plots.meanCl || plots.meanBand);
  const bool plotMu = plots.mean && (q.ilink || plots.meanIlink);
  // Starts out missing, so levels that are not estimable keep their place in the plot data without
  // a value.
  ef.plotMeans.assign((size_t)ef.k, missing());
  if (plots.mean) {
    ef.shownMeans.assign((size_t)ef.k, missing());
    // Limits are stored in pairs: level i has its lower limit at 2i and its upper at 2i+1, so
    // level 3 uses entries 6 and 7.
    ef.shownLimits.assign((size_t)(2 * ef.k), missing());
  }
  for (int32_t i = 0; i < ef.k; i++) {
    tvlLsmNames(run, ef.effect, i, false);
    const bool estimable = !ef.notEstimable[(size_t)i];
    // Limits are also computed when only the mean plot wants them; they are taken out of the
    // table's cells again further down.
    if (estimable) tvlLsmTestRow(run, q, ef.L + (int64_t)i * p, ef.df, 0, q.cl || plotLimits, ef.dfMethod);
    else SetKTLissing(&r);
    if (estimable) ef.plotMeans[(size_t)i] = r.estimate;
    if (estimable && plots.mean) {
      double e = r.estimate, lo = r.lower, hi = r.upper;
      if (plotMu) {
        // Converts the limits as well only if the plot shows them. The link-scale estimate was
        // already saved in plotMeans, which the difference plots use.
        tvlmust(s, &r, 1, plotLimits ? 1 : 0);
        e = r.meanEstimate;
        lo = r.meanLower;
        hi = r.meanUpper;
      }
      ef.shownMeans[(size_t)i] = e;
      if (plotLimits) {
        ef.shownLimits[(size_t)(2 * i)] = lo;
        ef.shownLimits[(size_t)(2 * i + 1)] = hi;
      }
    }
    // Must follow the copy into shownLimits: limits computed just for the plot would otherwise
    // appear in a table whose statement did not ask for CL.
    if (!q.cl) r.alpha = r.lower = r.upper = missing();
    scaleCells(run, q, estimable);
    tvlWriteCovCorr(run->covCells, cov, q.cov, ef.k, i, ef.notEstimable);
    tvlWriteCovCorr(run->corrCells, corr, q.corr, ef.k, i, ef.notEstimable);
    tvltput(b);
  }
  tvltcls(b);
  if (plots.mean) {
    // The plot data only points into the effect's vectors, so it is valid as long as the effect
    // is.
    TvlLsmPlotData d;
    d.kind = 23;
    d.estimates = ef.shownMeans.data();
    d.limits = ef.shownLimits.data();
    tvllsmg(s, d, q, ef);
  }
}

// The test that all LS-means of the effect are equal.
void ftestTable(LsmRun* run, const LsmRequest& q, const LsmEffect& ef) {
  TvlProcState* s = run->s;
  TvlInference& r = run->r;
  const int64_t p = run->fit.p;
  std::vector<double> rows;
  // The first estimable LS-mean serves as the reference that all others are compared with; if
  // there is none, no rows are formed.
  int32_t reference = -1;
  for (int32_t i = 0; i < ef.k && reference < 0; i++)
    if (!ef.missingRow[(size_t)i] && !ef.notEstimable[(size_t)i]) reference = i;
  // With a single level there is nothing to compare, so the test is that this one LS-mean is zero.
  if (ef.k == 1 && reference == 0) {
    rows.assign(ef.L, ef.L + p);
  } else if (reference >= 0) {
    std::vector<double> d((size_t)p);
    // Equality of k means needs k-1 differences: with 3 estimable levels and reference 0, the rows
    // are 0-1 and 0-2, giving 2 numerator df. Estimability is checked on the difference itself,
    // because a difference can be estimable when the level's own mean is not.
    for (int32_t i = 0; i < ef.k; i++) {
      if (i == reference || ef.missingRow[(size_t)i]) continue;
      for (int64_t j = 0; j < p; j++) d[(size_t)j] = ef.L[reference * p + j] - ef.L[i * p + j];
      int32_t flag = 0;
      tvlEstimability(&run->fit, d.data(), 1, q.singular, &flag);
      if (!flag) rows.insert(rows.end(), d.begin(), d.end());
    }
  }
  // The division recovers the row count from the flat array; the lower bound of 1 avoids dividing
  // by zero for an empty parameter vector.
  const int32_t n = (int32_t)(rows.size() / (size_t)std::max<int64_t>(p, 1));
  const char* name = ef.x->name ? ef.x->name : "";
  TvlTableBuilder* b = tvlMainBuilder(s);
  const std::string label = tvlCatalogText(613, name);
  tvltsu(b, label.c_str(), (int64_t)label.size(), "LSMeansFtest", -1);
  tvltas(b, run->sum.effectWidth, run->effectText.data(), 236, "Effect");
  tvltad(b, &r.numDf, 483, "NumDF");
  tvltad(b, &r.denDf, 482, "DenDF");
  if (run->sum.ftestChiSq) tvltad(b, &r.chiSq, 484, "ChiSq");
  tvltad(b, &r.statistic, 485, "FValue");
  if (run->sum.ftestChiSq) tvltad(b, &r.probChiSq, 486, "ProbChiSq");
  tvltad(b, &r.probStatistic, 487, "ProbF");
  tvltsvi(b, "printeffect", 1);
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.Slices");
  tvlLsmNames(run, ef.effect, -1, false);
  // With nothing testable the table still gets its row, with zero numerator df and missing
  // statistics.
  if (n == 0) {
    SetKTLissing(&r);
    r.chiSq = r.probChiSq = missing();
    r.numDf = 0;
  } else {
    // The record is shared with the single-row tests, so each field that steers the computation is
    // set here instead of being taken from the previous test.
    r.rowCount = n;
    r.lRows = rows.data();
    r.denDf = ef.df;
    r.dfMethod = ef.dfMethod;
    r.numDf = n;
    r.tMode = r.zMode = 0;
    r.limitsRequested = 0;
    r.chiSqRequested = q.ftestChiSq ? 1 : 0;
    r.testSide = 0;
    tvllif(&r);
    // Puts the record back to one row and no df method, so that later users of it do not inherit
    // the settings of this joint test.
    r.dfMethod = 0;
    r.rowCount = 1;
    if (!q.ftestChiSq) r.chiSq = r.probChiSq = missing();
  }
  tvltput(b);
  tvltcls(b);
}

// The effect's LS-means and what follows them; the effect (kept for the
// slices) or one with no rows.
LsmEffect oneEffect(LsmRun* run, const LsmRequest& q, EffectSpec* parsed, int32_t position) {
  TvlProcState* s = run->s;
  LsmEffect ef;
  // Every early exit returns effect -1 with no rows, which is how the slices code can tell that an
  // effect produced nothing.
  ef.effect = matchEffect(s, parsed);
  if (ef.effect < 0) return ef;
  LevelizeModel* m = s->levelizer.model;
  ef.x = &m->effects[ef.effect];
  ef.position = position;
  // LS-means need an effect made of CLASS variables alone; the intercept or a covariate effect
  // gets message 815 and the other effects go on.
  if (ef.x->classCount == 0 || ef.x->contCount > 0) {
    xpmlog(839, 815, ef.x->name ? ef.x->name : "");
    tvlRaise(s, QOR_RC_WARNING);
    ef.effect = -1;
    return ef;
  }
  // The coefficients come from the BY group's pool if there is one, otherwise from the session's.
  MemPool* pool = s->byGroupPool ? s->byGroupPool : qorGcb()->sessionPool;
  // OBSMARGINS and BYLEVEL weigh the levels of the other effects as the input data do.
  QorDataSet* margins = q.obsMargins || q.byLevel ? s->inputData : nullptr;
  LMatrix* L = tvlLsmCoefficients(s, ef.effect, pool, run->products.data(), margins, position == 0 ? 1 : 0,
                                   q.byLevel ? 1 : 0);
  if (!L || L->rows <= 0) {
    ef.effect = -1;
    return ef;
  }
  const int64_t p = run->fit.p;
  ef.k = L->rows;
  // Borrowed from the matrix, not copied. Rows lie one after another, so the coefficient of level
  // i for parameter j is at i*p + j.
  ef.L = L->values;
  ef.missingRow.assign((size_t)ef.k, 0);
  ef.notEstimable.assign((size_t)ef.k, 0);
  bool anyMissing = false;
  for (int32_t i = 0; i < ef.k; i++)
    for (int64_t j = 0; j < p; j++)
      if (std::isnan(ef.L[i * p + j])) ef.missingRow[(size_t)i] = 1;
  // Comes before the loop that marks missing rows: this call fills the same flags, and the loop
  // then forces the flag for every row holding a NaN.
  tvlEstimability(&run->fit, ef.L, ef.k, q.singular, ef.notEstimable.data());
  for (int32_t i = 0; i < ef.k; i++) {
    if (ef.missingRow[(size_t)i]) ef.notEstimable[(size_t)i] = 1, anyMissing = true;
  }
  // DF= on the statement takes precedence; only without it are the effect's own df looked up.
  ef.df = !std::isnan(q.df) ? q.df : tvlFixedEffectDf(s, ef.effect);
  ef.dfMethod = tvlRowDfMethod(s, p, ef.effect, true, !std::isnan(q.df));
  if (q.printE) tvlCoefTable(s, tvlCatalogText(679, ef.x->name ? ef.x->name : ""), ef.L, ef.k, p);
  lsmeansTable(run, q, ef);
  if (q.ftest) ftestTable(run, q, ef);
  if (anyMissing) xpmlog(839, 1023, ef.x->name ? ef.x->name : "");
  // Differences need two levels, except kind -5, which compares with the average. A difference
  // plot or LINES gets here even without DIFF.
  if ((q.diffs || q.lines || q.plots.differences()) && (ef.k > 1 || q.diffKind == -5)) tvlLsmDiffs(run, q, ef);
  return ef;
}

}  // namespace

std::string tvlCatalogText(int32_t number, const char* argument) {
  char buffer[512];
  // One byte of the buffer is held back, and the returned length is clamped to 0 through 511: a
  // reported length of 600 gives 511 characters, a negative one an empty string.
  const int64_t n = xpmstr(buffer, (int64_t)sizeof buffer - 1, 839, number, argument);
  return std::string(buffer, (size_t)std::max<int64_t>(0, std::min<int64_t>(n, (int64_t)sizeof buffer - 1)));
}

void tvlLsmLevelColumns(LsmRun* run, TvlTableBuilder* b, const LevelizeEffect* x, bool second,
                        const LevelizeEffect* skip) {
  TvlProcState* s = run->s;
  const LevelizeModel* m = s->levelizer.model;
  for (int32_t c = 0; c < x->classCount; c++) {
    const int32_t v = x->classVars[c];
    // Leaves out the variables that the skip effect already covers.
    if (skip && std::find(skip->classVars, skip->classVars + skip->classCount, v) != skip->classVars + skip->classCount)
      continue;
    const QorVarDesc* d = m->classVars[v].hostVar;
    if (!d) continue;
    // Large enough for the underscore, 64 characters of the name and the terminator, 66 bytes in
    // all.
    char name[80];
    const int32_t k = std::min<int32_t>(d->nameLength, 64);
    int32_t at = 0;
    if (second) name[at++] = '_';
    std::memcpy(name + at, d->name, (size_t)k);
    name[at + k] = 0;
    // Each CLASS variable has a fixed slot at v * slotWidth, the same layout tvlLsmNames fills, so
    // the column shows the right level without further mapping.
    char* cell = (second ? run->secondText.data() : run->levelText.data()) + (int64_t)v * run->slotWidth;
    // The known width is used if positive, otherwise the whole slot, and never more than the slot.
    // With a slot of 8, widths 5, 0 and 12 give 5, 8 and 8.
    const int32_t w = std::max(1, std::min(s->widths[1] && s->widths[1][v] > 0 ? s->widths[1][v] : run->slotWidth,
                                           run->slotWidth));
    // Columns of the second level need room for "Avg"; the slot is at least 3 wide, so this stays
    // inside it.
    tvltasg(b, second && run->sum.anom ? std::max(w, 3) : w, cell, d->name, k, name, second ? "_Var" : "Var");
  }
}

void tvlLsmNames(LsmRun* run, int32_t effect, int32_t level, bool second) {
  TvlProcState* s = run->s;
  // For the second level the effect name goes to this throwaway buffer, so the bound Effect cell
  // keeps the text of the first call.
  std::vector<char> scratch(run->effectText.size(), ' ');
  char* name = second ? scratch.data() : run->effectText.data();
  if (!second) std::fill(run->effectText.begin(), run->effectText.end(), ' ');
  if (second)
    tvlnam1(name, run->secondText.data(), run->secondLengths.data(), run->secondRaw.data(), s->levelizer.model, effect,
            level, run->slotWidth, 0);
  else
    tvlnam1(name, run->levelText.data(), run->levelLengths.data(), run->raw.data(), s->levelizer.model, effect, level,
            run->slotWidth, 0);
}

void tvlLsmTestRow(LsmRun* run, const LsmRequest& q, const double* row, double df, int32_t side, bool limits,
                   int32_t dfMethod) {
  TvlInference& r = run->r;
  r.rowCount = 1;
  // The record's pointer is not const, hence the cast; the row is borrowed and must stay alive
  // through the call below.
  r.lRows = const_cast<double*>(row);
  r.denDf = df;
  r.dfMethod = dfMethod;
  // The normal test is used only when the df are missing and no df method could supply them;
  // missing df with a nonzero dfMethod still give a t test.
  r.tMode = std::isnan(df) && dfMethod == 0 ? 0 : 1;
  r.zMode = r.tMode ? 0 : 1;
  r.numDf = 1;
  r.chiSqRequested = 0;
  r.limitsRequested = limits ? 1 : 0;
  r.alpha = q.alpha;
  r.testSide = side;
  r.lower = r.upper = missing();
  tvllif(&r);
  // Reset so that a df method chosen for this row does not leak into the next use of the shared
  // record.
  r.dfMethod = 0;
  // Without limits alpha is blanked too, so the Alpha, Lower and Upper cells are all empty
  // together.
  if (!limits) r.alpha = r.lower = r.upper = missing();
}

extern "C" int32_t tvllsm(TvlProcState* s) {
  LevelizeModel* m = s->levelizer.model;
  // With nothing to do the call ends with 0, the same value as after a full run; problems with
  // single effects are raised on the state instead.
  if (!m || !s->lsmRequest || s->lsmRequest->count == 0 || !tvlLsmStatementsRun(s)) return 0;
  LsmRun run;
  run.s = s;
  if (!tvlFixedFitOf(s, &run.fit)) return 0;
  // The level texts have to exist before slotWidth is read for the buffer sizes below.
  if (!s->levelText || s->slotWidth <= 0) tvlnamx(s);
  // Must precede the buffer allocations, which take the effect width and the covariance and
  // correlation column counts from the summary.
  readStatements(&run);
  run.means = tvlCovariateMeans(s);
  // At least 3: the other level of a difference against the average shows "Avg".
  run.slotWidth = std::max(3, s->slotWidth);
  // At least one slot even in a model without CLASS variables, so the buffers are never empty.
  const size_t slots = (size_t)std::max(m->classCount, 1) * (size_t)run.slotWidth;
  run.effectText.assign((size_t)std::max(run.sum.effectWidth, 1) + (size_t)s->fixedNameWidth + 256, ' ');
  run.levelText.assign(slots, ' ');
  run.secondText.assign(slots, ' ');
  run.levelLengths.assign((size_t)std::max(m->classCount, 1), 0);
  run.secondLengths.assign((size_t)std::max(m->classCount, 1), 0);
  run.raw.assign((size_t)std::max(m->classCount, 1), nullptr);
  run.secondRaw.assign((size_t)std::max(m->classCount, 1), nullptr);
  // Cells that tables bind once and every difference refills in place.
  run.adjustText.assign(64, ' ');
  // The minimum of 9 leaves room for "Balanced"; a longer data set name widens the cell for all
  // statements.
  run.marginsText.assign(std::max<size_t>(qorDataSetText(s->inputData).size(), 9), ' ');
  run.byLevelText.assign(8, ' ');
  run.tailsText.assign(5, ' ');
  run.anomText.assign(3, ' ');
  run.covCells.assign((size_t)run.sum.covColumns, missing());
  run.corrCells.assign((size_t)run.sum.corrColumns, missing());
  // Sizes the record's work buffers once for all tests of the run, since the joint tests hand over
  // several rows at a time.
  const int32_t rows = std::max(2, m->columnCount + 1);
  tvlPostfitRecord(s, &run.fit, &run.r);
  run.buffers.fit(&run.r, rows);
  for (const LsmRequest& q : run.requests) {
    // A statement with unusable AT values is skipped whole, and the next one is still processed.
    if (!statementCovariates(&run, q)) continue;
    marginCells(&run, q);
    EffectSpec* const* effects = listedEffects(q.st);
    // Effects without results are kept as well, so an entry's index equals its position in the
    // statement's list. The slices run only after all effects, as they reuse these LS-means.
    std::vector<LsmEffect> done;
    for (int32_t k = 0; effects && k < tvlCount(q.st, kEffects); k++) done.push_back(oneEffect(&run, q, effects[k], k));
    tvlLsmSlices(&run, q, done);
  }
  return 0;
}

void tvlCovCorrColumns(TvlTableBuilder* b, std::vector<double>* cov, std::vector<double>* corr) {
  char column[32];
  // Empty vectors add no columns. The table binds the address of each element, so the vectors must
  // keep their size while it is open; names count from 1, as in Cov1.
  for (size_t j = 0; j < cov->size(); j++) {
    std::snprintf(column, sizeof column, "Cov%d", (int)j + 1);
    tvltadg(b, &(*cov)[j], nullptr, 680, (int64_t)j + 1, column, "Cov");
  }
  for (size_t j = 0; j < corr->size(); j++) {
    std::snprintf(column, sizeof column, "Corr%d", (int)j + 1);
    tvltadg(b, &(*corr)[j], nullptr, 681, (int64_t)j + 1, column, "Corr");
  }
}

void tvlLsmMarginColumns(LsmRun* run, TvlTableBuilder* b) {
  // The column spans the whole cell, whose width was fixed before the first table, so marginCells
  // can change the text for each statement without rebinding.
  if (run->sum.margins) tvltas(b, (int32_t)run->marginsText.size(), run->marginsText.data(), 661, "Margins");
  if (run->sum.byLevel) tvltas(b, 8, run->byLevelText.data(), 673, "ByLevel");
}
