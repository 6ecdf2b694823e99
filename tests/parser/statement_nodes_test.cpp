// Statement text -> node dump for the statements of the test grammar: every
// action type, cumulative ends lists, negative numbers, keyword codes,
// data-set references with options, quoted labels, hidden keywords and the
// two spellings "NONE" and "NONE  ".
#include <gtest/gtest.h>

#include "parser_fixture.h"

namespace {

using parsertest::dumpAll;
using parsertest::ParseRun;

struct NodeCase {
  const char* text;
  const char* dump;
};

// Variables of the stand-in data set: y=1 a=2 b=3 c=4 x1=5 x2=6 x3=7 sex=8 name=9 wt=10.
const NodeCase kNodeCases[] = {
    {"TESTPROC DATA=pigs ALPHA=0.1 METHOD=ML TECHNIQUE=NONE THREADEDSWEEP NOPRINT;",
     "TESTPROC bits=3 s4=1 s11=ds(pigs) s13=0.1 s14=1 s20=500"},
    // METHOD=NONE is the terminal "NONE", TECHNIQUE=NONE the terminal "NONE  ".
    {"TESTPROC METHOD=NONE TECHNIQUE=NONE;", "TESTPROC s4=9 s11=ds(default) s14=1"},
    {"proc testproc threads nothreads maxiter=0 namelen=32 threadedsweep=7;",
     "TESTPROC bits=24 s5=0 s11=ds(default) s20=7 s21=32"},
    {"TESTPROC DATA=pigs; CLASS a b(REF=FIRST) sex(REF='F') / TRUNCATE=8 REF=LAST;",
     "TESTPROC bits=32 s2=vars[2,3,8] s11=ds(pigs) s23=8 s45=codes[2,3] s46=codes[-1,-3] s47=texts['F'] "
     "s48=codes[-2]"},
    {"TESTPROC DATA=pigs; BY DESCENDING a b NOTSORTED;", "TESTPROC s0=vars[-2,3]! s11=ds(pigs)"},
    {"TESTPROC DATA=pigs; ID x1-x3 a--c y-numeric-c _CHARACTER_ x:;",
     "TESTPROC bits=14 s3=vars[5,6,7,2,3,4,1,2,3,4,8,9,5,6,7] s11=ds(pigs)"},
    {"TESTPROC DATA=pigs; WEIGHT wt;", "TESTPROC s11=ds(pigs) s18=vars[10]"},
    {"TESTPROC DATA=pigs; MODEL y = a b*c a(b) x1-x3 a|b@2 / SOLUTION S ALPHA=0.01 OUTP=po(keep=y);",
     "TESTPROC s11=ds(pigs)\nMODEL bits=13 s1=0.01 s4=vars[1] s5=effects[e,e,e] s8=out(po (keep=y))"},
    // The cumulative ends lists of CONTRAST rows.
    {"TESTPROC; CONTRAST 'a' A 1 -1, B 1 -1 | R 1;",
     "TESTPROC s11=ds(default)\nCONTRAST bits=2 s1=effects[e,e] s2=[1,-1,1,-1] s3=codes[2,4] s4=codes[1,2] "
     "s5='a' s10=1 s11=effects[e] s12=[1] s13=codes[1] s14=codes[1] s19=codes[1,2] s20=codes[0,1]"},
    {"TESTPROC; CONTRAST 'it''s' INTERCEPT 1 / E CHISQ SINGULAR=1e-8;",
     "TESTPROC s11=ds(default)\nCONTRAST bits=1,3 s1=effects[e] s2=[1] s3=codes[1] s4=codes[1] s5='it's' "
     "s6=1e-08 s10=0 s19=codes[1] s20=codes[0]"},
    // Negative numbers, decimals, dates, times and date-times.
    {"TESTPROC; ESTIMATE 'x' a -1.5 b '02JAN1960'd '01:00't '01JAN1960:00:01:00'dt / DIVISOR=-2;",
     "TESTPROC s11=ds(default)\nESTIMATE s1=effects[e,e] s2=[-1.5,1,3600,60] s3=codes[1,4] s4=codes[2] "
     "s5='x' s9=-2 s10=0 s19=codes[2] s20=codes[0]"},
    // Keyword codes, (k, b) flags and comma groups of control levels.
    {"TESTPROC; LSMEANS a / DIFF=CONTROL('1' '2', 3) ADJUST=SIMULATE(THREADS=NO SEED=5 ACC=0.5) ALPHA=0.1;",
     "TESTPROC s11=ds(default)\nLSMEANS bits=2,23,24 s1=effects[e] s5=0.1 s7=codes[-2] s8=codes[-5] "
     "s9=texts['1','2','3'] s10=0 s11=codes[2,3] s12=0.5 s15=5"},
    // The hidden LSMEAN$ opens an LSMEANS node; no effects and no options is fine.
    {"TESTPROC; LSMEAN; LSMEANS / PDIFF=ALL ADJUST=TUKEY;",
     "TESTPROC s11=ds(default)\nLSMEANS s1=effects[] s10=0\nLSMEANS bits=2 s1=effects[] s7=codes[-1] "
     "s8=codes[0] s10=0"},
    // Number lists: TO, BY, negative steps, missing values and ALT.
    {"TESTPROC; PARMS (1 2 TO 4) (.5, -1 TO -3 BY -1) (. 3 TO 9 BY 3) (1 TO 5 BY ALT);",
     "TESTPROC s11=ds(default)\nPARMS s1=[1,2,3,4,0.5,-1,-2,-3,.,3,6,9,1,5] s2=codes[4,8,12,14]"},
    {"TESTPROC; OUTPUT OUT=o(where=(x=1) pw=secret) P=pname;",
     "TESTPROC s11=ds(default)\nOUTPUT s1=out(o (where=(x=1) pw=XXXXXXXX)) s2=name:pname"},
    {"TESTPROC; OUTPUT PREDICTED=3;", "TESTPROC s11=ds(default)\nOUTPUT s2=3"},
    {"TESTPROC; STORE OUT=mystore / LABEL='my fit'; ITEMSTORE lib.st;",
     "TESTPROC s11=ds(default)\nSTORE bits=3 s1=texts['mystore'] s5='my fit'\nSTORE s1=texts['lib.st']"},
    {"TESTPROC; CODE FILE='score.txt' METABASE=cat(READ=pw1, PROTECT=pw2) LINESIZE=100 LOOKUP=BINARY RESIDUALS;",
     "TESTPROC s11=ds(default)\nCODE bits=11 s1=13165 s11='score.txt' s12=texts['cat'] s14=100 s15=4"},
    {"TESTPROC; CODE FILE=fref;", "TESTPROC s11=ds(default)\nCODE s1=13165 s11=name:fref"},
    {"TESTPROC; SLICE a*b / LINESTABLE DIFF;", "TESTPROC s11=ds(default)\nSLICE bits=11,65 s1=13165 s6=effects[e]"},
    // A keyword where only a name fits is a name; where the keyword fits, the keyword.
    {"TESTPROC; MODEL y = solution / solution;", "TESTPROC s11=ds(default)\nMODEL bits=13 s4=vars[1] s5=effects[e]"},
};

class StatementNodes : public ::testing::TestWithParam<NodeCase> {};

TEST_P(StatementNodes, DumpMatches) {
  ParseRun run;
  run.parse(GetParam().text);
  EXPECT_EQ(run.messageText(), "");
  EXPECT_EQ(run.result.failedStatements, 0);
  EXPECT_EQ(dumpAll(run.result.first), GetParam().dump);
}

INSTANTIATE_TEST_SUITE_P(TestGrammar, StatementNodes, ::testing::ValuesIn(kNodeCases));

// A name literal ('x1'n) reads as the name it spells wherever a name is taken,
// also where the name is a keyword; a data set may be one too.
TEST(StatementNodes, NameLiteralsAreNames) {
  const char* pairs[][2] = {
      {"TESTPROC DATA='pigs'n; CLASS 'a'n b 'sex'N;", "TESTPROC DATA=pigs; CLASS a b sex;"},
      {"TESTPROC DATA=pigs; MODEL 'y'n = 'a'n 'b'n*c 'a'n('b'n) 'x1'n-'x3'n / SOLUTION;",
       "TESTPROC DATA=pigs; MODEL y = a b*c a(b) x1-x3 / SOLUTION;"},
      {"TESTPROC DATA=pigs; ID \"x1\"n--'c'n; WEIGHT 'wt'n;", "TESTPROC DATA=pigs; ID x1--c; WEIGHT wt;"},
      {"TESTPROC; MODEL y = 'solution'n / solution;", "TESTPROC; MODEL y = solution / solution;"},
  };
  for (const auto& p : pairs) {
    ParseRun literal, plain;
    literal.parse(p[0]);
    plain.parse(p[1]);
    EXPECT_EQ(literal.messageText(), "") << p[0];
    EXPECT_EQ(plain.messageText(), "") << p[1];
    EXPECT_EQ(dumpAll(literal.result.first), dumpAll(plain.result.first)) << p[0];
    EXPECT_EQ(literal.effects.events, plain.effects.events) << p[0];
  }
  // A literal that names no variable is reported by the name it spells.
  ParseRun run;
  run.parse("TESTPROC DATA=pigs; WEIGHT 'w t'n;");
  EXPECT_EQ(run.result.failedStatements, 1);
  EXPECT_NE(run.messageText().find("w t"), std::string::npos) << run.messageText();
}

TEST(StatementNodes, EffectEventsFollowTheGrammarsBuildingBlocks) {
  ParseRun run;
  run.parse("TESTPROC DATA=pigs; MODEL y = a b*c a(b) x1-x3 a|b@2 INTERCEPT;");
  ASSERT_EQ(run.messageText(), "");
  std::string ev;
  for (const std::string& e : run.effects.events) ev += e + " ";
  EXPECT_EQ(ev,
            "8:0 7:0 0 1/a 4 "
            "8:0 7:0 0 1/b 1/c 4 "
            "8:0 7:0 0 1/a 2/b 4 "
            "8:0 7:0 0 1/x1 5 10:1 0 1/x3 5 6 "
            "8:0 7:0 0 1/a 5 10:0 0 1/b 5 12/2 6 "
            "8:0 7:0 0 4 ");
  // The callback saw the MODEL node and its effect slot.
  EXPECT_EQ(run.effects.state.effectSlot, 5);
  ASSERT_EQ(run.nodes().size(), 2u);
  EXPECT_EQ(run.effects.state.current, run.nodes()[1]);
  EXPECT_EQ(run.effects.state.first, run.nodes()[0]);
}

TEST(StatementNodes, EffectParserFailureFailsTheStatementOnly) {
  ParseRun run;
  run.effects.failAtEvent = 1;
  run.parse("TESTPROC; MODEL y = a; WEIGHT wt;");
  EXPECT_EQ(run.messages.size(), 0u);  // the effect parser reports its own errors
  EXPECT_EQ(run.result.failedStatements, 1);
  EXPECT_EQ(dumpAll(run.result.first), "TESTPROC s11=ds(default) s18=vars[10]");
}

TEST(StatementNodes, StatementTextsAreSpacedAndMasked) {
  ParseRun run;
  run.parse("TESTPROC;\nMODEL   y =\n  a*b  / CL;\nCODE METABASE=cat(READ=pw1, PROTECT=pw2) RESIDUALS;\nWEIGHT wt");
  ASSERT_EQ(run.messageText(), "");
  std::vector<ParsedStatement*> n = run.nodes();
  ASSERT_EQ(n.size(), 3u);
  EXPECT_STREQ(n[0]->text, "TESTPROC;");
  EXPECT_STREQ(n[1]->text, "MODEL y=a * b / CL;");
  EXPECT_EQ(n[1]->line, 2);
  EXPECT_STREQ(n[2]->text, "CODE METABASE=cat(READ=XXXXXXXX , PROTECT=XXXXXXXX ) RESIDUALS;");
  EXPECT_EQ(std::string(n[2]->text).find("pw"), std::string::npos);
}

TEST(StatementNodes, DataSetOptionsArePassedOnAsWritten) {
  parsertest::g_openedDataSets.clear();
  ParseRun run;
  run.parse("TESTPROC DATA=lib.pigs(where=(a = 'x;y') firstobs=2); OUTPUT OUT='o.csv'(pw=abc);");
  ASSERT_EQ(run.messageText(), "");
  ASSERT_EQ(parsertest::g_openedDataSets.size(), 2u);
  EXPECT_EQ(parsertest::g_openedDataSets[0]->name, "lib.pigs");
  EXPECT_EQ(parsertest::g_openedDataSets[0]->options, "(where=(a = 'x;y') firstobs=2)");
  EXPECT_FALSE(parsertest::g_openedDataSets[0]->output);
  // The open gets the password; the node and the text do not keep it.
  EXPECT_EQ(parsertest::g_openedDataSets[1]->options, "(pw=abc)");
  EXPECT_TRUE(parsertest::g_openedDataSets[1]->output);
  ParsedStatement* out = run.nodes()[1];
  const ParsedDataSetRef* ref = static_cast<const ParsedDataSetRef*>(out->slots[1].items);
  EXPECT_STREQ(ref->options, "(pw=XXXXXXXX)");
  EXPECT_EQ(ref->hasPassword, 1);
  EXPECT_EQ(std::string(out->text).find("abc"), std::string::npos);
  EXPECT_EQ(out->slots[1].ref, ref->handle);
}

}  // namespace
