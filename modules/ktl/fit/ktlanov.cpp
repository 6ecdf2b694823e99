// The ANOVA procedure's pass: the sums of squares of each effect from its
// cell sums, corrected for the mean and for the effects it contains. These
// are the least-squares sums of squares when every effect's cells hold equal
// counts; otherwise the step warns and the cell-sum results stand.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fit/ktl_fit.h"
#include "qor/effects/levelize_model.h"
#include "qor/services.h"
#include "state/ktl_context.h"

namespace {

const LevelizeEffect& effectOf(KtlContext* ctx, int32_t e) {
  return ctx->pass.model->effects[e - ctx->pass.firstEffect];
}

}  // namespace

void ktlanov(KtlContext* ctx) {
  ZktPass* pass = &ctx->pass;
  ctx->ssTypeBits |= ktlSsBit(6);
  // With ABSORB the design columns are taken within the absorbed groups, so
  // cell sums do not exist: the sequential least-squares sums stand in.
  if (pass->absorbCount > 0 || pass->noInt || pass->p == 0) {
    ktlxpx(ctx);
    return;
  }
  ktlFitStart(ctx);
  const int32_t p = pass->p, n = ctx->n, first = pass->firstEffect, last = pass->lastEffect;
  const int64_t tri = (int64_t)n * (n + 1) / 2;
  double** X = ctx->rows;  // unswept: diagonal = cell counts, row 0 = the (centred) sums
  const double N = ctx->totalWeight;

  // Per effect its cell matrix less the mean correction, and its degrees of
  // freedom; the data are balanced when each effect's cells have equal counts.
  std::vector<double> correction((size_t)tri, 0.0);
  for (int32_t a = 0; a < n; a++)
    for (int32_t b = 0; b <= a; b++)
      correction[(size_t)ktlLower(a, b)] = N > 0 ? X[0][p + a] * X[0][p + b] / N : 0;
  bool balanced = true;
  std::memset(ctx->type1SS, 0, sizeof(double) * (size_t)(tri * (last + 1)));
  for (int32_t e = first; e <= last; e++) {
    const LevelizeEffect& eff = effectOf(ctx, e);
    double* ss = ctx->type1SS + tri * e;
    if (e == 0) {
      // The intercept: the uncorrected mean's sum of squares.
      ctx->type1Df[0] = N > 0 ? 1 : 0;
      for (int32_t a = 0; a < n; a++)
        for (int32_t b = 0; b <= a; b++)
          ss[ktlLower(a, b)] = N > 0 ? ctx->depSum[a] * ctx->depSum[b] / N : 0;
      continue;
    }
    int32_t df = eff.columnCount - 1;
    double reference = -1;
    for (int32_t c = 0; c < eff.columnCount; c++) {
      const int32_t j = eff.firstColumn + c;
      const double count = X[j][j];
      if (reference < 0) reference = count;
      if (count != reference) balanced = false;
      if (count == 0) {
        df = std::max(df - 1, 0);
        continue;
      }
      for (int32_t a = 0; a < n; a++)
        for (int32_t b = 0; b <= a; b++) ss[ktlLower(a, b)] += X[j][p + a] * X[j][p + b] / count;
    }
    for (int64_t t = 0; t < tri; t++) ss[t] -= correction[(size_t)t];
    ctx->type1Df[e] = df;
  }
  const bool oneWay = pass->classCount == 1 && last - std::max(first, 1) == 0;
  if (!balanced && !ctx->plots.forceAnova && !oneWay) {
    xpmlog(172, 242);
    ctx->stepReturnCode = std::max(ctx->stepReturnCode, 4);
  }

  // Containment: from the second order up, each effect loses the (already
  // adjusted) effects whose CLASS variables are a proper subset of its own.
  int32_t maxOrder = 0;
  for (int32_t e = std::max(first, 1); e <= last; e++) maxOrder = std::max(maxOrder, effectOf(ctx, e).classCount);
  for (int32_t order = 2; order <= maxOrder; order++)
    for (int32_t k = std::max(first, 1); k <= last; k++) {
      if (effectOf(ctx, k).classCount != order) continue;
      for (int32_t i = std::max(first, 1); i <= last; i++) {
        if (!ktlContains(ctx, k, i)) continue;
        for (int64_t t = 0; t < tri; t++) ctx->type1SS[tri * k + t] -= ctx->type1SS[tri * i + t];
        ctx->type1Df[k] = std::max(ctx->type1Df[k] - ctx->type1Df[i], 0);
      }
    }

  // The error: the corrected total less every effect's sums of squares.
  ctx->rank = 0;
  for (int32_t e = first; e <= last; e++) ctx->rank += ctx->type1Df[e];
  for (int32_t a = 0; a < n; a++)
    for (int32_t b = 0; b <= a; b++) {
      double v = X[p + b][p + a] - correction[(size_t)ktlLower(a, b)];
      for (int32_t e = std::max(first, 1); e <= last; e++) v -= ctx->type1SS[tri * e + ktlLower(a, b)];
      ctx->errorSSCP[ktlLower(a, b)] = v;
    }
  for (int32_t a = 0; a < n; a++)
    if (ctx->errorSSCP[ktlLower(a, a)] < ctx->tolerance[p + a]) ctx->errorSSCP[ktlLower(a, a)] = 0;
  ctx->errorDf = ctx->nUsed - ctx->rank;
  if (ctx->errorDf < 0 && !ctx->plots.forceAnova) {
    xpmlog(172, 3);
    ctx->stepReturnCode = std::max(ctx->stepReturnCode, 4);
  }
  // Every column counts as estimated for the tables that follow.
  for (int32_t j = 0; j < p; j++) {
    ctx->swept[j] = 0;
    ctx->notUnique[j] = 1;
  }
  for (int32_t k = 0; k < n; k++) ctx->swept[p + k] = 1;
  ctx->haveType2 = 0;
}
