// CONTRAST and ESTIMATE rows: placement, the fill of containing effects,
// value sets and their errors, the request arrays and the messages; and the
// estimability of LS-means and contrast rows on the fit with an empty cell
// against an independent package.
#include <gtest/gtest.h>

#include "hyp_fixture.h"
#include "qor/hypotheses/contrast_matrix.h"
#include "qor/hypotheses/estimability.h"

namespace {

using hyptest::Fit;

// Rows of entries {effect, numbers}; each inner vector one row.
struct Entry {
  int32_t effect;
  std::vector<double> numbers;
};

struct Built {
  LMatrix* L = nullptr;
  std::vector<int32_t> ends, rowEnds, effects;
  std::vector<double> numbers;
  ContrastRequest q{};
};

void Prepare(Built& b, Fit& f, MemPool* pool, const std::vector<std::vector<Entry>>& rows, bool fill) {
  int32_t cumulative = 0, entries = 0;
  for (const auto& row : rows) {
    for (const auto& e : row) {
      b.effects.push_back(e.effect);
      b.numbers.insert(b.numbers.end(), e.numbers.begin(), e.numbers.end());
      cumulative += (int32_t)e.numbers.size();
      b.ends.push_back(cumulative);
      entries++;
    }
    b.rowEnds.push_back(entries);
  }
  b.q.pool = pool;
  b.q.rows = (int32_t)rows.size();
  b.q.model = &f.L.model;
  b.q.entries = entries;
  b.q.entryEffects = b.effects.data();
  b.q.entryEnds = b.ends.data();
  b.q.endCount = entries;
  b.q.numbers = b.numbers.data();
  b.q.rowEnds = b.rowEnds.data();
  b.q.fill = fill ? 1 : 0;
}

double At(const Fit& f, const LMatrix* L, int32_t row, int32_t effect, int32_t column) {
  return L->values[(size_t)row * f.p + f.L.model.effects[effect].firstColumn + column];
}

// Column of a cell of a two-variable effect: levels (i of the first, j of the second).
int32_t Cell(const Fit& f, int32_t effect, int32_t i, int32_t j) {
  const LevelizeEffect& x = f.L.model.effects[effect];
  for (int32_t l = 0; l < x.levelCount; l++)
    if (x.levelTable[(size_t)l * x.classCount] == i && x.levelTable[(size_t)l * x.classCount + 1] == j) return l;
  return -1;
}

Fit& Warpbreaks(Fit& f, const char* file = "warpbreaks_unbalanced.csv") {
  f.table = hyptest::LoadTable(file, {"wool", "tension"});
  f.Run({"wool", "tension"}, {}, "breaks", {{"wool"}, {"tension"}, {"wool", "tension"}});
  return f;
}

TEST(ContrastRows, PlacementAndTheFillOfContainingEffects) {
  qortest::runInStep([&] {
    Fit f;
    Warpbreaks(f);
    MemPool* pool = xmpoolc(0, 4096, 0);
    const int32_t wool = 1, tension = 2, cell = 3;
    // Row 0: wool 1 -1 with fill; row 1 names wool*tension too; row 2 stays zero; row 3 fewer numbers.
    Built b;
    Prepare(b, f, pool, {{{wool, {1, -1}}}, {{wool, {1, -1}}, {cell, {0, 0, 0, 0, 0, 0}}}, {}, {{tension, {2}}}}, true);
    b.L = zlevcon(&b.q);
    ASSERT_NE(b.L, nullptr);
    EXPECT_EQ(b.L->rows, 4);
    for (int32_t j = 0; j < 3; j++) {
      EXPECT_DOUBLE_EQ(At(f, b.L, 0, cell, Cell(f, cell, 0, j)), 1.0 / 3);
      EXPECT_DOUBLE_EQ(At(f, b.L, 0, cell, Cell(f, cell, 1, j)), -1.0 / 3);
      EXPECT_EQ(At(f, b.L, 1, cell, Cell(f, cell, 0, j)), 0.0);
    }
    EXPECT_EQ(At(f, b.L, 0, 0, 0), 0.0);
    EXPECT_EQ(At(f, b.L, 0, tension, 0), 0.0);
    for (int32_t c = 0; c < f.p; c++) EXPECT_EQ(b.L->values[2 * f.p + c], 0.0);
    // Without the fill tension 2 writes only its first column.
    EXPECT_EQ(At(f, b.L, 3, tension, 0), 2.0);
    EXPECT_EQ(At(f, b.L, 3, tension, 1), 2.0 / 1 * 0 + 0.0);
    // The entry ends come back cumulative; the row ends were consumed.
    EXPECT_EQ(b.ends, (std::vector<int32_t>{2, 4, 10, 11}));
    xmpoold(pool);
  });
}

TEST(ContrastRows, TheInterceptIsNotCarriedIntoACovariateAndTheLargerNamedEffectFills) {
  qortest::runInStep([&] {
    // Model a b c a*b a*b*c x: an intercept row fills a, b, c, a*b, a*b*c but not x.
    Fit f;
    f.table = hyptest::LoadTable("oats_unbalanced.csv", {"Block", "Variety"});
    f.Run({"Block", "Variety", "nitro"}, {"yield"}, "yield",
          {{"Block"}, {"Variety"}, {"nitro"}, {"Block", "Variety"}, {"Block", "Variety", "nitro"}, {"yield"}});
    MemPool* pool = xmpoolc(0, 4096, 0);
    const int32_t a = 1, ab = 4, abc = 5, x = 6;
    Built b;
    Prepare(b, f, pool, {{{0, {1}}}}, true);
    b.L = zlevcon(&b.q);
    ASSERT_NE(b.L, nullptr);
    EXPECT_EQ(At(f, b.L, 0, x, 0), 0.0);
    EXPECT_DOUBLE_EQ(At(f, b.L, 0, a, 0), 1.0 / f.L.model.effects[a].levelCount);
    EXPECT_DOUBLE_EQ(At(f, b.L, 0, abc, 0), 1.0 / f.L.model.effects[abc].levelCount);
    // Naming Block and Block*Variety: Block*Variety*nitro takes Block*Variety's coefficients only.
    Built c;
    std::vector<double> cells(f.L.model.effects[ab].columnCount, 0.0);
    cells[0] = 1;
    std::vector<double> blocks(f.L.model.effects[a].columnCount, 0.0);
    blocks[0] = 1;
    Prepare(c, f, pool, {{{a, blocks}, {ab, cells}}}, true);
    c.L = zlevcon(&c.q);
    ASSERT_NE(c.L, nullptr);
    double sum = 0;
    for (int32_t k = 0; k < f.L.model.effects[abc].columnCount; k++) sum += At(f, c.L, 0, abc, k);
    EXPECT_NEAR(sum, 1.0, 1e-12);  // from a*b alone; a's 1 would add another 1
    xmpoold(pool);
  });
}

TEST(ContrastRows, ValueSetsAndTheirErrors) {
  qortest::runInStep([&] {
    Fit f;
    Warpbreaks(f);
    MemPool* pool = xmpoolc(0, 4096, 0);
    const int32_t cell = 3;
    struct Case {
      std::vector<double> numbers, weights;
      int32_t quiet;
      int32_t catalog, number;  // 0: success
      const char* variable;     // of 174/39
    } cases[] = {
        {{1, 2}, {1}, 0, 0, 0, ""},
        {{1, 2, 2, 3}, {1, -1}, 0, 0, 0, ""},
        {{2.5, 1}, {1}, 0, 174, 41, ""},
        {{0, 1}, {1}, 0, 174, 39, "wool"},
        {{1, 4}, {1}, 0, 174, 39, "tension"},
        {{1, 4}, {1}, 1, 0, -1, ""},  // quiet: the same failure, no message
        {{1}, {1}, 0, 174, 36, ""},
        {{1, 2, 3}, {1}, 0, 174, 37, ""},
    };
    for (const Case& k : cases) {
      qortest::clearLog();
      Built b;
      Prepare(b, f, pool, {{{cell, k.numbers}}}, false);
      std::vector<int32_t> setCounts = {(int32_t)k.weights.size()};
      std::vector<double> weights = k.weights;
      b.q.setWeights = weights.data();
      b.q.setCounts = setCounts.data();
      b.q.quiet = k.quiet;
      LMatrix* L = zlevcon(&b.q);
      EXPECT_EQ(b.ends[0], (int32_t)k.numbers.size());
      EXPECT_EQ(setCounts[0], (int32_t)k.weights.size());
      EXPECT_EQ(b.q.handle, nullptr);
      if (k.number == 0 || k.number == 37) {
        ASSERT_NE(L, nullptr);
        std::vector<double> want(f.p, 0.0);
        const int32_t first = f.L.model.effects[cell].firstColumn;
        want[first + Cell(f, cell, 0, 1)] += 1.0;
        if (k.weights.size() == 2) want[first + Cell(f, cell, 1, 2)] -= 1.0;
        EXPECT_EQ(std::vector<double>(L->values, L->values + f.p), want);
      } else {
        EXPECT_EQ(L, nullptr);
      }
      if (k.catalog) {
        const auto* m = qortest::findMessage(k.catalog, k.number);
        ASSERT_NE(m, nullptr) << k.number;
        if (k.number == 41) { EXPECT_EQ(m->args, (std::vector<std::string>{"2.5"})); }
        if (k.number == 39) { EXPECT_EQ(m->args.back(), k.variable); }
        if (k.number == 36) { EXPECT_EQ(m->args.back(), "3"); }
      } else if (k.quiet) {
        EXPECT_TRUE(qortest::logEntries().empty());
      }
    }
    // More numbers than columns without value sets: 172/236, row built.
    qortest::clearLog();
    Built b;
    Prepare(b, f, pool, {{{1, {1, -1, 5}}}}, false);
    ASSERT_NE(zlevcon(&b.q), nullptr);
    EXPECT_NE(qortest::findMessage(172, 236), nullptr);
    // A rejected value set after a positional entry: null, and both cumulative arrays come back as given.
    Built two;
    Prepare(two, f, pool, {{{1, {1, -1}}, {cell, {2.5, 1}}}}, false);
    std::vector<int32_t> counts = {0, 1};
    std::vector<double> one = {1};
    two.q.setWeights = one.data();
    two.q.setCounts = counts.data();
    two.q.quiet = 1;
    EXPECT_EQ(zlevcon(&two.q), nullptr);
    EXPECT_EQ(two.ends, (std::vector<int32_t>{2, 4}));
    EXPECT_EQ(counts, (std::vector<int32_t>{0, 1}));
    // An entry naming no effect: null and no message.
    qortest::clearLog();
    Built none;
    Prepare(none, f, pool, {{{-1, {1}}}}, false);
    EXPECT_EQ(zlevcon(&none.q), nullptr);
    EXPECT_TRUE(qortest::logEntries().empty());
    xmpoold(pool);
  });
}

TEST(Estimability, EmptyCellRowsAsTheReferenceMarksThem) {
  auto ref = hyptest::ReadReference("reference/hypotheses/estimability.csv");
  qortest::runInStep([&] {
    Fit f;
    Warpbreaks(f, "warpbreaks_emptycell.csv");
    ASSERT_EQ(f.p, 11);  // B:H has no level: the 11 columns of the reference design
    MemPool* pool = xmpoolc(0, 4096, 0);
    EstimabilityH H{nullptr, f.H.data()};
    const int32_t W = 0, T = 1;
    auto column = [&](const std::string& name) -> int32_t {
      // woolA, tensionH, woolA:tensionL
      const LevelizeModel& m = f.L.model;
      if (name == "Intercept") return 0;
      auto colon = name.find(':');
      if (colon == std::string::npos) {
        if (name.rfind("wool", 0) == 0) return m.effects[1].firstColumn + f.LevelOf(W, name.substr(4));
        return m.effects[2].firstColumn + f.LevelOf(T, name.substr(7));
      }
      const int32_t c = Cell(f, 3, f.LevelOf(W, name.substr(4, colon - 4)), f.LevelOf(T, name.substr(colon + 8)));
      return c < 0 ? -1 : m.effects[3].firstColumn + c;
    };
    int checked = 0;
    for (const auto& r : ref) {
      std::vector<double> row(f.p, 0.0);
      if (r.at("kind") == "L") {
        std::stringstream ss(r.at("coefficients"));
        for (std::string item; std::getline(ss, item, ';');) {
          const auto eq = item.find('=');
          const int32_t c = column(item.substr(0, eq));
          ASSERT_GE(c, 0) << item;
          row[c] = std::stod(item.substr(eq + 1));
        }
      } else {
        // The LS-means row: the intercept and the level with the fill of the containing effects.
        const std::string effect = r.at("effect"), level = r.at("name");
        Built b;
        const int32_t e = effect == "wool" ? 1 : effect == "tension" ? 2 : 3;
        std::vector<double> coefs(f.L.model.effects[e].columnCount, 0.0);
        if (e < 3) {
          coefs[f.LevelOf(e - 1, level)] = 1;
        } else {
          const int32_t c = Cell(f, 3, f.LevelOf(W, level.substr(0, 1)), f.LevelOf(T, level.substr(2)));
          if (c < 0) continue;  // the empty cell has no column to name
          coefs[c] = 1;
        }
        std::vector<Entry> entries = {{0, {1}}, {e, coefs}};
        if (e == 3) {
          // A cell's LS-mean names its main effects too: the fill only goes upwards.
          std::vector<double> w(2, 0.0), t(3, 0.0);
          w[f.LevelOf(W, level.substr(0, 1))] = 1;
          t[f.LevelOf(T, level.substr(2))] = 1;
          entries.push_back({1, w});
          entries.push_back({2, t});
        }
        Prepare(b, f, pool, {entries}, true);
        LMatrix* L = zlevcon(&b.q);
        ASSERT_NE(L, nullptr);
        row.assign(L->values, L->values + f.p);
      }
      LMatrix one{&f.L.model, 1, row.data()};
      int32_t flag = -1;
      EXPECT_EQ(zlevcke(&one, &H, &flag, 1e-4), flag);
      EXPECT_EQ(flag == 0, r.at("estimable") == "1") << r.at("kind") << " " << r.at("effect") << " " << r.at("name");
      if (flag == 0 && !r.at("estimate").empty()) {
        const double est = f.Estimates(row.data(), 1)[0], se = std::sqrt(f.Covariance(row.data(), 1)[0] * f.s2);
        EXPECT_NEAR(est, std::stod(r.at("estimate")), 1e-9 * std::fabs(est)) << r.at("name");
        EXPECT_NEAR(se, std::stod(r.at("se")), 1e-9 * se) << r.at("name");
      }
      checked++;
    }
    EXPECT_GE(checked, 15);
    xmpoold(pool);
  });
}

TEST(Estimability, EdgeCases) {
  qortest::runInStep([&] {
    LevelizeModel m{};
    m.columnCount = 2;
    const double H[4] = {1, 0.5, 0, 0};  // column 1 aliased to column 0 at half
    EstimabilityH h{nullptr, H};
    double rows[] = {0, 0, 1, 0.5, qorMissing(), 0, 0, 1};
    LMatrix L{&m, 4, rows};
    int32_t flags[4];
    EXPECT_EQ(zlevcke(&L, &h, flags, 1e-4), 2);
    EXPECT_EQ(std::vector<int32_t>(flags, flags + 4), (std::vector<int32_t>{0, 0, 1, 1}));
    EXPECT_EQ(zlevcke(&L, nullptr, flags, 1e-4), 4);
    // |d| exactly at the limit passes: row (0, 1) has d_1 = 1 against limit 1 x tolerance 1.
    LMatrix one{&m, 1, rows + 6};
    EXPECT_EQ(zlevcke(&one, &h, flags, 1.0), 0);
    LevelizeModel empty{};
    LMatrix none{&empty, 3, nullptr};
    EXPECT_EQ(zlevcke(&none, &h, flags, 1e-4), 0);
  });
}

}  // namespace
