// The MEANS statement end to end on chickwts (unequal sizes) and warpbreaks
// (equal sizes, also with E=wool*tension): the Means tables, the limits for
// means and differences, the critical values shown, the critical ranges of
// the multistage methods and the lines, held against the references made by
// R and Python from the methods' definitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "means_support.h"
#include "qor/status.h"

namespace {

using namespace meanstest;
using qor::host::OutputTable;

// Translates a method's name in the reference files into the name of its group in the document.
// checkLines also walks this list, so a method missing here would have its lines left unchecked.
const struct {
  const char* ref;
  const char* group;
} kMethods[] = {{"t", "T"},         {"tukey", "Tukey"},     {"gabriel", "Gabriel"}, {"smm", "SMM"},
                {"sidak", "Sidak"}, {"bon", "Bon"},         {"scheffe", "Scheffe"}, {"dunnett", "Dunnett"},
                {"dunnettu", "DunnettU"}, {"dunnettl", "DunnettL"}, {"waller", "Waller"}, {"duncan", "Duncan"},
                {"snk", "SNK"},     {"regwq", "REGWQ"}};

// Relative accuracy of a method's quantile: Waller-Duncan to 5e-5 (its
// bracketing stops at 1e-5), the closed forms (t, F) and the studentized
// range, maximum-modulus and Dunnett quantiles to the references' 1e-9.
double quantileTolerance(const std::string& method) { return method == "waller" ? 5e-5 : 1e-9; }

// A limit against the reference: exact but for the quantile's error on the
// half-width.
bool nearLimit(double got, double want, double halfWidth, double tol) {
  // A limit is the estimate plus or minus quantile times standard error, so a relative error in
  // the quantile shifts it by that share of the half-width. The second term allows for rounding:
  // with tol 1e-9, a half-width of 20 and a want of 300 the allowance is 2e-8 + 3e-7.
  return std::fabs(got - want) <= tol * std::fabs(halfWidth) + 1e-9 * std::max(1.0, std::fabs(want));
}

// An unknown name is returned as it stands; methodTable then finds no group for it, and the
// caller's check reports that.
std::string groupOf(const std::string& method) {
  for (const auto& m : kMethods)
    if (method == m.ref) return m.group;
  return method;
}

// A critical value as the factoid shows it (5 decimals) against the
// reference: within half a unit of the last decimal, widened by the 1e-6
// accuracy of the range distributions.
::testing::AssertionResult shown5(const std::string& got, double want, double tol) {
  char* end = nullptr;
  const double v = std::strtod(got.c_str(), &end);
  // Text left over after the number, or no text at all because the table or row was absent, is
  // reported as such and not compared as 0.
  if (got.empty() || *end) return ::testing::AssertionFailure() << "not a number: '" << got << "'";
  // The length test demands exactly five decimals: in "2.00030" the point is at 1 and the size is
  // 7, and 7 - 1 = 6 covers the point and five digits.
  if (std::fabs(v - want) <= 0.5e-5 + tol * std::fabs(want) && got.size() - got.find('.') == 6)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got << " shown for " << want;
}

// Compares a Means table with the reference level by level. A failed ASSERT in this and the other
// check functions returns from that function alone; the calling test goes on with its next check.
void checkMeansTable(const OutputTable* t, const std::string& refCase, const std::string& effect,
                     const std::string& dependent) {
  ASSERT_NE(t, nullptr);
  const auto want = reference("means_levels.csv", {{"case", refCase}, {"effect", effect}});
  ASSERT_FALSE(want.empty());
  // Together with the search below, which must find every reference level, equal counts show that
  // the table has no extra levels.
  EXPECT_EQ(t->rows.size(), want.size());
  for (const auto& w : want) {
    int row = -1;
    for (size_t i = 0; i < t->rows.size() && row < 0; i++) {
      std::string label;
      for (size_t c = 0; c < t->columns.size(); c++) {
        const std::string& name = t->columns[c].name;
        // The class variables come first, so the label ends at the first statistic. For
        // wool*tension the columns wool and tension join to a label such as "A L", the form the
        // reference uses.
        if (name == "N" || name.rfind("Mean ", 0) == 0 || name.rfind("SD ", 0) == 0 || name == "SumWgt") break;
        if (!label.empty()) label += " ";
        label += text(t, i, name);
      }
      if (label == w.at("level")) row = (int)i;
    }
    // Stops before a row of -1 would be converted to a huge unsigned index in the calls below.
    ASSERT_GE(row, 0) << w.at("level");
    EXPECT_EQ(cell(t, row, "N"), num(w, "n")) << w.at("level");
    EXPECT_TRUE(near(cell(t, row, "Mean " + dependent), num(w, "mean"), 1e-9)) << w.at("level");
    EXPECT_TRUE(near(cell(t, row, "SD " + dependent), num(w, "sd"), 1e-9)) << w.at("level");
  }
}

// The clm rows of means_critical.csv decide which methods are checked, each against its info table
// and its limits. A method the step shows but the reference lacks goes unnoticed here.
void checkLimitsForMeans(const std::string& refCase) {
  for (const auto& c : reference("means_critical.csv", {{"case", refCase}, {"kind", "clm"}})) {
    const std::string g = groupOf(c.at("method"));
    SCOPED_TRACE("CLMeans " + g);
    const OutputTable* info = methodTable("CLMeans", g, "CLMeansInfo");
    const OutputTable* t = methodTable("CLMeans", g, "CLMeans");
    ASSERT_NE(t, nullptr);
    // A missing info table needs no check of its own: fact then gives "", which shown5 refuses as
    // not a number.
    EXPECT_TRUE(shown5(fact(info, "Critical Value"), num(c, "shown"), quantileTolerance(c.at("method"))));
    const auto rows = reference("means_clm.csv", {{"case", refCase}, {"method", c.at("method")}});
    EXPECT_EQ(t->rows.size(), rows.size());
    for (const auto& w : rows) {
      // Rows are found by level, so the order of the table plays no part.
      const int r = rowOf(t, "Level", w.at("level"));
      ASSERT_GE(r, 0) << w.at("level");
      EXPECT_EQ(cell(t, r, "N"), num(w, "n"));
      // The limits lie evenly around the mean, so the upper half-width serves for both.
      const double tol = quantileTolerance(c.at("method")), hw = num(w, "upper") - num(w, "mean");
      EXPECT_TRUE(nearLimit(cell(t, r, "LowerCL"), num(w, "lower"), hw, tol)) << w.at("level");
      EXPECT_TRUE(near(cell(t, r, "Mean"), num(w, "mean"), 1e-12)) << w.at("level");
      EXPECT_TRUE(nearLimit(cell(t, r, "UpperCL"), num(w, "upper"), hw, tol)) << w.at("level");
    }
  }
}

// A one-sided limit is the missing value .M or .I (an open end).
bool sameLimit(double got, double want, double halfWidth, double tol) {
  // Infinite limits must be handled before nearLimit, whose allowance would become infinite too
  // and accept any finite value. An upper open end is expected as .I and a lower one as .M.
  if (std::isinf(want)) return std::isnan(got) && qorMissingLetter(got) == (want > 0 ? 'I' : 'M');
  return nearLimit(got, want, halfWidth, tol);
}

// Follows the same path as checkLimitsForMeans, but for pairs of levels, with one-sided limits and
// the significance flag added.
void checkDifferences(const std::string& refCase, bool equalSizes) {
  for (const auto& c : reference("means_critical.csv", {{"case", refCase}, {"kind", "cldiff"}})) {
    // With equal sizes GABRIEL's differences are those of SMM, shown once.
    if (equalSizes && c.at("method") == "gabriel") continue;
    const std::string g = groupOf(c.at("method"));
    SCOPED_TRACE("CLDiffs " + g);
    const OutputTable* info = methodTable("CLDiffs", g, "CLDiffsInfo");
    const OutputTable* t = methodTable("CLDiffs", g, "CLDiffs");
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(shown5(fact(info, "Critical Value"), num(c, "shown"), quantileTolerance(c.at("method"))));
    const auto rows = reference("means_cldiff.csv", {{"case", refCase}, {"method", c.at("method")}});
    EXPECT_EQ(t->rows.size(), rows.size());
    for (const auto& w : rows) {
      int r = -1;
      for (size_t i = 0; i < t->rows.size() && r < 0; i++) {
        const std::string s = text(t, i, "Comparison");
        // Level names may be padded with blanks around the dash, so both parts are trimmed after
        // the split. The split is at the first " - ", so level names used here must not contain
        // that sequence.
        const size_t dash = s.find(" - ");
        std::string a = s.substr(0, dash), b = s.substr(dash + 3);
        while (!a.empty() && a.back() == ' ') a.pop_back();
        while (!b.empty() && b.front() == ' ') b.erase(0, 1);
        // The order of the two levels counts, because swapping them changes the sign of the
        // difference and exchanges the limits.
        if (a == w.at("first") && b == w.at("second")) r = (int)i;
      }
      ASSERT_GE(r, 0) << w.at("first") << " - " << w.at("second");
      EXPECT_TRUE(near(cell(t, r, "Difference"), num(w, "difference"), 1e-9));
      const double tol = quantileTolerance(c.at("method"));
      const double d = num(w, "difference");
      // A one-sided interval has one infinite limit, so the half-width is taken from the finite
      // side. This keeps the tolerance finite.
      const double hw = std::isinf(num(w, "upper")) ? d - num(w, "lower") : num(w, "upper") - d;
      EXPECT_TRUE(sameLimit(cell(t, r, "LowerCL"), num(w, "lower"), hw, tol)) << w.at("lower");
      EXPECT_TRUE(sameLimit(cell(t, r, "UpperCL"), num(w, "upper"), hw, tol)) << w.at("upper");
      EXPECT_EQ(cell(t, r, "Significance"), num(w, "significance")) << w.at("first") << " - " << w.at("second");
    }
  }
}

// Checks three things in turn: the critical values in the info tables, the critical ranges of the
// multistage methods, and which pairs of levels the lines join.
void checkLines(const std::string& refCase, bool equalSizes) {
  for (const auto& c : reference("means_critical.csv", {{"case", refCase}, {"kind", "lines"}})) {
    const std::string g = groupOf(c.at("method"));
    SCOPED_TRACE("MCLines " + g);
    const OutputTable* info = methodTable("MCLines", g, "MCLinesInfo");
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(shown5(fact(info, "Critical Value"), num(c, "shown"), quantileTolerance(c.at("method"))));
    // The harmonic mean of the sizes is shown just when the sizes differ, so the text must be
    // empty exactly for equal sizes.
    EXPECT_EQ(fact(info, "Harmonic Mean").empty(), equalSizes);
  }
  for (const char* m : {"duncan", "snk", "regwq"}) {
    SCOPED_TRACE(std::string("MCLinesRange ") + m);
    const OutputTable* t = methodTable("MCLines", groupOf(m), "MCLinesRange");
    ASSERT_NE(t, nullptr);
    // The range table has a single row of interest, with one column per p, so the reference's p
    // serves directly as the column name.
    for (const auto& w : reference("means_stages.csv", {{"case", refCase}, {"method", m}}))
      EXPECT_TRUE(near(cell(t, 0, w.at("p")), num(w, "criterion"), 1e-6)) << w.at("p");
  }
  for (const auto& m : kMethods) {
    const auto pairs = reference("means_lines.csv", {{"case", refCase}, {"method", m.ref}});
    // Methods without line references for this case are passed over, so the list can hold more
    // methods than were compared here.
    if (pairs.empty()) continue;
    SCOPED_TRACE(std::string("MCLines table ") + m.group);
    const OutputTable* t = methodTable("MCLines", m.group, "MCLines");
    ASSERT_NE(t, nullptr);
    for (const auto& w : pairs) {
      const int r = rowOf(t, "Level", w.at("first"));
      ASSERT_GE(r, 0);
      // The row of one level has a column "Eq" plus the name of the other, holding a number that
      // tells whether a line joins the two.
      EXPECT_EQ(cell(t, r, "Eq" + w.at("second")), num(w, "joined")) << w.at("first") << " " << w.at("second");
    }
  }
}

// One step yields all three displays: limits for means, differences and lines. The Dunnett methods
// get a statement of their own, as each names its control level. The checks read the current
// document, so they must come before another runKtl.
TEST(MeansReference, ChickwtsUnequalSizes) {
  runKtl(sharedData("chickwts"),
         "class feed; model weight = feed; means feed; "
         "means feed / t tukey bon sidak smm gabriel scheffe clm cldiff; "
         "means feed / dunnett('casein') dunnettu('casein') dunnettl('casein'); "
         "means feed / linestable waller t duncan snk regwq tukey smm sidak bon scheffe; run;");
  checkMeansTable(table("Means"), "chickwts", "feed", "weight");
  // The first statement, without options, accounts for the one Means table; a second would have
  // come from a statement with comparisons.
  EXPECT_EQ(table("Means", 1), nullptr) << "a main effect with comparisons shows no Means table";
  checkLimitsForMeans("chickwts");
  checkDifferences("chickwts", false);
  checkLines("chickwts", false);
}

TEST(MeansReference, WarpbreaksEqualSizesAndTheCrossedEffect) {
  const int64_t rc = runKtl(sharedData("warpbreaks"),
                            "class wool tension; model breaks = wool tension wool*tension / ss1 ss2; "
                            "means tension / t tukey bon sidak smm gabriel scheffe clm cldiff; "
                            "means tension / dunnett('L') dunnettu('L') dunnettl('L'); "
                            "means tension / linestable waller t duncan snk regwq tukey smm sidak bon scheffe; "
                            "means wool*tension / tukey; run;");
  // Asking for TUKEY on the crossed effect must not raise the return code, although no comparisons
  // are made for it.
  EXPECT_EQ(rc, 0) << logText();
  checkLimitsForMeans("warpbreaks");
  checkDifferences("warpbreaks", true);
  checkLines("warpbreaks", true);
  // The crossed effect shows its Means table and no comparisons.
  checkMeansTable(table("Means"), "warpbreaks", "wool*tension", "breaks");
  // The crossed effect's table is the only one, since the statements for tension all ask for
  // comparisons.
  EXPECT_EQ(table("Means", 1), nullptr);
}

// Repeats the equal-size checks with the interaction as the error term, which changes the error
// mean square and its degrees of freedom and so has reference rows of its own, warpbreaks_e.
TEST(MeansReference, WarpbreaksWithTheInteractionAsError) {
  runKtl(sharedData("warpbreaks"),
         "class wool tension; model breaks = wool tension wool*tension / ss1 ss2; "
         "means tension / t tukey bon sidak smm gabriel scheffe clm cldiff e=wool*tension; "
         "means tension / dunnett('L') dunnettu('L') dunnettl('L') e=wool*tension; "
         "means tension / linestable waller t duncan snk regwq tukey smm sidak bon scheffe e=wool*tension; run;");
  checkLimitsForMeans("warpbreaks_e");
  checkDifferences("warpbreaks_e", true);
  checkLines("warpbreaks_e", true);
  const auto fit = reference("means_fit.csv", {{"case", "warpbreaks_e"}});
  ASSERT_EQ(fit.size(), 1u);
  const OutputTable* waller = methodTable("MCLines", "Waller", "MCLinesInfo");
  char f[32];
  // The factoid holds text with two decimals, so the reference value is formatted in the same way
  // and compared as text.
  std::snprintf(f, sizeof f, "%.2f", num(fit[0], "effect_f"));
  EXPECT_EQ(fact(waller, "F Value"), f);
  // The interaction of 2 wools and 3 tensions has (2 - 1) * (3 - 1) = 2 degrees of freedom.
  EXPECT_EQ(fact(waller, "Error Degrees"), "2");
  // ETYPE= and HTYPE= of a computed type give the same balanced values.
  runKtl(sharedData("warpbreaks"),
         "class wool tension; model breaks = wool tension wool*tension / ss1 ss2; "
         "means tension / waller lines e=wool*tension etype=1 htype=2; run;");
  // The table must be looked up again because the second run cleared the document the old pointer
  // led into. The text in f is a local copy and stays valid.
  waller = methodTable("MCLines", "Waller", "MCLinesInfo");
  EXPECT_EQ(fact(waller, "F Value"), f);
  EXPECT_EQ(fact(waller, "Error Degrees"), "2");
}

}  // namespace
