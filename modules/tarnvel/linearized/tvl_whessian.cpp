// The W-transform Hessian of the covariance parameters, from each subject's
// stored crossproduct W = C'C of its whitened rows C = R^-1/2 [X Z y] alone.
//
// Whitened by the same R^-1/2, V becomes I + Z*GZ*' with V^-1 = M =
// I - Z*KZ*' (K as the gradient pass forms it), every derivative of V
// becomes alpha I + C E C' (a G-side dG: E = dG at the Z columns; the
// residual scale of R = sigma2 R0 and the quadratic system's R component:
// alpha = 1/sigma2), and r, X L are C times a coefficient vector. Such
// operators act on the span of C as alpha I + E W (m x m, m = p + q + 1),
// their products stay of that form, and the trace of one is alpha n + tr(E W)
// with n the subject's rows. So every term of the Q-transform pass --
// tr(V^-1 V_k V^-1 V_j), r'V^-1 V_k V^-1 V_j V^-1 r, the restricted forms
// and the second derivatives of G -- comes out of m x m products.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_rgv.h"
#include "linearized/tvl_hessian.h"
#include "linearized/tvl_lin_blocks.h"
#include "linearized/tvl_linearized.h"
#include "linearized/tvl_mixed.h"
#include "qor/linalg/vector_kernels.h"
#include "records/tvl_subject_records.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

using tvllin::at;
using tvllin::rowAt;

namespace {

// alpha I + C X C' on the span of C, kept as alpha and Y = X W (m x m);
// Y null is the zero matrix.
struct SpanOp {
  double alpha;
  const double* Y;
};

// out = op v for a coefficient vector v.
void apply(const SpanOp& o, const double* v, double* out, int64_t m) {
  for (int64_t i = 0; i < m; i++) {
    double x = o.alpha * v[i];
    if (o.Y)
      for (int64_t l = 0; l < m; l++) x += o.Y[i * m + l] * v[l];
    out[i] = x;
  }
}

double traceY(const double* Y, int64_t m) {
  double t = 0;
  for (int64_t i = 0; Y && i < m; i++) t += Y[i * m + i];
  return t;
}

// tr(a b) over the whitened space of n rows.
double traceOfProduct(const SpanOp& a, const SpanOp& b, double n, int64_t m) {
  double t = a.alpha * b.alpha * n + a.alpha * traceY(b.Y, m) + b.alpha * traceY(a.Y, m);
  if (a.Y && b.Y)
    for (int64_t i = 0; i < m; i++)
      for (int64_t l = 0; l < m; l++) t += a.Y[i * m + l] * b.Y[l * m + i];
  return t;
}

// out = a b; Y of out gets its own storage. The product of the Y runs row
// by row over the nonzero elements of a's (the rows of the fixed effects and
// the response are zero, and so is much of M for nested class effects) that
// meet a row of b's with a nonzero element (b is mostly a derivative of G,
// whose Y is zero outside its own block's rows). bRows: m doubles of work.
SpanOp product(const SpanOp& a, const SpanOp& b, double* Y, int64_t m, double* bRows) {
  for (int64_t l = 0; a.Y && b.Y && l < m; l++) {
    const double* row = b.Y + l * m;
    int64_t c = 0;
    while (c < m && row[c] == 0) c++;
    bRows[l] = c < m ? 1 : 0;
  }
  for (int64_t i = 0; i < m; i++) {
    double* out = Y + i * m;
    for (int64_t c = 0; c < m; c++)
      out[c] = (a.Y ? b.alpha * a.Y[i * m + c] : 0) + (b.Y ? a.alpha * b.Y[i * m + c] : 0);
    if (!a.Y || !b.Y) continue;
    for (int64_t l = 0; l < m; l++) {
      const double f = a.Y[i * m + l];
      if (f == 0 || bRows[l] == 0) continue;
      // out[c] + f row[c] for every c (the kernel forms the same sums).
      hzvaxpy(out, out, b.Y + l * m, (int32_t)m, f);
    }
  }
  return SpanOp{a.alpha * b.alpha, Y};
}

// u'W v.
double inner(const double* u, const double* W, const double* v, int64_t m) { return tvllin::bilinear(u, W, v, m); }

// Wv = W v, for the forms u'W v of many u with one v: u'(Wv) sums the terms
// of inner in its order.
void timesW(const double* W, const double* v, double* Wv, int64_t m) {
  for (int64_t i = 0; i < m; i++) {
    double row = 0;
    for (int64_t j = 0; j < m; j++) row += W[i * m + j] * v[j];
    Wv[i] = row;
  }
}
double dot(const double* u, const double* Wv, int64_t m) {
  double sum = 0;
  for (int64_t i = 0; i < m; i++) sum += u[i] * Wv[i];
  return sum;
}

// Y = sign E W with E (q x q) at the Z rows and columns of the order-m space.
// Row by row over the nonzero elements of E (a dG is mostly zero).
void embeddedTimesW(const double* E, const double* W, int64_t p, int64_t q, int64_t m, double sign, double* Y) {
  std::memset(Y, 0, 8 * (size_t)(m * m));
  for (int64_t i = 0; i < q; i++) {
    double* out = Y + (p + i) * m;
    for (int64_t l = 0; l < q; l++) {
      const double e = E[i * q + l];
      if (e == 0) continue;
      hzvaxpy(out, out, W + (p + l) * m, (int32_t)m, e);
    }
    if (sign != 1)
      for (int64_t c = 0; c < m; c++) out[c] *= sign;
  }
}

}  // namespace

int32_t tvlWHessian(TvlProcState* s, TvlDerivWork* hw) {
  TvlObjTerms* t = s->objTerms;
  const int64_t p = s->xColumns, q = s->subjectRandomColumns, m = p + q + 1, S = s->subjectCount;
  const int64_t n = tvlHessOrder(s), listed = s->covParmCount + s->plScaleCount, pp = s->fixedXpxLength;
  if (s->plScaleCount > 0) return TVL_LIKE_G_NOT_PD;
  // The G side of the point; a refusal is the Q pass's, except in the
  // quadratic-form system, which has no fallback.
  int16_t factorForm = 0;
  double* factorScratch = nullptr;
  const int32_t prepared = PrepareWObj(s, 0, m, &factorForm, &factorScratch);
  tvlLinFree(s, factorScratch);
  if (prepared != 0 || !s->wtransReady || !s->wtrans)
    return s->unParmMode ? TVL_LIKE_G_NOT_PD_PROFILE : TVL_LIKE_G_NOT_PD;
  // The parameters taken, in list order; the R side may hold only the scale
  // of R (R = sigma2 R0, the records hold R0).
  int32_t* index = reinterpret_cast<int32_t*>(tvlLinTake(s, n + 1));
  TvlCovParm** parm = reinterpret_cast<TvlCovParm**>(tvlLinTake(s, n + 1));
  int32_t taken = tvllin::takenParameters(s, index, parm);
  bool refused = false;
  for (int32_t i = 0; i < taken; i++)
    if (parm[i]->residual && (parm[i]->block || parm[i]->structCode == TVL_COV_SCALE)) refused = true;
  // The quadratic system's last component: R at unit scale.
  if (n > listed) {
    index[taken] = (int32_t)(n - 1);
    parm[taken++] = nullptr;
  }
  if (refused) {
    tvlLinFree(s, parm);
    tvlLinFree(s, index);
    return TVL_LIKE_G_NOT_PD;
  }
  const double sigma2 = s->scaleInR ? (tvlCovLoaders.scale(s, s->distCode), s->curScale ? *s->curScale : 1) : 1;
  // The data as one block with a leading diagonal part: through the blocks.
  if (S == 1) {
    const int32_t lead = tvlWHessianLead(s, hw, taken, index, parm, sigma2);
    if (lead != -1) {
      tvlLinFree(s, parm);
      tvlLinFree(s, index);
      return lead;
    }
  }
  const int64_t qq = q * q, mm = m * m, pairs = (int64_t)taken * (taken + 1) / 2;
  const bool observed = hw->useObservedTerms, reml = hw->useRemlTerms;
  const int64_t total = rowAt(m) + 3 * mm + 3 * qq + qq * taken + pairs + 4 * m + p * m +
                        taken * (2 * mm + 4 * m + 4 * p * m) + n * (pp + p) + taken + pairs;
  tvllin::Arena ar{tvlLinTake(s, total)};
  double* Wp = ar.take(rowAt(m));
  double* W = ar.take(mm);
  double* YM = ar.take(mm);
  double* YE = ar.take(mm);
  double* Lg = ar.take(qq);
  double* K = ar.take(qq);
  double* Kw = ar.take(qq);
  double* dG = ar.take(qq * taken);
  // The second derivatives of the pairs that have one, each in an area of
  // its own (a VC G has none: pairs of q x q zeros were most of the memory).
  static_assert(sizeof(double*) == sizeof(double), "a pointer takes one slot of the arena");
  double** dGG = reinterpret_cast<double**>(ar.take(pairs));
  double* aC = ar.take(m);
  double* Ma = ar.take(m);
  double* work = ar.take(m);
  double* bRows = ar.take(m);
  double* Mxs = ar.take(p * m);
  double* YD = ar.take(taken * mm);
  double* YMD = ar.take(taken * mm);
  double* dMa = ar.take(taken * m);
  double* MdMa = ar.take(taken * m);
  double* dMxs = ar.take(taken * p * m);
  double* MdMxs = ar.take(taken * p * m);
  // W times the right-hand vectors of the forms.
  double* WdMa = ar.take(taken * m);
  double* WMdMa = ar.take(taken * m);
  double* WdMxs = ar.take(taken * p * m);
  double* WMdMxs = ar.take(taken * p * m);
  double* vanishes = ar.take(taken);   // 1: the parameter's dG is zero
  double* hasSecond = ar.take(pairs);  // 1: the pair's second derivative is in dGG
  hw->remlMats = ar.take(n * pp);
  hw->profVecs = ar.take(n * p);
  std::memset(ar.block, 0, 8 * (size_t)total);
  for (double* g : {t->gradLogDet, t->gradQuad, t->gradReml}) std::memset(g, 0, 8 * (size_t)n);
  for (double* h : {t->hessLogDet, t->hessQuad, t->hessReml, t->scaleOuter}) std::memset(h, 0, 8 * (size_t)rowAt(n));

  tvllin::fixedBlockRoot(s);
  const double* L = s->fixedXpx;
  const double* beta = s->fixedXpx + pp;
  if (q > 0) tvllin::gRootDense(s, Lg);
  // First derivatives of G, then the second ones of the pairs of one statement.
  for (int32_t i = 0; i < taken; i++) {
    if (!parm[i] || parm[i]->residual) continue;
    if (s->zeroDerivFlags) s->zeroDerivFlags[parm[i]->ordinal] = 0;
    tvllin::gDerivativeDense(s, parm[i], dG + i * qq);
    vanishes[i] = s->zeroDerivFlags && s->zeroDerivFlags[parm[i]->ordinal] != 0;
  }
  const bool secondTerms = !s->expectedHessian && !s->unParmMode;
  for (int32_t i = 0; secondTerms && i < taken; i++)
    for (int32_t l = i; l < taken; l++) {
      if (!tvllin::gSecondDerivative(s, parm[i], parm[l])) continue;
      const int64_t pair = rowAt(l) + i;
      dGG[pair] = tvlLinTake(s, qq);
      tvllin::gBufferDense(s, tvlStatementBlock(parm[l]->block), dGG[pair]);
      hasSecond[pair] = 1;
    }

  int32_t rc = 0;
  for (int64_t subj = 0; subj < S; subj++) {
    if (tvlrspr(s, 0, Wp, subj, 8 * rowAt(m), 0) != 0) {
      rc = TVL_LIKE_FILE_FAILED;
      break;
    }
    const double rows = (double)s->wtrans->subjectRows[subj];
    if (rows == 0) continue;
    for (int64_t i = 0; i < m; i++)
      for (int64_t c = 0; c < m; c++) W[i * m + c] = Wp[at(i, c)] / sigma2;
    // M = I - Z*KZ*'.
    for (int64_t i = 0; i < q; i++)
      for (int64_t c = 0; c < q; c++) YE[i * q + c] = W[(p + i) * m + p + c];  // Z*'Z*
    if (q > 0 && !tvllin::woodburyK(YE, Lg, q, K, Kw)) {
      rc = 13;
      break;
    }
    embeddedTimesW(K, W, p, q, m, -1, YM);
    const SpanOp M{1, YM};
    // r = C aC, X L = C (L at the X rows).
    for (int64_t i = 0; i < m; i++) aC[i] = i < p ? -beta[i] : (i == m - 1 ? 1 : 0);
    apply(M, aC, Ma, m);
    for (int64_t c = 0; c < p; c++) {
      for (int64_t i = 0; i < m; i++) work[i] = i >= c && i < p ? L[rowAt(i) + c] : 0;
      apply(M, work, Mxs + c * m, m);
    }
    // Each parameter's derivative (R side: R0 whitened, I / sigma2) and its
    // products with M.
    auto D = [&](int32_t i) {
      return !parm[i] || parm[i]->residual ? SpanOp{1 / sigma2, nullptr} : SpanOp{0, YD + i * mm};
    };
    auto MD = [&](int32_t i) { return SpanOp{D(i).alpha, YMD + i * mm}; };
    for (int32_t i = 0; i < taken; i++) {
      if (parm[i] && !parm[i]->residual) embeddedTimesW(dG + i * qq, W, p, q, m, 1, YD + i * mm);
      product(M, D(i), YMD + i * mm, m, bRows);
      apply(D(i), Ma, dMa + i * m, m);
      apply(M, dMa + i * m, MdMa + i * m, m);
      timesW(W, dMa + i * m, WdMa + i * m, m);
      if (observed) timesW(W, MdMa + i * m, WMdMa + i * m, m);
      for (int64_t c = 0; c < p; c++) {
        apply(D(i), Mxs + c * m, dMxs + (i * p + c) * m, m);
        apply(M, dMxs + (i * p + c) * m, MdMxs + (i * p + c) * m, m);
        if (!reml) continue;
        timesW(W, dMxs + (i * p + c) * m, WdMxs + (i * p + c) * m, m);
        timesW(W, MdMxs + (i * p + c) * m, WMdMxs + (i * p + c) * m, m);
      }
    }
    for (int32_t i = 0; i < taken; i++) {
      if (vanishes[i] != 0) continue;
      const int32_t k = index[i];
      t->gradLogDet[k] += traceOfProduct(M, D(i), rows, m);
      t->gradQuad[k] -= dot(Ma, WdMa + i * m, m);
      if (reml)
        for (int64_t x = 0; x < p; x++)
          for (int64_t y = 0; y <= x; y++)
            hw->remlMats[k * pp + rowAt(x) + y] += dot(Mxs + x * m, WdMxs + (i * p + y) * m, m);
      if (observed)
        for (int64_t x = 0; x < p; x++) hw->profVecs[k * p + x] += dot(Mxs + x * m, WdMa + i * m, m);
      for (int32_t l = i; l < taken; l++) {
        const int64_t at2 = rowAt(index[l]) + k;
        t->hessLogDet[at2] -= traceOfProduct(MD(i), MD(l), rows, m);
        if (observed) t->hessQuad[at2] += 2 * dot(dMa + i * m, WMdMa + l * m, m);
        if (reml)
          for (int64_t c = 0; c < p; c++)
            t->hessReml[at2] += 2 * dot(dMxs + (i * p + c) * m, WMdMxs + (l * p + c) * m, m);
        const int64_t pair = rowAt(l) + i;
        if (hasSecond[pair] == 0) continue;
        embeddedTimesW(dGG[pair], W, p, q, m, 1, YE);
        const SpanOp E{0, YE};
        t->hessLogDet[at2] += traceOfProduct(M, E, rows, m);
        if (observed) {
          apply(E, Ma, work, m);
          t->hessQuad[at2] -= inner(Ma, W, work, m);
        }
        if (reml)
          for (int64_t c = 0; c < p; c++) {
            apply(E, Mxs + c * m, work, m);
            t->hessReml[at2] -= inner(Mxs + c * m, W, work, m);
          }
      }
    }
  }
  if (rc == 0) FinishHessian(s, hw);
  hw->remlMats = hw->profVecs = nullptr;
  for (int64_t k = 0; k < pairs; k++) tvlLinFree(s, dGG[k]);
  tvlLinFree(s, ar.block);
  tvlLinFree(s, parm);
  tvlLinFree(s, index);
  return rc;
}
