// The data pass for model objects: X'X, X'X bordered by the response, the
// effect means and the covariate means, rebuilt from the BY group's data
// through the caller's levelization, sequentially or through the threaded
// fill-and-process pipeline with one accumulator per buffer.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/osk_service.h"
#include "qor/effects/levelize.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor/hypotheses/constructed_means.h"
#include "qor/linalg/crossproduct_threads.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/runtime/numeric_buffers.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"

namespace {

// One record as the pass sees it.
struct Record {
  uint32_t status;
  double I, J;
  bool valid;  // weight and frequency valid
  bool used;   // enters the crossproducts and effect means
};

struct PassTotals {
  double recordsRead = 0, rowsUsed = 0, freqRead = 0, freqUsed = 0;
  double contWeight = 0, contNmCount = 0;
};

OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

bool hasWeight(const LevelizeHandle* h) { return h->weightCount > 0 && h->weightVars; }
bool hasFreq(const LevelizeHandle* h) { return h->freqVar != nullptr; }

Record levelize(LevelizeHandle* h, double* y) {
  double w = 1.0, f = 1.0;
  Record r;
  r.status = zlevrgd(h, y, hasWeight(h) ? &w : nullptr, hasFreq(h) ? &f : nullptr);
  const bool weightValid = !hasWeight(h) || (!qorIsMissing(w) && w > 0);
  // The floor comes before the test, so a frequency of 0.5 becomes 0 and makes the record invalid.
  const bool freqValid = !hasFreq(h) || (!qorIsMissing(f) && std::floor(f) > 0);
  r.I = hasFreq(h) && freqValid ? std::floor(f) : 1.0;
  r.J = hasWeight(h) ? r.I * w : r.I;
  r.valid = weightValid && freqValid;
  r.used = r.valid && !(r.status & 0x4) && !(r.status & 0x20) && !(r.status & 0x2);
  return r;
}

// The covariate sums of one record: the same rule in both passes.
void addCovariates(const Record& r, const LevelizeHandle* h, int32_t q, double* weighted, double* second,
                   double* contWeight, double* contNmCount) {
  // The two sums screen records differently: bit 0x20 bars the weighted one, bit 0x4 the frequency
  // one, and bit 0x2 or an invalid weight or frequency bars both. A record with status 0x4 still
  // adds to the weighted sums, which is why each sum keeps its own divisor.
  if ((r.status & 0x2) || !r.valid) return;
  if (!(r.status & 0x20)) {
    for (int32_t k = 0; k < q; k++) weighted[k] += r.J * h->contValues[k];
    *contWeight += r.J;
  }
  if (!(r.status & 0x4)) {
    for (int32_t k = 0; k < q; k++) second[k] += r.I * h->contValues[k];
    *contNmCount += r.I;
  }
}

// What one pass computes and where it accumulates. S is a packed lower triangle of P(P+1)/2
// doubles; contSums holds q weighted sums followed by q frequency sums. The passes add to these
// arrays, so they have to be zero at the start.
struct PassPlan {
  OskContext* b;
  LevelizeHandle* h;
  int32_t p;          // design columns
  int32_t P;          // row width: p, or p + 1 when bordered
  bool cross, bordered, effects, cont;
  int32_t q;          // continuous variables
  double* S;          // crossproducts
  double* contSums;   // 2q
  double* effectSums; // p
  double* y;          // responses of the current record
};

void sequentialPass(PassPlan& plan, PassTotals& t) {
  LevelizeHandle* h = plan.h;
  // One slot more than the design columns, so that a bordered row can hold the response in row[p].
  double* row = static_cast<double*>(oskAlloc(plan.b, stateOf(plan.b)->pool, 8 * (int64_t)(plan.p + 1), 8198));
  if (h->iterInit) h->iterInit(h);
  while (h->iterNext && h->iterNext(h)) {
    t.recordsRead++;
    const Record r = levelize(h, plan.y);
    t.freqRead += r.I;
    if (plan.cont)
      addCovariates(r, h, plan.q, plan.contSums, plan.contSums + plan.q, &t.contWeight, &t.contNmCount);
    if (!r.used) continue;
    t.rowsUsed++;
    t.freqUsed += r.I;
    // A pass for covariate means alone has what it needs by now and skips building the design row.
    if (!plan.cross && !plan.effects) continue;
    zlevrgx(h, h->contValues, h->levels, row);
    if (plan.cross) {
      if (plan.bordered) row[plan.p] = plan.y[0];
      zscp(row, plan.P, plan.S, r.J);
    }
    if (plan.effects)
      for (int32_t j = 0; j < plan.p; j++) plan.effectSums[j] += r.I * row[j];
  }
  vmfree_handler(stateOf(plan.b)->pool, row, -1, 4);
}

// The threaded pass's fill runs on the calling thread, so the shared
// counters need no lock.

void FillBufferCallback(void* word, int32_t* status) {
  // Fills one buffer with design rows until it is full or the data end. Status -1 can accompany a
  // partly filled buffer. Records that are not used take no slot, so one fill may read more
  // records than rowCapacity.
  OskThreadBuffer* buf = static_cast<OskThreadBuffer*>(word);
  OskThreadArea* area = buf->area;
  PassPlan& plan = *static_cast<PassPlan*>(area->plan);
  LevelizeHandle* h = plan.h;
  buf->rowsFilled = 0;
  buf->writePos = 0;
  *status = 0;
  if (buf->rowCapacity <= 0 || area->ended) {
    *status = -1;
    return;
  }
  // Each row carries its weight J behind its columns. With p = 3 and a bordered row, rowWidth is 4
  // and the stride 5: design columns in 0 to 2, the response in 3, J in 4.
  const int32_t stride = area->rowWidth + 1;
  while (buf->rowsFilled < buf->rowCapacity) {
    if (!h->iterNext || !h->iterNext(h)) {
      // Makes later fills, whichever buffer they get, return at once instead of calling the
      // iterator past its end.
      area->ended = 1;
      *status = -1;
      break;
    }
    const Record r = levelize(h, plan.y);
    buf->freqRead += r.I;
    if (plan.cont)
      addCovariates(r, h, plan.q, buf->contSums, buf->contSums + plan.q, &buf->contWeight, &buf->contNmCount);
    area->rowsConsumed++;
    if (!r.used) continue;
    buf->rowsUsed += 1;
    buf->freqUsed += r.I;
    double* row = buf->rowBuffer + buf->writePos * stride;
    zlevrgx(h, h->contValues, h->levels, row);
    if (plan.bordered) row[plan.p] = plan.y[0];
    row[area->rowWidth] = r.J;
    // The stored row keeps J but not I, so the frequency-weighted effect sums have to be taken
    // here and not in the process callback.
    if (plan.effects)
      for (int32_t j = 0; j < plan.p; j++) buf->effectSums[j] += r.I * row[j];
    buf->rowsFilled++;
    buf->writePos++;
  }
  if (buf->rowsFilled == 0) *status = -1;
  else buf->fillCount++;
}

// Adds the rows to the buffer's own crossproducts, so calls on different buffers share no
// accumulator and need no lock.
int32_t ProcessBufferCallback(void* word) {
  OskThreadBuffer* buf = static_cast<OskThreadBuffer*>(word);
  const int32_t P = buf->area->rowWidth, stride = P + 1;
  for (int64_t i = 0; i < buf->rowsFilled; i++) {
    const double* row = buf->rowBuffer + i * stride;
    zscp(row, P, buf->crossproducts, row[P]);
  }
  buf->rowsFilled = 0;
  return 0;
}

// Destroying a pool takes the buffer's accumulators and rows with it, so the sums must be merged
// before this call. The pointers are cleared because the records outlive the pass, and a later
// pass creates a pool only where r.pool is null.
void releaseBuffers(OskThreadArea* area) {
  for (int32_t i = 0; i < area->bufferCount; i++) {
    OskThreadBuffer& r = area->bufferRecords[i];
    if (r.pool) {
      HKPool* pool = static_cast<HKPool*>(r.pool);
      pool->ops->destroy(pool);
    }
    r.pool = nullptr;
    r.rowBuffer = r.crossproducts = r.contSums = r.effectSums = nullptr;
  }
}

// The result is scaled by the caller as kilobytes: kb * 512 is half of the amount in bytes, kb *
// 256 a quarter. A failed query or a count that is not positive falls back to 1 << 20, or 1 GiB.
int64_t availableBytes() {
  int64_t kb = 0;
  if (wmrlmem(&kb, 0, 0) != 0 || kb <= 0) kb = 1 << 20;
  return kb;
}

// 0 when the threaded pass ran; 1 when the sequential pass is to run instead.
int32_t threadedPass(PassPlan& plan, PassTotals& t) {
  OskContext* b = plan.b;
  OskThreadArea* area = static_cast<OskThreadArea*>(b->performance);
  if (!area || area->bufferCount <= 0 || !plan.cross) return 1;
  LevelizeHandle* h = plan.h;
  // The observation count only sizes the buffers; the reader's end of data ends the pass.
  // A count of an earlier pass, or the writer's observations read
  // (statistic 3), else a reading pass.
  double n = stateOf(b)->passCounts.recordsRead;
  if (!(n > 0)) n = b->stores->fitStats->stats[2];
  if (qorIsMissing(n) || !(n > 0)) {
    n = 0;
    if (h->iterInit) h->iterInit(h);
    while (h->iterNext && h->iterNext(h)) n++;
  }
  const int64_t kb = availableBytes();
  const int64_t accBudget = area->accumulatorBudget > 0 ? area->accumulatorBudget : kb * 512;
  const int64_t P = plan.P;
  // Each buffer needs a full set of accumulators. For P = 100 the triangle alone takes 8 * 100 *
  // 101 / 2 = 40400 bytes, times the buffer count. The comparison runs in doubles to keep the
  // product from overflowing, and comes before the pools are created, so this return has nothing
  // to release.
  const int64_t accBytes = 8 * P * (P + 1) / 2 + (plan.cont ? 16 * (int64_t)plan.q : 0) + (plan.effects ? 8 * (int64_t)plan.p : 0);
  if ((double)area->bufferCount * (double)accBytes > (double)accBudget) return 1;
  const uint32_t options[3] = {0, 0, 0};
  bool failed = false;
  for (int32_t i = 0; i < area->bufferCount && !failed; i++) {
    OskThreadBuffer& r = area->bufferRecords[i];
    r.freqUsed = r.contWeight = r.contNmCount = r.freqRead = r.rowsUsed = 0;
    r.rowsFilled = r.writePos = 0;
    r.fillCount = 0;
    r.area = area;
    r.context = b;
    if (!r.pool) r.pool = Exported_HKHandle ? hkPoolCreate(Exported_HKHandle, options, 0, nullptr) : nullptr;
    HKPool* pool = static_cast<HKPool*>(r.pool);
    if (!pool) {
      failed = true;
      break;
    }
    r.crossproducts = static_cast<double*>(pool->ops->allocate(pool, 8 * P * (P + 1) / 2, 0x80000000u));
    r.contSums = static_cast<double*>(pool->ops->allocate(pool, 16 * (int64_t)(plan.q + 1), 0x80000000u));
    r.effectSums = static_cast<double*>(pool->ops->allocate(pool, 8 * (int64_t)(plan.p + 1), 0x80000000u));
    failed = !r.crossproducts || !r.contSums || !r.effectSums;
  }
  const int64_t rowBytes = 8 * (P + 1);  // each row carries its weight
  area->rowWidth = (int32_t)P;
  area->rowBytes = rowBytes;
  area->rowsConsumed = 0;
  area->ended = 0;
  const int64_t budget = area->budgetBytes > 0 ? area->budgetBytes : kb * 256;
  const int64_t nb = area->bufferCount;
  int64_t R;
  if (area->bufferRows >= 1) {
    R = area->bufferRows;
    if ((double)R * rowBytes * nb > (double)budget) R = budget / (rowBytes * nb);
    R = std::max<int64_t>(R, 1);
  } else {
    // S lets each buffer be filled about twice below 200000 records and about four times from
    // there on: n = 100000 with 4 buffers gives 12500 rows. T holds all row buffers together to a
    // fifth of the budget. The smaller of the two wins, but not below 20.
    const int64_t S = n < 200000 ? (int64_t)(n / (2.0 * nb)) : (int64_t)(n / (4.0 * nb));
    const int64_t T = budget / (5 * rowBytes * nb);
    R = std::max<int64_t>(20, std::min(S, T));
  }
  // The lower limits of 1 and 20 rows can still exceed the budget; the sequential pass then takes
  // over.
  if ((double)nb * rowBytes * R > (double)budget) failed = true;
  for (int32_t i = 0; i < area->bufferCount && !failed; i++) {
    OskThreadBuffer& r = area->bufferRecords[i];
    HKPool* pool = static_cast<HKPool*>(r.pool);
    r.rowBuffer = static_cast<double*>(pool->ops->allocate(pool, rowBytes * R, 0));
    r.rowCapacity = R;
    failed = !r.rowBuffer;
  }
  if (failed) {
    releaseBuffers(area);
    return 1;
  }
  area->handle = h;
  area->bordered = plan.bordered ? 1 : 0;
  // The plan lives in the caller's frame, so this pointer is good only while the job runs and is
  // cleared right after it.
  area->plan = &plan;
  if (h->iterInit) h->iterInit(h);
  ZcthreadJob job;
  std::memset(&job, 0, sizeof job);
  job.bufferCount = area->bufferCount;
  job.buffers = reinterpret_cast<void**>(area->buffers);
  job.fill = FillBufferCallback;
  job.process = ProcessBufferCallback;
  const int32_t rc = zcthread(&job);
  area->plan = nullptr;
  area->handle = nullptr;
  if (rc == ZCT_OK) {
    for (int32_t i = 0; i < area->bufferCount; i++) {
      OskThreadBuffer& r = area->bufferRecords[i];
      // A buffer whose fills met only unusable records has a fillCount of 0 yet holds read counts
      // and perhaps covariate sums, so both values are tested.
      if (r.fillCount <= 0 && r.freqRead == 0) continue;
      t.freqUsed += r.freqUsed;
      t.contWeight += r.contWeight;
      t.contNmCount += r.contNmCount;
      t.freqRead += r.freqRead;
      t.rowsUsed += r.rowsUsed;
      for (int64_t k = 0; k < P * (P + 1) / 2; k++) plan.S[k] += r.crossproducts[k];
      if (plan.cont)
        for (int32_t k = 0; k < 2 * plan.q; k++) plan.contSums[k] += r.contSums[k];
      if (plan.effects)
        for (int32_t k = 0; k < plan.p; k++) plan.effectSums[k] += r.effectSums[k];
    }
    t.recordsRead = (double)area->rowsConsumed;
  }
  releaseBuffers(area);
  // Sums are merged only under ZCT_OK, so a refused job has added nothing to the plan and the data
  // can be read again sequentially.
  if (rc == ZCT_REFUSED) return 1;
  if (rc >= ZCT_PROCESS_FAILED) {
    xpmlog(174, rc);
    xexit(QOR_RC_ERROR, 0);
  }
  return 0;
}

}  // namespace

// Points into the model state, so a later pass overwrites the counts; null when there is no model
// state yet.
const OskPassCounts* oskLastPassCounts(OskContext* b) {
  OskModelState* ms = stateOf(b);
  return ms ? &ms->passCounts : nullptr;
}

int32_t ReadFromData(OskContext* b, int32_t kind) {
  LevelizeHandle* h = static_cast<LevelizeHandle*>(b->stores->model);
  if (!h || !h->source || !h->source->dataSet) return OSK_NO_OBJECT;
  OskModelState* ms = stateOf(b);
  LevelizeModel* m = h->model;
  const int32_t saved = h->callerWord;
  h->callerWord = 1;
  PassPlan plan;
  std::memset(&plan, 0, sizeof plan);
  plan.b = b;
  plan.h = h;
  plan.p = m->columnCount;
  plan.q = m->contCount;
  const int64_t p = plan.p;
  // What the pass registers belongs to the registry: the object pool, never
  // the statement pool, and never a slot that may hold a caller's array.
  MemPool* objects = static_cast<MemPool*>(b->objectPool);
  if (kind == 8) {
    ms->xpxBordered = static_cast<double*>(oskAlloc(b, objects, 8 * (p + 1) * (p + 2) / 2, 8198));
    std::memset(ms->xpxBordered, 0, 8 * (size_t)((p + 1) * (p + 2) / 2));
    plan.S = ms->xpxBordered;
    plan.P = plan.p + 1;
    plan.bordered = plan.cross = true;
  } else if (kind == 7) {
    ms->xpx = static_cast<double*>(oskAlloc(b, objects, 8 * (p + 1) * (p + 2) / 2, 8198));
    std::memset(ms->xpx, 0, 8 * (size_t)(p * (p + 1) / 2));
    plan.S = ms->xpx;
    plan.P = plan.p;
    plan.cross = true;
  }
  const bool means = plan.cross || kind == 13 || kind == 14 || kind == 15;
  // A crossproduct pass also gathers the means that cannot be had elsewhere, which saves a second
  // read of the data. These zlmload calls pass 0 for allowData, which keeps them from coming back
  // into this function.
  if (means && plan.q > 0 && (kind == 14 || kind == 15 || zlmload(b, 14, 0) != 0 || zlmload(b, 15, 0) != 0)) {
    plan.cont = true;
    plan.contSums = static_cast<double*>(oskAlloc(b, ms->pool, 16 * (int64_t)plan.q, 8198));
    ms->contMeans = static_cast<double*>(oskAlloc(b, objects, 8 * (int64_t)plan.q, 8198));
    ms->contMeans2 = static_cast<double*>(oskAlloc(b, objects, 8 * (int64_t)plan.q, 8198));
  }
  if (means && m->effectCount > 0 && (kind == 13 || zlmload(b, 13, 0) != 0)) {
    plan.effects = true;
    plan.effectSums = static_cast<double*>(oskAlloc(b, ms->pool, 8 * (p + 1), 8198));
    ms->effectMeans = static_cast<double*>(oskAlloc(b, objects, 8 * (int64_t)m->effectCount, 8198));
  }
  plan.y = static_cast<double*>(oskAlloc(b, ms->pool, 8 * (int64_t)(h->responseCount > 0 ? h->responseCount : 1), 8198));
  PassTotals t;
  if (threadedPass(plan, t) != 0) {
    t = PassTotals();
    if (plan.S) std::memset(plan.S, 0, 8 * (size_t)((int64_t)plan.P * (plan.P + 1) / 2));
    if (plan.contSums) std::memset(plan.contSums, 0, 16 * (size_t)plan.q);
    if (plan.effectSums) std::memset(plan.effectSums, 0, 8 * (size_t)(p + 1));
    sequentialPass(plan, t);
  }
  if (plan.cont) {
    for (int32_t k = 0; k < plan.q; k++) {
      // Values 1 and 4 with weights 1 and 2 and no frequency give contMeans = 9 / 3 = 3 and
      // contMeans2 = 5 / 2 = 2.5. Without a contributing record the mean is missing.
      ms->contMeans[k] = t.contWeight > 0 ? plan.contSums[k] / t.contWeight : qorMissing();
      ms->contMeans2[k] = t.contNmCount > 0 ? plan.contSums[plan.q + k] / t.contNmCount : qorMissing();
    }
  }
  if (plan.effects) {
    if (t.freqUsed > 0) zlevEfMeans(h, plan.effectSums, ms->effectMeans, nullptr, 1.0 / t.freqUsed);
    else vzfdl(ms->effectMeans, m->effectCount, qorMissing());
  }
  ms->passCounts.recordsRead = t.recordsRead;
  ms->passCounts.rowsUsed = t.rowsUsed;
  ms->passCounts.freqRead = t.freqRead;
  ms->passCounts.freqUsed = t.freqUsed;
  if (plan.cross) zoskreg(b, kind, plan.S, 'L');
  if (plan.cont) {
    zoskreg(b, 14, ms->contMeans, 'L');
    zoskreg(b, 15, ms->contMeans2, 'L');
    // zlmload marks the kind it was asked for; means gathered along the way are marked here so
    // that they are not sought again.
    ms->loaded[14] = ms->loaded[15] = 1;
  }
  if (plan.effects) {
    zoskreg(b, 13, ms->effectMeans, 'L');
    ms->loaded[13] = 1;
  }
  if (plan.contSums) vmfree_handler(ms->pool, plan.contSums, -1, 4);
  if (plan.effectSums) vmfree_handler(ms->pool, plan.effectSums, -1, 4);
  h->callerWord = saved;
  return 0;
}

// Fills the effect means without design rows. An effect gets 1 unless it consists of a single
// continuous variable and no class variable, in which case it gets that variable's
// frequency-weighted mean.
void ConstructEffectMeans(OskContext* b, OskModelState* ms, void*) {
  if (zlmload(b, 15, 0) != 0 && ms->levelizedModel && ms->levelizedModel->contCount > 0) return;
  const LevelizeModel* m = ms->levelizedModel;
  if (!m) return;
  ms->effectMeans = static_cast<double*>(oskAlloc(b, ms->pool, 8 * (int64_t)(m->effectCount > 0 ? m->effectCount : 1), 8198));
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& f = m->effects[e];
    ms->effectMeans[e] = 1.0;
    if (f.eftCount == 0 && f.classCount == 0 && f.contCount == 1 && f.contVars && ms->contMeans2)
      ms->effectMeans[e] = ms->contMeans2[f.contVars[0]];
  }
}
