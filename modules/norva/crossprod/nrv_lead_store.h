// The rows of the random effects behind the leading one over the leading
// effect's columns (H), held by their nonzeros beside the crossproduct C
// instead of inside it. With crossed factors the leading effect has the most
// levels and its own block is diagonal: in C these rows are as long as the
// leading effect is wide and mostly zeros, and held dense they are most of
// the memory of the fit. The data pass adds their products here; while the
// store is in use C holds zeros there, and a step that reads C whole gets
// them written into C first (nrvLeadStoreToC), so that C is then what it
// would have been without the store, bit for bit.
#pragma once
#include <cstdint>

struct NrvContext;

// In workPool. Row t is the random-effect row p + na + t.
struct NrvLeadStore {
  int64_t na;        // the leading effect's columns
  int64_t m;         // the rows behind them, to the last random-effect row
  int64_t nnz;
  int64_t* rowStart; // m + 1
  int32_t* col;      // the leading column of each nonzero, ascending in a row
  double* h0;        // as the data pass accumulated them (the record)
  double* hw;        // as the current pass's elimination left them
  int32_t leadRowsClear;  // 1: the data pass wrote nothing in the leading rows of C left of their
                          // diagonal over the random columns (they hold the zeros C was taken with)
  // The widest run of random columns, when it is not the leading effect's (a
  // nested effect behind the one it is nested in): its first column and
  // columns (0: none), and 1 when the data pass wrote nothing in its rows
  // left of their diagonal over its columns.
  int64_t runFirst, runCount;
  int32_t runRowsClear;
};

// The widest run of one random effect's columns (or of a structure of one
// effect over its subjects, taken whole) in one block of equations: count 0
// when none is wider than kMin, or when the structures do not form one
// block. Of runs equally wide, the first.
void nrvWidestEffectRun(const NrvContext* ctx, int64_t kMin, int64_t* first, int64_t* count);

// The leading effect's columns the store would take at the data pass (0:
// none). The compact record of the crossproduct needs them.
int64_t nrvLeadStoreColumns(const NrvContext* ctx);
// At the start of a dense data pass of the group's one record: the store
// takes the products when the first random effect can lead the block form.
void nrvLeadStoreBegin(NrvContext* ctx);
// Adds x to C(i, j) when the store takes that entry; false otherwise.
bool nrvLeadStoreAdd(NrvContext* ctx, int64_t i, int64_t j, double x);
// Cuts the store's rows into parts (parts beyond its rows take none) before
// anything is added, so that each thread adds to a part of its own and keeps
// there what it finds of the rows left clear; false when the store has other
// parts or sums already.
bool nrvLeadStoreSplit(NrvContext* ctx, int32_t parts);
// Which entries the store takes, C(i, j) for lo <= i < hi and p <= j < lo,
// and in which part: nrvLeadPartOf (parts 0: no store).
struct NrvLeadParts {
  int64_t p, lo, hi;
  int32_t parts;
};
NrvLeadParts nrvLeadStoreParts(const NrvContext* ctx);
inline int32_t nrvLeadPartOf(const NrvLeadParts& s, int64_t i, int64_t j) {
  if (s.parts == 0 || i < s.lo || i >= s.hi || j < s.p || j >= s.lo) return -1;
  return s.parts == 1 ? 0 : (int32_t)(((i - s.lo + 1) * s.parts - 1) / (s.hi - s.lo));
}
// nrvLeadStoreAdd by the thread of one part: x when the part takes C(i, j),
// else what the entry says of the rows left clear (the part's record of it).
bool nrvLeadStoreAddIn(NrvContext* ctx, int32_t part, int64_t i, int64_t j, double x);
// Sorts one part's sums by entry (on the part's thread, once its rows are all
// added); nrvLeadStoreFinish sorts the parts left.
void nrvLeadStoreSortPart(NrvContext* ctx, int32_t part);
// A row whose products go to C whole: what the store took goes into C (which
// holds zeros there) and the store is given up for the group.
void nrvLeadStoreGiveUp(NrvContext* ctx, double* C);
// After the last observation: the products sorted into rows.
void nrvLeadStoreFinish(NrvContext* ctx);
// The store as the record holds it, C without it (the reload).
void nrvLeadStoreReset(NrvContext* ctx);
// Writes the working values into C where it holds zeros for them.
void nrvLeadStoreToC(NrvContext* ctx, double* C);
// Writes the record's values into B, a triangle over [X Z] at least.
void nrvLeadStorePutRecord(const NrvContext* ctx, double* B);
// The working value of row p + na + t at leading column a (present).
double* nrvLeadStoreSlot(NrvContext* ctx, int64_t t, int64_t a);
// The store when C lacks its entries (null otherwise).
NrvLeadStore* nrvLeadStoreApart(NrvContext* ctx);
// Drops the store (its areas go with the group's work pool).
void nrvLeadStoreForget(NrvContext* ctx);

// Test hooks: nonzero keeps the rows in C (the form without the store), and
// the entries of the last store the data pass finished (-1: none).
extern int32_t nrvLeadStoreTestOff;
extern int64_t nrvLeadStoreTestEntries;
// Test hook: nonzero makes the data pass take the compact record wherever
// the store takes rows (not only where the packed triangle does not fit).
extern int32_t nrvCompactRecordTest;
// The doubles of the compact record the last dense data pass took (-1: it
// took the packed triangle).
extern int64_t nrvCompactRecordTestDoubles;
