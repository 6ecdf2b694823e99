// The inverse Gaussian family fitted end to end through ./qor on a fixture
// of 400 rows (40 subjects g of 10 rows, y inverse Gaussian with a log link
// in x): the GLM against R's glm, and a random-intercept Laplace fit against
// the Laplace approximation computed independently in R. Its program's
// mixed derivatives in _LINP_ and _PHI_ are the path under test: the scale
// is a parameter of both optimizations.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fit_program.h"
#include "output/document.h"

namespace tarnvel_fit_inverse_gaussian_test {

namespace {

using qor::host::Document;
using qor::host::OutputTable;

double cell(const Document& doc, const char* table, size_t row, const char* column) {
  const OutputTable* t = doc.findTable(table);
  if (!t) {
    ADD_FAILURE() << "no table " << table;
    return NAN;
  }
  const int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << table << " " << column;
  if (c < 0 || row >= t->rows.size()) return NAN;
  const qor::host::OutputCell& x = t->rows[row][(size_t)c];
  return x.kind == qor::host::OutputCell::Integer ? (double)x.integer : x.number;
}

void expectRelative(double got, double want, double tol, const char* what) {
  EXPECT_NEAR(got, want, tol * std::fabs(want)) << what;
}

const char* kProgram = "proc tarnvel data=ig%s; %smodel y = x / dist=igaussian link=log solution; %srun;";

std::string program(bool random) {
  char text[256];
  std::snprintf(text, sizeof text, kProgram, random ? " method=laplace" : "", random ? "class g; " : "",
                random ? "random intercept / subject=g; " : "");
  return text;
}

TEST(TarnvelInverseGaussian, GlmGivesRsEstimatesAndLikelihood) {
  int status = -1;
  std::string log;
  const Document doc = tarnvelfit::runProgramIn("ig_glm", program(false), QOR_TARNVEL_FIT_DATA_DIR, &status, &log);
  EXPECT_EQ(status, 0) << log;
  EXPECT_EQ(cell(doc, "ConvergenceStatus", 0, "Status"), 0);
  // R 4: m <- glm(y ~ x, family = inverse.gaussian(link = "log"), control =
  // glm.control(epsilon = 1e-15)) (at the default epsilon the slope is
  // 0.1992752052); coef(m), -2 * logLik(m) = 1092.2460986 (logLik takes the ML dispersion
  // sum((y - mu)^2 / (mu^2 y)) / n = 0.2389898, here the Scale row, and
  // counts the full density, log(2 pi phi y^3) included).
  expectRelative(cell(doc, "ParameterEstimates", 0, "Estimate"), 0.533638826122, 1e-8, "intercept");
  expectRelative(cell(doc, "ParameterEstimates", 1, "Estimate"), 0.199275368501, 1e-8, "x");
  expectRelative(cell(doc, "ParameterEstimates", 2, "Estimate"), 0.2389898, 1e-5, "scale");
  expectRelative(cell(doc, "FitStatistics", 0, "Value"), 1092.2460986, 1e-9, "-2 log L");
}

TEST(TarnvelInverseGaussian, RandomInterceptLaplaceFitConvergesToTheLaplaceOptimum) {
  int status = -1;
  std::string log;
  const Document doc = tarnvelfit::runProgramIn("ig_laplace", program(true), QOR_TARNVEL_FIT_DATA_DIR, &status, &log);
  EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << log;
  EXPECT_EQ(log.find("issing values"), std::string::npos) << log;
  EXPECT_EQ(cell(doc, "ConvergenceStatus", 0, "Status"), 0);
  // R 4, by hand (lme4's glmer takes no ML scale for this family and
  // lands elsewhere): for each subject the mode u of
  //   h(u) = sum(-(log(2 pi phi y^3) + (y - mu)^2 / (phi mu^2 y)) / 2) - u^2 / (2 s2) - log(2 pi s2) / 2,
  // mu = exp(b0 + b1 x + u), found by optimize (tol 1e-12), and the Laplace
  // term h(u) + log(2 pi) / 2 - log(-h''(u)) / 2 (h'' by central differences
  // of step 1e-4); optim (BFGS, reltol 1e-14) of -2 times their sum over
  // (b0, b1, log s2, log phi) gives -2 log L 1091.909825, b = (0.5383202,
  // 0.1847204), s2 = 0.004958503, phi = 0.2363181.
  expectRelative(cell(doc, "FitStatistics", 0, "Value"), 1091.909825, 1e-8, "-2 log L");
  expectRelative(cell(doc, "ParameterEstimates", 0, "Estimate"), 0.5383202, 1e-5, "intercept");
  expectRelative(cell(doc, "ParameterEstimates", 1, "Estimate"), 0.1847204, 1e-5, "x");
  expectRelative(cell(doc, "CovParms", 0, "Estimate"), 0.004958503, 1e-4, "intercept variance");
  expectRelative(cell(doc, "CovParms", 1, "Estimate"), 0.2363181, 1e-5, "scale");
}

}  // namespace

}  // namespace tarnvel_fit_inverse_gaussian_test
