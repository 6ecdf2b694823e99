/*
 * Runs whole NORVA steps for the influence tests and turns output tables and reference CSV files
 * into columns they can compare. For the least-squares route, runLeastSquares swaps the global
 * stage table and points gResult at its local result; LeastSquaresFit then fills both the context
 * and that result, and WatchedInfluence copies the context's estimates before and after nrvinf.
 * The table and gResult are reset before the function returns, so these steps cannot overlap or
 * nest.
 */
#include "influence_fixture.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "state/nrv_utility_records.h"
#include "driver/nrv_driver.h"
#include "driver/nrv_stages.h"
#include "qor_test.h"
#include "state/nrv_context.h"

namespace infltest {
namespace {

StepResult* gResult = nullptr;
std::vector<double> gBeta, gCovb;

int32_t Zero(NrvContext*) { return 0; }

// Least squares from the UTDATA records of the used observations: X'WX and
// X'Wy swept pivot by pivot (relative tolerance 1e-9) for a generalized
// inverse, its rank, the estimates and the residual variance.
int32_t LeastSquaresFit(NrvContext* c) {
  const NrvUtDataLayout l = nrvUtDataLayout(c);
  const int p = c->nFixedColumns;
  std::vector<double> A((size_t)(p + 1) * (p + 1), 0.0), rec((size_t)l.width);
  int n = 0;
  for (int i = 0; i < c->nObsRead; i++) {
    // The OBS entry is a record number stored as a double; it indexes both the exclusion flags and
    // the DATA records, while i merely counts entries.
    double at = 0;
    nrvutRead(c, NRV_UT_OBS, i, &at, 8);
    if (c->obsExcluded[(int)at]) continue;
    nrvutRead(c, NRV_UT_DATA, (int64_t)at, rec.data(), (int64_t)l.width * 8);
    const double w = c->haveWeight ? rec[(size_t)l.weightOffset] : 1.0;
    // Records without a response or with a weight not above 0 take no part.
    if (std::isnan(rec[(size_t)l.responseOffset]) || !(w > 0)) continue;
    std::vector<double> v(rec.begin(), rec.begin() + p);
    v.push_back(rec[(size_t)l.responseOffset] - c->responseShift);  // what the fit sees
    for (int a = 0; a <= p; a++)
      for (int b = 0; b <= p; b++) A[(size_t)a * (p + 1) + b] += w * v[(size_t)a] * v[(size_t)b];
    n++;
  }
  const int m = p + 1;
  std::vector<double> diag(m);
  // Kept from before the sweep, since each pivot is judged against its column's original size.
  for (int k = 0; k < m; k++) diag[(size_t)k] = A[(size_t)k * m + k];
  int rank = 0;
  std::vector<bool> swept((size_t)p, false);
  for (int k = 0; k < p; k++) {
    const double d = A[(size_t)k * m + k];
    // Passes over aliased columns, and zero or NaN pivots too. With an intercept and two CLASS
    // levels of 3 records each, the pivots are 6, then 3 - 9/6 = 1.5, then 1.5 - 1.5 = 0: the last
    // level is skipped and the rank is 2.
    if (!(d > 1e-9 * diag[(size_t)k])) continue;
    swept[(size_t)k] = true;
    rank++;
    std::vector<double> row(A.begin() + (size_t)k * m, A.begin() + (size_t)(k + 1) * m);
    for (int i = 0; i < m; i++) {
      if (i == k) continue;
      const double f = A[(size_t)i * m + k] / d;
      for (int j = 0; j < m; j++) A[(size_t)i * m + j] -= f * row[(size_t)j];
      // The loop has just reduced this element to zero, so its place is reused to build up the
      // inverse.
      A[(size_t)i * m + k] = -f;
    }
    for (int j = 0; j < m; j++) A[(size_t)k * m + j] = row[(size_t)j] / d;
    A[(size_t)k * m + k] = 1.0 / d;
  }
  const bool ml = c->estMethod == 1;
  // The response row is never a pivot, so its diagonal is left holding the residual sum of
  // squares.
  const double rss = A[(size_t)p * m + p];
  // With 60 observations and rank 4 the divisor is 60 under ML and 56 otherwise; n must exceed the
  // divisor's loss or s2 is not finite.
  const double s2 = rss / (ml ? n : n - rank);
  gBeta.assign((size_t)p, 0.0);
  // Packed lower triangle: (i, j) is at i(i+1)/2 + j, so (2, 1) is element 4. Columns not swept
  // get zeros, as A still holds leftovers there.
  gCovb.assign((size_t)p * (p + 1) / 2, 0.0);
  for (int i = 0; i < p; i++) {
    gBeta[(size_t)i] = swept[(size_t)i] ? A[(size_t)i * m + p] : 0.0;
    for (int j = 0; j <= i; j++)
      gCovb[(size_t)i * (i + 1) / 2 + j] =
          swept[(size_t)i] && swept[(size_t)j] ? s2 * A[(size_t)i * m + j] : 0.0;
  }
  c->fixedSolution = gBeta.data();
  c->solutionCov = gCovb.data();
  c->fixedCovSize = (int64_t)gCovb.size();
  c->covbScaled = 1;
  c->residualVariance = s2;
  c->residualMethod = 2;
  c->xRank = rank;
  c->nObsUsed = n;
  c->converged = 1;
  gResult->beta = gBeta;
  gResult->shift = c->responseShift;
  gResult->rank = rank;
  gResult->s2 = s2;
  return 0;
}

int16_t WatchedInfluence(NrvContext* c) {
  gResult->covbBefore.assign(c->solutionCov, c->solutionCov + c->fixedCovSize);
  gResult->covbScaledBefore = c->covbScaled;
  const int16_t status = nrvinf(c);
  gResult->covbAfter.assign(c->solutionCov, c->solutionCov + c->fixedCovSize);
  gResult->covbScaledAfter = c->covbScaled;
  gResult->inf = status;
  gResult->betaAfter.assign(c->fixedSolution, c->fixedSolution + c->nFixedColumns);
  return status;
}

}  // namespace

StepResult runLeastSquares(const std::string& dataFile, const std::string& statements, const std::string& options) {
  StepResult result;
  gResult = &result;
  NrvStages saved = nrvStages;
  nrvStages.init = Zero;
  nrvStages.seq = LeastSquaresFit;
  nrvStages.asy = Zero;
  nrvStages.df = Zero;
  nrvStages.mmeq = Zero;
  nrvStages.ss = Zero;
  nrvStages.inf = WatchedInfluence;
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string text = "NORVA DATA='" + (dataFile[0] == '/' ? dataFile : qortest::sharedPath("data/" + dataFile)) + "' " + options + "; " + statements;
  result.rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1);
  nrvStages = saved;
  gResult = nullptr;
  if (std::getenv("QOR_TEST_LOG"))
    for (const auto& e : qortest::logEntries()) std::fprintf(stderr, "%s\n", e.text.c_str());
  return result;
}

// Uses the stage table as it stands, so a caller can replace a single stage first, as the refit
// benchmark does.
int64_t runProcedure(const std::string& dataFile, const std::string& statements, const std::string& options) {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string text = "NORVA DATA='" + (dataFile[0] == '/' ? dataFile : qortest::sharedPath("data/" + dataFile)) +
                           "' " + options + "; " + statements;
  return qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1);
}

std::string writeCsv(const std::string& name, const std::string& text) {
  // The process ID keeps test processes running side by side apart; the same name within one
  // process overwrites the file.
  const std::string path = ::testing::TempDir() + "influence_" + std::to_string(getpid()) + "_" + name;
  std::ofstream(path) << text;
  return path;
}

// A null table or an unknown column gives an empty vector, so callers should check the size before
// indexing.
std::vector<double> column(const qor::host::OutputTable* t, const std::string& name) {
  std::vector<double> out;
  const int c = t ? t->columnIndex(name) : -1;
  if (c < 0) return out;
  for (const auto& row : t->rows) {
    const auto& cell = row[(size_t)c];
    out.push_back(cell.kind == qor::host::OutputCell::Integer ? (double)cell.integer : cell.number);
  }
  return out;
}

std::vector<std::string> textColumn(const qor::host::OutputTable* t, const std::string& name) {
  std::vector<std::string> out;
  const int c = t ? t->columnIndex(name) : -1;
  if (c < 0) return out;
  for (const auto& row : t->rows) {
    std::string s = row[(size_t)c].text;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    out.push_back(s);
  }
  return out;
}

std::map<std::string, std::vector<double>> referenceColumns(const std::string& file) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("reference/influence/" + file));
  std::map<std::string, std::vector<double>> out;
  // Row 0 holds the headers. Empty cells become NaN to keep rows aligned, but a row shorter than
  // the header adds nothing to the columns it lacks.
  for (size_t r = 1; r < rows.size(); r++)
    for (size_t k = 0; k < rows[0].size() && k < rows[r].size(); k++)
      out[rows[0][k]].push_back(rows[r][k].empty() ? std::nan("") : std::strtod(rows[r][k].c_str(), nullptr));
  return out;
}

std::map<std::string, std::vector<std::string>> referenceText(const std::string& file) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("reference/influence/" + file));
  std::map<std::string, std::vector<std::string>> out;
  for (size_t r = 1; r < rows.size(); r++)
    for (size_t k = 0; k < rows[0].size() && k < rows[r].size(); k++) out[rows[0][k]].push_back(rows[r][k]);
  return out;
}

// With tol 1e-6 the allowance is 2e-4 at b = 200 and 1e-9 at b = 0. A NaN on either side gives
// false, even when both are NaN.
bool closeRel(double a, double b, double tol) {
  return std::fabs(a - b) <= tol * std::fmax(1e-3, std::fabs(b));
}

}  // namespace infltest
