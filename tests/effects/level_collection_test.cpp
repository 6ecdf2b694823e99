// Levels of CLASS variables against a direct computation: distinct formatted
// values with their frequencies, first appearances and smallest values, in
// the order of every ORDER code with and without DESCENDING; reference levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "effects/reader_adaptors.h"
#include "levelize_fixture.h"
#include "qor_test.h"

namespace {

using levtest::Levelization;
using levtest::Table;

std::string LoHi(double d) { return d != d ? "." : (d < 0.5 ? "lo" : "hi"); }

// Columns: n numeric without a format, g numeric formatted (lo/hi, so that two
// values share a text), c character with leading blanks, t numeric with tied
// frequencies, fr a frequency, x continuous.
Table Generated() {
  Table t;
  t.columns.resize(6);
  t.columns[0].name = "n";
  t.columns[1].name = "g";
  t.columns[1].format = &LoHi;
  t.columns[1].formatWidth = 4;
  t.columns[2].name = "c";
  t.columns[2].character = true;
  t.columns[2].length = 3;
  t.columns[3].name = "t";
  t.columns[4].name = "fr";
  t.columns[5].name = "x";
  const double M = qorMissing();
  const double n[] = {2, -1, 10, 2, 3.5, -1, 2, 2, M, 10, 2, -1, 3.5, 2, -1, 2, 100, 2, -1, 3.5};
  const double g[] = {0.7, 0.2, 0.1, 0.9, 0.3, 0.7, 0.2, 0.2, 0.6, 0.1, 0.2, 0.2, 0.4, 0.8, 0.2, 0.2, 0.3, 0.6, 0.1, 0.2};
  const char* c[] = {"a", " b", "a", "  c", "a", " b", "dd", "a", "a", " b", "a", "  c", "a", " b", "a", "a", "dd", "a", " b", "a"};
  const double tt[] = {1, 2, 5, 4, 1, 2, 5, 4, 1, 2, 9, 9, 9, 1, 2, 7, 7, 7, 7, 7};
  const double fr[] = {1, 1, 2.7, 1, 1, 0.5, 1, 1, 1, 3, 1, 1, M, 1, 1, 1, 1, 1, 1, 1};
  const double x[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, -20};
  t.rows = 20;
  for (int r = 0; r < 20; r++) {
    t.columns[0].numbers.push_back(n[r]);
    t.columns[1].numbers.push_back(g[r]);
    t.columns[2].texts.push_back(c[r]);
    t.columns[3].numbers.push_back(tt[r]);
    t.columns[4].numbers.push_back(fr[r]);
    t.columns[5].numbers.push_back(x[r]);
  }
  return t;
}

struct DirectLevel {
  std::string raw;   // the formatted text as fetched
  std::string text;  // left-justified, trailing blanks removed
  int64_t freq = 0;
  int64_t first = 0;
  double number = 0;
  std::string chars;  // unformatted character value, padded
};

std::string Trim(std::string s) {
  size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  s = s.substr(a);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Levels of column `name` over the rows the collection keeps (no CLASS value
// of the model missing), in formatted-text order of the tree.
std::vector<DirectLevel> Direct(const Table& t, const Levelization& L, int32_t j, bool withFreq) {
  std::map<std::string, DirectLevel> levels;
  const int32_t col = L.classColumns[j];
  const int32_t w = L.classVars[j].formatWidth;
  int64_t count = 0;
  for (int r = 0; r < t.rows; r++) {
    bool skip = false;
    for (int32_t c : L.classColumns) {
      const auto& cc = t.columns[c];
      if (cc.character ? Trim(cc.texts[r]).empty() : cc.numbers[r] != cc.numbers[r]) skip = true;
    }
    if (skip) continue;
    std::string raw = t.Formatted(col, r, w);
    raw.resize(w, ' ');
    int64_t f = 1;
    if (withFreq) {
      const double d = t.columns[4].numbers[r];
      f = (d != d || d < 1) ? 0 : (int64_t)d;
    }
    auto it = levels.find(raw);
    const auto& cc = t.columns[col];
    std::string chars = cc.character ? cc.texts[r] : "";
    chars.resize(cc.character ? cc.length : 0, ' ');
    if (it == levels.end()) {
      DirectLevel d;
      d.raw = raw;
      d.text = Trim(raw);
      d.freq = f;
      d.first = count++;
      if (cc.character) d.chars = chars;
      else d.number = cc.numbers[r];
      levels[raw] = d;
    } else {
      it->second.freq += f;
      if (cc.character) it->second.chars = std::min(it->second.chars, chars);
      else it->second.number = std::min(it->second.number, cc.numbers[r]);
    }
  }
  std::vector<DirectLevel> out;
  for (auto& kv : levels) out.push_back(kv.second);
  return out;
}

// The order of the ORDER table, as a comparison of the direct levels.
std::vector<std::string> Ordered(std::vector<DirectLevel> v, char order, bool desc, bool numeric, bool formatted) {
  if (order == 'M' && numeric && !formatted) order = 'I';
  if (order == 'M' && !desc) {
    std::vector<std::string> out;
    for (auto& d : v) out.push_back(d.text);
    return out;
  }
  auto value = [&](const DirectLevel& d) { return numeric ? std::to_string(d.number) : d.chars; };
  auto less = [&](const DirectLevel& a, const DirectLevel& b) {
    auto second = [&](const DirectLevel& x, const DirectLevel& y) {
      switch (order) {
        case 'X': return x.text < y.text;
        case 'Y': return x.first < y.first;
        default: return numeric ? x.number < y.number : x.chars < y.chars;
      }
    };
    (void)value;
    switch (order) {
      case 'M': return desc ? a.text > b.text : a.text < b.text;
      case 'F': return desc ? a.freq < b.freq : a.freq > b.freq;
      case 'D': return desc ? a.first > b.first : a.first < b.first;
      case 'I': return desc ? (numeric ? a.number > b.number : a.chars > b.chars)
                            : (numeric ? a.number < b.number : a.chars < b.chars);
      default:
        if (a.freq != b.freq) return desc ? a.freq < b.freq : a.freq > b.freq;
        return desc ? second(b, a) : second(a, b);
    }
  };
  std::stable_sort(v.begin(), v.end(), less);
  std::vector<std::string> out;
  for (auto& d : v) out.push_back(d.text);
  return out;
}

TEST(LevelCollection, FrequenciesFirstAppearancesAndSmallestValuesOfTheReader) {
  Table t = Generated();
  qortest::runInStep([&] {
    Levelization L;
    L.Build(t, {"n", "g", "c", "t"}, {"x"}, {}, {});
    L.UseFrequency("fr");
    L.model.freqVar = &L.freqVar;
    L.source.pool = xmpoolc(0, 1024, 0);
    LevelizeReader* r = zlevini(nullptr, &L.model);
    r->iterInit = LevGetInit;
    r->iterNext = LevGetNext;
    r->fetchValues = LevGetVals;
    r->context = &L.h;
    zlevadd(nullptr, r, &L.model);
    for (int32_t j = 0; j < 4; j++) {
      std::vector<DirectLevel> want = Direct(t, L, j, true);
      std::vector<LevelNode*> got;
      for (void* p = ztreord(r->levelTrees[j]); p; p = ztreord(r->levelTrees[j])) got.push_back(static_cast<LevelNode*>(p));
      ASSERT_EQ(got.size(), want.size()) << "variable " << j;
      ASSERT_EQ(r->levelCounts[j], (int32_t)want.size());
      const bool character = L.classVars[j].hostVar->type == QOR_VAR_CHARACTER;
      for (size_t k = 0; k < got.size(); k++) {
        EXPECT_EQ(std::string(got[k]->formattedText, L.classVars[j].formatWidth), want[k].raw);
        EXPECT_EQ(got[k]->frequency, want[k].freq) << want[k].raw;
        EXPECT_EQ(got[k]->firstAppearance, want[k].first) << want[k].raw;
        if (character) {
          EXPECT_EQ(std::string(got[k]->text, got[k]->length), want[k].chars);
        } else {
          EXPECT_EQ(got[k]->number, want[k].number) << want[k].raw;
        }
      }
    }
    // The range of x skips the row whose n is missing.
    EXPECT_EQ(r->minima[0], -20);
    EXPECT_EQ(r->maxima[0], 19);
    xmpoold(r->pool);
    xmpoold(L.source.pool);
  });
}

TEST(LevelCollection, EveryOrderCodeWithAndWithoutDescending) {
  Table t = Generated();
  for (char order : std::string("MFDIXYZ")) {
    for (int desc = 0; desc < 2; desc++) {
      qortest::runInStep([&] {
        Levelization L;
        L.Build(t, {"n", "g", "c", "t"}, {"x"}, {}, {});
        for (auto& v : L.classVars) {
          v.orderCode = order;
          v.descending = desc;
          v.optionsGiven = 1;  // keeps the reference level where the order puts it
        }
        L.source.pool = xmpoolc(0, 1024, 0);
        ASSERT_EQ(zlevrgi(&L.h), 0);
        for (int32_t j = 0; j < 4; j++) {
          // Frequency ties are only ordered under X, Y and Z: t has them, so F skips t.
          if (order == 'F' && j == 3) continue;
          const LevelizeClassVar& v = L.classVars[j];
          const bool numeric = v.hostVar->type == QOR_VAR_NUMERIC;
          const bool formatted = t.columns[L.classColumns[j]].format != nullptr;
          std::vector<std::string> want = Ordered(Direct(t, L, j, false), order, desc, numeric, formatted);
          EXPECT_EQ(L.Levels(j), want) << "order " << order << " descending " << desc << " variable " << j;
          // The smallest value travels with its level.
          if (j == 1) {
            for (int32_t k = 0; k < v.levelCount; k++) {
              EXPECT_EQ(L.Level(j, k) == "lo" ? 0.1 : 0.6, v.levelValues[k].number);
            }
          }
          // Lookup finds every level, also from a right-aligned text.
          for (int32_t k = 0; k < v.levelCount; k++) {
            std::string probe = levtest::RightAligned(L.Level(j, k), v.formatWidth);
            EXPECT_EQ(zlevlwh(const_cast<LevelizeClassVar*>(&v), &probe[0]), k);
          }
          std::string absent(v.formatWidth, 'Q');
          EXPECT_EQ(zlevlwh(const_cast<LevelizeClassVar*>(&v), &absent[0]), -1);
        }
        // ORDER=formatted sorted the numbers of n by value: the order changed.
        EXPECT_EQ(L.classVars[0].orderChanged, order == 'M' && desc == 0 ? 1 : 0);
        EXPECT_EQ(L.contVars[0].rangeKind, QOR_RANGE_VARYING);
        EXPECT_EQ(L.contVars[0].center, -0.5);
        EXPECT_EQ(L.contVars[0].halfRange, 19.5);
        xmpoold(L.source.pool);
      });
    }
  }
}

// "b" and " b" are two formatted values whose level texts, left-justified,
// are alike; many distinct values beside them.
TEST(LevelCollection, LookupOfTextsThatJustifyAlike) {
  Table t;
  t.columns.resize(2);
  t.columns[0].name = "c";
  t.columns[0].character = true;
  t.columns[0].length = 3;
  t.columns[1].name = "n";
  t.rows = 600;
  for (int r = 0; r < t.rows; r++) {
    t.columns[0].texts.push_back(r % 3 == 0 ? " b" : (r % 3 == 1 ? "b" : "a"));
    t.columns[1].numbers.push_back(r % 300 - 150.5);
  }
  qortest::runInStep([&] {
    Levelization L;
    L.Build(t, {"c", "n"}, {}, {}, {});
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    LevelizeClassVar& c = L.classVars[0];
    ASSERT_EQ(c.levelCount, 3);
    std::vector<std::string> levels = L.Levels(0);
    std::sort(levels.begin(), levels.end());
    EXPECT_EQ(levels, (std::vector<std::string>{"a", "b", "b"}));
    for (const char* probe : {"b  ", " b ", "  b"}) {
      std::string text(probe);
      const int32_t k = zlevlwh(&c, &text[0]);
      ASSERT_GE(k, 0) << probe;
      EXPECT_EQ(L.Level(0, k), "b") << probe;
    }
    std::string a = "  a";
    const int32_t ka = zlevlwh(&c, &a[0]);
    ASSERT_GE(ka, 0);
    EXPECT_EQ(L.Level(0, ka), "a");
    std::string absent = " c ";
    EXPECT_EQ(zlevlwh(&c, &absent[0]), -1);
    // The 300 numbers are all different: each is found from its own text.
    LevelizeClassVar& n = L.classVars[1];
    ASSERT_EQ(n.levelCount, 300);
    for (int32_t k = 0; k < n.levelCount; k++) {
      std::string probe = levtest::RightAligned(L.Level(1, k), n.formatWidth);
      ASSERT_EQ(zlevlwh(&n, &probe[0]), k);
    }
    xmpoold(L.source.pool);
  });
}

// The lookup remembers the texts it met as they came: a text met again, a
// text that is no level, more texts than it keeps, and a lookup from another
// thread all answer as the first lookup did and leave the text as it did.
TEST(LevelCollection, TextsMetAgainAnswerAsTheFirstTime) {
  Table t;
  t.columns.resize(1);
  t.columns[0].name = "n";
  t.rows = 300;
  for (int r = 0; r < t.rows; r++) t.columns[0].numbers.push_back(r - 150.5);
  qortest::runInStep([&] {
    Levelization L;
    L.Build(t, {"n"}, {}, {}, {});
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    LevelizeClassVar& n = L.classVars[0];
    ASSERT_EQ(n.levelCount, 300);
    const int32_t w = n.formatWidth;
    auto lookup = [&](const std::string& met, std::string* left) {
      std::string text = met;
      const int32_t k = zlevlwh(&n, &text[0]);
      *left = text;
      return k;
    };
    // Texts that are no level, beyond what the lookup keeps.
    for (int r = 0; r < 3000; r++) {
      std::string left;
      const std::string met = levtest::RightAligned(std::to_string(r) + "x", w);
      ASSERT_EQ(lookup(met, &left), -1) << met;
      EXPECT_EQ(left, std::to_string(r) + "x" + std::string(w - std::to_string(r).size() - 1, ' '));
    }
    for (int pass = 0; pass < 3; pass++)
      for (int32_t k = 0; k < n.levelCount; k++) {
        const std::string level = L.Level(0, k);
        std::string left;
        ASSERT_EQ(lookup(levtest::RightAligned(level, w), &left), k) << pass;
        EXPECT_EQ(left, level + std::string(w - level.size(), ' '));
        ASSERT_EQ(lookup(level + std::string(w - level.size(), ' '), &left), k) << pass;
      }
    std::string absent = levtest::RightAligned("7x", w), left;
    EXPECT_EQ(lookup(absent, &left), -1);
    EXPECT_EQ(lookup(absent, &left), -1);
    int32_t other = -3;
    std::string otherLeft;
    std::thread([&] { other = lookup(levtest::RightAligned(L.Level(0, 17), w), &otherLeft); }).join();
    EXPECT_EQ(other, 17);
    EXPECT_EQ(otherLeft, L.Level(0, 17) + std::string(w - L.Level(0, 17).size(), ' '));
    xmpoold(L.source.pool);
  });
}

TEST(LevelCollection, MissingValuesAsLevelsAndKeptObservations) {
  Table t = Generated();
  qortest::runInStep([&] {
    // n's missing value is a level of its own, ordered first by value.
    Levelization L;
    L.Build(t, {"n", "c"}, {}, {}, {});
    L.classVars[0].missingIsLevel = 1;
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    EXPECT_EQ(L.Levels(0), (std::vector<std::string>{".", "-1", "2", "3.5", "10", "100"}));
    EXPECT_EQ(L.Levels(1), (std::vector<std::string>{"c", "b", "a", "dd"}));  // tree order of the fetched texts
    xmpoold(L.source.pool);
  });
  qortest::runInStep([&] {
    // Kept observations: the row with n missing still gives c its level, n none.
    Table u = t;
    u.columns[2].texts[8] = "zz";  // only on the row where n is missing
    Levelization L;
    L.Build(u, {"n", "c"}, {}, {}, {{"n"}, {"c"}, {"n", "c"}});
    L.model.flags2 |= QOR_LEV2_KEEP_MISSING;
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    EXPECT_EQ(L.Levels(0), (std::vector<std::string>{"-1", "2", "3.5", "10", "100"}));
    EXPECT_EQ(L.Levels(1).back(), "zz");
    // The effect n*c has no level with zz; c has.
    EXPECT_EQ(L.effects[2].levelCount, 5);  // c has a level zz, n*c none
    int32_t cz = -1;
    for (int32_t k = 0; k < L.effects[2].levelCount; k++)
      if (L.effects[2].levelTable[k] == 4) cz = k;
    EXPECT_GE(cz, 0);
    for (int32_t k = 0; k < L.effects[3].levelCount; k++) EXPECT_NE(L.effects[3].levelTable[2 * k + 1], 4);
    xmpoold(L.source.pool);
  });
}

TEST(LevelCollection, ReferenceLevels) {
  Table t = Generated();
  struct Case {
    int32_t ref;
    const char* text;
    int32_t keepBlanks;
    bool fixed;
    int32_t wantResult;
    std::vector<std::string> levels;  // of c
    int32_t wantRef;
  } cases[] = {
      {-2, nullptr, 0, false, 0, {"c", "b", "a", "dd"}, 3},
      // REF=first under the default coding moves the first level last.
      {-1, nullptr, 0, false, 0, {"b", "a", "dd", "c"}, 0},
      {-1, nullptr, 0, true, 0, {"c", "b", "a", "dd"}, 0},
      // A value that matches only once left-justified.
      {-3, "  a", 0, true, 0, {"c", "b", "a", "dd"}, 2},
      {-3, "a", 0, true, 0, {"c", "b", "a", "dd"}, 2},
      {-3, " b", 1, true, 0, {"  c", " b", "a", "dd"}, 1},
      {-3, "b", 1, true, 2, {}, 0},
      {-3, "zz", 0, true, 2, {}, 0},
  };
  for (const Case& c : cases) {
    qortest::clearLog();
    qortest::runInStep([&] {
      Levelization L;
      L.Build(t, {"n", "c"}, {}, {}, {});
      if (c.fixed) L.model.flags |= QOR_LEV_FIXED_LEVELS;
      LevelizeClassVar& v = L.classVars[1];
      v.refLevel = c.ref;
      v.keepLeadingBlanks = c.keepBlanks;
      std::string text = c.text ? c.text : "";
      v.refText = c.text ? &text[0] : nullptr;
      L.source.pool = xmpoolc(0, 1024, 0);
      const int32_t result = zlevrgi(&L.h);
      EXPECT_EQ(result, c.wantResult) << (c.text ? c.text : "");
      if (result == 0) {
        EXPECT_EQ(L.Levels(1), c.levels) << (c.text ? c.text : "");
        EXPECT_EQ(v.refLevel, c.wantRef) << (c.text ? c.text : "");
      } else {
        EXPECT_NE(qortest::findMessage(172, 394), nullptr);
        EXPECT_EQ(L.model.status, 112);
      }
      xmpoold(L.source.pool);
    });
  }
}

}  // namespace

// BY groups: one handle levelizes group after group, reset between them as a
// procedure resets it, and each group gets the levels of its own rows only.
TEST(LevelCollection, EachByGroupGetsTheLevelsOfItsOwnRows) {
  const Table all = Generated();
  // Groups by blocks of rows, as a BY variable sorted in the data would give them.
  std::vector<Table> groups(3);
  for (int k = 0; k < 3; k++) {
    Table& g = groups[k];
    g.columns = all.columns;
    for (auto& c : g.columns) {
      c.numbers.clear();
      c.texts.clear();
    }
    for (int r = 0; r < all.rows; r++) {
      if (r * 3 / all.rows != k) continue;
      for (size_t c = 0; c < all.columns.size(); c++) {
        if (all.columns[c].character) g.columns[c].texts.push_back(all.columns[c].texts[r]);
        else g.columns[c].numbers.push_back(all.columns[c].numbers[r]);
      }
      g.rows++;
    }
  }
  for (char order : std::string("DI")) {
    qortest::runInStep([&] {
      Levelization L;
      L.Build(groups[0], {"n", "g", "c", "t"}, {"x"}, {}, {});
      for (auto& v : L.classVars) {
        v.orderCode = order;
        v.optionsGiven = 1;
      }
      L.source.pool = xmpoolc(0, 1024, 0);
      for (int k = 0; k < 3; k++) {
        L.table = &groups[k];
        ASSERT_EQ(zlevrgi(&L.h), 0) << "group " << k;
        for (int32_t j = 0; j < 4; j++) {
          const LevelizeClassVar& v = L.classVars[j];
          const bool numeric = v.hostVar->type == QOR_VAR_NUMERIC;
          const bool formatted = groups[k].columns[L.classColumns[j]].format != nullptr;
          std::vector<std::string> want = Ordered(Direct(groups[k], L, j, false), order, false, numeric, formatted);
          EXPECT_EQ(L.Levels(j), want) << "order " << order << " group " << k << " variable " << j;
        }
        zlevtrm(&L.h, ZLEV_RESET_LEVELS | ZLEV_RESET_WORK_ARRAYS);
      }
      xmpoold(L.source.pool);
    });
  }
}

namespace {

// Of each of the first `count` CLASS variables, its levels' numbers by text.
std::vector<std::map<std::string, int32_t>> LevelIndexes(Levelization& L, int32_t count) {
  std::vector<std::map<std::string, int32_t>> index((size_t)count);
  for (int32_t j = 0; j < count; j++) {
    const std::vector<std::string> levels = L.Levels(j);
    for (int32_t k = 0; k < (int32_t)levels.size(); k++) index[(size_t)j][levels[(size_t)k]] = k;
  }
  return index;
}

}  // namespace

// Effect levels are the distinct level combinations of the kept rows, in key
// order, both for an effect with few possible combinations and for one with
// more than a table of them would hold (p*q: 1100 x 1100). A row missing c
// gives its effects no level.
TEST(LevelCollection, EffectLevelsAreTheDistinctCombinationsOfFewAndOfManyCells) {
  Table t;
  t.columns.resize(3);
  t.columns[0].name = "p";
  t.columns[1].name = "q";
  t.columns[2].name = "c";
  t.columns[2].character = true;
  t.columns[2].length = 2;
  t.rows = 2400;
  const char* cs[] = {"u", "v", "w", ""};
  for (int r = 0; r < t.rows; r++) {
    t.columns[0].numbers.push_back(r % 1100);
    t.columns[1].numbers.push_back((r * 7 + r / 1100) % 1100);
    t.columns[2].texts.push_back(cs[r % 997 == 5 ? 3 : r % 3]);
  }
  qortest::runInStep([&] {
    Levelization L;
    L.Build(t, {"p", "q", "c"}, {}, {}, {{"p", "q"}, {"p", "c"}, {"c"}});
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    const std::vector<std::map<std::string, int32_t>> index = LevelIndexes(L, 3);
    ASSERT_EQ(index[0].size(), 1100u);
    ASSERT_EQ(index[1].size(), 1100u);
    ASSERT_EQ(index[2].size(), 3u);
    auto level = [&](int32_t j, int r) { return index[j].at(Trim(t.Formatted(j, r, L.classVars[j].formatWidth))); };
    const std::vector<std::pair<int32_t, int32_t>> terms = {{0, 1}, {0, 2}};
    for (size_t e = 0; e < terms.size(); e++) {
      std::set<std::pair<int32_t, int32_t>> want;
      for (int r = 0; r < t.rows; r++)
        if (!t.columns[2].texts[r].empty()) want.insert({level(terms[e].first, r), level(terms[e].second, r)});
      std::vector<std::pair<int32_t, int32_t>> got;
      const LevelizeEffect& eff = L.effects[e + 1];  // after the intercept
      ASSERT_EQ(eff.classCount, 2);
      for (int32_t k = 0; k < eff.levelCount; k++) got.push_back({eff.levelTable[2 * k], eff.levelTable[2 * k + 1]});
      const std::vector<std::pair<int32_t, int32_t>> direct(want.begin(), want.end());
      EXPECT_EQ(got, direct) << "effect " << e;
    }
    xmpoold(L.source.pool);
  });
}

namespace {

// A table of a, b (numeric CLASS), x (continuous) and y (the response) of n
// rows: a at r % na, b at (r / na) % nb, x and y at 1, then the rows `late`.
struct LateRow {
  double a, b, x, y;
};
Table EarlyAndLate(int rows, int na, int nb, const std::vector<LateRow>& late) {
  Table t;
  t.columns.resize(4);
  t.columns[0].name = "a";
  t.columns[1].name = "b";
  t.columns[2].name = "x";
  t.columns[3].name = "y";
  for (int r = 0; r < rows; r++) {
    t.columns[0].numbers.push_back(r % na);
    t.columns[1].numbers.push_back((r / na) % nb);
    t.columns[2].numbers.push_back(1);
    t.columns[3].numbers.push_back(1);
  }
  for (const LateRow& l : late) {
    t.columns[0].numbers.push_back(l.a);
    t.columns[1].numbers.push_back(l.b);
    t.columns[2].numbers.push_back(l.x);
    t.columns[3].numbers.push_back(l.y);
  }
  t.rows = rows + (int)late.size();
  return t;
}

}  // namespace

// The effect pass may end once every cell of every effect holds its key; a
// key that only the last rows bring (a new level of b, a new pair of a*b)
// must come out as a pass over every row gives it, and a level whose rows
// have no response (a level of a, but no key of the effect) keeps the pass
// to the last row; a value whose rows miss x is no level at all. The effect
// levels are the distinct combinations of the usable rows whichever way.
TEST(LevelCollection, EffectPassEndsOnlyWhenNoRowCanAddAKey) {
  const double M = qorMissing();
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> effects;
    std::vector<LateRow> late;
    bool readsEveryRow;  // the effect pass cannot end early
  };
  const std::vector<Case> cases = {
      {"every cell early", {{"a"}, {"b"}, {"a", "b"}}, {}, false},
      {"a new level of b last", {{"a"}, {"b"}}, {{0, 7, 1, 1}}, true},
      {"a new pair of a*b last", {{"a"}, {"b"}, {"a", "b"}}, {{1, 6, 1, 1}, {0, 6, 1, 1}}, true},
      {"a value only where x is missing", {{"a"}, {"b"}, {"x"}}, {{9, 0, M, 1}}, false},
      {"a level only where y is missing", {{"a"}, {"b"}}, {{9, 0, 1, M}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 6 levels of a and 7 of b below 400 rows; a*b's pairs of b = 6 come at the end only.
    Table t = EarlyAndLate(400, 6, 6, c.late);
    qortest::runInStep([&] {
      Levelization L;
      L.Build(t, {"a", "b"}, {"x"}, {"y"}, c.effects);
      L.source.pool = xmpoolc(0, 1024, 0);
      ASSERT_EQ(zlevrgi(&L.h), 0);
      const std::vector<std::map<std::string, int32_t>> index = LevelIndexes(L, 2);
      auto level = [&](int32_t j, int r) { return index[j].at(Trim(t.Formatted(j, r, L.classVars[j].formatWidth))); };
      for (size_t e = 0; e < c.effects.size(); e++) {
        const LevelizeEffect& eff = L.effects[e + 1];  // after the intercept
        if (eff.classCount == 0) continue;
        std::set<std::vector<int32_t>> want;
        for (int r = 0; r < t.rows; r++) {
          if (t.columns[2].numbers[r] != t.columns[2].numbers[r] || t.columns[3].numbers[r] != t.columns[3].numbers[r])
            continue;
          std::vector<int32_t> key;
          for (const std::string& name : c.effects[e]) key.push_back(level(name == "a" ? 0 : 1, r));
          want.insert(key);
        }
        std::vector<std::vector<int32_t>> got;
        for (int32_t k = 0; k < eff.levelCount; k++)
          got.emplace_back(eff.levelTable + k * eff.classCount, eff.levelTable + (k + 1) * eff.classCount);
        EXPECT_EQ(got, std::vector<std::vector<int32_t>>(want.begin(), want.end())) << "effect " << e;
      }
      // The collection reads every row; the effect pass every row or only the first ones.
      if (c.readsEveryRow) EXPECT_EQ(L.fetches, 2 * t.rows);
      else EXPECT_LT(L.fetches, t.rows + 50);
      xmpoold(L.source.pool);
    });
  }
}
