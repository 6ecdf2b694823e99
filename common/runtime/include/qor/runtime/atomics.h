// 64-bit atomic words and a lock-free stack shared by worker threads.
#pragma once
#include <cstdint>

extern "C" {
int64_t hkAtomicInit(int64_t* word, int64_t value);
int64_t hkAtomicDestroy(int64_t* word);
// Compare-and-swap: 1 when new was stored (the word held expected), else 0.
int64_t hkAtomicSet(int64_t* word, int64_t expected, int64_t newValue);
// Each returns the value it stored.
int64_t hkAtomicAdd(int64_t* word, int64_t n);
int64_t hkAtomicAnd(int64_t* word, int64_t mask);
int64_t hkAtomicOr(int64_t* word, int64_t mask);
// Atomic read (for spin loops on words the others change).
int64_t hkAtomicGet(const int64_t* word);

// Stack head: address of the top node, 0 when empty; bit 0 is the pop lock.
// Nodes are at least 2-byte aligned and carry their link word at linkOffset.
void hkAStackPush(uint64_t* head, void* node, int64_t linkOffset);
void* hkAStackPop(uint64_t* head, int64_t linkOffset);
}
