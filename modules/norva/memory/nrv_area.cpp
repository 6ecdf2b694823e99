/*
 * Guards the allocations of the work areas and ends the step when one cannot be had. Sizes stay in
 * double until they pass the limits, and only then become integers. Failures run through
 * nrvEndStep, except in nrvTryTake, which returns null.
 */
#include "memory/nrv_area.h"

#include <cmath>

#include "qor/hk_handle.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"

namespace {
// Up to here a double holds every whole number exactly.
constexpr double kMaxElements = 9007199254740992.0;    // 2^53
constexpr double kMaxBytes = 1.8446744073709552e19;    // 2^64
}  // namespace

void nrvEndStep(NrvContext* ctx, int32_t code) {
  // The code is only ever raised, and before xexit, which does not come back.
  if (ctx->stepReturnCode < code) ctx->stepReturnCode = code;
  xexit(code, 0);
}

void nrvNoMemory(NrvContext* ctx, double bytes) {
  int64_t figures[4] = {0, 0, 0, 0};
  xmpools(figures);
  const double kb = std::ceil(bytes / 1024.0);
  // The cap keeps the cast within a 64-bit integer.
  xpmlog(1, 16, (long long)(kb < 9.2e18 ? kb : 9.2e18), (long long)figures[0]);
  nrvEndStep(ctx, QOR_RC_NO_MEMORY);
}

void* nrvTryTake(NrvContext* ctx, HKPool* pool, double count, int32_t elemSize, uint32_t flags) {
  (void)ctx;
  if (!(count > 0) || !pool || !(count <= kMaxElements) || !(count * elemSize <= kMaxBytes)) return nullptr;
  return pool->ops->allocate(pool, (int64_t)count * elemSize, flags);
}

void nrvRefuseCompactRecord(NrvContext* ctx) { nrvNoMemory(ctx, 8.0 * (double)ctx->mmeyPackedSize); }

void nrvCheckCount(NrvContext* ctx, double count, int32_t code) {
  if (!(count <= kMaxElements) || !(8.0 * count <= kMaxBytes)) {
    xpmlog(337, 349);
    nrvEndStep(ctx, code);
  }
}

int64_t nrvCheckPacked(NrvContext* ctx, double n, int32_t code) {
  const double c = n * (n + 1.0) / 2.0;
  if (!(c <= kMaxElements) || !(4.0 * n * (n + 1.0) <= kMaxBytes)) {
    xpmlog(337, 349);
    nrvEndStep(ctx, code);
  }
  // For n = 4 this returns 10.
  return (int64_t)std::floor(c + 0.5);
}

void* nrvTake(NrvContext* ctx, HKPool* pool, double count, int32_t elemSize, uint32_t flags) {
  // Zero, negative and NaN counts give null before the pool is looked at.
  if (!(count > 0)) return nullptr;
  if (!(count <= kMaxElements) || !(count * elemSize <= kMaxBytes)) {
    xpmlog(337, 349);
    nrvEndStep(ctx, QOR_RC_ERROR);
  }
  if (!pool) nrvNoMemory(ctx, count * elemSize);
  void* p = pool->ops->allocate(pool, (int64_t)count * elemSize, flags);
  if (!p) nrvNoMemory(ctx, count * elemSize);
  return p;
}

void* nrvTakeWork2(NrvContext* ctx, double count, int32_t elemSize) {
  if (!ctx->workPool2) nrvEndStep(ctx, QOR_RC_NO_MEMORY);
  return nrvTake(ctx, ctx->workPool2, count, elemSize, 0);
}

void nrvFreeWork2(NrvContext* ctx, void* block) {
  // Does nothing once the pool is gone.
  if (block && ctx->workPool2) ctx->workPool2->ops->free(ctx->workPool2, block);
}
