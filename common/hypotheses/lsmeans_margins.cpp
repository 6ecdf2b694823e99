// The observed-margins pass of the LS-means: the weighted design rows of the
// margins data set's observations in the current BY group, summed into one
// margins vector or, with BYLEVEL, averaged per level of the LS-means effect.
// Another data set is read by binding the model's variables to it for the
// pass; every field the pass alters is put back on every return path.
//
// The handle's data-switch hook is its marginsCheck word: (handle, data set)
// -> 0 on success.
#include <cmath>
#include <cstring>

#include "qor/effects/levelize.h"
#include "qor/hypotheses/lsmeans_coefficients.h"
#include "qor/services.h"
#include "qor/status.h"
#include "step_pool.h"

namespace {

typedef int32_t (*DataSwitchFn)(LevelizeHandle* h, QorDataSet* ds);

// What the pass changes in the handle and model.
struct Saved {
  LevelizeSource* source;
  int32_t responseCount;
  LevelizeClassVar* weightVars;
  int32_t weightCount;
  LevelizeClassVar* freqVar;
  LevelizeClassVar* auxB;
  int32_t contCount;
  QorVarDesc** classDescs;  // the previous descriptors of the CLASS and continuous variables
  QorVarDesc** contDescs;
  QorVarDesc* newDescs;     // the margins data set's
  int32_t contTotal;
};

// Binds one variable to the data set's variable of the same name; false (reported) when absent or of another type.
bool Bind(QorDataSet* ds, LevelizeClassVar* v, QorVarDesc* into, bool optional, bool* dropped) {
  const QorVarDesc* d = v->hostVar;
  if (!d) return true;  // made by the procedure
  int32_t number = 0;
  if (xvfind(ds, d->name, d->nameLength, &number, 0) != 0) {
    if (optional) {
      *dropped = true;
      return true;
    }
    xpmlog(183, 110, (int)d->nameLength, d->name);
    return false;
  }
  if (xvname(ds, number, into) != 0 || into->type != d->type) {
    xpmlog(183, 111, (int)d->nameLength, d->name);
    return false;
  }
  v->hostVar = into;
  return true;
}

void Restore(LevelizeHandle* h, Saved& s, MemPool* work) {
  LevelizeModel* m = h->model;
  LevelizeSource* mine = h->source;
  if (mine != s.source) {
    for (int32_t k = 0; k < 2; k++) {
      if (mine->lists[k]) xvgett(mine->lists[k]);
      mine->lists[k] = nullptr;
      // The record buffers came from the session pool, which the step releases.
      mine->buffers[k] = nullptr;
    }
  }
  h->source = s.source;
  h->responseCount = s.responseCount;
  h->weightVars = s.weightVars;
  h->weightCount = s.weightCount;
  h->freqVar = s.freqVar;
  h->auxB = s.auxB;
  m->contCount = s.contCount;
  if (s.classDescs) {
    for (int32_t j = 0; j < m->classCount; j++) m->classVars[j].hostVar = s.classDescs[j];
    for (int32_t i = 0; i < s.contTotal; i++) m->contVars[i].hostVar = s.contDescs[i];
    if (s.weightVars) s.weightVars[0].hostVar = s.classDescs[m->classCount];
    if (s.freqVar) s.freqVar->hostVar = s.classDescs[m->classCount + 1];
  }
  const int32_t n = m->classCount + s.contTotal + 2;
  qorHypFree(work, s.classDescs, n);
  qorHypFree(work, s.newDescs, n);
}

}  // namespace

extern "C" {

int32_t zlevlsmMargins(LevelizeHandle* h, int32_t a, MemPool* pool, QorDataSet* ds, int32_t firstCall,
                       int32_t byLevel, LMatrix* L, double* margins, double* totalWeight) {
  LevelizeModel* m = h->model;
  const LevelizeEffect* x = &m->effects[a];
  const int32_t p = m->columnCount;
  MemPool* work = qorHypStepPool();
  Saved s{};
  s.source = h->source;
  s.responseCount = h->responseCount;
  s.weightVars = h->weightVars;
  s.weightCount = h->weightCount;
  s.freqVar = h->freqVar;
  s.auxB = h->auxB;
  s.contCount = m->contCount;
  s.contTotal = m->contCount;
  const bool own = h->source && h->source->dataSet == ds;
  LevelizeSource other{};
  DataSwitchFn hook = nullptr;
  if (!own) {
    if (firstCall) {
      xvallvr(ds, nullptr);
      xvsele(ds);
      if (h->source && h->source->dataSet && xbysync(h->source->dataSet, ds) != 0) {
        xpmlog(183, 109);
        xexit(1012, 0);
      }
    }
    other.dataSet = ds;
    other.pool = pool;
    h->source = &other;
    h->auxB = nullptr;
    h->responseCount = 0;  // responses are not read from the margins data
    if (!byLevel) {
      for (int32_t i = 0; i < s.contTotal; i++) h->contValues[i] = 1.0;
    }
    const int32_t n = m->classCount + s.contTotal + 2;
    s.classDescs = qorHypAlloc<QorVarDesc*>(work, n);
    s.contDescs = s.classDescs + m->classCount;
    s.newDescs = qorHypAlloc<QorVarDesc>(work, n);
    for (int32_t j = 0; j < m->classCount; j++) s.classDescs[j] = m->classVars[j].hostVar;
    for (int32_t i = 0; i < s.contTotal; i++) s.contDescs[i] = m->contVars[i].hostVar;
    if (s.weightVars) s.classDescs[m->classCount] = s.weightVars[0].hostVar;
    if (s.freqVar) s.classDescs[m->classCount + 1] = s.freqVar->hostVar;
    bool ok;
    hook = reinterpret_cast<DataSwitchFn>(h->marginsCheck);
    if (hook) {
      ok = hook(h, ds) == 0;
    } else {
      ok = true;
      bool dropped = false;
      for (int32_t j = 0; ok && j < m->classCount; j++)
        ok = Bind(ds, &m->classVars[j], &s.newDescs[j], false, &dropped);
      for (int32_t i = 0; ok && i < s.contTotal; i++)
        ok = Bind(ds, &m->contVars[i], &s.newDescs[m->classCount + i], false, &dropped);
      if (ok && s.weightVars) {
        dropped = false;
        ok = Bind(ds, &s.weightVars[0], &s.newDescs[m->classCount + s.contTotal], true, &dropped);
        if (dropped) {
          h->weightVars = nullptr;
          h->weightCount = 0;
        }
      }
      if (ok && s.freqVar) {
        dropped = false;
        ok = Bind(ds, s.freqVar, &s.newDescs[m->classCount + s.contTotal + 1], true, &dropped);
        if (dropped) h->freqVar = nullptr;
      }
    }
    // Covariates count as 1 in the margins: no continuous value is read.
    if (ok && !byLevel && !hook) m->contCount = 0;
    if (!ok) {
      Restore(h, s, work);
      return 1;
    }
  }
  const int32_t rows = L->rows;
  if (L->values)
    for (int64_t k = 0; k < (int64_t)rows * p; k++) L->values[k] = 0.0;
  double* row = qorHypAlloc<double>(work, p > 0 ? p : 1);
  double* rowWeights = byLevel ? qorHypAlloc<double>(work, rows > 0 ? rows : 1) : nullptr;
  if (margins)
    for (int32_t c = 0; c < p; c++) margins[c] = 0.0;
  double total = 0.0;
  bool used = false;
  if (!h->iterInit || h->iterInit(h) == 0) {
    while (h->iterNext && h->iterNext(h)) {
      double w = 1.0, f = 1.0;
      // Without a weight or frequency variable the default read leaves the
      // destination unset: ask only for the ones the handle has.
      const bool hasWeight = h->weightVars != nullptr, hasFreq = h->freqVar || m->freqVar;
      const uint32_t status = zlevrgd(h, nullptr, hasWeight ? &w : nullptr, hasFreq ? &f : nullptr);
      if (status & ~(uint32_t)(ZLEV_OBS_NO_LEVEL | ZLEV_OBS_KEPT_EMPTY)) continue;
      const double weight = std::trunc(f) * w;
      total += weight;
      used = true;
      if (byLevel) {
        const int64_t r = x->eftCount == 0 ? m->effectValues[a].level : -1;
        if (r < 0 || r >= rows) continue;
        rowWeights[r] += weight;
        zlevrgx(h, h->contValues, h->levels, row);
        for (int32_t c = 0; c < p; c++) L->values[r * p + c] += weight * row[c];
        continue;
      }
      if (own && m->contCount > 0)
        for (int32_t e = 0; e < m->effectCount; e++)
          if (m->effects[e].contCount > 0) m->effectValues[e].value = 1.0;
      zlevrgx(h, h->contValues, h->levels, row);
      for (int32_t c = 0; c < p; c++) margins[c] += weight * row[c];
    }
  }
  if (byLevel) {
    for (int32_t r = 0; r < rows; r++)
      for (int32_t c = 0; c < p; c++)
        L->values[(int64_t)r * p + c] = rowWeights[r] != 0.0 ? L->values[(int64_t)r * p + c] / rowWeights[r] : qorMissing();
  }
  qorHypFree(work, row, p > 0 ? p : 1);
  qorHypFree(work, rowWeights, rows > 0 ? rows : 1);
  if (!own) Restore(h, s, work);
  // The procedure's binding goes back to its own data set.
  if (hook && h->source && h->source->dataSet) hook(h, h->source->dataSet);
  *totalWeight = total;
  if (!used) {
    xpmlog(183, 182);
    xexit(1012, 0);
  }
  return 0;
}

}  // extern "C"
