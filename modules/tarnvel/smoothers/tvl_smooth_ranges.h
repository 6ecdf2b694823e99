// What the data pass keeps for the smoothers: the values of the smoother
// variables in every observation record and their ranges over the used
// observations, which the knot construction reads.
#pragma once
#include <cstdint>

struct TvlProcState;
struct LevelizeHandle;

// Cells of the observation record for the smoother variables from cell on
// (their valueIndex), the ranges started at KNOTMIN= and KNOTMAX= or open,
// the scales 1: the next free cell. Without smoothers: cell.
int32_t tvlSmoothCells(TvlProcState* s, int32_t cell);
// After the G-side model is levelized for an observation: its smoother values.
void tvlSmoothTake(TvlProcState* s, const LevelizeHandle* h);
// A used observation's record: the values into their cells and the ranges.
void tvlSmoothRecord(TvlProcState* s, double* record);
