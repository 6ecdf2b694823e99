// The constructed-effect information record: one per model, shared by every
// effect with constructed components. It holds a snapshot of the model's
// crossproducts (for the numeric containment test) and a cache of the
// containment codes already computed.
#pragma once
#include <cstdint>

struct MemPool;

enum : int32_t { ZLEV_CONTAIN_UNKNOWN = -99 };

struct EftContainInfo {
  double* crossproducts;  // packed lower triangle of the model's n columns
  int32_t** cache;        // E rows of E codes; ZLEV_CONTAIN_UNKNOWN when not yet known
  MemPool* pool;          // of the record, its matrix and its cache
  int32_t columns;        // n
  int32_t effects;        // E
};
