// What the OUTPUT request asks of the data set, read back after the parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/tvl_stages.h"
#include "parse/tvl_requests.h"
#include "statements_fixture.h"

namespace tarnvel_outdata_requests_test {

// ALLSTATS with a residual panel: the panel's own entries make no variable,
// so ALLSTATS still adds every variant of every kind, 32 variables.
TEST(TarnvelOutputRequest, AllStatsBesideAResidualPanelKeepsEveryVariable) {
  int variables = 0, graphEntries = 0;
  std::vector<int> slots;
  tvltest::readBack("plots=residualpanel(marginal conditional); model y = x; output out=o / allstats;",
                    [&](TvlProcState& s) {
                      ASSERT_NE(s.outputRequest, nullptr);
                      for (const TvlStatEntry* e = s.outputRequest->head; e; e = e->next) {
                        if (e->fromGraphics) {
                          graphEntries++;
                          continue;
                        }
                        variables++;
                        slots.push_back(e->index);
                      }
                    });
  EXPECT_GT(graphEntries, 0);
  ASSERT_EQ(variables, 32);
  for (int k = 0; k < 32; k++) EXPECT_EQ(slots[(size_t)k], k);
}

// A request made for graphics that are off at run time: its note, and a
// result that fails nothing (the group's return code and COVTEST stay).
TEST(TarnvelOutputRequest, GraphOnlyRequestWithoutGraphicsSucceeds) {
  int32_t result = -1;
  tvltest::readBack("plots=residualpanel; model y = x;", [&](TvlProcState& s) {
    ASSERT_NE(s.outputRequest, nullptr);
    s.graphicsAvailable = 0;
    result = tvlo(&s, 0);
  });
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(tvltest::logged(839, 508));
}

}  // namespace tarnvel_outdata_requests_test
