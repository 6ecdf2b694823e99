// Order statistics at a list of positions by partial sort: linear scans serve
// the positions at the ends of the data, a three-way partition around a pivot
// value narrows every other position to a stretch that still holds it, and
// insertion sort finishes short stretches. Weights turn positions into
// targets on the cumulative scaled-weight scale; records travel with values.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "qor/posterior/sorting.h"

namespace {

// Tolerance of a target that meets a cumulative weight.
const double kWeightFuzz = 1.0000000000002274;

// Elements first to last, both included, that still hold the answers to positions firstPosition to
// lastPosition. offset is the scaled weight of the data ordered before the stretch. It cannot be
// derived from first, because Partition leaves copies of the pivot parked at both ends, so an
// index is not a rank.
struct PendingRange {
  int64_t first;
  int64_t last;
  double offset;
  int32_t firstPosition;
  int32_t lastPosition;
};

// State shared by the steps of one call. lower has two uses: it holds target k until position k is
// served and the answer afterwards, so a target must be read before Serve runs for it.
struct Data {
  int64_t n;
  double* x;
  double* w;       // or null
  double scale;    // n / W, 1 without weights
  char* records;   // or null
  int32_t recordLength;
  char* swapBuffer;
  const double* positions;
  double* lower;   // targets on entry
  double* upper;   // or null
};

// Moves value, weight and record together, so the three stay matched through every reordering. The
// early return also keeps memcpy from copying a record onto itself, which it does not allow.
inline void Swap(Data* d, int64_t i, int64_t j) {
  if (i == j) return;
  double t = d->x[i];
  d->x[i] = d->x[j];
  d->x[j] = t;
  if (d->w) {
    t = d->w[i];
    d->w[i] = d->w[j];
    d->w[j] = t;
  }
  if (d->records) {
    char* a = d->records + i * d->recordLength;
    char* b = d->records + j * d->recordLength;
    std::memcpy(d->swapBuffer, a, d->recordLength);
    std::memcpy(a, b, d->recordLength);
    std::memcpy(b, d->swapBuffer, d->recordLength);
  }
}

// Scaled weights add up to n, so weighted and unweighted targets share one scale. Weights 1, 2 and
// 3 have scale 3 / 6 and count as 0.5, 1 and 1.5.
inline double Weight(const Data* d, int64_t i) { return d->w ? d->scale * d->w[i] : 1.0; }

inline void Serve(Data* d, int32_t k, double lo, double hi) {
  d->lower[k] = lo;
  if (d->upper) d->upper[k] = hi;
}

// Returns one of its three arguments, so the pivot is a value that occurs in the stretch. (1, 5,
// 3) takes the first branch and gives 3.
inline double Median3(double a1, double a2, double a3) {
  if (a2 > a1) return a3 > a2 ? a2 : (a1 > a3 ? a1 : a3);
  return a2 > a3 ? a2 : (a1 < a3 ? a1 : a3);
}

// The pending-range stack: a fixed array that grows on the heap when a call
// with many positions needs more entries.
struct RangeStack {
  PendingRange local[66];
  PendingRange* items;
  int32_t capacity;
  int32_t count;
  bool failed;

  explicit RangeStack(int32_t fixedCapacity) : items(local), capacity(fixedCapacity), count(0), failed(false) {}
  ~RangeStack() {
    if (items != local) delete[] items;
  }
  // A failed allocation drops r and sets failed, which ends the main loop with an error. The old
  // array is released only if it came from the heap.
  void push(const PendingRange& r) {
    if (count == capacity) {
      PendingRange* grown = new (std::nothrow) PendingRange[2 * capacity];
      if (!grown) {
        failed = true;
        return;
      }
      std::memcpy(grown, items, sizeof(PendingRange) * count);
      if (items != local) delete[] items;
      items = grown;
      capacity *= 2;
    }
    items[count++] = r;
  }
};

// Stretches of 2 to 10 elements: insertion sort, then every position by its target.
void FinishSmall(Data* d, const PendingRange& r) {
  for (int64_t i = r.first + 1; i <= r.last; i++)
    for (int64_t k = i; k > r.first && d->x[k - 1] > d->x[k]; k--) Swap(d, k - 1, k);
  if (!d->w) {
    for (int32_t k = r.firstPosition; k <= r.lastPosition; k++) {
      // j is one past the index of the answer. With first 12, offset 10 and target 12, j is 2 + 12
      // = 14, so lower gets x[13] and upper x[14]. The clamps below keep j - 1 inside the stretch.
      int64_t j = (int64_t)std::ceil(d->lower[k] - r.offset) + r.first;
      if (j < r.first + 1) j = r.first + 1;
      if (j > r.last + 1) j = r.last + 1;
      const double lo = d->x[j - 1];
      Serve(d, k, lo, j <= r.last ? d->x[j] : lo);
    }
    return;
  }
  int32_t k = r.firstPosition;
  // passed is the scaled weight of the elements before i within the stretch. Targets ascend like
  // the positions, so one walk serves them all. With scaled weights 1.5, 0.5 and 1, offset 0 and
  // target 2, the second element finds rem 0.5 equal to its weight, and the answer is the second
  // and third values.
  double passed = 0;
  for (int64_t i = r.first; i <= r.last && k <= r.lastPosition; i++) {
    const double u = Weight(d, i);
    while (k <= r.lastPosition) {
      const double rem = d->lower[k] - r.offset - passed;
      if (u > rem) {
        Serve(d, k, d->x[i], d->x[i]);
      } else if (rem <= u * kWeightFuzz) {
        Serve(d, k, d->x[i], i < r.last ? d->x[i + 1] : d->x[i]);
      } else {
        break;
      }
      k++;
    }
    passed += u;
  }
  // Targets beyond the stretch's weight (rounding): its last element.
  for (; k <= r.lastPosition; k++) Serve(d, k, d->x[r.last], d->x[r.last]);
}

// One partition step of a stretch of 11 or more elements.
void Partition(Data* d, RangeStack* stack, const PendingRange& r) {
  const int64_t f = r.first, l = r.last, size = l - f + 1;
  double* x = d->x;
  double v;
  if (size <= 40) {
    v = Median3(x[f], x[f + size / 2], x[l]);
  } else {
    const int64_t e = size / 8, q = size / 4, m = f + size / 2;
    v = Median3(Median3(x[f], x[f + e], x[f + q]), Median3(x[m - e], x[m], x[m + e]),
                Median3(x[l - q], x[l - e], x[l]));
  }
  // While the scans run, [b, c] is the part not yet examined; copies of v are swapped out to the
  // two ends as they are met.
  int64_t a = f, b = f, c = l, e = l;
  for (;;) {
    while (b <= c && x[b] <= v) {
      if (x[b] == v) Swap(d, a++, b);
      b++;
    }
    while (c >= b && x[c] >= v) {
      if (x[c] == v) Swap(d, c, e--);
      c--;
    }
    if (b > c) break;
    Swap(d, b++, c--);
  }
  // [f, a) equal | [a, b) smaller | (c, e] greater | (e, l] equal
  const int64_t nLess = b - a, nGreater = e - c;
  if (nLess == 0 && nGreater == 0) {
    for (int32_t k = r.firstPosition; k <= r.lastPosition; k++) Serve(d, k, v, v);
    return;
  }
  // Without weights the shares are counts. With offset 10, 4 smaller and 3 equal elements, lessEnd
  // is 14 and equalEnd 17: targets up to 14 belong to the smaller part, those up to 17 to the
  // pivot, later ones to the greater part.
  double lessWeight = (double)nLess, equalWeight = (double)(size - nLess - nGreater);
  if (d->w) {
    lessWeight = 0;
    for (int64_t i = a; i < b; i++) lessWeight += d->w[i];
    double all = 0;
    for (int64_t i = f; i <= l; i++) all += d->w[i];
    double greaterWeight = 0;
    for (int64_t i = c + 1; i <= e; i++) greaterWeight += d->w[i];
    // Uses the raw lessWeight, so it must come before the next line scales that sum.
    equalWeight = d->scale * (all - lessWeight - greaterWeight);
    lessWeight *= d->scale;
  }
  const double lessEnd = r.offset + lessWeight;
  const double equalEnd = lessEnd + equalWeight;

  int32_t k = r.firstPosition;
  // Smaller part.
  int32_t smallFirst = k;
  while (k <= r.lastPosition && d->lower[k] <= lessEnd) k++;
  int32_t smallLast = k - 1;
  if (smallLast >= smallFirst) {
    // A target equal to lessEnd falls between the largest smaller value and v. Served here, it
    // never reaches the pushed stretch, which could not supply v as the upper value.
    double largest = -DBL_MAX;
    for (int64_t i = a; i < b; i++) largest = x[i] > largest ? x[i] : largest;
    while (smallLast >= smallFirst && d->lower[smallLast] == lessEnd) Serve(d, smallLast--, largest, v);
    if (smallLast >= smallFirst) {
      if (nLess == 1) {
        for (int32_t j = smallFirst; j <= smallLast; j++) Serve(d, j, x[a], x[a]);
      } else {
        stack->push(PendingRange{a, b - 1, r.offset, smallFirst, smallLast});
      }
    }
  }
  // Equal part.
  if (d->upper) {
    while (k <= r.lastPosition && d->lower[k] < equalEnd) Serve(d, k++, v, v);
    double smallest = v;
    bool found = false;
    while (k <= r.lastPosition && d->lower[k] <= equalEnd * (d->w ? kWeightFuzz : 1.0)) {
      if (!found) {
        if (nGreater > 0) {
          smallest = DBL_MAX;
          for (int64_t i = c + 1; i <= e; i++) smallest = x[i] < smallest ? x[i] : smallest;
        }
        found = true;
      }
      Serve(d, k++, v, smallest);
    }
  } else {
    while (k <= r.lastPosition && d->lower[k] <= equalEnd * (d->w ? kWeightFuzz : 1.0)) Serve(d, k++, v, v);
  }
  // Greater part.
  if (k <= r.lastPosition) {
    if (nGreater == 0) {
      // Rounding of weights only: nothing lies above the pivot here.
      for (; k <= r.lastPosition; k++) Serve(d, k, v, v);
    } else if (!d->upper && nGreater == 1) {
      for (; k <= r.lastPosition; k++) Serve(d, k, x[c + 1], x[c + 1]);
    } else {
      stack->push(PendingRange{c + 1, e, equalEnd, k, r.lastPosition});
    }
  }
}

// Returns 0 on success, -1 for bad arguments or a failed stack growth, and -2 when the weights sum
// to 1e-12 or less. positions must ascend and may repeat. values, weights and records are
// reordered in place and not put back.
int32_t QuantilesByPartialSort(int64_t n, double* values, double* weights, int32_t positionCount,
                               const double* positions, double* lower, double* upper, void* records,
                               int32_t recordLength, void* swapBuffer, bool singleCycle) {
  if (n < 1 || positionCount < 1 || !values || !positions || !lower) return -1;
  if (!(positions[0] >= -1)) return -1;
  for (int32_t k = 1; k < positionCount; k++)
    if (!(positions[k] >= positions[k - 1])) return -1;
  if (!weights && positions[positionCount - 1] > (double)(n - 1)) return -1;
  if (records && (recordLength <= 0 || !swapBuffer)) return -1;
  for (int32_t k = 0; k < positionCount; k++) lower[k] = positions[k] + 1;
  Data d{n, values, weights, 1.0, (char*)records, recordLength, (char*)swapBuffer, positions, lower, upper};
  if (weights) {
    double total = 0;
    for (int64_t i = 0; i < n; i++) total += weights[i];
    if (total <= 1e-12) return -2;
    d.scale = (double)n / total;
  }
  const int32_t recorded = singleCycle ? 66 : 32;
  RangeStack stack(recorded);
  const double top = (double)(n - 1);
  int32_t a = 0, b = positionCount - 1;

  if (!(positions[0] > 0 && positions[b] < top)) {
    int64_t L = 0, R = n - 1;
    // c and dd are the scaled weights already stripped from the front and the back. previousMax is
    // the value stripped last from the back, the upper neighbour of what remains.
    double c = 0, dd = 0, previousMax = 0;
    bool havePreviousMax = false;
    for (;;) {
      const bool low = positions[a] <= c && (!singleCycle || positions[a] <= 0);
      const bool high = positions[b] >= top - dd && (!singleCycle || positions[b] >= top);
      if (!low && !high) {
        if (singleCycle) {
          L = 0;
          R = n - 1;
          c = 0;
        }
        stack.push(PendingRange{L, R, c, a, b});
        break;
      }
      const int64_t scanFirst = singleCycle ? 0 : L, scanLast = singleCycle ? n - 1 : R;
      double mn = DBL_MAX, second = DBL_MAX, mx = -DBL_MAX, minCount = 0, maxCount = 0;
      for (int64_t i = scanFirst; i <= scanLast; i++) {
        const double xi = values[i];
        if (xi < mn) {
          second = mn;
          mn = xi;
        } else if (xi > mn && xi < second) {
          second = xi;
        }
        if (xi > mx) mx = xi;
      }
      for (int64_t i = scanFirst; i <= scanLast; i++) {
        if (values[i] == mn) minCount += Weight(&d, i);
        if (values[i] == mx) maxCount += Weight(&d, i);
      }
      if (mn == mx) {
        // Every remaining element is equal: it serves every open position.
        for (int32_t k = a; k <= b; k++)
          Serve(&d, k, mn, havePreviousMax && positions[k] >= top - dd ? previousMax : mn);
        return 0;
      }
      // In 3, 5, 5, 9 position 0 gets lower 3 and upper 5. In 3, 3, 5 minCount is 2, and both are
      // 3.
      if (low)
        for (; a <= b && positions[a] <= c; a++)
          Serve(&d, a, mn, (positions[a] < c || minCount > 1) ? mn : second);
      if (high)
        for (; b >= 0 && positions[b] >= top - dd; b--)
          Serve(&d, b, mx, (positions[b] >= top || !havePreviousMax) ? mx : previousMax);
      // Move the minimum copies to the front and the maximum copies to the back.
      if (low) {
        int64_t to = scanFirst;
        for (int64_t i = scanFirst; i <= scanLast; i++)
          if (values[i] == mn) Swap(&d, to++, i);
        if (!singleCycle) L = to;
        c += minCount;
      }
      if (high) {
        int64_t to = scanLast;
        for (int64_t i = scanLast; i >= (low ? (singleCycle ? 0 : L) : scanFirst); i--)
          if (values[i] == mx) Swap(&d, to--, i);
        if (!singleCycle) R = to;
        dd += maxCount;
        previousMax = mx;
        havePreviousMax = true;
      }
      // Serves further positions that fall on copies of the minimum. In 3, 3, 3, 5 c is now 3:
      // position 1 gets 3 and 3, position 2 gets 3 and 5.
      if (low)
        for (; a <= b && positions[a] + 1 <= c; a++) Serve(&d, a, mn, positions[a] + 2 > c ? second : mn);
      // With n 10 and two copies of the maximum, position 8 is served here. Without singleCycle,
      // position 7 equals top - dd in the next round and gets the new maximum with previousMax as
      // upper.
      if (high)
        for (; b >= a && positions[b] >= (double)n - dd; b--) Serve(&d, b, mx, mx);
      if (a > b) return 0;
      if (singleCycle) {
        stack.push(PendingRange{0, n - 1, 0.0, a, b});
        break;
      }
    }
  } else {
    stack.push(PendingRange{0, n - 1, 0.0, 0, positionCount - 1});
  }

  while (stack.count > 0 && !stack.failed) {
    // Copied out, because the pushes in Partition reuse this slot or replace the array. Each
    // stretch it pushes lacks at least the pivot, so the loop ends.
    const PendingRange r = stack.items[--stack.count];
    const int64_t size = r.last - r.first + 1;
    if (size == 1) {
      for (int32_t k = r.firstPosition; k <= r.lastPosition; k++) Serve(&d, k, values[r.first], values[r.first]);
    } else if (size <= 10) {
      FinishSmall(&d, r);
    } else {
      Partition(&d, &stack, r);
    }
  }
  return stack.failed ? -1 : 0;
}

}  // namespace

extern "C" {

// Strips extremes round by round for as long as an open position falls on one, and partitions what
// is left.
int32_t zqpsort(int64_t n, double* values, double* weights, int32_t positionCount, const double* positions,
                double* lower, double* upper, void* records, int32_t recordLength, void* swapBuffer) {
  return QuantilesByPartialSort(n, values, weights, positionCount, positions, lower, upper, records,
                                recordLength, swapBuffer, false);
}

// Scans for extremes at most once, then partitions the full data for the positions still open.
int32_t zqpsort_qornobs(int64_t n, double* values, double* weights, int32_t positionCount,
                        const double* positions, double* lower, double* upper, void* records,
                        int32_t recordLength, void* swapBuffer) {
  return QuantilesByPartialSort(n, values, weights, positionCount, positions, lower, upper, records,
                                recordLength, swapBuffer, true);
}

}  // extern "C"
