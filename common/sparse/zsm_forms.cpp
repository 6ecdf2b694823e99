// Quadratic and bilinear forms with a matrix or its generalized inverse.
#include <vector>

#include "zsm_internal.h"

using namespace zsm;

namespace {

// Four separate sums are joined at the end, and leftover elements go to s0: elements 4 and 5 for n
// = 6. Regrouping the additions would change the last bits of the forms built on this.
inline double dot(const double* a, const double* b, int64_t n) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < n; i++) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

// Factored without a copy means that the factor has replaced the values; the inverse forms below
// refuse such a matrix.
inline bool needsCopy(const ZsmMatrix* a) {
  return isDense(a) && a->stage >= ZSM_STAGE_FACTORED && !a->factorCopy;
}

// Y = A_w X over the window c0.., L wide, for a symmetric or diagonal A read
// from its stored triangle (every stage of AVL storage).
void windowProduct(ZsmMatrix* a, const double* x, double* y, int64_t nvec, int64_t c0, int64_t L) {
  // x and y hold only the window, so element 0 of a vector belongs to row c0. With c0 = 1, a
  // stored (1, 2) = 5 adds 5 * x[1] to y[0] and 5 * x[0] to y[1].
  const int64_t n = a->nRows, c1 = c0 + L - 1;
  std::memset(y, 0, (size_t)(nvec * L) * sizeof(double));
  // A stored element also stands for its mirror image; the test r != c keeps a diagonal element
  // from counting twice.
  auto pair = [&](int64_t r, int64_t c, double v) {
    if (r < c0 || r > c1 || c < c0 || c > c1) return;
    for (int64_t l = 0; l < nvec; l++) {
      const double* xl = x + l * L;
      double* yl = y + l * L;
      yl[r - c0] += v * xl[c - c0];
      if (r != c) yl[c - c0] += v * xl[r - c0];
    }
  };
  if (a->type == ZSM_DIAGONAL) {
    for (int64_t r = c0; r <= c1; r++) pair(r, r, a->values[r]);
  } else if (a->storage == ZSM_AVL) {
    // Once the matrix is reordered, columns need not ascend within a row and a pair may be filed
    // under its larger index. No row can then be left early, and the outer loop has to visit all
    // rows, not just those of the window.
    const bool ascending = a->stage <= ZSM_STAGE_ORDERED;
    for (int64_t i = 0; i < n; i++)
      for (int64_t p = a->rowStart[i]; p < a->rowStart[i + 1]; p++) {
        const int64_t j = a->colIndex[p];
        if (ascending && j > c1) break;
        pair(i, j, a->closedValues[p]);
      }
  } else {
    for (int64_t i = c0; i <= c1; i++)
      for (int64_t j = i; j <= c1; j++) pair(i, j, a->values[packedAt(a->storage, n, i, j)]);
  }
}

// The rows of a general dense B as one row-major block (B itself when by rows).
const double* rowsOf(ZsmMatrix* b, MemPool* pool, double** owned) {
  *owned = nullptr;
  // With one row both layouts coincide. owned stays null when b->values itself is returned; the
  // caller gives back owned, never the returned pointer.
  if (b->storage == ZSM_BY_ROWS || b->nRows == 1) return b->values;
  double* w = takeArray<double>(pool, b->nRows * b->nCols, false);
  for (int64_t i = 0; i < b->nRows; i++)
    for (int64_t j = 0; j < b->nCols; j++) w[i * b->nCols + j] = b->values[i + j * b->nRows];
  *owned = w;
  return w;
}

// The columns of a general AVL matrix: for every column the rows holding it.
struct Columns {
  std::vector<int64_t> start, row;
  std::vector<double> value;
  // Counts go in one slot above their column, so that running sums turn them into starts. Rows {0,
  // 2} and {2} of a 2 x 3 matrix give the counts 0, 1, 0, 2, the starts 0, 1, 1, 3 and row = 0, 0,
  // 1. Rows ascend within a column.
  void build(ZsmMatrix* b) {
    start.assign((size_t)b->nCols + 1, 0);
    for (int64_t i = 0; i < b->nRows; i++)
      for (ZsmNode* e = firstNode(b->rowRoots[i]); e; e = nextNode(e)) start[e->col + 1]++;
    for (int64_t j = 0; j < b->nCols; j++) start[j + 1] += start[j];
    row.resize((size_t)start[b->nCols]);
    value.resize(row.size());
    std::vector<int64_t> fill(start.begin(), start.end() - 1);
    for (int64_t i = 0; i < b->nRows; i++)
      for (ZsmNode* e = firstNode(b->rowRoots[i]); e; e = nextNode(e)) {
        row[fill[e->col]] = i;
        value[fill[e->col]] = e->value;
        fill[e->col]++;
      }
  }
};

// C = B A B' for a general AVL B and a symmetric AVL A: W = B A row by row,
// then C = W B' through the columns of B; forms above dropTol are added.
void sparseQuad(ZsmMatrix* a, ZsmMatrix* b, ZsmMatrix* c) {
  const int64_t n = a->nRows, m = b->nRows;
  const double drop = a->context->dropTol;
  // The full rows of A from its stored pairs, in whatever row they are filed.
  std::vector<int64_t> fs((size_t)n + 1, 0);
  for (int64_t i = 0; i < n; i++)
    for (int64_t p = a->rowStart[i]; p < a->rowStart[i + 1]; p++) {
      const int64_t j = a->colIndex[p];
      // An off-diagonal pair counts in both of its rows and a diagonal element once, so that a
      // full row of A can later be read in one run.
      fs[i + 1]++;
      if (j != i) fs[j + 1]++;
    }
  for (int64_t i = 0; i < n; i++) fs[i + 1] += fs[i];
  std::vector<int64_t> fc((size_t)fs[n]);
  std::vector<double> fv((size_t)fs[n]);
  {
    std::vector<int64_t> fill(fs.begin(), fs.end() - 1);
    for (int64_t i = 0; i < n; i++)
      for (int64_t p = a->rowStart[i]; p < a->rowStart[i + 1]; p++) {
        const int64_t j = a->colIndex[p];
        fc[fill[i]] = j;
        fv[fill[i]++] = a->closedValues[p];
        if (j != i) {
          fc[fill[j]] = i;
          fv[fill[j]++] = a->closedValues[p];
        }
      }
  }
  Columns bc;
  bc.build(b);
  std::vector<double> w((size_t)n, 0.0), s((size_t)m, 0.0);
  std::vector<char> wOn((size_t)n, 0), sOn((size_t)m, 0);
  std::vector<int64_t> wCols, sRows;
  // If row i of B holds only a 2 in column 0 and A = [[4, 1], [1, 3]], then w is (8, 2) and the
  // element (i, i) of C gains 8 * 2 = 16.
  for (int64_t i = 0; i < m; i++) {
    wCols.clear();
    for (ZsmNode* e = firstNode(b->rowRoots[i]); e; e = nextNode(e))
      for (int64_t p = fs[e->col]; p < fs[e->col + 1]; p++) {
        const int64_t t = fc[p];
        // The flag, not the value, tells whether t is listed: a sum can cancel to zero, and t
        // would then be listed twice.
        if (!wOn[t]) {
          wOn[t] = 1;
          wCols.push_back(t);
        }
        w[t] += e->value * fv[p];
      }
    sRows.clear();
    for (int64_t t : wCols) {
      const double wt = w[t];
      for (int64_t p = bc.start[t]; p < bc.start[t + 1]; p++) {
        const int64_t j = bc.row[p];
        if (j < i) continue;
        if (!sOn[j]) {
          sOn[j] = 1;
          sRows.push_back(j);
        }
        s[j] += wt * bc.value[p];
      }
      // Resetting only the touched entries keeps the cost of a row tied to its fill, not to n.
      w[t] = 0.0;
      wOn[t] = 0;
    }
    for (int64_t j : sRows) {
      if (std::fabs(s[j]) > drop) zsmassign(c, i, j, 1, s[j]);
      s[j] = 0.0;
      sOn[j] = 0;
    }
  }
}

}  // namespace

extern "C" {

// Computes X'AX with A cut to rows and columns c0..c1, each of the nvec vectors holding L = c1 -
// c0 + 1 elements. A general A fills nvec * nvec values of q, a symmetric or diagonal one a packed
// triangle of nvec * (nvec + 1) / 2.
int32_t zsmquadv(ZsmMatrix* a, const double* x, double* q, int64_t nvec, int64_t c0, int64_t c1) {
  if (a->nStored <= 0) return ZSM_OK;
  if (a->type == ZSM_NONE) return ZSM_NO_TYPE;
  if (a->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (a->nRows != a->nCols) return ZSM_NOT_SQUARE;
  const int64_t L = c1 - c0 + 1;
  if (L <= 0 || L > a->nRows || c0 < 0 || c0 + L > a->nRows) return ZSM_ORDER_MISMATCH;
  if (a->type != ZSM_GENERAL && a->type != ZSM_SYMMETRIC && a->type != ZSM_DIAGONAL) return ZSM_UNSUPPORTED;
  if (a->type != ZSM_DIAGONAL && a->storage != ZSM_AVL && !isDense(a)) return ZSM_UNSUPPORTED;
  double* y = takeArray<double>(a->pool, nvec * L, false);
  if (a->type == ZSM_GENERAL) {
    // Y = A_w X, then q(k, l) = x_k' y_l, full array.
    std::memset(y, 0, (size_t)(nvec * L) * sizeof(double));
    for (int64_t l = 0; l < nvec; l++)
      for (int64_t r = c0; r <= c1; r++) {
        double s = 0.0;
        if (a->storage == ZSM_AVL) {
          for (ZsmNode* e = firstNode(a->rowRoots[r]); e; e = nextNode(e))
            if (e->col >= c0 && e->col <= c1) s += e->value * x[l * L + e->col - c0];
        } else {
          for (int64_t c = c0; c <= c1; c++) s += genDense(a, r, c) * x[l * L + c - c0];
        }
        y[l * L + r - c0] = s;
      }
    for (int64_t k = 0; k < nvec; k++)
      for (int64_t l = 0; l < nvec; l++) {
        const double v = dot(x + k * L, y + l * L, L);
        // The two placements are transposes of each other, which matters because a general A need
        // not be symmetric. With nvec = 3, x_0'Ax_2 goes to q[2] for A by columns and to q[6]
        // otherwise.
        if (a->storage == ZSM_BY_COLUMNS)
          q[l + k * nvec] = v;
        else
          q[k + l * nvec] = v;
      }
  } else {
    windowProduct(a, x, y, nvec, c0, L);
    // The form of vectors k <= l sits at l * (l + 1) / 2 + k, so the pair (1, 2) is at 4.
    for (int64_t l = 0; l < nvec; l++)
      for (int64_t k = 0; k <= l; k++) q[l * (l + 1) / 2 + k] = dot(x + k * L, y + l * L, L);
  }
  give(a->pool, y);
  return ZSM_OK;
}

// Computes C = B A B' by a method that depends on how B is held: dense rows go to zsmquadv as
// vectors, AVL rows through sparse or dense products, and a diagonal B just scales the elements of
// A. With accumulate, c is neither resized nor closed here, so the caller can add further terms
// and has to close it.
int32_t zsmquad(ZsmMatrix* a, ZsmMatrix* b, ZsmMatrix* c, int32_t accumulate) {
  if (a->nStored <= 0) return ZSM_OK;
  if (a->type == ZSM_NONE) return ZSM_NO_TYPE;
  if (a->stage == ZSM_STAGE_OPEN || b->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (b->nCols != a->nRows) return ZSM_ORDER_MISMATCH;
  if (c->type != ZSM_SYMMETRIC) return ZSM_NOT_SYMMETRIC;
  const int64_t m = b->nRows, n = a->nRows;
  const double drop = a->context->dropTol;
  int32_t rc;
  if (!accumulate && (rc = zsmresize(c, m, m)) != ZSM_OK) return rc;
  if (b->type == ZSM_GENERAL && isDense(b)) {
    if (a->type != ZSM_SYMMETRIC && a->type != ZSM_DIAGONAL) return ZSM_UNSUPPORTED;
    double* owned;
    const double* rows = rowsOf(b, a->pool, &owned);
    double* block = takeArray<double>(a->pool, m * (m + 1) / 2, false);
    rc = b->nStored > 0 ? zsmquadv(a, rows, block, m, 0, n - 1) : ZSM_OK;
    if (rc == ZSM_OK && b->nStored > 0) {
      // The block already has the packed order of storage by columns and is copied whole; for
      // other storages it goes in element by element, leaving out values up to dropTol.
      if (c->storage == ZSM_BY_COLUMNS) {
        std::memcpy(c->values, block, (size_t)(m * (m + 1) / 2) * sizeof(double));
        valuesChanged(c);
      } else {
        for (int64_t l = 0; l < m; l++)
          for (int64_t k = 0; k <= l; k++) {
            const double v = block[l * (l + 1) / 2 + k];
            if (std::fabs(v) > drop) zsmassign(c, k, l, 1, v);
          }
      }
    }
    give(a->pool, block);
    give(a->pool, owned);
    if (rc != ZSM_OK) return rc;
  } else if (isGenAvl(b)) {
    if (a->type != ZSM_SYMMETRIC) return ZSM_UNSUPPORTED;
    if (a->storage == ZSM_AVL) {
      sparseQuad(a, b, c);
    } else {
      double* w = takeArray<double>(b->pool, n, false);
      for (int64_t i = 0; i < m; i++) {
        // An empty row of B gives only zeros in its row and column of C, so there is nothing to
        // assign.
        if (!b->rowRoots[i]) continue;
        std::memset(w, 0, (size_t)n * sizeof(double));
        for (ZsmNode* e = firstNode(b->rowRoots[i]); e; e = nextNode(e))
          for (int64_t t = 0; t < n; t++) w[t] += a->values[packedAt(a->storage, n, t, e->col)] * e->value;
        for (int64_t j = i; j < m; j++) {
          if (!b->rowRoots[j]) continue;
          double s = 0.0;
          for (ZsmNode* e = firstNode(b->rowRoots[j]); e; e = nextNode(e)) s += e->value * w[e->col];
          zsmassign(c, i, j, 1, s);
        }
      }
      give(b->pool, w);
    }
  } else if (b->type == ZSM_DIAGONAL) {
    if (!isSymAvl(a)) return ZSM_UNSUPPORTED;
    for (int64_t i = 0; i < n; i++)
      for (int64_t p = a->rowStart[i]; p < a->rowStart[i + 1]; p++) {
        const int64_t j = a->colIndex[p];
        const double v = b->values[i] * b->values[j] * a->closedValues[p];
        // The smaller index goes first, as a reordered A may hold the pair the other way round.
        // With diagonal elements 2 and 3 of B and a_01 = 5, the element (0, 1) is 30.
        if (std::fabs(v) > drop) zsmassign(c, i < j ? i : j, i < j ? j : i, 1, v);
      }
  } else {
    return ZSM_UNSUPPORTED;
  }
  if (accumulate) return ZSM_OK;
  return zsmclose(c, missing());
}

// Computes C = B A B' for a bare array A, the lower triangle packed by rows. Its order must be
// b->nCols, which the caller has to guarantee because the array carries no size.
int32_t zsmDenseQuad(ZsmMatrix* b, const double* a, ZsmMatrix* c, int32_t accumulate) {
  if (b->nElements == 0) return ZSM_OK;
  if (b->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  const int64_t m = b->nRows, n = b->nCols;
  int32_t rc;
  if (!accumulate && (rc = zsmresize(c, m, m)) != ZSM_OK) return rc;
  if (b->nStored <= 0) return ZSM_OK;
  if (!isGenAvl(b) || !isSymAvl(c)) return ZSM_UNSUPPORTED;
  double* w = takeArray<double>(b->pool, n, false);
  for (int64_t i = 0; i < m; i++) {
    if (!b->rowRoots[i]) continue;
    std::memset(w, 0, (size_t)n * sizeof(double));
    for (ZsmNode* e = firstNode(b->rowRoots[i]); e; e = nextNode(e)) {
      const int64_t g = e->col;
      // The larger index selects the packed row: t = 1 and g = 3 read element 3 * 4 / 2 + 1 = 7.
      for (int64_t t = 0; t < n; t++) w[t] += e->value * a[t <= g ? g * (g + 1) / 2 + t : t * (t + 1) / 2 + g];
    }
    for (int64_t j = i; j < m; j++) {
      if (!b->rowRoots[j]) continue;
      double s = 0.0;
      for (ZsmNode* e = firstNode(b->rowRoots[j]); e; e = nextNode(e)) s += e->value * w[e->col];
      zsmassign(c, i, j, 1, s);
    }
  }
  give(b->pool, w);
  if (accumulate) return ZSM_OK;
  return zsmclose(c, missing());
}

// A single call of zsminvmultv gives W = A^- X for all vectors; each form is then a dot product,
// and q receives nvec * (nvec + 1) / 2 values.
int32_t zsminvquadv(ZsmMatrix* a, const double* x, double* q, int64_t nvec, int16_t layout) {
  if (a->nStored < 1) return ZSM_OK;
  // x is still being read while q is written, so the two cannot be the same array.
  if (x == q) return ZSM_BAD_INDEX;
  if (a->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (needsCopy(a)) return ZSM_NO_COPY;
  if (a->type != ZSM_SYMMETRIC && a->type != ZSM_DIAGONAL) return ZSM_UNSUPPORTED;
  const int64_t n = a->nRows;
  double* w = takeArray<double>(a->pool, nvec * n, false);
  const int32_t rc = zsminvmultv(a, x, w, nvec);
  if (rc != ZSM_OK) {
    give(a->pool, w);
    return rc;
  }
  for (int64_t i = 0; i < nvec; i++)
    for (int64_t j = i; j < nvec; j++) {
      // The packed position depends on layout: for nvec = 3 the pair (0, 2) lands at 2 by rows and
      // at 3 otherwise.
      const double v = dot(x + i * n, w + j * n, n);
      if (layout == ZSM_BY_ROWS)
        q[i * (2 * nvec - i + 1) / 2 + (j - i)] = v;
      else
        q[j * (j + 1) / 2 + i] = v;
    }
  give(a->pool, w);
  return ZSM_OK;
}

// Computes C = B A^- B'. c is resized before the combination of types and storages is checked, so
// an unsupported one can return with c already resized. When a solve or an assignment fails, c is
// not closed and may hold part of the result.
int32_t zsminvquad(ZsmMatrix* a, ZsmMatrix* b, ZsmMatrix* c) {
  if (a->nStored < 1 || b->nStored < 1) return ZSM_OK;
  if (a->type == ZSM_NONE) return ZSM_NO_TYPE;
  if (a->stage == ZSM_STAGE_OPEN || b->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (needsCopy(a)) return ZSM_NO_COPY;
  if (a->nRows != a->nCols) return ZSM_NOT_SQUARE;
  const int64_t n = a->nRows, m = b->nRows;
  if (b->nCols != n) return ZSM_ORDER_MISMATCH;
  if (c->type != ZSM_SYMMETRIC) return ZSM_NOT_SYMMETRIC;
  int32_t rc = zsmresize(c, m, m);
  if (rc != ZSM_OK) return rc;
  const double drop = a->context->dropTol;
  // Solves for all m rows together, at the cost of m * n words of work space, and stops at the
  // first assignment that fails.
  auto byPairs = [&](const double* rows) -> int32_t {
    double* w = takeArray<double>(a->pool, m * n, false);
    int32_t st = zsminvmultv(a, rows, w, m);
    for (int64_t i = 0; i < m && st == ZSM_OK; i++)
      for (int64_t j = i; j < m && st == ZSM_OK; j++) st = zsmassign(c, i, j, 0, dot(rows + i * n, w + j * n, n));
    give(a->pool, w);
    return st;
  };
  if (a->type == ZSM_SYMMETRIC) {
    if (b->type != ZSM_GENERAL) return ZSM_UNSUPPORTED;
    if (b->storage == ZSM_AVL) {
      // Rows are expanded one at a time, so three vectors of n elements are enough; the price is
      // one solve for each pair, 10 of them for m = 4.
      double* bi = takeArray<double>(a->pool, n, false);
      double* bj = takeArray<double>(a->pool, n, false);
      double* w = takeArray<double>(a->pool, n, false);
      for (int64_t i = 0; i < m && rc == ZSM_OK; i++) {
        rc = zsmrow(b, i, bi, 0);
        for (int64_t j = i; j < m && rc == ZSM_OK; j++) {
          rc = zsmrow(b, j, bj, 0);
          if (rc == ZSM_OK) rc = zsminvmultv(a, bj, w, 1);
          if (rc == ZSM_OK) rc = zsmassign(c, i, j, 0, dot(bi, w, n));
        }
      }
      give(a->pool, w);
      give(a->pool, bj);
      give(a->pool, bi);
    } else if (b->storage == ZSM_BY_ROWS) {
      if (c->storage == ZSM_AVL)
        rc = byPairs(b->values);
      else
        rc = zsminvquadv(a, b->values, c->values, m, c->storage);
    } else if (b->storage == ZSM_BY_COLUMNS) {
      double* owned;
      const double* rows = rowsOf(b, a->pool, &owned);
      if (c->storage == ZSM_AVL) {
        double* block = takeArray<double>(a->pool, m * (m + 1) / 2, false);
        // The forms are first computed into a packed triangle, so that values up to dropTol can be
        // kept out of the sparse c.
        rc = zsminvquadv(a, rows, block, m, ZSM_BY_COLUMNS);
        for (int64_t i = 0; i < m && rc == ZSM_OK; i++)
          for (int64_t j = 0; j <= i; j++) {
            const double v = block[i * (i + 1) / 2 + j];
            if (std::fabs(v) > drop) zsmassign(c, j, i, 1, v);
          }
        give(a->pool, block);
      } else {
        rc = zsminvquadv(a, rows, c->values, m, c->storage);
      }
      give(a->pool, owned);
    } else {
      return ZSM_UNSUPPORTED;
    }
  } else if (a->type == ZSM_DIAGONAL) {
    if (b->type != ZSM_GENERAL || b->storage != ZSM_BY_ROWS) return ZSM_UNSUPPORTED;
    if (c->storage == ZSM_AVL)
      rc = byPairs(b->values);
    else
      rc = zsminvquadv(a, b->values, c->values, m, c->storage);
  } else {
    return ZSM_UNSUPPORTED;
  }
  if (rc != ZSM_OK) return rc;
  // Results for a dense c were written straight into c->values or through zsmassign, so the change
  // is announced here for both ways.
  if (isDense(c)) valuesChanged(c);
  return zsmclose(c, missing());
}

int32_t zsmbilin(ZsmMatrix* a, const double* x, const double* y, double* q, int64_t nx, int64_t ny) {
  if (a->nStored <= 0) return ZSM_OK;
  if (a->type == ZSM_NONE) return ZSM_NO_TYPE;
  if (a->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (a->nRows != a->nCols) return ZSM_NOT_SQUARE;
  if (x == q || y == q) return ZSM_BAD_INDEX;
  const int64_t n = a->nRows;
  // q is cleared before the type is checked, so an unsupported matrix leaves zeros behind.
  // Clearing first is also why q may be neither x nor y.
  std::memset(q, 0, (size_t)(nx * ny) * sizeof(double));
  if (a->type != ZSM_SYMMETRIC && a->type != ZSM_DIAGONAL) return ZSM_UNSUPPORTED;
  if (a->type == ZSM_SYMMETRIC && a->storage != ZSM_AVL && !isDense(a)) return ZSM_UNSUPPORTED;
  double* w = takeArray<double>(a->pool, ny * n, false);
  windowProduct(a, y, w, ny, 0, n);
  // The forms fill q by columns, x_i'Ay_j at i + j * nx: with nx = 2 the pair (1, 2) is at 5.
  for (int64_t i = 0; i < nx; i++)
    for (int64_t j = 0; j < ny; j++) q[i + j * nx] = dot(x + i * n, w + j * n, n);
  give(a->pool, w);
  return ZSM_OK;
}

int32_t zsminvbilin(ZsmMatrix* a, const double* x, const double* y, double* q, int64_t nx, int64_t ny) {
  if (a->nStored < 1) return ZSM_OK;
  if (a->type == ZSM_NONE) return ZSM_NO_TYPE;
  if (a->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (needsCopy(a)) return ZSM_NO_COPY;
  if (x == q || y == q) return ZSM_BAD_INDEX;
  if (a->nRows != a->nCols) return ZSM_NOT_SQUARE;
  const int64_t n = a->nRows;
  std::memset(q, 0, (size_t)(nx * ny) * sizeof(double));
  if (a->type == ZSM_SYMMETRIC) {
    double* w = takeArray<double>(a->pool, ny * n, false);
    const int32_t rc = zsminvmultv(a, y, w, ny);
    if (rc == ZSM_OK)
      for (int64_t i = 0; i < nx; i++)
        for (int64_t j = 0; j < ny; j++) q[i + j * nx] = dot(x + i * n, w + j * n, n);
    give(a->pool, w);
    return rc;
  }
  if (a->type == ZSM_DIAGONAL) {
    // Factoring without inPlace creates the factorCopy that is read below.
    if (a->stage < ZSM_STAGE_FACTORED) {
      const int32_t rc = zsmfact(a, 0);
      if (rc != ZSM_OK) return rc;
    }
    const double* s = a->factorCopy;
    // After factoring, factorCopy holds the square roots of the diagonal, hence the division by
    // s[k] squared; at the inverted stage its elements are used directly as the inverse.
    const bool inverted = a->stage == ZSM_STAGE_INVERTED;
    for (int64_t i = 0; i < nx; i++)
      for (int64_t j = 0; j < ny; j++) {
        double t = 0.0;
        // A zero root marks a dropped element and adds nothing. A diagonal (4, 0) has the roots
        // (2, 0), so x = y = (3, 7) yields 9 / 4 = 2.25.
        for (int64_t k = 0; k < n; k++) {
          if (inverted)
            t += x[i * n + k] * y[j * n + k] * s[k];
          else if (s[k] > 0)
            t += x[i * n + k] * y[j * n + k] / (s[k] * s[k]);
        }
        q[i + j * nx] = t;
      }
    return ZSM_OK;
  }
  return ZSM_UNSUPPORTED;
}
}
