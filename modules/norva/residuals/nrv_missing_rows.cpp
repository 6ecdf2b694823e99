// Rows without response, predicted from the observed rows of their subject:
//
//   pred_m = x_m'b + c_m'V^-1 (y_O - X_O b)
//   var_m  = s_m - c_m'V^-1 c_m + a_m'C a_m,  a_m = X_O'V^-1 c_m - x_m,
//
// V the marginal covariance of the observed rows O, c_m the covariances of
// row m with them and s_m its variance. V, c_m and s_m are the subject's V
// over all its usable rows, as the V builder forms it with the rows without
// response kept in their places, on the data scale.
#include "residuals/nrv_missing_rows.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "covariance/nrv_sweep.h"
#include "covariance/nrv_vmatrix.h"
#include "estimation/nrv_fit_passes.h"
#include "qor/hk_handle.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/services.h"
#include "qor/status.h"
#include "residuals/nrv_ratio_scope.h"
#include "state/linference_rec.h"
#include "state/nrv_context.h"

namespace {

double* PoolDoubles(HKPool* pool, int64_t n) {
  if ((double)n > 9007199254740992.0) {
    xpmlog(337, 349);
    xexit(QOR_RC_NO_MEMORY, 0);
  }
  void* p = pool->ops->allocate(pool, 8 * (n > 0 ? n : 1), HK_ALLOC_ZERO);
  if (!p) xexit(QOR_RC_NO_MEMORY, 0);
  return static_cast<double*>(p);
}

inline double& At(double* S, int64_t i, int64_t j) {
  return i >= j ? S[i * (i + 1) / 2 + j] : S[j * (j + 1) / 2 + i];
}

}  // namespace

void nrvPredictMissingRows(NrvContext* ctx, bool derivDf, const double* C, HKPool* pool, NrvMissingRowResults* out) {
  NrvContext* c = ctx;
  (void)derivDf;
  const int64_t N = c->nObsRead;
  const int32_t p = c->nFixedColumns;
  out->pool = pool;
  out->pred = PoolDoubles(pool, 2 * N + 2);
  out->var = out->pred + N + 1;
  for (int64_t i = 0; i < 2 * N + 2; i++) out->pred[i] = qorMissing();
  const double s2 = c->residualVariance;
  const double scale = c->residualMethod >= 2 && !std::isnan(s2) ? s2 : 1.0;
  const double* beta = c->fixedSolution;

  NrvRatioScope ratio(c);
  double* const savedCached = c->cachedSubjBlock;
  const int16_t savedSkipRaw = c->skipRawReload, savedFullRandom = c->fullRandomForm;
  const int16_t savedKeep = c->keepMissingResponse;
  HKPool* const savedWorkAlloc = c->workAlloc;
  c->cachedSubjBlock = nullptr;
  if (c->fitForm == 1) {
    c->skipRawReload = 1;
    c->fullRandomForm = 1;
  }
  c->workAlloc = pool;  // V of the subjects comes from the call's pool
  c->blockV = nullptr;
  c->blockVCap = 0;
  c->currentSubject = 0;
  c->subjectObsStart = 0;
  c->nextStoragePosition = 0;
  c->keepMissingResponse = 1;
  c->loadAllObs = 1;

  // Compact results in load order, spread over the records at the end.
  std::vector<double> predRows, varRows;
  predRows.reserve((size_t)N);
  varRows.reserve((size_t)N);
  std::vector<double> Voo, u, r, t, d, a, cm;
  std::vector<int32_t> obs, mis;
  std::vector<char> status;
  std::vector<double> work, diag;
  for (int32_t s = 0; s < c->nSubjects; s++) {
    c->currentSubject = s;
    nrvFitPasses.load(c);
    const int32_t n = c->nObsLoaded;
    const double* X = c->xRows;
    const double* y = c->yValues;
    obs.clear();
    mis.clear();
    for (int32_t i = 0; i < n; i++) {
      const double w = c->haveWeight && c->weights ? c->weights[i] : 1.0;
      if (c->haveWeight && (std::isnan(w) || w <= 0)) continue;
      (std::isnan(y[i]) ? mis : obs).push_back(i);
    }
    const size_t base = predRows.size();
    predRows.resize(base + (size_t)n, qorMissing());
    varRows.resize(base + (size_t)n, qorMissing());
    if (mis.empty()) continue;
    // V over every loaded row: the R blocks count their rows without response.
    std::vector<int32_t> used(c->blockUsedCounts, c->blockUsedCounts + c->nBlocks);
    for (int32_t b = 0; b < c->nBlocks; b++)
      if (c->blockMissingCounts) c->blockUsedCounts[b] += c->blockMissingCounts[b];
    nrvvmat(c);
    for (int32_t b = 0; b < c->nBlocks; b++) c->blockUsedCounts[b] = used[(size_t)b];
    double* V = c->blockV;
    const int32_t no = (int32_t)obs.size();
    Voo.assign((size_t)no * (no + 1) / 2, 0.0);
    for (int32_t i = 0; i < no; i++)
      for (int32_t j = 0; j <= i; j++) Voo[(size_t)i * (i + 1) / 2 + j] = scale * At(V, obs[i], obs[j]);
    status.assign((size_t)no + 1, '0');
    work.assign((size_t)no + 1, 0.0);
    diag.assign((size_t)no + 1, 0.0);
    if (no > 0) nrvhkswp(c, Voo.data(), 0, no, no, status.data(), c->singularTol, work.data(), diag.data(), nullptr, 1);
    r.assign((size_t)no, 0.0);
    for (int32_t i = 0; i < no; i++) {
      double xb = 0;
      for (int32_t j = 0; j < p; j++) xb += X[(int64_t)obs[i] * p + j] * beta[j];
      r[(size_t)i] = y[obs[i]] - xb;
    }
    u.assign((size_t)no, 0.0);
    zmxsr(Voo.data(), r.data(), u.data(), no, 1);
    for (int32_t m : mis) {
      const double* xm = X + (int64_t)m * p;
      cm.assign((size_t)no, 0.0);
      for (int32_t i = 0; i < no; i++) cm[(size_t)i] = scale * At(V, m, obs[i]);
      const double sm = scale * At(V, m, m);
      t.assign((size_t)no, 0.0);
      zmxsr(Voo.data(), cm.data(), t.data(), no, 1);
      double qv = 0, pred = 0;
      for (int32_t i = 0; i < no; i++) {
        qv += cm[(size_t)i] * t[(size_t)i];
        pred += cm[(size_t)i] * u[(size_t)i];
      }
      d.assign((size_t)p, 0.0);
      for (int32_t i = 0; i < no; i++)
        for (int32_t j = 0; j < p; j++) d[(size_t)j] += t[(size_t)i] * X[(int64_t)obs[i] * p + j];
      a.assign((size_t)p, 0.0);
      for (int32_t j = 0; j < p; j++) {
        a[(size_t)j] = d[(size_t)j] - xm[j];
        pred += xm[j] * beta[j];
      }
      predRows[base + (size_t)m] = pred;
      varRows[base + (size_t)m] = zmxq1(a.data(), C, p, 1) - qv + sm;
    }
  }
  // Over the records, from the last: excluded records have no prediction.
  int64_t from = (int64_t)predRows.size();
  for (int64_t rIdx = N - 1; rIdx >= 0; rIdx--) {
    if (c->obsExcluded && c->obsExcluded[rIdx]) continue;
    if (--from < 0) break;
    out->pred[rIdx] = predRows[(size_t)from];
    out->var[rIdx] = varRows[(size_t)from];
  }

  if (c->blockV) pool->ops->free(pool, c->blockV);
  c->blockV = nullptr;
  c->blockVCap = 0;
  c->workAlloc = savedWorkAlloc;
  c->cachedSubjBlock = savedCached;
  c->skipRawReload = savedSkipRaw;
  c->fullRandomForm = savedFullRandom;
  c->keepMissingResponse = savedKeep;
  c->loadAllObs = 0;
  c->currentSubject = c->nSubjects;
}

void nrvMissingRowInference(NrvContext*, NrvMissingRowResults* results, int64_t, LInferenceRec* rec) {
  // The df of these rows is the record's default df (no derivative terms).
  results->dfMethod = rec->dfMethod;
  rec->dfMethod = 0;
}

void nrvMissingRowRelease(NrvContext*, NrvMissingRowResults* results) {
  if (results->pred && results->pool) {
    HKPool* pool = static_cast<HKPool*>(results->pool);
    pool->ops->free(pool, results->pred);
  }
  results->pred = results->var = nullptr;
}
