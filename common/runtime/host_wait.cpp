// Waits on host synchronisation objects on behalf of a thread.
#include "qor/runtime/host_wait.h"

#include "qor/gcb.h"
#include "qor/services/threads_types.h"

extern "C" QorStatus hkWait(void* context, int64_t count, void* const* objects, int32_t* index,
                            int32_t waitAll, int32_t timeout) {
  // The handle is tested before use: without one, a null context ends in QOR_ST_WAIT_FAILURE,
  // while a context passed by the caller still reaches its own wait routine.
  HKHandle* h = Exported_HKHandle;
  if (!context || context == static_cast<void*>(h)) {
    context = h ? hkThreadCurrent(h) : nullptr;
    if (!context && h) context = h->mainThreadContext;
    if (!context) return QOR_ST_WAIT_FAILURE;
  }
  HKThread* ctx = static_cast<HKThread*>(context);
  return ctx->ops->wait(ctx, count, objects, index, (uint8_t)waitAll, timeout);
}
