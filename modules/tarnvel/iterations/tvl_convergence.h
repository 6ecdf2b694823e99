// The books of a fit: how it ended (the convergence status and its text),
// the change between two parameter vectors, the bounds check of a point and
// the information criteria.
#pragma once
#include <cstdint>

struct TvlProcState;

// What the optimization bridge reports of a finished run.
struct TvlRunReport {
  int32_t technique;
  int32_t iteration;      // the last iteration; -1 before the first
  int16_t fromRun;        // the status follows from the run's code (else the method driver set it)
  int16_t noteFlag;       // the bridge noted its stop (text: catalog 722/7 with noteArgument)
  int16_t criterionMet;   // a convergence criterion was satisfied
  int16_t pad;
  const char* noteArgument;
  const char* criterion;  // "NAME=value" of the satisfied criterion
  const char* message;    // the bridge's own reason, or null
  int64_t messageLength;
};

// Return codes of a run that stopped early with a usable point.
enum : int32_t { TVL_RUN_STOPPED = 123456, TVL_RUN_STOPPED_USER = 1234567, TVL_RUN_ABORTED = -10000000 };

// The status of a finished bridge run and its ConvergenceStatus table:
// 0 when the fit can be used, 7 otherwise.
int32_t tvlcfc(TvlProcState* state, const TvlRunReport* report, int32_t rc);
// The ConvergenceStatus of a run that ended on its criterion at a point that
// is no solution: not converged, for the reason of the catalog text.
void tvlcfcNotConverged(TvlProcState* state, int32_t catalog, int32_t number);
// The same for fits whose convergence the method driver decides; rc is
// rewritten to the code the fit reports.
void tvlcnt(TvlProcState* state, int32_t iterations, int32_t converged, int32_t* rc, int32_t code,
            const TvlRunReport* report);
// The largest relative change between two vectors over the elements whose
// mean magnitude exceeds threshold; the largest absolute change (and the
// flag set) when none does or the flag is already set.
double tvlcpp(double threshold, const double* before, const double* after, int32_t n, int16_t* absolute);
// 17 when an element lies outside its bounds, else 0.
int32_t tvlbdv(const double* point, const double* lower, const double* upper, int32_t n);
// Removes a leading message-class prefix (followed by two characters) from
// text; returns the new length.
int64_t tvlStripPrefix(char* text, int64_t length, const char* const* prefixes, int32_t count);

// The information criteria of a fit: -2 log L, AIC, AICC, BIC, CAIC, HQIC,
// the parameter count k and the size n, from the objective L, k, the AICC
// size and the size of the other criteria.
void tvlCriteria(double objective, double k, double nAicc, double nOther, double* out);
// Covariance parameters strictly inside their bounds shrunk by tol.
int32_t tvlInsideBounds(const double* value, const double* lower, const double* upper, int32_t n, double tol);
// The fit statistics of the covariance-parameter fit into state->fitStats.
void tvlFitCriteriaOfFit(TvlProcState* state, double objective);
// The FitStatistics records of the fit without random effects.
void tvlFitStatisticsRecords(TvlProcState* state);
