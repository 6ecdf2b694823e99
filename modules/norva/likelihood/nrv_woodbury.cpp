/*
 * Carries the R-side derivatives of the marginal likelihood through the mixed model equations, so
 * that V^-1 enters only through q x q matrices. nrvWoodburyStart must run first: it brings zVy and
 * zVx into the form the rest reads and clears the slots. nrvWoodburyPieces then sums u_k, Q_k and
 * X_k over the blocks, while nrvWoodburyPairs and nrvWoodburySecond add to the Hessian at once.
 * nrvqwd joins the finished sums with M and closes the pass at the last subject. These routines
 * share likQWork as scratch, so nothing in it outlives a call.
 */
#include "likelihood/nrv_woodbury.h"

#include <cstring>

#include "covariance/nrv_gderiv.h"
#include "likelihood/nrv_lik_util.h"
#include "likelihood/nrv_likelihood.h"
#include "tables/nrv_listings.h"
#include "qor/services.h"
#include "state/nrv_context.h"

namespace {

bool held(const NrvContext* ctx, int32_t k) { return ctx->holdPresent && ctx->parmHeld && ctx->parmHeld[k]; }

// Slot of R-side parameter k among the R-side parameters that are not held.
int32_t slotOf(const NrvContext* ctx, int32_t k) {
  // Held and G-side parameters take no slot: with parmSide {0,1,1,1} and parameter 1 held, k = 2
  // gets slot 0 and k = 3 slot 1. k itself is not tested, so a held k would get the slot of the
  // next free parameter.
  int32_t s = 0;
  for (int32_t j = 0; j < k; ++j)
    if (ctx->parmSide[j] && !held(ctx, j)) ++s;
  return s;
}

inline double sym(const double* S, int32_t i, int32_t j) {
  // The rows of the lower triangle lie one after another: (2,1) and (1,2) both read element 2*3/2
  // + 1 = 4.
  return i >= j ? S[(int64_t)i * (i + 1) / 2 + j] : S[(int64_t)j * (j + 1) / 2 + i];
}

// Full q x q of a packed matrix.
void full(const double* S, int32_t q, double* F) {
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j < q; ++j) F[(int64_t)i * q + j] = sym(S, i, j);
}

// y = F x (q x q full).
void apply(const double* F, const double* x, int32_t q, double* y) {
  // y must not overlap x, which is read again for each row after y[i] is written.
  for (int32_t i = 0; i < q; ++i) {
    double t = 0.0;
    for (int32_t j = 0; j < q; ++j) t += F[(int64_t)i * q + j] * x[j];
    y[i] = t;
  }
}

double dot(const double* a, const double* b, int32_t n) {
  double t = 0.0;
  for (int32_t i = 0; i < n; ++i) t += a[i] * b[i];
  return t;
}

// C = A B (q x q full).
void mult(const double* A, const double* B, int32_t q, double* C) {
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j < q; ++j) {
      double t = 0.0;
      for (int32_t k = 0; k < q; ++k) t += A[(int64_t)i * q + k] * B[(int64_t)k * q + j];
      C[(int64_t)i * q + j] = t;
    }
}

// dG of parameter l as a full q x q.
void gDerivFull(NrvContext* ctx, int32_t l, double* F) {
  const int32_t q = ctx->nColsZ;
  nrvgd(ctx, l, ctx->gDeriv);
  // gDeriv is read as q diagonal values when G is diagonal and as the packed lower triangle
  // otherwise.
  if (ctx->gDiagonal) {
    std::memset(F, 0, sizeof(double) * q * q);
    for (int32_t i = 0; i < q; ++i) F[(int64_t)i * q + i] = ctx->gDeriv[i];
  } else {
    full(ctx->gDeriv, q, F);
  }
}

// out (n x q) = T wZ.
void timesZ(const double* T, const double* wZ, int32_t n, int32_t q, double* out) {
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < q; ++j) {
      double t = 0.0;
      for (int32_t k = 0; k < n; ++k) t += T[(int64_t)i * n + k] * wZ[(int64_t)k * q + j];
      out[(int64_t)i * q + j] = t;
    }
}

// The q-dimensional work of the pass: five q x q squares and vectors.
struct QWork {
  double *a, *b, *c, *d, *e, *v1, *v2, *v3, *v4, *f1, *f2, *f3;
};
QWork qwork(NrvContext* ctx) {
  const int64_t q = ctx->nColsZ, p = ctx->nFixedColumns, m = ctx->maxObsPerSubject;
  // Each square has room for a q x q, p x q or n x q matrix, with n up to maxObsPerSubject. For q
  // = 3, p = 2, m = 4 that is 9 + 12 = 21 doubles. nrvqwd also uses the room behind a q x q
  // matrix.
  int64_t sq = q * (q > p ? q : p) + m * q;
  QWork w;
  w.a = ctx->likQWork;
  w.b = w.a + sq;
  w.c = w.b + sq;
  w.d = w.c + sq;
  w.e = w.d + sq;
  w.v1 = w.e + sq;
  w.v2 = w.v1 + q + p;
  w.v3 = w.v2 + q + p;
  w.v4 = w.v3 + q + p;
  w.f1 = w.v4 + q + p;
  w.f2 = w.f1 + q * q;
  w.f3 = w.f2 + q * q;
  return w;
}

}  // namespace

double nrvWoodburyWorkSize(const NrvContext* ctx) {
  const double q = ctx->nColsZ, p = ctx->nFixedColumns, m = ctx->maxObsPerSubject;
  // Has to cover the layout of qwork: five squares, four vectors of q + p and three q x q
  // matrices; the last term lies past f3. For q = 3, p = 2, m = 4 the sum is 105 + 20 + 27 + 24 =
  // 176. Double arithmetic keeps large dimensions from overflowing an integer.
  return 5 * (q * (q > p ? q : p) + m * q) + 4 * (q + p) + 3 * q * q + m * (p + q + 1);
}

namespace {

// False only when the residuals are given and bdata and gSingular are not both set.
bool residTerms(const NrvContext* ctx) { return !(ctx->givenResiduals && !(ctx->bdata && ctx->gSingular)); }

// The pair terms of the block for a symmetric W given through U = wZ' W wZ,
// g = wZ' W wY and G (p x q) = wX' W wZ, each with sign `sign`.
void pairThroughM(NrvContext* ctx, int64_t at, const double* U, const double* g, const double* G, double sign) {
  const int32_t q = ctx->nColsZ, p = ctx->nFixedColumns;
  QWork w = qwork(ctx);
  // This routine overwrites d, v1 and v2, so its callers keep U, g and G in c, v3 and e.
  double* Mf = w.d;
  full(ctx->mMatrix, q, Mf);
  // tr(M U)
  double tr = 0.0;
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j < q; ++j) tr += Mf[(int64_t)i * q + j] * U[(int64_t)j * q + i];
  ctx->hessTrace[at] += sign * tr;
  if (!ctx->fisherScoring && residTerms(ctx)) {
    double* Ms = w.v1;
    double* UMs = w.v2;
    apply(Mf, ctx->zVy, q, Ms);
    apply(U, Ms, q, UMs);
    // For r = wY - wZ M s this is r'W r without its wY'W wY part, which is not added here. With q
    // = 1, Ms = 2, U = 3 and g = 1 it gives 12 - 4 = 8.
    ctx->hessQuad[at] += sign * (dot(Ms, UMs, q) - 2.0 * dot(g, Ms, q));
  }
  if (ctx->remlTerm || ctx->noFixedXpx || ctx->scoringSign) {
    double* Mz = w.v1;
    double* UMz = w.v2;
    double t = 0.0;
    for (int32_t i = 0; i < p; ++i) {
      apply(Mf, ctx->zVx + (int64_t)i * q, q, Mz);
      // Row i of zVx takes the place of s here. With noFixedXpx set the square in M z_i is left
      // out and only the cross term with G stays.
      if (!ctx->noFixedXpx) {
        apply(U, Mz, q, UMz);
        t += dot(Mz, UMz, q);
      }
      t -= 2.0 * dot(G + (int64_t)i * q, Mz, q);
    }
    ctx->hessReml[at] += sign * t;
  }
}

}  // namespace

void nrvWoodburyStart(NrvContext* ctx) {
  const int32_t q = ctx->nColsZ, p = ctx->nFixedColumns;
  // s = Z'R^-1 y - Z'R^-1 X beta; crossWork = Z'R^-1 X Lc; zVx := its transpose.
  for (int32_t i = 0; i < q; ++i) {
    // zVx is still q x p here, so this has to come before it is transposed below.
    double t = 0.0;
    for (int32_t j = 0; j < p; ++j) t += ctx->zVx[(int64_t)i * p + j] * ctx->fixedSolution[j];
    ctx->zVy[i] -= t;
  }
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j < p; ++j) {
      double t = 0.0;
      // Lc is lower triangular, so its column j starts at row k = j.
      for (int32_t k = j; k < p; ++k) t += ctx->zVx[(int64_t)i * p + k] * ctx->xpxRoot[(int64_t)k * (k + 1) / 2 + j];
      ctx->crossWork[(int64_t)i * p + j] = t;
    }
  // zVx changes from q x p to p x q in its own storage, hence the detour through crossWork. From
  // here on row i of zVx is the q-vector z_i of fixed effect i, as pairThroughM and nrvqwd read
  // it.
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j < p; ++j) ctx->zVx[(int64_t)j * q + i] = ctx->crossWork[(int64_t)i * p + j];
  // With mmePerSubject set, each R-side parameter starts out marked as having no derivative in
  // this subject. nrvWoodburyPieces clears the mark, and nrvqwd skips what is still marked.
  for (int32_t k = 0; k < ctx->nCovParms; ++k)
    if (ctx->parmSide[k]) ctx->noRDerivInSubject[k] = ctx->mmePerSubject ? 1 : 0;
  const int32_t slots = ctx->zDerivSlots;
  // The pieces are added up block by block, so the slots must start at zero.
  std::memset(ctx->zDerivResid, 0, sizeof(double) * slots * q);
  std::memset(ctx->zDerivZ, 0, sizeof(double) * slots * ctx->gPackedSize);
  std::memset(ctx->zDerivX, 0, sizeof(double) * slots * p * q);
}

void nrvWoodburyPieces(NrvContext* ctx, int32_t k, const double* Tk, int32_t n) {
  const int32_t q = ctx->nColsZ, p = ctx->nFixedColumns;
  // k must be an R-side parameter that is not held; otherwise the sums would land in another
  // parameter's slot.
  const int32_t s = slotOf(ctx, k);
  if (ctx->mmePerSubject) ctx->noRDerivInSubject[k] = 0;
  QWork w = qwork(ctx);
  double* TZ = w.e;  // n x q
  timesZ(Tk, ctx->wZ, n, q, TZ);
  const double* wZ = ctx->wZ;
  const double* wY = ctx->wY;
  const double* wX = ctx->wX;
  // Where u_k is not formed its slot keeps the zeros of nrvWoodburyStart.
  if (!ctx->mivque0Pending && residTerms(ctx)) {
    double* u = ctx->zDerivResid + (int64_t)s * q;
    for (int32_t j = 0; j < q; ++j) {
      double t = 0.0;
      // Tk is symmetric, so (Tk wZ)'wY is wZ'Tk wY and no second product with Tk is needed.
      for (int32_t i = 0; i < n; ++i) t += TZ[(int64_t)i * q + j] * wY[i];
      u[j] += t;
    }
  }
  double* Q = ctx->zDerivZ + (int64_t)s * ctx->gPackedSize;
  // Q_k is symmetric; only its packed lower triangle is summed, and nrvqwd expands it.
  for (int32_t a = 0; a < q; ++a)
    for (int32_t e = 0; e <= a; ++e) {
      double t = 0.0;
      for (int32_t i = 0; i < n; ++i) t += wZ[(int64_t)i * q + a] * TZ[(int64_t)i * q + e];
      Q[(int64_t)a * (a + 1) / 2 + e] += t;
    }
  double* Xk = ctx->zDerivX + (int64_t)s * p * q;
  for (int32_t a = 0; a < p; ++a)
    for (int32_t j = 0; j < q; ++j) {
      double t = 0.0;
      for (int32_t i = 0; i < n; ++i) t += wX[(int64_t)i * p + a] * TZ[(int64_t)i * q + j];
      Xk[(int64_t)a * q + j] += t;
    }
}

void nrvWoodburyPairs(NrvContext* ctx, int32_t k, int32_t l, const double* Tk, const double* Tl, int32_t n) {
  if (ctx->mivque0Pending) return;
  if (!ctx->parmSide[k] || !ctx->parmSide[l]) return;
  const int32_t q = ctx->nColsZ, p = ctx->nFixedColumns;
  QWork w = qwork(ctx);
  double* A = w.a;  // Tk wZ (n x q)
  double* B = w.b;  // Tl wZ
  timesZ(Tk, ctx->wZ, n, q, A);
  timesZ(Tl, ctx->wZ, n, q, B);
  const double* wX = ctx->wX;
  // wDerivResid must already hold Tk wY and Tl wY for this block. Its stride is maxObsPerSubject,
  // not n.
  const double* TkY = ctx->wDerivResid + (int64_t)k * ctx->maxObsPerSubject;
  const double* TlY = ctx->wDerivResid + (int64_t)l * ctx->maxObsPerSubject;
  // W = Tk Tl + Tl Tk enters as U = wZ'W wZ = A'B + B'A, g = wZ'W wY and the
  // rows x_i'W wZ of G.
  double* U = w.c;
  for (int32_t a = 0; a < q; ++a)
    for (int32_t e = 0; e < q; ++e) {
      double t = 0.0;
      for (int32_t i = 0; i < n; ++i)
        t += A[(int64_t)i * q + a] * B[(int64_t)i * q + e] + B[(int64_t)i * q + a] * A[(int64_t)i * q + e];
      U[(int64_t)a * q + e] = t;
    }
  double* g = w.v3;
  for (int32_t a = 0; a < q; ++a) {
    double t = 0.0;
    for (int32_t i = 0; i < n; ++i) t += B[(int64_t)i * q + a] * TkY[i] + A[(int64_t)i * q + a] * TlY[i];
    g[a] = t;
  }
  // G row i: x_i' (Tk Tl + Tl Tk) wZ = (Tk x_i)' B + (Tl x_i)' A.
  double* G = w.e;
  for (int32_t r = 0; r < p; ++r)
    for (int32_t a = 0; a < q; ++a) G[(int64_t)r * q + a] = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t r = 0; r < p; ++r) {
      double tk = 0.0, tl = 0.0;
      for (int32_t j = 0; j < n; ++j) {
        tk += Tk[(int64_t)i * n + j] * wX[(int64_t)j * p + r];
        tl += Tl[(int64_t)i * n + j] * wX[(int64_t)j * p + r];
      }
      for (int32_t a = 0; a < q; ++a) G[(int64_t)r * q + a] += tk * B[(int64_t)i * q + a] + tl * A[(int64_t)i * q + a];
    }
  }
  // Needs l <= k, as the Hessian is packed by rows: k = 3, l = 1 is element 7. For k = l the two
  // products are equal and W is 2 Tk Tk.
  pairThroughM(ctx, (int64_t)k * (k + 1) / 2 + l, U, g, G, 1.0);
}

void nrvWoodburySecond(NrvContext* ctx, int32_t k, int32_t l, const double* T2, int32_t n) {
  if (ctx->mivque0Pending) return;
  if (!ctx->parmSide[k] || !ctx->parmSide[l]) return;
  const int32_t q = ctx->nColsZ, p = ctx->nFixedColumns;
  QWork w = qwork(ctx);
  double* A = w.a;  // T2 wZ
  timesZ(T2, ctx->wZ, n, q, A);
  const double* wZ = ctx->wZ;
  const double* wY = ctx->wY;
  const double* wX = ctx->wX;
  double* U = w.c;
  // Both triangles of U are filled, because pairThroughM reads it as a full matrix.
  for (int32_t a = 0; a < q; ++a)
    for (int32_t e = 0; e < q; ++e) {
      double t = 0.0;
      for (int32_t i = 0; i < n; ++i) t += wZ[(int64_t)i * q + a] * A[(int64_t)i * q + e];
      U[(int64_t)a * q + e] = t;
    }
  double* g = w.v3;
  for (int32_t a = 0; a < q; ++a) {
    double t = 0.0;
    for (int32_t i = 0; i < n; ++i) t += A[(int64_t)i * q + a] * wY[i];
    g[a] = t;
  }
  double* G = w.e;
  for (int32_t r = 0; r < p; ++r)
    for (int32_t a = 0; a < q; ++a) {
      double t = 0.0;
      for (int32_t i = 0; i < n; ++i) t += wX[(int64_t)i * p + r] * A[(int64_t)i * q + a];
      G[(int64_t)r * q + a] = t;
    }
  // The second derivative enters with the opposite sign of the pair terms.
  pairThroughM(ctx, (int64_t)k * (k + 1) / 2 + l, U, g, G, -1.0);
}

extern "C" int32_t nrvqwd(NrvContext* ctx) {
  const int32_t q = ctx->nColsZ, p = ctx->nFixedColumns, c = ctx->nCovParms;
  const bool last = ctx->currentSubject >= ctx->nSubjects - 1;
  if (ctx->iterNotes && ((ctx->mmePerSubject && ctx->currentSubject == 0) || (!ctx->mmePerSubject && last)))
    xpmlog(337, 357, ctx->iteration);
  const bool resid = residTerms(ctx);
  const bool quadPairs = resid && !ctx->fisherScoring;
  const bool remlCorr = ctx->estMethod == 0 || ctx->scoringSign;
  const bool remlPairs = ctx->remlTerm || ctx->scoringSign;
  const bool cross = !ctx->noFixedXpx && ctx->needHessian && !ctx->fisherScoring && resid;
  QWork w = qwork(ctx);
  double* Mf = w.a;
  double* Am = w.b;  // A = M Z'R^-1 Z
  double* work = w.c;
  double* Nk = w.d;
  double* Gl = w.e;
  full(ctx->mMatrix, q, Mf);
  full(ctx->zVz, q, work);
  mult(Mf, work, q, Am);
  const double* s = ctx->zVy;
  const double* zx = ctx->zVx;  // p x q
  double* Ms = w.v1;
  apply(Mf, s, q, Ms);
  int32_t slot = 0;
  for (int32_t k = 0; k < c; ++k) {
    if (!ctx->parmSide[k] || held(ctx, k)) continue;
    // The slot is counted before the skip below, so that it agrees with slotOf even for parameters
    // without a derivative in this subject.
    const int32_t sk = slot++;
    if (ctx->noRDerivInSubject[k]) continue;
    const double* uk = ctx->zDerivResid + (int64_t)sk * q;
    const double* Qk = ctx->zDerivZ + (int64_t)sk * ctx->gPackedSize;
    const double* Xk = ctx->zDerivX + (int64_t)sk * p * q;
    double* Qf = w.f1;  // full Q_k
    full(Qk, q, Qf);
    // N_k = M Q_k M.
    mult(Mf, Qf, q, work);
    mult(work, Mf, q, Nk);
    if (!ctx->mivque0Pending) {
      double tr = 0.0;
      for (int32_t i = 0; i < q; ++i) tr += work[(int64_t)i * q + i];
      ctx->gradTrace[k] -= tr;
      if (resid) {
        double* QMs = w.v2;
        apply(Qf, Ms, q, QMs);
        // Expands -(wY - wZ M s)'Tk(wY - wZ M s) without its wY'Tk wY part. With q = 1, Ms = 2,
        // u_k = 3 and Q_k = 1 this adds 12 - 4 = 8.
        ctx->gradQuad[k] += 2.0 * dot(Ms, uk, q) - dot(Ms, QMs, q);
      }
      if (cross) {
        double* Mu = w.v2;
        double* NS = w.v3;
        apply(Mf, uk, q, Mu);
        apply(Nk, s, q, NS);
        // The same expansion with z_i on the left and s on the right, here with a positive sign;
        // the part free of M is not added here.
        for (int32_t i = 0; i < p; ++i)
          ctx->derivResidX[(int64_t)k * p + i] +=
              -dot(Xk + (int64_t)i * q, Ms, q) - dot(zx + (int64_t)i * q, Mu, q) + dot(zx + (int64_t)i * q, NS, q);
      }
      if (remlCorr) {
        double* D = ctx->derivXpx + (int64_t)k * ctx->xpxYRow;
        double* Mz = w.v2;
        double* Nz = w.v3;
        for (int32_t j = 0; j < p; ++j) {
          apply(Mf, zx + (int64_t)j * q, q, Mz);
          apply(Nk, zx + (int64_t)j * q, q, Nz);
          for (int32_t i = j; i < p; ++i) {
            // F(i, j) = X_k,i' M z_j; the packed element (i, j) takes F_ij + F_ji.
            double fij = dot(Xk + (int64_t)i * q, Mz, q);
            double* Mzi = w.v4;
            apply(Mf, zx + (int64_t)i * q, q, Mzi);
            double fji = dot(Xk + (int64_t)j * q, Mzi, q);
            double add = ctx->noFixedXpx ? 0.0 : dot(zx + (int64_t)i * q, Nz, q);
            D[(int64_t)i * (i + 1) / 2 + j] += add - fij - fji;
          }
        }
      }
    }
    if (!ctx->needHessian) continue;
    // Counts the slots of l as slot does for k: held and G-side parameters do not advance it.
    int32_t slotL = 0;
    for (int32_t l = 0; l <= k; ++l) {
      if (held(ctx, l)) {
        continue;
      }
      const int64_t at = (int64_t)k * (k + 1) / 2 + l;
      if (!ctx->parmSide[l]) {
        gDerivFull(ctx, l, Gl);
        // tr(G'_l Q_k).
        double t = 0.0;
        for (int32_t i = 0; i < q; ++i)
          for (int32_t j = 0; j < q; ++j) t += Gl[(int64_t)i * q + j] * Qf[(int64_t)j * q + i];
        // With the sum below this makes -tr(G'_l (I - A)'Q_k (I - A)). For q = 1, Q_k = 2, A = 0.5
        // and G'_l = 1: -2 here, then P = 1 - 4 = -3 and u = -1.5, in all -0.5 = -2 * 0.5^2.
        ctx->hessTrace[at] -= t;
        if (!ctx->mivque0Pending) {
          // sum_j (Q_k (A - 2I))_j' G'_l A_j.
          double* P = work;
          mult(Qf, Am, q, P);
          for (int32_t i = 0; i < q; ++i)
            for (int32_t j = 0; j < q; ++j) P[(int64_t)i * q + j] -= 2.0 * Qf[(int64_t)i * q + j];
          double u = 0.0;
          for (int32_t j = 0; j < q; ++j) {
            double* GA = w.v2;
            apply(Gl, Am + (int64_t)j * q, q, GA);
            u += dot(P + (int64_t)j * q, GA, q);
          }
          ctx->hessTrace[at] -= u;
          // h = (u_k' - s'M Q_k)(A - I); s'(A - I).
          double* hvec = w.v2;
          double* sv = w.v3;
          double* tmp = w.v4;
          apply(Qf, Ms, q, tmp);  // Q_k M s (Q and M symmetric)
          for (int32_t i = 0; i < q; ++i) tmp[i] = uk[i] - tmp[i];
          for (int32_t j = 0; j < q; ++j) {
            double a = 0.0, b = 0.0;
            for (int32_t i = 0; i < q; ++i) {
              a += tmp[i] * Am[(int64_t)i * q + j];
              b += s[i] * Am[(int64_t)i * q + j];
            }
            // tmp still holds u_k - Q_k M s here; it is overwritten by G'_l sv only after hvec is
            // complete.
            hvec[j] = a - tmp[j];
            sv[j] = b - s[j];
          }
          if (quadPairs) {
            apply(Gl, sv, q, tmp);
            ctx->hessQuad[at] += 2.0 * dot(hvec, tmp, q);
          }
          if (remlPairs) {
            // sum_i ((X_k - zVx M Q_k)(A - I))_i' G'_l (zVx (A - I))_i.
            double r = 0.0;
            for (int32_t i = 0; i < p; ++i) {
              const double* zi = zx + (int64_t)i * q;
              // row, zrow and MQz take over the storage of hvec, sv and tmp, so the quadratic term
              // has to be finished before this loop.
              double* row = w.v2;
              double* zrow = w.v3;
              double* MQz = w.v4;
              // (zVx M Q_k)_i = z_i' M Q_k = (Q_k M z_i)'.
              double* Mz = row;
              apply(Mf, zi, q, Mz);
              apply(Qf, Mz, q, MQz);
              // A square has m * q doubles behind its q x q part, enough for these q values: with
              // q = 3 they are elements 9 to 11.
              double* xrow = work + q * q;  // spare q values after P
              for (int32_t j = 0; j < q; ++j) xrow[j] = Xk[(int64_t)i * q + j] - MQz[j];
              for (int32_t j = 0; j < q; ++j) {
                double a = 0.0, b = 0.0;
                for (int32_t e = 0; e < q; ++e) {
                  a += xrow[e] * Am[(int64_t)e * q + j];
                  b += zi[e] * Am[(int64_t)e * q + j];
                }
                row[j] = a - xrow[j];
                zrow[j] = b - zi[j];
              }
              apply(Gl, zrow, q, MQz);
              r += dot(row, MQz, q);
            }
            ctx->hessReml[at] += 2.0 * r;
          }
        } else if (remlPairs) {
          // The general term with M and A set to zero: the two factors -I cancel, which leaves
          // X_k,i' G'_l z_i.
          double r = 0.0;
          for (int32_t i = 0; i < p; ++i) {
            double* tmp = w.v2;
            apply(Gl, zx + (int64_t)i * q, q, tmp);
            r += dot(Xk + (int64_t)i * q, tmp, q);
          }
          ctx->hessReml[at] += 2.0 * r;
        }
        continue;
      }
      // Counted before the skip below, for the same reason as sk.
      const int32_t sl = slotL++;
      if (ctx->noRDerivInSubject[l] || ctx->mivque0Pending) continue;
      const double* ul = ctx->zDerivResid + (int64_t)sl * q;
      const double* Xl = ctx->zDerivX + (int64_t)sl * p * q;
      double* Ql = w.f2;
      full(ctx->zDerivZ + (int64_t)sl * ctx->gPackedSize, q, Ql);
      double* P = work;
      // P = M Q_k M Q_l; its trace is the part of the pair with M on both sides, the rest coming
      // from nrvWoodburyPairs.
      mult(Nk, Ql, q, P);
      double tr = 0.0;
      for (int32_t i = 0; i < q; ++i) tr += P[(int64_t)i * q + i];
      ctx->hessTrace[at] -= tr;
      double* Bm = w.f3;
      mult(P, Mf, q, Bm);
      if (quadPairs) {
        double* t1 = w.v2;
        double* t2 = w.v3;
        apply(Bm, s, q, t1);
        // The four parts of v add up to -2 (u_k - Q_k M s)'M(u_l - Q_l M s). With q = 1, M = 0.5,
        // s = 2, Q_k = 1, Q_l = 2, u_k = 3 and u_l = 4 they are -2 + 4 - 12 + 6 = -4.
        double v = -2.0 * dot(s, t1, q);
        apply(Nk, ul, q, t1);
        v += 2.0 * dot(s, t1, q);
        apply(Mf, ul, q, t1);
        v -= 2.0 * dot(uk, t1, q);
        apply(Ql, Ms, q, t2);
        apply(Mf, t2, q, t1);
        v += 2.0 * dot(uk, t1, q);
        ctx->hessQuad[at] += v;
      }
      if (remlPairs) {
        double v = 0.0;
        for (int32_t i = 0; i < p; ++i) {
          const double* zi = zx + (int64_t)i * q;
          const double* xk = Xk + (int64_t)i * q;
          const double* xl = Xl + (int64_t)i * q;
          double* t1 = w.v2;
          double* t2 = w.v3;
          // The same four parts with X_k,i, X_l,i and z_i in place of u_k, u_l and s; noFixedXpx
          // drops the one with z_i on both sides.
          if (!ctx->noFixedXpx) {
            apply(Bm, zi, q, t1);
            v -= 2.0 * dot(zi, t1, q);
          }
          apply(Nk, xl, q, t1);
          v += 2.0 * dot(zi, t1, q);
          apply(Mf, xk, q, t1);
          v -= 2.0 * dot(t1, xl, q);
          apply(Mf, zi, q, t2);
          double* t3 = w.v4;
          apply(Ql, t2, q, t3);
          v += 2.0 * dot(t1, t3, q);
        }
        ctx->hessReml[at] += v;
      }
    }
  }
  if (last) {
    nrvFinishDerivatives(ctx, cross && !ctx->mivque0Pending, remlCorr);
    // hessReml is a running sum over the subjects, so it is folded into hessTrace once, at the
    // end; doing it at each subject would count the earlier ones again.
    if (ctx->noFixedXpx)
      for (int64_t i = 0; i < ctx->hessSize; ++i) ctx->hessTrace[i] += ctx->hessReml[i];
  }
  return 0;
}
