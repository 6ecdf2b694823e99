// Gradient and bordered Hessian of the objective from the trace, quadratic
// and restricted-likelihood terms the derivative passes leave, with Fisher
// scoring, the profiled residual variance and held parameters.
#include <cmath>

#include "estimation/nrv_estimation.h"
#include "estimation/nrv_fit_state.h"
#include "qor/services.h"
#include "state/nrv_context.h"

extern "C" int32_t nrvd(NrvContext* ctx) {
  const int32_t c = ctx->nCovParms;
  const int64_t H = nrvPacked(c);
  const int32_t mode = ctx->residualMethod;
  ctx->gradient = ctx->hessian + nrvPacked(mode == 3 ? c + 1 : c);
  double* g = ctx->gradient;
  double* h = ctx->hessian;
  double s = ctx->theta[c];
  double k = (mode == 2 || mode == 3) && !std::isnan(s) && s != 0 ? 1.0 / s : 0.0;
  bool profiled = mode == 2 || mode == 3;

  if (ctx->needGradient)
    for (int32_t i = 0; i < c; i++) g[i] = ctx->gradTrace[i] + (profiled ? k : 1.0) * ctx->gradQuad[i];

  if (ctx->needHessian) {
    for (int64_t e = 0; e < H; e++) {
      double v;
      if (ctx->fisherScoring) {
        v = -ctx->hessTrace[e];
        if (ctx->remlTerm) v += ctx->scoringSign ? -ctx->hessReml[e] : ctx->hessReml[e];
      } else {
        v = ctx->hessTrace[e] + (profiled ? k : 1.0) * ctx->hessQuad[e];
        if (ctx->remlTerm) v += ctx->hessReml[e];
      }
      h[e] = v;
    }
    if (ctx->holdPresent && ctx->parmHeld)
      for (int32_t i = 0; i < c; i++)
        if (ctx->parmHeld[i]) h[nrvPacked(i) + i] = 1.0;
  }
  if (ctx->remlTerm && ctx->needGradient)
    for (int32_t i = 0; i < c; i++) g[i] += ctx->gradReml[i];

  // Position c: the residual variance when it is carried as a parameter.
  if (mode == 3) {
    double* row = h + H;  // row c of the Hessian, c + 1 elements
    bool held = ctx->holdPresent && ctx->parmHeld && ctx->parmHeld[c];
    if (held) {
      if (ctx->needGradient) g[c] = 0;
      if (ctx->needHessian) {
        for (int32_t j = 0; j < c; j++) row[j] = 0;
        row[c] = 1;
      }
    } else {
      double n = ctx->nstar;
      double t = k * ctx->p2;
      if (ctx->needGradient) g[c] = (n - t) * k;
      if (ctx->needHessian) {
        if (ctx->fisherScoring) {
          for (int32_t j = 0; j < c; j++) row[j] = k * ctx->gradTrace[j];
          row[c] = n * k * k;
          if (ctx->scoringSign) {
            for (int32_t j = 0; j < c; j++) row[j] += k * ctx->gradReml[j];
            if (ctx->estMethod == 1) row[c] -= 2 * k * k * ctx->xRank;
          }
        } else {
          for (int32_t j = 0; j < c; j++) row[j] = -k * k * ctx->gradQuad[j];
          row[c] = (2 * t - n) * k * k;
        }
      }
    }
  } else {
    g[c] = 0;
  }

  if (mode == 2 && ctx->needHessian && ctx->nstar != 0) {
    // The profiled likelihood's own curvature term.
    double f = -k * k / ctx->nstar;
    for (int32_t i = 0; i < c; i++)
      for (int32_t j = 0; j <= i; j++) h[nrvPacked(i) + j] += f * ctx->gradQuad[i] * ctx->gradQuad[j];
  }
  return 0;
}
