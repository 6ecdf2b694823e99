// Sorting, in-place permutation and row kernels of the sparse symmetric package.
#include "sparse_kernels.h"

#include "qor/services.h"
#include "qor/status.h"

namespace zslu {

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

}  // namespace

void checkPermutation(const char* routine, int64_t n, int64_t* p) {
  if (!p || n <= 1) return;
  markUnvisited(routine, n, p);
  restore(n, p);
}

void scatterByPermutation(const char* routine, int64_t n, int64_t* p, double* v) {
  if (!p || n <= 1) return;
  markUnvisited(routine, n, p);
  for (int64_t i = 0; i < n; i++) {
    if (p[i] >= 0) continue;
    p[i] = -p[i];
    for (int64_t j = p[i] - 1; j != i; j = p[j] - 1) {
      double t = v[i];
      v[i] = v[j];
      v[j] = t;
      p[j] = -p[j];
    }
  }
  for (int64_t i = 0; i < n; i++) p[i] -= 1;
}

void gatherByPermutation(const char* routine, int64_t n, int64_t* p, double* v) {
  if (!p || n <= 1) return;
  markUnvisited(routine, n, p);
  for (int64_t i = 0; i < n; i++) {
    if (p[i] >= 0) continue;
    int64_t j = i;
    for (;;) {
      p[j] = -p[j];
      const int64_t next = p[j] - 1;
      if (p[next] >= 0) break;
      double t = v[j];
      v[j] = v[next];
      v[next] = t;
      j = next;
    }
  }
  for (int64_t i = 0; i < n; i++) p[i] -= 1;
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
  double s = ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7));
  for (; k < to; k++) s += values[k] * x[F[k]];
  return s;
}

int64_t findInRow(const int64_t* F, int64_t row, int64_t target) {
  for (int64_t k = F[row]; k < F[row + 1]; k++) {
    if (F[k] >= target) return F[k] == target ? k : -1;
  }
  return -1;
}

}  // namespace zslu
