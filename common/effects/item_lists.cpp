// Fixed-width item lists.
#include "qor/effects/item_lists.h"

#include <cstring>

#include "qor/runtime/step_output.h"

namespace {
const unsigned char* itemAt(const void* list, int32_t k, int32_t w) {
  return static_cast<const unsigned char*>(list) + static_cast<int64_t>(k) * w;
}

// Here c is how many items of the first list were matched. With c = 2, lists of 2 and 3 items give
// first-in-second, and lists of 3 and 2 give second-in-first. An empty first list has c == na ==
// 0, so it is contained in any longer list and equal to an empty one.
int32_t compareCode(int32_t c, int32_t na, int32_t nb) {
  if (c == na) return c < nb ? QOR_LIST_FIRST_IN_SECOND : QOR_LIST_EQUAL;
  return c < nb ? QOR_LIST_UNRELATED : QOR_LIST_SECOND_IN_FIRST;
}
}  // namespace

// Returns n when nothing matches, so callers test the result against the list length, as zlstcmp
// does.
int32_t zlstmem(const void* list, int32_t n, const void* item, int32_t w) {
  for (int32_t k = 0; k < n; k++)
    if (std::memcmp(itemAt(list, k, w), item, w) == 0) return k;
  return n;
}

int32_t zlstmul(const void* list, int32_t n, const void* item, int32_t w) {
  int32_t m = 0;
  for (int32_t k = 0; k < n; k++)
    if (std::memcmp(itemAt(list, k, w), item, w) == 0) m++;
  return m;
}

int32_t zlstcmp(const void* a, int32_t na, const void* b, int32_t nb, int32_t w) {
  int32_t c = 0;
  for (int32_t j = 0; j < na; j++)
    if (zlstmem(b, nb, itemAt(a, j, w), w) < nb) c++;
  return compareCode(c, na, nb);
}

// An item counts only when it occurs equally often in both lists: (A, A, B) against (A, B) matches
// B alone, so c = 1 and the lists are unrelated.
int32_t zlstcmpMul(const void* a, int32_t na, const void* b, int32_t nb, int32_t w) {
  int32_t c = 0;
  for (int32_t j = 0; j < na; j++) {
    const void* item = itemAt(a, j, w);
    if (zlstmul(a, na, item, w) == zlstmul(b, nb, item, w)) c++;
  }
  return compareCode(c, na, nb);
}

// Either output may be null, so a call can just count pairs. Repeated items pair with each other,
// up to na * nb pairs.
int32_t zlstjn(const void* a, int32_t na, int32_t* outA, const void* b, int32_t nb,
               int32_t* outB, int32_t w) {
  int32_t pairs = 0;
  for (int32_t j = 0; j < na; j++)
    for (int32_t k = 0; k < nb; k++)
      if (std::memcmp(itemAt(a, j, w), itemAt(b, k, w), w) == 0) {
        if (outA) outA[pairs] = j;
        if (outB) outB[pairs] = k;
        pairs++;
      }
  return pairs;
}

int32_t zlstmel(const void* names, int32_t n, const char* name, int32_t len) {
  for (int32_t k = 0; k < n; k++) {
    const char* text = nullptr;
    int64_t length = 0;
    // A name that cannot be fetched ends the search as not found.
    if (zgetnmr(names, k, &text, &length) != 0) break;
    if (length == len && std::memcmp(text, name, len) == 0) return k;
  }
  return n;
}
