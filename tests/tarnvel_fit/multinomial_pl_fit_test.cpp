// The pseudo-likelihood fit of a multinomial response with random effects
// through ./qor, every table read from the document: a binary response
// written as two categories (cumulative logit and generalized logit) is the
// binary pseudo-likelihood fit of the linearized mixed-model engine, for
// the subject-specific and the marginal expansions; identical subjects give
// a variance of 0 and the fit without random effects; an outer-iteration
// limit reached is a warning without the fit's tables; SUBGRADIENT= gives
// the binary fit's shares.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cells.h"

namespace tarnvel_fit_multinomial_pl_fit_test {

namespace {

using qor::host::Document;
using qortest::cellNumber;

// The observation statistics: conditional and marginal, on both scales.
const std::string kOutput = "output pred=p pred(noblup)=pm pred(ilink)=mu std=se std(ilink)=semu out=";

void near(double got, double want, double rel, const char* what) {
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}

TEST(TarnvelMultinomialPlFit, TwoCategoriesGiveTheBinaryPseudoLikelihoodTables) {
  const std::string dir = tarnvelfit::runDirectory();
  std::ofstream(dir + "/cbpp_two.csv") << tarnvelfit::cbppBinaryRows(false);
  std::ofstream(dir + "/cbpp_animals.csv") << tarnvelfit::cbppBinaryRows(true);
  // The default method is RSPL.
  for (const char* method : {"", " method=mspl", " method=rmpl", " method=mmpl"}) {
    int status = -1;
    std::string log;
    const Document binary = tarnvelfit::runProgramIn(
        "binary_pl",
        std::string("proc tarnvel data=cbpp_animals") + method +
            "; class herd period y; model y(order=data) = period / dist=binary solution; "
            "random intercept / subject=herd solution; " + kOutput + "binary_out; run;",
        dir, &status, &log);
    ASSERT_EQ(status, 0) << log;
    for (const char* link : {"cumlogit", "glogit"}) {
      SCOPED_TRACE(std::string(link) + method);
      const bool logit = std::string(link) == "glogit";
      const Document multi = tarnvelfit::runProgramIn(
          "multinomial_pl",
          std::string("proc tarnvel data=cbpp_two") + method +
              "; class herd period y; model y(order=data) = period / dist=multinomial link=" + link +
              " solution; random intercept / subject=herd" + (logit ? " group=y" : "") + " solution; freq f; " +
              kOutput + "multi_out; run;",
          dir, &status, &log);
      ASSERT_EQ(status, 0) << log;
      EXPECT_EQ(cellNumber(multi, "ConvergenceStatus", 0, "Status"), 0);
      // The binary fit's parameters are about 1e-6 (relative) from the end
      // of its iterations, and its objective moves with them.
      near(cellNumber(multi, "FitStatistics", 0, "Value"), cellNumber(binary, "FitStatistics", 0, "Value"), 1e-6,
           "objective");
      for (size_t k = 0; k < 4; k++)
        for (const char* column : {"Estimate", "StdErr"})
          near(cellNumber(multi, "ParameterEstimates", k, column), cellNumber(binary, "ParameterEstimates", k, column),
               1e-5, column);
      for (const char* column : {"Estimate", "StdErr"})
        near(cellNumber(multi, "CovParms", 0, column), cellNumber(binary, "CovParms", 0, column), 1e-5, column);
      near(cellNumber(multi, "Tests3", 0, "FValue"), cellNumber(binary, "Tests3", 0, "FValue"), 1e-5, "F");
      EXPECT_EQ(cellNumber(multi, "Tests3", 0, "NumDF"), 3);
      // Containment: the cumulative model's design is the binary one's. The
      // generalized logit's random intercept has a column per category,
      // the reference one's too.
      if (!logit) {
        EXPECT_EQ(cellNumber(multi, "Tests3", 0, "DenDF"), cellNumber(binary, "Tests3", 0, "DenDF"));
        EXPECT_EQ(cellNumber(multi, "ParameterEstimates", 0, "DF"), cellNumber(binary, "ParameterEstimates", 0, "DF"));
      }
      // The random-effect solutions of the generalized logit's category a
      // are every second row.
      const size_t stride = logit ? 2 : 1;
      for (size_t herd = 0; herd < 15; herd += 7)
        for (const char* column : {"Estimate", "StdErrPred"})
          near(cellNumber(multi, "SolutionR", herd * stride, column), cellNumber(binary, "SolutionR", herd, column),
               1e-5, column);
      // Every category-a row against the binary rows of its herd, period
      // and response; the subject-specific expansions (the marginal ones'
      // conditional rows are the binary engine's own), on the linear
      // predictor's scale for the generalized logit.
      if (std::string(method).find("mpl") != std::string::npos) continue;
      const auto got = qortest::readCsvRows(dir + "/multi_out.csv"), want = qortest::readCsvRows(dir + "/binary_out.csv");
      ASSERT_GT(got.size(), 1u);
      ASSERT_GT(want.size(), 1u);
      ASSERT_EQ(got[0].size(), want[0].size() + 2);  // the frequency and _LEVEL_
      std::map<std::string, size_t> binaryRow;
      for (size_t r = 1; r < want.size(); r++) binaryRow.emplace(want[r][0] + "," + want[r][1] + "," + want[r][2], r);
      size_t compared = 0;
      for (size_t r = 1; r < got.size(); r++) {
        if (got[r][4] != "a") continue;
        const size_t b = binaryRow.at(got[r][0] + "," + got[r][1] + "," + got[r][2]);
        for (size_t k = 3; k < want[0].size(); k++) {
          ASSERT_EQ(got[0][k + 2], want[0][k]);
          if (logit && want[0][k].find("mu") != std::string::npos) continue;
          near(std::stod(got[r][k + 2]), std::stod(want[b][k]), 1e-5, want[0][k].c_str());
        }
        compared++;
      }
      EXPECT_GT(compared, 80u);
    }
  }
}

// Four identical subjects: no variation between them, the variance ends on
// its bound 0 and the fixed effects are the maximum-likelihood estimates of
// the fit without random effects. The generalized logit's weights are the
// observed information, so its standard errors are those of that fit too
// (the cumulative logit's expected information is not). The solutions are
// 0 and known: the conditional standard errors are the marginal ones, the
// category rows' design values in the expanded layout and a generalized
// logit category's random effects in its own block.
TEST(TarnvelMultinomialPlFit, AVarianceAtZeroIsTheFitWithoutRandomEffects) {
  const std::string dir = tarnvelfit::runDirectory();
  std::ofstream(dir + "/same_subjects.csv") << tarnvelfit::identicalSubjectRows();
  const struct {
    const char* method;
    const char* link;
    const char* random;
    size_t rows;
    bool standardErrors;
  } cases[] = {
      {"", "cumlogit", "random intercept / subject=g;", 3, false},
      {" method=mspl", "glogit", "random intercept / subject=g group=y;", 4, true},
      {" method=rmpl", "glogit", "random intercept / subject=g group=y;", 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.link) + c.method);
    auto run = [&](const std::string& random, const std::string& output) {
      int status = -1;
      std::string log;
      const Document doc = tarnvelfit::runProgramIn(
          "same_subjects",
          std::string("proc tarnvel data=same_subjects") + (random.empty() ? "" : c.method) +
              "; class g y; model y(order=data) = x / dist=multinomial link=" + c.link + " solution; " + random +
              " freq f; " + output + " run;",
          dir, &status, &log);
      EXPECT_EQ(status, 0) << log;
      return doc;
    };
    const Document mixed = run(c.random, "output out=same_out std=se std(noblup)=sem;"), fixed = run("", "");
    const auto rows = qortest::readCsvRows(dir + "/same_out.csv");
    ASSERT_GT(rows.size(), 9u);
    ASSERT_EQ(rows[0][rows[0].size() - 2], "se");
    // The generalized logit's reference category has no predictor ("." rows).
    for (size_t r = 1; r < rows.size(); r++)
      if (rows[r].back()[0] != '.')
        near(std::stod(rows[r][rows[r].size() - 2]), std::stod(rows[r].back()), 1e-9, "conditional standard error");
    EXPECT_EQ(cellNumber(mixed, "CovParms", 0, "Estimate"), 0);
    for (size_t k = 0; k < c.rows; k++) {
      near(cellNumber(mixed, "ParameterEstimates", k, "Estimate"), cellNumber(fixed, "ParameterEstimates", k, "Estimate"),
           1e-6, "estimate");
      if (c.standardErrors)
        near(cellNumber(mixed, "ParameterEstimates", k, "StdErr"), cellNumber(fixed, "ParameterEstimates", k, "StdErr"),
             1e-6, "standard error");
    }
    near(cellNumber(mixed, "Tests3", 0, "FValue"), cellNumber(fixed, "Tests3", 0, "FValue"), c.standardErrors ? 1e-6 : 0.05,
         "F");
  }
}

// MAXOPT= outer iterations reached before the criterion: a warning, return
// code 4, the ConvergenceStatus table without the fit's tables.
TEST(TarnvelMultinomialPlFit, AnOuterLimitReachedIsAWarning) {
  int status = -1;
  std::string log;
  const Document doc = tarnvelfit::runProgramIn(
      "multinomial_pl_limit",
      "proc tarnvel data=housing maxopt=2; class Infl Type Cont Sat; model Sat(order=data) = Infl Cont / "
      "dist=multinomial link=cumlogit solution; random intercept / subject=Type; freq Freq; run;",
      qortest::sharedPath("data"), &status, &log);
  EXPECT_EQ(status, 1) << log;
  EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
  EXPECT_NE(log.find("return code 4"), std::string::npos) << log;
  EXPECT_EQ(cellNumber(doc, "ConvergenceStatus", 0, "Status"), 1);
  EXPECT_EQ(doc.findTable("ParameterEstimates"), nullptr);
  EXPECT_EQ(doc.findTable("IterHistory")->rows.size(), 2u);
}

// SUBGRADIENT=: each herd's share of the gradient of the last pseudo-model's
// objective over the covariance parameters is the binary fit's (the two
// fits end about 1e-6 apart, the shares about 1e-4), restricted or not, and
// the shares add up to the gradient at the optimum, 0.
TEST(TarnvelMultinomialPlFit, SubjectGradientsAreTheBinaryFits) {
  const std::string dir = tarnvelfit::runDirectory();
  std::ofstream(dir + "/cbpp_two.csv") << tarnvelfit::cbppBinaryRows(false);
  for (const char* method : {"", " method=mspl"}) {
    SCOPED_TRACE(method);
    auto run = [&](const std::string& dist, const std::string& out) {
      int status = -1;
      std::string log;
      tarnvelfit::runProgramIn("multinomial_pl_subgradient",
                               std::string("proc tarnvel data=cbpp_two subgradient=") + out + method +
                                   "; class herd period y; model y(order=data) = period / dist=" + dist +
                                   "; random intercept period / subject=herd; freq f; run;",
                               dir, &status, &log);
      EXPECT_EQ(status, 0) << log;
      return qortest::readCsvRows(dir + "/" + out + ".csv");
    };
    const auto binary = run("binary", "binary_gradients"), multi = run("multinomial", "mpl_gradients");
    ASSERT_EQ(multi.size(), 16u);
    ASSERT_EQ(binary.size(), multi.size());
    ASSERT_EQ(multi[0], binary[0]);
    double sum[2] = {0, 0};
    for (size_t r = 1; r < multi.size(); r++) {
      EXPECT_EQ(multi[r][0], binary[r][0]);
      for (size_t k = 1; k < 3; k++) {
        EXPECT_NEAR(std::stod(multi[r][k]), std::stod(binary[r][k]), 2e-4) << r << " " << k;
        sum[k - 1] += std::stod(multi[r][k]);
      }
    }
    EXPECT_NEAR(sum[0], 0, 1e-4);
    EXPECT_NEAR(sum[1], 0, 1e-4);
  }
  // Identical subjects: the variance on its bound 0, where the shares are
  // one-sided.
  {
    std::ofstream out(dir + "/same_two.csv");
    out << "g,x,y,f\n";
    const int counts[3][2] = {{5, 3}, {3, 4}, {2, 6}};
    for (int g = 1; g <= 4; g++)
      for (int x = 0; x < 3; x++)
        for (int y = 0; y < 2; y++) out << g << "," << x << "," << "ab"[y] << "," << counts[x][y] << "\n";
  }
  std::vector<std::vector<std::vector<std::string>>> shares;
  for (const char* dist : {"binary", "multinomial"}) {
    int status = -1;
    std::string log;
    const Document doc = tarnvelfit::runProgramIn(
        "same_two_subgradient",
        std::string("proc tarnvel data=same_two subgradient=same_gradients; class g y; model y(order=data) = x / "
                    "dist=") + dist + "; random intercept / subject=g; freq f; run;",
        dir, &status, &log);
    EXPECT_EQ(status, 0) << log;
    EXPECT_EQ(cellNumber(doc, "CovParms", 0, "Estimate"), 0);
    shares.push_back(qortest::readCsvRows(dir + "/same_gradients.csv"));
  }
  ASSERT_EQ(shares[1].size(), 5u);
  ASSERT_EQ(shares[0].size(), 5u);
  for (size_t r = 1; r < 5; r++) {
    EXPECT_GT(std::stod(shares[1][r][1]), 1);
    EXPECT_NEAR(std::stod(shares[1][r][1]), std::stod(shares[0][r][1]), 1e-6);
  }
}

}  // namespace

}  // namespace tarnvel_fit_multinomial_pl_fit_test
