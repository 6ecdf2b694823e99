// The composite-likelihood fits of cbpp and sleepstudy end to end through
// ./qor, read back from the JSON document, against a second computation
// written here from the method's definition: the fixed point of the doubly
// iterative fit (pseudo-data at the current fixed effects and subject
// solutions; the variance minimizing minus twice the pairwise likelihood of
// the standardized pseudo-residuals; the fixed effects by generalized least
// squares on the pseudo-data and the subject solutions as their
// predictions), iterated to convergence by plain loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_fit_composite_fit_test {

namespace {

using tarnvelfit::runProgram;

const double kLog2Pi = 1.8378770664093456;
const int kMaxColumns = 4;

// The data of a model with a random intercept per subject: the response
// (events and trials, or a normal response with trials 1), the estimated
// columns of X and the subject's position among the sorted levels.
struct Data {
  std::vector<double> y, n;
  std::vector<std::vector<double>> x;
  std::vector<int> subject;
  int subjects = 0, p = 0;
  bool binomial = false;
};

// The subjects are numbers: their levels sort by value.
std::vector<int> subjectsOf(const std::vector<double>& values, int* count) {
  std::vector<double> levels(values);
  std::sort(levels.begin(), levels.end());
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  *count = (int)levels.size();
  std::vector<int> at;
  for (double v : values) at.push_back((int)(std::lower_bound(levels.begin(), levels.end(), v) - levels.begin()));
  return at;
}

// cbpp: incidence/size = period (period 4 the aliased column), herd subjects.
Data readCbpp() {
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/cbpp.csv"));
  Data d;
  d.binomial = true;
  d.p = 4;
  std::vector<double> herds;
  for (size_t r = 1; r < rows.size(); r++) {
    herds.push_back(std::stod(rows[r][0]));
    d.y.push_back(std::stod(rows[r][1]));
    d.n.push_back(std::stod(rows[r][2]));
    const int period = std::stoi(rows[r][3]);
    d.x.push_back({1.0, period == 1 ? 1.0 : 0.0, period == 2 ? 1.0 : 0.0, period == 3 ? 1.0 : 0.0});
  }
  d.subject = subjectsOf(herds, &d.subjects);
  return d;
}

// sleepstudy: Reaction = Days, Subject subjects.
Data readSleepstudy() {
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/sleepstudy.csv"));
  Data d;
  d.p = 2;
  std::vector<double> subjects;
  for (size_t r = 1; r < rows.size(); r++) {
    d.y.push_back(std::stod(rows[r][0]));
    d.n.push_back(1);
    d.x.push_back({1.0, std::stod(rows[r][1])});
    subjects.push_back(std::stod(rows[r][2]));
  }
  d.subject = subjectsOf(subjects, &d.subjects);
  return d;
}

// The fit's results: the variance, the residual scale (1 unless profiled),
// the fixed effects of the estimated columns, their covariance, the
// objective and the generalized chi-square of the final pseudo-model.
struct Fit {
  double sigma2 = 0, scale = 1, objective = 0, chiSquare = 0;
  double beta[kMaxColumns] = {};
  double covb[kMaxColumns][kMaxColumns] = {};
};

// Inverts the positive definite p x p A in place (Gauss-Jordan).
void invert(double A[kMaxColumns][kMaxColumns], int p) {
  double M[kMaxColumns][2 * kMaxColumns];
  for (int i = 0; i < p; i++)
    for (int j = 0; j < 2 * p; j++) M[i][j] = j < p ? A[i][j] : (j - p == i ? 1 : 0);
  for (int c = 0; c < p; c++) {
    const double pivot = M[c][c];
    for (int j = 0; j < 2 * p; j++) M[c][j] /= pivot;
    for (int i = 0; i < p; i++)
      if (i != c) {
        const double f = M[i][c];
        for (int j = 0; j < 2 * p; j++) M[i][j] -= f * M[c][j];
      }
  }
  for (int i = 0; i < p; i++)
    for (int j = 0; j < p; j++) A[i][j] = M[i][j + p];
}

// Every pair (a, b), a before b in subject order then data order, whose
// second observation's index within its subject is below maxIndex.
template <class F>
void forPairs(const Data& d, const std::vector<size_t>& order, const std::vector<int>& within, int maxIndex, F f) {
  for (size_t i = 0; i < order.size(); i++)
    for (size_t j = i + 1; j < order.size(); j++) {
      const size_t a = order[i], b = order[j];
      if (within[b] >= maxIndex) continue;
      if (d.subject[a] == d.subject[b] && within[b] <= within[a]) continue;
      f(a, b);
    }
}

// With profiled, the point is the variance in units of the scale and the
// objective sum log v + N log(Q / N) + N + N log 2 pi.
Fit secondMethod(const Data& d, int maxIndex, bool profiled) {
  const size_t N = d.y.size();
  const int p = d.p;
  std::vector<size_t> order(N);
  for (size_t o = 0; o < N; o++) order[o] = o;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return d.subject[a] < d.subject[b]; });
  std::vector<int> within(N), count((size_t)d.subjects, 0);
  for (size_t o : order) within[o] = count[(size_t)d.subject[o]]++;
  double pairs = 0;
  forPairs(d, order, within, maxIndex, [&](size_t, size_t) { pairs++; });
  Fit f;
  f.sigma2 = 0.5;
  if (d.binomial) f.beta[0] = -2;
  std::vector<double> u((size_t)d.subjects, 0.0), P(N), s(N), r(N), xb(N);
  for (int outer = 0; outer < 500; outer++) {
    for (size_t o = 0; o < N; o++) {
      xb[o] = 0;
      for (int j = 0; j < p; j++) xb[o] += d.x[o][(size_t)j] * f.beta[j];
      const double eta = xb[o] + u[(size_t)d.subject[o]];
      if (d.binomial) {
        const double mu = 1 / (1 + std::exp(-eta)), v = mu * (1 - mu);
        P[o] = eta + (d.y[o] / d.n[o] - mu) / v;
        s[o] = 1 / std::sqrt(d.n[o] * v);
      } else {
        P[o] = d.y[o];
        s[o] = 1;
      }
      r[o] = (P[o] - xb[o]) / s[o];
    }
    // The variance: golden-section search of the pairwise objective over
    // log t in [-14, 14].
    double Q = 0;
    auto objective = [&](double t) {
      double logs = 0;
      Q = 0;
      forPairs(d, order, within, maxIndex, [&](size_t a, size_t b) {
        const double za = 1 / s[a], zb = 1 / s[b];
        const double c = d.subject[a] == d.subject[b] ? (za - zb) * (za - zb) : za * za + zb * zb;
        const double v = t * c + 2, e = r[a] - r[b];
        logs += std::log(v);
        Q += e * e / v;
      });
      return profiled ? logs + pairs * std::log(Q / pairs) + pairs : logs + Q;
    };
    const double golden = 0.6180339887498949;
    double lo = -14, hi = 14, x1 = hi - golden * (hi - lo), x2 = lo + golden * (hi - lo);
    double f1 = objective(std::exp(x1)), f2 = objective(std::exp(x2));
    while (hi - lo > 1e-12) {
      if (f1 < f2) {
        hi = x2;
        x2 = x1;
        f2 = f1;
        x1 = hi - golden * (hi - lo);
        f1 = objective(std::exp(x1));
      } else {
        lo = x1;
        x1 = x2;
        f1 = f2;
        x2 = lo + golden * (hi - lo);
        f2 = objective(std::exp(x2));
      }
    }
    const double t = std::exp((lo + hi) / 2), value = objective(t);
    const double sigma2 = t;
    // Generalized least squares with V_i = sigma2 11' + diag(s^2) (in units
    // of the scale), V_i^-1 by Sherman-Morrison; then the subject solutions.
    double W[kMaxColumns][kMaxColumns] = {}, rhs[kMaxColumns] = {};
    std::vector<double> sumInv((size_t)d.subjects, 0.0);
    for (size_t o = 0; o < N; o++) sumInv[(size_t)d.subject[o]] += 1 / (s[o] * s[o]);
    auto vinv = [&](size_t a, size_t b) {
      const int i = d.subject[a];
      if (i != d.subject[b]) return 0.0;
      const double da = 1 / (s[a] * s[a]), db = 1 / (s[b] * s[b]);
      return (a == b ? da : 0.0) - sigma2 * da * db / (1 + sigma2 * sumInv[(size_t)i]);
    };
    for (size_t a = 0; a < N; a++)
      for (size_t b = 0; b < N; b++) {
        const double w = vinv(a, b);
        if (w == 0) continue;
        for (int i = 0; i < p; i++) {
          rhs[i] += d.x[a][(size_t)i] * w * P[b];
          for (int j = 0; j < p; j++) W[i][j] += d.x[a][(size_t)i] * w * d.x[b][(size_t)j];
        }
      }
    invert(W, p);
    double beta[kMaxColumns] = {};
    for (int i = 0; i < p; i++)
      for (int j = 0; j < p; j++) beta[i] += W[i][j] * rhs[j];
    std::vector<double> resid(N), nu((size_t)d.subjects, 0.0);
    for (size_t o = 0; o < N; o++) {
      resid[o] = P[o];
      for (int j = 0; j < p; j++) resid[o] -= d.x[o][(size_t)j] * beta[j];
    }
    double chi = 0;
    for (size_t a = 0; a < N; a++)
      for (size_t b = 0; b < N; b++) {
        const double w = vinv(a, b);
        nu[(size_t)d.subject[a]] += sigma2 * w * resid[b];
        chi += resid[a] * w * resid[b];
      }
    double change = std::fabs(sigma2 - f.sigma2) / sigma2;
    for (int j = 0; j < p; j++) change = std::max(change, std::fabs(beta[j] - f.beta[j]) / std::fabs(beta[j]));
    const double scale = profiled ? Q / pairs : 1;
    f.sigma2 = sigma2;
    f.scale = scale;
    std::copy(beta, beta + p, f.beta);
    for (int i = 0; i < p; i++)
      for (int j = 0; j < p; j++) f.covb[i][j] = scale * W[i][j];
    f.objective = value + pairs * kLog2Pi;
    f.chiSquare = chi / scale;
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

// The tables of the run against the fit formed here; p estimated columns,
// then the aliased ones (Estimate 0).
void checkAgainst(const qor::host::Document& doc, const Fit& want, int p, size_t aliased, bool profiled) {
  const qor::host::OutputTable* status = doc.findTable("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("Status")].integer, 0);
  EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("pdG")].integer, 1);
  // The outer iterations' criterion, for a linear model too (whose
  // history has those iterations only: its inner runs print no rows).
  EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("Reason")].text,
            "Convergence criterion (relative change of the parameters) satisfied.");
  const qor::host::OutputTable* history = doc.findTable("IterHistory");
  ASSERT_NE(history, nullptr);
  for (size_t i = 0; i < history->rows.size(); i++)
    EXPECT_EQ(history->rows[i][(size_t)history->columnIndex("Iteration")].integer, (int64_t)i);
  // The variance on the scale of the data, then the profiled scale's row;
  // no standard errors.
  const qor::host::OutputTable* cov = doc.findTable("CovParms");
  ASSERT_NE(cov, nullptr);
  ASSERT_EQ(cov->rows.size(), profiled ? 2u : 1u);
  const double variance = want.sigma2 * want.scale;
  EXPECT_NEAR(cell(cov, 0, "Estimate"), variance, 1e-6 * variance);
  if (profiled) {
    EXPECT_NEAR(cell(cov, 1, "Estimate"), want.scale, 1e-6 * want.scale);
  }
  EXPECT_LT(cov->columnIndex("StdErr"), 0);
  const qor::host::OutputTable* pe = doc.findTable("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  ASSERT_EQ(pe->rows.size(), (size_t)p + aliased);
  for (size_t i = 0; i < (size_t)p; i++) {
    EXPECT_NEAR(cell(pe, i, "Estimate"), want.beta[i], 1e-6 * std::fabs(want.beta[i])) << i;
    const double se = std::sqrt(want.covb[i][i]);
    EXPECT_NEAR(cell(pe, i, "StdErr"), se, 1e-6 * se) << i;
  }
  for (size_t i = (size_t)p; i < (size_t)p + aliased; i++) EXPECT_EQ(cell(pe, i, "Estimate"), 0.0) << i;
  const qor::host::OutputTable* covb = doc.findTable("CovB");
  ASSERT_NE(covb, nullptr);
  for (size_t i = 0; i < (size_t)p; i++)
    for (size_t j = 0; j < (size_t)p; j++) {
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
  checkAgainst(runProgram("cbpp_composite", program("")), secondMethod(readCbpp(), 2147483647, false), 4, 1, false);
}

// MAXNDIFF= bounds the second observation's index within its herd: with 2
// a herd's third and fourth observations are no second observations.
TEST(TarnvelCompositeFit, ThePairIndexLimitOfMaxndiff) {
  checkAgainst(runProgram("cbpp_composite_maxndiff", program("(maxndiff=2)")), secondMethod(readCbpp(), 2, false), 4,
               1, false);
}

// COVTYPE=FULL keeps the pairs' records for the variability term and
// MAXDIST= without coordinates rejects no pair: the fit is the default's.
TEST(TarnvelCompositeFit, OptionsThatLeaveThePairsAsTheyAre) {
  const Fit want = secondMethod(readCbpp(), 2147483647, false);
  for (const char* options : {"(covtype=full)", "(maxdist=0.5)"}) {
    SCOPED_TRACE(options);
    checkAgainst(runProgram("cbpp_composite_options", program(options)), want, 4, 1, false);
  }
}

// BY groups: each period's herds fitted on their own (an intercept and the
// herd variance), as the fit formed here on that period's rows; period 4
// ends on the boundary.
TEST(TarnvelCompositeFit, EveryByGroupIsAFitOfItsOwn) {
  const Data all = readCbpp();
  const std::string dir = tarnvelfit::runDirectory();
  {
    std::ofstream out(dir + "/cbpp_by_period.csv");
    out << "herd,incidence,size,period\n";
    for (int period = 1; period <= 4; period++)
      for (size_t o = 0; o < all.y.size(); o++) {
        const int at = all.x[o][1] ? 1 : all.x[o][2] ? 2 : all.x[o][3] ? 3 : 4;
        if (at == period) out << all.subject[o] + 1 << "," << all.y[o] << "," << all.n[o] << "," << period << "\n";
      }
  }
  const qor::host::Document doc = tarnvelfit::runProgramOn(
      dir, "cbpp_composite_by",
      "proc tarnvel data=cbpp_by_period nothreads method=composite; by period; class herd; model incidence/size = / "
      "dist=binomial solution; random intercept / subject=herd; nloptions gconv=1e-14; run;");
  std::vector<const qor::host::OutputTable*> cov, pe;
  for (const auto& table : doc.tables) {
    if (table.name == "CovParms") cov.push_back(&table);
    if (table.name == "ParameterEstimates") pe.push_back(&table);
  }
  ASSERT_EQ(cov.size(), 4u);
  ASSERT_EQ(pe.size(), 4u);
  // CovB prints only when COVB asks for it.
  EXPECT_EQ(doc.findTable("CovB"), nullptr);
  for (int period = 1; period <= 4; period++) {
    SCOPED_TRACE(period);
    Data d;
    d.binomial = true;
    d.p = 1;
    std::vector<double> herds;
    for (size_t o = 0; o < all.y.size(); o++) {
      const int at = all.x[o][1] ? 1 : all.x[o][2] ? 2 : all.x[o][3] ? 3 : 4;
      if (at != period) continue;
      d.y.push_back(all.y[o]);
      d.n.push_back(all.n[o]);
      d.x.push_back({1.0});
      herds.push_back(all.subject[o]);
    }
    d.subject = subjectsOf(herds, &d.subjects);
    const Fit want = secondMethod(d, 2147483647, false);
    const double variance = cell(cov[(size_t)period - 1], 0, "Estimate");
    if (period == 4) {
      EXPECT_LT(variance, 1e-5);
      EXPECT_NEAR(cell(pe[(size_t)period - 1], 0, "Estimate"), want.beta[0], 1e-5 * std::fabs(want.beta[0]));
    } else {
      EXPECT_NEAR(variance, want.sigma2, 1e-6 * want.sigma2);
      EXPECT_NEAR(cell(pe[(size_t)period - 1], 0, "Estimate"), want.beta[0], 1e-6 * std::fabs(want.beta[0]));
    }
  }
}

// A normal response: the pseudo-data are the data and the residual scale
// is profiled out of the pairs (Q / N); the variance prints on the scale of
// the data, the scale in its own row.
TEST(TarnvelCompositeFit, SleepstudyWithTheProfiledScale) {
  const std::string program =
      "proc tarnvel data=sleepstudy nothreads method=composite; class Subject; model Reaction = Days / solution "
      "covb; random intercept / subject=Subject; nloptions gconv=1e-14; run;";
  checkAgainst(runProgram("sleepstudy_composite", program), secondMethod(readSleepstudy(), 2147483647, true), 2, 0,
               true);
}

// Residual blocks of a repeated CLASS effect t (the rows of a subject not in
// its order) and of two groups h, each group with its own variance and
// rho, beside the random intercept of a normal response, fitted through
// ./qor: the objective of FitStatistics is minus twice the pairwise
// likelihood formed here at the printed estimates (the intercept variance
// over the profiled scale where it is profiled), and its central
// differences in the covariance parameters vanish there. A block subject
// that crosses the G side's (h beside g) leaves the fit one subject: two
// rows of one h share their residual covariance whatever their g, rho to
// the distance of the rows in the data.
TEST(TarnvelCompositeFit, ResidualBlocksOfARepeatedEffectAndOfGroups) {
  const int subjects = 12, per = 4, n = subjects * per;
  std::vector<double> y(n), x(n);
  std::vector<int> g(n), h(n), t(n);
  const std::string dir = tarnvelfit::runDirectory();
  {
    std::ofstream out(dir + "/composite_rside.csv");
    out << "g,x,h,t,y\n";
    out.precision(17);
    // A subject's intercept, a shared part of each group's rows, the rows'
    // own errors (normal draws of a fixed generator); group 2 the wider.
    uint32_t seed = 20261;
    auto uniform = [&] {
      seed = seed * 1664525u + 1013904223u;
      return ((seed >> 8) + 0.5) / 16777216.0;
    };
    auto normal = [&] {
      const double r = std::sqrt(-2 * std::log(uniform()));
      return r * std::cos(2 * M_PI * uniform());
    };
    double u = 0, shared[2] = {0, 0};
    for (int o = 0; o < n; o++) {
      const int j = o % per;
      if (j == 0) {
        u = 0.8 * normal();
        shared[0] = normal();
        shared[1] = normal();
      }
      g[o] = o / per;
      x[o] = j;
      h[o] = j < 2 ? 1 : 2;
      t[o] = (3 * j) % per;
      y[o] = 1 + 0.5 * x[o] + u + (h[o] == 1 ? 1.0 : 1.5) * (0.6 * shared[h[o] - 1] + 0.8 * normal());
      out << g[o] + 1 << "," << x[o] << "," << h[o] << "," << t[o] << "," << y[o] << "\n";
    }
  }
  struct Case {
    const char* residual;
    size_t rows;   // CovParms rows
    bool profiled;
    // R_ab of two rows of one subject at the block's parameters theta.
    std::function<double(int, int, const double*)> R;
    bool crossed = false;  // R_ab of two rows of two g
  } cases[] = {
      {"random t / residual subject=g type=ar(1)", 3, true,
       [&](int a, int b, const double* theta) { return a == b ? 1.0 : std::pow(theta[0], std::abs(t[a] - t[b])); }},
      {"random _residual_ / subject=g type=ar(1) group=h", 5, false,
       [&](int a, int b, const double* theta) {
         const double* own = theta + 2 * (h[a] - 1);
         return h[a] != h[b] ? 0.0 : own[0] * (a == b ? 1.0 : std::pow(own[1], std::abs(a % per - b % per)));
       }},
      {"random _residual_ / subject=h type=ar(1)", 3, true,
       [&](int a, int b, const double* theta) {
         return a == b ? 1.0 : h[a] != h[b] ? 0.0 : std::pow(theta[0], std::abs(a - b));
       },
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.residual);
    const qor::host::Document doc = tarnvelfit::runProgramOn(
        dir, "composite_rside",
        std::string("proc tarnvel data=composite_rside nothreads method=composite; class g h t; model y = x / "
                    "solution; random intercept / subject=g; ") +
            k.residual + "; nloptions gconv=1e-14; run;");
    const qor::host::OutputTable* status = doc.findTable("ConvergenceStatus");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("Status")].integer, 0);
    const qor::host::OutputTable* cov = doc.findTable("CovParms");
    const qor::host::OutputTable* pe = doc.findTable("ParameterEstimates");
    const qor::host::OutputTable* fit = doc.findTable("FitStatistics");
    ASSERT_TRUE(cov && pe && fit);
    ASSERT_EQ(cov->rows.size(), k.rows);
    const double b0 = cell(pe, 0, "Estimate"), b1 = cell(pe, 1, "Estimate");
    // The optimization's parameters: the intercept variance (over the
    // profiled scale), then the block's.
    const double phi = k.profiled ? cell(cov, k.rows - 1, "Estimate") : 1.0;
    std::vector<double> theta;
    for (size_t r = 0; r < (k.profiled ? k.rows - 1 : k.rows); r++) theta.push_back(cell(cov, r, "Estimate"));
    theta[0] /= phi;
    auto objective = [&](const std::vector<double>& p) {
      double logs = 0, Q = 0, N = 0;
      for (int a = 0; a < n; a++)
        for (int b = a + 1; b < n; b++) {
          const double ra = y[a] - b0 - b1 * x[a], rb = y[b] - b0 - b1 * x[b];
          const bool same = g[a] == g[b];
          const double Rab = same || k.crossed ? k.R(a, b, p.data() + 1) : 0.0;
          const double v = (same ? 0.0 : 2 * p[0]) - 2 * Rab + k.R(a, a, p.data() + 1) + k.R(b, b, p.data() + 1);
          logs += std::log(v);
          Q += (ra - rb) * (ra - rb) / v;
          N++;
        }
      return k.profiled ? logs + N * std::log(Q / N) + N + N * kLog2Pi : logs + Q + N * kLog2Pi;
    };
    const double f = objective(theta);
    EXPECT_NEAR(cell(fit, 0, "Value"), f, 1e-9 * f);
    for (size_t i = 0; i < theta.size(); i++) {
      const double e = 1e-5;
      std::vector<double> up(theta), down(theta);
      up[i] += e;
      down[i] -= e;
      EXPECT_NEAR((objective(up) - objective(down)) / (2 * e), 0.0, 1e-4) << i;
    }
  }
}

}  // namespace

}  // namespace tarnvel_fit_composite_fit_test
