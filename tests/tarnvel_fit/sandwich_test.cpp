// The observation-wise sandwich of a fit without random effects: the four
// heteroscedasticity-consistent forms on cbpp against the reference (R's
// sandwich), the leverage edges, FIROEEQ's cap and the note of a given-up
// computation.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cov/tvl_sandwich.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace tarnvel_fit_sandwich_test {

namespace {

using nlohmann::json;

int64_t at(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

const json& glmCase() {
  static const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/fits.json")));
  return all["cbpp_glm"];
}

std::vector<double> packed(const json& m) {
  const size_t k = m["rows"].size();
  std::vector<double> p(k * (k + 1) / 2);
  for (size_t i = 0; i < k; i++)
    for (size_t j = 0; j <= i; j++) p[at(i, j)] = m["rows"][i][j].get<double>();
  return p;
}

// cbpp's binomial model at the reference estimates: the sandwich of one kind.
std::vector<double> cbppSandwich(int32_t kind) {
  const json& c = glmCase();
  std::vector<double> b;
  for (const json& p : c["parameters"])
    if (!p["stderr"].is_null()) b.push_back(p["estimate"].get<double>());
  const int32_t k = (int32_t)b.size();
  const std::vector<double> C = packed(c["model_based"]);
  std::vector<double> M((size_t)k * (k + 1) / 2, 0.0), z(k), work(k);
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/cbpp.csv"));
  for (size_t r = 1; r < rows.size(); r++) {
    const double events = std::stod(rows[r][1]), trials = std::stod(rows[r][2]);
    const int period = std::stoi(rows[r][3]);
    std::vector<double> x(k, 0.0);
    x[0] = 1;
    if (period < 4) x[period] = 1;
    double eta = 0;
    for (int32_t j = 0; j < k; j++) eta += x[j] * b[j];
    const double mu = 1 / (1 + std::exp(-eta));
    const double v = mu * (1 - mu) / trials;  // the variance of the proportion
    EXPECT_EQ(tvlObsScore(kind, x.data(), k, C.data(), mu * (1 - mu), 1 / v, events / trials - mu, 1, 1e-12, 1,
                          z.data(), work.data()),
              TVL_SW_OK);
    tvlAddOuter(M.data(), z.data(), k);
  }
  tvlSandwichFinish(kind, M.data(), C.data(), k, (double)(rows.size() - 1), k);
  return M;
}

TEST(TarnvelSandwich, ObservationWiseFormsEqualTheReference) {
  const struct {
    int32_t kind;
    const char* key;
  } cases[] = {{TVL_EMP_CLASSICAL, "classical"}, {TVL_EMP_DF, "df"}, {TVL_EMP_ROOT, "root"}, {TVL_EMP_FIRORES, "firores"}};
  for (const auto& c : cases) {
    const std::vector<double> want = packed(glmCase()["empirical"][c.key]);
    const std::vector<double> got = cbppSandwich(c.kind);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(got[i], want[i], 1e-5 * std::fabs(want[i])) << c.key << " " << i;
  }
}

TEST(TarnvelSandwich, LeverageEdgesAndTheFiroeeqCap) {
  // One parameter with C = 1: the leverage is d^2 e x^2.
  const double C[] = {1.0};
  double z[1], work[1];
  const double x[] = {1.0};
  const double tol = 1e-3;
  // A leverage equal to 1 - tol is used; above it the computation stops.
  EXPECT_EQ(tvlObsScore(TVL_EMP_FIRORES, x, 1, C, 1.0, 1 - tol, 2.0, 1, tol, 1, z, work), TVL_SW_OK);
  EXPECT_NEAR(z[0], (1 - tol) * 2.0 / tol, 1e-9);
  EXPECT_EQ(tvlObsScore(TVL_EMP_ROOT, x, 1, C, 1.0, 1 - tol / 2, 2.0, 1, tol, 1, z, work), TVL_SW_LEVERAGE);
  // FIROEEQ: a leverage term of 0.9 is capped at r = 0.75.
  const double e = 0.9;
  ASSERT_EQ(tvlObsScore(TVL_EMP_FIROEEQ, x, 1, C, 1.0, e, 2.0, 1, tol, 0.75, z, work), TVL_SW_OK);
  EXPECT_NEAR(z[0], std::sqrt(e) / std::sqrt(1 - 0.75) * 2.0 * std::sqrt(e), 1e-12);
  // With 1 - min(r, term) at or below tol the component is zeroed.
  ASSERT_EQ(tvlObsScore(TVL_EMP_FIROEEQ, x, 1, C, 1.0, 1.0, 2.0, 1, tol, 1.0, z, work), TVL_SW_OK);
  EXPECT_EQ(z[0], 0.0);
}

TEST(TarnvelSandwich, DfFactorAppliesOnlyAboveTheRank) {
  // k = 1, C = 2, M = 3: C M C = 12; DF with n = 10, rank 1 gives 12 x 10/9.
  for (auto [n, want] : {std::pair<double, double>{10, 12.0 * 10 / 9}, {1, 12.0}}) {
    double M[] = {3.0};
    const double C[] = {2.0};
    tvlSandwichFinish(TVL_EMP_DF, M, C, 1, n, 1);
    EXPECT_DOUBLE_EQ(M[0], want) << n;
  }
}

TEST(TarnvelSandwich, AGivenUpComputationIsNotedAndTheCovarianceIsModelBased) {
  std::unique_ptr<TvlProcState> s(new TvlProcState());
  s->empirical = 1;
  s->groupEmpirical = 1;
  qortest::clearLog();
  qortest::runInStep([&] { tvlSandwichAbandoned(s.get(), TVL_SW_LEVERAGE); });
  bool noted = false;
  for (const auto& e : qortest::logEntries())
    if (e.catalog == 839 && e.number == 981) {
      noted = true;
      ASSERT_EQ(e.args.size(), 1u);
      EXPECT_NE(e.args[0].find("leverage"), std::string::npos);
    }
  EXPECT_TRUE(noted);
  // Given up for this BY group; the request stands for the next one.
  EXPECT_EQ(s->groupEmpirical, 0);
  EXPECT_EQ(s->empirical, 1);
}

}  // namespace

}  // namespace tarnvel_fit_sandwich_test
