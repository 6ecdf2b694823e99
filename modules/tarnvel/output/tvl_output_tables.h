// The routines that build the Tarnvel fit-result tables; tvloutm
// (state/tvl_stages.h) dispatches to them by table code.
#pragma once
#include <cstdint>

#include "tables/tvl_table_columns.h"

struct TvlProcState;
struct LevelizeEffect;

extern "C" {
void PrintOptInfo(TvlProcState* state);
void PrintFitStats(TvlProcState* state);
void PrintCFitStats(TvlProcState* state);
// The column name of a distribution group into a buffer of 30 bytes; returns
// its length.
int32_t GetDistLabel(int32_t distCode, char* buffer, double tDf);
// CovB (6), CorrB (7), CovBI (8) and CovBModelBased (48).
void PrintCovB(TvlProcState* state, int32_t code);

// ParameterEstimates (0) or StandardizedCoefficients (1).
void PrintParmEst(TvlProcState* state, int32_t standardized);
// StandardizedCoefficients: the estimates and their covariance for the
// centered and scaled design columns, through PrintParmEst's variant 1.
void PrintStdCoef(TvlProcState* state);
// CovParms: after a converged fit (fitDriver 1) or the short table of one
// that did not converge (0).
void PrintCovParms(TvlProcState* state, int32_t fitDriver);
void PrintHessian(TvlProcState* state, int32_t packedFixed);
void PrintAsyCov(TvlProcState* state, int32_t code);
void PrintSolutionR(TvlProcState* state);
void PrintG(TvlProcState* state, int32_t code);
void PrintV(TvlProcState* state, int32_t code);
void PrintLapHessian(TvlProcState* state);
void PrintCovBDiag(TvlProcState* state);
void PrintOddsRatios(TvlProcState* state);
// The level of subject effect E (number v of the subject model) that is the
// t-th one compatible with level a of the procedure's subject effect; t or a
// in the trivial cases, -1 when none qualifies.
int32_t tvlfssl(TvlProcState* state, const LevelizeEffect* E, int32_t v, int32_t a, int32_t t);
}
