/*
 * Recomputes a mixed model's inference with plain dense matrices and holds the tables of a NORVA
 * step to the result. expectDenseInference runs the step, reads the estimates from CovParms,
 * decides which parameters have no row in W and passes both on to denseInference. That function
 * differentiates V and the criterion, inverts the Hessian into W and builds the adjusted
 * covariances; rowDf and twoRowTest turn its Dense result into the df and F values to compare. The
 * criterion is evaluated in complex numbers, so that one tiny imaginary step in a parameter yields
 * a derivative.
 */
#include "dense_kr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

#include "step_tables.h"

namespace densekr {

using qor::host::OutputTable;

namespace {

// Cholesky L L' = A without conjugation (complex-symmetric A), in place.
void cholesky(std::vector<cd>& A, int n) {
  // Column j needs only the columns before it, so the factor can overwrite A. Squares are taken
  // without a conjugate or an absolute value, because either would spoil the imaginary part that
  // carries the derivative.
  for (int j = 0; j < n; ++j) {
    for (int k = 0; k < j; ++k) A[j * n + j] -= A[j * n + k] * A[j * n + k];
    A[j * n + j] = std::sqrt(A[j * n + j]);
    for (int i = j + 1; i < n; ++i) {
      for (int k = 0; k < j; ++k) A[i * n + j] -= A[i * n + k] * A[j * n + k];
      A[i * n + j] /= A[j * n + j];
    }
    for (int k = j + 1; k < n; ++k) A[j * n + k] = 0.0;
  }
}

// L^-1 B for B with m columns.
std::vector<cd> forward(const std::vector<cd>& L, std::vector<cd> B, int n, int m) {
  // Rows are solved from the top, so B[k] with k < i already holds the solution when row i uses
  // it. B comes by value, which leaves the caller's matrix as it was.
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < m; ++c) {
      for (int k = 0; k < i; ++k) B[i * m + c] -= L[i * n + k] * B[k * m + c];
      B[i * m + c] /= L[i * n + i];
    }
  return B;
}

// -2 restricted log likelihood without its constant: log|V| + log|X'V^-1 X|
// + y'P y, subject by subject; by ML without log|X'V^-1 X|.
cd criterion(const Model& d, const std::vector<cd>& theta, Fit fit) {
  const int p = d.p;
  cd logDet = 0.0, yy = 0.0;
  std::vector<cd> A((size_t)p * p, 0.0), b(p, 0.0);
  for (const std::vector<int>& rows : d.rowsOf) {
    const int m = (int)rows.size();
    // Column p of Xy is y, so a single solve turns X and y together into L^-1 X and L^-1 y.
    std::vector<cd> L((size_t)m * m), Xy((size_t)m * (p + 1));
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j <= i; ++j) L[i * m + j] = L[j * m + i] = d.element(theta, rows[i], rows[j]);
      for (int c = 0; c < p; ++c) Xy[i * (p + 1) + c] = d.X[rows[i] * p + c];
      Xy[i * (p + 1) + p] = d.y[rows[i]];
    }
    cholesky(L, m);
    Xy = forward(L, Xy, m, p + 1);
    // Products of the solved rows add up to A = X'V^-1 X, b = X'V^-1 y and yy = y'V^-1 y. Sums
    // over subjects suffice because rows of different subjects have covariance 0.
    for (int i = 0; i < m; ++i) {
      const cd* r = &Xy[i * (p + 1)];
      for (int a = 0; a < p; ++a) {
        for (int c = 0; c < p; ++c) A[a * p + c] += r[a] * r[c];
        b[a] += r[a] * r[p];
      }
      yy += r[p] * r[p];
      logDet += 2.0 * std::log(L[i * m + i]);
    }
  }
  // A is factored under ML too, since the solve for z needs it; only its log determinant is left
  // out. With z = L^-1 b, z'z is b'A^-1 b, and yy - z'z is y'P y.
  cholesky(A, p);
  for (int i = 0; i < p && fit != Fit::Ml; ++i) logDet += 2.0 * std::log(A[i * p + i]);
  const std::vector<cd> z = forward(A, b, p, 1);
  for (cd v : z) yy -= v * v;
  return logDet + yy;
}

// The step can be this small because no difference of close numbers is taken. For x^2 at 3, (3 +
// ih)^2 has the imaginary part 6h, and dividing by h gives 6 to rounding.
const double kStep = 1e-30;  // of the complex step

std::vector<cd> complexOf(const std::vector<double>& v) { return std::vector<cd>(v.begin(), v.end()); }

// n x n from the elements of pairs of rows of one subject, 0 elsewhere.
Mat assemble(const Model& d, const std::function<double(int, int)>& f) {
  // f is called with j <= i only and the value is mirrored, so it needs to be right just for the
  // later row first. Pairs from different subjects are never asked for.
  const int n = d.n;
  Mat out((size_t)n * n, 0.0);
  for (const std::vector<int>& rows : d.rowsOf)
    for (int i : rows)
      for (int j : rows)
        if (j <= i) out[(size_t)i * n + j] = out[(size_t)j * n + i] = f(i, j);
  return out;
}

// dV/dtheta_k.
Mat derivative(const Model& d, const std::vector<double>& theta, int k) {
  std::vector<cd> t = complexOf(theta);
  t[k] += cd(0.0, kStep);
  return assemble(d, [&](int i, int j) { return d.element(t, i, j).imag() / kStep; });
}

// The step is relative, with a floor for parameters near 0: at x = 50 it is 5e-5, at x = 0 it is
// 1e-7 rather than 0, which would divide by zero.
double centralStep(double x) { return 1e-6 * std::max(std::fabs(x), 0.1); }

// Central differences of a function of the parameters (vectors of values).
template <class F>
Mat centralDifference(F f, const std::vector<double>& theta, int l) {
  // f is evaluated twice and must return vectors of the same length; the result is the derivative
  // of each of its elements by theta_l. For a gradient that is column l of the Hessian.
  const double h = centralStep(theta[l]);
  std::vector<double> up = theta, down = theta;
  up[l] += h;
  down[l] -= h;
  const Mat a = f(up), b = f(down);
  Mat out(a.size());
  for (size_t e = 0; e < a.size(); ++e) out[e] = (a[e] - b[e]) / (2.0 * h);
  return out;
}

// One evaluation of the criterion per parameter. Being exact to rounding, this gradient can be
// differenced once more for the Hessian without the loss of a second difference of the criterion
// itself.
Mat gradient(const Model& d, const std::vector<double>& theta, Fit fit) {
  Mat g(theta.size());
  for (size_t k = 0; k < theta.size(); ++k) {
    std::vector<cd> t = complexOf(theta);
    t[k] += cd(0.0, kStep);
    g[k] = criterion(d, t, fit).imag() / kStep;
  }
  return g;
}

// l'A l for a p x p matrix A stored by rows.
double quad(const Mat& l, const Mat& A, int p) {
  double s = 0.0;
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) s += l[a] * A[(size_t)a * p + b] * l[b];
  return s;
}


// Pointers into the current document, or null for a table that is not there. They are taken anew
// for each run, as the document is cleared before it.
struct StepTables {
  const OutputTable *parms, *asy, *sol, *covb, *tests, *contrasts;
};

StepTables tablesOfTheStep() {
  const auto& doc = qor::host::currentDocument();
  return {doc.findTable("CovParms"), doc.findTable("AsyCov"), doc.findTable("SolutionF"),
          doc.findTable("CovB"),     doc.findTable("Tests3"), doc.findTable("Contrasts")};
}

// Drops trailing blanks only, so that a padded cell equals the plain text it is compared with.
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A missing column (negative index) skips the search and ends in the same failure as a missing
// row. The failure is not fatal: the caller goes on with row 0.
size_t rowOf(const OutputTable& t, const std::string& column, const std::string& text) {
  const int c = t.columnIndex(column);
  for (size_t r = 0; c >= 0 && r < t.rows.size(); ++r)
    if (trimmed(t.rows[r][(size_t)c].text) == text) return r;
  ADD_FAILURE() << t.name << " has no row " << text;
  return 0;
}

// The tolerance scales with the wanted value: 20 at tol 1e-5 allows 2e-4, and a wanted 0 allows no
// difference.
void expectRel(double got, double want, double tol, const std::string& what) {
  EXPECT_NEAR(got, want, tol * std::fabs(want)) << what;
}


}  // namespace

Dense denseInference(const Model& d, const std::vector<double>& theta, Fit fit, int residual,
                     const std::vector<int>& fixed, bool notIterated) {
  using namespace inftest;
  const int n = d.n, p = d.p, q = (int)theta.size();
  Dense out;
  out.q = q;
  out.p = p;
  std::vector<Mat> Dk(q);
  // Those not estimated have rows of W of 0, and at a range of 0 no
  // derivative.
  auto estimated = [&](int k) { return std::find(fixed.begin(), fixed.end(), k) == fixed.end(); };
  // Parameters not estimated keep a matrix of zeros, so that Dk, CPC and W are all indexed by the
  // full parameter number.
  for (int k = 0; k < q; ++k) Dk[k] = estimated(k) ? derivative(d, theta, k) : Mat((size_t)n * n, 0.0);
  const std::vector<cd> t = complexOf(theta);
  const Mat Vi = inverse(assemble(d, [&](int i, int j) { return d.element(t, i, j).real(); }), n);
  // V^-1 is symmetric, so X'V^-1 is just the transpose of V^-1 X.
  const Mat ViX = matMul(Vi, d.X, n, n, p), XtVi = transpose(ViX, n, p);
  out.C = inverse(matMul(XtVi, d.X, p, n, p), p);
  const Mat& C = out.C;
  out.beta = matMul(C, matMul(XtVi, d.y, p, n, 1), p, p, 1);
  Mat Pm = Vi;  // the projection V^-1 - V^-1 X C X'V^-1
  const Mat XCXt = matMul(matMul(ViX, C, n, p, p), XtVi, n, p, n);
  for (size_t e = 0; e < Pm.size(); ++e) Pm[e] -= XCXt[e];

  // W = 2 H^-1 over the free parameters, H the Hessian of the criterion or
  // under scoring its expectation tr(P D_k P D_l).
  std::vector<int> free;
  for (int k = 0; k < q; ++k)
    if (std::find(fixed.begin(), fixed.end(), k) == fixed.end()) free.push_back(k);
  const int f = (int)free.size();
  // H holds the free parameters only, as a row of zeros would make it singular. free[a] gives the
  // full number of its row a.
  Mat H((size_t)f * f);
  if (notIterated) {
    EXPECT_GE(residual, 0);
    EXPECT_EQ(fit, Fit::Reml);
    const int r = residual;
    const double s2 = theta[r];
    // u = (psi, s2) with theta_m = psi_m s2; the gradient in u from the one in theta.
    auto thetaOf = [r](std::vector<double> u) {
      for (size_t m = 0; m < u.size(); ++m)
        if ((int)m != r) u[m] *= u[r];
      return u;
    };
    auto gradientInU = [&](const std::vector<double>& u) {
      const Mat g = gradient(d, thetaOf(u), Fit::Reml);
      Mat out(g.size(), 0.0);
      // Chain rule: a ratio psi_m moves only theta_m, at the rate s2, while s2 moves itself and
      // each theta_m at the rate psi_m.
      out[r] = g[r];
      for (size_t m = 0; m < g.size(); ++m)
        if ((int)m != r) {
          out[m] = u[r] * g[m];
          out[r] += u[m] * g[m];
        }
      return out;
    };
    std::vector<double> u = theta;
    for (int m = 0; m < q; ++m)
      if (m != r) u[m] /= s2;
    Mat Hu((size_t)q * q, 0.0);
    for (int b = 0; b < q; ++b) {
      if (!estimated(b)) continue;
      const Mat col = centralDifference(gradientInU, u, b);
      for (int a = 0; a < q; ++a)
        if (estimated(a)) Hu[(size_t)a * q + b] = col[a];
    }
    // This replaces the differenced element. The criterion has (n - p) log s2 plus a quadratic
    // form over s2, whose expected second derivative is (n - p) / s2^2: 20 / 4 = 5 for n - p = 20
    // and s2 = 2.
    Hu[(size_t)r * q + r] = (d.n - d.p) / (s2 * s2);
    // J = d u / d theta.
    Mat J((size_t)q * q, 0.0);
    // Row m of J comes from u_m = theta_m / s2: 1 / s2 by theta_m, and -theta_m / s2^2 = -u_m / s2
    // by s2.
    J[(size_t)r * q + r] = 1.0;
    for (int m = 0; m < q; ++m)
      if (m != r) {
        J[(size_t)m * q + m] = 1.0 / s2;
        J[(size_t)m * q + r] = -u[m] / s2;
      }
    const Mat Ht = matMul(matMul(transpose(J, q, q), Hu, q, q, q), J, q, q, q);
    for (int a = 0; a < f; ++a)
      for (int b = 0; b < f; ++b) H[(size_t)a * f + b] = Ht[(size_t)free[a] * q + free[b]];
  } else if (fit == Fit::Scoring) {
    // Only the free entries of PD are filled, and only those are read below.
    std::vector<Mat> PD(q);
    for (int k : free) PD[k] = matMul(Pm, Dk[k], n, n, n);
    for (int a = 0; a < f; ++a)
      for (int b = 0; b < f; ++b) H[(size_t)a * f + b] = trace(matMul(PD[free[a]], PD[free[b]], n, n, n), n);
  } else {
    // FirstOrder comes here with Reml and Ml. Its gradient is the REML one, as the criterion
    // treats every fit but Ml alike.
    for (int b = 0; b < f; ++b) {
      const Mat col =
          centralDifference([&](const std::vector<double>& u) { return gradient(d, u, fit); }, theta, free[b]);
      for (int a = 0; a < f; ++a) H[(size_t)a * f + b] = col[free[a]];
    }
  }
  // The two triangles come from different difference steps and disagree slightly; their mean makes
  // H exactly symmetric.
  for (int a = 0; a < f; ++a)
    for (int b = 0; b < a; ++b)
      H[(size_t)a * f + b] = H[(size_t)b * f + a] = 0.5 * (H[(size_t)a * f + b] + H[(size_t)b * f + a]);
  const Mat Hi = inverse(H, f);
  out.W.assign((size_t)q * q, 0.0);
  // The factor 2 is there because H belongs to -2 log likelihood, twice the information. Rows and
  // columns of parameters outside free stay 0.
  for (int a = 0; a < f; ++a)
    for (int b = 0; b < f; ++b) out.W[(size_t)free[a] * q + free[b]] = 2.0 * Hi[(size_t)a * f + b];
  const Mat& W = out.W;

  // Second derivatives of V. Under scoring the structure's own are not
  // formed; with the residual variance profiled, V = s2 V_r, and those of s2
  // with another parameter are first derivatives of V_r, which are. With
  // FIRSTORDER none.
  std::vector<Mat> Dkl((size_t)q * q, Mat((size_t)n * n, 0.0));
  Mat S((size_t)n * n, 0.0);
  // Under scoring just the pairs with exactly one residual index pass: for q = 3 and residual = 2
  // these are (0,2), (1,2) and their mirror images. With residual = -1 there are none, and all Dkl
  // stay 0.
  for (int k = 0; k < q; ++k)
    for (int l = 0; l < q; ++l)
      if (estimated(k) && estimated(l) &&
          (fit == Fit::Reml || fit == Fit::Ml || (fit == Fit::Scoring && (k == residual) != (l == residual))))
        Dkl[(size_t)k * q + l] =
            centralDifference([&](const std::vector<double>& u) { return derivative(d, u, k); }, theta, l);
  // D_kl and D_lk are two estimates of the same matrix, one differenced in theta_l and one in
  // theta_k. Both slots get their mean.
  for (int k = 0; k < q; ++k)
    for (int l = 0; l < k; ++l) {
      Mat &a = Dkl[(size_t)k * q + l], &b = Dkl[(size_t)l * q + k];
      for (size_t e = 0; e < a.size(); ++e) a[e] = b[e] = 0.5 * (a[e] + b[e]);
    }
  // S is the sum of w_kl D_kl, needed only for the R_j of KR2.
  for (int k = 0; k < q; ++k)
    for (int l = 0; l < q; ++l)
      for (size_t e = 0; e < S.size(); ++e) S[e] += W[(size_t)k * q + l] * Dkl[(size_t)k * q + l][e];

  // P[k] is the p x p matrix X'V^-1 D_k V^-1 X, not the n x n projection, which is Pm. C P_k C is
  // also the derivative of C by theta_k, which is what rowDf relies on.
  std::vector<Mat> P(q), DViX(q);
  for (int k = 0; k < q; ++k) {
    DViX[k] = matMul(Dk[k], ViX, n, n, p);
    P[k] = matMul(XtVi, DViX[k], p, n, p);
    out.CPC.push_back(matMul(matMul(C, P[k], p, p, p), C, p, p, p));
  }
  Mat Lambda((size_t)p * p, 0.0);
  for (int k = 0; k < q; ++k)
    for (int l = 0; l < q; ++l) {
      // X'V^-1 D_k V^-1 D_l V^-1 X, multiplied from the right so that each product has only p
      // columns.
      const Mat Qkl = matMul(XtVi, matMul(Dk[k], matMul(Vi, DViX[l], n, n, p), n, n, p), p, n, p);
      const Mat PCP = matMul(matMul(P[k], C, p, p, p), P[l], p, p, p);
      const Mat Rkl = matMul(XtVi, matMul(Dkl[(size_t)k * q + l], ViX, n, n, p), p, n, p);
      for (size_t e = 0; e < Lambda.size(); ++e) Lambda[e] += W[(size_t)k * q + l] * (Qkl[e] - PCP[e] - 0.25 * Rkl[e]);
    }
  const Mat CLC = matMul(matMul(C, Lambda, p, p, p), C, p, p, p);
  out.kr = C;
  for (size_t e = 0; e < C.size(); ++e) out.kr[e] += 2.0 * CLC[e];

  // Formed once outside the loop, since only D_j changes in tr(P S P D_j).
  const Mat PSP = matMul(Pm, matMul(S, Pm, n, n, n), n, n, n);
  out.kr2 = out.kr;
  for (int j = 0; j < q; ++j) {
    double Rj = 0.0;
    // The trace of a product is the sum of PSP_ab D_ba, so the n x n product itself is not formed.
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b) Rj += PSP[(size_t)a * n + b] * Dk[j][(size_t)b * n + a];
    out.R.push_back(Rj);
    for (int i = 0; i < q; ++i)
      for (size_t e = 0; e < C.size(); ++e) out.kr2[e] += 0.25 * Rj * W[(size_t)i * q + j] * out.CPC[i][e];
  }
  return out;
}

// g is the gradient of the variance s = l'C l, and g'W g approximates the variance of its
// estimate. With s = 2 and g'W g = 0.4 the df are 2 * 4 / 0.4 = 20. The value is not capped here;
// expectDenseInference applies the bound n - p.
double rowDf(const Dense& m, const Mat& l) {
  Mat g(m.q);
  for (int k = 0; k < m.q; ++k) g[k] = quad(l, m.CPC[k], m.p);
  const double v = quad(g, m.W, m.q), s = quad(l, m.C, m.p);
  return 2.0 * s * s / v;
}

// L has two rows over the p dense columns, and r is fixed at 2, on which the closed eigenvalue
// formula below depends.
TwoRows twoRowTest(const Dense& m, const Mat& L) {
  using namespace inftest;
  const int p = m.p, q = m.q, r = 2;
  const Mat Lt = transpose(L, r, p);
  auto LAL = [&](const Mat& A) { return matMul(matMul(L, A, r, p, p), Lt, r, p, r); };
  const Mat Lb = matMul(L, m.beta, r, p, 1);
  // (Lb)'(L A L')^-1 (Lb) / r, with the covariance A as the only thing that differs between the F
  // values.
  auto F = [&](const Mat& A) { return quad(Lb, inverse(LAL(A), r), r) / r; };
  TwoRows t{};
  t.satF = F(m.C);
  // Eigen-directions of the 2 x 2 LCL'.
  const Mat S = LAL(m.C);
  const double a = S[0], b = S[1], c = S[3], mid = 0.5 * (a + c), rad = std::sqrt(0.25 * (a - c) * (a - c) + b * b);
  double E = 0.0;
  // For S = (2 1; 1 2) mid is 2 and rad 1, so the eigenvalues are 3 and 1 with u = (1, 1) and (1,
  // -1).
  for (double lambda : {mid + rad, mid - rad}) {
    Mat u = {b, lambda - a};
    // With no off-diagonal element the formula above gives a zero vector where lambda = a, so an
    // axis is picked by the nearer diagonal element: a = 5, c = 2 gives (1, 0) for 5 and (0, 1)
    // for 2.
    if (std::fabs(b) < 1e-300) u = std::fabs(lambda - a) < std::fabs(lambda - c) ? Mat{1.0, 0.0} : Mat{0.0, 1.0};
    const double norm = std::hypot(u[0], u[1]);
    Mat row(p);
    for (int j = 0; j < p; ++j) row[j] = (u[0] * L[j] + u[1] * L[p + j]) / norm;
    const double nu = rowDf(m, row);
    // nu / (nu - 2) is the mean of an F with nu denominator df, which exists for nu above 2.
    E += nu / (nu - 2.0);
  }
  // Solves for the df whose F has the mean E / r. Two directions with nu = 10 give E = 2.5 and 5 /
  // 0.5 = 10 again.
  t.satDf = 2.0 * E / (E - r);
  // Kenward-Roger.
  const Mat Theta = matMul(matMul(Lt, inverse(S, r), p, r, r), L, p, r, p);
  std::vector<Mat> TD(q);
  for (int i = 0; i < q; ++i) TD[i] = matMul(Theta, m.CPC[i], p, p, p);
  double A1 = 0.0, A2 = 0.0;
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j) {
      const double w = m.W[(size_t)i * q + j];
      A1 += w * trace(TD[i], p) * trace(TD[j], p);
      A2 += w * trace(matMul(TD[i], TD[j], p, p, p), p);
    }
  const double B = (A1 + 6.0 * A2) / (2.0 * r);
  const double g = ((r + 1) * A1 - (r + 4) * A2) / ((r + 2) * A2);
  const double dd = 3.0 * r + 2.0 * (1.0 - g), c1 = g / dd, c2 = (r - g) / dd, c3 = (r + 2 - g) / dd;
  // Estar and Vstar approximate the mean and variance of F. The df and scale are chosen so that
  // scale * F matches an F distribution in both; rho = 0.6 gives 4 + 4 / 0.2 = 24 df.
  const double Estar = 1.0 / (1.0 - A2 / r);
  const double Vstar = 2.0 * (1.0 + c1 * B) / (r * (1 - c2 * B) * (1 - c2 * B) * (1 - c3 * B));
  const double rho = Vstar / (2.0 * Estar * Estar);
  t.krDf = 4.0 + (r + 2.0) / (r * rho - 1.0);
  const double scale = t.krDf / (Estar * (t.krDf - 2.0));
  t.krF = scale * F(m.kr);
  t.kr2F = scale * F(m.kr2);
  return t;
}

void expectDenseInference(const Model& d, const std::string& path,
                          const std::function<std::string(const std::string&)>& statements, const Checks& c,
                          Fit fit, const std::vector<std::string>& methods, const std::string& notIteratedMethod) {
  const int p = d.p;
  for (const std::string& method : methods) {
    const char* ddfm = method.c_str();
    SCOPED_TRACE(ddfm);
    // FA(1) by ML has no positive definite Hessian where the default
    // criterion is met: it is held to a tight criterion.
    const char* options = fit == Fit::Ml        ? "asycov convh=1e-11 method=ml"
                          : fit == Fit::Scoring ? "asycov scoring=100"
                                                : "asycov";
    // Leftovers of the previous method go first, so that the tables found below belong to this
    // run.
    qortest::clearLog();
    qor::host::currentDocument().clear();
    // Only the Kenward-Roger methods take the FIRSTORDER suffix: under that fit "kr" is passed to
    // statements as "kr(firstorder)", while "satterthwaite" goes unchanged.
    const int64_t rc = qortest::session().runStep(
        "NORVA", [] { nrvmain(nullptr); },
        "NORVA DATA='" + path + "' " + options + (notIteratedMethod.empty() ? "" : " method=" + notIteratedMethod) +
            "; " +
            statements(fit == Fit::FirstOrder && *ddfm == 'k' ? std::string(ddfm) + "(firstorder)" : std::string(ddfm)),
        1);
    ASSERT_EQ(rc, inftest::cleanFitCode());
    const StepTables t = tablesOfTheStep();
    ASSERT_TRUE(t.parms && t.asy && t.sol && t.covb && t.tests && t.contrasts);
    // The order of the CovParms rows is the order of theta, so the model's element has to number
    // its parameters in the same way.
    std::vector<double> theta;
    for (size_t k = 0; k < t.parms->rows.size(); ++k) theta.push_back(inftest::cell(t.parms, (long)k, "Estimate"));
    const size_t last = t.parms->rows.size() - 1;
    // The residual variance is recognized only as the last row; otherwise -1 says that there is
    // none.
    const int residual =
        trimmed(t.parms->rows[last][(size_t)t.parms->columnIndex("CovParm")].text) == "Residual" ? (int)last : -1;
    // Held parameters, correlations (+-1) or variances and ranges (0) that
    // ended on a bound, and ranges so short that V no longer changes with
    // them are not estimated: their rows of W are 0.
    std::vector<int> fixed = d.held;
    for (int k = 0; k < (int)theta.size(); ++k) {
      bool zero = true;
      for (size_t l = 0; l < theta.size(); ++l)
        zero = zero && inftest::cell(t.asy, k, "CovP" + std::to_string(l + 1)) == 0.0;
      // A row of zeros in AsyCov is accepted only with a reason: the estimate is negligible beside
      // the largest one, is +-1, or V does not react to it. Held parameters are in the list
      // already and need none.
      if (!zero || std::find(fixed.begin(), fixed.end(), k) != fixed.end()) continue;
      const Mat dk = derivative(d, theta, k);
      const bool flat = std::all_of(dk.begin(), dk.end(), [](double v) { return v == 0.0; });
      // (A parameter V depends on only through its square, as SP(POW) over
      // positions two apart, ends near 0, where its information vanishes.)
      double largest = 0;
      for (double v : theta) largest = std::fmax(largest, std::fabs(v));
      EXPECT_TRUE(std::fabs(theta[k]) < 1e-6 * largest || std::fabs(std::fabs(theta[k]) - 1.0) < 1e-10 || flat)
          << "parameter " << k << " has no row of W";
      fixed.push_back(k);
    }
    const Dense m = denseInference(d, theta, fit, residual, fixed, !notIteratedMethod.empty());
    const int q = m.q;

    // The fit's W is the inverse of its information.
    ASSERT_EQ(t.asy->rows.size(), (size_t)q);
    for (int k = 0; k < q; ++k)
      for (int l = 0; l < q; ++l) {
        // The tolerance is on the scale of both variances, as a covariance may be close to 0:
        // variances 4 and 9 allow 6e-5. For a fixed parameter it is 0, and the cell must be
        // exactly 0.
        const double size = std::sqrt(m.W[(size_t)k * q + k] * m.W[(size_t)l * q + l]);
        EXPECT_NEAR(inftest::cell(t.asy, k, "CovP" + std::to_string(l + 1)), m.W[(size_t)k * q + l], 1e-5 * size)
            << "AsyCov " << k << " " << l;
      }

    // kr is true for "kr2" as well, so kr2 has to be tested first wherever a value is chosen.
    const bool kr = std::string(ddfm) != "satterthwaite", kr2 = std::string(ddfm) == "kr2";
    const Mat& cov = kr2 ? m.kr2 : kr ? m.kr : m.C;
    // c.full counts from 0 while the column names count from 1: a full index of 2 is row 2 and
    // column "Col3".
    for (int a = 0; a < p; ++a) {
      for (int b = 0; b < p; ++b)
        EXPECT_NEAR(inftest::cell(t.covb, (long)c.full[a], "Col" + std::to_string(c.full[b] + 1)), cov[a * p + b],
                    1e-5 * std::sqrt(cov[a * p + a] * cov[b * p + b]))
            << "CovB " << a << " " << b;
      // The unit vector makes rowDf give the df of the single coefficient a.
      Mat l(p, 0.0);
      l[a] = 1.0;
      expectRel(inftest::cell(t.sol, (long)c.full[a], "DF"), std::min(rowDf(m, l), (double)(d.n - p)), 1e-5,
                "SolutionF DF " + std::to_string(a));
    }

    // The df come from the unadjusted C, but the denominator of F uses the covariance of the
    // method.
    for (const auto& e : c.effects) {
      const size_t row = rowOf(*t.tests, "Effect", e.first);
      const Mat& l = e.second;
      double est = 0.0;
      for (int a = 0; a < p; ++a) est += l[a] * m.beta[a];
      expectRel(inftest::cell(t.tests, (long)row, "DenDF"), std::min(rowDf(m, l), (double)(d.n - p)), 1e-5,
                "Tests3 DenDF " + e.first);
      expectRel(inftest::cell(t.tests, (long)row, "FValue"), est * est / quad(l, cov, p), 1e-5, "Tests3 F " + e.first);
    }

    for (const auto* rows : {&c.lsmeans, &c.diffs}) {
      // Without expected rows the table is not looked up at all.
      if (rows->empty()) continue;
      const OutputTable* ls = qor::host::currentDocument().findTable(rows == &c.lsmeans ? "LSMeans" : "Diffs");
      ASSERT_NE(ls, nullptr);
      ASSERT_EQ(ls->rows.size(), rows->size());
      for (size_t r = 0; r < rows->size(); ++r) {
        const Mat& l = (*rows)[r];
        double est = 0.0;
        for (int a = 0; a < p; ++a) est += l[a] * m.beta[a];
        const std::string what = ls->name + " row " + std::to_string(r);
        expectRel(inftest::cell(ls, (long)r, "Estimate"), est, 1e-6, what + " Estimate");
        expectRel(inftest::cell(ls, (long)r, "StdErr"), std::sqrt(quad(l, cov, p)), 1e-5, what + " StdErr");
        expectRel(inftest::cell(ls, (long)r, "DF"), std::min(rowDf(m, l), (double)(d.n - p)), 1e-5, what + " DF");
      }
    }

    // Only the first row of Contrasts is compared.
    const TwoRows two = twoRowTest(m, c.contrast);
    EXPECT_EQ(inftest::cell(t.contrasts, 0, "NumDF"), 2.0);
    // A df above the number of observations less the rank of X is that
    // bound, and the Kenward-Roger scale of F, df / (E (df - 2)), is taken at it.
    const double bound = (double)(d.n - p), df = kr ? two.krDf : two.satDf;
    // Replaces df / (df - 2) in the scale by bound / (bound - 2). With df = 30 and a bound of 20
    // the factor is 20 * 28 / (30 * 18), about 1.037.
    const double scale = kr && df > bound ? bound * (df - 2.0) / (df * (bound - 2.0)) : 1.0;
    expectRel(inftest::cell(t.contrasts, 0, "DenDF"), std::min(df, bound), 1e-5, "Contrast DenDF");
    expectRel(inftest::cell(t.contrasts, 0, "FValue"), (kr2 ? two.kr2F : kr ? two.krF : two.satF) * scale, 1e-5,
              "Contrast F");
  }
}

Mat derivativeOf(const Model& d, const std::vector<double>& theta, int k) { return derivative(d, theta, k); }

// Differences in both orders and averages them, as denseInference does for Dkl, but for any fit
// and without regard to held parameters.
Mat secondDerivativeOf(const Model& d, const std::vector<double>& theta, int k, int l) {
  Mat a = centralDifference([&](const std::vector<double>& u) { return derivative(d, u, k); }, theta, l);
  const Mat b = centralDifference([&](const std::vector<double>& u) { return derivative(d, u, l); }, theta, k);
  for (size_t e = 0; e < a.size(); ++e) a[e] = 0.5 * (a[e] + b[e]);
  return a;
}

}  // namespace densekr
