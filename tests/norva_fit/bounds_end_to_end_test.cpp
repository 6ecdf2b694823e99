// Variance components at their bound through a whole step: a balanced one-way
// layout whose between-group mean square is below the within. REML holds the
// group variance at 0, NOBOUND and the Type 1 moments give the negative ANOVA
// estimate, and a parameter on its bound is neither counted as estimated nor
// given an asymptotic variance.
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"

namespace norva_fit_bounds_end_to_end_test {

namespace {

using qor::host::OutputTable;

const double kLog2Pi = 1.8378770664093453;

struct OneWay {
  double n = 0, groups = 0, ssTotal = 0, msa = 0, mse = 0, perGroup = 0;
};

OneWay Summaries() {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/oneway_negvar.csv"));
  std::map<std::string, std::vector<double>> byGroup;
  double sum = 0;
  OneWay w;
  for (size_t i = 1; i < rows.size(); i++) {
    double y = std::stod(rows[i][1]);
    byGroup[rows[i][0]].push_back(y);
    sum += y;
    w.n += 1;
  }
  const double mean = sum / w.n;
  double ssa = 0, sse = 0;
  for (const auto& g : byGroup) {
    double m = 0;
    for (double y : g.second) m += y / g.second.size();
    ssa += g.second.size() * (m - mean) * (m - mean);
    for (double y : g.second) sse += (y - m) * (y - m);
  }
  w.groups = (double)byGroup.size();
  w.perGroup = w.n / w.groups;
  w.ssTotal = ssa + sse;
  w.msa = ssa / (w.groups - 1);
  w.mse = sse / (w.n - w.groups);
  return w;
}

double Value(const OutputTable& t, const std::string& column, size_t row) {
  int c = t.columnIndex(column);
  EXPECT_GE(c, 0) << t.name << " has no column " << column;
  if (c < 0 || row >= t.rows.size()) return std::nan("");
  return t.rows[row][c].number;
}

// A FitStatistics value by its description.
double FitStatistic(const OutputTable& t, const std::string& descr) {
  int d = t.columnIndex("Descr");
  for (size_t i = 0; i < t.rows.size(); i++)
    if (t.rows[i][d].text == descr) return Value(t, "Value", i);
  ADD_FAILURE() << "no fit statistic " << descr;
  return std::nan("");
}

TEST(BoundsEndToEnd, NegativeBetweenComponent) {
  const OneWay w = Summaries();
  ASSERT_LT(w.msa, w.mse);
  const double negative = (w.msa - w.mse) / w.perGroup;
  struct Case {
    const char* options;
    double group, residual;
    int counted;  // parameters counted as estimated
    bool iterative;
  } const cases[] = {
      {"", 0.0, w.ssTotal / (w.n - 1), 1, true},
      {"NOBOUND", negative, w.mse, 2, true},
      {"METHOD=TYPE1", negative, w.mse, 2, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.options);
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const std::string step = "NORVA DATA='" + qortest::sharedPath("data/oneway_negvar.csv") + "' " + k.options +
                             " ASYCOV; class g; model y = ; random g;";
    ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0);
    const qor::host::Document& doc = qor::host::currentDocument();
    const OutputTable* cov = doc.findTable("CovParms");
    ASSERT_NE(cov, nullptr);
    ASSERT_EQ(cov->rows.size(), 2u);
    EXPECT_NEAR(Value(*cov, "Estimate", 0), k.group, 1e-9 * std::fabs(negative));
    EXPECT_NEAR(Value(*cov, "Estimate", 1), k.residual, 1e-9 * k.residual);
    if (!k.iterative) continue;
    const OutputTable* fit = doc.findTable("FitStatistics");
    ASSERT_NE(fit, nullptr);
    const double m2 = FitStatistic(*fit, "-2 Res Log Likelihood");
    EXPECT_NEAR(FitStatistic(*fit, "AIC (Smaller is Better)") - m2, 2.0 * k.counted, 1e-9);
    if (k.counted == 1) {
      // At the bound the model is the one without random effects: its
      // restricted criterion in closed form, and the residual variance's
      // asymptotic variance 2 sigma^4 / (N - 1) alone.
      const double s2 = w.ssTotal / (w.n - 1);
      EXPECT_NEAR(m2, (w.n - 1) * (1 + kLog2Pi + std::log(s2)) + std::log(w.n), 1e-8);
      const OutputTable* asy = doc.findTable("AsyCov");
      ASSERT_NE(asy, nullptr);
      ASSERT_EQ(asy->rows.size(), 2u);
      EXPECT_EQ(Value(*asy, "CovP1", 0), 0.0);
      EXPECT_EQ(Value(*asy, "CovP2", 0), 0.0);
      EXPECT_EQ(Value(*asy, "CovP1", 1), 0.0);
      EXPECT_NEAR(Value(*asy, "CovP2", 1), 2 * s2 * s2 / (w.n - 1), 1e-7 * s2 * s2);
    }
  }
}

}  // namespace

}  // namespace norva_fit_bounds_end_to_end_test
