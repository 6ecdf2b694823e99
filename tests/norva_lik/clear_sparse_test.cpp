// Clearing the derivative areas of the whole equations: every element ends
// +0, and a page that holds only zeros is not written (it stays unmapped in
// a fresh area; here it is read-only, so a write would fault).
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "likelihood/nrv_lik_util.h"

namespace norva_lik_clear_sparse_test {

TEST(ClearSparse, ZeroesEverySetBitAndWritesNoZeroPage) {
  const long page = sysconf(_SC_PAGESIZE);
  ASSERT_EQ(page % (long)sizeof(double), 0);
  const int64_t perPage = page / (int64_t)sizeof(double);
  void* map = mmap(nullptr, (size_t)(4 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  // An area that starts inside the first page and ends inside the last, as
  // the pools hand them out.
  double* a = static_cast<double*>(map) + 2;
  const int64_t n = 4 * perPage - 5;
  a[0] = -0.0;                    // a set sign bit is not zero
  a[perPage] = std::nan("");      // the second page
  a[3 * perPage + 1] = 1e-300;    // the last page
  ASSERT_EQ(mprotect(static_cast<char*>(map) + 2 * page, (size_t)page, PROT_READ), 0);
  nrvClearSparse(a, n);
  for (int64_t e = 0; e < n; ++e) {
    uint64_t bits;
    std::memcpy(&bits, a + e, sizeof bits);
    ASSERT_EQ(bits, 0u) << e;
  }
  munmap(map, (size_t)(4 * page));
}

}  // namespace norva_lik_clear_sparse_test
