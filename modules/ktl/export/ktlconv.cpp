// The fitted model of every dependent handed to the post-fit service: the
// model handle and X'X before the sweep, then per dependent the estimates,
// their covariance factor, the sweep pattern, the fit statistics and the
// dependent's mean, after which the service runs its statements.
#include <cmath>
#include <cstring>
#include <vector>

#include "state/ktl_stages.h"
#include "export/ktl_export.h"
#include "fit/ktl_fit.h"
#include "pass/ktl_pass.h"
#include "qor/effects/levelize_handle.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"

namespace {

enum : int32_t { kXpx = 7, kFitStatistics = 12, kCopy = 1 };

OskOps* serviceOps(KtlContext* ctx) { return ctx->osk ? ctx->osk->ops : nullptr; }

void reg(KtlContext* ctx, int32_t kind, void* data) {
  OskOps* ops = serviceOps(ctx);
  if (ops && ops->zoskreg) ops->zoskreg(ctx->osk, kind, data, kCopy);
}

void copyName(char* out, int32_t* length, const char* text) {
  const size_t n = std::strlen(text);
  std::memset(out, 0, 32);
  std::memcpy(out, text, n);
  *length = (int32_t)n;
}

// The general-form rows dense p by p: row i of a swept column holds 1 at i, 0
// at the other swept columns and the swept-matrix element at a later
// singular column; the rows of singular columns are 0.
void registerHermite(KtlContext* ctx) {
  const int32_t p = ctx->pass.p;
  std::vector<double> H((size_t)p * (size_t)p, 0.0);
  for (int32_t i = 0; i < p; i++) {
    if (!ctx->swept[i]) continue;
    H[(size_t)i * p + i] = 1;
    for (int32_t j = i + 1; j < p; j++)
      if (!ctx->swept[j]) H[(size_t)i * p + j] = ctx->fitDesign[(size_t)i * p + j];
  }
  reg(ctx, OSK_HERMITE, H.data());
}

}  // namespace

double* ktlUncentredXpx(KtlContext* ctx) {
  const int32_t m = ctx->m, p = ctx->pass.p;
  const int64_t count = (int64_t)m * (m + 1) / 2;
  double* P = static_cast<double*>(vmalcp_handler(ctx->patternPool, 8 * (count > 0 ? count : 1), 0));
  if (!P) qorOutOfMemory();
  const bool centred = ctx->center && ctx->pass.absorbCount == 0;
  const double W = ctx->totalWeight;
  for (int32_t b = 0; b < m; b++)
    for (int32_t a = 0; a <= b; a++) {
      double v = ctx->rows[a][b];
      if (centred && a < p && b >= p) v += ctx->colSum[a] * ctx->center[b - p];
      if (centred && a >= p) {
        const double ca = ctx->center[a - p], cb = ctx->center[b - p];
        v += ctx->colSum[b] * ca + (W * ca + ctx->colSum[a]) * cb;
      }
      P[zisub(b, a)] = v;
    }
  return P;
}

void ktlExportXpx(KtlContext* ctx) {
  if (!serviceOps(ctx)) return;
  const int32_t p = ctx->pass.p;
  ctx->rawXpx = ktlUncentredXpx(ctx);
  ktlconv(0);
  std::vector<double> design((size_t)p * (p + 1) / 2);
  for (int32_t i = 0; i < p; i++)
    for (int32_t j = 0; j <= i; j++) design[(size_t)zisub(i, j)] = ctx->rows[j][i];
  reg(ctx, kXpx, design.data());
}

void ktlExportMeans(KtlContext* ctx) {
  if (!serviceOps(ctx)) return;
  ZktPass* pass = &ctx->pass;
  const LevelizeModel* model = pass->model;
  const int32_t c = model->contCount;
  if (c == 0) return;
  const KtlPattern& pattern = pass->patterns[pass->currentPattern - 1];
  // One pass: frequency-weighted means over the fit's observations, and
  // means weighted by frequency times weight over every observation without
  // a missing model value.
  std::vector<double> fitSum((size_t)c, 0.0), fitWeight((size_t)c, 0.0), allSum((size_t)c, 0.0);
  double allWeight = 0;
  std::vector<double> y((size_t)pass->dependentCount + 1);
  std::vector<uint8_t> usable((size_t)pass->dependentCount + 1);
  KtlObservation obs{};
  obs.y = y.data();
  obs.usable = usable.data();
  zktReadStart(ctx);
  while (zktReadNext(ctx, &obs)) {
    if (obs.status < 0) continue;
    const double* x = pass->levelizer.contValues;
    double w = obs.frequency * obs.weight;
    if (w != w) w = 0;
    allWeight += w;
    for (int32_t k = 0; k < c; k++) allSum[(size_t)k] += w * x[k];
    if (obs.status == 0) continue;
    bool use = true;
    for (int32_t k = 0; k < pattern.count && use; k++) use = obs.usable[pattern.dependents[k]] != 0;
    if (!use) continue;
    for (int32_t k = 0; k < c; k++) {
      fitWeight[(size_t)k] += obs.frequency;
      fitSum[(size_t)k] += obs.frequency * x[k];
    }
  }
  std::vector<double> means((size_t)c);
  for (int32_t k = 0; k < c; k++)
    means[(size_t)k] = fitWeight[(size_t)k] > 0 ? fitSum[(size_t)k] / fitWeight[(size_t)k] : 0.0;
  reg(ctx, OSK_CONT_MEANS_NM, means.data());
  // An effect's mean: 1 without continuous variables, else the weighted mean
  // of its continuous product over the fit.
  std::vector<double> effectMeans;
  for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++) {
    const LevelizeEffect& eff = model->effects[e - pass->firstEffect];
    double v = 1;
    if (eff.contCount > 0) {
      double s = 0;
      for (int32_t col = 0; col < eff.columnCount; col++) s += ctx->colSum[eff.firstColumn + col];
      v = ctx->totalWeight > 0 ? s / ctx->totalWeight : 0.0;
    }
    effectMeans.push_back(v);
  }
  reg(ctx, OSK_EFFECT_MEANS, effectMeans.data());
  if (allWeight > 0) {
    for (int32_t k = 0; k < c; k++) means[(size_t)k] = allSum[(size_t)k] / allWeight;
    reg(ctx, OSK_CONT_MEANS, means.data());
  }
}

int32_t ktlconv(int32_t mode) {
  KtlContext* ctx = ktlContext();
  OskContext* b = ctx ? ctx->osk : nullptr;
  OskOps* ops = b ? b->ops : nullptr;
  if (!ops) return 0;
  ZktPass* pass = &ctx->pass;
  const int32_t p = pass->p, n = ctx->n;
  if (mode <= 0) {
    if (pass->patternCount > 1 || n > 1) b->passCounter++;
    LevelizeHandle* h = static_cast<LevelizeHandle*>(vmalcp_handler(ctx->patternPool, sizeof(LevelizeHandle), 0));
    if (!h) qorOutOfMemory();
    ktlMakeZLEV(h, mode - 1);
    ctx->exportHandle = h;
    if (b->stores) b->stores->model = h;
    return 0;
  }
  if (!ctx->fitDesign) return 0;
  registerHermite(ctx);
  const double dfE = ctx->errorDf;
  std::vector<double> parameters((size_t)p), covariance((size_t)p * (p + 1) / 2, 0.0);
  std::vector<char> pattern((size_t)p + 1, 0);
  for (int32_t i = 0; i < p; i++) {
    pattern[(size_t)i] = ctx->swept[i] ? '1' : '0';
    for (int32_t j = 0; j <= i; j++)
      if (ctx->swept[i] && ctx->swept[j]) covariance[(size_t)zisub(i, j)] = ctx->fitDesign[(size_t)i * p + j];
  }
  for (int32_t j = 0; j < n; j++) {
    for (int32_t i = 0; i < p; i++) parameters[(size_t)i] = ctx->fitSolution[(size_t)j * p + i];
    const double sse = std::max(ctx->errorSSCP[ktlLower(j, j)], 0.0);
    const double mse = dfE > 0 ? sse / dfE : qorMissing();
    reg(ctx, OSK_PARAMETERS, parameters.data());
    // Of the fit statistics the fit gives the error mean square (statistic 2)
    // and the error df (statistic 5); the others hold ._, which marks a
    // statistic the fit does not have.
    if (b->stores && b->stores->fitStats) {
      for (double& v : b->stores->fitStats->stats) v = qorMissingUnderscore();
      b->stores->fitStats->stats[4] = dfE;
      b->stores->fitStats->stats[1] = mse;
    }
    if (j > 0) {
      reg(ctx, kFitStatistics, b->stores ? b->stores->fitStats : nullptr);
    } else {
      reg(ctx, OSK_SWEEP_PIVOTS, pattern.data());
      reg(ctx, OSK_XPXI, covariance.data());
      if (OskTemplatePath* path = b->templatePath) {
        path->outputObject = ctx->tables ? ctx->tables->manager : nullptr;
        copyName(path->family, &path->familyLength, "Anvo");
        copyName(path->procedure, &path->procedureLength, "KTL");
      }
      if (b->stores && b->stores->outputStore && ops->zoskStore) ops->zoskStore(b);
    }
    double mean = ctx->totalWeight > 0 ? ctx->depSum[j] / ctx->totalWeight : qorMissing();
    reg(ctx, OSK_YMEAN, &mean);
    b->dependentIndex = j;
    if (ops->zoskstm) ops->zoskstm(b, nullptr);
  }
  if (b->highestReturnCode > ctx->stepReturnCode) ctx->stepReturnCode = b->highestReturnCode;
  return 0;
}
