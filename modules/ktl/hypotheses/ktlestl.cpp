// The Type III and Type IV hypotheses of every effect of a pattern's fit. A
// hypothesis starts from the general form of the estimable functions; the
// common reduction eliminates the columns of every effect that does not
// contain the tested one, then Type III makes the tested rows orthogonal to
// those of the containing effects and Type IV balances them over the cells
// of the containing effects.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "state/ktl_stages.h"
#include "fit/ktl_fit.h"
#include "hypotheses/ktl_hypotheses.h"
#include "qor/hypotheses/ss_basis_context.h"
#include "qor/services.h"
#include "state/ktl_context.h"

namespace {

struct ReductionData {
  KtlContext* ctx;
  int32_t* active;
};

KtlContext* contextOf(SSBasisContext* v) { return static_cast<ReductionData*>(v->data)->ctx; }

int32_t* hActive(SSBasisContext* v) { return static_cast<ReductionData*>(v->data)->active; }
double hZeta(SSBasisContext* v) { return contextOf(v)->zeta; }
int32_t efNumberOf(SSEffectView* e, int32_t what) {
  const LevelizeEffect* x = static_cast<const LevelizeEffect*>(e->effect);
  return what == SS_NUMBER_COLUMNS ? x->columnCount : what == SS_NUMBER_FIRST ? x->firstColumn : 0;
}
const char* efName(SSEffectView* e) { return static_cast<const LevelizeEffect*>(e->effect)->name; }
int32_t modNumberOf(SSBasisContext* v, int32_t what) {
  const KtlContext* ctx = contextOf(v);
  return what == SS_MODEL_EFFECTS ? ctx->pass.lastEffect - ctx->pass.firstEffect + 1
                                  : what == SS_MODEL_COLUMNS ? ctx->pass.p : 0;
}
int32_t modOption(SSBasisContext* v, int32_t what) {
  return what == SS_OPTION_NO_INTERCEPT && contextOf(v)->pass.firstEffect == 1 ? 1 : 0;
}
// View indexes are effects counted from the first effect of the model.
int32_t modEffCompare(SSBasisContext* v, int32_t a, int32_t b) {
  KtlContext* ctx = contextOf(v);
  const int32_t ea = a + ctx->pass.firstEffect, eb = b + ctx->pass.firstEffect;
  if (ea == eb) return 0;
  if (ktlContains(ctx, ea, eb)) return 1;
  if (ktlContains(ctx, eb, ea)) return -1;
  return 999;
}

const LevelizeEffect& effectOf(KtlContext* ctx, int32_t e) {
  return ctx->pass.model->effects[e - ctx->pass.firstEffect];
}

bool containedByAnother(KtlContext* ctx, int32_t e) {
  for (int32_t o = ctx->pass.firstEffect; o <= ctx->pass.lastEffect; o++)
    if (ktlContains(ctx, o, e)) return true;
  return false;
}

// The active rows of L with a coefficient not below ZETA, as stored rows
// (none without L).
void keepRows(KtlContext* ctx, double** L, const int32_t* active, KtlHypothesis* out) {
  const int32_t p = L ? ctx->pass.p : 0;
  int32_t count = 0;
  for (int32_t i = 0; i < p; i++)
    if (active[i]) count++;
  out->rowOf = ktlHypAlloc<int32_t>(ctx, count);
  out->L = ktlHypAlloc<double>(ctx, (int64_t)count * p);
  out->rows = 0;
  for (int32_t i = 0; i < p; i++) {
    if (!active[i]) continue;
    int32_t first = -1, last = -1;
    for (int32_t j = 0; j < p; j++)
      if (std::fabs(L[i][j]) >= ctx->zeta) {
        if (first < 0) first = j;
        last = j;
      }
    if (first < 0) continue;
    double* row = out->L + (int64_t)out->rows * p;
    for (int32_t j = first; j <= last; j++) row[j] = L[i][j];
    out->rowOf[out->rows++] = i;
  }
}

void unitRow(KtlContext* ctx, int32_t column, KtlHypothesis* out) {
  out->rows = 1;
  out->rowOf = ktlHypAlloc<int32_t>(ctx, 1);
  out->rowOf[0] = column;
  out->L = ktlHypAlloc<double>(ctx, ctx->pass.p);
  out->L[column] = 1;
}

void copyRows(double** to, int32_t* toActive, double** from, const int32_t* fromActive, int32_t p) {
  for (int32_t i = 0; i < p; i++) {
    std::memcpy(to[i], from[i], sizeof(double) * (size_t)p);
    toActive[i] = fromActive[i];
  }
}

}  // namespace

int32_t ktlestl() {
  KtlContext* ctx = ktlContext();
  ZktPass* pass = &ctx->pass;
  if (!ctx->fitRows) return 0;
  const int32_t p = pass->p, effects = pass->lastEffect + 1;
  const bool want3 = (ctx->ssTypeBits & ktlSsBit(3)) != 0, want4 = (ctx->ssTypeBits & ktlSsBit(4)) != 0;
  ctx->type3Df = ktlHypAlloc<int32_t>(ctx, effects);
  ctx->type4Df = ktlHypAlloc<int32_t>(ctx, effects);
  ctx->type4Unique = ktlHypAlloc<int32_t>(ctx, effects);
  ctx->type3Rows = ktlHypAlloc<KtlHypothesis>(ctx, effects);
  ctx->type4Rows = ktlHypAlloc<KtlHypothesis>(ctx, effects);
  for (int32_t e = 0; e < effects; e++) ctx->type4Unique[e] = 1;
  const double started = zdattim();
  if (want3 || want4) {
    double** L = ktlHypRows(ctx, p, p);
    double** saved = want4 ? ktlHypRows(ctx, p, p) : nullptr;
    int32_t* active = ktlHypAlloc<int32_t>(ctx, p);
    int32_t* savedActive = ktlHypAlloc<int32_t>(ctx, p);
    ReductionData data{ctx, active};
    const int32_t views = pass->lastEffect - pass->firstEffect + 1;
    SSEffectView* effectViews = ktlHypAlloc<SSEffectView>(ctx, views);
    for (int32_t k = 0; k < views; k++) {
      effectViews[k].EfNumberOf = efNumberOf;
      effectViews[k].EfName = efName;
      effectViews[k].effect = &pass->model->effects[k];
    }
    SSBasisContext view{};
    view.HActive = hActive;
    view.HZeta = hZeta;
    view.data = &data;
    view.rows = L;
    view.effects = effectViews;
    view.ModNumberOf = modNumberOf;
    view.ModOption = modOption;
    view.ModEffCompare = modEffCompare;
    view.model = ctx;
    // The orthogonalisation runs on the sweep's workers when threads are on.
    OrthoPuddle puddle{};
    view.puddle = nullptr;
    if (ctx->perf.threadsOn && ctx->perf.threadCount > 1) {
      puddle.threads = ctx->perf.threadCount;
      puddle.rowThreshold = ctx->perf.orthoCutoff;
      puddle.forced = ctx->perf.force;
      view.puddle = &puddle;
    }
    for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++) {
      const LevelizeEffect& eff = effectOf(ctx, e);
      if (eff.columnCount == 1 && !ctx->notUnique[eff.firstColumn]) {
        if (want3) unitRow(ctx, eff.firstColumn, &ctx->type3Rows[e]);
        if (want4) unitRow(ctx, eff.firstColumn, &ctx->type4Rows[e]);
        ctx->type3Df[e] = ctx->type4Df[e] = 1;
        continue;
      }
      if (eff.columnCount == 1 && !containedByAnother(ctx, e)) {
        // A single column that no other effect contains, whose estimate is
        // not unique, lies in the span of the other columns: its Type III
        // and Type IV hypotheses are empty. (A model of more regressors
        // than observations has only such columns.)
        if (want3) keepRows(ctx, nullptr, nullptr, &ctx->type3Rows[e]);
        if (want4) keepRows(ctx, nullptr, nullptr, &ctx->type4Rows[e]);
        ctx->type3Df[e] = ctx->type4Df[e] = 0;
        continue;
      }
      ktlGeneralForm(ctx, L, active);
      zss(ZSS_ELIMINATE, &view, e - pass->firstEffect);
      int32_t df = 0;
      for (int32_t c = 0; c < eff.columnCount; c++) df += active[eff.firstColumn + c] ? 1 : 0;
      if (want4) copyRows(saved, savedActive, L, active, p);
      if (want3) {
        zss(ZSS_ORTHOGONALIZE, &view, e - pass->firstEffect);
        keepRows(ctx, L, active, &ctx->type3Rows[e]);
        ctx->type3Df[e] = df;
      }
      if (want4) {
        if (want3) copyRows(L, active, saved, savedActive, p);
        type4(ctx, L, active, saved, savedActive, e, &ctx->type4Rows[e]);
        ctx->type4Df[e] = df;
      }
    }
  }
  ctx->timing.estimable += zdattim() - started;
  ktlEstimableTables(ctx);
  return 0;
}
