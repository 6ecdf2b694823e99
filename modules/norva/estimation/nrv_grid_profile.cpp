// Profiles of the objective over the stored grid: runs of equal parameter
// values (within a tolerance) each give one row with the smallest objective.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "estimation/nrv_loglik_plot.h"

namespace {

const double kSameValue = 1.110223024625157e-13;

inline bool missing(double v) { return std::isnan(v) || v == DBL_MAX; }

}  // namespace

// Sorts point indices in work (room for P) by parameter i, and by j within ties, then returns the
// row count. With j negative, points (value 1, objective 5), (1, 3), (2, 4) give rows 1, 3 and 2,
// 4.
int32_t nrvGridProfile(const double* grid, int32_t P, int32_t width, int32_t i, int32_t j, double* rows,
                       int32_t* work) {
  const int obj = width - 1;
  int32_t n = 0;
  // Points without an objective drop out here, so if none has one the result is 0 rows.
  for (int32_t p = 0; p < P; ++p)
    if (!missing(grid[(int64_t)p * width + obj])) work[n++] = p;
  auto value = [&](int32_t p, int32_t k) { return grid[(int64_t)p * width + k]; };
  std::sort(work, work + n, [&](int32_t a, int32_t b) { return value(a, i) < value(b, i); });
  int32_t count = 0;
  for (int32_t a = 0; a < n;) {
    // The tolerance is measured from the run's first, smallest value, so small differences cannot
    // chain into a longer run.
    const double first = value(work[a], i);
    int32_t b = a;
    while (b < n && std::fabs(value(work[b], i) - first) < kSameValue) ++b;
    if (j < 0) {
      double best = value(work[a], obj);
      for (int32_t k = a + 1; k < b; ++k) best = std::min(best, value(work[k], obj));
      // Rows keep a stride of 3 here too; the third cell stays unwritten.
      rows[3 * count] = first;
      rows[3 * count + 1] = best;
      ++count;
    } else {
      // Reorders only inside this run, so the outer order by i holds.
      std::sort(work + a, work + b, [&](int32_t x, int32_t y) { return value(x, j) < value(y, j); });
      for (int32_t c = a; c < b;) {
        const double fj = value(work[c], j);
        int32_t d = c;
        double best = value(work[c], obj);
        while (d < b && std::fabs(value(work[d], j) - fj) < kSameValue) best = std::min(best, value(work[d++], obj));
        rows[3 * count] = first;
        rows[3 * count + 1] = fj;
        rows[3 * count + 2] = best;
        ++count;
        c = d;
      }
    }
    a = b;
  }
  return count;
}
