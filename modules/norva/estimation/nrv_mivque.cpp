// MIVQUE0: one derivative pass at the starting point gives linear equations
// for the linear covariance parameters; their solution, moved into the
// parameter space, starts REML and ML fits (and is the estimate under
// METHOD=MIVQUE0).
#include "estimation/nrv_mivque.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "covariance/nrv_covelem.h"
#include "qor/linalg/eigen.h"
#include "qor/linalg/factorizations.h"
#include "qor/linalg/sweep_range.h"
#include "qor/services.h"
#include "state/nrv_context.h"

namespace {

inline int64_t rowStart(int64_t i) { return i * (i + 1) / 2; }

// The smallest usable pivot of the tridiagonal Cholesky test.
const double kPivotFloor = 1.053671212772351e-8;

bool tridiagonalPositive(const double* d, const double* e, int n) {
  double prev = d[0];
  if (!(prev > kPivotFloor)) return false;
  for (int k = 1; k < n; ++k) {
    double z = e[k] / std::sqrt(prev);
    double piv = d[k] - z * z;
    if (!(piv > kPivotFloor)) return false;
    prev = piv;
  }
  return true;
}

// a >= 1 becomes 0.9, a <= -1 becomes -0.9.
inline double clampCorr(double a) {
  if (a >= 1.0) return 0.9;
  if (a <= -1.0) return -0.9;
  return a;
}

inline bool isNumber(double x) { return !std::isnan(x); }

}  // namespace

int32_t nrvMivqueSolve(const NrvMivqueEquations* eq, double* h, double* solution, char* status, double* work,
                       int32_t solve) {
  const int n = eq->n;
  const int l = eq->profiled ? n + 2 : n + 1;
  const int m = l - 1;  // values solved for
  std::memset(h, 0, sizeof(double) * rowStart(l));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      int64_t k = rowStart(i) + j;
      h[k] = -eq->hess1[k] - (eq->thirdPieces && eq->hess3 ? eq->hess3[k] : 0.0);
    }
  double* last = h + rowStart(l - 1);
  if (eq->profiled) {
    double* rowN = h + rowStart(n);
    for (int j = 0; j < n; ++j) rowN[j] = eq->grad1[j] + (eq->thirdPieces && eq->grad3 ? eq->grad3[j] : 0.0);
    rowN[n] = eq->effectiveN;
    for (int j = 0; j < n; ++j) last[j] = -eq->grad2[j];
    last[n] = eq->residualQuadForm;
  } else {
    for (int j = 0; j < n; ++j) last[j] = -eq->grad2[j];
  }
  last[l - 1] = 0.0;
  if (!solve) return 0;
  // Singular pivots are zeroed: their estimates come out 0.
  int32_t swept = zsweepr(h, 0, m - 1, l, status, work, eq->singularTol, work + l, nullptr, "zd0", nullptr, 0);
  for (int j = 0; j < m; ++j) solution[j] = last[j];
  return swept;
}

double nrvRidgeOfPacked(double* a, int32_t n, double* work) {
  if (n <= 0) return 0.0;
  ztred3(n, a, work);
  double* d = work;
  double* e = work + n;
  if (tridiagonalPositive(d, e, n)) return 0.0;
  double step = 2.5e-9, total = 0.0;
  while (step < 8.988465674311578e307) {
    step *= 4.0;
    for (int k = 0; k < n; ++k) d[k] += step;
    total += step;
    if (tridiagonalPositive(d, e, n)) break;
  }
  return 1.05 * total;
}

double ridgit(NrvContext* ctx, const NrvCovStruct* cs, int32_t debug) {
  NrvCovStruct* s = const_cast<NrvCovStruct*>(cs);  // the element evaluation does not change it
  const int n = cs->dim;
  if (n <= 0) return 0.0;
  std::vector<double> a(rowStart(n)), work(3 * (size_t)n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) a[rowStart(i) + j] = nrvv(ctx, s, i, j, i, j, 0, cs->residualSide);
  double r = nrvRidgeOfPacked(a.data(), n, work.data());
  if (debug) xpslog("\nRidge value is %12.85f\n", r);
  return r;
}

void nrvMoveIntoSpace(NrvContext* ctx, const NrvSpaceInput* in) {
  const double s = in->singResTol;
  for (int c = 0; c < in->nStructs; ++c) {
    NrvCovStruct* cs = &in->structs[c];
    if (in->gFromData && !cs->residualSide) continue;
    double* p = in->theta + cs->parmOffset;
    const int v = cs->hasVariance ? 1 : 0;
    const int n = cs->dim;
    const int q = cs->order;
    const int np = cs->nParms;
    const double f =
        (cs->residualSide && in->iterative && isNumber(in->residualVariance) && in->residualVariance > s)
            ? in->residualVariance
            : 0.0;
    auto tooSmall = [s](double x) { return x < s; };
    // Variances replaced by the fallback; the correlations divided by the
    // geometric mean of those that were kept.
    auto heterogeneous = [&](int first, int count) {
      double fb = f > 0 ? f : (isNumber(in->residualVariance) && in->residualVariance > 0 ? in->residualVariance : 1.0);
      double logSum = 0.0;
      int kept = 0;
      for (int i = 0; i < n; ++i) {
        if (tooSmall(p[i])) {
          p[i] = fb;
        } else {
          logSum += std::log(p[i]);
          ++kept;
        }
      }
      double g = kept ? std::exp(logSum / kept) : 1.0;
      for (int i = first; i < first + count; ++i) p[i] = clampCorr(p[i] / g);
    };
    switch (cs->code) {
      case NRV_COV_VC:
        if (tooSmall(p[0])) p[0] = f;
        break;
      case NRV_COV_CS:
        if (v && tooSmall(p[0])) {
          p[0] = f;
          p[1] = 0.0;
        }
        break;
      case NRV_COV_UN: {
        double r = ridgit(ctx, cs, in->debug);
        for (int i = 0; i < n; ++i) p[i * (i + 3) / 2] += r;
        break;
      }
      case NRV_COV_AR1:
      case NRV_COV_SP: {
        double* hp = p + v;
        const bool powLike = q == NRV_SP_POW || q == NRV_SP_POWA || q == NRV_SP_LEAR;
        if (v && tooSmall(p[0])) {
          p[0] = f;
          if (powLike) {
            for (int i = v; i < np; ++i) p[i] = 0.0;
          } else {
            hp[0] = 1.0;
          }
          break;
        }
        if (in->mivquePieces && cs->code == NRV_COV_SP && in->iterative) {
          if (hp[0] == 0.0) {
            if (powLike)
              hp[0] = 0.9;
            else if (q == NRV_SP_SPH || q == NRV_SP_SPHGA)
              hp[0] = 2.0 * in->maxSubjNobs;
            else if (q == NRV_SP_EXP || q == NRV_SP_GAU || q == NRV_SP_MATERN || q == NRV_SP_MATHSW ||
                     q == NRV_SP_EXPGA || q == NRV_SP_GAUGA)
              hp[0] = 1.0;
            else if (q == NRV_SP_LIN || q == NRV_SP_LINL || q == NRV_SP_LINP || q == NRV_SP_EXPA)
              hp[0] = 0.1;
          }
          if ((q == NRV_SP_MATERN || q == NRV_SP_MATHSW) && hp[1] == 0.0) hp[1] = 0.5;
          if ((q == NRV_SP_EXPGA || q == NRV_SP_GAUGA || q == NRV_SP_SPHGA) && hp[1] == 0.0) hp[1] = 1.01;
        }
        if (powLike) {
          hp[0] = clampCorr(hp[0]);
          if (q == NRV_SP_POWA)
            for (int i = v + 1; i < np; ++i) p[i] = hp[0];
        } else if (q == NRV_SP_EXPA) {
          for (int i = v; i < v + cs->nCoords; ++i)
            if (tooSmall(p[i]) || p[i] > 5.0) p[i] = 1.0;
          for (int i = v + cs->nCoords; i < np; ++i)
            if (tooSmall(p[i]) || p[i] > 2.0) p[i] = 1.0;
        } else if (q == NRV_SP_MATERN || q == NRV_SP_MATHSW) {
          if (tooSmall(hp[0])) hp[0] = 1.0;
          if (tooSmall(hp[1])) hp[1] = 0.5;
        } else if (q == NRV_SP_EXPGA || q == NRV_SP_GAUGA || q == NRV_SP_SPHGA) {
          if (tooSmall(hp[0])) hp[0] = 1.0;
          if (tooSmall(hp[1])) hp[1] = 1.0;
        } else if (tooSmall(hp[0])) {
          hp[0] = 1.0;
        }
        break;
      }
      case NRV_COV_ARH1:
      case NRV_COV_CSH:
        heterogeneous(n, 1);
        break;
      case NRV_COV_TOEP: {
        double r = ridgit(ctx, cs, in->debug);
        if (r > 0) {
          if (v)
            p[0] += r;
          else
            for (int i = 0; i < np; ++i) p[i] /= 1.0 + r;
        }
        break;
      }
      case NRV_COV_LOCAL_ADD: {
        double k = in->localAddCount > 0 ? in->localAddCount : 1;
        double lim = 0.9 / k;
        if (p[0] < -lim) p[0] = -lim;
        if (p[0] > lim) p[0] = lim;
        break;
      }
      case NRV_COV_LOCAL_EXP:
        if (v && tooSmall(p[0])) p[0] = f;
        break;
      case NRV_COV_POM:
        if (v && tooSmall(p[0])) {
          p[0] = f;
          p[1] = 0.0;
        } else {
          if (p[v] < -2.0) p[v] = -2.0;
          if (p[v] > 2.0) p[v] = 2.0;
        }
        break;
      case NRV_COV_LOCAL_QUAD:
        if (v && tooSmall(p[0])) {
          p[0] = f;
          for (int i = 1; i <= n && i < np; ++i) p[i] = 0.0;
        }
        break;
      case NRV_COV_ARMA11: {
        if (v && tooSmall(p[0])) {
          p[0] = f;
          for (int i = 1; i < np; ++i) p[i] = 0.0;
          break;
        }
        p[v] = clampCorr(p[v]);
        p[v + 1] = clampCorr(p[v + 1]);
        double r = ridgit(ctx, cs, in->debug);
        if (r > 0) p[v + 1] /= r > 1 ? 1.0 + r : 2.0;
        break;
      }
      case NRV_COV_FA: {
        const int fq = q;
        if (cs->faKind == 0 && fq == n) {
          // the loading triangle becomes its Cholesky factor
          for (int i = 0; i < fq; ++i) {
            double di = p[rowStart(i) + i];
            double tol = di != 0.0 ? in->cholSingularTol * std::fabs(di) : in->cholSingularTol;
            zchol(i, p, tol);
          }
        }
        double rs = std::sqrt(s);
        double u = isNumber(in->residualVariance) && in->residualVariance > s ? 0.5 * std::sqrt(in->residualVariance)
                                                                              : rs;
        for (int i = 0; i < np; ++i)
          if (std::fabs(p[i]) < rs) p[i] = u;
        break;
      }
      case NRV_COV_HF: {
        double r = ridgit(ctx, cs, in->debug);
        if (r > 0 && n > 0) {
          double sum = 0.0;
          for (int i = 0; i < n; ++i) {
            p[i] += 4.0 * r;
            sum += p[i];
          }
          p[n] = n > 1 ? sum / (2.0 * n - 2.0) : p[n];
        }
        break;
      }
      case NRV_COV_TOEPH: {
        heterogeneous(n, np - n);
        double r = ridgit(ctx, cs, in->debug);
        if (r > 0)
          for (int i = n; i < np; ++i) p[i] /= 1.0 + r;
        break;
      }
      case NRV_COV_ANTE1:
        for (int i = 0; i < n; ++i)
          if (tooSmall(p[i])) p[i] = f;
        for (int k = 0; k < n - 1; ++k) {
          double* rho = &p[n + k];
          if (p[k] != 0.0 && p[k + 1] != 0.0) *rho /= std::sqrt(p[k] * p[k + 1]);
          *rho = clampCorr(*rho);
        }
        break;
      case NRV_COV_UNR: {
        double fb = f > 0 ? f : (isNumber(in->residualVariance) && in->residualVariance > 0 ? in->residualVariance : 1.0);
        for (int i = 0; i < n; ++i)
          if (tooSmall(p[i])) p[i] = fb;
        for (int l = 1; l < n; ++l)
          for (int m = 0; m < l; ++m) {
            double& c = p[n + l * (l - 1) / 2 + m];
            double d = std::sqrt(std::fabs(p[l] * p[m]));
            if (d > 0) c /= d;
          }
        double r = ridgit(ctx, cs, in->debug);
        if (r > 0)
          for (int i = n; i < np; ++i) p[i] /= 1.0 + r;
        break;
      }
      case NRV_COV_UN_AR1:
      case NRV_COV_UN_CS: {
        const int a = cs->dimA;
        double logSum = 0.0;
        for (int i = 0; i < a; ++i) {
          double d = p[i * (i + 3) / 2];
          if (d > 0) logSum += std::log(d);
        }
        double g = a > 0 ? std::exp(logSum / a) : 1.0;
        double& x = p[a * (a + 1) / 2];
        x = clampCorr(x / g);
        double r = ridgit(ctx, cs, in->debug);
        for (int i = 0; i < a; ++i) p[i * (i + 3) / 2] += r;
        break;
      }
      case NRV_COV_UN_UN: {
        const int a = cs->dimA, b = cs->dimB;
        double* t = p + a * (a + 1) / 2;
        t[0] = 1.0;
        for (int i = 1; i < b; ++i)
          if (!(t[i * (i + 3) / 2] > 0)) t[i * (i + 3) / 2] = f;
        for (int k = 1; k < b; ++k)
          for (int j = 0; j < k; ++j) {
            double& u = t[rowStart(k) + j];
            if (u * u > t[j * (j + 3) / 2] * t[k * (k + 3) / 2]) {
              t[k * (k + 3) / 2] = 1.0;
              u = 0.0;
            }
          }
        double r = ridgit(ctx, cs, in->debug);
        for (int i = 0; i < a; ++i) p[i * (i + 3) / 2] += r;
        break;
      }
      default:
        break;
    }
  }
}
