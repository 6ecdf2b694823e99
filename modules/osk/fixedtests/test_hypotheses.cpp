// The hypothesis matrices of the TEST statement: type 1 rows from the
// Cholesky factor of X'X, type 2 rows swept from the generalized inverse with
// the dependencies of H, type 3 rows reduced from H. Each set is built once
// per BY group and kept in the model state.
#include <cmath>
#include <cstring>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "fixedtests/test_statement.h"
#include "inference/osk_links.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/hypotheses/ss_request.h"
#include "qor/linalg/factorizations.h"
#include "qor/runtime/byte_strings.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"

namespace {

// Hypothesis matrices built in this process (one per type 1 effect and per
// zlevss effect call), for the tests that check the cache is reused.
int64_t gMatricesBuilt = 0;

OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

// Memory comes from the model state's pool, so what the cache keeps lives with that pool; an empty
// request still gets 8 bytes.
void* take(OskContext* b, int64_t bytes) { return oskAlloc(b, stateOf(b)->pool, bytes > 0 ? bytes : 8, 8198); }

// Gives 1 only when the model handle has a source; the builders hand the result to zlmload as its
// last argument.
int32_t dataPass(OskContext* b) {
  const LevelizeHandle* h = static_cast<const LevelizeHandle*>(b->stores->model);
  return h && h->source ? 1 : 0;
}

// The caller's option that multinomial tests use the Hessian alone.
bool hessianOnly(OskContext* b) { return b->distribution == 11 && b->testOption; }

// The length is compared first, so the name needs no terminator.
bool fromDuntrel(const OskContext* b) {
  const OskTemplatePath* t = b->templatePath;
  return t && t->procedureLength == 7 && wzbcup(t->procedure, "DUNTREL", 7) == 0;
}

// Prints the message, marks the BY group and raises the warning code; a null arg selects the form
// of the message without text.
void fail(OskContext* b, int32_t number, const char* arg) {
  if (arg) xpmlog(505, number, (int32_t)std::strlen(arg), arg);
  else xpmlog(505, number);
  b->byWarning = 1;
  oskRaise(b, QOR_RC_WARNING);
}

// A multinomial fit is tested over its expanded parameters.
struct Expansion {
  OskContext* b;
  OskMultiSave save{};
  bool on = false;
  int32_t k = 1;
  explicit Expansion(OskContext* ctx) : b(ctx) {
    OskModelState* ms = stateOf(b);
    if (b->distribution != 11) return;
    // Three response levels give k = 2; fewer than two levels still give 1.
    k = ms->responseLevels >= 2 ? ms->responseLevels - 1 : 1;
    zlmutilAdjustMulti(ms->levelizedModel, k, ms->responseLayout, &save);
    on = true;
  }
  // Undoes the adjustment with the same k and save area when the builder's scope ends, so the
  // levelized model is expanded only while a set is being built.
  ~Expansion() {
    if (on) zlmutilResetMulti(stateOf(b)->levelizedModel, k, stateOf(b)->responseLayout, &save);
  }
};

// Type 1: per effect, the columns whose factor pivot holds, each the column of
// the factor below its diagonal scaled to 1 there.
void typeOne(OskContext* b, TestRequest* r, OskTestCache* c) {
  OskModelState* ms = stateOf(b);
  const int32_t allow = dataPass(b);
  // The stored factor is preferred; without it X'X is factored, and the Hessian serves when X'X is
  // ruled out or cannot be loaded.
  bool root = zlmload(b, 24, allow) == 0 && ms->cholesky;
  bool xpx = false, hessian = false;
  if (!root) {
    if (!hessianOnly(b) && !fromDuntrel(b)) xpx = zlmload(b, 7, allow) == 0 && ms->xpx;
    if (!xpx) hessian = zlmload(b, 22, allow) == 0 && ms->hessian;
  }
  if (!root && !xpx && !hessian) {
    // oskTestHypotheses checks this mark before calling, so the load is not tried again with this
    // cache and the message is not repeated.
    c->unavailable[0] = 1;
    if (r->wantL1 || r->type1) fail(b, 718, nullptr);
    return;
  }
  if (c->hypotheses[0]) return;
  const int64_t p = ms->parameterCount, np = p * (p + 1) / 2;
  const double* L = ms->cholesky;
  double* copy = nullptr;
  if (!root) {
    // zchol works in place, so it gets a copy and the matrix held in the model state stays as
    // loaded.
    copy = static_cast<double*>(oskAlloc(b, ms->pool, 8 * (np > 0 ? np : 1), 8196));
    std::memcpy(copy, xpx ? ms->xpx : ms->hessian, 8 * (size_t)np);
    const double tol = b->stores->tolerances[6];
    for (int64_t k = 0; k < p; k++) {
      // The tolerance is relative to the diagonal as it stands just before this pivot's step; a
      // zero diagonal would make it zero, so the plain tolerance is used then.
      const double d = copy[k * (k + 1) / 2 + k];
      zchol((int32_t)k, copy, d != 0 ? tol * d : tol);
    }
    L = copy;
  }
  // Declared after the early returns: a set that is already cached needs no expansion.
  Expansion multi(b);
  LevelizeModel* m = ms->levelizedModel;
  const double rank = b->stores->tolerances[7];
  LMatrix** set = static_cast<LMatrix**>(take(b, 8 * (int64_t)m->effectCount));
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& x = m->effects[e];
    int32_t rows = 0;
    // In the packed lower triangle element (k, j) sits at k(k+1)/2 + j, so the diagonal is at
    // j(j+3)/2: column 2 is at 5. A negative first column gives no rows. This count sizes the
    // matrix, so the loop below must accept exactly the same columns.
    for (int32_t j = x.firstColumn; j >= 0 && j < x.firstColumn + x.columnCount && j < p; j++)
      if (L[(int64_t)j * (j + 3) / 2] >= rank) rows++;
    LMatrix* H = zlevLMatrixNew(ms->pool, m, rows);
    if (!H) oskOutOfMemory(b, 8 * (int64_t)rows * p);
    int32_t i = 0;
    for (int32_t j = x.firstColumn; j >= 0 && j < x.firstColumn + x.columnCount && j < p; j++) {
      const double d = L[(int64_t)j * (j + 3) / 2];
      if (!(d >= rank)) continue;  // as counted above: a NaN pivot (a damaged tolerance) is no row
      double* row = H->values + (int64_t)i++ * p;
      // With pivot 2 and an entry of 4 below it, the row gets 1 at j and 2 at that later column.
      // Columns before j are not written here.
      for (int64_t k = j; k < p; k++) row[k] = L[k * (k + 1) / 2 + j] / d;
      row[j] = 1.0;
    }
    c->numeratorDf[e] = rows;
    set[e] = H;
    gMatricesBuilt++;
  }
  // The set is stored only once every effect is filled in, because a non-null pointer is what
  // marks type 1 as built.
  c->hypotheses[0] = set;
  // Only the private copy is released; a factor taken from the model state is not ours to free.
  if (copy) vmfree_handler(ms->pool, copy, -1, 4);
}

// Type 2 from the generalized inverse (or the swept Hessian), the rows of the
// singular columns holding their dependencies from H.
void typeTwo(OskContext* b, TestRequest* r, OskTestCache* c) {
  OskModelState* ms = stateOf(b);
  const int32_t allow = dataPass(b);
  bool inverse = false, hessian = false;
  if (!hessianOnly(b) && !fromDuntrel(b)) inverse = zlmload(b, 16, allow) == 0 && ms->xpxInverse;
  if (!inverse) hessian = zlmload(b, 22, allow) == 0 && ms->hessian;
  if (!inverse && !hessian) {
    c->unavailable[1] = 1;
    if (r->wantL2 || r->type2) fail(b, 720, nullptr);
    return;
  }
  Expansion multi(b);
  LevelizeModel* m = ms->levelizedModel;
  const int64_t p = ms->parameterCount, np = p * (p + 1) / 2;
  // The block has room for p * p values though only the packed triangle is copied in: for p = 3,
  // six of nine.
  double* work = static_cast<double*>(oskAlloc(b, ms->pool, 8 * (p * p > 0 ? p * p : 1), 8196));
  std::memcpy(work, inverse ? ms->xpxInverse : ms->hessian, 8 * (size_t)np);
  // Only the Hessian needs sweeping; the other source is an inverse already.
  if (!inverse) Sweep(work, (int32_t)p, b->stores->tolerances[6]);
  int32_t* flags = static_cast<int32_t*>(oskAlloc(b, ms->pool, 4 * (p > 0 ? p : 1), 8196));
  // The request gets its own copy of the flags, so the cached ones remain as they were for type 3.
  std::memcpy(flags, c->nonsingular, 4 * (size_t)p);
  const double* H = oskHermite(ms)->matrix;
  // Column i of H, above the diagonal, becomes packed row i. For p = 3 and column 2 singular,
  // slots 3 and 4 take H[2] and H[5]. The diagonal slot is left alone.
  for (int64_t i = 0; i < p; i++)
    if (!flags[i])
      for (int64_t j = 0; j < i; j++) work[i * (i + 1) / 2 + j] = H[j * p + i];
  SSRequest q{m, work, flags, b->stores->tolerances[9], nullptr, nullptr};
  // A rebuild that adds the intercept refills the array already in the cache, so pointers to the
  // array stay valid while its entries are replaced.
  LMatrix** set = c->hypotheses[1] ? c->hypotheses[1] : static_cast<LMatrix**>(take(b, 8 * (int64_t)m->effectCount));
  // The calls with -1 and, after the loop, with effectCount bracket the calls per effect; all
  // share the one request, so work and flags must stay allocated until the last of them.
  zlevss(ZLEV_SS_TYPE2, -1, &q, ms->pool);
  for (int32_t e = 0; e < m->effectCount; e++) {
    // An intercept nobody asked for gets 1 degree of freedom and a null matrix, so readers of the
    // type 2 set must allow for null entries.
    if (oskTestIsIntercept(ms, e) && !r->intercept) {
      c->numeratorDf[e] = 1;
      set[e] = nullptr;
      continue;
    }
    LMatrix* L = zlevss(ZLEV_SS_TYPE2, e, &q, ms->pool);
    if (!L) oskOutOfMemory(b, 8 * p);
    set[e] = L;
    c->numeratorDf[e] = L->rows;
    gMatricesBuilt++;
  }
  zlevss(ZLEV_SS_TYPE2, m->effectCount, &q, ms->pool);
  c->hypotheses[1] = set;
  // Records whether the intercept's entry is filled, which decides if a later request can use this
  // set.
  c->type2Intercept = r->intercept ? 1 : 0;
  vmfree_handler(ms->pool, work, -1, 4);
  vmfree_handler(ms->pool, flags, -1, 4);
}

// Type 3: H reduced for each effect in turn, from a fresh copy each time.
void typeThree(OskContext* b, OskTestCache* c) {
  OskModelState* ms = stateOf(b);
  Expansion multi(b);
  LevelizeModel* m = ms->levelizedModel;
  // A generalized-logit fit has its intercepts among the response functions.
  const uint8_t savedFlags = m->flags;
  // The flag is changed on the shared levelized model, so it must be put back before leaving;
  // oskTestHypotheses reads the same flag to decide about column 0.
  if (ms->responseLayout == OSK_RESPONSE_GENERALIZED_LOGIT) m->flags |= QOR_LEV_NO_INTERCEPT;
  const int64_t p = ms->parameterCount;
  double* H = static_cast<double*>(oskAlloc(b, ms->pool, 8 * (p * p > 0 ? p * p : 1), 8196));
  int32_t* flags = static_cast<int32_t*>(oskAlloc(b, ms->pool, 4 * (p > 0 ? p : 1), 8196));
  LMatrix** set = static_cast<LMatrix**>(take(b, 8 * (int64_t)m->effectCount));
  for (int32_t e = 0; e < m->effectCount; e++) {
    std::memcpy(H, oskHermite(ms)->matrix, 8 * (size_t)(p * p));
    // The flags are refreshed together with H, so no effect sees what the reduction of an earlier
    // one left in either.
    std::memcpy(flags, c->nonsingular, 4 * (size_t)p);
    SSRequest q{m, H, flags, b->stores->tolerances[9], nullptr, nullptr};
    LMatrix* L = zlevss(ZLEV_SS_TYPE3, e, &q, ms->pool);
    if (!L) oskOutOfMemory(b, 8 * p);
    set[e] = L;
    c->numeratorDf[e] = L->rows;
    gMatricesBuilt++;
  }
  m->flags = savedFlags;
  c->hypotheses[2] = set;
  vmfree_handler(ms->pool, H, -1, 4);
  vmfree_handler(ms->pool, flags, -1, 4);
}

}  // namespace

// The counter runs for the whole process and is not reset per BY group; a type 2 rebuild adds to
// it again.
extern "C" __attribute__((visibility("default"))) int64_t oskTestMatricesBuilt(void) { return gMatricesBuilt; }

// The terminator check makes the match exact in length, so a longer name that merely starts this
// way fails, as does any effect built from class or continuous variables.
bool oskTestIsIntercept(const OskModelState* ms, int32_t e) {
  const LevelizeModel* m = ms->levelizedModel;
  if (!m || e < 0 || e >= m->effectCount) return false;
  const LevelizeEffect& x = m->effects[e];
  return x.name && wzbcup(x.name, "Intercept", 9) == 0 && x.name[9] == 0 && x.classCount == 0 && x.contCount == 0 &&
         x.eftCount == 0;
}

// Created on first use and then shared by all TEST statements on this model state. The arrays are
// sized from the effect and parameter counts at that moment, outside any expansion.
OskTestCache* oskTestCache(OskContext* b) {
  OskModelState* ms = stateOf(b);
  if (!ms->testCache) {
    OskTestCache* c = static_cast<OskTestCache*>(take(b, sizeof(OskTestCache)));
    const int32_t E = ms->levelizedModel->effectCount;
    c->numeratorDf = static_cast<double*>(take(b, 8 * (int64_t)E));
    c->givenDdf = static_cast<double*>(take(b, 8 * (int64_t)E));
    c->nonsingular = static_cast<int32_t*>(take(b, 4 * ms->parameterCount));
    ms->testCache = c;
  }
  return static_cast<OskTestCache*>(ms->testCache);
}

void oskTestHypotheses(OskContext* b, TestRequest* r) {
  OskModelState* ms = stateOf(b);
  OskTestCache* c = oskTestCache(b);
  const int32_t allow = dataPass(b);
  // Type 1 comes first because it needs neither H nor the sweep status; a failure to load those
  // below leaves it intact.
  if (!c->unavailable[0] && (r->type1 || r->wantAllL || r->wantL1)) typeOne(b, r, c);
  const bool two = !c->unavailable[1] && (r->type2 || r->showL2);
  const bool three = !c->unavailable[2] && (r->type3 || r->showL3);
  if (!two && !three) return;
  // Types 2 and 3 both rest on H, so without it both are marked unavailable, and a later call
  // returns before trying the load again.
  if (zlmload(b, 9, allow) != 0 || !oskHermite(ms) || !oskHermite(ms)->matrix) {
    if (const OskStoreView* in = static_cast<const OskStoreView*>(b->stores->inputStore)) {
      xpmlog(505, 391, in->nameLength, in->name ? in->name : "");
      b->byWarning = 1;
      oskRaise(b, QOR_RC_WARNING);
    }
    if (r->wantL2 || r->type2) fail(b, 719, "II");
    if (r->wantL3 || r->type3) fail(b, 719, "III");
    c->unavailable[1] = c->unavailable[2] = 1;
    return;
  }
  if (zlmload(b, 11, allow) != 0) {
    c->unavailable[1] = c->unavailable[2] = 1;
    return;
  }
  const char* status = oskSummary(ms)->sweepStatus;
  // A status string of 101 marks columns 0 and 2 nonsingular and column 1 singular.
  for (int64_t k = 0; k < ms->parameterCount; k++) c->nonsingular[k] = status[k] == '1' ? 1 : 0;
  // With an intercept in the model, column 0 counts as nonsingular whatever its sweep status says.
  // This must follow the loop, which would overwrite it.
  if (!(ms->levelizedModel->flags & QOR_LEV_NO_INTERCEPT) && ms->parameterCount > 0) c->nonsingular[0] = 1;
  // A type 2 set cached without the intercept is built again, intercept
  // included, for a statement that asks for it.
  if (two && (!c->hypotheses[1] || (r->intercept && !c->type2Intercept))) typeTwo(b, r, c);
  // Type 3 has no variant without the intercept, so a cached set serves every later request.
  if (three && !c->hypotheses[2]) typeThree(b, c);
}
