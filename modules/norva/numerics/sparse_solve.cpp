// Solves with the factors of the sparse symmetric package.
#include "qor/numerics/sparse_symmetric.h"
#include "sparse_kernels.h"

namespace {

// Forward R'y = b with zero skipping; a negative sign stores -t, the update uses t.
void forwardSkippingZeros(int64_t n, const int64_t* F, const double* fv, double* b, const char* signs) {
  // Entries of row i point to later steps, so b[i] is final when reached. An exact zero would
  // change nothing further on, and skipping it saves the row's updates for sparse right-hand
  // sides.
  for (int64_t i = 0; i < n; i++) {
    if (b[i] == 0.0) continue;
    const double t = b[i] * fv[i];
    // Flipping the sign here applies the diagonal of signs between the two half solves. signs is
    // read by elimination step, not by original index, as b is already permuted.
    b[i] = signs && signs[i] == '1' ? -t : t;
    for (int64_t k = F[i]; k < F[i + 1]; k++) b[F[k]] -= fv[k] * t;
  }
}

void backward(int64_t n, const int64_t* F, const double* fv, double* b) {
  for (int64_t i = n - 1; i >= 0; i--) b[i] = (b[i] - zslu::rowDot(F, fv, F[i], F[i + 1], b)) * fv[i];
}

}  // namespace

extern "C" {

void zsluso2(int64_t n, int64_t* position, const int64_t* F, const double* factorValues, double* b) {
  // position maps an original index to its step, the inverse of the p taken by zslumli, so scatter
  // comes first and gather last.
  zslu::scatterByPermutation("zsluso2", n, position, b);
  forwardSkippingZeros(n, F, factorValues, b, nullptr);
  backward(n, F, factorValues, b);
  zslu::gatherByPermutation("zsluso2", n, position, b);
}

void zsluso4(int64_t n, int64_t* position, const int64_t* F, const double* factorValues, double* b,
             const char* signs) {
  zslu::scatterByPermutation("zsluso4", n, position, b);
  forwardSkippingZeros(n, F, factorValues, b, signs);
  backward(n, F, factorValues, b);
  zslu::gatherByPermutation("zsluso4", n, position, b);
}

void zslusos(int64_t n, int64_t* position, const int64_t* F, const double* factorValues, double* b) {
  const int64_t nnzF = F[n] - F[0];
  zslu::scatterByPermutation("zslusos", n, position, b);
  // The lower factor has its own values, nnzF places after the upper ones, and an implied unit
  // diagonal: b[i] is used unscaled, and the reciprocal pivots enter only in backward.
  for (int64_t i = 0; i < n; i++)
    for (int64_t k = F[i]; k < F[i + 1]; k++) b[F[k]] -= factorValues[k + nnzF] * b[i];
  backward(n, F, factorValues, b);
  zslu::gatherByPermutation("zslusos", n, position, b);
}

void zsluso3(int64_t n, const double* maskOut, const int64_t* F, const double* factorValues, double* b) {
  const double* fv = factorValues;
  // maskOut[step] gives the place in b for that step, so b is never reordered. With 2, -1, 0, step
  // 0 works in b[2], step 1 is left out and step 2 works in b[0]. Places that are not negative
  // must be distinct, or steps would overwrite each other.
  auto at = [&](int64_t step) { return (int64_t)maskOut[step]; };
  for (int64_t i = 0; i < n; i++) {
    if (maskOut[i] < 0) continue;
    const double t = b[at(i)] * fv[i];
    b[at(i)] = t;
    for (int64_t k = F[i]; k < F[i + 1]; k++)
      if (maskOut[F[k]] >= 0) b[at(F[k])] -= fv[k] * t;
  }
  // The same steps are skipped as rows and as columns in both passes, so a left-out step neither
  // changes b nor contributes to another.
  for (int64_t i = n - 1; i >= 0; i--) {
    if (maskOut[i] < 0) continue;
    double s = 0.0;
    for (int64_t k = F[i]; k < F[i + 1]; k++)
      if (maskOut[F[k]] >= 0) s += fv[k] * b[at(F[k])];
    b[at(i)] = (b[at(i)] - s) * fv[i];
  }
}

}  // extern "C"
