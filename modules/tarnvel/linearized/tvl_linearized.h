// The objective of the linear mixed model on the (pseudo-)data at a point of
// the covariance parameters: the strategy codes, the result codes every
// strategy reports, the objective pieces, and the Q-transform, in which each
// subject's V is factored and y and X are whitened by its inverse factor.
//
// These routines know some state fields under other names (the alias table of
// state/tvl_state.h): strategy = likeStrategy, strategyVariant =
// strategySubCode, gCache = matrixCache (gForm = gStateA, gState = gStateB,
// subjFactor = storage, numBlocks = gBlockCount, blockSizes = gBlockDims,
// blockZRows = zBlocks, blockOffset = colOffset), subjObsCount = nObs,
// subSubjectIndex = currentSubSubject, reNumPerSubject = subjectRandomColumns,
// fixedColCount = xColumns, fixedPacked = fixedXpxLength, fixedAugPacked =
// fixedCrossLength, fixedAug = fixedXpx, residualLik = reml, scale =
// currentScale, profiledScaleCount = profiledParmCount, gSideBlockCount =
// gSideStatementCount.
#pragma once
#include <cstdint>

struct TvlProcState;

// Computation strategies of the linearized objective (the state's strategy).
enum TvlLikeStrategy : int32_t {
  TVL_STRATEGY_NONE = -1,   // no random effects: nothing to evaluate
  TVL_STRATEGY_Q = 0,       // Q-transform: V of each subject factored
  TVL_STRATEGY_W = 1,       // W-transform: stored crossproducts weighted by R^-1
  TVL_STRATEGY_QW = 2,      // QW-transform: R^-1/2 first, then the W construction
};

// Result codes of an objective evaluation, of every strategy and of tvlldrs.
enum TvlLikeResult : int32_t {
  TVL_LIKE_OK = 0,
  TVL_LIKE_LOAD_FAILED = 2,       // a subject's (sub-subject's) observations could not be loaded
  TVL_LIKE_FILE_FAILED = 6,       // a work-file position or write failed
  TVL_LIKE_BAD_FORM = 12,         // a factor not in the expected form, or the fixed-effect pattern changed
  TVL_LIKE_G_NOT_PD = 32,         // G not positive definite: the W and QW transforms cannot be used
  TVL_LIKE_V_NOT_PD = 33,         // a subject's V (Q) or R (QW) not positive definite
  TVL_LIKE_G_NOT_PD_PROFILE = 40, // as 32 while covariance-parameter profiling runs
};

// The pieces of -2 log L of the linearized model; the caller forms the
// objective from them.
struct TvlObjTerms {
  double quadForm;     // r'V^-1 r, r = y - X beta-hat
  double logDetR;      // log det R (W and QW strategies)
  double logDetG;      // log det G of one subject (W and QW strategies)
  double logDetXVX;    // log det X'V^-1 X: the logs of the swept pivots
  double logDetXX;     // log pivots of the no-subject fixed-effect sweep (W strategy)
  double logDetV;      // log det V over the subjects
  double constant;     // set by the fit driver
  // The pieces of the derivative passes: n gradients, packed n x n Hessians.
  double* spareGradient;
  double* gradLogDet;  // tr(V^-1 V_k)
  double* gradQuad;    // -r'V^-1 V_k V^-1 r (times 1/scale when profiled)
  double* gradReml;    // -tr(A_k)
  double* spareHessian;
  double* hessLogDet;  // tr(V^-1 V_kj) - tr(V^-1 V_k V^-1 V_j)
  double* hessQuad;
  double* hessReml;
  double* scaleOuter;  // work of the profiled-scale correction
};

// The work arrays of the evaluations, sized for the largest subject.
struct TvlLinWork {
  double* cholWork;    // p
  double* yUnitWork;   // transformed or stacked y
  double* xUnitWork;   // transformed or stacked X, p columns
  double* zUnitWork;   // stacked Z rows, q columns, reserved when first stacked
  double zUnitRows;    // the rows zUnitWork is for
};

// The W and QW transforms and the services of the fit driver these routines
// call; tests put their own in place.
struct TvlLikeServices {
  int32_t (*wTransform)(TvlProcState* s);
  int32_t (*qwTransform)(TvlProcState* s);
  // Divides (mode 'r') the count covariance parameters by the scale, or
  // multiplies them back.
  void (*scaleParms)(TvlProcState* s, int64_t count, char mode, int32_t flag, double scale);
  // Kind 1: the profiled scale from quadForm and its residual count.
  int32_t (*profiledScale)(TvlProcState* s, int32_t kind);
};
extern TvlLikeServices tvlLikeServices;
const TvlLikeServices& tvlLikeDefaultServices();

// Objective evaluation at the parameter block's point. 0 leaves the pieces in
// objTerms, the swept fixed-effect block and beta-hat in mme (and beta-hat in
// fixedSolution with keepSolutions) and, profiled, the scale; any other code
// of TvlLikeResult leaves them unusable.
int32_t tvllik(TvlProcState* s);
// The Q-transform evaluation.
int32_t LikeQtrans(TvlProcState* s);
// The whole data as one subject read sub-subject by sub-subject: builds the
// subject matrix of the kind (7 inverse factor of V, 5 V^-1, 3 inverse factor
// of R, other: none) and stacks the sub-subjects' y, X rows and Z rows as the
// flags ask. 0, 2, 12 or 33.
int32_t tvlldrs(TvlProcState* s, int32_t kind, int32_t copyY, int32_t copyX, int32_t copyZ);
// The note (once per optimizer run) that the V of the 0-based subject is not
// positive definite, labelled by the subject effect's level when useLabel.
void RVNote(TvlProcState* s, int32_t subject, int32_t useLabel);
// Sweeps the p fixed-effect rows of the bordered crossproduct, adding the log
// of each swept pivot to *logDet; 12 when the pattern of swept columns differs
// from that of the fit without random effects (pivotFlags), else 0.
int32_t SweepX(TvlProcState* s, double* A, int32_t p, int32_t rows, char* status, double* logDet, double* work,
               double* diag);
// After a successful evaluation: the point becomes the last one evaluated,
// beta-hat and the swept fixed block go to mme (and beta-hat to
// fixedSolution with keepSolutions) and, profiled, the scale is derived.
void tvlFinishObjective(TvlProcState* s);
