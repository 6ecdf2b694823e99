// The LSMEANS statements of a BY group: what one statement asks for and the
// work of one of its effects, shared by the LS-means, their differences and
// the tables.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "postfit/tvl_postfit.h"
#include "tables/tvl_table_builder.h"

struct LevelizeModel;
struct LevelizeEffect;

// One LSMEANS statement, its options read and checked.
struct LsmRequest {
  ParsedStatement* st = nullptr;
  TvlProcState* state = nullptr;
  bool printE = false, cl = false, cov = false, corr = false, ilink = false, lines = false;
  bool odds = false, oddsRatio = false, ftest = false, ftestChiSq = false, obsMargins = false, byLevel = false;
  bool diffs = false, adjusted = false, adjdfeRow = false;
  int32_t stepdownType = 0;  // 0 none, 1 free, 2 logical combinations
  double alpha = 0.05, df = 0, singular = 1e-4;
  int32_t diffKind = 0;    // -1 all pairs, -2 control, -3 CONTROLU, -4 CONTROLL, -5 ANOM, 0 none
  int32_t adjustCode = 0;  // the comparison service's method: 0 the kind's own, -1 .. -5, -6 none
  // The plots of the statement's effects (graphics on): the mean plot and
  // the plot of the differences (a difference, control or ANOM plot, whose
  // differences are computed for it without a Diffs table when the
  // statement asks for none).
  struct Plots {
    bool mean = false, anom = false, diff = false, control = false;
    bool meanCl = false, meanBand = false, meanJoin = false, meanIlink = false;
    int32_t sortOrder = 0;  // 0 level order, 1 ascending, 2 descending
    bool abs = true, center = false, noLines = false;
    const LevelizeEffect* sliceBy = nullptr;
    const LevelizeEffect* plotBy = nullptr;
    bool differences() const { return anom || diff || control; }
  } plots;
};

// What every LSMEANS table of the call shows (a column exists in every
// table of its kind when any statement needs it).
struct LsmSummary {
  bool cl = false, ilink = false, odds = false, oddsRatio = false, adjusted = false, tails = false;
  bool anom = false, ftestChiSq = false, at = false, margins = false, byLevel = false;
  int32_t firstSidedness = 0;  // 1 one-sided, 2 two-sided, 0 none yet
  int32_t covColumns = 0, corrColumns = 0;
  int32_t effectWidth = 1;
};

// The work of one call.
struct LsmRun {
  TvlProcState* s = nullptr;
  TvlFixedFit fit;
  LsmSummary sum;
  std::vector<LsmRequest> requests;
  TvlInference r;
  TvlRecordBuffers buffers;
  // Name cells: the effect, the level texts and a second set for the
  // differences' other level.
  std::vector<char> effectText, levelText, secondText, adjustText, tailsText, anomText, marginsText, byLevelText;
  std::vector<int32_t> levelLengths, secondLengths;
  std::vector<const double*> raw, secondRaw;
  std::vector<double> covCells, corrCells;
  double odds = 0, lowerOdds = 0, upperOdds = 0;
  double adjp = 0, adjLower = 0, adjUpper = 0;
  double oddsRatio = 0, lowerOR = 0, upperOR = 0, adjLowerOR = 0, adjUpperOR = 0;
  std::vector<double> means;     // per continuous variable of the model
  std::vector<double> atCells;   // the values of the statement being run (AT values in place of means)
  std::vector<double> products;  // per model effect: the product of its continuous variables' values
  int32_t slotWidth = 1;
};

// One effect's LS-means coefficients and what the differences need of them.
struct LsmEffect {
  int32_t effect = -1, position = 0;
  const LevelizeEffect* x = nullptr;
  int32_t k = 0;
  const double* L = nullptr;  // k rows of p
  std::vector<char> missingRow;
  std::vector<int32_t> notEstimable;
  double df = 0;
  int32_t dfMethod = 0;  // the rows' own Satterthwaite or Kenward-Roger df (the record's kind)
  // Slice differences: the rows are those of one level of a slicing
  // effect; levelOf maps them to the effect's levels, and the rows go into
  // an open SliceDiffs table with the slicing variables blanked.
  std::vector<int32_t> levelOf;
  const LevelizeEffect* slice = nullptr;
  TvlTableBuilder* openTable = nullptr;
  int32_t controlIndex = 0;  // the control row among them (control kinds)
  // The LS-means of the plots (missing when not estimable) and, for the mean
  // plot, the values it shows with their limits (two per level).
  std::vector<double> plotMeans, shownMeans, shownLimits;
};

// The data of one LS-means plot of an effect: kind 20 ANOM, 21 diffogram,
// 22 control plot, 23 mean plot; the k estimates and the limits (two per
// level, or per pair i < j for the diffogram); the adjustment when adjusted.
struct TvlLsmPlotData {
  int32_t kind = 23;
  int32_t family = 0;        // the difference kind (-1 .. -5)
  int32_t controlLevel = 0;
  const double* estimates = nullptr;
  const double* limits = nullptr;
  const McRequest* adjustment = nullptr;
};
// Hands one plot to the common LS-means graphics; their status, 35 when
// the private pool cannot be made (839/709), 36 for a mean plot that asks
// for none.
int32_t tvllsmg(TvlProcState* s, const TvlLsmPlotData& d, const LsmRequest& q, const LsmEffect& ef);

// The level columns of an effect's CLASS variables, bound to the text cells.
void tvlLsmLevelColumns(LsmRun* run, TvlTableBuilder* b, const LevelizeEffect* x, bool second,
                        const LevelizeEffect* skip = nullptr);
// The name cells of level `level` (second: the other level of a difference).
void tvlLsmNames(LsmRun* run, int32_t effect, int32_t level, bool second);
// One row's test through the record: estimate, standard error, t, p and,
// with limits, the limits; side 1 for an upper-tailed test.
void tvlLsmTestRow(LsmRun* run, const LsmRequest& q, const double* row, double df, int32_t side, bool limits,
                   int32_t dfMethod);
// The control level of the effect from the statement's CONTROL= values (the
// first level without them), -1 after a message.
int32_t tvlLsmControlLevel(TvlProcState* s, const LsmRequest& q, const LsmEffect& ef);
// The differences of one effect and their Diffs table.
void tvlLsmDiffs(LsmRun* run, const LsmRequest& q, const LsmEffect& ef);
// The lines display: the estimable levels (level indices), their LS-means
// and the p-values of their pairs (i < j in that order), adjusted or not.
void tvlLsmLines(LsmRun* run, const LsmRequest& q, const LsmEffect& ef, const std::vector<int32_t>& levels,
                 const std::vector<double>& means, const std::vector<double>& pairP, const std::string& method);
// The Slices and SliceDiffs tables of a statement, after its effects.
void tvlLsmSlices(LsmRun* run, const LsmRequest& q, const std::vector<LsmEffect>& effects);
// The Margins and ByLevel columns, when any statement uses OBSMARGINS or BYLEVEL.
void tvlLsmMarginColumns(LsmRun* run, TvlTableBuilder* b);
// The Cov1.. and Corr1.. columns of an LS-means or LSMESTIMATE table, bound to the cells.
void tvlCovCorrColumns(TvlTableBuilder* b, std::vector<double>* cov, std::vector<double>* corr);
// The Diffs columns from Estimate on (shared by Diffs and SliceDiffs).
void tvlLsmDiffColumns(LsmRun* run, TvlTableBuilder* b);
// A catalog 839 text with one string argument.
std::string tvlCatalogText(int32_t number, const char* argument);
