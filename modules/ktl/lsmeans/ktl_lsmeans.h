// The LSMEANS statement of the Ktl procedure: LS-means of the model's
// effects, their standard errors and tests, differences with adjusted
// p-values, confidence limits, lines, slices, plots and the OUT= data set.
//
// Other names of the work record's members:
//   coef        the coefficient rows L, one row of p per level
//   ginv        G over the retained columns, upper rows of decreasing length
//   lsmean_cov  L G L' over the levels, upper rows of decreasing length
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "qor/hypotheses/mc_lines.h"
#include "qor/hypotheses/mc_request.h"
#include "qor/parsed_statement.h"

struct KtlContext;
struct LevelizeEffect;
struct LsmModelView;
struct LsmEffectView;

// Option bits of the statement as the grammar sets them (0-based).
enum : int32_t {
  LSM_E = 1, LSM_STDERR = 2, LSM_PDIFF = 3, LSM_TDIFF = 4, LSM_LINES = 5, LSM_LINESTABLE = 6, LSM_COV = 7,
  LSM_NOPRINT = 8, LSM_CL = 9, LSM_OM = 10, LSM_BYLEVEL = 11, LSM_AT_MEANS = 12, LSM_NOTUKEY = 13,
  LSM_SIM_REPORT = 14, LSM_SIM_CVADJUST = 15, LSM_BYSEED = 16, LSM_THREADS = 17, LSM_NOTHREADS = 18,
  LSM_PLOTS_ALL = 19, LSM_PLOTS_NONE = 20, LSM_DIFFPLOT = 21, LSM_ANOMPLOT = 22, LSM_CONTROLPLOT = 23,
  LSM_MEANPLOT = 24, LSM_MEANPLOT_CL = 25, LSM_MEANPLOT_CLBAND = 26, LSM_MEANPLOT_CONNECT = 27, LSM_LINESPLOT = 28,
  LSM_ANOM_WEIGHTED = 29, LSM_ANOM_UNWEIGHTED = 30, LSM_STEPDOWN = 31, LSM_STEPDOWN_REPORT = 32,
  LSM_STEPDOWN_L = 33,
};
// Option slots.
enum : int32_t {
  LSM_SLOT_EFFECTS = 1, LSM_SLOT_SINGULAR = 3, LSM_SLOT_ETYPE = 4, LSM_SLOT_OUT = 5, LSM_SLOT_ALPHA = 6,
  LSM_SLOT_E = 7, LSM_SLOT_FAMILY = 8, LSM_SLOT_CONTROL = 9, LSM_SLOT_ADJUST = 10, LSM_SLOT_SLICE = 11,
  LSM_SLOT_AT_VARS = 12, LSM_SLOT_AT_VALUES = 13, LSM_SLOT_SEED = 14, LSM_SLOT_ACC = 15, LSM_SLOT_EPS = 16,
  LSM_SLOT_NSAMP = 17, LSM_SLOT_ADJUST_LIST = 18, LSM_SLOT_STEPDOWN_TYPE = 19, LSM_SLOT_STEPDOWN_LOGICAL = 20,
};
// Comparison families and adjustment codes of the request.
enum : int32_t {
  LSM_FAMILY_ALL = -1, LSM_FAMILY_CONTROL = -2, LSM_FAMILY_CONTROLU = -3, LSM_FAMILY_CONTROLL = -4,
  LSM_FAMILY_ANOM = -5,
  LSM_ADJ_EXACT = 0, LSM_ADJ_BON = -1, LSM_ADJ_SIDAK = -2, LSM_ADJ_SMM = -3, LSM_ADJ_SCHEFFE = -4,
  LSM_ADJ_SIMULATE = -5, LSM_ADJ_NONE = -6,
};

struct LSMeansWork {
  KtlContext* ctx;
  int32_t p;                // design columns
  int32_t m;                // retained columns
  int32_t ny;               // dependents of the pattern
  const int32_t* compact;   // per design column its retained index, -1 when not retained
  int32_t* columnStatus;    // per design column 1 when retained
  double** hermite;         // per design column its general-form row (p), null when not retained
  double* coef;
  double* ginv;
  double* estimates;        // ny rows of m
  double* lsmeans;          // level x dependent
  double* lsmean_cov;
  double* lsmean_var;
  double* error_ss;         // per dependent
  int32_t error_effect;     // Ktl effect number of E=, -1 without
  int32_t error_type;
  int32_t level_count;
  int32_t tukey_two;
  double mse;
  double error_df;
  double alpha;
  double root_mse;
  uint8_t pdiff, tdiff, std_err, out, out_cov, cl;
  int32_t graphics;
  double wscale, hscale;    // lines-plot scales, 0 or less when not given
};

// Estimability of count rows of L (p each) against the general form; one
// flag per row (1 not estimable); returns the number flagged.
int32_t CheckEstim(const LSMeansWork* w, const double* rows, int32_t count, int32_t* flags, double tolerance);
// x'Gy over the retained columns of two coefficient rows (p each).
double QProd(const LSMeansWork* w, const double* x, const double* y);
// LS-means of the estimable levels and, as far as allocated, their variance
// factors and covariances; returns the largest variance factor.
double ComputeLSMean(LSMeansWork* w, const int32_t* notEstimable, bool varianceWanted);
// The text of a level of an effect: its trimmed formatted values joined by sep.
int32_t ClassString(const KtlContext* ctx, const LevelizeEffect* effect, int32_t level, char* buffer, char sep);
// The model view of the fit for zlsmean: one entry per model effect.
void ktlLsmView(KtlContext* ctx, LsmModelView* view, LsmEffectView* entries);

// Element (i, j) of a packed lower triangle by rows.
inline int64_t lsmLower(int32_t i, int32_t j) {
  return i >= j ? (int64_t)i * (i + 1) / 2 + j : (int64_t)j * (j + 1) / 2 + i;
}
// Element (i, j), i <= j, of upper rows of decreasing length over n.
inline int64_t lsmUpper(int32_t i, int32_t j, int32_t n) {
  if (i > j) {
    const int32_t t = i;
    i = j;
    j = t;
  }
  return (int64_t)i * n - (int64_t)i * (i - 1) / 2 + (j - i);
}

// The slice tests of one LS-means effect by one slice effect ("SlicedANOVA").
void SimpleEffects(LSMeansWork* w, const LevelizeEffect* effect, int32_t dependent, const LevelizeEffect* slice,
                   const double* estimates);
// The sweep of a packed lower matrix of order v on the pivots 0 .. v - 2, the
// tolerance of each pivot taken from its diagonal before any sweep; returns
// the number of pivots swept and leaves -X(v-1, v-1) in *ss.
int32_t lsmSweepContrasts(double* X, int32_t v, double singular, double* ss);

// The confidence limits of the LS-means and of their differences.
void CLMeans(LSMeansWork* w, const LevelizeEffect* effect, int32_t dependent, const McRequest* request);
void CLDiffs(LSMeansWork* w, const LevelizeEffect* effect, int32_t dependent, const McRequest* request,
             const McComparisonRecord* differences);
// The critical t of the single LS-mean limits: missing for df <= 0, .I for
// alpha <= 0.
double lsmLimitT(double alpha, double df);
// Limits m -/+ sqrt(v) s t with the special missing values of t.
void lsmLimits(double m, double v, double s, double t, double* lower, double* upper);

// The lines table of one dependent ("LSMLines").
void LinePrint(LSMeansWork* w, const McRequest* request, const McLines* lines, const LevelizeEffect* effect,
               int32_t dependent);
// The lines plot: its hidden data table "LSMLinePhantom" and the graph.
void LinePlot(LSMeansWork* w, const McRequest* request, const McLines* lines, const LevelizeEffect* effect,
              int32_t dependent);

// OUT=: mode 'I' prepares the state, 'C' defines the data set, 'O' writes the
// rows of an effect.
struct LSMeansOutState;
LSMeansOutState* ktllsmo(LSMeansWork* w, char mode, ParsedStatement* statement, LSMeansOutState* state,
                         const LevelizeEffect* effect, int32_t largestLevels);

// The tables of the statement: the coefficients, the compact LS-means table
// of every dependent, the full table of one dependent and the matrix of its
// differences (layout 1 control or two levels, 3 all pairs, 4 ANOM).
void lsmCoefTable(LSMeansWork* w, const LevelizeEffect* effect);
void lsmCompactTable(LSMeansWork* w, const LevelizeEffect* effect, const int32_t* decimals, const double* atValues);
void lsmFullTable(LSMeansWork* w, const LevelizeEffect* effect, int32_t dependent, int32_t decimals, int32_t layout,
                  const McRequest* request, const McComparisonRecord* differences);
void lsmDiffMatrix(LSMeansWork* w, const LevelizeEffect* effect, int32_t dependent, int32_t layout,
                   const McRequest* request, const McComparisonRecord* differences);
// The fixed-width columns of the effect's classification variables (named
// prefix + variable) with their buffers, and the loading of one level.
struct KtlTableRec;
struct LevelizeModel;
struct LsmLevelColumns {
  std::vector<std::vector<char>> buffers;
  std::vector<std::string> names;
  const LevelizeEffect* effect;
  const LevelizeModel* model;
  LsmLevelColumns(KtlTableRec* rec, const LevelizeEffect* effect, const char* prefix);
  void load(int32_t level);
};
// Whether 72 bytes per difference and dependent pass the bound of the
// work arrays (the step then ends with 172/405).
bool lsmDiffRecordsTooLarge(double dependents, double differences);
// The name of dependent d of the pattern.
const char* lsmDependentName(const KtlContext* ctx, int32_t d);

// The mean plot of one dependent (with a slice-by effect, the sliced plot),
// and the family plot of its differences (diffogram, control or ANOM plot).
struct LsmPlotOptions {
  int32_t limits, band, join, sortOrder;
  int32_t abs, center, noLines;
};
void MeanPlot(LSMeansWork* w, const LevelizeEffect* effect, int32_t dependent, const McRequest* request,
              const LevelizeEffect* sliceBy, const LsmPlotOptions* options);
void lsmFamilyPlot(LSMeansWork* w, const LevelizeEffect* effect, int32_t dependent, const McRequest* request,
                   const McComparisonRecord* differences, int32_t differenceCount, const LsmPlotOptions* options);
