// The df of a smoother: the trace of the smoother (hat) matrix H of the
// mixed model, whose fitted values are H y, and the smoother's residual df
// N - tr(H), which a fixed effect contained in a radial-smoother or P-spline
// random effect takes as its containment df.
//
// I - H = R P with P = V^-1 - V^-1 X Phi X' V^-1 and Phi = (X'V^-1 X)^-, so
// N - tr(H) = sum over subjects of tr(R V^-1) less tr(Phi K) with K = sum
// of X'V^-1 R V^-1 X: V and R of every subject from the covariance
// builders, at unit scale when the scale is profiled (the trace does not
// depend on it), and a singular G (a smoother variance of 0) needs no
// inverse of G.
#include <cmath>
#include <cstring>
#include <vector>

#include "state/tvl_cov_codes.h"
#include "covariance/tvl_rgv.h"
#include "inference/tvl_pass_form.h"
#include "inference/tvl_smoother_df.h"
#include "inference/tvl_work.h"
#include "loader/tvl_loader.h"
#include "random/tvl_random.h"
#include "state/tvl_state.h"

namespace {

const int64_t kLargestSubject = 2000;

inline int64_t rowAt(int64_t i) { return i * (i + 1) / 2; }
inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? rowAt(i) + j : rowAt(j) + i; }

// tr(F^- K) for p x p F and K, F^- by a sweep of F (pivots below 1e-12 times
// the largest diagonal pass over; their rows and columns count 0).
double generalizedTrace(std::vector<double> F, const std::vector<double>& K, int64_t p) {
  double scale = 0;
  for (int64_t i = 0; i < p; i++) scale = std::fmax(scale, std::fabs(F[(size_t)(i * p + i)]));
  std::vector<char> swept((size_t)p, 0);
  for (int64_t k = 0; k < p; k++) {
    const double d = F[(size_t)(k * p + k)];
    if (!(std::fabs(d) > 1e-12 * scale)) continue;
    swept[(size_t)k] = 1;
    const double inv = 1 / d;
    for (int64_t i = 0; i < p; i++) {
      if (i == k) continue;
      const double f = F[(size_t)(i * p + k)] * inv;
      if (f == 0) continue;
      for (int64_t j = 0; j < p; j++)
        if (j != k) F[(size_t)(i * p + j)] -= f * F[(size_t)(k * p + j)];
    }
    for (int64_t j = 0; j < p; j++)
      if (j != k) {
        F[(size_t)(k * p + j)] *= inv;
        F[(size_t)(j * p + k)] *= inv;
      }
    F[(size_t)(k * p + k)] = -inv;
  }
  // The swept block holds -F^-.
  double trace = 0;
  for (int64_t i = 0; i < p; i++)
    for (int64_t j = 0; j < p; j++)
      if (swept[(size_t)i] && swept[(size_t)j]) trace -= F[(size_t)(i * p + j)] * K[(size_t)(j * p + i)];
  return trace;
}

}  // namespace

bool tvlHasSmoother(const TvlProcState* s) {
  for (int32_t r = 0; r < s->randomRecordCount; r++) {
    const TvlRandomEffect& e = s->randomRecords[r];
    if (e.side == 0 && (e.structure == TVL_COV_RSMOOTH || e.structure == TVL_COV_PSPLINE)) return true;
  }
  return false;
}

double tvlSmootherTrace(TvlProcState* s) {
  TvlMatrixCache* c = s->matrixCache;
  if (!c || s->multinomialParmCount > 0 || s->maxSubjectSize <= 0) return -1;
  const int64_t p = s->xColumns;
  const bool profiled = s->scaleHandling == 2;
  const double phi = profiled ? s->currentScale : 1.0;
  if (profiled && !(phi > 0)) return -1;
  // Dense n x n work per subject: a larger subject keeps the rank count.
  const int64_t cap = tvlLoadRowCapacity(s);
  if (cap > kLargestSubject) return -1;
  TvlPassForm form(s, profiled, phi);
  TvlWork R(cap * cap), Vi(cap * cap), VX(cap * p), RVX(cap * p);
  std::vector<double> F((size_t)(p * p), 0.0), K((size_t)(p * p), 0.0);
  double rows = 0, trRV = 0;
  for (int64_t subject = 0; subject < s->subjectCount; subject++) {
    if (tvlCovLoaders.load(s, subject) != 0) return -1;
    const int64_t n = s->nObs;
    if (n <= 0) continue;
    if (n > cap) return -1;
    tvlrmat(s, (int32_t)subject, 0);
    if (c->rvState != 0) return -1;
    for (int64_t i = 0; i < n; i++)
      for (int64_t j = 0; j < n; j++)
        R.data[i * n + j] = c->rDiagonal ? (i == j ? c->storage[packedAt(i, i)] : 0.0) : c->storage[packedAt(i, j)];
    tvlvi(s, (int32_t)subject);
    if (c->rvState != 5) return -1;
    for (int64_t i = 0; i < n; i++)
      for (int64_t j = 0; j < n; j++) Vi.data[i * n + j] = c->storage[packedAt(i, j)];
    rows += (double)n;
    for (int64_t i = 0; i < n; i++)
      for (int64_t j = 0; j < n; j++) trRV += R.data[i * n + j] * Vi.data[j * n + i];
    // V^-1 X and R V^-1 X.
    for (int64_t i = 0; i < n; i++)
      for (int64_t k = 0; k < p; k++) {
        double v = 0;
        for (int64_t j = 0; j < n; j++) v += Vi.data[i * n + j] * s->subjX[j * p + k];
        VX.data[i * p + k] = v;
      }
    for (int64_t i = 0; i < n; i++)
      for (int64_t k = 0; k < p; k++) {
        double v = 0;
        for (int64_t j = 0; j < n; j++) v += R.data[i * n + j] * VX.data[j * p + k];
        RVX.data[i * p + k] = v;
      }
    for (int64_t a = 0; a < p; a++)
      for (int64_t b = 0; b < p; b++) {
        double f = 0, k = 0;
        for (int64_t i = 0; i < n; i++) {
          f += s->subjX[i * p + a] * VX.data[i * p + b];
          k += VX.data[i * p + a] * RVX.data[i * p + b];
        }
        F[(size_t)(a * p + b)] += f;
        K[(size_t)(a * p + b)] += k;
      }
  }
  // tr(H) = N - tr(R P).
  return rows - (trRV - generalizedTrace(F, K, p));
}
