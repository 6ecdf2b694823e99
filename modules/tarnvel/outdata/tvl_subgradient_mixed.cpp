// Each subject's share of the gradient of a linearized mixed model's
// -2 log (restricted) likelihood over the covariance parameters, at the
// estimates:
//   g_k = tr(V^-1 D_k) - r'V^-1 D_k V^-1 r - tr(C X'V^-1 D_k V^-1 X),
// D_k = dV_i/dtheta_k, r = y - Xb, C = (X'V^-1X)^- (the last term under
// REML only). With a profiled scale the parameters are those of V / phi:
// the quadratic form is divided by phi and C is the covariance over phi.
// The shares add up to the gradient of the objective.
#include <algorithm>
#include <cstring>
#include <vector>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_rgv.h"
#include "linearized/tvl_hessian.h"
#include "loader/tvl_loader.h"
#include "outdata/tvl_outdata.h"
#include "params/tvl_transforms.h"
#include "qor/status.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

// Row-wise lower triangle of a symmetric matrix, so (i, j) and (j, i) reach the same cell: (2, 1)
// and (1, 2) both give 2 * 3 / 2 + 1 = 4.
inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// The covariance of the fixed effects, dense over the design columns (0
// for an aliased column).
void denseCovariance(const TvlProcState* s, std::vector<double>& C) {
  const int64_t p = s->xColumns;
  C.assign((size_t)(p * p), 0.0);
  const char* mask = reinterpret_cast<const char*>(s->pivotFlags);
  const bool compact = s->packedFixed != 0;
  std::vector<int64_t> place((size_t)p, -1);
  int64_t n = 0;
  // A compact covB has no rows for aliased columns, so the kept ones are numbered in sequence: the
  // mask 101 gives places 0, -1, 1, and design column 2 is read from packed row 1. Otherwise each
  // column keeps its own index.
  for (int64_t j = 0; j < p; j++)
    if (!compact || !mask || mask[j] != '0') place[(size_t)j] = n++;
  for (int64_t a = 0; a < p; a++)
    for (int64_t b = 0; b < p; b++) {
      const int64_t i = place[(size_t)a], j = place[(size_t)b];
      if (i >= 0 && j >= 0) C[(size_t)(a * p + b)] = s->covB[packedAt(i, j)];
    }
}

}  // namespace

// Fills out as S rows of m values. Returns 0, 1 when an input is absent, 2 when a subject cannot
// be loaded, and 31 when its V cannot be inverted.
int32_t tvlMixedSubjectGradients(TvlProcState* s, int32_t m, double* out) {
  TvlMatrixCache* c = s->matrixCache;
  const int64_t p = s->xColumns, S = s->subjectCount;
  if (!c || !s->covB || !s->fixedSolution || !s->covParmMask || S <= 0 || m <= 0) return 1;
  for (int64_t k = 0; k < S * m; k++) out[k] = qorMissing();
  // The records the W or QW gradient pass kept at the estimates.
  if (s->subjectGradientCount > 0 && s->subjectGradientValues) {
    // A kept record is slots values followed by its subject number. Its leading min(slots, m)
    // values are copied; with 2 slots and m = 3 the third share stays missing.
    const int64_t slots = s->subjectGradientSlots, copied = std::min<int64_t>(slots, m);
    for (int64_t r = 0; r < s->subjectGradientCount; r++) {
      const double* record = s->subjectGradientValues + r * (slots + 1);
      const int64_t i = (int64_t)record[slots];
      if (i >= 0 && i < S) std::copy(record, record + copied, out + i * m);
    }
    return 0;
  }
  const bool profiled = s->scaleHandling == 2 && s->currentScale > 0;
  const double phi = profiled ? s->currentScale : 1;
  std::vector<double> C;
  denseCovariance(s, C);
  for (double& v : C) v /= phi;
  // Parameters already divided by phi must not be divided again. The same flag decides whether the
  // closing step multiplies them back.
  const bool divide = profiled && !c->covParmsDivided;
  const int32_t count = (int32_t)(s->covParmCount + s->profiledParmCount);
  if (divide) tvlsth(s, count, 'r', 0, phi);
  c->gStateA = c->gStateB = 17;
  // Both loading modes are changed for this pass and put back after the loop. Errors inside the
  // loop therefore set rc and break instead of returning.
  const int16_t savedMode = s->obsLoadMode, savedSeq = s->seqFileLoad;
  s->obsLoadMode = s->seqFileLoad = 0;
  // The work arrays are sized once for the largest subject. Within them a subject's rows lie n (or
  // p) apart, not nmax.
  const int64_t nmax = std::max<int64_t>(tvlLoadRowCapacity(s), 1);
  std::vector<double> Vi((size_t)(nmax * nmax)), D((size_t)(nmax * nmax)), packed((size_t)(nmax * (nmax + 1) + 2));
  std::vector<double> r((size_t)nmax), vr((size_t)nmax), VX((size_t)(nmax * (p > 0 ? p : 1))),
      DVX((size_t)(nmax * (p > 0 ? p : 1)));
  const bool reml = s->reml && p > 0;
  int32_t rc = 0;
  for (int64_t i = 0; i < S && rc == 0; i++) {
    double* g = out + i * m;
    if (tvlCovLoaders.load(s, i) != 0) {
      rc = 2;
      break;
    }
    const int64_t n = s->nObs > 0 ? s->nObs : 0;
    int32_t k = 0;
    // This first walk gives the kind 2 parameters a zero before the n == 0 test, so a subject
    // without observations contributes 0 to them, not a missing value. CheckParm gets the address
    // of k and may move it, hence the second test against m.
    for (TvlCovParm* a = s->covParmList; a && k < m; a = a->next, k++) {
      const int32_t kind = CheckParm(s->covParmMask, a, &k, a->residual);
      if (kind == 0) break;
      if (kind == 2 && k < m) g[k] = 0;
    }
    if (n == 0) continue;
    // The state is reset first so that a 5 left by the previous subject cannot pass for success of
    // this call.
    c->rvState = 17;
    tvlvi(s, (int32_t)i);
    if (c->rvState != 5) {
      rc = 31;
      break;
    }
    for (int64_t a = 0; a < n; a++)
      for (int64_t b = 0; b < n; b++) Vi[(size_t)(a * n + b)] = c->storage[packedAt(a, b)];
    for (int64_t a = 0; a < n; a++) {
      double e = s->subjY[a];
      for (int64_t j = 0; j < p; j++) e -= s->subjX[a * p + j] * s->fixedSolution[j];
      r[(size_t)a] = e;
    }
    // V^-1 r and V^-1 X do not depend on the parameter, so they are formed once per subject and
    // reused for each derivative below.
    for (int64_t a = 0; a < n; a++) {
      double v = 0;
      for (int64_t b = 0; b < n; b++) v += Vi[(size_t)(a * n + b)] * r[(size_t)b];
      vr[(size_t)a] = v;
      for (int64_t j = 0; j < p; j++) {
        double x = 0;
        for (int64_t b = 0; b < n; b++) x += Vi[(size_t)(a * n + b)] * s->subjX[b * p + j];
        VX[(size_t)(a * p + j)] = x;
      }
    }
    k = 0;
    for (TvlCovParm* a = s->covParmList; a; a = a->next, k++) {
      const int32_t kind = CheckParm(s->covParmMask, a, &k, a->residual);
      if (kind == 0) break;
      if (kind == 1 || k >= m) continue;
      // Without a derivative the share keeps the zero of the first walk.
      if (!tvlVFirstDerivative(s, a, n, packed.data(), D.data())) continue;
      double trace = 0, quad = 0;
      for (int64_t u = 0; u < n; u++) {
        double dv = 0;
        for (int64_t v = 0; v < n; v++) {
          // Summing Vi(u, v) D(v, u) gives the trace without forming the product matrix.
          trace += Vi[(size_t)(u * n + v)] * D[(size_t)(v * n + u)];
          dv += D[(size_t)(u * n + v)] * vr[(size_t)v];
        }
        quad += vr[(size_t)u] * dv;
      }
      double restricted = 0;
      if (reml) {
        for (int64_t u = 0; u < n; u++)
          for (int64_t j = 0; j < p; j++) {
            double x = 0;
            for (int64_t v = 0; v < n; v++) x += D[(size_t)(u * n + v)] * VX[(size_t)(v * p + j)];
            DVX[(size_t)(u * p + j)] = x;
          }
        for (int64_t a1 = 0; a1 < p; a1++)
          for (int64_t b1 = 0; b1 < p; b1++) {
            const double cab = C[(size_t)(a1 * p + b1)];
            if (cab == 0) continue;
            double x = 0;
            for (int64_t u = 0; u < n; u++) x += VX[(size_t)(u * p + a1)] * DVX[(size_t)(u * p + b1)];
            // Weighting each cell of X'V^-1 D V^-1 X by the matching cell of the symmetric C sums
            // to the trace of their product.
            restricted += cab * x;
          }
      }
      // With one observation, V^-1 = 0.5, D = 1, r = 2 and phi = 1, the trace is 0.5 and the
      // quadratic form 1, so the share without REML is -0.5.
      g[k] = trace - quad / phi - restricted;
    }
  }
  c->rvState = 17;
  s->obsLoadMode = savedMode;
  s->seqFileLoad = savedSeq;
  // Undoes the division with the same count and phi, also after a failed subject. The G states are
  // reset afterwards because the parameters have changed units again.
  if (divide) tvlsth(s, count, 'm', 0, phi);
  c->gStateA = c->gStateB = 17;
  return rc;
}
