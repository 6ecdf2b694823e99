// The sampling loop on a target a test controls: one sampled variance whose
// posterior is an inverted gamma, drawn by each algorithm through the set-up
// (base density, bound) and the loop into an OUT= data set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <string>
#include <vector>

#include "data/dataset_refs.h"
#include "post_fixture.h"
#include "posterior/nrv_post_run.h"
#include "qor/effects/levelize_handle.h"
#include "qor/gcb.h"
#include "qor_test.h"

namespace norva_post_sampling_test {

using posttest::PostFixture;

namespace {

// Target: inverted gamma with shape 10 and scale 24 (unnormalized).
const double tShape = 10, tScale = 24;
double targetLogPost(const double* x) { return -(tShape + 1) * std::log(x[0]) - tScale / x[0]; }
double (*logPost)(const double*) = targetLogPost;
// When set, each evaluation leaves the swept fixed-effects equations there.
double (*effectsAt)(const double*) = nullptr;
double sweptEffects[2];
double fakePosterior(NrvPostWork* w) {
  if (effectsAt) {
    sweptEffects[0] = 1e-16;
    sweptEffects[1] = effectsAt(w->ctx->theta);
    w->ctx->xpxV = sweptEffects;
  }
  return -2.0 * logPost(w->ctx->theta);
}

struct Sample {
  int64_t rc = -1;
  std::vector<std::string> header;
  std::vector<std::vector<double>> rows;
  int column(const std::string& name) const {
    auto it = std::find(header.begin(), header.end(), name);
    return it == header.end() ? -1 : (int)(it - header.begin());
  }
};

double cell(const std::string& s) { return s.empty() || s == "." ? NAN : std::stod(s); }

// A fit of one profiled residual variance (nu = 20, s = 2: the flat-prior
// base density is IG(9, 20)); the run's options as the driver sets them.
// With nCov > 0 instead nCov parameters without a residual one, bounded only
// where a test says so.
struct SamplerCase {
  PostFixture f;
  NrvPostRun run{};
  std::vector<double> thetaArea;
  std::vector<double> asy;
  explicit SamplerCase(int32_t alg, double nSample, int32_t nCov = 0)
      : f(nCov), thetaArea(nCov > 0 ? 2 * nCov : 4, 2.0),
        asy(nCov > 0 ? nCov * (nCov + 1) / 2 : 1, 0.8) {
    NrvContext* ctx = f.ctx.get();
    ctx->residualMethod = nCov > 0 ? 0 : 2;
    ctx->residualVariance = 2.0;
    run.fitScale = 2.0;
    ctx->nstar = 20;
    ctx->theta = thetaArea.data();
    ctx->optLower = ctx->optUpper = nullptr;
    ctx->asyCovParms = asy.data();
    ctx->priorSeed = 4711;
    run.w = f.work;
    NrvPostWork* w = &run.w;
    w->optCount = nCov > 0 ? nCov : 1;
    w->clampBound = 5.643803094122264e+102;
    w->posterior = fakePosterior;
    w->priorKind = nrvPriorFlat;
    w->searchPoints = 20;
    run.n = nCov > 0 ? nCov : 1;
    run.Q = run.n - 1;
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
  }
  std::function<void()> beforeSetup;  // inside the step, before the set-up
  Sample draw() {
    Sample s;
    const std::string path = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_sample_" + std::to_string(run.alg) + ".csv";
    s.rc = posttest::inStep([&](QorDataSet*) {
      NrvContext* ctx = f.ctx.get();
      ctx->stepPool = qorGcb()->sessionPool;
      NrvPostWork* w = &run.w;
      const int32_t n = run.n;
      run.theta0 = thetaArea.data() + thetaArea.size() / 2;
      w->point = static_cast<double*>(nrvPostAlloc(ctx, 8 * n));
      w->optParms = static_cast<double*>(nrvPostAlloc(ctx, 8 * n));
      w->gradient = static_cast<double*>(nrvPostAlloc(ctx, 8 * n));
      w->hessian = static_cast<double*>(nrvPostAlloc(ctx, 8 * n * (n + 1) / 2));
      nrvPostScratch(w, n, n);
      if (beforeSetup) beforeSetup();
      qor::host::DataSetError e;
      run.out = qor::host::openOutputDataSet("'" + path + "'", "", &e);
      nrvPostSetup(&run);
      nrvPostSample(&run);
    });
    if (s.rc != 0 && s.rc != 4) return s;  // a warning keeps the data set
    auto rows = qortest::readCsvRows(path);
    for (auto& r : rows)
      for (auto& c : r)
        if (!c.empty() && c.back() == '\r') c.pop_back();
    s.header = rows[0];
    for (size_t i = 1; i < rows.size(); ++i) {
      std::vector<double> v;
      for (const auto& c : rows[i]) v.push_back(cell(c));
      s.rows.push_back(v);
    }
    return s;
  }
};

// Weighted mean and the Monte Carlo standard error of the batch means
// (20 batches), for the samples of one column.
void batchMean(const std::vector<double>& x, const std::vector<double>& wts, double* mean, double* se) {
  const size_t n = x.size(), B = 20, m = n / B;
  double sw = 0, sx = 0;
  for (size_t i = 0; i < n; ++i) sw += wts[i], sx += wts[i] * x[i];
  *mean = sx / sw;
  std::vector<double> bm(B);
  for (size_t b = 0; b < B; ++b) {
    double w = 0, s = 0;
    for (size_t i = b * m; i < (b + 1) * m; ++i) w += wts[i], s += wts[i] * x[i];
    bm[b] = s / w;
  }
  double v = 0;
  for (double b : bm) v += (b - *mean) * (b - *mean);
  *se = std::sqrt(v / (B - 1) / B);
}

}  // namespace

// Every algorithm reproduces the target's mean (tScale / (tShape - 1)) within
// 4 Monte Carlo standard errors; the data set has the algorithm's variables.
TEST(PosteriorSampling, AlgorithmsReproduceTheTarget) {
  const double exactMean = tScale / (tShape - 1);
  for (int32_t alg : {nrvAlgRejection, nrvAlgImportance, nrvAlgIndChain, nrvAlgRwChain}) {
    SamplerCase c(alg, 4000);
    Sample s = c.draw();
    ASSERT_EQ(s.rc, 0) << alg;
    const bool rw = alg == nrvAlgRwChain;
    const std::vector<std::string> want =
        rw ? std::vector<std::string>{"covp1", "logf", "sample"}
           : std::vector<std::string>{"covp1", "logf", "logg", "logratio", "sample"};
    EXPECT_EQ(s.header, want) << alg;
    std::vector<double> x, wts;
    for (const auto& r : s.rows) {
      x.push_back(r[0]);
      wts.push_back(alg == nrvAlgImportance ? std::exp(r[3]) : 1.0);
      EXPECT_NEAR(r[1], targetLogPost(&r[0]), 1e-9 * std::fabs(r[1]));
      if (!rw) {
        EXPECT_NEAR(r[3], r[1] - r[2], 1e-12 * (1 + std::fabs(r[3])));
      }
    }
    // Samples are numbered 1 .. NSAMPLE.
    ASSERT_EQ(s.rows.size(), 4000u) << alg;
    EXPECT_EQ(s.rows.back()[s.column("sample")], 4000.0);
    double mean, se;
    batchMean(x, wts, &mean, &se);
    EXPECT_NEAR(mean, exactMean, 4 * se) << "algorithm " << alg << " se " << se;
    EXPECT_LT(se, 0.05) << alg;
    if (alg == nrvAlgRejection) {
      EXPECT_GT(c.run.logBound, -50.0);
    }
  }
}

// The same seed gives the same sample.
TEST(PosteriorSampling, SeedReproducesTheSample) {
  SamplerCase a(nrvAlgIndChain, 300), b(nrvAlgIndChain, 300);
  Sample sa = a.draw(), sb = b.draw();
  ASSERT_EQ(sa.rc, 0);
  EXPECT_EQ(sa.rows, sb.rows);
  EXPECT_EQ(a.f.ctx->priorSeed, b.f.ctx->priorSeed);
  EXPECT_NE(a.f.ctx->priorSeed, 4711);
}

namespace {

// Two variances (a VC structure and the profiled residual) with independent
// posteriors, the second far from an inverted gamma so that the chain
// rejects proposals, and a fixed effect whose conditional mean is
// 1000 times the residual variance with a negligible variance.
double twoVariances(const double* x) {
  const double l = std::log(x[1]);
  return -(tShape + 1) * std::log(x[0]) - tScale / x[0] - 9 * l - 16 / x[1] - 3 * l * l * l * l;
}
double thousandfold(const double* th) { return 1000 * th[1]; }

}  // namespace

// A rejected chain proposal repeats the current state: its fixed effect is
// drawn from the current state's equations, not from the rejected ones.
TEST(PosteriorSampling, RepeatedChainStateKeepsItsEffects) {
  SamplerCase c(nrvAlgIndChain, 400);
  NrvContext* ctx = c.f.ctx.get();
  NrvCovStruct vc{};
  vc.code = NRV_COV_VC;
  vc.nParms = 1;
  ctx->covStructs = &vc;
  ctx->nCovStructs = 1;
  ctx->nCovParms = 1;
  std::vector<double> lower = {0.0, 0.0};
  ctx->optLower = lower.data();
  c.run.n = 2;
  c.run.Q = 1;
  c.run.w.optCount = 2;
  c.thetaArea = {2.5, 2.0, 2.5, 2.0};
  ctx->printSolution = 1;
  ctx->nFixedColumns = 1;
  double fitSwept[2] = {1e-16, 0};
  ctx->xpxV = fitSwept;
  logPost = twoVariances;
  effectsAt = thousandfold;
  Sample s;
  const std::string path = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_effects.csv";
  s.rc = posttest::inStep([&](QorDataSet*) {
    ctx->stepPool = qorGcb()->sessionPool;
    NrvPostWork* w = &c.run.w;
    c.run.theta0 = c.thetaArea.data() + 2;
    w->point = static_cast<double*>(nrvPostAlloc(ctx, 16));
    w->optParms = static_cast<double*>(nrvPostAlloc(ctx, 16));
    w->gradient = static_cast<double*>(nrvPostAlloc(ctx, 16));
    w->hessian = static_cast<double*>(nrvPostAlloc(ctx, 24));
    nrvPostScratch(w, 2, 2);
    qor::host::DataSetError e;
    c.run.out = qor::host::openOutputDataSet("'" + path + "'", "", &e);
    nrvPostSetup(&c.run);
    nrvPostSample(&c.run);
  });
  effectsAt = nullptr;
  logPost = targetLogPost;
  ASSERT_EQ(s.rc, 0);
  auto rows = qortest::readCsvRows(path);
  ASSERT_EQ(rows.size(), 401u);
  EXPECT_EQ(rows[0][2], "beta1");
  int repeats = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    const double covp2 = std::stod(rows[i][1]), beta = std::stod(rows[i][2]);
    EXPECT_NEAR(beta, 1000 * covp2, 1e-5) << "row " << i;
    if (i > 1 && rows[i][1] == rows[i - 1][1]) ++repeats;
  }
  EXPECT_GT(repeats, 10);  // the chain did reject proposals
}

// Rejection sampling with a bound far above the log ratio: draws are in
// bounds but practically never accepted; the loop ends with note 550 once
// the in-bounds draws pass the attempt limit.
TEST(PosteriorSampling, RejectionWithoutAcceptanceEnds) {
  SamplerCase c(nrvAlgRejection, 100);
  c.run.haveLogRBound = 1;
  c.run.logBound = 60;
  Sample s = c.draw();
  ASSERT_EQ(s.rc, 4);  // sampling that ends without a sample warns
  EXPECT_NE(qortest::findMessage(337, 550), nullptr);
  EXPECT_TRUE(s.rows.empty());
}

// One sampled parameter whose transformation is 0 maps every draw to 0:
// refused as a singular transformation.
TEST(PosteriorSampling, ZeroTransformationIsSingular) {
  SamplerCase c(nrvAlgImportance, 10);
  const std::string t = posttest::writeCsv("tdata", "CovP1\n0\n");
  const std::string in = posttest::writeCsv("tin", "y\n1\n");
  LevelizeSource source{};
  c.f.ctx->levelizer.source = &source;
  int64_t rc = posttest::inStep([&](QorDataSet*) {
    source.dataSet = posttest::openCsv(in);
    c.run.tdata = posttest::openCsv(t);
    NrvPostWork* w = &c.run.w;
    c.run.theta0 = c.thetaArea.data();
    w->point = static_cast<double*>(nrvPostAlloc(c.f.ctx.get(), 8));
    nrvPostScratch(w, 1, 1);
    nrvPostSetup(&c.run);
  });
  EXPECT_EQ(rc, 1012);
  EXPECT_NE(qortest::findMessage(337, 504), nullptr);
}

// A bound below the log ratio is violated: with ONECHAIN it is raised
// (notes 540, 541) and the violating draw repeats the previous sample
// number; without, the bound is searched again (542) and the numbering
// restarts at 1 after the earlier run's observations.
TEST(PosteriorSampling, ViolatedBound) {
  for (int oneChain : {1, 0}) {
    SamplerCase c(nrvAlgRejection, 200);
    c.run.haveLogRBound = 1;
    c.run.logBound = -40;
    c.run.oneChain = oneChain;
    Sample s = c.draw();
    ASSERT_EQ(s.rc, 4) << oneChain;  // each violation of the bound warns
    EXPECT_NE(qortest::findMessage(337, 540), nullptr) << oneChain;
    const int col = s.column("sample");
    ASSERT_GE(col, 0);
    if (oneChain) {
      EXPECT_NE(qortest::findMessage(337, 541), nullptr);
      EXPECT_EQ(qortest::findMessage(337, 542), nullptr);
      EXPECT_EQ(c.run.restarts, 0);
      EXPECT_GT(c.run.logBound, -40);
      // The first draw violates: it is written with sample number 0.
      EXPECT_EQ(s.rows[0][col], 0.0);
      EXPECT_GT(s.rows.size(), 200u);
      EXPECT_EQ(s.rows.back()[col], 200.0);
    } else {
      EXPECT_NE(qortest::findMessage(337, 542), nullptr);
      EXPECT_GE(c.run.restarts, 1);
      // After the last restart the numbering runs 1 .. NSAMPLE.
      EXPECT_EQ(s.rows.back()[col], 200.0);
      EXPECT_EQ(s.rows[s.rows.size() - 200][col], 1.0);
      EXPECT_GT(s.rows.size(), 200u);
    }
  }
}

namespace {

double flatLogPost(const double*) { return 0.0; }

// Near a singular 2 x 2 covariance (1, 0.9, 1), normal with sd 0.2 in
// each element: a random walk from there often steps to an indefinite G.
double nearSingular(const double* x) {
  const double c[3] = {1.0, 0.9, 1.0};
  double h = 0;
  for (int i = 0; i < 3; ++i) h += (x[i] - c[i]) * (x[i] - c[i]);
  return -h / (2 * 0.04);
}

struct LogPostScope {
  explicit LogPostScope(double (*f)(const double*)) { logPost = f; }
  ~LogPostScope() { logPost = targetLogPost; }
};

// Packed 2 x 2 inverse.
void inverse2(const double* g, double* out) {
  const double det = g[0] * g[2] - g[1] * g[1];
  out[0] = g[2] / det, out[1] = -g[1] / det, out[2] = g[0] / det;
}

}  // namespace

// An inverted-Wishart base record draws from the density it evaluates:
// with nu = 12 and Psi = [4 1; 1 2] the draws' mean is Psi / (nu - 3) and
// the mean of their inverses nu Psi^-1 (closed forms), each within 4 Monte
// Carlo standard errors.
TEST(PosteriorSampling, InvertedWishartDrawsFollowTheirDensity) {
  LogPostScope flat(flatLogPost);
  SamplerCase c(nrvAlgImportance, 20000, 3);
  c.thetaArea = {1, 0.2, 1, 1, 0.2, 1};
  c.f.ctx->theta = c.thetaArea.data();
  c.beforeSetup = [&] {
    NrvContext* ctx = c.f.ctx.get();
    NrvPostWork* w = &c.run.w;
    w->baseCount = 1;
    w->baseFromData = 1;
    w->baseDens = static_cast<NrvDensityRec*>(nrvPostAlloc(ctx, sizeof(NrvDensityRec)));
    NrvDensityRec* d = w->baseDens;
    *d = NrvDensityRec{};
    d->type = nrvDensIW;
    d->count = 3;
    d->dim = 2;
    d->valueCount = 4;
    d->values = static_cast<double*>(nrvPostAlloc(ctx, 4 * 8));
    const double v[4] = {12, 4, 1, 2};
    std::copy(v, v + 4, d->values);
    AllocDenBase(ctx, w);
  };
  Sample s = c.draw();
  ASSERT_EQ(s.rc, 0);
  ASSERT_EQ(s.rows.size(), 20000u);
  const double psiInv[3] = {2.0 / 7, -1.0 / 7, 4.0 / 7};
  const double want[6] = {4.0 / 9, 1.0 / 9, 2.0 / 9, 12 * psiInv[0], 12 * psiInv[1], 12 * psiInv[2]};
  std::vector<std::vector<double>> x(6);
  for (const auto& r : s.rows) {
    double inv[3];
    inverse2(r.data(), inv);
    for (int k = 0; k < 3; ++k) x[k].push_back(r[k]), x[3 + k].push_back(inv[k]);
  }
  const std::vector<double> ones(s.rows.size(), 1.0);
  for (int k = 0; k < 6; ++k) {
    double mean, se;
    batchMean(x[k], ones, &mean, &se);
    EXPECT_NEAR(mean, want[k], 4 * se) << "moment " << k << " se " << se;
  }
}

// The samples of an unstructured block are covariance matrices: a random
// walk next to a singular G writes only positive definite ones (a step to
// an indefinite G repeats the current state).
TEST(PosteriorSampling, UnstructuredSamplesArePositiveDefinite) {
  LogPostScope target(nearSingular);
  SamplerCase c(nrvAlgRwChain, 3000, 3);
  c.thetaArea = {1, 0.5, 1, 1, 0.5, 1};
  c.f.ctx->theta = c.thetaArea.data();
  c.asy = {0.04, 0, 0.04, 0, 0, 0.04};
  c.f.ctx->asyCovParms = c.asy.data();
  NrvCovStruct un{};
  un.code = NRV_COV_UN;
  un.dim = 2;
  un.nParms = 3;
  c.f.ctx->covStructs = &un;
  c.f.ctx->nCovStructs = 1;
  Sample s = c.draw();
  ASSERT_EQ(s.rc, 0);
  ASSERT_EQ(s.rows.size(), 3000u);
  int indefinite = 0;
  for (const auto& r : s.rows)
    if (!(r[0] > 0 && r[0] * r[2] - r[1] * r[1] > 0)) ++indefinite;
  EXPECT_EQ(indefinite, 0);
  // The walk moves: the check rejects steps, not the whole chain.
  std::vector<double> g11;
  for (const auto& r : s.rows) g11.push_back(r[0]);
  std::sort(g11.begin(), g11.end());
  EXPECT_GT(std::unique(g11.begin(), g11.end()) - g11.begin(), 300);
}

}  // namespace norva_post_sampling_test
