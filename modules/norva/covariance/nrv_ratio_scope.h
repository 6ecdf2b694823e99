// While the residual variance is profiled, the covariance routines build V
// and G on the ratio scale: the parameters tied to the residual variance are
// divided by it (variances) or by its root (standard deviations) for the
// duration (without the kinds, none is), and G is rebuilt from them. The destructor puts theta and the
// content and form of G back.
#pragma once
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include "covariance/nrv_gmatrix.h"
#include "state/nrv_context.h"

class NrvRatioScope {
 public:
  explicit NrvRatioScope(NrvContext* c) : c_(c) {
    const int32_t K = c->nCovParmsAll > c->nCovParms ? c->nCovParmsAll : c->nCovParms;
    if (c->theta && K > 0) theta_.assign(c->theta, c->theta + K);
    if (c->residualMethod >= 2 && c->theta && c->nCovParmsAll > c->nCovParms &&
        !std::isnan(c->theta[c->nCovParms])) {
      const double t = c->theta[c->nCovParms];
      for (int32_t k = 0; k < c->nCovParms; k++) {
        const int32_t kind = c->profileScale ? c->profileScale[k] : 0;
        if (kind == 1) c->theta[k] /= t;
        else if (kind == 2) c->theta[k] /= std::sqrt(t);
      }
    }
    const int32_t q = c->nColsZ;
    if (q != 0 && c->gMatrix) {
      const int64_t len = c->gDiagonal ? q : (int64_t)q * (q + 1) / 2;
      g_.assign(c->gMatrix, c->gMatrix + len);
      gForm_ = c->gMatrixForm;
      nrvg(c);
    }
  }
  ~NrvRatioScope() {
    // A step ending inside the scope unwinds after its end-of-task handler
    // has released the areas theta and G live in: nothing to put back.
    if (std::uncaught_exceptions() > 0) return;
    if (!theta_.empty()) std::memcpy(c_->theta, theta_.data(), sizeof(double) * theta_.size());
    if (!g_.empty()) {
      std::memcpy(c_->gMatrix, g_.data(), sizeof(double) * g_.size());
      c_->gMatrixForm = gForm_;
    }
  }
  NrvRatioScope(const NrvRatioScope&) = delete;
  NrvRatioScope& operator=(const NrvRatioScope&) = delete;

 private:
  NrvContext* c_;
  std::vector<double> theta_, g_;
  int32_t gForm_ = 0;
};
