// SHOW on stored models: a first run fits and stores, a second run restores
// the store and shows what it holds; the tables are read back from the
// document model and checked against the independent reference fits and
// against the first run's own tables of the same arrays.
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../osk_store/store_fixture.h"

namespace {

using nlohmann::json;

json referenceFit(const std::string& model) {
  std::ifstream in(qortest::sharedPath("reference/osk/fits.json"));
  json j = json::parse(in, nullptr, false);
  return j["models"][model];
}

// The first table of that name, null when there is none.
const json* tableOf(const json& doc, const std::string& name) {
  if (!doc.is_object() || !doc.contains("tables")) return nullptr;
  for (const auto& t : doc["tables"])
    if (t["name"] == name) return &t;
  return nullptr;
}

int columnOf(const json& table, const std::string& name) {
  for (size_t i = 0; i < table["columns"].size(); i++)
    if (table["columns"][i]["name"] == name) return (int)i;
  return -1;
}

// The double columns named Col1, Col2, ... of a matrix table, row by row.
std::vector<std::vector<double>> matrixOf(const json& table) {
  std::vector<int> cols;
  for (int k = 1;; k++) {
    const int c = columnOf(table, "Col" + std::to_string(k));
    if (c < 0) break;
    cols.push_back(c);
  }
  std::vector<std::vector<double>> m;
  for (const auto& r : table["rows"]) {
    std::vector<double> row;
    for (int c : cols) row.push_back(r[c].is_number() ? r[c].get<double>() : NAN);
    m.push_back(row);
  }
  return m;
}

std::vector<double> columnValues(const json& table, const std::string& name) {
  std::vector<double> v;
  const int c = columnOf(table, name);
  if (c < 0) return v;
  for (const auto& r : table["rows"]) v.push_back(r[c].is_number() ? r[c].get<double>() : NAN);
  return v;
}

std::vector<std::string> textColumn(const json& table, const std::string& name) {
  std::vector<std::string> v;
  const int c = columnOf(table, name);
  if (c < 0) return v;
  for (const auto& r : table["rows"]) v.push_back(r[c].is_string() ? r[c].get<std::string>() : "");
  return v;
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
