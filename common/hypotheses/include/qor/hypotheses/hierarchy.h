// The containment hierarchy of all effects of a levelized model from their
// variable lists alone (polynomial components count as their continuous
// variables).
#pragma once
#include <cstdint>

struct LevelizeHandle;
struct MemPool;
struct HierarchyAllocator;

// The allocator's fourth operation allocates: (allocator, size, 0).
typedef void* (*HierarchyAllocFn)(HierarchyAllocator* allocator, int64_t size, int64_t flags);
struct HierarchyAllocator {
  HierarchyAllocFn* ops;
};

struct HierarchyRequest {
  LevelizeHandle* handle;
  MemPool* pool;                   // for the lists when usePool is set
  HierarchyAllocator* allocator;   // otherwise
  int32_t usePool;
  int32_t rule;                    // 2: effects without CLASS variables are unrelated
  int32_t selector;                // rule 0 gives results only with selector 3
  int32_t* containedByCounts;      // [E], zero on entry
  int32_t* containsCounts;         // [E], zero on entry
  int32_t** containingLists;       // [E], ascending
  int32_t** containedLists;        // [E], ascending
};

// One effect as the hierarchy compares it; a negative count marks a list rebuilt as a multiset.
struct HierarchyEntry {
  int32_t classCount;
  int32_t contCount;
  int32_t compCount;
  const int32_t* classVars;
  const int32_t* contVars;
  const int32_t* comps;
};

extern "C" {
// 0 on success (also when the rule and selector ask for nothing), -2 on failure.
int32_t zlevhier(HierarchyRequest* request);
int32_t levefc_all(int32_t i, int32_t j, const HierarchyEntry* entries);
int32_t levefc_class(int32_t i, int32_t j, const HierarchyEntry* entries);
}
