// Tests of linear functions of the fixed effects: one row as a t or z test
// with limits, several rows jointly as an F or chi-square test with the rank
// of L C L' as numerator df; the denominator df by Satterthwaite (eigen form)
// or Kenward-Roger (A1, A2, E*, rho and the F scale).
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "inference/osk_linear.h"
#include "inference/osk_linear_internal.h"
#include "inference/osk_links.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/linalg/blas_threads.h"
#include "qor/linalg/eigen.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/linalg/sweep_range.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/services.h"
#include "qor/status.h"
#include "tables/osk_table.h"

using namespace osklin;

namespace {

// Eigenvalues at or below this magnitude are zero, whatever the record's tolerance.
const double kEigenZero = 1.110223024625157e-12;
// The note of a failed eigen decomposition.
const int32_t kEigenFailedNote = 980;

size_t packedSize(int64_t n) { return (size_t)(n * (n + 1) / 2); }

// x'Sx over contiguous x (the contiguous kernel of the quadratic form); an x
// with few nonzeros takes only the elements of S it touches.
double quadratic(const double* x, const double* S, int32_t n) {
  int32_t used[64];
  int32_t m = 0;
  for (int32_t j = 0; j < n && m <= 64; j++)
    if (x[j] != 0) {
      if (m < 64) used[m] = j;
      m++;
    }
  if (m <= 64 && (int64_t)m * 4 <= n) {
    double out = 0;
    for (int32_t a = 0; a < m; a++) {
      const int32_t i = used[a];
      double sum = 0;
      for (int32_t c = 0; c < a; c++) sum += x[used[c]] * S[(size_t)i * (i + 1) / 2 + used[c]];
      out += x[i] * (2 * sum + x[i] * S[(size_t)i * (i + 1) / 2 + i]);
    }
    return out;
  }
  double out = 0;
  return zqform(S, n, x, 1, &out, nullptr, 0);
}

// Packed L S L' of the r rows of L through the dense S: T = L S, then T L'.
// BLAS runs serially here, so the sums do not depend on its thread count.
// Rows that touch few columns (LS-means, slices and their differences on a
// model of many parameters) take only the block of S on those columns.
void sandwich(const double* L, const double* S, double* out, int32_t r, int32_t p) {
  if (r <= 0 || p <= 0) return;
  std::vector<int32_t> used;
  for (int32_t j = 0; j < p && (int64_t)used.size() * 4 <= p; j++)
    for (int32_t a = 0; a < r; a++)
      if (L[(size_t)a * p + j] != 0) {
        used.push_back(j);
        break;
      }
  if ((int64_t)used.size() * 4 <= p) {
    const size_t m = used.size();
    std::vector<double> T((size_t)r * m, 0.0);
    for (int32_t a = 0; a < r; a++)
      for (size_t x = 0; x < m; x++) {
        const int32_t i = used[x];
        double sum = 0;
        for (size_t y = 0; y < m; y++) {
          const int32_t j = used[y];
          sum += L[(size_t)a * p + j] * (i >= j ? S[(size_t)i * (i + 1) / 2 + j] : S[(size_t)j * (j + 1) / 2 + i]);
        }
        T[(size_t)a * m + x] = sum;
      }
    for (int32_t a = 0; a < r; a++)
      for (int32_t c = 0; c <= a; c++) {
        double sum = 0;
        for (size_t x = 0; x < m; x++) sum += T[(size_t)a * m + x] * L[(size_t)c * p + used[x]];
        out[(size_t)a * (a + 1) / 2 + c] = sum;
      }
    return;
  }
  std::vector<double> D((size_t)p * p), T((size_t)r * p), M((size_t)r * r);
  for (int32_t i = 0; i < p; i++)
    for (int32_t j = 0; j <= i; j++) D[(size_t)i * p + j] = D[(size_t)j * p + i] = S[(size_t)i * (i + 1) / 2 + j];
  zlinalgBlasSerialBegin();
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, r, p, p, 1.0, L, p, D.data(), p, 0.0, T.data(), p);
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, r, r, p, 1.0, T.data(), p, L, p, 0.0, M.data(), r);
  zlinalgBlasSerialEnd();
  for (int32_t a = 0; a < r; a++)
    for (int32_t c = 0; c <= a; c++) out[(size_t)a * (a + 1) / 2 + c] = M[(size_t)a * r + c];
}

double bounded(const OskLinear* lin, double nu) {
  if (!present(nu)) return nu;
  if (nu > lin->dfCap) return lin->dfCap;
  return std::max(1.0, nu);
}

// g'Wg with g_j = x'P_j x over the q covariance parameters.
double gradientVariance(const OskLinear* lin, const double* x) {
  const int32_t q = lin->covParmCount, p = lin->parmCount;
  std::vector<double> own;
  double* g = lin->dfWork;
  if (!g) {
    own.assign((size_t)std::max(q, 1), 0.0);
    g = own.data();
  }
  for (int32_t j = 0; j < q; j++) g[j] = quadratic(x, lin->firstDer[j], p);
  return zmxq1(g, lin->covParmCov, q, 1);
}

bool haveDerivatives(const OskLinear* lin) {
  return lin->covParmCount > 0 && lin->covParmCov && lin->firstDer;
}

// A model without df terms (no covariance parameters, or none stored) has no
// Satterthwaite or Kenward-Roger df: its rows keep the df the caller gave,
// else the error df, as the fit's own tests have them.
double dfWithoutTerms(const OskLinear* lin) { return present(lin->DenDF) ? lin->DenDF : lin->dfCap; }

// The sweep of a packed r x r matrix in place; returns the rank.
int32_t sweepAll(OskLinear* lin, double* S, int32_t r) {
  std::vector<char> ownStatus;
  std::vector<double> ownScratch;
  char* status = lin->sweepStatus;
  if (!status) {
    ownStatus.assign((size_t)r + 1, '0');
    status = ownStatus.data();
  }
  double* work = lin->scratch;
  if (!work) {
    ownScratch.assign((size_t)2 * r + 2, 0.0);
    work = ownScratch.data();
  }
  return zsweepr(S, 0, r - 1, r, status, work, lin->tolerance, work + r, nullptr, "zd0", nullptr, 0);
}

void chiSquareTail(OskLinear* lin) {
  if (lin->chiSqWanted)
    lin->ProbChiSq = lin->NumDF == 0 || !present(lin->waldStat) ? missing()
                                                                 : zpgx2((int64_t)lin->NumDF, lin->waldStat);
  lin->ChiSq = lin->waldStat;
}

// The df of the record's method; a failed computation gives missing.
double methodDf(OskLinear* lin) {
  return lin->dfMethod == OSK_DF_KENWARD_ROGER ? KenwardRoger(lin) : satterthwaiteDf(lin);
}

void singleRow(OskLinear* lin) {
  const int32_t p = lin->parmCount;
  const double* L = lin->coefRows;
  double e = hzinner(L, lin->beta, p);
  if (present(lin->offset) && lin->offset != 0) e += lin->offset;
  if (present(lin->TestValue) && lin->TestValue != 0) e -= lin->TestValue;
  if (lin->estBuffer) *lin->estBuffer = e;
  lin->Estimate = e;
  if (!lin->covB) {
    lin->Probt = lin->pRaw;
    lin->tValue = lin->fStat;
    return;
  }
  double own = 0;
  double* var = lin->varBuffer ? lin->varBuffer : &own;
  const double v = quadratic(L, lin->covB, p);
  *var = v;
  if (!present(v) || v < 0) {
    MissZOSKLine(lin, var);
  } else if (v <= lin->tolerance) {
    lin->StdErr = 0;
    if (lin->limitsWanted) lin->Lower = lin->Upper = e;
    if (lin->predLimitsWanted) lin->LowerPred = lin->UpperPred = e;
    lin->fStat = lin->pRaw = lin->FValue = lin->ChiSq = lin->stat2 = lin->ProbF = lin->prob2 = missing();
    lin->ProbChiSq = missing();
  } else {
    lin->StdErr = std::sqrt(v);
    lin->fStat = e / lin->StdErr;
    if (lin->dfMethod != OSK_DF_GIVEN) {
      double* saved = lin->varBuffer;
      lin->varBuffer = var;
      lin->DenDF = methodDf(lin);
      lin->varBuffer = saved;
    }
    singleTest(lin);
    if (lin->limitsWanted || lin->predLimitsWanted) {
      if (!present(lin->Alpha)) {
        lin->Lower = lin->Upper = missing();
      } else {
        const double q = limitQuantile(lin);
        const double w = present(q) ? q * lin->StdErr : missing();
        if (lin->limitsWanted) {
          const bool have = present(w);
          lin->Lower = have && lin->sidedness != -1 ? e - w : missing();
          lin->Upper = have && lin->sidedness != 1 ? e + w : missing();
        }
        if (lin->predLimitsWanted) predictionLimits(lin, e, v, q);
      }
    }
  }
  lin->Probt = lin->pRaw;
  lin->tValue = lin->fStat;
}

void jointRows(OskLinear* lin) {
  const int32_t r = lin->rowCount, p = lin->parmCount;
  std::vector<double> ownEst, ownVar;
  double* b = lin->estBuffer;
  if (!b) {
    ownEst.assign((size_t)r, 0.0);
    b = ownEst.data();
  }
  double* S = lin->varBuffer;
  if (!S) {
    ownVar.assign(packedSize(r), 0.0);
    S = ownVar.data();
  }
  zmxrr(lin->coefRows, lin->beta, b, r, p, 1);
  if (lin->hypothesis)
    for (int32_t i = 0; i < r; i++) b[i] -= lin->hypothesis[i];
  sandwich(lin->coefRows, lin->covB, S, r, p);
  bool dfFailed = false;
  if (lin->dfMethod != OSK_DF_GIVEN && lin->NumDF != 0) {
    double* saved = lin->varBuffer;
    lin->varBuffer = S;
    lin->DenDF = methodDf(lin);
    lin->varBuffer = saved;
    dfFailed = !present(lin->DenDF);
  }
  const int32_t k = sweepAll(lin, S, r);
  lin->waldStat = zmxq1(b, S, r, 1);
  if (k == 0 || lin->waldStat < 0) {
    bool clear = true;
    for (int32_t i = 0; i < r; i++) clear = clear && std::fabs(b[i]) >= lin->tolerance;
    if (clear && present(lin->DenDF) && lin->DenDF != 0) {
      lin->waldStat = lin->fStat = lin->FValue = oskHostLargest();
      lin->pRaw = lin->ProbF = 0;
    } else {
      lin->waldStat = lin->fStat = lin->pRaw = lin->ProbF = lin->FValue = missing();
    }
    return;
  }
  lin->NumDF = k;
  double F = lin->waldStat / k;
  if (lin->fScale != 0) F *= lin->fScale;
  if (lin->fKind == 1) {
    if (present(lin->DenDF) && lin->DenDF != 0) {
      const double d = lin->DenDF + 1 - k;
      F = d / lin->DenDF * lin->fFactor * F;
      lin->DenDF = d;
    }
  } else if (lin->fKind == 2) {
    F = lin->fFactor * F;
  }
  lin->fStat = F;
  double pv;
  if (dfFailed) {
    pv = missing();  // no df, no F p-value: the note says why
  } else if (present(lin->DenDF) && lin->DenDF != 0) {
    pv = zprbf(F, k, lin->DenDF);
    if (pv < 0) pv = missing();
  } else if (!present(lin->DenDF)) {
    pv = zpgx2((int64_t)k, lin->waldStat);
  } else {
    pv = missing();
  }
  lin->pRaw = lin->ProbF = pv;
  lin->FValue = F;
}

}  // namespace

namespace osklin {

double satterthwaiteDf(OskLinear* lin) {
  if (!haveDerivatives(lin)) return dfWithoutTerms(lin);
  if (!lin->varBuffer) return bounded(lin, 0.0);
  const int32_t p = lin->parmCount;
  const int32_t r = lin->tMode || lin->zMode ? 1 : lin->rowCount;
  double nu;
  if (r <= 1) {
    const double s = gradientVariance(lin, lin->coefRows);
    const double v = lin->varBuffer[0];
    nu = s != 0 ? 2 * v * v / s : 0;
  } else {
    const size_t packed = packedSize(r);
    std::vector<double> area((size_t)r * (r + std::max(9, p) + 1) + packed);
    double* copy = area.data();
    double* values = copy + packed;
    double* vectors = values + r;
    double* work = vectors + (size_t)r * r;
    std::memcpy(copy, lin->varBuffer, packed * sizeof(double));
    const int32_t status = zeigen2(r, copy, values, r, vectors, work);
    if (status > 0) {
      xpmlog(OSK_CATALOG, kEigenFailedNote);
      return missing();
    }
    int32_t rank = 0;
    for (int32_t i = 0; i < r; i++) {
      if (std::fabs(values[i]) <= kEigenZero) values[i] = 0;
      else rank++;
    }
    // Row i of U L: the rows of L combined by the i-th eigenvector.
    zmxrr(vectors, lin->coefRows, work, r, r, p);
    double E = 0;
    for (int32_t i = 0; i < r; i++) {
      if (values[i] == 0) continue;
      const double s = gradientVariance(lin, work + (size_t)i * p);
      const double ni = s != 0 ? 2 * values[i] * values[i] / s : 0;
      if (ni - 2 >= lin->tolerance) E += ni / (ni - 2);
    }
    nu = E > rank ? 2 * E / (E - rank) : 0;
  }
  return bounded(lin, nu);
}

}  // namespace osklin

double Satterthwaite(OskLinear* lin) { return satterthwaiteDf(lin); }

double KenwardRoger(OskLinear* lin) {
  lin->fScale = 0;
  const int32_t p = lin->parmCount;
  const int32_t r = lin->tMode || lin->zMode ? 1 : lin->rowCount;
  const double tau = lin->tolerance;
  if (!haveDerivatives(lin) || !lin->adjCovB) return dfWithoutTerms(lin);
  const size_t packedR = packedSize(r);
  std::vector<double> ownB;
  double* B = lin->krScratch;
  if (!B || lin->derivLength < (int64_t)packedR) {
    ownB.assign(packedR, 0.0);
    B = ownB.data();
  }
  sandwich(lin->coefRows, lin->adjCovB, B, r, p);
  double nu, Estar = 0;
  if (r == 1) {
    const double s = gradientVariance(lin, lin->coefRows);
    nu = s != 0 ? 2 * B[0] * B[0] / s : 0;
  } else {
    const int32_t l = sweepAll(lin, B, r);
    if (l == 0) {
      nu = 0;
    } else {
      // With G = B^- and M_i = L P_i L' (r x r): tr(Theta P_i) = tr(G M_i) and
      // tr(Theta P_i Theta P_j) = tr(G M_i G M_j) for Theta = L' G L, so the
      // p x p products of Theta are never formed.
      const int32_t q = lin->covParmCount;
      const size_t rr = (size_t)r * r;
      std::vector<double> G(rr), Mi(packedR), N((size_t)q * rr), t((size_t)q);
      for (int32_t a = 0; a < r; a++)
        for (int32_t c = 0; c <= a; c++) G[(size_t)a * r + c] = G[(size_t)c * r + a] = B[(size_t)a * (a + 1) / 2 + c];
      for (int32_t i = 0; i < q; i++) {
        sandwich(lin->coefRows, lin->firstDer[i], Mi.data(), r, p);
        double* Ni = N.data() + (size_t)i * rr;  // G M_i, dense
        for (int32_t a = 0; a < r; a++)
          for (int32_t c = 0; c < r; c++) {
            double sum = 0;
            for (int32_t k = 0; k < r; k++) {
              const double mkc = k >= c ? Mi[(size_t)k * (k + 1) / 2 + c] : Mi[(size_t)c * (c + 1) / 2 + k];
              sum += G[(size_t)a * r + k] * mkc;
            }
            Ni[(size_t)a * r + c] = sum;
          }
        double tr = 0;
        for (int32_t a = 0; a < r; a++) tr += Ni[(size_t)a * r + a];
        t[(size_t)i] = tr;
      }
      // A1 = sum w_ij t_i t_j; A2 = sum w_ij tr(N_i N_j), both over all (i, j).
      double A1 = 0, A2 = 0;
      for (int32_t i = 0; i < q; i++)
        for (int32_t j = 0; j <= i; j++) {
          const double w = lin->covParmCov[(size_t)i * (i + 1) / 2 + j];
          const double twice = i == j ? 1 : 2;
          const double* Ni = N.data() + (size_t)i * rr;
          const double* Nj = N.data() + (size_t)j * rr;
          double tr = 0;
          for (int32_t a = 0; a < r; a++)
            for (int32_t c = 0; c < r; c++) tr += Ni[(size_t)a * r + c] * Nj[(size_t)c * r + a];
          A1 += twice * w * t[(size_t)i] * t[(size_t)j];
          A2 += twice * w * tr;
        }
      const double L = l;
      const double g = A2 != 0 ? ((L + 1) * A1 - (L + 4) * A2) / ((L + 2) * A2) : -3 / (L + 2);
      const double Bp = (A1 + 6 * A2) / (2 * L);
      const double d = 3 * L + 2 * (1 - g);
      const double c1 = g / d, c2 = (L - g) / d, c3 = (L + 2 - g) / d;
      double rho;
      if (std::fabs(1 - A2 / L) >= tau) {
        Estar = 1 / (1 - A2 / L);
        if (std::fabs(1 - c2 * Bp) < tau || std::fabs(1 - c3 * Bp) < tau) {
          rho = 1e20;
        } else {
          const double Vstar = (2 / L) * (1 + c1 * Bp) / ((1 - c2 * Bp) * (1 - c2 * Bp) * (1 - c3 * Bp));
          rho = Vstar / (2 * Estar * Estar);
        }
      } else {
        Estar = 0;
        rho = 0;
        if (std::fabs(1 - c2 * Bp) < tau)
          rho = std::fabs(1 - c3 * Bp) >= tau ? (1 + c1 * Bp) / L / (1 - c3 * Bp) : 1e20;
      }
      nu = std::fabs(L * rho - 1) >= tau ? 4 + (L + 2) / (L * rho - 1) : 0;
    }
  }
  const double nb = bounded(lin, nu);
  if (r > 1 && nb - 2 >= tau && Estar >= tau) lin->fScale = nb / Estar / (nb - 2);
  return nb;
}

int32_t zlmlif(OskLinear* lin) {
  if (lin->rowCount == 0) {
    double own = 0;
    double* var = lin->varBuffer ? lin->varBuffer : &own;
    *var = 0;
    lin->Estimate = 0;
    MissZOSKLine(lin, var);
    return 0;
  }
  if (lin->tMode || lin->zMode) singleRow(lin);
  else jointRows(lin);
  chiSquareTail(lin);
  return 0;
}
