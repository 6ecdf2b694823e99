// Thread settings, the PERFORM statement, threading overrides and seeds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "qor/gcb.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/perform_settings.h"
#include "qor/services.h"
#include "qor_test.h"

namespace {

// Builds parsed statements by hand and checks how zperform turns their flag bits and option slot
// into thread settings; further tests cover macro overrides of threading and the replacement of
// seeds. The statement starts zeroed with a blank-padded keyword, and it keeps only the pointer to
// the slot, so the slot must outlive it. Macro values pass through the symbol table of the current
// task, which is why the calls run inside a step.
ParsedStatement statement(const char* keyword, uint8_t b0, uint8_t b1, OptionSlot* slot) {
  ParsedStatement s;
  std::memset(&s, 0, sizeof s);
  std::memset(s.keyword, ' ', sizeof s.keyword);
  std::memcpy(s.keyword, keyword, std::strlen(keyword));
  s.flags[0] = b0;
  s.flags[1] = b1;
  s.slots = slot;
  s.slotCount = slot ? 1 : 0;
  return s;
}

TEST(PerformSettings, PerformStatementBits) {
  qortest::clearLog();
  qortest::runInStep([] {
    OptionSlot count{};
    count.present = 1;
    // A fractional count is cut, not rounded: 3.7 becomes 3.
    count.value = 3.7;
    ParsedStatement model = statement("MODEL", 0, 0, nullptr);
    ParsedStatement first = statement("PERFORM", 0x40, 0, nullptr);
    ParsedStatement second = statement("PERFORM", 0x60 | 0x02, 0xE0, &count);
    // The chain mixes in another statement and holds two PERFORMs; the last one must win.
    model.next = &first;
    first.next = &second;
    PerformSettings s;
    zperform(&model, &s);
    EXPECT_EQ(s.perform, &second);
    EXPECT_EQ(s.threads, 0);  // 0x20 wins over 0x40
    EXPECT_EQ(s.cpuCount, 3);
    EXPECT_GE(s.hostCpuCount, 1);
    const uint8_t details[5] = {1, 1, 1, 1, 1};
    EXPECT_EQ(std::memcmp(s.detail, details, 5), 0);

    // The slot still offers 3.7, but with these bits the CPU count is 1.
    ParsedStatement one = statement("PERFORM", 0x18 | 0x03, 0, &count);
    zperform(&one, &s);
    EXPECT_EQ(s.cpuCount, 1);
    EXPECT_EQ(s.detail[0], 1);
    EXPECT_EQ(s.detail[2], 0);  // 0x01 clears the third detail flag
    ParsedStatement many = statement("PERFORM", 0x08, 0, nullptr);
    zperform(&many, &s);
    EXPECT_EQ(s.cpuCount, 1024);
    ParsedStatement host = statement("PERFORM", 0x04 | 0x40, 0, nullptr);
    zperform(&host, &s);
    EXPECT_EQ(s.cpuCount, s.hostCpuCount);
    EXPECT_EQ(s.threads, 1);
    // No PERFORM: the system options stand.
    zperform(nullptr, &s);
    uint8_t threads;
    int32_t cpus;
    zquerythreads(&threads, &cpus);
    EXPECT_EQ(s.threads, threads);
    EXPECT_EQ(s.cpuCount, cpus);
    EXPECT_EQ(s.perform, nullptr);
  });
  int count = 0;
  for (const auto& e : qortest::logEntries()) count += e.catalog == 210 && e.number == 1300;
  EXPECT_EQ(count, 1);
}

// Stores a numeric macro under the current task, where the code under test looks it up.
void setMacro(const char* name, double value) {
  void* anchor = xalanch(qorGcb()->task);
  xjsympn(anchor, name, (int64_t)std::strlen(name), 70, 0, value);
}

TEST(PerformSettings, TestThreadOverrides) {
  qortest::runInStep([] {
    const double unset = std::nan("");
    struct Case {
      double all, own;
      int32_t expected;
    } cases[] = {{0, 1, 1}, {1, 0, 1}, {unset, 0, 0}, {unset, unset, -1}, {0, unset, 0}, {1, unset, 1}};
    for (const auto& c : cases) {
      setMacro("_testthread", c.all);
      setMacro("_testthreadzlev", c.own);
      // The component name is counted, and its own switch is the global name with the component
      // appended.
      EXPECT_EQ(ztestthread("zlev", 4), c.expected) << c.all << " " << c.own;
    }
    setMacro("_testthread", unset);
    setMacro("_testthreadtarnvel", 1);
    EXPECT_EQ(ztestthread("tarnvel", 7), 1);
    EXPECT_EQ(ztestthread("tarnvel", 0), -1);  // no component: the global switch alone
  });
}

TEST(PerformSettings, ProcedureSeeds) {
  qortest::runInStep([] {
    // The largest seed accepted: the next value, 2147483647, is replaced below.
    int64_t keep = 2147483646;
    zranms(&keep, 0);
    EXPECT_EQ(keep, 2147483646);
    // With mode 1 an out-of-range seed is replaced by one from 1 to 1000000000, and the value
    // chosen is published in SYSRANDOM.
    for (int64_t bad : {2147483647LL, 0LL, -5LL}) {
      int64_t s = bad;
      zranms(&s, 1);
      EXPECT_GE(s, 1);
      EXPECT_LE(s, 1000000000);
      double published = 0;
      ASSERT_EQ(xjsymgn(xalanch(qorGcb()->task), "SYSRANDOM", 9, &published, 'N', 0), 0);
      EXPECT_EQ(published, (double)s);
    }
    int64_t invalid = -5;
    // Mode 2 publishes the value in SYSRANEND as it stands, so even -5 is neither checked nor
    // replaced.
    zranms(&invalid, 2);
    EXPECT_EQ(invalid, -5);
    double end = 0;
    ASSERT_EQ(xjsymgn(xalanch(qorGcb()->task), "SYSRANEND", 9, &end, 'N', 0), 0);
    EXPECT_EQ(end, -5.0);
  });
}

}  // namespace
