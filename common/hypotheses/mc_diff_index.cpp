// Position of the comparison of two levels in a request's comparison list.
#include "qor/hypotheses/mc_lines.h"

int32_t DiffIdx(const McRequest* r, int32_t i, int32_t j) {
  const int32_t k = r->estimateCount;
  switch (r->family) {
    case -5:
      return j;
    case -2:
    case -3:
    case -4: {
      const int32_t c = r->controlLevel;
      int32_t x;
      if (i == c && j != c)
        x = j;
      else if (j == c && i != c)
        x = i;
      else
        return -1;
      return x < c ? x : x - 1;
    }
    case -1: {
      if (i == j || i < 0 || j < 0 || i >= k || j >= k) return -1;
      const int32_t a = i < j ? i : j, b = i < j ? j : i;
      // Rows 0 .. a-1 hold k-1, k-2, ... pairs.
      return a * (2 * k - a - 1) / 2 + (b - a - 1);
    }
    default:
      return -1;
  }
}
