// SHOW on stored models: a first run fits and stores, a second run restores
// the store and shows what it holds; the tables are read back from the
// document model and checked against the independent reference fits and
// against the first run's own tables of the same arrays.
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "show_fixture.h"

namespace {

using nlohmann::json;
using namespace oskshow;

json referenceFit(const std::string& model) {
  std::ifstream in(qortest::sharedPath("reference/osk/fits.json"));
  json j = json::parse(in, nullptr, false);
  return j["models"][model];
}

bool near(double a, double b, double rel) { return std::fabs(a - b) <= rel * std::fabs(b); }

const char* kSleepFit =
    "proc norva data=sleepstudy; class Subject; model Reaction = Days / solution covb; "
    "random intercept Days / subject=Subject type=un; store fits.sleep; run;";

}  // namespace

TEST(ShowRestored, SleepstudyParametersCovarianceXpxAndProgramAcrossTwoRuns) {
  const std::string dir = oskstore::freshDir("sleep");
  const oskstore::Run fit = oskstore::run(dir, kSleepFit);
  ASSERT_EQ(fit.exitCode, 0) << fit.log;
  const oskstore::Run show =
      oskstore::run(dir, "proc dru restore=fits.sleep noinfo; show parms covb corrb xpx program; run;");
  ASSERT_EQ(show.exitCode, 0) << show.log;
  const json ref = referenceFit("sleepstudy_un");
  const json* solution = tableOf(fit.doc, "SolutionF");
  const json* covb = tableOf(fit.doc, "CovB");
  const json* parms = tableOf(show.doc, "ParameterEstimates");
  const json* cov = tableOf(show.doc, "Cov");
  const json* corr = tableOf(show.doc, "Corr");
  const json* xpx = tableOf(show.doc, "XpX");
  const json* program = tableOf(show.doc, "Program");
  ASSERT_TRUE(solution && covb && parms && cov && corr && xpx && program);

  const std::vector<double> est = columnValues(*parms, "Estimate"), se = columnValues(*parms, "StdErr");
  ASSERT_EQ(est.size(), 2u);
  ASSERT_EQ(se.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_TRUE(near(est[i], ref["estimates"][i].get<double>(), 1e-6)) << i;
    EXPECT_TRUE(near(se[i], std::sqrt(ref["cov"][i][i].get<double>()), 1e-5)) << i;
  }
  // The restored arrays are the registered ones, bit for bit.
  EXPECT_EQ(est, columnValues(*solution, "Estimate"));
  EXPECT_EQ(se, columnValues(*solution, "StdErr"));
  EXPECT_EQ(textColumn(*parms, "Effect"), (std::vector<std::string>{"Intercept", "Days"}));

  const auto C = matrixOf(*cov), R = matrixOf(*corr), X = matrixOf(*xpx);
  EXPECT_EQ(C, matrixOf(*covb));
  const double sigma2 = ref["residual_variance"].get<double>();
  ASSERT_EQ(C.size(), 2u);
  ASSERT_EQ(R.size(), 2u);
  ASSERT_EQ(X.size(), 2u);
  for (size_t i = 0; i < 2; i++)
    for (size_t j = 0; j < 2; j++) {
      const double cij = ref["cov"][i][j].get<double>();
      EXPECT_TRUE(near(C[i][j], cij, 1e-6)) << i << j;
      // The correlation of the reference covariance, within the fit's own
      // accuracy; of the covariance shown, to rounding.
      const double rij = cij / std::sqrt(ref["cov"][i][i].get<double>() * ref["cov"][j][j].get<double>());
      EXPECT_NEAR(R[i][j], rij, 1e-6) << i << j;
      EXPECT_NEAR(R[i][j], C[i][j] / std::sqrt(C[i][i] * C[j][j]), 1e-12) << i << j;
      // The stored crossproduct is Norva's profiled X'V^-1X: the residual
      // variance times X'V^-1X.
      EXPECT_TRUE(near(X[i][j], sigma2 * ref["xtvinvx"][i][j].get<double>(), 1e-6)) << i << j;
    }
  EXPECT_EQ(columnValues(*cov, "Row"), (std::vector<double>{1, 2}));

  const std::vector<std::string> lines = textColumn(*program, "Descr");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "proc norva data=sleepstudy;");
  EXPECT_EQ(lines[1], "   class Subject;");
  EXPECT_EQ(lines[2], "   model Reaction=Days / solution covb;");
  EXPECT_EQ(lines[3].substr(0, 20), "   random intercept ");
  EXPECT_EQ(lines[4], "   store fits.sleep;");
  EXPECT_EQ(lines[5], "run;");
}
