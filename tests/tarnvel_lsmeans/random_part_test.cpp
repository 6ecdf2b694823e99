// CONTRAST and ESTIMATE rows with random-effect coefficients: the
// predictions of a linear mixed model against the inverse of the mixed-model
// equations formed here from the reference covariance parameters, those of
// a Laplace fit against the reference's conditional predictions, the
// layouts with and without a subject effect, and the statements refused
// with their messages.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fit_program.h"
#include "fixture_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_lsmeans_random_part_test {

namespace {

using nlohmann::json;
using qor::host::Document;
using qor::host::OutputTable;
using tarnvellsm::cell;
using tarnvellsm::countInLog;

const json& tables() {
  static const json all =
      json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-output/tables.json")));
  return all;
}

// The sleepstudy model's mixed-model equations at the reference G and
// residual variance: the solution (b0, b1, then intercept and slope of each
// subject in level order) and the inverse C of the coefficient matrix.
struct Mme {
  std::vector<double> solution, C;
  size_t n = 0;
  double quad(const std::vector<double>& l, const std::vector<double>& m) const {
    double v = 0;
    for (size_t i = 0; i < n; i++)
      for (size_t j = 0; j < n; j++) v += l[i] * C[i * n + j] * m[j];
    return v;
  }
  double dot(const std::vector<double>& l) const {
    double v = 0;
    for (size_t i = 0; i < n; i++) v += l[i] * solution[i];
    return v;
  }
};

// The inverse of the n x n matrix A (by rows) by Gauss-Jordan elimination.
std::vector<double> inverted(std::vector<double> A, size_t n) {
  std::vector<double> C(n * n, 0.0);
  for (size_t i = 0; i < n; i++) C[i * n + i] = 1;
  for (size_t c = 0; c < n; c++) {
    size_t piv = c;
    for (size_t r = c + 1; r < n; r++)
      if (std::fabs(A[r * n + c]) > std::fabs(A[piv * n + c])) piv = r;
    for (size_t j = 0; j < n; j++) {
      std::swap(A[c * n + j], A[piv * n + j]);
      std::swap(C[c * n + j], C[piv * n + j]);
    }
    const double d = A[c * n + c];
    for (size_t j = 0; j < n; j++) {
      A[c * n + j] /= d;
      C[c * n + j] /= d;
    }
    for (size_t r = 0; r < n; r++) {
      if (r == c || A[r * n + c] == 0) continue;
      const double f = A[r * n + c];
      for (size_t j = 0; j < n; j++) {
        A[r * n + j] -= f * A[c * n + j];
        C[r * n + j] -= f * C[c * n + j];
      }
    }
  }
  return C;
}

// The equations at G = [g11 g21; g21 g22] and residual variance s2.
Mme mmeAt(double g11, double g21, double g22, double s2);

Mme sleepstudyMme() {
  const json& cp = tables()["sleepstudy_un"]["covparms"];
  double g11 = 0, g21 = 0, g22 = 0, s2 = 0;
  for (const json& r : cp) {
    const std::string name = r["covparm"].get<std::string>();
    const double v = r["estimate"].get<double>();
    if (name == "UN(1,1)") g11 = v;
    else if (name == "UN(2,1)") g21 = v;
    else if (name == "UN(2,2)") g22 = v;
    else s2 = v;
  }
  return mmeAt(g11, g21, g22, s2);
}

Mme mmeAt(double g11, double g21, double g22, double s2) {
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/sleepstudy.csv"));
  std::map<std::string, size_t> subject;
  for (size_t i = 1; i < rows.size(); i++)
    if (rows[i].size() == 3) subject.emplace(rows[i][2], 0);
  size_t k = 0;
  for (auto& e : subject) e.second = k++;
  Mme m;
  m.n = 2 + 2 * subject.size();
  const size_t n = m.n;
  std::vector<double> A(n * n, 0.0), rhs(n, 0.0);
  for (size_t i = 1; i < rows.size(); i++) {
    if (rows[i].size() != 3) continue;
    const double y = std::stod(rows[i][0]), d = std::stod(rows[i][1]);
    const size_t u = 2 + 2 * subject[rows[i][2]];
    std::vector<std::pair<size_t, double>> x = {{0, 1}, {1, d}, {u, 1}, {u + 1, d}};
    for (auto& a : x) {
      rhs[a.first] += a.second * y / s2;
      for (auto& b : x) A[a.first * n + b.first] += a.second * b.second / s2;
    }
  }
  // G^-1 of each subject's 2 x 2 block.
  const double det = g11 * g22 - g21 * g21;
  for (size_t s = 0; s < subject.size(); s++) {
    const size_t u = 2 + 2 * s;
    A[u * n + u] += g22 / det;
    A[(u + 1) * n + u + 1] += g11 / det;
    A[u * n + u + 1] -= g21 / det;
    A[(u + 1) * n + u] -= g21 / det;
  }
  m.C = inverted(A, n);
  m.solution.assign(n, 0.0);
  for (size_t i = 0; i < n; i++)
    for (size_t j = 0; j < n; j++) m.solution[i] += m.C[i * n + j] * rhs[j];
  return m;
}

void rel(double got, double want, double tol, const std::string& what) {
  EXPECT_NEAR(got, want, tol * std::fabs(want) + 1e-9) << what;
}

TEST(TarnvelRandomPart, SleepstudyPredictionsEqualTheInverseOfTheMixedModelEquations) {
  const Mme m = sleepstudyMme();
  const size_t n = m.n, subjects = (n - 2) / 2;
  int status = -1;
  const Document d = tarnvelfit::runProgramIn(
      "random_part_sleepstudy",
      "proc tarnvel data=sleepstudy nothreads; class Subject; model Reaction = Days;"
      "random intercept Days / subject=Subject type=un solution;"
      "estimate 'subj 308 day 5' intercept 1 days 5 | intercept 1 days 5 / subject 1 cl;"
      "estimate 'half of it' intercept 1 days 5 | intercept 1 days 5 / subject 1 divisor=2;"
      "estimate '308 - 309' | intercept 1 / subject 1 -1;"
      "estimate 'average subject' intercept 1 | intercept 1;"
      "contrast 'subj 308' intercept 1 | intercept 1, days 1 | days 1 / subject 1;"
      "run;",
      qortest::sharedPath("data"), &status);
  EXPECT_EQ(status, 0);
  const OutputTable* e = d.findTable("Estimates");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->rows.size(), 4u);
  auto row = [&](std::initializer_list<std::pair<size_t, double>> cells) {
    std::vector<double> l(n, 0.0);
    for (auto& c : cells) l[c.first] = c.second;
    return l;
  };
  std::vector<double> mean(n, 0.0);
  mean[0] = 1;
  for (size_t s = 0; s < subjects; s++) mean[2 + 2 * s] = 1.0 / (double)subjects;
  const std::vector<std::vector<double>> want = {row({{0, 1}, {1, 5}, {2, 1}, {3, 5}}),
                                                 row({{0, 0.5}, {1, 2.5}, {2, 0.5}, {3, 2.5}}),
                                                 row({{2, 1}, {4, -1}}), mean};
  for (size_t i = 0; i < want.size(); i++) {
    const std::string at = "row " + std::to_string(i);
    rel(cell(e, i, "Estimate"), m.dot(want[i]), 1e-5, at);
    rel(cell(e, i, "StdErr"), std::sqrt(m.quad(want[i], want[i])), 1e-4, at + " StdErr");
  }
  // The first row is the reference's conditional prediction of 308 at day 5.
  const auto out = qortest::readCsvRows(qortest::sharedPath("reference/tarnvel-output/output_sleepstudy_un.csv"));
  rel(cell(e, 0, "Estimate"), std::stod(out[6][4]), 1e-6, "Pred");
  rel(cell(e, 0, "StdErr"), std::stod(out[6][6]), 1e-4, "StdErr");
  EXPECT_NEAR(cell(e, 0, "Lower"), cell(e, 0, "Estimate") - cell(e, 0, "StdErr") * 2.10981557783332, 1e-6);

  // A row naming no fixed effect takes the residual df, as the solutions do.
  const OutputTable* sr = d.findTable("SolutionR");
  ASSERT_NE(sr, nullptr);
  EXPECT_EQ(cell(e, 2, "DF"), cell(sr, 0, "DF"));
  EXPECT_GT(cell(e, 2, "DF"), 17);

  // The two-row contrast: F = (L t)'(L C L')^-1 (L t) / 2.
  const OutputTable* c = d.findTable("Contrasts");
  ASSERT_NE(c, nullptr);
  const std::vector<double> a = row({{0, 1}, {2, 1}}), b = row({{1, 1}, {3, 1}});
  const double ea = m.dot(a), eb = m.dot(b), vaa = m.quad(a, a), vab = m.quad(a, b), vbb = m.quad(b, b);
  const double det = vaa * vbb - vab * vab;
  const double F = (ea * ea * vbb - 2 * ea * eb * vab + eb * eb * vaa) / det / 2;
  EXPECT_EQ(cell(c, 0, "NumDF"), 2);
  rel(cell(c, 0, "FValue"), F, 1e-4, "contrast F");
}

TEST(TarnvelRandomPart, LaplacePredictionsEqualTheReferenceInEitherLayout) {
  // Herd 1 in period 1 and herd 2 in period 3: the reference's conditional
  // predictions with the cross term of b and the herd's mode.
  const auto out = qortest::readCsvRows(qortest::sharedPath("reference/tarnvel-output/output_cbpp_laplace.csv"));
  std::vector<std::string> h1p1, h2p3;
  for (const auto& r : out) {
    if (r.size() > 10 && r[1] == "1" && r[2] == "1") h1p1 = r;
    if (r.size() > 10 && r[1] == "2" && r[2] == "3") h2p3 = r;
  }
  ASSERT_FALSE(h1p1.empty());
  ASSERT_FALSE(h2p3.empty());
  // By subject, and as one subject with the herd levels as random effects.
  const std::string head =
      "proc tarnvel data=cbpp method=laplace nothreads; class herd period;"
      "model incidence/size = period / dist=binomial link=logit ddfm=none;";
  for (const std::string layout : {"subject", "levels"}) {
    const bool bySubject = layout == "subject";
    const std::string program =
        head + (bySubject ? "random intercept / subject=herd;"
                            "estimate 'h1 p1' intercept 1 period 1 0 0 0 | intercept 1 / subject 1 ilink cl;"
                            "estimate 'h2 p3' intercept 1 period 0 0 1 0 | intercept 1 / subject 0 1 ilink;"
                          : "random herd;"
                            "estimate 'h1 p1' intercept 1 period 1 0 0 0 | herd 1 / ilink cl;"
                            "estimate 'h2 p3' intercept 1 period 0 0 1 0 | herd 0 1 / ilink;") +
        "run;";
    const Document d = tarnvelfit::runProgramIn("random_part_cbpp_" + layout, program, qortest::sharedPath("data"));
    const OutputTable* e = d.findTable("Estimates");
    ASSERT_NE(e, nullptr) << layout;
    ASSERT_EQ(e->rows.size(), 2u) << layout;
    size_t i = 0;
    for (const auto* r : {&h1p1, &h2p3}) {
      const std::string at = layout + " row " + std::to_string(i);
      EXPECT_NEAR(cell(e, i, "Estimate"), std::stod((*r)[6]), 1e-4) << at;
      rel(cell(e, i, "StdErr"), std::stod((*r)[10]), 1e-4, at + " StdErr");
      EXPECT_NEAR(cell(e, i, "Mu"), std::stod((*r)[8]), 1e-5) << at;
      rel(cell(e, i, "StdErrMu"), std::stod((*r)[12]), 1e-4, at + " StdErrMu");
      i++;
    }
    // Limits on the mean scale only for the statement that asks for them.
    EXPECT_FALSE(std::isnan(cell(e, 0, "LowerMu"))) << layout;
    EXPECT_TRUE(std::isnan(cell(e, 1, "LowerMu"))) << layout;
    EXPECT_TRUE(std::isnan(cell(e, 1, "UpperMu"))) << layout;
  }
}

TEST(TarnvelRandomPart, RefusedStatementsAreSkippedWithTheirMessages) {
  int status = -1;
  std::string log;
  const Document d = tarnvelfit::runProgramIn(
      "random_part_refused",
      "proc tarnvel data=cbpp method=laplace nothreads; class herd period;"
      "model incidence/size = period / dist=binomial link=logit ddfm=none; random herd;"
      "estimate 'not G-side' intercept 1 | period 1;"
      "contrast 'not G-side' intercept 1 | period 1;"
      "estimate 'no subject effect' intercept 1 | herd 1 / subject 1;"
      "estimate 'zero divisor' intercept 1 / divisor=0;"
      "estimate 'kept' intercept 1 | herd 1 / e;"
      "estimate 'tiny' period 1 -1 0.000000001 / e;"
      "run;",
      qortest::sharedPath("data"), &status, &log);
  EXPECT_EQ(status, 1);  // warnings
  EXPECT_EQ(countInLog(log, "The step ended with return code 4."), 1);
  EXPECT_EQ(countInLog(log, "The random-effect part of an ESTIMATE statement names no G-side random effect"), 1);
  EXPECT_EQ(countInLog(log, "The random-effect part of a CONTRAST statement names no G-side random effect"), 1);
  EXPECT_EQ(countInLog(log, "SUBJECT values need a single SUBJECT= effect"), 1);
  EXPECT_EQ(countInLog(log, "A divisor of an ESTIMATE statement is zero or too small"), 1);
  const OutputTable* e = d.findTable("Estimates");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->rows.size(), 2u);
  EXPECT_EQ(tarnvellsm::text(e, 0, "Label"), "kept");
  EXPECT_EQ(tarnvellsm::text(e, 1, "Label"), "tiny");
  // The Coef tables are numbered in statement order; the second shows a
  // coefficient of 1e-9 as 0.
  ASSERT_NE(d.findTable("Coef", 0), nullptr);
  EXPECT_EQ(cell(d.findTable("Coef", 0), 0, "LMatrix"), 1);
  const OutputTable* coef = d.findTable("Coef", 1);
  ASSERT_NE(coef, nullptr);
  EXPECT_EQ(cell(coef, 0, "LMatrix"), 2);
  EXPECT_EQ(cell(coef, 1, "Row1"), 1.0);   // period 1
  EXPECT_EQ(cell(coef, 2, "Row1"), -1.0);  // period 2
  EXPECT_EQ(cell(coef, 3, "Row1"), 0.0);   // period 3: 1e-9
  // The only contrast was skipped: no Contrasts table without rows.
  EXPECT_EQ(d.findTable("Contrasts"), nullptr);
}

// Two BY groups of different subject counts: each group's solutions, their
// prediction standard errors and an ESTIMATE with a random part equal a run
// on that group's rows alone (the second group once wrote its variances
// into the first group's released arrays).
TEST(TarnvelRandomPart, EachByGroupPredictsFromItsOwnArrays) {
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/sleepstudy.csv"));
  std::string all = "g,Reaction,Days,Subject\n", second = "g,Reaction,Days,Subject\n";
  std::map<std::string, int> order;
  for (size_t i = 1; i < rows.size(); i++)
    if (rows[i].size() == 3) order.emplace(rows[i][2], (int)order.size());
  for (size_t i = 1; i < rows.size(); i++) {
    if (rows[i].size() != 3) continue;
    const bool first = order[rows[i][2]] < 4;
    const std::string line = std::string(first ? "a," : "b,") + rows[i][0] + "," + rows[i][1] + "," + rows[i][2] + "\n";
    all += line;
    if (!first) second += line;
  }
  const std::string model =
      "class Subject; model Reaction = Days; random intercept Days / subject=Subject type=un solution;"
      "estimate 'first subject day 3' intercept 1 days 3 | intercept 1 days 3 / subject 1; run;";
  const auto both = tarnvellsm::runOnData("random_part_by", "proc tarnvel data=ss nothreads; by g; " + model, "ss", all);
  const auto alone = tarnvellsm::runOnData("random_part_alone", "proc tarnvel data=ss nothreads; " + model, "ss", second);
  const OutputTable* s2 = both.doc.findTable("SolutionR", 1);
  const OutputTable* s1 = alone.doc.findTable("SolutionR");
  ASSERT_NE(s2, nullptr);
  ASSERT_NE(s1, nullptr);
  ASSERT_EQ(s2->rows.size(), s1->rows.size());
  for (size_t i = 0; i < s1->rows.size(); i++) {
    EXPECT_NEAR(cell(s2, i, "Estimate"), cell(s1, i, "Estimate"), 1e-6) << i;
    EXPECT_NEAR(cell(s2, i, "StdErrPred"), cell(s1, i, "StdErrPred"), 1e-6) << i;
  }
  const OutputTable* e2 = both.doc.findTable("Estimates", 1);
  const OutputTable* e1 = alone.doc.findTable("Estimates");
  ASSERT_NE(e2, nullptr);
  ASSERT_NE(e1, nullptr);
  EXPECT_NEAR(cell(e2, 0, "Estimate"), cell(e1, 0, "Estimate"), 1e-6);
  EXPECT_NEAR(cell(e2, 0, "StdErr"), cell(e1, 0, "StdErr"), 1e-6);
}

// A random intercept with a GROUP= effect: SUBJECT and GROUP values pick
// and weigh the solutions by subject and group level, and without values a
// coefficient is spread evenly; each estimate is the combination of the
// SolutionR rows it names (one of them with its prediction standard error).
TEST(TarnvelRandomPart, GroupValuesWeighTheGroupLevelsOfEachSubject) {
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/sleepstudy.csv"));
  std::map<std::string, int> order;
  for (size_t i = 1; i < rows.size(); i++)
    if (rows[i].size() == 3) order.emplace(rows[i][2], (int)order.size());
  std::string csv = "g,Reaction,Days,Subject\n";
  for (size_t i = 1; i < rows.size(); i++)
    if (rows[i].size() == 3)
      csv += std::string(order[rows[i][2]] < 9 ? "a," : "b,") + rows[i][0] + "," + rows[i][1] + "," + rows[i][2] + "\n";
  const auto run = tarnvellsm::runOnData(
      "random_part_group",
      "proc tarnvel data=ssg nothreads; class Subject g; model Reaction = Days;"
      "random intercept / subject=Subject group=g solution;"
      "estimate 'first subject, group a' | intercept 1 / subject 1 group 1 e;"
      "estimate 'first subject' | intercept 1 / subject 1;"
      "estimate 'group b' | intercept 1 / group 0 1;"
      "estimate 'every subject and group' | intercept 1; run;",
      "ssg", csv);
  const OutputTable* sr = run.doc.findTable("SolutionR");
  const OutputTable* e = run.doc.findTable("Estimates");
  ASSERT_NE(sr, nullptr);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(sr->rows.size(), 36u);  // subject after subject, group a then b
  ASSERT_EQ(e->rows.size(), 4u);
  double groupB = 0, all = 0;
  for (size_t i = 0; i < 36; i++) {
    all += cell(sr, i, "Estimate");
    if (i % 2 == 1) groupB += cell(sr, i, "Estimate");
  }
  EXPECT_NEAR(cell(e, 0, "Estimate"), cell(sr, 0, "Estimate"), 1e-9);
  EXPECT_NEAR(cell(e, 0, "StdErr"), cell(sr, 0, "StdErrPred"), 1e-9);
  EXPECT_NEAR(cell(e, 1, "Estimate"), (cell(sr, 0, "Estimate") + cell(sr, 1, "Estimate")) / 2, 1e-9);
  EXPECT_NEAR(cell(e, 2, "Estimate"), groupB / 18, 1e-9);
  EXPECT_NEAR(cell(e, 3, "Estimate"), all / 36, 1e-9);
  // Its Coef table: the fixed rows, then one row per solution in their
  // order, with subject and group; the one coefficient at (308, a).
  const OutputTable* coef = run.doc.findTable("Coef");
  ASSERT_NE(coef, nullptr);
  ASSERT_EQ(coef->rows.size(), 2u + 36u);
  for (size_t i = 0; i < coef->rows.size(); i++) EXPECT_EQ(cell(coef, i, "Row1"), i == 2 ? 1.0 : 0.0) << i;
  EXPECT_EQ(tarnvellsm::text(coef, 2, "Subject"), tarnvellsm::text(sr, 0, "Subject"));
  EXPECT_EQ(tarnvellsm::text(coef, 2, "Group"), "a");
  EXPECT_EQ(tarnvellsm::text(coef, 5, "Subject"), tarnvellsm::text(sr, 3, "Subject"));
  EXPECT_EQ(tarnvellsm::text(coef, 5, "Group"), "b");
  EXPECT_EQ(tarnvellsm::text(coef, 2, "Effect"), "Intercept");
}

// A smoother in the random part: the row's coefficients of the smoother's
// effect are the point at which its Z columns are taken, so an ESTIMATE of
// the fit at a data point is the OUTPUT statement's conditional prediction
// there, with its standard error.
TEST(TarnvelRandomPart, SmootherRowsAreTheFitAtTheirPoint) {
  std::string csv = "x,y\n";
  for (int i = 0; i < 60; i++) {
    const double x = 0.1 * i;
    csv += std::to_string(x) + "," + std::to_string(std::sin(x) + 0.3 * std::sin(7.3 * i)) + "\n";
  }
  for (const char* type : {"rsmooth", "pspline"}) {
    SCOPED_TRACE(type);
    const tarnvellsm::Run r = tarnvellsm::runOnData(
        std::string("smoother_part_") + type,
        std::string("proc tarnvel data=smz nothreads; model y = x; random x / type=") + type + ";"
            "estimate 'at 0.7' intercept 1 x 0.7 | x 0.7;"
            "estimate 'at 2.5' intercept 1 x 2.5 | x 2.5;"
            "output out=fitted pred=p stderr=se; run;",
        "smz", csv);
    EXPECT_EQ(countInLog(r.log, "not available"), 0) << r.log;
    const OutputTable* e = r.doc.findTable("Estimates");
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->rows.size(), 2u);
    const auto out = qortest::readCsvRows(r.dir + "/fitted.csv");
    ASSERT_GT(out.size(), 26u);
    const size_t at[] = {8, 26};  // x = 0.7 and 2.5 (the header is row 0)
    for (size_t k = 0; k < 2; k++) {
      rel(cell(e, k, "Estimate"), std::stod(out[at[k]][2]), 1e-8, "pred " + std::to_string(k));
      rel(cell(e, k, "StdErr"), std::stod(out[at[k]][3]), 1e-7, "stderr " + std::to_string(k));
    }
  }
}

// Under DDFM=SATTERTHWAITE a row with a random part has the df of its own
// prediction-error variance v(theta) = l' C(theta) l: 2 v^2 / (g' W g), g
// its gradient in the covariance parameters (central differences of the
// inverse of the mixed-model equations formed here at the fit's parameters)
// and W their asymptotic covariance (the AsyCov table); a joint test
// combines its rows along the eigenvectors of their covariance.
TEST(TarnvelRandomPart, SatterthwaiteDfOfRowsWithARandomPart) {
  int status = -1;
  const Document d = tarnvelfit::runProgramIn(
      "random_part_satterthwaite",
      "proc tarnvel data=sleepstudy nothreads asycov; class Subject; model Reaction = Days / ddfm=satterthwaite;"
      "random intercept Days / subject=Subject type=un;"
      "estimate 'subj 308 day 5' intercept 1 days 5 | intercept 1 days 5 / subject 1;"
      "estimate '308 - 309' | intercept 1 / subject 1 -1;"
      "estimate 'given' | intercept 1 / subject 1 -1 df=9;"
      "contrast '308 - 309' | intercept 1 / subject 1 -1;"
      "contrast 'subj 308' intercept 1 | intercept 1, days 1 | days 1 / subject 1;"
      "run;",
      qortest::sharedPath("data"), &status);
  EXPECT_EQ(status, 0);
  const OutputTable* cp = d.findTable("CovParms");
  const OutputTable* asy = d.findTable("AsyCov");
  const OutputTable* e = d.findTable("Estimates");
  const OutputTable* c = d.findTable("Contrasts");
  ASSERT_TRUE(cp && asy && e && c);
  ASSERT_EQ(cp->rows.size(), 4u);
  ASSERT_EQ(e->rows.size(), 3u);
  ASSERT_EQ(c->rows.size(), 2u);
  double theta[4], W[4][4];
  for (size_t k = 0; k < 4; k++) {
    theta[k] = cell(cp, k, "Estimate");
    for (size_t j = 0; j < 4; j++) W[k][j] = cell(asy, k, "CovP" + std::to_string(j + 1));
  }
  const size_t n = mmeAt(theta[0], theta[1], theta[2], theta[3]).n;
  std::vector<double> first(n, 0.0), second(n, 0.0);
  first[0] = 1, first[1] = 5, first[2] = 1, first[3] = 5;  // subject 308: the first two random columns
  second[2] = 1, second[4] = -1;
  const std::vector<double>* rows[] = {&first, &second};
  auto variance = [&](const double* t, const std::vector<double>& l) {
    return mmeAt(t[0], t[1], t[2], t[3]).quad(l, l);
  };
  // The row's variance and Satterthwaite df.
  auto satterthwaite = [&](const std::vector<double>& l, double* v) {
    *v = variance(theta, l);
    double g[4];
    for (size_t k = 0; k < 4; k++) {
      double up[4], down[4];
      std::copy(theta, theta + 4, up);
      std::copy(theta, theta + 4, down);
      const double h = 1e-4 * std::max(1.0, std::fabs(theta[k]));
      up[k] += h;
      down[k] -= h;
      g[k] = (variance(up, l) - variance(down, l)) / (2 * h);
    }
    double gWg = 0;
    for (size_t k = 0; k < 4; k++)
      for (size_t j = 0; j < 4; j++) gWg += g[k] * W[k][j] * g[j];
    return 2 * *v * *v / gWg;
  };
  for (size_t r = 0; r < 2; r++) {
    const std::vector<double>& l = *rows[r];
    double v = 0;
    const double df = satterthwaite(l, &v);
    const std::string at = "row " + std::to_string(r);
    rel(cell(e, r, "StdErr"), std::sqrt(v), 1e-8, at + " StdErr");
    rel(cell(e, r, "DF"), df, 1e-5, at + " DF");
  }
  // The two-row contrast: the rows along the eigenvectors of their
  // covariance, each with its df nu, give 2 s / (s - 2), s = sum nu / (nu - 2).
  std::vector<double> a(n, 0.0), b(n, 0.0);
  a[0] = a[2] = 1;
  b[1] = b[3] = 1;
  const Mme fitted = mmeAt(theta[0], theta[1], theta[2], theta[3]);
  const double vaa = fitted.quad(a, a), vab = fitted.quad(a, b), vbb = fitted.quad(b, b);
  const double angle = 0.5 * std::atan2(2 * vab, vaa - vbb);
  double sum = 0;
  for (const double phi : {angle, angle + M_PI / 2}) {
    std::vector<double> l(n);
    for (size_t j = 0; j < n; j++) l[j] = std::cos(phi) * a[j] + std::sin(phi) * b[j];
    double v = 0;
    const double nu = satterthwaite(l, &v);
    sum += nu / (nu - 2);
  }
  rel(cell(c, 1, "DenDF"), 2 * sum / (sum - 2), 1e-5, "two-row contrast DenDF");
  // DF= stays; a one-row contrast takes its row's df.
  EXPECT_EQ(cell(e, 2, "DF"), 9);
  EXPECT_NEAR(cell(c, 0, "DenDF"), cell(e, 1, "DF"), 1e-9);
}

// The same without SUBJECT=, Worker and Worker*Machine spanning the same
// columns twice (Z'Z singular): worker 1's prediction on machine A against
// the equations over [1 B C | workers | worker-machine cells].
TEST(TarnvelRandomPart, SatterthwaiteDfWithoutSubjectsOverNestedEffects) {
  int status = -1;
  const Document d = tarnvelfit::runProgramIn(
      "random_part_satterthwaite_nested",
      "proc tarnvel data=machines_unbalanced nothreads asycov; class Worker Machine;"
      "model score = Machine / ddfm=satterthwaite; random Worker Worker*Machine;"
      "estimate 'worker 1 on A' intercept 1 machine 1 0 0 | Worker 1 Worker*Machine 1 0 0; run;",
      qortest::sharedPath("data"), &status);
  EXPECT_EQ(status, 0);
  const OutputTable* cp = d.findTable("CovParms");
  const OutputTable* asy = d.findTable("AsyCov");
  const OutputTable* e = d.findTable("Estimates");
  ASSERT_TRUE(cp && asy && e);
  ASSERT_EQ(cp->rows.size(), 3u);
  double theta[3], W[3][3];
  for (size_t k = 0; k < 3; k++) {
    theta[k] = cell(cp, k, "Estimate");
    for (size_t j = 0; j < 3; j++) W[k][j] = cell(asy, k, "CovP" + std::to_string(j + 1));
  }
  // Design rows: 1, B, C | worker | worker-machine cell.
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/machines_unbalanced.csv"));
  std::map<std::string, size_t> workers, cells;
  for (size_t i = 1; i < rows.size(); i++)
    if (rows[i].size() == 3) workers.emplace(rows[i][0], 0), cells.emplace(rows[i][0] + "|" + rows[i][1], 0);
  size_t k = 0;
  for (auto& w : workers) w.second = 3 + k++;
  for (auto& c : cells) c.second = 3 + k++;
  const size_t n = 3 + k;
  auto variance = [&](const double* t) {
    std::vector<double> A(n * n, 0.0);
    for (size_t i = 1; i < rows.size(); i++) {
      if (rows[i].size() != 3) continue;
      std::vector<size_t> x = {0, workers[rows[i][0]], cells[rows[i][0] + "|" + rows[i][1]]};
      if (rows[i][1] == "B") x.push_back(1);
      if (rows[i][1] == "C") x.push_back(2);
      for (size_t a : x)
        for (size_t b : x) A[a * n + b] += 1 / t[2];
    }
    for (auto& w : workers) A[w.second * (n + 1)] += 1 / t[0];
    for (auto& c : cells) A[c.second * (n + 1)] += 1 / t[1];
    const std::vector<double> C = inverted(A, n);
    const size_t at[] = {0, workers["1"], cells["1|A"]};
    double v = 0;
    for (size_t a : at)
      for (size_t b : at) v += C[a * n + b];
    return v;
  };
  const double v = variance(theta);
  double g[3];
  for (size_t j = 0; j < 3; j++) {
    double up[3], down[3];
    std::copy(theta, theta + 3, up);
    std::copy(theta, theta + 3, down);
    const double h = 1e-5 * std::max(1.0, std::fabs(theta[j]));
    up[j] += h;
    down[j] -= h;
    g[j] = (variance(up) - variance(down)) / (2 * h);
  }
  double gWg = 0;
  for (size_t a = 0; a < 3; a++)
    for (size_t b = 0; b < 3; b++) gWg += g[a] * W[a][b] * g[b];
  rel(cell(e, 0, "StdErr"), std::sqrt(v), 1e-7, "StdErr");
  rel(cell(e, 0, "DF"), 2 * v * v / gWg, 1e-5, "DF");
}

}  // namespace

}  // namespace tarnvel_lsmeans_random_part_test
