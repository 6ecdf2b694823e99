// Method-of-moments estimates and their table columns, on sums of squares and
// expected-mean-square coefficients computed here from dense projections.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fit_dense.h"
#include "inference/nrv_moments.h"
#include "qor_test.h"

using namespace fitdense;

namespace {

// The quantities the data pass leaves for one table: sources in model order
// (fixed, then random), each a block of columns entering after the ones
// before it (Type 1).
struct MomentsFixture {
  int f = 0, r = 0;
  std::vector<double> ems, df;
  double errorSS = 0, errorDf = 0;
};

// Sequential projections Q_i = P([B_0 .. B_i]) - P([B_0 .. B_(i-1)]): SS_i = y'Q_i y,
// coefficient of source j: tr(B_j' Q_i B_j) (totals, as Type 1 leaves them).
MomentsFixture sequential(const std::vector<Mat>& blocks, int f, const std::vector<double>& y) {
  MomentsFixture m;
  m.f = f;
  m.r = (int)blocks.size() - f;
  const int s = (int)blocks.size();
  m.ems.assign((size_t)s * (s + 1), 0.0);
  m.df.assign(s, 0.0);
  Mat cum;
  Mat Pprev(y.size(), y.size());
  int rprev = 0;
  for (int i = 0; i < s; ++i) {
    cum = hcat(cum, blocks[i]);
    Mat P = projection(cum);
    int rk = rank(cum);
    Mat Q = add(P, Pprev, -1.0);
    m.df[i] = rk - rprev;
    for (int j = i; j < s; ++j) m.ems[(size_t)i * (s + 1) + j] = trace(mul(mul(transpose(blocks[j]), Q), blocks[j]));
    m.ems[(size_t)i * (s + 1) + s] = quad(Q, y);
    Pprev = P;
    rprev = rk;
  }
  Mat R = add(identity((int)y.size()), Pprev, -1.0);
  m.errorSS = quad(R, y);
  m.errorDf = (double)y.size() - rprev;
  return m;
}

struct Solved {
  MomentsFixture fx;
  NrvMomentsInput in{};
  std::vector<double> theta, sigma2, w, denMs, denDf, F, P;
  std::vector<int32_t> codes;
  NrvMomentsResult res{};
  int32_t rc = -1;
};

void solve(Solved& s, int type) {
  const int f = s.fx.f, r = s.fx.r, n = f + r;
  s.in = NrvMomentsInput{f, r, type, s.fx.ems.data(), s.fx.df.data(), s.fx.errorSS, s.fx.errorDf,
                         1.110223024625157e-12, 1.110223024625157e-12};
  s.theta.assign(r + 1, 0);
  s.sigma2.assign(r + 1, 0);
  s.w.assign((size_t)n * (r + 1), 0);
  s.codes.assign(n, 0);
  s.denMs.assign(n, 0);
  s.denDf.assign(n, 0);
  s.F.assign(n, 0);
  s.P.assign(n, 0);
  s.res = NrvMomentsResult{s.theta.data(), s.sigma2.data(), s.w.data(), s.codes.data(), s.denMs.data(),
                           s.denDf.data(), s.F.data(), s.P.data(), 0, 0};
  qortest::runInStep([&] { s.rc = nrvMomentsSolve(&s.in, &s.res); });
}

MomentsFixture machines(int dropEvery) {
  Table t = readTable("machines.csv", dropEvery);
  std::vector<Mat> blocks = {ones(t.rows), indicators(t.text.at("Machine")), indicators(t.text.at("Worker")),
                             indicators(t.cross("Worker", "Machine"))};
  return sequential(blocks, 2, t.num("score"));
}

void expectRel(double got, double want, double tol, const std::string& what) {
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << what;
}

std::string text(const char* area, int32_t n) { return n < 0 ? std::string("<no fit>") : std::string(area, n); }

}  // namespace

// Unbalanced machines: Type 1 estimates, error terms (synthesised with
// Satterthwaite df for Machine and Worker), F and p against the reference
// tables; the Type 1 coefficients come in as totals and are divided by df.
TEST(MomentsTest, Type1UnbalancedMachinesMatchesReference) {
  std::string json = readText(qortest::sharedPath("reference/inference/moments.json"));
  Solved s;
  s.fx = machines(7);
  solve(s, 1);
  ASSERT_EQ(s.rc, 0);
  const std::vector<std::string> model = {"machines_u", "type1"};
  auto ref = [&](const std::string& source, const std::string& key) {
    std::vector<std::string> k = model;
    k.push_back(source);
    k.push_back(key);
    return jsonNumber(json, k);
  };
  auto est = [&](const std::string& name) { return jsonNumber(json, {"machines_u", "type1", "estimates", name}); };
  expectRel(s.sigma2[0], est("Worker"), 1e-9, "Worker");
  expectRel(s.sigma2[1], est("Worker*Machine"), 1e-9, "Worker*Machine");
  expectRel(s.sigma2[2], est("Residual"), 1e-9, "Residual");
  expectRel(s.theta[0] * s.theta[2], est("Worker"), 1e-9, "ratio times residual");
  const char* sources[] = {"Machine", "Worker", "Worker*Machine"};
  for (int i = 0; i < 3; ++i) {
    int src = i + 1;  // source 0 is the intercept
    std::string name = sources[i];
    // the normalised coefficients are the per-df reference values
    expectRel(s.fx.ems[(size_t)src * 5 + 2], ref(name, "ems_Worker"), 1e-9, name + " ems");
    expectRel(s.w[(size_t)src * 3 + 0], ref(name, "w_Worker"), 1e-8, name + " w_Worker");
    expectRel(s.w[(size_t)src * 3 + 1], ref(name, "w_Worker*Machine"), 1e-8, name + " w_WM");
    expectRel(s.w[(size_t)src * 3 + 2], ref(name, "w_Residual"), 1e-8, name + " w_Residual");
    expectRel(s.denMs[src], ref(name, "error_ms"), 1e-9, name + " error MS");
    expectRel(s.denDf[src], ref(name, "error_df"), 1e-8, name + " error df");
    expectRel(s.F[src], ref(name, "F"), 1e-8, name + " F");
    expectRel(s.P[src], ref(name, "p"), 1e-8, name + " p");
  }
  EXPECT_LT(s.codes[1], 0);
  EXPECT_LT(s.codes[2], s.codes[1]);  // numbered in source order
  EXPECT_EQ(s.codes[3], 2);           // the residual mean square alone
}

// Balanced machines, Type 3 (coefficients per df as the data pass leaves
// them): Machine and Worker are tested against MS(Worker*Machine) alone, and
// the texts name the components with short best-fit coefficients.
TEST(MomentsTest, Type3BalancedMachinesTestsAgainstInteraction) {
  std::string json = readText(qortest::sharedPath("reference/inference/moments.json"));
  Solved s;
  s.fx = machines(0);
  // per df: Type 3 coefficients enter as they are
  for (int i = 0; i < 4; ++i)
    for (int j = i; j < 4; ++j)
      if (s.fx.df[i] > 0) s.fx.ems[(size_t)i * 5 + j] /= s.fx.df[i];
  solve(s, 3);
  ASSERT_EQ(s.rc, 0);
  expectRel(s.sigma2[0], jsonNumber(json, {"machines", "type3", "estimates", "Worker"}), 1e-9, "Worker");
  expectRel(s.sigma2[1], jsonNumber(json, {"machines", "type3", "estimates", "Worker*Machine"}), 1e-9, "WM");
  EXPECT_EQ(s.codes[1], 1);  // Machine: MS(Worker*Machine)
  EXPECT_EQ(s.codes[2], 1);  // Worker: MS(Worker*Machine)
  EXPECT_EQ(s.codes[3], 2);
  expectRel(s.F[1], 20.5760829640743, 1e-8, "Machine F");
  expectRel(s.P[1], 0.000285548485771289, 1e-8, "Machine p");
  EXPECT_DOUBLE_EQ(s.denDf[1], 10.0);

  const char* names[] = {"Intercept", "Machine", "Worker", "Worker*Machine"};
  char area[200];
  std::string ems, err;
  qortest::runInStep([&] {
    ems = text(area, nrvEmsText(&s.in, names, 2, 1, s.fx.df[2], area, sizeof area));
    err = text(area, nrvErrorTermText(&s.in, &s.res, names, 2, area, sizeof area));
  });
  EXPECT_EQ(ems, "Var(Residual) + 3 Var(Worker*Machine) + 9 Var(Worker)");
  EXPECT_EQ(err, "MS(Worker*Machine)");
  qortest::runInStep([&] { ems = text(area, nrvEmsText(&s.in, names, 1, 1, s.fx.df[1], area, sizeof area)); });
  EXPECT_EQ(ems, "Var(Residual) + 3 Var(Worker*Machine) + Q(Machine)");
  // a text that does not fit its area
  EXPECT_EQ(nrvEmsText(&s.in, names, 1, 1, s.fx.df[1], area, 20), -1);
}

// A synthesised error term is a signed combination with best-fit
// coefficients; a coefficient of 1 is left out.
TEST(MomentsTest, SynthesisedErrorTermText) {
  Solved s;
  s.fx = machines(7);
  solve(s, 1);
  const char* names[] = {"Intercept", "Machine", "Worker", "Worker*Machine"};
  char area[200];
  std::string err;
  qortest::runInStep([&] { err = text(area, nrvErrorTermText(&s.in, &s.res, names, 1, area, sizeof area)); });
  EXPECT_EQ(err, "0.0167 MS(Worker) + 1.0417 MS(Worker*Machine) - 0.0585 MS(Residual)");
  qortest::runInStep([&] { err = text(area, nrvErrorTermText(&s.in, &s.res, names, 4, area, sizeof area)); });
  EXPECT_EQ(err, ".");
}

// The small cases: one random effect with coefficient 4 and MS 10 over MSE 2
// gives sigma2 = 2 and theta = (1, 2); a residual MS below the tolerance is
// floored; a model without random effects tests everything against MSE; a
// singular system is refused with its message.
TEST(MomentsTest, EdgeCases) {
  {
    Solved s;
    s.fx.f = 1;
    s.fx.r = 1;
    // intercept row (coefficient 4 on the component), random row: df 3, SS 30
    s.fx.ems = {1, 4, 100, 0, 4, 30};
    s.fx.df = {1, 3};
    s.fx.errorSS = 20;
    s.fx.errorDf = 10;
    solve(s, 2);
    ASSERT_EQ(s.rc, 0);
    EXPECT_DOUBLE_EQ(s.sigma2[0], 2.0);
    EXPECT_DOUBLE_EQ(s.theta[0], 1.0);
    EXPECT_DOUBLE_EQ(s.theta[1], 2.0);
    EXPECT_EQ(s.codes[1], 1);
    EXPECT_DOUBLE_EQ(s.F[1], 5.0);
    EXPECT_DOUBLE_EQ(s.denDf[1], 10.0);
    EXPECT_EQ(s.res.negative, 0);
  }
  {
    Solved s;
    s.fx.f = 1;
    s.fx.r = 1;
    s.fx.ems = {1, 4, 100, 0, 4, 3};  // MS 1 below MSE 2: a negative component
    s.fx.df = {1, 3};
    s.fx.errorSS = 1e-14;
    s.fx.errorDf = 10;
    solve(s, 2);
    ASSERT_EQ(s.rc, 0);
    EXPECT_DOUBLE_EQ(s.sigma2[1], 1.110223024625157e-12);
  }
  {
    Solved s;
    s.fx.f = 2;
    s.fx.r = 0;
    s.fx.ems = {1, 0, 50, 0, 1, 12};
    s.fx.df = {1, 2};
    s.fx.errorSS = 6;
    s.fx.errorDf = 6;
    solve(s, 3);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(s.codes[1], 0);  // r = 0: the residual
    EXPECT_DOUBLE_EQ(s.F[1], 6.0);
    EXPECT_DOUBLE_EQ(s.theta[0], 1.0);
  }
  {
    Solved s;
    s.fx.f = 0;
    s.fx.r = 2;
    s.fx.ems = {0, 0, 5, 0, 0, 5};  // no coefficients: A singular
    s.fx.df = {2, 2};
    s.fx.errorSS = 4;
    s.fx.errorDf = 4;
    qortest::clearLog();
    solve(s, 3);
    EXPECT_EQ(s.rc, 1);
    EXPECT_NE(qortest::findMessage(337, 760), nullptr);
  }
}
