// The fits of examples/norva end to end, read back from the document model:
// the last IterHistory row against the reference -2 log likelihood, the
// covariance parameters against the reference fit, ConvergenceStatus, and
// the iteration-0 row against the closed-form criterion of the model without
// random effects from a least-squares fit here; the fixed effects of the
// R-side fits against the reference's, through its coding.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"
#include "reference_models.h"
#include "table_cell.h"

namespace norva_fit_fit_end_to_end_test {

namespace {

using qor::host::OutputTable;

const double kLog2Pi = 1.8378770664093453;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The NORVA step text of an example program (a comment, then "proc norva
// data=NAME ...; ... run;"), with its data set as a file.
std::string StepText(const std::string& program) {
  std::string text = program;
  for (size_t a; (a = text.find("/*")) != std::string::npos;) {
    size_t b = text.find("*/", a);
    text.erase(a, b == std::string::npos ? std::string::npos : b + 2 - a);
  }
  size_t d = text.find("data=");
  size_t end = text.find("run;");
  EXPECT_NE(d, std::string::npos);
  EXPECT_NE(end, std::string::npos);
  size_t nameEnd = text.find_first_of(" ;\n", d + 5);
  std::string name = text.substr(d + 5, nameEnd - d - 5);
  return "NORVA DATA='" + qortest::sharedPath("data/" + name + ".csv") + "'" + text.substr(nameEnd, end - nameEnd);
}


// Least squares of y on X (rows): RSS and log det X'X of full-rank X.
void LeastSquares(const std::vector<std::vector<double>>& X, const std::vector<double>& y, double* rss,
                  double* logDet) {
  size_t p = X[0].size();
  std::vector<std::vector<double>> A(p, std::vector<double>(p + 1, 0.0));
  for (size_t i = 0; i < X.size(); i++)
    for (size_t a = 0; a < p; a++) {
      for (size_t b = 0; b < p; b++) A[a][b] += X[i][a] * X[i][b];
      A[a][p] += X[i][a] * y[i];
    }
  double yy = 0;
  for (double v : y) yy += v * v;
  // Gaussian elimination without pivoting (X'X is positive definite).
  double ld = 0;
  for (size_t k = 0; k < p; k++) {
    ld += std::log(A[k][k]);
    for (size_t i = k + 1; i < p; i++) {
      double f = A[i][k] / A[k][k];
      for (size_t j = k; j <= p; j++) A[i][j] -= f * A[k][j];
    }
  }
  std::vector<double> b(p);
  for (size_t k = p; k-- > 0;) {
    double s = A[k][p];
    for (size_t j = k + 1; j < p; j++) s -= A[k][j] * b[j];
    b[k] = s / A[k][k];
  }
  *rss = 0;
  for (size_t i = 0; i < X.size(); i++) {
    double f = 0;
    for (size_t a = 0; a < p; a++) f += X[i][a] * b[a];
    *rss += (y[i] - f) * (y[i] - f);
  }
  (void)yy;
  *logDet = ld;
}

// Indicators of the sorted levels but the last (the sweep keeps the first
// columns and finds the last level of each factor aliased).
std::vector<double> Dummies(const std::vector<std::string>& levels, const std::string& v) {
  std::vector<double> d;
  for (size_t i = 0; i + 1 < levels.size(); i++) d.push_back(v == levels[i] ? 1.0 : 0.0);
  return d;
}

std::vector<std::string> Levels(const std::vector<std::vector<std::string>>& rows, int col) {
  std::set<std::string> s;
  for (size_t i = 1; i < rows.size(); i++) s.insert(rows[i][col]);
  return {s.begin(), s.end()};
}

// X and y of the example's fixed-effects model.
void Design(const std::string& name, std::vector<std::vector<double>>* X, std::vector<double>* y) {
  std::string data = name.substr(0, name.find('_'));
  if (data == "spatial") data = "spatial100";
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/" + data + ".csv"));
  for (size_t i = 1; i < rows.size(); i++) {
    const auto& r = rows[i];
    std::vector<double> x{1.0};
    if (data == "dyestuff" || data == "rail") {
      y->push_back(std::stod(r[1]));
    } else if (data == "penicillin") {
      y->push_back(std::stod(r[0]));
    } else if (data == "machines") {
      for (double d : Dummies(Levels(rows, 1), r[1])) x.push_back(d);
      y->push_back(std::stod(r[2]));
    } else if (data == "oats") {
      auto n = Dummies(Levels(rows, 2), r[2]), v = Dummies(Levels(rows, 1), r[1]);
      x.insert(x.end(), n.begin(), n.end());
      x.insert(x.end(), v.begin(), v.end());
      for (double a : n)
        for (double b : v) x.push_back(a * b);
      y->push_back(std::stod(r[3]));
    } else if (data == "spatial100") {
      x.push_back(std::stod(r[0]));
      y->push_back(std::stod(r[2]));
    } else if (data == "sleepstudy") {
      x.push_back(std::stod(r[1]));
      y->push_back(std::stod(r[0]));
    } else {  // orthodont: age, Sex (Female kept), age*Sex
      double age = std::stod(r[1]), female = r[3] == "Female" ? 1.0 : 0.0;
      x.push_back(age);
      x.push_back(female);
      x.push_back(age * female);
      y->push_back(std::stod(r[0]));
    }
    X->push_back(x);
  }
}

using fitdense::Cell;

// Row of a table whose text columns hold the given values.
const std::vector<qor::host::OutputCell>* Row(const OutputTable& t,
                                              const std::vector<std::pair<std::string, std::string>>& keys) {
  for (const auto& row : t.rows) {
    bool match = true;
    for (const auto& k : keys) {
      int c = t.columnIndex(k.first);
      match = match && c >= 0 && row[c].text == k.second;
    }
    if (match) return &row;
  }
  ADD_FAILURE() << t.name << " has no row " << keys[0].second;
  return nullptr;
}

// The reference's fixed effects as estimates and standard errors of ours.
// orthodont's reference codes Sex by its first level (Female), ours keeps
// Female and aliases Male: SexMale is minus our Female coefficient, and the
// reference's intercept and age slope (those of the girls) are ESTIMATE rows.
void ExpectFixedEffects(const std::string& name, const nlohmann::json& ref, const qor::host::Document& doc) {
  const OutputTable* sol = doc.findTable("SolutionF");
  ASSERT_NE(sol, nullptr);
  const int est = sol->columnIndex("Estimate"), se = sol->columnIndex("StdErr");
  ASSERT_GE(est, 0);
  ASSERT_GE(se, 0);
  for (const auto& f : ref["fixed"]) {
    const std::string term = f["term"];
    double sign = 1, gotEst = NAN, gotSe = NAN;
    const std::vector<qor::host::OutputCell>* row = nullptr;
    const OutputTable* table = sol;
    if (name.rfind("spatial", 0) == 0) {
      row = Row(*sol, {{"Effect", term == "(Intercept)" ? "Intercept" : term}});
    } else if (term == "SexMale" || term == "age:SexMale") {
      sign = -1;
      row = Row(*sol, {{"Effect", term == "SexMale" ? "Sex" : "age*Sex"}, {"Sex", "Female"}});
    } else {
      table = doc.findTable("Estimates");
      ASSERT_NE(table, nullptr);
      row = Row(*table, {{"Label", term == "age" ? "female slope" : "female intercept"}});
    }
    if (!row) continue;
    gotEst = (*row)[table->columnIndex("Estimate")].number;
    gotSe = (*row)[table->columnIndex("StdErr")].number;
    const double wantEst = f["estimate"], wantSe = f["se"];
    EXPECT_NEAR(sign * gotEst, wantEst, 1e-5 * std::fabs(wantEst)) << term;
    EXPECT_NEAR(gotSe, wantSe, 1e-5 * wantSe) << term;
  }
}

// What a case adds to its example program (comments removed).
std::string Adjusted(const std::string& name, std::string program) {
  for (size_t a; (a = program.find("/*")) != std::string::npos;) program.erase(a, program.find("*/", a) + 2 - a);
  // SOLUTION on the MODEL statement, which has no other options.
  const size_t model = program.find(";", program.find("model "));
  program.insert(model, " / solution");
  auto statement = [&](const std::string& st) { program.insert(program.find("run;"), st + "\n"); };
  // From the default start the spherical range grows without bound (there
  // the -2 log likelihood falls below the reference's, to 424.558 at a range
  // of 4700); the reference is the local optimum near a range of 4.
  if (name == "spatial_sph" && program.find("parms") == std::string::npos) statement("parms (4) (10);");
  if (name.rfind("orthodont", 0) == 0) {
    statement("estimate 'female intercept' intercept 1 Sex 1 0;");
    statement("estimate 'female slope' age 1 age*Sex 1 0;");
  }
  return program;
}

class FitEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(FitEndToEnd, MatchesTheReference) {
  const std::string name = GetParam();
  std::string program = ReadFile(std::string(QOR_SOURCE_DIR) + "/examples/norva/" + name + ".qor");
  ASSERT_FALSE(program.empty());
  program = Adjusted(name, program);
  nlohmann::json ref = nlohmann::json::parse(ReadFile(qortest::sharedPath("reference/models/" + name + ".json")));
  bool ml = ref["method"] == "ML";

  qortest::clearLog();
  qor::host::currentDocument().clear();
  int64_t rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, StepText(program), 1);
  ASSERT_EQ(rc, 0);
  const qor::host::Document& doc = qor::host::currentDocument();

  const OutputTable* iter = doc.findTable("IterHistory");
  ASSERT_NE(iter, nullptr);
  ASSERT_GE(iter->rows.size(), 2u);
  const std::string m2 = ml ? "M2LogLike" : "M2ResLogLike";
  EXPECT_NEAR(Cell(*iter, iter->rows.size() - 1, m2), ref["neg2loglik"].get<double>(), 1e-6);

  // Iteration 0: the model without random effects (a PARMS start has none).
  if (program.find("parms") == std::string::npos) {
    std::vector<std::vector<double>> X;
    std::vector<double> y;
    Design(name, &X, &y);
    double rss, logDet;
    LeastSquares(X, y, &rss, &logDet);
    double N = (double)y.size(), r = (double)X[0].size();
    double closed = ml ? N * (1 + std::log(2 * M_PI * rss / N))
                       : (N - r) * (1 + std::log(2 * M_PI * rss / (N - r))) + logDet;
    EXPECT_EQ(Cell(*iter, 0, "Iteration"), 0);
    EXPECT_NEAR(Cell(*iter, 0, m2), closed, 1e-8 * std::fabs(closed));
  }
  (void)kLog2Pi;

  const OutputTable* status = doc.findTable("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->rows[0][status->columnIndex("Status")].integer, 0);  // an integer column

  const OutputTable* cov = doc.findTable("CovParms");
  ASSERT_NE(cov, nullptr);
  std::vector<double> expected = qortest::referenceCovParms(name, ref);
  ASSERT_EQ(cov->rows.size(), expected.size());
  // Some references stopped short of the optimum along a flat direction:
  // the unstructured one on a ridge (its -2 log likelihood 4e-9 above ours,
  // its fourth row 1e-5 off); the compound-symmetry, ARH(1) and ML
  // random-coefficient ones 1e-6 to 2.4e-6 (relative) off: a dense
  // computation of the criterion is 7e-11 lower at our estimates than at
  // theirs (CS, ARH(1)), or its analytic gradient is 2e-8 at theirs against
  // 1e-11 at ours (ML). There our estimates must be at least as good and
  // near them; every other reference is met to 1e-6.
  const bool flatReference = name == "orthodont_un_hetero" || name == "orthodont_cs" ||
                             name == "orthodont_arh1" || name == "sleepstudy_ml";
  if (flatReference) {
    EXPECT_LE(Cell(*iter, iter->rows.size() - 1, m2), ref["neg2loglik"].get<double>() + 1e-9);
  }
  const double tol = name == "orthodont_un_hetero" ? 5e-5 : flatReference ? 5e-6 : 1e-6;
  for (size_t i = 0; i < expected.size(); i++)
    EXPECT_NEAR(Cell(*cov, i, "Estimate"), expected[i], tol * std::fabs(expected[i])) << "parameter " << i;
  if (ref.contains("fixed") && (name.rfind("orthodont", 0) == 0 || name.rfind("spatial", 0) == 0))
    ExpectFixedEffects(name, ref, doc);
}

// Each BY group is a fit of its own, with the areas of its own work memory:
// one-way random workers within each machine, balanced with positive
// components, so REML equals the ANOVA estimates of the group.
TEST(FitByGroups, EveryGroupMatchesItsAnovaEstimates) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/machines.csv"));
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string step = "NORVA DATA='" + qortest::sharedPath("data/machines.csv") +
                           "'; by Machine; class Worker; model score = ; random Worker;";
  ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0);
  const qor::host::Document& doc = qor::host::currentDocument();
  int g = 0;
  for (const std::string machine : {"A", "B", "C"}) {
    SCOPED_TRACE(machine);
    std::map<std::string, std::vector<double>> byWorker;
    double sum = 0;
    int n = 0;
    for (size_t i = 1; i < rows.size(); i++)
      if (rows[i][1] == machine) {
        byWorker[rows[i][0]].push_back(std::stod(rows[i][2]));
        sum += std::stod(rows[i][2]);
        n++;
      }
    const double mean = sum / n;
    double ssb = 0, ssw = 0;
    for (const auto& w : byWorker) {
      double m = 0;
      for (double v : w.second) m += v / w.second.size();
      ssb += w.second.size() * (m - mean) * (m - mean);
      for (double v : w.second) ssw += (v - m) * (v - m);
    }
    const double a = (double)byWorker.size(), r = n / a;
    const double msb = ssb / (a - 1), msw = ssw / (n - a);
    ASSERT_GT(msb, msw);
    const OutputTable* cov = doc.findTable("CovParms", g++);
    ASSERT_NE(cov, nullptr);
    ASSERT_EQ(cov->rows.size(), 2u);
    EXPECT_NEAR(Cell(*cov, 0, "Estimate"), (msb - msw) / r, 1e-7 * (msb - msw) / r);
    EXPECT_NEAR(Cell(*cov, 1, "Estimate"), msw, 1e-7 * msw);
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, FitEndToEnd,
                         ::testing::Values("dyestuff", "rail", "penicillin", "machines", "oats_splitplot",
                                           "sleepstudy_un", "sleepstudy_ml", "orthodont_cs", "orthodont_ar1",
                                           "orthodont_un_hetero", "machines_ml", "oats_splitplot_ml",
                                           "sleepstudy_vc_ml", "orthodont_csh", "orthodont_arh1",
                                           "orthodont_arma11", "spatial_exp", "spatial_gau", "spatial_sph"));

}  // namespace

}  // namespace norva_fit_fit_end_to_end_test
