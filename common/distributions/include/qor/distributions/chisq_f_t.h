// Chi-square, F and t tail probabilities and quantiles.
#pragma once
#include <cstdint>

double zpgx2(int64_t df, double x);        // P(chi2_df > x); missing on failure
double zpgx2f(double x, double df);        // same, real df
double zpgx2DF1(double x);                 // P(chi2_1 > x)
double zprbf(double F, double ndf, double ddf);   // P(F > F); -1 invalid, -2 failure
int32_t zprbfNew(double* out, double F, double ndf, double ddf);  // 0, -1, -2
double zpgt2(int64_t df, double t2);       // P(T^2 > t2); -2 on failure
double zpgt2f(double t2, double df);
int32_t zpgt2New(double* out, double t2, double df);             // 0, -1, -2
int32_t zqc(double* out, double p, double df);   // chi-square quantile; 0 or 1
int32_t zqcl(double* out, double p, double df);  // same through the noncentral routine
int32_t zqt(double* out, double p, double df);   // t quantile; 0 or 1
