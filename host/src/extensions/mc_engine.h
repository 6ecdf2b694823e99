// The numerical side of one adjustment request of the comparison extension:
// the family of comparisons, their t statistics, correlation class, adjusted
// p-values and critical values by every method, step-down testing and the
// Monte Carlo simulation of the maximum statistic.
#pragma once
#include <cstdint>
#include <vector>

#include "qor/hkmclsm.h"

struct McRequest;

namespace qor::host::mc {

struct Engine {
  McParmBlock block;               // the context's copy
  McRequest* request = nullptr;
  int k = 0;
  int family = 0;
  int method = 0;
  char side = 'B';
  int n = 0;                       // comparisons of the family
  int correlationClass = -1;
  int exact = 1;
  int severity = 0;
  int notice = 0;
  std::vector<double> coef;        // n rows of k contrast coefficients
  std::vector<double> tKernel;     // the kernels' t (|t| for 'B', -t for 'U')
  std::vector<double> estimate, stdErr;
  std::vector<int> valid;          // t present
  std::vector<int> index;          // valid comparisons in order
  std::vector<double> cov;         // covariance of the valid comparisons, m x m
  std::vector<double> corr;        // their correlation
  std::vector<double> dfEach;      // per-comparison df, or the common one
  int rank = 0;                    // of cov
  double criticalValue = 0.0;
  std::vector<double> criticalValues;
  std::vector<double> adjustedP;
  // Step-down subsets and simulation output.
  McSubsetRecord subsets{};
  std::vector<double> subsetDoubles;
  std::vector<int32_t> subsetInts;
  McSimResult sim{};
  std::vector<McSimMethod> simMethods;
  double sampleSize = 0.0;
  bool simulated = false;
  bool computed = false;           // the adjustment ran in prepare
  uint32_t computeStatus = 0;
  std::vector<double> extraPoints;
  double startSeed = 0.0;
  McCallbacks callbacks{};
  McContext* context = nullptr;
};

// Forms the family and its t statistics; false when it cannot be formed
// (correlation class then negative).
bool PrepareFamily(Engine* e);
// Adjusted p-values and critical values of the single-step method, with
// step-down testing when asked.
uint32_t ComputeAdjustment(Engine* e);
// Simulation of the maximum statistic (method -5).
uint32_t Simulate(Engine* e);
// Fills the comparison records from the results.
void FillRecords(Engine* e);

// Step-down adjusted p-values over the single-step ones (fields 11 to 16).
uint32_t StepDown(Engine* e);
// The sets each step is tested over, in step order: the comparisons not yet
// rejected (FREE), or the largest of them that can be true together (LOGICAL).
// Bit i of a set is the family's valid comparison i.
struct StepSets {
  std::vector<int> order;        // valid comparisons by decreasing statistic
  std::vector<uint64_t> sets;
  std::vector<int> step, rank;   // per set: its step and the rank of its rows
};
void StepDownSets(Engine* e, const std::vector<double>& stat, StepSets* out);
// One row of the subsets report.
struct SubsetRow {
  uint64_t s = 0;
  int step = 0;
  double tObs = 0, pBon = 0, pEval = 0, adjP = 0;
  double simple = -1, seAdjP = -1;  // set from the simulation only
  int df = 0;
};
void FillSubsetRecord(Engine* e, const StepSets& sets, const std::vector<SubsetRow>& rows, bool withPEval);
// Raw p-value of a kernel t: two-sided, or the lower tail.
double RawP(const Engine* e, double t, double df);
// Critical value of a method (codes of the request) at a df.
double MethodCritical(Engine* e, int method, double df);
// P(max statistic <= c) by the family's own method.
double OwnMethodCdf(Engine* e, double c, double df);
// One-factor fit R_ij ~ l_i l_j of an m x m correlation (by rows) over its
// off-diagonal elements; each l_i within [1e-6, 0.999999].
// Equal variances and equal covariances of the means (packed lower
// covariance C): their differences are distributed as those of independent
// means of one variance.
bool ExchangeableMeans(const double* C, const std::vector<int>& means);
std::vector<double> OneFactor(const std::vector<double>& R, int m);
// Distribution helpers shared by the methods and the simulation.
double TLower(double t, double df);
double TQuantile(double p, double df);

}  // namespace qor::host::mc
