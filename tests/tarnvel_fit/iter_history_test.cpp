// The iteration bookkeeping of cbpp's pseudo-likelihood fit through ./qor:
// the IterHistory table (one row per outer iteration, its columns, the
// ITDETAILS and NOITPRINT options) and the notes of how long SCORING= used
// the expected information.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_fit_iter_history_test {

namespace {

using tarnvelfit::runProgram;

std::string program(const std::string& options, const std::string& nloptions = "") {
  return "proc tarnvel data=cbpp nothreads " + options +
         "; class herd period; model incidence/size = period / dist=binomial; random intercept / subject=herd; " +
         nloptions + " run;";
}

std::string logOf(const std::string& name) {
  return qortest::readFile(::testing::TempDir() + "/tarnvel_fit_" + std::to_string(getpid()) + "/" + name + ".log");
}

double cell(const qor::host::OutputTable* t, size_t row, const char* column) {
  const int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 ? NAN : t->rows[row][(size_t)c].number;
}

TEST(TarnvelIterHistory, OneRowPerOuterIterationEndingAtTheConvergedFit) {
  const qor::host::Document doc = runProgram("cbpp_history", program(""));
  const qor::host::OutputTable* h = doc.findTable("IterHistory");
  ASSERT_NE(h, nullptr);
  std::vector<std::string> names;
  for (const auto& c : h->columns) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Iteration", "Restarts", "Subiter", "Evaluations", "Objective", "Change",
                                             "MaxGradient"}));
  ASSERT_GE(h->rows.size(), 2u);
  const size_t n = h->rows.size();
  for (size_t i = 0; i < n; i++) {
    EXPECT_EQ(h->rows[i][(size_t)h->columnIndex("Iteration")].integer, (int64_t)i);
    EXPECT_GT(h->rows[i][(size_t)h->columnIndex("Evaluations")].integer, 0) << i;
  }
  // The outer loop stops on the relative change of the parameters; every
  // earlier row's change is above the tolerance (the PCONV= default).
  const double pconv = 1.110223024625157e-08;
  EXPECT_LT(cell(h, n - 1, "Change"), pconv);
  for (size_t i = 0; i + 1 < n; i++) EXPECT_GT(cell(h, i, "Change"), pconv) << i;
  const qor::host::OutputTable* fit = doc.findTable("FitStatistics");
  ASSERT_NE(fit, nullptr);
  const double objective = cell(fit, 0, "Value");
  EXPECT_NEAR(cell(h, n - 1, "Objective"), objective, 1e-6 * objective);
  EXPECT_EQ(doc.findTable("IterHistory", 1), nullptr);
}

TEST(TarnvelIterHistory, ItdetailsAddsThePointAndGradientAndNoitprintDropsTheTable) {
  const qor::host::Document details = runProgram("cbpp_history_details", program("itdetails"));
  const qor::host::OutputTable* h = details.findTable("IterHistory");
  ASSERT_NE(h, nullptr);
  ASSERT_GE(h->columnIndex("Parm1"), 0);
  ASSERT_GE(h->columnIndex("Gradient1"), 0);
  EXPECT_LT(h->columnIndex("Parm2"), 0);
  // One covariance parameter: the largest gradient is its gradient's size,
  // and the last row's point is the herd variance.
  for (size_t i = 0; i < h->rows.size(); i++)
    EXPECT_DOUBLE_EQ(std::fabs(cell(h, i, "Gradient1")), cell(h, i, "MaxGradient")) << i;
  const qor::host::OutputTable* cp = details.findTable("CovParms");
  ASSERT_NE(cp, nullptr);
  EXPECT_NEAR(cell(h, h->rows.size() - 1, "Parm1"), cell(cp, 0, "Estimate"), 1e-8);

  const qor::host::Document quiet = runProgram("cbpp_history_quiet", program("noitprint"));
  EXPECT_EQ(quiet.findTable("IterHistory"), nullptr);
  EXPECT_NE(quiet.findTable("ConvergenceStatus"), nullptr);
}

// SCORING=n with a Newton run: iteration 0 keeps the count, each later outer
// iteration uses one; a count the fit never used up lasts every iteration.
TEST(TarnvelIterHistory, ScoringNotesSayHowLongTheExpectedInformationWasUsed) {
  const struct {
    const char* name;
    int count;
    const char* note;
  } cases[] = {{"cbpp_scoring2", 2, "NOTE: The scoring technique was used for the first 2 iterations."},
               {"cbpp_scoring50", 50, "NOTE: The scoring technique was used in every iteration."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const qor::host::Document doc =
        runProgram(c.name, program("scoring=" + std::to_string(c.count), "nloptions technique=newrap;"));
    const qor::host::OutputTable* status = doc.findTable("ConvergenceStatus");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("Status")].integer, 0);
    const std::string log = logOf(c.name);
    EXPECT_NE(log.find(c.note), std::string::npos) << log;
  }
  // Without SCORING= there is no note.
  runProgram("cbpp_noscoring", program("", "nloptions technique=newrap;"));
  EXPECT_EQ(logOf("cbpp_noscoring").find("The scoring technique"), std::string::npos);
}

}  // namespace

}  // namespace tarnvel_fit_iter_history_test
