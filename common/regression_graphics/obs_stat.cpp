// Per-observation statistics of a fitted linear model: the caller hands in the
// model-wide quantities once and each observation's quantities in turn; no
// graph or output state is touched here, so the OUTPUT statement and the
// scoring paths share this file with the graphics.
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "qor/distributions/chisq_f_t.h"
#include "qor/regression_graphics/zreg.h"
#include "qor/status.h"

namespace {

// 50 machine epsilons plus three units in the last place: the floor of a
// deleted variance that still carries information.
const double kDeletedVarianceFloor = 0x1.9000000000003p-47;
const double kLeverageGuard = 1e-12;

inline bool missing(double d) { return d != d; }
inline bool has(const ObsStatRecord* r, int32_t code) {
  return (r->requested[code >> 3] & (0x80u >> (code & 7))) != 0;
}
inline void set(ObsStatRecord* r, int32_t code) { r->requested[code >> 3] |= (uint8_t)(0x80u >> (code & 7)); }

void closeRequests(ObsStatRecord* r) {
  set(r, ZOB_PREDICTED);
  set(r, ZOB_RESIDUAL);
  if (has(r, ZOB_LCLM) || has(r, ZOB_UCLM) || has(r, ZOB_STDP)) {
    set(r, ZOB_LCLM), set(r, ZOB_UCLM), set(r, ZOB_STDP), set(r, ZOB_H);
  }
  if (has(r, ZOB_LCL) || has(r, ZOB_UCL) || has(r, ZOB_STDI)) {
    set(r, ZOB_LCL), set(r, ZOB_UCL), set(r, ZOB_STDI), set(r, ZOB_H);
  }
  if (has(r, ZOB_STDR) || has(r, ZOB_STUDENT) || has(r, ZOB_COOKD) || has(r, ZOB_PRESS)) {
    set(r, ZOB_STDR), set(r, ZOB_STUDENT), set(r, ZOB_COOKD), set(r, ZOB_PRESS), set(r, ZOB_H);
  }
  if (has(r, ZOB_RSTUDENT) || has(r, ZOB_DFFITS) || has(r, ZOB_RSTUDENT_PROB)) {
    set(r, ZOB_RSTUDENT), set(r, ZOB_DFFITS), set(r, ZOB_H);
  }
  if (has(r, ZOB_COVRATIO)) set(r, ZOB_H);
}

// The deleted statistics; q, w and df were checked by the caller.
void deleted(ObsStatRecord* o) {
  const double r = o->residual, q = o->oneMinusLeverage, w = o->weight, s2 = o->mse, df = o->errorDf;
  const double s2i = (s2 * df - w * r * r / q) / (df - 1.0);
  if (!(s2i >= kDeletedVarianceFloor)) return;
  const bool inFit = !missing(o->frequency);
  if (has(o, ZOB_RSTUDENT) && inFit) {
    o->rstudent = r * std::sqrt(w / (s2i * q));
    o->dffits = o->rstudent * std::sqrt(o->leverage / q);
  }
  if (has(o, ZOB_RSTUDENT_PROB) && !missing(o->rstudent)) {
    const double p = zpgt2((int64_t)df - 1, o->rstudent * o->rstudent);
    o->rstudentProb = p < 0 ? qorMissing() : p;
  }
  if (has(o, ZOB_COVRATIO) && inFit) o->covratio = std::pow(s2i / s2, o->parmCount) / q;
}

}  // namespace

extern "C" {

void zobinit(int32_t mode, ObsStatRecord* r, ...) {
  va_list ap;
  va_start(ap, r);
  switch (mode) {
    case 0:
      closeRequests(r);
      break;
    case 1:
      r->tQuantile = va_arg(ap, double);
      r->errorDf = va_arg(ap, double);
      r->parmCount = va_arg(ap, double);
      break;
    case 2: {
      r->hatQuad = va_arg(ap, double);
      r->weight = va_arg(ap, double);
      const double f = va_arg(ap, double);
      r->frequency = !missing(f) && f <= 0 ? qorMissing() : f;
      break;
    }
    case 3:
      r->observed = va_arg(ap, double);
      r->predicted = va_arg(ap, double);
      r->mse = va_arg(ap, double);
      break;
    default:
      break;
  }
  va_end(ap);
}

void zobstat(ObsStatRecord* o) {
  double* results = &o->residual;
  for (int32_t k = 0; k < ZOB_RESULT_COUNT; k++) results[k] = qorMissing();
  if (missing(o->predicted)) return;
  const bool observed = !missing(o->observed);
  if (observed) o->residual = o->observed - o->predicted;
  if (!has(o, ZOB_H)) return;
  const double w = o->weight, s2 = o->mse, x = o->hatQuad, t = o->tQuantile, pred = o->predicted;
  if (!missing(w) && w >= 0) {
    o->leverage = x * w;
    o->oneMinusLeverage = 1.0 - o->leverage;
  }
  const double h = o->leverage, q = o->oneMinusLeverage;
  if (!missing(s2) && s2 >= 0 && x >= 0) {
    if (has(o, ZOB_LCLM)) {
      o->stdp = std::sqrt(x * s2);
      if (!missing(t)) {
        o->lclm = pred - t * o->stdp;
        o->uclm = pred + t * o->stdp;
      }
    }
    if (missing(w) || w <= 0) return;
    if (has(o, ZOB_LCL)) {
      o->stdi = std::sqrt((1.0 + h) * s2 / w);
      if (!missing(t)) {
        o->lcl = pred - t * o->stdi;
        o->ucl = pred + t * o->stdi;
      }
    }
    if (!observed) return;
  }
  const bool inFit = !missing(o->frequency);
  const bool qUsable = !missing(q) && q > kLeverageGuard;
  if (has(o, ZOB_STDR)) {
    if (observed && inFit && qUsable && w > 0) o->press = o->residual / q;
    if (missing(s2) || s2 <= 0) return;
    // Outside the fit the residual's variance adds the prediction's to the
    // observation's own: s2 (1/w + x'(X'WX)^-1 x).
    if (!inFit) o->stdr = std::sqrt(s2 * (1.0 / w + x));
    else if (qUsable) o->stdr = std::sqrt(q * s2 / w);
    if (observed && inFit && qUsable) o->cooksD = o->press * o->press * h * w / (s2 * o->parmCount);
    if (observed && !missing(o->stdr)) o->student = o->residual / o->stdr;
  }
  if (!qUsable || !(o->errorDf > 1.0) || !(w > 0)) return;
  if (!has(o, ZOB_RSTUDENT) && !has(o, ZOB_COVRATIO) && !has(o, ZOB_RSTUDENT_PROB)) return;
  deleted(o);
}

}  // extern "C"
