// AsyCov, AsyCorr and the Hessian of the covariance parameters on a
// parameter list like that of the sleep-study fit (UN(1,1), UN(2,1), UN(2,2)
// with SUBJECT=, then Residual), against R's asymptotic covariance.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "covariance/tvl_cov.h"
#include "qor/effects/levelize_effect.h"
#include "tables_fixture.h"

using namespace tvlout;

namespace {

// The file is parsed on the first call only. The static keeps the parsed values alive, so the
// returned reference stays valid for every later caller.
const nlohmann::json& sleepstudy() {
  static nlohmann::json j = nlohmann::json::parse(
      qortest::readFile(QOR_SHARED_DIR "/reference/tarnvel-output/tables.json"))["sleepstudy_un"];
  return j;
}

// The state, the parameter list and the name fields hold pointers into this object's own arrays.
// It must therefore stay where it was built while codes run; a copy would still point into the
// object it was copied from.
struct ParmFixture {
  StateFixture f;
  char names[4][10] = {"UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"};
  char subjectName[8] = "Subject";
  LevelizeEffect subject{};
  TvlCovParm parms[4]{};
  std::vector<double> packed;
  std::vector<std::vector<double>> asycov;
  explicit ParmFixture(bool withSubject) {
    subject.name = subjectName;
    asycov = sleepstudy()["asycov"].get<std::vector<std::vector<double>>>();
    // The lower triangle is packed row by row, so element (r, c) with c <= r sits at r(r+1)/2 + c.
    // Four parameters give 10 values, and (2, 1), for example, is at index 4.
    for (size_t r = 0; r < 4; r++)
      for (size_t c = 0; c <= r; c++) packed.push_back(asycov[r][c]);
    for (int k = 0; k < 4; k++) {
      parms[k].name = names[k];
      parms[k].ordinal = k;
      parms[k].active = 1;
      // The first three parameters share one subject effect, while Residual gets none. That is why
      // its Subject cell is expected to be blank.
      parms[k].subjectEffect = withSubject && k < 3 ? &subject : nullptr;
      parms[k].next = k < 3 ? &parms[k + 1] : nullptr;
    }
    f.s->covParmList = parms;
    f.s->covParmCount = 4;
    f.s->asyCov = packed.data();
    f.s->method = TVL_METHOD_PL;
  }
};

}  // namespace

TEST(TvlAsyCovTables, AsyCovAndAsyCorrOfTheReferenceFit) {
  ParmFixture x(true);
  runCodes(x.f.s, {14, 15});
  const auto* cov = table("AsyCov");
  const auto* corr = table("AsyCorr");
  ASSERT_NE(cov, nullptr);
  ASSERT_NE(corr, nullptr);
  EXPECT_EQ(cov->label, catalogText(462));
  EXPECT_EQ(cov->columnIndex("Group"), -1);
  ASSERT_GE(cov->columnIndex("Subject"), 0);
  ASSERT_EQ(cov->rows.size(), 4u);
  EXPECT_EQ(cov->columns.back().name, "CovP4");
  for (size_t r = 0; r < 4; r++) {
    EXPECT_EQ(number(*cov, r, "Row"), (double)(r + 1));
    EXPECT_EQ(text(*cov, r, "CovParm"), x.names[r]);
    EXPECT_EQ(text(*cov, r, "Subject"), r < 3 ? "Subject" : "");
    for (size_t c = 0; c < 4; c++) {
      const std::string col = "CovP" + std::to_string(c + 1);
      EXPECT_NEAR(number(*cov, r, col), x.asycov[r][c], 1e-9 * std::fabs(x.asycov[r][c])) << r << c;
      // A correlation is the covariance over the root of the two variances, taken here from the
      // reference values themselves, so the table is checked against the formula and not against a
      // second stored matrix.
      const double want = x.asycov[r][c] / std::sqrt(x.asycov[r][r] * x.asycov[c][c]);
      EXPECT_NEAR(number(*corr, r, col), r == c ? 1 : want, 1e-12) << r << c;
    }
  }
  // Without SUBJECT= there is no Subject column; a variance below the
  // tolerance gives zero correlations.
  ParmFixture y(false);
  // Index 0 is the variance of UN(1,1). Its correlations become 0 in both its row and its column,
  // but its own diagonal is still expected to be 1.
  y.packed[0] = 1e-13;
  runCodes(y.f.s, {15});
  corr = table("AsyCorr");
  ASSERT_NE(corr, nullptr);
  EXPECT_EQ(corr->columnIndex("Subject"), -1);
  EXPECT_EQ(number(*corr, 0, "CovP1"), 1);
  EXPECT_EQ(number(*corr, 0, "CovP2"), 0);
  EXPECT_EQ(number(*corr, 1, "CovP1"), 0);
}

TEST(TvlAsyCovTables, TheHessianLeavesOutTheProfiledScaleAndInactiveParameters) {
  ParmFixture x(false);
  x.parms[1].active = 0;        // a placeholder of an excluded group level
  x.parms[3].profiledScale = 1;
  // Packed by rows, the three values are (1,1) = 1, (2,1) = 2 and (2,2) = 3. The order set below
  // is 2 because one of the four parameters is inactive and one is profiled.
  std::vector<double> h = {1, 2, 3};  // over UN(1,1) and UN(2,2)
  x.f.s->fitHessian = h.data();
  x.f.s->fitHessianOrder = 2;
  runCodes(x.f.s, {9});
  const auto* t = table("Hessian");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->label, catalogText(258));
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(text(*t, 0, "CovParm"), "UN(1,1)");
  EXPECT_EQ(text(*t, 1, "CovParm"), "UN(2,2)");
  // Columns are numbered over the parameters that remain: UN(2,2) is third in the list but takes
  // Col2.
  EXPECT_EQ(t->columns.back().name, "Col2");
  EXPECT_EQ(number(*t, 0, "Col1"), 1);
  EXPECT_EQ(number(*t, 0, "Col2"), 2);
  EXPECT_EQ(number(*t, 1, "Col1"), 2);
  EXPECT_EQ(number(*t, 1, "Col2"), 3);
}

// A fit without covariance parameters (and no profiled scale) still prints
// CovParms, with its columns and without rows.
TEST(TvlAsyCovTables, CovParmsOfAnEmptyParameterListHasNoRows) {
  StateFixture f;
  f.s->method = TVL_METHOD_PL;
  EXPECT_EQ(runCodes(f.s, {13}), 0);
  const auto* t = table("CovParms");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->rows.size(), 0u);
  // columnIndex gives -1 for a column that is absent, so any index from 0 up proves that the
  // column was built even though no row fills it.
  for (const char* column : {"CovParm", "Estimate", "StdErr"}) EXPECT_GE(t->columnIndex(column), 0) << column;
  EXPECT_EQ(t->columnIndex("Subject"), -1);
}
