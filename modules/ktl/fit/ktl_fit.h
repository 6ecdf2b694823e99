// The least-squares fit of a pattern: X'X of the design columns and the
// dependents, the sweep in model order with the Type I sums of squares, the
// stored results and the Type II sums of squares.
#pragma once
#include <cstdint>

struct KtlContext;

// The fit storage of the pattern, X'X accumulated and the columns' tolerances.
void ktlFitStart(KtlContext* ctx);
// Accumulates X'X, sweeps it and computes the Type I and Type II results.
void ktlxpx(KtlContext* ctx);
// Sweeps the crossproduct matrix on pivot e whose current diagonal is d;
// signs (+1 unswept, -1 swept per column) make the sweep reversible.
void ktlxswp(KtlContext* ctx, int32_t e, const int32_t* signs, double d);
// The error SSCP, the estimability flags and the Type II sums of squares.
void ktlxpxu(KtlContext* ctx);
// Whether effect `outer` contains effect `inner` (Type II containment).
bool ktlContains(KtlContext* ctx, int32_t outer, int32_t inner);
// The first of the fit's element counts (dependents n, columns m, design
// columns p) that exceeds 2^53 elements or 2^64 bytes, 1 to 4 (0: none), with
// its count and bytes.
int32_t ktlSizeCheck(double n, double m, double p, int32_t classCount, double* count, double* bytes);
// The ANOVA procedure's pass.
void ktlanov(KtlContext* ctx);
// Element (i, j) of a packed n by n lower triangle by rows.
inline int64_t ktlLower(int32_t i, int32_t j) {
  return i >= j ? (int64_t)i * (i + 1) / 2 + j : (int64_t)j * (j + 1) / 2 + i;
}
