// Syntax and value errors: one clear message with line, column and what was
// expected, and parsing resumes with the next statement. A failed statement
// leaves nothing in the procedure node it continues.
#include <gtest/gtest.h>

#include "parser_fixture.h"

namespace {

using parsertest::dumpAll;
using parsertest::ParseRun;

struct ErrorCase {
  const char* name;
  const char* text;
  int number, line, column;
  const char* near;
  std::vector<const char*> expected;  // substrings of the detail
  const char* after;                  // dump of the statements that remain
};

const ErrorCase kErrorCases[] = {
    {"MissingSemicolon", "TESTPROC;\nWEIGHT wt\nID a;", 100, 3, 1, "ID", {";"},
     "TESTPROC bits=14 s3=vars[2] s11=ds(default)"},
    {"MisspeltKeyword", "TESTPROC;\nMODLE y = a;\nWEIGHT wt;", 100, 2, 1, "MODLE",
     {"\"MODEL\"", "\"CLASS\"", "\"WEIGHT\""}, "TESTPROC s11=ds(default) s18=vars[10]"},
    {"UnknownOption", "TESTPROC;\nMODEL y = a / SOLUTON CL;\nWEIGHT wt;", 100, 2, 15, "SOLUTON",
     {"\"CL\"", "\"SOLUTION\"", ";"}, "TESTPROC s11=ds(default) s18=vars[10]"},
    {"StrayToken", "TESTPROC;\n  CLASS a , b;\nWEIGHT wt;", 100, 2, 11, ",", {"a name", ";", "\"/\""},
     "TESTPROC s11=ds(default) s18=vars[10]"},
    {"EstimateTakesOneRow", "TESTPROC; ESTIMATE 'e' a 1, b 1; WEIGHT wt;", 100, 1, 27, ",", {"\"/\"", ";"},
     "TESTPROC s11=ds(default) s18=vars[10]"},
    {"StatementCutShort", "TESTPROC; MODEL y", 100, 1, 18, "end of statement", {"\"=\""}, "TESTPROC s11=ds(default)"},
    {"ValueAboveRange", "TESTPROC ALPHA=1.5;", 101, 1, 16, "1.5", {"between 0 and 1"}, ""},
    {"ValueBelowRange", "TESTPROC; CODE LINESIZE=60; WEIGHT wt;", 101, 1, 25, "60", {"between 78 and 254"},
     "TESTPROC s11=ds(default) s18=vars[10]"},
    {"LowerBoundOnly", "TESTPROC MAXITER=-1;", 100, 1, 18, "-", {"an integer"}, ""},
    {"UnknownVariable", "TESTPROC; CLASS zz; WEIGHT wt;", 102, 1, 17, "zz", {}, "TESTPROC s11=ds(default) s18=vars[10]"},
    {"DataSetCannotBeOpened", "TESTPROC DATA=missing;", 103, 1, 15, "missing", {"no such data set"}, ""},
    {"InvalidCharacter", "TESTPROC; MODEL y = a # b; WEIGHT wt;", 107, 1, 23, "#", {"unknown character"},
     "TESTPROC s11=ds(default) s18=vars[10]"},
    {"UnterminatedString", "TESTPROC; CONTRAST 'abc a 1;", 107, 1, 20, "'abc a 1;", {"unterminated"},
     "TESTPROC s11=ds(default)"},
    {"BadDate", "TESTPROC; PARMS ('31FEB2001'd);", 107, 1, 18, "'31FEB2001'd", {"date"}, "TESTPROC s11=ds(default)"},
    {"NumberListStepZero", "TESTPROC; PARMS (1 TO 5 BY 0); WEIGHT wt;", 104, 1, 18, "1 TO 5", {"step"},
     "TESTPROC s11=ds(default) s18=vars[10]"},
    {"NumberListTooLong", "TESTPROC; PARMS (1 TO 1e12);", 104, 1, 18, "1 TO 1000000000000", {"too long"},
     "TESTPROC s11=ds(default)"},
    // A password where the grammar wants something else: the message does not show it.
    {"PasswordNotShown", "TESTPROC; CODE METABASE=cat(READ=123secret) RESIDUALS;", 100, 1, 34, "XXXXXXXX", {"a name"},
     "TESTPROC s11=ds(default)"},
    {"NumberedRangeMismatch", "TESTPROC; ID x1-a3;", 104, 1, 17, "x1-a3", {"numbers"}, "TESTPROC s11=ds(default)"},
};

class ErrorRepair : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorRepair, OneMessageAndParsingResumes) {
  const ErrorCase& c = GetParam();
  ParseRun run;
  run.parse(c.text);
  ASSERT_EQ(run.messages.size(), 1u) << run.messageText();
  const auto& m = run.messages[0];
  EXPECT_EQ(m.number, c.number) << run.messageText();
  EXPECT_EQ(m.line, c.line) << run.messageText();
  EXPECT_EQ(m.column, c.column) << run.messageText();
  EXPECT_EQ(m.text, c.near);
  for (const char* e : c.expected) EXPECT_NE(m.detail.find(e), std::string::npos) << e << " in " << m.detail;
  EXPECT_GE(run.result.failedStatements, 1);
  if (*c.after) {
    EXPECT_EQ(dumpAll(run.result.first), c.after);
  }
}

INSTANTIATE_TEST_SUITE_P(TestGrammar, ErrorRepair, ::testing::ValuesIn(kErrorCases),
                         [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

TEST(ErrorRepair, MissingSemicolonRepairIsAnInsertion) {
  // The cheapest repair inserts ";" (cost 10) rather than deleting ID (also 10):
  // ID then starts a statement of its own.
  ParseRun run;
  run.parse("TESTPROC;\nWEIGHT wt\nID a;");
  ASSERT_EQ(run.messages.size(), 1u);
  EXPECT_EQ(run.messages[0].detail, ";");
}

TEST(ErrorRepair, LineNumbersCountFromTheStepsFirstLine) {
  ParseRun run;
  run.parse("TESTPROC;\n\nMODLE y;", nullptr, 41);
  ASSERT_EQ(run.messages.size(), 1u);
  EXPECT_EQ(run.messages[0].line, 43);
  EXPECT_EQ(run.messages[0].column, 1);
}

TEST(ErrorRepair, TwoFaultyStatementsGiveTwoMessages) {
  ParseRun run;
  run.parse("TESTPROC; MODEL y = a / FOO=3 BAR; CLASS a , , b; WEIGHT wt;");
  ASSERT_EQ(run.messages.size(), 2u) << run.messageText();
  EXPECT_EQ(run.messages[0].text, "FOO");
  EXPECT_EQ(run.messages[1].text, ",");
  EXPECT_EQ(run.result.failedStatements, 2);
  EXPECT_EQ(dumpAll(run.result.first), "TESTPROC s11=ds(default) s18=vars[10]");
}

}  // namespace

namespace {

using parsertest::ParseRun;

// What the user reads beside the error: the nearest keyword for a misspelt
// one, the whole list of what may follow, and the missing ';' when a
// statement's keyword is read as a variable.
TEST(ErrorHints, MisspeltKeywordsNameTheNearestOne) {
  struct Case {
    const char* text;
    const char* hint;  // empty: no keyword is near
  } cases[] = {
      {"TESTPROC;\nMODLE y = a;", " Did you mean MODEL?"},
      {"TESTPROC;\nMODEL y = a / SOLUTON CL;", " Did you mean SOLUTION?"},
      {"TESTPROC;\nmodel y = a / solutio;", " Did you mean SOLUTION?"},
      {"TESTPROC;\nXYZZYQ y = a;", ""},
      {"TESTPROC;\n  CLASS a , b;", ""},
  };
  for (const Case& c : cases) {
    ParseRun run;
    run.parse(c.text);
    ASSERT_EQ(run.messages.size(), 1u) << c.text << run.messageText();
    EXPECT_EQ(run.messages[0].number, 100) << c.text;
    EXPECT_EQ(run.messages[0].hint, c.hint) << c.text;
    EXPECT_EQ(run.messages[0].detail.find("..."), std::string::npos) << run.messages[0].detail;
  }
  // The whole list of what may follow, but no hidden spelling (S for SOLUTION).
  ParseRun run;
  run.parse("TESTPROC;\nMODEL y = a / SOLUTON;");
  ASSERT_EQ(run.messages.size(), 1u);
  EXPECT_NE(run.messages[0].detail.find("\"SOLUTION\""), std::string::npos) << run.messages[0].detail;
  EXPECT_EQ(run.messages[0].detail.find("\"S\""), std::string::npos) << run.messages[0].detail;
}

TEST(ErrorHints, AStatementKeywordReadAsAVariableHintsAtTheMissingSemicolon) {
  ParseRun run;
  run.parse("TESTPROC;\nCLASS a\nWEIGHT wt;");
  ASSERT_EQ(run.messages.size(), 1u) << run.messageText();
  EXPECT_EQ(run.messages[0].number, 102);
  EXPECT_NE(run.messages[0].detail.find("WEIGHT begins a statement"), std::string::npos) << run.messages[0].detail;
  // A name that is no keyword is only not in the data set.
  ParseRun plain;
  plain.parse("TESTPROC; CLASS zz; WEIGHT wt;");
  ASSERT_EQ(plain.messages.size(), 1u);
  EXPECT_EQ(plain.messages[0].detail, "");
}

}  // namespace
