// Waits on host synchronisation objects on behalf of a thread.
#pragma once
#include <cstdint>
#include "qor/status.h"

extern "C" {
// context null (or the host-kernel handle itself): the calling thread's context,
// else the handle's main-thread context; 0x803FC009 when there is none.
// index (may be null) receives the 1-based object that ended a wait for any.
// timeout in milliseconds, 0 = none.
QorStatus hkWait(void* context, int64_t count, void* const* objects, int32_t* index, int32_t waitAll,
                 int32_t timeout);
}
