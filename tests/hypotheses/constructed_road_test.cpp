// Constructed effects through the levelization pass: a generated data set of
// 30 rows (g: three CLASS levels in turn; x = 0.37 i mod 10; z = 3 + 2 sin i;
// y = x + z), the model Intercept g sp col sp2 with sp = a cubic B-spline of x
// (three knots), col = a collection of z and g, and sp2 a second effect on
// the spline. Value-set rows are held against the design rows the pass
// builds; the numeric containment test against the columns they span.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../effects/constructed_fixture.h"
#include "hyp_fixture.h"
#include "qor/effects/spline_control.h"
#include "qor/hypotheses/constructed_means.h"
#include "qor/hypotheses/containment.h"
#include "qor/hypotheses/contrast_matrix.h"
#include "qor/hypotheses/lsmeans_coefficients.h"

namespace {

using levtest::Levelization;
using levtest::Table;

Table Generated() {
  Table t;
  t.columns.resize(4);
  const char* names[] = {"g", "x", "z", "y"};
  for (int i = 0; i < 4; i++) t.columns[i].name = names[i];
  t.columns[0].character = true;
  t.columns[0].length = 1;
  for (int i = 0; i < 30; i++) {
    t.columns[0].texts.push_back(std::string(1, (char)('a' + i % 3)));
    const double x = std::fmod(0.37 * i, 10.0), z = 3 + 2 * std::sin((double)i);
    t.columns[1].numbers.push_back(x);
    t.columns[2].numbers.push_back(z);
    t.columns[3].numbers.push_back(x + z);
  }
  t.rows = 30;
  return t;
}

std::vector<double> DesignRow(Levelization& L, int32_t row) {
  L.row = row;
  double y = 0;
  zlevrgd(&L.h, &y, nullptr, nullptr);
  std::vector<double> out((size_t)L.model.columnCount, -1.0);
  zlevrgx(&L.h, nullptr, nullptr, out.data());
  return out;
}

std::vector<double> Slice(const std::vector<double>& row, const LevelizeEffect& e) {
  return std::vector<double>(row.begin() + e.firstColumn, row.begin() + e.firstColumn + e.columnCount);
}

// Runs body on the levelized model; effects 2, 3 and 4 are sp, col and sp2.
void WithModel(const std::function<void(Levelization&, Table&)>& body) {
  qortest::runInStep([&] {
    Table t = Generated();
    Levelization L;
    L.Build(t, {"g"}, {"x", "z"}, {"y"}, {{"g"}});
    L.model.flags |= QOR_LEV_NO_STANDARDIZE;
    L.source.pool = xmpoolc(0, 1024, 0);
    SplineControl s = cetest::BSpline(3, 3);
    cetest::Components C;
    C.Add(QOR_EFT_SPLINE, "sp", {0}).spline = &s;
    C.Add(QOR_EFT_COLLECTION, "col", {1}, {0});
    C.Attach(L, {{0}, {1}, {0}});
    ASSERT_EQ(zlevrgi(&L.h), 0);
    ASSERT_EQ(L.model.effectCount, 5);
    body(L, t);
    zlevtrm(&L.h, -17);
  });
}

// The value-set row of one effect, written into a full model row.
std::vector<double> ValueSetRow(Levelization& L, int32_t e, const std::vector<double>& numbers,
                                const std::vector<double>& weights = {}, int32_t* result = nullptr) {
  std::vector<double> row((size_t)L.model.columnCount, 0.0);
  const int32_t s = weights.empty() ? (numbers.size() > 1 || L.model.effects[e].eftCount == 0 ? 1 : 0)
                                    : (int32_t)weights.size();
  const int32_t r = zlevconGetEftCoefs(&L.h, &L.model.effects[e], numbers.data(), (int32_t)numbers.size(),
                                       weights.empty() ? nullptr : weights.data(), nullptr, s, 0, e, row.data(), 1,
                                       nullptr, 1);
  if (result) *result = r;
  return row;
}

void ExpectNear(const std::vector<double>& a, const std::vector<double>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); k++) EXPECT_NEAR(a[k], b[k], 1e-13) << k;
}

TEST(ConstructedRoad, ValueSetRowsAreTheDesignRowsOfThoseValues) {
  WithModel([](Levelization& L, Table& t) {
    const LevelizeEffect& sp = L.model.effects[2];
    const LevelizeEffect& col = L.model.effects[3];
    ASSERT_EQ(sp.columnCount, 7);
    ASSERT_EQ(zlevconCountCoefs(&col), 2);  // z, then the level number of g
    // The spline at a value of the data and at one between the data: the
    // observation is given that value after the pass.
    for (double x : {t.columns[1].numbers[7], 4.321}) {
      SCOPED_TRACE(x);
      t.columns[1].numbers[7] = x;
      const std::vector<double> design = DesignRow(L, 7);
      const std::vector<double> set = Slice(ValueSetRow(L, 2, {x}), sp);
      ExpectNear(set, Slice(design, sp));
      double sum = 0;
      for (double v : set) sum += v;
      EXPECT_NEAR(sum, 1.0, 1e-13);  // a B-spline basis sums to 1
    }
    // The collection at (z, level 2 of g): the row of an observation of that level.
    int32_t row = -1;
    for (int32_t r = 0; r < t.rows && row < 0; r++)
      if (L.Level(0, 1) == t.columns[0].texts[(size_t)r]) row = r;
    ASSERT_GE(row, 0);
    const double z = t.columns[2].numbers[(size_t)row];
    ExpectNear(Slice(ValueSetRow(L, 3, {z, 2}), col), Slice(DesignRow(L, row), col));
    // Weights 1 and -1: the difference of two observations' rows.
    const double x1 = t.columns[1].numbers[3], x2 = t.columns[1].numbers[20];
    const std::vector<double> d1 = DesignRow(L, 3), d2 = DesignRow(L, 20);
    std::vector<double> diff(7);
    for (int k = 0; k < 7; k++) diff[(size_t)k] = d1[(size_t)(sp.firstColumn + k)] - d2[(size_t)(sp.firstColumn + k)];
    ExpectNear(Slice(ValueSetRow(L, 2, {x1, x2}, {1, -1}), sp), diff);
    // A level number outside the levels rejects the set.
    int32_t result = 1;
    ValueSetRow(L, 3, {z, 4}, {}, &result);
    EXPECT_EQ(result, 0);
  });
}

TEST(ConstructedRoad, NumericContainmentNeedsTheInformationRecord) {
  WithModel([](Levelization& L, Table& t) {
    const int32_t p = L.model.columnCount;
    std::vector<double> xpx((size_t)p * (p + 1) / 2, 0.0);
    for (int32_t r = 0; r < t.rows; r++) {
      const std::vector<double> d = DesignRow(L, r);
      for (int32_t i = 0; i < p; i++)
        for (int32_t j = 0; j <= i; j++) xpx[(size_t)i * (i + 1) / 2 + j] += d[(size_t)i] * d[(size_t)j];
    }
    const LevelizeEffect* e = L.model.effects;
    // Without the record nothing can be said.
    EXPECT_EQ(EFTContain(&e[2], &e[4], nullptr), ZLEV_UNRELATED);
    ASSERT_EQ(zlevefi(&L.model, xpx.data(), p, 0, nullptr), 0);
    ASSERT_NE(e[2].containInfo, nullptr);
    EXPECT_EQ(e[2].containInfo, e[3].containInfo);  // one record for the model
    EXPECT_EQ(EFTContain(&e[2], &e[4], e[2].containInfo), ZLEV_SAME);       // the same columns
    EXPECT_EQ(EFTContain(&e[2], &e[3], e[2].containInfo), ZLEV_UNRELATED);  // spline and collection
    zleveft(&L.model);
    EXPECT_EQ(e[2].containInfo, nullptr);
  });
}

TEST(ConstructedRoad, MeansOverTheDataAndAtValues) {
  WithModel([](Levelization& L, Table& t) {
    const int32_t p = L.model.columnCount;
    std::vector<double> columnMeans((size_t)p, 0.0);
    for (int32_t r = 0; r < t.rows; r++) {
      const std::vector<double> d = DesignRow(L, r);
      for (int32_t j = 0; j < p; j++) columnMeans[(size_t)j] += d[(size_t)j] / t.rows;
    }
    std::vector<double> effectMeans(5);
    zlevEfMeans(&L.h, columnMeans.data(), effectMeans.data(), nullptr, 1.0);
    const LevelizeEffect* e = L.model.effects;
    EXPECT_EQ(e[0].means, nullptr);
    EXPECT_EQ(e[1].means, nullptr);
    ASSERT_NE(e[2].means, nullptr);
    ASSERT_NE(e[3].means, nullptr);
    // A lone spline: its columns' means; the collection of z and g (factor 2).
    ExpectNear(std::vector<double>(e[2].means, e[2].means + 7), Slice(columnMeans, e[2]));
    const double zbar = columnMeans[(size_t)e[3].firstColumn];
    ExpectNear(std::vector<double>(e[3].means, e[3].means + 4), {2 * zbar, 2, 2, 2});
    // At x = 4.321 and z = 2.5: the spline's basis at 4.321 (the design row of
    // an observation with that x), the collection's z at 2.5; the effects
    // without means are left alone.
    const double at[2] = {4.321, 2.5};
    EXPECT_EQ(zlevlsmEftAtVars(&L.h, at), 5);
    EXPECT_EQ(e[1].means, nullptr);
    t.columns[1].numbers[5] = 4.321;
    const std::vector<double> design = DesignRow(L, 5);
    ExpectNear(std::vector<double>(e[2].means, e[2].means + 7), Slice(design, e[2]));
    ExpectNear(std::vector<double>(e[4].means, e[4].means + 7), Slice(design, e[4]));
    ExpectNear(std::vector<double>(e[3].means, e[3].means + 4), {5, 2, 2, 2});
  });
}

}  // namespace
