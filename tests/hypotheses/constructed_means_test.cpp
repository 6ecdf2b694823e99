// Means of constructed effects for LS-means (hand-filled effect records: the
// constructed-effect set-up is not part of these tests) and the look-up of
// an AT covariate by name.
#include <gtest/gtest.h>

#include <cstring>

#include "hyp_fixture.h"
#include "qor/effects/lag_control.h"
#include "qor/hypotheses/constructed_means.h"
#include "qor/hypotheses/contrast_matrix.h"
#include "qor/hypotheses/lsmeans_view.h"

namespace {

TEST(ConstructedMeans, PolynomialAndCollectionMeansAndTheDivisors) {
  qortest::runInStep([&] {
    LevelizeEft efts[2] = {};
    efts[0].type = QOR_EFT_POLYNOMIAL;
    efts[1].type = QOR_EFT_COLLECTION;
    int32_t cont[2] = {0, 1}, cls[1] = {0};
    efts[1].contCount = 2;
    efts[1].contVars = cont;
    efts[1].classCount = 1;
    efts[1].classVars = cls;
    LevelizeClassVar cv{};
    cv.levelCount = 2;
    LevelizeModel m{};
    m.efts = efts;
    m.eftCount = 2;
    m.classVars = &cv;
    m.classCount = 1;
    int32_t comp0 = 0, comp1 = 1;
    LevelizeEffect e[3] = {};
    e[0].columnCount = 1;  // a plain effect: a mean, no vector
    e[1].firstColumn = 1, e[1].columnCount = 3, e[1].eftCount = 1, e[1].efts = &comp0, e[1].eftTable = &m;
    e[2].firstColumn = 4, e[2].columnCount = 4, e[2].eftCount = 1, e[2].efts = &comp1, e[2].eftTable = &m;
    m.effects = e;
    m.effectCount = 3;
    m.columnCount = 8;
    LevelizeHandle h{};
    h.model = &m;
    const double columns[8] = {1, 2, 4, 6, 1, 2, 0.5, 0.5};
    double means[3];
    const double divisors[3] = {0, 2, qorMissing()};
    zlevEfMeans(&h, columns, means, divisors, 0.5);
    EXPECT_EQ(means[0], 0.5);   // a divisor of 0 leaves the mean undivided
    EXPECT_EQ(means[1], 3.0);   // 0.5 x 12 / 2
    EXPECT_EQ(means[2], 2.0);   // a missing divisor leaves it undivided
    EXPECT_EQ(e[0].means, nullptr);
    ASSERT_NE(e[1].means, nullptr);
    EXPECT_EQ(std::vector<double>(e[1].means, e[1].means + 3), (std::vector<double>{1, 2, 3}));
    ASSERT_NE(e[2].means, nullptr);
    // Collection of two covariates and one CLASS variable: factor 0.5 x 3 on the covariates, 3 beyond.
    EXPECT_EQ(std::vector<double>(e[2].means, e[2].means + 4), (std::vector<double>{1.5, 3, 3, 3}));
    // ScaleCoeffs applies the means in place of the weight.
    LsmEffectView view{};
    view.effect = &e[1];
    double r[3] = {1, 1, 1};
    EXPECT_EQ(ScaleCoeffs(&view, r, 3, 2), 0);
    EXPECT_EQ(std::vector<double>(r, r + 3), (std::vector<double>{0.5, 1, 1.5}));
    view.effect = &e[0];
    EXPECT_EQ(ScaleCoeffs(&view, r, 1, 1), 1);
  });
}

TEST(ConstructedMeans, FindsAnAtCovariateIgnoringCaseAndTrailingBlanks) {
  QorVarDesc d[2] = {};
  const char* names[2] = {"Width", "height"};
  for (int k = 0; k < 2; k++) {
    std::memcpy(d[k].nameBuffer, names[k], std::strlen(names[k]));
    d[k].name = d[k].nameBuffer;
    d[k].nameLength = (int32_t)std::strlen(names[k]);
    d[k].number = k + 3;
  }
  LevelizeClassVar cont[2] = {};
  cont[0].hostVar = &d[0];
  cont[1].hostVar = &d[1];
  LevelizeEft poly{};
  int32_t second = 1, first = 0;
  poly.type = QOR_EFT_POLYNOMIAL;
  poly.contCount = 1;
  poly.contVars = &second;
  LevelizeModel m{};
  m.contVars = cont;
  m.contCount = 2;
  m.efts = &poly;
  m.eftCount = 1;
  int32_t comp = 0;
  LevelizeEffect e[2] = {};
  e[0].contCount = 1;
  e[0].contVars = &first;
  e[1].eftCount = 1;
  e[1].efts = &comp;
  m.effects = e;
  m.effectCount = 2;
  int32_t position = -5;
  const LsmNameRecord upper{8, "HEIGHT  "}, other{3, "age"}, empty{2, "  "};
  EXPECT_EQ(zlevFindContVarInModel(&m, &upper, &position), 4);
  EXPECT_EQ(position, 1);
  EXPECT_EQ(zlevFindContVarInModel(&m, &other, &position), -1);
  EXPECT_EQ(zlevFindContVarInModel(&m, &empty, &position), 0);
  LevelizeModel none{};
  EXPECT_EQ(zlevFindContVarInModel(&none, &other, nullptr), 0);
}

}  // namespace

namespace {

// Numbers per value set: a lag with two lagged variables takes those two
// levels and the design's two CLASS levels.
TEST(ConstructedMeans, ValueSetSizeOfALagAndACollection) {
  LagControl lag{};
  int32_t within[2] = {0, 1};
  lag.withinCount = 2;
  lag.withinVars = within;
  LevelizeEft efts[2] = {};
  efts[0].type = QOR_EFT_LAG;
  efts[0].lag = &lag;
  efts[1].type = QOR_EFT_COLLECTION;
  efts[1].contCount = 2;
  efts[1].classCount = 1;
  LevelizeModel m{};
  m.efts = efts;
  m.eftCount = 2;
  int32_t comps[2] = {0, 1};
  LevelizeEffect x{};
  x.eftCount = 1;
  x.efts = &comps[0];
  x.eftTable = &m;
  EXPECT_EQ(zlevconCountCoefs(&x), 4);
  x.efts = &comps[1];
  x.classCount = 1;
  EXPECT_EQ(zlevconCountCoefs(&x), 4);
}

}  // namespace
