// Kenward-Roger of maximum-likelihood fits and of fits with an optimized
// (NOPROFILE) residual, end to end through ./qor, against
// the approximation computed densely in the test from the fitted estimates:
// machines_unbalanced with Worker and Worker*Machine (one block of 46 rows,
// V = s1 Z1 Z1' + s2 Z2 Z2' + phi I). W is the inverse of the information of
// (s1, s2, phi): expected 1/2 tr(M V_i M V_j) with EXPHESSIAN, else observed
// -1/2 tr(M V_i M V_j) + y'P V_i P V_j P y, with M = P under REML and V^-1
// under ML; Phi_A = Phi + 2 Phi sum_ij W_ij (Q_ij - P_i Phi P_j) Phi, the
// df from D_i = Phi P_i Phi and Theta over Phi, F over Phi_A. The
// restricted case is checked against the pbkrtest reference too, which
// shows the dense form is the one the references use.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "dense_inference.h"
#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cells.h"

namespace tarnvel_inference_kr_ml_test {

namespace {

using nlohmann::json;
using qor::host::Document;
using qor::host::OutputTable;
using tvlinf::Mat;

struct Obs {
  int worker;
  int machine;  // 0, 1, 2 for A, B, C
  double y;
};

std::vector<Obs> machines() {
  std::vector<Obs> rows;
  std::istringstream in(qortest::readFile(qortest::sharedPath("data/machines_unbalanced.csv")));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::string f[3];
    std::istringstream cells(line);
    for (auto& x : f) {
      std::getline(cells, x, ',');
      if (!x.empty() && x.front() == '"') x = x.substr(1, x.size() - 2);
    }
    rows.push_back({std::stoi(f[0]), f[1][0] - 'A', std::stod(f[2])});
  }
  return rows;
}

Mat minus(Mat a, const Mat& b) {
  for (size_t i = 0; i < a.size(); i++)
    for (size_t k = 0; k < a[0].size(); k++) a[i][k] -= b[i][k];
  return a;
}

TEST(TarnvelKrMl, BothLikelihoodsAndAnOptimizedScaleTakeTheirOwnInformation) {
  const std::vector<Obs> data = machines();
  ASSERT_EQ(data.size(), 46u);
  const json ref = json::parse(qortest::readFile(qortest::sharedPath("reference/inference/kr_unbalanced.json")));
  // With NOPROFILE the residual is a parameter of the optimization: W then
  // has its row as well (it had none, which shrank the adjustment). Only the
  // profiled fit converges to the reference's estimates to 1e-6.
  struct Case {
    const char* options;
    bool reml, expected, reference;
  } cases[] = {{" exphessian", true, true, true},           {"", true, false, false},
               {" noprofile", true, false, false},          {" noprofile exphessian", true, true, false},
               {" method=mspl exphessian", false, true, false}, {" method=mspl", false, false, false},
               {" method=mspl noprofile", false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    int status = -1;
    const Document doc = tarnvelfit::runProgram(
        "kr_ml",
        std::string("proc tarnvel data=machines_unbalanced") + c.options +
            "; class Worker Machine; model score = Machine / ddfm=kr solution; random Worker Worker*Machine; run;",
        &status);
    EXPECT_EQ(status, 0);
    const OutputTable* cov = doc.findTable("CovParms");
    const OutputTable* pe = doc.findTable("ParameterEstimates");
    const OutputTable* t = doc.findTable("Tests3");
    ASSERT_TRUE(cov && pe && t);
    ASSERT_EQ(cov->rows.size(), 3u);
    ASSERT_EQ(pe->rows.size(), 4u);  // Intercept, Machine A, B, C (aliased)
    const double theta[3] = {qortest::cellNumber(*cov, 0, "Estimate"), qortest::cellNumber(*cov, 1, "Estimate"), qortest::cellNumber(*cov, 2, "Estimate")};
    const double b[3] = {qortest::cellNumber(*pe, 0, "Estimate"), qortest::cellNumber(*pe, 1, "Estimate"), qortest::cellNumber(*pe, 2, "Estimate")};
    const int n = (int)data.size();
    Mat X = tvlinf::zeros(n, 3), y = tvlinf::zeros(n, 1), V = tvlinf::zeros(n, n);
    std::vector<Mat> Vk(3, tvlinf::zeros(n, n));
    for (int i = 0; i < n; i++) {
      X[i][0] = 1;
      if (data[(size_t)i].machine < 2) X[i][1 + data[(size_t)i].machine] = 1;
      y[i][0] = data[(size_t)i].y;
      for (int k = 0; k < n; k++) {
        const bool worker = data[(size_t)i].worker == data[(size_t)k].worker;
        Vk[0][i][k] = worker ? 1 : 0;
        Vk[1][i][k] = worker && data[(size_t)i].machine == data[(size_t)k].machine ? 1 : 0;
        Vk[2][i][k] = i == k ? 1 : 0;
      }
    }
    for (int a = 0; a < 3; a++)
      for (int i = 0; i < n; i++)
        for (int k = 0; k < n; k++) V[i][k] += theta[a] * Vk[(size_t)a][i][k];
    const Mat Vi = tvlinf::inverse(V);
    const Mat XtVi = tvlinf::mul(tvlinf::tr(X), Vi);
    const Mat Phi = tvlinf::inverse(tvlinf::mul(XtVi, X));
    const Mat P = minus(Vi, tvlinf::mul(tvlinf::mul(tvlinf::tr(XtVi), Phi), XtVi));
    const Mat Py = tvlinf::mul(P, y);
    const Mat& M = c.reml ? P : Vi;
    Mat I = tvlinf::zeros(3, 3);
    for (int a = 0; a < 3; a++)
      for (int k = 0; k < 3; k++) {
        const double tr = tvlinf::trace(tvlinf::mul(tvlinf::mul(M, Vk[(size_t)a]), tvlinf::mul(M, Vk[(size_t)k])));
        const Mat PVPVP = tvlinf::mul(tvlinf::mul(Vk[(size_t)a], P), Vk[(size_t)k]);
        const double quad = tvlinf::mul(tvlinf::mul(tvlinf::tr(Py), PVPVP), Py)[0][0];
        I[a][k] = c.expected ? 0.5 * tr : -0.5 * tr + quad;
      }
    const Mat W = tvlinf::inverse(I);
    std::vector<Mat> Pk, D;
    for (int a = 0; a < 3; a++) {
      Pk.push_back(tvlinf::mul(tvlinf::mul(XtVi, Vk[(size_t)a]), tvlinf::tr(XtVi)));
      D.push_back(tvlinf::mul(tvlinf::mul(Phi, Pk.back()), Phi));
    }
    Mat lambda = tvlinf::zeros(3, 3);
    for (int a = 0; a < 3; a++)
      for (int k = 0; k < 3; k++) {
        const Mat Q = tvlinf::mul(tvlinf::mul(tvlinf::mul(XtVi, Vk[(size_t)a]), Vi),
                                  tvlinf::mul(Vk[(size_t)k], tvlinf::tr(XtVi)));
        const Mat term = tvlinf::mul(tvlinf::mul(Phi, minus(Q, tvlinf::mul(tvlinf::mul(Pk[(size_t)a], Phi), Pk[(size_t)k]))), Phi);
        for (int i = 0; i < 3; i++)
          for (int j = 0; j < 3; j++) lambda[i][j] += W[a][k] * term[i][j];
      }
    Mat adjusted = Phi;
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++) adjusted[i][j] += 2 * lambda[i][j];
    // Machine: the two contrasts of A and B with the aliased C.
    const Mat L = {{0, 1, 0}, {0, 0, 1}};
    double df = 0, scale = 0;
    tvlinf::denseKenwardRoger(L, Phi, D, W, &df, &scale);
    const Mat Lb = tvlinf::mul(L, Mat{{b[0]}, {b[1]}, {b[2]}});
    const double wald = tvlinf::mul(tvlinf::mul(tvlinf::tr(Lb), tvlinf::inverse(tvlinf::mul(tvlinf::mul(L, adjusted), tvlinf::tr(L)))), Lb)[0][0];
    const double F = scale * wald / 2;
    ASSERT_EQ(t->rows.size(), 1u);
    EXPECT_EQ(qortest::cellNumber(*t, 0, "NumDF"), 2);
    EXPECT_NEAR(qortest::cellNumber(*t, 0, "DenDF"), df, 1e-6 * df);
    EXPECT_NEAR(qortest::cellNumber(*t, 0, "FValue"), F, 1e-6 * F);
    // The row standard errors are those of the adjusted covariance.
    EXPECT_NEAR(qortest::cellNumber(*pe, 1, "StdErr"), std::sqrt(adjusted[1][1]), 1e-6 * std::sqrt(adjusted[1][1]));
    if (c.reference) {
      const json& want = ref["models"][0]["type3_kr"][0];
      EXPECT_NEAR(df, want["dendf"].get<double>(), 1e-6 * df);
      EXPECT_NEAR(F, want["F"].get<double>(), 1e-5 * F);
    }
  }
}

}  // namespace

}  // namespace tarnvel_inference_kr_ml_test
