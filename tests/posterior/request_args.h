// The 34 arguments of the posterior-summary set-up with the Osk statements'
// defaults, so that a test names only what it changes.
#pragma once
#include <cmath>
#include <vector>

#include "qor/posterior/mcmc_summary.h"
#include "qor/status.h"

namespace posterior_test {

struct RequestArgs {
  const double* draws = nullptr;
  int64_t ndraws = 0;
  int32_t stats = 1, mcse = 0, acor = 0;
  double gewAlpha = NAN, gewFrac1 = NAN, gewFrac2 = NAN, hwSAlpha = NAN, hwEps = NAN, hwHAlpha = NAN;
  double rlQ = NAN, rlR = NAN;
  int64_t essMaxLag = 0;
  int32_t* acLags = nullptr;
  int32_t acLen = 0;
  int32_t pctl = 1;
  double* perc = nullptr;
  int32_t qlen = 0;
  double* eqtAlpha = nullptr;
  int32_t eqtLen = 0;
  int32_t pctlDef = 5;
  int32_t hpd = 1;
  double* hpdAlpha = nullptr;
  int32_t hpdLen = 0;
  int32_t ess = 0, minEss = 0, geweke = 0, heidel = 0, raftery = 0;
  double rlS = NAN, rlEps = NAN;
  int32_t gelman = 0;

  // Every diagnostic on at its defaults.
  RequestArgs& all() {
    mcse = acor = ess = geweke = heidel = raftery = 1;
    return *this;
  }
  int32_t setUp(McmcSummary** r) const {
    return zmcmssc(r, draws, ndraws, stats, mcse, acor, gewAlpha, gewFrac1, gewFrac2, hwSAlpha, hwEps, hwHAlpha,
                   rlQ, rlR, essMaxLag, acLags, acLen, pctl, perc, qlen, eqtAlpha, eqtLen, pctlDef, hpd, hpdAlpha,
                   hpdLen, ess, minEss, geweke, heidel, raftery, rlS, rlEps, gelman);
  }
};

}  // namespace posterior_test
