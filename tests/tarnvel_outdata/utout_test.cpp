// The residual records the OUTPUT pass writes for the graphics (UTOUT), read
// back from the member when the graphics stage starts: the record length,
// the slots in the graphics' order, the frequency, the observation numbers
// with and without OBSNO and the CLASS level indexes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "driver/tvl_driver.h"
#include "state/tvl_stages.h"
#include "outdata/tvl_outdata.h"
#include "outdata/tvl_outdata_run.h"
#include "outdata_run.h"
#include "output/document.h"
#include "qor/services.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace tarnvel_outdata_utout_test {

struct Records {
  int64_t length = 0, count = 0;
  std::vector<int32_t> slots;
  int32_t levels = 0;
  std::vector<std::vector<double>> values;   // slots, frequency, number
  std::vector<std::vector<int32_t>> classes; // the level indexes
  std::vector<std::vector<double>> ids;      // the computed IDs
};
Records* gRecords = nullptr;

int32_t readAtGraphics(TvlProcState* s) {
  const TvlOutdataRun* R = s->outdataRun;
  if (R && gRecords && R->utout) {
    Records& r = *gRecords;
    r.length = R->utoutLength;
    r.count = R->graphRowCount;
    r.slots.assign(R->graphSlots, R->graphSlots + R->graphSlotCount);
    r.levels = R->boxLevelCount;
    std::vector<unsigned char> buffer((size_t)r.length);
    EXPECT_GE(xcpntd(R->utout, 0.0), 0);
    for (int64_t k = 0; k < r.count; k++) {
      EXPECT_GE(xcread(R->utout, buffer.data(), r.length), 0);
      const double* v = reinterpret_cast<const double*>(buffer.data());
      r.values.emplace_back(v, v + R->graphSlotCount + 2);
      r.ids.emplace_back(v + R->graphSlotCount + 2, v + R->graphSlotCount + 2 + R->utoutIdCount);
      const int32_t* l = reinterpret_cast<const int32_t*>(v + R->graphSlotCount + 2 + R->utoutIdCount);
      r.classes.emplace_back(l, l + r.levels);
    }
  }
  return tvlDefaultStages().grph(s);
}

Records run(const std::string& data, const std::string& statements) {
  Records r;
  gRecords = &r;
  tvlStages = tvlDefaultStages();
  tvlStages.grph = readAtGraphics;
  qortest::clearLog();
  qor::host::currentDocument().clear();
  qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); }, "TARNVEL DATA='" + data + "' " + statements, 1);
  tvlStages = tvlDefaultStages();
  gRecords = nullptr;
  return r;
}

// A model without random effects on five used observations of six (the
// third has no response): records of the used ones in input order, the
// predicted value and the residual of the panel, the frequency, the ordinal
// or under OBSNO the input position, the level index of g for the box plot.
TEST(TarnvelResidualRecords, LayoutReadBackFromTheMember) {
  const std::string dir = tvloutdata::fixtureDir("u", "g,x,y,f\n1,1,2.1,1\n2,2,3.9,2\n1,3,,1\n2,4,7.8,1\n1,5,10.1,3\n2,6,12.2,1\n");
  const std::string data = dir + "/u.csv";
  for (const bool obsno : {false, true}) {
    const std::string plots = obsno ? "plots(obsno)=(residualpanel(marginal) boxplot(fixed))"
                                    : "plots=(residualpanel(marginal) boxplot(fixed))";
    const Records r = run(data, plots + "; class g; freq f; model y = g x; run;");
    ASSERT_EQ(r.count, 5) << obsno;
    // PredPA and ResidPA for the panel; the box plot's ResidPA is drawn from the same slot.
    ASSERT_EQ(r.slots, (std::vector<int32_t>{TVL_S_PRED_PA, TVL_S_RESID_PA})) << obsno;
    ASSERT_EQ(r.levels, 1);
    EXPECT_EQ(r.length, (8 * 2 + 16 + 4 * 1 + 7) / 8 * 8);
    const double y[5] = {2.1, 3.9, 7.8, 10.1, 12.2}, freq[5] = {1, 2, 1, 3, 1}, position[5] = {1, 2, 4, 5, 6};
    const int32_t level[5] = {0, 1, 1, 0, 1};
    for (int k = 0; k < 5; k++) {
      EXPECT_NEAR(r.values[(size_t)k][0] + r.values[(size_t)k][1], y[k], 1e-9) << k;
      EXPECT_EQ(r.values[(size_t)k][2], freq[k]) << k;
      EXPECT_EQ(r.values[(size_t)k][3], obsno ? position[k] : k + 1) << k;
      EXPECT_EQ(r.classes[(size_t)k][0], level[k]) << k;
    }
  }
}

// ID symbols: the record carries the numeric computed ones after the
// observation number; the Residuals object labels its rows L1, L2 ... in
// the ID list's order with the input variable's value and the computed
// value, a computed character symbol taking no column.
TEST(TarnvelResidualRecords, ComputedIdsAndTheirLabelColumns) {
  const std::string dir = tvloutdata::fixtureDir("i", "g,x,y\n1,1,2.1\n2,2,3.9\n1,3,\n2,4,7.8\n1,5,10.1\n");
  const Records r = run(dir + "/i.csv", "plots=residualpanel(marginal); class g; lx = log(x); tag = 'a'; "
                                        "model y = g x; id x tag lx; run;");
  ASSERT_EQ(r.count, 4);
  EXPECT_EQ(r.length, 8 * 2 + 16 + 8 * 1);
  const double x[4] = {1, 2, 4, 5};
  for (int k = 0; k < 4; k++) {
    ASSERT_EQ(r.ids[(size_t)k].size(), 1u);
    EXPECT_NEAR(r.ids[(size_t)k][0], std::log(x[k]), 1e-12) << k;
  }
  const qor::host::OutputTable* t = qor::host::currentDocument().findTable("Residuals");
  ASSERT_NE(t, nullptr);
  std::vector<std::string> names;
  for (const auto& c : t->columns) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Obs", "Mu0", "Resid0", "L1", "L2"}));
  ASSERT_EQ(t->rows.size(), 4u);
  for (size_t k = 0; k < 4; k++) {
    EXPECT_EQ(t->rows[k][3].number, x[k]) << k;
    EXPECT_NEAR(t->rows[k][4].number, std::log(x[k]), 1e-12) << k;
  }
}

}  // namespace tarnvel_outdata_utout_test
