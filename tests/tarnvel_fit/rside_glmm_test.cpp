// Models with an R-side covariance structure (RANDOM _residual_ or an
// R-side effect) through the linearized fit, end to end with ./qor.
//
// Normal identity models are exact REML fits, checked against nlme's gls
// and lme (corAR1, corCompSymm) on sleepstudy, and on a small fixture with
// GROUP=, with an R-side subject nested in the G-side one and with the
// residual variance as the only covariance parameter. The Poisson models are
// pseudo-likelihood fits of a small fixture, checked against a second
// method: the pseudo-likelihood loop run in R with nlme as the linear mixed
// model solver (pseudo-data eta + (y - mu)/mu with variance weights 1/mu,
// refitted until the linear predictor stops changing), whose last lme or gls
// fit on the pseudo-data is the reference (and, without a correlation,
// glm's quasi-likelihood fit).
//
// The references were computed with R 4.2 (nlme 3.1), REML, the optimizers'
// tolerances at 1e-12; the fits here use GCONV=1e-12 so that both stop at
// the optimum rather than on the default criterion's flat stretch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_fit_rside_glmm_test {

namespace {

using qor::host::Document;
using qor::host::OutputTable;

// 12 subjects, 5 counts each in time order (s, t, x, y).
const char* const kCounts =
    "s,t,x,y\n1,1,1.25,5\n1,2,1.91,3\n1,3,0.12,3\n1,4,1.06,5\n1,5,0.33,3\n2,1,1.22,1\n2,2,0.96,4\n2,3,0.97,7\n"
    "2,4,1.73,5\n2,5,0.84,4\n3,1,1.48,0\n3,2,0.73,1\n3,3,1.75,5\n3,4,0.68,2\n3,5,0.92,1\n4,1,1.9,2\n4,2,0.16,2\n"
    "4,3,1.03,5\n4,4,1.69,13\n4,5,0.55,4\n5,1,1.59,4\n5,2,1.64,8\n5,3,1.8,10\n5,4,0.37,6\n5,5,0.52,2\n6,1,0.35,1\n"
    "6,2,1,2\n6,3,1.81,3\n6,4,0.05,0\n6,5,1.25,1\n7,1,1.5,5\n7,2,1.86,19\n7,3,1.22,4\n7,4,1.41,5\n7,5,0.06,0\n"
    "8,1,1.05,1\n8,2,0.23,2\n8,3,0.57,0\n8,4,1.3,2\n8,5,1.65,5\n9,1,0.41,1\n9,2,1.24,1\n9,3,0.14,2\n9,4,1.12,3\n"
    "9,5,1.7,9\n10,1,1.05,1\n10,2,1.77,2\n10,3,1.44,3\n10,4,1.75,2\n10,5,1.6,1\n11,1,0.42,2\n11,2,0.96,1\n"
    "11,3,1.52,0\n11,4,0.6,0\n11,5,1.01,1\n12,1,1.05,6\n12,2,1.71,2\n12,3,1.52,3\n12,4,0.87,4\n12,5,0.53,1\n";

// The same counts with each subject's rows in another order: an R-side
// effect t must place them by its levels.
const char* const kCountsShuffled =
    "s,t,x,y\n1,3,0.12,3\n1,5,0.33,3\n1,1,1.25,5\n1,4,1.06,5\n1,2,1.91,3\n2,2,0.96,4\n2,5,0.84,4\n2,1,1.22,1\n"
    "2,4,1.73,5\n2,3,0.97,7\n3,4,0.68,2\n3,1,1.48,0\n3,5,0.92,1\n3,2,0.73,1\n3,3,1.75,5\n4,5,0.55,4\n4,3,1.03,5\n"
    "4,1,1.9,2\n4,4,1.69,13\n4,2,0.16,2\n5,2,1.64,8\n5,4,0.37,6\n5,1,1.59,4\n5,5,0.52,2\n5,3,1.8,10\n6,5,1.25,1\n"
    "6,1,0.35,1\n6,3,1.81,3\n6,2,1,2\n6,4,0.05,0\n7,3,1.22,4\n7,1,1.5,5\n7,4,1.41,5\n7,5,0.06,0\n7,2,1.86,19\n"
    "8,4,1.3,2\n8,2,0.23,2\n8,5,1.65,5\n8,1,1.05,1\n8,3,0.57,0\n9,1,0.41,1\n9,5,1.7,9\n9,3,0.14,2\n9,2,1.24,1\n"
    "9,4,1.12,3\n10,5,1.6,1\n10,3,1.44,3\n10,1,1.05,1\n10,4,1.75,2\n10,2,1.77,2\n11,2,0.96,1\n11,4,0.6,0\n"
    "11,1,0.42,2\n11,5,1.01,1\n11,3,1.52,0\n12,3,1.52,3\n12,1,1.05,6\n12,5,0.53,1\n12,2,1.71,2\n12,4,0.87,4\n";

// The counts, the shuffled counts, and the counts with a column g = s mod 2.
std::string countsDirectory() {
  const std::string dir = tarnvelfit::runDirectory();
  std::ofstream(dir + "/counts.csv") << kCounts;
  std::ofstream(dir + "/counts_shuffled.csv") << kCountsShuffled;
  std::ofstream grouped(dir + "/counts_grouped.csv");
  // The same sorted by g, and each g alone.
  std::ofstream byGroup(dir + "/counts_by.csv"), alone[2] = {std::ofstream(dir + "/counts_g0.csv"),
                                                             std::ofstream(dir + "/counts_g1.csv")};
  std::istringstream lines(kCounts);
  std::string line, rows[2];
  for (bool header = true; std::getline(lines, line); header = false) {
    if (header) {
      grouped << line << ",g\n";
      byGroup << line << ",g\n";
      for (auto& a : alone) a << line << ",g\n";
      continue;
    }
    const int g = std::stoi(line) % 2;
    grouped << line << "," << g << "\n";
    rows[g] += line + "," + std::to_string(g) + "\n";
  }
  byGroup << rows[0] << rows[1];
  for (int g = 0; g < 2; g++) alone[g] << rows[g];
  return dir;
}

double cell(const OutputTable* t, size_t row, const char* column) {
  const int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 || row >= t->rows.size() ? NAN : t->rows[row][(size_t)c].number;
}

void near(double got, double want, double relative, const std::string& what) {
  EXPECT_NEAR(got, want, want == 0 ? 1e-12 : relative * std::fabs(want)) << what;
}

struct Expected {
  double objective;
  std::vector<double> covParms, covParmErrors;  // errors: empty when not checked
  std::vector<double> fixed, fixedErrors;
  double covTol, fixedTol;
};

void check(const Document& doc, int status, const Expected& e) {
  EXPECT_EQ(status, 0);
  const OutputTable* cs = doc.findTable("ConvergenceStatus");
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(cs->rows[0][(size_t)cs->columnIndex("Status")].integer, 0);
  const OutputTable* fs = doc.findTable("FitStatistics");
  ASSERT_NE(fs, nullptr);
  near(cell(fs, 0, "Value"), e.objective, 1e-7, "objective");
  const OutputTable* cp = doc.findTable("CovParms");
  ASSERT_NE(cp, nullptr);
  ASSERT_EQ(cp->rows.size(), e.covParms.size());
  for (size_t k = 0; k < e.covParms.size(); k++) {
    near(cell(cp, k, "Estimate"), e.covParms[k], e.covTol, "covparm " + std::to_string(k));
    if (!e.covParmErrors.empty()) near(cell(cp, k, "StdErr"), e.covParmErrors[k], 1e-4, "stderr " + std::to_string(k));
  }
  const OutputTable* pe = doc.findTable("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  ASSERT_EQ(pe->rows.size(), e.fixed.size());
  for (size_t k = 0; k < e.fixed.size(); k++) {
    near(cell(pe, k, "Estimate"), e.fixed[k], e.fixedTol, "fixed " + std::to_string(k));
    near(cell(pe, k, "StdErr"), e.fixedErrors[k], 1e-5, "fixed stderr " + std::to_string(k));
  }
}

// Normal identity models: REML with the R-side structure, nlme's values.
// CovParms of the CS structure: the covariance sigma^2 rho and the residual
// sigma^2 (1 - rho). The covariance parameters' standard errors of the CS
// and the intercept + AR(1) models are from twice the inverse of a
// numerical Hessian of the REML criterion at nlme's optimum (numDeriv).
TEST(TarnvelRSideModels, NormalModelsGiveTheRemlFits) {
  const struct {
    const char* name;
    const char* data;
    const char* statements;
    Expected expected;
  } cases[] = {
      {"ar1", "sleepstudy", "class Subject; model Reaction = Days / solution; random _residual_ / subject=Subject type=ar(1);",
       {1739.2060185265, {0.7999529938, 2451.7324229350}, {}, {253.7377032707, 10.4667348504},
        {11.25063999439, 1.69941331083}, 1e-5, 1e-7}},
      {"cs", "sleepstudy", "class Subject; model Reaction = Days / solution; random _residual_ / subject=Subject type=cs;",
       {1786.4650853951, {1378.1854638971, 960.4561037197}, {505.7727542, 107.0481992}, {251.4051048485, 10.4672859596},
        {9.746735609186, 0.804221230145}, 1e-5, 1e-7}},
      {"intercept_ar1", "sleepstudy",
       "class Subject; model Reaction = Days / solution; random intercept / subject=Subject; "
       "random _residual_ / subject=Subject type=ar(1);",
       {1736.1910635599, {1005.7511812075, 0.6531332947, 1416.5690295423}, {553.488256960, 0.092373384, 367.279419687},
        {252.8414445850, 10.4668736949}, {10.94092875785, 1.34408015554}, 1e-5, 1e-7}},
      // UN over the four ages of orthodont: gls with corSymm and varIdent by
      // age (its optimum is 3e-5 from the fit's along a flat direction).
      {"un", "orthodont", "class Subject; model distance = age / solution; random _residual_ / subject=Subject type=un;",
       {435.249267908,
        {5.933520538, 3.284964880, 4.652235435, 4.839634392, 3.881367112, 7.841755786, 4.049125229, 4.528284560,
         6.195897638, 7.659049682},
        {},
        {16.529615141762, 0.674651166787},
        {0.7488236961436, 0.0702289961235},
        5e-5,
        1e-6}},
      // Days 0 to 9 as the R-side effect of unbalanced subjects: AR(1) over
      // the days' distance (corAR1(form = ~Days | Subject)); numbering the
      // rows instead gives 1535.0968531940.
      {"gaps", "sleepstudy_u",
       "class Subject Days; model Reaction = / solution; random Days / subject=Subject type=ar(1) residual;",
       {1531.1927713753, {0.8441558055, 3588.3495779580}, {}, {298.8245443024}, {10.7313581367}, 1e-5, 1e-8}},
      // The counts as a normal response. GROUP=: a variance and an AR(1)
      // per level of g (a dense REML optimum computed in R: no nlme
      // correlation structure varies by group).
      {"group", "counts_grouped",
       "class s g; model y = x / solution; random _residual_ / subject=s group=g type=ar(1);",
       {293.6197594571, {6.3743781010, 0.3407026147, 12.3829859039, 0.2479345864}, {}, {1.10028037425, 1.87357505865},
        {0.822092727846, 0.619826053577}, 1e-5, 1e-6}},
      // The R-side subject nested in the G-side one: its rows are runs of
      // the subject g's rows (the variance of g is at its bound 0, so gls
      // with corAR1(form = ~1 | s) is the reference).
      {"nested", "counts_grouped",
       "class s g; model y = x / solution; random intercept / subject=g; random _residual_ / subject=s(g) type=ar(1);",
       {297.2410012177, {0, 0.265290618082, 9.310450882936}, {}, {0.937139319326, 2.140335585140},
        {0.859231501938, 0.662221541268}, 1e-5, 1e-6}},
      // VC: the residual variance is the only covariance parameter and the
      // fit is least squares (lm).
      {"vc", "counts", "class s; model y = x / solution; random _residual_ / subject=s type=vc;",
       {301.2960598180, {9.3593105815}, {}, {0.708002464882, 2.426368639973}, {0.872773255549, 0.719312373961}, 1e-7,
        1e-7}},
  };
  const std::string dir = countsDirectory();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    const std::string program =
        std::string("proc tarnvel data=") + c.data + " nothreads; " + c.statements + " nloptions gconv=1e-12; run;";
    const bool fixture = std::string(c.data).rfind("counts", 0) == 0;
    const Document doc = fixture ? tarnvelfit::runProgramOn(dir, std::string("rside_") + c.name, program, &status)
                                 : tarnvelfit::runProgram(std::string("rside_") + c.name, program, &status);
    check(doc, status, c.expected);
  }
}

// Poisson models: pseudo-likelihood (RSPL) with a random intercept beside an
// AR(1) R-side structure, and with a CS R-side structure alone (marginal
// linearization, gls on the pseudo-data). The residual is the pseudo-data's
// overdispersion scale.
TEST(TarnvelRSideModels, PoissonPseudoLikelihoodGivesNlmeOnThePseudoData) {
  const std::string dir = countsDirectory();
  const std::string model = "class s t; model y = x / dist=poisson solution; ";
  const Expected interceptAr1{144.451097196468,
                              {0.114227641587, 0.241832959754, 1.754949775655},
                              {},
                              {0.318648479853, 0.703693642704},
                              {std::sqrt(0.0789814420557), std::sqrt(0.0318607479223)},
                              1e-5,
                              1e-6};
  const struct {
    const char* name;
    const char* data;
    const char* random;
    Expected expected;
  } cases[] = {
      {"pois_ar1", "counts", "random intercept / subject=s; random _residual_ / subject=s type=ar(1);", interceptAr1},
      // The rows out of time order, placed by the levels of t.
      {"pois_ar1_levels", "counts_shuffled", "random intercept / subject=s; random t / subject=s type=ar(1) residual;",
       interceptAr1},
      {"pois_cs", "counts", "random _residual_ / subject=s type=cs;",
       {149.4440009347,
        {0.5052370323, 1.7644757106},
        {},
        {0.282947729779, 0.770312066232},
        {std::sqrt(0.1011641697857), std::sqrt(0.0404096533774)},
        2e-5,
        1e-6}},
      // VC: the overdispersion scale alone, quasi-likelihood's (glm with the
      // quasipoisson family: the Pearson statistic over n - p); the
      // objective is the weighted lm's REML criterion on the pseudo-data.
      {"pois_vc", "counts", "random _residual_ / subject=s type=vc;",
       {153.54497729782, {2.231883091005}, {}, {0.250200556895, 0.797654855563}, {0.298637799889, 0.214629658757},
        1e-7, 1e-7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    const Document doc = tarnvelfit::runProgramOn(
        dir, std::string("rside_") + c.name,
        std::string("proc tarnvel data=") + c.data + " nothreads; " + model + c.random + " nloptions gconv=1e-12; run;",
        &status);
    check(doc, status, c.expected);
  }
}

// EMPIRICAL=CLASSICAL of the Poisson CS fit: the sandwich over the subjects
// (X'V^-1 X)^-1 (sum X_i'V_i^-1 r_i r_i'V_i^-1 X_i) (X'V^-1 X)^-1 on the
// final pseudo-data, formed in R at the reference fit.
// An R-side VC statement without SUBJECT= is the model's own residual: the
// normal fit equals the fit without the statement (least squares, the
// residual variance lm's 9.3593105815 as the Scale row, no CovParms).
TEST(TarnvelRSideModels, ResidualVcWithoutSubjectIsTheModelWithoutIt) {
  const std::string dir = countsDirectory();
  const char* program = "proc tarnvel data=counts nothreads; class s; model y = x / solution; %s run;";
  auto run = [&](const char* name, const char* statement) {
    char text[256];
    std::snprintf(text, sizeof text, program, statement);
    int status = -1;
    Document doc = tarnvelfit::runProgramOn(dir, name, text, &status);
    EXPECT_EQ(status, 0) << name;
    return doc;
  };
  const Document with = run("rside_vc_nosubject", "random _residual_ / type=vc;"), without = run("rside_vc_none", "");
  EXPECT_EQ(with.findTable("CovParms"), nullptr);
  const OutputTable* pe = with.findTable("ParameterEstimates");
  const OutputTable* pe0 = without.findTable("ParameterEstimates");
  const OutputTable* fs = with.findTable("FitStatistics");
  const OutputTable* fs0 = without.findTable("FitStatistics");
  ASSERT_TRUE(pe && pe0 && fs && fs0);
  ASSERT_EQ(pe->rows.size(), 3u);
  ASSERT_EQ(pe0->rows.size(), 3u);
  near(cell(pe, 2, "Estimate"), 9.3593105815, 1e-8, "scale");
  for (size_t r = 0; r < 3; r++)
    for (const char* column : {"Estimate", "StdErr"}) near(cell(pe, r, column), cell(pe0, r, column), 1e-9, column);
  near(cell(fs, 0, "Value"), cell(fs0, 0, "Value"), 1e-9, "objective");
}

TEST(TarnvelRSideModels, EmpiricalCovarianceIsTheSandwichOverTheSubjects) {
  const std::string dir = countsDirectory();
  const Document doc = tarnvelfit::runProgramOn(
      dir, "rside_empirical",
      "proc tarnvel data=counts nothreads empirical=classical; class s; model y = x / dist=poisson solution; "
      "random _residual_ / subject=s type=cs; nloptions gconv=1e-12; run;");
  const OutputTable* pe = doc.findTable("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  ASSERT_EQ(pe->rows.size(), 2u);
  near(cell(pe, 0, "StdErr"), 0.3196866729, 1e-5, "intercept");
  near(cell(pe, 1, "StdErr"), 0.2425771288, 1e-5, "x");
}

// The random-effect solutions of the intercept + AR(1) fit: lme's ranef,
// and the prediction standard error from the inverse of the mixed-model
// equations with R's AR(1) blocks, formed densely in R at lme's optimum
// (the fit's variances lie 2e-6 from lme's).
TEST(TarnvelRSideModels, RandomEffectSolutionsUseTheRSideStructure) {
  const Document doc = tarnvelfit::runProgram(
      "rside_solutionr", "proc tarnvel data=sleepstudy nothreads; class Subject; model Reaction = Days; "
                         "random intercept / subject=Subject solution; "
                         "random _residual_ / subject=Subject type=ar(1); nloptions gconv=1e-12; run;");
  const OutputTable* sr = doc.findTable("SolutionR");
  ASSERT_NE(sr, nullptr);
  ASSERT_EQ(sr->rows.size(), 18u);
  const struct {
    size_t row;
    double estimate;
  } want[] = {{0, 31.2713408413}, {1, -54.2226254743}, {17, 11.8563149947}};
  for (const auto& w : want) {
    near(cell(sr, w.row, "Estimate"), w.estimate, 5e-6, "estimate " + std::to_string(w.row));
    near(cell(sr, w.row, "StdErrPred"), 19.1633455, 5e-6, "stderr " + std::to_string(w.row));
  }
}

// BY groups: each group's fit of the R-side model is the fit of its data
// alone (the row positions and the work areas are the group's own).
TEST(TarnvelRSideModels, ByGroupsFitAsTheirDataAlone) {
  const std::string dir = countsDirectory();
  const std::string statements =
      "class s; model y = x / dist=poisson solution; random intercept / subject=s; "
      "random _residual_ / subject=s type=ar(1); run;";
  const Document by =
      tarnvelfit::runProgramOn(dir, "rside_by", "proc tarnvel data=counts_by nothreads; by g; " + statements);
  for (int g = 0; g < 2; g++) {
    SCOPED_TRACE(g);
    const Document alone = tarnvelfit::runProgramOn(
        dir, "rside_g" + std::to_string(g), "proc tarnvel data=counts_g" + std::to_string(g) + " nothreads; " + statements);
    for (const char* name : {"CovParms", "ParameterEstimates", "FitStatistics"}) {
      SCOPED_TRACE(name);
      const OutputTable* a = by.findTable(name, g);
      const OutputTable* b = alone.findTable(name);
      ASSERT_TRUE(a && b);
      ASSERT_EQ(a->rows.size(), b->rows.size());
      const char* column = std::string(name) == "FitStatistics" ? "Value" : "Estimate";
      for (size_t k = 0; k < a->rows.size(); k++) {
        const double x = cell(a, k, column), y = cell(b, k, column);
        EXPECT_NEAR(x, y, 1e-10 * std::max(1.0, std::fabs(y))) << k;
      }
    }
  }
}

// AsyCov of the intercept + AR(1) fit: by default twice the inverse of the
// observed Hessian of the REML criterion (numDeriv at lme's optimum), with
// EXPHESSIAN the inverse of the expected information 1/2 tr(P V_j P V_k)
// formed densely in R at the same point. The two differ by 2 to 6 per cent.
TEST(TarnvelRSideModels, AsyCovUsesTheExpectedInformationUnderExpHessian) {
  const double observed[3][3] = {{306349.250593, -18.4748811062, -74953.356608},
                                 {-18.4748811062, 0.0085328421, 30.632131},
                                 {-74953.356608, 30.632131, 134894.172126}};
  const double expected[3][3] = {{311497.09196430, -19.066165464487, -77449.7084773},
                                 {-19.066165464487, 0.008051597826, 29.0623192},
                                 {-77449.7084773, 29.0623192, 129828.3031242}};
  const struct {
    const char* option;
    const double (*want)[3];
  } cases[] = {{"", observed}, {" exphessian", expected}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const Document doc = tarnvelfit::runProgram(
        std::string("rside_asycov") + (c.option[0] ? "_expected" : ""),
        std::string("proc tarnvel data=sleepstudy nothreads asycov") + c.option +
            "; class Subject; model Reaction = Days; random intercept / subject=Subject; "
            "random _residual_ / subject=Subject type=ar(1); nloptions gconv=1e-12; run;");
    const OutputTable* asy = doc.findTable("AsyCov");
    ASSERT_NE(asy, nullptr);
    ASSERT_EQ(asy->rows.size(), 3u);
    for (size_t i = 0; i < 3; i++)
      for (size_t j = 0; j < 3; j++)
        near(cell(asy, i, ("CovP" + std::to_string(j + 1)).c_str()), c.want[i][j], 1e-4,
             std::to_string(i) + "," + std::to_string(j));
  }
}

// The Laplace and quadrature methods integrate over G-side effects only:
// every R-side statement, structured or the plain residual, is refused
// before the data are read, naming the method.
TEST(TarnvelRSideModels, LaplaceAndQuadratureRefuseRSideStatements) {
  const struct {
    const char* method;
    const char* label;
    const char* statement;
  } cases[] = {
      {"laplace", "LAPLACE", "random _residual_ / subject=Subject type=ar(1);"},
      {"quad", "QUAD", "random _residual_ / subject=Subject type=ar(1);"},
      {"laplace", "LAPLACE", "random _residual_;"},
      {"quad(qpoints=3)", "QUAD", "random Days / residual subject=Subject;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.statement);
    int status = -1;
    std::string log;
    const Document doc = tarnvelfit::runProgramIn(
        "rside_marginal_refused",
        std::string("proc tarnvel data=sleepstudy method=") + c.method +
            "; class Subject; model Reaction = Days; random intercept / subject=Subject; " + c.statement + " run;",
        qortest::sharedPath("data"), &status, &log);
    EXPECT_EQ(status, 2);
    EXPECT_NE(log.find(std::string("R-side random effects are not available with METHOD=") + c.label + "."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("return code 3000"), std::string::npos) << log;
    EXPECT_EQ(doc.findTable("ParameterEstimates"), nullptr);
  }
}

}  // namespace

}  // namespace tarnvel_fit_rside_glmm_test
