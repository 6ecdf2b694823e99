// The stages after the fit on contexts filled in the test: the solution of
// the mixed model equations, the Kenward-Roger terms and the inference record
// built from the context, the ranks of the degrees-of-freedom set-up and the
// summary tables, read back from the document model.
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "dense_mixed.h"
#include "driver/nrv_stages.h"
#include "inf_json.h"
#include "inference/nrv_ddf_effects.h"
#include "inference/nrv_inference.h"
#include "output/document.h"
#include "tables/nrv_table_helpers.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/hk_handle.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor_test.h"
#include "state/nrv_context.h"

namespace norva_inf_fit_stages_test {

using namespace inftest;
using qor::host::currentDocument;
using qor::host::OutputTable;

extern "C" void nrvFitSummaryTables(NrvContext* ctx);

namespace {

// A step with a work pool, the output manager and a cleared context.
struct Step {
  std::unique_ptr<NrvContext> c{new NrvContext};
  NrvTableRec rec;
  int64_t run(const std::function<void(NrvContext&)>& body) {
    std::memset(c.get(), 0, sizeof(NrvContext));
    qortest::clearLog();
    currentDocument().clear();
    return qortest::runInStep([&] {
      std::memset(&rec, 0, sizeof rec);
      ASSERT_EQ(xobinit(&rec, 0), 0);
      nrvtvep(&rec);
      static const uint32_t options[4] = {1, 0, 0, 0};
      c->workPool = hkPoolCreate(Exported_HKHandle, options, 0, nullptr);
      c->tableRec = &rec;
      c->singularTol = 1e-12;
      c->residVarMin = 1.110223024625157e-12;
      c->singcholTol = 1e-10;
      body(*c);
      c->workPool->ops->destroy(c->workPool);
    });
  }
};

double rel(double a, double b) { return std::fabs(a - b) / std::fabs(b); }

// One-way random model: 2 groups of 3, V = s2g ZZ' + s2 I.
struct OneWay {
  Mat X{1, 1, 1, 1, 1, 1}, Z{1, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1}, y{3.1, 2.4, 4.0, 6.2, 5.1, 5.9};
  double s2g = 1.7, s2 = 0.6;
  // Packed bordered [X Z y]'R^-1[X Z y] + G^-1 on the Z block.
  Mat bordered() const {
    int n = 6;
    Mat W((size_t)n * 4);
    for (int i = 0; i < n; ++i) {
      W[i * 4] = X[i];
      W[i * 4 + 1] = Z[i * 2];
      W[i * 4 + 2] = Z[i * 2 + 1];
      W[i * 4 + 3] = y[i];
    }
    Mat A = matMul(transpose(W, n, 4), W, 4, n, 4);
    for (double& a : A) a /= s2;
    A[1 * 4 + 1] += 1 / s2g;
    A[2 * 4 + 2] += 1 / s2g;
    return pack(A, 4);
  }
};

}  // namespace

TEST(Mmeq, SweepGivesTheGlsEstimateThePredictionsAndTheirCovariance) {
  OneWay m;
  Mat A = m.bordered();
  Step s;
  ASSERT_EQ(s.run([&](NrvContext& c) {
    c.fullMmeAvailable = 1;
    c.fitForm = 1;
    c.nFixedColumns = 1;
    c.nColsZ = 2;
    c.nColsMme = 3;
    c.sparseOrder = 4;
    c.fixedCovSize = 1;
    c.residualMethod = 1;
    c.residualVariance = m.s2;
    c.mmeInverse = A.data();
    c.mmeInverseLen = (int64_t)A.size();
    c.solutionCov = A.data();
    EXPECT_EQ(nrvmmeq(&c), 0);
  }), 0);
  // Dense: V, the GLS estimate, the predictions G Z'V^-1 (y - X b).
  int n = 6;
  Mat V((size_t)n * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      V[i * n + j] = m.s2g * (m.Z[i * 2] * m.Z[j * 2] + m.Z[i * 2 + 1] * m.Z[j * 2 + 1]) + (i == j ? m.s2 : 0);
  Mat Vi = inverse(V, n);
  Mat XtVi = matMul(transpose(m.X, n, 1), Vi, 1, n, n);
  double C = 1 / matMul(XtVi, m.X, 1, n, 1)[0];
  double b = C * matMul(XtVi, m.y, 1, n, 1)[0];
  Mat r = m.y;
  for (double& v : r) v -= b;
  Mat u = matMul(matMul(transpose(m.Z, n, 2), Vi, 2, n, n), r, 2, n, 1);
  EXPECT_NEAR(A[0], C, 1e-12);
  EXPECT_NEAR(A[6], b, 1e-12);  // border row: (3, 0), (3, 1), (3, 2)
  EXPECT_NEAR(A[7], m.s2g * u[0], 1e-12);
  EXPECT_NEAR(A[8], m.s2g * u[1], 1e-12);
}

// A residual variance that is not a number leaves nothing a number: the
// equations' storage and every statistic built on it are missing.
TEST(Mmeq, MissingResidualVarianceMakesTheSolutionMissing) {
  OneWay m;
  Mat A = m.bordered();
  Mat beta{4.0};
  LInferenceRec lin;
  Step s;
  ASSERT_EQ(s.run([&](NrvContext& c) {
    c.nFixedColumns = 1;
    c.nColsMme = 3;
    c.fixedCovSize = 1;
    c.residualMethod = 2;
    c.residualVariance = qorMissing();
    c.mmeInverse = A.data();
    c.mmeInverseLen = (int64_t)A.size();
    c.solutionCov = A.data();
    c.fixedSolution = beta.data();
    EXPECT_EQ(nrvmmeq(&c), 0);
    nrvlini(&c, &lin);
    double eo[1], vo[1];
    lin.estimateOut = eo;
    lin.varianceOut = vo;
    lin.denDf = 4;
    lin.tTest = 1;
    nrvlife(&lin, 0);
  }), 0);
  for (double a : A) EXPECT_TRUE(std::isnan(a));
  EXPECT_TRUE(std::isnan(lin.stdErr));
  EXPECT_TRUE(std::isnan(lin.probStat));
}

// Kenward-Roger through the context: the adjusted covariance, the record
// that nrvlini builds and the tests on it equal pbkrtest.
TEST(KenwardRogerStage, ContextRecordAndTestEqualPbkrtest) {
  Json ref = readJson(referencePath("kr_unbalanced.json"))["models"].find("model", "machines_u");
  Json asy = readJson(referencePath("asycov.json"))["models"].find("model", "machines_u");
  const Json& e = asy["estimates"];
  DenseMixed m = machinesUnbalanced({e["Worker"].number, e["Worker*Machine"].number, e["Residual"].number});
  Mat W = m.expectedInformationInverse();
  Mat C = pack(m.C, 3);
  std::vector<Mat> first, pair;
  for (int k = 0; k < 3; ++k) first.push_back(pack(m.P[k], 3));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) {
      Mat q = m.Qpair[i * 3 + j];
      if (j < i)
        for (size_t x = 0; x < q.size(); ++x) q[x] += m.Qpair[j * 3 + i][x];
      pair.push_back(pack(q, 3));
    }
  std::vector<double*> fp, pp;
  for (auto& f : first) fp.push_back(f.data());
  for (auto& f : pair) pp.push_back(f.data());
  NrvDfRecord kr{};
  kr.krOrder = 3;
  kr.krSize = 6;
  kr.krCount = 3;
  kr.krDerivs = fp.data();
  kr.krPairs = pp.data();
  Mat storage(64), square(9), grad(3), beta = m.beta;
  std::vector<char> status(16, '0');
  const Json& kmc = ref["krmodcomp"];
  LInferenceRec lin;
  double F = 0, df = 0, scale = 0, se = 0;
  Step s;
  ASSERT_EQ(s.run([&](NrvContext& c) {
    c.ddfMethod = 4;
    c.nFixedColumns = 3;
    c.fixedCovSize = 6;
    c.nCovParms = c.nCovParmsAll = 3;
    c.mmeInverse = C.data();
    c.solutionCov = C.data();
    c.fixedSolution = beta.data();
    c.asyCovParms = W.data();
    c.dfRecord = &kr;
    c.krStorage = storage.data();
    c.krSquareWork = square.data();
    c.krGradientWork = grad.data();
    c.sweepStatus = status.data();
    c.nColsMmeY = 16;
    c.nstar = m.n - 3;
    EXPECT_EQ(nrvmmeq(&c), 0);
    nrvlini(&c, &lin);
    Mat L = kmc["L"].numbers(), eo(2), vo(3), sw(4);
    lin.lMatrix = L.data();
    lin.rowCount = 2;
    lin.numDf = 2;
    lin.estimateOut = eo.data();
    lin.varianceOut = vo.data();
    lin.sweepWork = sw.data();
    nrvlif(&lin);
    F = lin.statValue, df = lin.denDf, scale = lin.statScale;
    Mat l1 = ref["rows"][0]["L"].numbers();
    lin.lMatrix = l1.data();
    lin.rowCount = 1;
    lin.tTest = 1;
    lin.statScale = 0;
    nrvlif(&lin);
    se = lin.stdErr;
  }), 0);
  EXPECT_EQ(lin.dfMethod, 1);
  EXPECT_EQ(lin.covParmUsed, 3);
  EXPECT_LT(rel(df, kmc["ddf"].number), 1e-5);
  EXPECT_LT(rel(F, kmc["Fstat"].number), 1e-5);
  EXPECT_LT(rel(scale, kmc["F_scaling"].number), 1e-6);
  EXPECT_LT(rel(se, ref["rows"][0]["kenward_roger"][0]["Std. Error"].number), 1e-5);
}

// Ranks: over-parameterized X (rank 3 of 4 columns), then Worker (5 new
// columns) and Worker*Machine (10 new) of machines: N - rank[X Z] = 36.
TEST(DfSetup, RanksOfTheFixedAndRandomColumns) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/machines.csv"));
  int n = (int)rows.size() - 1, cols = 4 + 6 + 18;
  Mat D((size_t)n * cols, 0.0);
  for (int r = 0; r < n; ++r) {
    int w = std::stoi(rows[r + 1][0]) - 1, mach = rows[r + 1][1][0] - 'A';
    double* row = &D[(size_t)r * cols];
    row[0] = 1;
    row[1 + mach] = 1;
    row[4 + w] = 1;
    row[10 + w * 3 + mach] = 1;
  }
  Mat xpx = pack(matMul(transpose(D, n, cols), D, cols, n, cols), cols);
  LevelizeEffect effects[3]{};
  effects[0].columnCount = 6;
  effects[1].columnCount = 18;
  LevelizeModel rm{};
  rm.effectCount = 2;
  rm.effects = effects;
  int32_t e0[] = {0}, e1[] = {1};
  NrvCovStruct cs[3]{};
  cs[0].blockSubjects = cs[1].blockSubjects = 1;
  cs[0].nEffects = cs[1].nEffects = 1;
  cs[0].effects = e0;
  cs[1].effects = e1;
  cs[2].residualSide = 1;
  int32_t residDf = 0;
  double ranks[2] = {0, 0};
  Step s;
  ASSERT_EQ(s.run([&](NrvContext& c) {
    c.htype3 = 1;
    c.fitForm = 1;
    c.nFixedColumns = 4;
    c.nColsZ = 24;
    c.nColsMme = cols;
    c.nObsUsed = n;
    c.xpxBuffer = xpx.data();
    c.randomModel = &rm;
    c.covStructs = cs;
    c.nCovStructs = 3;
    EXPECT_EQ(nrvdf(&c), 0);
    residDf = c.residDf;
    ranks[0] = c.effectRankCounts[0];
    ranks[1] = c.effectRankCounts[1];
    // The residual method counts X alone.
    c.ddfMethod = 3;
    xpx = pack(matMul(transpose(D, n, cols), D, cols, n, cols), cols);
    c.xpxBuffer = xpx.data();
    EXPECT_EQ(nrvdf(&c), 0);
    EXPECT_EQ(c.residDf, n - 3);
  }), 0);
  EXPECT_EQ(residDf, 36);
  EXPECT_EQ(ranks[0], 5.0);
  EXPECT_EQ(ranks[1], 10.0);
}

// The summary tables of the machines fit: -2 Res Log Likelihood of the
// reference, the criteria, and the null-model test with its df.
TEST(FitSummary, TablesOfTheMachinesFit) {
  Json ref = readJson(referencePath("null_criteria.json"));
  // The reference file lists models with their REML criteria.
  const Json& mach = ref["models"].find("model", "machines");
  double fit = mach["neg2loglik"].number, null = mach["null_neg2loglik"].number;
  const double c = 51 * 1.8378770664093453;
  Step s;
  ASSERT_EQ(s.run([&](NrvContext& ctx) {
    ctx.objective = fit - c;
    ctx.nstar = 51;
    ctx.numCovParmsIC = 3;
    ctx.nSubjects = 1;
    ctx.nullObjective = null;
    ctx.nullLrtAvailable = 1;
    ctx.iterate = 1;
    ctx.printIC = 1;
    nrvFitSummaryTables(&ctx);
  }), 0);
  const OutputTable* fs = currentDocument().findTable("FitStatistics");
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->rows.size(), 4u);
  EXPECT_EQ(fs->rows[0][0].text, "-2 Res Log Likelihood");
  EXPECT_NEAR(fs->rows[0][1].number, fit, 1e-6);
  EXPECT_NEAR(fs->rows[1][1].number, fit + 6, 1e-6);
  const OutputTable* lrt = currentDocument().findTable("LRT");
  ASSERT_NE(lrt, nullptr);
  EXPECT_EQ(lrt->rows[0][0].number, mach["lrt_df"].number);
  EXPECT_NEAR(lrt->rows[0][1].number, mach["lrt_chisq"].number, 1e-6);
  const OutputTable* ic = currentDocument().findTable("InfoCrit");
  ASSERT_NE(ic, nullptr);
  EXPECT_EQ(ic->columns.size(), 7u);
}

// Containment on the oats split plot, from the ranks to the df: Variety is
// contained in Block*Variety (its 10 new columns), nitro and the interaction
// in no random effect (N - rank[X Z] = 45): the references' KR DenDF.
TEST(DfSetup, ContainmentDfOfTheOatsSplitPlot) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/oats.csv"));
  std::map<std::string, int> blocks, varieties, nitros;
  for (size_t r = 1; r < rows.size(); ++r) {
    blocks.emplace(rows[r][0], (int)blocks.size());
    varieties.emplace(rows[r][1], (int)varieties.size());
    nitros.emplace(rows[r][2], (int)nitros.size());
  }
  // X: intercept, Variety (3), nitro (4), Variety*nitro (12); Z: Block (6), Block*Variety (18).
  int n = (int)rows.size() - 1, p = 20, cols = p + 6 + 18;
  Mat D((size_t)n * cols, 0.0);
  for (int r = 0; r < n; ++r) {
    int b = blocks[rows[r + 1][0]], v = varieties[rows[r + 1][1]], t = nitros[rows[r + 1][2]];
    double* row = &D[(size_t)r * cols];
    row[0] = 1;
    row[1 + v] = 1;
    row[4 + t] = 1;
    row[8 + v * 4 + t] = 1;
    row[p + b] = 1;
    row[p + 6 + b * 3 + v] = 1;
  }
  Mat xpx = pack(matMul(transpose(D, n, cols), D, cols, n, cols), cols);
  // CLASS variables: 0 Variety, 1 nitro, 2 Block.
  std::vector<std::vector<int32_t>> fixedVars{{}, {0}, {1}, {0, 1}}, randomVars{{2}, {2, 0}};
  auto effectsOf = [](std::vector<std::vector<int32_t>>& vars, std::vector<LevelizeEffect>& out) {
    out.assign(vars.size() + 1, LevelizeEffect{});
    for (size_t e = 0; e < vars.size(); ++e) {
      out[e].classCount = out[e].crossedCount = (int32_t)vars[e].size();
      out[e].classVars = out[e].crossed = vars[e].empty() ? nullptr : vars[e].data();
    }
  };
  std::vector<LevelizeEffect> fe, re;
  effectsOf(fixedVars, fe);
  effectsOf(randomVars, re);
  re[0].columnCount = 6;
  re[1].columnCount = 18;
  LevelizeModel fm{}, rm{};
  fm.effectCount = 4;
  fm.effects = fe.data();
  rm.effectCount = 2;
  rm.effects = re.data();
  int32_t e0[] = {0}, e1[] = {1};
  NrvCovStruct cs[2]{};
  for (int k = 0; k < 2; ++k) {
    cs[k].blockSubjects = 1;
    cs[k].nEffects = 1;
    cs[k].subjectEntry = cs[k].groupEntry = -1;
  }
  cs[0].effects = e0;
  cs[1].effects = e1;
  std::vector<double> ddf;
  Step s;
  ASSERT_EQ(s.run([&](NrvContext& c) {
    c.htype3 = 1;
    c.fitForm = 1;
    c.nFixedColumns = p;
    c.nColsZ = 24;
    c.nColsMme = cols;
    c.nObsUsed = n;
    c.xpxBuffer = xpx.data();
    c.randomModel = &rm;
    c.covStructs = cs;
    c.nCovStructs = 2;
    c.levelizer.model = &fm;
    EXPECT_EQ(nrvdf(&c), 0);
    EXPECT_EQ(c.residDf, 45);
    nrvEffectDdf(&c);
    ddf.assign(c.effectDenDf, c.effectDenDf + 4);
  }), 0);
  EXPECT_EQ(ddf[1], 10.0);  // Variety
  EXPECT_EQ(ddf[2], 45.0);  // nitro
  EXPECT_EQ(ddf[3], 45.0);  // Variety*nitro
}

}  // namespace norva_inf_fit_stages_test
