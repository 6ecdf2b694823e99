// Worker groups of the parallel dense routines: the caller plus P - 1 workers,
// started on the environment's persistent pool or on host threads.
#include <sched.h>
#include <time.h>

#include <cstring>

#include "la_engine_internal.h"
#include "qor/gcb.h"
#include "qor/runtime/atomics.h"

void laBackOff(int64_t round) {
  // Yield first; a long wait sleeps briefly, so that waiting threads leave the
  // processors to the working ones when there are more threads than processors.
  if (round < 64) {
    sched_yield();
  } else {
    struct timespec t = {0, 20000};
    nanosleep(&t, nullptr);
  }
}

// A word that has already reached value gives 0 even when an interrupt is pending, because the
// interrupt is tested only after a read that fell short. A null self makes the wait
// uninterruptible.
int laSpinWait(const int64_t* word, int64_t value, HKThread* self) {
  for (int64_t round = 0; hkAtomicGet(word) < value; round++) {
    if (self && hkThreadInterrupted(self)) return LA_INTERRUPTED;
    laBackOff(round);
  }
  return 0;
}

// The result includes the caller and is at least 1, even for q = 0. With threadCount 8, q = 6 and
// a pool of 4 workers it is 4.
int laThreadsFor(const LinearAlgebraEnv* env, int q) {
  int P = env->threadCount < q ? env->threadCount : q;
  if (env->threadPool && P > env->threadPool->workerCount) P = env->threadPool->workerCount;
  return P < 1 ? 1 : P;
}

static int32_t ThreadEntry(void* argument) {
  LaWorkerContext* c = static_cast<LaWorkerContext*>(argument);
  return c->routine(c);
}

enum : uint32_t { kPoolInterruptible = 0x10000000u, kPoolCancel = 0xC0000000u };

// Contexts 0 to P - 2 go to the pool and the calling thread runs context P - 1 itself. A return of
// 1 means that an enqueue failed and the caller's share was not run.
static int RunOnPool(LaThreadPool* tp, int P, LaWorkerContext* ctxs, bool interruptible, int64_t* doneCounter,
                     int* waitStatus) {
  LaPoolDispatch* d = tp->dispatch;
  std::memcpy(d->tasks, ctxs, sizeof(LaWorkerContext) * (size_t)(P - 1));
  int64_t next = 0;
  // One routine is set for the whole dispatch, taken from the caller's context, so all P contexts
  // must carry the same one.
  d->taskFunction = ctxs[P - 1].routine;
  d->nextTask = &next;
  HKPuddle* pd = tp->puddle;
  for (int w = 0; w < P - 1; w++) {
    if (pd->ops->enqueue(pd, d, 0, 0, 0, tp) != 0) {
      // laSpinWait ends as soon as its word is at or above the target, so this large step releases
      // workers that wait on the counter for partners that will never run.
      if (doneCounter) hkAtomicAdd(doneCounter, 1000000);
      pd->ops->cancel(pd, 0, kPoolCancel);
      return 1;
    }
  }
  ctxs[P - 1].routine(&ctxs[P - 1]);
  QorStatus st = pd->ops->waitAll(pd, 0, interruptible ? kPoolInterruptible : 0u);
  if (st == QOR_ST_INTERRUPTED) pd->ops->cancel(pd, 0, kPoolCancel);
  *waitStatus = (int)(pd->ops->completionReport(pd, 0) + pd->ops->completionReport(pd, 1));
  return 0;
}

int laTeamRun(LinearAlgebraEnv* env, int P, LaWorkerContext* ctxs, bool interruptible, int64_t* doneCounter,
              int* waitStatus) {
  *waitStatus = 0;
  // The caller's own thread must already stand in the last slot; the waits below go through it.
  HKThread* self = ctxs[P - 1].threads[P - 1];
  if (P == 1) {
    ctxs[0].routine(&ctxs[0]);
    return 0;
  }
  if (env->threadPool) return RunOnPool(env->threadPool, P, ctxs, interruptible, doneCounter, waitStatus);

  HKHandle* h = Exported_HKHandle;
  HKEvent* events[256];
  HKEvent** ev = P - 1 <= 256 ? events : static_cast<HKEvent**>(laAlloc(env, sizeof(HKEvent*) * (int64_t)(P - 1)));
  if (!ev) return 1;
  HKEventAttributes attributes;
  std::memset(&attributes, 0, sizeof attributes);
  int made = 0;
  for (; made < P - 1; made++) {
    ev[made] = static_cast<HKEvent*>(hkEventCreate(h, &attributes, 0, 0));
    if (!ev[made]) break;
  }
  int started = 0;
  if (made == P - 1) {
    for (; started < P - 1; started++) {
      HKThreadStart start;
      std::memset(&start, 0, sizeof start);
      start.routine = ThreadEntry;
      start.argument = &ctxs[started];
      start.endEvent = ev[started];
      HKThread* t = static_cast<HKThread*>(hkThreadCreate(h, &start, 0, 0));
      if (!t) break;
      ctxs[0].threads[started] = t;
    }
  }
  int rc = 0;
  HKThread** threads = ctxs[0].threads;
  if (made < P - 1 || started < P - 1) {
    // Some workers could not start: the started ones leave, and nothing runs here.
    if (doneCounter) hkAtomicAdd(doneCounter, 1000000);
    for (int w = 0; w < started; w++) threads[w]->ops->interrupt(threads[w], 0, 0);
    rc = 1;
  } else {
    ctxs[P - 1].routine(&ctxs[P - 1]);
  }
  if (started > 0) {
    int32_t index = 0;
    QorStatus st = 0;
    if (rc == 0 && interruptible) {
      st = self->ops->wait(self, started, reinterpret_cast<void* const*>(ev), &index,
                           HK_WAIT_ALL | HK_WAIT_INTERRUPTIBLE, 0);
      // An interrupted wait returns while workers may still run. They are interrupted too and
      // waited for again without the interruptible flag, because their threads and events are
      // destroyed below.
      if (st == QOR_ST_INTERRUPTED) {
        for (int w = 0; w < started; w++) threads[w]->ops->interrupt(threads[w], 0, 0);
        st = self->ops->wait(self, started, reinterpret_cast<void* const*>(ev), &index, HK_WAIT_ALL, 0);
      }
    } else {
      st = self->ops->wait(self, started, reinterpret_cast<void* const*>(ev), &index, HK_WAIT_ALL, 0);
    }
    // The second wait overwrites st, so an interruption followed by a successful wait leaves
    // waitStatus at 0. A team that did not start is reported by rc alone.
    if (rc == 0 && st != 0) *waitStatus = 1;
    for (int w = 0; w < started; w++) threads[w]->ops->destroy(threads[w]);
  }
  for (int w = 0; w < made; w++) ev[w]->ops->destroy(ev[w]);
  if (ev != events) laFree(env, ev);
  return rc;
}
