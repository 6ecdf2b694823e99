// The covariance blocks of a BY group: the parameters RandSet creates for
// RANDOM records built as the statement parser leaves them, with their names,
// counts, positions and flags; the LDATA= matrices of LIN(q); the structures
// that are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_cov_blocks.h"
#include "state/tvl_data_records.h"
#include "qor/dataset.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace {

struct Effect {
  std::string name;
  int32_t levels;
};

struct Statement {
  int16_t side;
  int32_t code;
  int32_t order;
  std::vector<Effect> effects;
  int32_t subject = -1;  // index into the subject effects
  int32_t group = -1;
  int32_t faVariant = 0;
  int16_t carriesScale = 0;
};

// Records as the parser leaves them, the subject and group models, and the
// state RandSet reads.
struct Blocks {
  std::unique_ptr<TvlProcState> s = std::make_unique<TvlProcState>();
  std::deque<LevelizeEffect> effects;
  std::deque<std::string> names;
  std::vector<LevelizeEffect> subjectFx, groupFx;
  LevelizeModel subjects{}, groups{};
  std::vector<TvlRandomEffect> records;
  int64_t stepCode = 0;

  LevelizeEffect make(const Effect& e) {
    names.push_back(e.name);
    LevelizeEffect fx{};
    fx.name = &names.back()[0];
    fx.levelCount = e.levels;
    return fx;
  }
  void subject(const Effect& e) { subjectFx.push_back(make(e)); }
  void group(const Effect& e) { groupFx.push_back(make(e)); }
  void add(const Statement& st) {
    const size_t t = st.effects.size();
    for (size_t k = 0; k < t; k++) {
      effects.push_back(make(st.effects[k]));
      TvlRandomEffect r{};
      r.effect = &effects.back();
      r.side = st.side;
      r.structure = st.code;
      r.order = st.order;
      r.effectCount = (int32_t)t;
      r.subjectIndex = st.subject;
      r.groupIndex = st.group;
      r.faVariant = st.faVariant;
      r.carriesScale = st.carriesScale;
      r.firstOfStatement = k == 0;
      r.lastOfStatement = k + 1 == t;
      r.implicitResidual = st.effects[k].name.rfind("Residual", 0) == 0;
      records.push_back(r);
    }
  }
  // Runs RandSet in a step; its result.
  int32_t run(const std::function<void(TvlProcState*)>& after = nullptr) {
    int32_t rc = -1;
    records.reserve(records.size() + 1);
    records.push_back(TvlRandomEffect{});  // room for the residual's record
    subjects.effects = subjectFx.data();
    subjects.effectCount = (int32_t)subjectFx.size();
    groups.effects = groupFx.data();
    groups.effectCount = (int32_t)groupFx.size();
    qortest::clearLog();
    stepCode = qortest::runInStep([&] {
      const uint32_t options[4] = {1, 0, 0, 0};
      s->workPool = hkPoolCreate(Exported_HKHandle, options, 0, "blocks test");
      s->subjectModel = subjectFx.empty() ? nullptr : &subjects;
      s->groupModel = groupFx.empty() ? nullptr : &groups;
      s->randomRecords = records.data();
      s->randomRecordCount = (int32_t)records.size() - 1;
      for (const TvlRandomEffect& r : records)
        if (r.side == 1 && r.firstOfStatement) s->rSideStatementCount++;
      if (s->nObsUsed == 0) s->nObsUsed = 6;
      rc = RandSet(s.get());
      if (after) after(s.get());
      s->workPool->ops->destroy(s->workPool);
      s->workPool = nullptr;
    });
    // A step that ended inside the set-up leaves the pool.
    if (s->workPool) s->workPool->ops->destroy(s->workPool);
    s->workPool = nullptr;
    return rc;
  }
};

std::string trimmed(const char* t) {
  std::string x = t ? t : "<null>";
  while (!x.empty() && x.back() == ' ') x.pop_back();
  return x;
}

std::vector<std::string> namesOf(const TvlProcState* s) {
  std::vector<std::string> out;
  for (const TvlCovParm* p = s->covParmList; p; p = p->next) out.push_back(trimmed(p->name));
  return out;
}

// The names, counts and blocks of single statements.
TEST(TarnvelCovBlocks, NamesAndCountsOfOneStatement) {
  struct Case {
    const char* what;
    Statement st;
    std::vector<std::string> names;
    int16_t partial;
  } cases[] = {
      {"two effects under VC", {0, TVL_COV_VC, 1, {{"a", 3}, {"b", 2}}}, {"a", "b"}, 0},
      {"two effects under UN",
       {0, TVL_COV_UN, TVL_FULL_ORDER, {{"x", 1}, {"t", 2}}},
       {"UN(1,1)", "UN(2,1)", "UN(2,2)", "UN(3,1)", "UN(3,2)", "UN(3,3)"},
       0},
      {"UN(2) on 4",
       {0, TVL_COV_UN, 2, {{"a", 4}}},
       {"UN(1,1)", "UN(2,1)", "UN(2,2)", "UN(3,1)", "UN(3,2)", "UN(3,3)", "UN(4,1)", "UN(4,2)", "UN(4,3)",
        "UN(4,4)"},
       1},
      {"FA(2) on 4",
       {0, TVL_COV_FA, 2, {{"a", 4}}, -1, -1, TVL_FULL_ORDER},
       {"FA(1)", "FA(2)", "FA(3)", "FA(4)", "FA(1,1)", "FA(2,1)", "FA(2,2)", "FA(3,1)", "FA(3,2)", "FA(4,1)",
        "FA(4,2)"},
       0},
      {"FA1(2) on 4",
       {0, TVL_COV_FA, 2, {{"a", 4}}, -1, -1, 1},
       {"FA(1)", "FA(1,1)", "FA(2,1)", "FA(2,2)", "FA(3,1)", "FA(3,2)", "FA(4,1)", "FA(4,2)"},
       0},
      {"FA0(2) on 4",
       {0, TVL_COV_FA, 2, {{"a", 4}}, -1, -1, 0},
       {"FA(1,1)", "FA(2,1)", "FA(2,2)", "FA(3,1)", "FA(3,2)", "FA(4,1)", "FA(4,2)"},
       0},
      {"TOEP(3) with a variance", {0, TVL_COV_TOEP, 3, {{"a", 4}}}, {"Variance", "TOEP(2)", "TOEP(3)"}, 0},
      {"UNR on 3",
       {0, TVL_COV_UNR, TVL_FULL_ORDER, {{"a", 3}}},
       {"Var(1)", "Var(2)", "Var(3)", "Corr(2,1)", "Corr(3,1)", "Corr(3,2)"},
       0},
  };
  for (const Case& c : cases) {
    Blocks b;
    b.add(c.st);
    EXPECT_EQ(b.run([&](TvlProcState* s) {
      EXPECT_EQ(namesOf(s), c.names) << c.what;
      EXPECT_EQ(s->covParmCount, (int64_t)c.names.size()) << c.what;
      EXPECT_EQ(s->gSideParmCount, (int64_t)c.names.size()) << c.what;
      EXPECT_EQ(s->partialUnstructured, c.partial) << c.what;
      int32_t ordinal = 0;
      for (const TvlCovParm* p = s->covParmList; p; p = p->next) EXPECT_EQ(p->ordinal, ordinal++) << c.what;
    }), 0) << c.what;
  }
}

// VC gives every effect its own record; the other structures point every
// parameter at the statement's last record, which carries the block.
TEST(TarnvelCovBlocks, BlockRecordsAndDimensions) {
  for (int32_t code : {TVL_COV_VC, TVL_COV_UN}) {
    Blocks b;
    b.add({0, code, TVL_FULL_ORDER, {{"a", 3}, {"b", 2}}});
    b.run([&](TvlProcState* s) {
      TvlRandomEffect* first = &s->randomRecords[0];
      TvlRandomEffect* last = &s->randomRecords[1];
      EXPECT_EQ(last->dim, 5);
      EXPECT_EQ(last->zColsTotal, 5);
      EXPECT_EQ(s->subjectRandomColumns, 5);
      EXPECT_EQ(first->colOffsets, last->colOffsets);
      EXPECT_EQ(last->colOffsets[0], 3);
      EXPECT_EQ(last->colOffsets[1], 5);
      int32_t j = 0;
      for (const TvlCovParm* p = s->covParmList; p; p = p->next, j++)
        EXPECT_EQ(p->block, code == TVL_COV_VC ? &s->randomRecords[j] : last) << code << " " << j;
      EXPECT_EQ(last->parmCount, code == TVL_COV_VC ? 2 : 15);
    });
  }
}

// GROUP= with three levels: the parameters of level g follow each other.
TEST(TarnvelCovBlocks, GroupLevelsMultiplyTheParameters) {
  Blocks b;
  b.group({"g", 3});
  b.subject({"id", 4});
  b.add({0, TVL_COV_VC, 1, {{"Intercept", 1}}});
  b.add({0, TVL_COV_CS, 1, {{"t", 2}}, 0, 0});
  b.run([&](TvlProcState* s) {
    const TvlRandomEffect* cs = &s->randomRecords[1];
    EXPECT_EQ(cs->groupLevels, 3);
    EXPECT_EQ(cs->parmCount, 6);
    EXPECT_EQ(cs->firstParm, 1);
    EXPECT_EQ(s->covParmCount, 7);
    EXPECT_EQ(namesOf(s),
              (std::vector<std::string>{"Intercept", "Variance", "CS", "Variance", "CS", "Variance", "CS"}));
    const TvlCovParm* p = s->covParmList->next;
    for (int32_t g = 0; g < 3; g++)
      for (int32_t j = 0; j < 2; j++, p = p->next) {
        EXPECT_EQ(p->groupLevel, g);
        EXPECT_EQ(p->indexInBlock, j);
        EXPECT_EQ(p->ordinal, cs->firstParm + g * 2 + j);
        EXPECT_NE(p->groupEffect, nullptr);
        EXPECT_NE(p->subjectEffect, nullptr);
      }
    // Z: d x subjects x group levels without processing by subject.
    EXPECT_EQ(cs->zCols, 2 * 4 * 3);
  });
}

// R-side blocks: TOEP without a variance ends with "Residual"; a profiled
// residual VC statement without SUBJECT= moves to the end of the list.
TEST(TarnvelCovBlocks, ResidualParameters) {
  {
    Blocks b;
    b.subject({"id", 3});
    b.add({1, TVL_COV_TOEP, 3, {{"time", 4}}, 0});
    b.s->scaleHandling = 2;
    b.s->scaleInR = 1;
    b.run([&](TvlProcState* s) {
      EXPECT_EQ(namesOf(s), (std::vector<std::string>{"TOEP(2)", "TOEP(3)", "Residual"}));
      EXPECT_EQ(s->rSideParms, 2);
      EXPECT_EQ(s->residualMode, 1);
    });
  }
  {
    // VC with SUBJECT= has no parameter of its own (436); the residual is
    // named after the structure.
    Blocks b;
    b.subject({"id", 3});
    b.add({1, TVL_COV_VC, 1, {{"Residual (VC)", 1}}, 0});
    b.s->scaleHandling = 1;
    b.s->scaleInR = 1;
    b.run([&](TvlProcState* s) {
      EXPECT_NE(qortest::findMessage(839, 436), nullptr);
      EXPECT_EQ(namesOf(s), (std::vector<std::string>{"Residual (VC)"}));
    });
  }
  {
    // The implicit residual record of a statement without effects, with
    // GROUP=: one variance per group level.
    Blocks b;
    b.subject({"id", 3});
    b.group({"sex", 2});
    b.add({1, TVL_COV_VC, 1, {{"Residual (VC)", 1}}, 0, 0});
    b.records.back().effectCount = 0;
    b.s->scaleHandling = 1;
    b.s->scaleInR = 1;
    b.run([&](TvlProcState* s) {
      EXPECT_EQ(namesOf(s), (std::vector<std::string>{"Residual (VC)", "Residual (VC)", "Residual"}));
      EXPECT_EQ(s->rSideParms, 2);
    });
  }
  {
    Blocks b;
    b.subject({"id", 3});
    b.add({0, TVL_COV_VC, 1, {{"Intercept", 1}}, 0});
    b.add({1, TVL_COV_VC, 1, {{"Residual (VC)", 1}}});
    b.add({1, TVL_COV_AR, 1, {{"time", 4}}, 0});
    b.s->scaleHandling = 2;
    b.s->residualSuppressed = 1;
    b.run([&](TvlProcState* s) {
      EXPECT_EQ(namesOf(s), (std::vector<std::string>{"Intercept", "AR(1)", "Residual (VC)"}));
      int32_t ordinal = 0;
      for (const TvlCovParm* p = s->covParmList; p; p = p->next) EXPECT_EQ(p->ordinal, ordinal++);
      const TvlCovParm* last = s->covParmList->next->next;
      EXPECT_TRUE(last->profiledScale);
      EXPECT_EQ(last->scaleKind, 1);
      EXPECT_EQ(s->covParmCount, 2);
      EXPECT_EQ(s->profiledParmCount, 1);
      EXPECT_EQ(s->rSideParms, 1);
    });
  }
}

// A smoother's variance is named Var[label] from the statement's effects.
TEST(TarnvelCovBlocks, SmootherVarianceName) {
  Blocks b;
  b.add({0, TVL_COV_RSMOOTH, 1, {{"x", 1}}});
  b.records.back().smootherCols = 7;
  b.run([&](TvlProcState* s) {
    EXPECT_EQ(namesOf(s), (std::vector<std::string>{"Var[RSmooth(x)]"}));
    EXPECT_EQ(s->randomRecords[0].dim, 7);
  });
}

// Structures without an element formula end the BY group with message 840
// naming the TYPE= and result 1.
TEST(TarnvelCovBlocks, StructuresWithoutAFormulaAreRefused) {
  struct Case {
    int32_t code, order;
    const char* keyword;
  } cases[] = {
      {TVL_COV_ARMAH, 1, "ARMAH(1,1)"}, {TVL_COV_SP, TVL_SP_LINPOW, "SP(LINPOW)"}, {TVL_COV_GANTE, 1, "GANTE"}};
  for (const Case& c : cases) {
    Blocks b;
    b.subject({"id", 3});
    b.add({0, c.code, c.order, {{"time", 3}}, 0});
    EXPECT_EQ(b.run(), 1) << c.keyword;
    const auto* m = qortest::findMessage(839, kTvlRefusedStructureMessage);
    ASSERT_NE(m, nullptr) << c.keyword;
    ASSERT_EQ(m->args.size(), 1u);
    EXPECT_EQ(m->args[0], c.keyword);
    EXPECT_NE(m->text.find(std::string("TYPE=") + c.keyword), std::string::npos) << m->text;
    EXPECT_GE(b.s->returnCode, 1008) << c.keyword;
  }
}

}  // namespace

namespace {

// The set-up's other messages: 39 for an anisotropic spatial structure
// without two coordinates, 799 for an observation-order R-side structure
// when observations were excluded, 128 (the step ends with 3000) for
// distributions by observation without a variance grouped by the
// distribution variable.
TEST(TarnvelCovBlocks, MessagesOfTheSetUp) {
  {
    Blocks b;
    Statement st{0, TVL_COV_SP, TVL_SP_EXPGA, {{"x", 3}}};
    b.add(st);
    b.records.back().coordinateCount = 1;
    EXPECT_EQ(b.run(), 1);
    EXPECT_NE(qortest::findMessage(839, 39), nullptr);
    EXPECT_GE(b.s->returnCode, 1008);
  }
  {
    Blocks b;
    b.subject({"id", 3});
    b.add({1, TVL_COV_AR, 1, {{"Residual (AR)", 1}}, 0});
    TvlExclusionCounts excluded{};
    excluded.count[2] = 4;
    b.s->exclusionCounts = &excluded;
    EXPECT_EQ(b.run(), 0);
    EXPECT_NE(qortest::findMessage(839, 799), nullptr);
    b.s->exclusionCounts = nullptr;
  }
  {
    Blocks b;
    b.add({1, TVL_COV_VC, 1, {{"Residual (VC)", 1}}});
    b.s->distCode = 15;
    b.s->scaleInR = 2;
    b.s->covKind = 2;
    b.run();
    const int64_t code = b.stepCode;
    EXPECT_EQ(code, 3000);
    EXPECT_NE(qortest::findMessage(839, 128), nullptr);
  }
}

}  // namespace

namespace {

// GROUP= of the response variable alone: the parameters of the response's
// reference level are inactive, or the level is dropped when the options
// say so.
TEST(TarnvelCovBlocks, GroupOfTheResponseLeavesOutItsReferenceLevel) {
  for (int16_t drop : {0, 1}) {
    Blocks b;
    LevelizeClassVar response{};
    response.levelCount = 3;
    response.refLevel = 1;
    LevelizeModel model{};
    model.classVars = &response;
    model.classCount = 1;
    int32_t classIndex = 0;
    b.group({"y", 0});
    b.groupFx.back().classCount = 1;
    b.groupFx.back().classVars = &classIndex;
    b.groupFx.back().model = &model;
    TvlResponseDesc desc{};
    desc.classVar = &response;
    b.s->response = &desc;
    b.s->dropReferenceGroup = drop;
    b.add({0, TVL_COV_VC, 1, {{"Intercept", 1}}, -1, 0});
    b.run([&](TvlProcState* s) {
      std::vector<int16_t> active;
      for (const TvlCovParm* p = s->covParmList; p; p = p->next) active.push_back(p->active);
      const std::vector<int16_t> want = drop ? std::vector<int16_t>{1, 1} : std::vector<int16_t>{1, 0, 1};
      EXPECT_EQ(active, want) << drop;
    });
  }
}

}  // namespace

namespace {

// Processed by subject: a G-side block of the processing subject has d
// columns per group level; one of another SUBJECT= effect has as many
// sub-blocks as that effect has occupied levels in one subject at most.
TEST(TarnvelCovBlocks, BlocksOfDataProcessedBySubject) {
  Blocks b;
  b.subject({"id", 2});
  b.subject({"plot", 3});
  b.add({0, TVL_COV_UN, TVL_FULL_ORDER, {{"Intercept", 1}, {"t", 2}}, 0});
  b.add({0, TVL_COV_VC, 1, {{"Intercept", 1}}, 1});
  // Observations of subject 0 at plot levels 2, 0, 1; of subject 1 at 0, 3, 0.
  std::vector<int32_t> counts = {2, 0, 1, 0, 3, 0};
  TvlSubjectInfo info{};
  info.processingIndex = 0;
  info.levelCounts = counts.data();
  info.levelCountWidth = 3;
  b.s->subjectInfo = &info;
  b.s->subjectCount = 2;
  b.s->maxSubjectSize = 3;
  b.run([&](TvlProcState* s) {
    const TvlRandomEffect* un = &s->randomRecords[1];
    const TvlRandomEffect* vc = &s->randomRecords[2];
    EXPECT_EQ(un->zColsTotal, 3);
    EXPECT_EQ(un->subLevels, 1);
    EXPECT_EQ(vc->subLevels, 2);
    EXPECT_EQ(vc->zCols, 2);
    EXPECT_EQ(vc->firstZCol, 2 * 3);  // the UN block's columns over both subjects
    EXPECT_EQ(s->subjectRandomColumns, 3 + 2);
    int32_t most = 0;
    EXPECT_EQ(FindMaxSubLevel(s, vc, &most), 2);
    EXPECT_EQ(most, 3);
    EXPECT_EQ(FindMaxSubLevel(s, un, &most), 1);
    EXPECT_EQ(most, 3);
  });
  b.s->subjectInfo = nullptr;
}

}  // namespace
