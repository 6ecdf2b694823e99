// Updates of a symmetric matrix (scaled sums, outer products, diagonal blocks)
// and the traces of a matrix and of a product of two.
#include <cstddef>

#include "zsm_internal.h"

using namespace zsm;

namespace {

// Reads one element of a general matrix under either storage. In AVL storage row i is a tree keyed
// by column, and a position with no node counts as 0.0, so callers can multiply without testing
// for presence.
double genAt(ZsmMatrix* b, int64_t i, int64_t j) {
  if (b->storage == ZSM_AVL) {
    ZsmNode* e = static_cast<ZsmNode*>(zavl_find_lng(b->rowRoots[i], &j, offsetof(ZsmNode, col), 0));
    return e ? e->value : 0.0;
  }
  return genDense(b, i, j);
}

}  // namespace

extern "C" {

// Adds x times b to a, both symmetric AVL matrices of equal order, with a still open. A zero x
// returns before the checks, so mismatched arguments go unreported in that case.
int32_t zsmAddSS(ZsmMatrix* a, ZsmMatrix* b, double x) {
  if (x == 0.0) return ZSM_OK;
  if (a->type != ZSM_SYMMETRIC || b->type != ZSM_SYMMETRIC) return ZSM_NOT_SYMMETRIC;
  if (a->stage > ZSM_STAGE_OPEN) return ZSM_CLOSED;
  if (a->nRows != b->nRows) return ZSM_ORDER_MISMATCH;
  if (a->storage != ZSM_AVL || b->storage != ZSM_AVL) return ZSM_NOT_AVL;
  // The loop below reads the closed row arrays, so an open b is closed here. The caller's b stays
  // closed afterwards.
  if (b->stage == ZSM_STAGE_OPEN) {
    const int32_t rc = zsmclose(b, missing());
    if (rc != ZSM_OK) return rc;
  }
  for (int64_t i = 0; i < b->nRows; i++)
    for (int64_t p = b->rowStart[i]; p < b->rowStart[i + 1]; p++) {
      const int64_t j = b->colIndex[p];
      double v = b->closedValues[p];
      if (x != 1.0) v *= x;
      // The smaller index goes in as the row, so a stored pair (5,2) is added at (2,5). Mode 1
      // accumulates onto what a already holds.
      zsmassign(a, i < j ? i : j, i < j ? j : i, 1, v);
    }
  return ZSM_OK;
}

// Adds s times the outer product of v with itself to a symmetric a, visiting only pairs with i <=
// j. With idx, element i of v belongs to row idx[i] of a; without it, to row i. An a with nothing
// stored is left alone and reported as ZSM_OK.
int32_t zsmzscp(ZsmMatrix* a, const double* v, const int64_t* idx, int64_t n, double s) {
  if (a->nStored <= 0) return ZSM_OK;
  if (n > a->nRows) return ZSM_BAD_INDEX;
  if (a->type != ZSM_SYMMETRIC) return ZSM_UNSUPPORTED;
  if (a->storage == ZSM_AVL && a->stage > ZSM_STAGE_OPEN) return ZSM_CLOSED;
  if (idx) {
    for (int64_t i = 0; i < n; i++)
      for (int64_t j = i; j < n; j++) {
        double p = v[j] * v[i];
        if (s != 1.0) p *= s;
        // idx need not be ascending, so each mapped pair is put in row <= column order before the
        // assignment.
        const int64_t r = idx[i] < idx[j] ? idx[i] : idx[j], c = idx[i] < idx[j] ? idx[j] : idx[i];
        const int32_t rc = zsmassign(a, r, c, 1, p);
        // The first failure ends the update here, and products already added stay in a.
        if (rc != ZSM_OK) return rc;
      }
    return ZSM_OK;
  }
  // Zero elements are skipped, so they cause no assignments. With v = {2, 0, 3} and s = 0.5 only
  // three are made: 2 at (0,0), 3 at (0,2) and 4.5 at (2,2). A failure is held until its row is
  // finished, then the first code is returned.
  for (int64_t i = 0; i < n; i++) {
    if (v[i] == 0.0) continue;
    int32_t failed = ZSM_OK;
    for (int64_t j = i; j < n; j++) {
      if (v[j] == 0.0) continue;
      double p = v[j] * v[i];
      if (s != 1.0) p *= s;
      const int32_t rc = zsmassign(a, i, j, 1, p);
      if (rc != ZSM_OK && failed == ZSM_OK) failed = rc;
    }
    if (failed != ZSM_OK) return failed;
  }
  return ZSM_OK;
}

// Adds s times b to the diagonal block of a that begins at start. When c is given, it receives
// that block as it was before the addition, so the copy has to come first in each branch. A NaN
// tol selects the context's drop tolerance.
int32_t zsmAddGinv(ZsmMatrix* a, ZsmMatrix* b, ZsmMatrix* c, int64_t start, double s, double tol) {
  if (a->nStored <= 0) return ZSM_OK;
  if (std::isnan(tol)) tol = a->context->dropTol;
  const int64_t m = b->nRows;
  // Walks b in whichever form it is held and hands each scaled element to put in block coordinates
  // with row <= column; the caller's put adds start and knows a's storage. An unsupported b is
  // refused before the first put, so a is still unchanged then.
  auto addB = [&](auto&& put) -> int32_t {
    if (isSymAvl(b)) {
      for (int64_t i = 0; i < m; i++)
        for (int64_t p = b->rowStart[i]; p < b->rowStart[i + 1]; p++) {
          const int64_t j = b->colIndex[p];
          put(i < j ? i : j, i < j ? j : i, s * b->closedValues[p]);
        }
      return ZSM_OK;
    }
    if (b->type == ZSM_SYMMETRIC && isDense(b)) {
      for (int64_t i = 0; i < m; i++)
        for (int64_t j = i; j < m; j++) {
          const double v = b->values[packedAt(b->storage, m, i, j)];
          // The tolerance is compared with the element before scaling: with tol = 0.1 and s = 10,
          // an element of 0.05 is dropped although it would have added 0.5. The AVL walk above
          // applies no tolerance.
          if (std::fabs(v) > tol) put(i, j, s * v);
        }
      return ZSM_OK;
    }
    if (b->type == ZSM_DIAGONAL) {
      for (int64_t i = 0; i < m; i++)
        if (std::fabs(b->values[i]) > tol) put(i, i, s * b->values[i]);
      return ZSM_OK;
    }
    return ZSM_UNSUPPORTED;
  };
  if (a->type == ZSM_SYMMETRIC) {
    // For a symmetric a the block must reach the last row: order 10 and start 6 require b to have
    // order 4.
    if (m != a->nRows - start) return ZSM_ORDER_MISMATCH;
    if (a->storage == ZSM_AVL) {
      if (a->stage > ZSM_STAGE_OPEN) return ZSM_CLOSED;
      if (b->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
      if (c) {
        int32_t rc = zsmresize(c, m, m);
        if (rc != ZSM_OK) return rc;
        // a is still open, so its old block is read from the row trees rather than the closed
        // arrays. Indices shift by start: with start 6, element (7,9) lands at (1,3) of c.
        for (int64_t i = start; i < a->nRows; i++)
          for (ZsmNode* e = firstNode(a->openRowRoots[i]); e; e = nextNode(e))
            if (e->col >= start) zsmassign(c, i - start, e->col - start, 1, e->value);
        zsmclose(c, missing());
      }
      const int32_t rc = addB([&](int64_t i, int64_t j, double v) { zsmassign(a, start + i, start + j, 1, v); });
      if (rc != ZSM_OK) return rc;
      // Success leaves a closed, so a further addition through this branch needs it open again.
      return zsmclose(a, missing());
    }
    if (isDense(a)) {
      if (c) {
        const int32_t rc = zsmresize(c, m, m);
        if (rc != ZSM_OK && a->storage == ZSM_BY_ROWS) return rc;
        for (int64_t i = 0; i < m; i++)
          for (int64_t j = i; j < m; j++)
            zsmassign(c, i, j, 1, a->values[packedAt(a->storage, a->nRows, start + i, start + j)]);
      }
      const int64_t n = a->nRows;
      const int32_t rc = addB([&](int64_t i, int64_t j, double v) {
        a->values[packedAt(a->storage, n, start + i, start + j)] += v;
      });
      if (rc != ZSM_OK) return rc;
      // The stored numbers have changed, so results derived from the old ones, rank and log
      // determinant included, are reset.
      valuesChanged(a);
      a->rank = 0;
      a->logDet = missing();
      return ZSM_OK;
    }
    return ZSM_OK;
  }
  // Two diagonals are added elementwise without applying tol. The block may end before the last
  // row of a, and c is not resized here, unlike in the symmetric branches.
  if (a->type == ZSM_DIAGONAL && b->type == ZSM_DIAGONAL) {
    if (start + m > a->nRows) return ZSM_ORDER_MISMATCH;
    if (c)
      for (int64_t i = 0; i < m; i++) zsmassign(c, i, i, 0, a->values[start + i]);
    for (int64_t i = 0; i < m; i++) a->values[start + i] += s * b->values[i];
    valuesChanged(a);
    a->rank = 0;
    a->logDet = missing();
    return ZSM_OK;
  }
  return ZSM_UNSUPPORTED;
}

// Forms a + s * b in c. With c == a the sum is made in place and a must still be open; otherwise a
// and b must both be closed, and a is converted into c before b is added. If that addition fails,
// c has already been overwritten.
int32_t zsmvaxpy(ZsmMatrix* c, ZsmMatrix* a, ZsmMatrix* b, double s, double tol) {
  if (c == a) {
    if (a->stage == ZSM_STAGE_OPEN) return zsmAddGinv(a, b, nullptr, 0, s, tol);
    return ZSM_CLOSED;
  }
  if (a->type == ZSM_NONE || b->type == ZSM_NONE || c->type == ZSM_NONE) return ZSM_NO_TYPE;
  if (a->stage == ZSM_STAGE_OPEN || b->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (a->nRows != b->nRows || a->nCols != b->nCols) return ZSM_ORDER_MISMATCH;
  const int32_t rc = zsmconvert(a, c, 1);
  if (rc != ZSM_OK) return rc;
  return zsmAddGinv(c, b, nullptr, 0, s, tol);
}

// Overwrites the block of a at s, of b's order, with b plus the block of c at t. The old values of
// a play no part in the result.
int32_t zsmUpdateGinv(ZsmMatrix* a, ZsmMatrix* b, ZsmMatrix* c, int64_t s, int64_t t) {
  if (a->nStored <= 0) return ZSM_OK;
  if (a->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (a->type != ZSM_SYMMETRIC || b->type != ZSM_SYMMETRIC || c->type != ZSM_SYMMETRIC) return ZSM_NOT_SYMMETRIC;
  const int64_t m = b->nRows;
  if (a->storage == ZSM_AVL) {
    if (c->storage != ZSM_AVL) return ZSM_UNSUPPORTED;
    // Only positions already in a's pattern are refilled; elements of b or c elsewhere have no
    // effect. With s = 4, an entry at row 6, column 5 gives i = 1, j = 2 and becomes c(t+1,t+2) +
    // b(1,2).
    for (int64_t r = s; r < s + m && r < a->nRows; r++)
      for (int64_t p = a->rowStart[r]; p < a->rowStart[r + 1]; p++) {
        const int64_t col = a->colIndex[p];
        if (col < s || col >= s + m) continue;
        const int64_t i = r - s < col - s ? r - s : col - s, j = r - s < col - s ? col - s : r - s;
        a->closedValues[p] = symElement(c, t + i, t + j) + symElement(b, i, j);
      }
    // The pattern is untouched, so the symbolic stage still holds, while a numeric factor of the
    // old values does not.
    if (a->stage == ZSM_STAGE_FACTORED) a->stage = ZSM_STAGE_SYMBOLIC;
    dropSelectedInverse(a);
    a->rank = 0;
    a->logDet = missing();
    return ZSM_OK;
  }
  if (!isDense(a) || b->storage != a->storage || c->storage != a->storage) return ZSM_UNSUPPORTED;
  // Only the leading block is served: the packed branches have no meaning for another start.
  if (s != 0) return ZSM_UNSUPPORTED;
  const int64_t n = a->nRows;
  // A packed offset depends on the order of its matrix, so each of the three is addressed with its
  // own order.
  for (int64_t i = 0; i < m && i < n; i++)
    for (int64_t j = i; j < m && j < n; j++)
      a->values[packedAt(a->storage, n, i, j)] =
          b->values[packedAt(b->storage, m, i, j)] + c->values[packedAt(c->storage, c->nRows, t + i, t + j)];
  valuesChanged(a);
  a->rank = 0;
  a->logDet = missing();
  return ZSM_OK;
}

// Sums the diagonal, up to the shorter side for a general matrix. An empty, untyped or still open
// matrix gives the missing value, not zero.
double zsmtrace(ZsmMatrix* m) {
  if (m->nStored <= 0 || m->type == ZSM_NONE || m->stage == ZSM_STAGE_OPEN) return missing();
  const int64_t lim = m->nRows < m->nCols ? m->nRows : m->nCols, n = m->nRows;
  double s = 0.0;
  if (m->type == ZSM_GENERAL) {
    if (m->storage != ZSM_AVL && !isDense(m)) return missing();
    for (int64_t i = 0; i < lim; i++) s += genAt(m, i, i);
    return s;
  }
  if (m->type == ZSM_SYMMETRIC) {
    if (m->storage == ZSM_AVL) {
      // Relies on the diagonal being the first stored entry of each closed row, which also means
      // no row may be empty.
      for (int64_t i = 0; i < n; i++) s += m->closedValues[m->rowStart[i]];
      return s;
    }
    if (!isDense(m)) return missing();
    for (int64_t i = 0; i < n; i++) s += m->values[packedAt(m->storage, n, i, i)];
    return s;
  }
  if (m->type == ZSM_DIAGONAL) {
    for (int64_t i = 0; i < n; i++) s += m->values[i];
    return s;
  }
  return missing();
}

// Computes the trace of a * b as the sum of a(i,k) * b(k,i), without forming the product. Both
// operands empty gives missing, while one empty operand of matching inner dimension gives 0.0.
double zsmtraceAB(ZsmMatrix* a, ZsmMatrix* b) {
  const double miss = missing();
  if (a->nStored <= 0 && b->nStored <= 0) return miss;
  if (a->type == ZSM_NONE || b->type == ZSM_NONE || a->stage == ZSM_STAGE_OPEN || b->stage == ZSM_STAGE_OPEN)
    return miss;
  if (a->nCols != b->nRows) return miss;
  if (a->nStored <= 0 || b->nStored <= 0) return 0.0;
  const int64_t m = a->nRows < b->nCols ? a->nRows : b->nCols;
  const int64_t n = a->nRows;
  double s = 0.0;
  if (a->type == ZSM_GENERAL) {
    if (b->type != ZSM_GENERAL) return miss;
    if (a->storage == ZSM_AVL) {
      for (int64_t i = 0; i < m; i++)
        for (ZsmNode* e = firstNode(a->rowRoots[i]); e; e = nextNode(e)) s += e->value * genAt(b, e->col, i);
      return s;
    }
    if (!isDense(a)) return 0.0;
    if (b->storage == ZSM_AVL) {
      for (int64_t k = 0; k < b->nRows; k++)
        for (ZsmNode* e = firstNode(b->rowRoots[k]); e; e = nextNode(e)) {
          // Stopping here, rather than skipping the node, depends on the tree being walked in
          // ascending column order.
          if (e->col >= m) break;
          s += genDense(a, e->col, k) * e->value;
        }
      return s;
    }
    if (!isDense(b)) return 0.0;
    for (int64_t i = 0; i < m; i++)
      for (int64_t k = 0; k < a->nCols; k++) s += genDense(a, i, k) * genDense(b, k, i);
    return s;
  }
  if (a->type == ZSM_SYMMETRIC) {
    if (a->storage == ZSM_AVL) {
      if (b->type == ZSM_GENERAL) {
        for (int64_t i = 0; i < n; i++)
          for (int64_t p = a->rowStart[i]; p < a->rowStart[i + 1]; p++) {
            const int64_t j = a->colIndex[p];
            const double v = a->closedValues[p];
            // One stored entry stands for both a(i,j) and a(j,i), so an off-diagonal one
            // contributes twice, against b(j,i) and b(i,j). Each is bounded by m separately, since
            // b may have fewer columns than a has rows.
            if (i < m) s += v * genAt(b, j, i);
            if (j != i && j < m) s += v * genAt(b, i, j);
          }
        return s;
      }
      if (b->type == ZSM_DIAGONAL) {
        for (int64_t i = 0; i < n; i++) s += a->closedValues[a->rowStart[i]] * b->values[i];
        return s;
      }
      if (b->type != ZSM_SYMMETRIC) return miss;
      // Both are read row by row in assembled order.
      if (a->stage > ZSM_STAGE_ORDERED) return miss;
      if (b->storage == ZSM_AVL) {
        if (b->stage > ZSM_STAGE_ORDERED) return miss;
        // w holds one row of b spread out by column, so each entry of a finds its partner
        // directly. It must be zero at the start of each row, which needs a zeroed array from
        // takeArray and the clearing loop below; that loop resets only the columns just written.
        double* w = takeArray<double>(a->pool, b->nCols);
        for (int64_t i = 0; i < n; i++) {
          for (int64_t p = b->rowStart[i]; p < b->rowStart[i + 1]; p++) w[b->colIndex[p]] = b->closedValues[p];
          for (int64_t p = a->rowStart[i]; p < a->rowStart[i + 1]; p++) {
            const int64_t j = a->colIndex[p];
            const double bv = w[j];
            // Off-diagonal entries are stored once but occur twice in the sum: 3 in a and 4 in b
            // at (1,2) add 24, while 2 and 5 on the diagonal add 10.
            if (bv != 0.0) s += (j == i ? 1.0 : 2.0) * a->closedValues[p] * bv;
          }
          for (int64_t p = b->rowStart[i]; p < b->rowStart[i + 1]; p++) w[b->colIndex[p]] = 0.0;
        }
        give(a->pool, w);
        return s;
      }
      if (!isDense(b)) return miss;
      for (int64_t i = 0; i < n; i++)
        for (int64_t p = a->rowStart[i]; p < a->rowStart[i + 1]; p++) {
          const int64_t j = a->colIndex[p];
          s += (j == i ? 1.0 : 2.0) * a->closedValues[p] * b->values[packedAt(b->storage, n, i, j)];
        }
      return s;
    }
    if (!isDense(a)) return 0.0;
    if (b->type == ZSM_SYMMETRIC) {
      if (b->storage == ZSM_AVL) {
        if (b->stage > ZSM_STAGE_ORDERED) return miss;
        for (int64_t i = 0; i < n; i++)
          for (int64_t p = b->rowStart[i]; p < b->rowStart[i + 1]; p++) {
            const int64_t j = b->colIndex[p];
            s += (i < j ? 2.0 : 1.0) * b->closedValues[p] * a->values[packedAt(a->storage, n, i, j)];
          }
        return s;
      }
      if (b->storage != a->storage) return 0.0;
      for (int64_t i = 0; i < n; i++)
        for (int64_t j = i; j < n; j++) {
          // Equal storage and equal order let a single offset address both matrices.
          const int64_t at = packedAt(a->storage, n, i, j);
          s += (i == j ? 1.0 : 2.0) * a->values[at] * b->values[at];
        }
      return s;
    }
    if (b->type == ZSM_DIAGONAL) {
      for (int64_t i = 0; i < n; i++) s += b->values[i] * a->values[packedAt(a->storage, n, i, i)];
      return s;
    }
    if (a->storage == ZSM_BY_COLUMNS) return miss;
    if (b->type != ZSM_GENERAL) return 0.0;
    if (b->storage != ZSM_AVL && !isDense(b)) return 0.0;
    for (int64_t i = 0; i < m; i++)
      for (int64_t k = 0; k < n; k++) s += a->values[packedAt(a->storage, n, i, k)] * genAt(b, k, i);
    return s;
  }
  // A diagonal a needs only b's diagonal, which zsmdiag extracts into d; its bounds are inclusive,
  // hence lim - 1. The array comes from b's pool and goes back there on failure as well.
  if (a->type == ZSM_DIAGONAL) {
    const int64_t lim = b->nRows < b->nCols ? b->nRows : b->nCols;
    if (lim <= 0) return 0.0;
    double* d = takeArray<double>(b->pool, lim);
    if (zsmdiag(b, d, 0, lim - 1) != ZSM_OK) {
      give(b->pool, d);
      return miss;
    }
    for (int64_t i = 0; i < lim && i < n; i++) s += a->values[i] * d[i];
    give(b->pool, d);
    return s;
  }
  return miss;
}
}
