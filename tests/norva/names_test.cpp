// Covariance-parameter labels of every structure kind, the effect and level
// labels of parameters, and the subject label of a continuous subject effect.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "names/nrv_names.h"
#include "norva_fixture.h"
#include "qor/effects/levelize_model.h"
#include "qor_test.h"
#include "state/nrv_context.h"

namespace {

// Holds a context and the structure blocks to be labelled. Fill d and any context fields first,
// then call All.
struct Labels {
  std::unique_ptr<NrvContext> c = std::make_unique<NrvContext>();
  std::vector<NrvCovStruct> d;
  char buffer[64];
  // Narrower than the buffer, so a label fills the first 40 characters and position 39 can be
  // checked for blank padding.
  Labels() { c->nameWidth = 40; }
  // The labels of every parameter, in order.
  std::vector<std::string> All() {
    // Taken at each call, because assigning to d may move its storage.
    c->covStructs = d.data();
    c->nCovStructs = (int32_t)d.size();
    int32_t total = 0;
    for (const NrvCovStruct& s : d) total += s.nParms;
    c->nCovParms = total;
    c->nCovParmsAll = total + 1;
    // A profiled residual variance is no parameter of any block, yet it gets a label after the
    // others: an AR(1) block with one parameter and residualMethod 2 gives two rows.
    const int32_t rows = c->residualMethod >= 2 ? total + 1 : total;
    std::vector<std::string> out;
    // One state serves the whole listing. It starts zeroed and is carried through calls in
    // ascending order, so rows must not be skipped or reordered.
    NrvNameState st{};
    for (int32_t e = 0; e < rows; e++) {
      const int32_t n = nrvnamc(c.get(), e, buffer, &st);
      EXPECT_EQ(buffer[39], ' ');
      // The returned length is one more than the label's text, so the last character is dropped.
      out.emplace_back(buffer, (size_t)(n - 1));
    }
    return out;
  }
};

// Unset fields are zero: no effects, no coordinates, and the random side rather than the residual
// side.
NrvCovStruct Block(int code, int dim, int nParms, int variance = 0, int order = NRV_UNBANDED) {
  NrvCovStruct s{};
  s.code = code;
  s.dim = dim;
  s.nParms = nParms;
  s.hasVariance = (int16_t)variance;
  s.order = order;
  return s;
}

using V = std::vector<std::string>;

TEST(ParameterNames, CovarianceParameterLabels) {
  struct Case {
    std::vector<NrvCovStruct> blocks;
    int residualMethod;
    V labels;
  };
  // Six parameters for dimension 3: three labelled with one index, then three loadings of the
  // single factor labelled with two.
  NrvCovStruct fa = Block(14, 3, 6, 0, 1);
  fa.faKind = 3;
  NrvCovStruct ar = Block(4, 4, 1, 0);
  ar.residualSide = 1;
  const Case cases[] = {
      {{Block(3, 3, 6)}, 1, {"UN(1,1)", "UN(2,1)", "UN(2,2)", "UN(3,1)", "UN(3,2)", "UN(3,3)"}},
      {{Block(21, 3, 6)}, 1, {"Var(1)", "Var(2)", "Var(3)", "Corr(2,1)", "Corr(3,1)", "Corr(3,2)"}},
      {{fa}, 1, {"FA(1)", "FA(2)", "FA(3)", "FA(1,1)", "FA(2,1)", "FA(3,1)"}},
      // RANDOM int / TYPE=AR(1): the block's own variance.
      {{Block(4, 1, 2, 1)}, 1, {"Variance", "AR(1)"}},
      // REPEATED / TYPE=AR(1) with the residual variance profiled: "Residual" last.
      {{ar}, 2, {"AR(1)", "Residual"}},
      {{Block(6, 3, 3, 1), Block(2, 2, 2, 1)}, 1, {"Variance", "TOEP(2)", "TOEP(3)", "Variance", "CS"}},
      {{Block(20, 2, 3), Block(5, 2, 3)}, 1, {"Var(1)", "Var(2)", "Rho(1)", "Var(1)", "Var(2)", "ARH(1)"}},
      {{Block(7, 1, 3, 1, NRV_SP_MATERN)}, 1, {"Variance", "SP(MATERN)", "Smoothness"}},
      {{Block(7, 1, 3, 1, NRV_SP_EXPGA)}, 1, {"Variance", "SP(EXPGA)", "Scale"}},
  };
  // A new Labels for each case, so no context field carries over from the one before.
  for (const Case& k : cases) {
    Labels l;
    l.d = k.blocks;
    l.c->residualMethod = k.residualMethod;
    EXPECT_EQ(l.All(), k.labels);
  }
}

TEST(ParameterNames, EffectNamesOfVcAndDirectProducts) {
  Labels l;
  std::vector<LevelizeEffect> effects(2);
  for (auto& e : effects) e = LevelizeEffect{};
  effects[0].name = const_cast<char*>("Worker");
  effects[1].name = const_cast<char*>("Time");
  LevelizeModel m{};
  m.effectCount = 2;
  m.effects = effects.data();
  // Both sides share one model, so effect indices 0 and 1 mean Worker and Time whichever side a
  // block belongs to.
  l.c->randomModel = &m;
  l.c->repeatedModel = &m;
  int32_t vcEffect[1] = {0}, product[2] = {0, 1};
  NrvCovStruct vc = Block(1, 6, 1);
  vc.effects = vcEffect;
  vc.nEffects = 1;
  NrvCovStruct un = Block(24, 6, 6);
  un.residualSide = 1;
  un.dimA = 2;
  un.dimB = 3;
  un.effects = product;
  un.nEffects = 2;
  // One label for vc and six for un. Later labels of an effect are indented by its name's length
  // plus one, 7 blanks for Worker and 5 for Time, so that the structure names line up.
  l.d = {vc, un};
  // The effect's name is written at the first position of each effect only.
  EXPECT_EQ(l.All(), (V{"Worker", "Worker UN(1,1)", "       UN(2,1)", "       UN(2,2)", "Time UN(1,1)",
                        "     UN(2,1)", "     UN(2,2)"}));
}

// Runs inside a real step because the coordinate names come from the parsed model. The copied
// levelizer may still refer to data of the step's context, so it is used only within the callback.
TEST(ParameterNames, SpatialAnisotropicNamesTheCoordinates) {
  ASSERT_EQ(nrvtest::readBack("; model y = a;", [](NrvContext& c) {
    Labels l;
    l.c->levelizer = c.levelizer;
    // Columns are numbered from 1 in the order y, a, b, c, x, which makes x number 5 and b number
    // 3. The block's five parameters are one variance plus two for each coordinate.
    static int32_t coords[2] = {5, 3};  // x and b of the data set
    l.c->randomCoordVars = coords;
    NrvCovStruct sp = Block(7, 1, 5, 1, NRV_SP_EXPA);
    sp.nCoords = 2;
    l.d = {sp};
    EXPECT_EQ(l.All(), (V{"Variance", "SP(EXPA) x", "SP(EXPA) b", "Power x", "Power b"}));
  }), 0);
}

TEST(ParameterNames, ContinuousSubjectsAreNumbered) {
  auto c = std::make_unique<NrvContext>();
  char names[3][40];
  c->nameWidth = 40;
  c->nameBuf = names[0];
  c->subjectNameBuf = names[1];
  c->groupNameBuf = names[2];
  int16_t effect[1] = {0};
  // The level and changed arrays are reached through the context by every call below, so the ten
  // calls share them.
  int32_t continuous[1] = {1}, levels[1] = {12}, level[1] = {-1}, changed[1] = {1};
  SubjectEffectList subjects{};
  subjects.count = 1;
  subjects.effectIndex = effect;
  subjects.continuous = continuous;
  subjects.levelCount = levels;
  c->randomSubjects = &subjects;
  c->subjectLevel = level;
  c->subjectChanged = changed;
  NrvCovStruct d{};
  d.subjectEntry = 0;
  c->covStructs = &d;
  c->nCovStructs = 1;
  c->nFixedColumns = 1;
  // Column 0 is the fixed one and columns 1 to 10 are random. Subject 3 is therefore labelled by
  // its number, right-aligned in 7 characters, while column 0 gets the missing-value label.
  c->nColsMme = 11;
  for (int subject = 1; subject <= 10; subject++) {
    const int32_t n = nrvnams(c.get(), subject, 0);
    const std::string label(names[1], (size_t)n);
    char expected[16];
    std::snprintf(expected, sizeof expected, "%7d", subject);
    EXPECT_EQ(label, expected);
  }
  // Outside the random range.
  EXPECT_EQ(std::string(names[1], (size_t)nrvnams(c.get(), 0, 0)), "   .");
}

}  // namespace
