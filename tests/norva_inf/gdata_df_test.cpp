// G from a GDATA= data set under Satterthwaite and Kenward-Roger df: V =
// Z G Z' + s I with G known, s the one covariance parameter, recomputed
// densely at the fit's estimate (W, CovB, the df of SolutionF and Tests3,
// the two-row contrast) with a covariate that varies between and within the
// batches, so that the Kenward-Roger adjustment is not zero.
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dense_kr.h"
#include "qor_test.h"

namespace norva_inf_gdata_df_test {

using densekr::cd;

TEST(GDataDf, SatterthwaiteAndKenwardRogerMatchTheDenseComputation) {
  const std::string tag = std::to_string(::getpid());
  const std::string g = ::testing::TempDir() + "/gdata_df_g_" + tag + ".csv";
  {
    std::ofstream f(g);
    f << "Row,Col1,Col2,Col3,Col4,Col5,Col6\n";
    for (int r = 0; r < 6; ++r) {
      f << r + 1;
      for (int c = 0; c < 6; ++c) f << "," << (c == r ? 1600 : 0);
      f << "\n";
    }
  }
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/dyestuff.csv"));
  const std::string path = ::testing::TempDir() + "/gdata_df_dye_" + tag + ".csv";
  densekr::Model d;
  d.p = 2;
  d.rowsOf.emplace_back();
  auto batch = std::make_shared<std::vector<std::string>>();
  {
    std::ofstream f(path);
    f << "Batch,Yield,x\n";
    for (size_t r = 1; r < rows.size(); ++r) {
      const double x = (double)((int)(r * 7) % 11) - 5.0;
      f << rows[r][0] << "," << rows[r][1] << "," << x << "\n";
      batch->push_back(rows[r][0]);
      d.X.push_back(1.0);
      d.X.push_back(x);
      d.y.push_back(std::stod(rows[r][1]));
      d.subject.push_back(0);
      d.rowsOf[0].push_back(d.n++);
    }
  }
  d.element = [batch](const std::vector<cd>& p, int i, int j) {
    cd v = (*batch)[(size_t)i] == (*batch)[(size_t)j] ? cd(1600.0) : cd(0.0);
    if (i == j) v += p[0];
    return v;
  };
  densekr::expectDenseInference(
      d, path,
      [&g](const std::string& ddfm) {
        return "class Batch; model Yield = x / solution covb ddfm=" + ddfm + "; random Batch / gdata='" + g +
               "'; contrast 'two' intercept 1 x 1, x 1;";
      },
      {{0, 1}, {{"x", {0, 1}}}, {1, 1, 0, 1}, {}, {}}, densekr::Fit::Reml, {"satterthwaite", "kr", "kr2"});
  std::remove(g.c_str());
  std::remove(path.c_str());
}

// Beside a REPEATED structure: orthodont with a known intercept variance of
// 4 per child and AR(1) within each child, V = 4 J + s AR(rho).
TEST(GDataDf, BesideRepeatedMatchesTheDenseComputation) {
  const std::string g = ::testing::TempDir() + "/gdata_df_g1_" + std::to_string(::getpid()) + ".csv";
  {
    std::ofstream f(g);
    f << "Row,Col1\n1,4\n";
  }
  const std::string path = qortest::sharedPath("data/orthodont.csv");
  const auto rows = qortest::readCsvRows(path);
  densekr::Model d;
  d.p = 2;
  auto position = std::make_shared<std::vector<int>>();
  std::string last;
  for (size_t r = 1; r < rows.size(); ++r) {
    if (rows[r][2] != last) {
      d.rowsOf.emplace_back();
      last = rows[r][2];
    }
    position->push_back((int)d.rowsOf.back().size());
    d.X.push_back(1.0);
    d.X.push_back(std::stod(rows[r][1]));
    d.y.push_back(std::stod(rows[r][0]));
    d.subject.push_back((int)d.rowsOf.size() - 1);
    d.rowsOf.back().push_back(d.n++);
  }
  d.element = [position](const std::vector<cd>& p, int i, int j) {
    return cd(4.0) + p[0] * std::pow(p[1], std::abs((*position)[(size_t)i] - (*position)[(size_t)j]));
  };
  densekr::expectDenseInference(
      d, path,
      [&g](const std::string& ddfm) {
        return "class Subject; model distance = age / solution covb ddfm=" + ddfm +
               "; random intercept / subject=Subject gdata='" + g +
               "'; repeated / subject=Subject type=ar(1); contrast 'two' intercept 1 age 1, age 1;";
      },
      {{0, 1}, {{"age", {0, 1}}}, {1, 1, 0, 1}, {}, {}}, densekr::Fit::Reml, {"satterthwaite", "kr", "kr2"});
  std::remove(g.c_str());
}

}  // namespace norva_inf_gdata_df_test
