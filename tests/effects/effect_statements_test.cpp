// EFFECT statements through the test grammar: the constructed effects, pieces,
// names, control records, and every message and status of the failures.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "effect_test_grammar.h"
#include "qor/effects/effect_statements.h"
#include "qor/effects/lag_control.h"
#include "qor/effects/model_building.h"
#include "qor/status.h"
#include "qor_test.h"

namespace effects_effect_statements_test {

namespace {

using efftest::ParsedStep;
using Names = std::vector<std::string>;

// The function-local static writes the CSV on the first call, and later cases in the same run
// reuse its path. The file has two rows and twelve variables; ch is the one character variable,
// which the collection failure case relies on, and the role variable r takes the values 0 and 1.
const std::string& dataPath() {
  static const std::string p = efftest::writeCsv(
      "effstmt", "y,x,z,a,b,c,w1,w2,t,s,r,ch\n1,1,2,1,2,1,1,1,1,1,0,u\n2,2,3,2,1,2,1,1,2,1,1,v\n");
  return p;
}

// One logged message of catalog 174, reduced to its number and its argument texts. The equality
// operator lets whole vectors of messages be compared with EXPECT_EQ, so the order of the messages
// counts as well as their content.
struct Msg {
  int32_t number;
  Names args;
  bool operator==(const Msg& o) const { return number == o.number && args == o.args; }
};
// GoogleTest finds this operator through the namespace of Msg and uses it when a comparison fails.
// The pruned knot list message, for example, prints as 174/62(k,4,).
std::ostream& operator<<(std::ostream& os, const Msg& m) {
  os << "174/" << m.number << "(";
  for (const auto& a : m.args) os << a << ",";
  return os << ")";
}
// Messages of other catalogs are dropped here, so a case lists just those of catalog 174, in
// logging order.
std::vector<Msg> messages() {
  std::vector<Msg> v;
  for (const auto& e : qortest::logEntries())
    if (e.catalog == 174) v.push_back({e.number, e.args});
  return v;
}

// Names are cut by their stored length instead of relying on a terminator. An effect without a
// name still yields an entry, so positions in the result match positions in efts.
Names eftNames(const LevelizeModel& m) {
  Names v;
  for (int32_t k = 0; k < m.eftCount; k++)
    v.push_back(m.efts[k].name ? std::string(m.efts[k].name, (size_t)m.efts[k].nameLength) : "(none)");
  return v;
}
// A null levelNames ends the loop at once and gives an empty list, whatever levelCount says.
Names levelNames(const LevelizeEft& e) {
  Names v;
  for (int32_t k = 0; k < e.levelCount && e.levelNames; k++)
    v.push_back(std::string(e.levelNames[k], (size_t)e.levelNameLengths[k]));
  return v;
}
// There is no range check on k, so callers first assert classCount.
std::string classVarName(const LevelizeModel& m, int32_t k) {
  return std::string(m.classVars[k].hostVar->name, (size_t)m.classVars[k].hostVar->nameLength);
}

// A row of the table: EFFECT statements and what model building must leave behind for them. The
// return code is compared as zero or nonzero, while status must match exactly. Warnings come with
// rc 0 and status 4, as in the pruned knot list case.
struct Case {
  const char* title;
  const char* statements;  // between the procedure statement and MODEL
  int32_t rc;
  int32_t status;
  Names efts;              // names of the constructed effects (checked when not empty)
  // Compared for every case, so an empty list demands that no catalog 174 message is logged.
  std::vector<Msg> msgs;
  // May be null. It runs after a successful build that left at least one effect, so it can index
  // efts[0] without testing the count.
  std::function<void(const LevelizeModel&)> check;
};

// Numbering starts at 1, as in the names of split pieces: numbered("sp_x:", 7) gives sp_x:1 to
// sp_x:7.
std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> v;
  for (int k = 1; k <= n; k++) v.push_back(prefix + std::to_string(k));
  return v;
}
Names concat(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The table is built once and kept for the run. Most effects are followed by close variants that
// change one option, so a new case is easiest to place beside the one it differs from.
const std::vector<Case>& cases() {
  static const std::vector<Case> v = {
      {"whole spline", "effect sp = spline(x z);", 0, 0, {"sp"}, {},
       [](const LevelizeModel& m) {
         // The next lines pin the defaults of a spline without options: cubic B-spline with three
         // equally spaced knots. That makes 3 + 3 + 1 = 7 columns per variable, the number of
         // pieces the split case expects.
         const SplineControl* sc = m.efts[0].spline;
         EXPECT_EQ(sc->degree, 3);
         EXPECT_EQ(sc->basis, QOR_BASIS_BSPLINE);
         EXPECT_EQ(sc->knotMethod, QOR_KNOT_EQUAL);
         EXPECT_EQ(sc->knotCount, 3);
         EXPECT_EQ(sc->polynomialPart, 2);
         // A bound that was not given is stored as the missing value, not as zero, because zero is
         // a valid knotmin.
         EXPECT_TRUE(qorIsMissing(sc->lowerBound));
         EXPECT_EQ(m.efts[0].contCount, 2);
         EXPECT_EQ(m.efts[0].variableCount, 2);
         EXPECT_EQ(m.eftStatements[0].eftCount, 1);
         // An effect that is not divided uses one and the same string for both names, so the
         // pointers themselves are compared.
         EXPECT_EQ(m.efts[0].primaryName, m.efts[0].name);
       }},
      {"separate spline pieces", "effect sp = spline(x z / separate);", 0, 0, {"sp_x", "sp_z"}, {},
       [](const LevelizeModel& m) {
         // contVars holds positions among the model's continuous variables: sp_z refers to z, at
         // position 1.
         EXPECT_EQ(m.efts[1].contVars[0], 1);
         // With separate, the effect of z starts a group of its own instead of joining the group
         // of sp_x.
         EXPECT_EQ(m.efts[1].groupFirstEft, 1);
         EXPECT_EQ(m.efts[1].ownsData, 0);
         // The two effects must not share one spline control, although they come from a single
         // statement.
         EXPECT_NE(m.efts[1].spline, m.efts[0].spline);
         // The piece is called sp_x, but the primary name stays the one written in the statement.
         EXPECT_EQ(std::string(m.efts[0].primaryName), "sp");
         EXPECT_EQ(m.efts[0].statementEftCount, 2);
       }},
      {"split spline pieces", "effect sp = spline(x z / separate split);", 0, 0,
       concat(numbered("sp_x:", 7), numbered("sp_z:", 7)), {},
       [](const LevelizeModel& m) {
         // Two variables with 7 columns each give 14 pieces. Indexes 0 to 6 belong to x and 7 to
         // 13 to z, so piece 9 counts all 14 but names 7 as the first of its group.
         EXPECT_EQ(m.efts[9].pieceCount, 14);
         EXPECT_EQ(m.efts[9].groupFirstEft, 7);
         // The first piece of a group is not a continuation; the pieces after it in the group are,
         // as index 9 shows.
         EXPECT_EQ(m.efts[7].isContinuation, 0);
         EXPECT_EQ(m.efts[9].isContinuation, 1);
       }},
      {"multiscale", "effect ms = spline(x / knotmethod=multiscale(start=2 end=3));", 0, 0, {"ms_S2", "ms_S3"}, {},
       [](const LevelizeModel& m) {
         // Each scale from start to end becomes an effect of its own, with the scale number in its
         // name suffix and behind this pointer.
         EXPECT_EQ(*m.efts[0].spline->scale, 2);
         EXPECT_EQ(*m.efts[1].spline->scale, 3);
       }},
      {"multiscale split: 8 and 12 columns", "effect ms = spline(x / knotmethod=multiscale(start=2 end=3) split);", 0,
       0, concat(numbered("ms_S2:", 8), numbered("ms_S3:", 12)), {}, nullptr},
      {"polynomial pieces", "effect p = poly(x z / pdegree=2);", 0, 0, {"x", "z", "x^2", "x*z", "z^2"}, {},
       [](const LevelizeModel& m) {
         const PolyControl* pc = m.efts[0].poly;
         // Two variables up to degree 2 give 2 terms of degree 1 and 3 of degree 2 (x^2, x*z,
         // z^2), hence 5. The arrays per degree are indexed from 0, so index 1 stands for degree
         // 2.
         EXPECT_EQ(pc->termCount, 5);
         EXPECT_EQ(pc->termsPerDegree[1], 3);
         EXPECT_EQ(pc->cumulativeTerms[1], 5);
         // The index is (degree - 1) * variables + variable, here 1 * 2 + 1 = 3. The value counts
         // within the degree: x*x and x*z come first, so the terms starting with z begin at 2.
         EXPECT_EQ(pc->termStarts[2 + 1], 2);  // degree 2, variable z: z*z
         // The pieces point into one shared block of column values, one value apart, so the fifth
         // piece lies 4 past the first.
         EXPECT_EQ(m.efts[4].columns, m.efts[0].columns + 4);
         EXPECT_EQ(std::string(m.efts[0].primaryName), "p");
         EXPECT_EQ(pc->standardizeForm, 0);
       }},
      {"one term is one piece", "effect p = poly(x);", 0, 0, {"x"}, {},
       [](const LevelizeModel& m) {
         // Even a polynomial with a single term is marked as a piece, with a count of 1, and takes
         // its name from the term instead of the statement.
         EXPECT_EQ(m.efts[0].isPiece, 1);
         EXPECT_EQ(m.efts[0].pieceCount, 1);
       }},
      {"power limit 1", "effect p = poly(x z / pdegree=2 powerlimit=1);", 0, 0, {"x", "z", "x*z"}, {}, nullptr},
      {"power form label", "effect p = poly(x z / pdegree=3);", 0, 0,
       {"x", "z", "x^2", "x*z", "z^2", "x^3", "x^2*z", "x*z^2", "z^3"}, {}, nullptr},
      {"expanded form label", "effect p = poly(x z / pdegree=3 expanded nameprefix);", 0, 0,
       {"p_x", "p_z", "p_x*x", "p_x*z", "p_z*z", "p_x*x*x", "p_x*x*z", "p_x*z*z", "p_z*z*z"}, {}, nullptr},
      {"standardized labels", "effect p = poly(z x / pdegree=3 standardize(method=moments));", 0, 0,
       {"s_z", "s_x", "s_z^2", "s_z*s_x", "s_x^2", "s_z^3", "s_z^2*s_x", "s_z*s_x^2", "s_x^3"}, {},
       [](const LevelizeModel& m) {
         // The moments method needs sums over the data, so a list of variables to accumulate is
         // set up. The assertions stop the check before a null list or a short one is read.
         ASSERT_NE(m.standardize, nullptr);
         EXPECT_EQ(m.standardizeWeighted, nullptr);
         ASSERT_EQ(m.standardize->variableCount, 2);
         EXPECT_EQ(m.standardize->variables[0], 0);
         EXPECT_EQ(m.standardize->variables[1], 1);
         // A standardize option without form= prepares both arrays; compare the form=center case,
         // where scales stays null.
         EXPECT_NE(m.efts[0].poly->centers, nullptr);
         EXPECT_NE(m.efts[0].poly->scales, nullptr);
       }},
      {"whole polynomial", "effect p = poly(x z / pdegree=2 noseparate);", 0, 0, {"p"}, {},
       [](const LevelizeModel& m) {
         // Under noseparate the terms become levels of one effect instead of separate effects. The
         // five columns remain, and the longest level name, such as x^2, has 3 characters.
         EXPECT_EQ(levelNames(m.efts[0]), (Names{"x", "z", "x^2", "x*z", "z^2"}));
         EXPECT_EQ(m.efts[0].maxLevelNameLength, 3);
         EXPECT_EQ(m.efts[0].columnCount, 5);
       }},
      {"no prefix, no product text", "effect p = poly(x z / pdegree=2 standardize noprefix noproduct);", 0, 0,
       {"x", "z", "x^2", "xz", "z^2"}, {},
       [](const LevelizeModel& m) {
         EXPECT_EQ(m.standardize, nullptr);  // range standardization keeps no sums
         // A bare standardize keyword selects the range method.
         EXPECT_EQ(m.efts[0].poly->standardizeMethod, QOR_STD_RANGE);
       }},
      {"own texts", "effect p = poly(x z / pdegree=2 standardize(form=center) prefix='c.' powertext='**' producttext=':');",
       0, 0, {"c.x", "c.z", "c.x**2", "c.x:c.z", "c.z**2"}, {},
       [](const LevelizeModel& m) {
         // Centering alone needs no divisors, so the null scales pointer tells this form from
         // center and scale.
         EXPECT_NE(m.efts[0].poly->centers, nullptr);
         EXPECT_EQ(m.efts[0].poly->scales, nullptr);
       }},
      {"powers only", "effect k = spline(x / basis=tpf powersonly);", 0, 0, {"k"}, {},
       [](const LevelizeModel& m) { EXPECT_EQ(m.efts[0].spline->polynomialPart, 1); }},
      {"conflicting label styles", "effect p = poly(x / pdegree=2 powerform expanded);", 0, 4, {"x", "x^2"},
       {{72, {}}}, nullptr},
      {"repeated variable treated once", "effect p = poly(x x / pdegree=2 noseparate);", 0, 0, {"p"}, {},
       [](const LevelizeModel& m) { EXPECT_EQ(m.efts[0].poly->termCount, 2); }},
      {"knot list pruned", "effect k = spline(x / knotmethod=list(1 2 2 2 2 2 3));", 0, 4, {"k"}, {{62, {"k", "4"}}},
       [](const LevelizeModel& m) {
         const SplineControl* sc = m.efts[0].spline;
         // The value 2 is given five times, but a cubic spline accepts a knot at most degree + 1 =
         // 4 times, the number in message 62. One copy goes, and 7 values become 6. The assertion
         // protects the read of six values below.
         ASSERT_EQ(sc->knotCount, 6);
         EXPECT_EQ(std::vector<double>(sc->knotList, sc->knotList + 6), (std::vector<double>{1, 2, 2, 2, 2, 3}));
       }},
      {"percentiles pruned", "effect k = spline(x / knotmethod=percentiles(50 50 50 50 50));", 0, 4, {"k"},
       {{62, {"k", "4"}}},
       [](const LevelizeModel& m) {
         const SplineControl* sc = m.efts[0].spline;
         // The same limit applies to percentiles: five times 50 is cut to four, so index 3 is the
         // last entry.
         EXPECT_EQ(sc->knotCount, 4);
         EXPECT_EQ(sc->percentiles[3], 50);
       }},
      {"empty percentile list", "effect k = spline(x / knotmethod=percentiles());", 0, 4, {"k"}, {{95, {}}},
       [](const LevelizeModel& m) {
         // An empty list is a warning, not an error; the spline carries on with three knots, the
         // same number as without any knot option.
         EXPECT_EQ(m.efts[0].spline->percentileMode, 2);
         EXPECT_EQ(m.efts[0].spline->knotCount, 3);
       }},
      {"percentile out of range", "effect k = spline(x / knotmethod=percentiles(10 120));", 1, 1012, {},
       {{96, {"120"}}}, nullptr},
      {"natural degree 2", "effect k = spline(x / natural degree=2);", 0, 4, {"k"}, {{87, {"k"}}},
       [](const LevelizeModel& m) {
         // Natural splines are cubic and use the truncated power basis here, so degree=2 is
         // replaced with a warning and the basis changes without being asked for.
         EXPECT_EQ(m.efts[0].spline->degree, 3);
         EXPECT_EQ(m.efts[0].spline->basis, QOR_BASIS_TPF);
       }},
      {"natural B-spline", "effect k = spline(x / natural basis=bspline);", 0, 4, {"k"}, {{88, {"k"}}},
       [](const LevelizeModel& m) { EXPECT_EQ(m.efts[0].spline->basis, QOR_BASIS_TPF); }},
      {"natural with 2 knots", "effect k = spline(x / natural knotmethod=equal(2));", 0, 0, {"k"}, {{86, {}}}, nullptr},
      {"natural repeated knots", "effect k = spline(x / natural knotmethod=list(1 2 2 3));", 1, 1012, {},
       {{90, {"k"}}}, nullptr},
      {"full vector too short", "effect k = spline(x / knotmethod=full(1 2 3 4 5));", 1, 1012, {},
       {{61, {"3", "6"}}}, nullptr},
      {"truncated power conflicts",
       "effect k = spline(x / basis=tpf knotmethod=multiscale knotmin=0 databoundary);", 0, 4, {"k"},
       {{26, {}}, {27, {}}, {28, {}}},
       [](const LevelizeModel& m) { EXPECT_EQ(m.efts[0].spline->knotMethod, QOR_KNOT_EQUAL); }},
      {"truncated power full vector", "effect k = spline(x / basis=tpf knotmethod=full(1 2 3));", 0, 4, {"k"},
       {{60, {}}}, [](const LevelizeModel& m) { EXPECT_EQ(m.efts[0].spline->knotMethod, QOR_KNOT_VALUES); }},
      {"bounds with data boundary", "effect k = spline(x / databoundary knotmin=-1 knotmax=4);", 0, 4, {"k"},
       {{29, {}}}, [](const LevelizeModel& m) { EXPECT_TRUE(qorIsMissing(m.efts[0].spline->upperBound)); }},
      {"bounds with full vector", "effect k = spline(x / knotmax=9 knotmethod=full(1 2 3 4 5 6));", 0, 4, {"k"},
       {{68, {}}}, nullptr},
      {"bounds kept", "effect k = spline(x / knotmin=-1.5 knotmax=4);", 0, 0, {"k"}, {},
       [](const LevelizeModel& m) {
         // Both bounds survive because neither databoundary nor a full knot vector is given; the
         // cases above combine them and get a warning.
         EXPECT_EQ(m.efts[0].spline->lowerBound, -1.5);
         EXPECT_EQ(m.efts[0].spline->upperBound, 4);
       }},
      {"multiscale scales reversed", "effect k = spline(x / knotmethod=multiscale(start=3 end=2));", 1, 1012, {},
       {{81, {}}}, nullptr},
      {"spline without columns", "effect k = spline(x / natural nopoly);", 1, 1012, {}, {{73, {"k"}}}, nullptr},
      {"lag adds within and period variables", "class a; effect l = lag(a / period=t within=(s) nlag=2 natural);", 0,
       0, {"l"}, {},
       [](const LevelizeModel& m) {
         // The CLASS statement names a alone. The lag effect appends its period variable and then
         // its within variable, giving the order a, t, s that the indexes below depend on.
         ASSERT_EQ(m.classCount, 3);
         EXPECT_EQ(classVarName(m, 1), "t");
         EXPECT_EQ(classVarName(m, 2), "s");
         // The variables added by the lag effect get another parameterization code than the
         // declared a, which keeps 0.
         EXPECT_EQ(m.classVars[1].paramCode, 2);
         EXPECT_EQ(m.classVars[2].paramCode, 2);
         EXPECT_EQ(m.classVars[0].paramCode, 0);
         const LagControl* lc = m.efts[0].lag;
         EXPECT_EQ(lc->lag, 2);
         // Period, within and lagged variables are stored as positions in the CLASS list: t is 1,
         // s is 2 and a is 0.
         EXPECT_EQ(lc->periodVar, 1);
         EXPECT_EQ(lc->withinVars[0], 2);
         EXPECT_EQ(lc->laggedVar, 0);
         // Position 0 is valid, so -1 marks an absent role variable.
         EXPECT_EQ(lc->roleVar, -1);
         EXPECT_EQ(lc->showLevelNumbers, 1);
         // A lag effect without a role variable is not entered in the lag groups; the next case
         // adds role=r and gets one group.
         EXPECT_EQ(m.lagGroupCount, 0);
       }},
      {"lag group with a role variable", "class a; effect l = lag(a / period=t within=(s) role=r);", 0, 0, {"l"}, {},
       [](const LevelizeModel& m) {
         ASSERT_EQ(m.lagGroupCount, 1);
         // The group holds the effect's own control, not a copy, so what is later stored through
         // one is seen through the other.
         EXPECT_EQ(m.lagGroups[0], m.efts[0].lag);
         // Role positions are counted apart from the CLASS list, where position 0 already belongs
         // to a.
         EXPECT_EQ(m.efts[0].lag->roleVar, 0);
         EXPECT_NE(m.efts[0].lag->roleZeroSubjects, nullptr);
       }},
      {"lagged variable not CLASS", "effect l = lag(y / period=t within=(s));", 1, 1012, {}, {{74, {"y", "l"}}},
       nullptr},
      {"lag without period", "class a; effect l = lag(a / within=(s));", 1, 1012, {}, {{76, {"l"}}}, nullptr},
      {"lag without within", "class a; effect l = lag(a / period=t);", 1, 1012, {}, {{75, {"l"}}}, nullptr},
      {"multimember", "class a b; effect mm = mm(a b / weights=(w1 w2) normalize keepmissing details('/'));", 0, 0, {"mm"}, {},
       [](const LevelizeModel& m) {
         const LevelizeEft& e = m.efts[0];
         // The members go to the CLASS variables and the weights to the continuous ones. Their
         // numbers have to agree: one weight for two members fails with message 23 in the next
         // case.
         EXPECT_EQ(e.classCount, 2);
         EXPECT_EQ(e.classVars[1], 1);
         EXPECT_EQ(e.contCount, 2);
         EXPECT_EQ(e.normalizeWeights, 1);
         EXPECT_EQ(e.keepAllMissingMembers, 1);
         // The mark is set on the CLASS variable itself, not just on the effect that uses it.
         EXPECT_EQ(m.classVars[1].multimemberMember, 1);
         EXPECT_EQ(e.separator, '/');
       }},
      {"multimember weights count", "class a b; effect mm = mm(a b / weights=(w1));", 1, 1012, {}, {{23, {"mm"}}},
       nullptr},
      {"multimember member not CLASS", "class a; effect mm = mm(a b c);", 1, 1012, {},
       {{24, {"b", "mm"}}, {24, {"c", "mm"}}}, nullptr},
      {"collection", "class a; effect co = collection(x a z);", 0, 0, {"co"}, {},
       [](const LevelizeModel& m) {
         // A collection may mix kinds. Of x, a and z, the CLASS variable a is counted here and the
         // other two as continuous.
         EXPECT_EQ(m.efts[0].classCount, 1);
         EXPECT_EQ(m.efts[0].contCount, 2);
       }},
      {"collection character member", "effect co = collection(x ch);", 1, 1012, {}, {{25, {"ch", "co"}}}, nullptr},
      {"polynomial of a CLASS variable", "class a; effect p = poly(x a);", 1, 1012, {}, {{69, {"p"}}}, nullptr},
      {"no variables", "effect e = spline();", 1, 3000, {}, {{67, {"e"}}}, nullptr},
      {"details separator empty", "effect k = spline(x / details(''));", 0, 4, {"k"}, {{65, {"k"}}},
       [](const LevelizeModel& m) { EXPECT_EQ(m.efts[0].separator, ' '); }},
      {"details separator long", "effect k = spline(x / separate details('--'));", 0, 4, {"k"}, {{64, {"k"}}},
       [](const LevelizeModel& m) { EXPECT_EQ(m.efts[0].separator, '-'); }},
      {"statements in order", "effect p = poly(x / pdegree=2); effect k = spline(z);", 0, 0, {"x", "x^2", "k"}, {},
       [](const LevelizeModel& m) {
         // The polynomial of the first statement fills effects 0 and 1 (x and x^2), so the second
         // statement starts at 2.
         EXPECT_EQ(m.eftStatements[1].firstEft, 2);
         EXPECT_EQ(m.eftStatements[1].eftCount, 1);
         // This is a flag for the whole set of statements, not a count: it is 1 although two were
         // processed.
         EXPECT_EQ(m.effectStatementsDone, 1);
       }},
  };
  return v;
}

TEST(EffectStatements, TableOfStatements) {
  for (const Case& c : cases()) {
    // Adds the title to any failure below, since the cases all report the same source lines.
    SCOPED_TRACE(c.title);
    std::string program = "proc effproc data='" + dataPath() + "';\n" + c.statements + "\nmodel y = x;";
    efftest::parseInStep(program, {}, [&](ParsedStep& r) {
      ASSERT_EQ(r.status, 0);
      // Clearing after the parse leaves just the messages of model building for the comparison.
      qortest::clearLog();
      LevelizeModel m{};
      m.formatWidthOption = -1;
      std::vector<OptionSlot> lists = efftest::modelLists(r);
      // Constructed effects only: the model effects are the first half's.
      if (const OptionSlot* s = qorStatementSlot(r.first, 1)) lists[0] = *s;
      int32_t rc = zlevmod(&m, static_cast<QorDataSet*>(r.dataSet()), -1, 1, lists.data(), -1, 0, 0);
      // The exact nonzero return code is not part of the expectation.
      EXPECT_EQ(rc != 0, c.rc != 0);
      EXPECT_EQ(m.status, c.status);
      EXPECT_EQ(messages(), c.msgs);
      if (c.rc == 0) {
        EXPECT_EQ(m.effectStatementsDone, 1);
        if (!c.efts.empty()) {
          EXPECT_EQ(eftNames(m), c.efts);
        }
        // The names compared above already report a missing effect, so skipping the check here
        // avoids indexing an empty array without hiding the failure.
        if (c.check && m.eftCount > 0) {
          c.check(m);
        }
      } else {
        // A failed build must leave the flag unset.
        EXPECT_EQ(m.effectStatementsDone, 0);
      }
    });
  }
}

}  // namespace

}  // namespace effects_effect_statements_test
