// LS-means coefficients of one effect of a levelized model: equal weights,
// observed margins from a data set, or observed margins by level (BYLEVEL).
#pragma once
#include <cstdint>

#include "qor/dataset.h"
#include "qor/hypotheses/lmatrix.h"

struct LevelizeHandle;
struct LevelizeModel;
struct MemPool;

extern "C" {
// One row per column of the effect, or null (a message was written).
LMatrix* zlevlsm(LevelizeHandle* h, int32_t effect, MemPool* pool, const double* weights, QorDataSet* margins,
                 int32_t firstCall, int32_t byLevel);
// 0 when every effect can carry LS-means; skip nonzero returns 0 at once.
int32_t zlevlsc(LevelizeModel* model, int32_t quiet, int32_t skip);
int32_t zlevlsmInvalidEftVar(LevelizeModel* model, int32_t effect);

// The observed-margins pass: fills the margins vector (and total weight), or
// with byLevel the rows of L. 0 on success, 1 when the margins data set does
// not fit the model (reported); the handle and model are restored either way.
int32_t zlevlsmMargins(LevelizeHandle* h, int32_t effect, MemPool* pool, QorDataSet* margins, int32_t firstCall,
                       int32_t byLevel, LMatrix* L, double* marginVector, double* totalWeight);
}
