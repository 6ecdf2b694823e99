// Link functions against the closed forms of the reference table (every row,
// every routine), their bounds and edge values, the multinomial column
// widening and its undo, the packed Cholesky and the blank-insensitive compare.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "core/osk_model_state.h"
#include "inference/osk_links.h"
#include "qor/effects/levelize_model.h"
#include "qor/status.h"
#include "qor_test.h"

namespace {

const double kTol = 1.110223024625157e-12;

void expectRel(double got, double want, double rel, const std::string& what) {
  if (want == 0) {
    EXPECT_NEAR(got, 0, 1e-300) << what;
  } else {
    EXPECT_NEAR(got, want, rel * std::fabs(want)) << what;
  }
}

TEST(OskLinks, EveryReferenceRow) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("reference/osk/links.csv"));
  ASSERT_GT(rows.size(), 30u);
  int checked = 0;
  for (size_t r = 1; r < rows.size(); r++) {
    const auto& c = rows[r];
    const int32_t code = std::stoi(c[0]);
    const double lambda = c[2].empty() ? qorMissing() : std::stod(c[2]);
    const double eta = std::stod(c[3]), mu = std::stod(c[4]), etaBack = std::stod(c[5]), dmu = std::stod(c[6]);
    // The cumulative codes are the links 3, 2, 5 and 6 again; 14 is the log of the mean.
    std::vector<int32_t> codes = {code};
    if (code == 3) codes.push_back(10);
    if (code == 2) codes.push_back(11);
    if (code == 5) codes.push_back(12);
    if (code == 6) codes.push_back(13);
    for (int32_t k : codes) {
      const std::string what = "code " + std::to_string(k) + " eta " + c[3];
      expectRel(zlmutilMeanFromLink(k, eta, lambda, kTol), mu, 1e-15, what + " mean");
      expectRel(zlmutilLinkFromMean(k, mu, lambda, kTol), etaBack, 1e-15, what + " link");
      expectRel(zlmutilDermu(k, mu, lambda, kTol), dmu, 1e-15, what + " dmu");
      checked++;
    }
    if (code == 4) expectRel(zlmutilMeanFromLink(14, eta, lambda, kTol), mu, 1e-15, "code 14 mean");
  }
  EXPECT_GT(checked, 40);
}

TEST(OskLinks, BoundsAndEdgeValues) {
  qortest::runInStep([] {
    const double big = DBL_MAX, I = qorPlusInfinity(), M = qorMinusInfinity(), miss = qorMissing();
    EXPECT_EQ(zlmutilMeanFromLink(2, 800, 0, kTol), 1.0);
    EXPECT_EQ(zlmutilMeanFromLink(2, -800, 0, kTol), 0.0);
    EXPECT_EQ(zlmutilMeanFromLink(4, 710, 0, kTol), big);
    EXPECT_EQ(zlmutilMeanFromLink(4, 709, 0, kTol), std::exp(709.0));
    EXPECT_EQ(zlmutilMeanFromLink(4, -800, 0, kTol), 0.0);
    EXPECT_EQ(zlmutilMeanFromLink(5, 800, 0, kTol), 1.0);
    EXPECT_EQ(zlmutilMeanFromLink(6, -800, 0, kTol), 0.0);
    // .I: the upper limit of each mean; .M the lower.
    for (int32_t k : {2, 3, 5, 6, 10, 11, 12, 13}) {
      EXPECT_EQ(zlmutilMeanFromLink(k, I, 0, kTol), 1.0) << k;
      EXPECT_EQ(zlmutilMeanFromLink(k, M, 0, kTol), 0.0) << k;
    }
    EXPECT_EQ(zlmutilMeanFromLink(4, I, 0, kTol), big);
    EXPECT_EQ(zlmutilMeanFromLink(7, I, 0, kTol), 0.0);
    EXPECT_EQ(zlmutilMeanFromLink(7, M, 0, kTol), 0.0);
    EXPECT_EQ(zlmutilMeanFromLink(8, I, 0, kTol), 0.0);
    EXPECT_TRUE(std::isnan(zlmutilMeanFromLink(8, M, 0, kTol)));
    EXPECT_TRUE(std::isnan(zlmutilMeanFromLink(2, miss, 0, kTol)));
    EXPECT_TRUE(std::isnan(zlmutilMeanFromLink(7, 1e-13, 0, kTol)));  // 1/eta near 0
    EXPECT_EQ(zlmutilMeanFromLink(9, I, 0.5, kTol), big);                // 10^2
    EXPECT_EQ(zlmutilMeanFromLink(9, I, -1, kTol), 0.0);                 // 10^-1
    EXPECT_EQ(zlmutilMeanFromLink(9, M, 1, kTol), -big);                 // -10
    EXPECT_TRUE(std::isnan(zlmutilMeanFromLink(9, 2, miss, kTol)));
    EXPECT_TRUE(std::isnan(zlmutilMeanFromLink(9, -8, 2, kTol)));  // (-8)^(1/2)
    // lambda 1e-13 is the log link in all three routines.
    EXPECT_EQ(zlmutilMeanFromLink(9, 1.5, 1e-13, kTol), zlmutilMeanFromLink(4, 1.5, 0, kTol));
    EXPECT_EQ(zlmutilLinkFromMean(9, 2.5, 1e-13, kTol), zlmutilLinkFromMean(4, 2.5, 0, kTol));
    EXPECT_EQ(zlmutilDermu(9, 2.5, 1e-13, kTol), 2.5);
    // The logit of a mean of 0 or 1 is missing (1 would divide by zero).
    EXPECT_TRUE(std::isnan(zlmutilLinkFromMean(2, 0, 0, kTol)));
    EXPECT_TRUE(std::isnan(zlmutilLinkFromMean(2, 1, 0, kTol)));
    EXPECT_TRUE(std::isnan(zlmutilLinkFromMean(11, 1 - 1e-13, 0, kTol)));
    // mu/(1-mu) at or below t (a negative mean) follows the linear continuation of the log.
    const double mu = -0.5, r = mu / (1 - mu);
    EXPECT_DOUBLE_EQ(zlmutilLinkFromMean(2, mu, 0, kTol), std::log(kTol) + (r - kTol) / kTol);
    EXPECT_DOUBLE_EQ(zlmutilLinkFromMean(4, 0, 0, kTol), std::log(kTol) - 1);
    EXPECT_TRUE(std::isnan(zlmutilLinkFromMean(7, 0, 0, kTol)));
    EXPECT_EQ(zlmutilLinkFromMean(14, 0.25, 0, kTol), 0.25);  // identity for the generalized logit
    EXPECT_EQ(zlmutilDermu(1, 7, 0, kTol), 1.0);
    EXPECT_EQ(zlmutilDermu(14, 7, 0, kTol), 1.0);
    EXPECT_TRUE(std::isnan(zlmutilDermu(2, miss, 0, kTol)));
    EXPECT_EQ(zlmutilDermu(7, -2, 0, kTol), 4.0);
    EXPECT_EQ(zlmutilDermu(9, 4, 2, kTol), 0.125);  // |4^-1 / 2|
  });
}

// Intercept, A (2 columns), B (3 columns): p = 6 with the intercept.
struct MultiModel {
  LevelizeEffect e[3]{};
  int32_t vars[2] = {0, 1};
  LevelizeModel m{};
  explicit MultiModel(int32_t bColumns = 3) {
    e[0].columnCount = 1;
    e[0].levelCount = 1;
    e[1].classCount = 1;
    e[1].classVars = vars;
    e[1].firstColumn = 1;
    e[1].columnCount = 2;
    e[1].levelCount = 2;
    e[2].classCount = 1;
    e[2].classVars = vars + 1;
    e[2].firstColumn = 3;
    e[2].columnCount = bColumns;
    e[2].levelCount = bColumns;
    m.effectCount = 3;
    m.effects = e;
    m.columnCount = 3 + bColumns;
    m.flags = 0x01;
    m.flags2 = 0x20;
  }
};

TEST(OskLinks, MultinomialColumnsWidenAndNarrow) {
  // Cumulative: 4 response levels (k = 3), p = 5 gives 7 parameters and back.
  MultiModel mm(2);
  ASSERT_EQ(mm.m.columnCount, 5);
  OskMultiSave save{};
  EXPECT_EQ(zlmutilAdjustMulti(&mm.m, 3, OSK_RESPONSE_CUMULATIVE, &save), 5);
  EXPECT_EQ(mm.m.columnCount, 7);
  EXPECT_EQ(mm.e[0].columnCount, 3);
  EXPECT_EQ(mm.e[0].levelCount, 3);
  EXPECT_EQ(mm.e[1].firstColumn, 3);
  EXPECT_EQ(mm.e[2].firstColumn, 5);
  EXPECT_EQ(mm.m.flags, 0x01 | QOR_LEV_NO_INTERCEPT);
  EXPECT_EQ(zlmutilResetMulti(&mm.m, 3, OSK_RESPONSE_CUMULATIVE, &save), 5);
  EXPECT_EQ(mm.m.flags, 0x01);
  EXPECT_EQ(mm.m.flags2, 0x20);
  EXPECT_EQ(mm.e[0].columnCount, 1);
  EXPECT_EQ(mm.e[1].firstColumn, 1);
  EXPECT_EQ(mm.e[2].firstColumn, 3);
  // Generalized logit: every effect repeated over k = 2 categories.
  MultiModel g;
  EXPECT_EQ(zlmutilAdjustMulti(&g.m, 2, OSK_RESPONSE_GENERALIZED_LOGIT, &save), 6);
  EXPECT_EQ(g.m.columnCount, 12);
  EXPECT_EQ(g.e[0].firstColumn, 0);
  EXPECT_EQ(g.e[1].firstColumn, 2);
  EXPECT_EQ(g.e[1].columnCount, 4);
  EXPECT_EQ(g.e[2].firstColumn, 6);
  EXPECT_EQ(g.e[2].levelCount, 6);
  EXPECT_EQ(zlmutilResetMulti(&g.m, 2, OSK_RESPONSE_GENERALIZED_LOGIT, &save), 6);
  EXPECT_EQ(g.e[2].firstColumn, 3);
  EXPECT_EQ(g.e[2].columnCount, 3);
  // Any other layout changes nothing.
  EXPECT_EQ(zlmutilAdjustMulti(&g.m, 2, 0, &save), 6);
  EXPECT_EQ(g.m.columnCount, 6);
}

TEST(OskLinks, PackedCholeskyAndBlankInsensitiveCompare) {
  qortest::runInStep([] {
    // A = [[4, 2, 0], [2, 5, 0], [0, 0, 0]]: rank 2, det of the leading block 16.
    double a[] = {4, 2, 5, 0, 0, 0};
    double keep[6];
    std::memcpy(keep, a, sizeof a);
    double diag[3], logDet = 0;
    EXPECT_EQ(zlmutilchol(a, 3, diag, &logDet, 0, 1e-10), 2);
    EXPECT_NEAR(logDet, std::log(16.0), 1e-14);
    EXPECT_EQ(std::memcmp(a, keep, sizeof a), 0);  // worked on a copy
    EXPECT_EQ(zlmutilchol(a, 3, diag, nullptr, 1, 1e-10), 2);
    EXPECT_EQ(a[0], 2.0);  // the root in place
    EXPECT_EQ(diag[1], 5.0);
  });
  EXPECT_EQ(zlmutilstrjscmp("  abc ", 6, "abc", 3), 0);
  EXPECT_LT(zlmutilstrjscmp(" abc", 4, "abd  ", 5), 0);
  EXPECT_GT(zlmutilstrjscmp("b", 1, "  a", 3), 0);
  EXPECT_EQ(zlmutilstrjscmp("   ", 3, "", 0), 0);
}

}  // namespace
