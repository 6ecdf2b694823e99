// A small fixed set of host worker threads (extension "hkepdl") fed with work
// items; the caller waits until every item handed over is done.
#pragma once
#include <cstdint>

#include "qor/services/threads_types.h"

struct ThreadPuddle {
  HKPuddleExtension* extension;  // null when not loaded
  HKPuddle* puddle;              // null when not created
};

enum : int32_t { ZPUD_FATAL = 1 };  // zpudi flag: a failure ends the step

extern "C" {
// 0 done; 1 the extension did not load; 2 the puddle was not created.
int32_t zpudi(ThreadPuddle* puddle, int32_t threads, int32_t flags, HKPuddleRoutine routine);
void zpudenq(ThreadPuddle* puddle, void* item);
void zpudwt(ThreadPuddle* puddle);
void zpudt(ThreadPuddle* puddle);
}
