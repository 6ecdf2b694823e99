// The Kenward-Roger and Satterthwaite terms after the equations are solved:
// the adjustment of the fixed-effects covariance for the variability of the
// covariance-parameter estimates, and the derivatives C P_k C of C.
#include <cstring>
#include <vector>

#include "inference/nrv_inference.h"
#include "qor/linalg/matrix_kernels.h"
#include "state/nrv_df_record.h"

namespace {

inline size_t packedAt(int32_t i, int32_t j) { return (size_t)i * (i + 1) / 2 + j; }

// B = A S A for packed symmetric A and S.
void sandwich(const double* A, const double* S, double* B, int32_t p, size_t len, double* work) {
  std::memcpy(B, S, len * sizeof(double));
  zmxsss(A, B, p, work);
}

}  // namespace

extern "C" int32_t nrvKrCombine(NrvDfRecord* kr, double* C, const double* W, int32_t method, double* unadjusted) {
  int32_t q = (int32_t)kr->krCount, p = (int32_t)kr->krOrder;
  size_t len = (size_t)p * (p + 1) / 2;
  std::vector<double> work((size_t)p * p), lambda(len, 0.0), H;
  bool kenwardRoger = method == 4 || method == 5;
  if (kenwardRoger) {
    std::vector<double> U(len * (size_t)q), sum(len), t(len);
    for (int32_t i = 0; i < q; ++i) sandwich(kr->krDerivs[i], C, &U[len * i], p, len, work.data());
    for (int32_t i = 0; i < q; ++i) {
      const double* Ui = &U[len * i];
      double wii = W[packedAt(i, i)];
      const double* Qii = kr->krPairs[packedAt(i, i)];
      for (size_t e = 0; e < len; ++e) lambda[e] += wii * (Qii[e] - Ui[e]);
      for (int32_t j = 0; j < i; ++j) {
        // P_i C P_j + P_j C P_i = (P_i + P_j) C (P_i + P_j) - U_i - U_j.
        double wij = W[packedAt(i, j)];
        const double* Qij = kr->krPairs[packedAt(i, j)];
        for (size_t e = 0; e < len; ++e) sum[e] = kr->krDerivs[i][e] + kr->krDerivs[j][e];
        sandwich(sum.data(), C, t.data(), p, len, work.data());
        const double* Uj = &U[len * j];
        for (size_t e = 0; e < len; ++e) lambda[e] += wij * (Qij[e] - t[e] + Ui[e] + Uj[e]);
      }
    }
    zmxsss(C, lambda.data(), p, work.data());
    if (method == 5 && kr->kr2Work) {
      // H = sum_ij R_j w(i, j) C P_i C / 4, with the P_i as the fit left them.
      H.assign(len, 0.0);
      std::vector<double> cpc(len);
      for (int32_t i = 0; i < q; ++i) {
        double s = 0.0;
        for (int32_t j = 0; j < q; ++j) s += kr->kr2Work[j] * W[i >= j ? packedAt(i, j) : packedAt(j, i)];
        sandwich(C, kr->krDerivs[i], cpc.data(), p, len, work.data());
        for (size_t e = 0; e < len; ++e) H[e] += 0.25 * s * cpc[e];
      }
    }
  }
  for (int32_t i = 0; i < q; ++i) {
    std::vector<double> cpc(len);
    sandwich(C, kr->krDerivs[i], cpc.data(), p, len, work.data());
    std::memcpy(kr->krDerivs[i], cpc.data(), len * sizeof(double));
  }
  if (kenwardRoger) {
    if (unadjusted) std::memcpy(unadjusted, C, len * sizeof(double));
    for (size_t e = 0; e < len; ++e) C[e] += 2.0 * lambda[e] + (H.empty() ? 0.0 : H[e]);
  }
  return 0;
}
