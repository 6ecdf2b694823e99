// The host's threads, events, locks and thread contexts behind the host-kernel
// handle, on std::thread with one condition variable for every event wait.
#pragma once
#include "qor/hk_handle.h"
#include "qor/services/threads_types.h"

namespace qor::host {

// Fills the thread, event, lock and extension slots of the handle's operation
// table, makes the calling thread's context the handle's main-thread context and
// publishes "host.cpucount". Called once by the session for its handle.
void installThreadOps(HKHandleOps* ops, HKHandle* h);
// Releases what installThreadOps made for the handle (its main-thread context).
void uninstallThreadOps(HKHandle* h);

// Contexts for threads the host starts itself (puddle workers): made, bound to
// the calling thread, and freed by their owner.
HKThread* createHostContext();
void bindCurrentThread(HKThread* context);
void freeHostContext(HKThread* context);

// The context of the calling thread, or null when the host did not start it.
HKThread* currentThreadContext();

// Waits for events or threads (a thread counts as set once its routine has
// returned) on behalf of ctx (may be null: then no interrupt can end the wait).
QorStatus waitForObjects(HKThread* ctx, int64_t count, void* const* objects, int32_t* index,
                         uint8_t flags, int32_t timeout);

// Event creation without a handle (for the host's own use).
HKEvent* createEvent(const HKEventAttributes* attributes);

// Processors the host reports: at least 1.
int64_t hostCpuCount();

}  // namespace qor::host
