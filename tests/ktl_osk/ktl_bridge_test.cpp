// The post-fit service bridge of the Ktl procedure with a recording build of
// the service: the load, the store set-up, the reset of every BY group, a new
// pass per missing-value pattern and after the last, the objects of the
// fitted model registered per pattern and dependent, the commit of the model,
// the release at the end of the step, and the fit the model handle answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "core/session.h"
#include "driver/ktl_driver.h"
#include "output/document.h"
#include "qor/runtime/step_output.h"
#include "test_output_dir.h"

namespace {

qor::host::Session& recordingSession() {
  static std::unique_ptr<qor::host::Session> s = [] {
    qor::host::SessionOptions o;
    o.moduleDir = QOR_RECORDING_MODULE_DIR;
    o.outDir = qortest::outputDir();
    o.echoLog = false;
    return std::make_unique<qor::host::Session>(o);
  }();
  return *s;
}

// Two BY groups; z is missing in one row of each, so each group has two
// missing-value patterns. u is a second response that is never missing, x a
// covariate.
std::string dataPath() {
  std::string path = ::testing::TempDir() + "/ktl_osk_" + std::to_string(getpid()) + ".csv";
  std::ofstream f(path);
  f << "y,z,g,b,u,x\n";
  for (int i = 0; i < 12; i++)
    f << i * 0.5 + (i % 3) << "," << (i % 6 == 2 ? "" : std::to_string(i)) << "," << i % 3 << "," << i / 6 << ","
      << (i * 7) % 5 << "," << 1.5 * i - (i % 4) << "\n";
  return path;
}

struct StepRun {
  int64_t rc;
  std::vector<std::string> service;  // the service's log lines, "osk: " removed
  std::vector<std::string> all;
};

StepRun runStep(const std::string& statements, const std::string& data = dataPath()) {
  qor::host::Session& s = recordingSession();
  static std::FILE* listing = std::fopen("/dev/null", "w");
  s.setListingStream(listing);
  s.clearLog();
  qor::host::currentDocument().clear();
  StepRun r;
  r.rc = s.runStep("KTL",
                   [] {
                     xinit(nullptr);
                     ktl();
                   },
                   "KTL DATA='" + data + "'; " + statements, 1);
  for (const auto& e : s.logEntries()) {
    r.all.push_back(e.text);
    size_t at = e.text.find("osk: ");
    if (at != std::string::npos) r.service.push_back(e.text.substr(at + 5));
  }
  return r;
}

// The calls alone: "zoskreg K" for a registration (checked to copy), the
// first word of the other calls; the handle's answers are left out.
std::vector<std::string> calls(const StepRun& r) {
  std::vector<std::string> out;
  for (const auto& line : r.service) {
    std::istringstream in(line);
    std::string word, kind, mode;
    in >> word;
    if (word == "handle" || word == "zlevfit") continue;
    if (word == "zoskreg") {
      in >> kind >> mode;
      EXPECT_EQ(mode, "mode=1") << line;
      word += " " + kind;
    }
    if (word == "zoskstm") in >> kind, word += " " + kind;
    out.push_back(word);
  }
  return out;
}

// The numbers after "key=" (or after "zoskreg K mode=1") in a line.
std::vector<double> numbersOf(const std::string& line, const std::string& key) {
  std::vector<double> v;
  size_t at = line.find(key);
  if (at == std::string::npos) return v;
  std::istringstream in(line.substr(at + key.size()));
  for (std::string w; in >> w;) {
    char* end = nullptr;
    const double d = std::strtod(w.c_str(), &end);
    if (end == w.c_str() || *end) break;
    v.push_back(d);
  }
  return v;
}

const std::string* lineStarting(const StepRun& r, const std::string& start, int nth = 0) {
  for (const auto& line : r.service)
    if (line.rfind(start, 0) == 0 && nth-- == 0) return &line;
  return nullptr;
}

// One pattern with one dependent: X'X, the general-form rows, the estimates,
// the sweep pattern and the covariance factor, the commit, the dependent's
// mean and the statements.
const std::vector<std::string> kOneDependent = {"zoskreg 7",  "zoskreg 9", "zoskreg 3",  "zoskreg 11",
                                                "zoskreg 16", "zoskStore", "zoskreg 25", "zoskstm dep=0"};

TEST(KtlServiceBridge, CallsOfAStoreStepInOrder) {
  StepRun r = runStep("by b; class g; model y z = g / ss1; store work.fit; run; quit;");
  EXPECT_EQ(r.rc, 0) << ::testing::PrintToString(r.all);
  std::vector<std::string> expected = {"entry", "oskInitStores"};
  for (int group = 0; group < 2; group++) {
    expected.push_back("oskReset");
    for (int pattern = 0; pattern < 2; pattern++) {
      expected.push_back("NewPass");
      expected.insert(expected.end(), kOneDependent.begin(), kOneDependent.end());
    }
    expected.push_back("NewPass");
  }
  expected.push_back("oskTerminate");
  EXPECT_EQ(calls(r), expected);
  // The stores are set up for this procedure.
  const std::string* init = lineStarting(r, "oskInitStores ");
  ASSERT_NE(init, nullptr);
  EXPECT_NE(init->find("PROC KTL"), std::string::npos) << *init;
}

// Without BY groups and with one pattern the statements run interactively:
// no reset and no new pass, and CODE sets up no stores, so nothing is
// committed.
TEST(KtlServiceBridge, CodeLoadsTheServiceWithoutStores) {
  StepRun r = runStep("class g; model y = g / ss1; code file='score.txt'; run;");
  EXPECT_EQ(r.rc, 0) << ::testing::PrintToString(r.all);
  std::vector<std::string> expected = {"entry"};
  for (const auto& c : kOneDependent)
    if (c != "zoskStore") expected.push_back(c);
  expected.push_back("oskTerminate");
  EXPECT_EQ(calls(r), expected);
}

// Two dependents of one pattern: the model is committed once, with the first;
// the second brings its estimates and its fit statistics; the statements run
// once per dependent, each with its own error mean square.
TEST(KtlServiceBridge, TwoDependentsOfOnePatternShareOneCommit) {
  StepRun r = runStep("class g; model y u = g / ss1; store work.fit; run;");
  EXPECT_EQ(r.rc, 0) << ::testing::PrintToString(r.all);
  std::vector<std::string> expected = {"entry", "oskInitStores"};
  expected.insert(expected.end(), kOneDependent.begin(), kOneDependent.end());
  expected.insert(expected.end(), {"zoskreg 3", "zoskreg 12", "zoskreg 25", "zoskstm dep=1", "oskTerminate"});
  EXPECT_EQ(calls(r), expected);
  const qor::host::Document& doc = qor::host::currentDocument();
  for (int dep = 0; dep < 2; dep++) {
    SCOPED_TRACE(dep);
    const std::string* stm = lineStarting(r, "zoskstm dep=" + std::to_string(dep));
    ASSERT_NE(stm, nullptr);
    const qor::host::OutputTable* overall = doc.findTable("OverallANOVA", dep);
    ASSERT_NE(overall, nullptr);
    const int ms = overall->columnIndex("MS"), df = overall->columnIndex("DF");
    EXPECT_NEAR(numbersOf(*stm, "mse=").at(0), overall->rows[1][(size_t)ms].number, 1e-12);
    EXPECT_EQ(numbersOf(*stm, "df=").at(0), overall->rows[1][(size_t)df].number);
    EXPECT_NE(stm->find("pass=1"), std::string::npos) << *stm;  // two dependents count one more pass
  }
  const std::string* stats = lineStarting(r, "zoskreg 12");
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(numbersOf(*stats, "mode=1").at(4), 9);  // the error degrees of freedom
}

// With no error degrees of freedom the mean square error is missing.
TEST(KtlServiceBridge, NoErrorDegreesOfFreedomNoMeanSquare) {
  const std::string path = ::testing::TempDir() + "/ktl_osk_exact_" + std::to_string(getpid()) + ".csv";
  std::ofstream(path) << "y,g\n1,a\n4,b\n2,c\n";
  StepRun r = runStep("class g; model y = g / ss1; code file='score.txt'; run;", path);
  const std::string* stm = lineStarting(r, "zoskstm dep=0");
  ASSERT_NE(stm, nullptr) << ::testing::PrintToString(r.all);
  EXPECT_NE(stm->find("df=0 "), std::string::npos) << *stm;
  EXPECT_NE(stm->find("nan pass"), std::string::npos) << *stm;
}

// The means of a model with a covariate: per variable over the fit, weighted
// over the observations, and per effect (1 for an effect without one).
TEST(KtlServiceBridge, MeansOfTheContinuousVariables) {
  StepRun r = runStep("class g; model y = g x / ss1; code file='score.txt'; run;");
  EXPECT_EQ(r.rc, 0) << ::testing::PrintToString(r.all);
  double mean = 0;
  for (int i = 0; i < 12; i++) mean += (1.5 * i - (i % 4)) / 12;
  for (const char* kind : {"zoskreg 14 ", "zoskreg 15 "}) {
    const std::string* line = lineStarting(r, kind);
    ASSERT_NE(line, nullptr) << kind;
    EXPECT_NEAR(numbersOf(*line, "mode=1").at(0), mean, 1e-12) << *line;
  }
  const std::string* effects = lineStarting(r, "zoskreg 13 ");
  ASSERT_NE(effects, nullptr);
  const std::vector<double> want = {1, 1, mean};
  const std::vector<double> got = numbersOf(*effects, "mode=1");
  ASSERT_EQ(got.size(), want.size()) << *effects;
  for (size_t k = 0; k < want.size(); k++) EXPECT_NEAR(got[k], want[k], 1e-12) << k;
  // The handle's covariate keeps its centre and half range.
  const std::string* handle = lineStarting(r, "handle ");
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(handle->find(" cont 6.75 6.75"), std::string::npos) << *handle;  // x from 0 to 13.5
}

// ToothGrowth with dose as a CLASS variable: the handle's levels are in the
// order of the fitted columns (0.5, 1, 2; and 5, 10, 20 for the doses times
// ten, whose texts sort as 10, 20, 5), and what the handle's fit answers is
// the Ktl fit: the estimates of the full-indicator coding (intercept the mean
// of the last dose, the others their mean's difference from it), the last
// column left out, the error and total sums of squares, the variance factor
// and the observations.
TEST(KtlServiceBridge, TheModelHandleAnswersAsTheKtlFit) {
  std::vector<std::pair<std::string, double>> rows;  // dose text, len
  std::ifstream in(QOR_SHARED_DIR "/data/toothgrowth.csv");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line))
    rows.push_back({line.substr(line.rfind(',') + 1), std::stod(line.substr(0, line.find(',')))});
  const std::string tenfold = ::testing::TempDir() + "/ktl_osk_dose10_" + std::to_string(getpid()) + ".csv";
  {
    std::ofstream out(tenfold);
    out << "len,dose\n";
    for (const auto& row : rows) out << row.second << "," << 10 * std::stod(row.first) << "\n";
  }
  const struct {
    std::string data;
    std::vector<std::string> levels;  // in numeric order
  } cases[] = {{QOR_SHARED_DIR "/data/toothgrowth.csv", {"0.5", "1", "2"}}, {tenfold, {"5", "10", "20"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels[0]);
    StepRun r = runStep("class dose; model len = dose / ss1 solution; code file='score.txt'; run;", c.data);
    EXPECT_EQ(r.rc, 0) << ::testing::PrintToString(r.all);
    const std::string* handle = lineStarting(r, "handle ");
    ASSERT_NE(handle, nullptr) << ::testing::PrintToString(r.all);
    size_t before = 0;
    for (const auto& level : c.levels) {
      const size_t at = handle->find("[" + level + " ");
      ASSERT_NE(at, std::string::npos) << *handle;
      EXPECT_GE(at, before) << *handle;
      before = at;
    }
    // Group means and sums of squares from the data.
    std::map<double, double> sum, count;
    double totalSq = 0, n = 0;
    for (const auto& row : rows) sum[std::stod(row.first)] += row.second, count[std::stod(row.first)] += 1;
    double sse = 0;
    for (const auto& row : rows) {
      sse += std::pow(row.second - sum[std::stod(row.first)] / count[std::stod(row.first)], 2);
      totalSq += row.second * row.second, n += 1;
    }
    const double m2 = sum[2] / count[2];
    const std::vector<double> beta = {m2, sum[0.5] / count[0.5] - m2, sum[1] / count[1] - m2, 0};

    const std::string* fit = lineStarting(r, "zlevfit");
    ASSERT_NE(fit, nullptr);
    EXPECT_NE(fit->find("pivots=1110"), std::string::npos) << *fit;
    EXPECT_EQ(numbersOf(*fit, "n=").at(0), n);
    EXPECT_NEAR(numbersOf(*fit, "sse=").at(0), sse, 1e-9 * sse);
    EXPECT_NEAR(numbersOf(*fit, "sst=").at(0), totalSq, 1e-9 * totalSq);
    EXPECT_NEAR(numbersOf(*fit, "var=").at(0), 1 / count[2], 1e-12);
    EXPECT_NE(fit->find("observations=60"), std::string::npos) << *fit;
    const std::vector<double> fitted = numbersOf(*fit, "beta="),
                              registered = numbersOf(*lineStarting(r, "zoskreg 3 "), "mode=1");
    ASSERT_EQ(fitted.size(), 4u);
    ASSERT_EQ(registered.size(), 4u);
    const qor::host::OutputTable* pe = qor::host::currentDocument().findTable("ParameterEstimates");
    ASSERT_NE(pe, nullptr);
    for (size_t k = 0; k < 4; k++) {
      const double tol = 1e-9 * std::max(1.0, std::fabs(beta[k]));
      EXPECT_NEAR(fitted[k], beta[k], tol) << k;
      EXPECT_NEAR(registered[k], beta[k], tol) << k;
      EXPECT_NEAR(pe->rows[k][(size_t)pe->columnIndex("Estimate")].number, beta[k], tol) << k;
    }
    EXPECT_EQ(*lineStarting(r, "zoskreg 11 "), "zoskreg 11 mode=1 1110");
    // X'X of the design, packed lower by rows: 60 observations, 20 per dose.
    const std::vector<double> xpx = numbersOf(*lineStarting(r, "zoskreg 7 "), "mode=1");
    EXPECT_EQ(xpx, (std::vector<double>{60, 20, 20, 20, 0, 20, 20, 0, 0, 20}));
    // The general-form rows dense by rows: each estimate's expected value.
    const std::vector<double> hermite = numbersOf(*lineStarting(r, "zoskreg 9 "), "mode=1");
    const std::vector<double> general = {1, 0, 0, 1, 0, 1, 0, -1, 0, 0, 1, -1, 0, 0, 0, 0};
    ASSERT_EQ(hermite.size(), general.size());
    for (size_t k = 0; k < general.size(); k++) EXPECT_NEAR(hermite[k], general[k], 1e-12) << k;
    // The covariance factor: G of the swept columns, the row of the last one 0.
    const std::vector<double> cov = numbersOf(*lineStarting(r, "zoskreg 16 "), "mode=1");
    ASSERT_EQ(cov.size(), 10u);
    for (size_t k = 6; k < 10; k++) EXPECT_EQ(cov[k], 0) << k;
    EXPECT_NEAR(cov[0], 1 / count[2], 1e-12);
  }
}

// The service is bound once: a STORE of a later run group is refused.
TEST(KtlServiceBridge, StoreInALaterRunGroupIsRefused) {
  StepRun r = runStep("class g; model y = g / ss1; code file='score.txt'; run; store work.fit; run; quit;");
  int refused = 0;
  for (const auto& line : r.all) refused += line.find("this STORE statement is ignored") != std::string::npos;
  EXPECT_EQ(refused, 1) << ::testing::PrintToString(r.all);
  int stores = 0;
  for (const auto& line : r.service) stores += line.rfind("oskInitStores", 0) == 0;
  EXPECT_EQ(stores, 0);
}

TEST(KtlServiceBridge, NoServiceStatementNoLoad) {
  StepRun r = runStep("class g; model y = g / ss1; run;");
  EXPECT_EQ(r.rc, 0) << ::testing::PrintToString(r.all);
  EXPECT_TRUE(r.service.empty()) << ::testing::PrintToString(r.service);
}

// Without the service module in the module directory a CODE statement is
// reported and the fit's tables still print; a STORE statement ends the step.
TEST(KtlServiceBridge, AServiceThatCannotBeLoaded) {
  qor::host::SessionOptions o;
  o.moduleDir = ::testing::TempDir() + "/ktl_no_modules_" + std::to_string(getpid());
  ::mkdir(o.moduleDir.c_str(), 0700);  // holds no module
  o.outDir = qortest::outputDir();
  o.echoLog = false;
  qor::host::Session s(o);
  static std::FILE* listing = std::fopen("/dev/null", "w");
  s.setListingStream(listing);
  const std::string data = dataPath();
  auto run = [&](const std::string& statements) {
    s.clearLog();
    qor::host::currentDocument().clear();
    return s.runStep("KTL",
                     [] {
                       xinit(nullptr);
                       ktl();
                     },
                     "KTL DATA='" + data + "'; " + statements, 1);
  };
  auto count = [&](int catalog, int number) {
    int n = 0;
    for (const auto& e : s.logEntries()) n += e.catalog == catalog && e.number == number;
    return n;
  };
  EXPECT_EQ(run("class g; model y = g / ss1; code file='score.txt'; run;"), 4);
  EXPECT_EQ(count(1, 201), 1);
  EXPECT_NE(qor::host::currentDocument().findTable("ModelANOVA"), nullptr);
  EXPECT_EQ(run("class g; model y = g / ss1; store work.fit; code file='score.txt'; run;"), 1012);
  EXPECT_EQ(count(1, 202), 1);
  EXPECT_EQ(qor::host::currentDocument().findTable("ModelANOVA"), nullptr);
}

}  // namespace
