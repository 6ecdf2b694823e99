// One name out of the parser's packed name lists.
#include <cstring>

#include "qor/runtime/step_output.h"

// Block layout: +8 next block, +0x18 0-based index of the block's last name,
// names from +0x20 as a length byte followed by the bytes.
extern "C" int32_t zgetnmr(const void* list, int64_t index, const char** text, int64_t* length) {
  const uint8_t* block = static_cast<const uint8_t*>(list);
  int64_t first = 0;
  while (block) {
    int64_t last;
    std::memcpy(&last, block + 0x18, 8);
    if (index <= last) break;
    first = last + 1;
    const uint8_t* next;
    std::memcpy(&next, block + 8, sizeof next);
    block = next;
  }
  if (!block || index < first) return 1;
  const uint8_t* p = block + 0x20;
  for (int64_t k = first; k < index; k++) p += 1 + p[0];
  if (text) *text = reinterpret_cast<const char*>(p + 1);
  if (length) *length = p[0];
  return 0;
}
