// Globally adaptive Gauss-Kronrod (7/15) integration over a finite interval. Each
// rule is applied to f after a cubic change of variable with zero derivative at
// both ends of its transformation range, so the ends are never evaluated.
#pragma once
#include <cstdint>

// The 15-point Kronrod rule on [-1, 1]: nodes from the end inwards (the last is
// the centre), their weights, and the weights of the embedded 7-point Gauss rule
// at the odd-numbered nodes and the centre.
extern const double kKronrod15Nodes[8];
extern const double kKronrod15Weights[8];
extern const double kGauss7Weights[4];

// f(x) for the caller's data; cannot report failure.
typedef double (*QuadIntegrand)(void* data, double x);

// One subinterval of the caller's workspace. error > 0: open for bisection;
// error < 0 (negated): settled; 0: empty, settled or exhausted.
struct QuadSubinterval {
  double lower;
  double upper;
  double error;
  double integral;
  double transLower;  // transformation range (A, B)
  double transUpper;
};

// The workspace is `limit` QuadSubinterval records followed by this many doubles.
enum { QUAD_SCRATCH_DOUBLES = 16 };

enum {
  QUAD_OK = 0,
  QUAD_ABS_ONLY = 1,       // error below tol, above tol * |result|
  QUAD_REL_ONLY = 2,       // error below tol * |result|, above tol
  QUAD_NEITHER = 3,
  QUAD_NO_PROGRESS = 4,    // bisections no longer change the error sum
  QUAD_NO_RECORD = 5,      // workspace full
  QUAD_UNBISECTABLE = 6,   // an unbisectable subinterval carries too much error
  QUAD_BAD_INPUT = 7,      // tol < 0, count < 0 or count >= limit
  QUAD_BAD_BREAKPOINTS = 8,
  QUAD_ITERATION_CAP = 9,  // the selection made no progress within the pass cap
};

// mode 0: fresh integration (count 1 splits at the midpoint; count n >= 2 takes
// breakpoints from the lower fields of records 0..n); nonzero: resume from the
// workspace, result and count of an earlier call with a new tolerance.
int32_t zquad1(QuadIntegrand f, void* data, double* result, double* error, int32_t* count,
               int32_t mode, double a, double b, double tol, QuadSubinterval* workspace,
               int32_t limit, double* fmin, double* fmax, int32_t* evaluations);

// The 15-point Kronrod rule with its embedded 7-point Gauss rule applied to
// f(phi(t)) J(t) on (lo, hi) inside the transformation range (A, B).
void zq1k15(QuadIntegrand f, void* data, double* integral, double* error, double* resabs,
            double* resasc, double lo, double hi, double A, double B, double* fmin,
            double* fmax, double* scratch);
