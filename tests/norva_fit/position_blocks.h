// The 4 x 4 covariance block of one subject's four positions (orthodont's
// ages) written from a REPEATED structure's element formula, as a function
// of the structure's parameters in their CovParms order.
#pragma once
#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "fit_dense.h"

namespace fitdense {

using Block = std::function<Mat(const std::vector<double>&)>;

// sqrt(V_i V_j) times a correlation of positions (a > b), the variances first.
inline Block Heterogeneous(const std::function<double(const std::vector<double>&, int a, int b)>& corr) {
  return [corr](const std::vector<double>& p) {
    Mat S(4, 4);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        S(i, j) = i == j ? p[i] : std::sqrt(p[i] * p[j]) * corr(p, std::max(i, j), std::min(i, j));
    return S;
  };
}

// sigma^2 (the last parameter) times a correlation of the lag.
inline Block Stationary(const std::function<double(const std::vector<double>&, int lag)>& corr) {
  return [corr](const std::vector<double>& p) {
    Mat S(4, 4);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) S(i, j) = p.back() * (i == j ? 1.0 : corr(p, std::abs(i - j)));
    return S;
  };
}

// The heterogeneous structures by their correlations, the four variances
// first: TOEPH (one per lag), UNR (one per pair, packed by rows), ANTE(1)
// (the product of the rhos between two positions); and HF, whose
// off-diagonal element is the mean of the two variances less lambda.
inline Block ToephBlock() {
  return Heterogeneous([](const std::vector<double>& p, int a, int b) { return p[4 + a - b - 1]; });
}
inline Block UnrBlock() {
  return Heterogeneous([](const std::vector<double>& p, int a, int b) { return p[4 + a * (a - 1) / 2 + b]; });
}
inline Block Ante1Block() {
  return Heterogeneous([](const std::vector<double>& p, int a, int b) {
    double r = 1;
    for (int k = b; k < a; ++k) r *= p[4 + k];
    return r;
  });
}
inline Block HfBlock() {
  return [](const std::vector<double>& p) {
    Mat S(4, 4);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) S(i, j) = i == j ? p[i] : (p[i] + p[j]) / 2 - p[4];
    return S;
  };
}

// TOEP: the three lag covariances, then the residual variance on the
// diagonal.
inline Block ToepResidualBlock() {
  return [](const std::vector<double>& p) {
    Mat S(4, 4);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) S(i, j) = i == j ? p[3] : p[std::abs(i - j) - 1];
    return S;
  };
}

// The Matern correlation of the scaled distance x: x^nu K_nu(x) /
// (2^(nu - 1) Gamma(nu)).
// Beyond x = 700, where the library's Bessel function refuses the argument,
// K_nu(x) is its leading asymptotic term sqrt(pi / 2x) e^-x, in logarithms.
inline double Matern(double x, double nu) {
  if (x > 700)
    return std::exp(nu * std::log(x) + 0.5 * std::log(M_PI / (2 * x)) - x - (nu - 1) * std::log(2.0) -
                    std::lgamma(nu));
  return x == 0 ? 1.0 : std::pow(x, nu) * std::cyl_bessel_k(nu, x) / (std::pow(2.0, nu - 1) * std::tgamma(nu));
}

// A diagonal (none, one value or one per position) plus Lambda Lambda', the
// loadings row by row as a lower trapezoid of q columns.
inline Block Factors(int diagonals, int q) {
  return [diagonals, q](const std::vector<double>& p) {
    Mat L(4, q);
    int at = diagonals;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c <= std::min(r, q - 1); ++c) L(r, c) = p[at++];
    Mat S = mul(L, transpose(L));
    for (int i = 0; i < 4 && diagonals > 0; ++i) S(i, i) += p[diagonals == 1 ? 0 : i];
    return S;
  };
}

}  // namespace fitdense
