// Subjects of a RANDOM-only model and the state one mixed-model-equation pass
// sees: each subject's packed [X Z y]'R^-1[X Z y] (R diagonal), the work
// areas, and dense references formed from V = Z G Z' + R by elimination.
#pragma once
#include <vector>

#include "../norva_cov/cov_fixture.h"
#include "../norva_cov/dense_ref.h"

namespace mmetest {

using covtest::Dense;

// The fixtures' draws in [0, 1): a small linear congruential sequence, so
// that every fixture is the same on every platform.
struct Draws {
  unsigned state;
  double operator()() {
    state = state * 1103515245u + 12345u;
    return ((state >> 8) & 0xFFFF) / 65536.0;
  }
};

struct Subject {
  int n = 0;
  std::vector<double> X, Z, y, r;  // X n x p, Z n x q (rows), y, diagonal of R
};

// Deterministic subjects: an intercept and one covariate, Z rows from the
// pattern function, y from a fixed linear form plus a wobble.
std::vector<Subject> makeSubjects(int count, int n, int p, int q, unsigned seed, double rScale = 1.0);

class MmeFixture {
 public:
  // fx must have its RANDOM structures published and G set up. Without
  // denseAreas the work areas of the dense elimination (order q) are left
  // out, for the sparse equations of many columns.
  MmeFixture(covtest::CovFixture& fx, int p, std::vector<Subject> subjects, bool denseAreas = true);
  NrvContext* ctx() { return ctx_; }
  int p() const { return p_; }
  int q() const { return q_; }
  int subjects() const { return (int)subj_.size(); }
  const Subject& subject(int s) const { return subj_[s]; }

  // The subject's crossproduct into mmeXpx (subjectIndex set), its Z rows
  // and the weights 1/r that make R of the V builder.
  void load(int s);
  // One pass of nrvw over all subjects (accumulateLike on).
  int likelihoodPass();
  // One derivative pass: nrvw and nrvwd per subject with accumulateLike off.
  void derivativePass();
  // What nrvl leaves for the derivatives and solutions, formed densely here:
  // xpxV swept on the fixed effects ((X'V^-1X)^-1 in its X block), beta,
  // the root of (X'V^-1X)^-1 in xpxRoot.
  void sweepFixedDensely();
  // -2 log likelihood without the constant from p1, xpxV and the log det R
  // of the data: REML or ML, unprofiled (R as given).
  double objective(bool reml);

  // Dense references.
  Dense G();  // from the context's parameters
  Dense V(int s);
  double refLogDetVMinusR();          // sum log|V_s| - log|R_s|
  Dense refXVX();                     // [X y]' V^-1 [X y] summed, order p+1
  double refObjective(bool reml);     // log|V| + (log|X'V^-1X|) + r'V^-1r
  Dense refXpxInverse();              // (X'V^-1 X)^-1
  std::vector<double> refBeta();

 private:
  NrvContext* ctx_;
  covtest::CovFixture& fx_;
  int p_, q_;
  std::vector<Subject> subj_;
  std::vector<double> mmeXpx_, xpxV_, mMatrix_, zRows_, mmeRow_, empRow_, zVy_, zVx_, zVz_, randSol_, mStore_,
      crossWork_, crossStore_, beta_, xpxRoot_, grad_[3], hess_[3], hess2add_, derivResidX_, derivXpx_, aux_[2],
      empXpx_;
  std::vector<double> weights_, yvxRow_;
  std::vector<char> status_;
  std::vector<int32_t> rSide_;
};

}  // namespace mmetest
