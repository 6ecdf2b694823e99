// The threaded sweep: pool forms and block bounds, bit-identity with the
// single-threaded sweep, and the failures that end the step.
#include <gtest/gtest.h>

#include <string>

#include "core/extensions.h"
#include "linalg_fixtures.h"
#include "qor/linalg/sweep_pool.h"
#include "qor/linalg/thread_puddle.h"
#include "qor_test.h"

using namespace linalgtest;

// Exercises the threaded sweep from pool setup (zpsweepi) through sweeps (zpsweep) to teardown
// (zpsweept), and beneath it the puddle that queues items for a routine. All these calls are made
// inside qortest::runInStep, because some failures end the step instead of returning; the tests
// then read the code it hands back, 0 for a step that ran through and 1012 for one that was ended.
// Whatever is set up in a step is torn down in that step, except where creation is refused or the
// step is ended.
TEST(SweepPool, FormsAndBlockBounds) {
  qortest::runInStep([] {
    SweepPool p;
    zpsweepi(1, 1000, 0, 0, &p);
    EXPECT_EQ(p.singleThreaded, 1);
    zpsweept(&p);
    // Eight threads on order 100 still give the single-threaded form; the same call with the
    // fourth argument 1 forces the blocks.
    zpsweepi(8, 100, 0, 0, &p);
    EXPECT_EQ(p.singleThreaded, 1);
    zpsweept(&p);
    zpsweepi(8, 100, 0, 1, &p);
    EXPECT_EQ(p.singleThreaded, 0);
    EXPECT_EQ(p.blocks, 8);
    EXPECT_EQ(p.blockRecords[7].end, 100);
    zpsweept(&p);
    zpsweepi(4, 1000, 0, 0, &p);
    ASSERT_EQ(p.blocks, 4);
    // A row of the triangle grows with its index, so equal work needs bounds at 1000 * sqrt(b /
    // 4): 500, 707, 866, 1000. Each block then covers about 125000 elements.
    const int32_t bounds[4][2] = {{0, 500}, {500, 707}, {707, 866}, {866, 1000}};
    for (int b = 0; b < 4; b++) {
      EXPECT_EQ(p.blockRecords[b].first, bounds[b][0]);
      EXPECT_EQ(p.blockRecords[b].end, bounds[b][1]);
      EXPECT_EQ(p.blockRecords[b].n, 1000);
    }
    zpsweept(&p);
  });
}

TEST(SweepPool, FourThreadsBitIdenticalToOneOnOrderThousand) {
  std::mt19937_64 g(25);
  const int n = 1000;
  auto P0 = RandomSpd(g, n);
  // Partial then full: mixed statuses exercise every sign case of the update.
  const double tol = 1e-12;
  auto runWith = [&](int threads, std::vector<double>& P, std::string& st) {
    P = P0;
    st.assign(n, '0');
    ASSERT_EQ(qortest::runInStep([&] {
                SweepPool pool;
                zpsweepi(threads, n, 0, 0, &pool);
                ASSERT_EQ(pool.singleThreaded, threads < 2 ? 1 : 0);
                // The next loop visits all pivots, so the multiples of 3 swept here are swept a
                // second time there, which reverses them.
                for (int k = 0; k < n; k += 3) zpsweep(P.data(), k, &st[0], &pool, tol);
                for (int k = 0; k < n; k++) zpsweep(P.data(), k, &st[0], &pool, tol);
                zpsweept(&pool);
              }),
              0);
  };
  std::vector<double> one, four;
  std::string s1, s4;
  runWith(1, one, s1);
  runWith(4, four, s4);
  EXPECT_EQ(s1, s4);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two vectors of 500500 elements.
  EXPECT_TRUE(one == four) << "max difference " << MaxAbsDiff(one, four);
}

TEST(SweepPool, InvalidPivotEndsTheStep) {
  std::vector<double> P(3 * 4 / 2 * 100, 1.0);
  for (int force : {0, 1}) {
    qortest::clearLog();
    int64_t rc = qortest::runInStep([&] {
      SweepPool pool;
      zpsweepi(4, 3, 0, force, &pool);
      char st[3] = {'0', '0', '0'};
      // Order 3 has pivots 0 to 2. Unlike hkzsweep, which ignores a pivot out of range, zpsweep
      // ends the step, so the next line must not be reached.
      zpsweep(P.data(), 3, st, &pool, 0.0);
      ADD_FAILURE() << "the step went on after an invalid pivot";
    });
    EXPECT_EQ(rc, 1012);
    bool logged = false;
    for (const auto& e : qortest::logEntries())
      logged = logged || e.text.find("sweep: invalid k: 3") != std::string::npos;
    EXPECT_TRUE(logged);
  }
}

// A refused puddle leaves nothing loaded, whether the caller goes on alone
// (it need not end what it did not get) or the step ends there.
TEST(ThreadPuddle, FailedCreationHoldsNothing) {
  // Later counts are compared with this one, not with zero, so objects alive beforehand do not
  // matter.
  const int64_t before = qor::host::livePuddleObjects();
  qortest::clearLog();
  qortest::runInStep([before] {
    ThreadPuddle p;
    EXPECT_EQ(zpudi(&p, 2, 0, nullptr), 2);  // no routine: the puddle is refused
    EXPECT_EQ(p.extension, nullptr);
    EXPECT_EQ(p.puddle, nullptr);
    EXPECT_EQ(qor::host::livePuddleObjects(), before);
    zpudt(&p);  // harmless
  });
  EXPECT_EQ(qor::host::livePuddleObjects(), before);
  int64_t rc = qortest::runInStep([] {
    ThreadPuddle p;
    // The same refusal returned 2 above; with ZPUD_FATAL it ends the step.
    zpudi(&p, 2, ZPUD_FATAL, nullptr);
    ADD_FAILURE() << "not ended";
  });
  EXPECT_EQ(rc, 1012);
  EXPECT_EQ(qor::host::livePuddleObjects(), before);
  bool logged = false;
  for (const auto& e : qortest::logEntries())
    logged = logged || e.text.find("tpdlCreate failed in zpudi") != std::string::npos;
  EXPECT_TRUE(logged);
}

namespace {
// Total over all items. It is atomic because the routine may run on several threads at once.
struct Counter {
  std::atomic<int> seen{0};
};
// CountItem ignores its first argument, so it reaches the total through this pointer, which must
// be set before the first item is queued.
Counter* gCounter = nullptr;
void CountItem(void*, void* item) {
  static_cast<std::atomic<int>*>(item)->fetch_add(1);
  gCounter->seen.fetch_add(1);
}
}  // namespace

TEST(ThreadPuddle, WaitReturnsWhenEveryItemIsDone) {
  Counter c;
  gCounter = &c;
  // Sized once at construction: atomics can be neither copied nor moved, and the queue is given
  // the address of each element.
  std::vector<std::atomic<int>> items(500);
  qortest::runInStep([&] {
    ThreadPuddle p;
    ASSERT_EQ(zpudi(&p, 4, ZPUD_FATAL, CountItem), 0);
    for (auto& it : items) zpudenq(&p, &it);
    zpudwt(&p);
    // Read between zpudwt and zpudt, so it is the wait, not the teardown, that has to account for
    // all 500 items.
    EXPECT_EQ(c.seen.load(), 500);
    zpudt(&p);
  });
  // A total of 500 could hide one item run twice and another skipped; the counter in each item
  // rules that out.
  for (auto& it : items) EXPECT_EQ(it.load(), 1);
}
