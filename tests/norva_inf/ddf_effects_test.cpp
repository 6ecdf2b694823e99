// Denominator degrees of freedom of the fixed effects on small models built
// in the test: containment with a SUBJECT= effect, DDF= values, the residual
// method and the between-within families.
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "inference/nrv_ddf_effects.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/hk_handle.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor_test.h"
#include "state/nrv_context.h"

namespace norva_inf_ddf_effects_test {

namespace {

// Effects with only CLASS variables, crossed, given by variable indices.
struct Model {
  std::vector<std::vector<int32_t>> vars;
  std::vector<LevelizeEffect> effects;
  LevelizeModel model{};
  explicit Model(std::vector<std::vector<int32_t>> v) : vars(std::move(v)), effects(vars.size()) {
    for (size_t e = 0; e < vars.size(); ++e) {
      LevelizeEffect& x = effects[e];
      std::memset(&x, 0, sizeof x);
      x.classCount = x.crossedCount = (int32_t)vars[e].size();
      x.classVars = x.crossed = vars[e].empty() ? nullptr : vars[e].data();
      x.nested = x.classVars ? x.classVars + x.classCount : nullptr;
    }
    model.effectCount = (int32_t)effects.size();
    model.effects = effects.data();
  }
};

SubjectEffectList effectList(int16_t* effects) {
  SubjectEffectList l{};
  l.count = 1;
  l.effectIndex = effects;
  return l;
}

int64_t inStep(NrvContext* c, const std::function<void()>& body) {
  return qortest::runInStep([&] {
    static const uint32_t options[4] = {1, 0, 0, 0};
    c->workPool = hkPoolCreate(Exported_HKHandle, options, 0, nullptr);
    body();
    c->workPool->ops->destroy(c->workPool);
  });
}

}  // namespace

// Random A with SUBJECT=block: A is judged as A*block, so the fixed A and
// the intercept take its rank count; B, unmatched, the residual df. DDF=
// overrides per effect after the intercept, and the random effects come
// out of the walk exactly as they went in.
TEST(EffectDdf, ContainmentWithASubjectEffectAndDdfValues) {
  Model fixed({{}, {0}, {1}});         // Intercept, A, B
  Model random({{0}, {2}});            // A, block
  std::vector<LevelizeEffect> before = random.effects;
  int16_t subjects[] = {1};
  SubjectEffectList subjectList = effectList(subjects);
  int32_t structEffects[] = {0};
  NrvCovStruct cs[2]{};
  cs[0].nEffects = 1;
  cs[0].effects = structEffects;
  cs[0].subjectEntry = 0;
  cs[0].groupEntry = -1;
  cs[1].residualSide = 1;
  double ranks[] = {10, 0};
  std::unique_ptr<NrvContext> c(new NrvContext);
  std::memset(c.get(), 0, sizeof(NrvContext));
  c->levelizer.model = &fixed.model;
  c->randomModel = &random.model;
  c->randomSubjects = &subjectList;
  c->covStructs = cs;
  c->nCovStructs = 2;
  c->effectRankCounts = ranks;
  c->nObsUsed = 54;
  c->residDf = 36;
  std::vector<double> got;
  ASSERT_EQ(inStep(c.get(), [&] {
    nrvEffectDdf(c.get());
    got.assign(c->effectDenDf, c->effectDenDf + 3);
  }), 0);
  EXPECT_EQ(got, (std::vector<double>{10, 10, 36}));
  for (size_t e = 0; e < before.size(); ++e)
    EXPECT_EQ(std::memcmp(&before[e], &random.effects[e], sizeof(LevelizeEffect)), 0) << e;
  // DDF=4,. : A takes 4, B keeps its method's value; the residual method.
  double ddf[] = {4, qorMissing()};
  c->ddfValues = ddf;
  c->ddfCount = 2;
  ASSERT_EQ(inStep(c.get(), [&] {
    nrvEffectDdf(c.get());
    got.assign(c->effectDenDf, c->effectDenDf + 3);
  }), 0);
  EXPECT_EQ(got, (std::vector<double>{10, 4, 36}));
  c->ddfCount = 0;
  c->ddfMethod = 3;
  ASSERT_EQ(inStep(c.get(), [&] {
    nrvEffectDdf(c.get());
    got.assign(c->effectDenDf, c->effectDenDf + 3);
  }), 0);
  EXPECT_EQ(got, (std::vector<double>{36, 36, 36}));
}

// Between-within: A between subjects, T and A*T within with equal within
// df. T carries the family, its value is reduced by the df of T and A*T,
// and A*T takes T's value; without SUBJECT= every effect gets residualDf.
TEST(EffectDdf, BetweenWithinFamilies) {
  Model fixed({{}, {0}, {1}, {0, 1}});  // Intercept, A, T, A*T
  int16_t subjects[] = {0};
  SubjectEffectList subjectList = effectList(subjects);
  int16_t within[] = {0, 0, 1, 1};
  double effectDf[] = {1, 2, 3, 6}, withinDf[] = {0, 0, 51, 51};
  std::unique_ptr<NrvContext> c(new NrvContext);
  std::memset(c.get(), 0, sizeof(NrvContext));
  c->ddfMethod = 1;
  c->levelizer.model = &fixed.model;
  c->randomSubjects = &subjectList;
  c->effectWithinSubject = within;
  c->effectDf = effectDf;
  c->betweenEffectCounts = withinDf;
  c->bwSubjectCount = 12;
  c->residDf = 60;
  std::vector<double> got;
  ASSERT_EQ(inStep(c.get(), [&] {
    nrvEffectDdf(c.get());
    got.assign(c->effectDenDf, c->effectDenDf + 4);
  }), 0);
  EXPECT_EQ(c->bwBetweenDf, 9.0);
  EXPECT_EQ(c->bwWithinDf, 51.0);
  EXPECT_EQ(got, (std::vector<double>{9, 9, 42, 42}));
  c->randomSubjects = nullptr;
  ASSERT_EQ(inStep(c.get(), [&] {
    nrvEffectDdf(c.get());
    got.assign(c->effectDenDf, c->effectDenDf + 4);
  }), 0);
  EXPECT_EQ(got, (std::vector<double>{60, 60, 60, 60}));
}

// Between-within under one unbanded UN or UNR REPEATED structure without
// held parameters: every effect, within subjects or not, gets the
// between-subject df; CS, a band or a held parameter keep the split.
TEST(EffectDdf, BetweenWithinUnderAnUnstructuredRepeatedStructure) {
  Model fixed({{}, {0}, {1}});  // Intercept, A between, T within
  Model repeated(std::vector<std::vector<int32_t>>{{1}});
  int16_t subjects[] = {0};
  SubjectEffectList subjectList = effectList(subjects);
  struct Case {
    int32_t code, order;
    int16_t held;
    std::vector<double> want;
  } cases[] = {
      {NRV_COV_UN, NRV_UNBANDED, 0, {9, 9, 9}},
      {NRV_COV_UNR, NRV_UNBANDED, 0, {9, 9, 9}},
      {NRV_COV_CS, NRV_UNBANDED, 0, {9, 9, 48}},
      {NRV_COV_UN, 2, 0, {9, 9, 48}},
      {NRV_COV_UN, NRV_UNBANDED, 1, {9, 9, 48}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code * 100 + k.held);
    int16_t within[] = {0, 0, 1};
    double effectDf[] = {1, 2, 3}, withinDf[] = {0, 0, 51};
    NrvCovStruct cs{};
    cs.residualSide = 1;
    cs.code = k.code;
    cs.order = k.order;
    std::unique_ptr<NrvContext> c(new NrvContext);
    std::memset(c.get(), 0, sizeof(NrvContext));
    c->ddfMethod = 1;
    c->levelizer.model = &fixed.model;
    c->repeatedModel = &repeated.model;
    c->repeatedSubjects = &subjectList;
    c->covStructs = &cs;
    c->nCovStructs = 1;
    c->numHeldCovParms = k.held;
    c->effectWithinSubject = within;
    c->effectDf = effectDf;
    c->betweenEffectCounts = withinDf;
    c->bwSubjectCount = 12;
    c->residDf = 60;
    std::vector<double> got;
    ASSERT_EQ(inStep(c.get(), [&] {
      nrvEffectDdf(c.get());
      got.assign(c->effectDenDf, c->effectDenDf + 3);
    }), 0);
    EXPECT_EQ(got, k.want);
  }
}

}  // namespace norva_inf_ddf_effects_test
