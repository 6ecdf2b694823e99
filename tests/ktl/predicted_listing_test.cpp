// The predicted-values listing of the MODEL options P, CLM and CLI, read from
// the JSON document: the rows against R's lm predictions and limits, the
// residual summary against plisting.csv to the decimals it shows, the
// columns and entries each form has, observations outside the fit, ID
// variables and ABSORB.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ktl_program.h"
#include "output/document.h"
#include "qor/status.h"
#include "qor_test.h"

namespace ktl_predicted_listing_test {

namespace {

using qor::host::OutputTable;
using Rows = std::vector<std::vector<std::string>>;

// Row 0 of what this returns is the header, so the first observation sits at index 1. The tests
// below start at 1 or add 1 for that reason.
Rows reference(const std::string& file) { return ktltest::readCsv(qortest::sharedPath("reference/ktl-means/" + file)); }
int column(const Rows& rows, const std::string& name) { return ktltest::csvColumn(rows, name); }
double number(const std::string& s) { return ktltest::csvNumber(s); }

// The text of a factoid entry whose label starts with label, "" if none.
std::string entry(const OutputTable* t, const std::string& label) {
  if (!t) return "";
  // Labels match by prefix and the first hit wins. "Sum of Squared Residuals" is also the start of
  // "Sum of Squared Residuals - Error SS", so the plain entry has to come first in the table for a
  // lookup of the short label to find it.
  for (const auto& r : t->rows)
    if (r.size() >= 2 && r[0].text.rfind(label, 0) == 0) return r[1].text;
  // An entry that is not there and a null table both give "", so an empty result alone does not
  // prove that the table was made.
  return "";
}

// A shown value against the reference rounded to the decimals shown.
::testing::AssertionResult shown(const std::string& text, double want) {
  // The shown text sets the precision: "12.345" has three decimals, so want is formatted with
  // "%.3f" and the two strings must be identical. Text without a decimal point fails, which also
  // catches the "" of a missing entry.
  const size_t dot = text.find('.');
  if (text.empty() || dot == std::string::npos) return ::testing::AssertionFailure() << "shown '" << text << "'";
  const int decimals = (int)(text.size() - dot - 1);
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, want);
  std::string w = b;
  // A tiny negative reference rounds to a signed zero: -0.0004 at three decimals prints as
  // "-0.000", while the listing is expected to show "0.000". Only an all-zero result loses its
  // sign.
  if (w == "-0." + std::string((size_t)decimals, '0')) w = w.substr(1);
  if (text == w) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "shown " << text << ", want " << w;
}

const OutputTable* find(const ktltest::ProgramRun& run, const char* name) { return run.doc.findTable(name); }

TEST(PredictedListing, RowsAndSummaryAgainstRForBothFits) {
  // The first program asks for both CLM and CLI and expects the limits of the mean, so CLM decides
  // when both are given. The second has CLI alone and expects limits for an individual value.
  const struct {
    const char *reference, *listingCase, *program, *lower, *upper, *type;
  } cases[] = {
      {"output_toothgrowth.csv", "toothgrowth", "class supp; model len = supp dose supp*dose / p clm cli;", "lclm",
       "uclm", "Mean"},
      {"output_toothgrowth_weighted.csv", "toothgrowth_weighted", "class supp; weight dose; model len = supp / cli;",
       "lcl", "ucl", "Individual"},
  };
  // Holds one row per fit, with the case name in the first column; the summary checks look their
  // row up by listingCase.
  const Rows info = reference("plisting.csv");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listingCase);
    const auto run = ktltest::runProgram("plist", std::string("proc ktl data=toothgrowth; ") + c.program + " run; quit;");
    ASSERT_EQ(run.exitStatus, 0) << run.log;
    const OutputTable* t = find(run, "PredictedValues");
    ASSERT_NE(t, nullptr);
    const Rows want = reference(c.reference);
    // The table's rows exclude the header that the CSV rows include. Equal counts also keep want[i
    // + 1] in range in the loop.
    ASSERT_EQ(t->rows.size() + 1, want.size());
    for (size_t i = 0; i < t->rows.size(); i++) {
      const auto& w = want[i + 1];
      EXPECT_EQ(ktltest::value(t, i, "Observation"), (double)(i + 1));
      EXPECT_EQ(ktltest::value(t, i, "Biased"), 0);
      EXPECT_TRUE(ktltest::near(ktltest::value(t, i, "Observed"), number(w[column(want, "len")])));
      EXPECT_TRUE(ktltest::near(ktltest::value(t, i, "Predicted"), number(w[column(want, "p")])));
      // A residual is the difference of two larger numbers, so cancellation leaves it fewer
      // correct digits than the prediction; it gets a tolerance of its own.
      EXPECT_TRUE(ktltest::near(ktltest::value(t, i, "Residual"), number(w[column(want, "r")]), 1e-8));
      EXPECT_TRUE(ktltest::near(ktltest::value(t, i, "LowerCL"), number(w[column(want, c.lower)])));
      EXPECT_TRUE(ktltest::near(ktltest::value(t, i, "UpperCL"), number(w[column(want, c.upper)])));
    }
    // Neither program sets ALPHA, so this is the default level.
    EXPECT_EQ(t->dynamic("confidence")->value.number, 95);
    EXPECT_EQ(t->dynamic("type")->value.text, c.type);
    const OutputTable* f = find(run, "PredictedInfo");
    ASSERT_NE(f, nullptr);
    size_t row = 0;
    while (row < info.size() && info[row][0] != c.listingCase) row++;
    ASSERT_LT(row, info.size());
    const bool weighted = std::string(c.listingCase) == "toothgrowth_weighted";
    // With a WEIGHT statement the listing has no entry whose label starts this way, so the lookup
    // gives "".
    if (weighted) EXPECT_EQ(entry(f, "Sum of Residuals"), "");
    else EXPECT_TRUE(shown(entry(f, "Sum of Residuals"), number(info[row][column(info, "sum_residuals")])));
    EXPECT_TRUE(shown(entry(f, "Sum of Squared Residuals"), number(info[row][column(info, "ssr")])));
    EXPECT_TRUE(shown(entry(f, "Sum of Squared Residuals - Error SS"), number(info[row][column(info, "ssr_minus_sse")])));
    EXPECT_TRUE(shown(entry(f, "PRESS Statistic"), number(info[row][column(info, "press")])));
    EXPECT_TRUE(shown(entry(f, "First Order Autocorrelation"), number(info[row][column(info, "autocorrelation")])));
    EXPECT_TRUE(shown(entry(f, "Durbin-Watson D"), number(info[row][column(info, "durbin_watson")])));
  }
}

TEST(PredictedListing, FormsOfTheListing) {
  // P alone: no limits, no dynamics, no PRESS entry.
  auto run = ktltest::runProgram("plist_p", "proc ktl data=toothgrowth; class supp; freq dose; model len = supp / p; run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  const OutputTable* t = find(run, "PredictedValues");
  ASSERT_NE(t, nullptr);
  // A negative index means the table has no such column.
  EXPECT_LT(t->columnIndex("LowerCL"), 0);
  EXPECT_EQ(t->dynamic("type"), nullptr);
  const OutputTable* f = find(run, "PredictedInfo");
  EXPECT_EQ(entry(f, "PRESS Statistic"), "");
  // This must be non-empty for the "" results around it to mean a missing entry, because entry()
  // returns "" for a missing table too.
  EXPECT_NE(entry(f, "Sum of Squared Residuals"), "");
  EXPECT_EQ(entry(f, "Durbin-Watson D"), "");  // FREQ
  EXPECT_EQ(entry(f, "First Order Autocorrelation"), "");
  // ALPHA=0: open limits.
  run = ktltest::runProgram("plist_a0", "proc ktl data=toothgrowth; class supp; model len = supp / cli alpha=0; run; quit;");
  t = find(run, "PredictedValues");
  ASSERT_NE(t, nullptr);
  for (size_t i = 0; i < t->rows.size(); i++) {
    EXPECT_EQ(qorMissingLetter(ktltest::value(t, i, "LowerCL")), 'M');
    EXPECT_EQ(qorMissingLetter(ktltest::value(t, i, "UpperCL")), 'I');
  }
  // The level is 100 * (1 - ALPHA), hence 100 for ALPHA=0.
  EXPECT_EQ(t->dynamic("confidence")->value.number, 100);
}

TEST(PredictedListing, ObservationsOutsideTheFitAndIdVariables) {
  // Two patterns of the responses: in each pass the other dependent's
  // missing rows are outside the fit of this one.
  auto run = ktltest::runProgram("plist_iris", "proc ktl data=iris_missing; class Species; "
                                               "model Sepal_Width Petal_Width = Species Sepal_Length / p clm; run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  const Rows want = reference("output_iris_twopass.csv");
  int biased = 0;
  for (int pass = 0; pass < 2; pass++) {
    // Each pass makes its own table under the same name, so the second argument picks the pass, in
    // the order of the dependents in the MODEL statement.
    const OutputTable* t = run.doc.findTable("PredictedValues", pass);
    ASSERT_NE(t, nullptr);
    const std::string dep = pass == 0 ? "Sepal_Width" : "Petal_Width";
    ASSERT_EQ(t->rows.size(), 150u);
    for (size_t i = 1; i < want.size(); i++) {
      if (want[i][column(want, "dependent")] != dep) continue;
      // The reference numbers observations from 1 and the table's rows start at 0: obs 1 is row 0.
      const size_t row = (size_t)std::stoi(want[i][column(want, "obs")]) - 1;
      // The reference leaves the residual empty where the response is missing. Such a row still
      // has a prediction and limits, but is flagged Biased and shows no residual.
      const bool noResponse = want[i][column(want, "r")].empty();
      EXPECT_EQ(ktltest::value(t, row, "Biased"), noResponse ? 1 : 0) << dep << " " << row;
      EXPECT_TRUE(ktltest::near(ktltest::value(t, row, "Predicted"), number(want[i][column(want, "p")])));
      EXPECT_TRUE(ktltest::near(ktltest::value(t, row, "LowerCL"), number(want[i][column(want, "lclm")])));
      EXPECT_EQ(std::isnan(ktltest::value(t, row, "Residual")), noResponse);
      biased += noResponse;
    }
  }
  // Guards the loop above: without at least one such row, the Biased and missing-residual checks
  // would never see the case they are for.
  EXPECT_GT(biased, 0);
  int notes = 0;
  for (const auto& n : run.doc.notes) notes += n.text.find("marked Biased") != std::string::npos;
  // One note for each dependent's table, not one for the whole step.
  EXPECT_EQ(notes, 2);
  // Six ID variables: the first five are shown.
  const std::string dir = ktltest::writeData("ids", "y,g,a,b,c,d,e,k\n1,u,1,2,3,4,5,6\n2,u,1,2,3,4,5,6\n4,v,1,2,3,4,5,6\n"
                                                    "3,v,1,2,3,4,5,6\n");
  run = ktltest::runProgram("plist_id", "proc ktl data=ids; class g; id a b c d e k; model y = g / p; run; quit;", dir);
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  const OutputTable* t = find(run, "PredictedValues");
  ASSERT_NE(t, nullptr);
  EXPECT_GE(t->columnIndex("e"), 0);
  // k is the sixth name in the ID statement, so it is the one dropped.
  EXPECT_LT(t->columnIndex("k"), 0);
  // Each ID variable is constant over the rows with a value of its own, so 5 can only have come
  // from e.
  EXPECT_EQ(ktltest::value(t, 2, "e"), 5);
  // ABSORB: no listing, a message.
  run = ktltest::runProgram("plist_abs", "proc ktl data=ids; absorb g; model y = a / p; run; quit;", dir);
  // A step that failed for another reason would have no table either; the message checked next
  // ties its absence to ABSORB.
  EXPECT_EQ(find(run, "PredictedValues"), nullptr);
  EXPECT_NE(run.log.find(ktltest::catalogText(172, 57)), std::string::npos) << run.log;
}

}  // namespace

}  // namespace ktl_predicted_listing_test
