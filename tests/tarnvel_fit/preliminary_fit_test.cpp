// The preliminary pseudo-likelihood fit of the quadrature method (INITPL=):
// the quadrature fit after it reaches the reference optimum, and a
// preliminary fit that cannot run stops the fit with its warning.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "state/tvl_stages.h"
#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"
#include "tvlfit_step.h"

namespace tarnvel_fit_preliminary_fit_test {

namespace {

using nlohmann::json;

const char* kCbpp = "class herd period; model incidence/size = period / dist=binomial; random intercept / subject=herd;";

// A tight criterion: the estimates do not depend on where the run started.
TEST(TarnvelPreliminaryFit, QuadratureAfterThePseudoLikelihoodFitReachesTheReference) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/fits.json")));
  const json& c = all["cbpp_quad5"];
  const qor::host::Document doc = tarnvelfit::runProgram(
      "cbpp_initpl", std::string("proc tarnvel data=cbpp nothreads method=quad(qpoints=5 initpl=3); ") + kCbpp +
                         " nloptions gconv=1e-12; run;");
  const qor::host::OutputTable* status = doc.findTable("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("Status")].integer, 0);
  const qor::host::OutputTable* fit = doc.findTable("FitStatistics");
  ASSERT_NE(fit, nullptr);
  const double m2ll = c["m2ll"].get<double>();
  EXPECT_NEAR(fit->rows[0][(size_t)fit->columnIndex("Value")].number, m2ll, 1e-6 * m2ll);
  const qor::host::OutputTable* cp = doc.findTable("CovParms");
  ASSERT_NE(cp, nullptr);
  const double v = c["covparms"][0]["estimate"].get<double>();
  EXPECT_NEAR(cp->rows[0][(size_t)cp->columnIndex("Estimate")].number, v, 1e-4 * v);
}

// The preliminary fit's iteration history has its own label; the
// pseudo-likelihood fit of METHOD=RSPL keeps the plain one.
TEST(TarnvelPreliminaryFit, ItsIterationHistoryIsLabelledAsThePreliminaryFits) {
  const struct {
    const char* method;
    const char* label;
  } cases[] = {{" method=quad(qpoints=5 initpl=3)", "Iteration History of the Preliminary Fit"},
               {"", "Iteration History"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const qor::host::Document doc = tarnvelfit::runProgram(
        "cbpp_history", std::string("proc tarnvel data=cbpp nothreads") + c.method + "; " + kCbpp + " run;");
    const qor::host::OutputTable* history = doc.findTable("IterHistory");
    ASSERT_NE(history, nullptr);
    EXPECT_EQ(history->label, c.label);
    EXPECT_FALSE(history->rows.empty());
  }
}

// Every run of the preliminary fit is stopped by its iteration callback
// (123456, the point left as it was): the preliminary fit is still usable,
// and the quadrature fit after it reaches the reference.
namespace stopped {
const TvlNloOps* real = nullptr;
TvlNloOps table{};
int32_t runs = 0;
int32_t stoppedRun(TvlBridgeLink*) {
  runs++;
  return 123456;
}
}  // namespace stopped

TEST(TarnvelPreliminaryFit, APreliminaryFitStoppedByTheCallbackContinues) {
  qortest::session().setListingStream(nullptr);
  const TvlStages stages = tvlDefaultStages();
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/fits.json")));
  const json& c = all["cbpp_quad5"];
  int32_t rc = -1;
  double variance = NAN;
  fitStep(qortest::sharedPath("data/cbpp.csv"),
          std::string("nothreads method=quad(qpoints=5 initpl=3); ") + kCbpp + " nloptions gconv=1e-12;",
          [&](TvlProcState* s) {
            if (stages.tarn(s) != -2) return;
            static int32_t (*real)(TvlProcState*, int32_t, int32_t) = nullptr;
            real = stages.optr;
            stopped::runs = 0;
            tvlStages.optr = [](TvlProcState* st, int32_t kind, int32_t keep) -> int32_t {
              const int32_t r = real(st, kind, keep);
              if (kind == TVL_METHOD_PL && st->nloOps) {
                stopped::real = st->nloOps;
                stopped::table = *st->nloOps;
                stopped::table.slot[1] = stopped::stoppedRun;
                st->nloOps = &stopped::table;
              }
              return r;
            };
            rc = stages.nrv(s);
            tvlStages.optr = real;
            variance = s->covParmVector[0];
          });
  EXPECT_GE(stopped::runs, 1);
  EXPECT_EQ(rc, 0) << logText();
  bool warned = false;
  for (const auto& e : qortest::logEntries()) warned = warned || (e.catalog == 839 && e.number == 773);
  EXPECT_FALSE(warned);
  const double v = c["covparms"][0]["estimate"].get<double>();
  EXPECT_NEAR(variance, v, 1e-4 * v);
}

// The optimizer cannot be set up for the pseudo-likelihood run: 839/773, the
// fit is not usable (7) and the step's return code is at least 4.
TEST(TarnvelPreliminaryFit, AFailedPreliminaryFitWarnsAndStops) {
  qortest::session().setListingStream(nullptr);
  const TvlStages stages = tvlDefaultStages();
  int32_t rc = -1, runs = 0;
  fitStep(qortest::sharedPath("data/cbpp.csv"), std::string("nothreads method=quad(qpoints=5 initpl=3); ") + kCbpp,
          [&](TvlProcState* s) {
            if (stages.tarn(s) != -2) return;
            static int32_t (*real)(TvlProcState*, int32_t, int32_t) = nullptr;
            static int32_t* count = nullptr;
            real = stages.optr;
            count = &runs;
            tvlStages.optr = [](TvlProcState* st, int32_t kind, int32_t keep) -> int32_t {
              if (kind != TVL_METHOD_PL) return real(st, kind, keep);
              (*count)++;
              return 1;
            };
            rc = stages.nrv(s);
            tvlStages.optr = real;
          });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(rc, 7);
  bool warned = false;
  for (const auto& e : qortest::logEntries()) warned = warned || (e.catalog == 839 && e.number == 773);
  EXPECT_TRUE(warned) << logText();
  EXPECT_EQ(logText().find("has no text"), std::string::npos) << logText();
  EXPECT_GE(lastReturnCode(), 4);
}

}  // namespace

}  // namespace tarnvel_fit_preliminary_fit_test
