// The levelized least-squares fit. Results are made on first demand through the
// handle's operations and kept in its cache until request 3.
#include "qor/effects/levelize_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "qor/effects/levelize.h"
#include "qor/gcb.h"
#include "qor/linalg/factorizations.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

namespace {

// A pivot's tolerance is this factor times the diagonal entry it starts from, so the test for a
// dependent column follows the scale of the data.
const double kRelTol = 1.110223024625157e-9;

MemPool* pool() {
  Gcb* g = qorGcb();
  return g ? g->sessionPool : nullptr;
}
// A count of zero or less still allocates one element. Callers that need zeros clear the block
// themselves.
template <class T>
T* zarray(int64_t n) {
  return static_cast<T*>(vmalcp_handler(pool(), (int64_t)sizeof(T) * (n > 0 ? n : 1), 0x3006));
}
void release(void* p) {
  if (p) vmfree_handler(pool(), p, -1, 4);
}

// Entries in the lower triangle of an n by n matrix, stored row by row. It is also the offset of
// row n, so packed(2) + 2 = 5 is the place of entry (2, 2).
int64_t packed(int64_t n) { return n * (n + 1) / 2; }

// p: the model's columns, or the largest entry of the column map.
int32_t fitColumns(LevelizeHandle* h) {
  LevelizeFitBlock& f = h->fit;
  if (!f.columnMap) return h->model->columnCount;
  int32_t p = 0;
  for (int32_t c = 0; c < h->model->columnCount; c++) p = std::max(p, f.columnMap[c]);
  return p;
}
int32_t responseCount(const LevelizeHandle* h) { return h->responseCount; }

void checkSize(int64_t C) {
  // 4·C·(C + 1) is the size in bytes of a packed triangle of doubles: C = 3 gives 48 bytes for 6
  // entries. The product is formed in double so that a large C cannot overflow an integer before
  // it is tested.
  if (4.0 * (double)C * (double)(C + 1) > 8827055269646172.0) {
    xpmlog(172, 405);
    xexit(1012, 0);
  }
}

LevelizeFitResult* findNode(LevelizeHandle* h, int32_t code) {
  for (LevelizeFitResult* n = h->fit.results; n; n = n->next)
    if (n->code == code) return n;
  return nullptr;
}
// Puts a result at the end of the cache, which then owns it. There is no check for an entry with
// the same code, so callers look with findNode first.
void* appendNode(LevelizeHandle* h, int32_t code, void* result) {
  // A null result is not cached, so the next request for it tries the computation again.
  if (!result) return nullptr;
  LevelizeFitResult* n = zarray<LevelizeFitResult>(1);
  n->code = code;
  n->result = result;
  n->next = nullptr;
  LevelizeFitResult** at = &h->fit.results;
  while (*at) at = &(*at)->next;
  *at = n;
  return result;
}
void freeResult(int32_t code, void* r) {
  // The dependencies own two further arrays, which must go before the record that points to them.
  // Their model pointer is borrowed and stays.
  if (code == ZLEV_FIT_DEPENDENCIES) {
    SweepDependencies* d = static_cast<SweepDependencies*>(r);
    release(d->H);
    release(d->swept);
  }
  release(r);
}

// Runs an installed operation; an empty slot gives null, which the callers pass on as "no result".
void* op(LevelizeHandle* h, int32_t k, const void* L = nullptr, int32_t index = 0, const char* letters = nullptr) {
  LevelizeFitOp f = h->fit.operations[k];
  return f ? f(h, L, index, letters) : nullptr;
}

// Requests 1 and 12: the sweep of the crossproducts.
void* swept(LevelizeHandle* h, int32_t code) {
  LevelizeFitBlock& f = h->fit;
  const int32_t p = fitColumns(h), C = p + responseCount(h);
  // Asking through zlevfit keeps the crossproducts in the cache, so this pointer belongs to the
  // cache and not to this function.
  double* xpx = static_cast<double*>(zlevfit(h, ZLEV_FIT_XPX));
  if (!xpx) return nullptr;
  LevelizeFitResult* have1 = findNode(h, ZLEV_FIT_SWEPT);
  double* A;
  bool keep = false;
  // Sweeping in place saves a second triangle but uses up the crossproducts: their entry changes
  // its code, and a later request for them reads the data again. Once a swept matrix is cached, a
  // request for dependencies sweeps a separate copy instead.
  if ((f.options & ZLEV_FIT_SWEEP_IN_PLACE) && !have1) {
    findNode(h, ZLEV_FIT_XPX)->code = ZLEV_FIT_SWEPT;  // the crossproducts become the swept matrix
    A = xpx;
  } else {
    A = zarray<double>(packed(C));
    std::memcpy(A, xpx, 8 * (size_t)packed(C));
    // The copy enters the cache only when no swept matrix is there yet; otherwise it serves just
    // to collect the dependencies and is released below.
    keep = !have1;
  }
  SweepDependencies* deps = nullptr;
  if (code == ZLEV_FIT_DEPENDENCIES) {
    deps = zarray<SweepDependencies>(1);
    deps->model = h->model;
    deps->H = zarray<double>((int64_t)C * C);
    std::memset(deps->H, 0, 8 * (size_t)C * (size_t)C);
    deps->swept = zarray<int32_t>(C);
    std::memset(deps->swept, 0, 4 * (size_t)C);
    deps->tolerance = 1e-8;
  }
  char* status = zarray<char>(C + 1);
  std::memset(status, '0', (size_t)C);
  status[C] = 0;
  double* work = zarray<double>(C);
  // Tolerances from the diagonal of the crossproducts, taken before any pivot changes it.
  double* tol = zarray<double>(p);
  // A diagonal of 1000 gives about 1.1e-6; from about 90,072 upwards the cap of 1e-4 holds.
  for (int32_t i = 0; i < p; i++) tol[i] = std::min(1e-4, kRelTol * A[zisub(i, i)]);
  // Only the p model columns are pivots. The response rows are carried along, so they end up
  // holding the coefficients and, in their own block, the residual crossproducts that GetBeta and
  // GetSSE read.
  for (int32_t i = 0; i < p; i++) {
    double t = tol[i];
    // The caller's minimum is applied after the cap and may therefore raise the tolerance above
    // 1e-4.
    if ((f.options & ZLEV_FIT_MIN_TOLERANCE) && t < f.minTolerance) t = f.minTolerance;
    if (zlevswp(A, i, C, status, work, deps, t) && deps) deps->swept[i] = 1;
  }
  release(tol);
  release(work);
  release(status);
  if (keep) appendNode(h, ZLEV_FIT_SWEPT, A);
  else if (A != xpx) release(A);  // a work area: the swept matrix is cached already
  if (code == ZLEV_FIT_DEPENDENCIES) return appendNode(h, ZLEV_FIT_DEPENDENCIES, deps);
  // The lookup serves both ways of sweeping: it finds the appended copy or the crossproducts entry
  // that was given the new code.
  return findNode(h, ZLEV_FIT_SWEPT)->result;
}

// Requests 6 and 7 cache all responses; the result is the address of (u, u).
double* diagonalOf(double* block, int32_t u) { return block ? block + packed(u) + u : nullptr; }

// These adapters give the fit functions the one signature of the operations table. Only the test
// makes use of the arguments after the handle.
void* opXpX(LevelizeHandle* h, const void*, int32_t, const char*) { return GetXpX(h); }
void* opR(LevelizeHandle* h, const void*, int32_t, const char*) { return GetR(h); }
void* opBeta(LevelizeHandle* h, const void*, int32_t, const char*) { return GetBeta(h); }
void* opSSE(LevelizeHandle* h, const void*, int32_t, const char*) { return GetSSE(h); }
void* opSST(LevelizeHandle* h, const void*, int32_t, const char*) { return GetSST(h); }
void* opTest(LevelizeHandle* h, const void* L, int32_t index, const char* letters) {
  return Test(h, static_cast<const LMatrix*>(L), index, letters);
}

}  // namespace

extern "C" {

// Fills all six slots, replacing what they held. zlevrgi calls it only while the crossproducts
// slot is empty, so a caller that installs its own crossproducts operation beforehand has to
// supply the other operations too.
int32_t zlevfx(LevelizeFitBlock* f) {
  f->operations[ZLEV_FIT_OP_XPX] = opXpX;
  f->operations[ZLEV_FIT_OP_ROOT] = opR;
  f->operations[ZLEV_FIT_OP_BETA] = opBeta;
  f->operations[ZLEV_FIT_OP_SSE] = opSSE;
  f->operations[ZLEV_FIT_OP_SST] = opSST;
  f->operations[ZLEV_FIT_OP_TEST] = opTest;
  return 0;
}

void* zlevfit(LevelizeHandle* h, int32_t request, ...) {
  va_list ap;
  va_start(ap, request);
  int32_t u = 0;
  // These four requests must be called with a response index as an int32_t. A negative index means
  // the first response; there is no upper check, so it has to be below the response count.
  if (request == ZLEV_FIT_BETA || request == ZLEV_FIT_SSE || request == ZLEV_FIT_SST || request == ZLEV_FIT_MODEL_SS) {
    u = va_arg(ap, int32_t);
    if (u < 0) u = 0;
  }
  const LMatrix* L = nullptr;
  int32_t index = 0;
  const char* letters = nullptr;
  int32_t installCode = 0;
  void* installed = nullptr;
  if (request == ZLEV_FIT_TEST) {
    L = va_arg(ap, const LMatrix*);
    index = va_arg(ap, int32_t);
    letters = va_arg(ap, const char*);
  } else if (request == ZLEV_FIT_INSTALL) {
    installCode = va_arg(ap, int32_t);
    installed = va_arg(ap, void*);
  }
  va_end(ap);

  // Frees every cached result, so pointers handed out earlier by the cached requests are no longer
  // valid. Test results are not in the cache and are unaffected.
  if (request == ZLEV_FIT_FREE) {
    for (LevelizeFitResult* n = h->fit.results; n;) {
      LevelizeFitResult* next = n->next;
      freeResult(n->code, n->result);
      release(n);
      n = next;
    }
    h->fit.results = nullptr;
    return nullptr;
  }
  // The cache takes ownership of an installed result and later releases it through the session
  // pool, so it must have been allocated there. Installing the pointer that is already cached
  // leaves it alone rather than freeing it.
  if (request == ZLEV_FIT_INSTALL) {
    if (LevelizeFitResult* n = findNode(h, installCode)) {
      if (n->result != installed) freeResult(n->code, n->result);
      n->result = installed;
      return installed;
    }
    return appendNode(h, installCode, installed);
  }
  if (request < 0 || request > ZLEV_FIT_DEPENDENCIES || request == 11) return nullptr;
  const int32_t p = fitColumns(h);
  // A test depends on its L matrix, index and letters, so it is computed anew each time and never
  // looked up.
  if (request != ZLEV_FIT_TEST)
    if (LevelizeFitResult* n = findNode(h, request)) {
      double* d = static_cast<double*>(n->result);
      // Coefficients lie response after response, p to each: with p = 4, response 2 starts at
      // element 8.
      if (request == ZLEV_FIT_BETA) return d + (int64_t)u * p;
      // The range test relies on the codes from ZLEV_FIT_SSE to ZLEV_FIT_MODEL_SS being adjacent
      // and all naming packed response blocks.
      if (request >= ZLEV_FIT_SSE && request <= ZLEV_FIT_MODEL_SS) return diagonalOf(d, u);
      return n->result;
    }
  switch (request) {
    case ZLEV_FIT_XPX:
      return appendNode(h, request, op(h, ZLEV_FIT_OP_XPX));
    case ZLEV_FIT_SWEPT:
    case ZLEV_FIT_DEPENDENCIES:
      return swept(h, request);
    case ZLEV_FIT_BETA: {
      // The block for all responses is cached, while the caller gets the address of its own
      // response's part.
      double* b = static_cast<double*>(appendNode(h, request, op(h, ZLEV_FIT_OP_BETA)));
      return b ? b + (int64_t)u * p : nullptr;
    }
    case ZLEV_FIT_ROOT:
      return appendNode(h, request, op(h, ZLEV_FIT_OP_ROOT));
    case ZLEV_FIT_ROOT_INVERSE: {
      double* R = static_cast<double*>(zlevfit(h, ZLEV_FIT_ROOT));
      if (!R) return nullptr;
      const int64_t C = p + responseCount(h);
      // The inverse is made in a copy because the root itself stays cached. Only the leading p by
      // p triangle is inverted; the response rows remain as in the root.
      double* Ri = zarray<double>(packed(C));
      std::memcpy(Ri, R, 8 * (size_t)packed(C));
      double* work = zarray<double>(C);
      // Here kRelTol is used as it stands, as an absolute bound on the diagonal entries of the
      // root.
      invlo(Ri, p, work, kRelTol);
      release(work);
      return appendNode(h, request, Ri);
    }
    case ZLEV_FIT_SSE:
      return diagonalOf(static_cast<double*>(appendNode(h, request, op(h, ZLEV_FIT_OP_SSE))), u);
    case ZLEV_FIT_SST:
      return diagonalOf(static_cast<double*>(appendNode(h, request, op(h, ZLEV_FIT_OP_SST))), u);
    case ZLEV_FIT_MODEL_SS: {
      // Index 0 yields the address of entry (0, 0), which is the start of the whole block, so the
      // difference can be taken over every pair of responses. If the sweep was done in place, the
      // request for the totals makes the crossproducts again with another pass over the data.
      double* e = static_cast<double*>(zlevfit(h, ZLEV_FIT_SSE, 0));
      double* t = static_cast<double*>(zlevfit(h, ZLEV_FIT_SST, 0));
      if (!e || !t) return nullptr;
      const int64_t n = packed(responseCount(h));
      double* m = zarray<double>(n);
      for (int64_t k = 0; k < n; k++) m[k] = t[k] - e[k];
      return diagonalOf(static_cast<double*>(appendNode(h, request, m)), u);
    }
    case ZLEV_FIT_TEST:
      // The result is not cached, so it and the arrays inside it belong to the caller.
      return op(h, ZLEV_FIT_OP_TEST, L, index, letters);
    default:
      return nullptr;
  }
}

double* GetXpX(LevelizeHandle* h) {
  LevelizeModel* m = h->model;
  LevelizeFitBlock& f = h->fit;
  const int32_t p = fitColumns(h), r = responseCount(h), C = p + r;
  checkSize(C);
  double* P = zarray<double>(packed(C));
  std::memset(P, 0, 8 * (size_t)packed(C));
  // With fixed levels, or an effect that has constructed members, an observation is expanded to a
  // full row. Otherwise each effect touches at most one column and the sparse accumulation
  // suffices.
  bool dense = (m->flags & QOR_LEV_FIXED_LEVELS) != 0;
  for (int32_t e = 0; e < m->effectCount && !dense; e++) dense = m->effects[e].eftCount > 0;
  double* row = dense ? zarray<double>((int64_t)m->columnCount + r) : nullptr;
  if (!f.fitResponses || f.fitResponseCount < r) {
    f.fitResponses = zarray<double>(r);
    f.fitResponseCount = r;
  }
  // The count restarts with each pass, as the accumulating functions below only add to it.
  f.observationCount = 0;
  if (h->iterInit) h->iterInit(h);
  while (h->iterNext && h->iterNext(h)) {
    double w = 1.0;
    if (f.getWeight && !f.getWeight(h, &w)) continue;
    // Written as a negation so that a missing (NaN) weight also becomes zero. Such an observation
    // is not skipped: on the two sparse paths it adds nothing to the sums but is still counted.
    if (!(w > f.zeroWeight)) w = 0.0;
    if (f.getResponses && !f.getResponses(h, f.fitResponses)) continue;
    if (dense) XpX1Nonsing(h, &f, m, row, P, w);
    else if (f.columnMap) XpX1Perm(h, &f, m, nullptr, P, w);
    else XpX1Noperm(h, &f, m, nullptr, P, w);
  }
  release(row);
  return P;
}

int32_t XpX1Nonsing(LevelizeHandle* h, LevelizeFitBlock* f, LevelizeModel* m, double* row, double* P, double w) {
  const int32_t r = f->fitResponseCount;
  zlevrgx(h, h->contValues, h->levels, row);
  // The responses follow the model columns in the row, so one update covers the model, the cross
  // and the response blocks together.
  for (int32_t k = 0; k < r; k++) row[m->columnCount + k] = f->fitResponses[k];
  const int32_t used = zscp(row, m->columnCount + r, P, w);
  f->observationCount += used;
  return used;
}

int32_t XpX1Noperm(LevelizeHandle* h, LevelizeFitBlock* f, LevelizeModel*, double*, double* P, double w) {
  // The (value, column) pairs of the effects; an effect without a column here is skipped.
  zlevscp(h, P, f->fitResponseCount, f->fitResponses, w);
  f->observationCount++;
  return 1;
}

int32_t XpX1Perm(LevelizeHandle*, LevelizeFitBlock* f, LevelizeModel* m, double*, double* P, double w) {
  const int32_t r = f->fitResponseCount;
  int32_t pp = 0;  // p: responses start at the largest map entry
  for (int32_t c = 0; c < m->columnCount; c++) pp = std::max(pp, f->columnMap[c]);
  auto column = [&](int32_t e) -> int32_t {
    const LevelizeEffect& ef = m->effects[e];
    const int64_t l = m->effectValues[e].level;
    // The level is tested before the map is read, since an index outside the effect would pick up
    // another effect's column.
    if (l < 0 || l >= ef.columnCount) return -1;  // no column here
    return f->columnMap[ef.firstColumn + l];
  };
  for (int32_t i = 0; i < m->effectCount; i++) {
    const int32_t ci = column(i);
    if (ci < 0) continue;
    const double vi = w * m->effectValues[i].value;
    for (int32_t j = 0; j <= i; j++) {
      const int32_t cj = column(j);
      if (cj < 0) continue;
      // The map may reverse the order of two effects while only the lower triangle is stored, so
      // the larger column becomes the row: columns 2 and 7 meet at (7, 2) whichever effect comes
      // first.
      P[zisub(std::max(ci, cj), std::min(ci, cj))] += vi * m->effectValues[j].value;
    }
  }
  for (int32_t k = 0; k < r; k++) {
    const double e = w * f->fitResponses[k];
    for (int32_t j = 0; j < m->effectCount; j++) {
      const int32_t cj = column(j);
      if (cj >= 0) P[zisub(pp + k, cj)] += m->effectValues[j].value * e;
    }
    for (int32_t l = 0; l <= k; l++) P[zisub(pp + k, pp + l)] += f->fitResponses[l] * e;
  }
  f->observationCount++;
  return 1;
}

double* GetR(LevelizeHandle* h) {
  const int32_t C = fitColumns(h) + responseCount(h);
  checkSize(C);
  const double* xpx = static_cast<const double*>(zlevfit(h, ZLEV_FIT_XPX));
  if (!xpx) return nullptr;
  double* R = zarray<double>(packed(C));
  std::memcpy(R, xpx, 8 * (size_t)packed(C));
  // Each tolerance comes from the unchanged crossproducts, not from R, whose diagonal is being
  // overwritten. The factor covers the response rows as well, hence C steps and not p.
  for (int32_t i = 0; i < C; i++) zchol(i, R, kRelTol * xpx[zisub(i, i)]);
  return R;
}

// Reads the coefficients from the response rows of the swept matrix. A column rejected as
// dependent was cleared there by zlevswp, so its coefficient is zero.
double* GetBeta(LevelizeHandle* h) {
  const int32_t p = fitColumns(h), r = responseCount(h);
  const double* S = static_cast<const double*>(zlevfit(h, ZLEV_FIT_SWEPT));
  if (!S) return nullptr;
  double* b = zarray<double>((int64_t)p * r);
  for (int32_t k = 0; k < r; k++)
    for (int32_t j = 0; j < p; j++) b[(int64_t)k * p + j] = S[zisub(p + k, j)];
  return b;
}

namespace {
// Copies the triangle of the responses. Taken from the crossproducts it holds total sums of
// squares and products, not corrected for the mean; taken from the swept matrix it holds what the
// model leaves over.
double* responseBlock(LevelizeHandle* h, const double* S) {
  if (!S) return nullptr;
  const int32_t p = fitColumns(h), r = responseCount(h);
  double* out = zarray<double>(packed(r));
  for (int32_t k = 0; k < r; k++)
    for (int32_t l = 0; l <= k; l++) out[zisub(k, l)] = S[zisub(p + k, p + l)];
  return out;
}
}  // namespace

double* GetSSE(LevelizeHandle* h) {
  return responseBlock(h, static_cast<const double*>(zlevfit(h, ZLEV_FIT_SWEPT)));
}
double* GetSST(LevelizeHandle* h) {
  return responseBlock(h, static_cast<const double*>(zlevfit(h, ZLEV_FIT_XPX)));
}

TestResult* Test(LevelizeHandle* h, const LMatrix* L, int32_t index, const char* letters) {
  const int32_t p = fitColumns(h), r = responseCount(h), m = L->rows;
  // A negative index tests all responses together; otherwise just the one named.
  const int32_t l = index < 0 ? r : 1;
  const double* G = static_cast<const double*>(zlevfit(h, ZLEV_FIT_SWEPT));
  if (!G || m < 1) return nullptr;
  TestResult* t = zarray<TestResult>(1);
  std::memset(t, 0, sizeof *t);
  double* Q = zarray<double>(packed(m));
  double* work = zarray<double>(std::max(p, m));
  zqform(G, p, L->coefficients, m, Q, work, 0);  // the leading p x p block of the swept matrix is G
  // The letters are read twice because the variance must be copied from Q before the sweeps below
  // overwrite it, while the other results need the swept Q.
  for (const char* c = letters ? letters : ""; *c; c++) {
    if (*c == 'e' || *c == 'v') t->coefficientCount = (int64_t)l * m;
    if (*c == 'v' && !t->variance) {
      t->variance = zarray<double>(packed(m));
      std::memcpy(t->variance, Q, 8 * (size_t)packed(m));
    }
  }
  char* status = zarray<char>(m + 1);
  std::memset(status, '0', (size_t)m);
  status[m] = 0;
  double* tol = zarray<double>(m);
  for (int32_t i = 0; i < m; i++) tol[i] = std::min(1e-4, kRelTol * Q[zisub(i, i)]);
  for (int32_t i = 0; i < m; i++) {
    zsweep(Q, i, m, status, work, tol[i]);
    // A rejected pivot marks a row of L that depends on earlier ones. Clearing its row and column
    // keeps it out of the later pivots and of the sums of squares.
    if (status[i] != '1') {
      for (int32_t j = 0; j < m; j++) Q[zisub(std::max(i, j), std::min(i, j))] = 0.0;
    }
  }
  int64_t rank = 0;
  // The rank is the number of accepted pivots: if the third row of L is the sum of the first two,
  // it is 2.
  for (int32_t i = 0; i < m; i++) rank += status[i] == '1';
  double* E = zarray<double>((int64_t)l * m);
  for (int32_t k = 0; k < l; k++) {
    const int32_t resp = index < 0 ? k : index;
    const double* b = static_cast<const double*>(zlevfit(h, ZLEV_FIT_BETA, resp));
    for (int32_t i = 0; i < m; i++) {
      double s = 0;
      // The coefficients of L are stored row by row, p to a row, in the same column order as the
      // estimates.
      for (int32_t j = 0; j < p; j++) s += L->coefficients[(int64_t)i * p + j] * b[j];
      E[(int64_t)k * m + i] = s;
    }
  }
  for (const char* c = letters ? letters : ""; *c; c++) {
    if (*c == 'd') t->rank = rank;
    // The test for a null pointer keeps a repeated letter from allocating the array a second time.
    if (*c == 's' && !t->ss) {
      t->ss = zarray<double>(packed(l));
      // With Q now the generalized inverse of L G L', this gives the sums of squares and products
      // of the hypothesis, one row per tested response.
      zqform(Q, m, E, l, t->ss, work, 0);
    }
    if (*c == 'e' && !t->estimates) {
      t->coefficientCount = m;
      t->estimates = zarray<double>((int64_t)l * m);
      std::memcpy(t->estimates, E, 8 * (size_t)l * (size_t)m);
    }
  }
  release(E);
  release(tol);
  release(status);
  release(work);
  release(Q);
  return t;
}

// Sweeps one pivot and returns 1 if it was accepted. A rejected column is recorded in the
// dependencies, if wanted, and then cleared from the matrix.
int32_t zlevswp(double* A, int32_t k, int32_t C, char* status, double* work, SweepDependencies* deps, double t) {
  zsweep(A, k, C, status, work, t);
  // With a model at hand, H is laid out by columns with the model's column count as stride: for 5
  // columns, entry (3, 1) is element 3 + 1·5 = 8.
  const int32_t ld = deps && deps->model ? deps->model->columnCount : C;
  if (status[k] == '1') {
    if (deps) deps->H[k + (int64_t)k * ld] = 1.0;
    return 1;
  }
  // Row k still holds the column's coefficients on the earlier columns, so they must be saved
  // before the clearing below. Values within the tolerance count as zero and are not stored.
  if (deps)
    for (int32_t j = 0; j < k; j++) {
      const double a = A[zisub(k, j)];
      if (std::fabs(a) > t) deps->H[k + (int64_t)j * ld] = a;
    }
  // The aliased column takes no part in later pivots and reads as a zero row
  // and column of the generalized inverse, its diagonal included.
  for (int32_t j = 0; j < std::min(C, k); j++) A[zisub(k, j)] = 0.0;
  // This runs on through the response rows, which is what makes the coefficient of a rejected
  // column zero.
  for (int32_t i = k + 1; i < C; i++) A[zisub(i, k)] = 0.0;
  A[zisub(k, k)] = 0.0;
  return 0;
}

// Inverts a packed lower triangle in place, one column per step. The rows (2) and (6, 4) become
// (0.5) and (3, 4) after the first step, then (0.5) and (-0.75, 0.25).
void invlo(double* R, int32_t n, double*, double t) {
  for (int32_t i = 0; i < n; i++) {
    const double d = R[zisub(i, i)];
    // The negated comparison treats a NaN diagonal like one that is too small; the column below it
    // is cleared and the division is avoided.
    if (!(std::fabs(d) > t)) {
      for (int32_t mrow = i + 1; mrow < n; mrow++) R[zisub(mrow, i)] = 0.0;
      continue;
    }
    // The rows below must be updated first, since they need row i and column i before the next
    // lines negate and scale them.
    for (int32_t mrow = i + 1; mrow < n; mrow++) {
      const double rmi = R[zisub(mrow, i)];
      for (int32_t j = 0; j < i; j++) R[zisub(mrow, j)] -= rmi * R[zisub(i, j)] / d;
    }
    for (int32_t j = 0; j < i; j++) R[zisub(i, j)] = -R[zisub(i, j)] / d;
    for (int32_t mrow = i + 1; mrow < n; mrow++) R[zisub(mrow, i)] /= d;
    R[zisub(i, i)] = 1.0 / d;
  }
}

}  // extern "C"
