// Random-effect design rows (see the header). A block's column of an
// observation is (W / NG) g + c s + L without a primary subject effect,
// c g + L with one, and (W / NG) g + c idx + L with nested subjects, idx
// being the observation's level index within its subject; a sub-subject key
// that is not known (idx -1) places no columns for the block.
#include "loader/tvl_z_rows.h"

#include <cstring>

#include "loader/tvl_loaded_z.h"
#include "state/tvl_exit.h"
#include "state/tvl_subject_index.h"
#include "state/tvl_stages.h"
#include "qor/effects/levelize.h"
#include "qor/status.h"
#include "random/tvl_random.h"
#include "state/tvl_smooth_records.h"
#include "state/tvl_state.h"

namespace {

int64_t levelOf(const LevelizeModel* m, int32_t effect) {
  if (!m || effect < 0 || effect >= m->effectCount) return 0;
  const int64_t level = m->effectValues[effect].level;
  return level < 0 ? 0 : level;
}

bool smootherBlock(const TvlRandomEffect* b) {
  return b->structure == TVL_COV_RSMOOTH || b->structure == TVL_COV_PSPLINE;
}

// The smoother's columns of the point gathered in the smoother row. The
// observation's cached row is used when the row member exists; a record it
// cannot hold is computed directly.
int64_t smootherColumns(TvlProcState* s, TvlRandomEffect* block, int64_t record) {
  TvlSmoothInfo* info = s->smoothers;
  if (!info || !info->rowBuffer) return 0;
  const bool radial = block->structure == TVL_COV_RSMOOTH;
  if (radial ? !block->radial : !block->pspline) return 0;
  const int64_t width = radial ? block->radial->knotCount : block->pspline->columnCount;
  const int32_t d = radial ? block->radial->dim : 1;
  const bool cached = record >= 0 && s->utilFiles && s->utilFiles->smootherRows && d <= 16;
  if (cached) {
    // A failed read or write leaves the row changed; keep the point for the
    // direct form.
    double point[16];
    std::memcpy(point, info->rowBuffer, sizeof(double) * (size_t)d);
    if (tvlrsz(s, record, block, 1) == 0) return width;
    std::memcpy(info->rowBuffer, point, sizeof(double) * (size_t)d);
  }
  return tvlrsz(s, record, block, 0) == 0 ? width : 0;
}

// One write of the combined row by its nonzeros; the row ends with the
// last value written to each column.
void note(TvlZEntries* out, int64_t column, double v, void* context) {
  if (out->count >= out->capacity) tvlexit(QOR_RC_ERROR, 0, context);
  out->column[out->count] = (int32_t)column;
  out->value[out->count++] = v;
}

// The writes in column order, the last of each column kept, zeros dropped:
// the dense row's nonzeros.
void settle(TvlZEntries* out) {
  for (int64_t a = 1; a < out->count; a++) {
    const int32_t c = out->column[a];
    const double v = out->value[a];
    int64_t b = a;
    for (; b > 0 && out->column[b - 1] > c; b--) {
      out->column[b] = out->column[b - 1];
      out->value[b] = out->value[b - 1];
    }
    out->column[b] = c;
    out->value[b] = v;
  }
  int64_t kept = 0;
  for (int64_t a = 0; a < out->count; a++) {
    if (a + 1 < out->count && out->column[a + 1] == out->column[a]) continue;
    if (out->value[a] == 0) continue;
    out->column[kept] = out->column[a];
    out->value[kept++] = out->value[a];
  }
  out->count = kept;
}

double build(LevelizeModel* g, int64_t i, int64_t k, int64_t subject, int64_t record, TvlProcState* s,
             TvlZEntries* out) {
  const int64_t q = s->q;
  const TvlSubjectIndex* x = s->subjectIndex;
  const int32_t primary = x ? x->primary : -1;
  const int32_t K = x ? x->levelCells : 0;
  // 1. Every observation takes f x C' rows from k.
  int64_t f = 1;
  if (s->haveFreq && !s->singleObservation && s->recordFreq >= 0 && s->dataRecord)
    f = (int64_t)s->dataRecord[s->recordFreq];
  if (f < 1) f = 1;
  const TvlResponseDesc* resp = s->response;
  const int64_t categories = s->distCode == 14 && resp && resp->levelCount > 1 ? resp->levelCount - 1 : 1;
  const int64_t copies = f * categories;
  // 2. The combined row, or the sparse entries.
  double* combined = out ? nullptr : static_cast<double*>(s->zRow);
  TvlSparseZRow* sparse = out ? nullptr : s->sparseZRow;
  if (sparse) sparse->count = 0;
  else if (combined && q > 0) std::memset(combined, 0, sizeof(double) * (size_t)q);
  // The loader's blocks rows are known cell by cell only to its own builds.
  TvlLoadedZ* loaded = s->matrixCache ? s->matrixCache->loadedZ : nullptr;
  if (loaded && &loaded->entries != out) loaded->entries.stale = 1;
  // The cells the last build by nonzeros set, cleared; the block rows whole
  // after another build.
  const bool clearWhole = !out || out->stale;
  if (out) {
    if (!out->stale)
      for (int64_t j = 0; j < out->placedCount; j++) *out->placed[j] = 0;
    out->placedCount = 0;
    out->count = 0;
    out->stale = 0;
  }
  bool gSide = false;
  int64_t B = 0;
  const TvlRandomEffect* first = nullptr;
  int64_t effectOffset = 0;
  for (int32_t r = 0; r < s->randomRecordCount; r++) {
    TvlRandomEffect* e = &s->randomRecords[r];
    if (e->firstOfStatement || !first) {
      first = e;
      effectOffset = 0;
    }
    // The block is the statement's last record; its effects come before it.
    TvlRandomEffect* block = e;
    while (!block->lastOfStatement && block < s->randomRecords + s->randomRecordCount - 1) block++;
    const int64_t offsetHere = effectOffset;
    effectOffset += e->effectCols;
    if (e->side == 1) {
      // 3b, c. R side: positions and groups of the rows.
      if (e->lastOfStatement) {
        TvlRandomEffect* b = e;
        const int64_t group = levelOf(s->groupModel, b->groupIndex);
        // An effect without CLASS variables (_residual_ itself) numbers the
        // rows in their order.
        const LevelizeModel* rm = s->rSideModel;
        const bool levelled = rm && b->effectIndex >= 0 && b->effectIndex < rm->effectCount &&
                              rm->effects[b->effectIndex].classCount > 0;
        for (int64_t c = 0; c < copies; c++) {
          if (b->obsLevel)
            b->obsLevel[k + c] = levelled ? (int32_t)levelOf(rm, b->effectIndex) : (int32_t)(k + c);
          if (b->obsGroup) b->obsGroup[k + c] = (int32_t)group;
        }
        // A block whose subject is nested in the subject being loaded: the
        // rows of each of its subjects, which follow one another in the
        // subject's key order.
        if (b->groupRows && b->subLevels > 1) {
          if (i == 0) std::memset(b->groupRows, 0, sizeof(int64_t) * (size_t)b->subLevels);
          int64_t idx = 0;
          if (x && primary >= 0 && K > 1 && b->subjectIndex >= 0 && x->effectMap && x->cellScratch)
            idx = x->cellScratch[x->effectMap[x->effectCount + b->subjectIndex]];
          if (idx >= 0 && idx < b->subLevels) b->groupRows[idx] += copies;
        }
      }
      continue;
    }
    gSide = true;
    const int64_t W = block->zColsTotal;
    const int64_t NG = block->groupLevels > 0 ? block->groupLevels : 1;
    const int64_t c = block->dim;
    // Rows kept by their nonzeros: the block's area holds this
    // observation's rows alone, which the loader then takes in.
    const int64_t at = s->matrixCache && s->matrixCache->loadedZ ? 0 : k;
    double* row = block->zRows ? block->zRows + at * W : nullptr;
    // 3a. The block's row is cleared once, at its first effect.
    if (row && e == first && clearWhole) std::memset(row, 0, sizeof(double) * (size_t)W);
    // 3e. The column of the observation's level.
    const int64_t gl = levelOf(s->groupModel, block->groupIndex);
    const int64_t sl = levelOf(s->subjectModel, block->subjectIndex);
    const int64_t L = offsetHere + (g && e->effectIndex >= 0 ? levelOf(g, e->effectIndex) : 0);
    int64_t P;
    bool place = true;
    if (primary < 0) {
      P = (W / NG) * gl + c * sl + L;
    } else if (K <= 1) {
      P = c * gl + L;
    } else if (block->subjectIndex == primary && primary != x->secondary) {
      P = (W / NG) * gl + L;
    } else {
      const int32_t at = block->subjectIndex >= 0 && x->effectMap ? x->effectMap[x->effectCount + block->subjectIndex] : 0;
      const int64_t idx = x->cellScratch ? x->cellScratch[at] : 0;
      place = idx >= 0;
      P = (W / NG) * gl + c * idx + L;
    }
    // 3f. A plain effect's value at its column; a smoother's effect value
    // goes to its slot of the smoother row, the columns follow at the
    // statement's last record.
    const double v = g && e->effectIndex >= 0 && e->effectIndex < g->effectCount ? g->effectValues[e->effectIndex].value : 1.0;
    const bool smoother = smootherBlock(block);
    if (smoother) {
      const int64_t slot = e - first;
      if (s->smoothers && s->smoothers->rowBuffer) s->smoothers->rowBuffer[slot] = v;
    } else if (place && P >= 0 && P < W) {
      if (row) row[P] = v;
      if (out && row && B + W <= q) {
        note(out, B + P, v, s->compilerContext);
        if (v != 0) out->placed[out->placedCount++] = row + P;
      }
      if (sparse && v != 0) {
        sparse->columns[sparse->count] = q * subject + B + P;
        sparse->values[sparse->count++] = v;
      }
    }
    if (!e->lastOfStatement) continue;
    // 3h. The smoother's columns at the block position (P without L).
    if (smoother && place) {
      const int64_t at = P - L;
      const int64_t n = smootherColumns(s, block, record);
      const double* cols = s->smoothers ? s->smoothers->rowBuffer : nullptr;
      for (int64_t j = 0; j < n && cols && at >= 0 && at + j < W; j++) {
        if (row) row[at + j] = cols[j];
        if (sparse && cols[j] != 0) {
          sparse->columns[sparse->count] = q * subject + B + at + j;
          sparse->values[sparse->count++] = cols[j];
        }
      }
    }
    // 3h, i. The block's row into the combined row; the copies of the row.
    if (row) {
      if (combined && !sparse && B + W <= q) std::memcpy(combined + B, row, sizeof(double) * (size_t)W);
      for (int64_t rr = 1; rr < copies; rr++) std::memcpy(row + rr * W, row, sizeof(double) * (size_t)W);
    }
    B += W;
  }
  // 4. z'gamma over the subject's solutions; a sparse column already counts
  // the subjects before it.
  if (out) settle(out);
  if (!gSide || !s->gamma) return 0;
  double sum = 0;
  if (out) {
    // The dense sum's other terms are zeros: the same sum.
    const double* gamma = s->gamma + q * subject;
    for (int64_t j = 0; j < out->count; j++) sum += out->value[j] * gamma[out->column[j]];
  } else if (sparse) {
    for (int64_t j = 0; j < sparse->count; j++) sum += sparse->values[j] * s->gamma[sparse->columns[j]];
  } else if (combined) {
    const double* gamma = s->gamma + q * subject;
    for (int64_t j = 0; j < q; j++) sum += combined[j] * gamma[j];
  }
  return sum;
}

}  // namespace

double tvlzld(LevelizeModel* g, int64_t i, int64_t k, int64_t subject, int64_t record, TvlProcState* s) {
  return build(g, i, k, subject, record, s, nullptr);
}

int64_t tvlZEntriesBound(const TvlProcState* s) {
  if (s->sparseZRow || s->q <= 0) return 0;
  int64_t n = 0;
  for (int32_t r = 0; r < s->randomRecordCount; r++) {
    const TvlRandomEffect* e = s->randomRecords + r;
    if (e->side != 0) continue;
    if (smootherBlock(e) || (e->lastOfStatement && e->coordNumbers && e->coordinateCount > 0)) return 0;
    n++;
  }
  return n;
}

double tvlzldEntries(LevelizeModel* g, int64_t i, int64_t k, int64_t subject, int64_t record, TvlProcState* s,
                     TvlZEntries* out) {
  return build(g, i, k, subject, record, s, out);
}
