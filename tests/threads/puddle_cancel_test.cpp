// The "hkepdl" wait-all that an interrupt of the waiting thread ends, and the
// cancel that interrupts the running items and clears their flags afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qor_test.h"
#include "threads/thread_ops.h"

namespace {

std::atomic<int> gSpinnersStarted{0};
std::atomic<int> gSpinnersEnded{0};
std::atomic<int> gStartedInterrupted{0};
std::atomic<int> gRan{0};

// Runs until its thread is interrupted.
void spinUntilInterrupted(void*, void*) {
  HKThread* self = qor::host::currentThreadContext();
  gSpinnersStarted.fetch_add(1);
  while (!hkThreadInterrupted(self)) std::this_thread::yield();
  gSpinnersEnded.fetch_add(1);
}
// Notes whether its thread starts with the interrupt flag raised.
void noteFlag(void*, void*) {
  if (hkThreadInterrupted(qor::host::currentThreadContext())) gStartedInterrupted.fetch_add(1);
  gRan.fetch_add(1);
}
void dispatch(void*, void* item) {
  reinterpret_cast<void (*)(void*, void*)>(item)(nullptr, nullptr);
}

HKPuddle* makePuddle(HKPuddleExtension** x) {
  void* word = nullptr;
  HKHandle* h = qortest::session().gcb()->hk;
  *x = static_cast<HKPuddleExtension*>(hkExtensionLoad(h, U"hkepdl", 6, 0, &word));
  if (!*x) return nullptr;
  HKPuddleCreate create{};
  create.threads = create.threads2 = 2;
  create.one = 1;
  create.routine = dispatch;
  create.flags = 0x80000000u;
  return (*x)->ops->createPuddle(*x, &create, 0, 0);
}

void* item(void (*f)(void*, void*)) { return reinterpret_cast<void*>(f); }

}  // namespace

// The waiting thread is a thread of its own with a host context, so that the
// binding of the test program's main thread plays no part.
static void cancelScenario() {
  HKPuddleExtension* x = nullptr;
  HKPuddle* p = makePuddle(&x);
  ASSERT_NE(p, nullptr);
  HKThread* self = qor::host::currentThreadContext();
  ASSERT_NE(self, nullptr);
  gSpinnersStarted = 0;
  gSpinnersEnded = 0;
  gRan = 0;
  gStartedInterrupted = 0;
  // Two spinners occupy both workers; three more items wait in the queue.
  ASSERT_EQ(p->ops->enqueue(p, item(spinUntilInterrupted), 0, 0, 0, nullptr), 0u);
  ASSERT_EQ(p->ops->enqueue(p, item(spinUntilInterrupted), 0, 0, 0, nullptr), 0u);
  for (int i = 0; i < 3; i++) ASSERT_EQ(p->ops->enqueue(p, item(noteFlag), 0, 0, 0, nullptr), 0u);
  std::thread interrupter([self] {
    while (gSpinnersStarted.load() < 2) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    self->ops->interrupt(self, 0, 0);
  });
  EXPECT_EQ(p->ops->waitAll(p, 0, HK_PUDDLE_INTERRUPTIBLE), QOR_ST_INTERRUPTED);
  interrupter.join();
  const int64_t out = p->ops->completionReport(p, 0);
  EXPECT_EQ(out, 5);
  EXPECT_EQ(p->ops->cancel(p, 0, HK_PUDDLE_CANCEL_INTERRUPT), 0u);
  EXPECT_EQ(gSpinnersEnded.load(), 2);
  EXPECT_EQ(gRan.load(), 0);  // the queued items were dropped
  EXPECT_EQ(p->ops->completionReport(p, 0) + p->ops->completionReport(p, 1), 0);
  self->ops->interrupt(self, 1, 0);

  // The workers' flags were cleared before they took another item.
  for (int i = 0; i < 4; i++) ASSERT_EQ(p->ops->enqueue(p, item(noteFlag), 0, 0, 0, nullptr), 0u);
  EXPECT_EQ(p->ops->waitAll(p, 0, HK_PUDDLE_INTERRUPTIBLE), 0u);
  EXPECT_EQ(gRan.load(), 4);
  EXPECT_EQ(gStartedInterrupted.load(), 0);
  EXPECT_EQ(p->ops->completionReport(p, 0), 0);

  // Without the flag an interrupt of the waiter does not end the wait.
  self->ops->interrupt(self, 0, 0);
  for (int i = 0; i < 4; i++) ASSERT_EQ(p->ops->enqueue(p, item(noteFlag), 0, 0, 0, nullptr), 0u);
  EXPECT_EQ(p->ops->waitAll(p, 0, 0), 0u);
  EXPECT_EQ(gRan.load(), 8);
  self->ops->interrupt(self, 1, 0);
  p->ops->destroy(p);
  x->ops->release(x);
}

TEST(HkepdlCancel, InterruptEndsTheWaitAndCancelEndsTheRunningItems) {
  std::thread waiter([] {
    HKThread* ctx = qor::host::createHostContext();
    qor::host::bindCurrentThread(ctx);
    cancelScenario();
    qor::host::freeHostContext(ctx);
  });
  waiter.join();
}
