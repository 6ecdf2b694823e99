// OpenBLAS keeps one global thread count: the first threaded section saves it
// and sets 1, the last one to end puts it back.
#include "qor/linalg/blas_threads.h"

#include <cblas.h>

#include <atomic>

static std::atomic<int> gDepth{0};
static int gSaved = 1;

void zlinalgBlasSerialBegin() {
  if (gDepth.fetch_add(1) == 0) {
    gSaved = openblas_get_num_threads();
    openblas_set_num_threads(1);
  }
}

void zlinalgBlasSerialEnd() {
  if (gDepth.fetch_sub(1) == 1) openblas_set_num_threads(gSaved);
}

int zlinalgBlasThreadsLimit(int n) {
  const int had = openblas_get_num_threads();
  const int want = n < 1 ? 1 : n;
  if (want < had) openblas_set_num_threads(want);
  return had;
}

void zlinalgBlasThreadsRestore(int saved) {
  if (saved > 0 && openblas_get_num_threads() != saved) openblas_set_num_threads(saved);
}
