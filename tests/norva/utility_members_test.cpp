// The utility members of the data pass: the sections of the UTDATA record,
// residual index values, prefill and reset of a member for a new BY group,
// and failures. Records are checked through the host's utility service
// directly, not through the writer under test.
#include <cstring>
#include <memory>
#include <vector>

#include "state/nrv_utility_records.h"
#include "norva_fixture.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor_test.h"
#include "state/nrv_context.h"

namespace {

// Record k of width doubles, read with the host's own point and read.
std::vector<double> Dump(void* file, int64_t k, int32_t width) {
  std::vector<double> r((size_t)width, -1234.5);
  EXPECT_EQ(xcpntd(file, (double)(k * width * 8)), 0);
  EXPECT_EQ(xcread(file, r.data(), width * 8), 0);
  return r;
}

TEST(UtilityMembers, RecordLayout) {
  auto c = std::make_unique<NrvContext>();
  c->nFixedColumns = 3;
  c->levelizer.responseCount = 1;
  NrvUtDataLayout l = nrvUtDataLayout(c.get());
  // No random effects, no coordinates, no weight: p + 1, the response at p.
  EXPECT_EQ(l.width, 4);
  EXPECT_EQ(c->recordWidth, 4);
  EXPECT_EQ(l.responseOffset, 3);
  EXPECT_EQ(l.weightOffset, -1);
  // WEIGHT and MODRES=: the weight, then the MODRES value, last.
  LevelizeModel random{};
  random.columnCount = 5;
  c->randomModel = &random;
  c->nRIndexValues = 2;
  c->nGCoordValues = 1;
  c->nRCoordValues = 2;
  c->haveWeight = 1;
  c->haveModRes = 1;
  l = nrvUtDataLayout(c.get());
  EXPECT_EQ(l.zOffset, 3);
  EXPECT_EQ(l.responseOffset, 8);
  EXPECT_EQ(l.indexOffset, 9);
  EXPECT_EQ(l.gCoordOffset, 11);
  EXPECT_EQ(l.rCoordOffset, 12);
  EXPECT_EQ(l.weightOffset, l.width - 2);
  EXPECT_EQ(l.modResOffset, l.width - 1);
  EXPECT_EQ(l.width, 16);
}

TEST(UtilityMembers, ResidualIndexValues) {
  auto c = std::make_unique<NrvContext>();
  NrvCovStruct d[5] = {};
  d[0].residualSide = 1;  // a 3-level REPEATED effect
  d[0].dim = 3;
  d[0].nEffects = 1;
  d[0].code = 3;
  d[1] = d[0];  // the same statement at GROUP level 1: no values of its own
  d[1].groupLevel = 1;
  d[2].residualSide = 1;  // a direct product of 2 and 3 levels
  d[2].code = 22;
  d[2].dimA = 2;
  d[2].dimB = 3;
  d[2].dim = 6;
  d[2].nEffects = 2;
  d[3].residualSide = 1;  // continuous effects: the design values themselves
  d[3].hasContinuous = 1;
  d[3].nEffects = 2;
  d[3].code = 7;
  d[4].residualSide = 0;  // a RANDOM block takes no part
  d[4].dim = 4;
  c->covStructs = d;
  c->nCovStructs = 5;
  // The repeated row: block 0 (no exact 1.0), block 2 (levels 1 and 2), block 3.
  const double repeated[] = {0, 0.5, 0, 0, 1, 0, 0, 1, 2.5, -3};
  const double* rows[4] = {repeated, nullptr, nullptr, nullptr};
  double out[8];
  ASSERT_EQ(nrvResidualIndexValues(c.get(), rows, out), 5);
  EXPECT_EQ(std::vector<double>(out, out + 5), (std::vector<double>{-1, 1, 2, 2.5, -3}));
}

TEST(UtilityMembers, PrefillWriteAndResetForTheNextGroup) {
  void* first = nullptr;
  EXPECT_EQ(qortest::runInStep([&] {
    auto c = std::make_unique<NrvContext>();
    const double blank[3] = {0, 0, 0};
    nrvutPrefill(c.get(), NRV_UT_DATA, 4, blank, sizeof blank);
    first = c->utData;
    ASSERT_NE(first, nullptr);
    // Positions out of order: every one exists before it is written.
    const double r2[3] = {2, 20, 200}, r0[3] = {5, 50, 500};
    nrvutWrite(c.get(), NRV_UT_DATA, 2, r2, sizeof r2);
    nrvutWrite(c.get(), NRV_UT_DATA, 0, r0, sizeof r0);
    EXPECT_EQ(Dump(first, 0, 3), (std::vector<double>{5, 50, 500}));
    EXPECT_EQ(Dump(first, 1, 3), (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(Dump(first, 2, 3), (std::vector<double>{2, 20, 200}));
    // UTOBS: one double per input observation.
    nrvutOpen(c.get(), NRV_UT_OBS);
    for (int l = 0; l < 3; l++) {
      const double g = 2 - l;
      nrvutWrite(c.get(), NRV_UT_OBS, l, &g, 8);
    }
    EXPECT_EQ(Dump(c->utObs, 1, 1), (std::vector<double>{1}));
    // The next BY group: the same member, reset and refilled with fewer records;
    // the records of the previous group beyond the new count are gone.
    const double ones[3] = {1, 1, 1};
    nrvutPrefill(c.get(), NRV_UT_DATA, 2, ones, sizeof ones);
    EXPECT_EQ(c->utData, first);
    EXPECT_EQ(Dump(first, 1, 3), (std::vector<double>{1, 1, 1}));
    double r[3];
    EXPECT_EQ(xcpntd(first, 2 * 24.0), 0);
    EXPECT_LT(xcread(first, r, 24), 0);
  }), 0);
}

TEST(UtilityMembers, AFailingReadEndsTheStepWithTheHostStatus) {
  qortest::clearLog();
  const int64_t rc = qortest::runInStep([&] {
    auto c = std::make_unique<NrvContext>();
    const double blank[2] = {0, 0};
    nrvutPrefill(c.get(), NRV_UT_RAW, 1, blank, sizeof blank);
    double r[2];
    nrvutRead(c.get(), NRV_UT_RAW, 3, r, sizeof r);
    ADD_FAILURE() << "the read beyond the member returned";
  });
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(nrvtest::logged(337, 290));
}

}  // namespace
