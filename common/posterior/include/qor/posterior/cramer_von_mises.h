// The limiting null distribution of the Cramer-von Mises statistic, its
// inverse, the Bessel function K_1/4 it rests on, and Chebyshev series.
#pragma once
#include <cstdint>

struct CvmProbRecord {
  int32_t mode;              // 1 distribution function, 2 quantile
  double x;                  // mode 1 input, mode 2 output
  double p;                  // mode 1 output, mode 2 input
  double seriesTolerance;    // raised to 1e-12
  double quantileTolerance;  // raised to 1.053671212772351e-8
  double requested;          // mode 2: copy of the input p
};

extern "C" {

// 0 success; 1 invalid input or no convergence.
int32_t zprbvms(CvmProbRecord* rec);
// K_1/4(x); -1 for x <= 0. The second argument is ignored.
double zklv1o4(double x, double unused);
// Sum of c(0..count-1) over Chebyshev polynomials; *type 1 odd series in x,
// 2 even series, 3 shifted argument 2x - 1, 5 halved c(0), else plain. On
// return *type is 0, or 1 with the largest double for |x| > 1 or count < 0.
double zprcheb(const double* c, int32_t count, int32_t* type, double x);

}  // extern "C"
