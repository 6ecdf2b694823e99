// The centering transforms of the fixed effects, the threshold transforms of
// cumulative models and the profiling of the scale. Terms whose mean is
// exactly 0 or whose scale is exactly 1 are skipped, so an infinite or
// missing coefficient of an uncentered column never reaches the intercept.
#include "params/tvl_transforms.h"

#include <cmath>
#include <vector>

#include "covariance/tvl_cov.h"
#include "loader/tvl_multinomial_rows.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

inline int64_t at(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// The means and scales of the entries a transform sees: the non-singular
// columns in packed form, then the q' random-effect entries (mean 0, scale 1).
struct Gathered {
  std::vector<double> mean, scale;
  TvlCentering c{};
};

void gather(const TvlProcState* s, int64_t randomEntries, Gathered* g) {
  const int64_t p = s->xColumns;
  const bool packed = s->packedFixed != 0;
  const char* mask = reinterpret_cast<const char*>(s->pivotFlags);
  const int64_t extra = s->subjectsTimesQ > 0 ? s->subjectsTimesQ : 0;
  const double* m = s->standardization;
  const double* sc = m ? m + p + extra : nullptr;
  g->c.intercept = -1;
  int64_t k = 0;
  for (int64_t j = 0; j < p; j++) {
    if (packed && mask && mask[j] != '1') continue;
    if (j == s->interceptColumn && !s->noIntercept) g->c.intercept = k;
    g->mean.push_back(m ? m[j] : 0.0);
    g->scale.push_back(sc ? sc[j] : 1.0);
    k++;
  }
  g->c.fixed = k;
  for (int64_t j = 0; j < randomEntries; j++) {
    g->mean.push_back(0.0);
    g->scale.push_back(1.0);
  }
  g->c.n = (int64_t)g->mean.size();
  g->c.mean = g->mean.data();
  g->c.scale = g->scale.data();
  g->c.scaleOnly = s->noIntercept != 0 || g->c.intercept < 0;
  if (g->c.scaleOnly) {
    g->c.intercept = -1;
    for (double& x : g->mean) x = 0.0;
  }
}

// The order of a covariance or Hessian operand.
int64_t matrixEntries(const TvlProcState* s) {
  if (s->packedFixed) return s->transformRandomEntries;
  return s->randomEffectRows ? s->transformRandomEntries : 0;
}

int32_t thresholds(const TvlProcState* s) {
  const TvlMultinomialRec* m = static_cast<const TvlMultinomialRec*>(s->multinomialRec);
  const int32_t K = m ? m->categories : 0;
  return K - 1;
}

}  // namespace

void tvlCenteredToRaw(const TvlCentering& c, double* v) {
  for (int64_t j = 0; j < c.n; j++)
    if (j != c.intercept && c.scale[j] != 1.0) v[j] /= c.scale[j];
  if (c.scaleOnly) return;
  for (int64_t j = 0; j < c.n; j++)
    if (j != c.intercept && c.mean[j] != 0.0) v[c.intercept] -= v[j] * c.mean[j];
}

void tvlRawToCentered(const TvlCentering& c, double* v) {
  for (int64_t j = 0; j < c.n; j++)
    if (j != c.intercept && c.scale[j] != 1.0) v[j] *= c.scale[j];
  if (c.scaleOnly) return;
  for (int64_t j = 0; j < c.n; j++)
    if (j != c.intercept && c.mean[j] != 0.0) v[c.intercept] += v[j] * c.mean[j] / c.scale[j];
}

// V = K^-1 V* K^-T (inverse) or V* = K V K' (forward), in three passes.
void tvlCovarianceTransform(const TvlCentering& c, double* V, bool toCentered) {
  const int64_t n = c.n, e = c.intercept;
  const double* m = c.mean;
  const double* sc = c.scale;
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j <= i; j++) {
      const double f = sc[i] * sc[j];
      if (f != 1.0) V[at(i, j)] = toCentered ? V[at(i, j)] * f : V[at(i, j)] / f;
    }
  if (c.scaleOnly) return;
  const double sign = toCentered ? 1.0 : -1.0;
  // The intercept's variance first: it reads the other rows before they change.
  double add = 0;
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < n; j++) {
      if (i == e && j == e) continue;
      double d;
      if (i == e) d = sign * m[j];
      else if (j == e) d = sign * m[i];
      else d = m[i] * m[j];
      if (d == 0.0) continue;
      const double v = V[at(i, j)];
      add += toCentered ? d * v / (sc[i] * sc[j]) : d * v;
    }
  V[at(e, e)] += add;
  for (int64_t k = 0; k < n; k++) {
    if (k == e) continue;
    double sum = 0;
    for (int64_t l = 0; l < n; l++)
      if (l != e && m[l] != 0.0) sum += toCentered ? m[l] * V[at(k, l)] / sc[l] : m[l] * V[at(k, l)];
    V[at(k, e)] += sign * sum;
  }
}

// H = K' H* K: element (i, j) is t_i' H* t_j with t_i the column i of K.
void tvlHessianToRaw(const TvlCentering& c, double* H) {
  const int64_t n = c.n, e = c.intercept;
  if (c.scaleOnly) {
    for (int64_t i = 0; i < n; i++)
      for (int64_t j = 0; j <= i; j++) H[at(i, j)] *= c.scale[i] * c.scale[j];
    return;
  }
  std::vector<double> out((size_t)(n * (n + 1) / 2));
  // Column i of K: s_i at i and m_i at e (i != e); the unit vector at e for e.
  auto entries = [&](int64_t i, int64_t* idx, double* val) -> int {
    if (i == e) {
      idx[0] = e;
      val[0] = 1.0;
      return 1;
    }
    idx[0] = i;
    val[0] = c.scale[i];
    idx[1] = e;
    val[1] = c.mean[i];
    return 2;
  };
  for (int64_t i = 0; i < n; i++) {
    int64_t ii[2], jj[2];
    double vi[2], vj[2];
    const int ni = entries(i, ii, vi);
    for (int64_t j = 0; j <= i; j++) {
      const int nj = entries(j, jj, vj);
      double sum = 0;
      for (int a = 0; a < ni; a++)
        for (int b = 0; b < nj; b++) sum += vi[a] * vj[b] * H[at(ii[a], jj[b])];
      out[(size_t)at(i, j)] = sum;
    }
  }
  for (size_t k = 0; k < out.size(); k++) H[k] = out[k];
}

extern "C" {

void tvlltv(TvlProcState* s, double* v) {
  Gathered g;
  gather(s, s->transformRandomEntries, &g);
  tvlCenteredToRaw(g.c, v);
}

void tvllitv(TvlProcState* s, double* v) {
  Gathered g;
  gather(s, s->transformRandomEntries, &g);
  tvlRawToCentered(g.c, v);
}

void tvllitx(TvlProcState* s, double* row) {
  Gathered g;
  gather(s, 0, &g);
  for (int64_t j = 0; j < g.c.n; j++) {
    if (g.c.scaleOnly) row[j] *= g.c.scale[j];
    else if (j != g.c.intercept) row[j] = row[j] * g.c.scale[j] + g.c.mean[j];
  }
}

void tvlltm(TvlProcState* s, double* packed) {
  Gathered g;
  gather(s, matrixEntries(s), &g);
  tvlCovarianceTransform(g.c, packed, false);
}

void tvllitm(TvlProcState* s, double* packed) {
  Gathered g;
  gather(s, matrixEntries(s), &g);
  tvlCovarianceTransform(g.c, packed, true);
}

void tvllipm(TvlProcState* s, double* packed) {
  Gathered g;
  gather(s, matrixEntries(s), &g);
  tvlHessianToRaw(g.c, packed);
}

void tvlctv(TvlProcState* s, double* v) {
  const int32_t L = thresholds(s);
  for (int32_t i = 1; i < L; i++) v[i] += v[i - 1];
}

void tvlcitm(TvlProcState* s, double* H) {
  const int32_t L = thresholds(s);
  if (L < 1) return;
  const int32_t n = s->parmBlock ? s->parmBlock->parmCount : L;
  // D' H11 D with D = I - (subdiagonal ones): (D'HD)_ij = H_ij - H_i+1,j - H_i,j+1 + H_i+1,j+1.
  std::vector<double> block((size_t)L * L);
  auto h = [&](int32_t i, int32_t j) { return i < L && j < L ? H[at(i, j)] : 0.0; };
  for (int32_t i = 0; i < L; i++)
    for (int32_t j = 0; j <= i; j++)
      block[(size_t)i * L + j] = h(i, j) - h(i + 1, j) - h(i, j + 1) + h(i + 1, j + 1);
  for (int32_t i = 0; i < L; i++)
    for (int32_t j = 0; j <= i; j++) H[at(i, j)] = block[(size_t)i * L + j];
  // The cross rows: c := D' c, each entry using the old next one.
  for (int32_t k = L; k < n; k++) {
    double* c = H + (int64_t)k * (k + 1) / 2;
    for (int32_t j = 0; j + 1 < L; j++) c[j] -= c[j + 1];
  }
}

double tvlCenteringLogDet(const TvlProcState* s) {
  const int64_t p = s->xColumns;
  const int64_t extra = s->subjectsTimesQ > 0 ? s->subjectsTimesQ : 0;
  if (!s->standardization) return 0;
  const double* scale = s->standardization + p + extra;
  const char* mask = reinterpret_cast<const char*>(s->pivotFlags);
  double sum = 0;
  for (int64_t j = 0; j < p; j++)
    if ((!mask || mask[j] == '1') && scale[j] != 1.0 && scale[j] > 0) sum += std::log(scale[j]);
  return sum;
}

void tvlsth(TvlProcState* s, int32_t, char mode, int32_t copy, double phi) {
  const bool profile = mode == 'r';
  double* theta = s->covParmVector;
  if (phi != 1.0 && theta) {
    const double root = std::sqrt(phi);
    int64_t k = 0;
    for (const TvlCovParm* c = s->covParmList; c && k < s->covParmCount; c = c->next, k++) {
      if (c->scaleKind == 0) continue;
      const double f = c->scaleKind == 1 ? phi : root;
      theta[k] = profile ? theta[k] / f : theta[k] * f;
    }
  }
  // A profiled scale that is the variance of an R-side block of its own
  // (the residual block beside a CS or GROUP= free VC structure) is 1 in
  // that block while it is profiled out, and the scale itself otherwise.
  if (theta)
    for (const TvlCovParm* c = s->covParmList; c; c = c->next)
      if (c->profiledScale && c->block && c->ordinal >= 0) theta[c->ordinal] = profile ? 1.0 : phi;
  s->profiledForm = profile ? 1 : 0;
  if (s->matrixCache) s->matrixCache->covParmsDivided = s->profiledForm;
  if (!copy || !theta || !s->parmBlock || !s->parmBlock->point) return;
  const int64_t count = s->covParmCount + (s->scaleHandling == 2 ? s->profiledParmCount : 0);
  double* to = s->parmBlock->point + (s->fixedInPoint ? s->fixedInPointCount : 0);
  for (int64_t k = 0; k < count; k++) to[k] = theta[k];
}

}  // extern "C"
