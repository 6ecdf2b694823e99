// The fit without random effects short of the real optimizer: a recording
// double of the bridge's operations (its run takes Newton steps on the
// engine's objective, its covariance operation inverts the Hessian) drives
// tvltarn through the PARMS handling, the bounds, the starting fit and the
// finish; the fit statistics walk and the expansion over singular columns
// are checked on their own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "state/tvl_stages.h"
#include "fit_services_double.h"
#include "fixed/tvl_fit_fixed.h"
#include "fixed/tvl_fixed_likelihood.h"
#include "qor/status.h"
#include "qor_test.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"
#include "tvlfit_step.h"

using nlohmann::json;

namespace {

// Inverts a packed symmetric positive definite matrix (Gauss-Jordan on the
// dense copy); false when a pivot is not positive.
bool invert(const double* packed, int32_t n, std::vector<double>* inverse) {
  std::vector<double> a((size_t)n * n), b((size_t)n * n, 0.0);
  for (int32_t i = 0; i < n; i++)
    for (int32_t j = 0; j <= i; j++) a[(size_t)i * n + j] = a[(size_t)j * n + i] = packed[i * (i + 1) / 2 + j];
  for (int32_t i = 0; i < n; i++) b[(size_t)i * n + i] = 1;
  for (int32_t k = 0; k < n; k++) {
    const double d = a[(size_t)k * n + k];
    if (!(d > 0)) return false;
    for (int32_t j = 0; j < n; j++) {
      a[(size_t)k * n + j] /= d;
      b[(size_t)k * n + j] /= d;
    }
    for (int32_t i = 0; i < n; i++) {
      if (i == k) continue;
      const double f = a[(size_t)i * n + k];
      for (int32_t j = 0; j < n; j++) {
        a[(size_t)i * n + j] -= f * a[(size_t)k * n + j];
        b[(size_t)i * n + j] -= f * b[(size_t)k * n + j];
      }
    }
  }
  *inverse = b;
  return true;
}

// The recording bridge.
struct Bridge {
  std::vector<int> calls;
  int32_t runCode = 1;
  bool newton = true;  // the run optimizes; else it returns its code at once
  int32_t setupCode = 0;  // the optimizer set-up's result (16: nothing to optimize)
  int32_t technique = 0;
  int32_t scoringStop = -1;  // the iteration after which scoring stopped, as the run reports it
  OwnParmBlock own;
  TvlParmBlock& pb = own.pb;
  std::vector<double> result, vector, covb;
  TvlBridgeLink area;
  TvlNloOps ops;
};
Bridge* gBridge = nullptr;

// Damped Newton: a ridge when the Hessian is not positive definite, the step
// halved until the objective falls.
int32_t run(TvlBridgeLink* a) {
  Bridge& b = *gBridge;
  b.calls.push_back(1);
  TvlProcState* s = a->state;
  b.pb.scoringStopIter = b.scoringStop;
  b.pb.iterTotal = 5;
  const int32_t n = b.pb.parmCount;
  for (int it = 0; it < 200 && b.newton; it++) {
    if (tvlhess(s) != 0) return -1;
    const double f0 = b.pb.objective;
    std::vector<double> g(b.pb.gradient, b.pb.gradient + n), H(b.pb.hessian, b.pb.hessian + n * (n + 1) / 2), inv;
    for (double ridge = 0; !invert(H.data(), n, &inv); ridge = ridge ? 10 * ridge : 1e-6) {
      if (ridge > 1e12) return -1;
      for (int32_t i = 0; i < n; i++) H[i * (i + 1) / 2 + i] = std::fabs(b.pb.hessian[i * (i + 1) / 2 + i]) * (1 + ridge) + ridge;
    }
    std::vector<double> d(n, 0.0), x(b.pb.point, b.pb.point + n);
    double largest = 0;
    for (int32_t i = 0; i < n; i++) {
      for (int32_t j = 0; j < n; j++) d[i] += inv[(size_t)i * n + j] * g[j];
      largest = std::max(largest, std::fabs(d[i]));
    }
    if (largest < 1e-10) return b.runCode;
    double step = 1;
    for (int h = 0; h < 40; h++, step /= 2) {
      for (int32_t i = 0; i < n; i++) b.pb.point[i] = x[i] - step * d[i];
      bool inside = true;
      for (int32_t i = 0; i < n; i++) inside = inside && b.pb.point[i] >= b.pb.lower[i] && b.pb.point[i] <= b.pb.upper[i];
      if (inside && tvlobj(s) == 0 && b.pb.objective <= f0) break;
    }
  }
  return b.runCode;
}

int32_t covariance(TvlBridgeLink* a) {
  Bridge& b = *gBridge;
  b.calls.push_back(10);
  if (tvlhess(a->state) != 0) return 1;
  const int32_t n = b.pb.parmCount;
  std::copy(b.pb.hessian, b.pb.hessian + n * (n + 1) / 2, b.result.begin());
  std::copy(b.pb.gradient, b.pb.gradient + n, b.vector.begin());
  return 0;
}

int32_t optr(TvlProcState* s, int32_t, int32_t) {
  Bridge& b = *gBridge;
  int32_t n = s->rank + (s->distTable ? s->distTable->scaleParameterCount : 0);
  if (s->distCode == 14) {
    const int32_t K = s->response->levelCount;
    n = s->cumulative ? K - 1 + s->rank - 1 : (K - 1) * s->rank;
  }
  if (n == 0 || b.setupCode) return b.setupCode ? b.setupCode : 16;
  b.own.install(s, n);
  b.result.assign((size_t)n * (n + 1) / 2, 0.0);
  b.vector.assign((size_t)n + 1, 0.0);
  std::memset(&b.area, 0, sizeof b.area);
  b.area.state = s;
  b.area.technique = b.technique;
  b.area.objective = tvlobj;
  b.area.gradient = tvlgrd;
  b.area.hessian = tvlhess;
  b.area.resultMatrix = b.result.data();
  b.area.resultVector = b.vector.data();
  std::memset(&b.ops, 0, sizeof b.ops);
  b.ops.slot[1] = run;
  b.ops.slot[10] = covariance;
  s->nloBridge = &b.area;
  s->nloOps = &b.ops;
  s->covbKind = 1;
  return 0;
}

// As the optimizer's own: the covariance operation, then its inverse.
int32_t covp(TvlProcState* s) {
  Bridge& b = *gBridge;
  if (covariance(s->nloBridge) != 0) return 1;
  std::vector<double> inv;
  const int32_t n = b.pb.parmCount;
  if (!invert(b.result.data(), n, &inv)) return 1;
  b.covb.assign((size_t)n * (n + 1) / 2, 0.0);
  for (int32_t i = 0; i < n; i++)
    for (int32_t j = 0; j <= i; j++) b.covb[i * (i + 1) / 2 + j] = inv[(size_t)i * n + j];
  s->covbPrint = b.covb.data();
  return 0;
}
int32_t ok(TvlProcState*) { return 0; }

// Runs the program's step with tvltarn and the doubles; its result.
int32_t fit(const std::string& path, const std::string& rest, Bridge* b,
            const std::function<void(TvlProcState*)>& after = nullptr) {
  gBridge = b;
  int32_t result = 99;
  fitStep(path, rest, [&](TvlProcState* s) {
    TvlStages saved = tvlStages;
    tvlStages.optr = optr;
    tvlStages.covp = covp;
    tvlStages.df = ok;
    tvlStages.test = ok;
    tvlStages.cpt = nullptr;
    result = tvltarn(s);
    tvlStages = saved;
    if (after) after(s);
    b->own.remove(s);
    s->nloBridge = nullptr;
    s->nloOps = nullptr;
  });
  gBridge = nullptr;
  return result;
}

const json& fixedCase(const char* name) {
  static const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-fit/fixed.json")));
  return all[name];
}

// From the starting fit to the estimates over all design columns: Newton's
// optimum of the engine's objective is the reference's maximum likelihood
// fit, and the covariance of the estimates its inverse Hessian.
TEST(TarnvelFixedFit, FitsTheReferenceModelsThroughTheBridge) {
  for (const char* name : {"grouseticks_poisson", "grouseticks_negbin", "cbpp_binomial", "trees_gamma"}) {
    const json& c = fixedCase(name);
    const std::string program = c["program"].get<std::string>();
    const size_t at = program.find("data=") + 5, end = program.find_first_of(" ;", at);
    const std::string path = qortest::sharedPath("data/" + program.substr(at, end - at) + ".csv");
    std::string rest = program.substr(end);
    rest = rest.substr(0, rest.rfind("run;"));
    // The moment start of the negative binomial scale is far from the
    // optimum, where this double's plain Newton steps can stall near k = 0:
    // a PARMS start keeps its path short.
    if (std::string(name) == "grouseticks_negbin") rest = "; parms 1" + rest;
    Bridge b;
    std::vector<double> estimate, stderrs;
    const int32_t rc = fit(path, rest, &b, [&](TvlProcState* s) {
      estimate.assign(s->curParms, s->curParms + b.pb.parmCount);
      for (int32_t i = 0; i < b.pb.parmCount && !b.covb.empty(); i++)
        stderrs.push_back(std::sqrt(b.covb[i * (i + 1) / 2 + i]));
    });
    ASSERT_EQ(rc, -1) << name << "\n" << logText();
    EXPECT_EQ(b.calls, std::vector<int>({1, 10})) << name;
    ASSERT_EQ(estimate.size(), c["fit"]["estimate"].size()) << name;
    for (size_t i = 0; i < estimate.size(); i++) {
      const double w = c["fit"]["estimate"][i].get<double>(), e = c["fit"]["stderr"][i].get<double>();
      EXPECT_NEAR(estimate[i], w, 1e-6 * std::fabs(w) + 1e-9) << name << " estimate " << i;
      EXPECT_NEAR(stderrs[i], e, 1e-5 * std::fabs(e)) << name << " stderr " << i;
    }
  }
}

// The housing data with Sat as codes in data order (the data pass levels
// numeric responses outside CLASS).
std::string housingCodes() {
  const std::string text = qortest::readFile(qortest::sharedPath("data/housing.csv"));
  std::istringstream in(text);
  std::string line, coded;
  std::getline(in, line);
  coded = line + "\n";
  while (std::getline(in, line)) {
    const size_t comma = line.find(',');
    const std::string sat = line.substr(0, comma);
    coded += (sat == "\"Low\"" ? "1" : sat == "\"Medium\"" ? "2" : "3") + line.substr(comma) + "\n";
  }
  return writeData("housing_codes", coded);
}

// The multinomial models fitted through the bridge. Cumulative: the
// thresholds start as increments (the reference holds their running sums)
// and the residual degrees of freedom lose the K - 2 further thresholds.
// Generalized logits: one block of columns per category (the reference
// interleaves the categories), the estimates expanded over all columns with
// the singular ones left as they were.
TEST(TarnvelFixedFit, FitsTheMultinomialModelsThroughTheBridge) {
  for (const char* link : {"cumlogit", "glogit"}) {
    const bool cumulative = std::string(link) == "cumlogit";
    const json& c = fixedCase(cumulative ? "housing_cumlogit" : "housing_glogit");
    Bridge b;
    std::vector<double> estimate, fixed;
    double df = -1, before = -1;
    int32_t rank = 0;
    const int32_t rc = fit(housingCodes(),
                           std::string("; class Infl Type Cont; freq Freq; model Sat(order=data) = Infl Type Cont / "
                                       "dist=multinomial link=") + link + ";",
                           &b, [&](TvlProcState* s) {
                             estimate.assign(s->curParms, s->curParms + b.pb.parmCount);
                             fixed.assign(b.own.fixed.begin(), b.own.fixed.end());
                             df = s->residualDf;
                             before = s->usedFreqSum - s->rank;
                             rank = s->rank;
                           });
    ASSERT_EQ(rc, -1) << link << "\n" << logText();
    const json& want = c["fit"]["estimate"];
    ASSERT_EQ(estimate.size(), want.size()) << link;
    // The fit leaves a cumulative model's thresholds, not their increments.
    if (cumulative) {
      EXPECT_EQ(df, before - 1);
    }
    for (size_t i = 0; i < estimate.size(); i++) {
      const size_t at = cumulative ? i : (i % 2) * rank + i / 2;
      EXPECT_NEAR(estimate[at], want[i].get<double>(), 1e-6 * std::fabs(want[i].get<double>())) << link << " " << i;
    }
    if (!cumulative) {
      // Category 1's block over the 10 columns: Intercept, Infl (3), Type (4),
      // Cont (2), the last level of each effect singular (left at 0).
      const int singular[] = {3, 7, 9};
      for (int j : singular) EXPECT_EQ(fixed[j], 0) << j;
      EXPECT_NEAR(fixed[0], want[0].get<double>(), 1e-6 * std::fabs(want[0].get<double>()));
      EXPECT_NEAR(fixed[10], want[1].get<double>(), 1e-6 * std::fabs(want[1].get<double>()));
    }
  }
}

// The PARMS statement's scale starts: a plain list, groups (the first value
// of each, one note however many groups hold more), holds, and the refusals.
TEST(TarnvelFixedFit, ParmsStartsHoldsAndRefusals) {
  const std::string path = qortest::sharedPath("data/trees.csv");
  const struct {
    const char* parms;
    double start;      // the gamma record's start; NaN: the step ends
    int16_t held;
    int notes710;
    int error;         // catalog 839 message that ends the step, 0 none
  } rows[] = {
      {"parms 0.01;", 0.01, 0, 0, 0},
      {"parms (0.02 5) ;", 0.02, 0, 1, 0},
      {"parms 0.01 / hold=1;", 0.01, 1, 0, 0},
      {"parms 0.01 / hold=1.7;", 0.01, 1, 0, 0},
      {"parms 0.01 / hold=2;", 0.01, 0, 0, 0},
      {"parms 0.01 0.02;", NAN, 0, 0, 93},
      {"parms 1e-13;", NAN, 0, 0, 713},
      {"parms 0.01 / lowerb=3 upperb=2;", NAN, 0, 0, 100},
  };
  for (const auto& r : rows) {
    Bridge b;
    b.newton = false;
    double start = NAN;
    int16_t held = -1;
    fit(path, std::string("; ") + r.parms + " model Volume = Girth Height / dist=gamma link=log;", &b,
        [&](TvlProcState* s) {
          start = s->distTable->summaries[0].startValue;
          held = s->distTable->summaries[0].scaleHeld;
        });
    int count = 0;
    for (const auto& e : qortest::logEntries()) count += e.catalog == 839 && e.number == 710;
    EXPECT_EQ(count, r.notes710) << r.parms;
    if (r.error) {
      EXPECT_TRUE(qortest::findMessage(839, r.error)) << r.parms << "\n" << logText();
      EXPECT_TRUE(std::isnan(start)) << r.parms;
      continue;
    }
    EXPECT_EQ(start, r.start) << r.parms << "\n" << logText();
    EXPECT_EQ(held, r.held) << r.parms;
  }
}

// The PDATA= data set: the row form (Estimate, else Est, even beside CovP
// variables), the column form (CovP1 ... of the first row), and its refusals.
TEST(TarnvelFixedFit, ParmsDataSetStartsAndRefusals) {
  const std::string path = qortest::sharedPath("data/trees.csv");
  const struct {
    const char* name;
    const char* text;
    double start;  // NaN: the step ends
    int error;
  } rows[] = {
      {"estimate", "Estimate\n0.01\n0.5\n", 0.01, 0},
      {"est", "Est\n0.02\n", 0.02, 0},
      {"both", "Estimate,CovP1\n0.03,0.5\n", 0.03, 0},
      {"columns", "CovP1,x\n0.04,1\n", 0.04, 0},
      {"character", "Estimate\nabc\n", NAN, 90},
      {"neither", "x\n1\n", NAN, 91},
      {"empty", "Estimate\n", NAN, 96},
      {"columns_empty", "CovP1\n", NAN, 95},
      {"missing", "Estimate\n.\n", NAN, 97},
  };
  for (const auto& r : rows) {
    Bridge b;
    b.newton = false;
    double start = NAN;
    fit(path,
        "; parms / pdata='" + writeData(std::string("pdata_") + r.name, r.text) +
            "'; model Volume = Girth Height / dist=gamma link=log;",
        &b, [&](TvlProcState* s) { start = s->distTable->summaries[0].startValue; });
    if (r.error) {
      EXPECT_TRUE(qortest::findMessage(839, r.error)) << r.name << "\n" << logText();
      EXPECT_EQ(lastReturnCode(), 1012) << r.name;
      continue;
    }
    EXPECT_EQ(start, r.start) << r.name << "\n" << logText();
  }
}

// Scoring (technique 2 with SCORING=): the note says after which
// iteration it stopped, or that every iteration used it; other techniques
// switch it off and say nothing.
TEST(TarnvelFixedFit, ScoringNotes) {
  const std::string path = writeData("scoring", "y,x\n1,1\n2,3\n4,2\n3,4\n");
  const struct {
    int32_t technique, stop;
    int note;
  } rows[] = {{2, 3, 71}, {2, -1, 72}, {1, 3, 0}};
  for (const auto& r : rows) {
    Bridge b;
    b.newton = false;
    b.technique = r.technique;
    b.scoringStop = r.stop;
    fit(path, " scoring=4; model y = x / dist=poisson;", &b);
    const std::string log = logText();
    EXPECT_EQ(log.find("used for the first 3 iterations") != std::string::npos, r.note == 71) << r.technique << log;
    EXPECT_EQ(log.find("used in every iteration") != std::string::npos, r.note == 72) << r.technique << log;
  }
}

// Nothing to optimize in a model without random effects ends the step; the
// set-up's other failures come back unchanged.
TEST(TarnvelFixedFit, OptimizerSetUpResults) {
  const std::string path = writeData("setup", "y,x\n1,1\n2,3\n4,2\n");
  Bridge b;
  b.setupCode = 16;
  bool returned = false;
  fit(path, "; model y = x / dist=poisson;", &b, [&](TvlProcState*) { returned = true; });
  EXPECT_FALSE(returned);
  EXPECT_TRUE(qortest::findMessage(839, 86)) << logText();
  EXPECT_EQ(lastReturnCode(), 1012);
  Bridge other;
  other.setupCode = 1;
  EXPECT_EQ(fit(path, "; model y = x / dist=poisson;", &other), 1);
}

// The criteria from given objective shares reproduce the reference's
// (which are in conventional units, twice these).
TEST(TarnvelFixedFit, FitStatisticsFromGivenObjectives) {
  for (const char* name : {"grouseticks_poisson", "grouseticks_negbin", "trees_gamma", "cbpp_binomial"}) {
    const json& c = fixedCase(name);
    const std::string program = c["program"].get<std::string>();
    const size_t at = program.find("data=") + 5, end = program.find_first_of(" ;", at);
    std::string rest = program.substr(end);
    rest = rest.substr(0, rest.rfind("run;"));
    fitStep(qortest::sharedPath("data/" + program.substr(at, end - at) + ".csv"), rest, [&](TvlProcState* s) {
      TvlDistSummary& r = s->distTable->summaries[0];
      r.logLik = c["fit"]["m2loglik"].get<double>() / 2;
      r.scaleHeld = 0;
      r.pearson = 1;
      tvlFitStatistics(s);
      EXPECT_EQ(r.paramCount, c["fit"]["k"].get<int>()) << name;
      for (const auto& [key, value] : {std::pair<const char*, double>{"aic", r.aic}, {"aicc", r.aicc}, {"bic", r.bic},
                                       {"caic", r.caic}, {"hqic", r.hqic}})
        EXPECT_NEAR(2 * value, c["fit"][key].get<double>(), 1e-9 * std::fabs(c["fit"][key].get<double>()))
            << name << " " << key;
    });
  }
}

// With a distribution variable the combined record already holds the sum of
// the per-distribution Pearson statistics: the total counts each term once.
TEST(TarnvelFixedFit, PearsonTotalCountsEachTermOnce) {
  TvlProcState s;
  std::memset(&s, 0, sizeof s);
  TvlDistSummary records[3];
  std::memset(records, 0, sizeof records);
  TvlDistTable t;
  std::memset(&t, 0, sizeof t);
  t.count = 2;
  t.summaries = records;
  s.distTable = &t;
  int marker = 0;
  s.byobsDistSymbol = &marker;
  s.distCode = 15;
  s.rank = 2;
  records[0] = TvlDistSummary{};
  records[0].distCode = 2;
  records[0].pearson = 3;
  records[0].freqSum = 10;
  records[1].distCode = 1;
  records[1].pearson = 4;
  records[1].freqSum = 12;
  records[1].scaleFlag = 1;
  tvlFitStatistics(&s);
  EXPECT_EQ(s.pearsonChiSqTotal, 7);
  EXPECT_EQ(records[2].pearson, 7);
  EXPECT_EQ(records[1].paramCount, 3);
}

// A singular middle column: zero row and column in the expanded covariance,
// the column's estimate left as it was, the gradient expanded with 0.
TEST(TarnvelFixedFit, UnpackExpandsOverASingularColumn) {
  fitStep(writeData("unpack", "y,x\n1,1\n2,3\n"), "; model y = x / dist=poisson;", [](TvlProcState* st) {
    TvlProcState s = *st;
    int8_t mask[4] = {'1', '0', '1', 0};
    double parms[2] = {1, 2}, fixed[3] = {0, -7, 0}, covb[3] = {4, 5, 6}, mme[6], grad[2] = {0.1, 0.2};
    TvlParmBlock pb;
    std::memset(&pb, 0, sizeof pb);
    pb.parmCount = 2;
    pb.prevGradient = grad;
    s.parmBlock = &pb;
    s.xColumns = 3;
    s.rank = 2;
    s.pivotFlags = mask;
    s.curParms = parms;
    s.fixedSolution = fixed;
    s.covbPrint = covb;
    s.mme = mme;
    s.covbKind = 1;
    ASSERT_EQ(tvlUnpackEstimates(&s), &pb);
    EXPECT_EQ(std::vector<double>(fixed, fixed + 3), std::vector<double>({1, -7, 2}));
    EXPECT_EQ(std::vector<double>(mme, mme + 6), std::vector<double>({4, 0, 0, 5, 0, 6}));
    EXPECT_EQ(std::vector<double>(pb.prevGradient, pb.prevGradient + 3), std::vector<double>({0.1, 0, 0.2}));
    EXPECT_EQ(s.covbPrint, mme);
    EXPECT_EQ(s.covbKind, 0);
  });
}

}  // namespace
