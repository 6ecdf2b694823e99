// The data pass of a Norva BY group: the first read numbers the subjects,
// the second builds one record per observation, decides whether it is used,
// writes it to the utility members and adds it to the crossproducts. On the
// way every dimension the fit sizes its work with is derived; the
// Dimensions and NObs tables close the pass.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "crossprod/nrv_accumulate.h"
#include "crossprod/nrv_lead_store.h"
#include "crossprod/nrv_rwav.h"
#include "crossprod/nrv_sparse_mme.h"
#include "data/nrv_data_pass.h"
#include "data/nrv_levelized_rows.h"
#include "state/nrv_utility_records.h"
#include "driver/nrv_stages.h"
#include "memory/nrv_area.h"
#include "tables/nrv_table_helpers.h"
#include "qor/effects/levelize.h"
#include "qor/services.h"
#include "qor/status.h"
#include "reload/nrv_load.h"
#include "state/nrv_context.h"
#include "state/nrv_plots.h"
#include "statements/nrvparse.h"
#include "statements/stmt_access.h"
#include "subjects/nrv_subject_helpers.h"
#include "subjects/nrv_subject_pass.h"

// The crossproduct stages; tests swap entries for their own.
NrvDataPassServices nrvDataPassServices = {nrvrwav, nrvSparseSetUp, nrvSparseAdd, nrvSparseFinish};

namespace {

constexpr uint32_t kWeightBit = 0x1, kDesignBit = 0x2, kResponseBit = 0x4;

bool MomentsMethod(const NrvContext* c) { return c->estMethod >= 3 && c->estMethod <= 5; }

int32_t Columns(const LevelizeModel* m) { return m ? std::max(m->columnCount, 0) : 0; }

// Counters of the second read.
struct PassCounts {
  int64_t processed, notUsed, nonPositive, invalidWeight, invalidDesign;
  double sumW, sumWY;
  bool notUsedSeen;
};

// The between-within scan: per subject the first used X row; later rows of
// the subject flag the effects whose columns change.
struct BetweenWithin {
  bool active;
  bool single;          // observations in input order: one held row
  int32_t p, keys, held, nRows;
  double* rows;
  uint8_t* have;
  int32_t* effectOfColumn;
};

void CountRow(NrvContext* c, const BetweenWithin& bw, const double* row) {
  for (int32_t j = 0; j < bw.p; j++)
    if (row[j] != 0.0 && bw.effectOfColumn[j] >= 0) c->betweenEffectCounts[bw.effectOfColumn[j]] += 1.0;
}

void Scan(NrvContext* c, BetweenWithin& bw, int32_t key, const double* x) {
  if (!bw.active || key < 0) return;
  double* row;
  if (bw.single) {
    row = bw.rows;
    if (key != bw.held) {
      if (bw.held >= 0) CountRow(c, bw, row);
      std::memcpy(row, x, sizeof(double) * (size_t)bw.p);
      bw.held = key;
      bw.nRows++;
      return;
    }
  } else {
    if (key >= bw.keys) return;
    row = bw.rows + (int64_t)key * bw.p;
    if (!bw.have[key]) {
      bw.have[key] = 1;
      std::memcpy(row, x, sizeof(double) * (size_t)bw.p);
      bw.nRows++;
      return;
    }
  }
  for (int32_t j = 0; j < bw.p; j++) {
    if (x[j] == row[j]) continue;
    if (bw.effectOfColumn[j] >= 0) c->effectWithinSubject[bw.effectOfColumn[j]] = 1;
    if (row[j] == 0.0) row[j] = x[j];
  }
}

void FinishBetweenWithin(NrvContext* c, BetweenWithin& bw, int32_t effects) {
  if (!bw.active) {
    c->bwSubjectCount = 1;
    return;
  }
  if (bw.single) {
    if (bw.held >= 0) CountRow(c, bw, bw.rows);
  } else {
    for (int32_t k = 0; k < bw.keys; k++)
      if (bw.have[k]) CountRow(c, bw, bw.rows + (int64_t)k * bw.p);
  }
  c->bwSubjectCount = bw.nRows;
  for (int32_t e = 0; e < effects; e++)
    if (c->effectWithinSubject[e]) c->betweenEffectCounts[e] -= bw.nRows;
}

// Reads coordinate variable numbers[i] of the current observation.
double Coordinate(NrvContext* c, const int32_t* numbers, int32_t i) {
  double v = qorMissing();
  QorDataSet* ds = nrvInputDataSet(&c->levelizer);
  QorDataReader* r = ds ? xoreadr(ds) : nullptr;
  if (numbers && numbers[i] >= 0 && r) xvget1f(r, numbers[i], &v);
  return v;
}

// The SP coordinate variables of a kind, as the statements list them (slot
// 5), one list per kind in descriptor order; kept when the read-back bound
// them already.
void BindCoordinates(NrvContext* c) {
  for (int side = 0; side < 2; side++) {
    void** field = side ? &c->repeatedCoordVars : &c->randomCoordVars;
    if (*field) continue;
    int32_t total = 0;
    for (int32_t k = 0; k < c->nCovStructs; k++)
      if (c->covStructs[k].residualSide == side && c->covStructs[k].groupLevel == 0) total += c->covStructs[k].nCoords;
    if (total == 0) continue;
    int32_t* numbers = nrvTakeInts(c, c->workPool, total);
    std::fill(numbers, numbers + total, -1);
    // Statements are walked in order; a block takes its statement's list.
    int32_t at = 0;
    for (ParsedStatement* st = nrvFirstStatement(); st && at < total; st = st->next) {
      if (!nrvKeyword(st, side ? "REPEATED" : "RANDOM")) continue;
      const int32_t n = nrvListCount(st, 5);
      const int32_t* codes = nrvCodes(st, 5);
      for (int32_t i = 0; i < n && codes && at < total; i++) numbers[at++] = codes[i];
    }
    *field = numbers;
  }
}

// The coordinate sections of the record; false when a value is missing.
bool Coordinates(NrvContext* c, double* g, double* r) {
  bool complete = true;
  int32_t gi = 0, ri = 0;
  const int32_t* gNumbers = static_cast<const int32_t*>(c->randomCoordVars);
  const int32_t* rNumbers = static_cast<const int32_t*>(c->repeatedCoordVars);
  for (int32_t k = 0; k < c->nCovStructs; k++) {
    const NrvCovStruct& d = c->covStructs[k];
    if (d.groupLevel != 0 || d.nCoords <= 0) continue;
    for (int32_t i = 0; i < d.nCoords; i++) {
      const double v = d.residualSide ? Coordinate(c, rNumbers, ri) : Coordinate(c, gNumbers, gi);
      if (qorIsMissing(v)) complete = false;
      if (d.residualSide) r[ri++] = v;
      else g[gi++] = v;
    }
  }
  return complete;
}

// A spatial RANDOM block: the observation's coordinates go to the row of its
// column in the block (the column holding 1.0, or the effect's value).
void SpatialRandomRows(NrvContext* c, const double* zRow, const double* gCoords, const int32_t* rGroups,
                       const int32_t* rSubjects) {
  int32_t at = 0, read = 0;
  for (int32_t k = 0; k < c->nCovStructs; k++) {
    NrvCovStruct& d = c->covStructs[k];
    if (d.residualSide) continue;
    const int32_t group = d.groupEntry >= 0 && rGroups ? rGroups[d.groupEntry] : 0;
    if (d.code == 7 && group == d.groupLevel && d.coordValues) {
      int32_t column = -1;
      if (!d.hasContinuous) {
        column = WhichSet(zRow + at, d.dim);
      } else if (d.nEffects > 0 && c->randomModel) {
        const double value = c->randomModel->effectValues[d.effects[0]].value;
        for (int32_t j = 0; j < d.dim && column < 0; j++)
          if (zRow[at + j] == value) column = j;
      }
      if (column >= 0) {
        const int32_t subject = d.subjectEntry >= 0 && rSubjects ? std::max(rSubjects[d.subjectEntry], 0) : 0;
        const int64_t row = column + (c->bySubject ? 0 : (int64_t)d.dim * subject);
        if (row < d.nColumns)
          for (int32_t i = 0; i < d.nCoords; i++) d.coordValues[row * d.nCoords + i] = gCoords[read + i];
        read += d.nCoords;
      }
    }
    if (group == d.groupLevel) at += d.dim;
  }
}

// One label of catalog 337 into buffer (blank-padded); returns its length.
int32_t Label(int32_t number, char* buffer, int32_t width) {
  std::memset(buffer, ' ', (size_t)width);
  const int64_t n = xpmstr(buffer, width, 337, number);
  return (int32_t)std::max<int64_t>(0, std::min<int64_t>(n, width));
}

void DimensionsTable(NrvContext* c, double largest) {
  const bool perSubject = (c->fitForm == 1 && c->randomSubjects && c->randomSubjects->count > 0) || c->rSubjectNested;
  const int32_t labels[5] = {80, 81, perSubject ? 82 : 83, 84, 85};
  const double values[5] = {(double)(c->residualMethod >= 2 ? c->nCovParmsAll : c->nCovParms),
                            (double)c->nFixedColumns, (double)c->nColsZ, (double)c->nSubjects, largest};
  char probe[256];
  int32_t width = 25;
  for (int32_t id : labels) width = std::max(width, Label(id, probe, (int32_t)sizeof probe));
  width = std::min(width, c->nameWidth > 0 ? c->nameWidth : width);
  char* text = c->nameBuf;
  double value = 0;
  NrvTableRec* rec = c->tableRec;
  nrvtsu(rec, nullptr, 10, "Dimensions", 0);
  nrvtas(rec, width, text, 12, "Descr");
  nrvtad(rec, &value, 13, "Value");
  nrvtini(rec);
  nrvtout(rec, "Anvo.Norva.Dimensions");
  for (int i = 0; i < 5; i++) {
    Label(labels[i], text, width);
    value = values[i];
    nrvtput(rec);
  }
  nrvtcls(rec);
}

void* OpenRowsAhead(NrvContext* c, LevelizeModel* model, int64_t rows) {
  return nrvLevelizedRowsOpen(c, model, nullptr, rows);
}
uint32_t TakeRowAhead(void* rows, int64_t i, double* y, double* w) {
  return nrvLevelizedRowsTake(static_cast<NrvLevelizedRows*>(rows), i, y, w);
}
void CloseRowsAhead(void* rows) { nrvLevelizedRowsClose(static_cast<NrvLevelizedRows*>(rows)); }
const NrvRowsAhead kRowsAhead = {OpenRowsAhead, TakeRowAhead, CloseRowsAhead};

// A failing catalog fetch is handled as a failing utility call.
[[noreturn]] void CatalogFailed(int32_t status) {
  xpmlog(337, 290);
  xprrlog(0, (QorStatus)status);
  xexit(status, 0);
}

void NObsTable(NrvContext* c) {
  int32_t width = 0;
  for (int32_t id : {86, 87, 88}) {
    const char* t = nullptr;
    int64_t n = 0;
    const int32_t rc = wkread(337, id, &t, &n);
    if (rc != 0) CatalogFailed(rc);
    width = std::max<int32_t>(width, (int32_t)n);
  }
  width = std::max(width, 1);
  if (c->nameWidth > 0) width = std::min(width, c->nameWidth);
  char* text = c->nameBuf;
  double count = 0;
  NrvTableRec* rec = c->tableRec;
  nrvtsu(rec, nullptr, 11, "NObs", 0);
  nrvtas(rec, width, text, 914, "Label");
  nrvtad(rec, &count, 89, "N");
  nrvtai(rec, &c->nObsRead, 86, "NObsRead");
  nrvtai(rec, &c->nObsRead, 91, "SumFreqsRead");
  nrvtai(rec, &c->nObsUsed, 87, "NObsUsed");
  nrvtai(rec, &c->nObsUsed, 92, "SumFreqsUsed");
  nrvtini(rec);
  nrvtout(rec, "Anvo.Norva.NObs");
  const int32_t ids[3] = {86, 87, 88};
  const double n[3] = {(double)c->nObsRead, (double)c->nObsUsed, (double)(c->nObsRead - c->nObsUsed)};
  for (int i = 0; i < 3; i++) {
    Label(ids[i], text, width);
    count = n[i];
    nrvtput(rec);
  }
  nrvtcls(rec);
}

// The by-subject assembly wish of the work memory and the assembly.
bool AssemblyWish(const NrvContext* c, bool C) {
  const int d = c->ddfMethod;
  return (d == 0 && (!c->noTests || c->fitForm != 0)) ||
         ((d == 2 || d == 4 || d == 5 || c->anovaF) && c->fitForm != 0 &&
          (!c->bySubject || C || c->printRandomSolution || c->contrastRandom));
}

}  // namespace

extern "C" int32_t nrvdata(NrvContext* ctx) {
  NrvContext* c = ctx;
  LevelizeHandle* h = &c->levelizer;
  LevelizeModel* fixed = h->model;
  const int32_t E = QOR_RC_ERROR, M = QOR_RC_NO_MEMORY;
  const int32_t p = c->nFixedColumns;
  const int64_t N = c->nObsRead;

  // 1. The fixed part.
  c->nColsXY = p + 1;
  c->xpxPackedSize = nrvCheckPacked(c, p, M);
  c->xyPackedSize = c->xpxPackedSize + p + 1;

  // 2. SUBJECT= and GROUP= effects leave the column layouts; the model-wide
  // count covers the columns of all six models.
  nrvSubjectColumns(c);
  fixed->columnCount += Columns(c->randomModel) + Columns(c->repeatedModel) + Columns(c->localAddModel) +
                        Columns(c->localExpModel) + Columns(c->localQuadModel);
  const int32_t allColumns = fixed->columnCount;

  // 3. Subjects and groups: the first read.
  if (c->logNote) xpslog("   Processing subject and group effects.\n");
  c->obsExcluded = nrvTakeBytes(c, c->workPool, (double)std::max<int64_t>(N, 1), NRV_AREA_CLEAR);
  NrvSubjectPass sp;
  std::memset(&sp, 0, sizeof sp);
  sp.rowsAhead = &kRowsAhead;
  nrvSubjectsFirstPass(c, &sp);

  // 4.
  if (c->empirical && c->nSubjects == 1) {
    xpmlog(337, 130);
    nrvEndStep(c, E);
  }

  // 6, 7 (the path of step 5 needs the random-effect columns).
  nrvCountCovParms(c);
  nrvDataDimensions(c);
  const int32_t q = c->nColsZ;
  // 5.
  nrvDataPaths(c);
  const bool B = c->bySubject != 0;
  const bool C = c->haveOutp || nrvResidualGraphs(c, 1);
  const bool Mp = c->haveOutpm || nrvResidualGraphs(c, 0);
  const bool dense = !c->sparseOption || MomentsMethod(c);

  // 8. Buffers and sizes.
  const double valueWidth = std::max<double>((double)p + q + 1, (double)allColumns + h->responseCount + 1);
  c->valueRow = nrvTakeDoubles(c, c->workPool, valueWidth, NRV_AREA_CLEAR);
  double* xSums = (c->haveLsmeans || c->oskContext) ? nrvTakeDoubles(c, c->workPool, std::max(p, 1), NRV_AREA_CLEAR)
                                                    : nullptr;
  const int32_t mCont = fixed->contCount;
  double* covSums = nullptr;
  double covTotals[3] = {0, 0, 0};
  if ((c->lsmAt || c->haveLsmeans || c->oskContext) && mCont > 0)
    covSums = nrvTakeDoubles(c, c->workPool, (double)mCont * (c->haveWeight ? 3 : 2), NRV_AREA_CLEAR);
  const int32_t nEffects = fixed->effectCount;
  c->effectMeans = nrvTakeDoubles(c, c->workPool, std::max(nEffects, 1), NRV_AREA_CLEAR);
  c->betweenEffectCounts = nrvTakeDoubles(c, c->workPool, std::max(nEffects, 1), NRV_AREA_CLEAR);
  c->effectWithinSubject =
      static_cast<int16_t*>(nrvTake(c, c->workPool, std::max(nEffects, 1), 2, NRV_AREA_CLEAR));
  const NrvUtDataLayout lay = nrvUtDataLayout(c);
  c->rowBuffer = nrvTakeDoubles(c, c->workPool, std::max<double>(lay.width, c->nColsMmeY), NRV_AREA_CLEAR);

  const bool W = AssemblyWish(c, C);
  const bool Ex = c->printCovBI || (!c->needFullMme && (c->printMmeq || (!c->finalAfterEval && (Mp || c->influenceRequested))));
  int64_t F = 0, Fp = 0;
  if (c->needFullMme) {
    F = nrvCheckPacked(c, c->nColsMme, M);
    Fp = nrvCheckPacked(c, c->nColsMmeY, M);
  }
  // Subject by subject, the whole equations are assembled only for a later
  // stage that reads them; the containment ranks come from the final pass.
  const bool Ws = W && (c->needFullMme || c->ddfMethod != 0);
  int64_t Fy, Np;
  if (!c->globalCrossprod) {
    Fy = Fp;
    if (!Ws) {
      Np = c->xpxPackedSize;
    } else {
      if (F == 0) F = nrvCheckPacked(c, c->nColsMme, M);
      Np = F;
    }
  } else if (!W && c->needFullMme && Ex) {
    Fy = Fp;
    Np = c->xyPackedSize;
  } else {
    Fy = Np = Fp != 0 ? Fp : nrvCheckPacked(c, c->nColsMmeY, M);
  }
  c->fullMmePackedSize = F;
  c->fullMmeyPackedSize = Fy;
  c->crossprodPackedSize = Np;

  if (dense) {
    nrvCheckPacked(c, (double)p + q + 1, E);
    HKPool* pool = (c->nCovStructs == 0 || c->finalAfterEval) ? c->workPool : c->workPool2;
    // Where the packed triangle does not fit and the lead store takes the
    // rows behind the leading effect, the record keeps only what the store
    // leaves (every design that fits keeps the packed triangle).
    c->crossForm = NrvCrossForm{p, 0, (int64_t)p + q};
    const int64_t na = q > 0 && !B ? nrvLeadStoreColumns(c) : 0;
    c->crossprod = na > 0 && nrvCompactRecordTest
                       ? nullptr
                       : na > 0 ? static_cast<double*>(nrvTryTake(c, pool, (double)c->mmeyPackedSize, 8, NRV_AREA_CLEAR))
                                : nrvTakeDoubles(c, pool, (double)c->mmeyPackedSize, NRV_AREA_CLEAR);
    nrvCompactRecordTestDoubles = -1;
    if (!c->crossprod) {
      c->crossForm = NrvCrossForm{p, na, (int64_t)p + q};
      c->crossprod = nrvTakeDoubles(c, pool, (double)nrvRecordDoubles(c), NRV_AREA_CLEAR);
      nrvCompactRecordTestDoubles = nrvRecordDoubles(c);
    }
    if (!c->globalCrossprod) nrvCheckPacked(c, Ws ? (double)c->nColsMme : (double)p, E);
    else nrvCheckPacked(c, (W || c->needFullMme || Ex) ? (double)c->nColsMmeY : (double)p + 1, E);
    // With random effects the fit reloads the group's crossproduct record
    // and the starting matrix goes unread (the driver frees it before the
    // fit): only the assembly by subject fills it.
    c->mmeAssembled = (q > 0 && !B) ? nullptr : nrvTakeDoubles(c, c->workPool, (double)Np, NRV_AREA_CLEAR);
    c->sweepStatus = reinterpret_cast<char*>(nrvTakeBytes(c, c->workPool, c->nColsMmeY, NRV_AREA_CLEAR));
  } else {
    if (c->logNote) xpmlog(337, 900);
    if (!nrvDataPassServices.sparseSetUp || !nrvDataPassServices.sparseAdd || !nrvDataPassServices.sparseFinish)
      return nrvStageNotAvailable(c, "sparse");
    nrvDataPassServices.sparseSetUp(c);
  }

  // 9. The utility members.
  BindCoordinates(c);
  // The subject-wise random solutions reload each subject's rows when the fit
  // kept only crossproducts (a diagonal G); the block form's solution of all
  // data at once comes from its final pass.
  const bool utData = c->fitForm != 1 || C || Mp || c->influenceRequested || c->fullRandomForm ||
                      (c->printRandomSolution && (B || c->needFullMme));
  if (utData) nrvutPrefill(c, NRV_UT_DATA, N, c->rowBuffer, (int64_t)lay.width * 8);
  if (dense && (c->fitForm == 1 || B)) {
    // By subject the accumulation reads the records back; the group's one
    // record is written whole once its sums are in.
    if (B) nrvutPrefill(c, NRV_UT_RAW, c->nSubjects, c->crossprod, c->mmeyPackedSize * 8);
    else nrvutOpen(c, NRV_UT_RAW);
    if (c->haveModRes) c->auxWeightedSquares = 0;
  }
  const bool utObs = C || Mp || c->influenceRequested;
  if (utObs) nrvutOpen(c, NRV_UT_OBS);
  c->currentCrossSubject = 0;
  c->logWeightSum = 0;
  nrvLeadStoreForget(c);
  c->leadRowsClear = 0;
  if (dense && !B) nrvLeadStoreBegin(c);
  if (c->logNote) xpmlog(337, 901);

  // Between-within bookkeeping: only with SUBJECT= effects.
  BetweenWithin bw;
  std::memset(&bw, 0, sizeof bw);
  bw.active = sp.o + sp.n > 0 && p > 0;
  bw.p = p;
  bw.held = -1;
  if (bw.active) {
    bw.single = sp.inputOrder != 0;
    bw.keys = bw.single ? 1 : sp.nKeys;
    bw.rows = nrvTakeDoubles(c, c->workPool, (double)bw.keys * p, NRV_AREA_CLEAR);
    bw.have = nrvTakeBytes(c, c->workPool, bw.keys, NRV_AREA_CLEAR);
    bw.effectOfColumn = nrvTakeInts(c, c->workPool, p);
    std::fill(bw.effectOfColumn, bw.effectOfColumn + p, -1);
    for (int32_t e = 0; e < nEffects; e++) {
      const LevelizeEffect& eff = fixed->effects[e];
      for (int32_t j = 0; j < eff.columnCount; j++)
        if (eff.firstColumn + j >= 0 && eff.firstColumn + j < p) bw.effectOfColumn[eff.firstColumn + j] = e;
    }
  }

  // 10. The second read. Rows are added a buffer at a time (one level-3
  // update each); the buffer is flushed before the sums are read.
  if (dense) c->crossBuffer = nrvCrossBufferNew(c);
  PassCounts n;
  std::memset(&n, 0, sizeof n);
  n.notUsedSeen = sp.notUsedSeen != 0;
  NrvResponseSpread spread = {0, 0, 0, 0};
  // The records keep the response as read; the crossproducts and every pass
  // of the fit see it less the first used one when the design holds the
  // intercept, and the reports add that back.
  c->responseShift = 0;
  const bool centre = nrvCentresResponse(c, fixed);
  bool shiftTaken = false;
  double* y = nrvTakeDoubles(c, c->workPool, std::max(h->responseCount, 1));
  // Rows without response that the subject loader still returns, counted by
  // the subject they are loaded with (the outer subject, else the whole
  // group): the conditional predictions draw on their subject's other rows.
  // Without covariance structures the rows are independent and nothing is
  // counted: such a row is predicted by x'b alone.
  const bool missingBySubject = B && sp.outerLevels > 0;
  int32_t* missingRows = nrvTakeInts(c, c->workPool, missingBySubject ? sp.outerLevels : 1, NRV_AREA_CLEAR);
  double* rec = c->rowBuffer;
  double* v = c->valueRow;
  const double* modelRows[4] = {nullptr, nullptr, nullptr, nullptr};
  const int32_t* modRes = static_cast<const int32_t*>(c->modResVars);
  // The random-effect columns of a row are few of many: the row buffers stay
  // clear there between rows and only the spans a row set are copied and
  // cleared again.
  NrvRowSpans zSpans = {nullptr, nullptr, 0, 0};
  if (c->randomModel) {
    zSpans.capacity = std::max(c->randomModel->effectCount, 1);
    zSpans.start = nrvTakeInts(c, c->workPool, zSpans.capacity);
    zSpans.length = nrvTakeInts(c, c->workPool, zSpans.capacity);
  }
  std::memset(v, 0, sizeof(double) * (size_t)valueWidth);
  std::memset(rec, 0, sizeof(double) * (size_t)lay.width);
  if (h->iterInit) h->iterInit(h);
  // The rows' levels and effect values found ahead on the threads; the
  // primary reader still walks the rows for the rest of each row's values.
  h->model = fixed;
  NrvLevelizedRows* ahead = nrvLevelizedRowsOpen(c, fixed, c->randomModel, N);
  NrvSparseRows* sparseRows = dense ? nrvSparseRowsOpen(c, N) : nullptr;
  for (int64_t l = 0; h->iterNext && h->iterNext(h); l++) {
    if (l >= N) break;
    int32_t key = -1;
    const int64_t g = nrvStoragePosition(c, &sp, l, &key);
    if (sp.excluded[l]) c->obsExcluded[g] = 1;
    if (utObs) {
      const double position = (double)g;
      nrvutWrite(c, NRV_UT_OBS, l, &position, 8);
    }
    const int32_t outer = nrvOuterSubject(c, &sp, l);
    auto lowerUsed = [&] {
      if (outer >= 0 && sp.outerUsed) sp.outerUsed[outer]--;
    };
    for (int32_t s = 0; s < zSpans.count; s++) {
      const int32_t from = zSpans.start[s], to = std::min(from + zSpans.length[s], lay.responseOffset - lay.zOffset);
      std::memset(v + p + from, 0, sizeof(double) * (size_t)zSpans.length[s]);
      if (to > from) std::memset(rec + lay.zOffset + from, 0, sizeof(double) * (size_t)(to - from));
    }
    zSpans.count = 0;
    std::memset(rec, 0, sizeof(double) * (size_t)p);
    std::memset(rec + lay.responseOffset, 0, sizeof(double) * (size_t)(lay.width - lay.responseOffset));
    h->model = fixed;
    double w = 1.0;
    uint32_t flags = (ahead ? nrvLevelizedRowsTake(ahead, l, y, &w) : zlevrgd(h, y, c->haveWeight ? &w : nullptr, nullptr)) &
                     (kWeightBit | kDesignBit | kResponseBit);
    if (!c->haveWeight) w = 1.0;
    bool counted = false;
    if (flags) {
      n.notUsedSeen = true;
      if (c->haveWeight && (flags & kWeightBit)) n.invalidWeight++;
      if (flags & kDesignBit) {
        n.invalidDesign++;
        c->obsExcluded[g] = 1;
      } else if (c->haveWeight && !qorIsMissing(w) && (flags & kWeightBit) && !(flags & kResponseBit)) {
        n.nonPositive++;
        counted = true;
        lowerUsed();
      } else {
        n.notUsed++;
        counted = true;
        lowerUsed();
      }
    }
    // 10.5 Responses, weight, MODRES value, coordinates.
    if (centre && !shiftTaken && flags == 0 && std::isfinite(y[0])) {
      c->responseShift = y[0];
      shiftTaken = true;
    }
    for (int32_t i = 0; i < h->responseCount; i++) rec[lay.responseOffset + i] = y[i];
    if (lay.weightOffset >= 0) rec[lay.weightOffset] = w;
    if (lay.modResOffset >= 0) rec[lay.modResOffset] = Coordinate(c, modRes, 0);
    if (!Coordinates(c, rec + lay.gCoordOffset, rec + lay.rCoordOffset)) {
      c->obsExcluded[g] = 1;
      flags = 1;
      n.notUsedSeen = true;
    }
    // 10.6
    const int32_t* rSubjects = sp.rSubjects ? sp.rSubjects + l * sp.o : nullptr;
    const int32_t* rGroups = sp.rGroups ? sp.rGroups + l * sp.og : nullptr;
    if (c->obsExcluded[g] == 0) {
      if (flags == 0) {
        n.sumW += w;
        n.sumWY += w * y[0];
        nrvResponseSpreadAdd(&spread, y[0] - c->responseShift, w);
      }
      if (!dense && flags == 0) {
        // The sparse accumulation adds log w to logWeightSum itself.
        nrvDataPassServices.sparseAdd(c, y[0] - c->responseShift, w, rSubjects, rGroups);
      }
      // The sparse equations take their products from the levels; the
      // observation's record still gets its design row for the predictions.
      if (dense || utData) {
        // The fixed columns alone: the rest of the model-wide width is the
        // other models' (set below).
        fixed->columnCount = p;
        zlevrgx(h, h->contValues, h->levels, v);
        fixed->columnCount = allColumns;
        if (dense && key >= 0 && flags == 0) Scan(c, bw, key, v);
        int32_t at = p;
        if (c->randomModel) {
          h->model = c->randomModel;
          if (ahead) {
            nrvLevelizedRowsRandom(ahead, l);
            at += ParEFSpansInHand(h, c->randomSubjects, c->randomGroups, v + at, &zSpans);
          } else {
            at += ParEFSpans(h, c->randomSubjects, c->randomGroups, v + at, &zSpans);
          }
          SpatialRandomRows(c, v + p, rec + lay.gCoordOffset, rGroups, rSubjects);
        }
        LevelizeModel* const others[4] = {c->repeatedModel, c->localAddModel, c->localExpModel, c->localQuadModel};
        for (int k = 0; k < 4; k++) {
          modelRows[k] = nullptr;
          if (!others[k]) continue;
          h->model = others[k];
          modelRows[k] = v + at;
          at += ParEF(h, k == 0 ? c->repeatedSubjects : nullptr, k == 0 ? c->repeatedGroups : nullptr, v + at);
        }
        h->model = fixed;
        std::memcpy(rec, v, sizeof(double) * (size_t)p);
        // The record's random-effect section is the random model's columns.
        const int32_t qp = lay.responseOffset - lay.zOffset;
        for (int32_t s = 0; s < zSpans.count; s++) {
          const int32_t from = zSpans.start[s], to = std::min(from + zSpans.length[s], qp);
          if (to > from) std::memcpy(rec + lay.zOffset + from, v + p + from, sizeof(double) * (size_t)(to - from));
        }
        nrvResidualIndexValues(c, modelRows, rec + lay.indexOffset);
        if (dense && c->fitForm == 1 && c->haveWeight && flags == 0 && w != 1.0) c->logWeightSum += std::log(w);
      }
      if (flags == 0 && xSums && dense)
        for (int32_t j = 0; j < p; j++) xSums[j] += v[j];
      if (covSums && !(c->haveWeight && (flags & kWeightBit))) {
        const double* x = h->contValues;
        for (int32_t i = 0; i < mCont; i++) covSums[i] += w * x[i];
        covTotals[0] += w;
        if (!(flags & kResponseBit)) {
          for (int32_t i = 0; i < mCont; i++) covSums[mCont + i] += w * x[i];
          covTotals[1] += w;
          if (c->haveWeight) {
            for (int32_t i = 0; i < mCont; i++) covSums[2 * mCont + i] += x[i];
            covTotals[2] += 1;
          }
        }
      }
    } else if (!counted) {
      n.notUsed++;
      lowerUsed();
    }
    if (c->obsExcluded[g] == 0 && (flags & kResponseBit) && !(flags & (kDesignBit | kWeightBit)))
      missingRows[missingBySubject ? std::max(outer, 0) : 0]++;
    // 10.7, 10.8
    if (utData) nrvutWrite(c, NRV_UT_DATA, g, rec, (int64_t)lay.width * 8);
    if (flags == 0 && dense && c->obsExcluded[g] == 0 &&
        nrvAccumulateRows(c, sparseRows, rec, w, rSubjects, rGroups, key, c->randomModel ? &zSpans : nullptr))
      // The row formed whole in v: its random-effect columns are clear again.
      std::memset(v + p, 0, sizeof(double) * (size_t)(q + 1));
    n.processed++;
  }
  nrvLevelizedRowsClose(ahead);
  nrvSparseRowsClose(sparseRows);
  h->model = fixed;
  if (c->crossBuffer) {
    nrvCrossBufferFinish(c, c->crossBuffer);
    c->crossBuffer = nullptr;
  }

  if (c->nCovStructs == 0) c->maxSubjMissingRows = 0;
  else if (missingBySubject) c->maxSubjMissingRows = MaxElt(missingRows, sp.outerLevels);
  else if (c->fitForm == 1 || c->fitForm == 2) c->maxSubjMissingRows = missingRows[0];
  else c->maxSubjMissingRows = sp.n > 0 ? c->maxIncompletePerRSubject : 0;

  // 11.
  c->nObsUsed = (int32_t)(n.processed - n.notUsed - n.nonPositive);
  h->fit.observationCount = c->nObsUsed;
  c->weightedResponseMean = n.sumW > c->singularTol ? n.sumWY / n.sumW : qorMissing();
  nrvWarnResponseOffset(c, &spread, fixed);
  c->responseVariance = nrvResponseSpreadVariance(&spread);
  if (c->repeatedModel && sp.n > 0 && (n.invalidDesign > 0 || n.invalidWeight > 0)) {
    const LevelizeModel* rm = c->repeatedModel;
    const bool residualFirst =
        rm->effectCount == 0 || (rm->effects[0].name && std::strncmp(rm->effects[0].name, "Residual", 8) == 0);
    const NrvCovStruct* last = nullptr;
    for (int32_t k = 0; k < c->nCovStructs; k++)
      if (c->covStructs[k].residualSide) last = &c->covStructs[k];
    if (residualFirst && last && last->code != 1 && !(last->code == 6 && last->order == 1))
      xpmlog(337, 43, "REPEATED");
  }

  // 12, 13.
  FinishBetweenWithin(c, bw, nEffects);
  double largest;
  if (B) largest = sp.outerUsed ? MaxElt(sp.outerUsed, sp.outerLevels) : 0;
  else if (c->fitForm == 1 || c->fitForm == 2) largest = c->nObsUsed;
  else if (sp.n > 0) largest = c->maxRespObsPerRSubject;
  else largest = 1;

  // 14, 15.
  if (c->printModelInfo) {
    DimensionsTable(c, largest);
    NObsTable(c);
  }

  // 16.
  if (c->nObsUsed == 0) {
    xpmlog(337, 31);
    nrvSubjectPassFree(c, &sp);
    return 1;
  }

  // 17.
  if (xSums) {
    for (int32_t e = 0; e < nEffects; e++) {
      const LevelizeEffect& eff = fixed->effects[e];
      double s = 0;
      for (int32_t j = 0; j < eff.columnCount; j++)
        if (eff.firstColumn + j >= 0 && eff.firstColumn + j < p) s += xSums[eff.firstColumn + j];
      c->effectMeans[e] = s / c->nObsUsed;
    }
  }
  if (covSums) {
    c->covariateMeans = covSums;
    c->covariateMeansResp = covSums + mCont;
    for (int k = 0; k < (c->haveWeight ? 3 : 2); k++)
      for (int32_t i = 0; i < mCont; i++) covSums[k * mCont + i] = covTotals[k] > 0 ? covSums[k * mCont + i] / covTotals[k] : qorMissing();
  }

  // 18.
  if (!dense) {
    if (nrvDataPassServices.sparseFinish(c) != 0) return 1;
  } else if (B) {
    nrvAssembleBySubject(c, Ws ? 1 : 0);
  } else {
    // A model without columns (NOINT and no effects) has nothing to copy.
    const int64_t copied = nrvRecordCompact(c) ? 0 : std::min(Np, c->mmeyPackedSize);
    if (copied > 0 && c->mmeAssembled && c->crossprod) std::memcpy(c->mmeAssembled, c->crossprod, sizeof(double) * (size_t)copied);
    // The likelihood passes eliminate the record they reload in place: they
    // start from the crossproduct as accumulated, so it is stored before the
    // X sweep (the starting matrix may be shorter than the whole record).
    // The member was reset at the pass's start (the group's one record).
    // Held in memory instead where what the reload keeps of it holds it whole.
    nrvLeadStoreFinish(c);
    if (c->fitForm == 1 && !nrvHoldRecord(c)) {
      nrvutWriteFresh(c, NRV_UT_RAW, 0, c->crossprod, nrvRecordDoubles(c));
      nrvKeepRecordLead(c);
    }
    if (c->globalCrossprod) {
      c->crossprodCopy = nullptr;
      if (c->influenceRequested || (c->havePrior && MomentsMethod(c))) {
        if (nrvRecordCompact(c)) nrvRefuseCompactRecord(c);
        c->crossprodCopy = nrvTakeDoubles(c, c->workPool, (double)c->mmeyPackedSize);
        std::memcpy(c->crossprodCopy, c->crossprod, sizeof(double) * (size_t)c->mmeyPackedSize);
      }
      if (nrvDataPassServices.sweep) nrvDataPassServices.sweep(c, c->crossprod, c->groupPool);
    }
  }

  // 19.
  if (n.notUsedSeen) {
    if (n.notUsed == 1) xpmlog(337, 32);
    else if (n.notUsed > 1) xpmlog(337, 33, (int32_t)n.notUsed);
    if (n.nonPositive == 1) xpmlog(337, 41);
    else if (n.nonPositive > 1) xpmlog(337, 42, (int32_t)n.nonPositive);
  }

  // 20.
  if (c->randomModel) {
    RemoveSG(c->randomModel, c->randomSubjects);
    RemoveSG(c->randomModel, c->randomGroups);
  }

  // 22. (21 below) The per-observation arrays of the two reads go back.
  nrvSubjectPassFree(c, &sp);
  if (bw.rows) c->workPool->ops->free(c->workPool, bw.rows);
  if (bw.have) c->workPool->ops->free(c->workPool, bw.have);
  if (bw.effectOfColumn) c->workPool->ops->free(c->workPool, bw.effectOfColumn);

  // 21.
  if (NrvPlotRequest* plots = c->plotRequest) {
    const bool tooMany = c->nObsUsed > plots->maxPoints;
    if (tooMany && !plots->maxPointsNoted) {
      xpmlog(337, 1076);
      plots->maxPointsNoted = 1;
    }
    for (NrvGraphRequest* g = plots->first; g; g = g->next) g->suppressed = tooMany ? 1 : 0;
  }
  return 0;
}
