// The Tarnvel grammar record: header words, the keyword table's order and
// costs, the long parse-list form, and the statements it recognizes.
#include <algorithm>
#include <string>
#include <vector>

#include "state/tvl_step.h"
#include "qor/services.h"
#include "qor_test.h"
#include "statements/tvl_slots.h"
#include "statements/tvlg.h"
#include "statements_fixture.h"

extern const QorGrammarCounts tvlGrammarCounts;

namespace {

std::vector<std::string> spellings(const GrammarRecord* g) {
  std::vector<std::string> out;
  for (int t = 0; t < g->terminalCount; t++) {
    const uint8_t* p = g->symtbl + g->symndx[t];
    out.emplace_back(reinterpret_cast<const char*>(p + 1), p[0]);
  }
  return out;
}

TEST(TarnvelGrammar, RecordHeaderAndKeywordTable) {
  std::vector<std::string> sym;
  GrammarRecord head{};
  bool shortIndex = true, longIndex = false;
  ASSERT_EQ(qortest::runInStep([&] {
    GrammarRecord* r = tvlg();
    head = *r;
    sym = spellings(r);
    shortIndex = r->prsndx != nullptr;
    longIndex = r->longPrsndx != nullptr;
  }, "TARNVEL"), 0);
  EXPECT_EQ(head.format, 1);
  EXPECT_EQ(head.terminalCount, 1051);
  EXPECT_EQ(head.firstNonterminal, 1052);
  EXPECT_EQ(head.maxRepairCost, 127);
  EXPECT_EQ(head.repairConstant, 63);
  EXPECT_EQ(head.tokenClassCount, 19u);
  // The record uses the long parse-list form: a 64-bit count, a 32-bit index.
  EXPECT_EQ(head.parseListCount, 0);
  EXPECT_GT(head.longParseListCount, 0u);
  EXPECT_FALSE(shortIndex);
  EXPECT_TRUE(longIndex);
  // The counts behind the header are the generated tables' own.
  EXPECT_EQ(head.longParseListCount, (uint64_t)tvlGrammarCounts.prslst);
  EXPECT_EQ(head.instblLength, (uint32_t)tvlGrammarCounts.instbl);
  EXPECT_GT(head.instblLength, 0u);
  EXPECT_EQ(tvlGrammarCounts.symtbl, 7456);
  ASSERT_EQ(sym.size(), 1051u);
  EXPECT_EQ(sym[0], "ENDJB");
  EXPECT_EQ(sym[1], "NAMEX");
  EXPECT_EQ(sym[1050], "$$$");
  EXPECT_EQ(sym[18], "RESERVED5");
  // 43 punctuation symbols, then 988 keywords, each group in ascending byte order.
  EXPECT_EQ(sym[19], "!");
  EXPECT_EQ(sym[21], "$");
  EXPECT_EQ(sym[22], "$NEVER$$$");
  EXPECT_EQ(sym[61], "~>");
  EXPECT_EQ(sym[62], "ABORT");
  for (size_t i = 20; i < 62; i++) EXPECT_LT(sym[i - 1], sym[i]) << i;
  for (size_t i = 63; i < 1050; i++) EXPECT_LT(sym[i - 1], sym[i]) << i;
  int hidden = 0;
  for (size_t i = 62; i < 1050; i++) hidden += sym[i].back() == '$';
  EXPECT_EQ(hidden, 204);
  for (const char* k : {"COMPOSITE$", "NOFULLZ$", "INITTARN$", "LSMEAN$", "BLKSIZE="})
    EXPECT_NE(std::find(sym.begin(), sym.end(), k), sym.end()) << k;
  // The symbol table's bytes: a length byte and the spelling per terminal.
  size_t bytes = 0;
  for (const auto& s : sym) bytes += s.size() + 1;
  EXPECT_EQ(bytes, 7456u);
  for (int t = 0; t < 1051; t++) EXPECT_EQ(head.symmap[t], t + 1);
  // Token classes: NAMEX QS INT NBR COMPOUND FMT, then DATE TIME DATETIME MISSING.
  const int del[] = {50, 50, 50, 50, 50, 50, 50, 50, 50, 50};
  const int ins[] = {1, 2, 2, 4, 5, 3, 50, 50, 50, 50};
  for (int t = 1; t <= 10; t++) {
    EXPECT_EQ(head.delcost[t], del[t - 1]) << sym[t];
    EXPECT_EQ(head.inscost[t], ins[t - 1]) << sym[t];
  }
  for (int t : {19, 62, 500, 1049}) {  // punctuation and keywords
    EXPECT_EQ(head.delcost[t], 10) << sym[t];
    EXPECT_EQ(head.inscost[t], 10) << sym[t];
  }
  EXPECT_EQ(head.delcost[1050], 127);  // $$$
  EXPECT_EQ(head.inscost[1050], 127);
}

// Spellings that reach the same node or value.
TEST(TarnvelGrammar, SynonymsReachTheSameNode) {
  using tvltest::readBack;
  struct Case {
    const char* a;
    const char* b;
    const char* node;
    int slot;
  };
  const std::vector<Case> cases = {
      {"method=laplace; model y = x / dist=b;", "method=laplace; model y = x / dist=binomial;", "MODEL", TVL_M_DIST},
      {"method=laplace; model y = x / link=probit;", "method=laplace; model y = x / link=normit;", "MODEL",
       TVL_M_LINK},
      {"method=laplace; class a; model y = a; lsmean a;", "method=laplace; class a; model y = a; lsmeans a;",
       "LSMEANS", -1},
  };
  // Hidden keywords are typed without their trailing "$".
  int method = -9;
  readBack("method=composite; model y = x; random intercept / subject=s;",
           [&](TvlProcState& s) { method = s.method; });
  EXPECT_EQ(method, 5);
  for (const auto& c : cases) {
    double va = -99, vb = -99;
    auto grab = [&](double* out) {
      return [&, out](TvlProcState&) {
        ParsedStatement* st = nullptr;
        if (tvlfst(c.node, &st) == 0) return;
        *out = c.slot < 0 ? 1 : tvlNum(st, c.slot, -1);
      };
    };
    readBack(c.a, grab(&va));
    readBack(c.b, grab(&vb));
    EXPECT_NE(va, -99) << c.a;
    EXPECT_EQ(va, vb) << c.a << " | " << c.b;
  }
}

}  // namespace
