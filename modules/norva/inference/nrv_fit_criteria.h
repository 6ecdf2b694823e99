// The criteria that summarize a fit: -2 log likelihood with its constant,
// AIC, AICC, HQIC, BIC, CAIC, and the likelihood ratio test against the
// model without random effects.
#pragma once
#include <cstdint>

struct NrvFitCriteria {
  double neg2LogLike;  // missing when the fit produced no objective
  double parms;        // d
  double aic, aicc, hqic, bic, caic;
};

struct NrvNullTest {
  double df, chiSq, probChiSq;
};

extern "C" {
// objective without the constant; n the effective observation count; d the
// parameters counted; m the subject count of BIC, HQIC and CAIC.
void nrvFitCriteria(double objective, int32_t n, double d, double m, NrvFitCriteria* out);
// nullObjective includes the constant, objective does not.
void nrvNullTest(double nullObjective, double objective, int32_t n, double df, NrvNullTest* out);
}
