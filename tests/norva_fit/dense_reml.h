// A dense restricted (or ordinary) likelihood written out for the tests:
// V = sum_i theta_i V_i over given symmetric matrices, the objective
// log|V| + log|X'V^-1 X| + y'P y (ordinary: log|V| + r'V^-1 r at the GLS
// estimate) without the constant, with its gradient and observed Hessian
// from P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1.
#pragma once
#include <string>
#include <vector>

namespace fittest {

using Matrix = std::vector<std::vector<double>>;

struct DenseModel {
  Matrix X;                 // n x p, full column rank
  std::vector<double> y;    // n
  std::vector<Matrix> Vi;   // the derivative matrices of V
  bool reml = true;

  int n() const { return (int)y.size(); }
  // Objective at theta; false when V is not positive definite.
  bool objective(const double* theta, double* value) const;
  // Gradient (size k) and packed lower Hessian (k(k+1)/2) at theta.
  void derivatives(const double* theta, double* grad, double* hess) const;
};

// Indicator columns of the levels of a key, in order of first appearance.
Matrix indicators(const std::vector<std::string>& keys);
// Z Z'.
Matrix outer(const Matrix& Z);
Matrix identity(int n);

}  // namespace fittest
