// The SUBGRADIENT= data set of a fit without random effects, end to end
// through ./qor: one row per input observation with the gradient of minus
// its log likelihood over the non-aliased columns and an estimated scale.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "outdata_run.h"
#include "qor_test.h"

namespace tarnvel_outdata_subgradient_test {

using tvloutdata::Csv;
using tvloutdata::readCsv;
using tvloutdata::runProgram;

// At the optimum every gradient column sums to about 0 (a column of a
// single observation's level holds rounding alone).
void expectColumnSumsNearZero(const Csv& got, int n, double tol) {
  for (int k = 1; k <= n; k++) {
    const std::string name = "Gradient" + std::to_string(k);
    double sum = 0, size = 0;
    for (size_t r = 0; r < got.rows.size(); r++) {
      const double v = got.number(r, name);
      if (std::isnan(v)) continue;
      sum += v;
      size += std::fabs(v);
    }
    EXPECT_LE(std::fabs(sum), tol * size + 1e-12) << name;
  }
}

// The binomial fit of herd and period: the 18 non-aliased columns of R's
// -x (incidence - size mu), row by row.
TEST(TarnvelSubgradient, BinomialFitMatchesR) {
  const auto run = runProgram("gsg",
                              "proc tarnvel data=cbpp subgradient=gsg; class herd period; model incidence/size = "
                              "herd period / dist=binomial link=logit; run;");
  SKIP_WHILE_STAND_IN(run);
  const Csv got = readCsv(run.dir + "/gsg.csv");
  const Csv want = readCsv(qortest::sharedPath("reference/tarnvel-output/subgradient_cbpp_glm.csv"));
  std::vector<std::string> header = {"herd", "incidence", "size", "period"};
  for (int k = 1; k <= 18; k++) header.push_back("Gradient" + std::to_string(k));
  ASSERT_EQ(got.header, header) << run.log;
  ASSERT_EQ(got.rows.size(), want.rows.size());
  for (int k = 1; k <= 18; k++) {
    const std::string name = "Gradient" + std::to_string(k);
    double scale = 0;
    for (size_t r = 0; r < want.rows.size(); r++) scale = std::max(scale, std::fabs(want.number(r, name)));
    for (size_t r = 0; r < want.rows.size(); r++) {
      const double w = want.number(r, name), g = got.number(r, name);
      EXPECT_NEAR(g, w, 1e-5 * scale + 1e-12) << name << " row " << r;
      // A zero design value gives a zero gradient value.
      if (w == 0) {
        EXPECT_EQ(g, 0) << name << " row " << r;
      }
    }
  }
  expectColumnSumsNearZero(got, 18, 1e-5);
}

// The Laplace fit: one row per herd with its share of the gradient of
// -2 log L over the fixed effects and the herd variance (R's Richardson
// differences); the shares add up to the flat gradient of the optimum. The
// data sets of the same step, written before and after it (OUTDESIGN=,
// OUTPUT), stay right: an extra gradient pass after the design pass once
// stopped the step.
TEST(TarnvelSubgradient, LaplaceFitGivesEachSubjectsShare) {
  const auto run = runProgram("lsg",
                              "proc tarnvel data=cbpp method=laplace subgradient=lsg outdesign=od; class herd period; "
                              "model incidence/size = period / dist=binomial link=logit ddfm=none; random intercept / "
                              "subject=herd; output out=lout stderr; run;");
  SKIP_WHILE_STAND_IN(run);
  const Csv got = readCsv(run.dir + "/lsg.csv");
  const Csv want = readCsv(qortest::sharedPath("reference/tarnvel-output/subgradient_cbpp_laplace.csv"));
  ASSERT_EQ(got.header, want.header) << run.log;
  ASSERT_EQ(got.rows.size(), 15u);
  for (int k = 1; k <= 5; k++) {
    const std::string name = "Gradient" + std::to_string(k);
    double scale = 0;
    for (size_t r = 0; r < want.rows.size(); r++) scale = std::max(scale, std::fabs(want.number(r, name)));
    for (size_t r = 0; r < want.rows.size(); r++)
      EXPECT_NEAR(got.number(r, name), want.number(r, name), 1e-3 * scale) << name << " row " << r;
  }
  EXPECT_EQ(got.number(14, "herd"), 15);
  expectColumnSumsNearZero(got, 5, 1e-4);
  const Csv out = readCsv(run.dir + "/lout.csv");
  const Csv ref = readCsv(qortest::sharedPath("reference/tarnvel-output/output_cbpp_laplace.csv"));
  ASSERT_EQ(out.rows.size(), ref.rows.size());
  for (size_t r = 0; r < ref.rows.size(); r++)
    EXPECT_NEAR(out.number(r, "StdErr"), ref.number(r, "StdErr"), 1e-4 * ref.number(r, "StdErr")) << r;
  EXPECT_EQ(readCsv(run.dir + "/od.csv").rows.size(), 56u);
}

// A normal fit: the aliased level makes no variable, the scale does; the
// observation without a response is written with missing gradients.
TEST(TarnvelSubgradient, AliasedColumnsScaleAndUnusedObservations) {
  const std::string data =
      tvloutdata::fixtureDir("d", "g,x,y\n1,1,2.1\n2,2,3.9\n1,3,6.2\n2,4,7.8\n1,5,10.1\n2,2,\n1,6,11.7\n");
  const auto run = runProgram("normal", "proc tarnvel data=d subgradient=sg; class g; model y = g x; run;", data);
  SKIP_WHILE_STAND_IN(run);
  const Csv got = readCsv(run.dir + "/sg.csv");
  ASSERT_EQ(got.header, (std::vector<std::string>{"g", "x", "y", "Gradient1", "Gradient2", "Gradient3", "Gradient4"}))
      << run.log;
  ASSERT_EQ(got.rows.size(), 7u);
  for (int k = 1; k <= 4; k++) {
    EXPECT_TRUE(std::isnan(got.number(5, "Gradient" + std::to_string(k)))) << k;
    EXPECT_FALSE(std::isnan(got.number(0, "Gradient" + std::to_string(k)))) << k;
  }
  // The level-1 column is 0 for the rows of level 2.
  EXPECT_EQ(got.number(1, "Gradient2"), 0);
  // Gradient3 is x times Gradient1 (the intercept's d).
  EXPECT_NEAR(got.number(2, "Gradient3"), 3 * got.number(2, "Gradient1"), 1e-12);
  expectColumnSumsNearZero(got, 4, 1e-6);
}

// A REML fit of a random intercept per subject with a profiled residual:
// the one parameter is t = s2u / s2, V_i / s2 = I + t J, and each subject's
// share of the gradient of -2 log L_R is, with m = 1 + n t and
// a = X_i'1 / m,
//   n / m - (sum r)^2 / (m^2 s2) - a'Cov(b)a / s2,
// r the marginal residuals. The estimates come from the OUTPUT data set of
// the same fit (PredPA, Variance, VariancePA, StdErrPA at Days 0, 1, 2).
// The shares of a random intercept and slope sum to the zero gradient.
TEST(TarnvelSubgradient, LinearizedFitGivesEachSubjectsShare) {
  const auto run = runProgram("reml",
                              "proc tarnvel data=sleepstudy subgradient=sg; class Subject; model Reaction = Days; "
                              "random intercept / subject=Subject; output out=o pred(noblup) stderr(noblup) "
                              "variance variance(noblup); run;");
  SKIP_WHILE_STAND_IN(run);
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  const Csv got = readCsv(run.dir + "/sg.csv"), out = readCsv(run.dir + "/o.csv");
  ASSERT_EQ(got.header, (std::vector<std::string>{"Subject", "Gradient1"})) << run.log;
  ASSERT_EQ(got.rows.size(), 18u);
  ASSERT_EQ(out.rows.size(), 180u);
  const double s2 = out.number(0, "Variance"), t = (out.number(0, "VariancePA") - s2) / s2;
  // Cov(b) of (Intercept, Days) from the variances of x'b at Days 0, 1, 2.
  const double v0 = std::pow(out.number(0, "StdErrPA"), 2), v1 = std::pow(out.number(1, "StdErrPA"), 2),
               v2 = std::pow(out.number(2, "StdErrPA"), 2);
  const double c11 = (v2 - 2 * v1 + v0) / 2, c01 = (v1 - v0 - c11) / 2, c00 = v0;
  for (size_t i = 0; i < 18; i++) {
    const double n = 10, m = 1 + n * t;
    double sr = 0, days = 0;
    for (size_t r = 10 * i; r < 10 * i + 10; r++) {
      sr += out.number(r, "Reaction") - out.number(r, "PredPA");
      days += out.number(r, "Days");
    }
    const double a0 = n / m, a1 = days / m;
    const double want = n / m - sr * sr / (m * m * s2) - (a0 * a0 * c00 + 2 * a0 * a1 * c01 + a1 * a1 * c11) / s2;
    EXPECT_NEAR(got.number(i, "Gradient1"), want, 1e-6 * (1 + std::fabs(want))) << "subject " << i;
    EXPECT_EQ(got.number(i, "Subject"), out.number(10 * i, "Subject"));
  }
  expectColumnSumsNearZero(got, 1, 1e-6);
  const auto un = runProgram("un",
                             "proc tarnvel data=sleepstudy subgradient=sg; class Subject; model Reaction = Days; "
                             "random intercept Days / subject=Subject type=un; run;");
  const Csv shares = readCsv(un.dir + "/sg.csv");
  ASSERT_EQ(shares.rows.size(), 18u) << un.log;
  expectColumnSumsNearZero(shares, 3, 1e-6);
}

// The binomial pseudo-likelihood fit (its program reads input variables):
// the OUTPUT pass after the subject gradients, which read the input to its
// end, still reloads the subjects (it stopped the step with 212).
TEST(TarnvelSubgradient, OutputAfterTheSubjectGradientsOfABinomialFit) {
  const auto run = runProgram("binpl",
                              "proc tarnvel data=cbpp subgradient=sg; class herd period; model incidence/size = "
                              "period / dist=binomial; random intercept / subject=herd; output out=o stderr; run;");
  SKIP_WHILE_STAND_IN(run);
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  const Csv shares = readCsv(run.dir + "/sg.csv"), out = readCsv(run.dir + "/o.csv");
  ASSERT_EQ(shares.rows.size(), 15u) << run.log;
  ASSERT_EQ(out.rows.size(), 56u);
  for (size_t r = 0; r < out.rows.size(); r++) EXPECT_GT(out.number(r, "StdErr"), 0) << r;
  expectColumnSumsNearZero(shares, 1, 1e-3);
}

// The pairwise composite fit: one row per herd with its share of the
// gradient of the composite objective over the herd variance (a pair of two
// herds counts half for each); the shares add up to the flat gradient of
// the optimum. With a profiled scale and an unstructured G the three
// parameters' shares do too.
TEST(TarnvelSubgradient, CompositeFitGivesEachSubjectsShare) {
  const auto run = runProgram("cl",
                              "proc tarnvel data=cbpp method=composite subgradient=sg; class herd period; "
                              "model incidence/size = period / dist=binomial; random intercept / subject=herd; run;");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  const Csv shares = readCsv(run.dir + "/sg.csv");
  ASSERT_EQ(shares.header, (std::vector<std::string>{"herd", "Gradient1"})) << run.log;
  ASSERT_EQ(shares.rows.size(), 15u);
  for (size_t r = 0; r < shares.rows.size(); r++) {
    EXPECT_EQ(shares.number(r, "herd"), (double)(r + 1));
    EXPECT_FALSE(std::isnan(shares.number(r, "Gradient1"))) << r;
  }
  expectColumnSumsNearZero(shares, 1, 1e-3);
  const auto un = runProgram("clun",
                             "proc tarnvel data=sleepstudy method=composite subgradient=sg; class Subject; "
                             "model Reaction = Days; random intercept Days / subject=Subject type=un; run;");
  EXPECT_EQ(un.exitStatus, 0) << un.log;
  const Csv three = readCsv(un.dir + "/sg.csv");
  ASSERT_EQ(three.rows.size(), 18u) << un.log;
  ASSERT_GE(three.column("Gradient3"), 0);
  expectColumnSumsNearZero(three, 3, 1e-3);
}

// The W fit keeps each subject's share from its gradient pass at the
// estimates; the Q fit (FORCEQ) has them formed from each subject's V by the
// output: the two data sets agree, the subjects and every share.
TEST(TarnvelSubgradient, TheWPassSharesEqualTheOnesFormedFromV) {
  const struct {
    const char* name;
    const char* program;
    int n;
  } cases[] = {
      {"unw", "data=sleepstudy nothreads subgradient=sg; class Subject; model Reaction = Days; "
              "random intercept Days / subject=Subject type=un; nloptions gconv=1e-16;", 3},
      {"binw", "data=cbpp nothreads subgradient=sg; class herd period; model incidence/size = period / "
               "dist=binomial; random intercept / subject=herd; nloptions gconv=1e-16;", 1},
  };
  for (const auto& c : cases) {
    const auto w = runProgram(c.name, std::string("proc tarnvel ") + c.program + " run;");
    const auto q = runProgram(std::string(c.name) + "q", std::string("proc tarnvel forceq ") + c.program + " run;");
    EXPECT_EQ(w.exitStatus, 0) << w.log;
    EXPECT_EQ(q.exitStatus, 0) << q.log;
    const Csv a = readCsv(w.dir + "/sg.csv"), b = readCsv(q.dir + "/sg.csv");
    ASSERT_EQ(a.header, b.header) << c.name;
    ASSERT_EQ(a.rows.size(), b.rows.size()) << c.name;
    ASSERT_GT(a.rows.size(), 10u) << c.name;
    for (size_t r = 0; r < a.rows.size(); r++) {
      EXPECT_EQ(a.rows[r][0], b.rows[r][0]) << c.name << " row " << r;
      for (int k = 1; k <= c.n; k++) {
        const std::string name = "Gradient" + std::to_string(k);
        const double want = b.number(r, name);
        EXPECT_NEAR(a.number(r, name), want, 1e-7 * (1 + std::fabs(want))) << c.name << " " << name << " row " << r;
      }
    }
  }
}

}  // namespace tarnvel_outdata_subgradient_test
