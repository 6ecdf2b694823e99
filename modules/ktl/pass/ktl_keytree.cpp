// Key trees over typed keys: a comparison per key kind on the shared
// height-balanced insertion.
#include "pass/ktl_keytree.h"

#include <cstring>

#include "qor/status.h"

namespace {

// Inserts nodes into a height-balanced tree in an order chosen by key kind: ztrebldT picks the
// comparison and passes it on with the key's offset, and the double comparisons read keys by
// memcpy, so they need no alignment.
double keyAt(const void* node, int offset) {
  double d;
  std::memcpy(&d, static_cast<const char*>(node) + offset, sizeof d);
  return d;
}

int byValue(double x, double y) { return x < y ? -1 : (x > y ? 1 : 0); }

int compareMissingFirst(const void* probe, const void* record, int, int offset) {
  const double x = keyAt(probe, offset), y = keyAt(record, offset);
  const int rx = qorMissingIndex(x), ry = qorMissingIndex(y);
  // Missing keys sort among themselves by index and ahead of numbers: missing against 5 gives -1,
  // 5 against missing gives 1.
  if (rx || ry) {
    if (!rx) return 1;
    if (!ry) return -1;
    return rx < ry ? -1 : (rx > ry ? 1 : 0);
  }
  return byValue(x, y);
}

int compareDouble(const void* probe, const void* record, int, int offset) {
  return byValue(keyAt(probe, offset), keyAt(record, offset));
}

}  // namespace

void* ztrebldT(TreNode** root, void* node, int32_t kind, int32_t keyOffset) {
  if (kind > 0) return ztrebdf(root, node, kind, keyOffset, ztrecc);
  return ztrebdf(root, node, 0, keyOffset, kind == KTL_KEY_MISSING_FIRST ? compareMissingFirst : compareDouble);
}
