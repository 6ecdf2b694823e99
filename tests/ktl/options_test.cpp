// Procedure options run through the qor binary: the PLOTS settings the step
// keeps (shown by the hidden debug trace) and the cap on CLASS formatted widths.
#include <gtest/gtest.h>

#include <string>

#include "ktl_program.h"

namespace {

const char kData[] =
    "y,g\n"
    "4.1,a\n5.3,b\n6.2,c\n3.9,a\n7.4,b\n6.6,c\n5.1,a\n8.0,b\n";

TEST(KtlQorOptions, PlotSettingsReachTheStep) {
  const std::string dir = ktltest::writeData("plots", kData);
  const struct {
    const char* options;
    const char* trace;
  } cases[] = {
      {"plots=meanplot(cl clband)", "mean=1 cl=0 clband=1 maxpoints=5000"},  // CLBAND clears CL
      {"plots=meanplot(cl)", "mean=1 cl=1 clband=0 maxpoints=5000"},
      {"plots(maxpoints=none)=meanplot(clband)", "mean=1 cl=0 clband=1 maxpoints=1.7976931348623157e+308"},
      {"plots(maxpoints=200)=meanplot", "mean=1 cl=0 clband=0 maxpoints=200"},
      {"", "mean=0 cl=0 clband=0 maxpoints=5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    ktltest::ProgramRun run = ktltest::runProgram(
        "plots", std::string("proc ktl data=plots debug ") + c.options + "; class g; model y = g / ss1; run;", dir);
    EXPECT_EQ(run.exitStatus, 0) << run.log;
    EXPECT_NE(run.log.find(std::string("plots: ") + "all=0 none=0 " + c.trace + "\n"), std::string::npos) << run.log;
    EXPECT_NE(run.doc.findTable("OverallANOVA"), nullptr);
  }
}

TEST(KtlQorOptions, ClassFormattedWidthIsCapped) {
  const std::string dir = ktltest::writeData("widths", kData);
  const char warning[] = "WARNING: The formatted width of g is limited to 32675 characters.";
  const struct {
    int width;
    bool capped;
  } cases[] = {{40000, true}, {32676, true}, {32675, false}, {8, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    ktltest::ProgramRun run = ktltest::runProgram(
        "widths",
        "proc ktl data=widths; class g / truncate=" + std::to_string(c.width) + "; model y = g / ss1; run;", dir);
    // The cap is a warning, and a warning ends the step with code 4 (exit status 1).
    EXPECT_EQ(run.exitStatus, c.capped ? 1 : 0) << run.log;
    EXPECT_EQ(run.log.find(warning) != std::string::npos, c.capped) << run.log;
    const auto* levels = run.doc.findTable("ClassLevels");
    ASSERT_NE(levels, nullptr);
    EXPECT_EQ(ktltest::value(levels, 0, "Levels"), 3);
    const auto* overall = run.doc.findTable("OverallANOVA");
    ASSERT_NE(overall, nullptr);
    EXPECT_EQ(ktltest::value(overall, 0, "DF"), 2);
  }
}

}  // namespace
