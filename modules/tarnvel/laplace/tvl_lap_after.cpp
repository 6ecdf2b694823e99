// After a Laplace or quadrature fit: the covariance C of the estimates
// (twice the inverse Hessian of the objective, from the bridge's covariance
// operation), the empirical sandwich, the covariance of the covariance
// parameters, the solution in the full column layout and the prediction
// variances of the random-effect solutions: H_i^-1 + D_i' C D_i, D_i the
// implicit derivatives of subject i's EBEs. Only the rows of the random
// effects in mme (fullMme) and the packed blocks (ebeCovFull) take H_i^-1
// whole; the variances alone take its diagonal, which a sparse H (one
// subject of every effect) gives without an inverse of order q.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_matstats.h"
#include "state/tvl_stages.h"
#include "iterations/tvl_fit_hessian.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_lap_multinomial.h"
#include "laplace/tvl_lap_storage.h"
#include "laplace/tvl_laplace.h"
#include "tables/tvl_builder_setup.h"
#include "tables/tvl_table_builder.h"
#include "state/tvl_requests.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

// x' C y over the n parameters, x and y strided.
double bilinear(const double* C, const double* x, const double* y, int64_t n, int64_t stride) {
  double sum = 0;
  for (int64_t a = 0; a < n; a++)
    for (int64_t b = 0; b < n; b++) sum += x[a * stride] * C[lapAt(a, b)] * y[b * stride];
  return sum;
}

// Row r of the prediction block: (C D)[., r] in the fixed columns of mme's
// row `row`, through the column mask.
void crossRow(TvlProcState* s, const double* C, const double* D, int64_t n, int64_t q, int64_t r, int64_t row) {
  TvlLapWork* w = s->lapWork;
  std::vector<int64_t> at((size_t)w->fixedCount + 1);
  tvlLapFixedLayout(s, at.data());
  for (int64_t k = 0; k < w->fixedCount; k++) {
    double sum = 0;
    for (int64_t b = 0; b < n; b++) sum += C[lapAt(k, b)] * D[b * q + r];
    w->mme[lapAt(row, at[(size_t)k])] = sum;
  }
}

void predictionTable(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  const int64_t order = w->mmeOrder;
  TvlTableBuilder* b = tvlMainBuilder(s);
  std::vector<double> row((size_t)order);
  int64_t r = 0;
  tvltsu(b, nullptr, 865, "PredictionVariance", (int32_t)order);
  tvltal(b, &r, 265, "Row");
  char name[32];
  for (int64_t j = 0; j < order; j++) {
    std::snprintf(name, sizeof name, "Col%lld", (long long)(j + 1));
    tvltadg(b, &row[(size_t)j], nullptr, 266, j + 1, name, "Col");
  }
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.Matrix");
  for (int64_t i = 0; i < order; i++) {
    r = i + 1;
    for (int64_t j = 0; j < order; j++) row[(size_t)j] = w->mme[lapAt(i, j)];
    tvltput(b);
  }
  tvltcls(b);
}

void covbDetails(TvlProcState* s, const double* model, const double* sandwich);

// The diagonal of subject i's H^-1 into out (q values): from the selected
// inverse of the one subject's sparse or block factor, else from its packed
// inverse.
// False when neither can be had (the packed inverse has said why).
bool predictionInverseDiagonal(TvlProcState* s, int64_t i, double* out) {
  TvlLapWork* w = s->lapWork;
  const int64_t q = w->q;
  TvlLapSparseSet* set = w->sparseSet;
  const bool factor = set && set->storageMode == TVL_LAP_STORE_SPARSE && set->haveFactor && !w->singularG &&
                      !w->rootCoords && !tvlLapDiagonalStorage(s);
  if (factor && zsminvdiag(&set->hessianZsm, out) == 0) return true;
  if (tvlLapSelectedInverse(s)) {
    for (int64_t r = 0; r < q; r++) out[r] = tvlLapSelectedInverseAt(s, r, r);
    return true;
  }
  const double* Hinv = tvlLapPredictionInverse(s, i);
  if (!Hinv) return false;
  for (int64_t r = 0; r < q; r++) out[r] = Hinv[lapAt(r, r)];
  return true;
}

// A free variance component the fit left on its bound 0 (its effects out
// of the point) carries no information: the covariance of the other
// parameters is the inverse of their own block of the Hessian, C_ff - C_fb
// C_bb^-1 C_bf, and its rows are 0, as for a held parameter.
void dropBoundNullVariances(TvlProcState* s, double* C) {
  TvlLapWork* w = s->lapWork;
  const int64_t n = w->parmCount;
  std::vector<int64_t> bound;
  int32_t k = 0;
  for (const TvlCovParm* c = s->covParmList; c && k < w->covCount; c = c->next, k++)
    if (w->nullCount > 0 && tvlLapFreeNullVariance(s, c, k)) bound.push_back(w->fixedCount + k);
  const int64_t b = (int64_t)bound.size();
  if (b == 0) return;
  // C_bb^-1 by Gauss-Jordan (b is small); a singular block only clears the rows.
  std::vector<double> M((size_t)(b * b)), inv((size_t)(b * b), 0.0);
  for (int64_t i = 0; i < b; i++) {
    inv[(size_t)(i * b + i)] = 1;
    for (int64_t j = 0; j < b; j++) M[(size_t)(i * b + j)] = C[lapAt(bound[(size_t)i], bound[(size_t)j])];
  }
  bool invertible = true;
  for (int64_t c = 0; c < b && invertible; c++) {
    const double pivot = M[(size_t)(c * b + c)];
    if (!(pivot > 0)) {
      invertible = false;
      break;
    }
    for (int64_t j = 0; j < b; j++) {
      M[(size_t)(c * b + j)] /= pivot;
      inv[(size_t)(c * b + j)] /= pivot;
    }
    for (int64_t r = 0; r < b; r++) {
      const double f = r == c ? 0 : M[(size_t)(r * b + c)];
      for (int64_t j = 0; j < b && f != 0; j++) {
        M[(size_t)(r * b + j)] -= f * M[(size_t)(c * b + j)];
        inv[(size_t)(r * b + j)] -= f * inv[(size_t)(c * b + j)];
      }
    }
  }
  std::vector<char> isBound((size_t)n, 0);
  for (int64_t x : bound) isBound[(size_t)x] = 1;
  std::vector<double> out(C, C + n * (n + 1) / 2);
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j <= i; j++) {
      if (isBound[(size_t)i] || isBound[(size_t)j]) {
        out[(size_t)lapAt(i, j)] = 0;
        continue;
      }
      double v = C[lapAt(i, j)];
      for (int64_t x = 0; x < b && invertible; x++)
        for (int64_t y = 0; y < b; y++)
          v -= C[lapAt(i, bound[(size_t)x])] * inv[(size_t)(x * b + y)] * C[lapAt(bound[(size_t)y], j)];
      out[(size_t)lapAt(i, j)] = v;
    }
  std::copy(out.begin(), out.end(), C);
}

}  // namespace

void Unpack(TvlProcState* s, const double* packed, double* out, const int8_t** mask, int32_t withEstimates) {
  TvlLapWork* w = s->lapWork;
  TvlParmBlock* pb = s->parmBlock;
  std::vector<int64_t> column((size_t)w->fixedCount + 1);
  tvlLapFixedLayout(s, column.data());
  column.resize((size_t)w->fixedCount);
  for (size_t a = 0; a < column.size(); a++) {
    for (size_t b = 0; b <= a; b++) out[lapAt(column[a], column[b])] = packed[lapAt((int64_t)a, (int64_t)b)];
    if (withEstimates) s->fixedSolution[column[a]] = pb->point[a];
  }
  if (mask) *mask = s->pivotFlags;
  (void)w;
}

int32_t tvllpaf(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  TvlParmBlock* pb = s->parmBlock;
  const int64_t n = w->parmCount, q = w->q, qq = q * (q + 1) / 2, N = w->subjects;
  const int64_t nn = n * (n + 1) / 2;
  // The fixed effects' full layout (a multinomial response's is longer).
  std::vector<int64_t> layout((size_t)w->fixedCount + 1);
  const int64_t p = tvlLapFixedLayout(s, layout.data());
  if (w->restart) std::memcpy(w->ebeBackup, w->ebe, sizeof(double) * (size_t)(N * q));
  TvlBridgeLink* area = s->nloBridge;
  if (!area || !s->nloOps || !s->nloOps->slot[10]) return 1;
  // HESSIAN: the Hessian of the objective itself, over all parameters.
  if (s->requests && s->requests->hessian) tvlFitHessianTable(s, 45);
  // 1. C = 2 (the bridge's inverse Hessian).
  area->requestMode = 2;
  std::vector<double> final(pb->point, pb->point + n);
  w->acceptOutOfBounds = 1;
  const int32_t rc = s->nloOps->slot[10](area);
  w->acceptOutOfBounds = 0;
  std::copy(final.begin(), final.end(), pb->point);
  if (rc != 0 || !area->resultMatrix) return 1;
  if (!w->cov) w->cov = static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * nn, 0x3006));
  if (!w->cov) return QOR_RC_NO_MEMORY;
  for (int64_t k = 0; k < nn; k++) w->cov[k] = 2.0 * area->resultMatrix[k];
  double* C = w->cov;
  // The final point's solutions, and with the gradient pass their implicit
  // derivatives (and the sandwich's subject gradients).
  const bool sandwich = w->empiricalRequested != 0;
  std::vector<double> meat;
  if (sandwich) {
    meat.assign((size_t)nn, 0.0);
    w->sandwichMeat = meat.data();
  }
  // The final point's solve starts from the final EBEs (the saved ones).
  const int32_t saved = s->fitDerivLevel;
  s->fitDerivLevel = 2;
  const int32_t grc = TVLlapd(s);
  s->fitDerivLevel = saved;
  w->sandwichMeat = nullptr;
  // A singular G's results in the coordinates of u.
  tvlLapLeaveRootCoords(s, 1);
  if (grc == 0) dropBoundNullVariances(s, C);
  if (grc != 0 && sandwich) xpmlog(839, 875);
  if (grc == 0 && sandwich) {
    std::vector<double> work((size_t)(n * n));
    std::vector<double> B(meat);
    // A failed MBN correction leaves the plain sandwich, without the factor
    // of the weighted one (the request itself stays for later fits).
    bool mbn = w->empiricalKind == 5, mbnFailed = false;
    if (mbn && tvlmbn(s, C, B.data(), n, work.data(), s->usedFreqSum, (double)N) != 0) {
      xpmlog(839, 752);
      B = meat;
      mbn = false;
      mbnFailed = true;
    }
    if (!mbn) {
      // C M C.
      for (int64_t a = 0; a < n; a++)
        for (int64_t b = 0; b <= a; b++) {
          double sum = 0;
          for (int64_t e = 0; e < n; e++)
            for (int64_t f = 0; f < n; f++) sum += C[lapAt(a, e)] * meat[(size_t)lapAt(e, f)] * C[lapAt(f, b)];
          B[(size_t)lapAt(a, b)] = sum;
        }
      if (w->weighted && N > 1 && !mbnFailed)
        for (auto& v : B) v *= (double)N / (double)(N - 1);
    }
    if (!w->modelCov) w->modelCov = static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * nn, 0x3006));
    if (w->modelCov) std::memcpy(w->modelCov, C, sizeof(double) * (size_t)nn);
    std::memcpy(C, B.data(), sizeof(double) * (size_t)nn);
    if (s->covbDetails && w->modelCov) covbDetails(s, w->modelCov, C);
  }
  // 2. The covariance parameters' block.
  const int64_t c = n - w->fixedCount, f = w->fixedCount;
  if (!w->covParmCov) w->covParmCov = static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * (c * (c + 1) / 2 + 1), 0x3006));
  if (!w->covParmCov) return QOR_RC_NO_MEMORY;
  for (int64_t a = 0; a < c; a++)
    for (int64_t b = 0; b <= a; b++) w->covParmCov[lapAt(a, b)] = C[lapAt(f + a, f + b)];
  // The asymptotic covariance of the covariance parameters is that block.
  if (!s->asyCov) s->asyCov = w->covParmCov;
  // 3. mme: the fixed effects in the full layout, then with fullMme the
  // rows of the random effects.
  w->mmeOrder = p + (w->fullMme ? N * q : 0);
  const int64_t order = w->mmeOrder;
  w->mme = static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * (order * (order + 1) / 2 + 1), 0x3006));
  if (!w->ebeCov) w->ebeCov = static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * (N * (w->ebeCovFull ? qq : q) + 1), 0x3006));
  if (!w->mme || !w->ebeCov) return QOR_RC_NO_MEMORY;
  for (int64_t j = 0; j < p; j++) s->fixedSolution[j] = 0;
  Unpack(s, C, w->mme, nullptr, 1);
  // 4. Prediction variances H_i^-1 + D_i' C D_i.
  const bool whole = w->fullMme || w->ebeCovFull;
  std::vector<double> diagonal(whole ? 0 : (size_t)q);
  for (int64_t i = 0; i < N; i++) {
    // Without a SUBJECT= effect H^-1 comes from the sparse factor; when its
    // dense form cannot be held the block stays 0 (the cross rows are still
    // written).
    const double* Hinv = whole ? tvlLapPredictionInverse(s, i) : nullptr;
    const bool have = whole ? Hinv != nullptr : predictionInverseDiagonal(s, i, diagonal.data());
    const double* D = w->ebeDerivs + i * n * q;
    if (!have) std::memset(w->ebeCov + i * (w->ebeCovFull ? qq : q), 0, sizeof(double) * (size_t)(w->ebeCovFull ? qq : q));
    for (int64_t r = 0; r < q && have; r++)
      for (int64_t m = whole ? 0 : r; m <= r; m++) {
        // An effect left out (its variance held at 0) is known: 0 with no variance.
        const bool known = tvlLapIsNullEffect(s, r) || tvlLapIsNullEffect(s, m);
        const double h = whole ? Hinv[lapAt(r, m)] : diagonal[(size_t)r];
        const double v = known ? 0.0 : h + bilinear(C, D + r, D + m, n, q);
        if (w->ebeCovFull) w->ebeCov[i * qq + lapAt(r, m)] = v;
        else if (r == m) w->ebeCov[i * q + r] = v;
        if (w->fullMme) w->mme[lapAt(p + i * q + r, p + i * q + m)] = v;
      }
    if (w->fullMme)
      for (int64_t r = 0; r < q; r++) crossRow(s, C, D, n, q, r, p + i * q + r);
  }
  // Between subjects: D_i' C D_k, the effects left out known (0).
  if (w->fullMme && w->crossPredCov)
    for (int64_t i = 1; i < N; i++)
      for (int64_t k = 0; k < i; k++)
        for (int64_t r = 0; r < q; r++)
          for (int64_t m = 0; m < q; m++) {
            const bool known = tvlLapIsNullEffect(s, r) || tvlLapIsNullEffect(s, m);
            w->mme[lapAt(p + i * q + r, p + k * q + m)] =
                known ? 0.0 : bilinear(C, w->ebeDerivs + i * n * q + r, w->ebeDerivs + k * n * q + m, n, q);
          }
  if (w->predVarTable) predictionTable(s);
  s->covbPrint = w->mme;
  // The readers of the final solve's dense inverse (OUTPUT, the random parts
  // of CONTRAST and ESTIMATE) form it when they run.
  w->afterFitDone = 1;
  return 0;
}

namespace {

// The CovBModelBased and CovB tables of the fixed effects in the full
// layout, and the CovBDetails comparison of the two.
void covbDetails(TvlProcState* s, const double* model, const double* sandwich) {
  const int64_t p = s->xColumns, pp = p * (p + 1) / 2;
  double* a = static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * pp, 0x3006));
  double* b = static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * pp, 0x3006));
  if (!a || !b) return;
  Unpack(s, model, a, nullptr, 0);
  Unpack(s, sandwich, b, nullptr, 0);
  s->covBModelBased = a;
  s->covB = b;
  s->packedFixed = 0;
  tvloutm(s, 48);
  tvloutm(s, 6);
  TvlMatStats stats[2];
  std::memset(stats, 0, sizeof stats);
  std::vector<double> work((size_t)pp);
  const double tol = s->singular > 0 ? s->singular : 1.110223024625157e-12;
  if (tvlmsim(a, b, p, work.data(), &stats[0], &stats[1], tol) == 0) {
    s->covBDiag[0] = &stats[0];
    s->covBDiag[1] = &stats[1];
    tvloutm(s, 47);
  } else {
    xpmlog(839, 909);
  }
  s->covBDiag[0] = s->covBDiag[1] = nullptr;
}

}  // namespace
