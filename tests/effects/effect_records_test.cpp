// Parsed effect records: list insertion order, comparison, release and the
// callback installation, on records made by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor/effects/effect_parser.h"
#include "qor/services.h"
#include "qor_test.h"

namespace effects_effect_records_test {

namespace {

using Codes = std::vector<int32_t>;
Codes codes(const EffectIndexList& l) { return Codes(l.items, l.items + l.count); }

TEST(EffectRecords, InsertionKeepsTheCodeOrder) {
  qortest::runInStep([] {
    EffectSpec* e = zefNewEffect(nullptr);
    // Crossed: repeats of a position are dropped, constructed codes never are.
    for (int32_t c : {3, -10000001, 1, -10000000, 3, -10000000, 0})
      InsertElemInList(c, e, QOR_EFLIST_CROSS, nullptr);
    EXPECT_EQ(codes(e->crossVars), (Codes{-10000000, -10000000, -10000001, 0, 1, 3}));
    // Continuous: repeats kept, unknown names in order of first use before positions.
    for (int32_t c : {2, -3, 0, -2, 2}) InsertElemInList(c, e, QOR_EFLIST_CONT, nullptr);
    EXPECT_EQ(codes(e->contVars), (Codes{-2, -3, 0, 2, 2}));
    // Growth past the first ten entries.
    for (int32_t c = 30; c > 10; c--) InsertElemInList(c, e, QOR_EFLIST_NEST, nullptr);
    EXPECT_EQ(e->nestVars.count, 20);
    EXPECT_EQ(e->nestVars.capacity, 20);
    EXPECT_EQ(e->nestVars.items[0], 11);
    EXPECT_EQ(e->nestVars.items[19], 30);
    // Fixed-value nesting: the value texts move with their entries.
    InsertElemInList(5, e, QOR_EFLIST_NESTV, "five");
    InsertElemInList(2, e, QOR_EFLIST_NESTV, "two");
    InsertElemInList(5, e, QOR_EFLIST_NESTV, "again");
    EXPECT_EQ(codes(e->nestvVars), (Codes{2, 5}));
    ASSERT_EQ(e->nestvValues.count, 2);
    EXPECT_EQ(std::string(e->nestvValues.items[0], 16), "two             ");
    EXPECT_EQ(std::string(e->nestvValues.items[1], 16), "five            ");
    zeffre(nullptr, e);
    zeffre(nullptr, nullptr);
  });
}

TEST(EffectRecords, ComparisonOrdersByListsThenValues) {
  qortest::runInStep([] {
    auto make = [](Codes cont, Codes cross, const char* value) {
      EffectSpec* e = zefNewEffect(nullptr);
      for (int32_t c : cont) InsertElemInList(c, e, QOR_EFLIST_CONT, nullptr);
      for (int32_t c : cross) InsertElemInList(c, e, QOR_EFLIST_CROSS, nullptr);
      if (value) InsertElemInList(0, e, QOR_EFLIST_NESTV, value);
      return e;
    };
    EffectSpec* ab = make({}, {0, 1}, nullptr);
    EffectSpec* ba = make({}, {1, 0}, nullptr);
    EffectSpec* a = make({}, {0}, nullptr);
    EffectSpec* xa = make({0}, {0}, nullptr);
    EffectSpec* v1 = make({}, {0}, "abc");
    EffectSpec* v2 = make({}, {0}, "abd");
    int32_t r = 99;
    EXPECT_EQ(EqualEffects(ab, ba, 0, &r), 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(EqualEffects(a, ab, 0, &r), -1);  // fewer crossed entries
    EXPECT_EQ(EqualEffects(xa, ab, 0, &r), 1);  // the continuous count decides first
    EXPECT_EQ(EqualEffects(v1, v2, 0, &r), -3);  // value texts: the differing position
    EXPECT_EQ(EqualEffects(v2, v1, 1, &r), 3);
    ba->kind = 9;
    EXPECT_EQ(EqualEffects(ab, ba, 0, &r), -1);
    // Unlinking from a chain.
    ab->next = a;
    a->next = xa;
    zeffre(&ab, a);
    EXPECT_EQ(ab->next, xa);
  });
}

void otherCallback(StatementParseState*, TokenRecord*, ParseActionRecord*) {}

TEST(EffectRecords, InstallingTheCallbackKeepsAnExistingOne) {
  StatementParseState st{};
  zefprsf(&st);
  EXPECT_EQ(st.callback, &zeffect);
  st.callback = &otherCallback;
  zefprsf(&st);
  EXPECT_EQ(st.callback, &otherCallback);
  zefprsf(nullptr);
}

}  // namespace

}  // namespace effects_effect_records_test
