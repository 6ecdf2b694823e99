// Solve with a hybrid-storage factor, and the rank and log determinant of a dense factor.
#include <cmath>

#include "qor/numerics/la_dense.h"

extern "C" {

// Works on factors whose block columns hold an upper diagonal block followed by the transposed
// blocks below it, or on a plain column-major factor where the storage argument says so. The
// solver runs a forward pass and then a backward pass over the block columns, overwriting x. The
// other routine walks the pivots once, recognising singular ones by the marker the factorization
// left.
void LA_DenseCholeskySolveHybrid(int n, int nb, const double* F, double* x) {
  if (n <= 0) return;
  if (nb < 1 || nb > n) nb = n;
  const int q = (n - 1) / nb + 1, r = n - nb * (q - 1);
  const int inc1 = 1;
  const double one = 1.0, minus = -1.0;
  for (int i = 0; i < q; i++) {
    const int bi = i == q - 1 ? r : nb;
    const double* D = F + laHybridColumnOffset(n, nb, i);
    double* xi = x + (int64_t)i * nb;
    dtrsv_("U", "T", "N", &bi, D, &bi, xi, &inc1);
    if (i < q - 1) {
      const int rest = n - (i + 1) * nb;
      // A block column with others after it is full, so its diagonal takes nb * nb entries and the
      // rest is one nb by rest matrix. With n = 250 and nb = 100, rest is 150, then 50.
      dgemv_("T", &nb, &rest, &minus, D + (int64_t)nb * nb, &nb, xi, &inc1, &one, xi + nb, &inc1);
    }
  }
  for (int i = q - 1; i >= 0; i--) {
    const int bi = i == q - 1 ? r : nb;
    const double* D = F + laHybridColumnOffset(n, nb, i);
    double* xi = x + (int64_t)i * nb;
    if (i < q - 1) {
      const int rest = n - (i + 1) * nb;
      // The parts of x further down are already final in this pass, so their share is removed
      // before the diagonal solve.
      dgemv_("N", &nb, &rest, &minus, D + (int64_t)nb * nb, &nb, xi + nb, &inc1, &one, xi, &inc1);
    }
    dtrsv_("U", "N", "N", &bi, D, &bi, xi, &inc1);
  }
}

int LA_DenseGetLRankLogDeterminant(int n, int storage, int nb, int lda, int clear, double* F, int32_t* rank,
                                   char* marks, double* logdet) {
  if (n < 0 || !F) return LA_BAD_ARGUMENT;
  const double marker = laSingularMarker();
  if (storage != 0 && (nb < 1 || nb > n)) nb = n;
  int32_t count = 0;
  double sum = 0.0;
  for (int i = 0; i < n; i++) {
    // The pivot and the stride down its column of L.
    int64_t pos, step;
    if (storage == 0) {
      pos = i + (int64_t)i * lda;
      step = 1;
    } else {
      // A diagonal step moves w + 1 entries. With n = 250 and nb = 100, pivot 230 lies in block 2
      // with w = 50, at 30 * 51 past the block's start.
      const int k = i / nb, c = k * nb, w = (k == (n - 1) / nb) ? n - c : nb;
      pos = laHybridColumnOffset(n, nb, k) + (int64_t)(i - c) * (w + 1);
      step = w;
    }
    const bool singular = F[pos] == marker;
    if (!singular) {
      count++;
      sum += std::log(F[pos]);
    } else if (clear == 1) {
      // Stride w runs on from the diagonal block into the blocks after it, so n - i steps cover
      // the whole column of L. The marker is erased too.
      for (int64_t m = 0; m < n - i; m++) F[pos + m * step] = 0.0;
    }
    // Leaves before marks[i] and rank are written; without logdet the sum is not checked.
    if (sum >= marker && logdet) return LA_OVERFLOW;
    if (marks) marks[i] = singular ? '0' : '1';
  }
  if (rank) *rank = count;
  // The determinant of L * L' is the squared product of the pivots, hence the factor 2; singular
  // pivots are left out.
  if (logdet) *logdet = 2.0 * sum;
  return LA_OK;
}

}  // extern "C"
