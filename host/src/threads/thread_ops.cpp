// Host threads, events, locks and thread contexts.
#include "threads/thread_ops.h"

#include <atomic>
#include <csetjmp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "core/extensions.h"
#include "nls/nls_service.h"

namespace qor::host {

namespace {

// One lock and one condition variable serve every event wait: sets are rare
// compared with the work between them, and waits on several objects stay simple.
struct EventHub {
  // Guards event states, thread finish flags, math-hook lists and the links between events and
  // their blocks.
  std::mutex lock;
  std::condition_variable changed;
};
EventHub& hub() {
  static EventHub h;
  return h;
}

struct HostEvent : HKEvent {
  bool isSet = false;
  QorStatus code = 0;
  // The caller's block that points back at this event, or null. Its memory must stay valid until
  // eventDestroy, which reads it.
  QorEventBlock* block = nullptr;
};

struct MathHookRegistration {
  HKMathHook hook;
  void* argument;
};

struct HostThread : HKThread {
  HKThreadStart start{};
  std::thread thread;
  bool finished = false;  // under the hub lock
  bool started = false;
  // A list because threadRegisterMathHook hands out the address of an element, and list elements
  // keep their address while others come and go.
  std::list<MathHookRegistration> hooks;
};

thread_local HostThread* tlsCurrent = nullptr;

uint64_t nextEntropy() {
  static std::atomic<uint64_t> counter{0};
  // n starts at 1 and the multiplier is odd, so modulo 2^64 no value is zero and none repeats
  // until the counter wraps.
  uint64_t n = counter.fetch_add(1) + 1;
  return n * 0x9E3779B97F4A7C15ull;
}

// ---- events
void eventDestroy(HKEvent* e) {
  HostEvent* ev = static_cast<HostEvent*>(e);
  {
    std::lock_guard<std::mutex> g(hub().lock);
    // A newer event may have been created on the same block; the comparison leaves that event's
    // link alone.
    if (ev->block && ev->block->event == e) ev->block->event = nullptr;
  }
  delete ev;
}
QorStatus eventReset(HKEvent* e) {
  std::lock_guard<std::mutex> g(hub().lock);
  static_cast<HostEvent*>(e)->isSet = false;
  static_cast<HostEvent*>(e)->code = 0;
  return 0;
}
// The event is not touched once the lock is released, so a woken waiter may destroy it at once.
// All waiters are woken because they share one variable and may be waiting for different objects.
QorStatus eventSet(HKEvent* e, QorStatus code) {
  {
    std::lock_guard<std::mutex> g(hub().lock);
    static_cast<HostEvent*>(e)->isSet = true;
    static_cast<HostEvent*>(e)->code = code;
  }
  hub().changed.notify_all();
  return 0;
}
int32_t eventTest(HKEvent* e, QorStatus* code) {
  bool isSet;
  {
    std::lock_guard<std::mutex> g(hub().lock);
    HostEvent* ev = static_cast<HostEvent*>(e);
    isSet = ev->isSet;
    if (isSet && code) *code = ev->code;
  }
  // Threads that poll an event give the others the processor between looks.
  if (!isSet) std::this_thread::yield();
  return isSet ? 1 : 0;
}
const HKEventOps kEventOps = {eventDestroy, eventReset, eventSet, eventTest};

// ---- threads
void threadDestroy(HKThread* t);
QorStatus threadRequestTermination(HKThread* t, int64_t, int64_t) {
  __atomic_store_n(&t->state, 1u, __ATOMIC_RELEASE);
  { std::lock_guard<std::mutex> g(hub().lock); }
  hub().changed.notify_all();
  return 0;
}
// Changes no state: waiters wake, test their conditions again and go back to sleep if nothing has
// changed.
QorStatus threadSignal(HKThread*) {
  { std::lock_guard<std::mutex> g(hub().lock); }
  hub().changed.notify_all();
  return 0;
}
QorStatus threadInterrupt(HKThread* t, int64_t mode, int64_t) {
  // Mode 1 clears the flag; other modes set it. The brief lock that follows matters: a waiter
  // tests the flag and goes to sleep under that lock, so it either sees the new value or is
  // already waiting when notify_all comes. Without it the wake-up could fall between the two and
  // be lost.
  __atomic_store_n(&t->interruptFlag, mode == 1 ? 0u : 1u, __ATOMIC_RELEASE);
  { std::lock_guard<std::mutex> g(hub().lock); }
  hub().changed.notify_all();
  return 0;
}
QorStatus threadWait(HKThread* ctx, int64_t count, void* const* objects, int32_t* index, uint8_t flags,
                     int32_t timeout) {
  return waitForObjects(ctx, count, objects, index, flags, timeout);
}
void* threadRegisterMathHook(HKThread* ctx, HKMathHook hook, void* argument, int64_t) {
  if (!ctx || !hook) return nullptr;
  HostThread* t = static_cast<HostThread*>(ctx);
  std::lock_guard<std::mutex> g(hub().lock);
  t->hooks.push_back({hook, argument});
  return &t->hooks.back();
}
QorStatus threadRemoveMathHook(HKThread* ctx, void* registration) {
  if (!ctx || !registration) return QOR_ST_INVALID_ARG;
  HostThread* t = static_cast<HostThread*>(ctx);
  std::lock_guard<std::mutex> g(hub().lock);
  for (auto it = t->hooks.begin(); it != t->hooks.end(); ++it)
    if (&*it == registration) {
      t->hooks.erase(it);
      return 0;
    }
  return QOR_ST_INVALID_ARG;
}
[[noreturn]] void threadResumeAtJump(HKThread*, void* jumpBuffer, int32_t value) {
  // sigsetjmp returns 0 for its direct call, so a value of 0 becomes 1. The function that filled
  // the buffer must still be active.
  siglongjmp(*static_cast<sigjmp_buf*>(jumpBuffer), value ? value : 1);
}
const HKThreadOps kThreadOps = {threadDestroy,    threadRequestTermination, threadSignal,
                                threadInterrupt,  threadWait,               threadRegisterMathHook,
                                threadRemoveMathHook, threadResumeAtJump};

// Must not be called with the hub lock held: join waits for runThread, which needs that lock to
// mark the thread finished.
void threadDestroy(HKThread* t) {
  if (!t) return;
  HostThread* ht = static_cast<HostThread*>(t);
  if (ht->thread.joinable()) {
    if (ht->thread.get_id() == std::this_thread::get_id()) ht->thread.detach();
    else ht->thread.join();
  }
  delete ht;
}

void runThread(HostThread* t) {
  tlsCurrent = t;
  int32_t rc = t->start.routine ? t->start.routine(t->start.argument) : 0;
  HKEvent* end = t->start.endEvent;
  {
    std::lock_guard<std::mutex> g(hub().lock);
    // Waiters on the thread itself are released here, before the end event is set, so such a wait
    // may return while runThread still has to set that event.
    t->finished = true;
  }
  hub().changed.notify_all();
  // The end event is the last thing touched: its owner may free everything after it.
  if (end) end->ops->set(end, (QorStatus)rc);
  tlsCurrent = nullptr;
}

bool isSetLocked(void* object) {
  if (!object) return false;
  // Both kinds of object begin with their operations pointer, which tells them apart. Null and
  // unknown objects count as not set, as do contexts from createHostContext, whose started stays
  // false.
  const void* ops = *static_cast<void* const*>(object);
  if (ops == &kEventOps) return static_cast<HostEvent*>(object)->isSet;
  if (ops == &kThreadOps) {
    HostThread* t = static_cast<HostThread*>(object);
    return t->started && t->finished;
  }
  return false;
}

// ---- handle operations
void* hkOpEventCreate(HKHandle*, const void* attributes, int64_t, int64_t) {
  return createEvent(static_cast<const HKEventAttributes*>(attributes));
}

void* hkOpThreadCreate(HKHandle*, const void* startRecord, int64_t, int64_t) {
  if (!startRecord) return nullptr;
  const HKThreadStart* start = static_cast<const HKThreadStart*>(startRecord);
  if (!start->routine) return nullptr;
  HostThread* t = new HostThread;
  t->ops = &kThreadOps;
  t->state = 0;
  t->interruptFlag = 0;
  std::memset(t->words, 0, sizeof t->words);
  t->entropy = nextEntropy();
  t->start = *start;
  t->started = true;
  try {
    t->thread = std::thread(runThread, t);
  } catch (const std::system_error&) {
    // No thread was started, so t->thread is not joinable and the record can be deleted directly.
    delete t;
    return nullptr;
  }
  return static_cast<HKThread*>(t);
}

void* hkOpThreadCurrent(HKHandle*) { return currentThreadContext(); }

struct HostLock : HKLock {
  std::mutex m;
};
// std::mutex is not recursive: a thread must not lock it twice, and the thread that locked it must
// unlock it. Both integer arguments are ignored, and the call blocks until the lock is free.
QorStatus lockLock(HKLock* l, int64_t, int64_t) {
  static_cast<HostLock*>(l)->m.lock();
  return 0;
}
QorStatus lockUnlock(HKLock* l) {
  static_cast<HostLock*>(l)->m.unlock();
  return 0;
}
void lockDestroy(HKLock* l) { delete static_cast<HostLock*>(l); }
const HKLockOps kLockOps = {lockLock, lockUnlock, lockDestroy};

void* hkOpLockCreate(HKHandle*, const void*) {
  HostLock* l = new HostLock;
  l->ops = &kLockOps;
  return static_cast<HKLock*>(l);
}


}  // namespace

HKEvent* createEvent(const HKEventAttributes* attributes) {
  HostEvent* e = new HostEvent;
  e->ops = &kEventOps;
  if (attributes && attributes->block) {
    std::lock_guard<std::mutex> g(hub().lock);
    e->block = attributes->block;
    e->block->event = e;
  }
  return e;
}

HKThread* createHostContext() {
  HostThread* t = new HostThread;
  t->ops = &kThreadOps;
  t->state = 0;
  t->interruptFlag = 0;
  std::memset(t->words, 0, sizeof t->words);
  t->entropy = nextEntropy();
  return t;
}
void bindCurrentThread(HKThread* context) { tlsCurrent = static_cast<HostThread*>(context); }
// Clears only the calling thread's binding, so no other thread may still be bound to the context.
// A record with a running std::thread must go through threadDestroy instead, because destroying a
// joinable std::thread terminates the program.
void freeHostContext(HKThread* context) {
  if (tlsCurrent == context) tlsCurrent = nullptr;
  delete static_cast<HostThread*>(context);
}
HKThread* currentThreadContext() { return tlsCurrent; }

QorStatus waitForObjects(HKThread* ctx, int64_t count, void* const* objects, int32_t* index,
                         uint8_t flags, int32_t timeout) {
  if (count <= 0) return 0;
  if (!objects) return QOR_ST_INVALID_ARG;
  const bool all = (flags & 0x0F) != 0;
  const bool interruptible = (flags & HK_WAIT_INTERRUPTIBLE) != 0;
  // The deadline is fixed once, so wake-ups for unrelated objects do not extend it: with 100 ms
  // and a wake-up after 40, 60 remain. A timeout of 0 or less means no limit.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout > 0 ? timeout : 0);
  std::unique_lock<std::mutex> g(hub().lock);
  for (;;) {
    // Tested before the objects, so an interrupt wins over an object that is already set.
    if (interruptible && ctx && hkThreadInterrupted(ctx)) return QOR_ST_INTERRUPTED;
    if (all) {
      bool done = true;
      for (int64_t i = 0; i < count && done; ++i) done = isSetLocked(objects[i]);
      if (done) return 0;
    } else {
      for (int64_t i = 0; i < count; ++i)
        if (isSetLocked(objects[i])) {
          // Positions count from 1 and the lowest set object wins: with objects[1] and objects[2]
          // set, index becomes 2.
          if (index) *index = (int32_t)(i + 1);
          return 0;
        }
    }
    if (timeout > 0) {
      if (hub().changed.wait_until(g, deadline) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline) {
        // One last look: a set may have raced with the time-out.
        bool any = false, every = true;
        for (int64_t i = 0; i < count; ++i) {
          bool s = isSetLocked(objects[i]);
          any = any || s;
          every = every && s;
        }
        // The lock is still held, so the next turn finds the same states and returns through the
        // normal path, which also fills in index.
        if (all ? every : any) continue;
        return QOR_ST_WAIT_TIMEOUT;
      }
    } else {
      hub().changed.wait(g);
    }
  }
}

int64_t hostCpuCount() {
  unsigned n = std::thread::hardware_concurrency();
  return n >= 1 ? (int64_t)n : 1;
}

void installThreadOps(HKHandleOps* ops, HKHandle* h) {
  ops->eventCreate = hkOpEventCreate;
  ops->threadCreate = hkOpThreadCreate;
  ops->threadCurrent = hkOpThreadCurrent;
  ops->lockCreate = hkOpLockCreate;
  if (!h) return;
  if (!h->mainThreadContext) {
    HKThread* main = createHostContext();
    h->mainThreadContext = main;
    if (!tlsCurrent) bindCurrentThread(main);
  }
  if (ops->nameValueSet && ops->nameValueExists) {
    static const HKChar kCpuCount[] = U"host.cpucount";
    // Leaves out the terminator: 14 elements give a length of 13.
    const int64_t len = (int64_t)(sizeof kCpuCount / sizeof kCpuCount[0]) - 1;
    // Only the low byte of the answer counts, and a value already there is kept.
    if (!(ops->nameValueExists(h, kCpuCount, len) & 0xFF)) {
      int64_t n = hostCpuCount();
      ops->nameValueSet(h, kCpuCount, len, 1, HKNV_INT64, &n, 8, 0, 0);
    }
  }
  installNlsService(h);
}

void uninstallThreadOps(HKHandle* h) {
  if (!h || !h->mainThreadContext) return;
  freeHostContext(static_cast<HKThread*>(h->mainThreadContext));
  h->mainThreadContext = nullptr;
}

}  // namespace qor::host
