// EMPIRICAL=FIROEEQ of a Poisson regression without random effects through
// ./qor, on a small data set with one high-leverage observation: CovB equals
// the sandwich computed here from the model's own fit, each score component
// scaled by (1 - min(r, A_jj))^-1/2, for the default cap r = 0.75 and for a
// given one (the cap must bind at the leverage point, so a sandwich with
// another cap differs).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_fit_firoeeq_test {

namespace {

const double kX[] = {0, 0, 1, 1, 2, 2, 3, 12};
const double kY[] = {2, 3, 1, 4, 3, 5, 4, 30};
const int kN = 8;

// The maximum-likelihood fit of log mu = b0 + b1 x by Newton's method, and
// C = (X'WX)^-1 at it.
void fitPoisson(double b[2], double C[2][2]) {
  b[0] = std::log(4.0);
  b[1] = 0;
  for (int it = 0; it < 100; it++) {
    double g[2] = {0, 0}, H[2][2] = {{0, 0}, {0, 0}};
    for (int i = 0; i < kN; i++) {
      const double x[2] = {1, kX[i]}, mu = std::exp(b[0] + b[1] * kX[i]);
      for (int r = 0; r < 2; r++) {
        g[r] += (kY[i] - mu) * x[r];
        for (int c = 0; c < 2; c++) H[r][c] += mu * x[r] * x[c];
      }
    }
    const double det = H[0][0] * H[1][1] - H[0][1] * H[1][0];
    C[0][0] = H[1][1] / det;
    C[1][1] = H[0][0] / det;
    C[0][1] = C[1][0] = -H[0][1] / det;
    b[0] += C[0][0] * g[0] + C[0][1] * g[1];
    b[1] += C[1][0] * g[0] + C[1][1] * g[1];
  }
}

// C M C with the FIROEEQ scores z = u_j (1 - min(r, A_jj))^-1/2 (y - mu)
// sqrt(e), u = d sqrt(e) x, A = (u u') C, d = mu and e = 1/mu for the log
// link; a cap of 0 gives the classical sandwich. Also the largest A_jj.
void sandwich(double cap, double out[2][2], double* largest) {
  double b[2], C[2][2];
  fitPoisson(b, C);
  double M[2][2] = {{0, 0}, {0, 0}};
  *largest = 0;
  for (int i = 0; i < kN; i++) {
    const double x[2] = {1, kX[i]}, mu = std::exp(b[0] + b[1] * kX[i]), e = 1 / mu;
    double u[2], z[2];
    for (int j = 0; j < 2; j++) u[j] = mu * std::sqrt(e) * x[j];
    for (int j = 0; j < 2; j++) {
      const double a = u[j] * (u[0] * C[0][j] + u[1] * C[1][j]);
      *largest = std::max(*largest, a);
      const double factor = cap > 0 ? 1 / std::sqrt(1 - std::min(cap, a)) : 1.0;
      z[j] = u[j] * factor * (kY[i] - mu) * std::sqrt(e);
    }
    for (int r = 0; r < 2; r++)
      for (int c = 0; c < 2; c++) M[r][c] += z[r] * z[c];
  }
  for (int r = 0; r < 2; r++)
    for (int c = 0; c < 2; c++) {
      double s = 0;
      for (int k = 0; k < 2; k++)
        for (int l = 0; l < 2; l++) s += C[r][k] * M[k][l] * C[l][c];
      out[r][c] = s;
    }
}

TEST(TarnvelFiroeeq, CovbIsTheCappedSandwichOfTheFit) {
  const std::string dir = ::testing::TempDir() + "/tarnvel_firoeeq_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  {
    std::ofstream csv(dir + "/counts.csv");
    csv << "x,y\n";
    for (int i = 0; i < kN; i++) csv << kX[i] << "," << kY[i] << "\n";
  }
  const struct {
    const char* option;
    double cap;
  } cases[] = {{"empirical=firoeeq", 0.75}, {"empirical=firoeeq(0.5)", 0.5}, {"empirical", 0}};
  double largest = 0;
  double other[2][2];
  sandwich(0.9, other, &largest);
  // The leverage point's term is above every cap tried.
  ASSERT_GT(largest, 0.9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const qor::host::Document doc = tarnvelfit::runProgramOn(
        dir, "counts", std::string("proc tarnvel data=counts nothreads ") + c.option +
                           "; model y = x / dist=poisson covb; nloptions gconv=1e-14; run;");
    const qor::host::OutputTable* covb = doc.findTable("CovB");
    ASSERT_NE(covb, nullptr);
    double want[2][2];
    sandwich(c.cap, want, &largest);
    for (int r = 0; r < 2; r++)
      for (int k = 0; k < 2; k++) {
        const double got = covb->rows[(size_t)r][(size_t)covb->columnIndex("Col" + std::to_string(k + 1))].number;
        EXPECT_NEAR(got, want[r][k], 1e-6 * std::fabs(want[r][k])) << r << "," << k;
        if (c.cap > 0) {
          EXPECT_GT(std::fabs(got - other[r][k]), 1e-4 * std::fabs(other[r][k])) << r << "," << k;
        }
      }
  }
}

// BY groups: the first group's level with one observation has leverage 1,
// so its FIRORES sandwich is given up with a note and CovB is model-based;
// the second group still gets its sandwich.
TEST(TarnvelFiroeeq, AGivenUpSandwichLeavesTheNextByGroupEmpirical) {
  const std::string dir = ::testing::TempDir() + "/tarnvel_firores_by_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  std::ofstream(dir + "/groups.csv") << "g,c,y\n1,a,2\n1,a,3\n1,a,4\n1,b,5\n2,a,2\n2,a,3\n2,b,4\n2,b,6\n";
  const qor::host::Document doc = tarnvelfit::runProgramOn(
      dir, "groups", "proc tarnvel data=groups nothreads empirical=firores; by g; class c; model y = c / "
                     "dist=poisson covb; run;");
  const qor::host::OutputTable* first = doc.findTable("CovB");
  const qor::host::OutputTable* second = doc.findTable("CovB", 1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->title(), "Covariance Matrix for Fixed Effects");
  EXPECT_EQ(second->title(), "Empirical Covariance Matrix for Fixed Effects");
  const std::string log = qortest::readFile(::testing::TempDir() + "/tarnvel_fit_" + std::to_string(getpid()) +
                                            "/groups.log");
  EXPECT_NE(log.find("leverage"), std::string::npos) << log;
}

}  // namespace

}  // namespace tarnvel_fit_firoeeq_test
