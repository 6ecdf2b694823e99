// The results of the swept fit: error degrees of freedom and SSCP, the
// estimates that are not unique, and the Type II sums of squares, each effect
// adjusted for every effect that does not contain it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fit/ktl_fit.h"
#include "fit/ktl_sweep_puddle.h"
#include "hypotheses/ktl_hypotheses.h"
#include "qor/services.h"
#include "state/ktl_context.h"

namespace {

// Turns the swept crossproduct rows of a fit into its error figures, then sweeps columns in and
// out of the same rows to get a Type II SSCP for each effect. ktlContains tells which columns must
// be out for an effect; ktlxpxu brings the rows to that state, sweeps the effect's own columns in,
// and takes the drop in the residual block as its sum of squares. The error SSCP is read first
// because the later sweeps overwrite ctx->rows, which are not restored here. Whatever needs the
// rows of the full fit must be taken before.
const LevelizeEffect& effectOf(KtlContext* ctx, int32_t e) {
  return ctx->pass.model->effects[e - ctx->pass.firstEffect];
}

void residualSSCP(KtlContext* ctx, double* out) {
  const int32_t p = ctx->pass.p;
  // The dependents follow the p design columns, and the upper half of their block is read: for n =
  // 2 that is rows[p][p], rows[p][p+1] and rows[p+1][p+1].
  for (int32_t a = 0; a < ctx->n; a++)
    for (int32_t b = 0; b <= a; b++) out[ktlLower(a, b)] = ctx->rows[p + b][p + a];
}

// A column that cannot be swept: its row, and the rounding left in the swept
// columns before it, become 0.
void clearSingular(KtlContext* ctx, int32_t j) {
  for (int32_t k = j; k < ctx->m; k++) ctx->rows[j][k] = 0;
  for (int32_t k = 0; k < j; k++)
    if (ctx->swept[k] && ctx->rows[k][k] != 0 &&
        ctx->rows[k][j] * ctx->rows[k][j] / ctx->rows[k][k] < ctx->tolerance[j])
      ctx->rows[k][j] = 0;
}

}  // namespace

// A*B contains A, and x*A contains x, but x*A does not contain A because the continuous parts
// differ. Sorting makes x*z match z*x, while x*x stays different from x.
bool ktlContains(KtlContext* ctx, int32_t outer, int32_t inner) {
  if (outer == inner) return false;
  const LevelizeEffect& E = effectOf(ctx, outer);
  const LevelizeEffect& M = effectOf(ctx, inner);
  if (E.contCount != M.contCount || E.classCount <= M.classCount) return false;
  std::vector<int32_t> ec(E.contVars, E.contVars + E.contCount), mc(M.contVars, M.contVars + M.contCount);
  std::sort(ec.begin(), ec.end());
  std::sort(mc.begin(), mc.end());
  if (ec != mc) return false;
  for (int32_t i = 0; i < M.classCount; i++)
    if (std::find(E.classVars, E.classVars + E.classCount, M.classVars[i]) == E.classVars + E.classCount) return false;
  return true;
}

void ktlxpxu(KtlContext* ctx) {
  ZktPass* pass = &ctx->pass;
  const int32_t p = pass->p, n = ctx->n, m = ctx->m;
  const int64_t tri = (int64_t)n * (n + 1) / 2;
  // Estimates that are not unique: singular columns, and swept columns whose
  // general-form row reaches a singular column.
  for (int32_t i = 0; i < p; i++) {
    ctx->notUnique[i] = 1;
    if (!ctx->swept[i]) continue;
    int32_t last = i;
    for (int32_t j = i + 1; j < p; j++)
      if (!ctx->swept[j] && std::fabs(ctx->rows[i][j]) > ctx->singular) last = j;
    if (last == i) ctx->notUnique[i] = 0;
  }
  ctx->errorDf = ctx->nUsed - ctx->absorbedDf - ctx->rank;
  residualSSCP(ctx, ctx->errorSSCP);
  for (int32_t a = 0; a < n; a++)
    if (ctx->errorSSCP[ktlLower(a, a)] < ctx->tolerance[p + a]) ctx->errorSSCP[ktlLower(a, a)] = 0;
  ctx->haveType2 = 0;
  if (!(ctx->ssTypeBits & ktlSsBit(2))) return;
  ctx->haveType2 = 1;

  int32_t start = pass->firstEffect;
  if (start == 0 && p > 0 && ctx->notUnique[0]) {
    std::memcpy(ctx->type2SS, ctx->type1SS, sizeof(double) * (size_t)tri);
    ctx->type2Df[0] = ctx->type1Df[0];
    start = 1;
  }
  std::vector<int32_t> state((size_t)m, 1), target((size_t)m, 1);
  // -1 marks a column that is swept in, 1 a column that is out.
  for (int32_t j = 0; j < p; j++) state[(size_t)j] = ctx->swept[j] ? -1 : 1;
  std::vector<double> previous((size_t)tri), live((size_t)tri);
  std::vector<uint8_t> nearSingular((size_t)(pass->lastEffect + 1), 0);
  ktlSweepThreadsStart(ctx);
  for (int32_t M = start; M <= pass->lastEffect; M++) {
    for (int32_t j = 0; j < p; j++) {
      const int32_t E = ctx->colEffect[j];
      target[(size_t)j] = E == M || ktlContains(ctx, E, M) ? 1 : -1;
    }
    // Sweep the columns in and out until they reach their targets.
    for (bool changed = true; changed;) {
      // A sweep changes the diagonals of other columns, so a column refused in one pass is tried
      // again in the next.
      changed = false;
      for (int32_t j = 0; j < p; j++) {
        if (state[(size_t)j] == target[(size_t)j]) continue;
        const double d = ctx->rows[j][j];
        // Taking a column out needs no tolerance test; bringing one in needs a pivot of at least
        // its tolerance.
        if (state[(size_t)j] == -1 || d >= ctx->tolerance[j]) {
          if (d != 0) {
            ktlxswp(ctx, j, state.data(), d);
            state[(size_t)j] = -state[(size_t)j];
          } else {
            clearSingular(ctx, j);
            state[(size_t)j] = 1;
          }
          if (j > 0) changed = true;
        } else {
          ctx->rows[j][j] = 0;
        }
      }
    }
    // Residuals with M and its containing effects out. If they are 50 here and 38 once M is in, M
    // has a sum of squares of 12.
    residualSSCP(ctx, previous.data());
    const LevelizeEffect& eff = effectOf(ctx, M);
    for (int32_t c = 0; c < eff.columnCount; c++) {
      const int32_t l = eff.firstColumn + c;
      if (state[(size_t)l] != 1) continue;
      const double d = ctx->rows[l][l];
      if (d >= ctx->tolerance[l] && d > 0) {
        // With a tolerance of 1e-8, a pivot swept below 1e-6 is reported, and so is one refused at
        // 1e-10 or more.
        if (d < 100 * ctx->tolerance[l]) nearSingular[(size_t)M] = 1;
        ctx->type2Df[M]++;
        ktlTypeTwoRow(ctx, M, l, d, state.data());
        ktlxswp(ctx, l, state.data(), d);
        state[(size_t)l] = -1;
      } else if (100 * d >= ctx->tolerance[l] && d > 0) {
        nearSingular[(size_t)M] = 1;
      }
    }
    residualSSCP(ctx, live.data());
    double* ss = ctx->type2SS + tri * M;
    for (int64_t t = 0; t < tri; t++) ss[t] = previous[(size_t)t] - live[(size_t)t];
  }
  ktlSweepThreadsEnd(ctx);
  std::string names;
  for (int32_t e = start; e <= pass->lastEffect; e++)
    if (nearSingular[(size_t)e]) names += std::string(" ") + effectOf(ctx, e).name;
  if (!names.empty()) xpmlog(172, 106, names.c_str());
}
