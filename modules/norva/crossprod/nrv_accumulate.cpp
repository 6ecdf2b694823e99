#include "crossprod/nrv_accumulate.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "crossprod/nrv_lead_store.h"
#include "state/nrv_utility_records.h"
#include "memory/nrv_area.h"
#include "qor/hk_handle.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/linalg/thread_puddle.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"
#include "subjects/nrv_subject_helpers.h"

namespace {

// Orders up to this keep an unpacked block beside the packed matrix (32 MiB).
constexpr int32_t kMaxBufferedOrder = 2048;
// About 512 KiB of buffered rows, at least 16 and at most 256 of them.
constexpr int64_t kBufferDoubles = 65536;
// A row with at most this many nonzero values, and at most one in eight of
// its order, adds only its nonzero products: the rows of crossed random
// factors touch a few columns of a wide matrix, and a dense update of every
// row would cost the square of the order.
constexpr int32_t kMaxSparseNonzeros = 64;
// By subject, the records of all subjects stay in memory up to this many
// doubles (32 MiB): rows out of subject order then change records without a
// write and a read of the utility file per row.
constexpr double kMaxKeptRecordDoubles = 4194304;
constexpr int32_t kSparseOrderRatio = 8;

// S += w v v' over the k nonzero entries v[a] at ascending columns nz[a]
// (S in the form f), with the products zmxscp forms.
void AddNonzeros(const NrvCrossForm& f, const int32_t* nz, const double* v, int32_t k, double* S, double w) {
  int32_t nx = 0;  // the entries in X's columns come first
  while (nx < k && nz[nx] < f.p) nx++;
  for (int32_t a = 0; a < k; a++) {
    const int64_t i = nz[a];
    const double xi = v[a] * w;
    double* x = S + nrvCrossRowStart(f, i);
    double* z = S + nrvCrossRowZ(f, i);
    const int32_t bx = a < nx ? a + 1 : nx;
    for (int32_t b = 0; b < bx; b++) x[nz[b]] += xi * v[b];
    for (int32_t b = bx; b <= a; b++) z[nz[b]] += xi * v[b];
  }
}

// AddNonzeros with the entries the lead store takes added there.
void AddNonzerosApart(NrvContext* c, const int32_t* nz, const double* v, int32_t k, double* S, double w) {
  const NrvCrossForm f = nrvRecordForm(c);
  for (int32_t a = 0; a < k; a++) {
    const int64_t i = nz[a];
    const double xi = v[a] * w;
    double* x = S + nrvCrossRowStart(f, i);
    double* z = S + nrvCrossRowZ(f, i);
    for (int32_t b = 0; b <= a; b++) {
      if (nrvLeadStoreAdd(c, i, nz[b], xi * v[b])) continue;
      // A leading row's entry left of its diagonal: the compact record has no place for it.
      if (f.na > 0 && !nrvCrossHolds(f, i, nz[b])) nrvRefuseCompactRecord(c);
      (nz[b] < f.p ? x : z)[nz[b]] += xi * v[b];
    }
  }
}

// The places of a record's Z values in the row [X Z y]: put(at, src, dim)
// for each random-effect structure the row belongs to, in structure order.
template <class Put>
void PlaceZValues(const NrvContext* c, const NrvUtDataLayout& lay, const int32_t* rSubjects, const int32_t* rGroups,
                  Put put) {
  const int32_t p = c->nFixedColumns, q = c->nColsZ;
  int32_t md = p, src = lay.zOffset;
  for (int32_t b = 0; b < c->nCovStructs; b++) {
    const NrvCovStruct& d = c->covStructs[b];
    if (d.residualSide) continue;
    const int32_t group = d.groupEntry >= 0 && rGroups ? rGroups[d.groupEntry] : 0;
    if (group == d.groupLevel) {
      int32_t r = 0;
      if (d.subjectEntry >= 0) {
        const int32_t level = rSubjects ? rSubjects[d.subjectEntry] : 0;
        if (c->nestedLevelMaps && c->nestedLevelMaps[d.subjectEntry]) r = level < 0 ? 0 : c->nestedLevelMaps[d.subjectEntry][level];
        else if (!c->bySubject) r = level;
      }
      const int64_t at = md + (int64_t)d.dim * r;
      // A subject beyond the block's columns has no place in this row.
      if (r >= 0 && at + d.dim <= p + q) put(at, src, d.dim);
      src += d.dim;
    }
    md += d.nColumns;
  }
}

// The nonzero entries of a row [X Z y] in column order, gathered from the
// record without forming the row, whose zeros cost the order of Z per row.
// False when the row is too dense for the sparse update, or when its Z
// values do not come in ascending, separate places (the row formed whole
// then holds what the last of them wrote).
constexpr int32_t kZeroRun = 16;

// x == 0 exactly when the bits of x without its sign are zero (NaN is not).
bool AllZero(const double* z) {
  uint64_t bits[kZeroRun], any = 0;
  std::memcpy(bits, z, sizeof bits);
  for (int32_t k = 0; k < kZeroRun; k++) any |= bits[k] << 1;
  return any == 0;
}

struct NonzeroRow {
  int32_t col[kMaxSparseNonzeros];
  double val[kMaxSparseNonzeros];
  int32_t count = 0;
  bool add(int64_t j, double x) {
    if (x == 0.0) return true;
    if (count == kMaxSparseNonzeros) return false;
    col[count] = (int32_t)j;
    val[count++] = x;
    return true;
  }
};

bool GatherNonzeros(const NrvContext* c, const double* record, const NrvUtDataLayout& lay, const int32_t* rSubjects,
                    const int32_t* rGroups, const NrvRowSpans* spans, NonzeroRow* row) {
  const int32_t p = c->nFixedColumns, q = c->nColsZ, n = p + q + 1;
  bool ok = true;
  for (int32_t j = 0; j < p && ok; j++) ok = row->add(j, record[j]);
  int64_t next = p;
  int32_t s = 0;  // the first span not wholly before the current section
  PlaceZValues(c, lay, rSubjects, rGroups, [&](int64_t at, int32_t src, int32_t dim) {
    if (!ok || at < next) {
      ok = false;
      return;
    }
    const double* z = record + src;
    next = at + dim;
    if (spans) {
      // Only the spans' places can hold nonzeros: the same entries in the
      // same order as the walk below.
      const int32_t from = src - lay.zOffset, to = from + dim;
      while (s < spans->count && spans->start[s] + spans->length[s] <= from) s++;
      for (int32_t t = s; t < spans->count && spans->start[t] < to && ok; t++) {
        const int32_t a = std::max(spans->start[t], from), b = std::min(spans->start[t] + spans->length[t], to);
        for (int32_t k = a; k < b && ok; k++) ok = row->add(at + (k - from), z[k - from]);
      }
      return;
    }
    int32_t k = 0;
    while (k < dim && ok) {
      // Indicator columns are mostly zero: runs of them are passed over a
      // block at a time.
      if (k + kZeroRun <= dim && AllZero(z + k)) {
        k += kZeroRun;
        continue;
      }
      ok = row->add(at + k, z[k]);
      k++;
    }
  });
  ok = ok && row->add(p + q, record[lay.responseOffset] - c->responseShift);
  return ok && row->count * kSparseOrderRatio <= n;
}

}  // namespace

NrvCrossBuffer* nrvCrossBufferNew(NrvContext* ctx) {
  const int64_t m = (int64_t)ctx->nColsZ + ctx->nFixedColumns + 1;
  if (m > kMaxBufferedOrder || m < 1) return nullptr;
  int64_t rows = kBufferDoubles / m;
  rows = rows < 16 ? 16 : rows > 256 ? 256 : rows;
  NrvCrossBuffer* b = static_cast<NrvCrossBuffer*>(nrvTake(ctx, ctx->workPool, 1, sizeof(NrvCrossBuffer), NRV_AREA_CLEAR));
  b->order = (int32_t)m;
  b->capacity = (int32_t)rows;
  b->rows = nrvTakeDoubles(ctx, ctx->workPool, (double)rows * m);
  b->block = nrvTakeDoubles(ctx, ctx->workPool, (double)m * m);
  const double kept = (double)ctx->nSubjects * (double)ctx->mmeyPackedSize;
  if (ctx->bySubject && kept > 0 && kept <= kMaxKeptRecordDoubles)
    b->subjectRecords = nrvTakeDoubles(ctx, ctx->workPool, kept, NRV_AREA_CLEAR);
  return b;
}

void nrvCrossBufferFinish(NrvContext* ctx, NrvCrossBuffer* b) {
  nrvCrossBufferFlush(ctx, b);
  if (!b || !b->subjectRecords) return;
  const int64_t size = ctx->mmeyPackedSize;
  std::memcpy(b->subjectRecords + ctx->currentCrossSubject * size, ctx->crossprod, sizeof(double) * (size_t)size);
  for (int32_t s = 0; s < ctx->nSubjects; s++)
    nrvutWrite(ctx, NRV_UT_RAW, s, b->subjectRecords + s * size, size * 8);
}

void nrvCrossBufferFlush(NrvContext* ctx, NrvCrossBuffer* b) {
  if (!b || b->count == 0) return;
  const int32_t m = b->order;
  cblas_dsyrk(CblasRowMajor, CblasLower, CblasTrans, m, b->count, 1.0, b->rows, m, 0.0, b->block, m);
  double* S = ctx->crossprod;
  const NrvCrossForm f = nrvRecordForm(ctx);
  for (int64_t i = 0; i < m; i++) {
    const double* from = b->block + i * m;
    double* x = S + nrvCrossRowStart(f, i);
    double* z = S + nrvCrossRowZ(f, i);
    const int64_t px = std::min<int64_t>(i + 1, f.p);
    for (int64_t j = 0; j < px; j++) x[j] += from[j];
    for (int64_t j = std::max(px, nrvCrossFirst(f, i)); j <= i; j++) z[j] += from[j];
  }
  b->count = 0;
}

int32_t nrvAccumulate(NrvContext* ctx, const double* record, double w, const int32_t* rSubjects,
                      const int32_t* rGroups, int32_t key, const NrvRowSpans* zSpans) {
  return nrvAccumulateBuffered(ctx, ctx->crossBuffer, record, w, rSubjects, rGroups, key, zSpans);
}

int32_t nrvAccumulateBuffered(NrvContext* ctx, NrvCrossBuffer* buffer, const double* record, double w,
                              const int32_t* rSubjects, const int32_t* rGroups, int32_t key,
                              const NrvRowSpans* zSpans) {
  NrvContext* c = ctx;
  const int32_t p = c->nFixedColumns, q = c->nColsZ;
  const int64_t bytes = c->mmeyPackedSize * 8;
  // A new subject: its record replaces the current one.
  if (c->bySubject && key != c->currentCrossSubject) {
    nrvCrossBufferFlush(c, buffer);
    if (buffer && buffer->subjectRecords && key >= 0 && key < c->nSubjects) {
      std::memcpy(buffer->subjectRecords + c->currentCrossSubject * c->mmeyPackedSize, c->crossprod, (size_t)bytes);
      std::memcpy(c->crossprod, buffer->subjectRecords + key * c->mmeyPackedSize, (size_t)bytes);
    } else {
      nrvutWrite(c, NRV_UT_RAW, c->currentCrossSubject, c->crossprod, bytes);
      nrvutRead(c, NRV_UT_RAW, key, c->crossprod, bytes);
    }
    c->currentCrossSubject = key;
  }
  const NrvUtDataLayout lay = nrvUtDataLayout(c);
  const int32_t n = p + q + 1;
  int32_t formed = 0;
  // A sparse row adds its few products at once; a dense row goes through the
  // buffer, unless its weight has no real root (never a used row's).
  NonzeroRow nz;
  if (w != 0.0 && GatherNonzeros(c, record, lay, rSubjects, rGroups, zSpans, &nz)) {
    if (c->leadAccum) AddNonzerosApart(c, nz.col, nz.val, nz.count, c->crossprod, w);
    else AddNonzeros(nrvRecordForm(c), nz.col, nz.val, nz.count, c->crossprod, w);
  } else if (w != 0.0) {
    formed = 1;
    // The compact record has no place for a row's products over the leading columns.
    if (nrvRecordCompact(c)) nrvRefuseCompactRecord(c);
    // A row added whole writes C's entries of the lead store.
    nrvLeadStoreGiveUp(c, c->crossprod);
    double* v = c->valueRow;
    std::memcpy(v, record, sizeof(double) * (size_t)p);
    std::memset(v + p, 0, sizeof(double) * (size_t)q);
    v[p + q] = record[lay.responseOffset] - c->responseShift;
    PlaceZValues(c, lay, rSubjects, rGroups, [&](int64_t at, int32_t src, int32_t dim) {
      std::memcpy(v + at, record + src, sizeof(double) * (size_t)dim);
    });
    if (buffer && buffer->order == n && w > 0) {
      double* row = buffer->rows + (int64_t)buffer->count * buffer->order;
      if (w == 1.0) {
        std::memcpy(row, v, sizeof(double) * (size_t)buffer->order);
      } else {
        const double r = std::sqrt(w);
        for (int32_t j = 0; j < buffer->order; j++) row[j] = v[j] * r;
      }
      if (++buffer->count == buffer->capacity) nrvCrossBufferFlush(c, buffer);
    } else {
      zmxscp(v, n, c->crossprod, w);
    }
  }
  if (c->haveModRes) {
    const double a = record[lay.modResOffset];
    c->auxWeightedSquares += w * a * a;
  }
  return formed;
}

void nrvAssembleBySubject(NrvContext* ctx, int32_t wish) { nrvAssembleBySubjectBuffered(ctx, ctx->crossBuffer, wish); }

void nrvAssembleBySubjectBuffered(NrvContext* ctx, NrvCrossBuffer* buffer, int32_t wish) {
  NrvContext* c = ctx;
  nrvCrossBufferFlush(c, buffer);
  const int64_t p = c->nFixedColumns, q = c->nColsZ;
  const int64_t bytes = c->mmeyPackedSize * 8;
  nrvutWrite(c, NRV_UT_RAW, c->currentCrossSubject, c->crossprod, bytes);
  double* rec = c->crossprod;
  for (int32_t s = 0; s < c->nSubjects; s++) {
    nrvutRead(c, NRV_UT_RAW, s, rec, bytes);
    for (int64_t k = 0; k < c->xpxPackedSize; k++) c->mmeAssembled[k] += rec[k];
    if (!wish) continue;
    for (int64_t i = 0; i < q; i++) {
      const int64_t R = p + s * q + i;
      nrvCheckPacked(c, (double)(p + i), QOR_RC_NO_MEMORY);
      nrvCheckPacked(c, (double)R, QOR_RC_NO_MEMORY);
      const double* from = rec + (p + i) * (p + i + 1) / 2;
      double* to = c->mmeAssembled + R * (R + 1) / 2;
      for (int64_t j = 0; j < p; j++) to[j] = from[j];
      for (int64_t j = 0; j <= i; j++) to[p + s * q + j] = from[p + j];
    }
  }
}

// The sparse rows of the pass added on the threads. Each entry of the
// crossproduct (and of the lead store) has one owner among the threads; every
// thread walks a batch's rows in order and adds the products of the entries
// it owns, so each entry's sum is formed in the order of the observations,
// as one thread forms it: the same bits at any thread count. The reading
// thread fills the next batch while the threads add the one before.
namespace {

// Rows of one batch (about 1.5 MiB of their nonzeros), and the fewest rows
// of a group that are added on the threads.
constexpr int64_t kBatchRows = 8192;
constexpr int64_t kMinThreadedRows = 16384;

struct SparseBatch {
  std::vector<int64_t> start;  // rows + 1 offsets into col and val
  std::vector<int32_t> col;
  std::vector<double> val, weight;
};

struct ShareWork {
  NrvSparseRows* x;
  const SparseBatch* batch;
  int32_t index;
  bool refused;  // an entry the compact record has no place for
  bool sortPart; // instead of adding: sort the lead store's part of the thread
};

}  // namespace

struct NrvSparseRows {
  NrvContext* c;
  int32_t threads;
  ThreadPuddle puddle;
  SparseBatch batches[2];
  int32_t filling;  // the batch the reading thread fills
  bool pending;     // the other one is being added
  std::vector<ShareWork> work;
};

namespace {

// The thread that adds the products of C(i, j): neighbouring entries of a row
// (a cache line) go to the same thread.
int32_t OwnerOf(const NrvSparseRows* x, const NrvLeadParts& lead, int64_t i, int64_t j) {
  const int32_t part = nrvLeadPartOf(lead, i, j);
  if (part >= 0) return part;
  uint64_t h = (uint64_t)i * 0x9E3779B97F4A7C15ull ^ (uint64_t)(j >> 3) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 31;
  return (int32_t)(h % (uint64_t)x->threads);
}

// *at += x, with a first access that writes: a page of the crossproduct not
// yet touched is then given to the process at once, where a read would map
// the zero page whose replacement at the write stops every thread of the
// process for a flush of their address caches. The sum is the add's to the
// bit: a zero entry (+0.0, its bytes) becomes 0.0 + x.
inline void AddWritingFirst(double* at, double x) {
  double zero = 0.0, sum = 0.0 + x;
  if (!__atomic_compare_exchange(at, &zero, &sum, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) *at += x;
}

void AddShare(void*, void* item) {
  ShareWork* wk = static_cast<ShareWork*>(item);
  NrvSparseRows* x = wk->x;
  const SparseBatch* bt = wk->batch;
  NrvContext* c = x->c;
  if (wk->sortPart) {
    nrvLeadStoreSortPart(c, wk->index);
    return;
  }
  const NrvCrossForm f = nrvRecordForm(c);
  double* S = c->crossprod;
  const bool lead = c->leadAccum != nullptr;
  const NrvLeadParts parts = nrvLeadStoreParts(c);
  const int64_t rows = (int64_t)bt->weight.size();
  for (int64_t r = 0; r < rows; r++) {
    const int32_t* nz = bt->col.data() + bt->start[(size_t)r];
    const double* v = bt->val.data() + bt->start[(size_t)r];
    const int32_t k = (int32_t)(bt->start[(size_t)r + 1] - bt->start[(size_t)r]);
    const double w = bt->weight[(size_t)r];
    for (int32_t a = 0; a < k; a++) {
      const int64_t i = nz[a];
      const double xi = v[a] * w;
      double* row = nullptr;
      double* z = nullptr;
      for (int32_t b = 0; b <= a; b++) {
        if (OwnerOf(x, parts, i, nz[b]) != wk->index) continue;
        if (lead && nrvLeadStoreAddIn(c, wk->index, i, nz[b], xi * v[b])) continue;
        if (f.na > 0 && !nrvCrossHolds(f, i, nz[b])) {
          wk->refused = true;
          continue;
        }
        if (!row) {
          row = S + nrvCrossRowStart(f, i);
          z = S + nrvCrossRowZ(f, i);
        }
        AddWritingFirst(&(nz[b] < f.p ? row : z)[nz[b]], xi * v[b]);
      }
    }
  }
}

void Clear(SparseBatch* b) {
  b->start.resize(1);
  b->col.clear();
  b->val.clear();
  b->weight.clear();
}

// Waits for the batch being added.
void WaitAdded(NrvSparseRows* x) {
  if (!x->pending) return;
  zpudwt(&x->puddle);
  x->pending = false;
  Clear(&x->batches[1 - x->filling]);
  for (const ShareWork& wk : x->work)
    if (wk.refused) nrvRefuseCompactRecord(x->c);
}

void AbandonRows(void* x) { nrvSparseRowsAbandon(static_cast<NrvSparseRows*>(x)); }

// Hands the batch filled to the threads; the reading thread fills the other.
void StartAdding(NrvSparseRows* x) {
  WaitAdded(x);
  const SparseBatch* b = &x->batches[x->filling];
  if (b->weight.empty()) return;
  for (int32_t t = 0; t < x->threads; t++) {
    x->work[(size_t)t] = ShareWork{x, b, t, false, false};
    zpudenq(&x->puddle, &x->work[(size_t)t]);
  }
  x->pending = true;
  x->filling = 1 - x->filling;
}

}  // namespace

NrvSparseRows* nrvSparseRowsOpen(NrvContext* ctx, int64_t rows) {
  NrvContext* c = ctx;
  const int32_t threads = std::min<int32_t>(c->threadCount, 64);
  if (c->noThreads || threads < 2 || rows < kMinThreadedRows || c->bySubject || !c->crossprod || !Exported_HKHandle)
    return nullptr;
  NrvSparseRows* x = new (std::nothrow) NrvSparseRows{};
  if (!x) return nullptr;
  x->c = c;
  x->threads = threads;
  // The lead store's parts are the threads'.
  if (!nrvLeadStoreSplit(c, threads) || zpudi(&x->puddle, threads, 0, AddShare) != 0) {
    delete x;
    return nullptr;
  }
  for (SparseBatch& b : x->batches) {
    b.start.reserve((size_t)kBatchRows + 1);
    b.weight.reserve((size_t)kBatchRows);
    b.start.push_back(0);
  }
  x->work.resize((size_t)threads);
  c->passSparseRows = NrvPassThreads{x, AbandonRows};
  return x;
}

void nrvSparseRowsDrain(NrvSparseRows* x) {
  if (!x) return;
  StartAdding(x);
  WaitAdded(x);
}

int32_t nrvAccumulateRows(NrvContext* ctx, NrvSparseRows* x, const double* record, double w, const int32_t* rSubjects,
                          const int32_t* rGroups, int32_t key, const NrvRowSpans* zSpans) {
  NrvContext* c = ctx;
  NonzeroRow nz;
  if (!x || w == 0.0 || !GatherNonzeros(c, record, nrvUtDataLayout(c), rSubjects, rGroups, zSpans, &nz)) {
    // A row added whole goes in after the rows held before it.
    nrvSparseRowsDrain(x);
    return nrvAccumulate(c, record, w, rSubjects, rGroups, key, zSpans);
  }
  SparseBatch* b = &x->batches[x->filling];
  b->col.insert(b->col.end(), nz.col, nz.col + nz.count);
  b->val.insert(b->val.end(), nz.val, nz.val + nz.count);
  b->start.push_back((int64_t)b->col.size());
  b->weight.push_back(w);
  if (c->haveModRes) {
    const double a = record[nrvUtDataLayout(c).modResOffset];
    c->auxWeightedSquares += w * a * a;
  }
  if ((int64_t)b->weight.size() == kBatchRows) StartAdding(x);
  return 0;
}

void nrvSparseRowsClose(NrvSparseRows* x) {
  if (!x) return;
  nrvSparseRowsDrain(x);
  // The rows are all in: the lead store's parts are sorted on their threads.
  if (x->c->leadAccum) {
    for (int32_t t = 0; t < x->threads; t++) {
      x->work[(size_t)t] = ShareWork{x, nullptr, t, false, true};
      zpudenq(&x->puddle, &x->work[(size_t)t]);
    }
    zpudwt(&x->puddle);
  }
  nrvSparseRowsAbandon(x);
}

void nrvSparseRowsAbandon(NrvSparseRows* x) {
  if (!x) return;
  if (x->c->passSparseRows.owner == x) x->c->passSparseRows = NrvPassThreads{};
  zpudt(&x->puddle);
  delete x;
}
