// Lines display of a set of LS-means after their adjustment: the means from
// the largest to the smallest, and a letter line over each run of means that
// are not significantly different.
#pragma once
#include <cstdint>

#include "qor/hypotheses/mc_request.h"

struct MemPool;

struct McLineEntry {
  int32_t column;  // 1-based while drawing, then the rank among the used columns
  int32_t first;   // first position
  int32_t last;    // last position
  char letter;
};

struct McLines {
  int32_t usedColumns;
  int32_t* order;      // k estimate indices, largest first
  int32_t* used;       // 60 flags
  int32_t* groupEnds;  // k
  char* grid;          // (2k - 1) rows of 60 characters
  MemPool* pool;       // input: pool of every array
  McLineEntry* lines;
  int32_t lineCount;
};

enum { MC_LINES_COLUMNS = 60 };

// 0; 1 more than 60 lines or no free column; 2 estimates missing; 3 adjusted
// p-values missing.
int32_t zmclsml(const McRequest* request, McLines* lines);

// Position of the comparison of levels i and j in the request's comparison
// list, or -1 when the family has no such comparison.
int32_t DiffIdx(const McRequest* request, int32_t i, int32_t j);
