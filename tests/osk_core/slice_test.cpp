// SLICE through the post-fit service with Norva on the oats split plot:
// the Slices, SliceTests and SliceDiffs tables against emmeans and pbkrtest,
// and the options and refusals of the statement.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "osk_program.h"
#include "table_rows.h"

namespace osk_core_slice_test {

namespace {

using oskprog::ProgramRun;
using oskprog::runProgram;
using Row = qortest::TableRow;
using qortest::tableRows;

// The text stops before the run statement, so a test appends its SLICE statements and the closing
// run. The option ddfm=kr is what makes the results comparable with the oats_kenward_roger
// reference rows; another df method would change DF, p-values and limits.
const char kModel[] =
    "proc norva data=oats; class Block Variety nitro;\n"
    "  model yield = Variety nitro Variety*nitro / ddfm=kr; random Block Block*Variety;\n";

// The file is parsed at the first call only, and the static holds its own copy of the results
// member, so references into it, as cell() returns them, stay valid until the program ends. The
// object is const, so a lookup with [] inserts nothing and needs a key that exists.
const nlohmann::json& reference() {
  static const nlohmann::json ref =
      nlohmann::json::parse(oskprog::readFile(qortest::sharedPath("reference/osk/lsmeans.json")))["results"];
  return ref;
}

// A cell that is not a number, such as the object of a special missing value, becomes NaN. NaN
// fails equality, order and tolerance checks alike, so a missing statistic cannot pass for a
// value, not even when both sides are missing.
double num(const nlohmann::json& c) { return c.is_number() ? c.get<double>() : std::nan(""); }
// Brings labels and class levels to one form for comparison: blanks go from both ends of a string
// but stay inside it, as in Golden Rain. Call it on strings and numbers only, because get<double>
// throws on the object of a missing value.
std::string text(const nlohmann::json& c) {
  if (c.is_string()) {
    std::string s = c.get<std::string>();
    while (!s.empty() && s.back() == ' ') s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    return s;
  }
  // With %g a numeric level reads as the reference writes it: 0.2 gives "0.2" and 0 gives "0",
  // without trailing zeros.
  char b[32];
  std::snprintf(b, sizeof b, "%g", c.get<double>());
  return b;
}

// The tolerance is relative for expected values above 1 in size and absolute below that, so a
// value near zero is not held to an impossible bound. With rel 1e-9, an expected 80 allows 8e-8
// and an expected 0.02 allows 1e-9.
void near(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}
// Either bound is enough. The relative one governs p-values above 1e-5 (0.03 allows 3e-7), the
// absolute one the smaller values: 1e-7 allows 1e-10 where the relative bound would allow only
// 1e-12.
void nearP(double got, double want, const std::string& what) {
  EXPECT_TRUE(std::fabs(got - want) <= 1e-10 || std::fabs(got - want) <= 1e-5 * std::fabs(want))
      << what << ": " << got << " vs " << want;
}

// The Variety of a row: its Slice label when the set is a Variety, else its column.
std::string varietyOf(const Row& r) {
  const std::string slice = text(r.at("Slice"));
  // rfind with position 0 tests for a prefix without searching further. "Variety " has 8
  // characters, so "Variety Golden Rain" gives "Golden Rain"; a label such as "nitro 0" fails the
  // test and the row's own column is read.
  return slice.rfind("Variety ", 0) == 0 ? slice.substr(8) : text(r.at("Variety"));
}
// The counterpart of varietyOf: "nitro 0.2" loses 6 characters and gives "0.2". Together the two
// name the cell of a row whichever variable the effect was sliced by.
std::string nitroOf(const Row& r) {
  const std::string slice = text(r.at("Slice"));
  return slice.rfind("nitro ", 0) == 0 ? slice.substr(6) : text(r.at("nitro"));
}

const nlohmann::json& cell(const std::string& variety, const std::string& nitro) {
  for (const auto& c : reference()["oats_kenward_roger"]["lsmeans_cells"])
    if (c["Variety"] == variety && c["nitro"] == nitro) return c;
  // An unknown cell is recorded as a failure, and the first reference row is returned so that the
  // caller still gets a valid reference and the remaining rows are checked too.
  ADD_FAILURE() << "no reference cell " << variety << " " << nitro;
  return reference()["oats_kenward_roger"]["lsmeans_cells"][0];
}

// Rows are matched by their labels and not by position, so one call can check slices by Variety,
// by nitro, or both in one table. The number of rows is not looked at here.
void checkSlices(const std::vector<Row>& rows, bool limits) {
  for (const Row& r : rows) {
    const std::string what = varietyOf(r) + " " + nitroOf(r);
    const auto& c = cell(varietyOf(r), nitroOf(r));
    near(num(r.at("Estimate")), c["emmean"], 1e-9, what + " estimate");
    near(num(r.at("StdErr")), c["SE"], 1e-7, what + " SE");
    near(num(r.at("DF")), c["df"], 1e-6, what + " df");
    near(num(r.at("tValue")), c["t.ratio"], 1e-7, what + " t");
    nearP(num(r.at("Probt")), c["p.value"], what + " p");
    // Without CL the column must be absent from the row, not merely missing in value.
    EXPECT_EQ(r.count("Lower"), limits ? 1u : 0u);
    if (limits) {
      near(num(r.at("Lower")), c["lower.CL"], 1e-7, what + " lower");
      near(num(r.at("Upper")), c["upper.CL"], 1e-7, what + " upper");
    }
  }
}

// The simple differences of one family against the reference rows, in order.
void checkDiffs(const std::vector<Row>& rows, const nlohmann::json& ref, bool byVariety, bool limits) {
  // Protects the indexing of ref below. A fatal assertion leaves only this helper, and the calling
  // test goes on.
  ASSERT_EQ(rows.size(), ref.size());
  for (size_t i = 0; i < rows.size(); i++) {
    const Row& r = rows[i];
    const auto& d = ref[i];
    const std::string first = byVariety ? text(r.at("nitro")) : text(r.at("Variety"));
    const std::string second = byVariety ? text(r.at("_nitro")) : text(r.at("_Variety"));
    // The column with the underscore holds the subtracted level. Levels 0 and 0.2 give "nitro0 -
    // nitro0.2", while Variety names stand without a prefix, as in the reference. Comparing this
    // text also pins the order of the rows and the sign of the difference.
    const std::string contrast = byVariety ? "nitro" + first + " - nitro" + second : first + " - " + second;
    EXPECT_EQ(contrast, d["contrast"].get<std::string>());
    EXPECT_EQ(byVariety ? varietyOf(r) : nitroOf(r), d[byVariety ? "Variety" : "nitro"].get<std::string>());
    near(num(r.at("Estimate")), d["estimate"], 1e-9, contrast);
    near(num(r.at("StdErr")), d["SE"], 1e-7, contrast + " SE");
    near(num(r.at("DF")), d["df"], 1e-6, contrast + " df");
    near(num(r.at("tValue")), d["t.ratio"], 1e-7, contrast + " t");
    nearP(num(r.at("Probt")), d["p.value"], contrast + " p");
    if (limits) {
      near(num(r.at("Lower")), d["lower.CL"], 1e-7, contrast + " lower");
      near(num(r.at("Upper")), d["upper.CL"], 1e-7, contrast + " upper");
    }
  }
}

TEST(OskSlice, NorvaSlicesEqualTheKenwardRogerReference) {
  ProgramRun r = runProgram(std::string(kModel) +
                            "  slice Variety*nitro / sliceby=Variety diff;\n"
                            "  slice Variety*nitro / sliceby=nitro;\nrun;\n");
  // Parsing throws on text that is not JSON, so a failed run has to end the test here, with its
  // log as the message.
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const nlohmann::json doc = nlohmann::json::parse(r.json);
  const std::vector<Row> slices = tableRows(doc, "Slices");
  // Three Varieties by four nitro levels make 12 cells, and each of the two statements shows them
  // all. Rows 0 to 11 are sliced by Variety, and row 12 is the first one sliced by nitro.
  ASSERT_EQ(slices.size(), 24u);
  checkSlices(slices, false);
  for (const auto& t : doc["tables"]) {
    if (t["name"] == "Slices") { EXPECT_EQ(t["template"], "Anvo.OSK.LSMeans"); }
  }
  EXPECT_EQ(text(slices[0].at("Slice")), "Variety Golden Rain");
  EXPECT_EQ(text(slices[12].at("Slice")), "nitro 0");

  const std::vector<Row> tests = tableRows(doc, "SliceTests");
  const auto& exact = reference()["oats_slices_exact_kr"];
  ASSERT_EQ(tests.size(), exact["by_variety"].size() + exact["by_nitro"].size());
  // Runs on across both families, because the tests of the two statements follow each other in one
  // list: three by Variety, then four by nitro.
  size_t k = 0;
  for (const char* family : {"by_variety", "by_nitro"})
    for (const auto& e : exact[family]) {
      const Row& t = tests[k++];
      const std::string what = std::string(family) + " " + e["by"].get<std::string>();
      // k was already advanced above, so the three Variety rows are seen here as k = 1, 2 and 3,
      // and the nitro rows start at 4.
      EXPECT_EQ(text(t.at("Slice")), (k <= 3 ? "Variety " : "nitro ") + e["by"].get<std::string>());
      EXPECT_EQ(num(t.at("NumDF")), e["numdf"].get<double>()) << what;
      near(num(t.at("DenDF")), e["dendf"], 1e-6, what + " DenDF");
      near(num(t.at("FValue")), e["F"], 1e-7, what + " F");
      nearP(num(t.at("ProbF")), e["p"], what + " p");
    }

  // Only the first statement asks for differences.
  checkDiffs(tableRows(doc, "SliceDiffs"), reference()["oats_kenward_roger"]["slicediffs_by_variety_none"], true, false);
}

TEST(OskSlice, LimitsAndNoFTests) {
  ProgramRun r = runProgram(std::string(kModel) + "  slice Variety*nitro / sliceby=nitro diff cl nof;\nrun;\n");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const nlohmann::json doc = nlohmann::json::parse(r.json);
  checkSlices(tableRows(doc, "Slices"), true);
  EXPECT_TRUE(tableRows(doc, "SliceTests").empty());
  // Slicing by nitro compares Varieties within a level, hence byVariety is false; the limits are
  // checked because the statement asks for CL.
  checkDiffs(tableRows(doc, "SliceDiffs"), reference()["oats_kenward_roger"]["slicediffs_by_nitro_none"], false, true);
}

TEST(OskSlice, TheDfOptionAndSlicesByEveryVariable) {
  // DF= replaces the Kenward-Roger df of the LS-means and of the tests.
  ProgramRun r = runProgram(std::string(kModel) + "  slice Variety*nitro / sliceby=Variety df=10;\nrun;\n");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const nlohmann::json doc = nlohmann::json::parse(r.json);
  const std::vector<Row> slices = tableRows(doc, "Slices");
  ASSERT_EQ(slices.size(), 12u);
  for (const Row& s : slices) {
    EXPECT_EQ(num(s.at("DF")), 10.0);
    // DF= changes the degrees of freedom only; the standard error must still be the Kenward-Roger
    // one.
    near(num(s.at("StdErr")), cell(varietyOf(s), nitroOf(s))["SE"], 1e-7, "SE");
  }
  const std::vector<Row> tests = tableRows(doc, "SliceTests");
  ASSERT_EQ(tests.size(), 3u);
  for (const Row& t : tests) EXPECT_EQ(num(t.at("DenDF")), 10.0);
  // Without slice specifications the effect is sliced by each of its variables.
  ProgramRun all = runProgram(std::string(kModel) + "  slice Variety*nitro;\nrun;\n");
  ASSERT_EQ(all.exitCode, 0) << all.log;
  // Three slices by Variety and four by nitro.
  EXPECT_EQ(tableRows(nlohmann::json::parse(all.json), "SliceTests").size(), 7u);
}

TEST(OskSlice, AdjustedSimpleDifferences) {
  // ADJUST= brings the differences without DIFF being given. CL stands in the first statement
  // only, so only its rows can have adjusted limits.
  ProgramRun r = runProgram(std::string(kModel) +
                            "  slice Variety*nitro / sliceby=Variety adjust=tukey cl nof;\n"
                            "  slice Variety*nitro / sliceby=Variety adjust=bon nof;\n"
                            "  slice Variety*nitro / sliceby=Variety adjust=sidak nof;\nrun;\n");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const nlohmann::json doc = nlohmann::json::parse(r.json);
  const std::vector<Row> diffs = tableRows(doc, "SliceDiffs");
  const auto& tukey = reference()["oats_kenward_roger"]["slicediffs_by_variety_tukey"];
  // The rows of the three statements are stacked in statement order. With 18 pairs (three slices
  // of six), pair 0 is row 0 for Tukey, 18 for Bonferroni and 36 for Sidak.
  ASSERT_EQ(diffs.size(), 3 * tukey.size());
  for (size_t i = 0; i < tukey.size(); i++) {
    const Row& t = diffs[i];
    const std::string what = tukey[i]["contrast"].get<std::string>() + " " + tukey[i]["Variety"].get<std::string>();
    EXPECT_NEAR(num(t.at("Adjp")), tukey[i]["p.value"].get<double>(), 1e-6) << what;
    near(num(t.at("AdjLower")), tukey[i]["lower.CL"], 1e-7, what + " lower");
    near(num(t.at("AdjUpper")), tukey[i]["upper.CL"], 1e-7, what + " upper");
    EXPECT_NE(text(t.at("Adjustment")).find("Tukey"), std::string::npos);
    // Bonferroni and Sidak over the six differences of a slice.
    const Row& bon = diffs[tukey.size() + i];
    const Row& sid = diffs[2 * tukey.size() + i];
    const double p = num(bon.at("Probt"));
    // A raw p of 0.01 gives 0.06, and 0.2 gives 1.2, which is cut to 1.
    EXPECT_NEAR(num(bon.at("Adjp")), std::min(1.0, 6 * p), 1e-12) << what;
    // The same raw p of 0.01 gives 1 - 0.99^6, about 0.0585, slightly below Bonferroni.
    EXPECT_NEAR(num(sid.at("Adjp")), 1 - std::pow(1 - p, 6), 1e-10) << what;
    EXPECT_EQ(text(bon.at("Adjustment")), "Bonferroni");
    EXPECT_EQ(bon.count("AdjLower"), 0u);
  }
  for (const auto& t : doc["tables"])
    if (t["name"] == "SliceDiffs") {
      EXPECT_NE(t["title"].get<std::string>().find("Adjustment for Multiple Comparisons"), std::string::npos);
      EXPECT_EQ(t["template"], "Anvo.OSK.Diffs");
    }
}

TEST(OskSlice, DifferencesAgainstAControlLevel) {
  // Within each Variety the other nitro levels minus nitro 0.2, in level order.
  ProgramRun r = runProgram(std::string(kModel) +
                            "  slice Variety*nitro / sliceby=Variety diff=control('Golden Rain' '0.2') nof;\nrun;\n");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const std::vector<Row> diffs = tableRows(nlohmann::json::parse(r.json), "SliceDiffs");
  // Three Varieties with three levels other than the control.
  ASSERT_EQ(diffs.size(), 9u);
  const auto& all = reference()["oats_kenward_roger"]["slicediffs_by_variety_none"];
  for (const Row& d : diffs) {
    const std::string other = text(d.at("nitro")), variety = varietyOf(d);
    EXPECT_EQ(text(d.at("_nitro")), "0.2");
    // The reference holds each pair once, lower level first. Only level 0 comes before the control
    // 0.2, so its estimate keeps its sign; for 0.4 the row shows 0.4 minus 0.2 while the reference
    // has "nitro0.2 - nitro0.4", and the estimate is negated. Standard error and two-sided p do
    // not depend on the direction.
    const bool before = other == "0";
    const std::string contrast = before ? "nitro0 - nitro0.2" : "nitro0.2 - nitro" + other;
    const nlohmann::json* ref = nullptr;
    for (const auto& a : all)
      if (a["contrast"] == contrast && a["Variety"] == variety) ref = &a;
    ASSERT_NE(ref, nullptr) << contrast << " " << variety;
    near(num(d.at("Estimate")), (before ? 1 : -1) * (*ref)["estimate"].get<double>(), 1e-9, contrast);
    near(num(d.at("StdErr")), (*ref)["SE"], 1e-7, contrast + " SE");
    nearP(num(d.at("Probt")), (*ref)["p.value"], contrast + " p");
  }
  // A control the statement cannot name ends the step.
  ProgramRun bad = runProgram(std::string(kModel) + "  slice Variety*nitro / sliceby=Variety diff=control('0.2');\nrun;\n");
  EXPECT_EQ(bad.exitCode, 2) << bad.log;
  EXPECT_NE(bad.log.find("The CONTROL values of Variety*nitro do not name one level"), std::string::npos) << bad.log;
}

TEST(OskSlice, CovarianceCorrelationCoefficientsAndScales) {
  ProgramRun r = runProgram(std::string(kModel) +
                            "  slice Variety*nitro / sliceby=Variety cov corr e ilink exp nof;\nrun;\n");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const nlohmann::json doc = nlohmann::json::parse(r.json);
  // Cov(a, b) = (Var a + Var b - Var(a - b)) / 2 from the reference standard errors.
  const auto& ref = reference()["oats_kenward_roger"];
  // The data are balanced, so one cell's variance v and one within-Variety difference's variance
  // vd serve for all rows.
  const double v = std::pow(ref["lsmeans_cells"][0]["SE"].get<double>(), 2);
  const double vd = std::pow(ref["slicediffs_by_variety_none"][0]["SE"].get<double>(), 2);
  const std::vector<Row> slices = tableRows(doc, "Slices");
  ASSERT_EQ(slices.size(), 12u);
  for (size_t i = 0; i < slices.size(); i++) {
    const Row& s = slices[i];
    for (int k = 1; k <= 4; k++) {
      // CovK and CorrK refer to the K-th LS-mean of the same slice. Row 5 is the second mean of
      // the second slice (5 % 4 = 1), so its own variance stands in Cov2.
      const bool diagonal = (int)(i % 4) == k - 1;
      // With equal variances, (v + v - vd) / 2 reduces to v - vd / 2. The correlation divides by v
      // alone for the same reason.
      const double cov = diagonal ? v : v - vd / 2;
      near(num(s.at("Cov" + std::to_string(k))), cov, 1e-7, "cov");
      near(num(s.at("Corr" + std::to_string(k))), cov / v, 1e-7, "corr");
    }
    // Identity link: the mean is the estimate; EXP exponentiates it.
    EXPECT_EQ(num(s.at("Mu")), num(s.at("Estimate")));
    EXPECT_EQ(num(s.at("StdErrMu")), num(s.at("StdErr")));
    near(num(s.at("ExpEstimate")), std::exp(num(s.at("Estimate"))), 1e-12, "exp");
  }
  // E: one coefficient column per LS-mean of the set, one row per parameter.
  const std::vector<Row> coef = tableRows(doc, "Coef");
  // The 20 parameters are 1 intercept, 3 Varieties, 4 nitro levels and 12 interaction cells,
  // repeated for each of the three slices.
  ASSERT_EQ(coef.size(), 3u * 20u);
  // Only the first block is traced, the Golden Rain slice, which is why that name is fixed in the
  // expected values.
  for (size_t i = 0; i < 20; i++) {
    const Row& c = coef[i];
    const std::string effect = text(c.at("Effect"));
    for (int k = 1; k <= 4; k++) {
      const char* levels[] = {"0", "0.2", "0.4", "0.6"};
      // An LS-mean of this model is the sum of the parameters that belong to its cell. Row2,
      // Golden Rain at 0.2, therefore has exactly four ones: the intercept, Golden Rain, nitro 0.2
      // and their interaction cell.
      double want = 0;
      if (effect == "Intercept") want = 1;
      else if (effect == "Variety") want = text(c.at("Variety")) == "Golden Rain" ? 1 : 0;
      else if (effect == "nitro") want = text(c.at("nitro")) == levels[k - 1] ? 1 : 0;
      else want = text(c.at("Variety")) == "Golden Rain" && text(c.at("nitro")) == levels[k - 1] ? 1 : 0;
      EXPECT_EQ(num(c.at("Row" + std::to_string(k))), want) << effect << " " << i << " " << k;
    }
  }
}

TEST(OskSlice, LinesOfTukeyAdjustedSlices) {
  ProgramRun r = runProgram(std::string(kModel) + "  slice Variety*nitro / sliceby=Variety lines adjust=tukey nof;\nrun;\n");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const nlohmann::json doc = nlohmann::json::parse(r.json);
  const std::vector<Row> lines = tableRows(doc, "SliceLines");
  ASSERT_EQ(lines.size(), 3u * 7u);  // four LS-means and three connector rows per slice
  const auto& tukey = reference()["oats_kenward_roger"]["slicediffs_by_variety_tukey"];
  const char* levels[] = {"0", "0.2", "0.4", "0.6"};
  for (size_t u = 0; u < lines.size(); u++) {
    const Row& l = lines[u];
    // Each slice takes seven rows: means at 0, 2, 4 and 6, connectors at 1, 3 and 5. The reduction
    // by 7 must come first, since u = 7 is odd yet starts the second slice with a mean.
    if (u % 7 % 2 == 1) {  // a connector row: letters only, the special missing value elsewhere
      EXPECT_EQ(l.at("Estimate"), nlohmann::json({{"missing", "._"}}));
      EXPECT_EQ(l.at("nitro"), nlohmann::json({{"missing", "._"}}));
      // The nitro cell here is an object, on which text() would throw, so the row must not reach
      // the code below.
      continue;
    }
    const std::string variety = varietyOf(l), nitro = text(l.at("nitro"));
    near(num(l.at("Estimate")), cell(variety, nitro)["emmean"], 1e-9, variety + " " + nitro);
    // Equal to LS-mean k exactly when the Tukey p of the pair is above 0.05.
    for (int k = 0; k < 4; k++) {
      // A mean equals itself, and no reference pair exists for that case, so this start value
      // stands. For two different levels the loop replaces it, trying both orders of the contrast
      // because each pair is listed once.
      bool equal = nitro == levels[k];
      for (const auto& d : tukey)
        if (d["Variety"] == variety && (d["contrast"] == "nitro" + nitro + " - nitro" + levels[k] ||
                                        d["contrast"] == std::string("nitro") + levels[k] + " - nitro" + nitro))
          equal = d["p.value"].get<double>() > 0.05;
      // The EqLS columns are numbered in level order, not in the sorted order of the rows: EqLS1
      // always refers to nitro 0, though that mean stands last in the Golden Rain slice.
      EXPECT_EQ(num(l.at("EqLS" + std::to_string(k + 1))), equal ? 1 : 0) << variety << " " << nitro << " " << k;
    }
  }
  // Sorted from the largest LS-mean; Golden Rain: 0.6 and 0.4 share A, 0.4 and 0.2 B, 0.2 and 0 C.
  EXPECT_EQ(text(lines[0].at("nitro")), "0.6");
  // The even rows 0, 2, 4 and 6 are nitro 0.6, 0.4, 0.2 and 0. Group B shares a mean with A and
  // another with C, so it needs a column of its own, Line1; A and C have no mean in common and
  // both fit in Line2.
  EXPECT_EQ(text(lines[0].at("Line2")), "A");
  EXPECT_EQ(text(lines[2].at("Line1")), "B");
  EXPECT_EQ(text(lines[6].at("Line2")), "C");
  for (const auto& t : doc["tables"])
    if (t["name"] == "SliceLines") {
      EXPECT_NE(t["title"].get<std::string>().find("Grouping of the Least Squares Means of a Slice"), std::string::npos);
      EXPECT_EQ(t["title"].get<std::string>().find("cannot show"), std::string::npos);
    }
  // Lines go with all pairwise differences only.
  ProgramRun c = runProgram(std::string(kModel) + "  slice Variety*nitro / sliceby=Variety diff=control lines nof;\nrun;\n");
  // The refused request gives exit code 1, and the run still leaves a document to parse, unlike
  // the unusable control above, which ends the step with 2.
  EXPECT_EQ(c.exitCode, 1) << c.log;
  EXPECT_NE(c.log.find("LINES shows all pairwise differences only"), std::string::npos) << c.log;
  EXPECT_TRUE(tableRows(nlohmann::json::parse(c.json), "SliceLines").empty());
}

TEST(OskSlice, DifferencesWithTheAverageOfASlice) {
  ProgramRun r = runProgram(std::string(kModel) +
                            "  slice Variety*nitro / sliceby=Variety diff=anom adjust=nelson nof;\nrun;\n");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const std::vector<Row> diffs = tableRows(nlohmann::json::parse(r.json), "SliceDiffs");
  // Each of the four means of a slice is set against the slice's average, in three slices.
  ASSERT_EQ(diffs.size(), 12u);
  // Balanced cells: the average is the plain mean of the slice's LS-means, and
  // Var(x_j - mean) = 3/4 (V - C) = 3/8 Var(x_i - x_j).
  const auto& ref = reference()["oats_kenward_roger"];
  const double vd = std::pow(ref["slicediffs_by_variety_none"][0]["SE"].get<double>(), 2);
  const char* levels[] = {"0", "0.2", "0.4", "0.6"};
  for (const Row& d : diffs) {
    const std::string variety = varietyOf(d), nitro = text(d.at("nitro"));
    double mean = 0;
    for (const char* l : levels) mean += cell(variety, l)["emmean"].get<double>() / 4;
    near(num(d.at("Estimate")), cell(variety, nitro)["emmean"].get<double>() - mean, 1e-9, variety + " " + nitro);
    // With V the variance of a mean and C the covariance of two, the average of four leaves (1 -
    // 1/4)(V - C). A pair has 2(V - C) = vd, so the factor on vd is 3/8.
    near(num(d.at("StdErr")), std::sqrt(0.375 * vd), 1e-7, "SE");
    // The average has no nitro level, so the subtracted side holds the special missing value .A,
    // and the AnomDiff column names it instead.
    EXPECT_EQ(d.at("_nitro"), nlohmann::json({{"missing", ".A"}}));
    EXPECT_EQ(text(d.at("AnomDiff")), "Avg");
    // The Nelson p-value is held to bounds only: no smaller than the raw p and no larger than 1.
    EXPECT_GE(num(d.at("Adjp")), num(d.at("Probt")));
    EXPECT_LE(num(d.at("Adjp")), 1.0);
  }
}

TEST(OskSlice, StatementsThatCannotRunSaySo) {
  struct Case {
    const char* statement;
    const char* message;
    int exitCode;
  };
  // The three refusals are slicing an effect by itself, an effect of a single variable, which
  // leaves nothing to compare within a slice, and odds ratios under the identity link of this
  // model.
  const Case cases[] = {
      {"slice Variety*nitro / sliceby=Variety*nitro;", "The effect Variety*nitro is the effect being sliced", 1},
      {"slice nitro;", "The effect nitro does not qualify for LS-means in the SLICE statement", 1},
      {"slice Variety*nitro / sliceby=nitro oddsratio;", "Odds ratios are formed only on a logit link", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    // Each statement gets a program of its own, so the exit code and the message can come from
    // that statement alone.
    ProgramRun r = runProgram(std::string(kModel) + "  " + c.statement + "\nrun;\n");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.log;
    EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
  }
}

// BYLEVEL weighs the cells by their shares in the data: on the balanced
// oats the slices are the cell means all the same.
TEST(OskSlice, ByLevelMarginsOfBalancedData) {
  ProgramRun r = runProgram(std::string(kModel) + "  slice Variety*nitro / sliceby=nitro bylevel;\nrun;\n");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const std::vector<Row> slices = tableRows(nlohmann::json::parse(r.json), "Slices");
  ASSERT_EQ(slices.size(), 12u);
  checkSlices(slices, false);
}

}  // namespace

}  // namespace osk_core_slice_test
