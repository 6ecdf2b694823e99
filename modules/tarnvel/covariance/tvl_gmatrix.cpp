// The G blocks of the RANDOM statements (two independent sets), their
// factors, inverse factors and inverses, the root of the whole G and the
// diagonality test.
#include <cmath>
#include <cstring>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_packed.h"
#include "covariance/tvl_rgv.h"
#include "tables/tvl_listings.h"
#include "params/tvl_gcoords.h"
#include "qor/linalg/factorizations.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

inline int64_t rowAt(int64_t i) { return i * (i + 1) / 2; }
inline int64_t diagAt(int64_t i) { return i * (i + 3) / 2; }

// The state tells what the blocks of a set hold now, since each step overwrites them in place: 17
// nothing usable, 8 G, 10 its Cholesky factor, 11 the inverse factor, 9 the inverse of G. Selector
// 2 means gSet2Blocks with gStateA, any other value gSet1Blocks with gStateB.
int32_t& stateOf(TvlMatrixCache* c, int32_t selector) { return selector == 2 ? c->gStateA : c->gStateB; }
double* blockOf(TvlMatrixCache* c, int32_t selector, int32_t j) {
  return selector == 2 ? c->gSet2Blocks[j] : c->gSet1Blocks[j];
}
int64_t storedCount(const TvlMatrixCache* c, int32_t j) {
  const int64_t o = c->gBlockDims[j];
  return c->gDiagStored[j] ? o : rowAt(o);
}

// Replicates of a block within the processed unit.
int32_t replicates(const TvlProcState* s, const TvlRandomEffect* b) {
  // A negative processingIndex, like a null subjectInfo, makes the whole data one unit, so
  // subjectLevels counts; otherwise subLevels does. A count of 0 is taken as 1 so that the block
  // is still filled once.
  const bool all = !s->subjectInfo || s->subjectInfo->processingIndex < 0;
  const int32_t r = all ? b->subjectLevels : b->subLevels;
  return r > 0 ? r : 1;
}

void listBlock(TvlProcState* s, const char* title, int32_t j, const double* G, const TvlMatrixCache* c) {
  if (s->debugLevel < 5) return;
  xpslog(title, j + 1);
  if (c->gDiagStored[j]) tvlshnp("%-6g ", G, c->gBlockDims[j], 1);
  else tvlshsym("%-6g ", G, rowAt(c->gBlockDims[j]));
}

void buildBlock(TvlProcState* s, TvlRandomEffect* b, const int32_t* colOffsets, double* G) {
  const int32_t o = b->zColsTotal;
  const bool diag = b->singleColumn;
  // The loops below write only inside the sub-blocks, so the zeros between group levels and
  // replicates come from here.
  std::memset(G, 0, 8 * (size_t)(diag ? o : rowAt(o)));
  // This has to precede the first tvlcov: it compares the parameters with the last ones and marks
  // the Matern cache of the block for a rebuild when they changed.
  if (b->matern) tvlMaternRefresh(s, b);
  const int32_t levels = b->groupLevels > 0 ? b->groupLevels : 1;
  const int32_t C = b->parmCount / levels;
  const int32_t n = b->dim;
  const int32_t reps = replicates(s, b);
  const bool perReplicate = b->structure == TVL_COV_SP;
  const bool bySubject = s->subjectInfo && s->subjectInfo->processingIndex >= 0;
  const int32_t width = b->coordinateCount > 0 ? b->coordinateCount : 1;
  for (int32_t k = 0; k < levels; k++) {
    // Group level k starts at column D, replicate t at D + t * n. With o = 12, two levels, n = 2
    // and three replicates, k = 1 gives D = 6, and l = 1, t = 2 lands on H = 11, the last column.
    const int64_t D = (int64_t)k * (o / levels);
    const double* theta = s->covParmVector + b->firstParm + (int64_t)k * C;
    int32_t effect = 0;  // VC: one variance per effect of the statement
    for (int32_t l = 0; l < n; l++) {
      // colOffsets[effect] is the column where the next effect starts, and theta moves on by one
      // variance there. With offsets 3 and 5 and three effects, columns 0 to 2 use the first
      // variance, 3 and 4 the second, the rest the third.
      if (b->structure == TVL_COV_VC && colOffsets)
        while (effect < b->effectCount - 1 && l >= colOffsets[effect]) {
          theta++;
          effect++;
        }
      for (int32_t m = diag ? l : 0; m <= l; m++) {
        double c = 0.0;
        // Outside SP the covariance depends only on the place within the sub-block, so one value
        // serves all replicates.
        if (!perReplicate) c = tvlcov(s, b, theta, l, m, l, m, 0, 0);
        for (int32_t t = 0; t < reps; t++) {
          const int64_t H = D + l + (int64_t)t * n, Gc = D + m + (int64_t)t * n;
          if (perReplicate) {
            // By subject, each replicate has coordinates of its own; otherwise all replicates read
            // those of the first n columns of the group level. A missing coordinate on either side
            // gives 0, on the diagonal too.
            const int64_t I = bySubject ? H : D + l, K = bySubject ? Gc : D + m;
            const double* coords = tvlBlockCoords(b);
            const bool missing = std::isnan(coords[I * width]) || std::isnan(coords[K * width]);
            c = missing ? 0.0 : tvlcov(s, b, theta, l, m, (int32_t)I, (int32_t)K, 0, 0);
          }
          if (diag) G[H] = c;
          else G[rowAt(H) + Gc] = c;
        }
      }
    }
  }
}

// Any nonzero element left of the diagonal of a packed block clears the
// diagonality result.
void diagonalityTest(TvlProcState* s, TvlMatrixCache* c, int32_t selector) {
  s->gIsDiagonal = 1;
  if (c->gDirectRoot) return;
  for (int32_t j = 0; j < c->gBlockCount; j++) {
    if (c->gDiagStored[j] || c->gBlockDims[j] <= 0) continue;
    const double* G = blockOf(c, selector, j);
    for (int64_t i = 1; i < c->gBlockDims[j]; i++)
      for (int64_t k = 0; k < i; k++)
        if (G[rowAt(i) + k] != 0.0) {
          s->gIsDiagonal = 0;
          return;
        }
  }
}

// The log determinant stored for a block: 0 when its magnitude is below epsTol.
double storedLogDet(double v, double epsTol) { return std::fabs(v) < epsTol ? 0.0 : v; }


// What a factor, inverse or sweep of one sub-block reports.
struct SubResult {
  double logDet;
  int64_t rank;
  int32_t flags;  // 8 positive definite, 16 singular
};

// A packed G block is block diagonal: one n x n sub-block per group level
// and replicate, n the dimension of the statement. op works on each
// sub-block as a packed matrix of its own (with its part of the pivot marks);
// the replicates of a group level are equal (they are copies; only SP
// blocks differ by their coordinates), so op runs once per group level and
// its result is copied. The numbers are those of the whole block: its
// elements outside the sub-blocks are zero and stay zero.
template <class Op>
SubResult forEachSubBlock(TvlProcState* s, TvlMatrixCache* c, int32_t j, double* G, char* marks, const Op& op) {
  const TvlRandomEffect* b = c->gBlockRecords ? c->gBlockRecords[j] : nullptr;
  const int64_t o = c->gBlockDims[j];
  const int32_t n = b && b->dim > 0 && o % b->dim == 0 ? b->dim : (int32_t)o;
  // A block with nothing off its diagonal (variance components over many
  // levels) goes element by element: the factors and inverses of order o
  // would pass over its zeros at o^3 and give the same values.
  bool diagonal = n == o && o > 1;
  const bool byStructure = b && b->structure == TVL_COV_VC;
  for (int64_t i = 1; diagonal && !byStructure && i < o; i++)
    for (int64_t k = 0; k < i; k++)
      if (G[rowAt(i) + k] != 0) {
        diagonal = false;
        break;
      }
  if (diagonal) {
    // Log determinants and ranks add up over the parts. Bit 8 survives only if every part reports
    // it, while a single part is enough to set bit 16.
    SubResult total{0.0, 0, 8};
    for (int64_t i = 0; i < o; i++) {
      double one = G[rowAt(i) + i];
      const SubResult r = op(&one, 1, marks ? marks + i : nullptr);
      G[rowAt(i) + i] = one;
      total.logDet += r.logDet;
      total.rank += r.rank;
      if (!(r.flags & 8)) total.flags &= ~8;
      total.flags |= r.flags & 16;
    }
    return total;
  }
  if (n == o) return op(G, (int32_t)o, marks);
  const int64_t count = o / n;
  const int32_t levels = b->groupLevels > 0 && count % b->groupLevels == 0 ? b->groupLevels : 1;
  const int64_t reps = count / levels;
  const bool equal = b->structure != TVL_COV_SP;
  // op asks tvlCovArea for areas too, and an area that grows is freed and replaced, so the
  // sub-block sits in one that the ops here do not request.
  double* sub = tvlCovArea(s, TVL_AREA_SUB_BLOCK, rowAt(n));
  SubResult total{0.0, 0, 8}, last{0.0, 0, 8};
  for (int64_t k = 0; k < levels; k++)
    for (int64_t t = 0; t < reps; t++) {
      const int64_t off = k * reps * n + t * n;
      char* mask = marks ? marks + off : nullptr;
      if (t == 0 || !equal) {
        for (int64_t i = 0; i < n; i++) std::memcpy(sub + rowAt(i), G + rowAt(off + i) + off, 8 * (size_t)(i + 1));
        last = op(sub, n, mask);
      } else if (mask) {
        // op does not run for this replicate, so the marks of the level's first replicate are
        // copied along with its result.
        std::memcpy(mask, marks + k * reps * n, (size_t)n);
      }
      for (int64_t i = 0; i < n; i++) std::memcpy(G + rowAt(off + i) + off, sub + rowAt(i), 8 * (size_t)(i + 1));
      total.logDet += last.logDet;
      total.rank += last.rank;
      if (!(last.flags & 8)) total.flags &= ~8;
      total.flags |= last.flags & 16;
    }
  return total;
}

}  // namespace

extern "C" {

void tvlgmat(TvlProcState* s, int32_t selector) {
  TvlMatrixCache* c = s->matrixCache;
  int32_t& state = stateOf(c, selector);
  // Blocks that already hold G are not rebuilt, so new parameter values take effect only once the
  // state is no longer 8.
  if (state == 8) return;
  const int32_t* colOffsets = nullptr;
  int32_t j = 0;
  for (int32_t r = 0; r < s->randomRecordCount; r++) {
    TvlRandomEffect* rec = s->randomRecords + r;
    if (rec->side) continue;
    if (rec->firstOfStatement) colOffsets = rec->colOffsets;
    // The records are selected as in tvlCacheGBlocks, so j meets the blocks in the order they were
    // allocated. The column offsets come from the statement's first record although the block is
    // built at its last.
    if (!rec->lastOfStatement) continue;
    double* G = blockOf(c, selector, j);
    buildBlock(s, rec, colOffsets ? colOffsets : rec->colOffsets, G);
    listBlock(s, "%nG matrix for stmt %d", j, G, c);
    j++;
  }
  state = 8;
  if (s->gDiagCheck) diagonalityTest(s, c, selector);
}

void tvlgc(TvlProcState* s, int32_t selector) {
  TvlMatrixCache* c = s->matrixCache;
  int32_t& state = stateOf(c, selector);
  if (state == 10) return;
  // In states 9 and 11 the blocks hold inverses, so G is built again from the parameters before it
  // is factored.
  if (state != 8) tvlgmat(s, selector);
  const double tol = s->cholTol;
  c->gPositive = 1;
  const int64_t q = s->subjectRandomColumns;
  if (!s->diagonalW && s->pivotStatus) std::memset(s->pivotStatus, '1', (size_t)q);
  int64_t p = 0;
  for (int32_t j = 0; j < c->gBlockCount; j++) {
    int32_t flags = 8;
    double* G = blockOf(c, selector, j);
    const int64_t o = c->gBlockDims[j];
    double logDet = 0.0;
    if (c->gDiagStored[j]) {
      for (int64_t i = 0; i < o; i++) {
        double& v = G[i];
        // A variance of 4 becomes 2 and adds 2 log 2 = log 4. With tol 1e-8, -1 becomes 0 and only
        // clears bit 8, while a variance of 0 also sets bit 16.
        if (v < tol) {
          flags &= ~8;
          if (std::fabs(v) < tol) flags |= 16;
          v = 0.0;
        } else {
          v = std::sqrt(v);
          if (v > tol) logDet += 2.0 * std::log(v);
        }
      }
    } else {
      char* marks = s->pivotStatus && !s->diagonalW && p + o <= q ? s->pivotStatus + p : nullptr;
      const SubResult r = forEachSubBlock(s, c, j, G, marks, [&](double* A, int32_t n, char* mask) {
        SubResult out{0.0, 0, 8};
        double* diag = tvlCovArea(s, TVL_AREA_VECTOR, n);
        for (int32_t i = 0; i < n; i++) diag[i] = A[diagAt(i)];
        for (int32_t i = 0; i < n; i++) {
          const double t = diag[i] > tol ? tol * diag[i] : tol;
          zchol(i, A, t);
          const double l = A[diagAt(i)];
          if (t > l) {
            if (mask) mask[i] = '0';
            out.flags &= ~8;
            if (t > std::fabs(l)) out.flags |= 16;
          }
          if (l > tol) out.logDet += 2.0 * std::log(l);
        }
        return out;
      });
      flags = r.flags;
      logDet = r.logDet;
    }
    p += o;
    if (!(flags & 8)) c->gPositive = 0;
    else flags &= ~16;
    c->gBlockFlags[j] = flags;
    c->gLogDets[j] = storedLogDet(logDet, s->epsTol);
    listBlock(s, "%nChol(G) matrix for stmt %d", j, G, c);
  }
  state = 10;
}

void tvlgic(TvlProcState* s, int32_t selector) {
  TvlMatrixCache* c = s->matrixCache;
  int32_t& state = stateOf(c, selector);
  if (state == 11) return;
  if (state != 10) tvlgc(s, selector);
  for (int32_t j = 0; j < c->gBlockCount; j++) {
    // Only the flags are reset; gLogDets keeps what tvlgc stored.
    c->gBlockFlags[j] = 0;
    double* G = blockOf(c, selector, j);
    const int64_t o = c->gBlockDims[j];
    if (c->gDiagStored[j]) {
      for (int64_t i = 0; i < o; i++) {
        double& v = G[i];
        // A root below epsTol in magnitude, such as one tvlgc set to 0, gives 0 without a
        // division, and the next line then sets bit 16 for the block.
        v = std::fabs(v) >= s->epsTol ? 1.0 / v : 0.0;
        if (std::fabs(v) < s->epsTol) c->gBlockFlags[j] |= 16;
      }
    } else {
      forEachSubBlock(s, c, j, G, nullptr, [&](double* A, int32_t n, char*) {
        zinvlo(A, n, tvlCovArea(s, TVL_AREA_VECTOR, n), s->cholTol);
        return SubResult{0.0, 0, 8};
      });
    }
  }
  state = 11;
}

void tvlgi(TvlProcState* s, int32_t selector) {
  TvlMatrixCache* c = s->matrixCache;
  int32_t& state = stateOf(c, selector);
  if (state == 9) return;
  bool factorRoute;
  // Blocks already factored are inverted through the factor, and set 2 is factored first unless it
  // holds G. In the remaining cases the sweep works on G itself.
  if (state == 10) {
    factorRoute = true;
  } else if (selector == 2 && state != 8) {
    tvlgc(s, selector);
    factorRoute = true;
  } else {
    if (state != 8) tvlgmat(s, selector);
    factorRoute = false;
  }
  // The factor has overwritten G and is of no use when G is not positive definite. State 17 makes
  // tvlgmat build G again for the sweep.
  if (factorRoute && !c->gPositive) {
    state = 17;
    tvlgmat(s, selector);
    factorRoute = false;
  }
  for (int32_t j = 0; j < c->gBlockCount; j++) c->gBlockFlags[j] = 0;
  const double eps = s->epsTol;
  if (factorRoute) {
    for (int32_t j = 0; j < c->gBlockCount; j++) {
      double* G = blockOf(c, selector, j);
      const int64_t o = c->gBlockDims[j];
      int32_t flags = 8;
      if (c->gDiagStored[j]) {
        for (int64_t i = 0; i < o; i++) {
          double& L = G[i];
          // L is a root, so comparing it with sqrt(eps) compares the variance with eps: for eps
          // 1e-12, roots below 1e-6 become 0. A root of 2 gives 0.25.
          if (std::fabs(L) < std::sqrt(eps)) {
            L = 0.0;
            flags = (flags & ~8) | 16;
            continue;
          }
          const double v = 1.0 / (L * L);
          if (v < eps) flags &= ~8;
          if (std::fabs(v) < eps) flags |= 16;
          L = v;
        }
      } else {
        forEachSubBlock(s, c, j, G, nullptr, [&](double* A, int32_t n, char*) {
          // With G = LL' the inverse is inv(L)' inv(L), so the factor is inverted first and its
          // transpose product taken after that.
          zinvlo(A, n, tvlCovArea(s, TVL_AREA_VECTOR, n), s->cholTol);
          zmxltl(A, n);
          return SubResult{0.0, 0, 8};
        });
      }
      c->gBlockFlags[j] = flags;
      listBlock(s, "%nInv(G) matrix for stmt %d", j, G, c);
    }
    c->gIndefinite = 0;
    state = 9;
    return;
  }
  c->gPositive = 1;
  int64_t pivots = 0, p = 0;
  const int64_t q = s->subjectRandomColumns;
  for (int32_t j = 0; j < c->gBlockCount; j++) {
    double* G = blockOf(c, selector, j);
    const int64_t o = c->gBlockDims[j];
    int32_t flags = 8;
    double logDet = 0.0;
    if (c->gDiagStored[j]) {
      for (int64_t i = 0; i < o; i++) {
        double& g = G[i];
        if (std::fabs(g) < eps) {
          g = 0.0;
          flags = (flags & ~8) | 16;
          continue;
        }
        logDet += std::log(std::fabs(g));
        pivots++;
        // Values within eps of zero were dealt with above, so this finds the negative ones. g = -2
        // adds log 2, counts as a pivot, clears bit 8 without setting bit 16 and becomes -0.5.
        if (g < eps) flags &= ~8;
        g = 1.0 / g;
      }
    } else {
      char* marks = s->pivotStatus && p + o <= q ? s->pivotStatus : nullptr;
      const SubResult r = forEachSubBlock(s, c, j, G, marks ? marks + p : nullptr, [&](double* A, int32_t n, char* mask) {
        SubResult out{0.0, 0, 8};
        // Positive definiteness on a copy, then the inverse by sweeping.
        double* copy = tvlCovArea(s, TVL_AREA_TEMP, rowAt(n));
        std::memcpy(copy, A, 8 * (size_t)rowAt(n));
        double* diag = tvlCovArea(s, TVL_AREA_VECTOR, n);
        for (int32_t i = 0; i < n; i++) diag[i] = copy[diagAt(i)];
        // Only a yes or no is wanted here, so the first failing pivot ends the test.
        for (int32_t i = 0; i < n; i++) {
          const double t = diag[i] > s->cholTol ? s->cholTol * diag[i] : s->cholTol;
          zchol(i, copy, t);
          if (t > copy[diagAt(i)]) {
            out.flags &= ~8;
            break;
          }
        }
        // The sweep is given marks even when pivotStatus has no room for the block; scratch bytes
        // then take their place. They start at '0', whereas tvlgc starts from '1'.
        char* m = mask ? mask : reinterpret_cast<char*>(tvlCovArea(s, TVL_AREA_TEMP2, n / 8 + 1));
        std::memset(m, '0', (size_t)n);
        double* work = tvlCovArea(s, TVL_AREA_VECTOR2, 2 * (int64_t)n);
        out.rank = tvlswp(A, 0, n, n, m, work, eps, work + n, &out.logDet, 0);
        if (out.rank < n) out.flags = (out.flags & ~8) | 16;
        return out;
      });
      pivots += r.rank;
      flags = r.flags;
      logDet = r.logDet;
    }
    p += o;
    if (!(flags & 8)) c->gPositive = 0;
    c->gBlockFlags[j] = flags;
    c->gLogDets[j] = storedLogDet(logDet, eps);
    listBlock(s, "%nInv(G) matrix for stmt %d", j, G, c);
  }
  // Indefinite means that all q columns gave a pivot and yet some block was not positive definite.
  // With q = 3, variances 2, 1, -1 give 1, while 2, 0, -1 leave two pivots and give 0.
  c->gIndefinite = !c->gPositive && pivots == q ? 1 : 0;
  state = 9;
}

}  // extern "C"

namespace {

// Copies the factor of set 2 into gFactor and returns how many of the copied elements are nonzero.
// Wide is not used in the body; it only yields a second instance that can be compiled for AVX2.
template <int Wide>
inline int64_t assembleRoot(TvlProcState* s, int32_t again) {
  TvlMatrixCache* c = s->matrixCache;
  const int64_t q = s->subjectRandomColumns;
  if (!c->factorReady) {
    const int64_t count = s->diagonalW ? q : q * q;
    void* p = nullptr;
    if (s->workPool) p = s->workPool->ops->allocate(s->workPool, 8 * (count > 0 ? count : 1), 0x80000002u);
    else p = vmalcp_handler(qorGcb()->sessionPool, 8 * (count > 0 ? count : 1), 0x3006);
    if (!p) qorOutOfMemory();
    c->gFactor = static_cast<double*>(p);
    c->factorReady = 1;
  } else if (again) {
    // A count cannot be negative, so -1 tells the caller that the root from an earlier call was
    // left as it is.
    return -1;
  }
  // Factoring replaces the contents of the blocks, so the state found here is kept and brought
  // back at the end. A set in state 17 is left factored.
  const int32_t saved = c->gStateA;
  if (saved != 10) tvlgc(s, 2);
  int64_t nonzero = 0, B = 0;
  double* F = c->gFactor;
  for (int32_t j = 0; j < c->gBlockCount; j++) {
    const double* G = c->gSet2Blocks[j];
    const int64_t o = c->gBlockDims[j];
    if (s->diagonalW) {
      const int64_t count = storedCount(c, j);
      for (int64_t e = 0; e < count; e++) nonzero += (F[B + e] = G[e]) != 0.0;
    } else if (c->gDiagStored[j]) {
      for (int64_t e = 0; e < o; e++) nonzero += (F[(B + e) * q + B + e] = G[e]) != 0.0;
    } else {
      // Rows of gFactor are q long, and only the lower triangle of the block is written: with q =
      // 5 and B = 2, i = 1, k = 0 goes to 3 * 5 + 2 = 17.
      for (int64_t i = 0; i < o; i++)
        for (int64_t k = 0; k <= i; k++) nonzero += (F[(B + i) * q + B + k] = G[rowAt(i) + k]) != 0.0;
    }
    B += o;
  }
  // The state is 10 at this point, so these calls do not return early: tvlgmat rebuilds G from the
  // parameters, the other two start from the factor.
  if (saved == 8) {
    tvlgmat(s, 2);
  } else if (saved == 9) {
    tvlgi(s, 2);
  } else if (saved == 11) {
    tvlgic(s, 2);
  }
  return nonzero;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) int64_t assembleRootWide(TvlProcState* s, int32_t again) {
  return assembleRoot<1>(s, again);
}
#endif

}  // namespace

int64_t tvllmatGeneric(TvlProcState* s, int32_t again) { return assembleRoot<0>(s, again); }
#if defined(__x86_64__) && defined(__GNUC__)
// This is set whenever the wide body was compiled, whatever the processor can run; a direct caller
// has to test for AVX2 first, as tvllmat does.
int64_t (*const tvllmatWide)(TvlProcState*, int32_t) = assembleRootWide;
#else
int64_t (*const tvllmatWide)(TvlProcState*, int32_t) = nullptr;
#endif

extern "C" int64_t tvllmat(TvlProcState* s, int32_t again) {
#if defined(__x86_64__) && defined(__GNUC__)
  static int64_t (*const body)(TvlProcState*, int32_t) =
      __builtin_cpu_supports("avx2") ? assembleRootWide : tvllmatGeneric;
#else
  static int64_t (*const body)(TvlProcState*, int32_t) = tvllmatGeneric;
#endif
  return body(s, again);
}
