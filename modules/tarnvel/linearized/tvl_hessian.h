// Gradient and Hessian of the linearized objective with respect to the
// covariance parameters. Index k of a parameter comes from walking the
// parameter list with CheckParm: records outside the optimizer (and the
// profiled scale) take no index, held ones take theirs and stay zero.
//
// Other stages name some fields otherwise: globalIndex = ordinal, groupIndex
// = groupLevel, rSide = residual, inOptimizer = active of TvlCovParm;
// hasSecondDer = secondDerivative, gDeriv = derivBuffer, diagonalBlock =
// singleColumn of the block; otherDeriv = crossDerivR of the cache.
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlCovParm;

// The work record of one gradient or Hessian pass.
struct TvlDerivWork {
  double* remlMats;    // n packed p x p: A_k = sum L'X'V^-1 V_k V^-1 X L
  double* profVecs;    // n rows of p: b_k = sum L'X'V^-1 V_k V^-1 r
  double* hessLogDet;
  double* hessQuad;
  double* hessReml;
  double* gradLogDet;
  double* gradQuad;
  double* gradReml;
  double* scaleOuter;
  int32_t strategy;    // 0 once the pass falls back to the Q-transform
  int32_t derivLevel;  // 2 gradient, 3 Hessian
  int16_t useRemlTerms;      // restricted and p > 0
  int16_t useObservedTerms;  // neither the expected Hessian nor the quadratic system
  int16_t hasSubject;
  int16_t pointChanged;
};

struct LoaderFlagsSave {
  int16_t obsLoadMode, seqFileLoad;
};

// The W and QW derivative passes; tests put their own in place.
struct TvlHessServices {
  int32_t (*wPass)(TvlProcState* s, TvlDerivWork* w);
  int32_t (*qwPass)(TvlProcState* s, TvlDerivWork* w);
};
extern TvlHessServices tvlHessServices;

// Gradient and packed Hessian of the objective into the parameter block's
// gradient and hessian, and the pieces into objTerms. Result 0; 2 a subject
// could not be loaded; 14 the objective could not be evaluated, the largest
// subject is too large, or a subject's V could not be factored (the subject
// note is written); a nonzero result of the W or QW pass other than 32 as it
// came. Callers must test the result: on any nonzero one the gradient and
// Hessian are left as they were and the pieces are not to be used (the
// covariance of the estimates and the starting values rely on this).
// In the quadratic-system mode (unParmMode) the Hessian is tr(P V_k P V_j)
// and -gradQuad = r'V^-1 V_k V^-1 r, unscaled; with a profiled scale, or an
// R without a parameter, the last row and column belong to the component R
// (at unit scale), so the arrays have tvlHessOrder elements.
int32_t tvllikh(TvlProcState* s);
// The Q-transform pass of tvllikh at derivative level 3, or at level 2 the
// gradient alone (failures 13 in place of 14, no W or QW dispatch, the
// Hessian untouched).
int32_t tvlQDerivPass(TvlProcState* s, int32_t level);
// The terms of the Q pass at level 3 with each subject's V^-1 formed by the
// QW route, S'(I - Z*KZ*')S from S = R^-1/2 and the random-effect block,
// at the point of the last QW evaluation; 0 or 14.
int32_t tvlQWDerivativeTerms(TvlProcState* s, TvlDerivWork* w);
// One step of the parameter walk: 0 the walk ends, 2 differentiate at *index,
// 1 pass over (a record outside the optimizer gives back its index first).
int32_t CheckParm(const char* active, TvlCovParm* record, int32_t* index, int16_t side);
// Order of the pass's gradient and Hessian: the covariance parameters, and
// in the quadratic-form system one more component whose derivative is R: a
// profiled scale (an unknown), or an R without any parameter (a known part,
// whose row goes to the right-hand side).
int64_t tvlHessOrder(const TvlProcState* s);
// The quadratic-form system's R is known: no parameter of the R side, no
// scale among the unknowns.
bool tvlFixedResidualComponent(const TvlProcState* s);
// Combines the pieces of a pass into the gradient and Hessian.
void FinishHessian(TvlProcState* s, TvlDerivWork* w);

// The dense n x n first derivative of the loaded subject's V with respect to
// a parameter (false when it vanishes for the subject), and the second
// derivative with respect to two of them, k before j in the parameter list
// (false when there is none); packed holds 2 n(n+1)/2 doubles of work, Dk
// and Dj the first derivatives.
bool tvlVFirstDerivative(TvlProcState* s, TvlCovParm* parm, int64_t n, double* packed, double* D);
bool tvlVSecondDerivative(TvlProcState* s, TvlCovParm* k, TvlCovParm* j, int64_t n, double* packed, double* Dk,
                          double* Dj, double* D);
