// The HESSIAN option after fits with covariance parameters, through ./qor on
// the cbpp herds: the Hessian of the objective (-2 log likelihood) is the
// matrix whose inverse, doubled, is the covariance of the estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "program_run.h"

namespace {

using qor::host::OutputTable;

double number(const OutputTable* t, size_t row, const std::string& column) {
  const int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 ? std::nan("") : t->rows[row][(size_t)c].number;
}

// The inverse of a symmetric positive definite n x n matrix (Gauss-Jordan).
std::vector<double> inverse(std::vector<double> a, int n) {
  std::vector<double> b((size_t)n * n, 0.0);
  for (int i = 0; i < n; i++) b[(size_t)i * n + i] = 1;
  for (int k = 0; k < n; k++) {
    const double d = a[(size_t)k * n + k];
    for (int j = 0; j < n; j++) {
      a[(size_t)k * n + j] /= d;
      b[(size_t)k * n + j] /= d;
    }
    for (int i = 0; i < n; i++) {
      if (i == k) continue;
      const double f = a[(size_t)i * n + k];
      for (int j = 0; j < n; j++) {
        a[(size_t)i * n + j] -= f * a[(size_t)k * n + j];
        b[(size_t)i * n + j] -= f * b[(size_t)k * n + j];
      }
    }
  }
  return b;
}

const char* kModel =
    " class herd period; model incidence/size = period / dist=binomial covb;"
    " random intercept / subject=herd; run;";

}  // namespace

// Pseudo-likelihood: one row and column over the herd variance; the
// asymptotic covariance is the inverse of half of it.
TEST(TvlHessianOption, PseudoLikelihoodHessianOfTheCovarianceParameter) {
  const qor::host::Document doc = tvlout::runProgram("hessian_pl", std::string("proc tarnvel data=cbpp hessian asycov;") + kModel);
  const OutputTable* h = doc.findTable("Hessian");
  const OutputTable* asy = doc.findTable("AsyCov");
  ASSERT_NE(h, nullptr);
  ASSERT_NE(asy, nullptr);
  ASSERT_EQ(h->rows.size(), 1u);
  EXPECT_NEAR(number(h, 0, "Col1") * number(asy, 0, "CovP1") / 2, 1.0, 1e-4);
  const qor::host::Document without = tvlout::runProgram("hessian_pl_none", std::string("proc tarnvel data=cbpp;") + kModel);
  EXPECT_EQ(without.findTable("Hessian"), nullptr);
}

// Laplace: the four estimable fixed effects, then the herd variance; twice
// the inverse is CovB (its estimable block) and the variance's squared
// standard error.
TEST(TvlHessianOption, LaplaceHessianOfAllParameters) {
  const qor::host::Document doc =
      tvlout::runProgram("hessian_lap", std::string("proc tarnvel data=cbpp method=laplace hessian;") + kModel);
  const OutputTable* h = doc.findTable("Hessian");
  const OutputTable* covb = doc.findTable("CovB");
  const OutputTable* parms = doc.findTable("CovParms");
  ASSERT_NE(h, nullptr);
  ASSERT_NE(covb, nullptr);
  ASSERT_NE(parms, nullptr);
  const int n = 5;
  ASSERT_EQ(h->rows.size(), (size_t)n);
  std::vector<double> H((size_t)n * n);
  for (int r = 0; r < n; r++)
    for (int c = 0; c < n; c++) H[(size_t)r * n + c] = number(h, (size_t)r, "Col" + std::to_string(c + 1));
  const std::vector<double> C = inverse(H, n);
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++) {
      const double want = number(covb, (size_t)r, "Col" + std::to_string(c + 1));
      EXPECT_NEAR(2 * C[(size_t)r * n + c], want, 1e-6 * std::fabs(want) + 1e-9) << r << " " << c;
    }
  const double se = number(parms, 0, "StdErr");
  EXPECT_NEAR(2 * C[(size_t)n * n - 1], se * se, 1e-6 * se * se);
}
