/*
 * Turns a fit's objective into information criteria and a chi-square test against a null model.
 * One function adds the n * log(2 pi) constant, the other subtracts it, and both write missing
 * values when the objective is missing.
 */
#include "inference/nrv_fit_criteria.h"

#include <cfloat>
#include <cmath>

#include "qor/distributions/chisq_f_t.h"
#include "qor/status.h"

namespace {
const double kLog2Pi = 1.8378770664093453;
}

extern "C" void nrvFitCriteria(double objective, int32_t n, double d, double m, NrvFitCriteria* out) {
  double c = n * kLog2Pi;
  double ll = std::isnan(objective) ? qorMissing() : objective + c;
  out->neg2LogLike = ll;
  out->parms = d;
  // Too few observations for the small-sample correction: count d + 2.
  double nStar = n < d + 2 ? std::trunc(d + 2) : (double)n;
  double L = std::log(m);
  if (std::isnan(ll)) {
    out->aic = out->aicc = out->hqic = out->bic = out->caic = qorMissing();
    return;
  }
  out->aic = ll + 2 * d;
  // With n = 3 and d = 2, nStar is 4, the divisor is 1 and the penalty is 16.
  out->aicc = ll + 2 * d * nStar / (nStar - 1 - d);
  // log(L) needs m above 1; otherwise HQIC carries no penalty.
  out->hqic = L > 0 ? ll + 2 * d * std::log(L) : ll;
  out->bic = ll + d * L;
  out->caic = ll + d * (L + 1);
}

extern "C" void nrvNullTest(double nullObjective, double objective, int32_t n, double df, NrvNullTest* out) {
  out->df = df > 0 ? df : 0.0;
  if (std::isnan(objective) || std::fabs(objective) == DBL_MAX) {
    out->chiSq = out->probChiSq = qorMissing();
    return;
  }
  double chi = nullObjective - objective - n * kLog2Pi;
  // A negative or negligible gain counts as no improvement.
  if (chi < 1e-8) {
    out->chiSq = 0.0;
    out->probChiSq = 1.0;
    return;
  }
  out->chiSq = chi;
  out->probChiSq = out->df != 0.0 ? zpgx2((int64_t)out->df, chi) : 1.0;
}
