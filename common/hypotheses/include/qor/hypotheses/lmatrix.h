// A coefficient matrix over the design columns of a levelized model: n rows
// of p doubles, p being the model's column count. Every hypothesis and
// LS-means builder returns one.
#pragma once
#include <cstddef>
#include <cstdint>

struct LevelizeModel;
struct MemPool;

struct LMatrix {
  LevelizeModel* model;
  int32_t rows;
  double* values;  // rows x p, row after row; null when rows x p is 0
};
static_assert(offsetof(LMatrix, rows) == 8 && offsetof(LMatrix, values) == 16, "LMatrix layout");

extern "C" {
// A zero-filled matrix of rows x the model's columns from pool; null when the pool fails.
LMatrix* zlevLMatrixNew(MemPool* pool, LevelizeModel* model, int32_t rows);
// Frees a matrix made by zlevLMatrixNew into the same pool (null is ignored).
void zlevLMatrixFree(MemPool* pool, LMatrix* L);
}
