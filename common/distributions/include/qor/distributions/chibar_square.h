// Likelihood-ratio test of a zero k-vector of estimates against a box (by default
// the nonnegative orthant) with its chi-bar-square p-value by simulation: the
// statistic T = y'V^-y - min over the box of (y - theta)'V^-(y - theta), and the
// share of simulated vectors z = L e (L the Cholesky factor of V) whose statistic
// reaches T. Runs in worker threads through the buffer pipeline when asked.
#pragma once
#include <cstdint>

struct ChiBarSquareRequest {
  const double* estimates;   // y, k values
  const double* covariance;  // packed symmetric V, k(k+1)/2 values
  const double* lower;       // k values, or null for 0
  const double* upper;       // k values, or null for the largest double
  double tolerance;          // singularity tolerance; below 1.49e-154 taken as 1.11e-12
  double alpha;              // planning level; NaN or outside (0, 1): 0.05
  double confidence;         // planning confidence; NaN or not positive: 0.01
  double accuracy;           // planned half-width of the p-value; NaN or not positive: 0.005
  double statistic;          // output: T, or missing
  double pValue;             // output
  double elapsed;            // output: seconds in the simulation
  double simulationsDone;    // output: simulated statistics counted
  double simulations;        // input: count; when not positive it is planned
  double seed;               // input and output: the seed of the variate generator
  int32_t k;
  int32_t threads;           // workers, at least 1
  void* work;                // internal while the routine runs; null on return
};

// 0 success; 1 failure after set-up (optimizer failed on the observed vector, a
// worker could not be set up, or no simulated vector could be counted); 2 invalid
// request, a planned count below 2, or a variate generator that could not start.
int32_t zcsi(ChiBarSquareRequest* request);

// The box of a bounded joint test of k estimates: a lower-tailed test (tails
// -1) the nonpositive orthant, an upper-tailed one (+1) the nonnegative
// orthant; a two-sided test is unbounded but for the first `count` given
// bounds (NaN: none), each v giving [0, v] when positive and [v, 0] otherwise.
void zcsiBox(int32_t k, int32_t tails, const double* bounds, int32_t count, double* lower, double* upper);
