// The ParameterEstimates table through the qor program: the reference cases'
// estimates, standard errors and t tests of the full-indicator coding held
// against R's lm, the Biased flag and its note, an exact fit, CLPARM limits
// and the expected-value texts of ALIASING.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ktl_program.h"
#include "qor/status.h"

namespace {

using ktltest::near;
using ktltest::text;
using ktltest::value;
using qor::host::OutputTable;

std::string catalogText(int number) { return ktltest::catalogText(172, number); }

// A parameter name with the variables of its effect in sorted order: the
// levelization may name a crossed effect in another order than the MODEL
// statement ("dose*supp OJ" for supp*dose).
std::string sortedEffect(const std::string& name) {
  const size_t blank = name.find(' ');
  std::vector<std::string> parts;
  std::stringstream in(name.substr(0, blank));
  for (std::string p; std::getline(in, p, '*');) parts.push_back(p);
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "*") + p;
  return blank == std::string::npos ? out : out + name.substr(blank);
}

int notesWith(const qor::host::Document& doc, const std::string& text) {
  int n = 0;
  for (const auto& note : doc.notes) n += note.text == text;
  return n;
}

TEST(KtlEstimates, ReferenceCasesEqualTheFullIndicatorFit) {
  const std::string biasedNote = catalogText(118);
  for (const char* name : {"hello", "warpbreaks_twoway", "toothgrowth_ancova", "mtcars_weight", "plantgrowth"}) {
    SCOPED_TRACE(name);
    const auto& ref = ktltest::fits()[name];
    ktltest::ProgramRun run = ktltest::runProgram(std::string("est_") + name, ref["program"]);
    const OutputTable* t = run.doc.findTable("ParameterEstimates");
    ASSERT_NE(t, nullptr) << run.log;
    const auto& want = ref["parameters"];
    ASSERT_EQ(t->rows.size(), want.size());
    bool anyBiased = false;
    for (size_t r = 0; r < want.size(); r++) {
      const auto& w = want[r];
      SCOPED_TRACE(w["parameter"].get<std::string>());
      EXPECT_EQ(sortedEffect(text(t, r, "Parameter")), sortedEffect(w["parameter"].get<std::string>()));
      EXPECT_TRUE(near(value(t, r, "Estimate"), w["estimate"].get<double>())) << value(t, r, "Estimate");
      if (w["aliased"].get<bool>()) {
        EXPECT_EQ(value(t, r, "Estimate"), 0);
        for (const char* c : {"StdErr", "tValue", "Probt"}) EXPECT_EQ(qorMissingLetter(value(t, r, c)), '.') << c;
      } else {
        EXPECT_TRUE(near(value(t, r, "StdErr"), w["stderr"].get<double>())) << value(t, r, "StdErr");
        EXPECT_TRUE(near(value(t, r, "tValue"), w["t"].get<double>())) << value(t, r, "tValue");
        EXPECT_NEAR(value(t, r, "Probt"), w["p"].get<double>(), 1e-9);
      }
      const bool biased = !w["estimable"].get<bool>();
      anyBiased |= biased;
      if (t->columnIndex("Biased") >= 0) { EXPECT_EQ(value(t, r, "Biased"), biased ? 1 : 0); }
    }
    EXPECT_EQ(t->columnIndex("Biased") >= 0, anyBiased);
    EXPECT_EQ(notesWith(run.doc, biasedNote), anyBiased ? 1 : 0);
  }
}

// A full-rank model has no Biased column and no note; an exact fit has
// infinite t values with p 0, and CLPARM limits equal to the estimates.
TEST(KtlEstimates, ExactFitAndFullRank) {
  std::string csv = "y,x,z\n";
  for (int i = 0; i < 6; i++) csv += std::to_string(1 - 2 * i + 0.5 * (i % 3)) + "," + std::to_string(i) + "," + std::to_string(i % 3) + "\n";
  const std::string dir = ktltest::writeData("exactfit", csv);
  ktltest::ProgramRun run =
      ktltest::runProgram("exactfit", "proc ktl data=exactfit; model y = x z / ss1 clparm; run;", dir);
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  const OutputTable* t = run.doc.findTable("ParameterEstimates");
  ASSERT_NE(t, nullptr) << run.log;
  ASSERT_EQ(t->rows.size(), 3u);
  EXPECT_LT(t->columnIndex("Biased"), 0);
  EXPECT_EQ(notesWith(run.doc, catalogText(118)), 0);
  const double want[] = {1, -2, 0.5};
  for (size_t r = 0; r < 3; r++) {
    SCOPED_TRACE(r);
    EXPECT_NEAR(value(t, r, "Estimate"), want[r], 1e-9);
    EXPECT_EQ(value(t, r, "StdErr"), 0);
    EXPECT_EQ(qorMissingLetter(value(t, r, "tValue")), want[r] < 0 ? 'M' : 'I');
    EXPECT_EQ(value(t, r, "Probt"), 0);
    EXPECT_EQ(value(t, r, "LowerCL"), value(t, r, "Estimate"));
    EXPECT_EQ(value(t, r, "UpperCL"), value(t, r, "Estimate"));
  }
}

// CLPARM limits are the estimate -/+ the t quantile times the standard
// error (t(0.975, 27) = 2.051830516480284 for PlantGrowth); ALPHA=0 gives
// infinite limits.
TEST(KtlEstimates, ConfidenceLimitsOfTheParameters) {
  const auto& want = ktltest::fits()["plantgrowth"]["parameters"];
  const struct {
    const char* alpha;
    double t;
  } cases[] = {{"", 2.051830516480284}, {" alpha=0", INFINITY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alpha);
    ktltest::ProgramRun run = ktltest::runProgram(
        "est_cl", std::string("proc ktl data=plantgrowth; class group; model weight = group / ss1 solution clparm") +
                      c.alpha + "; run;");
    EXPECT_EQ(run.exitStatus, 0) << run.log;
    const OutputTable* t = run.doc.findTable("ParameterEstimates");
    ASSERT_NE(t, nullptr) << run.log;
    if (!std::isinf(c.t)) { EXPECT_EQ(t->dynamic("confidence")->value.number, 95); }
    for (size_t r = 0; r < want.size(); r++) {
      if (want[r]["aliased"].get<bool>()) {
        EXPECT_EQ(qorMissingLetter(value(t, r, "LowerCL")), '.');
        continue;
      }
      const double e = want[r]["estimate"].get<double>(), s = want[r]["stderr"].get<double>();
      if (std::isinf(c.t)) {
        EXPECT_EQ(qorMissingLetter(value(t, r, "LowerCL")), 'M');
        EXPECT_EQ(qorMissingLetter(value(t, r, "UpperCL")), 'I');
      } else {
        EXPECT_TRUE(near(value(t, r, "LowerCL"), e - c.t * s)) << r;
        EXPECT_TRUE(near(value(t, r, "UpperCL"), e + c.t * s)) << r;
      }
    }
  }
}

// The expected value of each estimate: the general-form row of its column in
// the parameters, "[name]" for a parameter, the intercept by its name, signs
// set apart by blanks; a column set to 0 has no alias expression.
TEST(KtlEstimates, AliasingShowsTheExpectedValues) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "est_alias", "proc ktl data=warpbreaks; class wool tension; model breaks = wool tension / ss1 solution aliasing; run;");
  const OutputTable* t = run.doc.findTable("ParameterEstimates");
  ASSERT_NE(t, nullptr) << run.log;
  const char* want[] = {"Intercept + [wool B] + [tension M]", "[wool A] - [wool B]", nullptr,
                        "[tension H] - [tension M]", "[tension L] - [tension M]", nullptr};
  ASSERT_EQ(t->rows.size(), 6u);
  for (size_t r = 0; r < 6; r++)
    EXPECT_EQ(text(t, r, "ExpectedValue"), want[r] ? want[r] : catalogText(107)) << r;
}

// Coefficients other than 1: with x2 = 2 x1 and x3 = -0.5 x1 the estimate of
// x1 estimates x1 + 2 x2 - 0.5 x3; the intercept estimates itself.
TEST(KtlEstimates, AliasCoefficientsAndSigns) {
  std::string csv = "y,x1,x2,x3\n";
  for (int i = 0; i < 8; i++)
    csv += std::to_string(3 + 0.7 * i + (i % 3)) + "," + std::to_string(i) + "," + std::to_string(2 * i) + "," +
           std::to_string(-0.5 * i) + "\n";
  const std::string dir = ktltest::writeData("aliascoef", csv);
  ktltest::ProgramRun run = ktltest::runProgram(
      "est_aliascoef", "proc ktl data=aliascoef; model y = x1 x2 x3 / ss1 solution aliasing; run;", dir);
  const OutputTable* t = run.doc.findTable("ParameterEstimates");
  ASSERT_NE(t, nullptr) << run.log;
  ASSERT_EQ(t->rows.size(), 4u);
  EXPECT_EQ(text(t, 0, "ExpectedValue"), "Intercept");
  EXPECT_EQ(text(t, 1, "ExpectedValue"), "[x1] + 2*[x2] - 0.5*[x3]");
  EXPECT_EQ(text(t, 2, "ExpectedValue"), catalogText(107));
  EXPECT_EQ(text(t, 3, "ExpectedValue"), catalogText(107));
  EXPECT_EQ(value(t, 1, "Biased"), 1);
  EXPECT_EQ(value(t, 0, "Biased"), 0);
}

}  // namespace
