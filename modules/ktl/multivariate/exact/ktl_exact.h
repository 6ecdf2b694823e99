// Exact distributions of Wilks' lambda, the Hotelling-Lawley trace and Roy's
// greatest root. Each density is a linear functional of the solution of a
// linear differential system; the series driver advances that solution by
// Taylor steps from the origin and integrates the density on the way.
#pragma once
#include <cstdint>

struct SeriesContinuation;
typedef void (*SeriesCallback)(SeriesContinuation* sc);
typedef void (*SeriesStepHook)(SeriesContinuation* sc, double h);

// Statuses of the series driver.
enum : int32_t {
  KTL_SERIES_REACHED = 0,     // the target point was reached
  KTL_SERIES_CAPPED = 1,      // the probability reached the cap before it
  KTL_SERIES_FAILED = 20002,
  KTL_SERIES_BAD_SETUP = 20003,
};

// The statuses the three distributions share.
enum : int32_t {
  KTL_EXACT_NO_MEMORY = 123456,
  KTL_EXACT_TOO_MANY_ROOTS = 987654321,  // s above 30
};

const int32_t kSeriesOrders = 41;       // orders 0..40
const int32_t kSeriesNoExponent = -2147483647;

struct SeriesContinuation {
  int64_t n;                  // dimension of the system
  int64_t vectorBytes;
  uint32_t mode;              // 2: cumulative probability at the target point
  int32_t done;
  int32_t status;
  double* currentRow;         // row k during the recurrence
  double* nextRow;            // row k + 1
  double* previousRow;        // row k - 1 (null for k = 0)
  int32_t firstStepTaken;     // 0 during the expansion at the origin
  int32_t scalingOn;
  int32_t vectorExponent, previousVectorExponent;
  int32_t order;              // k
  int32_t orders;             // highest order of this step
  double* F;                  // vector at x (times 2^-vectorExponent)
  double* G;                  // vector at x + h
  double* work;               // 43n + 45 doubles from the caller
  double* row;                // the row handed to the integration callback
  double* coefficients;       // 41 rows of n; row 0 = F
  double* norms;
  double cap;
  double upper, lower;
  double maximumStep;
  double probability;
  double savedMantissa;
  int32_t savedExponent;
  double mantissa;
  int32_t exponent;
  double scaleProduct;
  double stepIntegral;
  int32_t stepExponent;
  double target;
  double step;
  double x, previousX;
  double upperEnd;
  double safety;
  double term;
  int32_t termExponent;
  void* owner;
  SeriesStepHook perStep;
  SeriesCallback afterStep;
  SeriesCallback recurrence;
  SeriesCallback initialize;
  SeriesCallback integration;
  int64_t steps;
  int32_t terms;
  int32_t exponentLimit;
  double largestNorm, smallestNorm;
};

int32_t zacont(SeriesContinuation* sc);
// The settings the three distributions share: cumulative probability at the
// target point, rescaling of coefficient rows above 2^512, the step safety
// factor 0.5.
// The callbacks of one distribution.
struct SeriesCallbacks {
  SeriesCallback initialize, recurrence, integration, afterStep;
};
void seriesSetUp(SeriesContinuation* sc, int64_t n, double target, double cap, double maximumStep, double upperEnd,
                 double* work, void* owner, const SeriesCallbacks* callbacks);
void SumTheDensitySeries(SeriesContinuation* sc, double h);
// mantissa * 2^exponent += add * 2^addExponent, renormalised.
void seriesAddScaled(double* mantissa, int32_t* exponent, double add, int32_t addExponent);
// The first step's factor e^L h^g, into the vector and probability exponents.
void seriesApplyOriginFactor(SeriesContinuation* sc, double logFactor);

// P(Lambda <= lambda) for p variables, q hypothesis and nu error degrees of freedom.
struct WilksRequest {
  uint32_t mode;              // 1: cumulative probability
  int32_t checked;
  double lambda;
  double result;
  int32_t p, q, nu;
  double* seriesWork;
  int64_t seriesWorkSize;     // 47s + 63
  double* coefficientWork;
  int64_t coefficientWorkSize;  // 6s + 16
  int32_t s, M2, K;
};
// 0 result valid; 1 bad parameters or a beta failure; 2 below 1 - 0.999999;
// 123456, 987654321, 20002, or the incomplete beta's status.
int32_t zprbwlk(WilksRequest* rq);
void get_bern(double* work, int32_t s, int32_t M2, double m);
void get_coeff(double* work, double* a);

// P(U <= u) of the Hotelling-Lawley trace U; x is U nu / q.
struct HotellingRequest {
  uint32_t mode;
  int32_t checked;
  double x;
  double result;
  int32_t p;
  double q, nu;
  double* seriesWork;
  int64_t seriesWorkSize;
  double* coefficientWork;
  int64_t coefficientWorkSize;
  int32_t s, M2, K, dimension;
  double g;                   // M2 s / 2: the power of the density at the origin is g - 1
  double *P, *Q, *R;
  double L;
};
// 0 result valid; 1 above the cap 0.99999; 1001 bad parameters; 123456,
// 987654321, 20002.
int32_t zprbhot(HotellingRequest* rq);

// P(theta_max <= theta) of Roy's greatest root with s, m and n.
struct RoyRequest {
  uint32_t mode;
  double theta;
  double result;
  int32_t s;
  double m, n;
  int32_t checked;
  int64_t seriesWorkSize, coefficientWorkSize;
  double* seriesWork;
  double* coefficientWork;
  double *A, *B, *C, *D;
  double c0;
  double* orderIntegrals;     // 51 per step
  int32_t integralsDone;
  double a, b;
  double L;
};
// 0 result valid (0.999999 when the continuation reached its cap); 2 a bad
// parameter or a failed incomplete beta; 123456, 987654321, 20002.
int32_t zprbroy(RoyRequest* rq);
