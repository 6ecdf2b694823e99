// Model forms at the edge of the checked ones: G from a GDATA= data set and
// a RANDOM direct product that needs a complete crossing.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"

namespace {

struct Form {
  const char* name;
  const char* statements;
  const char* data = "dyestuff";
  const char* options = "";
};

// The GDATA= data set of dyestuff's six batches: G = 1600 I.
std::string GData() {
  const std::string g = ::testing::TempDir() + "/fit_forms_g_" + std::to_string(::getpid()) + ".csv";
  std::ofstream f(g);
  f << "Row,Col1,Col2,Col3,Col4,Col5,Col6\n";
  for (int r = 0; r < 6; ++r) {
    f << r + 1;
    for (int c = 0; c < 6; ++c) f << "," << (c == r ? 1600 : 0);
    f << "\n";
  }
  return g;
}

// G from a GDATA= data set beside the residual variance: the fit of the
// variance component held at the data set's value by PARMS / HOLD=, by REML
// and ML.
TEST(FitForms, GDataIsTheHeldVarianceComponent) {
  const std::string g = GData();
  for (const char* method : {"", " method=ml"}) {
    SCOPED_TRACE(method);
    std::vector<double> first;
    for (const std::string& random : {"random Batch / gdata='" + g + "';", std::string("random Batch; parms (1600) (2500) / hold=1;")}) {
      qortest::clearLog();
      qor::host::currentDocument().clear();
      const std::string step = "NORVA DATA='" + qortest::sharedPath("data/dyestuff.csv") + "'" + method +
                               "; class Batch; model Yield = / solution; " + random;
      ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0);
      const qor::host::Document& doc = qor::host::currentDocument();
      const qor::host::OutputTable *parms = doc.findTable("CovParms"), *fit = doc.findTable("FitStatistics"),
                                   *sol = doc.findTable("SolutionF");
      ASSERT_TRUE(parms && fit && sol);
      const auto number = [](const qor::host::OutputTable* t, size_t row, const char* column) {
        return t->rows[row][(size_t)t->columnIndex(column)].number;
      };
      const std::vector<double> v = {number(fit, 0, "Value"), number(parms, parms->rows.size() - 1, "Estimate"),
                                     number(sol, 0, "Estimate"), number(sol, 0, "StdErr")};
      if (first.empty()) {
        first = v;
        continue;
      }
      for (size_t k = 0; k < v.size(); ++k) EXPECT_NEAR(v[k], first[k], 1e-8 * std::fabs(first[k])) << k;
    }
  }
}

// G from a GDATA= data set under Satterthwaite: with G = 1600 I known and a
// covariate x centred within each batch, the REML criterion in the residual
// variance s alone has a closed form over the 23 within-batch and 5
// between-batch directions left by the intercept and x:
//   -2 l(s) = 23 log s + 5 log(s + 5g) + SSW/s + SSB/(s + 5g),
// Var(x's estimate) = s / Sxx (x is orthogonal to the batches), and its
// Satterthwaite df is 2 s^2 I(s) with I the observed information at the
// optimum; the intercept's df, above the number of observations less the
// rank of X, is that bound (28).
TEST(FitForms, GDataUnderSatterthwaiteIsTheClosedForm) {
  const std::string g = GData();
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/dyestuff.csv"));
  const std::string path = ::testing::TempDir() + "/fit_forms_dye_x_" + std::to_string(::getpid()) + ".csv";
  std::map<std::string, std::vector<double>> batches;
  {
    std::ofstream f(path);
    f << "Batch,Yield,x\n";
    std::map<std::string, int> seen;
    for (size_t i = 1; i < rows.size(); ++i) {
      const int k = seen[rows[i][0]]++;
      f << rows[i][0] << "," << rows[i][1] << "," << k - 2 << "\n";
      batches[rows[i][0]].push_back(std::stod(rows[i][1]));
    }
  }
  // Within-batch sums of squares after x, and between the batch means.
  double ssw = 0, sxy = 0, sxx = 0, ssb = 0, grand = 0;
  for (const auto& b : batches) {
    double mean = 0;
    for (double y : b.second) mean += y / 5;
    grand += mean / 6;
    for (int k = 0; k < 5; ++k) {
      ssw += (b.second[k] - mean) * (b.second[k] - mean);
      sxy += (k - 2) * (b.second[k] - mean);
      sxx += (k - 2) * (k - 2);
    }
  }
  for (const auto& b : batches) {
    double mean = 0;
    for (double y : b.second) mean += y / 5;
    ssb += 5 * (mean - grand) * (mean - grand);
  }
  ssw -= sxy * sxy / sxx;
  const double gv = 1600, c = 5 * gv;
  auto score = [&](double s) { return 23 / s + 5 / (s + c) - ssw / (s * s) - ssb / ((s + c) * (s + c)); };
  double lo = 1, hi = 1e6;
  for (int it = 0; it < 200; ++it) (score(0.5 * (lo + hi)) < 0 ? lo : hi) = 0.5 * (lo + hi);
  const double s = 0.5 * (lo + hi);
  const double info = 0.5 * (-23 / (s * s) - 5 / ((s + c) * (s + c)) + 2 * ssw / (s * s * s) + 2 * ssb / std::pow(s + c, 3));
  const double wantDf = 2 * s * s * info;
  ASSERT_LT(wantDf, 28.0);

  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string step = "NORVA DATA='" + path + "'; class Batch; model Yield = x / solution ddfm=satterthwaite; "
                           "random Batch / gdata='" + g + "';";
  ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0);
  const qor::host::Document& doc = qor::host::currentDocument();
  const qor::host::OutputTable *parms = doc.findTable("CovParms"), *sol = doc.findTable("SolutionF");
  ASSERT_TRUE(parms && sol);
  const auto number = [](const qor::host::OutputTable* t, size_t row, const char* column) {
    return t->rows[row][(size_t)t->columnIndex(column)].number;
  };
  EXPECT_NEAR(number(parms, parms->rows.size() - 1, "Estimate"), s, 1e-6 * s);
  EXPECT_NEAR(number(sol, 1, "StdErr"), std::sqrt(s / sxx), 1e-6 * std::sqrt(s / sxx));
  EXPECT_NEAR(number(sol, 1, "DF"), wantDf, 1e-5 * wantDf);
  EXPECT_EQ(number(sol, 0, "DF"), 28.0);
  std::remove(path.c_str());
}

// A direct product in RANDOM takes its two factors from one effect that
// crosses two CLASS variables in every pair of their levels; two effects
// (whose columns are not the pairs) or a crossing with a missing pair end
// the step with 1471 before any table of the fit.
TEST(FitForms, RandomDirectProductNeedsACompleteCrossing) {
  const struct {
    const char* statements;
    const char* effect;
  } cases[] = {
      {"class Subject Sex; model distance = age; random Sex age / subject=Subject type=un@cs;", "Sex"},
      {"class Subject Sex Ages; model distance = age; random Sex*Ages / subject=Subject type=un@ar(1);", "Sex*Ages"},
  };
  const std::string path = ::testing::TempDir() + "/fit_forms_ages_" + std::to_string(::getpid()) + ".csv";
  {
    // Orthodont with the age as a class variable, the girls without age 14:
    // Sex*Ages lacks the pair (Female, 14).
    const auto rows = qortest::readCsvRows(qortest::sharedPath("data/orthodont.csv"));
    std::ofstream f(path);
    f << "distance,age,Subject,Sex,Ages\n";
    for (size_t i = 1; i < rows.size(); ++i) {
      if (rows[i][3] == "Female" && rows[i][1] == "14") continue;
      f << rows[i][0] << "," << rows[i][1] << "," << rows[i][2] << "," << rows[i][3] << "," << rows[i][1] << "\n";
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statements);
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const std::string step = "NORVA DATA='" + path + "'; " + c.statements;
    EXPECT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 1012);
    const qor::host::LogEntry* m = qortest::findMessage(337, 1471);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->args, (std::vector<std::string>{c.effect}));
    EXPECT_EQ(qor::host::currentDocument().findTable("CovParms"), nullptr);
  }
  std::remove(path.c_str());
}

}  // namespace
