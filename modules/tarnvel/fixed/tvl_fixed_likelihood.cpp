// The likelihood pass without random effects, sequential or with the outer
// products of the Hessian accumulated by worker threads. Only the calling
// thread loads observations and runs the program; each worker adds its
// slot's buffer into the slot's own accumulators, which the calling thread
// adds up after the pipeline.
#include "fixed/tvl_fixed_likelihood.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/tvl_stages.h"
#include "families/tvl_exec.h"
#include "loader/tvl_loader.h"
#include "parse/tvl_step.h"
#include "qor/distributions/elementary_functions.h"
#include "qor/hk_handle.h"
#include "qor/linalg/crossproduct_threads.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/gcb.h"
#include "records/tvl_subject_records.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

const double kTiny = 1e-13;
const double kHuge = 1.3407807929943e154;
const double kFloor = -1e20;

double item(const TvlDerivative* d, int32_t k) {
  if (!d || !d->record.list || d->record.list->count <= k) return qorMissing();
  return *static_cast<const double*>(d->record.list->items[k]->value);
}
double cell(const double* c, double absent) { return c ? *c : absent; }
bool missing(double v) { return qorIsMissing(v); }

// The pass-wide settings.
struct Pass {
  TvlProcState* s;
  TvlParmBlock* pb;
  bool expected;
  int32_t level;
  int32_t rank;
  int32_t parms;
  double tol;
  double* x;          // the non-singular design values of the observation
};

// The program's values of the loaded observation.
struct Obs {
  int32_t code;
  TvlDistSummary* rec;
  int32_t scaleIndex;     // -1 when the scale is not estimated
  double y, w, f, mu, v, l, g1, g2, h11, h12, h22, d, t, scale;
};

bool scaleEstimated(const TvlProcState* s, const TvlDistSummary* r) {
  return r && r->scaleFlag && s->scaleOptimized && !r->scaleHeld;
}

// The record and scale of distribution code c.
void lookUp(Pass& P, Obs& o, int32_t c) {
  TvlProcState* s = P.s;
  const TvlDistTable* t = s->distTable;
  o.code = c;
  o.rec = nullptr;
  o.scaleIndex = -1;
  if (!t || c < 1 || c > TVL_DIST_CODES) return;
  const int32_t r = t->summaryOf[c - 1];
  o.rec = r >= 0 ? &t->summaries[r] : &t->summaries[0];
  const int32_t k = t->scaleParameterOf[c - 1];
  if (k >= 0 && scaleEstimated(s, o.rec)) o.scaleIndex = P.rank + k;
  const bool assignsVariance = s->userProgramFlags && s->userProgramFlags->assignsVariance;
  const double parm = k >= 0 && s->curParms ? s->curParms[P.rank + k] : 1.0;
  switch (c) {
    case 1: case 11: o.scale = assignsVariance ? s->scaleUnit : s->scaleUnit * parm; break;
    case 5: case 6: case 7: case 10: case 12: o.scale = parm; break;
    default: o.scale = 1; break;
  }
}

void readValues(Pass& P, Obs& o) {
  TvlProcState* s = P.s;
  o.y = cell(s->cellY, qorMissing());
  o.t = cell(s->cellT, 1);
  if (s->eventsTrials) o.y /= o.t;
  o.w = cell(s->cellW, 1);
  o.f = cell(s->cellF, 1);
  o.mu = cell(s->cellMu, qorMissing());
  o.l = cell(s->cellLogl, qorMissing());
  o.g1 = item(s->dLogl[0], 0);
  o.g2 = item(s->dLogl[0], 1);
  o.h11 = item(s->dLogl[1], 0);
  o.h12 = item(s->dLogl[1], 2);
  o.h22 = item(s->dLogl[1], 3);
  o.d = item(s->dMu[0], 0);
  if (s->cellVariance) {
    o.v = *s->cellVariance;
    if (!missing(o.v) && std::fabs(o.v) <= 1.491668147e-154) o.v = 2 * P.tol;
  } else {
    switch (o.code) {
      case 2: o.v = o.mu; break;
      case 3: case 4: o.v = o.mu * (1 - o.mu); break;
      case 5: case 9: o.v = o.mu * o.mu; break;
      case 6: o.v = o.mu * o.mu * o.mu; break;
      case 8: o.v = o.mu + o.mu * o.mu; break;
      case 10: o.v = s->tDf / (s->tDf - 2); break;
      default: o.v = 1; break;
    }
  }
}

// Steps 2 to 4 of an observation: the checks, the Pearson and residual
// sums and the log likelihood. False on a failure.
bool addSums(Pass& P, Obs& o) {
  TvlProcState* s = P.s;
  TvlDistSummary* R = o.rec;
  if (missing(o.mu) || std::fabs(o.mu) > kHuge) return false;
  if (s->cellVariance && missing(o.v)) return false;
  const double r2 = (o.y - o.mu) * (o.y - o.mu);
  if (o.code == 7) {
    if (!missing(R->pearson)) {
      const double q = o.mu + o.mu * o.mu * o.scale / o.w;
      if (q < kTiny) R->pearson = qorMissing();
      else R->pearson += o.f * r2 / q;
    }
  } else if (o.code == 12) {
    if (o.mu > kTiny && o.mu < 1 - kTiny) R->pearson += o.f * r2 / (o.mu * (1 - o.mu) / (1 + o.scale / o.w));
  } else {
    R->pearson += o.w * o.f * r2 / o.v;
  }
  R->weightedSsr += o.w * o.f * r2;
  if (missing(o.l)) return false;
  if (s->fitCriterion && o.l <= kFloor) o.l = tvlc1(s, o.code, o.f, o.w, o.y, o.mu, kTiny);
  R->logLik += o.l;
  return true;
}

// The expected weight e of an observation; false when it cannot be formed.
bool expectedWeight(const Obs& o, double* e) {
  switch (o.code) {
    case 1: case 5: case 6: case 11: *e = o.w / (o.scale * o.v); return true;
    case 7:
      if (o.mu < kTiny || o.scale < kTiny) return false;
      *e = 1 / o.mu - o.scale / (o.w + o.mu * o.scale);
      return true;
    default: *e = o.w / o.v; return true;
  }
}

int64_t rowStart(int64_t k) { return k * (k + 1) / 2; }

// Adds c times the design values to row k (columns before the rank) of a
// packed matrix.
void addRow(double* H, int64_t k, const double* x, int32_t rank, double c) {
  double* row = H + rowStart(k);
  for (int32_t j = 0; j < rank; j++) row[j] += c * x[j];
}

// The beta rule's outer-product factor and scale cross factor; false when a
// trigamma value fails.
bool betaTerms(const Obs& o, double* outer, double* cross) {
  const double z = o.scale / o.w;
  int32_t e1 = 0, e2 = 0;
  const double p1 = ztigama(&e1, o.mu * z), p2 = ztigama(&e2, (1 - o.mu) * z);
  if (e1 || e2) return false;
  *outer = o.f * o.scale * z * (p1 + p2) * o.d * o.d;
  *cross = o.f * o.d * z * (p2 * (1 - o.mu) - p1 * o.mu);
  return true;
}

// Steps 5 to 7: the gradient and Hessian terms. sequential: the observed
// Hessian skips terms of |h11| not above the tolerance.
bool addDerivatives(Pass& P, Obs& o, double* g, double* H, bool sequential) {
  TvlProcState* s = P.s;
  const double u = s->scaleUnit;
  if (P.level < 2) return true;
  if (missing(o.g1)) return false;
  for (int32_t j = 0; j < P.rank; j++) g[j] += o.g1 * P.x[j];
  if (o.scaleIndex >= 0) {
    if (missing(o.g2)) return false;
    g[o.scaleIndex] += u * o.g2;
  }
  if (P.level < 3) return true;
  const int64_t k = o.scaleIndex;
  if (!P.expected) {
    if (missing(o.h11)) return false;
    if (!sequential || std::fabs(o.h11) > P.tol) zscp(P.x, P.rank, H, -o.h11);
    if (k >= 0) {
      if (missing(o.h12)) return false;
      addRow(H, k, P.x, P.rank, -u * o.h12);
      if (missing(o.h22)) return false;
      H[rowStart(k) + k] -= o.h22 * u * u;
    }
    return true;
  }
  if (missing(o.v) || o.v < 0 || missing(o.d)) return false;
  if (o.code == 12) {
    double outer = 0, cross = 0;
    if (!betaTerms(o, &outer, &cross)) return false;
    zscp(P.x, P.rank, H, outer);
    if (k >= 0) addRow(H, k, P.x, P.rank, -u * cross);
  } else {
    double e = 0;
    if (!expectedWeight(o, &e)) return false;
    zscp(P.x, P.rank, H, o.f * e * o.d * o.d);
  }
  if (k >= 0) {
    if (missing(o.h22)) return false;
    H[rowStart(k) + k] -= o.h22 * u * u;
  }
  return true;
}

void packRow(Pass& P) {
  const TvlProcState* s = P.s;
  for (int64_t j = 0, r = 0; j < s->xColumns; j++)
    if (!s->pivotFlags || s->pivotFlags[j] == '1') P.x[r++] = s->subjX[j];
}

int32_t failed(TvlProcState* s, int32_t level) {
  if (s->parmBlock) s->parmBlock->objective = kHuge;
  return level >= 3 ? 14 : level == 2 ? 13 : 12;
}

int32_t observationCode(const TvlProcState* s) { return s->distCode == 15 ? s->obsDistCode : s->distCode; }

// The sequential pass: 0, or 1 on a failed observation.
int32_t sequentialPass(Pass& P) {
  TvlProcState* s = P.s;
  Obs o;
  std::memset(&o, 0, sizeof o);
  for (int64_t r = 0; r < s->recordsWritten; r++) {
    s->obsIndex = r;
    if (tvlObsLoad(s, 0) != 0) return 1;
    const int32_t c = observationCode(s);
    // One distribution: its record and scale once; by observation, each time.
    if (r == 0 || s->byobsDistSymbol) lookUp(P, o, c);
    if (c == 14) {
      const double y = cell(s->cellY, -1);
      if (tvllikmi(s, (int32_t)y, P.level >= 3 ? P.pb->hessian : nullptr, cell(s->cellW, 1), cell(s->cellF, 1)) != 0)
        return 1;
      continue;
    }
    if (!o.rec) return 1;
    readValues(P, o);
    if (!addSums(P, o)) return 1;
    packRow(P);
    if (!addDerivatives(P, o, P.pb->gradient, P.pb->hessian, true)) return 1;
  }
  return 0;
}

// ---- The threaded pass

struct Job {
  Pass* pass;
  Obs first;  // the record and scale of the model's distribution
};

int64_t recordDoubles(const TvlLikeSlots* t, int32_t rank) {
  const int64_t e = t->scaleEstimated ? 1 : 0;
  return rank + 1 + e + 1 + 2 * e + (t->expected ? 7 : 0);
}

}  // namespace

namespace {
// The pass of the slots that are running (the calling thread's only).
Job* gJob = nullptr;

void FillKTLBuffer(void* buffer, int32_t* status) {
  TvlLikeSlot* slot = static_cast<TvlLikeSlot*>(buffer);
  TvlLikeSlots* t = slot->set;
  Job* J = gJob;
  Pass& P = *J->pass;
  TvlProcState* s = P.s;
  slot->records = 0;
  slot->cursor = slot->buffer;
  Obs o = J->first;
  *status = 0;
  bool placed = false;
  while (slot->records < slot->capacity && t->filled < s->recordsWritten) {
    s->obsIndex = t->filled++;
    if (tvlObsLoad(s, 0) != 0) {
      t->failed = 1;
      *status = 1;
      return;
    }
    readValues(P, o);
    if (!addSums(P, o) || missing(o.g1) || (t->scaleEstimated && missing(o.g2))) {
      t->failed = 1;
      *status = 1;
      return;
    }
    packRow(P);
    double* c = slot->cursor;
    std::memcpy(c, P.x, sizeof(double) * (size_t)P.rank);
    c += P.rank;
    *c++ = o.g1;
    if (t->scaleEstimated) *c++ = o.g2;
    *c++ = o.h11;
    if (t->scaleEstimated) {
      *c++ = o.h12;
      *c++ = o.h22;
    }
    if (t->expected) {
      if (missing(o.d) || missing(o.v) || o.v < 0) {
        t->failed = 1;
        *status = 1;
        return;
      }
      *c++ = o.d;
      *c++ = o.scale;
      *c++ = o.w;
      *c++ = o.f;
      *c++ = o.mu;
      *c++ = o.v;
      *c++ = o.t;
    } else if (missing(o.h11) || (t->scaleEstimated && (missing(o.h12) || missing(o.h22)))) {
      t->failed = 1;
      *status = 1;
      return;
    }
    slot->cursor = c;
    slot->records++;
    placed = true;
  }
  if (placed) slot->used++;
  if (t->filled >= s->recordsWritten) *status = -1;
}

int32_t ProcessKTLBuffer(void* buffer) {
  TvlLikeSlot* slot = static_cast<TvlLikeSlot*>(buffer);
  TvlLikeSlots* t = slot->set;
  const int32_t rank = t->rank;
  const int64_t width = recordDoubles(t, rank);
  const int32_t k = t->scaleIndex;
  const double u = slot->state->scaleUnit;
  double* g = slot->gradient;
  double* H = slot->hessian;
  for (int64_t i = 0; i < slot->records; i++) {
    const double* r = slot->buffer + i * width;
    const double* x = r;
    const double* v = r + rank;
    const double g1 = *v++;
    for (int32_t j = 0; j < rank; j++) g[j] += g1 * x[j];
    double g2 = 0, h12 = 0, h22 = 0;
    if (t->scaleEstimated) g2 = *v++;
    const double h11 = *v++;
    if (t->scaleEstimated) {
      h12 = *v++;
      h22 = *v++;
      g[k] += u * g2;
    }
    if (!t->expected) {
      zscp(x, rank, H, -h11);
      if (t->scaleEstimated) {
        addRow(H, k, x, rank, -u * h12);
        H[rowStart(k) + k] -= h22 * u * u;
      }
      continue;
    }
    Obs o;
    std::memset(&o, 0, sizeof o);
    o.code = slot->state->distCode;
    o.d = v[0];
    o.scale = v[1];
    o.w = v[2];
    o.f = v[3];
    o.mu = v[4];
    o.v = v[5];
    o.t = v[6];
    if (o.code == 12) {
      double outer = 0, cross = 0;
      if (!betaTerms(o, &outer, &cross)) return 1;
      zscp(x, rank, H, outer);
      if (t->scaleEstimated) addRow(H, k, x, rank, -u * cross);
    } else {
      double e = 0;
      if (!expectedWeight(o, &e)) return 1;
      zscp(x, rank, H, o.f * e * o.d * o.d);
    }
    if (t->scaleEstimated) H[rowStart(k) + k] -= h22 * u * u;
  }
  slot->records = 0;
  return 0;
}

int64_t availableKilobytes() {
  int64_t kb = 0;
  if (wmrlmem(&kb, 0, 0) != 0 || kb <= 0) kb = 1 << 20;
  return kb;
}

void* slotAllocate(TvlLikeSlot* slot, int64_t bytes, uint32_t flags) {
  return slot->pool ? slot->pool->ops->allocate(slot->pool, bytes, flags) : nullptr;
}

// 0 when the threaded pass ran (or an observation failed: *failure set);
// 1 when the sequential pass is to run instead.
int32_t threadedPass(Pass& P, int32_t* failure) {
  TvlProcState* s = P.s;
  TvlLikeSlots* t = tvlLikeSlots(s);
  *failure = 0;
  if (!t) return 1;
  Obs first;
  std::memset(&first, 0, sizeof first);
  lookUp(P, first, s->distCode);
  if (!first.rec) return 1;
  t->expected = P.expected ? 1 : 0;
  t->scaleEstimated = first.scaleIndex >= 0 ? 1 : 0;
  t->scaleIndex = first.scaleIndex;
  t->derivLevel = P.level;
  t->parmCount = P.parms;
  t->rank = P.rank;
  t->filled = 0;
  t->failed = 0;
  const uint32_t options[3] = {1, 0, 0};
  for (int32_t i = 0; i < t->count; i++) {
    TvlLikeSlot& r = t->slots[i];
    if (!r.pool && Exported_HKHandle) r.pool = hkPoolCreate(Exported_HKHandle, options, 0, nullptr);
    if (!r.pool) return 1;
  }
  // The accumulators: zeroed when present, taken when at most half of the
  // free memory suffices.
  const int64_t accLength = (int64_t)P.parms + (int64_t)P.parms * (P.parms + 1) / 2;
  if (t->accumulatorLength != accLength) {
    for (int32_t i = 0; i < t->count; i++) {
      TvlLikeSlot& r = t->slots[i];
      if (r.gradient) r.pool->ops->free(r.pool, r.gradient);
      r.gradient = r.hessian = nullptr;
    }
    t->accumulatorLength = accLength;
  }
  double need = 0;
  for (int32_t i = 0; i < t->count; i++) {
    TvlLikeSlot& r = t->slots[i];
    if (r.gradient) std::fill(r.gradient, r.gradient + accLength, 0.0);
    else need += 8.0 * (double)accLength;
  }
  const int64_t kb = availableKilobytes();
  if (need / 512 > (double)kb) return 1;
  for (int32_t i = 0; i < t->count; i++) {
    TvlLikeSlot& r = t->slots[i];
    if (!r.gradient) r.gradient = static_cast<double*>(slotAllocate(&r, 8 * accLength, HK_ALLOC_ZERO));
    if (!r.gradient) return 1;
    r.hessian = r.gradient + P.parms;
  }
  // The buffers.
  const int64_t S = 8 * recordDoubles(t, P.rank);
  if (t->buffersReady) {
    for (int32_t i = 0; i < t->count; i++) {
      TvlLikeSlot& r = t->slots[i];
      r.records = 0;
      r.used = 0;
      if (S > t->allocatedRecordSize && r.buffer) {
        r.pool->ops->free(r.pool, r.buffer);
        r.buffer = nullptr;
      }
    }
  }
  t->recordSize = S;
  const double A = 1024.0 * (double)kb;
  const double F = (A - (double)S * t->count) / 4;
  int64_t n;
  const int64_t slots = t->count;
  if (t->requestedRecords > 0) {
    n = t->requestedRecords;
    if ((double)slots * S * n > F) n = (int64_t)std::floor(F / ((double)S * slots));
  } else {
    const int64_t obs = s->recordsWritten;
    n = obs < 200000 ? obs / (2 * slots) : obs / (4 * slots);
    n = std::min<int64_t>(n, (int64_t)std::floor(F / (5.0 * S * slots)));
    n = std::max<int64_t>(n, 20);
  }
  n = std::max<int64_t>(n, 1);
  if ((double)slots * S * n > F) return 1;
  for (int32_t i = 0; i < t->count; i++) {
    TvlLikeSlot& r = t->slots[i];
    if (r.buffer && r.capacity < n) {
      r.pool->ops->free(r.pool, r.buffer);
      r.buffer = nullptr;
    }
    if (!r.buffer) r.buffer = static_cast<double*>(slotAllocate(&r, S * n, 0));
    if (!r.buffer) return 1;
    r.capacity = n;
    r.records = 0;
    r.used = 0;
  }
  t->allocatedRecordSize = std::max(t->allocatedRecordSize, S);
  t->buffersReady = 1;
  Job J{&P, first};
  gJob = &J;
  const int32_t rc = tvlRunSlots(s, t, FillKTLBuffer, ProcessKTLBuffer, 54);
  gJob = nullptr;
  if (rc != 0 || t->failed) {
    *failure = 1;
    return 0;
  }
  for (int32_t i = 0; i < t->count; i++) {
    TvlLikeSlot& r = t->slots[i];
    if (r.used <= 0) continue;
    zvxy111(P.pb->gradient, P.pb->gradient, r.gradient, P.parms);
    zvxy111(P.pb->hessian, P.pb->hessian, r.hessian, P.parms * (P.parms + 1) / 2);
  }
  return 0;
}

}  // namespace

TvlLikeSlots* tvlLikeSlots(TvlProcState* s) {
  if (s->likeSlots) return s->likeSlots;
  const TvlThreadBuffers* threads = s->threads;
  if (!threads || threads->count <= 1) return nullptr;
  // Step memory: the slots and their pools serve every BY group.
  TvlLikeSlots* t = tvlNew<TvlLikeSlots>();
  TvlLikeSlot* slots = tvlNew<TvlLikeSlot>(threads->count);
  void** buffers = tvlNew<void*>(threads->count);
  t->count = threads->count;
  t->slots = slots;
  t->jobBuffers = buffers;
  t->requestedRecords = s->bufferSize > 0 ? s->bufferSize : 0;
  for (int32_t i = 0; i < t->count; i++) {
    slots[i].set = t;
    slots[i].state = s;
    buffers[i] = &slots[i];
  }
  s->likeSlots = t;
  return t;
}

int32_t tvlRunSlots(TvlProcState* s, TvlLikeSlots* t, void (*fill)(void*, int32_t*), int32_t (*process)(void*),
                    int32_t lastFatal) {
  ZcthreadJob job;
  tvlthri(s, &job, 0);
  job.bufferCount = t->count;
  job.buffers = t->jobBuffers;
  job.fill = fill;
  job.process = process;
  const int32_t rc = zcthread(&job);
  if (s->subjectInfo) s->subjectInfo->processingIndex = s->subjectInfo->savedProcessingIndex;
  if (rc >= 43 && rc <= lastFatal) {
    xpmlog(174, rc);
    tvlLikeSlotsRelease(s);
    xexit(QOR_RC_ERROR, 0);
  }
  return rc;
}

void tvlLikeSlotsRelease(TvlProcState* s) {
  TvlLikeSlots* t = s->likeSlots;
  if (!t) return;
  for (int32_t i = 0; i < t->count; i++) {
    TvlLikeSlot& r = t->slots[i];
    if (r.pool) r.pool->ops->destroy(r.pool);
    r.pool = nullptr;
    r.buffer = r.cursor = r.hessian = r.gradient = nullptr;
    r.capacity = r.records = 0;
  }
  t->buffersReady = 0;
  t->accumulatorLength = 0;
  t->allocatedRecordSize = 0;
}

extern "C" int32_t tvlliki(TvlProcState* s) {
  TvlParmBlock* pb = s->parmBlock;
  const int32_t level = s->fitDerivLevel;
  if (!pb) return failed(s, level);
  const TvlUserProgramFlags* prog = s->userProgramFlags;
  Pass P;
  P.s = s;
  P.pb = pb;
  P.level = level;
  P.rank = s->rank;
  P.parms = pb->parmCount;
  P.tol = s->singular;
  P.expected = s->expectedHessian ||
               (prog && prog->assignsVariance && !prog->assignsLogl && s->method != TVL_METHOD_LAPLACE &&
                s->method != TVL_METHOD_QUAD);
  P.x = static_cast<double*>(vmalcp_handler(qorGcb()->sessionPool, 8 * (int64_t)(P.rank + 1), 0x3004));
  if (!P.x) return failed(s, level);
  const int16_t savedMode = s->obsLoadMode, savedSeq = s->seqFileLoad;
  s->obsLoadMode = 1;
  s->seqFileLoad = 0;
  tvlLoadPassBegin(s);
  int32_t failure = 0;
  const bool threaded = level == 3 && s->threads && s->threads->count > 1 && s->distCode != 14 && !s->byobsDistSymbol;
  if (!threaded || threadedPass(P, &failure) != 0) failure = sequentialPass(P);
  tvlLoadPassEnd(s);
  s->obsLoadMode = savedMode;
  s->seqFileLoad = savedSeq;
  vmfree_handler(qorGcb()->sessionPool, P.x, -1, 4);
  return failure ? failed(s, level) : 0;
}
