// G from a GDATA= data set beside a REPEATED structure: on orthodont with a
// known intercept variance of 4 per child and CS within each child, V =
// 4 J + c J + s I over each child's rows, by REML and ML: the -2 log
// likelihood at the step's estimates is the dense one and the estimates sit
// at the dense criterion's optimum (its Newton decrement vanishes).
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dense_reml.h"
#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"

namespace norva_fit_gdata_repeated_test {

double estimateOf(const qor::host::OutputTable* t, const std::string& parm) {
  const int name = t->columnIndex("CovParm"), value = t->columnIndex("Estimate");
  for (const auto& row : t->rows) {
    std::string s = row[(size_t)name].text;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    if (s == parm) return row[(size_t)value].number;
  }
  ADD_FAILURE() << "no row " << parm;
  return std::nan("");
}

TEST(GDataRepeated, FitsAtTheOptimumOfTheDenseCriterion) {
  const std::string g = ::testing::TempDir() + "/gdata_repeated_g_" + std::to_string(::getpid()) + ".csv";
  {
    std::ofstream f(g);
    f << "Row,Col1\n1,4\n";
  }
  const std::string data = qortest::sharedPath("data/orthodont.csv");
  const auto rows = qortest::readCsvRows(data);
  fittest::DenseModel m;
  std::vector<std::string> child;
  for (size_t r = 1; r < rows.size(); ++r) {
    m.X.push_back({1.0, std::stod(rows[r][1])});
    m.y.push_back(std::stod(rows[r][0]));
    child.push_back(rows[r][2]);
  }
  const fittest::Matrix J = fittest::outer(fittest::indicators(child));
  fittest::Matrix G = J;
  for (auto& row : G)
    for (double& v : row) v *= 4.0;
  m.Vi = {G, J, fittest::identity(m.n())};
  for (bool reml : {true, false}) {
    SCOPED_TRACE(reml ? "REML" : "ML");
    m.reml = reml;
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const std::string step = "NORVA DATA='" + data + "'" + (reml ? "" : " method=ml") +
                             "; class Subject; model distance = age / solution; random intercept / subject=Subject "
                             "gdata='" + g + "'; repeated / subject=Subject type=cs;";
    ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0);
    const qor::host::Document& doc = qor::host::currentDocument();
    const qor::host::OutputTable *parms = doc.findTable("CovParms"), *fit = doc.findTable("FitStatistics");
    ASSERT_TRUE(parms && fit);
    const double theta[3] = {1.0, estimateOf(parms, "CS"), estimateOf(parms, "Variance")};
    double f = 0;
    ASSERT_TRUE(m.objective(theta, &f));
    f += (m.n() - (reml ? 2 : 0)) * std::log(2 * M_PI);
    EXPECT_NEAR(fit->rows[0][(size_t)fit->columnIndex("Value")].number, f, 1e-8 * f);
    // The known intercept variance is no parameter: the decrement over the
    // other two.
    double grad[3], hess[6];
    m.derivatives(theta, grad, hess);
    const double a = hess[2], b = hess[4], c = hess[5];  // (1,1), (2,1), (2,2)
    const double det = a * c - b * b, g1 = grad[1], g2 = grad[2];
    const double decrement = (c * g1 * g1 - 2 * b * g1 * g2 + a * g2 * g2) / det;
    EXPECT_LT(std::fabs(decrement), 1e-7 * f);
    EXPECT_GT(det, 0.0);
  }
  std::remove(g.c_str());
}

}  // namespace norva_fit_gdata_repeated_test
