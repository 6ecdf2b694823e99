// The matrix object: creation, sizing, element assignment and reading,
// closing into compressed rows, fill and deletion.
#include <cstddef>

#include "zsm_internal.h"

namespace zsm {

// Creates and maintains matrices that are held either as one flat dense array or as one AVL tree
// per row. Sizing picks the layout, and assignments then go straight into the array or into nodes
// carved from preallocated blocks. A sparse symmetric matrix has an extra step: its trees live in
// a temporary assembly pool until closing packs them into compressed rows in the main pool, after
// which elements can be read but no longer assigned. The stage field guards this order, and a
// value change moves a factored matrix back to an earlier stage and clears rank and determinant.
// Results are status codes, while reads report an unavailable element as the missing value.
int32_t createPool(MemPool** pool, int64_t flags) {
  Gcb* g = qorGcb();
  *pool = nullptr;
  // A call that reports success but leaves the pool null is treated as a failure too, so callers
  // can rely on a non-null pool after ZSM_OK.
  if (wmrpc(pool, 0, 1024, flags, g && g->task ? g->task : nullptr) != 0 || !*pool) {
    *pool = nullptr;
    return ZSM_NO_POOL;
  }
  return ZSM_OK;
}

// Nulls the caller's pointer after the destroy, so a repeated call does nothing. Memory taken from
// the pool goes with it, so pointers into it must be reset by the caller.
void destroyPool(MemPool** pool) {
  if (*pool) xmpoold(*pool);
  *pool = nullptr;
}

void valuesChanged(ZsmMatrix* m) {
  // Only the flat layouts are handled here; sparse symmetric matrices go through zsmvalueschanged,
  // which keeps their symbolic work.
  if (isDense(m) && m->stage >= ZSM_STAGE_FACTORED) {
    m->stage = ZSM_STAGE_CLOSED;
    m->rank = 0;
    m->logDet = missing();
    m->posDef = -1;
  }
}

}  // namespace zsm

using namespace zsm;

namespace {

constexpr int64_t kRoundTo = 8;
// Rounds up to the next multiple of 8: 41 becomes 48, and 48 stays 48.
inline int64_t roundUp(int64_t b) { return (b + kRoundTo - 1) / kRoundTo * kRoundTo; }

// The first node block of a freshly sized AVL matrix.
void firstBlock(ZsmMatrix* m, MemPool* pool, int64_t r) {
  // Room for 20 nodes per row; advanceSpare divides by the same 20 to recover the row count, so
  // the two must change together.
  m->nodesPerBlock = 20 * r;
  m->blockBytes = m->nodeSize * m->nodesPerBlock;
  if (m->nodesPerBlock > 0) {
    char* block = static_cast<char*>(take(pool, m->blockBytes, false));
    m->spareNode = reinterpret_cast<ZsmNode*>(block);
    m->nextNode = reinterpret_cast<ZsmNode*>(block + m->nodeSize);
    // blockUsed counts the bytes up to the end of spareNode, not of nextNode, so it starts at one
    // node.
    m->blockUsed = roundUp(m->nodeSize);
  } else {
    m->spareNode = m->nextNode = nullptr;
    m->blockUsed = 0;
  }
}

// Hands out the next spare node after spareNode went into a tree.
void advanceSpare(ZsmMatrix* m) {
  // With r = 1 a block holds 20 nodes. After the 19th insert the spare is node 20 and blockUsed
  // covers the whole block, so the 20th insert finds no room and starts a new block.
  const int64_t need = roundUp(m->blockUsed + m->nodeSize);
  if (need <= m->blockBytes) {
    m->blockUsed = need;
    m->spareNode = m->nextNode;
    m->nextNode = reinterpret_cast<ZsmNode*>(reinterpret_cast<char*>(m->nextNode) + m->nodeSize);
    return;
  }
  // Symmetric nodes must come from the assembly pool, because zsmclose frees them by destroying
  // that pool. General trees are the permanent storage and stay in the main pool.
  MemPool* pool = m->type == ZSM_SYMMETRIC ? m->assemblyPool : m->pool;
  firstBlock(m, pool, m->nodesPerBlock / 20);
}

// Inserts (col, x) into a row tree, summing or overwriting a resident node.
int32_t treeInsert(ZsmMatrix* m, AvlNode** root, int64_t col, int32_t add, double x) {
  // Without a spare node there is nothing to link in, as after sizing to zero rows, and the call
  // succeeds without storing.
  if (!m->spareNode) return ZSM_OK;
  ZsmNode* spare = m->spareNode;
  spare->col = col;
  spare->value = x;
  // The spare node is offered to the tree directly. Getting a different node back means the column
  // was already present; the spare then stays unlinked and is reused by the next insert, so
  // duplicates consume no memory.
  ZsmNode* got = static_cast<ZsmNode*>(zavl_add_lng(root, spare, offsetof(ZsmNode, col), 0));
  if (got != spare) {
    if (add)
      got->value += x;
    else
      got->value = x;
    return ZSM_OK;
  }
  // The count is kept below the point where a double stops representing every integer. The node
  // just linked is taken out again, and since the spare is not advanced, the same memory serves
  // the next insert.
  if ((double)m->nStored >= kTwo53) {
    zavl_rem_lng(root, &col, offsetof(ZsmNode, col), 0);
    return ZSM_TOO_MANY;
  }
  m->nStored += 1;
  advanceSpare(m);
  return ZSM_OK;
}

// The main pool outlives these arrays, so they are given back one by one. Pointers are nulled
// because give skips null, which makes the call harmless on a matrix that was not closed yet.
void releaseSymmetricArrays(ZsmMatrix* m) {
  dropSelectedInverse(m);
  give(m->pool, m->rowStart);
  give(m->pool, m->colIndex);
  give(m->pool, m->closedValues);
  give(m->pool, m->perm);
  give(m->pool, m->invPerm);
  give(m->pool, m->workspace);
  m->rowStart = nullptr;
  m->colIndex = nullptr;
  m->closedValues = m->factorWork = m->factorDiag = m->factorValues = nullptr;
  m->perm = m->invPerm = m->workspace = nullptr;
  m->factorColPtr = m->factorRowStart = m->factorColIndex = nullptr;
}

// Dense sizing of types 2, 3 and 6 once nElements is set.
void sizeDense(ZsmMatrix* m, int64_t r, int64_t c) {
  // Same shape: the existing array is zeroed in place and keeps its address. Ownership is not
  // consulted, so an array attached by zsmtie is cleared as well.
  if (r == m->nRows && c == m->nCols && m->values) {
    std::memset(m->values, 0, (size_t)denseCount(m) * sizeof(double));
    return;
  }
  m->nRows = r;
  m->nCols = c;
  m->nStored = denseCount(m);
  // A tied array belongs to the caller and is merely forgotten here; from now on the matrix owns
  // its storage.
  if (m->ownsValues) give(m->pool, m->values);
  m->values = denseCount(m) > 0 ? takeArray<double>(m->pool, denseCount(m)) : nullptr;
  m->ownsValues = 1;
}

}  // namespace

extern "C" {

int32_t zsminit(ZsmContext* context, void* owner) {
  context->owner = owner;
  context->orthTol = 1.110223024625157e-12;
  context->pivotTol = 1.110223024625157e-12;
  // Used by zsmclose when it is given a negative tolerance.
  context->dropTol = 1.491668147e-154;
  return ZSM_OK;
}

int32_t zsmdestroy(ZsmContext*) { return ZSM_OK; }

int32_t zsmnew(ZsmContext* context, ZsmMatrix* m, int32_t type, int32_t storage) {
  // The old contents are overwritten unread, so a matrix that still holds pools must go through
  // zsmdelete first.
  std::memset(m, 0, sizeof *m);
  m->context = context;
  m->posDef = -1;
  m->stage = ZSM_STAGE_OPEN;
  m->logDet = missing();
  // The type stays ZSM_NONE until the type and storage pair is accepted. After a rejection the
  // pool still exists, so zsmdelete is needed to release it.
  m->type = m->storage = ZSM_NONE;
  if (createPool(&m->pool, 0x5004) != ZSM_OK) return ZSM_NO_POOL;
  m->nodeSize = sizeof(ZsmNode);
  m->indexPerWord = 1;
  switch (type) {
    case ZSM_GENERAL:
      if (storage != ZSM_AVL && storage != ZSM_BY_ROWS && storage != ZSM_BY_COLUMNS) return ZSM_BAD_STORAGE;
      break;
    case ZSM_SYMMETRIC:
      if (storage != ZSM_AVL && storage != ZSM_BY_ROWS && storage != ZSM_BY_COLUMNS) return ZSM_BAD_STORAGE;
      break;
    case ZSM_DIAGONAL:
      if (storage != ZSM_BY_ROWS && storage != ZSM_BY_COLUMNS) return ZSM_BAD_STORAGE;
      break;
    default:
      return ZSM_UNSUPPORTED;
  }
  m->type = (int16_t)type;
  m->storage = (int16_t)storage;
  return ZSM_OK;
}

int32_t zsmdelete(ZsmMatrix* m) {
  // A null pool marks a matrix that is already deleted, which makes a second delete a no-op.
  if (!m || !m->pool) return ZSM_OK;
  destroyPool(&m->pool);
  destroyPool(&m->assemblyPool);
  m->nodesPerBlock = m->blockBytes = m->blockUsed = 0;
  m->nRows = m->nCols = m->nStored = 0;
  m->nElements = 0;
  m->type = m->storage = ZSM_NONE;
  m->values = nullptr;
  m->rowStart = nullptr;
  m->colIndex = nullptr;
  m->perm = m->invPerm = m->workspace = nullptr;
  m->closedValues = m->factorWork = m->factorDiag = m->factorValues = nullptr;
  m->factorColPtr = m->factorRowStart = m->factorColIndex = nullptr;
  m->openRowRoots = nullptr;
  m->spareNode = m->nextNode = nullptr;
  m->inverseValues = m->inverseDiag = nullptr;
  return ZSM_OK;
}

int32_t zsmresize(ZsmMatrix* m, int64_t r, int64_t c) {
  if (m->type == ZSM_NONE) return ZSM_NO_TYPE;
  // Either both dimensions are zero or both are positive; 0 by 5 is refused.
  if (r < 0 || c < 0 || (r == 0 && c > 0) || (r > 0 && c == 0)) return ZSM_BAD_DIMENSIONS;
  m->rank = 0;
  m->posDef = -1;
  m->logDet = missing();
  if (m->type == ZSM_GENERAL) {
    m->stage = ZSM_STAGE_CLOSED;
    m->nElements = (double)r * (double)c;
    if (m->storage == ZSM_AVL) {
      // Nodes and row roots all sit in this pool, so replacing it discards the old trees without
      // walking them.
      destroyPool(&m->pool);
      if (createPool(&m->pool, 0x5004) != ZSM_OK) return ZSM_NO_POOL;
      firstBlock(m, m->pool, r);
      m->rowRoots = r > 0 ? takeArray<AvlNode*>(m->pool, r) : nullptr;
      m->nStored = 0;
      m->nRows = r;
      m->nCols = c;
    } else {
      sizeDense(m, r, c);
    }
    return ZSM_OK;
  }
  if (m->type == ZSM_SYMMETRIC) {
    if (r != c) {
      m->stage = ZSM_STAGE_CLOSED;
      return ZSM_NOT_SQUARE;
    }
    // Size of the packed triangle including the diagonal: r = 4 gives 5 * 0.5 * 4 = 10. It must be
    // set before sizeDense, which derives its allocation from it.
    m->nElements = (double)(r + 1) * 0.5 * (double)r;
    if (m->storage == ZSM_AVL) {
      destroyPool(&m->assemblyPool);
      m->stage = ZSM_STAGE_OPEN;
      releaseSymmetricArrays(m);
      m->nRows = m->nCols = r;
      m->nStored = 0;
      m->workWords = 0;
      m->openRowRoots = nullptr;
      m->spareNode = m->nextNode = nullptr;
      if (r <= 0) return ZSM_OK;
      if (createPool(&m->assemblyPool, 0x5000) != ZSM_OK) return ZSM_NO_POOL;
      firstBlock(m, m->assemblyPool, r);
      m->openRowRoots = takeArray<AvlNode*>(m->assemblyPool, r);
      // Every diagonal element is stored from the start, even as zero. Since columns below the row
      // are refused, the diagonal is the first entry of its row, which zsmget relies on after
      // closing.
      for (int64_t i = 0; i < r; i++) zsmassign(m, i, i, 0, 0.0);
      return ZSM_OK;
    }
    m->stage = ZSM_STAGE_CLOSED;
    sizeDense(m, r, c);
    give(m->pool, m->factorCopy);
    m->factorCopy = nullptr;
    return ZSM_OK;
  }
  if (m->type == ZSM_DIAGONAL) {
    m->stage = ZSM_STAGE_CLOSED;
    if (r != c) return ZSM_NOT_SQUARE;
    m->nElements = (double)r;
    sizeDense(m, r, c);
    give(m->pool, m->factorCopy);
    m->factorCopy = nullptr;
    return ZSM_OK;
  }
  m->stage = ZSM_STAGE_CLOSED;
  return ZSM_UNSUPPORTED;
}

int32_t zsmtie(ZsmMatrix* m, double* data, int64_t r, int64_t c, int32_t type, int32_t storage) {
  if (!data && (r > 0 || c > 0)) return ZSM_BAD_INDEX;
  // Drops the current contents under the old type and storage, before those fields are replaced
  // below.
  zsmresize(m, 0, 0);
  const bool dense = storage == ZSM_BY_ROWS || storage == ZSM_BY_COLUMNS;
  double count;
  if (type == ZSM_GENERAL) {
    if (!dense) return ZSM_UNSUPPORTED;
    count = (double)r * (double)c;
  } else if (type == ZSM_SYMMETRIC) {
    if (r != c) return ZSM_NOT_SQUARE;
    if (!dense) return ZSM_UNSUPPORTED;
    count = (double)r * (double)(r + 1) / 2;
  } else if (type == ZSM_DIAGONAL) {
    if (r != c) return ZSM_NOT_SQUARE;
    if (!dense) return ZSM_UNSUPPORTED;
    count = (double)r;
  } else {
    return ZSM_UNSUPPORTED;
  }
  if (m->storage == ZSM_AVL && m->type == ZSM_SYMMETRIC) {
    // The symmetric slots share memory with the dense ones: clear them.
    m->rowStart = nullptr;
    m->colIndex = nullptr;
  } else if (m->ownsValues) {
    give(m->pool, m->values);
  }
  m->nElements = count;
  m->values = data;
  m->factorCopy = nullptr;
  // Marks the array as the caller's, so sizeDense will not give it back to the pool.
  m->ownsValues = 0;
  m->nRows = r;
  m->nCols = c;
  m->nStored = (int64_t)count;
  m->type = (int16_t)type;
  m->storage = (int16_t)storage;
  if (m->stage == ZSM_STAGE_OPEN) m->stage = ZSM_STAGE_CLOSED;
  return ZSM_OK;
}

int32_t zsmassign(ZsmMatrix* m, int64_t row, int64_t col, int32_t add, double x) {
  if (m->nRows < 1) return ZSM_OK;
  if (m->type == ZSM_NONE) return ZSM_NO_TYPE;
  if (row < 0 || row >= m->nRows || col < 0 || col >= m->nCols) return ZSM_BAD_INDEX;
  int64_t at = 0;
  int32_t rc = ZSM_OK;
  switch (m->type) {
    case ZSM_GENERAL:
      if (m->storage == ZSM_AVL) {
        rc = treeInsert(m, &m->rowRoots[row], col, add, x);
        if (rc == ZSM_OK) {
          m->rank = 0;
          m->logDet = missing();
        }
        return rc;
      }
      if (m->storage == ZSM_BY_ROWS)
        at = row * m->nCols + col;
      else if (m->storage == ZSM_BY_COLUMNS)
        at = row + col * m->nRows;
      else
        return ZSM_UNSUPPORTED;
      break;
    case ZSM_SYMMETRIC:
      // Only the upper triangle is accepted; the caller has to swap the indices of a lower
      // element.
      if (col < row) return ZSM_BAD_RANGE;
      if (m->storage == ZSM_AVL) {
        // Closing destroyed the row trees, so there is nothing left to insert into. Resizing
        // reopens the matrix, but empties it.
        if (m->stage != ZSM_STAGE_OPEN) return ZSM_CLOSED;
        rc = treeInsert(m, &m->openRowRoots[row], col, add, x);
        if (rc == ZSM_OK) {
          m->rank = 0;
          m->logDet = missing();
        }
        return rc;
      }
      // For n = 4, element (1, 2) lands at 1 * 8 / 2 + 1 = 5 by rows, and at 1 + 2 * 3 / 2 = 4 by
      // columns.
      if (m->storage == ZSM_BY_ROWS)
        at = byRows(m->nRows, row, col);
      else
        at = byCols(row, col);
      break;
    case ZSM_DIAGONAL:
      if (row != col) return ZSM_BAD_INDEX;
      at = row;
      break;
    default:
      return ZSM_UNSUPPORTED;
  }
  if (add)
    m->values[at] += x;
  else
    m->values[at] = x;
  valuesChanged(m);
  m->rank = 0;
  m->logDet = missing();
  return ZSM_OK;
}

double zsmget(ZsmMatrix* m, int64_t row, int64_t col) {
  // An empty matrix reads as zero for any indices, because this test comes before the range check.
  if (m->nStored < 1) return 0.0;
  if (m->type == ZSM_NONE || m->stage == ZSM_STAGE_OPEN || row < 0 || row >= m->nRows || col < 0 ||
      col >= m->nCols)
    return missing();
  switch (m->type) {
    case ZSM_GENERAL:
      if (m->storage == ZSM_AVL) {
        ZsmNode* n = static_cast<ZsmNode*>(zavl_find_lng(m->rowRoots[row], &col, offsetof(ZsmNode, col), 0));
        return n ? n->value : 0.0;
      }
      if (isDense(m)) return genDense(m, row, col);
      return missing();
    case ZSM_SYMMETRIC: {
      if (col < row) return missing();
      if (m->storage == ZSM_AVL) {
        const int64_t a = m->rowStart[row], b = m->rowStart[row + 1];
        // From the reordered stage on, off-diagonal reads give the missing value; the diagonal is
        // still read from the first slot of its row.
        if (m->stage >= ZSM_STAGE_REORDERED && row != col) return missing();
        if (row == col) return m->closedValues[a];
        if (col < m->colIndex[a] || col > m->colIndex[b - 1]) return 0.0;
        // Binary search over the ascending columns of the row. With columns 2, 5, 9 a search for 7
        // tries 5, then 9, then runs out and yields 0.0, as an absent element is a zero.
        int64_t lo = a, hi = b - 1;
        while (lo <= hi) {
          const int64_t mid = lo + (hi - lo) / 2;
          if (m->colIndex[mid] == col) return m->closedValues[mid];
          if (m->colIndex[mid] < col)
            lo = mid + 1;
          else
            hi = mid - 1;
        }
        return 0.0;
      }
      return m->values[m->storage == ZSM_BY_ROWS ? byRows(m->nRows, row, col) : byCols(row, col)];
    }
    case ZSM_DIAGONAL:
      return row == col ? m->values[row] : 0.0;
    default:
      return missing();
  }
}

int32_t zsmremove(ZsmMatrix* m, int64_t row, int64_t col) {
  if (m->nStored <= 0) return ZSM_OK;
  if (m->type == ZSM_NONE) return ZSM_NO_TYPE;
  if (row < 0 || row >= m->nRows || col < 0 || col >= m->nCols) return ZSM_BAD_RANGE;
  if (!isGenAvl(m)) return ZSM_UNSUPPORTED;
  // The count drops only if a node was really found. The memory of the node is not reused by later
  // inserts; it stays in its block until the pool is destroyed.
  if (zavl_rem_lng(&m->rowRoots[row], &col, offsetof(ZsmNode, col), 0)) m->nStored -= 1;
  return ZSM_OK;
}

int32_t zsmclose(ZsmMatrix* m, double tol) {
  if (m->nStored <= 0) {
    m->stage = ZSM_STAGE_CLOSED;
    return ZSM_OK;
  }
  if (m->type == ZSM_NONE) return ZSM_NO_TYPE;
  if (m->stage > ZSM_STAGE_OPEN) return ZSM_OK;
  // A NaN tolerance switches dropping off, a negative one selects the context default, and 0 drops
  // exact zeros.
  const bool keepAll = std::isnan(tol);
  if (!keepAll && tol < 0) tol = m->context->dropTol;
  if (isGenAvl(m)) {
    if (!keepAll)
      for (int64_t i = 0; i < m->nRows; i++)
        for (ZsmNode* n = firstNode(m->rowRoots[i]); n;) {
          ZsmNode* next = nextNode(n);
          if (std::fabs(n->value) <= tol) {
            const int64_t col = n->col;
            zavl_rem_lng(&m->rowRoots[i], &col, offsetof(ZsmNode, col), 0);
            m->nStored -= 1;
          }
          n = next;
        }
  } else if (isSymAvl(m)) {
    const int64_t n = m->nRows;
    if (!keepAll)
      for (int64_t i = 0; i < n; i++)
        for (ZsmNode* e = firstNode(m->openRowRoots[i]); e;) {
          // The successor is fetched before a possible removal, since the walk cannot continue
          // from a node that has left the tree.
          ZsmNode* next = nextNode(e);
          if (std::fabs(e->value) <= tol) {
            // A small diagonal element is zeroed but kept, so that each row still begins with its
            // diagonal. A NaN value fails the comparison above and is kept too.
            if (e->col == i) {
              e->value = 0.0;
            } else {
              const int64_t col = e->col;
              zavl_rem_lng(&m->openRowRoots[i], &col, offsetof(ZsmNode, col), 0);
              m->nStored -= 1;
            }
          }
          e = next;
        }
    m->rowStart = takeArray<int64_t>(m->pool, n + 1);
    // Left uninitialised because the loop below writes exactly nStored entries; this depends on
    // nStored matching the nodes in the trees.
    m->colIndex = takeArray<int64_t>(m->pool, m->nStored, false);
    m->closedValues = takeArray<double>(m->pool, m->nStored, false);
    int64_t at = 0;
    for (int64_t i = 0; i < n; i++) {
      // For n = 3 with the diagonal and (0, 2) stored, rowStart becomes 0, 2, 3, 4 and colIndex 0,
      // 2, 1, 2. The in-order walk gives the ascending columns that zsmget searches.
      m->rowStart[i] = at;
      for (ZsmNode* e = firstNode(m->openRowRoots[i]); e; e = nextNode(e)) {
        m->colIndex[at] = e->col;
        m->closedValues[at] = e->value;
        at++;
      }
    }
    m->rowStart[n] = at;
    // Must follow the copy, as the nodes and row roots live in this pool. The compressed arrays
    // came from the main pool and survive.
    destroyPool(&m->assemblyPool);
    m->openRowRoots = nullptr;
    m->spareNode = m->nextNode = nullptr;
  } else if (isDense(m) && (m->type == ZSM_GENERAL || m->type == ZSM_SYMMETRIC || m->type == ZSM_DIAGONAL)) {
    if (!keepAll)
      for (int64_t i = 0; i < denseCount(m); i++)
        if (std::fabs(m->values[i]) <= tol) m->values[i] = 0.0;
  } else {
    return ZSM_UNSUPPORTED;
  }
  m->stage = ZSM_STAGE_CLOSED;
  return ZSM_OK;
}

int32_t zsmvalueschanged(ZsmMatrix* m) {
  if (!isSymAvl(m)) return ZSM_UNSUPPORTED;
  if (m->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  // The cached inverse was computed from the old factor, so it is dropped whatever the stage.
  dropSelectedInverse(m);
  // The factor described the old values: back to the symbolic stage.
  if (m->stage >= ZSM_STAGE_FACTORED) {
    // New values leave the sparsity pattern as it was, so ordering and symbolic analysis are kept
    // and just the numeric factorization has to be repeated.
    m->stage = ZSM_STAGE_SYMBOLIC;
    m->rank = 0;
    m->logDet = missing();
    m->posDef = -1;
  }
  return ZSM_OK;
}

// Sets the stored elements only: absent elements of a sparse matrix remain zero and the pattern
// does not grow.
int32_t zsmsetee(ZsmMatrix* m, double x) {
  if (m->nStored < 1) return ZSM_OK;
  if (m->type == ZSM_NONE) return ZSM_NOT_SYMMETRIC;
  if (m->stage == ZSM_STAGE_OPEN) return ZSM_OPEN;
  if (isGenAvl(m)) {
    for (int64_t i = 0; i < m->nRows; i++)
      for (ZsmNode* n = firstNode(m->rowRoots[i]); n; n = nextNode(n)) n->value = x;
  } else if (isSymAvl(m)) {
    for (int64_t i = 0; i < m->nStored; i++) m->closedValues[i] = x;
    // Called after the overwrite so that a factor of the old values is not used again; the dense
    // branch does the same through valuesChanged.
    zsmvalueschanged(m);
  } else if (isDense(m) && (m->type == ZSM_GENERAL || m->type == ZSM_SYMMETRIC || m->type == ZSM_DIAGONAL)) {
    for (int64_t i = 0; i < denseCount(m); i++) m->values[i] = x;
    valuesChanged(m);
  } else {
    return ZSM_UNSUPPORTED;
  }
  return ZSM_OK;
}
}
