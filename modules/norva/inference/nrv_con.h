// CONTRAST and ESTIMATE statements: the random-effect part of their rows laid
// out over the columns of the mixed model equations.
#pragma once
#include <cstdint>

struct NrvContext;

// Coefficients given per GROUP level or per subject: rows of numbers, taken
// in turn (the first again when the L rows outnumber them).
struct NrvConCoefRows {
  const double* numbers;  // all rows one after another
  const int32_t* ends;    // cumulative end of each row in numbers
  int32_t rows;           // 0: none given
};

extern "C" {
// Width of a row after the GROUP expansion: the blocks of the RANDOM
// structures one after the other.
int32_t nrvConBlockWidth(const NrvContext* ctx);
// The GROUP expansion: each of the rows of lr (lrWidth columns each, over the
// random-effects model) becomes a row of nrvConBlockWidth columns in out.
void nrvConGroupLayout(const NrvContext* ctx, const double* lr, int32_t rows, int32_t lrWidth,
                       const NrvConCoefRows* group, double* out);
// The SUBJECT expansion of the block rows (blockWidth columns each) into rows
// of outWidth columns, the random columns of the mixed model equations.
void nrvConSubjectLayout(const NrvContext* ctx, const double* blocks, int32_t rows, int32_t blockWidth,
                         const NrvConCoefRows* subject, double* out, int32_t outWidth);
}
