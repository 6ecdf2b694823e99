// The limits of SCORE's per-observation statistics on a levelized fixture
// (Intercept and x, estimates 1 and 2, a fixed covariance): the t quantile of
// the fit's error df, of DF=, and the normal quantile whenever the service
// asks for infinite degrees of freedom, DF= or not (quantiles from tables);
// and the category statistics of nominal and cumulative models against their
// closed forms (probabilities, delta-method standard errors, limits).
#include <algorithm>
#include <cmath>

#include "../effects/levelize_fixture.h"
#include "core/osk_model_state.h"
#include "inference/osk_linear.h"
#include "qor/runtime/osk_bridge.h"
#include "qor_test.h"
#include "scoring/score_request.h"
#include "store/osk_zi_record.h"
#include "scoring_fixture.h"

namespace osk_scoring_score_statistics_test {

// Drives the scoring routines directly: each test builds a small table in memory, levelizes it,
// fills the context, model state and request by hand, and compares what StatsForObs leaves in
// OskLinear with values computed in the test. Flags, pool and any auxiliary variable are set
// before zlevrgi, and the row is chosen before each scoring call. Nominal tests that call
// StatsForObs themselves run ProbForNominal first for the row. Two tests go through
// scoreObservation instead, which hands each output row to a callback. The structures point at one
// another and at local arrays, so these must outlive the calls, and the pool is deleted last.
TEST(ScoreStatistics, InfiniteDfGivesNormalQuantilesEvenWithDf) {
  levtest::Table t;
  t.columns.resize(2);
  t.columns[0].name = "x";
  t.columns[1].name = "y";
  t.columns[0].numbers = {1.5, -0.5};
  t.columns[1].numbers = {3, 1};
  t.rows = 2;
  const double M = qorMissing();
  const struct {
    int16_t infinite;
    double df;
    double quantile;
  } cases[] = {
      {0, M, 2.085963447},   // t, 20 error df
      {0, 5, 2.570581836},   // t, DF=5
      {1, 5, 1.959963985},   // normal, DF= ignored
      {1, M, 1.959963985},
  };
  for (const auto& c : cases)
    qortest::runInStep([&] {
      levtest::Levelization L;
      L.Build(t, {}, {"x"}, {"y"}, {{"x"}});
      L.model.flags |= QOR_LEV_NO_STANDARDIZE;
      L.source.pool = xmpoolc(0, 1024, 0);
      ASSERT_EQ(zlevrgi(&L.h), 0);
      // The two columns are the Intercept and x, matching the two entries of beta and the width of
      // design.
      ASSERT_EQ(L.model.columnCount, 2);
      // cov is packed by rows of the lower triangle: intercept variance 0.04, covariance 0.01,
      // slope variance 0.09.
      double beta[2] = {1, 2}, cov[3] = {0.04, 0.01, 0.09}, design[2];
      OskFitStats fs{};
      // Slot 4 supplies the error degrees of freedom, used when DF= is missing and the normal
      // quantile is not asked for.
      fs.stats[4] = 20;
      OskStores stores{};
      stores.fitStats = &fs;
      OskContext b{};
      b.stores = &stores;
      b.fixedLinearModel = 1;
      b.asymptotic = c.infinite;
      OskModelState ms{};
      ms.parameterCount = 2;
      OskLinear lin{};
      lin.beta = beta;
      lin.covB = cov;
      lin.limitsWanted = 1;
      ScoreRequest r{};
      r.linear = &lin;
      r.designRow = design;
      r.alpha = 0.05;
      r.df = c.df;
      L.row = 0;
      ASSERT_EQ(StatsForObs(&b, &ms, &r, &L.h), 0);
      // At x = 1.5 the variance is 0.04 + 0.03 + 0.2025 = 0.2725, so se is about 0.522. The half
      // width is then about 1.089 with 20 df and 1.023 with the normal quantile.
      const double x = 1.5, se = std::sqrt(0.04 + 2 * x * 0.01 + x * x * 0.09);
      EXPECT_NEAR(lin.linPred, 1 + 2 * x, 1e-14);
      EXPECT_NEAR(lin.StdErr, se, 1e-14);
      EXPECT_NEAR(lin.Upper - lin.Estimate, c.quantile * se, 1e-8) << c.infinite << " " << c.df;
      EXPECT_NEAR(lin.Estimate - lin.Lower, c.quantile * se, 1e-8);
      // No link is set in this test, so the limit on the mean scale must be the very same number,
      // hence the exact comparison.
      EXPECT_EQ(lin.UpperMu, lin.Upper);
      xmpoold(L.source.pool);
    });
}

}  // namespace osk_scoring_score_statistics_test

namespace osk_scoring_score_statistics_test {

// A three-level response y (CLASS) and x: the model Intercept and x.
levtest::Table categoryTable() {
  levtest::Table t;
  t.columns.resize(2);
  t.columns[0].name = "x";
  t.columns[1].name = "y";
  // The last x is large on purpose: it drives a predictor past the range of exp() in the nominal
  // test. Loops over ordinary rows stop after the first three.
  t.columns[0].numbers = {0.5, 2, -1, 800};
  t.columns[1].numbers = {1, 2, 3, 1};
  t.rows = 4;
  return t;
}

// Holds a complete scoring setup for the three-level response. Its members point at each other
// (b.stores, stores.fitStats, r.linear), so an object has to stay where it was constructed and
// must not be copied. beta and cov are borrowed from the caller.
struct CategoryRun {
  levtest::Levelization L;
  OskFitStats fs{};
  OskStores stores{};
  OskContext b{};
  OskModelState ms{};
  OskLinear lin{};
  ScoreRequest r{};
  ScoreColumn stderrColumn{};
  double design[2];
  // Leaves the zlevrgi call to the test, so that a test can still attach an auxiliary variable to
  // L.h. cov needs parms * (parms + 1) / 2 packed entries: 10 for four parameters, 6 for three.
  CategoryRun(const levtest::Table& t, int32_t layout, int32_t link, double* beta, double* cov, int32_t parms) {
    L.Build(t, {"y"}, {"x"}, {}, {{"x"}});
    L.model.flags |= QOR_LEV_NO_STANDARDIZE;
    L.source.pool = xmpoolc(0, 1024, 0);
    fs.stats[4] = 20;
    stores.fitStats = &fs;
    b.stores = &stores;
    b.modelState = &ms;
    // Limits use the normal quantile, so the 20 degrees of freedom set above do not enter the
    // expected values.
    b.asymptotic = 1;
    b.distribution = 11;
    b.link = link;
    ms.parameterCount = parms;
    ms.responseLevels = 3;
    ms.responseIndex = 0;
    ms.responseLayout = layout;
    lin.beta = beta;
    lin.covB = cov;
    lin.limitsWanted = 1;
    r.linear = &lin;
    r.designRow = design;
    r.alpha = 0.05;
    r.df = qorMissing();
    r.inverseLink = 1;
    r.pool = L.source.pool;
    r.columns[SCORE_STDERR] = &stderrColumn;
  }
  // Tests create the object inside runInStep, so its pool is made and deleted within the same
  // step.
  ~CategoryRun() { xmpoold(L.source.pool); }
};

// Packed (by rows of the lower triangle) to full.
std::vector<std::vector<double>> unpack(const double* v, int n) {
  // Entry (i, j) with j <= i sits at i(i + 1)/2 + j, so (2, 1) is element 4. Both halves are
  // filled, which lets the quadratic forms below loop over all index pairs.
  std::vector<std::vector<double>> a((size_t)n, std::vector<double>((size_t)n));
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) a[(size_t)i][(size_t)j] = a[(size_t)j][(size_t)i] = v[i * (i + 1) / 2 + j];
  return a;
}

TEST(ScoreStatistics, NominalProbabilitiesSumToOneWithLimitsInsideTheUnitInterval) {
  const levtest::Table t = categoryTable();
  // Per design column, one coefficient per non-reference category.
  double beta[4] = {0.2, -0.5, 1.0, 0.3};
  double cov[10] = {0.30, 0.05, 0.20, 0.02, 0.01, 0.10, 0.01, 0.03, 0.02, 0.08};
  const auto V = unpack(cov, 4);
  qortest::runInStep([&] {
    CategoryRun run(t, OSK_RESPONSE_GENERALIZED_LOGIT, 14, beta, cov, 4);
    ASSERT_EQ(zlevrgi(&run.L.h), 0);
    ASSERT_EQ(run.L.model.columnCount, 2);
    for (int32_t row = 0; row < 3; row++) {
      run.L.row = row;
      // Fills r.nominalProb for the current row, once ahead of the category loop. A change of row
      // needs a new call.
      ASSERT_EQ(ProbForNominal(&run.b, &run.r, &run.L.h), 0);
      const double x = t.columns[0].numbers[(size_t)row];
      // Closed forms: p_i = exp(eta_i) / sum, eta of the reference 0; the
      // Jacobian of p_c in beta is p_c (r_c - sum_i p_i r_i).
      const double eta[3] = {beta[0] + beta[2] * x, beta[1] + beta[3] * x, 0};
      // For row 0, x = 0.5 gives predictors 0.7, -0.35 and 0, so s is about 3.718 and the
      // probabilities are about 0.542, 0.190 and 0.269.
      const double s = std::exp(eta[0]) + std::exp(eta[1]) + 1;
      // Coefficients alternate by category within each design column, so category 0 uses positions
      // 0 and 2 and category 1 uses 1 and 3. The reference has no coefficients and its row is
      // zero.
      double p[3], rows[3][4] = {{1, 0, x, 0}, {0, 1, 0, x}, {0, 0, 0, 0}};
      for (int i = 0; i < 3; i++) p[i] = std::exp(eta[i]) / s;
      double sum = 0;
      for (int32_t c = 0; c < 3; c++) {
        run.r.category = c;
        ASSERT_EQ(StatsForObs(&run.b, &run.ms, &run.r, &run.L.h), 0);
        EXPECT_NEAR(run.lin.Mu, p[c], 1e-14);
        sum += run.lin.Mu;
        double J[4], v = 0;
        // The reference's term is left out of the sum because its row is zero. For c = 0 and a = 0
        // this is p0(1 - p0), about 0.248 in the first row; for a = 1 it is -p0 p1, about -0.103.
        for (int a = 0; a < 4; a++) J[a] = p[c] * (rows[c][a] - (p[0] * rows[0][a] + p[1] * rows[1][a]));
        for (int a = 0; a < 4; a++)
          for (int bb = 0; bb < 4; bb++) v += J[a] * V[(size_t)a][(size_t)bb] * J[bb];
        const double se = std::sqrt(v), z = 1.959963985;
        EXPECT_NEAR(run.lin.StdErrMu, se, 1e-12) << row << " " << c;
        // Limits are symmetric on the probability scale and then cut at 0 and 1, so an interval
        // near an end may be one-sided.
        EXPECT_NEAR(run.lin.LowerMu, std::max(0.0, p[c] - z * se), 1e-8);
        EXPECT_NEAR(run.lin.UpperMu, std::min(1.0, p[c] + z * se), 1e-8);
        EXPECT_GE(run.lin.LowerMu, 0.0);
        EXPECT_LE(run.lin.UpperMu, 1.0);
        // Categories count from 0 while the level values start at 1. Comparing the first character
        // ignores whatever follows it in the text.
        EXPECT_EQ(std::string(run.r.levelText).substr(0, 1), std::to_string(c + 1));
        if (c == 2) {
          // The reference: predictor 0 without spread.
          EXPECT_EQ(run.lin.linPred, 0.0);
          // Missing applies to the predictor scale alone. The reference's probability still varies
          // with the other categories' coefficients, so StdErrMu was checked above for this
          // category too.
          EXPECT_TRUE(qorIsMissing(run.lin.StdErr));
          EXPECT_TRUE(qorIsMissing(run.lin.Upper));
        } else {
          EXPECT_NEAR(run.lin.linPred, eta[c], 1e-14);
        }
      }
      EXPECT_NEAR(sum, 1.0, 1e-14);
    }
    // A predictor of 800 for the first category: probability 1, not missing.
    run.L.row = 3;
    ASSERT_EQ(ProbForNominal(&run.b, &run.r, &run.L.h), 0);
    // exp(800.2) is beyond the range of a double, so exponentiating the predictors directly would
    // give infinity over infinity. The exact 1.0 shows that the probabilities are formed without
    // that overflow.
    EXPECT_EQ(run.r.nominalProb[0], 1.0);
    // The predictors are 239.5 and 800.2, so the ratio is exp(-560.7), about 3e-244. The tolerance
    // has to be smaller still, or a plain 0 would pass.
    EXPECT_NEAR(run.r.nominalProb[1], std::exp(-0.5 + 0.3 * 800 - (0.2 + 800)), 1e-250);
    // exp(-800.2) is about 1e-348, below the smallest positive double, so it underflows to exactly
    // 0.
    EXPECT_EQ(run.r.nominalProb[2], 0.0);
  });
}

TEST(ScoreStatistics, CumulativeCategoryRowsTakeTheirThreshold) {
  const levtest::Table t = categoryTable();
  double beta[3] = {-0.5, 1.2, 0.7};  // two thresholds, the slope of x
  double cov[6] = {0.04, 0.02, 0.05, 0.01, 0.015, 0.03};
  const auto V = unpack(cov, 3);
  qortest::runInStep([&] {
    CategoryRun run(t, OSK_RESPONSE_CUMULATIVE, 11, beta, cov, 3);
    ASSERT_EQ(zlevrgi(&run.L.h), 0);
    run.L.row = 1;
    const double x = 2;
    // Three levels have two thresholds. The cumulative probability of the last level is 1 by
    // definition and has no parameters to test.
    for (int32_t c = 0; c < 2; c++) {
      run.r.category = c;
      ASSERT_EQ(StatsForObs(&run.b, &run.ms, &run.r, &run.L.h), 0);
      // The design row picks one threshold and shares the slope. With x = 2 the first category has
      // variance 0.04 + 2 * 2 * 0.01 + 4 * 0.03 = 0.2.
      const double row[3] = {c == 0 ? 1.0 : 0.0, c == 1 ? 1.0 : 0.0, x};
      double v = 0;
      for (int a = 0; a < 3; a++)
        for (int bb = 0; bb < 3; bb++) v += row[a] * V[(size_t)a][(size_t)bb] * row[bb];
      // The predictors are -0.5 + 1.4 = 0.9 and 1.2 + 1.4 = 2.6. The means, about 0.711 and 0.931,
      // are cumulative and therefore increase with c.
      const double eta = beta[c] + beta[2] * x;
      EXPECT_NEAR(run.lin.linPred, eta, 1e-14);
      EXPECT_NEAR(run.lin.StdErr, std::sqrt(v), 1e-14);
      EXPECT_NEAR(run.lin.Mu, 1 / (1 + std::exp(-eta)), 1e-14);
      EXPECT_EQ(std::string(run.r.levelText).substr(0, 1), std::to_string(c + 1));
    }
  });
}

// A zero-inflated Poisson model with the log link, its zero-inflation part a
// logit in the same x: PZero is the part's probability w, the mean (1 - w)
// exp(b'x) and the predicted value its log. A part over a variable the model
// does not have leaves the row without statistics.
TEST(ScoreStatistics, ZeroInflatedMeanAndProbabilityOfAStructuralZero) {
  levtest::Table t;
  t.columns.resize(3);
  t.columns[0].name = "x";
  t.columns[1].name = "y";
  t.columns[2].name = "u";
  t.columns[0].numbers = {0.5, -1, 2};
  t.columns[1].numbers = {3, 0, 9};
  t.columns[2].numbers = {1, 1, 1};
  t.rows = 3;
  for (const char* part : {"x", "u"})
    qortest::runInStep([&] {
      levtest::Levelization L, Z;
      L.Build(t, {}, {"x"}, {"y"}, {{"x"}});
      Z.Build(t, {}, {part}, {}, {{part}});
      // The mean part and the zero-inflation part are levelized separately, each with its own
      // pool, and both must be ready before the record takes Z's model.
      for (levtest::Levelization* v : {&L, &Z}) {
        v->model.flags |= QOR_LEV_NO_STANDARDIZE;
        v->source.pool = xmpoolc(0, 1024, 0);
        ASSERT_EQ(zlevrgi(&v->h), 0);
      }
      double beta[2] = {0.4, 0.3}, cov[3] = {0.04, 0.01, 0.09}, gamma[2] = {-1, 0.8};
      double rows[7] = {0.001, 0.002, 0.003, 0.004, 0.05, 0.01, 0.06}, design[2];
      OskZiRecord zi{&Z.model, gamma, rows, 2};
      OskFitStats fs{};
      fs.stats[4] = 20;
      OskStores stores{};
      stores.fitStats = &fs;
      stores.ziRecord = &zi;
      OskContext b{};
      b.stores = &stores;
      b.distribution = 2;
      b.link = 4;
      b.ziModel = 1;
      b.asymptotic = 1;
      OskModelState ms{};
      ms.parameterCount = 2;
      OskLinear lin{};
      lin.beta = beta;
      lin.covB = cov;
      ScoreColumn pzero{};
      ScoreRequest r{};
      r.linear = &lin;
      r.designRow = design;
      r.alpha = 0.05;
      r.df = qorMissing();
      r.inverseLink = 1;
      r.pool = L.source.pool;
      r.columns[SCORE_PZERO] = &pzero;
      for (int32_t i = 0; i < 3; i++) {
        // L and Z read the same table, so their rows move together; otherwise w and the mean would
        // come from different observations.
        L.row = Z.row = i;
        ASSERT_EQ(StatsForObs(&b, &ms, &r, &L.h), 0);
        const double x = t.columns[0].numbers[(size_t)i];
        if (std::string(part) == "u") {
          // The call still returns 0. An observation that cannot be scored shows up as missing
          // values, not as an error code.
          EXPECT_TRUE(qorIsMissing(lin.ziProb) && qorIsMissing(lin.Mu)) << i;
          continue;
        }
        // At x = 0.5 the logit is -0.6, so w is about 0.354, and exp(0.55) is about 1.733, which
        // gives a mean of about 1.119.
        const double w = 1 / (1 + std::exp(1 - 0.8 * x)), mean = (1 - w) * std::exp(0.4 + 0.3 * x);
        EXPECT_NEAR(lin.ziProb, w, 1e-14) << i;
        EXPECT_NEAR(lin.Mu, mean, 1e-13) << i;
        // The predictor includes the zero inflation: log(1.119) is about 0.113, not the 0.55 of
        // the mean part alone.
        EXPECT_NEAR(lin.linPred, std::log(mean), 1e-13) << i;
        EXPECT_GT(lin.StdErrMu, 0) << i;
      }
      xmpoold(L.source.pool);
      xmpoold(Z.source.pool);
    });
}

// x as the model's offset as well: it enters every linear predictor, the
// nominal reference's excepted (that one stays 0).
TEST(ScoreStatistics, OffsetEntersEveryPredictorButTheNominalReference) {
  const levtest::Table t = categoryTable();
  double nominal[4] = {0.2, -0.5, 1.0, 0.3}, cumulative[3] = {-0.5, 1.2, 0.7};
  // Zero covariances are enough, since this test checks predictors and means but no standard
  // errors.
  double nominalCov[10] = {}, cumulativeCov[6] = {};
  qortest::runInStep([&] {
    for (const int32_t layout : {OSK_RESPONSE_GENERALIZED_LOGIT, OSK_RESPONSE_CUMULATIVE}) {
      const bool glogit = layout == OSK_RESPONSE_GENERALIZED_LOGIT;
      CategoryRun run(t, layout, glogit ? 14 : 11, glogit ? nominal : cumulative, glogit ? nominalCov : cumulativeCov,
                      glogit ? 4 : 3);
      LevelizeClassVar offset{};
      // Attached before zlevrgi, which is why the offset is a local here and the constructor does
      // not call it.
      run.L.h.auxB = &offset;
      ASSERT_EQ(zlevrgi(&run.L.h), 0);
      run.L.row = 1;
      const double x = 2;
      qorLevAuxValue(&offset) = x;  // the fixture's reader leaves the role values to the test
      if (glogit) {
        ASSERT_EQ(ProbForNominal(&run.b, &run.r, &run.L.h), 0);
      }
      // x counts twice, through its slope and as the offset. At x = 2 the nominal predictors are
      // 4.2 and 2.1, the cumulative ones 2.9 and 4.6. Adding the offset to the reference as well
      // would cancel out of the nominal probabilities, so its staying at 0 is what gives the
      // offset an effect.
      const double eta[3] = {glogit ? 0.2 + 1.0 * x + x : -0.5 + 0.7 * x + x,
                             glogit ? -0.5 + 0.3 * x + x : 1.2 + 0.7 * x + x, 0};
      const double s = std::exp(eta[0]) + std::exp(eta[1]) + 1;
      for (int32_t c = 0; c < (glogit ? 3 : 2); c++) {
        run.r.category = c;
        ASSERT_EQ(StatsForObs(&run.b, &run.ms, &run.r, &run.L.h), 0);
        EXPECT_NEAR(run.lin.linPred, eta[c], 1e-14) << layout << " " << c;
        EXPECT_NEAR(run.lin.Mu, glogit ? std::exp(eta[c]) / s : 1 / (1 + std::exp(-eta[c])), 1e-14) << c;
      }
      // offset is declared after run and so is destroyed before it; clearing the pointer keeps the
      // handle from outliving what it points to.
      run.L.h.auxB = nullptr;
    }
  });
}

}  // namespace osk_scoring_score_statistics_test

namespace osk_scoring_score_statistics_test {

struct Emitted {
  CategoryRun* run;
  std::vector<std::pair<std::string, double>> rows;  // level text, mean
};

// Callback for scoreObservation; data must be the Emitted passed along with it. Level text and
// mean are copied out at once, because the next category's row reuses the same request and
// OskLinear.
int32_t keep(void* data) {
  Emitted* e = static_cast<Emitted*>(data);
  e->rows.push_back({std::string(e->run->r.levelText, 1), e->run->lin.Mu});
  return 0;
}

// The rows written per observation: k - 1 for a cumulative model (its
// cumulative probabilities), k for a nominal one (summing to 1), one otherwise.
TEST(ScoreStatistics, RowsPerObservationByResponseLayout) {
  const levtest::Table t = categoryTable();
  double nominal[4] = {0.2, -0.5, 1.0, 0.3}, cumulative[3] = {-0.5, 1.2, 0.7};
  double nominalCov[10] = {0.30, 0.05, 0.20, 0.02, 0.01, 0.10, 0.01, 0.03, 0.02, 0.08};
  double cumulativeCov[6] = {0.04, 0.02, 0.05, 0.01, 0.015, 0.03};
  const struct {
    int32_t layout, link, parms;
    double *beta, *cov;
    std::vector<std::string> levels;
  } cases[] = {
      {OSK_RESPONSE_CUMULATIVE, 11, 3, cumulative, cumulativeCov, {"1", "2"}},
      {OSK_RESPONSE_GENERALIZED_LOGIT, 14, 4, nominal, nominalCov, {"1", "2", "3"}},
  };
  for (const auto& c : cases)
    qortest::runInStep([&] {
      CategoryRun run(t, c.layout, c.link, c.beta, c.cov, c.parms);
      ASSERT_EQ(zlevrgi(&run.L.h), 0);
      Emitted e{&run, {}};
      run.L.row = 0;
      ASSERT_EQ(scoreObservation(&run.b, &run.ms, &run.r, &run.L.h, keep, &e), 0);
      // Stops on a wrong row count before the loop below indexes c.levels with it.
      ASSERT_EQ(e.rows.size(), c.levels.size());
      double sum = 0;
      for (size_t i = 0; i < e.rows.size(); i++) {
        EXPECT_EQ(e.rows[i].first, c.levels[i]);
        sum += e.rows[i].second;
      }
      const double x = 0.5;
      if (c.layout == OSK_RESPONSE_CUMULATIVE) {
        // With x = 0.5 the predictors are -0.15 and 1.55, so the two rows hold about 0.463 and
        // 0.825. Being cumulative, they are compared one by one and not by their sum.
        EXPECT_NEAR(e.rows[0].second, 1 / (1 + std::exp(-(-0.5 + 0.7 * x))), 1e-14);
        EXPECT_NEAR(e.rows[1].second, 1 / (1 + std::exp(-(1.2 + 0.7 * x))), 1e-14);
      } else {
        EXPECT_NEAR(sum, 1.0, 1e-14);
      }
    });
}

}  // namespace osk_scoring_score_statistics_test

namespace osk_scoring_score_statistics_test {

// With the linear-model flag, the least-squares fit len = supp dose scored on
// toothgrowth: predictions, standard errors, mean limits and prediction
// limits equal the reference row by row (the fit is solved here from the
// normal equations of Intercept, supp OJ and dose; supp VC is aliased).
TEST(ScoreStatistics, LinearModelPredictionLimitsOfToothgrowth) {
  const auto csv = qortest::readCsvRows(qortest::sharedPath("data/toothgrowth.csv"));
  levtest::Table t;
  t.columns.resize(3);
  t.columns[0].name = "len";
  t.columns[1].name = "supp";
  t.columns[1].character = true;
  t.columns[1].length = 2;
  t.columns[2].name = "dose";
  // Drops quotes and line ends, so that a supp value equals the bare text OJ used below and
  // std::stod gets a plain number.
  auto unquote = [](std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
  };
  for (size_t i = 1; i < csv.size(); i++) {
    t.columns[0].numbers.push_back(std::stod(unquote(csv[i][0])));
    t.columns[1].texts.push_back(unquote(csv[i][1]));
    t.columns[2].numbers.push_back(std::stod(unquote(csv[i][2])));
  }
  t.rows = (int32_t)t.columns[0].numbers.size();
  ASSERT_EQ(t.rows, 60);
  // Normal equations of (1, OJ, dose).
  double A[3][3] = {}, c[3] = {};
  for (int32_t i = 0; i < t.rows; i++) {
    // VC gets no column of its own: its indicator is 1 minus the OJ indicator, which would make
    // the matrix singular.
    const double x[3] = {1, t.columns[1].texts[(size_t)i] == "OJ" ? 1.0 : 0.0, t.columns[2].numbers[(size_t)i]};
    for (int a = 0; a < 3; a++) {
      c[a] += x[a] * t.columns[0].numbers[(size_t)i];
      for (int b = 0; b < 3; b++) A[a][b] += x[a] * x[b];
    }
  }
  const double det = A[0][0] * (A[1][1] * A[2][2] - A[1][2] * A[2][1]) -
                     A[0][1] * (A[1][0] * A[2][2] - A[1][2] * A[2][0]) +
                     A[0][2] * (A[1][0] * A[2][1] - A[1][1] * A[2][0]);
  double inv[3][3];
  for (int a = 0; a < 3; a++)
    for (int b = 0; b < 3; b++) {
      // Taking the next two indices cyclically gives each cofactor its sign without a separate
      // factor. Rows come from b and columns from a, which transposes the cofactors as an inverse
      // requires.
      const int r0 = (b + 1) % 3, r1 = (b + 2) % 3, c0 = (a + 1) % 3, c1 = (a + 2) % 3;
      inv[a][b] = (A[r0][c0] * A[r1][c1] - A[r0][c1] * A[r1][c0]) / det;
    }
  double g[3] = {};
  for (int a = 0; a < 3; a++)
    for (int b = 0; b < 3; b++) g[a] += inv[a][b] * c[b];
  double sse = 0;
  for (int32_t i = 0; i < t.rows; i++) {
    const double fit = g[0] + g[1] * (t.columns[1].texts[(size_t)i] == "OJ" ? 1 : 0) + g[2] * t.columns[2].numbers[(size_t)i];
    sse += std::pow(t.columns[0].numbers[(size_t)i] - fit, 2);
  }
  // 60 observations less the three estimated parameters; the aliased VC does not count. The same
  // 57 is given to the fit statistics below.
  const double s2 = sse / 57;
  // Columns Intercept, OJ, VC (aliased), dose.
  double beta[4] = {g[0], g[1], 0, g[2]}, cov[10] = {};
  // Maps the three solved parameters to their places among the four columns. Entry (dose, OJ) goes
  // to 3 * 4 / 2 + 1 = 7, and everything in the row and column of VC stays 0.
  const int at[3] = {0, 1, 3};
  for (int a = 0; a < 3; a++)
    for (int b = 0; b <= a; b++) cov[at[a] * (at[a] + 1) / 2 + at[b]] = s2 * inv[a][b];
  const nlohmann::json want = scoretest::reference("score.json")["toothgrowth"]["rows"];
  ASSERT_EQ(want.size(), 60u);
  qortest::runInStep([&] {
    levtest::Levelization L;
    L.Build(t, {"supp"}, {"dose"}, {"len"}, {{"supp"}, {"dose"}});
    L.model.flags |= QOR_LEV_NO_STANDARDIZE;
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    ASSERT_EQ(L.model.columnCount, 4);
    OskFitStats fs{};
    fs.stats[4] = 57;
    OskStores stores{};
    stores.fitStats = &fs;
    OskContext b{};
    b.stores = &stores;
    b.fixedLinearModel = 1;
    OskModelState ms{};
    ms.parameterCount = 4;
    OskLinear lin{};
    lin.beta = beta;
    lin.covB = cov;
    lin.limitsWanted = lin.predLimitsWanted = 1;
    // The variance of a new observation is that of its mean plus s2, so the prediction limits need
    // this as well as cov.
    lin.scaleVar = s2;
    double design[4];
    ScoreRequest r{};
    r.linear = &lin;
    r.designRow = design;
    r.alpha = 0.05;
    r.df = qorMissing();
    for (int32_t i = 0; i < 60; i++) {
      L.row = i;
      ASSERT_EQ(StatsForObs(&b, &ms, &r, &L.h), 0);
      // Reference rows are matched by position, so the table must keep the order of the CSV file.
      const nlohmann::json& w = want[(size_t)i];
      EXPECT_TRUE(scoretest::near(lin.linPred, w["predicted"], 1e-9)) << i;
      EXPECT_TRUE(scoretest::near(lin.StdErr, w["stderr"], 1e-9)) << i;
      EXPECT_TRUE(scoretest::near(lin.Lower, w["lclm"], 1e-8)) << i;
      EXPECT_TRUE(scoretest::near(lin.Upper, w["uclm"], 1e-8)) << i;
      EXPECT_TRUE(scoretest::near(lin.LowerPredMu, w["lcl"], 1e-8)) << i << " " << lin.LowerPredMu;
      EXPECT_TRUE(scoretest::near(lin.UpperPredMu, w["ucl"], 1e-8)) << i << " " << lin.UpperPredMu;
    }
    xmpoold(L.source.pool);
  });
}

}  // namespace osk_scoring_score_statistics_test

namespace osk_scoring_score_statistics_test {

// Events/trials: the residual is the observed proportion less the mean; a
// missing or zero trials value gives none.
TEST(ScoreStatistics, EventsTrialsResidualIsTheProportionLessTheMean) {
  levtest::Table t;
  t.columns.resize(3);
  t.columns[0].name = "x";
  t.columns[1].name = "r";
  t.columns[2].name = "n";
  t.columns[0].numbers = {0.5, -1, 2};
  t.columns[1].numbers = {3, 1, 0};
  t.columns[2].numbers = {8, qorMissing(), 0};
  t.rows = 3;
  qortest::runInStep([&] {
    levtest::Levelization L;
    L.Build(t, {}, {"x"}, {"r"}, {{"x"}});
    L.model.flags |= QOR_LEV_NO_STANDARDIZE;
    LevelizeClassVar trials{};
    // Column 2 is n, the trials. The events variable r is the response in the model.
    trials.hostVar = L.Describe(2);
    L.h.auxA = &trials;
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    double beta[2] = {-0.4, 0.9}, cov[3] = {0.04, 0.01, 0.09}, design[2];
    OskFitStats fs{};
    fs.stats[4] = 20;
    OskStores stores{};
    stores.fitStats = &fs;
    OskContext b{};
    b.stores = &stores;
    b.distribution = 3;
    b.link = 2;
    OskModelState ms{};
    ms.parameterCount = 2;
    OskLinear lin{};
    lin.beta = beta;
    lin.covB = cov;
    ScoreColumn residual{};
    ScoreRequest r{};
    r.linear = &lin;
    r.designRow = design;
    r.alpha = 0.05;
    r.df = qorMissing();
    r.columns[SCORE_RESIDUAL] = &residual;
    for (int32_t i = 0; i < 3; i++) {
      L.row = i;
      // The test sets the trials value itself for each row, and it has to match L.row, which
      // selects the events and x.
      levtest::Levelization::AuxValue(trials) = t.columns[2].numbers[(size_t)i];
      ASSERT_EQ(StatsForObs(&b, &ms, &r, &L.h), 0);
      const double mu = 1 / (1 + std::exp(-(-0.4 + 0.9 * t.columns[0].numbers[(size_t)i])));
      EXPECT_NEAR(lin.Mu, mu, 1e-14) << i;
      // In row 0 the predictor is 0.05 and the mean about 0.512, so the residual is 0.375 - 0.512,
      // about -0.137. The other rows still get a mean, since it does not depend on the trials.
      if (i == 0) EXPECT_NEAR(lin.residual, 3.0 / 8 - mu, 1e-14);
      else EXPECT_TRUE(qorIsMissing(lin.residual)) << i;
    }
    xmpoold(L.source.pool);
  });
}

}  // namespace osk_scoring_score_statistics_test

namespace osk_scoring_score_statistics_test {

// OBSCAT: only the observed category's row of each observation.
TEST(ScoreStatistics, ObservedCategoryOnly) {
  const levtest::Table t = categoryTable();
  double nominal[4] = {0.2, -0.5, 1.0, 0.3};
  double nominalCov[10] = {0.30, 0.05, 0.20, 0.02, 0.01, 0.10, 0.01, 0.03, 0.02, 0.08};
  qortest::runInStep([&] {
    CategoryRun run(t, OSK_RESPONSE_GENERALIZED_LOGIT, 14, nominal, nominalCov, 4);
    // Set before the first scoring call and left on for all rows.
    run.r.observedOnly = 1;
    ASSERT_EQ(zlevrgi(&run.L.h), 0);
    // One collector serves all three observations. Without the restriction it would hold nine
    // rows, three per observation.
    Emitted e{&run, {}};
    for (int32_t row = 0; row < 3; row++) {
      run.L.row = row;
      ASSERT_EQ(scoreObservation(&run.b, &run.ms, &run.r, &run.L.h, keep, &e), 0);
    }
    ASSERT_EQ(e.rows.size(), 3u);
    for (int32_t row = 0; row < 3; row++) EXPECT_EQ(e.rows[(size_t)row].first, std::to_string((int)t.columns[1].numbers[(size_t)row]));
  });
}

}  // namespace osk_scoring_score_statistics_test

namespace osk_scoring_score_statistics_test {

// A binary CLASS response whose reference is the second level: an
// observation at the first level has response value 1 (the event), one at
// the second 0; the residual is that value less the event probability.
TEST(ScoreStatistics, BinaryResponseAgainstTheSecondLevel) {
  levtest::Table t;
  t.columns.resize(2);
  t.columns[0].name = "x";
  t.columns[1].name = "y";
  t.columns[0].numbers = {0.5, -1};
  t.columns[1].numbers = {1, 2};
  t.rows = 2;
  qortest::runInStep([&] {
    levtest::Levelization L;
    L.Build(t, {"y"}, {"x"}, {}, {{"x"}});
    L.model.flags |= QOR_LEV_NO_STANDARDIZE;
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    // Levels count from 0, so 1 is the second level. It is set after zlevrgi and before the first
    // row is scored.
    L.classVars[0].refLevel = 1;
    double beta[2] = {0.3, -0.8}, cov[3] = {0.04, 0.01, 0.09}, design[2];
    OskFitStats fs{};
    fs.stats[4] = 20;
    OskStores stores{};
    stores.fitStats = &fs;
    OskContext b{};
    b.stores = &stores;
    b.distribution = 4;
    b.link = 2;
    OskModelState ms{};
    ms.parameterCount = 2;
    ms.responseLevels = 2;
    ms.responseIndex = 0;
    OskLinear lin{};
    lin.beta = beta;
    lin.covB = cov;
    ScoreColumn residual{};
    ScoreRequest r{};
    r.linear = &lin;
    r.designRow = design;
    r.alpha = 0.05;
    r.df = qorMissing();
    r.columns[SCORE_RESIDUAL] = &residual;
    for (int32_t i = 0; i < 2; i++) {
      L.row = i;
      ASSERT_EQ(StatsForObs(&b, &ms, &r, &L.h), 0);
      const double mu = 1 / (1 + std::exp(-(0.3 - 0.8 * t.columns[0].numbers[(size_t)i])));
      // The first row has predictor -0.1 and mean about 0.475, so its residual is about 0.525. The
      // second has predictor 1.1 and mean about 0.750, which gives about -0.750. Swapping the
      // reference would change both.
      EXPECT_NEAR(lin.residual, (i == 0 ? 1.0 : 0.0) - mu, 1e-14) << i;
    }
    xmpoold(L.source.pool);
  });
}

}  // namespace osk_scoring_score_statistics_test
