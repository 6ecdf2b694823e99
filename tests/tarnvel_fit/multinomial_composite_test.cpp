// The composite-likelihood fit of a multinomial response through ./qor,
// every table read from the document: a binary response written as two
// categories (cumulative logit, and generalized logit with one block or a
// block per category) is the binary composite fit, the subjects' shares of
// its gradient (SUBGRADIENT=) and its OUTPUT predictor too; with the variance held
// at 0 a three-category model's fixed effects are those of the fit without
// random effects; a generalized logit whose random effects cannot be
// paired by category stops with a numbered error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cells.h"

namespace tarnvel_fit_multinomial_composite_test {

namespace {

using qor::host::Document;
using qortest::cellNumber;

void near(double got, double want, double rel, const char* what) {
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}

// Twelve subjects s of six binary rows over x = 0 to 1, drawn from a
// logistic model with a random intercept by a fixed congruential stream
// (cbpp's composite fit cycles between linearizations; this one converges).
std::string randomInterceptRows() {
  uint64_t seed = 12345;
  auto uniform = [&] {
    seed = (seed * 1103515245u + 12345u) % 2147483648u;
    return (double)seed / 2147483648.0;
  };
  std::ostringstream out;
  out << "s,x,y\n";
  for (int s = 1; s <= 12; s++) {
    const double u = (uniform() - 0.5) * 3;
    for (int j = 0; j < 6; j++) {
      const double x = j / 5.0, p = 1 / (1 + std::exp(-(-0.5 + 1.2 * x + u)));
      out << s << "," << x << "," << (uniform() < p ? "a" : "b") << "\n";
    }
  }
  return out.str();
}

Document run(const std::string& name, const std::string& program, const std::string& dir, int want = 0) {
  int status = -1;
  std::string log;
  const Document doc = tarnvelfit::runProgramIn(name, program, dir, &status, &log);
  EXPECT_EQ(status, want) << log;
  return doc;
}

TEST(TarnvelMultinomialComposite, TwoCategoriesGiveTheBinaryCompositeFit) {
  const std::string dir = tarnvelfit::runDirectory();
  std::ofstream(dir + "/two_levels.csv") << randomInterceptRows();
  auto head = [](const std::string& shares) {
    return "proc tarnvel data=two_levels method=composite maxopt=60 subgradient=" + shares +
           "; class s y; model y(order=data) = x / ";
  };
  const Document binary =
      run("binary_cl", head("binary_sg") + "dist=binary solution; random intercept / subject=s solution; run;", dir);
  const auto binaryShares = qortest::readCsvRows(dir + "/binary_sg.csv");
  ASSERT_EQ(binaryShares.size(), 13u);
  ASSERT_EQ(cellNumber(binary, "ConvergenceStatus", 0, "Status"), 0);
  const struct {
    const char* link;
    const char* group;
  } cases[] = {{"cumlogit", ""}, {"glogit", ""}, {"glogit", " group=y"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.link) + c.group);
    const Document multi = run("multinomial_cl",
                               head("multi_sg") + "dist=multinomial link=" + c.link +
                                   " solution; random intercept / subject=s" +
                                   c.group + " solution; output out=two_out pred=p; run;",
                               dir);
    EXPECT_EQ(cellNumber(multi, "ConvergenceStatus", 0, "Status"), 0);
    // The cumulative logit's iterations take another path to the same end.
    near(cellNumber(multi, "FitStatistics", 0, "Value"), cellNumber(binary, "FitStatistics", 0, "Value"), 1e-6,
         "objective");
    near(cellNumber(multi, "CovParms", 0, "Estimate"), cellNumber(binary, "CovParms", 0, "Estimate"), 1e-5,
         "variance");
    for (size_t k = 0; k < 2; k++)
      for (const char* column : {"Estimate", "StdErr"})
        near(cellNumber(multi, "ParameterEstimates", k, column), cellNumber(binary, "ParameterEstimates", k, column),
             1e-6, column);
    // Containment: a block per category has the reference one's columns too.
    if (!*c.group) {
      EXPECT_EQ(cellNumber(multi, "ParameterEstimates", 1, "DF"), cellNumber(binary, "ParameterEstimates", 1, "DF"));
    }
    near(cellNumber(multi, "Tests3", 0, "FValue"), cellNumber(binary, "Tests3", 0, "FValue"), 1e-6, "F");
    // The solutions: a block per category has the category's every second.
    const size_t stride = *c.group ? 2 : 1;
    for (size_t subject = 0; subject < 12; subject += 5)
      near(cellNumber(multi, "SolutionR", subject * stride, "Estimate"),
           cellNumber(binary, "SolutionR", subject, "Estimate"), 1e-5, "solution");
    // Each subject's share of the gradient in the variance.
    const auto shares = qortest::readCsvRows(dir + "/multi_sg.csv");
    ASSERT_EQ(shares.size(), 13u);
    for (size_t r = 1; r < 13; r++)
      near(std::stod(shares[r][1]), std::stod(binaryShares[r][1]), 1e-5, "share");
    // The conditional predictor of the first observation's category a (a
    // row per cumulative predictor, or per category).
    const auto rows = qortest::readCsvRows(dir + "/two_out.csv");
    ASSERT_EQ(rows.size(), std::string(c.link) == "glogit" ? 145u : 73u);
    ASSERT_EQ(rows[1][3], "a");
    const double xb = cellNumber(binary, "ParameterEstimates", 0, "Estimate") +
                      std::stod(rows[1][1]) * cellNumber(binary, "ParameterEstimates", 1, "Estimate");
    near(std::stod(rows[1].back()), xb + cellNumber(binary, "SolutionR", 0, "Estimate"), 1e-5, "predictor");
  }
}

// Four identical subjects, three categories (two pseudo-responses per
// observation): with the variance held at 0 the composite fit's fixed
// effects are the maximum-likelihood estimates of the fit without random
// effects, and the generalized logit's standard errors too (its weights
// are the observed information; the cumulative logit's are not).
TEST(TarnvelMultinomialComposite, AVarianceHeldAtZeroIsTheFitWithoutRandomEffects) {
  const std::string dir = tarnvelfit::runDirectory();
  std::ofstream(dir + "/same_subjects.csv") << tarnvelfit::identicalSubjectRows();
  const struct {
    const char* link;
    const char* random;
    size_t rows;
    bool standardErrors;
  } cases[] = {
      {"cumlogit", "random intercept / subject=g; parms (0) / hold=1;", 3, false},
      {"glogit", "random intercept / subject=g group=y; parms (0) (0) (1) / hold=1,2;", 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto program = [&](const std::string& method, const std::string& random) {
      return "proc tarnvel data=same_subjects" + method + "; class g y; model y(order=data) = x / dist=multinomial link=" +
             c.link + " solution; freq f; " + random + " run;";
    };
    const Document mixed = run("same_cl", program(" method=composite", c.random), dir);
    const Document fixed = run("same_fixed", program("", ""), dir);
    EXPECT_EQ(cellNumber(mixed, "ConvergenceStatus", 0, "Status"), 0);
    EXPECT_EQ(cellNumber(mixed, "CovParms", 0, "Estimate"), 0);
    for (size_t k = 0; k < c.rows; k++) {
      near(cellNumber(mixed, "ParameterEstimates", k, "Estimate"), cellNumber(fixed, "ParameterEstimates", k, "Estimate"),
           1e-7, "estimate");
      if (c.standardErrors)
        near(cellNumber(mixed, "ParameterEstimates", k, "StdErr"), cellNumber(fixed, "ParameterEstimates", k, "StdErr"),
             1e-7, "standard error");
    }
  }
}

// A generalized logit of three categories with one random intercept: its
// two category predictors have no block each to pair.
TEST(TarnvelMultinomialComposite, RandomEffectsWithoutACategoryBlockAreAnError) {
  const std::string dir = tarnvelfit::runDirectory();
  std::ofstream(dir + "/same_subjects.csv") << tarnvelfit::identicalSubjectRows();
  int status = -1;
  std::string log;
  const Document doc = tarnvelfit::runProgramIn(
      "glogit_one_block",
      "proc tarnvel data=same_subjects method=composite; class g y; model y(order=data) = x / dist=multinomial "
      "link=glogit; random intercept / subject=g; freq f; run;",
      dir, &status, &log);
  EXPECT_EQ(status, 2) << log;
  EXPECT_NE(log.find("ERROR: Random effects of a generalized logit model need GROUP= the response y."),
            std::string::npos)
      << log;
  EXPECT_EQ(doc.findTable("ParameterEstimates"), nullptr);
}

}  // namespace

}  // namespace tarnvel_fit_multinomial_composite_test
