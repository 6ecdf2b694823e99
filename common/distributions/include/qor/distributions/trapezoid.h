// Trapezoidal integration in a transformed variable over the real line, a half
// line (a, infinity) or an interval (a, b), with step halving until two successive
// estimates agree. The scalar form zhrdys integrates one function, the vector form
// zhrdyv n functions sharing their points. Scaled mode carries the sums with a
// separate exponent of the base B so integrands far outside the double range work.
#pragma once
#include <cstdint>

struct TrapezoidRecord;
struct TrapezoidVectorRecord;

// Stores f(x) (in scaled mode f(x) / B^R, R the record's requested exponent,
// which the integrand may raise) in *value; 0 = success.
typedef int32_t (*TrapezoidIntegrand)(void* data, double* value, double x);

// Writes the n component values at x (unweighted). Failure: a nonzero return,
// or the settings record's status set to a value other than 0 and 7.
typedef int32_t (*TrapezoidVectorIntegrand)(double* values, TrapezoidVectorRecord* rec, double x,
                                            double weight);

enum {
  TRAPEZOID_REAL_LINE = 1,   // x = x0 + t
  TRAPEZOID_HALF_LINE = 2,   // x = a + c e^t
  TRAPEZOID_INTERVAL = 3,    // x = (a + b W) / (1 + W), W = c e^t
};

// Special-mode value that tightens the convergence threshold to tolerance^(3/4).
enum { TRAPEZOID_TIGHT_THRESHOLD = 1234567 };

struct TrapezoidRecord {
  double sum;                  // running sum of the pass under way
  double tolerance;            // relative accuracy asked for
  double termTolerance;        // tolerance / 3
  double lastTerm;             // weighted value of the last point
  double reference;            // magnitude a value dropped at an end is judged against
  double lower;                // a
  double upper;                // b
  double width;                // b - a (transformation 3)
  double estimate;             // current estimate (scaled mode: units of B^currentExponent)
  int32_t lowerCount;          // points below the centre
  int32_t upperCount;          // points above the centre
  int32_t status;              // integrand stop request / result code
  int32_t strictEnds;          // a significant point on an end fails
  double centre;               // x0; transformations 2 and 3 replace it by the scale c
  double initialStep;          // h0
  double step;                 // current step h
  double offset;               // distance of the next pass's first point from the centre
  int32_t maxPasses;
  int32_t passes;
  int32_t transformation;      // TRAPEZOID_*
  int32_t convergenceTest;     // 0 or 1
  double lastRelativeChange;
  double base;                 // B (scaled mode)
  double reciprocalLogBase;
  int32_t currentExponent;     // E of the stored sums
  int32_t requestedExponent;   // R of the integrand's values
  int32_t scaledMode;
  void* userData;
  TrapezoidIntegrand integrand;
  double stepMultiplier;       // vector form
  double firstPointMultiplier; // vector form
  double currentPoint;         // vector form
  double logBase;
  int32_t termLimit;           // raised to 32767 when smaller
  int32_t nearZeroStop;
  int32_t side;                // vector form: 1 below the centre, 2 above
  int32_t specialMode;
  int32_t endReached;
  double endPoint;
  double valueBeforeEnd;
};

struct TrapezoidVectorRecord {
  TrapezoidRecord* settings;
  int64_t n;
  double* workspace;           // 6n doubles from the caller
  double* result;              // block 1: the integrals
  double* scratch;             // block 3
  double* sum;                 // block 2
  double* term[3];             // blocks 4 to 6
  TrapezoidVectorIntegrand integrand;
  int32_t firstPass;
  int32_t termLimit;
};

// zhrdyv result codes (also left in the settings record's status).
enum {
  TRAPV_OK = 0,
  TRAPV_FIRST_PASS = 1,
  TRAPV_LOWER_SIDE = 2,
  TRAPV_UPPER_SIDE = 3,
  TRAPV_TOO_MANY_PASSES = 4,
  TRAPV_OVERFLOW = 5,
  TRAPV_TERM_LIMIT = 6,
  TRAPV_END_REACHED = 7,       // not a failure
  TRAPV_BAD_TRANSFORMATION = 8,
  TRAPV_NO_INTEGRAND = 100000,
};

// 0 and the estimate in *result, or 1 on any failure (result untouched).
int32_t zhrdys(TrapezoidRecord* rec, double* result);
// One pass at the step in the offset field; scan nonzero: the first pass, each side
// stopping by itself; scan 0: exactly the record's counts of midpoints.
int32_t shaccum(int32_t scan, TrapezoidRecord* rec);
int32_t zhrdyv(TrapezoidVectorRecord* vrec);
int32_t AddTheVectors(TrapezoidVectorRecord* vrec, int32_t* count);
