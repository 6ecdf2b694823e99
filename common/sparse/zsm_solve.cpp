// Solves with the factor, the generalized inverse of dense and diagonal
// matrices, conjugate gradients, the diagonal of the inverse, estimability,
// A^-A, row orthogonalization and the trace of A^-B.
#include <algorithm>
#include <vector>

#include "zsm_internal.h"

using namespace zsm;

namespace {

// Solves, inverts and forms traces with matrices whose stage advances from closed to factored to
// inverted. Several routines factor on demand, then substitute with the factor or multiply by a
// stored inverse; a dense inverse sits in factorCopy, or in values when no copy is kept. Sparse
// inverse diagonals and traces use a cached selected inverse, and one trace routine falls back to
// a solve per row. Conjugate gradients work without a factor. Right-hand sides lie one after
// another, n doubles apart, and scratch arrays return to the pool they came from.
inline bool statusPrologue(ZsmMatrix* m, int32_t* rc) {
  if (m->nStored <= 0) {
    *rc = ZSM_OK;
    return true;
  }
  if (m->type == ZSM_NONE) {
    *rc = ZSM_NO_TYPE;
    return true;
  }
  return false;
}

// The dense factor or stored inverse: factorCopy, or values without a copy.
inline double* denseFactor(ZsmMatrix* m) { return m->factorCopy ? m->factorCopy : m->values; }

// Gathers b into elimination order, eliminates and scales going forward, then finishes going
// backward and scatters by perm. Off-diagonal factor entries are held negated and factorDiag holds
// reciprocal pivots, so the loops add and multiply. For A = [4 2; 2 3] unpermuted, the entry is
// -0.5 and factorDiag is 0.25, 0.5; b = (2, 3) gives w = (0.5, 1), then x = (0, 1). The work array
// belongs to m, so two solves on one matrix must not run at the same time.
void sparseSubstitute(ZsmMatrix* m, const double* b, double* x) {
  const int64_t n = m->nRows;
  const int64_t* rs = m->factorRowStart;
  const int64_t* cp = m->factorColPtr;
  const int64_t* ci = m->factorColIndex;
  const double* fv = m->factorValues;
  double* w = m->factorWork;
  for (int64_t k = 0; k < n; k++) w[k] = b[m->perm[k]];
  for (int64_t k = 0; k < n; k++) {
    const double f = w[k];
    // Shifting the column list back by rs[k] lets one index p address both values and columns,
    // which start at different offsets.
    const int64_t* cols = ci + cp[k] - rs[k];
    if (f != 0.0)
      for (int64_t p = rs[k]; p < rs[k + 1]; p++) w[cols[p]] += fv[p] * f;
    // Scaling waits until the row has been applied with the unscaled f. A dropped pivot has
    // factorDiag 0, which makes this component 0.
    w[k] = m->factorDiag[k] * f;
  }
  for (int64_t k = n - 1; k >= 0; k--) {
    const int64_t* cols = ci + cp[k] - rs[k];
    double s = w[k];
    for (int64_t p = rs[k]; p < rs[k + 1]; p++) s += fv[p] * w[cols[p]];
    w[k] = s;
    x[m->perm[k]] = s;
  }
}

// Solves R'R x = b with the upper triangular factor R, forward through R' into y and back through
// R into x. With R = [2 1; 0 2] and b = (8, 12), y is (4, 4) and x is (1, 2).
void denseSubstitute(ZsmMatrix* m, const double* b, double* x) {
  const int64_t n = m->nRows;
  const double* r = denseFactor(m);
  double* y = takeArray<double>(m->pool, n, false);
  auto at = [&](int64_t i, int64_t j) { return r[packedAt(m->storage, n, i, j)]; };
  for (int64_t j = 0; j < n; j++) {
    double s = b[j];
    for (int64_t i = 0; i < j; i++) s -= at(i, j) * y[i];
    const double d = at(j, j);
    y[j] = d > 0 ? s / d : s;
  }
  for (int64_t j = n - 1; j >= 0; j--) {
    double s = y[j];
    for (int64_t i = j + 1; i < n; i++) s -= at(j, i) * x[i];
    const double d = at(j, j);
    x[j] = d > 0 ? s / d : s;
  }
  give(m->pool, y);
}

// Does not look at the stage: the caller must make sure that the matrix holds a factor, not its
// elements or an inverse.
void substitute(ZsmMatrix* m, const double* b, double* x, int64_t k) {
  const int64_t n = m->nRows;
  for (int64_t v = 0; v < k; v++) {
    if (m->storage == ZSM_AVL) {
      sparseSubstitute(m, b + v * n, x + v * n);
    } else if (m->type == ZSM_DIAGONAL) {
      const double* f = denseFactor(m);
      // The diagonal factor holds square roots, so the divisor is f squared: f = 2 and b = 12 give
      // 12 / 4 = 3. A factor of 0 marks a dropped pivot and gives 0.
      for (int64_t i = 0; i < n; i++) x[v * n + i] = f[i] > 0 ? b[v * n + i] / (f[i] * f[i]) : 0.0;
    } else {
      denseSubstitute(m, b + v * n, x + v * n);
    }
  }
}

// x = S b for a symmetric packed S, overwriting x.
void packedProduct(int16_t storage, int64_t n, const double* s, const double* b, double* x) {
  // x is written while b is still being read, so the two must be different arrays.
  for (int64_t i = 0; i < n; i++) {
    double t = 0.0;
    for (int64_t j = 0; j < n; j++) t += s[packedAt(storage, n, i, j)] * b[j];
    x[i] = t;
  }
}

void fillMissing(double* x, int64_t count) {
  const double miss = missing();
  for (int64_t i = 0; i < count; i++) x[i] = miss;
}

// For dense symmetric storage this forms the inverse and multiplies by it, moving the stage to
// inverted; without a factorCopy the inverse lands in values and replaces what was there. Sparse
// storage keeps its factor and substitutes. An empty matrix returns ZSM_OK with x untouched.
int32_t solveDirect(ZsmMatrix* m, const double* b, double* x, int64_t k) {
  int32_t rc;
  if (statusPrologue(m, &rc)) return rc;
  if (m->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (b == x) return ZSM_BAD_INDEX;
  const int64_t n = m->nRows;
  const double tol = m->context->pivotTol;
  if (m->type == ZSM_DIAGONAL) {
    m->posDef = 1;
    for (int64_t v = 0; v < k; v++)
      for (int64_t i = 0; i < n; i++) {
        const double d = m->values[i];
        // A pivot up to tol counts as zero and gives 0 in the solution. One below kNegativePivot
        // marks the matrix as not positive semidefinite and ends the solve.
        if (d <= tol) {
          x[v * n + i] = 0.0;
          if (d < kNegativePivot) {
            m->posDef = 0;
            return ZSM_NOT_PSD;
          }
        } else {
          x[v * n + i] = b[v * n + i] / d;
        }
      }
    return ZSM_OK;
  }
  if (m->type != ZSM_SYMMETRIC) return ZSM_UNSUPPORTED;
  if (m->storage == ZSM_AVL) {
    if (m->stage < ZSM_STAGE_FACTORED) {
      rc = zsmfact(m, 0);
      if (rc != ZSM_OK) return rc;
    }
    substitute(m, b, x, k);
    return ZSM_OK;
  }
  double* s = denseFactor(m);
  if (m->stage < ZSM_STAGE_FACTORED) {
    rc = ginverse2(s, n, &m->logDet, &m->rank, 0, m->storage, tol, &m->posDef);
    if (rc != ZSM_OK) return rc;
    m->stage = ZSM_STAGE_INVERTED;
  } else if (m->stage == ZSM_STAGE_FACTORED) {
    // Mode 6 continues from an existing factor, where mode 0 above starts from the elements. Its
    // outputs go to locals, so logDet, rank and posDef in m stay as the factoring left them.
    double ld;
    int64_t rk;
    int16_t pd;
    rc = ginverse2(s, n, &ld, &rk, 6, m->storage, tol, &pd);
    if (rc != ZSM_OK) return rc;
    m->stage = ZSM_STAGE_INVERTED;
  }
  for (int64_t v = 0; v < k; v++) packedProduct(m->storage, n, s, b + v * n, x + v * n);
  return ZSM_OK;
}

// The full symmetric row i of a closed symmetric AVL matrix from its upper
// rows and their transpose, scattered into out (cleared by the caller).
void scatterSymmetricRow(const ZsmMatrix* m, const Transpose& t, int64_t i, double* out) {
  for (int64_t p = m->rowStart[i]; p < m->rowStart[i + 1]; p++) out[m->colIndex[p]] = m->closedValues[p];
  for (int64_t p = t.start[i]; p < t.start[i + 1]; p++) out[t.row[p]] = t.value[p];
}

// Zeroes just the positions that the matching scatter wrote, so a reset costs the length of the
// row and not n. It must get the same m, t and i.
void clearSymmetricRow(const ZsmMatrix* m, const Transpose& t, int64_t i, double* out) {
  for (int64_t p = m->rowStart[i]; p < m->rowStart[i + 1]; p++) out[m->colIndex[p]] = 0.0;
  for (int64_t p = t.start[i]; p < t.start[i + 1]; p++) out[t.row[p]] = 0.0;
}

}  // namespace

namespace zsm {

// A counting sort of the elements above the diagonal by column: count, sum to offsets, place. For
// pairs (0, 1), (0, 2), (1, 2) with n = 3, start becomes 0, 0, 1, 3, so column 2 owns slots 1 and
// 2, with rows 0 and 1. The diagonal, first in its row, is left out so that scattering a row and
// its transpose meets it once. The caller releases the arrays through freeTranspose with the same
// pool.
void transposeUpper(ZsmMatrix* m, MemPool* pool, Transpose* t) {
  const int64_t n = m->nRows;
  // Taken without the false argument, because the counts are added into it and must begin at 0.
  t->start = takeArray<int64_t>(pool, n + 1);
  int64_t off = 0;
  for (int64_t i = 0; i < n; i++)
    for (int64_t p = m->rowStart[i] + 1; p < m->rowStart[i + 1]; p++) {
      t->start[m->colIndex[p] + 1] += 1;
      off++;
    }
  for (int64_t j = 0; j < n; j++) t->start[j + 1] += t->start[j];
  t->row = takeArray<int64_t>(pool, off > 0 ? off : 1, false);
  t->value = takeArray<double>(pool, off > 0 ? off : 1, false);
  int64_t* fill = takeArray<int64_t>(pool, n, false);
  // Placing needs a moving cursor per column, while start has to keep the offsets.
  for (int64_t j = 0; j < n; j++) fill[j] = t->start[j];
  for (int64_t i = 0; i < n; i++)
    for (int64_t p = m->rowStart[i] + 1; p < m->rowStart[i + 1]; p++) {
      const int64_t j = m->colIndex[p];
      t->row[fill[j]] = i;
      t->value[fill[j]] = m->closedValues[p];
      fill[j]++;
    }
  give(pool, fill);
}

void freeTranspose(MemPool* pool, Transpose* t) {
  give(pool, t->start);
  give(pool, t->row);
  give(pool, t->value);
  *t = Transpose();
}

}  // namespace zsm

extern "C" {

// Uses an existing factor and does not create one. An inverted matrix is refused too, since its
// block no longer holds a factor.
int32_t zsmsubst(ZsmMatrix* m, const double* b, double* x, int64_t k) {
  int32_t rc;
  if (statusPrologue(m, &rc)) return rc;
  if (m->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (m->stage != ZSM_STAGE_FACTORED) return ZSM_STEP_ORDER;
  if (b == x) return ZSM_BAD_INDEX;
  if (m->type != ZSM_SYMMETRIC && m->type != ZSM_DIAGONAL) return ZSM_UNSUPPORTED;
  substitute(m, b, x, k);
  return ZSM_OK;
}

// ZSM_BAD_INDEX is exempt from the overwriting because it means that b and x are the same array,
// and filling x would destroy the caller's right-hand side.
int32_t zsmsoldirect(ZsmMatrix* m, const double* b, double* x, int64_t k) {
  const int32_t rc = solveDirect(m, b, x, k);
  // Callers use x without testing the status: a failed solve leaves no
  // numbers that look like a solution.
  if (rc != ZSM_OK && rc != ZSM_BAD_INDEX && x && m->nRows > 0) fillMissing(x, k * m->nRows);
  return rc;
}

// Applies the generalized inverse without turning a factor into an inverse, unlike solveDirect: a
// factored matrix is substituted with, an inverted one multiplied. A dense matrix already factored
// on entry must have a factorCopy, which the multiplying branch reads directly.
int32_t zsminvmultv(ZsmMatrix* m, const double* b, double* x, int64_t k) {
  int32_t rc;
  if (statusPrologue(m, &rc)) return rc;
  if (m->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (isDense(m) && m->stage >= ZSM_STAGE_FACTORED && !m->factorCopy) return ZSM_NO_COPY;
  if (b == x) return ZSM_BAD_INDEX;
  if (m->nRows != m->nCols) return ZSM_NOT_SQUARE;
  if (m->type != ZSM_SYMMETRIC && m->type != ZSM_DIAGONAL) return ZSM_UNSUPPORTED;
  const int64_t n = m->nRows;
  // The multiplying branch below adds into x, so x has to start at 0.
  std::memset(x, 0, (size_t)(k * n) * sizeof(double));
  if (m->stage < ZSM_STAGE_FACTORED) {
    rc = zsmfact(m, 0);
    if (rc != ZSM_OK) return rc;
  }
  if (m->stage == ZSM_STAGE_FACTORED) {
    substitute(m, b, x, k);
    return ZSM_OK;
  }
  for (int64_t v = 0; v < k; v++) {
    if (m->type == ZSM_DIAGONAL) {
      for (int64_t i = 0; i < n; i++) x[v * n + i] += m->factorCopy[i] * b[v * n + i];
    } else {
      for (int64_t i = 0; i < n; i++) {
        double t = 0.0;
        for (int64_t j = 0; j < n; j++) t += m->factorCopy[packedAt(m->storage, n, i, j)] * b[v * n + j];
        x[v * n + i] += t;
      }
    }
  }
  return ZSM_OK;
}

// With replace 0 the inverse goes to factorCopy and values stay; otherwise it ends up in values
// and no copy remains. Earlier work is reused: an inverted matrix at most has its copy moved, and
// a factored one is finished from its factor. ZSM_NO_COPY tells that values can no longer be kept,
// because the factor or inverse already occupies them. A NaN tol selects the context's pivotTol.
int32_t zsminv(ZsmMatrix* m, int16_t replace, double tol) {
  int32_t rc;
  if (statusPrologue(m, &rc)) return rc;
  if (m->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (m->storage == ZSM_AVL || (m->type != ZSM_SYMMETRIC && m->type != ZSM_DIAGONAL)) return ZSM_UNSUPPORTED;
  if (std::isnan(tol)) tol = m->context->pivotTol;
  const int64_t n = m->nRows, count = denseCount(m);
  // Ownership moves with the pointer. The old values are given back only if m owns them, the block
  // taken over is owned from then on, and factorCopy is nulled so that the block has a single
  // holder.
  auto moveCopyIntoValues = [&]() {
    if (m->ownsValues) give(m->pool, m->values);
    m->values = m->factorCopy;
    m->factorCopy = nullptr;
    m->ownsValues = 1;
  };
  if (m->stage == ZSM_STAGE_INVERTED) {
    if (!replace) return m->factorCopy ? ZSM_OK : ZSM_NO_COPY;
    if (m->factorCopy) moveCopyIntoValues();
    return ZSM_OK;
  }
  if (m->nRows != m->nCols) return ZSM_NOT_SQUARE;
  if (m->stage == ZSM_STAGE_FACTORED) {
    if (!m->factorCopy && !replace) return ZSM_NO_COPY;
    // The move comes first, so the inversion below works on the block that will stay.
    if (replace && m->factorCopy) moveCopyIntoValues();
    double* f = denseFactor(m);
    if (m->type == ZSM_SYMMETRIC) {
      double ld;
      int64_t rk;
      int16_t pd;
      rc = ginverse2(f, n, &ld, &rk, 6, m->storage, tol, &pd);
      if (rc != ZSM_OK) return rc;
    } else {
      for (int64_t i = 0; i < n; i++) f[i] = f[i] > 0 ? 1.0 / (f[i] * f[i]) : 0.0;
    }
    m->stage = ZSM_STAGE_INVERTED;
    return ZSM_OK;
  }
  double* f = m->values;
  if (!replace) {
    // The inversion works in place, so it gets a copy and values stay intact. A copy block left
    // from earlier work is reused.
    if (!m->factorCopy) m->factorCopy = takeArray<double>(m->pool, count, false);
    std::memcpy(m->factorCopy, m->values, (size_t)count * sizeof(double));
    f = m->factorCopy;
  } else {
    give(m->pool, m->factorCopy);
    m->factorCopy = nullptr;
  }
  if (m->type == ZSM_SYMMETRIC) {
    rc = ginverse2(f, n, &m->logDet, &m->rank, 0, m->storage, tol, &m->posDef);
    if (rc != ZSM_OK) return rc;
  } else {
    m->posDef = 1;
    m->logDet = 0.0;
    m->rank = 0;
    // Pivots below tol are zeroed and left out of rank and logDet. With a small positive tol,
    // values 4, 0 and 0.5 become 0.25, 0 and 2, with rank 2 and logDet log 4 + log 0.5 = log 2.
    for (int64_t i = 0; i < n; i++) {
      const double g = f[i];
      if (g < tol) {
        if (g < kNegativePivot) {
          m->rank = 0;
          m->logDet = missing();
          m->posDef = 0;
          return ZSM_NOT_PSD;
        }
        f[i] = 0.0;
      } else {
        f[i] = 1.0 / g;
        m->rank++;
        m->logDet += std::log(g);
      }
    }
  }
  m->stage = ZSM_STAGE_INVERTED;
  return ZSM_OK;
}

// Preconditioned conjugate gradients on the stored elements. The vectors are solved in turn from x
// = 0; an error or the iteration limit ends the whole call, so the solutions of later vectors stay
// at 0. A limit below 1 means n + 2 iterations. A diagonal matrix is divided through directly.
int32_t zsmsolpccg(ZsmMatrix* m, const double* b, double* x, int64_t k, int64_t limit, double tol) {
  int32_t rc;
  if (statusPrologue(m, &rc)) return rc;
  if (m->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (b == x) return ZSM_BAD_INDEX;
  const int64_t n = m->nRows;
  if (m->type == ZSM_DIAGONAL) {
    for (int64_t v = 0; v < k; v++)
      for (int64_t i = 0; i < n; i++) {
        const double d = m->values[i];
        x[v * n + i] = std::fabs(d) > 1.110223024625157e-12 ? b[v * n + i] / d : 0.0;
      }
    return ZSM_OK;
  }
  if (m->type != ZSM_SYMMETRIC) return ZSM_UNSUPPORTED;
  const double ptol = m->context->pivotTol;
  // The preconditioner: the generalized inverse of each diagonal element.
  double* pre = takeArray<double>(m->pool, n, false);
  for (int64_t j = 0; j < n; j++) {
    double a = 0.0;
    if (m->storage == ZSM_AVL) {
      const int64_t p = m->rowStart[j];
      // If the row does not start with its diagonal element, a stays 0 and so does the
      // preconditioner entry.
      if (p < m->rowStart[j + 1] && m->colIndex[p] == j) a = m->closedValues[p];
    } else {
      a = m->values[packedAt(m->storage, n, j, j)];
    }
    // The threshold scales with a itself, so for a ptol below 1 a tiny positive diagonal such as
    // 1e-20 is still inverted, while 0 falls through to a zero entry.
    if (a > std::fabs(a) * ptol) {
      const double w = 1.0 / std::sqrt(a);
      pre[j] = w * w;
    } else if (a < kNegativePivot) {
      give(m->pool, pre);
      return ZSM_NOT_PSD;
    } else {
      pre[j] = 0.0;
    }
  }
  if (limit < 1) limit = n + 2;
  std::memset(x, 0, (size_t)(k * n) * sizeof(double));
  double* r = takeArray<double>(m->pool, n, false);
  double* p = takeArray<double>(m->pool, n, false);
  double* q = takeArray<double>(m->pool, n, false);
  // Exits after this point go through here; a plain return would leave the four scratch arrays
  // taken from the pool.
  auto finish = [&](int32_t status) {
    give(m->pool, q);
    give(m->pool, p);
    give(m->pool, r);
    give(m->pool, pre);
    return status;
  };
  auto dot = [&](const double* a, const double* c) {
    double s = 0.0;
    for (int64_t i = 0; i < n; i++) s += a[i] * c[i];
    return s;
  };
  for (int64_t v = 0; v < k; v++) {
    double* xv = x + v * n;
    const double* bv = b + v * n;
    rc = zsmmultv(m, xv, q, 0, n - 1, 0, n - 1, 1, 0);
    if (rc != ZSM_OK) return finish(rc);
    double big = 0.0;
    for (int64_t i = 0; i < n; i++) {
      r[i] = bv[i] - q[i];
      big = std::max(big, std::fabs(r[i]));
    }
    // With x = 0 the residual is already within tol, so the zero solution stands.
    if (big <= tol) continue;
    for (int64_t i = 0; i < n; i++) p[i] = pre[i] * r[i];
    const double rho0 = dot(r, p);
    // Written as a negated comparison so that NaN is skipped as well. rho0 is 0 when the residual
    // lies wholly where the preconditioner is 0, and going on would then divide by it for beta.
    if (!(rho0 > tol * tol * rho0)) continue;
    double rho = rho0;
    for (int64_t c = 0;;) {
      rc = zsmmultv(m, p, q, 0, n - 1, 0, n - 1, 1, 0);
      if (rc != ZSM_OK) return finish(rc);
      const double pq = dot(p, q);
      // No descent along p (a singular or indefinite direction): stop here.
      if (!(pq > 0) || !std::isfinite(pq)) return finish(ZSM_CG_LIMIT);
      const double alpha = rho / pq;
      for (int64_t i = 0; i < n; i++) xv[i] += alpha * p[i];
      // In the first iteration and then every fiftieth, the residual is computed afresh as b - A
      // x, which sheds accumulated rounding. In between, the cheaper update reuses the product q =
      // A p.
      if (c % 50 == 0) {
        rc = zsmmultv(m, xv, q, 0, n - 1, 0, n - 1, 1, 0);
        if (rc != ZSM_OK) return finish(rc);
        for (int64_t i = 0; i < n; i++) r[i] = bv[i] - q[i];
      } else {
        for (int64_t i = 0; i < n; i++) r[i] -= alpha * q[i];
      }
      // From here q holds the preconditioned residual, so this must follow the update above, which
      // still needs it as A p.
      for (int64_t i = 0; i < n; i++) q[i] = pre[i] * r[i];
      const double rho1 = dot(r, q);
      const double beta = rho1 / rho;
      for (int64_t i = 0; i < n; i++) p[i] = beta * p[i] + q[i];
      c += 1;
      if (c >= limit) return finish(ZSM_CG_LIMIT);
      // Convergence is relative and in squares: tol = 1e-6 asks for rho1 at or below 1e-12 of
      // rho0.
      if (rho1 > tol * tol * rho0) {
        rho = rho1;
        continue;
      }
      break;
    }
  }
  return finish(ZSM_OK);
}

// Reads the diagonal of the generalized inverse from what the stage offers: a stored inverse, the
// cached selected inverse for sparse storage, or the factor. It factors when needed but does not
// form a dense inverse, so a factored matrix stays factored.
int32_t zsminvdiag(ZsmMatrix* m, double* out) {
  int32_t rc;
  if (statusPrologue(m, &rc)) return rc;
  if (m->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (m->nRows != m->nCols) return ZSM_NOT_SQUARE;
  if (m->type != ZSM_SYMMETRIC && m->type != ZSM_DIAGONAL) return ZSM_UNSUPPORTED;
  const int64_t n = m->nRows;
  std::memset(out, 0, (size_t)n * sizeof(double));
  if (m->type == ZSM_DIAGONAL) {
    if (m->stage == ZSM_STAGE_INVERTED) {
      std::memcpy(out, denseFactor(m), (size_t)n * sizeof(double));
      return ZSM_OK;
    }
    if (m->stage < ZSM_STAGE_FACTORED && (rc = zsmfact(m, 0)) != ZSM_OK) return rc;
    const double* f = denseFactor(m);
    for (int64_t i = 0; i < n; i++) out[i] = f[i] > 0 ? 1.0 / (f[i] * f[i]) : 0.0;
    return ZSM_OK;
  }
  if (m->storage == ZSM_AVL) {
    if (m->stage < ZSM_STAGE_FACTORED && (rc = zsmfact(m, 0)) != ZSM_OK) return rc;
    cachedSelectedInverse(m);
    // The selected inverse is kept in elimination order; perm leads from position k back to the
    // matrix row.
    for (int64_t k = 0; k < n; k++) out[m->perm[k]] = m->inverseDiag[k];
    return ZSM_OK;
  }
  if (m->stage == ZSM_STAGE_INVERTED) {
    const double* s = denseFactor(m);
    for (int64_t i = 0; i < n; i++) out[i] = s[packedAt(m->storage, n, i, i)];
    return ZSM_OK;
  }
  if (m->stage < ZSM_STAGE_FACTORED && (rc = zsmfact(m, 0)) != ZSM_OK) return rc;
  if (!m->factorCopy) return ZSM_NO_COPY;
  const double* r = m->factorCopy;
  auto at = [&](int64_t i, int64_t j) { return r[packedAt(m->storage, n, i, j)]; };
  double* t = takeArray<double>(m->pool, n);
  // out_i = the sum of squares of row i of R^-1, one column of R^-1 at a time.
  for (int64_t c = n - 1; c >= 0; c--) {
    // Solves R t = e_c from row c upward; below row c the column is 0. R = [2 1; 0 2] gives t =
    // (-0.25, 0.5) for c = 1 and t = (0.5) for c = 0, so out is (0.0625 + 0.25, 0.25) = (0.3125,
    // 0.25).
    for (int64_t a = 0; a <= c; a++) t[a] = 0.0;
    if (at(c, c) > 0) t[c] = 1.0 / at(c, c);
    for (int64_t a = c - 1; a >= 0; a--) {
      // A dropped pivot leaves t[a] at 0 and must not reach the division below.
      if (at(a, a) == 0.0) continue;
      double s = 0.0;
      for (int64_t q = a + 1; q <= c; q++) s += at(a, q) * t[q];
      t[a] = -s / at(a, a);
    }
    for (int64_t a = 0; a <= c; a++) out[a] += t[a] * t[a];
  }
  give(m->pool, t);
  return ZSM_OK;
}

// Returns how many of the count vectors in l fail the test l A^-A = l; flags, which may be null,
// gets 0 for those that pass and 1 for the rest. A symmetric m is A itself, and the product comes
// from a solve and a multiplication; a general m is taken as already holding A^-A. With an
// unusable matrix or a failed product the vectors count as failing.
int64_t zsmestbty(ZsmMatrix* m, const double* l, int64_t count, int32_t* flags, double tol) {
  if (flags)
    for (int64_t v = 0; v < count; v++) flags[v] = 1;
  int64_t left = count;
  if (m->nStored <= 0 || m->type == ZSM_NONE || m->stage == ZSM_STAGE_OPEN || m->nRows != m->nCols ||
      m->nRows == 0)
    return left;
  if (m->type != ZSM_GENERAL && m->type != ZSM_SYMMETRIC) return left;
  const int64_t n = m->nRows;
  double* p = takeArray<double>(m->pool, n, false);
  double* w = takeArray<double>(m->pool, n, false);
  for (int64_t v = 0; v < count; v++) {
    const double* lv = l + v * n;
    int32_t rc;
    if (m->type == ZSM_GENERAL) {
      rc = zsmvmult(lv, m, p, 1, 0);
    } else {
      rc = zsminvmultv(m, lv, w, 1);
      if (rc == ZSM_OK) rc = zsmmultv(m, w, p, 0, n - 1, 0, n - 1, 1, 0);
    }
    if (rc != ZSM_OK) continue;
    double big = 0.0;
    for (int64_t j = 0; j < n; j++) big = std::max(big, std::fabs(lv[j]));
    bool ok = true;
    // The tolerance scales with the largest element of the vector: with tol = 1e-8 and big = 100,
    // differences up to 1e-6 pass. For a vector of zeros big is 0, so the match must be exact.
    for (int64_t j = 0; j < n && ok; j++) ok = std::fabs(lv[j] - p[j]) <= tol * big;
    if (ok) {
      if (flags) flags[v] = 0;
      left--;
    }
  }
  give(m->pool, w);
  give(m->pool, p);
  return left;
}

// The same test and return convention as zsmestbty, for a product already held in general AVL
// storage; another layout returns count with the flags left at 1.
int64_t zsmcke(ZsmMatrix* h, const double* l, int64_t count, int32_t* flags, double tol) {
  if (flags)
    for (int64_t v = 0; v < count; v++) flags[v] = 1;
  int64_t left = count;
  if (h->nStored <= 0 || h->type == ZSM_NONE || h->stage == ZSM_STAGE_OPEN || h->nRows != h->nCols ||
      h->nRows == 0 || !isGenAvl(h))
    return left;
  const int64_t n = h->nRows;
  double* p = takeArray<double>(h->pool, n, false);
  for (int64_t v = 0; v < count; v++) {
    const double* lv = l + v * n;
    std::memset(p, 0, (size_t)n * sizeof(double));
    for (int64_t j = 0; j < n; j++) {
      // l H is built up row by row of H, so a zero in l spares the walk through a whole tree.
      if (lv[j] == 0.0) continue;
      for (ZsmNode* e = firstNode(h->rowRoots[j]); e; e = nextNode(e)) p[e->col] += lv[j] * e->value;
    }
    double big = 0.0;
    for (int64_t j = 0; j < n; j++) big = std::max(big, std::fabs(lv[j]));
    bool ok = true;
    for (int64_t j = 0; j < n && ok; j++) ok = std::fabs(lv[j] - p[j]) <= tol * big;
    if (ok) {
      if (flags) flags[v] = 0;
      left--;
    }
  }
  give(h->pool, p);
  return left;
}

// Forms h = A^-A: column by column with solves for sparse input, as an explicit inverse times A
// for dense symmetric input, and as a product of two diagonals for diagonal input. h must come in
// as ZSM_GENERAL, or ZSM_DIAGONAL when a is diagonal too. As a side effect a is left factored or
// inverted.
int32_t zsmhermite(ZsmMatrix* a, ZsmMatrix* h) {
  int32_t rc;
  if (statusPrologue(a, &rc)) return rc;
  if (a->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (a->nRows != a->nCols) return ZSM_NOT_SQUARE;
  const int64_t n = a->nRows;
  if (a->type == ZSM_SYMMETRIC) {
    if (h->type != ZSM_GENERAL) return ZSM_NOT_SYMMETRIC;
    if ((rc = zsmresize(h, n, n)) != ZSM_OK) return rc;
    if (a->storage == ZSM_AVL) {
      // Factoring can refile the pairs, so it has to come before the transpose is built from
      // rowStart and colIndex.
      if (a->stage < ZSM_STAGE_FACTORED && (rc = zsmfact(a, 0)) != ZSM_OK) return rc;
      double* col = takeArray<double>(a->pool, n);
      double* r = takeArray<double>(a->pool, n, false);
      // Column i of A from the reordered layout: the pairs filed under any row.
      Transpose t;
      t.start = takeArray<int64_t>(a->pool, n + 1);
      for (int64_t i = 0; i < n; i++)
        for (int64_t p = a->rowStart[i] + 1; p < a->rowStart[i + 1]; p++) t.start[a->colIndex[p] + 1]++;
      for (int64_t j = 0; j < n; j++) t.start[j + 1] += t.start[j];
      const int64_t off = t.start[n];
      t.row = takeArray<int64_t>(a->pool, off > 0 ? off : 1, false);
      t.value = takeArray<double>(a->pool, off > 0 ? off : 1, false);
      int64_t* fill = takeArray<int64_t>(a->pool, n, false);
      for (int64_t j = 0; j < n; j++) fill[j] = t.start[j];
      for (int64_t i = 0; i < n; i++)
        for (int64_t p = a->rowStart[i] + 1; p < a->rowStart[i + 1]; p++) {
          const int64_t j = a->colIndex[p];
          t.row[fill[j]] = i;
          t.value[fill[j]] = a->closedValues[p];
          fill[j]++;
        }
      give(a->pool, fill);
      // Solution entries up to this size are treated as 0 and not entered in h.
      const double small = 1.110223024625157e-12;
      for (int64_t i = 0; i < n; i++) {
        // By symmetry, row i of A is also column i, the right-hand side wanted. col must be all
        // zero at the start of a round, which the clearing after the solve restores.
        scatterSymmetricRow(a, t, i, col);
        substitute(a, col, r, 1);
        clearSymmetricRow(a, t, i, col);
        for (int64_t k = 0; k < n; k++)
          if (std::fabs(r[k]) > small) zsmassign(h, k, i, 1, r[k]);
      }
      freeTranspose(a->pool, &t);
      give(a->pool, r);
      give(a->pool, col);
      return ZSM_OK;
    }
    if ((rc = zsminv(a, 0, missing())) != ZSM_OK) return rc;
    ZsmMatrix temp;
    zsmnew(a->context, &temp, a->type, a->storage);
    rc = zsmtie(&temp, a->factorCopy, n, n, a->type, a->storage);
    if (rc == ZSM_OK) rc = zsmmultm(&temp, a, h, 0);
    zsmdelete(&temp);
    return rc;
  }
  if (a->type == ZSM_DIAGONAL) {
    if (h->type != ZSM_GENERAL && h->type != ZSM_DIAGONAL) return ZSM_NOT_SYMMETRIC;
    if ((rc = zsmresize(h, n, n)) != ZSM_OK) return rc;
    if (zsminv(a, 0, missing()) != ZSM_OK || !a->factorCopy) return ZSM_DIAG_INVERSE;
    // factorCopy holds the inverse and values the elements, so the product is 1 up to rounding for
    // a kept pivot and 0 for a dropped one.
    for (int64_t i = 0; i < n; i++) zsmassign(h, i, i, 0, a->factorCopy[i] * a->values[i]);
    return ZSM_OK;
  }
  return ZSM_UNSUPPORTED;
}

// Gram-Schmidt on the rows, in place. A flagged row outside [lo, hi) acts as pivot, and its
// projection is taken out of the rows still flagged; flagged rows inside the interval are changed
// but do not act as pivots. Pivot v = (1, 1) and row u = (3, 1) give d = 4 / 2 = 2 and u = (1,
// -1). On return the flags of the rows outside the interval are 0.
int32_t zsmorth(ZsmMatrix* m, int16_t* flags, int64_t lo, int64_t hi, double tol) {
  int32_t rc;
  if (statusPrologue(m, &rc)) return rc;
  if (m->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (m->nRows != m->nCols) return ZSM_NOT_SQUARE;
  if (!isGenAvl(m)) return ZSM_UNSUPPORTED;
  const int64_t n = m->nRows;
  double* v = takeArray<double>(m->pool, n, false);
  double* u = takeArray<double>(m->pool, n, false);
  for (int64_t i = 0; i < n; i++) {
    if (!flags[i] || (lo <= i && i < hi)) continue;
    // Cleared before the inner loop, or the row would be projected out of itself and vanish.
    flags[i] = 0;
    zsmrow(m, i, v, 0);
    double c = 0.0;
    for (int64_t t = 0; t < n; t++) c += v[t] * v[t];
    if (c <= tol) continue;
    for (int64_t j = 0; j < n; j++) {
      if (!flags[j]) continue;
      zsmrow(m, j, u, 0);
      double d = 0.0;
      for (int64_t t = 0; t < n; t++) d += v[t] * u[t];
      d /= c;
      if (std::fabs(d) <= tol) continue;
      for (int64_t t = 0; t < n; t++) u[t] -= d * v[t];
      // Row j's stored elements become the entries of u above orthTol.
      for (ZsmNode* e = firstNode(m->rowRoots[j]); e;) {
        // The successor and the column are read before the removal, because e must not be used
        // once it has left the tree.
        ZsmNode* next = nextNode(e);
        const int64_t col = e->col;
        zsmremove(m, j, col);
        e = next;
      }
      for (int64_t t = 0; t < n; t++)
        if (std::fabs(u[t]) > m->context->orthTol) zsmassign(m, j, t, 0, u[t]);
    }
  }
  give(m->pool, u);
  give(m->pool, v);
  return ZSM_OK;
}

namespace {

// (A^-1)_ij from the selected inverse of the factored AVL a (its cached
// diagonal d and off-diagonal values z); *found cleared, and 0, when (i, j)
// is not on the factor's pattern.
double selectedAt(const ZsmMatrix* a, const double* d, const double* z, int64_t i, int64_t j, bool* found) {
  // The factor is indexed in elimination order and holds the upper triangle, so both indices are
  // mapped and then sorted for the lookup. The diagonal is kept apart and needs no search.
  const int64_t p = a->invPerm[i], q = a->invPerm[j];
  if (p == q) return d[p];
  const int64_t at = factorFind(a, p < q ? p : q, p < q ? q : p);
  if (at < 0) {
    *found = false;
    return 0.0;
  }
  return z[at];
}

}  // namespace

// Trace of A^-B for a symmetric B packed by columns, with element (r, c), r <= c, at c(c + 1)/2 +
// r. *inPattern becomes 1 only when the sum was completed; otherwise the result is missing(). The
// matrix is factored when needed, but an element off the factor's pattern ends the work, with no
// fallback to solves.
double zsmtraceinvpacked(ZsmMatrix* a, const double* b, int64_t n, int32_t* inPattern) {
  *inPattern = 0;
  if (a->type != ZSM_SYMMETRIC || a->storage != ZSM_AVL || a->nRows != n || a->stage == ZSM_STAGE_INVERTED)
    return missing();
  if (a->nStored <= 0) return missing();
  if (a->stage < ZSM_STAGE_FACTORED && zsmfact(a, 0) != ZSM_OK) return missing();
  cachedSelectedInverse(a);
  const double* d = a->inverseDiag;
  const double* z = a->inverseValues;
  // B's elements in the order a closed symmetric AVL copy of it holds them
  // (row r, its columns from r on ascending; the diagonal always, the
  // others when not 0), so that the sum is zsmtraceinvAB's of that copy:
  // bucketed by r in two passes along the packed rows.
  std::vector<int64_t> start((size_t)n + 1, 0);
  for (int64_t c = 0, e = 0; c < n; c++)
    for (int64_t r = 0; r <= c; r++, e++)
      if (b[e] != 0 || r == c) start[(size_t)r + 1]++;
  // Counts were filed one place up, so the running sums turn them into row offsets. For n = 2 and
  // b = (5, 0, 7) the zero pair is dropped and start ends as 0, 1, 2.
  for (int64_t r = 0; r < n; r++) start[(size_t)r + 1] += start[(size_t)r];
  std::vector<int64_t> column((size_t)start[(size_t)n]), next(start.begin(), start.end() - 1);
  std::vector<double> value((size_t)start[(size_t)n]);
  for (int64_t c = 0, e = 0; c < n; c++)
    for (int64_t r = 0; r <= c; r++, e++)
      if (b[e] != 0 || r == c) {
        const int64_t at = next[(size_t)r]++;
        column[(size_t)at] = c;
        value[(size_t)at] = b[e];
      }
  bool found = true;
  double sum = 0.0;
  for (int64_t r = 0; r < n && found; r++)
    for (int64_t k = start[(size_t)r]; k < start[(size_t)r + 1] && found; k++) {
      const int64_t c = column[(size_t)k];
      const double g = selectedAt(a, d, z, r, c, &found);
      // An off-diagonal pair stands for both (r, c) and (c, r), hence the 2: an inverse entry of
      // 0.5 and a value of 3 add 3.
      sum += (r == c ? 1.0 : 2.0) * g * value[(size_t)k];
    }
  if (!found) return missing();
  *inPattern = 1;
  return sum;
}

// Sums over the rows and columns of B from start on; a negative start counts as 0. missing()
// reports unusable input or a failed step, while one empty matrix beside an otherwise acceptable
// one gives 0. A sparse A first tries the selected inverse and turns to one solve per row when B
// has an element off the factor's pattern.
double zsmtraceinvAB(ZsmMatrix* a, ZsmMatrix* b, int64_t start) {
  const double miss = missing();
  if (a->type == ZSM_NONE || b->type == ZSM_NONE) return miss;
  if (a->type != ZSM_SYMMETRIC && a->type != ZSM_DIAGONAL) return miss;
  if (a->nRows != a->nCols || b->nRows != a->nRows || a->stage == ZSM_STAGE_INVERTED) return miss;
  if (a->stage == ZSM_STAGE_OPEN || b->stage == ZSM_STAGE_OPEN) return miss;
  if (a->nStored <= 0 && b->nStored <= 0) return miss;
  const int64_t n = a->nRows;
  if (start < 0) start = 0;
  if (a->nStored <= 0) return 0.0;
  if (a->stage < ZSM_STAGE_FACTORED && zsmfact(a, 0) != ZSM_OK) return miss;
  if (isDense(a) && !a->factorCopy) return miss;
  // B's rows are read as the row extract reads them: a symmetric AVL B must
  // still be in assembled order.
  if (isSymAvl(b) && b->stage > ZSM_STAGE_ORDERED) return miss;
  if (b->type != ZSM_GENERAL && b->type != ZSM_SYMMETRIC && b->type != ZSM_DIAGONAL) return miss;
  if (b->nStored <= 0) return 0.0;
  double sum = 0.0;
  if (a->type == ZSM_DIAGONAL) {
    for (int64_t i = start; i < n && i < b->nCols; i++) {
      const double f = a->factorCopy[i];
      // The factor holds square roots, so the term is B_ii over f squared; a dropped pivot adds
      // nothing.
      if (f > 0) {
        const double bii = zsmget(b, i, i);
        if (std::isnan(bii)) return miss;
        sum += bii / (f * f);
      }
    }
    return sum;
  }
  if (a->storage == ZSM_AVL) {
    // Sum of (A^-)_ij B_ij over B's stored entries when they all lie on the
    // factor's pattern.
    cachedSelectedInverse(a);
    const double* d = a->inverseDiag;
    const double* z = a->inverseValues;
    bool inPattern = true;
    auto inv = [&](int64_t i, int64_t j, bool* found) -> double { return selectedAt(a, d, z, i, j, found); };
    if (isSymAvl(b)) {
      for (int64_t i = start; i < n && inPattern; i++)
        for (int64_t p = b->rowStart[i]; p < b->rowStart[i + 1] && inPattern; p++) {
          const int64_t j = b->colIndex[p];
          if (j < start) continue;
          const double v = b->closedValues[p];
          const double g = inv(i, j, &inPattern);
          sum += (i == j ? 1.0 : 2.0) * g * v;
        }
    } else if (b->type == ZSM_DIAGONAL) {
      for (int64_t i = start; i < n; i++) sum += d[a->invPerm[i]] * b->values[i];
    } else if (isGenAvl(b)) {
      for (int64_t i = start; i < n && inPattern; i++)
        for (ZsmNode* e = firstNode(b->rowRoots[i]); e && inPattern; e = nextNode(e))
          if (e->col >= start) sum += inv(i, e->col, &inPattern) * e->value;
    } else {
      // The layouts left are dense, and they go to the solves below.
      inPattern = false;
    }
    if (inPattern) return sum;
    // The partial sum broke off at the first position off the pattern and cannot be completed, so
    // the solves start again from 0.
    sum = 0.0;
  }
  // One solve per row of B that holds entries from column start on.
  double* p = takeArray<double>(a->pool, n);
  double* q = takeArray<double>(a->pool, n, false);
  Transpose t;
  const bool symAvl = isSymAvl(b);
  if (symAvl) transposeUpper(b, a->pool, &t);
  double result = 0.0;
  bool failed = false;
  for (int64_t i = start; i < n && !failed; i++) {
    bool any = false;
    if (symAvl) {
      // p must be all zero here; the clearing at the end of the round restores that. The loop
      // after it wipes the elements mirrored from rows before start, which lie outside the range
      // of the trace.
      scatterSymmetricRow(b, t, i, p);
      for (int64_t r = t.start[i]; r < t.start[i + 1]; r++)
        if (t.row[r] < start) p[t.row[r]] = 0.0;
      for (int64_t r = b->rowStart[i]; r < b->rowStart[i + 1] && !any; r++) any = b->closedValues[r] != 0.0;
      for (int64_t r = t.start[i]; r < t.start[i + 1] && !any; r++)
        any = t.row[r] >= start && t.value[r] != 0.0;
    } else {
      if (isGenAvl(b) && !b->rowRoots[i]) continue;  // an empty row adds nothing
      // zsmrow clears the whole row first.
      if (zsmrow(b, i, p, start) != ZSM_OK) {
        failed = true;
        break;
      }
      for (int64_t j = start; j < n && !any; j++) any = p[j] != 0.0;
    }
    // With row i of B as right-hand side, component i of the solution is the diagonal element (i,
    // i) of A^-B', and these add up to the trace because A^- is symmetric. A row without nonzero
    // elements needs no solve.
    if (any) {
      if (a->storage == ZSM_AVL) {
        substitute(a, p, q, 1);
      } else if (zsminvmultv(a, p, q, 1) != ZSM_OK) {
        failed = true;
        break;
      }
      result += q[i];
    }
    if (symAvl) clearSymmetricRow(b, t, i, p);
  }
  if (symAvl) freeTranspose(a->pool, &t);
  give(a->pool, q);
  give(a->pool, p);
  return failed ? miss : result;
}
}
