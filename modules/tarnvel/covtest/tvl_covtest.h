// COVTEST: likelihood-ratio tests of the covariance parameters. The model is
// refitted under each restricted set and the objectives compared; the
// pieces below are the ones a test can reach without a fit.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct TvlProcState;

// The fitted state a COVTEST refit disturbs: the optimizer's point, bounds
// and objective, theta, the fixed effects and random-effect solutions, the
// free flags, the scale and the relative-form flag.
struct TvlCovSnapshot {
  std::vector<double> point, lower, upper, theta, fixed, solutions;
  std::string mask;
  double scale = 0, objective = 0;
  int16_t profiledForm = 0;
};
void tvlCovSnapshotTake(const TvlProcState* s, TvlCovSnapshot* out);
void tvlCovSnapshotRestore(TvlProcState* s, const TvlCovSnapshot& snap);
// Every saved value equal, bit for bit (missing values compare equal).
bool tvlCovSnapshotEqual(const TvlProcState* s, const TvlCovSnapshot& snap);
// One optimizer run of a restricted model from the block as it stands: the
// bridge's result (-10 without a bridge).
int32_t tvlCovRefitRun(TvlProcState* s);

// The linear equality constraints of a GENERAL test whose rows combine
// parameters, attached to the state while its set is refitted; the
// optimizer's constraint callback serves them (right-hand sides 0).
struct CovTestConstraints {
  int32_t stride;   // columns per row: the covariance parameters (with a profiled scale) after the offset
  int32_t width;    // columns handed to the optimizer: the point's
  int32_t count;    // rows
  int32_t rank;
  std::vector<double> rows;  // count x stride; column offset + j is covariance parameter j
};
extern "C" int32_t tvllcon(TvlProcState* state, int64_t row, double* coefficients, double* rhs);
// The rank of the rows (Gram-Schmidt with a relative tolerance) and x moved
// onto the rows' null space: x - P x, P the projection on the rows' span.
int32_t tvlCovConstraintRank(const CovTestConstraints& c, double* x, int32_t length);

// Note codes of a row: the column text is "--", "DF", "MI", "--", blank.
enum : int32_t { TVL_CT_NOTE_NONE = 0, TVL_CT_NOTE_DF = 1, TVL_CT_NOTE_MI = 2, TVL_CT_NOTE_CLASSICAL = 3,
                 TVL_CT_NOTE_BLANK = 4 };

// The reference distribution of one set: weights and df of the mixture
// components (df missing = the test's DF).
struct TvlCovMixture {
  std::vector<double> weights, df;
  int32_t components = 0;   // 0: plain chi-square
  int16_t user = 0;         // the statement gave DF= or WGHT=
  int16_t weightsVanish = 0;  // the user weights sum to no more than the tolerance
};

// The user mixture of DF= and WGHT= lists: weights normalized to sum 1,
// every weight 1/components without WGHT=. Weights summing to no more than
// tol leave weightsVanish set (the p-value is then missing).
void tvlCovUserMixture(const double* df, int32_t dfCount, const double* weights, int32_t weightCount, double tol,
                       TvlCovMixture* out);

// One parameter of a set, as the mixture choice sees it.
struct TvlCovSetParm {
  double value, lower, upper;
  int16_t held;
};
// The mixture choice of a set whose note is neither DF nor classical:
// returns the note code and fills the mixture. varianceComponentsOnly: every
// G-side structure is of the variance-component kind and subjects are
// processed as a whole.
int32_t tvlCovChooseMixture(const TvlCovSetParm* parms, int32_t n, int32_t df, double tol,
                            int32_t varianceComponentsOnly, TvlCovMixture* out);

// Objective, ChiSq and ProbChiSq of a row from the restricted objective x and
// the full one f. *below receives x - f when the restricted objective lies
// below the full one by more than 1e-8 (else 0): the p-value is missing then.
void tvlCovStatAndP(double x, double f, int32_t df, int32_t note, const TvlCovMixture& mix, double result[3],
                    double* below);
