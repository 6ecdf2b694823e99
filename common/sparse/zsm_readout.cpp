// Copies, conversion, dense read-out, row and block extracts, the diagonal
// test and the printed listings of the package.
#include <cstddef>

#include "qor/sparse/listing.h"
#include "zsm_internal.h"

using namespace zsm;

namespace zsm {

// Moves matrix contents between the storage layouts and out to plain arrays or a listing. The
// readers screen out empty, untyped or still open matrices, then walk the stored elements through
// one shared visitor or index the layout's arrays directly. Symmetric data is held as one
// triangle, so extracts that promise full rows or matrices fill in the mirrored elements
// themselves. A sparse symmetric matrix must be closed before reading, and the row and block
// extracts also refuse it past the ordered stage. Printing expands sparse or symmetric input to a
// full array and runs a callback between two rules.
double symElement(ZsmMatrix* m, int64_t i, int64_t j) {
  if (i > j) {
    const int64_t t = i;
    i = j;
    j = t;
  }
  return zsmget(m, i, j);
}

}  // namespace zsm

namespace {

// Returns true when the caller must stop and hand back *rc, and false with *rc unset when work can
// go on. The empty test comes first, so an empty matrix yields ZSM_OK even while untyped or open,
// and callers then leave their output untouched.
inline bool prologue(ZsmMatrix* m, int32_t* rc, bool needClosed = true) {
  if (m->nStored <= 0) {
    *rc = ZSM_OK;
    return true;
  }
  if (m->type == ZSM_NONE) {
    *rc = ZSM_NO_TYPE;
    return true;
  }
  if (needClosed && m->stage == ZSM_STAGE_OPEN) {
    *rc = ZSM_OPEN;
    return true;
  }
  return false;
}

// Every stored element of a source in full-matrix terms, each symmetric pair
// once with (row, column) as filed: f(i, j, v).
template <class F>
void forEachStored(ZsmMatrix* m, F&& f) {
  // The symmetric AVL branch reads the closed row arrays, so it must not run on an open matrix;
  // the general AVL branch walks the row trees. For a type that no branch handles, f is not
  // called.
  const int64_t n = m->nRows;
  if (isGenAvl(m)) {
    for (int64_t i = 0; i < n; i++)
      for (ZsmNode* e = firstNode(m->rowRoots[i]); e; e = nextNode(e)) f(i, e->col, e->value);
  } else if (isSymAvl(m)) {
    for (int64_t i = 0; i < n; i++)
      for (int64_t p = m->rowStart[i]; p < m->rowStart[i + 1]; p++) f(i, m->colIndex[p], m->closedValues[p]);
  } else if (m->type == ZSM_GENERAL) {
    for (int64_t i = 0; i < n; i++)
      for (int64_t j = 0; j < m->nCols; j++) f(i, j, genDense(m, i, j));
  } else if (m->type == ZSM_SYMMETRIC) {
    // The visit starts at the diagonal of each row, so n = 3 gives 3 + 2 + 1 = 6 calls, and a
    // caller that wants both halves has to mirror them.
    for (int64_t i = 0; i < n; i++)
      for (int64_t j = i; j < n; j++) f(i, j, m->values[packedAt(m->storage, n, i, j)]);
  } else if (m->type == ZSM_DIAGONAL) {
    for (int64_t i = 0; i < n; i++) f(i, i, m->values[i]);
  }
}

// What denseRows needs, passed through the untyped context pointer. It borrows values and format,
// so both must live until zsmBorderedListing returns.
struct DenseListing {
  const double* values;
  int64_t r, c;
  int32_t type, storage;
  const char* format;
};

void printZeros(const char* format, int64_t count) {
  for (int64_t k = 0; k < count; k++) xps(format, 0.0);
}

// A general matrix is printed in full, and a symmetric one as its upper triangle with zeros in
// front. A diagonal one depends on storage: a single line for ZSM_BY_ROWS, one value per line for
// ZSM_BY_COLUMNS, the full r by c grid otherwise.
void denseRows(void* context) {
  const DenseListing& d = *static_cast<const DenseListing*>(context);
  const int64_t r = d.r, c = d.c;
  if (d.type == ZSM_GENERAL) {
    for (int64_t i = 0; i < r; i++) {
      xps(" ");
      // Element (0, 1) of a 2 by 3 matrix is values[1] by rows and values[0 + 1 * 2] = values[2]
      // by columns.
      for (int64_t j = 0; j < c; j++)
        xps(d.format, d.storage == ZSM_BY_ROWS ? d.values[i * c + j] : d.values[i + j * r]);
      xps("%n");
    }
  } else if (d.type == ZSM_SYMMETRIC) {
    if (d.storage != ZSM_BY_ROWS && d.storage != ZSM_BY_COLUMNS) return;
    for (int64_t i = 0; i < r; i++) {
      xps(" ");
      printZeros(d.format, i);
      for (int64_t j = i; j < r; j++) xps(d.format, d.values[packedAt((int16_t)d.storage, r, i, j)]);
      xps("%n");
    }
  } else {
    if (d.storage == ZSM_BY_ROWS) {
      xps(" ");
      for (int64_t i = 0; i < r; i++) xps(d.format, d.values[i]);
      xps("%n");
    } else if (d.storage == ZSM_BY_COLUMNS) {
      for (int64_t i = 0; i < r; i++) {
        xps(" ");
        xps(d.format, d.values[i]);
        xps("%n");
      }
    } else {
      for (int64_t i = 0; i < r; i++) {
        xps(" ");
        for (int64_t j = 0; j < c; j++) xps(d.format, j == i ? d.values[i] : 0.0);
        xps("%n");
      }
    }
  }
}

}  // namespace

extern "C" {

// Runs rows(context) to completion before returning, so a context on the caller's stack is enough.
// The two xpselec calls bracket the whole listing, with the flush ahead of the second.
void zsmBorderedListing(void (*rows)(void* context), void* context) {
  static const char kRule[] = " -------------------------------------------------------------------- %n";
  xpselec(nullptr, -1);
  xps(kRule);
  rows(context);
  xps(kRule);
  xpoflsh(0);
  xpselec(nullptr, 0);
}

// dst must already have the type and storage of src; the check follows the resize, so a mismatch
// returns with dst resized but not filled. With reopen set, a symmetric AVL source is entered
// again element by element and its ordering and factor stay behind. With 0, its closed arrays,
// permutation, factor and stage are duplicated.
int32_t zsmclone(ZsmMatrix* src, ZsmMatrix* dst, int32_t reopen) {
  if (src->type == ZSM_NONE) return ZSM_NO_TYPE;
  if (src->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  // Copying a matrix onto itself is a no-op, except that reopening a symmetric AVL matrix in place
  // is refused. This has to be settled before zsmresize, which would act on the source as well.
  if (src == dst) return reopen && isSymAvl(src) ? ZSM_NOT_SYMMETRIC : ZSM_OK;
  zsmresize(dst, src->nRows, src->nCols);
  if (src->nStored <= 0) return ZSM_OK;
  if (src->type != dst->type || src->storage != dst->storage) return ZSM_NOT_SYMMETRIC;
  if (src->nRows == 0) {
    if (isSymAvl(dst) && !reopen) dst->stage = src->stage;
    return ZSM_OK;
  }
  const int64_t n = src->nRows;
  if (isGenAvl(src)) {
    for (int64_t i = 0; i < n; i++)
      for (ZsmNode* e = firstNode(src->rowRoots[i]); e; e = nextNode(e)) zsmassign(dst, i, e->col, 0, e->value);
    return ZSM_OK;
  }
  if (isSymAvl(src)) {
    if (reopen) {
      for (int64_t i = 0; i < n; i++)
        for (int64_t p = src->rowStart[i]; p < src->rowStart[i + 1]; p++) {
          const int64_t j = src->colIndex[p];
          // A reordered source may file a pair under either index. Sorting puts it back in the
          // upper triangle: a pair held as (4, 1) is entered as (1, 4).
          zsmassign(dst, i < j ? i : j, i < j ? j : i, 0, src->closedValues[p]);
        }
      return ZSM_OK;
    }
    // A closed copy has no assembly trees, so their pool goes and the node pointers are nulled
    // with it.
    destroyPool(&dst->assemblyPool);
    dst->openRowRoots = nullptr;
    dst->spareNode = dst->nextNode = nullptr;
    dst->workWords = src->workWords;
    dst->indexPerWord = src->indexPerWord;
    dst->nStored = src->nStored;
    dst->rowStart = takeArray<int64_t>(dst->pool, n + 1, false);
    dst->colIndex = takeArray<int64_t>(dst->pool, src->nStored, false);
    dst->closedValues = takeArray<double>(dst->pool, src->nStored, false);
    std::memcpy(dst->rowStart, src->rowStart, (size_t)(n + 1) * sizeof(int64_t));
    std::memcpy(dst->colIndex, src->colIndex, (size_t)src->nStored * sizeof(int64_t));
    std::memcpy(dst->closedValues, src->closedValues, (size_t)src->nStored * sizeof(double));
    if (src->perm) {
      dst->perm = takeArray<int64_t>(dst->pool, n, false);
      dst->invPerm = takeArray<int64_t>(dst->pool, n, false);
      std::memcpy(dst->perm, src->perm, (size_t)n * sizeof(int64_t));
      std::memcpy(dst->invPerm, src->invPerm, (size_t)n * sizeof(int64_t));
    }
    // The factor arrays are parts of one block of 8-byte words. view() turns a source pointer into
    // its offset in that block and applies it to dst's block, so a pointer 40 words in lands 40
    // words in; copying the pointers as they are would leave dst reading src's memory. This relies
    // on double and int64_t having the same size. Null stays null.
    if (src->workspace) {
      dst->workspace = takeArray<int64_t>(dst->pool, src->workWords, false);
      std::memcpy(dst->workspace, src->workspace, (size_t)src->workWords * sizeof(int64_t));
      auto view = [&](const void* p) -> int64_t* {
        return p ? dst->workspace + (reinterpret_cast<const int64_t*>(p) - src->workspace) : nullptr;
      };
      dst->factorColPtr = view(src->factorColPtr);
      dst->factorRowStart = view(src->factorRowStart);
      dst->factorColIndex = view(src->factorColIndex);
      dst->factorWork = reinterpret_cast<double*>(view(src->factorWork));
      dst->factorDiag = reinterpret_cast<double*>(view(src->factorDiag));
      dst->factorValues = reinterpret_cast<double*>(view(src->factorValues));
    }
    dst->logDet = src->logDet;
    dst->rank = src->rank;
    dst->stage = src->stage;
    // The cached selected inverse is not carried over. With inverseValues null,
    // cachedSelectedInverse rebuilds it from dst's factor on demand.
    dst->inverseValues = dst->inverseDiag = nullptr;
    return ZSM_OK;
  }
  std::memcpy(dst->values, src->values, (size_t)denseCount(src) * sizeof(double));
  if (!reopen && src->factorCopy) {
    dst->factorCopy = takeArray<double>(dst->pool, denseCount(src), false);
    std::memcpy(dst->factorCopy, src->factorCopy, (size_t)denseCount(src) * sizeof(double));
  }
  return ZSM_OK;
}

// The type and storage already set in dst choose the target layout. An empty source shrinks dst to
// 0 by 0 and succeeds. When a symmetric AVL target is built from dense general or symmetric input,
// keepOpen leaves it open for further assignments instead of closing it.
int32_t zsmconvert(ZsmMatrix* src, ZsmMatrix* dst, int32_t keepOpen) {
  if (src->nStored <= 0) {
    zsmresize(dst, 0, 0);
    return ZSM_OK;
  }
  if (src->type == ZSM_NONE) return ZSM_NO_TYPE;
  if (src->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  // The smaller dimension bounds the conversions to a square target: a 3 by 5 general source gives
  // n = 3, and its columns 3 and 4 are not read.
  const int64_t r = src->nRows, c = src->nCols, n = r < c ? r : c;
  const int16_t tt = dst->type, ts = dst->storage;
  const bool dstDense = ts == ZSM_BY_ROWS || ts == ZSM_BY_COLUMNS;
  if (src->type == ZSM_GENERAL) {
    if (src->storage == ZSM_AVL) return ZSM_UNSUPPORTED;
    int32_t rc;
    if (tt == ZSM_GENERAL) {
      if ((rc = zsmresize(dst, r, c)) != ZSM_OK) return rc;
      forEachStored(src, [&](int64_t i, int64_t j, double v) { zsmassign(dst, i, j, 0, v); });
      return ZSM_OK;
    }
    if (tt == ZSM_SYMMETRIC) {
      if ((rc = zsmresize(dst, n, n)) != ZSM_OK) return rc;
      // Reads the elements on and above the diagonal, so a general source that is not symmetric
      // loses its lower triangle here.
      for (int64_t i = 0; i < n; i++)
        for (int64_t j = i; j < n; j++) zsmassign(dst, i, j, 0, genDense(src, i, j));
      if (ts == ZSM_AVL && !keepOpen) return zsmclose(dst, missing());
      return ZSM_OK;
    }
    if (tt == ZSM_DIAGONAL) {
      if ((rc = zsmresize(dst, n, n)) != ZSM_OK) return rc;
      for (int64_t i = 0; i < n; i++) zsmassign(dst, i, i, 0, genDense(src, i, i));
      return ZSM_OK;
    }
    return ZSM_UNSUPPORTED;
  }
  if (src->type == ZSM_SYMMETRIC) {
    // Goes through the clone with reopen set, so dst is rebuilt from the elements and does not
    // inherit src's ordering or factor.
    if (isSymAvl(src) && tt == ZSM_SYMMETRIC && ts == ZSM_AVL) return zsmclone(src, dst, 1);
    if (tt == ZSM_GENERAL) {
      zsmresize(dst, r, r);
      forEachStored(src, [&](int64_t i, int64_t j, double v) {
        zsmassign(dst, i, j, 0, v);
        // A pair (0, 2) with value 5 sets both (0, 2) and (2, 0); a diagonal element has no mirror
        // and is entered once.
        if (i != j) zsmassign(dst, j, i, 0, v);
      });
      return ZSM_OK;
    }
    if (tt == ZSM_SYMMETRIC) {
      zsmresize(dst, r, r);
      forEachStored(src, [&](int64_t i, int64_t j, double v) { zsmassign(dst, i < j ? i : j, i < j ? j : i, 0, v); });
      if (ts == ZSM_AVL && !keepOpen) {
        const int32_t rc = zsmclose(dst, missing());
        return src->storage == ZSM_BY_COLUMNS ? rc : ZSM_OK;
      }
      return ZSM_OK;
    }
    if (tt == ZSM_DIAGONAL) {
      zsmresize(dst, r, r);
      forEachStored(src, [&](int64_t i, int64_t j, double v) {
        if (i == j) zsmassign(dst, i, i, 0, v);
      });
      return ZSM_OK;
    }
    return ZSM_UNSUPPORTED;
  }
  if (src->type == ZSM_DIAGONAL) {
    if (tt != ZSM_GENERAL && tt != ZSM_SYMMETRIC && tt != ZSM_DIAGONAL) return ZSM_UNSUPPORTED;
    zsmresize(dst, n, n);
    for (int64_t i = 0; i < n; i++) zsmassign(dst, i, i, ts == ZSM_AVL ? 1 : 0, src->values[i]);
    if (ts == ZSM_AVL && tt == ZSM_SYMMETRIC) return zsmclose(dst, missing());
    if (ts == ZSM_AVL && !keepOpen) return zsmclose(dst, missing());
    (void)dstDense;
    return ZSM_OK;
  }
  return ZSM_UNSUPPORTED;
}

// data must hold denseCount(m) doubles in the layout named by type and storage. A matrix that
// already fits is overwritten in place; otherwise it is first rebuilt to the requested type and
// shape. A null data changes nothing and succeeds.
int32_t zsmcopyv(const double* data, ZsmMatrix* m, int64_t r, int64_t c, int32_t type, int32_t storage) {
  if (!data) return ZSM_OK;
  if (storage == ZSM_AVL) return ZSM_UNSUPPORTED;
  if (m->type != type || m->storage != storage || m->nRows != r || m->nCols != c) {
    int32_t rc = zsmresize(m, 0, 0);
    // Read before zsmdelete, because zsmnew needs the context afterwards. ZSM_NO_TYPE from the
    // resize is let through, since zsmnew is about to give m a type.
    ZsmContext* context = m->context;
    if (rc == ZSM_OK || rc == ZSM_NO_TYPE) {
      if (m->pool) zsmdelete(m);
      rc = zsmnew(context, m, type, storage);
    }
    if (rc == ZSM_OK) rc = zsmresize(m, r, c);
    if (rc != ZSM_OK) return rc;
  }
  std::memcpy(m->values, data, (size_t)denseCount(m) * sizeof(double));
  valuesChanged(m);
  // Rank and log determinant described the values just replaced.
  m->rank = 0;
  m->logDet = missing();
  return ZSM_OK;
}

// Form 2 writes the full matrix by rows; for a symmetric matrix, 0 and 1 write the upper triangle
// packed by rows or by columns. out must hold r * c doubles for form 2 and denseCount(m)
// otherwise.
int32_t zsmdense(ZsmMatrix* m, double* out, int32_t form) {
  int32_t rc;
  if (prologue(m, &rc)) return rc;
  const int64_t r = m->nRows, c = m->nCols;
  const int64_t count = form == 2 ? r * c : denseCount(m);
  // Sparse sources visit just their stored elements, so the zeros between them come from this
  // clearing.
  std::memset(out, 0, (size_t)count * sizeof(double));
  if (m->type == ZSM_GENERAL || m->type == ZSM_DIAGONAL) {
    if (form != 2) return ZSM_UNSUPPORTED;
    forEachStored(m, [&](int64_t i, int64_t j, double v) { out[i * c + j] = v; });
    return ZSM_OK;
  }
  if (m->type != ZSM_SYMMETRIC) return ZSM_UNSUPPORTED;
  forEachStored(m, [&](int64_t i, int64_t j, double v) {
    // Sorting the indices covers pairs filed in either order. In full form with c = 3, the pair
    // (0, 2) goes to out[2] and out[6].
    const int64_t lo = i < j ? i : j, hi = i < j ? j : i;
    if (form == 2) {
      out[lo * c + hi] = v;
      out[hi * c + lo] = v;
    } else if (form == 0) {
      out[byRows(r, lo, hi)] = v;
    } else if (form == 1) {
      out[byCols(lo, hi)] = v;
    }
  });
  return ZSM_OK;
}

// format is applied to one double at a time, so it must take exactly one floating-point argument.
int32_t zsmprtdense(const double* values, int64_t r, int64_t c, int32_t type, int32_t storage, const char* format) {
  if (!values) return ZSM_OK;
  if (type != ZSM_GENERAL && type != ZSM_SYMMETRIC && type != ZSM_DIAGONAL) return ZSM_UNSUPPORTED;
  if (type == ZSM_SYMMETRIC && r != c) return ZSM_NOT_SQUARE;
  char fmt[80];
  const char* given = format ? format : "%-12.6f ";
  std::strncpy(fmt, given, 79);
  // strncpy adds no terminator when the given format has 79 or more characters, so the last byte
  // is set by hand.
  fmt[79] = 0;
  DenseListing d{values, r, c, type, storage, fmt};
  zsmBorderedListing(denseRows, &d);
  return ZSM_OK;
}

// Sparse and symmetric matrices are expanded first, so both triangles appear, whereas zsmprtdense
// shows a packed symmetric array with zeros below the diagonal. The scratch array goes back to the
// pool whether or not the expansion succeeded.
int32_t zsmprint(ZsmMatrix* m, const char* format) {
  int32_t rc;
  if (prologue(m, &rc)) return rc;
  if (isGenAvl(m) || m->type == ZSM_SYMMETRIC) {
    const int64_t count = m->nRows * m->nCols;
    double* full = takeArray<double>(m->pool, count > 0 ? count : 1, false);
    rc = zsmdense(m, full, 2);
    if (rc == ZSM_OK) rc = zsmprtdense(full, m->nRows, m->nCols, ZSM_GENERAL, ZSM_BY_ROWS, format);
    give(m->pool, full);
    return rc;
  }
  if (m->type == ZSM_GENERAL || m->type == ZSM_DIAGONAL) {
    zsmprtdense(m->values, m->nRows, m->nCols, m->type, m->storage, format);
    return ZSM_OK;
  }
  return ZSM_UNSUPPORTED;
}

// Answers 1 or 0, not a status code. An empty matrix answers 0, a non-empty ZSM_DIAGONAL one 1
// without a look at its values, and an open, untyped or non-square one 0. Otherwise off-diagonal
// elements up to and including tol in size count as zero.
int32_t zsmIsDiag(ZsmMatrix* m, double tol) {
  if (m->nStored <= 0) return 0;
  if (m->type == ZSM_DIAGONAL) return 1;
  if (m->type == ZSM_NONE || m->stage == ZSM_STAGE_OPEN || m->nRows != m->nCols) return 0;
  if (m->type != ZSM_GENERAL && m->type != ZSM_SYMMETRIC) return 0;
  if (std::isnan(tol)) tol = 0.0;
  bool diag = true;
  forEachStored(m, [&](int64_t i, int64_t j, double v) {
    if (i != j && std::fabs(v) > tol) diag = false;
  });
  return diag ? 1 : 0;
}

// Both ends of the range are inclusive and out is filled from its start: first = 2 and last = 4
// write out[0] to out[2].
int32_t zsmdiag(ZsmMatrix* m, double* out, int64_t first, int64_t last) {
  int32_t rc;
  if (prologue(m, &rc)) return rc;
  const int64_t lim = m->nRows < m->nCols ? m->nRows : m->nCols;
  if (first < 0 || first >= lim || last < 0 || last >= lim || last < first) return ZSM_BAD_RANGE;
  if (m->type != ZSM_GENERAL && m->type != ZSM_SYMMETRIC && m->type != ZSM_DIAGONAL) return ZSM_UNSUPPORTED;
  std::memset(out, 0, (size_t)(last - first + 1) * sizeof(double));
  const int64_t n = m->nRows;
  for (int64_t i = first; i <= last; i++) {
    double v = 0.0;
    if (isGenAvl(m)) {
      ZsmNode* e = static_cast<ZsmNode*>(zavl_find_lng(m->rowRoots[i], &i, offsetof(ZsmNode, col), 0));
      v = e ? e->value : 0.0;
    } else if (m->type == ZSM_GENERAL) {
      v = genDense(m, i, i);
    } else if (isSymAvl(m)) {
      // A closed row begins with its diagonal element, so no search is needed.
      v = m->closedValues[m->rowStart[i]];
    } else if (m->type == ZSM_SYMMETRIC) {
      v = m->values[packedAt(m->storage, n, i, i)];
    } else {
      v = m->values[i];
    }
    out[i - first] = v;
  }
  return ZSM_OK;
}

// out needs room for nCols doubles. In symmetric storage the part left of the diagonal is
// collected from earlier rows. A symmetric AVL matrix past the ordered stage is refused, because
// the search counts on pairs being filed under their smaller index.
int32_t zsmrow(ZsmMatrix* m, int64_t row, double* out, int64_t first) {
  int32_t rc;
  if (prologue(m, &rc)) return rc;
  if (row < 0 || row >= m->nRows) return ZSM_BAD_RANGE;
  if (isSymAvl(m) && m->stage > ZSM_STAGE_ORDERED) return ZSM_REORDERED;
  if (m->type != ZSM_GENERAL && m->type != ZSM_SYMMETRIC && m->type != ZSM_DIAGONAL) return ZSM_UNSUPPORTED;
  const int64_t n = m->nRows, c = m->nCols;
  std::memset(out, 0, (size_t)c * sizeof(double));
  if (first < 0) first = 0;
  if (isGenAvl(m)) {
    for (ZsmNode* e = firstNode(m->rowRoots[row]); e; e = nextNode(e))
      if (e->col >= first) out[e->col] = e->value;
  } else if (m->type == ZSM_GENERAL) {
    for (int64_t j = first; j < c; j++) out[j] = genDense(m, row, j);
  } else if (isSymAvl(m)) {
    for (int64_t j = first; j < row; j++) {
      const int64_t a = m->rowStart[j], b = m->rowStart[j + 1];
      // Row j can hold column row only if it has something beyond its diagonal and its last column
      // reaches that far; otherwise the binary search is spared. If row j holds columns 1, 3, 4, 7
      // and row is 4, the first probe among 3, 4, 7 hits 4.
      if (b - a < 2 || m->colIndex[b - 1] < row) continue;
      int64_t lo = a + 1, hi = b - 1;
      while (lo <= hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (m->colIndex[mid] == row) {
          out[j] = m->closedValues[mid];
          break;
        }
        if (m->colIndex[mid] < row)
          lo = mid + 1;
        else
          hi = mid - 1;
      }
    }
    for (int64_t p = m->rowStart[row]; p < m->rowStart[row + 1]; p++) out[m->colIndex[p]] = m->closedValues[p];
  } else if (m->type == ZSM_SYMMETRIC) {
    for (int64_t j = first; j < row; j++) out[j] = m->values[packedAt(m->storage, n, j, row)];
    for (int64_t j = row; j < n; j++) out[j] = m->values[packedAt(m->storage, n, row, j)];
  } else {
    out[row] = m->values[row];
  }
  return ZSM_OK;
}

// Gives a row from the diagonal on, with zeros before it and nothing mirrored. out is cleared
// before the row number is checked, so a ZSM_BAD_RANGE return still wipes it.
int32_t zsmUpperRow(ZsmMatrix* m, int64_t row, double* out) {
  if (m->nStored <= 0) return ZSM_OK;
  if (m->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (m->type != ZSM_SYMMETRIC) return ZSM_UNSUPPORTED;
  const int64_t n = m->nRows;
  std::memset(out, 0, (size_t)m->nCols * sizeof(double));
  if (row < 0 || row >= n) return ZSM_BAD_RANGE;
  if (m->storage == ZSM_AVL) {
    if (m->stage > ZSM_STAGE_ORDERED) return ZSM_REORDERED;
    for (int64_t p = m->rowStart[row]; p < m->rowStart[row + 1]; p++) out[m->colIndex[p]] = m->closedValues[p];
    return ZSM_OK;
  }
  if (m->storage == ZSM_BY_ROWS) {
    for (int64_t j = row; j < n; j++) out[j] = m->values[byRows(n, row, j)];
    return ZSM_OK;
  }
  return ZSM_UNSUPPORTED;
}

// Extracts rows r0 to r1 and columns c0 to c1, both inclusive, into a block stored by rows, w
// wide. The block may cross the diagonal, but c0 must not be less than r0: an element below the
// diagonal then has its mirror in a row the loop visits.
int32_t zsmUpperSub(ZsmMatrix* m, double* out, int64_t r0, int64_t r1, int64_t c0, int64_t c1) {
  if (m->nStored <= 0) return ZSM_OK;
  if (m->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  const int64_t w = c1 - c0 + 1;
  // The clearing runs ahead of the range test, hence the guard on both extents before they go into
  // a size.
  if (r1 >= r0 && w > 0) std::memset(out, 0, (size_t)((r1 - r0 + 1) * w) * sizeof(double));
  if (!isSymAvl(m)) return ZSM_UNSUPPORTED;
  if (m->stage > ZSM_STAGE_ORDERED) return ZSM_REORDERED;
  const int64_t n = m->nRows;
  if (r0 < 0 || r0 >= n || r1 < 0 || r1 >= n || c0 < 0 || c0 >= n || c1 < 0 || c1 >= n || r0 > r1 || c0 > c1 ||
      c0 < r0)
    return ZSM_BAD_RANGE;
  for (int64_t i = r0; i <= r1; i++)
    for (int64_t p = m->rowStart[i]; p < m->rowStart[i + 1]; p++) {
      const int64_t j = m->colIndex[p];
      if (j < c0 || j > c1) continue;
      out[(i - r0) * w + (j - c0)] = m->closedValues[p];
      // Adds the mirrored element when it falls inside the block too. With rows 0 to 2 and columns
      // 1 to 3, w is 3 and element (1, 2) goes to out[1 * 3 + 1] = out[4] and, as (2, 1), to out[2
      // * 3 + 0] = out[6].
      if (c0 <= i && i < j && j <= r1) out[(j - r0) * w + (i - c0)] = m->closedValues[p];
    }
  return ZSM_OK;
}
}
