// The iteration history of Laplace and quadrature fits through ./qor (one
// row per iteration of the optimizer run, ending at the fit's -2 log
// likelihood) and the R-side count of Dimensions with a residual structure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_fit_marginal_history_test {

namespace {

using json = nlohmann::json;
using tarnvelfit::runProgram;

// Reads a cell as a double whether it is stored as an integer or a real. An absent column records
// a failure and gives NAN; EXPECT_GE is used because the ASSERT macros return without a value and
// so do not compile in a function returning double. The caller must pass a table that exists and a
// row within it.
double number(const qor::host::OutputTable* t, size_t row, const char* column) {
  const int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << column;
  if (c < 0) return NAN;
  const qor::host::OutputCell& cell = t->rows[row][(size_t)c];
  return cell.kind == qor::host::OutputCell::Integer ? (double)cell.integer : cell.number;
}

// The options end up inside the PROC statement, before its semicolon, while the statements go just
// before RUN and must bring their own semicolon, as "nloptions maxiter=2;" does.
std::string cbpp(const std::string& method, const std::string& options = "", const std::string& statements = "") {
  return "proc tarnvel data=cbpp nothreads method=" + method + " " + options +
         "; class herd period; model incidence/size = period / dist=binomial; random intercept / subject=herd; " +
         statements + " run;";
}

TEST(TarnvelMarginalHistory, OneRowPerIterationEndingAtTheReferenceLikelihood) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/fits.json")));
  const struct {
    const char* name;
    const char* method;
    const char* reference;
  } cases[] = {{"cbpp_laplace_history", "laplace", "cbpp_laplace"}, {"cbpp_quad5_history", "quad(qpoints=5)", "cbpp_quad5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The objective is -2 log likelihood, so the reference value serves both as the target and,
    // times 1e-6, as the scale of the tolerance.
    const double m2ll = all[c.reference]["m2ll"].get<double>();
    const qor::host::Document doc = runProgram(c.name, cbpp(c.method));
    const qor::host::OutputTable* h = doc.findTable("IterHistory");
    ASSERT_NE(h, nullptr);
    // The second argument of findTable counts tables of the same name from 0, so this asks for a
    // second history and expects none.
    EXPECT_EQ(doc.findTable("IterHistory", 1), nullptr);
    std::vector<std::string> names;
    for (const auto& col : h->columns) names.push_back(col.name);
    // One optimizer run: no sub-iterations.
    EXPECT_EQ(names, (std::vector<std::string>{"Iteration", "Restarts", "Evaluations", "Objective", "Change",
                                               "MaxGradient"}));
    const size_t n = h->rows.size();
    // At least the starting row and one iteration are needed, as the checks below compare
    // neighbouring rows.
    ASSERT_GE(n, 2u);
    for (size_t i = 0; i < n; i++) {
      // Row 0 is the starting point, before any step, so the iteration number equals the row
      // index.
      EXPECT_EQ(number(h, i, "Iteration"), (double)i);
      // An iteration's own evaluations: the starting fit's are not the run's.
      EXPECT_GE(number(h, i, "Evaluations"), 2.0) << i;
      EXPECT_LT(number(h, i, "Evaluations"), 20.0) << i;
    }
    // The starting row has no predecessor to differ from, so its Change is missing.
    EXPECT_TRUE(std::isnan(number(h, 0, "Change")));
    for (size_t i = 1; i < n; i++) {
      // Change is the previous objective minus the current one, so a fall from 200 to 190 would
      // read as 10. It must be positive in each row after the first, since the run minimizes.
      const double change = number(h, i - 1, "Objective") - number(h, i, "Objective");
      EXPECT_NEAR(number(h, i, "Change"), change, 1e-9) << i;
      EXPECT_GT(change, 0.0) << i;
    }
    // The gradient at the start of the run is far from zero, at the end small.
    EXPECT_GT(number(h, 0, "MaxGradient"), 1.0);
    EXPECT_LT(number(h, n - 1, "MaxGradient"), 1e-2);
    const double last = number(h, n - 1, "Objective");
    EXPECT_NEAR(last, m2ll, 1e-6 * m2ll);
    const qor::host::OutputTable* fit = doc.findTable("FitStatistics");
    ASSERT_NE(fit, nullptr);
    // FitStatistics evaluates again at the same point.
    EXPECT_NEAR(last, number(fit, 0, "Value"), 1e-10 * m2ll);
    const qor::host::OutputTable* status = doc.findTable("ConvergenceStatus");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(number(status, 0, "Status"), 0.0);
  }
}

TEST(TarnvelMarginalHistory, IterationLimitEndsTheHistoryAndNoitprintDropsIt) {
  // A limit of 2 leaves three rows: the start and iterations 1 and 2. The status is then 2 instead
  // of 0, and the reason quotes the limit in parentheses.
  const qor::host::Document limited = runProgram("cbpp_laplace_maxiter", cbpp("laplace", "", "nloptions maxiter=2;"));
  const qor::host::OutputTable* h = limited.findTable("IterHistory");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->rows.size(), 3u);
  EXPECT_EQ(number(h, 2, "Iteration"), 2.0);
  const qor::host::OutputTable* status = limited.findTable("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(number(status, 0, "Status"), 2.0);
  const int reason = status->columnIndex("Reason");
  ASSERT_GE(reason, 0);
  EXPECT_NE(status->rows[0][(size_t)reason].text.find("(2)"), std::string::npos) << status->rows[0][(size_t)reason].text;

  // NOITPRINT may drop only the table. The convergence status must still be there and be 0, which
  // shows that the fit itself was carried out.
  for (const char* method : {"laplace", "quad(qpoints=3)"}) {
    SCOPED_TRACE(method);
    const qor::host::Document quiet = runProgram("cbpp_marginal_quiet", cbpp(method, "noitprint"));
    EXPECT_EQ(quiet.findTable("IterHistory"), nullptr);
    ASSERT_NE(quiet.findTable("ConvergenceStatus"), nullptr);
    EXPECT_EQ(number(quiet.findTable("ConvergenceStatus"), 0, "Status"), 0.0);
  }
}

// Each BY group's run has its own table, its rows counted from its own start.
TEST(TarnvelMarginalHistory, EveryByGroupHasItsOwnHistory) {
  // The doubled data set is written to a directory of its own, which is then passed to
  // runProgramOn as the place of the run. With -p, mkdir also succeeds when the directory is
  // already there.
  const std::string dir = tarnvelfit::runDirectory() + "/by_rep";
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  {
    // The block ends the life of the output stream, which flushes and closes cbpp2.csv before the
    // program below reads it.
    std::istringstream in(qortest::readFile(qortest::sharedPath("data/cbpp.csv")));
    std::ofstream out(dir + "/cbpp2.csv");
    std::string header, line;
    std::getline(in, header);
    std::vector<std::string> rows;
    while (std::getline(in, line))
      if (!line.empty()) rows.push_back(line);
    out << "rep," << header << "\n";
    // The repetition is the outer loop, so all rows of rep 1 precede those of rep 2, the sorted
    // order that BY processing expects. Interleaving the copies would break up the groups.
    for (int rep = 1; rep <= 2; rep++)
      for (const std::string& r : rows) out << rep << "," << r << "\n";
  }
  const qor::host::Document doc = tarnvelfit::runProgramOn(
      dir, "cbpp_laplace_by",
      "proc tarnvel data=cbpp2 nothreads method=laplace; by rep; class herd period; "
      "model incidence/size = period / dist=binomial; random intercept / subject=herd; run;");
  const qor::host::OutputTable* first = doc.findTable("IterHistory");
  const qor::host::OutputTable* second = doc.findTable("IterHistory", 1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(doc.findTable("IterHistory", 2), nullptr);
  // The two groups hold the same data.
  ASSERT_EQ(first->rows.size(), second->rows.size());
  // Equality is exact because both groups hold the same rows and run without threads. If the
  // second group continued the counts of the first or started from its estimates, the iteration
  // numbers, evaluations or objectives would differ.
  for (size_t i = 0; i < first->rows.size(); i++)
    for (const char* column : {"Iteration", "Evaluations", "Objective"})
      EXPECT_EQ(number(first, i, column), number(second, i, column)) << i << " " << column;
}

TEST(TarnvelMarginalHistory, ItdetailsShowsTheIteratesPointAndGradient) {
  const qor::host::Document doc = runProgram("cbpp_laplace_itdetails", cbpp("laplace", "itdetails"));
  const qor::host::OutputTable* h = doc.findTable("IterHistory");
  ASSERT_NE(h, nullptr);
  // Four fixed effects then the herd variance.
  ASSERT_GE(h->columnIndex("Parm5"), 0);
  ASSERT_GE(h->columnIndex("Gradient5"), 0);
  // Period 4 is aliased and takes no place among the optimizer's parameters, so the intercept,
  // three periods and the variance make five, and a sixth column must not exist.
  EXPECT_LT(h->columnIndex("Parm6"), 0);
  const size_t n = h->rows.size();
  ASSERT_GE(n, 2u);
  // No bound is active: the largest gradient is that of the row's own
  // gradient, not of the run's last trial or difference point.
  for (size_t i = 0; i < n; i++) {
    // The largest absolute component of the row's five gradient columns is rebuilt here and
    // compared with MaxGradient. The tolerance is relative above 1 and absolute below it: 5e-11
    // for a largest component of 50, 1e-12 for one of 0.001.
    double largest = 0;
    for (int d = 1; d <= 5; d++)
      largest = std::max(largest, std::fabs(number(h, i, ("Gradient" + std::to_string(d)).c_str())));
    EXPECT_NEAR(largest, number(h, i, "MaxGradient"), 1e-12 * std::max(1.0, largest)) << i;
  }
  const qor::host::OutputTable* cp = doc.findTable("CovParms");
  ASSERT_NE(cp, nullptr);
  // The last iterate's fifth parameter must equal the reported covariance estimate, so the history
  // shows the variance itself and not a transformed value such as its logarithm.
  EXPECT_NEAR(number(h, n - 1, "Parm5"), number(cp, 0, "Estimate"), 1e-10);
}

// The value of a Dimensions row, or -1 when the row is absent.
double dimension(const qor::host::OutputTable* d, const std::string& label) {
  const int descr = d->columnIndex("Descr");
  // Calling rfind with position 0 tests for a prefix, so "G-side" finds a row whose description
  // goes on after those words. The first match is taken, and a count is never negative, so -1 is
  // unambiguous.
  for (size_t i = 0; i < d->rows.size(); i++)
    if (d->rows[i][(size_t)descr].text.rfind(label, 0) == 0) return number(d, i, "Value");
  return -1;
}

TEST(TarnvelMarginalHistory, DimensionsCountsTheResidualOfAnRSideStructure) {
  // A gSide of -1 means that the table must have no G-side row at all, not a row showing 0. The
  // R-side count of 2 is the residual variance and the one correlation or covariance parameter of
  // AR(1) or CS.
  const struct {
    const char* name;
    const char* random;
    double gSide, rSide;
  } cases[] = {
      {"sleep_ar1", "random _residual_ / subject=Subject type=ar(1);", -1, 2},
      {"sleep_int_ar1", "random intercept / subject=Subject; random _residual_ / subject=Subject type=ar(1);", 1, 2},
      {"sleep_cs", "random _residual_ / subject=Subject type=cs;", -1, 2},
      // No R-side structure: the residual variance is the scale row.
      {"sleep_int", "random intercept / subject=Subject;", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.random);
    const qor::host::Document doc = runProgram(
        c.name, std::string("proc tarnvel data=sleepstudy nothreads; class Subject; model Reaction = Days; ") +
                    c.random + " run;");
    const qor::host::OutputTable* d = doc.findTable("Dimensions");
    const qor::host::OutputTable* cp = doc.findTable("CovParms");
    ASSERT_NE(d, nullptr);
    ASSERT_NE(cp, nullptr);
    const int descr = d->columnIndex("Descr");
    // The helper dimension() indexes this column without checking it, so it has to be known to
    // exist first.
    ASSERT_GE(descr, 0);
    // The absent row's -1 is raised to 0 in the sum further down: sleep_ar1 gives 0 + 2 = 2 rows
    // of CovParms, and sleep_int_ar1 gives 1 + 2 = 3.
    EXPECT_EQ(dimension(d, "G-side"), c.gSide);
    EXPECT_EQ(dimension(d, "R-side"), c.rSide);
    // Every covariance parameter is counted once on its side.
    EXPECT_EQ(std::max(c.gSide, 0.0) + c.rSide, (double)cp->rows.size());
  }
}

}  // namespace

}  // namespace tarnvel_fit_marginal_history_test
