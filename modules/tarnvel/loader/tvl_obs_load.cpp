// The observation loader of the passes without random effects: one UTDATA
// record per call, its design row, its linear predictor at the current
// parameters and the program run there; for a multinomial observation the
// per-category values of the likelihood.
#include <cmath>
#include <cstring>

#include "state/tvl_utility_files.h"
#include "state/tvl_exit.h"
#include "families/tvl_exec.h"
#include "families/tvl_family_codes.h"
#include "families/tvl_native_family.h"
#include "loader/tvl_loader.h"
#include "loader/tvl_multinomial_rows.h"
#include "qor/effects/levelize.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "random/tvl_random.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_state.h"

namespace {

double firstValue(const TvlDerivative* d, int32_t k = 0) {
  if (!d || !d->record.list || d->record.list->count <= k) return qorMissing();
  return *static_cast<const double*>(d->record.list->items[k]->value);
}

template <class T>
T* groupArray(TvlProcState* s, int64_t n) {
  void* p = vmalcp_handler(s->byGroupPool, (int64_t)sizeof(T) * (n > 0 ? n : 1), 0x3006);
  if (!p) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  return static_cast<T*>(p);
}

void setCell(double* cell, double v) {
  if (cell) *cell = v;
}
double cellValue(const double* cell, double otherwise) { return cell ? *cell : otherwise; }

// The largest linear predictor a run takes: the identity link's mean is the
// predictor itself, and a mean of 1e9 is ordinary data; the other links may
// take its exponential.
double linpLimit(const TvlProcState* s) {
  return s->linkCode == 1 && s->distCode != 15 ? kTvlIdentityLinpLimit : kTvlLinpLimit;
}

// The first derivative symbol of the record gets v (a structural zero,
// the shared zero symbol, is left alone).
void setDerivative(TvlDerivative* d, double v) {
  if (!d || !d->record.list || d->record.list->count < 1) return;
  CmpSymbol* x = d->record.list->items[0];
  if (x && x->derivativeKind) *static_cast<double*>(x->value) = v;
}

// A family without a program of the user's: the values the program would
// leave in its cells (the derivatives up to the run's level), computed
// natively; false where the program must run.
bool nativeRun(TvlProcState* s, double linp) {
  if (s->calcMu != 1) return false;
  const TvlNativeFamily f = tvlNativeFamilyOf(s, s->programStatements != 0);
  // A family with a scale leaves more cells than these (the derivatives in
  // _PHI_ and of the variance): the program runs.
  if (!f.link || f.scale) return false;
  const int32_t level = s->runDerivLevel;
  TvlNativeValues v;
  if (!tvlNativeEvaluate(f, linp, cellValue(s->cellY, 0), cellValue(s->cellT, 1), cellValue(s->cellW, 1),
                         cellValue(s->cellF, 1), 1, level, &v))
    return false;
  setCell(s->cellMu, v.mu);
  setCell(s->cellVariance, v.variance);
  setCell(s->cellLogl, v.logl);
  for (int32_t k = 0; k < level && k < 2; k++) {
    setDerivative(s->dMu[k], v.dmu[k]);
    setDerivative(s->dLogl[k], v.d[k]);
  }
  return true;
}

// Runs the program at one linear predictor: 0, or 1 when it cannot be used.
// A status of 3 or more ends the step inside tvlexec; 1 and 2 are the run's
// warnings (a missing operand, a division by zero somewhere in the user's
// statements) and leave the values usable: a missing mean or likelihood is
// caught where it is read.
int32_t runAt(TvlProcState* s, double linp) {
  if (!(std::fabs(linp) <= linpLimit(s))) return 1;
  setCell(s->cellLinp, linp);
  if (!nativeRun(s, linp)) tvlexec(s);
  return 0;
}

// The non-singular design values of the row times the parameters from at.
double linearPart(const TvlProcState* s, const double* x, const double* parms, int64_t from) {
  double sum = 0;
  for (int64_t j = from, k = 0; j < s->xColumns; j++) {
    if (s->pivotFlags && s->pivotFlags[j] != '1') continue;
    sum += x[j] * parms[k++];
  }
  return sum;
}

int32_t loadMultinomial(TvlProcState* s, double offset) {
  TvlMultinomialRec* m = static_cast<TvlMultinomialRec*>(s->multinomialRec);
  if (!m || m->categories < 2) return 1;
  const int32_t C = m->categories;
  if (m->cumulative) {
    // Predictor k: the thresholds by row k of their design, then the columns
    // after the first.
    const double xb = linearPart(s, s->subjX, s->curParms + (C - 1), 1) + offset;
    for (int32_t k = 0; k < C - 1; k++) {
      double t = 0;
      for (int32_t j = 0; j < C - 1; j++) t += m->thresholdDesign[k * (C - 1) + j] * s->curParms[j];
      if (runAt(s, t + xb) != 0) return 1;
      s->obsMean[k] = s->cellMu ? *s->cellMu : qorMissing();
      s->obsVarRoot[k] = firstValue(s->dMu[0]);
      s->catSecond[k] = firstValue(s->dMu[1]);
    }
    return 0;
  }
  // Generalized logits: one block of rank parameters per category but the
  // reference one, whose predictor is the offset alone.
  for (int32_t c = 0, block = 0; c < C; c++) {
    double linp = offset;
    if (c != m->reference) linp += linearPart(s, s->subjX, s->curParms + (int64_t)(block++) * s->rank, 0);
    if (runAt(s, linp) != 0) return 1;
    s->obsMean[c] = s->cellMu ? *s->cellMu : qorMissing();
    s->obsVarRoot[c] = firstValue(s->dMu[0]);
    s->catSecond[c] = firstValue(s->dMu[1]);
  }
  return 0;
}

}  // namespace

void tvlLoadPassBegin(TvlProcState* s) {
  CmpContext* context = static_cast<CmpContext*>(s->compilerContext);
  // The program runs on the records' values, never on the input's current
  // observation (there may be none: a pass may have read the input to its end).
  if (context) cmppdv(nullptr, nullptr, nullptr, context);
  if (!s->subjX) s->subjX = groupArray<double>(s, s->xColumns + 1);
  if (!s->obsMean) {
    const int32_t C = s->response ? s->response->levelCount : 0;
    s->obsMean = groupArray<double>(s, 3 * (C + 1));
    s->obsVarRoot = s->obsMean + C + 1;
    s->catSecond = s->obsVarRoot + C + 1;
  }
  s->loaderRecord = -1;
}

void tvlLoadPassEnd(TvlProcState* s) {
  CmpContext* context = static_cast<CmpContext*>(s->compilerContext);
  if (context && s->inputData) {
    CmpSymbol** vector = nullptr;
    int32_t count = 0;
    cmppdv(s->inputData, &vector, &count, context);
  }
}

void tvlDesignRow(TvlProcState* s, double* row) {
  const double* rec = s->dataRecord;
  LevelizeHandle* h = &s->levelizer;
  const LevelizeModel* fixed = h->model;
  for (int32_t j = 0; j < fixed->classCount; j++) h->levels[j] = (int32_t)rec[j];
  for (int32_t j = 0; j < fixed->contCount; j++) h->contValues[j] = rec[fixed->classCount + j];
  // The effects' values and levels as the data pass found them, then the row.
  LevelizeModel* m = h->model;
  const bool fixedLevels = (m->flags & QOR_LEV_FIXED_LEVELS) != 0;
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& eff = m->effects[e];
    double product = 1.0;
    for (int32_t i = 0; i < eff.contCount; i++)
      if (m->contVars[eff.contVars[i]].hostVar) product *= h->contValues[eff.contVars[i]];
    m->effectValues[e].value = product;
    if (!fixedLevels) m->effectValues[e].level = eff.columnCount == 0 ? -1 : zlevwel(&eff, h->levels);
  }
  zlevrgx(h, h->contValues, h->levels, row);
  if (s->rowsCentered && s->standardization) tvlCenterRow(s, row);
}

void tvlCenterRow(const TvlProcState* s, double* row) {
  const int64_t p = s->xColumns;
  const int64_t extra = s->subjectsTimesQ > 0 ? s->subjectsTimesQ : 0;
  const double* mean = s->standardization;
  const double* scale = s->standardization + p + extra;
  for (int64_t j = 0; j < p; j++) row[j] = (row[j] - mean[j]) / scale[j];
}

int32_t tvlObsLoad(TvlProcState* s, int64_t) {
  const int64_t r = s->obsIndex;
  if (r < 0 || r >= s->recordsWritten) return 1;
  double* rec = s->dataRecord;
  if (r != s->loaderRecord) {
    if (tvlutReadData(s, r, rec, s->dataRecordLength) != 0) return 1;
    s->loaderRecord = r;
  }
  tvlRestoreProgramValues(s, rec);
  tvlDesignRow(s, s->subjX);
  // The coordinates of every spatial block in its first row.
  for (int32_t b = 0; s->recordRequired >= 0 && b < s->randomRecordCount; b++) {
    TvlRandomEffect* e = &s->randomRecords[b];
    if (e->lastOfStatement && e->coords && e->coordNumbers && e->coordinateCount > 0)
      std::memcpy(e->coords, rec + s->recordRequired + e->firstCoordinate, sizeof(double) * (size_t)e->coordinateCount);
  }
  // A fit without random effects of a response far from 0 sees it less its
  // mean (the pseudo-likelihood fits shift their pseudo-data instead), and
  // one of a spread far from 1 sees it and the offset in a power of two.
  const bool fixedOnly = s->noRandomEffects != 0;
  const double unit = fixedOnly && s->responseScale > 0 ? s->responseScale : 1.0;
  const double offset = (s->recordOffset >= 0 ? rec[s->recordOffset] : 0.0) / unit;
  setCell(s->cellY, (rec[s->recordResponse] - (fixedOnly ? s->responseShift : 0.0)) / unit);
  setCell(s->cellT, s->recordTrials >= 0 ? rec[s->recordTrials] : 1.0);
  setCell(s->cellW, s->recordWeight >= 0 ? rec[s->recordWeight] : 1.0);
  setCell(s->cellF, s->recordFreq >= 0 ? rec[s->recordFreq] : 1.0);
  setCell(s->cellO, offset);
  int32_t code = s->distCode;
  if (code == 15) {
    int32_t link = 0;
    if (tvldaml(s, static_cast<CmpSymbol*>(s->byobsDistSymbol), static_cast<CmpSymbol*>(s->byobsLinkSymbol), &code,
                &link) != 0)
      return 1;
    s->obsDistCode = code;
  }
  const TvlDistTable* t = s->distTable;
  const int32_t k = t && code >= 1 && code <= TVL_DIST_CODES ? t->scaleParameterOf[code - 1] : -1;
  if (k >= 0 && s->cellPhi && s->curParms) {
    const double phi = s->curParms[s->rank + k];
    *s->cellPhi = code == 1 || code == 11 ? s->scaleUnit * phi : phi;
  }
  const int16_t saved = s->runDerivLevel;
  s->runDerivLevel = (int16_t)(s->fitDerivLevel >= 3 ? 2 : 1);
  int32_t rc;
  if (s->distCode == 14) rc = loadMultinomial(s, offset);
  else rc = runAt(s, linearPart(s, s->subjX, s->curParms, 0) + offset);
  s->runDerivLevel = saved;
  return rc;
}
