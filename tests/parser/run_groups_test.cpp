// The callback table around statements, RUN groups, QUIT and the host's own
// statements; and the parser services inside a host step.
#include <gtest/gtest.h>

#include <cstring>

#include "parser/parser_hooks.h"
#include "parser_fixture.h"
#include "qor/runtime/step_output_context.h"
#include "qor/services.h"
#include "qor_test.h"

namespace {

using parsertest::ParseRun;

// The callbacks are plain functions without a user argument, so they find the log through this
// global. It points into the newest Callbacks object and must not be used after that object is
// gone.
std::vector<std::string>* g_log = nullptr;

// A null token gives "?" and an empty one "", which lets the tests tell the two apart.
std::string word(const QorToken* t) { return t ? std::string(t->text, (size_t)t->length) : "?"; }
std::string kw(const ParsedStatement* n) {
  if (!n) return "-";
  std::string k(n->keyword, 32);
  return k.substr(0, k.find(' '));
}
int32_t onQuit(StatementProcessor*, QorToken* t, ParsedStatement*) {
  g_log->push_back("quit:" + word(t));
  return 0;
}
int32_t onBegin(StatementProcessor*, QorToken* t, ParsedStatement*) {
  g_log->push_back("begin:" + word(t));
  return 0;
}
// A failed statement is marked with "!", so "parsed:MODEL!" shows that the after callback runs for
// it too.
int32_t onParsed(StatementProcessor*, QorToken*, ParsedStatement* n) {
  g_log->push_back("parsed:" + kw(n) + (n && n->failed ? "!" : ""));
  return 0;
}
int32_t onRun(StatementProcessor*, QorToken*, ParsedStatement*) {
  g_log->push_back("run");
  return 0;
}
int32_t onFailed(StatementProcessor*, QorToken*, ParsedStatement* n) {
  g_log->push_back("failed:" + kw(n));
  return 0;
}
int32_t onAttribute(StatementProcessor*, QorToken* t, ParsedStatement*) {
  g_log->push_back("attribute:" + word(t));
  return 0;
}
int32_t onWhere(StatementProcessor*, QorToken* t, ParsedStatement*) {
  g_log->push_back("where:" + word(t));
  return 0;
}

// Fills the callback table with loggers. As the tests show, entry 0 is QUIT or the end of the
// text, 1 surrounds a statement, 2 is RUN, 3 a failed statement, 4 the host's own statements such
// as FORMAT, and 5 WHERE. Pointers not set stay null.
struct Callbacks {
  ParserCallbackEntry table[QOR_PARSER_CALLBACKS] = {};
  std::vector<std::string> log;
  Callbacks() {
    table[0].before = &onQuit;
    table[1].before = &onBegin;
    table[1].after = &onParsed;
    table[2].before = &onRun;
    table[3].before = &onFailed;
    table[4].after = &onAttribute;
    table[5].before = &onWhere;
    g_log = &log;
  }
  std::string joined() const {
    std::string s;
    for (const std::string& e : log) s += (s.empty() ? "" : " ") + e;
    return s;
  }
};

// WHERE and FORMAT reach their callbacks but make no node. MODEL y fails: it passes through begin,
// failed and parsed, and is left out of the node list too.
TEST(RunGroups, CallbacksAtStatementsRunAndQuit) {
  Callbacks cb;
  ParseRun run;
  run.parse("proc testproc; parms (1); run; where a = 1; store s1; format a best.; run; model y; quit; parms (2);",
            cb.table);
  EXPECT_EQ(cb.joined(),
            "begin:testproc parsed:TESTPROC begin:parms parsed:PARMS run where:where begin:store parsed:STORE "
            "attribute:format run begin:model failed:MODEL parsed:MODEL! quit:quit");
  // Nodes stay in one list across the run groups; what follows QUIT is not read.
  EXPECT_EQ(parsertest::dumpAll(run.result.first),
            "TESTPROC s11=ds(default)\nPARMS s1=[1] s2=codes[1]\nSTORE s1=texts['s1']");
}

// The text has no QUIT, yet entry 0 is called once at its end, with a token of length zero: word()
// returns "" for it, not "?".
TEST(RunGroups, EndOfTextCallsTheQuitEntry) {
  Callbacks cb;
  ParseRun run;
  run.parse("TESTPROC NOPRINT;\nPARMS (3)", cb.table);
  EXPECT_EQ(cb.joined(), "begin:TESTPROC parsed:TESTPROC begin:PARMS parsed:PARMS quit:");
  EXPECT_EQ(run.nodes().size(), 2u);
  // Saved with the missing ";"; an outermost ")" keeps the blank before it.
  EXPECT_STREQ(run.nodes()[1]->text, "PARMS(3 );");
}

// --- the services inside a host step -------------------------------------------


TEST(ParserServices, ParseAStepThroughTheServiceTable) {
  qor::host::parser::ParserDataHooks hooks = parsertest::fakeDataHooks();
  qor::host::parser::setDataHooks(&hooks);
  // Clears messages of earlier tests, which findMessage below could otherwise find.
  qortest::clearLog();
  GrammarRecord g{};
  testgGrammarFill(&g);
  StepOutputContext soc{};
  ParsedStatement* first = nullptr;
  int32_t rc = -1, eq = 0, peekClass = 0;
  std::string text = "proc testproc data=pigs;\nclass a b;\nmodel y = a / solutn;\nlsmeans a;\nrun;";
  int64_t stepRc = qortest::session().runStep(
      "TESTPROC",
      [&] {
        // As a module's grammar routine does it: tables checked, then the anchor.
        EXPECT_EQ(wztxdotr(g.delcost, g.symmap, g.symtbl, g.symndx, g.inscost, g.insndx), 0);
        TokenAnchor* anchor = xtanch(nullptr);
        eq = xttkid(anchor, "=", 1);
        QorToken t;
        // Peeking does not consume: the TESTPROC statement is still parsed in full by xsproc.
        peekClass = xttkpk(anchor, 0, &t);
        StatementProcessor* sp = xsstmti(&g, nullptr, nullptr, nullptr, nullptr);
        // ASSERT returns from the lambda and not from the test, so the hooks are still reset
        // below.
        ASSERT_NE(sp, nullptr);
        rc = xsproc(sp, &soc, 0, nullptr, nullptr, nullptr);
        first = static_cast<ParsedStatement*>(soc.firstStatement);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(qorGcb()->task->statementList, soc.firstStatement);
        EXPECT_EQ(xspstate(), qorGcb()->task->effectParseAnchor);
        // zparm reads text lists.
        ASSERT_NE(first->next, nullptr);
        EXPECT_EQ(parsertest::dump(first), "TESTPROC s2=vars[2,3] s11=ds(pigs)");
        // The failed MODEL is not linked either, so LSMEANS follows directly.
        EXPECT_EQ(kw(first->next), "LSMEANS");
      },
      text, 20);
  qor::host::parser::setDataHooks(nullptr);
  // The body returned after the parse error was logged: the step failed.
  EXPECT_EQ(stepRc, 1012);
  EXPECT_EQ(rc, 2000);
  EXPECT_EQ(soc.parseError, 1);
  EXPECT_EQ(eq, 28);  // "=" is the ninth punctuation symbol after the 19 classes
  EXPECT_EQ(peekClass, QOR_TK_NAMEX);
  const qor::host::LogEntry* m = qortest::findMessage(129, 100);
  // The checks below read through m, so a missing message has to end the test here.
  ASSERT_NE(m, nullptr);
  // Program lines: the step starts at line 20, MODEL is its third line.
  EXPECT_NE(m->text.find("near \"solutn\" at line 22, column 15"), std::string::npos) << m->text;
  EXPECT_NE(m->text.find("\"SOLUTION\""), std::string::npos) << m->text;
}

TEST(ParserServices, TokenAndValueServices) {
  qor::host::parser::ParserDataHooks hooks = parsertest::fakeDataHooks();
  qor::host::parser::setDataHooks(&hooks);
  qortest::clearLog();
  GrammarRecord g{};
  testgGrammarFill(&g);
  std::string text = "testproc; store out=st / label='a fit';";
  qortest::session().runStep(
      "TESTPROC",
      [&] {
        TokenAnchor* anchor = xtanch(nullptr);
        StatementProcessor* sp = xsstmti(&g, nullptr, nullptr, nullptr, nullptr);
        StepOutputContext soc{};
        ASSERT_EQ(xsproc(sp, &soc, 0, nullptr, nullptr, nullptr), 0);
        ParsedStatement* store = static_cast<ParsedStatement*>(soc.firstStatement)->next;
        ASSERT_NE(store, nullptr);
        EXPECT_TRUE(qorKeywordIs(store, "STORE"));
        EXPECT_FALSE(qorKeywordIs(store, "STOR"));
        int32_t len = 0;
        EXPECT_EQ(zparmn(&store->slots[1]), 1);
        EXPECT_STREQ(zparm(&store->slots[1], 0, &len), "st");
        EXPECT_EQ(len, 2);
        // Items count from 0, so index 1 is past the end of this list of one and gives null.
        EXPECT_EQ(zparm(&store->slots[1], 1, &len), nullptr);
        EXPECT_STREQ(zparm(&store->slots[5], 0, &len), "a fit");
        EXPECT_EQ(zparmn(&store->slots[2]), 0);
        // Re-reading a name as keyword, statement-end handling and the recorder's look-ahead.
        anchor->load("label x ;", 1, &sp->view);
        QorToken t;
        EXPECT_EQ(xttk(anchor, &t), QOR_TK_NAMEX);
        // The name just read is looked up again as a keyword; the lower-case text matches LABEL.
        EXPECT_EQ(xttklu(anchor, &t), xttkid(anchor, "LABEL", 5));
        EXPECT_EQ(xttkqsp(anchor), 0);
        EXPECT_EQ(xttksp(anchor, 30, 1), 0);
        EXPECT_EQ(xttkqsp(anchor), 1);
        EXPECT_EQ(xttkpk(anchor, 0, &t), QOR_TK_NAMEX);
        // x is followed by the end of the statement, and a look further ahead keeps giving that
        // end marker.
        EXPECT_EQ(xttkpk(anchor, 1, &t), QOR_TOKEN_STATEMENT_END);
        EXPECT_EQ(xttkpk(anchor, 5, &t), QOR_TOKEN_STATEMENT_END);
        EXPECT_EQ(xttkrs(anchor), 0);
        // The peeks above consumed nothing: the next read still gives x.
        EXPECT_EQ(xttk(anchor, &t), QOR_TK_NAMEX);
        EXPECT_EQ(std::string(t.text, (size_t)t.length), "x");
        EXPECT_EQ(wztxdotr(g.delcost, g.symmap, g.symtbl, g.symndx, g.inscost, g.insndx), 0);
        GrammarRecord* rp = &g;
        EXPECT_EQ(xsfixsym(19, g.terminalCount, 0, &rp), 0);
        EXPECT_EQ(rp, &g);
        // The effect parser's token and list services.
        TokenRecord longName{40, "a_name_that_is_longer_than_thirty_two_by"};
        char name[32];
        int32_t overflow = 0;
        // The 40 characters are cut to the 32 that name can hold, and overflow reports it. No room
        // is left for a NUL, so the returned length is needed to read name.
        EXPECT_EQ(xtoknam(&longName, name, &overflow), 32);
        EXPECT_EQ(overflow, 1);
        TokenRecord two{3, "2.5"}, dot{2, ".B"};
        EXPECT_EQ(xtoknum(&two), 2.5);
        EXPECT_EQ(qorMissingLetter(xtoknum(&dot)), 'B');
        StatementParseState* st = xspstate();
        st->first = static_cast<ParsedStatement*>(soc.firstStatement);
        // zaddvar returns the index of the new entry, 0 and then 1, and keeps the order of the
        // calls; a slot the statement does not have gives -1.
        EXPECT_EQ(zaddvar(st, 1, 7), 0);
        EXPECT_EQ(zaddvar(st, 1, 3), 1);
        EXPECT_EQ(parsertest::dump(st->first), "TESTPROC s1=vars[7,3] s11=ds(default)");
        EXPECT_EQ(zaddvar(st, 99, 1), -1);
        st->inputDataSet = st->first->slots[11].ref;
        int32_t* nums = nullptr;
        int32_t cnt = 0;
        ASSERT_EQ(zaddlst(st, 2, "x1", 2, "x3", 2, &nums, &cnt), 0);
        ASSERT_EQ(cnt, 3);
        EXPECT_EQ(nums[0], 5);
        EXPECT_EQ(nums[2], 7);
        ASSERT_EQ(zaddlst(st, 8, nullptr, 0, nullptr, 0, &nums, &cnt), 0);
        EXPECT_EQ(cnt, 2);  // sex, name
        EXPECT_EQ(zaddlst(st, 6, "q", 1, nullptr, 0, &nums, &cnt), -1);
        EXPECT_NE(qortest::findMessage(129, 102), nullptr);
        // A record that is not a grammar is refused with a message.
        GrammarRecord bad{};
        EXPECT_EQ(xsstmti(&bad, nullptr, nullptr, nullptr, nullptr), nullptr);
      },
      text, 1);
  qor::host::parser::setDataHooks(nullptr);
  EXPECT_NE(qortest::findMessage(129, 106), nullptr);
}

}  // namespace

namespace {

TEST(RunGroups, TokensTakenBeforeTheParseAreNotReadAgain) {
  ParseRun run;
  run.anchor.load("PARMS (1); TESTPROC NOPRINT;", 1, nullptr);  // no grammar yet, as after xtanch
  QorToken t;
  for (int i = 0; i < 5; i++) run.anchor.fetch(&t);
  ASSERT_EQ(t.symbol, QOR_TK_ENDJB);
  // parseStep is called directly because ParseRun::parse would load the text again and lose the
  // position. The parse goes on behind the first ";", so PARMS makes no node.
  run.result = qor::host::parser::parseStep(run.processor.get(), &run.anchor, run.env, nullptr);
  EXPECT_EQ(run.messageText(), "");
  EXPECT_EQ(parsertest::dumpAll(run.result.first), "TESTPROC bits=3 s11=ds(default)");
}

}  // namespace

namespace {

TEST(RunGroups, SyntaxAndSemanticTraces) {
  ParseRun run;
  run.env.traceSyntax = true;
  run.env.traceSemantics = true;
  run.parse("TESTPROC NOPRINT;");
  int productions = 0, tokens = 0, actions = 0;
  for (const auto& m : run.messages) {
    // A message of another kind would mean that the text did not parse as expected, and the counts
    // below would mean little.
    ASSERT_EQ(m.number, qor::host::parser::MSG_TRACE);
    productions += m.text.rfind("production ", 0) == 0;
    tokens += m.text.rfind("token ", 0) == 0;
    actions += m.text.rfind("action ", 0) == 0;
  }
  EXPECT_EQ(tokens, 3);        // TESTPROC NOPRINT ;
  EXPECT_GE(productions, 4);   // start, statement, procstmt, procopts ...
  EXPECT_EQ(actions, 4);       // proc, open, bit, close
}

}  // namespace

namespace {

int32_t exitOnModel(StatementProcessor*, QorToken* t, ParsedStatement*) {
  // The token text is read by its length, so the length is compared first; strncmp then looks at
  // five characters and needs no NUL. The upper-case spelling alone matches.
  if (t && t->length == 5 && std::strncmp(t->text, "MODEL", 5) == 0) xexit(2000, 0);
  return 0;
}

TEST(ParserServices, XexitFromACallbackEndsTheStepCleanly) {
  GrammarRecord g{};
  testgGrammarFill(&g);
  ParserCallbackEntry table[QOR_PARSER_CALLBACKS] = {};
  // The before callback runs ahead of the statement's parse, so the step ends with PARMS (1) read
  // and MODEL not.
  table[1].before = &exitOnModel;
  int64_t rc = qortest::session().runStep(
      "TESTPROC",
      [&] {
        StatementProcessor* sp = xsstmti(&g, nullptr, nullptr, nullptr, nullptr);
        StepOutputContext soc{};
        xsproc(sp, &soc, 0, table, nullptr, nullptr);
        ADD_FAILURE() << "xexit did not leave the parse";
      },
      "TESTPROC; PARMS (1); MODEL y = a; PARMS (2);", 1);
  EXPECT_EQ(rc, 2000);
  // The next step starts from a fresh token stream and processor.
  size_t count = 0;
  rc = qortest::session().runStep(
      "TESTPROC",
      [&] {
        StatementProcessor* sp = xsstmti(&g, nullptr, nullptr, nullptr, nullptr);
        StepOutputContext soc{};
        EXPECT_EQ(xsproc(sp, &soc, 0, nullptr, nullptr, nullptr), 0);
        for (auto* s = static_cast<ParsedStatement*>(soc.firstStatement); s; s = s->next) count++;
      },
      "TESTPROC; PARMS (3);", 1);
  EXPECT_EQ(rc, 0);
  // TESTPROC and PARMS: no node of the step that was left is carried over.
  EXPECT_EQ(count, 2u);
}

}  // namespace

namespace {

TEST(ParserServices, PushedLinesAreATokenSourceOfTheirOwn) {
  GrammarRecord g{};
  testgGrammarFill(&g);
  qortest::session().runStep(
      "TESTPROC",
      [&] {
        TokenAnchor* anchor = xtanch(nullptr);
        StatementProcessor* sp = xsstmti(&g, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(sp, nullptr);
        anchor->setGrammar(&sp->view);
        QorToken t;
        // Takes TESTPROC from the step text, so NOPRINT is the next token there and shows below
        // whether the position was kept.
        ASSERT_EQ(xttk(anchor, &t), QOR_TK_NAMEX);  // TESTPROC
        ASSERT_EQ(xttpshx(anchor), 0);
        const char* l1 = "mu = 1;";
        ASSERT_EQ(xttpshb(anchor, l1, (int64_t)std::strlen(l1)), 0);
        // From here tokens come from the pushed lines, until the same option is set back to 0.
        ASSERT_EQ(xttksp(anchor, 32, 1), 0);
        EXPECT_EQ(xttpshb(anchor, "x", 1), 1);  // not while the lines are read
        xttk(anchor, &t);
        EXPECT_EQ(std::string(t.text, (size_t)t.length), "mu");
        EXPECT_EQ(t.line, 1);
        ASSERT_EQ(xttksp(anchor, 32, 0), 0);
        xttk(anchor, &t);
        // Reading goes on in the step text where it stopped.
        EXPECT_EQ(std::string(t.text, (size_t)t.length), "NOPRINT");
      },
      "TESTPROC NOPRINT;", 1);
}

}  // namespace
