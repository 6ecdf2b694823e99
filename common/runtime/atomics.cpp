// 64-bit atomic words and a lock-free stack shared by worker threads.
#include "qor/runtime/atomics.h"

extern "C" {

int64_t hkAtomicInit(int64_t* word, int64_t value) {
  __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
  return 0;
}

int64_t hkAtomicDestroy(int64_t* word) {
  __atomic_store_n(word, 0, __ATOMIC_SEQ_CST);
  return 0;
}

int64_t hkAtomicSet(int64_t* word, int64_t expected, int64_t newValue) {
  return __atomic_compare_exchange_n(word, &expected, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
             ? 1
             : 0;
}

int64_t hkAtomicAdd(int64_t* word, int64_t n) { return __atomic_add_fetch(word, n, __ATOMIC_SEQ_CST); }
int64_t hkAtomicAnd(int64_t* word, int64_t mask) { return __atomic_and_fetch(word, mask, __ATOMIC_SEQ_CST); }
int64_t hkAtomicOr(int64_t* word, int64_t mask) { return __atomic_or_fetch(word, mask, __ATOMIC_SEQ_CST); }
int64_t hkAtomicGet(const int64_t* word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }

static inline uint64_t* linkOf(void* node, int64_t offset) {
  return reinterpret_cast<uint64_t*>(static_cast<char*>(node) + offset);
}

void hkAStackPush(uint64_t* head, void* node, int64_t linkOffset) {
  uint64_t* link = linkOf(node, linkOffset);
  for (;;) {
    uint64_t top = __atomic_load_n(head, __ATOMIC_ACQUIRE) & ~(uint64_t)1;
    __atomic_store_n(link, top, __ATOMIC_RELAXED);
    // Fails while a pop holds the lock bit, so the pop's view of the top stays valid.
    if (__atomic_compare_exchange_n(head, &top, reinterpret_cast<uint64_t>(node), false, __ATOMIC_RELEASE,
                                    __ATOMIC_RELAXED))
      return;
  }
}

void* hkAStackPop(uint64_t* head, int64_t linkOffset) {
  for (;;) {
    uint64_t top = __atomic_load_n(head, __ATOMIC_ACQUIRE) & ~(uint64_t)1;
    if (top == 0) return nullptr;
    if (!__atomic_compare_exchange_n(head, &top, top | 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      continue;
    void* node = reinterpret_cast<void*>(top);
    uint64_t next = __atomic_load_n(linkOf(node, linkOffset), __ATOMIC_RELAXED) & ~(uint64_t)1;
    __atomic_store_n(head, next, __ATOMIC_RELEASE);
    return node;
  }
}

}  // extern "C"
