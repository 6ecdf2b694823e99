// The work of the Laplace and quadrature evaluations: its arrays, and the
// observations of every subject read once from UTDATA with their design and
// random-effect rows, so that the many program runs of the subject solves
// need no reads.
#include <cmath>
#include <cstring>
#include <vector>

#include "state/tvl_data_records.h"
#include "state/tvl_subject_index.h"
#include "state/tvl_utility_files.h"
#include "laplace/tvl_lap_block.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_lap_multinomial.h"
#include "laplace/tvl_lap_storage.h"
#include "laplace/tvl_laplace.h"
#include "loader/tvl_loader.h"
#include "loader/tvl_subject_positions.h"
#include "loader/tvl_z_rows.h"
#include "state/tvl_requests.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/status.h"
#include "random/tvl_random.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_state.h"

namespace {

template <class T>
T* take(TvlProcState* s, int64_t n, bool* failed) {
  void* p = vmalcp_handler(s->byGroupPool, (int64_t)sizeof(T) * (n > 0 ? n : 1), 0x3006);
  if (!p) *failed = true;
  return static_cast<T*>(p);
}

int64_t observationsOf(const TvlProcState* s, int64_t subject) {
  const TvlSubjectIndex* x = s->subjectIndex;
  if (x && x->subjectCounts && s->subjectCount > 0) return x->subjectCounts[subject];
  return s->nObsUsed;
}

// The loaded effects of observation o (the nonzero Z values of its row,
// ascending) appended to the index being built.
void indexRow(std::vector<int32_t>* columns, std::vector<double>* values, const double* z, int64_t q) {
  for (int64_t j = 0; j < q; j++)
    if (z[j] != 0) {
      columns->push_back((int32_t)j);
      values->push_back(z[j]);
    }
}

// Reads every used observation in subject order into the cache, with the
// index of the random effects each loads (zLoadStart, zLoadColumn and
// zLoadValue, over the rows as set up). 0, 2, or 1016 when memory is short.
int32_t cacheObservations(TvlProcState* s, TvlLapWork* w) {
  const TvlSubjectIndex* x = s->subjectIndex;
  const bool primary = x && x->primary >= 0 && x->subjectCounts && s->subjectCount > 0;
  const int64_t p = s->xColumns, q = w->q;
  LevelizeModel* fixed = s->levelizer.model;
  if (x && x->cellScratch)
    for (int32_t j = 0; j < x->levelCells; j++) x->cellScratch[j] = -1;
  tvlLoadPassBegin(s);
  const uint8_t savedFlags = fixed->flags;
  fixed->flags |= QOR_LEV_NO_STANDARDIZE;
  int32_t result = 0;
  int64_t o = 0;
  std::vector<int32_t> columns;
  std::vector<double> values;
  // A compact cache takes each row by its nonzeros: no row of q values.
  const int64_t bound = w->zCompact ? tvlZEntriesBound(s) : 0;
  std::vector<int32_t> rowColumns((size_t)bound);
  std::vector<double> rowValues((size_t)bound);
  std::vector<double*> placed((size_t)bound);
  TvlZEntries row{rowColumns.data(), rowValues.data(), 0, bound, placed.data(), 0, 1};
  bool failed = false;
  w->zLoadStart = take<int64_t>(s, w->observations + 1, &failed);
  if (failed) result = QOR_RC_NO_MEMORY;
  for (int64_t i = 0; i < w->subjects && result == 0; i++) {
    w->subjectStart[i] = o;
    const int64_t n = observationsOf(s, i);
    for (int64_t j = 0; j < n; j++, o++) {
      const int64_t r = primary ? tvloind(s, j, i) : j;
      double* rec = w->records + o * w->recordDoubles;
      if (r < 0 || r >= s->recordsWritten || tvlutReadData(s, r, rec, s->dataRecordLength) != 0) {
        result = 2;
        break;
      }
      std::memcpy(s->dataRecord, rec, (size_t)s->dataRecordLength);
      tvlDesignRow(s, w->xRows + o * p);
      w->zLoadStart[o] = (int64_t)columns.size();
      if (s->recordGSide >= 0 && s->gSideModel) {
        tvlGetEffectCells(s->gSideModel, false, rec + s->recordGSide);
        if (s->recordSubject >= 0) tvlGetEffectCells(s->subjectModel, true, rec + s->recordSubject);
        if (s->recordGroup >= 0) tvlGetEffectCells(s->groupModel, true, rec + s->recordGroup);
        if (bound > 0) {
          tvlzldEntries(s->gSideModel, j, 0, i, r, s, &row);
          columns.insert(columns.end(), row.column, row.column + row.count);
          values.insert(values.end(), row.value, row.value + row.count);
        } else {
          tvlzld(s->gSideModel, j, 0, i, r, s);
          if (!w->zCompact) std::memcpy(w->zRows + o * q, s->zRow, sizeof(double) * (size_t)q);
          indexRow(&columns, &values, static_cast<const double*>(s->zRow), q);
        }
      } else if (!w->zCompact) {
        std::memset(w->zRows + o * q, 0, sizeof(double) * (size_t)q);
      }
    }
  }
  w->subjectStart[w->subjects] = o;
  if (result == 0) {
    const int64_t count = (int64_t)columns.size();
    w->zLoadStart[o] = count;
    w->zLoadColumn = take<int32_t>(s, count, &failed);
    w->zLoadValue = take<double>(s, count, &failed);
    if (failed) {
      result = QOR_RC_NO_MEMORY;
    } else {
      if (count > 0) std::memcpy(w->zLoadColumn, columns.data(), sizeof(int32_t) * (size_t)count);
      if (count > 0) std::memcpy(w->zLoadValue, values.data(), sizeof(double) * (size_t)count);
      w->zRowsSetUp = w->zRows;
    }
  }
  fixed->flags = savedFlags;
  tvlLoadPassEnd(s);
  s->loaderRecord = -1;
  return result;
}

// The Newton work's H and gradient: with variance components in the block
// form H is held by the block factor's pattern, else packed. 0 or 1016.
int32_t takeNewtonHessian(TvlProcState* s, TvlLapWork* w) {
  const int64_t q = w->q, qq = q * (q + 1) / 2;
  const TvlLapSparseSet* set = w->sparseSet;
  w->hessianHeld = 0;
  w->hg = nullptr;
  bool failed = false;
  if (w->gByDiagonal && set && set->storageMode == TVL_LAP_STORE_BLOCK && tvlLapBlockHold(s, set->block, set->hessianOrder)) {
    w->hessianHeld = 1;
    w->hgGradient = take<double>(s, q, &failed);
  } else {
    w->hg = take<double>(s, (q + 1) * (q + 2) / 2, &failed);
    w->hgGradient = failed ? nullptr : w->hg + qq;
  }
  return failed ? (int32_t)QOR_RC_NO_MEMORY : 0;
}

}  // namespace

int64_t tvlLapLoadedEffects(const TvlLapWork* w, int64_t o, const int32_t** columns, const double** values) {
  if (!w->zLoadStart || w->zRows != w->zRowsSetUp) return -1;
  // The compact form while effects are left out: the index of the others.
  const bool masked = w->zCompact && w->nullCount > 0 && w->zMaskStart;
  const int64_t* start = masked ? w->zMaskStart : w->zLoadStart;
  *columns = (masked ? w->zMaskColumn : w->zLoadColumn) + start[o];
  *values = (masked ? w->zMaskValue : w->zLoadValue) + start[o];
  return start[o + 1] - start[o];
}

namespace {

const double* spread(const TvlLapWork* w, const int64_t* start, const int32_t* columns, const double* values,
                     int64_t o, double* scratch) {
  std::memset(scratch, 0, sizeof(double) * (size_t)w->q);
  for (int64_t k = start[o]; k < start[o + 1]; k++) scratch[columns[k]] = values[k];
  return scratch;
}

}  // namespace

const double* tvlLapZRow(const TvlLapWork* w, int64_t o, double* scratch) {
  if (w->zRows) return w->zRows + o * w->q;
  const int32_t* columns = nullptr;
  const double* values = nullptr;
  const int64_t count = tvlLapLoadedEffects(w, o, &columns, &values);
  std::memset(scratch, 0, sizeof(double) * (size_t)w->q);
  for (int64_t k = 0; k < count; k++) scratch[columns[k]] = values[k];
  return scratch;
}

const double* tvlLapZRowAll(const TvlLapWork* w, int64_t o, double* scratch) {
  if (!w->zCompact) return (w->zRowsAll ? w->zRowsAll : w->zRows) + o * w->q;
  return spread(w, w->zLoadStart, w->zLoadColumn, w->zLoadValue, o, scratch);
}

namespace {

// The packed area of order q per subject at *area, taken at its first use.
double* packedArea(TvlProcState* s, double** area, int64_t subjects) {
  const int64_t q = s->lapWork->q;
  if (!*area && tvlLapDenseInverseFits(q)) {
    bool failed = false;
    double* p = take<double>(s, subjects * (q * (q + 1) / 2), &failed);
    if (!failed) *area = p;
  }
  return *area;
}

}  // namespace

bool tvlLapHoldGPacked(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  if (!w->gByDiagonal) return true;
  const int64_t q = w->q, qq = q * (q + 1) / 2;
  bool failed = false;
  double* gFull = take<double>(s, qq, &failed);
  double* gInv = take<double>(s, qq, &failed);
  double* work = take<double>(s, 6 * q + qq, &failed);
  if (failed) return false;
  w->gFull = gFull;
  w->gInv = gInv;
  w->work = work;
  w->gByDiagonal = 0;
  w->prepared = 0;
  return true;
}

double* tvlLapPackedHessian(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  if (!w->hg) {
    bool failed = false;
    double* H = take<double>(s, w->q * (w->q + 1) / 2, &failed);
    if (!failed) w->hg = H;
  }
  return w->hg;
}

bool tvlLapHessianHeld(const TvlLapWork* w) {
  return w->hessianHeld && w->gByDiagonal && w->sparseSet->block->patternFromZ && !w->singularG && !w->rootCoords;
}

double* tvlLapInverseArea(TvlProcState* s) { return packedArea(s, &s->lapWork->inverses, s->lapWork->subjects); }

double* tvlLapHInvArea(TvlProcState* s) { return packedArea(s, &s->lapWork->hInv, 1); }

int32_t tvlLapSetup(TvlProcState* s) {
  // A multinomial response's fixed effects: thresholds and slopes, or a
  // block of columns per category (no scale).
  const int32_t multinomialFixed = s->distCode == 14 ? tvlLapMultinomialCount(s) : 0;
  if (multinomialFixed < 0) return 2;
  bool failed = false;
  TvlLapWork* w = take<TvlLapWork>(s, 1, &failed);
  if (failed) return QOR_RC_NO_MEMORY;
  w->nullEffect = nullptr;
  w->zRowsAll = w->zRowsMasked = w->pinned = nullptr;
  w->nullCount = 0;
  w->root = w->rootPinv = w->zRowsRoot = w->zRowsOriginal = nullptr;
  w->singularG = w->rootCoords = 0;
  w->derivRowsU = nullptr;
  w->nativeFamily = tvlNativeFamilyOf(s, s->programStatements != 0);
  w->programBarred = 0;
  w->obsConstant = nullptr;
  w->loadedObservation = -1;
  const LaplaceControl* lc = s->likeControl;
  w->ebSubStepTol = lc && lc->ebSubStepTol > 0 ? lc->ebSubStepTol : 1e-8;
  w->ebTol = lc && lc->ebTol > 0 ? lc->ebTol : 1.110223024625157e-12;
  w->ebStepFraction = lc && lc->ebStepFraction > 0 ? lc->ebStepFraction : 0.8;
  w->ebSubSteps = lc ? lc->ebSubSteps : 20;
  w->ebSteps = lc && lc->ebSteps > 0 ? lc->ebSteps : 50;
  w->reportFailures = lc ? lc->ebDetails : 0;
  const int64_t q = s->q > 0 ? s->q : 1;
  w->q = q;
  w->subjects = s->subjectCount > 0 ? s->subjectCount : 1;
  w->fixedCount = s->distCode == 14 ? multinomialFixed : s->rank;
  w->covCount = (int32_t)s->covParmCount;
  w->scaleCount = s->distTable ? s->distTable->scaleParameterCount : 0;
  if (!s->scaleOptimized || s->distCode == 14) w->scaleCount = 0;
  w->parmCount = w->fixedCount + w->covCount + w->scaleCount;
  const int64_t m = w->parmCount, qq = q * (q + 1) / 2, N = w->subjects;
  w->observations = 0;
  for (int64_t i = 0; i < N; i++) w->observations += observationsOf(s, i);
  w->recordDoubles = (s->dataRecordLength + 7) / 8;
  w->records = take<double>(s, w->observations * w->recordDoubles, &failed);
  w->xRows = take<double>(s, w->observations * s->xColumns, &failed);
  // One subject of every effect: the compact form (the rows of q of all
  // observations are the area that large crossed designs cannot hold).
  w->zCompact = tvlLapSparseStorageWanted(s, w) ? 1 : 0;
  w->zMaskStart = nullptr;
  w->zMaskColumn = nullptr;
  w->zMaskValue = nullptr;
  for (int32_t k = 0; k < 5; k++) {
    w->passArea[k] = nullptr;
    w->passAreaSize[k] = 0;
  }
  w->tPatternStart = nullptr;
  w->tPatternAt = nullptr;
  w->tObsSlotStart = nullptr;
  w->tObsSlot = nullptr;
  w->bPatternAt = w->bPatternDiag = w->tPatternInB = nullptr;
  w->bPatternCount = 0;
  w->zRows = w->zCompact ? nullptr : take<double>(s, w->observations * q, &failed);
  w->subjectStart = take<int64_t>(s, N + 1, &failed);
  w->lastPoint = take<double>(s, m, &failed);
  w->curParms = take<double>(s, w->fixedCount + w->scaleCount + 1, &failed);
  // Variance components of the compact form: G and G^-1 by their diagonals.
  w->gByDiagonal = w->zCompact && tvlLapGDiagonalBlocks(s) ? 1 : 0;
  w->gFull = take<double>(s, tvlLapGValues(w), &failed);
  w->gInv = take<double>(s, tvlLapGValues(w), &failed);
  w->ebe = take<double>(s, N * q, &failed);
  w->ebeBackup = take<double>(s, N * q, &failed);
  // The compact form's one subject keeps its H in the sparse set only, and
  // its dense inverse is formed (and its area taken) for the readers that
  // ask for it.
  w->hessians = w->zCompact ? nullptr : take<double>(s, N * qq, &failed);
  w->inverses = w->zCompact ? nullptr : take<double>(s, N * qq, &failed);
  w->hInv = w->zCompact ? nullptr : take<double>(s, qq, &failed);
  w->step = take<double>(s, q, &failed);
  w->saved = take<double>(s, q, &failed);
  // Vectors of q, then a packed factor of order q (G's factor, and the
  // dense Hessians'); a G held by its diagonal factors in a vector.
  w->work = take<double>(s, 6 * q + (w->gByDiagonal ? 0 : qq), &failed);
  w->implicit = take<double>(s, m * q, &failed);
  w->ebeDerivs = take<double>(s, N * m * q, &failed);
  // Formed by the gradient pass, at the size G's form needs.
  w->dG = nullptr;
  w->subjGradient = take<double>(s, m + q, &failed);
  if (!s->zRow) s->zRow = take<double>(s, q, &failed);
  // The per-block Z rows tvlzld fills: one row per frequency copy.
  const int64_t copies = s->haveFreq && s->maxFreq >= 1 ? (int64_t)s->maxFreq : 1;
  for (int32_t r = 0; r < s->randomRecordCount; r++) {
    TvlRandomEffect* e = &s->randomRecords[r];
    if (e->side == 0 && e->lastOfStatement && !e->zRows) e->zRows = take<double>(s, e->zColsTotal * copies, &failed);
  }
  if (!s->covParmVector && w->covCount > 0) s->covParmVector = take<double>(s, w->covCount, &failed);
  if (failed) return QOR_RC_NO_MEMORY;
  if (s->method == 6) {
    QuadPoints* Q = take<QuadPoints>(s, 1, &failed);
    if (failed) return QOR_RC_NO_MEMORY;
    w->quad = Q;
    Q->gradientQ = take<double>(s, m, &failed);
    Q->nodeScale = take<double>(s, qq, &failed);
    if (failed) return QOR_RC_NO_MEMORY;
    const int32_t n = lc && lc->quad && lc->quad->points > 0 ? lc->quad->points : 1;
    s->lapWork = w;
    if (GetKnotsandMem(s, n) != 0) return 35;
    w->quad = Q;
  }
  if (s->scaleUnit == 0) s->scaleUnit = 1;
  w->lastObservation = -1;
  // EMPIRICAL: the sandwich replaces C after the fit (CLASSICAL, or with the
  // MBN correction; the other kinds were refused with the method).
  w->empiricalRequested = s->empirical ? 1 : 0;
  w->empiricalKind = s->empirical ? s->empiricalType : 0;
  w->obsFactor = w->subjectWeight = nullptr;
  w->loadedFactor = 1;
  s->lapWork = w;
  w->sparseSet = nullptr;
  w->diagonalG = w->fullGForms = w->crossPredCov = 0;
  w->zLoadStart = nullptr;
  w->zLoadColumn = nullptr;
  w->plLinearizedAt = nullptr;
  w->zLoadValue = nullptr;
  w->zRowsSetUp = nullptr;
  int32_t rc = cacheObservations(s, w);
  if (rc == 0) rc = tvlLapChooseStorage(s);
  if (rc == 0) rc = takeNewtonHessian(s, w);
  return rc != 0 ? rc : tvlLapWeights(s);
}

void tvlLapReset(TvlProcState* s) { s->lapWork = nullptr; }
