// Benchmark, not run by CI (run with --gtest_also_run_disabled_tests): the
// non-iterative deletion diagnostics of a generated random-intercept model of
// 2,000 subjects with 10 observations each, by observation and by subject,
// against the rest of the step. The fit is the test's GLS at fixed
// covariance parameters, as in the mixed-model step tests.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "driver/nrv_driver.h"
#include "driver/nrv_stages.h"
#include "influence_fixture.h"
#include "output/document.h"
#include "qor_test.h"
#include "state/nrv_context.h"

namespace {

// The data generator and the fit both use these variances, so the model fitted is the one the data
// came from.
const double kG = 2.0, kS2 = 1.5;
// The context keeps raw pointers into these vectors, so they must outlive Fit; the next fit
// overwrites them.
std::vector<double> gBeta, gCovb;
std::vector<int32_t> gKinds;
// Set by TimedInfluence and zeroed before each step, so a step that ends before the influence
// stage reads as 0 and not as the previous time.
double gInfluenceSeconds = 0;

int32_t Zero(NrvContext*) { return 0; }

// GLS with V_s = g J + s2 I: V_s^-1 = (I - g/(s2 + n g) J) / s2.
int32_t Fit(NrvContext* c) {
  double xvx[4] = {}, xvy[2] = {};
  const int16_t fullRandom = c->fullRandomForm;
  c->fullRandomForm = 1;
  c->nextStoragePosition = 0;
  // Sized for the largest subject and two fixed columns, the intercept and x; a MODEL with other
  // effects needs the 2s in this function changed.
  std::vector<double> x((size_t)c->maxObsPerSubject * 2), y((size_t)c->maxObsPerSubject),
      zr((size_t)c->maxObsPerSubject * (c->nColsZ > 0 ? c->nColsZ : 1));
  // nrvload fills the rows through these context pointers. The originals go back after the loop
  // because the vectors are gone once Fit returns.
  double *xSaved = c->xRows, *ySaved = c->yValues, *zSaved = c->zRows;
  c->xRows = x.data();
  c->yValues = y.data();
  c->zRows = zr.data();
  int n = 0;
  for (int s = 0; s < c->nSubjects; s++) {
    c->currentSubject = s;
    nrvload(c);
    const int m = c->nObsLoaded;
    n += m;
    const double f = kG / (kS2 + m * kG);
    double sx[2] = {}, sy = 0;
    for (int a = 0; a < m; a++) {
      for (int i = 0; i < 2; i++) sx[i] += c->xRows[a * 2 + i];
      sy += c->yValues[a];
    }
    // Adds the subject's share of X'V^-1X and X'V^-1y from column sums and cross products, so V is
    // never formed. For a column of ones with m = 10, f is 2 / 21.5 = 0.0930 and the entry is (10
    // - 0.0930 * 100) / 1.5 = 0.465, which is 10 / 21.5.
    for (int i = 0; i < 2; i++) {
      double xy = 0;
      for (int a = 0; a < m; a++) xy += c->xRows[a * 2 + i] * c->yValues[a];
      xvy[i] += (xy - f * sx[i] * sy) / kS2;
      for (int j = 0; j < 2; j++) {
        double xx = 0;
        for (int a = 0; a < m; a++) xx += c->xRows[a * 2 + i] * c->xRows[a * 2 + j];
        xvx[i * 2 + j] += (xx - f * sx[i] * sx[j]) / kS2;
      }
    }
  }
  c->fullRandomForm = fullRandom;
  c->xRows = xSaved;
  c->yValues = ySaved;
  c->zRows = zSaved;
  // Closed 2 x 2 inverse, which needs an x that varies, or det is 0. gCovb holds the packed lower
  // triangle (0,0), (1,0), (1,1), hence the size 3 below.
  const double det = xvx[0] * xvx[3] - xvx[1] * xvx[2];
  gCovb = {xvx[3] / det, -xvx[1] / det, xvx[0] / det};
  gBeta = {gCovb[0] * xvy[0] + gCovb[1] * xvy[1], gCovb[1] * xvy[0] + gCovb[2] * xvy[1]};
  c->fixedSolution = gBeta.data();
  c->solutionCov = gCovb.data();
  c->fixedCovSize = 3;
  c->covbScaled = 1;
  c->residualVariance = kS2;
  c->residualMethod = 2;
  c->xRank = 2;
  c->nObsUsed = n;
  c->theta[0] = kG;
  c->theta[1] = kS2;
  gKinds.assign(4, 0);
  gKinds[0] = 1;
  c->profileScale = gKinds.data();
  c->converged = 1;
  return 0;
}

int16_t TimedInfluence(NrvContext* c) {
  const auto t0 = std::chrono::steady_clock::now();
  const int16_t status = nrvinf(c);
  gInfluenceSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return status;
}

// Returns the wall time of one whole step in seconds. The influence text follows the MODEL effects
// and brings its own slash. A nonzero return code fails the test without stopping it and prints
// the log.
double RunStep(const std::string& data, const std::string& influence) {
  NrvStages saved = nrvStages;
  nrvStages.init = Zero;
  nrvStages.seq = Fit;
  nrvStages.asy = Zero;
  nrvStages.df = Zero;
  nrvStages.mmeq = Zero;
  nrvStages.ss = Zero;
  nrvStages.inf = TimedInfluence;
  qortest::clearLog();
  qor::host::currentDocument().clear();
  gInfluenceSeconds = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const int64_t rc = qortest::session().runStep(
      "NORVA", [] { nrvmain(nullptr); },
      "NORVA DATA='" + data + "'; class s; model y = x" + influence + "; random intercept / subject=s;", 1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  nrvStages = saved;
  EXPECT_EQ(rc, 0) << influence;
  if (rc != 0)
    for (const auto& e : qortest::logEntries()) std::fprintf(stderr, "%s\n", e.text.c_str());
  return seconds;
}

}  // namespace

TEST(InfluenceBenchmark, DISABLED_RandomInterceptTwoThousandSubjects) {
  std::string text = "y,x,s\n";
  std::mt19937 rng(11);
  std::normal_distribution<double> z(0, 1);
  for (int s = 0; s < 2000; s++) {
    // One draw per subject, shared by its 10 rows, gives those rows covariance kG; the draw inside
    // the loop adds the residual variance kS2.
    const double u = std::sqrt(kG) * z(rng);
    for (int i = 0; i < 10; i++)
      text += std::to_string(1.0 + 0.3 * i + u + std::sqrt(kS2) * z(rng)) + "," + std::to_string(i) + "," +
              std::to_string(s) + "\n";
  }
  const std::string data = infltest::writeCsv("influence_benchmark.csv", text);
  const double obs = RunStep(data, " / influence");
  // Copied now because the next RunStep overwrites it.
  const double obsInfluence = gInfluenceSeconds;
  const double subj = RunStep(data, " / influence(effect=s)");
  const double subjInfluence = gInfluenceSeconds;
  // The rest of the step: levelization, the data pass and the stand-in fit.
  std::printf("observation deletion: influence stage %.3f s, rest of the step %.3f s\n", obsInfluence,
              obs - obsInfluence);
  std::printf("subject deletion (EFFECT=): influence stage %.3f s, rest of the step %.3f s\n", subjInfluence,
              subj - subjInfluence);
}

// Refits: ITER=5 deletion of each of 200 subjects of the same model, with the
// procedure's own fit, against the step without INFLUENCE.
TEST(InfluenceBenchmark, DISABLED_RefitsOfTwoHundredSubjects) {
  std::string text = "y,x,s\n";
  std::mt19937 rng(12);
  std::normal_distribution<double> z(0, 1);
  for (int s = 0; s < 200; s++) {
    const double u = std::sqrt(kG) * z(rng);
    for (int i = 0; i < 10; i++)
      text += std::to_string(1.0 + 0.3 * i + u + std::sqrt(kS2) * z(rng)) + "," + std::to_string(i) + "," +
              std::to_string(s) + "\n";
  }
  const std::string data = infltest::writeCsv("influence_refit_benchmark.csv", text);
  const char* model = "class s; model y = x%s; random intercept / subject=s;";
  // Replaces just the influence stage, by its timed form. The longest statement text here is about
  // 80 characters; snprintf would cut one that did not fit the buffer.
  auto timed = [&](const char* influence) {
    char statements[200];
    std::snprintf(statements, sizeof statements, model, influence);
    NrvStages saved = nrvStages;
    nrvStages.inf = TimedInfluence;
    gInfluenceSeconds = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(infltest::runProcedure(data, statements), 0) << influence;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    nrvStages = saved;
    return seconds;
  };
  const double fit = timed("");
  const double step = timed(" / influence(effect=s iter=5)");
  // The seconds and the current document both belong to the last step run, so the INFLUENCE step
  // has to come after the plain one.
  const double refits = gInfluenceSeconds;
  const auto* t = qor::host::currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->rows.size(), 200u);
  std::printf("ITER=5 subject deletion, 200 subjects: influence stage %.3f s, rest of the step %.3f s; "
              "the step without INFLUENCE %.3f s\n",
              refits, step - refits, fit);
}
