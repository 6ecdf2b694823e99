// Satterthwaite and Kenward-Roger denominator degrees of freedom of one
// linear combination, from the asymptotic covariance W of the covariance
// parameters and the derivatives D_k of the fixed-effects covariance.
#include <cmath>
#include <cstring>
#include <vector>

#include "inference/nrv_inference.h"
#include "qor/linalg/eigen.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/linalg/sweep_range.h"
#include "qor/numerics/sparse_symmetric.h"
#include "state/linference_rec.h"

namespace {

const double kEigenZero = 1.110223024625157e-12;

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

extern "C" double Satterthwaite(LInferenceRec* rec) {
  int32_t m = rec->tTest ? 1 : rec->rowCount, p = rec->columnCount;  // one row in the t form
  if (rec->covParmUsed < 1 || !rec->asyCovMatrix) return nrvlinf::limitDf(0.0, rec->dfUpperBound);
  GradientSlot slot(rec);
  double df = 0.0;
  if (m <= 1) {
    rowGradient(rec, rec->lMatrix, true);
    double v = gradientVariance(rec);
    double s = rec->varianceOut[0];
    df = v != 0.0 ? 2.0 * s * s / v : 0.0;
  } else {
    // One block: the copy of L C L', its eigenvalues, eigenvectors and work.
    size_t packed = (size_t)m * (m + 1) / 2;
    size_t wk = (size_t)(p > 9 ? p : 9) * m;
    std::vector<double> block(packed + (size_t)m + (size_t)m * m + wk);
    double* copy = block.data();
    double* values = copy + packed;
    double* vectors = values + m;
    double* work = vectors + (size_t)m * m;
    std::memcpy(copy, rec->varianceOut, packed * sizeof(double));
    zeigen2(m, copy, values, m, vectors, work);
    int32_t rank = 0;
    for (int32_t i = 0; i < m; ++i) {
      if (std::fabs(values[i]) <= kEigenZero) values[i] = 0.0;
      else ++rank;
    }
    // R = U L, row i the i-th eigenvector's combination of the rows of L.
    zmxrr(vectors, rec->lMatrix, work, m, m, p);
    double E = 0.0;
    for (int32_t i = 0; i < m; ++i) {
      if (values[i] == 0.0) continue;
      rowGradient(rec, work + (size_t)i * p, false);
      double v = gradientVariance(rec);
      double nu = v != 0.0 ? 2.0 * values[i] * values[i] / v : 0.0;
      if (nu - 2.0 >= rec->singularTol) E += nu / (nu - 2.0);
    }
    df = E > rank ? 2.0 * E / (E - rank) : 0.0;
  }
  return nrvlinf::limitDf(df, rec->dfUpperBound);
}

extern "C" double KenwardRoger(LInferenceRec* rec) {
  // The t form has one row, whatever the caller keeps in rowCount (the
  // solution tables keep the number of estimates there).
  int32_t m = rec->tTest ? 1 : rec->rowCount, p = rec->columnCount, q = rec->covParmUsed;
  const double tol = rec->singularTol;
  const double* phi = rec->krBaseCov ? rec->krBaseCov : rec->covMatrix;
  rec->statScale = 0.0;
  if (q < 1 || !rec->asyCovMatrix || !rec->derivMatrices) return nrvlinf::limitDf(0.0, rec->dfUpperBound);
  GradientSlot slot(rec);
  size_t packedM = (size_t)m * (m + 1) / 2;
  // L C L' of the rows: a local area (the pass's work area behind the
  // unadjusted covariance is not sized for it in every form of the fit).
  std::vector<double> ownQ(packedM > 0 ? packedM : 1, 0.0);
  double* Q = ownQ.data();
  nrvlinf::packedSandwich(rec->lMatrix, m, p, phi, Q);
  double df = 0.0, eStar = 0.0;
  if (m <= 1) {
    rowGradient(rec, rec->lMatrix, false);
    double v = gradientVariance(rec);
    df = v != 0.0 ? 2.0 * Q[0] * Q[0] / v : 0.0;
  } else {
    std::vector<SweepStatus> ownStatus;
    SweepStatus* status = rec->sweepStatus;
    if (!status || rec->statusCapacity < m) {
      ownStatus.assign((size_t)m, '0');
      status = ownStatus.data();
    }
    std::vector<double> ownSweep;
    double* sw = rec->sweepWork;
    if (!sw) {
      ownSweep.assign((size_t)2 * m, 0.0);
      sw = ownSweep.data();
    }
    int32_t r = zsweepr(Q, 0, m - 1, m, status, sw, tol, sw + m, nullptr, "zd0", nullptr, 0);
    if (r > 0) {
      // Theta = L' Q^- L enters only through traces with the derivative
      // matrices, so they are formed over the m rows of L instead of all p
      // columns: tr(Theta D_i) = tr(Q^- M_i) and tr(Theta D_i Theta D_j) =
      // tr(Q^- M_i Q^- M_j), with M_i = L D_i L'.
      std::vector<double> M(packedM * (size_t)q), T(packedM * (size_t)q), square((size_t)m * m);
      std::vector<double> a((size_t)q);
      for (int32_t i = 0; i < q; ++i) {
        double* Mi = &M[packedM * i];
        nrvlinf::packedSandwich(rec->lMatrix, m, p, rec->derivMatrices[i], Mi);
        a[i] = zmxins(Q, Mi, m);
        std::memcpy(&T[packedM * i], Mi, packedM * sizeof(double));
        zmxsss(Q, &T[packedM * i], m, square.data());
      }
      const double* W = rec->asyCovMatrix;
      double A1 = 0.0, A2 = 0.0;
      for (int32_t i = 0; i < q; ++i) {
        for (int32_t j = 0; j <= i; ++j) {
          double w = W[(size_t)i * (i + 1) / 2 + j];
          double tr = zmxins(&T[packedM * i], &M[packedM * j], m);
          if (j == i) {
            A1 += a[i] * a[i] * w;
            A2 += w * tr;
          } else {
            A1 += 2.0 * w * a[i] * a[j];
            A2 += 2.0 * w * tr;
          }
        }
      }
      double B = (A1 + 6.0 * A2) / (2.0 * r);
      double g = A2 != 0.0 ? ((r + 1) * A1 - (r + 4) * A2) / ((r + 2) * A2) : -3.0 / (r + 2);
      double d = 3.0 * r + 2.0 * (1.0 - g);
      double c1 = g / d, c2 = (r - g) / d, c3 = (r + 2 - g) / d;
      double e2 = 1.0 - c2 * B, e3 = 1.0 - c3 * B;
      bool e2Small = std::fabs(e2) < tol, e3Small = std::fabs(e3) < tol;
      double h = 1.0 - A2 / r, rho;
      if (std::fabs(h) < tol) {
        eStar = 0.0;
        if (e2Small && !e3Small) rho = (1.0 + c1 * B) / (r * e3);
        else if (e2Small && e3Small) rho = 1e20;
        else rho = 0.0;
      } else {
        eStar = 1.0 / h;
        if (e2Small || e3Small) {
          rho = 1e20;
        } else {
          double vStar = 2.0 * (1.0 + c1 * B) / (r * e2 * e2 * e3);
          rho = vStar / (2.0 * eStar * eStar);
        }
      }
      double x = r * rho - 1.0;
      df = std::fabs(x) >= tol ? 4.0 + (r + 2) / x : 0.0;
    }
  }
  df = nrvlinf::limitDf(df, rec->dfUpperBound);
  if (m >= 2) rec->statScale = (df - 2.0 >= tol && eStar >= tol) ? df / (eStar * (df - 2.0)) : 0.0;
  return df;
}
