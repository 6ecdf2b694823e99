// Schools nested in areas, balanced: 70 areas of 3 schools of 2 rows. REML
// is the analysis of variance there (every mean square in its order), so
// the covariance parameters, the mean and its standard error have closed
// forms. Each way of writing the model gives them: the nested effect after
// the one it is nested in (its run of columns leads the elimination, the
// areas join the tail), the same through a SUBJECT=, the nested effect
// first, and the sparse equations of all data.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"

namespace norva_fit_nested_fit_test {

namespace {

using fitdense::Cell;
using qor::host::OutputTable;

constexpr int kAreas = 70, kSchools = 3, kRows = 2;

struct Fit {
  std::vector<double> parms;
  double m2 = std::nan(""), beta = std::nan(""), se = std::nan("");
};

int64_t RunNorva(const std::string& path, const std::string& options, const std::string& statements, Fit* f) {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string step = "NORVA DATA='" + path + "'" + options + "; " + statements;
  const int64_t rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1);
  const qor::host::Document& doc = qor::host::currentDocument();
  if (const OutputTable* t = doc.findTable("CovParms"))
    for (size_t r = 0; r < t->rows.size(); r++) f->parms.push_back(Cell(*t, r, "Estimate"));
  if (const OutputTable* t = doc.findTable("FitStatistics")) f->m2 = Cell(*t, 0, "Value");
  if (const OutputTable* t = doc.findTable("SolutionF")) {
    f->beta = Cell(*t, 0, "Estimate");
    f->se = Cell(*t, 0, "StdErr");
  }
  return rc;
}

struct Design {
  std::string path;
  std::vector<double> y;  // area by area, school by school
};

Design NestedCsv() {
  Design d;
  d.path = "/tmp/qor_nested_fit_" + std::to_string(getpid()) + ".csv";
  std::ofstream out(d.path);
  out.precision(17);
  out << "y,area,school\n";
  std::mt19937_64 rng(41);
  std::normal_distribution<double> z(0, 1);
  for (int a = 0; a < kAreas; a++) {
    const double ea = 1.1 * z(rng);
    for (int s = 0; s < kSchools; s++) {
      const double es = 0.8 * z(rng);
      for (int r = 0; r < kRows; r++) {
        const double y = 2.0 + ea + es + 0.5 * z(rng);
        d.y.push_back(y);
        // Schools numbered within their area.
        out << y << ",a" << a << ",s" << s << "\n";
      }
    }
  }
  return d;
}

double Rel(double got, double want) { return std::fabs(got - want) / std::fabs(want); }

}  // namespace

TEST(NestedFit, EveryFormOfTheModelGivesTheAnalysisOfVariance) {
  const Design d = NestedCsv();
  // Mean squares of areas, schools within areas and rows within schools.
  const int n = kAreas * kSchools * kRows;
  double mean = 0;
  for (double v : d.y) mean += v / n;
  double ssa = 0, ssb = 0, sse = 0;
  for (int a = 0; a < kAreas; a++) {
    double ma = 0;
    for (int k = 0; k < kSchools * kRows; k++) ma += d.y[(size_t)(a * kSchools * kRows + k)] / (kSchools * kRows);
    ssa += kSchools * kRows * (ma - mean) * (ma - mean);
    for (int s = 0; s < kSchools; s++) {
      double ms = 0;
      for (int r = 0; r < kRows; r++) ms += d.y[(size_t)((a * kSchools + s) * kRows + r)] / kRows;
      ssb += kRows * (ms - ma) * (ms - ma);
      for (int r = 0; r < kRows; r++) {
        const double e = d.y[(size_t)((a * kSchools + s) * kRows + r)] - ms;
        sse += e * e;
      }
    }
  }
  const double msa = ssa / (kAreas - 1), msb = ssb / (kAreas * (kSchools - 1)),
               mse = sse / (kAreas * kSchools * (kRows - 1));
  ASSERT_GT(msa, msb);
  ASSERT_GT(msb, mse);
  const double area = (msa - msb) / (kSchools * kRows), school = (msb - mse) / kRows;
  const double se = std::sqrt(msa / n);

  struct Form {
    const char* name;
    std::string options, random;
    bool schoolFirst;
  };
  const std::vector<Form> forms = {
      {"nested after the outer effect", "", "random area school(area);", false},
      {"through SUBJECT=", "", "random area; random intercept / subject=school(area);", false},
      {"nested effect first", "", "random school(area) area;", true},
      {"sparse equations", " sparse", "random area school(area);", false},
  };
  Fit first;
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    Fit fit;
    ASSERT_EQ(RunNorva(d.path, f.options, "class area school; model y = / solution; " + f.random, &fit), 0);
    ASSERT_EQ(fit.parms.size(), 3u);
    const double wantArea = f.schoolFirst ? fit.parms[1] : fit.parms[0];
    const double wantSchool = f.schoolFirst ? fit.parms[0] : fit.parms[1];
    EXPECT_LT(Rel(wantArea, area), 1e-7);
    EXPECT_LT(Rel(wantSchool, school), 1e-7);
    EXPECT_LT(Rel(fit.parms[2], mse), 1e-7);
    EXPECT_LT(Rel(fit.beta, mean), 1e-9);
    EXPECT_LT(Rel(fit.se, se), 1e-7);
    if (first.parms.empty()) {
      first = fit;
      continue;
    }
    EXPECT_LT(Rel(fit.m2, first.m2), 1e-9);
  }
  std::remove(d.path.c_str());
}

}  // namespace norva_fit_nested_fit_test
