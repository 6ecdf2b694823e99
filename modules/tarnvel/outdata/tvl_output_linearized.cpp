// The conditional prediction variance of a linearized mixed model's OUTPUT
// rows. The fit keeps only the fixed-effect block of the inverse of the
// mixed-model equations, so the rest is formed here subject by subject at
// the fit's covariance parameters: with B_i = G Z_i'V_i^-1 X_i and
// P_i = G - G Z_i'V_i^-1 Z_i G,
//   C_bb = (X'V^-1X)^-, C_ub = -B_i C_bb, C_uu = P_i + B_i C_bb B_i',
// so that [x z] C [x z]' = (x - B_i'z)' C_bb (x - B_i'z) + z'P_i z.
#include <algorithm>
#include <cstring>

#include "loader/tvl_loaded_z.h"
#include "covariance/tvl_rgv.h"
#include "linearized/tvl_lin_blocks.h"
#include "linearized/tvl_linearized.h"
#include "linearized/tvl_mixed.h"
#include "loader/tvl_loader.h"
#include "outdata/tvl_outdata.h"
#include "params/tvl_transforms.h"
#include "state/tvl_step.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/status.h"
#include "state/tvl_state.h"

namespace {

struct SubjectBlocks {
  int64_t p, q, subjects;
  double* B;   // per subject q x p
  double* Pm;  // per subject q x q
  double* w;   // p: x - B_i'z
};

double conditionalVariance(TvlOutPass* P, const TvlOutRow* row) {
  const SubjectBlocks* K = static_cast<const SubjectBlocks*>(P->varianceWork);
  if (!K || !row->z || !row->x) return qorMissing();
  const int64_t i = row->subject, p = K->p, q = K->q;
  if (i < 0 || i >= K->subjects) return qorMissing();
  const double* B = K->B + i * q * p;
  const double* Pm = K->Pm + i * q * q;
  for (int64_t j = 0; j < p; j++) {
    double v = row->x[j];
    for (int64_t g = 0; g < q; g++) v -= B[g * p + j] * row->z[g];
    K->w[j] = v;
  }
  const double fixed = tvlOutPredictionVariance(P, K->w);
  if (qorIsMissing(fixed)) return fixed;
  double random = 0;
  for (int64_t g = 0; g < q; g++)
    for (int64_t h = 0; h < q; h++) random += row->z[g] * Pm[g * q + h] * row->z[h];
  return fixed + random;
}

// B_i and P_i of every subject at unit residual scale (G and V divided by
// the profiled scale): 0, or nonzero when a subject cannot be loaded or its
// V not be factored.
int32_t subjectBlocks(TvlProcState* s, SubjectBlocks* K) {
  TvlMatrixCache* c = s->matrixCache;
  const int64_t p = K->p, q = K->q, S = K->subjects;
  const int64_t nmax = std::max<int64_t>(tvlLoadRowCapacity(s), 1), pw = p > 0 ? p : 1;
  double* G = tvlLinTake(s, q * q);
  double* Z = tvlLinTake(s, 2 * nmax * q);
  double* FX = tvlLinTake(s, nmax * pw);
  double* T = tvlLinTake(s, q * nmax);
  double* FZ = Z + nmax * q;
  c->gStateA = c->gStateB = 17;
  tvlgmat(s, 2);
  tvllin::gBlocksDense(s, 2, G);
  int32_t rc = 0;
  for (int64_t i = 0; i < S && rc == 0; i++) {
    double* B = K->B + i * q * p;
    double* Pm = K->Pm + i * q * q;
    if (tvlCovLoaders.load(s, i) != 0) {
      rc = 2;
      break;
    }
    const int64_t n = s->nObs > 0 ? s->nObs : 0;
    std::memcpy(Pm, G, 8 * (size_t)(q * q));
    std::memset(B, 0, 8 * (size_t)(q * p));
    if (n == 0) continue;
    c->rvState = 17;
    tvlvic(s, (int32_t)i);
    if (c->rvState != 7) {
      rc = 31;
      break;
    }
    for (int64_t k = 0; k < n; k++) {
      int64_t o = 0;
      for (int32_t j = 0; j < c->gBlockCount; j++) {
        const int32_t h = c->gBlockDims[j];
        const double* block = tvlLoadedZBlock(s, j);
        for (int32_t g = 0; g < h; g++) Z[k * q + o + g] = block[k * h + g];
        o += h;
      }
    }
    zmxlr(c->storage, Z, FZ, (int32_t)n, (int32_t)q);
    if (p > 0) zmxlr(c->storage, s->subjX, FX, (int32_t)n, (int32_t)p);
    // T = G (FZ)' (q x n); P_i = G - T T'; B_i = T FX.
    for (int64_t g = 0; g < q; g++)
      for (int64_t k = 0; k < n; k++) {
        double v = 0;
        for (int64_t h = 0; h < q; h++) v += G[g * q + h] * FZ[k * q + h];
        T[g * n + k] = v;
      }
    for (int64_t g = 0; g < q; g++) {
      for (int64_t h = 0; h < q; h++) {
        double v = 0;
        for (int64_t k = 0; k < n; k++) v += T[g * n + k] * T[h * n + k];
        Pm[g * q + h] -= v;
      }
      for (int64_t x = 0; x < p; x++) {
        double v = 0;
        for (int64_t k = 0; k < n; k++) v += T[g * n + k] * FX[k * p + x];
        B[g * p + x] = v;
      }
    }
  }
  c->rvState = 17;
  tvlLinFree(s, T);
  tvlLinFree(s, FX);
  tvlLinFree(s, Z);
  tvlLinFree(s, G);
  return rc;
}

// The data as one block under the W transform: P and B = P Z'R^-1X from
// the block's crossproduct (P = (Z'R^-1Z + G^-1)^-1, the same blocks), not
// from a factored V of all its rows. 32 when the crossproduct cannot serve.
int32_t recordBlocks(TvlProcState* s, SubjectBlocks* K) {
  const int64_t p = K->p, q = K->q, m = p + q + 1, pw = p > 0 ? p : 1;
  const bool oneBlock = !s->subjectInfo || s->subjectInfo->processingIndex < 0;
  if (s->likeStrategy != TVL_STRATEGY_W || !oneBlock || K->subjects != 1 || !tvlxfok(s)) return TVL_LIKE_G_NOT_PD;
  double* W = tvlLinTake(s, tvllin::rowAt(m));
  double* zy = tvlLinTake(s, q);
  double* zx = tvlLinTake(s, q * pw);
  const int32_t rc = tvlWBlockSwept(s, W, zy, zx);
  if (rc == TVL_LIKE_OK) {
    for (int64_t g = 0; g < q; g++)
      for (int64_t h = 0; h < q; h++) K->Pm[g * q + h] = W[tvllin::at(p + g, p + h)];
    for (int64_t g = 0; g < q; g++)
      for (int64_t x = 0; x < p; x++) {
        double v = 0;
        for (int64_t h = 0; h < q; h++) v += K->Pm[g * q + h] * zx[h * p + x];
        K->B[g * p + x] = v;
      }
  }
  tvlLinFree(s, zx);
  tvlLinFree(s, zy);
  tvlLinFree(s, W);
  return rc;
}

}  // namespace

bool tvlOutLinearizedVariance(TvlOutPass* P) {
  TvlProcState* s = P->s;
  TvlMatrixCache* c = s->matrixCache;
  const int64_t p = s->xColumns, q = s->subjectRandomColumns, S = s->subjectCount;
  if (!c || q <= 0 || S <= 0 || !P->covariance || c->gBlockCount <= 0) return false;
  SubjectBlocks* K = tvlNew<SubjectBlocks>();
  K->p = p;
  K->q = q;
  K->subjects = S;
  K->B = tvlNew<double>(S * q * p + 1);
  K->Pm = tvlNew<double>(S * q * q);
  K->w = tvlNew<double>(p + 1);
  // The equations at unit residual scale, as the fit forms them; P_i then
  // carries the scale. The parameters return to the form they had.
  const bool profiled = s->scaleHandling == 2 && s->currentScale > 0;
  const bool divide = profiled && !c->covParmsDivided;
  const int32_t count = (int32_t)(s->covParmCount + s->profiledParmCount);
  if (divide) tvlsth(s, count, 'r', 0, s->currentScale);
  const int16_t savedMode = s->obsLoadMode, savedSeq = s->seqFileLoad;
  s->obsLoadMode = s->seqFileLoad = 0;
  int32_t rc = recordBlocks(s, K);
  if (rc == TVL_LIKE_G_NOT_PD || rc == TVL_LIKE_G_NOT_PD_PROFILE) rc = subjectBlocks(s, K);
  s->obsLoadMode = savedMode;
  s->seqFileLoad = savedSeq;
  if (divide) tvlsth(s, count, 'm', 0, s->currentScale);
  if (profiled)
    for (int64_t k = 0; k < S * q * q; k++) K->Pm[k] *= s->currentScale;
  // G of set 2 as the parameters now stand, for the marginal variances.
  c->gStateA = c->gStateB = 17;
  tvlgmat(s, 2);
  if (rc != 0) return false;
  P->varianceWork = K;
  P->conditionalVariance = conditionalVariance;
  return true;
}
