// Observation and level weights of METHOD=QUAD end to end through ./qor:
// an integer weight counts as that many copies. An observation weight k
// (LWEIGHT=NONE) is the fit of the observation written k times within its
// subject; a subject's weight k is the fit of the subject written k times as
// distinct subjects; a nested level's weight weights its observations. A
// weight that is missing or not positive leaves its observation out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cells.h"

namespace tarnvel_fit_level_weights_fit_test {

namespace {

struct Row {
  int herd, incidence, size, period;
};

std::vector<Row> cbpp() {
  std::vector<Row> rows;
  std::istringstream in(qortest::readFile(QOR_SHARED_DIR "/data/cbpp.csv"));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    for (char& c : line)
      if (c == '"' || c == ',') c = ' ';
    Row r;
    std::istringstream f(line);
    if (f >> r.herd >> r.incidence >> r.size >> r.period) rows.push_back(r);
  }
  return rows;
}

struct Check {
  const char* table;
  const char* column;
  size_t rows;
};

// The fit's -2 log likelihood, fixed effects, covariance parameters and
// their standard errors agree.
void expectSameFit(const qor::host::Document& got, const qor::host::Document& want, const std::vector<Check>& checks,
                   double tol) {
  for (const Check& k : checks)
    for (size_t r = 0; r < k.rows; r++) {
      const double a = qortest::cellNumber(got, k.table, r, k.column);
      const double b = qortest::cellNumber(want, k.table, r, k.column);
      ASSERT_FALSE(std::isnan(b)) << k.table << " " << k.column << " " << r;
      EXPECT_NEAR(a, b, tol * (1 + std::fabs(b))) << k.table << " " << k.column << " " << r;
    }
}

std::vector<Check> fitChecks(size_t fixed, size_t covParms) {
  return {{"FitStatistics", "Value", 1},
          {"ParameterEstimates", "Estimate", fixed},
          {"ParameterEstimates", "StdErr", fixed},
          {"CovParms", "Estimate", covParms},
          {"CovParms", "StdErr", covParms}};
}

std::string program(const std::string& data, const char* statements, const char* modelOptions,
                    const char* randomOptions) {
  char text[512];
  std::snprintf(text, sizeof text,
                " method=quad(qpoints=5); class herd period; %smodel incidence/size = period / dist=binomial "
                "solution%s; random intercept / subject=herd%s; nloptions gconv=1e-12; run;",
                statements, modelOptions, randomOptions);
  return "proc tarnvel data=" + data + " nothreads" + text;
}

TEST(TarnvelLevelWeights, IntegerWeightsEqualRepeatedObservationsAndSubjects) {
  const std::string dir = tarnvelfit::runDirectory();
  const std::vector<Row> rows = cbpp();
  ASSERT_EQ(rows.size(), 56u);
  // Weights 1..3 by row and 1..2 by herd; the weighted data set has two
  // more rows, one with a weight of 0 and one with a missing weight, which
  // are left out.
  {
    std::ofstream w(dir + "/weighted.csv"), o(dir + "/rows_repeated.csv"), h(dir + "/herds_repeated.csv");
    w << "herd,incidence,size,period,wt,hw\n";
    o << "herd,incidence,size,period\n";
    h << "herd,incidence,size,period\n";
    for (size_t i = 0; i < rows.size(); i++) {
      const Row& r = rows[i];
      const int k = (int)(i % 3) + 1, kh = r.herd % 2 + 1;
      w << r.herd << "," << r.incidence << "," << r.size << "," << r.period << "," << k << "," << kh << "\n";
      for (int c = 0; c < k; c++) o << r.herd << "," << r.incidence << "," << r.size << "," << r.period << "\n";
      for (int c = 0; c < kh; c++)
        h << r.herd * 10 + c << "," << r.incidence << "," << r.size << "," << r.period << "\n";
    }
    w << "1,5,10,1,0,0\n2,5,10,2,.,.\n";
  }
  // The weights as data-set variables and as variables the programming
  // statements compute.
  struct Case {
    const char* name;
    const char* statements;
    const char* modelOptions;
    const char* randomOptions;
    const char* expanded;
  } cases[] = {{"observation", "", " obsweight=wt lweight=none", "", "rows_repeated"},
               {"subject", "", "", " weight=hw", "herds_repeated"},
               {"computed_observation", "w2 = wt; ", " obsweight=w2 lweight=none", "", "rows_repeated"},
               {"computed_subject", "h2 = hw; ", "", " weight=h2", "herds_repeated"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status[2] = {-1, -1};
    const qor::host::Document weighted =
        tarnvelfit::runProgramOn(dir, std::string("weighted_") + c.name,
                                 program("weighted", c.statements, c.modelOptions, c.randomOptions), &status[0]);
    const qor::host::Document expanded =
        tarnvelfit::runProgramOn(dir, std::string("expanded_") + c.name, program(c.expanded, "", "", ""), &status[1]);
    EXPECT_EQ(status[0], 0);
    EXPECT_EQ(status[1], 0);
    EXPECT_EQ(qortest::cellNumber(weighted, "NObs", 0, "N"), 58);
    EXPECT_EQ(qortest::cellNumber(weighted, "NObs", 1, "N"), 56);
    expectSameFit(weighted, expanded, fitChecks(4, 1), 1e-8);
  }
}

// Two nested RANDOM statements under FASTQUAD: a weight on the subjects'
// statement counts the subject that many times, a weight on the clusters'
// statement multiplies the log likelihood of the cluster's observations as
// an unscaled observation weight does.
TEST(TarnvelLevelWeights, NestedLevelWeightsUnderFastquad) {
  const std::string dir = tarnvelfit::runDirectory();
  // Counts with both variances inside their bounds.
  const int counts[36] = {2, 0, 3, 1, 1, 4, 0, 0, 1, 2, 5, 3, 6, 2, 4, 1, 0, 2,
                          3, 3, 1, 0, 1, 1, 7, 4, 2, 2, 3, 5, 0, 1, 0, 4, 2, 1};
  const int shifts[6] = {0, 0, 4, 0, 3, 1};
  {
    std::ofstream w(dir + "/nested_weighted.csv"), e(dir + "/nested_repeated.csv");
    w << "s,c,x,y,sw,cw\n";
    e << "s,c,x,y,cw\n";
    for (int i = 0; i < 36; i++) {
      const int s = i / 6 + 1, c = (i / 3) % 2 + 1, sw = s % 3 + 1;
      const double x = (i % 5 - 2) / 10.0, cw = c == 1 ? 0.5 : 1.75;
      const int y = counts[i] + shifts[s - 1];
      w << s << "," << c << "," << x << "," << y << "," << sw << "," << cw << "\n";
      for (int k = 0; k < sw; k++) e << s * 10 + k << "," << c << "," << x << "," << y << "," << cw << "\n";
    }
  }
  const char* fit =
      " nothreads method=quad(qpoints=3 fastquad); class s c; model y = x / dist=poisson solution%s; random "
      "intercept / subject=s%s; random intercept / subject=c(s)%s; nloptions gconv=1e-12; run;";
  char weighted[512], repeated[512];
  std::snprintf(weighted, sizeof weighted, fit, "", " weight=sw", " weight=cw");
  std::snprintf(repeated, sizeof repeated, fit, " obsweight=cw lweight=none", "", "");
  int status[2] = {-1, -1};
  const qor::host::Document a = tarnvelfit::runProgramOn(
      dir, "nested_weighted", std::string("proc tarnvel data=nested_weighted") + weighted, &status[0]);
  const qor::host::Document b = tarnvelfit::runProgramOn(
      dir, "nested_repeated", std::string("proc tarnvel data=nested_repeated") + repeated, &status[1]);
  EXPECT_EQ(status[0], 0);
  EXPECT_EQ(status[1], 0);
  expectSameFit(a, b, fitChecks(2, 2), 1e-7);
}

}  // namespace

// A multinomial response: an observation weight counts its row as many
// times within its subject as for any other distribution.
TEST(TarnvelLevelWeights, ObservationWeightsOfACumulativeResponse) {
  const std::string dir = tarnvelfit::runDirectory();
  {
    std::istringstream in(qortest::readFile(QOR_SHARED_DIR "/data/housing.csv"));
    std::ofstream w(dir + "/housing_weighted.csv"), o(dir + "/housing_repeated.csv");
    std::string line;
    std::getline(in, line);
    w << line << ",ow\n";
    o << line << "\n";
    for (int i = 0; std::getline(in, line); i++) {
      const int k = 1 + i % 2;
      w << line << "," << k << "\n";
      for (int c = 0; c < k; c++) o << line << "\n";
    }
  }
  auto run = [&](const char* data, const char* weight) {
    int status = -1;
    const qor::host::Document doc = tarnvelfit::runProgramOn(
        dir, std::string("multinomial_") + data,
        std::string("proc tarnvel data=") + data +
            " method=quad nothreads; class Sat Infl Type Cont; freq Freq; model Sat = Infl Cont / "
            "dist=multinomial link=clogit solution" +
            weight + "; random intercept / subject=Type; nloptions gconv=1e-12; run;",
        &status);
    EXPECT_EQ(status, 0) << data;
    return doc;
  };
  expectSameFit(run("housing_weighted", " obsweight=ow lweight=none"), run("housing_repeated", ""),
                {{"FitStatistics", "Value", 1}, {"ParameterEstimates", "Estimate", 7}, {"CovParms", "Estimate", 1}},
                1e-6);
}

}  // namespace tarnvel_fit_level_weights_fit_test
