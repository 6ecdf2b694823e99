// SCORE with SAMPLE on a restored model that carries a posterior sample: a
// Norva fit of toothgrowth is stored, the test writes 42 draws of its four
// columns into the store (one with a missing parameter, which is skipped),
// and every scored row must carry the mean of its linear predictor over the
// 41 complete draws, their standard deviation, the equal-tail percentiles at
// alpha/2 and 1 - alpha/2 (empirical: the next order statistic when n p is
// not whole) and the residual from the mean, computed here from the draws.
// Without SAMPLE the point estimates score, with a note.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "../osk_store/store_fixture.h"
#include "scoring_fixture.h"

namespace osk_scoring_score_sample_test {

using scoretest::count;
using scoretest::messagePart;
using scoretest::readTable;
using scoretest::Table;

// The value at probability p of sorted values: x(j + 1) for n p = j + g, g > 0;
// the mean of x(j) and x(j + 1) when n p is whole.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const double np = p * (double)v.size();
  const size_t j = (size_t)std::floor(np);
  if (np - (double)j > 0) return v[j];
  return (v[j - 1] + v[j]) / 2;
}

TEST(ScoreSample, PredictionsSummarizeTheStoredDraws) {
  const std::string dir = scoretest::freshDir("sample");
  scoretest::ProgramRun fit =
      scoretest::run(dir, "libname fits '@DIR@';\n"
                          "proc norva data=toothgrowth; class supp; model len = supp dose; store fits.tg; run;\n");
  ASSERT_EQ(fit.exitCode, 0) << fit.log;
  // Draws of (Intercept, OJ, VC, dose) around the fit.
  std::mt19937 gen(7);
  std::normal_distribution<double> z(0, 1);
  std::vector<std::vector<double>> draws;
  for (int i = 0; i < 42; i++)
    draws.push_back({9.3 + z(gen), 3.7 + 0.5 * z(gen), 0, 9.8 + 0.8 * z(gen)});
  draws[5][1] = std::nan("");
  oskstore::storeWithSample(dir, "tg", "tgs", draws);
  const scoretest::ProgramRun r =
      scoretest::run(dir, "libname fits '@DIR@';\n"
                          "proc dru restore=fits.tgs noinfo;\n"
                          "  score data=toothgrowth out=s sample predicted stderr lclm uclm residual alpha=0.1;\n"
                          "  score data=toothgrowth out=p predicted;\n"
                          "run;\n"
                          "proc dru restore=fits.tg noinfo; score data=toothgrowth out=e predicted; run;\n");
  const Table t = readTable(dir + "/s.csv");
  ASSERT_EQ(t.rows.size(), 60u) << r.log;
  for (size_t i = 0; i < 60; i++) {
    const bool oj = t.rows[i][1] == "OJ";
    const double dose = t.number(i, "dose");
    std::vector<double> v;
    for (const auto& d : draws)
      if (!std::isnan(d[1])) v.push_back(d[0] + (oj ? d[1] : d[2]) + dose * d[3]);
    ASSERT_EQ(v.size(), 41u);
    double sum = 0, squares = 0;
    for (double x : v) sum += x;
    const double mean = sum / 41;
    for (double x : v) squares += (x - mean) * (x - mean);
    EXPECT_NEAR(t.number(i, "Predicted"), mean, 1e-12) << i;
    EXPECT_NEAR(t.number(i, "StdErr"), std::sqrt(squares / 40), 1e-10) << i;
    EXPECT_NEAR(t.number(i, "LCLM"), percentile(v, 0.05), 1e-12) << i;
    EXPECT_NEAR(t.number(i, "UCLM"), percentile(v, 0.95), 1e-12) << i;
    EXPECT_NEAR(t.number(i, "Residual"), t.number(i, "len") - mean, 1e-12) << i;
  }
  // Without SAMPLE: the point estimates, as the store without a sample gives them.
  const Table p = readTable(dir + "/p.csv"), e = readTable(dir + "/e.csv");
  ASSERT_EQ(p.rows.size(), 60u);
  ASSERT_EQ(e.rows.size(), 60u);
  for (size_t i = 0; i < 60; i++) EXPECT_EQ(p.number(i, "Predicted"), e.number(i, "Predicted")) << i;
  EXPECT_EQ(count(r.log, messagePart(505, 709)), 1) << r.log;
}

}  // namespace osk_scoring_score_sample_test
