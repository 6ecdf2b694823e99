// The Norva grammar record: header words and the keyword table's order.
#include <cstring>
#include <string>
#include <vector>

#include "qor/services.h"
#include "qor_test.h"
#include "statements/nrvgrm.h"

namespace {

std::vector<std::string> spellings(const GrammarRecord* g) {
  std::vector<std::string> out;
  for (int t = 0; t < g->terminalCount; t++) {
    const uint8_t* p = g->symtbl + g->symndx[t];
    out.emplace_back(reinterpret_cast<const char*>(p + 1), p[0]);
  }
  return out;
}

TEST(NorvaGrammar, RecordHeaderAndSymbolOrder) {
  // The record lives in the step's pool: copy what is checked inside the step.
  std::vector<std::string> sym;
  GrammarRecord head{};
  ASSERT_EQ(qortest::runInStep([&] {
    GrammarRecord* r = nrvgrm();
    head = *r;
    sym = spellings(r);
  }, "NORVA"), 0);
  EXPECT_EQ(head.format, 1);
  EXPECT_EQ(head.terminalCount, 613);
  EXPECT_EQ(head.firstNonterminal, 614);
  EXPECT_EQ(head.maxRepairCost, 127);
  EXPECT_EQ(head.repairConstant, 63);
  EXPECT_EQ(head.tokenClassCount, 19u);
  ASSERT_EQ(sym.size(), 613u);
  EXPECT_EQ(sym[0], "ENDJB");
  EXPECT_EQ(sym[18], "RESERVED5");
  EXPECT_EQ(sym[19], "(");
  EXPECT_EQ(sym[28], "@");
  EXPECT_EQ(sym[29], "ABS");
  EXPECT_EQ(sym[612], "$$$");
  EXPECT_EQ(sym[611], "|");
  // Punctuation, then keywords, in ascending byte order.
  for (size_t i = 20; i < 612; i++) EXPECT_LT(sym[i - 1], sym[i]) << i;
  // Symbol numbers the statement nodes and the service depend on.
  auto at = [&](const char* s) {
    for (size_t i = 0; i < sym.size(); i++)
      if (sym[i] == s) return (int)i + 1;
    return -1;
  };
  EXPECT_EQ(at("NONE") + 1, at("NONE  "));
  EXPECT_EQ(at("NONE"), 360);
  EXPECT_EQ(at("THREADEDSWEEP$"), 549);
  EXPECT_EQ(at("ZETA"), 605);
  EXPECT_EQ(at("["), 606);
  // Each terminal spelling maps to its own number; costs as the grammar sets them.
  for (int t = 0; t < 613; t++) EXPECT_EQ(head.symmap[t], t + 1);
  EXPECT_EQ(head.delcost[1], 50);   // NAMEX
  EXPECT_EQ(head.inscost[1], 1);
  EXPECT_EQ(head.delcost[612], 127);  // $$$
  EXPECT_EQ(head.delcost[29], 10);
}

}  // namespace
