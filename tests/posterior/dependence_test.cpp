// Serial dependence: autocorrelations, effective sample size, Monte Carlo
// standard error, and the serial-correlation request.
#include "posterior_refs.h"
#include "qor/posterior/mcmc_summary.h"
#include "qor/posterior/time_series.h"
#include "request_args.h"

namespace {

using nlohmann::json;
using posterior_test::RequestArgs;

struct EssResult {
  int32_t code;
  double ess, time, efficiency, mcse, sd, ratio;
  int32_t meets;
};

// One driver call with ESS and MCSE on the given draws.
EssResult RunEss(const std::vector<double>& x, const char* label = nullptr, int32_t minEss = 0) {
  EssResult out{};
  qortest::runInStep([&] {
    RequestArgs a;
    a.draws = x.data();
    a.ndraws = (int64_t)x.size();
    a.ess = 1, a.mcse = 1, a.minEss = minEss;
    McmcSummary* r = nullptr;
    ASSERT_EQ(a.setUp(&r), 0);
    std::string name = label ? label : "";
    r->label->text = name.data();
    r->label->length = (int32_t)name.size();
    out.code = zmcmsum(r);
    out.ess = r->ess->ess, out.time = r->ess->time, out.efficiency = r->ess->efficiency;
    out.meets = r->ess->meetsMinimum;
    out.mcse = r->mcse->mcse, out.sd = r->mcse->stddev, out.ratio = r->mcse->ratio;
    zmcmfre(r);
  });
  return out;
}

TEST(SerialDependence, TrendReachesTheLargestLag) {
  qortest::clearLog();
  const EssResult e = RunEss(posterior_test::chain("trend"), "trend");
  EXPECT_EQ(e.code, 4);
  const auto* m = qortest::findMessage(943, 5915);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->args, (std::vector<std::string>{"500", "trend"}));
  EXPECT_NEAR(e.ess, 28.30026548311032, 1e-9 * 28.3);
}

// The same chain at a scale of 1e-9 has the same effective sample size.
TEST(SerialDependence, ScaleDoesNotChangeTheSampleSize) {
  const EssResult a = RunEss(posterior_test::chain("ar05")), t = RunEss(posterior_test::chain("tiny"));
  EXPECT_EQ(t.code, 0);
  EXPECT_NEAR(t.ess, a.ess, 1e-9 * a.ess);
  EXPECT_NEAR(t.mcse, a.mcse * 1e-9, 1e-9 * t.mcse);
  EXPECT_NEAR(t.ratio, a.ratio, 1e-9);
}

TEST(SerialDependence, ConstantChainsAndEdgeCases) {
  // Constant, also at a tiny scale: ESS 1.
  for (double v : {3.0, 1e-12}) {
    const EssResult c = RunEss(std::vector<double>(50, v));
    EXPECT_EQ(c.code, 0);
    EXPECT_EQ(c.ess, 1);
    EXPECT_EQ(c.time, 50);
    EXPECT_EQ(c.efficiency, 1.0 / 50);
    EXPECT_EQ(c.meets, 0);
    EXPECT_EQ(c.mcse, 0);
    EXPECT_TRUE(std::isnan(c.ratio));
  }
  EXPECT_EQ(RunEss(std::vector<double>(50, 3.0), nullptr, 1).meets, 1);
  // One draw.
  const EssResult one = RunEss({4.5});
  EXPECT_EQ(one.ess, 1);
  EXPECT_EQ(one.mcse, 0);
  EXPECT_EQ(one.sd, 0);
  EXPECT_TRUE(std::isnan(one.ratio));
  // r(1) = -0.5 exactly and r(2) = 0: S = 0, ESS = n.
  std::vector<double> half;
  for (int b = 0; b < 500; b++)
    for (double v : {1.0, -1.0, 0.0, 0.0}) half.push_back(v);
  const EssResult h = RunEss(half);
  EXPECT_EQ(h.code, 0);
  EXPECT_EQ(h.ess, 2000);
  // r(1) = -2/3 and r(2) near 0: a negative sum gives no sample size (and no MCSE).
  std::vector<double> neg;
  for (int b = 0; b < 1000; b++)
    for (double v : {-3.0, 2.0, 0.0, -1.0, 0.0, 2.0}) neg.push_back(v);
  const EssResult n = RunEss(neg);
  EXPECT_EQ(n.code, 0);
  EXPECT_TRUE(std::isnan(n.ess));
  EXPECT_TRUE(std::isnan(n.time));
  EXPECT_TRUE(std::isnan(n.efficiency));
  EXPECT_EQ(n.meets, 0);
  EXPECT_TRUE(std::isnan(n.mcse));
  EXPECT_TRUE(std::isnan(n.ratio));
  EXPECT_GT(n.sd, 0);
  // White noise: the first lag is already below the cut-off: ESS = n.
  EXPECT_EQ(RunEss(posterior_test::chain("iid")).ess, 4000);
}

TEST(SerialDependence, RequestedLagsBeyondTheChain) {
  qortest::runInStep([] {
    std::vector<double> x = posterior_test::chain("ar05");
    x.resize(40);
    int32_t lags[2] = {60, 1};
    RequestArgs a;
    a.draws = x.data();
    a.ndraws = 40;
    a.acor = 1, a.acLags = lags, a.acLen = 2;
    McmcSummary* r = nullptr;
    ASSERT_EQ(a.setUp(&r), 0);
    EXPECT_EQ(r->autocorr->maxLag, 60);
    EXPECT_EQ(lags[0], 1);  // sorted in place
    ASSERT_EQ(zmcmsum(r), 0);
    EXPECT_FALSE(std::isnan(r->autocorr->results[0]));
    EXPECT_TRUE(std::isnan(r->autocorr->results[1]));
    zmcmfre(r);
    // With only MCSE asked for, the ESS block is filled on the side.
    const std::vector<double> full = posterior_test::chain("ar05");
    RequestArgs m;
    m.draws = full.data();
    m.ndraws = 4000;
    m.mcse = 1;
    r = nullptr;
    ASSERT_EQ(m.setUp(&r), 0);
    zmcmsum(r);
    EXPECT_EQ(r->ess->on, 0);
    EXPECT_FALSE(std::isnan(r->ess->ess));
    EXPECT_NEAR(r->mcse->mcse, std::sqrt(r->stats->variance / r->ess->ess), 1e-15);
    zmcmfre(r);
  });
}

void ExpectColumn(const json& want, const double* got, int32_t from, const std::string& what, int logOf = 0) {
  ASSERT_NE(got, nullptr) << what;
  for (size_t i = 0; i < want.size(); i++) {
    const json& e = want[i];
    const double a = got[from + i];
    if (e.is_null()) {
      EXPECT_TRUE(std::isnan(a)) << what << "[" << from + i << "] = " << a;
    } else {
      const double v = e.get<double>();
      // A log p-value of 2 (1 - Phi) carries the rounding of Phi near 1: an
      // ulp of Phi moves it by about 1e-16 / (p ln 10).
      const double slack = logOf > 0 ? 4e-16 * std::pow(10.0, v) : 0;
      EXPECT_LE(std::fabs(a - v), 1e-10 * std::fmax(1.0, std::fabs(v)) + slack) << what << "[" << from + i << "]";
    }
  }
}

TEST(TimeSeries, RequestReproducesTheReference) {
  const json ref = posterior_test::reference("timeseries.json");
  struct Case {
    const char* key;
    const char* column;
    int rows;
    int lag;
  };
  for (const Case& c : {Case{"ar05_first200_lag20", "ar05", 200, 20}, Case{"gaps_first300_lag15", "gaps", 300, 15}}) {
    const json& w = ref[c.key];
    std::vector<double> x = posterior_test::chain(c.column);
    x.resize(c.rows);
    for (int df : {0, 2}) {
      qortest::runInStep([&] {
        MemPool* pool = xmpoolc(0, 1024, 2);
        TsCorrOptions all;
        all.useFlags = 1;
        for (auto& f : all.flags) f = 1;
        TsCorrRequest* r = nullptr;
        ASSERT_EQ(ztssci(pool, 5, 1, &all, &r), 0);  // grows to the lag asked for
        ASSERT_EQ(ztsscc(r, x.data(), (int64_t)x.size(), df, c.lag), 0) << c.key;
        EXPECT_EQ(r->effectiveLag, w["effective_lag"].get<int32_t>());
        EXPECT_NEAR(r->mean, w["mean"].get<double>(), 1e-12);
        for (int k = 0; k <= r->effectiveLag; k++) {
          EXPECT_EQ(r->pairs[k], w["pairs"][k].get<int64_t>()) << k;
          EXPECT_EQ(r->lag[k], k);
        }
        ExpectColumn(w["acov"], r->column[TSC_ACOV], 0, "acov");
        ExpectColumn(w["acf"], r->column[TSC_ACF], 0, "acf");
        ExpectColumn(w["acf_se"], r->column[TSC_ACF_SE], 0, "acf_se");
        ExpectColumn(w["pacf"], r->column[TSC_PACF], 0, "pacf");
        ExpectColumn(w["pacf_se"], r->column[TSC_PACF_SE], 0, "pacf_se");
        ExpectColumn(w["iacf"], r->column[TSC_IACF], 0, "iacf");
        ExpectColumn(w["iacf_se"], r->column[TSC_IACF_SE], 0, "iacf_se");
        const char* groups[3] = {"acf_derived", "pacf_derived", "iacf_derived"};
        const int first[3] = {TSC_ACF, TSC_PACF, TSC_IACF};
        for (int g = 0; g < 3; g++) {
          ExpectColumn(w[groups[g]]["indicator"], r->column[first[g] + 2], 1, std::string(groups[g]) + " ind");
          ExpectColumn(w[groups[g]]["normalized"], r->column[first[g] + 3], 1, std::string(groups[g]) + " norm");
          ExpectColumn(w[groups[g]]["pvalue"], r->column[first[g] + 4], 1, std::string(groups[g]) + " p");
          ExpectColumn(w[groups[g]]["log_pvalue"], r->column[first[g] + 5], 1, std::string(groups[g]) + " logp", 1);
        }
        ExpectColumn(w["white_noise"], r->column[TSC_WN], 0, "white noise");
        ExpectColumn(w[df == 0 ? "white_noise_p_dfadjust0" : "white_noise_p_dfadjust2"], r->column[TSC_WN_P], 0,
                     "white noise p");
        ztssct(&r);
        EXPECT_EQ(r, nullptr);
        xmpoold(pool);
      });
    }
  }
}

MemPool* FailingPool() {
  static MemPool p{[](MemPool*, int64_t, int64_t) -> void* { return nullptr; },
                   [](MemPool*, void*, int64_t, int64_t) -> int64_t { return 0; }};
  return &p;
}

// Autocovariances against the plain sum over pairs, lag by lag in ascending
// order: the same bits whether or not the series has gaps elsewhere, at every
// lag up to and past the series' end.
TEST(TimeSeries, AutocovariancesAreThePlainPairSums) {
  std::vector<double> x = posterior_test::chain("ar05");
  for (int64_t n : {int64_t(5), int64_t(17), int64_t(40), int64_t(203)}) {
    const int32_t maxLag = (int32_t)(n + 3);
    std::vector<double> a(x.begin(), x.begin() + n), acov(maxLag + 1);
    std::vector<int64_t> pairs(maxLag + 1);
    ASSERT_EQ(ztsscov(a.data(), n, maxLag, nullptr, acov.data(), pairs.data(), nullptr), n);
    for (int32_t lag = 0; lag <= maxLag; lag++) {
      if (lag >= n) {
        EXPECT_TRUE(std::isnan(acov[lag])) << n << " " << lag;
        EXPECT_EQ(pairs[lag], 0);
        continue;
      }
      double sum = 0;
      for (int64_t j = 0; j + lag < n; j++) sum += x[j] * x[j + lag];
      EXPECT_EQ(acov[lag], sum / (double)n) << n << " " << lag;
      EXPECT_EQ(pairs[lag], n - lag);
    }
  }
}

TEST(TimeSeries, FailureCodes) {
  qortest::runInStep([] {
    MemPool* pool = xmpoolc(0, 1024, 2);
    TsCorrRequest* r = nullptr;
    EXPECT_EQ(ztssci(nullptr, 5, 1, nullptr, &r), -99);
    EXPECT_EQ(ztssci(pool, 5, 1, nullptr, nullptr), -99);
    EXPECT_EQ(ztssci(pool, -1, 1, nullptr, &r), -2);
    EXPECT_EQ(ztssci(FailingPool(), 5, 1, nullptr, &r), -1);
    EXPECT_EQ(r, nullptr);
    ASSERT_EQ(ztssci(pool, 20, 1, nullptr, &r), 0);
    // The default columns.
    EXPECT_NE(r->column[TSC_WN_P], nullptr);
    EXPECT_EQ(r->column[TSC_WN_LOGP], nullptr);
    EXPECT_EQ(r->column[TSC_ACF_IND], nullptr);
    const double nan = qorMissing();
    const double none[3] = {nan, nan, nan}, flat[4] = {nan, 2, 2, 2};
    EXPECT_EQ(ztsscc(nullptr, flat, 4, 0, 3), -99);
    EXPECT_EQ(ztsscc(r, flat, 0, 0, 3), -99);
    EXPECT_EQ(ztsscc(r, flat, 4, 0, -1), -99);
    EXPECT_EQ(ztsscc(r, none, 3, 0, 2), -10);
    EXPECT_EQ(ztsscc(r, flat, 4, 0, 2), -12);
    // Ten values asked for 20 lags: lags 0 .. 9, status 1.
    std::vector<double> ten = posterior_test::chain("ar05");
    ten.resize(10);
    EXPECT_EQ(ztsscc(r, ten.data(), 10, 0, 20), 1);
    EXPECT_EQ(r->effectiveLag, 9);
    EXPECT_EQ(r->status, 1);
    ztssct(&r);
    ztssct(&r);
    xmpoold(pool);
  });
  // The stateless routines.
  double acov[3], acf[3], se[3], mean;
  int64_t pairs[3];
  double flat[4] = {5, 5, 5, 5};
  EXPECT_EQ(ztsscor(flat, 4, 2, &mean, acov, pairs, acf, se), -12);
  double one[1] = {1};
  EXPECT_EQ(ztsscor(one, 1, 0, &mean, acov, pairs, acf, se), -10);
  EXPECT_EQ(lmin(3, -2), -2);
  double r[3] = {1, 0.5, 0.25}, work[9];
  EXPECT_EQ(zposdef(r, 2, work), 1);
  double bad[3] = {1, 0.99, -0.99};
  const double lambda = zposdef(bad, 2, work);
  EXPECT_GT(lambda, 0);
  EXPECT_LT(lambda, 1);
}

}  // namespace
