// The OUTPUT rows of multinomial models, end to end through ./qor: one row
// per category (the cumulative model's last one excepted) with "_LEVEL_",
// against R's multinom and polr predictions; OBSCAT's single row of the
// observed category; the generalized logit's reference row, probabilities
// that sum to 1 and mean-scale limits clipped to [0, 1].
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "outdata_run.h"
#include "qor_test.h"

namespace tarnvel_outdata_multinomial_rows_test {

using tvloutdata::Csv;
using tvloutdata::readCsv;
using tvloutdata::runProgram;

std::string text(const Csv& c, size_t row, const std::string& name) {
  const int k = c.column(name);
  return k < 0 || row >= c.rows.size() ? "<none>" : c.rows[row][(size_t)k];
}

// The reference's statistics and levels, row for row (1e-5 of the
// column's largest value: the fits agree with R to about 1e-6).
void expectReference(const std::string& file, const Csv& got, const std::vector<std::string>& columns) {
  const Csv want = readCsv(qortest::sharedPath("reference/tarnvel-output/" + file));
  ASSERT_EQ(got.rows.size(), want.rows.size());
  for (size_t r = 0; r < want.rows.size(); r++) EXPECT_EQ(text(got, r, "_LEVEL_"), text(want, r, "_LEVEL_")) << r;
  for (const std::string& name : columns) {
    ASSERT_GE(got.column(name), 0) << name;
    double scale = 0;
    for (size_t r = 0; r < want.rows.size(); r++) scale = std::max(scale, std::fabs(want.number(r, name)));
    for (size_t r = 0; r < want.rows.size(); r++)
      EXPECT_NEAR(got.number(r, name), want.number(r, name), 1e-5 * scale) << name << " row " << r;
  }
}

TEST(TarnvelMultinomialOutput, GeneralizedLogitRowsPerCategoryMatchR) {
  const auto run = runProgram("glogit",
                              "proc tarnvel data=iris_mv; model Species = Sepal_Length / dist=multinomial link=glogit; "
                              "output out=mo pred(ilink noblup) stderr(ilink noblup) stderr(noblup) "
                              "lcl(ilink noblup) ucl(ilink noblup); run;");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  const Csv got = readCsv(run.dir + "/mo.csv");
  const std::vector<std::string> header = {"Sepal_Length", "Sepal_Width", "Petal_Length", "Petal_Width", "Species",
                                           "_LEVEL_",      "PredMuPA",    "StdErrMuPA",   "StdErrPA",    "LCLMuPA",
                                           "UCLMuPA"};
  EXPECT_EQ(got.header, header);  // a kind's entries in statement order
  expectReference("output_iris_glogit.csv", got, {"PredMuPA", "StdErrMuPA"});
  int clipped = 0;
  for (size_t r = 0; r + 2 < got.rows.size(); r += 3) {
    double sum = 0;
    for (size_t k = 0; k < 3; k++) {
      const double pi = got.number(r + k, "PredMuPA"), lo = got.number(r + k, "LCLMuPA"),
                   hi = got.number(r + k, "UCLMuPA");
      sum += pi;
      EXPECT_LE(lo, pi);
      EXPECT_GE(hi, pi);
      EXPECT_GE(lo, 0.0);
      EXPECT_LE(hi, 1.0);
      clipped += lo == 0.0 || hi == 1.0;
    }
    EXPECT_NEAR(sum, 1.0, 1e-12) << r;
    // "_LEVEL_" holds each category's whole text.
    EXPECT_EQ(got.rows[r][5] + " " + got.rows[r + 1][5] + " " + got.rows[r + 2][5], "setosa versicolor virginica") << r;
    // The reference category's design row is 0: no linear-scale error, but
    // the probability's delta-method error.
    EXPECT_FALSE(std::isnan(got.number(r, "StdErrPA")));
    EXPECT_TRUE(std::isnan(got.number(r + 2, "StdErrPA"))) << r;
    EXPECT_GT(got.number(r + 2, "StdErrMuPA"), 0.0) << r;
  }
  EXPECT_GT(clipped, 0);  // the fixture has probabilities near 0 and 1
}

TEST(TarnvelMultinomialOutput, CumulativeRowsPerThresholdMatchR) {
  const auto run = runProgram("cumulative",
                              "proc tarnvel data=mtcars; model gear = mpg / dist=multinomial link=cumlogit; output "
                              "out=co pred(noblup) pred(ilink noblup) stderr(noblup) stderr(ilink noblup); run;");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  const Csv got = readCsv(run.dir + "/co.csv");
  ASSERT_GE(got.column("_LEVEL_"), 0);
  EXPECT_EQ(got.column("_LEVEL_") + 1, got.column("PredPA"));
  expectReference("output_mtcars_cumlogit.csv", got, {"PredPA", "PredMuPA", "StdErrPA", "StdErrMuPA"});
}

// OBSCAT: no "_LEVEL_", one row of the observed category; a cumulative
// observation in the last category has none (mtcars has 5 cars of 5 gears).
TEST(TarnvelMultinomialOutput, ObscatWritesTheObservedCategoryOnly) {
  struct Case {
    const char* name;
    const char* program;
    size_t rows;
  };
  const std::vector<Case> cases = {
      {"glogit_obscat",
       "proc tarnvel data=iris_mv; model Species = Sepal_Length / dist=multinomial link=glogit; "
       "output out=o pred(ilink noblup) / obscat; run;",
       150},
      {"cumulative_obscat",
       "proc tarnvel data=mtcars; model gear = mpg / dist=multinomial link=cumlogit; "
       "output out=o pred(ilink noblup) / obscat; run;",
       27},
  };
  const Csv all = readCsv(qortest::sharedPath("reference/tarnvel-output/output_iris_glogit.csv"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = runProgram(c.name, c.program);
    EXPECT_EQ(run.exitStatus, 0) << run.log;
    const Csv got = readCsv(run.dir + "/o.csv");
    EXPECT_LT(got.column("_LEVEL_"), 0);
    ASSERT_EQ(got.rows.size(), c.rows);
    if (c.rows != 150) continue;
    // Each observation's own species' probability.
    for (size_t r = 0; r < got.rows.size(); r++) {
      const size_t k = text(got, r, "Species") == "setosa" ? 0 : text(got, r, "Species") == "versicolor" ? 1 : 2;
      EXPECT_NEAR(got.number(r, "PredMuPA"), all.number(3 * r + k, "PredMuPA"), 1e-5) << r;
    }
  }
}

// OUTDESIGN writes a multinomial observation's row in the parameter layout:
// a cumulative model's intercept of the observed category (missing ones in
// the last category), then the columns after the first; a generalized
// logit's columns in the observed category's places (X column by X column),
// none for the reference category.
TEST(TarnvelMultinomialOutput, OutdesignRowsInTheParameterLayout) {
  struct Case {
    const char* link;
    // The rows of Mazda RX4 (gear 4: mpg 21, cyl 6) and Porsche 914-2
    // (gear 5: mpg 26, cyl 4); NaN for missing.
    std::vector<double> mazda, porsche;
  };
  const double M = NAN;
  const std::vector<Case> cases = {
      {"cumlogit", {0, 1, 21, 0, 1, 0}, {M, M, 26, 1, 0, 0}},
      {"glogit", {0, 1, 0, 21, 0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const auto run = runProgram(std::string("design_") + c.link,
                                std::string("proc tarnvel data=mtcars outdesign=d; class cyl; model gear = mpg cyl / "
                                            "dist=multinomial link=") +
                                    c.link + "; run;");
    EXPECT_EQ(run.exitStatus, 0) << run.log;
    const Csv got = readCsv(run.dir + "/d.csv");
    ASSERT_EQ(got.rows.size(), 32u);
    EXPECT_LT(got.column("_X" + std::to_string(c.mazda.size() + 1)), 0);
    size_t porsche = 0;
    while (porsche < got.rows.size() && text(got, porsche, "car") != "Porsche 914-2") porsche++;
    ASSERT_LT(porsche, got.rows.size());
    for (size_t k = 0; k < c.mazda.size(); k++) {
      const std::string name = "_X" + std::to_string(k + 1);
      const double a = got.number(0, name), b = got.number(porsche, name);
      if (std::isnan(c.mazda[k])) EXPECT_TRUE(std::isnan(a)) << name;
      else EXPECT_EQ(a, c.mazda[k]) << name;
      if (std::isnan(c.porsche[k])) EXPECT_TRUE(std::isnan(b)) << name;
      else EXPECT_EQ(b, c.porsche[k]) << name;
    }
  }
}

// Two observations the fit did not use (weight 0) at Sepal_Length 1000 and
// -1000: at 1000 every non-reference linear predictor is far below 0, so
// the reference category has probability 1 and the others 0; at -1000 one
// exceeds 709.78 (exp overflows) and every row keeps its statistics missing.
TEST(TarnvelMultinomialOutput, ExtremeLinearPredictors) {
  std::string data = qortest::readFile(qortest::sharedPath("data/iris_mv.csv"));
  std::string rows;
  for (size_t at = 0, line = 0; at < data.size(); line++) {
    const size_t end = data.find('\n', at);
    const std::string l = data.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!l.empty()) rows += l + (line == 0 ? ",\"w\"\n" : ",1\n");
    if (end == std::string::npos) break;
    at = end + 1;
  }
  rows += "1000,3,1,0.2,\"setosa\",0\n-1000,3,1,0.2,\"setosa\",0\n";
  const auto run = runProgram("extreme",
                              "proc tarnvel data=irw; weight w; model Species = Sepal_Length / dist=multinomial "
                              "link=glogit; output out=mo pred(ilink noblup) pred(noblup) stderr(ilink noblup) "
                              "lcl(ilink noblup) ucl(ilink noblup); run;",
                              tvloutdata::fixtureDir("irw", rows));
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  const Csv got = readCsv(run.dir + "/mo.csv");
  ASSERT_EQ(got.rows.size(), 3u * 152);
  const size_t high = 3 * 150, low = high + 3;
  const double probability[3] = {0, 0, 1};
  for (size_t k = 0; k < 3; k++) {
    EXPECT_EQ(got.number(high + k, "PredMuPA"), probability[k]) << k;
    for (const char* name : {"PredMuPA", "PredPA", "StdErrMuPA", "LCLMuPA", "UCLMuPA"})
      EXPECT_TRUE(std::isnan(got.number(low + k, name))) << name << " " << k;
  }
}

// ALLSTATS of a multinomial model: the sixteen statistics of the four
// kinds it has, in kind order after "_LEVEL_"; RESID, STUDENT, PEARSON and
// VAR asked for by name give one note together and no variable.
TEST(TarnvelMultinomialOutput, AllStatsAndTheKindsItLacks) {
  const auto run = runProgram("mallstats",
                              "proc tarnvel data=iris_mv; model Species = Sepal_Length / dist=multinomial "
                              "link=glogit; output out=mo resid student pearson var / allstats; run;");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  const Csv got = readCsv(run.dir + "/mo.csv");
  std::vector<std::string> want = {"Sepal_Length", "Sepal_Width", "Petal_Length", "Petal_Width", "Species", "_LEVEL_"};
  for (const char* kind : {"Pred", "StdErr", "LCL", "UCL"})
    for (const char* variant : {"PA", "", "MuPA", "Mu"}) want.push_back(std::string(kind) + variant);
  EXPECT_EQ(got.header, want) << run.log;
  size_t notes = 0;
  for (size_t at = run.log.find("not available for multinomial models"); at != std::string::npos;
       at = run.log.find("not available for multinomial models", at + 1))
    notes++;
  EXPECT_EQ(notes, 1u) << run.log;
}

}  // namespace tarnvel_outdata_multinomial_rows_test
