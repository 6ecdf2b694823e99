// Polynomial, multimember and collection constructed effects: standardization
// constants and a quadratic fit on iris against an independent package, the
// polynomial pieces, member weights and levels, and collection columns.
#include <gtest/gtest.h>

#include "constructed_fixture.h"
#include "qor/effects/effect_columns.h"

namespace {

using cetest::Components;
using cetest::Levelization;
using cetest::Table;

// Reads one data row and returns its design row. zlevrgx is given no row number, so the zlevrgd
// call for that row has to come first. The status is handed to callers that ask for it and is not
// checked here.
std::vector<double> DesignRow(Levelization& L, int32_t row, uint32_t* status = nullptr) {
  L.row = row;
  double y = 0;
  const uint32_t s = zlevrgd(&L.h, &y, nullptr, nullptr);
  if (status) *status = s;
  // The fill of -1 makes a column that is not written differ from a true zero.
  std::vector<double> out((size_t)L.model.columnCount, -1.0);
  zlevrgx(&L.h, nullptr, nullptr, out.data());
  return out;
}

// Degree 2 in two variables: x, y, x*x, x*y, y*y (with a power limit of 1: x, y, x*y).
struct Quadratic {
  // pc points into the vectors and arrays of this same object, so a copied Quadratic would still
  // refer to the storage of its source. The object must also outlive the model that uses it.
  PolyControl pc{};
  std::vector<int32_t> perDegree, cumulative, vars, starts;
  double centers[2] = {0, 0}, scales[2] = {1, 1}, standardized[2] = {0, 0};
  Quadratic(uint8_t form, uint8_t method, bool limitOne = false) {
    // Two linear terms, then three of degree 2, or just x*y when the power limit rules out the
    // squares.
    perDegree = limitOne ? std::vector<int32_t>{2, 1} : std::vector<int32_t>{2, 3};
    // Running totals, {2, 5} or {2, 3}; the last one is the number of terms.
    cumulative = {2, perDegree[0] + perDegree[1]};
    // The terms lie end to end, each as long as its degree: 0 | 1 | 0 0 | 0 1 | 1 1.
    vars = limitOne ? std::vector<int32_t>{0, 1, 0, 1} : std::vector<int32_t>{0, 1, 0, 0, 0, 1, 1, 1};
    // For each degree and each leading variable, the position within that degree of the first term
    // it leads. In degree 2 x leads terms 0 and 1, so y starts at 2. Under the power limit x leads
    // only x*y, and y starts at 1, the end of the list.
    starts = limitOne ? std::vector<int32_t>{0, 1, 0, 1} : std::vector<int32_t>{0, 1, 0, 2};
    pc.variableCount = 2;
    pc.degree = 2;
    pc.powerLimit = limitOne ? 1 : 2;
    pc.termCount = cumulative[1];
    pc.termsPerDegree = perDegree.data();
    pc.cumulativeTerms = cumulative.data();
    pc.termVars = vars.data();
    pc.termStarts = starts.data();
    pc.standardizeForm = form;
    pc.standardizeMethod = method;
    // A part the form does not ask for gets a null pointer instead of an array.
    pc.centers = (form & QOR_STD_CENTER) ? centers : nullptr;
    pc.scales = (form & QOR_STD_SCALE) ? scales : nullptr;
    pc.standardizedValues = form ? standardized : nullptr;
  }
};

// Owns the sums behind the two standardization records: rows 0 and 1 hold the plain deviations and
// their squares, rows 2 and 3 the weighted ones. The model keeps pointers into this object, so it
// must live as long as the model is used.
struct Standardization {
  double sums[4][2] = {};
  StandardizeRecord plain{}, weighted{};
  int32_t variables[2] = {0, 1};
  void Attach(LevelizeModel& m) {
    for (StandardizeRecord* r : {&plain, &weighted}) {
      r->variableCount = 2;
      r->variables = variables;
    }
    plain.sumDev = sums[0];
    plain.sumSqDev = sums[1];
    weighted.sumDev = sums[2];
    weighted.sumSqDev = sums[3];
    m.standardize = &plain;
    m.standardizeWeighted = &weighted;
  }
  // Only the record a method reads.
  void AttachFor(LevelizeModel& m, int method) {
    // Both records are attached first and the ones that do not match are then cleared, so a method
    // that is neither of the two ends with both null.
    Attach(m);
    if (method != QOR_STD_MOMENTS) m.standardize = nullptr;
    if (method != QOR_STD_MOMENTS_WEIGHTED) m.standardizeWeighted = nullptr;
  }
};

TEST(ConstructedEffects, PolynomialStandardizationMatchesTheReference) {
  const Table iris = cetest::Iris();
  const std::string ref = cetest::ReadText(qortest::sharedPath("reference/effects/iris_polynomial.json"));
  // The loop number is both the method code and part of the key in the reference file, as in
  // "method2".
  for (int method = 1; method <= 3; method++) {
    qortest::runInStep([&] {
      Levelization L;
      L.Build(iris, {}, {"x", "pw"}, {"y"}, {});
      L.UseFrequency("f");
      L.UseWeight("w");
      // This flag does not switch off the polynomial's own centring and scaling, which are checked
      // below.
      L.model.flags |= QOR_LEV_NO_STANDARDIZE;
      L.source.pool = xmpoolc(0, 1024, 0);
      Standardization S;
      S.AttachFor(L.model, method);
      Quadratic q(QOR_STD_BOTH, (uint8_t)method);
      Components C;
      std::vector<double> columns(5);
      // Attach copies the constructed effects into the model's array, so the fields of p have to
      // be set before it; later changes to p would not reach the model.
      LevelizeEft& p = C.Add(QOR_EFT_POLYNOMIAL, "p", {0, 1});
      p.poly = &q.pc;
      p.levelCount = p.columnCount = 5;
      p.columns = columns.data();
      C.Attach(L, {{0}});
      // A second pass over the same model sums afresh.
      ASSERT_EQ(zlevrgi(&L.h), 0);
      ASSERT_EQ(zlevrgi(&L.h), 0);
      const char* names[] = {"Petal.Length", "Petal.Width"};
      const std::string m = "method" + std::to_string(method);
      for (int i = 0; i < 2; i++) {
        // The keys are searched in order, each from the end of the one before, so the variable
        // must come first, then the method, then the constant.
        const double center = cetest::JsonNumber(ref, {names[i], m, "center"});
        const double scale = cetest::JsonNumber(ref, {names[i], m, "scale"});
        EXPECT_NEAR(q.centers[i], center, 1e-12 * std::fabs(center)) << m << " " << names[i];
        EXPECT_NEAR(q.scales[i], scale, 1e-12 * scale) << m << " " << names[i];
      }
      // The standardized terms: (x - c) / s, then products.
      const std::vector<double> row = DesignRow(L, 0);
      // 1.4 and 0.2 are the petal length and width of the first iris row.
      const double zx = (1.4 - q.centers[0]) / q.scales[0], zw = (0.2 - q.centers[1]) / q.scales[1];
      // Column 0 is the intercept; the five terms follow in the order of termVars.
      const std::vector<double> want = {1, zx, zw, zx * zx, zx * zw, zw * zw};
      for (int j = 0; j < 6; j++) EXPECT_NEAR(row[j], want[j], 1e-14) << m << " column " << j;
      xmpoold(L.source.pool);
    });
  }
}

TEST(ConstructedEffects, QuadraticPolynomialFitAndPieces) {
  const Table iris = cetest::Iris();
  const std::string ref = cetest::ReadText(qortest::sharedPath("reference/effects/iris_polynomial.json"));
  const double sse = cetest::JsonNumber(ref, {"sse_quadratic"});
  struct Case {
    const char* what;
    uint8_t form;
    bool pieces;
    bool limitOne;
  } cases[] = {{"whole, no standardization", QOR_STD_NONE, false, false},
               {"whole, centred and scaled by range", QOR_STD_BOTH, false, false},
               {"pieces", QOR_STD_BOTH, true, false},
               {"power limit 1", QOR_STD_NONE, true, true}};
  for (const Case& c : cases) {
    qortest::runInStep([&] {
      Levelization L;
      L.Build(iris, {}, {"x", "pw"}, {"y"}, {});
      L.model.flags |= QOR_LEV_NO_STANDARDIZE;
      L.source.pool = xmpoolc(0, 1024, 0);
      Quadratic q(c.form, QOR_STD_RANGE, c.limitOne);
      const int32_t terms = q.pc.termCount;
      std::vector<double> columns((size_t)terms);
      Components C;
      std::vector<std::vector<int32_t>> effects;
      if (!c.pieces) {
        LevelizeEft& p = C.Add(QOR_EFT_POLYNOMIAL, "p", {0, 1});
        p.poly = &q.pc;
        p.levelCount = p.columnCount = terms;
        p.columns = columns.data();
        effects.push_back({0});
      } else {
        // Each term becomes a constructed effect of its own. The offset walks through the flat
        // variable list: term 2 takes entries 2 and 3, (0, 0), and term 3 takes entries 4 and 5,
        // (0, 1).
        for (int32_t t = 0, offset = 0; t < terms; t++) {
          const int32_t degree = t < 2 ? 1 : 2;
          std::vector<int32_t> vars(q.vars.begin() + offset, q.vars.begin() + offset + degree);
          offset += degree;
          LevelizeEft& p = C.Add(QOR_EFT_POLYNOMIAL, "t" + std::to_string(t), vars);
          p.poly = &q.pc;
          p.isPiece = 1;
          // The first piece owns the data and the rest are continuations that name it, by index 0,
          // as the first of their group.
          p.isContinuation = t > 0;
          p.ownsData = t == 0;
          p.groupFirstEft = 0;
          p.pieceCount = terms;
          // Add took this count from the term's own list, which is 1 for a linear term; here it is
          // the number of variables of the whole polynomial.
          p.variableCount = 2;
          p.levelCount = p.columnCount = 1;
          // The pieces share one vector, and each one writes its single value into its own slot.
          p.columns = columns.data() + t;
          // One model effect per piece, so the design has the same columns as with the whole
          // polynomial.
          effects.push_back({t});
        }
      }
      C.Attach(L, effects);
      ASSERT_EQ(zlevrgi(&L.h), 0);
      ASSERT_EQ(L.model.columnCount, 1 + terms);
      std::vector<std::vector<double>> X;
      std::vector<double> y;
      for (int32_t r = 0; r < iris.rows; r++) {
        X.push_back(DesignRow(L, r));
        y.push_back(iris.columns[1].numbers[r]);
      }
      // Centres and scales of the range method: midrange and half range.
      if (c.form) {
        // Petal length runs from 1.0 to 6.9, with midrange 3.95; petal width runs from 0.1 to 2.5,
        // with half range 1.2.
        EXPECT_DOUBLE_EQ(q.centers[0], 3.95);
        EXPECT_DOUBLE_EQ(q.scales[1], 1.2);
      }
      // Without the squares the model is smaller and the reference sum of squares does not apply.
      // The pool is deleted here because the return skips the deletion at the end.
      if (c.limitOne) {
        EXPECT_DOUBLE_EQ(X[0][3], 1.4 * 0.2);  // x * pw
        xmpoold(L.source.pool);
        return;
      }
      // Column 3 is x squared: (-2.55 / 2.95)^2, about 0.747, when standardized, and 1.96 when
      // not.
      EXPECT_NEAR(X[0][3], c.form ? std::pow((1.4 - 3.95) / 2.95, 2) : 1.4 * 1.4, 1e-14) << c.what;
      // With an intercept and all terms up to degree 2, centring and scaling only recombine the
      // columns. The fitted space is unchanged, so one reference value serves all three cases.
      EXPECT_NEAR(cetest::LeastSquaresSse(X, y), sse, 1e-10 * sse) << c.what;
      xmpoold(L.source.pool);
    });
  }
}

TEST(ConstructedEffects, PolynomialStandardizationFailures) {
  struct Case {
    const char* what;
    std::vector<double> x, f;
    uint8_t form;
    int32_t message;
  } cases[] = {
      {"scaling with a frequency sum of 1", {2}, {1}, QOR_STD_SCALE, 71},
      {"centering with no observation used", {1, 2}, {0.5, 0.5}, QOR_STD_CENTER, 70},
      {"constant data scale to 1", {3, 3}, {1, 1}, QOR_STD_SCALE, 0},
  };
  // A message number of 0 marks the case that must succeed. In the first case a single row of
  // frequency 1 is too little to scale by; in the second, frequencies of 0.5 leave no row to
  // centre on.
  for (const Case& c : cases) {
    Table t;
    t.columns.resize(4);
    const char* names[] = {"x", "pw", "y", "f"};
    for (int i = 0; i < 4; i++) t.columns[i].name = names[i];
    t.columns[0].numbers = c.x;
    t.columns[1].numbers = c.x;
    t.columns[2].numbers.assign(c.x.size(), 1.0);
    t.columns[3].numbers = c.f;
    t.rows = (int32_t)c.x.size();
    // Clearing the log keeps a message of an earlier case from satisfying the search below.
    qortest::clearLog();
    qortest::runInStep([&] {
      Levelization L;
      L.Build(t, {}, {"x", "pw"}, {"y"}, {});
      L.UseFrequency("f");
      L.model.flags |= QOR_LEV_NO_STANDARDIZE;
      L.source.pool = xmpoolc(0, 1024, 0);
      Standardization S;
      S.Attach(L.model);
      Quadratic q(c.form, QOR_STD_MOMENTS);
      std::vector<double> columns(5);
      Components C;
      LevelizeEft& p = C.Add(QOR_EFT_POLYNOMIAL, "poly", {0, 1});
      p.poly = &q.pc;
      p.levelCount = p.columnCount = 5;
      p.columns = columns.data();
      C.Attach(L, {{0}});
      EXPECT_EQ(zlevrgi(&L.h), c.message ? ZLEV_CONSTRUCTED_FAILED : 0) << c.what;
      if (c.message) {
        const auto* m = qortest::findMessage(174, c.message);
        ASSERT_NE(m, nullptr) << c.what;
        // The message's one argument is the name the effect was given in Add.
        EXPECT_EQ(m->args, std::vector<std::string>{"poly"}) << c.what;
      } else {
        // Two equal values have no spread, and a scale of 1 instead of 0 keeps the division by it
        // defined.
        EXPECT_EQ(q.scales[0], 1.0);
      }
      xmpoold(L.source.pool);
    });
  }
}

TEST(ConstructedEffects, MultimemberLevelsAndWeights) {
  Table t;
  t.columns.resize(5);
  const char* names[] = {"m1", "m2", "w1", "w2", "y"};
  for (int i = 0; i < 5; i++) t.columns[i].name = names[i];
  t.columns[0].character = t.columns[1].character = true;
  t.columns[0].length = 2;
  t.columns[1].length = 3;  // the members' widths differ: texts are padded to the widest
  t.columns[0].texts = {"c", "a", "c"};
  t.columns[1].texts = {"a", "b", "b"};
  // Row 0 has a total weight that is tiny but not zero, row 1 has unequal weights 1 and 3, and row
  // 2 has equal ones.
  t.columns[2].numbers = {1e-13, 1, 1};
  t.columns[3].numbers = {0, 3, 1};
  t.columns[4].numbers = {1, 1, 1};
  t.rows = 3;
  for (bool normalize : {true, false}) {
    qortest::runInStep([&] {
      Levelization L;
      L.Build(t, {"m1", "m2"}, {"w1", "w2"}, {"y"}, {}, true);
      L.model.flags |= QOR_LEV_NO_STANDARDIZE;
      L.source.pool = xmpoolc(0, 1024, 0);
      Components C;
      // The first list holds the weights w1 and w2 as continuous positions, the second the members
      // m1 and m2 as CLASS positions; weight i belongs to member i.
      LevelizeEft& mm = C.Add(QOR_EFT_MULTIMEMBER, "mm", {0, 1}, {0, 1});
      mm.normalizeWeights = normalize;
      C.Attach(L, {{0}});
      ASSERT_EQ(zlevrgi(&L.h), 0);
      const LevelizeEft& x = C.array[0];
      // Levels in text order, shared by equal texts of different members.
      ASSERT_EQ(x.levelCount, 3);
      std::vector<std::string> levels;
      // The names are built with their stored lengths, so padding counted in a length would show
      // up in the comparison.
      for (int k = 0; k < 3; k++) levels.emplace_back(x.levelNames[k], (size_t)x.levelNameLengths[k]);
      EXPECT_EQ(levels, (std::vector<std::string>{"a", "b", "c"}));
      EXPECT_EQ(x.maxLevelNameLength, 1);
      // The maps lead from a member's own level to the shared one: m1 has a and c, which become 0
      // and 2, while m2 has a and b, which become 0 and 1.
      EXPECT_EQ(std::vector<int32_t>(x.memberMaps[0], x.memberMaps[0] + 2), (std::vector<int32_t>{0, 2}));
      EXPECT_EQ(std::vector<int32_t>(x.memberMaps[1], x.memberMaps[1] + 2), (std::vector<int32_t>{0, 1}));
      if (normalize) {
        // Row 1 has a with weight 1 and b with weight 3; divided by their sum of 4 they give 0.25
        // and 0.75.
        EXPECT_EQ(DesignRow(L, 1), (std::vector<double>{0.25, 0.75, 0}));
        // So small a total counts as zero and gives a zero row; dividing by it would have put 1 in
        // the column of c.
        EXPECT_EQ(DesignRow(L, 0), (std::vector<double>{0, 0, 0}));  // total weight 1e-13
        // The sum belongs to the row read last, so this check has to follow the one for row 0.
        EXPECT_EQ(C.array[0].memberWeightSum, 1e-13);
      } else {
        EXPECT_EQ(DesignRow(L, 1), (std::vector<double>{1, 3, 0}));
        EXPECT_EQ(DesignRow(L, 2), (std::vector<double>{0, 1, 1}));
      }
      // The inverse maps give each member's level behind a column.
      ASSERT_EQ(zlevMapEftLevInverse(nullptr, &L.model), 0);
      // Two entries per column, one for each member, with -1 where the member lacks the level: a
      // is level 0 of both, b is only m2's level 1, and c is only m1's level 1.
      EXPECT_EQ(std::vector<int32_t>(x.inverseMaps, x.inverseMaps + 6), (std::vector<int32_t>{0, -1, 1, 0, 1, -1}));
      xmpoold(L.source.pool);
    });
  }
}

TEST(ConstructedEffects, CollectionColumns) {
  Table t;
  t.columns.resize(4);
  const char* names[] = {"c", "x1", "x2", "y"};
  for (int i = 0; i < 4; i++) t.columns[i].name = names[i];
  t.columns[0].character = true;
  t.columns[0].length = 1;
  t.columns[0].texts = {"p", "q", "r"};
  t.columns[1].numbers = {1, 1.5, 2};
  t.columns[2].numbers = {0, -2, 4};
  t.columns[3].numbers = {1, 1, 1};
  t.rows = 3;
  for (bool fixed : {false, true}) {
    qortest::runInStep([&] {
      Levelization L;
      L.Build(t, {"c"}, {"x1", "x2"}, {"y"}, {}, true);
      // Fixed levels change the CLASS part from one column per level to one fewer, which is the
      // difference between the two passes.
      L.model.flags |= QOR_LEV_NO_STANDARDIZE | (fixed ? QOR_LEV_FIXED_LEVELS : 0);
      L.source.pool = xmpoolc(0, 1024, 0);
      Components C;
      C.Add(QOR_EFT_COLLECTION, "col", {0, 1}, {0});
      C.Attach(L, {{0}});
      ASSERT_EQ(zlevrgi(&L.h), 0);
      // Two continuous columns plus three levels make 5; under fixed levels the reference has no
      // column, which leaves 4.
      EXPECT_EQ(C.array[0].levelCount, fixed ? 4 : 5);
      ASSERT_EQ(L.model.columnCount, fixed ? 4 : 5);
      // Effect coding with the last level as reference under fixed levels.
      EXPECT_EQ(DesignRow(L, 1), fixed ? (std::vector<double>{1.5, -2, 0, 1}) : (std::vector<double>{1.5, -2, 0, 1, 0}));
      // Row 2 holds r, the last level: as reference it codes as -1 in both CLASS columns, and
      // otherwise as a 1 in its own column.
      EXPECT_EQ(DesignRow(L, 2), fixed ? (std::vector<double>{2, 4, -1, -1}) : (std::vector<double>{2, 4, 0, 0, 1}));
      ASSERT_EQ(zlevMapEftLevInverse(nullptr, &L.model), 0);
      const int32_t width = fixed ? 2 : 3;
      // The entries begin directly with the levels of c; the two continuous columns take no place
      // ahead of them.
      EXPECT_EQ(std::vector<int32_t>(C.array[0].columnLevels, C.array[0].columnLevels + width),
                fixed ? (std::vector<int32_t>{0, 1}) : (std::vector<int32_t>{0, 1, 2}));
      xmpoold(L.source.pool);
    });
  }
}

}  // namespace
