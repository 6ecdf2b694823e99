// The random-effect part of CONTRAST and ESTIMATE rows over the columns of
// the mixed model equations: the blocks of the RANDOM structures copied per
// GROUP level, then per subject.
#include <cstring>

#include "inference/nrv_con.h"
#include "state/nrv_context.h"

namespace {

// Coefficient k of the row the L row r takes (rows taken in turn); 0 past
// the row's numbers.
double coefficientOf(const NrvConCoefRows* c, int32_t r, int32_t k) {
  int32_t row = r % c->rows;
  int32_t begin = row > 0 ? c->ends[row - 1] : 0;
  int32_t end = c->ends[row];
  return k < end - begin ? c->numbers[begin + k] : 0.0;
}

// Writes n values of src times f at out[at], inside a row of width columns.
void put(double* out, int32_t width, int32_t at, const double* src, int32_t n, double f) {
  for (int32_t j = 0; j < n && at + j < width; ++j)
    if (at + j >= 0) out[at + j] = src[j] * f;
}

}  // namespace

extern "C" int32_t nrvConBlockWidth(const NrvContext* ctx) {
  int32_t w = 0;
  for (int32_t i = 0; i < ctx->nCovStructs; ++i)
    if (!ctx->covStructs[i].residualSide) w += ctx->covStructs[i].dim;
  return w;
}

extern "C" void nrvConGroupLayout(const NrvContext* ctx, const double* lr, int32_t rows, int32_t lrWidth,
                                  const NrvConCoefRows* group, double* out) {
  const int32_t width = nrvConBlockWidth(ctx);
  const SubjectEffectList* groups = ctx->randomGroups;
  std::memset(out, 0, sizeof(double) * (size_t)rows * (size_t)width);
  for (int32_t r = 0; r < rows; ++r) {
    const double* in = lr + (size_t)r * lrWidth;
    double* row = out + (size_t)r * width;
    int32_t src = 0, dst = 0;
    for (int32_t i = 0; i < ctx->nCovStructs; ++i) {
      const NrvCovStruct& cs = ctx->covStructs[i];
      if (cs.residualSide) continue;
      int32_t n = src + cs.dim <= lrWidth ? cs.dim : lrWidth - src;
      if (n < 0) n = 0;
      if (cs.groupEntry < 0 || !groups) {
        put(row, width, dst, in + src, n, 1.0);
        src += cs.dim;
      } else {
        int32_t levels = groups->levelCount[cs.groupEntry];
        if (levels < 1) levels = 1;
        if (group && group->rows > 0 && cs.groupEntry == 0)
          put(row, width, dst, in + src, n, coefficientOf(group, r, cs.groupLevel));
        else
          put(row, width, dst, in + src, n, 1.0 / levels);
        if (cs.groupLevel >= levels - 1) src += cs.dim;
      }
      dst += cs.dim;
    }
  }
}

extern "C" void nrvConSubjectLayout(const NrvContext* ctx, const double* blocks, int32_t rows, int32_t blockWidth,
                                    const NrvConCoefRows* subject, double* out, int32_t outWidth) {
  const SubjectEffectList* subjects = ctx->randomSubjects;
  std::memset(out, 0, sizeof(double) * (size_t)rows * (size_t)outWidth);
  // Rows are stepped by the width of the block rows: R-side structures
  // contribute no block.
  for (int32_t r = 0; r < rows; ++r) {
    const double* in = blocks + (size_t)r * blockWidth;
    double* row = out + (size_t)r * outWidth;
    if (ctx->krWithRandomCols) {
      // Subject after subject, each holding the structures' blocks.
      const int32_t S = ctx->nSubjects > 0 ? ctx->nSubjects : 1;
      const bool given = subject && subject->rows > 0;
      int32_t at = 0;
      for (int32_t s = 0; s < S; ++s) {
        int32_t src = 0;
        for (int32_t i = 0; i < ctx->nCovStructs; ++i) {
          const NrvCovStruct& cs = ctx->covStructs[i];
          if (cs.residualSide) continue;
          const int32_t copies = cs.blockSubjects > 0 ? cs.blockSubjects : 1;
          const double f = given ? coefficientOf(subject, r, s) : 1.0 / ((double)S * copies);
          for (int32_t b = 0; b < copies; ++b, at += cs.dim) put(row, outWidth, at, in + src, cs.dim, f);
          src += cs.dim;
        }
      }
    } else if (subjects && subjects->count > 0) {
      // Structure after structure, a block per level of its SUBJECT effect:
      // the row's coefficient of that level, or without SUBJECT coefficients
      // the average over the levels.
      const bool given = subject && subject->rows > 0;
      int32_t at = 0, src = 0;
      for (int32_t i = 0; i < ctx->nCovStructs; ++i) {
        const NrvCovStruct& cs = ctx->covStructs[i];
        if (cs.residualSide) continue;
        const bool bySubject = cs.subjectEntry >= 0;
        int32_t n = bySubject ? subjects->levelCount[cs.subjectEntry] : 1;
        if (n < 1) n = 1;
        for (int32_t b = 0; b < n; ++b, at += cs.dim)
          put(row, outWidth, at, in + src, cs.dim, given && bySubject ? coefficientOf(subject, r, b) : 1.0 / n);
        src += cs.dim;
      }
    } else {
      put(row, outWidth, 0, in, blockWidth, 1.0);
    }
  }
}
