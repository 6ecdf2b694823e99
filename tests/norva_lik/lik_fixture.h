// A BY group for the likelihood passes: the covariance fixture's structures
// and G, several subjects held in memory (X, Z, y, R blocks, the residual
// rows of the REPEATED structure, weights), every accumulator and work array
// the passes read, and a loader for the pass driver.
#pragma once
#include <deque>
#include <vector>

#include "../norva_cov/cov_fixture.h"
#include "pass_driver.h"
#include "state/nrv_context.h"

namespace liktest {

struct Subject {
  std::vector<double> x, z, y, w, coords;  // coords: nCoords per row of an SP REPEATED structure
  std::vector<int32_t> blocks;             // R blocks; the whole subject when empty
  std::vector<int32_t> present, position;  // rows of the REPEATED structure; all present in order when empty
  std::vector<double> given;               // supplied residuals
  std::vector<double> pom;                 // POM means of the rows
  int n() const { return (int)y.size(); }
};

class LikFixture {
 public:
  covtest::CovFixture cov;
  std::vector<Subject> subjects;
  int p = 1;
  int rIndex = -1;  // published index of the REPEATED structure, -1 without one
  // likelihoodForm 1: load puts the subject's [X Z y]'[X Z y] (R = I) in
  // mmeXpx, and prepare sizes the work areas of the elimination.
  bool crossproducts = false;

  // Sizes every array once the structures, subjects and p are given. form:
  // likelihoodForm; method 0 REML, 1 ML; profile: 0 not, 2 profiled.
  void prepare(int form, int method, int profile, bool diagonalG = false);
  void load(NrvContext* ctx, int s);
  SubjectLoader loader() {
    return [this](NrvContext* c, int32_t s) { load(c, s); };
  }
  NrvContext* ctx() { return cov.ctx(); }
  double* theta() { return theta_.data(); }
  // Objective through the pass driver (nrvq + nrvl), DBL_MAX when a call
  // failed.
  double objective();
  // Gradient and packed Hessian composed from the unprofiled parts.
  void derivatives(std::vector<double>* g, std::vector<double>* h);
  // A Kenward-Roger record of order p (or `order`) over K parameters.
  void attachKr(int K, bool pairs, int order = 0);

  std::vector<double> theta_;

 private:
  std::deque<std::vector<double>> d_;
  std::deque<std::vector<char>> c_;
  std::deque<std::vector<int32_t>> i_;
  std::vector<double*> firstPtr_, pairPtr_;
  NrvDfRecord kr_{};
  double* doubles(size_t n) {
    d_.emplace_back(n + 1, 0.0);
    return d_.back().data();
  }
  char* chars(size_t n) {
    c_.emplace_back(n + 1, '0');
    return c_.back().data();
  }
};

// Dense reference: -2 log likelihood without the constant from the V of every
// subject, X and y: log|V| + r'V^-1 r (+ log|X'V^-1X| under REML), or the
// profiled form when V is relative to the residual variance.
struct DenseObjective {
  double value, sigma2;
};
DenseObjective denseObjective(const std::vector<std::vector<std::vector<double>>>& V,
                              const std::vector<Subject>& subjects, int p, bool reml, bool profiled);
// V of every subject as the covariance code forms it (R-side: the R blocks on
// the diagonal plus Z G Z').
std::vector<std::vector<std::vector<double>>> subjectVs(LikFixture& fx);

}  // namespace liktest
