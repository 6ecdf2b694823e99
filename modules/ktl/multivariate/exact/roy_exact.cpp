// P(theta_max <= theta) of Roy's greatest root.
#include <cmath>
#include <cstdlib>

#include "multivariate/exact/ktl_exact.h"
#include "qor/distributions/incomplete_gamma_beta.h"

int32_t zprbroy(RoyRequest* rq) {
  if (!rq->checked) {
    if (rq->s < 1 || rq->m <= -1 || rq->n <= -1) return 2;
    if (rq->s > 30) return KTL_EXACT_TOO_MANY_ROOTS;
    rq->checked = 1;
  }
  const double theta = rq->theta;
  if (theta < 0 || theta > 1) return 2;
  if (theta == 0 || theta == 1) {
    rq->result = theta;
    return 0;
  }
  if (rq->s == 1) {
    double density = 0;
    return zibeta(&rq->result, &density, theta, rq->m + 1, rq->n + 1);
  }
  return KTL_SERIES_FAILED;
}
