// The LA environment: memory pool, the thirty numbered parameters and the
// optional persistent worker pool of the parallel dense engine.
#pragma once
#include <cstdint>

#include "qor/hk_handle.h"
#include "qor/module_export.h"
#include "qor/services/threads_types.h"

struct LaWorkerContext;

// The work record handed to every pool worker: each claims the context whose
// index is (atomic add of 1 to *nextTask) - 1 and runs taskFunction on it.
struct LaPoolDispatch {
  int (*taskFunction)(LaWorkerContext* ctx);
  LaWorkerContext* tasks;  // workerCount contexts
  int64_t* nextTask;
};

struct LaThreadPool {
  HKPuddle* puddle;
  int32_t workerCount;  // threads of the environment when the pool was made (caller included)
  LaPoolDispatch* dispatch;
  HKPuddleExtension* extension;
};

struct LinearAlgebraEnv {
  HKPool* pool;
  HKJournal* journal;  // kept, never used
  int32_t intParam1;
  int32_t intParam7;
  int32_t threadCount;  // parameter 0
  int32_t intParam2;
  int32_t intParam6;
  int32_t intParam3;
  int32_t intParam4;
  int32_t intParam5;
  int32_t stopOnSingularPivot;  // parameter 8
  int32_t intParam9;
  int32_t intParam11;
  int32_t intParam10;
  int32_t intParam15;
  double dblParam12;
  double pivotTolerance;  // parameter 13
  int32_t intParam14;
  int32_t intParam16;
  int32_t intParam17;
  int32_t intParam18;
  int32_t intParam19;
  double dblParam20;
  double dblParam21;
  double dblParam22;
  int32_t staticSchedule;  // parameter 23
  int32_t intParam24;
  char charParam25;
  int32_t intParam26;
  int32_t intParam27;
  int32_t intParam28;
  LaThreadPool* threadPool;
  void* deviceHandle;  // never set in this system
  int32_t useDevice;   // parameter 29
  void* deviceOps;
};

extern "C" {
QOR_EXPORT LinearAlgebraEnv* LA_CreateLAEnv(HKPool* pool, HKJournal* journal, int* status);
QOR_EXPORT int LA_ResetLAEnvParams(LinearAlgebraEnv* env, HKPool* pool, HKJournal* journal);
QOR_EXPORT void LA_FreeLAEnv(LinearAlgebraEnv** envp);
QOR_EXPORT int LA_SetIntParam(LinearAlgebraEnv* env, int code, int value);
QOR_EXPORT int LA_GetIntParam(LinearAlgebraEnv* env, int code, int* value);
QOR_EXPORT int LA_SetDblParam(LinearAlgebraEnv* env, int code, double value);
QOR_EXPORT int LA_GetDblParam(LinearAlgebraEnv* env, int code, double* value);
QOR_EXPORT int LA_SetCharParam(LinearAlgebraEnv* env, int code, char value);
QOR_EXPORT int LA_GetCharParam(LinearAlgebraEnv* env, int code, char* value);
QOR_EXPORT int LA_MallocHost(void** p, int64_t size);
QOR_EXPORT int LA_FreeHost(void* p);
QOR_EXPORT int LA_MallocDevice(void** p, int64_t size);
QOR_EXPORT int LA_FreeDevice(void* p);
QOR_EXPORT int LA_SetupLAThreadPool(LinearAlgebraEnv* env);
QOR_EXPORT void LA_DestroyLAThreadPool(LinearAlgebraEnv* env);
QOR_EXPORT void CallbackLATPool(void* puddleArgument, void* dispatch);
}

// Memory of the environment's pool (null when the pool is missing or full).
void* laAlloc(LinearAlgebraEnv* env, int64_t bytes);
void laFree(LinearAlgebraEnv* env, void* block);
