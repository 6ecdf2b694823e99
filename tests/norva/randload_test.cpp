// Covariance-structure descriptors of parsed RANDOM and REPEATED statements
// over small hand-made models.
#include <string>
#include <vector>

#include "model/nrv_randload.h"
#include "norva_fixture.h"
#include "qor/effects/levelize_model.h"
#include "qor/services.h"
#include "qor_test.h"

namespace {

// A hand-built levelized model that stands in for the one a data pass would make. A test gives the
// level counts, load() passes the model to RandLoad, and the test then reads out and effectLists.
// The lists returned by groupList() and subjectList() point into this object's own arrays, so a
// Fixture must stay in place while they are used. Their counts are fixed at 3 group levels and 16
// subjects, whatever the level counts given for the effects.
struct Fixture {
  std::vector<LevelizeEffect> effects;
  LevelizeModel model{};
  SubjectEffectList groups{};
  SubjectEffectList subjects{};
  int16_t groupEffect[1] = {0}, groupStatement[1] = {0}, subjEffect[1] = {0}, subjStatement[1] = {0};
  int32_t groupLevels[1] = {3}, subjLevels[1] = {16}, blocks[1] = {1};
  std::vector<NrvCovStruct> out = std::vector<NrvCovStruct>(8);
  std::vector<std::vector<int32_t>> effectLists;  // copies: the arrays go with the work pool

  // Effects with these level counts (0 continuous: one level, continuous variables).
  explicit Fixture(std::vector<int> levels, std::vector<const char*> names = {}) {
    effects.resize(levels.size());
    for (size_t i = 0; i < levels.size(); i++) {
      effects[i] = LevelizeEffect{};
      effects[i].levelCount = levels[i] ? levels[i] : 1;
      effects[i].contCount = levels[i] ? 0 : 1;
      effects[i].name = i < names.size() ? const_cast<char*>(names[i]) : nullptr;
    }
    model.effectCount = (int32_t)levels.size();
    // The model borrows the vector's storage, so effects must not be resized after this.
    model.effects = effects.data();
  }
  // Fills the list in place and returns its address. The level count comes from groupLevels, so an
  // effect built with 2 levels still yields three groups.
  SubjectEffectList* groupList(int effect) {
    groupEffect[0] = (int16_t)effect;
    groups.count = 1;
    groups.statementCount = 1;
    groups.effectIndex = groupEffect;
    groups.statementIndex = groupStatement;
    groups.levelCount = groupLevels;
    groups.blocksPerStatement = blocks;
    return &groups;
  }
  // Same pattern for SUBJECT=, with one entry of 16 subjects that names the given effect.
  SubjectEffectList* subjectList(int effect) {
    subjEffect[0] = (int16_t)effect;
    subjects.count = 1;
    subjects.effectIndex = subjEffect;
    subjects.statementIndex = subjStatement;
    subjects.levelCount = subjLevels;
    return &subjects;
  }
};

// Parses the statements and loads the descriptors of one kind.
int64_t load(const std::string& statements, Fixture& f, const char* kind, bool withGroups, bool withSubjects,
             const std::function<void(NrvContext&)>& check = nullptr) {
  static const uint32_t options[4] = {1, 0, 0, 0};
  // The pool outlives the step: a rejected structure ends the step inside RandLoad.
  HKPool* pool = nullptr;
  // The leading semicolon ends the procedure statement without options, and the MODEL names a, b,
  // c and x. The caller's statements follow it.
  int64_t rc = nrvtest::readBack("; model y = a b c x; " + statements, [&](NrvContext& c) {
    // The pool is kept in the outer variable as well, because a rejected structure leaves the step
    // before the rest of this lambda runs.
    pool = c.workPool = hkPoolCreate(Exported_HKHandle, options, 0, nullptr);
    // Set to 1 beforehand so that a structure which clears it, as TYPE=UN does, can be told from
    // one that leaves it alone.
    c.gDiagonal = 1;
    c.noRandomVc = 1;
    c.groupPool = qorGcb()->sessionPool;
    c.byGroupNumber = 1;
    // SUBJECT= is taken from effect 1 and GROUP= from the last effect, so a test must place its
    // effects accordingly, as {1, 16} does for subject=b.
    RandLoad(&c, &f.model, kind, f.out.data(), withSubjects ? f.subjectList(1) : nullptr,
             withGroups ? f.groupList((int)f.effects.size() - 1) : nullptr);
    if (check) check(c);
    // Runs over the whole of out, so effectLists[i] belongs to out[i] and a descriptor without
    // effects gets an empty list. Lists are appended, so each call needs a fresh Fixture.
    for (const NrvCovStruct& d : f.out)
      f.effectLists.push_back(d.effects ? std::vector<int32_t>(d.effects, d.effects + d.nEffects) : std::vector<int32_t>());
    // These arrays live in the pool that is destroyed below; clearing the pointers keeps a test
    // from following them.
    for (NrvCovStruct& d : f.out) d.effects = nullptr;
    c.workPool = nullptr;
  });
  // Reached on both paths, after a normal return and after a step that RandLoad ended.
  if (pool) pool->ops->destroy(pool);
  return rc;
}

// Each structure gets its own Fixture, and the checks inside the lambdas see context flags that
// are gone once the step has ended.
TEST(CovarianceDescriptors, BlocksPerStructure) {
  Fixture vc({3, 0});
  ASSERT_EQ(load("random a x / type=vc;", vc, "RANDOM", false, false), 0);
  // VC: one descriptor per effect.
  EXPECT_EQ(vc.out[0].nEffects, 1);
  EXPECT_EQ(vc.out[0].dim, 3);
  EXPECT_EQ(vc.out[1].nEffects, 1);
  EXPECT_EQ(vc.effectLists[1], std::vector<int32_t>{1});
  EXPECT_EQ(vc.effectLists[0], std::vector<int32_t>{0});
  EXPECT_EQ(vc.out[1].hasContinuous, 1);
  EXPECT_EQ(vc.out[1].code, 1);
  Fixture un({3, 0});
  // UN joins both effects in one block: 3 levels of a plus 1 column of the continuous x give dim
  // 4, and G is no longer diagonal.
  ASSERT_EQ(load("random a x / type=un;", un, "RANDOM", false, false, [](NrvContext& c) {
    EXPECT_EQ(c.gDiagonal, 0);
    EXPECT_EQ(c.fullRandomForm, 1);
  }), 0);
  EXPECT_EQ(un.out[0].nEffects, 2);
  EXPECT_EQ(un.effectLists[0], (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(un.out[0].dim, 4);
  EXPECT_EQ(un.out[0].order, NRV_UNBANDED);
  // Holds because the Fixture value-initializes its descriptors, so a second one written by
  // mistake would show.
  EXPECT_EQ(un.out[1].dim, 0);  // nothing else written
  // GROUP= with three levels: three descriptors that differ only in the level.
  Fixture grouped({3, 2});
  // The last effect, index 1, is the group effect. Each descriptor keeps the full dim of 3 for a.
  ASSERT_EQ(load("random a / type=un group=b;", grouped, "RANDOM", true, false), 0);
  for (int g = 0; g < 3; g++) {
    EXPECT_EQ(grouped.out[g].groupLevel, g);
    EXPECT_EQ(grouped.out[g].groupEntry, 0);
    EXPECT_EQ(grouped.out[g].groupEffect, 1);
    EXPECT_EQ(grouped.out[g].code, 3);
    EXPECT_EQ(grouped.out[g].dim, 3);
  }
  // SUBJECT= on RANDOM: the subjects of the entry are the block's.
  Fixture subj({1, 16});
  // Intercept is effect 0 with one level and b is effect 1. In fa1(2) the 1 ends up in faKind and
  // the 2 in order.
  ASSERT_EQ(load("random intercept / subject=b type=fa1(2);", subj, "RANDOM", false, true), 0);
  EXPECT_EQ(subj.out[0].blockSubjects, 16);
  EXPECT_EQ(subj.out[0].subjectEntry, 0);
  EXPECT_EQ(subj.out[0].code, NRV_COV_FA);
  EXPECT_EQ(subj.out[0].faKind, 1);
  EXPECT_EQ(subj.out[0].order, 2);
  // REPEATED on the residual effect: residual side, CS without its own variance under profiling.
  Fixture rep({1, 4}, {"Residual"});
  // REPEATED names no effect here; effect 0, which carries the name Residual, is the one marked by
  // isResidualEffect.
  ASSERT_EQ(load("repeated / type=cs subject=b;", rep, "REPEAT", false, false, [](NrvContext& c) {
    EXPECT_EQ(c.extraResidual, 1);
  }), 0);
  EXPECT_EQ(rep.out[0].residualSide, 1);
  EXPECT_EQ(rep.out[0].isResidualEffect, 1);
  EXPECT_EQ(rep.out[0].hasVariance, 0);
  // UN@CS on two effects: the product of their levels.
  Fixture product({3, 4});
  // The first factor takes a's 3 levels and the second b's 4, so dim is 3 * 4 = 12.
  ASSERT_EQ(load("repeated a b / type=un@cs;", product, "REPEAT", false, false), 0);
  EXPECT_EQ(product.out[0].dimA, 3);
  EXPECT_EQ(product.out[0].dimB, 4);
  EXPECT_EQ(product.out[0].dim, 12);
  Fixture arma({3});
  EXPECT_EQ(load("random a / type=arma(1,1);", arma, "RANDOM", false, false), 0);
  EXPECT_EQ(arma.out[0].order, 1);
}

// Each structure must end the step with 1012 and log its own number from catalog 337, so a
// rejection for another reason fails the test.
TEST(CovarianceDescriptors, RejectedStructures) {
  struct Reject {
    const char* statement;
    const char* kind;
    int number;
  };
  // Some rows differ from an accepted form only in the number of effects: un@ar(1) gets one effect
  // here, while un@cs above is accepted with two.
  const Reject cases[] = {
      {"random a / type=ar(2);", "RANDOM", 199},
      {"random a / type=arma(1,2);", "RANDOM", 199},
      {"random a / type=un(0);", "RANDOM", 199},
      {"repeated a / type=un@ar(1);", "REPEAT", 186},
      {"repeated a b / type=cs;", "REPEAT", 187},
      {"random a / type=lin(1);", "RANDOM", 185},
      {"random a / type=sp(lear)(x) group=b;", "RANDOM", 1192},
      {"repeated / type=armah(1,1) subject=a;", "REPEAT", 2100},
      {"random a / type=sp(linp)(x);", "RANDOM", 2100},
  };
  for (const Reject& r : cases) {
    SCOPED_TRACE(r.statement);
    Fixture f({3, 2});
    // The group list is passed just to the rows whose text has group=, so the descriptor input
    // agrees with the parsed statement.
    bool grouped = std::string(r.statement).find("group=") != std::string::npos;
    EXPECT_EQ(load(r.statement, f, r.kind, grouped, false), 1012);
    EXPECT_TRUE(nrvtest::logged(337, r.number)) << ::testing::PrintToString(nrvtest::loggedNumbers());
  }
}

}  // namespace

namespace {

// Calls the two loaders directly on a zeroed context, without parsing. Results are copied to
// variables outside the lambda because the context and the pool end inside it.
TEST(CovarianceDescriptors, LocalEffects) {
  std::vector<NrvCovStruct> out(4);
  std::vector<std::vector<int32_t>> effects;
  int16_t rNonlinear = 0;
  int32_t residualMethod = -1;
  ASSERT_EQ(qortest::runInStep([&] {
    static const uint32_t options[4] = {1, 0, 0, 0};
    NrvContext c;
    std::memset(&c, 0, sizeof c);
    c.workPool = hkPoolCreate(Exported_HKHandle, options, 0, nullptr);
    LevelizeEffect add[1] = {};
    add[0].columnCount = 2;
    LevelizeModel addModel{}, expModel{};
    addModel.effectCount = 1;
    addModel.effects = add;
    expModel.columnCount = 3;
    c.localAddModel = &addModel;
    c.localExpModel = &expModel;
    c.residualMethod = 1;
    // One descriptor per column of the additive model: columnCount 2 fills out[0] and out[1], so
    // the next loader starts at out[2].
    EXPECT_EQ(nrvLocalAddLoad(&c, out.data()), 2);
    LocEQLoad(&c, &out[2], NRV_COV_LOCAL_EXP);
    // Copied before the pool is destroyed; after that the effects pointers in out must not be
    // followed.
    for (int i = 0; i < 3; i++)
      effects.push_back(out[i].effects ? std::vector<int32_t>(out[i].effects, out[i].effects + out[i].nEffects)
                                       : std::vector<int32_t>());
    rNonlinear = c.rNonlinear;
    residualMethod = c.residualMethod;
    c.workPool->ops->destroy(c.workPool);
  }), 0);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(out[i].code, NRV_COV_LOCAL_ADD);
    EXPECT_EQ(out[i].dim, 1);
    EXPECT_EQ(out[i].residualSide, 1);
    EXPECT_EQ(out[i].subjectEntry, -1);
    EXPECT_EQ(effects[i], std::vector<int32_t>{0});
  }
  EXPECT_EQ(out[2].code, NRV_COV_LOCAL_EXP);
  // The exponential structure stays one descriptor that covers the 3 columns of its model, listed
  // as 0, 1, 2.
  EXPECT_EQ(out[2].dim, 3);
  EXPECT_EQ(effects[2], (std::vector<int32_t>{0, 1, 2}));
  // The local structure takes the residual variance as its own.
  EXPECT_EQ(out[2].hasVariance, 1);
  // It was 1 before the load, so the 0 shows that LocEQLoad changed it.
  EXPECT_EQ(residualMethod, 0);
  EXPECT_EQ(rNonlinear, 1);
}

}  // namespace
