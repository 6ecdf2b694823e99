// The levelized-model handle of a Ktl fit, in the terms the post-fit service
// and the fit graphics read: the CLASS variables with their levels in the
// order of the pass (so that level i is design column i of its effects), the
// continuous variables, the effects and columns, the dependents, and a fit
// that answers from the pass: its crossproducts and its observations.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "state/ktl_stages.h"
#include "export/ktl_export.h"
#include "pass/ktl_pass.h"
#include "qor/effects/levelize.h"
#include "qor/effects/levelize_fit.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/gcb.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"

namespace {

void* take(KtlContext* ctx, int64_t bytes) {
  void* p = vmalcp_handler(ctx->patternPool, bytes > 0 ? bytes : 1, 0);
  if (!p) qorOutOfMemory();
  std::memset(p, 0, (size_t)(bytes > 0 ? bytes : 1));
  return p;
}

// What the handle's observation iterator keeps of the current observation.
struct KtlHandleReader {
  KtlContext* ctx;
  KtlObservation obs;
  int32_t* dependents;   // indexes into the MODEL dependents, one per response
  int32_t responses;
  double* y;
  double weight;         // frequency times weight
};

KtlHandleReader* readerOf(LevelizeHandle* h) { return static_cast<KtlHandleReader*>(h->fit.responseContext); }

int32_t iterInit(LevelizeHandle* h) {
  zktReadStart(readerOf(h)->ctx);
  return 1;
}

// The next observation of the fit: usable for every dependent of the pattern.
int32_t iterNext(LevelizeHandle* h) {
  KtlHandleReader* r = readerOf(h);
  KtlContext* ctx = r->ctx;
  const ZktPass* pass = &ctx->pass;
  const KtlPattern& pattern = pass->patterns[pass->currentPattern - 1];
  while (zktReadNext(ctx, &r->obs)) {
    if (r->obs.status <= 0) continue;
    bool use = true;
    for (int32_t k = 0; k < pattern.count && use; k++) use = r->obs.usable[pattern.dependents[k]] != 0;
    if (!use) continue;
    const LevelizeHandle& from = pass->levelizer;
    if (h->levels && from.levels) std::memcpy(h->levels, from.levels, 4 * (size_t)pass->model->classCount);
    if (h->contValues && from.contValues) std::memcpy(h->contValues, from.contValues, 8 * (size_t)pass->model->contCount);
    for (int32_t k = 0; k < r->responses; k++) r->y[k] = r->obs.y[r->dependents[k]];
    r->weight = r->obs.frequency * r->obs.weight;
    return 1;
  }
  return 0;
}

int32_t getWeight(LevelizeHandle* h, double* out) {
  *out = readerOf(h)->weight;
  return 1;
}

int32_t getResponses(LevelizeHandle* h, double* out) {
  KtlHandleReader* r = readerOf(h);
  std::memcpy(out, r->y, 8 * (size_t)r->responses);
  return 1;
}

// The crossproducts of the design columns and the handle's responses, in the
// allocation the fit's cache frees.
double* crossproductsFor(KtlContext* ctx, const KtlHandleReader* r) {
  const int32_t p = ctx->pass.p, C = p + r->responses;
  double* P = static_cast<double*>(vmalcp_handler(qorGcb()->sessionPool, 8 * ((int64_t)C * (C + 1) / 2), 0x3006));
  if (!P) qorOutOfMemory();
  // The handle's responses are dependents of the pattern; find their places.
  const KtlPattern& pattern = ctx->pass.patterns[ctx->pass.currentPattern - 1];
  auto place = [&](int32_t i) -> int32_t {
    if (i < p) return i;
    const int32_t dep = r->dependents[i - p];
    for (int32_t k = 0; k < pattern.count; k++)
      if (pattern.dependents[k] == dep) return p + k;
    return p;
  };
  for (int32_t i = 0; i < C; i++)
    for (int32_t j = 0; j <= i; j++) P[zisub(i, j)] = ctx->rawXpx[zisub(place(i), place(j))];
  return P;
}

// Centre and half range of every continuous variable over the pattern's
// observations; a variable without a value keeps centre 0 and scale 1.
void continuousRanges(KtlContext* ctx, LevelizeModel* model) {
  ZktPass* pass = &ctx->pass;
  const int32_t c = model->contCount;
  if (c == 0) return;
  const double missing = qorMissing();
  double* lo = static_cast<double*>(take(ctx, 8 * (int64_t)c));
  double* hi = static_cast<double*>(take(ctx, 8 * (int64_t)c));
  for (int32_t k = 0; k < c; k++) lo[k] = hi[k] = missing;
  KtlObservation obs{};
  obs.y = static_cast<double*>(take(ctx, 8 * (int64_t)(pass->dependentCount + 1)));
  obs.usable = static_cast<uint8_t*>(take(ctx, pass->dependentCount + 1));
  const KtlPattern& pattern = pass->patterns[pass->currentPattern - 1];
  zktReadStart(ctx);
  while (zktReadNext(ctx, &obs)) {
    int32_t status = obs.status;
    if (status == KTL_OBS_SOME) {
      bool counted = true;
      if (pass->completeCases) {
        for (int32_t k = 0; k < pattern.count && counted; k++) counted = obs.usable[pattern.dependents[k]] != 0;
      } else {
        counted = pattern.count > 0 && obs.usable[pattern.dependents[0]] != 0;
      }
      status = counted ? 1 : 0;
    }
    if (status < 0) continue;
    for (int32_t k = 0; k < c; k++) {
      const double x = pass->levelizer.contValues[k];
      if (x != x) continue;
      if (lo[k] != lo[k] || x < lo[k]) lo[k] = x;
      if (hi[k] != hi[k] || x > hi[k]) hi[k] = x;
    }
  }
  for (int32_t k = 0; k < c; k++) {
    LevelizeClassVar& v = model->contVars[k];
    if (lo[k] != lo[k]) {
      v.center = 0;
      v.halfRange = 1;
    } else {
      v.center = (lo[k] + hi[k]) / 2;
      v.halfRange = (hi[k] - lo[k]) / 2;
    }
  }
}

}  // namespace

int32_t ktlMakeZLEV(LevelizeHandle* h, int32_t mode) {
  KtlContext* ctx = ktlContext();
  ZktPass* pass = &ctx->pass;
  const LevelizeHandle& from = pass->levelizer;
  const LevelizeModel* passModel = pass->model;
  const KtlPattern& pattern = pass->patterns[pass->currentPattern - 1];

  LevelizeModel* model = static_cast<LevelizeModel*>(take(ctx, sizeof(LevelizeModel)));
  *model = *passModel;
  model->flags = (uint8_t)(QOR_LEV_NO_STANDARDIZE | (pass->noInt ? QOR_LEV_NO_INTERCEPT : 0));
  // CLASS variables: the levels in use, in the order of the pass's columns.
  if (passModel->classCount > 0) {
    model->classVars =
        static_cast<LevelizeClassVar*>(take(ctx, (int64_t)sizeof(LevelizeClassVar) * passModel->classCount));
    std::memcpy(model->classVars, passModel->classVars, sizeof(LevelizeClassVar) * (size_t)passModel->classCount);
  }
  model->totalFormatWidth = model->maxFormatWidth = 0;
  for (int32_t i = 0; i < model->classCount; i++) {
    model->totalFormatWidth += model->classVars[i].formatWidth;
    model->maxFormatWidth = std::max(model->maxFormatWidth, model->classVars[i].formatWidth);
  }
  if (passModel->contCount > 0) {
    model->contVars =
        static_cast<LevelizeClassVar*>(take(ctx, (int64_t)sizeof(LevelizeClassVar) * passModel->contCount));
    std::memcpy(model->contVars, passModel->contVars, sizeof(LevelizeClassVar) * (size_t)passModel->contCount);
    for (int32_t k = 0; k < model->contCount; k++) {
      model->contVars[k].center = 0;
      model->contVars[k].halfRange = 1;
    }
  }
  int32_t columns = 0;
  for (int32_t e = 0; e < model->effectCount; e++) columns += model->effects[e].columnCount;
  model->columnCount = columns;

  std::memset(h, 0, sizeof *h);
  h->source = from.source;
  h->model = model;
  h->weightVars = from.weightVars;
  h->weightCount = from.weightCount;
  h->freqVar = from.freqVar;
  KtlHandleReader* r = static_cast<KtlHandleReader*>(take(ctx, sizeof(KtlHandleReader)));
  r->ctx = ctx;
  r->responses = mode < 0 ? pattern.count : 1;
  r->dependents = static_cast<int32_t*>(take(ctx, 4 * (int64_t)r->responses));
  if (mode < 0)
    for (int32_t k = 0; k < pattern.count; k++) r->dependents[k] = pattern.dependents[k];
  else
    r->dependents[0] = pattern.dependents[std::min(mode, pattern.count - 1)];
  r->y = static_cast<double*>(take(ctx, 8 * (int64_t)r->responses));
  r->obs.y = static_cast<double*>(take(ctx, 8 * (int64_t)(pass->dependentCount + 1)));
  r->obs.usable = static_cast<uint8_t*>(take(ctx, pass->dependentCount + 1));
  h->responseCount = r->responses;
  h->responses = static_cast<LevelizeClassVar*>(take(ctx, (int64_t)sizeof(LevelizeClassVar) * r->responses));
  for (int32_t k = 0; k < r->responses; k++) h->responses[k].hostVar = from.responses[r->dependents[k]].hostVar;
  h->maxLevelCount = from.maxLevelCount;
  h->scratch = from.scratch;
  h->levelWeights = from.levelWeights;
  h->levels = static_cast<int32_t*>(take(ctx, 4 * (int64_t)(model->classCount + 1)));
  h->contValues = static_cast<double*>(take(ctx, 8 * (int64_t)(model->contCount + 1)));
  if (mode == -2) {
    h->formatted = static_cast<char**>(take(ctx, 8 * (int64_t)(model->classCount + 1)));
    for (int32_t i = 0; i < model->classCount; i++)
      h->formatted[i] = static_cast<char*>(take(ctx, model->classVars[i].formatWidth + 1));
  }
  h->iterInit = iterInit;
  h->iterNext = iterNext;
  h->fetchValues = from.fetchValues;

  // The fit answers from the pass: its crossproducts when they were kept,
  // else the default accumulation over the iterator's observations.
  zlevfx(&h->fit);
  h->fit.fitColumns = columns;
  h->fit.responseContext = r;
  h->fit.getWeight = getWeight;
  h->fit.getResponses = getResponses;
  h->fit.observationCount = (int32_t)std::min(ctx->nUsed, 2147483647.0);
  if (ctx->rawXpx) zlevfit(h, ZLEV_FIT_INSTALL, (int32_t)ZLEV_FIT_XPX, (void*)crossproductsFor(ctx, r));

  if (mode == -1) continuousRanges(ctx, model);
  return 0;
}
