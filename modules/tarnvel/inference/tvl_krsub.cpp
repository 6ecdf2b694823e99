// The subject-wise Kenward-Roger and Satterthwaite producer for every form
// of the linearized model: any G-side or R-side covariance structure, and
// non-normal responses, whose final linearized model (pseudo-data and
// working weights) is the model the approximations apply to. Per subject
// V^-1 and the derivatives of V come from the covariance builders; the
// derivatives are taken with respect to the reported parameters (theta,
// and a profiled scale as the last one), in whose order the asymptotic
// covariance W of the covariance parameters is kept.
#include <cmath>
#include <cstring>
#include <vector>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_rgv.h"
#include "inference/tvl_krsat.h"
#include "inference/tvl_krst.h"
#include "inference/tvl_pass_form.h"
#include "inference/tvl_work.h"
#include "linearized/tvl_hessian.h"
#include "loader/tvl_loader.h"
#include "params/tvl_transforms.h"
#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"
#include "state/tvl_state.h"

namespace {

const double kLargestWork = 2.5e7;  // doubles of the per-subject work

inline int64_t rowAt(int64_t i) { return i * (i + 1) / 2; }
inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? rowAt(i) + j : rowAt(j) + i; }

double* groupDoubles(TvlProcState* s, int64_t n) { return tvlKrGroupDoubles(s, n); }

// out (n x p) = D (n x n) B (n x p), passing over the zeros of D.
void product(const double* D, const double* B, double* out, int64_t n, int64_t p) {
  std::memset(out, 0, 8 * (size_t)(n * p));
  for (int64_t i = 0; i < n; i++)
    for (int64_t l = 0; l < n; l++) {
      const double d = D[i * n + l];
      if (d == 0) continue;
      for (int64_t c = 0; c < p; c++) out[i * p + c] += d * B[l * p + c];
    }
}

// out (packed p) += f (a' b), or f (a' b + b' a) when both is set.
void addCross(double* out, const double* a, const double* b, int64_t n, int64_t p, bool both, double f) {
  for (int64_t i = 0; i < p; i++)
    for (int64_t j = 0; j <= i; j++) {
      double v = 0;
      for (int64_t r = 0; r < n; r++) v += a[r * p + i] * b[r * p + j] + (both ? b[r * p + i] * a[r * p + j] : 0);
      out[packedAt(i, j)] += f * v;
    }
}


// tr(S T) of two packed symmetric matrices.
double traceOf(const double* S, const double* T, int64_t p) {
  double v = 0;
  for (int64_t i = 0; i < p; i++)
    for (int64_t j = 0; j < p; j++) v += S[packedAt(i, j)] * T[packedAt(j, i)];
  return v;
}

// Inverse of the m x m symmetric H on the rows of free in place of W
// (packed; other rows and columns 0) by Gauss-Jordan with full checks:
// false when H is singular there.
bool invertFree(const std::vector<double>& H, const std::vector<char>& free, int32_t m, double* W) {
  std::vector<int32_t> at;
  for (int32_t i = 0; i < m; i++)
    if (free[(size_t)i]) at.push_back(i);
  const int32_t k = (int32_t)at.size();
  std::vector<double> a((size_t)k * k), inv((size_t)k * k, 0.0);
  for (int32_t i = 0; i < k; i++) {
    inv[(size_t)i * k + i] = 1;
    for (int32_t j = 0; j < k; j++) a[(size_t)i * k + j] = H[(size_t)at[(size_t)i] * m + at[(size_t)j]];
  }
  for (int32_t c = 0; c < k; c++) {
    int32_t best = c;
    for (int32_t r = c + 1; r < k; r++)
      if (std::fabs(a[(size_t)r * k + c]) > std::fabs(a[(size_t)best * k + c])) best = r;
    const double pivot = a[(size_t)best * k + c];
    if (!(std::fabs(pivot) > 1e-300)) return false;
    for (int32_t j = 0; j < k; j++) {
      std::swap(a[(size_t)c * k + j], a[(size_t)best * k + j]);
      std::swap(inv[(size_t)c * k + j], inv[(size_t)best * k + j]);
    }
    for (int32_t j = 0; j < k; j++) {
      a[(size_t)c * k + j] /= pivot;
      inv[(size_t)c * k + j] /= pivot;
    }
    for (int32_t r = 0; r < k; r++) {
      const double g = r == c ? 0 : a[(size_t)r * k + c];
      if (g == 0) continue;
      for (int32_t j = 0; j < k; j++) {
        a[(size_t)r * k + j] -= g * a[(size_t)c * k + j];
        inv[(size_t)r * k + j] -= g * inv[(size_t)c * k + j];
      }
    }
  }
  std::memset(W, 0, 8 * (size_t)rowAt(m));
  for (int32_t i = 0; i < k; i++)
    for (int32_t j = 0; j <= i; j++) W[packedAt(at[(size_t)i], at[(size_t)j])] = inv[(size_t)i * k + j];
  return true;
}

}  // namespace

int32_t KRSubAdjust(TvlProcState* s, int32_t) {
  TvlKrSatInfo* kr = static_cast<TvlKrSatInfo*>(s->dfRecord);
  TvlMatrixCache* cache = s->matrixCache;
  // Both methods take either likelihood: under maximum likelihood W is the
  // inverse of its information (V^-1 in the traces) and the adjustment of
  // the covariance has the same form.
  if (!kr || !cache || s->method != TVL_METHOD_PL || !s->covB || s->multinomialParmCount > 0)
    return -1;
  const int64_t p = s->xColumns, pk = rowAt(p);
  const bool profiled = s->scaleHandling == 2;
  // An optimized (NOPROFILE) scale is a parameter of its own after the
  // covariance parameters, its derivative the residual's R.
  const int32_t c = (int32_t)s->covParmCount + (profiled ? 0 : s->plScaleCount);
  // One profiled scale at most: it is the last of the reported parameters.
  if (profiled && s->profiledParmCount > 1) return -1;
  const int32_t m = c + (profiled ? 1 : 0);
  if (p <= 0 || m <= 0 || s->maxSubjectSize <= 0) return -1;
  std::vector<TvlCovParm*> parm((size_t)c, nullptr);
  for (TvlCovParm* a = s->covParmList; a; a = a->next)
    if (!a->profiledScale && a->ordinal >= 0 && a->ordinal < c) parm[(size_t)a->ordinal] = a;
  for (TvlCovParm* a : parm)
    if (!a) return -1;
  const double phi = profiled ? s->currentScale : 1.0;
  if (profiled && !(phi > 0)) return -1;
  const double* beta = tvlKrFixedSolution(s);
  TvlPassForm form(s, profiled, phi);
  // theta = f theta* with f = phi, sqrt(phi) or 1; dtheta*/dphi = -e theta*/phi.
  std::vector<double> f((size_t)c, 1.0), e((size_t)c, 0.0), star((size_t)c, 0.0);
  for (int32_t k = 0; k < c; k++) {
    star[(size_t)k] = s->covParmVector[k];
    if (!profiled || parm[(size_t)k]->scaleKind == 0) continue;
    const bool proportional = parm[(size_t)k]->scaleKind == 1;
    f[(size_t)k] = proportional ? phi : std::sqrt(phi);
    e[(size_t)k] = proportional ? 1.0 : 0.5;
  }

  double** first = reinterpret_cast<double**>(groupDoubles(s, m));
  double** second = reinterpret_cast<double**>(groupDoubles(s, rowAt(m)));
  for (int32_t i = 0; i < m; i++) first[i] = groupDoubles(s, pk);
  for (int64_t i = 0; i < rowAt(m); i++) second[i] = groupDoubles(s, pk);
  const int64_t cap = tvlLoadRowCapacity(s), nn = cap * cap, mm = (int64_t)m * m;
  // Dense n x n work per parameter: a subject too large for it leaves the
  // model outside (the df stay missing) rather than exhausting memory.
  if ((double)nn * (4 + 3 * (double)m) > kLargestWork) return -1;
  TvlWork Vi(nn), Vs(profiled ? nn : 0), Dstar(nn * c), D(nn * m), D2(nn), cross(profiled ? nn * c : 0),
      both(profiled ? nn : 0), packed(2 * rowAt(cap)), A(cap * p), U(cap * p * m), Y(cap * p * m), W2(cap * p),
      X(cap * p), M(nn * m), r(cap), u(cap * m), vu(cap), Rij(pk * rowAt(m)), trace(mm), quad(mm), h((int64_t)m * p),
      trSecond(rowAt(m)), rSecond(rowAt(m));
  std::vector<char> any((size_t)c);
  // One second derivative V_kj (slot at = j(j+1)/2 + k): A' V_kj A, tr(V^-1
  // V_kj) and r' V_kj r.
  auto addSecond = [&](int64_t at, const double* Vkj, int64_t n) {
    product(Vkj, A.data, W2.data, n, p);
    addCross(Rij.data + pk * at, A.data, W2.data, n, p, false, 1.0);
    double tv = 0, rv = 0;
    for (int64_t a = 0; a < n; a++)
      for (int64_t b = 0; b < n; b++) {
        tv += Vi.data[a * n + b] * Vkj[b * n + a];
        rv += r.data[a] * Vkj[a * n + b] * r.data[b];
      }
    trSecond.data[at] += tv;
    rSecond.data[at] += rv;
  };
  for (int64_t subject = 0; subject < s->subjectCount; subject++) {
    if (tvlCovLoaders.load(s, subject) != 0) return 2;
    const int64_t n = s->nObs;
    if (n <= 0) continue;
    if (n > cap) return -1;
    std::memcpy(X.data, s->subjX, 8 * (size_t)(n * p));
    if (profiled) {
      // V* at unit scale: the scale's derivative is V* less its parts in theta*.
      tvlvmat(s, (int32_t)subject);
      for (int64_t i = 0; i < n; i++)
        for (int64_t j = 0; j < n; j++) Vs.data[i * n + j] = cache->storage[packedAt(i, j)];
    }
    tvlvi(s, (int32_t)subject);
    if (cache->rvState != 5) return 29;
    for (int64_t i = 0; i < n; i++)
      for (int64_t j = 0; j < n; j++) Vi.data[i * n + j] = cache->storage[packedAt(i, j)] / phi;
    product(Vi.data, X.data, A.data, n, p);  // V^-1 X
    // r = V^-1 (y - X b).
    for (int64_t i = 0; i < n; i++) {
      double v = s->subjY[i];
      for (int64_t k = 0; k < p; k++) v -= X.data[i * p + k] * beta[k];
      vu.data[i] = v;
    }
    product(Vi.data, vu.data, r.data, n, 1);
    for (int32_t k = 0; k < c; k++) {
      double* Dk = Dstar.data + nn * k;
      any[(size_t)k] = tvlVFirstDerivative(s, parm[(size_t)k], n, packed.data, Dk);
      if (!any[(size_t)k]) std::memset(Dk, 0, 8 * (size_t)(n * n));
      double* out = D.data + nn * k;
      for (int64_t a = 0; a < n * n; a++) out[a] = phi / f[(size_t)k] * Dk[a];
    }
    if (profiled) {
      std::memset(cross.data, 0, 8 * (size_t)(nn * c));
      std::memset(both.data, 0, 8 * (size_t)(n * n));
    }
    for (int32_t k = 0; k < c; k++) {
      if (!any[(size_t)k]) continue;
      for (int32_t j = k; j < c; j++) {
        if (!any[(size_t)j]) continue;
        double* Dk = Dstar.data + nn * k;
        double* Dj = Dstar.data + nn * j;
        if (!tvlVSecondDerivative(s, parm[(size_t)k], parm[(size_t)j], n, packed.data, Dk, Dj, D2.data)) continue;
        if (profiled) {
          // sum_l e_l theta*_l V*_lk for each k, and the double sum of e e theta* theta* V*.
          const double wk = e[(size_t)k] * star[(size_t)k], wj = e[(size_t)j] * star[(size_t)j];
          const double twice = k == j ? 1.0 : 2.0;
          for (int64_t a = 0; a < n * n; a++) {
            cross.data[nn * k + a] += wj * D2.data[a];
            if (k != j) cross.data[nn * j + a] += wk * D2.data[a];
            both.data[a] += twice * wk * wj * D2.data[a];
          }
        }
        const double g = phi / (f[(size_t)k] * f[(size_t)j]);
        for (int64_t a = 0; a < n * n; a++) D2.data[a] *= g;
        addSecond(rowAt(j) + k, D2.data, n);
      }
    }
    if (profiled) {
      // dV/dphi = V* - sum e_k theta*_k V*_k and its second derivatives.
      double* Dphi = D.data + nn * c;
      std::memcpy(Dphi, Vs.data, 8 * (size_t)(n * n));
      for (int32_t k = 0; k < c; k++)
        for (int64_t a = 0; a < n * n; a++) Dphi[a] -= e[(size_t)k] * star[(size_t)k] * Dstar.data[nn * k + a];
      for (int32_t k = 0; k <= c; k++) {
        bool nonzero = false;
        for (int64_t a = 0; a < n * n; a++) {
          double v;
          if (k < c) {
            v = ((1 - e[(size_t)k]) * Dstar.data[nn * k + a] - cross.data[nn * k + a]) / f[(size_t)k];
          } else {
            v = both.data[a];
            for (int32_t l = 0; l < c; l++)
              v -= e[(size_t)l] * (1 - e[(size_t)l]) * star[(size_t)l] * Dstar.data[nn * l + a];
            v /= phi;
          }
          D2.data[a] = v;
          nonzero = nonzero || v != 0;
        }
        if (nonzero) addSecond(rowAt(c) + k, D2.data, n);
      }
    }
    // P_k = A' V_k A; Q_kk += U_k' V^-1 U_k; Q_kj + Q_jk += U_k' Y_j + Y_j' U_k;
    // the information's tr(V^-1 V_k V^-1 V_j), u_k' V^-1 u_j, A' u_k with u_k = V_k r.
    for (int32_t k = 0; k < m; k++) {
      const double* Dk = D.data + nn * k;
      double* Uk = U.data + cap * p * k;
      double* Yk = Y.data + cap * p * k;
      product(Dk, A.data, Uk, n, p);
      product(Vi.data, Uk, Yk, n, p);
      addCross(first[k], A.data, Uk, n, p, false, 1.0);
      product(Vi.data, Dk, M.data + nn * k, n, n);
      product(Dk, r.data, u.data + cap * k, n, 1);
      for (int64_t col = 0; col < p; col++) {
        double v = 0;
        for (int64_t a = 0; a < n; a++) v += A.data[a * p + col] * u.data[cap * k + a];
        h.data[(int64_t)k * p + col] += v;
      }
    }
    for (int32_t i = 0; i < m; i++)
      for (int32_t j = 0; j <= i; j++) {
        addCross(second[rowAt(i) + j], U.data + cap * p * i, Y.data + cap * p * j, n, p, i != j, 1.0);
        const double* Mi = M.data + nn * i;
        const double* Mj = M.data + nn * j;
        double tv = 0;
        for (int64_t a = 0; a < n; a++)
          for (int64_t b = 0; b < n; b++) tv += Mi[a * n + b] * Mj[b * n + a];
        trace.data[i * m + j] += tv;
        product(Vi.data, u.data + cap * j, vu.data, n, 1);
        double qv = 0;
        for (int64_t a = 0; a < n; a++) qv += u.data[cap * i + a] * vu.data[a];
        quad.data[i * m + j] += qv;
      }
  }
  // The information of the covariance parameters, expected with EXPHESSIAN,
  // else observed, with P = V^-1 - V^-1 X Phi X' V^-1 and M = P (REML) or
  // V^-1 (ML): 1/2 tr(M V_i M V_j), or -1/2 tr(M V_i M V_j) + 1/2 tr(M V_ij)
  // + y'P V_i P V_j P y - 1/2 y'P V_ij P y.
  const double* Phi = s->covB;
  std::vector<double> F((size_t)(m * p * p)), H((size_t)mm, 0.0);
  for (int32_t i = 0; i < m; i++)
    for (int64_t a = 0; a < p; a++)
      for (int64_t b = 0; b < p; b++) {
        double v = 0;
        for (int64_t k = 0; k < p; k++) v += Phi[packedAt(a, k)] * first[i][packedAt(k, b)];
        F[(size_t)((i * p + a) * p + b)] = v;
      }
  for (int32_t i = 0; i < m; i++)
    for (int32_t j = 0; j <= i; j++) {
      const double* Fi = F.data() + i * p * p;
      const double* Fj = F.data() + j * p * p;
      double ff = 0;
      for (int64_t a = 0; a < p; a++)
        for (int64_t b = 0; b < p; b++) ff += Fi[a * p + b] * Fj[b * p + a];
      const int64_t at = rowAt(i) + j;
      // Maximum likelihood: V^-1 for P in the traces (the fixed effects
      // profiled out, the quadratic form keeps P).
      const double qsym = (i == j ? 2 : 1) * traceOf(Phi, second[at], p);
      const double tr = trace.data[i * m + j] - (s->reml ? qsym - ff : 0);
      double hh = 0;
      for (int64_t a = 0; a < p; a++)
        for (int64_t b = 0; b < p; b++) hh += h.data[i * p + a] * Phi[packedAt(a, b)] * h.data[j * p + b];
      const double trP2 = trSecond.data[at] - (s->reml ? traceOf(Phi, Rij.data + pk * at, p) : 0);
      const double v = s->expHessian ? 0.5 * tr
                                     : -0.5 * tr + 0.5 * trP2 + (quad.data[i * m + j] - hh) - 0.5 * rSecond.data[at];
      H[(size_t)(i * m + j)] = H[(size_t)(j * m + i)] = v;
    }
  // Held parameters and those the fit left on a bound have no information
  // (the fit's asymptotic covariance has zero rows for them).
  std::vector<char> free((size_t)m, 1);
  for (int32_t i = 0; i < m; i++) {
    if (i < s->covParmCount && s->covParmMask && s->covParmMask[i] == '0') free[(size_t)i] = 0;
    if (s->asyCov && s->asyCov[packedAt(i, i)] == 0) free[(size_t)i] = 0;
  }
  double* W = groupDoubles(s, rowAt(m));
  if (!invertFree(H, free, m, W)) return -1;
  // The slots: Q_ii - R_ii / 4 and Q_ij + Q_ji - R_ij / 2.
  for (int32_t i = 0; i < m; i++)
    for (int32_t j = 0; j <= i; j++) {
      const int64_t at = rowAt(i) + j;
      const double g = i == j ? -0.25 : -0.5;
      for (int64_t a = 0; a < pk; a++) second[at][a] += g * Rij.data[pk * at + a];
    }
  return tvlKrFinish(s, first, second, m, W);
}
