// Adaptive Gauss-Hermite quadrature of one subject's marginal likelihood:
// the product grid centred at the EBE and scaled by the Cholesky factor of
// 2 H^-1, summed on the log scale; and the Gauss-Hermite rules.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_lap_multinomial.h"
#include "laplace/tvl_laplace.h"
#include "qor/distributions/gauss_rules.h"
#include "qor/linalg/eigen.h"
#include "qor/status.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_state.h"

namespace {

const double kExpCut = -708.3964185;
const double kLnSqrtPi = 0.5723649429247001;

// The orthonormal Hermite polynomials p_0 .. p_{n} at x (weight exp(-x^2)).
void orthonormal(int32_t n, double x, double* p) {
  p[0] = 0.7511255444649425;  // pi^(-1/4)
  if (n >= 1) p[1] = std::sqrt(2.0) * x * p[0];
  for (int32_t k = 1; k < n; k++) p[k + 1] = std::sqrt(2.0 / (k + 1)) * x * p[k] - std::sqrt((double)k / (k + 1)) * p[k - 1];
}

// Golub-Welsch: the nodes are the eigenvalues of the Jacobi matrix, polished
// by Newton steps on p_n; the weights are the Christoffel numbers
// 1 / sum_k p_k(x)^2.
int32_t golubWelsch(int32_t n, double* nodes, double* logWeights) {
  std::vector<double> a((size_t)n * (n + 1) / 2, 0.0), work(6 * (size_t)n + 6), p((size_t)n + 1);
  for (int32_t k = 1; k < n; k++) a[lapAt(k, k - 1)] = std::sqrt(k / 2.0);
  if (zeigval(n, a.data(), nodes, -n, work.data()) != 0) return 1;
  for (int32_t i = 0; i < n; i++) {
    double x = nodes[i];
    for (int32_t it = 0; it < 3; it++) {
      orthonormal(n, x, p.data());
      const double d = std::sqrt(2.0 * n) * p[n - 1];
      if (d == 0) break;
      x -= p[n] / d;
    }
    orthonormal(n, x, p.data());
    double sum = 0;
    for (int32_t k = 0; k < n; k++) sum += p[k] * p[k];
    nodes[i] = x;
    logWeights[i] = -std::log(sum);
  }
  return 0;
}

}  // namespace

int32_t tvlGaussHermite(int32_t n, double* nodes, double* logWeights, int32_t forceEigen) {
  if (n < 1) return 1;
  if (n == 1) {
    nodes[0] = 0;
    logWeights[0] = kLnSqrtPi;
    return 0;
  }
  GaussRuleRecord r;
  std::memset(&r, 0, sizeof r);
  r.rule = GAUSS_HERMITE;
  r.points = n;
  if (forceEigen || GaussHermiteCoefficients(&r) != 0 || !r.nodes || !r.logWeights) return golubWelsch(n, nodes, logWeights);
  // The tables list the non-negative half.
  std::vector<std::pair<double, double>> all;
  for (int32_t i = 0; i < (n + 1) / 2; i++) {
    all.emplace_back(std::fabs(r.nodes[i]), r.logWeights[i]);
    if (!(n % 2 == 1 && r.nodes[i] == 0)) all.emplace_back(-std::fabs(r.nodes[i]), r.logWeights[i]);
  }
  std::sort(all.begin(), all.end());
  for (int32_t i = 0; i < n; i++) {
    nodes[i] = all[(size_t)i].first;
    logWeights[i] = all[(size_t)i].second;
  }
  return 0;
}

double tvlQuadSum(const double* logValues, int64_t points, double M, const double* derivs, int64_t m, double* sums) {
  double S = 0;
  for (int64_t p = 0; p < points; p++) {
    const double d = logValues[p] - M;
    if (d < kExpCut) continue;
    const double e = std::exp(d);
    S += e;
    if (derivs)
      for (int64_t j = 0; j < m; j++) sums[j] += e * derivs[p * m + j];
  }
  return S;
}

double tvlGlogitProb(const double* eta, int32_t k, int32_t index, double tol, double* probs) {
  const double overflow = 709.782712893384;
  double sum = 0;
  for (int32_t j = 0; j < k; j++) {
    if (eta[j] > overflow) return qorMissing();
    if (eta[j] > kExpCut) sum += std::exp(eta[j]);
  }
  if (sum < tol) return qorMissing();
  const double norm = -std::log(sum);
  auto probability = [&](int32_t j) {
    const double d = eta[j] + norm;
    if (d >= overflow) return qorMissing();
    return d > kExpCut ? std::exp(d) : 0.0;
  };
  if (!probs) return probability(index);
  for (int32_t j = 0; j < k; j++) probs[j] = probability(j);
  return probs[index];
}

void tvlLapPriorDerivs(const TvlLapWork* w, const double* u, const char* mask, double* a) {
  const int64_t q = w->q;
  for (int32_t k = 0; k < w->covCount; k++) {
    if (!w->quadHasG[k]) continue;
    const double* DG = w->quadDGinv + k * (q * (q + 1) / 2);
    double uDu = 0;
    for (int64_t i = 0; i < q; i++)
      if (!mask || mask[i])
        for (int64_t j = 0; j < q; j++)
          if (!mask || mask[j]) uDu += u[i] * DG[lapAt(i, j)] * u[j];
    a[w->fixedCount + k] += 0.5 * uDu;
  }
}

void QuadScale(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  QuadPoints* Q = w->quad;
  if (!Q) return;
  const int64_t q = w->q;
  const double tol = s->cholTol > 0 ? s->cholTol : 1e-12;
  // Row by row with a pivot tolerance relative to its diagonal; a refused
  // pivot leaves a zero column.
  double* L = Q->nodeScale;
  const double* A = w->hInv;
  for (int64_t i = 0; i < q; i++)
    for (int64_t j = 0; j <= i; j++) {
      double sum = A[lapAt(i, j)];
      for (int64_t k = 0; k < j; k++) sum -= L[lapAt(i, k)] * L[lapAt(j, k)];
      if (i == j) {
        const double d = std::fabs(A[lapAt(i, i)]);
        L[lapAt(i, i)] = sum > tol * (d > 0 ? d : 1.0) ? std::sqrt(sum) : 0.0;
      } else {
        L[lapAt(i, j)] = L[lapAt(j, j)] != 0 ? sum / L[lapAt(j, j)] : 0.0;
      }
    }
  // The nodes are for the weight exp(-z'z): sqrt(2) turns them into those
  // of a standard normal. A singular G is evaluated in root coordinates,
  // where the prior is b'b as well, so the factor stays there too (a scheme
  // that leaves it out carries it in its prior term instead).
  for (int64_t k = 0; k < q * (q + 1) / 2; k++) L[k] *= 1.4142135623730951;
}

int32_t QuadAccum(TvlProcState* s, int64_t subject, int32_t derivatives) {
  if (s->fastQuad && s->distCode != 14) {
    const int32_t rc = QuadAccumF(s, subject, derivatives);
    if (rc >= 0) return rc;
  }
  TvlLapWork* w = s->lapWork;
  QuadPoints* Q = w->quad;
  const int64_t q = w->q, N = Q->points;
  const double* uhat = w->ebe + subject * q;
  const double* L = Q->nodeScale;
  double* z = w->work;
  double* u = w->work + q;
  double* v = w->work + 2 * q;
  // Effects left out (a variance held at 0) integrate out exactly at the
  // centre node: the grid spans the others only.
  int64_t points = w->gRootUnavailable ? 1 : Q->gridSize;
  if (!w->gRootUnavailable && w->nullCount > 0) {
    points = 1;
    for (int64_t d = 0; d < q; d++)
      if (!tvlLapIsNullEffect(s, d)) points *= N;
  }
  // FASTQUAD with a whole grid too large to hold.
  if (points > Q->gridCapacity) return 12;
  const int64_t first = w->subjectStart[subject], last = w->subjectStart[subject + 1];
  const int64_t m = w->parmCount;
  const bool deriv = derivatives && w->quadDerivs;
  std::vector<int32_t> at;
  std::vector<double> lu((size_t)q), du((size_t)q);
  int32_t sp = -1;
  if (deriv) {
    at.assign((size_t)s->xColumns, -1);
    int32_t k = 0;
    for (int64_t j = 0; j < s->xColumns; j++)
      if (!s->pivotFlags || s->pivotFlags[j] == '1') at[(size_t)j] = k++;
    const TvlDistTable* t = s->distTable;
    const int32_t code = s->distCode;
    const int32_t ks = t && code >= 1 && code <= TVL_DIST_CODES ? t->scaleParameterOf[code - 1] : -1;
    if (ks >= 0 && ks < w->scaleCount) sp = w->fixedCount + w->covCount + ks;
  }
  double M = kQuadDeadNode;
  for (int64_t p = 0; p < points; p++) {
    double sumZ2 = 0, sumLogW = 0;
    bool alive = true;
    int64_t rest = p;
    for (int64_t d = 0; d < q; d++) {
      const bool centre = w->gRootUnavailable || tvlLapIsNullEffect(s, d);
      const int64_t digit = centre ? 0 : rest % N;
      if (!centre) rest /= N;
      z[d] = centre ? 0.0 : Q->nodes[digit];
      const double lw = centre ? kLnSqrtPi : Q->logWeights[digit];
      if (lw == kQuadDeadNode) alive = false;
      sumZ2 += z[d] * z[d];
      sumLogW += lw;
    }
    double value = kQuadDeadNode;
    if (alive) {
      for (int64_t i = 0; i < q; i++) {
        double sum = uhat[i];
        for (int64_t k = 0; k <= i; k++) sum += L[lapAt(i, k)] * z[k];
        u[i] = sum;
      }
      double total = 0;
      double* a = deriv ? Q->pointDerivs + p * m : nullptr;
      if (deriv) {
        std::fill(a, a + m, 0.0);
        std::fill(lu.begin(), lu.end(), 0.0);
      }
      for (int64_t o = first; o < last && alive; o++) {
        if (s->distCode == 14) {
          // The category probabilities at u, the derivatives through them.
          const double l = GradParmUMult(s, o, u, deriv ? a : nullptr, deriv ? lu.data() : nullptr);
          if (std::isnan(l)) return 12;
          total += l;
          continue;
        }
        const double* zr = w->zRows + o * q;
        double zu = 0;
        for (int64_t j = 0; j < q; j++) zu += zr[j] * u[j];
        tvlLapLoadObservation(s, o);
        const double l = GetCMPlogl(tvlLapXbeta(s, o), zu, s, deriv ? 1 : 0);
        if (std::isnan(l)) return 12;
        if (l <= -1.3407807929943e154) alive = false;
        total += l;
        if (deriv) {
          const double* x = w->xRows + o * s->xColumns;
          for (int64_t j = 0; j < s->xColumns; j++)
            if (at[(size_t)j] >= 0) a[at[(size_t)j]] += w->obsD1 * x[j];
          if (sp >= 0) a[sp] += w->obsScaleD1;
          for (int64_t j = 0; j < q; j++) lu[(size_t)j] += w->obsD1 * zr[j];
        }
      }
      if (alive) {
        FormInvGu(s, v, u);
        double Qf = 0;
        for (int64_t i = 0; i < q; i++) Qf += u[i] * v[i];
        value = total - 0.5 * Qf + sumZ2 + sumLogW;
        if (deriv) {
          // Through u = u_hat + L z: (dl/du - G^-1 u)'(D_j + dL_j z), and the
          // prior's own derivative u'G^-1 dG G^-1 u / 2.
          for (int64_t j = 0; j < m; j++) {
            const double* dLj = w->quadDerivs + j * (q * (q + 1) / 2);
            double sum = 0;
            for (int64_t i = 0; i < q; i++) {
              double d = w->quadImplicit[j * q + i];
              for (int64_t k = 0; k <= i; k++) d += dLj[lapAt(i, k)] * z[k];
              sum += (lu[(size_t)i] - v[i]) * d;
            }
            a[j] += sum;
          }
          tvlLapPriorDerivs(w, u, nullptr, a);
        }
      }
    }
    Q->logIntegrand[p] = value;
    M = std::fmax(M, value);
  }
  if (M <= kQuadDeadNode) return 12;
  if (deriv) std::fill(Q->gradientQ, Q->gradientQ + m, 0.0);
  const double S = tvlQuadSum(Q->logIntegrand, points, M, deriv ? Q->pointDerivs : nullptr, m, Q->gradientQ);
  if (S == 0) return 12;
  if (deriv)
    for (int64_t j = 0; j < m; j++) Q->gradientQ[j] = -Q->gradientQ[j] / S;
  // ld = log det (2 H^-1).
  const double ld = w->logDetInverse + 2 * (double)q * 0.3465735902799727;
  const double T = -(std::log(S) + M) + 0.5 * ((double)q * 1.8378770664093456 + w->logDetG - ld);
  Q->negLogLik += tvlLapSubjectWeight(w, subject) * T;
  return 0;
}
