// The marginal linearizations (METHOD=RMPL and MMPL) of cbpp's binomial
// model with a random herd intercept, fitted through ./qor. Their fixed
// point is checked here without the driver: the pseudo-data formed at the
// reported fixed effects with the random effects at 0 must give back those
// fixed effects by generalized least squares at the reported variance, the
// reported variance must minimize the restricted (RMPL) or full (MMPL)
// criterion of those pseudo-data, and the reported criterion must be its
// value with every constant. The inner runs converge to GCONV=1e-12, so
// that the variance is the criterion's minimum to 1e-4 of itself.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_fit_marginal_pl_test {

namespace {

using tarnvelfit::runProgram;

const int kP = 4;  // Intercept and periods 1 to 3 (period 4 aliased)
const double kLog2Pi = 1.8378770664093456;

struct Obs {
  int herd;
  double x[kP];
  double events, trials;
};

std::vector<Obs> readCbpp() {
  std::vector<Obs> obs;
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/cbpp.csv"));
  for (size_t r = 1; r < rows.size(); r++) {
    Obs o{};
    o.herd = std::stoi(rows[r][0]);
    o.events = std::stod(rows[r][1]);
    o.trials = std::stod(rows[r][2]);
    const int period = std::stoi(rows[r][3]);
    o.x[0] = 1;
    for (int k = 1; k < kP; k++) o.x[k] = period == k ? 1 : 0;
    obs.push_back(o);
  }
  return obs;
}

// The linear mixed model on the pseudo-data of the marginal linearization at
// beta: y* = eta + (y - mu)/mu', residual variance 1/(n mu (1 - mu)), one
// intercept variance per herd.
struct PseudoModel {
  std::vector<Obs> obs;
  std::vector<double> ystar, w;

  PseudoModel(const std::vector<Obs>& data, const double* beta) : obs(data) {
    for (const Obs& o : obs) {
      double eta = 0;
      for (int k = 0; k < kP; k++) eta += o.x[k] * beta[k];
      const double mu = 1 / (1 + std::exp(-eta)), d = mu * (1 - mu);
      ystar.push_back(eta + (o.events / o.trials - mu) / d);
      w.push_back(o.trials * d);
    }
  }

  // V_i^-1 a' b over herd i's rows by Sherman-Morrison: V_i = diag(1/w) + s2 11'.
  template <class A, class B>
  double vinv(double s2, int herd, A a, B b) const {
    double ab = 0, sa = 0, sb = 0, sw = 0;
    for (size_t j = 0; j < obs.size(); j++)
      if (obs[j].herd == herd) {
        ab += w[j] * a(j) * b(j);
        sa += w[j] * a(j);
        sb += w[j] * b(j);
        sw += w[j];
      }
    return ab - s2 * sa * sb / (1 + s2 * sw);
  }

  // The GLS solution at s2 and the criterion with every constant;
  // restricted adds log|X'V^-1X| and counts N - p in the constant.
  double criterion(double s2, bool restricted, double* b) const {
    double A[kP][kP + 1] = {};
    double logDetV = 0;
    for (int h = 1; h <= 15; h++) {
      double sw = 0;
      for (size_t j = 0; j < obs.size(); j++)
        if (obs[j].herd == h) {
          sw += w[j];
          logDetV -= std::log(w[j]);
        }
      logDetV += std::log(1 + s2 * sw);
      for (int r = 0; r < kP; r++) {
        for (int c = 0; c < kP; c++)
          A[r][c] += vinv(s2, h, [&](size_t j) { return obs[j].x[r]; }, [&](size_t j) { return obs[j].x[c]; });
        A[r][kP] += vinv(s2, h, [&](size_t j) { return obs[j].x[r]; }, [&](size_t j) { return ystar[j]; });
      }
    }
    // Gauss-Jordan on [X'V^-1X | X'V^-1y*]; the product of the pivots is the
    // determinant.
    double logDetXVX = 0;
    for (int c = 0; c < kP; c++) {
      const double p = A[c][c];
      logDetXVX += std::log(p);
      for (int j = 0; j <= kP; j++) A[c][j] /= p;
      for (int r = 0; r < kP; r++)
        if (r != c) {
          const double m = A[r][c];
          for (int j = 0; j <= kP; j++) A[r][j] -= m * A[c][j];
        }
    }
    for (int k = 0; k < kP; k++) b[k] = A[k][kP];
    std::vector<double> r(obs.size());
    for (size_t j = 0; j < obs.size(); j++) {
      r[j] = ystar[j];
      for (int k = 0; k < kP; k++) r[j] -= obs[j].x[k] * b[k];
    }
    double q = 0;
    for (int h = 1; h <= 15; h++) q += vinv(s2, h, [&](size_t j) { return r[j]; }, [&](size_t j) { return r[j]; });
    const double n = (double)obs.size() - (restricted ? kP : 0);
    return logDetV + q + (restricted ? logDetXVX : 0) + n * kLog2Pi;
  }
};

double cell(const qor::host::OutputTable* t, size_t row, const char* column) {
  const int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 ? NAN : t->rows[row][(size_t)c].number;
}

TEST(TarnvelMarginalPseudoLikelihood, RmplAndMmplReachAFixedPointOfTheirOwnLinearization) {
  const std::vector<Obs> data = readCbpp();
  ASSERT_EQ(data.size(), 56u);
  for (const char* method : {"rmpl", "mmpl"}) {
    SCOPED_TRACE(method);
    const bool restricted = std::string(method) == "rmpl";
    const qor::host::Document doc = runProgram(
        std::string("cbpp_") + method,
        std::string("proc tarnvel data=cbpp method=") + method +
            " nothreads; class herd period; model incidence/size = period / dist=binomial solution; "
            "random intercept / subject=herd; nloptions gconv=1e-12; run;");
    const qor::host::OutputTable* status = doc.findTable("ConvergenceStatus");
    const qor::host::OutputTable* pe = doc.findTable("ParameterEstimates");
    const qor::host::OutputTable* cp = doc.findTable("CovParms");
    const qor::host::OutputTable* fit = doc.findTable("FitStatistics");
    ASSERT_TRUE(status && pe && cp && fit);
    EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("Status")].integer, 0);
    ASSERT_EQ(pe->rows.size(), 5u);
    double beta[kP];
    for (int k = 0; k < kP; k++) beta[k] = cell(pe, (size_t)k, "Estimate");
    EXPECT_EQ(cell(pe, 4, "Estimate"), 0.0);
    const double s2 = cell(cp, 0, "Estimate");
    ASSERT_GT(s2, 0.01);

    const PseudoModel m(data, beta);
    double b[kP];
    const double f = m.criterion(s2, restricted, b);
    for (int k = 0; k < kP; k++) EXPECT_NEAR(b[k], beta[k], 1e-5) << k;
    EXPECT_NEAR(cell(fit, 0, "Value"), f, 1e-6 * std::fabs(f));
    // A Newton step on the criterion in s2 moves the variance by less than
    // 1e-4 of itself.
    const double h = 1e-4 * s2;
    double bb[kP];
    const double up = m.criterion(s2 + h, restricted, bb), down = m.criterion(s2 - h, restricted, bb);
    const double d1 = (up - down) / (2 * h), d2 = (up - 2 * f + down) / (h * h);
    ASSERT_GT(d2, 0);
    EXPECT_LT(std::fabs(d1 / d2), 1e-4 * s2);
  }
}

}  // namespace

}  // namespace tarnvel_fit_marginal_pl_test
