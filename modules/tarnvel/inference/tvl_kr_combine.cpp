// The Kenward-Roger and Satterthwaite combination of the producers' slots:
// the derivative matrices D_i = Phi P_i Phi and, for the Kenward-Roger
// methods, the adjusted covariance Phi + 2 Phi Lambda' Phi with
// Lambda' = sum_ij W_ij (Q_ij - P_i Phi P_j - R_ij / 4).
#include <cstring>

#include "inference/tvl_krsat.h"
#include "inference/tvl_work.h"
#include "qor/linalg/matrix_kernels.h"

namespace {

// out = A Phi A for a packed symmetric A.
void sandwich(const double* A, const double* phi, double* out, int32_t n, double* dense) {
  std::memcpy(out, phi, 8 * (size_t)n * (n + 1) / 2);
  zmxsss(A, out, n, dense);
}

}  // namespace

int32_t tvlKrCombine(TvlKrSatInfo* info, const double* phi, const double* W, int32_t adjust, double* adjusted) {
  const int32_t n = (int32_t)info->dimension, m = (int32_t)info->parmCount;
  const int64_t pk = (int64_t)n * (n + 1) / 2;
  if (n <= 0) return 0;
  if (adjust && (!info->block || info->blockCapacity < 2 * pk)) return 1016;
  TvlWork dense((int64_t)n * n), T(pk * (m > 0 ? m : 1)), lambda(pk), pair(pk), work(pk);
  if (adjust) {
    for (int32_t i = 0; i < m; i++) sandwich(info->first[i], phi, T.data + pk * i, n, dense.data);
    for (int32_t i = 0; i < m; i++) {
      const double* Ti = T.data + pk * i;
      const double wii = W[(int64_t)i * (i + 1) / 2 + i];
      const double* Qii = info->second[(int64_t)i * (i + 1) / 2 + i];
      for (int64_t e = 0; e < pk; e++) lambda.data[e] += wii * ((Qii ? Qii[e] : 0) - Ti[e]);
      for (int32_t j = 0; j < i; j++) {
        const double wij = W[(int64_t)i * (i + 1) / 2 + j];
        const double* Qij = info->second[(int64_t)i * (i + 1) / 2 + j];
        const double* Tj = T.data + pk * j;
        // P_i Phi P_j + P_j Phi P_i = (P_i + P_j) Phi (P_i + P_j) - T_i - T_j.
        for (int64_t e = 0; e < pk; e++) pair.data[e] = info->first[i][e] + info->first[j][e];
        sandwich(pair.data, phi, work.data, n, dense.data);
        for (int64_t e = 0; e < pk; e++)
          lambda.data[e] += wij * ((Qij ? Qij[e] : 0) - (work.data[e] - Ti[e] - Tj[e]));
      }
    }
    // Lambda = Phi Lambda' Phi.
    zmxsss(phi, lambda.data, n, dense.data);
  }
  for (int32_t i = 0; i < m; i++) zmxsss(phi, info->first[i], n, dense.data);
  if (adjust) {
    std::memcpy(info->block, phi, 8 * (size_t)pk);
    for (int64_t e = 0; e < pk; e++) adjusted[e] = phi[e] + 2 * lambda.data[e];
  }
  return 0;
}
