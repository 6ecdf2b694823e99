// Homogeneity-of-variance tests and Welch's analysis of variance of the
// MEANS statement: one test of one dependent over the levels of one effect.
#pragma once
#include <cstddef>
#include <cstdint>

struct MeansCompareContext;
struct MeansLevelTable;
struct MeansPassResult;

enum : int32_t { HOV_LEVENE = 1, HOV_OBRIEN = 2, HOV_BF = 3, HOV_BARTLETT = 4, HOV_MBF = 5 };

// The request of one test and its result.
struct HovRequest {
  int32_t test;          // HOV_LEVENE .. HOV_MBF
  int32_t levene_type;   // 1 absolute deviations, 2 squared deviations
  int32_t bf_scale;      // 1: BF(SCALE)
  int32_t mbf_scale;     // 1: MBF(SCALE)
  double obrien_w;       // O'Brien's W
  double model_ss;       // Bartlett: the chi-square
  double error_ss;       // Bartlett: 9999
  int64_t model_df;
  double error_df;       // Bartlett: 9999
  double f_value;        // Bartlett: chi-square over its degrees of freedom
  double p_value;
};
static_assert(offsetof(HovRequest, obrien_w) == 16, "request layout");
static_assert(offsetof(HovRequest, model_df) == 40, "request layout");
static_assert(offsetof(HovRequest, p_value) == 64, "request layout");

// Welch's analysis of variance of one dependent over one effect.
struct WelchResult {
  double df1, df2, f_value, p_value;
};

// The names of the context (effect_name, dependent_name) go into the
// messages; level_count is the effect's number of levels. records are the
// effect's level records in level order, recordBytes apart; dependent is the
// index of the dependent among the pass's analysis variables.
void HoVTest(HovRequest* request, const MeansCompareContext* context, int32_t dependent,
             const MeansLevelTable* effect, const char* records, int64_t recordBytes);
WelchResult ktlWelch(const MeansCompareContext* context, int32_t dependent, const char* records,
                     int64_t recordBytes);

// The Harrell-Davis estimate of the median of count sorted values with
// their frequencies (null: 1 each) summing to total. A failure of the
// incomplete beta function ends the step (1012).
double ktlHarrellDavisMedian(const double* sorted, const double* frequencies, int64_t count, double total);
// The median of count values (partly reordered), or of sorted values with
// frequencies summing to total.
double ktlMedianBySelection(double* values, int64_t count);
double ktlMedianOfSorted(const double* sorted, const double* frequencies, int64_t count, double total);
// Sorts values by gap insertion with halving gaps, carrying frequencies along.
void ktlGapSort(double* values, double* frequencies, int64_t count);

// The incomplete beta function the Harrell-Davis estimate calls; null
// restores the library's. For tests of its failure.
using KtlBetaFunction = int32_t (*)(double* result, double* density, double x, double a, double b);
void ktlHovBetaFunction(KtlBetaFunction f);

// Every requested test of the statement for the BY group: tables (unless
// printing is off) and HOVOUT= rows. False when the model refuses them.
bool ktlHovStatement(const MeansPassResult* r, bool print);
