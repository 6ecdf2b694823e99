// Subject-wise derivatives of the objective: per block the whitened
// derivative blocks T_k = L^-1 D_k L^-T give the trace, quadratic and
// restricted-likelihood parts of the gradient and of the Hessian.
#include <cmath>
#include <cstring>

#include "covariance/nrv_rblock.h"
#include "covariance/nrv_vmatrix.h"
#include "likelihood/nrv_dense_ops.h"
#include "likelihood/nrv_kr_subject.h"
#include "likelihood/nrv_lik_util.h"
#include "likelihood/nrv_likelihood.h"
#include "likelihood/nrv_subject_mode.h"
#include "likelihood/nrv_woodbury.h"
#include "tables/nrv_listings.h"
#include "qor/linalg/factorizations.h"
#include "qor/services.h"
#include "state/nrv_context.h"

namespace {

bool held(const NrvContext* ctx, int32_t k) { return ctx->holdPresent && ctx->parmHeld && ctx->parmHeld[k]; }

// With unstructObsIndex the derivative in the UN element (i, j) is the
// symmetric unit matrix at the block positions of levels i and j. A block
// that lacks either level has no such element: the derivative is zero there.
bool unitDerivative(NrvContext* ctx, int32_t k, int32_t b0, int32_t n, double* out) {
  const NrvCovStruct* cs = &ctx->covStructs[0];
  int32_t rel = k - cs->parmOffset;
  if (rel < 0 || rel >= cs->nParms) return false;
  int32_t i = 0;
  while ((i + 1) * (i + 2) / 2 <= rel) ++i;
  int32_t j = rel - i * (i + 1) / 2;
  int32_t a = -1, e = -1;
  for (int32_t r = 0; r < n; ++r) {
    if (!cs->obsPresent[b0 + r]) continue;
    if (cs->obsIndex[b0 + r] == i) a = r;
    if (cs->obsIndex[b0 + r] == j) e = r;
  }
  if (a < 0 || e < 0) return false;
  std::memset(out, 0, sizeof(double) * ((int64_t)n * (n + 1) / 2));
  int32_t hi = a > e ? a : e, lo = a > e ? e : a;
  out[(int64_t)hi * (hi + 1) / 2 + lo] = 1.0;
  return true;
}

// out (n x p) = X Lc for Lc packed lower p x p.
void timesLowerRight(const double* X, const double* Lc, int32_t n, int32_t p, double* out) {
  for (int32_t i = 0; i < n; ++i) {
    const double* x = X + (int64_t)i * p;
    double* o = out + (int64_t)i * p;
    for (int32_t j = 0; j < p; ++j) {
      double t = 0.0;
      for (int32_t k = j; k < p; ++k) t += x[k] * Lc[(int64_t)k * (k + 1) / 2 + j];
      o[j] = t;
    }
  }
}

// y = T x for an n x n square.
void squareApply(const double* T, const double* x, int32_t n, int32_t stride, double* y) {
  for (int32_t i = 0; i < n; ++i) {
    double t = 0.0;
    for (int32_t k = 0; k < n; ++k) t += T[(int64_t)i * n + k] * x[(int64_t)k * stride];
    y[i] = t;
  }
}

// y = L' x for L packed lower n x n, x and y with strides.
void lowerTransposeApply(const double* L, const double* x, int32_t n, int32_t sx, double* y, int32_t sy) {
  for (int32_t i = 0; i < n; ++i) {
    double t = 0.0;
    for (int32_t k = i; k < n; ++k) t += L[(int64_t)k * (k + 1) / 2 + i] * x[(int64_t)k * sx];
    y[(int64_t)i * sy] = t;
  }
}

// What the second derivatives of a block are contracted with: with
// V^-1 = L^-T L^-1, tr(T2) = tr(V^-1 D2), wY' T2 wY = a' D2 a for
// a = L^-T wY, and wX_j' T2 wX_j = b_j' D2 b_j for B = L^-T wX. A D2 is then
// taken in as many operations as it has entries, where the sandwich L^-1 D2
// L^-T costs n^3 for every pair of parameters.
struct SecondContraction {
  double* vinv;  // n x n
  double* a;     // n
  double* b;     // n x p, by rows
  double* tkx;   // per parameter, T_k wX by columns (n each)
  double* fg;    // per parameter, f and g of a T_k = f g' + g f' - c f f' (2n each)
  double* lowC;  // per parameter, c of that form; NaN where T_k has no such form
  double* vals;  // entries of a sparse D2
  int32_t* rows;
  int32_t* cols;
  bool ready;
};

void prepareContraction(SecondContraction* sc, const double* Linv, const double* wY, const double* wX, int32_t n,
                        int32_t p) {
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      double t = 0.0;
      for (int32_t k = i; k < n; ++k) t += Linv[(int64_t)k * (k + 1) / 2 + i] * Linv[(int64_t)k * (k + 1) / 2 + j];
      sc->vinv[(int64_t)i * n + j] = sc->vinv[(int64_t)j * n + i] = t;
    }
  lowerTransposeApply(Linv, wY, n, 1, sc->a, 1);
  for (int32_t j = 0; j < p; ++j) lowerTransposeApply(Linv, wX + j, n, p, sc->b + j, p);
  sc->ready = true;
}

// Adds entry (i, j), i >= j, of a symmetric D2 (counted twice off the diagonal).
inline void contractEntry(const SecondContraction* sc, int32_t i, int32_t j, double d, int32_t n, int32_t p,
                          double* tr, double* quad, double* reml) {
  const double f = i == j ? d : 2.0 * d;
  *tr += f * sc->vinv[(int64_t)i * n + j];
  *quad += f * sc->a[i] * sc->a[j];
  const double* bi = sc->b + (int64_t)i * p;
  const double* bj = sc->b + (int64_t)j * p;
  double t = 0.0;
  for (int32_t c = 0; c < p; ++c) t += bi[c] * bj[c];
  *reml += f * t;
}

// tr(T_k T_l) for two whitened derivatives of the form f g' + g f' - c f f':
// with tr(x y' z w') = (y.z)(w.x), from the four inner products of f and g.
double lowRankTrace(const double* fk, const double* gk, double ck, const double* fl, const double* gl, double cl,
                    int32_t n) {
  const double* xk[3] = {fk, gk, fk};
  const double* yk[3] = {gk, fk, fk};
  const double ak[3] = {1.0, 1.0, -ck};
  const double* xl[3] = {fl, gl, fl};
  const double* yl[3] = {gl, fl, fl};
  const double al[3] = {1.0, 1.0, -cl};
  double dot[2][2];  // dot[a][b]: a, b = 0 for f, 1 for g
  const double* vk[2] = {fk, gk};
  const double* vl[2] = {fl, gl};
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b) {
      double t = 0.0;
      for (int32_t i = 0; i < n; ++i) t += vk[a][i] * vl[b][i];
      dot[a][b] = t;
    }
  auto which = [](const double* v, const double* f) { return v == f ? 0 : 1; };
  double t = 0.0;
  for (int s = 0; s < 3; ++s)
    for (int u = 0; u < 3; ++u)
      t += ak[s] * al[u] * dot[which(yk[s], fk)][which(xl[u], fl)] * dot[which(xk[s], fk)][which(yl[u], fl)];
  return t;
}

// y = (f g' + g f' - c f f') x for x with the given stride.
void lowRankApply(const double* f, const double* g, double c, const double* x, int32_t n, int32_t stride, double* y) {
  double fx = 0.0, gx = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    fx += f[i] * x[(int64_t)i * stride];
    gx += g[i] * x[(int64_t)i * stride];
  }
  for (int32_t i = 0; i < n; ++i) y[i] = f[i] * gx + g[i] * fx - c * f[i] * fx;
}

// tr(T (f g' + g f' - c f f')) = 2 f'T g - c f'T f for a symmetric square T.
double mixedTrace(const double* T, const double* f, const double* g, double c, int32_t n) {
  double fg = 0.0, ff = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    if (f[i] == 0.0) continue;
    const double* t = T + (int64_t)i * n;
    double tg = 0.0, tf = 0.0;
    for (int32_t j = 0; j < n; ++j) {
      tg += t[j] * g[j];
      tf += t[j] * f[j];
    }
    fg += f[i] * tg;
    ff += f[i] * tf;
  }
  return 2.0 * fg - c * ff;
}

// tr(A B) for symmetric n x n squares, by rows of both.
double symmetricTraceOfProduct(const double* A, const double* B, int64_t nn) {
  double t = 0.0;
  for (int64_t e = 0; e < nn; ++e) t += A[e] * B[e];
  return t;
}

}  // namespace

extern "C" int32_t nrvqd(NrvContext* ctx) {
  const int32_t p = ctx->nFixedColumns, q = ctx->nColsZ, c = ctx->nCovParms;
  const bool rSide = nrvSubjectRSideMode(ctx);
  const bool woodbury = rSide && ctx->fitForm == 2;
  const bool reml = ctx->remlTerm || ctx->noFixedXpx || ctx->scoringSign;
  const bool resid = !(ctx->givenResiduals && (!ctx->bdata || rSide));
  const bool quadPairs = !ctx->fisherScoring && !ctx->mivque0Pending;
  const bool cross = !ctx->noFixedXpx && ctx->needHessian && quadPairs && resid;
  const int64_t hs = ctx->hessSize;
  if (ctx->iterNotes && ctx->currentSubject == 0) xpmlog(337, 355, ctx->iteration);
  if (ctx->qDetail) xpslog("Derivatives for Subject %d\n", ctx->currentSubject);
  if (!ctx->qWorkAllocated) nrvSubjectWork(ctx);
  const bool passStart = ctx->currentSubject == 0;
  if (passStart && !woodbury) {
    std::memset(ctx->gradTrace, 0, sizeof(double) * c);
    std::memset(ctx->gradQuad, 0, sizeof(double) * c);
    std::memset(ctx->hessTrace, 0, sizeof(double) * hs);
    std::memset(ctx->hessQuad, 0, sizeof(double) * hs);
    std::memset(ctx->hess2add, 0, sizeof(double) * hs);
    std::memset(ctx->derivResidX, 0, sizeof(double) * c * p);
    if (reml) {
      std::memset(ctx->gradReml, 0, sizeof(double) * c);
      std::memset(ctx->hessReml, 0, sizeof(double) * hs);
      std::memset(ctx->derivXpx, 0, sizeof(double) * c * ctx->xpxYRow);
    }
    ctx->xCacheRows = 0;
    ctx->rCacheSize = 0;
    nrvFactorXpxRoot(ctx, ctx->wXWork);
  }
  if (woodbury && (passStart || ctx->mmePerSubject)) nrvWoodburyStart(ctx);

  NrvLikWork w = nrvLikWorkLayout(ctx);
  // The contraction serves every second derivative but the Woodbury form's,
  // which needs the whitened squares themselves.
  SecondContraction sc{};
  double* scWork = nullptr;
  if (ctx->needHessian && !woodbury) {
    const double m = ctx->maxObsPerSubject > ctx->nObsLoaded ? ctx->maxObsPerSubject : ctx->nObsLoaded;
    scWork = nrvWorkDoubles(ctx, m * m + m + m * p + (double)c * m * p + 3.0 * m + (double)c * (2.0 * m + 1.0));
    sc.vinv = scWork;
    sc.a = sc.vinv + (int64_t)(m * m);
    sc.b = sc.a + (int64_t)m;
    sc.tkx = sc.b + (int64_t)(m * p);
    sc.vals = sc.tkx + (int64_t)((double)c * m * p);
    sc.rows = reinterpret_cast<int32_t*>(sc.vals + (int64_t)(2.0 * m));
    sc.cols = sc.rows + (int64_t)m;
    sc.fg = sc.vals + (int64_t)(3.0 * m);
    sc.lowC = sc.fg + (int64_t)((double)c * 2.0 * m);
  }
  const int32_t blocks = rSide ? ctx->nBlocks : 1;
  const double* X = ctx->xRows;
  const double* Y = ctx->yValues;
  const double* Z = ctx->zRows;
  const double* GR = ctx->subjGivenResid;
  const double* Wt = ctx->weights;
  const bool rootWeights = ctx->unstructObsIndex && ctx->haveWeight && ctx->weightMode != 1 && Wt;
  int32_t b0 = 0;
  for (int32_t b = 0; b < blocks; ++b) {
    const int32_t n = rSide ? ctx->blockUsedCounts[b] : ctx->nObsLoaded;
    if (n == 0) continue;
    nrvPackedCount((double)n);
    const int64_t nn = (int64_t)n * n;
    ctx->curBlock = rSide ? b : 0;
    if (rSide)
      nrvr(ctx);
    else
      nrvvmat(ctx);
    double* Linv = ctx->blockV;
    nrvFactorPacked(ctx, Linv, n, ctx->blockDiag);
    zinvlo(Linv, n, ctx->blockDiag, ctx->singcholTol);

    // Residuals and their whitened forms.
    double* r = ctx->subjResid + b0;
    for (int32_t i = 0; i < n; ++i) {
      double t;
      if (ctx->givenResiduals && GR) {
        t = GR[i];
      } else {
        t = Y[i];
        for (int32_t j = 0; j < p; ++j) t -= X[(int64_t)i * p + j] * ctx->fixedSolution[j];
      }
      r[i] = t;
    }
    double* rw = w.squareC;  // the weighted residual and X rows, when weights apply
    double* xw = ctx->wXWork;
    const double* rUse = r;
    const double* xUse = X;
    if (rootWeights) {
      for (int32_t i = 0; i < n; ++i) {
        double s = std::sqrt(Wt[b0 + i]);
        rw[i] = s * r[i];
        for (int32_t j = 0; j < p; ++j) xw[(int64_t)i * p + j] = s * X[(int64_t)i * p + j];
      }
      rUse = rw;
      xUse = xw;
    }
    double* wY = ctx->wY;
    double* wX = ctx->wX;
    nrvLowerTimes(Linv, rUse, n, 1, wY);
    if (ctx->qDetail) nrvpvd("rres", wY, n);
    // wX = L^-1 X Lc: the product with Lc goes through squareA.
    timesLowerRight(xUse, ctx->xpxRoot, n, p, w.squareA);
    nrvLowerTimes(Linv, w.squareA, n, p, wX);
    if (woodbury) nrvLowerTimes(Linv, Z, n, q, ctx->wZ);

    double* formed = w.flags;
    for (int32_t k = 0; k < c; ++k) {
      formed[k] = 0.0;
      if (held(ctx, k)) continue;
      if (rSide && !ctx->parmSide[k]) continue;
      double* D = w.deriv;
      // A derivative confined to one row is taken as that row's column.
      const int32_t row = rSide && !ctx->unstructObsIndex && n >= 3 ? nrvrdRow(ctx, k) : -1;
      bool have;
      if (row >= 0)
        have = nrvrdColumn(ctx, k, row, w.squareA);
      else
        have = ctx->unstructObsIndex ? unitDerivative(ctx, k, b0, n, D) : nrvSubjectDeriv(ctx, rSide, k, D, n);
      if (!have) continue;
      double* Tk = w.slots + (int64_t)k * nn;
      // With the row form, T_k is used through f and g alone and not formed
      // (the Woodbury form needs the square).
      bool lowForm = false;
      double* f = nullptr;
      double* g = nullptr;
      double ur = 0.0;
      if (row >= 0) {
        // D = u e_r' + e_r u' - u_r e_r e_r' for its column u at row r:
        // L^-1 D L^-T = f g' + g f' - u_r f f' with f = L^-1 e_r, g = L^-1 u.
        double* u = w.squareA;
        f = scWork ? sc.fg + (int64_t)k * 2 * n : u + n;
        g = f + n;
        for (int32_t i = 0; i < n; ++i) {
          f[i] = i >= row ? Linv[(int64_t)i * (i + 1) / 2 + row] : 0.0;
          const double* li = Linv + (int64_t)i * (i + 1) / 2;
          double t = 0.0;
          for (int32_t j = 0; j <= i; ++j) t += li[j] * u[j];
          g[i] = t;
        }
        ur = u[row];
        lowForm = !woodbury && !std::isnan(ur);
        if (scWork) sc.lowC[k] = lowForm ? ur : std::nan("");
        if (!lowForm)
          for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j < n; ++j) Tk[(int64_t)i * n + j] = f[i] * g[j] + g[i] * f[j] - ur * f[i] * f[j];
      } else {
        if (scWork) sc.lowC[k] = std::nan("");
        nrvSandwich(Linv, D, n, w.squareA);
        nrvUnpackSquare(D, n, Tk);
      }
      formed[k] = 1.0;
      double tr = 0.0;
      if (lowForm)
        for (int32_t i = 0; i < n; ++i) tr += 2.0 * f[i] * g[i] - ur * f[i] * f[i];
      else
        for (int32_t i = 0; i < n; ++i) tr += Tk[(int64_t)i * n + i];
      ctx->gradTrace[k] += tr;
      double* TkY = ctx->wDerivResid + (int64_t)k * ctx->maxObsPerSubject;
      if (lowForm)
        lowRankApply(f, g, ur, wY, n, 1, TkY);
      else
        squareApply(Tk, wY, n, 1, TkY);
      double quad = 0.0;
      for (int32_t i = 0; i < n; ++i) quad += wY[i] * TkY[i];
      if (resid) ctx->gradQuad[k] -= quad;
      if (cross)
        for (int32_t j = 0; j < p; ++j) {
          double t = 0.0;
          for (int32_t i = 0; i < n; ++i) t += TkY[i] * wX[(int64_t)i * p + j];
          ctx->derivResidX[(int64_t)k * p + j] += t;
        }
      double* tkx = scWork ? sc.tkx + (int64_t)k * n * p : nullptr;
      if (reml && lowForm) {
        // X' T_k X from the columns T_k wX_j.
        double* tx = tkx ? tkx : w.squareB;
        for (int32_t j = 0; j < p; ++j) lowRankApply(f, g, ur, wX + j, n, p, tx + (int64_t)j * n);
        double* out = ctx->derivXpx + (int64_t)k * ctx->xpxYRow;
        for (int32_t a = 0; a < p; ++a)
          for (int32_t b = 0; b <= a; ++b) {
            double t = 0.0;
            for (int32_t i = 0; i < n; ++i) t += wX[(int64_t)i * p + a] * tx[(int64_t)b * n + i];
            out[(int64_t)a * (a + 1) / 2 + b] += t;
          }
      } else if (reml) {
        nrvAddCongruence(wX, n, p, Tk, ctx->derivXpx + (int64_t)k * ctx->xpxYRow, 1.0, w.squareB);
        if (tkx)
          for (int32_t j = 0; j < p; ++j) squareApply(Tk, wX + j, n, p, tkx + (int64_t)j * n);
      }
      if (woodbury) nrvWoodburyPieces(ctx, k, Tk, n);
      if (!ctx->needHessian) continue;
      for (int32_t l = 0; l <= k; ++l) {
        if (formed[l] == 0.0) continue;
        const int64_t at = (int64_t)k * (k + 1) / 2 + l;
        const double* Tl = w.slots + (int64_t)l * nn;
        const double* TlY = ctx->wDerivResid + (int64_t)l * ctx->maxObsPerSubject;
        if (!scWork) {
          ctx->hessTrace[at] -= nrvTraceOfProduct(Tk, Tl, n);
        } else if (!std::isnan(sc.lowC[k]) && !std::isnan(sc.lowC[l])) {
          const double* fk = sc.fg + (int64_t)k * 2 * n;
          const double* fl = sc.fg + (int64_t)l * 2 * n;
          ctx->hessTrace[at] -= lowRankTrace(fk, fk + n, sc.lowC[k], fl, fl + n, sc.lowC[l], n);
        } else if (!std::isnan(sc.lowC[k]) || !std::isnan(sc.lowC[l])) {
          const bool kLow = !std::isnan(sc.lowC[k]);
          const int32_t lo = kLow ? k : l;
          const double* fo = sc.fg + (int64_t)lo * 2 * n;
          ctx->hessTrace[at] -= mixedTrace(kLow ? Tl : Tk, fo, fo + n, sc.lowC[lo], n);
        } else {
          ctx->hessTrace[at] -= symmetricTraceOfProduct(Tk, Tl, nn);
        }
        if (quadPairs && resid) {
          double t = 0.0;
          for (int32_t i = 0; i < n; ++i) t += TkY[i] * TlY[i];
          ctx->hessQuad[at] += 2.0 * t;
        }
        if (reml) {
          double t = 0.0;
          if (tkx) {
            const double* tlx = sc.tkx + (int64_t)l * n * p;
            for (int64_t e = 0; e < (int64_t)n * p; ++e) t += tkx[e] * tlx[e];
          } else {
            double* u = w.squareB;
            double* v = w.squareB + n;
            for (int32_t j = 0; j < p; ++j) {
              squareApply(Tk, wX + j, n, p, u);
              squareApply(Tl, wX + j, n, p, v);
              for (int32_t i = 0; i < n; ++i) t += u[i] * v[i];
            }
          }
          ctx->hessReml[at] += 2.0 * t;
        }
        if (woodbury) nrvWoodburyPairs(ctx, k, l, Tk, Tl, n);
        bool bothR = ctx->parmSide[k] && ctx->parmSide[l];
        bool bothG = !ctx->parmSide[k] && !ctx->parmSide[l];
        if (ctx->unstructObsIndex) continue;  // UN elements are linear
        if ((ctx->rNonlinear && bothR) || (!rSide && ctx->gNonlinear && bothG)) {
          // The second derivative is assembled in squareA (nrvSubjectDeriv2
          // keeps the block scratch for itself).
          double* out = w.squareA;
          if (scWork) {
            int64_t ne = rSide && bothR ? nrvrddRows(ctx, k, l, sc.rows, sc.cols, sc.vals) : -1;
            if (ne == 0) continue;
            if (ne < 0 && !nrvSubjectDeriv2(ctx, rSide, k, l, out, n)) continue;
            if (!sc.ready) prepareContraction(&sc, Linv, wY, wX, n, p);
            double tr2 = 0.0, quad2 = 0.0, reml2 = 0.0;
            if (ne > 0) {
              for (int64_t e = 0; e < ne; ++e)
                contractEntry(&sc, sc.rows[e], sc.cols[e], sc.vals[e], n, p, &tr2, &quad2, &reml2);
            } else {
              for (int32_t i = 0; i < n; ++i)
                for (int32_t j = 0; j <= i; ++j) {
                  const double d = out[(int64_t)i * (i + 1) / 2 + j];
                  if (d != 0.0) contractEntry(&sc, i, j, d, n, p, &tr2, &quad2, &reml2);
                }
            }
            ctx->hessTrace[at] += tr2;
            if (quadPairs && resid) ctx->hessQuad[at] -= quad2;
            if (reml) ctx->hessReml[at] -= reml2;
            continue;
          }
          if (!nrvSubjectDeriv2(ctx, rSide, k, l, out, n)) continue;
          nrvSandwich(Linv, out, n, w.squareB);
          double* T2 = w.squareB;
          nrvUnpackSquare(out, n, T2);
          double tr2 = 0.0;
          for (int32_t i = 0; i < n; ++i) tr2 += T2[(int64_t)i * n + i];
          ctx->hessTrace[at] += tr2;
          double* u = w.squareA;
          squareApply(T2, wY, n, 1, u);
          if (quadPairs && resid) {
            double t = 0.0;
            for (int32_t i = 0; i < n; ++i) t += wY[i] * u[i];
            ctx->hessQuad[at] -= t;
          }
          if (reml) {
            double t = 0.0;
            for (int32_t j = 0; j < p; ++j) {
              squareApply(T2, wX + j, n, p, u);
              for (int32_t i = 0; i < n; ++i) t += wX[(int64_t)i * p + j] * u[i];
            }
            ctx->hessReml[at] -= t;
          }
          if (woodbury) nrvWoodburySecond(ctx, k, l, T2, n);
        }
      }
    }
    sc.ready = false;
    X += (int64_t)n * p;
    Y += n;
    Z += (int64_t)n * q;
    if (GR) GR += n;
    b0 += n;
  }

  if (scWork) nrvWorkRelease(ctx, &scWork);
  if (ctx->currentSubject >= ctx->nSubjects - 1 && !woodbury) nrvFinishDerivatives(ctx, cross, reml);
  return 0;
}

void nrvFinishDerivatives(NrvContext* ctx, bool cross, bool reml) {
  const int32_t p = ctx->nFixedColumns, c = ctx->nCovParms;
  if (cross) {
    for (int32_t k = 0; k < c; ++k)
      for (int32_t l = 0; l <= k; ++l) {
        double t = 0.0;
        for (int32_t j = 0; j < p; ++j) t += ctx->derivResidX[(int64_t)k * p + j] * ctx->derivResidX[(int64_t)l * p + j];
        ctx->hess2add[(int64_t)k * (k + 1) / 2 + l] += t;
      }
    if (ctx->printDerivatives) nrvpsym("hess2add", ctx->hess2add, c);
    for (int64_t i = 0; i < ctx->hessSize; ++i) ctx->hessQuad[i] -= 2.0 * ctx->hess2add[i];
  }
  if (!reml) return;
  const int64_t e = ctx->xpxYRow;
  for (int32_t k = 0; k < c; ++k) {
    const double* A = ctx->derivXpx + (int64_t)k * e;
    if (ctx->needGradient) {
      double t = 0.0;
      for (int32_t i = 0; i < p; ++i) t += A[(int64_t)i * (i + 3) / 2];
      ctx->gradReml[k] -= t;
    }
    if (!ctx->needHessian) continue;
    for (int32_t l = 0; l <= k; ++l) {
      const double* B = ctx->derivXpx + (int64_t)l * e;
      // tr(A B) of two packed symmetric matrices.
      double t = 0.0;
      for (int32_t i = 0; i < p; ++i)
        for (int32_t j = 0; j <= i; ++j) {
          double v = A[(int64_t)i * (i + 1) / 2 + j] * B[(int64_t)i * (i + 1) / 2 + j];
          t += i == j ? v : 2.0 * v;
        }
      ctx->hessReml[(int64_t)k * (k + 1) / 2 + l] -= t;
    }
  }
}
