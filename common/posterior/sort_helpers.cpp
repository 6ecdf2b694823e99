// Quicksort with a companion array, its insertion sort, and the sort that
// removes repeats from a list of levels or percentiles.
#include "qor/posterior/sorting.h"

#include "qor/status.h"

namespace {

// Sorts doubles in ascending order, optionally moving a companion array along; a null companion is
// skipped throughout. zsdzqsrt splits around a median of three, keeps postponed stretches on a
// fixed stack and passes short ones to zsdzisrt, which places each element with zinsrt. Their
// bounds are inclusive. sortuniqued stands apart: it sorts a single list by itself and drops
// repeats.
inline void Exchange(double* values, double* companion, int64_t i, int64_t j) {
  double t = values[i];
  values[i] = values[j];
  values[j] = t;
  if (companion) {
    t = companion[i];
    companion[i] = companion[j];
    companion[j] = t;
  }
}

}  // namespace

extern "C" {

// Needs values[first] to values[i - 1] sorted. The element arrives by value because the shift
// overwrites slot i. The strict comparison leaves equal values in their order.
void zinsrt(double* values, double* companion, int64_t first, int64_t i, double value, double companionValue) {
  int64_t k = i - 1;
  while (k >= first && values[k] > value) {
    values[k + 1] = values[k];
    if (companion) companion[k + 1] = companion[k];
    k--;
  }
  values[k + 1] = value;
  if (companion) companion[k + 1] = companionValue;
}

void zsdzisrt(double* values, double* companion, int64_t first, int64_t last) {
  for (int64_t i = first + 1; i <= last; i++)
    zinsrt(values, companion, first, i, values[i], companion ? companion[i] : qorMissing());
}

int32_t zsdzqsrt(double* values, double* companion, int64_t first, int64_t last) {
  enum { kStack = 31 };
  int64_t stackFirst[kStack], stackLast[kStack];
  int depth = 0;
  if (last < first) return 0;
  for (;;) {
    if (last - first <= 7) {
      zsdzisrt(values, companion, first, last);
      if (depth == 0) return 0;
      depth--;
      first = stackFirst[depth];
      last = stackLast[depth];
      continue;
    }
    int64_t mid = (first + last) / 2;
    // These exchanges leave values[first + 1] <= values[first] <= values[last], with the pivot at
    // first. The outer two stop the scans below, which have no bounds test.
    Exchange(values, companion, first + 1, mid);
    if (values[first + 1] > values[last]) Exchange(values, companion, first + 1, last);
    if (values[first] > values[last]) Exchange(values, companion, first, last);
    if (values[first + 1] > values[first]) Exchange(values, companion, first + 1, first);
    const double v = values[first];
    const double vc = companion ? companion[first] : 0;
    int64_t i = first + 1, j = last;
    for (;;) {
      do i++; while (values[i] < v);
      do j--; while (values[j] > v);
      if (j < i) break;
      Exchange(values, companion, i, j);
    }
    values[first] = values[j];
    values[j] = v;
    if (companion) {
      companion[first] = companion[j];
      companion[j] = vc;
    }
    if (depth == kStack) return 1;
    // The larger side waits on the stack and the smaller is split next, so the stretch in hand at
    // least halves with each entry added.
    if (last - i + 1 >= j - first) {
      stackFirst[depth] = i;
      stackLast[depth] = last;
      last = j - 1;
    } else {
      stackFirst[depth] = first;
      stackLast[depth] = j - 1;
      first = i;
    }
    depth++;
  }
}

// Needs at least one value, as the first is kept untested. Returns the largest: 5, 1, 5, 3 becomes
// 1, 3, 5 with count 3 and result 5.
double sortuniqued(double* values, int32_t* count) {
  const int32_t n = *count;
  for (int32_t gap = n / 2; gap > 0; gap /= 2)
    for (int32_t i = gap; i < n; i++)
      for (int32_t j = i - gap; j >= 0 && values[j] > values[j + gap]; j -= gap) {
        double t = values[j];
        values[j] = values[j + gap];
        values[j + gap] = t;
      }
  int32_t kept = 1;
  for (int32_t i = 1; i < n; i++)
    if (values[i] > values[kept - 1]) values[kept++] = values[i];
  *count = kept;
  return values[kept - 1];
}

}  // extern "C"
