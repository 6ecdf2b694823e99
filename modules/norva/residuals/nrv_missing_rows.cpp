// Rows without response, predicted from the observed rows of their subject:
//
//   pred_m = x_m'b + c_m'V^-1 (y_O - X_O b)
//   var_m  = s_m - c_m'V^-1 c_m + a_m'C a_m,  a_m = X_O'V^-1 c_m - x_m,
//
// V the marginal covariance of the observed rows O, c_m the covariances of
// row m with them and s_m its variance. V, c_m and s_m are the subject's V
// over all its usable rows, as the V builder forms it with the rows without
// response kept in their places, on the data scale.
//
// Under Kenward-Roger C is the unadjusted covariance, and the variance takes
// 2 sum_kl W_kl A_k'P A_l, W the asymptotic covariance of the covariance
// parameters, P = V^-1 - V^-1 X_O C X_O'V^-1 and A_k = dc_k - dV_k (P c_m +
// V^-1 X_O C x_m) from the derivatives of the subject's V.
#include "residuals/nrv_missing_rows.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "covariance/nrv_sweep.h"
#include "covariance/nrv_vmatrix.h"
#include "estimation/nrv_fit_passes.h"
#include "likelihood/nrv_kr_subject.h"
#include "qor/hk_handle.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "covariance/nrv_ratio_scope.h"
#include "state/linference_rec.h"
#include "state/nrv_df_record.h"
#include "state/nrv_context.h"

namespace {

double* PoolDoubles(HKPool* pool, int64_t n) {
  if ((double)n > 9007199254740992.0) {
    xpmlog(337, 349);
    xexit(QOR_RC_NO_MEMORY, 0);
  }
  void* p = pool->ops->allocate(pool, 8 * (n > 0 ? n : 1), HK_ALLOC_ZERO);
  if (!p) qorOutOfMemory();
  return static_cast<double*>(p);
}

inline double At(const double* S, int64_t i, int64_t j) {
  return i >= j ? S[i * (i + 1) / 2 + j] : S[j * (j + 1) / 2 + i];
}
inline double At(const std::vector<double>& S, int64_t i, int64_t j) { return At(S.data(), i, j); }

// The derivatives of the loaded subject's V over all its rows in the
// covariance parameters on the data scale, packed, K of them. V on the data
// scale is s2 times V built from the ratio parameters: a parameter divided
// by s2 keeps its ratio derivative, one divided by sqrt(s2) takes sqrt(s2),
// an unscaled one s2; the profiled residual variance's derivative is V with
// every scaled parameter at 0. The R blocks already count every row.
void SubjectDerivatives(NrvContext* c, int32_t n, int32_t K, double scale, std::vector<double>* D) {
  const int64_t m = (int64_t)n * (n + 1) / 2;
  D->assign((size_t)(K * m), 0.0);
  std::vector<double> blockWork((size_t)m + 1), gWork;
  double* const savedLik = c->likWork;
  double* const savedGDeriv = c->gDeriv;
  c->likWork = blockWork.data();  // the block work of the R-side derivative
  if (!c->gDeriv && c->nColsZ > 0) {
    gWork.assign((size_t)c->nColsZ * (c->nColsZ + 1) / 2 + 1, 0.0);
    c->gDeriv = gWork.data();
  }
  const bool profiled = c->residualMethod >= 2 && K > c->nCovParms;
  for (int32_t k = 0; k < c->nCovParms && k < K; k++) {
    if (c->holdPresent && c->parmHeld && c->parmHeld[k]) continue;
    double* out = D->data() + (int64_t)k * m;
    if (!nrvSubjectDeriv(c, false, k, out, n)) continue;
    const int32_t kind = profiled && c->profileScale ? c->profileScale[k] : 0;
    const double f = !profiled ? 1.0 : kind == 1 ? 1.0 : kind == 2 ? std::sqrt(scale) : scale;
    if (f != 1.0)
      for (int64_t e = 0; e < m; e++) out[e] *= f;
  }
  c->likWork = savedLik;
  c->gDeriv = savedGDeriv;
  if (profiled && !(c->holdPresent && c->parmHeld && c->parmHeld[c->nCovParms])) {
    std::vector<double> theta(c->theta, c->theta + c->nCovParms);
    for (int32_t k = 0; k < c->nCovParms; k++)
      if (c->profileScale && c->profileScale[k] != 0) c->theta[k] = 0;
    if (c->nColsZ > 0 && c->gMatrix) nrvg(c);
    nrvvmat(c);
    std::memcpy(D->data() + (int64_t)c->nCovParms * m, c->blockV, sizeof(double) * (size_t)m);
    std::memcpy(c->theta, theta.data(), sizeof(double) * theta.size());
    if (c->nColsZ > 0 && c->gMatrix) nrvg(c);
  }
}

}  // namespace

void nrvPredictMissingRows(NrvContext* ctx, bool derivDf, const double* C, HKPool* pool, NrvMissingRowResults* out) {
  NrvContext* c = ctx;
  // Kenward-Roger: the predictions are formed with the unadjusted C, to
  // which the correction of their variance is added.
  const int32_t K = c->residualMethod >= 2 ? c->nCovParmsAll : c->nCovParms;
  const bool kr = derivDf && (c->ddfMethod == 4 || c->ddfMethod == 5) && c->asyCovParms && c->krTermWork &&
                  c->parmSide && c->derivZero && K > 0;
  if (kr) C = c->krTermWork;
  // Derivative df: the gradient of each prediction-error variance.
  const NrvDfRecord* dfr = c->dfRecord;
  const bool grads = derivDf && c->asyCovParms && c->parmSide && c->derivZero && K > 0 && dfr && dfr->krDerivs &&
                     dfr->krCount >= K && dfr->krOrder == c->nFixedColumns;
  const bool derivs = kr || grads;
  const int64_t N = c->nObsRead;
  const int32_t p = c->nFixedColumns;
  out->pool = pool;
  out->pred = PoolDoubles(pool, 2 * N + 2);
  out->var = out->pred + N + 1;
  for (int64_t i = 0; i < 2 * N + 2; i++) out->pred[i] = qorMissing();
  out->K = grads ? K : 0;
  out->grad = out->base = nullptr;
  out->gradRow = nullptr;
  if (grads) {
    out->grad = PoolDoubles(pool, (int64_t)(K + 1) * (N + 1));
    out->base = out->grad + (int64_t)K * (N + 1);
    out->gradRow = reinterpret_cast<double**>(PoolDoubles(pool, K));
  }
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
  std::vector<double> predRows, varRows, gradRows, baseRows;
  predRows.reserve((size_t)N);
  varRows.reserve((size_t)N);
  std::vector<double> Vall, Voo, u, r, t, d, a, cm, dV, VX, P, A;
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
    if (grads) {
      gradRows.resize((base + (size_t)n) * (size_t)K, 0.0);
      baseRows.resize(base + (size_t)n, qorMissing());
    }
    if (mis.empty()) continue;
    // V over every loaded row: the R blocks count their rows without response.
    std::vector<int32_t> used(c->blockUsedCounts, c->blockUsedCounts + c->nBlocks);
    for (int32_t b = 0; b < c->nBlocks; b++)
      if (c->blockMissingCounts) c->blockUsedCounts[b] += c->blockMissingCounts[b];
    nrvvmat(c);
    Vall.assign(c->blockV, c->blockV + (int64_t)n * (n + 1) / 2);
    if (derivs) SubjectDerivatives(c, n, K, scale, &dV);
    for (int32_t b = 0; b < c->nBlocks; b++) c->blockUsedCounts[b] = used[(size_t)b];
    const double* V = Vall.data();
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
    // V^-1 X_O and, for Kenward-Roger, P = V^-1 - V^-1 X_O C X_O'V^-1 over
    // the observed rows.
    if (derivs) {
      VX.assign((size_t)no * p, 0.0);
      for (int32_t i = 0; i < no; i++)
        for (int32_t j = 0; j < p; j++) {
          double t = 0;
          for (int32_t e = 0; e < no; e++) t += At(Voo, i, e) * X[(int64_t)obs[e] * p + j];
          VX[(size_t)i * p + j] = t;
        }
    }
    if (kr) {
      P.assign(Voo.begin(), Voo.end());
      zmxrsr(VX.data(), C, P.data(), no, p, -1);
    }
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
      double var = zmxq1(a.data(), C, p, 1) - qv + sm;
      if (grads) {
        // d var / d theta_k = a'dC_k a + 2 e'C a + ds_k + t'dV_k t - 2 dc_k't,
        // e = X_O'V^-1 (dc_k - dV_k t), dC_k the fit's derivative of C.
        const int64_t mm = (int64_t)n * (n + 1) / 2;
        std::vector<double> Ca((size_t)p, 0.0), dVt((size_t)no);
        for (int32_t j = 0; j < p; j++)
          for (int32_t l = 0; l < p; l++) Ca[(size_t)j] += At(C, j, l) * a[(size_t)l];
        double* gr = gradRows.data() + (base + (size_t)m) * (size_t)K;
        for (int32_t k = 0; k < K; k++) {
          const double* Dk = dV.data() + (int64_t)k * mm;
          double g = At(Dk, m, m);
          for (int32_t i = 0; i < no; i++) {
            double s = 0;
            for (int32_t e = 0; e < no; e++) s += At(Dk, obs[i], obs[e]) * t[(size_t)e];
            dVt[(size_t)i] = At(Dk, m, obs[i]) - s;  // dc_k - dV_k t
            g += t[(size_t)i] * (s - 2.0 * At(Dk, m, obs[i]));
          }
          double eCa = 0;
          for (int32_t i = 0; i < no; i++) {
            double h = 0;
            for (int32_t e = 0; e < no; e++) h += At(Voo, i, e) * dVt[(size_t)e];
            for (int32_t j = 0; j < p; j++) eCa += h * X[(int64_t)obs[i] * p + j] * Ca[(size_t)j];
          }
          gr[k] = zmxq1(a.data(), dfr->krDerivs[k], p, 1) + 2.0 * eCa + g;
        }
        baseRows[base + (size_t)m] = var;
      }
      if (kr) {
        // A_k = dc_k - dV_k (P c_m + V^-1 X_O C x_m); var += 2 sum_kl W_kl A_k'P A_l.
        const int64_t mm = (int64_t)n * (n + 1) / 2;
        std::vector<double> g((size_t)no, 0.0), Cx((size_t)p, 0.0);
        for (int32_t j = 0; j < p; j++)
          for (int32_t l = 0; l < p; l++) Cx[(size_t)j] += At(C, j, l) * xm[l];
        for (int32_t i = 0; i < no; i++) {
          double t = 0;
          for (int32_t e = 0; e < no; e++) t += At(P, i, e) * cm[(size_t)e];
          for (int32_t j = 0; j < p; j++) t += VX[(size_t)i * p + j] * Cx[(size_t)j];
          g[(size_t)i] = t;
        }
        A.assign((size_t)K * no, 0.0);
        for (int32_t k = 0; k < K; k++) {
          const double* Dk = dV.data() + (int64_t)k * mm;
          double* Ak = A.data() + (int64_t)k * no;
          for (int32_t i = 0; i < no; i++) {
            double t = At(Dk, m, obs[i]);
            for (int32_t e = 0; e < no; e++) t -= At(Dk, obs[i], obs[e]) * g[(size_t)e];
            Ak[i] = t;
          }
        }
        std::vector<double> PA((size_t)no);
        double corr = 0;
        for (int32_t k = 0; k < K; k++) {
          const double* Ak = A.data() + (int64_t)k * no;
          for (int32_t i = 0; i < no; i++) {
            double t = 0;
            for (int32_t e = 0; e < no; e++) t += At(P, i, e) * Ak[e];
            PA[(size_t)i] = t;
          }
          for (int32_t l = 0; l <= k; l++) {
            const double* Al = A.data() + (int64_t)l * no;
            double q = 0;
            for (int32_t i = 0; i < no; i++) q += Al[i] * PA[(size_t)i];
            corr += (l == k ? 2.0 : 4.0) * At(c->asyCovParms, k, l) * q;
          }
        }
        var += corr;
      }
      varRows[base + (size_t)m] = var;
    }
  }
  // Over the records, from the last: excluded records have no prediction.
  int64_t from = (int64_t)predRows.size();
  for (int64_t rIdx = N - 1; rIdx >= 0; rIdx--) {
    if (c->obsExcluded && c->obsExcluded[rIdx]) continue;
    if (--from < 0) break;
    out->pred[rIdx] = predRows[(size_t)from];
    out->var[rIdx] = varRows[(size_t)from];
    if (grads) {
      out->base[rIdx] = baseRows[(size_t)from];
      std::memcpy(out->grad + rIdx * K, gradRows.data() + (size_t)from * (size_t)K, sizeof(double) * (size_t)K);
    }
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

void nrvMissingRowInference(NrvContext*, NrvMissingRowResults* results, int64_t r, LInferenceRec* rec) {
  results->dfMethod = rec->dfMethod;
  if (!results->grad || rec->dfMethod == 0 || qorIsMissing(results->base[r])) {
    // No derivative terms: the record's default df.
    rec->dfMethod = 0;
    return;
  }
  // With L = (x, 1) over the bordered matrices, L'dM_k L is the derivative
  // of the prediction-error variance and L'Phi L its unadjusted value: the
  // same df from matrices of order 1 and L = 1.
  for (int32_t k = 0; k < results->K; k++) results->gradRow[k] = results->grad + r * results->K + k;
  results->unit = 1.0;
  rec->lMatrix = &results->unit;
  rec->columnCount = 1;
  rec->workCapacity = 1;
  rec->derivMatrices = results->gradRow;
  rec->krBaseCov = results->base + r;
  rec->krWork = nullptr;
  rec->sparseMme = 0;
}

void nrvMissingRowRelease(NrvContext*, NrvMissingRowResults* results) {
  if (results->pred && results->pool) {
    HKPool* pool = static_cast<HKPool*>(results->pool);
    pool->ops->free(pool, results->pred);
    if (results->grad) pool->ops->free(pool, results->grad);
    if (results->gradRow) pool->ops->free(pool, results->gradRow);
  }
  results->pred = results->var = results->grad = results->base = nullptr;
  results->gradRow = nullptr;
}
