// The composite-likelihood fit of cbpp end to end through ./qor, read back
// from the JSON document, against a second computation written here from
// the method's definition: the fixed point of the doubly iterative fit
// (pseudo-data of the binomial logit model at the current fixed effects
// and herd solutions; the variance minimizing minus twice the pairwise
// likelihood of the standardized pseudo-residuals; the fixed effects by
// generalized least squares on the pseudo-data and the herd solutions as
// their predictions), iterated to convergence by plain loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_fit_composite_fit_test {

namespace {

using tarnvelfit::runProgram;

const double kLog2Pi = 1.8378770664093456;

struct Cbpp {
  std::vector<double> y, n;
  std::vector<int> period, herd;  // herd: its position among the sorted levels
  int herds = 0;
};

Cbpp readCbpp() {
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/cbpp.csv"));
  // The herds are numbers: their levels sort by value.
  std::vector<double> levels;
  for (size_t r = 1; r < rows.size(); r++) levels.push_back(std::stod(rows[r][0]));
  std::sort(levels.begin(), levels.end());
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  Cbpp d;
  d.herds = (int)levels.size();
  for (size_t r = 1; r < rows.size(); r++) {
    d.herd.push_back((int)(std::lower_bound(levels.begin(), levels.end(), std::stod(rows[r][0])) - levels.begin()));
    d.y.push_back(std::stod(rows[r][1]));
    d.n.push_back(std::stod(rows[r][2]));
    d.period.push_back(std::stoi(rows[r][3]));
  }
  return d;
}

// The fit's results: the variance, the fixed effects of the estimated
// columns (intercept, periods 1 to 3), their covariance, the objective and
// the generalized chi-square of the final pseudo-model.
struct Fit {
  double sigma2 = 0, objective = 0, chiSquare = 0;
  double beta[4] = {0, 0, 0, 0};
  double covb[4][4] = {};
};

void row(const Cbpp& d, size_t o, double* x) {
  x[0] = 1;
  for (int j = 1; j < 4; j++) x[j] = d.period[o] == j ? 1 : 0;
}

// Inverts the positive definite 4 x 4 A in place (Gauss-Jordan).
void invert(double A[4][4]) {
  double M[4][8];
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 8; j++) M[i][j] = j < 4 ? A[i][j] : (j - 4 == i ? 1 : 0);
  for (int c = 0; c < 4; c++) {
    const double p = M[c][c];
    for (int j = 0; j < 8; j++) M[c][j] /= p;
    for (int i = 0; i < 4; i++)
      if (i != c) {
        const double f = M[i][c];
        for (int j = 0; j < 8; j++) M[i][j] -= f * M[c][j];
      }
  }
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) A[i][j] = M[i][j + 4];
}

// Every pair (a, b), a before b in herd order then data order, whose second
// observation's index within its herd is below maxIndex.
template <class F>
void forPairs(const Cbpp& d, const std::vector<size_t>& order, const std::vector<int>& within, int maxIndex, F f) {
  for (size_t i = 0; i < order.size(); i++)
    for (size_t j = i + 1; j < order.size(); j++) {
      const size_t a = order[i], b = order[j];
      if (within[b] >= maxIndex) continue;
      if (d.herd[a] == d.herd[b] && within[b] <= within[a]) continue;
      f(a, b);
    }
}

Fit secondMethod(const Cbpp& d, int maxIndex) {
  const size_t N = d.y.size();
  std::vector<size_t> order(N);
  for (size_t o = 0; o < N; o++) order[o] = o;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return d.herd[a] < d.herd[b]; });
  std::vector<int> within(N), count((size_t)d.herds, 0);
  for (size_t o : order) within[o] = count[(size_t)d.herd[o]]++;
  Fit f;
  f.sigma2 = 0.5;
  f.beta[0] = -2;
  std::vector<double> u((size_t)d.herds, 0.0), P(N), s(N), r(N), xb(N);
  for (int outer = 0; outer < 500; outer++) {
    for (size_t o = 0; o < N; o++) {
      double x[4];
      row(d, o, x);
      xb[o] = 0;
      for (int j = 0; j < 4; j++) xb[o] += x[j] * f.beta[j];
      const double eta = xb[o] + u[(size_t)d.herd[o]], mu = 1 / (1 + std::exp(-eta)), v = mu * (1 - mu);
      P[o] = eta + (d.y[o] / d.n[o] - mu) / v;
      s[o] = 1 / std::sqrt(d.n[o] * v);
      r[o] = (P[o] - xb[o]) / s[o];
    }
    // The variance: Newton steps on the pairwise objective, halved while the
    // objective does not fall.
    auto objective = [&](double t, double* g, double* h) {
      double value = 0;
      *g = *h = 0;
      forPairs(d, order, within, maxIndex, [&](size_t a, size_t b) {
        const double za = 1 / s[a], zb = 1 / s[b];
        const double c = d.herd[a] == d.herd[b] ? (za - zb) * (za - zb) : za * za + zb * zb;
        const double v = t * c + 2, e = r[a] - r[b];
        value += std::log(v) + e * e / v;
        *g += c / v - e * e * c / (v * v);
        *h += -c * c / (v * v) + 2 * e * e * c * c / (v * v * v);
      });
      return value;
    };
    double t = f.sigma2, g, h;
    double value = objective(t, &g, &h);
    for (int k = 0; k < 100 && std::fabs(g) > 1e-11 * std::fabs(value); k++) {
      double step = h > 0 ? g / h : (g > 0 ? 0.5 * t : -t);
      double next = t - step, g2, h2, v2 = 0;
      for (int half = 0; half < 60; half++, step /= 2, next = t - step) {
        if (next <= 0) continue;
        v2 = objective(next, &g2, &h2);
        if (v2 <= value) break;
      }
      t = next;
      value = v2;
      g = g2;
      h = h2;
    }
    const double sigma2 = t;
    // Generalized least squares with V_h = sigma2 11' + diag(s^2), V_h^-1 by
    // Sherman-Morrison; then the herd solutions.
    double W[4][4] = {}, rhs[4] = {};
    std::vector<double> sumInv((size_t)d.herds, 0.0);
    for (size_t o = 0; o < N; o++) sumInv[(size_t)d.herd[o]] += 1 / (s[o] * s[o]);
    auto vinv = [&](size_t a, size_t b) {
      const int hh = d.herd[a];
      if (hh != d.herd[b]) return 0.0;
      const double da = 1 / (s[a] * s[a]), db = 1 / (s[b] * s[b]);
      return (a == b ? da : 0.0) - sigma2 * da * db / (1 + sigma2 * sumInv[(size_t)hh]);
    };
    for (size_t a = 0; a < N; a++)
      for (size_t b = 0; b < N; b++) {
        const double w = vinv(a, b);
        if (w == 0) continue;
        double xa[4], xbv[4];
        row(d, a, xa);
        row(d, b, xbv);
        for (int i = 0; i < 4; i++) {
          rhs[i] += xa[i] * w * P[b];
          for (int j = 0; j < 4; j++) W[i][j] += xa[i] * w * xbv[j];
        }
      }
    invert(W);
    double beta[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) beta[i] += W[i][j] * rhs[j];
    std::vector<double> resid(N), nu((size_t)d.herds, 0.0);
    for (size_t o = 0; o < N; o++) {
      double x[4];
      row(d, o, x);
      resid[o] = P[o];
      for (int j = 0; j < 4; j++) resid[o] -= x[j] * beta[j];
    }
    double chi = 0;
    for (size_t a = 0; a < N; a++)
      for (size_t b = 0; b < N; b++) {
        const double w = vinv(a, b);
        nu[(size_t)d.herd[a]] += sigma2 * w * resid[b];
        chi += resid[a] * w * resid[b];
      }
    double change = std::fabs(sigma2 - f.sigma2) / sigma2;
    for (int j = 0; j < 4; j++) change = std::max(change, std::fabs(beta[j] - f.beta[j]) / std::fabs(beta[j]));
    f.sigma2 = sigma2;
    std::copy(beta, beta + 4, f.beta);
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) f.covb[i][j] = W[i][j];
    double pairs = 0;
    forPairs(d, order, within, maxIndex, [&](size_t, size_t) { pairs++; });
    f.objective = value + pairs * kLog2Pi;
    f.chiSquare = chi;
    u = nu;
    if (change < 1e-13) break;
  }
  return f;
}

double cell(const qor::host::OutputTable* t, size_t r, const char* column) {
  const int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 ? NAN : t->rows[r][(size_t)c].number;
}

void checkAgainst(const qor::host::Document& doc, const Fit& want) {
  const qor::host::OutputTable* status = doc.findTable("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("Status")].integer, 0);
  EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("pdG")].integer, 1);
  const qor::host::OutputTable* cov = doc.findTable("CovParms");
  ASSERT_NE(cov, nullptr);
  ASSERT_EQ(cov->rows.size(), 1u);
  EXPECT_NEAR(cell(cov, 0, "Estimate"), want.sigma2, 1e-6 * want.sigma2);
  EXPECT_LT(cov->columnIndex("StdErr"), 0);
  const qor::host::OutputTable* pe = doc.findTable("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  ASSERT_EQ(pe->rows.size(), 5u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_NEAR(cell(pe, i, "Estimate"), want.beta[i], 1e-6 * std::fabs(want.beta[i])) << i;
    const double se = std::sqrt(want.covb[i][i]);
    EXPECT_NEAR(cell(pe, i, "StdErr"), se, 1e-6 * se) << i;
  }
  EXPECT_EQ(cell(pe, 4, "Estimate"), 0.0);
  const qor::host::OutputTable* covb = doc.findTable("CovB");
  ASSERT_NE(covb, nullptr);
  for (size_t i = 0; i < 4; i++)
    for (size_t j = 0; j < 4; j++) {
      const std::string col = "Col" + std::to_string(j + 1);
      EXPECT_NEAR(cell(covb, i, col.c_str()), want.covb[i][j], 1e-6 * std::sqrt(want.covb[i][i] * want.covb[j][j]))
          << i << "," << j;
    }
  // The objective and, without information criteria, the generalized
  // chi-square of the final pseudo-model.
  const qor::host::OutputTable* fit = doc.findTable("FitStatistics");
  ASSERT_NE(fit, nullptr);
  ASSERT_EQ(fit->rows.size(), 3u);
  EXPECT_NEAR(cell(fit, 0, "Value"), want.objective, 1e-8 * want.objective);
  EXPECT_NEAR(cell(fit, 1, "Value"), want.chiSquare, 1e-6 * want.chiSquare);
}

const char* kProgram =
    "proc tarnvel data=cbpp nothreads method=composite%s; class herd period; model incidence/size = period / "
    "dist=binomial link=logit solution covb; random intercept / subject=herd; nloptions gconv=1e-14; run;";

std::string program(const char* options) {
  char text[512];
  std::snprintf(text, sizeof text, kProgram, options);
  return text;
}

TEST(TarnvelCompositeFit, CbppEqualsTheFixedPointOfThePairwiseFitFormedHere) {
  const Cbpp d = readCbpp();
  checkAgainst(runProgram("cbpp_composite", program("")), secondMethod(d, 2147483647));
}

// MAXNDIFF= bounds the second observation's index within its herd: with 2
// a herd's third and fourth observations are no second observations.
TEST(TarnvelCompositeFit, ThePairIndexLimitOfMaxndiff) {
  const Cbpp d = readCbpp();
  checkAgainst(runProgram("cbpp_composite_maxndiff", program("(maxndiff=2)")), secondMethod(d, 2));
}

}  // namespace

}  // namespace tarnvel_fit_composite_fit_test
