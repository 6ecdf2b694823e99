// Eigenvalue, determinant and norm statistics of packed symmetric matrices,
// alone (tvlmdig) or a matrix against a reference (tvlmsim).
#include "covariance/tvl_matstats.h"

#include <cmath>
#include <cstring>

#include "qor/gcb.h"
#include "qor/linalg/eigen.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/status.h"

namespace {

const double kHuge = 1.3407807929943e+154;  // 2^512
// When g is at or below this, tvlmsim does not form h / g, and the concordance stays missing
// unless h and g are both 0.
const double kConcordanceFloor = 1.110223024625157e-12;

// The packed element (i, j) of a symmetric matrix, either triangle.
inline double element(const double* M, int64_t i, int64_t j) {
  return i >= j ? M[i * (i + 1) / 2 + j] : M[j * (j + 1) / 2 + i];
}

double* scratch(int64_t count) {
  return static_cast<double*>(vmalcp_handler(qorGcb()->sessionPool, (count > 0 ? count : 1) * 8, 0x3006));
}
void release(double* p) {
  if (p) vmfree_handler(qorGcb()->sessionPool, p, -1, 4);
}

// The start of a record: zeros, the order, the extremes and determinants
// missing, and the trace.
void startRecord(TvlMatStats* st, const double* M, int64_t n) {
  std::memset(st, 0, sizeof *st);
  st->order = (int32_t)n;
  const double missing = qorMissing();
  st->maxEigen = st->minEigen = st->det = st->pseudoDet = missing;
  for (int64_t i = 0; i < n; i++) st->trace += M[i * (i + 3) / 2];
}

// A decomposition status the callers accept.
inline bool decomposed(int32_t status) { return status <= 96 && status >= -30; }

}  // namespace

// Needs a record prepared by startRecord, because it adds to the counts and log sums. Eigenvalues
// 4, 0, -2 give a maximum of 4, a minimum of -2, det 0, pseudoDet -8 and both logs missing.
void GetMatStats(const double* lambda, const double* M, int64_t n, double tol, TvlMatStats* st) {
  const double missing = qorMissing();
  st->maxEigen = -kHuge;
  st->minEigen = kHuge;
  st->det = st->pseudoDet = 1.0;
  for (int64_t k = 0; k < n; k++) {
    const double l = lambda[k];
    if (l > st->maxEigen) st->maxEigen = l;
    if (l > tol || l < -tol) {
      st->nonzeroEigen++;
      st->pseudoDet *= l;
      if (st->det != 0) st->det *= l;
      // The minimum is taken over eigenvalues beyond tol only, so a singular matrix reports its
      // smallest nonzero one; kHuge remains when there is none.
      if (l < st->minEigen) st->minEigen = l;
      if (l > tol) {
        st->positiveEigen++;
        if (!qorIsMissing(st->logPseudoDet)) st->logPseudoDet += std::log(l);
        if (!qorIsMissing(st->logDet)) st->logDet += std::log(l);
      } else {
        st->negativeEigen++;
        st->logPseudoDet = st->logDet = missing;
      }
    } else {
      st->zeroEigen++;
      st->det = 0;
      st->logDet = missing;
    }
  }
  double squares = 0, largestRow = -kHuge;
  for (int64_t i = 0; i < n; i++) {
    double row = 0;
    // Both triangles are walked, so an element off the diagonal counts twice. The matrix with rows
    // (2, 1) and (1, 2) gives squares 10, a largest row sum of 3 and 4 nonzero elements.
    for (int64_t j = 0; j < n; j++) {
      const double m = element(M, i, j);
      row += std::fabs(m);
      squares += m * m;
      if (std::fabs(m) > tol) st->nonzeroElements++;
    }
    if (row > largestRow) largestRow = row;
  }
  st->frobenius = std::sqrt(squares);
  st->rowSumNorm = largestRow;
}

int32_t tvlmdig(const double* M, double* work, TvlMatStats* st, int64_t n, double tol) {
  startRecord(st, M, n);
  const int64_t packed = n * (n + 1) / 2;
  double* area = scratch(n + 8 * n + (work ? 0 : packed));
  double* lambda = area;
  double* eigenWork = area + n;
  // The decomposition gets a copy because GetMatStats reads M again for the norms. A work area
  // from the caller must hold n(n+1)/2 doubles.
  double* copy = work ? work : area + 9 * n;
  std::memcpy(copy, M, (size_t)packed * 8);
  const int32_t status = zeigen2((int32_t)n, copy, lambda, 0, nullptr, eigenWork);
  int32_t rc = 0;
  if (!decomposed(status)) {
    // Here -1 marks the counts as unknown; the trace from startRecord remains valid and the
    // extremes stay missing.
    st->nonzeroEigen = st->zeroEigen = st->positiveEigen = st->negativeEigen = -1;
    rc = 30;
  } else {
    GetMatStats(lambda, M, n, tol, st);
  }
  release(area);
  return rc;
}

int32_t tvlmsim(const double* A, const double* B, int64_t n, double* work, TvlMatStats* sa, TvlMatStats* sb,
                double tol) {
  startRecord(sa, A, n);
  startRecord(sb, B, n);
  const double missing = qorMissing();
  double distance = 0;
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < n; j++) {
      const double d = element(A, i, j) - element(B, i, j);
      distance += d * d;
    }
  // tol is held against the squared distance: with tol 1e-8, distances below 1e-4 become 0.
  sb->cmpDistance = distance < tol ? 0 : std::sqrt(distance);

  const int64_t packed = n * (n + 1) / 2;
  // eigenvalues of B and of A, A's vectors, the eigen work, A^(-1/2), C, the
  // product work, and the copy when the caller gave none
  double* area = scratch(2 * n + n * n + 9 * n + 2 * packed + n * n + (work ? 0 : packed));
  double* lambdaB = area;
  double* lambdaA = lambdaB + n;
  double* vectors = lambdaA + n;
  double* eigenWork = vectors + n * n;
  double* root = eigenWork + 9 * n;
  double* C = root + packed;
  double* productWork = C + packed;
  double* copy = work ? work : productWork + n * n;

  std::memcpy(copy, B, (size_t)packed * 8);
  const bool okB = decomposed(zeigen2((int32_t)n, copy, lambdaB, 0, nullptr, eigenWork));
  if (okB) GetMatStats(lambdaB, B, n, tol, sb);
  std::memcpy(copy, A, (size_t)packed * 8);
  const int32_t statusA = zeigen2((int32_t)n, copy, lambdaA, (int32_t)n, vectors, eigenWork);
  const bool okA = decomposed(statusA);
  // Zeros stand in for the eigenvalues that could not be found, so the norms of A are still filled
  // in. The return code follows A alone; a failure for B shows only in its record.
  if (!okA) std::memset(lambdaA, 0, (size_t)n * 8);
  GetMatStats(lambdaA, A, n, tol, sa);
  const int32_t rc = okA ? 0 : 30;

  // The inverse root of A is built from square roots of its eigenvalues, so a negative one rules
  // the comparison out.
  if (!okA || !okB || sa->negativeEigen > 0 || sb->negativeEigen > 0) {
    sb->cmpTrace = sb->cmpConcordance = missing;
    release(area);
    return rc;
  }
  // A^(-1/2) = V diag(s) V', the vectors being the rows of `vectors`.
  for (int64_t k = 0; k < n; k++) {
    // Directions whose eigenvalue is within tol of zero are dropped, which makes this a
    // generalized inverse root: 4 gives 0.5 and 0 gives 0.
    const double s = std::fabs(lambdaA[k]) > tol ? 1 / std::sqrt(lambdaA[k]) : 0;
    lambdaA[k] = s;
  }
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j <= i; j++) {
      double sum = 0;
      for (int64_t k = 0; k < n; k++) sum += vectors[k * n + i] * lambdaA[k] * vectors[k * n + j];
      root[i * (i + 1) / 2 + j] = sum;
    }
  std::memcpy(C, B, (size_t)packed * 8);
  zmxsss(root, C, (int32_t)n, productWork);
  double trace = 0, h = 0, g = 0;
  for (int64_t i = 0; i < n; i++) {
    const double c = C[i * (i + 3) / 2];
    trace += c;
    // A row with a zero diagonal in A still counts in the trace but not in the concordance.
    if (!(std::fabs(A[i * (i + 3) / 2]) > tol)) continue;
    h += (c - 1) * (c - 1);
    g += c * c;
    for (int64_t j = 0; j < i; j++) {
      const double e = C[i * (i + 1) / 2 + j];
      h += e * e;
      g += e * e;
    }
  }
  g += sa->positiveEigen;
  sb->cmpTrace = trace;
  double concordance = missing;
  if (h == 0 && g == 0) concordance = 1;
  else if (g > kConcordanceFloor) concordance = 1 - h / g;
  if (!qorIsMissing(concordance)) {
    // Negative values, possible when h exceeds g, also end up as 0 here.
    if (concordance < tol) concordance = 0;
    else if (concordance > 1 - tol) concordance = 1;
  }
  sb->cmpConcordance = concordance;
  release(area);
  return rc;
}
