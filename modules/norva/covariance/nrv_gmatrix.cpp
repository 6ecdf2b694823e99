/*
 * Fills gMatrix with G, either from the covariance parameters or from the GDATA= data set, as a
 * bare diagonal or a packed lower triangle. nrvg clears the matrix and then evaluates each G-side
 * structure, laying its subject blocks one after another, or hands over to ReadG. ReadG reads the
 * data set once, caches the unscaled values in the work pool, and on later calls copies the cache
 * and applies the residual variance of the moment. The row offsets and block counts here define
 * the layout that other code working on G must follow.
 */
#include "covariance/nrv_gmatrix.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "covariance/nrv_covelem.h"
#include "covariance/nrv_rblock.h"
#include "memory/nrv_area.h"
#include "qor/dataset.h"
#include "qor/hk_handle.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"

// A count of zero or less means the structure is not repeated and stands as one block.
int32_t nrvGSubjectBlocks(const NrvCovStruct* cs) { return cs->blockSubjects > 0 ? cs->blockSubjects : 1; }

int64_t nrvGFirstRow(const NrvContext* ctx, const NrvCovStruct* cs) {
  int64_t o = 0;
  for (int32_t s = 0; s < ctx->nCovStructs; ++s) {
    const NrvCovStruct* c = &ctx->covStructs[s];
    // The match is by address, so cs must point into covStructs; a copy would never match and the
    // total row count would come back. A structure of dimension 2 with 3 subject blocks moves the
    // next one to row 6.
    if (c == cs) break;
    if (!c->residualSide) o += (int64_t)c->dim * nrvGSubjectBlocks(c);
  }
  return o;
}

void* nrvStepTemp(NrvContext* ctx, int64_t bytes, int32_t flags) {
  // A request for nothing yields null without raising the out-of-memory error, and nrvStepFree
  // accepts that null.
  if (bytes <= 0) return nullptr;
  void* p = ctx->stepPool ? vmalcp_handler(ctx->stepPool, bytes, flags) : nullptr;
  if (!p) nrvNoMemory(ctx, (double)bytes);
  return p;
}

void nrvStepFree(NrvContext* ctx, void* block, int64_t bytes, int32_t flags) {
  if (block) vmfree_handler(ctx->stepPool, block, bytes, flags);
}

namespace {

// Values this small or large would only spoil the factorizations of G.
double storable(double v) {
  double a = std::fabs(v);
  // 1e-110 and 1e120 both become 0, while -5 is kept. NaN fails both comparisons and passes
  // through unchanged.
  return (a <= 2.812644285236322e-102 || a >= 3.555373159873214e+101) ? 0.0 : v;
}

int64_t gSize(const NrvContext* ctx) { return ctx->gDiagonal ? ctx->nColsZ : ctx->gPackedSize; }

[[noreturn]] void gdataFault(int number) {
  xpmlog(337, number, "GDATA=");
  xexit(QOR_RC_ERROR, 0);
}

// Number of the first of the two names present, numeric; 337/90 or 337/140
// and the end of the step otherwise.
int32_t requiredVariable(QorDataSet* ds, const char* name, const char* second, int64_t d) {
  int32_t number = 0;
  // xvfind returns 0 when the name exists, so the second name is tried only after the first is
  // missing.
  if (xvfind(ds, name, (int64_t)std::strlen(name), &number, 0) != 0 &&
      xvfind(ds, second, (int64_t)std::strlen(second), &number, 0) != 0) {
    xpmlog(337, 90, (int)d);
    xexit(QOR_RC_ERROR, 0);
  }
  QorVarDesc desc;
  std::memset(&desc, 0, sizeof desc);
  if (xvname(ds, number, &desc) != 0 || desc.type != QOR_VAR_NUMERIC) {
    xpmlog(337, 140, desc.nameLength, desc.name ? desc.name : "", "GDATA=");
    xexit(QOR_RC_ERROR, 0);
  }
  return number;
}

// The residual-variance rescaling of a G read from GDATA=; fromCache applies
// the rule of later calls, which respects gUnscaled.
void rescale(NrvContext* ctx, bool fromCache) {
  double s = ctx->sigma2;
  // Written as a negated <= so that a NaN sigma2 also leaves G as read.
  if (!(ctx->residVarMin <= s) || s == 1.0) return;
  int mode = ctx->residualMethod;
  double f = 1.0;
  // With sigma2 = 4 and no cache, a stored 8 becomes 2 when GDATA= is not relative and
  // residualMethod is above 1, and 32 when it is relative and the method is below 2. From the
  // cache, gUnscaled suppresses the division and forces the multiplication.
  if (!ctx->gdataRelative) {
    if (mode > 1 && !(fromCache && ctx->gUnscaled)) f = 1.0 / s;
  } else if (mode < 2 || (fromCache && ctx->gUnscaled)) {
    f = s;
  }
  if (f != 1.0) zvscl11(ctx->gMatrix, ctx->gMatrix, gSize(ctx), f);
}

// Order of the matrix GDATA= describes: one subject's block when the
// equations hold every subject and the model has a REPEATED part.
int64_t gdataOrder(const NrvContext* ctx) {
  if (ctx->fitForm != 2 || ctx->mmePerSubject) return ctx->nColsZ;
  int64_t d = 0;
  for (int32_t s = 0; s < ctx->nCovStructs; ++s)
    if (!ctx->covStructs[s].residualSide) d += ctx->covStructs[s].dim;
  // Structures of dimension 2 and 1 with 5 subjects give nColsZ = 15 but an order of 3.
  return d;
}

void repeatSubjectBlock(NrvContext* ctx, int64_t d) {
  int64_t q = ctx->nColsZ;
  if (ctx->fitForm != 2 || ctx->mmePerSubject || d <= 0) return;
  int64_t k = q / d;
  double* G = ctx->gMatrix;
  for (int64_t b = 1; b < k; ++b) {
    if (ctx->gDiagonal) {
      std::memcpy(G + b * d, G, sizeof(double) * d);
      continue;
    }
    for (int64_t i = 0; i < d; ++i) {
      int64_t r = b * d + i;
      nrvPackedCount((double)r);
      // With d = 3, row 1 of copy b = 1 is packed row 4, which starts at 10; its two elements go
      // to 13 and 14, beside the diagonal.
      std::memcpy(G + r * (r + 1) / 2 + b * d, G + i * (i + 1) / 2, sizeof(double) * (i + 1));
    }
  }
}

}  // namespace

void ReadG(NrvContext* ctx) {
  int64_t size = gSize(ctx);
  double* G = ctx->gMatrix;
  if (ctx->gdataCache) {
    // The cache holds the values before any rescaling, so factors from successive calls do not
    // pile up.
    if (size > 0) std::memcpy(G, ctx->gdataCache, sizeof(double) * size);
    rescale(ctx, true);
    return;
  }
  QorDataSet* ds = ctx->gdata;
  int64_t d = gdataOrder(ctx);
  // Room for the row, the columns and Value; the dense form binds d + 1.
  int64_t slots = d + 3;
  double* values = static_cast<double*>(nrvStepTemp(ctx, 8 * slots, 0x3006));
  int32_t* numbers = static_cast<int32_t*>(nrvStepTemp(ctx, 4 * slots, 0x3006));
  int32_t bound = 0;
  numbers[bound++] = requiredVariable(ds, "Row", "_Row_", d);
  int32_t colNumber = 0;
  // Finding either column name selects the sparse form, one element per observation; otherwise
  // each observation is a whole row.
  bool sparse = xvfind(ds, "Col", 3, &colNumber, 0) == 0 || xvfind(ds, "_Col_", 5, &colNumber, 0) == 0;
  if (sparse) {
    numbers[bound++] = requiredVariable(ds, "Col", "_Col_", d);
    numbers[bound++] = requiredVariable(ds, "Value", "Value", d);
  } else {
    // Room for any int32 column number.
    char name[24], second[24];
    for (int64_t c = 1; c <= d; ++c) {
      std::snprintf(name, sizeof name, "Col%lld", (long long)c);
      std::snprintf(second, sizeof second, "_Col%lld", (long long)c);
      numbers[bound++] = requiredVariable(ds, name, second, d);
    }
  }
  QorReadGroup* group = nullptr;
  bool ok = xvsele(ds) == 0 && xvgeti(ds, bound, &group) == 0;
  // The binding order fixes the slots: values[0] is the row number, followed by column and value
  // in the sparse form, or by Col1 onwards in the dense one.
  for (int32_t k = 0; ok && k < bound; ++k) ok = xvgetd(group, numbers[k], 0, values + k, 8, 8, 0, 0) == 0;
  if (ok) ok = xvgete(group) == 0;
  if (!ok || xbysync(nrvInputDataSet(&ctx->levelizer), ds) != 0) gdataFault(152);
  QorDataReader* reader = xoreadr(ds);
  bool diag = ctx->gDiagonal;
  while (reader && xybyget(reader) == 0) {
    if (xyvget(group, nullptr) != 0) gdataFault(152);
    if (std::isnan(values[0])) gdataFault(155);
    double rr = values[0] - 1.0;
    // Row numbers outside 1 to d are skipped without error, and fractions are cut off: 2.7 is
    // taken as row 2. Rows that never appear keep the zeros the caller wrote before calling.
    if (rr < 0.0 || rr >= (double)d) continue;
    int64_t r = (int64_t)rr;
    if (!sparse) {
      if (diag) {
        if (std::isnan(values[1 + r])) gdataFault(155);
        G[r] = values[1 + r];
        continue;
      }
      double* row = G + r * (r + 1) / 2;
      // Only the lower triangle is read, so missing values to the right of the diagonal do no
      // harm.
      for (int64_t c = 0; c <= r; ++c) {
        if (std::isnan(values[1 + c])) gdataFault(155);
        row[c] = values[1 + c];
      }
      continue;
    }
    if (std::isnan(values[1]) || std::isnan(values[2])) gdataFault(155);
    double cc = values[1] - 1.0;
    if (cc < 0.0 || cc >= (double)d) continue;
    int64_t c = (int64_t)cc;
    if (diag) {
      if (c == r) G[r] = values[2];
    } else {
      // Either triangle may be given: Row 1, Col 3 goes to hi = 2, lo = 0, index 3. If both are
      // present, the later observation wins.
      int64_t hi = r > c ? r : c, lo = r > c ? c : r;
      G[hi * (hi + 1) / 2 + lo] = values[2];
    }
  }
  if (group) xvgett(group);
  repeatSubjectBlock(ctx, d);
  if (size > 0) {
    HKPool* pool = ctx->workPool;
    double* cache = pool ? static_cast<double*>(pool->ops->allocate(pool, 8 * size, HK_ALLOC_ZERO)) : nullptr;
    if (!cache) qorOutOfMemory();
    // Saved after the subject block is repeated but before rescaling, as the cache route expects.
    std::memcpy(cache, G, sizeof(double) * size);
    ctx->gdataCache = cache;
  }
  rescale(ctx, false);
  nrvStepFree(ctx, numbers, 4 * slots, 0x3006);
  nrvStepFree(ctx, values, 8 * slots, 0x3006);
}

void nrvg(NrvContext* ctx) {
  ctx->gMatrixForm = 0;
  int64_t size = gSize(ctx);
  double* G = ctx->gMatrix;
  if (size > 0) std::memset(G, 0, sizeof(double) * size);
  if (ctx->gdata) {
    ReadG(ctx);
    return;
  }
  bool diag = ctx->gDiagonal;
  int64_t o = 0;
  for (int32_t s = 0; s < ctx->nCovStructs; ++s) {
    NrvCovStruct* cs = &ctx->covStructs[s];
    if (cs->residualSide) continue;
    int32_t n = cs->dim, B = nrvGSubjectBlocks(cs);
    bool perBlock = cs->code == NRV_COV_SP;  // each block at its own coordinates
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = diag ? i : 0; j <= i; ++j) {
        double v = perBlock ? 0.0 : storable(nrvv(ctx, cs, i, j, i, j, 0, 0));
        for (int32_t b = 0; b < B; ++b) {
          if (perBlock) v = storable(nrvv(ctx, cs, i, j, i + b * n, j + b * n, 0, 0));
          // With o = 4, n = 2, b = 1, i = 1, j = 0 this gives r = 7, c = 6 and packed index 28 + 6
          // = 34.
          int64_t r = o + (int64_t)b * n + i, c = o + (int64_t)b * n + j;
          if (diag)
            G[r] = v;
          else
            G[r * (r + 1) / 2 + c] = v;
        }
      }
    // Advances past all subject blocks, in step with nrvGFirstRow.
    o += (int64_t)n * B;
  }
}
