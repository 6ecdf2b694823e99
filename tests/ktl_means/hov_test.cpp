// The homogeneity-of-variance tests and Welch's ANOVA of the MEANS
// statement: every test on insectsprays and chickwts against R (car, the
// one-way analyses of the transformed values, bartlett.test, oneway.test),
// the HOVOUT= rows, the levels left out, a zero error mean square, the
// refusals, and the medians and their failures on hand-made samples.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "means/means_hov.h"
#include "means/means_pass.h"
#include "means_support.h"
#include "qor/comparisons/means_compare.h"
#include "qor/gcb.h"
#include "qor/status.h"
#include "qor_test.h"
#include "state/ktl_context.h"
#include "test_output_dir.h"

namespace {

using namespace meanstest;
using qor::host::OutputTable;

// Pairs the name in the test column of hov.csv with the option that asks for the same test. The
// name also picks the branch below: bartlett and welch have tables of their own, the other seven
// share HOVFTest.
const struct {
  const char* test;
  const char* option;
} kTests[] = {{"levene_abs", "hovtest=levene(type=abs)"},
              {"levene_square", "hovtest=levene"},
              {"obrien", "hovtest=obrien"},
              {"bf", "hovtest=bf"},
              {"bf_scaled", "hovtest=bf(scale)"},
              {"mbf", "hovtest=mbf"},
              {"mbf_scaled", "hovtest=mbf(scale)"},
              {"bartlett", "hovtest=bartlett"},
              {"welch", "welch"}};

// Runs one step for each pair of data set and option, 18 in all, so the document holds the table
// of a single test when table() looks for it. An ASSERT that fails ends the whole test, leaving
// the remaining pairs unrun.
TEST(HomogeneityTests, EveryTestOnBothDataSetsAgainstR) {
  const struct {
    const char *data, *dep, *effect;
  } cases[] = {{"insectsprays", "count", "spray"}, {"chickwts", "weight", "feed"}};
  for (const auto& c : cases)
    for (const auto& t : kTests) {
      SCOPED_TRACE(std::string(c.data) + " " + t.option);
      const auto ref = reference("hov.csv", {{"case", c.data}, {"test", t.test}});
      // The two fields must single out one row, or ref[0] below would be missing or ambiguous.
      ASSERT_EQ(ref.size(), 1u);
      const Row& want = ref[0];
      const std::string program = std::string("class ") + c.effect + "; model " + c.dep + " = " + c.effect +
                                  "; means " + c.effect + " / " + t.option + "; run;";
      ASSERT_EQ(runKtl(sharedData(c.data), program), 0) << logText();
      const std::string name = t.test;
      if (name == "welch") {
        const OutputTable* w = table("Welch");
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(w->rows.size(), 2u);
        EXPECT_EQ(text(w, 0, "Source"), c.effect);
        EXPECT_EQ(cell(w, 0, "DF"), num(want, "model_df"));
        // Welch's error degrees of freedom are an estimate and usually fractional, so they get a
        // tolerance, while the numerator's are a whole number and must match exactly.
        EXPECT_TRUE(near(cell(w, 1, "DF"), num(want, "error_df"), 1e-9)) << cell(w, 1, "DF");
        EXPECT_TRUE(near(cell(w, 0, "FValue"), num(want, "f"), 1e-9)) << cell(w, 0, "FValue");
        EXPECT_TRUE(near(cell(w, 0, "ProbF"), num(want, "p"), 1e-9)) << cell(w, 0, "ProbF");
        // The Error row has no F value. Its cell holds the special missing value with the letter
        // '_', which a plain NaN check would not tell from other missing values.
        EXPECT_EQ(qorMissingLetter(cell(w, 1, "FValue")), '_');
        EXPECT_EQ(text(w, 1, "Source"), "Error");
      } else if (name == "bartlett") {
        const OutputTable* b = table("Bartlett");
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->rows.size(), 1u);
        EXPECT_EQ(cell(b, 0, "DF"), num(want, "model_df"));
        // The reference keeps Bartlett's chi-square in its model_ss column, as the test has no sum
        // of squares.
        EXPECT_TRUE(near(cell(b, 0, "ChiSq"), num(want, "model_ss"), 1e-9)) << cell(b, 0, "ChiSq");
        EXPECT_TRUE(near(cell(b, 0, "ProbChiSq"), num(want, "p"), 1e-9)) << cell(b, 0, "ProbChiSq");
      } else {
        const OutputTable* h = table("HOVFTest");
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(h->rows.size(), 2u);
        EXPECT_EQ(cell(h, 0, "DF"), num(want, "model_df"));
        EXPECT_EQ(cell(h, 1, "DF"), num(want, "error_df"));
        EXPECT_TRUE(near(cell(h, 0, "SS"), num(want, "model_ss"), 1e-9)) << cell(h, 0, "SS");
        EXPECT_TRUE(near(cell(h, 1, "SS"), num(want, "error_ss"), 1e-9)) << cell(h, 1, "SS");
        // The reference has no mean square column, so the expected value is derived as the sum of
        // squares over its degrees of freedom.
        EXPECT_TRUE(near(cell(h, 0, "MS"), num(want, "model_ss") / num(want, "model_df"), 1e-9));
        EXPECT_TRUE(near(cell(h, 0, "FValue"), num(want, "f"), 1e-9)) << cell(h, 0, "FValue");
        EXPECT_TRUE(near(cell(h, 0, "ProbF"), num(want, "p"), 1e-9)) << cell(h, 0, "ProbF");
        EXPECT_EQ(qorMissingLetter(cell(h, 1, "ProbF")), '_');
        // The two Levene types share LV and the scaled forms share the code of the unscaled ones.
        // Testing the first letter for 'b' is enough for BF because bartlett was handled in the
        // branch above; what remains, mbf and mbf_scaled, is HD.
        const char* method = name.rfind("levene", 0) == 0 ? "LV" : name == "obrien" ? "OB" : name[0] == 'b' ? "BF" : "HD";
        EXPECT_EQ(text(h, 0, "Method"), method);
      }
    }
}

// The CSV rows of an output data set, header first.
std::vector<std::vector<std::string>> dataSet(const std::string& name) {
  auto rows = qortest::readCsvRows(qortest::outputDir() + "/" + name + ".csv");
  // With CR LF line ends the last field of a row keeps the CR, and the header comparison would
  // then fail on PROBF.
  for (auto& row : rows)
    if (!row.empty() && !row.back().empty() && row.back().back() == '\r') row.back().pop_back();
  return rows;
}

// Strips blanks at both ends but no other white space; a string of blanks gives "". For "  count "
// the first non-blank is at 2 and the last at 6, so 5 characters are taken from 2.
std::string trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// Seven MEANS statements in one step write to one HOVOUT= data set, though just the first two name
// it. The checks then go by row and column position, so the order of the statements and of the
// texts below must stay the same.
TEST(HomogeneityTests, HovoutRowsTestTextsAndTheDefaultTest) {
  // HOVOUT= opens with the first statement; the later ones add their rows.
  ASSERT_EQ(runKtl(sharedData("insectsprays"),
                   "class spray; model count = spray; means spray / hovtest hovout=hov; "
                   "means spray / hovtest=levene(type=abs) hovout=hov; means spray / hovtest=obrien(w=0.75); "
                   "means spray / hovtest=bf(scale); means spray / hovtest=bar(exact); means spray / hovtest=mbf; "
                   "means spray / welch; run;",
                   "noprint"),
            0)
      << logText();
  EXPECT_EQ(table("HOVFTest"), nullptr);  // NOPRINT: rows only
  const auto rows = dataSet("hov");
  // The header and one row for each of the seven statements.
  ASSERT_EQ(rows.size(), 8u);
  const std::vector<std::string> header = {"DEP", "TEST", "EFFECT", "MODELDF", "MODELSS",
                                           "ERRORDF", "ERRORSS", "F", "PROBF"};
  EXPECT_EQ(rows[0], header);
  const char* texts[] = {"Levene/Type=2", "Levene/Type=1", "OBrien/W=0.75", "Brown-Forsythe/Scaled",
                         "Bartlett", "BF-HarrellDavis/Unscaled", "Welch"};
  // Row 0 is the header, so statement i is found in row i + 1; Bartlett is row 5 and Welch row 7.
  for (size_t i = 0; i < 7; i++) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(trimmed(rows[i + 1][1]), texts[i]);
    EXPECT_EQ(trimmed(rows[i + 1][0]), "count");
    EXPECT_EQ(trimmed(rows[i + 1][2]), "spray");
  }
  // The default test is Levene's with squared deviations.
  const Row square = reference("hov.csv", {{"case", "insectsprays"}, {"test", "levene_square"}})[0];
  // Columns follow the header above: 4 is MODELSS and 8 is PROBF.
  EXPECT_TRUE(near(std::stod(rows[1][4]), num(square, "model_ss"), 1e-9));
  EXPECT_TRUE(near(std::stod(rows[1][8]), num(square, "p"), 1e-9));
  // Bartlett's error columns are 9999; Welch has no sums of squares.
  EXPECT_EQ(std::stod(rows[5][5]), 9999);
  EXPECT_EQ(std::stod(rows[5][6]), 9999);
  const Row welch = reference("hov.csv", {{"case", "insectsprays"}, {"test", "welch"}})[0];
  // A missing number is written to the CSV as a period, which std::stod would reject by throwing,
  // so this one is compared as text.
  EXPECT_EQ(trimmed(rows[7][4]), ".");
  EXPECT_TRUE(near(std::stod(rows[7][5]), num(welch, "error_df"), 1e-9));
  EXPECT_TRUE(near(std::stod(rows[7][7]), num(welch, "f"), 1e-9));
  // BY groups: their variables come first, one row per group.
  ASSERT_EQ(runKtl(sharedData("toothgrowth"), "by supp notsorted; class dose; model len = dose; "
                                              "means dose / hovtest=bf hovout=hovby; run;"),
            0)
      << logText();
  const auto by = dataSet("hovby");
  // The header and one row for each of the two supp groups.
  ASSERT_EQ(by.size(), 3u);
  EXPECT_EQ(by[0][0], "supp");
  // VC comes before OJ because NOTSORTED takes the groups in the order of the data, not in sorted
  // order.
  EXPECT_EQ(by[1][0], "VC");
  EXPECT_EQ(by[2][0], "OJ");
  // The BY variable in front moves the other columns one to the right, so index 5 is MODELSS here.
  // Different values show that the groups were analyzed separately.
  EXPECT_NE(by[1][5], by[2][5]);
}

// Of the four levels, a model DF of 2 means that three take part and 1 that two do. O'Brien's
// transformation divides by n - 2, so it cannot use the two observations of a; Bartlett's test
// takes the log of each variance and Welch's divides by it, so neither can use b with its variance
// of 0.
TEST(HomogeneityTests, LevelsLeftOutAndDegenerateSamples) {
  // Level a: two observations; b: all equal; c and d: spread.
  const std::string data = writeData("hovlevels",
                                     "y,g\n1,a\n3,a\n5,b\n5,b\n5,b\n1,c\n2,c\n4,c\n2,d\n6,d\n7,d\n9,d\n");
  const struct {
    const char* option;
    int message;
    double modelDf;  // the levels that take part, less one
  } cases[] = {{"hovtest=levene", 292, 2}, {"hovtest=obrien", 293, 1}, {"hovtest=bf", 294, 2},
               {"hovtest=mbf", 295, 2},   {"hovtest=bartlett", 297, 2}, {"welch", 291, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // Leaving a level out raises the return code to 4, yet the step goes on and the table is still
    // made.
    ASSERT_EQ(runKtl(data, std::string("class g; model y = g; means g / ") + c.option + "; run;"), 4) << logText();
    EXPECT_EQ(count(172, c.message), 1) << logText();
    // The message number doubles as the key to the table: 297 goes with Bartlett, 291 with Welch
    // and the others with HOVFTest.
    const OutputTable* t = table(c.message == 297 ? "Bartlett" : c.message == 291 ? "Welch" : "HOVFTest");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(cell(t, 0, "DF"), c.modelDf);
  }
  // Only one level takes part: no F, and Bartlett's chi-square is 0.
  const std::string one = writeData("hovone", "y,g\n1,a\n3,a\n4,a\n5,b\n");
  // Level b has a single observation, so a alone remains and the model DF is 1 - 1 = 0.
  runKtl(one, "class g; model y = g; means g / hovtest; means g / hovtest=bartlett; run;");
  EXPECT_EQ(cell(table("HOVFTest"), 0, "DF"), 0);
  EXPECT_TRUE(std::isnan(cell(table("HOVFTest"), 0, "FValue")));
  EXPECT_EQ(cell(table("Bartlett"), 0, "ChiSq"), 0);
  EXPECT_TRUE(std::isnan(cell(table("Bartlett"), 0, "ProbChiSq")));
  // Absolute deviations equal within levels, different between them: an
  // infinite F with p = 0.
  const std::string flat = writeData("hovflat", "y,g\n1,a\n3,a\n1,a\n3,a\n0,b\n4,b\n0,b\n4,b\n");
  // Both means are 2, so the absolute deviations are 1 throughout a and 2 throughout b. Around
  // their mean of 1.5 the model sum of squares is 8 * 0.25 = 2 and the error sum of squares 0.
  runKtl(flat, "class g; model y = g; means g / hovtest=levene(type=abs); run;");
  // Infinity is stored as the missing value .I, so the letter is checked and not std::isinf.
  EXPECT_EQ(qorMissingLetter(cell(table("HOVFTest"), 0, "FValue")), 'I');
  EXPECT_EQ(cell(table("HOVFTest"), 0, "ProbF"), 0);
}

// The models have two class effects, a weight variable, and a covariate beside the class effect.
// In each case message 172/285 appears once and the test's table is absent, but the Means table
// must still be there: the refusal concerns the option, not the statement.
TEST(HomogeneityTests, RefusedForModelsOtherThanOneWayUnweighted) {
  const std::string data = sharedData("toothgrowth");
  const char* programs[] = {
      "class supp dose; model len = supp dose; means supp / hovtest; run;",
      "class supp; weight dose; model len = supp; means supp / welch; run;",
      "class supp; model len = supp dose; means supp / hovtest; run;",
  };
  for (const char* p : programs) {
    SCOPED_TRACE(p);
    runKtl(data, p);
    EXPECT_EQ(count(172, 285), 1) << logText();
    EXPECT_EQ(table("HOVFTest"), nullptr);
    EXPECT_EQ(table("Welch"), nullptr);
    EXPECT_NE(table("Means"), nullptr);
  }
}

TEST(HomogeneityTests, MediansWithAndWithoutFrequencies) {
  // Even counts: the mean of the two middle values, ties counting.
  std::vector<double> v = {7, 1, 3, 3, 9, 2};
  EXPECT_EQ(ktlMedianBySelection(v.data(), 6), 3);
  std::vector<double> w = {4, 1, 10, 2};
  // In order the sample is 1 2 4 10, so the median is (2 + 4) / 2 = 3. It is not a value of the
  // sample, so returning either middle value would fail here.
  EXPECT_EQ(ktlMedianBySelection(w.data(), 4), 3);
  // The same sample as values with frequencies: 1 2 3 3 7 9 and 1 2 4 10.
  std::vector<double> values = {9, 3, 1, 7, 2}, freq = {1, 2, 1, 1, 1};
  // The frequencies must move along with their values: 3 starts second with frequency 2 and ends
  // third, still with 2.
  ktlGapSort(values.data(), freq.data(), 5);
  EXPECT_EQ(values, (std::vector<double>{1, 2, 3, 7, 9}));
  EXPECT_EQ(freq, (std::vector<double>{1, 1, 2, 1, 1}));
  // The last two arguments are the number of distinct values, 5, and the sum of the frequencies,
  // 6. The values must already be sorted; the third and fourth observations both fall on 3.
  EXPECT_EQ(ktlMedianOfSorted(values.data(), freq.data(), 5, 6), 3);
  std::vector<double> odd = {1, 2, 5}, oddFreq = {2, 2, 1};  // 1 1 2 2 5
  EXPECT_EQ(ktlMedianOfSorted(odd.data(), oddFreq.data(), 3, 5), 2);
  // Harrell-Davis of a symmetric sample is its center; frequencies expand it.
  const double sym[] = {1, 2, 4, 6, 7};
  // A null frequency pointer counts each value once, so both counts are 5. The sample mirrors
  // around 4: 1 + 7 and 2 + 6 are both 8.
  EXPECT_NEAR(ktlHarrellDavisMedian(sym, nullptr, 5, 5), 4, 1e-12);
  const double hdValues[] = {1, 2, 5}, hdFreq[] = {2, 2, 1}, expanded[] = {1, 1, 2, 2, 5};
  EXPECT_NEAR(ktlHarrellDavisMedian(hdValues, hdFreq, 3, 5), ktlHarrellDavisMedian(expanded, nullptr, 5, 5), 1e-13);
}

// Takes the place of the incomplete beta function: it sets both outputs, so nothing is left
// uninitialized, and reports failure through its status of -1.
int32_t failingBeta(double* result, double* density, double, double, double) {
  *result = -1;
  *density = 0;
  return -1;
}

// Both failures end the step instead of returning to the caller, so the calls go through
// runInStep, which hands back the code the step ended with.
TEST(HomogeneityTests, FailuresThatEndTheStep) {
  // The incomplete beta function fails in the Harrell-Davis median: 172/406, 1012.
  ktlHovBetaFunction(failingBeta);
  const double values[] = {1, 2, 3};
  qortest::clearLog();
  EXPECT_EQ(qortest::runInStep([&] { ktlHarrellDavisMedian(values, nullptr, 3, 3); }), 1012);
  // Takes failingBeta out again right after the call, so that it does not stay in place for the
  // code that follows.
  ktlHovBetaFunction(nullptr);
  EXPECT_NE(qortest::findMessage(172, 406), nullptr);
  // A level with more than 2147483647 observations: 172/140, 1008.
  qortest::clearLog();
  const int64_t rc = qortest::runInStep([] {
    // Static because procedureSlot still points to it after the lambda has returned.
    static KtlContext ctx{};
    qorGcb()->task->procedureSlot = &ctx;
    // Two level records of one analysis variable (40 bytes each), as the data pass lays them out.
    double buffer[2 * 5] = {};
    MeansLevelRecord* levels[2] = {reinterpret_cast<MeansLevelRecord*>(buffer),
                                   reinterpret_cast<MeansLevelRecord*>(buffer + 5)};
    // The count alone is enough to pass the limit of 2147483647, so no data of that size is
    // needed. The second level keeps an ordinary count.
    levels[0]->n = 3e9;
    levels[1]->n = 5;
    for (MeansLevelRecord* l : levels) {
      l->values[0] = 1;
      l->values[1] = 2;
    }
    MeansCompareContext c{};
    c.level_count = 2;
    c.effect_name = "g";
    char dep[] = "y";
    c.dependent_name = dep;
    HovRequest q{};
    q.test = HOV_BF;
    // The last argument is the distance in bytes between level records, 5 * 8 = 40; it must agree
    // with the buffer + 5 used for the second level.
    HoVTest(&q, &c, 0, nullptr, reinterpret_cast<const char*>(buffer), 5 * sizeof(double));
  });
  EXPECT_EQ(rc, 1008);
  EXPECT_NE(qortest::findMessage(172, 140), nullptr);
}

}  // namespace
