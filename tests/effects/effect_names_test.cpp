// Effect names in display columns, and the host services the effect-list
// parser relies on: string widths, generated range names, name lists, %p.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "effect_test_grammar.h"
#include "qor/effects/effect_parser.h"
#include "qor/gcb.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor_test.h"

namespace effects_effect_names_test {

namespace {

using efftest::ParsedStep;
using Names = std::vector<std::string>;

const std::string& dataPath() {
  static const std::string p = efftest::writeCsv("names", "y,t1,t2,t3\n1,1,2,3\n");
  return p;
}
std::string step(const std::string& statements) {
  return "proc effproc data='" + dataPath() + "';\n" + statements;
}

// Variables seen through the context's hooks, with names of several bytes per character.
const char* const kHookNames[] = {"", "日本語テキスト", "Treatment", "ab"};
// The name arrives with a length, so exactly that many bytes are compared. Zero means not found,
// which is why variable numbers start at 1.
int32_t hookLookup(const char* name, int32_t length) {
  std::string n(name, (size_t)length);
  return n == "t1" ? 1 : n == "t2" ? 2 : n == "t3" ? 3 : 0;
}
// A nonzero result reports a number outside 1 to 3. Entry 0 of the name table is a filler that
// keeps the indexes equal to the numbers, and the name pointer stays valid because the table is
// static.
int32_t hookInfo(int32_t number, QorVarDesc* d) {
  if (number < 1 || number > 3) return 1;
  d->number = number;
  d->type = QOR_VAR_NUMERIC;
  d->name = kHookNames[number];
  // This length is in bytes, not columns: the Japanese name has 7 characters, which take 21 bytes
  // and 14 columns.
  d->nameLength = (int32_t)std::strlen(kHookNames[number]);
  return 0;
}

// Trimming by bytes would cut the wide name too far or in the middle of a character. Treatment*ab
// needs only 9 + 1 + 2 = 12 columns and stays whole.
TEST(EffectNames, TrimmingCountsDisplayColumns) {
  struct Case {
    const char* effects;
    Names names;
  };
  // 14 + 1 + 9 columns: the wide name loses four columns, two characters of three bytes.
  const Case cases[] = {
      {"t1*t2", {"日本語テキ*Treatment"}},
      {"t2*t3", {"Treatment*ab"}},
      {"t1", {"日本語テキスト"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.effects);
    efftest::ParseOptions o;
    // With the hooks in place, the program still says t1 and t2, but the effects are named from
    // kHookNames.
    o.prepare = [](EffectParseContext* ctx) {
      ctx->nameLookupHook = &hookLookup;
      ctx->variableInfoHook = &hookInfo;
    };
    efftest::parseInStep(step(std::string("model y = ") + c.effects + ";"), o, [&](ParsedStep& r) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(efftest::slotNames(r.find("MODEL"), 5), c.names);
    });
  }
}

// Two ways lead to the fixed name: too many parts, or parts that do not fit even at one column
// each. Repeating t1 works because a continuous variable may be crossed with itself.
TEST(EffectNames, SeventeenPartsGiveTheLongName) {
  qortest::clearLog();
  std::string term = "t1";
  for (int k = 1; k < 17; k++) term += "*t1";
  // Dropping the first three characters, "t1*", turns the term of 17 parts into one of 16.
  efftest::parseInStep(step("model y = " + term + " " + term.substr(3) + ";"), {}, [](ParsedStep& r) {
    EXPECT_EQ(r.status, 0);
    // 17 parts: the long name; 16 one-column parts (T = 31) cannot be trimmed either.
    EXPECT_EQ(efftest::slotNames(r.find("MODEL"), 5), (Names{"LONGNAME EFFECT", "LONGNAME EFFECT"}));
  });
  // Each of the two effects must log its own message 10, although they end up with the same name.
  int tens = 0;
  for (const auto& e : qortest::logEntries()) tens += e.catalog == 174 && e.number == 10;
  EXPECT_EQ(tens, 2);
}

TEST(EffectNames, StringWidthService) {
  HKNlsService* nls = qortest::session().gcb()->hk->nls;
  ASSERT_NE(nls, nullptr);
  EXPECT_EQ(nls->ops->maxCharWidth(nls, HK_ENC_UTF8), 4);
  HKStringWidth* w = nls->ops->stringWidth(nls, HK_ENC_UTF8);
  ASSERT_NE(w, nullptr);
  struct Case {
    const char* text;
    int64_t columns;
    // fitTo is a number of columns and fitBytes the length in bytes of the longest start of the
    // text that fits, which ends on a whole character.
    int64_t fitTo, fitBytes;
  };
  const Case cases[] = {
      {"abc", 3, 2, 2},
      {"日本語", 6, 3, 3},     // a wide character is not split
      {"aé日", 4, 2, 3},       // é is one column of two bytes
      {"", 0, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from -1 shows that the calls store their results, which matters for the empty
    // string, where zero is expected.
    int64_t columns = -1, bytes = -1;
    ASSERT_EQ(w->ops->width(w, c.text, (int64_t)std::strlen(c.text), &columns), 0);
    EXPECT_EQ(columns, c.columns);
    ASSERT_EQ(w->ops->fit(w, c.text, (int64_t)std::strlen(c.text), c.fitTo, &bytes), 0);
    EXPECT_EQ(bytes, c.fitBytes);
  }
  int64_t columns = 0;
  EXPECT_NE(w->ops->width(w, "a\xff", 2, &columns), 0);  // not UTF-8
  w->ops->release(w);
  // The encoding decides how bytes are read. In Latin-1 the byte e9 is a whole character of one
  // column, so two bytes give two columns.
  HKStringWidth* latin = nls->ops->stringWidth(nls, HK_ENC_LATIN1);
  ASSERT_NE(latin, nullptr);
  ASSERT_EQ(latin->ops->width(latin, "a\xe9", 2, &columns), 0);
  EXPECT_EQ(columns, 2);
  latin->ops->release(latin);
}

TEST(EffectNames, HostServicesOfTheParser) {
  qortest::clearLog();
  efftest::parseInStep(step("effect spl = spline(t1); model y = t1;"), {}, [](ParsedStep& r) {
    // The EFFECT statement's name is a name list in slot 1.
    ParsedStatement* e = r.find("EFFECT");
    ASSERT_NE(e, nullptr);
    const OptionSlot* s = qorStatementSlot(e, 1);
    ASSERT_EQ(s->form, QOR_SLOT_NAMELIST);
    const char* text = nullptr;
    int64_t len = 0;
    ASSERT_EQ(zgetnmr(s->items, 0, &text, &len), 0);
    EXPECT_EQ(std::string(text, (size_t)len), "spl");
    // The list holds one name, so index 1 is past its end and returns 1 where a name found returns
    // 0.
    EXPECT_EQ(zgetnmr(s->items, 1, &text, &len), 1);
    EXPECT_EQ(r.context->effectNameCount, 1);

    // Numbered names without a data set, in the order written.
    StatementParseState none{};
    struct Range {
      const char* first;
      const char* last;
      Names names;
    };
    // The second range runs downwards: q10 to q8 counts 10, 9, 8, and the names must keep that
    // order.
    const Range ranges[] = {{"x1", "x3", {"x1", "x2", "x3"}}, {"q10", "q8", {"q10", "q9", "q8"}}};
    for (const Range& g : ranges) {
      int32_t* block = nullptr;
      int32_t count = 0;
      ASSERT_EQ(zaddlst(&none, 2, g.first, (int32_t)std::strlen(g.first), g.last, (int32_t)std::strlen(g.last),
                        &block, &count), 0);
      Names got;
      for (int32_t k = 0; k < count; k++) {
        ASSERT_EQ(zgetnmr(block, k, &text, &len), 0);
        got.push_back(std::string(text, (size_t)len));
      }
      EXPECT_EQ(got, g.names);
    }
    int32_t* block = nullptr;
    int32_t count = 0;
    // The ends have different stems, x and y, so no numbered names lie between them; the call
    // returns -1 and the count is zero.
    EXPECT_EQ(zaddlst(&none, 2, "x1", 2, "y3", 2, &block, &count), -1);
    EXPECT_EQ(count, 0);

    char buf[64];
    void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(0xabc));
    // The text 0xabc has five characters, so width 8 puts three blanks before it and -6 one blank
    // after it. Null has to print as 0x0, a form that the C library's own %p does not promise.
    xpsstr(buf, sizeof buf, "[%8p|%-6p|%p]", p, p, static_cast<void*>(nullptr));
    EXPECT_STREQ(buf, "[   0xabc|0xabc |0x0]");
    const char unterminated[3] = {'a', 'b', 'c'};  // a precision bounds what is read
    xpsstr(buf, sizeof buf, "%.*s|", 3, unterminated);
    EXPECT_STREQ(buf, "abc|");
    EXPECT_EQ(zvnamlen(), 32);
  });
  // The log was cleared at the start, so this host message comes from the calls in this test.
  EXPECT_NE(qortest::findMessage(129, 104), nullptr);
}

}  // namespace

}  // namespace effects_effect_names_test
