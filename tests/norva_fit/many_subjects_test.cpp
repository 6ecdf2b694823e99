// A random intercept over many subjects of two observations: the fit keeps
// one subject's equations at a time, and the balanced one-way REML estimates,
// criterion, standard error and df have closed forms.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"

using fitdense::Cell;

// Simulates balanced data, works out the one-way analysis of variance from it, then runs the
// procedure on the same values and compares its three tables with the closed forms. Balance is
// what makes them exact: every subject has n rows.
TEST(ManySubjects, OneWayRemlInClosedForm) {
  const int S = 6000, n = 2, N = S * n;
  std::vector<double> y((size_t)N);
  uint64_t state = 20261228;
  auto u = [&state] {
    // The unsigned product wraps modulo 2^64, and the top 53 bits over 2^53 less 0.5 give a draw
    // in [-0.5, 0.5). The fixed seed repeats the same data on each run.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (double)(state >> 11) / 9007199254740992.0 - 0.5;
  };
  const std::string path = ::testing::TempDir() + "/many_subjects_" + std::to_string(getpid()) + ".csv";
  FILE* fp = std::fopen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  std::fprintf(fp, "s,y\n");
  for (int s = 0; s < S; ++s) {
    // Drawn once per subject and shared by its rows: variance 9/12 = 0.75 against 4/12 for the
    // error, so MSB should be well above MSW and the intercept variance positive.
    const double b = 3 * u();
    for (int k = 0; k < n; ++k) {
      char text[32];
      std::snprintf(text, sizeof text, "%.6f", 1 + b + 2 * u());
      // Read back from the printed text, so the closed forms use the rounded values the procedure
      // reads.
      y[(size_t)(s * n + k)] = std::stod(text);
      std::fprintf(fp, "%d,%s\n", s, text);
    }
  }
  std::fclose(fp);
  double mean = 0, ssb = 0, ssw = 0;
  for (double v : y) mean += v / N;
  for (int s = 0; s < S; ++s) {
    // Adds exactly two terms, so it holds only for n = 2.
    const double m = (y[(size_t)(s * n)] + y[(size_t)(s * n + 1)]) / n;
    ssb += n * (m - mean) * (m - mean);
    for (int k = 0; k < n; ++k) ssw += (y[(size_t)(s * n + k)] - m) * (y[(size_t)(s * n + k)] - m);
  }
  // MSB = sigma_e^2 + n sigma_s^2 and MSW = sigma_e^2 at the optimum; there
  // the quadratic forms are S - 1 and S(n - 1).
  const double msb = ssb / (S - 1), msw = ssw / (S * (n - 1));
  // log|V| gives the MSB and MSW terms, log|X'V^-1X| = log(N / MSB) the next two, and the
  // quadratic forms sum to S - 1 + S(n - 1) = N - 1.
  const double m2 = (N - 1) * std::log(2 * M_PI) + S * std::log(msb) + S * (n - 1) * std::log(msw) +
                    std::log((double)N) - std::log(msb) + (N - 1);

  qortest::clearLog();
  qor::host::currentDocument().clear();
  ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); },
                                       "NORVA DATA='" + path +
                                           "'; class s; model y = / solution; random intercept / subject=s;",
                                       1),
            0);
  std::remove(path.c_str());
  const qor::host::Document& doc = qor::host::currentDocument();
  const qor::host::OutputTable *parms = doc.findTable("CovParms"), *fit = doc.findTable("FitStatistics"),
                               *sol = doc.findTable("SolutionF");
  ASSERT_TRUE(parms && fit && sol);
  // The tolerance scales with MSB because the estimate is a difference of mean squares.
  EXPECT_NEAR(Cell(*parms, 0, "Estimate"), (msb - msw) / n, 1e-7 * msb);
  EXPECT_NEAR(Cell(*parms, 1, "Estimate"), msw, 1e-7 * msw);
  EXPECT_NEAR(Cell(*fit, 0, "Value"), m2, 1e-8 * m2);
  EXPECT_NEAR(Cell(*sol, 0, "Estimate"), mean, 1e-10);
  EXPECT_NEAR(Cell(*sol, 0, "StdErr"), std::sqrt(msb / N), 1e-7 * std::sqrt(msb / N));
  // 5999, counted from subjects and not from the 12000 rows.
  EXPECT_EQ(Cell(*sol, 0, "DF"), S - 1.0);
}
