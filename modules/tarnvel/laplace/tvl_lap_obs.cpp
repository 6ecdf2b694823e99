// One observation's complete conditional log likelihood at a linear
// predictor, with its derivatives in the linear predictor (and the scale)
// from the program's derivative symbols.
#include <cmath>

#include "families/tvl_exec.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_laplace.h"
#include "loader/tvl_loader.h"
#include "loader/tvl_multinomial_rows.h"
#include "qor/distributions/elementary_functions.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/status.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_state.h"

namespace {

double item(const TvlDerivative* d, int32_t k) {
  if (!d || !d->record.list || d->record.list->count <= k) return 0.0;
  const double v = *static_cast<const double*>(d->record.list->items[k]->value);
  return qorIsMissing(v) ? NAN : v;
}

void set(double* cell, double v) {
  if (cell) *cell = v;
}

// log |Gamma(x)| without the sign lgamma leaves in a global (the threaded
// solve runs this on several threads); the same value.
double logGamma(double x) {
  int sign = 0;
  return lgamma_r(x, &sign);
}

}  // namespace

double tvlLapConstant(int32_t dist, double y, double trials, double freq, double weight) {
  switch (dist) {
    case 1: case 11: return -0.5 * freq * 1.8378770664093456;
    case 2: return -freq * weight * logGamma(y + 1);
    case 3: return freq * weight * (logGamma(trials + 1) - logGamma(y + 1) - logGamma(trials + 1 - y));
    case 6: return -0.5 * freq * (3 * std::log(y) + 1.8378770664093456);
    case 7: return -freq * logGamma(y + 1);
    case 8: return freq * (logGamma(y + weight) - logGamma(y + 1) - logGamma(weight));
    default: return 0;
  }
}

void tvlLapLoadObservation(TvlProcState* s, int64_t o) {
  TvlLapWork* w = s->lapWork;
  const double* rec = w->records + o * w->recordDoubles;
  tvlRestoreProgramValues(s, rec);
  set(s->cellY, rec[s->recordResponse]);
  set(s->cellT, s->recordTrials >= 0 ? rec[s->recordTrials] : 1.0);
  set(s->cellW, s->recordWeight >= 0 ? rec[s->recordWeight] : 1.0);
  set(s->cellF, s->recordFreq >= 0 ? rec[s->recordFreq] : 1.0);
  set(s->cellO, s->recordOffset >= 0 ? rec[s->recordOffset] : 0.0);
  w->loadedFactor = w->obsFactor ? w->obsFactor[o] : 1.0;
  w->loadedObservation = o;
  const TvlDistTable* t = s->distTable;
  const int32_t code = s->distCode;
  const int32_t k = t && code >= 1 && code <= TVL_DIST_CODES ? t->scaleParameterOf[code - 1] : -1;
  if (k >= 0 && s->cellPhi && w->scaleCount > 0) {
    const double phi = w->curParms[w->fixedCount + k];
    *s->cellPhi = code == 1 || code == 11 ? s->scaleUnit * phi : phi;
  }
}

double tvlLapXbeta(TvlProcState* s, int64_t o) {
  TvlLapWork* w = s->lapWork;
  const double* x = w->xRows + o * s->xColumns;
  const double* rec = w->records + o * w->recordDoubles;
  double xb = s->recordOffset >= 0 ? rec[s->recordOffset] : 0.0;
  for (int64_t j = 0; j < s->xColumns; j++) xb += x[j] * s->fixedSolution[j];
  return xb;
}

namespace {

// The family evaluated natively: the program's cells it would set, and the
// values of its interior branch. False where the program must run.
bool nativeLogl(TvlProcState* s, double xbeta, double zgamma, double linp, int32_t level, double* l, double d[3],
                double dphi[3]) {
  TvlLapWork* w = s->lapWork;
  if (!w->nativeFamily.link || s->calcMu != 1) return false;
  const double y = s->cellY ? *s->cellY : 0, T = s->cellT ? *s->cellT : 1;
  const double F = s->cellF ? *s->cellF : 1, W = s->cellW ? *s->cellW : 1;
  const double phi = s->cellPhi ? *s->cellPhi : 1;
  TvlNativeValues v;
  if (!tvlNativeEvaluate(w->nativeFamily, linp, y, T, W, F, phi, level, &v)) return false;
  set(s->cellXbeta, xbeta);
  set(s->cellZgamma, zgamma);
  set(s->cellLinp, linp);
  set(s->cellMu, v.mu);
  set(s->cellVariance, v.variance);
  set(s->cellLogl, v.logl);
  *l = v.logl;
  for (int32_t k = 0; k < 3; k++) {
    d[k] = k < level ? v.d[k] : 0;
    dphi[k] = k < level ? v.dphi[k] : 0;
  }
  return true;
}

// The normalizing term of the observation loaded last (its record's
// response, trials, weight and frequency), kept per observation: it does
// not change with the point.
double nativeConstant(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  const int64_t o = w->loadedObservation;
  const double y = s->cellY ? *s->cellY : 0, T = s->cellT ? *s->cellT : 1;
  const double F = s->cellF ? *s->cellF : 1, W = s->cellW ? *s->cellW : 1;
  if (o < 0 || o >= w->observations) return tvlLapConstant(s->distCode, y, T, F, W);
  // Taken on the procedure's thread (the threaded solve's workers start after a subject of it).
  if (!w->obsConstant && !w->programBarred) {
    w->obsConstant = static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * (w->observations + 1), 0x3006));
    for (int64_t k = 0; w->obsConstant && k < w->observations; k++) w->obsConstant[k] = NAN;
  }
  if (!w->obsConstant) return tvlLapConstant(s->distCode, y, T, F, W);
  double& c = w->obsConstant[o];
  if (std::isnan(c)) c = tvlLapConstant(s->distCode, y, T, F, W);
  return c;
}

}  // namespace

double GetCMPlogl(double xbeta, double zgamma, TvlProcState* s, int32_t level) {
  TvlLapWork* w = s->lapWork;
  const double linp = xbeta + zgamma;
  if (!(std::fabs(linp) <= kTvlLinpLimit)) return NAN;
  // The observation's weight factor multiplies its contribution and every
  // derivative of it.
  const double wo = w->loadedFactor;
  double l = 0, d[3], dphi[3];
  if (nativeLogl(s, xbeta, zgamma, linp, level, &l, d, dphi)) {
    // The scale's derivatives as the program's items give them: 0 without
    // a scale parameter in the fit.
    const bool scale = w->scaleCount > 0;
    w->obsLogl = wo * (l + nativeConstant(s));
    if (level >= 1) w->obsD1 = wo * d[0], w->obsScaleD1 = scale ? wo * dphi[0] : 0;
    if (level >= 2) w->obsD2 = wo * d[1], w->obsScaleD2 = scale ? wo * dphi[1] : 0;
    if (level >= 3) w->obsD3 = wo * d[2], w->obsScaleD3 = scale ? wo * dphi[2] : 0;
    return w->obsLogl;
  }
  // A worker of the threaded solve leaves the program to the procedure's thread.
  if (w->programBarred) return NAN;
  set(s->cellXbeta, xbeta);
  set(s->cellZgamma, zgamma);
  set(s->cellLinp, linp);
  const int16_t saved = s->runDerivLevel;
  s->runDerivLevel = (int16_t)level;
  // Statuses 1 and 2 are warnings of the run (3 and more end the step
  // inside tvlexec); a missing _LOGL_ fails below.
  tvlexec(s);
  s->runDerivLevel = saved;
  if (!s->cellLogl) return NAN;
  l = *s->cellLogl;
  if (qorIsMissing(l) || std::isnan(l)) return NAN;
  const double y = s->cellY ? *s->cellY : 0, T = s->cellT ? *s->cellT : 1;
  const double F = s->cellF ? *s->cellF : 1, W = s->cellW ? *s->cellW : 1;
  // The boundary guard: past the mean's boundaries the native contribution.
  if (s->fitCriterion && l <= -1e20 && s->cellMu)
    l = tvlc1(s, s->distCode, F, W, s->eventsTrials ? y / T : y, *s->cellMu, 1e-13);
  w->obsLogl = wo * (l + tvlLapConstant(s->distCode, y, T, F, W));
  if (level >= 1) {
    w->obsD1 = wo * item(s->dLogl[0], 0);
    w->obsScaleD1 = w->scaleCount > 0 ? wo * item(s->dLogl[0], 1) : 0;
  }
  if (level >= 2) {
    w->obsD2 = wo * item(s->dLogl[1], 0);
    w->obsScaleD2 = w->scaleCount > 0 ? wo * item(s->dLogl[1], 2) : 0;
  }
  if (level >= 3) {
    w->obsD3 = wo * item(s->dLogl[2], 0);
    w->obsScaleD3 = w->scaleCount > 0 ? wo * item(s->dLogl[2], 4) : 0;
  }
  return w->obsLogl;
}

double LoadDataAndCLogL(TvlProcState* s, int64_t subject) {
  TvlLapWork* w = s->lapWork;
  if (!w || subject < 0 || subject >= w->subjects) return qorMissing();
  const int64_t o = w->subjectStart[subject] + s->obsIndex;
  if (s->obsIndex < 0 || o >= w->subjectStart[subject + 1]) return qorMissing();
  const int64_t q = w->q;
  const double* u = w->ebe + subject * q;
  double zu = 0;
  const int32_t* loaded = nullptr;
  const double* values = nullptr;
  const int64_t count = tvlLapLoadedEffects(w, o, &loaded, &values);
  if (count < 0) {
    const double* z = w->zRows + o * q;
    for (int64_t j = 0; j < q; j++) zu += z[j] * u[j];
  } else {
    for (int64_t k = 0; k < count; k++) zu += values[k] * u[loaded[k]];
  }
  tvlLapLoadObservation(s, o);
  const double l = GetCMPlogl(tvlLapXbeta(s, o), zu, s, 1);
  w->lastObservation = o;
  return std::isnan(l) ? qorMissing() : l;
}

void GradParmU(TvlProcState* s, void*, int32_t) {
  TvlLapWork* w = s->lapWork;
  const int64_t o = w->lastObservation, q = w->q, m = w->parmCount;
  if (o < 0 || std::isnan(w->obsD1) || w->obsD1 == 0) return;
  const double* x = w->xRows + o * s->xColumns;
  int64_t k = 0;
  for (int64_t j = 0; j < s->xColumns; j++) {
    if (s->pivotFlags && s->pivotFlags[j] != '1') continue;
    if (x[j] != 0) w->subjGradient[k] += x[j] * w->obsD1;
    k++;
  }
  const TvlDistTable* t = s->distTable;
  const int32_t code = s->distCode;
  const int32_t ks = t && code >= 1 && code <= TVL_DIST_CODES ? t->scaleParameterOf[code - 1] : -1;
  if (ks >= 0 && ks < w->scaleCount) w->subjGradient[w->fixedCount + w->covCount + ks] += w->obsScaleD1;
  const int32_t* loaded = nullptr;
  const double* values = nullptr;
  const int64_t count = tvlLapLoadedEffects(w, o, &loaded, &values);
  if (count >= 0) {
    for (int64_t e = 0; e < count; e++) w->subjGradient[m + loaded[e]] += values[e] * w->obsD1;
    return;
  }
  const double* z = w->zRows + o * q;
  for (int64_t j = 0; j < q; j++)
    if (z[j] != 0) w->subjGradient[m + j] += z[j] * w->obsD1;
}
