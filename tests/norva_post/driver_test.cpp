// The PRIOR statement's driver on parsed statements: defaults, the
// Posterior and Base tables, and the refusals that end the work early.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "post_fixture.h"
#include "qor/gcb.h"
#include "posterior/nrv_post_run.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor_test.h"
#include "statements/nrvparse.h"
#include "statements/nrvprs.h"

using qor::host::currentDocument;
using qor::host::OutputTable;

namespace {

double fakePosterior(NrvPostWork* w) {
  const double x = w->ctx->theta[0];
  w->ctx->sigma2 = x;  // as the fit's evaluation leaves it
  w->ctx->objective = -x;
  return -2.0 * (-11 * std::log(x) - 24 / x);
}

std::string dataPath() {
  std::string path = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_driver_" + std::to_string(getpid()) + ".csv";
  std::ofstream(path) << "y,a\n1,1\n2,2\n3,1\n4,2\n";
  return path;
}

// A fit of one profiled residual variance (nu = nstar, s = 2), with the
// statements of text; body may adjust the context before the driver runs.
struct PriorRun {
  int64_t rc = -1;
  NrvPostRun run{};
};

PriorRun runPrior(const std::string& text, double nstar = 20, const std::function<void(NrvContext&)>& adjust = nullptr,
                  const std::function<void(NrvContext&)>& after = nullptr,
                  NrvPostObjectiveFn posterior = fakePosterior) {
  PriorRun r;
  posttest::HeapPool heap;
  std::vector<double> theta = {2.0, 2.0};
  qortest::clearLog();
  currentDocument().clear();
  r.rc = qortest::session().runStep(
      "NORVA",
      [&] {
        xinit(nullptr);
        NrvContext ctx;
        std::memset(&ctx, 0, sizeof ctx);
        nrvprs(&ctx);
        ctx.workPool = &heap.pool;
        if (!ctx.stepPool) ctx.stepPool = qorGcb()->sessionPool;
        ctx.residualMethod = 2;
        ctx.residualVariance = 2.0;
        ctx.nstar = (int32_t)nstar;
        ctx.theta = theta.data();
        ctx.residVarMin = 1e-10;
        ctx.singularTol = ctx.singcholTol = 1e-12;
        if (adjust) adjust(ctx);
        ParsedStatement* s = nullptr;
        nrvfst("PRIOR", &s);
        if (nrvPostStart(&ctx, s, r.run) == 0) {
          r.run.w.posterior = posterior;
          nrvPostRunSampler(&ctx, r.run);
        }
        if (after) after(ctx);
        xexit(ctx.stepReturnCode, 0);
      },
      "NORVA DATA='" + dataPath() + "'; class a; model y = a; " + text, 1);
  return r;
}

std::string text(const OutputTable& t, size_t row, const char* column) {
  const int c = t.columnIndex(column);
  if (c < 0 || row >= t.rows.size()) return "<none>";
  std::string s = t.rows[row][(size_t)c].text;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

// A PRIOR statement without options: JEFFREYS, INDCHAIN switched to
// IMPSAMP for one sampled parameter, 1000 samples, the Posterior and Base
// tables, then note 670 and no sample without OUT=.
TEST(PosteriorDriver, DefaultsWithoutOut) {
  PriorRun r = runPrior("prior;");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.run.alg, nrvAlgImportance);
  EXPECT_EQ(r.run.nSample, 1000);
  EXPECT_EQ(r.run.w.searchPoints, 20);
  EXPECT_EQ(r.run.sFactor, 2);
  EXPECT_EQ(r.run.scale, 1);
  EXPECT_EQ(r.run.trans, 1);
  EXPECT_EQ(r.run.w.priorKind, nrvPriorJeffreys);
  const OutputTable* p = currentDocument().findTable("Posterior");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->rows.size(), 4u);
  EXPECT_EQ(text(*p, 0, "Value"), "Jeffreys");
  EXPECT_EQ(text(*p, 1, "Value"), "Importance Sampling");
  EXPECT_EQ(text(*p, 2, "Value"), "1000");
  // The base density of the residual variance alone: IG(nu/2, s nu/2).
  const OutputTable* b = currentDocument().findTable("Base");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->rows.size(), 1u);
  EXPECT_EQ(text(*b, 0, "Type"), "ig");
  EXPECT_EQ(b->rows[0][(size_t)b->columnIndex("Parm1")].number, 10.0);
  EXPECT_EQ(b->rows[0][(size_t)b->columnIndex("Parm2")].number, 20.0);
  EXPECT_NE(qortest::findMessage(337, 670), nullptr);
  EXPECT_EQ(currentDocument().findTable("AccRates"), nullptr);
}

// Options as read: ALG=REJSAMP stays with one parameter; FLAT gives the
// shape nu/2 - 1, a GRID= list is evaluated, and nu <= 2 makes the shape
// 0: note 915 and no sampling.
TEST(PosteriorDriver, OptionsAndTheFlatShape) {
  PriorRun r = runPrior("prior flat / alg=rejsamp nsample=50 nsearch=7 sfactor=3 scale=2 trans=obs logrbound=1;");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.run.alg, nrvAlgRejection);
  EXPECT_EQ(r.run.nSample, 50);
  EXPECT_EQ(r.run.w.searchPoints, 7);
  EXPECT_EQ(r.run.sFactor, 3);
  EXPECT_EQ(r.run.scale, 2);
  EXPECT_EQ(r.run.trans, 3);
  EXPECT_EQ(r.run.logBound, 1);
  const OutputTable* b = currentDocument().findTable("Base");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->rows[0][(size_t)b->columnIndex("Parm1")].number, 9.0);

  // GRID= through the statement: the list and its group end as parsed.
  const std::string grid = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_driver_grid.csv";
  r = runPrior("prior flat / nsample=10 grid=(1 2 4) outg='" + grid + "';");
  ASSERT_EQ(r.rc, 0);
  auto rows = qortest::readCsvRows(grid);
  ASSERT_EQ(rows.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    const double x = std::stod(rows[i + 1][0]);
    EXPECT_EQ(x, 1 << i);
    EXPECT_NEAR(std::stod(rows[i + 1][1]), -11 * std::log(x) - 24 / x, 1e-12);
  }

  r = runPrior("prior flat / out=post;", 2);
  ASSERT_EQ(r.rc, 0);
  EXPECT_NE(qortest::findMessage(337, 915), nullptr);
  EXPECT_EQ(qortest::findMessage(337, 670), nullptr);
  EXPECT_EQ(currentDocument().findTable("Base"), nullptr);
}

// Refusals before any output: structures other than VC, UN and one-band
// TOEP (the step ends: no sample can be drawn), UN without ALLOWTYPEUN, a
// missing residual scale, NSEARCH below 2.
TEST(PosteriorDriver, RefusalsBeforeAnyTable) {
  NrvCovStruct cs{};
  cs.nParms = 1;
  struct Case {
    const char* name;
    int32_t code;
    bool missingScale;
    const char* statement;
    int64_t rc;
    int32_t message;
    int32_t nParms = 1;
  };
  const Case cases[] = {
      {"compound symmetry", NRV_COV_CS, false, "prior;", 1012, 501},
      {"toeplitz of two bands", NRV_COV_TOEP, false, "prior;", 1012, 501, 2},
      {"unstructured", NRV_COV_UN, false, "prior;", 0, 502},
      {"missing residual", NRV_COV_VC, true, "prior;", 0, 505},
      {"nsearch 1", NRV_COV_VC, false, "prior / nsearch=1;", 1012, 530},
  };
  for (const Case& c : cases) {
    PriorRun r = runPrior(c.statement, 20, [&](NrvContext& ctx) {
      cs.code = c.code;
      cs.nParms = c.nParms;
      ctx.covStructs = &cs;
      ctx.nCovStructs = 1;
      ctx.nCovParms = c.nParms;
      if (c.missingScale) ctx.residualVariance = std::nan("");
    });
    EXPECT_EQ(r.rc, c.rc) << c.name;
    EXPECT_NE(qortest::findMessage(337, c.message), nullptr) << c.name;
    EXPECT_TRUE(currentDocument().tables.empty()) << c.name;
  }
}

// After sampling the fit is as it was: its parameters, residual mode,
// scale and objective; the sampling switch is off.
TEST(PosteriorDriver, RestoresTheFit) {
  const std::string out = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_driver_out.csv";
  PriorRun r = runPrior("prior / nsample=30 out='" + out + "';", 20,
                        [](NrvContext& ctx) {
                          ctx.sigma2 = 2.0;
                          ctx.objective = 55.5;
                          ctx.p2 = 7.0;
                        },
                        [](NrvContext& ctx) {
                          EXPECT_EQ(ctx.theta[0], 2.0);
                          EXPECT_EQ(ctx.residualMethod, 2);
                          EXPECT_EQ(ctx.sigma2, 2.0);
                          EXPECT_EQ(ctx.objective, 55.5);
                          EXPECT_EQ(ctx.p2, 7.0);
                          EXPECT_EQ(ctx.posteriorSampling, 0);
                          EXPECT_EQ(ctx.sampleDefined, 1);
                        });
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(qortest::findMessage(337, 670), nullptr);
}

namespace {

// lm(len ~ dose) on toothgrowth, by the normal equations.
struct ToothFit {
  double coef[2] = {0, 0}, covb[3] = {0, 0, 0}, sse = 0, s2 = 0;
  int nu = 0;
  ToothFit() {
    auto rows = qortest::readCsvRows(qortest::sharedPath("data/toothgrowth.csv"));
    double n = 0, sx = 0, sxx = 0, sy = 0, sxy = 0, syy = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
      const double y = std::stod(rows[i][0]), x = std::stod(rows[i][2]);
      n += 1, sx += x, sxx += x * x, sy += y, sxy += x * y, syy += y * y;
    }
    const double det = n * sxx - sx * sx;
    coef[1] = (n * sxy - sx * sy) / det;
    coef[0] = (sy - coef[1] * sx) / n;
    sse = syy - coef[0] * sy - coef[1] * sxy;
    nu = (int)n - 2;
    s2 = sse / nu;
    covb[0] = s2 * sxx / det;
    covb[1] = -s2 * sx / det;
    covb[2] = s2 * n / det;
  }
};

double sampleQuantile(std::vector<double> x, double p) {
  std::sort(x.begin(), x.end());
  return x[(size_t)(p * (x.size() - 1))];
}

// Monte Carlo standard error of a quantile from 20 batches.
double batchSe(const std::vector<double>& x, double p) {
  const size_t B = 20, m = x.size() / B;
  std::vector<double> q;
  for (size_t b = 0; b < B; ++b) q.push_back(sampleQuantile({x.begin() + b * m, x.begin() + (b + 1) * m}, p));
  double mean = 0, v = 0;
  for (double e : q) mean += e / B;
  for (double e : q) v += (e - mean) * (e - mean);
  return std::sqrt(v / (B - 1) / B);
}

}  // namespace

// Only the residual variance sampled (no random effects): IMPSAMP by
// default and for ALG=INDCHAIN; the base density is the posterior itself,
// so logratio is the same in every observation; covp1 and the fixed effects
// match IG(nu/2, SSE/2) and b + t SE (JEFFREYS) or their FLAT forms.
TEST(PosteriorDriver, ResidualVarianceOnlyToothgrowth) {
  const ToothFit fit;
  std::ifstream in(qortest::sharedPath("reference/posterior/toothgrowth_residual_posterior.json"));
  const nlohmann::json ref = nlohmann::json::parse(in);
  for (const char* prior : {"jeffreys", "flat"}) {
    const std::string out = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_tooth_" + prior + ".csv";
    double mean[2] = {fit.coef[0], fit.coef[1]}, covb[3] = {fit.covb[0], fit.covb[1], fit.covb[2]};
    std::vector<double> hold(4, 0.0);
    PriorRun r = runPrior(std::string("prior ") + prior + " / alg=indchain nsample=20000 seed=4711 out='" + out + "';",
                          fit.nu, [&](NrvContext& ctx) {
                            ctx.sigma2 = fit.s2;
                            ctx.theta[0] = fit.s2;
                            ctx.p1 = ctx.p3 = 0;
                            ctx.p2 = fit.sse;
                            ctx.printSolution = 1;
                            ctx.nFixedColumns = 2;
                            ctx.solutionCov = covb;
                            ctx.fixedSolution = mean;
                          },
                          nullptr, Posterior);
    ASSERT_EQ(r.rc, 0) << prior;
    EXPECT_EQ(r.run.alg, nrvAlgImportance);
    const OutputTable* b = currentDocument().findTable("Base");
    ASSERT_NE(b, nullptr);
    EXPECT_NEAR(b->rows[0][(size_t)b->columnIndex("Parm1")].number, ref[prior]["base"]["shape"].get<double>(), 1e-12);
    EXPECT_NEAR(b->rows[0][(size_t)b->columnIndex("Parm2")].number, ref[prior]["base"]["scale"].get<double>(), 1e-9);
    auto rows = qortest::readCsvRows(out);
    ASSERT_EQ(rows.size(), 20001u);
    for (auto& c : rows[0])
      if (!c.empty() && c.back() == '\r') c.pop_back();
    EXPECT_EQ(rows[0], (std::vector<std::string>{"covp1", "beta1", "beta2", "logf", "logg", "logratio", "sample"}));
    std::vector<double> x[3];
    const double first = std::stod(rows[1][5]);
    for (size_t i = 1; i < rows.size(); ++i) {
      for (int k = 0; k < 3; ++k) x[k].push_back(std::stod(rows[i][k]));
      EXPECT_NEAR(std::stod(rows[i][5]), first, 1e-9 * std::fabs(first));
    }
    const char* names[3] = {"covp1_", "beta1_", "beta2_"};
    for (const auto& q : ref["quantiles"]) {
      const double p = q["p"].get<double>();
      for (int k = 0; k < 3; ++k) {
        const double want = q[std::string(names[k]) + prior].get<double>();
        EXPECT_NEAR(sampleQuantile(x[k], p), want, 4 * batchSe(x[k], p)) << prior << " " << names[k] << p;
      }
    }
  }
}

// The whole step on toothgrowth.csv with the fit itself: the residual
// variance alone, JEFFREYS, with the fixed effects. Skipped while the fit
// of a model without random effects writes no CovParms table.
TEST(PosteriorDriver, ToothgrowthStep) {
  std::ifstream in(qortest::sharedPath("reference/posterior/toothgrowth_residual_posterior.json"));
  const nlohmann::json ref = nlohmann::json::parse(in);
  const std::string out = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_tooth_step.csv";
  qortest::clearLog();
  currentDocument().clear();
  const int64_t rc = qortest::session().runStep(
      "NORVA", [] { nrvmain(nullptr); },
      "NORVA DATA='" + qortest::sharedPath("data/toothgrowth.csv") +
          "'; model len = dose / solution; prior jeffreys / nsample=4000 seed=4711 out='" + out + "';",
      1);
  if ((rc != 0 && qortest::findMessage(1, 200)) || !currentDocument().findTable("CovParms"))
    GTEST_SKIP() << "the fit of this model is not built yet";
  ASSERT_EQ(rc, 0);
  const OutputTable* b = currentDocument().findTable("Base");
  ASSERT_NE(b, nullptr);
  EXPECT_NEAR(b->rows[0][(size_t)b->columnIndex("Parm1")].number, ref["jeffreys"]["base"]["shape"].get<double>(), 1e-9);
  EXPECT_NEAR(b->rows[0][(size_t)b->columnIndex("Parm2")].number, ref["jeffreys"]["base"]["scale"].get<double>(), 1e-6);
  auto rows = qortest::readCsvRows(out);
  ASSERT_EQ(rows.size(), 4001u);
  std::vector<double> x[3];
  for (size_t i = 1; i < rows.size(); ++i)
    for (int k = 0; k < 3; ++k) x[k].push_back(std::stod(rows[i][k]));
  const char* names[3] = {"covp1_", "beta1_", "beta2_"};
  for (const auto& q : ref["quantiles"]) {
    const double p = q["p"].get<double>();
    for (int k = 0; k < 3; ++k) {
      const double want = q[std::string(names[k]) + "jeffreys"].get<double>();
      EXPECT_NEAR(sampleQuantile(x[k], p), want, 4 * batchSe(x[k], p)) << names[k] << p;
    }
  }
}

// Without ONECHAIN a violated LOGRBOUND= is searched again: the Bound table
// of the restart is named and labelled with the restart number, and the
// AccRates table follows.
TEST(PosteriorDriver, RestartBoundTable) {
  const std::string out = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_driver_restart.csv";
  PriorRun r = runPrior("prior / alg=rejsamp logrbound=-40 nsample=50 out='" + out + "';");
  ASSERT_EQ(r.rc, 4);  // the violated bound is a warning
  EXPECT_NE(qortest::findMessage(337, 542), nullptr);
  EXPECT_EQ(currentDocument().findTable("Bound"), nullptr);
  const OutputTable* b = currentDocument().findTable("Bound1");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->label, "Rejection Bound (Restart 1)");
  ASSERT_EQ(b->rows.size(), 1u);
  EXPECT_EQ(text(*b, 0, "Technique"), "Newton-Raphson");
  EXPECT_GT(b->rows[0][(size_t)b->columnIndex("LogBound")].number, -40.0);
  const OutputTable* a = currentDocument().findTable("AccRates");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->rows[0][(size_t)a->columnIndex("Boundary")].number, 1.0);
}
