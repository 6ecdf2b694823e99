// The body of QuadForm, compiled once per build of the kernels. Zero elements
// of x form no terms, so a sparse design row costs only its nonzero columns.
#include <cstdint>

namespace QUADFORM_NS {

double QuadForm(const double* x, const double* S, int32_t n, double factor) {
  if (n <= 0) return 0.0;
  double sum = 0.0;
  for (int64_t i = 0; i < n; i++) {
    const double xi = x[i];
    if (xi == 0.0) continue;
    const double* row = S + i * (i + 1) / 2;
    double lower = 0.0;
    for (int64_t j = 0; j <= i; j++)
      if (x[j] != 0.0) lower += row[j] * x[j];
    double upper = 0.0;
    for (int64_t j = i + 1; j < n; j++)
      if (x[j] != 0.0) upper += S[j * (j + 1) / 2 + i] * x[j];
    sum += xi * lower + xi * upper;
  }
  return factor * sum;
}

}  // namespace QUADFORM_NS
