// Satterthwaite and Kenward-Roger denominator degrees of freedom of one
// linear combination, from the asymptotic covariance W of the covariance
// parameters and the derivatives D_k of the fixed-effects covariance.
#include <cmath>
#include <cstring>
#include <vector>

#include "inference/nrv_inference.h"
#include "qor/hypotheses/ddf_approx.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/numerics/sparse_symmetric.h"
#include "state/linference_rec.h"

namespace {

// g_k = r' D_k r for every covariance parameter; the sparse path solves the
// mixed-model equations for the padded row and takes the quadratic forms of
// the solution with the sparse derivative matrices.
void rowGradient(LInferenceRec* rec, const double* row, bool allowSparse) {
  int32_t q = rec->covParmUsed, p = rec->columnCount;
  if (allowSparse && rec->sparseMme && rec->sparseDerivValues && rec->mmeWork) {
    int64_t n = rec->mmeOrder;
    for (int64_t i = 0; i < n; ++i) rec->mmeWork[i] = i < p ? row[i] : 0.0;
    zsluso2(n, rec->mmePermutation, rec->mmeFactorIndex, rec->mmeFactorValues, rec->mmeWork);
    for (int32_t k = 0; k < q; ++k) {
      double out = 0.0;
      zsluqaf(n, 1, n, rec->sparseDerivIndex[k], rec->sparseDerivValues[k], rec->mmeWork, &out,
              rec->sparseQuadWork);
      rec->krGradient[k] = out;
    }
    return;
  }
  // A row over the whole equations (a random-effect solution, an estimate
  // with a random part) has few nonzero coefficients: the quadratic forms
  // over those alone.
  std::vector<int32_t> nz;
  for (int32_t j = 0; j < p; ++j)
    if (row[j] != 0.0) nz.push_back(j);
  const bool sparse = (int64_t)nz.size() * 2 < p;
  for (int32_t k = 0; k < q; ++k) {
    const double* D = rec->derivMatrices ? rec->derivMatrices[k] : nullptr;
    if (!D) {
      rec->krGradient[k] = 0.0;
    } else if (!sparse) {
      rec->krGradient[k] = zmxq1(row, D, p, 1);
    } else {
      double g = 0.0;
      for (size_t a = 0; a < nz.size(); ++a) {
        const int64_t i = nz[a];
        const double* Di = D + i * (i + 1) / 2;
        double off = 0.0;
        for (size_t b = 0; b < a; ++b) off += row[nz[b]] * Di[nz[b]];
        g += row[i] * (2.0 * off + Di[i] * row[i]);
      }
      rec->krGradient[k] = g;
    }
  }
}

double gradientVariance(LInferenceRec* rec) {
  return zmxq1(rec->krGradient, rec->asyCovMatrix, rec->covParmUsed, 1);
}

// The gradient lives in the record when it has room, else in a local vector.
struct GradientSlot {
  std::vector<double> own;
  double* saved;
  LInferenceRec* rec;
  explicit GradientSlot(LInferenceRec* r) : saved(r->krGradient), rec(r) {
    if (!r->krGradient) {
      own.assign((size_t)(r->covParmUsed > 0 ? r->covParmUsed : 1), 0.0);
      r->krGradient = own.data();
    }
  }
  ~GradientSlot() { rec->krGradient = saved; }
};

}  // namespace

namespace nrvlinf {

void packedSandwich(const double* L, int32_t m, int32_t p, const double* A, double* out) {
  zmxrsr(L, A, out, m, p, 0);
}

double limitDf(double df, int32_t bound) {
  if (bound >= 1 && df > bound) return (double)bound;
  return df > 1.0 ? df : 1.0;
}

}  // namespace nrvlinf

namespace {

// The record as the common approximations see it; Norva bounds a df by its
// upper bound only when that bound is at least 1.
DdfView viewOf(LInferenceRec* rec, int32_t rows, const double* modelCov) {
  DdfView v;
  std::memset(&v, 0, sizeof v);
  v.rowCount = rows;
  v.fixedCount = rec->columnCount;
  v.covParmCount = rec->covParmUsed;
  v.clampAlways = 0;
  v.lRows = rec->lMatrix;
  v.rowVariance = rec->varianceOut;
  v.modelCov = modelCov;
  v.derivs = rec->derivMatrices;
  v.covParmCov = rec->asyCovMatrix;
  v.gradient = rec->krGradient;
  v.tolerance = rec->singularTol;
  v.maxDf = rec->dfUpperBound;
  return v;
}

}  // namespace

extern "C" double Satterthwaite(LInferenceRec* rec) {
  int32_t m = rec->tTest ? 1 : rec->rowCount, p = rec->columnCount;  // one row in the t form
  if (rec->covParmUsed < 1 || !rec->asyCovMatrix) return nrvlinf::limitDf(0.0, rec->dfUpperBound);
  nrvKrDerivsOver(rec->derivSource, p);
  GradientSlot slot(rec);
  if (m <= 1 && rec->sparseMme && rec->sparseDerivValues && rec->mmeWork) {
    // The sparse form: the gradient from the mixed-model equations.
    rowGradient(rec, rec->lMatrix, true);
    double v = gradientVariance(rec);
    double s = rec->varianceOut[0];
    return nrvlinf::limitDf(v != 0.0 ? 2.0 * s * s / v : 0.0, rec->dfUpperBound);
  }
  if (!rec->derivMatrices) return nrvlinf::limitDf(0.0, rec->dfUpperBound);
  DdfView v = viewOf(rec, m < 1 ? 1 : m, nullptr);
  std::vector<double> work((size_t)ddfSatterthwaiteWork(v.rowCount, p) + 1);
  return ddfSatterthwaite(&v, work.data());
}

extern "C" double KenwardRoger(LInferenceRec* rec) {
  // The t form has one row, whatever the caller keeps in rowCount (the
  // solution tables keep the number of estimates there).
  int32_t m = rec->tTest ? 1 : rec->rowCount, q = rec->covParmUsed;
  const double* phi = rec->krBaseCov ? rec->krBaseCov : rec->covMatrix;
  rec->statScale = 0.0;
  if (q < 1 || !rec->asyCovMatrix || !rec->derivMatrices) return nrvlinf::limitDf(0.0, rec->dfUpperBound);
  nrvKrDerivsOver(rec->derivSource, rec->columnCount);
  GradientSlot slot(rec);
  DdfView v = viewOf(rec, m < 1 ? 1 : m, phi);
  std::vector<double> work((size_t)ddfKenwardRogerWork(v.rowCount, q));
  std::vector<SweepStatus> status((size_t)v.rowCount, '0');
  return ddfKenwardRoger(&v, work.data(), status.data(), &rec->statScale);
}
