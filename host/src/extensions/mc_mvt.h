// Multivariate t (or normal) probabilities of rectangles for a correlation
// matrix, by Genz and Bretz's sequential conditioning with variable
// prioritization and a randomized lattice rule; singular matrices are handled by
// folding the dependent rows into the last free variable's limits.
#pragma once
#include <vector>

namespace qor::host::mc {

class MultivariateT {
 public:
  // corr: m x m by rows; df: NaN or infinite for the normal case.
  MultivariateT(const std::vector<double>& corr, int m, double df);
  // P(lower_i <= T_i <= upper_i for all i); +-HUGE_VAL for open sides. The
  // error estimate (about three standard errors) goes to *error when given.
  double probability(const double* lower, const double* upper, double tolerance, double* error = nullptr,
                     long maxPoints = 2000000);
  int dimension() const { return m_; }

 private:
  double chiScale(double w) const;
  std::vector<double> corr_;
  int m_;
  bool finiteDf_;
  double df_;
  std::vector<double> chiTable_;  // s = sqrt(chi2_df / df) at z = Phi^-1(w) on a grid
};

// Upper-tail probability of the maximum: P(max_i |T_i| >= c) (twoSided) or
// P(max_i T_i >= c).
double MaxExceedance(MultivariateT& mvt, double c, bool twoSided, double tolerance);
// c with P(max <= c) = confidence, by secant steps on the probability.
double MaxQuantile(MultivariateT& mvt, double confidence, bool twoSided, double tolerance);

}  // namespace qor::host::mc
