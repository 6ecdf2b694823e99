// The loaded subject's Z rows by their nonzeros (see the header).
#include "loader/tvl_loaded_z.h"

#include <cstring>

#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "random/tvl_random.h"
#include "state/tvl_exit.h"
#include "state/tvl_state.h"

namespace {

// Stores the loaded rows in compressed form, where row r owns the entries from start[r] up to
// start[r + 1] in column and value. A load runs from tvlLoadedZBegin through the add calls, in
// rising row order, to tvlLoadedZEnd; row numbers passed over become copies of the row before.
// Readers then expand a single row or a whole G block. Each load raises serial, which is how a
// dense block left from an earlier load is recognized. All memory comes from the BY group's pool.
template <typename T>
T* take(TvlProcState* s, int64_t count) {
  // A count of 0 still asks for one element, so a null result can only mean that memory ran out.
  void* p = vmalcp_handler(s->byGroupPool, (int64_t)sizeof(T) * (count > 0 ? count : 1), 0x3006);
  if (!p) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  return static_cast<T*>(p);
}

// entriesPerRow counts one entry per effect, which these smooth structures and coordinate blocks
// are not held to.
bool plainBlock(const TvlRandomEffect* b) {
  return b->structure != TVL_COV_RSMOOTH && b->structure != TVL_COV_PSPLINE &&
         !(b->coordNumbers && b->coordinateCount > 0);
}

// The most entries one row places: one per G-side effect.
int64_t entriesPerRow(const TvlProcState* s) {
  int64_t n = 0;
  for (int32_t r = 0; r < s->randomRecordCount; r++)
    if (s->randomRecords[r].side == 0) n++;
  return n;
}

// Room for the entries of one more row.
void grow(TvlLoadedZ* z, int64_t more) {
  // Checks room only; the arrays keep the size tvlLoadedZReserve gave them.
  if (z->start[z->rows] + more <= z->entryCapacity) return;
  // The bound of entriesPerRow holds for every row; nothing comes here.
  tvlexit(QOR_RC_ERROR, 0, z->context);
}

// Needs at least one placed row. With start = {0, 2, 5} and rows = 2, entries 2 to 4 are copied to
// 5 to 7 and start[3] becomes 8.
void copyLast(TvlLoadedZ* z) {
  const int64_t r = z->rows, from = z->start[r - 1], count = z->start[r] - from;
  grow(z, count);
  std::memmove(z->column + z->start[r], z->column + from, sizeof(int32_t) * (size_t)count);
  std::memmove(z->value + z->start[r], z->value + from, sizeof(double) * (size_t)count);
  z->start[r + 1] = z->start[r] + count;
  z->rows++;
}

}  // namespace

bool tvlLoadedZWanted(const TvlProcState* s, int64_t rows) {
  if (rows <= 1 || s->distCode == 14 || s->q <= 0) return false;
  if (s->subjectCount != 1 || (s->subjectInfo && s->subjectInfo->processingIndex >= 0)) return false;
  bool gSide = false;
  for (int32_t r = 0; r < s->randomRecordCount; r++) {
    const TvlRandomEffect* e = s->randomRecords + r;
    if (e->side != 0) continue;
    gSide = true;
    // The structure is tested on the last effect of each statement only.
    if (e->lastOfStatement && !plainBlock(e)) return false;
  }
  return gSide;
}

TvlLoadedZ* tvlLoadedZReserve(TvlProcState* s, int64_t rows) {
  TvlLoadedZ* z = take<TvlLoadedZ>(s, 1);
  std::memset(z, 0, sizeof *z);
  z->context = s->compilerContext;
  z->rowCapacity = rows;
  // The worst case for every row at once: 1000 rows with 3 G-side effects reserve 3000 entries.
  z->entryCapacity = rows * entriesPerRow(s);
  z->start = take<int64_t>(s, rows + 1);
  z->column = take<int32_t>(s, z->entryCapacity);
  z->value = take<double>(s, z->entryCapacity);
  const int32_t blocks = s->matrixCache ? s->matrixCache->gBlockCount : 0;
  z->dense = take<double*>(s, blocks);
  z->denseSerial = take<int64_t>(s, blocks);
  z->denseSize = take<int64_t>(s, blocks);
  TvlZEntries* e = &z->entries;
  e->capacity = entriesPerRow(s);
  e->column = take<int32_t>(s, e->capacity);
  e->value = take<double>(s, e->capacity);
  e->placed = take<double*>(s, e->capacity);
  e->stale = 1;
  for (int32_t j = 0; j < blocks; j++) {
    z->dense[j] = nullptr;
    // No load has serial -1, so the first request for each block builds it.
    z->denseSerial[j] = -1;
    z->denseSize[j] = 0;
  }
  return z;
}

void tvlLoadedZBegin(TvlLoadedZ* z) {
  z->rows = 0;
  z->start[0] = 0;
  // Makes every dense block out of date without touching its memory.
  z->serial++;
}

// The rows before row k that copy the row before them.
void fillTo(TvlLoadedZ* z, int64_t k) {
  // With 3 rows placed and k = 5, rows 3 and 4 become copies of row 2.
  if (k >= z->rowCapacity) tvlexit(QOR_RC_ERROR, 0, z->context);
  while (z->rows > 0 && z->rows < k) copyLast(z);
}

void tvlLoadedZAdd(TvlLoadedZ* z, int64_t k, const double* zRow, int64_t q) {
  fillTo(z, k);
  int64_t at = z->start[z->rows];
  // The nonzeros are counted ahead of the writing, so the room is checked before any entry is
  // stored.
  int64_t placed = 0;
  for (int64_t c = 0; c < q; c++)
    if (zRow[c] != 0) placed++;
  grow(z, placed);
  for (int64_t c = 0; c < q; c++) {
    if (zRow[c] == 0) continue;
    z->column[at] = (int32_t)c;
    z->value[at++] = zRow[c];
  }
  z->start[z->rows + 1] = at;
  z->rows++;
}

void tvlLoadedZAddEntries(TvlLoadedZ* z, int64_t k, const TvlZEntries* row) {
  fillTo(z, k);
  const int64_t at = z->start[z->rows];
  grow(z, row->count);
  std::memcpy(z->column + at, row->column, sizeof(int32_t) * (size_t)row->count);
  std::memcpy(z->value + at, row->value, sizeof(double) * (size_t)row->count);
  z->start[z->rows + 1] = at + row->count;
  z->rows++;
}

void tvlLoadedZEnd(TvlLoadedZ* z, int64_t n) {
  // Copies of the last observation show up only here, since no later add fills them in: if the
  // last add was row 7 and n is 10, rows 8 and 9 copy it.
  if (n > z->rowCapacity) n = z->rowCapacity;
  while (z->rows > 0 && z->rows < n) copyLast(z);
  // Rows the load placed nothing for (no G-side rows loaded) are empty.
  while (z->rows < n) {
    z->start[z->rows + 1] = z->start[z->rows];
    z->rows++;
  }
}

void tvlLoadedZRow(const TvlLoadedZ* z, int64_t r, double* row, int64_t q) {
  std::memset(row, 0, sizeof(double) * (size_t)q);
  // A row outside the load reads as all zeros.
  if (r < 0 || r >= z->rows) return;
  for (int64_t k = z->start[r]; k < z->start[r + 1]; k++) row[z->column[k]] = z->value[k];
}

// Call it after tvlLoadedZEnd: the block is stamped with the load's serial, so rows added later in
// the same load would not appear in it. The record owns the result, and a later load may overwrite
// or free it.
const double* tvlLoadedZBlock(TvlProcState* s, int32_t j) {
  TvlMatrixCache* c = s->matrixCache;
  TvlLoadedZ* z = c->loadedZ;
  if (!z) return c->zBlocks[j];
  if (z->denseSerial[j] == z->serial) return z->dense[j];
  // The block's first column in the combined row: with dimensions 3, 4 and 2, block 2 starts at
  // column 7, and an entry of row 1 in column 8 lands in D[1 * 2 + 1].
  int64_t o = 0;
  for (int32_t b = 0; b < j; b++) o += c->gBlockDims[b];
  const int64_t h = c->gBlockDims[j], n = z->rows, size = (n > 0 ? n : 1) * h;
  // The area is replaced only when too small, so loads of similar size reuse it.
  if (z->denseSize[j] < size) {
    if (z->dense[j]) vmfree_handler(s->byGroupPool, z->dense[j], -1, 4);
    z->dense[j] = take<double>(s, size);
    z->denseSize[j] = size;
  }
  double* D = z->dense[j];
  // Only nonzeros are written below, so values of the previous load must be wiped first.
  std::memset(D, 0, sizeof(double) * (size_t)size);
  for (int64_t r = 0; r < n; r++)
    for (int64_t k = z->start[r]; k < z->start[r + 1]; k++)
      if (z->column[k] >= o && z->column[k] < o + h) D[r * h + z->column[k] - o] = z->value[k];
  z->denseSerial[j] = z->serial;
  return D;
}
