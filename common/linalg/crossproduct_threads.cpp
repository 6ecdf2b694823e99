// The buffer pipeline of the threaded crossproducts. A buffer is free (flags
// bit 0 set) while the main thread may fill it and filled (bit clear) while its
// worker owns it; the bit and the buffer's event order every hand-off.
#include "qor/linalg/crossproduct_threads.h"

#include <setjmp.h>

#include <cstring>

#include "qor/linalg/blas_threads.h"
#include "qor/runtime/atomics.h"
#include "qor/runtime/host_wait.h"
#include "qor/services.h"

namespace {

// zcthread runs a pipeline with one producer: the calling thread fills buffers, and each buffer
// has its own worker that processes it. The two sides share a Control, where freeCount tells the
// main thread whether it must wait and stop tells it that a worker failed. Filling goes on until
// the fill callback reports the last buffer or something fails. Either way the started workers are
// then told to end and waited for, and their statuses are merged into the result before anything
// is released.
constexpr int64_t kFreeBit = 1;
constexpr int64_t kStopWord = (int64_t)0xFFFFFFFF803FC009ull;
constexpr int64_t kJumpBufferBytes = 200;
static_assert(sizeof(sigjmp_buf) <= kJumpBufferBytes, "jump buffer fits the 200-byte slot");

struct Control;

struct Slot {
  void* buffer;
  int32_t (*process)(void*);
  void (*finish)(void*);
  HKEvent* bufferEvent;
  int32_t status;
  void* jump;
  void* hookRegistration;
  Control* control;
  int64_t flags;
  int64_t time;
};

struct Control {
  HKThread** threads;
  Slot* slots;
  HKEvent* mainEvent;
  HKEvent** doneEvents;
  int64_t stop;
  // Number of unclaimed free buffers; -1 means that the main thread has claimed one that is not
  // free yet.
  int64_t freeCount;
  void* result;
};

// Statuses 1 to 9 become 43 to 51 and 11 to 13 become 52 to 54. So a failed process callback,
// status 1, is reported as 43, while a worker status of 54 falls through to ZCT_FAILED.
int32_t MapWorkerStatus(int32_t status) {
  if (status >= 1 && status <= 9) return status + 42;
  if (status >= 11 && status <= 13) return status + 41;
  return ZCT_FAILED;
}

HKEvent* NewEvent() {
  HKEventAttributes zeroed;
  std::memset(&zeroed, 0, sizeof zeroed);
  return static_cast<HKEvent*>(hkEventCreate(Exported_HKHandle, &zeroed, 0, 0));
}

// The worker's part of step c: hand the buffer back and wake a waiting main thread.
int32_t ProcessFilled(Slot* s) {
  if (s->process(s->buffer) != 0) return 1;
  // The bit is set before the count rises, so a main thread that gets its claim through the count
  // also finds the buffer by its bit.
  hkAtomicOr(&s->flags, kFreeBit);
  // The add yields the new value. With 2 buffers the claims give 1, 0, then -1, where the main
  // thread waits; the worker that brings the count back to 0 is the one that has to wake it.
  if (hkAtomicAdd(&s->control->freeCount, 1) == 0) s->control->mainEvent->ops->set(s->control->mainEvent, 0);
  return 0;
}

bool IsFilled(Slot* s) { return (hkAtomicGet(&s->flags) & kFreeBit) == 0; }

}  // namespace

extern "C" {

int32_t ZCTHREADHKMathError(void* arg, int64_t code) {
  Slot* s = static_cast<Slot*>(arg);
  s->status = (int32_t)(code + 1);
  HKThread* ctx = static_cast<HKThread*>(hkThreadCurrent(Exported_HKHandle));
  if (ctx) ctx->ops->resumeAtJump(ctx, s->jump, 1);
  return 2;
}

int32_t ThZCT_ProcessBuffer(void* arg) {
  // Both pointers are read again after a jump back to sigsetjmp; volatile makes those reads come
  // from memory.
  Slot* volatile s = static_cast<Slot*>(arg);
  HKThread* volatile ctx = static_cast<HKThread*>(hkThreadCurrent(Exported_HKHandle));
  s->status = 0;
  if (ctx) s->hookRegistration = ctx->ops->registerMathHook(ctx, ZCTHREADHKMathError, s, 0);
  if (sigsetjmp(*static_cast<sigjmp_buf*>(s->jump), 1) != 0) {
    s->status = 54;
  } else {
    for (;;) {
      void* ev = s->bufferEvent;
      // The event is reset before the bit is looked at. A hand-over that comes after the reset
      // sets the event again, so the next wait returns at once and no buffer is missed.
      if (hkWait(ctx, 1, &ev, nullptr, 1, 0) != 0 || s->bufferEvent->ops->reset(s->bufferEvent) != 0) {
        s->status = 54;
        break;
      }
      if (IsFilled(s) && ProcessFilled(s) != 0) {
        s->status = 1;
        break;
      }
      if (ctx && hkThreadState(ctx) == 1) {
        // The buffer may have been filled between the check above and the termination request, so
        // it is looked at once more before the worker ends.
        if (IsFilled(s) && ProcessFilled(s) != 0) {
          s->status = 1;
          break;
        }
        s->time = 0;
        if (s->finish) s->finish(s->buffer);
        if (ctx && s->hookRegistration) ctx->ops->removeMathHook(ctx, s->hookRegistration);
        return 0;
      }
    }
  }
  // Failure: stop the pipeline and wake the main thread. No finish callback.
  if (ctx && s->hookRegistration) ctx->ops->removeMathHook(ctx, s->hookRegistration);
  // stop is set before the event, so the woken main thread sees it and does not take the wake-up
  // for a freed buffer.
  hkAtomicOr(&s->control->stop, kStopWord);
  s->control->mainEvent->ops->set(s->control->mainEvent, 0);
  return (int32_t)QOR_ST_WAIT_FAILURE;
}

int32_t zcthread(ZcthreadJob* job) {
  if (!job || job->bufferCount < 1 || !job->buffers) return ZCT_REFUSED;
  const int32_t count = job->bufferCount;
  for (int32_t j = 0; j < count; j++)
    if (!job->buffers[j]) return ZCT_REFUSED;

  HKHandle* h = Exported_HKHandle;
  void* mainCtx = hkThreadCurrent(h);
  uint32_t options = 0;
  HKPool* pool = hkPoolCreate(h, &options, 0, "Main Thread pool");
  if (!pool) return ZCT_NO_RESOURCES;
  // Control, slots and jump buffers come zeroed from this one pool. The clean-up relies on that:
  // entries never reached are null, and destroying the pool releases them all.
  auto alloc = [pool](int64_t bytes) { return pool->ops->allocate(pool, bytes, HK_ALLOC_ZERO); };

  int32_t result = ZCT_OK;
  int32_t started = 0;
  Control* c = static_cast<Control*>(alloc(sizeof(Control)));
  if (c) {
    c->threads = static_cast<HKThread**>(alloc(sizeof(HKThread*) * count));
    c->slots = static_cast<Slot*>(alloc(sizeof(Slot) * count));
    c->doneEvents = static_cast<HKEvent**>(alloc(sizeof(HKEvent*) * count));
  }
  if (!c || !c->threads || !c->slots || !c->doneEvents) {
    pool->ops->destroy(pool);
    return ZCT_NO_RESOURCES;
  }
  job->endPointer = nullptr;
  c->mainEvent = NewEvent();
  hkAtomicInit(&c->freeCount, count);
  // Placed after the early returns: from here each path runs down to the matching end call at the
  // bottom.
  zlinalgBlasSerialBegin();
  if (!c->mainEvent) result = ZCT_NO_RESOURCES;

  for (int32_t j = 0; j < count && result == ZCT_OK; j++) {
    Slot* s = &c->slots[j];
    hkAtomicInit(&s->flags, kFreeBit);
    s->bufferEvent = NewEvent();
    c->doneEvents[j] = NewEvent();
    s->control = c;
    s->process = job->process;
    s->finish = job->finish;
    s->buffer = job->buffers[j];
    s->jump = alloc(kJumpBufferBytes);
    if (!s->bufferEvent || !c->doneEvents[j] || !s->jump) {
      result = ZCT_NO_RESOURCES;
      break;
    }
    HKThreadStart start;
    std::memset(&start, 0, sizeof start);
    start.routine = ThZCT_ProcessBuffer;
    start.argument = s;
    start.endEvent = c->doneEvents[j];
    start.flags = 0x80000000u;
    c->threads[j] = static_cast<HKThread*>(hkThreadCreate(h, &start, 0, 0));
    if (!c->threads[j]) {
      result = ZCT_NO_RESOURCES;
      break;
    }
    // Counts only workers whose thread exists. Waiting and thread destruction stop at started,
    // while the events are released over all count slots, since the last slot may have events but
    // no thread.
    started++;
  }

  while (result == ZCT_OK) {
    if (hkAtomicGet(&c->stop) != 0) {
      result = ZCT_FAILED;
      break;
    }
    // Claims a buffer before looking for it. A negative result means that none is free, and the
    // wait lasts until a worker frees one or fails.
    if (hkAtomicAdd(&c->freeCount, -1) < 0) {
      void* ev = c->mainEvent;
      if (hkWait(mainCtx, 1, &ev, nullptr, 1, 0) != 0 || c->mainEvent->ops->reset(c->mainEvent) != 0) {
        result = ZCT_FAILED;
        break;
      }
      if (hkAtomicGet(&c->stop) != 0) {
        result = ZCT_FAILED;
        break;
      }
    }
    Slot* s = nullptr;
    for (int32_t j = 0; j < count && !s; j++)
      if (hkAtomicGet(&c->slots[j].flags) & kFreeBit) s = &c->slots[j];
    if (!s) {
      result = ZCT_FAILED;
      break;
    }
    // The callback leaves 0 when more data follows and -1 with the last buffer, which is still
    // handed over. Any other value ends the job with the bit still set, so the worker does not
    // process that buffer.
    int32_t fillStatus = 0;
    job->fill(s->buffer, &fillStatus);
    if (fillStatus != 0 && fillStatus != -1) {
      result = ZCT_FAILED;
      break;
    }
    // The bit is cleared before the event is set, otherwise a worker could wake, find nothing
    // filled and go back to waiting.
    hkAtomicAnd(&s->flags, ~kFreeBit);
    if (s->bufferEvent->ops->set(s->bufferEvent, 0) != 0) {
      result = ZCT_FAILED;
      break;
    }
    if (fillStatus == -1) {
      job->endPointer = nullptr;
      break;
    }
  }

  // Shutdown: every started worker finishes its buffer and ends.
  for (int32_t j = 0; j < started; j++) {
    // The request precedes the wake-up so that the woken worker sees it. A worker checks for a
    // filled buffer and for termination after each wake, so one set event can serve both.
    c->threads[j]->ops->requestTermination(c->threads[j], 0, 0);
    c->slots[j].bufferEvent->ops->set(c->slots[j].bufferEvent, 0);
  }
  if (started > 0 && hkWait(mainCtx, started, reinterpret_cast<void* const*>(c->doneEvents), nullptr, 1, 0) != 0) {
    // The workers may still run: destroying their threads below waits for them.
    if (result == ZCT_OK) result = ZCT_FAILED;
  }
  job->endPointer = c->result;
  bool workerFailed = false;
  for (int32_t j = 0; j < started; j++) {
    job->workerTime += c->slots[j].time;
    // The first failed worker in slot order decides the result, replacing a code set by the main
    // thread.
    if (!workerFailed && c->slots[j].status != 0) {
      workerFailed = true;
      result = MapWorkerStatus(c->slots[j].status);
    }
  }

  // Threads go first, because they use the events, and the pool goes last, because it holds the
  // slots and jump buffers.
  for (int32_t j = 0; j < started; j++) c->threads[j]->ops->destroy(c->threads[j]);
  for (int32_t j = 0; j < count; j++) {
    Slot* s = &c->slots[j];
    s->flags = 0;
    if (s->bufferEvent) s->bufferEvent->ops->destroy(s->bufferEvent);
    if (c->doneEvents[j]) c->doneEvents[j]->ops->destroy(c->doneEvents[j]);
  }
  if (c->mainEvent) c->mainEvent->ops->destroy(c->mainEvent);
  pool->ops->destroy(pool);
  zlinalgBlasSerialEnd();
  return result;
}

}  // extern "C"
