// The empirical (sandwich) covariance A B A, with the small-sample
// correction of Morel, Bokossa and Neerchal when the MBN request is given.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "covariance/tvl_matstats.h"
#include "state/tvl_requests.h"
#include "qor/gcb.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/linalg/svd.h"
#include "qor/runtime/pool_handlers.h"
#include "state/tvl_state.h"

int32_t tvlmbn(TvlProcState* s, const double* A, double* B, int64_t n, double* work, double nObs, double nSub) {
  MemPool* pool = qorGcb()->sessionPool;
  double* own = work ? nullptr : static_cast<double*>(vmalcp_handler(pool, n * n * 8 + 8, 0x3004));
  double* W = work ? work : own;
  const TvlMbnRequest* mbn = static_cast<const TvlMbnRequest*>(s->mbnSettings);
  if (!mbn) {
    zmxsss(A, B, (int32_t)n, W);
    if (own) vmfree_handler(pool, own, -1, 4);
    return 0;
  }
  const double k = s->method != TVL_METHOD_LAPLACE ? (double)s->rank : (double)n;
  double c = 1;
  if (mbn->sampleFactor) {
    if (nObs != nSub) {
      if (nSub > 1 && nObs > k) c = ((nObs - 1) / (nSub - 1)) * (nSub / (nObs - k));
    } else if (nSub > k) {
      c = nSub / (nSub - k);
    }
  }
  const double d = mbn->deltaBound;
  const double delta = nSub > (1 + d) * k ? k / (nSub - k) : 1 / d;
  double kStar = k;
  if (nSub < k) {
    // The rank of A B from its singular values: the dense product, then V,
    // the values and the decomposition's row work.
    double* area = static_cast<double*>(vmalcp_handler(pool, (2 * n * n + 2 * n) * 8, 0x3006));
    double* AB = area;
    double* V = AB + n * n;
    double* values = V + n * n;
    double* rv1 = values + n;
    for (int64_t i = 0; i < n; i++)
      for (int64_t j = 0; j < n; j++) {
        double sum = 0;
        for (int64_t l = 0; l < n; l++) {
          const double a = i >= l ? A[i * (i + 1) / 2 + l] : A[l * (l + 1) / 2 + i];
          const double b = l >= j ? B[l * (l + 1) / 2 + j] : B[j * (j + 1) / 2 + l];
          sum += a * b;
        }
        AB[i * n + j] = sum;
      }
    const int32_t status = zsvd((int32_t)n, (int32_t)n, AB, V, values, rv1);
    int64_t rank = 0;
    for (int64_t i = 0; i < n; i++)
      if (std::fabs(values[i]) > (s->epsTol > 0 ? s->epsTol : s->singular)) rank++;
    vmfree_handler(pool, area, -1, 4);
    if (status != 0) {
      if (own) vmfree_handler(pool, own, -1, 4);
      return 30;
    }
    kStar = (double)rank;
  }
  // A B without any singular value above the tolerance leaves only the floor.
  const double phi = kStar > 0 ? std::max(mbn->phiFloor, zmxins(A, B, (int32_t)n) / kStar) : mbn->phiFloor;
  zmxsss(A, B, (int32_t)n, W);
  const int64_t packed = n * (n + 1) / 2;
  const double add = delta * phi;
  for (int64_t i = 0; i < packed; i++) B[i] = (c != 1 ? c * B[i] : B[i]) + add * A[i];
  if (own) vmfree_handler(pool, own, -1, 4);
  return 0;
}
