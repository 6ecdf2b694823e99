// The OUTPUT statement's data set through the qor program, read back from its
// CSV file and held against R's lm statistics (toothgrowth, its weighted
// form, and iris_missing with two missing-value patterns fitted in two
// passes); the statement's other forms and messages; and, in this process
// with host services that fail, the end of the step without a data set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "driver/ktl_driver.h"
#include "ktl_program.h"
#include "output/document.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor_test.h"
#include "test_output_dir.h"

namespace ktl_output_test {

namespace {

using Rows = std::vector<std::vector<std::string>>;

const char* const kStats[] = {"p",    "r",       "lclm", "uclm",  "lcl",   "ucl",      "stdp",   "stdr",
                              "stdi", "student", "cookd", "h",    "press", "rstudent", "dffits", "covratio"};

Rows readCsv(const std::string& path) { return ktltest::readCsv(path); }
int column(const Rows& rows, const std::string& name) { return ktltest::csvColumn(rows, name); }
double number(const std::string& s) { return ktltest::csvNumber(s); }

// 1e-8 relative, 1e-11 absolute near 0; missing only where R has none.
::testing::AssertionResult same(double got, double want) {
  if (std::isnan(want) != std::isnan(got))
    return ::testing::AssertionFailure() << "got " << got << ", want " << want;
  if (std::isnan(want) || std::fabs(got - want) <= 1e-11 + 1e-8 * std::fabs(want))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << ", want " << want;
}

std::string statements(const std::string& suffix = "") {
  std::string s = "output out=tgout";
  for (const char* k : kStats) s += std::string(" ") + k + "=" + k + suffix;
  return s + ";";
}

TEST(OutputStatement, EveryStatisticAgainstRForToothgrowthAndItsWeightedFit) {
  const struct {
    const char *reference, *model, *weight;
  } cases[] = {{"output_toothgrowth.csv", "class supp; model len = supp dose supp*dose;", ""},
               {"output_toothgrowth_weighted.csv", "class supp; model len = supp;", "weight dose;"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    const auto run = ktltest::runProgram("out_tg", std::string("proc ktl data=toothgrowth; ") + c.weight + c.model +
                                                       statements() + " run; quit;");
    ASSERT_EQ(run.exitStatus, 0) << run.log;
    const Rows got = readCsv(ktltest::outputPath("tgout"));
    const Rows want = readCsv(qortest::sharedPath(std::string("reference/ktl-means/") + c.reference));
    ASSERT_EQ(got.size(), want.size());
    // Every input variable, then the sixteen statistics.
    ASSERT_EQ(got[0].size(), 19u);
    EXPECT_EQ(got[0][0], "len");
    EXPECT_EQ(got[0][1], "supp");
    EXPECT_EQ(got[0][2], "dose");
    for (size_t i = 1; i < got.size(); i++) {
      EXPECT_EQ(got[i][1], want[i][column(want, "supp")]);
      EXPECT_TRUE(same(number(got[i][0]), number(want[i][column(want, "len")])));
      for (const char* k : kStats) EXPECT_TRUE(same(number(got[i][column(got, k)]), number(want[i][column(want, k)]))) << k << " row " << i;
    }
  }
}

TEST(OutputStatement, TwoPassesKeepTheFirstPassValuesAndPredictRowsWithoutResponse) {
  // Two names per statistic: the second dependent's.
  std::string program = "proc ktl data=iris_missing; class Species; model Sepal_Width Petal_Width = Species Sepal_Length; output out=tgout";
  for (const char* k : kStats) program += std::string(" ") + k + "=" + k + "1 " + k + "2";
  const auto two = ktltest::runProgram("out_iris2", program + "; run; quit;");
  ASSERT_EQ(two.exitStatus, 0) << two.log;
  const Rows got = readCsv(ktltest::outputPath("tgout"));
  const Rows want = readCsv(qortest::sharedPath("reference/ktl-means/output_iris_twopass.csv"));
  ASSERT_EQ(got.size(), 151u);
  const int dep = column(want, "dependent"), obs = column(want, "obs");
  int withoutResponse = 0;
  for (size_t i = 1; i < want.size(); i++) {
    const size_t row = (size_t)std::stoi(want[i][obs]);
    const std::string suffix = want[i][dep] == "Sepal_Width" ? "1" : "2";
    const bool missingResponse = got[row][column(got, want[i][dep])].empty() || got[row][column(got, want[i][dep])] == ".";
    withoutResponse += missingResponse;
    for (const char* k : kStats)
      EXPECT_TRUE(same(number(got[row][column(got, k + suffix)]), number(want[i][column(want, k)])))
          << k << suffix << " obs " << row;
  }
  EXPECT_GT(withoutResponse, 0);
}

// The statistics columns of an OUTPUT data set written by one program.
Rows outputOf(const std::string& program, int* exitStatus = nullptr, std::string* log = nullptr,
              const std::string& dataDir = "") {
  std::remove(ktltest::outputPath("o").c_str());
  const auto run = ktltest::runProgram("out_form", program, dataDir);
  if (exitStatus) *exitStatus = run.exitStatus;
  if (log) *log = run.log;
  std::ifstream probe(ktltest::outputPath("o"));
  return probe ? readCsv(ktltest::outputPath("o")) : Rows{};
}

double stat(const Rows& rows, size_t row, const std::string& name) {
  const int c = column(rows, name);
  return c < 0 || row >= rows.size() ? std::nan("") : number(rows[row][(size_t)c]);
}

TEST(OutputStatement, NamedStatisticsOnlyAndTheSignificanceLevel) {
  const Rows want = readCsv(qortest::sharedPath("reference/ktl-means/output_toothgrowth.csv"));
  const std::string model = "proc ktl data=toothgrowth; class supp; model len = supp dose supp*dose; ";
  // P alone, COOKD alone (the statistics it needs are computed, not written),
  // and names beyond the one dependent.
  const struct {
    const char* output;
    std::vector<std::string> columns;
    const char* reference;
  } forms[] = {{"output out=o p=pp;", {"pp"}, "p"},
               {"output out=o cookd=cd;", {"cd"}, "cookd"},
               {"output out=o r=a b c;", {"a"}, "r"}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.output);
    int status = -1;
    std::string log;
    const Rows got = outputOf(model + f.output + " run; quit;", &status, &log);
    ASSERT_EQ(status, 0) << log;
    ASSERT_EQ(got[0].size(), 3 + f.columns.size());
    EXPECT_EQ(got[0][3], f.columns[0]);
    for (size_t i = 1; i < got.size(); i++) EXPECT_TRUE(same(stat(got, i, f.columns[0]), number(want[i][column(want, f.reference)])));
  }
  // ALPHA=0 leaves every limit missing.
  Rows got = outputOf(model + "output out=o lclm=a uclm=b lcl=c ucl=d stdi=s / alpha=0; run; quit;");
  ASSERT_EQ(got.size(), 61u);
  for (size_t i = 1; i < got.size(); i++) {
    for (const char* k : {"a", "b", "c", "d"}) EXPECT_TRUE(std::isnan(stat(got, i, k)));
    EXPECT_TRUE(same(stat(got, i, "s"), number(want[i][column(want, "stdi")])));
  }
  // LCL and UCL at ALPHA=0.1: 90% limits; the 95% keywords refuse it.
  got = outputOf(model + "output out=o p=p lcl=l ucl=u stdi=s / alpha=0.1; run; quit;");
  double t90 = 0;
  ASSERT_EQ(zqt(&t90, 0.95, 56), 0);
  ASSERT_EQ(got.size(), 61u);
  for (size_t i = 1; i < got.size(); i++) {
    EXPECT_TRUE(same(stat(got, i, "u"), number(want[i][column(want, "p")]) + t90 * number(want[i][column(want, "stdi")])));
    EXPECT_TRUE(same(stat(got, i, "l"), number(want[i][column(want, "p")]) - t90 * number(want[i][column(want, "stdi")])));
  }
  std::string log;
  EXPECT_TRUE(outputOf(model + "output out=o l95=l / alpha=0.1; run; quit;", nullptr, &log).empty());
  EXPECT_NE(log.find("give 95% limits only"), std::string::npos) << log;
  EXPECT_TRUE(outputOf(model + "output p=p; run; quit;", nullptr, &log).empty());
  EXPECT_NE(log.find(ktltest::catalogText(172, 37)), std::string::npos) << log;
}

TEST(OutputStatement, ObservationsOutsideTheFit) {
  // Group 1: a missing covariate (row 3), a frequency of 0 (row 5) and a
  // missing response (row 6); group 2 is fitted on its own.
  const std::string dir = ktltest::writeData("outside", "y,g,x,f,b\n"
                                                        "4.1,a,1.0,1,1\n5.3,a,2.0,2,1\n6.2,b,,1,1\n3.9,b,4.0,1,1\n"
                                                        "7.4,a,5.0,0,1\n,b,6.5,1,1\n5.1,a,7.0,1,1\n8.0,b,8.0,1,1\n"
                                                        "6.9,a,9.5,1,1\n5.5,b,10.0,1,1\n"
                                                        "3,a,1,1,2\n4,b,2,1,2\n5,a,3,1,2\n7,b,5,1,2\n");
  int status = -1;
  std::string log;
  const Rows got = outputOf("proc ktl data=outside; by b; class g; freq f; model y = g x; output out=o p=p r=r "
                            "stdr=sr stdi=si press=pr cookd=cd rstudent=rs h=h; run; quit;",
                            &status, &log, dir);
  ASSERT_EQ(got.size(), 15u) << log;
  EXPECT_EQ(got[3][column(got, "g")], "b");
  for (const char* k : {"p", "r", "sr", "si", "h"}) EXPECT_TRUE(std::isnan(stat(got, 3, k))) << k;
  // Outside the fit by its frequency: a prediction-form STDR, no deletion statistics.
  EXPECT_FALSE(std::isnan(stat(got, 5, "r")));
  EXPECT_TRUE(same(stat(got, 5, "sr"), stat(got, 5, "si")));
  for (const char* k : {"pr", "cd", "rs"}) EXPECT_TRUE(std::isnan(stat(got, 5, k))) << k;
  // No response: a prediction, its standard errors and leverage only.
  for (const char* k : {"p", "si", "h"}) EXPECT_FALSE(std::isnan(stat(got, 6, k))) << k;
  for (const char* k : {"r", "sr", "pr", "cd", "rs"}) EXPECT_TRUE(std::isnan(stat(got, 6, k))) << k;
  // The second group's rows follow with their own fit: its residuals sum to 0.
  double sum = 0;
  for (size_t i = 11; i < 15; i++) {
    EXPECT_EQ(got[i][column(got, "b")], "2");
    sum += stat(got, i, "r");
  }
  EXPECT_NEAR(sum, 0, 1e-12);
}

TEST(OutputStatement, AByGroupWithoutUsableObservations) {
  // The first group has no response: its rows are written with missing
  // statistics, the step warns and goes on to fit the second group.
  int status = -1;
  std::string log;
  const std::string first = ktltest::writeData("emptyfirst", "b,y,x\n1,,1\n1,,2\n2,3,1\n2,5,2\n2,4,3\n");
  const Rows got = outputOf("proc ktl data=emptyfirst; by b; model y = x; output out=o p=p r=r; run; quit;", &status,
                            &log, first);
  ASSERT_EQ(got.size(), 6u) << log;
  EXPECT_EQ(status, 1) << log;
  EXPECT_NE(log.find("WARNING: " + ktltest::catalogText(172, 17)), std::string::npos) << log;
  for (size_t i = 1; i <= 2; i++) {
    EXPECT_TRUE(std::isnan(stat(got, i, "p")));
    EXPECT_TRUE(std::isnan(stat(got, i, "r")));
  }
  // y = 3, 5, 4 on x = 1, 2, 3: the line 3 + x / 2.
  for (size_t i = 3; i <= 5; i++) EXPECT_NEAR(stat(got, i, "p"), 3.0 + 0.5 * (double)(i - 2), 1e-12);
  // When the last group has none, the step fails and writes nothing.
  const std::string last = ktltest::writeData("emptylast", "b,y,x\n1,3,1\n1,5,2\n1,4,3\n2,,1\n2,,2\n");
  const Rows none = outputOf("proc ktl data=emptylast; by b; model y = x; output out=o p=p r=r; run; quit;", &status,
                             &log, last);
  EXPECT_EQ(status, 2) << log;
  EXPECT_TRUE(none.empty());
}

TEST(OutputStatement, CompleteDependentsUnderManova) {
  // Group a: (y, z) = (1, 2), (3, 5), (1, .), (4, 3), (5, 6); b: all complete.
  const std::string dir = ktltest::writeData("complete", "g,y,z\na,1,2\nb,2,3\na,3,5\nb,5,4\na,1,\nb,2,2\na,4,3\n"
                                                         "b,3,1\na,5,6\n");
  const std::string model = "class g; model y z = g; output out=o p=py pz r=ry rz h=h; run; quit;";
  int status = -1;
  std::string log;
  // MANOVA: one fit over the complete observations; the incomplete one gets
  // predictions and leverage but no residuals.
  Rows got = outputOf("proc ktl data=complete manova; " + model, &status, &log, dir);
  ASSERT_EQ(status, 0) << log;
  ASSERT_EQ(got.size(), 10u);
  EXPECT_TRUE(same(stat(got, 1, "py"), (1 + 3 + 4 + 5) / 4.0));
  EXPECT_TRUE(same(stat(got, 5, "py"), (1 + 3 + 4 + 5) / 4.0));
  EXPECT_TRUE(same(stat(got, 5, "h"), 0.25));
  EXPECT_TRUE(std::isnan(stat(got, 5, "ry")));
  EXPECT_TRUE(std::isnan(stat(got, 5, "rz")));
  EXPECT_TRUE(same(stat(got, 1, "ry"), 1 - 13 / 4.0));
  // Without it: two passes, y fitted on all five observations of a.
  got = outputOf("proc ktl data=complete; " + model, &status, &log, dir);
  ASSERT_EQ(status, 0) << log;
  EXPECT_TRUE(same(stat(got, 5, "py"), 14 / 5.0));
  EXPECT_TRUE(same(stat(got, 5, "ry"), 1 - 14 / 5.0));
  EXPECT_TRUE(std::isnan(stat(got, 5, "rz")));
}

// Host services that fail on request, around the host's own.
struct HostFaults {
  bool reposition, readBack, position, find;
};
HostFaults gFaults;
const QorServiceTable* gHost = nullptr;
QorServiceTable gPatched;
Gcb* gGcb = nullptr;
QorDataSet* gReopened = nullptr;
QorReadGroup* gReadBack = nullptr;

int32_t faultyXopnt(QorDataReader* r, int32_t mode) { return gFaults.reposition && mode == 3 ? 0x35 : gHost->xopnt(r, mode); }
int32_t recordingXoreopn(QorDataSet* ds, int64_t mode, QorDataReader** r) {
  gReopened = ds;
  return gHost->xoreopn(ds, mode, r);
}
int32_t recordingXvgeti(QorDataSet* ds, int64_t count, QorReadGroup** g) {
  const int32_t rc = gHost->xvgeti(ds, count, g);
  if (ds == gReopened && g) gReadBack = *g;
  return rc;
}
int32_t faultyXyvget(QorReadGroup* g, void* buffer) {
  return gFaults.readBack && g == gReadBack ? 0x36 : gHost->xyvget(g, buffer);
}
int32_t faultyXonote(QorDataReader* r, int32_t item, void* out) {
  if (!gFaults.position) return gHost->xonote(r, item, out);
  const int64_t none = 0;
  if (out) std::memcpy(out, &none, 8);
  return 0;
}
int32_t faultyXvfind(QorDataSet* ds, const char* name, int64_t length, int32_t* number, int64_t r) {
  return gFaults.find && ds == gReopened ? 1 : gHost->xvfind(ds, name, length, number, r);
}

// Two dependents with different missing values: two passes.
int64_t runTwoPasses(const HostFaults& faults) {
  static const std::string data = ktltest::writeData("twopass", "y,z,g\n1,2,a\n2,,a\n4,3,a\n3,5,b\n5,,b\n6,8,b\n7,9,a\n") + "/twopass.csv";
  static std::FILE* listing = std::fopen("/dev/null", "w");
  gFaults = faults;
  gReopened = nullptr;
  gReadBack = nullptr;
  std::remove((qortest::outputDir() + "/o.csv").c_str());
  qortest::session().setListingStream(listing);
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const int64_t rc = qortest::session().runStep(
      "KTL",
      [] {
        gGcb = qorGcb();
        gHost = gGcb->services;
        gPatched = *gHost;
        gPatched.xopnt = faultyXopnt;
        gPatched.xoreopn = recordingXoreopn;
        gPatched.xvgeti = recordingXvgeti;
        gPatched.xyvget = faultyXyvget;
        gPatched.xonote = faultyXonote;
        gPatched.xvfind = faultyXvfind;
        gGcb->services = &gPatched;
        xinit(nullptr);
        ktl();
      },
      "KTL DATA='" + data + "'; class g; model y z = g; output out=o p=py pz r=ry rz; run;", 1);
  if (gGcb) gGcb->services = gHost;
  return rc;
}

bool dataSetKept() { return std::ifstream(qortest::outputDir() + "/o.csv").good(); }

int logged(int catalog, int number) {
  int n = 0;
  for (const auto& e : qortest::logEntries()) n += e.catalog == catalog && e.number == number;
  return n;
}

TEST(OutputStatement, FailingHostCallsEndTheStepWithoutADataSet) {
  ASSERT_EQ(runTwoPasses({}), 0);
  ASSERT_TRUE(dataSetKept());
  const Rows kept = readCsv(qortest::outputDir() + "/o.csv");
  ASSERT_EQ(kept.size(), 8u);
  EXPECT_FALSE(std::isnan(stat(kept, 1, "py")));
  EXPECT_FALSE(std::isnan(stat(kept, 1, "pz")));  // the second pass's
  EXPECT_TRUE(std::isnan(stat(kept, 2, "rz")));
  // The second pass cannot reposition, or cannot read an observation back:
  // the host's code is logged and the step ends.
  const struct {
    HostFaults faults;
    int catalog, number;
  } cases[] = {{{true, false, false, false}, 65535, 0x35},
               {{false, true, false, false}, 65535, 0x36},
               {{false, false, true, false}, 172, 18},
               {{false, false, false, true}, 172, 19}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(runTwoPasses(c.faults), 1012);
    EXPECT_EQ(logged(c.catalog, c.number), 1);
    EXPECT_FALSE(dataSetKept());
  }
}

}  // namespace

}  // namespace ktl_output_test
