// A dense check of Satterthwaite and Kenward-Roger inference after fits of
// a covariance given by its element formula: V of the rows of one subject as
// a function of the CovParms estimates, its derivatives by the complex step,
// W from the dense Hessian. The REPEATED structures' 4 x 4 blocks over
// orthodont's ages are here too.
#pragma once
#include <complex>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "dense_mixed.h"

namespace structdf {

using inftest::Mat;
using cd = std::complex<double>;
using CMat = std::vector<cd>;  // 4 x 4, row after row
using Block = std::function<CMat(const std::vector<cd>&)>;

constexpr int kAges = 4, kP = 4;

// sqrt(v_i v_j) times a correlation of the positions a > b.
Block heterogeneous(std::function<cd(const std::vector<cd>&, int a, int b)> corr);
// A correlation of the lag l, times the residual variance (the last parameter).
Block stationary(std::function<cd(const std::vector<cd>&, int l)> corr);
// A diagonal (one parameter or one per position) plus Lambda Lambda', the
// loadings row by row as a lower trapezoid of q columns.
Block factors(int diagonals, int q);

struct Structure {
  const char* type;
  Block block;                 // of the CovParms estimates in their order
  std::vector<int> held = {};  // parameters held at 0 (beyond the band)
};

inline void PrintTo(const Structure& s, std::ostream* os) { *os << s.type; }

// The REPEATED structures over orthodont's four ages.
const std::vector<Structure>& repeatedStructures();
// The one of the type (nullptr when there is none).
const Structure* findStructure(const std::string& type);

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

// orthodont's rows with a response, each child's four ages at positions
// 0 .. 3 of the block (missing responses leave their position empty).
Model orthodont(const std::string& path, const Block& block, const std::vector<int>& held);

// How the fit ends: the restricted likelihood with the observed or (Fisher
// scoring in force) the expected information, or the likelihood itself; or
// by REML with the Kenward-Roger forms asked for without the second
// derivatives of V (FIRSTORDER).
enum class Fit { Reml, Scoring, Ml, FirstOrder };

// Where the dense columns are in our coding, and the tests checked beside
// CovB, SolutionF and AsyCov: Tests3 rows of one-row hypotheses (l over the
// dense columns), the first row of Contrasts (two rows), LS-means.
struct Checks {
  std::vector<size_t> full;                          // SolutionF row and CovB column of each dense column
  std::vector<std::pair<std::string, Mat>> effects;  // Tests3 rows of one row l
  Mat contrast;
  std::vector<Mat> lsmeans, diffs;  // the rows of LSMeans and Diffs, if any
};

// Runs the step on the data set at path with each denominator-df method (the
// MODEL statement's DDFM= comes from statements(ddfm)) and compares it with
// the dense model.
void expectDenseInference(const Model& d, const std::string& path,
                          const std::function<std::string(const std::string&)>& statements, const Checks& c,
                          Fit fit = Fit::Reml);

// W = 2 H^-1 of the REML (or ML) criterion at theta, 0 in the rows of the
// parameters in fixed; dV/dtheta_k over all rows; d2V/dtheta_k dtheta_l.
Mat denseW(const Model& d, const std::vector<double>& theta, Fit fit, const std::vector<int>& fixed);
Mat derivativeOf(const Model& d, const std::vector<double>& theta, int k);
Mat secondDerivativeOf(const Model& d, const std::vector<double>& theta, int k, int l);

// Our coding keeps Female and aliases Male: Intercept, age, Sex Female and
// age*Sex Female are the dense columns. The contrast is the Sex difference at
// age 0 and of the slopes; the LS-means of Female and Male and their
// difference are at the mean age of the rows used.
Checks orthodontChecks(const Model& d);

}  // namespace structdf
