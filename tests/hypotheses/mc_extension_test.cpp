// The comparison extension on its own: families, correlation classes and the
// single-step adjustments of every method against the reference comparisons.
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mc_reference.h"
#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor/hkmclsm.h"
#include "qor/hypotheses/mc_request.h"
#include "qor/status.h"
#include "qor_test.h"

namespace {

struct Outcome {
  int corrClass = -99, exact = -1, n = -1;
  char side = 0;
  std::vector<double> p, crit;
  std::vector<McComparisonRecord> records;
  std::vector<std::string> labels;
  double critical = NAN;
  uint32_t prepareStatus = 0, runStatus = 0;
};

struct Settings {
  int family = -1;
  char side = 'B';
  int method = 0;
  int stepdown = 0;         // 1 FREE, 2 LOGICAL
  int report = 0;
  double nsamp = 0;
  double seed = 1234;
  int threaded = 0, workers = 0;
  int cv = 0;
};

// Runs one request through the extension as the module would.
Outcome RunRequest(const mcref::Family& f, const Settings& s, McContext** keep = nullptr) {
  Outcome o;
  qortest::runInStep([&] {
    void* word = nullptr;
    auto* ext = static_cast<HkmclsmExtension*>(hkExtensionLoad(Exported_HKHandle, U"hkmclsm", 7, 0, &word));
    ASSERT_NE(ext, nullptr);
    McRequest r;
    std::memset(&r, 0, sizeof r);
    r.estimateCount = f.k;
    r.method = s.method;
    r.family = s.family;
    r.sidedness = s.side;
    r.controlLevel = f.control;
    r.df = f.df;
    r.covariance = const_cast<double*>(f.cov.data());
    r.alpha = 0.05;
    r.estimates = const_cast<double*>(f.estimates.data());
    r.scale = 1.0;
    r.equalWeights = 1;
    r.kernelPool = qorGcb()->sessionPool;
    const int n = s.family == -1 ? f.k * (f.k - 1) / 2 : (s.family == -5 || s.family == -6 ? f.k : f.k - 1);
    o.records.assign(n, McComparisonRecord{});
    r.comparisons = o.records.data();
    McParmBlock b;
    std::memset(&b, 0, sizeof b);
    b.one = 1;
    b.estimateCount = f.k;
    b.method = s.method;
    b.family = s.family;
    b.sidedness = s.side;
    b.controlLevel = f.control;
    b.stepdown[0] = s.stepdown;
    b.stepdown[1] = s.report;
    b.stepdown[2] = -1;
    b.stepdown[5] = 60;
    b.df = f.df;
    b.covariance = r.covariance;
    b.alpha = 0.05;
    b.seed = s.seed;
    b.accuracy = 0.005;
    b.eps = 0.01;
    b.sampleOption = s.nsamp;
    b.controlVariates = s.cv;
    b.timeIncrement = 30;
    b.estimates = r.estimates;
    b.scale = 1.0;
    b.equalWeights = 1;
    b.comparisons = r.comparisons;
    b.request = &r;
    b.threaded = s.threaded;
    b.workers = s.workers;
    McContext* c = ext->ops->createContext(ext, &b, 0);
    ASSERT_NE(c, nullptr);
    o.prepareStatus = c->ops->prepare(c);
    int32_t cls = -99;
    c->ops->getAttribute(c, MCA_CORRELATION_CLASS, &cls, 0);
    if (cls >= 0 && o.prepareStatus == 0)
      o.runStatus = s.method == -5 ? c->ops->simulate(c) : c->ops->compute(c);
    c->ops->getAttribute(c, MCA_CORRELATION_CLASS, &o.corrClass, 0);
    c->ops->getAttribute(c, MCA_EXACT, &o.exact, 0);
    c->ops->getAttribute(c, MCA_COMPARISON_COUNT, &o.n, 0);
    c->ops->getAttribute(c, MCA_SIDEDNESS, &o.side, 0);
    const double* p = nullptr;
    const double* cv = nullptr;
    c->ops->getAttribute(c, MCA_ADJUSTED_P, &p, 0);
    c->ops->getAttribute(c, MCA_CRITICAL_VALUES, &cv, 0);
    c->ops->getAttribute(c, MCA_CRITICAL_VALUE, &o.critical, 0);
    if (p) o.p.assign(p, p + o.n);
    if (cv) o.crit.assign(cv, cv + o.n);
    for (int i = 0; i < f.k; i++)
      for (int j = 0; j < f.k; j++) {
        if (s.family == -1 && i < j) o.labels.push_back(f.levels[i] + " - " + f.levels[j]);
        if (s.family <= -2 && s.family >= -4 && j == f.control && i != j) o.labels.push_back(f.levels[i] + " - " + f.levels[j]);
      }
    if (s.family == -5)
      for (int i = 0; i < f.k; i++) o.labels.push_back(f.levels[i] + " - average");
    if (keep)
      *keep = c;
    else
      c->ops->destroy(&c);
    ext->ops->release(ext);
  });
  return o;
}

int FamilyCode(const std::string& comparisons, const std::string& side) {
  if (comparisons == "pairs") return -1;
  if (comparisons == "average") return -5;
  return side == "U" ? -3 : (side == "L" ? -4 : -2);
}

// Reference rows of one family and comparison kind, keyed by label.
std::map<std::string, mcref::Row> RefRows(const std::string& fam, const std::string& comparisons,
                                          const std::string& side) {
  std::map<std::string, mcref::Row> out;
  for (const mcref::Row& r : mcref::ReadCsv("mc_singlestep.csv"))
    if (r.at("family") == fam && r.at("comparisons") == comparisons && r.at("sidedness") == side)
      out[r.at("comparison")] = r;
  return out;
}

struct MethodCase {
  const char* column;
  int method;
  double pTol, critTol;
};

typedef std::vector<std::pair<std::string, std::string>> Kinds;

// Every method of the reference for the given families and comparison kinds.
void CheckSingleStep(const std::vector<const char*>& families, const Kinds& kinds) {
  for (const char* fam : families) {
    mcref::Family f = mcref::LoadFamily(fam);
    for (auto kind : kinds) {
      auto ref = RefRows(fam, kind.first, kind.second);
      ASSERT_FALSE(ref.empty());
      const bool twoSided = kind.second == "B";
      std::vector<MethodCase> cases = {{"bonferroni", -1, 1e-6, 1e-4}, {"sidak", -2, 1e-6, 1e-4}};
      if (twoSided) {
        cases.push_back({"scheffe", -4, 1e-6, 1e-4});
        cases.push_back({"smm", -3, 1e-6, 1e-4});
      }
      if (kind.first == "pairs") cases.push_back({"tukey", 0, 1e-6, 1e-4});
      if (kind.first == "control" && f.corrClass < 2) cases.push_back({"dunnett", 0, 1e-6, 1e-4});
      if (kind.first == "control" && f.corrClass == 2) cases.push_back({"mvt", 0, 5e-3, 5e-3});
      if (kind.first == "average") cases.push_back({"mvt", 0, 1e-4, 1e-4});
      for (const MethodCase& mc : cases) {
        SCOPED_TRACE(std::string(fam) + " " + kind.first + " " + kind.second + " " + mc.column);
        Settings s;
        s.family = FamilyCode(kind.first, kind.second);
        s.side = kind.second[0];
        s.method = mc.method;
        Outcome o = RunRequest(f, s);
        ASSERT_EQ(o.corrClass, f.corrClass);
        ASSERT_EQ(o.n, (int)ref.size());
        ASSERT_EQ((int)o.p.size(), o.n);
        EXPECT_EQ(o.side, s.family == -3 ? 'U' : (s.family == -4 ? 'L' : kind.second[0]));
        const bool ownExact = !((s.family == -1 && f.corrClass != 0) || (s.family <= -2 && s.family >= -4 && f.corrClass == 2));
        EXPECT_EQ(o.exact, ownExact ? 1 : 0);
        for (int c = 0; c < o.n; c++) {
          auto it = ref.find(o.labels[c]);
          ASSERT_NE(it, ref.end()) << o.labels[c];
          const mcref::Row& r = it->second;
          EXPECT_NEAR(o.p[c], mcref::Num(r, std::string("p_") + mc.column), mc.pTol) << o.labels[c];
          const double rc = mcref::Num(r, std::string("crit_") + mc.column);
          if (!std::isnan(rc)) { EXPECT_NEAR(o.crit[c] / rc, 1.0, mc.critTol) << o.labels[c]; }
          const McComparisonRecord& rec = o.records[c];
          EXPECT_NEAR(rec.estimate, mcref::Num(r, "estimate"), 1e-9 * (1 + std::fabs(rec.estimate)));
          EXPECT_NEAR(rec.stdErr, mcref::Num(r, "se"), 1e-9 * rec.stdErr);
          EXPECT_NEAR(rec.t, mcref::Num(r, "t"), 1e-8 * (1 + std::fabs(rec.t)));
          EXPECT_EQ(rec.estimable, 1);
          EXPECT_DOUBLE_EQ(rec.adjustedP, o.p[c]);
          const double half = o.crit[c] * rec.stdErr;
          if (s.side == 'L') {
            EXPECT_TRUE(std::isnan(rec.lower));
            EXPECT_NEAR(rec.upper, rec.estimate + half, 1e-9 * (1 + half));
          } else if (s.side == 'U') {
            EXPECT_TRUE(std::isnan(rec.upper));
            EXPECT_NEAR(rec.lower, rec.estimate - half, 1e-9 * (1 + half));
          } else {
            EXPECT_NEAR(rec.upper - rec.lower, 2 * half, 1e-9 * (1 + half));
          }
        }
      }
    }
  }
}

TEST(McExtension, SingleStepMatchesReference) {
  CheckSingleStep({"F0", "F1", "F2", "F3"}, {{"pairs", "B"}, {"control", "B"}, {"control", "U"}, {"control", "L"}});
  CheckSingleStep({"F3"}, {{"average", "B"}});
}

// The multivariate-t probabilities of ANOM over 6 and 12 singular dimensions
// take about a minute each family at their error bound: run by hand.
TEST(McExtension, DISABLED_LargeAnomFamiliesMatchReference) {
  CheckSingleStep({"F0", "F1", "F2"}, {{"average", "B"}});
}

}  // namespace

namespace {

// Simulated adjusted p-values against the exact multivariate-t ones; the same
// numbers for any worker count; the returned seed goes on with the stream.
TEST(McExtension, SimulationAgreesWithTheExactFamilyAndIgnoresWorkerCount) {
  mcref::Family f = mcref::LoadFamily("F1");
  auto ref = RefRows("F1", "pairs", "B");
  Settings s;
  s.family = -1;
  s.method = -5;
  s.nsamp = 20000;
  s.seed = 20261217;
  Outcome serial = RunRequest(f, s);
  ASSERT_EQ(serial.runStatus, 0u);
  ASSERT_EQ(serial.n, 15);
  const double N = s.nsamp;
  for (int c = 0; c < serial.n; c++) {
    const double exact = mcref::Num(ref.at(serial.labels[c]), "p_mvt");
    EXPECT_NEAR(serial.p[c], exact, 4 * std::sqrt(exact * (1 - exact) / N) + 1 / N) << serial.labels[c];
  }
  // The simulated quantile's exact coverage (the reference's crit_mvt has
  // P(max <= crit) = 0.95; the simulated one is within ACC of it).
  const double critMvt = mcref::Num(ref.begin()->second, "crit_mvt");
  EXPECT_NEAR(serial.critical, critMvt, 0.005 * critMvt * 5);
  for (int workers : {2, 4}) {
    Settings t = s;
    t.threaded = 1;
    t.workers = workers;
    Outcome o = RunRequest(f, t);
    EXPECT_EQ(o.p, serial.p) << workers;
    EXPECT_EQ(o.critical, serial.critical) << workers;
  }
  // Default sample size from ACC and EPS, and a seed that continues.
  Settings d = s;
  d.nsamp = 0;
  McContext* keep = nullptr;
  Outcome first = RunRequest(f, d, &keep);
  double size = 0, seed = 0;
  keep->ops->getAttribute(keep, MCA_SAMPLE_SIZE, &size, 0);
  keep->ops->getAttribute(keep, MCA_SEED, &seed, 0);
  const McSimResult* sim = nullptr;
  keep->ops->getAttribute(keep, MCA_SIM_RESULT, &sim, 0);
  ASSERT_NE(sim, nullptr);
  EXPECT_EQ(sim->seed, (int64_t)d.seed);
  EXPECT_NEAR(sim->coverage, 0.95, 0.005);
  const double z = 2.5758293035489004;
  EXPECT_EQ(size, std::ceil(0.05 * 0.95 * (z / 0.005) * (z / 0.005)));
  EXPECT_NE(seed, d.seed);
  keep->ops->destroy(&keep);
  Settings next = d;
  next.seed = seed;
  Outcome second = RunRequest(f, next);
  EXPECT_NE(second.p, first.p);
  Outcome again = RunRequest(f, next);
  EXPECT_EQ(again.p, second.p);
}

// Throughput of the simulation for the 66 comparisons of 12 means.
TEST(McExtension, DISABLED_SimulationThroughput) {
  mcref::Family f = mcref::LoadFamily("F0");
  double base = 0;
  for (int workers : {1, 2, 4}) {
    Settings s;
    s.family = -1;
    s.method = -5;
    s.nsamp = 400000;
    s.threaded = workers > 1;
    s.workers = workers;
    const auto t0 = std::chrono::steady_clock::now();
    RunRequest(f, s);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double rate = s.nsamp / secs;
    if (workers == 1) base = rate;
    std::printf("workers %d: %.0f samples/s (%.2f x one worker)\n", workers, rate, rate / base);
  }
}

}  // namespace

namespace {

// Step-down p-values: Holm and Shaffer for Bonferroni, the free step-down and
// Westfall's truncated closed test for the multivariate t.
TEST(McExtension, StepDownMatchesReference) {
  struct Case {
    const char* column;
    int method, type;
  };
  const Case cases[] = {{"p_holm", -1, 1}, {"p_shaffer", -1, 2}, {"p_free", 0, 1}, {"p_westfall", 0, 2}};
  for (const char* fam : {"F1", "F3"}) {
    mcref::Family f = mcref::LoadFamily(fam);
    for (const char* kind : {"pairs", "control"}) {
      std::map<std::string, mcref::Row> ref;
      for (const mcref::Row& r : mcref::ReadCsv("mc_stepdown.csv"))
        if (r.at("family") == fam && r.at("comparisons") == kind) ref[r.at("comparison")] = r;
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(fam) + " " + kind + " " + c.column);
        Settings s;
        s.family = std::string(kind) == "pairs" ? -1 : -2;
        s.method = c.method;
        s.stepdown = c.type;
        s.report = 1;
        McContext* keep = nullptr;
        Outcome o = RunRequest(f, s, &keep);
        ASSERT_EQ(o.n, (int)ref.size());
        for (int i = 0; i < o.n; i++)
          EXPECT_NEAR(o.p[i], mcref::Num(ref.at(o.labels[i]), c.column), 5e-4) << o.labels[i];
        const McSubsetRecord* sub = nullptr;
        keep->ops->getAttribute(keep, MCA_SUBSETS, &sub, 0);
        ASSERT_NE(sub, nullptr);
        EXPECT_GE(sub->count, o.n);
        EXPECT_EQ(sub->pEval == nullptr, c.method == -1);
        EXPECT_EQ(sub->partition != nullptr, c.method == 0 && s.family == -1);
        keep->ops->destroy(&keep);
      }
    }
  }
}

}  // namespace

namespace {

// Simulated step-down: the free step-down and Westfall's logical version come
// within the sampling error of the reference's multivariate-t values, with the
// same numbers at any worker count; the subsets carry the simulated p-values.
TEST(McExtension, SimulatedStepDownMatchesReference) {
  mcref::Family f = mcref::LoadFamily("F1");
  std::map<std::string, mcref::Row> ref;
  for (const mcref::Row& r : mcref::ReadCsv("mc_stepdown.csv"))
    if (r.at("family") == "F1" && r.at("comparisons") == "pairs") ref[r.at("comparison")] = r;
  for (const auto& c : {std::make_pair("p_free", 1), std::make_pair("p_westfall", 2)}) {
    SCOPED_TRACE(c.first);
    Settings s;
    s.family = -1;
    s.method = -5;
    s.stepdown = c.second;
    s.report = 1;
    s.nsamp = 20000;
    s.seed = 777;
    McContext* keep = nullptr;
    Outcome o = RunRequest(f, s, &keep);
    ASSERT_EQ(o.n, 15);
    const double N = s.nsamp;
    for (int i = 0; i < o.n; i++) {
      const double exact = mcref::Num(ref.at(o.labels[i]), c.first);
      // The reference's own integration error is below 5e-4.
      EXPECT_NEAR(o.p[i], exact, 4 * std::sqrt(exact * (1 - exact) / N) + 1 / N + 5e-4) << o.labels[i];
    }
    const McSubsetRecord* sub = nullptr;
    keep->ops->getAttribute(keep, MCA_SUBSETS, &sub, 0);
    ASSERT_NE(sub, nullptr);
    if (c.second == 1) {
      EXPECT_EQ(sub->count, o.n);
    } else {
      EXPECT_GT(sub->count, o.n);  // later steps have several sets
    }
    for (int r = 0; r < sub->count; r++) {
      EXPECT_LE(sub->simple[r], sub->adjP[r]);
      EXPECT_NEAR(sub->seAdjP[r], std::sqrt(sub->simple[r] * (1 - sub->simple[r]) / N), 1e-15);
    }
    keep->ops->destroy(&keep);
    Settings t = s;
    t.threaded = 1;
    t.workers = 3;
    EXPECT_EQ(RunRequest(f, t).p, o.p);
  }
}

}  // namespace

namespace {

// Three estimates whose third is the mean of the other two: every difference
// is a multiple of the first minus the second, so the comparisons span one
// dimension. Scheffe's critical value is then the t quantile (rank 1, not
// k - 1 = 2), for all pairs (rank from N S N, N = C'C) as for the control
// family (rank of the comparisons' covariance); every pair has |t| = 2, and
// Tukey's p-values are those of the range of three normal means at 2 sqrt(2).
TEST(McExtension, RankDeficientCovariance) {
  mcref::Family f;
  f.name = "third is the mean";
  f.k = 3;
  f.control = 0;
  f.levels = {"a", "b", "c"};
  const double v1 = 2.0, v2 = 3.0, c12 = 0.5;
  f.cov = {v1, c12, v2, (v1 + c12) / 2, (c12 + v2) / 2, (v1 + v2 + 2 * c12) / 4};
  f.estimates = {10.0, 14.0, 12.0};
  // Two df: P(|T| > t) = 1 - t / sqrt(t^2 + 2), the quantile in closed form.
  const double q = 0.95, t975 = std::sqrt(2 * q * q / (1 - q * q));
  const double pScheffe = 1 - 2 / std::sqrt(6.0);
  f.df = 2;
  for (int family : {-1, -2}) {
    SCOPED_TRACE(family);
    Settings s;
    s.family = family;
    s.method = -4;
    Outcome o = RunRequest(f, s);
    ASSERT_EQ(o.n, family == -1 ? 3 : 2);
    ASSERT_EQ((int)o.p.size(), o.n);
    for (int c = 0; c < o.n; c++) {
      EXPECT_NEAR(std::fabs(o.records[c].t), 2.0, 1e-12) << o.labels[c];
      EXPECT_NEAR(o.crit[c], t975, 1e-9 * t975) << o.labels[c];
      EXPECT_NEAR(o.p[c], pScheffe, 1e-9) << o.labels[c];
    }
  }
  // Infinite df: the normal quantile and tail.
  f.df = qorMissing();
  {
    Settings s;
    s.method = -4;
    Outcome o = RunRequest(f, s);
    ASSERT_EQ(o.n, 3);
    for (int c = 0; c < o.n; c++) {
      EXPECT_NEAR(o.crit[c], 1.959963984540054, 1e-9) << o.labels[c];
      EXPECT_NEAR(o.p[c], std::erfc(std::sqrt(2.0)), 1e-9) << o.labels[c];
    }
  }
  // P(range of three N(0, 1) <= r) = 3 * integral of phi(z) (Phi(z) - Phi(z - r))^2.
  auto Phi = [](double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); };
  const double r = 2 * std::sqrt(2.0), lo = -12, hi = 12;
  const int steps = 20000;
  double integral = 0;
  for (int i = 0; i <= steps; i++) {
    const double z = lo + (hi - lo) * i / steps;
    const double g = std::exp(-z * z / 2) / std::sqrt(2 * M_PI) * std::pow(Phi(z) - Phi(z - r), 2);
    integral += g * (i == 0 || i == steps ? 1 : (i % 2 ? 4 : 2));
  }
  const double pTukey = 1 - 3 * integral * (hi - lo) / steps / 3;
  Settings s;
  s.method = 0;
  Outcome o = RunRequest(f, s);
  ASSERT_EQ(o.n, 3);
  for (int c = 0; c < o.n; c++) EXPECT_NEAR(o.p[c], pTukey, 1e-6) << o.labels[c];
}

}  // namespace
