// The pseudo-likelihood loop after an inner run that failed: the bridge's
// run is made to fail (at the start, as when the objective cannot be
// evaluated) in the first outer iteration. Without random-effect updates
// (an R-side model) the covariance parameters start again from the
// quadratic-form system and the fit ends where the undisturbed one does;
// with updates (a G-side model) the loop goes on without them until a run
// succeeds. A restart whose system cannot be solved stops the fit with
// 839/83.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "state/tvl_stages.h"
#include "qor/nlo_bridge.h"
#include "qor_test.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"
#include "tvlfit_step.h"

namespace tarnvel_fit_pl_restart_test {

namespace {

// The runs of the bridge: the first `failures` return at once with the
// failure code (and, with `poison`, leave theta unusable); the rest run.
struct Sabotage {
  int failures = 0;
  bool poison = false;
  int calls = 0;
  const TvlNloOps* real = nullptr;
  TvlNloOps table{};
};
Sabotage gSabotage;

int32_t failingRun(TvlBridgeLink* area) {
  Sabotage& g = gSabotage;
  if (g.calls++ < g.failures) {
    TvlProcState* s = area->state;
    if (g.poison)
      for (int64_t k = 0; k < s->covParmCount; k++) s->covParmVector[k] = NAN;
    return NLO_RC_OBJECTIVE_FAILED;
  }
  return g.real->slot[1](area);
}

struct Fit {
  int32_t rc = -1;
  int16_t status = -1;
  std::vector<double> theta, beta;
  int calls = 0;
};

// The fit of the step with the first `failures` runs of the
// pseudo-likelihood loop failing.
Fit fit(const std::string& path, const std::string& statements, int failures, bool poison = false) {
  qortest::session().setListingStream(nullptr);
  const TvlStages stages = tvlDefaultStages();
  Fit out;
  // An outer criterion well below the last changes: at the default the two
  // paths may stop one run apart on rounding alone.
  fitStep(path, "nothreads pconv=1e-10; " + statements + " nloptions gconv=1e-12;", [&](TvlProcState* s) {
    if (stages.tarn(s) != -2) return;
    gSabotage = Sabotage{};
    gSabotage.failures = failures;
    gSabotage.poison = poison;
    static int32_t (*realOptr)(TvlProcState*, int32_t, int32_t) = nullptr;
    realOptr = stages.optr;
    tvlStages.optr = [](TvlProcState* st, int32_t kind, int32_t keep) -> int32_t {
      const int32_t rc = realOptr(st, kind, keep);
      if (kind == TVL_METHOD_PL && st->nloOps && st->nloOps != &gSabotage.table) {
        gSabotage.real = st->nloOps;
        gSabotage.table = *st->nloOps;
        gSabotage.table.slot[1] = failingRun;
        st->nloOps = &gSabotage.table;
      }
      return rc;
    };
    out.rc = stages.nrv(s);
    tvlStages.optr = realOptr;
    out.status = (int16_t)s->convergenceStatus;
    out.theta.assign(s->covParmVector, s->covParmVector + s->covParmCount + 1);
    out.beta.assign(s->fixedSolution, s->fixedSolution + s->xColumns);
    // The bridge's own table again, for the steps after the fit.
    if (s->nloOps == &gSabotage.table) s->nloOps = gSabotage.real;
  });
  out.calls = gSabotage.calls;
  return out;
}

bool logged(int32_t number) {
  for (const auto& e : qortest::logEntries())
    if (e.catalog == 839 && e.number == number) return true;
  return false;
}

const char* const kCounts =
    "s,x,y\n1,1.25,5\n1,1.91,3\n1,0.12,3\n1,1.06,5\n1,0.33,3\n2,1.22,1\n2,0.96,4\n2,0.97,7\n2,1.73,5\n2,0.84,4\n"
    "3,1.48,0\n3,0.73,1\n3,1.75,5\n3,0.68,2\n3,0.92,1\n4,1.9,2\n4,0.16,2\n4,1.03,5\n4,1.69,13\n4,0.55,4\n5,1.59,4\n"
    "5,1.64,8\n5,1.8,10\n5,0.37,6\n5,0.52,2\n6,0.35,1\n6,1,2\n6,1.81,3\n6,0.05,0\n6,1.25,1\n7,1.5,5\n7,1.86,19\n"
    "7,1.22,4\n7,1.41,5\n7,0.06,0\n8,1.05,1\n8,0.23,2\n8,0.57,0\n8,1.3,2\n8,1.65,5\n";

TEST(TarnvelPseudoLikelihoodRestart, AFailedRunIsRecoveredFrom) {
  const std::string counts = writeData("plrestart", kCounts);
  const std::string cbpp = qortest::sharedPath("data/cbpp.csv");
  // The restart starts from the same system as the fit did, so it repeats
  // the fit one run later; the loop without updates reaches the same fixed
  // point on another path, as close as the outer criterion takes it. The
  // repeat is exact on the columns as they are (centering them adds its
  // rounding to the restarted system: the centering tests compare the two).
  const struct {
    const char* name;
    std::string path;
    const char* statements;
    bool oneRunLater;
    double tolerance;
  } cases[] = {
      {"restart without updates", counts,
       "class s; model y = x / dist=poisson nocenter; random _residual_ / subject=s type=cs;", true, 1e-9},
      {"updates switched off", cbpp,
       "class herd period; model incidence/size = period / dist=binomial; random intercept / subject=herd;", false,
       2e-5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fit plain = fit(c.path, c.statements, 0);
    const Fit disturbed = fit(c.path, c.statements, 1);
    ASSERT_EQ(plain.rc, 0);
    EXPECT_EQ(disturbed.rc, 0);
    EXPECT_EQ(disturbed.status, 0);
    if (c.oneRunLater) EXPECT_EQ(disturbed.calls, plain.calls + 1);
    else EXPECT_GT(disturbed.calls, 2);
    EXPECT_FALSE(logged(83));
    ASSERT_EQ(disturbed.theta.size(), plain.theta.size());
    for (size_t k = 0; k < plain.theta.size(); k++)
      EXPECT_NEAR(disturbed.theta[k], plain.theta[k], c.tolerance * std::fabs(plain.theta[k])) << k;
    for (size_t k = 0; k < plain.beta.size(); k++)
      EXPECT_NEAR(disturbed.beta[k], plain.beta[k], c.tolerance * std::max(1.0, std::fabs(plain.beta[k]))) << k;
  }
}

// The failed run left theta unusable: the system at it cannot be formed.
TEST(TarnvelPseudoLikelihoodRestart, ARestartThatCannotBeFormedStopsTheFit) {
  const std::string counts = writeData("plrestart", kCounts);
  const Fit f = fit(counts, "class s; model y = x / dist=poisson; random _residual_ / subject=s type=cs;", 1, true);
  EXPECT_TRUE(logged(83)) << logText();
  EXPECT_EQ(f.calls, 1);
  EXPECT_NE(f.rc, 0);
  EXPECT_NE(f.status, 0);
  EXPECT_GE(lastReturnCode(), 4);
}

}  // namespace

}  // namespace tarnvel_fit_pl_restart_test
