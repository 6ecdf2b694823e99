// Worker state of a handle's level collection and effect levels: one reading
// thread hands rows to up to 2 x CPUCOUNT workers through buffers; nothing is
// locked, a buffer belongs to its worker while the worker's work event is set.
#pragma once
#include <cstdint>

#include "qor/effects/levelize_model.h"
#include "qor/hkeaa.h"
#include "qor/hkeavl.h"
#include "qor/runtime/grid_format.h"
#include "qor/services/threads_types.h"

struct LevelizeReader;
struct FormatContexts;

// Nodes handed out of one block at a time.
struct NodeBlock {
  char* base;
  int32_t fill;
  int32_t capacity;
};

struct RowBuffer {
  int64_t rowCount;          // written by the reader, emptied by the worker (atomic)
  int64_t capacity;
  int64_t handOvers;
  int32_t workerIndex;
  int32_t rowSize;
  const int32_t* nodeSizes;
  const int32_t* offsets;
  const int32_t* widths;
  unsigned char* rows;
  int64_t writePosition;
  unsigned char* filterBytes;  // one per row and CLASS variable, with a filter
  LevelizeModel* model;
  LevelizeReader* reader;
  int32_t effectWork;          // 1: rows of levels for the effect trees
};

struct LevelizeWorker {
  RowBuffer* buffer;
  HostFormatBuffer* format;    // the worker's format context
  HkeavlTree** formattedTrees; // per CLASS variable
  HkeavlTree** rawTrees;
  HKPool** formattedPools;
  HKPool** rawPools;
  NodeBlock* formattedBlocks;
  NodeBlock* rawBlocks;
  HKEvent* work;
  HKEvent* error;
  HKEvent* exit;
  HKEvent* stop;
  HKThread* thread;
  void* jump;                  // the jump point of a floating-point fault
  int32_t faultKind;           // fault kind + 1, 0 none
  int32_t index;
  void* hookRegistration;
  char* padded;                // a value blank-padded to the longest character length
  struct LevelizeThreads* threads;
  // Effect levels.
  HkeavlTree** effectTrees;    // per effect with CLASS variables
  HKPool** effectPools;
  NodeBlock* effectBlocks;
  int32_t* levelRow;
};

struct LevelizeThreads {
  int64_t observationCounter;
  uint8_t running;
  uint8_t retainRawTrees;
  uint8_t ready;
  uint8_t started;
  uint8_t rawTreesRetained;
  uint8_t forceRawTrees;       // set by the caller
  uint8_t effectWorkersCreated;
  int32_t rowSize;
  int32_t errorCode;           // 0 none, 1 set-up failed, 43..56 the message to report
  int32_t classCount;
  int32_t workerCount;         // 2 x CPUCOUNT, or preset by the caller
  int32_t longestCharLength;
  int32_t owned;
  int64_t rowsPerBuffer;       // preset by the caller, or sized by the set-up
  int32_t* rowOffsets;
  int32_t* valueWidths;
  int32_t* formattedNodeSizes;
  int32_t* rawNodeSizes;
  int32_t* filterFlags;
  double* numericValues;       // the effect-level fetch (u)
  LevelizeCharValue* characterValues;  // (b)
  int32_t effectCount;         // effects with CLASS variables
  int32_t* effectIndex;        // their model positions
  int32_t* keyNodeSizes;
  HKPool* pool;                // "Levelize pool"
  HKThread** threadHandles;
  HkeavlExtension* avl;
  HkeaaExtension* aa;
  RowBuffer* buffers;
  LevelizeWorker* workers;
  FormatContexts* formatContexts;
  // Failures the tests provoke: a node block that cannot be had after this
  // many successful ones (0 = never), and a floating-point fault kind that a
  // worker meets on its first buffer (0 = none); for the level collection
  // (index 0) and the effect levels (index 1).
  int32_t injectedNodeFailure[2];
  int32_t injectedFaultKind[2];
};
