// Norva, KTL and ANOVA under bad and extreme programs and data, run through
// the qor program: every case ends with its exit status and numbered message,
// within a time bound, and leaves no temporary or half-written file.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_messages.h"
#include "output/document.h"
#include "output/renderers.h"
#include "qor_test.h"
#include "table_cells.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Thirty rows of six groups: g a CLASS variable, x continuous, name character.
std::string groupData() {
  std::string s = "g,y,name,x,b\n";
  for (int i = 0; i < 30; i++) {
    const int g = i / 5, j = i % 5;
    const double y = 10.0 + 0.9 * ((g * 7) % 5 - 2) + 0.35 * ((i * 13) % 7 - 3) + 0.1 * j;
    char row[96];
    std::snprintf(row, sizeof row, "%d,%.4f,n%d,%d,%d\n", g, y, j % 3, j, g < 3 ? 1 : 2);
    s += row;
  }
  return s;
}

// One subject of 180 rows, each row a level of t.
std::string oneSubject() {
  std::string s = "s,t,y\n";
  for (int i = 0; i < 180; i++) s += "1," + std::to_string(i) + "," + std::to_string(((i * 37) % 23) * 0.1) + "\n";
  return s;
}

struct CaseRun {
  int exit;
  std::string log;
  std::vector<std::string> files;  // in the run's directory, inputs left out
  std::string listing;
  qor::host::Document document;    // empty when no JSON document was written
  double seconds;                  // of the whole run
};

// Runs the program over the data files in a directory of its own, with every
// output document asked for and output data sets written beside them.
CaseRun runCase(const std::string& program, const std::vector<std::pair<std::string, std::string>>& data,
            const std::string& options = "") {
  static int serial = 0;
  const std::string dir =
      ::testing::TempDir() + "/qor_hostile_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
  mkdir(dir.c_str(), 0700);
  std::ofstream(dir + "/prog.qor", std::ios::binary) << program;
  for (const auto& d : data) std::ofstream(dir + "/" + d.first, std::ios::binary) << d.second;
  const std::string cmd = "timeout 30 " + std::string(QOR_BIN_DIR) + "/qor " + dir + "/prog.qor --data " + dir +
                          " --out " + dir + " --log " + dir + "/run.log --listing " + dir + "/run.lst --json " +
                          dir + "/out.json --html " + dir + "/out.html " + options + " >/dev/null 2>" + dir + "/stderr";
  const auto started = std::chrono::steady_clock::now();
  const int status = std::system(cmd.c_str());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  CaseRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readAll(dir + "/run.log") + readAll(dir + "/stderr"), {},
            readAll(dir + "/run.lst"), {}, seconds};
  std::string jsonError;
  const std::string json = readAll(dir + "/out.json");
  if (!json.empty()) {
    EXPECT_TRUE(qor::host::parseJsonDocument(json, &r.document, &jsonError)) << jsonError;
  }
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      bool input = n == "." || n == ".." || n == "prog.qor" || n == "run.log" || n == "run.lst" || n == "stderr";
      for (const auto& f : data) input = input || n == f.first;
      if (!input) r.files.push_back(n);
    }
    closedir(d);
  }
  std::sort(r.files.begin(), r.files.end());
  return r;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * (size_t)n);
  for (int i = 0; i < n; i++) out += s;
  return out;
}

const char kStep[] = "proc norva data=ow;\n";

TEST(HostileInput, EveryFailureIsSaidAndLeavesNoPartialFile) {
  const std::vector<std::pair<std::string, std::string>> ow = {{"ow.csv", groupData()}};
  const std::string nulClass = std::string("g,y\n1,2\na\0b,3\n2,4\n", 18);
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::pair<std::string, std::string>> data;
    std::string options;
    int exit;
    uint32_t catalog, number;  // 0: no message expected
    std::vector<std::string> files;
  } cases[] = {
      // Crashes before: bounds without starting values, continuous REPEATED
      // effects under per-level structures, a model without columns.
      {"upper bounds without values", std::string(kStep) + "class g; model y = ; random g; parms / upperb=1,1;\nrun;",
       ow, "", 0, 0, 0, {"out.html", "out.json"}},
      {"lower bounds without values", std::string(kStep) + "class g; model y = ; random g; parms / lowerb=0,0;\nrun;",
       ow, "", 0, 0, 0, {"out.html", "out.json"}},
      {"bounds that exclude the start",
       std::string(kStep) + "class g; model y = ; random g; parms / lowerb=5,5 upperb=1,1;\nrun;", ow, "", 2, 337,
       170, {"out.html", "out.json"}},
      {"fa1 over a continuous effect",
       std::string(kStep) + "class g; model y = ; repeated x / type=fa1(1) subject=g;\nrun;", ow, "", 2, 337, 1425,
       {"out.html", "out.json"}},
      {"un(2) over a continuous effect",
       std::string(kStep) + "class g; model y = ; repeated x / type=un(2) subject=g;\nrun;", ow, "", 2, 337, 1425,
       {"out.html", "out.json"}},
      {"spatial without columns",
       std::string(kStep) + "class g; model y = / noint; repeated / type=sp(sph)(x) subject=g;\nrun;", ow, "", -2, 0,
       0, {"out.html", "out.json"}},
      {"Kenward-Roger df without fixed effects",
       std::string(kStep) + "class g; model y = / noint ddfm=kr;\nrepeated / subject=g type=cs;\nrun;", ow, "", 0, 0, 0,
       {"out.html", "out.json"}},
      {"second-form Kenward-Roger df without fixed effects",
       std::string(kStep) + "class g; model y = / noint ddfm=kr2;\nrepeated / subject=g type=ar(1);\nrun;", ow, "", 0,
       0, 0, {"out.html", "out.json"}},
      // Integers beyond 32 bits.
      {"maxiter 2^31", "proc norva data=ow maxiter=2147483648;\nclass g; model y = ; random g;\nrun;", ow, "", 2, 129,
       101, {"out.html", "out.json"}},
      {"maxiter 10^20", "proc norva data=ow maxiter=99999999999999999999;\nclass g; model y = ; random g;\nrun;", ow,
       "", 2, 129, 101, {"out.html", "out.json"}},
      {"structure order 2^31",
       std::string(kStep) + "class g; model y = ; repeated / type=ar(2147483648) subject=g;\nrun;", ow, "", 2, 129,
       101, {"out.html", "out.json"}},
      // Statements that were fitted as something else, or ignored.
      {"character variable as a continuous effect", std::string(kStep) + "class g; model y = name;\nrun;", ow, "", 2,
       337, 1420, {"out.html", "out.json"}},
      {"LS-means of a continuous effect", std::string(kStep) + "class g; model y = x; lsmeans x;\nrun;", ow, "", 2,
       337, 1422, {"out.html", "out.json"}},
      {"divisor 0", std::string(kStep) + "class name; model y = name; estimate 'd' name 1 -1 / divisor=0;\nrun;", ow,
       "", 2, 337, 1421, {"out.html", "out.json"}},
      {"non-estimable estimate", std::string(kStep) + "class name; model y = name; estimate 'ne' name 1;\nrun;", ow,
       "", 0, 337, 1423, {"out.html", "out.json"}},
      {"NUL inside a CLASS value", "proc norva data=nul;\nclass g; model y = g;\nrun;", {{"nul.csv", nulClass}}, "", 2,
       900, 12, {"out.html", "out.json"}},
      // Warnings end the step with code 4, and qor with status 1; the reason a
      // fit stopped is a numbered message.
      {"extra estimate coefficients",
       std::string(kStep) + "class name; model y = name; estimate 'x' name 1 -1 0 0 0;\nrun;", ow, "", 1, 1, 6,
       {"out.html", "out.json"}},
      {"header without rows", "proc norva data=empty;\nclass g; model y = g;\nrun;", {{"empty.csv", "g,y\n"}}, "", 1,
       1, 6, {"out.html", "out.json"}},
      {"alpha 2", std::string(kStep) + "class name; model y = name; lsmeans name / alpha=2;\nrun;", ow, "", 1, 1, 6,
       {"out.html", "out.json"}},
      {"no residual degrees of freedom", std::string(kStep) + "class g x; model y = g*x;\nrun;", ow, "", 1, 1, 6,
       {"out.html", "out.json"}},
      {"iteration limit", "proc norva data=ow maxiter=0;\nclass g; model y = x; random intercept x / subject=g type=un;\nrun;",
       ow, "", 1, 337, 66, {"out.html", "out.json"}},
      // Held values where the likelihood cannot be evaluated: code 108, an
      // error.
      {"starting values outside the bounds",
       std::string(kStep) + "class g; model y = ; random g; parms (-1) (0.5) / hold=1,2;\nrun;", ow, "", 2, 337, 70,
       {"out.html", "out.json"}},
      // A likelihood that cannot be evaluated (two rows of a subject at one
      // position) ends the step with 108, an error.
      {"likelihood not evaluable",
       "proc norva data=dup;\nclass s t; model y = x; repeated t / subject=s type=ar(1);\nrun;",
       {{"dup.csv", "s,t,y,x\n1,1,9.1,1\n1,2,10.4,2\n1,2,11.2,2\n1,3,8.7,3\n2,1,12.3,1\n2,2,9.9,2\n2,2,10.8,2\n"
                    "2,3,11.5,3\n3,1,7.6,1\n3,2,10.1,2\n3,2,9.4,2\n3,3,12.0,3\n"}},
       "", 2, 1, 6, {"out.html", "out.json"}},
      // A BY group that cannot be fitted: the step fails, its data set is not
      // kept and the log says so.
      {"by group without a fit",
       "proc norva data=byd;\nby b; class g; model y = g / outp=pred;\nrun;",
       {{"byd.csv", "b,g,y\n1,1,2\n1,2,3\n1,1,2.5\n1,2,3.5\n2,1,.\n2,2,.\n"}}, "", 2, 900, 41,
       {"out.html", "out.json"}},
      // Work a machine cannot do is refused at set-up; a failing utility file
      // ends the step with an error's code, not a host status.
      {"unstructured over one subject of 180 rows",
       "proc norva data=one;\nclass s t; model y = ; repeated t / subject=s type=un;\nrun;", {{"one.csv", oneSubject()}},
       "", 2, 337, 1426, {"out.html", "out.json"}},
      {"posterior sample with predicted values",
       std::string(kStep) +
           "class g; model y = / outp=pred; random intercept / subject=g; prior / nsample=20 seed=1 out=smp;\nrun;",
       ow, "", 0, 900, 42, {"out.html", "out.json", "pred.csv", "smp.csv"}},
      // Usage.
      {"empty data directory", "run;", {}, "--data ''", 64, 1, 100, {}},
      // Long statements: error recovery and effect lists stay linear.
      {"stray stars", std::string(kStep) + "class g; model y = " + repeat(" *", 200000) + ";\nrun;", ow, "", 2, 129,
       100, {"out.html", "out.json"}},
      {"stray comment ends", "/* c */" + repeat(" */", 100000) + "\n" + kStep + "class g; model y = g;\nrun;", ow, "",
       2, 0, 0, {}},
      {"one effect many times", std::string(kStep) + "class g; model y = " + repeat(" g", 100000) + ";\nrun;", ow, "",
       -2, 0, 0, {}},
  };
  for (const Case& c : cases) {
    CaseRun r = runCase(c.program, c.data, c.options);
    // -2: any orderly end (no signal, no time-out) will do.
    if (c.exit == -2) {
      EXPECT_TRUE(r.exit == 0 || r.exit == 1 || r.exit == 2) << c.what << " " << r.exit << "\n" << r.log;
    } else {
      EXPECT_EQ(r.exit, c.exit) << c.what << "\n" << r.log.substr(0, 4000);
    }
    if (c.catalog) {
      EXPECT_TRUE(logged(r.log, c.catalog, c.number)) << c.what << ": " << c.number << "\n" << r.log.substr(0, 4000);
    }
    EXPECT_EQ(r.log.find("runtime error"), std::string::npos) << c.what;
    EXPECT_EQ(r.log.find("return code -"), std::string::npos) << c.what;
    for (const std::string& f : r.files) EXPECT_EQ(f.find(".tmp"), std::string::npos) << c.what << ": " << f;
    if (c.exit != -2 && c.options.empty() && c.what != std::string("stray comment ends") &&
        c.what != std::string("one effect many times")) {
      EXPECT_EQ(r.files, c.files) << c.what;
    }
  }
}

// KTL, ANOVA and the host. Data of twelve rows: g a CLASS variable, x
// continuous, y the response, w and f a WEIGHT and a FREQ variable with zero,
// negative and fractional values, big a response near the largest double,
// wbig a weight near it, k a frequency of 1 or 2.
std::string ktlData() {
  std::string s = "g,x,y,w,f,big,wbig,k\n";
  for (int i = 0; i < 12; i++) {
    char row[160];
    const double w = i == 4 ? 0 : i == 6 ? -2 : 1, f = i == 2 ? 1.5 : i == 3 ? 0 : i == 5 ? -1 : 1;
    std::snprintf(row, sizeof row, "%d,%g,%g,%g,%g,%.17g,%g,%d\n", i % 3, i * 0.5, 10 + i % 5 + 0.3 * (i * i % 7), w,
                  f, 1e308 * (0.5 + 0.04 * i), i == 4 ? 1e308 : 1.0, 1 + i % 2);
    s += row;
  }
  return s;
}

std::string fileOf(const std::string& path) { return readAll(std::string(QOR_SOURCE_DIR) + "/" + path); }

bool hasTable(const qor::host::Document& d, const char* name) { return d.findTable(name) != nullptr; }

TEST(HostileKtlInput, AStatementThatDoesNotParseStopsItsRunGroup) {
  const std::vector<std::pair<std::string, std::string>> wb = {{"wb.csv", fileOf("examples/data/warpbreaks.csv")}};
  const std::string body = " data=wb;\n  clas wool tension;\n  model breaks = wool tension;\nrun;\nquit;\n";
  struct Case {
    std::string program;
    bool firstGroupShown;  // the run group before the failed statement printed its tables
  } cases[] = {
      {"proc ktl" + body, false},
      {"proc anova" + body, false},
      {"proc norva" + body, false},
      {"proc tarnvel" + body, false},
      // A misspelt option: the statement is parsed in part.
      {"proc ktl data=wb; class wool tension; model breaks = wool tension / soluton; run;", false},
      // The first run group runs; the one with the misspelt statement does not.
      {"proc ktl data=wb; class wool tension; model breaks = wool tension; run;\n"
       "meens wool; means tension; run; quit;",
       true},
  };
  for (const Case& c : cases) {
    CaseRun r = runCase(c.program, wb);
    EXPECT_EQ(r.exit, 2) << c.program << "\n" << r.log;
    EXPECT_TRUE(logged(r.log, 1, 17)) << c.program << "\n" << r.log;
    EXPECT_TRUE(logged(r.log, 1, 6)) << c.program;  // the step's return code
    EXPECT_EQ(hasTable(r.document, "OverallANOVA"), c.firstGroupShown) << c.program;
    EXPECT_FALSE(hasTable(r.document, "Means")) << c.program;
    if (!c.firstGroupShown) {
      EXPECT_EQ(r.listing.find_first_not_of(" \n\f"), std::string::npos) << r.listing;
    }
  }
}

TEST(HostileKtlInput, OverflowingSumsEndTheStepNamingTheVariable) {
  const std::vector<std::pair<std::string, std::string>> d = {{"d.csv", ktlData()}};
  struct Case {
    const char* program;
    uint32_t number;
    const char* names;  // the variables the message names
  } cases[] = {
      {"proc ktl data=d; class g; model big = g x / solution; run;", 165, "big"},
      {"proc anova data=d; class g; model big = g; means g; run;", 165, "big"},
      {"proc ktl data=d; class g; model y big = g; run;", 165, "big"},
      {"proc ktl data=d; class g; model y = g x; weight wbig; run;", 167, "x .*wbig"},
  };
  for (const Case& c : cases) {
    CaseRun r = runCase(c.program, d);
    EXPECT_EQ(r.exit, 2) << c.program << "\n" << r.log;
    EXPECT_TRUE(logged(r.log, 172, c.number)) << c.program << "\n" << r.log;
    EXPECT_TRUE(std::regex_search(r.log, std::regex(std::string("of ") + c.names))) << c.program << "\n" << r.log;
    EXPECT_FALSE(hasTable(r.document, "OverallANOVA")) << c.program;
    EXPECT_EQ(r.listing.find("inf"), std::string::npos) << c.program;
    EXPECT_EQ(r.log.find("runtime error"), std::string::npos) << c.program;
  }
  // An infinite estimate of finite sums is printed as a word: defined behaviour.
  CaseRun r = runCase("proc ktl data=d; class g; model y = g x; estimate 'far' intercept 1e308 x 1e308; run;", d);
  EXPECT_EQ(r.log.find("runtime error"), std::string::npos) << r.log;
  EXPECT_TRUE(std::isinf(qortest::cellNumber(r.document, "Estimates", 0, "Estimate"))) << r.log;
}

TEST(HostileKtlInput, BadRequestsGetANumberedMessageAndANonZeroExit) {
  const std::vector<std::pair<std::string, std::string>> d = {{"d.csv", ktlData()}};
  const std::vector<std::pair<std::string, std::string>> wide = {{"d.csv", fileOf("examples/data/orthodont_wide.csv")}};
  struct Case {
    const char* what;
    const char* program;
    const std::vector<std::pair<std::string, std::string>>& data;
    int exit;
    uint32_t catalog, number;
    const char* absent;  // a table the request must not print, or null
  } cases[] = {
      {"DIVISOR=0", "proc ktl data=d; class g; model y = g; estimate 'a' g 1 -1 0 / divisor=0; run;", d, 1, 172, 168,
       "Estimates"},
      {"LS-means of a covariate", "proc ktl data=d; class g; model y = g x; lsmeans x; run;", d, 1, 172, 169, "LSMeans"},
      {"LS-means of an effect not in the model", "proc ktl data=d; class g; model y = x; lsmeans g; run;", d, 1, 172,
       169, "LSMeans"},
      {"five levels for four dependents",
       "proc ktl data=d; class Sex; model d8 d10 d12 d14 = Sex / nouni; repeated age 5; run;", wide, 2, 172, 75,
       "RepeatedLevelInfo"},
      {"a step without MODEL", "proc ktl data=d; run;", d, 2, 172, 170, nullptr},
      {"ANOVA without MODEL", "proc anova data=d; class g; run; quit;", d, 2, 172, 170, nullptr},
  };
  for (const Case& c : cases) {
    CaseRun r = runCase(c.program, c.data);
    EXPECT_EQ(r.exit, c.exit) << c.what << "\n" << r.log;
    EXPECT_TRUE(logged(r.log, c.catalog, c.number)) << c.what << "\n" << r.log;
    if (c.absent) {
      EXPECT_FALSE(hasTable(r.document, c.absent)) << c.what;
    }
  }
  // The right number of levels, and a divisor that is not 0, still run.
  CaseRun ok = runCase("proc ktl data=d; class Sex; model d8 d10 d12 d14 = Sex / nouni; repeated age 4; run;", wide);
  EXPECT_EQ(ok.exit, 0) << ok.log;
  CaseRun halved = runCase("proc ktl data=d; class g; model y = g; estimate 'a' g 2 -2 0 / divisor=2;\n"
                           "estimate 'b' g 1 -1 0; run;", d);
  ASSERT_EQ(halved.exit, 0) << halved.log;
  EXPECT_DOUBLE_EQ(qortest::cellNumber(halved.document, "Estimates", 0, "Estimate"),
                   qortest::cellNumber(halved.document, "Estimates", 1, "Estimate"));
}

TEST(HostileKtlInput, WeightsAndFrequenciesNotTakenAsTheyStandAreNoted) {
  const std::vector<std::pair<std::string, std::string>> d = {{"d.csv", ktlData()}};
  // Rows 4 and 6 have the weights 0 and -2, rows 3 and 5 the frequencies 0
  // and -1, row 2 the frequency 1.5 (counted once).
  CaseRun r = runCase("proc ktl data=d; class g; model y = g x; weight w; freq f; run;", d);
  EXPECT_EQ(r.exit, 0) << r.log;
  EXPECT_NE(r.log.find("NOTE: 2 observations with zero or negative weights"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("NOTE: 2 observations with frequencies below 1"), std::string::npos) << r.log;
  EXPECT_TRUE(logged(r.log, 172, 163)) << r.log;
  EXPECT_EQ(qortest::cellNumber(r.document, "NObs", 0, "NObsUsed"), 8);
  EXPECT_EQ(qortest::cellNumber(r.document, "NObs", 0, "SumFreqsRead"), 10);
  // One such weight (x is 0 in row 0): the singular form.
  CaseRun one = runCase("proc ktl data=d; class g; model y = g; weight x; run;", d);
  EXPECT_TRUE(logged(one.log, 172, 159)) << one.log;
  // Without such values nothing is noted.
  CaseRun none = runCase("proc ktl data=d; class g; model y = g; freq k; run;", d);
  EXPECT_EQ(none.exit, 0) << none.log;
  for (uint32_t n = 159; n <= 164; n++) EXPECT_FALSE(logged(none.log, 172, n)) << n << "\n" << none.log;
}

// Sanitized builds are too slow for the time bounds (sanitizer_skip).
TEST(HostileKtlInput, OddButValidStepsAreQuick) {
  // More regressors than observations: every column lies in the span of the
  // others, so every Type III test has 0 degrees of freedom.
  std::string wide = "y";
  for (int j = 1; j <= 1000; j++) wide += ",x" + std::to_string(j);
  wide += "\n";
  for (int i = 0; i < 100; i++) {
    wide += std::to_string((i * 37) % 11 * 0.5);
    for (int j = 1; j <= 1000; j++) wide += "," + std::to_string(((i + 3) * (j + 7) * 2654435761u) % 1000 / 100.0);
    wide += "\n";
  }
  CaseRun r = runCase("proc ktl data=w; model y = x1-x1000 / ss1 ss3; run;", {{"w.csv", wide}});
  EXPECT_EQ(r.exit, 0) << r.log.substr(0, 2000);
  EXPECT_LT(r.seconds, 3.0);
  const qor::host::OutputTable* t1 = r.document.findTable("ModelANOVA", 0);
  const qor::host::OutputTable* t3 = r.document.findTable("ModelANOVA", 1);
  ASSERT_TRUE(t1 && t3);
  ASSERT_EQ(t3->rows.size(), 1000u);
  double rank = 0;
  for (size_t k = 0; k < t3->rows.size(); k++) {
    EXPECT_EQ(qortest::cellNumber(*t3, k, "DF"), 0) << k;
    rank += qortest::cellNumber(*t1, k, "DF");
  }
  EXPECT_EQ(rank, 99);  // the Type I tests share the n - 1 degrees of freedom
  // Many steps that stop at once.
  CaseRun many = runCase(repeat("proc ktl; run;\n", 20000), {});
  EXPECT_EQ(many.exit, 2);
  EXPECT_LT(many.seconds, 1.0);
}

}  // namespace

