// The choices of the comparison set-up: a repeated ADJUST=, the simulation
// seed in SYSRANDOM, the step-down adjustments, the unweighted analysis of
// means, and the lines of a pair whose adjusted p-value is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/extensions.h"
#include "lsmeans_support.h"
#include "qor/gcb.h"
#include "qor/hkmclsm.h"
#include "qor/hypotheses/mc_request.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor_test.h"

namespace {

using namespace meanstest;
using namespace lsmtest;

const std::string kWbu = "class wool tension; model breaks = wool tension wool*tension; ";
const double kPi = 3.14159265358979323846;

// P(|T| > t) of Student's t with an integer df, by the finite series of the
// distribution function in theta = atan(t / sqrt(df)).
double tTwoSided(double t, int df) {
  const double theta = std::atan(std::fabs(t) / std::sqrt((double)df));
  const double c2 = std::cos(theta) * std::cos(theta), s = std::sin(theta);
  double inside;
  if (df % 2 == 1) {
    double term = 1, sum = df > 1 ? 1 : 0;
    for (int j = 3; j <= df - 2; j += 2) {
      term *= (j - 1.0) / j * c2;
      sum += term;
    }
    inside = 2 / kPi * (theta + s * std::cos(theta) * sum);
  } else {
    double term = 1, sum = 1;
    for (int j = 2; j <= df - 2; j += 2) {
      term *= (j - 1.0) / j * c2;
      sum += term;
    }
    inside = s * sum;
  }
  return 1 - inside;
}

// t with P(|T| > t) = p, by bisection.
double tQuantileTwoSided(double p, int df) {
  double lo = 0, hi = 100;
  for (int i = 0; i < 200; i++) {
    const double mid = (lo + hi) / 2;
    (tTwoSided(mid, df) > p ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

double macroNumber(const char* name) {
  double v = qorMissing();
  qortest::runInStep([&] { xjsymgn(xalanch(qorGcb()->task), name, (int64_t)std::strlen(name), &v, 'N', 0); });
  return v;
}

// The adjusted p-value of levels a and b in the Diff matrix, found by their
// LS-mean numbers.
double matrixP(const std::string& effect, const std::vector<std::string>& vars, const std::string& a,
               const std::string& b) {
  const auto* means = effectTable("LSMeans", effect);
  const auto* matrix = effectTable("Diff", effect);
  if (!means || !matrix) return -1;
  const int i = rowOfLevel(means, vars, "", a), j = rowOfLevel(means, vars, "", b);
  if (i < 0 || j < 0) return -1;
  const int ni = (int)cell(means, (size_t)i, "LSMeanNumber"), nj = (int)cell(means, (size_t)j, "LSMeanNumber");
  return matrix->rows[(size_t)ni - 1][(size_t)nj].number;
}

// The pairs of the reference's unadjusted rows, each once.
std::vector<Row> rawPairs(const std::string& effect) {
  std::vector<Row> pairs;
  for (const Row& r : reference("lsm_diffs.csv", {{"case", "wbu"}, {"effect", effect}, {"family", "all"},
                                                  {"adjust", "none"}}))
    if (r.at("first") < r.at("second")) pairs.push_back(r);
  return pairs;
}

// ADJUST= given more than once: 172/190 once for the statement, which keeps
// the first method for its every effect and BY group.
TEST(LsmeansAdjustments, RepeatedAdjustKeepsTheFirst) {
  const std::string data = sharedData("warpbreaks_unbalanced");
  runKtl(data, kWbu + "lsmeans tension / pdiff adjust=bon adjust=tukey; run;");
  EXPECT_EQ(count(172, 190), 1) << logText();
  EXPECT_EQ(notesWith(catalogNote(172, 275)), 1);
  EXPECT_EQ(notesWith(catalogNote(172, 272)), 0);
  for (const Row& w : rawPairs("tension")) {
    const auto bon = reference("lsm_diffs.csv", {{"case", "wbu"}, {"effect", "tension"}, {"family", "all"},
                                                 {"adjust", "bonferroni"}, {"first", w.at("first")},
                                                 {"second", w.at("second")}});
    ASSERT_EQ(bon.size(), 1u);
    EXPECT_TRUE(nearP(matrixP("tension", {"tension"}, w.at("first"), w.at("second")), num(bon[0], "p"), 1e-9))
        << w.at("first") << " - " << w.at("second");
  }
  runKtl(data, kWbu + "lsmeans tension / pdiff adjust=tukey; run;");
  EXPECT_EQ(count(172, 190), 0);
  // Two effects, two BY groups: one message, every table Scheffe's.
  runKtl(data, "by wool; class tension; model breaks = tension; "
               "lsmeans tension / pdiff adjust=scheffe adjust=bon adjust=sidak; run;");
  EXPECT_EQ(count(172, 190), 1) << logText();
  EXPECT_EQ(notesWith(catalogNote(172, 278)), 2);
  runKtl(data, kWbu + "lsmeans wool tension / pdiff adjust=simulate(seed=3) adjust=t; run;");
  EXPECT_EQ(count(172, 190), 1);
  EXPECT_EQ(notesWith(catalogNote(172, 279)), 2);
}

// SYSRANDOM holds the first simulation seed of the step: a given seed as
// given, a drawn one as logged with 172/384.
TEST(LsmeansAdjustments, SimulationSeedInSysrandom) {
  const std::string data = sharedData("warpbreaks_unbalanced");
  runKtl(data, kWbu + "lsmeans tension / pdiff adjust=simulate(seed=12345); run;");
  EXPECT_EQ(count(172, 384), 0);
  EXPECT_EQ(macroNumber("SYSRANDOM"), 12345);
  runKtl(data, kWbu + "lsmeans tension / pdiff adjust=simulate; run;");
  const qor::host::LogEntry* drawn = qortest::findMessage(172, 384);
  ASSERT_NE(drawn, nullptr) << logText();
  ASSERT_EQ(drawn->args.size(), 1u);
  const double seed = std::stod(drawn->args[0]);
  EXPECT_GE(seed, 1);
  EXPECT_LE(seed, 2147483646);
  EXPECT_EQ(macroNumber("SYSRANDOM"), seed);
  // A later seed of the same step, given or drawn, leaves the first in place.
  runKtl(data, kWbu + "lsmeans tension / pdiff adjust=simulate(seed=5); "
                      "lsmeans tension / pdiff adjust=simulate(seed=6); lsmeans tension / pdiff adjust=simulate; run;");
  EXPECT_EQ(count(172, 384), 1);
  EXPECT_EQ(macroNumber("SYSRANDOM"), 5);
}

// STEPDOWN over Bonferroni and Sidak is Holm's (and Holm-Sidak's) test on the
// reference's unadjusted p-values; TYPE=LOGICAL over three means tests each
// pair after the first alone (Shaffer: only one of the remaining two can be
// true once a pair differs).
TEST(LsmeansAdjustments, StepDownOfBonferroniAndSidak) {
  struct Case {
    const char* options;
    const char* effect;
    bool sidak, logical;
  };
  const Case cases[] = {
      {"adjust=bon stepdown", "tension", false, false},
      {"adjust=bon stepdown(type=free)", "wool*tension", false, false},
      {"adjust=sidak step", "wool*tension", true, false},
      {"adjust=bon stepdown(type=logical)", "tension", false, true},
      {"adjust=sidak stepdown(type=logical(2))", "tension", true, true},
  };
  for (const Case& c : cases) {
    const std::string statement = std::string("lsmeans ") + c.effect + " / pdiff " + c.options + "; run;";
    ASSERT_EQ(runKtl(sharedData("warpbreaks_unbalanced"), kWbu + statement), 0) << statement << logText();
    const std::vector<std::string> vars =
        std::string(c.effect) == "tension" ? std::vector<std::string>{"tension"} : std::vector<std::string>{"wool", "tension"};
    std::vector<Row> pairs = rawPairs(c.effect);
    std::stable_sort(pairs.begin(), pairs.end(), [](const Row& a, const Row& b) { return num(a, "p") < num(b, "p"); });
    const int m = (int)pairs.size();
    double running = 0;
    for (int j = 0; j < m; j++) {
      const double raw = num(pairs[(size_t)j], "p");
      const int tested = c.logical ? (j == 0 ? m : 1) : m - j;
      const double p = c.sidak ? 1 - std::pow(1 - raw, tested) : std::min(1.0, tested * raw);
      running = std::max(running, p);
      const std::string& a = pairs[(size_t)j].at("first");
      const std::string& b = pairs[(size_t)j].at("second");
      EXPECT_TRUE(nearP(matrixP(c.effect, vars, a, b), running, 1e-9))
          << statement << " " << a << " - " << b << ": " << matrixP(c.effect, vars, a, b) << " want " << running;
    }
  }
}

// Twelve levels have 66 differences, more than the step-down tests outside
// the simulation: 172/488 names the effect and the p-values are the
// single-step Bonferroni ones, 66 times the unadjusted ones.
TEST(LsmeansAdjustments, StepDownBeyondItsSize) {
  std::string csv = "y,a\n";
  for (int level = 1; level <= 12; level++)
    for (int rep = 0; rep < 2; rep++)
      csv += std::to_string(level * 1.5 + (rep ? 0.7 : -0.4) * (level % 3 + 1)) + "," + std::to_string(level) + "\n";
  const std::string data = writeData("twelve_levels", csv);
  runKtl(data, "class a; model y = a; lsmeans a / pdiff adjust=t; run;");
  const double raw = matrixP("a", {"a"}, "1", "12");
  ASSERT_GT(raw, 0) << logText();
  EXPECT_EQ(count(172, 488), 0);
  runKtl(data, "class a; model y = a; lsmeans a / pdiff adjust=bon stepdown; run;");
  const qor::host::LogEntry* e = qortest::findMessage(172, 488);
  ASSERT_NE(e, nullptr) << logText();
  ASSERT_EQ(e->args.size(), 1u);
  EXPECT_EQ(e->args[0], "a");
  EXPECT_TRUE(nearP(matrixP("a", {"a"}, "1", "12"), std::min(1.0, 66 * raw), 1e-9));
  // The simulation steps down over any number of differences.
  runKtl(data, "class a; model y = a; lsmeans a / pdiff adjust=simulate(seed=2 nsamp=2000) stepdown; run;");
  EXPECT_EQ(count(172, 488), 0);
}

// The simulated step-down against the exact one of the same family (the
// multivariate t by integration), free and logical; REPORT shows the tested
// subsets.
TEST(LsmeansAdjustments, SimulatedStepDownAgreesWithTheExactOne) {
  for (const char* type : {"free", "logical"}) {
    const std::string exact = std::string("lsmeans tension / pdiff adjust=tukey stepdown(type=") + type + "); run;";
    ASSERT_EQ(runKtl(sharedData("warpbreaks_unbalanced"), kWbu + exact), 0) << logText();
    const std::vector<Row> pairs = rawPairs("tension");
    std::vector<double> want;
    for (const Row& w : pairs) want.push_back(matrixP("tension", {"tension"}, w.at("first"), w.at("second")));
    const std::string sim = std::string("lsmeans tension / pdiff adjust=simulate(seed=1 nsamp=40000) stepdown(type=") +
                            type + " report); run;";
    ASSERT_EQ(runKtl(sharedData("warpbreaks_unbalanced"), kWbu + sim), 0) << logText();
    EXPECT_NE(table("SubsetSim"), nullptr);
    for (size_t i = 0; i < pairs.size(); i++) {
      const double got = matrixP("tension", {"tension"}, pairs[i].at("first"), pairs[i].at("second"));
      const double w = want[i];
      EXPECT_NEAR(got, w, 4 * std::sqrt(w * (1 - w) / 40000) + 1 / 40000.0 + 1e-3)
          << type << " " << pairs[i].at("first") << " - " << pairs[i].at("second");
    }
  }
}

// PDIFF=ANOM(UNWEIGHTED): each level against the plain average of the
// LS-means, c = e_j - 1/k; WEIGHTED (the default) against the average with
// the weights 1 / Var(LS-mean). The LS-means and their covariance are those
// of lsm_means.csv and lsm_cov.csv, Bonferroni over the k comparisons.
TEST(LsmeansAdjustments, WeightedAndUnweightedAnalysisOfMeans) {
  const auto means = reference("lsm_means.csv", {{"case", "wbu"}, {"effect", "tension"}});
  ASSERT_EQ(means.size(), 3u);
  std::map<std::string, double> cov;
  for (const Row& r : reference("lsm_cov.csv", {{"case", "wbu"}, {"effect", "tension"}}))
    cov[r.at("level_i") + "|" + r.at("level_j")] = num(r, "cov");
  const int k = 3, df = 41;
  // The t series against the reference's unadjusted pairs.
  for (const Row& w : rawPairs("tension")) EXPECT_TRUE(nearP(tTwoSided(num(w, "t"), df), num(w, "p"), 1e-9));
  const double crit = tQuantileTwoSided(0.05 / k, df);
  auto expected = [&](bool weighted) {
    std::vector<double> w;
    double W = 0;
    for (const Row& r : means) {
      w.push_back(weighted ? 1 / cov.at(r.at("level") + "|" + r.at("level")) : 1.0);
      W += w.back();
    }
    std::vector<Row> rows;
    for (size_t j = 0; j < means.size(); j++) {
      double d = 0, var = 0;
      for (size_t a = 0; a < means.size(); a++) {
        const double ca = (a == j ? 1.0 : 0.0) - w[a] / W;
        d += ca * num(means[a], "estimate");
        for (size_t b = 0; b < means.size(); b++) {
          const double cb = (b == j ? 1.0 : 0.0) - w[b] / W;
          var += ca * cb * cov.at(means[a].at("level") + "|" + means[b].at("level"));
        }
      }
      const double se = std::sqrt(var);
      auto text = [](double x) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.17g", x);
        return std::string(buffer);
      };
      rows.push_back({{"first", means[j].at("level")}, {"second", ""}, {"estimate", text(d)},
                      {"lower", text(d - crit * se)}, {"upper", text(d + crit * se)},
                      {"p", text(std::min(1.0, k * tTwoSided(d / se, df)))}});
    }
    return rows;
  };
  const struct {
    const char* options;
    bool weighted;
  } cases[] = {{"pdiff=anom(unweighted)", false}, {"pdiff=anom(u)", false}, {"pdiff=anom(weighted)", true},
               {"pdiff=anom(w)", true}, {"pdiff=anom", true}};
  for (const auto& c : cases) {
    const std::string statement = std::string("lsmeans tension / ") + c.options + " cl adjust=bon; run;";
    ASSERT_EQ(runKtl(sharedData("warpbreaks_unbalanced"), kWbu + statement), 0) << logText();
    checkDiffs(expected(c.weighted), "tension", {"tension"}, "anom", 1e-9, 1e-9, statement);
  }
  // The weighted differences are the reference's Nelson rows.
  const auto nelson = reference("lsm_diffs.csv", {{"case", "wbu"}, {"effect", "tension"}, {"family", "anom"},
                                                  {"adjust", "nelson"}});
  const auto mine = expected(true);
  ASSERT_EQ(nelson.size(), mine.size());
  for (size_t j = 0; j < mine.size(); j++) EXPECT_TRUE(near(num(mine[j], "estimate"), num(nelson[j], "estimate"), 1e-9));
}

}  // namespace

namespace {

// A comparison service that hands back every adjusted p-value in its array
// but leaves the record of the first pair without one: the lines of the
// effect are not shown (172/464).
qor::host::ExtensionLoader gRealLoader = nullptr;
const HkmclsmExtensionOps* gRealExtensionOps = nullptr;
HkmclsmExtensionOps gExtensionOps;
const McContextOps* gRealContextOps = nullptr;
McContextOps gContextOps;

uint32_t ComputeLosingTheFirstRecord(McContext* c) {
  const uint32_t status = gRealContextOps->compute(c);
  const McParmBlock* block = nullptr;
  gRealContextOps->getAttribute(c, MCA_BLOCK, &block, 0);
  if (block && block->comparisons) static_cast<McComparisonRecord*>(block->comparisons)[0].adjustedP = qorMissing();
  return status;
}

McContext* CreateContext(HkmclsmExtension* x, McParmBlock* block, int64_t flags) {
  McContext* c = gRealExtensionOps->createContext(x, block, flags);
  if (!c) return c;
  gRealContextOps = c->ops;
  gContextOps = *c->ops;
  gContextOps.compute = ComputeLosingTheFirstRecord;
  c->ops = &gContextOps;
  return c;
}

void* LoadLosingService(HKHandle* h, void* word) {
  auto* x = static_cast<HkmclsmExtension*>(gRealLoader(h, word));
  if (!x) return nullptr;
  gRealExtensionOps = x->ops;
  gExtensionOps = *x->ops;
  gExtensionOps.createContext = CreateContext;
  x->ops = &gExtensionOps;
  return x;
}

// Without a step-down the statement repairs the record (a clear difference
// gets 0) and shows the lines; a step-down request is not repaired.
// The stand-in is registered for the life of the guard.
struct LosingService {
  LosingService() {
    gRealLoader = qor::host::findExtension("hkmclsm");
    qor::host::registerExtension("hkmclsm", LoadLosingService);
  }
  ~LosingService() { qor::host::registerExtension("hkmclsm", gRealLoader); }
};

TEST(LsmeansAdjustments, MissingRecordPValueShowsNoLines) {
  const std::string data = sharedData("warpbreaks_unbalanced");
  {
    LosingService losing;
    ASSERT_NE(gRealLoader, nullptr);
    runKtl(data, kWbu + "lsmeans tension / pdiff linestable adjust=bon; run;");
    EXPECT_EQ(count(172, 464), 0) << logText();
    EXPECT_NE(effectTable("LSMLines", "tension"), nullptr);
    EXPECT_EQ(matrixP("tension", {"tension"}, "H", "L"), 0.0);
    runKtl(data, kWbu + "lsmeans tension / pdiff linestable adjust=bon stepdown; run;");
  }
  const qor::host::LogEntry* e = qortest::findMessage(172, 464);
  ASSERT_NE(e, nullptr) << logText();
  ASSERT_EQ(e->args.size(), 1u);
  EXPECT_EQ(e->args[0], "tension");
  EXPECT_EQ(effectTable("LSMLines", "tension"), nullptr);
  EXPECT_EQ(count(183, 185), 0);  // the service's array was complete
  EXPECT_TRUE(std::isnan(matrixP("tension", {"tension"}, "H", "L")));
  // The real service: the lines of the same statement.
  runKtl(data, kWbu + "lsmeans tension / pdiff linestable adjust=bon stepdown; run;");
  EXPECT_EQ(count(172, 464), 0);
  EXPECT_NE(effectTable("LSMLines", "tension"), nullptr);
}

}  // namespace
