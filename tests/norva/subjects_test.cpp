// Subject and group helpers of the data pass over hand-made models: subject
// numbers of class and continuous SUBJECT= effects, removal of SUBJECT= and
// GROUP= effects from a column layout, the random-effect row without them,
// and the counts of columns that can be non-zero together.
#include <cmath>
#include <random>
#include <vector>

#include "qor/effects/levelize_model.h"
#include "qor/status.h"
#include "qor_test.h"
#include "subjects/nrv_subject_helpers.h"

namespace {

TEST(SubjectHelpers, MaxEltAndWhichSet) {
  const int32_t a[] = {3, -1, 7, 2};
  EXPECT_EQ(MaxElt(a, 0), 0);
  EXPECT_EQ(MaxElt(a, 4), 7);
  const int32_t neg[] = {-5, -2};
  EXPECT_EQ(MaxElt(neg, 2), -2);

  struct Case {
    std::vector<double> row;
    int expected;
  };
  const double nan = qorMissing();
  const Case cases[] = {
      {{}, -1},
      {{0, 0, 0}, -1},
      {{0, 0.5, 0}, -1},  // no exact 1.0: a REPEATED level missing from the row
      {{0, 1, 0}, 1},
      {{nan, 0.9999999999999999, 1, 1}, 2},
      {{0, 0, 0, 0, 0, 0, 1, 0, 1}, 6},  // beyond one vector of four
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WhichSet(c.row.data(), (int64_t)c.row.size()), c.expected);
    EXPECT_EQ(nrvWhichSetGeneric(c.row.data(), (int64_t)c.row.size()), c.expected);
    if (!c.row.empty()) {
      EXPECT_EQ(nrvWhichSetWide(c.row.data(), (int64_t)c.row.size()), c.expected);
    }
  }
  // Both builds agree on random rows of every length.
  std::mt19937 gen(7);
  for (int n = 1; n < 40; n++) {
    std::vector<double> row((size_t)n);
    for (double& x : row) x = (gen() % 5 == 0) ? 1.0 : 0.5 * (gen() % 3);
    EXPECT_EQ(nrvWhichSetGeneric(row.data(), n), nrvWhichSetWide(row.data(), n)) << n;
  }
}

// A model whose effects have the given column counts laid out one after the other.
struct Layout {
  std::vector<LevelizeEffect> effects;
  LevelizeModel model{};
  explicit Layout(std::vector<int> columns) {
    effects.resize(columns.size());
    int first = 0;
    for (size_t i = 0; i < columns.size(); i++) {
      effects[i] = LevelizeEffect{};
      effects[i].columnCount = columns[i];
      effects[i].firstColumn = first;
      first += columns[i];
    }
    model.effectCount = (int32_t)columns.size();
    model.effects = effects.data();
  }
};

TEST(SubjectHelpers, RemoveSGClosesTheLayout) {
  Layout l({1, 3, 2, 4, 2});
  int16_t idx[] = {1, 3};
  SubjectEffectList list{};
  list.count = 2;
  list.effectIndex = idx;
  RemoveSG(&l.model, &list);
  const int first[] = {0, -1, 1, -1, 3};
  const int cols[] = {1, -1, 2, -1, 2};
  for (int e = 0; e < 5; e++) {
    EXPECT_EQ(l.effects[(size_t)e].firstColumn, first[e]) << e;
    EXPECT_EQ(l.effects[(size_t)e].columnCount, cols[e]) << e;
  }
}

// Effect 0: a CLASS subject with 3 levels; effect 1: a continuous subject;
// effect 2: a continuous group.
struct SubjectModel {
  std::vector<LevelizeEffect> effects = std::vector<LevelizeEffect>(3);
  std::vector<LevelizeEffectValue> values = std::vector<LevelizeEffectValue>(3);
  LevelizeModel model{};
  LevelizeHandle h{};
  SubjectModel() {
    for (auto& e : effects) e = LevelizeEffect{};
    effects[0].levelCount = 3;
    effects[1].contCount = 1;
    effects[2].contCount = 1;
    model.effectCount = 3;
    model.effects = effects.data();
    model.effectValues = values.data();
    h.model = &model;
  }
};

TEST(SubjectHelpers, ParSGNumbersClassAndContinuousSubjects) {
  SubjectModel m;
  int16_t subjEffects[] = {0, 1}, groupEffects[] = {2};
  int32_t subjLevels[] = {3, 4};
  SubjectEffectList subjects{}, groups{};
  subjects.count = 2;
  subjects.effectIndex = subjEffects;
  subjects.levelCount = subjLevels;
  groups.count = 1;
  groups.effectIndex = groupEffects;
  // CLASS levels 1, 2, 1, 0, 0; continuous values 5, 5, 6, 6, 5 (the second 5
  // comes after another value: a new subject); group values 2, 2, 3, 3, 3.
  const int classLevel[] = {1, 2, 1, 0, 0};
  const double cont[] = {5, 5, 6, 6, 5}, group[] = {2, 2, 3, 3, 3};
  const int N = 5;
  std::vector<int32_t> index(2 * N, -9), gindex(N, -9), counters(7, 0), second(7, 0);
  double keys[2] = {0, 0}, gkeys[1] = {0};
  int32_t first = 1;
  std::vector<int> outer;
  for (int i = 0; i < N; i++) {
    m.values[0] = {1.0, classLevel[i]};
    m.values[1] = {cont[i], 0};
    m.values[2] = {group[i], 0};
    outer.push_back(ParSG(&m.h, &subjects, &groups, i, &first, index.data(), 1e-8, counters.data(), second.data(),
                          gindex.data(), keys, gkeys, 0, i == 3));
    EXPECT_EQ(first, 0);
  }
  EXPECT_EQ(outer, (std::vector<int>{1, 2, 1, 0, 0}));
  const int contIndex[] = {0, 0, 1, 1, 2};
  for (int i = 0; i < N; i++) {
    EXPECT_EQ(index[(size_t)(2 * i)], classLevel[i]);
    EXPECT_EQ(index[(size_t)(2 * i + 1)], contIndex[i]) << i;
  }
  EXPECT_EQ(gindex, (std::vector<int32_t>{0, 0, 1, 1, 1}));
  // Counters: the class block (3 levels) then the continuous block (4).
  EXPECT_EQ(counters, (std::vector<int32_t>{2, 2, 1, 2, 2, 1, 0}));
  // The second counters leave out observation 3 (class 0, continuous 1).
  EXPECT_EQ(second, (std::vector<int32_t>{1, 2, 1, 2, 1, 1, 0}));
  // A position outside the list answers -1.
  m.values[0] = {1.0, 2};
  EXPECT_EQ(ParSG(&m.h, &subjects, nullptr, 4, &first, index.data(), 1e-8, nullptr, nullptr, nullptr, keys,
                  nullptr, 5, 0),
            -1);
}

// The observation's values are already in place.
int32_t NoFetch(LevelizeHandle*, const char*, ...) { return 1; }

// An intercept, A (3 levels) and a subject effect S (4 levels) on two CLASS variables.
struct DesignModel {
  std::vector<LevelizeEffect> effects = std::vector<LevelizeEffect>(3);
  std::vector<LevelizeEffectValue> values = std::vector<LevelizeEffectValue>(3);
  std::vector<LevelizeClassVar> vars = std::vector<LevelizeClassVar>(2);
  int32_t aVars[1] = {0}, sVars[1] = {1};
  int32_t aTable[3] = {0, 1, 2}, sTable[4] = {0, 1, 2, 3};
  int32_t levels[2] = {1, 3};
  LevelizeModel model{};
  LevelizeHandle h{};
  DesignModel() {
    qortest::session();  // the row builder installs its callbacks through host services
    for (auto& e : effects) e = LevelizeEffect{};
    for (auto& v : vars) v = LevelizeClassVar{};
    vars[0].levelCount = 3;
    vars[1].levelCount = 4;
    effects[0].levelCount = 1;
    effects[0].columnCount = 1;
    auto classEffect = [&](LevelizeEffect& e, int32_t* var, int32_t* table, int n, int first) {
      e.classCount = 1;
      e.classVars = var;
      e.crossedCount = 1;
      e.crossed = var;
      e.levelCount = n;
      e.columnCount = n;
      e.firstColumn = first;
      e.levelTable = table;
      e.model = &model;
    };
    classEffect(effects[1], aVars, aTable, 3, 1);
    classEffect(effects[2], sVars, sTable, 4, 4);
    model.effectCount = 3;
    model.effects = effects.data();
    model.effectValues = values.data();
    model.classCount = 2;
    model.classVars = vars.data();
    model.columnCount = 8;
    h.model = &model;
    h.levels = levels;
    h.fetchValues = NoFetch;
  }
};

TEST(SubjectHelpers, ParEFWritesTheRowWithoutSubjectEffects) {
  DesignModel d;
  int16_t skip[] = {2};
  SubjectEffectList subjects{};
  subjects.count = 1;
  subjects.effectIndex = skip;
  double row[8];
  for (double& x : row) x = -7;
  EXPECT_EQ(ParEF(&d.h, &subjects, nullptr, row), 4);
  EXPECT_EQ(std::vector<double>(row, row + 4), (std::vector<double>{1, 0, 1, 0}));
  EXPECT_EQ(row[4], -7);
  // The refresh leaves the model's variable counts as they were.
  EXPECT_EQ(d.model.classCount, 2);
  // Without a skip list every effect is written.
  d.levels[1] = 2;
  EXPECT_EQ(ParEF(&d.h, nullptr, nullptr, row), 8);
  EXPECT_EQ(std::vector<double>(row, row + 8), (std::vector<double>{1, 0, 1, 0, 0, 0, 1, 0}));
}

TEST(SubjectHelpers, EFNonZeroCountsColumnsThatMeet) {
  DesignModel d;
  // A*S of a second model that shares the variable of A: within one column of
  // A only the 4 levels of S can be non-zero.
  std::vector<LevelizeEffect> other(1);
  other[0] = LevelizeEffect{};
  int32_t asVars[2] = {0, 1};
  other[0].classCount = 2;
  other[0].classVars = asVars;
  other[0].columnCount = 12;
  LevelizeModel om{};
  om.effectCount = 1;
  om.effects = other.data();
  om.classCount = 2;
  om.classVars = d.vars.data();
  LevelizeEffectValue ov[1] = {{1.0, 7}};
  om.effectValues = ov;
  int32_t level = -1;
  EXPECT_EQ(EFNonZero(&d.effects[1], &om, 0, nullptr, &level), 1 * 4);
  EXPECT_EQ(level, 0);
  // With the intercept (one column) every column of the effect can meet it,
  // and the handle gives the current level.
  EXPECT_EQ(EFNonZero(&d.effects[0], &om, 0, &d.h, &level), 12);
  EXPECT_EQ(level, 7);
  // A one-column effect: one slot.
  EXPECT_EQ(EFNonZero(&d.effects[1], &d.model, 0, nullptr, &level), 1);
  // S against A: no shared variable, all 3 levels of A.
  EXPECT_EQ(EFNonZero(&d.effects[2], &d.model, 1, nullptr, nullptr), 3);
}

}  // namespace
