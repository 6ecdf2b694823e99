// The pseudo-likelihood iterations of a multinomial model with random
// effects, on the observations the Laplace set-up cached. Each iteration
// linearizes the model at the current fixed effects and random-effect
// solutions: an observation's C - 1 category predictors get a working
// response and a weight block, the expected information of its category
// in them (the generalized logit's diag(p) - pp', the cumulative model's
// D C^-1 D of the cumulative indicators' covariance C and the link's
// derivatives D). The covariance parameters of the linear mixed model on
// these pseudo-data are fitted (maximum or restricted pseudo-likelihood,
// the scale fixed at 1), and its mixed-model equations give the next fixed
// effects and random-effect solutions.
#pragma once
#include <cstdint>
#include <vector>

struct TvlProcState;
struct TvlMultiPredictors;

struct TvlMultiPlResult {
  int32_t iterations = 0;   // outer iterations run
  int32_t converged = 0;    // the last change was below the tolerance
  double objective = 0;     // -2 log pseudo-likelihood of the last linearization at its estimates
  double change = 0;        // the largest relative change of the last iteration
  int32_t innerSteps = 0;   // of the last iteration: the Newton steps of its covariance parameters
  int32_t evaluations = 0;  // and the objective's evaluations
  int32_t allEvaluations = 0;  // the evaluations of every iteration so far
};

// What the fit's tables need of the last pseudo-model, into the caller's
// areas (a null area is not filled).
struct TvlMultiPlFinal {
  double* covBeta = nullptr;      // packed mf: (X'V^-1 X)^-1
  double* covParmCov = nullptr;   // packed c: twice the inverse Hessian of the objective in the covariance parameters
  double* covParmHessian = nullptr;  // packed c: that Hessian
  double* ebeVariance = nullptr;  // subjects x q: the prediction variances of the solutions
  double* inverses = nullptr;     // subjects x packed q: (Z'WZ + G^-1)^-1 (with ebeVariance)
  double* derivatives = nullptr;  // subjects x derivativeRows x q: the solutions' derivatives in the
  int64_t derivativeRows = 0;     // fixed effects (the first mf rows; with ebeVariance)
};

// Called after every outer iteration with the point already moved.
typedef void (*TvlMultiPlReport)(TvlProcState* s, const TvlMultiPlResult& iteration);

// marginal: the expansions are about the marginal mean (the random effects
// at 0) instead of the subjects' solutions.
// point: the marginal point's multinomial fixed effects, then the
// covariance parameters, on entry the start and on return the estimates;
// the subjects' solutions are left in the work's EBEs and the covariance
// parameters in covParmVector. Held parameters (covParmMask '0') keep their
// values. 0, 2 when an observation cannot be linearized, 7 when the
// fixed-effect equations are singular.
int32_t tvlMultinomialPl(TvlProcState* s, double* point, int32_t iterations, int32_t restricted,
                         TvlMultiPlResult* out, TvlMultiPlReport report = nullptr, TvlMultiPlFinal* final = nullptr,
                         int32_t marginal = 0);

// The fit's variant of the pseudo-likelihood: restricted (RSPL, RMPL) and
// expanded about the marginal mean (RMPL, MMPL).
void tvlMultinomialPlVariant(const TvlProcState* s, int32_t* restricted, int32_t* marginal);

// The COVTEST refit of the fit's last pseudo-model: its pseudo-data made
// again at the point the fit linearized them at, and the covariance
// parameters theta (c values, on entry the start) refitted inside lower
// and upper with the held ones (mask '0') at their values; theta receives
// the estimates and objective the -2 log pseudo-likelihood (restricted or
// not, as the fit). The work's fixed effects and solutions are left as
// they were. 0, 2 when the fit kept no linearization or an observation
// cannot be linearized, 7 when the pseudo-model cannot be evaluated.
// With rowCount linear equality constraints (row r's coefficient of
// parameter k at rows[r * stride + k], right-hand sides 0, theta on them on
// entry) the refit moves theta within them. maxIter >= 0 bounds the
// refit's steps (COVTEST MAXITER=): 8 when it ends on that bound.
int32_t tvlMultinomialPlRefit(TvlProcState* s, double* theta, const char* mask, const double* lower,
                              const double* upper, double* objective, const double* rows = nullptr,
                              int32_t rowCount = 0, int32_t stride = 0, int32_t maxIter = -1);

// SUBGRADIENT= of such a fit: each subject's share of the gradient of the
// last pseudo-model's -2 log (restricted) pseudo-likelihood over the c
// covariance parameters at the estimates, the fixed effects held at theirs
// (subjects x c into out, in the work's subject order). 0, 2 when the fit
// kept no linearization, 7 when the pseudo-model cannot be evaluated.
int32_t tvlMultinomialPlSubjectGradients(TvlProcState* s, double* out);

// One observation's weight block (count x count, by rows) and weighted
// score in its predictors P, the expected information of its category and
// the score times a, as the iterations linearize it; false when a
// category's probability is not above the singularity tolerance.
bool tvlMultiWorkingBlock(TvlProcState* s, const TvlMultiPredictors& P, double a, std::vector<double>* info,
                          std::vector<double>* score);

// The mixed model equations of the pseudo-data linearized at the work's
// fixed effects and solutions, at the covariance parameters of
// covParmVector: the next fixed effects (beta, the point's) and the
// subjects' solutions (u, subjects x q); with final, the tables' records
// of that pseudo-model but the covariance parameters' (covParmCov and
// covParmHessian are not filled). 0, 2 when an observation cannot be
// linearized, 7 when the equations are singular or G is no covariance.
int32_t tvlMultinomialPlSolve(TvlProcState* s, double* beta, double* u, TvlMultiPlFinal* final = nullptr);
