// Steps the R and V builders share: the factor with the relative tolerance,
// its log determinant, the inverse of a factor with singular rows masked,
// and the walk over a subject's sub-subjects.
#pragma once
#include <cstdint>

struct TvlProcState;

// A subject processed by sub-subjects and no assembling pass under way.
bool tvlAssembling(const TvlProcState* s);
// Factors the packed matrix in place row by row, row i against cholTol times
// its diagonal before factoring (cholTol itself for a zero diagonal): a
// pivot below its tolerance clears bit 8 of *flags, one below it in
// magnitude also sets bit 16. diag: n doubles. Returns 1 when bit 16 was set.
int32_t tvlFactorRelative(double* A, int64_t n, double cholTol, double* diag, int32_t* flags);
// Sum of 2 log L(i,i) over |L(i,i)| > tol; 0 when its magnitude is below epsTol.
double tvlFactorLogDet(const double* L, int64_t n, double tol, double epsTol);
// Inverts the lower factor in place; rows whose diagonal is at or below bound
// are first set to a unit row (zero left of the diagonal and below it in
// their column) and end with a zero diagonal. work: n doubles.
void tvlInvertMasked(TvlProcState* s, double* L, int64_t n, double bound, double cholTol, double* work);

// Loads the sub-subjects of subject in turn and hands each non-empty one to
// visit with its row count, subSubjectRowOffset at its first row of the
// subject (advanced after it); stops after the subject's count of non-empty
// sub-subjects. The record ordinal and the row offset start at 0. A failed
// load stops the walk: its nonzero code is the result, else 0.
typedef void (*TvlSubSubjectVisit)(TvlProcState* s, int64_t rows, void* context);
int32_t tvlForSubSubjectsWith(TvlProcState* s, int32_t subject, TvlSubSubjectVisit visit, void* context);
template <class F>
int32_t tvlForSubSubjects(TvlProcState* s, int32_t subject, F& visit) {
  return tvlForSubSubjectsWith(
      s, subject, [](TvlProcState*, int64_t rows, void* context) { (*static_cast<F*>(context))(rows); }, &visit);
}
