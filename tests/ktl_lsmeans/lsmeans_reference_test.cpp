// The LSMEANS statement end to end against the references made with emmeans:
// LS-means, standard errors, tests and limits; the differences with every
// adjustment and family; margins, AT values, E= and an empty cell.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lsmeans_support.h"

namespace ktl_lsmeans_lsmeans_reference_test {

namespace {

using namespace meanstest;
using namespace lsmtest;

// Prefix for the tests on the full two-way model. It ends in a blank, so a statement can be
// appended directly, and that statement has to bring its own "run;".
const char* const kWbu = "class wool tension; model breaks = wool tension wool*tension; ";

// The LS-means of one case and effect against lsm_means.csv.
void checkMeans(const std::string& refCase, const std::string& effect, const std::vector<std::string>& classVars) {
  const auto want = reference("lsm_means.csv", {{"case", refCase}, {"effect", effect}});
  // A case or effect that matches no reference row stops here. Otherwise the loop below would run
  // zero times and the check would pass without comparing anything.
  ASSERT_FALSE(want.empty()) << refCase << " " << effect;
  const auto* means = effectTable("LSMeans", effect);
  const auto* limits = effectTable("LSMeanCL", effect);
  ASSERT_NE(means, nullptr) << refCase << " " << effect;
  ASSERT_NE(limits, nullptr) << refCase << " " << effect;
  // The loop looks up the reference rows in the output, so a surplus output row would go unseen
  // without this count.
  EXPECT_EQ(means->rows.size(), want.size());
  for (const auto& w : want) {
    // The row is looked up in each table by its label, so the two tables need not list the levels
    // in the same order.
    const int r = rowOfLevel(means, classVars, "", w.at("level"));
    const int c = rowOfLevel(limits, classVars, "", w.at("level"));
    ASSERT_GE(r, 0) << w.at("level");
    ASSERT_GE(c, 0) << w.at("level");
    const std::string at = refCase + " " + effect + " " + w.at("level");
    EXPECT_TRUE(near(cell(means, r, "LSMean"), num(w, "estimate"), 1e-9)) << at;
    EXPECT_TRUE(near(cell(means, r, "StdErr"), num(w, "se"), 1e-9)) << at;
    EXPECT_TRUE(nearP(cell(means, r, "Probt"), num(w, "p"), 1e-9)) << at;
    EXPECT_TRUE(near(cell(limits, c, "LowerCL"), num(w, "lower"), 1e-9)) << at;
    EXPECT_TRUE(near(cell(limits, c, "UpperCL"), num(w, "upper"), 1e-9)) << at;
  }
}

TEST(LsmeansReference, WarpbreaksMeansStandardErrorsAndLimits) {
  // One run serves all three effects. The tables are told apart later by the effect in their group
  // path.
  ASSERT_EQ(runKtl(sharedData("warpbreaks_unbalanced"),
                   std::string(kWbu) + "lsmeans wool tension wool*tension / stderr pdiff cl adjust=tukey; run;"),
            0);
  checkMeans("wbu", "wool", {"wool"});
  checkMeans("wbu", "tension", {"tension"});
  checkMeans("wbu", "wool*tension", {"wool", "tension"});
  // Two levels: the difference stands in the LS-means table and the matrix is
  // a hidden table of the document.
  const auto* wool = effectTable("LSMeans", "wool");
  ASSERT_NE(wool, nullptr);
  EXPECT_GE(wool->columnIndex("ProbtDiff"), 0);
  const auto* matrix = effectTable("Diff", "wool");
  ASSERT_NE(matrix, nullptr);
  EXPECT_TRUE(matrix->hidden);
  // tension has more than two levels, so its p-values need the matrix and the table stays visible.
  EXPECT_FALSE(effectTable("Diff", "tension")->hidden);
  // The note is expected once for each of the three effects in the statement.
  EXPECT_EQ(notesWith(catalogNote(172, 272)), 3);
}

// options is pasted into the LSMEANS statement, while family and adjust select the rows of
// lsm_diffs.csv. The two sides are written separately because an option may leave the adjustment
// to its default.
struct DiffCase {
  const char* options;
  const char* family;
  const char* adjust;
  // The p-values and limits of Tukey and Dunnett are held to 1e-6 and those of ANOM to 1e-4. The
  // other adjustments are held to 1e-9.
  double pTolerance, limitTolerance;
};

// Every adjustment of all pairs, of the control families and of ANOM.
TEST(LsmeansReference, DifferencesWithEveryAdjustment) {
  // The rows without adjust= test the defaults: plain pdiff is held against the unadjusted
  // reference, controlu and controll against Dunnett, and anom against Nelson.
  const DiffCase cases[] = {
      {"pdiff cl adjust=tukey", "all", "tukey", 1e-6, 1e-6},
      {"pdiff cl adjust=bon", "all", "bonferroni", 1e-9, 1e-9},
      {"pdiff cl adjust=sidak", "all", "sidak", 1e-9, 1e-9},
      {"pdiff cl adjust=scheffe", "all", "scheffe", 1e-9, 1e-9},
      {"pdiff cl adjust=t", "all", "none", 1e-9, 1e-9},
      {"pdiff cl", "all", "none", 1e-9, 1e-9},
      {"pdiff=control('L') cl adjust=dunnett", "control", "dunnett", 1e-6, 1e-6},
      {"pdiff=controlu('L') cl", "controlu", "dunnett", 1e-6, 1e-6},
      {"pdiff=controll('L') cl", "controll", "dunnett", 1e-6, 1e-6},
      {"pdiff=anom cl", "anom", "nelson", 1e-4, 1e-4},
  };
  for (const DiffCase& dc : cases) {
    for (const char* effect : {"tension", "wool*tension", "wool"}) {
      const auto want = reference("lsm_diffs.csv", {{"case", "wbu"}, {"effect", effect}, {"family", dc.family},
                                                    {"adjust", dc.adjust}});
      // Not every option has references for every effect. Such a combination is skipped before
      // anything is run.
      if (want.empty()) continue;
      const std::string statement = std::string("lsmeans ") + effect + " / " + dc.options + "; run;";
      ASSERT_EQ(runKtl(sharedData("warpbreaks_unbalanced"), std::string(kWbu) + statement), 0) << statement;
      // The label of an interaction level is its class values joined in this order, so wool has to
      // come before tension to match the reference labels.
      const std::vector<std::string> vars = std::string(effect) == "wool*tension"
                                                ? std::vector<std::string>{"wool", "tension"}
                                                : std::vector<std::string>{effect};
      // The family goes along because it decides how many rows are expected and where the p-value
      // is read.
      checkDiffs(want, effect, vars, dc.family, dc.pTolerance, dc.limitTolerance, statement);
    }
  }
}

}  // namespace

namespace {

// One complete program and the key of its reference rows. statements ends with a semicolon but has
// no "run;", which the loop adds.
struct MarginCase {
  const char* refCase;
  const char* data;
  const char* statements;
  // This is both the group name of the tables and the one classification variable that labels
  // their rows, so it has to be a main effect.
  const char* effect;
};

// Observed margins, BYLEVEL, AT values, E= and the empty cell.
TEST(LsmeansReference, MarginsAtValuesAndErrorTerms) {
  // Neighbouring cases differ in one option, so a failure points at that option: the three wbu_add
  // cases change only the margins, and the tg cases change only the value given for dose. dose is
  // not in the CLASS statement, so it enters the model as a covariate and the LS-means depend on
  // the value chosen for it.
  const MarginCase cases[] = {
      {"wbu_add", "warpbreaks_unbalanced", "class wool tension; model breaks = wool tension; lsmeans tension / stderr cl;",
       "tension"},
      {"wbu_add_om", "warpbreaks_unbalanced",
       "class wool tension; model breaks = wool tension; lsmeans tension / stderr cl om;", "tension"},
      {"wbu_add_bylevel", "warpbreaks_unbalanced",
       "class wool tension; model breaks = wool tension; lsmeans tension / stderr cl bylevel;", "tension"},
      {"wbu_e", "warpbreaks_unbalanced",
       "class wool tension; model breaks = wool tension wool*tension; lsmeans tension / stderr cl e=wool*tension;",
       "tension"},
      {"tg", "toothgrowth", "class supp; model len = supp dose supp*dose; lsmeans supp / stderr cl;", "supp"},
      {"tg_at1", "toothgrowth", "class supp; model len = supp dose supp*dose; lsmeans supp / stderr cl at dose=1;",
       "supp"},
      {"tg_at2", "toothgrowth", "class supp; model len = supp dose supp*dose; lsmeans supp / stderr cl at dose=2;",
       "supp"},
      {"tg_sq", "toothgrowth", "class supp; model len = supp dose dose*dose; lsmeans supp / stderr cl;", "supp"},
      {"tg_sq_atmeans", "toothgrowth", "class supp; model len = supp dose dose*dose; lsmeans supp / stderr cl at means;",
       "supp"},
      {"wbe", "warpbreaks_emptycell", "class wool tension; model breaks = wool tension wool*tension; "
                                      "lsmeans wool tension wool*tension / stderr cl;", "wool"},
  };
  for (const MarginCase& c : cases) {
    ASSERT_EQ(runKtl(sharedData(c.data), std::string(c.statements) + " run;"), 0) << c.refCase << "\n" << logText();
    // This program asks for several effects at once, so the two main effects are named here and
    // the effect field of the case is not used.
    if (std::string(c.refCase) == "wbe") {
      checkMeans(c.refCase, "wool", {"wool"});
      checkMeans(c.refCase, "tension", {"tension"});
    } else {
      checkMeans(c.refCase, c.effect, {c.effect});
    }
    // Only this case names another error term with E=, and the log has to say so exactly once.
    if (std::string(c.refCase) == "wbu_e") {
      EXPECT_EQ(notesWith("error mean square"), 1);
    }
  }
}

}  // namespace

namespace {

// Two slice variables give two SlicedANOVA tables under the same effect. Name and group path
// cannot tell them apart, so each is recognised by having a column named after its slice variable.
TEST(LsmeansReference, SlicesOfTheInteraction) {
  ASSERT_EQ(runKtl(sharedData("warpbreaks_unbalanced"),
                   std::string(kWbu) + "lsmeans wool*tension / slice=(tension wool); run;"),
            0);
  for (const char* slice : {"tension", "wool"}) {
    const auto want = reference("lsm_slices.csv", {{"case", "wbu"}, {"slice", slice}});
    ASSERT_FALSE(want.empty());
    const qor::host::OutputTable* t = nullptr;
    // Both candidates are tried, so the test does not depend on the order in which the slices are
    // written. effectTable returns null when there is no nth table, and that candidate is passed
    // over.
    for (int n = 0; n < 2 && !t; n++) {
      const auto* x = effectTable("SlicedANOVA", "wool*tension", n);
      if (x && x->columnIndex(slice) >= 0) t = x;
    }
    ASSERT_NE(t, nullptr) << slice;
    EXPECT_EQ(t->rows.size(), want.size());
    for (const auto& w : want) {
      const int r = rowOf(t, slice, w.at("level"));
      ASSERT_GE(r, 0) << w.at("level");
      // Degrees of freedom are whole numbers and are compared exactly, while the computed
      // statistics get a tolerance.
      EXPECT_EQ(cell(t, r, "DF"), num(w, "df")) << w.at("level");
      EXPECT_TRUE(near(cell(t, r, "SS"), num(w, "ss"), 1e-9)) << w.at("level");
      EXPECT_TRUE(near(cell(t, r, "FValue"), num(w, "f"), 1e-9)) << w.at("level");
      EXPECT_TRUE(near(cell(t, r, "ProbF"), num(w, "p"), 1e-9)) << w.at("level");
    }
  }
}

}  // namespace

namespace {

// The EqLS flags of the lines table against the references' not-significant
// pairs, and the lines of each pair against the shared line.
TEST(LsmeansReference, LinesTable) {
  ASSERT_EQ(runKtl(sharedData("warpbreaks_unbalanced"),
                   std::string(kWbu) + "lsmeans tension wool*tension / pdiff linestable adjust=tukey; run;"),
            0);
  for (const char* effect : {"tension", "wool*tension"}) {
    const auto want = reference("lsm_lines.csv", {{"case", "wbu"}, {"effect", effect}});
    ASSERT_FALSE(want.empty());
    const auto* t = effectTable("LSMLines", effect);
    ASSERT_NE(t, nullptr) << effect;
    // The order of the variables sets the label, as in "A L", and has to be that of the first and
    // second columns of the reference.
    const std::vector<std::string> vars = std::string(effect) == "tension"
                                              ? std::vector<std::string>{"tension"}
                                              : std::vector<std::string>{"wool", "tension"};
    // The rows of the LS-means (every other row) in the order shown.
    std::vector<int> rows;
    // After this, position k among the LS-means corresponds to table row 2k; the odd rows lie
    // between two means and only carry the lines on.
    for (size_t r = 0; r < t->rows.size(); r += 2) rows.push_back((int)r);
    auto labelOf = [&](int r) {
      std::string l;
      for (const auto& v : vars) l += (l.empty() ? "" : " ") + text(t, r, v);
      return l;
    };
    for (const auto& w : want) {
      // a and b are zero-based positions in the order shown, not table rows. They stay -1 when a
      // label is not found, which the assertions below catch before they are used as indexes.
      int a = -1, b = -1;
      for (size_t k = 0; k < rows.size(); k++) {
        if (labelOf(rows[k]) == w.at("first")) a = (int)k;
        if (labelOf(rows[k]) == w.at("second")) b = (int)k;
      }
      ASSERT_GE(a, 0) << w.at("first");
      ASSERT_GE(b, 0) << w.at("second");
      // The EqLS columns count from 1. For a = 0 and b = 2 the flag is column EqLS3 of table row
      // 0.
      const double flag = cell(t, rows[(size_t)a], "EqLS" + std::to_string(b + 1));
      EXPECT_EQ(flag, num(w, "not_significant")) << w.at("first") << " " << w.at("second");
      // Joined: some line letter shows in both rows and every row between.
      bool joined = false;
      for (size_t c = 0; c < t->columns.size(); c++) {
        // rfind with position 0 is a prefix test, so only the columns whose name begins with Line
        // are searched.
        if (t->columns[c].name.rfind("Line", 0) != 0) continue;
        bool all = true;
        // The rows in between have to be included. Two separate lines can share a column, and then
        // both means show a letter but the row between them is blank. For positions 0 and 2 the
        // table rows 0 to 4 are read. std::min and std::max are needed because the reference may
        // name the lower mean first.
        for (int r = rows[(size_t)std::min(a, b)]; r <= rows[(size_t)std::max(a, b)] && all; r++)
          all = text(t, (size_t)r, t->columns[c].name) != "";
        joined = joined || all;
      }
      // The drawn lines have their own reference column, separate from not_significant, so a pair
      // may be joined differently from what its flag says.
      EXPECT_EQ(joined ? 1.0 : 0.0, num(w, "joined")) << w.at("first") << " " << w.at("second");
    }
  }
}

}  // namespace

}  // namespace ktl_lsmeans_lsmeans_reference_test
