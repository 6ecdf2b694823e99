// The SUBGRADIENT= rows of a fit without random effects whose fit failed:
// the write phase runs (the data set was defined by that call) and writes
// every input observation, the used ones too, with missing gradients. The
// step's failure then discards the data set, so the rows are counted at
// the stage itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "driver/tvl_driver.h"
#include "driver/tvl_stages.h"
#include "outdata/tvl_outdata_run.h"
#include "outdata_run.h"
#include "qor/dataset.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace tarnvel_outdata_failed_fit_rows_test {

struct Seen {
  int64_t rows = -1;
  int32_t gradients = 0;
  bool allMissing = false;
};
Seen* gSeen = nullptr;

// The group's call as after a failed fit (status 7).
int32_t asFailed(TvlProcState* s, int32_t open, int32_t status) {
  const int32_t rc = tvlDefaultStages().subg(s, open, open ? status : 7);
  const TvlOutdataRun* R = s->outdataRun;
  if (!open && gSeen && R && R->gradData) {
    xoinfo(R->gradData, QOR_INFO_OBS_COUNT, &gSeen->rows);
    gSeen->gradients = R->gradCount;
    gSeen->allMissing = true;
    for (int32_t k = 0; k < R->gradCount; k++) gSeen->allMissing = gSeen->allMissing && qorIsMissing(R->gradient[k]);
  }
  return rc;
}

TEST(TarnvelSubgradientFailedFit, EveryObservationWithMissingGradients) {
  const std::string dir = tvloutdata::fixtureDir("d", "g,x,y\n1,1,2.1\n2,2,3.9\n1,3,6.2\n2,4,7.8\n1,5,10.1\n2,2,\n1,6,11.7\n");
  Seen seen;
  gSeen = &seen;
  tvlStages = tvlDefaultStages();
  tvlStages.subg = asFailed;
  qortest::clearLog();
  qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); },
                             "TARNVEL DATA='" + dir + "/d.csv' SUBGRADIENT=sg; class g; model y = g x; run;", 1);
  tvlStages = tvlDefaultStages();
  gSeen = nullptr;
  EXPECT_EQ(seen.rows, 7);
  EXPECT_EQ(seen.gradients, 4);
  EXPECT_TRUE(seen.allMissing);
}

}  // namespace tarnvel_outdata_failed_fit_rows_test
