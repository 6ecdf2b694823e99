// Residual variances and scaled residuals of the fitted model, per
// observation read, and the quadratic form they (and the influence
// statistics) are built on.
#pragma once
#include <cstdint>

struct NrvContext;

typedef double (*NrvQuadFormFn)(const double* x, const double* S, int32_t n, double factor);
// The two builds of QuadForm (the wide one is null where it does not exist).
extern const NrvQuadFormFn nrvQuadFormGeneric;
extern const NrvQuadFormFn nrvQuadFormWide;

extern "C" {

// factor * x'Sx for the packed symmetric S of order n; 0 when n <= 0. Zero
// elements of x form no terms.
double QuadForm(const double* x, const double* S, int32_t n, double factor);

// Per observation read (nObsRead doubles each; any array may be null): the
// Pearson variance, the variance of the residual, and the residual and the
// response premultiplied by the inverse Cholesky root of the subject's V.
// Marginal forms, or conditional ones when conditional is nonzero and the
// model has random effects. beta: the fixed-effects solution. Returns 0; with
// the work pool refused nothing is computed and the arrays keep their values.
// theta, the fixed-effects covariance and its scale flag come back as they
// were.
int32_t CompResiduals(NrvContext* ctx, const double* beta, double* pearsonVar, double* residVar,
                      double* scaledResid, double* scaledDep, int32_t conditional);

}  // extern "C"
