// Programming statements after the MODEL statement that define the
// variables it names, through ./qor: the fit is the one of the same
// statements written first; a name that no statement assigns is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_fit_late_program_test {

namespace {

// The estimates and fit statistics of a run, to the bit, or the reason there
// are none.
std::string fitBits(const qor::host::Document& doc) {
  // Rows are joined in table order, parameter estimates first and fit statistics after, so two
  // runs compare as one string. A missing table or column returns a text starting with "no " in
  // place of the numbers, which the caller searches for.
  std::string out;
  char bits[40];
  for (const char* name : {"ParameterEstimates", "FitStatistics"}) {
    const qor::host::OutputTable* t = doc.findTable(name);
    if (!t) return std::string("no ") + name;
    // Only FitStatistics keeps its numbers under Value. The name is wrapped in a std::string
    // because comparing two const char pointers would compare addresses.
    const int column = t->columnIndex(std::string(name) == "FitStatistics" ? "Value" : "Estimate");
    if (column < 0) return std::string("no column in ") + name;
    for (const auto& row : t->rows) {
      // The %a conversion writes the double in hexadecimal without rounding, so a difference in
      // the last bit changes the string; a decimal format with few digits would hide it.
      std::snprintf(bits, sizeof bits, "%a;", row[(size_t)column].number);
      out += bits;
    }
  }
  return out;
}

// A missing table or row gives NAN, which fails any EXPECT_NEAR it reaches, so callers need no
// check of their own for that.
double estimate(const qor::host::Document& doc, size_t row) {
  const qor::host::OutputTable* t = doc.findTable("ParameterEstimates");
  if (!t || row >= t->rows.size()) return NAN;
  return t->rows[row][(size_t)t->columnIndex("Estimate")].number;
}

TEST(TarnvelLateProgram, StatementsAfterTheModelGiveTheFitOfTheSameStatementsBeforeIt) {
  struct Case {
    const char* name;
    const char* statements;
    const char* model;
  } cases[] = {
      // An OFFSET= variable, an effect variable, a character CLASS variable.
      {"offset", "lt = log(2);", "model mpg = wt / dist=poisson offset=lt solution;"},
      {"effect", "heavy = (wt > 3.2);", "model mpg = wt heavy / dist=poisson solution;"},
      {"class", "if cyl = 4 then kind = 'small'; else kind = 'big';", "class kind; model mpg = wt kind / dist=poisson solution;"},
      // A SUBJECT= variable of a RANDOM statement.
      {"subject", "g = cyl;", "model mpg = wt / dist=poisson solution; random intercept / subject=g;"},
  };
  for (const Case& c : cases) {
    // Both start at -1, so that a status left unset cannot pass for the expected 0.
    int before = -1, after = -1;
    // Both programs are built from the same pieces and only the order differs: head, statements,
    // model against head, model, statements. The prefixes first_ and late_ give the two runs
    // different names.
    const std::string head = "proc tarnvel data=mtcars; ";
    const qor::host::Document first =
        tarnvelfit::runProgram(std::string("first_") + c.name, head + c.statements + " " + c.model + " run;", &before);
    const qor::host::Document late =
        tarnvelfit::runProgram(std::string("late_") + c.name, head + c.model + " " + c.statements + " run;", &after);
    EXPECT_EQ(before, 0) << c.name;
    EXPECT_EQ(after, 0) << c.name;
    const std::string bits = fitBits(first);
    // Without this check two runs that both lack their estimates would return the same "no
    // ParameterEstimates" and pass the comparison below.
    EXPECT_EQ(bits.find("no "), std::string::npos) << c.name << ": " << bits;
    EXPECT_EQ(fitBits(late), bits) << c.name;
  }
}

TEST(TarnvelLateProgram, TheOffsetDefinedAfterTheModelIsApplied) {
  // A constant offset of log 2 moves the intercept by -log 2 and leaves the
  // likelihood as it was.
  int status = -1;
  const qor::host::Document plain =
      tarnvelfit::runProgram("no_offset", "proc tarnvel data=mtcars; model mpg = wt / dist=poisson solution; run;", &status);
  const qor::host::Document late = tarnvelfit::runProgram(
      "late_offset", "proc tarnvel data=mtcars; model mpg = wt / dist=poisson offset=lt solution; lt = log(2); run;", &status);
  // Row 0 is the intercept and row 1 the slope of wt. Under the log link the mean is exp(lt + b0 +
  // b1 wt), so with lt = 0.6931 the intercept must come out 0.6931 lower for the same means. An
  // offset that was ignored would leave it unchanged. The two fits are separate optimizations,
  // hence a tolerance and not equal bits.
  EXPECT_NEAR(estimate(late, 0), estimate(plain, 0) - std::log(2.0), 1e-6);
  EXPECT_NEAR(estimate(late, 1), estimate(plain, 1), 1e-6);
  const qor::host::OutputTable* a = plain.findTable("FitStatistics");
  const qor::host::OutputTable* b = late.findTable("FitStatistics");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NEAR(b->rows[0][(size_t)b->columnIndex("Value")].number, a->rows[0][(size_t)a->columnIndex("Value")].number,
              1e-6);
}

TEST(TarnvelLateProgram, ANameNoStatementAssignsIsRefused) {
  // The first two programs do assign a variable, but under another spelling (lt for ltt, heavy for
  // hevy), so having some late assignment is not enough: the name itself must match. A response
  // that is not found has a message of its own.
  struct Case {
    const char* name;
    const char* program;
    const char* message;
  } cases[] = {
      {"offset", "model mpg = wt / dist=poisson offset=ltt; lt = log(2);",
       "The symbol ltt is neither a variable of the input data set nor assigned by the programming statements."},
      {"effect", "model mpg = wt hevy / dist=poisson; heavy = (wt > 3.2);",
       "The symbol hevy is neither a variable of the input data set nor assigned by the programming statements."},
      {"response", "model mpgg = wt / dist=poisson;",
       "The computed response mpgg is not assigned by the programming statements."},
  };
  for (const Case& c : cases) {
    int status = -1;
    std::string log;
    const qor::host::Document doc =
        tarnvelfit::runProgramIn(std::string("unassigned_") + c.name,
                                 std::string("proc tarnvel data=mtcars; ") + c.program + " run;",
                                 qortest::sharedPath("data"), &status, &log);
    // A refusal shows in four places: the exit status, the message naming the symbol, the return
    // code in the log, and the absence of any estimates.
    EXPECT_EQ(status, 2) << c.name;
    EXPECT_NE(log.find(c.message), std::string::npos) << c.name << "\n" << log;
    EXPECT_NE(log.find("return code 3000"), std::string::npos) << c.name << "\n" << log;
    EXPECT_EQ(doc.findTable("ParameterEstimates"), nullptr) << c.name;
  }
}

}  // namespace

}  // namespace tarnvel_fit_late_program_test
