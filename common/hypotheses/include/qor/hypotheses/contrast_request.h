// The request of a CONTRAST or ESTIMATE coefficient matrix: entries (one
// model effect with its numbers each), grouped into rows.
//
// The arrays entryEnds and setCounts are cumulative; zlevcon turns them into
// per-entry counts while it runs and restores them before it returns, also
// after an error. rowEnds is consumed in place: pass a scratch copy.
#pragma once
#include <cstdint>

struct MemPool;
struct LevelizeModel;
struct LevelizeHandle;

struct ContrastRequest {
  MemPool* pool;            // the result and every temporary
  int32_t rows;             // rows of the result
  LevelizeModel* model;
  int32_t entries;          // total entries, row after row
  int32_t* entryEffects;    // [entries] model effect index; -1 unmatched (zlevcnx fills it)
  int32_t* entryEnds;       // [endCount] cumulative number count per entry
  int32_t endCount;         // elements of entryEnds and of setCounts
  double* numbers;          // every entry's numbers one after another
  double* setWeights;       // one weight per value set, or null
  int32_t* setCounts;       // cumulative value-set count per entry (with setWeights)
  int32_t* rowEnds;         // cumulative entries per row, or null: one row holds all
  int32_t* setEnds;         // cumulative end of each value set's numbers, or null
  int32_t fill;             // nonzero: carry coefficients into containing effects
  LevelizeHandle* handle;   // or null: zlevcon makes one for the call when it needs one
  int32_t* splitSelection;  // per model effect, or null
  int32_t quiet;            // nonzero: no messages
};
