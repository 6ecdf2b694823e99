// The series driver of the exact distributions: Taylor steps of a linear
// differential system from the origin to the target point, the density
// integrated term by term over each step. The vector, the coefficient rows
// and the probability carry their own binary exponents, so that densities
// far below the smallest double are integrated without underflow.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "multivariate/exact/ktl_exact.h"

namespace {

// Integrates a density from 0 up to a target by repeated Taylor steps. seriesSetUp fills the
// structure, then zacont loops: the callbacks supply the start vector and the coefficient rows,
// the norms of the rows choose the step, and SumTheDensitySeries advances the vector and adds the
// step's integral. A stored vector or row stands for its value times 2^vectorExponent, and the
// probability is mantissa times 2^exponent, so neither half of a pair may change alone. A callback
// stops the run by setting status.
const double kTiny = 2.225073858507202e-308;
const double kDynamicHigh = 1.3407807929943e154;
const double kDynamicLow = 1.491668147e-154;
const int32_t kMaxSteps = 100000;

double* rowOf(SeriesContinuation* sc, int32_t k) { return sc->coefficients + (int64_t)k * sc->n; }

double maxAbs(const double* v, int64_t n) {
  double m = 0;
  for (int64_t i = 0; i < n; i++) m = std::fmax(m, std::fabs(v[i]));
  return m;
}

// Divides the vectors, the rows 0..last and the norms by 2^e.
void rescale(SeriesContinuation* sc, int32_t e, int32_t last) {
  const int64_t n = sc->n;
  for (int64_t i = 0; i < n; i++) {
    sc->F[i] = std::ldexp(sc->F[i], -e);
    sc->G[i] = std::ldexp(sc->G[i], -e);
  }
  for (int32_t k = 0; k <= last; k++) {
    double* r = rowOf(sc, k);
    for (int64_t i = 0; i < n; i++) r[i] = std::ldexp(r[i], -e);
    sc->norms[k] = std::ldexp(sc->norms[k], -e);
  }
  sc->scaleProduct = std::ldexp(sc->scaleProduct, -e);
  sc->largestNorm = std::ldexp(sc->largestNorm, -e);
  sc->smallestNorm = std::ldexp(sc->smallestNorm, -e);
  // Keeps the represented values unchanged: with e = 3 an entry 6 becomes 0.75, and 0.75 * 2^3 is
  // 6 again.
  sc->vectorExponent += e;
}

// Leaves the probability summed so far in the structure, so a failed run still carries a partial
// value beside its status.
int32_t fail(SeriesContinuation* sc) {
  sc->probability = sc->exponent == kSeriesNoExponent ? 0 : std::ldexp(sc->mantissa, sc->exponent);
  return KTL_SERIES_FAILED;
}

}  // namespace

// Shifts the operand with the smaller exponent down to the larger one, so aligning may drop low
// bits but cannot overflow. Adding 0.75 * 2^0 to 0.5 * 2^3 gives 0.5 + 0.09375 = 0.59375 at
// exponent 3, which is 4.75.
void seriesAddScaled(double* mantissa, int32_t* exponent, double add, int32_t addExponent) {
  if (add == 0) return;
  if (*exponent == kSeriesNoExponent || *mantissa == 0) {
    *mantissa = add;
    *exponent = addExponent;
  } else if (addExponent > *exponent) {
    *mantissa = std::ldexp(*mantissa, *exponent - addExponent) + add;
    *exponent = addExponent;
  } else {
    *mantissa += std::ldexp(add, addExponent - *exponent);
  }
  int e = 0;
  *mantissa = std::frexp(*mantissa, &e);
  // Summed in 64 bits and clamped, since the exponents of very small terms could otherwise wrap
  // around.
  const int64_t sum = (int64_t)*exponent + e;
  *exponent = sum < -2147483646 ? -2147483646 : sum > 2147483647 ? 2147483647 : (int32_t)sum;
}

// Multiplies by exp(logFactor) as a power of two whose whole part goes into the exponents. For
// logFactor = -1000, u is about -1442.695: -1442 is added to the exponents and only 2^-0.695,
// about 0.618, touches the doubles, where exp(-1000) itself would underflow.
void seriesApplyOriginFactor(SeriesContinuation* sc, double logFactor) {
  double u = logFactor / std::log(2.0);
  int32_t whole = 0;
  if (sc->scalingOn) {
    whole = (int32_t)std::trunc(u);
    sc->vectorExponent += whole;
    u -= whole;
  }
  const double f = std::exp2(u);
  // G is scaled, not F: this runs from afterStep, before G is copied over F.
  for (int64_t i = 0; i < sc->n; i++) sc->G[i] *= f;
  sc->mantissa *= f;
  if (sc->exponent != kSeriesNoExponent) {
    const int64_t e = (int64_t)sc->exponent + whole;
    sc->exponent = e < -2147483646 ? -2147483646 : e > 2147483647 ? 2147483647 : (int32_t)e;
  }
}

// Keeps work and owner as pointers, so both must outlive zacont. It leaves status and perStep
// alone; the caller has to zero the structure first.
void seriesSetUp(SeriesContinuation* sc, int64_t n, double target, double cap, double maximumStep, double upperEnd,
                 double* work, void* owner, const SeriesCallbacks* callbacks) {
  sc->n = n;
  sc->mode = 2;
  sc->target = target;
  sc->cap = cap;
  sc->upper = kDynamicHigh;
  sc->lower = 0;
  sc->maximumStep = maximumStep;
  sc->upperEnd = upperEnd;
  sc->safety = 0.5;
  sc->work = work;
  sc->owner = owner;
  sc->initialize = callbacks->initialize;
  sc->recurrence = callbacks->recurrence;
  sc->integration = callbacks->integration;
  sc->afterStep = callbacks->afterStep;
}

void SumTheDensitySeries(SeriesContinuation* sc, double h) {
  if (sc->perStep) sc->perStep(sc, h);
  sc->step = h;
  if (h == 0) {
    sc->status = 1;
    return;
  }
  const int64_t n = sc->n;
  const int32_t K = sc->orders;
  sc->stepIntegral = 0;
  sc->stepExponent = kSeriesNoExponent;
  std::memcpy(sc->G, rowOf(sc, K), (size_t)n * sizeof(double));
  for (int32_t k = K; k >= 0; k--) {
    if (k < K) {
      const double* r = rowOf(sc, k);
      // Horner's rule: for K = 2 the passes build r2, r1 + h r2, r0 + h r1 + h^2 r2, so G ends as
      // the vector at x + h.
      for (int64_t i = 0; i < n; i++) sc->G[i] = r[i] + h * sc->G[i];
    }
    sc->order = k;
    sc->row = rowOf(sc, k);
    sc->term = 0;
    sc->termExponent = 0;
    sc->integration(sc);
    if (sc->status) return;
    // The rows are stored divided by 2^vectorExponent, so that exponent is put back on each
    // integrated term.
    seriesAddScaled(&sc->stepIntegral, &sc->stepExponent, sc->term, sc->termExponent + sc->vectorExponent);
  }
  // Written as a negated comparison so that a NaN integral fails as well.
  if (!(sc->stepIntegral > 0)) {
    sc->status = 1;
    return;
  }
  sc->status = 0;
  sc->previousX = sc->x;
  sc->x += h;
  seriesAddScaled(&sc->mantissa, &sc->exponent, sc->stepIntegral, sc->stepExponent);
  // Must come after the probability is updated and before G becomes F, because the callback may
  // rescale both.
  if (sc->afterStep) sc->afterStep(sc);
  std::memcpy(sc->F, sc->G, (size_t)n * sizeof(double));
}

int32_t zacont(SeriesContinuation* sc) {
  if (sc->n <= 0 || !sc->recurrence || !sc->integration || sc->mode != 2) return KTL_SERIES_BAD_SETUP;
  if (sc->status) return KTL_SERIES_FAILED;
  const int64_t n = sc->n;
  sc->done = 0;
  sc->vectorExponent = sc->previousVectorExponent = 0;
  sc->x = sc->previousX = 0;
  sc->probability = 0;
  sc->mantissa = 0;
  sc->exponent = kSeriesNoExponent;
  sc->savedMantissa = 0;
  sc->savedExponent = kSeriesNoExponent;
  sc->firstStepTaken = 0;
  sc->exponentLimit = 1021;
  sc->terms = kSeriesOrders;
  sc->scaleProduct = 1;
  sc->steps = 0;
  sc->F = sc->work;
  // One block holds everything: for n = 3, F starts at 0, G at 4, the norms at 8 and the rows at
  // 51.
  sc->G = sc->F + n + 1;
  sc->norms = sc->G + n + 1;
  sc->coefficients = sc->norms + 43;
  sc->scalingOn = 1;
  sc->vectorBytes = 8 * n;
  std::memset(sc->F, 0, (size_t)(n + 1) * sizeof(double));
  std::memset(sc->G, 0, (size_t)(n + 1) * sizeof(double));
  std::memset(sc->coefficients, 0, (size_t)n * sizeof(double));
  if (sc->initialize) sc->initialize(sc);
  else sc->status = 1;

  while (sc->probability < sc->cap) {
    // 1, 2: the expansion point's vector, normalised to a norm in [0.5, 1).
    sc->savedMantissa = sc->mantissa;
    sc->savedExponent = sc->exponent;
    if (sc->status) return fail(sc);
    std::memcpy(rowOf(sc, 0), sc->F, (size_t)n * sizeof(double));
    sc->norms[0] = maxAbs(sc->F, n);
    if (sc->norms[0] < kTiny) return fail(sc);
    int e = 0;
    std::frexp(sc->norms[0], &e);
    if (e <= -sc->exponentLimit) return fail(sc);
    sc->largestNorm = sc->smallestNorm = sc->norms[0];
    sc->previousVectorExponent = sc->vectorExponent;
    rescale(sc, e, 0);
    if (sc->smallestNorm < kTiny) return fail(sc);

    // 3: the Taylor coefficients, up to order 40 or a zero row.
    int32_t K = 0;
    for (int32_t k = 0; k < kSeriesOrders - 1; k++) {
      sc->order = k;
      sc->currentRow = rowOf(sc, k);
      sc->nextRow = rowOf(sc, k + 1);
      sc->previousRow = k > 0 ? rowOf(sc, k - 1) : nullptr;
      // The row still holds the previous step's coefficients.
      std::memset(sc->nextRow, 0, (size_t)n * sizeof(double));
      sc->recurrence(sc);
      if (sc->status) return fail(sc);
      const double norm = maxAbs(sc->nextRow, n);
      sc->norms[k + 1] = norm;
      if (norm == 0) break;
      K = k + 1;
      sc->largestNorm = std::fmax(sc->largestNorm, norm);
      sc->smallestNorm = std::fmin(sc->smallestNorm, norm);
      if (sc->largestNorm > kDynamicHigh && sc->smallestNorm < kDynamicLow) return fail(sc);
      if (norm > sc->upper || norm < sc->lower) {
        int r = 0;
        std::frexp(norm, &r);
        // All rows so far are scaled together. The recurrence is linear and reads the last two
        // rows, so a mixed scale would corrupt the next one; the norm ratios are unaffected.
        rescale(sc, r, k + 1);
      }
    }
    sc->orders = K;

    // 4: the step, from the growth of the coefficients.
    double rho = -1;
    // The largest ratio of successive norms bounds the growth. Norms 0.5, 2, 4 give rho = 4 and h
    // = 0.5 / 4 = 0.125, so the terms shrink as 0.5, 0.25, 0.0625: each is at most half the one
    // before.
    for (int32_t k = 0; k < K; k++)
      if (sc->norms[k] != 0) rho = std::fmax(rho, std::fabs(sc->norms[k + 1] / sc->norms[k]));
    double h = sc->safety / (rho > 0 ? rho : 1);
    h = std::fmin(h, sc->maximumStep);
    if (sc->x + h > sc->target) {
      sc->done = 1;
      h = sc->target - sc->x;
    }
    h = std::fmin(h, sc->upperEnd - sc->x);

    // 5, 6: the step and its integral.
    SumTheDensitySeries(sc, h);
    sc->steps++;
    if (sc->status || sc->steps > kMaxSteps) return fail(sc);
    sc->probability = std::ldexp(sc->mantissa, sc->exponent);
    if (sc->probability > 1.0000000105367122) return fail(sc);
    // Accepts a target missed by rounding alone, instead of taking one more minute step.
    if (std::fabs(sc->target) * 1e-12 >= std::fabs(sc->x - sc->target)) sc->done = 1;
    // Set only after the step is complete, because the callbacks use it to tell the origin's
    // expansion from the later ones.
    sc->firstStepTaken = 1;
    if (sc->done) break;
  }
  return sc->probability >= sc->cap ? KTL_SERIES_CAPPED : KTL_SERIES_REACHED;
}
