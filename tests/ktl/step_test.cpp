// Ktl and ANOVA steps run in this process over small data sets: the messages
// and return codes of refused statements, the statements the ANOVA grammar
// does not take, the stages not built yet, and the FREQ, WEIGHT, ORDER,
// NOPRINT, MANOVA and REF options checked against a second computation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "driver/ktl_driver.h"
#include "ktl_program.h"
#include "output/document.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor_test.h"

namespace {

using ktltest::value;
using qor::host::OutputTable;

std::string dataFile(const std::string& name, const std::string& csv) {
  const std::string path = ::testing::TempDir() + "/ktl_step_" + std::to_string(getpid()) + "_" + name + ".csv";
  std::ofstream(path) << csv;
  return path;
}

// y, two CLASS variables (g with levels 3 1 2 in data order, h), a covariate,
// a frequency, a weight and a second response with two missing values.
const char kSmall[] =
    "y,g,h,x,f,w,z\n"
    "4.1,3,a,1.0,1,1.0,2\n"
    "5.3,1,b,2.0,2,0.5,3\n"
    "6.2,2,a,3.5,1,2.0,\n"
    "3.9,3,b,4.0,3,1.0,5\n"
    "7.4,1,a,5.0,1,1.5,4\n"
    "6.6,2,b,6.5,2,1.0,\n"
    "5.1,3,a,7.0,1,0.5,6\n"
    "8.0,1,b,8.0,1,1.0,7\n"
    "6.9,2,a,9.5,2,2.0,8\n"
    "5.5,3,b,10.0,1,1.0,9\n";

int64_t run(const std::string& proc, const std::string& options, const std::string& statements,
            const std::string& csv = kSmall) {
  static std::map<std::string, std::string> files;
  auto it = files.find(csv);
  if (it == files.end()) it = files.emplace(csv, dataFile(std::to_string(files.size()), csv)).first;
  static std::FILE* listing = std::fopen("/dev/null", "w");
  qortest::session().setListingStream(listing);
  qortest::clearLog();
  qor::host::currentDocument().clear();
  return qortest::session().runStep(
      proc,
      [] {
        xinit(nullptr);
        ktl();
      }, proc + " DATA='" + it->second + "' " + options + "; " + statements, 1);
}

int count(int catalog, int number) { return ktltest::loggedCount(catalog, number); }
std::string logText() { return ktltest::loggedText(); }

const OutputTable* table(const char* name, int nth = 0) { return qor::host::currentDocument().findTable(name, nth); }

int tableCount(const char* name);

TEST(KtlStep, RefusedStatementsEndTheStepWithTheirMessage) {
  struct Case {
    const char* proc;
    const char* statements;
    int catalog, number;
    int64_t rc, second;  // the return code and the second code of the step's end
  } cases[] = {
      {"KTL", "class g; freq f; freq w; model y = g / ss1; run;", 172, 9, 2000, 202},
      {"KTL", "class g; weight w; weight f; model y = g / ss1; run;", 172, 10, 2000, 203},
      {"ANOVA", "class g; model y = g x; run;", 172, 114, 2000, 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    EXPECT_EQ(run(c.proc, "", c.statements), c.rc) << logText();
    EXPECT_EQ(qortest::session().lastSecondCode(), c.second);
    EXPECT_EQ(count(c.catalog, c.number), 1) << logText();
    EXPECT_EQ(table("OverallANOVA"), nullptr);
  }
}

// ALPHA= belongs to the Ktl procedure statement; the ANOVA one refuses it.
TEST(KtlStep, AlphaIsAKtlProcedureOption) {
  EXPECT_EQ(run("KTL", "alpha=0.1", "class g; model y = g / ss1; run;"), 0) << logText();
  EXPECT_NE(table("OverallANOVA"), nullptr);
  EXPECT_GE(run("ANOVA", "alpha=0.1", "class g; model y = g; run;"), 1012) << logText();
  EXPECT_EQ(table("OverallANOVA"), nullptr);
}

// A Ktl step over kSmall (options on the procedure statement) with the host's
// services changed by patch for its duration.
const QorServiceTable* gHostServices = nullptr;
int64_t runPatched(const std::string& options, const std::string& statements, void (*patch)(QorServiceTable*)) {
  static const std::string data = dataFile("patched", kSmall);
  static std::FILE* listing = std::fopen("/dev/null", "w");
  qortest::session().setListingStream(listing);
  qortest::clearLog();
  qor::host::currentDocument().clear();
  Gcb* gcb = nullptr;
  QorServiceTable patched;
  const int64_t rc = qortest::session().runStep(
      "KTL",
      [&] {
        gcb = qorGcb();
        gHostServices = gcb->services;
        patched = *gHostServices;
        patch(&patched);
        gcb->services = &patched;
        xinit(nullptr);
        ktl();
      },
      "KTL DATA='" + data + "' " + options + "; " + statements, 1);
  if (gcb) gcb->services = gHostServices;
  return rc;
}

// The step ended by the host while a pass reads its observations (as a user
// interrupt would): the end-of-task handler releases the pass, the pools and
// the tables wherever the pass stood. The sanitizer build checks that nothing
// leaks and nothing released is touched.
int gReadsBeforeTheEnd = 0;
QorDataReader* endingXoreadr(QorDataSet* ds) {
  if (--gReadsBeforeTheEnd == 0) gHostServices->xexit(1012, 0);
  return gHostServices->xoreadr(ds);
}

TEST(KtlStep, TheStepEndedInTheMiddleOfAPassReleasesEverything) {
  for (int reads : {2, 5, 9, 14, 23, 31}) {
    SCOPED_TRACE(reads);
    gReadsBeforeTheEnd = reads;
    const int64_t rc = runPatched("", "class g h; freq f; model y z = g h x / ss1 ss2; run;",
                                  [](QorServiceTable* t) { t->xoreadr = endingXoreadr; });
    EXPECT_EQ(gReadsBeforeTheEnd, 0);  // the end came while observations were read
    EXPECT_EQ(rc, 1012) << logText();
  }
  // The next step runs as if nothing had happened.
  EXPECT_EQ(run("KTL", "", "class g h; freq f; model y z = g h x / ss1 ss2; run;"), 0) << logText();
  EXPECT_EQ(tableCount("OverallANOVA"), 2);
}

// A data set the host says cannot be read ends the step with a message that
// names it, before any table.
int32_t unreadableXoinfo(QorDataSet* ds, int32_t item, void* out) {
  if (item == QOR_INFO_READABLE) {
    const int32_t no = 0;
    std::memcpy(out, &no, sizeof no);
    return 0;
  }
  return gHostServices->xoinfo(ds, item, out);
}

TEST(KtlStep, AnUnreadableDataSetIsNamedAndEndsTheStep) {
  const int64_t rc =
      runPatched("", "class g; model y = g / ss1; run;", [](QorServiceTable* t) { t->xoinfo = unreadableXoinfo; });
  EXPECT_EQ(rc, 1020) << logText();
  EXPECT_EQ(qortest::session().lastSecondCode(), 206);
  EXPECT_EQ(count(172, 13), 1) << logText();
  EXPECT_NE(logText().find("PATCHED"), std::string::npos) << logText();
  EXPECT_TRUE(qor::host::currentDocument().tables.empty());
}

// An OUTSTAT= data set that cannot be opened: noted, and the tables print.
int32_t failingXoopen(QorDataSet**, const QorOutputRequest*) { return 1; }

TEST(KtlStep, AnOutstatDataSetThatCannotBeOpenedIsNoted) {
  const int64_t rc = runPatched("outstat=st", "class g; model y = g / ss1; run;",
                                [](QorServiceTable* t) { t->xoopen = failingXoopen; });
  EXPECT_EQ(rc, 0) << logText();
  EXPECT_EQ(count(172, 99), 1) << logText();
  EXPECT_NE(table("ModelANOVA"), nullptr);
}

TEST(KtlStep, TheAnovaGrammarRefusesTheStatementsOfLeastSquares) {
  const char* refused[] = {"contrast 'c' g 1 -1 0;", "estimate 'e' g 1 -1 0;", "lsmeans g;", "output out=o p=p;",
                           "random g;",              "id h;",                  "weight w;",  "store s;",
                           "code file='x';"};
  for (const char* statement : refused) {
    SCOPED_TRACE(statement);
    const int64_t rc = run("ANOVA", "", std::string("class g; model y = g; ") + statement + " run;");
    EXPECT_GE(rc, 1012) << logText();
  }
  // The same statements parse in a Ktl step (reaching stages not built yet).
  EXPECT_LE(run("KTL", "", "class g; id h; model y = g / ss1; run;"), 4) << logText();
}

TEST(KtlStep, AStageNotBuiltIsReportedOnceAndTheTablesBeforeItStand) {
  struct Case {
    const char* statements;
    int64_t rc;
    bool typeOne;
  } cases[] = {
      {"class g; model y = g / ss1 ss2; run;", 0, true},
      {"class g; model y = g; run;", 0, true},  // Types I and III, the default kinds
      {"class g; model y = g / ss1 solution; lsmeans g; means g; run;", 0, true},
      {"model y = x / ss1; run;", 0, true},  // no CLASS variable: the estimates follow the tables
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    EXPECT_EQ(run("KTL", "", c.statements), c.rc) << logText();
    EXPECT_EQ(count(1, 200), c.rc == 0 ? 0 : 1) << logText();
    EXPECT_NE(table("OverallANOVA"), nullptr);
    const OutputTable* t = table("ModelANOVA");
    ASSERT_EQ(t != nullptr, c.typeOne);
    EXPECT_EQ(value(t, 0, "HypothesisType"), 1);
  }
}

// A STORE or CODE statement loads the post-fit service and the analysis goes on.
TEST(KtlStep, PostFitStatementsLoadTheService) {
  EXPECT_EQ(run("KTL", "", "class g; model y = g / ss1; store work.s; run;"), 0) << logText();
  EXPECT_EQ(logText().find("Failed to load qoroskbr bridge."), std::string::npos) << logText();
  EXPECT_EQ(count(505, 991), 0) << logText();
  EXPECT_NE(table("ModelANOVA"), nullptr);
  // The fit runs and its tables print whatever the post-fit statements do.
  run("KTL", "", "class g; model y = g / ss1; code file='k.txt'; run;");
  EXPECT_EQ(logText().find("Failed to load qoroskbr bridge."), std::string::npos) << logText();
  EXPECT_EQ(count(1, 201), 0) << logText();
  EXPECT_NE(table("ModelANOVA"), nullptr);
}

// The overall error and model sums of squares of a one-way fit of y on g with
// observation i counted rep(i) times and weighted wt(i), computed directly.
struct OneWay {
  double sse = 0, ssm = 0, n = 0;
};
OneWay oneWay(const std::vector<double>& y, const std::vector<int>& g, const std::vector<double>& rep,
              const std::vector<double>& wt) {
  std::map<int, std::pair<double, double>> cell;  // weight, weighted sum
  double W = 0, S = 0;
  OneWay r;
  for (size_t i = 0; i < y.size(); i++) {
    const double w = rep[i] * wt[i];
    if (w <= 0) continue;
    cell[g[i]].first += w;
    cell[g[i]].second += w * y[i];
    W += w;
    S += w * y[i];
    r.n += rep[i];
  }
  for (size_t i = 0; i < y.size(); i++) {
    const double w = rep[i] * wt[i];
    if (w <= 0) continue;
    const double mean = cell[g[i]].second / cell[g[i]].first;
    r.sse += w * (y[i] - mean) * (y[i] - mean);
    r.ssm += w * (mean - S / W) * (mean - S / W);
  }
  return r;
}

TEST(KtlStep, FrequenciesAreTruncatedAndWeightsOutOfRangeLeaveTheFit) {
  // Frequencies 2.7 (counts 2), 0, -1, missing and 1e10 (out of range) and
  // weights 0, -2 and missing.
  const char csv[] =
      "y,g,f,w\n"
      "4.1,1,2.7,1\n5.3,1,1,0\n6.2,2,0,1\n3.9,2,1,2\n7.4,3,-1,1\n6.6,3,1,1\n5.1,1,,1\n"
      "8.0,2,1,-2\n6.9,3,1e10,1\n5.5,1,3,0.5\n4.8,2,1,\n7.7,3,2,1\n";
  const std::vector<double> y = {4.1, 5.3, 6.2, 3.9, 7.4, 6.6, 5.1, 8.0, 6.9, 5.5, 4.8, 7.7};
  const std::vector<int> g = {1, 1, 2, 2, 3, 3, 1, 2, 3, 1, 2, 3};
  const std::vector<double> rep = {2, 1, 0, 1, 0, 1, 0, 1, 0, 3, 1, 2};
  const std::vector<double> wt = {1, 0, 1, 2, 1, 1, 1, -2, 1, 0.5, 0, 1};
  struct Case {
    const char* statements;
    bool freq, weight;
  } cases[] = {
      {"class g; freq f; model y = g / ss1 ss2; run;", true, false},
      {"class g; weight w; model y = g / ss1 ss2; run;", false, true},
      {"class g; freq f; weight w; model y = g / ss1 ss2; run;", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    std::vector<double> r = c.freq ? rep : std::vector<double>(y.size(), 1.0);
    std::vector<double> w = c.weight ? wt : std::vector<double>(y.size(), 1.0);
    if (!c.freq) r[6] = 1, r[2] = 1, r[4] = 1, r[8] = 1, r[0] = 1, r[9] = 1, r[11] = 1;
    OneWay want = oneWay(y, g, r, w);
    EXPECT_EQ(run("KTL", "", c.statements, csv), 0) << logText();
    const OutputTable* overall = table("OverallANOVA");
    ASSERT_NE(overall, nullptr);
    EXPECT_TRUE(ktltest::near(value(overall, 1, "SS"), want.sse)) << value(overall, 1, "SS") << " " << want.sse;
    EXPECT_TRUE(ktltest::near(value(overall, 0, "SS"), want.ssm)) << value(overall, 0, "SS") << " " << want.ssm;
    EXPECT_EQ(value(overall, 2, "DF"), want.n - 1);
    const OutputTable* nobs = table("NObs");
    EXPECT_EQ(value(nobs, 0, "N"), 12);
    if (c.freq) { EXPECT_EQ(value(nobs, 3, "N"), want.n); }
  }
}

TEST(KtlStep, OrderOptionSetsTheLevelOrder) {
  struct Case {
    const char* option;
    const char* values;
  } cases[] = {{"", "1 2 3"}, {"order=data", "3 1 2"}, {"order=internal", "1 2 3"}, {"order=freq", "3 1 2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    EXPECT_EQ(run("KTL", c.option, "class g; model y = g / ss1; run;"), 0) << logText();
    EXPECT_EQ(ktltest::text(table("ClassLevels"), 0, "Values"), c.values);
  }
}

TEST(KtlStep, NoprintKeepsTheTablesOutButFitsAll) {
  EXPECT_EQ(run("KTL", "noprint", "class g; model y = g / ss1 xpx; run;"), 0) << logText();
  EXPECT_TRUE(qor::host::currentDocument().tables.empty());
}

TEST(KtlStep, MissingResponsesFormPatternsUnlessManova) {
  EXPECT_EQ(run("KTL", "", "class g; model y z = g / ss1; run;"), 0) << logText();
  EXPECT_EQ(value(table("NObs", 0), 1, "N"), 10);
  EXPECT_EQ(value(table("NObs", 1), 1, "N"), 8);
  ASSERT_NE(table("DependentInfo"), nullptr);
  EXPECT_EQ(table("OverallANOVA", 1)->groupPath.front(), "MissPattern2");

  EXPECT_EQ(run("KTL", "manova", "class g; model y z = g / ss1; run;"), 0) << logText();
  EXPECT_EQ(value(table("NObs", 0), 1, "N"), 8);
  EXPECT_EQ(table("NObs", 1), nullptr);
  EXPECT_EQ(table("DependentInfo"), nullptr);
  EXPECT_EQ(value(table("OverallANOVA", 0), 2, "DF"), 7);
  EXPECT_EQ(value(table("OverallANOVA", 1), 2, "DF"), 7);
}

TEST(KtlStep, OneLevelClassVariableIsNoted) {
  const char csv[] = "y,g,k\n1,1,5\n2,2,5\n4,1,5\n3,2,5\n";
  EXPECT_EQ(run("KTL", "", "class g k; model y = g k / ss1; run;", csv), 0) << logText();
  EXPECT_EQ(count(172, 398), 1) << logText();
}

TEST(KtlStep, PerformanceDetailsPrintTheSettings) {
  EXPECT_EQ(run("KTL", "", "class g; model y = g / ss1; performance details nothreads; run;"), 0) << logText();
  EXPECT_NE(table("PerfSettings"), nullptr);
  EXPECT_NE(table("ScalableTiming"), nullptr);
}

}  // namespace

namespace {

int tableCount(const char* name) {
  int n = 0;
  for (const auto& t : qor::host::currentDocument().tables) n += t.name == name;
  return n;
}

TEST(KtlRunGroups, ALaterRunGroupRunsOnlyItsOwnStatements) {
  EXPECT_EQ(run("KTL", "", "class g; model y = g / ss1; run; quit;"), 0) << logText();
  EXPECT_EQ(tableCount("ModelANOVA"), 1);
  // The second run group holds only LSMEANS: the fit is not made again.
  EXPECT_EQ(run("KTL", "", "class g; model y = g / ss1; run; lsmeans g; run; quit;"), 0) << logText();
  EXPECT_EQ(tableCount("ModelANOVA"), 1);
  EXPECT_EQ(tableCount("LSMeans"), 1);
}

// A CONTRAST in a second run group is tested against the first run group's
// fit, which is not made again; QUIT ends the step with 0.
TEST(KtlRunGroups, AContrastOfALaterRunGroupUsesTheFirstFit) {
  EXPECT_EQ(run("KTL", "", "class g; model y = g / ss1; run; contrast 'one' g 1 -1 0; run; quit;"), 0) << logText();
  EXPECT_EQ(tableCount("ModelANOVA"), 1);
  EXPECT_EQ(tableCount("OverallANOVA"), 1);
  const OutputTable* c = table("Contrasts");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(value(c, 0, "DF"), 1);
  // The same contrast in the first run group gives the same row.
  const double ss = value(c, 0, "SS");
  EXPECT_EQ(run("KTL", "", "class g; model y = g / ss1; contrast 'one' g 1 -1 0; run; quit;"), 0) << logText();
  EXPECT_TRUE(ktltest::near(value(table("Contrasts"), 0, "SS"), ss, 1e-12));
}

// BY groups, or several missing-value patterns found by the first fit, make
// the first RUN process the whole step, which then ends.
TEST(KtlRunGroups, ByGroupsAndPatternsRunAsAWholeStep) {
  const char sorted[] = "y,g,h\n1,1,a\n2,2,a\n4,1,a\n3,2,a\n5,1,b\n7,2,b\n6,1,b\n9,2,b\n";
  EXPECT_EQ(run("KTL", "", "by h; class g; model y = g / ss1; run; lsmeans g; run; quit;", sorted), 0) << logText();
  EXPECT_EQ(count(172, 1), 1) << logText();
  EXPECT_EQ(count(1, 200), 0) << logText();
  EXPECT_EQ(tableCount("ModelANOVA"), 2);  // one per BY group
  EXPECT_EQ(run("KTL", "", "class g; model y z = g / ss1; run; lsmeans g; run; quit;"), 0) << logText();
  EXPECT_EQ(count(1, 200), 0) << logText();
  EXPECT_EQ(tableCount("OverallANOVA"), 2);
}

TEST(KtlRunGroups, NoUsableObservationEndsWithAnError) {
  const char csv[] = "y,g\n,1\n,2\n,1\n";
  EXPECT_EQ(run("KTL", "", "class g; model y = g / ss1; run; quit;", csv), 1012) << logText();
  EXPECT_EQ(table("OverallANOVA"), nullptr);
}

}  // namespace

namespace {

TEST(KtlOptions, MessagesOfTheProcedureAndClassOptions) {
  struct Case {
    const char* options;
    const char* statements;
    int catalog, number;
    int64_t rc;
  } cases[] = {
      // A statement that needs MODEL before it.
      {"", "class g; means g; model y = g; run;", 172, 39, 2000},
      // REF= naming no level: no analysis of the group.
      {"", "class g(ref='9'); model y = g / ss1; run;", 172, 394, 1012},
      // PLOTS with NOPRINT, and NONE beside a request: warnings, code 4.
      {"noprint plots=all", "class g; model y = g / ss1; run;", 210, 1102, 4},
      {"plots=(none meanplot)", "class g; model y = g / ss1; run;", 210, 1100, 4},
      // NOINT without effects is dropped.
      {"", "model y = / noint ss1; run;", 172, 404, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + c.statements);
    EXPECT_EQ(run("KTL", c.options, c.statements), c.rc) << logText();
    EXPECT_EQ(count(c.catalog, c.number), 1) << logText();
  }
}

TEST(KtlOptions, ClassOptionsShapeTheLevels) {
  const char csv[] = "y,g,h\n1,2,ab1\n2,3,ab2\n4,1,cd\n3,2,ab1\n5,3,cd\n6,1,ab2\n";
  struct Case {
    const char* statements;
    const char* gValues;
    const char* hValues;
    int64_t rc;  // truncated values are a warning
  } cases[] = {
      {"class g h; model y = g h / ss1; run;", "1 2 3", "ab1 ab2 cd", 0},
      {"class h / truncate=2; model y = h / ss1; run;", "ab cd", nullptr, 4},
      {"class g(ref=first) h(ref='ab2'); model y = g h / ss1; run;", "2 3 1", "ab1 cd ab2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    EXPECT_EQ(run("KTL", "", c.statements, csv), c.rc) << logText();
    EXPECT_EQ(ktltest::text(table("ClassLevels"), 0, "Values"), c.gValues);
    if (c.hValues) { EXPECT_EQ(ktltest::text(table("ClassLevels"), 1, "Values"), c.hValues); }
  }
}

TEST(KtlOptions, PerformanceSettingsReachTheTable) {
  struct Case {
    const char* performance;
    const char* label;
    const char* value;
  } cases[] = {
      {"nothreads", "Threading", "Off"},
      {"cpucount=3", "Number of Threads Used", "3"},
      {"cpucount=4 threadaccum=no", "Threaded Accumulation", "Off"},
      {"cpucount=4 threadaccum=yes", "Threaded Accumulation", "On"},
      {"cpucount=4 nrecmax=500", "Observations per Buffer", "500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.performance);
    EXPECT_EQ(run("KTL", "", std::string("class g; model y = g / ss1; performance details ") + c.performance + "; run;"),
              0)
        << logText();
    const OutputTable* t = table("PerfSettings");
    ASSERT_NE(t, nullptr);
    std::string got = "<no row>";
    for (size_t r = 0; r < t->rows.size(); r++)
      if (ktltest::text(t, r, "Label1") == c.label) got = ktltest::text(t, r, "cValue1");
    EXPECT_EQ(got, c.value);
  }
}

// DEBUG is a hidden keyword: accepted, and it traces the stages.
TEST(KtlOptions, HiddenDebugKeywordTracesTheStages) {
  EXPECT_EQ(run("KTL", "debug", "class g; model y = g / ss1 ss2; run;"), 0) << logText();
  EXPECT_NE(logText().find("return from ktlxpx"), std::string::npos) << logText();
}

}  // namespace

namespace {

// A CLASS level whose observations all miss the second dependent is absent
// from the second pattern's pass: that fit equals the fit of its own rows.
TEST(KtlPatterns, ALevelAbsentFromALaterPatternLeavesItsFitAlone) {
  const char both[] = "y,z,g\n1,2,1\n2,4,2\n4,3,1\n3,7,2\n5,,3\n7,,3\n6,5,1\n9,8,2\n8,,3\n";
  const char own[] = "z,g\n2,1\n4,2\n3,1\n7,2\n5,1\n8,2\n";
  EXPECT_EQ(run("KTL", "", "class g; model y z = g / ss1; run;", both), 0) << logText();
  const OutputTable* overall = table("OverallANOVA", 1);
  const OutputTable* typeOne = table("ModelANOVA", 1);
  ASSERT_NE(overall, nullptr);
  ASSERT_NE(typeOne, nullptr);
  const double got[] = {value(overall, 0, "DF"), value(overall, 0, "SS"), value(overall, 1, "SS"),
                        value(typeOne, 0, "DF"), value(typeOne, 0, "SS")};
  EXPECT_EQ(run("KTL", "", "class g; model z = g / ss1; run;", own), 0) << logText();
  const double want[] = {value(table("OverallANOVA"), 0, "DF"), value(table("OverallANOVA"), 0, "SS"),
                         value(table("OverallANOVA"), 1, "SS"), value(table("ModelANOVA"), 0, "DF"),
                         value(table("ModelANOVA"), 0, "SS")};
  for (int k = 0; k < 5; k++) EXPECT_TRUE(ktltest::near(got[k], want[k], 1e-12)) << k << ": " << got[k];
  EXPECT_EQ(want[0], 1);  // two levels in the second pattern
}

// A dependent without any usable value forms pass 0, listed first; the others
// are fitted.
TEST(KtlPatterns, ADependentMissingEverywhereComesFirstAndIsNotFitted) {
  const char csv[] = "y,e,g\n1,,1\n2,,2\n4,,1\n3,,2\n5,,1\n";
  EXPECT_EQ(run("KTL", "", "class g; model y e = g / ss1; run;", csv), 0) << logText();
  const OutputTable* info = table("DependentInfo");
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->rows.size(), 2u);
  EXPECT_EQ(ktltest::number(info->rows[0][0]), 0);
  EXPECT_NE(ktltest::text(info, 0, info->columns.back().name.c_str()).find("e"), std::string::npos);
  EXPECT_EQ(value(table("NObs", 0), 1, "N"), 0);
  EXPECT_EQ(value(table("NObs", 1), 1, "N"), 5);
  EXPECT_EQ(tableCount("OverallANOVA"), 1);
}

}  // namespace

namespace {

TEST(KtlModelOptions, TypesRequestedAndTheSingularityTolerance) {
  std::string csv = "y,x1,x2\n";
  for (int i = 0; i < 12; i++) {
    const double x1 = 1 + i % 5 + 0.1 * i;
    csv += std::to_string(2 + 0.3 * i + (i % 3)) + "," + std::to_string(x1) + "," +
           std::to_string(x1 + (i % 2 ? 1e-6 : -1e-6)) + "\n";
  }
  struct Case {
    const char* statements;
    double modelDf;
    int types;  // tables of Type I, Type II
  } cases[] = {
      {"model y = x1 x2 / ss1; run;", 1, 1},                     // x2 is x1 to within 1e-6: aliased
      {"model y = x1 x2 / ss1 ss2 singular=1e-16; run;", 2, 2},  // a smaller tolerance keeps it
      {"model y = x1 x2 / ss2 singular=1e-16; run;", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    run("KTL", "", c.statements, csv);
    EXPECT_EQ(value(table("OverallANOVA"), 0, "DF"), c.modelDf) << logText();
    EXPECT_EQ(tableCount("ModelANOVA"), c.types);
  }
  run("KTL", "", "model y = x1 x2 / ss2 singular=1e-16; run;", csv);
  EXPECT_EQ(value(table("ModelANOVA"), 0, "HypothesisType"), 2);
}

// A column that is an exact combination of the ones before it (x2 = 3 x1 + 1)
// is aliased: the covariate after it is fitted as if x2 were not in the model.
TEST(KtlModelOptions, AnAliasedColumnLeavesNothingForTheColumnsAfterIt) {
  std::string csv = "y,x1,x2,x3\n";
  for (int i = 0; i < 14; i++) {
    const double x1 = 0.5 * i + (i % 4), x3 = std::sin(1.7 * i) * 4;
    csv += std::to_string(2 + 0.7 * x1 - 0.4 * x3 + std::cos(3.1 * i)) + "," + std::to_string(x1) + "," +
           std::to_string(3 * x1 + 1) + "," + std::to_string(x3) + "\n";
  }
  struct Rows {
    double errorSS, x3TypeOne, x3TypeTwo;
  };
  auto fit = [&](const char* model) {
    EXPECT_EQ(run("KTL", "", std::string("model y = ") + model + " / ss1 ss2; run;", csv), 0) << logText();
    Rows r = {value(table("OverallANOVA"), 1, "SS"), 0, 0};
    const OutputTable* one = table("ModelANOVA", 0);
    const OutputTable* two = table("ModelANOVA", 1);
    r.x3TypeOne = value(one, one->rows.size() - 1, "SS");
    r.x3TypeTwo = value(two, two->rows.size() - 1, "SS");
    return r;
  };
  const Rows without = fit("x1 x3");
  const Rows aliased = fit("x1 x2 x3");
  EXPECT_TRUE(ktltest::near(aliased.errorSS, without.errorSS, 1e-10)) << aliased.errorSS << " " << without.errorSS;
  EXPECT_TRUE(ktltest::near(aliased.x3TypeOne, without.x3TypeOne, 1e-10));
  EXPECT_TRUE(ktltest::near(aliased.x3TypeTwo, without.x3TypeTwo, 1e-10));
  EXPECT_EQ(value(table("ModelANOVA", 0), 1, "DF"), 0);  // x2 has no degree of freedom
}

// Design-column names: the effect and its levels while they fit in 12
// characters, generated names (numbered in column order, wrapping after 999)
// listed in the MatrixRepresentation table otherwise.
TEST(KtlColumnNames, ShortNamesStandAndLongOnesAreGenerated) {
  EXPECT_EQ(run("KTL", "", "class g h; model y = g*h / ss1 xpx; run;"), 0) << logText();
  const OutputTable* xpx = table("XPX");
  ASSERT_NE(xpx, nullptr);
  const char* expected[] = {"Intercept", "g*h 1 a", "g*h 1 b", "g*h 2 a", "g*h 2 b", "g*h 3 a", "g*h 3 b", "y"};
  ASSERT_EQ(xpx->rows.size(), 8u);
  for (size_t r = 0; r < 8; r++) EXPECT_EQ(ktltest::text(xpx, r, "Parameter"), expected[r]) << r;
  EXPECT_EQ(table("MatrixRepresentation"), nullptr);

  // A continuous effect with a long name is generated even though the CLASS one is short.
  std::string csv = "y,g,covariateNamedLong\n";
  for (int i = 0; i < 8; i++) csv += std::to_string(1 + i * i % 5) + "," + std::to_string(i % 2) + "," + std::to_string(i) + "\n";
  EXPECT_EQ(run("KTL", "", "class g; model y = g covariateNamedLong / ss1 tolerance; run;", csv), 0) << logText();
  const OutputTable* tol = table("Tolerances");
  ASSERT_NE(tol, nullptr);
  ASSERT_EQ(tol->rows.size(), 4u);
  EXPECT_EQ(ktltest::text(tol, 1, "Variable"), "g 0");
  EXPECT_EQ(ktltest::text(tol, 3, "Variable"), "Dummy001");
  const OutputTable* rep = table("MatrixRepresentation");
  ASSERT_NE(rep, nullptr);
  const char* rows[][3] = {{"Intercept", "Intercept", ""}, {"g 0", "g 0", "1"}, {"g 1", "g 1", ""},
                           {"covariateNamedLong", "Dummy001", "1"}};
  ASSERT_EQ(rep->rows.size(), 4u);
  for (size_t r = 0; r < 4; r++) {
    EXPECT_EQ(ktltest::text(rep, r, "Effect"), rows[r][0]) << r;
    EXPECT_EQ(ktltest::text(rep, r, "Representation"), rows[r][1]) << r;
    EXPECT_EQ(ktltest::text(rep, r, "Control"), rows[r][2]) << r;
  }
}

// The levels of a nested effect B*C(A) order by A first, then B, then C.
TEST(KtlColumnNames, NestedEffectLevelsOrderByTheNestingVariableFirst) {
  const char csv[] = "y,a,b,c\n1,1,p,x\n2,1,q,y\n3,2,p,y\n4,2,q,x\n5,1,p,y\n6,2,q,y\n7,1,q,x\n8,2,p,x\n9,1,p,x\n";
  EXPECT_EQ(run("KTL", "", "class a b c; model y = b*c(a) / ss1 xpx; run;", csv), 0) << logText();
  const OutputTable* xpx = table("XPX");
  ASSERT_NE(xpx, nullptr);
  const char* expected[] = {"Intercept",    "b*c(a) p x 1", "b*c(a) p y 1", "b*c(a) q x 1", "b*c(a) q y 1",
                            "b*c(a) p x 2", "b*c(a) p y 2", "b*c(a) q x 2", "b*c(a) q y 2", "y"};
  ASSERT_EQ(xpx->rows.size(), 10u);
  for (size_t r = 0; r < 10; r++) EXPECT_EQ(ktltest::text(xpx, r, "Parameter"), expected[r]) << r;
}

// Under ABSORB the intercept is absorbed: NOINT changes nothing (it once
// made the corrected total an "Uncorrected Total" of N degrees of freedom and
// gave the model one degree of freedom more).
TEST(KtlModelOptions, NointWithAbsorbIsTheAbsorbedFit) {
  const char csv[] = "y,h,x\n4.1,a,1.0\n6.2,a,3.5\n7.4,a,5.0\n5.1,a,7.0\n6.9,a,9.5\n"
                     "5.3,b,2.0\n3.9,b,4.0\n6.6,b,6.5\n8.0,b,8.0\n5.5,b,10.0\n";
  std::vector<double> ss;
  for (const char* model : {"absorb h; model y = x / ss1; run;", "absorb h; model y = x / noint ss1; run;"}) {
    SCOPED_TRACE(model);
    EXPECT_EQ(run("KTL", "", model, csv), 0) << logText();
    ASSERT_NE(table("OverallANOVA"), nullptr);
    ss.push_back(value(table("OverallANOVA"), 1, "SS"));
    ss.push_back(value(table("ModelANOVA"), 1, "SS"));  // x after the absorbed h
    const OutputTable* overall = table("OverallANOVA");
    EXPECT_EQ(value(overall, 0, "DF"), 2);  // the absorbed groups' one and x's
    EXPECT_EQ(value(overall, 2, "DF"), 9);
    EXPECT_EQ(ktltest::text(overall, 2, "Source"), "Corrected Total");
    ss.push_back(value(overall, 0, "FValue"));
  }
  for (size_t k = 0; k < 3; k++) EXPECT_TRUE(ktltest::near(ss[k], ss[k + 3], 1e-12)) << k;
}

TEST(KtlColumnNames, GeneratedNumbersWrapAfter999) {
  std::string csv = "y,classNameLong\n";
  for (int i = 0; i < 2002; i++) csv += std::to_string(i % 7 + 0.5 * (i % 3)) + "," + std::to_string(i % 1001) + "\n";
  EXPECT_EQ(run("KTL", "", "class classNameLong; model y = classNameLong / ss1 tolerance; run;", csv), 0)
      << logText();
  const OutputTable* tol = table("Tolerances");
  ASSERT_NE(tol, nullptr);
  ASSERT_EQ(tol->rows.size(), 1002u);
  const struct {
    size_t row;
    const char* name;
  } cases[] = {{0, "Intercept"}, {1, "Dummy001"}, {2, "Dummy002"}, {999, "Dummy999"}, {1000, "Dummy000"},
               {1001, "Dummy001"}};
  for (const auto& c : cases) EXPECT_EQ(ktltest::text(tol, c.row, "Variable"), c.name) << c.row;
  const OutputTable* rep = table("MatrixRepresentation");
  ASSERT_NE(rep, nullptr);
  ASSERT_EQ(rep->rows.size(), 1002u);
  EXPECT_EQ(ktltest::text(rep, 1000, "Effect"), "classNameLong 999");
  EXPECT_EQ(ktltest::text(rep, 1000, "Representation"), "Dummy000");
}

// A Type II pivot within a factor of 100 of its tolerance (either side) names
// the effect in the near-singularity warning; it is swept when it reaches the
// tolerance. The pivots are the residual sums of squares of each covariate on
// the other, against SINGULAR times the covariate's uncorrected sum of squares.
TEST(KtlModelOptions, NearSingularTypeTwoPivotsAreNamed) {
  const double e[10] = {0.01, -0.01, 0, 0.02, -0.02, 0.01, 0, -0.01, 0.015, -0.015};
  double x1[10], x2[10];
  std::string csv = "y,x1,x2\n";
  for (int i = 0; i < 10; i++) {
    x1[i] = i + 1;
    x2[i] = x1[i] + e[i];
    char line[96];
    std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g\n", 3 + 0.5 * i + (i % 3), x1[i], x2[i]);
    csv += line;
  }
  double m1 = 0, m2 = 0, q1 = 0, q2 = 0;
  for (int i = 0; i < 10; i++) m1 += x1[i] / 10, m2 += x2[i] / 10, q1 += x1[i] * x1[i], q2 += x2[i] * x2[i];
  double s11 = 0, s22 = 0, s12 = 0;
  for (int i = 0; i < 10; i++)
    s11 += (x1[i] - m1) * (x1[i] - m1), s22 += (x2[i] - m2) * (x2[i] - m2), s12 += (x1[i] - m1) * (x2[i] - m2);
  const double pivot[2] = {s11 - s12 * s12 / s22, s22 - s12 * s12 / s11}, q[2] = {q1, q2};
  const double ratio2 = pivot[1] / q2;
  for (double factor : {0.1, 10.0, 1e-3, 1e3}) {
    const double singular = ratio2 * factor;
    SCOPED_TRACE(singular);
    // x2 follows x1 in the sequential fit with the same pivot. Below its
    // tolerance its row is cleared there: x2 counts as an exact combination of
    // the intercept and x1, so that both Type II pivots are 0.
    const bool swept2 = pivot[1] >= q[1] * singular;
    const double d[2] = {swept2 ? pivot[0] : 0, swept2 ? pivot[1] : 0};
    std::string names;
    for (int k = 0; k < 2; k++) {
      const double tol = q[k] * singular;
      if ((d[k] >= tol && d[k] < 100 * tol) || (d[k] < tol && 100 * d[k] >= tol)) names += k == 0 ? " x1" : " x2";
    }
    char statements[128];
    std::snprintf(statements, sizeof statements, "model y = x1 x2 / ss2 singular=%.17g; run;", singular);
    run("KTL", "", statements, csv);
    EXPECT_EQ(count(172, 106), names.empty() ? 0 : 1) << logText();
    if (!names.empty()) {
      EXPECT_NE(logText().find("singularity:" + names + "\n"), std::string::npos) << logText();
    }
    const OutputTable* t = table("ModelANOVA");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 2u);
    EXPECT_EQ(value(t, 0, "DF"), d[0] >= q[0] * singular ? 1 : 0);
    EXPECT_EQ(value(t, 1, "DF"), swept2 ? 1 : 0);
  }
}

}  // namespace
