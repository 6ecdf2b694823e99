// ASYCOV and ASYCORR through a whole step: the tables equal twice the inverse
// of the central-difference Hessian of a dense -2 restricted log likelihood at
// the step's own estimates, and, at the optimum, the values of an independent
// package fit polished on the dense criterion.
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"
#include "reml_models.h"

namespace {

using qor::host::OutputTable;
using namespace fitdense;

using fitdense::Cell;

struct Case {
  const char* model;
  const char* set;
  const char* statements;
  RemlModel (*dense)();
};

const Case kCases[] = {
    {"machines", "machines", "class Worker Machine; model score = Machine; random Worker Worker*Machine;",
     machinesModel},
    {"sleepstudy_un", "sleepstudy",
     "class Subject; model Reaction = Days; random intercept Days / subject=Subject type=un;", sleepstudyUnModel},
    {"orthodont_ar1", "orthodont",
     "class Subject Sex; model distance = age Sex age*Sex; repeated / subject=Subject type=ar(1);",
     orthodontAr1Model},
};

// Runs the case with ASYCOV ASYCORR and the given PROC options; false when
// that form of the fit is not open yet.
bool RunAsyCov(const Case& k, const std::string& options, int64_t* rc) {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string step = "NORVA DATA='" + qortest::sharedPath(std::string("data/") + k.set + ".csv") +
                           "' ASYCOV ASYCORR " + options + "; " + k.statements;
  *rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1);
  return !(*rc != 0 && qortest::findMessage(1, 200));
}

// Each element relative to the scale of its row and column: some
// covariances are zero up to rounding.
void ExpectAsyTables(const OutputTable& cov, const OutputTable& corr, const std::vector<std::vector<double>>& want,
                     double tol) {
  const size_t n = want.size();
  ASSERT_EQ(cov.rows.size(), n);
  ASSERT_EQ(corr.rows.size(), n);
  for (size_t i = 0; i < n; i++)
    for (size_t j = 0; j < n; j++) {
      const std::string col = "CovP" + std::to_string(j + 1);
      const double scale = std::sqrt(want[i][i] * want[j][j]);
      EXPECT_NEAR(Cell(cov, i, col), want[i][j], tol * scale) << i << "," << j;
      EXPECT_NEAR(Cell(corr, i, col), want[i][j] / scale, tol) << i << "," << j;
    }
}

const Case& CaseNamed(const std::string& model) {
  for (const Case& k : kCases)
    if (model == k.model) return k;
  ADD_FAILURE() << "no case " << model;
  return kCases[0];
}

class AsyCovEndToEnd : public ::testing::TestWithParam<const char*> {};

// At the default convergence criterion, wherever the fit stops.
TEST_P(AsyCovEndToEnd, EqualsTwiceTheInverseHessianAtTheEstimates) {
  const Case& k = CaseNamed(GetParam());
  int64_t rc = 0;
  if (!RunAsyCov(k, "", &rc)) GTEST_SKIP() << "that form of the fit is not open yet";
  ASSERT_EQ(rc, 0);
  const qor::host::Document& doc = qor::host::currentDocument();
  const OutputTable* parms = doc.findTable("CovParms");
  const OutputTable* cov = doc.findTable("AsyCov");
  const OutputTable* corr = doc.findTable("AsyCorr");
  ASSERT_NE(parms, nullptr);
  ASSERT_NE(cov, nullptr);
  ASSERT_NE(corr, nullptr);
  std::vector<double> est;
  for (size_t i = 0; i < parms->rows.size(); i++) est.push_back(Cell(*parms, i, "Estimate"));
  const RemlModel m = k.dense();
  Mat A = scale(inverse(centralHessian([&](const std::vector<double>& p) { return reml(m, p); }, est)), 2.0);
  std::vector<std::vector<double>> want(est.size(), std::vector<double>(est.size()));
  for (size_t i = 0; i < est.size(); i++)
    for (size_t j = 0; j < est.size(); j++) want[i][j] = A((int)i, (int)j);
  ExpectAsyTables(*cov, *corr, want, 1e-5);
}

TEST_P(AsyCovEndToEnd, EqualsTwiceTheInverseHessianOfTheReference) {
  const Case& k = CaseNamed(GetParam());
  std::ifstream in(qortest::sharedPath("reference/inference/asycov.json"));
  nlohmann::json ref = nlohmann::json::parse(in);
  const nlohmann::json* r = nullptr;
  for (const auto& m : ref["models"])
    if (m["model"] == k.model) r = &m;
  ASSERT_NE(r, nullptr);
  // Every fit at its default criterion: the closing Newton steps take it to
  // the optimum, where the reference was polished (gradient 1e-12).
  const std::string options;
  int64_t rc = 0;
  if (!RunAsyCov(k, options, &rc)) GTEST_SKIP() << "that form of the fit is not open yet";
  ASSERT_EQ(rc, 0);
  const qor::host::Document& doc = qor::host::currentDocument();
  const OutputTable* cov = doc.findTable("AsyCov");
  const OutputTable* corr = doc.findTable("AsyCorr");
  ASSERT_NE(cov, nullptr);
  ASSERT_NE(corr, nullptr);
  const size_t n = (*r)["parameters"].size();
  ASSERT_EQ(cov->rows.size(), n);
  for (size_t i = 0; i < n; i++)
    EXPECT_EQ(cov->rows[i][cov->columnIndex("CovParm")].text, (*r)["parameters"][i].get<std::string>());
  ExpectAsyTables(*cov, *corr, (*r)["asycov_observed"].get<std::vector<std::vector<double>>>(), 1e-5);
  // AsyCorr against the reference's own correlation form as well.
  const auto& c = (*r)["asycorr_observed"];
  for (size_t i = 0; i < n; i++)
    for (size_t j = 0; j < n; j++)
      EXPECT_NEAR(Cell(*corr, i, "CovP" + std::to_string(j + 1)), c[i][j].get<double>(), 1e-5) << i << "," << j;
}

INSTANTIATE_TEST_SUITE_P(References, AsyCovEndToEnd, ::testing::Values("machines", "sleepstudy_un", "orthodont_ar1"));

}  // namespace
