// Laplace and quadrature fits whose unstructured G is singular: a rank-one
// block (UN(2,1)^2 = UN(1,1) UN(2,2), no zero row) and a block with a zero
// diagonal (its row 0). Held by PARMS, the fit is the fit of the reduced
// model: the rank-one G a (1, c)'(1, c) is one random effect of variance a
// on the column 1 + c x, the zero-diagonal block the random slope alone.
// Such a G could not be evaluated ("No point of the PARMS grid", 1008). At
// a singular point the gradient of the objective is checked against
// central differences (along the fixed effects and along the changes of G
// within its span, which keep it singular).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "../tarnvel_linearized/tvlfit_step.h"
#include "fit_program.h"
#include "laplace/tvl_laplace.h"
#include "output/document.h"
#include "qor_test.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"
#include "table_cells.h"

namespace tarnvel_fit_singular_g_test {

namespace {

using qor::host::Document;

// 20 subjects of 6 Poisson counts each with a random intercept (the counts
// of the null-variance tests without blocks): the free fit's G is singular.
// w = 1 + 0.5 x and v = x + 0.5 x2 (x2 = x^2) are the reduced models'
// columns of the held fits; c splits a subject's counts into two clusters
// of three.
std::string counts() {
  std::string csv = "s,c,x,w,x2,v,y\n";
  unsigned state = 4;
  auto uniform = [&] {
    state = state * 1103515245u + 12345u;
    return ((state >> 8) & 0xffff) / 65536.0;
  };
  for (int s = 1; s <= 20; s++) {
    const double u = 0.8 * (uniform() - 0.5);
    for (int k = 0; k < 6; k++) {
      const double x = (k + s % 3) / 8.0;
      const double mean = std::exp(0.5 + 0.8 * x + u);
      double p = std::exp(-mean), cdf = p, r = uniform();
      int y = 0;
      while (r > cdf && y < 100) {
        y++;
        p *= mean / y;
        cdf += p;
      }
      char row[160];
      std::snprintf(row, sizeof row, "%d,%d,%.17g,%.17g,%.17g,%.17g,%d\n", s, k / 3 + 1, x, 1 + 0.5 * x, x * x,
                    x + 0.5 * x * x, y);
      csv += row;
    }
  }
  return csv;
}

using qortest::cellNumber;

TEST(SingularUnstructuredG, AHeldSingularGIsTheFitOfTheReducedModel) {
  const std::string dir = ::testing::TempDir();
  writeData("singular_g", counts());
  const std::string data = "proc tarnvel data=tvlfit_" + std::to_string(getpid()) + "_singular_g method=";
  const std::string fixed = "; class s; model y = x / dist=poisson solution; ";
  const struct {
    const char* name;
    const char* effects;  // the UN block's effects
    const char* parms;    // its held values
    const char* reduced;  // the reduced model's random statement
    double scale[3];      // the UN effects' solutions over the reduced one's
  } cases[] = {
      {"rank one", "intercept x", "parms (0.1) (0.05) (0.025) / hold=1,2,3;",
       "random w / subject=s solution; parms (0.1) / hold=1;", {1.0, 0.5}},
      {"zero diagonal", "intercept x", "parms (0) (0) (0.1) / hold=1,2,3;",
       "random x / subject=s solution; parms (0.1) / hold=1;", {0.0, 1.0}},
      {"zero row and rank one", "intercept x x2", "parms (0) (0) (0.1) (0) (0.05) (0.025) / hold=1,2,3,4,5,6;",
       "random v / subject=s solution; parms (0.1) / hold=1;", {0.0, 1.0, 0.5}},
  };
  for (const char* method : {"laplace", "quad(qpoints=5)"})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(method) + ", " + c.name);
      int status = -1, reducedStatus = -1;
      const Document un = tarnvelfit::runProgramOn(
          dir, "singular_un",
          data + method + fixed + "random " + c.effects + " / subject=s type=un solution; " + c.parms + " run;",
          &status);
      const Document reduced =
          tarnvelfit::runProgramOn(dir, "singular_reduced", data + method + fixed + c.reduced + " run;", &reducedStatus);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(reducedStatus, 0);
      EXPECT_EQ(cellNumber(un, "ConvergenceStatus", 0, "Status"), 0);
      const double m2ll = cellNumber(reduced, "FitStatistics", 0, "Value");
      EXPECT_NEAR(cellNumber(un, "FitStatistics", 0, "Value"), m2ll, 1e-9 * m2ll);
      for (size_t j = 0; j < 2; j++)
        for (const char* column : {"Estimate", "StdErr"}) {
          const double want = cellNumber(reduced, "ParameterEstimates", j, column);
          EXPECT_NEAR(cellNumber(un, "ParameterEstimates", j, column), want, 1e-6 * std::fabs(want)) << j << column;
        }
      // Per subject the UN effects' solutions are the reduced effect's
      // times the scale, their prediction errors likewise.
      const size_t per = std::string(c.effects) == "intercept x" ? 2 : 3;
      const qor::host::OutputTable* sol = un.findTable("SolutionR");
      ASSERT_NE(sol, nullptr);
      ASSERT_EQ(sol->rows.size(), 20 * per);
      for (size_t r = 0; r < 20 * per; r++) {
        const double f = c.scale[r % per];
        const double est = cellNumber(reduced, "SolutionR", r / per, "Estimate");
        EXPECT_NEAR(cellNumber(un, "SolutionR", r, "Estimate"), f * est, 1e-7) << r;
        if (f == 0) {
          EXPECT_EQ(cellNumber(un, "SolutionR", r, "Estimate"), 0.0) << r;
          continue;
        }
        EXPECT_NEAR(cellNumber(un, "SolutionR", r, "StdErrPred"), f * cellNumber(reduced, "SolutionR", r / per, "StdErrPred"), 1e-7)
            << r;
      }
    }
}

// A free fit whose optimum is a singular G: with the Cholesky parameters
// CHOL(2,2) ends at 0 (a G of rank one; the evaluations next to it, where
// G^-1 is large, failed the modes' Newton steps and the fit ended without
// the covariance of its estimates, 1012). Its -2 log likelihood, the
// variance and the fixed effects are those of the reduced model with the
// column 1 + c x, c = CHOL(2,1) / CHOL(1,1), and a free variance.
TEST(SingularUnstructuredG, AFreeFitEndingAtASingularGIsItsReducedModel) {
  const std::string dir = ::testing::TempDir();
  writeData("singular_free", counts());
  const std::string head = "proc tarnvel data=tvlfit_" + std::to_string(getpid()) +
                           "_singular_free method=laplace; class s; model y = x / dist=poisson solution; ";
  int status = -1;
  const Document chol =
      tarnvelfit::runProgramOn(dir, "singular_chol", head + "random intercept x / subject=s type=chol; run;", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(cellNumber(chol, "ConvergenceStatus", 0, "Status"), 0);
  EXPECT_EQ(cellNumber(chol, "CovParms", 2, "Estimate"), 0.0);
  const double l11 = cellNumber(chol, "CovParms", 0, "Estimate"), c = cellNumber(chol, "CovParms", 1, "Estimate") / l11;
  ASSERT_TRUE(l11 > 0 && std::isfinite(c));
  // The counts with the reduced model's column.
  std::string csv = counts(), with;
  size_t at = 0;
  for (size_t line = 0; at < csv.size(); line++) {
    const size_t end = csv.find('\n', at);
    const std::string row = csv.substr(at, end - at);
    at = end + 1;
    if (line == 0) {
      with += row + ",vc\n";
      continue;
    }
    const size_t second = row.find(',', row.find(',') + 1);
    const double x = std::stod(row.substr(second + 1));
    char v[40];
    std::snprintf(v, sizeof v, "%.17g", 1 + c * x);
    with += row + "," + v + "\n";
  }
  writeData("singular_free_v", with);
  const Document reduced = tarnvelfit::runProgramOn(
      dir, "singular_v",
      "proc tarnvel data=tvlfit_" + std::to_string(getpid()) +
          "_singular_free_v method=laplace; class s; model y = x / dist=poisson solution; random vc / subject=s; run;");
  const double m2ll = cellNumber(reduced, "FitStatistics", 0, "Value");
  EXPECT_NEAR(cellNumber(chol, "FitStatistics", 0, "Value"), m2ll, 1e-8 * m2ll);
  EXPECT_NEAR(l11 * l11, cellNumber(reduced, "CovParms", 0, "Estimate"), 1e-3 * l11 * l11);
  // The fixed effects to 1e-3 of their standard errors (both fits stop at
  // the default GCONV on a flat objective).
  for (size_t j = 0; j < 2; j++) {
    const double b = cellNumber(reduced, "ParameterEstimates", j, "Estimate");
    const double se = cellNumber(reduced, "ParameterEstimates", j, "StdErr");
    EXPECT_NEAR(cellNumber(chol, "ParameterEstimates", j, "Estimate"), b, 1e-3 * se) << j;
  }
}

// FASTQUAD with the clusters nested in the subjects: the levels' integral
// at the held singular G (the subject's level in the root's coordinates) is
// that of the reduced model, and the same as the whole grid's; and with the
// clusters' variance free (it ends at 0 on these counts).
TEST(SingularUnstructuredG, NestedQuadratureAtAHeldSingularG) {
  const std::string dir = ::testing::TempDir();
  writeData("singular_nested", counts());
  const std::string head = "proc tarnvel data=tvlfit_" + std::to_string(getpid()) + "_singular_nested method=quad(qpoints=3";
  const std::string model = "); class s c; model y = x / dist=poisson solution; ";
  const std::string nested = "random intercept / subject=c(s); ";
  for (const char* hold : {"1,2,3,4", "1,2,3"}) {
    SCOPED_TRACE(hold);
    const std::string parms = std::string("parms (0.1) (0.05) (0.025) (0.2) / hold=") + hold + "; run;";
    int status[3] = {-1, -1, -1};
    const Document fast = tarnvelfit::runProgramOn(
        dir, "singular_fast", head + " fastquad" + model + "random intercept x / subject=s type=un; " + nested + parms,
        &status[0]);
    // The whole grid once (it is the slow one).
    const bool all = std::string(hold) == "1,2,3,4";
    const Document whole =
        all ? tarnvelfit::runProgramOn(dir, "singular_whole",
                                       head + model + "random intercept x / subject=s type=un; " + nested + parms,
                                       &status[1])
            : Document();
    if (!all) status[1] = 0;
    const Document reduced = tarnvelfit::runProgramOn(
        dir, "singular_nested_reduced",
        head + " fastquad" + model + "random w / subject=s; " + nested + "parms (0.1) (0.2) / hold=" +
            (std::string(hold) == "1,2,3" ? "1" : "1,2") + "; run;",
        &status[2]);
    for (int k = 0; k < 3; k++) EXPECT_EQ(status[k], 0) << k;
    const double m2ll = cellNumber(reduced, "FitStatistics", 0, "Value");
    EXPECT_NEAR(cellNumber(fast, "FitStatistics", 0, "Value"), m2ll, 1e-9 * m2ll);
    if (all) {
      EXPECT_NEAR(cellNumber(whole, "FitStatistics", 0, "Value"), m2ll, 1e-9 * m2ll);
    }
    EXPECT_NEAR(cellNumber(fast, "CovParms", 3, "Estimate"), cellNumber(reduced, "CovParms", 1, "Estimate"), 1e-6);
    for (size_t j = 0; j < 2; j++) {
      const double b = cellNumber(reduced, "ParameterEstimates", j, "Estimate");
      const double se = cellNumber(reduced, "ParameterEstimates", j, "StdErr");
      EXPECT_NEAR(cellNumber(fast, "ParameterEstimates", j, "Estimate"), b, 1e-4 * se) << j;
      if (all) {
        EXPECT_NEAR(cellNumber(whole, "ParameterEstimates", j, "Estimate"), b, 1e-4 * se) << j;
      }
    }
  }
}

double objectiveAt(TvlProcState* s, const std::vector<double>& point) {
  std::copy(point.begin(), point.end(), s->parmBlock->point);
  s->fitDerivLevel = 1;
  EXPECT_EQ(tvllp(s), 0);
  return s->parmBlock->objective;
}

TEST(SingularUnstructuredG, TheGradientAtASingularPointIsThatOfTheObjective) {
  const std::string path = writeData("singular_g_grad", counts());
  for (const char* method : {"laplace", "quad(qpoints=3)"}) {
    SCOPED_TRACE(method);
    const std::string model =
        std::string("method=") + method + "; class s; model y = x / dist=poisson; random intercept x / subject=s type=un;";
    const int fits = fitStep(path, model, [&](TvlProcState* s) {
      OwnParmBlock own;
      own.install(s, 5);
      ASSERT_EQ(tvlLapSetup(s), 0);
      // G = 0.12 (1, -0.4)'(1, -0.4): rank one, no zero row.
      const std::vector<double> point = {0.35, 0.7, 0.12, -0.048, 0.0192};
      std::copy(point.begin(), point.end(), s->parmBlock->point);
      const bool quad = std::string(method) != "laplace";
      if (quad) {
        // The quadrature's derivatives miss the free changes out of G's
        // span: such a point is not evaluated, one with G held is.
        s->fitDerivLevel = 1;
        EXPECT_EQ(tvllp(s), 12);
        for (int k = 2; k < 5; k++) own.lower[(size_t)k] = own.upper[(size_t)k] = point[(size_t)k];
      }
      s->fitDerivLevel = 2;
      ASSERT_EQ(tvllp(s), 0);
      EXPECT_EQ(s->lapWork->singularG, 1);
      EXPECT_EQ(s->lapWork->rank, 1);
      const std::vector<double> g(s->parmBlock->gradient, s->parmBlock->gradient + 5);
      // The first subject's du/dtheta (the two random effects per parameter).
      const std::vector<double> dU(s->lapWork->ebeDerivs, s->lapWork->ebeDerivs + 5 * 2);
      const double h = 1e-5;
      for (int j = 0; j < 2; j++) {
        std::vector<double> a = point, b = point;
        a[(size_t)j] += h;
        b[(size_t)j] -= h;
        const double fd = (objectiveAt(s, a) - objectiveAt(s, b)) / (2 * h);
        EXPECT_NEAR(g[(size_t)j], fd, 1e-6 * std::fabs(fd) + 1e-6) << j;
      }
      // Along (1 + t) G, which keeps G singular on both sides (the changes
      // of G within its span).
      {
        const double dG[3] = {0.12, -0.048, 0.0192};
        std::vector<double> a = point, b = point;
        double slope = 0;
        for (int k = 0; k < 3; k++) {
          a[(size_t)(2 + k)] += h * dG[k];
          b[(size_t)(2 + k)] -= h * dG[k];
          slope += g[(size_t)(2 + k)] * dG[k];
        }
        const double fd = (objectiveAt(s, a) - objectiveAt(s, b)) / (2 * h);
        EXPECT_NEAR(slope, fd, 1e-6 * std::fabs(fd) + 1e-6);
      }
      // Under Laplace the variances' derivatives out of G's span, one-sided
      // (a larger variance makes G positive definite: the regular
      // evaluation), and so the first subject's mode's derivatives.
      if (!quad) {
        const double f0 = objectiveAt(s, point);
        tvlLapLeaveRootCoords(s, 0);
        const double u0[2] = {s->lapWork->ebe[0], s->lapWork->ebe[1]};
        for (int j : {2, 4}) {
          const double t = 1e-4;
          std::vector<double> a = point, b = point;
          a[(size_t)j] += t;
          b[(size_t)j] += 2 * t;
          const double fa = objectiveAt(s, a);
          const double ua[2] = {s->lapWork->ebe[0], s->lapWork->ebe[1]};
          const double fb = objectiveAt(s, b);
          const double fd = (-3 * f0 + 4 * fa - fb) / (2 * t);
          EXPECT_NEAR(g[(size_t)j], fd, 1e-4 * std::fabs(fd) + 1e-4) << j;
          for (int e = 0; e < 2; e++) {
            const double du = (-3 * u0[e] + 4 * ua[e] - s->lapWork->ebe[e]) / (2 * t);
            EXPECT_NEAR(dU[(size_t)(j * 2 + e)], du, 1e-4 * std::fabs(du) + 1e-6) << j << " " << e;
          }
        }
      }
      // singGpic: the root coordinates e of u = G a, with e'e = u'G^- u = a'G a.
      const double G[3] = {0.12, -0.048, 0.0192};
      const double av[2] = {0.7, -1.3};
      const double u[2] = {G[0] * av[0] + G[1] * av[1], G[1] * av[0] + G[2] * av[1]};
      double e[2];
      objectiveAt(s, point);
      singGpic(s, 0, u, e);
      EXPECT_NEAR(e[0] * e[0] + e[1] * e[1], u[0] * av[0] + u[1] * av[1], 1e-12);
      tvlLapReset(s);
      own.remove(s);
    });
    EXPECT_EQ(fits, 1) << logText();
  }
}

}  // namespace

}  // namespace tarnvel_fit_singular_g_test
