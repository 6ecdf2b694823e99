// The pairwise composite likelihood of the linearized pseudo-data: every
// observation o standardized, r = (P - x'beta) / s with its pseudo-response
// P and pseudo-scale s, and every pair (a, b) of observations (within a
// subject, and with every later subject) taken as d = r_a - r_b normal with
// the variance v = v_G + v_R the model gives the difference. The driver
// alternates optimizer runs over the covariance parameters with solves of
// the mixed model equations. The optimizer point holds the covariance
// parameters only.
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlRandomEffect;

// The method's settings and per-observation pseudo-data.
struct TvlCompositeSettings {
  int32_t variabilityMode;  // 1: keep the pair records for the variability term at level 3
  int32_t maxPairIndex;     // the second observation's within-subject index stays below it
  double maxDistance;       // largest distance of the coordinates of a pair (no coordinates: 0)
  double* pseudoY;          // per cached observation: P
  double* pseudoScale;      //   s
  double* residual;         //   r
  double* freq;             //   f (truncated)
  double pairWeightTotal;   // N: the sum of f_a f_b over the contributing pairs
  double scale;             // profiled: Q / N
  double invScale;
  int32_t pairCount;        // the contributing pairs of the last evaluation
  int16_t profiledScale;    // the scale is profiled out of the objective
  int16_t expectedHessian;
  // Mode 1: the pairs kept for the variability term: per pair its
  // observations, weight, v and first derivatives (covariance-parameter
  // count of them).
  double* pairRecords;
  int64_t pairCapacity;
  double* variability;      // packed: the sum of the outer products of the pair scores
  // While set, the evaluations at level 2 and 3 also split the gradient by
  // subject: per subject (2 nc values) the log-determinant part, then the
  // quadratic part. A pair within a subject is that subject's; a pair of
  // two subjects gives each of them half.
  double* subjectShares;
  // The residual block's placing of each cached observation: its position
  // in the structure (the level of the repeated effect, or its order within
  // the subject), its GROUP= level, and the level of the block's own
  // subject when that is nested in the fit's subject (0 otherwise).
  int32_t* residualPosition;
  int32_t* residualGroup;
  int32_t* residualSubject;
  // Mode 1 also keeps every contributing pair's record (its observations,
  // frequencies, v, the covariances of the standardized residuals and the
  // derivatives of v) and the map from two observations to the record of
  // their pair: in memory, or in the work files UTCLD and UTCLP when they
  // would take more than pairMemoryKilobytes (0: the memory the host
  // reports available). From them the model's covariance of the pairwise
  // score (packed), the sum over every two pairs a, b of
  // w_a w_b 2 c_ab^2 dv_a dv_b' / (v_a^2 v_b^2), c_ab the covariance of the
  // two pairs' differences.
  double* pairVariability;
  int64_t pairMemoryKilobytes;
  void* pairFileD;          // UTCLD while open
  void* pairFileP;          // UTCLP while open
  int16_t pairsOnFile;      // the last evaluation kept its pairs in the files
  // A multinomial response: m = categories - 1 pseudo-responses per
  // observation, with a residual covariance of their own (the inverse of
  // the weight block). Each observation is standardized by the Cholesky
  // factor L of that covariance: its m residuals L^-1 (P - X beta) and its
  // m x q scaled Z rows L^-1 Z, so that a pair's difference is an m-vector
  // whose residual part is 2 I.
  int32_t categoryRows;     // m; 0 for one pseudo-response per observation
  double* multiResidual;    // per cached observation m values
  double* multiZ;           //   m x q, by rows
};

// One observation of a pair as the residual block sees it: its position in
// the structure, the row of its coordinates (or its order within the
// subject), its group level.
struct TvlPairObservation {
  int32_t position;
  int32_t row;
  int32_t group;
};

// The solves and starting values the driver calls; tests put doubles in place.
struct TvlCompositeSolvers {
  int32_t (*solve)(TvlProcState*);        // the mixed model equations: fixedSolution and the EBEs
  int32_t (*startValues)(TvlProcState*);  // new starting covariance parameters
};
extern TvlCompositeSolvers tvlCompositeSolvers;

// The cache of the observations (as the Laplace evaluations keep it) and the
// settings: 0; 2 for a model the pairs cannot be formed for (a residual
// block whose subject is not the fit's subject or nested in it; a
// multinomial response whose layout the Laplace set-up cannot take, or with
// a residual block or a profiled scale); 1016.
int32_t tvlCompositeSetup(TvlProcState* s);
// The pseudo-data at fixedSolution and the EBEs: 0, or 2 when an
// observation's mean, derivative or variance cannot be used.
int32_t tvlCompositePseudoData(TvlProcState* s);
// The next linearization at fixedSolution and the random-effect solutions
// (0 before there are any): the pseudo-model's and the cached pseudo-data's.
void tvlCompositeLinearize(TvlProcState* s);
// -2 log of the pairwise likelihood at covParmVector, with the gradient
// (level 2) and Hessian (level 3) over the covariance parameters in the
// parameter block: 0, 2 a pseudo-data failure, 12 a profiled scale without
// a contributing pair.
int32_t CLObjGradHess(TvlProcState* s);
// The evaluation routine: the point into the covariance parameters, its
// bounds, CLObjGradHess by fitDerivLevel. 0; 12, 13 or 14 with the failure
// objective.
int32_t tvlcl(TvlProcState* s);
// The derivatives by the residual block's parameter k of group level g (its
// index within the group's parameters; theta the block's parameters of every
// group) of the residual variances of a pair's observations a and b and of
// their covariance (0 unless same, one subject, and one group): out =
// (d R_aa, d R_bb, d R_ab), each 0 for an observation of another group;
// (1, 1, 0) for the plain residual variance (no block).
void GetVareD(TvlProcState* s, TvlRandomEffect* block, const double* theta, int32_t g, int32_t k,
              const TvlPairObservation& a, const TvlPairObservation& b, bool same, double out[3]);
// Each subject's share of the gradient of -2 log of the pairwise likelihood
// over the first m covariance parameters at the point of the parameter
// block, into out (subjects x m, missing beyond the parameters); the shares
// add up to the gradient. The block's objective and gradient are left as
// they were. 0, or the evaluation's failure code.
int32_t tvlCompositeSubjectGradients(TvlProcState* s, int32_t m, double* out);
// The strategy of the linearized model's solves in a composite fit:
// likeStrategy W when the residual side is plain, else Q.
void tvlCompositeStrategy(TvlProcState* s);
// The outer iterations: 0 converged, -8 not (the convergence status and
// reason set as the other drivers set them).
int32_t tvlcldr(TvlProcState* s);
// After a converged fit of a multinomial response: the fixed effects and
// their covariance (X'V^-1 X)^-1, the random-effect solutions and their
// prediction variances of the last pseudo-model, in the records the
// multinomial tables and statistics read. 0, or the solve's failure.
int32_t tvlCompositeMultinomialFinish(TvlProcState* s);
