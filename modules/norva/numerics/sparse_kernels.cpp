// Sorting and row kernels of the sparse symmetric package.
#include "sparse_kernels.h"

#include "qor/services.h"
#include "qor/status.h"

namespace zslu {

// Counts of 0 and 1 give a first gap of 0 and change nothing; a count of 5 gives gaps 2 and 1.
// Equal keys are never swapped with each other, yet a wider gap can carry one past the other, so
// their order is not kept.
void shellSort(int64_t* keys, int64_t count, double* values, double* second) {
  for (int64_t gap = count / 2; gap > 0; gap /= 2) {
    for (int64_t i = gap; i < count; i++) {
      for (int64_t j = i; j >= gap && keys[j - gap] > keys[j]; j -= gap) {
        int64_t t = keys[j];
        keys[j] = keys[j - gap];
        keys[j - gap] = t;
        if (values) {
          double v = values[j];
          values[j] = values[j - gap];
          values[j - gap] = v;
        }
        if (second) {
          double v = second[j];
          second[j] = second[j - gap];
          second[j - gap] = v;
        }
      }
    }
  }
}

double rowDot(const int64_t* F, const double* values, int64_t from, int64_t to, const double* x) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
  int64_t k = from;
  for (; k + 8 <= to; k += 8) {
    s0 += values[k] * x[F[k]];
    s1 += values[k + 1] * x[F[k + 1]];
    s2 += values[k + 2] * x[F[k + 2]];
    s3 += values[k + 3] * x[F[k + 3]];
    s4 += values[k + 4] * x[F[k + 4]];
    s5 += values[k + 5] * x[F[k + 5]];
    s6 += values[k + 6] * x[F[k + 6]];
    s7 += values[k + 7] * x[F[k + 7]];
  }
  // Fixed pairing settles the rounding: regrouping the sums can change the last bits of a result.
  // For from 5 and to 15, one block covers 5..12 and the loop below adds 13 and 14.
  double s = ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7));
  for (; k < to; k++) s += values[k] * x[F[k]];
  return s;
}

int64_t findInRow(const int64_t* F, int64_t row, int64_t target) {
  // The early stop relies on ascending indices: in a row 4, 7, 9 a search for 5 ends at 7 with -1.
  for (int64_t k = F[row]; k < F[row + 1]; k++) {
    if (F[k] >= target) return F[k] == target ? k : -1;
  }
  return -1;
}

}  // namespace zslu
