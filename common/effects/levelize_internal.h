// What the files of the levelization share among themselves.
#pragma once
#include <pthread.h>

#include "qor/effects/levelize.h"
#include "qor/effects/standardize_record.h"
#include "qor/gcb.h"
#include "qor/services.h"

extern "C" {
// Level-collection workers: 1 when they run (the reader then hands them rows).
int32_t zlevrinit(LevelizeHandle* h, LevelizeReader* r);
int32_t zlevThreadsHaveWorkers(const LevelizeThreads* t);
// The threaded reading loop of the level collection; 0 when a worker failed.
bool zlevaddThreaded(LevelizeReader* r, LevelizeModel* m);
void CleanupLThreads(LevelizeThreads* t, LevelizeModel* m, int32_t releaseAll);
// Gives the raw values of the first worker the indexes of their ordered levels.
void zlevIndexRawValues(LevelizeThreads* t, LevelizeModel* m, int32_t j);
// Releases what the ordering needed of the workers' raw-value trees.
void zlevReleaseRetainedLookups(LevelizeHandle* h);
// Effect-level workers: 1 when ready; the threaded branch returns 0 when it
// finished, nonzero when a worker failed (the levels are then found serially).
int32_t ThreadInit(LevelizeHandle* h);
int32_t zlevEffectLevelsThreaded(LevelizeHandle* h, void* trees, double* responses, double* weight,
                                 double* frequency);
void CleanupEThreads(LevelizeHandle* h);
void zlevInsertEffectKey(void* trees, LevelizeModel* m, int32_t e, const int32_t* key);
// The effect levels' keys of the handle's rows found by ranges on that many
// threads (its iterInit called): add is called on this thread with each
// distinct key of every keyed effect e of each range, the ranges in their
// order. False when the ranges cannot serve (then nothing was added).
typedef void (*ZlevEffectKeyFn)(void* context, int32_t e, const int32_t* key);
bool zlevEffectKeysByRanges(LevelizeHandle* h, int32_t threads, ZlevEffectKeyFn add, void* context);
// Rows below which the effect levels are found on one thread (a test sets fewer).
extern int64_t zlevEffectRangeMinRows;
// Clears the two per-variable sums of a standardization record.
void zlevClearStandardize(StandardizeRecord* s, int32_t contCount);
// Fills the empty observation callbacks of the handle with the defaults.
void zlevInstallDefaults(LevelizeHandle* h);
// Advances the data set to its next observation (within its BY group when it
// is read by BY group); 1 when one was read.
int32_t zlevDataSetNext(QorDataSet* ds);
// The truncation message of a CLASS variable whose formatted width is
// narrower than its own, once per variable.
void zlevWarnTruncation(LevelizeClassVar& v, bool numericOnly);
// Makes the variable list and record of the default value fetch of one mode
// (formatted or raw) now, as the first fetch would; 0 when it cannot.
int32_t zlevPrepareFetch(LevelizeHandle* h, int32_t formatted);
// The handle's default observation callbacks.
int32_t GetInit(LevelizeHandle* h);
int32_t GetNext(LevelizeHandle* h);
int32_t GetVals(LevelizeHandle* h, const char* letters, ...);
// The hash of a formatted text (or any key) of w bytes.
uint32_t zlevHashText(const char* text, int32_t w);
// The nodes of a level or key tree by the hash of their keys (keyLength bytes
// at keyOffset), so that a key met before finds its node without the walk
// down the tree. Zero-initialized it is empty; its table comes from the pool.
struct ZlevNodeIndex {
  void** slots;
  uint32_t mask;
  int32_t count;
  int32_t keyOffset;
  int32_t keyLength;
};
// The node whose key is key (keyLength bytes), null when none was added.
void* zlevNodeIndexFind(const ZlevNodeIndex* x, const void* key);
// Adds a node whose key is not in the index yet.
void zlevNodeIndexAdd(MemPool* pool, ZlevNodeIndex* x, void* node);
void zlevNodeIndexFree(MemPool* pool, ZlevNodeIndex* x);
// A hash of the variable's sorted level texts, from the pool; null when two
// texts are alike (the byte-sorted search then decides which one answers).
void* zlevBuildTextLookup(MemPool* pool, const LevelizeClassVar* v);
// The position in sortedTexts of the text by the variable's hash: -1 when it
// is not a level, -2 when no hash serves the variable's arrays.
int32_t zlevFindTextPosition(const LevelizeClassVar* v, const char* text);
// The same for a text as the data deliver it, with its leading blanks taken
// off first when justify is set (the text is left as that leaves it).
int32_t zlevLookupText(const LevelizeClassVar* v, char* text, bool justify);
// The current observation of a pass, read once per observation by the
// first variable that keeps its levels by row.
struct ZlevRowKey {
  bool read;
  pthread_t self;
  QorDataSet* dataSet;
  int64_t obs;
};
// zlevlwh, answered from the levels of the observation found before when
// the variable keeps them (zlevKeepRowLevels).
int32_t zlevRowLevel(LevelizeHandle* h, LevelizeClassVar* v, ZlevRowKey* key, char* text);
// 1 when every CLASS variable of the model with levels has its level of the
// current observation kept, each in levels at its place: the observation's
// formatted values are not needed.
int32_t zlevRowLevelsKnown(LevelizeHandle* h, const LevelizeModel* m, ZlevRowKey* key, int32_t* levels);
// The status zlevrgd(h, 0, 0, 0) gives the handle's model (no level filter)
// for the observation whose levels and values the handle already holds; its
// effect values are set the same way.
uint32_t zlevRowStatusInHand(LevelizeHandle* h);
// The level node of each CLASS value of each observation that the reading
// thread collected (its first appearance plus one, 0 none), by observation
// number: once the levels are ordered, the kept levels of the observations
// follow from their nodes without their texts (zlevSettleRowNodes).
struct ZlevRowNodes {
  LevelizeHandle* handle;
  QorDataSet* dataSet;
  MemPool* pool;
  int32_t classCount;
  int32_t** ids;     // per CLASS variable, by observation number minus one
  int64_t capacity;  // observations the arrays hold
  int64_t obs;       // the observation in hand, 0 when it is not kept
};
// Records nothing when the handle reads no data set.
ZlevRowNodes* zlevRowNodesNew(MemPool* pool, LevelizeHandle* h, const LevelizeModel* m);
// The observation in hand: true when its nodes can be noted.
bool zlevRowNodesAt(ZlevRowNodes* x);
inline void zlevRowNodesNote(ZlevRowNodes* x, int32_t j, int64_t firstAppearance) {
  x->ids[j][x->obs - 1] = (int32_t)(firstAppearance + 1);
}
// zlevadd, noting each observation's nodes while it reads on its own thread;
// with threads above 1 the levels of ranges of observations are found on
// that many threads and merged in order. The rows are read on this thread,
// or by the ranges' own readers on the threads when the pass's handle h
// (the reader's context; null outside a pass) can be read by ranges.
void zlevaddKeepingRows(QorDataSet* dataSet, LevelizeReader* r, LevelizeModel* m, ZlevRowNodes* rows, int32_t threads,
                        LevelizeHandle* h);
// The reading loop of zlevaddKeepingRows by ranges (its iterInit called);
// false when it cannot serve (then nothing was read).
bool zlevaddByRanges(LevelizeReader* r, LevelizeModel* m, ZlevRowNodes* rows, int32_t threads, LevelizeHandle* h);
// The observations of one range at most (a test sets fewer).
extern int64_t zlevRangeRows;
// The key of effect e from the levels: nested levels, then crossed levels.
// False when the key holds a negative level.
inline bool zlevBuildEffectKey(const LevelizeEffect& e, const int32_t* levels, int32_t* key) {
  bool complete = true;
  int32_t k = 0;
  for (int32_t i = 0; i < e.nestedCount; i++) key[k++] = levels[e.nested[i]];
  for (int32_t i = 0; i < e.crossedCount; i++) key[k++] = levels[e.crossed[i]];
  for (int32_t i = 0; i < k; i++)
    if (key[i] < 0) complete = false;
  return complete;
}
// The parts of the collection of one observation that both forms share: the
// observation past the filter (false: it adds nothing, else its frequency),
// whether variable j takes a level, the ranges of continuous variable i, and
// a level's first meeting and its meetings again (the smaller value kept).
bool zlevValuesTaken(LevelizeReader* r, LevelizeModel* m, const int32_t* slot, int64_t* f);
bool zlevVariableTaken(LevelizeReader* r, LevelizeModel* m, int32_t j, const int32_t* slot);
void zlevRanges(LevelizeReader* r, LevelizeModel* m, int32_t i);
void zlevFirstMeeting(LevelizeReader* r, int32_t j, LevelNode* node, int64_t f, bool character, double x,
                      const char* text, int32_t length);
void zlevMeetAgain(MemPool* pool, LevelNode* held, int64_t f, bool character, double x, const char* text,
                   int32_t length);
// After the levels are ordered (and zlevKeepRowLevels): the noted observations'
// levels become the kept levels of the variables that keep them.
void zlevSettleRowNodes(ZlevRowNodes* x, LevelizeReader* r, LevelizeModel* m);
// The longest variable name of the host.
int32_t zlevHostNameLimit();
}

// Installs a routine in a callback slot as a host-callable gate of the
// running task; the routine itself when the host gives no gate.
template <class Fn>
void zlevInstallGate(Fn routine, Fn* slot) {
  void* gate = nullptr;
  Gcb* g = qorGcb();
  if (vir2g(reinterpret_cast<void*>(routine), &gate, g ? static_cast<void*>(g->task) : nullptr,
            v_global_pidb_anchor) == 0 && gate)
    *slot = reinterpret_cast<Fn>(gate);
  else
    *slot = routine;
}

// A private pool released when its scope ends, also when the end of the step
// unwinds through that scope.
struct ZlevPrivatePool {
  MemPool* pool;
  ~ZlevPrivatePool() {
    if (pool) xmpoold(pool);
  }
};
