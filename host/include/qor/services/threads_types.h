// Threads, events, locks and thread contexts of the host-kernel handle, the
// host event blocks of wtforev/wtgwait, and the thread-puddle extension "hkepdl".
// Every object begins with its operation table.
#pragma once
#include <cstdint>
#include "qor/status.h"

struct HKEvent;
struct HKThread;
struct HKLock;
struct HKPuddle;
struct HKPuddleExtension;

enum : uint32_t {
  QOR_ST_WAIT_TIMEOUT = 0x803FC20Fu,  // a wait with a time-out ran out
};

// ---- events: created clear; set carries a status code; they stay set until reset.
struct HKEventOps {
  void (*destroy)(HKEvent* e);
  QorStatus (*reset)(HKEvent* e);
  QorStatus (*set)(HKEvent* e, QorStatus code);
  // 1 when set (code stored when non-null), else 0.
  int32_t (*test)(HKEvent* e, QorStatus* code);
};
struct HKEvent {
  const HKEventOps* ops;
};

// Attributes of hkEventCreate: all zero, or word 1 = a host event block (wtforev)
// that the new event is bound to.
struct HKEventAttributes {
  uint64_t reserved0;
  struct QorEventBlock* block;
  uint64_t reserved[2];
};

// ---- threads and thread contexts. The thread object of a worker is its context.
typedef int32_t (*HKThreadRoutine)(void* argument);
// Math-error hook: (argument, code) -> 2 asks to resume at the jump buffer.
typedef int32_t (*HKMathHook)(void* argument, int64_t code);

// One start record for every caller, filled by field name.
struct HKThreadStart {
  HKThreadRoutine routine;
  void* argument;
  HKEvent* endEvent;  // set with the routine's result when it returns; may be null
  uint32_t flags;     // 0x80000000 as the callers pass it
  uint32_t reserved;
};

// Wait flags (one byte): low nibble non-zero = wait for all; 0x10 = an interrupt
// of the waiting thread ends the wait with QOR_ST_INTERRUPTED.
enum : uint8_t { HK_WAIT_ALL = 0x01, HK_WAIT_INTERRUPTIBLE = 0x10 };

struct HKThreadOps {
  // Waits until the routine has returned, then frees the object. Not for contexts
  // the host made itself (main thread).
  void (*destroy)(HKThread* t);
  // Sets the state word to 1 and wakes the thread's waits.
  QorStatus (*requestTermination)(HKThread* t, int64_t r1, int64_t r2);
  // Wakes the thread's waits without changing anything.
  QorStatus (*signal)(HKThread* t);
  // Mode 0 sets the interrupt flag word to 1 and wakes interruptible waits; mode 1 clears it.
  QorStatus (*interrupt)(HKThread* t, int64_t mode, int64_t r);
  // Waits for count events; index (1-based) receives the event that ended a wait
  // for any. Time-out in milliseconds, 0 = none.
  QorStatus (*wait)(HKThread* ctx, int64_t count, void* const* objects, int32_t* index, uint8_t flags,
                    int32_t timeout);
  void* (*registerMathHook)(HKThread* ctx, HKMathHook hook, void* argument, int64_t r);
  QorStatus (*removeMathHook)(HKThread* ctx, void* registration);
  // Resumes at a sigsetjmp buffer (200 bytes, glibc sigjmp_buf) with the value.
  [[noreturn]] void (*resumeAtJump)(HKThread* ctx, void* jumpBuffer, int32_t value);
};

struct HKThread {
  const HKThreadOps* ops;  // 0x00
  uint32_t state;          // 0x08 1 = termination requested (read with hkThreadState)
  uint32_t interruptFlag;  // 0x0C read with hkThreadInterrupted
  uint64_t words[5];       // 0x10
  uint64_t entropy;        // 0x38 the record's eighth word: differs between threads
};
static_assert(sizeof(HKThread) == 64, "thread record of eight words");

// Flag words are written by other threads: read them atomically.
inline uint32_t hkThreadState(const HKThread* t) { return __atomic_load_n(&t->state, __ATOMIC_ACQUIRE); }
inline uint32_t hkThreadInterrupted(const HKThread* t) {
  return __atomic_load_n(&t->interruptFlag, __ATOMIC_ACQUIRE);
}

// ---- locks
struct HKLockOps {
  QorStatus (*lock)(HKLock* l, int64_t mode, int64_t wait);
  QorStatus (*unlock)(HKLock* l);
  void (*destroy)(HKLock* l);
};
struct HKLock {
  const HKLockOps* ops;
};
struct HKLockParams {
  uint64_t reserved[4];
};

// ---- host event blocks and wait lists (wtforev, wtgwait)
struct QorEventBlock {
  HKEvent* event;  // bound by hkEventCreate with attributes word 1 = this block
  uint64_t reserved[3];
};
struct QorWaitList {
  int64_t count;
  QorEventBlock* blocks[8];
};

// ---- the thread-puddle extension "hkepdl"
typedef void (*HKPuddleRoutine)(void* extensionPrivate, void* item);

// Creation record (104 bytes).
struct HKPuddleCreate {
  int64_t threads;        // 0x00
  int64_t threads2;       // 0x08
  int64_t one;            // 0x10
  HKPuddleRoutine routine;  // 0x18
  int64_t zero1;          // 0x20
  int64_t zero2;          // 0x28
  uint32_t flags;         // 0x30 0x80000000
  uint8_t reserved[104 - 0x34];
};
static_assert(sizeof(HKPuddleCreate) == 104, "puddle creation record is 104 bytes");

struct HKPuddleOps {
  // Queues one item; context, when non-null, is handed to the routine as its first argument.
  QorStatus (*enqueue)(HKPuddle* p, void* item, int64_t r1, int64_t r2, int64_t r3, void* context);
  // Sets the event once every item enqueued so far is done.
  QorStatus (*signalWhenIdle)(HKPuddle* p, HKEvent* event);
  QorStatus (*endOfWait)(HKPuddle* p);
  // Blocks until every item enqueued so far is done. With HK_PUDDLE_INTERRUPTIBLE
  // in flags an interrupt of the waiting thread ends the wait with QOR_ST_INTERRUPTED.
  QorStatus (*waitAll)(HKPuddle* p, int64_t r, uint32_t flags);
  // Drops the items not yet started and waits for the running ones. With
  // HK_PUDDLE_CANCEL_INTERRUPT the threads running items are interrupted first,
  // and their interrupt flags are cleared before they take another item.
  QorStatus (*cancel)(HKPuddle* p, int64_t r, uint32_t flags);
  // Finishes the queue and stops the workers.
  QorStatus (*shutdown)(HKPuddle* p, int64_t r1, int64_t r2, int64_t r3);
  void (*destroy)(HKPuddle* p);
  // The completion report of the last wait-all (which 0) or cancel (which 1): 0
  // when every item it waited for returned or was dropped by a cancel. A wait-all
  // ended by an interrupt reports the items still out; the cancel that follows
  // reports minus those it accounted for, so the two add up to 0.
  int64_t (*completionReport)(HKPuddle* p, int32_t which);
};
enum : uint32_t { HK_PUDDLE_INTERRUPTIBLE = 0x10000000u, HK_PUDDLE_CANCEL_INTERRUPT = 0xC0000000u };
struct HKPuddle {
  const HKPuddleOps* ops;
};

struct HKPuddleExtensionOps {
  void* reserved0;
  void* reserved1;
  void (*release)(HKPuddleExtension* x);  // slot 2
  HKPuddle* (*createPuddle)(HKPuddleExtension* x, const HKPuddleCreate* create, int64_t r1, int64_t r2);
};
struct HKPuddleExtension {
  const HKPuddleExtensionOps* ops;
};
