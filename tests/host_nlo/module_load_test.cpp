// The bridge as a procedure reaches it: loaded by its fixed name from the
// module directory, entered through its procedure-control record.
#include <gtest/gtest.h>

#include "bridge_driver.h"
#include "qor/services.h"
#include "qor_test.h"

TEST(NloBridgeModule, LoadedByNameSolvesThroughItsEntry) {
  nlotest::Result res;
  void* image = nullptr;
  void* entry = nullptr;
  qortest::runInStep([&] {
    ASSERT_EQ(wiloadv(&image, "qornlobr", 3, 1, 0, 1), 0);
    ASSERT_EQ(viidb2g(image, &entry, nullptr), 0);
    ASSERT_NE(entry, nullptr);
    nlotest::Request r;
    r.nloptions = "TECHNIQUE=NEWRAP GCONV=0 ABSGCONV=1E-10";
    res = nlotest::solveWithEntry(reinterpret_cast<NloEntryFn>(entry), nlotest::rosenbrock(true, true), r);
  });
  EXPECT_EQ(res.technique, NLO_TECH_NEWRAP);
  EXPECT_EQ(res.rc, NLO_RC_ABSGCONV);
  EXPECT_NEAR(res.x[0], 1.0, 1e-8);
  EXPECT_NEAR(res.x[1], 1.0, 1e-8);
}
