// Level names of constructed effects and parameter names and labels of the
// design columns (the pass calls zlevEftVarLevNames and zlevParmName).
#pragma once
#include <cstdint>

#include "qor/effects/levelize_handle.h"

extern "C" {

int32_t zlevEftVarParmLevName(LevelizeHandle* h, LevelizeEft* eft);
// The level part of a label from one column-table row; the bytes written.
int32_t zlevEfLevelLabel(const LevelizeModel* model, const LevelizeEffect* effect, char* out, const int32_t* levels);
// Label-style names and labels of one effect's columns, names padded to width W.
void zlevEfParmLabel(LevelizeModel* model, MemPool* pool, int32_t effect, int32_t W);
// Default-style names and labels of every column.
int32_t ParmName(LevelizeHandle* h);

}  // extern "C"
