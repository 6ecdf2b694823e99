// Fits through ./qor with the optimization bridge, read back from the JSON
// document: cbpp's binomial model without random effects against the
// reference's -2 log likelihood and information criteria.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "output/document.h"
#include "output/renderers.h"
#include "fit_program.h"
#include "qor_test.h"

namespace tarnvel_fit_program_fit_test {

namespace {

using nlohmann::json;

using tarnvelfit::runProgram;

// With the step's worker threads.
TEST(TarnvelProgramFit, BinomialModelWithoutRandomEffectsGivesTheReferenceFitStatistics) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/fits.json")));
  const json& c = all["cbpp_glm"];
  // The reference's program without EMPIRICAL=, whose sandwich is not built.
  int exitStatus = 0;
  const qor::host::Document doc = runProgram(
      "cbpp_glm", "proc tarnvel data=cbpp thread(nthreads=4); class period; model incidence/size = period / dist=binomial solution covb; run;",
      &exitStatus);
  const qor::host::OutputTable* status = doc.findTable("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("Status")].integer, 0);
  const qor::host::OutputTable* t = doc.findTable("FitStatistics");
  ASSERT_NE(t, nullptr);
  const int value = t->columnIndex("Value");
  ASSERT_GE(value, 0);
  const char* keys[] = {"m2ll", "aic", "aicc", "bic", "caic", "hqic"};
  ASSERT_GE(t->rows.size(), 6u);
  for (size_t r = 0; r < 6; r++) {
    const double want = c["fitstats"][keys[r]].get<double>();
    EXPECT_NEAR(t->rows[r][(size_t)value].number, want, 1e-6 * std::fabs(want)) << keys[r];
  }
}

// An aliased CLASS column (spray F): the fit reaches the closed-form optimum,
// -2 log likelihood over the six group means, and four workers give the
// one-thread tables to the bit. The start once swept the aliased column's
// rounding residue and the fit ended near an intercept of -51 (covariance
// failed); with workers the sums' order changed from run to run and so did
// the outcome.
TEST(TarnvelProgramFit, PoissonFitWithAnAliasedColumnIsTheSameWithAndWithoutThreads) {
  std::string tables[2];
  for (int threaded = 0; threaded < 2; threaded++) {
    int exitStatus = -1;
    const qor::host::Document doc =
        runProgram(threaded ? "sprays_threads" : "sprays_one",
                   std::string("proc tarnvel data=insectsprays ") + (threaded ? "thread(nthreads=4)" : "nothreads") +
                       "; class spray; model count = spray / dist=poisson; run;",
                   &exitStatus);
    // The step still ends at a stage this release does not build (the
    // degrees of freedom): the tables before it are complete.
    const qor::host::OutputTable* status = doc.findTable("ConvergenceStatus");
    ASSERT_NE(status, nullptr) << threaded;
    EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("Status")].integer, 0) << threaded;
    const qor::host::OutputTable* t = doc.findTable("FitStatistics");
    ASSERT_NE(t, nullptr) << threaded;
    const int value = t->columnIndex("Value");
    ASSERT_GE(value, 0);
    // sum over y of -2 (y log m - m - log y!) with m each spray's mean count.
    EXPECT_NEAR(t->rows[0][(size_t)value].number, 364.5892080311703, 1e-9) << threaded;
    char bits[32];
    for (const auto& row : t->rows) {
      std::snprintf(bits, sizeof bits, "%a;", row[(size_t)value].number);
      tables[threaded] += bits;
    }
  }
  EXPECT_EQ(tables[1], tables[0]);
}

// EMPIRICAL= CLASSICAL, DF, ROOT and FIRORES: the observation-wise sandwich
// against R's HC0 to HC3 (the fit converged tightly through NLOPTIONS, as
// the reference's).
TEST(TarnvelProgramFit, EmpiricalCovarianceOfTheBinomialModelIsTheReferenceSandwich) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/fits.json")));
  const json& empirical = all["cbpp_glm"]["empirical"];
  for (const char* kind : {"classical", "df", "root", "firores"}) {
    int exitStatus = 0;
    const qor::host::Document doc =
        runProgram(std::string("cbpp_emp_") + kind,
                   std::string("proc tarnvel data=cbpp nothreads empirical=") + kind +
                       "; class period; model incidence/size = period / dist=binomial covb; nloptions gconv=1e-12; run;",
                   &exitStatus);
    const qor::host::OutputTable* t = doc.findTable("CovB");
    ASSERT_NE(t, nullptr) << kind;
    EXPECT_NE(t->label.find("Empirical"), std::string::npos) << kind << ": " << t->label;
    const json& want = empirical[kind]["rows"];
    ASSERT_EQ(t->rows.size(), want.size() + 1) << kind;  // and the aliased period 4
    for (size_t i = 0; i < want.size(); i++)
      for (size_t j = 0; j < want.size(); j++) {
        const int c = t->columnIndex("Col" + std::to_string(j + 1));
        const double w = want[i][j].get<double>();
        EXPECT_NEAR(t->rows[i][(size_t)c].number, w, 1e-5 * std::fabs(w)) << kind << " " << i << "," << j;
      }
    const int last = t->columnIndex("Col" + std::to_string(want.size() + 1));
    EXPECT_EQ(t->rows[0][(size_t)last].number, 0.0) << kind;
  }
}

// The spray means and the counts by spray, read from the data set.
struct SprayData {
  std::vector<std::pair<std::string, double>> rows;  // spray, count
  std::map<std::string, double> mean;
};
SprayData sprays() {
  SprayData d;
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/insectsprays.csv"));
  const size_t count = rows[0][0] == "count" ? 0 : 1, spray = 1 - count;
  std::map<std::string, double> sum, n;
  for (size_t i = 1; i < rows.size(); i++) {
    if (rows[i].size() < 2) continue;
    d.rows.emplace_back(rows[i][spray], std::stod(rows[i][count]));
    sum[rows[i][spray]] += d.rows.back().second;
    n[rows[i][spray]] += 1;
  }
  for (const auto& g : sum) d.mean[g.first] = g.second / n[g.first];
  return d;
}

double estimate(const qor::host::OutputTable* t, const std::string& effect, const std::string& level) {
  const int e = t->columnIndex("Effect"), l = t->columnIndex("spray"), v = t->columnIndex("Estimate");
  for (const auto& row : t->rows)
    if (row[(size_t)e].text == effect && (level.empty() || row[(size_t)l].text == level)) return row[(size_t)v].number;
  return NAN;
}

// A variance from the programming statements without a log likelihood: the
// fit maximizes the quasi-likelihood. On a one-way model its solution is the
// spray means, and -2 Q is the sum of the observations' terms there: for
// V = mu (closed form) 2 (m - y log m), for V = mu^1.5 (the numerical
// integral) 2 (F(y) - F(m)) with F(t) = -2y/sqrt(t) - 2 sqrt(t). With a
// programmed mean and with the built-in log link. The fits once stopped at
// the start, where nothing computed this objective. (The default GCONV= is
// relative to an objective near -1011 here: a tighter one is asked for.)
TEST(TarnvelProgramFit, ProgrammedVarianceFitsTheQuasiLikelihood) {
  const SprayData d = sprays();
  auto termV = [](double y, double m) { return 2 * (m - y * std::log(m)); };
  auto termV15 = [](double y, double m) {
    auto F = [y](double t) { return (t > 0 ? -2 * y / std::sqrt(t) : 0.0) - 2 * std::sqrt(t); };
    return 2 * (F(y) - F(m));
  };
  struct Case {
    const char* name;
    const char* statements;
    const char* options;
    bool powerForm;
  } cases[] = {
      {"ql_user_mu", "_MU_ = exp(_LINP_); _VARIANCE_ = _MU_;", "solution", false},
      {"ql_link_mu", "_VARIANCE_ = _MU_;", "link=log solution", false},
      {"ql_user_pow", "_MU_ = exp(_LINP_); _VARIANCE_ = _MU_**1.5;", "solution", true},
  };
  for (const Case& c : cases) {
    int exitStatus = 0;
    const qor::host::Document doc =
        runProgram(c.name,
                   std::string("proc tarnvel data=insectsprays; ") + c.statements +
                       " class spray; model count = spray / " + c.options + "; nloptions gconv=1e-12; run;",
                   &exitStatus);
    const qor::host::OutputTable* status = doc.findTable("ConvergenceStatus");
    ASSERT_NE(status, nullptr) << c.name;
    EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("Status")].integer, 0) << c.name;
    double want = 0;
    for (const auto& r : d.rows)
      want += c.powerForm ? termV15(r.second, d.mean.at(r.first)) : termV(r.second, d.mean.at(r.first));
    const qor::host::OutputTable* fit = doc.findTable("FitStatistics");
    ASSERT_NE(fit, nullptr) << c.name;
    EXPECT_NEAR(fit->rows[0][(size_t)fit->columnIndex("Value")].number, want, 1e-6 * std::fabs(want)) << c.name;
    const qor::host::OutputTable* pe = doc.findTable("ParameterEstimates");
    ASSERT_NE(pe, nullptr) << c.name;
    EXPECT_NEAR(estimate(pe, "Intercept", ""), std::log(d.mean.at("F")), 1e-5) << c.name;
    EXPECT_NEAR(estimate(pe, "spray", "C"), std::log(d.mean.at("C") / d.mean.at("F")), 1e-5) << c.name;
  }
}

// The quasi-likelihood fit's covariance of the estimates is the inverse
// information times the dispersion, the Pearson statistic over the residual
// df (glm's quasi families: for V = mu, quasipoisson's standard errors).
// One-way log-link model with V = mu^p: at the spray means the information
// of a group's log mean is n_g m_g^(2-p), so the standard error of the
// intercept (spray F) is sqrt(phi / (n_F m_F^(2-p))) and that of spray C's
// difference adds group C's term. Without the dispersion the errors were
// those of phi = 1. The same for a binomial proportion.
TEST(TarnvelProgramFit, QuasiLikelihoodStandardErrorsCarryThePearsonDispersion) {
  const SprayData d = sprays();
  std::map<std::string, double> count;
  for (const auto& r : d.rows) count[r.first] += 1;
  struct Case {
    const char* name;
    const char* variance;
    double power;
  } cases[] = {{"ql_se_mu", "_MU_", 1.0}, {"ql_se_pow", "_MU_**1.5", 1.5}};
  for (const Case& c : cases) {
    double pearson = 0;
    for (const auto& r : d.rows) {
      const double m = d.mean.at(r.first);
      pearson += (r.second - m) * (r.second - m) / std::pow(m, c.power);
    }
    const double phi = pearson / (double)(d.rows.size() - d.mean.size());
    auto term = [&](const std::string& g) { return 1 / (count.at(g) * std::pow(d.mean.at(g), 2 - c.power)); };
    const qor::host::Document doc =
        runProgram(c.name,
                   std::string("proc tarnvel data=insectsprays; _MU_ = exp(_LINP_); _VARIANCE_ = ") + c.variance +
                       "; class spray; model count = spray / solution; nloptions gconv=1e-12; run;");
    const qor::host::OutputTable* pe = doc.findTable("ParameterEstimates");
    ASSERT_NE(pe, nullptr) << c.name;
    const int e = pe->columnIndex("Effect"), l = pe->columnIndex("spray"), se = pe->columnIndex("StdErr");
    ASSERT_GE(se, 0);
    auto stdErr = [&](const std::string& effect, const std::string& level) {
      for (const auto& row : pe->rows)
        if (row[(size_t)e].text == effect && (level.empty() || row[(size_t)l].text == level))
          return row[(size_t)se].number;
      return (double)NAN;
    };
    EXPECT_NEAR(stdErr("Intercept", ""), std::sqrt(phi * term("F")), 1e-6) << c.name;
    EXPECT_NEAR(stdErr("spray", "C"), std::sqrt(phi * (term("C") + term("F"))), 1e-6) << c.name;
  }
  // Events/trials with V = mu (1 - mu) / n (quasibinomial): period p's
  // information is N_p m_p (1 - m_p), m_p its pooled proportion, and the
  // Pearson statistic sums n (y/n - m)^2 / (m (1 - m)).
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/cbpp.csv"));
  int ci = -1, cs = -1, cp = -1;
  for (int j = 0; j < (int)rows[0].size(); j++) {
    if (rows[0][(size_t)j] == "incidence") ci = j;
    if (rows[0][(size_t)j] == "size") cs = j;
    if (rows[0][(size_t)j] == "period") cp = j;
  }
  ASSERT_TRUE(ci >= 0 && cs >= 0 && cp >= 0);
  std::map<std::string, double> events, trials;
  for (size_t i = 1; i < rows.size(); i++) {
    events[rows[i][(size_t)cp]] += std::stod(rows[i][(size_t)ci]);
    trials[rows[i][(size_t)cp]] += std::stod(rows[i][(size_t)cs]);
  }
  auto m = [&](const std::string& p) { return events.at(p) / trials.at(p); };
  double pearson = 0;
  for (size_t i = 1; i < rows.size(); i++) {
    const double n = std::stod(rows[i][(size_t)cs]), y = std::stod(rows[i][(size_t)ci]) / n, mp = m(rows[i][(size_t)cp]);
    pearson += n * (y - mp) * (y - mp) / (mp * (1 - mp));
  }
  const double phi = pearson / (double)(rows.size() - 1 - events.size());
  auto term = [&](const std::string& p) { return 1 / (trials.at(p) * m(p) * (1 - m(p))); };
  const qor::host::Document doc =
      runProgram("ql_se_binomial",
                 "proc tarnvel data=cbpp; _VARIANCE_ = _MU_ * (1 - _MU_) / size; class period; "
                 "model incidence/size = period / solution; nloptions gconv=1e-12; run;");
  const qor::host::OutputTable* pe = doc.findTable("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  const int se = pe->columnIndex("StdErr");
  ASSERT_GE(se, 0);
  ASSERT_EQ(pe->rows.size(), 5u);
  EXPECT_NEAR(pe->rows[0][(size_t)se].number, std::sqrt(phi * term("4")), 1e-6);
  EXPECT_NEAR(pe->rows[1][(size_t)se].number, std::sqrt(phi * (term("1") + term("4"))), 1e-6);
}

// A statement whose division by zero leaves an unused variable missing is a
// warning of the run, not an observation that cannot be used: the gamma fit
// is the one without the statement (it once stopped at the start).
TEST(TarnvelProgramFit, AMissingValueTheModelDoesNotUseLeavesTheFitAlone) {
  std::string values[2];
  for (int with = 0; with < 2; with++) {
    int exitStatus = 0;
    const qor::host::Document doc =
        runProgram(with ? "gamma_div" : "gamma_plain",
                   std::string("proc tarnvel data=mtcars; ") + (with ? "d = 1 / (cyl - 4); " : "") +
                       "class cyl; model mpg = cyl / dist=gamma; run;",
                   &exitStatus);
    const qor::host::OutputTable* status = doc.findTable("ConvergenceStatus");
    ASSERT_NE(status, nullptr) << with;
    EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("Status")].integer, 0) << with;
    const qor::host::OutputTable* fit = doc.findTable("FitStatistics");
    ASSERT_NE(fit, nullptr) << with;
    char bits[32];
    for (const auto& row : fit->rows) {
      std::snprintf(bits, sizeof bits, "%a;", row[(size_t)fit->columnIndex("Value")].number);
      values[with] += bits;
    }
  }
  EXPECT_EQ(values[1], values[0]);
}

}  // namespace

}  // namespace tarnvel_fit_program_fit_test
