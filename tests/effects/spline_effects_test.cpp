// Spline constructed effects on iris (x = Petal.Length, y = Sepal.Length):
// knot vectors, B-spline and truncated-power columns, percentile knots with
// and without frequencies, the basis at single points, a natural spline fit
// and the crossproducts of a spline model, against an independent package
// and closed forms.
#include <gtest/gtest.h>

#include <functional>

#include "constructed_fixture.h"
#include "qor/effects/levelize_fit.h"
#include "qor/effects/spline_knots.h"
#include "qor/linalg/vector_kernels.h"

namespace effects_spline_effects_test {

namespace {

using cetest::Components;
using cetest::Levelization;
using cetest::Table;

const double kDelta = 1.110223024625157e-13;

// Levelizes a model without intercept whose one effect is a spline of x,
// then runs body on it.
void WithSpline(const Table& t, SplineControl s, const char* frequency,
                const std::function<void(Levelization&, LevelizeEft&)>& body, int32_t* result = nullptr) {
  qortest::runInStep([&] {
    Levelization L;
    L.Build(t, {}, {"x"}, {"y"}, {}, true);
    if (frequency) L.UseFrequency(frequency);
    L.model.flags |= QOR_LEV_NO_STANDARDIZE;
    L.source.pool = xmpoolc(0, 1024, 0);
    Components C;
    C.Add(QOR_EFT_SPLINE, "sp", {0}).spline = &s;
    C.Attach(L, {{0}});
    const int32_t r = zlevrgi(&L.h);
    if (result) *result = r;
    if (r == 0) body(L, C.array[0]);
    xmpoold(L.source.pool);
  });
}

std::vector<double> DesignRow(Levelization& L, int32_t row) {
  L.row = row;
  double y = 0;
  zlevrgd(&L.h, &y, nullptr, nullptr);
  std::vector<double> out((size_t)L.model.columnCount, -1.0);
  zlevrgx(&L.h, nullptr, nullptr, out.data());
  return out;
}

std::vector<double> Knots(const LevelizeEft& x) {
  return std::vector<double>(x.spline->knots[0], x.spline->knots[0] + x.spline->knotCounts[0]);
}

Table Numbers(const std::vector<double>& x, const std::vector<double>& f = {}) {
  Table t;
  t.columns.resize(3);
  t.columns[0].name = "x";
  t.columns[1].name = "y";
  t.columns[2].name = "f";
  t.columns[0].numbers = x;
  t.columns[1].numbers.assign(x.size(), 1.0);
  t.columns[2].numbers = f.empty() ? std::vector<double>(x.size(), 1.0) : f;
  t.rows = (int32_t)x.size();
  return t;
}

TEST(SplineEffects, EqualSpacingKnotsAndBSplineColumnsMatchTheReference) {
  const Table iris = cetest::Iris();
  const cetest::Bases bases;
  struct Case {
    int32_t degree;
    const char* knots;
    const char* prefix;
    int32_t columns;
  } cases[] = {{3, "bspline3_knots", "B3_", 7}, {2, "bspline2_knots", "B2_", 6}};
  for (const Case& c : cases) {
    WithSpline(iris, cetest::BSpline(c.degree, 3), nullptr, [&](Levelization& L, LevelizeEft& x) {
      const std::vector<double> want = cetest::KnotSet(c.knots);
      const std::vector<double> got = Knots(x);
      ASSERT_EQ(got.size(), want.size()) << c.degree;
      for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(got[i], want[i], 1e-12) << c.degree << " knot " << i;
      ASSERT_EQ(L.model.columnCount, c.columns);
      for (int32_t r = 0; r < iris.rows; r++) {
        const std::vector<double> row = DesignRow(L, r);
        for (int32_t j = 0; j < c.columns; j++)
          EXPECT_NEAR(row[j], bases.rows[r][bases.Column(c.prefix + std::to_string(j + 1))], 1e-13)
              << c.degree << " row " << r + 1 << " column " << j + 1;
      }
    });
  }
}

TEST(SplineEffects, KnotFormulaOnZeroToEight) {
  const Table t = Numbers({0, 1, 2, 3, 4, 5, 6, 7, 8});
  WithSpline(t, cetest::BSpline(3, 3), nullptr, [&](Levelization& L, LevelizeEft& x) {
    EXPECT_EQ(Knots(x), (std::vector<double>{-4, -2, -kDelta, 2, 4, 6, 8 + kDelta, 10, 12}));
    EXPECT_EQ(L.model.columnCount, 7);
    EXPECT_EQ(x.spline->totalKnots, 9);
  });
  WithSpline(t, cetest::TPF(3, 3, 0), nullptr, [&](Levelization&, LevelizeEft& x) {
    EXPECT_EQ(Knots(x), (std::vector<double>{2, 4, 6}));
    EXPECT_EQ(x.spline->columnsPerVariable, 3);
  });
  // Degree 0: c + 1 columns, the one holding x set to 1.
  WithSpline(t, cetest::BSpline(0, 3), nullptr, [&](Levelization& L, LevelizeEft&) {
    ASSERT_EQ(L.model.columnCount, 4);
    EXPECT_EQ(DesignRow(L, 0), (std::vector<double>{1, 0, 0, 0}));
    EXPECT_EQ(DesignRow(L, 3), (std::vector<double>{0, 1, 0, 0}));
    EXPECT_EQ(DesignRow(L, 8), (std::vector<double>{0, 0, 0, 1}));
  });
}

// Percentile knots are type-2 sample quantiles, of the values repeated as
// often as their frequencies say when there is a frequency variable.
TEST(SplineEffects, PercentileKnotsAreSampleQuantiles) {
  const Table iris = cetest::Iris();
  const cetest::Bases bases;
  struct Case {
    const char* frequency;
    const char* knots;
    const char* prefix;
  } cases[] = {{nullptr, "percentile_knots", "P3_"}, {"f", "percentile_knots_freq", "P3f_"}};
  for (const Case& c : cases) {
    SplineControl s = cetest::BSpline(3, 3);
    s.knotMethod = QOR_KNOT_PERCENTILES;
    s.percentileMode = 2;
    WithSpline(iris, s, c.frequency, [&](Levelization& L, LevelizeEft& x) {
      const std::vector<double> knots = Knots(x);
      const std::vector<double> want = cetest::KnotSet(c.knots);
      ASSERT_EQ(knots.size(), 9u);
      EXPECT_EQ(std::vector<double>(knots.begin() + 3, knots.begin() + 6), want) << c.knots;
      // Boundary knots repeat at the extended data limits.
      for (int i = 0; i < 3; i++) {
        EXPECT_EQ(knots[i], 1 - kDelta);
        EXPECT_EQ(knots[6 + i], 6.9 + kDelta);
      }
      for (int32_t r = 0; r < iris.rows; r++) {
        const std::vector<double> row = DesignRow(L, r);
        for (int32_t j = 0; j < 7; j++)
          EXPECT_NEAR(row[j], bases.rows[r][bases.Column(c.prefix + std::to_string(j + 1))], 1e-13)
              << c.knots << " row " << r + 1;
      }
    });
  }
  // 1, 2, 3, 4 at 0, 30, 50 and 100 %: the same with unit frequencies.
  const std::vector<double> want = cetest::KnotSet("percentile_1to4");
  for (const char* frequency : {(const char*)nullptr, "f"}) {
    SplineControl s = cetest::TPF(3, 4, 0);
    s.knotMethod = QOR_KNOT_PERCENTILES;
    double percentiles[] = {0, 30, 50, 100};
    s.percentiles = percentiles;
    WithSpline(Numbers({3, 1, 4, 2}), s, frequency,
               [&](Levelization&, LevelizeEft& x) { EXPECT_EQ(Knots(x), want) << (frequency ? "f" : "-"); });
  }
  // Frequencies 2.7 and 0.9 count 2 and nothing: 1 1 2 2 4 4 and the 50 % knot (2 + 2) / 2.
  {
    SplineControl s = cetest::TPF(3, 1, 0);
    s.knotMethod = QOR_KNOT_PERCENTILES;
    double fifty[] = {50};
    s.percentiles = fifty;
    WithSpline(Numbers({1, 2, 3, 4}, {2, 2.7, 0.9, 2}), s, "f",
               [&](Levelization&, LevelizeEft& x) { EXPECT_EQ(Knots(x), std::vector<double>{2}); });
  }
  // No usable observation: the set-up fails.
  {
    SplineControl s = cetest::TPF(3, 3, 0);
    s.knotMethod = QOR_KNOT_PERCENTILES;
    s.percentileMode = 2;
    int32_t result = -1;
    WithSpline(Numbers({1, 2, 3}, {0.5, 0.9, 0.2}), s, "f", [](Levelization&, LevelizeEft&) {}, &result);
    EXPECT_EQ(result, ZLEV_CONSTRUCTED_FAILED);
  }
}

TEST(SplineEffects, TruncatedPowerColumnsAndKnotChecks) {
  // Knots 1, 1, 2 and degree 3 at x = 3: (3-1)^3, (3-1)^2, (3-2)^3.
  double list[] = {1, 1, 2};
  SplineControl s = cetest::TPF(3, 3, 0);
  s.knotMethod = QOR_KNOT_VALUES;
  s.knotList = list;
  WithSpline(Numbers({0, 3, 1.5}), s, nullptr, [&](Levelization& L, LevelizeEft&) {
    EXPECT_EQ(DesignRow(L, 1), (std::vector<double>{8, 4, 1}));
    EXPECT_EQ(DesignRow(L, 2), (std::vector<double>{0.125, 0.25, 0}));
  });
  // With the polynomial part: 1, x, x^2, x^3 first.
  s.polynomialPart = 2;
  WithSpline(Numbers({0, 3}), s, nullptr, [&](Levelization& L, LevelizeEft&) {
    EXPECT_EQ(DesignRow(L, 1), (std::vector<double>{1, 3, 9, 27, 8, 4, 1}));
  });
  // A list knot at the data minimum is accepted, one below it is not.
  struct Case {
    double first;
    uint8_t basis;
    int32_t want;
  } cases[] = {{0, QOR_BASIS_TPF, 0}, {-0.5, QOR_BASIS_TPF, ZLEV_CONSTRUCTED_FAILED},
               {0, QOR_BASIS_BSPLINE, 0}, {-0.5, QOR_BASIS_BSPLINE, ZLEV_CONSTRUCTED_FAILED}};
  for (const Case& c : cases) {
    double values[] = {c.first, 1, 2};
    SplineControl t = cetest::TPF(3, 3, 0);
    t.basis = c.basis;
    t.knotMethod = QOR_KNOT_VALUES;
    t.knotList = values;
    int32_t result = -1;
    qortest::clearLog();
    WithSpline(Numbers({0, 3}), t, nullptr, [](Levelization&, LevelizeEft&) {}, &result);
    EXPECT_EQ(result, c.want) << c.first << " basis " << (int)c.basis;
    const auto* m = qortest::findMessage(174, 63);
    EXPECT_EQ(m != nullptr, c.want != 0);
    if (m) {
      EXPECT_EQ(m->args, std::vector<std::string>{"x"});
    }
  }
  // A natural spline whose percentile knots tie is rejected.
  SplineControl n = cetest::TPF(3, 3, 2);
  n.natural = 1;
  n.knotMethod = QOR_KNOT_PERCENTILES;
  n.percentileMode = 2;
  int32_t result = -1;
  qortest::clearLog();
  WithSpline(Numbers({1, 1, 1, 1, 1, 1, 2}), n, nullptr, [](Levelization&, LevelizeEft&) {}, &result);
  EXPECT_EQ(result, ZLEV_CONSTRUCTED_FAILED);
  EXPECT_NE(qortest::findMessage(174, 89), nullptr);
  // A full knot vector whose inner knots leave the data range is rejected.
  double full[] = {-3, -2, -1, -0.5, 2, 9, 10, 11};
  SplineControl v = cetest::BSpline(3, 8);
  v.knotMethod = QOR_KNOT_FULL_VECTOR;
  v.knotList = full;
  qortest::clearLog();
  WithSpline(Numbers({0, 3}), v, nullptr, [](Levelization&, LevelizeEft&) {}, &result);
  EXPECT_EQ(result, ZLEV_CONSTRUCTED_FAILED);
  EXPECT_NE(qortest::findMessage(174, 91), nullptr);
  full[3] = 0;
  full[4] = 3;
  WithSpline(Numbers({0, 3}), v, nullptr, [](Levelization& L, LevelizeEft&) { EXPECT_EQ(L.model.columnCount, 6); },
             &result);
  EXPECT_EQ(result, 0);
}

TEST(SplineEffects, BasisAtSinglePoints) {
  // Degree 3 on 0 .. 8 with three interior knots.
  const double t[] = {-4, -2, -kDelta, 2, 4, 6, 8 + kDelta, 10, 12};
  const int32_t n = 9, d = 3, L = n - d;
  double v[4], right[3], left[3];
  auto eval = [&](double x, int32_t* position) {
    *position = d;
    return zmaopb(d, n, position, t, v, right, x, left);
  };
  int32_t position = 0;
  // Inside: four values that sum to 1; on an interior knot the interval to its right.
  EXPECT_EQ(eval(2, &position), 0);
  EXPECT_EQ(position, 4);
  EXPECT_NEAR(v[0] + v[1] + v[2] + v[3], 1.0, 1e-15);
  EXPECT_NEAR(v[3], 0.0, 1e-15);  // the B-spline starting at 2 vanishes there
  // At the last usable knot: the last interval.
  EXPECT_EQ(eval(8 + kDelta, &position), 0);
  EXPECT_EQ(position, L);
  // Outside: the values at the nearer end, with the side as result.
  double atEnd[4];
  eval(t[L], &position);
  std::copy(v, v + 4, atEnd);
  EXPECT_EQ(eval(100, &position), 1);
  EXPECT_EQ(position, L);
  for (int i = 0; i < 4; i++) EXPECT_EQ(v[i], atEnd[i]);
  eval(t[d - 1], &position);
  std::copy(v, v + 4, atEnd);
  EXPECT_EQ(eval(-100, &position), -1);
  EXPECT_EQ(position, d);
  for (int i = 0; i < 4; i++) EXPECT_EQ(v[i], atEnd[i]);
  // Coincident knots give zero denominators, which add nothing.
  const double repeated[] = {0, 0, 0, 1, 1, 1, 2, 2, 2};
  position = d;
  EXPECT_EQ(zmaopb(d, 9, &position, repeated, v, right, 1.0, left), 0);
  for (int i = 0; i < 4; i++) EXPECT_TRUE(std::isfinite(v[i]));
  EXPECT_NEAR(v[0] + v[1] + v[2] + v[3], 1.0, 1e-15);
  // Degree 0: the single value 1.
  const double steps[] = {2, 4, 6, 8};
  position = 0;
  EXPECT_EQ(zmaopb(0, 4, &position, steps, v, right, 5, left), 0);
  EXPECT_EQ(position, 2);
  EXPECT_EQ(v[0], 1.0);
}

TEST(SplineEffects, NaturalCubicSplineFitGivesTheReferenceSse) {
  const Table iris = cetest::Iris();
  const std::string fits = cetest::ReadText(qortest::sharedPath("reference/effects/iris_spline_fits.json"));
  const double want = cetest::JsonNumber(fits, {"sse", "natural_cubic_5knots"});
  SplineControl s = cetest::TPF(3, 5, 2);
  s.natural = 1;
  WithSpline(iris, s, nullptr, [&](Levelization& L, LevelizeEft& x) {
    const std::vector<double> knots = Knots(x), placed = cetest::KnotSet("natural_knots");
    ASSERT_EQ(knots.size(), placed.size());
    for (size_t i = 0; i < placed.size(); i++) EXPECT_NEAR(knots[i], placed[i], 1e-12);
    ASSERT_EQ(L.model.columnCount, 5);
    std::vector<std::vector<double>> X;
    std::vector<double> y;
    for (int32_t r = 0; r < iris.rows; r++) {
      X.push_back(DesignRow(L, r));
      y.push_back(iris.columns[1].numbers[r]);
    }
    EXPECT_NEAR(cetest::LeastSquaresSse(X, y), want, 1e-10 * want);
  });
  // The B-spline fits of the reference.
  for (const char* set : {"bspline3", "bspline2"}) {
    WithSpline(iris, cetest::BSpline(set[7] - '0', 3), nullptr, [&](Levelization& L, LevelizeEft&) {
      std::vector<std::vector<double>> X;
      std::vector<double> y;
      for (int32_t r = 0; r < iris.rows; r++) {
        X.push_back(DesignRow(L, r));
        y.push_back(iris.columns[1].numbers[r]);
      }
      const double sse = cetest::JsonNumber(fits, {"sse", set});
      EXPECT_NEAR(cetest::LeastSquaresSse(X, y), sse, 1e-10 * sse) << set;
    });
  }
}

// A split spline: the pieces share one computation and give the columns of
// the whole spline; crossproducts of a spline model (the row-by-row update
// and the fit's) equal those of its rows.
TEST(SplineEffects, SplitPiecesAndCrossproductsOfASplineModel) {
  const Table iris = cetest::Iris();
  qortest::runInStep([&] {
    Levelization L;
    L.Build(iris, {}, {"x"}, {"y"}, {});  // with the intercept
    L.UseWeight("w");
    L.model.flags |= QOR_LEV_NO_STANDARDIZE;
    L.source.pool = xmpoolc(0, 1024, 0);
    SplineControl whole = cetest::BSpline(3, 3);
    SplineControl split = cetest::BSpline(3, 3);
    split.split = 1;
    Components C;
    C.Add(QOR_EFT_SPLINE, "whole", {0}).spline = &whole;
    for (int k = 0; k < 7; k++) {
      LevelizeEft& p = C.Add(QOR_EFT_SPLINE, "sp:" + std::to_string(k + 1), {0});
      p.spline = &split;
      p.isPiece = 1;
      p.pieceCount = 7;
      p.groupFirstEft = 1;
      p.isContinuation = k > 0;
      p.ownsData = k == 0;
    }
    C.Attach(L, {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}});
    ASSERT_EQ(zlevrgi(&L.h), 0);
    ASSERT_EQ(L.model.columnCount, 1 + 7 + 7);
    EXPECT_EQ(C.array[1].levelCount, 1);
    EXPECT_EQ(C.array[1].columnCount, 7);
    for (int k = 1; k < 7; k++) EXPECT_EQ(C.array[1 + k].columns, C.array[1].columns + k);
    const int32_t n = L.model.columnCount;
    std::vector<double> P((size_t)(n + 1) * (n + 2) / 2, 0.0), Q(P.size(), 0.0);
    for (int32_t r = 0; r < iris.rows; r++) {
      L.row = r;
      double y = 0, w = iris.columns[4].numbers[r];
      ASSERT_EQ(zlevrgd(&L.h, &y, nullptr, nullptr), 0u);
      std::vector<double> row((size_t)n + 1);
      zlevrgx(&L.h, nullptr, nullptr, row.data());
      for (int32_t j = 0; j < 7; j++) EXPECT_EQ(row[1 + j], row[8 + j]) << r;
      row[n] = y;
      for (int32_t i = 0; i <= n; i++)
        for (int32_t j = 0; j <= i; j++) Q[(size_t)i * (i + 1) / 2 + j] += w * row[i] * row[j];
      zlevscp(&L.h, P.data(), 1, &y, w);
    }
    for (size_t k = 0; k < P.size(); k++) EXPECT_NEAR(P[k], Q[k], 1e-12 * (1 + std::fabs(Q[k]))) << k;
    // The fit's crossproducts read the same rows with the handle's weight.
    const double* X = GetXpX(&L.h);
    ASSERT_NE(X, nullptr);
    for (size_t k = 0; k < Q.size(); k++) EXPECT_NEAR(X[k], Q[k], 1e-12 * (1 + std::fabs(Q[k]))) << k;
    xmpoold(L.source.pool);
  });
}

}  // namespace

}  // namespace effects_spline_effects_test
