// The pseudo-likelihood iterations of a multinomial model with random
// effects (the preliminary fit of METHOD=QUAD(INITPL=)), checked two ways:
// a binary response written as a two-category multinomial, whose
// linearization is the binary one (cumulative logit and generalized logit
// alike), against the pseudo-likelihood fit of the binary response by the
// linearized mixed-model engine through ./qor; and through ./qor, the
// quadrature fit started from the preliminary fit reaching the optimum of
// the quadrature fit without it.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "../tarnvel_linearized/tvlfit_step.h"
#include "fit_program.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_lap_multinomial.h"
#include "laplace/tvl_lap_pl_multinomial.h"
#include "laplace/tvl_laplace.h"
#include "output/document.h"
#include "qor_test.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"
#include "table_cells.h"

namespace tarnvel_fit_multinomial_pl_test {

namespace {

using qor::host::Document;

// The core on the step's state from a start away from the estimates: the
// point (threshold or intercept, the period slopes, the variance; the
// generalized logit's random intercept per category, GROUP= the response,
// has the reference category's variance behind, held).
std::vector<double> plFit(const std::string& path, const char* link, int32_t restricted, int32_t* iterations,
                          double* objective) {
  std::vector<double> point;
  const std::string program = std::string("method=quad; class herd period y; model y(order=data) = period / "
                                          "dist=multinomial link=") +
                              link + "; random intercept / subject=herd" +
                              (std::string(link) == "glogit" ? " group=y" : "") + "; freq f;";
  const int fits = fitStep(path, program, [&](TvlProcState* s) {
    const int32_t n = tvlLapMultinomialCount(s) + (int32_t)s->covParmCount;
    ASSERT_EQ(n, std::string(link) == "glogit" ? 6 : 5);
    OwnParmBlock own;
    own.install(s, n);
    std::string mask((size_t)s->covParmCount, '1');
    s->covParmMask = &mask[0];
    tvlLapHoldReferenceBlock(s);
    for (int32_t k = 4; k < n; k++) own.lower[(size_t)k] = 0;
    ASSERT_EQ(tvlLapSetup(s), 0);
    const double start[6] = {-2, 0, 0, 0, 1, 1};
    std::copy(start, start + n, s->parmBlock->point);
    tvlLapDistribute(s, s->parmBlock->point);
    TvlMultiPlResult r;
    ASSERT_EQ(tvlMultinomialPl(s, s->parmBlock->point, 50, restricted, &r), 0);
    EXPECT_EQ(r.converged, 1);
    *iterations = r.iterations;
    *objective = r.objective;
    point.assign(s->parmBlock->point, s->parmBlock->point + n);
    tvlLapReset(s);
    own.remove(s);
    s->covParmMask = nullptr;
  });
  EXPECT_EQ(fits, 1) << logText();
  return point;
}

// The binary fit runs on the rows of every case, the multinomial one on
// their frequencies.
TEST(TarnvelMultinomialPl, TwoCategoriesAreTheBinaryPseudoLikelihoodFit) {
  const std::string dir = tarnvelfit::runDirectory(), path = dir + "/cbpp_binary.csv";
  std::ofstream(path) << tarnvelfit::cbppBinaryRows(false);
  std::ofstream(dir + "/cbpp_cases.csv") << tarnvelfit::cbppBinaryRows(true);
  for (const int32_t restricted : {0, 1}) {
    int status = -1;
    std::string log;
    const Document binary = tarnvelfit::runProgramIn(
        restricted ? "binary_rspl" : "binary_mspl",
        std::string("proc tarnvel data=cbpp_cases method=") + (restricted ? "rspl" : "mspl") +
            "; class herd period y; model y(order=data) = period / dist=binary solution; "
            "random intercept / subject=herd; run;",
        dir, &status, &log);
    ASSERT_EQ(status, 0) << log;
    std::vector<double> want;
    for (size_t k = 0; k < 4; k++) want.push_back(qortest::cellNumber(binary, "ParameterEstimates", k, "Estimate"));
    want.push_back(qortest::cellNumber(binary, "CovParms", 0, "Estimate"));
    for (const char* link : {"cumlogit", "glogit"}) {
      SCOPED_TRACE(std::string(link) + (restricted ? " restricted" : ""));
      int32_t iterations = 0;
      double objective = 0;
      const std::vector<double> got = plFit(path, link, restricted, &iterations, &objective);
      ASSERT_GE(got.size(), 5u);
      EXPECT_GT(iterations, 2);
      const double m2lpl = qortest::cellNumber(binary, "FitStatistics", 0, "Value");
      EXPECT_NEAR(objective, m2lpl, 1e-7 * m2lpl);
      for (size_t k = 0; k < 5; k++) EXPECT_NEAR(got[k], want[k], 1e-5 * std::fabs(want[k])) << k;
    }
  }
}

// QUAD(INITPL=) on housing (a random intercept per Type; the generalized
// logit's per category, the reference one's variance held; the cumulative
// logit's variance held by PARMS): the quadrature
// fit from the preliminary fit's point converges to the optimum of the fit
// without it, starting next to it. The adaptive choice of the points (no
// QPOINTS=) is made at the preliminary fit's point; with one point it is
// the Laplace fit of the ordinal package's clmm (-2 log L 3494.3263175985,
// the reference of multinomial_random_test.cpp).
TEST(TarnvelMultinomialPl, QuadratureFromThePreliminaryFitReachesTheSameOptimum) {
  const char* cumulative = "class Infl Type Cont Sat; model Sat(order=data) = Infl Cont / dist=multinomial "
                           "link=cumlogit solution; random intercept / subject=Type; freq Freq;";
  const char* logit = "class Infl Type Cont Sat; model Sat = Infl Cont / dist=multinomial link=glogit solution; "
                      "random intercept / subject=Type group=Sat; freq Freq;";
  const std::string held = std::string(cumulative) + " parms (0.3) / hold=1;";
  const struct {
    const char* options;
    const char* model;
    size_t fixed, covParms;
    double reference;  // -2 log L of another implementation, or 0
  } cases[] = {
      {"qpoints=3", cumulative, 7, 1, 0},
      {"", cumulative, 7, 1, 3494.3263175985},
      {"qpoints=3", logit, 8, 2, 0},
      // The held variance stays where PARMS puts it in both fits.
      {"qpoints=3", held.c_str(), 7, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + c.model);
    auto run = [&](const std::string& initpl, int* status) {
      return tarnvelfit::runProgramIn("multinomial_initpl",
                                      "proc tarnvel data=housing method=quad(" + std::string(c.options) + initpl +
                                          "); " + c.model + " run;",
                                      qortest::sharedPath("data"), status);
    };
    int status = -1;
    const Document plain = run("", &status);
    ASSERT_EQ(status, 0);
    const Document started = run(" initpl=20", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(qortest::cellNumber(started, "ConvergenceStatus", 0, "Status"), 0);
    const double m2ll = qortest::cellNumber(plain, "FitStatistics", 0, "Value");
    EXPECT_NEAR(qortest::cellNumber(started, "FitStatistics", 0, "Value"), m2ll, 1e-8 * m2ll);
    if (c.reference > 0) {
      EXPECT_NEAR(m2ll, c.reference, 1e-7 * c.reference);
    }
    for (size_t k = 0; k < c.fixed; k++)
      EXPECT_NEAR(qortest::cellNumber(started, "ParameterEstimates", k, "Estimate"),
                  qortest::cellNumber(plain, "ParameterEstimates", k, "Estimate"), 1e-4)
          << k;
    for (size_t k = 0; k < c.covParms; k++)
      EXPECT_NEAR(qortest::cellNumber(started, "CovParms", k, "Estimate"),
                  qortest::cellNumber(plain, "CovParms", k, "Estimate"), 1e-4)
          << k;
    // The preliminary fit's own history, its last change below the
    // tolerance; the first point of the quadrature fit is its point: far
    // closer to the optimum than the fit without random effects.
    const qor::host::OutputTable* preliminary = started.findTable("IterHistory", 0);
    const qor::host::OutputTable* quadrature = started.findTable("IterHistory", 1);
    ASSERT_TRUE(preliminary && quadrature);
    ASSERT_GT(preliminary->rows.size(), 2u);
    EXPECT_LT(qortest::cellNumber(*preliminary, preliminary->rows.size() - 1, "Change"), 1e-8);
    EXPECT_LT(qortest::cellNumber(*quadrature, 0, "Objective") - m2ll, 0.01);
    EXPECT_GT(qortest::cellNumber(plain, "IterHistory", 0, "Objective") - m2ll, 1.0);
  }
}

}  // namespace

}  // namespace tarnvel_fit_multinomial_pl_test
