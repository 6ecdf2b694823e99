// In-place permutation of parallel arrays by cycle exchanges.
#include "qor/sparse/permutation.h"

#include <cstring>

#include "qor/services.h"
#include "qor/status.h"

namespace {

// Entries are complemented (-(p+1)) while unvisited and hold p+1 once visited.
inline int64_t decode(int64_t e) { return e < 0 ? -e - 1 : e; }

void restore(int64_t n, int64_t* p) {
  for (int64_t i = 0; i < n; i++) p[i] = decode(p[i]);
}

[[noreturn]] void badPermutation(const char* routine, int64_t n, int64_t* p, int64_t at, bool marked) {
  if (marked) restore(n, p);
  xebug("%s: permutation entry %lld at %lld is not a distinct index below %lld", routine,
        (long long)p[at], (long long)at, (long long)n);
  xexit(QOR_RC_ERROR, 0);
}

// Marks every entry unvisited, checking before any entry is used as an index
// that the array holds each of 0..n-1 exactly once. The mark of entry t is set
// when some entry points to t, so a second pointer to t is a repeat.
void markUnvisited(const char* routine, int64_t n, int64_t* p) {
  for (int64_t i = 0; i < n; i++)
    if (p[i] < 0 || p[i] >= n) badPermutation(routine, n, p, i, false);
  for (int64_t i = 0; i < n; i++) {
    const int64_t t = decode(p[i]);
    if (p[t] < 0) badPermutation(routine, n, p, i, true);
    p[t] = -p[t] - 1;
  }
}

inline void swapAt(int32_t count, void* const* arrays, int64_t i, int64_t j) {
  for (int32_t a = 0; a < count; a++) {
    uint64_t* w = static_cast<uint64_t*>(arrays[a]);
    const uint64_t t = w[i];
    w[i] = w[j];
    w[j] = t;
  }
}

}  // namespace

void zsmCheckPermutation(const char* routine, int64_t n, int64_t* p) {
  if (!p || n <= 1) return;
  markUnvisited(routine, n, p);
  restore(n, p);
}

void zsmPermute(const char* routine, int64_t n, int64_t* p, int32_t direction, int32_t count,
                void* const* arrays) {
  if (!p || n <= 1) return;
  markUnvisited(routine, n, p);
  if (direction == ZSM_PERMUTE_SCATTER) {
    for (int64_t i = 0; i < n; i++) {
      if (p[i] >= 0) continue;
      p[i] = -p[i];
      for (int64_t j = p[i] - 1; j != i; j = p[j] - 1) {
        swapAt(count, arrays, i, j);
        p[j] = -p[j];
      }
    }
  } else {
    for (int64_t i = 0; i < n; i++) {
      if (p[i] >= 0) continue;
      int64_t j = i;
      for (;;) {
        p[j] = -p[j];
        const int64_t next = p[j] - 1;
        if (p[next] >= 0) break;
        swapAt(count, arrays, j, next);
        j = next;
      }
    }
  }
  for (int64_t i = 0; i < n; i++) p[i] -= 1;
}
