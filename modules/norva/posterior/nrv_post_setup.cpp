// Set-up of the posterior sampler: the transformation of the covariance
// parameters, the start vectors, the base densities with their Search and
// Base tables, the grids and the rejection bound with its Bound table.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "covariance/nrv_sweep.h"
#include "estimation/nrv_estimation.h"
#include "estimation/nrv_fit_passes.h"
#include "estimation/nrv_fit_state.h"
#include "estimation/nrv_mivque.h"
#include "likelihood/nrv_likelihood.h"
#include "tables/nrv_table_helpers.h"
#include "posterior/nrv_post_run.h"
#include "qor/hk_handle.h"
#include "qor/linalg/factorizations.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/numerics/lu_dense.h"
#include "qor/optimize/ridge_optimizer.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"
#include "statements/stmt_access.h"

namespace {

inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

double* allocDoubles(NrvContext* ctx, int64_t n) { return static_cast<double*>(nrvPostAlloc(ctx, 8 * (n > 0 ? n : 1))); }

void unitRow(double* T, int32_t n, int32_t i) {
  for (int32_t k = 0; k < n; ++k) T[(int64_t)i * n + k] = k == i ? 1.0 : 0.0;
}

// The packed Cholesky factor of M (order n) in place, rows with tolerance
// relative to their pivot.
void choleskyRows(NrvContext* ctx, double* M, int32_t n) {
  const double t = ctx->singcholTol;
  for (int32_t i = 0; i < n; ++i) {
    const double d = std::fabs(M[packedAt(i, i)]);
    zchol(i, M, d > 0 ? t * d : t);
  }
}

// T from M by the rows of the ig records (and the EXPECTED and OBSERVED
// forms): row i scaled by M[Q][i], with the residual column.
void rowsFromM(NrvPostRun* run, const double* M, double* T, int32_t i) {
  NrvContext* ctx = run->w.ctx;
  const int32_t n = run->n, Q = run->Q;
  const double d = M[packedAt(Q, i)];
  unitRow(T, n, i);
  if (std::fabs(d) > ctx->singularTol) {
    for (int32_t k = i; k < Q; ++k) T[(int64_t)i * n + k] = M[packedAt(k, i)] / d;
  }
  if (ctx->residualMethod != 0 || i == Q) T[(int64_t)i * n + Q] = i == Q || std::fabs(d) > ctx->singularTol ? 1.0 : 0.0;
}

// The divisor of an unstructured block's working values: the effective
// number of subjects, sum of M[Q][aa]^2 over sum of M[aa][aa] over the
// block's variances (m - 1 for m balanced subjects after the fixed effects),
// so that a block of dimension 1 gets the row of a variance component.
double blockDivisor(const double* M, int32_t Q, int32_t i, int32_t d) {
  double num = 0.0, den = 0.0;
  for (int32_t a = 0; a < d; ++a) {
    const int32_t u = i + a * (a + 3) / 2;
    num += M[packedAt(Q, u)] * M[packedAt(Q, u)];
    den += M[packedAt(u, u)];
  }
  return den > 0 && num > 0 ? num / den : 1.0;
}

// Unstructured block of dimension d at parameter i: T's rows from
// B = D' (L x L) D, D the duplication matrix (a parameter's rows are
// a d + b and b d + a), L the Cholesky factor of the block's working
// values L L'. C, the residual row of the MIVQUE0 information over the
// block, tr(P dV/dg_ab), over the block's divisor with off-diagonals halved,
// is Z_j'Z_j for balanced subjects; L is lower triangular with L'L = C, so
// that T theta = L (G + sigma^2 C^-1) L' is a congruence of the covariance
// of the subjects' least-squares effects, whose posterior is inverted
// Wishart, as the "ig" rows are expected mean squares.
void rowsOfUnstructured(NrvPostRun* run, const double* M, double divisor, double* T, int32_t i, int32_t d) {
  NrvContext* ctx = run->w.ctx;
  const int32_t n = run->n, Q = run->Q;
  const int32_t m = d * (d + 1) / 2;
  std::vector<double> G(m);
  for (int32_t a = 0, k = 0; a < d; ++a)
    for (int32_t b = 0; b <= a; ++b, ++k) G[k] = M[packedAt(Q, i + k)] / divisor * (a == b ? 1.0 : 0.5);
  // L C^-1 L' = I needs the lower-triangular L with L'L = C: the inverse of
  // the Cholesky factor of C^-1 (the factor of C itself would leave
  // sigma^2 L C^-1 L' in place of sigma^2 I).
  {
    std::vector<char> st(d, '0');
    std::vector<double> wk(d), dg(d);
    nrvswp(G.data(), 0, d, d, st.data(), wk.data(), ctx->singularTol, dg.data(), nullptr, 1);
    bool usable = true;
    for (int32_t a = 0; a < d; ++a) usable = usable && st[a] == '1';
    if (usable) {
      choleskyRows(ctx, G.data(), d);
      for (int32_t a = 0; a < d; ++a) usable = usable && G[packedAt(a, a)] > ctx->singularTol;
    }
    // Working values that are not positive definite leave the block's unit
    // rows.
    if (!usable || zinvlo(G.data(), d, wk.data(), ctx->singularTol) != 0) return;
  }
  auto L = [&](int32_t a, int32_t b) { return b <= a ? G[packedAt(a, b)] : 0.0; };
  // B[u][v] = sum over the rows r of u and s of v of K[r][s],
  // K[a d + c][b d + e] = L[a][b] L[c][e].
  std::vector<std::vector<int32_t>> rows(m);
  for (int32_t a = 0, k = 0; a < d; ++a)
    for (int32_t b = 0; b <= a; ++b, ++k) {
      rows[k].push_back(a * d + b);
      if (a != b) rows[k].push_back(b * d + a);
    }
  for (int32_t u = 0; u < m; ++u) {
    int32_t ua = 0, ub = 0;
    zmxun(u, &ub, &ua);
    for (int32_t k = 0; k < n; ++k) T[(int64_t)(i + u) * n + k] = 0.0;
    for (int32_t v = 0; v < m; ++v) {
      double b = 0.0;
      for (int32_t r : rows[u])
        for (int32_t s : rows[v]) b += L(r / d, s / d) * L(r % d, s % d);
      if (b != 0.0) T[(int64_t)(i + u) * n + i + v] = ua == ub ? b : 0.5 * b;
    }
    if (ua == ub && ctx->residualMethod != 0) T[(int64_t)(i + u) * n + Q] = 1.0;
  }
}

void holdUnitRows(NrvPostRun* run, double* T) {
  NrvContext* ctx = run->w.ctx;
  if (!ctx->holdPresent || !ctx->parmHeld) return;
  const int32_t n = run->n;
  for (int32_t i = 0; i < n && i < ctx->nCovParms; ++i) {
    if (!ctx->parmHeld[i]) continue;
    for (int32_t k = 0; k < n; ++k) {
      T[(int64_t)i * n + k] = k == i ? 1.0 : 0.0;
      T[(int64_t)k * n + i] = k == i ? 1.0 : 0.0;
    }
  }
}

// The Trans table: the PTDATA= rows first, then T.
void printTrans(NrvPostRun* run) {
  NrvPostWork* w = &run->w;
  NrvTableRec* t = w->ctx->tableRec;
  if (!t) return;
  const int32_t n = run->n;
  const bool withPrior = w->priorTransform != nullptr;
  char prior[5];
  double rowNumber = 0;
  std::vector<double> cells(n);
  nrvtsu(t, nullptr, 570, "Trans", withPrior ? 2 * n : n);
  if (withPrior) nrvtas(t, 5, prior, 571, "Prior");
  nrvtad(t, &rowNumber, 572, "TCovP");
  for (int32_t i = 0; i < n; ++i) {
    char c[16];
    std::snprintf(c, sizeof c, "CovP%d", i + 1);
    nrvtadg(t, &cells[i], nullptr, 573, i + 1, c, "CovP");
  }
  nrvtini(t);
  nrvtout(t, "Anvo.Norva.Trans");
  for (int part = withPrior ? 0 : 1; part < 2; ++part) {
    const double* M = part == 0 ? w->priorTransform : w->transform;
    std::memcpy(prior, part == 0 ? "Yes  " : "No   ", 5);
    for (int32_t r = 0; r < n; ++r) {
      rowNumber = r + 1;
      for (int32_t i = 0; i < n; ++i) cells[i] = M[(int64_t)r * n + i];
      nrvtput(t);
    }
  }
  nrvtcls(t);
}

// T under MIVQUE0, record by record of the base layout: a parameter the
// information cannot estimate (its pivot stays unswept) keeps its unit row.
void mivqueRows(NrvPostRun* run, double* M, double* T) {
  NrvPostWork* w = &run->w;
  NrvContext* ctx = w->ctx;
  const int32_t n = run->n, Q = run->Q;
  (w->mivqueInfo ? w->mivqueInfo : nrvPostMivqueInformation)(w, M);
  std::vector<double> S(M, M + (int64_t)n * (n + 1) / 2), wk(n), dg(n);
  std::vector<char> st(n, '0');
  if (ctx->residualMethod == 0) {
    nrvswp(S.data(), 0, n, n, st.data(), wk.data(), ctx->singularTol, dg.data(), nullptr, 0);
  } else {
    nrvswp(S.data(), Q, 1, n, st.data(), wk.data(), ctx->singularTol, dg.data(), nullptr, 0);
    nrvswp(S.data(), 0, Q, n, st.data(), wk.data(), ctx->singularTol, dg.data(), nullptr, 0);
  }
  for (int32_t r = 0; r < w->baseCount; ++r) {
    NrvDensityRec* d = w->baseDens + r;
    if (d->type == nrvDensIG && d->first < Q) {
      if (st[d->first] == '1') rowsFromM(run, M, T, d->first);
    } else if (d->type == nrvDensIW) {
      rowsOfUnstructured(run, M, blockDivisor(M, Q, d->first, d->dim), T, d->first, d->dim);
    }
  }
}

void buildTransform(NrvPostRun* run) {
  NrvPostWork* w = &run->w;
  NrvContext* ctx = w->ctx;
  const int32_t n = run->n, Q = run->Q;
  double* T = allocDoubles(ctx, 2 * (int64_t)n * n);
  w->transform = T;
  w->invTransform = T + (int64_t)n * n;
  for (int32_t i = 0; i < n; ++i) unitRow(T, n, i);
  const int32_t randomCols = ctx->nColsMme - ctx->nFixedColumns;
  if (run->tdata) {
    std::vector<int32_t> index(n + 1);
    std::vector<double> row(n + 1);
    ReadData(ctx, run->tdata, "TDATA=", nrvInputDataSet(&ctx->levelizer), n, 0, index.data(), row.data(), T);
  } else if (n == 1 || run->alg == nrvAlgRwChain || randomCols <= 0) {
    w->identity = 1;
  } else {
    std::vector<double> M((int64_t)n * (n + 1) / 2);
    std::memcpy(ctx->theta, run->theta0, 8 * (size_t)n);
    if (run->trans == 1) {
      mivqueRows(run, M.data(), T);
    } else {
      if (run->trans == 3 && ctx->asyCovParms) {
        // OBSERVED: the inverse of the asymptotic covariance, factored.
        std::memcpy(M.data(), ctx->asyCovParms, 8 * M.size());
        std::vector<char> st(n);
        std::vector<double> wk(n), dg(n);
        nrvswp(M.data(), 0, n, n, st.data(), wk.data(), ctx->singularTol, dg.data(), nullptr, 0);
        choleskyRows(ctx, M.data(), n);
      } else {
        // EXPECTED: the factored information that a JEFFREYS evaluation at
        // the fit's estimate leaves.
        const int32_t kind = w->priorKind;
        w->priorKind = nrvPriorJeffreys;
        w->posterior(w);
        w->priorKind = kind;
        std::memcpy(M.data(), w->info, 8 * M.size());
        std::memcpy(ctx->theta, run->theta0, 8 * (size_t)n);
      }
      for (int32_t i = 0; i < Q; ++i) rowsFromM(run, M.data(), T, i);
    }
    holdUnitRows(run, T);
  }

  if (run->printTrans) printTrans(run);

  // The inverse.
  if (n == 1) {
    // A transformation of magnitude below the tolerance maps every draw to
    // 0: singular, as a larger T would be.
    if (!(std::fabs(T[0]) > ctx->singularTol)) {
      xpmlog(337, 504);
      xexit(QOR_RC_ERROR, 0);
    }
    w->invTransform[0] = 1.0 / T[0];
  } else if (w->identity) {
    for (int32_t i = 0; i < n; ++i) unitRow(w->invTransform, n, i);
  } else {
    std::memcpy(w->invTransform, T, 8 * (size_t)n * n);
    std::vector<int64_t> piv(n);
    std::vector<double> wk(n);
    double det[2] = {0.0, 0.0};  // mantissa and power of ten
    if (zludec(n, n, det, w->invTransform, piv.data(), ctx->singularTol) != 0) {
      xpmlog(337, 504);
      xexit(QOR_RC_ERROR, 0);
    }
    zluinv(n, n, w->invTransform, piv.data(), wk.data());
  }
  if (run->progress) xpmlog(337, 516);
}

void transformPoint(NrvPostWork* w, const double* theta, double* out, int32_t n) {
  if (w->identity)
    std::memcpy(out, theta, 8 * (size_t)n);
  else
    zmxrr(w->transform, theta, out, n, n, 1);
}

// Base-density layout of the fit's structures (without BDATA=).
void layOutBase(NrvPostRun* run) {
  NrvPostWork* w = &run->w;
  NrvContext* ctx = w->ctx;
  const int32_t n = run->n;
  if (run->alg == nrvAlgRwChain) {
    w->baseCount = 1;
    w->baseDens = static_cast<NrvDensityRec*>(nrvPostAlloc(ctx, sizeof(NrvDensityRec)));
    NrvDensityRec* d = w->baseDens;
    d->type = nrvDensT;
    d->count = d->dim = n;
    d->valueCount = (n + 1) * (n + 2) / 2;
    d->values = allocDoubles(ctx, d->valueCount);
    return;
  }
  int32_t count = 0;
  for (int32_t s = 0; s < ctx->nCovStructs; ++s) count += 1;
  if (ctx->residualMethod >= 2) count += 1;
  w->baseCount = count;
  w->baseDens = static_cast<NrvDensityRec*>(nrvPostAlloc(ctx, (int64_t)sizeof(NrvDensityRec) * (count > 0 ? count : 1)));
  int32_t first = 0, r = 0;
  for (int32_t s = 0; s < ctx->nCovStructs; ++s) {
    const NrvCovStruct& cs = ctx->covStructs[s];
    NrvDensityRec* d = w->baseDens + r++;
    d->first = first;
    d->count = cs.nParms;
    if (cs.code == NRV_COV_UN) {
      d->type = nrvDensIW;
      d->dim = cs.dim;
    } else {
      d->type = nrvDensIG;
      d->dim = 1;
    }
    d->valueCount = cs.nParms + 1;
    d->values = allocDoubles(ctx, d->valueCount);
    first += cs.nParms;
  }
  if (ctx->residualMethod >= 2) {
    NrvDensityRec* d = w->baseDens + r;
    d->type = nrvDensIG;
    d->first = first;
    d->count = d->dim = 1;
    d->valueCount = 2;
    d->values = allocDoubles(ctx, 2);
  }
}

void printBase(NrvPostRun* run) {
  NrvPostWork* w = &run->w;
  NrvContext* ctx = w->ctx;
  int32_t K = 0;
  for (int32_t r = 0; r < w->baseCount; ++r)
    if (w->baseDens[r].valueCount > K) K = w->baseDens[r].valueCount;
  nrvPostDensityTable(ctx, "Base", "Anvo.Norva.Base", w->baseDens, w->baseCount, K, true);
}

// Base-density parameters of the records the driver laid out. false after
// note 915.
bool fitBase(NrvPostRun* run) {
  NrvPostWork* w = &run->w;
  NrvContext* ctx = w->ctx;
  const int32_t n = run->n;
  int32_t searched = 0;
  for (int32_t r = 0; r < w->baseCount; ++r) {
    NrvDensityRec* d = w->baseDens + r;
    if (d->type == nrvDensIG && n == 1) {
      const double nu = ctx->nstar;
      const double s = run->fitScale;
      double a = nu / 2 - 1, b = s * nu / 2;
      if (w->priorKind == nrvPriorJeffreys) a += 1;
      if (w->priorKind == nrvPriorData && r < w->priorCount && w->priorDens[r].type == nrvDensIG) {
        a += w->priorDens[r].values[0] + 1;
        b += w->priorDens[r].values[1];
      }
      d->values[0] = a;
      d->values[1] = b;
    } else if (d->type == nrvDensIG || d->type == nrvDensIW) {
      searched |= EstIGW(w, d, 0);
    } else if (d->type == nrvDensT) {
      const int32_t q = d->dim;
      double* scale = d->values + q;
      for (int32_t i = 0; i < q; ++i) d->values[i] = 0.0;
      for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j <= i; ++j) scale[packedAt(i, j)] = ctx->asyCovParms ? ctx->asyCovParms[packedAt(i, j)] : 0.0;
      for (int32_t i = 0; i < q; ++i) {
        if (scale[packedAt(i, i)] < ctx->singularTol) {
          EstIGW(w, d, i);
          for (int32_t j = 0; j < q; ++j) scale[packedAt(i, j)] = 0.0;
          scale[packedAt(i, i)] = w->varEstimate;
        }
      }
      const double f = 5.76 * run->scale * run->scale / q;
      for (int32_t k = 0; k < q * (q + 1) / 2; ++k) scale[k] *= f;
      d->values[d->valueCount - 1] = 4.0;
      searched = 1;
    }
    if (d->type == nrvDensIG && !(d->values[0] > 0 && d->values[1] > 0)) {
      xpmlog(337, 915);
      return false;
    }
  }
  if (w->printSearch && !searched) xpmlog(337, 531);
  return true;
}

void startPoint(NrvPostRun* run) {
  NrvPostWork* w = &run->w;
  NrvContext* ctx = w->ctx;
  const int32_t n = run->n;
  double* x = run->startX;
  const ParsedStatement* s = run->stmt;
  const int32_t nStart = nrvListCount(s, 22);
  const double* start = nrvNumbers(s, 22);
  if (nStart > 0 && start) {
    for (int32_t i = 0; i < n; ++i) x[i] = i < nStart ? start[i] : 0.01;
    return;
  }
  std::memcpy(x, run->theta0, 8 * (size_t)n);
  if (w->storedCount > 0) {
    double best = -DBL_MAX;
    int32_t bestAt = -1;
    for (int32_t p = 0; p < w->storedCount; ++p) {
      const double* pt = w->storedPoints + (int64_t)p * n;
      std::memcpy(w->point, pt, 8 * (size_t)n);
      if (ctx->holdPresent && ctx->parmHeld) {
        std::vector<double> th(n);
        if (w->identity)
          std::memcpy(th.data(), pt, 8 * (size_t)n);
        else
          zmxrr(w->invTransform, pt, th.data(), n, n, 1);
        bool skip = false;
        for (int32_t i = 0; i < n && i < ctx->nCovParms; ++i)
          if (ctx->parmHeld[i] && th[i] != run->theta0[i]) skip = true;
        if (skip) continue;
      }
      const double r = w->storedLogPost[p] - Density(w);
      if (r > best) best = r, bestAt = p;
    }
    if (bestAt >= 0) {
      const double* pt = w->storedPoints + (int64_t)bestAt * n;
      if (w->identity)
        std::memcpy(x, pt, 8 * (size_t)n);
      else
        zmxrr(w->invTransform, pt, x, n, n, 1);
    }
  }
  for (int32_t i = 0; i < n; ++i)
    if (std::fabs(x[i]) < run->startMin) x[i] = run->startMin;
}

}  // namespace

// The MIVQUE0 information (packed, order n): tr(P dV_i P dV_j) with
// P = V^-1 - V^-1 X (X'V^-1X)^- X'V^-1 at G = 0 and R = I, the residual's
// row holding tr(P dV_i) and N - rank X. An objective and a derivative pass
// run with the MIVQUE0 switches on and stop where the fit would solve the
// equations; the derivative pieces give M. The switches go back as they
// were; every later evaluation reloads theta.
void nrvPostMivqueInformation(NrvPostWork* w, double* M) {
  NrvContext* ctx = w->ctx;
  const int32_t n = w->optCount, c = ctx->nCovParms;
  // The sparse factor holds G^-1 and cannot be formed at G = 0: the
  // information comes from the blocks of the equations instead.
  if (ctx->sparseMme && n == c + 1 && nrvSparseMivqueInformation(ctx, M) == 0) return;
  std::vector<double> theta(ctx->theta, ctx->theta + n);
  const int16_t pending = ctx->mivque0Pending, pieces = ctx->mivque0Pieces, skip = ctx->skipMivque0Solve;
  const int32_t mode = ctx->residualMethod;  // the sampler's own (3 when profiled)
  const int32_t nstar = ctx->nstar;
  ctx->mivque0Pending = ctx->mivque0Pieces = 1;
  ctx->skipMivque0Solve = 1;
  nrvset(ctx);
  if (mode >= 2) ctx->theta[c] = 1.0;
  ctx->derivsCurrent = 0;
  ctx->iterState = -3;
  // The passes start at the first subject: the stages since the fit (the
  // predicted values, for one) leave the counters past the last.
  ctx->subjectObsStart = 0;
  ctx->currentSubject = 0;
  ctx->nextStoragePosition = 0;
  ctx->blockSubjectBase = 0;
  while (ctx->iterState != 0 && ctx->iterState != 5) {
    if (ctx->iterState < 0) nrvFitPasses.load(ctx);
    nrvseq(ctx);
  }
  bool ok = ctx->iterState == 5;
  if (ok) {
    ctx->iterState = ctx->fitForm == 1 && !nrvDataBySubject(ctx) ? 6 : -6;
    while (ctx->iterState != 0 && ctx->iterState != 14) {
      if (ctx->iterState < 0) nrvFitPasses.load(ctx);
      nrvseq(ctx);
    }
    ok = ctx->iterState == 14;
  }
  std::fill(M, M + (int64_t)n * (n + 1) / 2, 0.0);
  if (ok) {
    // The equations' matrix without its right-hand side.
    const int32_t l = mode >= 2 ? c + 2 : c + 1;
    std::vector<double> eqs((int64_t)l * (l + 1) / 2), work(3 * (size_t)l + 3);
    std::vector<char> status(l + 1, '0');
    NrvMivqueEquations eq{};
    nrvMivqueEquationsOf(ctx, c, mode >= 2, &eq);
    nrvMivqueSolve(&eq, eqs.data(), nullptr, status.data(), work.data(), 0);
    std::memcpy(M, eqs.data(), 8 * (size_t)n * (n + 1) / 2);
  }
  ctx->iterState = 0;
  ctx->mivque0Pending = pending;
  ctx->mivque0Pieces = pieces;
  ctx->skipMivque0Solve = skip;
  ctx->nstar = nstar;
  ctx->derivsCurrent = 0;
  std::memcpy(ctx->theta, theta.data(), 8 * (size_t)n);
}

void nrvPostOptimizeBound(NrvPostRun* run) {
  NrvPostWork* w = &run->w;
  NrvContext* ctx = w->ctx;
  const int32_t n = run->n;
  w->criterion = DBL_MAX;
  w->iterCount = w->evalCount = 0;
  // A failed point lies the floor's distance below the log ratio at the
  // fit's estimate, so that it stays below every usable point.
  w->failedRatio = std::isfinite(run->initLogRatio) && run->initLogRatio < 0 ? run->initLogRatio + nrvPostLogFloor
                                                                              : nrvPostLogFloor;
  ctx->boundOptimizing = 0;
  ctx->ridge = 0.3125;
  if (run->progress) xpmlog(337, 517);
  OptimizerControl ctl{};
  ctl.parameterCount = n;
  ctl.boundsMode = 1;
  ctl.maxIterations = run->maxIter;
  ctl.acceptFirstStep = 1;
  ctl.tolerance = ctx->singcholTol > 0 ? ctx->singcholTol : 1e-8;
  ctl.ridgeMax = 1024;
  ctl.initialRidge = 0.3125;
  ctl.ridgeFactor = 4;
  std::vector<double> storage((size_t)znewrapStorageSize(&ctl, 1) + 1);
  std::vector<double> prev(n), reduced(n), lower(n), upper(n);
  std::vector<int32_t> active(n, -1);
  for (int32_t i = 0; i < n; ++i) {
    lower[i] = ctx->optLower && i < ctx->nCovParms ? ctx->optLower[i] : (i == run->Q ? ctx->residVarMin : -DBL_MAX);
    upper[i] = ctx->optUpper && i < ctx->nCovParms ? ctx->optUpper[i] : DBL_MAX;
  }
  std::memcpy(w->optParms, run->startX, 8 * (size_t)n);
  OptimizerWork ow{};
  ow.storage = storage.data();
  ow.hessian = w->hessian;
  ow.gradient = w->gradient;
  ow.reducedVector = reduced.data();
  ow.previousParameters = prev.data();
  ow.parameters = w->optParms;
  ow.lowerBounds = lower.data();
  ow.upperBounds = upper.data();
  ow.activeList = active.data();
  int32_t* savedActive = ctx->activeBounds;
  ctx->activeBounds = active.data();
  double* savedLower = ctx->optLower;
  double* savedUpper = ctx->optUpper;
  ctx->optLower = lower.data();
  ctx->optUpper = upper.data();
  double ridge = 0.0;
  ctx->boundOptimizing = 1;
  run->boundReturn = znewrap(w, &ow, &ctl, &ridge, OptRatio, OptRatioD, OptTerm);
  ctx->boundOptimizing = 0;
  ctx->activeBounds = savedActive;
  ctx->optLower = savedLower;
  ctx->optUpper = savedUpper;
  // The objective at the optimum, and point transformed there.
  const double phi = OptRatio(w);
  run->logBound = run->fuzz - phi;

  NrvTableRec* t = ctx->tableRec;
  if (!t) return;
  char name[24], label[40], technique[15], converge[10];
  if (run->restarts > 0) {
    // At most 19 and 30 characters.
    int64_t len = xpmstr(name, 20, 337, 650, run->restarts);
    name[len < 0 ? 0 : len > 19 ? 19 : len] = 0;
    len = xpmstr(label, 31, 337, 651, run->restarts);
    label[len < 0 ? 0 : len > 30 ? 30 : len] = 0;
  }
  std::vector<double> cov(n), tcov(n);
  double iters = w->iterCount, evals = w->evalCount, bound = run->logBound;
  if (run->restarts > 0)
    nrvtsu(t, label, (int64_t)std::strlen(label), name, 0);
  else
    nrvtsu(t, nullptr, 590, "Bound", 0);
  nrvtas(t, 15, technique, 591, "Technique");
  nrvtas(t, 10, converge, 592, "Converge");
  nrvtad(t, &iters, 599, "Iterations");
  nrvtad(t, &evals, 593, "Evaluations");
  nrvtad(t, &bound, 594, "LogBound");
  for (int32_t i = 0; i < n; ++i) {
    char c[16];
    std::snprintf(c, sizeof c, "CovP%d", i + 1);
    nrvtadg(t, &cov[i], nullptr, 573, i + 1, c, "CovP");
  }
  for (int32_t i = 0; i < n; ++i) {
    char c[16];
    std::snprintf(c, sizeof c, "TCovP%d", i + 1);
    nrvtadg(t, &tcov[i], nullptr, 582, i + 1, c, "TCovP");
  }
  nrvtini(t);
  nrvtout(t, "Anvo.Norva.Bound");
  std::memset(technique, ' ', sizeof technique);
  std::memset(converge, ' ', sizeof converge);
  char buf[64];
  int64_t len = xpmstr(buf, sizeof buf, 337, 595);
  std::memcpy(technique, buf, len < 15 ? len : 15);
  len = xpmstr(buf, sizeof buf, 337, run->boundReturn == 0 || run->boundReturn == 4 ? 596 : 597);
  std::memcpy(converge, buf, len < 10 ? len : 10);
  std::memcpy(cov.data(), w->optParms, 8 * (size_t)n);
  std::memcpy(tcov.data(), w->point, 8 * (size_t)n);
  nrvtput(t);
  nrvtcls(t);
}

void nrvPostSetup(NrvPostRun* run) {
  NrvPostWork* w = &run->w;
  NrvContext* ctx = w->ctx;
  const int32_t n = run->n;
  const bool rejection = run->alg == nrvAlgRejection;

  if (!w->baseDens) layOutBase(run);
  if (!w->baseFromData) AllocDenBase(ctx, w);
  buildTransform(run);

  // Start vectors: the fit's estimate, with values at their lower bound
  // replaced by the residual scale.
  run->startBlock = allocDoubles(ctx, 5 * (int64_t)n);
  double* adjusted = run->startBlock + n;
  w->center = run->startBlock;
  w->searchLow = run->startBlock + 2 * n;
  w->searchHigh = run->startBlock + 3 * n;
  for (int32_t i = 0; i < n; ++i) {
    const double lo = ctx->optLower && i < ctx->nCovParms ? ctx->optLower[i] : -DBL_MAX;
    adjusted[i] = run->theta0[i] < lo + 0.00000001 ? run->fitScale : run->theta0[i];
  }
  transformPoint(w, adjusted, w->center, n);
  for (int32_t i = 0; i < n; ++i) {
    w->searchLow[i] = w->center[i] / run->sFactor;
    w->searchHigh[i] = w->center[i] * run->sFactor;
  }
  std::memcpy(ctx->theta, run->theta0, 8 * (size_t)n);
  transformPoint(w, run->theta0, w->point, n);
  w->iterCount = w->evalCount = 0;
  run->initLogF = -0.5 * w->posterior(w);

  // Search table and search buffer while the base densities are fitted.
  const bool logRBound = run->haveLogRBound;
  if (rejection && !logRBound && !run->vcdf) {
    w->storeSearch = 1;
    const int64_t points = (int64_t)n * w->searchPoints * w->searchPoints;
    w->storedPoints = allocDoubles(ctx, points * n);
    w->storedLogPost = allocDoubles(ctx, points);
    w->storedCount = 0;
  }
  std::vector<double> searchCells(n);
  if (w->printSearch && ctx->tableRec) {
    NrvTableRec* t = ctx->tableRec;
    nrvtsu(t, nullptr, 580, "Search", 0);
    nrvtad(t, &w->searchParm, 581, "Parm");
    for (int32_t i = 0; i < n; ++i) {
      char c[16];
      std::snprintf(c, sizeof c, "TCovP%d", i + 1);
      nrvtadg(t, w->point + i, nullptr, 582, i + 1, c, "TCovP");
    }
    nrvtad(t, &w->objective, 583, "LogPost");
    nrvtini(t);
    nrvtout(t, "Anvo.Norva.Search");
    w->searchTable = t;
  }
  w->searchParm = 0;
  bool ok = w->baseFromData ? true : fitBase(run);
  if (w->searchTable) {
    nrvtcls(w->searchTable);
    w->searchTable = nullptr;
  }
  if (!ok) {
    run->stopped = 1;
    return;
  }
  CalcDenBase(ctx, w, run->stmt);
  printBase(run);

  if (run->alg != nrvAlgRwChain) {
    std::memcpy(ctx->theta, run->theta0, 8 * (size_t)n);
    transformPoint(w, run->theta0, w->point, n);
    run->initLogG = Density(w);
    run->initLogRatio = run->initLogF - run->initLogG;
  }

  // Grids.
  const ParsedStatement* s = run->stmt;
  for (int which = 0; which < 2; ++which) {
    const int32_t listSlot = which == 0 ? 29 : 31;
    const int32_t groups = nrvListCount(s, listSlot + 1);
    if (groups <= 0) continue;
    // The parser keeps the group ends as integer codes.
    const int32_t* endsList = nrvCodes(s, listSlot + 1);
    std::vector<int32_t> ends(groups);
    for (int32_t g = 0; g < groups; ++g) ends[g] = endsList ? endsList[g] : 0;
    const OptionSlot* o = qorStatementSlot(s, which == 0 ? 34 : 35);
    QorDataSet* out = o && o->present ? static_cast<QorDataSet*>(o->ref) : nullptr;
    if (!out) continue;
    GridIt(w, which, groups, ends.data(), nrvNumbers(s, listSlot), out, run->progress);
  }

  if (rejection) {
    if (run->haveLogRBound) return;
    run->startX = allocDoubles(ctx, n);
    startPoint(run);
    nrvPostOptimizeBound(run);
  }
}
