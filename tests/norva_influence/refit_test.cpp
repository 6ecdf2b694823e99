// The iterative influence analysis (INFLUENCE with ITER=) through the
// procedure's own fit: every refit against the REML optimum of the data
// without the set (found densely here) and against the reference refits, the
// fit state and the other output after the analysis against those before or
// without it, and the notes of refits that cannot delete, lose rank or stop.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state/nrv_utility_records.h"
#include "dense_reml.h"
#include "driver/nrv_stages.h"
#include "influence/nrv_influence.h"
#include "influence_fixture.h"
#include "qor_test.h"
#include "qor/effects/levelize_model.h"
#include "qor/services.h"
#include "state/nrv_context.h"
#include "state/nrv_df_record.h"

namespace norva_influence_refit_test {

using namespace infltest;
using qor::host::currentDocument;

namespace {

const char* kOatsModel = "class Block Variety nitro; model yield = Variety nitro / solution ";
const char* kBlocks[] = {"I", "II", "III", "IV", "V", "VI"};

std::vector<std::vector<std::string>> OatsRows() { return qortest::readCsvRows(qortest::sharedPath("data/oats.csv")); }

// oats without block (none: all of it) and without data row skip (from 0),
// random Block: X over the six columns of the fit's coding that are not
// aliased (intercept, the first two varieties, the first three nitro levels),
// V = blockVar Z Z' + residual I.
LinearCovModel OatsModel(const std::string& block, size_t skip = (size_t)-1) {
  const char* varieties[] = {"Golden Rain", "Marvellous"};
  const char* nitros[] = {"0", "0.2", "0.4"};
  std::vector<std::string> blocks;
  LinearCovModel m;
  auto rows = OatsRows();
  for (size_t r = 1; r < rows.size(); r++) {
    if (rows[r][0] == block || r == skip + 1) continue;
    std::vector<double> x(6, 0.0);
    x[0] = 1;
    for (int v = 0; v < 2; v++) x[(size_t)(1 + v)] = rows[r][1] == varieties[v];
    for (int k = 0; k < 3; k++) x[(size_t)(3 + k)] = rows[r][2] == nitros[k];
    m.X.push_back(x);
    m.y.push_back(std::stod(rows[r][3]));
    blocks.push_back(rows[r][0]);
  }
  const size_t n = m.y.size();
  m.dV.assign(2, DenseMatrix(n, std::vector<double>(n, 0.0)));
  for (size_t a = 0; a < n; a++)
    for (size_t b = 0; b < n; b++) {
      m.dV[0][a][b] = blocks[a] == blocks[b];
      m.dV[1][a][b] = a == b;
    }
  m.first = {0, n};
  return m;
}

// sleepstudy without subject, random intercept and Days per subject (UN):
// parameters UN(1,1), UN(2,1), UN(2,2), Residual; V block diagonal by subject.
LinearCovModel SleepstudyModel(const std::string& subject) {
  LinearCovModel m;
  std::vector<double> days;
  std::string last;
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/sleepstudy.csv"));
  for (size_t r = 1; r < rows.size(); r++) {
    if (rows[r][2] == subject) continue;
    if (rows[r][2] != last) m.first.push_back(m.y.size()), last = rows[r][2];
    days.push_back(std::stod(rows[r][1]));
    m.X.push_back({1, days.back()});
    m.y.push_back(std::stod(rows[r][0]));
  }
  const size_t n = m.y.size();
  m.first.push_back(n);
  m.dV.assign(4, DenseMatrix(n, std::vector<double>(n, 0.0)));
  for (size_t s = 0; s + 1 < m.first.size(); s++)
    for (size_t a = m.first[s]; a < m.first[s + 1]; a++)
      for (size_t b = m.first[s]; b < m.first[s + 1]; b++) {
        m.dV[0][a][b] = 1;
        m.dV[1][a][b] = days[a] + days[b];
        m.dV[2][a][b] = days[a] * days[b];
        m.dV[3][a][b] = a == b;
      }
  return m;
}

std::vector<double> Column(const char* table, const char* name) { return column(currentDocument().findTable(table), name); }

// What the stages after the analysis read of the fit, as numbers.
std::vector<double> FitSnapshot(NrvContext* c) {
  std::vector<double> v;
  auto add = [&](const double* a, int64_t n) {
    v.push_back(a ? 1 : 0);
    if (a)
      for (int64_t i = 0; i < n; i++) v.push_back(a[i]);
  };
  const int64_t p = c->nFixedColumns;
  const int64_t e = c->residualMethod > 1 ? c->nCovParmsAll : c->nCovParms;
  add(c->theta, c->nCovParmsAll);
  add(c->fixedSolution, p);
  add(c->solutionCov, c->fixedCovSize);
  add(c->mmeInverse, c->mmeInverseLen);
  add(c->mmeMatrix, c->fullMmeyPackedSize);
  add(c->gMatrix, c->gDiagonal ? c->nColsZ : c->gPackedSize);
  add(c->asyCovParms, e * (e + 1) / 2);
  add(c->sscpMatrix, c->sscpLength);
  add(c->crossprod, c->mmeyPackedSize);
  add(c->covbUnadjusted, c->fixedCovSize);
  if (c->levelizer.model) add(c->effectDenDf, c->levelizer.model->effectCount);
  if (NrvDfRecord* d = c->dfRecord) {
    // The Kenward-Roger derivative and pair matrices.
    for (int64_t k = 0; d->krDerivs && k < d->krCount; k++) add(d->krDerivs[k], d->krSize);
    for (int64_t k = 0; d->krPairs && k < d->krCount * (d->krCount + 1) / 2; k++) add(d->krPairs[k], d->krSize);
  }
  if (c->crossprod && c->mmeyPackedSize > 0) {
    // The cross-product records of the subject-block file.
    std::vector<double> rec((size_t)c->mmeyPackedSize);
    for (int32_t s = 0; s < (c->bySubject ? c->nSubjects : 1); s++) {
      nrvutRead(c, NRV_UT_RAW, s, rec.data(), c->mmeyPackedSize * 8);
      v.insert(v.end(), rec.begin(), rec.end());
    }
  }
  for (int64_t i = 0; i < c->nObsRead; i++) v.push_back(c->obsExcluded[i]);
  for (double x : {(double)c->nObsRead, (double)c->nObsUsed, (double)c->nSubjects, (double)c->xRank,
                   (double)c->nstar, c->residualVariance, c->objective, c->logWeightSum, (double)c->covbScaled,
                   (double)c->gMatrixForm, (double)c->gPosDef, (double)c->converged, (double)c->outmMode,
                   (double)c->iteration, (double)c->maxIter, (double)c->estMethod, (double)c->mivque0Pending,
                   (double)c->printIterations, (double)c->iterState, (double)c->loadSubjectRows,
                   (double)c->skipCachedBlock, (double)c->currentSubject, (double)c->nextStoragePosition,
                   (double)c->stepReturnCode, (double)(c->influenceRefit != nullptr)})
    v.push_back(x);
  return v;
}

std::vector<double> gBefore, gAfter;
int16_t Watched(NrvContext* c) {
  gBefore = FitSnapshot(c);
  const int16_t status = nrvinf(c);
  gAfter = FitSnapshot(c);
  return status;
}

int64_t RunWatched(const std::string& data, const std::string& statements) {
  NrvStages saved = nrvStages;
  nrvStages.inf = Watched;
  gBefore.clear();
  gAfter.clear();
  const int64_t rc = runProcedure(data, statements);
  nrvStages = saved;
  return rc;
}

// Bit for bit; the first difference otherwise.
::testing::AssertionResult Same(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
  for (size_t i = 0; i < a.size(); i++)
    if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0)
      return ::testing::AssertionFailure() << "entry " << i << " of " << a.size() << ": " << a[i] << " and " << b[i];
  return ::testing::AssertionSuccess();
}


// -2 restricted log likelihood of oats without its constant, written densely:
// V = blockVar Z Z' + residual I, r = y - X beta over the six columns that are
// not aliased (the last Variety and nitro levels are), REML term log|X'V^-1 X|.
double DenseOatsObjective(double blockVar, double residual, const std::vector<double>& beta8) {
  auto rows = OatsRows();
  const size_t n = rows.size() - 1;
  const char* varieties[] = {"Golden Rain", "Marvellous"};
  const char* nitros[] = {"0", "0.2", "0.4"};
  std::vector<std::vector<double>> X(n, std::vector<double>(6, 0.0));
  std::vector<double> y(n), r(n);
  // Nonaliased columns of the fit's coding: intercept, two varieties, three nitro levels.
  const int columnOf[6] = {0, 1, 2, 4, 5, 6};
  for (size_t i = 0; i < n; i++) {
    const auto& row = rows[i + 1];
    X[i][0] = 1;
    for (int v = 0; v < 2; v++) X[i][1 + v] = row[1] == varieties[v];
    for (int k = 0; k < 3; k++) X[i][3 + k] = row[2] == nitros[k];
    y[i] = std::stod(row[3]);
    r[i] = y[i];
    for (int j = 0; j < 6; j++) r[i] -= X[i][j] * beta8[(size_t)columnOf[j]];
  }
  std::vector<double> L(n * n, 0.0);
  for (size_t i = 0; i < n; i++)
    for (size_t j = 0; j < n; j++) L[i * n + j] = (rows[i + 1][0] == rows[j + 1][0] ? blockVar : 0) + (i == j ? residual : 0);
  double logDet = 0;
  for (size_t k = 0; k < n; k++) {  // Cholesky in place, lower triangle
    for (size_t j = 0; j < k; j++) L[k * n + k] -= L[k * n + j] * L[k * n + j];
    L[k * n + k] = std::sqrt(L[k * n + k]);
    logDet += 2 * std::log(L[k * n + k]);
    for (size_t i = k + 1; i < n; i++) {
      for (size_t j = 0; j < k; j++) L[i * n + k] -= L[i * n + j] * L[k * n + j];
      L[i * n + k] /= L[k * n + k];
    }
  }
  auto whiten = [&](std::vector<double> v) {
    for (size_t i = 0; i < n; i++) {
      for (size_t j = 0; j < i; j++) v[i] -= L[i * n + j] * v[j];
      v[i] /= L[i * n + i];
    }
    return v;
  };
  const auto wr = whiten(r);
  double quad = 0;
  for (double v : wr) quad += v * v;
  std::vector<std::vector<double>> WX;
  for (int j = 0; j < 6; j++) {
    std::vector<double> col(n);
    for (size_t i = 0; i < n; i++) col[i] = X[i][j];
    WX.push_back(whiten(col));
  }
  double A[6][6];
  for (int a = 0; a < 6; a++)
    for (int b = 0; b < 6; b++) {
      A[a][b] = 0;
      for (size_t i = 0; i < n; i++) A[a][b] += WX[a][i] * WX[b][i];
    }
  double term = 0;
  for (int k = 0; k < 6; k++) {
    for (int j = 0; j < k; j++) A[k][k] -= A[k][j] * A[k][j];
    A[k][k] = std::sqrt(A[k][k]);
    term += 2 * std::log(A[k][k]);
    for (int i = k + 1; i < 6; i++) {
      for (int j = 0; j < k; j++) A[i][k] -= A[i][j] * A[k][j];
      A[i][k] /= A[k][k];
    }
  }
  return logDet + quad + term;
}

}  // namespace

// Each block refitted: the fixed effects, the covariance parameters and the
// root MSE are those of the REML optimum of oats without that block.
TEST(Refits, EveryLevelEqualsTheFitWithoutIt) {
  ASSERT_EQ(runProcedure("oats.csv", std::string(kOatsModel) + "influence(effect=Block iter=50 est); random Block;"),
            0);
  const auto* t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 6u);
  std::vector<std::vector<double>> parm, covp;
  for (int j = 1; j <= 8; j++) parm.push_back(column(t, "Parm" + std::to_string(j)));
  for (int j = 1; j <= 2; j++) covp.push_back(column(t, "CovP" + std::to_string(j)));
  const auto rmse = column(t, "RMSE"), nobs = column(t, "Nobs"), iter = column(t, "Iter"), rld = column(t, "RLD");
  const auto notes = textColumn(t, "Notes");
  const auto fullTheta = Column("CovParms", "Estimate");
  const double fullObjective = DenseOatsObjective(fullTheta[0], fullTheta[1], Column("SolutionF", "Estimate"));
  // Parm columns of the six columns that are not aliased; the others are 0.
  const int columnOf[6] = {0, 1, 2, 4, 5, 6};
  for (size_t b = 0; b < 6; b++) {
    SCOPED_TRACE(kBlocks[b]);
    EXPECT_EQ(nobs[b], 12);
    EXPECT_GE(iter[b], 1);
    EXPECT_LE(iter[b], 50);
    EXPECT_EQ(notes[b].find_first_not_of(' '), std::string::npos) << notes[b];
    // Refits are measured on the full-data criterion, which the full fit maximizes.
    EXPECT_GE(rld[b], -1e-8);
    const RemlOptimum opt = denseRemlOptimum(OatsModel(kBlocks[b]), {covp[0][b], covp[1][b]});
    ASSERT_LT(opt.lastStep, 1e-12);
    // The distance: the full-data criterion at the refit's estimates less
    // its value at the fit's, both formed densely here.
    std::vector<double> refitBeta(8);
    for (size_t j = 0; j < 8; j++) refitBeta[j] = parm[j][b];
    const double ld = DenseOatsObjective(covp[0][b], covp[1][b], refitBeta) - fullObjective;
    EXPECT_TRUE(closeRel(rld[b], ld, 1e-7)) << rld[b] << " vs " << ld;
    std::vector<double> beta(8, 0.0);
    for (size_t j = 0; j < 6; j++) beta[(size_t)columnOf[j]] = opt.beta[j];
    for (size_t j = 0; j < 8; j++)
      EXPECT_TRUE(closeRel(parm[j][b], beta[j], 1e-9)) << "Parm" << j + 1 << " " << parm[j][b] << " vs " << beta[j];
    for (size_t j = 0; j < 2; j++)
      EXPECT_TRUE(closeRel(covp[j][b], opt.theta[j], 1e-9)) << "CovP" << j + 1 << " " << covp[j][b] << " vs " << opt.theta[j];
    EXPECT_TRUE(closeRel(rmse[b], std::sqrt(opt.theta[1]), 1e-9));
  }
}

// After the analysis the fit is as it was: estimates, covariances, equations,
// G, cross-product records, counts, flags and the loader's bytes.
TEST(Refits, TheFitStateIsRestored) {
  for (const char* options : {"influence(effect=Block iter=20 est)", "influence(iter=3 select=1 2 40)", "influence(size=2 keep=3 iter=5 select=1 2 3 14 25 36)"}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(RunWatched("oats.csv", std::string(kOatsModel) + options + "; random Block;"), 0);
    ASSERT_FALSE(gBefore.empty());
    EXPECT_TRUE(Same(gBefore, gAfter));
    // The same under Kenward-Roger degrees of freedom.
    ASSERT_EQ(RunWatched("oats.csv", std::string(kOatsModel) + "ddfm=kr " + options + "; random Block;"), 0);
    ASSERT_FALSE(gBefore.empty());
    EXPECT_TRUE(Same(gBefore, gAfter));
    ASSERT_NE(currentDocument().findTable("Influence"), nullptr);
  }
  // Subject by subject: the records of every subject come back.
  for (const char* options : {"influence(effect=Subject iter=5)", "influence(iter=3 select=1 12 180)"}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(RunWatched("sleepstudy.csv", std::string("class Subject; model Reaction = Days / ") + options +
                                               "; random intercept Days / subject=Subject type=un;"),
              0);
    ASSERT_FALSE(gBefore.empty());
    EXPECT_TRUE(Same(gBefore, gAfter));
  }
}

// Every table but the Influence table is the same with and without the refits.
TEST(Refits, OtherTablesUnchanged) {
  ASSERT_EQ(runProcedure("oats.csv", std::string(kOatsModel) + "; random Block;"), 0);
  std::vector<qor::host::OutputTable> plain = currentDocument().tables;
  ASSERT_EQ(runProcedure("oats.csv", std::string(kOatsModel) + "influence(effect=Block iter=10); random Block;"), 0);
  std::vector<qor::host::OutputTable> withRefits;
  for (const auto& t : currentDocument().tables)
    if (t.name != "Influence") withRefits.push_back(t);
  ASSERT_EQ(plain.size(), withRefits.size());
  for (size_t k = 0; k < plain.size(); k++) EXPECT_TRUE(plain[k] == withRefits[k]) << plain[k].name;
  // Subject by subject, with the plots of the refits.
  const std::string sleep = "class Subject; model Reaction = Days / solution%s; "
                            "random intercept Days / subject=Subject type=un;";
  char statements[300];
  std::snprintf(statements, sizeof statements, sleep.c_str(), "");
  ASSERT_EQ(runProcedure("sleepstudy.csv", statements), 0);
  plain = currentDocument().tables;
  std::snprintf(statements, sizeof statements, sleep.c_str(), " influence(effect=Subject iter=5)");
  ASSERT_EQ(runProcedure("sleepstudy.csv", statements, "plots(only)=influencestatpanel"), 0);
  withRefits.clear();
  for (const auto& t : currentDocument().tables)
    if (t.name != "Influence") withRefits.push_back(t);
  ASSERT_EQ(plain.size(), withRefits.size());
  for (size_t k = 0; k < plain.size(); k++) EXPECT_TRUE(plain[k] == withRefits[k]) << plain[k].name;
}

// The G, V and R tables come from the final pass of the fit alone. A refit's
// own final pass once wrote them again into the open Influence table, and
// the step failed at its next row. The Influence table equals that of the
// step without the matrix tables, and every other table is written once.
TEST(Refits, MatrixTablesOfTheFitOnly) {
  const struct {
    const char* set;
    const char* plain;   // %s: the RANDOM options
    const char* tables;  // the options that print matrices, %s in plain
    const char* repeatedTables;
  } cases[] = {
      {"sleepstudy.csv",
       "class Subject; model Reaction = Days / influence(effect=Subject iter=2); "
       "random intercept Days / subject=Subject type=un%s;",
       " g gcorr v vcorr", ""},
      {"orthodont.csv",
       "class Subject; model distance = age / influence(iter=2); random intercept / subject=Subject%s; "
       "repeated / subject=Subject type=ar(1)%s;",
       " g v", " r rcorr"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.plain);
    char statements[400];
    std::snprintf(statements, sizeof statements, k.plain, "", "");
    ASSERT_EQ(runProcedure(k.set, statements), 0);
    const qor::host::OutputTable* t = currentDocument().findTable("Influence");
    ASSERT_NE(t, nullptr);
    const qor::host::OutputTable plain = *t;
    std::snprintf(statements, sizeof statements, k.plain, k.tables, k.repeatedTables);
    ASSERT_EQ(runProcedure(k.set, statements), 0);
    t = currentDocument().findTable("Influence");
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(plain == *t);
    std::map<std::string, int> count;
    for (const auto& table : currentDocument().tables) count[table.name]++;
    for (const auto& [name, n] : count) EXPECT_EQ(n, 1) << name;
    EXPECT_EQ(count["G"], 1);
    EXPECT_EQ(count["V"], 1);
  }
}

// Every table but the Influence table, and every row of OUTP= and OUTPM=, is
// the same byte for byte with and without the analysis, with the parameters
// held or refitted, by subject or by observation.
TEST(Refits, PredictionsAndTablesUnchanged) {
  const std::string own = ::testing::TempDir() + "influence_" + std::to_string(getpid());
  const std::string p = own + "_outp.csv", pm = own + "_outpm.csv";
  auto step = [&](const std::string& influence, std::string* outp, std::string* outpm) {
    const std::string statements = "class Subject; model Reaction = Days / solution outp='" + p + "' outpm='" + pm +
                                   "' " + influence + "; random intercept Days / subject=Subject type=un;";
    std::remove(p.c_str());
    std::remove(pm.c_str());
    EXPECT_EQ(runProcedure("sleepstudy.csv", statements), 0) << influence;
    std::vector<qor::host::OutputTable> tables;
    for (const auto& t : currentDocument().tables)
      if (t.name != "Influence") tables.push_back(t);
    for (auto [path, text] : {std::pair<const std::string*, std::string*>{&p, outp}, {&pm, outpm}}) {
      std::ifstream in(*path, std::ios::binary);
      text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return tables;
  };
  std::string plainP, plainPm;
  const auto plain = step("", &plainP, &plainPm);
  ASSERT_GT(plainP.size(), 1000u);
  ASSERT_GT(plainPm.size(), 1000u);
  for (const char* options : {"influence", "influence(effect=Subject)", "influence(effect=Subject iter=5)",
                              "influence(iter=3 select=1 12 180)"}) {
    SCOPED_TRACE(options);
    std::string outp, outpm;
    const auto tables = step(options, &outp, &outpm);
    ASSERT_NE(currentDocument().findTable("Influence"), nullptr);
    EXPECT_TRUE(outp == plainP);
    EXPECT_TRUE(outpm == plainPm);
    ASSERT_EQ(tables.size(), plain.size());
    for (size_t k = 0; k < plain.size(); k++) EXPECT_TRUE(plain[k] == tables[k]) << plain[k].name;
  }
}

// The text of a note of catalog 337, trailing blanks dropped.
static std::string NoteText(int32_t number) {
  std::string text;
  qortest::runInStep([&] {
    char buffer[101] = {0};
    const int64_t n = xpmstr(buffer, 100, 337, number);
    text.assign(buffer, n > 0 ? (size_t)n : 0);
  });
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

static bool AllMissing(const qor::host::OutputTable* t, size_t row, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (!std::isnan(column(t, n)[row])) return false;
  return true;
}

// Refits that lose rank or use every iteration.
TEST(Refits, StatusesAndNotes) {
  // A variety grown in one block only: deleting that block loses a column
  // (status 2), with the parameters refitted or held.
  auto rows = OatsRows();
  std::string text = "Block,Variety,nitro,yield\n";
  for (size_t r = 1; r < rows.size(); r++) {
    const std::string variety = rows[r][0] == "I" && rows[r][2] == "0" ? "Extra" : rows[r][1];
    text += rows[r][0] + "," + variety + "," + rows[r][2] + "," + rows[r][3] + "\n";
  }
  const std::string extra = writeCsv("oats_extra.csv", text);
  for (const char* options : {"influence(effect=Block iter=20)", "influence(effect=Block)"}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(runProcedure(extra, std::string(kOatsModel) + options + "; random Block;"), 0);
    const auto* t = currentDocument().findTable("Influence");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 6u);
    const auto notes = textColumn(t, "Notes");
    EXPECT_EQ(notes[0].find(NoteText(991)), 0u) << notes[0];
    EXPECT_EQ(column(t, "Nobs")[0], 12);
    EXPECT_TRUE(AllMissing(t, 0, {"CookD", "PRESS", "MDFFITS", "CovRatio", "CovTrace"}));
    for (size_t b = 1; b < 6; b++) {
      EXPECT_EQ(notes[b].find_first_not_of(' '), std::string::npos) << notes[b];
      EXPECT_FALSE(std::isnan(column(t, "CookD")[b]) || std::isnan(column(t, "PRESS")[b]));
    }
  }

  // One iteration allowed: every refit uses it (not the note of a refit that
  // stopped early) and keeps its fixed-effect statistics.
  ASSERT_EQ(runProcedure("oats.csv", std::string(kOatsModel) + "influence(effect=Block iter=1 est); random Block;"), 0);
  const auto* t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  const auto iter = column(t, "Iter"), parm = column(t, "Parm1"), rmse = column(t, "RMSE");
  const auto notes = textColumn(t, "Notes");
  for (size_t b = 0; b < 6; b++) {
    EXPECT_EQ(iter[b], 1);
    EXPECT_FALSE(std::isnan(parm[b]) || std::isnan(rmse[b]));
    EXPECT_EQ(notes[b].find("Refit did not converge"), std::string::npos) << notes[b];
  }
}

// A refit that deletes nothing (status 1), one that stops without converging
// (100), and one that uses its only iteration and ends with a variance
// component on its bound (10, then 9: the rank of the asymptotic covariance
// changed).
TEST(Refits, StatusesOfRefitsThatCannotDeleteOrConverge) {
  // Record 3 keeps its place in the AR(1) structure with its response missing.
  ASSERT_EQ(runProcedure("orthodont_missing.csv",
                         "class Subject Sex visit; model distance = age Sex / influence(iter=5 select=2 3 4); "
                         "repeated visit / subject=Subject type=ar(1);"),
            0);
  const auto* t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 3u);
  auto notes = textColumn(t, "Notes");
  EXPECT_EQ(notes[1].find(NoteText(1003)), 0u) << notes[1];
  EXPECT_EQ(column(t, "Iter")[1], 0);
  EXPECT_TRUE(AllMissing(t, 1, {"Observed", "Residual", "Leverage", "PRESSres", "Student", "RStudent", "CookD", "DFFITS",
                                "CovRatio", "CookDCP", "CovRatioCP", "RLD"}));
  // RMSE alone: that of the fit, which deleted nothing.
  const auto covParms = Column("CovParms", "Estimate");
  EXPECT_TRUE(closeRel(column(t, "RMSE")[1], std::sqrt(covParms.back()), 1e-12));
  for (size_t r : {0u, 2u}) {
    EXPECT_EQ(notes[r].find_first_not_of(' '), std::string::npos) << notes[r];
    EXPECT_FALSE(std::isnan(column(t, "CookD")[r]));
  }

  // A criterion no refit can reach: every refit stops early, without statistics.
  ASSERT_EQ(runProcedure("sleepstudy.csv",
                         "class Subject; model Reaction = Days / influence(effect=Subject iter=100 est); "
                         "random intercept Days / subject=Subject type=un;",
                         "convh=1e-25"),
            0);
  t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 18u);
  notes = textColumn(t, "Notes");
  for (size_t r = 0; r < 18; r++) {
    SCOPED_TRACE(r + 1);
    EXPECT_EQ(notes[r].find(NoteText(1004)), 0u) << notes[r];
    EXPECT_LT(column(t, "Iter")[r], 100);
    EXPECT_EQ(column(t, "Nobs")[r], 10);
    EXPECT_TRUE(AllMissing(t, r, {"PRESS", "CookD", "MDFFITS", "CovRatio", "CovTrace", "CookDCP", "MDFFITSCP",
                                  "CovRatioCP", "CovTraceCP", "RMSE", "RLD", "Parm1", "Parm2", "CovP1", "CovP4"}));
  }

  // Group A alone carries the between-group variance: one iteration without
  // it takes that variance to its bound of 0, and the refit is the least
  // squares fit of the other groups.
  const double x[4] = {0, 1, 2, 3};
  const double y[5][4] = {{30.189, 33.000, 29.137, 33.485}, {9.482, 9.977, 14.799, 11.815},
                          {10.214, 12.259, 13.554, 11.738}, {10.976, 8.353, 10.066, 10.424},
                          {7.435, 7.583, 7.846, 11.123}};
  std::string text = "g,x,y\n";
  for (int g = 0; g < 5; g++)
    for (int k = 0; k < 4; k++) text += std::string(1, (char)('A' + g)) + "," + std::to_string(x[k]) + "," + std::to_string(y[g][k]) + "\n";
  ASSERT_EQ(runProcedure(writeCsv("bound_groups.csv", text),
                         "class g; model y = x / influence(effect=g iter=1 est); random g;"),
            0);
  t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 5u);
  notes = textColumn(t, "Notes");
  EXPECT_EQ(notes[0].find(NoteText(1002)), 0u) << notes[0];
  EXPECT_EQ(column(t, "Iter")[0], 1);
  EXPECT_TRUE(AllMissing(t, 0, {"CookDCP", "MDFFITSCP", "CovRatioCP", "CovTraceCP", "CovP1", "CovP2"}));
  // Least squares over groups B to E, x the same in each.
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int g = 1; g < 5; g++)
    for (int k = 0; k < 4; k++) sx += x[k], sy += y[g][k], sxx += x[k] * x[k], sxy += x[k] * y[g][k];
  const double n = 16, slope = (sxy - sx * sy / n) / (sxx - sx * sx / n), intercept = (sy - slope * sx) / n;
  double press = 0;
  for (int k = 0; k < 4; k++) press += std::pow(y[0][k] - intercept - slope * x[k], 2);
  EXPECT_TRUE(closeRel(column(t, "Parm1")[0], intercept, 1e-9)) << column(t, "Parm1")[0] << " vs " << intercept;
  EXPECT_TRUE(closeRel(column(t, "Parm2")[0], slope, 1e-9)) << column(t, "Parm2")[0] << " vs " << slope;
  EXPECT_TRUE(closeRel(column(t, "PRESS")[0], press, 1e-9)) << column(t, "PRESS")[0] << " vs " << press;
  EXPECT_FALSE(std::isnan(column(t, "CookD")[0]) || std::isnan(column(t, "RLD")[0]));
  // The other groups use their one iteration too (status 10): no note, every statistic.
  for (size_t r = 1; r < 5; r++) {
    EXPECT_EQ(notes[r].find_first_not_of(' '), std::string::npos) << notes[r];
    EXPECT_EQ(column(t, "Iter")[r], 1);
    EXPECT_FALSE(std::isnan(column(t, "CovRatioCP")[r]) || std::isnan(column(t, "CovP1")[r]));
  }
}

// sleepstudy, random intercept and Days (TYPE=UN), each subject refitted:
// every refit ends at the REML optimum of the data without the subject, and
// matches the refits of the independent package. The refits stop at the fit's
// own criterion, set tight here as the reference's optimizer was (the full
// fit's covb enters CookD, CovRatio and CovTrace). UN(2,1) is compared on the
// scale of a correlation and CovTrace on that of the trace.
TEST(Refits, SleepstudySubjectsMatchTheReference) {
  const std::string model = "class Subject; model Reaction = Days / solution influence(effect=Subject iter=100 est); "
                            "random intercept Days / subject=Subject type=un;";
  ASSERT_EQ(runProcedure("sleepstudy.csv", model, "convh=3e-12"), 0);
  const qor::host::OutputTable* t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  auto ref = referenceColumns("sleepstudy_refit_subject.csv");
  const auto subjects = referenceText("sleepstudy_refit_subject.csv")["Subject"];
  ASSERT_EQ(t->rows.size(), ref["Parm1"].size());
  for (const char* name : {"Parm1", "Parm2", "CookD", "RMSE", "CovP1", "CovP2", "CovP3", "CovP4", "CovRatio",
                           "CovTrace"}) {
    const auto got = column(t, name);
    ASSERT_EQ(got.size(), ref[name].size()) << name;
    for (size_t r = 0; r < got.size(); r++) {
      const double want = ref[name][r];
      double scale = std::fabs(want);
      if (std::string(name) == "CovP2") scale = std::sqrt(ref["CovP1"][r] * ref["CovP3"][r]);
      if (std::string(name) == "CovTrace") scale = 2;
      EXPECT_LE(std::fabs(got[r] - want), 1e-5 * scale) << name << " subject " << subjects[r] << ": " << got[r]
                                                         << " vs " << want;
    }
  }
  // The distance to the full fit is never negative, and every refit converged.
  const auto rld = column(t, "RLD"), iter = column(t, "Iter");
  const auto notes = textColumn(t, "Notes");
  for (size_t r = 0; r < rld.size(); r++) {
    EXPECT_GE(rld[r], -1e-8) << subjects[r];
    EXPECT_LT(iter[r], 100) << subjects[r];
    EXPECT_EQ(notes[r].find_first_not_of(' '), std::string::npos) << notes[r];
  }
  // The optimum without each subject, from the refit's own end point.
  std::vector<std::vector<double>> covp, parm;
  for (int j = 1; j <= 4; j++) covp.push_back(column(t, "CovP" + std::to_string(j)));
  for (int j = 1; j <= 2; j++) parm.push_back(column(t, "Parm" + std::to_string(j)));
  for (size_t r = 0; r < subjects.size(); r++) {
    SCOPED_TRACE(subjects[r]);
    const RemlOptimum opt =
        denseRemlOptimum(SleepstudyModel(subjects[r]), {covp[0][r], covp[1][r], covp[2][r], covp[3][r]});
    ASSERT_LT(opt.lastStep, 1e-12);
    for (size_t j = 0; j < 4; j++) {
      const double scale = j == 1 ? std::sqrt(opt.theta[0] * opt.theta[2]) : opt.theta[j];
      EXPECT_LE(std::fabs(covp[j][r] - opt.theta[j]), 1e-9 * scale) << "CovP" << j + 1 << " " << covp[j][r] << " vs "
                                                                     << opt.theta[j];
    }
    for (size_t j = 0; j < 2; j++)
      EXPECT_TRUE(closeRel(parm[j][r], opt.beta[j], 1e-10)) << "Parm" << j + 1 << " " << parm[j][r] << " vs "
                                                            << opt.beta[j];
  }
  // Under the default criterion too, which stops the optimizer about 1e-4
  // short of the optimum: the subjects whose refits stopped farthest.
  ASSERT_EQ(runProcedure("sleepstudy.csv", model), 0);
  t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  for (int j = 1; j <= 4; j++) covp[(size_t)j - 1] = column(t, "CovP" + std::to_string(j));
  for (size_t r = 0; r < subjects.size(); r++) {
    if (subjects[r] != "332" && subjects[r] != "334" && subjects[r] != "372") continue;
    SCOPED_TRACE(subjects[r] + " at the default criterion");
    const RemlOptimum opt =
        denseRemlOptimum(SleepstudyModel(subjects[r]), {covp[0][r], covp[1][r], covp[2][r], covp[3][r]});
    ASSERT_LT(opt.lastStep, 1e-12);
    for (size_t j = 0; j < 4; j++) {
      const double scale = j == 1 ? std::sqrt(opt.theta[0] * opt.theta[2]) : opt.theta[j];
      EXPECT_LE(std::fabs(covp[j][r] - opt.theta[j]), 1e-9 * scale) << "CovP" << j + 1 << " " << covp[j][r] << " vs "
                                                                     << opt.theta[j];
    }
  }
}

// The driver's notes and refusals with the procedure's fit: more than 1000
// tuples to refit (note 931 with the tuple size and their number), the
// empirical covariance of the fixed effects, which the update formulas do not
// serve; sparse mixed model equations are served.
TEST(InfluenceDriver, NotesAndRefusals) {
  // Eight groups of six: 48 records, 1128 pairs, each refitted once.
  std::string text = "g,x,y\n";
  for (int g = 0; g < 8; g++)
    for (int k = 0; k < 6; k++)
      text += std::to_string(g) + "," + std::to_string(k) + "," + std::to_string(3 + 0.5 * k + std::sin(7.0 * g) + std::cos(3.1 * g * k)) + "\n";
  ASSERT_EQ(runProcedure(writeCsv("pairs_to_refit.csv", text),
                         "class g; model y = x / influence(size=2 keep=2 iter=1); random g;"),
            0);
  const auto* note = qortest::findMessage(337, 931);
  ASSERT_NE(note, nullptr);
  ASSERT_GE(note->args.size(), 2u);
  EXPECT_EQ(note->args[0], "2");
  EXPECT_EQ(note->args[1], "1128");
  EXPECT_EQ(qortest::findMessage(337, 930), nullptr);
  ASSERT_NE(currentDocument().findTable("Influence"), nullptr);
  EXPECT_EQ(currentDocument().findTable("Influence")->rows.size(), 2u);

  ASSERT_EQ(runProcedure("sleepstudy.csv",
                         "class Subject; model Reaction = Days / influence(effect=Subject); "
                         "random intercept / subject=Subject;",
                         "empirical"),
            1012);  // each refusal is an ERROR: the step goes on and fails
  EXPECT_NE(qortest::findMessage(337, 939), nullptr);
  EXPECT_EQ(currentDocument().findTable("Influence"), nullptr);
  EXPECT_NE(currentDocument().findTable("CovParms"), nullptr);

  // Sparse equations are no refusal (sparse_equations_test holds their analysis).
  ASSERT_EQ(runProcedure("oats.csv", std::string(kOatsModel) + "influence(effect=Block iter=5); random Block;",
                         "sparse"),
            0);
  EXPECT_EQ(qortest::findMessage(337, 941), nullptr);
  ASSERT_NE(currentDocument().findTable("Influence"), nullptr);
  EXPECT_EQ(currentDocument().findTable("Influence")->rows.size(), 6u);
}

// Single observations refitted: the deleted-data prediction and the
// covariance parameters are those of the REML optimum without that record;
// Student and Leverage are those of the analysis with the parameters held.
TEST(Refits, ObservationsEqualTheFitWithoutThem) {
  ASSERT_EQ(runProcedure("oats.csv", std::string(kOatsModel) + "influence; random Block;"), 0);
  const auto heldStudent = Column("Influence", "Student"), heldLeverage = Column("Influence", "Leverage");
  ASSERT_EQ(runProcedure("oats.csv", std::string(kOatsModel) + "influence(iter=50 est); random Block;"), 0);
  const auto* t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 72u);
  const auto student = column(t, "Student"), leverage = column(t, "Leverage"), pressRes = column(t, "PRESSres");
  const auto covp1 = column(t, "CovP1"), covp2 = column(t, "CovP2"), observed = column(t, "Observed");
  for (size_t i = 0; i < 72; i++) {
    EXPECT_EQ(student[i], heldStudent[i]);
    EXPECT_EQ(leverage[i], heldLeverage[i]);
  }
  for (size_t i : {0u, 39u}) {
    SCOPED_TRACE(i + 1);
    const LinearCovModel m = OatsModel("", i);
    const RemlOptimum opt = denseRemlOptimum(m, {covp1[i], covp2[i]});
    ASSERT_LT(opt.lastStep, 1e-12);
    EXPECT_TRUE(closeRel(covp1[i], opt.theta[0], 1e-9)) << covp1[i] << " vs " << opt.theta[0];
    EXPECT_TRUE(closeRel(covp2[i], opt.theta[1], 1e-9)) << covp2[i] << " vs " << opt.theta[1];
    // x of the record in the columns of the model.
    const std::vector<double> x = OatsModel("").X[i];
    double predicted = 0;
    for (size_t j = 0; j < 6; j++) predicted += x[j] * opt.beta[j];
    EXPECT_TRUE(closeRel(pressRes[i], observed[i] - predicted, 1e-9)) << pressRes[i] << " vs " << observed[i] - predicted;
  }
}

}  // namespace norva_influence_refit_test
