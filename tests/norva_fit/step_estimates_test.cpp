// Whole NORVA steps: moment and MIVQUE0 estimates, bounds, the asymptotic
// covariance tables and the PARMS grid, read back from the document model.
// While the fit's stages are not all built these tests skip.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "fit_dense.h"
#include "output/document.h"
#include "qor_test.h"

namespace norva_fit_step_estimates_test {

using namespace fitdense;
using qor::host::OutputTable;

namespace {

// Natural logarithm of 2 pi, the constant term each of the n restricted degrees of freedom adds to
// -2 Res Log Like.
const double kLog2Pi = 1.8378770664093453;

// Runs one NORVA step on a shared data file and returns its code. The log and the document are
// cleared first, so whatever a test looks up afterwards comes from this step and not from an
// earlier one.
int64_t runProgram(const std::string& data, const std::string& options, const std::string& statements) {
  std::string text = "NORVA DATA='" + qortest::sharedPath("data/" + data) + "' " + options + "; " + statements;
  qortest::clearLog();
  qor::host::currentDocument().clear();
  return qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1);
}

// The step ran its fit: a CovParms table exists. Otherwise a stage is
// still a stand-in and the test is skipped.
const OutputTable* covParmsOrSkip(int64_t rc) {
  const OutputTable* t = qor::host::currentDocument().findTable("CovParms");
  if (!t || rc != 0) return nullptr;
  return t;
}

// Copies a numeric column out of the table, so the values outlive the next runProgram, which
// clears the document. A null table or an unknown column gives an empty vector, which the callers'
// size checks then turn into a failure.
std::vector<double> column(const OutputTable* t, const std::string& name) {
  std::vector<double> v;
  int c = t ? t->columnIndex(name) : -1;
  if (c < 0) return v;
  for (const auto& row : t->rows) v.push_back(row[c].number);
  return v;
}

// Balanced-design ANOVA estimates: the random sources' mean squares less
// MSE, solved against the per-df coefficients of sequential projections.
std::vector<double> anovaEstimates(const std::vector<Mat>& blocks, int f, const std::vector<double>& y) {
  // The first f blocks are the fixed effects and the other r are the random ones. The result has r
  // + 1 entries: the random components in block order, then the residual variance.
  const int s = (int)blocks.size(), r = s - f;
  Mat cum;
  // Starts as the zero projection of rank 0, so the first block's Q is its whole projection.
  Mat Pprev((int)y.size(), (int)y.size());
  int rprev = 0;
  Mat A(r, r);
  std::vector<double> rhs(r);
  std::vector<double> ms(s), df(s);
  std::vector<Mat> Q;
  for (int i = 0; i < s; ++i) {
    cum = hcat(cum, blocks[i]);
    Mat P = projection(cum);
    int rk = rank(cum);
    // P - Pprev projects onto what block i adds to the blocks before it, so y'Qy is its sequential
    // sum of squares and the rise in rank is its df. With ones and then three machines the rank
    // goes 1, 3, and Machine has 2 df. Every block must raise the rank, because the mean square
    // divides by df.
    Q.push_back(add(P, Pprev, -1.0));
    df[i] = rk - rprev;
    ms[i] = quad(Q.back(), y) / df[i];
    Pprev = P;
    rprev = rk;
  }
  // What no block explains. Its trace is the number of observations less the final rank, the
  // divisor of MSE.
  Mat R = add(identity((int)y.size()), Pprev, -1.0);
  double mse = quad(R, y) / ((double)y.size() - rprev);
  // The expected mean square of random block k is the residual variance plus the sum over j of
  // trace(Zj'Qk Zj) / df_k times component j. A holds those coefficients and rhs the mean squares
  // less MSE, so A * est = rhs.
  for (int k = 0; k < r; ++k) {
    for (int j = 0; j < r; ++j)
      A(k, j) = trace(mul(mul(transpose(blocks[f + j]), Q[f + k]), blocks[f + j])) / df[f + k];
    rhs[k] = ms[f + k] - mse;
  }
  Mat Ai = inverse(A);
  std::vector<double> est(r + 1);
  for (int k = 0; k < r; ++k)
    for (int j = 0; j < r; ++j) est[k] += Ai(k, j) * rhs[j];
  est[r] = mse;
  return est;
}

// A data set, the statements that fit it and the expected estimates. The estimates stand in the
// order of the CovParms rows: the RANDOM effects as written, then Residual.
struct Design {
  const char* data;
  const char* statements;
  std::vector<double> anova;
};

// The order of the designs matters: the first must be machines, which the test below compares with
// the reference file by index.
std::vector<Design> balancedDesigns() {
  std::vector<Design> d;
  {
    Table t = readTable("machines.csv");
    // Two fixed blocks, the intercept and Machine. Worker has to come before Worker*Machine: the
    // interaction's columns already span the worker columns, so in the other order Worker would
    // add no rank and its df would be 0.
    d.push_back({"machines.csv", "class Worker Machine; model score = Machine; random Worker Worker*Machine;",
                 anovaEstimates({ones(t.rows), indicators(t.text.at("Machine")), indicators(t.text.at("Worker")),
                                 indicators(t.cross("Worker", "Machine"))},
                                2, t.num("score"))});
  }
  {
    Table t = readTable("penicillin.csv");
    // The model has no effects, so the intercept is the single fixed block.
    d.push_back({"penicillin.csv", "class plate sample; model diameter = ; random plate sample;",
                 anovaEstimates({ones(t.rows), indicators(t.text.at("plate")), indicators(t.text.at("sample"))}, 1,
                                t.num("diameter"))});
  }
  {
    Table t = readTable("oats.csv");
    Mat n = indicators(t.text.at("nitro")), v = indicators(t.text.at("Variety"));
    // Four fixed blocks: intercept, nitro, Variety and their interaction. Block and Block*Variety
    // follow as the random ones, giving three estimates with the residual.
    d.push_back({"oats.csv",
                 "class Block Variety nitro; model yield = nitro Variety nitro*Variety; random Block Block*Variety;",
                 anovaEstimates({ones(t.rows), n, v, indicators(t.cross("nitro", "Variety")),
                                 indicators(t.text.at("Block")), indicators(t.cross("Block", "Variety"))},
                                4, t.num("yield"))});
  }
  return d;
}

}  // namespace

// Balanced designs with positive components: TYPE1, TYPE2, TYPE3 and
// MIVQUE0 all give the ANOVA estimators.
TEST(StepEstimatesTest, MomentsAndMivqueEqualAnovaOnBalancedDesigns) {
  // The test's own ANOVA estimates agree with the reference tables.
  std::vector<Design> designs = balancedDesigns();
  std::string json = readText(qortest::sharedPath("reference/inference/moments.json"));
  const char* names[] = {"Worker", "Worker*Machine", "Residual"};
  for (int k = 0; k < 3; ++k) {
    double want = jsonNumber(json, {"machines", "type3", "estimates", names[k]});
    EXPECT_NEAR(designs[0].anova[k], want, 1e-9 * want) << names[k];
  }
  for (const Design& d : designs)
    for (const char* method : {"method=type1", "method=type2", "method=type3", "method=mivque0"}) {
      int64_t rc = runProgram(d.data, method, d.statements);
      const OutputTable* t = covParmsOrSkip(rc);
      // The skip leaves the whole test at the first design and method without a fit, not just this
      // pass of the loop.
      if (!t) GTEST_SKIP() << "the fit's stages are not all built (rc " << rc << ")";
      std::vector<double> est = column(t, "Estimate");
      ASSERT_EQ(est.size(), d.anova.size()) << d.data << " " << method;
      for (size_t k = 0; k < est.size(); ++k)
        EXPECT_NEAR(est[k], d.anova[k], 1e-9 * std::fabs(d.anova[k])) << d.data << " " << method << " " << k;
    }
}

// The Type 3 table of machines tests Machine against MS(Worker*Machine).
TEST(StepEstimatesTest, Type3TableOfMachines) {
  int64_t rc = runProgram("machines.csv", "method=type3",
                          "class Worker Machine; model score = Machine; random Worker Worker*Machine;");
  if (!covParmsOrSkip(rc)) GTEST_SKIP() << "the fit's stages are not all built";
  const OutputTable* t = qor::host::currentDocument().findTable("Type3");
  ASSERT_NE(t, nullptr);
  std::string json = readText(qortest::sharedPath("reference/models/machines.json"));
  int src = t->columnIndex("Source");
  ASSERT_GE(src, 0);
  bool found = false;
  for (const auto& row : t->rows) {
    std::string name = row[src].text;
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name != "Machine") continue;
    // Without this flag a table that has no Machine row would pass with none of the checks in the
    // loop run.
    found = true;
    double F = row[t->columnIndex("FValue")].number, p = row[t->columnIndex("ProbF")].number;
    // the exact ANOVA row; the model fit's KR row to its own accuracy
    std::string mom = readText(qortest::sharedPath("reference/inference/moments.json"));
    EXPECT_NEAR(F, jsonNumber(mom, {"machines", "type3", "Machine", "F"}), 1e-8 * F);
    EXPECT_NEAR(p, jsonNumber(mom, {"machines", "type3", "Machine", "p"}), 1e-8 * p);
    EXPECT_NEAR(F, jsonNumber(json, {"type3_kr", "F"}), 1e-6 * F);
    EXPECT_NEAR(p, jsonNumber(json, {"type3_kr", "p"}), 1e-6 * p);
    EXPECT_NE(row[t->columnIndex("ErrorTerm")].text.find("MS(Worker*Machine)"), std::string::npos);
  }
  EXPECT_TRUE(found);
}

// One-way fixture with MS(between) < MS(within): REML puts the group variance
// on its bound with Residual = SS/(N - 1); NOBOUND and TYPE1 give the
// negative ANOVA value.
TEST(StepEstimatesTest, NegativeComponentAndBounds) {
  Table tab = readTable("oneway_negvar.csv");
  std::vector<double> y = tab.num("y");
  // One fixed block and one random one, so anova[0] is the component of g and anova[1] the
  // residual variance.
  std::vector<double> anova = anovaEstimates({ones(tab.rows), indicators(tab.text.at("g"))}, 1, y);
  double mean = 0, ss = 0;
  for (double v : y) mean += v / y.size();
  for (double v : y) ss += (v - mean) * (v - mean);
  const char* stmts = "class g; model y = ; random g;";
  int64_t rc = runProgram("oneway_negvar.csv", "", stmts);
  const OutputTable* t = covParmsOrSkip(rc);
  if (!t) GTEST_SKIP() << "the fit's stages are not all built";
  std::vector<double> est = column(t, "Estimate");
  ASSERT_EQ(est.size(), 2u);
  EXPECT_EQ(est[0], 0.0);
  EXPECT_NEAR(est[1], ss / (y.size() - 1), 1e-8);
  for (const char* options : {"nobound", "method=type1"}) {
    rc = runProgram("oneway_negvar.csv", options, stmts);
    t = covParmsOrSkip(rc);
    // A missing table is a failure here and not a skip, since the default fit above has already
    // produced one.
    ASSERT_NE(t, nullptr) << options;
    est = column(t, "Estimate");
    ASSERT_EQ(est.size(), 2u);
    // Checks the fixture itself: were the ANOVA component positive, the bound would play no part
    // in the first fit.
    EXPECT_LT(anova[0], 0.0);
    EXPECT_NEAR(est[0], anova[0], 1e-8 * std::fabs(anova[0])) << options;
    EXPECT_NEAR(est[1], anova[1], 1e-8 * anova[1]) << options;
  }
}

// PARMS (1 2) (3) (4 5 6) on machines: six points in odometer order, each
// -2 Res Log Like the dense criterion with the residual variance profiled;
// a 4 x 4 grid over two parameters gives two Objective plots and one
// ObjContour plot.
TEST(StepEstimatesTest, ParmsGridPointsAndPlots) {
  const char* stmts =
      "class Worker Machine; model score = Machine; random Worker Worker*Machine; parms (1 2) (3) (4 5 6) / noiter;";
  int64_t rc = runProgram("machines.csv", "", stmts);
  if (!covParmsOrSkip(rc)) GTEST_SKIP() << "the fit's stages are not all built";
  const OutputTable* t = qor::host::currentDocument().findTable("ParmSearch");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 6u);
  Table tab = readTable("machines.csv");
  // Redundant indicator columns are dropped, so that X'V^-1X can be inverted and X.cols is the
  // rank of X, which the degrees of freedom n below depend on.
  Mat X = independentColumns(hcat(ones(tab.rows), indicators(tab.text.at("Machine"))));
  std::vector<double> y = tab.num("score");
  Mat Zw = indicators(tab.text.at("Worker")), Zwm = indicators(tab.cross("Worker", "Machine"));
  // One matrix per covariance parameter, in CovParms order: Worker, Worker*Machine, Residual.
  std::vector<Mat> Vs = {mul(Zw, transpose(Zw)), mul(Zwm, transpose(Zwm)), identity(tab.rows)};
  const double n = tab.rows - X.cols;
  // The last list varies fastest: 4, 5, 6 with the first parameter at 1, then again with it at 2.
  const double pts[6][3] = {{1, 3, 4}, {1, 3, 5}, {1, 3, 6}, {2, 3, 4}, {2, 3, 5}, {2, 3, 6}};
  std::vector<double> m2 = column(t, "M2ResLogLike"), c1 = column(t, "CovP1"), c3 = column(t, "CovP3");
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(c1[k], pts[k][0]);
    EXPECT_EQ(c3[k], pts[k][2]);
    // profiled: the ratios fixed, the residual variance at its REML value
    std::vector<double> ratio = {pts[k][0] / pts[k][2], pts[k][1] / pts[k][2], 1.0};
    // The criterion with the residual variance set to 1. For the first point (1, 3, 4) the ratios
    // are 0.25, 0.75 and 1.
    double f1 = criterion(Vs, ratio, X, y, true);
    Mat V = add(add(scale(Vs[0], ratio[0]), Vs[1], ratio[1]), Vs[2], 1.0);
    double logdetH = logDetSpd(V);
    // Subtracting both log determinants from the criterion leaves the generalized residual sum of
    // squares r'V^-1 r, and q / n is the residual variance that minimizes the criterion for these
    // ratios.
    double q = f1 - logdetH - logDetSpd(mul(mul(transpose(X), inverse(V)), X));
    double s = q / n;
    // Scaling V by s adds N log s to log|V| and takes p log s from log|X'V^-1X|, n log s together,
    // and turns q into q / s = n. The 2 pi constant is added here because f1 does not contain it.
    double want = f1 - q + n * std::log(s) + n + n * kLog2Pi;
    EXPECT_NEAR(m2[k], want, 1e-9 * want) << "point " << k;
  }

  rc = runProgram("machines.csv", "plots=all",
                  "class Worker Machine; model score = Machine; random Worker Worker*Machine; "
                  "parms (10 20 30 40) (5 10 15 20) (1) / noiter;");
  ASSERT_EQ(rc, 0);
  const auto& doc = qor::host::currentDocument();
  EXPECT_NE(doc.findGraph("Objective1"), nullptr);
  EXPECT_NE(doc.findGraph("Objective2"), nullptr);
  // The third parameter has a single value, so it gets no plot of its own and there is just one
  // pair to draw contours for.
  EXPECT_EQ(doc.findGraph("Objective3"), nullptr);
  EXPECT_NE(doc.findGraph("ObjContour1"), nullptr);
  EXPECT_EQ(doc.findGraph("ObjContour2"), nullptr);
}

// ASYCOV and ASYCORR on machines: 2 H^-1 of the dense criterion in the
// CovParms parameters, and its correlation form.
TEST(StepEstimatesTest, AsyCovTablesOfMachines) {
  int64_t rc = runProgram("machines.csv", "asycov asycorr",
                          "class Worker Machine; model score = Machine; random Worker Worker*Machine;");
  const OutputTable* cp = covParmsOrSkip(rc);
  if (!cp) GTEST_SKIP() << "the fit's stages are not all built";
  std::vector<double> est = column(cp, "Estimate");
  Table tab = readTable("machines.csv");
  Mat X = independentColumns(hcat(ones(tab.rows), indicators(tab.text.at("Machine"))));
  std::vector<double> y = tab.num("score");
  Mat Zw = indicators(tab.text.at("Worker")), Zwm = indicators(tab.cross("Worker", "Machine"));
  std::vector<Mat> Vs = {mul(Zw, transpose(Zw)), mul(Zwm, transpose(Zwm)), identity(tab.rows)};
  // Differentiated at the step's own estimates, so the comparison tests the covariance table and
  // not the fit.
  Mat H = centralHessian([&](const std::vector<double>& p) { return criterion(Vs, p, X, y, true); }, est);
  // The criterion is -2 log likelihood, so the information matrix is H / 2 and its inverse is 2
  // H^-1.
  Mat want = scale(inverse(H), 2.0);
  const OutputTable* a = qor::host::currentDocument().findTable("AsyCov");
  const OutputTable* c = qor::host::currentDocument().findTable("AsyCorr");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double got = a->rows[i][a->columnIndex("CovP" + std::to_string(j + 1))].number;
      // The product of the two standard errors. It makes the tolerance meaningful for off-diagonal
      // entries near 0, and dividing by it gives the correlation.
      double sc = std::sqrt(want(i, i) * want(j, j));
      EXPECT_NEAR(got, want(i, j), 1e-5 * sc) << i << "," << j;
      double corr = c->rows[i][c->columnIndex("CovP" + std::to_string(j + 1))].number;
      EXPECT_NEAR(corr, want(i, j) / sc, 1e-5) << i << "," << j;
    }
}

}  // namespace norva_fit_step_estimates_test
