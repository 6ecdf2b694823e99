// The noncentral t distribution and the quantile confidence limits.
#include <algorithm>
#include <map>

#include "posterior_refs.h"
#include "qor/posterior/noncentral_t.h"

namespace {

using nlohmann::json;

// Each case goes through both routes: zplbtnc for the probability, then zlogtnc for the logarithms
// of the same distribution. The logarithms are held to absolute tolerances, which amount to
// relative ones on the probabilities themselves.
TEST(NoncentralT, CdfLogTailsAndDensity) {
  const json ref = posterior_test::reference("noncentral_t.json");
  for (const json& c : ref["cdf"]) {
    const double t = c["t"], nu = c["nu"], delta = c["delta"];
    const std::string what = c.dump();
    double p;
    ASSERT_EQ(zplbtnc(&p, t, nu, delta), 0) << what;
    const double cdf = c["cdf"];
    // The error allowed scales with the thinner tail, so a value near 1 can't hide a poor upper
    // tail: cdf = 0.999999 leaves 1e-6 and allows about 1e-16. The floor of 1e-300 keeps the bound
    // above zero when 1 - cdf rounds to 0.
    const double smaller = std::fmin(cdf, 1 - cdf);
    EXPECT_LE(std::fabs(p - cdf), 1e-10 * std::fmax(smaller, 1e-300)) << what;
    NctRequest r{};
    r.flags = 3;
    r.x = t, r.df = nu, r.delta = delta;
    r.allowSmallDf = 1;
    ASSERT_EQ(zlogtnc(&r), 0) << what;
    EXPECT_NEAR(r.logCdf, c["log_cdf"].get<double>(), 1e-10) << what;
    EXPECT_NEAR(r.logUpper, c["log_upper"].get<double>(), 1e-10) << what;
    EXPECT_NEAR(r.logDensity, c["log_density"].get<double>(), 1e-9) << what;
    // The call must leave the selection in flags as it was set; its status comes back as the
    // return value alone.
    EXPECT_EQ(r.flags, 3);
  }
  for (const json& m : ref["moments"]) {
    NctRequest r{};
    r.flags = 1;
    r.x = 0.5, r.df = m["nu"], r.delta = m["delta"];
    // The return code is not looked at here; the moments carry the check. A null in the reference
    // asks for NaN, so a moment that does not exist is tested as well.
    zlogtnc(&r);
    posterior_test::expectNear(m["mean"], r.mean, 1e-12, m.dump());
    posterior_test::expectNear(m["sd"], r.sd, 1e-10, m.dump());  // nu/(nu-2)(1+delta^2) - mean^2 cancels
  }
}

TEST(NoncentralT, QuantilesAndRefusals) {
  const json ref = posterior_test::reference("noncentral_t.json");
  for (const json& q : ref["quantiles"]) {
    const double p = q["p"], nu = q["nu"], delta = q["delta"], x = q["x"], dens = q["density_at_x"];
    // An error dp in probability moves the quantile by about dp / density, so the tolerance in x
    // widens where the density is thin. With p = 0.975 and density 0.05 it is 2e-6 * 0.025 / 0.05
    // = 1e-6.
    const double tol = 2e-6 * std::fmin(p, 1 - p) / dens;
    double a = 0, b = 0;
    ASSERT_EQ(zuniqnc(&a, p, nu, delta), 0) << q.dump();
    EXPECT_NEAR(a, x, tol) << q.dump();
    // zqtnc may decline a case that zuniqnc solves; its answer is compared only when it returns 0.
    if (zqtnc(&b, p, nu, delta) == 0) {
      EXPECT_NEAR(b, x, tol) << q.dump();
    }
    NctRequest r{};
    // With flags 4 the quantile is found from the lower probability p and comes back in x, the
    // field that is an input for the distribution function.
    r.flags = 4;
    r.p = p, r.df = nu, r.delta = delta;
    ASSERT_EQ(zlogtnc(&r), 0) << q.dump();
    EXPECT_NEAR(r.x, x, tol) << q.dump();
    NctRequest u{};
    u.flags = 8;
    // With flags 8 the same point is asked for through the upper probability. Forming 1 - p drops
    // digits of a small p (p = 1e-12 keeps about four), hence the tolerance ten times as wide.
    u.q = 1 - p, u.df = nu, u.delta = delta;
    ASSERT_EQ(zlogtnc(&u), 0) << q.dump();
    EXPECT_NEAR(u.x, x, 10 * tol) << q.dump();
  }
  for (const json& f : ref["expected_failures"]) {
    if (f["routine"] == "zplbtnc") {
      double p;
      EXPECT_EQ(zplbtnc(&p, f["t"], f["nu"], f["delta"]), f["code"].get<int32_t>()) << f.dump();
    } else {
      NctRequest r{};
      r.flags = f["flags"];
      // Keys that a case leaves out fall back to harmless values, so the expected code comes from
      // the arguments the case names.
      r.p = f.value("p", 0.5), r.df = f.value("nu", 5.0), r.delta = f.value("delta", 0.0);
      EXPECT_EQ(zlogtnc(&r), f["code"].get<int32_t>()) << f.dump();
    }
  }
  // t = 0 is Phi(-delta); delta = 0 is the central t.
  double p0, c0, q0;
  // The sign of the variable is the sign of the shifted normal in its numerator, so at t = 0 the
  // degrees of freedom drop out and Phi(-1.5) = 0.0668 is left.
  ASSERT_EQ(zplbtnc(&p0, 0, 4, 1.5), 0);
  EXPECT_NEAR(p0, 0.0668072012688581, 1e-15);
  ASSERT_EQ(zplbtnc(&c0, 2, 4, 0), 0);
  EXPECT_NEAR(c0, 0.9419417382415922, 1e-12);
  ASSERT_EQ(zqtnc(&q0, 0.975, 4, 0), 0);
  EXPECT_NEAR(q0, 2.7764451051977987, 1e-10);
  double d0;
  // The result is a logarithm, so it is compared with log(0.375) and not with 0.375.
  ASSERT_EQ(zldntnc(0, 4, 0, &d0), 0);
  EXPECT_NEAR(d0, std::log(0.375), 1e-14);  // the t4 density at 0
}

TEST(QuantileLimits, DistributionFreeRanks) {
  const json ref = posterior_test::reference("quantile_limits.json");
  for (const json& c : ref["zdfciqt"]) {
    double l, u, cov;
    const int32_t rc = zdfciqt(c["n"], c["alpha"], c["p"], c["type"], &l, &u, &cov);
    EXPECT_EQ(rc, c["code"].get<int32_t>()) << c.dump();
    // Ranks are whole numbers held in doubles, so they must match exactly. They are compared
    // whatever code came back, and since NaN equals nothing, these cases must all deliver numbers.
    EXPECT_EQ(l, c["lower_rank"].get<double>()) << c.dump();
    EXPECT_EQ(u, c["upper_rank"].get<double>()) << c.dump();
    EXPECT_NEAR(cov, c["coverage"].get<double>(), 1e-12) << c.dump();
  }
  for (const json& c : ref["zdfciqt_refusals"]) {
    double l, u, cov;
    EXPECT_EQ(zdfciqt(c["n"], c["alpha"], c["p"], c["type"], &l, &u, &cov), 2) << c.dump();
    // The three variables start without a value, so a refusal has to write NaN into each of them
    // itself.
    EXPECT_TRUE(std::isnan(l) && std::isnan(u) && std::isnan(cov));
  }
}

// The first 50 draws of a column as a frequency list.
struct FreqList {
  // Nodes point at each other and into weights. Both vectors are therefore sized once before any
  // address is taken, and a copied FreqList would still point into the storage of its source.
  std::vector<FreqNode> nodes;
  std::vector<double> weights;
  FreqSummary summary{};
  explicit FreqList(const std::string& column) {
    std::vector<double> x = posterior_test::chain(column);
    x.resize(50);
    // The map merges equal draws and sorts them in ascending order: 3, 1, 3 becomes 1 with count 1
    // and 3 with count 2. A NaN key would break that order, so the first 50 cells must all be
    // present.
    std::map<double, int64_t> counts;
    double s = 0, ss = 0;
    for (double v : x) counts[v]++, s += v;
    const double mean = s / 50;
    for (double v : x) ss += (v - mean) * (v - mean);
    nodes.resize(counts.size());
    weights.resize(counts.size());
    size_t i = 0;
    for (const auto& [v, c] : counts) {
      weights[i] = (double)c;
      // The second pointer, previous, starts as null; zuniqnt is expected to fill it in while it
      // walks the list.
      nodes[i] = FreqNode{i + 1 < counts.size() ? &nodes[i + 1] : nullptr, nullptr, c, &weights[i], v};
      i++;
    }
    summary = FreqSummary{50, mean, std::sqrt(ss / 49), 50};
  }
};

struct LimitsOut {
  std::vector<double> q, nl, nu, dl, du, dlr, dur, cov;
  QuantileLimitsRequest req{};
  explicit LimitsOut(const std::vector<double>& probs) {
    // Outputs start as missing, so a slot that zuniqnt never writes can't pass for a computed
    // number.
    for (auto* v : {&q, &nl, &nu, &dl, &du, &dlr, &dur, &cov}) v->assign(probs.size(), qorMissing());
    req.wantMode = 1;
    req.count = (int64_t)probs.size();
    // Only the address is kept, so the caller's probabilities must outlive this object.
    req.probabilities = probs.data();
    req.quantiles = q.data(), req.normalLower = nl.data(), req.normalUpper = nu.data();
    req.dfLower = dl.data(), req.dfUpper = du.data(), req.dfLowerRank = dlr.data(), req.dfUpperRank = dur.data();
    req.dfCoverage = cov.data();
  }
};

TEST(QuantileLimits, FrequencyListQuantilesModesAndLimits) {
  const json ref = posterior_test::reference("quantile_limits.json")["zuniqnt"];
  for (const char* column : {"iid", "ties"}) {
    const json& w = ref[column];
    const std::vector<double> probs = w["probabilities"].get<std::vector<double>>();
    for (int def = 1; def <= 5; def++) {
      // A new list for each definition, because zuniqnt writes back links into the nodes and a
      // later run could otherwise pass on those of an earlier one.
      FreqList list(column);
      LimitsOut out(probs);
      ASSERT_EQ(zuniqnt(def, &list.summary, &list.nodes[0], &out.req), 0);
      for (size_t i = 0; i < probs.size(); i++)
        posterior_test::expectNear(w["quantiles"][std::to_string(def)][i], out.q[i], 1e-12,
                                   std::string(column) + " def " + std::to_string(def));
      EXPECT_EQ(out.req.distinct, w["distinct"].get<int64_t>());
      EXPECT_EQ(out.req.maxFrequency, w["max_frequency"].get<int64_t>());
      EXPECT_EQ(out.req.modeCount, w["mode_count"].get<int64_t>());
      // Tolerance 0 asks for the very value of a draw, or NaN where the reference holds null.
      posterior_test::expectNear(w["mode"], out.req.mode, 0, column);
      EXPECT_EQ(out.req.lastNode, &list.nodes.back());
      EXPECT_EQ(list.nodes[1].previous, &list.nodes[0]);
    }
    // A column without normal limits skips the distribution-free checks below as well.
    if (!w.contains("normal_limits")) continue;
    for (const char* kind : {"two_sided", "one_sided"}) {
      const json& nl = w["normal_limits"][kind];
      FreqList list(column);
      LimitsOut out(probs);
      out.req.normalLimits = nl["normalLimits"];
      out.req.normalAlpha = nl["normalAlpha"];
      ASSERT_EQ(zuniqnt(5, &list.summary, &list.nodes[0], &out.req), 0);
      for (size_t i = 0; i < probs.size(); i++) {
        posterior_test::expectNear(nl["lower"][i], out.nl[i], 1e-8, std::string(kind) + " lower");
        // Upper limits are compared only for the two-sided request, which is 3.
        if (out.req.normalLimits == 3) posterior_test::expectNear(nl["upper"][i], out.nu[i], 1e-8, kind);
      }
    }
    for (const char* kind : {"distribution_free_limits", "distribution_free_limits_lower",
                             "distribution_free_limits_upper"}) {
      const json& d = w[kind];
      FreqList list(column);
      LimitsOut out(probs);
      out.req.dfLimits = d["dfLimits"];
      out.req.dfAlpha = d["dfAlpha"];
      ASSERT_EQ(zuniqnt(5, &list.summary, &list.nodes[0], &out.req), 0);
      for (size_t i = 0; i < probs.size(); i++) {
        const json& e = d["by_probability"][i];
        // A null entry means there is no reference for that probability, and nothing is checked.
        if (e.is_null()) continue;
        EXPECT_EQ(out.dlr[i], e["lower_rank"].get<double>()) << kind << i;
        EXPECT_EQ(out.dur[i], e["upper_rank"].get<double>()) << kind << i;
        EXPECT_NEAR(out.cov[i], e["coverage_percent"].get<double>(), 1e-10) << kind << i;
        if (e.contains("lower")) posterior_test::expectNear(e["lower"], out.dl[i], 1e-12, kind);
        if (e.contains("upper")) posterior_test::expectNear(e["upper"], out.du[i], 1e-12, kind);
      }
    }
  }
}

}  // namespace
