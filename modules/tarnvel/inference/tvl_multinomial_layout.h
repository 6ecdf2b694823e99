// The parameters of a multinomial fit in the column layout of the expanded
// model (tvldmla), which the tests of the fixed effects and the post-fit
// statements work in. The fit keeps its own order: a cumulative model the
// thresholds, then the columns after the first (the expanded order too); a
// generalized logit one block of all p design columns per category but the
// reference, where the expanded model interleaves the categories (column j
// of category block b at j (C - 1) + b).
#pragma once
#include <cstdint>

struct TvlProcState;

extern "C" {
// The expanded position of entry i of the fit's parameter vector.
int64_t tvlMultinomialColumn(const TvlProcState* state, int64_t fitIndex);
// The solution and its packed covariance in the expanded layout into the
// state's multinomialSolution and multinomialCov (BY-group pool); returns
// the expanded column count, 0 when the fit left no solution or covariance.
int32_t tvlMultinomialLayout(TvlProcState* state);
// The crossproduct of the expanded design rows from the packed crossproduct
// xpx of the p unexpanded columns, packed over the expanded columns: its
// columns have the dependencies of the expanded design (an aliased column
// of X is aliased in every category and, in a cumulative model, leans on
// every threshold where X leans on the intercept).
void tvlMultinomialCrossproduct(const TvlProcState* state, const double* xpx, double* out);
}
