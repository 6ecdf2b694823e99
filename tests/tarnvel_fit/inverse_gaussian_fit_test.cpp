// The inverse Gaussian family fitted end to end through ./qor on a fixture
// of 400 rows (40 subjects g of 10 rows, y inverse Gaussian with a log link
// in x): the GLM against R's glm, and random-intercept Laplace and
// quadrature fits against the optima of the Laplace approximation and of the
// integrated likelihood computed independently in R. Its program's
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

// method: null for the GLM; link: null for the default (power -2).
std::string program(const char* method, const char* link = "log") {
  const std::string random = method ? std::string(" method=") + method : std::string();
  return "proc tarnvel data=ig" + random + "; " + (method ? "class g; " : "") + "model y = x / dist=igaussian" +
         (link ? std::string(" link=") + link : std::string()) + " solution; " +
         (method ? "random intercept / subject=g; " : "") + "run;";
}

// R 4: m <- glm(y ~ x, family = inverse.gaussian(link), control =
// glm.control(epsilon = 1e-15)) (at the default epsilon the log link's slope
// is 0.1992752052); coef(m), -2 * logLik(m) (logLik takes the ML dispersion
// sum((y - mu)^2 / (mu^2 y)) / n, here the Scale row, and counts the full
// density, log(2 pi phi y^3) included).
TEST(TarnvelInverseGaussian, GlmGivesRsEstimatesAndLikelihood) {
  const struct {
    const char* link;
    double b0, b1, phi, m2ll;
  } cases[] = {
      {"log", 0.533638826122, 0.199275368501, 0.2389898, 1092.2460986},
      {nullptr, 0.340694408154, -0.114083440785, 0.2389578, 1092.19243326},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.link ? k.link : "1/mu^2");
    int status = -1;
    std::string log;
    const Document doc = tarnvelfit::runProgramIn(std::string("ig_glm_") + (k.link ? k.link : "default"),
                                                  program(nullptr, k.link), QOR_TARNVEL_FIT_DATA_DIR, &status, &log);
    EXPECT_EQ(status, 0) << log;
    EXPECT_EQ(cell(doc, "ConvergenceStatus", 0, "Status"), 0);
    expectRelative(cell(doc, "ParameterEstimates", 0, "Estimate"), k.b0, 1e-8, "intercept");
    expectRelative(cell(doc, "ParameterEstimates", 1, "Estimate"), k.b1, 1e-8, "x");
    expectRelative(cell(doc, "ParameterEstimates", 2, "Estimate"), k.phi, 1e-5, "scale");
    expectRelative(cell(doc, "FitStatistics", 0, "Value"), k.m2ll, 1e-9, "-2 log L");
  }
}

// R 4, by hand (lme4's glmer takes no ML scale for this family and lands
// elsewhere), with mu = exp(b0 + b1 x + u) and the subject's
//   h(u) = sum(-(log(2 pi phi y^3) + (y - mu)^2 / (phi mu^2 y)) / 2) - u^2 / (2 s2) - log(2 pi s2) / 2:
// Laplace, the mode u of h by optimize (tol 1e-12) and the term
// h(u) + log(2 pi) / 2 - log(-h''(u)) / 2 (h'' by central differences of
// step 1e-4); quadrature, the log of integrate(exp(h), -1, 1, rel.tol =
// 1e-12), which the 5 adaptive points the step takes match to 1e-8. optim
// (BFGS, reltol 1e-13) of -2 times their sum over (b0, b1, log s2, log phi).
TEST(TarnvelInverseGaussian, RandomInterceptFitsConvergeToTheOptimaComputedInR) {
  const struct {
    const char* method;
    double m2ll, b0, b1, s2, phi, tol;
  } cases[] = {
      {"laplace", 1091.909825, 0.5383202, 0.1847204, 0.004958503, 0.2363181, 1e-8},
      {"quad", 1091.932737, 0.5380344, 0.1854996, 0.004635036, 0.2364587, 1e-8},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method);
    int status = -1;
    std::string log;
    const Document doc = tarnvelfit::runProgramIn(std::string("ig_") + k.method, program(k.method),
                                                  QOR_TARNVEL_FIT_DATA_DIR, &status, &log);
    EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << log;
    EXPECT_EQ(log.find("issing values"), std::string::npos) << log;
    EXPECT_EQ(cell(doc, "ConvergenceStatus", 0, "Status"), 0);
    expectRelative(cell(doc, "FitStatistics", 0, "Value"), k.m2ll, k.tol, "-2 log L");
    expectRelative(cell(doc, "ParameterEstimates", 0, "Estimate"), k.b0, 1e-5, "intercept");
    expectRelative(cell(doc, "ParameterEstimates", 1, "Estimate"), k.b1, 1e-5, "x");
    expectRelative(cell(doc, "CovParms", 0, "Estimate"), k.s2, 1e-4, "intercept variance");
    expectRelative(cell(doc, "CovParms", 1, "Estimate"), k.phi, 1e-5, "scale");
  }
}

}  // namespace

}  // namespace tarnvel_fit_inverse_gaussian_test
