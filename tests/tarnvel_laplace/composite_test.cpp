// The pairwise composite likelihood on the cbpp pseudo-data of the
// reference linearization: the pseudo-data, the objective with its gradient
// and Hessian at the reference points, the pair limits, the variability
// term against the pair scores formed here, the evaluation routine's bounds,
// and the driver's outer iterations with a recording optimizer double.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../tarnvel_linearized/tvlfit_step.h"
#include "composite/tvl_composite.h"
#include "laplace/tvl_laplace.h"
#include "random/tvl_random.h"
#include "qor/services.h"
#include "qor_test.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

using nlohmann::json;

namespace {

json fitReference(const std::string& file) {
  return json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-fit/" + file)));
}

// The cbpp composite step at the reference linearization (beta, u = 0).
void atLinearization(const std::function<void(TvlProcState*, TvlCompositeSettings*)>& body) {
  const json lin = fitReference("linearized.json")["cbpp_pl"]["linearization"];
  const int fits = fitStep(qortest::sharedPath("data/cbpp.csv"),
                           " method=composite; class herd period; model incidence/size = period / "
                           "dist=binomial link=logit; random intercept / subject=herd;",
                           [&](TvlProcState* s) {
                             OwnParmBlock own;
                             own.install(s, 1);
                             ASSERT_EQ(tvlCompositeSetup(s), 0);
                             // The aliased last column of period stays 0.
                             for (int j = 0; j < 4; j++) s->fixedSolution[j] = lin["beta"][j].get<double>();
                             s->fixedSolution[4] = 0;
                             ASSERT_EQ(tvlCompositePseudoData(s), 0);
                             body(s, s->compositeWork);
                             tvlLapReset(s);
                             own.remove(s);
                           });
  EXPECT_EQ(fits, 1) << logText();
}

TEST(Composite, PseudoDataOfTheLinearization) {
  const json pseudo = fitReference("linearized.json")["cbpp_pl"]["pseudo"];
  atLinearization([&](TvlProcState* s, TvlCompositeSettings* c) {
    ASSERT_EQ(s->lapWork->observations, 56);
    for (int o = 0; o < 56; o++) {
      EXPECT_NEAR(c->pseudoY[o], pseudo["response"][o].get<double>(), 1e-10 * std::fabs(pseudo["response"][o].get<double>()));
      EXPECT_NEAR(c->pseudoScale[o], pseudo["scale"][o].get<double>(), 1e-10 * pseudo["scale"][o].get<double>());
    }
  });
}

TEST(Composite, ObjectiveGradientAndHessianAtTheReferencePoints) {
  const json ref = fitReference("composite.json")["cbpp_composite"];
  atLinearization([&](TvlProcState* s, TvlCompositeSettings* c) {
    for (const auto& e : ref["evals"]) {
      s->parmBlock->point[0] = e["point"].get<double>();
      s->fitDerivLevel = 3;
      ASSERT_EQ(tvlcl(s), 0);
      EXPECT_EQ(c->pairCount, ref["pairs"].get<int>());
      const double obj = e["objective"].get<double>(), g = e["gradient"].get<double>(),
                   h = e["hessian"][0].get<double>();
      EXPECT_NEAR(s->parmBlock->objective, obj, 1e-10 * std::fabs(obj));
      EXPECT_NEAR(s->parmBlock->gradient[0], g, 1e-6 * std::fabs(g));
      EXPECT_NEAR(s->parmBlock->hessian[0], h, 1e-5 * std::fabs(h));
    }
  });
}

TEST(Composite, PairIndexLimitAndBounds) {
  atLinearization([&](TvlProcState* s, TvlCompositeSettings* c) {
    s->parmBlock->point[0] = 0.5;
    s->fitDerivLevel = 1;
    // No pair within a subject; every observation pairs with the first
    // observation of every later subject.
    c->maxPairIndex = 1;
    ASSERT_EQ(tvlcl(s), 0);
    const TvlLapWork* w = s->lapWork;
    int32_t want = 0;
    for (int64_t i = 0; i < w->subjects; i++)
      want += (int32_t)((w->subjectStart[i + 1] - w->subjectStart[i]) * (w->subjects - 1 - i));
    EXPECT_EQ(c->pairCount, want);
    EXPECT_GT(want, 0);
    c->maxPairIndex = 2147483647;
    s->parmBlock->lower[0] = 0.5;
    EXPECT_EQ(tvlcl(s), 0);  // on the bound
    s->parmBlock->point[0] = std::nextafter(0.5, 0.0);
    EXPECT_EQ(tvlcl(s), 12);
    EXPECT_EQ(s->parmBlock->objective, kTvlFailedObjective);
    s->fitDerivLevel = 3;
    EXPECT_EQ(tvlcl(s), 14);
    s->parmBlock->point[0] = 0.5;
    s->fitDerivLevel = 0;
    s->parmBlock->objective = 7;
    EXPECT_EQ(tvlcl(s), 0);
    EXPECT_EQ(s->parmBlock->objective, 7);
  });
}

// Each herd's share of the gradient over the herd variance t at a point
// off the optimum, against the pairs formed here: a pair (a, b) with
// d = r_a - r_b, the scaled intercepts h = 1 / s, v = t (h_a - h_b)^2 + 2
// within a herd and t (h_a^2 + h_b^2) + 2 across two, adds
// dv / v - d^2 dv / v^2 to its herd, half of it to each of two herds. The
// shares sum to the gradient, which the evaluation leaves as it was.
TEST(Composite, SubjectSharesOfTheGradient) {
  atLinearization([&](TvlProcState* s, TvlCompositeSettings* c) {
    const TvlLapWork* w = s->lapWork;
    const double t = 0.5;
    s->parmBlock->point[0] = t;
    s->parmBlock->gradient[0] = 123;
    s->parmBlock->objective = 456;
    std::vector<double> shares((size_t)w->subjects);
    ASSERT_EQ(tvlCompositeSubjectGradients(s, 1, shares.data()), 0);
    EXPECT_EQ(s->parmBlock->gradient[0], 123);
    EXPECT_EQ(s->parmBlock->objective, 456);
    std::vector<double> want((size_t)w->subjects, 0.0);
    auto subjectOf = [&](int64_t o) {
      int64_t i = 0;
      while (o >= w->subjectStart[i + 1]) i++;
      return i;
    };
    for (int64_t a = 0; a < w->observations; a++)
      for (int64_t b = a + 1; b < w->observations; b++) {
        const int64_t i = subjectOf(a), j = subjectOf(b);
        const double ha = w->zRows[a] / c->pseudoScale[a], hb = w->zRows[b] / c->pseudoScale[b];
        const double dv = i == j ? (ha - hb) * (ha - hb) : ha * ha + hb * hb, v = t * dv + 2;
        const double d = c->residual[a] - c->residual[b], g = dv / v - d * d * dv / (v * v);
        want[(size_t)i] += i == j ? g : g / 2;
        if (i != j) want[(size_t)j] += g / 2;
      }
    double sum = 0;
    for (int64_t i = 0; i < w->subjects; i++) {
      EXPECT_NEAR(shares[(size_t)i], want[(size_t)i], 1e-9 * (1 + std::fabs(want[(size_t)i]))) << i;
      sum += shares[(size_t)i];
    }
    s->fitDerivLevel = 2;
    ASSERT_EQ(tvlcl(s), 0);
    EXPECT_NEAR(sum, s->parmBlock->gradient[0], 1e-9 * std::fabs(s->parmBlock->gradient[0]));
  });
}

TEST(Composite, TheVariabilityTermIsTheSumOfThePairScoreProducts) {
  atLinearization([&](TvlProcState* s, TvlCompositeSettings* c) {
    const double sigma2 = 0.5;
    s->parmBlock->point[0] = sigma2;
    s->fitDerivLevel = 3;
    c->variabilityMode = 1;
    ASSERT_EQ(tvlcl(s), 0);
    // The pairs formed here: z = 1 for every observation (one intercept).
    const TvlLapWork* w = s->lapWork;
    double sum = 0;
    for (int64_t a = 0; a < 56; a++)
      for (int64_t b = a + 1; b < 56; b++) {
        int64_t sa = 0, sb = 0;
        while (w->subjectStart[sa + 1] <= a) sa++;
        while (w->subjectStart[sb + 1] <= b) sb++;
        const double za = 1 / c->pseudoScale[a], zb = 1 / c->pseudoScale[b];
        const double dv = sa == sb ? (za - zb) * (za - zb) : za * za + zb * zb;
        const double v = sigma2 * dv + 2, d = c->residual[a] - c->residual[b];
        const double score = dv / v - d * d * dv / (v * v);
        sum += score * score;
      }
    EXPECT_NEAR(c->variability[0], sum, 1e-10 * sum);
  });
}

TEST(Composite, TheProfiledScale) {
  atLinearization([&](TvlProcState* s, TvlCompositeSettings* c) {
    auto at = [&](double x, int level) {
      s->parmBlock->point[0] = x;
      s->fitDerivLevel = level;
      EXPECT_EQ(tvlcl(s), 0);
      return s->parmBlock->objective;
    };
    const double plain = at(0.5, 1);
    c->profiledScale = 1;
    const double profiled = at(0.5, 2), gradient = s->parmBlock->gradient[0];
    const double N = c->pairWeightTotal, Q = c->scale * N;
    EXPECT_EQ(N, 1540);
    // The quadratic part Q is replaced by N log(Q / N) + N.
    EXPECT_NEAR(profiled - plain, N * std::log(Q / N) + N - Q, 1e-9 * std::fabs(plain));
    const double h = 1e-5;
    EXPECT_NEAR(gradient, (at(0.5 + h, 1) - at(0.5 - h, 1)) / (2 * h), 1e-6 * std::fabs(gradient));
    // Without a contributing pair the scale has no value: the evaluation fails.
    for (int64_t o = 0; o < s->lapWork->observations; o++) c->freq[o] = 0;
    s->fitDerivLevel = 1;
    EXPECT_EQ(tvlcl(s), 12);
  });
}

// Four subjects of three observations with an AR(1) residual beside the
// random intercept; the fixed effects (1, 0.5) of y = x.
const char* kAr1Data =
    "g,x,y\n1,0,1.2\n1,1,2.3\n1,2,2.1\n2,0,0.2\n2,1,1.9\n2,2,3.5\n3,0,1.1\n3,1,0.4\n3,2,2.6\n4,0,0.9\n4,1,1.7\n4,2,2.2\n";

using CompositeBody = std::function<void(TvlProcState*, TvlCompositeSettings*, int32_t)>;

// The composite step of the program on the data at the fixed effects
// (1, 0.5) of y = x, with parms optimization parameters; body sees the
// set-up's result.
void atFixedEffects(const std::string& data, const std::string& program, int32_t parms, const CompositeBody& body) {
  const int fits = fitStep(data, program, [&](TvlProcState* s) {
    OwnParmBlock own;
    own.install(s, parms);
    const int32_t rc = tvlCompositeSetup(s);
    if (rc == 0) {
      s->fixedSolution[0] = 1.0;
      s->fixedSolution[1] = 0.5;
      tvlCompositeLinearize(s);
      ASSERT_EQ(tvlCompositePseudoData(s), 0);
    }
    body(s, s->compositeWork, rc);
    tvlLapReset(s);
    own.remove(s);
  });
  EXPECT_EQ(fits, 1) << logText();
}

void withAr1Residual(const char* residual, const CompositeBody& body, const char* method = "composite",
                     int32_t parms = 2) {
  atFixedEffects(writeData("composite_ar1.csv", kAr1Data),
                 std::string(" method=") + method + "; class g; model y = x; random intercept / subject=g; " + residual,
                 parms, body);
}

// The pairs formed here: within a subject v = 2 - 2 rho^|i - j| (the
// intercept cancels), across subjects v = 2 sigma2 + 2.
double ar1Objective(double sigma2, double rho, bool profiled) {
  const double y[12] = {1.2, 2.3, 2.1, 0.2, 1.9, 3.5, 1.1, 0.4, 2.6, 0.9, 1.7, 2.2};
  double logs = 0, Q = 0, N = 0;
  for (int a = 0; a < 12; a++)
    for (int b = a + 1; b < 12; b++) {
      const double ra = y[a] - 1.0 - 0.5 * (a % 3), rb = y[b] - 1.0 - 0.5 * (b % 3);
      const double v = a / 3 == b / 3 ? 2 - 2 * std::pow(rho, std::abs(a % 3 - b % 3)) : 2 * sigma2 + 2;
      logs += std::log(v);
      Q += (ra - rb) * (ra - rb) / v;
      N++;
    }
  const double log2pi = 1.8378770664093456;
  return profiled ? logs + N * std::log(Q / N) + N + N * log2pi : logs + Q + N * log2pi;
}

TEST(Composite, ResidualPairsOfAnAr1Block) {
  withAr1Residual("random _residual_ / subject=g type=ar(1);", [&](TvlProcState* s, TvlCompositeSettings* c, int32_t rc) {
    ASSERT_EQ(rc, 0);
    TvlParmBlock* pb = s->parmBlock;
    auto at = [&](double sigma2, double rho, int level) {
      pb->point[0] = sigma2;
      pb->point[1] = rho;
      s->fitDerivLevel = level;
      EXPECT_EQ(tvlcl(s), 0);
      return pb->objective;
    };
    // The residual derivatives of a pair: the plain variance (1, 1, 0); by
    // rho, 0 for the variances and 2 rho for observations two apart.
    double out[3];
    GetVareD(s, nullptr, nullptr, 0, 0, {0, 0, 0}, {2, 2, 0}, true, out);
    EXPECT_EQ(std::vector<double>(out, out + 3), (std::vector<double>{1, 1, 0}));
    const double theta = 0.4;
    TvlRandomEffect* block = &s->randomRecords[1];
    ASSERT_EQ(block->side, 1);
    GetVareD(s, block, &theta, 0, 0, {0, 0, 0}, {2, 2, 0}, true, out);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    EXPECT_NEAR(out[2], 0.8, 1e-15);
    GetVareD(s, block, &theta, 0, 0, {0, 0, 0}, {2, 2, 0}, false, out);
    EXPECT_EQ(out[2], 0);
    for (const int16_t profiled : {0, 1}) {
      SCOPED_TRACE(profiled);
      c->profiledScale = profiled;
      const double sigma2 = 0.7, rho = 0.4, h = 1e-5;
      const double f = at(sigma2, rho, 3);
      EXPECT_EQ(c->pairCount, 66);
      EXPECT_NEAR(f, ar1Objective(sigma2, rho, profiled), 1e-12 * std::fabs(f));
      const double g[2] = {pb->gradient[0], pb->gradient[1]};
      const double H[3] = {pb->hessian[0], pb->hessian[1], pb->hessian[2]};
      // The gradient against central differences of the objective, the
      // Hessian (packed: (0,0), (0,1), (1,1)) against those of the gradient.
      const double dS = (ar1Objective(sigma2 + h, rho, profiled) - ar1Objective(sigma2 - h, rho, profiled)) / (2 * h);
      const double dR = (ar1Objective(sigma2, rho + h, profiled) - ar1Objective(sigma2, rho - h, profiled)) / (2 * h);
      EXPECT_NEAR(g[0], dS, 1e-6 * std::fabs(dS));
      EXPECT_NEAR(g[1], dR, 1e-6 * std::fabs(dR));
      at(sigma2 + h, rho, 2);
      const double gSp[2] = {pb->gradient[0], pb->gradient[1]};
      at(sigma2 - h, rho, 2);
      const double gSm[2] = {pb->gradient[0], pb->gradient[1]};
      at(sigma2, rho + h, 2);
      const double gRp = pb->gradient[1];
      at(sigma2, rho - h, 2);
      const double gRm = pb->gradient[1];
      const double want[3] = {(gSp[0] - gSm[0]) / (2 * h), (gSp[1] - gSm[1]) / (2 * h), (gRp - gRm) / (2 * h)};
      for (int k = 0; k < 3; k++) EXPECT_NEAR(H[k], want[k], 1e-5 * std::fabs(want[k]) + 1e-8) << k;
      // The expected form keeps only the log-determinant part: in sigma2
      // the 54 pairs across subjects, each (dv / v)^2 with dv = 2 (less the
      // profiled scale's outer product).
      c->expectedHessian = 1;
      at(sigma2, rho, 3);
      c->expectedHessian = 0;
      const double v = 2 * sigma2 + 2;
      if (!profiled) {
        EXPECT_NEAR(pb->hessian[0], 54 * 4 / (v * v), 1e-12);
      }
    }
  });
  // MAXDIST= without coordinates changes nothing.
  withAr1Residual("random _residual_ / subject=g type=ar(1);",
                  [&](TvlProcState*, TvlCompositeSettings*, int32_t rc) { EXPECT_EQ(rc, 0); }, "composite(maxdist=1)");
}

// A residual block placed by the coordinate t (not the observations'
// order): within a subject v = 2 - 2 rho^|t_a - t_b|, across two
// 2 sigma2 + 2; the objective and its gradient (against central
// differences) at a point, profiled and not, all pairs and with MAXDIST=
// over t.
TEST(Composite, ResidualPairsPlacedByCoordinates) {
  const double t[12] = {0, 1, 3, 0, 2, 3, 1, 2, 4, 0, 0.5, 3};
  const double y[12] = {1.2, 2.3, 2.1, 0.2, 1.9, 3.5, 1.1, 0.4, 2.6, 0.9, 1.7, 2.2};
  std::string csv = "g,x,t,y\n";
  for (int a = 0; a < 12; a++)
    csv += std::to_string(a / 3 + 1) + "," + std::to_string(a % 3) + "," + std::to_string(t[a]) + "," +
           std::to_string(y[a]) + "\n";
  auto brute = [&](double sigma2, double rho, bool profiled, double limit) {
    double logs = 0, Q = 0, N = 0;
    for (int a = 0; a < 12; a++)
      for (int b = a + 1; b < 12; b++) {
        if (std::fabs(t[a] - t[b]) > limit) continue;
        const double ra = y[a] - 1.0 - 0.5 * (a % 3), rb = y[b] - 1.0 - 0.5 * (b % 3);
        const double v = a / 3 == b / 3 ? 2 - 2 * std::pow(rho, std::fabs(t[a] - t[b])) : 2 * sigma2 + 2;
        logs += std::log(v);
        Q += (ra - rb) * (ra - rb) / v;
        N++;
      }
    const double log2pi = 1.8378770664093456;
    return profiled ? logs + N * std::log(Q / N) + N + N * log2pi : logs + Q + N * log2pi;
  };
  const std::string data = writeData("composite_coords.csv", csv);
  atFixedEffects(data,
                 " method=composite; class g; model y = x; random intercept / subject=g; "
                 "random _residual_ / subject=g type=sp(pow)(t);",
                 2, [&](TvlProcState* s, TvlCompositeSettings* c, int32_t rc) {
    ASSERT_EQ(rc, 0);
    TvlParmBlock* pb = s->parmBlock;
    const double sigma2 = 0.7, rho = 0.4, h = 1e-6;
    for (const double limit : {1.7976931348623157e308, 1.5})
      for (const int16_t profiled : {0, 1}) {
        SCOPED_TRACE(std::to_string(limit) + (profiled ? " profiled" : ""));
        c->profiledScale = profiled;
        c->maxDistance = limit;
        pb->point[0] = sigma2;
        pb->point[1] = rho;
        s->fitDerivLevel = 2;
        ASSERT_EQ(tvlcl(s), 0);
        const double want = brute(sigma2, rho, profiled, limit);
        EXPECT_NEAR(pb->objective, want, 1e-12 * std::fabs(want));
        const double dS = (brute(sigma2 + h, rho, profiled, limit) - brute(sigma2 - h, rho, profiled, limit)) / (2 * h);
        const double dR = (brute(sigma2, rho + h, profiled, limit) - brute(sigma2, rho - h, profiled, limit)) / (2 * h);
        EXPECT_NEAR(pb->gradient[0], dS, 1e-6 * std::fabs(dS));
        EXPECT_NEAR(pb->gradient[1], dR, 1e-6 * std::fabs(dR));
      }
  });
}

// Residual blocks placed by a repeated effect, with GROUP= and with a block
// subject nested in the fit's subject, beside the random intercept: four
// subjects of three rows (h in order within a subject, as the nested
// subjects order them). Within a subject v = R_aa + R_bb - 2 R_ab (the
// intercept cancels), across two 2 sigma2 + R_aa + R_bb; R_ab is
// rho^|p_a - p_b| with p the level of the repeated CLASS effect t (not the
// rows' order) or the order within the subject, and 0 for two groups or two
// block subjects; a group has its own variance and rho. A block subject
// not nested in the G side's (h beside g) leaves no common subject: the
// pairs of two g share R_ab when they share h, rho^|a - b| by the rows'
// order. The objective against the pairs formed here, its gradient against
// central differences of theirs and its Hessian against central differences
// of the gradient, profiled and not.
TEST(Composite, ResidualPairsOfRepeatedEffectsGroupsAndNestedSubjects) {
  const double y[12] = {1.2, 2.3, 2.1, 0.2, 1.9, 3.5, 1.1, 0.4, 2.6, 0.9, 1.7, 2.2};
  const int h[12] = {1, 1, 2, 1, 2, 2, 1, 1, 1, 2, 2, 2};
  const int t[12] = {2, 0, 3, 0, 1, 3, 3, 1, 0, 1, 2, 0};
  std::string csv = "g,x,h,t,y\n";
  for (int a = 0; a < 12; a++)
    csv += std::to_string(a / 3 + 1) + "," + std::to_string(a % 3) + "," + std::to_string(h[a]) + "," +
           std::to_string(t[a]) + "," + std::to_string(y[a]) + "\n";
  const std::string data = writeData("composite_rside.csv", csv);
  auto lag = [](int a, int b) { return std::abs(a % 3 - b % 3); };
  struct Case {
    const char* residual;
    std::vector<double> x;  // sigma2, then the block's parameters
    // R_ab of two rows of one subject at the parameters x.
    std::function<double(int, int, const double*)> R;
    bool acrossSubjects = false;  // R_ab of two rows of two g
  } cases[] = {
      {"random t / residual subject=g type=ar(1);", {0.7, 0.4},
       [&](int a, int b, const double* x) { return a == b ? 1.0 : std::pow(x[1], std::abs(t[a] - t[b])); }},
      // Per group: its variance, its rho.
      {"random _residual_ / subject=g type=ar(1) group=h;", {0.7, 1.3, 0.4, 0.8, -0.3},
       [&](int a, int b, const double* x) {
         const int k = 2 * (h[a] - 1) + 1;
         return h[a] != h[b] ? 0.0 : x[k] * (a == b ? 1.0 : std::pow(x[k + 1], lag(a, b)));
       }},
      {"random _residual_ / subject=g*h type=ar(1);", {0.7, 0.4},
       [&](int a, int b, const double* x) {
         return a == b ? 1.0 : h[a] == h[b] ? std::pow(x[1], lag(a, b)) : 0.0;
       }},
      {"random _residual_ / subject=h type=ar(1);", {0.7, -0.4},
       [&](int a, int b, const double* x) { return a == b ? 1.0 : h[a] == h[b] ? std::pow(x[1], std::abs(a - b)) : 0.0; },
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.residual);
    const int32_t n = (int32_t)k.x.size();
    auto brute = [&](const double* x, bool profiled) {
      double logs = 0, Q = 0, N = 0;
      for (int a = 0; a < 12; a++)
        for (int b = a + 1; b < 12; b++) {
          const double ra = y[a] - 1.0 - 0.5 * (a % 3), rb = y[b] - 1.0 - 0.5 * (b % 3);
          const double Rab = a / 3 == b / 3 || k.acrossSubjects ? k.R(a, b, x) : 0.0;
          const double v = (a / 3 == b / 3 ? 0.0 : 2 * x[0]) + k.R(a, a, x) + k.R(b, b, x) - 2 * Rab;
          logs += std::log(v);
          Q += (ra - rb) * (ra - rb) / v;
          N++;
        }
      const double log2pi = 1.8378770664093456;
      return profiled ? logs + N * std::log(Q / N) + N + N * log2pi : logs + Q + N * log2pi;
    };
    atFixedEffects(data,
                   std::string(" method=composite; class g h t; model y = x; random intercept / subject=g; ") +
                       k.residual,
                   n, [&](TvlProcState* s, TvlCompositeSettings* c, int32_t rc) {
      ASSERT_EQ(rc, 0);
      ASSERT_EQ(s->covParmCount, n);
      TvlParmBlock* pb = s->parmBlock;
      const double* x = k.x.data();
      const double e = 1e-6;
      auto at = [&](const double* p, int level) {
        std::copy(p, p + n, pb->point);
        s->fitDerivLevel = level;
        EXPECT_EQ(tvlcl(s), 0);
        return pb->objective;
      };
      for (const int16_t profiled : {0, 1}) {
        SCOPED_TRACE(profiled ? "profiled" : "");
        c->profiledScale = profiled;
        const double f = at(x, 3);
        EXPECT_EQ(c->pairCount, 66);
        EXPECT_NEAR(f, brute(x, profiled), 1e-12 * std::fabs(f));
        const std::vector<double> g(pb->gradient, pb->gradient + n), H(pb->hessian, pb->hessian + n * (n + 1) / 2);
        for (int i = 0; i < n; i++) {
          std::vector<double> up(k.x), down(k.x);
          up[(size_t)i] += e;
          down[(size_t)i] -= e;
          const double fd = (brute(up.data(), profiled) - brute(down.data(), profiled)) / (2 * e);
          EXPECT_NEAR(g[(size_t)i], fd, 1e-6 * std::fabs(fd) + 1e-7) << i;
          at(up.data(), 2);
          const std::vector<double> gu(pb->gradient, pb->gradient + n);
          at(down.data(), 2);
          for (int l = i; l < n; l++) {
            const double want = (gu[(size_t)l] - pb->gradient[l]) / (2 * e);
            EXPECT_NEAR(H[(size_t)(l * (l + 1) / 2 + i)], want, 1e-5 * std::fabs(want) + 1e-6) << i << "," << l;
          }
        }
      }
    });
  }
}

// MAXDIST= with the coordinate x of a spatial slope beside the intercept:
// a pair whose x lie farther apart than the limit is not formed, within a
// subject or across two. The pairs formed here from the scaled rows (1, x):
// within a subject v = tau2 (x_a - x_b)^2 + 2, across two
// 2 sigma2 + tau2 (x_a^2 + x_b^2) + 2, each over the residual scale.
TEST(Composite, MaxdistLeavesOutThePairsOfDistantCoordinates) {
  const double y[12] = {1.2, 2.3, 2.1, 0.2, 1.9, 3.5, 1.1, 0.4, 2.6, 0.9, 1.7, 2.2};
  const double sigma2 = 0.7, tau2 = 0.3;
  auto brute = [&](double limit, bool profiled, int* pairs) {
    double logs = 0, Q = 0;
    *pairs = 0;
    for (int a = 0; a < 12; a++)
      for (int b = a + 1; b < 12; b++) {
        const double xa = a % 3, xb = b % 3;
        if (std::fabs(xa - xb) > limit) continue;
        const double ra = y[a] - 1.0 - 0.5 * xa, rb = y[b] - 1.0 - 0.5 * xb;
        const double v = a / 3 == b / 3 ? tau2 * (xa - xb) * (xa - xb) + 2 : 2 * sigma2 + tau2 * (xa * xa + xb * xb) + 2;
        logs += std::log(v);
        Q += (ra - rb) * (ra - rb) / v;
        ++*pairs;
      }
    const double N = *pairs, log2pi = 1.8378770664093456;
    return profiled ? logs + N * std::log(Q / N) + N + N * log2pi : logs + Q + N * log2pi;
  };
  withAr1Residual("random x / subject=g type=sp(pow)(x);", [&](TvlProcState* s, TvlCompositeSettings* c, int32_t rc) {
    ASSERT_EQ(rc, 0);
    // The intercept's variance, the slope's variance and its power.
    ASSERT_EQ(s->covParmCount, 3);
    EXPECT_EQ(c->maxDistance, 1.0);
    struct {
      double limit;
      int pairs;
    } cases[] = {{1.7976931348623157e308, 66}, {1.5, 50}, {1.0, 50}, {0.5, 18}};
    for (const int16_t profiled : {0, 1})
      for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.limit) + (profiled ? " profiled" : ""));
        c->profiledScale = profiled;
        c->maxDistance = k.limit;
        TvlParmBlock* pb = s->parmBlock;
        pb->point[0] = sigma2;
        pb->point[1] = tau2;
        pb->point[2] = 0.6;
        s->fitDerivLevel = 1;
        ASSERT_EQ(tvlcl(s), 0);
        int pairs = 0;
        const double want = brute(k.limit, profiled, &pairs);
        EXPECT_EQ(pairs, k.pairs);
        EXPECT_EQ(c->pairCount, pairs);
        EXPECT_NEAR(pb->objective, want, 1e-12 * std::fabs(want));
      }
  }, "composite(maxdist=1)", 3);
}

// An unstructured 2 x 2 G (intercept and slope per subject of sleepstudy)
// with the profiled scale: the gradient against central differences of the
// objective and the Hessian against those of the gradient, at a point where
// every parameter matters.
TEST(Composite, DerivativesOfAnUnstructuredG) {
  const int fits = fitStep(qortest::sharedPath("data/sleepstudy.csv"),
                           " method=composite; class Subject; model Reaction = Days; "
                           "random intercept Days / subject=Subject type=un;",
                           [&](TvlProcState* s) {
                             OwnParmBlock own;
                             own.install(s, 3);
                             ASSERT_EQ(tvlCompositeSetup(s), 0);
                             s->fixedSolution[0] = 251.4;
                             s->fixedSolution[1] = 10.47;
                             tvlCompositeLinearize(s);
                             ASSERT_EQ(tvlCompositePseudoData(s), 0);
                             ASSERT_EQ(s->compositeWork->profiledScale, 1);
                             TvlParmBlock* pb = s->parmBlock;
                             const double x[3] = {1.2, 0.1, 0.06}, h = 1e-6;
                             auto at = [&](const double* p, int level) {
                               std::copy(p, p + 3, pb->point);
                               s->fitDerivLevel = level;
                               EXPECT_EQ(tvlcl(s), 0);
                               return pb->objective;
                             };
                             at(x, 3);
                             const std::vector<double> g(pb->gradient, pb->gradient + 3),
                                 H(pb->hessian, pb->hessian + 6);
                             for (int k = 0; k < 3; k++) {
                               double up[3] = {x[0], x[1], x[2]}, down[3] = {x[0], x[1], x[2]};
                               up[k] += h;
                               down[k] -= h;
                               const double fd = (at(up, 1) - at(down, 1)) / (2 * h);
                               EXPECT_NEAR(g[(size_t)k], fd, 1e-5 * std::fabs(fd) + 1e-6) << k;
                               at(up, 2);
                               const std::vector<double> gu(pb->gradient, pb->gradient + 3);
                               at(down, 2);
                               for (int l = k; l < 3; l++) {
                                 const double want = (gu[(size_t)l] - pb->gradient[l]) / (2 * h);
                                 EXPECT_NEAR(H[(size_t)(l * (l + 1) / 2 + k)], want, 1e-4 * std::fabs(want) + 1e-4)
                                     << k << "," << l;
                               }
                             }
                             tvlLapReset(s);
                             own.remove(s);
                           });
  EXPECT_EQ(fits, 1) << logText();
}

// The model's covariance of the pairwise score, from the pair records and
// their map, against the pairs formed here, on the AR(1) fixture (a random
// intercept beside the AR(1) residual) and on its data with an
// unstructured intercept and slope of x: with r the standardized residuals,
// C(x, y) = Cov(r_x, r_y) within a subject is z_x' G z_y + R_xy, known to
// the records only for the observations of a kept pair; two pairs'
// differences have the covariance c = C(i, k) - C(j, k) - C(i, l) + C(j, l),
// and J is the sum over every two kept pairs of
// 2 c^2 dv_p dv_q' / (v_p^2 v_q^2). All pairs and MAXNDIFF=2 (which leaves
// pairs of one subject out of the map), the records in memory and in the
// work files (a memory limit of 1 KB): the same figures, and the files
// closed after every evaluation.
TEST(Composite, TheModelVariabilityFromThePairRecordsInMemoryAndOnFile) {
  auto lag = [](int a, int b) { return std::abs(a % 3 - b % 3); };
  struct Case {
    const char* randomPart;
    std::vector<double> x;
    // Cov(r_a, r_b) of two rows of one subject, and dv of their pair.
    std::function<double(int, int, const double*)> C;
    std::function<std::vector<double>(int, int, const double*)> dv;
  } cases[] = {
      {"random intercept / subject=g; random _residual_ / subject=g type=ar(1);", {0.7, 0.4},
       [&](int a, int b, const double* x) { return x[0] + (a == b ? 1.0 : std::pow(x[1], lag(a, b))); },
       [&](int a, int b, const double* x) {
         const int k = lag(a, b);
         return a / 3 == b / 3 ? std::vector<double>{0, -2 * k * std::pow(x[1], k - 1)} : std::vector<double>{2, 0};
       }},
      // G = (g11, g21, g22) packed over z = (1, x).
      {"random intercept x / subject=g type=un;", {0.7, 0.1, 0.3},
       [&](int a, int b, const double* x) {
         const double xa = a % 3, xb = b % 3;
         return x[0] + x[1] * (xa + xb) + x[2] * xa * xb + (a == b ? 1.0 : 0.0);
       },
       [&](int a, int b, const double*) {
         const double xa = a % 3, xb = b % 3;
         return a / 3 == b / 3 ? std::vector<double>{0, 0, (xa - xb) * (xa - xb)}
                               : std::vector<double>{2, 2 * (xa + xb), xa * xa + xb * xb};
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.randomPart);
    const int32_t n = (int32_t)k.x.size(), packed = n * (n + 1) / 2;
    const double* x = k.x.data();
    atFixedEffects(writeData("composite_ar1.csv", kAr1Data),
                   std::string(" method=composite; class g; model y = x; ") + k.randomPart, n,
                   [&](TvlProcState* s, TvlCompositeSettings* c, int32_t rc) {
      ASSERT_EQ(rc, 0);
      ASSERT_EQ(s->covParmCount, n);
      TvlParmBlock* pb = s->parmBlock;
      c->variabilityMode = 1;
      for (const int32_t limit : {2147483647, 2}) {
        SCOPED_TRACE(limit);
        c->maxPairIndex = limit;
        auto kept = [&](int, int b) { return b % 3 < limit; };
        auto C = [&](int a, int b) {
          if (a / 3 != b / 3) return 0.0;
          return a == b || kept(std::min(a, b), std::max(a, b)) ? k.C(a, b, x) : 0.0;
        };
        struct Pair {
          int i, j;
          double v;
          std::vector<double> dv;
        };
        std::vector<Pair> pairs;
        for (int a = 0; a < 12; a++)
          for (int b = a + 1; b < 12; b++) {
            if (!kept(a, b)) continue;
            const double cross = a / 3 == b / 3 ? k.C(a, b, x) : 0.0;
            pairs.push_back({a, b, k.C(a, a, x) + k.C(b, b, x) - 2 * cross, k.dv(a, b, x)});
          }
        std::vector<double> want((size_t)packed, 0.0);
        for (const Pair& p : pairs)
          for (const Pair& r : pairs) {
            const double cc = C(p.i, r.i) - C(p.j, r.i) - C(p.i, r.j) + C(p.j, r.j);
            for (int i = 0; i < n; i++)
              for (int l = i; l < n; l++)
                want[(size_t)(l * (l + 1) / 2 + i)] +=
                    2 * cc * cc * p.dv[(size_t)i] * r.dv[(size_t)l] / (p.v * p.v * r.v * r.v);
          }
        std::vector<double> inMemory;
        for (const int64_t kilobytes : {0, 1}) {
          SCOPED_TRACE(kilobytes);
          c->pairMemoryKilobytes = kilobytes;
          std::copy(x, x + n, pb->point);
          s->fitDerivLevel = 3;
          ASSERT_EQ(tvlcl(s), 0);
          EXPECT_EQ(c->pairsOnFile, kilobytes == 1);
          EXPECT_EQ(c->pairCount, (int32_t)pairs.size());
          EXPECT_EQ(c->pairFileD, nullptr);
          EXPECT_EQ(c->pairFileP, nullptr);
          const std::vector<double> J(c->pairVariability, c->pairVariability + packed);
          for (int i = 0; i < packed; i++)
            EXPECT_NEAR(J[(size_t)i], want[(size_t)i], 1e-12 * std::fabs(want[(size_t)i]) + 1e-14) << i;
          if (kilobytes == 0) inMemory = J;
          else EXPECT_EQ(J, inMemory);
        }
      }
    });
  }
}

// The optimizer double: records its runs and answers with the codes given.
std::vector<int32_t> gCodes;
int gRuns = 0;
int32_t recordingRun(TvlBridgeLink*) { return gRuns < (int)gCodes.size() ? gCodes[(size_t)gRuns++] : 1; }
int gSolves = 0;
int32_t countingSolve(TvlProcState*) {
  gSolves++;
  return 0;
}
int32_t failingStart(TvlProcState*) { return 1; }
int32_t startAtPointThree(TvlProcState* s) {
  s->covParmVector[0] = 0.3;
  return 0;
}

// The solve double: the fixed effects move by a relative step each call.
double gStep = 0;
int32_t movingSolve(TvlProcState* s) {
  for (int j = 0; j < 4; j++) s->fixedSolution[j] *= 1 + gStep;
  return 0;
}

// A multinomial response (housing's three satisfaction levels, m = 2
// category pseudo-responses per observation) linearized at fixed effects
// and subject solutions off 0: the gradient of the pairwise objective is
// its central difference, the Hessian that of the gradient, for a
// cumulative logit with an unstructured G of three effects and a
// generalized logit with a block per category; the expected Hessian is
// the Hessian's log-determinant part alone, so it differs.
TEST(Composite, MultinomialDerivativesAreTheObjectivesDifferences) {
  const struct {
    const char* link;
    const char* random;
    std::vector<double> point;
  } cases[] = {
      {"cumlogit", "random intercept Cont / subject=Type type=un;", {0.4, 0.1, 0.3, -0.05, 0.02, 0.2}},
      {"glogit", "random intercept / subject=Type group=Sat;", {0.3, 0.6, 0.5}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.link);
    const int fits = fitStep(
        qortest::sharedPath("data/housing.csv"),
        std::string(" method=composite; class Infl Type Cont Sat; model Sat(order=data) = Infl / dist=multinomial link=") +
            k.link + "; " + k.random + " freq Freq;",
        [&](TvlProcState* s) {
          const int32_t n = (int32_t)k.point.size();
          ASSERT_EQ(s->covParmCount, n);
          OwnParmBlock own;
          own.install(s, n);
          // The set-up starts from the fit without random effects' fixed
          // effects (replaced below).
          std::vector<double> fixedFit(64, 0.0);
          s->curParms = fixedFit.data();
          ASSERT_EQ(tvlCompositeSetup(s), 0);
          TvlCompositeSettings* c = s->compositeWork;
          ASSERT_EQ(c->categoryRows, 2);
          TvlLapWork* w = s->lapWork;
          // Thresholds apart (or category intercepts), small slopes; every
          // subject's solutions their own.
          for (int32_t j = 0; j < w->fixedCount; j++) w->curParms[j] = j == 1 ? 0.8 : 0.1 * (j % 3) - 0.2;
          for (int64_t j = 0; j < w->subjects * w->q; j++) w->ebe[j] = 0.15 * (double)(j % 5) - 0.3;
          ASSERT_EQ(tvlCompositePseudoData(s), 0);
          auto at = [&](const std::vector<double>& x, int level) {
            std::copy(x.begin(), x.end(), s->parmBlock->point);
            s->fitDerivLevel = level;
            EXPECT_EQ(tvlcl(s), 0);
            return s->parmBlock->objective;
          };
          at(k.point, 3);
          EXPECT_GT(c->pairCount, 2000);
          const std::vector<double> g(s->parmBlock->gradient, s->parmBlock->gradient + n);
          const std::vector<double> H(s->parmBlock->hessian, s->parmBlock->hessian + n * (n + 1) / 2);
          c->expectedHessian = 1;
          at(k.point, 3);
          const std::vector<double> E(s->parmBlock->hessian, s->parmBlock->hessian + n * (n + 1) / 2);
          c->expectedHessian = 0;
          double scale = 0, apart = 0;
          for (int32_t a = 0; a < n; a++) {
            const double h = 1e-5;
            std::vector<double> up(k.point), down(k.point);
            up[(size_t)a] += h;
            down[(size_t)a] -= h;
            const double fu = at(up, 2);
            const std::vector<double> gu(s->parmBlock->gradient, s->parmBlock->gradient + n);
            const double fd = at(down, 2);
            const std::vector<double> gd(s->parmBlock->gradient, s->parmBlock->gradient + n);
            EXPECT_NEAR(g[(size_t)a], (fu - fd) / (2 * h), 1e-5 * (1 + std::fabs(g[(size_t)a]))) << a;
            for (int32_t b = 0; b <= a; b++) {
              const double want = (gu[(size_t)b] - gd[(size_t)b]) / (2 * h), got = H[(size_t)(a * (a + 1) / 2 + b)];
              EXPECT_NEAR(got, want, 1e-5 * (1 + std::fabs(want))) << a << " " << b;
              scale = std::max(scale, std::fabs(got));
              apart = std::max(apart, std::fabs(got - E[(size_t)(a * (a + 1) / 2 + b)]));
            }
          }
          EXPECT_GT(apart, 1e-3 * scale);
          tvlLapReset(s);
          own.remove(s);
        });
    EXPECT_EQ(fits, 1) << logText();
  }
}

TEST(CompositeDriver, ConvergenceByTheRelativeAndTheAbsoluteChange) {
  atLinearization([&](TvlProcState* s, TvlCompositeSettings*) {
    static TvlNloOps ops;
    ops.slot[1] = recordingRun;
    TvlBridgeLink area{};
    area.state = s;
    s->nloOps = &ops;
    s->nloBridge = &area;
    const TvlCompositeSolvers saved = tvlCompositeSolvers;
    tvlCompositeSolvers.solve = movingSolve;
    s->parmBlock->point[0] = 0.5;
    gCodes.clear();
    s->pconv = 1e-8;
    s->absPconv = 0;
    s->maxOpt = 2;
    struct Case {
      double step, absolute;
      int32_t result, iterations;
    } cases[] = {
        {1e-10, 0, 0, 0},     // below the relative tolerance at once
        {1e-6, 0, -8, 2},     // never: the limit 2 runs three outer iterations
        {1e-6, 1e-2, 0, 0},   // the absolute change (a few 1e-6) passes
    };
    for (const auto& c : cases) {
      gStep = c.step;
      s->absPconv = c.absolute;
      gRuns = 0;
      qortest::clearLog();
      EXPECT_EQ(tvlcldr(s), c.result) << c.step << " " << c.absolute;
      EXPECT_EQ(s->parmBlock->iterations, c.iterations) << c.step << " " << c.absolute;
      // The reason of the ConvergenceStatus table: 102, 103 after the
      // absolute test, 104 at the limit.
      const int32_t number = c.result == 0 ? (c.absolute > 0 ? 103 : 102) : 104;
      char want[512];
      const int64_t n = number == 103 ? xpmstr(want, sizeof want, 839, number, c.absolute)
                                      : xpmstr(want, sizeof want, 839, number);
      ASSERT_NE(s->convergenceReason, nullptr);
      EXPECT_EQ(std::string(s->convergenceReason, (size_t)s->convergenceReasonLength), std::string(want, (size_t)n))
          << c.step << " " << c.absolute;
      EXPECT_EQ(s->convergenceStatus, c.result == 0 ? 0 : 1);
    }
    // The limit 0 still runs one outer iteration, a negative one none.
    gStep = 1e-6;
    s->absPconv = 0;
    for (const double limit : {0.0, -1.0}) {
      s->maxOpt = limit;
      gCodes = {1};
      gRuns = 0;
      EXPECT_EQ(tvlcldr(s), -8) << limit;
      EXPECT_EQ(gRuns, limit == 0 ? 1 : 0) << limit;
      EXPECT_EQ(s->parmBlock->iterations, limit == 0 ? 0 : -1) << limit;
    }
    tvlCompositeSolvers = saved;
    s->nloOps = nullptr;
    s->nloBridge = nullptr;
  });
}

TEST(CompositeDriver, DampingConvergenceAndFailedRestarts) {
  atLinearization([&](TvlProcState* s, TvlCompositeSettings*) {
    static TvlNloOps ops;
    ops.slot[1] = recordingRun;
    TvlBridgeLink area{};
    area.state = s;
    s->nloOps = &ops;
    s->nloBridge = &area;
    const TvlCompositeSolvers saved = tvlCompositeSolvers;
    tvlCompositeSolvers.solve = countingSolve;
    tvlCompositeSolvers.startValues = failingStart;
    // Code 10 damps to 0.2 (old + new); with nothing moving the next outer
    // iteration converges.
    s->parmBlock->point[0] = 0.5;
    gCodes = {10, 1};
    gRuns = gSolves = 0;
    EXPECT_EQ(tvlcldr(s), 0);
    EXPECT_NEAR(s->parmBlock->point[0], 0.2, 1e-15);
    EXPECT_EQ(gRuns, 2);
    EXPECT_EQ(gSolves, 2);
    EXPECT_EQ(s->parmBlock->iterations, 1);
    // Another code asks for new starting values; when they fail: 83 and -8.
    gCodes = {-3};
    gRuns = 0;
    qortest::clearLog();
    EXPECT_EQ(tvlcldr(s), -8);
    EXPECT_NE(qortest::findMessage(839, 83), nullptr);
    EXPECT_EQ(s->parmBlock->iterations, -1);
    // New starting values are the point of the next solve and run: the
    // first iteration sees them move, the second converges.
    tvlCompositeSolvers.startValues = startAtPointThree;
    s->parmBlock->point[0] = 0.5;
    gCodes = {-3, 1};
    gRuns = 0;
    EXPECT_EQ(tvlcldr(s), 0);
    EXPECT_EQ(s->parmBlock->point[0], 0.3);
    EXPECT_EQ(gRuns, 2);
    EXPECT_EQ(s->parmBlock->iterations, 1);
    tvlCompositeSolvers = saved;
    s->nloOps = nullptr;
    s->nloBridge = nullptr;
  });
}

// With a residual block the damped point is re-evaluated as a
// re-evaluation (evalKind 3), which a failure leaves in place: here the
// damped rho 0.2 (old + new) lies below its bound.
TEST(CompositeDriver, AFailedReEvaluationOfADampedPointWithAResidualBlock) {
  withAr1Residual("random _residual_ / subject=g type=ar(1);", [&](TvlProcState* s, TvlCompositeSettings*, int32_t rc) {
    ASSERT_EQ(rc, 0);
    static TvlNloOps ops;
    ops.slot[1] = recordingRun;
    TvlBridgeLink area{};
    area.state = s;
    s->nloOps = &ops;
    s->nloBridge = &area;
    const TvlCompositeSolvers saved = tvlCompositeSolvers;
    tvlCompositeSolvers.solve = countingSolve;
    TvlParmBlock* pb = s->parmBlock;
    pb->point[0] = 0.7;
    pb->point[1] = 0.5;
    pb->lower[1] = 0.3;
    pb->evalKind = 1;
    s->fitDerivLevel = 1;
    gCodes = {10};
    gRuns = gSolves = 0;
    EXPECT_EQ(tvlcldr(s), -8);
    EXPECT_NEAR(pb->point[1], 0.2, 1e-15);
    EXPECT_EQ(pb->evalKind, 3);
    EXPECT_EQ(pb->objective, kTvlFailedObjective);
    EXPECT_EQ(gSolves, 0);
    tvlCompositeSolvers = saved;
    s->nloOps = nullptr;
    s->nloBridge = nullptr;
  });
}

}  // namespace

namespace {

// The solves of the linearized model at the current point under the given
// strategy: the fixed effects, the random-effect solutions and the
// objective terms' -2 log likelihood.
std::vector<double> solvedUnder(TvlProcState* s, int32_t strategy) {
  s->likeStrategy = strategy;
  s->wtransReady = 0;
  s->lastTransform = -1;
  EXPECT_EQ(tvlCompositeSolvers.solve(s), 0) << strategy;
  EXPECT_EQ(s->lastTransform, strategy);  // the transform that ran
  std::vector<double> out(s->fixedSolution, s->fixedSolution + s->xColumns);
  if (s->ebeSolutions) out.insert(out.end(), s->ebeSolutions, s->ebeSolutions + s->reNumTotal);
  return out;
}

void expectSameSolutions(TvlProcState* s) {
  // The W transform writes the whole mixed-model matrix: room for it in
  // place of the test's fixed-effect block.
  double* const own = s->mme;
  const int64_t order = s->xColumns + s->reNumTotal + 2;
  std::vector<double> room((size_t)(order * order), 0.0);
  s->mme = room.data();
  const std::vector<double> q = solvedUnder(s, 0), w = solvedUnder(s, 1);
  s->mme = own;
  ASSERT_EQ(q.size(), w.size());
  for (size_t k = 0; k < q.size(); k++) EXPECT_NEAR(w[k], q[k], 1e-10 * (1 + std::fabs(q[k]))) << k;
}

// The driver picks the W transform when the residual side is plain and Q
// with R-side parameters; where both can be formed they solve alike.
TEST(CompositeDriver, TheResidualSideChoosesTheStrategyOfTheSolves) {
  atLinearization([&](TvlProcState* s, TvlCompositeSettings*) {
    s->parmBlock->point[0] = 0.5;
    static TvlNloOps ops;
    ops.slot[1] = recordingRun;
    TvlBridgeLink area{};
    area.state = s;
    s->nloOps = &ops;
    s->nloBridge = &area;
    const TvlCompositeSolvers saved = tvlCompositeSolvers;
    tvlCompositeSolvers.solve = countingSolve;
    s->likeStrategy = 0;
    gCodes = {1};
    gRuns = 0;
    EXPECT_EQ(tvlcldr(s), 0);
    EXPECT_EQ(s->likeStrategy, 1);
    tvlCompositeSolvers = saved;
    s->nloOps = nullptr;
    s->nloBridge = nullptr;
    expectSameSolutions(s);
  });
  // Gaussian with the scale profiled: plain. With an AR(1) residual: Q.
  withAr1Residual("", [&](TvlProcState* s, TvlCompositeSettings*, int32_t rc) {
    ASSERT_EQ(rc, 0);
    s->parmBlock->point[0] = 0.7;
    tvlCompositeStrategy(s);
    EXPECT_EQ(s->likeStrategy, 1);
    expectSameSolutions(s);
  }, "composite", 1);
  withAr1Residual("random _residual_ / subject=g type=ar(1);", [&](TvlProcState* s, TvlCompositeSettings*, int32_t rc) {
    ASSERT_EQ(rc, 0);
    s->likeStrategy = 1;
    tvlCompositeStrategy(s);
    EXPECT_EQ(s->likeStrategy, 0);
  });
}

}  // namespace
