// The pseudo-likelihood iterations of a multinomial model with random
// effects. The pseudo-data of one linearization are kept as each subject's
// crossproducts of the weighted design and working response, [X Z y]' W
// [X Z y] with W block diagonal over the observations; the linear mixed
// model on them is evaluated in the factor form of G (G = L L', so that
// variances at 0 need no inverse): per subject A = L'Z'WZ L + I, and
//   X'V^-1 X = sum X'WX - X'WZ L A^-1 L'Z'WX   (the same for X'V^-1 y, y'V^-1 y)
//   log|V|   = sum log|A| + log|R|,  R = W^-1.
#include "laplace/tvl_lap_pl_multinomial.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "covariance/tvl_multinomial.h"
#include "fixed/tvl_fixed_likelihood.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_lap_multinomial.h"
#include "laplace/tvl_laplace.h"
#include "loader/tvl_multinomial_rows.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"
#include "state/tvl_step.h"

namespace {

const double kLog2Pi = 1.8378770664093456;

typedef std::vector<double> Vec;

// In-place Cholesky factor (lower, dense n x n by rows) of a positive
// definite A; false at a pivot not above tol times its diagonal.
bool cholesky(Vec& A, int64_t n, double* logDet) {
  double sum = 0;
  for (int64_t j = 0; j < n; j++) {
    const double diag = A[(size_t)(j * n + j)];
    double d = diag;
    for (int64_t k = 0; k < j; k++) d -= A[(size_t)(j * n + k)] * A[(size_t)(j * n + k)];
    if (!(d > 1e-12 * std::fabs(diag)) || !(d > 0)) return false;
    const double r = std::sqrt(d);
    A[(size_t)(j * n + j)] = r;
    sum += 2 * std::log(r);
    for (int64_t i = j + 1; i < n; i++) {
      double v = A[(size_t)(i * n + j)];
      for (int64_t k = 0; k < j; k++) v -= A[(size_t)(i * n + k)] * A[(size_t)(j * n + k)];
      A[(size_t)(i * n + j)] = v / r;
    }
    for (int64_t i = 0; i < j; i++) A[(size_t)(i * n + j)] = 0;
  }
  if (logDet) *logDet = sum;
  return true;
}

// x = (L L')^-1 b in place.
void solve(const Vec& L, int64_t n, double* b) {
  for (int64_t i = 0; i < n; i++) {
    double v = b[i];
    for (int64_t k = 0; k < i; k++) v -= L[(size_t)(i * n + k)] * b[k];
    b[i] = v / L[(size_t)(i * n + i)];
  }
  for (int64_t i = n - 1; i >= 0; i--) {
    double v = b[i];
    for (int64_t k = i + 1; k < n; k++) v -= L[(size_t)(k * n + i)] * b[k];
    b[i] = v / L[(size_t)(i * n + i)];
  }
}

// The root L of a positive semidefinite packed G (dense q x q, lower): a
// pivot at or below the tolerance leaves its column 0; false when a pivot
// is negative beyond it (G is not a covariance matrix).
bool rootOf(const double* G, int64_t q, Vec* root) {
  Vec& L = *root;
  L.assign((size_t)(q * q), 0.0);
  for (int64_t j = 0; j < q; j++) {
    const double diag = G[lapAt(j, j)];
    double d = diag;
    for (int64_t k = 0; k < j; k++) d -= L[(size_t)(j * q + k)] * L[(size_t)(j * q + k)];
    const double tol = 1e-10 * std::fabs(diag);
    if (d < -tol - 1e-300 || std::isnan(d)) return false;
    if (!(d > tol) || !(d > 0)) continue;
    const double r = std::sqrt(d);
    L[(size_t)(j * q + j)] = r;
    for (int64_t i = j + 1; i < q; i++) {
      double v = G[lapAt(i, j)];
      for (int64_t k = 0; k < j; k++) v -= L[(size_t)(i * q + k)] * L[(size_t)(j * q + k)];
      L[(size_t)(i * q + j)] = v / r;
    }
  }
  return true;
}

// One subject's crossproducts of the pseudo-data.
struct SubjectSums {
  Vec xx, xz, zz, xy, zy;  // mf x mf, mf x q, q x q, mf, q
  double yy = 0;
};

struct PseudoData {
  int64_t mf = 0, q = 0;
  std::vector<SubjectSums> subjects;
  double logDetR = 0;  // log|R| of all pseudo-rows
  double rows = 0;     // their number (frequencies counted)
};

// One observation's weight block (n x n) and weighted score in its
// predictors at eta, with the observation's weight factor a, its frequency
// f and the log determinant of one copy's block; false when a category's
// probability is not above the tolerance.
struct Working {
  Vec info, score;
  double logDetUnit = 0;
};

bool working(TvlProcState* s, const TvlMultiPredictors& P, double a, double tol, Working* out) {
  const int32_t n = P.count;
  const TvlMultinomialRec* r = static_cast<const TvlMultinomialRec*>(s->multinomialRec);
  out->info.assign((size_t)(n * n), 0.0);
  out->score.assign((size_t)n, 0.0);
  if (r->cumulative) {
    Vec F((size_t)n), d((size_t)n), packed((size_t)(n * (n + 1) / 2)), ones((size_t)n, 1.0);
    for (int32_t k = 0; k < n; k++) {
      double c[4];
      if (!tvlMultiCumulativeCdf(s->linkCode, P.eta[(size_t)k], c)) return false;
      F[(size_t)k] = c[0];
      d[(size_t)k] = c[1];
    }
    // Every category's probability above the tolerance.
    for (int32_t k = 0; k <= n; k++) {
      const double p = (k < n ? F[(size_t)k] : 1.0) - (k > 0 ? F[(size_t)k - 1] : 0.0);
      if (!(p > tol)) return false;
    }
    if (tvlrcmi(packed.data(), F.data(), ones.data(), n, tol) == 0) return false;
    // info = D C^-1 D, score = D C^-1 (I - F), I_k = [y <= k].
    Vec resid((size_t)n);
    for (int32_t k = 0; k < n; k++) resid[(size_t)k] = (P.category <= k ? 1.0 : 0.0) - F[(size_t)k];
    for (int32_t i = 0; i < n; i++)
      for (int32_t j = 0; j < n; j++) {
        const double ci = packed[(size_t)lapAt(i, j)];
        out->info[(size_t)(i * n + j)] = a * d[(size_t)i] * ci * d[(size_t)j];
        out->score[(size_t)i] += a * d[(size_t)i] * ci * resid[(size_t)j];
      }
  } else {
    // Softmax over the categories, the reference one's predictor the offset.
    double top = P.offset;
    for (int32_t k = 0; k < n; k++) top = std::max(top, P.eta[(size_t)k]);
    Vec p((size_t)n);
    double sum = std::exp(P.offset - top);
    for (int32_t k = 0; k < n; k++) sum += p[(size_t)k] = std::exp(P.eta[(size_t)k] - top);
    double last = std::exp(P.offset - top) / sum;
    for (int32_t k = 0; k < n; k++) {
      p[(size_t)k] /= sum;
      if (!(p[(size_t)k] > tol)) return false;
    }
    if (!(last > tol)) return false;
    // The observed category's rank among the categories but the reference.
    int32_t observed = -1;
    for (int32_t k = 0, b = 0; k <= n; k++) {
      if (k == r->reference) continue;
      if (k == P.category) observed = b;
      b++;
    }
    for (int32_t i = 0; i < n; i++) {
      out->score[(size_t)i] = a * ((i == observed ? 1.0 : 0.0) - p[(size_t)i]);
      for (int32_t j = 0; j < n; j++)
        out->info[(size_t)(i * n + j)] = a * ((i == j ? p[(size_t)i] : 0.0) - p[(size_t)i] * p[(size_t)j]);
    }
  }
  return true;
}

// The pseudo-data at the work's fixed effects and the EBEs (the random
// effects at 0 for an expansion about the marginal mean): 0, or 2.
int32_t linearize(TvlProcState* s, int64_t mf, bool marginal, PseudoData* D) {
  TvlLapWork* w = s->lapWork;
  const int64_t q = w->q;
  const double tol = s->singular > 0 ? s->singular : 1e-12;
  D->mf = mf;
  D->q = q;
  D->subjects.assign((size_t)w->subjects, SubjectSums());
  D->logDetR = 0;
  D->rows = 0;
  TvlMultiPredictors P;
  Working Wk;
  for (int64_t i = 0; i < w->subjects; i++) {
    SubjectSums& S = D->subjects[(size_t)i];
    S.xx.assign((size_t)(mf * mf), 0.0);
    S.xz.assign((size_t)(mf * q), 0.0);
    S.zz.assign((size_t)(q * q), 0.0);
    S.xy.assign((size_t)mf, 0.0);
    S.zy.assign((size_t)q, 0.0);
    const Vec zeros(marginal ? (size_t)q : 0, 0.0);
    const double* u = marginal ? zeros.data() : w->ebe + i * q;
    for (int64_t o = w->subjectStart[i]; o < w->subjectStart[i + 1]; o++) {
      if (!tvlMultiPredictorRows(s, o, u, &P)) return 2;
      const double* rec = w->records + o * w->recordDoubles;
      const double weight = s->recordWeight >= 0 ? rec[s->recordWeight] : 1.0;
      const double freq = s->recordFreq >= 0 ? rec[s->recordFreq] : 1.0;
      const double factor = weight * (w->obsFactor ? w->obsFactor[o] : 1.0);
      if (!(factor > 0) || !(freq > 0)) continue;
      if (!working(s, P, factor * freq, tol, &Wk)) return 2;
      const int32_t n = P.count;
      const int64_t m = P.width - q;
      // log|R| of the observation's copies: f times -log|one copy's block|.
      Vec unit(Wk.info);
      for (double& v : unit) v /= freq;
      double logDet = 0;
      if (!cholesky(unit, n, &logDet)) return 2;
      D->logDetR -= freq * logDet;
      D->rows += freq * n;
      // W t + score, t the predictors without the offset; the working
      // response's quadratic form t'Wt + 2 t'score + score'W^-1 score.
      Vec t((size_t)n), wy((size_t)n), inv(Wk.score);
      for (int32_t k = 0; k < n; k++) t[(size_t)k] = P.eta[(size_t)k] - P.offset;
      Vec factorOf(Wk.info);
      if (!cholesky(factorOf, n, nullptr)) return 2;
      solve(factorOf, n, inv.data());
      double yy = 0;
      for (int32_t k = 0; k < n; k++) {
        double v = Wk.score[(size_t)k];
        for (int32_t l = 0; l < n; l++) v += Wk.info[(size_t)(k * n + l)] * t[(size_t)l];
        wy[(size_t)k] = v;
        yy += t[(size_t)k] * (v + Wk.score[(size_t)k]) + Wk.score[(size_t)k] * inv[(size_t)k];
      }
      S.yy += yy;
      // W times the design rows: (W X)_k and (W Z)_k.
      const double* rows = P.rows.data();
      Vec wx((size_t)(n * mf), 0.0), wz((size_t)(n * q), 0.0);
      for (int32_t k = 0; k < n; k++)
        for (int32_t l = 0; l < n; l++) {
          const double c = Wk.info[(size_t)(k * n + l)];
          if (c == 0) continue;
          const double* row = rows + l * P.width;
          for (int64_t j = 0; j < mf; j++) wx[(size_t)(k * mf + j)] += c * row[j];
          for (int64_t e = 0; e < q; e++) wz[(size_t)(k * q + e)] += c * row[m + e];
        }
      for (int32_t k = 0; k < n; k++) {
        const double* row = rows + k * P.width;
        const double* x = row;
        const double* z = row + m;
        for (int64_t a = 0; a < mf; a++) {
          if (x[a] == 0) continue;
          for (int64_t b = 0; b < mf; b++) S.xx[(size_t)(a * mf + b)] += x[a] * wx[(size_t)(k * mf + b)];
          for (int64_t e = 0; e < q; e++) S.xz[(size_t)(a * q + e)] += x[a] * wz[(size_t)(k * q + e)];
          S.xy[(size_t)a] += x[a] * wy[(size_t)k];
        }
        for (int64_t e = 0; e < q; e++) {
          if (z[e] == 0) continue;
          for (int64_t f = 0; f < q; f++) S.zz[(size_t)(e * q + f)] += z[e] * wz[(size_t)(k * q + f)];
          S.zy[(size_t)e] += z[e] * wy[(size_t)k];
        }
      }
    }
  }
  return 0;
}

// The prediction variances of one subject's solutions, u - u^ with the
// fixed effects estimated: L A^-1 L' + K C K', K = L A^-1 P' the solutions'
// derivatives in beta (A's factor F, P = X'WZ L, C = (X'V^-1 X)^-1). With
// inverse, also L A^-1 L' (packed), the inverse of Z'WZ + G^-1, and with
// derivatives the solutions' derivatives -K' (row b: the fixed effect b's).
void predictionVariance(const Vec& L, const Vec& F, const Vec& P, const Vec& C, int64_t q, int64_t mf, double* out,
                        double* inverse, double* derivatives) {
  // Column f of A^-1 L' is A^-1 (row f of L).
  Vec M((size_t)(q * q)), col((size_t)q), K((size_t)(q * mf));
  for (int64_t e = 0; e < q; e++) {
    for (int64_t g = 0; g < q; g++) col[(size_t)g] = L[(size_t)(e * q + g)];
    solve(F, q, col.data());
    for (int64_t g = 0; g < q; g++) M[(size_t)(g * q + e)] = col[(size_t)g];
  }
  for (int64_t a = 0; a < mf; a++) {
    for (int64_t g = 0; g < q; g++) col[(size_t)g] = P[(size_t)(a * q + g)];
    solve(F, q, col.data());
    for (int64_t e = 0; e < q; e++) {
      double v = 0;
      for (int64_t g = 0; g <= e; g++) v += L[(size_t)(e * q + g)] * col[(size_t)g];
      K[(size_t)(e * mf + a)] = v;
    }
  }
  for (int64_t e = 0; e < q && inverse; e++)
    for (int64_t f = 0; f <= e; f++) {
      double v = 0;
      for (int64_t g = 0; g <= e; g++) v += L[(size_t)(e * q + g)] * M[(size_t)(g * q + f)];
      inverse[lapAt(e, f)] = v;
    }
  for (int64_t a = 0; a < mf && derivatives; a++)
    for (int64_t e = 0; e < q; e++) derivatives[a * q + e] = -K[(size_t)(e * mf + a)];
  for (int64_t e = 0; e < q; e++) {
    double v = 0;
    for (int64_t g = 0; g <= e; g++) v += L[(size_t)(e * q + g)] * M[(size_t)(g * q + e)];
    for (int64_t a = 0; a < mf; a++)
      for (int64_t b = 0; b < mf; b++) v += K[(size_t)(e * mf + a)] * C[(size_t)(a * mf + b)] * K[(size_t)(e * mf + b)];
    out[e] = v;
  }
}

// One subject's terms of the pseudo-model at the root L of G, added into
// the accumulators: X'V^-1 X (mf x mf), X'V^-1 y, y'V^-1 y and log|A|; with
// the factor of A, P = X'WZ L and r = L'Z'Wy for the solutions. False when
// A cannot be factored.
bool addSubject(const SubjectSums& S, const Vec& L, int64_t q, int64_t mf, Vec& xvx, Vec& xvy, double& yvy,
              double& logDetA, Vec* factor, Vec* Pout, Vec* rout) {
  for (int64_t k = 0; k < mf * mf; k++) xvx[(size_t)k] += S.xx[(size_t)k];
  for (int64_t k = 0; k < mf; k++) xvy[(size_t)k] += S.xy[(size_t)k];
  yvy += S.yy;
  if (q == 0) return true;
  // ZL (as L'Z'WZ L), X'WZ L, L'Z'Wy.
  Vec zzl((size_t)(q * q), 0.0), A((size_t)(q * q), 0.0), P((size_t)(mf * q), 0.0), r((size_t)q, 0.0);
  for (int64_t e = 0; e < q; e++)
    for (int64_t f = 0; f < q; f++) {
      double v = 0;
      for (int64_t g = f; g < q; g++) v += S.zz[(size_t)(e * q + g)] * L[(size_t)(g * q + f)];
      zzl[(size_t)(e * q + f)] = v;
    }
  for (int64_t e = 0; e < q; e++)
    for (int64_t f = 0; f < q; f++) {
      double v = e == f ? 1.0 : 0.0;
      for (int64_t g = e; g < q; g++) v += L[(size_t)(g * q + e)] * zzl[(size_t)(g * q + f)];
      A[(size_t)(e * q + f)] = v;
    }
  for (int64_t a = 0; a < mf; a++)
    for (int64_t f = 0; f < q; f++) {
      double v = 0;
      for (int64_t g = f; g < q; g++) v += S.xz[(size_t)(a * q + g)] * L[(size_t)(g * q + f)];
      P[(size_t)(a * q + f)] = v;
    }
  for (int64_t f = 0; f < q; f++) {
    double v = 0;
    for (int64_t g = f; g < q; g++) v += L[(size_t)(g * q + f)] * S.zy[(size_t)g];
    r[(size_t)f] = v;
  }
  double logDet = 0;
  if (!cholesky(A, q, &logDet)) return false;
  logDetA += logDet;
  // A^-1 r and A^-1 P'.
  Vec ar(r);
  solve(A, q, ar.data());
  for (int64_t f = 0; f < q; f++) yvy -= r[(size_t)f] * ar[(size_t)f];
  Vec col((size_t)q);
  for (int64_t b = 0; b < mf; b++) {
    for (int64_t f = 0; f < q; f++) col[(size_t)f] = P[(size_t)(b * q + f)];
    solve(A, q, col.data());
    for (int64_t a = 0; a < mf; a++) {
      double v = 0;
      for (int64_t f = 0; f < q; f++) v += P[(size_t)(a * q + f)] * col[(size_t)f];
      xvx[(size_t)(a * mf + b)] -= v;
    }
    double v = 0;
    for (int64_t f = 0; f < q; f++) v += col[(size_t)f] * r[(size_t)f];
    xvy[(size_t)b] -= v;
  }
  if (factor) *factor = A;
  if (Pout) *Pout = P;
  if (rout) *rout = r;
  return true;
}

// The linear mixed model on the pseudo-data at G (packed q): -2 log
// pseudo-likelihood (restricted or not), the fixed effects and, when u is
// given, the subjects' solutions. False when G is not positive semidefinite
// or X'V^-1 X is singular.
// With `final`, also the inverse of X'V^-1 X and the solutions' prediction
// variances.
bool evaluateAt(const PseudoData& D, const double* G, bool restricted, double* objective, double* beta, double* u,
                TvlMultiPlFinal* final = nullptr) {
  const int64_t mf = D.mf, q = D.q;
  Vec L;
  if (!rootOf(G, q, &L)) return false;
  Vec xvx((size_t)(mf * mf), 0.0), xvy((size_t)mf, 0.0);
  double yvy = 0, logDetA = 0;
  // Per subject: A's factor, P = X'WZ L and r = L'Z'Wy, kept for the solutions.
  std::vector<Vec> factors(D.subjects.size()), Ps(D.subjects.size()), rs(D.subjects.size());
  for (size_t i = 0; i < D.subjects.size(); i++)
    if (!addSubject(D.subjects[i], L, q, mf, xvx, xvy, yvy, logDetA, &factors[i], &Ps[i], &rs[i])) return false;
  Vec XF(xvx);
  double logDetX = 0;
  if (!cholesky(XF, mf, &logDetX)) return false;
  Vec b(xvy);
  solve(XF, mf, b.data());
  double quad = yvy;
  for (int64_t k = 0; k < mf; k++) quad -= b[(size_t)k] * xvy[(size_t)k];
  double f = logDetA + D.logDetR + quad + D.rows * kLog2Pi;
  if (restricted) f += logDetX - (double)mf * kLog2Pi;
  *objective = f;
  if (beta) std::copy(b.begin(), b.end(), beta);
  // (X'V^-1 X)^-1, packed by rows.
  Vec C;
  if (final) {
    C.assign((size_t)(mf * mf), 0.0);
    Vec e((size_t)mf);
    for (int64_t j = 0; j < mf; j++) {
      std::fill(e.begin(), e.end(), 0.0);
      e[(size_t)j] = 1;
      solve(XF, mf, e.data());
      for (int64_t i = 0; i < mf; i++) C[(size_t)(i * mf + j)] = e[(size_t)i];
    }
    if (final->covBeta)
      for (int64_t i = 0; i < mf; i++)
        for (int64_t j = 0; j <= i; j++) final->covBeta[lapAt(i, j)] = C[(size_t)(i * mf + j)];
  }
  if (u && q > 0) {
    // u = L A^-1 (r - P'beta).
    for (size_t i = 0; i < D.subjects.size(); i++) {
      Vec v(rs[i]);
      for (int64_t f2 = 0; f2 < q; f2++)
        for (int64_t a = 0; a < mf; a++) v[(size_t)f2] -= Ps[i][(size_t)(a * q + f2)] * b[(size_t)a];
      solve(factors[i], q, v.data());
      double* out = u + (int64_t)i * q;
      for (int64_t e = 0; e < q; e++) {
        double s = 0;
        for (int64_t g = 0; g <= e; g++) s += L[(size_t)(e * q + g)] * v[(size_t)g];
        out[e] = s;
      }
      if (final && final->ebeVariance)
        predictionVariance(L, factors[i], Ps[i], C, q, mf, final->ebeVariance + (int64_t)i * q,
                           final->inverses ? final->inverses + (int64_t)i * q * (q + 1) / 2 : nullptr,
                           final->derivatives ? final->derivatives + (int64_t)i * final->derivativeRows * q : nullptr);
    }
  }
  return true;
}

// The objective at the covariance parameters theta (c values, put into
// covParmVector and G rebuilt); false when it cannot be evaluated.
struct Inner {
  TvlProcState* s;
  const PseudoData* D;
  bool restricted;
  int32_t c;
  int32_t evaluations = 0;
  // Under linear constraints the point is z, theta = origin + basis z
  // (full values, basis full x c by rows), and a theta outside the bounds
  // cannot be evaluated.
  const double* origin = nullptr;
  const double* basis = nullptr;
  int32_t full = 0;
  const double* lower = nullptr;
  const double* upper = nullptr;
  bool at(const double* theta, double* f, double* beta, double* u) {
    evaluations++;
    if (basis) {
      for (int32_t k = 0; k < full; k++) {
        double v = origin[k];
        for (int32_t j = 0; j < c; j++) v += basis[k * c + j] * theta[j];
        // The projections' rounding stays on a bound.
        if (v < lower[k]) v = lower[k] - v <= 1e-12 * std::max(1.0, std::fabs(lower[k])) ? lower[k] : v;
        if (v > upper[k]) v = v - upper[k] <= 1e-12 * std::max(1.0, std::fabs(upper[k])) ? upper[k] : v;
        if (v < lower[k] || v > upper[k]) return false;
        s->covParmVector[k] = v;
      }
    } else {
      std::copy(theta, theta + c, s->covParmVector);
    }
    tvlLapBuildG(s);
    return evaluateAt(*D, s->lapWork->gFull, restricted, f, beta, u);
  }
};

double clampTo(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// Minimizes the objective over the free covariance parameters inside their
// bounds: Newton steps on central differences, halved until the objective
// falls; a parameter at a bound whose gradient points out of it stays.
// The number of steps taken: limit when the run ended on it.
int32_t minimize(Inner& f, double* theta, const char* mask, const double* lower, const double* upper,
                 int32_t limit = 100) {
  const int32_t c = f.c;
  std::vector<int32_t> free;
  for (int32_t k = 0; k < c; k++)
    if (!mask || mask[k] != '0') free.push_back(k);
  const int32_t n = (int32_t)free.size();
  if (n == 0) return -1;
  double f0;
  if (!f.at(theta, &f0, nullptr, nullptr)) return -1;
  Vec x(theta, theta + c);
  int32_t steps = 0;
  for (int32_t iter = 0; iter < limit; iter++, steps++) {
    // Steps clear of the bounds: one-sided at a bound.
    Vec g((size_t)n, 0.0), H((size_t)(n * n), 0.0), h((size_t)n);
    auto value = [&](const Vec& y) {
      double v;
      return f.at(y.data(), &v, nullptr, nullptr) ? v : NAN;
    };
    bool ok = true;
    for (int32_t a = 0; a < n && ok; a++) {
      const int32_t k = free[(size_t)a];
      h[(size_t)a] = 1e-3 * std::max(std::fabs(x[(size_t)k]), 0.01);
    }
    for (int32_t a = 0; a < n && ok; a++) {
      const int32_t ka = free[(size_t)a];
      const double ha = h[(size_t)a];
      const bool atLower = x[(size_t)ka] - ha < lower[ka];
      Vec up(x), down(x);
      if (atLower) {
        up[(size_t)ka] += 2 * ha;
        down[(size_t)ka] += ha;
        const double f2 = value(up), f1 = value(down);
        g[(size_t)a] = (-3 * f0 + 4 * f1 - f2) / (2 * ha);
        H[(size_t)(a * n + a)] = (f0 - 2 * f1 + f2) / (ha * ha);
      } else {
        up[(size_t)ka] += ha;
        down[(size_t)ka] -= ha;
        const double fu = value(up), fd = value(down);
        g[(size_t)a] = (fu - fd) / (2 * ha);
        H[(size_t)(a * n + a)] = (fu - 2 * f0 + fd) / (ha * ha);
      }
      for (int32_t b = 0; b < a && ok; b++) {
        const int32_t kb = free[(size_t)b];
        const double hb = h[(size_t)b];
        const bool lowerB = x[(size_t)kb] - hb < lower[kb];
        const double sa = atLower ? 2 * ha : ha, sb = lowerB ? 2 * hb : hb;
        Vec pp(x), pm(x), mp(x), mm(x);
        pp[(size_t)ka] += sa, pp[(size_t)kb] += sb;
        pm[(size_t)ka] += sa, pm[(size_t)kb] += lowerB ? 0 : -sb;
        mp[(size_t)ka] += atLower ? 0 : -sa, mp[(size_t)kb] += sb;
        mm[(size_t)ka] += atLower ? 0 : -sa, mm[(size_t)kb] += lowerB ? 0 : -sb;
        const double da = atLower ? sa : 2 * sa, db = lowerB ? sb : 2 * sb;
        const double v = (value(pp) - value(pm) - value(mp) + value(mm)) / (da * db);
        H[(size_t)(a * n + b)] = H[(size_t)(b * n + a)] = v;
      }
      if (std::isnan(g[(size_t)a])) ok = false;
    }
    if (!ok) break;
    // Parameters held at a bound by their gradient leave the step.
    std::vector<bool> active((size_t)n, true);
    for (int32_t a = 0; a < n; a++) {
      const int32_t k = free[(size_t)a];
      if ((x[(size_t)k] <= lower[k] && g[(size_t)a] > 0) || (x[(size_t)k] >= upper[k] && g[(size_t)a] < 0))
        active[(size_t)a] = false;
    }
    Vec M((size_t)(n * n), 0.0), d((size_t)n, 0.0);
    for (int32_t a = 0; a < n; a++)
      for (int32_t b = 0; b < n; b++)
        M[(size_t)(a * n + b)] = active[(size_t)a] && active[(size_t)b] ? H[(size_t)(a * n + b)] : (a == b ? 1.0 : 0.0);
    for (int32_t a = 0; a < n; a++) d[(size_t)a] = active[(size_t)a] ? -g[(size_t)a] : 0.0;
    Vec F(M);
    if (cholesky(F, n, nullptr)) {
      solve(F, n, d.data());
    } else {
      // Not convex here: a gradient step of a unit's length.
      double norm = 0;
      for (double v : d) norm += v * v;
      norm = std::sqrt(norm);
      for (double& v : d) v = norm > 0 ? v / norm * 0.1 * (1 + std::fabs(x[(size_t)free[0]])) : 0;
    }
    // A step below the differences' resolution ends the run.
    double largest = 0;
    for (int32_t a = 0; a < n; a++)
      largest = std::max(largest, std::fabs(d[(size_t)a]) / std::max(std::fabs(x[(size_t)free[(size_t)a]]), 1e-4));
    if (largest < 1e-9) break;
    double step = 1;
    bool moved = false;
    for (int32_t half = 0; half < 30 && !moved; half++, step *= 0.5) {
      Vec y(x);
      for (int32_t a = 0; a < n; a++) {
        const int32_t k = free[(size_t)a];
        y[(size_t)k] = clampTo(x[(size_t)k] + step * d[(size_t)a], lower[k], upper[k]);
      }
      double fy;
      if (f.at(y.data(), &fy, nullptr, nullptr) && fy < f0) {
        x = y;
        f0 = fy;
        moved = true;
      }
    }
    if (!moved) break;
  }
  std::copy(x.begin(), x.end(), theta);
  return steps;
}

// Twice the inverse of the objective's Hessian (central differences) in
// the free covariance parameters off their lower bounds, packed over all c;
// the rows of the others, and all rows when that Hessian is not positive
// definite, are 0. With hessian, that Hessian too (packed over all c).
void covParmCovariance(Inner& f, const double* theta, const char* mask, const double* lower, double* out,
                       double* hessian) {
  const int32_t c = f.c;
  std::fill(out, out + (int64_t)c * (c + 1) / 2, 0.0);
  if (hessian) std::fill(hessian, hessian + (int64_t)c * (c + 1) / 2, 0.0);
  std::vector<int32_t> free;
  Vec h;
  for (int32_t k = 0; k < c; k++) {
    const double step = 1e-3 * std::max(std::fabs(theta[k]), 0.01);
    if ((mask && mask[k] == '0') || theta[k] - 2 * step < lower[k]) continue;
    free.push_back(k);
    h.push_back(step);
  }
  const int32_t n = (int32_t)free.size();
  if (n == 0) return;
  Vec x(theta, theta + c);
  auto value = [&](int32_t a, double da, int32_t b, double db) {
    Vec y(x);
    y[(size_t)free[(size_t)a]] += da;
    if (b >= 0) y[(size_t)free[(size_t)b]] += db;
    double v;
    return f.at(y.data(), &v, nullptr, nullptr) ? v : NAN;
  };
  double f0;
  if (!f.at(x.data(), &f0, nullptr, nullptr)) return;
  Vec H((size_t)(n * n));
  for (int32_t a = 0; a < n; a++) {
    const double ha = h[(size_t)a];
    H[(size_t)(a * n + a)] = (value(a, ha, -1, 0) - 2 * f0 + value(a, -ha, -1, 0)) / (ha * ha);
    for (int32_t b = 0; b < a; b++) {
      const double hb = h[(size_t)b];
      const double v = (value(a, ha, b, hb) - value(a, ha, b, -hb) - value(a, -ha, b, hb) + value(a, -ha, b, -hb)) /
                       (4 * ha * hb);
      H[(size_t)(a * n + b)] = H[(size_t)(b * n + a)] = v;
    }
  }
  for (int32_t a = 0; a < n && hessian; a++)
    for (int32_t b = 0; b <= a; b++) hessian[lapAt(free[(size_t)a], free[(size_t)b])] = H[(size_t)(a * n + b)];
  Vec F(H);
  if (!cholesky(F, n, nullptr)) return;
  Vec e((size_t)n);
  for (int32_t j = 0; j < n; j++) {
    std::fill(e.begin(), e.end(), 0.0);
    e[(size_t)j] = 1;
    solve(F, n, e.data());
    for (int32_t i = j; i < n; i++) out[lapAt(free[(size_t)i], free[(size_t)j])] = 2 * e[(size_t)i];
  }
  // The evaluations left G at a neighbour of theta.
  double v;
  f.at(theta, &v, nullptr, nullptr);
}

// The largest relative change, over the entries whose size is above tol
// (absolute where none is).
double relativeChange(const double* a, const double* b, int64_t n, double tol) {
  double rel = 0, abs = 0;
  bool any = false;
  for (int64_t k = 0; k < n; k++) {
    const double mean = (std::fabs(a[k]) + std::fabs(b[k])) / 2;
    abs = std::max(abs, std::fabs(a[k] - b[k]));
    if (mean > tol) {
      rel = std::max(rel, std::fabs(a[k] - b[k]) / mean);
      any = true;
    }
  }
  return any ? rel : abs;
}

}  // namespace

int32_t tvlMultinomialPl(TvlProcState* s, double* point, int32_t iterations, int32_t restricted,
                         TvlMultiPlResult* out, TvlMultiPlReport report, TvlMultiPlFinal* final, int32_t marginal) {
  TvlLapWork* w = s->lapWork;
  const int32_t mf = tvlLapMultinomialCount(s);
  if (!w || mf <= 0 || !tvlMultiSetup(s)) return 2;
  const int32_t c = w->covCount;
  const int64_t q = w->q;
  const TvlParmBlock* pb = s->parmBlock;
  Vec lower((size_t)c, 0.0), upper((size_t)c, 1.7976931348623157e308);
  for (int32_t k = 0; k < c; k++) {
    if (pb && pb->lower && pb->upper) {
      lower[(size_t)k] = pb->lower[mf + k];
      upper[(size_t)k] = pb->upper[mf + k];
    } else {
      lower[(size_t)k] = -1.7976931348623157e308;
    }
  }
  const double tol = s->pconv > 0 ? s->pconv : 1e-8;
  Vec beta(point, point + mf), theta(point + mf, point + mf + c);
  for (int32_t k = 0; k < mf; k++) w->curParms[k] = beta[(size_t)k];
  PseudoData D;
  Inner inner{s, &D, restricted != 0, c};
  *out = TvlMultiPlResult();
  int32_t rc = 0;
  Vec nextBeta((size_t)mf), u((size_t)(w->subjects * q));
  const int64_t kept = mf + w->subjects * q;
  if (final && !w->plLinearizedAt) w->plLinearizedAt = tvlNew<double>(kept + 1);
  for (int32_t it = 0; it < iterations; it++) {
    if (final) {
      std::copy(w->curParms, w->curParms + mf, w->plLinearizedAt);
      std::copy(w->ebe, w->ebe + w->subjects * q, w->plLinearizedAt + mf);
    }
    if (linearize(s, mf, marginal != 0, &D) != 0) {
      rc = 2;
      break;
    }
    Vec start(theta);
    inner.evaluations = 0;
    const int32_t steps = minimize(inner, theta.data(), s->covParmMask, lower.data(), upper.data());
    double objective;
    inner.evaluations++;
    std::copy(theta.begin(), theta.end(), s->covParmVector);
    tvlLapBuildG(s);
    if (!evaluateAt(D, w->gFull, restricted != 0, &objective, nextBeta.data(), u.data(), final)) {
      rc = 7;
      break;
    }
    const double change = std::max(relativeChange(beta.data(), nextBeta.data(), mf, tol),
                                   relativeChange(start.data(), theta.data(), c, tol));
    beta = nextBeta;
    for (int32_t k = 0; k < mf; k++) w->curParms[k] = beta[(size_t)k];
    std::copy(u.begin(), u.end(), w->ebe);
    out->iterations = it + 1;
    out->objective = objective;
    out->change = change;
    out->innerSteps = std::max(steps, 0);
    out->evaluations = inner.evaluations;
    out->allEvaluations += inner.evaluations;
    out->converged = change < tol ? 1 : 0;
    std::copy(beta.begin(), beta.end(), point);
    std::copy(theta.begin(), theta.end(), point + mf);
    if (report) report(s, *out);
    if (out->converged) break;
  }
  std::copy(beta.begin(), beta.end(), point);
  std::copy(theta.begin(), theta.end(), point + mf);
  if (rc == 0 && final && final->covParmCov && out->iterations > 0)
    covParmCovariance(inner, theta.data(), s->covParmMask, lower.data(), final->covParmCov, final->covParmHessian);
  std::copy(theta.begin(), theta.end(), s->covParmVector);
  tvlLapBuildG(s);
  return rc;
}

void tvlMultinomialPlVariant(const TvlProcState* s, int32_t* restricted, int32_t* marginal) {
  const int32_t variant = s->pseudoLikeVariant;
  *restricted = variant == 1 || variant == 3 ? 1 : 0;
  *marginal = variant >= 3 ? 1 : 0;
}

namespace {

// The fit's last pseudo-data, linearized again at the point it kept; the
// work's fixed effects and solutions are put back after the pass.
bool lastPseudoData(TvlProcState* s, int32_t mf, bool marginal, PseudoData* D) {
  TvlLapWork* w = s->lapWork;
  const int64_t solutions = w->subjects * w->q;
  const Vec beta(w->curParms, w->curParms + mf), ebe(w->ebe, w->ebe + solutions);
  std::copy(w->plLinearizedAt, w->plLinearizedAt + mf, w->curParms);
  std::copy(w->plLinearizedAt + mf, w->plLinearizedAt + mf + solutions, w->ebe);
  const int32_t rc = linearize(s, mf, marginal, D);
  std::copy(beta.begin(), beta.end(), w->curParms);
  std::copy(ebe.begin(), ebe.end(), w->ebe);
  return rc == 0;
}

}  // namespace

int32_t tvlMultinomialPlRefit(TvlProcState* s, double* theta, const char* mask, const double* lower,
                              const double* upper, double* objective, const double* rows, int32_t rowCount,
                              int32_t stride, int32_t maxIter) {
  const int32_t limit = maxIter >= 0 ? maxIter : 100;
  TvlLapWork* w = s->lapWork;
  const int32_t mf = tvlLapMultinomialCount(s);
  if (!w || mf <= 0 || !w->plLinearizedAt || !tvlMultiSetup(s)) return 2;
  int32_t restricted = 0, marginal = 0;
  tvlMultinomialPlVariant(s, &restricted, &marginal);
  PseudoData D;
  if (!lastPseudoData(s, mf, marginal != 0, &D)) return 2;
  const int32_t c = w->covCount;
  Inner inner{s, &D, restricted != 0, c};
  if (rowCount <= 0) {
    const int32_t steps = minimize(inner, theta, mask, lower, upper, limit);
    if (!inner.at(theta, objective, nullptr, nullptr)) return 7;
    return maxIter >= 0 && steps == limit ? 8 : 0;
  }
  // The directions the constraints leave: the complement of the rows' span
  // and of the held parameters' axes (orthonormal, by Gram-Schmidt).
  std::vector<Vec> fixedDirections, free;
  auto reduce = [&](Vec v, const std::vector<Vec>& against) {
    for (const Vec& b : against) {
      double d = 0;
      for (int32_t k = 0; k < c; k++) d += v[(size_t)k] * b[(size_t)k];
      for (int32_t k = 0; k < c; k++) v[(size_t)k] -= d * b[(size_t)k];
    }
    return v;
  };
  auto accept = [&](const Vec& raw, std::vector<Vec>* into, const std::vector<Vec>& against) {
    double size = 0, norm = 0;
    for (double v : raw) size += v * v;
    const Vec v = reduce(raw, against);
    for (double x : v) norm += x * x;
    if (!(norm > 1e-20 * size) || !(norm > 0)) return;
    Vec unit(v);
    for (double& x : unit) x /= std::sqrt(norm);
    into->push_back(unit);
  };
  for (int32_t r = 0; r < rowCount; r++) accept(Vec(rows + (int64_t)r * stride, rows + (int64_t)r * stride + c), &fixedDirections, fixedDirections);
  for (int32_t k = 0; k < c; k++)
    if (mask && mask[k] == '0') {
      Vec e((size_t)c, 0.0);
      e[(size_t)k] = 1;
      accept(e, &fixedDirections, fixedDirections);
    }
  for (int32_t k = 0; k < c; k++) {
    Vec e((size_t)c, 0.0);
    e[(size_t)k] = 1;
    std::vector<Vec> against(fixedDirections);
    against.insert(against.end(), free.begin(), free.end());
    accept(e, &free, against);
  }
  const int32_t dim = (int32_t)free.size();
  const Vec origin(theta, theta + c);
  Vec basis((size_t)c * (size_t)std::max(dim, 1), 0.0);
  for (int32_t k = 0; k < c; k++)
    for (int32_t j = 0; j < dim; j++) basis[(size_t)(k * dim + j)] = free[(size_t)j][(size_t)k];
  inner.c = dim;
  inner.origin = origin.data();
  inner.basis = basis.data();
  inner.full = c;
  inner.lower = lower;
  inner.upper = upper;
  Vec z((size_t)std::max(dim, 1), 0.0), open((size_t)std::max(dim, 1), 1.7976931348623157e308), below(open);
  for (double& v : below) v = -v;
  const int32_t steps = minimize(inner, z.data(), nullptr, below.data(), open.data(), limit);
  if (!inner.at(z.data(), objective, nullptr, nullptr)) return 7;
  std::copy(s->covParmVector, s->covParmVector + c, theta);
  return maxIter >= 0 && steps == limit ? 8 : 0;
}

int32_t tvlMultinomialPlSubjectGradients(TvlProcState* s, double* out) {
  TvlLapWork* w = s->lapWork;
  const int32_t mf = tvlLapMultinomialCount(s);
  if (!w || mf <= 0 || !w->plLinearizedAt || !s->covParmVector || !tvlMultiSetup(s)) return 2;
  int32_t restricted = 0, marginal = 0;
  tvlMultinomialPlVariant(s, &restricted, &marginal);
  PseudoData D;
  if (!lastPseudoData(s, mf, marginal != 0, &D)) return 2;
  const int32_t c = w->covCount;
  const int64_t q = w->q, N = (int64_t)D.subjects.size();
  // The fixed effects and C = (X'V^-1 X)^-1 at the estimates.
  const Vec theta(s->covParmVector, s->covParmVector + c);
  tvlLapBuildG(s);
  Vec beta((size_t)mf), packed((size_t)mf * (mf + 1) / 2 + 1), C((size_t)(mf * mf));
  TvlMultiPlFinal fin;
  fin.covBeta = packed.data();
  double f0;
  if (!evaluateAt(D, w->gFull, restricted != 0, &f0, beta.data(), nullptr, &fin)) return 7;
  for (int64_t a = 0; a < mf; a++)
    for (int64_t b = 0; b < mf; b++) C[(size_t)(a * mf + b)] = packed[(size_t)lapAt(a, b)];
  // Subject i's terms at theta' with the fixed effects held:
  //   log|A_i| + (y - Xb)'V_i^-1 (y - Xb) [+ tr(C X_i'V_i^-1 X_i)],
  // whose derivatives are its share (log|R_i| does not move).
  auto terms = [&](const Vec& at, Vec* values) {
    std::copy(at.begin(), at.end(), s->covParmVector);
    tvlLapBuildG(s);
    Vec L;
    if (!rootOf(w->gFull, q, &L)) return false;
    for (int64_t i = 0; i < N; i++) {
      Vec xvx((size_t)(mf * mf), 0.0), xvy((size_t)mf, 0.0);
      double yvy = 0, logDet = 0;
      if (!addSubject(D.subjects[(size_t)i], L, q, mf, xvx, xvy, yvy, logDet, nullptr, nullptr, nullptr))
        return false;
      double v = logDet + yvy;
      for (int64_t a = 0; a < mf; a++) {
        v -= 2 * beta[(size_t)a] * xvy[(size_t)a];
        for (int64_t b = 0; b < mf; b++) {
          v += beta[(size_t)a] * xvx[(size_t)(a * mf + b)] * beta[(size_t)b];
          if (restricted) v += C[(size_t)(a * mf + b)] * xvx[(size_t)(b * mf + a)];
        }
      }
      (*values)[(size_t)i] = v;
    }
    return true;
  };
  const TvlParmBlock* pb = s->parmBlock;
  bool ok = true;
  Vec base((size_t)N), one((size_t)N), two((size_t)N);
  ok = terms(theta, &base);
  for (int32_t k = 0; k < c && ok; k++) {
    // Central differences; one-sided (second order) at a lower bound.
    const double h = 1e-4 * std::max(std::fabs(theta[(size_t)k]), 0.01);
    const bool atLower = pb && pb->lower && theta[(size_t)k] - h < pb->lower[mf + k];
    Vec x(theta), y(theta);
    x[(size_t)k] += atLower ? h : -h;
    y[(size_t)k] += atLower ? 2 * h : h;
    ok = terms(x, &one) && terms(y, &two);
    for (int64_t i = 0; i < N && ok; i++)
      out[i * c + k] = atLower ? (-3 * base[(size_t)i] + 4 * one[(size_t)i] - two[(size_t)i]) / (2 * h)
                               : (two[(size_t)i] - one[(size_t)i]) / (2 * h);
  }
  std::copy(theta.begin(), theta.end(), s->covParmVector);
  tvlLapBuildG(s);
  return ok ? 0 : 7;
}

bool tvlMultiWorkingBlock(TvlProcState* s, const TvlMultiPredictors& P, double a, std::vector<double>* info,
                          std::vector<double>* score) {
  if (!tvlMultiSetup(s)) return false;
  Working Wk;
  if (!working(s, P, a, s->singular > 0 ? s->singular : 1e-12, &Wk)) return false;
  *info = Wk.info;
  *score = Wk.score;
  return true;
}

int32_t tvlMultinomialPlSolve(TvlProcState* s, double* beta, double* u, TvlMultiPlFinal* final) {
  TvlLapWork* w = s->lapWork;
  const int32_t mf = tvlLapMultinomialCount(s);
  if (!w || mf <= 0 || !tvlMultiSetup(s)) return 2;
  PseudoData D;
  if (linearize(s, mf, false, &D) != 0) return 2;
  tvlLapBuildG(s);
  double objective;
  return evaluateAt(D, w->gFull, false, &objective, beta, u, final) ? 0 : 7;
}
