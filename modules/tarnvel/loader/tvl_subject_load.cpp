// The subject loader: one subject's (or sub-subject's, or observation's)
// stored records into the state's per-row arrays, with the program run for
// every observation. A failure returns 2 and leaves the rows already filled
// as they are; the failing observation's row is not written.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "state/tvl_data_records.h"
#include "state/tvl_subject_index.h"
#include "state/tvl_utility_files.h"
#include "state/tvl_exit.h"
#include "state/tvl_stages.h"
#include "families/tvl_exec.h"
#include "loader/tvl_loaded_z.h"
#include "loader/tvl_loader.h"
#include "loader/tvl_multinomial_rows.h"
#include "loader/tvl_subject_positions.h"
#include "loader/tvl_z_rows.h"
#include "qor/effects/levelize.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "random/tvl_random.h"
#include "state/tvl_state.h"

namespace {

// sqrt of the smallest normal double, rounded up: a smaller pseudo-scale
// would square to a denormal.
const double kPseudoScaleBound = 1.491668147e-154;

double derivative(const TvlDerivative* d) {
  if (!d || !d->record.list || d->record.list->count < 1) return qorMissing();
  return *static_cast<const double*>(d->record.list->items[0]->value);
}

void set(double* cell, double v) {
  if (cell) *cell = v;
}

double tolerance(const TvlProcState* s) {
  const double t = s->singular > 0 ? s->singular : 1.110223024625157e-12;
  return t < 1.110223024625157e-16 ? 1.110223024625157e-16 : t;
}

bool linearized(const TvlProcState* s) {
  return !s->fixedEffectsFit && (s->method == TVL_METHOD_PL || s->method == TVL_METHOD_COMPOSITE);
}

// One observation's values, checked before any row is written.
struct ObsRow {
  double y, n, w, f, offset, zgamma, linp, mean, variance, d, pseudoY, pseudoScale, response;
};

// 13a to 13e for one observation whose design row is x: 0, or 2.
int32_t computeRow(TvlProcState* s, const double* x, ObsRow* o) {
  const double tol = tolerance(s);
  const int64_t p = s->xColumns;
  double xbeta;
  if (s->startingLoad) {
    const double c = s->startConstant > 0 ? s->startConstant : 0.5;
    const double mu0 = tvlStartMean(s, o->y, s->recordTrials >= 0 ? o->n : qorMissing(), c);
    o->mean = mu0;
    xbeta = tvletmu(s, 0, mu0);
    if (qorIsMissing(xbeta)) return 2;
    o->linp = xbeta;
  } else {
    xbeta = 0;
    for (int64_t j = 0; j < p && s->beta; j++) xbeta += x[j] * s->beta[j];
    o->linp = xbeta + o->offset;
  }
  if (s->gamma) o->linp += o->zgamma;
  set(s->cellXbeta, xbeta);
  set(s->cellLinp, o->linp);
  if (tvlexec(s) >= 3) return 2;
  o->variance = s->cellVariance ? *s->cellVariance : 1.0;
  o->d = derivative(s->dMu[0]);
  if (qorIsMissing(o->d)) return 2;
  const double mu = s->cellMu ? *s->cellMu : o->mean;
  o->response = o->y;
  if (linearized(s)) {
    o->mean = mu;
    if (o->variance < 0 || std::fabs(o->d) < tol) return 2;
    o->pseudoY = (o->y / o->n - o->mean) / o->d + o->linp - o->offset - s->responseShift;
    o->pseudoScale = std::sqrt(o->variance) / std::fabs(o->d);
    if (!(o->pseudoScale >= kPseudoScaleBound)) return 2;
    if (s->haveWeight) o->pseudoScale /= std::sqrt(o->w);
  } else if (!s->startingLoad) {
    o->mean = mu;
    o->pseudoScale = o->d;
  } else {
    const bool assigned = s->userProgramFlags && s->userProgramFlags->assignsVariance;
    if (o->variance < 0 || std::fabs(o->d) < tol || (assigned && o->variance < tol)) return 2;
    o->pseudoScale = o->d / std::sqrt(o->variance);
    if (s->haveWeight) o->pseudoScale *= std::sqrt(o->w);
    o->response = (o->y / o->n - o->mean) / o->d + o->linp - o->offset;
  }
  return 0;
}

void storeRow(TvlProcState* s, const ObsRow& o, int64_t k) {
  if (s->rowResponse) s->rowResponse[k] = o.response;
  if (s->rowMean) s->rowMean[k] = o.mean;
  if (s->rowPseudoY && linearized(s)) s->rowPseudoY[k] = o.pseudoY;
  if (s->rowPseudoScale) s->rowPseudoScale[k] = o.pseudoScale;
  if (s->rowVariance) s->rowVariance[k] = o.variance;
  if (s->rowWeight) s->rowWeight[k] = o.w;
  if (s->rowTrials) s->rowTrials[k] = o.n;
  if (s->rowOffset) s->rowOffset[k] = o.offset;
}

// The observation's coordinates of every spatial block on rows from .. to - 1.
void coordinateRows(TvlProcState* s, const double* rec, int64_t from, int64_t to) {
  if (s->recordRequired < 0) return;
  for (int32_t b = 0; b < s->randomRecordCount; b++) {
    TvlRandomEffect* r = &s->randomRecords[b];
    if (!r->lastOfStatement || !r->coords || !r->coordNumbers || r->coordinateCount < 1) continue;
    const int64_t d = r->coordinateCount;
    const double* v = rec + s->recordRequired + r->firstCoordinate;
    for (int64_t row = from; row < to; row++) std::memcpy(r->coords + row * d, v, sizeof(double) * (size_t)d);
  }
}

// Row k repeated on rows k + 1 .. k + copies.
void repeatRow(TvlProcState* s, int64_t k, int64_t copies) {
  const int64_t p = s->xColumns;
  for (double* a : {s->rowResponse, s->rowMean, s->rowPseudoY, s->rowPseudoScale, s->rowVariance, s->rowWeight,
                    s->rowTrials, s->rowOffset, s->rowMean2, s->rowVariance1, s->rowVariance2})
    if (a)
      for (int64_t r = 1; r <= copies; r++) a[k + r] = a[k];
  if (s->rowX)
    for (int64_t r = 1; r <= copies; r++)
      std::memcpy(s->rowX + (k + r) * p, s->rowX + k * p, sizeof(double) * (size_t)p);
}

// The design entries of the fixed effects from the record's CLASS levels and
// continuous values: the product of each effect's continuous values and the
// level of its CLASS part.
void effectValues(LevelizeHandle* h, LevelizeModel* m) {
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& eff = m->effects[e];
    double product = 1.0;
    for (int32_t i = 0; i < eff.contCount; i++) product *= h->contValues[eff.contVars[i]];
    m->effectValues[e].value = product;
    m->effectValues[e].level = eff.columnCount == 0 ? -1 : zlevwel(&eff, h->levels);
  }
}

// The observation's UTDATA record number: -1 when it cannot be found.
int64_t locate(TvlProcState* s, int64_t i, int64_t subject) {
  const TvlSubjectIndex* x = s->subjectIndex;
  const bool primary = x && x->primary >= 0 && x->subjectCounts;
  if (s->subSubjectLoad) {
    int64_t* rec = reinterpret_cast<int64_t*>(s->indexRecord);
    if (!rec || tvlutReadIndex(s, s->subSubjectStart + i, rec, s->indexRecordLength) != 0) return -1;
    s->currentObservation = rec[2];
    s->indexPosition++;
    return rec[0];
  }
  if (primary) {
    const int64_t r = tvloind(s, s->singleObservation ? s->indexPosition : i, subject);
    if (s->singleObservation) s->indexPosition++;
    return r;
  }
  const int64_t start = s->singleObservation ? (s->nextRecord < 0 ? 0 : s->nextRecord) : 0;
  return start + i;
}

// The range of the distances between the subject's rows of one group and
// of different positions, for every R-side block that keeps one. The range
// starts once per BY group (at the start of its first pass), so it covers
// every subject.
void distanceRanges(TvlProcState* s, bool startOfPass, int64_t rows) {
  for (int32_t b = 0; b < s->randomRecordCount; b++) {
    const TvlRandomEffect* r = &s->randomRecords[b];
    if (r->side != 1 || !r->lastOfStatement || !r->learRange || !r->coords || r->coordinateCount < 1) continue;
    double* range = r->learRange;
    if (startOfPass) {
      range[0] = 1.7976931348623157e308;
      range[1] = 0;
    }
    const int64_t d = r->coordinateCount;
    for (int64_t i = 0; i < rows; i++)
      for (int64_t j = i + 1; j < rows; j++) {
        if ((r->obsGroup ? r->obsGroup[i] != r->obsGroup[j] : false)) continue;
        if ((r->obsLevel ? r->obsLevel[i] == r->obsLevel[j] : false)) continue;
        double sum = 0;
        for (int64_t c = 0; c < d; c++) {
          const double diff = r->coords[i * d + c] - r->coords[j * d + c];
          sum += diff * diff;
        }
        const double dist = std::sqrt(sum);
        if (dist < range[0]) range[0] = dist;
        if (dist > range[1]) range[1] = dist;
      }
  }
}

}  // namespace

double tvlStartMean(const TvlProcState* s, double y, double trials, double c) {
  const double t = s->tolerances ? s->tolerances->tiny : 1e-13;
  if (!qorIsMissing(trials)) return (y + c) / (2 * c + trials);
  if (s->distCode == 12) return y;
  if (s->distCode == 3 || s->distCode == 4) return (y + c) / (2 * c + 1);
  switch (s->linkCode) {
    case 2: case 3: case 5: case 6: case 10: case 11: case 12: case 13: return (y + c) / (2 * c + 1);
    case 4: return y + c;
    case 7: return std::fabs(y) >= t ? y + c : c;
    case 8: return y >= t ? y + c : c;
    case 9: return s->linkPower > 0 || y >= t ? c + y : c;
    default: return y;
  }
}

int32_t tvlload(TvlProcState* s, int64_t subject) {
  LevelizeHandle* h = &s->levelizer;
  LevelizeModel* fixed = h->model;
  const TvlSubjectIndex* x = s->subjectIndex;
  const int64_t p = s->xColumns;
  if (!fixed || !s->dataRecord) return 2;
  // 1. The mode and the observations of the block.
  // A pass starts at subject 0 (its first sub-subject), or at the first
  // observation after the next-record marker was set to -1.
  const bool startOfPass = s->singleObservation ? s->nextRecord < 0
                                                : subject == 0 && (!s->subSubjectLoad || s->currentSubSubject == 0);
  if (startOfPass) {
    s->indexPosition = 0;
    s->subSubjectStart = 0;
    if (x && x->cellScratch)
      for (int32_t j = 0; j < x->levelCells; j++) x->cellScratch[j] = -1;
  }
  int64_t observations;
  if (s->singleObservation) observations = 1;
  else if (s->subSubjectLoad) observations = s->subSubjectObservations;
  else if (x && x->subjectCounts && subject < s->subjectCount) observations = x->subjectCounts[subject];
  else observations = s->nObsUsed;
  const bool expand = s->haveFreq && linearized(s) && !s->singleObservation;
  const bool multinomial = s->distCode == 14 && s->multinomialRec;
  if (multinomial && !s->loadBaseRow) {
    s->loadBaseRow = static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * (p > 0 ? p : 1), 0x3006));
    if (!s->loadBaseRow) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  }
  int64_t k = 0;
  double* rec = s->dataRecord;
  const int16_t savedLevel = s->runDerivLevel;
  s->runDerivLevel = 1;
  tvlLoadPassBegin(s);
  // The records hold the continuous values as read, as the crossproducts do.
  const uint8_t savedFlags = fixed->flags;
  fixed->flags |= QOR_LEV_NO_STANDARDIZE;
  int32_t result = 0;
  TvlLoadedZ* sparseZ = s->matrixCache ? s->matrixCache->loadedZ : nullptr;
  if (sparseZ) tvlLoadedZBegin(sparseZ);
  // A load of one observation is a pass that reads the dense row and its
  // own block rows (the df and the tests after the fit): built densely.
  const bool byEntries = sparseZ && !s->singleObservation && sparseZ->entries.capacity > 0 &&
                         tvlZEntriesBound(s) > 0 && tvlZEntriesBound(s) <= sparseZ->entries.capacity;
  for (int64_t i = 0; i < observations && result == 0; i++) {
    // 3, 4. The record.
    const int64_t r = locate(s, i, subject);
    if (r < 0) {
      result = 2;
      break;
    }
    // Without an index record the observation number comes with the record number.
    if (!s->subSubjectLoad && (!x || x->primary < 0 || !x->subjectCounts))
      s->currentObservation = s->recordObservations && r < s->recordsWritten ? s->recordObservations[r] : r + 1;
    if (r >= s->recordsWritten || tvlutReadData(s, r, rec, s->dataRecordLength) != 0) {
      xpmlog(839, 23, s->currentObservation);
      result = 2;
      break;
    }
    for (int32_t j = 0; j < fixed->classCount; j++) h->levels[j] = (int32_t)rec[j];
    for (int32_t j = 0; j < fixed->contCount; j++) h->contValues[j] = rec[fixed->classCount + j];
    // 5. The design row, standardized as the data pass found the columns.
    // A multinomial observation's base row stays apart from the category
    // rows it is expanded into.
    double* row = multinomial ? s->loadBaseRow : s->rowX + k * p;
    effectValues(h, fixed);
    zlevrgx(h, h->contValues, h->levels, row);
    // Only a fit that centers transforms its estimates back (STDCOEF
    // standardizes its copy of them for the table).
    if (s->centering && s->standardization) tvlCenterRow(s, row);
    tvlRestoreProgramValues(s, rec);
    // 6. The random-effect rows and the observation's z'gamma.
    ObsRow o{};
    // An R-side model without G-side effects still places its rows.
    const bool gSide = s->recordGSide >= 0 && s->gSideModel;
    if ((gSide || s->rSideStatementCount > 0) && s->randomRecordCount > 0 && linearized(s)) {
      if (gSide) tvlGetEffectCells(s->gSideModel, false, rec + s->recordGSide);
      if (s->recordRSide >= 0 && s->rSideModel) tvlGetEffectCells(s->rSideModel, true, rec + s->recordRSide);
      if (s->recordSubject >= 0) tvlGetEffectCells(s->subjectModel, true, rec + s->recordSubject);
      if (s->recordGroup >= 0) tvlGetEffectCells(s->groupModel, true, rec + s->recordGroup);
      // Rows kept by their nonzeros are built by them: no row of q values.
      if (byEntries && gSide) {
        o.zgamma = tvlzldEntries(s->gSideModel, i, k, subject, r, s, &sparseZ->entries);
        tvlLoadedZAddEntries(sparseZ, k, &sparseZ->entries);
      } else {
        o.zgamma = tvlzld(s->gSideModel, i, k, subject, r, s);
        if (sparseZ && gSide && s->zRow && !s->sparseZRow)
          tvlLoadedZAdd(sparseZ, k, static_cast<const double*>(s->zRow), s->q);
      }
    }
    set(s->cellZgamma, o.zgamma);
    // 11. The roles.
    o.y = rec[s->recordResponse];
    o.n = s->recordTrials >= 0 ? rec[s->recordTrials] : 1.0;
    o.w = s->recordWeight >= 0 ? rec[s->recordWeight] : 1.0;
    o.f = s->recordFreq >= 0 ? rec[s->recordFreq] : 1.0;
    o.offset = s->recordOffset >= 0 ? rec[s->recordOffset] : 0.0;
    set(s->cellY, o.y);
    set(s->cellT, o.n);
    set(s->cellW, o.w);
    set(s->cellF, o.f);
    set(s->cellO, o.offset);
    if (s->rowFreq && s->haveFreq) s->rowFreq[i] = o.f;
    const int64_t firstRow = k;
    if (multinomial) {
      // 14. The category rows.
      if (LoadMultinomialData(s, row, i, subject, &k, expand) != 0) result = 2;
      coordinateRows(s, rec, firstRow, k);
      continue;
    }
    // 13. One row, and its frequency copies.
    if (computeRow(s, row, &o) != 0) {
      result = 2;
      break;
    }
    storeRow(s, o, k);
    const int64_t copies = expand ? (int64_t)o.f - 1 : 0;
    if (copies > 0) repeatRow(s, k, copies);
    k += 1 + (copies > 0 ? copies : 0);
    coordinateRows(s, rec, firstRow, k);
  }
  s->runDerivLevel = savedLevel;
  fixed->flags = savedFlags;
  tvlLoadPassEnd(s);
  if (sparseZ) tvlLoadedZEnd(sparseZ, k);
  if (result != 0) return result;
  // 15. What the load leaves.
  s->currentSubject = (int32_t)subject;
  s->loadObservations = observations;
  s->loadRows = k;
  s->loadPackedSize = k * (k + 1) / 2;
  // The linearized model reads the loaded unit as its rows, its pseudo-data
  // and its design rows.
  s->nObs = k;
  if (linearized(s) && s->rowPseudoY) {
    s->subjY = s->rowPseudoY;
    s->subjX = s->rowX;
    s->rScale = s->rowPseudoScale;
  }
  s->loadedSubject = (int32_t)subject;
  if (s->singleObservation) s->nextRecord = (s->nextRecord < 0 ? 0 : s->nextRecord) + 1;
  // 7. The distance ranges, until every observation has been seen.
  if (!s->allDataSeen) distanceRanges(s, startOfPass, k);
  // 8. Every observation has been seen once the last one was loaded.
  bool last;
  if (s->subSubjectLoad) last = s->indexPosition >= s->nObsUsed;
  else if (s->singleObservation) last = (x && x->primary >= 0 ? s->indexPosition : s->nextRecord) >= s->nObsUsed;
  else last = subject >= s->subjectCount - 1;
  if (last) s->allDataSeen = 1;
  return 0;
}

int64_t tvlLoadRowCapacity(const TvlProcState* s) {
  int64_t rows = s->maxSubjectSize > 0 ? s->maxSubjectSize : 0;
  if (s->haveFreq && linearized(s)) rows = std::max(rows, (int64_t)std::ceil(s->maxSubjectFreq));
  return rows;
}

int32_t tvlssld(TvlProcState* s, const int32_t* counts, const double* freqsums, int64_t subject, int64_t* rows) {
  const int32_t position = s->currentSubSubject;
  if (subject == 0 && position == 0) s->indexPosition = 0;  // a new pass
  int64_t observations = 1, n = 1;
  if (counts) {
    observations = counts[position];
    n = freqsums ? (int64_t)freqsums[position] : observations;
  } else if (s->haveFreq) {
    // One observation: its frequency from its records.
    int64_t* index = reinterpret_cast<int64_t*>(s->indexRecord);
    if (!index || tvlutReadIndex(s, s->indexPosition, index, s->indexRecordLength) != 0) return 2;
    if (tvlutReadData(s, index[0], s->dataRecord, s->dataRecordLength) != 0) return 2;
    n = s->recordFreq >= 0 ? (int64_t)s->dataRecord[s->recordFreq] : 1;
  }
  *rows = n;
  s->subSubjectStart = s->indexPosition;
  s->subSubjectObservations = observations;
  s->subSubjectLoad = 1;
  const int32_t rc = tvlload(s, subject);
  s->subSubjectLoad = 0;
  return rc == 0 ? 0 : 2;
}
