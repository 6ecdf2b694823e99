// The design row of the current observation over the retained columns, its
// predictions from the pattern's solutions and its leverage form x'Gx with
// the generalized inverse the sequential sweep left.
#include "output/ktl_predict.h"

#include <algorithm>
#include <vector>

#include <cmath>

#include "qor/effects/levelize.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/regression_graphics/zreg.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"

namespace {

// State shared by the functions below: the compact index of each design column, -1 for a column
// not retained. ktlprdi has to run after the sweep and before any of them.
std::vector<int32_t> gCompact;
std::vector<double> gDense;

}  // namespace

int32_t ktlprdi() {
  KtlContext* ctx = ktlContext();
  const int32_t p = ctx->pass.p;
  gCompact.assign((size_t)std::max(p, 1), -1);
  int32_t m = 0;
  // Flags 1, 0, 1 give indexes 0, -1, 1 and a return of 2. With no swept array, every entry stays
  // -1 and the result is 0.
  for (int32_t j = 0; j < p; j++)
    if (ctx->swept && ctx->swept[j] != 0) gCompact[(size_t)j] = m++;
  return m;
}

const int32_t* ktlCompactIndex() { return gCompact.data(); }

double ktlpred(bool leverage, double* predictions, int32_t dependent, double* row) {
  KtlContext* ctx = ktlContext();
  ZktPass* pass = &ctx->pass;
  const LevelizeModel* model = pass->model;
  const int32_t p = pass->p;
  // currentPattern counts from 1.
  const KtlPattern& pattern = pass->patterns[pass->currentPattern - 1];
  int32_t m = 0;
  for (int32_t j = 0; j < p; j++) m += gCompact[(size_t)j] >= 0;
  std::fill(row, row + m, 0.0);
  if (model->eftCount > 0) {
    // Constructed effects: the dense row of the levelizer.
    gDense.assign((size_t)std::max(p, 1), 0.0);
    zlevrgx(&pass->levelizer, pass->levelizer.contValues, pass->levelizer.levels, gDense.data());
    for (int32_t j = 0; j < p; j++)
      if (gCompact[(size_t)j] >= 0) row[gCompact[(size_t)j]] = gDense[(size_t)j];
  } else {
    for (int32_t e = 0; e < model->effectCount; e++) {
      const LevelizeEffect& eff = model->effects[e];
      const int64_t level = model->effectValues[e].level;
      // A level outside the effect's columns adds nothing; the row was zeroed above, so skipping
      // is enough.
      if (level < 0 || level >= eff.columnCount) continue;
      // One column per effect is set: firstColumn 3 and level 2 address design column 5, which
      // then maps to its compact place.
      const int32_t c = gCompact[(size_t)(eff.firstColumn + level)];
      if (c >= 0) row[c] = model->effectValues[e].value;
    }
  }
  // The solutions are kept over all p columns, 0 where a column was not swept.
  auto predict = [&](int32_t k) {
    // Solution k starts at k * p and is indexed by design column, while row is indexed by compact
    // column, hence the mapping in the sum.
    const double* b = ctx->fitSolution + (int64_t)k * p;
    double s = 0;
    for (int32_t j = 0; j < p; j++)
      if (gCompact[(size_t)j] >= 0) s += row[gCompact[(size_t)j]] * b[j];
    return s;
  };
  if (dependent < 0) {
    for (int32_t k = 0; k < pattern.count; k++) predictions[pattern.dependents[k]] = predict(k);
  } else {
    predictions[0] = predict(dependent);
  }
  if (!leverage) return 0;
  return ktlLeverage(row);
}

bool ktlFitOutputRefused() {
  KtlContext* ctx = ktlContext();
  if (ctx->procFlags & KTL_PROC_NOPRINT) return true;
  if (ctx->pass.absorbCount > 0) {
    xpmlog(172, 57);
    return true;
  }
  return false;
}

// Uses the upper triangle of G and doubles the off-diagonal terms. With G = (2 1; 1 3) and row (1,
// 2) the passes add 6 and 12, giving 18.
double ktlLeverage(const double* row) {
  KtlContext* ctx = ktlContext();
  const int32_t p = ctx->pass.p;
  // x'Gx over the retained columns, G symmetric p by p.
  const double* G = ctx->fitDesign;
  double h = 0;
  for (int32_t i = 0; i < p; i++) {
    const int32_t ci = gCompact[(size_t)i];
    if (ci < 0 || row[ci] == 0) continue;
    double inner = G[(int64_t)i * p + i] * row[ci];
    for (int32_t j = i + 1; j < p; j++) {
      const int32_t cj = gCompact[(size_t)j];
      if (cj >= 0) inner += 2 * G[(int64_t)i * p + j] * row[cj];
    }
    h += row[ci] * inner;
  }
  // Rounding can leave a tiny negative form, which would make the square root in ktlMakePred NaN.
  return std::max(h, 0.0);
}

extern "C" int32_t ktlMakePred(ZregGraph* g, int32_t, double*, int32_t*, double* row) {
  ObsStatRecord* o = g->getOps->getObsInfo(g);
  const int32_t p = g->regi->model->columnCount;
  // Must come before the compaction below, because the estimates are indexed over all model
  // columns.
  o->predicted = g->beta->offset + hzinner(g->beta->estimates, row, p);
  if (!g->showCLM && !g->showCLI) return 0;
  int32_t m = 0;
  // Compacting in place works because m never passes j, so no unread element is overwritten.
  for (int32_t j = 0; j < p && j < ktlContext()->pass.p; j++)
    if (gCompact[(size_t)j] >= 0) row[m++] = row[j];
  const double h = ktlLeverage(row);
  const double w = o->weight, mse = o->mse, t = o->tQuantile;
  // The self-comparison fails for a missing weight. Zero is accepted here, but the individual
  // limits divide by w and need it positive.
  const bool weightOk = w == w && w >= 0;
  o->hatQuad = h;
  o->leverage = weightOk ? w * h : qorMissing();
  o->oneMinusLeverage = weightOk ? 1 - o->leverage : qorMissing();
  const bool mseOk = mse == mse;
  if (g->showCLM && mseOk) {
    o->stdp = std::sqrt(mse * h);
    if (t == t) {
      o->lclm = o->predicted - t * o->stdp;
      o->uclm = o->predicted + t * o->stdp;
    }
  }
  if (g->showCLI && mseOk && w > 0) {
    // With mse 4, h 0.25 and w 1, stdp is 1 while stdi is sqrt(5), about 2.24.
    o->stdi = std::sqrt(mse * (1 + o->leverage) / w);
    if (t == t) {
      o->lcl = o->predicted - t * o->stdi;
      o->ucl = o->predicted + t * o->stdi;
    }
  }
  return 0;
}
