// The Satterthwaite df of CONTRAST and ESTIMATE rows with a random part,
// w = f'b + l'(u^ - u), in a pseudo-likelihood fit (its final linearized
// model). With a = Z G l, S = sum_i X_i' V_i^-1 a_i and h = f - S, the
// prediction-error variance is v = h' C h + sum_i (l_i' G l_i - a_i' V_i^-1
// a_i); its derivative in each covariance parameter follows from dC = C Q C
// (Q = X' V^-1 V_k V^-1 X), dV^-1 = -V^-1 V_k V^-1 and, for a G-side
// parameter, Z G_k l = V_k t with t = Z (Z'Z)^-1 l. Everything is formed at
// unit scale (V*, G*, C* = C / phi) and carried to the reported parameters
// as the df-support record does (a profiled scale the last of them).
#include <cmath>
#include <cstring>
#include <vector>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_rgv.h"
#include "driver/tvl_driver.h"
#include "inference/tvl_effect_df.h"
#include "inference/tvl_inference.h"
#include "inference/tvl_krst.h"
#include "inference/tvl_pass_form.h"
#include "linearized/tvl_hessian.h"
#include "linearized/tvl_lin_blocks.h"
#include "postfit/tvl_cone_random.h"
#include "qor/linalg/eigen.h"
#include "qor/status.h"
#include "state/tvl_state.h"

namespace {

inline int64_t rowAt(int64_t i) { return i * (i + 1) / 2; }
inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? rowAt(i) + j : rowAt(j) + i; }

// out = M x for M n x n by rows.
void times(const double* M, const double* x, double* out, int64_t n) {
  for (int64_t a = 0; a < n; a++) {
    double v = 0;
    for (int64_t b = 0; b < n; b++) v += M[a * n + b] * x[b];
    out[a] = v;
  }
}

// Solves the q x q system A x = b (A by rows, copied) by Gauss-Jordan with
// partial pivoting; false when A is singular.
bool solve(std::vector<double> A, const double* b, double* x, int64_t q) {
  std::vector<double> r(b, b + q);
  for (int64_t c = 0; c < q; c++) {
    int64_t best = c;
    for (int64_t i = c + 1; i < q; i++)
      if (std::fabs(A[(size_t)(i * q + c)]) > std::fabs(A[(size_t)(best * q + c)])) best = i;
    const double pivot = A[(size_t)(best * q + c)];
    if (!(std::fabs(pivot) > 1e-12)) return false;
    for (int64_t j = 0; j < q; j++) std::swap(A[(size_t)(c * q + j)], A[(size_t)(best * q + j)]);
    std::swap(r[(size_t)c], r[(size_t)best]);
    for (int64_t i = 0; i < q; i++) {
      if (i == c) continue;
      const double f = A[(size_t)(i * q + c)] / pivot;
      if (f == 0) continue;
      for (int64_t j = c; j < q; j++) A[(size_t)(i * q + j)] -= f * A[(size_t)(c * q + j)];
      r[(size_t)i] -= f * r[(size_t)c];
    }
  }
  for (int64_t i = 0; i < q; i++) x[i] = r[(size_t)i] / A[(size_t)(i * q + i)];
  return true;
}

// The largest df, as the inference record has it.
double largestDf(const TvlProcState* s) {
  return s->useEffectDf && s->effectDf ? s->effectDf->residualDf : s->usedFreqSum;
}

// The common rule of the approximations: at most the largest df, at least 1.
double clamped(const TvlProcState* s, double df) {
  const double maxDf = largestDf(s);
  if (maxDf >= 1 && df > maxDf) return maxDf;
  return df < 1 ? 1 : df;
}

bool rowsDf(TvlProcState* s, const TvlFixedFit& fit, const double* fixedRows, int32_t k, const TvlRandomPart& part,
            bool clamp, std::vector<double>* df);

}  // namespace

bool tvlRandomPartDf(TvlProcState* s, const TvlFixedFit& fit, const double* fixedRows, int32_t k,
                     const TvlRandomPart& part, std::vector<double>* df) {
  return rowsDf(s, fit, fixedRows, k, part, true, df);
}

bool tvlRandomPartTestDf(TvlProcState* s, const TvlFixedFit& fit, const double* fixedRows, int32_t k,
                         const TvlRandomPart& part, const double* V, double* df) {
  // The rows along the eigenvectors of their covariance V, each with its
  // own df, combined as for the rows of the fixed effects.
  std::vector<double> copy(V, V + rowAt(k)), values((size_t)k), vectors((size_t)(k * k)), work((size_t)(9 * k));
  if (zeigen2(k, copy.data(), values.data(), k, vectors.data(), work.data()) > 0) return false;
  const int64_t p = fit.p, width = part.width;
  std::vector<double> rows((size_t)(k * p), 0.0);
  TvlRandomPart turned;
  turned.width = width;
  turned.L.assign((size_t)(k * width), 0.0);
  for (int32_t i = 0; i < k; i++)
    for (int32_t j = 0; j < k; j++) {
      const double a = vectors[(size_t)(i * k + j)];
      if (a == 0) continue;
      for (int64_t col = 0; col < p; col++) rows[(size_t)(i * p + col)] += a * fixedRows[j * p + col];
      for (int64_t col = 0; col < width; col++)
        turned.L[(size_t)(i * width + col)] += a * part.L[(size_t)(j * width + col)];
    }
  std::vector<double> nu;
  if (!rowsDf(s, fit, rows.data(), k, turned, false, &nu)) return false;
  const double tol = s->inferenceTol > 0 ? s->inferenceTol : s->singular;
  int32_t rank = 0;
  double sum = 0;
  for (int32_t i = 0; i < k; i++) {
    if (std::fabs(values[(size_t)i]) <= 1.110223024625157e-12) continue;
    rank++;
    if (nu[(size_t)i] - 2 >= tol) sum += nu[(size_t)i] / (nu[(size_t)i] - 2);
  }
  *df = clamped(s, sum > rank ? 2 * sum / (sum - rank) : 0);
  return true;
}

namespace {

bool rowsDf(TvlProcState* s, const TvlFixedFit& fit, const double* fixedRows, int32_t k, const TvlRandomPart& part,
            bool clamp, std::vector<double>* df) {
  TvlMatrixCache* cache = s->matrixCache;
  if (s->ddfMethod != 4 || !tvlKrSatReady(s) || s->method != TVL_METHOD_PL || !cache || s->multinomialParmCount > 0 ||
      s->packedFixed != 0)
    return false;
  const int64_t p = s->xColumns, q = s->subjectRandomColumns, S = std::max<int64_t>(1, s->subjectCount);
  const int32_t c = (int32_t)s->covParmCount;
  const bool profiled = s->scaleHandling == 2;
  if (p != fit.p || q <= 0 || part.width != S * q || c <= 0 || (profiled && s->profiledParmCount > 1) ||
      s->maxSubjectSize <= 0)
    return false;
  const int32_t m = c + (profiled ? 1 : 0);
  std::vector<TvlCovParm*> parm((size_t)c, nullptr);
  for (TvlCovParm* a = s->covParmList; a; a = a->next)
    if (!a->profiledScale && a->ordinal >= 0 && a->ordinal < c) parm[(size_t)a->ordinal] = a;
  for (TvlCovParm* a : parm)
    if (!a) return false;
  const double phi = profiled ? s->currentScale : 1.0;
  if (!(phi > 0)) return false;
  const double* W = s->krParmCov ? s->krParmCov : s->asyCov;
  if (!W) return false;
  const int64_t cap = s->maxSubjectSize, nn = cap * cap;
  if ((double)nn * (3 + (double)c) > 2.5e7) return false;

  TvlPassForm passForm(s, profiled, phi);
  std::vector<double> f((size_t)c, 1.0), e((size_t)c, 0.0), star((size_t)c, 0.0);
  for (int32_t j = 0; j < c; j++) {
    star[(size_t)j] = s->covParmVector[j];
    if (!profiled || parm[(size_t)j]->scaleKind == 0) continue;
    const bool proportional = parm[(size_t)j]->scaleKind == 1;
    f[(size_t)j] = proportional ? phi : std::sqrt(phi);
    e[(size_t)j] = proportional ? 1.0 : 0.5;
  }
  std::vector<double> G((size_t)(q * q));
  tvlgmat(s, 2);
  tvllin::gBlocksDense(s, 2, G.data());

  // Per row: S, the sum of the c_i, dS per parameter and the sum of dc_i;
  // Q per parameter (packed p).
  const int64_t pk = rowAt(p);
  std::vector<double> Ssum((size_t)(k * p), 0.0), csum((size_t)k, 0.0), dS((size_t)(k * c * p), 0.0),
      dc((size_t)(k * c), 0.0), Q((size_t)(c * pk), 0.0);
  std::vector<double> Vi((size_t)nn), D((size_t)(nn * c)), packed((size_t)(2 * rowAt(cap))), A((size_t)(cap * p)),
      Z((size_t)(cap * q)), ZZ((size_t)(q * q)), a((size_t)cap), via((size_t)cap), t((size_t)cap), w((size_t)cap),
      u((size_t)cap), x((size_t)q), Gl((size_t)q);
  std::vector<char> any((size_t)c);
  for (int64_t i = 0; i < S; i++) {
    if (tvlCovLoaders.load(s, i) != 0) return false;
    const int64_t n = s->nObs;
    if (n <= 0) continue;
    if (n > cap) return false;
    tvlvi(s, (int32_t)i);
    if (cache->rvState != 5) return false;
    for (int64_t r = 0; r < n; r++)
      for (int64_t j = 0; j < n; j++) Vi[(size_t)(r * n + j)] = cache->storage[packedAt(r, j)];
    // Z of the subject, block by block.
    for (int64_t r = 0; r < n; r++) {
      int64_t o = 0;
      for (int32_t j = 0; j < cache->gBlockCount; j++) {
        const int32_t h = cache->gBlockDims[j];
        for (int32_t g = 0; g < h && o + g < q; g++) Z[(size_t)(r * q + o + g)] = cache->zBlocks[j][r * h + g];
        o += h;
      }
    }
    for (int64_t g = 0; g < q; g++)
      for (int64_t h = 0; h < q; h++) {
        double v = 0;
        for (int64_t r = 0; r < n; r++) v += Z[(size_t)(r * q + g)] * Z[(size_t)(r * q + h)];
        ZZ[(size_t)(g * q + h)] = v;
      }
    // A = V*^-1 X.
    for (int64_t r = 0; r < n; r++)
      for (int64_t col = 0; col < p; col++) {
        double v = 0;
        for (int64_t j = 0; j < n; j++) v += Vi[(size_t)(r * n + j)] * s->subjX[j * p + col];
        A[(size_t)(r * p + col)] = v;
      }
    for (int32_t j = 0; j < c; j++) {
      double* Dj = D.data() + nn * j;
      any[(size_t)j] = tvlVFirstDerivative(s, parm[(size_t)j], n, packed.data(), Dj);
      if (!any[(size_t)j]) continue;
      // Q_j += A' V_j A.
      for (int64_t col = 0; col < p; col++) {
        for (int64_t r = 0; r < n; r++) u[(size_t)r] = A[(size_t)(r * p + col)];
        times(Dj, u.data(), w.data(), n);
        for (int64_t other = 0; other <= col; other++) {
          double v = 0;
          for (int64_t r = 0; r < n; r++) v += A[(size_t)(r * p + other)] * w[(size_t)r];
          Q[(size_t)(j * pk + packedAt(col, other))] += v;
        }
      }
    }
    for (int32_t row = 0; row < k; row++) {
      const double* l = part.L.data() + (int64_t)row * part.width + i * q;
      bool zero = true;
      for (int64_t g = 0; g < q; g++) zero = zero && l[g] == 0;
      if (zero) continue;
      // a = Z G l, via = V^-1 a, t = Z (Z'Z)^-1 l.
      for (int64_t g = 0; g < q; g++) {
        double v = 0;
        for (int64_t h = 0; h < q; h++) v += G[(size_t)(g * q + h)] * l[h];
        Gl[(size_t)g] = v;
      }
      if (!solve(ZZ, l, x.data(), q)) return false;
      double lGl = 0;
      for (int64_t g = 0; g < q; g++) lGl += l[g] * Gl[(size_t)g];
      for (int64_t r = 0; r < n; r++) {
        double va = 0, vt = 0;
        for (int64_t g = 0; g < q; g++) {
          va += Z[(size_t)(r * q + g)] * Gl[(size_t)g];
          vt += Z[(size_t)(r * q + g)] * x[(size_t)g];
        }
        a[(size_t)r] = va;
        t[(size_t)r] = vt;
      }
      times(Vi.data(), a.data(), via.data(), n);
      double aVa = 0;
      for (int64_t r = 0; r < n; r++) aVa += a[(size_t)r] * via[(size_t)r];
      csum[(size_t)row] += lGl - aVa;
      for (int64_t col = 0; col < p; col++) {
        double v = 0;
        for (int64_t r = 0; r < n; r++) v += A[(size_t)(r * p + col)] * a[(size_t)r];
        Ssum[(size_t)(row * p + col)] += v;
      }
      for (int32_t j = 0; j < c; j++) {
        if (!any[(size_t)j]) continue;
        const double* Dj = D.data() + nn * j;
        const bool gSide = j < s->gSideParmCount;
        // w = V_j via, u = V_j t (G side).
        times(Dj, via.data(), w.data(), n);
        double cj = 0;
        for (int64_t r = 0; r < n; r++) cj += via[(size_t)r] * w[(size_t)r];
        if (gSide) {
          times(Dj, t.data(), u.data(), n);
          for (int64_t r = 0; r < n; r++) cj += t[(size_t)r] * u[(size_t)r] - 2 * via[(size_t)r] * u[(size_t)r];
        }
        dc[(size_t)(row * c + j)] += cj;
        double* dSj = dS.data() + (int64_t)(row * c + j) * p;
        for (int64_t col = 0; col < p; col++) {
          double v = 0;
          for (int64_t r = 0; r < n; r++) v += A[(size_t)(r * p + col)] * ((gSide ? u[(size_t)r] : 0) - w[(size_t)r]);
          dSj[col] += v;
        }
      }
    }
  }
  // The rows' variances and gradients in the reported parameters.
  df->assign((size_t)k, qorMissing());
  std::vector<double> h((size_t)p), Ch((size_t)p), g((size_t)m);
  for (int32_t row = 0; row < k; row++) {
    for (int64_t col = 0; col < p; col++)
      h[(size_t)col] = fixedRows[(int64_t)row * p + col] - Ssum[(size_t)(row * p + col)];
    for (int64_t col = 0; col < p; col++) {
      double v = 0;
      for (int64_t o = 0; o < p; o++) v += fit.C[(size_t)packedAt(col, o)] / phi * h[(size_t)o];
      Ch[(size_t)col] = v;
    }
    double vstar = csum[(size_t)row];
    for (int64_t col = 0; col < p; col++) vstar += h[(size_t)col] * Ch[(size_t)col];
    double toScale = vstar;
    for (int32_t j = 0; j < c; j++) {
      double d = dc[(size_t)(row * c + j)];
      const double* dSj = dS.data() + (int64_t)(row * c + j) * p;
      for (int64_t col = 0; col < p; col++) {
        d -= 2 * Ch[(size_t)col] * dSj[col];
        double v = 0;
        for (int64_t o = 0; o < p; o++) v += Q[(size_t)(j * pk + packedAt(col, o))] * Ch[(size_t)o];
        d += Ch[(size_t)col] * v;
      }
      g[(size_t)j] = phi / f[(size_t)j] * d;
      toScale -= e[(size_t)j] * star[(size_t)j] * d;
    }
    if (profiled) g[(size_t)c] = toScale;
    double gWg = 0;
    for (int32_t j = 0; j < m; j++)
      for (int32_t o = 0; o < m; o++) gWg += g[(size_t)j] * W[packedAt(j, o)] * g[(size_t)o];
    const double v = phi * vstar;
    const double nu = gWg != 0 ? 2 * v * v / gWg : 0;
    (*df)[(size_t)row] = clamp ? clamped(s, nu) : nu;
  }
  return true;
}

}  // namespace
