// A free variance component on its lower bound 0 under Laplace: the point
// leaves its effects out, and its derivative there is the one-sided one.
// Two Poisson fixtures of 20 subjects with two blocks each: in one the
// blocks vary (the variance's optimum is inside, the derivative at 0 is
// negative), in the other they do not (the optimum is 0). The gradient at 0
// against one-sided (variance) and central (others) differences of the
// objective; the fit of the fixture without block variation against the
// fit without the statement (the gradient at 0 failed and the fit ended
// with return code 1), and a PARMS start at 0; the two fits also under
// quadrature, whose points at 0 are evaluated the same way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "../tarnvel_linearized/tvlfit_step.h"
#include "fit_program.h"
#include "laplace/tvl_laplace.h"
#include "output/document.h"
#include "qor_test.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace tarnvel_fit_null_variance_test {

namespace {

// 20 subjects, 6 counts each alternating between blocks 1 and 2; with
// blocks the counts of block 2 are shifted (a block effect per subject).
// The seeds are chosen: without blocks the block variance's optimum is 0.
std::string counts(bool blocks) {
  std::string csv = "s,b,x,y\n";
  unsigned state = blocks ? 12345 : 4;
  auto uniform = [&] {
    state = state * 1103515245u + 12345u;
    return ((state >> 8) & 0xffff) / 65536.0;
  };
  for (int s = 1; s <= 20; s++) {
    const double u = 0.8 * (uniform() - 0.5);
    const double shift[2] = {0, blocks ? 1.6 * (uniform() - 0.5) : 0.0};
    for (int k = 0; k < 6; k++) {
      const int b = k % 2;
      const double x = (k + s % 3) / 8.0;
      const double mean = std::exp(0.5 + 0.8 * x + u + shift[b]);
      // A Poisson count by inversion.
      double p = std::exp(-mean), cdf = p, r = uniform();
      int y = 0;
      while (r > cdf && y < 100) {
        y++;
        p *= mean / y;
        cdf += p;
      }
      csv += std::to_string(s) + "," + std::to_string(b + 1) + "," + std::to_string(x) + "," + std::to_string(y) + "\n";
    }
  }
  return csv;
}

const char* kModel =
    "method=laplace; class s b; model y = x / dist=poisson; random intercept / subject=s; random b / subject=s;";

double objectiveAt(TvlProcState* s, const std::vector<double>& point) {
  std::copy(point.begin(), point.end(), s->parmBlock->point);
  s->fitDerivLevel = 1;
  EXPECT_EQ(tvllp(s), 0);
  return s->parmBlock->objective;
}

// The same model without SUBJECT= effects: one subject of all 60 effects
// (the sparse factor, the rows kept as the loaded effects).
const char* kFlatModel = "method=laplace; class s b; model y = x / dist=poisson; random s; random s*b;";

TEST(NullVariance, TheGradientAtZeroIsTheOneSidedDerivative) {
  for (const bool flat : {false, true})
  for (const bool blocks : {false, true}) {
    SCOPED_TRACE(blocks ? "blocks vary" : "blocks alike");
    SCOPED_TRACE(flat ? "one subject" : "per subject");
    const std::string path = writeData(blocks ? "null_var_blocks" : "null_var_alike", counts(blocks));
    const int fits = fitStep(path, flat ? kFlatModel : kModel, [&](TvlProcState* s) {
      OwnParmBlock own;
      own.install(s, 4);
      own.lower[2] = own.lower[3] = 0;
      ASSERT_EQ(tvlLapSetup(s), 0);
      const std::vector<double> point = {0.4, 0.9, 0.3, 0.0};
      std::copy(point.begin(), point.end(), s->parmBlock->point);
      s->fitDerivLevel = 2;
      ASSERT_EQ(tvllp(s), 0);
      const double f0 = s->parmBlock->objective;
      const std::vector<double> g(s->parmBlock->gradient, s->parmBlock->gradient + 4);
      // Without the statement's effects: the objective of the model without it.
      EXPECT_EQ(s->lapWork->nullCount, flat ? 40 : 2);
      EXPECT_EQ(s->lapWork->zCompact, flat ? 1 : 0);
      for (int j = 0; j < 4; j++) {
        std::vector<double> a = point, b = point;
        double fd;
        if (j == 3) {
          const double h = 1e-4;
          a[3] = h;
          b[3] = 2 * h;
          fd = (-3 * f0 + 4 * objectiveAt(s, a) - objectiveAt(s, b)) / (2 * h);
        } else {
          const double h = 1e-5;
          a[(size_t)j] += h;
          b[(size_t)j] -= h;
          fd = (objectiveAt(s, a) - objectiveAt(s, b)) / (2 * h);
        }
        EXPECT_NEAR(g[(size_t)j], fd, 1e-5 * std::fabs(fd) + 1e-5) << j;
      }
      if (blocks) EXPECT_LT(g[3], 0);
      else EXPECT_GT(g[3], 0);
      tvlLapReset(s);
      own.remove(s);
    });
    EXPECT_EQ(fits, 1) << logText();
  }
}

double number(const qor::host::OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 || row >= t.rows.size() ? std::nan("") : t.rows[row][(size_t)c].number;
}

// Under Laplace and quadrature (whose slope at 0 is a forward difference).
TEST(NullVariance, AFitOnTheBoundIsTheFitWithoutTheStatement) {
  const std::string dir = ::testing::TempDir();
  writeData("null_var_fit", counts(false));
  for (const char* method : {"laplace", "quad(qpoints=3)"}) {
    SCOPED_TRACE(method);
    const std::string data =
        "proc tarnvel data=tvlfit_" + std::to_string(getpid()) + "_null_var_fit method=" + method + "; ";
    const std::string model = "class s b; model y = x / dist=poisson solution; random intercept / subject=s; ";
    int status = -1;
    const qor::host::Document with =
        tarnvelfit::runProgramOn(dir, "null_var_with", data + model + "random b / subject=s; run;", &status);
    EXPECT_EQ(status, 0);
    const qor::host::Document without = tarnvelfit::runProgramOn(dir, "null_var_without", data + model + "run;");
    const qor::host::OutputTable* fw = with.findTable("FitStatistics");
    const qor::host::OutputTable* fo = without.findTable("FitStatistics");
    const qor::host::OutputTable* cw = with.findTable("CovParms");
    const qor::host::OutputTable* co = without.findTable("CovParms");
    const qor::host::OutputTable* pw = with.findTable("ParameterEstimates");
    const qor::host::OutputTable* po = without.findTable("ParameterEstimates");
    ASSERT_TRUE(fw && fo && cw && co && pw && po);
    const double m2ll = number(*fo, 0, "Value");
    EXPECT_NEAR(number(*fw, 0, "Value"), m2ll, 1e-8 * m2ll);
    ASSERT_EQ(cw->rows.size(), 2u);
    EXPECT_EQ(number(*cw, 1, "Estimate"), 0.0);
    // On its bound: no information.
    EXPECT_TRUE(cw->rows[1][(size_t)cw->columnIndex("StdErr")].missing());
    EXPECT_NEAR(number(*cw, 0, "Estimate"), number(*co, 0, "Estimate"), 1e-3 * number(*co, 0, "Estimate"));
    EXPECT_NEAR(number(*cw, 0, "StdErr"), number(*co, 0, "StdErr"), 1e-3 * number(*co, 0, "StdErr"));
    for (size_t j = 0; j < 2; j++) {
      EXPECT_NEAR(number(*pw, j, "Estimate"), number(*po, j, "Estimate"), 1e-4) << j;
      EXPECT_NEAR(number(*pw, j, "StdErr"), number(*po, j, "StdErr"), 1e-4) << j;
    }
  }
}

// A PARMS start at 0 could not be evaluated (839 "No point of the PARMS
// grid", return code 1008); with block variation the negative derivative
// takes the fit off the bound to the optimum of the default start.
TEST(NullVariance, AStartAtZeroLeavesTheBoundWhenTheDerivativeIsNegative) {
  const std::string dir = ::testing::TempDir();
  writeData("null_var_start", counts(true));
  for (const char* method : {"laplace", "quad(qpoints=3)"}) {
    SCOPED_TRACE(method);
    const std::string program = "proc tarnvel data=tvlfit_" + std::to_string(getpid()) +
                                "_null_var_start method=" + method +
                                "; class s b; model y = x / dist=poisson; "
                                "random intercept / subject=s; random b / subject=s; ";
    int status = -1;
    const qor::host::Document zero =
        tarnvelfit::runProgramOn(dir, "null_var_zero", program + "parms (0.3) (0); run;", &status);
    EXPECT_EQ(status, 0);
    const qor::host::Document plain = tarnvelfit::runProgramOn(dir, "null_var_plain", program + "run;");
    const qor::host::OutputTable* fz = zero.findTable("FitStatistics");
    const qor::host::OutputTable* fp = plain.findTable("FitStatistics");
    const qor::host::OutputTable* cz = zero.findTable("CovParms");
    const qor::host::OutputTable* cp = plain.findTable("CovParms");
    ASSERT_TRUE(fz && fp && cz && cp);
    const double m2ll = number(*fp, 0, "Value");
    EXPECT_NEAR(number(*fz, 0, "Value"), m2ll, 1e-8 * m2ll);
    for (size_t k = 0; k < 2; k++) {
      const double want = number(*cp, k, "Estimate");
      if (k == 1) {
        EXPECT_GT(want, 0.05);  // off the bound
      }
      EXPECT_NEAR(number(*cz, k, "Estimate"), want, 1e-3 * want) << k;
    }
  }
}

}  // namespace

}  // namespace tarnvel_fit_null_variance_test
