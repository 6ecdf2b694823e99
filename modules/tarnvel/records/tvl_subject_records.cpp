// Writing and reading the per-subject records, dense or compressed.
#include "records/tvl_subject_records.h"

#include <cstring>

#include "qor/hk_handle.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

struct RecordFiles {
  int64_t leading;
  void* values;
  void* indexes;
  int64_t** directory;
};

// Types 0 and 2 share the first pair of files and its directory, types 1 and 3 the second pair.
// Only the length of the leading part differs by type. Without utilFiles the file handles stay
// null, and put and get then fail for any nonzero length.
RecordFiles filesOf(TvlProcState* s, int32_t type) {
  TvlUtilFiles* u = s->utilFiles;
  TvlSubjectRecordIndex* x = s->subjectRecordIndex;
  const bool second = type == 1 || type == 3;
  RecordFiles f{};
  f.leading = type <= 1 ? s->fixedCrossCount : type == 2 ? s->mmeBlockSize : s->thirdBlockSize;
  if (u) {
    f.values = second ? u->secondValues : u->subjectValues;
    f.indexes = second ? u->secondIndexes : u->subjectIndexes;
  }
  if (x) f.directory = second ? &x->pairCounts13 : &x->pairCounts02;
  return f;
}

void* workAlloc(TvlProcState* s, int64_t bytes) {
  void* p = s->workPool ? s->workPool->ops->allocate(s->workPool, bytes > 0 ? bytes : 8, 0x80000000u) : nullptr;
  if (!p) qorOutOfMemory();
  return p;
}
void workFree(TvlProcState* s, void* p) {
  if (p && s->workPool) s->workPool->ops->free(s->workPool, p);
}

bool rewind(const RecordFiles& f) {
  if (!f.values || xcpntd(f.values, 0.0) < 0) return false;
  return !f.indexes || xcpntd(f.indexes, 0.0) >= 0;
}

// A zero length succeeds even without a file, so a record that ends with its leading part needs no
// special case.
bool put(void* file, const void* data, int64_t bytes) { return bytes <= 0 || (file && xcwrite(file, data, bytes) == 0); }
bool get(void* file, void* data, int64_t bytes) { return bytes <= 0 || (file && xcread(file, data, bytes) == 0); }

}  // namespace

int32_t tvlwspr(TvlProcState* s, int32_t type, const double* v, int64_t k, int64_t a) {
  RecordFiles f = filesOf(s, type);
  const int64_t g = f.leading;
  int64_t zeros = 0;
  for (int64_t j = 0; j < g; j++) zeros += v[j] == 0.0;  // -0.0 counts, a NaN does not
  const double zeroFraction = g > 0 ? (double)zeros / (double)g : 0.0;
  const int64_t c = g - zeros;
  const bool compressed = s->sparsity < zeroFraction && f.directory && f.indexes;
  if (compressed) {
    if (!*f.directory) {
      *f.directory = static_cast<int64_t*>(workAlloc(s, 8 * (s->subjectCount > 0 ? s->subjectCount : 1)));
      // -1 marks a dense record; 0 is a compressed one whose leading part is all zero.
      for (int64_t i = 0; i < s->subjectCount; i++) (*f.directory)[i] = -1;
    } else if (k == 0) {
      // Subject 0 starts a new pass, so counts left by an earlier pass are cleared.
      for (int64_t i = 0; i < s->subjectCount; i++) (*f.directory)[i] = -1;
    }
  } else if (f.directory && *f.directory && k < s->subjectCount) {
    (*f.directory)[k] = -1;
  }
  // Records carry no position of their own, so subjects must be written from 0 upward and read
  // back in the same order.
  if (k == 0 && !rewind(f)) return TVL_RECORD_IO_FAILED;
  if (!compressed) return put(f.values, v, a) ? 0 : TVL_RECORD_IO_FAILED;
  int64_t written = 0;
  for (int64_t j = 0; j < g && written < c; j++) {
    if (v[j] == 0.0) continue;
    if (!put(f.indexes, &j, 8) || !put(f.values, &v[j], 8)) return TVL_RECORD_IO_FAILED;
    written++;
  }
  if (k < s->subjectCount) (*f.directory)[k] = written;
  return put(f.values, v + g, a - 8 * g) ? 0 : TVL_RECORD_IO_FAILED;
}

int32_t tvlrspr(TvlProcState* s, int32_t type, double* d, int64_t k, int64_t a, int32_t keepLeading) {
  RecordFiles f = filesOf(s, type);
  const int64_t g = f.leading;
  // For type 1 the caller may keep what d already holds in the leading part. This affects
  // compressed records only; a dense one overwrites all of d.
  const bool keep = type == 1 && keepLeading;
  if (k == 0 && !rewind(f)) return TVL_RECORD_IO_FAILED;
  const int64_t c = f.directory && *f.directory && k < s->subjectCount ? (*f.directory)[k] : -1;
  if (c < 0) return get(f.values, d, a) ? 0 : TVL_RECORD_IO_FAILED;
  if (a < 8 * g || c > g) return TVL_RECORD_IO_FAILED;  // not the record that was written
  if (!keep) std::memset(d, 0, sizeof(double) * (size_t)g);
  if (c > 0) {
    TvlSubjectRecordIndex* x = s->subjectRecordIndex;
    // The scratch arrays only grow, and their old contents are not carried over.
    if (c > x->scratchCapacity) {
      workFree(s, x->scratchValues);
      workFree(s, x->scratchIndexes);
      x->scratchValues = static_cast<double*>(workAlloc(s, 8 * c));
      x->scratchIndexes = static_cast<int64_t*>(workAlloc(s, 8 * c));
      x->scratchCapacity = c;
    }
    // This read is needed even when the values are not stored, because it moves both files on to
    // the tail and to the next subject.
    if (!get(f.indexes, x->scratchIndexes, 8 * c) || !get(f.values, x->scratchValues, 8 * c))
      return TVL_RECORD_IO_FAILED;
    // Positions increase within the leading part; anything else is not a
    // record of these sizes and would be stored out of place.
    for (int64_t i = 0; i < c; i++) {
      const int64_t j = x->scratchIndexes[i];
      if (j < 0 || j >= g || (i > 0 && j <= x->scratchIndexes[i - 1])) return TVL_RECORD_IO_FAILED;
    }
    if (!keep)
      for (int64_t i = 0; i < c; i++) d[x->scratchIndexes[i]] = x->scratchValues[i];
  }
  return get(f.values, d + g, a - 8 * g) ? 0 : TVL_RECORD_IO_FAILED;
}

// Fetches subject k's q x q block as a packed lower triangle.
int32_t tvlrmi(TvlProcState* s, double* block, double* work, int64_t k, int64_t a) {
  const int64_t q = s->subjectRandomColumns, p = s->xColumns;
  if (!(s->likStrategy == 1 && s->combinedMme == 0)) {
    const int32_t rc = tvlrspr(s, 1, work, k, a, 1);
    if (rc != 0) return rc;
    const int64_t g = s->fixedCrossCount;
    // After the leading part, row i holds p values and then its i + 1 triangle values. With p = 2
    // and q = 2, row 0 is copied from g + 2 and row 1 from g + 5.
    for (int64_t i = 0; i < q; i++)
      std::memcpy(block + i * (i + 1) / 2, work + g + (i + 1) * p + i * (i + 1) / 2, sizeof(double) * (size_t)(i + 1));
    return 0;
  }
  // The member holds only the blocks, of the subjects with observations.
  void* file = s->utilFiles ? s->utilFiles->secondValues : nullptr;
  // The rewind comes before the test for observations, so it also happens when subject 0 has none.
  if (k == 0 && (!file || xcpntd(file, 0.0) < 0)) return TVL_RECORD_IO_FAILED;
  const int64_t* counts = s->subjectInfo ? s->subjectInfo->obsCounts : nullptr;
  // Such a subject gets a zero block and no read, which leaves the file at the next stored block.
  if (counts && k < s->subjectCount && counts[k] == 0) {
    std::memset(block, 0, sizeof(double) * (size_t)s->mmeBlockSize);
    return 0;
  }
  return get(file, block, 8 * s->mmeBlockSize) ? 0 : TVL_RECORD_IO_FAILED;
}
