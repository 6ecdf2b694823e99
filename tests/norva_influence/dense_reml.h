// The REML optimum of a model whose V is linear in its covariance
// parameters, found by Newton's method on the dense criterion with its exact
// gradient and observed Hessian: the reference for refits that must end at
// the optimum of the data without a set.
#pragma once
#include <cstddef>
#include <vector>

namespace infltest {

using DenseMatrix = std::vector<std::vector<double>>;

// y = X b + e with V = sum_k p_k dV[k], block diagonal over the row ranges
// [first[s], first[s + 1]) (one range for a dense V).
struct LinearCovModel {
  DenseMatrix X;
  std::vector<double> y;
  std::vector<DenseMatrix> dV;
  std::vector<size_t> first;
};

struct RemlOptimum {
  std::vector<double> theta, beta;
  DenseMatrix covb;     // (X'V^-1 X)^-1
  double lastStep = 1;  // largest relative change of the last Newton step
};

RemlOptimum denseRemlOptimum(const LinearCovModel& m, std::vector<double> start);

// Inverse of a nonsingular matrix by Gauss-Jordan with partial pivoting; the
// log of its absolute determinant in *logDet.
DenseMatrix denseInverse(DenseMatrix a, double* logDet = nullptr);

}  // namespace infltest
