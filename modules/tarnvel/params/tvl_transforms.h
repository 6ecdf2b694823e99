// Moving parameter vectors, covariance matrices and second-derivative
// matrices between the parameterization the fits work in (centered and
// scaled design columns, a profiled scale, threshold increments) and the one
// the user reads. Every routine works in place; the callers keep the form
// flags and call the routine that takes the data where they need it.
#pragma once
#include <cstdint>

struct TvlProcState;

extern "C" {
// Fixed-effect vector (r or p entries, then q' random-effect entries):
// centered to untransformed, and back.
void tvlltv(TvlProcState* state, double* vector);
void tvllitv(TvlProcState* state, double* vector);
// A design row (r or p entries) from standardized to untransformed units.
void tvllitx(TvlProcState* state, double* row);
// Packed covariance of the fixed effects: centered to untransformed, and back.
void tvlltm(TvlProcState* state, double* packed);
void tvllitm(TvlProcState* state, double* packed);
// Packed second-derivative matrix from centered to untransformed (K' H K).
void tvllipm(TvlProcState* state, double* packed);
// Cumulative models: increments to ordered thresholds (running sums) of the
// first K - 1 entries, and the Hessian of the thresholds (D' H D on the
// leading block, D' c on the cross rows up to row n - 1).
void tvlctv(TvlProcState* state, double* vector);
void tvlcitm(TvlProcState* state, double* packed);
// log det K of the centering over the non-singular columns (the sum of their
// log scales): log |X'V^-1 X| of the untransformed columns exceeds the
// centered one by twice it.
double tvlCenteringLogDet(const TvlProcState* state);
// Profiles the scale out of theta (mode 'r') or back into it (other modes);
// with copy set theta goes into the optimizer's point as well.
void tvlsth(TvlProcState* state, int32_t count, char mode, int32_t copy, double phi);
}

// The centering of the columns the transforms see: the means, the scales and
// the intercept's position among them (-1: none, or scale-only mode).
struct TvlCentering {
  const double* mean;
  const double* scale;
  int64_t n;          // entries: fixed effects, then random-effect entries
  int64_t fixed;      // of which fixed effects
  int64_t intercept;  // position in the n entries; -1 without
  bool scaleOnly;
};

// The three transforms on an explicit centering (the routines above gather
// it from the state).
void tvlCenteredToRaw(const TvlCentering& c, double* vector);
void tvlRawToCentered(const TvlCentering& c, double* vector);
void tvlCovarianceTransform(const TvlCentering& c, double* packed, bool toCentered);
void tvlHessianToRaw(const TvlCentering& c, double* packed);
