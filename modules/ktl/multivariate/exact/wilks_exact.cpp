// P(Lambda <= lambda) of Wilks' lambda: the incomplete beta function for one
// root, Box's chi-square expansion for many error degrees of freedom, and
// otherwise the series continuation of the density of 1 - Lambda.
#include <cmath>
#include <cstdlib>

#include "multivariate/exact/ktl_exact.h"
#include "qor/distributions/elementary_functions.h"
#include "qor/distributions/incomplete_gamma_beta.h"

namespace {

// The Wilks system's coefficients, kept in the coefficient area.
struct WilksSystem {
  // Three arrays of s entries inside the request's coefficientWork; the structure does not own
  // them.
  double *A, *B, *C;
  // g is the power of x that leads the solution at the origin, L the logarithm of the density's
  // constant. Both are left out of the first expansion and applied after it.
  double g, L;
  int32_t s, M2, K;
};

double rowSum(const double* r, int64_t n) {
  double t = 0;
  for (int64_t i = 0; i < n; i++) t += r[i];
  return t;
}

void InitializeWilks(SeriesContinuation* sc) {
  WilksSystem* w = (WilksSystem*)sc->owner;
  const int32_t s = w->s;
  const double M2 = w->M2, K = w->K;
  // For s = 2, M2 = 3, K = 10: C = {-3, 0.5}, g = 3, A = {5.5, 5}.
  w->C[0] = -s * M2 / 2;
  w->B[0] = w->g = s * M2 / 2;
  w->A[0] = (M2 + K) / 2 - 1;
  for (int32_t i = 1; i < s; i++) {
    w->C[i] = (s - i) * (M2 - i) / (2.0 * (i + 1));
    w->B[i] = w->B[i - 1] * w->C[i];
    w->A[i] = (M2 + K - i) / 2 - 1;
  }
  double L = -zlgamma(w->g);
  // The arguments stay positive because the request check guarantees K >= s, so K - j is at least
  // 1.
  for (int32_t j = 0; j < s; j++) L += zlgamma((M2 + K - j) / 2) - zlgamma((K - j) / 2);
  w->L = L;
  sc->F[0] = 1;
  for (int32_t i = 1; i < s; i++) sc->F[i] = 0;
}

void MultiplyByThWilksMatrix(SeriesContinuation* sc) {
  const WilksSystem* w = (const WilksSystem*)sc->owner;
  const int32_t s = w->s, k = sc->order;
  const double* a = sc->previousRow;
  const double* b = sc->currentRow;
  double* c = sc->nextRow;
  // The system is -x(1 - x) F_i' = A_i x F_i + C_i x F_(i-1), with C_0 times the sum of all F in
  // place of the second term for i = 0. At the origin the solution is x^g times a power series,
  // which needs its own recurrence.
  if (!sc->firstStepTaken) {
    const double h = 1 + w->g + k;
    double rest = 0;
    for (int32_t i = 1; i < s; i++) {
      c[i] = ((k + w->g - w->A[i]) * b[i] - w->C[i] * b[i - 1]) / h;
      rest += c[i];
    }
    // Row 0 involves the sum of the whole new row, itself included, so it is solved last. The
    // divisor is k + 1, because C[0] is -g.
    c[0] = ((w->g - w->A[0] + k) * b[0] - w->C[0] * rest) / (w->C[0] + h);
    return;
  }
  const double x0 = sc->x;
  const double l = -x0 * (1 - x0) * (k + 1);
  // The leading factor x(1 - x) vanishes at both ends, and dividing by it there would blow up the
  // coefficients.
  if (std::fabs(l) < 1.053671212772351e-8) {
    sc->status = 1;
    return;
  }
  for (int32_t i = 0; i < s; i++) {
    double t = i == 0 ? w->C[0] * rowSum(b, s) : w->C[i] * x0 * b[i - 1];
    t += (w->A[i] * x0 + k * (1 - 2 * x0)) * b[i];
    // previousRow is null for k = 0. These terms come from expanding x and x(1 - x) about x0.
    if (k > 0) {
      t += (1 - k + w->A[i]) * a[i];
      if (i > 0) t += w->C[i] * a[i - 1];
    }
    c[i] = t / l;
  }
}

void ReturnTheWilksIntegration(SeriesContinuation* sc) {
  const WilksSystem* w = (const WilksSystem*)sc->owner;
  const int32_t k = sc->order;
  const double h = sc->step, S = rowSum(sc->row, w->s), lh = std::log2(h);
  if (!sc->firstStepTaken) {
    // The density is the sum of the vector over x, so x^(k + g - 1) integrates to h^(k + g) / (k +
    // g); h^g is left to the after-step callback. The power is split to avoid underflow: h = 0.1,
    // k = 40 gives exponent -132 and a factor of about 0.544.
    const int32_t e = (int32_t)std::trunc(k * lh);
    sc->termExponent = e;
    sc->term = S * std::exp2(k * lh - e) / (k + w->g);
    return;
  }
  // The integral of t^k / (x0 + t) over [0, h], as a series in h / x0.
  const double x0 = sc->x;
  const int32_t e = (int32_t)std::trunc((k + 1) * lh);
  double r = std::exp2((k + 1) * lh - e) / x0;
  double sum = r / (k + 1);
  int32_t j = 1;
  for (; j <= 1000; j++) {
    // Alternating geometric expansion of 1 / (x0 + t), which needs h < x0 to converge. Apart from
    // the 2^e scaling, k = 0, h = 0.05, x0 = 0.1 gives 0.5 - 0.125 + 0.0417 - ..., tending to
    // log(1.5).
    r = -r * h / x0;
    sum += r / (k + 1 + j);
    if (std::fabs(r) <= 1e-15 * std::fabs(sum)) break;
  }
  if (j > 1000) sc->status = 1;
  sc->termExponent = e;
  sc->term = S * sum;
}

void WilksAdjustAfterAdvancing(SeriesContinuation* sc) {
  // The driver sets firstStepTaken after this call, so the factor h^g exp(L) is applied once, to
  // the vector and the probability alike.
  if (sc->firstStepTaken) return;
  const WilksSystem* w = (const WilksSystem*)sc->owner;
  seriesApplyOriginFactor(sc, w->g * std::log(sc->step) + w->L);
}

// B_n(x) from the Bernoulli numbers.
double bernoulliPolynomial(int32_t n, double x) {
  // Filled on the first call. The 24 entries limit n to 23; get_bern asks for 21 at most.
  static double B[24];
  static bool ready = false;
  if (!ready) {
    B[0] = 1;
    for (int32_t m = 1; m < 24; m++) {
      double sum = 0, binom = 1;  // C(m + 1, k)
      for (int32_t k = 0; k < m; k++) {
        sum += binom * B[k];
        binom = binom * (m + 1 - k) / (k + 1);
      }
      B[m] = -sum / (m + 1);
    }
    ready = true;
  }
  double value = 0, binom = 1;  // C(n, k)
  for (int32_t k = 0; k <= n; k++) {
    value += binom * B[k] * std::pow(x, n - k);
    binom = binom * (n - k) / (k + 1);
  }
  return value;
}

const SeriesCallbacks kCallbacks = {InitializeWilks, MultiplyByThWilksMatrix,
                                     ReturnTheWilksIntegration, WilksAdjustAfterAdvancing};

}  // namespace

// Writes the ten exponents w_1..w_10 of Box's expansion. For s = 2, M2 = 3 the values of c are 3
// and 2; with j = 1 they contribute 4 * 0.75 / (3 m^2) and 0, so w_1 = 1 / m^2.
void get_bern(double* work, int32_t s, int32_t M2, double m) {
  for (int32_t j = 1; j <= 10; j++) {
    double w = 0;
    for (int32_t i = 1; i <= s; i++) {
      const double c = (s + M2 + 3) / 2.0 - i;
      w += std::ldexp(1.0, 2 * j) * bernoulliPolynomial(2 * j + 1, c / 2) / (j * (2.0 * j + 1) * std::pow(m, 2 * j));
    }
    work[j - 1] = w;
  }
}

void get_coeff(double* work, double* a) {
  // exp(w_1 t + ... + w_10 t^10): k e_k = sum over j of j w_j e_(k-j).
  double total = 0;
  for (int32_t j = 0; j < 10; j++) total += work[j];
  a[0] = 1;
  for (int32_t k = 1; k <= 10; k++) {
    double t = 0;
    for (int32_t j = 1; j <= k; j++) t += j * work[j - 1] * a[k - j];
    a[k] = t / k;
  }
  // total is the exponent at t = 1, so dividing by its exponential makes the weights of the
  // untruncated series sum to 1.
  const double scale = std::exp(-total);
  for (int32_t k = 0; k <= 10; k++) a[k] *= scale;
}

namespace {

// Box's expansion; false when it does not stand.
bool boxExpansion(WilksRequest* rq, double* coefficients) {
  const int32_t s = rq->s, M2 = rq->M2, K = rq->K;
  const double m = K + (M2 - 1 - s) / 2.0;
  // Half the chi-square statistic and half its degrees of freedom, as the incomplete gamma
  // function takes them. A small lambda gives a large x, hence the upper tail is the probability
  // wanted.
  const double x = -m * std::log(rq->lambda) / 2, a = s * M2 / 2.0;
  double lower = 0, Q0 = 0, density = 0;
  if (zigamma(&lower, &Q0, &density, x, a) != 0) return false;
  if (m > 32767) {
    rq->result = Q0;  // the mixture weights beyond a_0 vanish
    return true;
  }
  double* w = coefficients;
  double* coef = coefficients + 10;
  get_bern(w, s, M2, m);
  get_coeff(w, coef);
  double result = coef[0] * Q0, last = 0;
  for (int32_t k = 1; k <= 10; k++) {
    double Qk = 0;
    if (zigamma(&lower, &Qk, &density, x, a + 2 * k) != 0) return false;
    last = coef[k] * Qk;
    result += last;
  }
  // The last term measures the truncation. Above 0.1% of the sum the caller falls back to the
  // series, and the result is not yet written.
  if (std::fabs(last) > 0.001 * result) return false;
  rq->result = result;
  return true;
}

}  // namespace

int32_t zprbwlk(WilksRequest* rq) {
  // The derived sizes are kept between calls, so one request can serve many lambdas; checked must
  // be cleared when p, q or nu changes.
  if (!rq->checked) {
    if (rq->p < 1 || rq->q <= 0 || rq->nu <= 0) return 1;
    rq->s = rq->p < rq->q ? rq->p : rq->q;
    rq->M2 = rq->p < rq->q ? rq->q : rq->p;
    if (rq->s > 30) return KTL_EXACT_TOO_MANY_ROOTS;
    // With more variables than hypothesis degrees of freedom the roles are exchanged: p = 4, q =
    // 2, nu = 20 becomes s = 2, M2 = 4, K = 18.
    rq->K = rq->q < rq->p ? rq->nu + rq->q - rq->p : rq->nu;
    if (rq->K - rq->s < 0) return 1;
    rq->checked = 1;
  }
  const double lambda = rq->lambda;
  if (lambda < 0) {
    rq->result = -1;
    return 1;
  }
  if (lambda == 0 || lambda == 1) {
    rq->result = lambda;
    return 0;
  }
  const int32_t s = rq->s;
  if (s == 1) {
    double density = 0;
    return zibeta(&rq->result, &density, lambda, rq->K / 2.0, rq->M2 / 2.0);
  }
  rq->coefficientWorkSize = 6 * (int64_t)s + 16;
  rq->coefficientWork = (double*)std::calloc((size_t)rq->coefficientWorkSize, sizeof(double));
  if (!rq->coefficientWork) return KTL_EXACT_NO_MEMORY;
  int32_t status = 0;
  const bool box = std::abs(rq->K - rq->M2) >= 50 && rq->K >= 100 && boxExpansion(rq, rq->coefficientWork);
  if (!box) {
    // zacont places 2(s + 1) + 43 doubles ahead of the coefficient rows, so this size has to grow
    // with any change to its layout or order count.
    rq->seriesWorkSize = 47 * (int64_t)s + 63;
    rq->seriesWork = (double*)std::calloc((size_t)rq->seriesWorkSize, sizeof(double));
    if (!rq->seriesWork) {
      std::free(rq->coefficientWork);
      rq->coefficientWork = nullptr;
      return KTL_EXACT_NO_MEMORY;
    }
    WilksSystem w = {};
    // Reuses the area a rejected Box expansion may have filled; InitializeWilks overwrites the s
    // entries of each array.
    w.A = rq->coefficientWork;
    w.B = w.A + s + 1;
    w.C = w.B + s + 1;
    w.s = s;
    w.M2 = rq->M2;
    w.K = rq->K;
    SeriesContinuation sc = {};
    seriesSetUp(&sc, s, 1 - lambda, 0.999999, 0.1, 0.9999999894632878, rq->seriesWork, &w, &kCallbacks);
    status = zacont(&sc);
    // The integral passed the cap, so the lower tail is reported as 1e-6, with status 2 to mark it
    // as a bound.
    if (status == KTL_SERIES_CAPPED) {
      rq->result = 1 - 0.999999;
      status = 2;
    } else {
      // Also reached when the series failed, with the partial integral; the result has meaning
      // only together with the returned status.
      rq->result = 1 - sc.probability;
    }
    std::free(rq->seriesWork);
    rq->seriesWork = nullptr;
  }
  std::free(rq->coefficientWork);
  rq->coefficientWork = nullptr;
  return status;
}
