// The subject-wise sandwich of a fit with covariance parameters: each
// subject's score U_i = X_i'V_i^-1 r_i on the (pseudo-)response, with the
// leverage forms of ROOT, FIRORES and FIROEEQ, summed into the meat and
// finished as C M C, the DF factor or the MBN correction.
#include "cov/tvl_sandwich.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "covariance/tvl_matstats.h"
#include "covariance/tvl_packed.h"
#include "covariance/tvl_rgv.h"
#include "state/tvl_stages.h"
#include "params/tvl_transforms.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/linalg/svd.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

inline int64_t at(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// Buffers reused from subject to subject, resized to the current one. LX is also a result: the
// FIROEEQ branch of subjectScore reads the whitened design that whitenedScore left there.
struct Work {
  std::vector<double> r, LX, Lr, L, B, V, values, rv1, u;
};

// U = (L X)'(L r) for a packed inverse factor L of order n.
void whitenedScore(const double* L, const double* X, const double* r, int32_t n, int32_t p, Work& w, double* U) {
  w.LX.resize((size_t)n * p);
  w.Lr.resize((size_t)n);
  zmxlr(L, X, w.LX.data(), n, p);
  zmxlr(L, r, w.Lr.data(), n, 1);
  for (int32_t j = 0; j < p; j++) {
    double s = 0;
    for (int32_t k = 0; k < n; k++) s += w.LX[(size_t)k * p + j] * w.Lr[(size_t)k];
    U[j] = s;
  }
}

// x_a' C x_b of two design rows.
double xcx(const double* xa, const double* xb, const double* C, int32_t p) {
  double q = 0;
  for (int32_t i = 0; i < p; i++)
    if (xa[i] != 0)
      for (int32_t j = 0; j < p; j++) q += xa[i] * C[at(i, j)] * xb[j];
  return q;
}

// One subject's score by its kind; TVL_SW_OK or the reason it cannot be had.
int32_t subjectScore(TvlProcState* s, int32_t subject, int32_t kind, const double* C, double tol, double cap,
                     Work& w, double* U) {
  TvlMatrixCache* c = s->matrixCache;
  const int32_t n = (int32_t)s->nObs, p = (int32_t)s->xColumns;
  const double* X = s->subjX;
  const double* b = s->fixedSolution;
  w.r.resize((size_t)n);
  // The residual y - X b of the subject. Columns whose pivot flag is not '1' are skipped, so their
  // entries of b never enter.
  for (int32_t k = 0; k < n; k++) {
    double e = s->subjY[k];
    for (int32_t j = 0; j < p; j++)
      if (!s->pivotFlags || s->pivotFlags[j] == '1') e -= X[(size_t)k * p + j] * b[j];
    w.r[(size_t)k] = e;
  }
  const int64_t packed = (int64_t)n * (n + 1) / 2;
  if (kind == TVL_EMP_ROOT) {
    // B = I - V^-1 X C X' = P diag(s) Q'; U = X'V^-1 T'r with T = Q diag(t) P'.
    tvlvi(s, subject);
    // The state code tells what the shared cache holds after the call. Any other value means that
    // the inverse was not formed, and the subject's score is given up.
    if (!c->storage || c->rvState != 5) return TVL_SW_NO_V;
    const double* Vi = c->storage;
    std::vector<double> XCX((size_t)n * n);
    for (int32_t a = 0; a < n; a++)
      for (int32_t d = 0; d < n; d++) XCX[(size_t)a * n + d] = xcx(X + (size_t)a * p, X + (size_t)d * p, C, p);
    w.B.assign((size_t)n * n, 0.0);
    for (int32_t a = 0; a < n; a++)
      for (int32_t d = 0; d < n; d++) {
        double sum = a == d ? 1.0 : 0.0;
        for (int32_t k = 0; k < n; k++) sum -= Vi[at(a, k)] * XCX[(size_t)k * n + d];
        w.B[(size_t)a * n + d] = sum;
      }
    w.V.resize((size_t)n * n);
    w.values.resize((size_t)n);
    w.rv1.resize((size_t)n);
    // The decomposition works in place: B goes in as I - V^-1 X C X' and is read below as the left
    // vectors P, while w.V holds Q.
    if (zsvd(n, n, w.B.data(), w.V.data(), w.values.data(), w.rv1.data()) != 0) return TVL_SW_NO_V;
    // T'r = P diag(t) Q'r.
    std::vector<double> qr((size_t)n), tr((size_t)n, 0.0);
    for (int32_t k = 0; k < n; k++) {
      double sum = 0;
      for (int32_t a = 0; a < n; a++) sum += w.V[(size_t)a * n + k] * w.r[(size_t)a];
      const double sv = w.values[(size_t)k];
      // t is the inverse root of the singular value, so a value of 0.25 doubles its component. A
      // value within tol of zero drops the component instead of dividing by it.
      qr[(size_t)k] = std::fabs(sv) > tol ? sum / std::sqrt(sv) : 0.0;
    }
    for (int32_t a = 0; a < n; a++)
      for (int32_t k = 0; k < n; k++) tr[(size_t)a] += w.B[(size_t)a * n + k] * qr[(size_t)k];
    // The row of X'V^-1 is applied to the adjusted residual tr, not to r; this is where the ROOT
    // adjustment enters the score.
    for (int32_t j = 0; j < p; j++) {
      double sum = 0;
      for (int32_t a = 0; a < n; a++) {
        double vx = 0;
        for (int32_t k = 0; k < n; k++) vx += Vi[at(a, k)] * X[(size_t)k * p + j];
        sum += vx * tr[(size_t)a];
      }
      U[j] = sum;
    }
    return TVL_SW_OK;
  }
  if (kind == TVL_EMP_FIRORES) {
    // L = the inverse factor of V_i - X_i C X_i'.
    tvlvmat(s, subject);
    if (!c->storage || c->rvState != 4) return TVL_SW_NO_V;
    // A copy is taken because the subtraction and the factoring below overwrite it, and the cache
    // must keep V itself.
    w.L.assign(c->storage, c->storage + packed);
    for (int32_t a = 0; a < n; a++)
      for (int32_t d = 0; d <= a; d++) w.L[(size_t)at(a, d)] -= xcx(X + (size_t)a * p, X + (size_t)d * p, C, p);
    std::vector<double> diag((size_t)n);
    tvlicho(w.L.data(), n, diag.data(), tol);
    whitenedScore(w.L.data(), X, w.r.data(), n, p, w, U);
    return TVL_SW_OK;
  }
  // The remaining kinds share the plain score from the inverse factor of V. CLASSICAL, DF and MBN
  // use it as it stands, and only FIROEEQ rescales it afterwards.
  tvlvic(s, subject);
  if (!c->storage || c->rvState != 7 || !(c->vFlags & 8)) return TVL_SW_NO_V;
  whitenedScore(c->storage, X, w.r.data(), n, p, w, U);
  if (kind == TVL_EMP_FIROEEQ) {
    // A = ((L X)'(L X)) C; component j scaled by (1 - min(cap, A_jj))^-1/2.
    for (int32_t j = 0; j < p; j++) {
      double a = 0;
      for (int32_t l = 0; l < p; l++) {
        double xx = 0;
        for (int32_t k = 0; k < n; k++) xx += w.LX[(size_t)k * p + j] * w.LX[(size_t)k * p + l];
        a += xx * C[at(l, j)];
      }
      const double left = 1 - std::min(cap, a);
      U[j] = left > tol ? U[j] / std::sqrt(left) : 0.0;
    }
  }
  return TVL_SW_OK;
}

}  // namespace

int32_t SubSandwich(TvlProcState* s, const double* C, double* M) {
  const int32_t p = (int32_t)s->xColumns;
  const int64_t m = s->subjectCount;
  if (m <= 1 || p <= 0) return TVL_SW_OK;
  const int32_t kind = s->empiricalType < 0 ? TVL_EMP_CLASSICAL : s->empiricalType;
  // A positive SINGULAR value is used but held at or above 1.11e-16; otherwise the default is
  // 1.11e-12.
  const double tol = s->singular > 0 ? std::max(s->singular, 1.110223024625157e-16) : 1.110223024625157e-12;
  const int16_t savedMode = s->obsLoadMode, savedSeq = s->seqFileLoad;
  s->obsLoadMode = 0;
  s->seqFileLoad = 0;
  const bool profiled = s->scaleHandling == 2;
  const double phi = s->currentScale;
  TvlMatrixCache* c = s->matrixCache;
  // A profiled scale needs V formed from parameters divided by phi, to match the unscaled C. The
  // test keeps them from being divided twice.
  if (profiled && c && !c->covParmsDivided) tvlsth(s, (int32_t)(s->covParmCount + s->profiledParmCount), 'r', 0, phi);
  // 17 is none of the states that subjectScore accepts, so a matrix left from before this pass
  // cannot be taken for a current one. The same reset after the loop keeps this pass's last
  // subject from being reused.
  if (c) c->rvState = c->gStateA = c->gStateB = 17;
  std::memset(M, 0, sizeof(double) * (size_t)p * (p + 1) / 2);
  Work w;
  std::vector<double> U((size_t)p);
  int32_t failure = TVL_SW_OK;
  for (int64_t i = 0; i < m && failure == TVL_SW_OK; i++) {
    if (tvlCovLoaders.load(s, i) != 0) {
      failure = TVL_SW_LOAD;
      break;
    }
    // A subject without observations adds nothing to the meat, yet it still counts in m for the DF
    // and MBN factors.
    if (s->nObs <= 0) continue;
    failure = subjectScore(s, (int32_t)i, kind, C, tol, s->firoeeq, w, U.data());
    if (failure == TVL_SW_OK) tvlAddOuter(M, U.data(), p);
  }
  // The load settings are restored before the failure test, so that a failed pass leaves them as
  // it found them too.
  s->obsLoadMode = savedMode;
  s->seqFileLoad = savedSeq;
  if (c) c->rvState = c->gStateA = c->gStateB = 17;
  if (failure != TVL_SW_OK) return failure;
  // tvlcovp multiplies the finished matrix by phi, and this division offsets it. With phi = 4 a
  // meat entry of 8 becomes 2 here, and the later factor brings the product back to C M C of the
  // undivided meat.
  if (profiled && phi != 1 && phi > 0)
    for (int64_t k = 0; k < (int64_t)p * (p + 1) / 2; k++) M[k] /= phi;
  if (kind == TVL_EMP_MBN) {
    std::vector<double> scratch(4 * (size_t)p * p + 8 * (size_t)p + 8);
    const double n = s->usedFreqSum > 0 ? s->usedFreqSum : (double)s->nObsUsed;
    if (tvlmbn(s, C, M, p, scratch.data(), n, (double)m) != 0) return TVL_SW_MBN;
    return TVL_SW_OK;
  }
  // The unit is the subject, so the DF factor is m / (m - rank): 10 subjects and rank 2 give 1.25.
  tvlSandwichFinish(kind, M, C, p, (double)m, s->rank);
  return TVL_SW_OK;
}

void tvlCovBDetails(TvlProcState* s, const double* model, double* sandwich) {
  const int64_t p = s->xColumns, pp = p * (p + 1) / 2;
  s->covBModelBased = const_cast<double*>(model);
  tvloutm(s, 48);
  TvlMatStats stats[2];
  std::memset(stats, 0, sizeof stats);
  std::vector<double> work((size_t)pp + 1);
  const double tol = s->singular > 0 ? s->singular : 1.110223024625157e-12;
  if (tvlmsim(model, sandwich, p, work.data(), &stats[0], &stats[1], tol) == 0) {
    s->covBDiag[0] = &stats[0];
    s->covBDiag[1] = &stats[1];
    tvloutm(s, 47);
  } else {
    xpmlog(839, 909);
  }
  // The two pointers refer to the local stats array, so they must be cleared before it goes out of
  // scope.
  s->covBDiag[0] = s->covBDiag[1] = nullptr;
}
