// The built-in families evaluated without the program: for a distribution
// and link whose family text is the whole program (no programming
// statements), the mean, the variance and the log likelihood with its
// derivatives in the linear predictor (and in the scale _PHI_), computed
// with the operations of the compiled family text and of the derivative
// assignments generated from it, in their order, so that the values have
// their bits.
// The evaluation reads nothing but its arguments: any thread may run it.
#pragma once
#include <cstdint>

struct TvlProcState;

// The values of one observation.
struct TvlNativeValues {
  double mu;
  double variance;
  double logl;   // _LOGL_ as the family text gives it (no normalizing term)
  double d[3];   // d^k _LOGL_ / d _LINP_^k, k = 1 to 3 (up to the level asked)
  double dmu[3]; // d^k _MU_ / d _LINP_^k
  // The scale's derivatives of a family with one (0 for the others):
  // d _LOGL_ / d _PHI_, then its first and second derivatives in _LINP_
  // (up to the level asked).
  double dphi[3];
};

// What the evaluation needs of the step: the family and the tolerances
// the family text was written with.
struct TvlNativeFamily {
  int32_t link;  // 0: not evaluated natively
  int32_t dist;
  double eps;    // the text's lower bound of the mean
  double big;    // its upper bound of a Poisson mean and of a normal or t residual
  int32_t scale; // the family's text reads _PHI_
  int32_t terms; // evaluated by the terms of tvl_native_logl
  double reml;   // the value of _REMLFAC_ (the normal text reads it)
  double nu;     // the t distribution's df
  double power;  // the exponent of the power link
  int32_t nuThree; // the t text of 3 df
};

// The native form of the state's family, link 0 when the program must run
// (programming statements, a distribution or link not built in here).
TvlNativeFamily tvlNativeFamilyOf(const TvlProcState* s, bool programStatements);

// One observation at the linear predictor with response y, trials T, the
// weight and frequency W and F and the scale phi (the value of _PHI_, read
// only by a family with a scale); derivatives up to level (0 to 3). True when
// every value is a number of the text's interior branch; false where the
// program must run instead (a bound of the mean or the scale, an invalid
// response, a mean that overflows, a failed function), the values then
// undefined.
bool tvlNativeEvaluate(const TvlNativeFamily& f, double linp, double y, double T, double W, double F, double phi,
                       int32_t level, TvlNativeValues* out);
