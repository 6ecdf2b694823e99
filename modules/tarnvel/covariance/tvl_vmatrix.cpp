// V = Z G Z' + R of one subject (assembled from its sub-subjects when they
// are in force), its factor, inverse factor and inverse (Woodbury when G is
// positive definite), and the crossproduct Z'R^-1 Z combined with G.
#include <cmath>
#include <cstring>

#include "loader/tvl_loaded_z.h"
#include "covariance/tvl_cov.h"
#include "covariance/tvl_factor_steps.h"
#include "covariance/tvl_packed.h"
#include "covariance/tvl_rgv.h"
#include "tables/tvl_listings.h"
#include "qor/linalg/factorizations.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

// Symmetric matrices here are packed by rows of the lower triangle. rowAt(i) is where row i
// starts, and rowAt(n) is also the length of a triangle of order n; diagAt(i) is rowAt(i) + i. For
// i = 2 the row starts at 3 and its diagonal element is at 5.
inline int64_t rowAt(int64_t i) { return i * (i + 1) / 2; }
inline int64_t diagAt(int64_t i) { return i * (i + 3) / 2; }

// One storage array holds V in turn as V itself (rvState 4), its inverse (5), its factor (6) or
// its inverse factor (7), so the cached form counts only when state, subject and a zero subSubject
// all match.
bool isV(const TvlMatrixCache* c, int32_t subject, int32_t state) {
  return c->rvState == state && c->subject == subject && c->subSubject == 0;
}
void loadSubject(TvlProcState* s, int32_t subject) {
  if (s->loadedSubject != subject) tvlCovLoaders.load(s, subject);
}

// The R of the subject failed: no V either.
bool failedR(TvlMatrixCache* c) {
  // Bit 1 of rFlags marks the failure. It is passed on as bit 1 of vFlags and rvState -1, the
  // value callers test before they touch storage.
  if (!(c->rFlags & 1)) return false;
  c->vFlags |= 1;
  c->rvState = -1;
  return true;
}

void listV(TvlProcState* s, const double* V, int64_t n) {
  if (s->debugLevel < 5) return;
  xpslog("%nV matrix for subject %d", s->loadedSubject);
  tvlshsym("%-6g ", V, rowAt(n));
}

// Adds the G part of block j to V from n rows of Z read with row stride q
// (the block's columns start at Z).
void addBlock(TvlProcState* s, TvlMatrixCache* c, int32_t j, const double* Z, int64_t n, int64_t stride, double* V) {
  const double* G = c->gSet2Blocks[j];
  const int32_t o = c->gBlockDims[j];
  // A diagonally stored block has just its o variances in G, so V grows by G[col] * z * z' one
  // column at a time, and a zero variance is skipped because it adds nothing.
  if (c->gDiagStored[j]) {
    double* z = tvlCovArea(s, TVL_AREA_VECTOR, n);
    for (int32_t col = 0; col < o; col++) {
      if (G[col] == 0.0) continue;
      tvlcoli(Z, (int32_t)n, (int32_t)stride, col, z);
      zmxscp(z, (int32_t)n, V, G[col]);
    }
  } else if (stride == o) {
    zqform(G, o, Z, (int32_t)n, V, tvlCovArea(s, TVL_AREA_VECTOR, o), 1);
  } else {
    // The block sits inside a wider Z, so its rows are stride elements apart instead of o.
    tvlrsr(Z, G, V, (int32_t)n, o, (int32_t)stride, 1);
  }
}

void buildWhole(TvlProcState* s, int32_t subject) {
  TvlMatrixCache* c = s->matrixCache;
  loadSubject(s, subject);
  tvlrmat(s, subject, 0);
  if (failedR(c)) return;
  const int64_t n = c->nRows;
  // After tvlrmat storage holds R, and Z G Z' is added on top of it; without G-side statements V
  // is simply R.
  double* V = c->storage;
  if (s->gSideStatementCount) {
    tvlgmat(s, 2);
    for (int32_t j = 0; j < c->gBlockCount; j++) addBlock(s, c, j, tvlLoadedZBlock(s, j), n, c->gBlockDims[j], V);
  }
  listV(s, V, n);
  c->subject = subject;
  c->subSubject = 0;
  c->vFlags &= ~1;
  c->rvState = 4;
}

void buildAssembled(TvlProcState* s, int32_t subject) {
  TvlMatrixCache* c = s->matrixCache;
  const int16_t savedPass = s->subSubjectPass;
  s->subSubjectPass = 1;
  const int64_t m = (int64_t)s->subjectObsCount;
  const int64_t q = s->subjectRandomColumns;
  if (!s->memSized) tvlCovLoaders.mem(s, 1);
  double* area = tvlCovArea(s, TVL_AREA_ASSEMBLY, rowAt(m));
  // Only the diagonal blocks of the sub-subjects are written below, so the zeros set here remain
  // as the R covariances between different sub-subjects.
  std::memset(area, 0, 8 * (size_t)rowAt(m));
  const bool gSide = s->gSideStatementCount != 0;
  double* Z = gSide ? tvlCovArea(s, TVL_AREA_SUBJECT_Z, m * q) : nullptr;
  if (gSide) tvlgmat(s, 2);
  bool failed = false;
  auto visit = [&](int64_t nv) {
    tvlrmat(s, subject, s->currentSubSubject);
    // The failure is remembered across the walk because rFlags is looked at again for each
    // sub-subject's R.
    if (c->rFlags & 1) failed = true;
    tvlmss(c->storage, (int32_t)nv, area, s->subSubjectRowOffset, 0);
    if (!gSide) return;
    c->colOffset = 0;
    for (int32_t j = 0; j < c->gBlockCount; j++) {
      // The block goes to the rows of this sub-subject and to its own columns of the m x q matrix
      // Z. Blocks of 2 and 3 columns start at columns 0 and 2.
      tvlmrr(tvlLoadedZBlock(s, j), (int32_t)nv, c->gBlockDims[j], Z, 0, q, s->subSubjectRowOffset, c->colOffset, 0);
      c->colOffset += c->gBlockDims[j];
    }
  };
  tvlForSubSubjects(s, subject, visit);
  const int64_t N = s->subSubjectRowOffset;
  // Storage may have been sized for a single sub-subject's R, so it is enlarged before the whole
  // triangle is copied in.
  if (c->storageSize < rowAt(m)) {
    c->storage = tvlCovArea(s, TVL_AREA_PACKED, rowAt(m));
    c->storageSize = rowAt(m);
  }
  double* V = c->storage;
  std::memcpy(V, area, 8 * (size_t)rowAt(m));
  if (gSide) {
    c->colOffset = 0;
    for (int32_t j = 0; j < c->gBlockCount; j++) {
      // Z G Z' is added once for the whole subject, after all rows are stacked, so that random
      // effects shared by sub-subjects also fill the blocks between them.
      addBlock(s, c, j, Z + c->colOffset, N, q, V);
      c->colOffset += c->gBlockDims[j];
    }
  }
  listV(s, V, m);
  c->nRows = m;
  s->subSubjectPass = savedPass;
  c->subject = subject;
  c->subSubject = 0;
  c->rvState = 4;
  c->vFlags &= ~1;
  // This must stay behind the assignments of rvState and vFlags, which would otherwise overwrite
  // the failure marks.
  if (failed) {
    c->rFlags |= 1;
    failedR(c);
  }
}

// Sweeps all n pivots of V in place (positive pivots only): vLogDet and the
// flags of the sweep.
void sweepV(TvlProcState* s, int64_t n) {
  TvlMatrixCache* c = s->matrixCache;
  // The area is counted in doubles but used as bytes, at least one per pivot: n = 10 asks for 2
  // doubles, or 16 bytes.
  char* mask = reinterpret_cast<char*>(tvlCovArea(s, TVL_AREA_TEMP2, n / 8 + 1));
  double* work = tvlCovArea(s, TVL_AREA_VECTOR2, 2 * n);
  double logDet = 0.0;
  const int32_t rank = tvlswp(c->storage, 0, (int32_t)n, (int32_t)n, mask, work, s->epsTol, work + n, &logDet, 1);
  // The flags are replaced, not merged: 8 for full rank, 16 when the sweep found fewer than n
  // usable pivots. The caller sets rvState.
  c->vFlags = rank == n ? 8 : 16;
  c->vLogDet = std::fabs(logDet) < s->epsTol ? 0.0 : logDet;
}

// Z'R^-1 Z from the inverse factor of R in storage: the whitened rows W
// (n x q) of the subject.
double* whitenedDesign(TvlProcState* s, int64_t* rows) {
  TvlMatrixCache* c = s->matrixCache;
  const int64_t q = s->subjectRandomColumns;
  const double* L = c->storage;
  const bool assembled = s->subjectInfo && s->subjectInfo->subSubjecting;
  const int64_t n = assembled ? s->subSubjectRowOffset : s->nObs;
  double* W = tvlCovArea(s, TVL_AREA_WHITENED, n * q);
  if (assembled) {
    // Z is only read from this area, so the pass that stacks the sub-subjects' rows must have run
    // before.
    zmxlr(L, tvlCovArea(s, TVL_AREA_SUBJECT_Z, n * q), W, (int32_t)n, (int32_t)q);
  } else {
    int64_t offset = 0;
    double* tmp = tvlCovArea(s, TVL_AREA_TEMP, n * (s->maxGBlockWidth > 0 ? s->maxGBlockWidth : 1));
    for (int32_t j = 0; j < c->gBlockCount; j++) {
      const int32_t o = c->gBlockDims[j];
      zmxlr(L, tvlLoadedZBlock(s, j), tmp, (int32_t)n, o);
      // Each block is whitened by itself in tmp, then copied to its columns of W, whose rows are q
      // wide.
      tvlmrr(tmp, (int32_t)n, o, W, 0, q, 0, offset, 0);
      offset += o;
    }
  }
  *rows = n;
  return W;
}

}  // namespace

extern "C" {

void tvlvmat(TvlProcState* s, int32_t subject) {
  if (tvlAssembling(s)) buildAssembled(s, subject);
  else buildWhole(s, subject);
}

void tvlvc(TvlProcState* s, int32_t subject) {
  TvlMatrixCache* c = s->matrixCache;
  if (isV(c, subject, 6)) return;
  if (!isV(c, subject, 4)) {
    tvlvmat(s, subject);
    if (c->rvState == -1) return;
  }
  c->vFlags = 8;
  const int64_t n = c->nRows;
  // The factor overwrites V in storage, so V has to be rebuilt if it is needed again. The flags
  // start at 8 and are passed by address for the factorization to change.
  tvlFactorRelative(c->storage, n, s->cholTol, tvlCovArea(s, TVL_AREA_VECTOR, n), &c->vFlags);
  c->vLogDet = tvlFactorLogDet(c->storage, n, s->cholTol, s->epsTol);
  if (c->vFlags & 8) c->vFlags &= ~16;
  c->rvState = 6;
}

void tvlvic(TvlProcState* s, int32_t subject) {
  TvlMatrixCache* c = s->matrixCache;
  // Without G blocks V equals R, so R's inverse factor, flags and log determinant serve as those
  // of V.
  if (c->gBlockCount == 0) {
    if (tvlAssembling(s)) {
      BuildRInvCholforSub(s, subject);
    } else {
      loadSubject(s, subject);
      tvlric(s, subject, 0);
    }
    c->vFlags = c->rFlags;
    c->vLogDet = c->rLogDet;
    if (c->rvState != -1) c->rvState = 7;
    return;
  }
  if (isV(c, subject, 7)) return;
  if (!isV(c, subject, 6)) {
    tvlvc(s, subject);
    if (c->rvState == -1) return;
  }
  double* L = c->storage;
  const int64_t n = c->nRows;
  double* work = tvlCovArea(s, TVL_AREA_VECTOR, n);
  // A factor flagged 16 is not of full rank and goes through the masked inversion instead of the
  // plain one.
  if (c->vFlags & 16) tvlInvertMasked(s, L, n, std::sqrt(s->floorTol), s->cholTol, work);
  else zinvlo(L, (int32_t)n, work, s->cholTol);
  c->rvState = 7;
}

void tvlvi(TvlProcState* s, int32_t subject) {
  TvlMatrixCache* c = s->matrixCache;
  if (isV(c, subject, 5)) return;
  const int64_t q = s->subjectRandomColumns;
  if (q == 0) {
    loadSubject(s, subject);
    tvlri(s, subject, 0);
    c->vFlags = c->rFlags;
    c->vLogDet = c->rLogDet;
    if (c->rvState != -1) c->rvState = 5;
    return;
  }
  // Here V is formed in full and swept in place, at the cost of order n pivots; Woodbury sweeps
  // only q.
  if (c->directVInverse || tvlAssembling(s)) {
    const bool assembled = tvlAssembling(s);
    tvlvmat(s, subject);
    if (c->rvState == -1) return;
    sweepV(s, assembled ? (int64_t)s->subjectObsCount : s->nObs);
    c->rvState = 5;
    return;
  }
  tvlgi(s, 2);
  // Woodbury needs G^-1, so a G that is not positive definite takes the direct route as well.
  if (!c->gPositive) {
    tvlvmat(s, subject);
    if (c->rvState == -1) return;
    sweepV(s, s->nObs);
    c->rvState = 5;
    return;
  }
  // Woodbury: V^-1 = L^-T (I - W M W') L^-1 with W = L^-1 Z and
  // M = (W'W + G^-1)^-1, log|V| = log|R| + log|G| + log|C|.
  loadSubject(s, subject);
  tvlric(s, subject, 0);
  if (c->rvState == -1) {
    c->vFlags |= 1;
    return;
  }
  const double rLogDet = c->rLogDet;
  const bool rPositive = (c->rFlags & 8) != 0;
  // The null logdet matters: it keeps tvlzrz from factoring C, and the sweep below needs C =
  // Z'R^-1 Z + G^-1 itself. Storage must hold the inverse factor of R at this point.
  tvlzrz(s, 1, subject, nullptr, nullptr, nullptr);
  double* M = s->covWork->area[TVL_AREA_CROSS_C];
  char* mask = s->pivotStatus ? s->pivotStatus : reinterpret_cast<char*>(tvlCovArea(s, TVL_AREA_TEMP2, q / 8 + 1));
  double* work = tvlCovArea(s, TVL_AREA_VECTOR2, 2 * q);
  double cLogDet = 0.0;
  const int32_t rank = tvlswp(M, 0, (int32_t)q, (int32_t)q, mask, work, s->epsTol, work + q, &cLogDet, 1);
  int64_t n = 0;
  const double* W = whitenedDesign(s, &n);
  double* A = tvlCovArea(s, TVL_AREA_ASSEMBLY, rowAt(n));
  zmxrsr(W, M, A, (int32_t)n, (int32_t)q, 0);
  for (int64_t i = 0; i < rowAt(n); i++) A[i] = -A[i];
  // A is now I - W M W'. With R = 4, Z = 2, G = 1: W = 1, C = 2, M = 0.5 and A = 0.5; scaling by
  // 1/2 on both sides gives 0.125 = 1/V for V = 8, and log 4 + log 1 + log 2 = log 8.
  for (int64_t i = 0; i < n; i++) A[diagAt(i)] += 1.0;
  // A becomes L^-T A L^-1 (the inverse factor is what storage holds).
  zmxusl(c->storage, A, (int32_t)n, tvlCovArea(s, TVL_AREA_TEMP, n * n));
  // The inverse factor of R is lost here, so nothing after this line may use it.
  std::memcpy(c->storage, A, 8 * (size_t)rowAt(n));
  double gLogDet = 0.0;
  for (int32_t j = 0; j < c->gBlockCount; j++) gLogDet += c->gLogDets[j];
  const double logDet = rLogDet + gLogDet + cLogDet;
  c->vLogDet = std::fabs(logDet) < s->epsTol ? 0.0 : logDet;
  c->vFlags = rPositive && rank == q ? 8 : 16;
  c->nRows = n;
  c->subject = subject;
  c->subSubject = 0;
  c->rvState = 5;
}

void tvlzrz(TvlProcState* s, int16_t mode, int32_t subject, const double* x, const double* sv, double* logdet) {
  TvlMatrixCache* c = s->matrixCache;
  const int64_t q = s->subjectRandomColumns;
  // Mode 0 works with a factor F of G and gives F'Z'R^-1 Z F + I, which needs no G^-1; the other
  // mode gives Z'R^-1 Z + G^-1.
  if (mode == 0) tvllmat(s, subject);
  else if (c->gStateB != 9) tvlgi(s, 1);
  int64_t n = 0;
  double* W = whitenedDesign(s, &n);
  if (mode == 0) {
    if (s->diagonalW) {
      for (int64_t i = 0; i < n; i++)
        for (int64_t j = 0; j < q; j++) W[i * q + j] *= c->gFactor[j];
    } else {
      double* copy = tvlCovArea(s, TVL_AREA_TEMP, n * q);
      // The product is written to W, so its left operand has to be read from a copy.
      std::memcpy(copy, W, 8 * (size_t)(n * q));
      zmxrr(copy, c->gFactor, W, (int32_t)n, (int32_t)q, (int32_t)q);
    }
  }
  // W carries just one inverse factor of R, so x and sv must come already whitened for these
  // products to be crossproducts in R^-1.
  if (x) tvlrtra(W, x, tvlCovArea(s, TVL_AREA_CROSS_X, q * s->xColumns), (int32_t)n, (int32_t)q,
                 (int32_t)s->xColumns, 0);
  if (sv) zmxrr(sv, W, tvlCovArea(s, TVL_AREA_VECTOR, q), 1, (int32_t)n, (int32_t)q);
  double* C = tvlCovArea(s, TVL_AREA_CROSS_C, rowAt(q));
  tvlrtrs(W, (int32_t)n, (int32_t)q, C);
  if (mode == 0) {
    for (int64_t i = 0; i < q; i++) C[diagAt(i)] += 1.0;
  } else {
    int64_t B = 0;
    for (int32_t j = 0; j < c->gBlockCount; j++) {
      const double* G = c->gSet1Blocks[j];
      const int64_t o = c->gBlockDims[j];
      if (c->gDiagStored[j]) {
        for (int64_t e = 0; e < o; e++) C[diagAt(B + e)] += G[e];
      } else {
        for (int64_t i = 0; i < o; i++) {
          // G^-1 is block diagonal, so only columns B to B + i of row B + i change. For B = 2 and
          // i = 1 that is row 3, starting at 6, and elements 8 and 9.
          double* row = C + rowAt(B + i) + B;
          zvxy111(row, row, G + rowAt(i), i + 1);
        }
      }
      B += o;
    }
  }
  // When logdet is asked for, C is left as its Cholesky factor, not as the crossproduct.
  if (logdet) tvlchol(C, (int32_t)q, tvlCovArea(s, TVL_AREA_VECTOR2, q), logdet, 1, s->cholTol);
}

}  // extern "C"
