// Host threads, events, locks, waits and the "hkepdl" puddle, on a handle of
// their own so that nothing else of the session is involved.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstring>
#include <thread>
#include <vector>

#include "qor_test.h"
#include "core/host_services.h"
#include "threads/thread_ops.h"

namespace {

// Drives the host's thread operations through one ThreadHost, a static that the first host() call
// builds and that tests and worker routines then share. Its constructor fills the operations table
// and ties it to the handle. From there the tests call the hk functions on that handle, or the ops
// tables of the objects these return. The thread that makes the first host() call is the one with
// the main context. Events, threads, locks and puddles are destroyed by the test that created
// them.
struct ThreadHost {
  HKHandleOps ops{};
  HKHandle handle{};
  ThreadHost() {
    qor::host::installThreadOps(&ops, &handle);
    // Extensions load through the session's own operation.
    ops.extensionLoad = qortest::session().gcb()->hk->ops->extensionLoad;
    handle.ops = &ops;
  }
  ~ThreadHost() { qor::host::uninstallThreadOps(&handle); }
  HKHandle* h() { return &handle; }
  HKEvent* event() {
    HKEventAttributes a{};
    return static_cast<HKEvent*>(hkEventCreate(h(), &a, 0, 0));
  }
};

ThreadHost& host() {
  static ThreadHost t;
  return t;
}

TEST(HostEvents, SetTestResetCarryTheCode) {
  HKEvent* e = host().event();
  ASSERT_NE(e, nullptr);
  // 77 is a marker: test on an unset event returns 0 and must leave the code as it was.
  QorStatus code = 77;
  EXPECT_EQ(e->ops->test(e, &code), 0);
  EXPECT_EQ(code, 77u);
  EXPECT_EQ(e->ops->set(e, QOR_ST_WAIT_FAILURE), 0u);
  EXPECT_EQ(e->ops->test(e, &code), 1);
  EXPECT_EQ(code, QOR_ST_WAIT_FAILURE);
  EXPECT_EQ(e->ops->reset(e), 0u);
  EXPECT_EQ(e->ops->test(e, nullptr), 0);
  e->ops->destroy(e);
}

// The plain fields need no lock: result is set before the thread is created, and seenContext is
// read only after the wait on the end event.
struct Job {
  std::atomic<int> ran{0};
  HKThread* seenContext = nullptr;
  int32_t result = 0;
};

int32_t jobRoutine(void* argument) {
  Job* j = static_cast<Job*>(argument);
  j->seenContext = static_cast<HKThread*>(hkThreadCurrent(host().h()));
  j->ran.fetch_add(1);
  return j->result;
}

TEST(HostThreads, RoutineRunsOnceAndSetsTheEndEventWithItsResult) {
  Job job;
  job.result = 42;
  HKEvent* end = host().event();
  HKThreadStart start{};
  start.routine = jobRoutine;
  start.argument = &job;
  start.endEvent = end;
  start.flags = 0x80000000u;
  HKThread* t = static_cast<HKThread*>(hkThreadCreate(host().h(), &start, 0, 0));
  ASSERT_NE(t, nullptr);
  void* objects[1] = {end};
  // The wait returns its own status, 0, although the routine returned 42; that number travels in
  // the event and is read with test.
  EXPECT_EQ(qor::host::waitForObjects(nullptr, 1, objects, nullptr, HK_WAIT_ALL, 0), 0u);
  QorStatus code = 0;
  EXPECT_EQ(end->ops->test(end, &code), 1);
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(job.ran.load(), 1);
  EXPECT_EQ(job.seenContext, t);
  // The main thread has the handle's main context; contexts differ in their eighth word.
  HKThread* main = static_cast<HKThread*>(hkThreadCurrent(host().h()));
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main, host().handle.mainThreadContext);
  EXPECT_NE(main->entropy, t->entropy);
  t->ops->destroy(t);
  end->ops->destroy(end);
  // No routine, no thread.
  HKThreadStart empty{};
  EXPECT_EQ(hkThreadCreate(host().h(), &empty, 0, 0), nullptr);
}

TEST(HostThreads, UnknownThreadHasNoContext) {
  HKHandle* h = host().h();  // installed on this thread, not on the one below
  // Starts non-null, so that the null checked below can only come from the call.
  void* seen = reinterpret_cast<void*>(1);
  std::thread([&] { seen = hkThreadCurrent(h); }).join();
  EXPECT_EQ(seen, nullptr);
}

TEST(HostWaits, AnyAllTimeoutAndInterrupt) {
  HKEvent* a = host().event();
  HKEvent* b = host().event();
  void* both[2] = {a, b};
  int32_t index = 0;
  b->ops->set(b, 0);
  // Flags of 0 wait for either event. Only b, at both[1], is set, and the index counts from 1, so
  // it comes back as 2.
  EXPECT_EQ(qor::host::waitForObjects(nullptr, 2, both, &index, 0, 0), 0u);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(qor::host::waitForObjects(nullptr, 2, both, &index, HK_WAIT_ALL, 20), QOR_ST_WAIT_TIMEOUT);
  std::thread setter([a] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a->ops->set(a, 0);
  });
  // b was set once, before the first wait, and must still count here: a wait does not reset its
  // events. Nor does a timeout of 0 expire at once, as the setter sleeps 20 ms first.
  EXPECT_EQ(qor::host::waitForObjects(nullptr, 2, both, nullptr, HK_WAIT_ALL, 0), 0u);
  setter.join();

  // An interrupt of the waiter ends only an interruptible wait.
  HKThread* ctx = qor::host::createHostContext();
  HKEvent* never = host().event();
  void* one[1] = {never};
  std::thread interrupter([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx->ops->interrupt(ctx, 0, 0);
  });
  // Nobody sets this event, so the interrupt has to end the wait; the 5000 only bounds a failing
  // run.
  EXPECT_EQ(ctx->ops->wait(ctx, 1, one, nullptr, HK_WAIT_ALL | HK_WAIT_INTERRUPTIBLE, 5000),
            QOR_ST_INTERRUPTED);
  interrupter.join();
  EXPECT_EQ(hkThreadInterrupted(ctx), 1u);
  // The interrupted wait left the flag raised. This one therefore starts with an interrupt pending
  // and, without the interruptible flag, must still run to its timeout.
  EXPECT_EQ(ctx->ops->wait(ctx, 1, one, nullptr, HK_WAIT_ALL, 20), QOR_ST_WAIT_TIMEOUT);
  ctx->ops->interrupt(ctx, 1, 0);
  EXPECT_EQ(hkThreadInterrupted(ctx), 0u);
  qor::host::freeHostContext(ctx);
  for (HKEvent* e : {a, b, never}) e->ops->destroy(e);
}

// Counts its turns so that the test can tell the loop is running, and leaves once the state reads
// 1, which it does after a termination request.
int32_t spinUntilTerminated(void* argument) {
  std::atomic<int>* spins = static_cast<std::atomic<int>*>(argument);
  HKThread* self = static_cast<HKThread*>(hkThreadCurrent(host().h()));
  while (hkThreadState(self) != 1) {
    spins->fetch_add(1);
    std::this_thread::yield();
  }
  return 0;
}

TEST(HostThreads, RequestTerminationEndsAWorkerLoop) {
  std::atomic<int> spins{0};
  HKThreadStart start{};
  start.routine = spinUntilTerminated;
  start.argument = &spins;
  HKThread* t = static_cast<HKThread*>(hkThreadCreate(host().h(), &start, 0, 0));
  ASSERT_NE(t, nullptr);
  while (spins.load() == 0) std::this_thread::yield();
  t->ops->requestTermination(t, 0, 0);
  void* objects[1] = {t};  // a thread is set once its routine returned
  EXPECT_EQ(qor::host::waitForObjects(nullptr, 1, objects, nullptr, HK_WAIT_ALL, 5000), 0u);
  t->ops->destroy(t);
}

TEST(HostLocks, SerializeACounter) {
  HKLockParams params{};
  HKLock* lock = static_cast<HKLock*>(hkLockCreate(host().h(), &params));
  ASSERT_NE(lock, nullptr);
  // A plain integer, so only the lock keeps the increments apart: 4 workers of 5000 turns give
  // 20000, and a lost update would leave less.
  int64_t counter = 0;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        lock->ops->lock(lock, 1, 1);
        ++counter;
        lock->ops->unlock(lock);
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter, 20000);
  lock->ops->destroy(lock);
}

TEST(HostThreads, MathHookRegistrationAndResume) {
  HKThread* ctx = static_cast<HKThread*>(hkThreadCurrent(host().h()));
  ASSERT_NE(ctx, nullptr);
  void* reg = ctx->ops->registerMathHook(ctx, [](void*, int64_t) -> int32_t { return 2; }, nullptr, 0);
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(ctx->ops->removeMathHook(ctx, reg), 0u);
  EXPECT_NE(ctx->ops->removeMathHook(ctx, reg), 0u);
  static_assert(sizeof(sigjmp_buf) == 200, "jump buffers are 200 bytes");
  sigjmp_buf jb;
  volatile int resumed = 0;
  // sigsetjmp returns 0 on the direct pass; resumeAtJump then jumps back to it with a nonzero
  // value, which takes the else branch. If the call simply returned, resumed would stay 0.
  if (sigsetjmp(jb, 0) == 0) ctx->ops->resumeAtJump(ctx, &jb, 0x54);
  else resumed = 1;
  EXPECT_EQ(resumed, 1);
}

TEST(HostExtensions, UnknownNameLoadsNothing) {
  void* word = nullptr;
  EXPECT_EQ(hkExtensionLoad(host().h(), U"nosuch", 6, 0, &word), nullptr);
  // The first six characters are those of a real extension, so a lookup by prefix would fail this
  // check.
  EXPECT_EQ(hkExtensionLoad(host().h(), U"hkepdlx", 7, 0, &word), nullptr);
}

// Each item counts its own runs.
struct PuddleItemRecord {
  // An atomic can be neither copied nor moved, so vectors of these records are made at full size
  // and do not grow. The item pointers given to the puddle thus stay valid.
  std::atomic<int> runs{0};
};
std::atomic<int64_t> gItemsDone{0};
void countItem(void*, void* item) {
  static_cast<PuddleItemRecord*>(item)->runs.fetch_add(1, std::memory_order_relaxed);
  gItemsDone.fetch_add(1);
}

// Checks with EXPECT because googletest's ASSERT macros need a void function. The caller tests the
// result for null and releases it.
HKPuddleExtension* loadPuddle() {
  void* word = nullptr;
  auto* x = static_cast<HKPuddleExtension*>(hkExtensionLoad(host().h(), U"hkepdl", 6, 0, &word));
  EXPECT_EQ(word, host().h());  // the word keeps the host-kernel handle
  return x;
}

TEST(Hkepdl, EightWorkersRunTenThousandItemsExactlyOnce) {
  HKPuddleExtension* x = loadPuddle();
  ASSERT_NE(x, nullptr);
  HKPuddleCreate create{};
  create.threads = create.threads2 = 8;
  create.one = 1;
  create.routine = countItem;
  create.flags = 0x80000000u;
  HKPuddle* p = x->ops->createPuddle(x, &create, 0, 0);
  ASSERT_NE(p, nullptr);
  std::vector<PuddleItemRecord> items(10000);
  gItemsDone = 0;
  for (int round = 0; round < 2; ++round) {
    for (auto& it : items) ASSERT_EQ(p->ops->enqueue(p, &it, 0, 0, 0, nullptr), 0u);
    EXPECT_EQ(p->ops->waitAll(p, 0, 0x10000000u), 0u);
    EXPECT_EQ(gItemsDone.load(), 10000 * (round + 1));  // all done when the wait returns
  }
  for (auto& it : items) EXPECT_EQ(it.runs.load(), 2);

  // The event form of the wait, as the module's puddle wait uses it.
  for (int i = 0; i < 1000; ++i) p->ops->enqueue(p, &items[i], 0, 0, 0, nullptr);
  QorEventBlock block;
  QorWaitList list;
  // The block is prepared before the event exists, since creating the event writes it into
  // block.event and destroying it clears that field.
  ASSERT_EQ(qorh_wtforev(&block, &list), 0);
  HKEventAttributes attributes{};
  attributes.block = &block;
  HKEvent* e = static_cast<HKEvent*>(hkEventCreate(host().h(), &attributes, 0, 0));
  ASSERT_EQ(block.event, e);
  EXPECT_EQ(p->ops->signalWhenIdle(p, e), 0u);
  EXPECT_EQ(qorh_wtgwait(0, 1, 1, &list), 0);
  EXPECT_EQ(gItemsDone.load(), 21000);
  e->ops->destroy(e);
  EXPECT_EQ(block.event, nullptr);
  p->ops->endOfWait(p);

  EXPECT_EQ(p->ops->shutdown(p, 0, 0, 0), 0u);
  EXPECT_NE(p->ops->enqueue(p, &items[0], 0, 0, 0, nullptr), 0u);  // refused after shutdown
  p->ops->destroy(p);
  x->ops->release(x);
}

TEST(Hkepdl, CancelDropsQueuedItemsAndWaitsForRunningOnes) {
  HKPuddleExtension* x = loadPuddle();
  ASSERT_NE(x, nullptr);
  HKPuddleCreate create{};
  create.threads = 1;
  // At 1 ms or more per item, the single worker needs at least 200 ms for all 200, while queuing
  // them takes far less. So cancel should find items still waiting, which the check for fewer than
  // 200 runs rests on.
  create.routine = [](void*, void* item) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    static_cast<PuddleItemRecord*>(item)->runs.fetch_add(1);
  };
  HKPuddle* p = x->ops->createPuddle(x, &create, 0, 0);
  ASSERT_NE(p, nullptr);
  std::vector<PuddleItemRecord> items(200);
  for (auto& it : items) p->ops->enqueue(p, &it, 0, 0, 0, nullptr);
  EXPECT_EQ(p->ops->cancel(p, 0, 0xC0000000u), 0u);
  int ran = 0;
  for (auto& it : items) {
    EXPECT_LE(it.runs.load(), 1);
    ran += it.runs.load();
  }
  EXPECT_LT(ran, 200);
  // Dropped items no longer count as outstanding; if they did, this wait would not end.
  EXPECT_EQ(p->ops->waitAll(p, 0, 0), 0u);
  p->ops->destroy(p);
  x->ops->release(x);
  // No routine: no puddle.
  HKPuddleExtension* y = loadPuddle();
  HKPuddleCreate bad{};
  EXPECT_EQ(y->ops->createPuddle(y, &bad, 0, 0), nullptr);
  y->ops->release(y);
}

}  // namespace
