// The messages and option rules of the LSMEANS statement, the simulation
// seeds over BY groups, and the limits at ALPHA=0.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "lsmeans_support.h"
#include "qor/gcb.h"

namespace ktl_lsmeans_lsmeans_messages_test {

namespace {

using namespace meanstest;
using namespace lsmtest;

const char* const kWbu = "class wool tension; model breaks = wool tension wool*tension; ";

struct MessageCase {
  const char* statement;
  int catalog, number;
};

TEST(LsmeansMessages, EachRuleLogsItsMessage) {
  const MessageCase cases[] = {
      {"lsmeans tension / pdiff=control('X');", 172, 259},
      {"lsmeans tension / pdiff=control('L' 'M');", 172, 258},
      {"lsmeans tension / pdiff=control adjust=tukey;", 172, 267},
      {"lsmeans tension / pdiff=all adjust=t;", 172, 268},
      {"lsmeans tension / pdiff=control lines;", 172, 25},
      {"lsmeans tension / lines;", 172, 25},
      {"lsmeans tension / slice=wool;", 172, 261},
      {"lsmeans wool*tension / slice=wool*tension;", 172, 270},
      {"lsmeans tension / at x=1;", 172, 253},
      {"lsmeans tension / pdiff adjust=simulate(seed=3000000000);", 172, 440},
      {"lsmeans tension / pdiff adjust=simulate(seed=1.5);", 172, 441},
      {"lsmeans tension / pdiff adjust=simulate;", 172, 384},
      {"lsmeans tension / diff plots=meanplot;", 210, 1104},
  };
  for (const MessageCase& c : cases) {
    runKtl(sharedData("warpbreaks_unbalanced"), std::string(kWbu) + c.statement + " run;");
    EXPECT_EQ(count(c.catalog, c.number), 1) << c.statement << "\n" << logText();
  }
  // The AT rules of a model with a covariate.
  const char* const tg = "class supp; model len = supp dose; ";
  const MessageCase at[] = {
      {"lsmeans supp / at dose=1 bylevel;", 172, 269},
      {"lsmeans supp / at (dose supp) = (1);", 172, 254},
      {"lsmeans supp / at len=1;", 172, 255},
      {"lsmeans dose;", 172, 24},
  };
  for (const MessageCase& c : at) {
    runKtl(sharedData("toothgrowth"), std::string(tg) + c.statement + " run;");
    EXPECT_EQ(count(c.catalog, c.number) + notesWith(catalogNote(c.catalog, c.number)), 1) << c.statement << "\n"
                                                                                         << logText();
  }
  // The note on covariate means goes with a model that has covariates only.
  runKtl(sharedData("toothgrowth"), std::string(tg) + "lsmeans supp; run;");
  EXPECT_EQ(notesWith(catalogNote(172, 22)), 1) << logText();
  runKtl(sharedData("toothgrowth"), "class supp dose; model len = supp dose; lsmeans supp dose; run;");
  EXPECT_EQ(notesWith(catalogNote(172, 22)), 0) << logText();
  // The control level of a one-level effect.
  runKtl(writeData("one_level", "y,a,b\n1,x,p\n2,x,q\n4,x,p\n3,x,q\n"),
         "class a b; model y = a b; lsmeans a / pdiff=control('z'); run;");
  EXPECT_EQ(count(183, 100), 1) << logText();
}

// An empty cell makes every difference of a level with the cell
// non-estimable; with no estimable difference at all, 172/147's text (463).
TEST(LsmeansMessages, NoEstimableDifference) {
  runKtl(sharedData("warpbreaks_emptycell"), std::string(kWbu) + "lsmeans wool / pdiff cl; run;");
  EXPECT_EQ(count(172, 463), 1) << logText();
  EXPECT_EQ(effectTable("Diff", "wool"), nullptr);
}

// A given seed gives the same p-values twice, within ACC of Tukey's; under
// BYSEED the first BY group's seed serves the second.
TEST(LsmeansMessages, SimulationSeeds) {
  const std::string data = sharedData("warpbreaks_unbalanced");
  runKtl(data, std::string(kWbu) + "lsmeans tension / pdiff adjust=tukey; run;");
  const auto* tukey = effectTable("Diff", "tension");
  ASSERT_NE(tukey, nullptr);
  const double p12 = tukey->rows[0][2].number, p23 = tukey->rows[1][3].number;
  double first = 0;
  for (int run = 0; run < 2; run++) {
    runKtl(data, std::string(kWbu) + "lsmeans tension / pdiff adjust=simulate(seed=1); run;");
    const auto* sim = effectTable("Diff", "tension");
    ASSERT_NE(sim, nullptr) << logText();
    EXPECT_NEAR(sim->rows[0][2].number, p12, 0.005);
    EXPECT_NEAR(sim->rows[1][3].number, p23, 0.005);
    if (run == 0) first = sim->rows[1][3].number;
    else EXPECT_EQ(sim->rows[1][3].number, first);
    EXPECT_EQ(count(172, 384), 0);
  }
  runKtl(data, "by wool; class tension; model breaks = tension; "
               "lsmeans tension / pdiff adjust=simulate(byseed); run;");
  EXPECT_EQ(count(172, 384), 1) << logText();
  EXPECT_EQ(count(172, 26), 2) << logText();
}

// ALPHA=0: the limits of every LS-mean are the host's extreme values.
TEST(LsmeansMessages, AlphaZeroGivesExtremeLimits) {
  runKtl(sharedData("warpbreaks_unbalanced"), std::string(kWbu) + "lsmeans tension / cl alpha=0; run;");
  const auto* t = effectTable("LSMeanCL", "tension");
  ASSERT_NE(t, nullptr) << logText();
  const double big = qorGcb()->largestDouble;
  for (size_t r = 0; r < t->rows.size(); r++) {
    EXPECT_EQ(cell(t, r, "LowerCL"), -big);
    EXPECT_EQ(cell(t, r, "UpperCL"), big);
  }
}

}  // namespace

namespace {

// The plot rules with graphics on.
TEST(LsmeansMessages, PlotRules) {
  const MessageCase cases[] = {
      {"lsmeans tension / plots=diffplot;", 172, 434},
      {"lsmeans tension / pdiff plots=(none meanplot);", 210, 1100},
  };
  for (const MessageCase& c : cases) {
    runKtl(sharedData("warpbreaks_unbalanced"), std::string(kWbu) + c.statement + " run;", "", true);
    EXPECT_EQ(count(c.catalog, c.number), 1) << c.statement << "\n" << logText();
  }
  EXPECT_EQ(table("MeanPlotData"), nullptr);
}

// TDIFF: the full matrix of t values (t(j, i) = -t(i, j)) and the packed
// p-values beside it; two levels under NOTUKEY go to the matrix too.
TEST(LsmeansMessages, TdiffMatrixAndNotukey) {
  runKtl(sharedData("warpbreaks_unbalanced"), std::string(kWbu) + "lsmeans tension / tdiff; run;");
  const auto* m = effectTable("Diff", "tension");
  ASSERT_NE(m, nullptr) << logText();
  const auto want = reference("lsm_diffs.csv", {{"case", "wbu"}, {"effect", "tension"}, {"family", "all"},
                                                {"adjust", "none"}, {"first", "H"}, {"second", "L"}});
  ASSERT_EQ(want.size(), 1u);
  // Levels in order H, L, M: cell (1, 2) is H - L; the p-values follow the t columns.
  ASSERT_GE(m->rows[0].size(), 7u);
  EXPECT_TRUE(near(m->rows[0][2].number, num(want[0], "t"), 1e-9));
  EXPECT_TRUE(near(m->rows[1][1].number, -num(want[0], "t"), 1e-9));
  EXPECT_TRUE(std::isnan(m->rows[0][1].number));
  EXPECT_TRUE(near(m->rows[0][5].number, num(want[0], "p"), 1e-9));
  EXPECT_TRUE(near(m->rows[1][4].number, num(want[0], "p"), 1e-9));
  runKtl(sharedData("warpbreaks_unbalanced"), std::string(kWbu) + "lsmeans wool / pdiff adjust=dunnett(notukey); run;");
  const auto* wool = effectTable("LSMeans", "wool");
  ASSERT_NE(wool, nullptr);
  EXPECT_GE(wool->columnIndex("ProbtDiff"), 0);  // the control family keeps its columns
  runKtl(sharedData("warpbreaks_unbalanced"), std::string(kWbu) + "lsmeans wool / pdiff; run;");
  EXPECT_TRUE(effectTable("Diff", "wool")->hidden);
}

}  // namespace

}  // namespace ktl_lsmeans_lsmeans_messages_test
