// Satterthwaite and Kenward-Roger inference after fits with RANDOM effects and
// a REPEATED structure of the same subjects, held to a dense computation over
// all rows: V = Z G Z' + R at the step's estimates, its first and second
// derivatives D_k, D_kl written out by structure, C = (X'V^-1X)^-1,
// P_k = X'V^-1 D_k V^-1 X, Q_kl = X'V^-1 D_k V^-1 D_l V^-1 X,
// R_kl = X'V^-1 D_kl V^-1 X, and W = 2 H^-1 with H the observed Hessian of
// the dense -2 (restricted) log likelihood.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "dense_mixed.h"
#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"

namespace norva_inf_random_repeated_df_test {

using inftest::Mat;
using inftest::matMul;
using inftest::transpose;
using qor::host::currentDocument;
using qor::host::OutputTable;

namespace {

enum class GKind { Intercept, Slope, Unstructured };
enum class RKind { Plain, CS, AR1, UN4 };  // UN4: unstructured over four positions

double cellAt(const OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  EXPECT_GE(c, 0) << t.name << " " << column;
  return c < 0 || row >= t.rows.size() ? NAN : t.rows[row][(size_t)c].number;
}

std::string cellText(const OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  std::string s = c < 0 ? std::string() : t.rows[row][(size_t)c].text;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

size_t rowOf(const OutputTable& t, const std::string& column, const std::string& value) {
  for (size_t r = 0; r < t.rows.size(); ++r)
    if (cellText(t, r, column) == value) return r;
  ADD_FAILURE() << t.name << " has no row " << value;
  return 0;
}

// orthodont, optionally with every row after the first dropped for the
// children in cut (they become subjects of one observation).
std::string orthodontFile(const std::string& cut) {
  if (cut.empty()) return qortest::sharedPath("data/orthodont.csv");
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/orthodont.csv"));
  const std::string path = ::testing::TempDir() + "/rrdf_" + std::to_string(getpid()) + ".csv";
  FILE* fp = std::fopen(path.c_str(), "w");
  std::string seen;
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::string name = r > 0 ? " " + rows[r][2] + " " : "";
    if (r > 0 && (" " + cut + " ").find(name) != std::string::npos) {
      if (seen.find(name) != std::string::npos) continue;
      seen += name;
    }
    for (size_t c = 0; c < rows[r].size(); ++c) std::fprintf(fp, "%s%s", c ? "," : "", rows[r][c].c_str());
    std::fprintf(fp, "\n");
  }
  std::fclose(fp);
  return path;
}

// The rows of a dense model: X (full rank), y, the RANDOM subject and the
// REPEATED subject of each row (the R blocks lie within the RANDOM
// subjects), the row's position in its R block (AR(1) runs in the order of
// the rows) and the covariate of a random slope.
struct Rows {
  int n = 0, p = 0;
  Mat X, y;
  std::vector<std::string> subject, rBlock;
  std::vector<int> position;
  std::vector<double> slope;
};

// orthodont's "class Subject Sex; model distance = age Sex age*Sex" in the
// estimable coding (Intercept, age, Female, age*Female); child by child.
Rows orthodontRows(const std::string& path) {
  auto csv = qortest::readCsvRows(path);
  Rows r;
  r.n = (int)csv.size() - 1;
  r.p = 4;
  std::map<std::string, int> count;
  for (int i = 0; i < r.n; ++i) {
    const auto& row = csv[(size_t)i + 1];
    const double age = std::stod(row[1]), female = row[3] == "Female" ? 1.0 : 0.0;
    for (double x : {1.0, age, female, age * female}) r.X.push_back(x);
    r.y.push_back(std::stod(row[0]));
    r.subject.push_back(row[2]);
    r.rBlock.push_back(row[2]);
    r.position.push_back(count[row[2]]++);
    r.slope.push_back(age);
  }
  return r;
}

// oats' "model yield = nitro" (Intercept, nitro): RANDOM subjects Block, R
// blocks Block*Variety, nitro ascending within each.
Rows oatsRows() {
  auto csv = qortest::readCsvRows(qortest::sharedPath("data/oats.csv"));
  Rows r;
  r.n = (int)csv.size() - 1;
  r.p = 2;
  std::map<std::string, int> count;
  for (int i = 0; i < r.n; ++i) {
    const auto& row = csv[(size_t)i + 1];
    const double nitro = std::stod(row[2]);
    for (double x : {1.0, nitro}) r.X.push_back(x);
    r.y.push_back(std::stod(row[3]));
    r.subject.push_back(row[0]);
    r.rBlock.push_back(row[0] + "/" + row[1]);
    r.position.push_back(count[r.rBlock.back()]++);
    r.slope.push_back(nitro);
  }
  return r;
}

// The dense model with the parameters in CovParms order: G's, then CS's
// covariance or AR(1)'s rho, then the residual variance.
struct Dense {
  int n = 0, p = 0, q = 0;
  Mat X, y;
  Mat V;
  std::vector<Mat> D;                // q of n x n
  std::map<int, Mat> D2;             // k * q + l, both orders
  Mat Vi, C, beta, W;                // W: q x q
  std::vector<Mat> P, CPC;           // p x p
  Mat H;                             // observed Hessian of the criterion
};

Dense denseModel(const Rows& rows, GKind g, RKind r, const std::vector<double>& theta, bool reml) {
  Dense m;
  m.n = rows.n;
  m.p = rows.p;
  m.q = (int)theta.size();
  const int n = m.n, p = m.p, q = m.q;
  m.X = rows.X;
  m.y = rows.y;
  const int nG = g == GKind::Unstructured ? 3 : 1;
  const int rAt = r == RKind::Plain ? -1 : nG, s2At = q - 1;
  EXPECT_EQ(q, nG + (r == RKind::Plain ? 0 : r == RKind::UN4 ? 9 : 1) + 1);
  const double s2 = theta[(size_t)s2At], extra = rAt >= 0 ? theta[(size_t)rAt] : 0.0;
  m.V.assign((size_t)n * n, 0.0);
  m.D.assign((size_t)q, Mat((size_t)n * n, 0.0));
  auto d2 = [&](int k, int l) -> Mat& {
    Mat& a = m.D2[k * q + l];
    if (a.empty()) a.assign((size_t)n * n, 0.0);
    return a;
  };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      if (rows.subject[(size_t)i] != rows.subject[(size_t)j]) continue;
      const size_t e = (size_t)i * n + j;
      // G: the random intercept, the random slope, or UN of both.
      const double zi[2] = {1.0, rows.slope[(size_t)i]}, zj[2] = {1.0, rows.slope[(size_t)j]};
      if (g == GKind::Unstructured) {
        m.D[0][e] = zi[0] * zj[0];
        m.D[1][e] = zi[0] * zj[1] + zi[1] * zj[0];
        m.D[2][e] = zi[1] * zj[1];
      } else {
        m.D[0][e] = g == GKind::Intercept ? 1.0 : zi[1] * zj[1];
      }
      for (int k = 0; k < nG; ++k) m.V[e] += theta[(size_t)k] * m.D[(size_t)k][e];
      if (rows.rBlock[(size_t)i] != rows.rBlock[(size_t)j]) continue;
      const double lag = std::fabs((double)(rows.position[(size_t)i] - rows.position[(size_t)j]));
      if (r == RKind::UN4) {
        // UN(a,b), a >= b, in the order (1,1), (2,1), (2,2), (3,1), ...
        const int a = std::max(rows.position[(size_t)i], rows.position[(size_t)j]);
        const int b = std::min(rows.position[(size_t)i], rows.position[(size_t)j]);
        const int k = nG + a * (a + 1) / 2 + b;
        m.V[e] += theta[(size_t)k];
        m.D[(size_t)k][e] = 1.0;
      } else if (r == RKind::AR1) {
        m.V[e] += s2 * std::pow(extra, lag);
        m.D[(size_t)s2At][e] = std::pow(extra, lag);
        m.D[(size_t)rAt][e] = lag > 0 ? s2 * lag * std::pow(extra, lag - 1) : 0.0;
        d2(rAt, rAt)[e] = lag > 1 ? s2 * lag * (lag - 1) * std::pow(extra, lag - 2) : 0.0;
        d2(rAt, s2At)[e] = d2(s2At, rAt)[e] = lag > 0 ? lag * std::pow(extra, lag - 1) : 0.0;
      } else {
        if (r == RKind::CS) {
          m.V[e] += extra;
          m.D[(size_t)rAt][e] = 1.0;
        }
        if (i == j) {
          m.V[e] += s2;
          m.D[(size_t)s2At][e] = 1.0;
        }
      }
    }
  m.Vi = inftest::inverse(m.V, n);
  const Mat ViX = matMul(m.Vi, m.X, n, n, p), XtVi = transpose(ViX, n, p);
  m.C = inftest::inverse(matMul(XtVi, m.X, p, n, p), p);
  m.beta = matMul(m.C, matMul(XtVi, m.y, p, n, 1), p, p, 1);
  // The projection of the restricted likelihood (V^-1 under ML) and its
  // residual Py = V^-1 (y - X beta).
  Mat Pm = m.Vi;
  if (reml) {
    const Mat XCXt = matMul(matMul(ViX, m.C, n, p, p), XtVi, n, p, n);
    for (size_t e = 0; e < Pm.size(); ++e) Pm[e] -= XCXt[e];
  }
  Mat res = m.y;
  const Mat Xb = matMul(m.X, m.beta, n, p, 1);
  for (int i = 0; i < n; ++i) res[(size_t)i] -= Xb[(size_t)i];
  const Mat Py = matMul(m.Vi, res, n, n, 1);
  std::vector<Mat> PD((size_t)q), DPy((size_t)q);
  for (int k = 0; k < q; ++k) {
    PD[(size_t)k] = matMul(Pm, m.D[(size_t)k], n, n, n);
    DPy[(size_t)k] = matMul(m.D[(size_t)k], Py, n, n, 1);
    m.P.push_back(matMul(XtVi, matMul(m.D[(size_t)k], ViX, n, n, p), p, n, p));
    m.CPC.push_back(matMul(matMul(m.C, m.P.back(), p, p, p), m.C, p, p, p));
  }
  // -2 l: d2/dk dl = -tr(P D_k P D_l) + tr(P D_kl) + 2 y'P D_k P D_l P y
  // - y'P D_kl P y, with y'P = (V^-1 r)' at the GLS estimate. Under ML the
  // fixed effects are profiled out: minus 2 a_k' C a_l, a_k = X'V^-1 D_k V^-1 r.
  m.H.assign((size_t)q * q, 0.0);
  for (int k = 0; k < q; ++k)
    for (int l = 0; l < q; ++l) {
      double h = -inftest::trace(matMul(PD[(size_t)k], PD[(size_t)l], n, n, n), n);
      const Mat PDl = matMul(Pm, DPy[(size_t)l], n, n, 1);
      for (int i = 0; i < n; ++i) h += 2.0 * DPy[(size_t)k][(size_t)i] * PDl[(size_t)i];
      auto it = m.D2.find(k * q + l);
      if (it != m.D2.end()) {
        h += inftest::trace(matMul(Pm, it->second, n, n, n), n);
        const Mat DklPy = matMul(it->second, Py, n, n, 1);
        for (int i = 0; i < n; ++i) h -= Py[(size_t)i] * DklPy[(size_t)i];
      }
      if (!reml) {
        const Mat ak = matMul(XtVi, DPy[(size_t)k], p, n, 1), al = matMul(XtVi, DPy[(size_t)l], p, n, 1);
        const Mat Cal = matMul(m.C, al, p, p, 1);
        for (int a = 0; a < p; ++a) h -= 2.0 * ak[(size_t)a] * Cal[(size_t)a];
      }
      m.H[(size_t)k * q + l] = h;
    }
  m.W = inftest::inverse(m.H, q);
  for (double& w : m.W) w *= 2.0;
  return m;
}

// The Kenward-Roger covariance C + 2 C Lambda C with
// Lambda = sum_kl w_kl (Q_kl - P_k C P_l - R_kl / 4) (no R_kl without the
// second-order terms), and with KR2 also
// H = 1/4 sum_ij R_j w_ij C P_i C, R_j = tr(P S P D_j), S = sum_kl w_kl D_kl.
std::vector<double> kr2Terms(const Dense& m);

Mat krCovariance(const Dense& m, bool secondDerivs, bool kr2, bool reml) {
  const int n = m.n, p = m.p, q = m.q;
  const Mat ViX = matMul(m.Vi, m.X, n, n, p), XtVi = transpose(ViX, n, p);
  Mat Lambda((size_t)p * p, 0.0);
  for (int k = 0; k < q; ++k)
    for (int l = 0; l < q; ++l) {
      const double w = m.W[(size_t)k * q + l];
      const Mat Qkl = matMul(
          XtVi, matMul(m.D[(size_t)k], matMul(m.Vi, matMul(m.D[(size_t)l], ViX, n, n, p), n, n, p), n, n, p), p, n, p);
      const Mat PCP = matMul(matMul(m.P[(size_t)k], m.C, p, p, p), m.P[(size_t)l], p, p, p);
      auto it = m.D2.find(k * q + l);
      Mat Rkl((size_t)p * p, 0.0);
      if (secondDerivs && it != m.D2.end()) Rkl = matMul(XtVi, matMul(it->second, ViX, n, n, p), p, n, p);
      for (size_t e = 0; e < Lambda.size(); ++e) Lambda[e] += w * (Qkl[e] - PCP[e] - 0.25 * Rkl[e]);
    }
  const Mat CLC = matMul(matMul(m.C, Lambda, p, p, p), m.C, p, p, p);
  Mat out = m.C;
  for (size_t e = 0; e < out.size(); ++e) out[e] += 2.0 * CLC[e];
  if (!kr2) return out;
  (void)reml;
  const std::vector<double> R = kr2Terms(m);
  for (int j = 0; j < q; ++j)
    for (int i = 0; i < q; ++i)
      for (size_t e = 0; e < out.size(); ++e) out[e] += 0.25 * R[(size_t)j] * m.W[(size_t)i * q + j] * m.CPC[(size_t)i][e];
  return out;
}

// R_j = tr(P S P D_j), S = sum_kl w_kl D_kl, P the REML projection.
std::vector<double> kr2Terms(const Dense& m) {
  const int n = m.n, p = m.p, q = m.q;
  const Mat ViX = matMul(m.Vi, m.X, n, n, p), XtVi = transpose(ViX, n, p);
  Mat S((size_t)n * n, 0.0);
  for (const auto& [kl, Dkl] : m.D2) {
    const double w = m.W[(size_t)(kl / q) * q + kl % q];
    for (size_t e = 0; e < S.size(); ++e) S[e] += w * Dkl[e];
  }
  Mat Pm = m.Vi;
  const Mat XCXt = matMul(matMul(ViX, m.C, n, p, p), XtVi, n, p, n);
  for (size_t e = 0; e < Pm.size(); ++e) Pm[e] -= XCXt[e];
  const Mat PSP = matMul(Pm, matMul(S, Pm, n, n, n), n, n, n);
  std::vector<double> R;
  for (int j = 0; j < q; ++j) R.push_back(inftest::trace(matMul(PSP, m.D[(size_t)j], n, n, n), n));
  return R;
}

// v = g'Wg for the row l: g_k = l' C P_k C l.
double gradientVariance(const Dense& m, const std::vector<double>& l) {
  std::vector<double> g((size_t)m.q, 0.0);
  for (int k = 0; k < m.q; ++k)
    for (int a = 0; a < m.p; ++a)
      for (int b = 0; b < m.p; ++b) g[(size_t)k] += l[(size_t)a] * m.CPC[(size_t)k][(size_t)a * m.p + b] * l[(size_t)b];
  double v = 0.0;
  for (int k = 0; k < m.q; ++k)
    for (int j = 0; j < m.q; ++j) v += g[(size_t)k] * m.W[(size_t)k * m.q + j] * g[(size_t)j];
  return v;
}

double quad(const Mat& A, const std::vector<double>& l, const std::vector<double>& r, int p) {
  double t = 0.0;
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) t += l[(size_t)a] * A[(size_t)a * p + b] * r[(size_t)b];
  return t;
}

// One row: 2 (l'Cl)^2 / g'Wg, on the unadjusted C for every method.
double oneRowDf(const Dense& m, const std::vector<double>& l) {
  const double s = quad(m.C, l, l, m.p);
  return 2.0 * s * s / gradientVariance(m, l);
}

// Two rows, Satterthwaite: the rows rotated onto the eigenvectors of L C L',
// nu_i = 2 lambda_i^2 / v_i, E = sum nu_i / (nu_i - 2), df = 2E / (E - 2).
double twoRowSatterthwaite(const Dense& m, const std::vector<double>& l0, const std::vector<double>& l1) {
  const double a = quad(m.C, l0, l0, m.p), b = quad(m.C, l0, l1, m.p), c = quad(m.C, l1, l1, m.p);
  const double mean = 0.5 * (a + c), half = std::sqrt(0.25 * (a - c) * (a - c) + b * b);
  double E = 0.0;
  for (double lambda : {mean + half, mean - half}) {
    // Eigenvector (b, lambda - a), or (lambda - c, b).
    double u0 = b, u1 = lambda - a;
    if (std::fabs(u0) + std::fabs(u1) < 1e-12 * (std::fabs(a) + std::fabs(c))) {
      u0 = lambda - c;
      u1 = b;
    }
    const double len = std::hypot(u0, u1);
    std::vector<double> row((size_t)m.p);
    for (int k = 0; k < m.p; ++k) row[(size_t)k] = (u0 * l0[(size_t)k] + u1 * l1[(size_t)k]) / len;
    const double nu = 2.0 * lambda * lambda / gradientVariance(m, row);
    if (nu > 2.0) E += nu / (nu - 2.0);
  }
  return E > 2.0 ? 2.0 * E / (E - 2.0) : 0.0;
}

// Two rows, Kenward-Roger: df and the scale of F from
// Theta = L'(L C L')^-1 L and the matrices C P_k C.
void twoRowKenwardRoger(const Dense& m, const std::vector<double>& l0, const std::vector<double>& l1, double* df,
                        double* lambda) {
  const int p = m.p, q = m.q;
  const double a = quad(m.C, l0, l0, p), b = quad(m.C, l0, l1, p), c = quad(m.C, l1, l1, p), det = a * c - b * b;
  const double inv[2][2] = {{c / det, -b / det}, {-b / det, a / det}};
  const std::vector<double>* L[2] = {&l0, &l1};
  Mat Theta((size_t)p * p, 0.0);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int x = 0; x < p; ++x)
        for (int y = 0; y < p; ++y) Theta[(size_t)x * p + y] += (*L[i])[(size_t)x] * inv[i][j] * (*L[j])[(size_t)y];
  std::vector<Mat> TD;
  std::vector<double> tr;
  for (int k = 0; k < q; ++k) {
    TD.push_back(matMul(Theta, m.CPC[(size_t)k], p, p, p));
    tr.push_back(inftest::trace(TD.back(), p));
  }
  double A1 = 0.0, A2 = 0.0;
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j) {
      const double w = m.W[(size_t)i * q + j];
      A1 += w * tr[(size_t)i] * tr[(size_t)j];
      A2 += w * inftest::trace(matMul(TD[(size_t)i], TD[(size_t)j], p, p, p), p);
    }
  const double r = 2.0;
  const double B = (A1 + 6.0 * A2) / (2.0 * r);
  const double g = ((r + 1.0) * A1 - (r + 4.0) * A2) / ((r + 2.0) * A2);
  const double d = 3.0 * r + 2.0 * (1.0 - g);
  const double c1 = g / d, c2 = (r - g) / d, c3 = (r + 2.0 - g) / d;
  const double e2 = 1.0 - c2 * B, e3 = 1.0 - c3 * B;
  const double Estar = 1.0 / (1.0 - A2 / r);
  const double Vstar = 2.0 * (1.0 + c1 * B) / (r * e2 * e2 * e3);
  const double rho = Vstar / (2.0 * Estar * Estar);
  *df = 4.0 + (r + 2.0) / (r * rho - 1.0);
  *lambda = *df / (Estar * (*df - 2.0));
}

// F of the rows on the covariance A: (Lb)'(L A L')^-1 (Lb) / rows.
double fValue(const Mat& A, const Mat& beta, const std::vector<std::vector<double>>& L, int p) {
  std::vector<double> lb;
  for (const auto& l : L) {
    double t = 0.0;
    for (int k = 0; k < p; ++k) t += l[(size_t)k] * beta[(size_t)k];
    lb.push_back(t);
  }
  if (L.size() == 1) return lb[0] * lb[0] / quad(A, L[0], L[0], p);
  const double a = quad(A, L[0], L[0], p), b = quad(A, L[0], L[1], p), c = quad(A, L[1], L[1], p);
  return (c * lb[0] * lb[0] - 2.0 * b * lb[0] * lb[1] + a * lb[1] * lb[1]) / (a * c - b * b) / 2.0;
}

struct Method {
  const char* ddfm;
  bool adjusted, secondDerivs, kr2;
};

const Method kMethods[] = {
    {"satterthwaite", false, false, false},
    {"kr", true, true, false},
    {"kr(firstorder)", true, false, false},
    {"kr2", true, true, true},
};

// What a step is read back for: the estimable columns of its full coding,
// the one-row Tests3 hypotheses by effect and the two rows of its contrast.
struct Readings {
  std::vector<int> full;
  std::vector<std::pair<std::string, std::vector<double>>> tests3;
  std::vector<double> line0, line1;
};

// Runs the step and holds its tables to the dense model of rows at the
// step's own estimates: AsyCov is the dense W, CovB the unadjusted or the
// adjusted dense covariance, SolutionF's and Tests3's DF the one-row df, the
// Tests3 F values b'L'(L A L')^-1 L b, and the two-row contrast its
// Satterthwaite or Kenward-Roger df and scaled F.
void expectDenseInference(const std::string& text, const Rows& rows, GKind g, RKind r, bool reml,
                          const Method& method, const Readings& want) {
  qortest::clearLog();
  currentDocument().clear();
  ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1), 0);
  const qor::host::Document& doc = currentDocument();
  const OutputTable *parms = doc.findTable("CovParms"), *asy = doc.findTable("AsyCov"),
                    *covb = doc.findTable("CovB"), *sol = doc.findTable("SolutionF"), *t3 = doc.findTable("Tests3"),
                    *con = doc.findTable("Contrasts");
  ASSERT_TRUE(parms && asy && covb && sol && t3 && con);
  std::vector<double> theta;
  for (size_t i = 0; i < parms->rows.size(); ++i) theta.push_back(cellAt(*parms, i, "Estimate"));
  const Dense m = denseModel(rows, g, r, theta, reml);
  const int q = m.q, p = m.p;
  ASSERT_EQ(asy->rows.size(), (size_t)q);
  for (int a = 0; a < q; ++a)
    for (int b = 0; b < q; ++b)
      EXPECT_NEAR(cellAt(*asy, (size_t)a, "CovP" + std::to_string(b + 1)), m.W[(size_t)a * q + b],
                  1e-5 * std::sqrt(std::fabs(m.W[(size_t)a * q + a] * m.W[(size_t)b * q + b])))
          << a << " " << b;

  const Mat A = method.adjusted ? krCovariance(m, method.secondDerivs, method.kr2, reml) : m.C;
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b)
      EXPECT_NEAR(cellAt(*covb, (size_t)want.full[(size_t)a], "Col" + std::to_string(want.full[(size_t)b] + 1)),
                  A[(size_t)a * p + b], 1e-6 * std::sqrt(m.C[(size_t)a * p + a] * m.C[(size_t)b * p + b]))
          << a << " " << b;
  for (int a = 0; a < p; ++a) {
    std::vector<double> l((size_t)p, 0.0);
    l[(size_t)a] = 1.0;
    const double df = oneRowDf(m, l);
    EXPECT_NEAR(cellAt(*sol, (size_t)want.full[(size_t)a], "DF"), df, 1e-5 * df) << a;
  }
  for (const auto& [effect, l] : want.tests3) {
    SCOPED_TRACE(effect);
    const size_t row = rowOf(*t3, "Effect", effect);
    const double df = oneRowDf(m, l), F = fValue(A, m.beta, {l}, p);
    EXPECT_NEAR(cellAt(*t3, row, "DenDF"), df, 1e-5 * df);
    EXPECT_NEAR(cellAt(*t3, row, "FValue"), F, 1e-6 * F);
  }
  double df, scale = 1.0;
  if (method.adjusted)
    twoRowKenwardRoger(m, want.line0, want.line1, &df, &scale);
  else
    df = twoRowSatterthwaite(m, want.line0, want.line1);
  const double F = scale * fValue(A, m.beta, {want.line0, want.line1}, p);
  EXPECT_EQ(cellAt(*con, 0, "NumDF"), 2.0);
  EXPECT_NEAR(cellAt(*con, 0, "DenDF"), df, 1e-5 * df);
  EXPECT_NEAR(cellAt(*con, 0, "FValue"), F, 1e-6 * F);
}

std::string repeatedStatement(const char* subject, const char* type) {
  return std::string("repeated / subject=") + subject + (*type ? std::string(" type=") + type : std::string()) + ";";
}

}  // namespace

// orthodont with the RANDOM and REPEATED subjects both the child, REML and
// ML, under Satterthwaite, KR, KR without the second derivatives and KR2.
// Before the derivative matrices were formed over each subject's
// V = Z G Z' + R, the G-side parameters contributed nothing: Sex had 2.2
// denominator df where the dense computation gives 55.7, and KR's CovB had
// negative variances.
TEST(RandomRepeatedDf, OrthodontEqualsTheDenseComputation) {
  const struct {
    const char* name;
    const char* random;
    const char* type;  // "" for the plain residual
    GKind g;
    RKind r;
    const char* cut;
  } cases[] = {
      {"random intercept, AR(1)", "random intercept / subject=Subject;", "ar(1)", GKind::Intercept, RKind::AR1, ""},
      {"random intercept, AR(1), children of one row", "random intercept / subject=Subject;", "ar(1)",
       GKind::Intercept, RKind::AR1, "F03 F07 M05 M10 M13"},
      {"random age, CS", "random age / subject=Subject;", "cs", GKind::Slope, RKind::CS, ""},
      {"UN(2), plain residual", "random intercept age / subject=Subject type=un;", "", GKind::Unstructured,
       RKind::Plain, ""},
      {"UN(2), AR(1)", "random intercept age / subject=Subject type=un;", "ar(1)", GKind::Unstructured,
       RKind::AR1, ""},
  };
  // Male is the aliased level; the Type 3 row of age is the mean slope.
  const Readings want{{0, 1, 2, 4},
                      {{"age", {0, 1, 0, 0.5}}, {"Sex", {0, 0, 1, 0}}, {"age*Sex", {0, 0, 0, 1}}},
                      {0, 0, 1, 0},
                      {0, 0, 0, 1}};
  for (const auto& k : cases)
    for (bool reml : {true, false})
      for (const Method& method : kMethods) {
        SCOPED_TRACE(std::string(k.name) + (reml ? ", REML, " : ", ML, ") + method.ddfm);
        const std::string path = orthodontFile(k.cut);
        const std::string text = "NORVA DATA='" + path + "' ASYCOV" + (reml ? "" : " METHOD=ML") +
                                 "; class Subject Sex; model distance = age Sex age*Sex / solution covb ddfm=" +
                                 method.ddfm + "; " + k.random + " " + repeatedStatement("Subject", k.type) +
                                 " contrast 'lines' Sex 1 -1, age*Sex 1 -1;";
        expectDenseInference(text, orthodontRows(path), k.g, k.r, reml, method, want);
      }
}

// oats with the R blocks (Block*Variety) nested in the RANDOM subjects
// (Block): each subject's V holds three R blocks. Under the default stop the
// ML AR(1) fit ends one Newton step short of the optimum, with an AsyCov up
// to 2e-4 (relative) from the dense W at its estimates; the tighter
// criterion takes that step.
TEST(RandomRepeatedDf, NestedRBlocksEqualTheDenseComputation) {
  const Readings want{{0, 1}, {{"nitro", {0, 1}}}, {1, 0}, {0, 1}};
  for (const auto& [type, r] :
       {std::pair<const char*, RKind>{"ar(1)", RKind::AR1}, {"cs", RKind::CS}, {"un", RKind::UN4}})
    for (bool reml : {true, false})
      for (const Method& method : kMethods) {
        SCOPED_TRACE(std::string(type) + (reml ? ", REML, " : ", ML, ") + method.ddfm);
        const std::string text = "NORVA DATA='" + qortest::sharedPath("data/oats.csv") + "' ASYCOV" +
                                 (reml ? "" : " METHOD=ML") +
                                 "; class Block Variety; model yield = nitro / solution covb ddfm=" + method.ddfm +
                                 "; random intercept / subject=Block; " + repeatedStatement("Block*Variety", type) +
                                 " contrast 'both' intercept 1, nitro 1;";
        expectDenseInference(text, oatsRows(), GKind::Intercept, r, reml, method, want);
      }
}

namespace {

// The mixed model equations of orthodont with a random intercept per child:
// M = [X Z]'R^-1 [X Z] + diag(0, G^-1), C = M^-1 (the prediction-error
// covariance of the fixed effects and the random intercepts), and its
// derivatives dC/dtheta_k = C P_k C with P_k = [X Z]'R^-1 dR_k R^-1 [X Z] for
// the R-side parameters and diag(0, G^-1 dG_k G^-1) for the G-side one.
// Kenward-Roger over these equations: Q_kl = [X Z]'R^-1 dR_k R^-1 dR_l R^-1
// [X Z] between R-side parameters, diag(0, G^-1 dG_k G^-1 dG_l G^-1) between
// G-side ones, R_kl = [X Z]'R^-1 d2R_kl R^-1 [X Z].
struct DenseEquations {
  int order = 0;
  Mat C, A, solution;  // A: the Kenward-Roger covariance
  std::vector<Mat> CPC;
};

DenseEquations denseEquations(const Rows& rows, RKind r, const std::vector<double>& theta, const Mat& W,
                              bool secondDerivs) {
  const int n = rows.n, p = rows.p, q = (int)theta.size();
  // The random columns in the order of the subjects' levels.
  std::map<std::string, int> at;
  for (const std::string& name : rows.subject) at.emplace(name, 0);
  int next = 0;
  for (auto& [name, column] : at) column = next++;
  const int s = (int)at.size(), k = p + s;
  Mat XZ((size_t)n * k, 0.0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < p; ++j) XZ[(size_t)i * k + j] = rows.X[(size_t)i * p + j];
    XZ[(size_t)i * k + p + at[rows.subject[(size_t)i]]] = 1.0;
  }
  // R and its derivatives in (rho or CS,) s2; G = theta_0 I.
  const int s2At = q - 1, rAt = r == RKind::Plain ? -1 : 1;
  const double s2 = theta[(size_t)s2At], extra = rAt >= 0 ? theta[(size_t)rAt] : 0.0;
  Mat R((size_t)n * n, 0.0);
  std::map<int, Mat> dR, d2R;
  auto slot = [&](std::map<int, Mat>& m, int key) -> Mat& {
    Mat& a = m[key];
    if (a.empty()) a.assign((size_t)n * n, 0.0);
    return a;
  };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      if (rows.rBlock[(size_t)i] != rows.rBlock[(size_t)j]) continue;
      const size_t e = (size_t)i * n + j;
      const double lag = std::fabs((double)(rows.position[(size_t)i] - rows.position[(size_t)j]));
      if (r == RKind::AR1) {
        R[e] = s2 * std::pow(extra, lag);
        slot(dR, s2At)[e] = std::pow(extra, lag);
        slot(dR, rAt)[e] = lag > 0 ? s2 * lag * std::pow(extra, lag - 1) : 0.0;
        slot(d2R, rAt * q + rAt)[e] = lag > 1 ? s2 * lag * (lag - 1) * std::pow(extra, lag - 2) : 0.0;
        slot(d2R, rAt * q + s2At)[e] = slot(d2R, s2At * q + rAt)[e] = lag > 0 ? lag * std::pow(extra, lag - 1) : 0.0;
      } else if (i == j) {
        R[e] = s2;
        slot(dR, s2At)[e] = 1.0;
      }
    }
  const Mat Ri = inftest::inverse(R, n);
  const Mat RiXZ = matMul(Ri, XZ, n, n, k), XZtRi = transpose(RiXZ, n, k);
  Mat M = matMul(XZtRi, XZ, k, n, k);
  const double g = theta[0];
  for (int j = p; j < k; ++j) M[(size_t)j * k + j] += 1.0 / g;
  DenseEquations out;
  out.order = k;
  out.C = inftest::inverse(M, k);
  out.solution = matMul(out.C, matMul(XZtRi, rows.y, k, n, 1), k, k, 1);
  std::vector<Mat> P((size_t)q, Mat((size_t)k * k, 0.0));
  for (int j = p; j < k; ++j) P[0][(size_t)j * k + j] = 1.0 / (g * g);
  for (const auto& [kk, D] : dR) P[(size_t)kk] = matMul(XZtRi, matMul(D, RiXZ, n, n, k), k, n, k);
  for (int a = 0; a < q; ++a) out.CPC.push_back(matMul(matMul(out.C, P[(size_t)a], k, k, k), out.C, k, k, k));
  Mat Lambda((size_t)k * k, 0.0);
  for (int a = 0; a < q; ++a)
    for (int b = 0; b < q; ++b) {
      const double w = W[(size_t)a * q + b];
      Mat Q((size_t)k * k, 0.0);
      if (a == 0 && b == 0) {
        for (int j = p; j < k; ++j) Q[(size_t)j * k + j] = 1.0 / (g * g * g);
      } else if (a > 0 && b > 0) {
        Q = matMul(XZtRi, matMul(dR[a], matMul(Ri, matMul(dR[b], RiXZ, n, n, k), n, n, k), n, n, k), k, n, k);
      }
      const Mat PCP = matMul(matMul(P[(size_t)a], out.C, k, k, k), P[(size_t)b], k, k, k);
      Mat R2((size_t)k * k, 0.0);
      auto it = d2R.find(a * q + b);
      if (secondDerivs && it != d2R.end()) R2 = matMul(XZtRi, matMul(it->second, RiXZ, n, n, k), k, n, k);
      for (size_t e = 0; e < Lambda.size(); ++e) Lambda[e] += w * (Q[e] - PCP[e] - 0.25 * R2[e]);
    }
  const Mat CLC = matMul(matMul(out.C, Lambda, k, k, k), out.C, k, k, k);
  out.A = out.C;
  for (size_t e = 0; e < out.A.size(); ++e) out.A[e] += 2.0 * CLC[e];
  return out;
}

}  // namespace

// With the random solution the derivative matrices span the random columns
// of every subject: the fixed-effect tables equal those of the matrices over
// the fixed effects alone, and each random intercept's prediction, standard
// error and df (2 c_jj^2 / g'Wg, g_k = (C P_k C)_jj) are those of the dense
// equations; under KR2 with its term 1/4 sum R_j w_ij C P_i C over the same
// columns (the R_j those of the fixed effects).
TEST(RandomRepeatedDf, RandomSolutionEqualsTheDenseEquations) {
  const std::string path = orthodontFile("");
  const std::vector<std::string> fixedTables = {"SolutionF", "CovB", "Tests3", "Contrasts"};
  for (const auto& [type, r] : {std::pair<const char*, RKind>{"ar(1)", RKind::AR1}, {"", RKind::Plain}})
    for (const Method& method : kMethods) {
      SCOPED_TRACE(std::string(type) + " " + method.ddfm);
      auto run = [&](const char* solution) {
        const std::string text = "NORVA DATA='" + path + "' ASYCOV; class Subject Sex; "
                                 "model distance = age Sex age*Sex / solution covb ddfm=" + std::string(method.ddfm) +
                                 "; random intercept / subject=Subject" + solution + "; " +
                                 repeatedStatement("Subject", type) + " contrast 'lines' Sex 1 -1, age*Sex 1 -1;";
        qortest::clearLog();
        currentDocument().clear();
        return qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1);
      };
      ASSERT_EQ(run(""), 0);
      std::vector<OutputTable> fixed;
      for (const std::string& name : fixedTables) {
        const OutputTable* t = currentDocument().findTable(name);
        ASSERT_NE(t, nullptr) << name;
        fixed.push_back(*t);
      }
      ASSERT_EQ(run(" solution"), 0);
      const qor::host::Document& doc = currentDocument();
      for (size_t i = 0; i < fixedTables.size(); ++i) {
        const OutputTable* t = doc.findTable(fixedTables[i]);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->rows.size(), fixed[i].rows.size());
        for (size_t row = 0; row < t->rows.size(); ++row)
          for (size_t c = 0; c < t->columns.size(); ++c) {
            const double a = fixed[i].rows[row][c].number, b = t->rows[row][c].number;
            if (fixed[i].rows[row][c].kind != qor::host::OutputCell::Number || std::isnan(a)) continue;
            EXPECT_NEAR(b, a, 1e-9 * std::max(1.0, std::fabs(a))) << fixedTables[i] << " " << row << " " << c;
          }
      }
      const OutputTable *parms = doc.findTable("CovParms"), *solr = doc.findTable("SolutionR");
      ASSERT_TRUE(parms && solr);
      std::vector<double> theta;
      for (size_t i = 0; i < parms->rows.size(); ++i) theta.push_back(cellAt(*parms, i, "Estimate"));
      const Rows rows = orthodontRows(path);
      const Dense m = denseModel(rows, GKind::Intercept, r, theta, true);
      DenseEquations e = denseEquations(rows, r, theta, m.W, method.secondDerivs);
      const int p = rows.p, k = e.order, q = m.q;
      if (method.kr2) {
        const std::vector<double> R = kr2Terms(m);
        for (int a = 0; a < q; ++a)
          for (int b = 0; b < q; ++b)
            for (size_t x = 0; x < e.A.size(); ++x) e.A[x] += 0.25 * R[(size_t)b] * m.W[(size_t)a * q + b] * e.CPC[(size_t)a][x];
      }
      ASSERT_EQ(solr->rows.size(), (size_t)(k - p));
      for (int j = p; j < k; ++j) {
        SCOPED_TRACE(cellText(*solr, (size_t)(j - p), "Subject"));
        const size_t d = (size_t)j * k + j;
        double v = 0.0;
        for (int a = 0; a < q; ++a)
          for (int b = 0; b < q; ++b) v += e.CPC[(size_t)a][d] * m.W[(size_t)a * q + b] * e.CPC[(size_t)b][d];
        const double df = 2.0 * e.C[d] * e.C[d] / v, se = std::sqrt(method.adjusted ? e.A[d] : e.C[d]);
        EXPECT_NEAR(cellAt(*solr, (size_t)(j - p), "Estimate"), e.solution[(size_t)j], 1e-7);
        EXPECT_NEAR(cellAt(*solr, (size_t)(j - p), "StdErrPred"), se, 1e-7 * se);
        EXPECT_NEAR(cellAt(*solr, (size_t)(j - p), "DF"), df, 1e-5 * df);
      }
    }
}

}  // namespace norva_inf_random_repeated_df_test
