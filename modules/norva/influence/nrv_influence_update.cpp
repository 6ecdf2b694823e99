// Deletion statistics of one set with the covariance parameters held at
// their full-data values: from the rows of V^-1 at the set's members, the
// full-data solution and C = (X'V^-1X)^- (full scale), the update formulas
// give the estimates after deletion, their covariance, the residual variance
// and the influence statistics; nothing is refitted.
#include "influence/nrv_influence_update.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "covariance/nrv_sweep.h"
#include "covariance/nrv_threaded_chol.h"
#include "qor/linalg/factorizations.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/mempool.h"
#include "qor/status.h"
#include "state/nrv_context.h"

namespace {

// Downdates a fitted linear mixed model for the loss of a group of rows, with all steps sharing
// one pooled buffer. GlsWorkInit carves up that buffer once. For each set GlsBeginSet clears the
// accumulators, GlsAddSubject fills eU, XtU and the within-subject part of PUU, and
// GlsAddCrossBlock fills PUU between two subjects from XtU rows that GlsAddSubject must already
// have written for both. GlsSetStatistics comes last and replaces PUU by its inverse, so a set has
// to be gathered again before it can be evaluated again.
const double kLeverageLimit = 0.999999999999;

// Either index order reaches the same slot of the row-wise lower triangle: At(2, 1) and At(1, 2)
// are both 2 * 3 / 2 + 1 = 4. The cast precedes the product because i * (i + 1) outgrows int32_t
// from i = 46341.
inline int64_t At(int32_t i, int32_t j) { return i >= j ? (int64_t)i * (i + 1) / 2 + j : (int64_t)j * (j + 1) / 2 + i; }
bool Present(double v) { return !std::isnan(v); }

double Inner(const double* a, const double* b, int32_t n) {
  double s = 0;
  for (int32_t i = 0; i < n; i++) s += a[i] * b[i];
  return s;
}

// out = S v, S packed n x n.
void PackedTimes(const double* S, const double* v, double* out, int32_t n) {
  // out must not overlap v: out[i] is stored while later rows still read all of v.
  for (int32_t i = 0; i < n; i++) {
    double s = 0;
    for (int32_t j = 0; j < n; j++) s += S[At(i, j)] * v[j];
    out[i] = s;
  }
}

}  // namespace

int32_t GlsWorkInit(GlsWork* w, MemPool* pool, int32_t mMax, int32_t p) {
  const int64_t m = mMax > 0 ? mMax : 1, pp = (int64_t)p * (p + 1) / 2 + 1;
  // The terms follow the order in which the pointers are cut below, so a new area needs a change
  // in both places. For m = 3 and p = 2: 12 + 18 + 6 + 12 + 8 + 6 = 62 doubles.
  const int64_t doubles = 4 * m + 3 * m * p + m * (m + 1) / 2 + 4 * (int64_t)(p + 1) + 2 * pp + 2 * (m > p ? m : p);
  double* d = static_cast<double*>(pool->allocate(pool, 8 * doubles, QOR_ALLOC_ZERO));
  char* ch = static_cast<char*>(pool->allocate(pool, (m > p ? m : p) + 1, QOR_ALLOC_ZERO));
  if (!d || !ch) return 1;
  w->mMax = (int32_t)m;
  w->p = p;
  w->yU = d;
  w->eU = w->yU + m;
  w->f = w->eU + m;
  w->scratch = w->f + m;
  w->XU = w->scratch + m;
  w->XtU = w->XU + m * p;
  w->Gm = w->XtU + m * p;
  w->PUU = w->Gm + m * p;
  w->d = w->PUU + m * (m + 1) / 2;
  w->delta = w->d + (p + 1);
  w->betaU = w->delta + (p + 1);
  w->pvec = w->betaU + (p + 1);
  w->CU = w->pvec + (p + 1);
  w->CUcopy = w->CU + pp;
  w->sweepWork = w->CUcopy + pp;
  w->pivots = ch;
  return 0;
}

void GlsBeginSet(GlsWork* w, int32_t m) {
  w->m = m;
  // eU grows by += and so must start at zero; yU, XU and XtU are overwritten per member and need
  // no clearing. m may be at most mMax, the size the areas were cut for.
  std::memset(w->eU, 0, sizeof(double) * m);
  std::memset(w->PUU, 0, sizeof(double) * ((int64_t)m * (m + 1) / 2));
}

void GlsAddSubject(GlsWork* w, const GlsFullData* full, const GlsSubjectBlock* s) {
  const int32_t p = w->p, c = s->count, ns = s->rows;
  const double* C = full->C;
  for (int32_t t = 0; t < c; t++) {
    const double* R = s->vinvRows + (int64_t)t * ns;
    const int32_t o = s->ordinals[t];
    // A = R X_s is XtU at the member; R r_s is eU there.
    double* A = w->XtU + (int64_t)o * p;
    for (int32_t j = 0; j < p; j++) A[j] = 0;
    double e = 0;
    for (int32_t k = 0; k < ns; k++) {
      const double* x = s->X + (int64_t)k * p;
      if (R[k] == 0) continue;
      for (int32_t j = 0; j < p; j++) A[j] += R[k] * x[j];
      e += R[k] * (s->y[k] - Inner(x, full->beta, p));
    }
    w->eU[o] += e;
    const int32_t pos = s->positions[t];
    w->yU[o] = s->y[pos];
    std::memcpy(w->XU + (int64_t)o * p, s->X + (int64_t)pos * p, sizeof(double) * p);
  }
  // P at the pairs of this subject's members: R[t, position of u] - A_t C A_u'.
  for (int32_t t = 0; t < c; t++) {
    const int32_t ot = s->ordinals[t];
    // This needs a second loop over the members, since the pairs read XtU rows that the first loop
    // has to finish. pvec holds C A_t' and serves every u of this t.
    PackedTimes(C, w->XtU + (int64_t)ot * p, w->pvec, p);
    for (int32_t u = 0; u <= t; u++) {
      const int32_t ou = s->ordinals[u];
      w->PUU[At(ot, ou)] = s->vinvRows[(int64_t)t * ns + s->positions[u]] - Inner(w->pvec, w->XtU + (int64_t)ou * p, p);
    }
  }
}

void GlsAddCrossBlock(GlsWork* w, const GlsFullData* full, const GlsSubjectBlock* a, const GlsSubjectBlock* b) {
  // V^-1 has no entries between subjects: P there is -A_a C A_b'.
  const int32_t p = w->p;
  for (int32_t t = 0; t < a->count; t++) {
    const int32_t ot = a->ordinals[t];
    PackedTimes(full->C, w->XtU + (int64_t)ot * p, w->pvec, p);
    for (int32_t u = 0; u < b->count; u++) {
      const int32_t ou = b->ordinals[u];
      w->PUU[At(ot, ou)] = -Inner(w->pvec, w->XtU + (int64_t)ou * p, p);
    }
  }
}

int32_t GlsSetStatistics(NrvContext* ctx, const GlsFullData* full, GlsWork* w, int32_t obsDeletion, double vii,
                         InfluenceRow* row) {
  const int32_t p = w->p, m = w->m, kX = full->rankX;
  const double s2 = full->sigma2, tol = full->zeroTol;
  const bool s2Present = Present(s2), profiled = full->profileMode == 2;
  const bool ml = full->ml;
  const double n = full->nObsUsed, k = ml ? 0 : kX;
  const double* C = full->C;
  int32_t flags = 0;

  // Generalized inverse of P_UU and its rank.
  int32_t rankP = 0;
  bool inverted = false;
  if (m >= 2) {
    const int64_t len = (int64_t)m * (m + 1) / 2;
    // The sweep then sees s2 * P, whose inverse is P^- / s2, and the second multiplication by s2
    // gives P^- back. With P = 0.5 and s2 = 10 the value runs 5, 0.2, 2 = 1 / 0.5.
    const bool scale = full->profileMode >= 2 && s2Present;
    if (scale)
      for (int64_t i = 0; i < len; i++) w->PUU[i] *= s2;
    rankP = nrvhkswp(ctx, w->PUU, 0, m, m, w->pivots, full->singularTol, w->sweepWork, w->sweepWork + m, nullptr, 1);
    if (scale)
      for (int64_t i = 0; i < len; i++) w->PUU[i] *= s2;
    inverted = true;
  } else if (m == 1) {
    if (w->PUU[0] > tol) {
      w->PUU[0] = 1.0 / w->PUU[0];
      rankP = 1;
    } else {
      // A placeholder only: rankP stays 0, the set counts as deficient, and the function returns
      // before this value enters a product.
      w->PUU[0] = DBL_MAX;
    }
    inverted = true;
  }
  // An empty set is not deficient: inverted stays false, the sums below have no terms, and beta
  // and C come through unchanged.
  const bool deficient = inverted && rankP < m;
  // G = XtU C.
  for (int32_t a = 0; a < m; a++) PackedTimes(C, w->XtU + (int64_t)a * p, w->Gm + (int64_t)a * p, p);

  // Residual variance after deletion.
  double s2U = qorMissing();
  if (profiled && s2Present) {
    if (m == 0 || deficient) {
      s2U = s2;
      if (!deficient) row->rmse = std::sqrt(s2);
    } else {
      // REML loses one degree of freedom per independent deleted row, ML one per member. With n =
      // 20, kX = 2, one row deleted, qe = 4.5 and s2 = 2, REML gives (20 - 2 - 4.5) * 2 / 17 =
      // 1.588.
      const double df = ml ? n - m : n - kX - rankP;
      if (df > tol) {
        double qe = 0;
        for (int32_t a = 0; a < m; a++)
          for (int32_t b = 0; b < m; b++) qe += w->eU[a] * w->PUU[At(a, b)] * w->eU[b];
        s2U = (n - k - qe) * s2 / df;
        if (s2U > full->singResTol) row->rmse = std::sqrt(s2U);
        else s2U = qorMissing();
      }
    }
  } else if (full->profileMode != 0) {
    // The residual variance is carried over, but rmse is not set on this path, so the statistics
    // that require rmse are not computed from here.
    s2U = s2;
  }

  // Single observations: residual, Student, RStudent, leverage.
  double quad = 0;
  if (obsDeletion && m == 1) {
    const double* x = w->XU;
    row->observed = w->yU[0];
    row->predicted = Inner(x, full->beta, p);
    row->residual = row->observed - row->predicted;
    quad = zmxq1(x, C, p, 1);
    // The variance of the residual is V's diagonal less the variance of the fitted value. It stays
    // at the full-data scale; only the rstudent line moves it to s2U.
    const double varE = vii - quad;
    if (varE > tol) {
      row->student = row->residual / std::sqrt(varE);
      if (!deficient && Present(row->rmse) && Present(s2U))
        row->rstudent = row->residual / std::sqrt(s2U / s2) / std::sqrt(varE);
    }
    row->leverage = Inner(x, w->Gm, p);
  }

  // A leverage this close to 1 means the observation all but determines its own fit, so no
  // estimates remain without it. Values stored in row up to here, such as the residual, are kept.
  if (deficient || (obsDeletion && Present(row->leverage) && row->leverage > kLeverageLimit)) {
    if (row->estimates)
      for (int32_t j = 0; j < p; j++) row->estimates[j] = qorMissing();
    return flags | 1;
  }

  // C(U) = C + G' PUU^- G; delta = C XtU' PUU^- eU; beta(U) = beta - delta.
  for (int32_t a = 0; a < m; a++) {
    double s = 0;
    for (int32_t b = 0; b < m; b++) s += w->PUU[At(a, b)] * w->eU[b];
    w->f[a] = s;
  }
  for (int32_t j = 0; j < p; j++) {
    double s = 0;
    for (int32_t a = 0; a < m; a++) s += w->XtU[(int64_t)a * p + j] * w->f[a];
    w->d[j] = s;
  }
  const double qd = profiled ? zmxq1(w->d, C, p, 1) : 0;
  PackedTimes(C, w->d, w->delta, p);
  // For a plain mean of 1, 2, 3, 6 with V = I, deleting 6: C = 1/4, eU = 3, PUU = 3/4, so f = 4, d
  // = 4, delta = 1 and beta moves from 3 to 2, the mean of 1, 2, 3.
  for (int32_t j = 0; j < p; j++) w->betaU[j] = full->beta[j] - w->delta[j];
  if (row->estimates) std::memcpy(row->estimates, w->betaU, sizeof(double) * p);
  for (int32_t i = 0; i < p; i++)
    for (int32_t j = 0; j <= i; j++) {
      double s = 0;
      for (int32_t a = 0; a < m; a++) {
        double t = 0;
        for (int32_t b = 0; b < m; b++) t += w->PUU[At(a, b)] * w->Gm[(int64_t)b * p + j];
        s += w->Gm[(int64_t)a * p + i] * t;
      }
      // The correction only adds variance. In the mean example it is (1/4)^2 / (3/4) = 1/12, and
      // 1/4 + 1/12 = 1/3 is the variance of a mean of three.
      w->CU[At(i, j)] = C[At(i, j)] + s;
    }
  if (obsDeletion) {
    row->predictedDeleted = Inner(w->XU, w->betaU, p);
    if (Present(row->observed) && Present(row->predictedDeleted))
      row->pressResidual = row->observed - row->predictedDeleted;
    // With no columns the inner product gave 0, which passed the limit test above; it is turned
    // into a missing value only now.
    if (p == 0) row->leverage = qorMissing();
  } else {
    double press = 0;
    for (int32_t a = 0; a < m; a++) {
      const double fa = w->yU[a] - Inner(w->XU + (int64_t)a * p, w->betaU, p);
      press += fa * fa;
    }
    row->press = press;
  }
  if (kX >= 1) row->cookD = zmxq1(w->delta, full->Cinv, p, 1) / kX;

  // Statistics of the covariance of the estimates.
  if (!(Present(row->rmse) && s2Present && s2 > full->singResTol)) return flags;
  // CU still carries the full-data s2; multiplying by ratio restates it at s2U.
  const double ratio = s2U / s2;
  if (kX != 0) row->covTrace = std::fabs(ratio * zmxins(full->Cinv, w->CU, p) - kX);
  const int64_t pp = (int64_t)p * (p + 1) / 2;
  // The factorization or sweep below overwrites its input, so it gets a copy.
  std::memcpy(w->CUcopy, w->CU, sizeof(double) * pp);
  double logDetCU = 0;
  if (obsDeletion) {
    std::memset(w->pivots, '1', (size_t)p);
    if (ctx->laEnv && p >= ctx->threadedCholMin) {
      nrvThreadedCholesky(ctx, w->CUcopy, p, nullptr, w->pivots, &logDetCU);
    } else {
      for (int32_t j = 0; j < p; j++) {
        const double dj = std::fabs(w->CUcopy[At(j, j)]);
        // The tolerance is relative to the diagonal, read before zchol changes it, and absolute
        // when that diagonal is 0. The negated test below also rejects a NaN.
        const double t = dj != 0 ? full->cholSingularTol * dj : full->cholSingularTol;
        const double residual = zchol(j, w->CUcopy, t);
        if (!(residual > t)) w->pivots[j] = '0';
        else logDetCU += std::log(w->CUcopy[At(j, j)]);
      }
      // The loop summed logs of the factor's diagonal, which are roots: factors 2 and 3 give 2 *
      // log 6 = log 36. The threaded branch's value is used as returned.
      logDetCU *= 2;
    }
  } else {
    std::memset(w->pivots, '0', (size_t)p);
    nrvhkswp(ctx, w->CUcopy, 0, p, p, w->pivots, full->singularTol, w->sweepWork, w->sweepWork + p, &logDetCU, 1);
  }
  // Determinants over different pivots are not comparable, so the remaining ratios are left out;
  // Cook's D and covTrace are already stored.
  if (!CompareSweeps(w->pivots, full->fullPivots, p)) return flags | 2;
  if (obsDeletion) {
    const double sd = std::sqrt(quad * ratio);
    if (sd > tol) row->dffits = (row->predicted - row->predictedDeleted) / sd;
  } else if (kX * ratio > tol) {
    // CUcopy is the swept, inverted CU here. The Cholesky branch leaves a factor instead, so this
    // formula fits the sweep branch only.
    row->mdffits = zmxq1(w->delta, w->CUcopy, p, 1) / (kX * ratio);
  }
  // Formed in logs so that the determinants themselves cannot overflow. With equal determinants,
  // ratio 0.9 and kX = 2 the result is 0.81.
  if (kX != 0 && ratio > 0 && ratio < DBL_MAX) row->covRatio = std::exp(kX * std::log(ratio) + logDetCU - full->logDetC);
  if (profiled && ratio > tol && ratio < DBL_MAX)
    row->likDistance = (n - k + qd) / ratio + (n - k) * std::log(ratio) - (n - k);
  return flags;
}
