// P(theta_max <= theta) of Roy's greatest root: the incomplete beta
// function for one root, otherwise the series continuation of the
// distribution of Theta = theta / (1 - theta), whose density is the first
// component of the solution vector times w(x) = (x / (1 + x))^m (1 + x)^-(n + 2).
#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "multivariate/exact/ktl_exact.h"
#include "qor/distributions/elementary_functions.h"
#include "qor/distributions/incomplete_gamma_beta.h"

namespace {

const int32_t kOrderIntegrals = 51;
const double kLogSqrtPi = 0.5723649429247001;

void InitializeTheRoyWork(SeriesContinuation* sc) {
  RoyRequest* rq = (RoyRequest*)sc->owner;
  const int32_t s = rq->s;
  const double h = s - 1, a = s + 1 + 2 * rq->m, b = 2 * rq->n + s + 1, d = a - s, t = (b - 3 + s) / 2, u = b - 1;
  double *A = rq->A, *B = rq->B, *C = rq->C, *D = rq->D;
  // A filler: row 0 has no component before it, and the recurrence reads C[i] for i > 0.
  C[0] = DBL_MAX;
  if (s > 1) {
    B[0] = 1;
    D[0] = 0;
  }
  A[0] = -h - h * u / (d + 1);
  auto cOf = [&](int32_t j) {
    const double e1 = d - 1 + 2 * j, e2 = d - 2 + 2 * j, G = (d - 1 + j) * (d - 2 + j);
    const double Fj = (s - j) * (b - j) * (a - 1 + j) * (d + u + j) / (2 * e1 * e1 * (d + 2 * j));
    // When m = -1/2, d is 0 and j = 1 makes both G and e2 zero. The quotient G / e2 is then
    // replaced by its limit, 2d - 3 + 2j = -1.
    if (e2 != 0) return G * Fj / e2;
    return G == 0 ? (2 * d - 3 + 2 * j) * Fj : 0.0;
  };
  for (int32_t j = 1; j <= s - 2; j++) {
    const double e1 = d - 1 + 2 * j;
    D[j] = j * (d + j) / 2;
    B[j] = (j + 1) * (j + 2) / 2.0;
    C[j] = cOf(j);
    A[j] = -h + (double)j * j - t * j - B[j] * (h - j) * (u - j) / (2 * j + d + 1);
    if (e1 != 0) A[j] += (s - j) * (j + 1) * (b - j) * j / (2 * e1);
  }
  // The last row follows the same formulas, but no component comes after it, so B[s - 1] is
  // neither set nor read.
  if (s >= 2) {
    const int32_t j = s - 1;
    const double e1 = d - 1 + 2 * j;
    D[j] = j * (d + j) / 2;
    C[j] = cOf(j);
    A[j] = (double)j * j + 1 - t * j - s - (2 + j) * (1 + j) / 2.0 * (h - j) * (u - j) / (1 + 2 * j + d);
    if (e1 != 0) A[j] += (1 + j) * (s - j) * (b - j) * j / (2 * e1);
  }
  // The largest D is the power of x with which the solution leaves the origin. For s = 2 and m =
  // 0, d is 1 and c0 is 1. It also enters the first step's recurrence, its integrals and its final
  // factor.
  rq->c0 = D[s - 1];
  double L = s * kLogSqrtPi;
  for (int32_t i = 0; i < s; i++)
    L += zlgamma((a + b - i) / 2) - zlgamma((b - i) / 2) - zlgamma((a - i) / 2) - zlgamma((s - i) / 2.0);
  double L2 = h * kLogSqrtPi;
  for (int32_t j = 0; j <= s - 2; j++)
    L2 += zlgamma((a - 1 + s - j) / 2) - zlgamma((s - j) / 2.0) - zlgamma((a - 1 - j) / 2) -
          zlgamma((s - 1 - j) / 2.0);
  rq->L = L - L2;
  // The solution starts in the last component while the density reads the first. Each order
  // couples neighbours only, so s - 1 orders pass before row[0] can become nonzero.
  for (int32_t i = 0; i < s; i++) sc->F[i] = 0;
  sc->F[s - 1] = 1;
}

void MultiplyByTheRoyMatrix(SeriesContinuation* sc) {
  const RoyRequest* rq = (const RoyRequest*)sc->owner;
  const int32_t s = rq->s, k = sc->order;
  const double *A = rq->A, *B = rq->B, *C = rq->C, *D = rq->D;
  const double* y = sc->currentRow;
  const double* z = sc->previousRow;
  double* c = sc->nextRow;
  if (!sc->firstStepTaken) {
    for (int32_t i = 0; i < s; i++) {
      double t = (A[i] - rq->c0 - k) * y[i];
      if (i > 0) t += C[i] * y[i - 1];
      if (i + 1 < s) t += B[i] * y[i + 1];
      // D increases with i because m > -1, so c0 - D[i] is zero or more and the divisor is at
      // least k + 1.
      c[i] = t / (k + 1 + rq->c0 - D[i]);
    }
    return;
  }
  const double x0 = sc->x;
  const double o = x0 * (1 + x0) * (k + 1);
  // The regular recurrence divides by x0(1 + x0)(k + 1). So close to the origin it stops with a
  // status instead and leaves the next row unfilled.
  if (std::fabs(o) < 1.053671212772351e-8) {
    sc->status = 1;
    return;
  }
  for (int32_t i = 0; i < s; i++) {
    double t = (D[i] + x0 * A[i] - (1 + 2 * x0) * k) * y[i];
    if (i > 0) t += x0 * C[i] * y[i - 1];
    if (i + 1 < s) t += x0 * B[i] * y[i + 1];
    // Away from the origin each row depends on the two before it. For k = 0 there is no previous
    // row and z is null.
    if (k > 0) {
      t += (A[i] + 1 - k) * z[i];
      if (i > 0) t += C[i] * z[i - 1];
      if (i + 1 < s) t += B[i] * z[i + 1];
    }
    c[i] = t / o;
  }
}

// The order integrals of the step: J_k / h^(k+1) = the integral over [0, 1]
// of w(x0 + h v) v^k (times v^c0 in the first step), by the tanh-sinh rule,
// which keeps its accuracy at the origin's power singularity.
void VectorOfBetaIntegrands(SeriesContinuation* sc) {
  RoyRequest* rq = (RoyRequest*)sc->owner;
  const double x0 = sc->x, h = sc->step, m = rq->m, n = rq->n;
  const bool first = !sc->firstStepTaken;
  double* J = rq->orderIntegrals;
  for (int32_t k = 0; k < kOrderIntegrals; k++) J[k] = 0;
  const double spacing = 1.0 / 32, reach = 4.5, halfPi = 1.5707963267948966;
  for (double t = -reach; t <= reach + 1e-12; t += spacing) {
    const double e = std::exp(-2 * halfPi * std::sinh(t));  // (1 - v) / v
    // The complement comes from e rather than from 1 - v, which would lose its digits as v
    // approaches 1. The weight below contains dv/dt = pi cosh(t) v (1 - v).
    const double v = 1 / (1 + e), complement = e / (1 + e);
    if (!(v > 0) || !(complement > 0)) continue;
    const double weight = spacing * halfPi * std::cosh(t) * v * complement * 2;
    const double x = x0 + h * v;
    // The integrand is formed in logs so that a large m or n, or an x close to zero, does not
    // overflow or underflow a single factor before they are combined.
    double logW = m * (std::log(x) - std::log1p(x)) - (n + 2) * std::log1p(x);
    const double logV = std::log(v);
    if (first) logW += rq->c0 * logV;
    double term = weight * std::exp(logW);
    for (int32_t k = 0; k < kOrderIntegrals && term != 0; k++) {
      // Multiplying by v moves the term from order k to k + 1, so one evaluation of w at each node
      // serves all 51 integrals.
      J[k] += term;
      term *= v;
    }
  }
  rq->integralsDone = 1;
}

void AccumulateTheProbTerms(SeriesContinuation* sc) {
  RoyRequest* rq = (RoyRequest*)sc->owner;
  // The integrals depend on x and h but not on the order, so the first term of a step computes
  // them for all orders. AfterAdvancing clears the flag; without that the next step would reuse
  // stale values.
  if (!rq->integralsDone) VectorOfBetaIntegrands(sc);
  const int32_t k = sc->order;
  const double lh = std::log2(sc->step);
  const int32_t e = (int32_t)std::trunc((k + 1) * lh);
  sc->termExponent = e;
  sc->term = std::exp2((k + 1) * lh - e) * rq->orderIntegrals[k] * sc->row[0];
}

void AfterAdvancing(SeriesContinuation* sc) {
  RoyRequest* rq = (RoyRequest*)sc->owner;
  // The first step's integrals were taken with v^c0 where x^c0 = h^c0 v^c0 is meant, so h^c0 is
  // supplied here with the constant e^L.
  if (!sc->firstStepTaken) seriesApplyOriginFactor(sc, rq->L + rq->c0 * std::log(sc->step));
  if (sc->mantissa < 0) sc->status = 1;
  rq->integralsDone = 0;
}

const SeriesCallbacks kCallbacks = {InitializeTheRoyWork, MultiplyByTheRoyMatrix, AccumulateTheProbTerms,
                                     AfterAdvancing};

int32_t continuation(RoyRequest* rq) {
  const int32_t s = rq->s;
  // Both sizes leave room to spare: the driver needs 43s + 45 doubles, and the four coefficient
  // arrays plus 51 integrals take 4s + 55.
  rq->seriesWorkSize = 57 * (int64_t)s + 73;
  rq->coefficientWorkSize = 6 * (int64_t)s + 418;
  rq->seriesWork = (double*)std::calloc((size_t)rq->seriesWorkSize, sizeof(double));
  rq->coefficientWork = (double*)std::calloc((size_t)rq->coefficientWorkSize, sizeof(double));
  int32_t status = KTL_EXACT_NO_MEMORY;
  if (rq->seriesWork && rq->coefficientWork) {
    rq->A = rq->coefficientWork;
    rq->B = rq->A + s + 1;
    rq->C = rq->B + s + 1;
    rq->D = rq->C + s + 1;
    rq->orderIntegrals = rq->D + s + 1;
    rq->integralsDone = 0;
    rq->result = 0;
    SeriesContinuation sc = {};
    // The target is on the Theta scale: theta = 0.75 becomes 3. The caller has already answered
    // theta = 1, which would divide by zero.
    seriesSetUp(&sc, s, rq->theta / (1 - rq->theta), 0.999999, 1, 1.3407807929943e154, rq->seriesWork, rq, &kCallbacks);
    status = zacont(&sc);
    // Reaching the cap counts as success and reports the cap itself. Other failures keep the
    // result of 0 set above, so the status has to be looked at first.
    if (status == KTL_SERIES_CAPPED) {
      rq->result = 0.999999;
      status = 0;
    } else if (status == KTL_SERIES_REACHED) {
      rq->result = sc.probability;
    }
  }
  std::free(rq->seriesWork);
  std::free(rq->coefficientWork);
  rq->seriesWork = rq->coefficientWork = nullptr;
  return status;
}

}  // namespace

int32_t zprbroy(RoyRequest* rq) {
  if (!rq->checked) {
    if (rq->s < 1 || rq->m <= -1 || rq->n <= -1) return 2;
    if (rq->s > 30) return KTL_EXACT_TOO_MANY_ROOTS;
    rq->a = rq->s + 1 + 2 * rq->m;
    rq->b = 2 * rq->n + rq->s + 1;
    // Later calls with the same request and a new theta skip the checks; s, m and n must not
    // change unless the flag is cleared.
    rq->checked = 1;
  }
  const double theta = rq->theta;
  // Stated as a negated range so that a NaN theta is refused too.
  if (!(theta >= 0 && theta <= 1)) return 2;
  if (theta == 0 || theta == 1) {
    rq->result = theta;
    return 0;
  }
  // With a single root theta follows a beta distribution with parameters m + 1 and n + 1, so no
  // series is needed. The continuation can therefore rely on s being at least 2.
  if (rq->s == 1) {
    double density = 0;
    // A beta that cannot be had is a failure, never a probability.
    return zibeta(&rq->result, &density, theta, rq->m + 1, rq->n + 1) == 0 ? 0 : 2;
  }
  return continuation(rq);
}
