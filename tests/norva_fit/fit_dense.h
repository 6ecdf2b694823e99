// Dense reference computations of the covariance-fit tests: design matrices
// of small data sets, projections, the REML criterion and central
// differences, written independently of the procedure's code.
#pragma once
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qor_test.h"

namespace fitdense {

// Row-major dense matrix.
struct Mat {
  int rows = 0, cols = 0;
  std::vector<double> a;
  Mat() = default;
  Mat(int r, int c) : rows(r), cols(c), a((size_t)r * c, 0.0) {}
  double& operator()(int i, int j) { return a[(size_t)i * cols + j]; }
  double operator()(int i, int j) const { return a[(size_t)i * cols + j]; }
};

Mat mul(const Mat& A, const Mat& B);
Mat transpose(const Mat& A);
Mat add(const Mat& A, const Mat& B, double s = 1.0);
Mat scale(const Mat& A, double s);
Mat identity(int n);
Mat hcat(const Mat& A, const Mat& B);
double trace(const Mat& A);
double traceProduct(const Mat& A, const Mat& B);  // tr(A B)

// Orthonormal basis of the column space (modified Gram-Schmidt, dependent
// columns dropped).
Mat basis(const Mat& A);
Mat projection(const Mat& A);
int rank(const Mat& A);

// The columns of A that raise the rank, in order (a full-rank design).
Mat independentColumns(const Mat& A);

// Inverse of a symmetric positive definite matrix (Gauss-Jordan).
Mat inverse(Mat A);
// Cholesky within the envelope of A: the factor has no entry left of a row's
// first nonzero, so block-diagonal matrices cost their blocks only.
double logDetSpd(Mat A);
double quad(const Mat& A, const std::vector<double>& y);

// Indicator columns of the levels of the given key, in order of first sight.
Mat indicators(const std::vector<std::string>& keys);
Mat ones(int n);

// A CSV data set of the shared folder as columns by name; rows whose
// 0-based index is in `drop` are left out.
struct Table {
  std::map<std::string, std::vector<std::string>> text;
  int rows = 0;
  std::vector<double> num(const std::string& c) const {
    std::vector<double> v;
    for (const auto& s : text.at(c)) v.push_back(std::stod(s));
    return v;
  }
  std::vector<std::string> cross(const std::string& a, const std::string& b) const {
    std::vector<std::string> v;
    for (int i = 0; i < rows; ++i) v.push_back(text.at(a)[i] + "|" + text.at(b)[i]);
    return v;
  }
};
Table readTable(const std::string& name, int dropEvery = 0);

std::string readText(const std::string& path);
// The number after the last of the keys (quoted texts), each looked for after
// the one before.
double jsonNumber(const std::string& json, const std::vector<std::string>& keys);

// -2 restricted (or ordinary) log likelihood without the 2 pi constant of
// V = sum_k theta_k V_k.
double criterion(const std::vector<Mat>& Vs, const std::vector<double>& theta, const Mat& X,
                 const std::vector<double>& y, bool reml);

// Central-difference Hessian of f at x with steps rel (|x_i| + 0.01).
Mat centralHessianStep(const std::function<double(const std::vector<double>&)>& f, std::vector<double> x,
                       double rel);

// Central differences at two steps combined by Richardson extrapolation:
// the step error falls to fourth order while the rounding of the dense
// criterion stays small.
Mat centralHessian(const std::function<double(const std::vector<double>&)>& f, const std::vector<double>& x,
                   double rel = 1e-2);

// Central-difference gradient of f at x with steps 1e-5 (|x_i| + 0.01).
std::vector<double> centralGradient(const std::function<double(const std::vector<double>&)>& f,
                                    std::vector<double> x);

// A model's criterion over the free parameters alone, the others kept at p.
template <class Model>
std::function<double(const std::vector<double>&)> restrictedCriterion(const Model& m, const std::vector<double>& p,
                                                                      const std::vector<int>& free, bool reml) {
  return [&m, p, free, reml](const std::vector<double>& x) {
    std::vector<double> full = p;
    for (size_t i = 0; i < free.size(); ++i) full[free[i]] = x[i];
    return m.criterion(full, reml);
  };
}

}  // namespace fitdense
