// The LA environment record, its numbered parameters and the persistent worker pool.
#include "qor/numerics/la_env.h"

#include <cstring>

#include "qor/gcb.h"
#include "qor/numerics/la_status.h"
#include "qor/numerics/la_tasks.h"
#include "qor/runtime/atomics.h"

// A request for zero or fewer bytes returns null, just as a failed one does. Callers in this
// module clear the memory themselves where they need zeros.
void* laAlloc(LinearAlgebraEnv* env, int64_t bytes) {
  if (!env || !env->pool || bytes <= 0) return nullptr;
  return env->pool->ops->allocate(env->pool, bytes, 0);
}
void laFree(LinearAlgebraEnv* env, void* block) {
  if (env && env->pool && block) env->pool->ops->free(env->pool, block);
}

// Sets the parameters only; the memory pool, journal, thread pool and device handle are left as
// they are. With threadCount 1, work stays on the calling thread until parameter 0 is raised.
static void SetDefaults(LinearAlgebraEnv* e) {
  e->threadCount = 1;
  e->intParam1 = 1;
  e->intParam2 = 0;
  e->intParam3 = 0;
  e->intParam4 = 0;
  e->intParam5 = 0;
  e->intParam6 = 1;
  e->intParam7 = -1;
  e->stopOnSingularPivot = 0;
  e->intParam9 = 0;
  e->intParam10 = 0;
  e->intParam11 = 0;
  e->dblParam12 = 0.0;
  e->pivotTolerance = 1.053671212772351e-8;  // 2^-26.5
  e->intParam14 = 0;
  e->intParam15 = 1;
  e->intParam16 = 64;
  e->intParam17 = 4;
  e->intParam18 = 16;
  e->intParam19 = 0;
  e->dblParam20 = 1e-16;
  e->dblParam21 = 0.0;
  e->dblParam22 = 0.0;
  // The Cholesky driver takes the static schedule when this is 1 and more than one thread is in
  // use, and the dynamic one otherwise.
  e->staticSchedule = 1;
  e->intParam24 = -1;
  e->charParam25 = 'S';
  e->intParam26 = 1;
  e->intParam27 = 464;
  e->intParam28 = 64;
  e->useDevice = 0;
}

extern "C" {

LinearAlgebraEnv* LA_CreateLAEnv(HKPool* pool, HKJournal* journal, int* status) {
  if (!pool) {
    if (status) *status = LA_BAD_ARGUMENT;
    return nullptr;
  }
  LinearAlgebraEnv* e = static_cast<LinearAlgebraEnv*>(pool->ops->allocate(pool, sizeof(LinearAlgebraEnv), 0));
  if (!e) {
    if (status) *status = LA_NO_MEMORY;
    return nullptr;
  }
  // Clearing first leaves threadPool and deviceHandle null, which is how the code below recognizes
  // that there is no worker pool and no device.
  std::memset(e, 0, sizeof *e);
  e->pool = pool;
  e->journal = journal;
  SetDefaults(e);
  if (status) *status = LA_OK;
  return e;
}

int LA_ResetLAEnvParams(LinearAlgebraEnv* env, HKPool* pool, HKJournal* journal) {
  if (!env || !pool) return LA_BAD_ARGUMENT;
  env->pool = pool;
  env->journal = journal;
  SetDefaults(env);
  return LA_OK;
}

void LA_FreeLAEnv(LinearAlgebraEnv** envp) {
  // The environment itself must not be null, since its pool is read without a test.
  LinearAlgebraEnv* e = *envp;
  // The worker pool goes first, because its memory is returned through env->pool. That pointer is
  // then copied out, as it lives in the block about to be freed.
  LA_DestroyLAThreadPool(e);
  HKPool* pool = e->pool;
  pool->ops->free(pool, e);
  *envp = nullptr;
}

// The thread limit: "host.cpucorecount" when it exists and reads as a positive integer, else 1.
static int CoreLimit() {
  static const HKChar kName[] = U"host.cpucorecount";
  // The length counts characters without the terminator, 17 here.
  const int64_t len = (int64_t)(sizeof kName / sizeof kName[0]) - 1;
  HKHandle* h = Exported_HKHandle;
  // Only the low byte of the result is tested, so the upper bits do not matter.
  if (!h || !h->ops->nameValueExists || !(h->ops->nameValueExists(h, kName, len) & 0xFF)) return 1;
  int64_t v = 0, size = 8;
  if (hkNameValueGet(h, kName, len, HKNV_INT64, &v, &size) != 0 || v <= 0) return 1;
  // Clamped to the largest int, because a plain cast of a bigger count could turn negative.
  return v > 0x7FFFFFFF ? 0x7FFFFFFF : (int)v;
}

int LA_SetIntParam(LinearAlgebraEnv* env, int code, int v) {
  // The unsigned comparison rejects negative codes together with those above 29.
  if (!env || (unsigned)code > 29u) return LA_BAD_ARGUMENT;
  auto range = [](int x, int lo, int hi) { return x >= lo && x <= hi; };
  switch (code) {
    // The thread count is adjusted silently: with a limit of 8, a request for 12 stores 8 and a
    // request for 0 stores 1, both returning LA_OK. A caller who needs the real number has to read
    // it back.
    case 0: {
      int limit = CoreLimit();
      if (v < 0) return LA_BAD_ARGUMENT;
      if (v == 0) v = 1;
      env->threadCount = v < limit ? v : limit;
      return LA_OK;
    }
    case 1: if (!range(v, 0, 7)) return LA_BAD_ARGUMENT; env->intParam1 = v; return LA_OK;
    case 2: if (!range(v, 0, 1)) return LA_BAD_ARGUMENT; env->intParam2 = v; return LA_OK;
    case 3: if (!range(v, 0, 1)) return LA_BAD_ARGUMENT; env->intParam3 = v; return LA_OK;
    case 4: if (!range(v, 0, 1)) return LA_BAD_ARGUMENT; env->intParam4 = v; return LA_OK;
    case 5: if (v < 0) return LA_BAD_ARGUMENT; env->intParam5 = v; return LA_OK;
    case 6: if (v <= 0) return LA_BAD_ARGUMENT; env->intParam6 = v; return LA_OK;
    case 7: if (!range(v, -1, 4)) return LA_BAD_ARGUMENT; env->intParam7 = v; return LA_OK;
    case 8: if (!range(v, 0, 1)) return LA_BAD_ARGUMENT; env->stopOnSingularPivot = v; return LA_OK;
    case 9: if (!range(v, 0, 1)) return LA_BAD_ARGUMENT; env->intParam9 = v; return LA_OK;
    case 14: if (!range(v, 0, 1)) return LA_BAD_ARGUMENT; env->intParam14 = v; return LA_OK;
    case 15: if (!range(v, 0, 1)) return LA_BAD_ARGUMENT; env->intParam15 = v; return LA_OK;
    case 16: if (v < 0) return LA_BAD_ARGUMENT; env->intParam16 = v; return LA_OK;
    case 17: if (v <= 0) return LA_BAD_ARGUMENT; env->intParam17 = v; return LA_OK;
    case 18: if (v <= 0) return LA_BAD_ARGUMENT; env->intParam18 = v; return LA_OK;
    case 19: if (!range(v, 0, 2)) return LA_BAD_ARGUMENT; env->intParam19 = v; return LA_OK;
    case 23: if (!range(v, 0, 1)) return LA_BAD_ARGUMENT; env->staticSchedule = v; return LA_OK;
    case 24: if (v == 0) return LA_BAD_ARGUMENT; env->intParam24 = v; return LA_OK;
    case 26: if (v <= 0) return LA_BAD_ARGUMENT; env->intParam26 = v; return LA_OK;
    // Asking for the device when there is no handle switches the parameter off and reports
    // LA_NO_DEVICE, so the earlier setting is not kept. Values other than 0 and 1 change nothing.
    case 29:
      if (v == 0) { env->useDevice = 0; return LA_OK; }
      if (v == 1 && env->deviceHandle) { env->useDevice = 1; return LA_OK; }
      if (v == 1) { env->useDevice = 0; return LA_NO_DEVICE; }
      return LA_BAD_ARGUMENT;
    default:  // read-only or not an integer parameter: accepted, nothing stored
      return LA_OK;
  }
}

// Reads more codes than LA_SetIntParam stores: 10, 11, 27 and 28 can be read but not changed
// there. A code without an integer yields 0 and LA_OK, so the status does not reveal the mismatch.
int LA_GetIntParam(LinearAlgebraEnv* env, int code, int* value) {
  if (!env || !value || (unsigned)code > 29u) return LA_BAD_ARGUMENT;
  int v = 0;
  switch (code) {
    case 0: v = env->threadCount; break;
    case 1: v = env->intParam1; break;
    case 2: v = env->intParam2; break;
    case 3: v = env->intParam3; break;
    case 4: v = env->intParam4; break;
    case 5: v = env->intParam5; break;
    case 6: v = env->intParam6; break;
    case 7: v = env->intParam7; break;
    case 8: v = env->stopOnSingularPivot; break;
    case 9: v = env->intParam9; break;
    case 10: v = env->intParam10; break;
    case 11: v = env->intParam11; break;
    case 14: v = env->intParam14; break;
    case 15: v = env->intParam15; break;
    case 16: v = env->intParam16; break;
    case 17: v = env->intParam17; break;
    case 18: v = env->intParam18; break;
    case 19: v = env->intParam19; break;
    case 23: v = env->staticSchedule; break;
    case 24: v = env->intParam24; break;
    case 26: v = env->intParam26; break;
    case 27: v = env->intParam27; break;
    case 28: v = env->intParam28; break;
    case 29: v = env->useDevice; break;
    default: v = 0; break;  // 12, 13, 20, 21, 22, 25 hold no integer
  }
  *value = v;
  return LA_OK;
}

int LA_SetDblParam(LinearAlgebraEnv* env, int code, double value) {
  if (!env || (unsigned)code > 29u) return LA_BAD_ARGUMENT;
  // Only these two codes can be written; other codes up to 29 return LA_OK and store nothing,
  // including 12, 21 and 22, which can be read.
  if (code == 13 || code == 20) {
    // The negated form turns away NaN along with negative values.
    if (!(value >= 0.0)) return LA_BAD_ARGUMENT;
    (code == 13 ? env->pivotTolerance : env->dblParam20) = value;
  }
  return LA_OK;
}

int LA_GetDblParam(LinearAlgebraEnv* env, int code, double* value) {
  if (!env || !value || (unsigned)code > 29u) return LA_BAD_ARGUMENT;
  switch (code) {
    case 12: *value = env->dblParam12; break;
    case 13: *value = env->pivotTolerance; break;
    case 20: *value = env->dblParam20; break;
    case 21: *value = env->dblParam21; break;
    case 22: *value = env->dblParam22; break;
    default: *value = 0.0; break;
  }
  return LA_OK;
}

int LA_SetCharParam(LinearAlgebraEnv* env, int code, char value) {
  if (!env || (unsigned)code > 29u) return LA_BAD_ARGUMENT;
  // As with the other setters, a code of another kind is accepted and ignored; only code 25 has
  // its value checked.
  if (code == 25) {
    if (value != 'S' && value != 'L') return LA_BAD_ARGUMENT;
    env->charParam25 = value;
  }
  return LA_OK;
}

int LA_GetCharParam(LinearAlgebraEnv* env, int code, char* value) {
  if (!env || !value || (unsigned)code > 29u) return LA_BAD_ARGUMENT;
  *value = code == 25 ? env->charParam25 : '\0';
  return LA_OK;
}

// The four memory calls do no work: they report LA_NO_DEVICE and leave the output pointer
// unwritten, so callers must go by the status.
int LA_MallocHost(void**, int64_t) { return LA_NO_DEVICE; }
int LA_FreeHost(void*) { return LA_NO_DEVICE; }
int LA_MallocDevice(void**, int64_t) { return LA_NO_DEVICE; }
int LA_FreeDevice(void*) { return LA_NO_DEVICE; }

// Entry point of the pool's threads. Each call claims one context through the shared counter, so
// no two calls of a round run the same one.
void CallbackLATPool(void*, void* item) {
  LaPoolDispatch* d = static_cast<LaPoolDispatch*>(item);
  // The addition yields the new value, so 1 is taken off to get the claimed index. It is not
  // checked against a bound: the callback must run no more often than there are contexts filled
  // in.
  int64_t i = hkAtomicAdd(d->nextTask, 1) - 1;
  d->taskFunction(&d->tasks[i]);
}

// Creates the worker pool once, sized by the current thread count. With one thread, or with a pool
// in place, it returns LA_OK and does nothing, so a later change of threadCount takes effect only
// after LA_DestroyLAThreadPool.
int LA_SetupLAThreadPool(LinearAlgebraEnv* env) {
  if (!env) return LA_BAD_ARGUMENT;
  int n = env->threadCount;
  if (n <= 1 || env->threadPool) return LA_OK;
  static const HKChar kName[] = U"hkepdl";
  void* word = nullptr;
  HKPuddleExtension* x =
      Exported_HKHandle ? static_cast<HKPuddleExtension*>(hkExtensionLoad(Exported_HKHandle, kName, 6, 0, &word))
                        : nullptr;
  LaPoolDispatch* d = static_cast<LaPoolDispatch*>(laAlloc(env, sizeof(LaPoolDispatch)));
  LaWorkerContext* tasks = static_cast<LaWorkerContext*>(laAlloc(env, (int64_t)n * sizeof(LaWorkerContext)));
  LaThreadPool* tp = static_cast<LaThreadPool*>(laAlloc(env, sizeof(LaThreadPool)));
  HKPuddle* puddle = nullptr;
  // Any missing piece skips the creation and leaves puddle null, so all failures share the cleanup
  // below.
  if (x && d && tasks && tp) {
    std::memset(d, 0, sizeof *d);
    std::memset(tasks, 0, (size_t)n * sizeof(LaWorkerContext));
    d->tasks = tasks;
    HKPuddleCreate create;
    std::memset(&create, 0, sizeof create);
    // One thread fewer than n, because the caller of a parallel run works on the last context
    // itself. With n = 4 the pool gets 3 threads.
    create.threads = n - 1;
    create.threads2 = n - 1;
    create.one = 1;
    create.routine = CallbackLATPool;
    create.flags = 0x80000000u;
    puddle = x->ops->createPuddle(x, &create, 0, 0);
  }
  if (!puddle) {
    // Some of these may be null at this point, which laFree ignores.
    laFree(env, d);
    laFree(env, tasks);
    laFree(env, tp);
    if (x) x->ops->release(x);
    env->threadPool = nullptr;
    return LA_NO_MEMORY;
  }
  tp->puddle = puddle;
  // Counts the caller too, so it is one more than the threads the pool was created with.
  tp->workerCount = n;
  tp->dispatch = d;
  tp->extension = x;
  env->threadPool = tp;
  return LA_OK;
}

// Does nothing without a pool, so it may be called twice or on an environment that never had one.
void LA_DestroyLAThreadPool(LinearAlgebraEnv* env) {
  if (!env || !env->threadPool) return;
  LaThreadPool* tp = env->threadPool;
  // The threads' pool is destroyed before the dispatch record and contexts that its callback
  // reads, and before the extension that created it is released.
  tp->puddle->ops->destroy(tp->puddle);
  // The contexts are freed ahead of the dispatch record, since the pointer to them is stored
  // there.
  laFree(env, tp->dispatch->tasks);
  laFree(env, tp->dispatch);
  tp->extension->ops->release(tp->extension);
  laFree(env, tp);
  // Cleared so that LA_SetupLAThreadPool can build a new pool later.
  env->threadPool = nullptr;
}

}  // extern "C"
