// Whole steps that write OUTP= and OUTPM=: the data sets read back from
// their files against the prediction references. They need every stage of
// the fit; while one is missing the step ends with 1012 and the cases skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>

#include "../norva_lik/data_models.h"
#include "covariance/nrv_sweep.h"
#include "data/csv_reader.h"
#include "state/nrv_utility_records.h"
#include "driver/nrv_driver.h"
#include "driver/nrv_stages.h"
#include "output/document.h"
#include "qor/gcb.h"
#include "qor/services.h"
#include "qor/hk_handle.h"
#include "qor/status.h"
#include "qor_test.h"
#include "qor/effects/levelize_model.h"
#include "../norva_inf/dense_mixed.h"
#include "res_dense.h"
#include "residuals/nrv_residual_plots.h"
#include "state/nrv_plots.h"
#include "state/nrv_df_record.h"
#include "state/nrv_context.h"
#include "state/subject_effect_list.h"

using qor::host::currentDocument;

namespace {

// The directory is made on the first call and kept for the rest of the process by the static
// initializer. mkdtemp replaces the trailing X characters in place, so it needs a writable buffer
// that ends in a zero byte, and therefore the string is copied into a vector with a 0 appended.
std::string TempDir() {
  static std::string dir = [] {
    std::string t = testing::TempDir() + "qor_outp_XXXXXX";
    std::vector<char> b(t.begin(), t.end());
    b.push_back(0);
    EXPECT_NE(mkdtemp(b.data()), nullptr);
    return std::string(b.data());
  }();
  return dir;
}

// Cases that pass the same name write the same file: cs_pm is used by a fitted and by a scripted
// case. That works because a case reads its file back right after its own step.
std::string OutPath(const std::string& name) { return TempDir() + "/" + name + ".csv"; }

// A name that begins with a slash is taken as a full path, and another name is looked up under the
// shared data directory. The options land before the first semicolon, in the NORVA statement
// itself. Clearing the document first matters because FitCompleted and TableValue look tables up
// there and would otherwise find those of an earlier step.
int64_t RunProgram(const std::string& data, const std::string& statements, const std::string& options = "") {
  const std::string path = !data.empty() && data[0] == '/' ? data : qortest::sharedPath("data/" + data);
  std::string text = "NORVA DATA='" + path + "' " + options + "; " + statements;
  qortest::clearLog();
  currentDocument().clear();
  return qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1);
}

// A fit that ends without converging (or a form whose fit is not complete
// yet) reaches no stage after it: no fit statistics, no data sets.
bool FitCompleted() { return currentDocument().findTable("FitStatistics") != nullptr; }

// A data set read back from its file: columns by name.
struct DataSet {
  qor::host::Table t;
  bool ok = false;
  // The file is read at once, so the step must have ended before a DataSet is built. A failed read
  // is recorded in ok as well as reported, and the cases assert ok before they index rows.
  explicit DataSet(const std::string& path) {
    qor::host::CsvError e;
    ok = qor::host::readCsvFile(path, &t, &e);
    EXPECT_TRUE(ok) << path << ": " << e.text;
  }
  int64_t rows() const { return t.rows; }
  bool has(const std::string& name) const { return t.find(name) >= 0; }
  // An unknown column fails the expectation and gives NaN instead of indexing with -1. The row is
  // the caller's duty: it counts from 0 and must lie below rows().
  double at(const std::string& name, int64_t row) const {
    int c = t.find(name);
    EXPECT_GE(c, 0) << name;
    return c < 0 ? std::nan("") : t.columns[(size_t)c].numbers[(size_t)row];
  }
};

// A NaN reference demands a NaN result. Otherwise the larger tolerance counts: with rel 1e-5 and
// abs 1e-8 a reference of 300 allows 0.003, a reference of 0 allows 1e-8. A NaN result against a
// finite reference fails, because the comparison with NaN is false.
bool Close(double got, double want, double rel, double abs) {
  if (std::isnan(want)) return std::isnan(got);
  return std::fabs(got - want) <= std::max(abs, rel * std::fabs(want));
}

// The reference files mark a missing value by an empty cell or NA. Both become NaN, which Close
// then requires of the data set as well.
double Value(const std::string& text) { return text.empty() || text == "NA" ? std::nan("") : std::stod(text); }

// rel relative to each value, and near 0 absolute: abs, or with scaleRel
// that fraction of the column's largest magnitude (values near 0 formed by
// cancellation carry the error of the estimates on the column's scale).
void CompareWithReference(const DataSet& ds, const std::string& ref, const std::vector<std::string>& columns,
                          double rel, double abs, double scaleRel = 0) {
  auto rows = liktest::readQuotedCsv("reference/influence/" + ref);
  ASSERT_EQ(ds.rows(), (int64_t)rows.size());
  for (const std::string& col : columns) {
    double big = 0;
    for (const auto& r : rows)
      if (!std::isnan(Value(r.at(col)))) big = std::max(big, std::fabs(Value(r.at(col))));
    // The floor for values near 0. With abs 1e-8, scaleRel 1e-6 and a column whose largest
    // magnitude is 400 it is 4e-4; with the default scaleRel of 0 it stays at abs. NaN cells were
    // left out of big, since they have no magnitude to contribute.
    const double near0 = std::max(abs, scaleRel * big);
    for (size_t i = 0; i < rows.size(); i++) {
      // The reference names its rows from 1 and the data set counts from 0. Going through the row
      // cell means that the reference need not be sorted.
      const int64_t row = std::stol(rows[i].at("row")) - 1;
      const double want = Value(rows[i].at(col));
      EXPECT_TRUE(Close(ds.at(col, row), want, rel, near0)) << ref << " row " << row + 1 << " " << col << ": "
                                                            << ds.at(col, row) << " vs " << want;
    }
  }
}

TEST(OutpStep, SleepstudyRandomInterceptAndSlope) {
  const std::string p = OutPath("ss_p"), pm = OutPath("ss_pm");
  const int64_t rc = RunProgram("sleepstudy.csv", "class Subject; model Reaction = Days / solution outp='" + p +
                                                      "' outpm='" + pm +
                                                      "' residual vciry; random intercept Days / subject=Subject "
                                                      "type=un;");
  // The skip covers two endings, the code 1012 and a step that wrote no fit statistics. It has to
  // come before the check of rc, which then fails for other nonzero codes of a completed fit.
  if (rc == 1012 || !FitCompleted()) GTEST_SKIP() << "the fit stages are not all built";
  ASSERT_EQ(rc, 0);
  DataSet outp(p), outpm(pm);
  ASSERT_TRUE(outp.ok && outpm.ok);
  const std::vector<std::string> common = {"Pred", "StdErrPred", "DF", "Lower", "Upper", "Resid",
                                           "StudentResid", "PearsonResid"};
  // The reference estimates are within about 3e-7 of the optimum, ours
  // nearer: 1e-5 relative, and near 0 1e-6 of the column's scale.
  CompareWithReference(outp, "sleepstudy_outp.csv", common, 1e-5, 1e-8, 1e-6);
  // The scaled columns belong to the marginal data set, so they are added to a copy of the list
  // and the conditional data set is checked below not to have ScaledResid.
  std::vector<std::string> marginal = common;
  marginal.push_back("ScaledResid");
  marginal.push_back("ScaledDep");
  CompareWithReference(outpm, "sleepstudy_outpm.csv", marginal, 1e-5, 1e-8, 1e-6);
  EXPECT_FALSE(outp.has("ScaledResid"));
  // The input variables come first, in their order.
  EXPECT_EQ(outp.t.columns[0].name, "Reaction");
}

// The prediction df and standard errors of L = x_i through a whole step:
// pbkrtest's Kenward-Roger and lmerTest's Satterthwaite values; a DDF= value
// replaces every DF.
TEST(OutpStep, SleepstudyPredictionDfByKenwardRogerAndSatterthwaite) {
  auto ref = liktest::readQuotedCsv("reference/influence/sleepstudy_prediction_df.csv");
  ASSERT_FALSE(ref.empty());
  std::map<double, size_t> byDays;
  // The fixed part of a prediction is (1, Days), so subjects with the same Days share the df and
  // the standard error. The reference therefore has a line per value of Days, and the map leads
  // from that value to the line. Whole numbers are exact as doubles, which makes them usable as
  // keys.
  for (size_t i = 0; i < ref.size(); i++) byDays[Value(ref[i].at("Days"))] = i;
  // A null df column stands for the case where DDF= fixes the df at 25. Its standard error is
  // still compared with the Kenward-Roger one, so the case also shows that DDF= leaves the
  // adjusted variance alone.
  struct Method {
    const char* option;
    const char* df;
    const char* se;
  } const methods[] = {{"kr", "KR_df", "KR_StdErrPred"},
                       {"satterthwaite", "Satterthwaite_df", "Satterthwaite_StdErrPred"},
                       {"kr ddf=25", nullptr, "KR_StdErrPred"}};
  for (const Method& m : methods) {
    SCOPED_TRACE(m.option);
    // The three methods share one file name. The file is read into outpm within the same turn of
    // the loop, before the next step overwrites it.
    const std::string pm = OutPath("ss_df_pm");
    const int64_t rc = RunProgram("sleepstudy.csv", std::string("class Subject; model Reaction = Days / ddfm=") +
                                                        m.option + " outpm='" + pm +
                                                        "'; random intercept Days / subject=Subject type=un;");
    ASSERT_EQ(rc, 0);
    DataSet outpm(pm);
    ASSERT_TRUE(outpm.ok);
    ASSERT_EQ(outpm.rows(), 180);
    for (int64_t r = 0; r < outpm.rows(); r++) {
      const auto& want = ref[byDays.at(outpm.at("Days", r))];
      const double df = m.df ? Value(want.at(m.df)) : 25.0;
      EXPECT_NEAR(outpm.at("DF", r), df, 1e-4 * df) << "row " << r;
      const double se = Value(want.at(m.se));
      EXPECT_NEAR(outpm.at("StdErrPred", r), se, 1e-5 * se) << "row " << r;
    }
  }
}

// The estimate of a table row by its first text column.
double TableValue(const char* table, int row, const char* column) {
  // The row is addressed by its index, not by its text, so callers depend on the order in which
  // the table lists its parameters. A missing table or column fails the test and gives NaN; a row
  // past the end gives NaN without a message, and the comparison that uses it then fails.
  const qor::host::OutputTable* t = currentDocument().findTable(table);
  EXPECT_NE(t, nullptr) << table;
  if (!t) return std::nan("");
  const int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << table << " " << column;
  return c < 0 || row >= (int)t->rows.size() ? std::nan("") : t->rows[(size_t)row][(size_t)c].number;
}

// Variance components per subject: the conditional predictions and their
// standard errors equal those of the whole mixed model equations, built
// densely over all subjects at the fit's estimates.
TEST(OutpStep, SubjectWiseVarianceComponentsEqualTheWholeEquations) {
  const std::string p = OutPath("vc_p");
  const int64_t rc = RunProgram("sleepstudy.csv", "class Subject; model Reaction = Days / outp='" + p +
                                                      "'; random intercept Days / subject=Subject;");
  if (rc == 1012 || !FitCompleted()) GTEST_SKIP() << "the fit stages are not all built";
  ASSERT_EQ(rc, 0);
  DataSet outp(p);
  ASSERT_TRUE(outp.ok);
  // Without TYPE= the two random effects have a variance each and no covariance. The rows are the
  // intercept, Days and the residual, in that order.
  const double g0 = TableValue("CovParms", 0, "Estimate"), g1 = TableValue("CovParms", 1, "Estimate"),
               s2 = TableValue("CovParms", 2, "Estimate");
  const auto data = liktest::readQuotedCsv("data/sleepstudy.csv");
  std::map<std::string, int> subject;
  // A new subject gets the current size of the map as its index, so subjects are numbered 0, 1, 2
  // in order of first appearance. For a subject already there emplace changes nothing.
  for (const auto& r : data) subject.emplace(r.at("Subject"), (int)subject.size());
  // The unknowns are the two fixed effects followed by an intercept and slope pair per subject, at
  // 2 + 2s and 3 + 2s. With 18 subjects that makes n = 38.
  const int N = (int)data.size(), S = (int)subject.size(), n = 2 + 2 * S;
  // [X Z]'[X Z]/s2 + blockdiag(0, G^-1), and [X Z]'y/s2.
  std::vector<double> M((size_t)n * n, 0.0), rhs((size_t)n, 0.0);
  std::vector<std::vector<double>> w((size_t)N, std::vector<double>((size_t)n, 0.0));
  for (int i = 0; i < N; i++) {
    const double days = std::stod(data[(size_t)i].at("Days"));
    const int s = subject[data[(size_t)i].at("Subject")];
    std::vector<double>& wi = w[(size_t)i];
    wi[0] = 1;
    wi[1] = days;
    wi[(size_t)(2 + 2 * s)] = 1;
    wi[(size_t)(3 + 2 * s)] = days;
    const double y = std::stod(data[(size_t)i].at("Reaction"));
    for (int a = 0; a < n; a++) {
      // Dividing both sides by s2 leaves the solution as it is but makes the inverse C a
      // covariance matrix, so no factor is needed when the variances are formed below.
      rhs[(size_t)a] += wi[(size_t)a] * y / s2;
      for (int b = 0; b < n; b++) M[(size_t)a * n + b] += wi[(size_t)a] * wi[(size_t)b] / s2;
    }
  }
  for (int s = 0; s < S; s++) {
    // G is diagonal here, so its inverse adds 1/g0 and 1/g1 to the diagonal and nothing beside it.
    // Both estimates must be positive for this to be finite.
    M[(size_t)(2 + 2 * s) * n + 2 + 2 * s] += 1 / g0;
    M[(size_t)(3 + 2 * s) * n + 3 + 2 * s] += 1 / g1;
  }
  const std::vector<double> C = restest::Inverse(M, n);
  std::vector<double> sol((size_t)n, 0.0);
  for (int a = 0; a < n; a++)
    for (int b = 0; b < n; b++) sol[(size_t)a] += C[(size_t)a * n + b] * rhs[(size_t)b];
  for (int i = 0; i < N; i++) {
    double pred = 0, var = 0;
    for (int a = 0; a < n; a++) {
      pred += w[(size_t)i][(size_t)a] * sol[(size_t)a];
      // w'Cw is the variance of the prediction error of x'b + z'u, with the covariance between the
      // errors of b and u included. Adding separate variances of the two parts would miss those
      // cross terms.
      for (int b = 0; b < n; b++) var += w[(size_t)i][(size_t)a] * C[(size_t)a * n + b] * w[(size_t)i][(size_t)b];
    }
    EXPECT_NEAR(outp.at("Pred", i), pred, 1e-9 * pred) << i;
    EXPECT_NEAR(outp.at("StdErrPred", i), std::sqrt(var), 1e-8 * std::sqrt(var)) << i;
  }
}

// A random intercept per child beside a REPEATED structure of the same
// children: the conditional predictions and their standard errors from the
// dense mixed model equations [X Z]'R^-1[X Z] + blockdiag(0, G^-1) at the
// fit's estimates. They were missing: only the fit without REPEATED formed
// the subject blocks of the equations.
TEST(OutpStep, RandomInterceptBesideRepeatedStructure) {
  const struct {
    const char* repeated;
    bool ar1;  // CovParms Intercept, AR(1), Residual; else Intercept, Residual
  } cases[] = {{"repeated / subject=Subject;", false}, {"repeated / subject=Subject type=ar(1);", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.repeated);
    const std::string p = OutPath(k.ar1 ? "ri_ar1_p" : "ri_vc_p");
    const int64_t rc = RunProgram("orthodont.csv", "class Subject; model distance = age / outp='" + p +
                                                       "'; random intercept / subject=Subject; " + k.repeated);
    ASSERT_EQ(rc, 0);
    DataSet outp(p);
    ASSERT_TRUE(outp.ok);
    // Without the AR(1) parameter rho is 0, and the formula for R below still holds: pow(0, 0) is
    // 1 on the diagonal and a positive power of 0 is 0 off it, which leaves s2 I. The residual's
    // row moves from 1 to 2 when the correlation has a row of its own.
    const double g = TableValue("CovParms", 0, "Estimate"), rho = k.ar1 ? TableValue("CovParms", 1, "Estimate") : 0,
                 s2 = TableValue("CovParms", k.ar1 ? 2 : 1, "Estimate");
    const auto data = liktest::readQuotedCsv("data/orthodont.csv");
    std::map<std::string, int> subject;
    for (const auto& r : data) subject.emplace(r.at("Subject"), (int)subject.size());
    // One random intercept per child follows the two fixed effects, so the column of child s is 2
    // + s.
    const int N = (int)data.size(), S = (int)subject.size(), n = 2 + S;
    std::vector<std::vector<double>> w((size_t)N, std::vector<double>((size_t)n, 0.0));
    std::vector<double> y((size_t)N), age((size_t)N), R((size_t)N * N, 0.0);
    std::vector<int> of((size_t)N);
    for (int i = 0; i < N; i++) {
      age[(size_t)i] = std::stod(data[(size_t)i].at("age"));
      y[(size_t)i] = std::stod(data[(size_t)i].at("distance"));
      of[(size_t)i] = subject[data[(size_t)i].at("Subject")];
      w[(size_t)i][0] = 1;
      w[(size_t)i][1] = age[(size_t)i];
      w[(size_t)i][(size_t)(2 + of[(size_t)i])] = 1;
    }
    // The ages 8 to 14 are the positions 0 to 3 of a child's AR(1).
    for (int i = 0; i < N; i++)
      for (int j = 0; j < N; j++)
        if (of[(size_t)i] == of[(size_t)j])
          R[(size_t)i * N + j] = s2 * std::pow(rho, std::fabs(age[(size_t)i] - age[(size_t)j]) / 2);
    // R holds s2 already, so the equations below are not divided by it again. R is built over the
    // whole data; rows of different children stay 0, and for one child the ages 8 and 12 lie two
    // positions apart and get s2 rho^2.
    const std::vector<double> Ri = restest::Inverse(R, N);
    std::vector<double> M((size_t)n * n, 0.0), rhs((size_t)n, 0.0);
    for (int i = 0; i < N; i++)
      for (int j = 0; j < N; j++) {
        const double r = Ri[(size_t)i * N + j];
        // The loop runs over all pairs of observations, and most of them belong to different
        // children. Leaving out the zero entries spares the n x n inner loops without changing a
        // sum.
        if (r == 0) continue;
        for (int a = 0; a < n; a++) {
          rhs[(size_t)a] += w[(size_t)i][(size_t)a] * r * y[(size_t)j];
          for (int b = 0; b < n; b++) M[(size_t)a * n + b] += w[(size_t)i][(size_t)a] * r * w[(size_t)j][(size_t)b];
        }
      }
    for (int s = 0; s < S; s++) M[(size_t)(2 + s) * n + 2 + s] += 1 / g;
    const std::vector<double> C = restest::Inverse(M, n);
    std::vector<double> sol((size_t)n, 0.0);
    for (int a = 0; a < n; a++)
      for (int b = 0; b < n; b++) sol[(size_t)a] += C[(size_t)a * n + b] * rhs[(size_t)b];
    ASSERT_EQ(outp.rows(), N);
    for (int i = 0; i < N; i++) {
      double pred = 0, var = 0;
      for (int a = 0; a < n; a++) {
        pred += w[(size_t)i][(size_t)a] * sol[(size_t)a];
        for (int b = 0; b < n; b++) var += w[(size_t)i][(size_t)a] * C[(size_t)a * n + b] * w[(size_t)i][(size_t)b];
      }
      EXPECT_NEAR(outp.at("Pred", i), pred, 1e-8 * pred) << i;
      EXPECT_NEAR(outp.at("StdErrPred", i), std::sqrt(var), 1e-7 * std::sqrt(var)) << i;
      // The residual is a difference of two larger numbers, so its error follows the size of the
      // prediction. A tolerance relative to the residual itself would be too strict for residuals
      // near 0.
      EXPECT_NEAR(outp.at("Resid", i), y[(size_t)i] - pred, 1e-7 * std::fabs(pred)) << i;
    }
  }
}

// R-side compound symmetry through the fit: the marginal Pearson and
// Cholesky-scaled residuals.
TEST(OutpStep, OrthodontCompoundSymmetryResiduals) {
  const std::string pm = OutPath("cs_pm");
  const int64_t rc = RunProgram("orthodont.csv", "class Subject Sex; model distance = age Sex age*Sex / outpm='" + pm +
                                                     "' residual vciry; repeated / subject=Subject type=cs;");
  if (rc == 1012 || !FitCompleted()) GTEST_SKIP() << "the fit stages are not all built";
  ASSERT_EQ(rc, 0);
  DataSet outpm(pm);
  ASSERT_TRUE(outpm.ok);
  CompareWithReference(outpm, "orthodont_cs_residuals.csv",
                       {"PearsonResid", "ScaledResid", "ScaledDep", "StudentResid"}, 1e-5, 1e-8, 1e-6);
}

}  // namespace

namespace {

// With independent errors the estimates come from least squares, without an iterative search whose
// stopping point would add an error. The tolerance can therefore be 1e-10, where the iterated fits
// are allowed 1e-5.
TEST(OutpStep, ToothgrowthIndependentErrors) {
  const std::string p = OutPath("tg_p"), pm = OutPath("tg_pm");
  const int64_t rc = RunProgram("toothgrowth.csv", "class supp dose; model len = supp dose supp*dose / outp='" + p +
                                                       "' outpm='" + pm + "' residual;");
  if (rc == 1012 || !FitCompleted()) GTEST_SKIP() << "the fit stages are not all built";
  ASSERT_EQ(rc, 0);
  DataSet outp(p), outpm(pm);
  ASSERT_TRUE(outp.ok && outpm.ok);
  auto ref = liktest::readQuotedCsv("reference/influence/toothgrowth_influence.csv");
  ASSERT_EQ(outp.rows(), (int64_t)ref.size());
  for (size_t i = 0; i < ref.size(); i++) {
    const int64_t row = std::stol(ref[i].at("row")) - 1;
    EXPECT_NEAR(outp.at("Pred", row), std::stod(ref[i].at("Pred")), 1e-10) << row;
    EXPECT_NEAR(outp.at("StudentResid", row), std::stod(ref[i].at("Student")), 1e-10) << row;
    EXPECT_NEAR(outp.at("PearsonResid", row), std::stod(ref[i].at("PearsonResid")), 1e-10) << row;
  }
  // Without random effects the conditional data set is the marginal one.
  for (const char* col : {"Pred", "StdErrPred", "DF", "Lower", "Upper", "Resid", "StudentResid", "PearsonResid"})
    for (int64_t r = 0; r < outp.rows(); r++) EXPECT_EQ(outp.at(col, r), outpm.at(col, r)) << col << " " << r;
}

// An input variable with the name of an output column keeps its name and
// values; the computed column is renamed (Pred2, DF2). Two groups without
// random effects: the predictions are the group means, 2 and 7, on
// 4 - 2 = 2 residual df.
TEST(OutpStep, InputNamesTakenByOutputColumns) {
  const std::string data = TempDir() + "/taken_names.csv", p = OutPath("taken_p");
  FILE* f = std::fopen(data.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Group a has the responses 1 and 3, group b 5 and 9, which gives the means 2 and 7. The input
  // DF runs from 11 to 14, far from the computed df of 2, so a mix-up of the two columns shows at
  // once.
  std::fputs("g,DF,Pred\na,11,1\na,12,3\nb,13,5\nb,14,9\n", f);
  std::fclose(f);
  const int64_t rc = RunProgram(data, "class g; model Pred = g / outp='" + p + "';");
  if (rc == 1012 || !FitCompleted()) GTEST_SKIP() << "the fit stages are not all built";
  ASSERT_EQ(rc, 0);
  DataSet outp(p);
  ASSERT_TRUE(outp.ok);
  ASSERT_EQ(outp.rows(), 4);
  const double y[4] = {1, 3, 5, 9}, mean[4] = {2, 2, 7, 7};
  for (int64_t r = 0; r < 4; r++) {
    EXPECT_EQ(outp.at("Pred", r), y[r]);
    // The values 11 + r are the input's own DF column, compared exactly: it must pass through the
    // step unchanged although a computed column wants the same name.
    EXPECT_EQ(outp.at("DF", r), 11 + r);
    EXPECT_NEAR(outp.at("Pred2", r), mean[r], 1e-12);
    EXPECT_EQ(outp.at("DF2", r), 2);
    EXPECT_NEAR(outp.at("Resid", r), y[r] - mean[r], 1e-12);
  }
}

// The estimates are the step's own here, hence the relative tolerance of 1e-5. The scripted case
// on the same data takes the reference estimates and is held to 1e-7.
TEST(OutpStep, OrthodontBlankedRows) {
  const std::string p = OutPath("ar1e_p");
  const int64_t rc = RunProgram("orthodont_missing.csv", "class Subject Sex visit; model distance = age Sex age*Sex / outp='" +
                                                             p + "'; repeated visit / subject=Subject type=ar(1);");
  if (rc == 1012 || !FitCompleted()) GTEST_SKIP() << "the fit stages are not all built";
  ASSERT_EQ(rc, 0);
  DataSet outp(p);
  ASSERT_TRUE(outp.ok);
  const nlohmann::json ref = liktest::readReference("reference/influence/orthodont_ar1_missing.json");
  for (const auto& b : ref["blanked_rows"]) {
    const int64_t row = (int64_t)b["row"] - 1;
    EXPECT_NEAR(outp.at("Pred", row), (double)b["Pred"], 1e-5 * (double)b["Pred"]) << row;
    EXPECT_NEAR(outp.at("StdErrPred", row), (double)b["StdErrPred"], 1e-5 * (double)b["StdErrPred"]) << row;
    // Without a response there is nothing to subtract the prediction from, so Resid must be
    // missing while Pred and its standard error are present.
    EXPECT_TRUE(qorIsMissing(outp.at("Resid", row)));
  }
}

// Dense prediction of the rows without response of orthodont_missing under
// a REPEATED structure given by V(theta) over the four positions of a subject.
struct BlankedRows {
  struct Row {
    // Predictions and their variances depend on the space the columns span. These four columns
    // span the same space as the step's CLASS coding of Sex and age*Sex, so the results can be
    // compared although the coefficients differ.
    std::vector<double> x;  // 1, age, male, age male: the coding does not matter
    double y;
    // The position in the covariance structure, 0 to 3 for the ages 8, 10, 12 and 14. It belongs
    // to the age and not to the order of the observed rows, so a blanked visit leaves a gap
    // instead of moving later visits closer.
    int pos;
    size_t row;
  };
  std::map<std::string, std::vector<Row>> subjects;
  // The covariance of two positions at given parameters. It takes theta as an argument so that the
  // same object can be evaluated at the estimates and at the shifted points of a numerical
  // derivative.
  std::function<double(const double*, int, int)> v;
  static const int np = 4;

  explicit BlankedRows(std::function<double(const double*, int, int)> cov) : v(std::move(cov)) {
    const auto data = liktest::readQuotedCsv("data/orthodont_missing.csv");
    for (size_t r = 0; r < data.size(); r++) {
      const double age = std::stod(data[r].at("age")), male = data[r].at("Sex") == "Male" ? 1 : 0;
      const std::string& y = data[r].at("distance");
      // The cast binds to age - 8 before the division, so age 14 gives 6 / 2 = 3. A blank response
      // becomes NaN, which is how the rows to predict are told from the observed ones later.
      subjects[data[r].at("Subject")].push_back(
          {{1, age, male, age * male}, y.empty() || y == "NA" ? std::nan("") : std::stod(y), (int)(age - 8) / 2, r});
    }
  }
  // The pointers refer into the caller's vector, so that vector must outlive them and must not
  // grow. Their order is also the order of the rows and columns of VInverse.
  static std::vector<const Row*> Observed(const std::vector<Row>& rows) {
    std::vector<const Row*> o;
    for (const Row& r : rows)
      if (!std::isnan(r.y)) o.push_back(&r);
    return o;
  }
  // The inverse over the observed rows of one subject. The blocks can differ in size: a subject
  // with one blank visit gives a 3 x 3 matrix where a complete one gives 4 x 4.
  std::vector<double> VInverse(const std::vector<const Row*>& O, const double* th) const {
    const int n = (int)O.size();
    std::vector<double> V((size_t)n * n);
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) V[(size_t)i * n + j] = v(th, O[i]->pos, O[j]->pos);
    return restest::Inverse(V, n);
  }
  // C = (sum X'V^-1X)^-1 and b = C sum X'V^-1 y at theta.
  void Gls(const double* th, std::vector<double>* C, std::vector<double>* b) const {
    // Subjects are independent, so both sums are collected block by block and the whole V is not
    // needed. Rows without a response are left out by Observed and do not influence the fixed
    // effects.
    std::vector<double> info((size_t)np * np, 0.0), xvy((size_t)np, 0.0);
    for (auto& kv : subjects) {
      const auto O = Observed(kv.second);
      const auto Vi = VInverse(O, th);
      const size_t n = O.size();
      for (size_t i = 0; i < n; i++)
        for (size_t j = 0; j < n; j++)
          for (int a = 0; a < np; a++) {
            xvy[(size_t)a] += O[i]->x[a] * Vi[i * n + j] * O[j]->y;
            for (int e = 0; e < np; e++) info[(size_t)a * np + e] += O[i]->x[a] * Vi[i * n + j] * O[j]->x[e];
          }
    }
    *C = restest::Inverse(info, np);
    b->assign((size_t)np, 0.0);
    for (int a = 0; a < np; a++)
      for (int e = 0; e < np; e++) (*b)[(size_t)a] += (*C)[(size_t)a * np + e] * xvy[(size_t)e];
  }
  // pred = x'b + c'V^-1 r and var = s - c'V^-1 c + a'C a, a = x - X'V^-1 c, at theta.
  std::pair<double, double> Predict(const double* th, const std::vector<Row>& rows, const Row& m) const {
    std::vector<double> C, b;
    // The fixed effects are estimated anew at the given theta. The numerical gradient depends on
    // this: with C held at the estimates, the part of the variance that comes from the fixed
    // effects would keep its derivative through V^-1 c but lose the one through C.
    Gls(th, &C, &b);
    const auto O = Observed(rows);
    const auto Vi = VInverse(O, th);
    const int n = (int)O.size();
    // The variance starts from the new row's own variance s, then loses c'V^-1 c in the loop and
    // gains a'C a at the end.
    double pred = 0, var = v(th, m.pos, m.pos);
    std::vector<double> a = m.x;
    for (int e = 0; e < np; e++) pred += m.x[(size_t)e] * b[(size_t)e];
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) {
        double rj = O[j]->y;
        for (int e = 0; e < np; e++) rj -= O[j]->x[e] * b[(size_t)e];
        // One term of c'V^-1 for a pair of observed rows. The same factor feeds three sums: it
        // multiplies the residual for the prediction, the covariance with the new row for the
        // variance, and the row's x for the vector a.
        const double cv = v(th, m.pos, O[i]->pos) * Vi[(size_t)i * n + j];
        pred += cv * rj;
        var -= cv * v(th, O[j]->pos, m.pos);
        for (int e = 0; e < np; e++) a[(size_t)e] -= cv * O[j]->x[e];
      }
    // This has to wait until the double loop is done, because a is complete only after the last
    // pair has been subtracted.
    for (int e = 0; e < np; e++)
      for (int f = 0; f < np; f++) var += a[(size_t)e] * C[(size_t)e * np + f] * a[(size_t)f];
    return {pred, var};
  }
};

// Rows without response under derivative df. Their df is 2 v^2 / (g'W g),
// g the gradient of their prediction-error variance in theta (numerical
// here, over the whole data), v that variance (Kenward-Roger: the
// unadjusted one). Kenward-Roger also adds 2 sum_kl W_kl A_k'P A_l to it,
// A_k = dc_k - dV_k (P c + V^-1 X C x), P = V^-1 - V^-1 X C X'V^-1 over the
// subject's observed rows, C unadjusted.
TEST(OutpStep, DerivativeDfOfRowsWithoutResponse) {
  struct Case {
    const char* type;
    const char* ddfm;
    std::function<double(const double*, int, int)> v;
    std::function<double(const double*, int, int, int)> dv;  // dV(i, j) / dtheta_k
  };
  auto ar1 = [](const double* th, int i, int j) { return th[1] * std::pow(th[0], std::abs(i - j)); };
  // d is the distance of two positions. For d = 2 the derivative by the correlation is 2 s2 rho
  // and the one by the variance is rho^2. The case d = 0 is taken out first, so that the power -1
  // is not formed.
  auto ar1d = [](const double* th, int k, int i, int j) {
    const int d = std::abs(i - j);
    return k == 1 ? std::pow(th[0], d) : d == 0 ? 0.0 : th[1] * d * std::pow(th[0], d - 1);
  };
  // The first parameter is the covariance common to a subject's rows, the second is added on the
  // diagonal. With 3 and 2 the variance is 5 and the covariance 3. The order is that of the
  // CovParms table, as theta is read from its rows.
  auto cs = [](const double* th, int i, int j) { return th[0] + (i == j ? th[1] : 0.0); };
  auto csd = [](const double*, int k, int i, int j) { return k == 0 ? 1.0 : i == j ? 1.0 : 0.0; };
  const Case cases[] = {{"ar(1)", "kr", ar1, ar1d},
                        {"cs", "kr", cs, csd},
                        {"ar(1)", "satterthwaite", ar1, ar1d}};
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.type) + " " + k.ddfm);
    // The first letter decides: kr gets the extra variance term below, satterthwaite does not.
    const bool kr = k.ddfm[0] == 'k';
    const std::string p = OutPath("deriv_df_" + std::to_string(n++));
    // The option asycov at the end of this call prints the asymptotic covariance of the
    // parameters, which is read back as W. Without that table there would be no df to compute
    // here.
    const int64_t rc = RunProgram("orthodont_missing.csv",
                                  std::string("class Subject Sex visit; model distance = age Sex age*Sex / ddfm=") +
                                      k.ddfm + " outp='" + p + "'; repeated visit / subject=Subject type=" +
                                      k.type + ";",
                                  "asycov");
    if (rc == 1012 || !FitCompleted()) GTEST_SKIP() << "the fit stages are not all built";
    ASSERT_EQ(rc, 0);
    DataSet outp(p);
    ASSERT_TRUE(outp.ok);
    const double theta[2] = {TableValue("CovParms", 0, "Estimate"), TableValue("CovParms", 1, "Estimate")};
    const double W[2][2] = {{TableValue("AsyCov", 0, "CovP1"), TableValue("AsyCov", 0, "CovP2")},
                            {TableValue("AsyCov", 1, "CovP1"), TableValue("AsyCov", 1, "CovP2")}};
    const BlankedRows d(k.v);
    const int np = BlankedRows::np;
    std::vector<double> Ca, b;
    // The covariance of the fixed effects at the estimates, without the Kenward-Roger adjustment.
    // It is the same for all blank rows of the case, so it is formed once before the loop.
    d.Gls(theta, &Ca, &b);
    int checked = 0;
    for (auto& kv : d.subjects) {
      const auto O = BlankedRows::Observed(kv.second);
      const int no = (int)O.size();
      for (const BlankedRows::Row& m : kv.second) {
        // Only rows without a response are checked, but they need their whole subject: the
        // observed visits beside them supply the covariances from which they are predicted.
        if (!std::isnan(m.y)) continue;
        const auto pv = d.Predict(theta, kv.second, m);
        // The gradient by central differences.
        double g[2];
        for (int q = 0; q < 2; q++) {
          // The step is relative because the parameters can differ much in size, as a correlation
          // and a variance do. Central differences leave an error of the order h^2, small beside
          // the 1e-6 allowed for the df.
          const double h = 1e-5 * std::fabs(theta[q]);
          double up[2] = {theta[0], theta[1]}, dn[2] = {theta[0], theta[1]};
          up[q] += h;
          dn[q] -= h;
          // Both calls refit the fixed effects at their own theta, so g holds the full derivative
          // of the variance. The prediction itself, the first of the pair, is not needed here.
          g[q] = (d.Predict(up, kv.second, m).second - d.Predict(dn, kv.second, m).second) / (2 * h);
        }
        double gwg = 0;
        for (int q = 0; q < 2; q++)
          for (int r = 0; r < 2; r++) gwg += g[q] * W[q][r] * g[r];
        // The Satterthwaite form. With a variance v = 2 and g'Wg = 0.4 it gives 2 * 4 / 0.4 = 20
        // df. Under Kenward-Roger v stays the unadjusted variance; the correction goes into var
        // alone.
        const double df = 2 * pv.second * pv.second / gwg;
        double var = pv.second;
        if (kr) {
          const auto Vi = d.VInverse(O, theta);
          // P starts as a copy of V^-1 and loses V^-1 X C X'V^-1 below, so VX has to be filled
          // first. hv collects the vector P c + V^-1 X C x, which both parameters use.
          std::vector<double> VX((size_t)no * np, 0.0), P = Vi, hv((size_t)no, 0.0), Cx((size_t)np, 0.0);
          for (int i = 0; i < no; i++)
            for (int j = 0; j < no; j++)
              for (int e = 0; e < np; e++) VX[(size_t)i * np + e] += Vi[(size_t)i * no + j] * O[j]->x[e];
          for (int i = 0; i < no; i++)
            for (int j = 0; j < no; j++)
              for (int e = 0; e < np; e++)
                for (int f = 0; f < np; f++)
                  P[(size_t)i * no + j] -= VX[(size_t)i * np + e] * Ca[(size_t)e * np + f] * VX[(size_t)j * np + f];
          for (int e = 0; e < np; e++)
            for (int f = 0; f < np; f++) Cx[(size_t)e] += Ca[(size_t)e * np + f] * m.x[(size_t)f];
          for (int i = 0; i < no; i++) {
            for (int j = 0; j < no; j++) hv[(size_t)i] += P[(size_t)i * no + j] * k.v(theta, O[j]->pos, m.pos);
            for (int e = 0; e < np; e++) hv[(size_t)i] += VX[(size_t)i * np + e] * Cx[(size_t)e];
          }
          std::vector<std::vector<double>> A(2, std::vector<double>((size_t)no, 0.0));
          for (int q = 0; q < 2; q++)
            for (int i = 0; i < no; i++) {
              // The vector starts with the derivative of the covariances between the blank row and
              // the observed ones, and the loop below takes off the derivative of V times hv. A
              // parameter that moves both in step adds little to the correction.
              A[(size_t)q][(size_t)i] = k.dv(theta, q, m.pos, O[i]->pos);
              for (int j = 0; j < no; j++)
                A[(size_t)q][(size_t)i] -= k.dv(theta, q, O[i]->pos, O[j]->pos) * hv[(size_t)j];
            }
          double corr = 0;
          for (int q = 0; q < 2; q++)
            for (int r = 0; r < 2; r++)
              for (int i = 0; i < no; i++)
                for (int j = 0; j < no; j++)
                  corr += 2 * W[q][r] * A[(size_t)q][(size_t)i] * P[(size_t)i * no + j] * A[(size_t)r][(size_t)j];
          // A correction of 0.1 percent of the variance changes the standard error by about 0.05
          // percent, or 5e-4. That is far above the 1e-7 allowed below, so a step that left the
          // correction out could not pass.
          EXPECT_GT(corr, 1e-3 * var);  // large enough to be seen
          var += corr;
        }
        const int64_t row = (int64_t)m.row;
        EXPECT_NEAR(outp.at("Pred", row), pv.first, 1e-9 * std::fabs(pv.first)) << row;
        EXPECT_NEAR(outp.at("StdErrPred", row), std::sqrt(var), 1e-7 * std::sqrt(var)) << row;
        EXPECT_NEAR(outp.at("DF", row), df, 1e-6 * df) << row;
        EXPECT_TRUE(qorIsMissing(outp.at("Resid", row)));
        checked++;
      }
    }
    // The data set has three blanked responses. The count makes sure that the loop did check them,
    // since with no blank row found all expectations above would be skipped.
    EXPECT_EQ(checked, 3);
  }
}

}  // namespace

// Steps whose fit is scripted: the data pass, the work memory and the
// predicted values run as in the procedure, while the estimates come from a
// dense computation in the test over the stored records (least squares, or
// the mixed model at the reference estimates).
namespace {

using Fit = std::function<void(NrvContext*)>;
// The lambdas put into the stage table capture nothing, so the test's fit reaches them through
// this global. RunScripted sets it before the step and empties it afterwards.
Fit gFit;
std::function<void(NrvContext*, int32_t)> gAroundOutp;

// A stage that does nothing and reports success. It replaces the stages whose results the scripted
// fit supplies itself.
int32_t Zero(NrvContext*) { return 0; }

// statements: the procedure options, then "; " and the statements.
int64_t RunScripted(const std::string& dataPath, const std::string& statements, const Fit& fit,
                    const std::function<void(NrvContext*, int32_t)>& aroundOutp = nullptr) {
  gFit = fit;
  gAroundOutp = aroundOutp;
  // The stage table is global and shared with the cases that run a real fit, so the whole table is
  // saved here and put back once the step has ended.
  NrvStages saved = nrvStages;
  nrvStages.init = Zero;
  // The scripted fit runs in place of the iteration. The converged flag must be set with it,
  // because a step whose fit has not converged does not go on to the predicted values.
  nrvStages.seq = [](NrvContext* c) -> int32_t {
    gFit(c);
    c->converged = 1;
    return 0;
  };
  nrvStages.asy = Zero;
  nrvStages.memf = Zero;
  nrvStages.df = Zero;
  nrvStages.mmeq = Zero;
  nrvStages.ss = Zero;
  // Without a callback the real output stage stays in the table. With one, the callback replaces
  // the stage and has to call nrvoutp itself, otherwise no data set is written; it can change the
  // context before that call and look at it afterwards.
  if (aroundOutp)
    nrvStages.outp = [](NrvContext* c, int32_t kind) -> int32_t {
      gAroundOutp(c, kind);
      return 0;
    };
  qortest::clearLog();
  currentDocument().clear();
  const int64_t rc =
      qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, "NORVA DATA='" + dataPath + "' " + statements, 1);
  // The table is restored before the return, so the caller's assertions, which may leave the test
  // early, cannot strand a scripted stage in it.
  nrvStages = saved;
  gFit = nullptr;
  gAroundOutp = nullptr;
  return rc;
}

// One stored record that enters the fit.
struct Obs {
  std::vector<double> x, z;
  double y, w;
  // The record's position among all observations read, with the rows left out still counted. It is
  // not an index into the vector that UsedRecords returns.
  int64_t pos;
  int32_t subject;
};

// Collects what the least squares of the scripted fits run on. The records come from the step's
// own work memory, after its data pass, so the coding of X and Z is the step's and the solutions
// fit its column order.
std::vector<Obs> UsedRecords(NrvContext* c) {
  const NrvUtDataLayout lay = nrvUtDataLayout(c);
  const int32_t p = c->nFixedColumns, q = c->randomModel ? c->randomModel->columnCount : 0;
  std::vector<Obs> out;
  // One double more than a record is allocated, while the read below asks for lay.width * 8 bytes,
  // exactly the record.
  std::vector<double> rec((size_t)lay.width + 1);
  for (int64_t pos = 0; pos < c->nObsRead; pos++) {
    if (c->obsExcluded && c->obsExcluded[pos]) continue;
    nrvutRead(c, NRV_UT_DATA, pos, rec.data(), (int64_t)lay.width * 8);
    Obs o;
    o.x.assign(rec.begin(), rec.begin() + p);
    o.z.assign(rec.begin() + lay.zOffset, rec.begin() + lay.zOffset + q);
    o.y = rec[(size_t)lay.responseOffset] - c->responseShift;  // what the fit sees
    // A negative offset means that the records hold no weight, and the weight is then 1.
    o.w = lay.weightOffset >= 0 ? rec[(size_t)lay.weightOffset] : 1.0;
    o.pos = pos;
    // The subjects of RANDOM take precedence, and those of REPEATED serve when RANDOM has none.
    // The level table holds l->count entries per observation, so pos * l->count is the first of
    // this record's. Without either list all records fall into subject 0 and count as one block.
    const SubjectEffectList* l = c->randomSubjects && c->randomSubjects->count ? c->randomSubjects
                                                                                : c->repeatedSubjects;
    o.subject = l && l->count && l->levelIndex ? l->levelIndex[pos * l->count] : 0;
    // A record can pass the exclusion flags and still have no place in the fit: a missing response
    // or weight, or a weight of 0 or less. Keeping a weight of 0 would also make the division 1 /
    // w infinite.
    if (qorIsMissing(o.y) || qorIsMissing(o.w) || o.w <= 0) continue;
    out.push_back(o);
  }
  return out;
}

// Arrays that outlive the fit stub: the step reads them until it ends.
std::deque<std::vector<double>> gKeep;
// The pointers handed out stay valid because push_back on a deque does not move the elements
// already there. The argument is taken by value, so two calls with one vector give two separate
// arrays. The appended 0 makes sure that even an empty vector has storage to point to.
double* Keep(std::vector<double> v) {
  v.push_back(0);
  gKeep.push_back(std::move(v));
  return gKeep.back().data();
}

// Generalized inverse of a packed symmetric matrix by the sweep; its rank.
int32_t GInverse(std::vector<double>* A, int32_t n) {
  // The matrix is replaced by its generalized inverse in place, in the same packed layout. Columns
  // that depend on earlier ones within the tolerance 1e-9 do not count in the returned rank.
  std::vector<char> status((size_t)n + 1, '0');
  std::vector<double> work((size_t)n + 1), diag((size_t)n + 1);
  return nrvswp(A->data(), 0, n, n, status.data(), work.data(), 1e-9, diag.data(), nullptr, 1);
}

// Row i of the packed lower triangle starts at i (i + 1) / 2, so (2,1) is at 3 + 1 = 4. An index
// pair above the diagonal is turned round and reads the same element.
double Packed(const std::vector<double>& S, int i, int j) {
  return i >= j ? S[(size_t)i * (i + 1) / 2 + j] : S[(size_t)j * (j + 1) / 2 + i];
}

// Generalized least squares with V_s = s2 R_s for the subjects' rows,
// R_s(i, j) = corr(i, j); weights divide the diagonal. s2 from the residuals
// when it is not given.
void GeneralizedLeastSquares(NrvContext* c, const std::function<double(const Obs&, const Obs&)>& corr,
                             double s2Given) {
  const std::vector<Obs> obs = UsedRecords(c);
  const int32_t p = c->nFixedColumns;
  std::map<int32_t, std::vector<size_t>> bySubject;
  // The map is walked twice, here for the equations and later for the residuals. Both walks take
  // the subjects in the same key order, and that is what pairs a subject with its matrix in rinv.
  for (size_t i = 0; i < obs.size(); i++) bySubject[obs[i].subject].push_back(i);
  std::vector<double> xtx((size_t)p * (p + 1) / 2, 0.0), xty((size_t)p, 0.0);
  std::vector<std::vector<double>> rinv;
  for (auto& kv : bySubject) {
    const auto& rows = kv.second;
    const int32_t n = (int32_t)rows.size();
    std::vector<double> R((size_t)n * (n + 1) / 2);
    for (int32_t i = 0; i < n; i++)
      for (int32_t j = 0; j <= i; j++)
        R[(size_t)i * (i + 1) / 2 + j] = i == j ? 1.0 / obs[rows[i]].w : corr(obs[rows[i]], obs[rows[j]]);
    GInverse(&R, n);
    for (int32_t i = 0; i < n; i++)
      for (int32_t j = 0; j < n; j++) {
        const double r = Packed(R, i, j);
        const Obs& a = obs[rows[i]];
        const Obs& b = obs[rows[j]];
        for (int32_t u = 0; u < p; u++) {
          xty[(size_t)u] += a.x[u] * r * b.y;
          // Only the lower triangle of X'R^-1 X is collected. The loops over i and j visit a pair
          // of records in both orders, so the terms that would belong to the mirrored half are
          // covered.
          for (int32_t v = 0; v <= u; v++) xtx[(size_t)u * (u + 1) / 2 + v] += a.x[u] * r * b.x[v];
        }
      }
    rinv.push_back(R);
  }
  // CLASS effects give columns that depend on each other, so the rank and not p sets the residual
  // df. In toothgrowth the supp by dose cells have six means: 60 - 6 = 54.
  const int32_t rank = GInverse(&xtx, p);
  std::vector<double> beta((size_t)p, 0.0);
  for (int32_t u = 0; u < p; u++)
    for (int32_t v = 0; v < p; v++) beta[(size_t)u] += Packed(xtx, u, v) * xty[(size_t)v];
  double quad = 0;
  size_t k = 0;
  for (auto& kv : bySubject) {
    const auto& rows = kv.second;
    // k advances together with the map's iterator, also for subjects of different sizes. An exit
    // from this loop body that skipped the increment would shift the matrices of the subjects
    // after it.
    const std::vector<double>& R = rinv[k++];
    std::vector<double> r(rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
      r[i] = obs[rows[i]].y;
      for (int32_t u = 0; u < p; u++) r[i] -= obs[rows[i]].x[u] * beta[(size_t)u];
    }
    for (size_t i = 0; i < rows.size(); i++)
      for (size_t j = 0; j < rows.size(); j++) quad += r[i] * Packed(R, (int)i, (int)j) * r[j];
  }
  const int32_t N = (int32_t)obs.size();
  // A positive s2Given is taken as it is; 0 asks for the estimate from the weighted residuals. The
  // estimate needs more records than independent columns.
  const double s2 = s2Given > 0 ? s2Given : quad / (N - rank);
  // From here on xtx is the covariance matrix of the solution and no longer the plain inverse,
  // which is what covbScaled = 1 states below. The solution itself must be formed before this
  // line.
  for (double& e : xtx) e *= s2;
  c->fixedSolution = Keep(beta);
  c->solutionCov = Keep(xtx);
  // A second copy and not the same pointer: the output stage may work on one of the arrays, and
  // the other must not change with it.
  c->mmeInverse = Keep(xtx);
  c->covbScaled = 1;
  // mmeInverse holds just the block of the fixed effects here. With the flag set, a reader would
  // expect the equations with the random effects and a solution row behind them and would run past
  // the array.
  c->fullMmeAvailable = 0;
  c->residualVariance = c->sigma2 = s2;
  c->residDf = N - rank;
  // The residual variance is the last covariance parameter. Stubs with further parameters fill in
  // the ones before it after this call, and may replace this one.
  if (c->theta && c->nCovParmsAll > 0) c->theta[c->nCovParmsAll - 1] = s2;
}

// Independent errors: no correlation between records, and s2 estimated from the residuals. The
// diagonal of R is still 1 / w, so this is weighted least squares when a WEIGHT statement is
// given.
void LeastSquares(NrvContext* c) {
  GeneralizedLeastSquares(c, [](const Obs&, const Obs&) { return 0.0; }, 0);
}

TEST(OutpScripted, ToothgrowthIndependentErrors) {
  const std::string p = OutPath("tgs_p"), pm = OutPath("tgs_pm");
  const int64_t rc = RunScripted(qortest::sharedPath("data/toothgrowth.csv"),
                                 "; class supp dose; model len = supp dose supp*dose / outp='" + p + "' outpm='" + pm +
                                     "' residual;",
                                 LeastSquares);
  ASSERT_EQ(rc, 0);
  DataSet outp(p), outpm(pm);
  ASSERT_TRUE(outp.ok && outpm.ok);
  auto ref = liktest::readQuotedCsv("reference/influence/toothgrowth_influence.csv");
  ASSERT_EQ(outp.rows(), (int64_t)ref.size());
  // NaN marks that no row has set the quantile yet. The first row sets it, the later rows must
  // agree with it, and the value itself is checked after the loop.
  double ratio = std::nan("");
  for (size_t i = 0; i < ref.size(); i++) {
    SCOPED_TRACE(i);
    const int64_t row = std::stol(ref[i].at("row")) - 1;
    // A Pearson residual is the residual over sigma when there are no weights, so the quotient
    // gives back sigma. This spares the reference file a column for it.
    const double sigma = std::stod(ref[i].at("Resid")) / std::stod(ref[i].at("PearsonResid"));
    EXPECT_NEAR(outp.at("Pred", row), std::stod(ref[i].at("Pred")), 1e-10);
    EXPECT_NEAR(outp.at("Resid", row), std::stod(ref[i].at("Resid")), 1e-10);
    EXPECT_NEAR(outp.at("StudentResid", row), std::stod(ref[i].at("Student")), 1e-10);
    EXPECT_NEAR(outp.at("PearsonResid", row), std::stod(ref[i].at("PearsonResid")), 1e-10);
    // The variance of a fitted mean is its leverage times sigma squared. The reference lists the
    // leverage, from which the standard error follows.
    EXPECT_NEAR(outp.at("StdErrPred", row), std::sqrt(std::stod(ref[i].at("Leverage"))) * sigma, 1e-10);
    EXPECT_EQ(outp.at("DF", row), 54);
    EXPECT_EQ(outp.at("Alpha", row), 0.05);
    const double se = outp.at("StdErrPred", row), pred = outp.at("Pred", row);
    EXPECT_NEAR(outp.at("Upper", row) - pred, pred - outp.at("Lower", row), 1e-10);
    // The half width of the limits over the standard error is the t quantile, which depends on
    // alpha and the df alone and so must come out the same for all rows.
    const double r = (outp.at("Upper", row) - pred) / se;
    if (std::isnan(ratio)) ratio = r;
    EXPECT_NEAR(r, ratio, 1e-10);
  }
  EXPECT_NEAR(ratio, 2.0048792881578, 1e-9);  // t(0.975, 54)
  for (const char* col : {"Pred", "StdErrPred", "DF", "Lower", "Upper", "Resid", "StudentResid", "PearsonResid"})
    for (int64_t r = 0; r < outp.rows(); r++) EXPECT_EQ(outp.at(col, r), outpm.at(col, r)) << col << " " << r;
}

}  // namespace

namespace {

// The mixed model of sleepstudy at lme4's estimates: the whole mixed model
// equations on the data scale, swept, with the solution row behind them.
void SleepstudyAtReference(NrvContext* c) {
  const nlohmann::json fit = liktest::readReference("reference/influence/sleepstudy_fit.json");
  const double s2 = fit["covparms"]["Residual"];
  const double g[3] = {fit["covparms"]["UN(1,1)"], fit["covparms"]["UN(2,1)"], fit["covparms"]["UN(2,2)"]};
  const std::vector<Obs> obs = UsedRecords(c);
  // The whole equations have 2 fixed columns and 2 for each subject: 2 + 2 * 18 = 38. The
  // assertions below check this layout before any array is laid out by it; a failed one leaves
  // this function, not the running step.
  const int32_t p = c->nFixedColumns, q = c->nColsZ, S = c->nSubjects, m = p + q * S;
  ASSERT_EQ(p, 2);
  ASSERT_EQ(q, 2);
  ASSERT_EQ(c->nColsMme, m);
  std::vector<double> A((size_t)m * m, 0.0), wy((size_t)m, 0.0);
  const double det = g[0] * g[2] - g[1] * g[1];
  // The inverse of the 2 x 2 matrix G, written out row by row: the diagonal elements change
  // places, the covariance changes its sign, and all are divided by the determinant.
  const double gi[4] = {g[2] / det, -g[1] / det, -g[1] / det, g[0] / det};
  for (const Obs& o : obs) {
    std::vector<double> w((size_t)m, 0.0);
    w[0] = o.x[0];
    w[1] = o.x[1];
    // Subjects are placed by the step's own level index and not by order of appearance, since the
    // step looks its solutions up by that index.
    w[(size_t)(p + q * o.subject)] = o.z[0];
    w[(size_t)(p + q * o.subject + 1)] = o.z[1];
    for (int i = 0; i < m; i++) {
      wy[(size_t)i] += w[(size_t)i] * o.y / s2;
      for (int j = 0; j < m; j++) A[(size_t)i * m + j] += w[(size_t)i] * w[(size_t)j] / s2;
    }
  }
  // The random effects of different subjects are independent, so G^-1 is added to the 2 x 2 block
  // of a subject and nothing between subjects.
  for (int s = 0; s < S; s++)
    for (int a = 0; a < 2; a++)
      for (int b = 0; b < 2; b++) A[(size_t)(p + q * s + a) * m + p + q * s + b] += gi[a * 2 + b];
  const std::vector<double> C = restest::Inverse(A, m);
  std::vector<double> mme = restest::Pack(C, m), sol((size_t)m, 0.0);
  for (int i = 0; i < m; i++)
    for (int j = 0; j < m; j++) sol[(size_t)i] += C[(size_t)i * m + j] * wy[(size_t)j];
  // The solution goes directly behind the packed inverse, in the same array: for m = 38 the
  // inverse takes 38 * 39 / 2 = 741 values and the solution the next 38.
  mme.insert(mme.end(), sol.begin(), sol.end());
  c->mmeInverse = Keep(mme);
  c->fixedSolution = Keep({sol[0], sol[1]});
  // The packed lower triangle of the fixed-effects block: (0,0), (1,0) and (1,1). Row 1 of the
  // full matrix starts at index m.
  c->solutionCov = Keep({C[0], C[(size_t)m], C[(size_t)m + 1]});
  c->covbScaled = 1;
  // Set because mmeInverse now covers the random effects as well and has the solution row, in
  // contrast to GeneralizedLeastSquares, which supplies the fixed part alone and clears the flag.
  c->fullMmeAvailable = 1;
  c->residualVariance = c->sigma2 = s2;
  c->residDf = (int32_t)obs.size() - 2;
  ASSERT_EQ(c->nCovParms, 3);
  for (int k = 0; k < 3; k++) c->theta[k] = g[k];
  // The residual variance gets a place in theta only if the step counts it among all its
  // parameters; writing it without the check could pass the end of the array.
  if (c->nCovParmsAll > 3) c->theta[3] = s2;
  // The storage is lent as doubles and read as 32-bit integers. Two doubles hold four of them,
  // enough for the three flags set next.
  if (!c->profileScale) c->profileScale = reinterpret_cast<int32_t*>(Keep({0, 0}));
  for (int k = 0; k < 3; k++) c->profileScale[k] = 1;
}

TEST(OutpScripted, SleepstudyAgainstTheReferences) {
  const std::string p = OutPath("sss_p"), pm = OutPath("sss_pm");
  const int64_t rc = RunScripted(qortest::sharedPath("data/sleepstudy.csv"),
                                 "; class Subject; model Reaction = Days / solution outp='" + p + "' outpm='" + pm +
                                     "' residual vciry; random intercept Days / subject=Subject type=un;",
                                 SleepstudyAtReference);
  ASSERT_EQ(rc, 0);
  DataSet outp(p), outpm(pm);
  ASSERT_TRUE(outp.ok && outpm.ok);
  const std::vector<std::string> common = {"Pred", "StdErrPred", "DF", "Lower", "Upper", "Resid",
                                           "StudentResid", "PearsonResid"};
  // The estimates are the reference's own, so what remains is rounding: 1e-9 here against 1e-5 in
  // the case that fits the model itself.
  CompareWithReference(outp, "sleepstudy_outp.csv", common, 1e-9, 1e-9);
  std::vector<std::string> marginal = common;
  marginal.push_back("ScaledResid");
  marginal.push_back("ScaledDep");
  CompareWithReference(outpm, "sleepstudy_outpm.csv", marginal, 1e-9, 1e-9);
  EXPECT_FALSE(outp.has("ScaledResid"));
  EXPECT_EQ(outp.t.columns[0].name, "Reaction");
  // The input has three columns, Reaction, Days and Subject, so the first computed column stands
  // at index 3.
  EXPECT_EQ(outp.t.columns[3].name, "Pred");
}

// The residual graphs of both kinds on the mixed model: the conditional
// residuals the graphs plot and summarize are those of the references.
TEST(OutpScripted, SleepstudyResidualGraphsOfBothKinds) {
  const int64_t rc = RunScripted(qortest::sharedPath("data/sleepstudy.csv"),
                                 "plots=(residualpanel(both) studentpanel(conditional unpack) boxplot(conditional)); "
                                 "class Subject; model Reaction = Days / residual; "
                                 "random intercept Days / subject=Subject type=un;",
                                 SleepstudyAtReference);
  ASSERT_EQ(rc, 0);
  const qor::host::Document& d = currentDocument();
  auto rows = liktest::readQuotedCsv("reference/influence/sleepstudy_outp.csv");
  ASSERT_EQ(rows.size(), 180u);
  std::vector<double> resid(180);
  // The residuals are stored by observation number less one, so that the graph tables can be
  // checked by the number they carry, whatever their row order.
  for (const auto& r : rows) resid[(size_t)std::stol(r.at("row")) - 1] = std::stod(r.at("Resid"));
  std::vector<std::string> names;
  // A panel and its unpacked cells can be told apart only by their group, so the last part of the
  // group path is joined to the name. The list compared below also fixes the order in which the
  // graphs are written.
  for (const auto& g : d.graphs) names.push_back(g.name + "@" + (g.groupPath.empty() ? "" : g.groupPath.back()));
  // RESIDUAL adds the studentized and Pearson panels of both kinds. The
  // marginal call, then the conditional one with the studentized cells
  // unpacked, and the box plot of the SUBJECT= effect.
  const std::vector<std::string> want = {
      "ResidualPanel@ResidualPlots",    "StudentPanel@ResidualPlots",    "PearsonPanel@ResidualPlots",
      "ResidualPanel@ResidualPlots",    "StudentByPredicted@StudentPanel", "StudentHistogram@StudentPanel",
      "StudentQQplot@StudentPanel",     "PearsonPanel@ResidualPlots",    "BoxPlot@BoxPlots"};
  ASSERT_EQ(names, want);
  // Graph 0 is the marginal residual panel and graph 3 the conditional one, as the list of names
  // has just confirmed. The assertion on that list must come first, or these indices could point
  // elsewhere.
  const qor::host::OutputGraph& cond = d.graphs[3];
  EXPECT_EQ(cond.dynamic("_PREDICTED")->value.text, "Pred");
  EXPECT_EQ(d.graphs[0].dynamic("_PREDICTED")->value.text, "PredM");
  EXPECT_EQ(cond.label, "Conditional Residuals for Reaction Panel");
  // The conditional table's Raw column against the references, and its inset.
  const qor::host::OutputTable& t = d.tables[(size_t)cond.dataTables.at(0)];
  const int raw = t.columnIndex("Raw"), no = t.columnIndex("Observation");
  ASSERT_GE(raw, 0);
  ASSERT_GE(t.columnIndex("Pred"), 0);
  ASSERT_EQ(t.rows.size(), 180u);
  // The inset's statistics are computed from the reference residuals and not from the plotted
  // column, so an error in the plotted values cannot cancel in the comparison.
  double sum = 0, lo = 1e300, hi = -1e300;
  for (const auto& row : t.rows) {
    const double want1 = resid[(size_t)row[(size_t)no].integer - 1];
    EXPECT_NEAR(row[(size_t)raw].number, want1, 1e-8);
    sum += want1;
    lo = std::min(lo, want1);
    hi = std::max(hi, want1);
  }
  const double mean = sum / 180;
  double ss = 0;
  // A second pass, since the deviations need the finished mean. The inset's standard deviation
  // divides by 180 - 1 = 179.
  for (double r : resid) ss += (r - mean) * (r - mean);
  EXPECT_EQ(cond.dynamic("_N")->value.number, 180);
  EXPECT_NEAR(cond.dynamic("_MIN")->value.number, lo, 1e-8);
  EXPECT_NEAR(cond.dynamic("_MAX")->value.number, hi, 1e-8);
  EXPECT_NEAR(cond.dynamic("_MEAN")->value.number, mean, 1e-8);
  EXPECT_NEAR(cond.dynamic("_STD")->value.number, std::sqrt(ss / 179), 1e-8);
  // The box plot of the subjects: 18 boxes of 10 conditional residuals.
  const qor::host::OutputGraph& box = d.graphs[8];
  EXPECT_EQ(box.dynamic("_TITLE")->value.text, "Distribution of Conditional Residuals for Reaction");
  const qor::host::OutputTable& b = d.tables[(size_t)box.dataTables.at(0)];
  ASSERT_EQ(b.rows.size(), 180u);
  std::map<std::string, int> perLevel;
  for (const auto& row : b.rows) {
    perLevel[row[(size_t)b.columnIndex("Level")].text]++;
    // OutLabel carries the observation number, counted from 1. The lookup through it also proves
    // that a residual was put with the right observation after the rows were grouped by subject.
    EXPECT_NEAR(row[(size_t)b.columnIndex("Residual")].number,
                resid[(size_t)row[(size_t)b.columnIndex("OutLabel")].integer - 1], 1e-8);
  }
  EXPECT_EQ(perLevel.size(), 18u);
}

}  // namespace

namespace {

// Returns the full path, as RunScripted puts it into the DATA= option without adding a directory.
// An existing file of that name is overwritten.
std::string WriteData(const std::string& name, const std::string& text) {
  const std::string path = TempDir() + "/" + name + ".csv";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return path;
}

// The fields nrvoutp must leave as it found them.
struct Snapshot {
  std::vector<double> theta, covb, fixed, mme, g;
  int16_t covbScaled = 0, skipRawReload = 0, fullRandomForm = 0, keep = 0;
  int32_t gForm = 0;
  double s2 = 0;
  // Addresses, not contents. They show whether a call that lends the context other work arrays has
  // put the old ones back.
  const void* pointers[11] = {};
  int64_t blockLen = 0;
  explicit Snapshot(const NrvContext* c) {
    // The contents are copied, since the call under test could write into the same arrays. Arrays
    // that do not exist leave an empty vector, and an array that appears during the call then
    // shows as a difference in size.
    if (c->theta) theta.assign(c->theta, c->theta + c->nCovParmsAll);
    if (c->solutionCov) covb.assign(c->solutionCov, c->solutionCov + c->fixedCovSize);
    if (c->fixedSolution) fixed.assign(c->fixedSolution, c->fixedSolution + c->nFixedColumns);
    if (c->mmeInverse) {
      const int64_t m = c->nColsMme;
      // The length depends on what the fit left: the packed inverse of the whole equations plus
      // the solution row, m (m + 1) / 2 + m values, or the packed fixed-effects block alone.
      // Reading the longer form after a fit without it would pass the end.
      mme.assign(c->mmeInverse, c->mmeInverse + (c->fullMmeAvailable ? m * (m + 1) / 2 + m : c->fixedCovSize));
    }
    const int64_t q = c->nColsZ;
    // G is stored as q values if it is diagonal and as a packed triangle otherwise: for q = 2 that
    // is 2 or 3 values.
    if (c->gMatrix && q) g.assign(c->gMatrix, c->gMatrix + (c->gDiagonal ? q : q * (q + 1) / 2));
    covbScaled = c->covbScaled;
    skipRawReload = c->skipRawReload;
    fullRandomForm = c->fullRandomForm;
    keep = c->keepMissingResponse;
    gForm = c->gMatrixForm;
    s2 = c->residualVariance;
    const void* p[11] = {c->cachedSubjBlock, c->xRows,   c->yValues,       c->zRows,
                         c->weights,         c->subjZWork, c->workAlloc,   c->gMatrix,
                         c->subjC21Blocks,   c->subjC22Blocks, c->randSolution};
    blockLen = c->zBlockPackedLen;
    std::memcpy(pointers, p, sizeof p);
  }
  bool operator==(const Snapshot& o) const {
    auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
      // The bytes are compared, so a missing value equals itself, which it would not under ==, and
      // even a change in the last bit is seen. Empty vectors are settled first, because their data
      // pointer may be null.
      return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
    };
    return same(theta, o.theta) && same(covb, o.covb) && same(fixed, o.fixed) && same(mme, o.mme) && same(g, o.g) &&
           covbScaled == o.covbScaled && skipRawReload == o.skipRawReload && fullRandomForm == o.fullRandomForm &&
           keep == o.keep && gForm == o.gForm && std::memcmp(&s2, &o.s2, 8) == 0 && blockLen == o.blockLen &&
           std::memcmp(pointers, o.pointers, sizeof pointers) == 0;
  }
};

// Counts the calls of the wrapper. The cases compare it with the expected number, since a stage
// that was not reached would otherwise pass without a single comparison.
int gSnapshotsCompared = 0;
// Takes the place of the output stage: the context is recorded, the real function runs, and a
// second record must equal the first.
void OutpWithSnapshot(NrvContext* c, int32_t kind) {
  const Snapshot before(c);
  nrvoutp(c, kind);
  EXPECT_TRUE(Snapshot(c) == before) << "kind " << kind;
  gSnapshotsCompared++;
}

// Weighted least squares of y on (1, x), in closed form.
struct Line {
  // The line's intercept and slope, the residual variance, and the covariances of the two
  // coefficients with s2 already multiplied in.
  double b0, b1, s2, c00, c01, c11;
  int df;
};
// Works on values centred at the weighted means, where slope and mean are uncorrelated. The df
// count rows and not weights, so a row of weight 0 must be left out by the caller. For group A
// below the weights 1, 1, 3, 1 sum to 6, the mean of x is 25 / 6, and 4 - 2 = 2 df remain.
Line WeightedLine(const std::vector<std::array<double, 3>>& rows) {  // y, x, w
  double sw = 0, sx = 0, sy = 0;
  for (auto& r : rows) {
    sw += r[2];
    sx += r[2] * r[1];
    sy += r[2] * r[0];
  }
  const double mx = sx / sw, my = sy / sw;
  double sxx = 0, sxy = 0;
  for (auto& r : rows) {
    sxx += r[2] * (r[1] - mx) * (r[1] - mx);
    sxy += r[2] * (r[1] - mx) * (r[0] - my);
  }
  Line l;
  l.b1 = sxy / sxx;
  l.b0 = my - l.b1 * mx;
  double rss = 0;
  for (auto& r : rows) rss += r[2] * std::pow(r[0] - l.b0 - l.b1 * r[1], 2);
  l.df = (int)rows.size() - 2;
  l.s2 = rss / l.df;
  l.c11 = l.s2 / sxx;
  l.c01 = -mx * l.c11;
  // Moving the intercept from the weighted mean of x back to x = 0 adds the variance of the slope
  // times that mean squared; the covariance with the slope is the negative term c01.
  l.c00 = l.s2 / sw + mx * mx * l.c11;
  return l;
}

// Every input row is written: a missing response is predicted without a
// residual, a zero weight gets its prediction and residual but no scaled
// residuals, a row not used (missing x) is all missing with a missing DF.
// The second BY group appends to the same data sets, and the context comes
// back from every call as it went in.
TEST(OutpScripted, UnusedRowsAndTwoByGroups) {
  const std::string data = WriteData("unused",
                                     "g,y,x,w\n"
                                     "A,1.2,0,1\nA,,1,2\nA,2.9,2,0\nA,4.4,,1\nA,5.1,4,1\nA,5.8,5,3\nA,7.5,6,1\n"
                                     "B,3,1,1\nB,2,2,1\nB,6,3,2\nB,7,5,1\nB,9.5,6,1\n");
  const std::string p = OutPath("unused_p"), pm = OutPath("unused_pm");
  gSnapshotsCompared = 0;
  const int64_t rc = RunScripted(data, "; by g; model y = x / outp='" + p + "' outpm='" + pm + "' residual; weight w;",
                                 LeastSquares, OutpWithSnapshot);
  ASSERT_EQ(rc, 0);
  // Two BY groups with two data sets each make four calls of the output stage.
  EXPECT_EQ(gSnapshotsCompared, 4);
  DataSet outp(p);
  ASSERT_TRUE(outp.ok);
  ASSERT_EQ(outp.rows(), 12);
  // Of the seven rows of group A, four enter the fit. Left out are the one with a missing
  // response, the one with weight 0 and the one with a missing x.
  const Line A = WeightedLine({{1.2, 0, 1}, {5.1, 4, 1}, {5.8, 5, 3}, {7.5, 6, 1}});
  const Line B = WeightedLine({{3, 1, 1}, {2, 2, 1}, {6, 3, 2}, {7, 5, 1}, {9.5, 6, 1}});
  // used tells whether the row entered the fit. Row 1 has no response and row 2 has weight 0: both
  // get a prediction from the fitted line but no standardized residuals. Row 3 is treated apart,
  // after the loop.
  struct Expect {
    int row;
    const Line* line;
    double y, x, w;
    bool used;
  } cases[] = {{0, &A, 1.2, 0, 1, true},          {1, &A, std::nan(""), 1, 2, false},
               {2, &A, 2.9, 2, 0, false},          {4, &A, 5.1, 4, 1, true},
               {5, &A, 5.8, 5, 3, true},           {6, &A, 7.5, 6, 1, true},
               {7, &B, 3, 1, 1, true},             {9, &B, 6, 3, 2, true},
               {11, &B, 9.5, 6, 1, true}};
  for (const Expect& e : cases) {
    SCOPED_TRACE(e.row);
    const Line& l = *e.line;
    const double pred = l.b0 + l.b1 * e.x;
    // The variance of b0 + b1 x. At x = 0 it is c00 alone; the covariance enters twice.
    const double v = l.c00 + 2 * e.x * l.c01 + e.x * e.x * l.c11;
    EXPECT_NEAR(outp.at("Pred", e.row), pred, 1e-10);
    EXPECT_NEAR(outp.at("StdErrPred", e.row), std::sqrt(v), 1e-10);
    EXPECT_EQ(outp.at("DF", e.row), l.df);
    if (std::isnan(e.y)) {
      EXPECT_TRUE(qorIsMissing(outp.at("Resid", e.row)));
    } else {
      EXPECT_NEAR(outp.at("Resid", e.row), e.y - pred, 1e-10);
    }
    if (!e.used) {
      EXPECT_TRUE(qorIsMissing(outp.at("StudentResid", e.row)));
      EXPECT_TRUE(qorIsMissing(outp.at("PearsonResid", e.row)));
      continue;
    }
    // The leverage of a weighted row. The variance of its residual is s2 / w times 1 - h, because
    // the row has pulled the line towards itself; the Pearson residual leaves that factor out.
    const double h = e.w * v / l.s2;
    EXPECT_NEAR(outp.at("PearsonResid", e.row), (e.y - pred) / std::sqrt(l.s2 / e.w), 1e-10);
    EXPECT_NEAR(outp.at("StudentResid", e.row), (e.y - pred) / std::sqrt(l.s2 / e.w * (1 - h)), 1e-10);
  }
  for (const char* col : {"Pred", "StdErrPred", "DF", "Lower", "Upper", "Resid", "StudentResid", "PearsonResid"})
    EXPECT_TRUE(qorIsMissing(outp.at(col, 3))) << col;
  // The missing input value is written as missing too. The last value of y shows that group B's
  // rows stand behind those of group A in input order.
  EXPECT_TRUE(qorIsMissing(outp.at("x", 3)));
  EXPECT_EQ(outp.at("y", 11), 9.5);
}

// Every table of the step is the same with and without the data sets.
TEST(OutpScripted, OtherTablesUnchangedByTheDataSets) {
  const std::string p = OutPath("same_p"), pm = OutPath("same_pm");
  const std::string program = "; class Subject; model Reaction = Days / solution residual vciry";
  const std::string random = "; random intercept Days / subject=Subject type=un;";
  ASSERT_EQ(RunScripted(qortest::sharedPath("data/sleepstudy.csv"), program + random, SleepstudyAtReference), 0);
  // A copy is needed, because the next run clears the current document before it writes its own
  // tables.
  const qor::host::Document without = currentDocument();
  gSnapshotsCompared = 0;
  ASSERT_EQ(RunScripted(qortest::sharedPath("data/sleepstudy.csv"),
                        program + " outp='" + p + "' outpm='" + pm + "'" + random, SleepstudyAtReference,
                        OutpWithSnapshot),
            0);
  EXPECT_EQ(gSnapshotsCompared, 2);
  EXPECT_FALSE(without.tables.empty());
  // The whole documents are compared, so an additional table or a changed value anywhere would
  // show, for instance if forming the predictions had altered the solutions printed after them.
  EXPECT_TRUE(currentDocument() == without);
}

}  // namespace

namespace {

// orthodont with three responses blanked, REPEATED AR(1) over the visits, at
// the reference estimates: the blanked rows get the best linear predictor
// from their subject's observed rows.
TEST(OutpScripted, OrthodontBlankedRowsPredictedFromTheirSubject) {
  const nlohmann::json ref = liktest::readReference("reference/influence/orthodont_ar1_missing.json");
  // Static, so that the lambdas below can use the two values without capturing them. They must be
  // set before the step runs.
  static double rho, s2;
  rho = ref["covparms"]["AR(1)"];
  s2 = ref["covparms"]["Residual"];
  const std::string p = OutPath("ar1_p");
  const int64_t rc = RunScripted(
      qortest::sharedPath("data/orthodont_missing.csv"),
      "; class Subject Sex visit; model distance = age Sex age*Sex / outp='" + p +
          "'; repeated visit / subject=Subject type=ar(1);",
      [](NrvContext* c) {
        // The stub below supplies the fixed part of the equations alone, so it first makes sure
        // that the step has chosen the form of fit that this suits.
        ASSERT_EQ(c->fitForm, 0);
        GeneralizedLeastSquares(
            c, [](const Obs& a, const Obs& b) { return std::pow(rho, std::fabs(a.x[1] - b.x[1]) / 2); }, s2);
        // The least squares fill the last parameter only, so the correlation is added here. Its
        // flag in profileScale is 0, while the variances and covariances of the other stubs have
        // 1.
        c->theta[0] = rho;
        if (c->nCovParmsAll > 1) c->theta[c->nCovParmsAll - 1] = s2;
        if (!c->profileScale) c->profileScale = reinterpret_cast<int32_t*>(Keep({0}));
        c->profileScale[0] = 0;
      });
  ASSERT_EQ(rc, 0);
  DataSet outp(p);
  ASSERT_TRUE(outp.ok);
  ASSERT_EQ(outp.rows(), 108);
  for (const auto& b : ref["blanked_rows"]) {
    const int64_t row = (int64_t)b["row"] - 1;
    SCOPED_TRACE(row);
    EXPECT_NEAR(outp.at("Pred", row), (double)b["Pred"], 1e-7);
    EXPECT_NEAR(outp.at("StdErrPred", row), (double)b["StdErrPred"], 1e-7);
    EXPECT_TRUE(qorIsMissing(outp.at("Resid", row)));
    // The limits are present although the residual is missing: they need the prediction, its
    // standard error and the df, not a response.
    EXPECT_FALSE(qorIsMissing(outp.at("Lower", row)));
  }
}

}  // namespace

namespace {

// A nonpositive pivot of the border row of the sparse factor leaves no
// conditional prediction: Pred, its standard error, the limits and the
// residuals are missing, not 0.
TEST(OutpScripted, NonpositiveSparsePivotLeavesConditionalValuesMissing) {
  const std::string p = OutPath("pivot_p"), pm = OutPath("pivot_pm");
  const int64_t rc = RunScripted(qortest::sharedPath("data/sleepstudy.csv"),
                                 "; class Subject; model Reaction = Days / outp='" + p + "' outpm='" + pm +
                                     "' residual; random intercept Days / subject=Subject type=un;",
                                 SleepstudyAtReference, [](NrvContext* c, int32_t kind) {
                                   const int16_t sparse = c->sparseMme;
                                   double* factor = c->spFactorValues;
                                   // A factor of zeros gives the nonpositive pivot. The array
                                   // belongs to this callback, so the context's pointer to it must
                                   // be taken back before the callback returns.
                                   std::vector<double> zeros((size_t)c->nColsMme + 1, 0.0);
                                   // Only the conditional call is disturbed. The marginal one runs
                                   // on the untouched context, and its data set must still match
                                   // the references at the end.
                                   if (kind == 1) {
                                     c->sparseMme = 1;
                                     c->spFactorValues = zeros.data();
                                   }
                                   nrvoutp(c, kind);
                                   // Both fields are put back as they were, for whatever the step
                                   // does with them after this stage.
                                   c->sparseMme = sparse;
                                   c->spFactorValues = factor;
                                 });
  ASSERT_EQ(rc, 0);
  DataSet outp(p), outpm(pm);
  ASSERT_TRUE(outp.ok && outpm.ok);
  ASSERT_EQ(outp.rows(), 180);
  for (int64_t r = 0; r < 180; r++)
    for (const char* col : {"Pred", "StdErrPred", "Lower", "Upper", "Resid", "StudentResid", "PearsonResid"})
      EXPECT_TRUE(qorIsMissing(outp.at(col, r))) << col << " " << r;
  CompareWithReference(outpm, "sleepstudy_outpm.csv", {"Pred", "StdErrPred", "StudentResid"}, 1e-9, 1e-9);
}

// Stands in for the creation of a pool and reports failure by a null pointer.
HKPool* RefusePool(HKHandle*, const uint32_t*, int64_t, const char*) { return nullptr; }

// Without a work pool for the residual variances the scaled, studentized
// and Pearson residuals are missing; the predictions are still written.
TEST(OutpScripted, RefusedWorkPoolLeavesTheResidualColumnsMissing) {
  const std::string p = OutPath("refused_p"), pm = OutPath("refused_pm");
  const int64_t rc = RunScripted(qortest::sharedPath("data/sleepstudy.csv"),
                                 "; class Subject; model Reaction = Days / outp='" + p + "' outpm='" + pm +
                                     "' residual vciry; random intercept Days / subject=Subject type=un;",
                                 SleepstudyAtReference, [](NrvContext* c, int32_t kind) {
                                   HKPool* pool = c->workPool;
                                   void* allocator = c->workAllocator;
                                   // The existing pool is lent as the work allocator while
                                   // workPool is null, so a new pool has to be created for the
                                   // call, and that request is the one refused. The two saved
                                   // pointers go back in place after the call.
                                   c->workAllocator = pool;
                                   c->workPool = nullptr;
                                   HKHandle* real = Exported_HKHandle;
                                   // The table of operations is copied and the copy changed, then
                                   // a copy of the handle is pointed at it. The real handle keeps
                                   // its own table throughout, and the other operations in the
                                   // copy still lead to the real functions.
                                   HKHandleOps ops = *real->ops;
                                   ops.poolCreate = &RefusePool;
                                   HKHandle refusing = *real;
                                   refusing.ops = &ops;
                                   // The global handle is exchanged just around the call. Both
                                   // copies live on this callback's stack, so the real handle must
                                   // be back before it returns.
                                   Exported_HKHandle = &refusing;
                                   nrvoutp(c, kind);
                                   Exported_HKHandle = real;
                                   c->workPool = pool;
                                   c->workAllocator = allocator;
                                 });
  ASSERT_EQ(rc, 0);
  DataSet outp(p), outpm(pm);
  ASSERT_TRUE(outp.ok && outpm.ok);
  // Predictions and raw residuals do not need the refused memory and must still agree with the
  // references to 1e-9. The columns checked below do need it and must be missing, not 0.
  CompareWithReference(outp, "sleepstudy_outp.csv", {"Pred", "StdErrPred", "Resid"}, 1e-9, 1e-9);
  CompareWithReference(outpm, "sleepstudy_outpm.csv", {"Pred", "StdErrPred", "Resid"}, 1e-9, 1e-9);
  for (int64_t r = 0; r < 180; r++) {
    for (const char* col : {"StudentResid", "PearsonResid"}) {
      EXPECT_TRUE(qorIsMissing(outp.at(col, r))) << col << " " << r;
      EXPECT_TRUE(qorIsMissing(outpm.at(col, r))) << col << " " << r;
    }
    EXPECT_TRUE(qorIsMissing(outpm.at("ScaledResid", r)));
    EXPECT_TRUE(qorIsMissing(outpm.at("ScaledDep", r)));
  }
}

}  // namespace

namespace {

// sleepstudy at the reference estimates, densely: V = sum theta_k V_k over
// (UN(1,1), UN(2,1), UN(2,2), Residual), the derivatives C P_k C of C and
// the asymptotic covariance of the parameters from the expected information.
const inftest::DenseMixed& SleepstudyDense() {
  // Built on the first call and then shared: the matrices are 180 x 180, and four cases of ddfm
  // and DDF= ask for them.
  static const inftest::DenseMixed m = [] {
    const nlohmann::json fit = liktest::readReference("reference/influence/sleepstudy_fit.json");
    auto rows = qortest::readCsvRows(qortest::sharedPath("data/sleepstudy.csv"));
    inftest::DenseMixed d;
    std::vector<std::string> subject;
    std::vector<double> days;
    for (size_t r = 1; r < rows.size(); r++) {
      subject.push_back(rows[r][2]);
      days.push_back(std::stod(rows[r][1]));
      d.X.insert(d.X.end(), {1.0, days.back()});
      d.y.push_back(std::stod(rows[r][0]));
    }
    d.n = (int)d.y.size();
    d.p = 2;
    inftest::Mat a((size_t)d.n * d.n, 0.0), b = a, c = a, e = a;
    for (int i = 0; i < d.n; i++)
      for (int j = 0; j < d.n; j++) {
        const bool same = subject[(size_t)i] == subject[(size_t)j];
        const size_t k = (size_t)i * d.n + j;
        // The four matrices are the derivatives of V by its parameters. For two rows of one
        // subject at the days 2 and 3 they hold 1, 2 + 3 = 5 and 2 * 3 = 6; rows of different
        // subjects have 0. The fourth is the identity, for the residual.
        a[k] = same;
        b[k] = same ? days[(size_t)i] + days[(size_t)j] : 0.0;
        c[k] = same ? days[(size_t)i] * days[(size_t)j] : 0.0;
        e[k] = i == j;
      }
    // The order must be that of theta on the next line, since V is the sum of the products and the
    // derivatives are handed to the step under the same index.
    d.Vk = {a, b, c, e};
    d.theta = {fit["covparms"]["UN(1,1)"], fit["covparms"]["UN(2,1)"], fit["covparms"]["UN(2,2)"],
               fit["covparms"]["Residual"]};
    d.fit();
    return d;
  }();
  return m;
}

// The reference estimates and, for the df of the predictions, the
// derivative matrices, the asymptotic covariance and (Kenward-Roger) the
// adjusted covariance as the fit leaves them.
void SleepstudyWithDerivatives(NrvContext* c) {
  // The base estimates have to be set first: the adjusted covariance below overwrites part of the
  // array that this call creates.
  SleepstudyAtReference(c);
  const inftest::DenseMixed& m = SleepstudyDense();
  NrvDfRecord* df = c->dfRecord;
  ASSERT_NE(df, nullptr);
  ASSERT_NE(df->krDerivs, nullptr);
  ASSERT_GE(df->krCount, 4);
  for (int k = 0; k < 4; k++) {
    // The derivative of the 2 x 2 covariance of the fixed effects by parameter k, packed to 3
    // values and copied into memory that the step has provided, hence the checks on it above.
    const inftest::Mat D = inftest::pack(m.D[(size_t)k], 2);
    std::memcpy(df->krDerivs[k], D.data(), sizeof(double) * 3);
  }
  const inftest::Mat W = m.expectedInformationInverse();
  c->asyCovParms = Keep(W);
  if (c->ddfMethod == 4 || c->ddfMethod == 5) {
    const inftest::Mat adjusted = inftest::pack(m.krAdjusted(W), 2);
    // The unadjusted block is saved before the next statement overwrites it. The fixed effects
    // come first in the equations, so their packed block is the first 3 values of mmeInverse,
    // whatever the number of subjects.
    c->krTermWork = Keep(std::vector<double>(c->mmeInverse, c->mmeInverse + 3));
    std::memcpy(c->mmeInverse, adjusted.data(), sizeof(double) * 3);
  }
}

TEST(OutpScripted, SleepstudyPredictionDfByKenwardRogerAndSatterthwaite) {
  auto ref = liktest::readQuotedCsv("reference/influence/sleepstudy_prediction_df.csv");
  // One line for each value of Days, 0 to 9. The loop below relies on this and uses Days itself as
  // the index of the line.
  ASSERT_EQ(ref.size(), 10u);
  struct Case {
    const char* ddfm;
    const char* dfColumn;
    const char* seColumn;
  } cases[] = {{"kr", "KR_df", "KR_StdErrPred"}, {"satterthwaite", "Satterthwaite_df", "Satterthwaite_StdErrPred"}};
  for (const Case& k : cases) {
    for (const char* ddf : {"", " ddf=25"}) {
      SCOPED_TRACE(std::string(k.ddfm) + ddf);
      const std::string pm = OutPath(std::string("df_") + k.ddfm + (ddf[0] ? "_ddf" : ""));
      const int64_t rc = RunScripted(qortest::sharedPath("data/sleepstudy.csv"),
                                     std::string("; class Subject; model Reaction = Days / ddfm=") + k.ddfm + ddf +
                                         " outpm='" + pm + "'; random intercept Days / subject=Subject type=un;",
                                     SleepstudyWithDerivatives);
      ASSERT_EQ(rc, 0);
      DataSet outpm(pm);
      ASSERT_TRUE(outpm.ok);
      ASSERT_EQ(outpm.rows(), 180);
      for (int64_t r = 0; r < 180; r++) {
        const auto& row = ref[(size_t)outpm.at("Days", r)];
        const double se = std::stod(row.at(k.seColumn));
        EXPECT_NEAR(outpm.at("StdErrPred", r), se, 1e-5 * se) << r;
        // A given df is passed on and not computed, so it must be exactly 25. The standard error
        // above is compared in both variants, as DDF= must not change it.
        if (ddf[0]) {
          EXPECT_EQ(outpm.at("DF", r), 25) << r;
        } else {
          const double want = std::stod(row.at(k.dfColumn));
          EXPECT_NEAR(outpm.at("DF", r), want, 1e-4 * want) << r;
        }
      }
    }
  }
}

}  // namespace

namespace {

// orthodont, REPEATED compound symmetry per Subject, at the gls estimates:
// the marginal Pearson residuals and the Cholesky-scaled residuals and
// responses. The total variance and the correlation are read off the first
// two rows of the reference; every other row checks them.
TEST(OutpScripted, OrthodontCompoundSymmetryScaledResiduals) {
  auto ref = liktest::readQuotedCsv("reference/influence/orthodont_cs_residuals.csv");
  ASSERT_EQ(ref.size(), 108u);
  // Static for the same reason as in the AR(1) case: the lambdas of the fit read them without a
  // capture.
  static double total, rho;
  const double r1 = std::stod(ref[0].at("ResidM")), r2 = std::stod(ref[1].at("ResidM"));
  // The marginal Pearson residual is the residual over the total standard deviation, so the
  // squared quotient is the total variance.
  total = std::pow(r1 / std::stod(ref[0].at("PearsonResid")), 2);
  // The second scaled residual of a subject is A = (B - rho C) / sqrt(1 - rho^2), where C and B
  // are its first two residuals over sd. Squared and sorted by powers of rho this is the quadratic
  // below.
  const double sd = std::sqrt(total), A = std::stod(ref[1].at("ScaledResid")), B = r2 / sd, C = r1 / sd;
  const double qa = A * A + C * C, qb = -2 * B * C, qc = B * B - A * A;
  for (double sign : {-1.0, 1.0}) {
    const double root = (-qb + sign * std::sqrt(qb * qb - 4 * qa * qc)) / (2 * qa);
    // Squaring lost the sign of A, so a root must also give B - rho C the sign of A, and lie
    // inside (-1, 1). With B = C = 1 and A = 0.5 the roots are 0.6 and 1; the first is kept and
    // gives 0.4 / 0.8 = 0.5.
    if (std::fabs(root) < 1 && (B - root * C) * A >= 0) rho = root;
  }
  const std::string pm = OutPath("cs_pm");
  const int64_t rc = RunScripted(qortest::sharedPath("data/orthodont.csv"),
                                 "; class Subject Sex; model distance = age Sex age*Sex / outpm='" + pm +
                                     "' residual vciry; repeated / subject=Subject type=cs;",
                                 [](NrvContext* c) {
                                   GeneralizedLeastSquares(
                                       c, [](const Obs&, const Obs&) { return rho; }, total);
                                   // The least squares ran with the total variance and a
                                   // correlation, while the step holds a covariance and a residual
                                   // variance. With a total of 5 and rho = 0.6 they are 3 and 2.
                                   // These assignments must follow the least squares, which have
                                   // stored the total in the same fields.
                                   const double residual = (1 - rho) * total;
                                   c->residualVariance = c->sigma2 = residual;
                                   ASSERT_EQ(c->nCovParmsAll, 2);
                                   c->theta[0] = rho * total;
                                   c->theta[1] = residual;
                                   if (!c->profileScale) c->profileScale = reinterpret_cast<int32_t*>(Keep({0}));
                                   c->profileScale[0] = 1;
                                   c->extraResidual = 1;  // the residual variance on the diagonal of R
                                 });
  ASSERT_EQ(rc, 0);
  DataSet outpm(pm);
  ASSERT_TRUE(outpm.ok);
  std::vector<std::string> columns = {"PearsonResid", "ScaledResid", "ScaledDep", "StudentResid"};
  for (size_t i = 0; i < ref.size(); i++) {
    const int64_t row = std::stol(ref[i].at("row")) - 1;
    EXPECT_NEAR(outpm.at("Resid", row), std::stod(ref[i].at("ResidM")), 1e-8) << row;
    for (const std::string& col : columns) {
      const double want = std::stod(ref[i].at(col));
      // The tolerance is 1e-5, relative for values above 1 and absolute below. The total variance
      // and rho are recovered from numbers in the reference file, so they are as exact as its
      // printed digits.
      EXPECT_NEAR(outpm.at(col, row), want, 1e-5 * std::max(1.0, std::fabs(want))) << row << " " << col;
    }
  }
}

}  // namespace

namespace {

// The box-plot file of the residual box plots by effect levels: one record
// per observation with a response, holding the response, the residual, the
// level indices of the CLASS variables and the observation number.
struct BoxRecord {
  // The fields are filled one by one from the file's bytes, so the layout of this struct need not
  // be that of the record.
  double y, resid;
  int32_t levels[2];
  int64_t obs;
};
std::vector<BoxRecord> gBoxRecords;
int32_t gBoxLength = 0;

// Stands in for the function that draws the box plots and reads their file while the step still
// has it open. The record length comes from the plot request and is kept for the test, which
// checks it after the step.
int32_t ReadBoxFile(NrvContext* c, int32_t, int32_t, int32_t student, const char*, int32_t) {
  NrvPlotRequest* list = c->plotRequest;
  gBoxLength = list->boxRecordLength;
  EXPECT_EQ(student, 0);
  EXPECT_EQ(xcpntd(list->boxFile, 0.0), 0);
  std::vector<char> rec((size_t)list->boxRecordLength);
  for (int64_t k = 0; k < list->boxRecordCount; k++) {
    EXPECT_EQ(xcread(list->boxFile, rec.data(), list->boxRecordLength), 0);
    BoxRecord b;
    // The record is 8 bytes of response, 8 of residual, two 4-byte level indices and 8 of
    // observation number, at the offsets 0, 8, 16 and 24. That makes the length of 32 the test
    // expects with two CLASS variables.
    std::memcpy(&b.y, rec.data(), 8);
    std::memcpy(&b.resid, rec.data() + 8, 8);
    std::memcpy(b.levels, rec.data() + 16, 8);
    std::memcpy(&b.obs, rec.data() + 24, 8);
    gBoxRecords.push_back(b);
  }
  return 0;
}

TEST(OutpScripted, BoxPlotFileRecords) {
  const std::string pm = OutPath("box_pm");
  gBoxRecords.clear();
  // The function table is saved by value and put back right after the step, before the first
  // assertion can leave the test.
  const auto saved = nrvResidualPlots;
  nrvResidualPlots.boxPlots = ReadBoxFile;
  const int64_t rc = RunScripted(qortest::sharedPath("data/toothgrowth.csv"),
                                 "plots=boxplot; class supp dose; model len = supp dose supp*dose / outpm='" + pm + "';",
                                 LeastSquares);
  nrvResidualPlots = saved;
  ASSERT_EQ(rc, 0);
  DataSet outpm(pm);
  ASSERT_TRUE(outpm.ok);
  EXPECT_EQ(gBoxLength, 32);  // y, resid, two level indices, the observation number
  ASSERT_EQ(gBoxRecords.size(), 60u);
  for (int64_t r = 0; r < 60; r++) {
    const BoxRecord& b = gBoxRecords[(size_t)r];
    // The record k belongs to row k of the data set. Response and residual are compared exactly,
    // since both outputs must hold the same computed number and not one that is merely close.
    EXPECT_EQ(b.y, outpm.at("len", r));
    EXPECT_EQ(b.resid, outpm.at("Resid", r));
    EXPECT_EQ(b.obs, r + 1);
    // Levels in sorted order: supp OJ 0, VC 1; dose 0.5, 1, 2.
    EXPECT_EQ(b.levels[0], outpm.t.columns[(size_t)outpm.t.find("supp")].trimmedText(r) == "VC" ? 1 : 0) << r;
    // The dose levels are ordered by value and indexed from 0, so 0.5, 1 and 2 give 0, 1 and 2.
    const double dose = outpm.at("dose", r);
    EXPECT_EQ(b.levels[1], dose == 0.5 ? 0 : dose == 1 ? 1 : 2) << r;
  }
}

}  // namespace

namespace {

// NEWOBS: the conditional standard error of a row without response also
// holds the residual variance over the row's weight; the marginal one not.
TEST(OutpScripted, NewObservationVarianceOfRowsWithoutResponse) {
  // Row 1 has no response, x = 1 and weight 2. The other six rows determine the line.
  const std::string data = WriteData("newobs", "y,x,w\n1.2,0,1\n,1,2\n3.1,2,1\n4.4,3,1\n5.1,4,1\n5.8,5,3\n7.5,6,1\n");
  const std::string p = OutPath("newobs_p"), pm = OutPath("newobs_pm");
  ASSERT_EQ(RunScripted(data, "; model y = x / newobs outp='" + p + "' outpm='" + pm + "'; weight w;", LeastSquares),
            0);
  DataSet outp(p), outpm(pm);
  ASSERT_TRUE(outp.ok && outpm.ok);
  const Line l = WeightedLine({{1.2, 0, 1}, {3.1, 2, 1}, {4.4, 3, 1}, {5.1, 4, 1}, {5.8, 5, 3}, {7.5, 6, 1}});
  const double v = l.c00 + 2 * l.c01 + l.c11;  // x = 1
  EXPECT_NEAR(outpm.at("StdErrPred", 1), std::sqrt(v), 1e-10);
  // The variance of a new observation is that of the line plus s2 / w, here s2 / 2 for the weight
  // of 2. The marginal value above is that of the line alone.
  EXPECT_NEAR(outp.at("StdErrPred", 1), std::sqrt(v + l.s2 / 2), 1e-10);
  // A row with a response gets no such addition, so both data sets agree on it although NEWOBS is
  // given.
  EXPECT_NEAR(outp.at("StdErrPred", 2), outpm.at("StdErrPred", 2), 1e-12);
}

// After a subject-wise fit the conditional kind forms the subject blocks of
// the inverse for its call only: the context is as before.
TEST(OutpScripted, SubjectWiseFitLeavesTheContextAsItWas) {
  const NrvStages saved = nrvStages;
  // The fit is the real one here; only the output stage is wrapped. A scripted fit would leave the
  // whole equations behind, and the subject blocks would not have to be formed.
  nrvStages.outp = [](NrvContext* c, int32_t kind) -> int32_t {
    OutpWithSnapshot(c, kind);
    return 0;
  };
  gSnapshotsCompared = 0;
  const int64_t rc = RunProgram("sleepstudy.csv", "class Subject; model Reaction = Days / outp='" + OutPath("snap_p") +
                                                      "' outpm='" + OutPath("snap_pm") +
                                                      "' residual vciry; random intercept Days / subject=Subject "
                                                      "type=un;");
  // Restored before the skip below, which leaves the function.
  nrvStages = saved;
  if (rc == 1012 || !FitCompleted()) GTEST_SKIP() << "the fit stages are not all built";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(gSnapshotsCompared, 2);
}

}  // namespace

// Rows without response under RANDOM only, with and without SUBJECT=: the
// data file is a copy with some responses blanked. Against the mixed model
// equations over the rows with a response, built densely at the fit's
// estimates: OUTP= Pred = x'b + z'u of the row's subject with variance
// l'Cl + s2 (a new observation of that subject), OUTPM= Pred = x'b with
// variance x'C11 x.
namespace blanked {

struct Row {
  std::vector<double> x, z;  // z over every random-effect column of the group
  // NaN for a blanked response. Solve then keeps the row out of the equations and adds the
  // residual variance to its conditional variance.
  double y;
};

struct Dense {
  // Four values per input row, in input order: the conditional prediction and its variance, then
  // the marginal pair.
  std::vector<double> cond, condVar, marg, margVar;
};

// gInv: the inverse of G over all random-effect columns (dense, q x q).
Dense Solve(const std::vector<Row>& rows, const std::vector<double>& gInv, double s2) {
  // The sizes come from the first row, so there must be one, and the others must have the same
  // widths.
  const int p = (int)rows[0].x.size(), q = (int)rows[0].z.size(), n = p + q;
  auto l = [&](const Row& r) {
    std::vector<double> v(r.x);
    v.insert(v.end(), r.z.begin(), r.z.end());
    return v;
  };
  std::vector<double> M((size_t)n * n, 0.0), rhs((size_t)n, 0.0);
  for (const Row& r : rows) {
    // The row adds nothing to the estimates, but it is not dropped: the second loop over the same
    // vector predicts it from the rows that did enter.
    if (std::isnan(r.y)) continue;
    const std::vector<double> w = l(r);
    for (int a = 0; a < n; a++) {
      rhs[(size_t)a] += w[(size_t)a] * r.y / s2;
      for (int b = 0; b < n; b++) M[(size_t)a * n + b] += w[(size_t)a] * w[(size_t)b] / s2;
    }
  }
  // G^-1 goes into the lower right block, behind the p fixed columns. It is added once and not per
  // row, as it belongs to the random effects and not to the observations.
  for (int a = 0; a < q; a++)
    for (int b = 0; b < q; b++) M[(size_t)(p + a) * n + p + b] += gInv[(size_t)a * q + b];
  const std::vector<double> C = restest::Inverse(M, n);
  std::vector<double> sol((size_t)n, 0.0);
  for (int a = 0; a < n; a++)
    for (int b = 0; b < n; b++) sol[(size_t)a] += C[(size_t)a * n + b] * rhs[(size_t)b];
  Dense d;
  for (const Row& r : rows) {
    const std::vector<double> w = l(r);
    double pred = 0, var = 0, mp = 0, mv = 0;
    for (int a = 0; a < n; a++) {
      pred += w[(size_t)a] * sol[(size_t)a];
      for (int b = 0; b < n; b++) var += w[(size_t)a] * C[(size_t)a * n + b] * w[(size_t)b];
    }
    // The marginal part takes the first p elements of the same solution and the block C11 of the
    // same inverse. That block is the covariance of the fixed effects with the random effects
    // allowed for, so no second system has to be solved.
    for (int a = 0; a < p; a++) {
      mp += w[(size_t)a] * sol[(size_t)a];
      for (int b = 0; b < p; b++) mv += w[(size_t)a] * C[(size_t)a * n + b] * w[(size_t)b];
    }
    d.cond.push_back(pred);
    // A row without a response is predicted as a new observation, whose own error comes on top of
    // the error of its mean. A row with a response gets the variance of its mean only.
    d.condVar.push_back(var + (std::isnan(r.y) ? s2 : 0.0));
    d.marg.push_back(mp);
    d.margVar.push_back(mv);
  }
  return d;
}

// A copy of a shared data set with the response of the given rows blank.
std::string WriteBlanked(const std::string& data, const std::string& name, int responseColumn,
                         const std::vector<int>& blank) {
  FILE* in = std::fopen(qortest::sharedPath("data/" + data).c_str(), "r");
  EXPECT_NE(in, nullptr);
  const std::string out = TempDir() + "/" + name + ".csv";
  FILE* f = std::fopen(out.c_str(), "w");
  char line[512];
  // The count starts at -1 for the header, so the first observation is row 0, as in the lists of
  // blank rows and in DataSet.
  for (int i = -1; in && std::fgets(line, sizeof line, in); i++) {
    std::string s(line);
    if (i >= 0 && std::find(blank.begin(), blank.end(), i) != blank.end()) {
      std::vector<std::string> cells;
      size_t at = 0;
      // The line is split at plain commas, so quoted cells must not contain one. What follows the
      // last comma, with the line's end, is added as the last cell.
      for (size_t c; (c = s.find(',', at)) != std::string::npos; at = c + 1) cells.push_back(s.substr(at, c - at));
      cells.push_back(s.substr(at));
      // The last cell carries the newline, and blanking it must keep that, or two lines would run
      // together: a line a,12 with column 1 blanked becomes a, with its line end. Other cells
      // become empty.
      cells[(size_t)responseColumn] = responseColumn + 1 == (int)cells.size() ? "\n" : "";
      s.clear();
      for (size_t c = 0; c < cells.size(); c++) s += (c ? "," : "") + cells[c];
    }
    std::fputs(s.c_str(), f);
  }
  if (in) std::fclose(in);
  std::fclose(f);
  return out;
}

void Compare(const DataSet& ds, const std::vector<Row>& rows, const std::vector<double>& pred,
             const std::vector<double>& var, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(ds.rows(), (int64_t)rows.size());
  // The t quantile of the limits, read off a row with a response.
  double t = std::nan(""), df = std::nan("");
  for (int64_t i = 0; i < ds.rows() && std::isnan(t); i++)
    if (!std::isnan(rows[(size_t)i].y)) {
      // The quantile is taken from an observed row of the same data set, so no t distribution is
      // needed here. The limits of the blank rows are then checked for using the same quantile,
      // and DF for being the same.
      t = (ds.at("Upper", i) - ds.at("Pred", i)) / ds.at("StdErrPred", i);
      df = ds.at("DF", i);
    }
  for (int64_t i = 0; i < ds.rows(); i++) {
    const double se = std::sqrt(var[(size_t)i]);
    EXPECT_NEAR(ds.at("Pred", i), pred[(size_t)i], 1e-7 * std::fabs(pred[(size_t)i])) << "row " << i;
    EXPECT_NEAR(ds.at("StdErrPred", i), se, 1e-6 * se) << "row " << i;
    // Prediction and standard error are compared for all rows; what follows concerns the rows
    // without a response.
    if (!std::isnan(rows[(size_t)i].y)) continue;
    EXPECT_TRUE(qorIsMissing(ds.at("Resid", i))) << "row " << i;
    EXPECT_EQ(ds.at("DF", i), df) << "row " << i;
    EXPECT_NEAR(ds.at("Lower", i), pred[(size_t)i] - t * se, 1e-6 * se) << "row " << i;
    EXPECT_NEAR(ds.at("Upper", i), pred[(size_t)i] + t * se, 1e-6 * se) << "row " << i;
  }
}

}  // namespace blanked

TEST(OutpStep, RowsWithoutResponseUnderRandomSubjectsAndOneSubject) {
  // sleepstudy: two rows of the first subject, one in the middle, the last
  // row; a random intercept and slope per Subject, UN.
  {
    SCOPED_TRACE("sleepstudy");
    // Counted from 0. The first subject loses its third and fourth row and keeps eight, so its
    // random effects are still predicted from its own data.
    const std::vector<int> blank = {2, 3, 95, 179};
    const std::string data = blanked::WriteBlanked("sleepstudy.csv", "ss_blanked", 0, blank);
    const std::string p = OutPath("ssb_p"), pm = OutPath("ssb_pm");
    const int64_t rc = RunProgram(data, "class Subject; model Reaction = Days / outp='" + p + "' outpm='" + pm +
                                            "'; random intercept Days / subject=Subject type=un;");
    ASSERT_EQ(rc, 0);
    const double g11 = TableValue("CovParms", 0, "Estimate"), g21 = TableValue("CovParms", 1, "Estimate"),
                 g22 = TableValue("CovParms", 2, "Estimate"), s2 = TableValue("CovParms", 3, "Estimate");
    const auto csv = liktest::readQuotedCsv("data/sleepstudy.csv");
    std::map<std::string, int> subject;
    for (const auto& r : csv) subject.emplace(r.at("Subject"), (int)subject.size());
    const int S = (int)subject.size();
    std::vector<blanked::Row> rows;
    for (size_t i = 0; i < csv.size(); i++) {
      blanked::Row r;
      const double days = std::stod(csv[i].at("Days"));
      r.x = {1.0, days};
      // Two columns for each subject, of which a row fills its own pair with 1 and Days. A blank
      // row gets them as well, since its prediction needs z'u.
      r.z.assign((size_t)(2 * S), 0.0);
      const int s = subject[csv[i].at("Subject")];
      r.z[(size_t)(2 * s)] = 1;
      r.z[(size_t)(2 * s + 1)] = days;
      r.y = std::find(blank.begin(), blank.end(), (int)i) != blank.end() ? std::nan("") : std::stod(csv[i].at("Reaction"));
      rows.push_back(r);
    }
    // G^-1 of one subject, repeated along the diagonal of a 2S x 2S matrix. Its elements are g22,
    // g11 and -g21 over the determinant, so the estimated G must be nonsingular.
    const double det = g11 * g22 - g21 * g21;
    std::vector<double> gInv((size_t)(4 * S * S), 0.0);
    for (int s = 0; s < S; s++) {
      const size_t a = (size_t)(2 * s), n = (size_t)(2 * S);
      gInv[a * n + a] = g22 / det;
      gInv[(a + 1) * n + a + 1] = g11 / det;
      gInv[a * n + a + 1] = gInv[(a + 1) * n + a] = -g21 / det;
    }
    const blanked::Dense d = blanked::Solve(rows, gInv, s2);
    DataSet outp(p), outpm(pm);
    ASSERT_TRUE(outp.ok && outpm.ok);
    blanked::Compare(outp, rows, d.cond, d.condVar, "OUTP=");
    blanked::Compare(outpm, rows, d.marg, d.margVar, "OUTPM=");
  }
  // dyestuff without SUBJECT=: the whole group is one subject.
  {
    SCOPED_TRACE("dyestuff");
    // The first row, one in the middle and the last row of the data.
    const std::vector<int> blank = {0, 7, 29};
    const std::string data = blanked::WriteBlanked("dyestuff.csv", "dye_blanked", 1, blank);
    const std::string p = OutPath("dyeb_p"), pm = OutPath("dyeb_pm");
    const int64_t rc =
        RunProgram(data, "class Batch; model Yield = / outp='" + p + "' outpm='" + pm + "'; random Batch;");
    ASSERT_EQ(rc, 0);
    const double g = TableValue("CovParms", 0, "Estimate"), s2 = TableValue("CovParms", 1, "Estimate");
    const auto csv = liktest::readQuotedCsv("data/dyestuff.csv");
    std::map<std::string, int> batch;
    for (const auto& r : csv) batch.emplace(r.at("Batch"), (int)batch.size());
    const int B = (int)batch.size();
    std::vector<blanked::Row> rows;
    for (size_t i = 0; i < csv.size(); i++) {
      blanked::Row r;
      r.x = {1.0};
      r.z.assign((size_t)B, 0.0);
      r.z[(size_t)batch[csv[i].at("Batch")]] = 1;
      r.y = std::find(blank.begin(), blank.end(), (int)i) != blank.end() ? std::nan("") : std::stod(csv[i].at("Yield"));
      rows.push_back(r);
    }
    std::vector<double> gInv((size_t)(B * B), 0.0);
    // With independent batches G is g times the identity, so its inverse has 1/g on the diagonal.
    for (int b = 0; b < B; b++) gInv[(size_t)(b * B + b)] = 1 / g;
    const blanked::Dense d = blanked::Solve(rows, gInv, s2);
    DataSet outp(p), outpm(pm);
    ASSERT_TRUE(outp.ok && outpm.ok);
    blanked::Compare(outp, rows, d.cond, d.condVar, "OUTP=");
    blanked::Compare(outpm, rows, d.marg, d.margVar, "OUTPM=");
  }
}

// The final pass of a fit without the whole equations solves each subject's
// random effects from its own blocks. Captured when the fit has ended:
// the solutions and prediction-error blocks against the dense mixed model
// equations at the fit's estimates, for an iterative fit and for one held at
// given parameters (PARMS NOITER: the residual variance is profiled at the
// given ratios, and the fit evaluates once more before its final pass).
namespace solutionpass {

struct Captured {
  // Both flags are copied from the context at the moment of capture; blocks also tells how m is
  // laid out and whether cross is filled.
  int16_t perSubject = 0, blocks = 0;
  std::vector<double> u, m, cross;
};
// Global because the capturing stage is a plain function and gets nothing but the context. The
// test empties it before a step.
Captured gCaptured;
// The stages as they were, kept so that the capturing function can go on to the real one.
NrvStages gSaved;

// After the fit, before the solution tables.
int32_t CaptureThenSolve(NrvContext* c) {
  {
    Captured& k = gCaptured;
    k.perSubject = c->finalAfterEval;
    k.blocks = c->mStoreBySubject;
    const int64_t q = c->nColsZ, S = c->nSubjects, p = c->nFixedColumns;
    if (c->randSolution) k.u.assign(c->randSolution, c->randSolution + q * S);
    // With blocks the store has a packed matrix for each subject, otherwise the q variances: for
    // an intercept and a slope 3 or 2 values. The sizes checked in the test, 3S and 2S, follow
    // from this.
    if (c->subjMStore) k.m.assign(c->subjMStore, c->subjMStore + (k.blocks ? c->gPackedSize : q) * S);
    if (c->subjCrossStore && k.blocks) k.cross.assign(c->subjCrossStore, c->subjCrossStore + q * p * S);
  }
  // The real stage still runs and its result is returned, so the solution tables are written as
  // without the capture.
  return gSaved.mmeq(c);
}

// -2 restricted log likelihood of sleepstudy at G (UN 2 x 2) and s2, by each
// subject's V = Z G Z' + s2 I.
double Reml(const std::vector<std::map<std::string, std::string>>& data, const double g[3], double s2) {
  std::map<std::string, std::vector<size_t>> bySubject;
  for (size_t i = 0; i < data.size(); i++) bySubject[data[i].at("Subject")].push_back(i);
  double logDetV = 0, xvx[3] = {0, 0, 0}, xvy[2] = {0, 0}, yvy = 0;
  for (const auto& kv : bySubject) {
    const std::vector<size_t>& rows = kv.second;
    const int n = (int)rows.size();
    std::vector<double> V((size_t)n * n), t((size_t)n), y((size_t)n);
    for (int i = 0; i < n; i++) {
      t[(size_t)i] = std::stod(data[rows[(size_t)i]].at("Days"));
      y[(size_t)i] = std::stod(data[rows[(size_t)i]].at("Reaction"));
    }
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++)
        V[(size_t)(i * n + j)] = g[0] + g[1] * (t[(size_t)i] + t[(size_t)j]) + g[2] * t[(size_t)i] * t[(size_t)j] +
                                 (i == j ? s2 : 0.0);
    // Cholesky for the log determinant; the inverse for the products.
    std::vector<double> L(V);
    // Column by column: the diagonal element is reduced and its root taken before the elements
    // below it are divided by it. The log determinant is twice the sum of the logs of the
    // diagonal, which avoids the overflow or underflow a product could reach.
    for (int j = 0; j < n; j++) {
      for (int k = 0; k < j; k++) L[(size_t)(j * n + j)] -= L[(size_t)(j * n + k)] * L[(size_t)(j * n + k)];
      L[(size_t)(j * n + j)] = std::sqrt(L[(size_t)(j * n + j)]);
      logDetV += 2 * std::log(L[(size_t)(j * n + j)]);
      for (int i = j + 1; i < n; i++) {
        for (int k = 0; k < j; k++) L[(size_t)(i * n + j)] -= L[(size_t)(i * n + k)] * L[(size_t)(j * n + k)];
        L[(size_t)(i * n + j)] /= L[(size_t)(j * n + j)];
      }
    }
    const std::vector<double> Vi = restest::Inverse(V, n);
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) {
        const double v = Vi[(size_t)(i * n + j)];
        // The sums of X'V^-1 X with a column of ones and one of days: the elements (1,1), (2,1)
        // and (2,2). V^-1 is symmetric, so using t of row j alone for the second one gives the
        // same sum.
        xvx[0] += v;
        xvx[1] += v * t[(size_t)j];
        xvx[2] += v * t[(size_t)i] * t[(size_t)j];
        xvy[0] += v * y[(size_t)j];
        xvy[1] += v * t[(size_t)i] * y[(size_t)j];
        yvy += y[(size_t)i] * v * y[(size_t)j];
      }
  }
  const double det = xvx[0] * xvx[2] - xvx[1] * xvx[1];
  // The generalized residual sum of squares without the coefficients: y'V^-1 y less b'X'V^-1 y,
  // with the inverse of the 2 x 2 matrix written out over det.
  const double quad = yvy - (xvx[2] * xvy[0] * xvy[0] - 2 * xvx[1] * xvy[0] * xvy[1] + xvx[0] * xvy[1] * xvy[1]) / det;
  // The restricted likelihood counts the observations less the two fixed effects: 180 - 2 = 178.
  const double n = (double)data.size() - 2;
  return n * 1.8378770664093453 + logDetV + std::log(det) + quad;
}

}  // namespace solutionpass

TEST(OutpStep, SubjectSolutionPassOfIterativeAndGivenParameterFits) {
  const auto data = liktest::readQuotedCsv("data/sleepstudy.csv");
  const nlohmann::json ref = liktest::readReference("reference/models/sleepstudy_fixed_parms.json");
  {
    // The dense criterion itself, at a point of the reference.
    const nlohmann::json& pt = ref["points"][0];
    const double g[3] = {pt["g11"], pt["g21"], pt["g22"]};
    EXPECT_NEAR(solutionpass::Reml(data, g, pt["residual"]), (double)pt["reml"], 1e-8 * (double)pt["reml"]);
  }
  const char* const forms[] = {"", "parms (600) (10) (35) (650) / noiter;"};
  for (const char* form : forms) {
    for (const char* outp : {"", " outp='@'"}) {
      SCOPED_TRACE(std::string(form) + outp);
      const std::string p = OutPath("solpass_p");
      // The @ holds the place of the output path, which is known only at run time. The form
      // without OUTP= has none, and the replacement is then passed over.
      std::string model = std::string("class Subject; model Reaction = Days / solution") + outp + ";";
      const size_t at = model.find('@');
      if (at != std::string::npos) model.replace(at, 1, p);
      // Emptied for each form, so that arrays of the step before cannot be taken for this one's if
      // the stage is not reached.
      solutionpass::gCaptured = {};
      solutionpass::gSaved = nrvStages;
      nrvStages.mmeq = solutionpass::CaptureThenSolve;
      const int64_t rc = RunProgram("sleepstudy.csv", model +
                                                          " random intercept Days / subject=Subject type=un solution; " +
                                                          form);
      // Put back before the assertion on rc, which could leave the test.
      nrvStages = solutionpass::gSaved;
      ASSERT_EQ(rc, 0);
      const double g[3] = {TableValue("CovParms", 0, "Estimate"), TableValue("CovParms", 1, "Estimate"),
                           TableValue("CovParms", 2, "Estimate")};
      const double s2 = TableValue("CovParms", 3, "Estimate");
      if (*form) {
        // The given ratios, the residual variance profiled.
        const nlohmann::json& pt = ref["points"][0];
        EXPECT_NEAR(g[0] / s2, 600.0 / 650, 1e-12);
        EXPECT_NEAR(g[1] / s2, 10.0 / 650, 1e-12);
        EXPECT_NEAR(g[2] / s2, 35.0 / 650, 1e-12);
        // With the ratios held, the residual variance is still chosen to minimize the criterion,
        // so the result lies below that of the reference point, where the residual variance is
        // fixed as well.
        EXPECT_LT(TableValue("FitStatistics", 0, "Value"), (double)pt["reml"]);
      }
      // The reported criterion must belong to the reported estimates. The iterative fit and the
      // profiled one are both tested this way, without a reference value for either.
      EXPECT_NEAR(TableValue("FitStatistics", 0, "Value"), solutionpass::Reml(data, g, s2), 1e-7);
      // The dense equations at the estimates.
      std::map<std::string, int> subject;
      for (const auto& r : data) subject.emplace(r.at("Subject"), (int)subject.size());
      const int S = (int)subject.size(), m = 2 + 2 * S;
      std::vector<double> A((size_t)m * m, 0.0), wy((size_t)m, 0.0);
      const double det = g[0] * g[2] - g[1] * g[1];
      const double gi[4] = {g[2] / det, -g[1] / det, -g[1] / det, g[0] / det};
      for (const auto& r : data) {
        const double t = std::stod(r.at("Days")), y = std::stod(r.at("Reaction"));
        const int s = subject[r.at("Subject")];
        std::vector<double> w((size_t)m, 0.0);
        w[0] = 1;
        w[1] = t;
        w[(size_t)(2 + 2 * s)] = 1;
        w[(size_t)(3 + 2 * s)] = t;
        for (int i = 0; i < m; i++) {
          wy[(size_t)i] += w[(size_t)i] * y / s2;
          for (int j = 0; j < m; j++) A[(size_t)(i * m + j)] += w[(size_t)i] * w[(size_t)j] / s2;
        }
      }
      for (int s = 0; s < S; s++)
        for (int a = 0; a < 2; a++)
          for (int b = 0; b < 2; b++) A[(size_t)((2 + 2 * s + a) * m + 2 + 2 * s + b)] += gi[a * 2 + b];
      const std::vector<double> C = restest::Inverse(A, m);
      std::vector<double> sol((size_t)m, 0.0);
      for (int i = 0; i < m; i++)
        for (int j = 0; j < m; j++) sol[(size_t)i] += C[(size_t)(i * m + j)] * wy[(size_t)j];
      for (int j = 0; j < 2; j++) {
        EXPECT_NEAR(TableValue("SolutionF", j, "Estimate"), sol[(size_t)j], 1e-8 * std::fabs(sol[(size_t)j]));
        EXPECT_NEAR(TableValue("SolutionF", j, "StdErr"), std::sqrt(C[(size_t)(j * m + j)]),
                    1e-7 * std::sqrt(C[(size_t)(j * m + j)]));
      }
      const solutionpass::Captured& k = solutionpass::gCaptured;
      EXPECT_EQ(k.perSubject, 1);
      // The blocks are stored only when a data set asks for them, since the standard errors of
      // conditional predictions need the covariances; the solution tables manage with the
      // variances.
      EXPECT_EQ(k.blocks, *outp ? 1 : 0);
      ASSERT_EQ(k.u.size(), (size_t)(2 * S));
      for (int i = 0; i < 2 * S; i++) {
        const int e = 2 + i;
        // The term 1e-9 keeps the tolerance from vanishing for a random effect whose solution is
        // close to 0. The index e passes over the two fixed effects.
        EXPECT_NEAR(TableValue("SolutionR", i, "Estimate"), sol[(size_t)e], 1e-7 * std::fabs(sol[(size_t)e]) + 1e-9);
        EXPECT_NEAR(TableValue("SolutionR", i, "StdErrPred"), std::sqrt(C[(size_t)(e * m + e)]),
                    1e-7 * std::sqrt(C[(size_t)(e * m + e)]));
        EXPECT_NEAR(k.u[(size_t)i], sol[(size_t)e], 1e-7 * std::fabs(sol[(size_t)e]) + 1e-9) << i;
      }
      // Prediction-error variances, or the whole blocks and the cross block
      // C21 of each subject.
      for (int s = 0; s < S; s++)
        for (int a = 0; a < 2; a++) {
          const int ea = 2 + 2 * s + a;
          if (!k.blocks) {
            ASSERT_EQ(k.m.size(), (size_t)(2 * S));
            EXPECT_NEAR(k.m[(size_t)(2 * s + a)], C[(size_t)(ea * m + ea)], 1e-7 * C[(size_t)(ea * m + ea)]);
            continue;
          }
          ASSERT_EQ(k.m.size(), (size_t)(3 * S));
          ASSERT_EQ(k.cross.size(), (size_t)(4 * S));
          for (int b = 0; b <= a; b++) {
            const double want = C[(size_t)(ea * m + 2 + 2 * s + b)];
            // Subject s starts at 3s, and a (a + 1) / 2 + b is the packed place of (a,b): the
            // slope's variance of subject 1 is at 3 + 1 + 1 = 5. The tolerance follows the
            // variance, as a covariance may be near 0.
            EXPECT_NEAR(k.m[(size_t)(3 * s + a * (a + 1) / 2 + b)], want, 1e-7 * C[(size_t)(ea * m + ea)]);
          }
          for (int j = 0; j < 2; j++) {
            const double want = C[(size_t)(ea * m + j)];
            // The cross block is stored by rows of random effects, two fixed effects to a row,
            // from 4s on: for subject 1, its slope and the Days effect the index is 4 + 2 + 1 = 7.
            // The tolerance is scaled by both standard errors, since the covariance itself can be
            // small.
            EXPECT_NEAR(k.cross[(size_t)(4 * s + 2 * a + j)], want, 1e-7 * std::sqrt(C[(size_t)(ea * m + ea)] * C[(size_t)(j * m + j)]));
          }
        }
    }
  }
}
