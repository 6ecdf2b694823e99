// The reports of an adjustment, read back from the document: "Subsets" of a
// step-down request, "SimDetails", "SimResults" and "SubsetSim" of a
// simulation, and the log summary of a simulation without an output object.
// The requests run through zmclsm and the comparison extension.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../output/vep_fixture.h"
#include "mc_reference.h"
#include "qor/gcb.h"
#include "qor/hypotheses/mc_adjust.h"

namespace {

using qor::host::OutputTable;

// What one test varies in a request; Run fills in the rest with fixed values. The defaults ask for
// all pairs of family F3 with an output object and no reports.
struct Options {
  std::string family = "F3";
  // Copied to the request's family field: -1 compares all pairs, -6 tests the estimates
  // themselves.
  int comparisons = -1;
  int method = 0;
  int stepdown = 0, report = 0;
  int details = 0, logDetails = 0, cv = 0, threaded = 0;
  bool output = true;
  bool infiniteDf = false;
};

// Runs requests through zmclsm and hands back the scalar results, while the tables are read
// afterwards from the document with doc().
class McReports : public vept::OutputTest {
 protected:
  // One request; its copied results are read inside the step.
  McRequest Run(const Options& s, std::vector<double>* p = nullptr) {
    const mcref::Family f = mcref::LoadFamily(s.family);
    McRequest r;
    // Fields not set below stay zero or null, so a new field of the request starts switched off
    // here.
    std::memset(&r, 0, sizeof r);
    // k * k records are enough for all pairs, k(k-1)/2, as well as for the k estimates themselves.
    std::vector<McComparisonRecord> records((size_t)f.k * f.k);
    r.estimateCount = f.k;
    r.method = s.method;
    r.family = s.comparisons;
    r.sidedness = 'B';
    r.controlLevel = f.control;
    // A missing df stands for infinite degrees of freedom; the simulation results then show "z" in
    // place of "t".
    r.df = s.infiniteDf ? qorMissing() : f.df;
    // The request takes non-const pointers, hence the casts. It points into f, which therefore has
    // to live until the step has ended.
    r.covariance = const_cast<double*>(f.cov.data());
    r.estimates = const_cast<double*>(f.estimates.data());
    r.alpha = 0.05;
    r.scale = 1.0;
    r.equalWeights = 1;
    r.seed = 1234;
    r.accuracy = 0.005;
    r.eps = 0.01;
    r.sampleOption = 20000;
    r.timeIncrement = 30;
    r.stepdownType = s.stepdown;
    r.stepdownReport = s.report;
    r.stepdownLogical = -1;
    r.stepdownMaxTime = 60;
    r.details = s.details;
    r.logDetails = s.logDetails;
    r.controlVariates = s.cv;
    r.threaded = s.threaded;
    r.extraQuantileCount = 1;
    r.extraQuantiles = &extra_;
    r.comparisons = records.data();
    // The expected 0 is the result of the step. The lambda captures by reference because the
    // request, its records and the family all live in this frame.
    EXPECT_EQ(qortest::runInStep([&] {
                vept::Manager m(183);
                r.kernelPool = qorGcb()->sessionPool;
                // Without a manager the simulation summary can only go to the log, which is what
                // LogSummaryWithoutOutputObject checks.
                r.outputObject = s.output ? m.manager : nullptr;
                zmclsm(&r);
                if (p && r.adjustedP) p->assign(r.adjustedP, r.adjustedP + r.comparisonCount);
              }),
              0);
    // records ends with this function, so its pointer must not leave with the returned copy.
    // Callers read plain fields such as exact and methodLabel.
    r.comparisons = nullptr;
    r.adjustedP = nullptr;
    r.criticalValues = nullptr;
    return r;
  }
  static std::vector<std::string> Names(const OutputTable& t) {
    std::vector<std::string> v;
    for (const auto& c : t.columns) v.push_back(c.name);
    return v;
  }
  // An unknown column gives "?" for each row, so a comparison with expected texts fails instead of
  // indexing with -1.
  static std::vector<std::string> Column(const OutputTable& t, const char* name) {
    std::vector<std::string> v;
    const int j = t.columnIndex(name);
    for (const auto& row : t.rows) v.push_back(j < 0 ? "?" : row[(size_t)j].text);
    return v;
  }
  // The one extra quantile of each request, expected as the last row, "QEVAL 1", of the simulation
  // results. It is a member so that its address outlives the call.
  double extra_ = 2.5;
};

// Numbered names counted from 1: Cmp("Part", 3) gives Part1, Part2, Part3.
std::vector<std::string> Cmp(const char* prefix, int n) {
  std::vector<std::string> v;
  for (int i = 1; i <= n; i++) v.push_back(prefix + std::to_string(i));
  return v;
}
// The first list is taken by value and extended, so the caller's own vector, such as factoid, is
// not changed.
std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(McReports, StepDownSubsetsTable) {
  // Three pairs of three means; the extra columns follow the method.
  struct Case {
    int method;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {-1, {}},                                           // Holm: no pEval
      {0, Cat({"pEval"}, Cmp("Part", 3))},                // own method over all pairs: partitions
      {-4, {"pEval", "DF"}},                              // Scheffe: degrees of freedom
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Drops the tables of the previous case; otherwise findTable could return an old "Subsets" and
    // the check would prove nothing.
    qor::host::resetOutput();
    Options s;
    s.method = c.method;
    s.stepdown = 1;
    s.report = 1;
    Run(s);
    const OutputTable* t = doc().findTable("Subsets");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->templatePath, "Anvo.Ktl.Subsets");
    EXPECT_EQ(Names(*t), Cat(Cat({"Subset", "Step", "Comparison", "Size"}, Cmp("Cmp", 3)), c.extra));
    // Columns 0 to 3 are fixed and Cmp1 to Cmp3 are 4 to 6, so this is the last comparison column.
    // It carries the range StartCmp to EndCmp, while the middle column has its idx but no EndCmp.
    const auto& last = t->columns[6];
    ASSERT_NE(last.dynamic("StartCmp"), nullptr);
    EXPECT_EQ(last.dynamic("StartCmp")->value.display(), "Cmp1");
    EXPECT_EQ(last.dynamic("EndCmp")->value.display(), "Cmp3");
    EXPECT_EQ(t->columns[5].dynamic("idx")->value.display(), "2");
    EXPECT_EQ(t->columns[5].dynamic("EndCmp"), nullptr);
    // The numbered columns are all instances of a single template column, so the template name has
    // no number.
    EXPECT_EQ(t->columns[4].templateColumn, "Cmp");
    ASSERT_FALSE(t->rows.empty());
    for (size_t j = 0; j < t->rows.size(); j++) {
      const auto& row = t->rows[j];
      // Subsets are numbered from 1 in row order, without gaps or restarts.
      EXPECT_EQ(row[0].integer, (int64_t)j + 1);
      int64_t members = 0;
      // A nonzero flag marks membership; Size must equal the number of flags set in the row.
      for (int i = 0; i < 3; i++) members += row[4 + (size_t)i].integer != 0;
      EXPECT_EQ(row[3].integer, members);
      // The comparison tested at a step belongs to its subset.
      const int64_t tested = row[2].integer;
      ASSERT_GE(tested, 1);
      ASSERT_LE(tested, 3);
      // The tested comparison counts from 1 and its flags start at column 4, hence 3 + tested:
      // comparison 2 is looked up in row[5], which is Cmp2. The two assertions above keep this
      // index within the flags.
      EXPECT_NE(row[3 + (size_t)tested].integer, 0);
    }
  }
  // Without REPORT there is no table.
  qor::host::resetOutput();
  Options s;
  s.stepdown = 1;
  Run(s);
  EXPECT_EQ(doc().findTable("Subsets"), nullptr);
}

TEST_F(McReports, SimulationDetailsAndResults) {
  // Labels in display order. A threaded run adds "Threads Used" after them, so the indexes used
  // below hold for both kinds of run.
  const std::vector<std::string> factoid = {"Simulation Seed", "Comparison Type", "Sample Size",
                                            "Target Alpha",    "Accuracy Radius", "Accuracy Confidence"};
  struct Case {
    std::string family;
    int comparisons;
    bool infiniteDf, threaded;
    std::vector<std::string> rows;
    bool exact;
  };
  const Case cases[] = {
      {"F0", -1, false, false, {"Simulated", "Tukey", "Bonferroni", "Sidak", "GT-2", "Scheffe", "t", "QEVAL 1"}, true},
      {"F1", -1, false, true,
       {"Simulated", "Tukey-Kramer", "Bonferroni", "Sidak", "GT-2", "Scheffe", "t", "QEVAL 1"}, false},
      // The estimates themselves: no own method and no GT-2; infinite df gives z.
      {"F3", -6, true, false, {"Simulated", "Bonferroni", "Sidak", "Scheffe", "z", "QEVAL 1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    qor::host::resetOutput();
    Options s;
    s.family = c.family;
    s.comparisons = c.comparisons;
    // Method -5 asks for the simulation; the classical methods then appear as further rows beside
    // the simulated quantile.
    s.method = -5;
    s.details = 1;
    s.infiniteDf = c.infiniteDf;
    s.threaded = c.threaded;
    const McRequest r = Run(s);
    EXPECT_EQ(r.exact != 0, c.exact);
    const OutputTable* f = doc().findTable("SimDetails");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind, "factoid");
    EXPECT_EQ(f->label, "Simulation Details");
    std::vector<std::string> labels;
    for (const auto& row : f->rows) labels.push_back(row[0].text);
    EXPECT_EQ(labels, c.threaded ? Cat(factoid, {"Threads Used"}) : factoid);
    if (c.threaded) {
      // Only a lower bound can be checked, since the request switches threading on without fixing
      // a number of threads.
      EXPECT_GE(std::atoi(f->rows.back()[1].text.c_str()), 1) << f->rows.back()[1].text;
    }
    // Seed and sample size repeat what Run put in the request. The 99% in the last of these checks
    // is 1 - eps with eps = 0.01.
    EXPECT_EQ(f->rows[0][1].text, "1234");
    EXPECT_EQ(f->rows[1][1].text, c.comparisons == -1 ? "All Pairs" : "Estimates Themselves");
    EXPECT_EQ(f->rows[2][1].text, "20000");
    EXPECT_EQ(f->rows[5][1].text, "99%");

    const OutputTable* t = doc().findTable("SimResults");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->label, "Simulation Results");
    EXPECT_EQ(t->templatePath, "Anvo.Ktl.SimResults");
    EXPECT_EQ(Column(*t, "Method"), c.rows);
    EXPECT_EQ(t->dynamic("halpha")->value.display(), c.exact ? "Exact Alpha" : "Estimated Alpha");
    // The level is shown in percent: 100 * (1 - 0.05) = 95.
    EXPECT_NEAR(t->dynamic("alphaval")->value.number, 95, 1e-9);
    const std::vector<std::string> exactColumns = {"Method", "Quantile", "Alpha"};
    EXPECT_EQ(Names(*t), c.exact ? exactColumns : Cat(exactColumns, {"LowerCL", "UpperCL"}));
    // The simulated quantile keeps the level within the accuracy; the
    // confidence limits enclose each estimated alpha.
    EXPECT_NEAR(t->rows[0][2].number, 0.05, 0.005);
    // Columns 3 and 4 exist only when alpha is estimated, so c.exact must be tested before they
    // are read. Rows whose alpha is missing have no limits to compare.
    for (const auto& row : t->rows)
      if (!c.exact && !row[2].missing()) {
        EXPECT_LE(row[3].number, row[2].number);
        EXPECT_GE(row[4].number, row[2].number);
      }
  }
}

TEST_F(McReports, SimulatedQuantilesOfTheClassicalMethods) {
  // The quantiles of the classical methods in "SimResults" are the critical
  // values of the reference, and the simulated alpha of the exact Tukey
  // quantile is 0.05 within the sampling error of 20000 samples.
  Options s;
  s.family = "F0";
  s.method = -5;
  s.details = 1;
  Run(s);
  const OutputTable* t = doc().findTable("SimResults");
  ASSERT_NE(t, nullptr);
  // Stays empty if no row matches; Num then gives NAN and the comparisons below fail rather than
  // pass unnoticed.
  mcref::Row ref;
  for (const mcref::Row& row : mcref::ReadCsv("mc_singlestep.csv"))
    if (row.at("family") == "F0" && row.at("comparisons") == "pairs") ref = row;
  const struct {
    const char* method;
    const char* column;
  } rows[] = {{"Tukey", "crit_tukey"}, {"Bonferroni", "crit_bonferroni"}, {"Sidak", "crit_sidak"},
              {"GT-2", "crit_smm"},   {"Scheffe", "crit_scheffe"}};
  const auto methods = Column(*t, "Method");
  for (const auto& m : rows) {
    SCOPED_TRACE(m.method);
    size_t i = 0;
    while (i < methods.size() && methods[i] != m.method) i++;
    // Guards the index: a method missing from the table leaves i at the end of the list.
    ASSERT_LT(i, methods.size());
    // The tolerance is relative, one part in 10,000 of the reference value: for a quantile of 2.5
    // it is 0.00025.
    EXPECT_NEAR(t->rows[i][1].number, mcref::Num(ref, m.column), 1e-4 * mcref::Num(ref, m.column));
  }
  // Row 1 is Tukey, after the simulated row. The margin is four standard errors plus one sample:
  // sqrt(0.0475 / 20000) is about 0.00154, so about 0.0062 in all.
  EXPECT_NEAR(t->rows[1][2].number, 0.05, 4 * std::sqrt(0.05 * 0.95 / 20000) + 1.0 / 20000);
}

TEST_F(McReports, LogSummaryWithoutOutputObject) {
  Options s;
  s.family = "F0";
  s.method = -5;
  s.details = 1;
  s.logDetails = 1;
  s.output = false;
  const McRequest r = Run(s);
  // The label is a fixed field of 12 characters padded with blanks, so the length is given and no
  // terminator is relied on.
  EXPECT_EQ(std::string(r.methodLabel, 12), "Tukey       ");
  EXPECT_EQ(doc().findTable("SimResults"), nullptr);
  std::vector<std::string> lines;
  for (const auto& e : qortest::logEntries()) lines.push_back(e.text);
  // Looks for the text anywhere in a line. Blanks inside the expected texts count, so these checks
  // also pin the column alignment of the summary.
  auto has = [&](const std::string& text) {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("Test=MCA, Simulated p =   0.95 +-  0.005 (  99 %)"));
  EXPECT_TRUE(has("Means are uncorrelated and balanced."));
  EXPECT_TRUE(has("                            Exact"));
  EXPECT_TRUE(has("                    Q         P"));
  EXPECT_TRUE(has("   Tukey        "));
  EXPECT_TRUE(has("   Bonferroni   "));
  // The equivalent sample size belongs to control variates, which this request leaves off.
  EXPECT_FALSE(has("Equivalent unCV"));
}

// A context that only answers with a given simulation summary.
struct FakeSim {
  // The context handed to DoSimDetails and SubsetReport. Its ops table has to be connected to ops
  // by the test before use.
  McContext base{};
  McContextOps ops{};
  McParmBlock block{};
  McSimResult result{};
  std::vector<McSimMethod> methods;
  int32_t count = 0, exact = 1, corrClass = 7;  // no class line
  double sampleSize = 1000;
};
// FakeGet is a plain function and captures nothing, so it finds the data through this pointer. It
// must be set before the first callback.
FakeSim* gFake = nullptr;
// Answers each attribute from gFake and ignores the context and the size argument. The block and
// the result are returned as 8-byte addresses of the fake's own storage, the others as copied
// values, so a change made between calls is seen by the next one. Other ids get MC_NO_ATTRIBUTE.
uint32_t FakeGet(McContext*, int32_t id, void* dst, int64_t) {
  FakeSim& f = *gFake;
  const void* p = nullptr;
  switch (id) {
    case MCA_BLOCK: p = &f.block; std::memcpy(dst, &p, 8); return 0;
    case MCA_SIM_RESULT: p = &f.result; std::memcpy(dst, &p, 8); return 0;
    case MCA_CONTROL_VARIATES: std::memcpy(dst, &f.block.controlVariates, 4); return 0;
    case MCA_EPS: std::memcpy(dst, &f.block.eps, 8); return 0;
    case MCA_ACCURACY: std::memcpy(dst, &f.block.accuracy, 8); return 0;
    case MCA_SIDEDNESS: std::memcpy(dst, &f.block.sidedness, 1); return 0;
    case MCA_FAMILY: std::memcpy(dst, &f.block.family, 4); return 0;
    case MCA_COMPARISON_COUNT: std::memcpy(dst, &f.count, 4); return 0;
    case MCA_EXACT: std::memcpy(dst, &f.exact, 4); return 0;
    case MCA_SAMPLE_SIZE: std::memcpy(dst, &f.sampleSize, 8); return 0;
    case MCA_CORRELATION_CLASS: std::memcpy(dst, &f.corrClass, 4); return 0;
    default: return MC_NO_ATTRIBUTE;
  }
}

TEST_F(McReports, ControlVariateSummaryAndSkippedReports) {
  McRequest r;
  std::memset(&r, 0, sizeof r);
  r.logDetails = 1;
  r.alpha = 0.05;
  FakeSim f;
  gFake = &f;
  f.ops.getAttribute = FakeGet;
  f.base.ops = &f.ops;
  // The report reaches the request through the block: alpha and logDetails are read from r, and
  // the method label checked at the end is written there.
  f.block.request = &r;
  f.block.controlVariates = 1;
  f.block.eps = 0.01;
  f.block.accuracy = 0.005;
  f.block.family = -5;
  f.block.sidedness = 'B';
  f.methods.assign(7, McSimMethod{});
  // Taken after assign, because resizing the vector later would leave this pointer dangling.
  f.result.methods = f.methods.data();
  // x = alpha (1 - alpha) / v - 2 = 0.0475 / 1e-5 - 2 = 4748.
  const struct {
    double variance;
    bool line;
  } cases[] = {{1e-5, true}, {0.0, false}, {qorMissing(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variance);
    f.result.variance = c.variance;
    // Each case starts with an empty log, so the equivalent-size line of the first case cannot
    // count for the two that expect none.
    qortest::clearLog();
    ASSERT_EQ(qortest::runInStep([&] { DoSimDetails(&f.base, nullptr); }), 0);
    bool cvLine = false, equivalent = false;
    for (const auto& e : qortest::logEntries()) {
      cvLine |= e.text.find("Test=AOM, CV simulated p =") != std::string::npos;
      // The factor is the equivalent size over the actual one: 4748 / 1000 = 4.748. With a
      // variance of zero or missing no such size can be formed, and the line has to be left out.
      if (e.text.find("Equivalent unCV sample size = 4748 =    4.748 * 1000") != std::string::npos) equivalent = true;
      // The class is set to 7, which has no text, so the line on the correlation of the means must
      // not appear.
      EXPECT_EQ(e.text.find("Means are"), std::string::npos);
    }
    EXPECT_TRUE(cvLine);
    EXPECT_EQ(equivalent, c.line);
  }
  EXPECT_EQ(std::string(r.methodLabel, 12), "Nelson      ");
  // The subsets callback declines when the request asks for no report.
  EXPECT_EQ(SubsetReport(&f.base), 1);
  // f ends with this test, so the global must not keep its address.
  gFake = nullptr;
}

// Step-down with simulated p-values reports to its own table, "SubsetSim", rather than "Subsets".
// The 15 comparison columns are all pairs of six means, 6 * 5 / 2.
TEST_F(McReports, SimulatedStepDownSubsets) {
  Options s;
  s.family = "F1";
  s.method = -5;
  s.stepdown = 1;
  s.report = 1;
  Run(s);
  const OutputTable* t = doc().findTable("SubsetSim");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->templatePath, "Anvo.Ktl.SubsetSim");
  EXPECT_EQ(Names(*t), Cat(Cat({"Subset", "Step"}, Cmp("Cmp", 15)),
                           {"tObs", "Simple", "AvgCV", "AvgCV2", "pBon", "AdjP", "SEAdjP"}));
  // An empty table would let the loop below pass without checking a row.
  ASSERT_FALSE(t->rows.empty());
  for (size_t j = 0; j < t->rows.size(); j++) {
    EXPECT_EQ(t->rows[j][0].integer, (int64_t)j + 1);
    // Looked up by name because its position moves with the number of comparisons: with 15 of them
    // AdjP is column 22.
    const double adj = t->rows[j][(size_t)t->columnIndex("AdjP")].number;
    EXPECT_GE(adj, 0.0);
    EXPECT_LE(adj, 1.0);
  }
}

}  // namespace
