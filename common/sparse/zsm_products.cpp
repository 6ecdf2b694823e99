// Matrix products, scaling, window products and transposed products.
#include <vector>

#include "zsm_internal.h"

using namespace zsm;

namespace {

// The full rows of an operand of a product: every element (i, j) of the full
// matrix that the operand stores (a symmetric element for both positions).
struct RowReader {
  ZsmMatrix* m = nullptr;
  Transpose t;
  MemPool* pool = nullptr;

  void open(ZsmMatrix* mm, MemPool* p) {
    m = mm;
    pool = p;
    if (isSymAvl(m)) transposeUpper(m, pool, &t);
  }
  void close() {
    if (isSymAvl(m)) freeTranspose(pool, &t);
  }
  template <class F>
  void row(int64_t i, F&& f) const {
    const int64_t n = m->nRows;
    switch (m->type) {
      case ZSM_GENERAL:
        if (m->storage == ZSM_AVL) {
          for (ZsmNode* e = firstNode(m->rowRoots[i]); e; e = nextNode(e)) f(e->col, e->value);
        } else {
          for (int64_t j = 0; j < m->nCols; j++) f(j, genDense(m, i, j));
        }
        break;
      case ZSM_SYMMETRIC:
        if (m->storage == ZSM_AVL) {
          for (int64_t p = t.start[i]; p < t.start[i + 1]; p++) f(t.row[p], t.value[p]);
          for (int64_t p = m->rowStart[i]; p < m->rowStart[i + 1]; p++) f(m->colIndex[p], m->closedValues[p]);
        } else {
          for (int64_t j = 0; j < n; j++) f(j, m->values[packedAt(m->storage, n, i, j)]);
        }
        break;
      case ZSM_DIAGONAL:
        f(i, m->values[i]);
        break;
    }
  }
};

// Whether the combination is served, and whether exactly zero sums are kept.
bool productCombination(const ZsmMatrix* a, const ZsmMatrix* b, bool* keepZeros) {
  const int16_t ta = a->type, sa = a->storage, tb = b->type, sb = b->storage;
  const bool bDense = sb == ZSM_BY_ROWS || sb == ZSM_BY_COLUMNS;
  *keepZeros = true;
  if (ta == ZSM_GENERAL && sa == ZSM_AVL) {
    if (tb == ZSM_GENERAL && sb == ZSM_AVL) return true;
    if ((tb == ZSM_GENERAL && bDense) || tb == ZSM_DIAGONAL) return !(*keepZeros = false);
    return false;
  }
  if (ta == ZSM_GENERAL && sa == ZSM_BY_ROWS) {
    if (tb == ZSM_GENERAL) return true;
    if (tb == ZSM_DIAGONAL) return !(*keepZeros = false);
    return false;
  }
  if (ta == ZSM_GENERAL && sa == ZSM_BY_COLUMNS) {
    if ((tb == ZSM_GENERAL && bDense) || tb == ZSM_DIAGONAL) return !(*keepZeros = false);
    return false;
  }
  if (ta == ZSM_SYMMETRIC && sa == ZSM_AVL) {
    if (tb == ZSM_SYMMETRIC && sb == ZSM_AVL) return !(*keepZeros = false);
    if (tb == ZSM_SYMMETRIC && sb == ZSM_BY_ROWS) return true;
    return tb == ZSM_DIAGONAL;
  }
  if (ta == ZSM_SYMMETRIC) {
    if (tb == ZSM_SYMMETRIC && sb == sa) return true;
    return tb == ZSM_DIAGONAL;
  }
  if (ta == ZSM_DIAGONAL) return tb == ZSM_GENERAL || tb == ZSM_SYMMETRIC || tb == ZSM_DIAGONAL;
  return false;
}

}  // namespace

extern "C" {

int32_t zsmmultm(ZsmMatrix* a, ZsmMatrix* b, ZsmMatrix* c, int32_t accumulate) {
  if (a->nStored <= 0 && b->nStored <= 0) return ZSM_OK;
  if (a->type == ZSM_NONE) return ZSM_NO_TYPE;
  if (a->stage == ZSM_STAGE_OPEN || b->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (c == a || c == b) return ZSM_BAD_INDEX;
  if (a->nCols != b->nRows) return ZSM_ORDER_MISMATCH;
  if (c->type == ZSM_DIAGONAL && a->type != ZSM_DIAGONAL && b->type != ZSM_DIAGONAL) return ZSM_ORDER_MISMATCH;
  // Every product fills both triangles, and an accumulated result must have
  // the product's dimensions: refuse what C could not hold.
  if (c->type == ZSM_SYMMETRIC) return ZSM_NOT_SYMMETRIC;
  if (accumulate && (c->nRows != a->nRows || c->nCols != b->nCols)) return ZSM_ORDER_MISMATCH;
  // A symmetric AVL operand is read in assembled order.
  if ((isSymAvl(a) && a->stage > ZSM_STAGE_ORDERED) || (isSymAvl(b) && b->stage > ZSM_STAGE_ORDERED))
    return ZSM_REORDERED;
  bool keepZeros = true;
  const bool served = productCombination(a, b, &keepZeros);
  if (!accumulate) {
    const int32_t rc = zsmresize(c, a->nRows, b->nCols);
    if (rc != ZSM_OK) return rc;
  }
  if (!served) return ZSM_UNSUPPORTED;
  if (a->nStored <= 0 || b->nStored <= 0) return ZSM_OK;
  if (a->type == ZSM_DIAGONAL && b->type == ZSM_DIAGONAL) {
    const int64_t n = a->nRows;
    if (c->type == ZSM_DIAGONAL) {
      for (int64_t i = 0; i < n; i++) c->values[i] = a->values[i] * b->values[i];
      valuesChanged(c);
      return ZSM_OK;
    }
    for (int64_t i = 0; i < n; i++) zsmassign(c, i, i, 1, a->values[i] * b->values[i]);
    if (!accumulate) return zsmclose(c, 0.0);
    return ZSM_OK;
  }
  RowReader ra, rb;
  ra.open(a, a->pool);
  rb.open(b, a->pool);
  const int64_t m = a->nRows, q = b->nCols;
  double* acc = takeArray<double>(a->pool, q);
  char* touched = takeArray<char>(a->pool, q);
  std::vector<int64_t> cols;
  for (int64_t i = 0; i < m; i++) {
    cols.clear();
    ra.row(i, [&](int64_t k, double av) {
      rb.row(k, [&](int64_t j, double bv) {
        if (!touched[j]) {
          touched[j] = 1;
          cols.push_back(j);
        }
        acc[j] += av * bv;
      });
    });
    for (int64_t j : cols) {
      if (keepZeros || acc[j] != 0.0) zsmassign(c, i, j, 1, acc[j]);
      acc[j] = 0.0;
      touched[j] = 0;
    }
  }
  give(a->pool, touched);
  give(a->pool, acc);
  rb.close();
  ra.close();
  return ZSM_OK;
}

int32_t zsmmults(ZsmMatrix* a, double s) {
  if (a->nStored <= 0) return ZSM_OK;
  if (a->type == ZSM_NONE) return ZSM_NO_TYPE;
  if (a->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (a->type != ZSM_GENERAL && a->type != ZSM_SYMMETRIC && a->type != ZSM_DIAGONAL) return ZSM_UNSUPPORTED;
  if (isGenAvl(a)) {
    for (int64_t i = 0; i < a->nRows; i++)
      for (ZsmNode* e = firstNode(a->rowRoots[i]); e; e = nextNode(e)) e->value *= s;
    return ZSM_OK;
  }
  if (isSymAvl(a)) {
    for (int64_t p = 0; p < a->nStored; p++) a->closedValues[p] *= s;
    dropSelectedInverse(a);
    if (a->stage == ZSM_STAGE_FACTORED) {
      if (s > 0) {
        for (int64_t k = 0; k < a->nRows; k++)
          if (a->factorDiag[k] > 0) a->factorDiag[k] /= s;
        if (!std::isnan(a->logDet) && a->rank >= 0) a->logDet += (double)a->rank * std::log(s);
      } else {
        // The pivots change sign or vanish: the factor is computed again.
        a->stage = ZSM_STAGE_SYMBOLIC;
        a->rank = 0;
        a->logDet = missing();
      }
    }
    return ZSM_OK;
  }
  if (!isDense(a)) return ZSM_UNSUPPORTED;
  for (int64_t p = 0; p < a->nStored; p++) a->values[p] *= s;
  valuesChanged(a);
  return ZSM_OK;
}

int32_t zsmmultv(ZsmMatrix* a, const double* x, double* y, int64_t r0, int64_t r1, int64_t c0, int64_t c1,
                 int64_t nvec, int32_t accumulate) {
  if (a->nStored <= 0) return ZSM_OK;
  if (a->type == ZSM_NONE) return ZSM_NO_TYPE;
  if (a->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (x == y) return ZSM_BAD_INDEX;
  if (r0 < 0 || r0 >= a->nRows || r1 < 0 || r1 >= a->nRows || r0 > r1) return ZSM_BAD_INDEX;
  if (c0 < 0 || c0 >= a->nCols || c1 < 0 || c1 >= a->nCols || c0 > c1) return ZSM_BAD_INDEX;
  const int64_t lr = r1 - r0 + 1, lc = c1 - c0 + 1;
  const bool whole = lr == a->nRows && lc == a->nCols;
  if (a->type == ZSM_SYMMETRIC) {
    if (a->storage == ZSM_AVL && !whole && a->stage != ZSM_STAGE_CLOSED) return ZSM_REORDERED;
    if (a->storage == ZSM_BY_COLUMNS && !whole) return ZSM_UNSUPPORTED;
    if (a->storage != ZSM_AVL && !isDense(a)) return ZSM_UNSUPPORTED;
  } else if (a->type == ZSM_GENERAL) {
    if (a->storage != ZSM_AVL && !isDense(a)) return ZSM_UNSUPPORTED;
  } else if (a->type != ZSM_DIAGONAL) {
    return ZSM_UNSUPPORTED;
  }
  if (!accumulate) std::memset(y, 0, (size_t)(nvec * lr) * sizeof(double));
  const int64_t n = a->nRows;
  for (int64_t v = 0; v < nvec; v++) {
    const double* xv = x + v * lc;
    double* yv = y + v * lr;
    if (a->type == ZSM_GENERAL) {
      if (a->storage == ZSM_AVL) {
        for (int64_t i = r0; i <= r1; i++) {
          double s = 0.0;
          for (ZsmNode* e = firstNode(a->rowRoots[i]); e; e = nextNode(e)) {
            if (e->col < c0) continue;
            if (e->col > c1) break;
            s += e->value * xv[e->col - c0];
          }
          yv[i - r0] += s;
        }
      } else if (a->storage == ZSM_BY_ROWS) {
        for (int64_t i = r0; i <= r1; i++) {
          const double* row = a->values + i * a->nCols;
          double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
          int64_t j = c0;
          for (; j + 3 <= c1; j += 4) {
            s0 += row[j] * xv[j - c0];
            s1 += row[j + 1] * xv[j + 1 - c0];
            s2 += row[j + 2] * xv[j + 2 - c0];
            s3 += row[j + 3] * xv[j + 3 - c0];
          }
          for (; j <= c1; j++) s0 += row[j] * xv[j - c0];
          yv[i - r0] += (s0 + s1) + (s2 + s3);
        }
      } else {
        for (int64_t j = c0; j <= c1; j++) {
          const double xj = xv[j - c0];
          const double* col = a->values + j * a->nRows;
          for (int64_t i = r0; i <= r1; i++) yv[i - r0] += xj * col[i];
        }
      }
    } else if (a->type == ZSM_SYMMETRIC) {
      if (a->storage == ZSM_AVL) {
        if (whole) {
          for (int64_t i = 0; i < n; i++) {
            const double xi = xv[i];
            double s = 0.0;
            for (int64_t p = a->rowStart[i]; p < a->rowStart[i + 1]; p++) {
              const int64_t j = a->colIndex[p];
              const double av = a->closedValues[p];
              s += av * xv[j];
              if (j != i) yv[j] += av * xi;
            }
            yv[i] += s;
          }
        } else {
          for (int64_t i = 0; i < n; i++)
            for (int64_t p = a->rowStart[i]; p < a->rowStart[i + 1]; p++) {
              const int64_t j = a->colIndex[p];
              if (j > c1 && j > r1) break;
              const double av = a->closedValues[p];
              if (i >= r0 && i <= r1 && j >= c0 && j <= c1) yv[i - r0] += av * xv[j - c0];
              if (i < j && j >= r0 && j <= r1 && i >= c0 && i <= c1) yv[j - r0] += av * xv[i - c0];
            }
        }
      } else {
        for (int64_t i = 0; i < n; i++)
          for (int64_t j = i; j < n; j++) {
            const double av = a->values[packedAt(a->storage, n, i, j)];
            if (i >= r0 && i <= r1 && j >= c0 && j <= c1) yv[i - r0] += av * xv[j - c0];
            if (i < j && j >= r0 && j <= r1 && i >= c0 && i <= c1) yv[j - r0] += av * xv[i - c0];
          }
      }
    } else {
      for (int64_t i = r0; i <= r1; i++)
        if (i >= c0 && i <= c1) yv[i - r0] += a->values[i] * xv[i - c0];
    }
  }
  return ZSM_OK;
}

int32_t zsmvmult(const double* x, ZsmMatrix* a, double* y, int64_t nvec, int32_t accumulate) {
  if (a->nStored <= 0) return ZSM_OK;
  if (a->type == ZSM_NONE) return ZSM_NO_TYPE;
  if (a->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (x == y) return ZSM_BAD_INDEX;
  if (a->type != ZSM_GENERAL && a->type != ZSM_SYMMETRIC && a->type != ZSM_DIAGONAL) return ZSM_UNSUPPORTED;
  if (a->type != ZSM_DIAGONAL && a->storage != ZSM_AVL && !isDense(a)) return ZSM_UNSUPPORTED;
  const int64_t r = a->nRows, c = a->nCols;
  if (!accumulate) std::memset(y, 0, (size_t)(nvec * c) * sizeof(double));
  for (int64_t v = 0; v < nvec; v++) {
    const double* xv = x + v * r;
    double* yv = y + v * c;
    if (a->type == ZSM_GENERAL) {
      if (a->storage == ZSM_AVL) {
        for (int64_t i = 0; i < r; i++) {
          if (xv[i] == 0.0) continue;
          for (ZsmNode* e = firstNode(a->rowRoots[i]); e; e = nextNode(e)) yv[e->col] += xv[i] * e->value;
        }
      } else {
        for (int64_t i = 0; i < r; i++)
          for (int64_t j = 0; j < c; j++) yv[j] += xv[i] * genDense(a, i, j);
      }
    } else if (a->type == ZSM_SYMMETRIC) {
      if (a->storage == ZSM_AVL) {
        for (int64_t i = 0; i < r; i++)
          for (int64_t p = a->rowStart[i]; p < a->rowStart[i + 1]; p++) {
            const int64_t j = a->colIndex[p];
            yv[j] += xv[i] * a->closedValues[p];
            if (j != i) yv[i] += a->closedValues[p] * xv[j];
          }
      } else {
        for (int64_t i = 0; i < r; i++)
          for (int64_t j = i; j < r; j++) {
            const double av = a->values[packedAt(a->storage, r, i, j)];
            yv[j] += xv[i] * av;
            if (j != i) yv[i] += av * xv[j];
          }
      }
    } else {
      for (int64_t i = 0; i < r; i++) yv[i] += a->values[i] * xv[i];
    }
  }
  return ZSM_OK;
}
}
