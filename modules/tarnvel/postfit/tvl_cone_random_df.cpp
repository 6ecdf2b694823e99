// The Satterthwaite df of CONTRAST and ESTIMATE rows with a random part,
// w = f'b + l'(u^ - u), in a pseudo-likelihood fit (its final linearized
// model). With a = Z G l, S = sum_i X_i' V_i^-1 a_i and h = f - S, the
// prediction-error variance is v = h' C h + sum_i (l_i' G l_i - a_i' V_i^-1
// a_i); its derivative in each covariance parameter follows from dC = C Q C
// (Q = X' V^-1 V_k V^-1 X), dV^-1 = -V^-1 V_k V^-1 and dG = G_k. Everything
// is formed at unit scale (V*, G*, C* = C / phi) and carried to the reported
// parameters as the df-support record does (a profiled scale the last of
// them).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "loader/tvl_loaded_z.h"
#include "covariance/tvl_cov.h"
#include "covariance/tvl_rgv.h"
#include "inference/tvl_effect_df.h"
#include "inference/tvl_inference.h"
#include "inference/tvl_krst.h"
#include "inference/tvl_pass_form.h"
#include "linearized/tvl_hessian.h"
#include "linearized/tvl_lin_blocks.h"
#include "loader/tvl_loader.h"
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
  // Known covariance parameters: infinite df, the largest after the clamp.
  if (tvlCovParmsKnown(W, m)) {
    df->assign((size_t)k, largestDf(s));
    return true;
  }
  const int64_t cap = tvlLoadRowCapacity(s), nn = cap * cap;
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
  // G* and its derivatives G*_j (central differences: G is linear in most
  // of its parameters, and an R-side parameter leaves it as it is).
  auto gAt = [&](double* out) {
    cache->gStateA = cache->gStateB = 17;
    tvlgmat(s, 2);
    tvllin::gBlocksDense(s, 2, out);
  };
  std::vector<double> G((size_t)(q * q)), Gd((size_t)(c * q * q)), up((size_t)(q * q)), down((size_t)(q * q));
  for (int32_t j = 0; j < c; j++) {
    const double kept = s->covParmVector[j], h = 1e-6 * std::max(1.0, std::fabs(kept));
    s->covParmVector[j] = kept + h;
    gAt(up.data());
    s->covParmVector[j] = kept - h;
    gAt(down.data());
    s->covParmVector[j] = kept;
    for (int64_t a = 0; a < q * q; a++) Gd[(size_t)(j * q * q + a)] = (up[(size_t)a] - down[(size_t)a]) / (2 * h);
  }
  gAt(G.data());
  passForm.restartCache();

  // Per row: S, the sum of the c_i, dS per parameter and the sum of dc_i;
  // Q per parameter (packed p).
  const int64_t pk = rowAt(p);
  std::vector<double> Ssum((size_t)(k * p), 0.0), csum((size_t)k, 0.0), dS((size_t)(k * c * p), 0.0),
      dc((size_t)(k * c), 0.0), Q((size_t)(c * pk), 0.0);
  std::vector<double> Vi((size_t)nn), D((size_t)(nn * c)), packed((size_t)(2 * rowAt(cap))), A((size_t)(cap * p)),
      Z((size_t)(cap * q)), a((size_t)cap), via((size_t)cap), da((size_t)cap), w((size_t)cap), u((size_t)cap),
      Gl((size_t)q), Gjl((size_t)q);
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
        const double* block = tvlLoadedZBlock(s, j);
        for (int32_t g = 0; g < h && o + g < q; g++) Z[(size_t)(r * q + o + g)] = block[r * h + g];
        o += h;
      }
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
      // a = Z G l, via = V^-1 a.
      times(G.data(), l, Gl.data(), q);
      double lGl = 0;
      for (int64_t g = 0; g < q; g++) lGl += l[g] * Gl[(size_t)g];
      for (int64_t r = 0; r < n; r++) {
        double v = 0;
        for (int64_t g = 0; g < q; g++) v += Z[(size_t)(r * q + g)] * Gl[(size_t)g];
        a[(size_t)r] = v;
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
        // da = Z G_j l; w = V_j via.
        times(Gd.data() + (int64_t)j * q * q, l, Gjl.data(), q);
        double lGjl = 0;
        for (int64_t g = 0; g < q; g++) lGjl += l[g] * Gjl[(size_t)g];
        for (int64_t r = 0; r < n; r++) {
          double v = 0;
          for (int64_t g = 0; g < q; g++) v += Z[(size_t)(r * q + g)] * Gjl[(size_t)g];
          da[(size_t)r] = v;
        }
        times(Dj, via.data(), w.data(), n);
        double cj = lGjl;
        for (int64_t r = 0; r < n; r++) cj += via[(size_t)r] * (w[(size_t)r] - 2 * da[(size_t)r]);
        dc[(size_t)(row * c + j)] += cj;
        double* dSj = dS.data() + (int64_t)(row * c + j) * p;
        for (int64_t col = 0; col < p; col++) {
          double v = 0;
          for (int64_t r = 0; r < n; r++) v += A[(size_t)(r * p + col)] * (da[(size_t)r] - w[(size_t)r]);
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
