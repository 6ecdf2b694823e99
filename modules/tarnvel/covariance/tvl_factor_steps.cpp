// The factor, log-determinant, masked-inverse and sub-subject steps of the R
// and V builders.
#include "covariance/tvl_factor_steps.h"

#include <cmath>

#include "covariance/tvl_rgv.h"
#include "qor/linalg/factorizations.h"
#include "state/tvl_state.h"

namespace {
inline int64_t rowAt(int64_t i) { return i * (i + 1) / 2; }
inline int64_t diagAt(int64_t i) { return i * (i + 3) / 2; }
}  // namespace

bool tvlAssembling(const TvlProcState* s) {
  return s->subjectInfo && s->subjectInfo->subSubjecting && !s->subSubjectPass;
}

int32_t tvlFactorRelative(double* A, int64_t n, double cholTol, double* diag, int32_t* flags) {
  // The diagonals are saved first because zchol overwrites them as it goes, while the tolerance of
  // row i needs the value from before factoring.
  for (int64_t i = 0; i < n; i++) diag[i] = A[diagAt(i)];
  int32_t singular = 0;
  for (int64_t i = 0; i < n; i++) {
    const double t = diag[i] != 0.0 ? cholTol * std::fabs(diag[i]) : cholTol;
    zchol((int32_t)i, A, t);
    const double l = A[diagAt(i)];
    if (t > l) {
      *flags &= ~8;
      // With cholTol 1e-8 and a diagonal of 4, t is 4e-8: a result of -1 only clears bit 8, while
      // 1e-9 also sets bit 16 and makes the return 1. Bit 8 is never set here, so the caller has
      // to start with it set.
      if (t > std::fabs(l)) {
        *flags |= 16;
        singular = 1;
      }
    }
  }
  return singular;
}

double tvlFactorLogDet(const double* L, int64_t n, double tol, double epsTol) {
  double sum = 0.0;
  for (int64_t i = 0; i < n; i++) {
    const double l = L[diagAt(i)];
    if (std::fabs(l) > tol) sum += 2.0 * std::log(l);
  }
  return std::fabs(sum) < epsTol ? 0.0 : sum;
}

void tvlInvertMasked(TvlProcState* s, double* L, int64_t n, double bound, double cholTol, double* work) {
  // The area is counted in doubles, so n / 8 + 1 of them hold at least n bytes, one mark per row.
  char* marks = reinterpret_cast<char*>(tvlCovArea(s, TVL_AREA_TEMP2, n / 8 + 1));
  for (int64_t i = 0; i < n; i++) {
    marks[i] = 0;
    if (L[diagAt(i)] > bound) continue;
    for (int64_t j = 0; j < i; j++) L[rowAt(i) + j] = 0.0;
    // The unit diagonal keeps zinvlo from dividing by a pivot at or below bound; the mark lets the
    // last loop turn it into 0 afterwards.
    L[diagAt(i)] = 1.0;
    for (int64_t k = i + 1; k < n; k++) L[rowAt(k) + i] = 0.0;
    marks[i] = 1;
  }
  zinvlo(L, (int32_t)n, work, cholTol);
  for (int64_t i = 0; i < n; i++)
    if (marks[i]) L[diagAt(i)] = 0.0;
}

int32_t tvlForSubSubjectsWith(TvlProcState* s, int32_t subject, TvlSubSubjectVisit visit, void* context) {
  s->subjectOrdinal = 0;
  s->subSubjectRowOffset = 0;
  const int32_t* ids = nullptr;
  const double* weights = nullptr;
  const int64_t count = tvlCovLoaders.subSubjects(s, &ids, &weights, subject);
  int32_t nonEmpty = 0;
  for (int64_t v = 0; v < count; v++) {
    s->currentSubSubject = (int32_t)v;
    int64_t rows = 0;
    const int32_t rc = tvlCovLoaders.loadSubSubject(s, ids, weights, subject, &rows);
    if (rc != 0) return rc;
    if (rows <= 0) continue;
    visit(s, rows, context);
    s->subSubjectRowOffset += rows;
    // Empty sub-subjects were skipped above and do not count here; without subCounts the walk runs
    // through all of count.
    if (s->subjectInfo->subCounts && ++nonEmpty >= s->subjectInfo->subCounts[subject]) break;
  }
  return 0;
}
