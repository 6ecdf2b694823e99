// zarsort: a stable sort of fixed-size records in memory.
#include <cstring>
#include <algorithm>
#include <new>
#include <vector>

#include "core/host_services.h"

int32_t qorh_zarsort(void* records, int64_t count, int32_t size, int32_t (*compare)(const void*, const void*, void*),
                     void* context) {
  // Checked before the pointers, so an empty set of records may come with a null address.
  if (count <= 1) return 0;
  if (!records || size <= 0 || !compare) return 9999;
  char* base = static_cast<char*>(records);
  try {
    std::vector<char*> order((size_t)count);
    for (int64_t i = 0; i < count; i++) order[(size_t)i] = base + i * size;
    // Only pointers move here, and equal records keep their input order.
    std::stable_sort(order.begin(), order.end(),
                     [&](const char* a, const char* b) { return compare(a, b, context) < 0; });
    // Gathered in a second buffer, since copying in place would overwrite records not yet read.
    // Until the final copy the caller's records are unchanged, also when memory runs out.
    std::vector<char> sorted((size_t)(count * size));
    for (int64_t i = 0; i < count; i++) std::memcpy(sorted.data() + i * size, order[(size_t)i], (size_t)size);
    std::memcpy(base, sorted.data(), sorted.size());
  } catch (const std::bad_alloc&) {
    return 1016;
  }
  return 0;
}
