/*
 * Replaces the contents of gMatrix with the inverse of G or with its lower Cholesky root. Both
 * entry points clear gMatrix, then either take G from ReadG and treat it as one matrix, or walk
 * the G-side structures in order and form, transform and place their blocks. gDeriv holds the
 * current block and mmeRow is scratch, and nrvgi also overwrites gDeriv2, so derivatives kept
 * there do not survive a call. nrvgi starts with gPosDef 1 and gSingular 0, and failing blocks
 * change them. nrvLinGInverse prepares an inverse that nrvgi then merely divides by the parameter.
 */
#include "covariance/nrv_ginverse.h"

#include <cmath>
#include <cstring>

#include "covariance/nrv_covelem.h"
#include "covariance/nrv_gmatrix.h"
#include "covariance/nrv_sweep.h"
#include "covariance/nrv_threaded_chol.h"
#include "qor/hk_handle.h"
#include "qor/linalg/factorizations.h"
#include "qor/runtime/pool_handlers.h"
#include "state/nrv_context.h"

namespace {

bool threaded(const NrvContext* ctx, int64_t n) { return ctx->laEnv && n >= ctx->threadedCholMin; }

// Cholesky factor of the packed A in place; diag receives A's diagonal for
// the relative tolerances. With stopEarly the serial loop ends at the first
// pivot below its tolerance. Returns whether every pivot passed.
bool factor(NrvContext* ctx, double* A, int32_t n, double* diag, bool stopEarly) {
  // The threaded route gives its verdict by rank, full rank n being a pass; it neither fills diag
  // nor looks at stopEarly.
  if (threaded(ctx, n)) {
    int rank = 0;
    nrvThreadedCholesky(ctx, A, n, &rank, nullptr, nullptr);
    return rank >= n;
  }
  double tol0 = ctx->singcholTol;
  for (int32_t k = 0; k < n; ++k) diag[k] = A[(int64_t)k * (k + 1) / 2 + k];
  bool passed = true;
  for (int32_t k = 0; k < n; ++k) {
    // Each pivot is held to its own original diagonal, saved above because zchol works in place:
    // with singcholTol 1e-8 and a diagonal of 400 the limit is 4e-6. A zero diagonal takes
    // singcholTol itself, since a limit of 0 would let a zero pivot pass the < test.
    double tol = diag[k] == 0.0 ? tol0 : tol0 * std::fabs(diag[k]);
    zchol(k, A, tol);
    if (A[(int64_t)k * (k + 1) / 2 + k] < tol) {
      passed = false;
      if (stopEarly) break;
    }
  }
  return passed;
}

// The block of structure cs for subject block b, packed (or its diagonal).
void formBlock(NrvContext* ctx, NrvCovStruct* cs, int32_t b, double* out) {
  int32_t n = cs->dim;
  // Only SP depends on b: with n = 3, block 2 is evaluated at rows 6 to 8.
  int32_t shift = cs->code == NRV_COV_SP ? b * n : 0;
  for (int32_t i = 0; i < n; ++i) {
    if (ctx->gDiagonal) {
      out[i] = nrvv(ctx, cs, i, i, i + shift, i + shift, 0, 0);
      continue;
    }
    double* row = out + (int64_t)i * (i + 1) / 2;
    for (int32_t j = 0; j <= i; ++j) row[j] = nrvv(ctx, cs, i, j, i + shift, j + shift, 0, 0);
  }
}

// Inverts a vector of variances in place; the log determinant of the kept ones.
double invertDiagonal(NrvContext* ctx, double* v, int64_t n) {
  // With a floor of 1e-8, the values 4, 0, -2 become 0.25, 0, -0.5 and ld = ln 4 + ln 2 = 2.079.
  // The zero sets gSingular and clears gPosDef; the -2 clears gPosDef alone and counts by its
  // absolute value.
  double ld = 0.0, floor = ctx->residVarMin;
  for (int64_t k = 0; k < n; ++k) {
    if (std::fabs(v[k]) < floor) {
      v[k] = 0.0;
      ctx->gSingular = 1;
      ctx->gPosDef = 0;
      continue;
    }
    if (v[k] < floor) ctx->gPosDef = 0;
    ld += std::log(std::fabs(v[k]));
    v[k] = 1.0 / v[k];
  }
  return ld;
}

// Inverts the packed A of order n in place by sweeping; flags get one
// status per row. Returns the log determinant of the swept pivots.
double invertPacked(NrvContext* ctx, double* A, int32_t n, char* flags) {
  int64_t h = (int64_t)n * (n + 1) / 2;
  // The trial factorization runs on a copy because the sweep still needs A as it came; A must
  // therefore not be gDeriv2.
  std::memcpy(ctx->gDeriv2, A, sizeof(double) * h);
  // Positive definiteness and singularity are judged apart. For the packed matrix 1, 2, 1 the
  // second pivot is 1 - 4 = -3, so gPosDef falls, yet the matrix has an inverse. Only the verdict
  // is wanted here, hence the early stop.
  if (!factor(ctx, ctx->gDeriv2, n, ctx->mmeRow, true)) ctx->gPosDef = 0;
  double ld = 0.0;
  nrvhkswp(ctx, A, 0, n, n, flags, ctx->singularTol, ctx->mmeRow, ctx->gDeriv2, &ld, 0);
  for (int32_t k = 0; k < n; ++k)
    if (flags[k] == '0') {
      ctx->gSingular = 1;
      ctx->gPosDef = 0;
      break;
    }
  return ld;
}

void addLogDet(NrvContext* ctx, double ld) {
  if (!std::isnan(ctx->logDetG)) ctx->logDetG += ld;
}

// Copies a packed block of order n to rows first .. first + n - 1 of G.
void placeBlock(NrvContext* ctx, const double* block, int32_t n, int64_t first) {
  double* G = ctx->gMatrix;
  if (ctx->gDiagonal) {
    std::memcpy(G + first, block, sizeof(double) * n);
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    int64_t r = first + i;
    // Only the block's own columns are written. With n = 2 and first = 3, packed rows 3 and 4
    // start at 6 and 10, so the block lands at index 9 and at 13 and 14.
    std::memcpy(G + r * (r + 1) / 2 + first, block + (int64_t)i * (i + 1) / 2, sizeof(double) * (i + 1));
  }
}

int64_t gSize(const NrvContext* ctx) { return ctx->gDiagonal ? ctx->nColsZ : ctx->gPackedSize; }

// A single G-side LIN(1): the inverse prepared at the iteration start.
void invertLin1(NrvContext* ctx, double t) {
  // A parameter this close to zero cannot be divided by; gMatrix keeps the zeros nrvgi has just
  // written.
  if (std::fabs(t) < ctx->residVarMin) {
    ctx->gSingular = 1;
    ctx->gPosDef = 0;
    ctx->logDetG = 0.0;
    return;
  }
  int64_t size = gSize(ctx);
  for (int64_t e = 0; e < size; ++e) ctx->gMatrix[e] = ctx->linGInverse[e] / t;
  // G is t times the coefficient matrix, so its determinant gains a factor t for each of the
  // nColsZ rows: with 3 rows and t = 2, 3 ln 2 is added to linGLogDet.
  ctx->logDetG = ctx->nColsZ * std::log(std::fabs(t)) + ctx->linGLogDet;
  if (t <= -ctx->residVarMin) ctx->gPosDef = 0;
}

}  // namespace

void nrvgi(NrvContext* ctx) {
  int64_t size = gSize(ctx);
  // Blocks are written without the elements between them, so those must already be zero.
  if (size > 0) std::memset(ctx->gMatrix, 0, sizeof(double) * size);
  ctx->gMatrixForm = 2;
  ctx->gSingular = 0;
  ctx->logDetG = 0.0;
  ctx->gPosDef = 1;
  int32_t q = ctx->nColsZ;
  if (ctx->gdata) {
    ReadG(ctx);
    if (ctx->gDiagonal) {
      ctx->logDetG = invertDiagonal(ctx, ctx->gMatrix, q);
      return;
    }
    ctx->logDetG = invertPacked(ctx, ctx->gMatrix, q, ctx->gPivotFlags);
    if (std::isnan(ctx->logDetG)) ctx->gPosDef = 0;
    return;
  }
  int64_t first = 0;
  for (int32_t s = 0; s < ctx->nCovStructs; ++s) {
    NrvCovStruct* cs = &ctx->covStructs[s];
    if (cs->residualSide) continue;
    int32_t n = cs->dim, B = nrvGSubjectBlocks(cs);
    int64_t rows = (int64_t)n * B;
    if (cs->code == NRV_COV_VC) {
      double t = ctx->theta[cs->parmOffset], v = 0.0;
      if (std::fabs(t) < ctx->residVarMin) {
        ctx->gSingular = 1;
        ctx->gPosDef = 0;
      } else {
        addLogDet(ctx, (double)rows * std::log(std::fabs(t)));
        if (t < -ctx->residVarMin) ctx->gPosDef = 0;
        v = 1.0 / t;
      }
      // In packed storage the diagonal of row r sits at r(r+1)/2 + r, which is index 5 for row 2.
      for (int64_t r = first; r < first + rows; ++r) ctx->gMatrix[ctx->gDiagonal ? r : r * (r + 1) / 2 + r] = v;
    } else if (cs->code == NRV_COV_LIN && ctx->linGInverse) {
      invertLin1(ctx, ctx->theta[cs->parmOffset]);
      // The prepared inverse exists only when this structure fills G, so no structure's rows
      // remain to be done.
      return;
    } else {
      // SP blocks differ by their coordinates: each is inverted on its own.
      bool perBlock = cs->code == NRV_COV_SP;
      double* block = ctx->gDeriv;
      for (int32_t b = 0; b < B; ++b) {
        int64_t at = first + (int64_t)b * n;
        if (b == 0 || perBlock) {
          formBlock(ctx, cs, b, block);
          double ld = ctx->gDiagonal ? invertDiagonal(ctx, block, n) : invertPacked(ctx, block, n, ctx->gPivotFlags + at);
          // Equal blocks are inverted once, so their log determinant counts B times; an SP block
          // adds only its own.
          addLogDet(ctx, perBlock ? ld : ld * B);
        } else if (!ctx->gDiagonal) {
          // invertPacked wrote the flags of the first block's rows only, so the repeated blocks
          // copy them.
          std::memcpy(ctx->gPivotFlags + at, ctx->gPivotFlags + first, n);
        }
        placeBlock(ctx, block, n, at);
      }
    }
    first += rows;
  }
}

void nrvLinGInverse(NrvContext* ctx, NrvCovStruct* cs, const double* A) {
  // Cleared first, so that every early return leaves nrvgi on its general route.
  ctx->linGInverse = nullptr;
  const int32_t n = cs->dim;
  HKPool* pool = ctx->workPool;
  if (ctx->gDiagonal || nrvGSubjectBlocks(cs) != 1 || n != ctx->nColsZ || n < 1 || !pool) return;
  if (!ctx->gDeriv2 || !ctx->mmeRow || !ctx->gPivotFlags) return;
  const int64_t h = (int64_t)n * (n + 1) / 2;
  double* inv = static_cast<double*>(pool->ops->allocate(pool, 8 * h, 0));
  if (!inv) qorOutOfMemory();
  std::memcpy(inv, A, sizeof(double) * h);
  // invertPacked can only worsen the verdicts, so they are preset to see this matrix's result
  // alone, then put back.
  const int16_t posDef = ctx->gPosDef, singular = ctx->gSingular;
  ctx->gPosDef = 1;
  ctx->gSingular = 0;
  double ld = invertPacked(ctx, inv, n, ctx->gPivotFlags);
  const bool usable = ctx->gPosDef && !ctx->gSingular && std::isfinite(ld);
  ctx->gPosDef = posDef;
  ctx->gSingular = singular;
  if (!usable) return;
  ctx->linGInverse = inv;
  ctx->linGLogDet = ld;
}

void nrvgc(NrvContext* ctx) {
  int64_t size = gSize(ctx);
  if (size > 0) {
    std::memset(ctx->gMatrix, 0, sizeof(double) * size);
    std::memset(ctx->gDeriv, 0, sizeof(double) * size);
  }
  ctx->gMatrixForm = 1;
  int32_t q = ctx->nColsZ;
  double tol = ctx->singcholTol;
  if (ctx->gdata) {
    ReadG(ctx);
    double* G = ctx->gMatrix;
    if (ctx->gDiagonal) {
      for (int32_t k = 0; k < q; ++k) G[k] = G[k] >= tol ? std::sqrt(G[k]) : 0.0;
      return;
    }
    factor(ctx, G, q, ctx->gDeriv, false);
    // The factorization may have used the first q doubles of gDeriv for the saved diagonal; they
    // return to the zeros set on entry.
    if (q > 0) std::memset(ctx->gDeriv, 0, sizeof(double) * q);
    for (int32_t r = 0; r < q; ++r) ctx->gRootExtent[r] = r + 1;
    return;
  }
  int64_t r = 0;
  for (int32_t s = 0; s < ctx->nCovStructs; ++s) {
    NrvCovStruct* cs = &ctx->covStructs[s];
    if (cs->residualSide) continue;
    int32_t n = cs->dim, B = nrvGSubjectBlocks(cs);
    if (cs->code == NRV_COV_VC) {
      double v = std::sqrt(std::fabs(ctx->theta[cs->parmOffset]));
      for (int64_t k = 0; k < (int64_t)n * B; ++k, ++r) {
        if (ctx->gDiagonal) {
          ctx->gMatrix[r] = v;
        } else {
          ctx->gMatrix[r * (r + 1) / 2 + r] = v;
          // A VC row holds nothing but its diagonal, hence 1; rows of other structures get their
          // full packed length, r + 1.
          ctx->gRootExtent[r] = 1;
        }
      }
      continue;
    }
    bool perBlock = cs->code == NRV_COV_SP;
    double* block = ctx->gDeriv;
    for (int32_t b = 0; b < B; ++b) {
      if (b == 0 || perBlock) {
        formBlock(ctx, cs, b, block);
        if (ctx->gDiagonal) {
          for (int32_t k = 0; k < n; ++k) block[k] = block[k] >= tol ? std::sqrt(block[k]) : 0.0;
        } else {
          // The block already occupies gDeriv, so the saved diagonal goes to mmeRow. The root is
          // needed in full, so a failed pivot does not end the loop.
          factor(ctx, block, n, ctx->mmeRow, false);
        }
      }
      if (!ctx->gDiagonal)
        for (int32_t i = 0; i < n; ++i) ctx->gRootExtent[r + i] = (int32_t)(r + i + 1);
      placeBlock(ctx, block, n, r);
      r += n;
    }
  }
}
