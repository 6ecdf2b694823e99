// Allocation of coefficient matrices.
#include "qor/hypotheses/lmatrix.h"

#include "qor/effects/levelize_model.h"
#include "qor/mempool.h"

extern "C" {

// Coefficient matrices come zeroed from the caller's pool, and a failed values block releases the
// header before null is returned. With no rows or columns, values stays null.
LMatrix* zlevLMatrixNew(MemPool* pool, LevelizeModel* model, int32_t rows) {
  LMatrix* L = static_cast<LMatrix*>(pool->allocate(pool, sizeof(LMatrix), QOR_ALLOC_ZERO));
  if (!L) return nullptr;
  L->model = model;
  L->rows = rows;
  const int64_t n = (int64_t)rows * model->columnCount;
  if (n > 0) {
    L->values = static_cast<double*>(pool->allocate(pool, n * (int64_t)sizeof(double), QOR_ALLOC_ZERO));
    if (!L->values) {
      pool->free(pool, L, sizeof(LMatrix), 0);
      return nullptr;
    }
  }
  return L;
}

void zlevLMatrixFree(MemPool* pool, LMatrix* L) {
  if (!L) return;
  // The size is computed again from rows and columnCount, so both must be unchanged since
  // allocation.
  if (L->values) pool->free(pool, L->values, (int64_t)L->rows * L->model->columnCount * (int64_t)sizeof(double), 0);
  pool->free(pool, L, sizeof(LMatrix), 0);
}

}  // extern "C"
