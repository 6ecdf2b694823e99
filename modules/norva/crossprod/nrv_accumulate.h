// Crossproducts of the dense data pass: every used observation adds w v v'
// for its row v = [X Z y], to the group's matrix or, by subject, to the
// subject's UTRAW record; after the pass the per-subject records are
// assembled into the matrix the fit starts from.
#pragma once
#include <cstdint>

struct NrvContext;
struct NrvRowSpans;
struct NrvSparseRows;

// Rows of the accumulation kept for one level-3 update: each used row scaled
// by sqrt(w); a full buffer (and a subject change) adds rows' rows to the
// packed matrix through an unpacked block. The sums are those of one rank-one
// update per row to rounding.
struct NrvCrossBuffer {
  double* rows;      // capacity rows of order doubles
  double* block;     // order x order, lower half used
  int32_t capacity;
  int32_t count;
  int32_t order;     // p + q + 1
  int32_t pad;
  // By subject: every subject's record (mmeyPackedSize doubles each) while
  // the pass runs, written to UTRAW when it finishes; null keeps them in
  // UTRAW all along.
  double* subjectRecords;
};

// Adds one used observation (through the context's crossBuffer when it has
// one): its UTDATA record, weight, R subject and R group
// indexes (rSubjects: one per RANDOM SUBJECT= entry, rGroups: one per GROUP=
// entry) and its storage subject key. zSpans (may be null) lists, in
// ascending order, the places of the record's random-effect section
// (relative to its start) outside which it holds zeros. Returns 1 when the
// row was formed whole in the context's valueRow, else 0.
int32_t nrvAccumulate(NrvContext* ctx, const double* record, double w, const int32_t* rSubjects,
                      const int32_t* rGroups, int32_t key, const NrvRowSpans* zSpans = nullptr);

// The buffer of the group (workPool) when the order is small enough for its
// block, else none: then every row is added on its own. Null when none.
NrvCrossBuffer* nrvCrossBufferNew(NrvContext* ctx);
// Adds the buffered rows to crossprod and empties the buffer; call it after
// the last observation before crossprod is read.
void nrvCrossBufferFlush(NrvContext* ctx, NrvCrossBuffer* b);
// The flush after the last observation; by subject it also writes the
// records kept in memory to UTRAW.
void nrvCrossBufferFinish(NrvContext* ctx, NrvCrossBuffer* b);
// nrvAccumulate with a buffer (null: one rank-one update per row).
int32_t nrvAccumulateBuffered(NrvContext* ctx, NrvCrossBuffer* b, const double* record, double w,
                              const int32_t* rSubjects, const int32_t* rGroups, int32_t key,
                              const NrvRowSpans* zSpans = nullptr);

// By subject: writes the current subject's record, then adds every subject's
// X'WX to mmeAssembled and, with the by-subject wish, its Z rows at the
// subject's place in the equations of order nColsMme.
void nrvAssembleBySubject(NrvContext* ctx, int32_t wish);
void nrvAssembleBySubjectBuffered(NrvContext* ctx, NrvCrossBuffer* b, int32_t wish);

// The sparse rows of the group's one record added on the threads, a batch at
// a time, with the sums of one thread to the bit. Null where the rows are
// added on the reading thread: NOTHREADS, one thread, a small group, by
// subject.
NrvSparseRows* nrvSparseRowsOpen(NrvContext* ctx, int64_t rows);
// nrvAccumulate through the batch: a sparse row is held, any other row is
// added after the rows held before it. x null: nrvAccumulate.
int32_t nrvAccumulateRows(NrvContext* ctx, NrvSparseRows* x, const double* record, double w, const int32_t* rSubjects,
                          const int32_t* rGroups, int32_t key, const NrvRowSpans* zSpans = nullptr);
// Adds the rows held; call it before crossprod or the lead store is read.
void nrvSparseRowsDrain(NrvSparseRows* x);
// Drains, sorts the lead store's parts on the threads (no row is added to it
// after this) and ends the threads.
void nrvSparseRowsClose(NrvSparseRows* x);
// The step ends in the middle of the pass: the threads finish what they hold
// and end, and x is freed; the sums are not to be read.
void nrvSparseRowsAbandon(NrvSparseRows* x);
