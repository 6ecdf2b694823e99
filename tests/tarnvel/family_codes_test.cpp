// Distribution and link codes from data values, their refusals with their
// messages and codes, the default link of by-observation models, and the
// data-scale ends of one-sided confidence limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "families/tvl_family_codes.h"
#include "qor/effects/levelize_handle.h"
#include "state/tvl_dist_table.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace {

// A compiler symbol together with the storage of its value. The symbol points into the object
// itself, so a copy would still refer to the original; dist and link are given temporaries, and
// resolve takes pointers.
struct Value {
  CmpSymbol sym{};
  char text[16];
  double number = 0;
  // The text is padded with blanks to 16 characters and not terminated, so a word may have at most
  // 16. The size is the declared length of the variable and does not depend on the word; the
  // refusal test passes 3 and 2 to get variables that are too short.
  explicit Value(const char* word, int32_t size = 12) {
    std::memset(text, ' ', sizeof text);
    std::memcpy(text, word, std::strlen(word));
    sym.name = "v";
    sym.length = 1;
    sym.type = 'c';
    sym.size = size;
    sym.value = text;
  }
  // The symbol points at the number member, so a value written through the symbol can be read back
  // from the object.
  explicit Value(double v) : number(v) {
    sym.name = "v";
    sym.length = 1;
    sym.type = 'n';
    sym.size = 8;
    sym.value = &number;
  }
};

// Decodes one distribution value through tvldcd. The buffer is working space for the call, and its
// content is not checked.
int32_t dist(Value v) {
  char buffer[12];
  return tvldcd(&v.sym, buffer, sizeof buffer);
}
int32_t link(Value v) {
  char buffer[12];
  return tvldcl(&v.sym, buffer, sizeof buffer);
}

// Words match in any case, with leading blanks and in several short forms. An unknown distribution
// gives 17 for words and numbers alike, while an unknown link gives 99 for a word and 17 for a
// number.
TEST(FamilyCodes, DataWordsAndNumbers) {
  const struct {
    const char* word;
    int32_t code;
  } kDist[] = {{"Binomial", 3}, {"Binary", 4}, {"bin", 3},    {"T5", 10},       {"tweedie", 10}, {"  gauss", 1},
               {"normal", 1},   {"POI", 2},    {"Poisson", 2}, {"gam", 5},      {"ig", 6},       {"NB", 7},
               {"geometric", 8}, {"expo", 9},  {"lognormal", 11}, {"beta", 12}, {"weibull", 13}, {"mult", 14},
               {"cauchy", 17}};
  for (const auto& c : kDist) EXPECT_EQ(dist(Value(c.word)), c.code) << c.word;
  EXPECT_EQ(dist(Value(13.0)), 13);
  // The fraction is dropped, not rounded: 14.9 gives 14, whereas 15.0 is already past the accepted
  // numbers and gives 17.
  EXPECT_EQ(dist(Value(14.9)), 14);
  EXPECT_EQ(dist(Value(15.0)), 17);
  EXPECT_EQ(dist(Value(0.0)), 17);
  EXPECT_EQ(dist(Value(qorMissing())), 17);
  const struct {
    const char* word;
    int32_t code;
  } kLink[] = {{"identity", 1}, {"logit", 2},  {"probit", 3}, {"log", 4},      {"cloglog", 5},  {"loglog", 6},
               {"recip", 7},    {"powm", 8},   {"pom", 9},    {"cumprobit", 10}, {"cumlogit", 11}, {"cumcll", 12},
               {"special", 15}, {"POWER", 99}, {"sqrt", 99}};
  for (const auto& c : kLink) EXPECT_EQ(link(Value(c.word)), c.code) << c.word;
  // Link numbers reach one further than distribution numbers: 15 is still accepted, and 16 gives
  // 17.
  EXPECT_EQ(link(Value(15.0)), 15);
  EXPECT_EQ(link(Value(16.0)), 17);
}

// The result stays -1 when a refusal ends the step before tvldaml returns; such cases are checked
// by the return code instead.
struct Outcome {
  int64_t rc = 0;
  int32_t result = -1, d = 0, l = 0;
  double linkValue = 0;
};

// tvldaml inside a step: refusals end it through the procedure's exit.
Outcome resolve(Value* distValue, Value* linkValue, int32_t modelDist = 1, int32_t modelLink = 1) {
  // Runs tvldaml on a state that holds just the model's own codes. A null symbol means that the
  // distribution or the link does not vary by observation.
  Outcome o;
  // The callers search the log for a message, and one left by an earlier case would satisfy them.
  qortest::session().clearLog();
  o.rc = qortest::session().runStep("TARNVEL", [&] {
    xinit(nullptr);
    TvlProcState s{};
    s.distCode = modelDist;
    s.linkCode = modelLink;
    o.result = tvldaml(&s, distValue ? &distValue->sym : nullptr, linkValue ? &linkValue->sym : nullptr, &o.d, &o.l);
    // Reads the number after the call, because tvldaml may have stored a default link in it.
    if (linkValue && linkValue->sym.type == 'n') o.linkValue = linkValue->number;
  });
  return o;
}

TEST(FamilyCodes, ByObservationRefusalsHaveTheirMessagesAndCodes) {
  {
    Value d("NB", 3);  // a variable shorter than four characters
    // A variable that is too short makes tvldaml return 1 with a message, 43 for the distribution
    // and 44 for the link. A code that cannot be used ends the step with 3000 instead.
    const Outcome o = resolve(&d, nullptr);
    EXPECT_EQ(o.result, 1);
    EXPECT_NE(qortest::findMessage(839, 43), nullptr);
  }
  {
    Value d("gamma"), l("lo", 2);
    const Outcome o = resolve(&d, &l);
    EXPECT_EQ(o.result, 1);
    EXPECT_NE(qortest::findMessage(839, 44), nullptr);
  }
  // 13 and 14 are valid codes, but these families are refused by observation, so the message can
  // name them. 15 does not decode and is reported as UNKNOWN.
  for (double code : {13.0, 14.0, 15.0}) {
    Value d(code);
    const Outcome o = resolve(&d, nullptr);
    EXPECT_EQ(o.rc, 3000) << code;
    const auto* m = qortest::findMessage(839, 46);
    ASSERT_NE(m, nullptr) << code;
    ASSERT_FALSE(m->args.empty());
    EXPECT_EQ(m->args[0], code == 13 ? "Weibull" : code == 14 ? "Multinomial" : "UNKNOWN");
  }
  // The link words decode to 99, 11 and 15. The last two have names for the message, while 99
  // appears as UNKNOWN.
  for (const char* word : {"POWER", "cumlogit", "special"}) {
    Value d("poisson"), l(word);
    const Outcome o = resolve(&d, &l);
    EXPECT_EQ(o.rc, 3000) << word;
    const auto* m = qortest::findMessage(839, 47);
    ASSERT_NE(m, nullptr) << word;
    EXPECT_EQ(m->args[0], std::string(word) == "POWER" ? "UNKNOWN"
                          : std::string(word) == "cumlogit" ? "Cumulative Logit" : "Mixture");
  }
  {
    // The accepted case: the result is 0 and both codes come back to the caller.
    Value d("binomial"), l("cloglog");
    const Outcome o = resolve(&d, &l);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.d, 3);
    EXPECT_EQ(o.l, 5);
  }
}

TEST(FamilyCodes, DefaultLinkMarkSetsTheSymbolAndTheCaller) {
  const struct {
    const char* dist;
    int32_t link;
  } kCases[] = {{"normal", 1}, {"poisson", 4}, {"binomial", 2}, {"binary", 2}, {"gamma", 4},
                {"ig", 8},     {"negbin", 4},  {"tdist", 1},    {"beta", 2}};
  for (const auto& c : kCases) {
    Value d(c.dist), l(0.0);
    // This flag marks the link as one to be filled in: the 0 in the symbol is replaced by the
    // default link of the observation's distribution, for example 4 for poisson and 8 for ig.
    l.sym.flags = 0x20;
    const Outcome o = resolve(&d, &l);
    EXPECT_EQ(o.result, 0) << c.dist;
    EXPECT_EQ(o.linkValue, c.link) << c.dist;
    EXPECT_EQ(o.l, c.link) << c.dist;  // the caller's link code is set as well
  }
  Value l(0.0);
  l.sym.flags = 0x20;
  // Without a distribution symbol the model's own code 15 is used. It has no default link, so the
  // call returns 15 and names it in message 46.
  const Outcome o = resolve(nullptr, &l, 15);
  EXPECT_EQ(o.result, 15);
  ASSERT_NE(qortest::findMessage(839, 46), nullptr);
  EXPECT_EQ(qortest::findMessage(839, 46)->args[0], "Multivariate");
}

// An end is replaced when side and lower agree, -1 with 1 or 1 with 0; otherwise x comes back
// unchanged, as 0.25 does for side 0. The open end is 0 or 1 on a probability link and 0 or the
// largest value on the log link. On the identity link an infinite x gives plus or minus the
// largest value, and a finite one gives missing.
TEST(FamilyCodes, OneSidedLimitEnds) {
  const double big = std::numeric_limits<double>::max();
  const double M = qorMinusInfinity(), I = qorPlusInfinity(), dot = qorMissing();
  const struct {
    int32_t link, side, lower;
    double x, want;
  } kCases[] = {
      {1, -1, 1, M, -big}, {1, -1, 1, 0.5, dot}, {1, 1, 0, I, big}, {1, 1, 0, 2.0, dot},
      {4, -1, 1, 3.0, 0},  {4, -1, 1, M, 0},      {4, -1, 1, dot, dot},
      {4, 1, 0, 3.0, big}, {4, 1, 0, I, big},  // the log link's upper end is the largest value, not 1
      {2, -1, 1, 0.3, 0},  {2, 1, 0, 0.3, 1},     {2, 1, 0, I, 1},     {2, 1, 0, M, dot},
      {12, -1, 1, 0.3, 0}, {12, 1, 0, 0.3, 1},  // the cumulative complementary log-log link is a probability link
      {7, 1, 0, 0.3, dot}, {2, 0, 1, 0.25, 0.25}, {2, 1, 1, 0.25, 0.25}, {4, -1, 0, 0.75, 0.75},
  };
  for (const auto& c : kCases) {
    const double v = tvldlim(c.link, c.side, c.lower, c.x);
    if (qorIsMissing(c.want)) {
      EXPECT_TRUE(qorIsMissing(v)) << c.link << " " << c.side << " " << c.lower;
      // Infinities are special missing values here, so the letter is checked too, to be sure that
      // the result is the ordinary missing value.
      EXPECT_EQ(qorMissingLetter(v), '.') << c.link;
    } else {
      EXPECT_EQ(v, c.want) << c.link << " " << c.side << " " << c.lower;
    }
  }
}

}  // namespace

namespace {

// The intercept, a CLASS effect of three columns, a continuous effect.
struct Layout {
  // The model starts at the second element, so the first one stays empty in front of it.
  LevelizeEffect effects[4]{};
  LevelizeModel model{};
  Layout() {
    // Static, so that the index pointers in the effects remain valid for as long as any layout is
    // used.
    static int32_t contIndex = 0, classIndex = 0;
    effects[1].firstColumn = 0;
    effects[1].columnCount = 1;
    effects[2].firstColumn = 1;
    effects[2].columnCount = 3;
    effects[2].classCount = 1;
    effects[2].classVars = &classIndex;
    effects[3].firstColumn = 4;
    effects[3].columnCount = 1;
    effects[3].contCount = 1;
    effects[3].contVars = &contIndex;
    model.effects = &effects[1];
    model.effectCount = 3;
    model.columnCount = 5;
    model.flags = 0x01;
  }
  // Flattens the layout for comparison: first column and column count of each effect, then the
  // total and the flags. A new layout gives 0, 1, 1, 3, 4, 1, 5, 0x01.
  std::vector<int32_t> columns() const {
    std::vector<int32_t> v;
    for (int i = 0; i < model.effectCount; i++) {
      v.push_back(model.effects[i].firstColumn);
      v.push_back(model.effects[i].columnCount);
    }
    v.push_back(model.columnCount);
    v.push_back(model.flags);
    return v;
  }
};

TEST(FamilyCodes, MultinomialLayoutsExpandAndRestore) {
  Layout cumulative;
  TvlResponseDesc r{};
  r.levelCount = 4;
  r.cumulative = 1;
  const std::vector<int32_t> before = cumulative.columns();
  tvldmla(&cumulative.model, &r);
  // Four levels need three intercepts while the slopes are shared: the intercept grows from 1
  // column to 3, the later effects move up by 2 and the total is 7. Flag 0x40 marks the expanded
  // layout.
  EXPECT_EQ(cumulative.columns(), (std::vector<int32_t>{0, 3, 3, 3, 6, 1, 7, 0x41}));
  tvldmlr(&cumulative.model, &r);
  EXPECT_EQ(cumulative.columns(), before);

  Layout glogit;
  TvlResponseDesc g{};
  g.levelCount = 4;
  tvldmla(&glogit.model, &g);
  // Every effect is repeated for each of the three logits, so 1, 3 and 1 columns become 3, 9 and
  // 3, 15 in all. The flags do not change.
  EXPECT_EQ(glogit.columns(), (std::vector<int32_t>{0, 3, 3, 9, 12, 3, 15, 0x01}));
  tvldmlr(&glogit.model, &g);
  // Both layouts start out equal, so the columns saved from the first serve for this one too.
  EXPECT_EQ(glogit.columns(), before);
}

}  // namespace

namespace {

// Three CLASS variables (the response second), two continuous variables and
// two effects of 3 and 1 levels; each case sets one observation.
TEST(FamilyCodes, ObservationMissingFlags) {
  LevelizeEffect effects[2]{};
  effects[0].levelCount = 3;
  effects[1].levelCount = 1;
  LevelizeEffectValue effectValues[2]{};
  LevelizeModel model{};
  model.classCount = 3;
  model.contCount = 2;
  model.effectCount = 2;
  model.effects = effects;
  model.effectValues = effectValues;
  int32_t levels[3];
  double cont[2];
  LevelizeHandle h{};
  h.model = &model;
  // The handle keeps pointers to the local arrays, so each case just refills them.
  h.levels = levels;
  h.contValues = cont;
  TvlResponseDesc response{};
  // Positions count from 0, so the response is the second CLASS variable.
  response.classPosition = 1;
  TvlProcState s{};
  s.response = &response;
  const double dot = qorMissing();
  const struct {
    int32_t responseLevels;  // 0: the response has no levels (its position is past the CLASS variables)
    int32_t levels[3];
    double cont[2];
    int64_t effectLevels[2];
    // The response alone sets 0x04. The other causes share 0x02 and add their own bits: 0x08 for a
    // CLASS variable, 0x10 and 0x20 for a continuous one, 0x20 for an effect level outside 0 to
    // its level count minus 1. All together they give 0x3E.
    int32_t want;
  } kCases[] = {
      {4, {0, 2, 1}, {1.5, 2.0}, {2, 0}, 0},
      {4, {0, -1, 1}, {1.5, 2.0}, {2, 0}, 0x04},     // the response without a level
      {4, {-1, 2, 1}, {1.5, 2.0}, {2, 0}, 0x0A},     // another CLASS variable without one
      {0, {0, -1, 1}, {1.5, 2.0}, {2, 0}, 0x0A},     // no response levels: every CLASS variable counts as such
      {4, {0, 2, 1}, {dot, 2.0}, {2, 0}, 0x32},
      {4, {0, 2, 1}, {1.5, qorMinusInfinity()}, {2, 0}, 0x32},  // special missing values as well
      {4, {0, 2, 1}, {1.5, 2.0}, {3, 0}, 0x22},      // an effect level at its bound
      {4, {0, 2, 1}, {1.5, 2.0}, {-1, 5}, 0x22},
      {4, {-1, -1, 1}, {dot, 2.0}, {3, 0}, 0x3E},    // the union
  };
  for (const auto& c : kCases) {
    response.levelCount = c.responseLevels;
    std::memcpy(levels, c.levels, sizeof levels);
    std::memcpy(cont, c.cont, sizeof cont);
    for (int i = 0; i < 2; i++) effectValues[i].level = c.effectLevels[i];
    EXPECT_EQ(tvldmsy(&s, &h), c.want) << c.levels[0] << c.levels[1] << c.levels[2] << " " << c.effectLevels[0];
  }
}

// The summary found by code, the block lengths of m parameters and the scale
// of a summary with and without a scale parameter.
TEST(FamilyCodes, DistributionSummaryByCode) {
  TvlDistSummary summaries[2]{};
  summaries[0].distCode = 2;   // Poisson: no scale parameter
  summaries[1].distCode = 5;   // gamma: a scale parameter
  summaries[1].scaleFlag = 1;
  TvlDistTable table{};
  table.count = 2;
  table.capacity = TVL_DIST_CODES;
  // Entries are positions in the summaries, so the zeros from initialization would send every code
  // to the first one; -1 means no summary.
  for (int i = 0; i < TVL_DIST_CODES; i++) table.summaryOf[i] = -1;
  // The table is indexed by code minus one.
  table.summaryOf[2 - 1] = 0;
  table.summaryOf[5 - 1] = 1;
  table.summaries = summaries;
  double parameters[4] = {0.5, 0.25, 0.125, 3.0};
  TvlProcState s{};
  s.distTable = &table;
  s.currentScale = 2.0;
  s.unpackedParameters = parameters;
  double scale = 0;
  int32_t packed = 0, total = 0;
  // Three parameters take 3*4/2 = 6 packed elements, 9 with the parameters themselves. The scale
  // is the current 2.0 times 3.0, the entry that follows the three parameters.
  EXPECT_EQ(tvldsc(&s, 5, 3, &scale, &packed, &total), &summaries[1]);
  EXPECT_EQ(scale, 6.0);
  EXPECT_EQ(packed, 6);
  EXPECT_EQ(total, 9);
  // Without a scale parameter the scale is 1, whatever the current scale is.
  EXPECT_EQ(tvldsc(&s, 2, 1, &scale, &packed, &total), &summaries[0]);
  EXPECT_EQ(scale, 1.0);
  EXPECT_EQ(packed, 1);
  EXPECT_EQ(total, 2);
  // A code without a summary returns null but still sets the scale to 1 and the packed length to
  // 2*3/2 = 3.
  for (int32_t code : {1, 0, 17, 18}) {
    EXPECT_EQ(tvldsc(&s, code, 2, &scale, &packed, &total), nullptr) << code;
    EXPECT_EQ(scale, 1.0);
    EXPECT_EQ(packed, 3);
  }
}

}  // namespace
