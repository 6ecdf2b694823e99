// LS-means rows in the cases where the averaging rules matter, on levelized
// warpbreaks and iris models, against rows worked out by hand: a nested
// effect whose other nest groups hold no compatible level, a model without
// intercept, and a covariate at its weight.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hyp_fixture.h"
#include "qor/hypotheses/lsmeans_coefficients.h"

namespace {

using levtest::Levelization;

// The rows of effect e (by name), levelized without a fit.
std::vector<std::vector<double>> Rows(const char* file, const std::vector<std::string>& character,
                                      const std::vector<std::string>& classes, const std::vector<std::string>& cont,
                                      const std::string& response, const std::vector<std::vector<std::string>>& terms,
                                      bool noIntercept, const std::string& effect,
                                      const std::vector<double>& weightsByEffect) {
  std::vector<std::vector<double>> out;
  qortest::runInStep([&] {
    levtest::Table t = hyptest::LoadTable(file, character);
    Levelization L;
    L.Build(t, classes, cont, {response}, terms, noIntercept);
    L.model.flags |= QOR_LEV_NO_STANDARDIZE;
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    int32_t e = -1;
    for (int32_t k = 0; k < L.model.effectCount; k++)
      if (effect == L.model.effects[k].name) e = k;
    ASSERT_GE(e, 0);
    std::vector<double> w = weightsByEffect;
    w.resize((size_t)L.model.effectCount, 1.0);
    MemPool* pool = xmpoolc(0, 4096, 0);
    LMatrix* M = zlevlsm(&L.h, e, pool, w.data(), nullptr, 0, 0);
    ASSERT_NE(M, nullptr);
    const int32_t p = L.model.columnCount;
    for (int32_t r = 0; r < M->rows; r++) out.emplace_back(M->values + (size_t)r * p, M->values + (size_t)(r + 1) * p);
    xmpoold(pool);
    zlevtrm(&L.h, -17);
  });
  return out;
}

TEST(LsMeansRows, NestGroupsWithoutACompatibleLevelAreNotCounted) {
  // wool tension(wool): the row of wool A averages the tensions within A
  // (1/3 each) and gives the tensions within B nothing; the weight is not
  // divided by B's empty group.
  const auto rows = Rows("warpbreaks.csv", {"wool", "tension"}, {"wool", "tension"}, {}, "breaks",
                         {{"wool"}, {"tension", "(", "wool"}}, false, "wool", {});
  ASSERT_EQ(rows.size(), 2u);
  // Columns: intercept, wool A B, tension(wool) 6 (wool-major).
  ASSERT_EQ(rows[0].size(), 1u + 2 + 6);
  const double t = 1.0 / 3;
  EXPECT_EQ(rows[0], (std::vector<double>{1, 1, 0, t, t, t, 0, 0, 0}));
  EXPECT_EQ(rows[1], (std::vector<double>{1, 0, 1, 0, 0, 0, t, t, t}));
}

TEST(LsMeansRows, WithoutInterceptTheFirstEffectIsAveragedLikeTheOthers) {
  const auto rows = Rows("warpbreaks.csv", {"wool", "tension"}, {"wool", "tension"}, {}, "breaks",
                         {{"wool"}, {"tension"}}, true, "tension", {});
  ASSERT_EQ(rows.size(), 3u);
  // Columns: wool A B, tension H L M (level order of the formatted values).
  for (size_t i = 0; i < 3; i++) {
    std::vector<double> want = {0.5, 0.5, 0, 0, 0};
    want[2 + i] = 1;
    EXPECT_EQ(rows[i], want) << i;
  }
}

TEST(LsMeansRows, ACovariateIsCompatibleWithEveryLevelAndCarriesItsWeight) {
  // Species Sepal_Width with the weights 2 (Species) and 3.057 (the
  // covariate): each row holds the intercept, its own Species column times 2
  // and the covariate at 3.057.
  const auto rows = Rows("iris.csv", {"Species"}, {"Species"}, {"Sepal_Width"}, "Sepal_Length",
                         {{"Species"}, {"Sepal_Width"}}, false, "Species", {1, 2, 3.057});
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    std::vector<double> want = {1, 0, 0, 0, 3.057};
    want[1 + i] = 2.0;
    EXPECT_EQ(rows[i], want) << i;
  }
}

}  // namespace
