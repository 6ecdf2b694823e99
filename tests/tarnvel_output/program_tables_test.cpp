// The descriptive tables as a program run prints them, read back from the
// JSON document: the covariance-parameter row of Dimensions follows the
// scale parameter of a model without random effects.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "output/document.h"
#include "output/renderers.h"
#include "program_run.h"
#include "qor_test.h"

namespace {

qor::host::Document run(const std::string& name, const std::string& program) {
  return tvlout::runProgram(name, program);
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

TEST(TvlProgramTables, DimensionsCountTheScaleOfAModelWithoutRandomEffects) {
  struct Case {
    const char* name;
    const char* program;
    int scaleRows;
  } cases[] = {
      {"binomial", "proc tarnvel data=cbpp; class herd period; model incidence/size = herd period / dist=binomial; run;",
       0},
      {"gamma", "proc tarnvel data=mtcars; model mpg = wt / dist=gamma; run;", 1},
  };
  for (const Case& c : cases) {
    const qor::host::Document doc = run(c.name, c.program);
    const qor::host::OutputTable* t = doc.findTable("Dimensions");
    ASSERT_NE(t, nullptr) << c.name;
    ASSERT_EQ(t->rows.size(), 4u + c.scaleRows) << c.name;
    const int descr = t->columnIndex("Descr"), value = t->columnIndex("Value");
    ASSERT_GE(descr, 0);
    EXPECT_EQ(trimmed(t->rows[0][(size_t)descr].text), c.scaleRows ? "Covariance Parameters" : "Columns in X") << c.name;
    if (c.scaleRows) { EXPECT_EQ(t->rows[0][(size_t)value].integer, 1) << c.name; }
  }
}
