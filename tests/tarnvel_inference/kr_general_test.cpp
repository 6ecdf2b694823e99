// Satterthwaite and Kenward-Roger df beyond variance components and
// unstructured G blocks, end to end through ./qor: other covariance
// structures against lmerTest and pbkrtest on the same models, and the
// final linearized model of a binomial fit against the approximations
// computed densely in the test from the fitted estimates.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "dense_inference.h"
#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cells.h"

namespace tarnvel_inference_kr_general_test {

namespace {

using nlohmann::json;
using qor::host::Document;
using qor::host::OutputTable;
using tvlinf::Mat;

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A covariance structure the producer of variance components does not
// cover, whose V spans the same matrices (compound symmetry of the machines
// within a worker is Worker + Worker*Machine; the Cholesky and
// factor-analytic forms span the unstructured 2 x 2 G): the Satterthwaite df
// is invariant under the change of parameters, and for the linear
// compound symmetry so is Kenward-Roger.
TEST(TarnvelKrGeneral, OtherStructuresGiveTheDfOfTheEquivalentModel) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/inference/kr_unbalanced.json")));
  const std::string machines = "data=machines_unbalanced";
  const std::string sleep = "data=sleepstudy(where=(Days ne 0 and Days ne 5))";
  const std::string machinesModel = "class Worker Machine; model score = Machine / ddfm=";
  const std::string sleepModel = "class Subject; model Reaction = Days / ddfm=";
  struct Case {
    std::string program;
    int model;
    const char* key;
    double dfTol;
  } cases[] = {
      {"proc tarnvel " + machines + " exphessian; " + machinesModel +
           "kr; random Machine / subject=Worker type=cs; run;",
       0, "type3_kr", 1e-6},
      {"proc tarnvel " + machines + "; " + machinesModel + "satterth; random Machine / subject=Worker type=cs; run;", 0,
       "type3_satterthwaite", 5e-5},
      {"proc tarnvel " + sleep + "; " + sleepModel + "satterth; random intercept Days / subject=Subject type=chol; run;",
       1, "type3_satterthwaite", 1e-6},
      {"proc tarnvel " + sleep + "; " + sleepModel +
           "satterth; random intercept Days / subject=Subject type=fa0(2); run;",
       1, "type3_satterthwaite", 1e-6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    int status = -1;
    const Document doc = tarnvelfit::runProgram("kr_structures", c.program, &status);
    EXPECT_EQ(status, 0);
    const OutputTable* t = doc.findTable("Tests3");
    ASSERT_NE(t, nullptr);
    const json& want = all["models"][c.model][c.key][0];
    EXPECT_NEAR(qortest::cellNumber(*t, 0, "DenDF"), want["dendf"].get<double>(), c.dfTol * want["dendf"].get<double>());
    EXPECT_NEAR(qortest::cellNumber(*t, 0, "FValue"), want["F"].get<double>(), 1e-5 * want["F"].get<double>());
  }
}

// cbpp with a herd-level factor: the approximations of a binomial
// pseudo-likelihood fit are those of its final linearized model, the
// pseudo-data P = eta + (y - mu) / (mu (1 - mu)) with the weights
// size mu (1 - mu) at the fitted eta = x'b + z'u and V = s2 Z Z' + W^-1.
// The test forms them from the fitted estimates: the Satterthwaite df of
// the herd-level effect from the observed information (restricted and
// maximum pseudo-likelihood), and the Kenward-Roger F from the adjusted
// covariance (both likelihoods).
TEST(TarnvelKrGeneral, BinomialFitUsesItsFinalLinearizedModel) {
  const std::string dir = ::testing::TempDir() + "/kr_general_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  struct Row {
    int herd, period;
    double events, size;
    bool first;
  };
  std::vector<Row> data;
  {
    std::istringstream in(qortest::readFile(qortest::sharedPath("data/cbpp.csv")));
    std::ofstream out(dir + "/cbpph.csv");
    out << "herd,incidence,size,period,hg\n";
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::string f[4];
      std::istringstream cells(line);
      for (auto& x : f) {
        std::getline(cells, x, ',');
        if (!x.empty() && x.front() == '"') x = x.substr(1, x.size() - 2);
      }
      Row r{std::stoi(f[0]), std::stoi(f[3]), std::stod(f[1]), std::stod(f[2]), std::stoi(f[0]) <= 7};
      data.push_back(r);
      out << f[0] << "," << f[1] << "," << f[2] << "," << f[3] << "," << (r.first ? "a" : "b") << "\n";
    }
  }
  ASSERT_EQ(data.size(), 56u);
  const std::string model =
      "; class herd period hg; model incidence/size = period hg / dist=binomial solution ddfm=";
  const std::string random = "; random intercept / subject=herd solution; run;";
  // The restricted and the maximum pseudo-likelihood (its information takes
  // V^-1 for P) with both methods.
  for (const bool reml : {true, false}) {
    SCOPED_TRACE(reml ? "REML" : "ML");
    const std::string proc = std::string("proc tarnvel data=cbpph") + (reml ? "" : " method=mspl");
    int status = -1;
    const Document sat = tarnvelfit::runProgramOn(dir, "kr_binomial_satterth", proc + model + "satterth" + random, &status);
    EXPECT_EQ(status, 0);
    const OutputTable* pe = sat.findTable("ParameterEstimates");
    const OutputTable* sol = sat.findTable("SolutionR");
    const OutputTable* cov = sat.findTable("CovParms");
    ASSERT_TRUE(pe && sol && cov);
    ASSERT_EQ(pe->rows.size(), 7u);  // Intercept, period 1 to 4, hg a and b
    ASSERT_EQ(sol->rows.size(), 15u);
    // The columns that are not aliased: Intercept, period 1 to 3, hg a.
    const int kept[5] = {0, 1, 2, 3, 5};
    std::vector<double> b(5);
    for (int j = 0; j < 5; j++) b[(size_t)j] = qortest::cellNumber(*pe, (size_t)kept[j], "Estimate");
    std::map<int, double> u;
    for (size_t i = 0; i < sol->rows.size(); i++)
      u[std::stoi(trimmed(sol->rows[i][(size_t)sol->columnIndex("Subject")].text))] = qortest::cellNumber(*sol, i, "Estimate");
    const double s2 = qortest::cellNumber(*cov, 0, "Estimate");
    const int n = (int)data.size();
    Mat X = tvlinf::zeros(n, 5), V = tvlinf::zeros(n, n), V1 = tvlinf::zeros(n, n), y = tvlinf::zeros(n, 1);
    for (int i = 0; i < n; i++) {
      const Row& r = data[(size_t)i];
      const double x[5] = {1, r.period == 1 ? 1.0 : 0, r.period == 2 ? 1.0 : 0, r.period == 3 ? 1.0 : 0,
                           r.first ? 1.0 : 0};
      double eta = u[r.herd];
      for (int j = 0; j < 5; j++) eta += (X[i][j] = x[j]) * b[(size_t)j];
      const double mu = 1 / (1 + std::exp(-eta)), v = mu * (1 - mu);
      y[i][0] = eta + (r.events / r.size - mu) / v;
      for (int k = 0; k < n; k++) V1[i][k] = data[(size_t)k].herd == r.herd ? 1 : 0;
      for (int k = 0; k < n; k++) V[i][k] = s2 * V1[i][k] + (i == k ? 1 / (r.size * v) : 0);
    }
    const Mat Vi = tvlinf::inverse(V);
    const Mat XtVi = tvlinf::mul(tvlinf::tr(X), Vi);
    const Mat Phi = tvlinf::inverse(tvlinf::mul(XtVi, X));
    const Mat P = [&] {
      Mat p = Vi;
      const Mat c = tvlinf::mul(tvlinf::mul(tvlinf::tr(XtVi), Phi), XtVi);
      for (int i = 0; i < n; i++)
        for (int k = 0; k < n; k++) p[i][k] -= c[i][k];
      return p;
    }();
    // Observed information of the criterion with the fixed effects profiled
    // out: -1/2 tr(M V1 M V1) + y'P V1 P V1 P y, M = P (REML) or V^-1 (ML).
    const Mat MV = tvlinf::mul(reml ? P : Vi, V1);
    const Mat Py = tvlinf::mul(P, y);
    const double quad = tvlinf::mul(tvlinf::mul(tvlinf::tr(Py), tvlinf::mul(V1, tvlinf::mul(P, V1))), Py)[0][0];
    const double W = 1 / (-0.5 * tvlinf::trace(tvlinf::mul(MV, MV)) + quad);
    // The fit's own standard error of the variance is this W.
    EXPECT_NEAR(qortest::cellNumber(*cov, 0, "StdErr"), std::sqrt(W), 1e-6 * std::sqrt(W));
    const Mat P1 = tvlinf::mul(tvlinf::mul(XtVi, V1), tvlinf::tr(XtVi));
    const Mat D = tvlinf::mul(tvlinf::mul(Phi, P1), Phi);
    // hg a - hg b is the last kept column.
    const double var = Phi[4][4], g = D[4][4];
    const double df = 2 * var * var / (g * g * W);
    const OutputTable* t = sat.findTable("Tests3");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(trimmed(t->rows[1][0].text), "hg");
    EXPECT_NEAR(qortest::cellNumber(*t, 1, "DenDF"), df, 1e-6 * df);
    EXPECT_NEAR(qortest::cellNumber(*pe, 5, "DF"), df, 1e-6 * df);
    // Kenward-Roger: Phi_A = Phi + 2 W Phi (Q - P1 Phi P1) Phi, Q = X'V^-1 V1 V^-1 V1 V^-1 X.
    const Document kr = tarnvelfit::runProgramOn(dir, "kr_binomial_kr", proc + model + "kr" + random, &status);
    EXPECT_EQ(status, 0);
    const Mat Q = tvlinf::mul(tvlinf::mul(tvlinf::mul(XtVi, V1), Vi), tvlinf::mul(V1, tvlinf::tr(XtVi)));
    const Mat PPhiP = tvlinf::mul(tvlinf::mul(P1, Phi), P1);
    Mat diff = Q;
    for (int i = 0; i < 5; i++)
      for (int k = 0; k < 5; k++) diff[i][k] -= PPhiP[i][k];
    const Mat lambda = tvlinf::mul(tvlinf::mul(Phi, diff), Phi);
    const double adjusted = var + 2 * W * lambda[4][4];
    const OutputTable* k = kr.findTable("Tests3");
    ASSERT_NE(k, nullptr);
    EXPECT_NEAR(qortest::cellNumber(*k, 1, "FValue"), b[4] * b[4] / adjusted, 1e-6 * b[4] * b[4] / adjusted);
    // The one-row Kenward-Roger df is the Satterthwaite form.
    EXPECT_NEAR(qortest::cellNumber(*k, 1, "DenDF"), df, 1e-6 * df);
  }
}

// The Cholesky form of the 2 x 2 G (sleepstudy without days 0 and 5) has
// second derivatives, and its parameters scale with the square root of the
// profiled residual: the Kenward-Roger F equals the adjusted covariance
// formed densely in the test over the reported parameters (l11, l21, l22,
// the residual), with W the inverse of the observed REML information (its
// second-derivative terms included) and Lambda = Phi sum_ab W_ab (Q_ab -
// P_a Phi P_b - R_ab / 4) Phi.
TEST(TarnvelKrGeneral, CholeskyFormTakesTheSecondDerivativesOfV) {
  struct Obs {
    double y, day;
    std::string subject;
  };
  std::vector<Obs> rows;
  {
    std::istringstream in(qortest::readFile(qortest::sharedPath("data/sleepstudy.csv")));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::string f[3];
      std::istringstream cells(line);
      for (auto& x : f) {
        std::getline(cells, x, ',');
        if (!x.empty() && x.front() == '"') x = x.substr(1, x.size() - 2);
      }
      const double day = std::stod(f[1]);
      if (day != 0 && day != 5) rows.push_back({std::stod(f[0]), day, f[2]});
    }
  }
  int status = -1;
  const Document doc = tarnvelfit::runProgram(
      "kr_chol", "proc tarnvel data=sleepstudy(where=(Days ne 0 and Days ne 5)); class Subject; model Reaction = Days "
                 "/ ddfm=kr solution; random intercept Days / subject=Subject type=chol; run;",
      &status);
  EXPECT_EQ(status, 0);
  const OutputTable* cov = doc.findTable("CovParms");
  const OutputTable* pe = doc.findTable("ParameterEstimates");
  const OutputTable* t = doc.findTable("Tests3");
  ASSERT_TRUE(cov && pe && t);
  ASSERT_EQ(cov->rows.size(), 4u);
  const double l11 = qortest::cellNumber(*cov, 0, "Estimate"), l21 = qortest::cellNumber(*cov, 1, "Estimate"), l22 = qortest::cellNumber(*cov, 2, "Estimate");
  const double phi = qortest::cellNumber(*cov, 3, "Estimate");
  const double b[2] = {qortest::cellNumber(*pe, 0, "Estimate"), qortest::cellNumber(*pe, 1, "Estimate")};
  // dG/dtheta_a and the second derivatives of G = L L' (2 x 2 each).
  const Mat G = {{l11 * l11, l11 * l21}, {l11 * l21, l21 * l21 + l22 * l22}};
  const std::vector<Mat> dG = {{{2 * l11, l21}, {l21, 0}}, {{0, l11}, {l11, 2 * l21}}, {{0, 0}, {0, 2 * l22}}};
  auto d2G = [](int a, int c) -> Mat {
    if (a > c) std::swap(a, c);
    if (a == 0 && c == 0) return {{2, 0}, {0, 0}};
    if (a == 0 && c == 1) return {{0, 1}, {1, 0}};
    if ((a == 1 && c == 1) || (a == 2 && c == 2)) return {{0, 0}, {0, 2}};
    return {{0, 0}, {0, 0}};
  };
  const int m = 4;  // l11, l21, l22, the residual
  // Per subject: X, Z (the same rows), y, V^-1, V_a, V_ab.
  std::map<std::string, std::vector<const Obs*>> bySubject;
  for (const Obs& o : rows) bySubject[o.subject].push_back(&o);
  struct Subject {
    Mat X, y, Vi;
    std::vector<Mat> Va, Vab;
  };
  std::vector<Subject> subjects;
  Mat F = tvlinf::zeros(2, 2);
  for (const auto& kv : bySubject) {
    const int n = (int)kv.second.size();
    Subject s;
    s.X = tvlinf::zeros(n, 2);
    s.y = tvlinf::zeros(n, 1);
    for (int i = 0; i < n; i++) {
      s.X[i][0] = 1;
      s.X[i][1] = kv.second[(size_t)i]->day;
      s.y[i][0] = kv.second[(size_t)i]->y;
    }
    const Mat Zt = tvlinf::tr(s.X);
    auto zgz = [&](const Mat& A) { return tvlinf::mul(tvlinf::mul(s.X, A), Zt); };
    Mat V = zgz(G);
    for (int i = 0; i < n; i++) V[i][i] += phi;
    s.Vi = tvlinf::inverse(V);
    for (int a = 0; a < m; a++) {
      Mat Va = a < 3 ? zgz(dG[(size_t)a]) : tvlinf::zeros(n, n);
      if (a == 3)
        for (int i = 0; i < n; i++) Va[i][i] = 1;
      s.Va.push_back(Va);
    }
    for (int a = 0; a < m; a++)
      for (int c = 0; c < m; c++) s.Vab.push_back(a < 3 && c < 3 ? zgz(d2G(a, c)) : tvlinf::zeros(n, n));
    const Mat f = tvlinf::mul(tvlinf::mul(tvlinf::tr(s.X), s.Vi), s.X);
    for (int i = 0; i < 2; i++)
      for (int k = 0; k < 2; k++) F[i][k] += f[i][k];
    subjects.push_back(s);
  }
  const Mat Phi = tvlinf::inverse(F);
  auto addTo = [](Mat* to, const Mat& x, double c) {
    for (size_t i = 0; i < x.size(); i++)
      for (size_t k = 0; k < x[0].size(); k++) (*to)[i][k] += c * x[i][k];
  };
  std::vector<Mat> P(m, tvlinf::zeros(2, 2)), Q(m * m, tvlinf::zeros(2, 2)), R(m * m, tvlinf::zeros(2, 2)),
      h(m, tvlinf::zeros(2, 1));
  std::vector<double> trVV(m * m, 0.0), trV2(m * m, 0.0), quad(m * m, 0.0), rV2r(m * m, 0.0);
  for (const Subject& s : subjects) {
    Mat e = s.y;
    for (size_t i = 0; i < e.size(); i++) e[i][0] -= s.X[i][0] * b[0] + s.X[i][1] * b[1];
    const Mat r = tvlinf::mul(s.Vi, e);
    const Mat XtVi = tvlinf::mul(tvlinf::tr(s.X), s.Vi);
    for (int a = 0; a < m; a++) {
      addTo(&P[(size_t)a], tvlinf::mul(tvlinf::mul(XtVi, s.Va[(size_t)a]), tvlinf::tr(XtVi)), 1);
      addTo(&h[(size_t)a], tvlinf::mul(XtVi, tvlinf::mul(s.Va[(size_t)a], r)), 1);
      for (int c = 0; c < m; c++) {
        const Mat& Vc = s.Va[(size_t)c];
        const Mat& Vac = s.Vab[(size_t)(a * m + c)];
        const Mat ViVa = tvlinf::mul(s.Vi, s.Va[(size_t)a]), ViVc = tvlinf::mul(s.Vi, Vc);
        trVV[(size_t)(a * m + c)] += tvlinf::trace(tvlinf::mul(ViVa, ViVc));
        trV2[(size_t)(a * m + c)] += tvlinf::trace(tvlinf::mul(s.Vi, Vac));
        quad[(size_t)(a * m + c)] +=
            tvlinf::mul(tvlinf::tr(tvlinf::mul(s.Va[(size_t)a], r)), tvlinf::mul(s.Vi, tvlinf::mul(Vc, r)))[0][0];
        rV2r[(size_t)(a * m + c)] += tvlinf::mul(tvlinf::tr(r), tvlinf::mul(Vac, r))[0][0];
        addTo(&Q[(size_t)(a * m + c)], tvlinf::mul(tvlinf::mul(XtVi, tvlinf::mul(s.Va[(size_t)a], ViVc)), tvlinf::tr(XtVi)),
              1);
        addTo(&R[(size_t)(a * m + c)], tvlinf::mul(tvlinf::mul(XtVi, Vac), tvlinf::tr(XtVi)), 1);
      }
    }
  }
  // The observed REML information over (l11, l21, l22, residual).
  Mat I = tvlinf::zeros(m, m);
  for (int a = 0; a < m; a++)
    for (int c = 0; c < m; c++) {
      const size_t ac = (size_t)(a * m + c);
      const Mat PhiQ = tvlinf::mul(Phi, Q[ac]), PhiQt = tvlinf::mul(Phi, Q[(size_t)(c * m + a)]);
      const double trPP = trVV[ac] - tvlinf::trace(PhiQ) - tvlinf::trace(PhiQt) +
                          tvlinf::trace(tvlinf::mul(tvlinf::mul(Phi, P[(size_t)a]), tvlinf::mul(Phi, P[(size_t)c])));
      const double trPVac = trV2[ac] - tvlinf::trace(tvlinf::mul(Phi, R[ac]));
      const double yPy = quad[ac] - tvlinf::mul(tvlinf::mul(tvlinf::tr(h[(size_t)a]), Phi), h[(size_t)c])[0][0];
      I[a][c] = -0.5 * trPP + 0.5 * trPVac + yPy - 0.5 * rV2r[ac];
    }
  const Mat W = tvlinf::inverse(I);
  // The fit's standard errors are this W's.
  for (int a = 0; a < m; a++) EXPECT_NEAR(qortest::cellNumber(*cov, (size_t)a, "StdErr"), std::sqrt(W[a][a]), 1e-5 * std::sqrt(W[a][a])) << a;
  Mat L = tvlinf::zeros(2, 2);
  for (int a = 0; a < m; a++)
    for (int c = 0; c < m; c++) {
      Mat term = Q[(size_t)(a * m + c)];
      addTo(&term, tvlinf::mul(tvlinf::mul(P[(size_t)a], Phi), P[(size_t)c]), -1);
      addTo(&term, R[(size_t)(a * m + c)], -0.25);
      addTo(&L, term, W[a][c]);
    }
  const Mat lambda = tvlinf::mul(tvlinf::mul(Phi, L), Phi);
  const double adjusted = Phi[1][1] + 2 * lambda[1][1];
  const double want = b[1] * b[1] / adjusted;
  EXPECT_NEAR(qortest::cellNumber(*t, 0, "FValue"), want, 1e-6 * want);
}

}  // namespace

}  // namespace tarnvel_inference_kr_general_test
