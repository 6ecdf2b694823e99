// The crossproduct pass of the df computation for models with G-side random
// effects: [X Z]'[X Z] of the extended columns (the fixed columns, then q
// random columns per subject), the rank the random effects add (the
// containment df) and the between-within bookkeeping of the fixed effects.
// Rows come straight from the data records, so the pass is the same after a
// pseudo-likelihood, Laplace or quadrature fit.
#include "inference/tvl_df_random.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "state/tvl_cov_codes.h"
#include "state/tvl_data_records.h"
#include "state/tvl_subject_index.h"
#include "state/tvl_utility_files.h"
#include "state/tvl_exit.h"
#include "inference/tvl_df.h"
#include "inference/tvl_effect_df.h"
#include "inference/tvl_sparse_crossproduct.h"
#include "inference/tvl_work.h"
#include "loader/tvl_loader.h"
#include "loader/tvl_subject_positions.h"
#include "loader/tvl_z_rows.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"
#include "random/tvl_random.h"
#include "state/tvl_state.h"

namespace {

inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// The factor of a record's row: the square root of its weight; a weight of
// 0 makes the row add nothing. False for a negative or missing weight.
bool rowFactor(const TvlProcState* s, const double* rec, double* factor) {
  *factor = 1;
  if (!s->haveWeight || s->recordWeight < 0) return true;
  const double w = rec[s->recordWeight];
  if (std::isnan(w) || w < 0) return false;
  *factor = w > 0 ? std::sqrt(w) : 0;
  return true;
}

// The G-side random-effect columns of one subject, blocks side by side.
struct ZLayout {
  int64_t q = 0;
  bool any = false;
};

ZLayout layoutOf(const TvlProcState* s) {
  ZLayout l;
  for (int32_t r = 0; r < s->randomRecordCount; r++) {
    const TvlRandomEffect& e = s->randomRecords[r];
    if (e.side != 0) continue;
    l.any = true;
    if (e.lastOfStatement) l.q += e.zColsTotal;
  }
  return l;
}

// The most Z entries one row can have: one per G-side effect, a smoother's
// columns at its statement's last record.
int64_t rowEntriesBound(const TvlProcState* s, int64_t q) {
  int64_t bound = 0;
  for (int32_t r = 0; r < s->randomRecordCount; r++) {
    const TvlRandomEffect& e = s->randomRecords[r];
    if (e.side != 0) continue;
    bound++;
    if (e.lastOfStatement && (e.structure == TVL_COV_RSMOOTH || e.structure == TVL_COV_PSPLINE)) bound += e.zColsTotal;
  }
  return std::min(bound, q);
}

// The Z blocks of the subject's rows point at the pass's own row while it
// runs (one row, its frequency copies beside it), and back afterwards; with
// a sparse row (blockRows null) the loader writes the row's nonzeros there
// alone.
struct ZRowSwap {
  TvlProcState* s;
  double** saved = nullptr;
  void* savedCombined = nullptr;
  TvlSparseZRow* savedSparse = nullptr;
  TvlSparseZRow own{};
  ZRowSwap(TvlProcState* st, double* blockRows, int64_t copies, double* combined, int64_t* sparseColumns,
           double* sparseValues)
      : s(st) {
    saved = static_cast<double**>(vmalcp_handler(qorGcb()->sessionPool, 8 * (s->randomRecordCount + 1), 0x3006));
    if (!saved) tvlexit(1016, 0, s->compilerContext);
    int64_t at = 0;
    for (int32_t r = 0; r < s->randomRecordCount; r++) {
      TvlRandomEffect& e = s->randomRecords[r];
      saved[r] = e.zRows;
      if (e.side == 0 && e.lastOfStatement) {
        e.zRows = blockRows ? blockRows + at : nullptr;
        at += e.zColsTotal * copies;
      }
    }
    savedCombined = s->zRow;
    savedSparse = s->sparseZRow;
    s->zRow = combined;
    own.columns = sparseColumns;
    own.values = sparseValues;
    s->sparseZRow = blockRows ? nullptr : &own;
  }
  ~ZRowSwap() {
    for (int32_t r = 0; r < s->randomRecordCount; r++) s->randomRecords[r].zRows = saved[r];
    s->zRow = savedCombined;
    s->sparseZRow = savedSparse;
    vmfree_handler(qorGcb()->sessionPool, saved, -1, 4);
  }
};

// Adds the outer product of the row x of p columns to the packed X'X.
void addFixedRow(double* A, const double* x, int64_t p) {
  for (int64_t i = 0; i < p; i++) {
    if (x[i] == 0) continue;
    double* row = A + i * (i + 1) / 2;
    for (int64_t j = 0; j <= i; j++) row[j] += x[i] * x[j];
  }
}

bool anyMissing(const double* x, int64_t n) {
  for (int64_t j = 0; j < n; j++)
    if (std::isnan(x[j])) return true;
  return false;
}

// Between-within bookkeeping of one subject: an effect whose columns differ
// from the subject's reference row varies within subjects; the reference
// row starts as the subject's first row and takes on every column that
// becomes nonzero, so at the subject's end each of its nonzero columns adds
// 1 to the effect's candidate.
void withinFlags(const LevelizeModel* m, const double* row, double* reference, int32_t* flag) {
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& x = m->effects[e];
    for (int32_t c = x.firstColumn; c >= 0 && c < x.firstColumn + x.columnCount; c++) {
      if (row[c] == reference[c]) continue;
      flag[e] = 1;
      if (reference[c] == 0) reference[c] = row[c];
    }
  }
}

// The rows the crossproduct pass holds at a time.
const int64_t kRowsAtATime = 4096;

void withinCandidates(const LevelizeModel* m, const double* reference, double* candidate) {
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& x = m->effects[e];
    for (int32_t c = x.firstColumn; c >= 0 && c < x.firstColumn + x.columnCount; c++)
      if (reference[c] != 0) candidate[e] += 1;
  }
}

}  // namespace

TvlSubjectRows::~TvlSubjectRows() {
  if (area && state) tvlSubjectRowsEnd(state, this);
}

extern "C" int32_t tvlSubjectRowsBegin(TvlProcState* s, TvlSubjectRows* rows) {
  rows->state = s;
  rows->savedSingle = s->singleObservation;
  const TvlSubjectIndex* x = s->subjectIndex;
  rows->bySubject = x && x->primary >= 0 && x->subjectCounts;
  rows->subjects = rows->bySubject ? (s->subjectCount > 0 ? s->subjectCount : 1) : 1;
  rows->p = s->xColumns;
  rows->q = layoutOf(s).q;
  int64_t capacity = 1;
  for (int64_t i = 0; i < rows->subjects; i++)
    capacity = std::max<int64_t>(capacity, rows->bySubject ? x->subjectCounts[i] : s->recordsWritten);
  if (rows->rowLimit > 0) capacity = std::min(capacity, rows->rowLimit);
  rows->capacity = capacity;
  // One Z row per record (per response category of a multinomial one): the
  // frequency weights the row instead of copying it.
  const TvlResponseDesc* resp = s->response;
  const int64_t copies = s->distCode == 14 && resp && resp->levelCount > 1 ? resp->levelCount - 1 : 1;
  // Sparse rows: per row its entries' count, columns and values, and the
  // loader's row of entries (as 8-byte words after the doubles).
  const int64_t width = rows->sparseZ ? rowEntriesBound(s, rows->q) : 0;
  const int64_t zDense = rows->sparseZ ? 0 : rows->q;
  const int64_t doubles = capacity * (rows->p + zDense + 2) + zDense * copies + rows->q + 1;
  const int64_t sparseWords = rows->sparseZ ? capacity * (1 + 2 * width) + 2 * width : 0;
  rows->area = static_cast<double*>(vmalcp_handler(qorGcb()->sessionPool, 8 * (doubles + sparseWords), 0x3006));
  if (!rows->area) tvlexit(1016, 0, s->compilerContext);
  std::memset(rows->area, 0, 8 * (size_t)(doubles + sparseWords));
  rows->x = rows->area;
  rows->z = rows->sparseZ ? nullptr : rows->x + capacity * rows->p;
  rows->weight = rows->x + capacity * (rows->p + zDense);
  rows->y = rows->weight + capacity;
  rows->blockRows = rows->y + capacity;
  rows->combined = rows->blockRows + zDense * copies;
  rows->zWidth = width;
  int64_t* words = reinterpret_cast<int64_t*>(rows->area + doubles);
  rows->zCount = rows->sparseZ ? words : nullptr;
  rows->zColumn = rows->sparseZ ? words + capacity : nullptr;
  rows->zValue = rows->sparseZ ? rows->area + doubles + capacity * (1 + width) : nullptr;
  int64_t* rowColumns = rows->sparseZ ? words + capacity * (1 + 2 * width) : nullptr;
  double* rowValues = rows->sparseZ ? rows->area + doubles + capacity * (1 + 2 * width) + width : nullptr;
  rows->swap = new ZRowSwap(s, rows->sparseZ ? nullptr : rows->blockRows, copies, rows->combined, rowColumns,
                            rowValues);
  s->singleObservation = 1;
  tvlLoadPassBegin(s);
  return 0;
}

extern "C" void tvlSubjectRowsEnd(TvlProcState* s, TvlSubjectRows* rows) {
  s->loaderRecord = -1;  // the record in the buffer is the pass's
  s->singleObservation = rows->savedSingle;
  tvlLoadPassEnd(s);
  delete static_cast<ZRowSwap*>(rows->swap);
  rows->swap = nullptr;
  vmfree_handler(qorGcb()->sessionPool, rows->area, -1, 4);
  rows->area = nullptr;
}

extern "C" int64_t tvlSubjectRowsCount(const TvlProcState* s, const TvlSubjectRows* rows, int64_t subject) {
  return rows->bySubject ? s->subjectIndex->subjectCounts[subject] : s->recordsWritten;
}

extern "C" int32_t tvlSubjectRowsLoad(TvlProcState* s, TvlSubjectRows* rows, int64_t subject) {
  return tvlSubjectRowsLoadFrom(s, rows, subject, 0);
}

extern "C" int32_t tvlSubjectRowsLoadFrom(TvlProcState* s, TvlSubjectRows* rows, int64_t subject, int64_t first) {
  const TvlSubjectIndex* x = s->subjectIndex;
  const int64_t count = tvlSubjectRowsCount(s, rows, subject);
  const int64_t p = rows->p, q = rows->q;
  // The cells number the subject's levels from its first record on.
  if (first == 0 && x && x->cellScratch)
    for (int32_t j = 0; j < x->levelCells; j++) x->cellScratch[j] = -1;
  double* rec = s->dataRecord;
  rows->n = 0;
  int64_t i = first;
  for (; i < count && rows->n < rows->capacity; i++) {
    const int64_t r = rows->bySubject ? tvloind(s, i, subject) : i;
    if (r < 0 || r >= s->recordsWritten || tvlutReadData(s, r, rec, s->dataRecordLength) != 0) return 2;
    tvlRestoreProgramValues(s, rec);
    double* xRow = rows->x + rows->n * p;
    tvlDesignRow(s, xRow);
    double f;
    if (!rowFactor(s, rec, &f)) return 2;
    if (anyMissing(xRow, p)) continue;
    if (q > 0 && s->gSideModel && s->recordGSide >= 0) {
      tvlGetEffectCells(s->gSideModel, false, rec + s->recordGSide);
      if (s->recordSubject >= 0 && s->subjectModel) tvlGetEffectCells(s->subjectModel, true, rec + s->recordSubject);
      if (s->recordGroup >= 0 && s->groupModel) tvlGetEffectCells(s->groupModel, true, rec + s->recordGroup);
      tvlzld(s->gSideModel, i, 0, subject, r, s);
      if (rows->sparseZ) {
        const TvlSparseZRow* z = s->sparseZRow;
        rows->zCount[rows->n] = z->count;
        std::memcpy(rows->zColumn + rows->n * rows->zWidth, z->columns, 8 * (size_t)z->count);
        std::memcpy(rows->zValue + rows->n * rows->zWidth, z->values, 8 * (size_t)z->count);
      } else {
        std::memcpy(rows->z + rows->n * q, rows->combined, 8 * (size_t)q);
      }
    } else if (rows->sparseZ) {
      rows->zCount[rows->n] = 0;
    }
    const double freq = s->recordFreq >= 0 && s->haveFreq ? rec[s->recordFreq] : 1.0;
    rows->weight[rows->n] = f * f * (freq > 0 ? freq : 0);
    rows->y[rows->n] = s->recordResponse >= 0 ? rec[s->recordResponse] : 0;
    rows->n++;
  }
  rows->next = i;
  return 0;
}

extern "C" int32_t tvlRandomCrossproducts(TvlProcState* s, TvlRandomDfPass* out) {
  TvlSubjectRows rows;
  // The rows go into the crossproduct a part at a time, by their nonzeros: a
  // subject as large as the whole data (random effects without a subject
  // effect) is not held as rows of all its Z columns.
  rows.rowLimit = kRowsAtATime;
  rows.sparseZ = true;
  tvlSubjectRowsBegin(s, &rows);
  const int64_t p = rows.p, q = rows.q, S = rows.subjects;
  const int64_t qx = out->fixedOnly ? 0 : q;  // the random columns the crossproduct holds
  out->extended = p + qx * S;
  out->q = qx;
  out->subjects = S;
  TvlSparseCrossproduct* random = out->random;
  if (random) tvlSparseCrossproductBegin(random, p, qx * S);
  const int64_t packed = p * (p + 1) / 2;
  MemPool* pool = s->byGroupPool ? s->byGroupPool : qorGcb()->sessionPool;
  s->xzpxz = static_cast<double*>(vmalcp_handler(pool, 8 * (packed > 0 ? packed : 1), 0x3006));
  if (!s->xzpxz) tvlexit(1016, 0, s->compilerContext);
  std::memset(s->xzpxz, 0, 8 * (size_t)(packed > 0 ? packed : 1));
  LevelizeModel* fm = s->levelizer.model;
  const int32_t E = fm ? fm->effectCount : 0;
  TvlWork scaled(p + rows.zWidth + 1), referenceRow(p + 1);
  double* reference = referenceRow.data;
  double* zScaled = scaled.data + p;
  int32_t rc = 0;
  for (int64_t subject = 0; subject < S && rc == 0; subject++) {
    const int64_t count = tvlSubjectRowsCount(s, &rows, subject);
    int64_t seen = 0;  // rows of the subject so far: the first is the reference
    for (int64_t first = 0; rc == 0 && (first == 0 || first < count); first = rows.next) {
      rc = tvlSubjectRowsLoadFrom(s, &rows, subject, first);
      if (rc != 0 || rows.n == 0) break;
      if (seen == 0) std::memcpy(reference, rows.x, 8 * (size_t)p);
      for (int64_t i = 0; i < rows.n; i++, seen++) {
        const double* x = rows.x + i * p;
        if (out->withinFlag && fm && seen > 0) withinFlags(fm, x, reference, out->withinFlag);
        const double g = std::sqrt(rows.weight[i]);
        if (g == 0) continue;
        for (int64_t j = 0; j < p; j++) scaled.data[j] = g * x[j];
        addFixedRow(s->xzpxz, scaled.data, p);
        if (!random || qx == 0) continue;
        const int64_t nz = rows.zCount[i];
        const double* z = rows.zValue + i * rows.zWidth;
        for (int64_t j = 0; j < nz; j++) zScaled[j] = g * z[j];
        tvlSparseCrossproductAdd(random, scaled.data, rows.zColumn + i * rows.zWidth, zScaled, nz);
      }
    }
    if (seen > 0 && out->withinDf && fm) withinCandidates(fm, reference, out->withinDf);
  }
  tvlSubjectRowsEnd(s, &rows);
  if (random) tvlSparseCrossproductEnd(random);
  if (rc == 0 && out->withinDf && out->withinFlag)
    for (int32_t e = 0; e < E; e++)
      if (out->withinFlag[e]) out->withinDf[e] -= (double)S;
  return rc;
}

// The columns of G-side random-effect record r among the q columns of one
// subject: [first, first + W) of its statement's block, those whose offset
// within a level of the block falls in [lo, hi).

extern "C" TvlRecordColumns tvlRandomRecordColumns(const TvlProcState* s, int32_t r) {
  TvlRecordColumns out;
  int64_t blockStart = 0, offset = 0;
  for (int32_t k = 0; k < s->randomRecordCount; k++) {
    const TvlRandomEffect& e = s->randomRecords[k];
    if (e.side != 0) continue;
    if (e.firstOfStatement) offset = 0;
    const TvlRandomEffect* block = &e;
    while (!block->lastOfStatement && block < s->randomRecords + s->randomRecordCount - 1) block++;
    if (k == r) {
      out.first = blockStart;
      out.width = block->zColsTotal;
      out.dim = block->dim > 0 ? block->dim : 1;
      out.lo = offset;
      out.hi = offset + e.effectCols;
      return out;
    }
    offset += e.effectCols;
    if (e.lastOfStatement) blockStart += e.zColsTotal;
  }
  return out;
}

extern "C" void tvlRankByColumn(double* L, int64_t n, double tol, char* status) {
  for (int64_t j = 0; j < n; j++) {
    double* Lj = L + j * (j + 1) / 2;
    const double d = Lj[j];
    const double t = d != 0 ? tol * std::fabs(d) : tol;
    for (int64_t k = 0; k < j; k++) {
      if (status[k] != '1') {
        Lj[k] = 0;
        continue;
      }
      const double* Lk = L + k * (k + 1) / 2;
      double v = Lj[k];
      for (int64_t i = 0; i < k; i++) v -= Lj[i] * Lk[i];
      Lj[k] = v / Lk[k];
    }
    double v = d;
    for (int64_t k = 0; k < j; k++) v -= Lj[k] * Lj[k];
    if (v > t) {
      Lj[j] = std::sqrt(v);
      status[j] = '1';
    } else {
      std::memset(Lj, 0, 8 * (size_t)(j + 1));
      status[j] = '0';
    }
  }
}
