// Small matrix routines of the multivariate tests: M S M', Gram-Schmidt rows,
// the diagonal of a packed matrix and the canonical structure.
#include <cmath>
#include <cstring>
#include <vector>

#include "multivariate/ktl_multivariate.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/status.h"

namespace {
inline int64_t at(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }
}  // namespace

void ktlrmqf(const double* S, const double* M, int32_t nd, int32_t m, double* R, double* W) {
  for (int32_t i = 0; i < m; i++) {
    const double* mi = M + (int64_t)i * nd;
    // W = S m_i along the packed rows of S.
    for (int32_t k = 0; k < nd; k++) W[k] = 0;
    for (int32_t k = 0; k < nd; k++) {
      const double* sk = S + (int64_t)k * (k + 1) / 2;
      const double mk = mi[k];
      double s = sk[k] * mk;
      for (int32_t l = 0; l < k; l++) {
        s += sk[l] * mi[l];
        W[l] += sk[l] * mk;
      }
      W[k] += s;
    }
    for (int32_t j = 0; j <= i; j++) {
      const double* mj = M + (int64_t)j * nd;
      double s = 0;
      for (int32_t k = 0; k < nd; k++) s += mj[k] * W[k];
      R[at(i, j)] = s;
    }
  }
  // A diagonal element at the level of round-off in S is zero.
  const int64_t len = (int64_t)nd * (nd + 1) / 2;
  double a = 0;
  for (int64_t k = 0; k < len; k++) a += std::fabs(S[k]);
  a = a / (double)len * 1.110223024625157e-13;
  for (int32_t i = 0; i < m; i++) {
    double c = 0;
    for (int32_t k = 0; k < nd; k++) c += std::fabs(M[(int64_t)i * nd + k]);
    c /= nd;
    if (a * c * c > R[at(i, i)]) R[at(i, i)] = 0;
  }
}

void zorth(double* M, int32_t r, int32_t n, double* work) {
  for (int32_t i = 0; i < r; i++) {
    for (int32_t k = 0; k < r; k++) work[k] = 0;
    double* row = M + (int64_t)i * n;
    double s = 0;
    for (int32_t j = 0; j < n; j++) s += row[j] * row[j];
    s = std::sqrt(s);
    if (s > 1e-8) {
      work[i] = s;
      for (int32_t j = 0; j < n; j++) row[j] /= s;
      for (int32_t k = i + 1; k < r; k++) {
        double* other = M + (int64_t)k * n;
        double d = 0;
        for (int32_t j = 0; j < n; j++) d += row[j] * other[j];
        work[k] = d;
        for (int32_t j = 0; j < n; j++) other[j] -= d * row[j];
      }
    } else {
      work[i] = 0;
      for (int32_t j = 0; j < n; j++) row[j] = 0;
    }
  }
}

void GetDiag(const double* S, int32_t n, double* out) {
  for (int32_t i = 0; i < n; i++) out[i] = S[(int64_t)i * (i + 3) / 2];
}

int32_t struc(const MultTestRequest* req, const double* S, int32_t e, double* out) {
  const int32_t f = req->p;
  int32_t flag = 0;
  // The canonical standard deviations follow the correlations, the variables'
  // follow those (e f + e + f doubles in all).
  double* cs = out + (int64_t)e * f;
  double* sd = cs + e;
  for (int32_t l = 0; l < f; l++) {
    const double v = S[at(l, l)];
    sd[l] = v > 0 ? std::sqrt(v) : 0;
    if (!(v > 0)) flag = 1;
  }
  std::vector<double> sv((size_t)f);
  for (int32_t k = 0; k < e; k++) {
    const double* v = req->V + (int64_t)k * f;
    double q = 0;
    for (int32_t l = 0; l < f; l++) {
      double s = 0;
      for (int32_t j = 0; j < f; j++) s += S[at(l, j)] * v[j];
      sv[(size_t)l] = s;
      q += v[l] * s;
    }
    cs[k] = q > 0 ? std::sqrt(q) : 0;
    if (!(q > 0)) flag = 1;
    for (int32_t l = 0; l < f; l++) {
      const double d = cs[k] * sd[l];
      out[(int64_t)k * f + l] = d != 0 ? sv[(size_t)l] / d : qorMissing();
    }
  }
  return flag;
}
