// Effect lists through the host parser: chains, statement slots, names,
// messages and statuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "effect_test_grammar.h"
#include "qor/effects/effect_parser.h"
#include "qor_test.h"

namespace {

using efftest::ParsedStep;
using Names = std::vector<std::string>;
using Codes = std::vector<int32_t>;

// The file is written on the first call and shared by the tests. Its header order fixes the
// variable numbers, and sex and name are its two character columns, needed by the typed lists and
// the type error.
const std::string& dataPath() {
  static const std::string p = efftest::writeCsv(
      "lists",
      "y,a,b,c,d,x1,x2,x3,sex,name,w,Treatment,Location,Year,"
      "a_variable_name_of_32_characters\n"
      "1,1,1,1,1,1,2,3,M,ann,1,1,1,1,1\n"
      "2,2,1,2,1,2,3,4,F,bob,1,2,2,2,2\n");
  return p;
}

std::string step(const std::string& statements) {
  return "proc effproc data='" + dataPath() + "';\n" + statements;
}

// Copying the list into a vector lets gtest compare it whole and print both sides when they
// differ.
Codes codes(const EffectIndexList& l) { return Codes(l.items, l.items + l.count); }

struct Message {
  int32_t catalog, number;
  std::vector<std::string> args;
};

// Only catalog 174 is kept, so a case can expect no effect message even where the host logs one of
// its own under another catalog.
std::vector<Message> effectMessages() {
  std::vector<Message> v;
  for (const auto& e : qortest::logEntries())
    if (e.catalog == 174) v.push_back({e.catalog, e.number, e.args});
  return v;
}

// One program and what must be left after parsing it. The slot holds the effects of one statement
// as written there, while the chain holds each effect of the step once. For "model y = a b;
// lsmeans b a;" the slot is b, a and the chain stays a, b.
struct Case {
  const char* title;
  const char* statements;
  int16_t status;          // parse state's status
  Names slot;              // names in the slot of the statement below
  // The keyword and slotIndex go together: MODEL keeps its effects in slot 5, while LSMEANS,
  // CONTRAST and SLICE keep theirs in slot 1.
  const char* statement;   // keyword of the statement whose slot is checked
  int32_t slotIndex;
  Names chain;             // names on the effect chain
  // Expected messages in the order logged. An argument list may be shorter than the logged one,
  // because only the trailing arguments are compared.
  std::vector<std::pair<int32_t, Names>> messages;  // 174/number and arguments
  int32_t allowUnknown = 0;
};

// The name cases turn on a limit of 20 columns. Treatment*Location*Year has 23, so the widest
// parts shrink until Treatme*Locatio*Year has 7 + 1 + 7 + 1 + 4 = 20. Eleven parts cut to one
// letter each still need 11 + 10 = 21, so the effect gets the fixed long name and message 10. In
// the bar cases a limit drops products by their number of variables: a*b*c|x1 @2 keeps only x1,
// since a*b*c has three and its product with x1 four.
const Case kCases[] = {
    {"same effect written twice", "class a b; model y = a b a*b b*a;", 0,
     {"a", "b", "a*b"}, "MODEL", 5, {"a", "b", "a*b"}, {}},
    {"crossing a CLASS variable with itself", "class a; model y = a*a x1*x1;", 0,
     {"a", "x1*x1"}, "MODEL", 5, {"a", "x1*x1"}, {}},
    {"continuous parts come first", "class a; model y = x1*a a*x1;", 0,
     {"x1*a"}, "MODEL", 5, {"x1*a"}, {}},
    {"nesting", "class a b c d; model y = a*b(c d) a(b);", 0,
     {"a*b(c*d)", "a(b)"}, "MODEL", 5, {"a*b(c*d)", "a(b)"}, {}},
    {"intercept", "class a; model y = intercept a;", 0,
     {"Intercept", "a"}, "MODEL", 5, {"Intercept", "a"}, {}},
    {"numbered range", "model y = x1-x3;", 0,
     {"x1", "x2", "x3"}, "MODEL", 5, {"x1", "x2", "x3"}, {}},
    {"positional and typed ranges", "model y = x1--x3 a-numeric-c;", 0,
     {"x1", "x2", "x3", "a", "b", "c"}, "MODEL", 5, {"x1", "x2", "x3", "a", "b", "c"}, {}},
    {"prefix list", "model y = x:;", 0,
     {"x1", "x2", "x3"}, "MODEL", 5, {"x1", "x2", "x3"}, {}},
    {"numeric keyword list keeps long names whole", "model y = _numeric_;", 0,
     {"y", "a", "b", "c", "d", "x1", "x2", "x3", "w", "Treatment", "Location", "Year",
      "a_variable_name_of_32_characters"},
     "MODEL", 5, {"y", "a", "b", "c", "d", "x1", "x2", "x3", "w", "Treatment", "Location", "Year",
                  "a_variable_name_of_32_characters"}, {}},
    {"a long name written as a term is cut", "model y = a_variable_name_of_32_characters;", 0,
     {"a_variable_name_of_3"}, "MODEL", 5, {"a_variable_name_of_3"}, {}},
    {"a long name from a prefix list is cut", "model y = a_var:;", 0,
     {"a_variable_name_of_3"}, "MODEL", 5, {"a_variable_name_of_3"}, {}},
    {"widest parts trimmed first", "class Treatment Location Year; model y = Treatment*Location*Year;", 0,
     {"Treatme*Locatio*Year"}, "MODEL", 5, {"Treatme*Locatio*Year"}, {}},
    {"eleven one-letter parts do not fit",
     "class a b c d; model y = a*b*c*d*x1*x2*x3*w*y*Year*Location;", 0,
     {"LONGNAME EFFECT"}, "MODEL", 5, {"LONGNAME EFFECT"}, {{10, {}}}},
    {"bars", "class a b c; model y = a|b|c;", 0,
     {"a", "b", "a*b", "c", "a*c", "b*c", "a*b*c"}, "MODEL", 5,
     {"a", "b", "a*b", "c", "a*c", "b*c", "a*b*c"}, {}},
    {"bars with a limit", "class a b c; model y = a|b|c @2;", 0,
     {"a", "b", "a*b", "c", "a*c", "b*c"}, "MODEL", 5, {"a", "b", "a*b", "c", "a*c", "b*c"}, {}},
    {"a bar group of one variable twice", "class a; model y = a|a;", 0, {"a"}, "MODEL", 5, {"a"}, {}},
    {"product crossed and nested is discarded", "class a b; model y = a|b(a);", 0,
     {"a", "b(a)"}, "MODEL", 5, {"a", "b(a)"}, {}},
    {"nested term in a bar group", "class a b c; model y = a(b)|c;", 0,
     {"a(b)", "c", "a*c(b)"}, "MODEL", 5, {"a(b)", "c", "a*c(b)"}, {}},
    {"continuous bars keep repeats", "model y = x1|x1;", 0,
     {"x1", "x1*x1"}, "MODEL", 5, {"x1", "x1*x1"}, {}},
    {"a product found in the chain is not added twice", "class a b; model y = a*b a|b;", 0,
     {"a*b", "a", "b"}, "MODEL", 5, {"a*b", "a", "b"}, {}},
    {"first term above the limit", "class a b c; model y = a*b*c|x1 @2;", 0,
     {"x1"}, "MODEL", 5, {"x1"}, {}},
    {"lsmeans of model effects", "class a b; model y = a b; lsmeans b a;", 0,
     {"b", "a"}, "LSMEANS", 1, {"a", "b"}, {}},
    {"contrast keeps repeats", "class a; model y = a; contrast 'c' a 1 -1 a 1 -1;", 0,
     {"a", "a"}, "CONTRAST", 1, {"a"}, {}},
    // Failures.
    {"nested continuous variable", "class a; model y = a(x1);", 2000, {}, "MODEL", 5, {}, {{1, {}}}},
    {"lsmeans of an effect not in the model", "class a b; model y = a; lsmeans a|b;", 2000,
     {"a"}, "LSMEANS", 1, {"a"}, {{2, {"LSMEANS"}}}},
    {"slice of an effect not in the model", "class a b; model y = a; slice b;", 2000,
     {}, "SLICE", 1, {"a"}, {{2, {"SLICE"}}}},
    {"continuous lsmeans term without EFFECT statement", "class a; model y = a x1; lsmeans x1;", 2000,
     {}, "LSMEANS", 1, {"a", "x1"}, {{3, {}}}},
    {"list operator with a bar", "class a; model y = a|b-c;", 2000, {}, "MODEL", 5, {}, {{4, {}}}},
    {"CLASS after the model", "class a; model y = a; class b;", 2000, {"a"}, "MODEL", 5, {"a"},
     {{5, {"CLASS"}}}},
    {"unknown name", "model y = zz;", 2000, {}, "MODEL", 5, {}, {{6, {"zz"}}}},
    {"range end with two variables", "model y = x1*x2-x3;", 2000, {}, "MODEL", 5, {}, {{7, {}}}},
    {"character variable as continuous", "model y = sex;", 2000, {}, "MODEL", 5, {"sex"}, {{8, {"sex"}}}},
    {"limit after a single term", "class a; model y = a @2;", 0, {"a"}, "MODEL", 5, {"a"}, {{16, {}}}},
    {"two EFFECT statements of one name",
     "effect e1 = collection(x1 x2); effect E1 = collection(x2 x3); class a; model y = a;", 2000,
     {}, "MODEL", 5, {}, {{22, {"E1"}}}},
    {"EFFECT statement named like a variable", "effect x1 = collection(x2 x3); class a; model y = a;",
     2000, {}, "MODEL", 5, {}, {{30, {"x1"}}}},
    {"nested name that is not a variable",
     "effect e1 = collection(x1 x2); class a; model y = a(e1);", 2000, {}, "MODEL", 5, {}, {{31, {"e1"}}}},
    {"prefix list in a bar group", "class a; model y = a|x:;", 2000, {}, "MODEL", 5, {}, {{93, {}}}},
    {"prefix list after a star", "class a; model y = a*x:;", 2000, {}, "MODEL", 5, {}, {{93, {}}}},
    {"empty prefix list", "model y = zz:;", 2000, {}, "MODEL", 5, {}, {}},
    // The end is resolved as a term first.
    {"range end not in the data set", "model y = x1-x9;", 2000, {}, "MODEL", 5, {}, {{6, {"x9"}}}},
    {"unknown names where they are allowed", "class a; model y = a*zz zz q x1-x3 x2-x4;", 0,
     {"zz*a", "zz", "q", "x1", "x2", "x3", "x4"}, "MODEL", 5, {"zz*a", "zz", "q", "x1", "x2", "x3", "x4"}, {}, 1},
};

TEST(EffectLists, TableOfStatements) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    // The messages are counted per case, so those of the case before must be gone.
    qortest::clearLog();
    efftest::ParseOptions o;
    o.allowUnknownNames = c.allowUnknown;
    efftest::parseInStep(step(c.statements), o, [&](ParsedStep& r) {
      EXPECT_EQ(r.status, c.status);
      // A statement that failed is not kept; the slot of a kept one is checked.
      ParsedStatement* s = r.find(c.statement);
      // A missing statement is an error only when the parse should succeed. After a failure it may
      // be absent, but one accepted earlier is still checked: when CLASS follows the model, MODEL
      // keeps its effect a.
      if (c.status == 0) {
        ASSERT_NE(s, nullptr);
      }
      if (s) {
        EXPECT_EQ(efftest::slotNames(s, c.slotIndex), c.slot);
      }
      // The chain is checked for failed parses too, because an effect can stay on it after its
      // statement was refused. The character variable sex is such a case.
      EXPECT_EQ(efftest::chainNames(r.context), c.chain);
    });
    std::vector<Message> got = effectMessages();
    // Equal counts are required before c.messages is indexed by k. This stands outside the
    // callback, so a mismatch ends the whole test and not just the case.
    ASSERT_EQ(got.size(), c.messages.size());
    for (size_t k = 0; k < got.size(); k++) {
      EXPECT_EQ(got[k].number, c.messages[k].first);
      // Names are logged as length and bytes: the text is the last argument.
      const Names& want = c.messages[k].second;
      // This guards the subtraction below, which is unsigned and would wrap if fewer arguments
      // were logged than expected. With two logged and one wanted, index 2 - 1 + 0 = 1 picks the
      // last.
      ASSERT_GE(got[k].args.size(), want.size());
      for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(got[k].args[got[k].args.size() - want.size() + i], want[i]);
    }
  }
}

}  // namespace

namespace {

// Variable numbers of the data set above.
enum { kY = 1, kA = 2, kX1 = 6, kX2 = 7, kX3 = 8 };

// CLASS variables are coded by their position in the CLASS list and constructed effects by
// negative codes going down from -10000000 in the order of their EFFECT statements.
TEST(EffectLists, EntryCodesOrderConstructedEffectsFirst) {
  qortest::clearLog();
  efftest::parseInStep(
      step("effect e1 = collection(x1 x2); effect e2 = collection(x2 x3); class b a;"
           " model y = e2*a*e1 a*b b*a;"),
      {}, [&](ParsedStep& r) {
        ASSERT_EQ(r.status, 0);
        std::vector<EffectSpec*> effects = efftest::slotEffects(r.find("MODEL"), 5);
        // Three terms give two effects, because a*b and b*a have the same codes once ordered.
        ASSERT_EQ(effects.size(), 2u);
        // The term was written e2*a*e1. Ordering puts e1 at -10000000, then e2 at -10000001, then
        // a, which is entry 1 of the CLASS list b, a.
        EXPECT_EQ(codes(effects[0]->crossVars), (Codes{-10000000, -10000001, 1}));
        EXPECT_EQ(std::string(effects[0]->name), "e1*e2*a");
        EXPECT_EQ(codes(effects[1]->crossVars), (Codes{0, 1}));  // b before a in the CLASS list
        EXPECT_EQ(std::string(effects[1]->name), "b*a");
        EXPECT_EQ(r.context->effectNameCount, 2);
      });
}

// Parsing a range first resolves its two ends as terms, which can append them to the continuous
// list ahead of the variables between them. The cases show when that order is undone.
TEST(EffectLists, RangeEndpointsLeaveTheContinuousListUnlessInUse) {
  struct RangeCase {
    const char* statements;
    Codes list;                    // continuous list after the parse
    // Positions index the continuous list and are not variable numbers. In the RANDOM case the
    // list is x1, x3, x2, so the effects x1, x2, x3 point at 0, 2 and 1.
    std::vector<Codes> positions;  // contVars of the slot's effects
  };
  const RangeCase cases[] = {
      // Endpoints appended by the terms x1 and x3 are dropped, then re-added in order.
      {"model y = x1-x3;", {kX1, kX2, kX3}, {{0}, {1}, {2}}},
      // x3 is used by an earlier effect and keeps its place.
      {"model y = x3 x1-x3;", {kX3, kX1, kX2}, {{0}, {1}, {2}}},
      // RANDOM keeps the endpoints where the terms put them.
      {"class a; model y = a; random x1-x3;", {kX1, kX3, kX2}, {{0}, {2}, {1}}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.statements);
    efftest::parseInStep(step(c.statements), {}, [&](ParsedStep& r) {
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(r.stepList(1), c.list);
      // RANDOM is looked for first because its case has a MODEL statement as well, and the range
      // under test is in RANDOM. The slot index below has to follow the same choice.
      ParsedStatement* s = r.find("RANDOM") ? r.find("RANDOM") : r.find("MODEL");
      std::vector<EffectSpec*> effects = efftest::slotEffects(s, r.find("RANDOM") ? 1 : 5);
      ASSERT_EQ(effects.size(), c.positions.size());
      for (size_t k = 0; k < effects.size(); k++) EXPECT_EQ(codes(effects[k]->contVars), c.positions[k]);
    });
  }
}

// Every non-empty subset of the group's variables with at most n of them.
std::vector<std::set<std::string>> subsets(const std::vector<std::string>& vars, size_t n) {
  std::vector<std::set<std::string>> out;
  // Bit k of the mask stands for vars[k]; starting at 1 leaves out the empty set. Four variables
  // give masks 1 to 15, of which 10 have at most two bits set. The shift limits the list to fewer
  // variables than an unsigned has bits.
  for (unsigned mask = 1; mask < (1u << vars.size()); mask++) {
    std::set<std::string> s;
    for (size_t k = 0; k < vars.size(); k++)
      if (mask & (1u << k)) s.insert(vars[k]);
    if (s.size() <= n) out.push_back(s);
  }
  return out;
}

TEST(EffectLists, BarGroupsGiveEveryProductUnderTheLimit) {
  const std::vector<std::string> vars = {"a", "b", "c", "d"};
  // Zero stands for a group written without a limit, so all 15 products are expected. A limit of 4
  // must give the same set, as no product has more than four variables.
  for (int limit : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(limit);
    std::string group = "a|b|c|d" + (limit ? " @" + std::to_string(limit) : std::string());
    efftest::parseInStep(step("class a b c d; model y = " + group + ";"), {}, [&](ParsedStep& r) {
      ASSERT_EQ(r.status, 0);
      Names names = efftest::slotNames(r.find("MODEL"), 5);
      std::set<std::set<std::string>> got;
      // Each name is split into a set of variables, so the comparison does not depend on how a
      // product orders its parts.
      for (const std::string& n : names) {
        std::set<std::string> parts;
        size_t at = 0;
        // For "a*b" the star is at 1: "a" is inserted and the search goes on from 2, where it
        // finds no other. The part after the last star, here "b", is added below the loop.
        for (size_t star; (star = n.find('*', at)) != std::string::npos; at = star + 1)
          parts.insert(n.substr(at, star - at));
        parts.insert(n.substr(at));
        got.insert(parts);
      }
      std::vector<std::set<std::string>> want = subsets(vars, limit ? (size_t)limit : vars.size());
      // The count catches a product listed twice, which the set of sets would hide.
      EXPECT_EQ(names.size(), want.size());
      EXPECT_EQ(got, std::set<std::set<std::string>>(want.begin(), want.end()));
      // Order is checked once, on the full group: each new variable comes first, followed by its
      // products with everything listed before it.
      if (limit == 0) {
        EXPECT_EQ(names, (Names{"a", "b", "a*b", "c", "a*c", "b*c", "a*b*c", "d", "a*d", "b*d", "a*b*d",
                                "c*d", "a*c*d", "b*c*d", "a*b*c*d"}));
      }
    });
  }
}

// Unlike the other failures, this one ends the step, so the callback is not expected to run and
// the result is read from the return code.
TEST(EffectLists, RangeEndpointThatIsAConstructedEffectStopsTheStep) {
  qortest::clearLog();
  efftest::ParseOptions o;
  o.expectBody = false;
  int64_t rc = efftest::parseInStep(
      step("effect e1 = collection(x1 x2); effect e2 = collection(x2 x3); model y = e1-e2;"), o,
      [](ParsedStep&) {});
  EXPECT_GE(rc, 2000);
  EXPECT_NE(qortest::findMessage(174, 4), nullptr);
}

TEST(EffectLists, TooManyUnknownNames) {
  qortest::clearLog();
  // Names already taken up to the last code above the constructed-effect codes.
  static const char* kTaken = "taken";
  // Every entry points at the same string, so only the pointers take room, about 80 MB at eight
  // bytes each. The vector has to outlive the parse, because the context borrows its storage.
  std::vector<char*> names(9999998, const_cast<char*>(kTaken));
  efftest::ParseOptions o;
  o.allowUnknownNames = 1;
  // The hook fills the table before the statement is parsed, so zz is the first name that finds no
  // code left.
  o.prepare = [&](EffectParseContext* c) {
    c->unknownNames = names.data();
    c->unknownNameCount = (int32_t)names.size();
  };
  efftest::parseInStep(step("model y = zz;"), o, [&](ParsedStep& r) {
    EXPECT_EQ(r.status, 2000);
    // The borrowed array is taken out of the context while the step is still open, so that later
    // cleanup cannot treat it as memory from the session pool.
    r.context->unknownNames = nullptr;  // not the session pool's
    r.context->unknownNameCount = 0;
  });
  const qor::host::LogEntry* m = qortest::findMessage(174, 33);
  ASSERT_NE(m, nullptr);
  // The message reports how many names were already held, not the number that was refused.
  EXPECT_EQ(m->args, (std::vector<std::string>{"9999998"}));
}

// In "a a|b" the second a must be found on the chain and reported as a duplicate, while b and a*b
// are added as new effects. One statement thus reaches both outcomes of the search.
TEST(EffectLists, DebugListingShowsTheChainSearch) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // The session's stream is saved here and put back before the temporary file is closed, so the
  // session is not left with a closed stream.
  std::FILE* before = qortest::session().listingStream();
  qortest::session().setListingStream(f);
  efftest::ParseOptions o;
  o.debug = true;
  efftest::parseInStep(step("class a b; model y = a a|b;"), o, [](ParsedStep& r) { EXPECT_EQ(r.status, 0); });
  qortest::session().setListingStream(before);
  // The listing was written through the same stream, so reading has to start again from the
  // beginning.
  std::rewind(f);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  EXPECT_NE(text.find("ADDEFF: Current effect ptr = *efa    = "), std::string::npos);
  EXPECT_NE(text.find("ADDEFF: Search the effect chain:"), std::string::npos);
  EXPECT_NE(text.find("New effect -- add it to the effect chain"), std::string::npos);
  EXPECT_NE(text.find("Duplicate"), std::string::npos);
  // These are the codes of a*b: a and b are entries 0 and 1 of the CLASS list.
  EXPECT_NE(text.find(" Cross vars:    0    1"), std::string::npos);
  // Addresses differ from run to run, so only their prefix can be checked.
  EXPECT_NE(text.find("0x"), std::string::npos);
}

}  // namespace

namespace {

TEST(EffectLists, ListsNeedAnInputDataSet) {
  struct Case {
    const char* statements;
    int16_t status;
  };
  // Unknown names are allowed, so only the list expansion needs the data set.
  const Case cases[] = {{"random a--b;", 1012}, {"random x:;", 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    qortest::clearLog();
    efftest::ParseOptions o;
    o.allowUnknownNames = 1;
    // The PROC statement has no data option, which is what leaves the step without a data set.
    efftest::parseInStep(std::string("proc effproc;\n") + c.statements, o, [&](ParsedStep& r) {
      EXPECT_EQ(r.dataSet(), nullptr);
      EXPECT_EQ(r.status, c.status);
    });
    EXPECT_NE(qortest::findMessage(174, 94), nullptr);
  }
}

// An EFFECT statement has to come before the first effect is parsed. The refusal is the same
// message 5 that a late CLASS statement gets, with the keyword as its argument.
TEST(EffectLists, EffectStatementAfterEffects) {
  qortest::clearLog();
  efftest::parseInStep(step("class a; model y = a; effect e1 = collection(x1 x2);"), {},
                       [](ParsedStep& r) { EXPECT_EQ(r.status, 2000); });
  const qor::host::LogEntry* m = qortest::findMessage(174, 5);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->args, (std::vector<std::string>{"EFFECT"}));
}

}  // namespace

namespace {

TEST(EffectLists, RangeWithAGapFailsTheStatement) {
  // The file has x1 and x3 but no x2. A numbered range generates every name between its ends, so
  // having both ends is not enough.
  const std::string gap = efftest::writeCsv("gap", "y,x1,x3\n1,1,3\n");
  qortest::clearLog();
  efftest::parseInStep("proc effproc data='" + gap + "';\nmodel y = x1-x3;", {},
                       [](ParsedStep& r) { EXPECT_EQ(r.status, 2000); });
  EXPECT_NE(qortest::findMessage(129, 102), nullptr);  // the host names x2
}

}  // namespace
