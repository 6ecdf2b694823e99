// The solutions of the mixed model equations: the fixed effects under the
// per-test df methods, with their covariance printed (estimates and standard
// errors against the references, the CovB diagonal against the squared
// standard errors), and the random effects of the whole equations.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dense_mixed.h"
#include "driver/nrv_driver.h"
#include "inf_json.h"
#include "ls_reference.h"
#include "output/document.h"
#include "qor_test.h"

namespace norva_inf_solution_test {

using inftest::Json;
using inftest::readJson;
using qor::host::currentDocument;
using qor::host::OutputTable;

namespace {

double number(const OutputTable* t, size_t row, const std::string& column) {
  const int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 || row >= t->rows.size() ? std::nan("") : t->rows[row][(size_t)c].number;
}

}  // namespace

// The models have no CLASS fixed effects, so the rows are the reference's
// coefficients. COVB once multiplied the swept equations by the residual
// variance a second time (dyestuff's SE 959 instead of 19.38).
TEST(SolutionEndToEnd, EstimatesAndStandardErrorsOfTheReferenceModels) {
  struct Case {
    const char* model;
    const char* data;
    const char* procOptions;
    const char* statements;  // %s: the df method
  } cases[] = {
      {"dyestuff", "dyestuff.csv", "", "class Batch; model Yield = / solution covb ddfm=%s; random Batch;"},
      {"rail", "rail.csv", "", "class Rail; model travel = / solution covb ddfm=%s; random Rail;"},
      {"penicillin", "penicillin.csv", "",
       "class plate sample; model diameter = / solution covb ddfm=%s; random plate sample;"},
      {"sleepstudy_un", "sleepstudy.csv", "",
       "class Subject; model Reaction = Days / solution covb ddfm=%s; random intercept Days / subject=Subject "
       "type=un;"},
      {"sleepstudy_vc", "sleepstudy.csv", "",
       "class Subject; model Reaction = Days / solution covb ddfm=%s; random intercept Days / subject=Subject;"},
  };
  for (const Case& k : cases) {
    const Json ref = readJson(qortest::sharedPath(std::string("reference/models/") + k.model + ".json"));
    const Json& fixed = ref["fixed"];
    for (const char* ddfm : {"kr", "satterthwaite"}) {
      char statements[512];
      std::snprintf(statements, sizeof statements, k.statements, ddfm);
      SCOPED_TRACE(std::string(k.model) + ": " + statements);
      const std::string text = "NORVA DATA='" + qortest::sharedPath(std::string("data/") + k.data) + "'" +
                               k.procOptions + "; " + statements;
      qortest::clearLog();
      currentDocument().clear();
      ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1), 0);
      const OutputTable* s = currentDocument().findTable("SolutionF");
      const OutputTable* cov = currentDocument().findTable("CovB");
      ASSERT_TRUE(s && cov);
      ASSERT_EQ(s->rows.size(), fixed.size());
      ASSERT_EQ(cov->rows.size(), fixed.size());
      for (size_t i = 0; i < fixed.size(); ++i) {
        const double se = fixed[i]["se"].number;
        EXPECT_NEAR(number(s, i, "Estimate"), fixed[i]["estimate"].number,
                    1e-6 * std::fabs(fixed[i]["estimate"].number));
        EXPECT_NEAR(number(s, i, "StdErr"), se, 1e-5 * se);
        EXPECT_NEAR(number(cov, i, "Col" + std::to_string(i + 1)), se * se, 2e-5 * se * se);
      }
    }
  }
}

namespace {

// The Satterthwaite df of a predicted random effect u: 2 PEV^2 / g'Wg with
// PEV = g_u - g_u^2 z'Pz (its variance component g_u, its indicator column
// z, P = V^-1 - V^-1 X C X'V^-1), g_k = dPEV/dtheta_k through dP = -P V_k P,
// and W the inverse expected information (on balanced data the observed
// one at the REML fit).
double denseSolutionDf(const inftest::DenseMixed& m, int component, int observation, double* pev) {
  using inftest::Mat;
  const int n = m.n, p = m.p, q = m.q;
  Mat ViX = inftest::matMul(m.Vinv, m.X, n, n, p);
  Mat P = m.Vinv;
  Mat corr = inftest::matMul(inftest::matMul(ViX, m.C, n, p, p), inftest::transpose(ViX, n, p), n, p, n);
  for (size_t e = 0; e < P.size(); ++e) P[e] -= corr[e];
  Mat z((size_t)n);
  for (int i = 0; i < n; ++i) z[(size_t)i] = m.Vk[(size_t)component][(size_t)i * n + observation];
  Mat Pz = inftest::matMul(P, z, n, n, 1);
  double zPz = 0;
  for (int i = 0; i < n; ++i) zPz += z[(size_t)i] * Pz[(size_t)i];
  const double gu = m.theta[(size_t)component];
  *pev = gu - gu * gu * zPz;
  std::vector<double> g((size_t)q);
  for (int k = 0; k < q; ++k) {
    Mat VPz = inftest::matMul(m.Vk[(size_t)k], Pz, n, n, 1);
    double quad = 0;
    for (int i = 0; i < n; ++i) quad += Pz[(size_t)i] * VPz[(size_t)i];
    g[(size_t)k] = gu * gu * quad + (k == component ? 1 - 2 * gu * zPz : 0);
  }
  Mat W = inftest::unpack(m.expectedInformationInverse(), q);
  double v = 0;
  for (int k = 0; k < q; ++k)
    for (int l = 0; l < q; ++l) v += g[(size_t)k] * W[(size_t)k * q + l] * g[(size_t)l];
  return 2 * *pev * *pev / v;
}

std::string text(const OutputTable* t, size_t row, const std::string& column) {
  const int c = t->columnIndex(column);
  if (c < 0 || row >= t->rows.size()) return "<none>";
  std::string s = t->rows[row][(size_t)c].text;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

// machines, RANDOM Worker Worker*Machine / SOLUTION: the random-effect
// solutions are the border row of the swept equations of all data and their
// prediction standard errors the root of its diagonal, against the
// package's conditional modes and prediction-error variances; each row names
// its effect and levels. The df: containment N - rank[X Z] = 54 - 18 (the
// cells span X and Z), residual N - rank X = 51, Satterthwaite and
// Kenward-Roger (one row: the Satterthwaite form on the unadjusted
// covariance) the dense df of the prediction; Probt the t tail there. The
// table once read an area nothing filled (every solution 0), and printed
// DF 0 with no p-values.
TEST(SolutionEndToEnd, RandomEffectSolutionsOfTheWholeEquations) {
  const Json ref = readJson(qortest::sharedPath("reference/covariance/ranef_machines.json"));
  // Our rows: Worker (6 levels), then Worker*Machine (18, by Worker then Machine).
  auto offset = [](const std::string& term) { return term == "Worker" ? 0 : 6; };
  std::vector<double> values(24, std::nan("")), pev(24, std::nan(""));
  for (size_t t = 0; t < ref["ranef"].size(); ++t) {
    const Json& r = ref["ranef"][t];
    for (size_t i = 0; i < r["values"].size(); ++i) values[(size_t)offset(r["term"].text) + i] = r["values"][i][0].number;
  }
  int seen[2] = {0, 0};
  for (size_t k = 0; k < ref["z_columns"].size(); ++k) {
    const std::string term = ref["z_columns"][k]["term"].text;
    const int which = term == "Worker" ? 0 : 1;
    pev[(size_t)(offset(term) + seen[which]++)] = ref["pev_random_diag"][k].number;
  }
  // The variances at the reference fit: lme4's theta is (Worker:Machine, Worker).
  const double s2 = ref["sigma2"].number, tWM = ref["theta"][0].number, tW = ref["theta"][1].number;
  const inftest::DenseMixed dense = inftest::machinesBalanced({s2 * tW * tW, s2 * tWM * tWM, s2});
  double densePev[2];
  const double satDf[2] = {denseSolutionDf(dense, 0, 0, &densePev[0]), denseSolutionDf(dense, 1, 0, &densePev[1])};
  EXPECT_NEAR(densePev[0], pev[0], 1e-6 * pev[0]);
  EXPECT_NEAR(densePev[1], pev[6], 1e-6 * pev[6]);

  struct Case {
    const char* ddfm;
    double df[2];  // Worker rows, Worker*Machine rows
    bool referenceSe;
  } cases[] = {{"", {36, 36}, true},
               {" / ddfm=residual", {51, 51}, true},
               {" / ddfm=satterthwaite", {satDf[0], satDf[1]}, true},
               // The prediction variances carry the Kenward-Roger adjustment.
               {" / ddfm=kr", {satDf[0], satDf[1]}, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ddfm);
    const std::string text = "NORVA DATA='" + qortest::sharedPath("data/machines.csv") +
                             "'; class Worker Machine; model score = Machine" + k.ddfm +
                             "; random Worker Worker*Machine / solution;";
    qortest::clearLog();
    currentDocument().clear();
    ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1), 0);
    const OutputTable* s = currentDocument().findTable("SolutionR");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->rows.size(), 24u);
    for (size_t i = 0; i < 24; ++i) {
      const bool worker = i < 6;
      EXPECT_EQ(norva_inf_solution_test::text(s, i, "Effect"), worker ? "Worker" : "Worker*Machine") << i;
      EXPECT_EQ(number(s, i, "Worker"), worker ? (double)(i + 1) : (double)((i - 6) / 3 + 1)) << i;
      EXPECT_EQ(norva_inf_solution_test::text(s, i, "Machine"), worker ? "" : std::string(1, "ABC"[(i - 6) % 3])) << i;
      EXPECT_NEAR(number(s, i, "Estimate"), values[i], 1e-6 * std::max(1.0, std::fabs(values[i]))) << i;
      const double se = number(s, i, "StdErrPred");
      if (k.referenceSe) {
        EXPECT_NEAR(se, std::sqrt(pev[i]), 1e-5 * std::sqrt(pev[i])) << i;
      }
      const double df = k.df[worker ? 0 : 1];
      EXPECT_NEAR(number(s, i, "DF"), df, 1e-5 * df) << i;
      const double tv = number(s, i, "tValue");
      EXPECT_NEAR(tv, number(s, i, "Estimate") / se, 1e-10 * std::max(1.0, std::fabs(tv))) << i;
      EXPECT_NEAR(number(s, i, "Probt"), inftest::fTail(tv * tv, 1, number(s, i, "DF")), 1e-10) << i;
    }
  }
}

// sleepstudy, RANDOM intercept Days / SUBJECT=Subject TYPE=UN SOLUTION: the
// default fit solves its equations subject by subject, and the table reads
// each subject's solutions and prediction-error variances (including the
// fixed-effect uncertainty) from that subject's blocks. The rows name the
// effect and the Subject level; the df: containment N - rank[X Z] = 180 - 36,
// residual N - rank X = 178. Under Satterthwaite and Kenward-Roger the whole
// equations are formed and each row's df is computed, the one-row
// Kenward-Roger df being the Satterthwaite one. The table once showed the
// last subject's unswept equations, and the Kenward-Roger fit with SOLUTION
// wrote the G derivatives into an area only the V-based pass has.
TEST(SolutionEndToEnd, RandomEffectSolutionsSubjectBySubject) {
  const Json ref = readJson(qortest::sharedPath("reference/covariance/ranef_sleepstudy_un.json"));
  const Json& r = ref["ranef"][0];
  struct Case {
    const char* ddfm;
    double df;  // 0: computed per row
    bool referenceSe;
  } cases[] = {{"", 144, true}, {" / ddfm=residual", 178, true}, {" / ddfm=satterthwaite", 0, true},
               {" / ddfm=kr", 0, false}};
  std::vector<double> satterthwaite;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ddfm);
    const std::string text = "NORVA DATA='" + qortest::sharedPath("data/sleepstudy.csv") +
                             "'; class Subject; model Reaction = Days" + k.ddfm +
                             "; random intercept Days / subject=Subject type=un solution;";
    qortest::clearLog();
    currentDocument().clear();
    ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1), 0);
    const OutputTable* s = currentDocument().findTable("SolutionR");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->rows.size(), 2 * r["levels"].size());
    for (size_t i = 0; i < s->rows.size(); ++i) {
      const size_t subject = i / 2, column = i % 2;
      SCOPED_TRACE(i);
      EXPECT_EQ(norva_inf_solution_test::text(s, i, "Effect"), column == 0 ? "Intercept" : "Days");
      EXPECT_EQ(number(s, i, "Subject"), std::stod(r["levels"][subject].text));
      const double want = r["values"][subject][column].number;
      EXPECT_NEAR(number(s, i, "Estimate"), want, 1e-6 * std::max(1.0, std::fabs(want)));
      const double pev = ref["pev_random_diag"][i].number;
      if (k.referenceSe) {
        EXPECT_NEAR(number(s, i, "StdErrPred"), std::sqrt(pev), 1e-5 * std::sqrt(pev));
      }
      const double df = number(s, i, "DF");
      if (k.df != 0) {
        EXPECT_EQ(df, k.df);
      } else if (k.referenceSe) {
        EXPECT_GT(df, 1.0);
        EXPECT_LT(df, 178.0);
        satterthwaite.push_back(df);
      } else {
        ASSERT_LT(i, satterthwaite.size());
        EXPECT_NEAR(df, satterthwaite[i], 1e-8 * df);
      }
      const double tv = number(s, i, "tValue");
      EXPECT_NEAR(number(s, i, "Probt"), inftest::fTail(tv * tv, 1, df), 1e-10);
    }
  }
}

}  // namespace norva_inf_solution_test
