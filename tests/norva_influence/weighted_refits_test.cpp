// Iterative deletion under WEIGHT: each refit leaves the deleted row's w out
// of the likelihood, and the restricted likelihood distance compares the
// full-data likelihood at the refit's parameters (V with the residual
// variance over w) with the fit's own.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "influence_fixture.h"
#include "qor_test.h"

namespace norva_influence_weighted_refits_test {

using namespace infltest;
using qor::host::currentDocument;

// R: d <- machines_weights.csv (Machine with C as reference); for row i,
// f <- lmer(score ~ Machine + (1 | Worker), d[-i, ], weights = w, REML = TRUE,
// bobyqa rhoend 1e-12); RLD = crit(f) - crit(full fit) with, over all rows,
// crit = log|V| + r'V^-1 r + log|X'V^-1 X|, V = s2_Worker ZZ' + s2 diag(1/w),
// r = score - X beta(f).
TEST(WeightedRefits, RefitsAndLikelihoodDistancesEqualRs) {
  const std::string data = QOR_SHARED_DIR "/reference/norva-data/machines_weights.csv";
  ASSERT_EQ(runProcedure(data, "class Worker Machine; model score = Machine / influence(iter=5 est); random Worker; "
                               "weight w;"),
            0);
  const auto* t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  const std::vector<double> rld = column(t, "RLD"), worker = column(t, "CovP1"), residual = column(t, "CovP2");
  ASSERT_EQ(rld.size(), 54u);
  ASSERT_EQ(worker.size(), 54u);
  ASSERT_EQ(residual.size(), 54u);
  struct Row {
    size_t obs;
    double worker, residual, rld;
  } rows[] = {
      {1, 26.799894502399, 19.003180688573, 0.0174096896236904},
      {5, 27.0529018688312, 18.7384240794118, 0.0630174846399711},
      {8, 25.7863153696259, 18.9266756511042, 0.0520507362934381},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.obs);
    EXPECT_NEAR(worker[r.obs - 1], r.worker, 1e-6 * r.worker);
    EXPECT_NEAR(residual[r.obs - 1], r.residual, 1e-6 * r.residual);
    EXPECT_NEAR(rld[r.obs - 1], r.rld, 1e-6);
  }
}

}  // namespace norva_influence_weighted_refits_test
