// Dense REML criteria of the reference models whose asymptotic covariance and
// end points are checked: X, y and V as a function of the reported covariance
// parameters (residual variance last), written independently of the
// procedure's code.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fit_dense.h"

namespace fitdense {

struct RemlModel {
  std::string name;
  Mat X;
  std::vector<double> y;
  std::function<Mat(const std::vector<double>&)> V;
  // Per non-residual parameter: 1 when it scales with a profiled residual
  // variance, 0 when it does not (a correlation).
  std::vector<int32_t> scale;
};

// log|V| + log|X'V^-1 X| (returned) and y'P y (in *quadOut), P the REML
// projection; their sum is the -2 restricted log likelihood without the
// 2 pi constant.
double remlParts(const RemlModel& m, const std::vector<double>& p, double* quadOut);
double reml(const RemlModel& m, const std::vector<double>& p);
// -2 log likelihood without the 2 pi constant: log|V| + r'V^-1 r at the
// generalized least-squares estimate.
double ml(const RemlModel& m, const std::vector<double>& p);

// machines: random Worker Worker*Machine.
RemlModel machinesModel();
// sleepstudy: random intercept Days / subject=Subject type=un.
RemlModel sleepstudyUnModel();
// orthodont: repeated / subject=Subject type=ar(1), parameters (rho, sigma^2).
RemlModel orthodontAr1Model();
// orthodont (distance = age Sex age*Sex, Sex coded 1 for Male) with the
// 4 x 4 covariance of each child's ages 8 .. 14 a function of the parameters;
// of another data set of its columns, rows without a distance left out.
RemlModel orthodontRSideModel(const std::string& name, const std::function<Mat(const std::vector<double>&)>& block,
                              const std::string& data = "orthodont.csv");

}  // namespace fitdense
