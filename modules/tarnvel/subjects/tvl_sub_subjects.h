// The sub-subject index: for the key of an observation (its levels of the
// nested subject effects, outermost first) the index of every level within
// the outermost level, kept in a tree for look-ups out of key order.
#pragma once
#include <cstdint>

struct TvlProcState;

// The sub-subject store of the data pass: rows of K level words (the keys)
// and rows of K counter words (their indexes), in memory or, when memory is
// short, in UTSST (a node's level row, then its counter row).
struct TvlSubSubjectStore {
  int64_t rows;
  int32_t width;        // K
  int16_t onFile;       // the rows are in UTSST
  int16_t pad;
  const int64_t* levels;
  const int64_t* counters;
  void* file;           // UTSST
  int64_t capacity;     // rows the memory arrays hold
};

// The rows of n nodes of c cells (16 n c bytes) go to UTSST when the
// available memory (kilobytes) is less than ten times their size.
bool tvlSubSubjectRowsOnFile(int64_t nodes, int32_t cells, int64_t kilobytes);
// Prepares the store for n nodes of K cells, in memory or on file by the
// host's available memory: 0, or 6 when UTSST cannot be opened.
int32_t tvlSubSubjectStoreBegin(TvlProcState* s, TvlSubSubjectStore* st, int64_t nodes, int32_t K, bool onFile);
// Appends a node's level row and counter row: 0, or 6 on a failed write.
int32_t tvlSubSubjectStoreAdd(TvlProcState* s, TvlSubSubjectStore* st, const int64_t* levels, const int64_t* counters);
// Closes and deletes UTSST (the memory rows go with the group's pool).
void tvlSubSubjectStoreRelease(TvlSubSubjectStore* st);

// The indexes of keys read in key order (n keys of K words): a change of the
// outermost word starts every counter again; a change of an inner word
// counts that word and the words inside it on.
void tvlNextSubSubjectIndexes(const int64_t* previous, const int64_t* key, int32_t K, int64_t* indexes);
void tvlSubSubjectIndexes(const int64_t* keys, int64_t n, int32_t K, int64_t* indexes);
// Builds the group's sub-subject tree from the store (its rows in memory or
// in UTSST), or without one from the keys of UTOBS in file order: 0, or 1
// when UTSST or UTOBS cannot be read. A key met again keeps the indexes of
// its first occurrence.
int32_t tvlsubt(TvlProcState* s, const TvlSubSubjectStore* source);
// The indexes of key into indexes (K words), the tree built from UTOBS
// first when there is none: 0 when found; K, with every index -1, when the
// key never occurred.
int32_t tvlsubid(TvlProcState* s, const int64_t* key, int64_t* indexes);
