// Coding rows and stored coding matrices of the parameterization codes.
#include "qor/effects/coding_rows.h"

#include <cmath>
#include <cstring>

#include "qor/linalg/factorizations.h"
#include "qor/runtime/pool_handlers.h"

extern "C" {

// The listed codes have rows computed directly from the level. Every other code, including an
// unknown one, reports 1.
int32_t zlevCodeHasMatrix(int32_t code) {
  return !(code == ZLEV_PARAM_EFFECT || code == ZLEV_PARAM_REFERENCE || code == ZLEV_PARAM_POLYNOMIAL ||
           code == ZLEV_PARAM_THERMOMETER || code == ZLEV_PARAM_SIGNED_THERMOMETER);
}

namespace {

// Effect (reference) coding of level a against ref over c columns.
void EffectRow(double* row, int32_t a, int32_t ref, int32_t c, double x, bool referenceZero) {
  // Levels above the reference shift down one column to close its gap. With four levels and ref 1,
  // levels 0, 2 and 3 use columns 0, 1 and 2. The row must arrive zeroed, since most entries are
  // not written.
  if (a < ref) {
    if (a < c) row[a] = x;
  } else if (a == ref) {
    if (!referenceZero)
      for (int32_t k = 0; k < c; k++) row[k] = -x;
  } else if (a - 1 < c) {
    row[a - 1] = x;
  }
}

// Base rows of the stored matrix, before centring and orthonormalization.
void BaseRows(int32_t code, int32_t n, int32_t ref, const double* numericValues, double* B) {
  const int32_t c = n - 1;
  std::memset(B, 0, sizeof(double) * (size_t)n * (size_t)c);
  for (int32_t a = 0; a < n; a++) {
    double* row = B + (int64_t)a * c;
    switch (code) {
      case ZLEV_PARAM_ORTH_EFFECT:
        EffectRow(row, a, ref, c, 1.0, false);
        break;
      case ZLEV_PARAM_ORTH_REFERENCE:
        EffectRow(row, a, ref, c, 1.0, true);
        break;
      case ZLEV_PARAM_ORTH_POLYNOMIAL: {
        // Without numeric values the levels are spread evenly over [-1, 1]: three levels give -1,
        // 0, 1. The divisor is nonzero because the caller rejects n below 2.
        const double v = numericValues ? numericValues[a] : (a - (n - 1) / 2.0) / ((n - 1) / 2.0);
        double p = 1.0;
        for (int32_t k = 0; k < c; k++) {
          p *= v;
          row[k] = p;
        }
        break;
      }
      case ZLEV_PARAM_ORTH_THERMOMETER:
        for (int32_t k = 0; k < a && k < c; k++) row[k] = 1.0;
        break;
      case ZLEV_PARAM_ORTH_SIGNED_THERMOMETER: {
        // For n = 3 this is sqrt(4.5 / 8) = 0.75.
        const double s = std::sqrt(1.5 * n / ((double)n * n - 1.0));
        for (int32_t k = 0; k < c; k++) row[k] = k < a ? s : -s;
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

int32_t zlevCodingMatrixFill(MemPool* pool, int32_t code, int32_t n, int32_t ref, const double* numericValues,
                             double* matrix) {
  if (n < 2) return 0;
  const int32_t c = n - 1;
  const int64_t cells = (int64_t)n * c;
  // One allocation holds the base rows and, behind them, the packed triangle of c(c + 1) / 2
  // entries, so a single release frees both.
  double* B = static_cast<double*>(vmalcp_handler(pool, sizeof(double) * (cells + (int64_t)c * (c + 1) / 2), 0x3004));
  if (!B) return 1;
  double* R = B + cells;
  BaseRows(code, n, ref, numericValues, B);
  // Centring must precede the orthonormalization: combinations of centred columns stay centred, so
  // the finished columns remain orthogonal to a constant.
  for (int32_t k = 0; k < c; k++) {
    double mean = 0;
    for (int32_t a = 0; a < n; a++) mean += B[(int64_t)a * c + k];
    mean /= n;
    for (int32_t a = 0; a < n; a++) B[(int64_t)a * c + k] -= mean;
  }
  zgsorth(n, c, B, matrix, R);
  // Raises each unit-length column to a sum of squares of n. For two levels, entries of magnitude
  // 0.707 become 1.
  const double scale = std::sqrt((double)n);
  for (int64_t i = 0; i < cells; i++) matrix[i] *= scale;
  vmfree_handler(pool, B, -1, 4);
  return 0;
}

void zlevCodingRow(int32_t code, int32_t n, int32_t ref, int32_t hasValue, double value, const double* matrix,
                   double* row, int32_t a, int32_t c, double x) {
  if (c <= 0) return;
  // Several cases below write only part of the row or return early, and rely on these zeros.
  for (int32_t k = 0; k < c; k++) row[k] = 0.0;
  switch (code) {
    case ZLEV_PARAM_EFFECT:
    case ZLEV_PARAM_REFERENCE:
      EffectRow(row, a, ref, c, x, code == ZLEV_PARAM_REFERENCE);
      return;
    case ZLEV_PARAM_POLYNOMIAL: {
      const double v = hasValue ? value : (double)(a + 1);
      if (v == 0.0) return;
      double p = 1.0;
      for (int32_t k = 0; k < c; k++) {
        p *= v;
        row[k] = x * p;
      }
      return;
    }
    case ZLEV_PARAM_THERMOMETER:
      for (int32_t k = 0; k < a && k < c; k++) row[k] = x;
      return;
    case ZLEV_PARAM_SIGNED_THERMOMETER: {
      // The level count is taken as c + 1, not n. With c = 2 and x = 1 the magnitude is 0.75, as
      // in the stored version for three levels.
      const double s = x * std::sqrt(1.5 * (c + 1) / ((double)(c + 1) * (c + 1) - 1.0));
      for (int32_t k = 0; k < c; k++) row[k] = k < a ? s : -s;
      return;
    }
    default: {
      if (!matrix || n < 2) return;
      const int32_t width = n - 1;
      // The stride is n - 1 whatever c is; columns beyond the stored width stay 0. Level a is not
      // range-checked here.
      for (int32_t k = 0; k < c && k < width; k++) row[k] = x * matrix[(int64_t)a * width + k];
      return;
    }
  }
}

// Expands dst in place from m to m * n values with src running fastest, so dst must have room for
// them. For example, {2, 3} by {1, 10} gives {2, 20, 3, 30}.
void zlevCrossMultiply(double* dst, int32_t m, const double* src, int32_t n) {
  if (m <= 0 || n <= 0) return;
  // From the last value down, so that dst[j] is read before its block overwrites it.
  for (int32_t j = m - 1; j >= 0; j--) {
    const double d = dst[j];
    for (int32_t k = n - 1; k >= 0; k--) dst[(int64_t)j * n + k] = d * src[k];
  }
}

void zlevEffCrossMultiply(double* dst, int32_t m, const double* src, int32_t n) {
  if (m <= 0 || n <= 0) return;
  // Here dst runs fastest: {2, 3} by {1, 10} gives {2, 3, 20, 30}. Block 0 must come last, because
  // it holds the source values the other blocks read.
  for (int32_t k = n - 1; k >= 0; k--)
    for (int32_t j = m - 1; j >= 0; j--) dst[(int64_t)k * m + j] = dst[j] * src[k];
}

}  // extern "C"
