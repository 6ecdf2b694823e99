// The ranks by column of [X Z]'[X Z] when Z is block diagonal by subject.
// The dense factor fills in every subject's rows against every earlier
// subject's (X couples them), which costs (p + q S)^3 / 6; here the coupling
// is carried by one p x p matrix T instead. With U_b the rows of subject b's
// columns against X (the dense factor's own rows there) and T = I at the
// start, subject b's columns see the pivot block P_b = A_bb - U_b T U_b';
// after them T grows by T U_b' P_b^-1 U_b T over the columns that add rank.
// In exact arithmetic every pivot is the dense factor's, so each column gets
// the dense status (the same thresholds: tol times its diagonal in A).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "inference/tvl_df_random.h"

namespace {

inline double at(const double* A, int64_t j, int64_t k) { return A[j * (j + 1) / 2 + k]; }

// Nothing between two subjects' columns: a layout the blocks can take.
bool blockDiagonal(const double* A, int64_t p, int64_t q, int64_t subjects) {
  for (int64_t b = 1; b < subjects; b++)
    for (int64_t j = p + b * q; j < p + (b + 1) * q; j++)
      for (int64_t k = p; k < p + b * q; k++)
        if (at(A, j, k) != 0) return false;
  return true;
}

}  // namespace

extern "C" void tvlRankByColumnBlocked(const double* A, int64_t n, int64_t p, int64_t q, int64_t subjects,
                                       double tol, char* status) {
  if (q <= 0 || subjects <= 1 || n != p + q * subjects || !blockDiagonal(A, p, q, subjects)) {
    std::vector<double> L(A, A + n * (n + 1) / 2);
    tvlRankByColumn(L.data(), n, tol, status);
    return;
  }
  // X first, as the dense factor does it.
  std::vector<double> LX(A, A + p * (p + 1) / 2);
  tvlRankByColumn(LX.data(), p, tol, status);
  std::vector<double> T((size_t)(p * p), 0.0), U((size_t)(q * p)), UT((size_t)(q * p)), P((size_t)(q * (q + 1) / 2)),
      Y((size_t)(q * p));
  for (int64_t i = 0; i < p; i++) T[(size_t)(i * p + i)] = 1;
  std::vector<char> blockStatus((size_t)q);
  for (int64_t b = 0; b < subjects; b++) {
    const int64_t c0 = p + b * q;
    // U: each column's row against X.
    for (int64_t c = 0; c < q; c++) {
      double* u = &U[(size_t)(c * p)];
      for (int64_t k = 0; k < p; k++) {
        if (status[k] != '1') {
          u[k] = 0;
          continue;
        }
        const double* Lk = LX.data() + k * (k + 1) / 2;
        double v = at(A, c0 + c, k);
        for (int64_t i = 0; i < k; i++) v -= u[i] * Lk[i];
        u[k] = v / Lk[k];
      }
    }
    // U T and the pivot block A_bb - U T U' (packed by column as A is).
    for (int64_t c = 0; c < q; c++)
      for (int64_t j = 0; j < p; j++) {
        double v = 0;
        for (int64_t i = 0; i < p; i++) v += U[(size_t)(c * p + i)] * T[(size_t)(i * p + j)];
        UT[(size_t)(c * p + j)] = v;
      }
    for (int64_t c = 0; c < q; c++)
      for (int64_t e = 0; e <= c; e++) {
        double v = at(A, c0 + c, c0 + e);
        for (int64_t i = 0; i < p; i++) v -= UT[(size_t)(c * p + i)] * U[(size_t)(e * p + i)];
        P[(size_t)(c * (c + 1) / 2 + e)] = v;
      }
    // The block's ranks with the thresholds of A's own diagonal.
    for (int64_t c = 0; c < q; c++) {
      double* Pc = P.data() + c * (c + 1) / 2;
      const double d = at(A, c0 + c, c0 + c);
      const double t = d != 0 ? tol * std::fabs(d) : tol;
      for (int64_t e = 0; e < c; e++) {
        if (blockStatus[(size_t)e] != '1') {
          Pc[e] = 0;
          continue;
        }
        const double* Pe = P.data() + e * (e + 1) / 2;
        double v = Pc[e];
        for (int64_t i = 0; i < e; i++) v -= Pc[i] * Pe[i];
        Pc[e] = v / Pe[e];
      }
      double v = Pc[c];
      for (int64_t e = 0; e < c; e++) v -= Pc[e] * Pc[e];
      if (v > t) {
        Pc[c] = std::sqrt(v);
        blockStatus[(size_t)c] = '1';
      } else {
        std::memset(Pc, 0, 8 * (size_t)(c + 1));
        blockStatus[(size_t)c] = '0';
      }
      status[c0 + c] = blockStatus[(size_t)c];
    }
    // T += Y'Y with Y = L_b^-1 U T over the columns that add rank.
    for (int64_t c = 0; c < q; c++) {
      double* y = &Y[(size_t)(c * p)];
      if (blockStatus[(size_t)c] != '1') {
        std::memset(y, 0, 8 * (size_t)p);
        continue;
      }
      const double* Pc = P.data() + c * (c + 1) / 2;
      for (int64_t j = 0; j < p; j++) {
        double v = UT[(size_t)(c * p + j)];
        for (int64_t e = 0; e < c; e++) v -= Pc[e] * Y[(size_t)(e * p + j)];
        y[j] = v / Pc[c];
      }
    }
    for (int64_t c = 0; c < q; c++) {
      if (blockStatus[(size_t)c] != '1') continue;
      const double* y = &Y[(size_t)(c * p)];
      for (int64_t i = 0; i < p; i++)
        for (int64_t j = 0; j < p; j++) T[(size_t)(i * p + j)] += y[i] * y[j];
    }
  }
}
