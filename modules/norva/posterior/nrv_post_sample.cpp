// The sampling loop of the PRIOR statement: draws from the base density,
// rejection, importance weights or a Metropolis-Hastings step, the fixed
// effects drawn given each sample, the OUT= data set and the AccRates table.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "data/nrv_data_pass.h"
#include "covariance/nrv_gmatrix.h"
#include "covariance/nrv_sweep.h"
#include "state/nrv_utility_records.h"
#include "driver/nrv_stages.h"
#include "tables/nrv_table_helpers.h"
#include "posterior/nrv_post_output.h"
#include "posterior/nrv_post_quantities.h"
#include "posterior/nrv_post_run.h"
#include "qor/effects/levelize_model.h"
#include "qor/linalg/factorizations.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/numerics/random_variates.h"
#include "qor/random/rng_method.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/linference_rec.h"
#include "state/nrv_context.h"

namespace {

inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// The fixed effects given a sample: their mean and the packed factor of
// their covariance.
struct EffectDraw {
  int32_t p = 0;
  std::vector<double> mean, factor;          // of the state written
  std::vector<double> curMean, curFactor;    // saved for the chain's current state
  std::vector<double> fitMean, fitFactor;    // the fit's, for one sampled parameter
  std::vector<double> fitCov;                // with MDATA=: the fit's covariance, unfactored
  bool fitReady = false;
  // Random effects of equations solved subject by subject: given beta,
  // subject s's effects are normal with mean u_s + A_s (beta - mean) and a
  // covariance of packed factor K_s, independent over the subjects.
  std::vector<double> u, A, K, fixedMean;
  std::vector<double> curU, curA, curK, curFixedMean;
};

// The fixed effects and their covariance; false when the context has none.
// At a sample (atFit false) they are those of the last evaluation: it
// leaves [X y]'V^-1[X y] swept over X, whose leading block is the
// covariance (on the ratio scale when the residual variance is profiled)
// and whose last row is the solution. At the fit's estimate they are where
// the inference of the fit reads them; each falls back on the other.
bool fitEffects(NrvContext* ctx, int32_t p, double* mean, double* cov, bool atFit) {
  if (p <= 0) return false;
  const int64_t pp = (int64_t)p * (p + 1) / 2;
  LInferenceRec rec;
  // The sampler works on the shifted response, as the evaluations do.
  const double shift = ctx->responseShift;
  ctx->responseShift = 0;
  nrvlini(ctx, &rec);
  ctx->responseShift = shift;
  const bool haveFit = rec.covMatrix && rec.estimates;
  if (ctx->xpxV && (!atFit || !haveFit)) {
    const double f = ctx->residualMethod >= 2 && !std::isnan(ctx->sigma2) ? ctx->sigma2 : 1.0;
    for (int64_t k = 0; k < pp; ++k) cov[k] = f * ctx->xpxV[k];
    std::memcpy(mean, ctx->xpxV + pp, 8 * (size_t)p);
    return true;
  }
  if (!haveFit) return false;
  std::memcpy(cov, rec.covMatrix, 8 * (size_t)pp);
  std::memcpy(mean, rec.estimates, 8 * (size_t)p);
  return true;
}

void factorRows(NrvContext* ctx, double* A, int32_t p) {
  const double t = ctx->singcholTol;
  for (int32_t i = 0; i < p; ++i) {
    const double d = std::fabs(A[packedAt(i, i)]);
    zchol(i, A, d > 0 ? t * d : t);
  }
}

struct Loop {
  NrvPostRun* run;
  NrvPostWork* w;
  NrvContext* ctx;
  uint64_t* stream;
  GammaVariateCache gamma{};
  int32_t n = 0;
  int32_t p = 0;             // effects drawn: the fixed ones, then the random ones
  int32_t pWritten = 0;      // fixed effects written (p or 0)
  int32_t rDrawn = 0;        // random effects drawn (0 or their count)
  int32_t rWritten = 0;      // random effects written (0 or rDrawn)
  bool bySubject = false;    // the random effects are drawn subject by subject, given beta
  int32_t subjects = 0, qs = 0;  // then the subjects and the effects of one subject
  std::vector<double> crossprod;    // [X Z y]'[X Z y] of the group, for the random effects
  std::vector<double> evalCross;    // beside REPEATED: each subject's [X Z y]'R^-1[X Z y] of the last evaluation
  std::vector<int32_t> columnParm;  // per random-effect column its variance parameter (-1 in a block)
  struct SubjectBlock {
    int32_t col, dim, parm;
  };
  std::vector<SubjectBlock> blocks;  // unstructured blocks of the subject's columns
  double* row = nullptr;     // observation buffer
  std::vector<double> ownRow;       // a later BY group's own layout, when it differs
  std::vector<int32_t> placeOf;     // per value of ownRow its variable, -1 when none
  std::vector<double> b;     // the drawn effects
  NrvPostQuantities quantities;
  bool keepDraws = false;    // each row's fixed effects are kept for the post-fit service
  int32_t pFixed = 0;        // the fixed effects among those drawn
  std::vector<double> lastFixed;  // the fixed effects of the row in hand, on the response's scale
  std::vector<double> phi, theta, curTheta;
  double curLogF = 0, curLogG = 0, curLogRatio = 0;
  double A = 0, I = 0, S = 0, R = 0, run_ = 0, longest = 0, note = 1;
  EffectDraw eff;
};

// Draws phi record by record; false for a degenerate inverted-gamma draw.
bool drawBase(Loop& L) {
  NrvPostWork* w = L.w;
  NrvContext* ctx = L.ctx;
  for (int32_t r = 0; r < w->baseCount; ++r) {
    NrvDensityRec* d = w->baseDens + r;
    double* out = L.phi.data() + d->first;
    const int32_t q = d->dim;
    if (d->type == nrvDensIG) {
      if (d->held && d->held[0] != 0) {
        out[0] = L.run->theta0[d->first];
        continue;
      }
      const double g = zrangam(L.stream, &L.gamma, d->values[0]);
      if (!(g >= ctx->singularTol)) return false;
      out[0] = d->values[1] / g;
    } else if (d->type == nrvDensIW) {
      const double nu = d->values[0];
      std::vector<double> Lm((int64_t)q * (q + 1) / 2);
      for (int32_t i = 0; i < q; ++i) {
        for (int32_t j = 0; j < i; ++j) Lm[packedAt(i, j)] = zrannor(L.stream);
        Lm[packedAt(i, i)] = std::sqrt(2.0 * zrangam(L.stream, &L.gamma, (nu - i) / 2));
      }
      zmxllt(Lm.data(), q);
      // A A' is a Wishart draw with the identity scale; F' A A' F, F the
      // scale's inverse factor, is one with the inverse scale, and its
      // inverse the inverted-Wishart draw. zmxusl leaves the product in
      // place; W holds only its half-way product.
      std::vector<double> W((int64_t)q * q);
      zmxusl(d->factor, Lm.data(), q, W.data());
      std::vector<char> st(q);
      std::vector<double> wk(q), dg(q);
      nrvhkswp(ctx, Lm.data(), 0, q, q, st.data(), ctx->singularTol, wk.data(), dg.data(), nullptr, 1);
      std::memcpy(out, Lm.data(), 8 * Lm.size());
    } else {
      std::vector<double> z(q), lz(q);
      for (int32_t i = 0; i < q; ++i) z[i] = zrannor(L.stream);
      zmxlr(d->factor, z.data(), lz.data(), q, 1);
      double f = 1.0;
      if (d->type == nrvDensT) {
        const double nu = d->values[d->valueCount - 1];
        f = std::sqrt(nu / (2.0 * zrangam(L.stream, &L.gamma, nu / 2)));
      }
      for (int32_t i = 0; i < q; ++i) out[i] = d->values[i] + f * lz[i];
    }
  }
  return true;
}

bool outOfBounds(const Loop& L, const double* th) {
  NrvContext* ctx = L.ctx;
  if (ctx->residualMethod != 0 && th[L.run->Q] < ctx->residVarMin) return true;
  for (int32_t i = 0; i < L.n && i < ctx->nCovParms; ++i) {
    if (ctx->optLower && th[i] < ctx->optLower[i]) return true;
    if (ctx->optUpper && th[i] > ctx->optUpper[i]) return true;
  }
  return nrvPostIndefiniteBlock(ctx, th, L.n);
}

// The fixed effects' normal given the sample combined with the MDATA=
// information: both to the information form (the fixed pivots swept), added,
// and swept back to a covariance and a mean.
void combineWithMatrixData(Loop& L, std::vector<double>& mean, std::vector<double>& cov) {
  const int32_t p = L.p;
  const int64_t pp = (int64_t)p * (p + 1) / 2, size = (int64_t)(p + 1) * (p + 2) / 2;
  std::vector<double> A(size, 0.0), work(2 * (size_t)(p + 1));
  std::vector<char> status(p + 1, '0');
  std::memcpy(A.data(), cov.data(), 8 * (size_t)pp);
  std::memcpy(A.data() + pp, mean.data(), 8 * (size_t)p);
  NrvContext* ctx = L.ctx;
  nrvhkswp(ctx, A.data(), 0, p, p + 1, status.data(), ctx->singularTol, work.data(), work.data() + p + 1, nullptr, 1);
  for (int64_t k = 0; k < size; ++k) A[k] += L.run->mdata[k];
  status[p] = '0';
  nrvhkswp(ctx, A.data(), 0, p, p + 1, status.data(), ctx->singularTol, work.data(), work.data() + p + 1, nullptr, 1);
  std::memcpy(cov.data(), A.data(), 8 * (size_t)pp);
  std::memcpy(mean.data(), A.data() + pp, 8 * (size_t)p);
}

// The random effects can be drawn where the group's mixed model equations
// are one crossproduct of variance blocks: then per column the
// parameter whose variance it has.
// Beside a REPEATED structure that the RANDOM effects cross (the whole
// group one subject) R changes with the sample: each evaluation leaves the
// group's [X Z y]'R^-1[X Z y] in evalCross.
// Under the sparse option the crossproduct is spread out of the sparse
// equations as the data gave them.
bool randomEffectsDrawable(Loop& L) {
  NrvContext* ctx = L.ctx;
  const int32_t q = ctx->nColsZ, p = ctx->nFixedColumns;
  const LevelizeModel* rm = ctx->randomModel;
  const bool repeated = ctx->fitForm == 2 && !ctx->mmePerSubject && ctx->nSubjects == 1;
  const bool sparse = ctx->sparseMme && ctx->spIndex && ctx->spOrigValues && ctx->residualMethod >= 2;
  const int64_t size = (int64_t)(p + q + 1) * (p + q + 2) / 2;
  if (q <= 0 || !rm || !(ctx->fitForm == 1 || repeated) || ctx->nSubjects > 1 || L.run->mdata ||
      (ctx->sparseMme && !sparse) ||
      (!sparse && !repeated && (!ctx->globalCrossprod || !ctx->utRaw || ctx->residualMethod < 2)))
    return false;
  if (!sparse && ctx->mmeyPackedSize != size) return false;
  L.columnParm.clear();
  for (int32_t k = 0; k < ctx->nCovStructs; ++k) {
    const NrvCovStruct& d = ctx->covStructs[k];
    if (d.residualSide) continue;
    if (!nrvPostVarianceBlock(d) || d.blockSubjects > 1) return false;
    for (int32_t e = 0; e < d.nEffects; ++e) {
      const int32_t idx = d.effects ? d.effects[e] : -1;
      if (idx < 0 || idx >= rm->effectCount) return false;
      for (int32_t c = 0; c < rm->effects[idx].columnCount; ++c) L.columnParm.push_back(nrvPostColumnVariance(d, e));
    }
  }
  if ((int32_t)L.columnParm.size() != q) return false;
  L.crossprod.assign(size, 0.0);
  if (repeated) {
    L.evalCross = L.crossprod;
    ctx->postSubjectCross = L.evalCross.data();
    return true;
  }
  if (sparse) {
    const int64_t* index = ctx->spIndex;
    const double* values = ctx->spOrigValues;
    for (int64_t i = 0; i < ctx->nColsMmeY; ++i) {
      L.crossprod[packedAt(i, i)] = values[i];
      for (int64_t k = index[i]; k < index[i + 1]; ++k) L.crossprod[packedAt(index[k], i)] = values[k];
    }
    return true;
  }
  nrvutRead(ctx, NRV_UT_RAW, 0, L.crossprod.data(), ctx->mmeyPackedSize * 8);
  return true;
}

// The mixed model equations at the sample: the crossproduct with
// sigma^2 / g_j added to the diagonal of random-effect column j, swept over
// every effect; sigma^2 times the inverse is the covariance of (beta,
// gamma), the response row their solution. A zero variance fixes its
// effects at 0.
void mixedModelEffects(Loop& L, const double* th, std::vector<double>& mean, std::vector<double>& cov) {
  NrvContext* ctx = L.ctx;
  const int32_t p = ctx->nFixedColumns, m = L.p;
  const double s2 = th[L.run->Q];
  std::vector<double> A = L.crossprod, work(2 * (size_t)(m + 1));
  // Beside REPEATED, sigma^2 times the evaluation's crossproduct (sigma^2
  // cancels against sigma^2 / g_j below).
  if (!L.evalCross.empty())
    for (size_t k = 0; k < L.evalCross.size(); ++k) A[k] = s2 * L.evalCross[k];
  for (int32_t j = 0; j < m - p; ++j) {
    const double g = th[L.columnParm[j]];
    const int64_t c = p + j;
    if (g > ctx->singularTol) {
      A[packedAt(c, c)] += s2 / g;
    } else {
      for (int64_t k = 0; k <= m; ++k) A[packedAt(c, k)] = 0.0;
    }
  }
  std::vector<char> status(m + 1, '0');
  nrvhkswp(ctx, A.data(), 0, m, m + 1, status.data(), ctx->singularTol, work.data(), work.data() + m + 1, nullptr, 1);
  const int64_t mm = (int64_t)m * (m + 1) / 2;
  for (int64_t k = 0; k < mm; ++k) cov[k] = s2 * A[k];
  std::memcpy(mean.data(), A.data() + mm, 8 * (size_t)m);
}

// The random effects of equations solved subject by subject (RANDOM
// SUBJECT=, without REPEATED or with a REPEATED structure within the same
// subjects): the fit keeps one subject's columns, so they are drawn per
// subject given the fixed effects, from the subject's crossproduct
// [X Z y]'R^-1[X Z y] and G at the sample. Without REPEATED R is sigma^2 I
// and the crossproduct that of the data; beside REPEATED R changes with the
// sample, and each evaluation leaves its subjects' crossproducts in
// evalCross. Per random-effect column its variance parameter (VC), or the
// first parameter and the dimension of its unstructured block.
bool subjectEffectsDrawable(Loop& L) {
  NrvContext* ctx = L.ctx;
  const int32_t p = ctx->nFixedColumns, q = ctx->nColsZ;
  const LevelizeModel* rm = ctx->randomModel;
  const bool repeated = ctx->fitForm == 2 && ctx->mmePerSubject;
  if (q <= 0 || !rm || ctx->sparseMme || !(ctx->fitForm == 1 || repeated) || ctx->nSubjects <= 1 ||
      (!repeated && (!ctx->utRaw || ctx->residualMethod < 2)) ||
      (int64_t)p + (int64_t)q * ctx->nSubjects != ctx->nColsMme ||
      ctx->mmeyPackedSize != (int64_t)(p + q + 1) * (p + q + 2) / 2)
    return false;
  L.columnParm.clear();
  L.blocks.clear();
  for (int32_t k = 0; k < ctx->nCovStructs; ++k) {
    const NrvCovStruct& d = ctx->covStructs[k];
    if (d.residualSide) continue;
    if (d.blockSubjects > 1) return false;
    const int32_t col = (int32_t)L.columnParm.size();
    if (d.code == NRV_COV_UN && d.nParms == d.dim * (d.dim + 1) / 2) {
      L.blocks.push_back({col, d.dim, d.parmOffset});
      for (int32_t c = 0; c < d.dim; ++c) L.columnParm.push_back(-1);
      continue;
    }
    if (!nrvPostVarianceBlock(d)) return false;
    for (int32_t e = 0; e < d.nEffects; ++e) {
      const int32_t idx = d.effects ? d.effects[e] : -1;
      if (idx < 0 || idx >= rm->effectCount) return false;
      for (int32_t c = 0; c < rm->effects[idx].columnCount; ++c) L.columnParm.push_back(nrvPostColumnVariance(d, e));
    }
  }
  if ((int32_t)L.columnParm.size() != q) return false;
  L.subjects = ctx->nSubjects;
  L.qs = q;
  L.crossprod.assign((size_t)L.subjects * ctx->mmeyPackedSize, 0.0);
  if (repeated) {
    L.evalCross = L.crossprod;
    ctx->postSubjectCross = L.evalCross.data();
    return true;
  }
  for (int32_t s = 0; s < L.subjects; ++s)
    nrvutRead(ctx, NRV_UT_RAW, s, L.crossprod.data() + (int64_t)s * ctx->mmeyPackedSize, ctx->mmeyPackedSize * 8);
  return true;
}

// Each subject's effects given beta at the sample th, with R = sigma^2 I:
// normal with mean (Z'Z + sigma^2 G^-1)^-1 Z'(y - X beta) and covariance
// sigma^2 (Z'Z + sigma^2 G^-1)^-1. A zero variance fixes its effects at 0.
void solveSubjectEffects(Loop& L, const double* th, const std::vector<double>& mean) {
  NrvContext* ctx = L.ctx;
  EffectDraw& e = L.eff;
  const int32_t p = ctx->nFixedColumns, q = L.qs, S = L.subjects;
  const int64_t qq = (int64_t)q * (q + 1) / 2;
  const double s2 = th[L.run->Q];
  // Beside REPEATED, sigma^2 times the evaluation's crossproducts: with
  // sigma^2 G^-1 below, sigma^2 cancels from the means and covariances.
  if (!L.evalCross.empty())
    for (size_t k = 0; k < L.evalCross.size(); ++k) L.crossprod[k] = s2 * L.evalCross[k];
  // sigma^2 G^-1, packed: its VC columns and its unstructured blocks.
  std::vector<double> Gi(qq, 0.0);
  std::vector<char> fixedAtZero(q, 0);
  for (int32_t c = 0; c < q; ++c) {
    const int32_t k = L.columnParm[c];
    if (k < 0) continue;
    if (th[k] > ctx->singularTol) Gi[packedAt(c, c)] = s2 / th[k];
    else fixedAtZero[c] = 1;
  }
  for (const Loop::SubjectBlock& b : L.blocks) {
    const int32_t d = b.dim;
    std::vector<double> B(th + b.parm, th + b.parm + (int64_t)d * (d + 1) / 2), wk(2 * (size_t)d);
    std::vector<char> st(d, '0');
    nrvhkswp(ctx, B.data(), 0, d, d, st.data(), ctx->singularTol, wk.data(), wk.data() + d, nullptr, 1);
    for (int32_t a = 0; a < d; ++a)
      for (int32_t c = 0; c <= a; ++c) Gi[packedAt(b.col + a, b.col + c)] = s2 * B[packedAt(a, c)];
  }
  e.fixedMean.assign(mean.begin(), mean.begin() + p);
  e.u.assign((size_t)S * q, 0.0);
  e.A.assign((size_t)S * q * p, 0.0);
  e.K.assign((size_t)S * qq, 0.0);
  std::vector<double> M(qq), r(q), wk(2 * (size_t)q);
  std::vector<char> st(q);
  for (int32_t s = 0; s < S; ++s) {
    const double* W = L.crossprod.data() + (int64_t)s * ctx->mmeyPackedSize;
    for (int32_t a = 0; a < q; ++a) {
      for (int32_t c = 0; c <= a; ++c) M[packedAt(a, c)] = W[packedAt(p + a, p + c)] + Gi[packedAt(a, c)];
      double t = W[packedAt(p + q, p + a)];
      for (int32_t k = 0; k < p; ++k) t -= W[packedAt(p + a, k)] * e.fixedMean[k];
      r[a] = t;
    }
    for (int32_t a = 0; a < q; ++a)
      if (fixedAtZero[a])
        for (int32_t c = 0; c < q; ++c) M[packedAt(a, c)] = 0.0;
    std::fill(st.begin(), st.end(), '0');
    nrvhkswp(ctx, M.data(), 0, q, q, st.data(), ctx->singularTol, wk.data(), wk.data() + q, nullptr, 1);
    double* A = e.A.data() + (int64_t)s * q * p;
    double* K = e.K.data() + (int64_t)s * qq;
    for (int32_t a = 0; a < q; ++a) {
      double t = 0;
      for (int32_t c = 0; c < q; ++c) t += M[packedAt(a, c)] * r[c];
      e.u[(size_t)s * q + a] = t;
      for (int32_t k = 0; k < p; ++k) {
        double g = 0;
        for (int32_t c = 0; c < q; ++c) g -= M[packedAt(a, c)] * W[packedAt(p + c, k)];
        A[(int64_t)a * p + k] = g;
      }
      for (int32_t c = 0; c <= a; ++c) K[packedAt(a, c)] = s2 * M[packedAt(a, c)];
    }
    factorRows(ctx, K, q);
  }
}

// Mean and factor of the effects at the sample theta (in-bounds samples).
void solveEffects(Loop& L, const double* th) {
  EffectDraw& e = L.eff;
  NrvContext* ctx = L.ctx;
  if (L.p <= 0) return;
  const bool mdata = L.run->mdata != nullptr;
  if (L.n == 1) {
    // The fit's normal with its covariance scaled by theta / s.
    if (!e.fitReady) {
      e.fitMean.assign(L.p, 0.0);
      e.fitFactor.assign((size_t)L.p * (L.p + 1) / 2, 0.0);
      fitEffects(ctx, L.p, e.fitMean.data(), e.fitFactor.data(), true);
      e.fitCov = e.fitFactor;
      factorRows(ctx, e.fitFactor.data(), L.p);
      e.fitReady = true;
    }
    const double s = L.run->fitScale;
    const double ratio = s > 0 ? th[0] / s : 1.0;
    e.mean = e.fitMean;
    if (mdata) {
      e.factor = e.fitCov;
      for (double& v : e.factor) v *= ratio;
      combineWithMatrixData(L, e.mean, e.factor);
      factorRows(ctx, e.factor.data(), L.p);
      return;
    }
    e.factor = e.fitFactor;
    const double f = std::sqrt(ratio);
    for (double& v : e.factor) v *= f;
    return;
  }
  if (L.rDrawn > 0 && !L.bySubject) {
    mixedModelEffects(L, th, e.mean, e.factor);
  } else {
    fitEffects(ctx, L.p, e.mean.data(), e.factor.data(), false);
    if (L.bySubject) solveSubjectEffects(L, th, e.mean);
    if (mdata) combineWithMatrixData(L, e.mean, e.factor);
  }
  factorRows(ctx, e.factor.data(), L.p);
}

// Then each subject's effects given beta, the normals in subject order
// after those of beta: b = mean + L z with the factor of the joint
// covariance, whose rows of subject s are (A_s L_beta, K_s).
void drawSubjectEffects(Loop& L, const std::vector<double>& u, const std::vector<double>& A,
                        const std::vector<double>& K, const std::vector<double>& fixedMean) {
  const int32_t p = L.p, q = L.qs;
  const int64_t qq = (int64_t)q * (q + 1) / 2;
  std::vector<double> z(q), lz(q), d(p);
  for (int32_t k = 0; k < p; ++k) d[k] = L.b[k] - fixedMean[k];
  for (int32_t s = 0; s < L.subjects; ++s) {
    for (int32_t a = 0; a < q; ++a) z[a] = zrannor(L.stream);
    zmxlr(K.data() + s * qq, z.data(), lz.data(), q, 1);
    double* g = L.b.data() + p + (int64_t)s * q;
    for (int32_t a = 0; a < q; ++a) {
      double t = u[(size_t)s * q + a] + lz[a];
      for (int32_t k = 0; k < p; ++k) t += A[((size_t)s * q + a) * p + k] * d[k];
      g[a] = t;
    }
  }
}

void drawEffects(Loop& L, const std::vector<double>& mean, const std::vector<double>& factor, bool current) {
  if (L.p <= 0) return;
  std::vector<double> z(L.p), lz(L.p);
  for (int32_t i = 0; i < L.p; ++i) z[i] = zrannor(L.stream);
  zmxlr(factor.data(), z.data(), lz.data(), L.p, 1);
  for (int32_t i = 0; i < L.p; ++i) L.b[i] = mean[i] + lz[i];
  const EffectDraw& e = L.eff;
  if (L.bySubject) {
    if (current)
      drawSubjectEffects(L, e.curU, e.curA, e.curK, e.curFixedMean);
    else
      drawSubjectEffects(L, e.u, e.A, e.K, e.fixedMean);
  }
  // The sample of the fixed effects on the scale of the response as read.
  std::vector<double> fixed(L.b.begin(), L.b.begin() + L.p);
  if (L.p > 0) fixed[0] = nrvReportedResponse(L.ctx, fixed[0]);
  if (L.keepDraws) L.lastFixed.assign(fixed.begin(), fixed.begin() + L.pFixed);
  if (L.pWritten > 0) std::memcpy(L.row + L.n, fixed.data(), 8 * (size_t)L.pWritten);
  if (L.rWritten > 0)
    std::memcpy(L.row + L.n + L.pWritten, L.b.data() + L.ctx->nFixedColumns, 8 * (size_t)L.rWritten);
  nrvPostEvaluateQuantities(L.quantities, fixed.data(), L.p, L.row + L.n + L.pWritten + L.rWritten);
}

void countSample(Loop& L) {
  L.S += 1;
  if (!L.run->progress) return;
  if (L.note >= L.run->logNoteEvery) {
    if (L.S >= 9007199254740992.0)
      xpmlog(337, 378, L.S);
    else
      xpmlog(337, 514, (int32_t)L.S);
    L.note = 1;
  } else {
    L.note += 1;
  }
}

// The row's fixed effects after those of the rows before it; the area
// doubles when full (work pool: it lives as long as the BY group).
void keepDraw(Loop& L) {
  NrvContext* ctx = L.ctx;
  const int32_t p = L.pFixed;
  if (ctx->postDrawCount == ctx->postDrawCapacity) {
    const int64_t capacity = ctx->postDrawCapacity > 0 ? 2 * ctx->postDrawCapacity : 256;
    if ((double)capacity * p > 9007199254740992.0 / 8) qorOutOfMemory();
    HKPool* pool = ctx->workPool;
    double* area = static_cast<double*>(pool->ops->allocate(pool, 8 * capacity * p, 0));
    if (!area) qorOutOfMemory();
    if (ctx->postDraws) {
      std::memcpy(area, ctx->postDraws, 8 * (size_t)(ctx->postDrawCount * p));
      pool->ops->free(pool, ctx->postDraws);
    }
    ctx->postDraws = area;
    ctx->postDrawCapacity = capacity;
  }
  std::memcpy(ctx->postDraws + ctx->postDrawCount * p, L.lastFixed.data(), 8 * (size_t)p);
  ctx->postDrawCount++;
}

void writeObservation(Loop& L, const double* th, double logF, double logG, double logRatio) {
  const int32_t n = L.n;
  std::memcpy(L.row, th, 8 * (size_t)n);
  double* tail = L.row + n + L.pWritten + L.rWritten + L.quantities.items.size();
  tail[0] = logF;
  if (L.run->alg == nrvAlgRwChain) {
    tail[1] = L.S;
  } else {
    tail[1] = logG;
    tail[2] = logRatio;
    tail[3] = L.S;
  }
  if (!L.placeOf.empty()) {
    // Each value goes to its variable of the defined layout by name; a
    // variable this group does not have is missing.
    NrvContext* ctx = L.ctx;
    for (int32_t j = 0; j < ctx->sampleVarCount; ++j) ctx->sampleRow[j] = qorMissing();
    for (size_t i = 0; i < L.placeOf.size(); ++i)
      if (L.placeOf[i] >= 0) ctx->sampleRow[L.placeOf[i]] = L.row[i];
  }
  nrvPostWriteRow(L.ctx->samplePut, L.run->out);
  if (L.keepDraws) keepDraw(L);
}

void accRates(Loop& L) {
  NrvTableRec* t = L.ctx->tableRec;
  if (!t || L.run->alg == nrvAlgImportance) return;
  double boundary = L.A > 0 ? L.I / L.A : 0.0;
  double sampling;
  if (L.run->alg == nrvAlgRejection)
    sampling = L.I > 0 ? L.S / L.I : qorMissing();
  else
    sampling = L.S > 0 ? (L.S - L.R) / L.S : qorMissing();
  nrvtsu(t, nullptr, 660, "AccRates", 1);
  nrvtad(t, &boundary, 663, "Boundary");
  nrvtad(t, &sampling, 661, "Sampling");
  nrvtini(t);
  nrvtout(t, "Anvo.Norva.AccRates");
  nrvtput(t);
  nrvtcls(t);
}

void defineSampleDataSet(Loop& L) {
  NrvContext* ctx = L.ctx;
  const int32_t n = L.n, p = L.pWritten;
  const bool rw = L.run->alg == nrvAlgRwChain;
  const int32_t count = n + p + L.rWritten + (int32_t)L.quantities.items.size() + (rw ? 2 : 4);
  std::vector<std::string> names;
  // Names of 8 characters at most.
  for (int32_t i = 0; i < n; ++i) names.push_back(("covp" + std::to_string(i + 1)).substr(0, 8));
  for (int32_t i = 0; i < p; ++i) names.push_back(("beta" + std::to_string(i + 1)).substr(0, 8));
  for (int32_t i = 0; i < L.rWritten; ++i) names.push_back(("gam" + std::to_string(i + 1)).substr(0, 8));
  nrvPostQuantityNames(L.quantities, &names);
  names.emplace_back("logf");
  if (!rw) {
    names.emplace_back("logg");
    names.emplace_back("logratio");
  }
  names.emplace_back("sample");
  L.row = ctx->sampleRow;
  L.placeOf.clear();
  if (ctx->sampleDefined) {
    // The data set is defined once per step: a later BY group with another
    // layout (other levels, so other columns) is written through its names.
    bool same = count == ctx->sampleVarCount;
    for (int32_t i = 0; same && i < count; ++i) same = names[i] == ctx->sampleNames + 9 * i;
    if (same) return;
    L.ownRow.assign(count, 0.0);
    L.row = L.ownRow.data();
    L.placeOf.assign(count, -1);
    for (int32_t i = 0; i < count; ++i)
      for (int32_t j = 0; j < ctx->sampleVarCount; ++j)
        if (names[i] == ctx->sampleNames + 9 * j) L.placeOf[i] = j;
    return;
  }
  ctx->sampleRow = static_cast<double*>(nrvStepTemp(ctx, 8 * (int64_t)count, 0x3006));
  ctx->sampleNames = static_cast<char*>(nrvStepTemp(ctx, 9 * (int64_t)count, 0x3006));
  ctx->sampleVarCount = count;
  std::vector<const char*> ptr;
  for (int32_t i = 0; i < count; ++i) {
    std::memset(ctx->sampleNames + 9 * i, 0, 9);
    std::memcpy(ctx->sampleNames + 9 * i, names[i].c_str(), std::min<size_t>(names[i].size(), 8));
    ptr.push_back(ctx->sampleNames + 9 * i);
  }
  ctx->samplePut = nrvPostDefineOutput(ctx, L.run->out, count, ptr.data(), ctx->sampleRow);
  ctx->sampleDefined = 1;
  L.row = ctx->sampleRow;
}

}  // namespace

void nrvPostSample(NrvPostRun* run) {
  NrvPostWork* w = &run->w;
  NrvContext* ctx = w->ctx;
  ctx->postDraws = nullptr;
  ctx->postDrawCount = ctx->postDrawCapacity = 0;
  ctx->postDrawWidth = 0;
  if (!run->out) {
    xpmlog(337, 670);
    return;
  }
  Loop L;
  // The evaluations stop copying crossproducts into L however the loop ends.
  struct CrossCopyOff {
    NrvContext* c;
    ~CrossCopyOff() { c->postSubjectCross = nullptr; }
  } crossCopyOff{ctx};
  L.run = run;
  L.w = w;
  L.ctx = ctx;
  L.stream = reinterpret_cast<uint64_t*>(&ctx->priorSeed);
  L.n = run->n;
  // The fixed effects are drawn when they are written or when a test,
  // estimate or LS-mean of the model is evaluated at them.
  const int32_t p = ctx->xpxV || ctx->solutionCov ? ctx->nFixedColumns : 0;
  if (p > 0) nrvPostCollectQuantities(ctx, p, &L.quantities);
  L.pWritten = ctx->printSolution || run->mdata ? p : 0;
  // With the post-fit service bound (a STORE or a post-fit statement) the
  // sample goes to it: the fixed effects are drawn, as under SOLUTION.
  L.keepDraws = ctx->oskContext != nullptr && p > 0;
  L.pFixed = p;
  if (L.keepDraws) ctx->postDrawWidth = p;
  L.p = L.pWritten > 0 || !L.quantities.items.empty() || L.keepDraws ? p : 0;
  // The random effects with them, where the equations allow it: when they
  // are written, or an estimate or contrast has a random part.
  bool randomPart = false;
  for (const NrvPostQuantity& x : L.quantities.items) randomPart = randomPart || x.cols > p;
  if (p > 0 && (ctx->printRandomSolution || randomPart) && randomEffectsDrawable(L)) {
    L.rDrawn = ctx->nColsZ;
    L.rWritten = ctx->printRandomSolution ? L.rDrawn : 0;
    L.p = p + L.rDrawn;
  } else if (p > 0 && ctx->printRandomSolution && run->n > 1 && subjectEffectsDrawable(L)) {
    // Written only: an estimate's random part spans the columns of one
    // subject's equations, not the effects of every subject.
    L.bySubject = true;
    L.p = p;
    L.rDrawn = L.rWritten = L.subjects * L.qs;
  } else if (p > 0 && ctx->printRandomSolution) {
    // The sample says that it holds no random effects (beside a REPEATED
    // statement, for one), rather than leaving them out unnoticed.
    xpmlog(337, 1472);
  }
  L.b.assign(L.p + (L.bySubject ? L.rDrawn : 0), 0.0);
  defineSampleDataSet(L);
  const int32_t n = L.n;
  L.phi.assign(n, 0.0);
  L.theta.assign(n, 0.0);
  L.curTheta.assign(run->theta0, run->theta0 + n);
  L.curLogF = run->initLogF;
  L.curLogG = run->initLogG;
  L.curLogRatio = run->initLogRatio;
  L.eff.p = L.p;
  L.eff.mean.assign(L.p, 0.0);
  L.eff.factor.assign((size_t)L.p * (L.p + 1) / 2, 0.0);
  ctx->boundOptimizing = 0;
  if (run->progress) xpmlog(337, 532);
  if (run->nSample <= 0) {
    xpmlog(337, 550);
    accRates(L);
    return;
  }
  const bool rejection = run->alg == nrvAlgRejection || run->alg == nrvAlgImportance;
  const bool chain = !rejection;
  const double attemptLimit = 100.0 * run->acceptMin;
  if (!run->startX) run->startX = static_cast<double*>(nrvPostAlloc(ctx, 8 * (int64_t)n));
  while (L.S < run->nSample) {
    L.A += 1;
    if (L.A > attemptLimit && L.I / L.A < run->acceptLow) {
      xpmlog(337, 550);
      break;
    }
    if (!drawBase(L)) {
      L.A -= 1;
      L.S += 1;
      continue;
    }
    if (run->alg == nrvAlgRwChain) {
      std::vector<double> tc(n);
      if (w->identity)
        tc = L.curTheta;
      else
        zmxrr(w->transform, L.curTheta.data(), tc.data(), n, n, 1);
      for (int32_t i = 0; i < n; ++i) L.phi[i] += tc[i];
    }
    std::memcpy(w->point, L.phi.data(), 8 * (size_t)n);
    if (w->identity)
      L.theta = L.phi;
    else
      zmxrr(w->invTransform, L.phi.data(), L.theta.data(), n, n, 1);
    std::memcpy(ctx->theta, L.theta.data(), 8 * (size_t)n);

    const bool outside = outOfBounds(L, L.theta.data());
    bool accept = false, violated = false;
    double logF = 0, logG = 0, logRatio = 0, d = 0;
    if (outside) {
      if (run->alg != nrvAlgRwChain || L.S == 0) continue;
      if (L.I > run->acceptMin && L.S > run->acceptMin && (L.S - L.R) / L.S < run->acceptLow) {
        xpmlog(337, 550);
        break;
      }
      accept = false;
    } else {
      L.I += 1;
      if (L.I > run->acceptMin && L.S > run->acceptMin) {
        const double rate = rejection ? L.S / L.I : (L.S - L.R) / L.S;
        if (rate < run->acceptLow) {
          xpmlog(337, 550);
          break;
        }
      }
      // Rejection sampling with nearly every draw in bounds and almost none
      // accepted never reaches ACCEPTMIN samples: the in-bounds draws count
      // against the attempt limit too.
      if (run->alg == nrvAlgRejection && L.I > attemptLimit && L.S / L.I < run->acceptLow) {
        xpmlog(337, 550);
        break;
      }
      logF = -0.5 * w->posterior(w);
      if (run->alg == nrvAlgRwChain) {
        d = logF - L.curLogF;
      } else {
        logG = Density(w);
        logRatio = logF - logG;
        if (run->alg == nrvAlgRejection) {
          const double u = zlcg31(L.stream);
          if (logRatio - run->logBound < std::log(u)) continue;
          if (logRatio <= run->logBound) accept = true;
          else violated = true;
        } else if (run->alg == nrvAlgImportance) {
          accept = true;
        } else {
          d = logRatio - L.curLogRatio;
        }
      }
    }

    const double* written = L.theta.data();
    bool fromCurrent = false;
    if (chain) {
      if (L.S == 0 && !outside) {
        accept = true;
      } else if (outside) {
        accept = false;
      } else if (d >= 0) {
        accept = true;
      } else {
        const double u = zlcg31(L.stream);
        accept = !(d < std::log(u));
      }
      if (!accept) {
        written = L.curTheta.data();
        logF = L.curLogF;
        logG = L.curLogG;
        logRatio = L.curLogRatio;
        fromCurrent = true;
        L.R += 1;
        L.run_ += 1;
      } else {
        L.curTheta = L.theta;
        L.curLogF = logF;
        L.curLogG = logG;
        L.curLogRatio = logRatio;
        if (L.run_ > L.longest) L.longest = L.run_;
        L.run_ = 0;
      }
    }
    if (!violated) countSample(L);

    // Effects: a repeated chain state draws from the current state's mean
    // and factor, not from equations solved at the rejected proposal.
    if (L.p > 0) {
      if (fromCurrent) {
        drawEffects(L, L.eff.curMean, L.eff.curFactor, true);
      } else {
        solveEffects(L, written);
        if (chain) {
          L.eff.curMean = L.eff.mean;
          L.eff.curFactor = L.eff.factor;
          L.eff.curU = L.eff.u;
          L.eff.curA = L.eff.A;
          L.eff.curK = L.eff.K;
          L.eff.curFixedMean = L.eff.fixedMean;
        }
        drawEffects(L, L.eff.mean, L.eff.factor, false);
      }
    }
    writeObservation(L, written, logF, logG, logRatio);

    if (violated) {
      if (L.S + 1 >= 9007199254740992.0)
        xpmlog(337, 379, L.S + 1);
      else
        xpmlog(337, 540, (int32_t)(L.S + 1));
      if (run->oneChain) {
        run->logBound = run->fuzz + logRatio;
        xpmlog(337, 541);
      } else {
        xpmlog(337, 542);
        std::memcpy(run->startX, L.theta.data(), 8 * (size_t)n);
        run->restarts += 1;
        nrvPostOptimizeBound(run);
        L.A = L.I = L.S = 0;
        L.note = 1;
      }
    }
  }
  if (L.A <= 0) xpmlog(337, 550);
  accRates(L);
}
