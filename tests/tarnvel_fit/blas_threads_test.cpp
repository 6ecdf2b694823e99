// The BLAS's own threads during a TARNVEL step: bounded by the step's thread
// count (one with NOTHREADS, the NTHREADS= count), their count given back
// once the step ends.
#include <gtest/gtest.h>
#include <cblas.h>

#include <algorithm>
#include <string>

#include "qor_test.h"
#include "tvlfit_step.h"

namespace tarnvel_fit_blas_threads_test {

namespace {

TEST(TarnvelThreads, TheStepBoundsTheBlasThreadsAndGivesThemBack) {
  const int before = openblas_get_num_threads();
  openblas_set_num_threads(4);
  const struct {
    const char* option;
    int want;
  } cases[] = {{"nothreads", 1}, {"thread(nthreads=2)", 2}, {"thread(nthreads=8)", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    int inFit = -1;
    fitStep(qortest::sharedPath("data/cbpp.csv"),
            std::string(c.option) + " method=laplace; class herd period; model incidence/size = period / "
                                    "dist=binomial; random intercept / subject=herd;",
            [&](TvlProcState*) { inFit = openblas_get_num_threads(); });
    EXPECT_EQ(inFit, c.want);
    EXPECT_EQ(openblas_get_num_threads(), 4);
  }
  openblas_set_num_threads(before);
}

}  // namespace

}  // namespace tarnvel_fit_blas_threads_test
