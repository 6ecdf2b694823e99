// The prediction at one plot point: the design row of the point the handle
// holds, the predicted value with the limits of the mean and of an
// individual, on the link or the mean scale, for univariate responses, the
// cumulative and generalized-logit multinomial models, offsets and
// least-squares fits.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "effectplot/effectplot.h"
#include "estimate/osk_sampler.h"
#include "inference/osk_links.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/normal.h"
#include "qor/effects/levelize.h"
#include "qor/effects/levelize_handle.h"
#include "qor/hypotheses/estimability.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/status.h"

namespace {

const double kVarianceFloor = 1.110223024625157e-13;
const double kDefaultTolerance = 1.110223024625157e-12;

// Missing values are NaN, the one value unequal to itself, so this test stops working in builds
// that let the compiler assume there are no NaNs.
bool present(double d) { return d == d; }

// Quadratic forms near zero: a tiny negative value is 0, a clearly negative
// one (or one at or below minus the tolerance) is missing.
double varianceRule(double v, double tolerance) {
  if (!present(v)) return v;
  if (v <= -tolerance) return qorMissing();
  // With the default tolerance of 1.11e-12, a value of -5e-13 passes the line above but lies below
  // -1.11e-13 and becomes missing, while -5e-14 becomes 0. Callers take the square root of a
  // present result, so it must never be negative.
  if (v < 0) return v > -kVarianceFloor ? 0.0 : qorMissing();
  return v;
}

double tolerance(const OskContext* b, int32_t k) {
  const double t = b->stores ? b->stores->tolerances[k] : 0;
  // A zero, negative or NaN entry fails the comparison and falls back to the default, as does a
  // context without stores.
  return t > 0 ? t : kDefaultTolerance;
}

void allMissing(ObsStatRecord* o) {
  o->predicted = o->residual = o->lclm = o->uclm = o->lcl = o->ucl = o->student = qorMissing();
}

// A row over the model's columns (or its parameters) checked against H;
// rows longer than the model's columns are not checked.
bool estimable(OskContext* b, EffectPlotVars* v, double* row, int32_t n) {
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  const OskHermite* H = oskHermite(ms);
  // The generalized-logit caller passes a row over all p parameters; with p = 8 and 4 columns the
  // lengths differ and the row counts as estimable. A model without H passes as well.
  if (!H || !H->matrix || n != v->model->columnCount) return true;
  LMatrix one{v->model, 1, row};
  int32_t flag = 0;
  zlevcke(&one, reinterpret_cast<const EstimabilityH*>(H), &flag, tolerance(b, 6));
  if (flag == 0) return true;
  v->nonEstimableSeen = 1;
  return false;
}

// Predictions per unit of offset: the offset o comes off the link scale
// (the residual stays), and the mean scale is divided by exp(o).
void removeOffset(ObsStatRecord* o, const EffectPlotRequest* r, double offset) {
  // Callers run this after the limits are computed, because those need the full linear predictor.
  // With an offset of log 2, a mean of 10 becomes 5; on the log scale 2.303 - 0.693 = 1.609, which
  // is log 5.
  if (!r->offsetRate) return;
  if (r->meanScale) {
    const double f = std::exp(-offset);
    for (double* d : {&o->predicted, &o->residual, &o->lcl, &o->ucl, &o->lclm, &o->uclm})
      if (present(*d)) *d *= f;
  } else {
    for (double* d : {&o->predicted, &o->lcl, &o->ucl, &o->lclm, &o->uclm})
      if (present(*d)) *d -= offset;
  }
}

}  // namespace

// The point's statistics go to w->predStats, which starts out missing, so an early return leaves
// whatever was not reached missing. Generalized logit, posterior sample and least squares each
// finish in their own branch; the cumulative and remaining models run on to the normal-quantile
// limits and the change of scale at the end.
void MakePredictions(OskContext* b, ZregGraph* g, EffectPlotVars* v, EffectPlotPredWork* w) {
  LevelizeHandle* h = v->levelize;
  LevelizeModel* m = v->model;
  EffectPlotRequest* r = v->request;
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  ObsStatRecord* o = &w->predStats;
  const int32_t cols = m->columnCount;
  const int32_t p = (int32_t)ms->parameterCount;
  const int32_t k = v->responseLevels;
  double* x = w->designRow;
  std::memset(x, 0, sizeof(double) * (size_t)cols);
  allMissing(o);
  // Effect values and levels of the point; an unusable point has no results.
  uint32_t bad = 0;
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& ef = m->effects[e];
    if (ef.exmissSkip) zlevCheckEftEXMISS(&bad, h, m, e);
    double value = 1.0;
    // An effect without continuous variables keeps the value 1; one missing factor makes the whole
    // product NaN, which sets the 0x20 bit.
    for (int32_t c = 0; c < ef.contCount; c++) value *= h->contValues[ef.contVars[c]];
    if (!present(value)) bad |= 0x20;
    m->effectValues[e].value = value;
    if (!(m->flags & QOR_LEV_FIXED_LEVELS)) {
      const int32_t level = zlevwel(&ef, h->levels);
      m->effectValues[e].level = level;
      if (level >= ef.levelCount) bad |= 0x02;
    }
  }
  // A model with an offset needs the point's offset value.
  const double offset = v->hasOffset && h->auxB ? qorLevAuxValue(h->auxB) : 0.0;
  if (!present(offset)) bad |= 0x02;
  // Which bit is set makes no difference here: any of them drops the point.
  if (bad) return;
  zlevrgx(h, h->contValues, h->levels, x);
  if (!ms->available || !ms->available[OSK_MARK_PARMS] || !ms->estimates) return;
  const double* beta = ms->estimates;
  // Without a covariance matrix the prediction is still made, but the limits that need S stay
  // missing.
  const double* S = ms->available[OSK_MARK_COV] ? ms->covariance : nullptr;
  const double alpha = r->alpha > 0 && r->alpha < 1 ? r->alpha : 0.05;
  const double varTol = tolerance(b, 6);
  const int32_t response = g->responseNum < 0 ? 0 : g->responseNum;
  const double observed = w->responseValues ? w->responseValues[response] : qorMissing();
  const int32_t level = v->responseClass >= 0 ? h->levels[v->responseClass] : -1;
  const int32_t ref = v->responseRefLevel;
  const bool clm = g->showCLM != 0, cli = g->showCLI != 0;
  auto F = [&](double eta) { return zlmutilMeanFromLink(v->link, eta, b->linkPower, varTol); };
  // top marks the reference category of a cumulative model, whose cumulative probability is 1 and
  // which has no finite linear predictor. prev holds the predictor of the category just below when
  // a difference of the two is wanted.
  bool top = false;
  double eta = qorMissing(), prev = qorMissing();

  if (v->dist == 11 && v->multinomialKind == 2) {
    // Generalized logit: the coefficient of column j for non-reference
    // category c' is beta[j(k-1) + c'].
    const double z = clm ? zprobit(1 - alpha / 2) : 0;
    double* L = w->coefRow;
    if (!r->meanScale) {
      // The reference category has no logit against itself, so its results stay missing.
      if (level == ref || level < 0) return;
      // The coefficients skip the reference: with ref = 1, category 0 keeps index 0 and category 3
      // moves to index 2.
      const int32_t c = level > ref ? level - 1 : level;
      if (!(m->flags & QOR_LEV_NO_INTERCEPT)) x[0] = 1;
      std::memset(L, 0, sizeof(double) * (size_t)p);
      for (int32_t j = 0; j < cols; j++) L[c + j * (k - 1)] = x[j];
      if (v->fillMode == 1 && r->estimabilityCheck && !estimable(b, v, L, p)) return;
      o->predicted = hzinner(beta, L, p) + offset;
      if (clm && S) {
        const double var = varianceRule(zmxq1(L, S, p, 1), varTol);
        if (present(var)) {
          o->lclm = o->predicted - z * std::sqrt(var);
          o->uclm = o->predicted + z * std::sqrt(var);
        }
      }
      return;
    }
    double* cv = w->categoryValues;
    for (int32_t c = 0; c < k; c++) cv[c] = offset;
    // This fill serves the estimability check; L is cleared and rebuilt with derivatives before
    // the variance is taken.
    for (int32_t j = 0; j < cols; j++)
      for (int32_t c = 0; c < k - 1; c++) L[j * (k - 1) + c] = x[j];
    if (v->fillMode == 1 && r->estimabilityCheck && !estimable(b, v, L, p)) return;
    for (int32_t c = 0, cc = 0; c < k; c++) {
      if (c == ref) continue;
      for (int32_t j = 0; j < cols; j++) cv[c] += x[j] * beta[j * (k - 1) + cc];
      cc++;
    }
    cv[ref] = 0;
    // Subtracting the same mx from each predictor cancels in the ratio below but keeps exp in
    // range: 800, 790 and 0 with mx = 800 give 1, 4.5e-5 and 0.
    const double mx = zvmx(cv, k);
    double sum = 0;
    for (int32_t c = 0; c < k; c++) {
      const double d = cv[c] - mx;
      cv[c] = d < -708.3964185 ? 0.0 : d > 709.782712893384 ? DBL_MAX : std::exp(d);
      if (present(cv[c])) sum += cv[c];
    }
    if (level < 0 || !present(cv[level]) || sum == 0) return;
    for (int32_t c = 0; c < k; c++)
      if (present(cv[c])) cv[c] /= sum;
    o->predicted = cv[level];
    if (clm && S) {
      if (!(m->flags & QOR_LEV_NO_INTERCEPT)) x[0] = 1;
      std::memset(L, 0, sizeof(double) * (size_t)p);
      const double pr = cv[level];
      for (int32_t c = 0, cc = 0; c < k; c++) {
        if (c == ref) continue;
        // Delta method: this is the derivative of the category's probability by each predictor.
        // For pr = 0.5 and another category at 0.3 the factors on x are 0.25 and -0.15. The limits
        // are therefore already on the probability scale and are cut to the range 0 to 1.
        const double factor = c == level ? pr * (1 - pr) : -pr * cv[c];
        for (int32_t j = 0; j < cols; j++) L[j * (k - 1) + cc] = x[j] * factor;
        cc++;
      }
      const double var = varianceRule(zmxq1(L, S, p, 1), varTol);
      if (present(var)) {
        o->lclm = std::fmax(0.0, o->predicted - z * std::sqrt(var));
        o->uclm = std::fmin(1.0, o->predicted + z * std::sqrt(var));
      }
    }
    return;
  }

  double* L = w->coefRow;
  if (v->dist == 11) {
    // Cumulative links: k - 1 intercepts, then the slopes of columns 1 .. cols-1.
    if (v->fillMode == 1 && r->estimabilityCheck && !estimable(b, v, x, cols)) return;
    double slope = 0;
    // With k = 4 the intercepts are beta[0] to beta[2], and the slope of column 1 is beta[3].
    for (int32_t j = 1; j < cols; j++) slope += x[j] * beta[k - 2 + j];
    if (level == ref) {
      top = true;
    } else if (level >= 0) {
      eta = beta[level] + slope + offset;
    }
    if (r->individualProbs || (r->allClassesOnX && !clm))
      if (level > 0 && level - 1 != ref) prev = beta[level - 1] + slope + offset;
    o->predicted = eta;
  } else {
    if (!(m->flags & QOR_LEV_NO_INTERCEPT)) x[0] = 1;
    if (v->fillMode == 1 && r->estimabilityCheck && !estimable(b, v, x, cols)) return;
    if (v->fromSample) {
      // The mean of the point's predictions over the posterior sample and
      // their equal-tail percentiles.
      SampleEstimateRequest* q = w->sample;
      if (!q) {
        // The request is allocated once from the pool and kept in the work area, so later points
        // reuse it; the fields set below are refreshed for each point.
        q = w->sample = static_cast<SampleEstimateRequest*>(vmalcp_handler(v->pool, sizeof *q, 0x3006));
        if (!q) return;
        std::memset(q, 0, sizeof *q);
        q->pool = v->pool;
      }
      q->quantiles = clm || cli ? 1 : 0;
      q->meanScale = (int16_t)v->meanScaleCopy;
      q->alpha = v->alphaCopy > 0 && v->alphaCopy < 1 ? v->alphaCopy : alpha;
      q->row = x;
      zlmestSampler(b, ms, q);
      o->predicted = q->mean;
      if (clm) o->lclm = q->lower, o->uclm = q->upper;
      if (present(observed) && present(o->predicted)) o->residual = observed - o->predicted;
      o->observed = observed;
      removeOffset(o, r, offset);
      return;
    }
    o->predicted = hzinner(beta, x, cols);
    if (present(o->predicted)) o->predicted += offset;
    if (present(observed) && present(o->predicted)) o->residual = observed - o->predicted;
  }

  if (b->fixedLinearModel) {
    // Least-squares limits from the error mean square, t on the error df.
    if ((clm || cli) && S) {
      const OskFitStats* fs = b->stores->fitStats;
      const double q = varianceRule(zmxq1(x, S, cols, 1), varTol);
      const double mse = fs ? fs->stats[1] : qorMissing();
      const double df = b->asymptotic ? DBL_MAX : fs ? fs->stats[4] : qorMissing();
      double tq = qorMissing();
      if (present(df) && ms->dfMethod != 1) {
        if (zqt(&tq, 1 - alpha / 2, df) != 0) tq = qorMissing();
      } else {
        tq = zprobit(1 - alpha / 2);
      }
      if (present(q) && present(tq) && present(o->predicted)) {
        if (clm) {
          o->lclm = o->predicted - tq * std::sqrt(q);
          o->uclm = o->predicted + tq * std::sqrt(q);
        }
        if (cli && present(mse) && mse + q >= 0) {
          // Individual limits add the error variance: with q = 0.04, mse = 0.96 and tq = 2 the
          // mean limits lie 0.4 from the prediction and the individual ones 2.
          o->lcl = o->predicted - tq * std::sqrt(mse + q);
          o->ucl = o->predicted + tq * std::sqrt(mse + q);
        }
      }
    }
    removeOffset(o, r, offset);
    return;
  }
  // Generalized limits with the normal quantile.
  const double z = zprobit(1 - alpha / 2);
  if (cli && v->dist == 1 && v->link == 1 && S && b->stores->fitStats && present(o->predicted)) {
    const double mse = b->stores->fitStats->stats[1];
    const double q = varianceRule(zmxq1(x, S, cols, 1), varTol);
    if (present(mse) && present(q) && mse + q >= 0) {
      o->lcl = o->predicted - z * std::sqrt(mse + q);
      o->ucl = o->predicted + z * std::sqrt(mse + q);
    }
  }
  if (clm) {
    if (top) {
      o->lclm = o->uclm = o->predicted;
    } else if (S && present(o->predicted)) {
      double q;
      if (v->dist == 11) {
        std::memset(L, 0, sizeof(double) * (size_t)p);
        // level cannot be negative here, since predicted would then be missing. With k = 4, cols =
        // 3 and level = 1 the row is 0, x[0], 0, x[1], x[2].
        L[level] = x[0];
        for (int32_t j = 1; j < cols; j++) L[k - 2 + j] = x[j];
        q = zmxq1(L, S, p, 1);
      } else {
        q = zmxq1(x, S, cols, 1);
      }
      q = varianceRule(q, varTol);
      if (present(q)) {
        o->lclm = o->predicted - z * std::sqrt(q);
        o->uclm = o->predicted + z * std::sqrt(q);
      }
    }
  }
  // t holds the mean-scale value even for a link-scale plot, because the residual below is taken
  // as observed minus mean on either scale.
  double t = qorMissing();
  if (r->meanScale) {
    if (!present(o->predicted)) {
      if (top) o->predicted = t = 1;
    } else {
      o->predicted = t = F(o->predicted);
    }
    // Neighbouring cumulative probabilities of 0.7 and 0.4 give 0.3 for the category itself.
    if (present(prev)) o->predicted = (top ? 1.0 : F(eta)) - F(prev);
    for (double* d : {&o->lclm, &o->uclm, &o->lcl, &o->ucl})
      if (present(*d)) *d = F(*d);
    // A decreasing inverse link turns the limits around: under a reciprocal, 2 and 4 become 0.5
    // and 0.25. A missing limit makes the comparison false and nothing is swapped.
    if (o->lclm > o->uclm) std::swap(o->lclm, o->uclm);
    if (o->lcl > o->ucl) std::swap(o->lcl, o->ucl);
    if (top) {
      if (clm) o->lclm = o->uclm = o->predicted;
      if (cli) o->lcl = o->ucl = o->predicted;
    }
  } else {
    t = present(o->predicted) ? F(o->predicted) : qorMissing();
  }
  double obs = observed;
  // The binary response is scored from the point's level, reference 0 and the other 1, so a mean
  // of 0.8 gives a residual of -0.8 or 0.2.
  if (v->dist == 4 && present(obs)) obs = level == ref ? 0 : 1;
  if (v->dist != 11) o->residual = present(obs) && present(t) ? obs - t : qorMissing();
  o->observed = obs;
  removeOffset(o, r, offset);
}
