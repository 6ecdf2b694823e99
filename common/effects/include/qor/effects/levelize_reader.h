// The reader of one level collection: the level trees of the CLASS variables,
// the ranges of the continuous variables and the values of the observation in
// hand. It lives in its own pool from zlevini to the end of the collection.
#pragma once
#include <cstdint>

#include "qor/dataset.h"
#include "qor/effects/levelize_handle.h"
#include "qor/mempool.h"
#include "qor/runtime/level_tree.h"

struct LevelizeReader;
typedef int32_t (*LevelizeReaderIterFn)(LevelizeReader* r, LevelizeModel* m);
typedef int32_t (*LevelizeReaderFetchFn)(LevelizeReader* r, LevelizeModel* m);
typedef int32_t (*LevelizeReaderFilterFn)(LevelizeReader* r, LevelizeModel* m);

// One level in a level tree, keyed by its formatted text.
struct LevelNode {
  TreNode links;         // the first link chains the levels once the tree is a list
  union {
    double number;       // smallest unformatted value (numeric)
    char* text;          // a copy of the smallest unformatted value (character)
  };
  int32_t length;        // unformatted length (character)
  int32_t reserved;
  int64_t frequency;
  int64_t firstAppearance;  // level count when it appeared (reading thread), or observation number (workers)
  char formattedText[8];    // formatWidth bytes, the tree key
};

struct LevelizeReader {
  MemPool* pool;
  int32_t keyOffset;
  int32_t nodeSize;
  int32_t* levelCounts;         // per CLASS variable
  TreNode** levelTrees;         // per CLASS variable
  LevelizeThreads* threads;
  double* minima;               // per continuous variable
  double* maxima;
  int32_t numericCount;
  int32_t characterCount;
  int32_t* numericIndex;        // model positions of the numeric CLASS variables
  int32_t* characterIndex;
  int32_t* levelizeFlags;       // per CLASS variable, 1 = levelize it for this observation
  double* contValues;
  char** formattedValues;       // per CLASS variable, formatWidth bytes
  double* numericValues;        // per numeric CLASS variable
  LevelizeCharValue* characterValues;  // per character CLASS variable
  double frequency;             // the current observation's frequency
  void* context;                // the data set, or the handle in the pass
  uint8_t serial;               // 1 while the collection runs on the reading thread
  LevelizeReaderIterFn iterInit;
  LevelizeReaderIterFn iterNext;
  LevelizeReaderFetchFn fetchValues;
  LevelizeReaderFilterFn filter;
};
