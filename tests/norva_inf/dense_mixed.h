// A mixed model computed densely in the test: V = sum theta_k V_k, the GLS
// estimates, C = (X'V^-1 X)^-1, P_k = X'V^-1 V_k V^-1 X, Q_kl = X'V^-1 V_k
// V^-1 V_l V^-1 X, the derivatives D_k = C P_k C of C, the expected
// information of the covariance parameters and the Kenward-Roger adjusted
// covariance of a model linear in its parameters. Dense matrices are row
// after row; packed ones the lower triangle by rows.
#pragma once
#include <string>
#include <vector>

#include "state/linference_rec.h"

namespace inftest {

using Mat = std::vector<double>;

Mat matMul(const Mat& A, const Mat& B, int n, int k, int m);  // (n x k)(k x m)
Mat transpose(const Mat& A, int n, int m);
Mat inverse(const Mat& A, int n);                            // symmetric positive definite
Mat pack(const Mat& A, int n);
Mat unpack(const Mat& P, int n);
double trace(const Mat& A, int n);

struct DenseMixed {
  int n = 0, p = 0, q = 0;
  Mat X, y;
  std::vector<Mat> Vk;  // n x n derivative matrices dV/dtheta_k
  std::vector<double> theta;
  Mat V, Vinv, C, beta;
  std::vector<Mat> P, D;       // p x p dense
  std::vector<Mat> Qpair;      // q x q of p x p dense, Qpair[k*q+l]
  void fit();
  Mat expectedInformationInverse() const;  // packed q x q
  Mat krAdjusted(const Mat& Wpacked) const;  // dense p x p
};

// machines without rows 1, 8, 15, ... in first-level reference coding,
// V_k = Worker ZZ', Worker*Machine ZZ', I.
DenseMixed machinesUnbalanced(const std::vector<double>& theta);
// All 54 rows of machines, the same coding and V_k.
DenseMixed machinesBalanced(const std::vector<double>& theta);

// sleepstudy without rows 1, 6, 11, ... with a random intercept and slope
// of Days per Subject (unstructured): V_k = Z0Z0', Z0Z1' + Z1Z0', Z1Z1', I.
DenseMixed sleepstudyUnbalanced(const std::vector<double>& theta);

// An LInferenceRec over a DenseMixed with its own work areas.
struct RecordFixture {
  LInferenceRec rec{};
  Mat cov, base, est, asy, work, square, grad, sweepWork, estOut, varOut, lRows;
  std::vector<Mat> derivs;
  std::vector<double*> derivPtrs;
  std::vector<SweepStatus> status;
  RecordFixture(const DenseMixed& m, const Mat& Wpacked, const Mat& covDense, int maxRows = 8);
  void setL(const Mat& L, int rows);
};

std::string referencePath(const std::string& file);

}  // namespace inftest
