// Satterthwaite and Kenward-Roger inference of a model given by the
// covariance element of two rows of one subject, recomputed densely at the
// fit's CovParms estimates and held to the tables of a NORVA step read back
// from the document model:
//   - the first derivatives D_k of V by the complex step, the second D_kl by
//     central differences of those;
//   - W = 2 H^-1, H the Hessian of the dense -2 restricted (or, by ML, plain)
//     log likelihood by central differences of its complex-step gradient, or
//     with Fisher scoring in force to the end its expectation;
//   - C = (X'V^-1 X)^-1, P_k = X'V^-1 D_k V^-1 X, Q_kl, R_kl = X'V^-1 D_kl V^-1 X,
//     the KR covariance C + 2 C Lambda C, Lambda = sum w_kl (Q_kl - P_k C P_l
//     - R_kl / 4), and for KR2 the term 1/4 sum R_j w_ij C P_i C with
//     R_j = tr(P S P D_j), S = sum w_kl D_kl, P the REML projection;
//   - the df of one row 2 (l'Cl)^2 / g'Wg, g_k = l'C P_k C l (on the
//     unadjusted C for KR too); of several rows the Satterthwaite sum over
//     the eigen-directions of LCL', and the Kenward-Roger A1, A2 form with its
//     scale of F.
#pragma once
#include <complex>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dense_mixed.h"

namespace densekr {

using inftest::Mat;
using cd = std::complex<double>;

// Rows of the data, grouped by subject, and the covariance element of two
// rows of one subject as a function of the parameters.
using Element = std::function<cd(const std::vector<cd>& theta, int i, int j)>;

struct Model {
  int n = 0, p = 0;
  Mat X, y;                              // n x p, n
  std::vector<int> subject;              // per row
  std::vector<std::vector<int>> rowsOf;  // per subject
  Element element;
  std::vector<int> held;  // parameters held fixed
};

// How the fit ends: the restricted likelihood with the observed or (Fisher
// scoring in force) the expected information, or the likelihood itself; or
// by REML with the Kenward-Roger forms asked for without the second
// derivatives of V (FIRSTORDER).
enum class Fit { Reml, Scoring, Ml, FirstOrder };

struct Dense {
  int q = 0, p = 0;
  Mat W, C, beta, kr, kr2;  // q x q; p x p (kr2: KR plus its second-order term)
  std::vector<Mat> CPC;     // p x p per parameter
  std::vector<double> R;    // KR2's R_j = tr(P S P D_j)
};

// The dense quantities at theta; residual is the index of the profiled
// residual variance (or -1), fixed the parameters without a row of W.
// notIterated (REML, with a profiled residual variance, every other
// parameter on the variance scale): W from the Hessian of the criterion in
// the ratios psi = theta / s2 and s2, its s2 element the expected (n - p) /
// s2^2, carried to theta by the Jacobian alone. At an optimum that is the
// Hessian in theta; elsewhere the terms of the gradient are left out, as the
// information of a fit is formed.
Dense denseInference(const Model& d, const std::vector<double>& theta, Fit fit, int residual,
                     const std::vector<int>& fixed, bool notIterated = false);

// dV/dtheta_k over all rows (complex step); d2V/dtheta_k dtheta_l (central
// differences of those, symmetrized).
Mat derivativeOf(const Model& d, const std::vector<double>& theta, int k);
Mat secondDerivativeOf(const Model& d, const std::vector<double>& theta, int k, int l);

// The df of one row on the unadjusted covariance.
double rowDf(const Dense& m, const Mat& l);

// Test of two rows: its Satterthwaite and Kenward-Roger df and F.
struct TwoRows {
  double satDf, satF, krDf, krF, kr2F;
};
TwoRows twoRowTest(const Dense& m, const Mat& L);

// Where the dense columns are in our coding, and the tests checked beside
// CovB, SolutionF and AsyCov: Tests3 rows of one-row hypotheses (l over the
// dense columns), the first row of Contrasts (two rows), LS-means.
struct Checks {
  std::vector<size_t> full;                          // SolutionF row and CovB column of each dense column
  std::vector<std::pair<std::string, Mat>> effects;  // Tests3 rows of one row l
  Mat contrast;
  std::vector<Mat> lsmeans, diffs;  // the rows of LSMeans and Diffs, if any
};

// Runs the step on the data set at path with each denominator-df method of
// methods (the MODEL statement's DDFM= comes from statements(ddfm)) and
// compares it with the dense model. A METHOD= that does not iterate
// (mivque0, type1 to type3; REML fits only) goes on the NORVA statement; its
// estimates need not be where the gradient vanishes, and W is then formed as
// the fit forms it (denseInference, notIterated).
void expectDenseInference(const Model& d, const std::string& path,
                          const std::function<std::string(const std::string&)>& statements, const Checks& c,
                          Fit fit = Fit::Reml,
                          const std::vector<std::string>& methods = {"satterthwaite", "kr", "kr2"},
                          const std::string& notIteratedMethod = "");

}  // namespace densekr
