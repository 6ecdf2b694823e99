// Helpers shared by the sources of the sparse matrix package.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

#include "qor/gcb.h"
#include "qor/runtime/numeric_buffers.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/sparse/zsm.h"
#include "qor/status.h"

namespace zsm {

constexpr int32_t kZeroed = 0x3006;  // zero-filled allocation
constexpr int32_t kRaw = 0x3004;     // uninitialised allocation
constexpr double kTwo53 = 9007199254740992.0;
constexpr double kNegativePivot = -1e-4;

inline double missing() { return qorMissing(); }
inline bool isMissing(double d) { return std::isnan(d); }

// Memory from a matrix pool; an allocation that returns nothing ends the step.
inline void* take(MemPool* pool, int64_t bytes, bool zero) {
  if (bytes <= 0) return nullptr;
  void* p = vmalcp_handler(pool, bytes, zero ? kZeroed : kRaw);
  if (!p) qorOutOfMemory();
  return p;
}
template <class T>
inline T* takeArray(MemPool* pool, int64_t count, bool zero = true) {
  return static_cast<T*>(take(pool, count * (int64_t)sizeof(T), zero));
}
inline void give(MemPool* pool, void* p) {
  if (p) vmfree_handler(pool, p, -1, 4);
}

// A new host pool of the matrix; 0 or 101.
int32_t createPool(MemPool** pool, int64_t flags);
void destroyPool(MemPool** pool);

// Packed positions of the upper triangle.
inline int64_t byRows(int64_t n, int64_t i, int64_t j) { return i * (2 * n - i + 1) / 2 + (j - i); }
inline int64_t byCols(int64_t i, int64_t j) { return i + j * (j + 1) / 2; }
inline int64_t packedAt(int16_t storage, int64_t n, int64_t i, int64_t j) {
  if (i > j) {
    const int64_t t = i;
    i = j;
    j = t;
  }
  return storage == ZSM_BY_ROWS ? byRows(n, i, j) : byCols(i, j);
}

inline bool isDense(const ZsmMatrix* m) { return m->storage == ZSM_BY_ROWS || m->storage == ZSM_BY_COLUMNS; }
inline bool isSymAvl(const ZsmMatrix* m) { return m->type == ZSM_SYMMETRIC && m->storage == ZSM_AVL; }
inline bool isGenAvl(const ZsmMatrix* m) { return m->type == ZSM_GENERAL && m->storage == ZSM_AVL; }
inline int64_t denseCount(const ZsmMatrix* m) { return (int64_t)m->nElements; }

// General element (i, j) of a general dense matrix.
inline double genDense(const ZsmMatrix* m, int64_t i, int64_t j) {
  return m->storage == ZSM_BY_ROWS ? m->values[i * m->nCols + j] : m->values[i + j * m->nRows];
}

// In-order walk of one AVL row.
inline ZsmNode* firstNode(AvlNode* root) { return reinterpret_cast<ZsmNode*>(zavl_first_node(root)); }
inline ZsmNode* nextNode(ZsmNode* n) { return reinterpret_cast<ZsmNode*>(zavl_next_node(&n->avl)); }

// After a value change of a matrix: a factored or inverted dense or diagonal
// matrix drops its factor (stage 1), so nothing later uses the old one.
void valuesChanged(ZsmMatrix* m);

// Element (i, j) of a symmetric matrix at any stage through its upper
// position; AVL at stage up to 2 only.
double symElement(ZsmMatrix* m, int64_t i, int64_t j);

// Transpose of the compressed upper rows of a closed symmetric AVL matrix
// (stage up to 2): for every column j the rows i < j holding (i, j), ascending.
struct Transpose {
  int64_t* start = nullptr;  // n + 1
  int64_t* row = nullptr;
  double* value = nullptr;
};
void transposeUpper(ZsmMatrix* m, MemPool* pool, Transpose* t);
void freeTranspose(MemPool* pool, Transpose* t);

// The diagonal and the stored upper triangle of the selected inverse of a
// factored symmetric AVL matrix (elimination order, parallel to factorValues).
// Returns the off-diagonal block; diag receives n values.
double* selectedInverse(ZsmMatrix* m, MemPool* pool, double* diag);

// The cached selected inverse of a factored symmetric AVL matrix (computed on
// first use), and its release when the factor changes.
void cachedSelectedInverse(ZsmMatrix* m);
void dropSelectedInverse(ZsmMatrix* m);

// Position of column c in factor row k, or -1.
int64_t factorFind(const ZsmMatrix* m, int64_t k, int64_t c);

}  // namespace zsm
