// A generalized linear model whose only RANDOM statement is the residual's
// (an overdispersed model) fitted with ./qor: the overdispersion is the
// Pearson statistic over the residual df, and the standard errors are the
// likelihood ones times its square root (the quasi-likelihood fit). The
// one-way models here have closed forms: the fitted means are the group
// means (Poisson counts of insectsprays, binomial proportions of cbpp), so
// the Pearson statistic and the likelihood standard errors are computed
// from the data in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_fit_overdispersion_test {

namespace {

using tarnvelfit::runProgram;

double cell(const qor::host::OutputTable* t, size_t row, const char* column) {
  const int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 ? NAN : t->rows[row][(size_t)c].number;
}

// The value of a FitStatistics row by its description.
double fitRow(const qor::host::OutputTable* t, const std::string& descr) {
  const int d = t->columnIndex("Descr"), v = t->columnIndex("Value");
  for (const auto& row : t->rows)
    if (row[(size_t)d].text == descr) return row[(size_t)v].number;
  ADD_FAILURE() << "no row " << descr;
  return NAN;
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, ',')) {
    if (field.size() >= 2 && field.front() == '"') field = field.substr(1, field.size() - 2);
    out.push_back(field);
  }
  return out;
}

// Per group (in CSV level order, sorted): the sums of the response and of
// the trials, and the rows (y, trials) of the group.
struct Group {
  double y = 0, n = 0;
  std::vector<std::pair<double, double>> rows;
};

std::map<std::string, Group> groups(const std::string& file, const std::string& group, const std::string& y,
                                    const std::string& trials) {
  std::ifstream in(qortest::sharedPath("data/" + file));
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> head = split(line);
  int g = -1, r = -1, t = -1;
  for (int i = 0; i < (int)head.size(); i++) {
    if (head[(size_t)i] == group) g = i;
    if (head[(size_t)i] == y) r = i;
    if (head[(size_t)i] == trials) t = i;
  }
  std::map<std::string, Group> out;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = split(line);
    if (f.size() != head.size()) continue;
    Group& x = out[f[(size_t)g]];
    const double yy = std::stod(f[(size_t)r]), nn = t >= 0 ? std::stod(f[(size_t)t]) : 1.0;
    x.y += yy;
    x.n += nn;
    x.rows.push_back({yy, nn});
  }
  return out;
}

TEST(TarnvelOverdispersion, ResidualAloneScalesTheLikelihoodStdErrsByThePearsonDispersion) {
  const struct {
    const char* name;
    const char* program;
    const char* file;
    const char* group;
    const char* y;
    const char* trials;  // empty: Poisson counts
  } cases[] = {
      {"overdispersion_poisson",
       "proc tarnvel data=insectsprays; class spray; model count = spray / dist=poisson solution; random _residual_; run;",
       "insectsprays.csv", "spray", "count", ""},
      {"overdispersion_binomial",
       "proc tarnvel data=cbpp; class period; model incidence/size = period / dist=binomial solution; "
       "random _residual_; run;",
       "cbpp.csv", "period", "incidence", "size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool binomial = *c.trials != 0;
    const std::map<std::string, Group> g = groups(c.file, c.group, c.y, c.trials);
    ASSERT_GE(g.size(), 2u);
    // Pearson statistic at the group means; the information of a group's
    // linear predictor: the sum of its means (Poisson) or of n p (1 - p).
    double pearson = 0, rows = 0;
    std::vector<double> information;
    for (const auto& [level, x] : g) {
      const double p = x.y / x.n;
      for (const auto& [y, n] : x.rows) {
        const double mu = n * p, v = binomial ? n * p * (1 - p) : mu;
        pearson += (y - mu) * (y - mu) / v;
        rows++;
      }
      information.push_back(binomial ? x.n * p * (1 - p) : x.y);
    }
    const double df = rows - (double)g.size();
    const double phi = pearson / df;

    int rc = -1;
    const qor::host::Document doc = runProgram(c.name, c.program, &rc);
    EXPECT_EQ(rc, 0);
    const qor::host::OutputTable* fs = doc.findTable("FitStatistics");
    ASSERT_NE(fs, nullptr);
    EXPECT_NEAR(fitRow(fs, "Pearson Chi-Square"), pearson, 1e-5 * pearson);
    EXPECT_NEAR(fitRow(fs, "Pearson Chi-Square / DF"), phi, 1e-5 * phi);
    // Intercept: the last level's linear predictor; level k's row: its
    // difference from the last level.
    const qor::host::OutputTable* pe = doc.findTable("ParameterEstimates");
    ASSERT_NE(pe, nullptr);
    ASSERT_EQ(pe->rows.size(), g.size() + 1);
    const double last = information.back();
    EXPECT_NEAR(cell(pe, 0, "StdErr"), std::sqrt(phi / last), 1e-5 * std::sqrt(phi / last));
    for (size_t k = 0; k + 1 < g.size(); k++) {
      const double se = std::sqrt(phi * (1 / information[k] + 1 / last));
      EXPECT_NEAR(cell(pe, k + 1, "StdErr"), se, 1e-5 * se) << k;
    }
  }
}

}  // namespace

}  // namespace tarnvel_fit_overdispersion_test
