// The subject-wise empirical covariance of cbpp's pseudo-likelihood fit with
// a random herd intercept, through ./qor: CovB of EMPIRICAL=CLASSICAL, DF,
// FIRORES and MBN against the reference's sandwiches over the herds, the
// model-based matrix and the comparison printed with COVB(DETAILS) (also
// after the fit without random effects), and the single-subject cases that
// fall back to the model-based matrix.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_fit_subject_sandwich_test {

namespace {

using nlohmann::json;
using tarnvelfit::runProgram;

std::string program(const std::string& options, const std::string& model = "covb",
                    const std::string& random = "random intercept / subject=herd;") {
  return "proc tarnvel data=cbpp nothreads " + options +
         "; class herd period; model incidence/size = period / dist=binomial solution " + model + "; " + random +
         " run;";
}

// The estimated 4 x 4 block of a CovB-like table against rows (relative
// tolerance), the aliased last row and column 0.
void checkMatrix(const qor::host::OutputTable* t, const json& rows, double tol) {
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), rows.size() + 1);
  for (size_t i = 0; i <= rows.size(); i++)
    for (size_t j = 0; j <= rows.size(); j++) {
      const int col = t->columnIndex("Col" + std::to_string(j + 1));
      ASSERT_GE(col, 0);
      const double got = t->rows[i][(size_t)col].number;
      if (i == rows.size() || j == rows.size()) {
        EXPECT_EQ(got, 0.0) << i << "," << j;
        continue;
      }
      const double w = rows[i][j].get<double>();
      EXPECT_NEAR(got, w, tol * std::fabs(w)) << t->name << " " << i << "," << j;
    }
}

const json& reference() {
  static const json all =
      json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/fits.json")));
  return all["cbpp_rspl"];
}

TEST(TarnvelSubjectSandwich, EmpiricalKindsGiveTheReferenceSandwichesOverTheHerds) {
  const struct {
    const char* option;
    const char* key;
  } cases[] = {{"empirical", "classical"}, {"empirical=df", "df"}, {"empirical=firores", "firores"},
               {"empirical=mbn", "mbn"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const qor::host::Document doc = runProgram(std::string("cbpp_emp_") + c.key, program(c.option));
    checkMatrix(doc.findTable("CovB"), reference()["empirical"][c.key]["rows"], 1e-4);
    EXPECT_EQ(doc.findTable("CovBModelBased"), nullptr);
  }
}

TEST(TarnvelSubjectSandwich, CovbDetailsPrintsTheModelBasedMatrixAndTheComparison) {
  const qor::host::Document doc = runProgram("cbpp_emp_details", program("empirical", "covb(details)"));
  checkMatrix(doc.findTable("CovBModelBased"), reference()["covb"]["rows"], 1e-4);
  checkMatrix(doc.findTable("CovB"), reference()["empirical"]["classical"]["rows"], 1e-4);
  const qor::host::OutputTable* details = doc.findTable("CovBDetails");
  ASSERT_NE(details, nullptr);
  EXPECT_FALSE(details->rows.empty());
}

// The fit without random effects prints the same details from its
// observation-wise sandwich: the model-based matrix and HC0 of the reference.
TEST(TarnvelSubjectSandwich, CovbDetailsOfTheFitWithoutRandomEffects) {
  static const json all =
      json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/fits.json")));
  const json& glm = all["cbpp_glm"];
  const qor::host::Document doc = runProgram(
      "cbpp_glm_details", "proc tarnvel data=cbpp nothreads empirical=classical; class period; model "
                          "incidence/size = period / dist=binomial covb(details); nloptions gconv=1e-12; run;");
  checkMatrix(doc.findTable("CovBModelBased"), glm["model_based"]["rows"], 1e-5);
  checkMatrix(doc.findTable("CovB"), glm["empirical"]["classical"]["rows"], 1e-5);
  const qor::host::OutputTable* details = doc.findTable("CovBDetails");
  ASSERT_NE(details, nullptr);
  EXPECT_FALSE(details->rows.empty());
}

// One sleepstudy subject: the option is switched off for the BY group with
// a note, and CovB is labelled model-based.
TEST(TarnvelSubjectSandwich, ASingleSubjectGivesTheNoteAndTheModelBasedLabel) {
  const qor::host::Document doc = runProgram(
      "sleepstudy_emp_one",
      "proc tarnvel data=sleepstudy(where=(Subject=308)) nothreads empirical; class Subject; "
      "model Reaction = Days / covb; random intercept / subject=Subject; run;");
  const std::string log = qortest::readFile(::testing::TempDir() + "/tarnvel_fit_" + std::to_string(getpid()) +
                                            "/sleepstudy_emp_one.log");
  EXPECT_NE(log.find("The empirical covariance estimator is not computed for this BY group: its data form a "
                     "single subject."),
            std::string::npos)
      << log;
  const qor::host::OutputTable* covb = doc.findTable("CovB");
  ASSERT_NE(covb, nullptr);
  EXPECT_EQ(covb->title(), "Covariance Matrix for Fixed Effects");
  EXPECT_EQ(doc.findTable("CovBModelBased"), nullptr);
}

// BY herd: every group is one subject and gets the note; each group's G
// work areas are its own (the sanitizer build saw a later group write into
// the first group's freed derivative buffer).
TEST(TarnvelSubjectSandwich, EveryByGroupOfOneSubjectGetsTheNote) {
  const qor::host::Document doc = runProgram(
      "cbpp_emp_by",
      "proc tarnvel data=cbpp nothreads empirical; by herd; class period; model incidence/size = period / "
      "dist=binomial covb; random intercept / subject=herd; run;");
  const std::string log =
      qortest::readFile(::testing::TempDir() + "/tarnvel_fit_" + std::to_string(getpid()) + "/cbpp_emp_by.log");
  size_t notes = 0;
  for (size_t at = log.find("its data form a single subject"); at != std::string::npos;
       at = log.find("its data form a single subject", at + 1))
    notes++;
  EXPECT_EQ(notes, 15u) << log;
  EXPECT_EQ(doc.findTable("CovBModelBased"), nullptr);
}

}  // namespace

}  // namespace tarnvel_fit_subject_sandwich_test
