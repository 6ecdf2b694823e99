// The WHERE clause: its grammar and evaluation over a small table, the WHERE=
// option built on it, and the WHERE statement applied to an open data set.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/data_messages.h"
#include "data/dataset_handle.h"
#include "data/table.h"
#include "data/where_clause.h"
#include "data_test_util.h"
#include "qor/services.h"
#include "qor/status.h"

namespace {

using qor::host::Table;
using qor::host::WhereClause;
using qor::host::WhereError;

// x: 1 2 3 . .A -1.5    s: 'a' 'b b' "it's" '' 'B' 'a  '
const Table& sample() {
  // Built once on the first call and shared by all the tests through a const reference, so every
  // clause is evaluated against the same six rows.
  static Table t = [] {
    Table t;
    t.columns.emplace_back();
    t.columns.back().name = "x";
    // Rows count from 0, so row 3 is the plain missing value, row 4 is .A and row 5 is -1.5. The
    // plain missing value sorts below .A, which is why "x < .A" selects row 3 alone.
    t.columns.back().numbers = {1, 2, 3, qorMissing(), qorMissingOf('A'), -1.5};
    t.columns.emplace_back();
    qor::host::Column& s = t.columns.back();
    s.name = "s";
    s.type = 2;
    s.length = 8;
    // Rows 0 and 5 differ only in trailing blanks, so a clause that matches 'a' must select both.
    // Row 4 is the capital that shows case is kept, and row 3 is the empty text that counts as
    // missing.
    for (const char* v : {"a", "b b", "it's", "", "B", "a  "}) s.appendText(v, std::strlen(v));
    // The row count is set by hand and must equal the number of values in each column, because
    // selected() loops up to it.
    t.rows = 6;
    return t;
  }();
  return t;
}

// Returns the matching row numbers, counted from 0 and separated by blanks, or a text describing
// the error. One string comparison therefore checks either outcome, and an empty string means that
// the clause is valid but matches nothing.
std::string selected(const std::string& clause) {
  WhereClause w;
  WhereError e;
  if (!w.parse(clause, &e)) return "parse error " + std::to_string(e.number) + ": " + e.arg2;
  if (!w.bind(sample(), "WORK.T", &e)) return "bind error " + std::to_string(e.number);
  std::string rows;
  for (int64_t r = 0; r < sample().rows; r++)
    if (w.matches(r)) rows += (rows.empty() ? "" : " ") + std::to_string(r);
  return rows;
}

TEST(WhereClause, OperatorsMissingValuesAndPrecedence) {
  const struct {
    const char* clause;
    // For "x = 1 or x = 2 and s = 'zz'" the AND part matches no row, which leaves row 0 from x =
    // 1. Grouping the OR first would select nothing, so the case tells the two precedences apart.
    const char* rows;
  } cases[] = {
      {"x = 2", "1"},
      {"x eq 2", "1"},
      // Missing values are below every number: unequal to 2, less than 2.
      {"x ^= 2", "0 2 3 4 5"},
      {"x ~= 2", "0 2 3 4 5"},
      {"x NE 2", "0 2 3 4 5"},
      {"x < 2", "0 3 4 5"},
      {"x lt 2", "0 3 4 5"},
      {"x > 1", "1 2"},
      {"x gt -1.5", "0 1 2"},
      {"x <= 1", "0 3 4 5"},
      {"x le 1e0", "0 3 4 5"},
      {"x >= 2", "1 2"},
      {"x ge 2", "1 2"},
      {"x = .", "3"},
      {"x = .a", "4"},
      {"x < .A", "3"},
      {"x > .", "0 1 2 4 5"},
      {"x is missing", "3 4"},
      {"x is not missing", "0 1 2 5"},
      {"s is missing", "3"},
      {"s IS NOT MISSING", "0 1 2 4 5"},
      // Character values: blank-padded, case kept, quotes doubled inside.
      {"s = 'a'", "0 5"},
      {"s = 'a   '", "0 5"},
      {"s = 'b b'", "1"},
      {"s = \"it's\"", "2"},
      {"s = 'it''s'", "2"},
      {"s < 'b'", "0 3 4 5"},
      {"s = ''", "3"},
      {"x in (1, 3)", "0 2"},
      {"x in (1 3 .)", "0 2 3"},
      {"x not in (1,3)", "1 3 4 5"},
      {"s in ('a','B')", "0 4 5"},
      // AND binds tighter than OR, NOT tighter than AND.
      {"x = 1 or x = 2 and s = 'zz'", "0"},
      {"(x = 1 or x = 2) and s = 'b b'", "1"},
      {"not x = 1 and s = 'a'", "5"},
      {"not (x = 1 and s = 'a')", "1 2 3 4 5"},
      {"not not x = 1", "0"},
      {"X = 1 OR x=3", "0 2"},
      {"X Is Not Missing And S Ne 'a'", "1 2"},
      {"((x>=2))and(s^='it''s')", "1"},
      // Name literals name variables, keywords included.
      {"'x'n = 2 or 'S'N in ('B')", "1 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(selected(c.clause), c.rows) << c.clause;
}

// Number 50 comes from parsing. Numbers 28, 51 and 52 need the table's columns and come from bind:
// an unknown name, a character variable against a number, and a numeric variable against text.
TEST(WhereClause, RefusedClausesHaveTheirNumbers) {
  const struct {
    const char* clause;
    int number;
    const char* why;  // part of the reason (parse errors)
  } cases[] = {
      {"", 50, "the clause is empty"},
      {"x =", 50, "a number or a quoted string is expected after x ="},
      {"x 2", 50, "a comparison operator, IN or IS is expected after x"},
      {"x = 1 and", 50, "a variable name is expected"},
      {"(x = 1", 50, "\")\" is expected"},
      {"x = 'abc", 50, "not terminated"},
      {"x in (1, 2", 50, "close the IN list"},
      {"x in 1", 50, "\"(\" is expected after IN"},
      {"x is nothing", 50, "MISSING is expected"},
      {"x not 1", 50, "IN is expected"},
      {"x = 1 y = 2", 50, "\"y\" is not expected"},
      {"x == 1", 50, "a number or a quoted string is expected"},
      {"x = 1x", 50, "\"1x\" is not a number"},
      {"x = 1.2.3", 50, "is not a number"},
      {"x # 1", 50, "\"#\" is not expected"},
      {"x 'eq'n 1", 50, "a comparison operator, IN or IS is expected"},
      {"nosuch = 1", 28, ""},
      {"s = 1", 51, ""},
      {"s in ('a', 2)", 51, ""},
      {"s = .", 51, ""},
      {"x = 'a'", 52, ""},
  };
  for (const auto& c : cases) {
    WhereClause w;
    WhereError e;
    // bind runs only if the parse succeeded, so e holds the error of whichever step refused the
    // clause.
    bool ok = w.parse(c.clause, &e) && w.bind(sample(), "WORK.T", &e);
    EXPECT_FALSE(ok) << c.clause;
    EXPECT_EQ(e.number, c.number) << c.clause;
    if (c.number == 50) {
      EXPECT_NE(e.arg2.find(c.why), std::string::npos) << c.clause << ": " << e.arg2;
      EXPECT_EQ(qor::host::dataMessageText(50, e.arg1.c_str(), e.arg2.c_str()).find("The WHERE clause \""), 0u);
    } else {
      // For bind errors arg1 is the variable's name. The expected name is taken from the clause's
      // first letter, so a new 51 or 52 case has to begin with x or s.
      EXPECT_EQ(e.arg1, c.number == 28 ? "nosuch" : c.clause[0] == 's' ? "s" : "x") << c.clause;
      if (c.number == 28) {
        EXPECT_EQ(e.arg2, "WORK.T");
      }
    }
  }
}

// The limit applies to depth, not length: 100,001 comparisons joined by OR still run, while level
// 101 is refused.
TEST(WhereClause, LongChainsRunAndDeepNestingIsRefused) {
  std::string chain = "x = 3";
  for (int i = 0; i < 100000; i++) chain += " or x = 7";
  // Only row 2 holds 3 and no row holds 7, so the long tail adds nothing.
  EXPECT_EQ(selected(chain), "2");
  auto nested = [](int depth) {
    return std::string((size_t)depth, '(') + "x = 1" + std::string((size_t)depth, ')');
  };
  EXPECT_EQ(selected(nested(100)), "0");
  // NOT uses up a level just as a parenthesis does: one NOT and 99 parentheses make exactly 100.
  EXPECT_EQ(selected("not " + nested(99)), "1 2 3 4 5");
  EXPECT_EQ(selected(nested(101)), "parse error 50: it nests more than 100 levels deep");
  std::string nots;
  for (int i = 0; i < 100000; i++) nots += "not ";
  EXPECT_EQ(selected(nots + "x = 1"), "parse error 50: it nests more than 100 levels deep");
}

TEST(WhereClause, TextShownHasItsBlanksReduced) {
  WhereClause w;
  WhereError e;
  // Parsing alone needs no table, so g and h don't have to exist anywhere.
  ASSERT_TRUE(w.parse("  g = 2\n   and  h = 'a  b' ", &e));
  // Runs of blanks and the line break shrink to one blank, but the two blanks inside the quotes
  // are part of the value and stay.
  EXPECT_EQ(w.text(), "g = 2 and h = 'a  b'");
}

// The observation numbers a pass over the data set reads (from its start).
std::vector<int64_t> observations(QorDataSet* ds) {
  std::vector<int64_t> obs;
  // These flags live in the data set and outlast a pass. Clearing them lets the tests read the
  // same open data set again after each new statement.
  ds->byStarted = ds->byFinished = false;
  QorDataReader* r = xoreadr(ds);
  // A zero here means there is nothing to read, and the result is an empty list.
  if (xbynext(ds) == 0) return obs;
  while (xybyget(r) == 0) obs.push_back(r->obsNumber);
  return obs;
}

// by_two.csv: g 1 1 1 2 2 2 2, h z z b y x x a, v 1..7.
TEST(WhereClause, OptionTakesTheWholeGrammar) {
  datatest::dataStep([] {
    QorDataSet* ds = datatest::openFixture("by_two.csv", "where=(g = 2 and h in ('x', 'a') or v < 2)");
    // Observations keep their numbers from the file, counted from 1. g = 2 holds for 4 to 7, and h
    // narrows that to 5, 6 and 7. Observation 1 comes in through v < 2, since the OR is applied
    // last.
    EXPECT_EQ(observations(ds), (std::vector<int64_t>{1, 5, 6, 7}));
    const struct {
      const char* options;
      int number;
    } bad[] = {{"where=(h = 1)", 51}, {"where=(v = 'x')", 52}, {"where=(nosuch = 1)", 28}, {"where=(g = )", 50}};
    for (const auto& b : bad) {
      qor::host::DataSetError e;
      EXPECT_EQ(qor::host::openInputDataSet("'" + datatest::fixture("by_two.csv") + "'", b.options, &e), nullptr);
      EXPECT_EQ(e.number, b.number) << b.options << ": " << e.text;
    }
  });
}

TEST(WhereClause, StatementRestrictsAnOpenDataSet) {
  datatest::dataStep([] {
    QorDataSet* ds = datatest::openFixture("by_two.csv", "(where=(g = 2))");
    // The log is emptied before each statement so that the messages found below belong to that
    // statement alone.
    qortest::clearLog();
    // With the data set's own clause: both must hold.
    ASSERT_EQ(qor::host::setWhereStatement(ds, "v ne 5", false), 0);
    // The option leaves 4 to 7 and the statement then drops 5.
    EXPECT_EQ(observations(ds), (std::vector<int64_t>{4, 6, 7}));
    const qor::host::LogEntry* note = qortest::findMessage(900, 55);
    ASSERT_NE(note, nullptr);
    // The note shows the combined condition, with each clause in its own parentheses.
    EXPECT_EQ(note->args, (std::vector<std::string>{"(g = 2) and (v ne 5)"}));
    EXPECT_EQ(qortest::findMessage(900, 56), nullptr);

    // A later statement replaces the earlier one.
    qortest::clearLog();
    ASSERT_EQ(qor::host::setWhereStatement(ds, "h = 'x'", true), 0);
    // Observation 5 is back, so "v ne 5" no longer applies, while g = 2 from the option still
    // does.
    EXPECT_EQ(observations(ds), (std::vector<int64_t>{5, 6}));
    EXPECT_NE(qortest::findMessage(900, 56), nullptr);
    int64_t count = 0;
    xoinfo(ds, QOR_INFO_OBS_COUNT, &count);
    // The count is of the rows that pass both clauses, not the seven in the file.
    EXPECT_EQ(count, 2);

    // A refused statement is logged and leaves the rows as they were.
    for (const char* bad : {"h = ", "nosuch = 1", "h = 2"}) {
      qortest::clearLog();
      // The three clauses fail in different ways: bad syntax, an unknown variable and a type
      // mismatch. The return code is also the number of the message logged under 900.
      int rc = qor::host::setWhereStatement(ds, bad, true);
      EXPECT_NE(rc, 0) << bad;
      EXPECT_NE(qortest::findMessage(900, rc), nullptr) << bad;
      EXPECT_EQ(observations(ds), (std::vector<int64_t>{5, 6})) << bad;
    }
    EXPECT_EQ(qor::host::setWhereStatement(nullptr, "g = 1", false), 53);
  });
}

}  // namespace
