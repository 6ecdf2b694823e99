// The technique each optimization run of a fit gets: the starting fit of a
// non-normal model runs Newton, the Laplace, quadrature and pseudo-likelihood
// runs the quasi-Newton update, unless NLOPTIONS names one; no run inherits
// the technique of the run before it (nor the next BY group's starting fit
// that of the group before).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "state/tvl_stages.h"
#include "qor/nlo_bridge.h"
#include "state/tvl_state.h"
#include "tvlfit_step.h"

namespace tarnvel_fit_technique_default_test {

namespace {

// (kind of run, technique in use) of every run, BY group after BY group.
std::vector<std::pair<int32_t, int32_t>> gRuns;
int32_t (*gRealOptr)(TvlProcState*, int32_t, int32_t) = nullptr;

int32_t recordingOptr(TvlProcState* s, int32_t kind, int32_t keep) {
  const int32_t rc = gRealOptr(s, kind, keep);
  gRuns.emplace_back(kind, s->technique);
  return rc;
}

std::vector<std::pair<int32_t, int32_t>> runsOf(const std::string& path, const std::string& statements) {
  gRuns.clear();
  const TvlStages stages = tvlDefaultStages();
  fitStep(path, "nothreads " + statements, [&](TvlProcState* s) {
    // From the first group on, so that the second group's starting fit is seen.
    gRealOptr = stages.optr;
    tvlStages.optr = recordingOptr;
    if (stages.tarn(s) == -2) stages.nrv(s);
  });
  return gRuns;
}

std::string twoGroups() {
  std::string text = "g,s,x,y\n";
  const int y[] = {5, 3, 3, 5, 3, 1, 4, 7, 5, 4, 0, 1, 5, 2, 1, 2, 2, 5, 13, 4, 4, 8, 10, 6};
  for (int g = 1; g <= 2; g++)
    for (int i = 0; i < 24; i++)
      text += std::to_string(g) + "," + std::to_string(i / 4 + 1) + "," + std::to_string(0.1 * (i % 7)) + "," +
              std::to_string(y[i] + (g == 2 ? i % 3 : 0)) + "\n";
  return text;
}

}  // namespace

TEST(TarnvelTechniqueDefault, EveryRunPicksItsOwnTechnique) {
  const std::string path = writeData("technique_default", twoGroups());
  const std::string model = "class s; model y = x / dist=poisson; random intercept / subject=s; by g;";
  const struct {
    const char* name;
    std::string statements;
    int32_t method, technique;
  } cases[] = {
      {"laplace", "method=laplace; " + model, TVL_METHOD_LAPLACE, NLO_TECH_QUANEW},
      {"quadrature", "method=quad(qpoints=3); " + model, TVL_METHOD_QUAD, NLO_TECH_QUANEW},
      {"pseudo-likelihood", "; " + model, TVL_METHOD_PL, NLO_TECH_QUANEW},
      {"NLOPTIONS", "method=laplace; " + model + " nloptions technique=newrap;", TVL_METHOD_LAPLACE,
       NLO_TECH_NEWRAP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto runs = runsOf(path, c.statements);
    EXPECT_EQ(lastReturnCode(), 0) << logText();
    int starts = 0, fits = 0;
    for (const auto& r : runs) {
      if (r.first == -1) {
        starts++;
        EXPECT_EQ(r.second, NLO_TECH_NEWRAP) << "starting fit";
      } else {
        fits++;
        EXPECT_EQ(r.first, c.method);
        EXPECT_EQ(r.second, c.technique) << "fit run " << fits;
      }
    }
    EXPECT_EQ(starts, 2);
    EXPECT_GE(fits, 2);
  }
}

}  // namespace tarnvel_fit_technique_default_test
