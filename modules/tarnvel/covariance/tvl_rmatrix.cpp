// R of one subject or sub-subject from the R-side blocks, the multinomial
// blocks or the residual factors, its factor, inverse factor and inverse, and
// the assembling of a subject from its sub-subjects.
#include <cmath>
#include <cstring>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_factor_steps.h"
#include "covariance/tvl_multinomial.h"
#include "covariance/tvl_packed.h"
#include "covariance/tvl_rgv.h"
#include "state/tvl_utility_files.h"
#include "tables/tvl_listings.h"
#include "qor/linalg/factorizations.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

// Symmetric matrices are stored as the lower triangle, row by row: row 3 starts at element 6 and
// its diagonal is element 9.
inline int64_t rowAt(int64_t i) { return i * (i + 1) / 2; }
inline int64_t diagAt(int64_t i) { return i * (i + 3) / 2; }

// The values double as the rvState that assemble leaves behind, so they must stay equal to the
// states that tvlrmat, tvlrc and tvlric set.
enum Ending { kR = 0, kFactor = 2, kInverseFactor = 3 };

// The key tells whose matrix is in storage, not which form it has, so callers test rvState as
// well.
bool keyIs(const TvlMatrixCache* c, int32_t subject, int32_t subSubject) {
  return c->subject == subject && c->subSubject == subSubject;
}

void listMatrix(const char* title, int32_t a, int32_t b, const double* A, int64_t n, int32_t both) {
  if (both) xpslog(title, a, b);
  else xpslog(title, a);
  tvlshsym("%-6g ", A, rowAt(n));
}

// Rows go out in order without any header, 8 bytes each when R is diagonal and 8 * (i + 1)
// otherwise. The derivative code reads them back in the same order and lengths, so both sides must
// change together.
void writeRMatrix(TvlProcState* s, const double* R, int64_t n) {
  if (tvlutOpenRMatrix(s) != 0) return;
  void* file = s->utilFiles->rMatrix;
  const bool diagonal = s->matrixCache->rDiagonal;
  for (int64_t i = 0; i < n; i++) {
    if (diagonal) xcwrite(file, R + diagAt(i), 8);
    else xcwrite(file, R + rowAt(i), 8 * (i + 1));
  }
}

// R of the R-side blocks over the loaded rows.
void fillBlocks(TvlProcState* s, double* R, const double* r, int64_t n, int32_t subject) {
  // Elements are added to, because several statements may contribute to the same one; R must
  // therefore arrive zeroed, as tvlrmat leaves it.
  const bool diagonal = s->matrixCache->rDiagonal;
  for (int32_t b = 0; b < s->randomRecordCount; b++) {
    TvlRandomEffect* rec = s->randomRecords + b;
    if (!rec->side || !rec->lastOfStatement) continue;
    if (rec->matern && subject == 0) tvlMaternRefresh(s, rec);
    // Parameters are laid out group after group: with 6 parameters and 2 groups C is 3, and group
    // 1 starts at theta + 3.
    const int32_t C = rec->parmCount / (rec->groupLevels > 0 ? rec->groupLevels : 1);
    const double* theta = s->covParmVector + rec->firstParm;
    const int32_t* level = rec->obsLevel;
    const int32_t* group = rec->obsGroup;
    // Rows of different runs get no covariance from this block. With runs of 2 and 3 rows, the
    // second has u = 2, so its k = 1 is row 3 and it fills columns 2 and 3 alone. While
    // sub-subjects are assembled, the loaded rows are one run.
    const int32_t runs = s->subSubjectPass || rec->subLevels <= 1 ? 1 : rec->subLevels;
    int64_t u = 0;
    for (int32_t run = 0; run < runs; run++) {
      const int64_t t = runs == 1 ? n : rec->groupRows[run];
      for (int64_t k = 0; k < t; k++) {
        const int64_t rk = u + k;
        const int32_t gk = group ? group[rk] : 0;
        if (diagonal) {
          const double c = tvlcov(s, rec, theta + C * gk, level[rk], level[rk], (int32_t)k, (int32_t)k, (int32_t)u, 1);
          R[diagAt(rk)] += r[rk] * r[rk] * c;
          continue;
        }
        double* row = R + rowAt(rk);
        for (int64_t l = 0; l <= k; l++) {
          const int64_t rl = u + l;
          // Pairs from different groups get nothing from this block.
          if (group && group[rl] != gk) continue;
          const double c = tvlcov(s, rec, theta + C * gk, level[rk], level[rl], (int32_t)k, (int32_t)l, (int32_t)u, 1);
          row[rl] += r[rk] * r[rl] * c;
        }
      }
      u += t;
    }
  }
}

// R of multinomial observations: one (K-1)-block per observation.
void fillMultinomial(TvlProcState* s, double* R, const double* r, int64_t n) {
  const int32_t k = (s->response ? s->response->levelCount : 2) - 1;
  // Leaves R zero, and keeps the division n / k below from meeting a zero.
  if (k < 1) return;
  const int64_t kk = (int64_t)k * (k + 1) / 2;
  // One area is cut into three packed triangles and a k x k work square: for k = 3 that is 3 * 6 +
  // 9 = 27 doubles.
  double* B = tvlCovArea(s, TVL_AREA_TEMP, 3 * kk + (int64_t)k * k);
  double* A = B + kk;
  double* W = A + kk;
  double* work = W + kk;
  // Each observation owns k consecutive rows, so with k = 3 observation 2 fills the diagonal block
  // that starts at row 6.
  for (int64_t m = 0; m < n / k; m++) {
    const double* p = s->probs + m * k;
    const double* rm = r + m * k;
    if (s->cumulative) {
      tvlrcm(B, p, rm, k);
    } else if (s->method == 1 && s->multWeights) {
      tvlrni(A, p, nullptr, k, s->epsTol);
      tvlrnm(W, p, rm, k);
      std::memcpy(B, W, 8 * (size_t)kk);
      zmxsss(A, B, k, work);
    } else if (s->method == 1) {
      tvlrni(B, p, nullptr, k, s->epsTol);
    } else {
      tvlrnm(B, p, s->multWeights ? rm : nullptr, k);
    }
    tvlmss(B, k, R, m * k, 0);
  }
}

// A subject from its sub-subjects: R, L or L^-1 of the whole subject.
void assemble(TvlProcState* s, int32_t subject, Ending ending) {
  TvlMatrixCache* c = s->matrixCache;
  const int16_t savedPass = s->subSubjectPass;
  // With the flag set, fillBlocks treats the loaded rows as a single run. The caller's value is
  // put back at the end.
  s->subSubjectPass = 1;
  const int64_t m = (int64_t)s->subjectObsCount;
  if (!s->memSized) tvlCovLoaders.mem(s, 1);
  // The result grows in its own area, since each tvlrmat call below clears and refills the cache's
  // storage.
  double* area = tvlCovArea(s, TVL_AREA_ASSEMBLY, rowAt(m));
  std::memset(area, 0, 8 * (size_t)rowAt(m));
  if (ending != kR) {
    // Bit 8 is set up front and the log determinant starts at 0, because the sub-subjects form
    // diagonal blocks: the log determinants of the blocks add up to that of the subject.
    c->rFlags |= 8;
    c->rLogDet = 0.0;
  }
  if (s->gSideStatementCount) tvlgmat(s, 2);
  // Needed across the whole walk: the tvlrmat of the next sub-subject clears bit 1 of rFlags,
  // which would hide an earlier failure.
  bool failed = false;
  auto visit = [&](int64_t nv) {
    tvlrmat(s, subject, s->currentSubSubject);
    // A failed sub-subject makes the subject's R a failure, not a zero block.
    if (c->rFlags & 1) failed = true;
    // Fetched after tvlrmat, which may have replaced the storage with a larger area.
    double* Rv = c->storage;
    if (ending != kR) {
      int32_t flags = c->rFlags;
      const int32_t singular = tvlFactorRelative(Rv, nv, s->cholTol, tvlCovArea(s, TVL_AREA_VECTOR, nv), &flags);
      c->rFlags = flags;
      c->rLogDet += tvlFactorLogDet(Rv, nv, s->cholTol, s->epsTol);
      if (ending == kInverseFactor) {
        double* work = tvlCovArea(s, TVL_AREA_VECTOR, nv);
        if (singular) tvlInvertMasked(s, Rv, nv, std::sqrt(s->floorTol), s->cholTol, work);
        else zinvlo(Rv, (int32_t)nv, work, s->cholTol);
      }
    }
    tvlmss(Rv, (int32_t)nv, area, s->subSubjectRowOffset, 0);
  };
  tvlForSubSubjects(s, subject, visit);
  // Storage may so far have been sized for single sub-subjects, so it has to grow before the whole
  // triangle is copied in.
  if (c->storageSize < rowAt(m)) {
    c->storage = tvlCovArea(s, TVL_AREA_PACKED, rowAt(m));
    c->storageSize = rowAt(m);
  }
  std::memcpy(c->storage, area, 8 * (size_t)rowAt(m));
  if (s->debugLevel >= 5) listMatrix("%nR matrix for subject %d", subject, 0, c->storage, m, 0);
  c->subject = subject;
  c->subSubject = 0;
  c->nRows = m;
  c->rvState = ending;
  if (ending != kR && (c->rFlags & 8)) c->rFlags &= ~16;
  // Has to follow the assignment of rvState above, or a failed subject would look like a finished
  // one.
  if (failed) {
    c->rFlags |= 1;
    c->rvState = -1;
  }
  s->subSubjectPass = savedPass;
}

}  // namespace

// The residual factors of the loaded rows with the scale applied; null when
// a scale at or below floorTol fails the build.
const double* tvlResidualFactors(TvlProcState* s, int64_t n) {
  // Without scaling this is the state's own array, otherwise the shared VECTOR2 area. Callers must
  // not write to the result, nor keep it past the next use of that area.
  if (!s->scaleInR) return s->rScale;
  double* r = tvlCovArea(s, TVL_AREA_VECTOR2, n);
  std::memcpy(r, s->rScale, 8 * (size_t)(n > 0 ? n : 0));
  // Here each row has its own distribution and hence its own scale. A scale of 4 turns a factor of
  // 3 into 6, and so a variance of 9 into 36. A scale at or below epsTol zeroes that row's factor
  // instead of failing the build.
  if (s->distCode == 15) {
    for (int64_t i = 0; i < n; i++) {
      tvlCovLoaders.scale(s, s->rowDist[i]);
      const double sc = s->curScale ? *s->curScale : 1.0;
      if (sc != 1.0) r[i] = sc > s->epsTol ? r[i] * std::sqrt(sc) : 0.0;
    }
    return r;
  }
  tvlCovLoaders.scale(s, s->distCode);
  const double sc = s->curScale ? *s->curScale : 1.0;
  if (sc == 1.0) return r;
  if (sc > s->floorTol) {
    const double f = std::sqrt(sc);
    for (int64_t i = 0; i < n; i++) r[i] *= f;
  } else if (!s->ignoreBadScale) {
    return nullptr;
  }
  return r;
}

void BuildRforSub(TvlProcState* s, int32_t subject) { assemble(s, subject, kR); }
void BuildRCholforSub(TvlProcState* s, int32_t subject) { assemble(s, subject, kFactor); }
void BuildRInvCholforSub(TvlProcState* s, int32_t subject) { assemble(s, subject, kInverseFactor); }

extern "C" {

// Factor and inverses overwrite R in the same storage, so a matching key is not enough to reuse
// it: any rvState other than 0 means a rebuild. Sub-subject assembly bypasses this reuse.
void tvlrmat(TvlProcState* s, int32_t subject, int32_t subSubject) {
  TvlMatrixCache* c = s->matrixCache;
  if (tvlAssembling(s)) {
    BuildRforSub(s, subject);
    return;
  }
  if (c->rvState == 0 && keyIs(c, subject, subSubject)) return;
  const int64_t n = s->nObs;
  if (c->storageSize < rowAt(n) || c->storageSize < s->rPackedSize) {
    const int64_t need = rowAt(n) > s->rPackedSize ? rowAt(n) : s->rPackedSize;
    c->storage = tvlCovArea(s, TVL_AREA_PACKED, need);
    c->storageSize = need;
  }
  double* R = c->storage;
  // The whole area is cleared, not just the part written below, because the block builders add to
  // R and elements without covariance must read as 0.
  const int64_t clear = s->rPackedSize > rowAt(n) ? s->rPackedSize : rowAt(n);
  std::memset(R, 0, 8 * (size_t)clear);
  // A build starts with R built; a failing scale says otherwise below.
  c->rFlags &= ~1;
  const double* r = tvlResidualFactors(s, n);
  if (!r) {
    // The key is left as it was; the state of -1 is what keeps the leftover storage from being
    // taken for a matrix.
    c->rFlags |= 1;
    c->rvState = -1;
    return;
  }
  if (s->rSideStatementCount && s->rSideParms) fillBlocks(s, R, r, n, subject);
  else if (s->distCode == 14) fillMultinomial(s, R, r, n);
  else
    for (int64_t i = 0; i < n; i++) R[diagAt(i)] = r[i] * r[i];
  // Must happen before any factoring, which destroys R in storage; tvlrd and tvlrdd read this
  // copy.
  if (s->saveRMatrix) writeRMatrix(s, R, n);
  c->subject = subject;
  c->subSubject = subSubject;
  c->nRows = n;
  c->rvState = 0;
  if (s->debugLevel > 9) listMatrix("%nR matrix for subject %d, sub-subject %d", subject, subSubject, R, n, 1);
}

// Replaces R by its factor in place. R is reused when it is current, and rebuilt when storage
// holds an inverse, an inverse factor or another key.
void tvlrc(TvlProcState* s, int32_t subject, int32_t subSubject) {
  TvlMatrixCache* c = s->matrixCache;
  if (tvlAssembling(s)) {
    BuildRCholforSub(s, subject);
    return;
  }
  if (keyIs(c, subject, subSubject) && c->rvState == 2) return;
  if (!(keyIs(c, subject, subSubject) && c->rvState == 0)) {
    c->rvState = 17;
    tvlrmat(s, subject, subSubject);
  }
  if (c->rFlags & 1) {
    c->rvState = -1;
    return;
  }
  // Starts from bit 8 alone, dropping flags of earlier matrices; a pivot that fails takes bit 8
  // away and sets 16.
  c->rFlags = 8;
  double* R = c->storage;
  const int64_t n = c->nRows;
  if (c->rDiagonal) {
    for (int64_t i = 0; i < n; i++) {
      double& d = R[diagAt(i)];
      // A pivot below cholTol becomes 0 and marks the matrix singular, so the later inversion
      // keeps that row at 0 rather than dividing by it.
      if (d < s->cholTol) {
        d = 0.0;
        c->rFlags &= ~8;
        c->rFlags |= 16;
      } else {
        d = std::sqrt(d);
      }
    }
  } else {
    tvlFactorRelative(R, n, s->cholTol, tvlCovArea(s, TVL_AREA_VECTOR, n), &c->rFlags);
  }
  c->rLogDet = tvlFactorLogDet(R, n, s->cholTol, s->epsTol);
  if (c->rFlags & 8) c->rFlags &= ~16;
  c->rvState = 2;
}

// Inverts the factor in place and goes through tvlrc first unless a current factor is there. The
// log determinant still belongs to R.
void tvlric(TvlProcState* s, int32_t subject, int32_t subSubject) {
  TvlMatrixCache* c = s->matrixCache;
  const bool same = keyIs(c, subject, subSubject);
  if (same && c->rvState == 3) return;
  if (!(same && c->rvState == 2)) tvlrc(s, subject, subSubject);
  if ((c->rFlags & 1) || c->rvState == -1) {
    c->rvState = -1;
    return;
  }
  double* L = c->storage;
  const int64_t n = c->nRows;
  if (c->rDiagonal) {
    for (int64_t i = 0; i < n; i++) {
      double& d = L[diagAt(i)];
      // For a variance of 4 the factor holds 2 and this gives 0.5; a zeroed pivot stays 0.
      d = d > s->epsTol ? 1.0 / d : 0.0;
    }
  } else if (c->rFlags & 16) {
    // Bit 16 says that the factor has failed pivots, which the plain triangular inversion is not
    // used for.
    tvlInvertMasked(s, L, n, std::sqrt(s->floorTol), s->cholTol, tvlCovArea(s, TVL_AREA_VECTOR, n));
  } else {
    zinvlo(L, (int32_t)n, tvlCovArea(s, TVL_AREA_VECTOR, n), s->cholTol);
  }
  c->rvState = 3;
}

// Starts from R itself, not from the factor, so a call after tvlrc or tvlric builds R again.
void tvlri(TvlProcState* s, int32_t subject, int32_t subSubject) {
  TvlMatrixCache* c = s->matrixCache;
  if (c->rvState == 1 && keyIs(c, subject, subSubject)) return;
  tvlrmat(s, subject, subSubject);
  if (c->rFlags & 1) {
    c->rvState = -1;
    return;
  }
  c->rFlags = 8;
  double logDet = 0.0;
  double* R = c->storage;
  const int64_t n = c->nRows;
  if (c->rDiagonal) {
    for (int64_t i = 0; i < n; i++) {
      double& d = R[diagAt(i)];
      // A negative element is still inverted: -2 gives -0.5 and adds log 2, but bit 8 is cleared
      // because R is not positive definite. Elements within epsTol of 0 become 0, set bit 16 and
      // add nothing to the log determinant.
      if (std::fabs(d) < s->epsTol) {
        d = 0.0;
        c->rFlags &= ~8;
        c->rFlags |= 16;
      } else {
        logDet += std::log(std::fabs(d));
        if (d < s->epsTol) c->rFlags &= ~8;
        d = 1.0 / d;
      }
    }
  } else {
    // Positive definiteness on a copy; the inverse by sweeping.
    double* copy = tvlCovArea(s, TVL_AREA_TEMP, rowAt(n));
    std::memcpy(copy, R, 8 * (size_t)rowAt(n));
    double* diag = tvlCovArea(s, TVL_AREA_VECTOR, n);
    // The original diagonal is saved first because factoring overwrites it, and each tolerance is
    // relative to it.
    for (int64_t i = 0; i < n; i++) diag[i] = copy[diagAt(i)];
    for (int64_t i = 0; i < n; i++) {
      const double t = diag[i] != 0.0 ? s->cholTol * std::fabs(diag[i]) : s->cholTol;
      zchol((int32_t)i, copy, t);
      if (t > copy[diagAt(i)]) {
        c->rFlags &= ~8;
        // One failed pivot settles the question, and the copy is not used again.
        break;
      }
    }
    // The mask takes one char per row from an area counted in doubles: 20 rows need 20 / 8 + 1 = 3
    // doubles, or 24 bytes.
    char* mask = reinterpret_cast<char*>(tvlCovArea(s, TVL_AREA_TEMP2, n / 8 + 1));
    // VECTOR2 may have held the residual factors, but R is complete by now. Its two halves serve
    // as separate work vectors.
    double* work = tvlCovArea(s, TVL_AREA_VECTOR2, 2 * n);
    tvlswp(R, 0, (int32_t)n, (int32_t)n, mask, work, s->epsTol, work + n, &logDet, 0);
    // A '0' in the mask marks a row as singular, which also rules out positive definiteness.
    for (int64_t i = 0; i < n; i++)
      if (mask[i] == '0') {
        c->rFlags |= 16;
        c->rFlags &= ~8;
      }
  }
  c->rLogDet = std::fabs(logDet) < s->epsTol ? 0.0 : logDet;
  c->rvState = 1;
}

}  // extern "C"
