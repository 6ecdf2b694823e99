// Host event blocks and their waits (wtforev, wtgwait).
#include <cstring>

#include "core/host_services.h"
#include "threads/thread_ops.h"

// Clearing the block drops any earlier event link; block->event stays null until createEvent is
// given this block.
int32_t qorh_wtforev(QorEventBlock* block, QorWaitList* list) {
  if (!block || !list) return (int32_t)QOR_ST_INVALID_ARG;
  std::memset(block, 0, sizeof *block);
  std::memset(list, 0, sizeof *list);
  list->count = 1;
  list->blocks[0] = block;
  return 0;
}

int32_t qorh_wtgwait(int64_t, int64_t count, int64_t waitAll, QorWaitList* list) {
  // The local array holds 8 entries, hence the upper bound.
  if (!list || count < 1 || count > list->count || count > 8) return (int32_t)QOR_ST_INVALID_ARG;
  void* events[8];
  for (int64_t i = 0; i < count; ++i) {
    // A block without an event fails at once, since the wait below has no time limit.
    if (!list->blocks[i] || !list->blocks[i]->event) return (int32_t)QOR_ST_WAIT_FAILURE;
    events[i] = list->blocks[i]->event;
  }
  return (int32_t)qor::host::waitForObjects(qor::host::currentThreadContext(), count, events, nullptr,
                                            waitAll ? HK_WAIT_ALL : 0, 0);
}
