// The predicted-value section of the scoring program for the distributions
// and links a fit can hand over, written for a fixture model (an intercept
// and one response) and run by the evaluator after a given linear predictor:
// its values equal the inverse-link closed forms computed here, for the
// binomial response with and without events/trials, the probit link and the
// Poisson deviance error with its zero-response case.
#include <cmath>
#include <cstdio>

#include "core/osk_model_state.h"
#include "program_evaluator.h"
#include "qor/effects/levelize_handle.h"
#include "qor/runtime/osk_bridge.h"
#include "qor_test.h"
#include "scoring_fixture.h"
#include "scoring/code_destination.h"

namespace {

// The case a test picks. As the tests use them, distribution 3 is the binomial response and 2 the
// Poisson, link 2 is the logit, 3 the probit and 4 the log; trials adds the events/trials
// variable.
struct Fixture {
  int32_t distribution, link;
  bool trials;
};

// The section Scoring writes for the fixture, from the listing.
std::string scoringText(const Fixture& f, double intercept) {
  // Every structure lives on the lambda's stack and is joined by plain pointers, so Scoring and
  // codeFlush must both run inside it, while the listing is being captured.
  return scoretest::listingOf([&] {
    OskContext b{};
    OskStores stores{};
    OskModelState ms{};
    LevelizeModel m{};
    LevelizeHandle h{};
    QorVarDesc y{}, n{};
    y.name = "r";
    y.nameLength = 1;
    n.name = "n";
    n.nameLength = 1;
    LevelizeClassVar yv{}, nv{};
    yv.hostVar = &y;
    nv.hostVar = &n;
    h.responseCount = 1;
    h.responses = &yv;
    // auxA is what turns the response into events/trials; left null, the section treats r as a
    // plain 0/1 response.
    if (f.trials) h.auxA = &nv;
    stores.model = &h;
    b.stores = &stores;
    b.modelState = &ms;
    b.distribution = f.distribution;
    b.link = f.link;
    double estimates[1] = {intercept};
    ms.levelizedModel = &m;
    ms.estimates = estimates;
    CodeLine line{};
    line.lineSize = 78;
    line.leftMargin = 1;
    line.continuation = 8;
    line.lastBreak = -1;
    CodeDestination d{};
    d.line = &line;
    d.width = 20;
    d.precision = 99;
    d.residual = d.error = 1;
    char first[33] = "P_EVENT", second[33] = "P_NONEVENT", single[33] = "P_r";
    // Each entry gives the capacity, the current length and the buffer. The length must match the
    // text, as 7 for P_EVENT, and the 33 bytes leave room for 32 characters and the terminator.
    PrefixedName names[2] = {{32, 7, first}, {32, 10, second}};
    PrefixedName one[1] = {{32, 3, single}};
    // A binomial fit predicts two probabilities, event and nonevent, and so needs two names; the
    // other case predicts one mean.
    d.names = f.distribution == 3 ? names : one;
    d.nameCount = f.distribution == 3 ? 2 : 1;
    std::snprintf(d.skipLabel, sizeof d.skipLabel, "_SKIP_000");
    d.skipLength = 9;
    d.labelNeeded = 1;
    CodeRun run{};
    run.dest = &d;
    Scoring(&b, &run);
    // Scoring may leave a last line in the buffer, so it is flushed before the listing is read.
    codeFlush(&d);
  });
}

// Puts an assignment of the linear predictor before the section and runs both on a copy of the
// row. The returned keys are upper case, since run() rewrites them: r comes back as R.
std::map<std::string, scoreeval::Value> evaluate(const std::string& section, double eta,
                                                 std::map<std::string, scoreeval::Value> row) {
  char start[64];
  // Seventeen significant digits bring a double back unchanged, so the closed forms can be held to
  // tight tolerances.
  std::snprintf(start, sizeof start, "_LP0 = %.17g;\n", eta);
  scoreeval::Program(start + section).run(row);
  return row;
}

double logistic(double x) { return 1 / (1 + std::exp(-x)); }
double normalCdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

TEST(PredictionForms, BinomialWithoutTrialsWritesTheNegativeLogLikelihood) {
  const std::string text = scoringText({3, 2, false}, 0.3);
  EXPECT_NE(text.find("Error = -(r * log(_P0) + (1 - r) * log(_P1));"), std::string::npos) << text;
  EXPECT_EQ(text.find("log(_P0 / _P1)"), std::string::npos);
  for (double eta : {-2.0, 0.4, 3.0})
    for (double r : {0.0, 1.0}) {
      auto row = evaluate(text, eta, {{"r", scoreeval::Value::of(r)}});
      // The section adds the intercept itself: eta 0.4 with intercept 0.3 is evaluated at 0.7.
      const double p = logistic(eta + 0.3);
      EXPECT_NEAR(row["P_EVENT"].number, p, 1e-14);
      EXPECT_NEAR(row["P_NONEVENT"].number, 1 - p, 1e-14);
      EXPECT_NEAR(row["RESIDUAL"].number, r - p, 1e-14);
      EXPECT_NEAR(row["ERROR"].number, -(r * std::log(p) + (1 - r) * std::log(1 - p)), 1e-12);
    }
}

TEST(PredictionForms, EventsTrialsAndProbit) {
  const std::string text = scoringText({3, 3, true}, -0.2);
  EXPECT_NE(text.find("_P0 = probnorm((-0.2) + _LP0);"), std::string::npos) << text;
  auto row = evaluate(text, 0.7, {{"r", scoreeval::Value::of(3)}, {"n", scoreeval::Value::of(8)}});
  // The probit argument is 0.7 - 0.2 = 0.5, and the observed proportion is 3 / 8 = 0.375.
  const double p = normalCdf(0.5), q = 3.0 / 8;
  EXPECT_NEAR(row["P_EVENT"].number, p, 1e-14);
  EXPECT_NEAR(row["RESIDUAL"].number, q - p, 1e-14);
  EXPECT_NEAR(row["ERROR"].number, -(q * std::log(p) + (1 - q) * std::log(1 - p)), 1e-12);
  // Zero trials leave no proportion to compare, so the residual must be missing rather than
  // infinite.
  auto none = evaluate(text, 0.7, {{"r", scoreeval::Value::of(3)}, {"n", scoreeval::Value::of(0)}});
  EXPECT_TRUE(none["RESIDUAL"].isMissing());
}

TEST(PredictionForms, PoissonDevianceErrorAndZeroResponse) {
  const std::string text = scoringText({2, 4, false}, 1.1);
  EXPECT_NE(text.find("_LP0 = exp(_LP0);"), std::string::npos) << text;
  for (double y : {0.0, 2.0, 9.0}) {
    // This form reads the response from _Y, so the row supplies that name and not r.
    auto row = evaluate(text, 0.25, {{"_Y", scoreeval::Value::of(y)}});
    const double mu = std::exp(1.35);
    EXPECT_NEAR(row["P_R"].number, mu, 1e-12);
    EXPECT_NEAR(row["R_R"].number, y - mu, 1e-12);
    // At y = 0 the term y * log(y / mu) has the limit 0 but would compute as NaN, so the deviance
    // is written out as 2 * mu.
    const double dev = y == 0 ? 2 * mu : 2 * (y * std::log(y / mu) + mu - y);
    EXPECT_NEAR(row["E_R"].number, dev, 1e-12) << y;
  }
}

}  // namespace
