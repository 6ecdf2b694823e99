// An OUTDESIGN= pass whose observation records cannot be read (the record
// member taken away for the call): the result is nonzero, the loading
// state is as before the call and the step fails with 839/1296, so the
// half-written data set is not kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "driver/tvl_driver.h"
#include "state/tvl_stages.h"
#include "outdata_run.h"
#include "qor/status.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace tarnvel_outdata_outdesign_failure_test {

struct Seen {
  bool called = false;
  int32_t rc = 0;
  int16_t mode[2] = {0, 0}, seq[2] = {0, 0};
  int64_t index[2] = {0, 0};
};
Seen* gSeen = nullptr;

int32_t withoutRecords(TvlProcState* s) {
  Seen& v = *gSeen;
  v.called = true;
  s->obsLoadMode = 0;
  s->seqFileLoad = 1;
  s->obsIndex = 3;
  v.mode[0] = s->obsLoadMode;
  v.seq[0] = s->seqFileLoad;
  v.index[0] = s->obsIndex;
  void* records = s->utilFiles ? s->utilFiles->dataMember : nullptr;
  if (s->utilFiles) s->utilFiles->dataMember = nullptr;
  v.rc = tvlDefaultStages().outd(s);
  if (s->utilFiles) s->utilFiles->dataMember = records;
  v.mode[1] = s->obsLoadMode;
  v.seq[1] = s->seqFileLoad;
  v.index[1] = s->obsIndex;
  return v.rc;
}

TEST(TarnvelOutdesignFailure, UnreadableRecordsFailTheStepWithTheStateRestored) {
  const std::string dir = tvloutdata::fixtureDir("d", "g,x,y\n1,1,2.1\n2,2,3.9\n1,3,6.2\n2,4,7.8\n1,5,10.1\n");
  Seen seen;
  gSeen = &seen;
  tvlStages = tvlDefaultStages();
  tvlStages.outd = withoutRecords;
  qortest::clearLog();
  const int64_t rc = qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); },
                                            "TARNVEL DATA='" + dir + "/d.csv' OUTDESIGN=od; class g; model y = g x; run;",
                                            1);
  tvlStages = tvlDefaultStages();
  gSeen = nullptr;
  ASSERT_TRUE(seen.called);
  EXPECT_EQ(seen.rc, 2);
  EXPECT_EQ(seen.mode[1], seen.mode[0]);
  EXPECT_EQ(seen.seq[1], seen.seq[0]);
  EXPECT_EQ(seen.index[1], seen.index[0]);
  EXPECT_EQ(rc, QOR_RC_OUTPUT_FAILURE);
  const qor::host::LogEntry* m = qortest::findMessage(839, 1296);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->kind, qor::host::LogEntry::Error);
  EXPECT_NE(m->text.find("OUTDESIGN= data set could not be written (status 2)"), std::string::npos) << m->text;
}

}  // namespace tarnvel_outdata_outdesign_failure_test
