// The SUBGRADIENT= rows of a fit without random effects whose fit failed:
// the write phase runs (the data set was defined by that call) and writes
// every input observation, the used ones too, with missing gradients; a
// group without usable observations (status 10) gets the variables and no
// rows. The step's failure then discards the data set, so the rows are
// counted at the stage itself. The OUTPUT pass after a failed fit leaves
// the graphics no residual records.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "driver/tvl_driver.h"
#include "state/tvl_stages.h"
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
int32_t gStatus = 0;

// The group's call with the status under test.
int32_t asFailed(TvlProcState* s, int32_t open, int32_t status) {
  const int32_t rc = tvlDefaultStages().subg(s, open, open ? status : gStatus);
  const TvlOutdataRun* R = s->outdataRun;
  if (!open && gSeen && R && R->gradData) {
    xoinfo(R->gradData, QOR_INFO_OBS_COUNT, &gSeen->rows);
    gSeen->gradients = R->gradCount;
    gSeen->allMissing = true;
    for (int32_t k = 0; k < R->gradCount; k++) gSeen->allMissing = gSeen->allMissing && qorIsMissing(R->gradient[k]);
  }
  return rc;
}

TEST(TarnvelSubgradientFailedFit, RowsAfterAFailedFitAndWithoutUsableObservations) {
  const std::string dir = tvloutdata::fixtureDir("d", "g,x,y\n1,1,2.1\n2,2,3.9\n1,3,6.2\n2,4,7.8\n1,5,10.1\n2,2,\n1,6,11.7\n");
  const std::pair<int32_t, int64_t> cases[] = {{7, 7}, {10, 0}};
  for (const auto& c : cases) {
    Seen seen;
    gSeen = &seen;
    gStatus = c.first;
    tvlStages = tvlDefaultStages();
    tvlStages.subg = asFailed;
    qortest::clearLog();
    qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); },
                               "TARNVEL DATA='" + dir + "/d.csv' SUBGRADIENT=sg; class g; model y = g x; run;", 1);
    tvlStages = tvlDefaultStages();
    gSeen = nullptr;
    EXPECT_EQ(seen.rows, c.second) << c.first;
    EXPECT_EQ(seen.gradients, 4) << c.first;
    EXPECT_TRUE(seen.allMissing) << c.first;
  }
}

// The OUTPUT pass after a failed fit writes its rows but no residual
// records for the graphics (with status 0 it writes one per used row).
int64_t gGraphRows = -1;
int32_t outputAs(TvlProcState* s, int32_t status) {
  const int32_t rc = tvlDefaultStages().o(s, gStatus);
  (void)status;
  gGraphRows = s->outdataRun ? s->outdataRun->graphRowCount : -1;
  return rc;
}

TEST(TarnvelOutputFailedFit, NoResidualRecordsForTheGraphics) {
  const std::string dir = tvloutdata::fixtureDir("d", "g,x,y\n1,1,2.1\n2,2,3.9\n1,3,6.2\n2,4,7.8\n1,5,10.1\n2,2,\n1,6,11.7\n");
  const std::pair<int32_t, int64_t> cases[] = {{0, 6}, {7, 0}};
  for (const auto& c : cases) {
    gStatus = c.first;
    gGraphRows = -1;
    tvlStages = tvlDefaultStages();
    tvlStages.o = outputAs;
    qortest::clearLog();
    qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); },
                               "TARNVEL DATA='" + dir + "/d.csv' plots=residualpanel; class g; model y = g x; "
                               "output out=o pred; run;", 1);
    tvlStages = tvlDefaultStages();
    EXPECT_EQ(gGraphRows, c.second) << c.first;
  }
}

}  // namespace tarnvel_outdata_failed_fit_rows_test
