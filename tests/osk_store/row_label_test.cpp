// The label of an unlabelled ESTIMATE row is the catalog's text for it; a
// catalog whose text is empty cannot label the row, and the step ends with
// 1012 before any table is made.
#include "core/catalog.h"
#include "store_fixture.h"

namespace {

TEST(EstimateRowLabel, AnUnlabelledRowTakesTheCatalogTextAndAnEmptyTextEndsTheStep) {
  const std::string dir = oskstore::freshDir("rowlabel");
  ASSERT_EQ(oskstore::runHere(
                dir, "proc norva data=d.oats; class Variety nitro; model yield = Variety nitro; store fits.fit; run;"),
            0);
  const std::string estimate = "proc dru restore=fits.fit noinfo; estimate Variety 1 -1 0; run;";
  EXPECT_EQ(oskstore::runHere(dir, estimate), 0);
  struct Restore {
    ~Restore() { qor::host::setCatalogStandIn(505, 225, nullptr); }
  } restore;
  qor::host::setCatalogStandIn(505, 225, "Unnamed");
  EXPECT_EQ(oskstore::runHere(dir, estimate), 0);
  qor::host::setCatalogStandIn(505, 225, "");
  EXPECT_EQ(oskstore::runHere(dir, estimate), QOR_RC_ERROR);
}

}  // namespace
