// P(U <= u) of the Hotelling-Lawley trace U = tr(E^-1 H): the series
// continuation of its density, the first component of an (s + 1)-vector.
#include <cmath>
#include <cstdlib>

#include "multivariate/exact/ktl_exact.h"
#include "qor/distributions/elementary_functions.h"

namespace {

void InitializeHotelling(SeriesContinuation* sc) {
  HotellingRequest* rq = (HotellingRequest*)sc->owner;
  const int32_t s = rq->s;
  const double M2 = rq->M2, K = rq->K;
  // M2 and K are held as doubles so that the halves below are not lost to integer division. For s
  // = 2, M2 = 3 and K = 10, g is 3, P[0] is 2 and Q[0] is 6.5.
  rq->g = M2 * s / 2;
  rq->P[0] = (M2 * s - 2) / 2;
  rq->Q[0] = (M2 + K) / 2;
  for (int32_t i = 1; i <= s; i++) {
    rq->R[i] = -(s + 1 - i) * (M2 + 1 - i) / 2;
    rq->Q[i] = (1 + i) * (M2 + K - i) / 2;
    rq->P[i] = ((2 * i - K) * i + (s - 2 * i) * M2 - 2 - i - s * i) / 2;
  }
  // The density's constant is built from log gammas, whose sum stays in range where the gammas
  // themselves could overflow. The series starts from the plain unit vector, and the constant
  // enters after the first step.
  double L = -zlgamma(rq->g);
  for (int32_t i = 0; i < s; i++) L += zlgamma((K + M2) / 2 - i / 2.0) - zlgamma(K / 2 - i / 2.0);
  rq->L = L;
  sc->F[0] = 1;
  for (int32_t i = 1; i <= s; i++) sc->F[i] = 0;
}

void MultiplyByTheHotellingMatrix(SeriesContinuation* sc) {
  const HotellingRequest* rq = (const HotellingRequest*)sc->owner;
  const int32_t s = rq->s, k = sc->order;
  const double* b = sc->currentRow;
  double* c = sc->nextRow;
  if (!sc->firstStepTaken) {
    const double g = rq->g;
    // At the origin the divisor i(g + k) vanishes for i = 0, so that component has its own
    // formula. It uses c[1] and must therefore come after the loop.
    for (int32_t i = 1; i <= s; i++) {
      const double w = 1 / (i * (g + k));
      c[i] = (rq->R[i] * b[i - 1] + (1 - k - g + rq->P[i]) * b[i]) * w;
      if (i < s) c[i] += rq->Q[i] * b[i + 1] * w;
    }
    c[0] = (rq->M2 + rq->K) / 2.0 * c[1] / (1 + k);
    return;
  }
  const double x0 = sc->x;
  for (int32_t i = 0; i <= s; i++) {
    const double w = 1 / ((1 + k) * (i + x0));
    c[i] = b[i] * w * (rq->P[i] - k);
    if (i > 0) c[i] += rq->R[i] * b[i - 1] * w;
    if (i < s) c[i] += rq->Q[i] * b[i + 1] * w;
  }
}

void ReturnTheHotellingIntegration(SeriesContinuation* sc) {
  const HotellingRequest* rq = (const HotellingRequest*)sc->owner;
  const int32_t k = sc->order;
  // Integrating x^k over a step gives h^(k+1)/(k + 1); in the first step the power is k + g - 1,
  // hence the divisor k + g. The power of two is split off to avoid underflow: h = 0.25 and k = 2
  // give exponent -6 and factor 1.
  const double d = sc->firstStepTaken ? k + 1 : k + rq->g;
  const double lh = std::log2(sc->step);
  const int32_t e = (int32_t)std::trunc((k + 1) * lh);
  sc->termExponent = e;
  sc->term = std::exp2((k + 1) * lh - e) / d * sc->row[0];
}

void HotellingAdjustAfterAdvancing(SeriesContinuation* sc) {
  if (sc->firstStepTaken) return;
  const HotellingRequest* rq = (const HotellingRequest*)sc->owner;
  // The first step's terms carry h^(k+1) where h^(k+g) is due, so the missing h^(g-1) is supplied
  // here together with the constant.
  seriesApplyOriginFactor(sc, (rq->g - 1) * std::log(sc->step) + rq->L);
}

const SeriesCallbacks kCallbacks = {InitializeHotelling, MultiplyByTheHotellingMatrix,
                                     ReturnTheHotellingIntegration, HotellingAdjustAfterAdvancing};

}  // namespace

int32_t zprbhot(HotellingRequest* rq) {
  if (!rq->checked) {
    if (rq->p <= 0 || rq->q <= 0 || rq->nu <= 0 || rq->q != std::floor(rq->q) || rq->nu != std::floor(rq->nu))
      return 1001;
    // With fewer hypothesis degrees of freedom than variables the roles are exchanged: p = 4, q =
    // 2, nu = 10 become s = 2, M2 = 4, K = 8.
    if (rq->q < rq->p) {
      rq->M2 = rq->p;
      rq->s = (int32_t)rq->q;
      rq->K = (int32_t)std::trunc(rq->q - rq->p + rq->nu);
    } else {
      rq->s = rq->p;
      rq->M2 = (int32_t)rq->q;
      rq->K = (int32_t)rq->nu;
    }
    if (rq->s > 30) return KTL_EXACT_TOO_MANY_ROOTS;
    rq->dimension = rq->s + 1;
    // Later calls with the same request and a new x skip the checks and keep s, M2 and K. A caller
    // that changes p, q or nu must clear this flag.
    rq->checked = 1;
  }
  if (rq->x < 0) return 1001;
  if (rq->x == 0) {
    rq->result = 0;
    return 0;
  }
  const int32_t M = rq->M2 > rq->s ? rq->M2 : rq->s;
  // Covers the 43n + 45 doubles the driver asks for with n = s + 1: for s = 2 and M = 3 this gives
  // 251 against 174.
  rq->seriesWorkSize = 47 * (int64_t)(M + 2) + 16;
  rq->coefficientWorkSize = 4 * (int64_t)(M + 2) + 10;
  rq->seriesWork = (double*)std::calloc((size_t)rq->seriesWorkSize, sizeof(double));
  rq->coefficientWork = (double*)std::calloc((size_t)rq->coefficientWorkSize, sizeof(double));
  int32_t status = KTL_EXACT_NO_MEMORY;
  if (rq->seriesWork && rq->coefficientWork) {
    rq->P = rq->coefficientWork;
    rq->Q = rq->P + rq->s + 1;
    rq->R = rq->Q + rq->s + 1;
    SeriesContinuation sc = {};
    seriesSetUp(&sc, rq->dimension, rq->x * rq->q / rq->nu, 0.99999, 0.8, 1.3407807929943e154, rq->seriesWork, rq,
                &kCallbacks);
    status = zacont(&sc);
    // When the cap is reached status 1 is returned and result is not written.
    if (status == 0) rq->result = sc.probability;
  }
  std::free(rq->seriesWork);
  std::free(rq->coefficientWork);
  rq->seriesWork = rq->coefficientWork = nullptr;
  return status;
}
