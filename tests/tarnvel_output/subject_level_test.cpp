// The lookup of a nested subject level (tvlfssl) on a small subject model:
// A with levels 0 and 1, B(A) with levels (A0,B0) (A0,B1) (A1,B0), and C, a
// subject effect of its own variable that shares none with A.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "state/tvl_subject_index.h"
#include "output/tvl_output_tables.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "state/tvl_state.h"

namespace tarnvel_output_subject_level_test {

namespace {

struct SubjectModel {
  std::unique_ptr<TvlProcState> owned{new TvlProcState()};
  TvlProcState* s = owned.get();
  LevelizeModel model{};
  LevelizeEffect effects[3]{};
  TvlSubjectIndex index{};
  std::vector<int32_t> map;
  int32_t varsA[1] = {0}, varsB[2] = {0, 1}, varsC[1] = {2};
  int32_t levelsA[2] = {0, 1};
  int32_t levelsB[6] = {0, 0, 0, 1, 1, 0};
  int32_t levelsC[2] = {0, 1};
  // chain: the subject-model effect numbers, outermost first.
  explicit SubjectModel(std::vector<int32_t> chain) : map(std::move(chain)) {
    auto set = [](LevelizeEffect& e, int32_t* vars, int32_t n, int32_t* table, int32_t levels) {
      e.classVars = vars;
      e.classCount = n;
      e.levelTable = table;
      e.levelCount = levels;
    };
    set(effects[0], varsA, 1, levelsA, 2);
    set(effects[1], varsB, 2, levelsB, 3);
    set(effects[2], varsC, 1, levelsC, 2);
    model.effects = effects;
    model.effectCount = 3;
    map.resize(6, -1);
    index.effectMap = map.data();
    index.primary = 0;
    s->subjectModel = &model;
    s->subjectIndex = &index;
  }
};

}  // namespace

TEST(TvlSubjectLevel, FindsTheOrdinalCompatibleLevelOfANestedSubject) {
  struct Case {
    const char* what;
    int32_t effect, subjectLevel, ordinal, want;
  } cases[] = {
      {"the outermost effect gives the subject level", 0, 1, 5, 1},
      {"first B level within A0", 1, 0, 0, 0},
      {"second B level within A0", 1, 0, 1, 1},
      {"the only B level within A1", 1, 1, 0, 2},
      {"an ordinal beyond the compatible levels", 1, 1, 1, -1},
      {"an ordinal beyond the compatible levels of A0", 1, 0, 2, -1},
  };
  SubjectModel m({0, 1, 2});
  for (const Case& c : cases)
    EXPECT_EQ(tvlfssl(m.s, &m.effects[c.effect], c.effect, c.subjectLevel, c.ordinal), c.want) << c.what;
}

TEST(TvlSubjectLevel, AnEffectSharingNoVariableCountsEveryLevelOncePerEnclosingLevel) {
  // C nested in B: every C level is compatible with each B level of A0.
  SubjectModel m({0, 1, 2});
  EXPECT_EQ(tvlfssl(m.s, &m.effects[2], 2, 0, 0), 0);
  EXPECT_EQ(tvlfssl(m.s, &m.effects[2], 2, 0, 1), 1);
  EXPECT_EQ(tvlfssl(m.s, &m.effects[2], 2, 0, 2), 0);  // the second B level of A0
  EXPECT_EQ(tvlfssl(m.s, &m.effects[2], 2, 0, 3), 1);
  EXPECT_EQ(tvlfssl(m.s, &m.effects[2], 2, 0, 4), -1);
}

TEST(TvlSubjectLevel, WithoutAChainOrAsOneSubjectTheOrdinalIsTheLevel) {
  SubjectModel m({0, 1, 2});
  m.s->oneSubject = 1;
  EXPECT_EQ(tvlfssl(m.s, &m.effects[1], 1, 1, 7), 7);
  m.s->oneSubject = 0;
  m.index.effectMap = nullptr;
  EXPECT_EQ(tvlfssl(m.s, &m.effects[1], 1, 1, 7), 7);
}

}  // namespace tarnvel_output_subject_level_test
