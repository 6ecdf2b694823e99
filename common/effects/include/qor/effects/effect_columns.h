// Design columns of effects and of their constructed components, and the
// tables that tie each design column to its levels.
#pragma once
#include <cstdint>

#include "qor/effects/levelize_handle.h"
#include "qor/mempool.h"

extern "C" {

// The effect's columns at row + firstColumn for the observation in hand.
void zlevGetEfCols(LevelizeHandle* h, int32_t e, double* row);
// The columns of a run of copies of one expanded effect (count 0: e and the
// copies right after it); the number of columns written.
int32_t zlevGetEfNosepCols(LevelizeHandle* h, int32_t e, int32_t count, double* row);
// The component's column values for the observation in hand.
void zlevGetEftVarCols(LevelizeHandle* h, LevelizeEft* eft);

// Coded and column tables of every effect (count 0) or of the listed ones.
int32_t zlevLevelsAllOne(LevelizeHandle* h, LevelizeEffect* effect, int32_t* scratch, MemPool* pool);
// Inverse member maps of multimember and collection components; 1 when one
// cannot be made (the later ones are then not built).
int32_t zlevMapEftLevInverse(MemPool* pool, LevelizeModel* model);
// The CLASS levels behind design column i of the effect.
void zlevGetEfClassLevels(const LevelizeEffect* effect, int32_t i, int32_t* out);
// The true level of each CLASS variable of a column-table row, by model position.
void zlevEfClassLevelTrue(const LevelizeModel* model, const LevelizeEffect* effect, const int32_t* row,
                          char** texts, double* values);
// Length of the effect level label of a column-table row.
int32_t zlevLenLevelLabel(const LevelizeModel* model, const LevelizeEffect* effect, const int32_t* row);

}  // extern "C"
