// The block size of the parallel dense routines, by thread count, storage and schedule.
#include "qor/numerics/la_dense.h"

namespace {

// Inclusive upper bounds on the order and the value up to each; the last value
// holds above every bound.
struct SizeRow {
  int bounds[6];
  // Entry i belongs to bounds[i]; entry count is the fallback, so a row uses one value more than
  // it has bounds.
  int values[7];
  int count;  // number of bounds
};

const SizeRow kOne[2] = {
    {{}, {1936}, 0},                          // LAPACK
    {{1500, 4000}, {464, 968, 1936}, 2},      // hybrid
};
// [thread class][storage][static]: classes 2, 3-4, 5-8, 9-16, 17+.
const SizeRow kMany[5][2][2] = {
    {{{{4000}, {320, 464}, 1}, {{1500, 4200, 10500}, {232, 464, 968, 1936}, 3}},
     {{{3000, 4500}, {272, 384, 464}, 2}, {{2000, 7000, 14000}, {232, 464, 968, 1936}, 3}}},
    {{{{4000, 8000}, {272, 320, 464}, 2}, {{2500, 3500, 15000}, {168, 232, 464, 968}, 3}},
     {{{5300, 8000}, {272, 384, 464}, 2}, {{1800, 4400, 15000}, {136, 232, 464, 968}, 3}}},
    {{{{6500, 8000}, {136, 168, 464}, 2}, {{1800, 3500, 4500, 7500, 19500}, {104, 136, 168, 232, 464, 968}, 5}},
     {{{4100, 9000}, {136, 168, 464}, 2}, {{2600, 7500, 20000}, {80, 232, 464, 968}, 3}}},
    {{{{4000, 7000, 12000}, {136, 168, 272, 464}, 3}, {{2000, 4200, 5000, 8200}, {80, 104, 168, 232, 464}, 4}},
     {{{4100, 5400, 8000, 15000, 18000}, {136, 168, 200, 272, 384, 464}, 5},
      {{3000, 5000, 9000}, {80, 168, 232, 464}, 3}}},
    {{{{2500, 4500, 9500}, {136, 168, 200, 232}, 3}, {{3000, 4500, 5000, 6500, 8200}, {80, 104, 136, 168, 232, 320}, 5}},
     {{{4500, 6900}, {136, 200, 232}, 2}, {{4200, 6500, 10000}, {80, 168, 232, 320}, 3}}},
};

// Bounds must ascend, because the first one that is >= n decides. In the one-thread hybrid row, n
// = 1500 gives 464, 1501 gives 968 and 4001 gives 1936.
int Lookup(const SizeRow& row, int n) {
  for (int i = 0; i < row.count; i++)
    if (n <= row.bounds[i]) return row.values[i];
  return row.values[row.count];
}

}  // namespace

extern "C" int LA_GetOptimalBlockSizeDenseChol(int n, int storage, LinearAlgebraEnv* env) {
  const int T = env ? env->threadCount : 1;
  const int hybrid = storage != 0 ? 1 : 0;
  int v;
  if (T <= 1) {
    v = Lookup(kOne[hybrid], n);
  } else {
    const int cls = T == 2 ? 0 : T <= 4 ? 1 : T <= 8 ? 2 : T <= 16 ? 3 : 4;
    // env cannot be null here, since a null one counts as one thread and took the branch above.
    const int st = env->staticSchedule == 1 ? 1 : 0;
    v = Lookup(kMany[cls][hybrid][st], n);
  }
  // A block never exceeds the order: n = 100 on one thread looks up 464 or 1936 but returns 100.
  return n < v ? n : v;
}

int64_t laHybridSize(int64_t n, int64_t nb) {
  // An out-of-range nb means a single block, so the result becomes n * n.
  if (nb < 1 || nb > n) nb = n;
  const int64_t p = n / nb, s = n % nb;
  // Full blocks on and below the diagonal, then the last block row's p pieces of nb * s, then its
  // s * s corner; diagonal blocks count as whole squares. For n = 10, nb = 4: 48 + 16 + 4 = 68.
  return nb * nb * p * (p + 1) / 2 + p * nb * s + s * s;
}
