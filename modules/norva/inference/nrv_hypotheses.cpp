// The hypotheses of the tests of fixed effects: Type 1 rows from the
// Cholesky factor of X'V^-1X, the sweep that gives the pivot pattern and the
// estimability record, then the Type 2 and Type 3 rows of the effects.
#include <cstring>
#include <vector>

#include "inference/nrv_tests.h"
#include "likelihood/nrv_likelihood.h"
#include "memory/nrv_area.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/hypotheses/ss_request.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/nrv_context.h"

namespace {

// Used when the context gives no positive ssTolerance.
const double kSsTolerance = 1e-8;

// H of the estimability record: its second word (see the sweep).
struct EstimabilityView {
  void* model;
  double* H;
  int32_t* status;
};

// One matrix pointer per effect, zeroed so that a slot left unfilled reads as null; nrvHypothesis
// hands that null on and nrvReleaseHypotheses skips it.
LMatrix** hypothesisArray(NrvContext* ctx, int32_t nEffects) {
  if (nEffects <= 0) return nullptr;
  MemPool* pool = nrvHypothesisPool(ctx);
  auto* a = static_cast<LMatrix**>(pool->allocate(pool, (int64_t)sizeof(LMatrix*) * nEffects, QOR_ALLOC_ZERO));
  if (!a) nrvNoMemory(ctx, (double)sizeof(LMatrix*) * nEffects);
  return a;
}

// Keeps a running maximum of row counts over the effects and types, and only when there is a
// prior.
void raiseSliceRows(NrvContext* ctx, int32_t rows) {
  if (ctx->havePrior && rows > ctx->lsmSliceMaxRows) ctx->lsmSliceMaxRows = rows;
}

// Type 1: for every column of the effect whose factor pivot is usable, the
// row of the factor's column below it, scaled to 1 on the diagonal.
void typeOne(NrvContext* ctx, LevelizeModel* fm) {
  if (ctx->progressNotes) xpmlog(337, 374);
  int32_t nEffects = fm->effectCount, p = ctx->nFixedColumns;
  LMatrix** hyp = hypothesisArray(ctx, nEffects);
  ctx->type1Hyp = hyp;
  const double* R = nrvFinalXtVinvX(ctx);
  MemPool* pool = nrvHypothesisPool(ctx);
  for (int32_t e = 0; e < nEffects; ++e) {
    const LevelizeEffect& x = fm->effects[e];
    std::vector<int32_t> cols;
    // The factor is a packed lower triangle, so the diagonal of column c sits at c(c+1)/2 + c =
    // c(c+3)/2: index 5 for c = 2. A missing factor or a negative firstColumn leaves the effect
    // with no rows, and the bound p keeps the index inside the fixed columns.
    for (int32_t c = x.firstColumn; R && c >= 0 && c < x.firstColumn + x.columnCount && c < p; ++c)
      if (R[(size_t)c * (c + 3) / 2] >= ctx->singcholTol) cols.push_back(c);
    int32_t rows = (int32_t)cols.size();
    if (ctx->effectDf) ctx->effectDf[e] = rows;
    raiseSliceRows(ctx, rows);
    LMatrix* L = zlevLMatrixNew(pool, fm, rows);
    if (!L) qorOutOfMemory();
    for (int32_t k = 0; k < rows; ++k) {
      int32_t c = cols[k];
      double* row = L->values + (size_t)k * p;
      double d = R[(size_t)c * (c + 3) / 2];
      // Walks down column c of the packed factor. For c = 1, entry j = 2 of the row is R[4] /
      // R[2].
      for (int32_t j = c; j < p; ++j) row[j] = R[(size_t)j * (j + 1) / 2 + c] / d;
      row[c] = 1.0;
    }
    hyp[e] = L;
  }
}

// Type 2: the swept X'V^-1X with each singular column's dependencies in its
// row, swept on from effect to effect by zlevss.
void typeTwo(NrvContext* ctx, LevelizeModel* fm, double tol) {
  if (ctx->progressNotes) xpmlog(337, 376);
  int32_t nEffects = fm->effectCount, p = ctx->nFixedColumns;
  LMatrix** hyp = hypothesisArray(ctx, nEffects);
  ctx->type2Hyp = hyp;
  auto* est = static_cast<EstimabilityView*>(ctx->estimabilityRec);
  std::vector<double> basis((size_t)p * (p + 1) / 2 + 1);
  std::vector<int32_t> flags((size_t)p + 1, 0);
  // A working copy, because the loop below overwrites parts of it and fixedCrossCopy has to keep
  // the crossproduct.
  std::memcpy(basis.data(), ctx->fixedCrossCopy, sizeof(double) * (size_t)p * (p + 1) / 2);
  for (int32_t k = 0; est && k < p; ++k) {
    flags[k] = est->status[k];
    if (est->status[k]) continue;
    // A zero status marks a singular column; its row left of the diagonal is replaced by column k
    // of the dense H. With p = 4 and k = 2, basis[3] and basis[4] take H[2] and H[6].
    for (int32_t j = 0; j < k; ++j) basis[(size_t)k * (k + 1) / 2 + j] = est->H[(size_t)j * p + k];
  }
  SSRequest q{fm, basis.data(), flags.data(), tol, nullptr, nullptr};
  MemPool* pool = nrvHypothesisPool(ctx);
  // The calls with index -1 and nEffects bracket the calls per effect. All of them share q, so
  // basis and flags must outlive the last one, and the effects must go in ascending order.
  zlevss(ZLEV_SS_TYPE2, -1, &q, pool);
  bool firstIsIntercept = !ctx->noIntercept && !(fm->flags & QOR_LEV_NO_INTERCEPT);
  for (int32_t e = 0; e < nEffects; ++e) {
    // The intercept gets 1 df without a call to zlevss, and its slot in hyp stays null.
    if (e == 0 && ctx->effectDf && firstIsIntercept) {
      ctx->effectDf[0] = 1;
      continue;
    }
    LMatrix* L = zlevss(ZLEV_SS_TYPE2, e, &q, pool);
    if (!L) qorOutOfMemory();
    hyp[e] = L;
    if (ctx->effectDf) ctx->effectDf[e] = L->rows;
    raiseSliceRows(ctx, L->rows);
  }
  zlevss(ZLEV_SS_TYPE2, nEffects, &q, pool);
}

// Type 3: the general form of the estimable functions (H), reduced per
// effect; H is restored before each effect instead of sweeping again.
void typeThree(NrvContext* ctx, LevelizeModel* fm, double tol) {
  if (ctx->progressNotes) xpmlog(337, 377);
  int32_t nEffects = fm->effectCount, p = ctx->nFixedColumns;
  LMatrix** hyp = hypothesisArray(ctx, nEffects);
  ctx->type3Hyp = hyp;
  auto* est = static_cast<EstimabilityView*>(ctx->estimabilityRec);
  std::vector<double> basis((size_t)p * p + 1, 0.0);
  std::vector<int32_t> flags((size_t)p + 1, 0);
  MemPool* pool = nrvHypothesisPool(ctx);
  for (int32_t e = 0; e < nEffects; ++e) {
    if (est) {
      std::memcpy(basis.data(), est->H, sizeof(double) * (size_t)p * p);
      std::memcpy(flags.data(), est->status, sizeof(int32_t) * (size_t)p);
    }
    SSRequest q{fm, basis.data(), flags.data(), tol, nullptr, nullptr};
    LMatrix* L = zlevss(ZLEV_SS_TYPE3, e, &q, pool);
    if (!L) qorOutOfMemory();
    hyp[e] = L;
    if (ctx->effectDf) ctx->effectDf[e] = L->rows;
    raiseSliceRows(ctx, L->rows);
  }
}

}  // namespace

// The first pool present wins, from the result pool down to the session pool. Hypotheses are
// allocated and later freed through this same choice, so the context's pools must not change in
// between.
MemPool* nrvHypothesisPool(NrvContext* ctx) {
  if (ctx->resultPool) return static_cast<MemPool*>(ctx->resultPool);
  if (ctx->groupPool) return ctx->groupPool;
  return ctx->stepPool ? ctx->stepPool : qorGcb()->sessionPool;
}

// Being first is not enough: effect 0 must also have no continuous and no class variables.
bool nrvIsIntercept(const NrvContext* ctx, int32_t e) {
  const LevelizeModel* fm = ctx->levelizer.model;
  if (e != 0 || ctx->noIntercept || !fm || (fm->flags & QOR_LEV_NO_INTERCEPT)) return false;
  return fm->effects[0].contCount == 0 && fm->effects[0].classCount == 0;
}

// Length of the longest effect name, at least 1 even with no model or no names.
int32_t nrvEffectNameWidth(const NrvContext* ctx) {
  const LevelizeModel* fm = ctx->levelizer.model;
  int32_t w = 1;
  for (int32_t e = 0; fm && e < fm->effectCount; ++e) {
    const char* n = fm->effects[e].name;
    int32_t len = n ? (int32_t)std::strlen(n) : 0;
    if (len > w) w = len;
  }
  return w;
}

// Null when t is not 1 to 3, when that type was not built, or when the effect's slot is empty. The
// caller keeps e within the model's effect count.
LMatrix* nrvHypothesis(const NrvContext* ctx, int32_t t, int32_t e) {
  void* a = t == 1 ? ctx->type1Hyp : t == 2 ? ctx->type2Hyp : t == 3 ? ctx->type3Hyp : nullptr;
  return a ? static_cast<LMatrix**>(a)[e] : nullptr;
}

// Both Kenward-Roger methods (4 and 5) share mode 1, method 2 has mode 2, and every other method
// gives 0.
int32_t nrvTestDfMode(const NrvContext* ctx) {
  int32_t m = ctx->ddfMethod;
  return (m == 4 || m == 5) ? 1 : m == 2 ? 2 : 0;
}

// Tells whether anything requested needs the df per effect; nrvTestHypotheses allocates effectDf
// on this answer.
extern "C" int32_t nrvAnyTestSetup(const NrvContext* ctx) {
  return ctx->htype1 || ctx->htype2 || ctx->htype3 || ctx->printSolution || ctx->haveContrast ||
         ctx->haveLsmeans || ctx->estMethod != 0;
}

// The order of steps matters: Type 1 reads the factor before it may be overwritten, and the sweep
// comes before Types 2 and 3, which use its record.
extern "C" int32_t nrvTestHypotheses(NrvContext* ctx) {
  LevelizeModel* fm = ctx->levelizer.model;
  int32_t nEffects = fm ? fm->effectCount : 0;
  int32_t p = ctx->nFixedColumns;
  // Null here means not built, which later steps and nrvHypothesis test for.
  ctx->type1Hyp = ctx->type2Hyp = ctx->type3Hyp = nullptr;
  ctx->estimabilityRec = nullptr;
  ctx->sweepPivotStatus = nullptr;
  if (!fm) return 0;
  // The data pass left the count of all design columns in the model; the
  // hypotheses, the estimability record and every L built on them are rows
  // of the p fixed columns.
  fm->columnCount = p;
  if (nrvAnyTestSetup(ctx) && nEffects > 0 && !ctx->effectDf)
    ctx->effectDf = nrvTakeDoubles(ctx, ctx->workPool, nEffects, NRV_AREA_CLEAR);
  // The intercept is not counted as a test: four effects with an intercept give 3 tests, without
  // one 4.
  int32_t tests = ctx->noIntercept ? nEffects : nEffects - 1;
  ctx->numType1Tests = ctx->htype1 ? tests : 0;
  ctx->numType2Tests = ctx->htype2 ? tests : 0;
  ctx->numType3Tests = ctx->htype3 ? tests : 0;
  double tol = ctx->ssTolerance > 0 ? ctx->ssTolerance : kSsTolerance;

  if (ctx->htype1 || ctx->printE1) typeOne(ctx, fm);
  // The factored X'V^-1X back to the crossproduct for the sampler.
  double* factored = nrvFinalXtVinvX(ctx);
  // Must follow typeOne, which needs the factor that this copy replaces.
  if (ctx->havePrior && ctx->sscp && ctx->fullMmeAvailable && ctx->fixedCrossCopy && factored)
    std::memcpy(factored, ctx->fixedCrossCopy, sizeof(double) * (size_t)p * (p + 1) / 2);
  bool sweep = ctx->htype2 || ctx->printE2 || ctx->htype3 || ctx->printE3 || ctx->printSolution ||
               ctx->haveContrast || ctx->haveLsmeans || ctx->estMethod != 0;
  if (sweep && ctx->fixedCrossCopy) nrvPivotSweep(ctx);
  bool anyType = ctx->htype1 || ctx->htype2 || ctx->htype3 || ctx->printE1 || ctx->printE2 || ctx->printE3;
  // With no hypothesis matrices to count rows from, an effect's df is its number of usable pivots:
  // statuses '1', '0', '1' over its columns give 2.
  if (!anyType && ctx->effectDf && ctx->sweepPivotStatus)
    for (int32_t e = 0; e < nEffects; ++e) {
      const LevelizeEffect& x = fm->effects[e];
      int32_t n = 0;
      for (int32_t c = x.firstColumn; c >= 0 && c < x.firstColumn + x.columnCount && c < p; ++c)
        n += ctx->sweepPivotStatus[c] == '1';
      ctx->effectDf[e] = n;
    }
  // Each type overwrites effectDf, so the last one built decides it: when Types 1 and 3 are both
  // built, the Type 3 row counts remain.
  if ((ctx->htype2 || ctx->printE2) && ctx->fixedCrossCopy) typeTwo(ctx, fm, tol);
  if ((ctx->htype3 || ctx->printE3) && ctx->estimabilityRec) typeThree(ctx, fm, tol);
  return 0;
}

extern "C" void nrvReleaseHypotheses(NrvContext* ctx) {
  // With a prior the matrices are kept, and the context's pointers stay valid.
  if (ctx->havePrior) return;
  const LevelizeModel* fm = ctx->levelizer.model;
  MemPool* pool = nrvHypothesisPool(ctx);
  int32_t nEffects = fm ? fm->effectCount : 0;
  // Addresses of the context's fields, so that each can be set to null after its array is freed; a
  // second call then finds nothing to release.
  void** arrays[] = {&ctx->type1Hyp, &ctx->type2Hyp, &ctx->type3Hyp};
  for (void** a : arrays) {
    auto* hyp = static_cast<LMatrix**>(*a);
    if (!hyp) continue;
    for (int32_t e = 0; e < nEffects; ++e)
      if (hyp[e]) zlevLMatrixFree(pool, hyp[e]);
    // The size repeats the one computed in hypothesisArray, so the model's effect count must be
    // the same as when the array was allocated.
    pool->free(pool, hyp, (int64_t)sizeof(LMatrix*) * nEffects, 0);
    *a = nullptr;
  }
}
