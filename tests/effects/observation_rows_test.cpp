// Observation levelization: status words of the usual data problems, design
// rows, effect-level lookup, and crossproducts of a model with an effect that
// has no columns.
#include <gtest/gtest.h>

#include <cstring>

#include "levelize_fixture.h"
#include "qor/linalg/vector_kernels.h"
#include "qor_test.h"

namespace effects_observation_rows_test {

namespace {

using levtest::Levelization;
using levtest::Table;

const double M = qorMissing();

// a: CLASS with 3 levels; b: CLASS used as the response of some cases; x continuous;
// k constant; y response; w weight; the aux columns.
Table Observations() {
  Table t;
  t.columns.resize(9);
  const char* names[] = {"a", "b", "x", "k", "y", "w", "auxa", "auxb", "auxc"};
  for (int i = 0; i < 9; i++) t.columns[i].name = names[i];
  t.columns[0].character = true;
  t.columns[0].length = 2;
  const char* a[] = {"p", "q", "r", "q"};
  const double b[] = {5, 6, 5, 6};
  const double x[] = {1, 2, 3, 4};
  t.rows = 4;
  for (int r = 0; r < 4; r++) {
    t.columns[0].texts.push_back(a[r]);
    t.columns[1].numbers.push_back(b[r]);
    t.columns[2].numbers.push_back(x[r]);
    t.columns[3].numbers.push_back(7);
    for (int c = 4; c < 9; c++) t.columns[c].numbers.push_back(1);
  }
  return t;
}

TEST(ObservationRows, StatusWordsOfDataProblems) {
  struct Case {
    const char* what;
    int column;       // column changed on row 1 after the pass (-1 none)
    double number;
    const char* text;
    bool zeroWeights;
    uint32_t want;
  } cases[] = {
      {"usable", -1, 0, nullptr, false, 0},
      {"weight 0", 5, 0, nullptr, false, 0x01},
      {"weight 0 allowed", 5, 0, nullptr, true, 0},
      {"weight -1", 5, -1, nullptr, false, 0x01},
      {"weight -1 with zero weights", 5, -1, nullptr, true, 0x01},
      {"weight missing", 5, M, nullptr, true, 0x01},
      {"response missing", 4, M, nullptr, false, 0x04},
      {"continuous missing", 2, M, nullptr, false, 0x32},
      {"CLASS value without a level", 0, 0, "zz", false, 0x2A},
      {"response CLASS value without a level", 1, 99, nullptr, false, 0x04},
      {"auxA missing", 6, M, nullptr, false, 0x04},
      {"auxB missing", 7, M, nullptr, false, 0x02},
      {"auxC missing", 8, M, nullptr, false, 0x04},
  };
  for (const Case& c : cases) {
    Table t = Observations();
    qortest::runInStep([&] {
      Levelization L;
      L.Build(t, {"a", "b"}, {"x", "k"}, {"y"}, {{"a"}, {"x"}, {"a", "x"}, {"k"}});
      L.UseWeight("w");
      LevelizeClassVar aux[3]{};
      for (int i = 0; i < 3; i++) aux[i].hostVar = L.Describe(6 + i);
      L.h.auxA = &aux[0];
      L.h.auxB = &aux[1];
      L.h.auxC = &aux[2];
      if (c.column == 1) {  // b is the response
        L.responseColumns[0] = 1;
        L.responses[0].hostVar = L.classVars[1].hostVar;
      }
      if (c.zeroWeights) L.model.flags2 |= QOR_LEV2_ZERO_WEIGHTS_ALLOWED;
      L.source.pool = xmpoolc(0, 1024, 0);
      ASSERT_EQ(zlevrgi(&L.h), 0);
      if (c.column >= 0) {
        auto& col = t.columns[c.column];
        if (c.text) col.texts[1] = c.text;
        else col.numbers[1] = c.number;
      }
      // The aux values travel in their records' value slots.
      for (int i = 0; i < 3; i++) levtest::Levelization::AuxValue(aux[i]) = t.columns[6 + i].numbers[1];
      L.row = 1;
      double y = 0, w = 0;
      EXPECT_EQ(zlevrgd(&L.h, &y, &w, nullptr), c.want) << c.what;
      // The constant continuous variable standardizes to 0.
      EXPECT_EQ(L.h.contValues[1], 0.0) << c.what;
      xmpoold(L.source.pool);
    });
  }
}

TEST(ObservationRows, DesignRowOfClassContinuousAndCrossedEffects) {
  Table t = Observations();
  qortest::runInStep([&] {
    Levelization L;
    L.Build(t, {"a"}, {"x"}, {"y"}, {{"a"}, {"x"}, {"a", "x"}});
    L.model.flags |= QOR_LEV_NO_STANDARDIZE;
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    ASSERT_EQ(L.model.columnCount, 8);
    t.columns[2].numbers[1] = 2.5;  // a = q, the second level
    L.row = 1;
    double y = 0;
    EXPECT_EQ(zlevrgd(&L.h, &y, nullptr, nullptr), 0u);
    std::vector<double> row(8, 9.0);
    zlevrgx(&L.h, nullptr, nullptr, row.data());
    EXPECT_EQ(row, (std::vector<double>{1, 0, 1, 0, 2.5, 0, 2.5, 0}));
    // The columns that may be nonzero: one per effect; none known with room
    // for fewer, or under fixed levels.
    int32_t at[8];
    ASSERT_EQ(zlevRowColumns(&L.h, at, 8), 4);
    EXPECT_EQ(std::vector<int32_t>(at, at + 4), (std::vector<int32_t>{0, 2, 4, 6}));
    EXPECT_EQ(zlevRowColumns(&L.h, at, 3), -1);
    L.model.flags |= QOR_LEV_FIXED_LEVELS;
    EXPECT_EQ(zlevRowColumns(&L.h, at, 8), -1);
    L.model.flags &= (uint8_t)~QOR_LEV_FIXED_LEVELS;
    // Standardized: (x - 2.5) / 1.5 over the collected range 1 .. 4.
    L.model.flags &= (uint8_t)~QOR_LEV_NO_STANDARDIZE;
    t.columns[2].numbers[1] = 4;
    zlevrgd(&L.h, &y, nullptr, nullptr);
    zlevrgx(&L.h, nullptr, nullptr, row.data());
    EXPECT_EQ(row, (std::vector<double>{1, 0, 1, 0, 1, 0, 1, 0}));
    xmpoold(L.source.pool);
  });
}

TEST(ObservationRows, EffectLevelLookupFindsFirstLastAndAbsentRows) {
  int32_t classVars[2] = {0, 1};
  // Rows sorted by the nested level (second entry) first, then the crossed one.
  int32_t table[] = {0, 0, 2, 0, 1, 1, 0, 2, 3, 2};
  LevelizeEffect e{};
  e.classCount = 2;
  e.classVars = classVars;
  e.crossedCount = 1;
  e.crossed = classVars;
  e.nestedCount = 1;
  e.nested = classVars + 1;
  e.levelCount = 5;
  e.levelTable = table;
  const struct {
    int32_t a, b, want;
  } cases[] = {{0, 0, 0}, {3, 2, 4}, {2, 0, 1}, {1, 1, 2}, {0, 2, 3}, {1, 0, 5}, {9, 9, 5}, {-1, 0, 5}};
  for (const auto& c : cases) {
    const int32_t levels[2] = {c.a, c.b};
    EXPECT_EQ(zlevwel(&e, levels), c.want) << c.a << "," << c.b;
  }
  e.levelTable = nullptr;
  const int32_t any[2] = {0, 0};
  EXPECT_EQ(zlevwel(&e, any), -1);
  e.classCount = 0;
  EXPECT_EQ(zlevwel(&e, any), 0);
  // One CLASS variable, crossed or nested: with every level its row is the
  // level; a level the data lack shifts the rows after it.
  int32_t complete[] = {0, 1, 2, 3}, gap[] = {0, 2, 3, 5};
  const struct {
    int32_t* table;
    bool nested;
    int32_t level, want;
  } single[] = {{complete, false, 2, 2}, {complete, true, 3, 3}, {gap, false, 2, 1}, {gap, true, 3, 2},
                {gap, false, 5, 3},      {gap, false, 1, 4},     {gap, true, 4, 4},   {gap, false, -1, 4}};
  for (const auto& c : single) {
    LevelizeEffect one{};
    one.classCount = 1;
    one.classVars = classVars;
    one.crossedCount = c.nested ? 0 : 1;
    one.nestedCount = c.nested ? 1 : 0;
    one.crossed = classVars;
    one.nested = classVars;
    one.levelCount = 4;
    one.levelTable = c.table;
    const int32_t levels[2] = {c.level, 0};
    EXPECT_EQ(zlevwel(&one, levels), c.want) << c.level << (c.nested ? " nested" : " crossed");
  }
  // Two crossed variables: every pair in order puts a pair's row where the
  // pair says; with a pair missing the rows after it move up, and the row
  // the pair would say holds another pair.
  int32_t product[] = {0, 0, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1}, holed[] = {0, 0, 1, 0, 1, 1, 2, 0, 2, 1};
  const struct {
    int32_t* table;
    int32_t rows, a, b, want;
  } crossed[] = {{product, 6, 1, 1, 3}, {product, 6, 2, 0, 4}, {product, 6, 0, 2, 6}, {holed, 5, 1, 1, 2},
                 {holed, 5, 2, 1, 4},   {holed, 5, 0, 1, 5},   {holed, 5, 3, 0, 5},   {holed, 5, -1, 1, 5}};
  for (const auto& c : crossed) {
    LevelizeEffect two{};
    two.classCount = 2;
    two.classVars = classVars;
    two.crossedCount = 2;
    two.crossed = classVars;
    two.levelCount = c.rows;
    two.levelTable = c.table;
    const int32_t levels[2] = {c.a, c.b};
    EXPECT_EQ(zlevwel(&two, levels), c.want) << c.a << "," << c.b << " of " << c.rows << " rows";
  }
}

// Only the rows where the filter lets b count have a b value, and b has no
// levels at all: the effects b and a*b get no columns.
int32_t IgnoreB(int32_t* flags, int64_t, void*, void*) {
  flags[0] = 0;  // b
  flags[1] = 1;  // a
  return 1;
}

TEST(ObservationRows, CrossproductsSkipEffectsWithoutColumns) {
  Table t = Observations();
  for (auto& v : t.columns[1].numbers) v = M;
  qortest::runInStep([&] {
    Levelization L;
    L.Build(t, {"b", "a"}, {}, {"y"}, {{"b"}, {"a"}, {"b", "a"}});
    L.model.flags2 |= QOR_LEV2_KEEP_MISSING;
    L.h.levelFilter = &IgnoreB;
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    EXPECT_EQ(L.effects[1].columnCount, 0);
    EXPECT_EQ(L.effects[3].columnCount, 0);
    const int32_t n = L.model.columnCount;
    ASSERT_EQ(n, 4);
    std::vector<double> levelized((size_t)(n + 1) * (n + 2) / 2, 0.0), dense = levelized;
    L.h.iterInit(&L.h);
    while (L.h.iterNext(&L.h)) {
      double y = 0;
      zlevrgd(&L.h, &y, nullptr, nullptr);
      zlevscp(&L.h, levelized.data(), 1, &y, 2.0);
      std::vector<double> row(n + 1);
      zlevrgx(&L.h, nullptr, nullptr, row.data());
      row[n] = y;
      zscp(row.data(), n + 1, dense.data(), 2.0);
    }
    EXPECT_EQ(levelized, dense);
    xmpoold(L.source.pool);
  });
}

// A second model over the same variables, evaluated from what the first
// one's levelization of the row left in the handle: the status and effect
// values of its own levelization, without another fetch; refused (nothing
// done) where the values in hand do not serve.
TEST(ObservationRows, LaterModelOfTheRowFromTheLevelsInHand) {
  Table t = Observations();
  qortest::runInStep([&] {
    Levelization L;
    L.Build(t, {"a", "b"}, {"x", "k"}, {}, {{"a"}, {"x"}});
    L.model.flags |= QOR_LEV_NO_STANDARDIZE;
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    LevelizeModel B = L.model;
    std::vector<LevelizeEffect> effects = {L.Effect({}, {}, {}, "Intercept"), L.Effect({1}, {}, {}, "b"),
                                           L.Effect({0, 1}, {}, {}, "a*b"), L.Effect({}, {}, {0, 1}, "x*k")};
    std::vector<LevelizeEffectValue> values(effects.size());
    B.effectCount = (int32_t)effects.size();
    B.effects = effects.data();
    B.effectValues = values.data();
    L.h.model = &B;
    ASSERT_EQ(zlevrgi(&L.h), 0);
    ASSERT_EQ(effects[2].levelCount, 3);  // p5 q6 r5
    // Row 1: a level the data lacked; row 2: x missing; row 3: b without a level.
    t.columns[0].texts[1] = "zz";
    t.columns[2].numbers[2] = M;
    t.columns[1].numbers[3] = 99;
    auto garbage = [&] {
      for (auto& v : values) v = LevelizeEffectValue{7.5, 77};
    };
    auto same = [&](const std::vector<LevelizeEffectValue>& want) {
      for (size_t e = 0; e < values.size(); e++) {
        EXPECT_EQ(values[e].level, want[e].level) << e;
        EXPECT_EQ(std::memcmp(&values[e].value, &want[e].value, 8), 0) << e;
      }
    };
    for (int32_t r = 0; r < 4; r++) {
      L.row = r;
      L.h.model = &B;
      garbage();
      const uint32_t want = zlevrgd(&L.h, nullptr, nullptr, nullptr);
      const std::vector<LevelizeEffectValue> wantValues = values;
      L.h.model = &L.model;
      zlevrgd(&L.h, nullptr, nullptr, nullptr);
      L.h.model = &B;
      garbage();
      const int64_t fetches = L.fetches;
      uint32_t got = 0xFFFF;
      ASSERT_EQ(zlevrgdAgain(&L.h, &L.model, &got), 1) << r;
      EXPECT_EQ(L.fetches, fetches);
      EXPECT_EQ(got, want) << r;
      same(wantValues);
    }
    EXPECT_EQ(values[2].level, 3);  // row 3 has no a*b level
    LevelizeModel otherVars = L.model;
    otherVars.contCount = 1;
    const struct {
      const char* what;
      LevelizeModel* from;
      uint8_t clear, set;
      LevelizeFilterFn filter;
    } refused[] = {
        {"standardized values", &L.model, QOR_LEV_NO_STANDARDIZE, 0, nullptr},
        {"a level filter", &L.model, 0, 0, &IgnoreB},
        {"other variables", &otherVars, 0, 0, nullptr},
        {"no earlier model", nullptr, 0, 0, nullptr},
    };
    for (const auto& c : refused) {
      const uint8_t flags = B.flags;
      B.flags = (uint8_t)((B.flags & ~c.clear) | c.set);
      L.h.levelFilter = c.filter;
      garbage();
      uint32_t got = 0xFFFF;
      EXPECT_EQ(zlevrgdAgain(&L.h, c.from, &got), 0) << c.what;
      EXPECT_EQ(got, 0xFFFFu) << c.what;
      EXPECT_EQ(values[1].level, 77) << c.what;
      B.flags = flags;
      L.h.levelFilter = nullptr;
    }
    xmpoold(L.source.pool);
  });
}

// The rows a keptRow callback serves: each row's levels and values as the
// fetch would give them, or none (the pass then reads its rows).
struct KeptRows {
  std::vector<std::vector<int32_t>> levels;
  bool serve = true;
  int64_t asked = 0;
};
KeptRows g_kept;

int32_t ServeKeptRow(LevelizeHandle* h, int64_t k, const char* letters, void* const* out) {
  Levelization* L = Levelization::Of(h);
  g_kept.asked++;
  if (!g_kept.serve || k >= (int64_t)g_kept.levels.size()) return 0;
  L->row = (int32_t)k;
  for (int i = 0; letters[i]; i++) {
    if (letters[i] == 'l') {
      int32_t* levels = static_cast<int32_t*>(out[i]);
      for (size_t j = 0; j < g_kept.levels[k].size(); j++) levels[j] = g_kept.levels[k][j];
    } else {
      // The fetch's own filling of one letter, without counting a fetch.
      const char one[2] = {letters[i], 0};
      const int64_t fetches = L->fetches;
      Levelization::Fetch(h, one, out[i]);
      L->fetches = fetches;
    }
  }
  return 1;
}

// The same rows as they lie, in blocks of three (levels, x, y, three unused
// auxiliary values).
std::vector<std::vector<char>> g_viewBlocks;
std::vector<char*> g_viewPointers;

int32_t ServeKeptRows(LevelizeHandle* h, LevelizeKeptRows* view) {
  Levelization* L = Levelization::Of(h);
  g_kept.asked++;
  if (!g_kept.serve) return 0;
  const int64_t blockRows = 3, rowBytes = 48, rows = (int64_t)g_kept.levels.size();
  g_viewBlocks.assign((size_t)((rows + blockRows - 1) / blockRows), std::vector<char>((size_t)(blockRows * rowBytes)));
  g_viewPointers.clear();
  for (auto& b : g_viewBlocks) g_viewPointers.push_back(b.data());
  for (int64_t k = 0; k < rows; k++) {
    char* row = g_viewPointers[(size_t)(k / blockRows)] + (k % blockRows) * rowBytes;
    L->row = (int32_t)k;
    std::memcpy(row, g_kept.levels[(size_t)k].data(), 8);
    const double x = L->Number(L->contColumns[0]);
    const double y = L->responseColumns.empty() ? 0.0 : L->Number(L->responseColumns[0]);
    std::memcpy(row + 8, &x, 8);
    std::memcpy(row + 16, &y, 8);
  }
  *view = LevelizeKeptRows{g_viewPointers.data(), rows, blockRows, rowBytes, 0, 8, 16, {24, 32, 40}};
  return 1;
}

// A pass that takes its rows from the fetch's copy finds the effect levels
// of a pass that reads them (a row with a missing value adds no key, a
// missing response among them when the pass reads the response), and a
// fetch that holds no copy leaves the pass to read its rows. A pass with
// weights reads its rows.
TEST(ObservationRows, EffectLevelsFromKeptRowsAsFromRead) {
  const struct Case {
    const char* what;
    bool response, weight;
    int32_t abLevels;     // a*b's levels
    const char* aLevels;  // the collection's levels of a
  } cases[] = {
      {"levels and values", false, false, 2, "p|q|"},   // a*b: p5 q6; r only on the row without x
      {"and the response", true, false, 1, "p|q|"},     // no p5: its row lacks y
      {"and a weight", true, true, 1, "p|q|"},
  };
  for (const Case& c : cases) {
    Table t = Observations();
    t.columns[2].numbers[2] = M;  // the only row of r
    if (c.response) t.columns[4].numbers[0] = M;
    auto pass = [&](LevelizeKeptRowFn kept, bool serve, int64_t* fetches, LevelizeKeptRowsFn view = nullptr) {
      std::vector<std::vector<int32_t>> tables;
      qortest::runInStep([&] {
        Levelization L;
        L.Build(t, {"a", "b"}, {"x"}, c.response ? std::vector<std::string>{"y"} : std::vector<std::string>{},
                {{"a"}, {"a", "b"}, {"x"}});
        L.model.flags |= QOR_LEV_NO_STANDARDIZE | (c.response ? 0 : QOR_LEV_NO_RESPONSE_ARRAYS);
        if (c.weight) L.UseWeight("w");
        L.source.pool = xmpoolc(0, 1024, 0);
        L.h.keptRow = kept;
        L.h.keptRows = view;
        g_kept.serve = serve;
        g_kept.asked = 0;
        const int64_t before = L.fetches;
        ASSERT_EQ(zlevrgi(&L.h), 0);
        *fetches = L.fetches - before;
        for (int32_t e = 0; e < L.model.effectCount; e++) {
          const LevelizeEffect& eff = L.effects[e];
          tables.emplace_back(eff.levelTable, eff.levelTable + (int64_t)eff.levelCount * eff.classCount);
          tables.back().push_back(eff.levelCount);
        }
        // The collection's levels of the variables, and the range of x.
        for (int32_t j = 0; j < 2; j++) {
          std::string all;
          for (const std::string& level : L.Levels(j)) all += level + "|";
          tables.emplace_back(all.begin(), all.end());
        }
        tables.push_back({(int32_t)(L.contVars[0].center * 1000), (int32_t)(L.contVars[0].halfRange * 1000)});
        if (g_kept.levels.empty()) {
          L.h.iterInit(&L.h);
          while (L.h.iterNext(&L.h)) {
            zlevrgd(&L.h, nullptr, nullptr, nullptr);
            g_kept.levels.emplace_back(L.h.levels, L.h.levels + 2);
          }
        }
        xmpoold(L.source.pool);
      });
      return tables;
    };
    int64_t read = 0, fromKept = 0, declined = 0;
    g_kept.levels.clear();
    const auto want = pass(nullptr, false, &read);
    ASSERT_EQ(want[2].back(), c.abLevels) << c.what;
    ASSERT_EQ(std::string(want[4].begin(), want[4].end()), c.aLevels) << c.what;
    // The effect levels take every row, none fetched (the collection reads them).
    EXPECT_EQ(pass(&ServeKeptRow, true, &fromKept), want) << c.what;
    EXPECT_EQ(g_kept.asked, c.weight ? 0 : t.rows + 1) << c.what;
    EXPECT_EQ(read - fromKept, c.weight ? 0 : t.rows) << c.what;
    EXPECT_EQ(pass(&ServeKeptRow, false, &declined), want) << c.what;
    EXPECT_EQ(g_kept.asked, c.weight ? 0 : 1) << c.what;
    EXPECT_EQ(declined, read) << c.what;
    // The rows as they lie: asked once.
    EXPECT_EQ(pass(&ServeKeptRow, true, &fromKept, &ServeKeptRows), want) << c.what;
    EXPECT_EQ(g_kept.asked, c.weight ? 0 : 1) << c.what;
    EXPECT_EQ(read - fromKept, c.weight ? 0 : t.rows) << c.what;
  }
}

}  // namespace

namespace {

// Fixed levels without an intercept: the first effect keeps every level of
// its first variable; a nested effect A(B) has one block of n_A - 1 coded
// columns per level of B.
TEST(ObservationRows, CodedRowsWithoutInterceptAndNested) {
  Table t;
  t.columns.resize(3);
  t.columns[0].name = "a";
  t.columns[1].name = "b";
  t.columns[2].name = "y";
  for (auto* c : {&t.columns[0], &t.columns[1]}) {
    c->character = true;
    c->length = 1;
  }
  const char* a[] = {"p", "q", "r", "q"};
  const char* b[] = {"u", "v", "u", "u"};
  t.rows = 4;
  for (int r = 0; r < 4; r++) {
    t.columns[0].texts.push_back(a[r]);
    t.columns[1].texts.push_back(b[r]);
    t.columns[2].numbers.push_back(r);
  }
  qortest::runInStep([&] {
    Levelization L;
    L.Build(t, {"a", "b"}, {}, {"y"}, {{"a"}, {"a", "(", "b"}}, true);
    L.model.flags |= QOR_LEV_FIXED_LEVELS;
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    ASSERT_EQ(L.model.columnCount, 7);
    const std::vector<std::vector<double>> want = {
        {1, 0, 0, 1, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 1}, {0, 0, 1, -1, -1, 0, 0}, {0, 1, 0, 0, 1, 0, 0}};
    L.h.iterInit(&L.h);
    for (int r = 0; L.h.iterNext(&L.h); r++) {
      double y = 0;
      EXPECT_EQ(zlevrgd(&L.h, &y, nullptr, nullptr), 0u);
      std::vector<double> row(7, 9.0);
      zlevrgx(&L.h, nullptr, nullptr, row.data());
      EXPECT_EQ(row, want[r]) << "row " << r;
    }
    xmpoold(L.source.pool);
  });
}

}  // namespace

}  // namespace effects_observation_rows_test
