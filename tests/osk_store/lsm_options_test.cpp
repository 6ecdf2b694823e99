// The options of the LS-means statements, one table of statement texts: each
// conflict or impossible request draws its message (by number), the step's
// return code, and leaves the tables the statement can still print.
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/output_state.h"
#include "store_fixture.h"

namespace {

// Fits a handful of small models once for the suite, keeps their item stores in one directory, and
// runs option conflicts against them. Both tests run a program through runHere, then read its
// return code and the message log it leaves behind. The table-driven test runs a program a second
// time through oskstore::run when it also has to look at the printed tables. The cases share the
// stores and add nothing to them, so their order is free, but the log must be read before another
// program is run.
class LsmOptions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(oskstore::freshDir("lsmopt"));
    // The response breaks is no covariate of this model, which is what the cases at breaks=1 and
    // sliceby=breaks depend on.
    ASSERT_EQ(oskstore::run(*dir_, "proc norva data=warpbreaks; class wool tension; model breaks = wool tension "
                                   "wool*tension; store fits.wb; run;")
                  .exitCode,
              0);
    // supp is a CLASS effect and dose a covariate, so this store serves the cases that name dose
    // where a CLASS effect is wanted and those that give it AT values.
    ASSERT_EQ(oskstore::run(*dir_, "proc norva data=toothgrowth; class supp; model len = supp dose; store fits.tg; run;")
                  .exitCode,
              0);
    // Without any CLASS effect, a bare LSMEANS statement finds nothing to work on and draws
    // message 78.
    ASSERT_EQ(oskstore::run(*dir_, "proc norva data=toothgrowth; model len = dose; store fits.cont; run;").exitCode, 0);
    ASSERT_EQ(oskstore::run(*dir_, oskstore::kOatsFit).exitCode, 0);
    // wool holds the numbers 1 and 2 here, while its levels in warpbreaks are A and B; the case
    // with BY wool and om=fits.numwool needs that mismatch. The temporary stream closes at the end
    // of this statement, so the file is complete before a step reads it.
    std::ofstream(*dir_ + "/numwool.csv") << "wool,tension,breaks\n1,\"L\",3\n2,\"M\",4\n1,\"H\",5\n";
    // A model with a posterior sample: the oats fit of Variety and nitro
    // (eight columns) with 50 draws.
    ASSERT_EQ(oskstore::run(*dir_, "proc norva data=oats; class Variety nitro; model yield = Variety nitro; "
                                   "store fits.vn; run;")
                  .exitCode,
              0);
    oskstore::Store st = oskstore::decode(oskstore::readBytes(*dir_ + "/vn.qis"));
    // The root is dereferenced below, so a store that does not decode has to end the setup here.
    ASSERT_EQ(st.status, 0u);
    const int64_t draws = 50;
    // The record is the draw count as eight bytes, then the draws one after another, each with one
    // double per model column: the intercept, three varieties and four nitro levels. With 50 draws
    // that is 8 + 3200 = 3208 bytes.
    std::vector<uint8_t> record(8 + 8 * 8 * draws);
    std::memcpy(record.data(), &draws, 8);
    for (int64_t k = 0; k < draws; k++)
      for (int c = 0; c < 8; c++) {
        // Each column varies by 0 to 2 around its own base, without a random generator, so the
        // sample is the same in every run. Draw k = 1 of column c = 2 is 80 + 20 + (13 % 11) / 5 =
        // 100.4, stored at byte 8 + 8 * 10 = 88.
        const double v = 80 + 10 * c + (double)((k * 7 + c * 3) % 11) / 5;
        std::memcpy(record.data() + 8 + 8 * (8 * k + c), &v, 8);
      }
    st.root->children.push_back(oskstore::node(16, "ParmSample", record));
    // The extended tree goes to a new store under the tag of the old one, leaving vn.qis as it was
    // fitted.
    oskstore::writeBytes(*dir_ + "/samp.qis", qor::host::encodeItemStore(*st.root, st.tag));
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string* dir_;
};
std::string* LsmOptions::dir_ = nullptr;

// A document without tables counts as not having the table, so a case with a leading '!' also
// holds when the step prints nothing.
bool hasTable(const nlohmann::json& doc, const std::string& name) {
  if (doc.is_object() && doc.contains("tables"))
    for (const auto& t : doc["tables"])
      if (t["name"] == name) return true;
  return false;
}

// Counts the log entries with this catalog and number. Neighbouring cases expect the same message
// once each, such as 505/74 in the first two, so the count relies on the log starting afresh with
// each runHere.
int countOf(int catalog, int number) {
  int n = 0;
  for (const auto& e : qortest::logEntries()) n += e.catalog == catalog && e.number == number;
  return n;
}

TEST_F(LsmOptions, EachConflictIsReportedAndTheStatementGoesOnOrEndsAsItSays) {
  struct Case {
    int catalog, number;   // the message, logged once
    int64_t rc;            // the step's return code
    const char* table;     // a table that must (or, with a leading '!', must not) be printed
    // Left empty, the arguments are not compared at all; it does not mean that the message has
    // none.
    std::vector<std::string> args = {};  // the message's arguments, when they matter
  };
  const std::string wb = "proc dru restore=fits.wb noinfo; ", tg = "proc dru restore=fits.tg noinfo; ",
                    oats = "proc dru restore=fits.oatsfit noinfo; ", samp = "proc dru restore=fits.samp noinfo; ";
  // wool is the BY variable and not in the CLASS list, so an OM= data set has to be matched to the
  // BY groups as well as to tension.
  const std::string byFit = "proc norva data=d.warpbreaks; by wool; class tension; model breaks = tension; ";
  // A DRU statement on a store (the step's end is added), or a whole program.
  const std::vector<std::pair<std::string, Case>> cases = {
      // Effects.
      {wb + "lsmeans fabric tension;", {505, 74, 4, "LSMeans"}},
      {wb + "lsmeans fabric;", {505, 74, 4, "!LSMeans"}},
      {"proc dru restore=fits.cont noinfo; lsmeans;", {505, 78, 4, "!LSMeans"}},
      {tg + "lsmeans dose supp;", {505, 265, 4, "LSMeans"}},
      {wb + "slice wool*tension / sliceby=wool*tension;", {505, 76, 4, ""}},
      {oats + "slice Variety*nitro / sliceby=Block;", {505, 77, 4, ""}},
      {wb + "slice wool*tension / sliceby=breaks;", {505, 104, 4, "!SliceTests"}},
      {wb + "slice wool*tension / sliceby=wool = ('A' 'B');", {505, 261, 4, "SliceTests"}},
      {wb + "slice wool*tension / sliceby=wool = ('C');", {505, 262, 1012, ""}},
      // Differences, adjustments and step-down.
      {wb + "lsmeans tension / diff stepdown adjust=nelson;", {505, 79, 4, "Diffs"}},
      {oats + "lsmeans nitro / diff stepdown;", {505, 80, 4, "Diffs"}},
      // Limits beside step-down p-values: a note.
      {wb + "lsmeans tension / diff stepdown cl;", {505, 85, 0, "Diffs"}},
      {wb + "lsmestimate tension 'H-L' 1 -1 0, 'H-M' 1 0 -1 / stepdown cl;", {505, 85, 0, "LSMEstimates"}},
      {wb + "lsmeans tension / diff=all adjust=nelson;", {505, 81, 4, ""}},
      {wb + "lsmeans tension / diff=control adjust=tukey;", {505, 82, 4, "Diffs"}},
      {wb + "lsmeans tension / diff=all adjust=dunnett;", {505, 83, 4, "Diffs"}},
      {wb + "lsmeans tension / diff=control lines;", {172, 25, 4, "!LSMLines"}},
      {wb + "lsmeans tension / diff adjust=bon adjdfe=row;", {505, 386, 4, "Diffs"}},
      {wb + "lsmeans tension / diff oddsratio;", {505, 269, 4, "Diffs"}},
      {wb + "lsmeans tension / nomeans diff cov;", {505, 739, 4, "!LSMeans"}},
      {wb + "lsmeans tension / nomeans diff corr;", {505, 738, 4, "Diffs"}},
      // AT values and margins.
      {wb + "lsmeans tension / at breaks=1;", {505, 87, 4, "LSMeans"}},
      {tg + "lsmeans supp / at (dose) = (1 2);", {505, 88, 3000, "!LSMeans"}},
      {wb + "lsmeans tension / om;", {505, 351, 4, "!LSMeans"}},
      {"proc norva data=d.toothgrowth; class supp; model len = supp dose; "
       "lsmestimate supp 'OJ-VC' 1 -1 / at dose=1 bylevel; run;",
       {505, 86, 4, "LSMEstimates"}},
      {byFit + "lsmestimate tension 'L-M' 0 1 -1 / om=fits.numwool; lsmestimate tension 'L-M' 0 1 -1 / om=fits.numwool; "
               "run;",
       {505, 722, 4, "!LSMEstimates"}},
      {byFit + "lsmestimate tension 'L-M' 0 1 -1 / om=d.toothgrowth; run;", {505, 723, 1012, ""}},
      // Graphs.
      {wb + "lsmeans tension / diff=control plots=diffplot;", {505, 90, 4, "Diffs"}},
      {wb + "lsmeans tension / diff plots=controlplot;", {505, 91, 4, "Diffs"}},
      {wb + "lsmeans tension / diff plots=anomplot;", {505, 92, 4, "Diffs"}},
      {wb + "lsmeans tension / plots=boxplot;", {505, 327, 4, "LSMeans"}},
      {tg + "lsmeans supp / plots=meanplot(sliceby=dose);", {505, 93, 4, "LSMeans", {"dose"}}},
      {tg + "lsmeans supp / plots=meanplot(sliceby=supp plotby=dose);", {505, 94, 4, "LSMeans", {"dose"}}},
      {oats + "lsmeans Variety*nitro / plots=meanplot(sliceby=Variety plotby=Variety*nitro);",
       {505, 95, 4, "LSMeans", {"Variety*nitro", "Variety"}}},
      {oats + "lsmeans Variety*nitro / plots=meanplot(sliceby=nitro plotby=nitro);", {505, 96, 4, "LSMeans"}},
      {oats + "lsmeans Variety*nitro / plots=meanplot(plotby=nitro);", {505, 137, 4, "LSMeans"}},
      // Posterior samples.
      {samp + "lsmeans Variety / diff adjust=tukey;", {505, 279, 4, "Diffs"}},
      {samp + "estimate 'a' Variety 1 -1 0 / stepdown;", {505, 279, 4, "Estimates"}},
      {samp + "lsmeans Variety / joint;", {505, 281, 4, "LSMeans", {"JOINT", "LSMEANS"}}},
      {samp + "lsmeans Variety / diff=anom;", {505, 282, 4, "!Diffs"}},
      {samp + "lsmeans Variety / lines;", {505, 283, 4, "!LSMLines"}},
      {samp + "lsmeans Variety / plots=meanplot;", {505, 740, 4, "LSMeans", {"Meanplot"}}},
      {samp + "lsmeans Variety / diff plots=(diffplot meanplot anomplot);",
       {505, 741, 4, "Diffs", {"Anomplot, Diffogram, Meanplot"}}},
  };
  for (const auto& [text, c] : cases) {
    SCOPED_TRACE(text);
    // Only the texts that begin with a DRU step lack their closing run; the Norva programs bring
    // their own.
    const std::string program = text.rfind("proc dru", 0) == 0 ? text + " run;" : text;
    EXPECT_EQ(oskstore::runHere(*dir_, program), c.rc);
    // Exactly one entry is wanted, so a message repeated by a second statement fails too: the
    // om=fits.numwool case has two identical statements and still expects 722 once.
    EXPECT_EQ(countOf(c.catalog, c.number), 1);
    if (c.number == 262) {
      const qor::host::LogEntry* e = qortest::findMessage(505, 262);
      ASSERT_NE(e, nullptr);
      // The rejected value comes first and the slicing variable second.
      EXPECT_EQ(e->args, (std::vector<std::string>{"C", "wool"}));
    }
    if (!c.args.empty()) {
      const qor::host::LogEntry* e = qortest::findMessage(c.catalog, c.number);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->args, c.args);
    }
    // An empty table name skips the second run, leaving the return code and the message as the
    // whole check.
    if (*c.table) {
      const bool absent = c.table[0] == '!';
      const oskstore::Run r = oskstore::run(*dir_, "libname d '" + qortest::sharedPath("data") + "';\n" + program);
      // The name is compared without its marker: "!Diffs" looks for "Diffs" and expects false,
      // "Diffs" expects true.
      EXPECT_EQ(hasTable(r.doc, c.table + (absent ? 1 : 0)), !absent) << r.log;
    }
  }
}

// With graphics off, PLOTS= is said to be ignored once, at the first
// statement of its kind, and the tables are still printed.
TEST_F(LsmOptions, PlotsWithGraphicsOffAreReportedOnce) {
  qor::host::setGraphicsEnabled(false);
  const int64_t rc = oskstore::runHere(*dir_, "proc dru restore=fits.wb noinfo; lsmeans tension / plots=meanplot; "
                                              "lsmeans wool / plots=meanplot; lsmeans wool / plots=none; run;");
  // The switch outlives the step, so it is turned back on before the first check; a failing
  // assertion that left the test earlier would leave graphics off for the tests after it.
  qor::host::setGraphicsEnabled(true);
  EXPECT_EQ(rc, 4);
  // Two of the three statements ask for a plot, yet one entry is expected, and its argument names
  // the kind of statement.
  EXPECT_EQ(countOf(505, 622), 1);
  const qor::host::LogEntry* e = qortest::findMessage(505, 622);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->args, (std::vector<std::string>{"LSMEANS"}));
}

}  // namespace
