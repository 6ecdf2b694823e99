// The convergence diagnostics, their once-per-request messages, and the
// Cramer-von Mises distribution under the stationarity test.
#include "posterior_refs.h"
#include "qor/posterior/cramer_von_mises.h"
#include "qor/posterior/mcmc_summary.h"
#include "request_args.h"

namespace {

using nlohmann::json;
using posterior_test::RequestArgs;

int Count(int32_t number) {
  int n = 0;
  for (const auto& e : qortest::logEntries()) n += e.catalog == 943 && e.number == number;
  return n;
}

std::vector<std::string> Args(int32_t number) {
  const auto* m = qortest::findMessage(943, number);
  return m ? m->args : std::vector<std::string>{"<none>"};
}

// Runs the driver `calls` times on the first n draws of a chain; returns the last code.
int32_t Drive(RequestArgs a, const std::vector<double>& x, int calls, McmcSummary** keep = nullptr) {
  int32_t code = -1;
  qortest::runInStep([&] {
    a.ndraws = (int64_t)x.size();
    McmcSummary* r = nullptr;
    ASSERT_EQ(a.setUp(&r), 0);
    static char name[] = "q";
    r->label->text = name;
    r->label->length = 1;
    for (int c = 0; c < calls; c++) {
      for (size_t i = 0; i < x.size(); i++) r->draws[i] = x[i];
      code = zmcmsum(r);
    }
    if (keep)
      *keep = r;
    else
      zmcmfre(r);
  });
  return code;
}

std::vector<double> First(const char* column, size_t n) {
  std::vector<double> x = posterior_test::chain(column);
  x.resize(n);
  return x;
}

TEST(Diagnostics, ShortGewekeWindowsWarnOncePerRequest) {
  RequestArgs a;
  a.geweke = 1;
  qortest::clearLog();
  EXPECT_EQ(Drive(a, First("ar05", 50), 3), 0);
  EXPECT_EQ(Count(5978), 1);
  EXPECT_EQ(Args(5978), std::vector<std::string>{"10"});
  EXPECT_EQ(Count(5973), 0);
  // Fractions 0.4 and 0.1: the last window holds 5 draws.
  a.gewFrac1 = 0.4, a.gewFrac2 = 0.1;
  qortest::clearLog();
  EXPECT_EQ(Drive(a, First("ar05", 50), 2), 0);
  EXPECT_EQ(Count(5977), 1);
  EXPECT_EQ(Args(5977), std::vector<std::string>{"10"});
  // A window that holds no draw.
  a.gewFrac1 = 0.05, a.gewFrac2 = 0.5;
  qortest::clearLog();
  EXPECT_EQ(Drive(a, First("ar05", 9), 2), 0);
  EXPECT_EQ(Count(5973), 1);
  EXPECT_EQ(Args(5973), std::vector<std::string>{"5"});
  // Fewer than 8 draws: 5972 once, before missing draws are dropped.
  RequestArgs h;
  h.geweke = 1, h.heidel = 1;
  qortest::clearLog();
  EXPECT_EQ(Drive(h, First("ar05", 7), 2), 0);
  EXPECT_EQ(Count(5972), 1);
  EXPECT_EQ(Args(5972), std::vector<std::string>{"8"});
}

TEST(Diagnostics, RafteryTooFewDrawsAndNoTransitions) {
  RequestArgs a;
  a.raftery = 1;
  qortest::clearLog();
  McmcSummary* r = nullptr;
  EXPECT_EQ(Drive(a, First("iid", 3745), 2, &r), 0);
  EXPECT_EQ(Count(5959), 1);
  EXPECT_EQ(Args(5959), (std::vector<std::string>{"3745", "3746"}));
  EXPECT_EQ(r->raftery->status, 1);
  EXPECT_EQ(r->raftery->nmin, 3746);
  EXPECT_TRUE(std::isnan(r->raftery->total));
  qortest::runInStep([&] { zmcmfre(r); });
  // The quantile at the largest draw: the chain never changes state.
  a.rlQ = 0.99999;
  qortest::clearLog();
  r = nullptr;
  EXPECT_EQ(Drive(a, First("iid", 4000), 1, &r), 4);
  EXPECT_EQ(Count(5964), 1);
  EXPECT_EQ(r->raftery->status, 4);
  EXPECT_EQ(r->raftery->enoughDraws, 0);
  qortest::runInStep([&] { zmcmfre(r); });
}

TEST(Diagnostics, SpectralMessagesAndZeroSpectra) {
  // Missing values reach the spectral step only when the driver does not drop
  // them (a request not set up here): 5974 once per driver call.
  qortest::clearLog();
  qortest::runInStep([] {
    RequestArgs a;
    a.geweke = 1, a.heidel = 1;
    std::vector<double> x = First("ar05", 200);
    x[150] = qorMissing();
    a.ndraws = 200;
    McmcSummary* r = nullptr;
    ASSERT_EQ(a.setUp(&r), 0);
    r->setUp = 0;
    for (int c = 0; c < 3; c++) {
      for (int i = 0; i < 200; i++) r->draws[i] = x[i];
      EXPECT_EQ(zmcmsum(r), 0);
      EXPECT_TRUE(std::isnan(r->geweke->z));
      EXPECT_EQ(r->heidel->stationarity, 0);
    }
    zmcmfre(r);
  });
  EXPECT_EQ(Count(5974), 3);
  // A constant second half: zero spectrum (5966, 4); constant windows: zero
  // standard error (5965, 4).
  std::vector<double> x = First("ar05", 400);
  for (int i = 200; i < 400; i++) x[i] = 1e-8;
  RequestArgs h;
  h.heidel = 1;
  qortest::clearLog();
  EXPECT_EQ(Drive(h, x, 1), 4);
  EXPECT_EQ(Count(5966), 1);
  std::vector<double> c(400, 2.5);
  RequestArgs g;
  g.geweke = 1;
  qortest::clearLog();
  EXPECT_EQ(Drive(g, c, 1), 4);
  EXPECT_EQ(Count(5965), 1);
  // Fractions that the set-up accepts and the diagnostic refuses.
  g.gewFrac1 = 0.5, g.gewFrac2 = 0.5;
  qortest::clearLog();
  EXPECT_EQ(Drive(g, First("ar05", 100), 1), 3000);
  EXPECT_EQ(Args(5952), (std::vector<std::string>{"0.5", "0.5", "0.1", "0.5"}));
}

TEST(Diagnostics, HeidelbergerWelchStarts) {
  RequestArgs h;
  h.heidel = 1;
  McmcSummary* r = nullptr;
  Drive(h, First("ar05", 101), 1, &r);
  EXPECT_EQ(r->heidel->startCount, 5);
  EXPECT_NEAR(r->heidel->starts[4], 40.4, 1e-12);
  EXPECT_EQ(r->heidel->stationarity, 1);
  qortest::runInStep([&] { zmcmfre(r); });
  // Every start of arneg fails; the reference's probabilities for each.
  const json tried = posterior_test::reference("diagnostics.json")["columns"]["arneg"]["heidel"]["tried"];
  for (const json& t : tried) {
    CvmProbRecord rec{1, t["statistic"].get<double>(), 0, 0, 0, 0};
    ASSERT_EQ(zprbvms(&rec), 0);
    EXPECT_NEAR(rec.p, t["probability"].get<double>(), 1e-6);
  }
  r = nullptr;
  Drive(h, posterior_test::chain("arneg"), 1, &r);
  EXPECT_EQ(r->heidel->stationarity, 0);
  EXPECT_EQ(r->heidel->halfwidthResult, -1);
  EXPECT_TRUE(std::isnan(r->heidel->statistic));
  qortest::runInStep([&] { zmcmfre(r); });
}

McmcGelman GelmanBlock(int64_t n, std::vector<double>& sums, std::vector<double>& squares) {
  static McmcLabel label{(char*)"g", 1};
  McmcGelman b{};
  b.label = &label;
  b.on = 1;
  b.drawsPerChain = n;
  b.chainCount = (int64_t)sums.size();
  b.sums = sums.data();
  b.sumsOfSquares = squares.data();
  b.alpha = 0.05;
  return b;
}

TEST(Diagnostics, GelmanRubinThatCannotBeFormed) {
  struct Case {
    int32_t number;
    int64_t n;
    std::vector<double> sums, squares;
  };
  const std::vector<Case> cases = {{5967, 10, {5}, {30}},
                                   {5968, 1, {5, 6}, {30, 40}},
                                   {5969, 10, {5, 5, 5}, {30, 30, 30}},
                                   {5960, 10, {10, 20}, {10, 40}}};  // constant chains: W = 0
  for (Case c : cases) {
    qortest::clearLog();
    int32_t rc = -1;
    McmcGelman b = GelmanBlock(c.n, c.sums, c.squares);
    qortest::runInStep([&] { rc = zmcmgel(&b); });
    EXPECT_EQ(rc, 4) << c.number;
    EXPECT_EQ(Count(c.number), 1) << c.number;
    EXPECT_TRUE(std::isnan(b.factor)) << c.number;
    EXPECT_TRUE(std::isnan(b.upper)) << c.number;
  }
  EXPECT_EQ(Args(5960), std::vector<std::string>{"g"});
  double f;
  EXPECT_EQ(zqf(&f, 0.975, 3, 10), 0);
  EXPECT_NEAR(f, 4.825621493405409, 1e-9);  // F(0.975; 3, 10)
  EXPECT_EQ(zqf(&f, 0.5, -1, 10), 1);
  std::vector<double> values = {1, 2, 3, 4}, out(4);
  zcumsum(values.data(), out.data(), 4);
  EXPECT_EQ(out, (std::vector<double>{1, 3, 6, 10}));
}

TEST(CramerVonMises, ReferenceDistribution) {
  const json ref = posterior_test::reference("cvm.json");
  for (const json& c : ref["cdf"]) {
    CvmProbRecord r{1, c["x"].get<double>(), 0, 0, 0, 0};
    ASSERT_EQ(zprbvms(&r), 0) << c.dump();
    EXPECT_NEAR(r.p, c["p"].get<double>(), 1e-10) << c.dump();
    EXPECT_EQ(r.seriesTolerance, 1e-12);
  }
  for (const json& q : ref["quantiles"]) {
    const double P = q["p"].get<double>();
    CvmProbRecord r{2, 0, P, 0, 0, 0};
    ASSERT_EQ(zprbvms(&r), 0) << q.dump();
    EXPECT_EQ(r.requested, P);
    CvmProbRecord back{1, r.x, 0, 0, 0, 0};
    zprbvms(&back);
    EXPECT_LT(std::fabs(back.p - P), std::fmax(1.053671212772351e-8 * P, 1e-12)) << q.dump();
    EXPECT_NEAR(r.x, q["x"].get<double>(), 1e-6) << q.dump();
  }
  for (const json& c : ref["cdf_refusals"]) {
    CvmProbRecord r{c["mode"].get<int32_t>(), c.value("x", 0.0), c.value("p", 0.0), 0, 0, 0};
    EXPECT_EQ(zprbvms(&r), c["code"].get<int32_t>()) << c.dump();
    if (c.contains("p") && c["mode"] == 1) {
      EXPECT_EQ(r.p, 0);
    }
  }
  for (const json& k : ref["k_quarter"]) {
    const double x = k["x"].get<double>(), want = k["K"].get<double>();
    EXPECT_LE(std::fabs(zklv1o4(x, 0) - want), 1e-13 * want) << x;
  }
  for (const json& k : ref["k_quarter_refusals"]) EXPECT_EQ(zklv1o4(k["x"].get<double>(), 0), -1);
  // Chebyshev series: T0 + 2 T1 + 3 T2 at 0.3, plain and with a halved c(0).
  const double c[3] = {1, 2, 3};
  int32_t type = 0;
  EXPECT_NEAR(zprcheb(c, 3, &type, 0.3), 1 + 0.6 + 3 * (2 * 0.09 - 1), 1e-15);
  type = 5;
  EXPECT_NEAR(zprcheb(c, 3, &type, 0.3), 0.5 + 0.6 + 3 * (2 * 0.09 - 1), 1e-15);
  EXPECT_EQ(type, 0);
  type = 0;
  zprcheb(c, 3, &type, 1.5);
  EXPECT_EQ(type, 1);
}

}  // namespace
