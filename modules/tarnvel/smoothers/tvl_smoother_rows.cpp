// The smoother columns of one point: the radial basis to every knot times
// Omega^(-1/2), or the B-spline basis times the P-spline's T; with the cache
// flag the rows of the observations are kept in the smoother-row member.
#include <cmath>
#include <cstring>

#include "state/tvl_stages.h"
#include "qor/effects/spline_knots.h"
#include "qor/gcb.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "random/tvl_random.h"
#include "smoothers/tvl_smooth_util.h"
#include "smoothers/tvl_smoothers.h"
#include "state/tvl_state.h"

namespace {

// On entry row holds the d coordinates of the point, on return the K columns. All basis values are
// therefore collected in c before the first column overwrites a coordinate.
void radialRow(TvlProcState* s, const TvlRSmooth* rs, double* row) {
  const int64_t K = rs->knotCount;
  const int32_t d = rs->dim;
  const double tol = tvlSmoothTol(s);
  const double p = rs->exponent - d / 2.0;
  const int32_t logFactor = !rs->noLog && d % 2 == 0;
  MemPool* pool = qorGcb()->sessionPool;
  double* c = static_cast<double*>(vmalcp_handler(pool, 8 * (K > 0 ? K : 1), 0x3004));
  if (!c) c = tvlSmoothDoubles(s, nullptr, K);  // ends the step
  for (int64_t k = 0; k < K; k++) {
    const double* knot = rs->knots + k * d;
    double r2 = 0;
    for (int32_t l = 0; l < d; l++) r2 += (row[l] - knot[l]) * (row[l] - knot[l]);
    c[k] = tvlRadialBasis(r2, p, logFactor, tol);
  }
  // c' T with T packed symmetric: row i of the triangle gives column i its
  // inner product with c[0 .. i] and adds c_i times itself to columns 0 .. i-1.
  const double* T = rs->transform;
  for (int64_t i = 0; i < K; i++) {
    const double* Ti = T + i * (i + 1) / 2;
    // Column i is assigned before later rows add to it, which also clears the old coordinate. With
    // K = 2, row[0] becomes c0 T00 and then gains c1 T10, while row[1] becomes c0 T10 + c1 T11.
    hzvxay11(row, Ti, i, c[i]);
    row[i] = hzvdot11(c, Ti, i + 1);
  }
  vmfree_handler(pool, c, -1, 4);
}

void psplineRow(const TvlPSpline* ps, double* row) {
  const int32_t p = ps->degree, nr = ps->columnCount;
  double* work = ps->basisWork;
  double* basis = work + 1;
  // Taken out first, since row[0] is both the input and the first output column.
  const double x = row[0];
  for (int32_t i = 0; i <= p; i++) basis[i] = 0;
  int32_t position = p;
  int32_t first = 0;
  if (zmaopb(p, ps->knotCount, &position, ps->knots, basis, work + p + 2, x, work + 2 * p + 3) != 0) {
    // When zmaopb reports failure the basis counts as zero, and the whole row comes out zero.
    for (int32_t i = 0; i <= p; i++) basis[i] = 0;
  } else {
    // Of all basis functions only p + 1 can be nonzero at x. With p = 3 and position 5 they are
    // numbers 2 to 5, which select the rows of the transform below.
    first = position - p;
  }
  work[0] = first;
  for (int32_t r = 0; r < nr; r++) row[r] = 0;
  for (int32_t i = 0; i <= p; i++) {
    const double b = basis[i];
    if (b == 0) continue;
    const double* t = ps->transform + (int64_t)(first + i) * nr;
    for (int32_t r = 0; r < nr; r++) row[r] += b * t[r];
  }
}

}  // namespace

int32_t tvlrsz(TvlProcState* s, int64_t observation, TvlRandomEffect* block, int32_t cached) {
  TvlSmoothInfo* info = s->smoothers;
  const bool radial = block->structure == TVL_COV_RSMOOTH;
  const int64_t width = radial ? block->radial->knotCount : block->pspline->columnCount;
  const int64_t firstColumn = radial ? block->radial->firstColumn : block->pspline->firstColumn;
  double* row = info->rowBuffer;
  void* file = s->utilFiles ? s->utilFiles->smootherRows : nullptr;
  // A byte offset, kept as a double. Observation 3 with 17 columns in total and firstColumn 10
  // starts at 3 * 136 + 80 = 488.
  const double position = (double)observation * 8.0 * (double)info->totalColumns + 8.0 * (double)firstColumn;
  if (cached) {
    if (!file || xcpntd(file, position) < 0) return 2;
    // Once the rows are cached the coordinates in the buffer are not used; the stored columns
    // replace them.
    if (s->utilFiles->rowsCached) return xcread(file, row, 8 * width) < 0 ? 2 : 0;
  }
  if (radial) radialRow(s, block->radial, row);
  else psplineRow(block->pspline, row);
  if (cached && (xcpntd(file, position) < 0 || xcwrite(file, row, 8 * width) < 0)) return 2;
  return 0;
}

int32_t tvlbspl(int32_t e, int32_t p, const double* knots, double* values, double x, double lo, double hi) {
  if (e < 0 || lo > hi) return 0;
  const double h = (hi - lo) / e;
  const int32_t n = e + p;
  MemPool* pool = qorGcb()->sessionPool;
  double* own = nullptr;
  if (!knots) {
    own = static_cast<double*>(vmalcp_handler(pool, 8 * (n > 0 ? n : 1), 0x3004));
    if (!own) qorOutOfMemory();
    for (int32_t i = 0; i < n; i++) own[i] = lo + (i - p) * h;
    knots = own;
  }
  for (int32_t i = 0; i < n; i++) values[i] = 0;
  int32_t count = 0;
  for (int32_t i = 0; i < n; i++)
    if (knots[i] <= x && x < knots[i] + h) {
      values[i] = 1;
      count = 1;
      break;
    }
  for (int32_t k = 1; k <= p; k++) {
    count = 0;
    // The pass works in place and needs the old right neighbour. values[0] is overwritten first,
    // so its old value is saved for the last entry, whose neighbour wraps around.
    const double first = values[0];
    for (int32_t l = 0; l < n; l++) {
      const double o = (x - knots[l]) / h;
      const double next = l == n - 1 ? first : values[l + 1];
      // With p = 1, two intervals on 0 to 2 and x = 0.5, the degree 0 values 0, 1, 0 become 0.5,
      // 0.5, 0 and the count is 2.
      values[l] = (values[l] * o + next * (k + 1 - o)) / k;
      if (values[l] > 0 && ++count == k + 1) break;
    }
  }
  if (own) vmfree_handler(pool, own, -1, 4);
  return count;
}
