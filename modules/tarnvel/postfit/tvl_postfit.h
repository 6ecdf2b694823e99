// What the post-fit statements (CONTRAST, ESTIMATE, LSMEANS, LSMESTIMATE)
// share: the fit's fixed effects over every design column with their packed
// covariance, the estimability record of the design, the denominator df of
// an effect and the rules that map estimates to the odds and mean scales.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "inference/tvl_inference.h"
#include "qor/hypotheses/estimability.h"
#include "qor/hypotheses/mc_request.h"

struct TvlProcState;
struct ParsedStatement;

// The fixed effects of the fit over all p design columns (aliased columns
// 0) and their packed p x p covariance (aliased rows and columns 0).
struct TvlFixedFit {
  int64_t p = 0;
  std::vector<double> b, C;
  // H = G X'X by rows: the rows of the estimable columns are unit rows with
  // the columns aliased on them; the rows of aliased columns are 0. It is
  // the tests' sweep record (TvlSweepContext) when the tests of the fixed
  // effects made one, else swept here from the design's crossproduct.
  std::vector<double> H;
  EstimabilityH h{nullptr, nullptr};
  bool haveH = false;
};

// False when the fit left no solution or covariance.
bool tvlFixedFitOf(TvlProcState* s, TvlFixedFit* fit);

// One flag per row of L (p columns): 1 when the row is not estimable under
// the tolerance. Without the design's crossproduct every row is estimable
// that puts no weight on an aliased column.
void tvlEstimability(const TvlFixedFit* fit, const double* rows, int32_t rowCount, double tolerance, int32_t* flags);

// The inference record of a post-fit statement over the fit (rows of p
// columns); its output buffers come from TvlRecordBuffers.
void tvlPostfitRecord(TvlProcState* s, const TvlFixedFit* fit, TvlInference* r);

// The df kind of a post-fit row over the p design columns (the record's
// dfMethod): 1 Kenward-Roger, 2 Satterthwaite when the group's df support
// is ready and the row's df is not fixed (DF= given, or a DDF= value of the
// last effect the statement names, -1 when it names none), else 0.
int32_t tvlRowDfMethod(const TvlProcState* s, int64_t p, int32_t lastEffect, bool named, bool dfGiven);

// The means of the model's continuous variables (one per variable of the
// levelized model) from the data pass's sums, weighted by frequency (and by
// weight under WEIGHT). Without them: the columns of an effect with the
// variable alone among its continuous variables sum to it, every
// observation falling in one level of its CLASS variables (missing for a
// variable met only in interactions).
std::vector<double> tvlCovariateMeans(TvlProcState* s);

// The per-effect products of the continuous variables at the values x (one
// per variable of the levelized model), 1 for an effect without them.
std::vector<double> tvlCovariateProducts(const LevelizeModel* m, const std::vector<double>& x);

// The covariate values of an LS-means statement st into x (which holds the
// means): the AT name=value pairs in their variables' place; AT MEANS and no
// AT (atBit clear) leave the means. False when an AT variable is not a
// continuous variable of the model (657, with the statement's name) or the
// names and values do not pair up (1019): the statement is skipped.
bool tvlAtCovariates(TvlProcState* s, const ParsedStatement* st, int atBit, const char* statement,
                     std::vector<double>* x);

// The output buffers of a record for up to `rows` rows (grown, never
// shrunk), pointed at by the record.
struct TvlRecordBuffers {
  std::vector<double> estimates, variances, sweepWork;
  void fit(TvlInference* r, int32_t rows);
};

// Whether the LS-means statements can run for the group: not for a
// multinomial model (658, return code 4).
bool tvlLsmStatementsRun(TvlProcState* s);

// The ADJUST= code of the grammar (1 TUKEY .. 9 T) as the comparison
// service's method (-1 Bonferroni, -2 Sidak, -3 SMM, -4 Scheffe, -5
// simulation, -6 none); TUKEY, DUNNETT and NELSON give `own`.
int32_t tvlAdjustMethod(int32_t grammarCode, int32_t own);

// exp of an estimate: 0 at or below -708.3964185, missing at or above
// 709.782712893384 and for any missing value.
double tvlExpEstimate(double x);
// exp of a confidence limit: as an estimate, but an overflowing limit is .I,
// .I stays .I and .M becomes 0.
double tvlExpLimit(double x);

// Every estimate's statistics missing (a row that is not estimable).
void SetKTLissing(TvlInference* r);

// The LS-means coefficients of a model effect (zlevlsm), the margins read
// from the data set margins (none: balanced) in the units the fit used: the
// continuous variables as they stand, not standardized as the levelizer keeps
// them for the design.
struct LMatrix;
struct MemPool;
struct QorDataSet;
LMatrix* tvlLsmCoefficients(TvlProcState* s, int32_t effect, MemPool* pool, const double* products,
                            QorDataSet* margins, int32_t first, int32_t byLevel);

// The Cov (or Corr) cells of row i of k from the packed k x k matrix m:
// missing when off, beyond k or at a non-estimable row.
void tvlWriteCovCorr(std::vector<double>& cells, const std::vector<double>& m, bool on, int32_t k, int32_t i,
                     const std::vector<int32_t>& notEstimable);
// The packed correlations of the packed k x k covariance m.
std::vector<double> tvlToCorrelation(std::vector<double> m, int32_t k);

// The packed covariance L C L' of the rows (missing rows give missing
// entries when missingRow is given).
std::vector<double> tvlRowsCovariance(const TvlFixedFit* fit, const double* rows, int32_t k,
                                      const std::vector<char>* missingRow);

// The adjustment of a family of rows (ESTIMATE, LSMESTIMATE): the estimable
// rows' estimates and covariance handed to the comparison service as
// estimates of their own; `at` gives each row's position among them.
struct TvlRowAdjustment {
  McRequest req;
  std::vector<int32_t> at;
  std::vector<double> cov, means, rows, rowDf;
  bool ok = false;
  // The critical value of row i (its own with ADJDFE=ROW).
  double critical(int32_t i) const {
    return req.dfPerComparison && req.criticalValues ? req.criticalValues[at[(size_t)i]] : req.criticalValue;
  }
};
// A step-down adjustment (type 1 free, 2 logical) reads the STEPDOWN
// settings of the statement st. With rowDf (ADJDFE=ROW: one df per row, a
// missing one taking df) every row is adjusted with its own df.
void tvlAdjustRows(TvlProcState* s, const TvlFixedFit& fit, const double* rows, int32_t K,
                   const std::vector<int32_t>& notEstimable, int32_t method, int32_t tails, double df, double alpha,
                   TvlRowAdjustment* a, int32_t stepdownType = 0, const ParsedStatement* st = nullptr,
                   const std::vector<double>* rowDf = nullptr);

// The df of each of the K rows through the record r (its dfMethod the
// rows' kind), missing for a row that is not estimable.
std::vector<double> tvlRowsDf(TvlInference* r, const double* rows, int32_t K, const std::vector<int32_t>& notEstimable,
                              double df, int32_t dfMethod);

// The STEPDOWN type of a statement (0 without STEPDOWN, 1 free, 2 logical).
int32_t tvlStepdownType(const ParsedStatement* st);
// The STEPDOWN settings of st into the request: REPORT, the LOGICAL count,
// the L form of TYPE=LOGICAL(n L), ORDER=ROWS and MAXTIME=.
void tvlStepdownSettings(const ParsedStatement* st, McRequest* r);

// The catalog name of the adjustment of ESTIMATE and LSMESTIMATE rows by
// method (-1 .. -6); a step-down one by its type, and with confidence
// limits a name that says they are the single-step ones.
int32_t tvlRowsAdjustmentName(int32_t method, int32_t stepdown, bool cl);

// The Coef table of k coefficient rows of p columns under the title; with
// a random part (its rows over the random-effect solutions) those rows too.
struct TvlRandomPart;
void tvlCoefTable(TvlProcState* s, const std::string& title, const double* rows, int32_t k, int64_t p,
                  const TvlRandomPart* random = nullptr);

// The generalized-logit expansion of n coefficient rows of k columns over
// K = c - 1 non-reference response categories: (n K) rows of (k K)
// columns, row b n + i (category block b) holding row i at the columns
// l K + b. The CONTRAST, ESTIMATE and odds-ratio rows of a generalized-logit
// model are expanded by it.
std::vector<double> tvlBlowL(const double* L, int32_t n, int64_t k, int32_t K);

// The ALPHA= of a statement: a value in (0, 1), else 0.05.
double tvlStatementAlpha(const ParsedStatement* st, int slot);

// The odds ratios of the MODEL statement's ODDSRATIO option (table
// OddsRatios), once per BY group after the tests of the fixed effects.
extern "C" void tvlodds(TvlProcState* state);
