// The likelihood strategy the data pass chooses for a pseudo-likelihood fit:
// the W transform where the covariance model allows it (a G side, an R that
// is the residual scale alone), the Q transform under FORCEQ, with R-side
// parameters and without a G side; and through ./qor the W fit equals the Q
// fit of the same program under FORCEQ, also for two crossed factors as one
// block, where the Q pass's derivatives of V must not cost the square of the
// block's columns for each pair of rows, and the random-effect solutions of
// the block, with their prediction errors, and the OUTPUT rows' standard
// errors equal those of the Q fit.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "fit_program.h"
#include "linearized/tvl_linearized.h"
#include "output/document.h"
#include "qor_test.h"
#include "state/tvl_state.h"
#include "tvlfit_step.h"

namespace tarnvel_fit_transform_choice_test {

namespace {

const char* kSleep =
    "class Subject; model Reaction = Days / solution; random intercept Days / subject=Subject type=un;";
const char* kCbpp =
    "class herd period; model incidence/size = period / dist=binomial solution; random intercept / subject=herd;";

TEST(TarnvelTransformChoice, TheWTransformWhereTheCovarianceModelAllowsIt) {
  const struct {
    const char* what;
    const char* data;
    std::string rest;
    int32_t strategy;
  } cases[] = {
      {"G side, profiled scale", "sleepstudy", std::string("nothreads; ") + kSleep, TVL_STRATEGY_W},
      {"binomial G side", "cbpp", std::string("nothreads; ") + kCbpp, TVL_STRATEGY_W},
      {"FORCEQ", "sleepstudy", std::string("nothreads forceq; ") + kSleep, TVL_STRATEGY_Q},
      {"R-side parameters", "sleepstudy",
       "nothreads; class Subject; model Reaction = Days; random intercept / subject=Subject; "
       "random _residual_ / subject=Subject type=ar(1);",
       TVL_STRATEGY_Q},
      {"R side alone", "sleepstudy",
       "nothreads; class Subject; model Reaction = Days; random _residual_ / subject=Subject type=cs;",
       TVL_STRATEGY_Q},
  };
  for (const auto& c : cases) {
    int32_t strategy = -2;
    const int fits = fitStep(qortest::sharedPath(std::string("data/") + c.data + ".csv"), c.rest,
                             [&](TvlProcState* s) { strategy = s->likeStrategy; });
    EXPECT_EQ(fits, 1) << c.what;
    EXPECT_EQ(strategy, c.strategy) << c.what;
  }
}

double cell(const qor::host::OutputTable* t, size_t row, const char* column) {
  const int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 ? NAN : t->rows[row][(size_t)c].number;
}

// Every estimate and standard error of the tables, and the criterion.
void expectSameFit(const qor::host::Document& w, const qor::host::Document& q, const std::string& what,
                   bool randomSolutions = false) {
  for (const char* name : {"CovParms", "ParameterEstimates", "SolutionR", "Estimates"}) {
    const bool random = std::string(name) == "SolutionR" || std::string(name) == "Estimates";
    if (random && !randomSolutions) continue;
    const qor::host::OutputTable* a = w.findTable(name);
    const qor::host::OutputTable* b = q.findTable(name);
    ASSERT_TRUE(a && b) << what << " " << name;
    ASSERT_EQ(a->rows.size(), b->rows.size()) << what << " " << name;
    for (size_t i = 0; i < a->rows.size(); i++)
      for (const char* column : {"Estimate", std::string(name) == "SolutionR" ? "StdErrPred" : "StdErr"}) {
        const double want = cell(b, i, column);
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(cell(a, i, column))) << what << " " << name << " " << column << i;
          continue;
        }
        EXPECT_NEAR(cell(a, i, column), want, 1e-8 * std::fabs(want)) << what << " " << name << " " << column << i;
      }
  }
  const qor::host::OutputTable* a = w.findTable("FitStatistics");
  const qor::host::OutputTable* b = q.findTable("FitStatistics");
  ASSERT_TRUE(a && b) << what;
  EXPECT_NEAR(cell(a, 0, "Value"), cell(b, 0, "Value"), 1e-8 * std::fabs(cell(b, 0, "Value"))) << what;
}

TEST(TarnvelTransformChoice, TheWFitEqualsTheQFit) {
  const struct {
    const char* name;
    const char* data;
    const char* statements;
  } cases[] = {{"sleepstudy_un", "sleepstudy", kSleep}, {"cbpp_pl", "cbpp", kCbpp}};
  for (const auto& c : cases) {
    // The inner runs of the two may stop at points a convergence tolerance
    // apart: both run on until the gradient vanishes.
    const std::string head = std::string("proc tarnvel data=") + c.data + " nothreads";
    const std::string statements = std::string(c.statements) + " nloptions gconv=1e-16;";
    int wStatus = -1, qStatus = -1;
    const qor::host::Document w =
        tarnvelfit::runProgram(std::string(c.name) + "_w", head + "; " + statements + " run;", &wStatus);
    const qor::host::Document q =
        tarnvelfit::runProgram(std::string(c.name) + "_q", head + " forceq; " + statements + " run;", &qStatus);
    EXPECT_EQ(wStatus, 0) << c.name;
    EXPECT_EQ(qStatus, 0) << c.name;
    expectSameFit(w, q, c.name);
  }
}

// Poisson counts of two crossed factors (a: 45 levels, b: 35, each row one
// level of both) and a covariate: one RANDOM statement of the two is one
// block of 80 columns, each row loading two of them.
std::string crossedDirectory() {
  uint64_t state = 12345;
  auto draw = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return ((double)(state >> 11) + 0.5) / 9007199254740992.0;
  };
  const int levelsA = 45, levelsB = 35, rows = 140;
  double ua[levelsA], vb[levelsB];
  for (double& v : ua) v = 0.6 * (2 * draw() - 1);
  for (double& v : vb) v = 0.8 * (2 * draw() - 1);
  std::ostringstream csv;
  csv << "a,b,x,y\n";
  for (int r = 0; r < rows; r++) {
    const int a = r % levelsA, b = (int)(draw() * levelsB);
    const double x = 2 * draw() - 1, mu = std::exp(0.7 + 0.4 * x + ua[a] + vb[b]);
    // The count by inversion of the Poisson distribution function.
    double prob = std::exp(-mu), cumulative = prob;
    const double t = draw();
    int y = 0;
    while (t > cumulative && y < 200) {
      y++;
      prob *= mu / y;
      cumulative += prob;
    }
    csv << a << "," << b << "," << x << "," << y << "\n";
  }
  const std::string dir = tarnvelfit::runDirectory();
  std::ofstream(dir + "/crossed.csv") << csv.str();
  return dir;
}

TEST(TarnvelTransformChoice, TheQFitOfCrossedFactorsAsOneBlockEqualsTheWFitAtItsCost) {
  const std::string dir = crossedDirectory();
  // Both run on until the linearizations and the inner runs settle: the
  // inner runs by ridged Newton-Raphson, since the quasi-Newton runs end
  // where the gradient is still about 1e-6, a few 1e-8 apart when the
  // solutions of the two differ by rounding.
  // The OUTPUT rows' prediction errors need the random-effect blocks of
  // the mixed model equations too.
  auto statements = [](const char* out) {
    return std::string("class a b; model y = x / dist=poisson solution; random a b / solution; "
                       "estimate 'a 3 at x 0.5' intercept 1 x 0.5 | a 0 0 0 1; output out=") +
           out + " pred=p stderr=se; nloptions gconv=1e-16 tech=nrridg; run;";
  };
  int wStatus = -1, qStatus = -1;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const std::string head = "proc tarnvel data=crossed nothreads pconv=1e-11";
  const qor::host::Document w =
      tarnvelfit::runProgramOn(dir, "crossed_w", head + "; " + statements("crossed_w_out"), &wStatus);
  const Clock::time_point middle = Clock::now();
  const qor::host::Document q =
      tarnvelfit::runProgramOn(dir, "crossed_q", head + " forceq; " + statements("crossed_q_out"), &qStatus);
  const double wSeconds = std::chrono::duration<double>(middle - start).count();
  const double qSeconds = std::chrono::duration<double>(Clock::now() - middle).count();
  ASSERT_EQ(wStatus, 0);
  ASSERT_EQ(qStatus, 0);
  // The solutions of the one block from its crossproduct (W) equal those
  // through the factored V of its rows (Q).
  expectSameFit(w, q, "crossed", true);
  const qor::host::OutputTable* solutions = w.findTable("SolutionR");
  ASSERT_TRUE(solutions);
  EXPECT_EQ(solutions->rows.size(), 80u);
  // So do the OUTPUT rows' predictions and their standard errors.
  std::ifstream wOut(dir + "/crossed_w_out.csv"), qOut(dir + "/crossed_q_out.csv");
  ASSERT_TRUE(wOut && qOut);
  std::string wLine, qLine;
  std::getline(wOut, wLine);
  std::getline(qOut, qLine);
  ASSERT_EQ(wLine, qLine);
  EXPECT_NE(wLine.find("se"), std::string::npos) << wLine;
  int rows = 0;
  while (std::getline(wOut, wLine) && std::getline(qOut, qLine)) {
    rows++;
    std::istringstream a(wLine), b(qLine);
    for (std::string x, y; std::getline(a, x, ',') && std::getline(b, y, ',');) {
      const double u = std::stod(x), v = std::stod(y);
      EXPECT_NEAR(u, v, 1e-8 * std::fabs(v)) << "row " << rows << ": " << wLine << " | " << qLine;
    }
  }
  EXPECT_EQ(rows, 140);
  // Both variances are estimated away from zero, so the fit used the block.
  const qor::host::OutputTable* parms = q.findTable("CovParms");
  ASSERT_TRUE(parms);
  ASSERT_EQ(parms->rows.size(), 2u);
  for (size_t i = 0; i < 2; i++) EXPECT_GT(cell(parms, i, "Estimate"), 0.05) << i;
  // The Q fit takes three to four times the W fit's time here; with the
  // derivatives of V summed over every pair of the block's columns for each
  // pair of rows it took seventy times.
  EXPECT_LT(qSeconds, 20 * wSeconds) << "W " << wSeconds << " s, Q " << qSeconds << " s";
}

}  // namespace

}  // namespace tarnvel_fit_transform_choice_test
