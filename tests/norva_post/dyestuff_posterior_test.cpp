// The sampler on the dyestuff variance components with the restricted
// likelihood in closed form (balanced one-way design) in place of the fit:
// the quartiles of the sample match the numerical-integration reference
// for the flat prior and for two inverted-gamma priors read from a DATA=
// data set; then the whole step with the fit itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "data/dataset_refs.h"
#include "driver/nrv_driver.h"
#include "output/document.h"
#include "post_fixture.h"
#include "posterior/nrv_post_run.h"
#include "qor/gcb.h"
#include "qor_test.h"

using posttest::PostFixture;

namespace {

struct Dyestuff {
  double ybar = 0, ssw = 0, ssb = 0;
  int a = 6, n = 5;
  Dyestuff() {
    auto rows = qortest::readCsvRows(qortest::sharedPath("data/dyestuff.csv"));
    std::map<std::string, std::vector<double>> groups;
    for (size_t i = 1; i < rows.size(); ++i) groups[rows[i][0]].push_back(std::stod(rows[i][1]));
    double total = 0;
    for (auto& g : groups)
      for (double y : g.second) total += y;
    ybar = total / 30;
    for (auto& g : groups) {
      double m = 0;
      for (double y : g.second) m += y / n;
      for (double y : g.second) ssw += (y - m) * (y - m);
      ssb += n * (m - ybar) * (m - ybar);
    }
  }
  // REML deviance without its (N - p) log 2 pi term.
  double deviance(double sb, double se) const {
    const double lam = se + n * sb;
    return a * ((n - 1) * std::log(se) + std::log(lam)) + std::log(30.0 / lam) + ssw / se + ssb / lam;
  }
};

const Dyestuff& dye() {
  static Dyestuff d;
  return d;
}

// The evaluation also leaves the residual variance and the swept
// fixed-effects equations on the ratio scale: the variance
// (1 + 5 sb/se)/30 of the mean over se, and the mean itself.
double dyeSwept[2];
double dyeObjective(void* vctx) {
  NrvContext* ctx = static_cast<NrvContext*>(vctx);
  if (ctx->theta[0] < 0 || ctx->theta[1] <= 0) return 1.7976931348623157e308;
  ctx->sigma2 = ctx->theta[1];
  dyeSwept[0] = (1 + 5 * ctx->theta[0] / ctx->theta[1]) / 30;
  dyeSwept[1] = dye().ybar;
  ctx->xpxV = dyeSwept;
  return dye().deviance(ctx->theta[0], ctx->theta[1]);
}

// The Hessian of the objective by central differences: the information a
// JEFFREYS evaluation reads.
int dyeDerivatives(void* vctx) {
  NrvContext* ctx = static_cast<NrvContext*>(vctx);
  const double x[2] = {ctx->theta[0], ctx->theta[1]};
  const double h[2] = {1e-4 * x[0], 1e-4 * x[1]};
  auto F = [&](double a, double b) { return dye().deviance(x[0] + a * h[0], x[1] + b * h[1]); };
  ctx->hessian[0] = (F(1, 0) - 2 * F(0, 0) + F(-1, 0)) / (h[0] * h[0]);
  ctx->hessian[1] = (F(1, 1) - F(1, -1) - F(-1, 1) + F(-1, -1)) / (4 * h[0] * h[1]);
  ctx->hessian[2] = (F(0, 1) - 2 * F(0, 0) + F(0, -1)) / (h[1] * h[1]);
  return 0;
}

// The MIVQUE0 information of the balanced one-way design (a groups of n):
// tr(PZZ'PZZ') = n^2 (a - 1), tr(PZZ') = n (a - 1), tr(P) = N - 1.
void dyeMivque(NrvPostWork*, double* M) {
  const Dyestuff& d = dye();
  M[0] = d.n * d.n * (d.a - 1.0);
  M[1] = d.n * (d.a - 1.0);
  M[2] = d.a * d.n - 1.0;
}

nlohmann::json reference() {
  std::ifstream in(qortest::sharedPath("reference/posterior/dyestuff_posterior.json"));
  return nlohmann::json::parse(in);
}

struct Drawn {
  int64_t rc = -1;
  std::vector<std::vector<double>> rows;  // covp1, covp2, beta1, logf, [logg, logratio,] sample
};

// One sampling run with the real Posterior over the closed-form objective.
Drawn sampleDyestuff(int32_t alg, bool igPrior, double nSample) {
  PostFixture f(1);
  NrvContext* ctx = f.ctx.get();
  NrvPostRun run{};
  NrvCovStruct vc{};
  vc.code = NRV_COV_VC;
  vc.nParms = 1;
  ctx->covStructs = &vc;
  ctx->nCovStructs = 1;
  ctx->residualMethod = 3;  // the residual variance an explicit parameter
  std::vector<int32_t> codes = {0, 0};
  ctx->profileScale = codes.data();
  std::vector<double> theta = {1764.05, 2451.25, 0}, theta0 = theta;
  ctx->theta = theta.data();
  ctx->nstar = 29;
  f.lower[0] = 0;
  double asy[3] = {2.0e6, 0.0, 5.0e5};
  ctx->asyCovParms = asy;
  ctx->priorSeed = 4711;
  ctx->printSolution = 1;
  ctx->nFixedColumns = 1;
  ctx->nColsMme = 7;  // six random-effect columns: the transformation is formed
  double hessian[3] = {0, 0, 0};
  ctx->hessian = hessian;

  run.w = f.work;
  NrvPostWork* w = &run.w;
  w->optCount = 2;
  w->clampBound = 5.643803094122264e+102 / 4;
  w->fitObjective = dyeObjective;
  w->fitDerivatives = dyeDerivatives;
  w->mivqueInfo = dyeMivque;
  w->priorKind = igPrior ? nrvPriorData : nrvPriorFlat;
  w->searchPoints = 20;
  run.n = 2;
  run.Q = 1;
  run.alg = alg;
  run.nSample = nSample;
  run.sFactor = 2;
  run.maxIter = 100;
  run.acceptLow = 0.01;
  run.acceptMin = 100;
  run.fuzz = 0.00001;
  run.scale = 1;
  run.trans = 1;
  run.startMin = 0.01;
  run.fitScale = 2451.25;
  run.theta0 = theta0.data();

  Drawn d;
  const std::string path = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_dye_" + std::to_string(alg) + (igPrior ? "ig" : "") + ".csv";
  const std::string prior = posttest::writeCsv("dyeprior", "Type,Parm1,Parm2\nig,2,2000\nig,2,2000\n");
  d.rc = posttest::inStep([&](QorDataSet* byRef) {
    ctx->stepPool = qorGcb()->sessionPool;
    w->point = static_cast<double*>(nrvPostAlloc(ctx, 16));
    w->optParms = static_cast<double*>(nrvPostAlloc(ctx, 16));
    w->gradient = static_cast<double*>(nrvPostAlloc(ctx, 16));
    w->hessian = static_cast<double*>(nrvPostAlloc(ctx, 24));
    if (igPrior) {
      ReadDen(w, posttest::openCsv(prior), byRef, 0);
      AllocDenPrior(ctx, w);
      nrvPostScratch(w, 2, 2);
      CalcDenPrior(ctx, w);
      w->priorTheta = static_cast<double*>(nrvPostAlloc(ctx, 16));
    } else {
      nrvPostScratch(w, 2, 2);
    }
    qor::host::DataSetError e;
    run.out = qor::host::openOutputDataSet("'" + path + "'", "", &e);
    nrvPostSetup(&run);
    nrvPostSample(&run);
  });
  if (d.rc != 0) return d;
  auto rows = qortest::readCsvRows(path);
  for (size_t i = 1; i < rows.size(); ++i) {
    std::vector<double> v;
    for (auto c : rows[i]) {
      if (!c.empty() && c.back() == '\r') c.pop_back();
      v.push_back(c.empty() ? NAN : std::stod(c));
    }
    d.rows.push_back(v);
  }
  return d;
}

// Weighted quantile of x.
double quantile(std::vector<std::pair<double, double>> xw, double p) {
  std::sort(xw.begin(), xw.end());
  double total = 0;
  for (auto& e : xw) total += e.second;
  double run = 0;
  for (auto& e : xw) {
    run += e.second;
    if (run >= p * total) return e.first;
  }
  return xw.back().first;
}

// The quantile over all samples and its Monte Carlo standard error from the
// quantiles of 20 consecutive batches.
void batchQuantile(const std::vector<double>& x, const std::vector<double>& w, double p, double* q, double* se) {
  std::vector<std::pair<double, double>> all;
  for (size_t i = 0; i < x.size(); ++i) all.push_back({x[i], w[i]});
  *q = quantile(all, p);
  const size_t B = 20, m = x.size() / B;
  std::vector<double> qb;
  for (size_t b = 0; b < B; ++b) {
    std::vector<std::pair<double, double>> part(all.begin() + b * m, all.begin() + (b + 1) * m);
    qb.push_back(quantile(part, p));
  }
  double mean = 0, v = 0;
  for (double e : qb) mean += e / B;
  for (double e : qb) v += (e - mean) * (e - mean);
  *se = std::sqrt(v / (B - 1) / B);
}

void checkQuartiles(const Drawn& d, int32_t alg, const nlohmann::json& ref, const char* label) {
  std::vector<double> x[3], w;
  for (const auto& r : d.rows) {
    for (int k = 0; k < 3; ++k) x[k].push_back(r[k]);
    w.push_back(alg == nrvAlgImportance ? std::exp(r[5]) : 1.0);
  }
  const char* keys[3] = {"sb_quantiles", "se_quantiles", "intercept_quantiles"};
  for (int k = 0; k < 3; ++k)
    for (const char* qk : {"q0.25", "q0.5", "q0.75"}) {
      const double p = std::stod(std::string(qk).substr(1));
      double q, se;
      batchQuantile(x[k], w, p, &q, &se);
      const double want = ref[keys[k]][qk].get<double>();
      EXPECT_NEAR(q, want, 4 * se) << label << " alg " << alg << " " << keys[k] << " " << qk << " se " << se;
    }
}

}  // namespace

// The closed form agrees with the reference's grid of -dev/2 (with the
// (N - p) log 2 pi term).
TEST(PosteriorDyestuff, ClosedFormDeviance) {
  const nlohmann::json ref = reference();
  for (const auto& g : ref["grid"]) {
    const double v = -0.5 * (dye().deviance(g["sb"].get<double>(), g["se"].get<double>()) + 29 * 1.8378770664093453);
    EXPECT_NEAR(v, g["neg_half_dev"].get<double>(), 1e-9 * std::fabs(v));
  }
}

TEST(PosteriorDyestuff, FlatPriorQuartiles) {
  const nlohmann::json ref = reference()["results"]["flat"];
  for (int32_t alg : {nrvAlgIndChain, nrvAlgImportance, nrvAlgRejection, nrvAlgRwChain}) {
    Drawn d = sampleDyestuff(alg, false, 20000);
    ASSERT_EQ(d.rc, 0) << alg;
    ASSERT_GE(d.rows.size(), 20000u) << alg;
    // After a restart of rejection sampling only the last run counts.
    if (d.rows.size() > 20000) d.rows.erase(d.rows.begin(), d.rows.end() - 20000);
    checkQuartiles(d, alg, ref, "flat");
  }
}

// The inverted-gamma priors come from a DATA= data set and are evaluated at
// theta itself.
TEST(PosteriorDyestuff, InvertedGammaPriorQuartiles) {
  const nlohmann::json ref = reference()["results"]["ig"];
  for (int32_t alg : {nrvAlgIndChain, nrvAlgRwChain}) {
    Drawn d = sampleDyestuff(alg, true, 20000);
    ASSERT_EQ(d.rc, 0) << alg;
    ASSERT_EQ(d.rows.size(), 20000u) << alg;
    checkQuartiles(d, alg, ref, "ig");
  }
}

namespace {

// The whole step on dyestuff.csv with the fit itself; the status and, on
// success, the sample's rows. Skipped by the callers while the fit ends
// with "stage not available".
std::string dyeStep(const std::string& prior, const std::string& random) {
  return "NORVA DATA='" + qortest::sharedPath("data/dyestuff.csv") + "'; class Batch; model Yield = / solution; " +
         random + " " + prior;
}

Drawn runDyeStep(const std::string& prior, const std::string& out, const std::string& random = "random Batch;",
                 std::vector<std::string>* header = nullptr) {
  Drawn d;
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string program = dyeStep(prior, random);
  d.rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, program, 1);
  if (d.rc != 0) return d;
  auto rows = qortest::readCsvRows(out);
  if (!rows.empty()) {
    EXPECT_EQ(rows[0][2], "beta1");
    if (header) *header = rows[0];
  }
  for (size_t i = 1; i < rows.size(); ++i) {
    std::vector<double> v;
    for (auto c : rows[i]) v.push_back(std::stod(c));
    d.rows.push_back(v);
  }
  return d;
}

bool fitGated() { return qortest::findMessage(1, 200) != nullptr; }

}  // namespace

// FLAT prior by each algorithm (REJSAMP with its Bound table, AccRates but
// for IMPSAMP), then the
// inverted-gamma priors of a DATA= data set under the two chains: the
// quartiles of covp1, covp2 and beta1 against the exact posterior.
TEST(PosteriorDyestuff, EndToEndQuartiles) {
  const nlohmann::json ref = reference()["results"];
  const std::string out = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_dye_e2e.csv";
  const std::string prior = posttest::writeCsv("dyeprior_e2e", "Type,Parm1,Parm2\nig,2,2000\nig,2,2000\n");
  struct Case {
    const char* alg;
    int32_t code;
    bool ig;
  } cases[] = {{"indchain", nrvAlgIndChain, false}, {"rejsamp", nrvAlgRejection, false},
               {"impsamp", nrvAlgImportance, false}, {"rwchain", nrvAlgRwChain, false},
               {"indchain", nrvAlgIndChain, true},  {"rwchain", nrvAlgRwChain, true}};
  for (const Case& c : cases) {
    const std::string kind = c.ig ? "data='" + prior + "'" : "flat";
    Drawn d = runDyeStep("prior " + kind + " / alg=" + c.alg + " nsample=10000 seed=4711 out='" + out + "';", out);
    if (d.rc != 0 && fitGated()) GTEST_SKIP() << "a stage of the fit is not built yet";
    ASSERT_EQ(d.rc, 0) << c.alg;
    const qor::host::Document& doc = qor::host::currentDocument();
    EXPECT_NE(doc.findTable("Posterior"), nullptr);
    EXPECT_NE(doc.findTable("Base"), nullptr);
    EXPECT_EQ(doc.findTable("AccRates") != nullptr, c.code != nrvAlgImportance) << c.alg;
    EXPECT_EQ(doc.findTable("Bound") != nullptr, c.code == nrvAlgRejection) << c.alg;
    ASSERT_GE(d.rows.size(), 10000u) << c.alg;
    if (d.rows.size() > 10000) d.rows.erase(d.rows.begin(), d.rows.end() - 10000);
    checkQuartiles(d, c.code, c.ig ? ref["ig"] : ref["flat"], c.alg);
  }
}

// GRID= with two groups: LogF is -dev/2 of the reference at each point;
// the transformation is the one of the expected mean squares.
TEST(PosteriorDyestuff, EndToEndGrid) {
  const nlohmann::json ref = reference();
  const std::string grid = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_dye_e2e_grid.csv";
  Drawn d = runDyeStep("prior flat / nsample=10 ptrans grid=(500 1000 2000)(2000 3000) outg='" + grid + "';", "");
  if (d.rc != 0 && fitGated()) GTEST_SKIP() << "a stage of the fit is not built yet";
  ASSERT_EQ(d.rc, 0);
  // The MIVQUE0 transformation of the balanced one-way design: the batch
  // mean square's expectation 5 sb + se, and se.
  const qor::host::OutputTable* trans = qor::host::currentDocument().findTable("Trans");
  ASSERT_NE(trans, nullptr);
  ASSERT_EQ(trans->rows.size(), 2u);
  const double want[2][2] = {{5, 1}, {0, 1}};
  for (size_t r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) {
      const int k = trans->columnIndex("CovP" + std::to_string(c + 1));
      ASSERT_GE(k, 0);
      EXPECT_NEAR(trans->rows[r][(size_t)k].number, want[r][c], 1e-12) << r << "," << c;
    }
  auto g = qortest::readCsvRows(grid);
  ASSERT_EQ(g.size(), 7u);
  EXPECT_EQ(g[0][2], "LogF");
  for (size_t i = 1; i < g.size(); ++i) {
    const double sb = std::stod(g[i][0]), se = std::stod(g[i][1]), logF = std::stod(g[i][2]);
    bool found = false;
    for (const auto& r : ref["grid"])
      if (r["sb"].get<double>() == sb && r["se"].get<double>() == se) {
        found = true;
        EXPECT_NEAR(logF, r["neg_half_dev"].get<double>(), 1e-9 * std::fabs(logF)) << sb << " " << se;
      }
    EXPECT_TRUE(found) << sb << " " << se;
  }
}

namespace {

// dyestuff.csv twice, BY g: the second group with batches A and C raised by
// 7; or only that second group, without g.
std::string byGroupData(bool secondOnly) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/dyestuff.csv"));
  std::string text = secondOnly ? "Batch,Yield\n" : "g,Batch,Yield\n";
  for (int g = secondOnly ? 2 : 1; g <= 2; ++g)
    for (size_t i = 1; i < rows.size(); ++i) {
      std::string batch = rows[i][0];
      batch.erase(std::remove(batch.begin(), batch.end(), '"'), batch.end());
      double y = std::stod(rows[i][1]) + (g == 2 && (batch == "A" || batch == "C") ? 7 : 0);
      char b[64];
      std::snprintf(b, sizeof b, "%s,%.17g\n", batch.c_str(), y);
      text += (secondOnly ? "" : std::to_string(g) + ",") + b;
    }
  return posttest::writeCsv(secondOnly ? "dye_second" : "dye_by", text);
}

std::vector<qor::host::OutputTable> runByStep(const std::string& data, const std::string& by, const std::string& prior,
                                             int64_t* rc, const std::string& outp = "") {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string model = outp.empty() ? "model Yield = / solution;" : "model Yield = / solution outp='" + outp + "';";
  *rc = qortest::session().runStep(
      "NORVA", [] { nrvmain(nullptr); },
      "NORVA DATA='" + data + "'; " + by + " class Batch; " + model + " random Batch; " + prior, 1);
  return qor::host::currentDocument().tables;
}

bool posteriorTable(const std::string& name) {
  for (const char* p : {"Posterior", "Prior", "Base", "Bound", "AccRates", "Search", "Trans"})
    if (name.rfind(p, 0) == 0) return true;
  return false;
}

}  // namespace

// Two BY groups: every table of the fit and every OUTP= row are
// bit-identical with and without PRIOR (the second group's too), OUT=
// carries the BY value, and the second
// group's stream continues the first's: a run of the second group alone
// from the seed its Posterior table shows draws the same sample.
TEST(PosteriorDyestuff, EndToEndByGroups) {
  const std::string data = byGroupData(false), out = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_dye_by.csv";
  int64_t rc = -1;
  const std::string outpPlain = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_dye_by_outp0.csv",
                    outpPrior = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_dye_by_outp1.csv";
  const auto plain = runByStep(data, "by g;", "", &rc, outpPlain);
  if (rc != 0 && fitGated()) GTEST_SKIP() << "a stage of the fit is not built yet";
  ASSERT_EQ(rc, 0);
  const auto withPrior =
      runByStep(data, "by g;", "prior flat / nsample=300 seed=4711 out='" + out + "';", &rc, outpPrior);
  ASSERT_EQ(rc, 0);
  const auto outp0 = qortest::readCsvRows(outpPlain), outp1 = qortest::readCsvRows(outpPrior);
  ASSERT_EQ(outp0.size(), 61u);
  EXPECT_TRUE(outp0 == outp1);
  std::vector<const qor::host::OutputTable*> fitTables;
  std::string seed2;
  int posteriorTables = 0;
  for (const auto& t : withPrior) {
    if (!posteriorTable(t.name)) {
      fitTables.push_back(&t);
    } else if (t.name == "Posterior") {
      ++posteriorTables;
      if (t.byLine == "g=2")
        for (const auto& r : t.rows)
          if (r[0].text.rfind("Seed", 0) == 0) seed2 = r[1].text;
    }
  }
  EXPECT_EQ(posteriorTables, 2);
  ASSERT_EQ(fitTables.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(fitTables[i]->name, plain[i].name);
    EXPECT_EQ(fitTables[i]->byLine, plain[i].byLine) << plain[i].name;
    EXPECT_TRUE(fitTables[i]->rows == plain[i].rows) << plain[i].name << " " << plain[i].byLine;
  }

  auto rows = qortest::readCsvRows(out);
  ASSERT_EQ(rows.size(), 601u);
  EXPECT_EQ(rows[0][0], "g");
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i][0], i <= 300 ? "1" : "2") << i;

  while (!seed2.empty() && seed2.back() == ' ') seed2.pop_back();
  ASSERT_FALSE(seed2.empty());
  EXPECT_NE(seed2, "4711");
  const std::string alone = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_dye_second.csv";
  runByStep(byGroupData(true), "", "prior flat / nsample=300 seed=" + seed2 + " out='" + alone + "';", &rc);
  ASSERT_EQ(rc, 0);
  auto second = qortest::readCsvRows(alone);
  ASSERT_EQ(second.size(), 301u);
  for (size_t i = 1; i < second.size(); ++i) {
    std::vector<std::string> tail(rows[300 + i].begin() + 1, rows[300 + i].end());
    EXPECT_EQ(second[i], tail) << i;
  }
}

// JEFFREYS through the whole step: each sample's logf is -dev/2 plus half
// the log determinant of D' H D, H the Hessian of the deviance in the
// ratio and the residual variance (by central differences here) and D the
// Jacobian of that parameterization, wherever D' H D is positive definite.
TEST(PosteriorDyestuff, EndToEndJeffreys) {
  const std::string out = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_dye_jeffreys.csv";
  Drawn d = runDyeStep("prior / nsample=300 seed=4711 out='" + out + "';", out);
  if (d.rc != 0 && fitGated()) GTEST_SKIP() << "a stage of the fit is not built yet";
  ASSERT_EQ(d.rc, 0);
  ASSERT_EQ(d.rows.size(), 300u);
  auto devRatio = [](double g, double s) { return dye().deviance(g * s, s); };
  int used = 0;
  double first = 0;
  for (const auto& r : d.rows) {
    const double sb = r[0], se = r[1], logf = r[3], g = sb / se;
    const double h[2] = {1e-4 * g, 1e-4 * se};
    auto F = [&](double a, double b) { return devRatio(g + a * h[0], se + b * h[1]); };
    const double H00 = (F(1, 0) - 2 * F(0, 0) + F(-1, 0)) / (h[0] * h[0]);
    const double H11 = (F(0, 1) - 2 * F(0, 0) + F(0, -1)) / (h[1] * h[1]);
    const double H01 = (F(1, 1) - F(1, -1) - F(-1, 1) + F(-1, -1)) / (4 * h[0] * h[1]);
    // D = [[1/s, -g/s], [0, 1]]: A = D' H D.
    const double A00 = H00 / (se * se);
    const double A01 = (-g * H00 + se * H01) / (se * se);
    const double A11 = (g * g * H00 - 2 * g * se * H01 + se * se * H11) / (se * se);
    if (!(A00 > 0 && A00 * A11 - A01 * A01 > 0)) continue;
    const double c = logf + 0.5 * dye().deviance(sb, se) - 0.5 * std::log(A00 * A11 - A01 * A01);
    if (used++ == 0) first = c;
    EXPECT_NEAR(c, first, 1e-4) << sb << " " << se;
  }
  // The chain soon reaches the far tail of covp1, where D' H D is
  // indefinite and only its passing pivots count: it stays there.
  EXPECT_GE(used, 10);
}

// TOEP(1) on the G side is one variance times the identity, the variance
// component of the same effect written differently: with the same prior and
// seed its sample (covariance parameters, mean and the random effects drawn
// with them) has the quartiles of the VC sample, without and with SUBJECT=.
TEST(PosteriorDyestuff, ToeplitzOneSampleIsTheVarianceComponents) {
  const std::string out = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_dye_toep1.csv";
  const std::string prior = "prior flat / nsample=4000 seed=4711 out='" + out + "';";
  const struct {
    const char* vc;
    const char* toep;
  } cases[] = {{"random Batch / solution;", "random Batch / type=toep(1) solution;"},
               {"random intercept / subject=Batch solution;",
                "random intercept / subject=Batch type=toep(1) solution;"}};
  for (const auto& c : cases) {
    std::vector<std::string> header[2];
    Drawn d[2];
    for (int k = 0; k < 2; ++k) {
      d[k] = runDyeStep(prior, out, k == 0 ? c.vc : c.toep, &header[k]);
      ASSERT_EQ(d[k].rc, 0) << c.toep;
      EXPECT_EQ(qortest::findMessage(337, 501), nullptr) << c.toep;
      ASSERT_EQ(d[k].rows.size(), 4000u) << (k == 0 ? c.vc : c.toep);
    }
    ASSERT_EQ(header[1], header[0]) << c.toep;
    ASSERT_GE(header[1].size(), 9u);
    EXPECT_EQ(header[1][3], "gam1");
    EXPECT_EQ(header[1][8], "gam6");
    // covp1, covp2, beta1 and the first and last random effects.
    for (int col : {0, 1, 2, 3, 8})
      for (double p : {0.25, 0.5, 0.75}) {
        double q[2], se[2];
        for (int k = 0; k < 2; ++k) {
          std::vector<double> x, w(d[k].rows.size(), 1.0);
          for (const auto& r : d[k].rows) x.push_back(r[col]);
          batchQuantile(x, w, p, &q[k], &se[k]);
        }
        EXPECT_NEAR(q[1], q[0], 4 * std::sqrt(se[0] * se[0] + se[1] * se[1]) + 1e-9 * std::fabs(q[0]))
            << c.toep << " " << header[0][col] << " q" << p;
      }
  }
}
