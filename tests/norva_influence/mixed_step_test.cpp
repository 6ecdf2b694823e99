// The analysis of sleepstudy with a random intercept and slope (TYPE=UN)
// through a whole step, with the covariance parameters at the reference's
// estimates: the fit here is the GLS solution at those estimates computed in
// the test from the loaded rows; the influence stage is the procedure's own.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "driver/nrv_driver.h"
#include "driver/nrv_stages.h"
#include "influence_fixture.h"
#include "qor_test.h"
#include "state/nrv_context.h"

namespace norva_influence_mixed_step_test {

using namespace infltest;
using qor::host::currentDocument;

namespace {

// The three G values are the lower triangle of the intercept and Days covariance, followed by the
// residual variance. GlsFit uses them to build V and also stores them in theta in this same order,
// so both must change together.
const double kG11 = 612.089748274669, kG21 = 9.60433547475486, kG22 = 35.0716623442135, kS2 = 654.941040681969;
// GlsFit points the context at gBeta and gCovb, so they need namespace scope to outlive that call
// and serve the influence stage.
std::vector<double> gBeta, gCovb, gTheta;
std::vector<double> gCovbBefore, gCovbAfter, gThetaBefore, gThetaAfter, gG;
std::vector<double> gGBefore, gGAfter;
bool gThreadedCholesky = false;
std::vector<double> gStateBefore, gStateAfter;

// The estimates, counts and flags of the fit that later stages read.
std::vector<double> FitState(const NrvContext* c) {
  // Everything is cast to double so that two snapshots compare with one ==. Pointers are recorded
  // only as set or null, since their addresses carry no meaning for the comparison.
  return {c->fixedSolution[0], c->fixedSolution[1], c->residualVariance, (double)c->xRank, (double)c->nObsUsed,
          (double)c->nObsRead, (double)c->nSubjects, (double)c->covbScaled, (double)c->gMatrixForm,
          (double)c->fullRandomForm, (double)c->loadSubjectRows, (double)c->skipCachedBlock,
          (double)c->currentSubject, (double)c->nextStoragePosition, (double)c->residualMethod,
          (double)(c->xRows != nullptr), (double)(c->zRows != nullptr), (double)(c->yValues != nullptr)};
}

// Stands in for the stages that this test bypasses. It returns 0, and GlsFit fills in the fit
// results by hand.
int32_t Zero(NrvContext*) { return 0; }

// GLS at the reference estimates, subject by subject from the loader's rows.
int32_t GlsFit(NrvContext* c) {
  double xvx[4] = {}, xvy[2] = {};
  // The flag is changed only while this function loads rows and is put back after the subject
  // loop.
  const int16_t fullRandom = c->fullRandomForm;
  c->fullRandomForm = 1;
  c->nextStoragePosition = 0;
  int n = 0;
  for (int s = 0; s < c->nSubjects; s++) {
    c->currentSubject = s;
    nrvload(c);
    const int m = c->nObsLoaded;
    n += m;
    std::vector<double> V((size_t)m * m), I((size_t)m * m, 0.0);
    for (int a = 0; a < m; a++) {
      for (int b = 0; b < m; b++) {
        const double* za = c->zRows + (size_t)a * c->nColsZ;
        const double* zb = c->zRows + (size_t)b * c->nColsZ;
        // Element (a, b) of Z G Z' + s2 I. With rows z = (1, Days), days 0 and 1 of a subject give
        // 612.09 + 9.60 = 621.69, and the diagonal for day 0 is 612.09 + 654.94 = 1267.03.
        V[(size_t)a * m + b] = za[0] * zb[0] * kG11 + (za[0] * zb[1] + za[1] * zb[0]) * kG21 + za[1] * zb[1] * kG22 +
                               (a == b ? kS2 : 0.0);
      }
      I[(size_t)a * m + a] = 1;
    }
    for (int k = 0; k < m; k++) {
      // The pivot is copied first, because the loop overwrites V[k][k] with 1 when j reaches k and
      // would divide the remaining entries by that.
      const double d = V[(size_t)k * m + k];
      for (int j = 0; j < m; j++) {
        V[(size_t)k * m + j] /= d;
        I[(size_t)k * m + j] /= d;
      }
      for (int i = 0; i < m; i++)
        if (i != k) {
          // Copied for the same reason as the pivot: V[i][k] becomes 0 at j = k, and later columns
          // would then be left unreduced.
          const double f = V[(size_t)i * m + k];
          for (int j = 0; j < m; j++) {
            V[(size_t)i * m + j] -= f * V[(size_t)k * m + j];
            I[(size_t)i * m + j] -= f * I[(size_t)k * m + j];
          }
        }
    }
    for (int a = 0; a < m; a++)
      for (int b = 0; b < m; b++) {
        const double v = I[(size_t)a * m + b];
        const double* xa = c->xRows + (size_t)a * 2;
        const double* xb = c->xRows + (size_t)b * 2;
        for (int i = 0; i < 2; i++) {
          // Sums over subjects are enough because V is block diagonal, with no covariance between
          // subjects.
          xvy[i] += xa[i] * v * c->yValues[b];
          for (int j = 0; j < 2; j++) xvx[i * 2 + j] += xa[i] * v * xb[j];
        }
      }
  }
  c->fullRandomForm = fullRandom;
  const double det = xvx[0] * xvx[3] - xvx[1] * xvx[2];
  // The inverse of the symmetric 2 by 2 matrix in packed lower-triangle order (1,1), (2,1), (2,2).
  // That is why C[1] serves both rows of the solution and fixedCovSize is 3.
  const double C[3] = {xvx[3] / det, -xvx[1] / det, xvx[0] / det};
  gBeta = {C[0] * xvy[0] + C[1] * xvy[1], C[1] * xvy[0] + C[2] * xvy[1]};
  gCovb.assign(C, C + 3);
  c->fixedSolution = gBeta.data();
  c->solutionCov = gCovb.data();
  c->fixedCovSize = 3;
  c->covbScaled = 1;
  c->residualVariance = kS2;
  c->residualMethod = 2;
  c->xRank = 2;
  c->nObsUsed = n;
  c->theta[0] = kG11;
  c->theta[1] = kG21;
  c->theta[2] = kG22;
  c->theta[3] = kS2;
  // Variances and covariances of G scale with the residual variance.
  static std::vector<int32_t> kinds;
  // Static storage keeps the array alive after the return, as profileScale points into it. The
  // fourth entry, the residual variance itself, stays 0.
  kinds.assign(5, 0);
  for (int i = 0; i < 3; i++) kinds[(size_t)i] = 1;
  c->profileScale = kinds.data();
  c->converged = 1;
  return 0;
}

// Runs the real influence stage between two snapshots. The arrays are copied, not referenced, so
// that a change made in place shows up as a difference.
int16_t Watched(NrvContext* c) {
  // Records whether the threshold for the threaded factorization is met. The model has two fixed
  // columns, so threadedchol=1 meets it.
  gThreadedCholesky = c->laEnv != nullptr && c->threadedCholMin <= c->nFixedColumns;
  gCovbBefore.assign(c->solutionCov, c->solutionCov + 3);
  gThetaBefore.assign(c->theta, c->theta + 4);
  gGBefore.assign(c->gMatrix, c->gMatrix + c->gPackedSize);
  gStateBefore = FitState(c);
  const int16_t status = nrvinf(c);
  gStateAfter = FitState(c);
  gCovbAfter.assign(c->solutionCov, c->solutionCov + 3);
  gThetaAfter.assign(c->theta, c->theta + 4);
  gGAfter.assign(c->gMatrix, c->gMatrix + c->gPackedSize);
  return status;
}

// The influence text is joined directly to the keyword, so it must be empty or start with its
// parenthesis. An empty data argument selects the shared sleepstudy file.
int64_t RunSleepstudy(const std::string& influence, const std::string& data = "",
                      const std::string& options = "") {
  // The stage table is global, so it is copied here and restored after the step. Otherwise later
  // tests would run with the replaced stages.
  NrvStages saved = nrvStages;
  nrvStages.init = Zero;
  nrvStages.seq = GlsFit;
  nrvStages.asy = Zero;
  nrvStages.df = Zero;
  nrvStages.mmeq = Zero;
  nrvStages.ss = Zero;
  nrvStages.inf = Watched;
  qortest::clearLog();
  // Each run discards the earlier tables, so a test must copy the columns it needs before it runs
  // a second step.
  currentDocument().clear();
  const std::string text = "NORVA DATA='" + (data.empty() ? qortest::sharedPath("data/sleepstudy.csv") : data) +
                           "' " + options + "; class Subject; model Reaction = Days / influence" + influence +
                           "; random intercept Days / subject=Subject type=un;";
  const int64_t rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1);
  nrvStages = saved;
  return rc;
}

void Expect(const std::vector<double>& got, const std::vector<double>& want, double tol, const char* what) {
  // A size mismatch ends only this helper, not the calling test. It also keeps the loop from
  // reading past the shorter vector.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_TRUE(closeRel(got[i], want[i], tol)) << what << " row " << i + 1 << ": " << got[i] << " vs " << want[i];
}

}  // namespace

TEST(MixedStep, SubjectDeletionMatchesTheGlsResolves) {
  ASSERT_EQ(RunSleepstudy("(effect=Subject)"), 0);
  const auto* t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  auto ref = referenceColumns("sleepstudy_deletion_subject.csv");
  for (const char* c : {"CookD", "PRESS", "MDFFITS", "CovRatio", "CovTrace", "RMSE"}) Expect(column(t, c), ref[c], 1e-5, c);
  // Nobs counts the deleted records: 18 subjects with 10 records each.
  Expect(column(t, "Nobs"), std::vector<double>(18, 10.0), 0, "Nobs");
  // The fit's covb, theta and G are as they were.
  EXPECT_EQ(gCovbBefore, gCovbAfter);
  // Compared exactly, without a tolerance, since the stage has to leave these values untouched and
  // not merely close.
  EXPECT_EQ(gThetaBefore, gThetaAfter);
  EXPECT_EQ(gGBefore, gGAfter);
  EXPECT_EQ(gStateBefore, gStateAfter);
}

TEST(MixedStep, ObservationDeletionMatchesTheGlsResolves) {
  ASSERT_EQ(RunSleepstudy(""), 0);
  const auto* t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  auto ref = referenceColumns("sleepstudy_deletion_obs.csv");
  for (const char* c : {"Student", "Leverage", "PRESSres", "CookD", "RMSE", "CovRatio"})
    Expect(column(t, c), ref[c], 1e-5, c);
}

// The threaded Cholesky of C(U) gives what the row-by-row factorization gives.
TEST(MixedStep, ThreadedCholeskyAgreesWithRowByRow) {
  // DFFITS, RLD and RStudent are not checked against the reference above, so here they are
  // compared between the two factorizations only.
  const char* columns[] = {"Student", "Leverage", "PRESSres", "CookD", "RMSE", "CovRatio", "DFFITS", "RLD", "RStudent"};
  ASSERT_EQ(RunSleepstudy(""), 0);
  std::vector<std::vector<double>> serial;
  for (const char* c : columns) serial.push_back(column(currentDocument().findTable("Influence"), c));
  EXPECT_FALSE(gThreadedCholesky);
  ASSERT_EQ(RunSleepstudy("", "", "threadedchol=1"), 0);
  EXPECT_TRUE(gThreadedCholesky);
  const auto* t = currentDocument().findTable("Influence");
  for (size_t k = 0; k < sizeof columns / sizeof *columns; k++) {
    // Two empty columns would compare as equal, so an absent statistic has to fail here.
    ASSERT_FALSE(serial[k].empty()) << columns[k];
    Expect(column(t, columns[k]), serial[k], 1e-12, columns[k]);
  }
}

// A record the fit did not use after the last one it used still gets its
// row, with its observed value and missing statistics.
TEST(MixedStep, EveryRecordGetsItsRow) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/sleepstudy.csv"));
  std::string text = "Reaction,Days,Subject\n";
  // Row 0 is the header. The last record, number 180, loses its response, while records 181 and
  // 182 are appended below.
  for (size_t r = 1; r < rows.size(); r++)
    text += (r + 1 == rows.size() ? std::string() : rows[r][0]) + "," + rows[r][1] + "," + rows[r][2] + "\n";
  text += "250.0,3,999\n";  // a subject of its own whose Days is missing below
  text += "251.0,,999\n";
  ASSERT_EQ(RunSleepstudy("", writeCsv("sleep_missing.csv", text)), 0);
  const auto* t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 182u);
  const auto observed = column(t, "Observed"), cook = column(t, "CookD"), index = column(t, "Index");
  // Record 180 has no response, so its observed value is missing too. Record 182 lacks only Days
  // and therefore still shows 251.
  EXPECT_TRUE(std::isnan(observed[179]) && std::isnan(cook[179]));
  EXPECT_EQ(observed[181], 251.0);
  EXPECT_TRUE(std::isnan(cook[181]));
  EXPECT_EQ(index[181], 182);
  // Records 179 and 181 are complete neighbours of the unused ones, which shows that the
  // statistics have not shifted by a row.
  EXPECT_FALSE(std::isnan(cook[178]));
  EXPECT_FALSE(std::isnan(cook[180]));
}

// Tuples of one observation: the five of largest RLD, in decreasing order,
// each with the set statistics of deleting that observation.
TEST(MixedStep, TuplesKeepTheLargestDistances) {
  ASSERT_EQ(RunSleepstudy("(size=1 keep=5)"), 0);
  const auto* t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 5u);
  auto ref = referenceColumns("sleepstudy_deletion_obs.csv");
  const auto obs = column(t, "Obs_1"), rld = column(t, "RLD");
  for (size_t r = 0; r < 5; r++) {
    SCOPED_TRACE(obs[r]);
    // Obs_1 counts from 1 and the reference rows from 0, so observation 40 is looked up at index
    // 39.
    const size_t k = (size_t)obs[r] - 1;
    if (r > 0) {
      EXPECT_GE(rld[r - 1], rld[r]);
    }
    for (const char* c : {"CookD", "PRESS", "MDFFITS", "CovRatio", "CovTrace", "RMSE"})
      EXPECT_TRUE(closeRel(column(t, c)[r], ref[c][k], 1e-5)) << c;
  }
  // The same ranking from every observation's own row.
  ASSERT_EQ(RunSleepstudy(""), 0);
  std::vector<double> all = column(currentDocument().findTable("Influence"), "RLD");
  std::vector<size_t> order(all.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  // The stable sort leaves tied distances in record order, and the loop below expects the kept
  // tuples in that same order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return all[a] > all[b]; });
  for (size_t r = 0; r < 5; r++) EXPECT_EQ(obs[r], (double)order[r] + 1);
}

}  // namespace norva_influence_mixed_step_test
