// Model building from parsed statements: variables, defaults, widths,
// effects, constructed-effect expansion and matching, list helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "effect_test_grammar.h"
#include "qor/effects/model_building.h"
#include <algorithm>

#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

namespace effects_model_building_test {

namespace {

using efftest::ParsedStep;
using Names = std::vector<std::string>;
using Ints = std::vector<int32_t>;

// The file is written once, on the first call, because the path is a function-local static. Tests
// refer to its columns by number from 1: a is 2, b is 3, x1 is 4, x2 is 5 and sex is 7, so
// inserting or reordering columns breaks those checks. The value Male gives sex its length of 4.
const std::string& dataPath() {
  static const std::string p = efftest::writeCsv(
      "model", "y,a,b,x1,x2,x3,sex,zlong\n1,1,1,1,2,3,Male,1\n2,2,1,2,3,4,F,2\n");
  return p;
}
// Puts the PROC statement in front, so each test gives just the statements after it.
std::string step(const std::string& statements) {
  return "proc effproc data='" + dataPath() + "';\n" + statements;
}

// Names in model order. A null name becomes "(none)", since building a string from a null pointer
// is undefined and would hide which effect lacks its name.
Names effectNames(const LevelizeModel& m) {
  Names v;
  for (int32_t i = 0; i < m.effectCount; i++) v.push_back(m.effects[i].name ? m.effects[i].name : "(none)");
  return v;
}
// Copies an array for comparison by value; a null pointer gives an empty list whatever n is.
Ints ints(const int32_t* p, int32_t n) { return p ? Ints(p, p + n) : Ints(); }

// Builds the model of the parsed MODEL statement.
int32_t build(ParsedStep& r, LevelizeModel* m, int32_t noIntercept = 0, int32_t fixedLevels = 0) {
  // Inputs such as formatWidthOption, extraVariables and hand-made constructed effects must be set
  // in m before this call, because zlevmod reads them while it builds.
  std::vector<OptionSlot> lists = efftest::modelLists(r);
  return zlevmod(m, static_cast<QorDataSet*>(r.dataSet()), 0, 1, lists.data(), 2, noIntercept, fixedLevels);
}

// CLASS positions follow the CLASS statement, not the data set: b is 0 and a is 1, although a is
// the earlier column. All index lists checked below use these positions.
TEST(ModelBuilding, VariablesEffectsAndDefaults) {
  efftest::parseInStep(step("class b a; model y = x1 a b*a x1*a a(b);"), {}, [](ParsedStep& r) {
    ASSERT_EQ(r.status, 0);
    LevelizeModel m{};
    m.formatWidthOption = -1;
    ASSERT_EQ(build(r, &m), 0);
    EXPECT_EQ(m.status, 0);
    ASSERT_EQ(m.classCount, 2);
    EXPECT_EQ(std::string(m.classVars[0].hostVar->name, 1), "b");
    EXPECT_EQ(m.contCount, 1);
    EXPECT_EQ(m.contVars[0].hostVar->number, 4);  // x1
    EXPECT_EQ(effectNames(m), (Names{"Intercept", "x1", "a", "b*a", "x1*a", "a(b)"}));
    // Five effects are written; the sixth entry of m.effects is the intercept put in front of
    // them.
    EXPECT_EQ(m.effectSpecCount, 5);
    const LevelizeEffect& in = m.effects[0];
    EXPECT_EQ(in.classCount + in.contCount + in.eftCount, 0);
    EXPECT_EQ(in.levelCount, 1);
    EXPECT_EQ(in.parsedEffect, nullptr);
    const LevelizeEffect& ba = m.effects[3];
    EXPECT_EQ(ints(ba.classVars, ba.classCount), (Ints{0, 1}));
    EXPECT_EQ(ba.crossedCount, 2);
    // With no constructed component the full CLASS list is the same array as the effect's own
    // list, not a copy, so a change through one pointer shows in the other.
    EXPECT_EQ(ba.allClassVars, ba.classVars);
    EXPECT_EQ(std::string(ba.baseName), "b*a");
    const LevelizeEffect& nested = m.effects[5];
    EXPECT_EQ(nested.crossedCount, 1);
    EXPECT_EQ(nested.nestedCount, 1);
    // In a(b) the crossed part is a, at position 1, and the nested part is b, at position 0.
    EXPECT_EQ(nested.crossed[0], 1);
    EXPECT_EQ(nested.nested[0], 0);
    EXPECT_EQ(ints(m.effects[4].contVars, m.effects[4].contCount), (Ints{0}));
    // Defaults of the model and its CLASS records.
    EXPECT_EQ(m.defaultOrder, 'M');
    EXPECT_EQ(m.defaultRef, -2);
    EXPECT_EQ(m.levelSeparator, ' ');
    EXPECT_EQ(m.maxEffectNameLength, 20);
    // With formatWidthOption -1 both numeric variables get width 12. The records share one buffer,
    // so the offsets are 0 and 12 and the total is 24.
    for (int32_t k = 0; k < m.classCount; k++) {
      EXPECT_EQ(m.classVars[k].orderCode, 'U');
      EXPECT_EQ(m.classVars[k].refLevel, -2);
      EXPECT_EQ(m.classVars[k].cprefix, -1);
      EXPECT_EQ(m.classVars[k].lprefix, -1);
      EXPECT_EQ(m.classVars[k].formatWidth, 12);
      EXPECT_EQ(m.classVars[k].bufferOffset, 12 * k);
    }
    EXPECT_EQ(m.totalFormatWidth, 24);
    EXPECT_EQ(m.flags, 0);
  });
}

TEST(ModelBuilding, InterceptAndEmptyLists) {
  struct Case {
    const char* statements;
    int32_t noIntercept;
    Names names;
  };
  // The automatic intercept does not depend on what is written: an explicit intercept with
  // noIntercept 0 gives two effects of that name, and an empty list with noIntercept 1 gives a
  // model with no effects at all.
  const Case cases[] = {
      {"model y = ;", 0, {"Intercept"}},
      {"model y = ;", 1, {}},
      {"model y = x1;", 1, {"x1"}},
      {"model y = intercept x1;", 0, {"Intercept", "Intercept", "x1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    efftest::parseInStep(step(c.statements), {}, [&](ParsedStep& r) {
      LevelizeModel m{};
      // fixedLevels is 1 in every case, so its flag must appear both alone and together with the
      // no-intercept flag.
      ASSERT_EQ(build(r, &m, c.noIntercept, 1), 0);
      EXPECT_EQ(effectNames(m), c.names);
      EXPECT_EQ(m.flags, (c.noIntercept ? QOR_LEV_NO_INTERCEPT : 0) | QOR_LEV_FIXED_LEVELS);
      EXPECT_EQ(m.classCount, 0);
      EXPECT_EQ(m.classVars, nullptr);
      EXPECT_EQ(m.totalFormatWidth, 0);
    });
  }
}

// Calls zlevktl directly on hand-filled specs; the parsed step just supplies the running step it
// needs.
TEST(ModelBuilding, ParsedInterceptNamesInAnyCase) {
  efftest::parseInStep(step("model y = ;"), {}, [](ParsedStep&) {
    for (const char* written : {"intercept", "INTERCEPT  ", "InTeRcEpT", "Intercepts"}) {
      SCOPED_TRACE(written);
      EffectSpec parsed{};
      // The longest spelling, INTERCEPT with two trailing blanks, takes 11 bytes and a terminator,
      // so a longer case needs a larger array.
      char name[16];
      std::strcpy(name, written);
      parsed.name = name;
      // The length counts the trailing blanks, so the match has to ignore them. Intercepts, one
      // letter longer, must stay as written.
      parsed.nameLength = (int32_t)std::strlen(written);
      LevelizeEffect e{};
      char* got = zlevktl(&e, &parsed);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::string(got), std::strcmp(written, "Intercepts") == 0 ? "Intercepts" : "Intercept");
    }
    // A length of -1 marks a spec without a name, for which the result is null.
    EffectSpec unnamed{};
    unnamed.nameLength = -1;
    LevelizeEffect e{};
    EXPECT_EQ(zlevktl(&e, &unnamed), nullptr);
  });
}

// A provider of extra variables: descriptors made by hand.
struct Provided {
  QorVarDesc desc[2];
};
// Called once per extra variable with its counter as the index into desc, so a provider may
// announce at most two. The record keeps a pointer into the Provided object, which must therefore
// outlive the model.
void lookupExtra(void* context, QorDataSet*, LevelizeClassVar* record, int32_t counter) {
  record->hostVar = &static_cast<Provided*>(context)->desc[counter];
}

TEST(ModelBuilding, FormattedWidthsUnderEachOption) {
  // sex is a character variable of length 4; the provider's CLASS variable has a format of width 9.
  Provided extra{};
  // Number 99 lies outside the eight columns of the data set, so this variable can come from the
  // provider alone.
  extra.desc[0].number = 99;
  extra.desc[0].type = QOR_VAR_NUMERIC;
  extra.desc[0].formatNameLength = 6;
  std::memcpy(extra.desc[0].formatName, "DOLLAR", 6);
  extra.desc[0].formatWidth = 9;
  extra.desc[0].name = "money";
  extra.desc[0].nameLength = 5;
  ExtraVariableProvider provider{0, 1, nullptr, &extra, &lookupExtra};
  struct Case {
    int32_t option;
    Ints widths;  // sex, a, money
  };
  // Option -1 takes each variable's own width: length 4 for sex, 12 for a without a format, 9 from
  // the format of money. Their offsets are 0, 4 and 16 and the total is 25. Option 0 gives 16 to
  // all three, and a positive option is itself the width.
  const Case cases[] = {{-1, {4, 12, 9}}, {0, {16, 16, 16}}, {7, {7, 7, 7}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    efftest::parseInStep(step("class sex a; model y = a;"), {}, [&](ParsedStep& r) {
      LevelizeModel m{};
      m.formatWidthOption = c.option;
      m.extraVariables = &provider;
      ASSERT_EQ(build(r, &m), 0);
      ASSERT_EQ(m.classCount, 3);
      Ints widths, offsets;
      int32_t total = 0;
      for (int32_t k = 0; k < 3; k++) {
        widths.push_back(m.classVars[k].formatWidth);
        EXPECT_EQ(m.classVars[k].bufferOffset, total);
        total += m.classVars[k].formatWidth;
      }
      EXPECT_EQ(widths, c.widths);
      EXPECT_EQ(m.totalFormatWidth, total);
      EXPECT_EQ(m.maxFormatWidth, *std::max_element(widths.begin(), widths.end()));
    });
  }
}

// The names zz and qq are not columns, so the parse must allow unknown names before the provider
// can resolve them.
TEST(ModelBuilding, ExtraContinuousVariablesFollowTheDataSetOnes) {
  Provided extra{};
  extra.desc[0].name = "zz";
  extra.desc[0].nameLength = 2;
  extra.desc[1].name = "qq";
  extra.desc[1].nameLength = 2;
  ExtraVariableProvider provider{2, 0, &extra, nullptr, &lookupExtra};
  efftest::ParseOptions o;
  o.allowUnknownNames = 1;
  efftest::parseInStep(step("class a; model y = x1 x2 x3 b zlong zz qq*a zz*qq;"), o, [&](ParsedStep& r) {
    ASSERT_EQ(r.status, 0);
    LevelizeModel m{};
    m.extraVariables = &provider;
    ASSERT_EQ(build(r, &m), 0);
    // Since b is not in the CLASS statement it counts as continuous here. The data set variables
    // x1, x2, x3, b and zlong take positions 0 to 4, which puts zz at 5 and qq at 6.
    ASSERT_EQ(m.contCount, 7);
    EXPECT_EQ(m.contVars[5].hostVar, &extra.desc[0]);
    EXPECT_EQ(m.contVars[6].hostVar, &extra.desc[1]);
    ASSERT_EQ(m.effectCount, 9);
    EXPECT_EQ(ints(m.effects[6].contVars, m.effects[6].contCount), (Ints{5}));
    EXPECT_EQ(ints(m.effects[7].contVars, m.effects[7].contCount), (Ints{6}));
    EXPECT_EQ(ints(m.effects[7].classVars, m.effects[7].classCount), (Ints{0}));
    EXPECT_EQ(ints(m.effects[8].contVars, m.effects[8].contCount), (Ints{5, 6}));  // -2 before -3
  });
}

// Constructed effects filled by hand: statement k's pieces named by `names`.
struct HandEfts {
  // The entries of efts point into names and pieceClass, so those vectors must not grow, nor the
  // object be copied or moved, once the constructor has run.
  std::vector<LevelizeEft> efts;
  std::vector<EffectStatementEntry> statements;
  std::vector<std::string> names;
  std::vector<int32_t> pieceClass;
  HandEfts(std::initializer_list<std::vector<std::string>> groups) {
    for (const auto& g : groups) {
      // The size of names before this group is added is the index of its first piece. The groups
      // {p1, p2} and {q1, q2, q3} give the entries {0, 2} and {2, 3}.
      statements.push_back({(int32_t)names.size(), (int32_t)g.size()});
      for (const auto& n : g) names.push_back(n);
    }
    // Every name is in place before any address is taken; a later push_back could move the strings
    // and leave the pieces with dangling pointers.
    efts.resize(names.size());
    pieceClass.assign(names.size(), 1);  // every piece depends on CLASS variable 1
    int32_t at = 0;
    // The index at runs on across statements, so a piece's place in efts is its place in names.
    for (const auto& s : statements)
      for (int32_t k = 0; k < s.eftCount; k++, at++) {
        LevelizeEft& t = efts[at];
        std::memset(&t, 0, sizeof t);
        t.name = const_cast<char*>(names[at].c_str());
        t.nameLength = (int32_t)names[at].size();
        t.pieceCount = s.eftCount;
        t.isPiece = 1;
        t.groupFirstEft = s.firstEft;
        t.classCount = 1;
        t.classVars = &pieceClass[at];
      }
  }
  // Must run before build. The done mark makes the model use these pieces, and the model borrows
  // the arrays, so this object has to live as long as the model.
  void install(LevelizeModel* m) {
    m->effectStatementsDone = 1;
    m->eftCount = (int32_t)efts.size();
    m->efts = efts.data();
    m->eftStatements = statements.data();
  }
};

TEST(ModelBuilding, ConstructedEffectsExpandIntoNamedCopies) {
  HandEfts hand({{"s1", "s2", "s3"}});
  efftest::parseInStep(
      step("effect sp = spline(x1); class a b; model y = sp*a b*sp;"), {}, [&](ParsedStep& r) {
        ASSERT_EQ(r.status, 0);
        LevelizeModel m{};
        hand.install(&m);
        ASSERT_EQ(build(r, &m), 0);
        // Each effect with sp becomes three, one per piece, so two written effects and the
        // intercept give seven. The piece comes first in the name even where the statement has
        // b*sp.
        EXPECT_EQ(effectNames(m), (Names{"Intercept", "s1*a", "s2*a", "s3*a", "s1*b", "s2*b", "s3*b"}));
        EXPECT_EQ(m.expansionCounts[0], 3);
        for (int32_t i = 1; i <= 3; i++) {
          const LevelizeEffect& e = m.effects[i];
          // The first effect of an expansion is not a copy; those for the second and third pieces
          // are.
          EXPECT_EQ(e.isCopy, i > 1 ? 1 : 0);
          EXPECT_EQ(ints(e.efts, e.eftCount), (Ints{i - 1}));
          EXPECT_EQ(ints(e.classVars, e.classCount), (Ints{0}));
          EXPECT_EQ(e.crossedCount, 1);
          // The base name keeps the effect as written, while name carries the piece.
          EXPECT_EQ(std::string(e.baseName), "sp*a");
          EXPECT_EQ(e.eftTable, &m);
          // The pieces' CLASS variable b comes before the effect's own a.
          EXPECT_EQ(ints(e.allClassVars, e.allClassCount), (Ints{1, 0}));
        }
        // In b*sp the effect's own b is also the CLASS variable of the pieces, so it is listed
        // once.
        EXPECT_EQ(ints(m.effects[4].allClassVars, m.effects[4].allClassCount), (Ints{1}));
        EffectSpec* spa = efftest::slotEffects(r.find("MODEL"), 5)[0];
        int32_t first = -9, count = -9;
        // One parsed effect maps to a run of model effects: sp*a starts at 1 and covers 3.
        EXPECT_EQ(zlevMatchKTLEfToEf(spa, &m, nullptr, &first, &count), 1);
        EXPECT_EQ(first, 1);
        EXPECT_EQ(count, 3);
        // A selected copy is eligible: the walk ends at it.
        std::vector<int32_t> selected(m.effectCount, 0);
        // With effect 3 selected the run stops before it, leaving effects 1 and 2 and so a count
        // of 2.
        selected[3] = 1;
        EXPECT_EQ(zlevMatchKTLEfToEf(spa, &m, selected.data(), &first, &count), 1);
        EXPECT_EQ(first, 1);
        EXPECT_EQ(count, 2);
        // An effect without a parsed effect is matched by name.
        EffectSpec byName{};
        char interceptName[] = "Intercept";
        byName.name = interceptName;
        byName.nameLength = 9;
        EXPECT_EQ(zlevMatchKTLEfToEf(&byName, &m, nullptr, &first, &count), 1);
        EXPECT_EQ(first, 0);
        EXPECT_EQ(count, 1);
        // Now only Intercep is compared, which matches no effect: the result is 0 and the first
        // index is -1.
        byName.nameLength = 8;
        EXPECT_EQ(zlevMatchKTLEfToEf(&byName, &m, nullptr, &first, &count), 0);
        EXPECT_EQ(first, -1);
      });
}

// Components follow the order of the EFFECT statements, not that of the product, so q*p yields
// names starting with p. Two pieces times three give six effects.
TEST(ModelBuilding, TwoConstructedComponentsTheSecondFastest) {
  HandEfts hand({{"p1", "p2"}, {"q1", "q2", "q3"}});
  efftest::parseInStep(step("effect p = poly(x1); effect q = poly(x2); model y = q*p;"), {},
                       [&](ParsedStep& r) {
                         ASSERT_EQ(r.status, 0);
                         LevelizeModel m{};
                         hand.install(&m);
                         ASSERT_EQ(build(r, &m, 1), 0);
                         ASSERT_EQ(m.effectCount, 6);
                         EXPECT_EQ(effectNames(m),
                                   (Names{"p1*q1", "p1*q2", "p1*q3", "p2*q1", "p2*q2", "p2*q3"}));
                         // Piece numbers run over both statements: p1 and p2 are 0 and 1, q1 to q3
                         // are 2 to 4. The last effect, p2*q3, therefore holds 1 and 4.
                         EXPECT_EQ(ints(m.effects[5].efts, 2), (Ints{1, 4}));
                       });
}

// The full name has 25 bytes, and the default limit of 20 falls just before *a(b).
TEST(ModelBuilding, GeneratedNamesAreCutToTheLimit) {
  HandEfts hand({{"a_long_piece_name"}});
  efftest::parseInStep(step("effect sp = spline(x1); class a b; model y = x1*sp*a(b);"), {},
                       [&](ParsedStep& r) {
                         ASSERT_EQ(r.status, 0);
                         LevelizeModel m{};
                         hand.install(&m);
                         ASSERT_EQ(build(r, &m, 1), 0);
                         ASSERT_EQ(m.effectCount, 1);
                         // x1*a_long_piece_name*a(b) cut to 20 bytes.
                         EXPECT_EQ(std::string(m.effects[0].name), "x1*a_long_piece_name");
                         // The stored name has already lost its end, so the second call must build
                         // the name again from the effect's lists to get all 25 bytes.
                         m.maxEffectNameLength = 40;
                         zlevMakeEffectName(&m, &m.effects[0]);
                         EXPECT_EQ(std::string(m.effects[0].name), "x1*a_long_piece_name*a(b)");
                       });
}

TEST(ModelBuilding, ListHelpers) {
  efftest::parseInStep(step("class a; model y = x1;"), {}, [](ParsedStep& r) {
    LevelizeModel m{};
    m.formatWidthOption = -1;
    ASSERT_EQ(build(r, &m), 0);
    QorDataSet* ds = static_cast<QorDataSet*>(r.dataSet());
    // CLASS list: a (2) is there; numbers below 1 and repeats change nothing.
    for (int32_t v : {2, 0, -3}) {
      zlevAddToClassList(ds, &m, &v);
      EXPECT_EQ(m.classCount, 1);
    }
    int32_t sex = 7;
    zlevAddToClassList(ds, &m, &sex);
    ASSERT_EQ(m.classCount, 2);
    const LevelizeClassVar& added = m.classVars[1];
    EXPECT_EQ(added.hostVar->number, 7);
    // The new record follows a in the shared buffer: its offset is the old total of 12, and its
    // width of 4 raises the total to 16.
    EXPECT_EQ(added.bufferOffset, 12);
    EXPECT_EQ(added.formatWidth, 4);
    // A record added later keeps zeros here, where records made by zlevmod have order U and prefix
    // -1.
    EXPECT_EQ(added.orderCode, 0);
    EXPECT_EQ(added.cprefix, 0);
    EXPECT_EQ(m.totalFormatWidth, 16);
    EXPECT_EQ(zlevPosOnClassList(&m, 7), 1);
    EXPECT_EQ(zlevPosOnClassList(&m, 3), -1);
    const int32_t some[] = {3, 4, 7};
    EXPECT_EQ(zlevIsOnClassList(&m, 3, some), 1);
    // With a count of 2 just 3 and 4 are looked at, so the match on 7 is not reached.
    EXPECT_EQ(zlevIsOnClassList(&m, 2, some), 0);
    // Continuous list: x1 (4) is at 0; x2 is new; sex is a character variable.
    int32_t numbers[] = {4, 0, 5, 7};
    int32_t positions[] = {-9, -9, -9, -9};
    // Variable 4 is found at 0 and 5 is appended at 1; both numbers are then set to zero. The
    // entry 0 is passed over and its position stays -9. Variable 7 takes position 2 but keeps its
    // number, and the call returns 1.
    EXPECT_EQ(zlevAddContVars(ds, &m, 4, numbers, positions), 1);
    EXPECT_EQ(ints(positions, 4), (Ints{0, -9, 1, 2}));
    EXPECT_EQ(ints(numbers, 4), (Ints{0, 0, 0, 7}));
    EXPECT_EQ(m.contCount, 3);
    EXPECT_EQ(m.contVars[1].hostVar->number, 5);
    int32_t list[] = {3, -1, 3, 1, 2, 1, -1};
    // The list is compacted in place: the first occurrence of each number stays in order and the
    // -1 entries go. Only the first 3 entries, the returned count, are meaningful afterwards.
    ASSERT_EQ(zlevEliminateListDups(list, 7), 3);
    EXPECT_EQ(ints(list, 3), (Ints{3, 1, 2}));
  });
}

TEST(ModelBuilding, EffectAddedLaterTakesItsArraysFromThePool) {
  HandEfts hand({{"s1", "s2"}});
  efftest::parseInStep(step("effect sp = spline(x1); class a; model y = a; lsmeans a;"), {}, [&](ParsedStep& r) {
    ASSERT_EQ(r.status, 0);
    LevelizeModel m{};
    hand.install(&m);
    ASSERT_EQ(build(r, &m), 0);
    EffectSpec parsed{};
    // The first code stands for the first EFFECT statement, sp, and the 0 for CLASS position 0,
    // which is a.
    int32_t cross[] = {QOR_EFFECT_CONSTRUCTED_BASE, 0};
    parsed.crossVars = {2, 0, cross};
    char name[] = "sp*a";
    parsed.name = name;
    parsed.nameLength = 4;
    MemPool* pool = xmpoolc(0, 1024, 0);
    LevelizeEffect e{};
    zlevktlAddLater(&m, &e, &parsed, pool);
    EXPECT_EQ(std::string(e.name), "sp*a");
    EXPECT_EQ(e.baseName, nullptr);
    // Although sp has two pieces, an effect added later is not expanded: it takes the first piece,
    // and its base name and full CLASS list stay null.
    EXPECT_EQ(ints(e.efts, e.eftCount), (Ints{0}));
    EXPECT_EQ(ints(e.classVars, e.classCount), (Ints{0}));
    EXPECT_EQ(e.allClassVars, nullptr);
    EXPECT_EQ(e.model, &m);
    // The arrays of e belong to this pool, so e must not be used after it is deleted.
    xmpoold(pool);
  });
}

}  // namespace

}  // namespace effects_model_building_test
