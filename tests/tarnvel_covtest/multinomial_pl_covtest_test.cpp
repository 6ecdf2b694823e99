// COVTEST of a multinomial pseudo-likelihood fit through ./qor, read back
// from the document: a binary response written as two categories is the
// binary pseudo-likelihood fit, so its Covtests rows (sets held at the
// bound, at a value inside it and refits with a parameter left free, with
// their mixtures, and linear constraints that combine parameters) are the
// binary fit's, and so are the likelihood-ratio limits of the variances; a
// variance at 0 tests to 0 with p-value 1.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cells.h"

namespace tarnvel_covtest_multinomial_pl_covtest_test {

namespace {

using qor::host::Document;
using qortest::cellNumber;

std::string noteOf(const Document& doc, size_t row) {
  const auto* t = doc.findTable("Covtests");
  const int c = t ? t->columnIndex("Note") : -1;
  return c < 0 || row >= t->rows.size() ? std::string("?") : t->rows[row][(size_t)c].text;
}

TEST(TarnvelMultinomialPlCovtest, TwoCategoriesTestAsTheBinaryFit) {
  const std::string dir = tarnvelfit::runDirectory();
  std::ofstream(dir + "/cbpp_two.csv") << tarnvelfit::cbppBinaryRows(false);
  const struct {
    const char* method;
    const char* link;
    const char* random;
    const char* tests;
    size_t rows;
    const char* binaryRandom;  // when the binary fit's differs
  } cases[] = {
      // One variance: held at its bound (by the three names of that test),
      // at a value inside it, and no parameter held.
      {"", "cumlogit", "random intercept / subject=herd;",
       "covtest zerog / cl(type=plr); covtest 0; covtest 0.2; covtest diagg;", 4,
       nullptr},
      // The reference category's block is held by the fit, not by the tests.
      {"", "glogit", "random intercept / subject=herd group=y;", "covtest zerog; covtest 0.2; covtest diagg;", 3,
       "random intercept / subject=herd;"},
      // Two variances: one held, the other refitted; both held; equal, and
      // equal and 0 (linear constraints of the refit).
      {"", "cumlogit", "random intercept period / subject=herd;",
       "covtest general 1 0 / cl(type=elr); covtest general 0 1; covtest zerog; covtest 0.5 0.5 / restart; "
       "covtest general 1 -1; covtest general 1 -1, 0 1;",
       6, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.link) + c.method + " " + c.random);
    const std::string tail = std::string(c.method) + "; class herd period y; model y(order=data) = period / ";
    auto rest = [&](const char* random) { return std::string(" ") + random + " freq f; " + c.tests + " run;"; };
    int status = -1;
    std::string log;
    const Document binary =
        tarnvelfit::runProgramIn("binary_covtest", "proc tarnvel data=cbpp_two" + tail + "dist=binary;" + rest(c.binaryRandom ? c.binaryRandom : c.random),
                                 dir,
                                 &status, &log);
    ASSERT_EQ(status, 0) << log;
    const Document multi = tarnvelfit::runProgramIn(
        "multinomial_covtest",
        "proc tarnvel data=cbpp_two" + tail + "dist=multinomial link=" + c.link + ";" + rest(c.random), dir, &status, &log);
    ASSERT_EQ(status, 0) << log;
    ASSERT_NE(multi.findTable("Covtests"), nullptr);
    ASSERT_EQ(multi.findTable("Covtests")->rows.size(), c.rows);
    ASSERT_EQ(binary.findTable("Covtests")->rows.size(), c.rows);
    // The likelihood-ratio limits of CovParms, the others refitted (PLR) or
    // at their estimates (ELR).
    const auto* limits = binary.findTable("CovParms");
    ASSERT_NE(limits, nullptr);
    for (size_t r = 0; r < limits->rows.size(); r++)
      for (const char* column : {"LowerLRCL", "UpperLRCL", "probLRLower", "probLRUpper"}) {
        if (limits->columnIndex(column) < 0) continue;
        const double want = cellNumber(binary, "CovParms", r, column);
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(cellNumber(multi, "CovParms", r, column))) << column << " " << r;
          continue;
        }
        EXPECT_NEAR(cellNumber(multi, "CovParms", r, column), want, 1e-5 * std::max(1.0, std::fabs(want)))
            << column << " " << r;
      }
    for (size_t r = 0; r < c.rows; r++) {
      SCOPED_TRACE(r);
      EXPECT_EQ(cellNumber(multi, "Covtests", r, "DF"), cellNumber(binary, "Covtests", r, "DF"));
      EXPECT_EQ(noteOf(multi, r), noteOf(binary, r));
      // The two fits end about 1e-6 (relative) apart in their parameters.
      const double chi = cellNumber(binary, "Covtests", r, "ChiSq");
      EXPECT_NEAR(cellNumber(multi, "Covtests", r, "ChiSq"), chi, 1e-5 * std::max(1.0, chi));
      EXPECT_NEAR(cellNumber(multi, "Covtests", r, "ProbChiSq"), cellNumber(binary, "Covtests", r, "ProbChiSq"), 1e-5);
      const double objective = cellNumber(binary, "Covtests", r, "Objective");
      EXPECT_NEAR(cellNumber(multi, "Covtests", r, "Objective"), objective, 1e-6 * objective);
    }
  }
}

// Four identical subjects: the variance ends on its bound 0, so holding it
// there changes nothing.
TEST(TarnvelMultinomialPlCovtest, AVarianceAtZeroTestsToZero) {
  const std::string dir = tarnvelfit::runDirectory();
  std::ofstream(dir + "/same_subjects.csv") << tarnvelfit::identicalSubjectRows();
  for (const char* link : {"cumlogit", "glogit"}) {
    SCOPED_TRACE(link);
    int status = -1;
    std::string log;
    const Document doc = tarnvelfit::runProgramIn(
        "same_subjects_covtest",
        std::string("proc tarnvel data=same_subjects; class g y; model y(order=data) = x / dist=multinomial link=") +
            link + "; random intercept / subject=g" + (std::string(link) == "glogit" ? " group=y" : "") +
            "; freq f; covtest zerog; run;",
        dir, &status, &log);
    ASSERT_EQ(status, 0) << log;
    EXPECT_EQ(cellNumber(doc, "CovParms", 0, "Estimate"), 0);
    // The generalized logit's variances of the two categories but the
    // reference one.
    EXPECT_EQ(cellNumber(doc, "Covtests", 0, "DF"), std::string(link) == "glogit" ? 2 : 1);
    EXPECT_EQ(cellNumber(doc, "Covtests", 0, "ChiSq"), 0);
    EXPECT_EQ(cellNumber(doc, "Covtests", 0, "ProbChiSq"), 1);
    EXPECT_NEAR(cellNumber(doc, "Covtests", 0, "Objective"), cellNumber(doc, "FitStatistics", 0, "Value"), 1e-6);
  }
}

// HOMOGENEITY of a generalized logit's variances by category: the reference
// category's block (held at 1 by the fit) is no member, so the test is the
// one constraint between the other two, the GENERAL row that says so.
TEST(TarnvelMultinomialPlCovtest, HomogeneityLeavesTheReferenceBlockOut) {
  int status = -1;
  std::string log;
  const Document doc = tarnvelfit::runProgramIn(
      "multinomial_covtest_homogeneity",
      "proc tarnvel data=housing; class Infl Type Cont Sat; model Sat = Infl Cont / dist=multinomial link=glogit; "
      "random intercept / subject=Type group=Sat; freq Freq; covtest homogeneity; covtest general 1 -1 0; run;",
      qortest::sharedPath("data"), &status, &log);
  ASSERT_EQ(status, 0) << log;
  EXPECT_EQ(cellNumber(doc, "CovParms", 2, "Estimate"), 1);
  for (size_t r = 0; r < 2; r++) {
    EXPECT_EQ(cellNumber(doc, "Covtests", r, "DF"), 1);
    EXPECT_GT(cellNumber(doc, "Covtests", r, "ChiSq"), 0);
  }
  EXPECT_NEAR(cellNumber(doc, "Covtests", 0, "ChiSq"), cellNumber(doc, "Covtests", 1, "ChiSq"), 1e-9);
}

}  // namespace

}  // namespace tarnvel_covtest_multinomial_pl_covtest_test
