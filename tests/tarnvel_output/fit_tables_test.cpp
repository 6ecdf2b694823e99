// The fit-statistics and covariance tables on state fixtures that carry a
// fit's results: the rows and labels of each form, the values scaled and
// divided as the tables do, and CovB, CorrB and CovBI of the reference
// binomial fit against R's matrices.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_matstats.h"
#include "qor/effects/levelize_effect.h"
#include "output/tvl_output_tables.h"
#include "state/tvl_requests.h"
#include "state/tvl_fit_statistics.h"
#include "tables_fixture.h"

namespace tarnvel_output_fit_tables_test {

using namespace tvlout;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TvlFitStatistics group(double objective, double pearson, double freqSum, int32_t dist, const char* name) {
  TvlFitStatistics g{};
  g.objective = objective;
  for (int k = 0; k < 5; k++) g.criteria[k] = objective + k + 1;
  g.pearson = pearson;
  g.condObjective = objective / 2;
  g.condPearson = pearson / 2;
  g.freqSum = freqSum;
  g.distCode = dist;
  g.name = name;
  g.nameLength = name ? (int32_t)std::strlen(name) : 0;
  return g;
}

void expectRows(const qor::host::OutputTable& t, const std::vector<int32_t>& labels, const std::string& where) {
  std::vector<std::string> want;
  for (int32_t l : labels) want.push_back(catalogText(l));
  EXPECT_EQ(descriptions(t), want) << where;
}

}  // namespace

TEST(TvlFitStatistics, RowsOfEachForm) {
  struct Case {
    const char* what;
    int32_t method, dist, link, kind;
    int16_t reml, varianceFunction;
    std::vector<int32_t> rows;
    int16_t pseudoLabels = 0;
  } cases[] = {
      // A linear mixed model under REML: exact restricted likelihood.
      {"linear REML", TVL_METHOD_PL, 1, 1, 3, 1, 0, {272, 275, 276, 277, 278, 279, 424, 425}},
      // Pseudo-likelihood of a generalized model: no criteria.
      {"pseudo kind 1", TVL_METHOD_PL, 3, 2, 1, 1, 0, {284, 424, 425}},
      {"pseudo kind 3", TVL_METHOD_PL, 3, 2, 3, 0, 0, {283, 287, 288, 289, 290, 291, 424, 425}},
      {"pseudo, second labels", TVL_METHOD_PL, 3, 2, 3, 0, 0, {283, 292, 293, 294, 295, 296, 424, 425}, 1},
      // A model without random effects of distribution code 17 has pseudo rows.
      {"pseudo, no random effects", TVL_METHOD_NONE, 17, 2, 0, 0, 0, {270, 287, 288, 289, 290, 291}},
      {"composite", TVL_METHOD_COMPOSITE, 3, 2, 3, 0, 0, {269, 280, 281}},
      {"laplace", TVL_METHOD_LAPLACE, 3, 2, 3, 0, 0, {271, 275, 276, 277, 278, 279}},
      {"no random effects", TVL_METHOD_NONE, 3, 2, 0, 0, 0, {271, 275, 276, 277, 278, 279}},
      {"variance function", TVL_METHOD_NONE, 3, 2, 0, 0, 1, {271, 275, 276, 277, 278, 279, 280, 281}},
      {"multinomial", TVL_METHOD_NONE, 14, 2, 0, 0, 1, {271, 275, 276, 277, 278, 279}},
  };
  for (const Case& c : cases) {
    StateFixture f;
    TvlFitStatistics g = group(100, 30, 50, c.dist, nullptr);
    f.s->fitStatistics = &g;
    f.s->fitStatisticsCount = 1;
    f.s->method = c.method;
    f.s->distCode = c.dist;
    f.s->linkCode = c.link;
    f.s->likelihoodKind = c.kind;
    f.s->reml = c.reml;
    f.s->varianceFunction = c.varianceFunction;
    f.s->pseudoLabels = c.pseudoLabels;
    f.s->scaleDenominator = 40;
    runCodes(f.s, {12});
    const auto* t = table("FitStatistics");
    ASSERT_NE(t, nullptr) << c.what;
    expectRows(*t, c.rows, c.what);
    // The objective and the criteria in the printed units, the Pearson
    // statistics unscaled.
    EXPECT_EQ(number(*t, 0, "Value"), 200) << c.what;
    if (c.rows.size() > 5 && c.rows[1] != 280) { EXPECT_EQ(number(*t, 5, "Value"), 210) << c.what; }
    if (c.rows.back() == 425 || c.rows.back() == 281) {
      EXPECT_EQ(number(*t, t->rows.size() - 2, "Value"), 30) << c.what;
      EXPECT_EQ(number(*t, t->rows.size() - 1, "Value"), 30.0 / 40) << c.what;
    }
    const auto* p = t->dynamic("prtheader");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->value.integer, 0);
    // No row text is cut.
    for (int32_t l : c.rows) EXPECT_GE((size_t)t->columns[0].charLength, catalogText(l).size()) << c.what << l;
  }
}

TEST(TvlFitStatistics, PseudoLikelihoodFootnote) {
  struct Case {
    int32_t kind, dist;
    int16_t reml;
    std::string footnote;
  } cases[] = {
      {1, 3, 1, ""},
      {2, 3, 1, catalogText(428) + " " + catalogText(429)},
      {3, 3, 0, catalogText(429)},
      {3, 1, 0, ""},  // a linear model has an exact likelihood
  };
  for (const Case& c : cases) {
    StateFixture f;
    TvlFitStatistics g = group(100, 30, 50, c.dist, nullptr);
    f.s->fitStatistics = &g;
    f.s->method = TVL_METHOD_PL;
    f.s->distCode = c.dist;
    f.s->linkCode = 1;
    f.s->likelihoodKind = c.kind;
    f.s->reml = c.reml;
    runCodes(f.s, {12});
    const auto* t = table("FitStatistics");
    ASSERT_NE(t, nullptr);
    const auto* d = t->dynamic("Footnote");
    std::string got = d ? d->value.text : "";
    while (!got.empty() && got.back() == ' ') got.pop_back();
    EXPECT_EQ(got, c.footnote) << c.kind;
  }
}

TEST(TvlFitStatistics, OneColumnPerDistributionGroup) {
  StateFixture f;
  TvlFitStatistics g[3] = {group(100, 30, 60, 1, "Normal part"), group(50, 12, 40, 10, "t part"),
                           group(150, 42, 100, 0, nullptr)};
  int32_t rowDist[1] = {0};
  f.s->fitStatistics = g;
  f.s->fitStatisticsCount = 2;
  f.s->rowDist = rowDist;
  f.s->tDf = 5;
  f.s->varianceFunction = 1;
  f.s->scaleDenominator = 80;
  f.s->usedFreqSum = 100;
  runCodes(f.s, {12});
  const auto* t = table("FitStatistics");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->columns.size(), 4u);
  EXPECT_EQ(t->columns[1].name, "GAUSS");
  EXPECT_EQ(t->columns[2].name, "TDISTRIB_5       ");
  EXPECT_EQ(t->columns[3].name, "Overall");
  EXPECT_EQ(t->columns[1].label, "Normal part");
  EXPECT_EQ(t->columns[3].label, catalogText(282));
  EXPECT_EQ(t->columns[2].templateColumn, "Value");
  EXPECT_EQ(t->dynamic("prtheader")->value.integer, 1);
  ASSERT_EQ(t->rows.size(), 8u);
  // Pearson / DF: each group's denominator is its share of the frequencies.
  EXPECT_EQ(number(*t, 6, "GAUSS"), 30);
  EXPECT_DOUBLE_EQ(number(*t, 7, "GAUSS"), 30 / (80 * 0.6));
  EXPECT_DOUBLE_EQ(number(*t, 7, "TDISTRIB_5       "), 12 / (80 * 0.4));
  EXPECT_DOUBLE_EQ(number(*t, 7, "Overall"), 42.0 / 80);
  // A denominator of 0 leaves the ratio missing.
  f.s->scaleDenominator = 0;
  g[0].pearson = kNaN;
  runCodes(f.s, {12});
  t = table("FitStatistics");
  ASSERT_NE(t, nullptr);
  for (const char* c : {"GAUSS", "TDISTRIB_5       ", "Overall"}) EXPECT_TRUE(at(*t, 7, c).missing()) << c;
  EXPECT_TRUE(at(*t, 6, "GAUSS").missing());
}

TEST(TvlFitStatistics, DistributionColumnNames) {
  const std::pair<int32_t, const char*> names[] = {
      {1, "GAUSS"},      {2, "POISSON"},     {3, "BINOMIAL"}, {4, "BINARY"}, {5, "GAMMA"},
      {6, "INVGAUSS"},   {7, "NEGBIN"},      {8, "GEOMETRIC"}, {9, "EXPONENTIAL"}, {11, "LOGNORMAL"},
      {12, "BETA"},      {13, "WEIBULL"},    {14, "Overall"}, {0, "Overall"}};
  char buffer[30];
  qortest::runInStep([&] {
    for (const auto& n : names) {
      EXPECT_EQ(GetDistLabel(n.first, buffer, 3), (int32_t)std::strlen(n.second));
      EXPECT_STREQ(buffer, n.second);
    }
    EXPECT_EQ(GetDistLabel(10, buffer, 2.5), 17);
    EXPECT_STREQ(buffer, "TDISTRIB_2.5     ");
  });
}

TEST(TvlFitStatistics, ConditionalStatisticsOfALaplaceFit) {
  StateFixture f;
  TvlResponseInfo info{};
  std::strcpy(info.name, "incidence");
  info.nameLength = 9;
  TvlFitStatistics g = group(184.05, 69.5, 56, 3, nullptr);
  f.s->fitStatistics = &g;
  f.s->fitStatisticsCount = 1;
  f.s->responseInfo = &info;
  f.s->method = TVL_METHOD_LAPLACE;
  f.s->distCode = 3;
  f.s->scaleDenominator = 56;
  f.s->usedFreqSum = 56;
  runCodes(f.s, {46});
  const auto* t = table("CondFitStatistics");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->templatePath, "Anvo.Tarnvel.FitStatistics");
  ASSERT_EQ(t->rows.size(), 3u);
  char first[128];
  const int64_t length = xpmstr(first, sizeof first, 839, 882, 9, "incidence");
  std::string want(first, (size_t)std::max<int64_t>(0, std::min<int64_t>(length, sizeof first)));
  while (!want.empty() && want.back() == ' ') want.pop_back();
  EXPECT_EQ(text(*t, 0, "Descr"), want);
  EXPECT_EQ(number(*t, 0, "Value"), 184.05);
  EXPECT_EQ(number(*t, 1, "Value"), 34.75);
  EXPECT_DOUBLE_EQ(number(*t, 2, "Value"), 34.75 / 56);
  // One group with the distribution read from the data: its column is
  // labelled as the overall one and named by its distribution.
  int32_t rowDist[1] = {0};
  f.s->rowDist = rowDist;
  runCodes(f.s, {46});
  t = table("CondFitStatistics");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->columns.size(), 2u);
  EXPECT_EQ(t->columns[1].name, "BINOMIAL");
  EXPECT_EQ(t->columns[1].label, catalogText(282));
  EXPECT_EQ(t->dynamic("prtheader")->value.integer, 0);
  // Two groups: a column each and the overall one; each Pearson / DF over
  // its group's share of the frequencies.
  TvlFitStatistics groups[3] = {group(120, 30, 60, 3, "Binomial"), group(80, 14, 40, 2, "Poisson"),
                                group(200, 44, 100, 0, nullptr)};
  f.s->fitStatistics = groups;
  f.s->fitStatisticsCount = 2;
  f.s->scaleDenominator = 80;
  f.s->usedFreqSum = 100;
  runCodes(f.s, {46});
  t = table("CondFitStatistics");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->label, catalogText(881));
  ASSERT_EQ(t->columns.size(), 4u);
  EXPECT_EQ(t->columns[2].label, "Poisson");
  EXPECT_EQ(t->dynamic("prtheader")->value.integer, 1);
  EXPECT_DOUBLE_EQ(number(*t, 2, "BINOMIAL"), 15 / (80 * 0.6));
  EXPECT_DOUBLE_EQ(number(*t, 2, "POISSON"), 7 / (80 * 0.4));
  EXPECT_DOUBLE_EQ(number(*t, 2, "Overall"), 22.0 / 80);
}

namespace {

const nlohmann::json& cbppGlm() {
  static nlohmann::json j = nlohmann::json::parse(
      qortest::readFile(QOR_SHARED_DIR "/reference/tarnvel-output/tables.json"))["cbpp_glm"];
  return j;
}

std::vector<std::vector<double>> matrixOf(const nlohmann::json& m) {
  std::vector<std::vector<double>> a;
  for (const auto& row : m) {
    a.emplace_back();
    for (const auto& x : row) a.back().push_back(x.is_null() ? kNaN : x.get<double>());
  }
  return a;
}

void expectNear(double got, double want, double relative, const std::string& where) {
  EXPECT_NEAR(got, want, relative * std::max(1.0, std::fabs(want))) << where;
}

// The reference fit's covariance matrix in the state: in the full layout, or
// with only the estimable parameters (compact).
struct CovFixture {
  StateFixture f;
  std::vector<double> packed;
  std::vector<int8_t> mask;
  explicit CovFixture(bool compact) {
    const auto covb = matrixOf(cbppGlm()["covb"]);
    const size_t p = covb.size();
    for (size_t j = 0; j < p; j++) mask.push_back(covb[j][j] == 0 ? '0' : '1');
    std::vector<size_t> kept;
    for (size_t j = 0; j < p; j++)
      if (!compact || mask[j] == '1') kept.push_back(j);
    for (size_t r = 0; r < kept.size(); r++)
      for (size_t c = 0; c <= r; c++) packed.push_back(covb[kept[r]][kept[c]]);
    f.s->covB = packed.data();
    f.s->pivotFlags = mask.data();
    f.s->xColumns = (int64_t)p;
    f.s->rank = (int32_t)(compact ? kept.size() : p);
    f.s->packedFixed = compact;
    f.s->distCode = 3;
  }
};

}  // namespace

TEST(TvlCovarianceTables, CovBCorrBAndCovBIOfTheReferenceFit) {
  const auto want = std::vector<std::vector<std::vector<double>>>{
      matrixOf(cbppGlm()["covb"]), matrixOf(cbppGlm()["corrb"]), matrixOf(cbppGlm()["covbi"])};
  const size_t p = want[0].size();
  ASSERT_EQ(p, 20u);
  for (bool compact : {false, true}) {
    CovFixture c(compact);
    runCodes(c.f.s, {6, 7, 8});
    const char* names[] = {"CovB", "CorrB", "CovBI"};
    const int32_t labels[] = {261, 263, 259};
    for (int k = 0; k < 3; k++) {
      const auto* t = table(names[k]);
      ASSERT_NE(t, nullptr) << names[k];
      EXPECT_EQ(t->label, catalogText(labels[k])) << names[k];
      ASSERT_EQ(t->rows.size(), p) << names[k];
      EXPECT_EQ(t->columns.back().name, "Col20");
      EXPECT_EQ(t->columns.back().templateColumn, "Col");
      for (size_t r = 0; r < p; r++) {
        EXPECT_EQ(number(*t, r, "Row"), (double)(r + 1));
        for (size_t j = 0; j < p; j++) {
          const std::string where = std::string(names[k]) + (compact ? " compact " : " full ") +
                                    std::to_string(r) + "," + std::to_string(j);
          expectNear(number(*t, r, "Col" + std::to_string(j + 1)), want[(size_t)k][r][j], 1e-6, where);
        }
      }
    }
  }
}

TEST(TvlCovarianceTables, CorrelationsOfTinyVariancesAndRoundingBeyondOne) {
  // Variances 4, 1e-13 (below the singularity tolerance) and 1; the
  // covariance of 1 and 3 a little beyond the Cauchy-Schwarz bound.
  std::vector<double> packed = {4, 1e-7, 1e-13, 2.0000000001, 1e-7, 1};
  std::vector<int8_t> mask = {'1', '1', '1'};
  StateFixture f;
  f.s->covB = packed.data();
  f.s->pivotFlags = mask.data();
  f.s->xColumns = 3;
  f.s->rank = 3;
  runCodes(f.s, {7, 6});
  const auto* t = table("CorrB");
  ASSERT_NE(t, nullptr);
  const double want[3][3] = {{1, 0, 1}, {0, 1, 0}, {1, 0, 1}};
  for (int r = 0; r < 3; r++)
    for (int j = 0; j < 3; j++) EXPECT_EQ(number(*t, (size_t)r, "Col" + std::to_string(j + 1)), want[r][j]) << r << j;
  // CovB shows values below the display-zero tolerance as 0.
  t = table("CovB");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(number(*t, 1, "Col2"), 0);
  EXPECT_EQ(number(*t, 1, "Col1"), 1e-7);
}

namespace {

std::vector<double> column(const qor::host::OutputTable& t, const char* name) {
  std::vector<double> v;
  for (size_t r = 0; r < t.rows.size(); r++) v.push_back(number(t, r, name));
  return v;
}

}  // namespace

TEST(TvlCovarianceTables, CovBDetailsOfAPositiveDefiniteMatrix) {
  // [[2, 1], [1, 2]]: eigenvalues 3 and 1, Frobenius norm sqrt(10), infinity
  // norm 3, log determinant log 3.
  std::vector<double> m = {2, 1, 2};
  TvlMatStats stats{};
  int32_t rc = -1;
  qortest::runInStep([&] { rc = tvlmdig(m.data(), nullptr, &stats, 2, 1.110223024625157e-12); });
  ASSERT_EQ(rc, 0);
  StateFixture f;
  f.s->covBDiag[0] = &stats;
  runCodes(f.s, {47});
  const auto* t = table("CovBDetails");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 13u);
  EXPECT_EQ(t->columnIndex("Adjusted"), -1);
  EXPECT_EQ(t->dynamic("prtheader")->value.integer, 0);
  EXPECT_EQ(t->dynamic("Footnote"), nullptr);
  const std::vector<int32_t> descr = {914, 931, 0, 915, 917, 0, 918, 921, 922, 923, 0, 924, 925};
  const std::vector<double> want = {2, 4, kNaN, 4, std::log(3.0), kNaN, 2, 3, 1, 3, kNaN, std::sqrt(10.0), 3};
  const std::vector<double> got = column(*t, "ModelBased");
  for (size_t r = 0; r < 13; r++) {
    EXPECT_EQ(text(*t, r, "Descr"), descr[r] ? catalogText(descr[r]) : "") << r;
    if (std::isnan(want[r])) EXPECT_TRUE(std::isnan(got[r])) << r;
    else EXPECT_NEAR(got[r], want[r], 1e-12) << r;
  }
  EXPECT_EQ(text(*t, 0, "Group"), catalogText(926));
  EXPECT_EQ(text(*t, 1, "Group"), "");
}

TEST(TvlCovarianceTables, CovBDetailsWithAnAdjustedMatrixOfANegativeEigenvalue) {
  // Model-based diag(1, 4); adjusted [[1, 2], [2, 1]] with eigenvalues 3, -1.
  std::vector<double> m = {1, 0, 4}, a = {1, 2, 1};
  TvlMatStats sm{}, sa{};
  int32_t rc = -1;
  qortest::runInStep([&] { rc = tvlmsim(m.data(), a.data(), 2, nullptr, &sm, &sa, 1.110223024625157e-12); });
  ASSERT_EQ(rc, 0);
  StateFixture f;
  f.s->covBDiag[0] = &sm;
  f.s->covBDiag[1] = &sa;
  runCodes(f.s, {47});
  const auto* t = table("CovBDetails");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->label, catalogText(911));
  EXPECT_EQ(t->dynamic("prtheader")->value.integer, 1);
  const std::vector<std::string> d = descriptions(*t);
  auto row = [&](int32_t id) {
    const auto at = std::find(d.begin(), d.end(), catalogText(id));
    return at == d.end() ? (size_t)-1 : (size_t)(at - d.begin());
  };
  // Both the pseudo-determinant and its log, the negative count.
  ASSERT_NE(row(916), (size_t)-1);
  ASSERT_NE(row(917), (size_t)-1);
  ASSERT_NE(row(920), (size_t)-1);
  EXPECT_EQ(row(919), (size_t)-1);
  EXPECT_NEAR(number(*t, row(916), "Adjusted"), -3, 1e-12);
  EXPECT_TRUE(at(*t, row(917), "Adjusted").missing());
  EXPECT_NEAR(number(*t, row(917), "ModelBased"), std::log(4.0), 1e-12);
  EXPECT_EQ(number(*t, row(920), "Adjusted"), 1);
  EXPECT_TRUE(at(*t, row(933), "Adjusted").missing());
  EXPECT_TRUE(at(*t, row(933), "ModelBased").missing());
  // The Frobenius norm of the difference: sqrt(0 + 2 * 4 + 9).
  EXPECT_NEAR(number(*t, row(934), "Adjusted"), std::sqrt(17.0), 1e-12);
  EXPECT_EQ(t->rows.size(), 20u);  // 13, the pseudo-determinant and negative rows, the comparisons and their blank
}

TEST(TvlCovarianceTables, HessianOfTheReferenceFitWithItsAliasedColumns) {
  // The optimizer's Hessian over the 18 estimable parameters: R's inverse of
  // the covariance block of those parameters.
  const auto covb = matrixOf(cbppGlm()["covb"]), covbi = matrixOf(cbppGlm()["covbi"]);
  CovFixture c(true);
  std::vector<size_t> kept;
  for (size_t j = 0; j < covb.size(); j++)
    if (c.mask[j] == '1') kept.push_back(j);
  ASSERT_EQ(kept.size(), 18u);
  std::vector<double> h;
  for (size_t r = 0; r < kept.size(); r++)
    for (size_t q = 0; q <= r; q++) h.push_back(covbi[kept[r]][kept[q]]);
  c.f.s->fitHessian = h.data();
  c.f.s->fitHessianOrder = 18;
  runCodes(c.f.s, {9});
  const auto* t = table("Hessian");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->label, catalogText(258));
  EXPECT_EQ(t->columns[0].name, "Row");
  ASSERT_EQ(t->rows.size(), 20u);
  // Zero rows and columns for herd 15 and period 4; elsewhere H times CovB
  // is the identity.
  for (size_t i = 0; i < 20; i++)
    for (size_t j = 0; j < 20; j++) {
      const double hij = number(*t, i, "Col" + std::to_string(j + 1));
      if (c.mask[i] == '0' || c.mask[j] == '0') {
        EXPECT_EQ(hij, 0) << i << "," << j;
        continue;
      }
      double product = 0;
      for (size_t k = 0; k < 20; k++) product += number(*t, i, "Col" + std::to_string(k + 1)) * covb[k][j];
      EXPECT_NEAR(product, i == j ? 1 : 0, 1e-6) << i << "," << j;
    }
}

TEST(TvlCovarianceTables, HessianScaleRowIsRescaled) {
  // Two fixed effects, the second singular, and a scale divided by 10 for the
  // optimization: its row and column come back multiplied by 10.
  std::vector<double> h = {4, 1, 2};  // over the estimable effect and the scale
  std::vector<int8_t> mask = {'1', '0'};
  StateFixture f;
  f.s->xColumns = 2;
  f.s->pivotFlags = mask.data();
  f.s->scaleParameter = 1;
  f.s->fitHessian = h.data();
  f.s->fitHessianOrder = 2;
  f.s->scaleRescale = 10;
  f.s->expHessian = 1;
  runCodes(f.s, {9});
  const auto* t = table("Hessian");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->label, catalogText(399));
  const double want[3][3] = {{4, 0, 10}, {0, 0, 0}, {10, 0, 200}};
  ASSERT_EQ(t->rows.size(), 3u);
  for (size_t i = 0; i < 3; i++)
    for (size_t j = 0; j < 3; j++) EXPECT_EQ(number(*t, i, "Col" + std::to_string(j + 1)), want[i][j]) << i << j;
  EXPECT_EQ(text(*t, 2, "Effect"), catalogText(246));
}

TEST(TvlCovarianceTables, LaplaceHessianHasNoRowsForAliasedColumns) {
  // Fixed effects 1 and 3 estimable (2 aliased), then a variance with a
  // SUBJECT= effect and an inactive placeholder: three optimization parameters.
  std::vector<int8_t> mask = {'1', '0', '1'};
  std::vector<double> h = {1, 2, 3, 4, 5, 6};
  char name[5] = "herd", parmName[10] = "Intercept", inactive[6] = "Other";
  LevelizeEffect herd{};
  herd.name = name;
  TvlCovParm parms[2]{};
  parms[0].name = inactive;
  parms[0].next = &parms[1];
  parms[1].name = parmName;
  parms[1].active = 1;
  parms[1].subjectEffect = &herd;
  StateFixture f;
  f.s->method = TVL_METHOD_LAPLACE;
  f.s->xColumns = 3;
  f.s->pivotFlags = mask.data();
  f.s->covParmList = parms;
  f.s->fitHessian = h.data();
  f.s->fitHessianOrder = 3;
  runCodes(f.s, {45});
  const auto* t = table("Hessian");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 3u);
  EXPECT_EQ(text(*t, 2, "CovParm"), "Intercept");
  EXPECT_EQ(text(*t, 2, "Subject"), "herd");
  EXPECT_EQ(text(*t, 0, "CovParm"), "");
  const double want[3][3] = {{1, 2, 4}, {2, 3, 5}, {4, 5, 6}};
  for (size_t i = 0; i < 3; i++)
    for (size_t j = 0; j < 3; j++) EXPECT_EQ(number(*t, i, "Col" + std::to_string(j + 1)), want[i][j]) << i << j;
}

TEST(TvlCovarianceTables, MultinomialLayouts) {
  TvlResponseDesc response{};
  response.levelCount = 3;
  {
    // Cumulative: two thresholds stand for the intercept, then x.
    std::vector<double> packed = {4, 1, 1, 0.5, 0.25, 1};
    std::vector<int8_t> mask = {'1', '1'};
    StateFixture f;
    f.s->distCode = 14;
    f.s->cumulative = 1;
    f.s->response = &response;
    f.s->xColumns = 2;
    f.s->covB = packed.data();
    f.s->pivotFlags = mask.data();
    runCodes(f.s, {6, 7});
    const auto* t = table("CovB");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 3u);
    EXPECT_EQ(t->columns.back().name, "Col3");
    EXPECT_EQ(number(*t, 2, "Col1"), 0.5);
    EXPECT_DOUBLE_EQ(number(*table("CorrB"), 1, "Col1"), 0.5);
  }
  // Generalized logit: two parameters per X column, rows X column by X
  // column, from a matrix that holds the categories one after the other
  // (parameter (column x, category c) at c * 2 + x); the flags are the X
  // columns'. Correlations are not clamped; a singular column's rows are
  // zero, their diagonal too.
  // Storage: 0 (x0,c0), 1 (x1,c0), 2 (x0,c1), 3 (x1,c1); cov(0, 2) = 1.0000001.
  std::vector<double> packed = {1, 0.5, 1, 1.0000001, 0.25, 1, 0.125, 0.75, 0.375, 1};
  for (const bool singular : {false, true}) {
    std::vector<int8_t> mask = {'1', singular ? '0' : '1', 0};
    StateFixture f;
    f.s->distCode = 14;
    f.s->response = &response;
    f.s->xColumns = 2;
    f.s->covB = packed.data();
    f.s->pivotFlags = mask.data();
    runCodes(f.s, {6, 7});
    const auto* covb = table("CovB");
    const auto* t = table("CorrB");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 4u);
    // Table rows: (x0,c0), (x0,c1), (x1,c0), (x1,c1).
    EXPECT_DOUBLE_EQ(number(*t, 1, "Col1"), 1.0000001) << singular;
    EXPECT_DOUBLE_EQ(number(*covb, 1, "Col2"), 1) << singular;
    if (!singular) {
      EXPECT_DOUBLE_EQ(number(*covb, 2, "Col1"), 0.5);   // cov(1, 0)
      EXPECT_DOUBLE_EQ(number(*covb, 3, "Col2"), 0.375);  // cov(3, 2)
      EXPECT_DOUBLE_EQ(number(*covb, 3, "Col3"), 0.75);   // cov(3, 1)
      continue;
    }
    for (size_t i : {2, 3})
      for (size_t j = 0; j < 4; j++) EXPECT_EQ(number(*t, i, "Col" + std::to_string(j + 1)), 0) << i << "," << j;
  }
}

}  // namespace tarnvel_output_fit_tables_test
