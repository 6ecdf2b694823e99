// The W-transform Hessian of the data as one block with its leading random
// columns eliminated first, for a diagonal G (variance components: every
// block, root and derivative of G diagonal). The leading columns whose block
// of Z*'Z* is diagonal (the levels of the class effect listed first) give
// R1 = I + Z1 G1 Z1', diagonal by those columns' rows. In the coordinates
// whitened by R1^-1/2 the rest of the columns C^ = [X Z2 y] have the
// crossproduct W^ = W_rr - W_r1 D W_1r (D = g / (1 + g d), a sum over the
// leading levels' nonzeros), V^-1 is I - C2^ K2 C2^' with K2 of the order of
// the rest alone, the leading columns Z1^ are orthogonal with Z1^'Z1^ = w and
// meet C^ in the sparse P = Z1^'C^, a derivative of G at the leading columns
// is Z1^ d Z1^' and the residual one alpha (I - Z1^ G1 Z1^'). Every term of
// the dense pass then comes from matrices of the order of the rest, sparse
// sums over P, and vectors (a, s) = C^ a + Z1^ s: nothing of the order of the
// leading columns squared, no cube of the whole q.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_rgv.h"
#include "linearized/tvl_hessian.h"
#include "linearized/tvl_lin_blocks.h"
#include "linearized/tvl_linearized.h"
#include "linearized/tvl_mixed.h"
#include "qor/linalg/blas_threads.h"
#include "records/tvl_subject_records.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

extern "C" void dgemm_(const char* ta, const char* tb, const int* m, const int* n, const int* k, const double* alpha,
                       const double* a, const int* lda, const double* b, const int* ldb, const double* beta, double* c,
                       const int* ldc);
extern "C" void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
extern "C" void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);

using tvllin::rowAt;

namespace {

// Row-major C (r x c) = A (r x k) B (k x c).
void gemm(const double* A, const double* B, double* C, int64_t r, int64_t k, int64_t c) {
  if (r == 0 || c == 0) return;
  const int R = (int)r, K = (int)k, N = (int)c;
  const double one = 1, zero = 0;
  dgemm_("N", "N", &N, &R, &K, &one, B, &N, A, &K, &zero, C, &N);
}

// tr(A B) of dense n x n.
double traceProduct(const double* A, const double* B, int64_t n) {
  double t = 0;
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < n; j++) t += A[i * n + j] * B[j * n + i];
  return t;
}

// Whether the packed blocks (of statement b, or every block with b null) of
// the set have a nonzero off the diagonal.
bool offDiagonal(const TvlProcState* s, const TvlRandomEffect* b, double* const* sets, const double* buffer) {
  const TvlMatrixCache* c = s->matrixCache;
  for (int32_t g = 0; g < c->gBlockCount; g++) {
    const int64_t h = c->gBlockDims[g];
    const bool mine = !b || tvlStatementBlock(c->gBlockRecords[g]) == b;
    const bool diag = b ? b->singleColumn : c->gDiagStored[g];
    if (!mine || diag) continue;
    const double* B = b ? buffer : sets[g];
    for (int64_t u = 1; u < h; u++)
      for (int64_t v = 0; v < u; v++)
        if (B[rowAt(u) + v] != 0) return true;
  }
  return false;
}

// The diagonal of the packed blocks (of statement b, or every block): the
// values at the columns below q1 added into lead, the others into rest.
void diagonalOf(const TvlProcState* s, const TvlRandomEffect* b, double* const* sets, const double* buffer, int64_t q1,
                double* lead, double* rest) {
  const TvlMatrixCache* c = s->matrixCache;
  int64_t o = 0;
  for (int32_t g = 0; g < c->gBlockCount; g++) {
    const int64_t h = c->gBlockDims[g];
    if (!b || tvlStatementBlock(c->gBlockRecords[g]) == b) {
      const bool diag = b ? b->singleColumn : c->gDiagStored[g];
      const double* B = b ? buffer : sets[g];
      for (int64_t u = 0; u < h; u++) {
        const double x = diag ? B[u] : B[rowAt(u) + u];
        if (o + u < q1) lead[o + u] += x;
        else rest[o + u - q1] += x;
      }
    }
    o += h;
  }
}

bool anyNonzero(const double* v, int64_t n) {
  for (int64_t i = 0; v && i < n; i++)
    if (v[i] != 0) return true;
  return false;
}

// A derivative alpha I + C2^ diag(x) C2^' + Z1^ diag(lead) Z1^'; x (q2) and
// lead (q1) null when zero.
struct LeadOp {
  double alpha;
  const double* x;
  const double* lead;
};

// The spaces of one pass: sizes, the rest's crossproduct, P and w.
struct Spaces {
  int64_t p, q1, q2, m2;
  const double* What;    // m2 x m2
  const int64_t* start;  // CSR rows of P over the m2 places
  const int32_t* col;
  const double* val;
  const double* w;  // q1
  double* g;        // m2 work
  double* z;        // q1 work
  // C^'(C^ a + Z1^ s) into g and Z1^'(C^ a + Z1^ s) into z.
  void images(const double* a, const double* sv) const {
    for (int64_t r = 0; r < m2; r++) {
      double x = 0;
      const double* row = What + r * m2;
      for (int64_t c = 0; c < m2; c++) x += row[c] * a[c];
      g[r] = x;
    }
    for (int64_t i = 0; i < q1; i++) {
      double x = 0;
      for (int64_t e = start[i]; e < start[i + 1]; e++) x += val[e] * a[col[e]];
      z[i] = x + w[i] * sv[i];
      const double si = sv[i];
      if (si != 0)
        for (int64_t e = start[i]; e < start[i + 1]; e++) g[col[e]] += val[e] * si;
    }
  }
  // out = op (a, s); out and the input apart.
  void apply(const LeadOp& op, const double* a, const double* sv, double* oa, double* os) const {
    images(a, sv);
    for (int64_t r = 0; r < m2; r++) oa[r] = op.alpha * a[r];
    for (int64_t i = 0; op.x && i < q2; i++) oa[p + i] += op.x[i] * g[p + i];
    for (int64_t i = 0; i < q1; i++) os[i] = op.alpha * sv[i] + (op.lead ? op.lead[i] * z[i] : 0);
  }
  double dot(const double* a, const double* sv, const double* ga, const double* zs) const {
    double x = 0;
    for (int64_t r = 0; r < m2; r++) x += a[r] * ga[r];
    for (int64_t i = 0; i < q1; i++) x += sv[i] * zs[i];
    return x;
  }
};

// A vector (a, s) with its images, in one area of 2 (m2 + q1).
struct Vec {
  double *a, *s, *ga, *zs;
};

// J = P2' diag(d) P2 (q2 x q2, zeroed first) over the rest's random places
// of P; returns sum d w.
double leadProduct(const Spaces& sp, const double* d, double* J) {
  const int64_t p = sp.p, q2 = sp.q2;
  std::memset(J, 0, 8 * (size_t)(q2 * q2));
  double sw = 0;
  for (int64_t j = 0; j < sp.q1; j++) {
    const double dl = d[j];
    sw += dl * sp.w[j];
    if (dl == 0) continue;
    for (int64_t a = sp.start[j]; a < sp.start[j + 1]; a++) {
      const int64_t ca = sp.col[a] - p;
      if (ca < 0 || ca >= q2) continue;
      const double f = dl * sp.val[a];
      double* row = J + ca * q2;
      // The lower triangle (the columns come in order), mirrored below.
      for (int64_t b = sp.start[j]; b <= a; b++) {
        const int64_t cb = sp.col[b] - p;
        if (cb >= 0) row[cb] += f * sp.val[b];
      }
    }
  }
  for (int64_t a = 0; a < q2; a++)
    for (int64_t b = 0; b < a; b++) J[b * q2 + a] = J[a * q2 + b];
  return sw;
}

}  // namespace

int32_t tvlWHessianLead(TvlProcState* s, TvlDerivWork* hw, int32_t taken, const int32_t* index, TvlCovParm** parm,
                        double sigma2) {
  TvlMatrixCache* c = s->matrixCache;
  TvlObjTerms* t = s->objTerms;
  const int64_t p = s->xColumns, q = s->subjectRandomColumns, m = p + q + 1;
  const int64_t n = tvlHessOrder(s), pp = s->fixedXpxLength;
  if (s->subjectCount != 1 || q < 2 || !c || c->gBlockCount < 1 ||
      (s->subjectInfo && s->subjectInfo->processingIndex >= 0))
    return -1;
  // Variance components only: G's root, every first derivative diagonal, no
  // second derivative.
  double* root = tvlLinTake(s, q);
  const bool diagonalG = tvllin::gDiagonalRoot(s, root);
  tvlLinFree(s, root);
  if (!diagonalG) return -1;
  for (int32_t i = 0; i < taken; i++) {
    if (!parm[i] || parm[i]->residual) continue;
    TvlRandomEffect* b = tvlStatementBlock(parm[i]->block);
    // Variance components are diagonal by their structure.
    if (b->structure == TVL_COV_VC) continue;
    tvlgd(s, parm[i]);
    if (offDiagonal(s, b, nullptr, b->derivBuffer)) return -1;
  }
  const bool secondTerms = !s->expectedHessian && !s->unParmMode;
  for (int32_t i = 0; secondTerms && i < taken; i++)
    for (int32_t l = i; l < taken; l++)
      if (tvllin::gSecondDerivative(s, parm[i], parm[l])) return -1;
  double* Wp = tvlLinTake(s, rowAt(m));
  if (tvlrspr(s, 0, Wp, 0, 8 * rowAt(m), 0) != 0) {
    tvlLinFree(s, Wp);
    return TVL_LIKE_FILE_FAILED;
  }
  auto Wat = [&](int64_t i, int64_t j) { return (i >= j ? Wp[rowAt(i) + j] : Wp[rowAt(j) + i]) / sigma2; };
  // The leading columns: the longest run from the first whose block of
  // Z*'Z* is diagonal.
  const int64_t q1 = tvllin::diagonalLead(Wp, p, q), q2 = q - q1, m2 = p + q2 + 1;
  tvllin::fixedBlockRoot(s);
  // The rest's places r of the order-m space.
  auto full = [&](int64_t r) { return r < p ? r : (r < p + q2 ? r + q1 : m - 1); };
  const int64_t qq = q2 * q2;
  const bool observed = hw->useObservedTerms, reml = hw->useRemlTerms;
  // Per leading column: d, g, its nonzeros with the rest (count first).
  int64_t* start = reinterpret_cast<int64_t*>(tvlLinTake(s, q1 + 1));
  start[0] = 0;
  for (int64_t i = 0; i < q1; i++) {
    int64_t k = 0;
    for (int64_t r = 0; r < p; r++) k += Wp[rowAt(p + i) + r] != 0;
    for (int64_t j = 0; j < q2; j++) k += Wp[rowAt(p + q1 + j) + p + i] != 0;
    k += Wp[rowAt(m - 1) + p + i] != 0;
    start[i + 1] = start[i] + k;
  }
  const int64_t nnz = start[q1];
  int32_t* col = reinterpret_cast<int32_t*>(tvlLinTake(s, nnz / 2 + 1));
  const int64_t vecLen = 2 * (m2 + q1);
  const int64_t nVecs = (1 + p) + (int64_t)taken * (2 + 2 * p);
  // What the record is read into first; the rest of the pass's areas only
  // once the record is gone, so that the two are not held together.
  const int64_t first = nnz + 5 * q1 + 2 * q2 + m2 * m2;
  const int64_t total = 4 * qq + q2 + (int64_t)taken * (q2 + q1) + m2 + q1 + nVecs * vecLen + 2 * taken + n * (pp + p) +
                        2 * m2 + q1 + (int64_t)taken * (q2 + 4) + qq;
  tvllin::Arena ar{tvlLinTake(s, first)};
  std::memset(ar.block, 0, 8 * (size_t)first);
  double* val = ar.take(nnz);
  double* dd = ar.take(q1);
  double* gl = ar.take(q1);  // the leading values of G
  double* root1 = ar.take(q1);
  double* w = ar.take(q1);
  double* hq = ar.take(q1);  // p2_i' K2 p2_i
  double* root2 = ar.take(q2);
  double* q2Diag = ar.take(q2);  // diag((I - A22 K2) Q22)
  double* What = ar.take(m2 * m2);
  for (double* g : {t->gradLogDet, t->gradQuad, t->gradReml}) std::memset(g, 0, 8 * (size_t)n);
  for (double* h : {t->hessLogDet, t->hessQuad, t->hessReml, t->scaleOuter}) std::memset(h, 0, 8 * (size_t)rowAt(n));

  for (int64_t i = 0, e = 0; i < q1; i++) {
    dd[i] = Wat(p + i, p + i);
    for (int64_t r = 0; r < m2; r++) {
      const double x = Wat(p + i, full(r));
      if (x == 0) continue;
      col[e] = (int32_t)r;
      val[e++] = x;
    }
  }
  diagonalOf(s, nullptr, c->gSet2Blocks, nullptr, q1, root1, root2);  // (diagonal: checked above)
  for (int64_t i = 0; i < q1; i++) gl[i] = root1[i] * root1[i];
  // W^ = W_rr - sum_i D_i w_i w_i' over the leading columns, then P = G w.
  for (int64_t r = 0; r < m2; r++)
    for (int64_t k = 0; k <= r; k++) What[r * m2 + k] = Wat(full(r), full(k));
  for (int64_t i = 0; i < q1; i++) {
    const double D = gl[i] / (1 + gl[i] * dd[i]);
    if (D == 0) continue;
    for (int64_t a = start[i]; a < start[i + 1]; a++) {
      const double f = D * val[a];
      double* row = What + (int64_t)col[a] * m2;
      for (int64_t b = start[i]; b <= a; b++) row[col[b]] -= f * val[b];
    }
  }
  for (int64_t r = 0; r < m2; r++)
    for (int64_t k = 0; k < r; k++) What[k * m2 + r] = What[r * m2 + k];
  for (int64_t i = 0; i < q1; i++) {
    const double G = 1 / (1 + gl[i] * dd[i]);
    w[i] = dd[i] * G;
    for (int64_t a = start[i]; a < start[i + 1]; a++) val[a] *= G;
  }
  tvlLinFree(s, Wp);
  Wp = nullptr;
  tvllin::Arena ar2{tvlLinTake(s, total)};
  std::memset(ar2.block, 0, 8 * (size_t)total);
  double* K2 = ar2.take(qq);
  double* A22 = ar2.take(qq);
  double* kaDiag = ar2.take(q2);  // the diagonal of K2 A22 (F holds the rest of it negated)
  double* F = ar2.take(qq);    // I - K2 A22
  double* Q22 = ar2.take(qq);  // A22 F
  double* tmp = A22;  // each J, once Q22 is formed and A22 is read no more
  double* xd = ar2.take((int64_t)taken * q2);
  double* lead = ar2.take((int64_t)taken * q1);
  double* ga = ar2.take(m2);
  double* zs = ar2.take(q1);
  double* vecs = ar2.take(nVecs * vecLen);
  double* vanishes = ar2.take(taken);
  double* hasLead = ar2.take(taken);
  hw->remlMats = ar2.take(n * pp);
  hw->profVecs = ar2.take(n * p);
  double* aC = ar2.take(m2);
  double* work = ar2.take(m2);
  double* sZero = ar2.take(q1);
  double* jf = ar2.take(qq);  // J F of one derivative, for its diag(F'J F)
  double* jDiag = ar2.take((int64_t)taken * q2);  // diag(F'J F)
  double* sLW = ar2.take(taken);
  double* tQ2 = ar2.take(2 * (int64_t)taken);  // tr(X Q2), tr((2 K2 - K2 A22 K2) J)
  double* hasX = ar2.take(taken);

  int32_t rc = 0;
  // The dense products on one thread: the same bits whatever the threads.
  zlinalgBlasSerialBegin();
  // K2 = L2 (L2 A22 L2 + I)^-1 L2 with the diagonal root L2.
  for (int64_t i = 0; i < q2; i++)
    for (int64_t j = 0; j < q2; j++) A22[i * q2 + j] = What[(p + i) * m2 + p + j];
  if (q2 > 0) {
    for (int64_t i = 0; i < q2; i++)
      for (int64_t j = 0; j < q2; j++) K2[i * q2 + j] = root2[i] * A22[i * q2 + j] * root2[j];
    for (int64_t i = 0; i < q2; i++) K2[i * q2 + i] += 1;
    const int N = (int)q2;
    int info = 0;
    dpotrf_("U", &N, K2, &N, &info);
    if (info == 0) dpotri_("U", &N, K2, &N, &info);
    if (info != 0) {
      rc = 13;
    } else {
      // The row-major lower triangle holds the inverse: mirror it.
      for (int64_t i = 0; i < q2; i++)
        for (int64_t j = 0; j < i; j++) K2[j * q2 + i] = K2[i * q2 + j];
      for (int64_t i = 0; i < q2; i++)
        for (int64_t j = 0; j < q2; j++) K2[i * q2 + j] *= root2[i] * root2[j];
    }
  }
  // KA = K2 A22 formed in F and its diagonal kept, then F = I - KA and
  // Q22 = A22 F: off the diagonal KA is -F to the bit, so it needs no area.
  if (rc == 0 && q2 > 0) {
    gemm(K2, A22, F, q2, q2, q2);
    for (int64_t i = 0; i < q2; i++) kaDiag[i] = F[i * q2 + i];
    for (int64_t i = 0; i < qq; i++) F[i] = -F[i];
    for (int64_t i = 0; i < q2; i++) F[i * q2 + i] += 1;
    gemm(A22, F, Q22, q2, q2, q2);
  }
  auto ka = [&](int64_t i, int64_t j) { return i == j ? kaDiag[i] : -F[i * q2 + j]; };
  // tr(KA B) of a dense q2 x q2 B, its terms in the order of traceProduct.
  auto traceKA = [&](const double* B) {
    double x = 0;
    for (int64_t i = 0; i < q2; i++)
      for (int64_t j = 0; j < q2; j++) x += ka(i, j) * B[j * q2 + i];
    return x;
  };
  double trKA = 0, trKAKA = 0;
  for (int64_t i = 0; rc == 0 && i < q2; i++) trKA += kaDiag[i];
  for (int64_t i = 0; rc == 0 && i < q2; i++)
    for (int64_t j = 0; j < q2; j++) trKAKA += ka(i, j) * ka(j, i);
  // Column sums by rows (the same terms in the same order, read in place).
  for (int64_t k = 0; rc == 0 && k < q2; k++)
    for (int64_t a = 0; a < q2; a++) q2Diag[a] += F[k * q2 + a] * Q22[k * q2 + a];
  // h_i = p2_i' K2 p2_i over the rest's random places of P.
  for (int64_t i = 0; rc == 0 && i < q1; i++) {
    double x = 0;
    for (int64_t a = start[i]; a < start[i + 1]; a++) {
      const int64_t ca = col[a] - p;
      if (ca < 0 || ca >= q2) continue;
      const double* row = K2 + ca * q2;
      // K2 symmetric: the places below the diagonal twice.
      double y = 0;
      for (int64_t b = start[i]; b < a; b++) {
        const int64_t cb = col[b] - p;
        if (cb >= 0) y += row[cb] * val[b];
      }
      x += val[a] * (2 * y + row[ca] * val[a]);
    }
    hq[i] = x;
  }
  // The derivatives' diagonals split at the leading columns.
  for (int32_t i = 0; rc == 0 && i < taken; i++) {
    if (!parm[i] || parm[i]->residual) {
      // alpha (I - Z1^ G1 Z1^').
      for (int64_t j = 0; j < q1; j++) lead[i * q1 + j] = -gl[j] / sigma2;
    } else {
      if (s->zeroDerivFlags) s->zeroDerivFlags[parm[i]->ordinal] = 0;
      tvlgd(s, parm[i]);
      TvlRandomEffect* b = tvlStatementBlock(parm[i]->block);
      diagonalOf(s, b, nullptr, b->derivBuffer, q1, lead + i * q1, xd + i * q2);
      vanishes[i] = s->zeroDerivFlags && s->zeroDerivFlags[parm[i]->ordinal] != 0;
    }
    hasLead[i] = anyNonzero(lead + i * q1, q1);
    hasX[i] = anyNonzero(xd + i * q2, q2);
  }
  // K2 J of each derivative with a part at the leading columns (of variance
  // components, the first effect's variance alone): an area of the rest's
  // order squared for those only.
  int64_t leads = 0;
  for (int32_t i = 0; i < taken; i++) leads += hasLead[i] != 0;
  double* KJ = tvlLinTake(s, leads * qq);
  double** kjOf = reinterpret_cast<double**>(tvlLinTake(s, taken));
  for (int32_t i = 0, k = 0; i < taken; i++) kjOf[i] = hasLead[i] != 0 ? KJ + (int64_t)(k++) * qq : nullptr;
  auto op = [&](int32_t i) {
    const bool r = !parm[i] || parm[i]->residual;
    return LeadOp{r ? 1 / sigma2 : 0, hasX[i] != 0 ? xd + i * q2 : nullptr,
                  hasLead[i] != 0 ? lead + i * q1 : nullptr};
  };
  // M = I - C2^ K2 C2^'.
  Spaces sp{p, q1, q2, m2, What, start, col, val, w, ga, zs};
  auto applyM = [&](const double* a, const double* sv, double* oa, double* os) {
    sp.images(a, sv);
    for (int64_t r = 0; r < m2; r++) oa[r] = a[r];
    for (int64_t i = 0; i < q2; i++) {
      double x = 0;
      const double* row = K2 + i * q2;
      for (int64_t j = 0; j < q2; j++) x += row[j] * ga[p + j];
      oa[p + i] -= x;
    }
    for (int64_t i = 0; i < q1; i++) os[i] = sv[i];
  };
  int64_t used = 0;
  auto vec = [&]() {
    double* b = vecs + used;
    used += vecLen;
    return Vec{b, b + m2, b + m2 + q1, b + 2 * m2 + q1};
  };
  // The images of v for the forms u'v.
  auto image = [&](Vec& v) {
    sp.images(v.a, v.s);
    std::memcpy(v.ga, ga, 8 * (size_t)m2);
    std::memcpy(v.zs, zs, 8 * (size_t)q1);
  };
  auto form = [&](const Vec& u, const Vec& v) { return sp.dot(u.a, u.s, v.ga, v.zs); };
  const double rows = (double)s->wtrans->subjectRows[0];
  if (rc == 0 && rows > 0) {
    const double* L = s->fixedXpx;
    const double* beta = s->fixedXpx + pp;
    // r = C^ aC, X L = C^ (L at the X places); Ma, Mx_c.
    for (int64_t r = 0; r < m2; r++) aC[r] = r < p ? -beta[r] : (r == m2 - 1 ? 1 : 0);
    Vec Ma = vec();
    applyM(aC, sZero, Ma.a, Ma.s);
    image(Ma);
    Vec* Mx = reinterpret_cast<Vec*>(tvlLinTake(s, 4 * (p + (int64_t)taken * (2 + 2 * p)) + 4));
    Vec* dMa = Mx + p;
    Vec* MdMa = dMa + taken;
    Vec* dMx = MdMa + taken;
    Vec* MdMx = dMx + (int64_t)taken * p;
    for (int64_t cx = 0; cx < p; cx++) {
      for (int64_t r = 0; r < m2; r++) work[r] = r >= cx && r < p ? L[rowAt(r) + cx] : 0;
      Mx[cx] = vec();
      applyM(work, sZero, Mx[cx].a, Mx[cx].s);
      image(Mx[cx]);
    }
    for (int32_t i = 0; i < taken; i++) {
      const LeadOp D = op(i);
      dMa[i] = vec();
      sp.apply(D, Ma.a, Ma.s, dMa[i].a, dMa[i].s);
      image(dMa[i]);
      MdMa[i] = vec();
      applyM(dMa[i].a, dMa[i].s, MdMa[i].a, MdMa[i].s);
      image(MdMa[i]);
      for (int64_t cx = 0; cx < p; cx++) {
        Vec& u = dMx[i * p + cx];
        Vec& v = MdMx[i * p + cx];
        u = vec();
        sp.apply(D, Mx[cx].a, Mx[cx].s, u.a, u.s);
        image(u);
        v = vec();
        applyM(u.a, u.s, v.a, v.s);
        image(v);
      }
    }
    // The traces through the blocks: per derivative at the leading columns
    // J = P2' d P2 with K2 J, J F and diag(F'J F).
    for (int32_t i = 0; i < taken; i++) {
      const LeadOp D = op(i);
      if (D.x) {
        double x = 0;
        for (int64_t a = 0; a < q2; a++) x += D.x[a] * q2Diag[a];
        tQ2[2 * i] = x;
      }
      if (!D.lead) continue;
      sLW[i] = leadProduct(sp, D.lead, tmp);
      double* kj = kjOf[i];
      gemm(K2, tmp, kj, q2, q2, q2);
      double trKJ = 0;
      for (int64_t a = 0; a < q2; a++) trKJ += kj[a * q2 + a];
      tQ2[2 * i + 1] = 2 * trKJ - traceKA(kj);
      gemm(tmp, F, jf, q2, q2, q2);
      for (int64_t k = 0; k < q2; k++)
        for (int64_t a = 0; a < q2; a++) jDiag[i * q2 + a] += F[k * q2 + a] * jf[k * q2 + a];
    }
    auto diagonalTrace = [&](const double* x, const double* d) {
      double v = 0;
      for (int64_t a = 0; a < q2; a++) v += x[a] * d[a];
      return v;
    };
    // tr(M D_i).
    auto traceFirst = [&](int32_t i) {
      const LeadOp D = op(i);
      double x = D.alpha * (rows - trKA);
      for (int64_t a = 0; D.x && a < q2; a++) x += D.x[a] * Q22[a * q2 + a];
      if (D.lead) {
        x += sLW[i];
        for (int64_t j = 0; j < q1; j++) x -= D.lead[j] * hq[j];
      }
      return x;
    };
    // tr(M D_i M D_l).
    auto traceSecond = [&](int32_t i, int32_t l) {
      const LeadOp a = op(i), b = op(l);
      double x = a.alpha * b.alpha * (rows - 2 * trKA + trKAKA);
      if (b.x) x += a.alpha * tQ2[2 * l];
      if (a.x) x += b.alpha * tQ2[2 * i];
      if (a.x && b.x)
        for (int64_t u = 0; u < q2; u++) {
          if (a.x[u] == 0) continue;
          const double* row = Q22 + u * q2;
          for (int64_t v = 0; v < q2; v++) x += a.x[u] * row[v] * b.x[v] * row[v];
        }
      if (b.lead) {
        x += a.alpha * (sLW[l] - tQ2[2 * l + 1]);
        if (a.x) x += diagonalTrace(a.x, jDiag + l * q2);
      }
      if (a.lead) {
        x += b.alpha * (sLW[i] - tQ2[2 * i + 1]);
        if (b.x) x += diagonalTrace(b.x, jDiag + i * q2);
      }
      if (a.lead && b.lead) {
        for (int64_t j = 0; j < q1; j++) {
          const double f = a.lead[j] * b.lead[j] * w[j];
          x += f * w[j] - 2 * f * hq[j];
        }
        x += traceProduct(kjOf[l], kjOf[i], q2);
      }
      return x;
    };
    for (int32_t i = 0; i < taken; i++) {
      if (vanishes[i] != 0) continue;
      const int32_t k = index[i];
      t->gradLogDet[k] += traceFirst(i);
      t->gradQuad[k] -= form(Ma, dMa[i]);
      if (reml)
        for (int64_t x = 0; x < p; x++)
          for (int64_t y = 0; y <= x; y++) hw->remlMats[k * pp + rowAt(x) + y] += form(Mx[x], dMx[i * p + y]);
      if (observed)
        for (int64_t x = 0; x < p; x++) hw->profVecs[k * p + x] += form(Mx[x], dMa[i]);
      for (int32_t l = i; l < taken; l++) {
        const int64_t at2 = rowAt(index[l]) + k;
        t->hessLogDet[at2] -= traceSecond(i, l);
        if (observed) t->hessQuad[at2] += 2 * form(dMa[i], MdMa[l]);
        if (reml)
          for (int64_t cx = 0; cx < p; cx++) t->hessReml[at2] += 2 * form(dMx[i * p + cx], MdMx[l * p + cx]);
      }
    }
    tvlLinFree(s, Mx);
  }
  zlinalgBlasSerialEnd();
  if (rc == 0) FinishHessian(s, hw);
  hw->remlMats = hw->profVecs = nullptr;
  tvlLinFree(s, kjOf);
  tvlLinFree(s, KJ);
  tvlLinFree(s, ar2.block);
  tvlLinFree(s, ar.block);
  tvlLinFree(s, col);
  tvlLinFree(s, start);
  return rc;
}
