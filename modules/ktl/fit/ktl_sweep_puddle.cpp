// The threaded sweep. Every item updates its own band of rows with the
// arithmetic of the serial loop, so the swept matrix is the serial one.
#include "fit/ktl_sweep_puddle.h"

#include <algorithm>
#include <cmath>

#include "hypotheses/ktl_hypotheses.h"
#include "state/ktl_context.h"

extern "C" {

int32_t sweeppudi(KtlSweepPuddle* p, int32_t T, int32_t m, double** rows, KtlSweepItem* items) {
  p->T = T;
  p->items = items;
  p->shared.m = m;
  p->shared.rows = rows;
  // Bands from the last row up: item T-1-k starts at m - sqrt(k+1) m / sqrt(T),
  // so that the shorter rows at the end come in wider bands.
  const double s = std::sqrt(1.0 / T) * m;
  int32_t end = m;
  for (int32_t k = 0; k < T; k++) {
    const int32_t item = T - 1 - k;
    int32_t start = item == 0 ? 0 : m - (int32_t)std::trunc(std::sqrt((double)(k + 1)) * s);
    start = std::max(0, std::min(start, end));
    items[item].first = start;
    items[item].end = end;
    items[item].shared = &p->shared;
    end = start;
  }
  return zpudi(&p->puddle, T, ZPUD_FATAL, &sweepcb);
}

void sweeprow(KtlSweepItem* item) {
  const KtlSweepShared* sh = item->shared;
  const double* o = sh->scaledPivotRow;
  for (int32_t i = item->first; i < item->end; i++) {
    if (i == sh->pivot) continue;
    const double si = sh->pivotColumn[i];
    if (si == 0) continue;
    double* row = sh->rows[i];
    for (int32_t j = i; j < sh->m; j++) row[j] -= si * o[j];
  }
}

void sweepcb(void*, void* item) { sweeprow(static_cast<KtlSweepItem*>(item)); }

void sweepdispatch(KtlSweepPuddle* p, int32_t e, const double* o, const double* s) {
  p->shared.pivot = e;
  p->shared.scaledPivotRow = o;
  p->shared.pivotColumn = s;
  for (int32_t k = 0; k < p->T; k++) zpudenq(&p->puddle, &p->items[k]);
  zpudwt(&p->puddle);
}

void sweeppudt(KtlSweepPuddle* p) { zpudt(&p->puddle); }

}  // extern "C"

void ktlSweepThreadsStart(KtlContext* ctx) {
  const KtlPerfSettings& s = ctx->perf;
  ctx->sweepPuddle = nullptr;
  if (!s.threadsOn || s.threadCount < 2 || !(ctx->m >= s.sweepCutoff || s.force)) return;
  KtlSweepPuddle* p = ktlHypAlloc<KtlSweepPuddle>(ctx, 1);
  KtlSweepItem* items = ktlHypAlloc<KtlSweepItem>(ctx, s.threadCount);
  sweeppudi(p, s.threadCount, ctx->m, ctx->rows, items);
  ctx->sweepPuddle = p;
  ctx->perf.largestSweepThreads = std::max(ctx->perf.largestSweepThreads, s.threadCount);
}

void ktlSweepThreadsEnd(KtlContext* ctx) {
  if (ctx->sweepPuddle) sweeppudt(ctx->sweepPuddle);
  ctx->sweepPuddle = nullptr;
}
