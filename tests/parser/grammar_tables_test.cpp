// The grammar compiler and the tables it writes: header words, symbol order,
// repair costs, the parse table's validity rule, conflicts and the long form.
#include <gtest/gtest.h>

#include <set>

#include "grammar_compiler.h"
#include "parser/grammar_view.h"
#include "parser_fixture.h"

namespace {

using qor::host::parser::GrammarView;

// The symbol table holds counted strings: symndx[t - 1] is the offset of a length byte, and the
// characters follow it. Terminals count from 1, so t must lie in 1 to terminalCount; nothing here
// checks it.
std::string spelling(const GrammarRecord& g, int t) {
  const uint8_t* p = g.symtbl + g.symndx[t - 1];
  return std::string((const char*)p + 1, p[0]);
}

// A record over tables compiled at run time.
struct RuntimeGrammar {
  // rec points into these vectors and into prsndx16, so they must live as long as rec is used. A
  // copy of the struct would still have its rec pointing at the vectors of the source.
  qor::grammar::Tables t;
  std::vector<int16_t> prsndx16;
  GrammarRecord rec{};
  // Returns false with the compiler's messages in errors, and leaves rec untouched, when the text
  // is refused. On success it lends the compiled vectors to rec. It sets one of prsndx and
  // longPrsndx and relies on rec starting out zeroed for the other, so use a fresh object for each
  // grammar.
  bool build(const std::string& text, std::vector<std::string>* errors) {
    if (!qor::grammar::compileGrammar(text, &t, errors)) return false;
    rec.format = 1;
    rec.terminalCount = (uint16_t)t.terminals;
    rec.firstNonterminal = (uint16_t)(t.terminals + 1);
    rec.parseListCount = t.longForm() ? 0 : (uint16_t)t.prslst.size();
    rec.longParseListCount = t.longForm() ? t.prslst.size() : 0;
    rec.prdlst = t.prdlst.data();
    rec.prdndx = t.prdndx.data();
    rec.lhstbl = t.lhstbl.data();
    rec.prslst = t.prslst.data();
    if (t.longForm()) {
      rec.longPrsndx = t.prsndx.data();
    } else {
      // The offsets are narrowed one by one. The data pointer is taken afterwards, because assign
      // may move the storage.
      prsndx16.assign(t.prsndx.begin(), t.prsndx.end());
      rec.prsndx = prsndx16.data();
    }
    rec.actmap = t.actmap.data();
    rec.argndx = t.argndx.data();
    rec.argtbl = t.argtbl.data();
    rec.symtbl = t.symtbl.data();
    rec.symndx = t.symndx.data();
    rec.symmap = t.symmap.data();
    rec.delcost = t.delcost.data();
    rec.inscost = t.inscost.data();
    rec.insndx = t.insndx.data();
    rec.instbl = t.instbl.data();
    rec.maxRepairCost = 127;
    rec.repairConstant = 63;
    rec.instblLength = (uint32_t)t.instbl.size();
    rec.tokenClassCount = 19;
    return true;
  }
};

TEST(GrammarTables, HeaderOfTheGeneratedTestGrammar) {
  GrammarRecord g{};
  testgGrammarFill(&g);
  const QorGrammarCounts& c = testgGrammarCounts;
  EXPECT_EQ(g.format, 1);
  EXPECT_EQ(g.terminalCount, c.terminals);
  EXPECT_EQ(g.firstNonterminal, c.terminals + 1);
  EXPECT_EQ(g.parseListCount, c.prslst);
  EXPECT_EQ(g.maxRepairCost, 127);
  EXPECT_EQ(g.repairConstant, 63);
  EXPECT_EQ(g.instblLength, (uint32_t)c.instbl);
  EXPECT_EQ(g.tokenClassCount, 19u);
  EXPECT_EQ(g.longParseListCount, 0u);
  EXPECT_EQ(g.longPrsndx, nullptr);
  EXPECT_NE(g.prsndx, nullptr);
  // The template carries no pointers; every other byte of it is zero.
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&testgGrammarTemplate);
  // The three loops skip bytes 0 to 7, 128 to 135 and 192 to 195, where the header words that may
  // be nonzero sit. ASSERT stops at the first stray byte and prints its offset.
  for (size_t i = 8; i < 128; i++) ASSERT_EQ(raw[i], 0) << i;
  for (size_t i = 136; i < 192; i++) ASSERT_EQ(raw[i], 0) << i;
  for (size_t i = 196; i < 336; i++) ASSERT_EQ(raw[i], 0) << i;
}

TEST(GrammarTables, SymbolOrderAndCosts) {
  GrammarRecord g{};
  testgGrammarFill(&g);
  const char* classes[] = {"ENDJB", "NAMEX", "QS", "INT", "NBR", "COMPOUND", "FMT", "DATE", "TIME", "DATETIME",
                           "MISSING", "VLITERAL", "CATNAME", "QORDS", "RESERVED1", "RESERVED2", "RESERVED3",
                           "RESERVED4", "RESERVED5"};
  for (int t = 1; t <= 19; t++) EXPECT_EQ(spelling(g, t), classes[t - 1]);
  const char* punct[] = {"(", ")", "*", "+", ",", "-", "/", ":", "=", "@"};
  // Punctuation continues at 20, so "=" at index 8 is terminal 28, the number the service test
  // expects from xttkid.
  for (int t = 20; t < 30; t++) EXPECT_EQ(spelling(g, t), punct[t - 20]);
  int T = g.terminalCount;
  EXPECT_EQ(spelling(g, T), "$$$");
  // Keywords (with "[", "]", "|") in ascending byte order; "NONE" before "NONE  ".
  for (int t = 31; t < T; t++) EXPECT_LT(spelling(g, t - 1), spelling(g, t));
  GrammarView v;
  std::string why;
  ASSERT_TRUE(v.init(&g, &why)) << why;
  int none = v.findTerminal("NONE"), none2 = v.findTerminal("NONE  ");
  ASSERT_GT(none, 0);
  EXPECT_EQ(none2, none + 1);
  EXPECT_GT(v.findTerminal("THREADEDSWEEP$"), 0);
  // In ASCII "|" is 0x7C and "_" is 0x5F, so a sort by byte value puts the bar behind names that
  // begin with an underscore.
  EXPECT_GT(v.findTerminal("|"), v.findTerminal("_NUMERIC_"));
  for (int t = 1; t <= T; t++) EXPECT_EQ(g.symmap[t - 1], t);
  // Repair costs of the token classes and of "$$$".
  EXPECT_EQ(g.delcost[QOR_TK_NAMEX - 1], 50);
  EXPECT_EQ(g.inscost[QOR_TK_NAMEX - 1], 1);
  EXPECT_EQ(g.inscost[QOR_TK_QS - 1], 2);
  EXPECT_EQ(g.inscost[QOR_TK_FMT - 1], 3);
  EXPECT_EQ(g.inscost[QOR_TK_NBR - 1], 4);
  EXPECT_EQ(g.inscost[QOR_TK_COMPOUND - 1], 5);
  EXPECT_EQ(g.inscost[QOR_TK_DATE - 1], 50);
  EXPECT_EQ(g.delcost[T - 1], 127);
  EXPECT_EQ(g.inscost[T - 1], 127);
  EXPECT_EQ(g.delcost[none - 1], 10);
  EXPECT_EQ(g.inscost[T], 127);  // the start nonterminal
}

// Rows of the parse table overlap, so the cell at prsndx[a] + t may belong to another nonterminal.
// The test works out the owner from lhstbl and compares it with what production() answers for each
// pair of nonterminal and terminal.
TEST(GrammarTables, ParseTableCellsOfOtherRowsReadAsErrors) {
  GrammarRecord g{};
  testgGrammarFill(&g);
  GrammarView v;
  std::string why;
  ASSERT_TRUE(v.init(&g, &why));
  const QorGrammarCounts& c = testgGrammarCounts;
  int T = g.terminalCount, foreign = 0, valid = 0;
  for (int a = 0; a < c.nonterminals; a++) {
    for (int t = 1; t <= T; t++) {
      // A position outside prslst counts as an empty cell, the same as a stored 0.
      int pos = g.prsndx[a] + t;
      int e = pos >= 0 && pos < c.prslst ? g.prslst[pos] : 0;
      bool ff = false;
      int p = v.production(a, t, &ff);
      // A cell holds the production number plus one, and its sign is a flag: -5 would mean
      // production 4 with ff set. Zero means no production. Without the check of the left side, a
      // parser would expand a with a production of some other nonterminal.
      if (e != 0 && g.lhstbl[std::abs(e) - 1] != a) {
        foreign++;
        EXPECT_EQ(p, -1);
      }
      if (p >= 0) {
        valid++;
        EXPECT_EQ(g.lhstbl[p], a);
        EXPECT_EQ(ff, e < 0);
      }
    }
  }
  EXPECT_GT(foreign, 0);  // row displacement really shares cells
  EXPECT_GT(valid, c.nonterminals);
  // Production 0: start -> statement "$$$", its right side stored last symbol first.
  EXPECT_EQ(g.lhstbl[0], 0);
  // The entry begins with the length 2, then come "$$$" (T) and statement (T + 2); T + 1 is the
  // start symbol itself.
  EXPECT_EQ(g.prdlst[g.prdndx[0]], 2);
  EXPECT_EQ(g.prdlst[g.prdndx[0] + 1], T);
  EXPECT_EQ(g.prdlst[g.prdndx[0] + 2], T + 2);
}

TEST(GrammarTables, ConflictsAndFaultsAreRejectedByName) {
  struct Bad {
    // In the first text both alternatives of opt start with B. In the second the empty alternative
    // clashes, because B can follow opt in s.
    const char* text;
    const char* message;
  } cases[] = {
      {"%grammar g\n%%\ns : A opt ENDJB ;\nopt : B | B C ;\n",
       "LL(1) conflict in nonterminal opt on lookahead \"B\""},
      {"%grammar g\n%%\ns : A opt B ENDJB ;\nopt : B | ;\n", "LL(1) conflict in nonterminal opt on lookahead \"B\""},
      {"%grammar g\n%%\ns : A rest ENDJB ;\n", "nonterminal rest is used but not defined"},
      {"%grammar g\n%%\ns : A @nosuch(1) ENDJB ;\n", "unknown action @nosuch"},
      {"%grammar g\n%%\ns : A loop ENDJB ;\nloop : B loop ;\n", "nonterminal loop derives no terminal string"},
      {"%grammar g\n%%\ns : A ENDJB ;\nlost : B ;\n", "nonterminal lost is not reachable"},
      {"%grammar g\ns : A ENDJB ;\n", "no \"%%\" line"},
      {"%grammar g\n%%\ns : A @value(99999) ENDJB ;\n", "not a 16-bit integer"},
  };
  for (const Bad& b : cases) {
    RuntimeGrammar rg;
    std::vector<std::string> errors;
    EXPECT_FALSE(rg.build(b.text, &errors)) << b.text;
    bool found = false;
    // One fault may raise several messages, so the expected one is searched for as a substring in
    // the whole list.
    for (const std::string& e : errors) found |= e.find(b.message) != std::string::npos;
    EXPECT_TRUE(found) << b.message << " not among: " << (errors.empty() ? "" : errors[0]);
  }
}

TEST(GrammarTables, ActionsAndArgumentListsAreShared) {
  RuntimeGrammar rg;
  std::vector<std::string> errors;
  ASSERT_TRUE(rg.build("%grammar g\n%%\ns : A @open(3) x ENDJB @close | B @open(3) x ENDJB @close ;\n"
                       "x : C @bit(4) @value(1, 5) | D @bit(4) @const(1, 5) ;\n",
                       &errors));
  const auto& t = rg.t;
  // open(3), close, bit(4), value(1,5), const(1,5): five actions, three argument lists.
  ASSERT_EQ(t.actmap.size(), 5u);
  // Counted lists laid end to end: {1, 3} at 0, {1, 4} at 2 and {2, 1, 5} at 4. open(3) occurs
  // twice but adds one action and one list.
  EXPECT_EQ(t.argtbl, (std::vector<int16_t>{1, 3, 1, 4, 2, 1, 5}));
  // close has no arguments, which is stored as -1 because 0 is a real offset.
  EXPECT_EQ(t.argndx[1], -1);
  EXPECT_EQ(t.argndx[3], t.argndx[4]);  // (1, 5) is one list
  EXPECT_EQ(t.actmap[4], QOR_ACT_CONST);
}

TEST(GrammarTables, LongFormAboveFifteenBits) {
  // 170 nonterminals whose rows cover the same 201 terminals cannot share cells.
  std::string g = "%grammar big\n%%\ns : a1 ;\nk :";
  for (int i = 0; i < 200; i++) g += std::string(i ? " |" : "") + " K" + std::to_string(i);
  g += " ;\n";
  for (int i = 1; i <= 170; i++)
    g += "a" + std::to_string(i) + " : k " + (i < 170 ? "a" + std::to_string(i + 1) : std::string("ENDJB")) +
         " | ENDJB ;\n";
  RuntimeGrammar rg;
  std::vector<std::string> errors;
  ASSERT_TRUE(rg.build(g, &errors)) << errors[0];
  ASSERT_TRUE(rg.t.longForm());
  // Each a-row fills 201 cells, K0 to K199 and ENDJB, so 170 rows need 34170, more than a signed
  // 16-bit offset reaches.
  EXPECT_GT(rg.t.prslst.size(), 32767u);
  EXPECT_EQ(rg.rec.parseListCount, 0);
  // The emitted source uses the long form as well.
  std::string src = qor::grammar::emitCpp(rg.t);
  EXPECT_NE(src.find("r->longPrsndx = prsndx;"), std::string::npos);
  EXPECT_NE(src.find("const int32_t prsndx[]"), std::string::npos);
  // And the parser reads it: K0 K1 ... ; parses.
  parsertest::HeapPool pool;
  std::string why;
  auto sp = qor::host::parser::makeProcessor(&rg.rec, &why);
  ASSERT_TRUE(sp) << why;
  TokenAnchor anchor;
  // K5, K199 and K0 are taken by a1, a2 and a3, and the ";" by a4 through its ENDJB alternative;
  // the second statement ends in a2.
  anchor.load("K5 K199 K0 ; K7 ;", 1, &sp->view);
  qor::host::parser::ParseEnv env;
  env.pool = &pool;
  int messages = 0;
  env.report = [&](const qor::host::parser::ParserMessage&) { messages++; };
  auto r = qor::host::parser::parseStep(sp.get(), &anchor, env, nullptr);
  EXPECT_EQ(messages, 0);
  EXPECT_EQ(r.failedStatements, 0);
}

TEST(GrammarTables, InsertionStringsAreTheCheapest) {
  RuntimeGrammar rg;
  std::vector<std::string> errors;
  // x can be "A B" (20) or NAMEX (1): its string is the name.
  ASSERT_TRUE(rg.build("%grammar g\n%%\ns : S x ENDJB ;\nx : A B | NAMEX ;\n", &errors));
  const auto& t = rg.t;
  int xIndex = 2;  // $start, s, x
  int T = t.terminals;
  // Costs of nonterminals follow those of the terminals, so nonterminal i, counted from 0, is at
  // inscost[T + i]. Its insertion string is a counted list that starts at insndx[i].
  EXPECT_EQ(t.inscost[T + xIndex], 1);
  EXPECT_EQ(t.instbl[t.insndx[xIndex]], 1);
  EXPECT_EQ(t.instbl[t.insndx[xIndex] + 1], QOR_TK_NAMEX);
  // s: S (10) + x (1) + ";" (10)
  EXPECT_EQ(t.inscost[T + 1], 21);
}

// A parse of generated lines under another grammar re-reads those lines, not
// the step text, and the step's own tokens come back afterwards.
TEST(GrammarTables, PushedLinesSurviveAChangeOfGrammar) {
  RuntimeGrammar rg;
  std::vector<std::string> errors;
  ASSERT_TRUE(rg.build("%grammar g\n%%\ns : S NAMEX ENDJB ;\n", &errors)) << errors[0];
  std::string why;
  auto first = qor::host::parser::makeProcessor(&rg.rec, &why);
  // Both processors use the same tables but have views of their own, so switching between them is
  // a change of grammar for the anchor.
  auto second = qor::host::parser::makeProcessor(&rg.rec, &why);
  ASSERT_TRUE(first && second) << why;
  TokenAnchor anchor;
  anchor.load("S stepname ; S later ;", 1, &first->view);
  QorToken t;
  anchor.fetch(&t);
  anchor.fetch(&t);
  ASSERT_EQ(std::string(t.text, t.length), "stepname");
  anchor.beginPush();
  ASSERT_TRUE(anchor.pushLine("S generated ;", 13));
  anchor.usePushed(true);
  // The step text is left just behind "stepname"; the two fetches below read "S" and "generated"
  // from the pushed line.
  anchor.setGrammar(&second->view);
  anchor.fetch(&t);
  anchor.fetch(&t);
  EXPECT_EQ(std::string(t.text, t.length), "generated");
  anchor.usePushed(false);
  anchor.setGrammar(&first->view);
  anchor.fetch(&t);  // the ";" of the first statement
  // The "S" of the second statement is read here and "later" next.
  anchor.fetch(&t);
  anchor.fetch(&t);
  EXPECT_EQ(std::string(t.text, t.length), "later");
}

}  // namespace
