// Asymptotic covariance of the covariance parameters against 2 H^-1, H the
// central-difference Hessian of a dense REML criterion in the reported
// parameters, and against the reference values. The derivative terms fed in
// are central differences of the dense criterion's parts in the optimized
// parameters (ratios when the residual variance is profiled).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "estimation/nrv_asycov.h"
#include "output/document.h"
#include "tables/nrv_table_helpers.h"
#include "qor/services.h"
#include "state/nrv_context.h"
#include "fit_dense.h"
#include "reml_models.h"
#include "qor_test.h"

namespace norva_fit_asycov_test {

using namespace fitdense;

namespace {

// Reported parameters from ratios and the residual variance.
std::vector<double> fromRatios(const RemlModel& m, const std::vector<double>& g, double s) {
  std::vector<double> p(g.size() + 1);
  for (size_t i = 0; i < g.size(); ++i) p[i] = m.scale[i] == 1 ? s * g[i] : g[i];
  p[g.size()] = s;
  return p;
}

Mat gradHess(const std::function<double(const std::vector<double>&)>& f, const std::vector<double>& x,
             std::vector<double>* grad) {
  int n = (int)x.size();
  grad->assign(n, 0);
  for (int i = 0; i < n; ++i) {
    // fourth-order central difference
    double h = 1e-3 * (std::fabs(x[i]) + 1e-2);
    auto at = [&](double d) {
      std::vector<double> v = x;
      v[i] += d;
      return f(v);
    };
    (*grad)[i] = (8 * (at(h) - at(-h)) - (at(2 * h) - at(-2 * h))) / (12 * h);
  }
  return centralHessian(f, x);
}

std::vector<double> packed(const Mat& H) {
  std::vector<double> p;
  for (int i = 0; i < H.rows; ++i)
    for (int j = 0; j <= i; ++j) p.push_back(H(i, j));
  return p;
}

struct Terms {
  std::vector<double> gradTrace, gradQuad, hessTrace, hessQuad;
};

// Terms of the optimized parameters: without profiling the reported ones,
// with it the ratios (the residual variance at 1 inside).
Terms terms(const RemlModel& m, const std::vector<double>& est, bool profiled) {
  Terms t;
  size_t c = profiled ? est.size() - 1 : est.size();
  std::vector<double> x(est.begin(), est.begin() + c);
  double s = est.back();
  if (profiled)
    for (size_t i = 0; i < c; ++i)
      if (m.scale[i] == 1) x[i] /= s;
  auto full = [&](const std::vector<double>& v) { return profiled ? fromRatios(m, v, 1.0) : v; };
  auto L = [&](const std::vector<double>& v) {
    double q;
    return remlParts(m, full(v), &q);
  };
  auto Q = [&](const std::vector<double>& v) {
    double q;
    remlParts(m, full(v), &q);
    return q;
  };
  Mat HL = gradHess(L, x, &t.gradTrace);
  Mat HQ = gradHess(Q, x, &t.gradQuad);
  t.hessTrace = packed(HL);
  t.hessQuad = packed(HQ);
  return t;
}

std::vector<double> refVector(const std::string& json, const std::string& model, const std::vector<std::string>& names) {
  std::vector<double> v;
  for (const auto& n : names) v.push_back(jsonNumber(json, {model, "estimates", n}));
  return v;
}
double refMatrix(const std::string& json, const std::string& model, const std::string& key, int i, int j) {
  size_t at = json.find("\"" + model + "\"");
  at = json.find("\"" + key + "\"", at);
  at = json.find('[', at) + 1;
  for (int r = 0; r < i; ++r) at = json.find(']', at) + 1;
  at = json.find('[', at) + 1;
  for (int c = 0; c < j; ++c) at = json.find(',', at) + 1;
  return std::stod(json.substr(at));
}

struct Case {
  RemlModel (*make)();
  std::vector<std::string> names;
};

// Runs nrvAsyCompute on the dense terms; returns AsyCov as a dense matrix.
Mat compute(const RemlModel& m, const std::vector<double>& est, bool profiled, bool ddf, std::vector<double>* thetaOut,
            NrvAsyResult* resOut, const std::vector<double>& lower = {}, const Terms* given = nullptr) {
  const Terms t = given ? *given : terms(m, est, profiled);
  int c = profiled ? (int)est.size() - 1 : (int)est.size();
  int e = (int)est.size();
  std::vector<double> theta(est), prev(e);
  if (profiled)
    for (int i = 0; i < c; ++i)
      if (m.scale[i] == 1) theta[i] /= est.back();
  std::vector<double> lo = lower.empty() ? std::vector<double>(c, -1.797e308) : lower, up(c, 1.797e308);
  NrvAsyInput in{};
  in.c = c;
  in.profiled = profiled;
  in.gradTrace = t.gradTrace.data();
  in.gradQuad = t.gradQuad.data();
  in.hessTrace = t.hessTrace.data();
  in.hessQuad = t.hessQuad.data();
  in.iterated = 1;
  in.obsUsed = m.X.rows;
  in.residDf = m.X.rows - rank(m.X);
  in.residVarMin = in.varianceFloor = 1.110223024625157e-12;
  in.sweepTol = 1.110223024625157e-12;
  in.lowerBounds = lo.data();
  in.upperBounds = up.data();
  in.profileScale = m.scale.data();
  in.ddfNeedsMatrix = ddf;
  in.optEndedNormally = 1;
  std::vector<double> a((size_t)e * (e + 1) / 2), work(2 * e * e + 4 * e + 8);
  std::vector<char> status(e);
  NrvAsyResult res{};
  res.asyCov = a.data();
  res.status = status.data();
  qortest::runInStep([&] { nrvAsyCompute(&in, theta.data(), prev.data(), &res, work.data()); });
  if (thetaOut) *thetaOut = theta;
  if (resOut) *resOut = res;
  Mat A(e, e);
  for (int i = 0; i < e; ++i)
    for (int j = 0; j <= i; ++j) A(i, j) = A(j, i) = a[(size_t)i * (i + 1) / 2 + j];
  return A;
}

}  // namespace

// Profiled (the default), profiled with the information moved to the data
// scale first (a df method needs it), and not profiled: the same AsyCov,
// equal to 2 H^-1 of the dense criterion and to the reference; the
// parameters come back on the reported scale; AsyCorr is its correlation
// form.
TEST(AsyCovTest, EqualsTwiceInverseHessianOfDenseCriterion) {
  std::string json = readText(qortest::sharedPath("reference/inference/asycov.json"));
  const Case cases[] = {{machinesModel, {"Worker", "Worker*Machine", "Residual"}},
                        {sleepstudyUnModel, {"UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"}},
                        {orthodontAr1Model, {"AR(1)", "Residual"}}};
  for (const Case& k : cases) {
    RemlModel m = k.make();
    std::vector<double> est = refVector(json, m.name, k.names);
    int e = (int)est.size();
    Mat H = centralHessian([&](const std::vector<double>& p) { return reml(m, p); }, est);
    Mat want = scale(inverse(H), 2.0);
    const Terms profiledTerms = terms(m, est, true), plainTerms = terms(m, est, false);
    for (int mode = 0; mode < 3; ++mode) {
      bool profiled = mode < 2, ddf = mode == 1;
      std::vector<double> theta;
      NrvAsyResult res{};
      Mat A = compute(m, est, profiled, ddf, &theta, &res, {}, profiled ? &profiledTerms : &plainTerms);
      EXPECT_EQ(res.rank, e) << m.name;
      EXPECT_EQ(res.freeCount, e) << m.name;
      for (int i = 0; i < e; ++i) {
        EXPECT_NEAR(theta[i], est[i], 1e-12 * std::fabs(est[i])) << m.name << " theta " << i;
        for (int j = 0; j < e; ++j) {
          double scaleij = std::sqrt(std::fabs(want(i, i) * want(j, j)));
          EXPECT_NEAR(A(i, j), want(i, j), 1e-5 * scaleij) << m.name << " mode " << mode << " (" << i << "," << j << ")";
          EXPECT_NEAR(A(i, j), refMatrix(json, m.name, "asycov_observed", i, j), 1e-5 * scaleij)
              << m.name << " reference (" << i << "," << j << ")";
        }
      }
      if (mode == 0) {
        std::vector<double> packedA;
        for (int i = 0; i < e; ++i)
          for (int j = 0; j <= i; ++j) packedA.push_back(A(i, j));
        nrvAsyCorrelation(packedA.data(), e, 1.110223024625157e-12);
        for (int i = 0; i < e; ++i)
          for (int j = 0; j <= i; ++j)
            EXPECT_NEAR(packedA[(size_t)i * (i + 1) / 2 + j], refMatrix(json, m.name, "asycorr_observed", i, j), 1e-5)
                << m.name << " corr (" << i << "," << j << ")";
      }
    }
  }
}

// A variance component on its lower bound (the one-way fixture with
// MS(between) < MS(within)) drops out of the count and the rank, its row and
// column are 0, and the residual variance gets 2 s^2 / (N - 1).
TEST(AsyCovTest, ParameterOnBoundHasZeroRowAndIsNotCounted) {
  Table t = readTable("oneway_negvar.csv");
  RemlModel m;
  m.name = "oneway";
  m.X = ones(t.rows);
  m.y = t.num("y");
  Mat Zg = indicators(t.text.at("g"));
  Mat V1 = mul(Zg, transpose(Zg)), I = identity(t.rows);
  m.V = [=](const std::vector<double>& p) { return add(scale(V1, p[0]), I, p[1]); };
  m.scale = {1};
  double mean = 0, ss = 0;
  for (double v : m.y) mean += v / m.y.size();
  for (double v : m.y) ss += (v - mean) * (v - mean);
  double s = ss / (m.y.size() - 1);
  EXPECT_NEAR(s, 3.256061, 1e-6);
  NrvAsyResult res{};
  Mat A = compute(m, {0.0, s}, true, false, nullptr, &res, {0.0});
  EXPECT_EQ(res.freeCount, 1);
  EXPECT_EQ(res.rank, 1);
  EXPECT_EQ(A(0, 0), 0.0);
  EXPECT_EQ(A(0, 1), 0.0);
  EXPECT_NEAR(A(1, 1), 2 * s * s / (m.y.size() - 1), 1e-10);
}

// Without iterations and without a request for the information the matrix
// stays zero; the correlation form leaves a zero variance's row at 0.
TEST(AsyCovTest, NotIteratedGivesZeros) {
  double gt[1] = {1}, gq[1] = {1}, ht[1] = {3}, hq[1] = {1};
  double lo[1] = {0}, up[1] = {1e300};
  int32_t sc[1] = {1};
  NrvAsyInput in{};
  in.c = 1;
  in.profiled = 1;
  in.gradTrace = gt;
  in.gradQuad = gq;
  in.hessTrace = ht;
  in.hessQuad = hq;
  in.lowerBounds = lo;
  in.upperBounds = up;
  in.profileScale = sc;
  in.residVarMin = in.sweepTol = in.varianceFloor = 1.110223024625157e-12;
  in.obsUsed = 10;
  in.residDf = 9;
  double theta[2] = {0.5, 2}, prev[2], a[3] = {7, 7, 7}, work[32];
  char status[2];
  NrvAsyResult res{};
  res.asyCov = a;
  res.status = status;
  qortest::runInStep([&] { nrvAsyCompute(&in, theta, prev, &res, work); });
  EXPECT_EQ(a[0], 0.0);
  EXPECT_EQ(a[1], 0.0);
  EXPECT_EQ(a[2], 0.0);
  EXPECT_EQ(res.freeCount, 0);
  double c[3] = {4, 0.5, 0};
  nrvAsyCorrelation(c, 2, 1.110223024625157e-12);
  EXPECT_EQ(c[0], 1.0);
  EXPECT_EQ(c[1], 0.0);
  EXPECT_EQ(c[2], 0.0);
}

// nrvasy on a state record: the AsyCov and AsyCorr tables (Row, CovParm and
// CovP1..CovPe) in the document model, the free-parameter count, and the
// parameters back on the reported scale.
TEST(AsyCovTest, TablesFromTheStateRecord) {
  // machines at its REML estimates: 2 H^-1 of the dense criterion there
  std::string json = readText(qortest::sharedPath("reference/inference/asycov.json"));
  RemlModel m = machinesModel();
  const std::vector<double> est = refVector(json, "machines", {"Worker", "Worker*Machine", "Residual"});
  Terms terms_ = terms(m, est, true);
  Mat H = centralHessian([&](const std::vector<double>& p) { return reml(m, p); }, est);
  Mat want = scale(inverse(H), 2.0);
  const int nObs = m.X.rows, rankX = m.X.cols;
  std::unique_ptr<NrvContext> ctx(new NrvContext());
  std::vector<double> theta = {est[0] / est[2], est[1] / est[2], est[2]}, prev(3), asy(6), lo = {0, 0, 0},
                      up = {1e300, 1e300, 1e300};  // K + 1 entries, as the work memory lays them out
  std::vector<char> status(4);
  std::vector<int32_t> scale_ = {1, 1};
  NrvCovStruct cs[2] = {};
  for (int k = 0; k < 2; ++k) {
    cs[k].code = NRV_COV_VC;
    cs[k].dim = 1;
    cs[k].nParms = 1;
    cs[k].parmOffset = k;
  }
  std::vector<char> names(64, ' ');
  ctx->theta = theta.data();
  ctx->thetaPrev = prev.data();
  ctx->asyCovParms = asy.data();
  ctx->asyStatus = status.data();
  ctx->optLower = lo.data();
  ctx->optUpper = up.data();
  ctx->profileScale = scale_.data();
  ctx->covStructs = cs;
  ctx->nCovStructs = 2;
  ctx->nCovParms = 2;
  ctx->nCovParmsAll = 3;
  ctx->residualMethod = 2;
  ctx->gradTrace = terms_.gradTrace.data();
  ctx->gradQuad = terms_.gradQuad.data();
  ctx->hessTrace = terms_.hessTrace.data();
  ctx->hessQuad = terms_.hessQuad.data();
  ctx->iterate = 1;
  ctx->nObsUsed = nObs;
  ctx->residDf = nObs - rankX;
  ctx->residVarMin = ctx->singularTol = 1.110223024625157e-12;
  ctx->printAsyCov = ctx->printAsyCorr = 1;
  ctx->nameWidth = 32;
  ctx->nameBuf = names.data();
  qor::host::currentDocument().clear();
  int32_t rc = -1;
  qortest::runInStep([&] {
    NrvTableRec rec;
    std::memset(&rec, 0, sizeof rec);
    ASSERT_EQ(xobinit(&rec, 0), 0);
    nrvtvep(&rec);
    ctx->tableRec = &rec;
    rc = nrvasy(ctx.get());
    ctx->tableRec = nullptr;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ctx->freeCovParmCount, 3);
  EXPECT_EQ(ctx->nstar, nObs - rankX);
  EXPECT_NEAR(theta[0], est[0], 1e-12 * est[0]);
  const qor::host::OutputTable* a = qor::host::currentDocument().findTable("AsyCov");
  const qor::host::OutputTable* c = qor::host::currentDocument().findTable("AsyCorr");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(a->templatePath, "Anvo.Norva.AsyCov");
  ASSERT_EQ(a->rows.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a->rows[i][a->columnIndex("Row")].integer, i + 1);
    for (int j = 0; j < 3; ++j) {
      double sc = std::sqrt(want(i, i) * want(j, j));
      const std::string col = "CovP" + std::to_string(j + 1);
      EXPECT_NEAR(a->rows[i][a->columnIndex(col)].number, want(i, j), 1e-5 * sc) << i << "," << j;
      EXPECT_NEAR(c->rows[i][c->columnIndex(col)].number, want(i, j) / sc, 1e-5) << i << "," << j;
    }
  }
  std::string last = a->rows[2][a->columnIndex("CovParm")].text;
  EXPECT_EQ(last.substr(0, 8), "Residual");
}

}  // namespace norva_fit_asycov_test
