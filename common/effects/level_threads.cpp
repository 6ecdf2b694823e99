// Worker threads of the level collection and of the effect levels. Without a
// threads record the collection and the effect levels run on the calling thread.
#include "levelize_internal.h"

extern "C" {

int32_t zlevrinit(LevelizeHandle* h, LevelizeReader*) {
  h->useThreads = 0;
  return 0;
}

int32_t zlevThreadsHaveWorkers(const LevelizeThreads* t) { return t ? 0 : 0; }

void zlevReleaseRetainedLookups(LevelizeHandle*) {}

int32_t ThreadInit(LevelizeHandle*) { return 0; }

int32_t zlevEffectLevelsThreaded(LevelizeHandle*, void*, double*, double*, double*) { return 1; }

void CleanupEThreads(LevelizeHandle*) {}

}  // extern "C"

extern "C" void zlevReleaseWorkers(LevelizeHandle*) {}
