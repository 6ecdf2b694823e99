// The model-object loader: makes one object kind available to the
// statements from the registry, the stores, the posterior sample, a
// derivation from other objects, or a pass over the data.
#include <cmath>
#include <cstring>

#include "core/osk_service.h"
#include "qor/effects/levelize_fit.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/runtime/numeric_buffers.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"

namespace {

OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

double sweepTolerance(OskContext* b) { return b->stores->tolerances[6]; }

void markLoaded(OskModelState* ms, int32_t kind) {
  ms->loaded[kind] = 1;
  // A negative index stands for a kind without an availability mark; then just the loaded flag is
  // set.
  const int32_t mark = oskMarkOfKind(kind);
  if (ms->available && mark >= 0) ms->available[mark] = 1;
}

// The registry entry of the kind when it holds the expected count.
OskObjectEntry* registered(OskContext* b, int32_t kind, int64_t expected) {
  // An entry of another size counts as absent, so callers can index the payload by the expected
  // count. Kind 11 is a character pattern held in bytes, while the other kinds use data.
  OskObjectEntry* e = oskEntryOf(b, kind);
  if (!e || e->count != expected) return nullptr;
  if (kind == 11 ? !e->bytes : !e->data) return nullptr;
  return e;
}

// Sends one request to the store service; this loader uses op 3 to query and op 2 to read. Without
// a service the result is 1, which callers take as failure. out receives the block as the service
// left it, and so carries the answer to a query.
int32_t storeCall(OskContext* b, int32_t op, int32_t kind, int64_t count, void* data, OskParmBlock* out) {
  OskParmBlock block;
  std::memset(&block, 0, sizeof block);
  block.op = op;
  block.kind = kind;
  block.count = count;
  block.width = kind == 11 ? 1 : 8;
  block.data = data;
  const int32_t rc = b->ops && b->ops->oskDoParmBlock ? b->ops->oskDoParmBlock(b, &block) : 1;
  if (out) *out = block;
  return rc;
}

// Query then read; true when the object came (or, probing, could come).
bool queryThenRead(OskContext* b, int32_t kind, int64_t expected, double** slot, bool readInProbe) {
  if (!b->currentStore) return false;
  OskModelState* ms = stateOf(b);
  OskParmBlock q;
  storeCall(b, 3, kind, 0, nullptr, &q);
  // Sizes are compared before the read, so a stored object of other dimensions is not read into
  // the slot.
  if (!q.present || q.count != expected) return false;
  if (ms->probe && !readInProbe) return true;
  if (storeCall(b, 2, kind, expected, *slot, nullptr) != 0) return false;
  if (OskObjectEntry* e = oskEntryOf(b, kind)) *slot = e->data;
  return true;
}

// Unlike queryThenRead this makes one request and does not look at the reported size. Success
// rests on the return code and, with needEntry, on a registry entry being there afterwards. A
// probe sends the query in place of the read.
bool singleCall(OskContext* b, int32_t kind, int64_t expected, double** slot, bool needEntry) {
  if (!b->currentStore) return false;
  OskModelState* ms = stateOf(b);
  if (storeCall(b, ms->probe ? 3 : 2, kind, expected, *slot, nullptr) != 0) return false;
  OskObjectEntry* e = oskEntryOf(b, kind);
  if (needEntry && !e) return false;
  if (e) *slot = e->data;
  return true;
}

double* statementArray(OskContext* b, int64_t n) {
  return static_cast<double*>(oskAlloc(b, stateOf(b)->pool, 8 * (n > 0 ? n : 1), 8198));
}

// A payload the loader registers as the registry's own: it lives in the
// object pool, which outlasts the statement pool, and never in a slot that may
// still hold a caller's array.
double* objectArray(OskContext* b, int64_t n) {
  return static_cast<double*>(oskAlloc(b, static_cast<MemPool*>(b->objectPool), 8 * (n > 0 ? n : 1), 8198));
}

void registerOwned(OskContext* b, int32_t kind, double* data) {
  zoskreg(b, kind, data, 'L');
}

bool fromRegistry(OskContext* b, int32_t kind, int64_t expected, double** slot) {
  if (OskObjectEntry* e = registered(b, kind, expected)) {
    *slot = e->data;
    return true;
  }
  return false;
}

// Takes the Hermite form from the registry, then the store, and otherwise sweeps a copy of X'X or,
// failing that, of the Hessian. The sweep also yields the pivots and the sweep pattern, and from
// X'X the inverse, so one call can supply kinds 9, 11 and 16.
bool loadHermite(OskContext* b, int32_t allowData) {
  OskModelState* ms = stateOf(b);
  const int64_t p = ms->parameterCount;
  LevelizeModel* m = ms->levelizedModel;
  if (!ms->probe && !oskHermite(ms)->pivots) {
    oskHermite(ms)->model = m;
    oskHermite(ms)->pivots = static_cast<int32_t*>(oskAlloc(b, ms->pool, 4 * (p > 0 ? p : 1), 8198));
    oskHermite(ms)->tolerance = b->stores->tolerances[9];
  }
  if (OskObjectEntry* e = registered(b, 9, p * p)) {
    oskHermite(ms)->matrix = e->data;
    return true;
  }
  if (queryThenRead(b, 9, p * p, &oskHermite(ms)->matrix, false)) return true;
  // Distribution 11 bars a data pass for X'X, so when X'X is not at hand the Hessian is tried.
  const bool haveXpx = zlmload(b, 7, b->distribution == 11 ? 0 : allowData) == 0;
  const bool haveHessian = !haveXpx && zlmload(b, 22, 0) == 0;
  if (!haveXpx && !haveHessian) return false;
  if (ms->probe) {
    ms->loaded[11] = 1;
    return true;
  }
  oskHermite(ms)->matrix = objectArray(b, p * p);
  const double* from = haveXpx ? ms->xpx : ms->hessian;
  const int64_t np = p * (p + 1) / 2;
  // The swept copy of X'X is kept as the inverse if kind 16 is not loaded yet. It is then
  // registered and must come from the object pool; otherwise it is scratch from the statement pool
  // and freed below.
  const bool keepInverse = haveXpx && !ms->loaded[16];
  double* copy = keepInverse ? objectArray(b, np) : static_cast<double*>(oskAlloc(b, ms->pool, 8 * (np > 0 ? np : 1), 8196));
  std::memcpy(copy, from, 8 * (size_t)np);
  char* status = oskSummary(ms)->sweepStatus;
  std::memset(status, '0', (size_t)p);
  double* d = static_cast<double*>(oskAlloc(b, ms->pool, 8 * (p > 0 ? p : 1), 8196));
  double* work = static_cast<double*>(oskAlloc(b, ms->pool, 8 * (p > 0 ? p : 1), 8196));
  // The diagonal is saved first because each sweep changes the remaining diagonals, while the
  // singularity test is relative to the original values. Packed diagonal i sits at i(i+1)/2 + i,
  // which is element 5 for i = 2.
  for (int64_t i = 0; i < p; i++) d[i] = copy[i * (i + 1) / 2 + i];
  // The sweep gets the model through deps, so columnCount is set to the order of the matrix
  // meanwhile and put back afterwards.
  const int32_t savedColumns = m->columnCount;
  m->columnCount = (int32_t)p;
  SweepDependencies deps;
  deps.model = m;
  deps.H = oskHermite(ms)->matrix;
  deps.swept = oskHermite(ms)->pivots;
  deps.tolerance = oskHermite(ms)->tolerance;
  const double tol = sweepTolerance(b);
  for (int64_t i = 0; i < p; i++) {
    // With tol = 1e-8 a diagonal of 100 gives a threshold of 1e-6; a zero or negative diagonal
    // gets tol itself.
    const double t = d[i] > tol ? tol * d[i] : tol;
    oskHermite(ms)->pivots[i] = zlevswp(copy, (int32_t)i, (int32_t)p, status, work, &deps, t);
  }
  m->columnCount = savedColumns;
  vmfree_handler(ms->pool, d, -1, 4);
  vmfree_handler(ms->pool, work, -1, 4);
  if (keepInverse) {
    ms->xpxInverse = copy;
    markLoaded(ms, 16);
    registerOwned(b, 16, copy);
  } else {
    vmfree_handler(ms->pool, copy, -1, 4);
  }
  registerOwned(b, 9, oskHermite(ms)->matrix);
  markLoaded(ms, 11);
  return true;
}

// For a fixed linear model the covariance is the mean squared error times the inverse of X'X;
// otherwise it is the swept Hessian. A probe stops once the inputs prove obtainable and leaves
// ms->covariance alone.
bool deriveCovariance(OskContext* b, int32_t allowData) {
  OskModelState* ms = stateOf(b);
  const int64_t p = ms->parameterCount, np = p * (p + 1) / 2;
  if (!b->fixedLinearModel) {
    if (zlmload(b, 22, allowData) != 0) return false;
    if (ms->probe) return true;
    ms->covariance = objectArray(b, np);
    std::memcpy(ms->covariance, ms->hessian, 8 * (size_t)np);
    Sweep(ms->covariance, (int32_t)p, sweepTolerance(b));
    registerOwned(b, 6, ms->covariance);
    return true;
  }
  // Kind 12 reports success whatever the store answers, so the outcome is judged by the statistic,
  // which must be read after this call.
  zlmload(b, 12, allowData);
  const double mse = b->stores->fitStats->stats[1];
  if (qorIsMissing(mse)) {
    ms->noScale = 1;
    if (ms->probe) return true;
    ms->covariance = objectArray(b, np);
    registerOwned(b, 6, ms->covariance);
    return true;
  }
  ms->noScale = 0;
  if (zlmload(b, 16, allowData) != 0) return false;
  if (ms->probe) return true;
  ms->covariance = objectArray(b, np);
  for (int64_t i = 0; i < np; i++) ms->covariance[i] = ms->xpxInverse[i] * mse;
  registerOwned(b, 6, ms->covariance);
  return true;
}

}  // namespace

// Sweeps a packed lower triangle in place, leaving what the callers use as the inverse. A pivot
// that fails its test does not get status '1', and its row and column are set to zero.
void Sweep(double* A, int32_t p, double tolerance) {
  if (p <= 0) return;
  double* d = new double[(size_t)p];
  double* work = new double[(size_t)p];
  char* status = new char[(size_t)p];
  std::memset(status, '0', (size_t)p);
  for (int32_t i = 0; i < p; i++) d[i] = A[(int64_t)i * (i + 1) / 2 + i];
  for (int32_t i = 0; i < p; i++) {
    // Uses the diagonal saved before sweeping; a zero diagonal takes the bare tolerance so that
    // the threshold does not vanish.
    const double t = d[i] != 0.0 || qorIsMissing(d[i]) ? std::fabs(d[i]) * tolerance : tolerance;
    zsweep(A, i, p, status, work, t);
    if (status[i] != '1') {
      // With p = 3 and i = 1 this clears packed elements 1 and 2, and the next loop clears element
      // 4.
      for (int32_t j = 0; j <= i; j++) A[(int64_t)i * (i + 1) / 2 + j] = 0.0;
      for (int32_t j = i + 1; j < p; j++) A[(int64_t)j * (j + 1) / 2 + i] = 0.0;
    }
  }
  delete[] d;
  delete[] work;
  delete[] status;
}

// Accumulates the posterior sample in one run through sampleFetch. It returns nothing: zlmload
// reads the outcome from the loaded flags, which stay unset when too few draws were kept. A
// request for kind 6 also supplies kind 3 if that is not loaded yet.
void GetStatByCallBack(OskContext* b, int32_t kind) {
  OskModelState* ms = stateOf(b);
  if (ms->loaded[6] || (kind == 3 && ms->loaded[3])) return;
  const int64_t p = ms->parameterCount, np = p * (p + 1) / 2;
  OskStores* st = b->stores;
  double* buffer = statementArray(b, p);
  double* cross = nullptr;
  if (kind == 6) {
    cross = objectArray(b, np);
    ms->covariance = cross;
  }
  const bool haveParms = ms->loaded[3] != 0;
  double* sum = haveParms ? nullptr : objectArray(b, p);
  if (!haveParms) ms->estimates = sum;
  int64_t n = 0;
  // i numbers the draws fetched and n the draws kept; one that wzmisn flags enters neither the
  // sums nor n.
  for (int64_t i = 0; st->sampleFetch(st->callbackData, i, buffer); i++) {
    if (wzmisn(buffer, (int32_t)p)) continue;
    n++;
    if (cross) zscp(buffer, (int32_t)p, cross, 1.0);
    if (sum)
      for (int64_t j = 0; j < p; j++) sum[j] += buffer[j];
  }
  if (n > 0) {
    if (!haveParms) {
      // Centres the raw products: draws 1 and 3 have sum 4 and product sum 10, and 10 - 16 / 2 =
      // 2. This must come before the next loop, which turns the sums into means.
      if (cross)
        for (int64_t i = 0; i < p; i++)
          for (int64_t j = 0; j <= i; j++) cross[i * (i + 1) / 2 + j] -= sum[i] * sum[j] / (double)n;
      for (int64_t j = 0; j < p; j++) sum[j] /= (double)n;
      markLoaded(ms, 3);
      registerOwned(b, 3, sum);
    } else if (cross) {
      const double* mm = ms->estimates;
      for (int64_t i = 0; i < p; i++)
        for (int64_t j = 0; j <= i; j++) cross[i * (i + 1) / 2 + j] -= (double)n * mm[i] * mm[j];
    }
  }
  if (cross) {
    if (n > 1) {
      for (int64_t i = 0; i < np; i++) cross[i] /= (double)n;
      markLoaded(ms, 6);
      registerOwned(b, 6, cross);
    } else {
      // Fewer than two kept draws give no covariance; clearing the pointer keeps the raw products
      // from being taken for one.
      ms->covariance = nullptr;
    }
  }
}

// Returns 0 when the object is available and OSK_NO_OBJECT otherwise. Most matrix kinds look in
// the registry, then the store, and then derive the object by calling back into this function for
// their inputs. A pass over the data needs allowData, which noDataPass overrides.
int32_t zlmload(OskContext* b, int32_t kind, int32_t allowData) {
  if (!b->modelState && zlmsetp(b, 0) != 0) return OSK_NO_OBJECT;
  OskModelState* ms = stateOf(b);
  // These kinds also give 0, so a return of 0 is no proof that an array was filled.
  if (kind < 3 || kind > 26 || kind == 4 || kind == 5 || kind == 10 || kind == 17 || kind == 19 || kind == 20 ||
      kind == 23)
    return 0;
  // A probe sets this flag too, so it can mean that the object is obtainable while its slot is
  // still unset.
  if (ms->loaded[kind]) return 0;
  if (b->noDataPass) allowData = 0;
  if (!ms->pool && GetDruMemory(b) != 0) return OSK_NO_OBJECT;
  b->currentStore = b->stores->inputStore ? b->stores->inputStore : b->stores->outputStore;
  const LevelizeModel* m = ms->levelizedModel;
  const int64_t p = ms->parameterCount, np = p * (p + 1) / 2;
  const bool probe = ms->probe != 0;
  bool ok = false;
  switch (kind) {
    case 3:
      ok = fromRegistry(b, 3, p, &ms->estimates) || singleCall(b, 3, p, &ms->estimates, false);
      if (!ok && b->stores->sampleFetch) {
        if (probe) ok = true;
        else GetStatByCallBack(b, 3);
      }
      break;
    case 6:
      ok = fromRegistry(b, 6, np, &ms->covariance) || singleCall(b, 6, np, &ms->covariance, false);
      if (!ok && b->stores->sampleFetch) {
        if (probe) ok = true;
        else GetStatByCallBack(b, 6);
      }
      if (!ok && !ms->loaded[6]) ok = deriveCovariance(b, allowData);
      break;
    case 7:
      ok = fromRegistry(b, 7, np, &ms->xpx);
      if (!ok && zlmload(b, 8, allowData) == 0 && ms->xpxBordered) {
        // The leading p(p+1)/2 elements of the bordered matrix are X'X.
        ms->xpx = ms->xpxBordered;
        const OskObjectEntry* e8 = oskEntryOf(b, 8);
        // Kinds 7 and 8 now share one array. Kind 7 is registered as owned only if the entry of
        // kind 8 is, so a caller's array is not taken over through the second entry.
        zoskreg(b, 7, ms->xpx, e8 && e8->owned ? 'L' : 0);
        ok = true;
      }
      if (!ok) ok = queryThenRead(b, 7, np, &ms->xpx, false);
      if (!ok && allowData) ok = probe || ReadFromData(b, 7) == 0;
      break;
    case 8:
      ok = fromRegistry(b, 8, (p + 1) * (p + 2) / 2, &ms->xpxBordered) ||
           queryThenRead(b, 8, (p + 1) * (p + 2) / 2, &ms->xpxBordered, true);
      if (!ok && allowData) ok = ReadFromData(b, 8) == 0;
      break;
    case 9:
      ok = loadHermite(b, allowData);
      break;
    case 11: {
      char* status = oskSummary(ms)->sweepStatus;
      std::memset(status, '0', (size_t)p);
      if (OskObjectEntry* e = registered(b, 11, p)) {
        std::memcpy(status, e->bytes, (size_t)p);
        ok = true;
      }
      if (!ok && b->currentStore) {
        double* slot = reinterpret_cast<double*>(status);
        ok = queryThenRead(b, 11, p, &slot, false);
      }
      if (!ok && zlmload(b, 6, allowData) == 0) {
        // Without a stored pattern it is inferred from the covariance: a parameter whose diagonal
        // is below the tolerance, such as 0, counts as not swept.
        if (!probe)
          for (int64_t i = 0; i < p; i++)
            status[i] = std::fabs(ms->covariance[i * (i + 1) / 2 + i]) < b->stores->tolerances[6] ? '0' : '1';
        ok = true;
      }
      break;
    }
    case 12:
      if (b->currentStore) storeCall(b, 2, 12, 0, nullptr, nullptr);
      ok = true;
      break;
    case 13:
      ok = fromRegistry(b, 13, m->effectCount, &ms->effectMeans) || singleCall(b, 13, m->effectCount, &ms->effectMeans, true);
      if (!ok && allowData) ok = probe || ReadFromData(b, 13) == 0;
      if (!ok && !allowData && !probe) ConstructEffectMeans(b, ms, b->currentStore);
      break;
    case 14:
    case 15: {
      // Succeeds without setting a slot, so callers must check contCount before they use the
      // means.
      if (m->contCount == 0) return 0;
      double** slot = kind == 14 ? &ms->contMeans : &ms->contMeans2;
      ok = fromRegistry(b, kind, m->contCount, slot) || singleCall(b, kind, m->contCount, slot, false);
      if (!ok && !b->currentStore && allowData) ok = probe || ReadFromData(b, kind) == 0;
      break;
    }
    case 16:
      ok = fromRegistry(b, 16, np, &ms->xpxInverse) || queryThenRead(b, 16, np, &ms->xpxInverse, false);
      if (!ok) {
        if (zlmload(b, 7, allowData) != 0) return OSK_NO_OBJECT;
        if (!probe) {
          // Sweep works in place, so it gets a copy and X'X stays intact for its own kind.
          ms->xpxInverse = objectArray(b, np);
          std::memcpy(ms->xpxInverse, ms->xpx, 8 * (size_t)np);
          Sweep(ms->xpxInverse, (int32_t)p, sweepTolerance(b));
          registerOwned(b, 16, ms->xpxInverse);
        }
        ok = true;
      }
      break;
    case 18:
      ok = fromRegistry(b, 18, m->effectCount, &oskSummary(ms)->dfs) ||
           singleCall(b, 18, m->effectCount, &oskSummary(ms)->dfs, false);
      break;
    case 21:
      if (b->stores->krSatInfo) {
        ms->krInfo = b->stores->krSatInfo;
        ok = true;
      } else if (b->currentStore && zoskisReadWriteKRSAT(b, nullptr, 1) == 0 && b->stores->krSatInfo) {
        ms->krInfo = b->stores->krSatInfo;
        ok = true;
      }
      break;
    case 22:
      ok = fromRegistry(b, 22, np, &ms->hessian) || queryThenRead(b, 22, np, &ms->hessian, false);
      break;
    case 24:
      ok = fromRegistry(b, 24, np, &ms->cholesky) || queryThenRead(b, 24, np, &ms->cholesky, false);
      break;
    case 25: {
      const int64_t n = ms->responseIndex >= 0 && ms->responseLevels > 0 ? ms->responseLevels : 1;
      OskObjectEntry* e = oskEntryOf(b, 25);
      if (e && e->data) {
        ms->responseMean = e->data;
        ok = true;
      }
      if (!ok) ok = singleCall(b, 25, n, &ms->responseMean, true);
      break;
    }
    case 26:
      ok = b->stores->ziRecord != nullptr || (b->currentStore && zoskisReadWriteZI(b, 1) == 0);
      break;
    default:
      return 0;
  }
  // GetStatByCallBack leaves ok false and reports through the loaded flags, so a kind it supplied
  // counts as success here.
  if (!ok) return ms->loaded[kind] ? 0 : OSK_NO_OBJECT;
  // A Hermite form swept here brings its sweep pattern; one read from the
  // registry or the store leaves the pattern to be read in its own right.
  markLoaded(ms, kind);
  OskGroupRecord* g = static_cast<OskGroupRecord*>(b->groupRecord);
  // A probe leaves the group's marks alone except for kind 12, which is read from the store even
  // while probing.
  if (g && (!probe || kind == 12)) g->kindMarks[kind] = '1';
  return 0;
}
