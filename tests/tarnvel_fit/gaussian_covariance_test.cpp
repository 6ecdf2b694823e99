// The covariances of sleepstudy's UN fit (a profiled residual scale)
// through ./qor against what is formed here from the data and the fit's own
// estimates, V_i = Z_i G Z_i' + phi I per subject: the subject-wise
// sandwiches of CLASSICAL, DF, ROOT, FIRORES and FIROEEQ (ROOT's T'r formed
// as (B B')^(-3/4) B r from a symmetric eigen decomposition, a route apart
// from the singular value decomposition of B), and AsyCov as twice the
// inverse of a finite-difference Hessian of the REML criterion over the
// covariance parameters and the residual variance.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_fit_gaussian_covariance_test {

namespace {

using Mat = std::vector<std::vector<double>>;

Mat zeros(size_t r, size_t c) { return Mat(r, std::vector<double>(c, 0.0)); }
// The inner sizes must agree: a needs as many columns as b has rows. Column vectors are matrices
// of width 1, so quadratic forms come out as 1 by 1 matrices.
Mat mul(const Mat& a, const Mat& b) {
  Mat o = zeros(a.size(), b[0].size());
  for (size_t i = 0; i < a.size(); i++)
    for (size_t k = 0; k < b.size(); k++)
      for (size_t j = 0; j < b[0].size(); j++) o[i][j] += a[i][k] * b[k][j];
  return o;
}
Mat tr(const Mat& a) {
  Mat o = zeros(a[0].size(), a.size());
  for (size_t i = 0; i < a.size(); i++)
    for (size_t j = 0; j < a[0].size(); j++) o[j][i] = a[i][j];
  return o;
}
// Gauss-Jordan elimination on a copy of the argument, with the same row operations applied to an
// identity that ends as the inverse. There is no test for a zero pivot, so the matrix must be
// nonsingular.
Mat inverse(Mat a) {
  const size_t n = a.size();
  Mat o = zeros(n, n);
  for (size_t i = 0; i < n; i++) o[i][i] = 1;
  for (size_t c = 0; c < n; c++) {
    // Takes the largest remaining entry of the column as pivot, which limits rounding error and
    // avoids dividing by a zero on the diagonal when a row below can serve.
    size_t p = c;
    for (size_t r = c + 1; r < n; r++)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    std::swap(a[c], a[p]);
    std::swap(o[c], o[p]);
    // The pivot is copied first because the loop overwrites a[c][c] on its way along the row; m
    // below is copied for the same reason.
    const double d = a[c][c];
    for (size_t j = 0; j < n; j++) a[c][j] /= d, o[c][j] /= d;
    for (size_t r = 0; r < n; r++)
      if (r != c) {
        const double m = a[r][c];
        for (size_t j = 0; j < n; j++) a[r][j] -= m * a[c][j], o[r][j] -= m * o[c][j];
      }
  }
  return o;
}
// S^power of a symmetric positive definite S by Jacobi rotations.
Mat power(Mat s, double p) {
  const size_t n = s.size();
  Mat v = zeros(n, n);
  for (size_t i = 0; i < n; i++) v[i][i] = 1;
  for (int sweep = 0; sweep < 100; sweep++) {
    double off = 0;
    for (size_t i = 0; i < n; i++)
      for (size_t j = i + 1; j < n; j++) off += s[i][j] * s[i][j];
    // The sum of squares above the diagonal measures how far s is from diagonal; a matrix that is
    // already diagonal leaves here in the first sweep.
    if (off < 1e-30) break;
    for (size_t i = 0; i < n; i++)
      for (size_t j = i + 1; j < n; j++) {
        if (std::fabs(s[i][j]) < 1e-300) continue;
        const double theta = (s[j][j] - s[i][i]) / (2 * s[i][j]);
        // The smaller root of t^2 + 2 theta t - 1 = 0, so the rotation is at most 45 degrees. For
        // {{2, 1}, {1, 2}} theta is 0 and t is 1, and the rotation leaves 1 and 3 on the diagonal.
        const double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), sn = t * c;
        // The columns of s are rotated, then its rows, which zeroes s[i][j] and keeps s symmetric.
        // The same column rotation gathers in v, whose columns end as the eigenvectors.
        for (size_t k = 0; k < n; k++) {
          const double a = s[k][i], b = s[k][j];
          s[k][i] = c * a - sn * b;
          s[k][j] = sn * a + c * b;
        }
        for (size_t k = 0; k < n; k++) {
          const double a = s[i][k], b = s[j][k];
          s[i][k] = c * a - sn * b;
          s[j][k] = sn * a + c * b;
        }
        for (size_t k = 0; k < n; k++) {
          const double a = v[k][i], b = v[k][j];
          v[k][i] = c * a - sn * b;
          v[k][j] = sn * a + c * b;
        }
      }
  }
  Mat d = zeros(n, n);
  // The diagonal of s now holds the eigenvalues; a negative or fractional p needs them to be
  // positive.
  for (size_t i = 0; i < n; i++) d[i][i] = std::pow(s[i][i], p);
  return mul(mul(v, d), tr(v));
}

// One subject's rows: X and Z have a column of ones and the days, and y is a single column so that
// mul takes it directly.
struct Subject {
  Mat X, Z, y;
};

double cell(const qor::host::OutputTable* t, size_t row, const std::string& column) {
  const int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 ? NAN : t->rows[row][(size_t)c].number;
}

// Row 0 of the file is its header. The map's order by subject key is fixed, which lets a later
// pass match the subjects to a list built in an earlier one.
std::map<std::string, Subject> sleepstudy() {
  std::map<std::string, Subject> subjects;
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/sleepstudy.csv"));
  for (size_t r = 1; r < rows.size(); r++) {
    Subject& s = subjects[rows[r][2]];
    const double days = std::stod(rows[r][1]);
    s.X.push_back({1.0, days});
    s.Z.push_back({1.0, days});
    s.y.push_back({std::stod(rows[r][0])});
  }
  return subjects;
}

// log det of a symmetric positive definite matrix by Cholesky.
double logDet(Mat a) {
  const size_t n = a.size();
  double sum = 0;
  for (size_t j = 0; j < n; j++) {
    double d = a[j][j];
    for (size_t k = 0; k < j; k++) d -= a[j][k] * a[j][k];
    const double l = std::sqrt(d);
    // The determinant is the product of the squared Cholesky diagonals, hence twice the log of
    // each.
    sum += 2 * std::log(l);
    a[j][j] = l;
    for (size_t i = j + 1; i < n; i++) {
      double v = a[i][j];
      for (size_t k = 0; k < j; k++) v -= a[i][k] * a[j][k];
      a[i][j] = v / l;
    }
  }
  return sum;
}

// The REML criterion (without its constant) at UN(1,1), UN(2,1), UN(2,2)
// and the residual variance.
double reml(const std::map<std::string, Subject>& subjects, const std::vector<double>& x) {
  const Mat G = {{x[0], x[1]}, {x[1], x[2]}};
  Mat XVX = zeros(2, 2), XVy = zeros(2, 1);
  double yVy = 0, logV = 0;
  for (const auto& [name, s] : subjects) {
    Mat v = mul(mul(s.Z, G), tr(s.Z));
    for (size_t i = 0; i < v.size(); i++) v[i][i] += x[3];
    logV += logDet(v);
    const Mat vi = inverse(v);
    const Mat a = mul(mul(tr(s.X), vi), s.X), b = mul(mul(tr(s.X), vi), s.y), c = mul(mul(tr(s.y), vi), s.y);
    for (int i = 0; i < 2; i++) {
      XVy[i][0] += b[i][0];
      for (int j = 0; j < 2; j++) XVX[i][j] += a[i][j];
    }
    yVy += c[0][0];
  }
  const Mat beta = mul(inverse(XVX), XVy);
  // At the generalized least squares beta, y'V^-1 y - beta'X'V^-1 y is the weighted residual sum
  // of squares, so no residuals need forming.
  return logV + logDet(XVX) + yVy - (beta[0][0] * XVy[0][0] + beta[1][0] * XVy[1][0]);
}

TEST(TarnvelGaussianCovariance, AsyCovIsTwiceTheInverseHessianOfTheRemlCriterion) {
  const auto subjects = sleepstudy();
  const qor::host::Document doc = tarnvelfit::runProgram(
      "sleepstudy_asycov", "proc tarnvel data=sleepstudy nothreads asycov; class Subject; model Reaction = Days; "
                           "random intercept Days / subject=Subject type=un; run;");
  const qor::host::OutputTable* cp = doc.findTable("CovParms");
  const qor::host::OutputTable* fs = doc.findTable("FitStatistics");
  const qor::host::OutputTable* asy = doc.findTable("AsyCov");
  ASSERT_TRUE(cp && fs && asy);
  // The profiled scale is CovParms' last row, "Residual".
  const std::vector<double> x = {cell(cp, 0, "Estimate"), cell(cp, 1, "Estimate"), cell(cp, 2, "Estimate"),
                                 cell(cp, 3, "Estimate")};
  const int n = 4;
  std::vector<double> h(n);
  // A relative step with a floor: a parameter of 600 moves by 0.6, one of 0.1 by 0.001.
  for (int i = 0; i < n; i++) h[(size_t)i] = 1e-3 * std::max(std::fabs(x[(size_t)i]), 1.0);
  // Both shifts are added, so with i equal to j they combine: the four calls then give f(x + 2h) -
  // 2 f(x) + f(x - 2h), and the same formula serves the diagonal.
  auto at = [&](int i, double di, int j, double dj) {
    std::vector<double> y = x;
    y[(size_t)i] += di;
    y[(size_t)j] += dj;
    return reml(subjects, y);
  };
  Mat H = zeros(n, n);
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) {
      const double hi = h[(size_t)i], hj = h[(size_t)j];
      H[i][j] = H[j][i] = (at(i, hi, j, hj) - at(i, hi, j, -hj) - at(i, -hi, j, hj) + at(i, -hi, j, -hj)) / (4 * hi * hj);
    }
  // The criterion is on the scale of -2 log likelihood, so its Hessian is twice the information
  // matrix and the inverse has to be doubled.
  Mat want = inverse(H);
  for (auto& row : want)
    for (double& v : row) v *= 2;
  // The three covariance parameters' rows and the profiled scale's
  // ("Residual", the residual sum over its df), their covariances and
  // their standard errors.
  ASSERT_EQ(asy->rows.size(), 4u);
  ASSERT_EQ(cp->rows.size(), 4u);
  EXPECT_NEAR(cell(cp, 3, "Estimate"), x[3], 1e-6 * x[3]);
  for (int i = 0; i < 4; i++) {
    // The tolerance scales with the two standard errors rather than the covariance itself, which
    // may lie close to 0.
    for (int j = 0; j < 4; j++)
      EXPECT_NEAR(cell(asy, (size_t)i, "CovP" + std::to_string(j + 1)), want[i][j],
                  1e-4 * std::sqrt(want[i][i] * want[j][j]))
          << i << "," << j;
    EXPECT_NEAR(cell(cp, (size_t)i, "StdErr"), std::sqrt(want[i][i]), 1e-4 * std::sqrt(want[i][i])) << i;
  }
}

TEST(TarnvelSubjectSandwich, GaussianKindsEqualTheSandwichesOfTheFit) {
  std::map<std::string, Subject> subjects = sleepstudy();
  ASSERT_EQ(subjects.size(), 18u);
  const struct {
    const char* option;
    int kind;  // 0 classical, 1 DF, 2 ROOT, 3 FIRORES, 4 FIROEEQ
    double cap;
  } cases[] = {{"empirical", 0, 0},         {"empirical=df", 1, 0},          {"empirical=root", 2, 0},
               {"empirical=firores", 3, 0}, {"empirical=firoeeq(0.5)", 4, 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const qor::host::Document doc = tarnvelfit::runProgram(
        std::string("sleepstudy_emp_") + std::to_string(c.kind),
        std::string("proc tarnvel data=sleepstudy nothreads ") + c.option +
            "; class Subject; model Reaction = Days / solution covb(details); "
            "random intercept Days / subject=Subject type=un; run;");
    const qor::host::OutputTable* pe = doc.findTable("ParameterEstimates");
    const qor::host::OutputTable* cp = doc.findTable("CovParms");
    const qor::host::OutputTable* fs = doc.findTable("FitStatistics");
    const qor::host::OutputTable* model = doc.findTable("CovBModelBased");
    const qor::host::OutputTable* covb = doc.findTable("CovB");
    ASSERT_TRUE(pe && cp && fs && model && covb);
    const Mat b = {{cell(pe, 0, "Estimate")}, {cell(pe, 1, "Estimate")}};
    const Mat G = {{cell(cp, 0, "Estimate"), cell(cp, 1, "Estimate")}, {cell(cp, 1, "Estimate"), cell(cp, 2, "Estimate")}};
    // The profiled scale: CovParms' last row, "Residual".
    const double phi = cell(cp, 3, "Estimate");
    // Two passes are needed: the corrections use C, which is known only after the sum over all
    // subjects. V keeps each subject's matrix for the second pass, in the map's order.
    std::vector<Mat> V;
    Mat XVX = zeros(2, 2);
    for (auto& [name, s] : subjects) {
      Mat v = mul(mul(s.Z, G), tr(s.Z));
      for (size_t i = 0; i < v.size(); i++) v[i][i] += phi;
      V.push_back(v);
      const Mat x = mul(mul(tr(s.X), inverse(v)), s.X);
      for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++) XVX[i][j] += x[i][j];
    }
    const Mat C = inverse(XVX);
    // Checks C against the model-based matrix first, since it forms both outer factors of each
    // sandwich below.
    for (int i = 0; i < 2; i++)
      for (int j = 0; j < 2; j++)
        EXPECT_NEAR(cell(model, (size_t)i, "Col" + std::to_string(j + 1)), C[i][j], 1e-5 * std::fabs(C[i][j]));
    Mat M = zeros(2, 2);
    size_t k = 0;
    for (auto& [name, s] : subjects) {
      const Mat& v = V[k++];
      const Mat vi = inverse(v);
      Mat r = s.y;
      const Mat xb = mul(s.X, b);
      for (size_t i = 0; i < r.size(); i++) r[i][0] -= xb[i][0];
      const Mat H = mul(mul(s.X, C), tr(s.X));
      Mat U;
      // FIRORES: X'V^-1 (I - H V^-1)^-1 r reduces to X'(V - H)^-1 r, so one inverse does for both
      // factors.
      if (c.kind == 3) {
        Mat w = v;
        for (size_t i = 0; i < w.size(); i++)
          for (size_t j = 0; j < w.size(); j++) w[i][j] -= H[i][j];
        U = mul(mul(tr(s.X), inverse(w)), r);
      } else if (c.kind == 2) {
        Mat B = mul(vi, H);
        for (size_t i = 0; i < B.size(); i++)
          for (size_t j = 0; j < B.size(); j++) B[i][j] = (i == j ? 1 : 0) - B[i][j];
        // The power -3/4 of B B' times B leaves the singular values of B at power -1/2. A singular
        // value of 0.25 gives 0.0625^-0.75 = 8, and 8 * 0.25 = 2 = 0.25^-0.5.
        U = mul(mul(mul(tr(s.X), vi), power(mul(B, tr(B)), -0.75)), mul(B, r));
      } else {
        U = mul(mul(tr(s.X), vi), r);
        if (c.kind == 4) {
          const Mat A = mul(mul(mul(tr(s.X), vi), s.X), C);
          // The cap bounds the correction: an A_jj of 0.7 counts as 0.5 and scales the score by
          // 1.414, while one of 0.19 stays and scales it by 1 / 0.9.
          for (int j = 0; j < 2; j++) U[j][0] /= std::sqrt(1 - std::min(c.cap, A[j][j]));
        }
      }
      for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++) M[i][j] += U[i][0] * U[j][0];
    }
    Mat want = mul(mul(C, M), C);
    // DF multiplies by m / (m - 2) for m = 18 subjects and two fixed effects, a factor of 1.125;
    // the subject count checked at the start of the test is the 18 used here.
    if (c.kind == 1)
      for (auto& row : want)
        for (double& x : row) x *= 18.0 / 16.0;
    for (int i = 0; i < 2; i++)
      for (int j = 0; j < 2; j++)
        EXPECT_NEAR(cell(covb, (size_t)i, "Col" + std::to_string(j + 1)), want[i][j], 1e-5 * std::fabs(want[i][j]))
            << i << "," << j;
  }
}

}  // namespace

}  // namespace tarnvel_fit_gaussian_covariance_test
