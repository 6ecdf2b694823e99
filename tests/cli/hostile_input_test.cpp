// Norva under bad and extreme programs and data, run through the qor program:
// every case ends with its exit status and numbered message, within a time
// bound, and leaves no temporary or half-written file.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_messages.h"
#include "qor_test.h"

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
  const int status = std::system(cmd.c_str());
  CaseRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readAll(dir + "/run.log") + readAll(dir + "/stderr"), {}};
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

}  // namespace

