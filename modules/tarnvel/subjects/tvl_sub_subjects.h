// The sub-subject index: for the key of an observation (its levels of the
// nested subject effects, outermost first) the index of every level within
// the outermost level, kept in a tree for look-ups out of key order.
#pragma once
#include <cstdint>

struct TvlProcState;

// The sub-subject store of the data pass: rows of K level words (the keys)
// and rows of K counter words (their indexes).
struct TvlSubSubjectStore {
  int64_t rows;
  int32_t width;        // K
  int16_t onFile;       // the rows are in UTSST (not built: memory only)
  int16_t pad;
  const int64_t* levels;
  const int64_t* counters;
};

// The indexes of keys read in key order (n keys of K words): a change of the
// outermost word starts every counter again; a change of an inner word
// counts that word and the words inside it on.
void tvlNextSubSubjectIndexes(const int64_t* previous, const int64_t* key, int32_t K, int64_t* indexes);
void tvlSubSubjectIndexes(const int64_t* keys, int64_t n, int32_t K, int64_t* indexes);
// Builds the group's sub-subject tree from the store, or without one from
// the keys of UTOBS in file order: 0, or 1 when the store is on file (UTSST
// is not written yet) or UTOBS cannot be read. A key met again keeps the
// indexes of its first occurrence.
int32_t tvlsubt(TvlProcState* s, const TvlSubSubjectStore* source);
// The indexes of key into indexes (K words), the tree built from UTOBS
// first when there is none: 0 when found; K, with every index -1, when the
// key never occurred.
int32_t tvlsubid(TvlProcState* s, const int64_t* key, int64_t* indexes);
