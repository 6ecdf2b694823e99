// The empirical (sandwich) covariance of the fixed effects: the per-unit
// scores with their leverage adjustments, the meat and the finish C M C.
#pragma once
#include <cstdint>

struct TvlProcState;

// EMPIRICAL= kinds.
enum TvlEmpiricalKind : int32_t {
  TVL_EMP_CLASSICAL = 0, TVL_EMP_DF = 1, TVL_EMP_ROOT = 2, TVL_EMP_FIRORES = 3, TVL_EMP_FIROEEQ = 4,
  TVL_EMP_MBN = 5,
};

// Why an empirical computation was given up (the note names it).
enum TvlSandwichFailure : int32_t {
  TVL_SW_OK = 0, TVL_SW_LEVERAGE = 1, TVL_SW_LOAD = 2, TVL_SW_NO_V = 3, TVL_SW_MBN = 4,
};

// One observation's score z (k entries) of the observation-wise sandwich:
// x its design row, C the packed model-based covariance, d the derivative of
// the mean, e the weight over the variance, r = y - mu, f the frequency.
// r4 is FIROEEQ's cap. TVL_SW_LEVERAGE when the leverage is not below 1 - tol.
int32_t tvlObsScore(int32_t kind, const double* x, int32_t k, const double* C, double d, double e, double r,
                    double f, double tol, double cap, double* z, double* work);
// M := M + z z' (packed).
void tvlAddOuter(double* M, const double* z, int32_t k);
// The finish of kinds other than MBN: the DF factor n/(n - rank) when n >
// rank, then M := C M C.
void tvlSandwichFinish(int32_t kind, double* M, const double* C, int32_t k, double n, double rank);
// Logs the note of a given-up empirical computation (catalog 839/981 with
// the reason) and marks the covariance model-based.
void tvlSandwichAbandoned(TvlProcState* state, int32_t failure);

// The subject-wise sandwich of a fit with covariance parameters into M
// (packed over the xColumns columns), from the model-based C (same layout):
// TVL_SW_OK, or the reason it could not be formed (M is then unusable).
int32_t SubSandwich(TvlProcState* state, const double* C, double* M);
// CovBModelBased from model, then CovBDetails comparing sandwich with it
// (catalog 839/909 when the comparison cannot be formed).
void tvlCovBDetails(TvlProcState* state, const double* model, double* sandwich);
