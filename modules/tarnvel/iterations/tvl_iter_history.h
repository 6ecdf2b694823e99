// The IterHistory table of a fit with covariance parameters: one row per
// iteration, written by the iteration callback (a linear model's own run)
// and by the pseudo-likelihood driver's outer loop.
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlTableBuilder;

// The cells a history row is read from (the table binds their addresses).
struct TvlIterHistory {
  TvlTableBuilder* builder;
  double* parms;        // the point (ITDETAILS)
  double* gradient;     // the last gradient (ITDETAILS)
  double objective, change, maxGradient;
  int32_t iteration, restarts, subiterations, evaluations;
  int32_t evaluationsBefore;  // the evaluation count at the last row
  int32_t count;              // parameters shown
  int16_t open;
  int16_t counting;           // evaluationsBefore was set at the start of the run
  int16_t pad[2];
};

// Writes one row (defining the table at the first row of a fit); nothing
// with NOITPRINT or outside a run's bookkeeping. Returns 0.
int32_t tvlittb(TvlProcState* state);
// Notes the evaluation count at the start of a run whose rows begin with
// its iteration 0 (the evaluations of the starting fit are not its own).
void tvlIterHistoryStart(TvlProcState* state);
// Closes the table of the fit when one is open.
void tvlIterHistoryClose(TvlProcState* state);
