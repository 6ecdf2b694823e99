// The posterior-sample path of the LS-means statements: the complete draws of
// the model's sample, kept for the statement, and their summaries.
#pragma once
#include <cstdint>

struct LMatrix;
struct LsmDiffRow;
struct McmcSummary;
struct OskContext;
struct OskLsmStatement;
struct OskTable;

// The statement's draws (its sampleFile): `count` complete draws of the
// model's columns, draw after draw, with the summary request they share.
struct OskLsmDraws {
  int64_t count;
  int32_t columns;
  int32_t percentileCount;
  double* values;
  double* row;               // one fetched draw
  double* buffer;            // the summary's draws (count)
  double* scaled;            // values on another scale (count)
  double* percentileLevels;  // ascending, the stores' or 0.25, 0.5, 0.75
  double alpha;
  double* percentiles[4];    // results of the estimate, mean, exponentiated, odds ratio
  double* diffValues;        // the draws of each difference: diffRecords records of count
  int64_t* diffLengths;      // values kept per record (0: not estimable)
  int64_t diffRecords;
  McmcSummary* summary;
};

// The Estimates table of a sampled model.
void EstimatesSampleTable(OskContext* b, OskLsmStatement* st);

namespace osklsm {
// exp(x) bounded: above 709.782712893384 the largest double, below
// -708.3964185 zero; missing stays missing.
double oskScaleExp(double x);
// Reads the complete draws and sets up the summary and the percentile arrays:
// 0, or 11 when the summary cannot be set up.
int32_t sampleStart(OskContext* b, OskLsmStatement* st);
void sampleEnd(OskLsmStatement* st);
// Puts the statement's percentile arrays into its OskLinear (after each zlmlini).
void sampleBind(OskLsmStatement* st);
// Row times every draw into out; the number of values.
int64_t sampleValues(OskLsmStatement* st, const double* row, double* out);
// The estimate, standard deviation, limits and percentiles of the values into
// the statement's OskLinear, and on the mean and exponentiated scales as asked.
void sampleSummary(OskContext* b, OskLsmStatement* st, const double* values, int64_t n);
// The packed covariance of the set's sampled LS-means (divisor N); missing
// throughout with fewer than two draws.
void sampleCovariance(OskLsmStatement* st, const LMatrix* set, const int32_t* nonEst, double* out);
// The summary of one difference's draws into a difference record.
void sampleDiffRow(OskContext* b, OskLsmStatement* st, const double* coefficients, LsmDiffRow* row);
// N, Estimate, StdErr, the limits and the percentile columns of a sampled table.
void addSampleColumns(OskLsmStatement* st, OskTable* t, double* estimate, double* sd, double* alpha, double* lower,
                      double* upper, double* percentiles);
// The mean-scale (ILINK) and exponentiated (EXP) summaries' columns.
void addSampleScaleColumns(OskLsmStatement* st, OskTable* t);
void addPercentileColumns(OskLsmStatement* st, OskTable* t, double* values, const char* namePrefix,
                          const char* labelTail, const char* group, const char* firstDynamic,
                          const char* lastDynamic);
}  // namespace osklsm
