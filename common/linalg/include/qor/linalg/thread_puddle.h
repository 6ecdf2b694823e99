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
// 0 done; 1 the extension did not load; 2 the puddle was not created. After a
// failure the record holds nothing (zpudt is not needed, and does nothing).
int32_t zpudi(ThreadPuddle* puddle, int32_t threads, int32_t flags, HKPuddleRoutine routine);
void zpudenq(ThreadPuddle* puddle, void* item);
void zpudwt(ThreadPuddle* puddle);
void zpudt(ThreadPuddle* puddle);
}

#ifdef __cplusplus
#include <algorithm>
#include <vector>

// The items shared out over at most threads puddle threads, each item to one
// routine call (routine(nullptr, &item)); in turn on the calling thread with
// one thread or one item, or when no puddle can be had.
template <class Item>
void zpudRunItems(std::vector<Item>& items, int32_t threads, HKPuddleRoutine routine) {
  ThreadPuddle puddle{};
  if (threads > 1 && items.size() > 1 &&
      zpudi(&puddle, (int32_t)std::min<int64_t>(threads, (int64_t)items.size()), 0, routine) == 0) {
    for (Item& t : items) zpudenq(&puddle, &t);
    zpudwt(&puddle);
    zpudt(&puddle);
  } else {
    for (Item& t : items) routine(nullptr, &t);
  }
}
#endif
