// Likelihood-ratio limits of the covariance parameters, one parameter and
// side at a time, through the likelihood-ratio bound search. Every
// evaluation starts from the fitted state and the state is put back after
// it.
#include "covtest/tvl_covlimits.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "covariance/tvl_cov.h"
#include "state/tvl_cov_codes.h"
#include "covtest/tvl_covtest.h"
#include "params/tvl_transforms.h"
#include "fit/tvl_callbacks.h"
#include "laplace/tvl_lap_pl_multinomial.h"
#include "laplace/tvl_laplace.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/lr_bound_search.h"
#include "qor/status.h"
#include "random/tvl_random.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

extern "C" int32_t tvloptr(TvlProcState* state, int32_t method, int32_t keep);

namespace {

const double kBig = std::numeric_limits<double>::max();

struct LimitSearch {
  TvlProcState* s;
  CovLimitWork* w;
  const TvlCovSnapshot* snap;
  double unit;  // natural units per point unit of the parameter searched
};

// The factor between a parameter in natural units and in the point's
// scale-relative form (1 without a profiled scale).
double unitOf(const TvlProcState* s, int32_t parm) {
  if (s->scaleHandling != 2 || !s->profiledForm || !(s->currentScale > 0)) return 1.0;
  const TvlCovParm* p = s->covParmList;
  for (int32_t k = 0; p && k < parm; k++) p = p->next;
  if (!p || p->scaleKind == 0) return 1.0;
  return p->scaleKind == 1 ? s->currentScale : std::sqrt(s->currentScale);
}

// -2 log L with parameter u at x: the others refitted (profile) or at their
// estimates. Missing when it cannot be formed.
double objectiveAt(LimitSearch& l, double x) {
  TvlProcState* s = l.s;
  CovLimitWork* w = l.w;
  tvlCovSnapshotRestore(s, *l.snap);
  TvlParmBlock* pb = s->parmBlock;
  const int32_t at = w->offset + w->parm;
  // Profile limits are searched in the point's units, estimated limits in
  // natural units.
  if (!w->profile) x /= l.unit;
  pb->point[at] = x;
  s->covParmVector[w->parm] = x;
  double objective = qorMissing();
  if (s->method == TVL_METHOD_PL && s->distCode == 14) {
    // A multinomial pseudo-likelihood fit's last pseudo-model, the other
    // parameters refitted or held at their estimates.
    const int32_t c = (int32_t)s->covParmCount;
    std::string held(s->covParmMask ? std::string(s->covParmMask, (size_t)c) : std::string((size_t)c, '1'));
    if (w->profile) held[(size_t)w->parm] = '0';
    else held.assign((size_t)c, '0');
    double* theta = pb->point + w->offset;
    if (tvlMultinomialPlRefit(s, theta, held.c_str(), pb->lower + w->offset, pb->upper + w->offset, &objective) != 0)
      objective = qorMissing();
  } else if (w->profile) {
    pb->lower[at] = pb->upper[at] = x;
    if (s->covParmMask) s->covParmMask[w->parm] = '0';
    if (tvloptr(s, s->method, 1) == 0) {
      pb->point[at] = x;
      const int32_t rc = tvlCovRefitRun(s);
      if (rc >= 0 || rc == -5) objective = pb->objective;
    }
  } else if (s->nloBridge && tvlobj(s->nloBridge) == 0) {
    objective = pb->objective;
  }
  w->evaluations++;
  tvlCovSnapshotRestore(s, *l.snap);
  if (qorIsMissing(objective) || !(objective < kTvlFailedObjective)) return qorMissing();
  return objective;
}

void logLikelihood(double* value, int32_t* status, void* data, double x) {
  LimitSearch* l = static_cast<LimitSearch*>(data);
  const double f = objectiveAt(*l, x);
  *status = qorIsMissing(f) ? 33 : 0;
  *value = qorIsMissing(f) ? qorMissing() : -0.5 * f;
}

// One side of one parameter: the limit and the upper chi-square(1)
// probability of its statistic, or missing values.
void searchSide(LimitSearch& l, int32_t side, double out[2]) {
  TvlProcState* s = l.s;
  CovLimitWork* w = l.w;
  const TvlParmBlock* pb = s->parmBlock;
  const int32_t at = w->offset + w->parm;
  const double m = w->profile ? 1.0 : l.unit;
  const double e = l.snap->point[(size_t)at] * m;
  const double rawLo = l.snap->lower[(size_t)at], rawUp = l.snap->upper[(size_t)at];
  double lo = std::fabs(rawLo) < kBig ? rawLo * m : rawLo, up = std::fabs(rawUp) < kBig ? rawUp * m : rawUp;
  const TvlCovParm* p = s->covParmList;
  for (int32_t k = 0; p && k < w->parm; k++) p = p->next;
  if (p) tvlCovLimitRange(p->structCode, p->isVariance, p->block ? p->block->hasVariance : 0, &lo, &up);
  out[0] = out[1] = qorMissing();
  // An estimate on the searched bound is its own limit.
  const double end = side > 0 ? up : lo;
  if (std::fabs(end) < kBig && std::fabs(end - e) < 1e-12) {
    out[0] = e;
    out[1] = 1.0;
    return;
  }
  LikRatSearch r{};
  r.request = side > 0 ? LIKRAT_UPPER : LIKRAT_LOWER;
  r.initialStep = 1.0;
  r.tolerance = 1e-6;
  const bool hasLower = lo > -kBig, hasUpper = up < kBig;
  r.rangeType = hasLower && hasUpper ? LIKRAT_BOTH_LIMITS : hasLower ? LIKRAT_LOWER_LIMIT : LIKRAT_NO_LIMITS;
  r.lowerLimit = lo;
  r.upperLimit = up;
  r.skipLimits = 3;
  r.retry = 1;
  r.maximumKnown = 1;
  r.maximizer = e;
  r.maximum = -0.5 * w->optimum;
  r.drop = -0.5 * w->target;
  // The first trial lies a standard error away, else on the side of the
  // estimate whatever its sign.
  const double* asy = s->asyCov;
  // AsyCov is in natural units.
  const double sv = asy ? asy[(int64_t)w->parm * (w->parm + 1) / 2 + w->parm] * (w->profile ? 1 / (l.unit * l.unit) : 1.0)
                        : qorMissing();
  const bool usable = !qorIsMissing(sv) && sv > (s->singular > 0 ? s->singular : 1e-12);
  r.start = tvlCovLimitStart(e, sv, usable, side, lo, up);
  r.userData = &l;
  r.callback = logLikelihood;
  const int32_t rc = zlikrat(&r);
  (void)pb;
  if (rc != 0 && rc != LIKRAT_FLAT) return;
  double limit, value;
  if (side > 0) {
    const bool atBound = (r.outcome & LIKRAT_NO_UPPER_ROOT) != 0;
    limit = atBound ? up : r.upperRoot;
    value = atBound ? r.valueInsideUpper : r.upperRootValue;
  } else {
    const bool atBound = (r.outcome & LIKRAT_NO_LOWER_ROOT) != 0;
    limit = atBound ? lo : r.lowerRoot;
    value = atBound ? r.valueInsideLower : r.lowerRootValue;
  }
  if (qorIsMissing(limit) || std::isnan(limit) || qorIsMissing(value) || std::isnan(value)) return;
  if ((side > 0 && limit < e) || (side < 0 && limit > e)) return;
  // An at-bound end without a probe gets its value now.
  if (std::fabs(limit) >= kBig) return;
  const double statistic = -(w->optimum + 2 * value);
  out[0] = limit;
  out[1] = zpgx2(1, statistic);
}

}  // namespace

double tvlCovLimitStart(double e, double sv, bool usable, int32_t side, double lower, double upper) {
  double start = usable ? (side > 0 ? e + std::sqrt(sv) : e - std::sqrt(sv))
                 : e != 0 ? (side > 0 ? e + std::fabs(e) : e - std::fabs(e) / 2)
                          : (side > 0 ? e + 1e-4 : e - 1e-4);
  if (side > 0 && start > upper) start = (upper + e) / 2;
  if (side < 0 && start < lower) start = (e + lower) / 2;
  return start;
}

void tvlCovLimitRange(int32_t code, int32_t isVariance, int32_t blockHasVariance, double* lower, double* upper) {
  const double c = 0.9999989463287873;
  if (isVariance) return;
  const bool correlation = code == TVL_COV_AR || code == TVL_COV_ARH || code == 13 || code == 17 || code == 18 ||
                           code == 19 || code == 20 || code == 21 || (code == TVL_COV_TOEP && !blockHasVariance);
  if (!correlation) return;
  *lower = std::max(-c, *lower);
  *upper = std::min(c, *upper);
}

extern "C" int32_t tvlcovcl(TvlProcState* s, CovLimitWork* w) {
  const int32_t c = (int32_t)s->covParmCount;
  const double miss = qorMissing();
  for (int32_t i = 0; i < c; i++) {
    if (w->lower) w->lower[2 * i] = w->lower[2 * i + 1] = miss;
    if (w->upper) w->upper[2 * i] = w->upper[2 * i + 1] = miss;
  }
  const double alpha = s->covTestAlpha > 0 ? s->covTestAlpha : 0.05;
  if (!(1 - alpha < 0.9999999999999)) return 39;
  if (zqc(&w->target, 1 - alpha, 1.0) != 0 || !s->parmBlock || !s->covParmVector) return 39;
  // The searches evaluate in the fit's scale-relative form; the fitted
  // state is put back bit for bit at the end.
  TvlCovSnapshot fitted;
  tvlCovSnapshotTake(s, &fitted);
  if (s->scaleHandling == 2 && !s->profiledForm && s->currentScale > 0)
    tvlsth(s, (int32_t)(s->covParmCount + s->profiledParmCount), 'r', 1, s->currentScale);
  TvlCovSnapshot snap;
  tvlCovSnapshotTake(s, &snap);
  w->optimum = snap.objective;
  w->offset = s->fixedInPoint ? s->fixedInPointCount : 0;
  LimitSearch l{s, w, &snap, 1.0};
  for (int32_t u = 0; u < c && w->offset + u < s->parmBlock->parmCount; u++) {
    if (s->covParmMask && s->covParmMask[u] == '0') continue;
    w->parm = u;
    w->evaluations = 0;
    w->profile = (s->covTestClBits & (1 << 4)) != 0 ? 1 : 0;
    l.unit = unitOf(s, u);
    if (w->side <= 0 && w->lower) searchSide(l, -1, w->lower + 2 * u);
    if (w->side >= 0 && w->upper) searchSide(l, 1, w->upper + 2 * u);
  }
  if (!(s->method == TVL_METHOD_PL && s->distCode == 14)) tvloptr(s, s->method, 1);
  tvlCovSnapshotRestore(s, fitted);
  return 0;
}
