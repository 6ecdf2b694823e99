// Statement text to node: where each statement's parts land.
#include <string>
#include <vector>

#include "norva_fixture.h"
#include "qor_test.h"

namespace {

using nrvtest::dump;
using nrvtest::find;

// One statement list and the complete dump of one of its nodes. The dump is compared as a whole,
// so an unexpected slot or bit fails the case just as a missing one does.
struct NodeCase {
  const char* statements;  // after the procedure statement
  const char* keyword;     // the node to dump
  const char* expected;    // dump of that node
};

// Nested lists are stored flat with running end positions. In the CONTRAST case the coefficients
// are 1, -1, 1, -1 with ends 2 and 4, so the first two belong to a and the rest to b; s4 then ends
// row one after effect 1 and row two after effect 2. PARMS (1) (2 3) likewise gives the values 1,
// 2, 3 with ends 1 and 3. An order that was not given is stored as -999.
const NodeCase kCases[] = {
    {"model y = a b c; contrast 'a' a 1 -1, b 1 -1 | c 1;", "CONTRAST",
     "s1=[a,b] s2=[1,-1,1,-1] s3=[2,4] s4=[1,2] s5='a' s10=1 s11=[c] s12=[1] s13=[1] s14=[1] s19=[1,2] s20=[0,1] b2"},
    {"class a; model y = a; lsmeans a / adjust=simulate(threads=no);", "LSMEANS", "s1=[a] s8=[-5] s10=0 b23 b24"},
    {"model y = a; lsmeans;", "LSMEANS", "s1=[] s10=0"},
    {"model y = a; prior flat jeffreys;", "PRIOR", "s1=1"},
    {"model y = a; code lookup=binary;", "CODE", "s1=13165 s15=4"},
    {"model y = a; lsmestimate a [1, 1 2] [-1, 2 1];", "LSMESTIMATE",
     "s1=13165 s6=[a] s10=[1,2,2,1] s11=[4] s12=[1,-1] s13=[2] s14=[2,4] s15=[] s16=[0] s17=[] s18=[0]"},
    {"model y = a; slice a / diff=anom;", "SLICE", "s1=13165 s6=[a] s10=[-5] b11"},
    {"model y = a; random a / type=un;", "RANDOM", "s1=[a] s4=3 s6=-999"},
    {"model y = a; random a / type=un(2) subject=b;", "RANDOM", "s1=[a] s2=[b] s4=3 s6=2"},
    {"model y = a; random a / type=fa0(2);", "RANDOM", "s1=[a] s4=-14 s6=2"},
    {"model y = a; random a / type=fa1(2);", "RANDOM", "s1=[a] s4=-13 s6=2"},
    {"model y = a; random a / type=arma(1,2);", "RANDOM", "s1=[a] s4=13 s8=[1,2]"},
    {"model y = a; random a / type=toeph;", "RANDOM", "s1=[a] s4=18 s6=-999"},
    {"model y = a; random a / type=sp(pow)(x y);", "RANDOM", "s1=[a] s4=7 s5=[5,1] s6=1"},
    {"model y = a; random a / v=3,1 g;", "RANDOM", "s1=[a] s13=[3,1] b5 b13"},
    {"model y = a; repeated / type=un@ar(1) subject=b;", "REPEATED", "s1=[] s2=[b] s4=22 s6=1"},
    {"model y = a; repeated / type=unr local=exp(x) searchfac;", "REPEATED", "s1=[] s4=21 s6=-999 s9=0 s18=[x] b21"},
    {"model y = a; parms (1) (2 3) / hold=1;", "PARMS", "s1=[1,2,3] s2=[1,3] s5=[1] b10"},
    {"model y = a; performance nthreads=3 threads=no;", "PERFORMANCE", "s1=3 b2"},
    {"model y = a; make 'CovParms' out=work.cp;", "MAKE", "s1='CovParms' s2=ds"},
};

// The parameterized cases run under the suite name Statements/NodeLayout, so they do not clash
// with the plain tests named NodeLayout below, which do not derive from this class.
class NodeLayout : public ::testing::TestWithParam<NodeCase> {};

// When the keyword is not found, the result lists the keywords that were parsed, which makes the
// failure readable. If the step ends before the callback runs, it stays at its initial text and
// the comparison fails.
TEST_P(NodeLayout, StatementLandsInItsSlots) {
  const NodeCase& c = GetParam();
  std::string got = "<none>";
  nrvtest::parseOnly(std::string("; ") + c.statements, [&](ParsedStatement* first) {
    if (ParsedStatement* s = find(first, c.keyword)) got = dump(s);
    else
      for (ParsedStatement* s = first; s; s = s->next) got += std::string(s->keyword, 12) + "|";
  });
  EXPECT_EQ(got, c.expected) << c.statements;
}

INSTANTIATE_TEST_SUITE_P(Statements, NodeLayout, ::testing::ValuesIn(kCases));

// CLASS, BY, ID and WEIGHT leave their parts on the procedure's own node. Variables appear as
// column numbers from 1, so class a and g give [2,7] and weight wt gives [6]. A descending BY
// variable is negative: a descending and b ascending give [-2,3]. REF=FIRST is coded -1 and
// REF=LAST -2.
TEST(NodeLayout, ProcedureStatementAndStatementsThatContinueIt) {
  std::string got;
  int64_t rc = nrvtest::parseOnly(
      "method=ml cl=wald technique=none threadedsweep threadedchol noinfo "
      "plots(only maxpoints=none)=(boxplot(fixed) boxplot(random)) namelen=30;"
      "class a(ref=first) g / ref=last; by descending a notsorted b; id x; weight wt; model y = a;",
      [&](ParsedStatement* first) { got = dump(first); });
  EXPECT_EQ(rc, 0);
  // Each part is sought anywhere in the dump, so further slots may be present without failing the
  // test.
  for (const char* part : {"s0=[-2,3]", "s2=[2,7]", "s3=[5]", "s4=1", "s14=1", "s18=[6]", "s19=2", "s21=30",
                           "s32=[-10,-11]", "s33=[1,2]", "s44=500", "s45=[1]", "s46=[-1]", "s48=[-2]", "s49=500",
                           "b14", "b22", "b41", "b45", "b49"})
    EXPECT_NE(got.find(part), std::string::npos) << part << " in " << got;
}

// A rejected statement shows in the step's return code, 2000, so the callbacks have nothing to
// look at.
TEST(NodeLayout, RejectedForms) {
  // ESTIMATE takes one row; CODE LINESIZE= is range-checked.
  EXPECT_EQ(nrvtest::parseOnly("; model y = a; estimate 'a' a 1 -1, b 1 -1;", [](ParsedStatement*) {}), 2000);
  EXPECT_EQ(nrvtest::parseOnly("; model y = a; code linesize=60;", [](ParsedStatement*) {}), 2000);
  // Accepted: the statement is left to the service.
  EXPECT_EQ(nrvtest::parseOnly("; model y = a; code linesize=78;", [](ParsedStatement*) {}), 0);
}

// With a value THREADEDSWEEP stores that value, here 7; without one, as in the test above, slot 44
// holds 500.
TEST(NodeLayout, HiddenKeywordsAndTheTwoNones) {
  std::string hidden, listed;
  nrvtest::parseOnly(" threadedsweep=7; model y = a;", [&](ParsedStatement* f) { hidden = dump(f); });
  EXPECT_NE(hidden.find("s44=7"), std::string::npos) << hidden;
  // NONE in PLOTS= and as the TECHNIQUE= value are different terminals.
  nrvtest::parseOnly(" plots=none technique=none; model y = a;", [&](ParsedStatement* f) { listed = dump(f); });
  EXPECT_NE(listed.find("s14=1"), std::string::npos) << listed;
  EXPECT_NE(listed.find("b46"), std::string::npos) << listed;
}

// Ties the documented slot numbers to the real node sizes. The text must contain each statement
// named in kSlotTable, so a table row for a further statement needs that statement added here too.
TEST(NodeLayout, SlotTableFitsTheNodes) {
  nrvtest::parseOnly("; model y = a; random a; repeated; parms (1);", [](ParsedStatement* first) {
    for (const auto& u : nrvtest::kSlotTable) {
      ParsedStatement* s = find(first, u.statement);
      ASSERT_NE(s, nullptr) << u.statement;
      EXPECT_LT(u.slot, s->slotCount) << u.statement << " " << u.content;
    }
  });
}

}  // namespace
