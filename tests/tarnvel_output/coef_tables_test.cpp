// The Coef tables of the tests on a state fixture: a coefficient below the
// zero tolerance shows as 0, a missing one stays missing, and the
// intercept's table needs the INTERCEPT option.
#include <gtest/gtest.h>

#include <limits>

#include "inference/tvl_effect_df.h"
#include "inference/tvl_tests.h"
#include "state/tvl_requests.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/lmatrix.h"
#include "tables_fixture.h"

namespace tarnvel_output_coef_tables_test {

using namespace tvlout;

TEST(TvlCoefTables, SmallCoefficientsShowAsZeroAndMissingOnesStayMissing) {
  StateFixture f;
  char intercept[] = "Intercept", x[] = "x";
  LevelizeEffect effects[2]{};
  effects[0].name = intercept;
  effects[0].columnCount = 1;
  effects[1].name = x;
  effects[1].firstColumn = 1;
  effects[1].columnCount = 1;
  effects[1].contCount = 1;
  LevelizeModel model{};
  model.effectCount = 2;
  model.effects = effects;
  // Type 1 rows over (Intercept, x): the intercept's, and x's with a tiny
  // and a missing coefficient.
  double interceptRow[2] = {1, 0.5};
  double xRow[2] = {1e-9, std::numeric_limits<double>::quiet_NaN()};
  LMatrix L[2] = {{&model, 1, interceptRow}, {&model, 1, xRow}};
  LMatrix* perEffect[2] = {&L[0], &L[1]};
  TvlTestSet tests{};
  tests.type[0] = perEffect;
  tests.effectCount = 2;
  TvlRequestFlags requests{};
  f.s->levelizer.model = &model;
  f.s->xColumns = 2;
  f.s->testSet = &tests;
  f.s->requests = &requests;
  f.s->namesMeasured = 1;
  f.s->fixedNameWidth = 9;
  for (int16_t withIntercept : {0, 1}) {
    requests.intercept = withIntercept;
    f.s->coefTableCount = 0;
    qor::host::resetOutput();
    qortest::session().setListingStream(nullptr);
    f.s->tableBuilders[0] = nullptr;
    qortest::runInStep([&] { tvloutt(f.s, 21); });
    const size_t tables = withIntercept ? 2 : 1;
    ASSERT_NE(table("Coef", (int)tables - 1), nullptr) << withIntercept;
    EXPECT_EQ(table("Coef", (int)tables), nullptr) << withIntercept;
    const qor::host::OutputTable& t = *table("Coef", (int)tables - 1);
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(number(t, 0, "LMatrix"), (double)tables);
    EXPECT_EQ(text(t, 1, "Effect"), "x");
    EXPECT_EQ(number(t, 0, "Row1"), 0);
    EXPECT_TRUE(at(t, 1, "Row1").missing());
  }
}

}  // namespace tarnvel_output_coef_tables_test
