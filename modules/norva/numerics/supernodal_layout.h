// Panel geometry of the supernodal factor and the walk over the target blocks of
// an external update, shared by the symbolic analysis (which counts the
// deliveries) and the numeric phase (which applies them).
#pragma once
#include <cstdint>

#include "qor/numerics/supernodal_cholesky.h"

namespace snode {

struct Geometry {
  int32_t w, m, K, R, b;
  int32_t lastWidth;  // width of column block K - 1
  int32_t extra;      // rows below the own columns held in row block K - 1 (0 when w is a multiple of b)
};

inline Geometry geometry(const SupernodalCholFactor* f, int32_t s) {
  Geometry g;
  g.b = f->blockSize;
  g.w = f->firstColumn[s + 1] - f->firstColumn[s];
  g.m = (int32_t)(f->rowStart[s + 1] - f->rowStart[s]);
  g.K = (g.w + g.b - 1) / g.b;
  g.R = (g.m + g.b - 1) / g.b;
  g.lastWidth = g.w - g.b * (g.K - 1);
  const int32_t room = g.b - g.lastWidth, below = g.m - g.w;
  g.extra = g.lastWidth == g.b ? 0 : (room < below ? room : below);
  return g;
}

inline int32_t width(const Geometry& g, int32_t k) { return k == g.K - 1 ? g.lastWidth : g.b; }
inline int32_t height(const Geometry& g, int32_t r) { return r == g.R - 1 ? g.m - g.b * r : g.b; }
inline int32_t countIndex(const Geometry& g, int32_t r, int32_t k) { return k * g.R + r; }
// First row block holding rows below the own columns.
inline int32_t firstExternalBlock(const Geometry& g) { return g.extra > 0 ? g.K - 1 : g.K; }
// Position of the first external row of row block r (r >= firstExternalBlock).
inline int32_t externalStart(const Geometry& g, int32_t r) { return r == g.K - 1 ? g.w : g.b * r; }

inline int64_t columnBlockStart(const SupernodalCholFactor* f, int32_t s, const Geometry& g, int32_t k) {
  return f->valueStart[s] + (int64_t)g.b * g.m * k - (int64_t)g.b * g.b * k * (k - 1) / 2;
}
// Element L(row position p, column c) of column block k: p >= b*k.
inline double* element(const SupernodalCholFactor* f, int32_t s, const Geometry& g, int32_t k, int32_t p,
                       int32_t c) {
  return f->values + columnBlockStart(f, s, g, k) + (c - g.b * k) + (int64_t)(p - g.b * k) * width(g, k);
}
inline double* blockAt(const SupernodalCholFactor* f, int32_t s, const Geometry& g, int32_t r, int32_t k) {
  return f->values + columnBlockStart(f, s, g, k) + (int64_t)(r - k) * g.b * width(g, k);
}
inline int64_t panelSize(const Geometry& g) {
  int64_t size = 0;
  for (int32_t k = 0; k < g.K; k++) size += (int64_t)width(g, k) * (g.m - g.b * k);
  return size;
}

// One target block of an external update of supernode s: the update columns
// [c0, c1) and rows [r0, r1) (positions in s's row list) land in block (rt, kt)
// of supernode t; relColumns and relRows give their column within the target's
// column block and their row offset from that column block's first row.
struct TargetBlock {
  int32_t t, rt, kt;
  int32_t c0, c1, r0, r1;
};

// Calls visit(TargetBlock, relColumns, relRows) for every target block that
// receives at least one element; rel must hold 2*b entries. With triangle set,
// only rows at or after a column's own position count.
template <class Visit>
void forEachTargetBlock(const SupernodalCholFactor* f, int32_t s, int32_t c0, int32_t c1, int32_t r0, int32_t r1,
                        int32_t* rel, Visit visit) {
  const int32_t* rows = f->rowIndices + f->rowStart[s];
  const int32_t b = f->blockSize;
  int32_t c = c0;
  while (c < c1) {
    const int32_t column = rows[c];
    const int32_t t = f->supernodeOfColumn[column];
    const int32_t first = f->firstColumn[t];
    const int32_t kt = (column - first) / b;
    TargetBlock tb{t, 0, kt, c, c, 0, 0};
    int32_t* relColumns = rel;
    while (tb.c1 < c1) {
      const int32_t col = rows[tb.c1];
      if (f->supernodeOfColumn[col] != t || (col - first) / b != kt) break;
      relColumns[tb.c1 - tb.c0] = col - first - b * kt;
      tb.c1++;
    }
    // Rows at or after the group's first column, merged into t's sorted row list.
    int32_t p = r0;
    while (p < r1 && rows[p] < column) p++;
    const int32_t* trows = f->rowIndices + f->rowStart[t];
    int32_t rho = 0;
    int32_t* relRows = rel + b;
    while (p < r1) {
      while (trows[rho] != rows[p]) rho++;
      tb.rt = rho / b;
      tb.r0 = p;
      int32_t n = 0;
      while (p < r1) {
        while (trows[rho] != rows[p]) rho++;
        if (rho / b != tb.rt) break;
        relRows[n++] = rho - b * kt;
        p++;
      }
      tb.r1 = p;
      visit(tb, relColumns, relRows);
    }
    c = tb.c1;
  }
}

}  // namespace snode

// An update that reached its block before its turn: kept until the updates
// ordered before it are applied. An internal update keeps its task (its source
// blocks are final once solved, so it runs later with the same result); an
// external one keeps its part of the product and where it goes.

struct SupernodalPendingUpdate {
  SupernodalPendingUpdate* next;
  int32_t rank;       // position of the update in its block's key list
  int32_t internal;   // 1: run task when its turn comes
  int32_t sizeClass;  // the record holds 2^sizeClass bytes
  LaTask task;
  int32_t triangle;  // as ApplyUpdatesBlockStaticChol takes it
  int32_t columnCount, rowCount, targetLd;
  double* target;
  int32_t* relativeColumns;
  int32_t* relativeRows;
  double* values;  // rowCount x columnCount, leading dimension columnCount
};
