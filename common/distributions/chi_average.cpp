// Chi-square averaging integrator: E[h(U)] for U ~ Gamma(df/2, 1), by the
// adaptive trapezoid rule on a log scale or by a generalized Gauss-Laguerre rule
// whose nodes are the eigenvalues of the scaled Jacobi matrix.
#include <cmath>
#include <cstring>

#include "qor/distributions/range_distributions.h"
#include "qor/distributions/trapezoid.h"
#include "qor/linalg/tridiagonal.h"
#include "qor/status.h"
#include "range_common.h"

namespace {

int32_t AdaptivePoint(void* data, double* value, double u) {
  ChiIntegralRequest* c = (ChiIntegralRequest*)data;
  int32_t rc = c->integrand(c, value, u);
  if (rc != 0) return rc;
  return c->abort_code != 0 ? 1 : 0;
}

int32_t Adaptive(ChiIntegralRequest* c) {
  c->method = 1;
  c->nodes = c->buffer;
  c->free_space = c->buffer;
  TrapezoidRecord tr;
  std::memset(&tr, 0, sizeof tr);
  tr.transformation = TRAPEZOID_HALF_LINE;
  tr.lower = 0.0;
  tr.centre = c->centre;
  tr.initialStep = 1.0;
  tr.tolerance = c->tolerance > 0.0 ? c->tolerance : 1e-8;
  tr.maxPasses = c->passes;
  tr.convergenceTest = 0;
  tr.specialMode = TRAPEZOID_TIGHT_THRESHOLD;
  tr.strictEnds = 1;
  tr.userData = c;
  tr.integrand = AdaptivePoint;
  double I = 0.0;
  if (zhrdys(&tr, &I) != 0 || c->abort_code != 0) {
    c->result = qorMissing();
    return 1;
  }
  c->result = I;
  return 0;
}

}  // namespace

namespace range_detail {

// Nodes y_k (scaled by alpha) of the n-point rule: eigenvalues of the Jacobi
// matrix of the weight y^alpha e^(-alpha y); weights from the orthonormal
// polynomials' three-term recurrence, 1 / sum_j p_j(y_k)^2. With offsets the
// nodes come back as y_k - 1, from the matrix less the identity: at many df
// the nodes crowd about 1 and their offsets keep their relative precision.
bool LaguerreRule(int32_t n, double alpha, double* nodes, double* weights, bool offsets) {
  const double shift = offsets ? 0.0 : 1.0;
  if (n < 1 || n > kMostLaguerreNodes) return false;
  double dee[3 * kMostLaguerreNodes];
  double rv1[kMostLaguerreNodes];
  int32_t ind[kMostLaguerreNodes];
  double* d = dee;
  double* e = dee + n;
  double* e2 = dee + 2 * n;
  for (int32_t j = 0; j < n; j++) {
    d[j] = shift + (2.0 * j + 1.0) / alpha;
    const double r = j / alpha;
    e[j] = j == 0 ? 0.0 : std::sqrt(r + r * r);
    e2[j] = e[j] * e[j];
  }
  if (zimtqlv(n, dee, nodes, ind, rv1) != 0) return false;
  for (int32_t k = 0; k < n; k++) {
    const double y = nodes[k];
    double prev = 0.0, p = 1.0, sum = 1.0;
    for (int32_t j = 0; j + 1 < n; j++) {
      const double aj = shift + (2.0 * j + 1.0) / alpha;
      const double rb = (j + 1.0) / alpha;
      const double bNext = std::sqrt(rb + rb * rb);
      const double rj = j / alpha;
      const double bj = std::sqrt(rj + rj * rj);
      const double next = ((y - aj) * p - bj * prev) / bNext;
      prev = p;
      p = next;
      sum += p * p;
    }
    weights[k] = 1.0 / sum;
  }
  return true;
}

}  // namespace range_detail


int32_t zfstchi(ChiIntegralRequest* c) {
  c->abort_code = 0;
  if (!(c->df >= 1.0)) return 1;
  if (c->df < 7.0 || c->method == -1) return Adaptive(c);

  c->method = 2;
  c->result = 0.0;
  const double alpha = c->df / 2.0 - 1.0;
  const int32_t n = alpha < 5.0 ? 15 : (alpha < 20.0 ? 10 : 7);
  double* nodes = c->buffer;
  double* weights = c->buffer + n;
  c->nodes = nodes;
  c->free_space = c->buffer + 2 * n;
  if (!range_detail::LaguerreRule(n, alpha, nodes, weights, false)) return 1;
  for (int32_t k = 0; k < n; k++) nodes[k] *= alpha;
  double sum = 0.0;
  for (int32_t k = 0; k < n; k++) {
    double v = 0.0;
    int32_t rc = c->integrand(c, &v, nodes[k]);
    if (rc != 0) return rc;
    if (c->abort_code != 0) return c->abort_code;
    sum += weights[k] * v;
  }
  c->result = sum;
  return 0;
}
