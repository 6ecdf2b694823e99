// Tarnvel under hostile and degenerate programs and data, run through the qor
// program: each case ends with its exit status and numbered message, leaves
// no temporary file, and a fit whose estimates do not exist says so in its
// ConvergenceStatus.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_messages.h"
#include "qor_test.h"

namespace {

std::string tvlHostileFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TvlHostileRun {
  int exit;
  std::string log;
  nlohmann::json doc;
  std::vector<std::string> temporaries;  // .tmp files left in the run's directory
  std::string dir;                       // the run's directory (--data and --out)
};

TvlHostileRun tvlRunQor(const std::string& program, const std::string& csvName, const std::string& csv) {
  static int serial = 0;
  const std::string dir =
      ::testing::TempDir() + "/qor_tvlhostile_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
  mkdir(dir.c_str(), 0700);
  std::ofstream(dir + "/prog.qor", std::ios::binary) << program;
  std::ofstream(dir + "/" + csvName, std::ios::binary) << csv;
  const std::string cmd = "timeout 60 " + std::string(QOR_BIN_DIR) + "/qor " + dir + "/prog.qor --data " + dir +
                          " --out " + dir + " --log " + dir + "/run.log --listing " + dir + "/run.lst --json " + dir +
                          "/out.json --html " + dir + "/out.html >/dev/null 2>" + dir + "/stderr";
  const int status = std::system(cmd.c_str());
  TvlHostileRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, tvlHostileFile(dir + "/run.log") + tvlHostileFile(dir + "/stderr"), {}, {}, dir};
  r.doc = nlohmann::json::parse(tvlHostileFile(dir + "/out.json"), nullptr, false);
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).find(".tmp") != std::string::npos) r.temporaries.push_back(e->d_name);
    closedir(d);
  }
  return r;
}

// The first row of a table of the document, or null.
const nlohmann::json* tvlFirstRow(const nlohmann::json& doc, const std::string& table) {
  const nlohmann::json* found = nullptr;
  std::vector<const nlohmann::json*> open{&doc};
  while (!open.empty() && !found) {
    const nlohmann::json* o = open.back();
    open.pop_back();
    if (o->is_object()) {
      if (o->value("kind", "") == "table" && o->value("name", "") == table && o->contains("rows") &&
          !(*o)["rows"].empty())
        found = &(*o)["rows"][0];
      for (const auto& v : o->items()) open.push_back(&v.value());
    } else if (o->is_array()) {
      for (const auto& v : *o) open.push_back(&v);
    }
  }
  return found;
}

std::string tvlOperatorChain(const std::string& term, const std::string& op, int n) {
  std::string s = term;
  for (int i = 1; i < n; i++) s += op + term;
  return s;
}

// Forty rows: x in 0..5, y = 1 exactly when x > 2 (complete separation), q
// the same but mixed at x = 3 (quasi-complete), c all zero, name character;
// ev events of tr trials, half events that are not whole.
std::string tvlSeparatedData() {
  std::string s = "g,x,y,q,c,name,YEAR,ev,tr,half\n";
  for (int i = 0; i < 40; i++) {
    const int x = i % 6;
    char row[96];
    std::snprintf(row, sizeof row, "%d,%d,%d,%d,0,n%d,%d,%d,%d,%g\n", i / 4, x, x > 2 ? 1 : 0,
                  x > 3 || (x == 3 && (i / 6) % 2) ? 1 : 0, i % 3, 2000 + i % 7, i % 3, 3 + i % 4, i % 3 + 0.5);
    s += row;
  }
  return s;
}

TEST(TarnvelHostile, EveryEndingIsSaidWithItsReasonAndLeavesNoTemporaryFile) {
  const std::string data = tvlSeparatedData();
  struct Case {
    const char* what;
    std::string program;
    int exit;
    uint32_t catalog, number;
    int status;  // ConvergenceStatus Status; -1 when not checked
  } cases[] = {
      // Flat chains of operators run however long they are (their values in
      // FlatChainsOfAnyLengthRun); a tree nested taller than the limit is
      // refused with it, without a stack overflow.
      {"a chain under the limit", "proc tarnvel data=sd;\nz = " + tvlOperatorChain("x", "+", 450) + ";\nmodel y = z;\nrun;", 0, 0,
       0, 0},
      {"derivatives of a product under the limit",
       "proc tarnvel data=sd;\n_mu_ = _linp_" + tvlOperatorChain("", "*1", 450) + ";\nmodel x = y;\nrun;", 0, 0, 0,
       -1},
      {"derivatives of a product of 2,000 factors",
       "proc tarnvel data=sd;\n_mu_ = _linp_" + tvlOperatorChain("", "*1", 2000) + ";\nmodel x = y;\nrun;", 0, 0, 0,
       -1},
      {"chains of 400 sums nested three deep",
       "proc tarnvel data=sd;\nz = ((" + tvlOperatorChain("x", "+", 400) + ")+" + tvlOperatorChain("x", "+", 400) + ")+" +
           tvlOperatorChain("x", "+", 400) + ";\nmodel y = x;\nrun;",
       2, 130, 18, -1},
      {"chains of 400 sums nested two deep, with derivatives",
       "proc tarnvel data=sd;\n_mu_ = _linp_ + 0 * ((" + tvlOperatorChain("x", "+", 400) + ")+" +
           tvlOperatorChain("x", "+", 400) + ");\nmodel x = y;\nrun;",
       0, 0, 0, -1},
      // Estimates that do not exist.
      {"complete separation", "proc tarnvel data=sd;\nmodel y(event='1') = x / dist=binary;\nrun;", 1, 839, 1460, 3},
      {"quasi-complete separation", "proc tarnvel data=sd;\nmodel q(event='1') = x / dist=binary;\nrun;", 1, 839,
       1461, 3},
      {"complete separation under Laplace",
       "proc tarnvel data=sd method=laplace;\nclass g;\nmodel y(event='1') = x / dist=binary;\n"
       "random intercept / subject=g;\nrun;",
       1, 839, 1460, -1},
      {"all-zero counts", "proc tarnvel data=sd;\nmodel c = x / dist=poisson;\nrun;", 1, 839, 1462, 3},
      {"a binary fit whose estimates exist",
       "proc tarnvel data=sd;\nmodel q(event='1') = YEAR / dist=binary;\nrun;", 0, 0, 0, 0},
      // Statements that were accepted as something else.
      {"a character regressor outside CLASS", "proc tarnvel data=sd;\nmodel y = name x;\nrun;", 2, 839, 1464, -1},
      {"an undefined variable in a programming statement",
       "proc tarnvel data=sd;\nz = nosuchvar + 1;\nmodel y = x;\nrun;", 0, 130, 19, 0},
      // Events and trials: swapped (events above trials in every row), and
      // events that are not whole.
      {"events above trials", "proc tarnvel data=sd;\nmodel tr/ev = x / dist=binomial;\nrun;", 2, 839, 527, -1},
      {"events not whole", "proc tarnvel data=sd;\nmodel half/tr = x / dist=binomial;\nrun;", 0, 839, 1465, 0},
      // A display note leaves a converged fit's exit status alone.
      {"levels not printed", "proc tarnvel data=sd noclprint=5;\nclass g;\nmodel y = x;\nrandom intercept / subject=g;\nrun;",
       0, 839, 174, 0},
  };
  for (const Case& c : cases) {
    const TvlHostileRun r = tvlRunQor(c.program, "sd.csv", data);
    EXPECT_EQ(r.exit, c.exit) << c.what << "\n" << r.log.substr(0, 3000);
    if (c.catalog) {
      EXPECT_TRUE(logged(r.log, c.catalog, c.number)) << c.what << "\n" << r.log.substr(0, 3000);
    }
    if (c.exit == 2) {
      EXPECT_NE(r.log.find("ERROR: "), std::string::npos) << c.what;
    }
    EXPECT_TRUE(r.temporaries.empty()) << c.what << ": " << r.temporaries[0];
    if (c.status >= 0) {
      const nlohmann::json* status = tvlFirstRow(r.doc, "ConvergenceStatus");
      ASSERT_NE(status, nullptr) << c.what;
      EXPECT_EQ((*status)[1].get<int>(), c.status) << c.what;
    }
  }
}

// A table of the document by name, or null.
const nlohmann::json* tvlTable(const nlohmann::json& doc, const std::string& name) {
  if (!doc.is_object() || !doc.contains("tables")) return nullptr;
  for (const auto& t : doc["tables"])
    if (t.value("name", "") == name) return &t;
  return nullptr;
}

// The number in row r, column named column, of a table; NaN when absent.
double tvlCell(const nlohmann::json* t, size_t r, const std::string& column) {
  if (!t || r >= (*t)["rows"].size()) return NAN;
  const auto& columns = (*t)["columns"];
  for (size_t c = 0; c < columns.size(); c++)
    if (columns[c].value("name", "") == column && (*t)["rows"][r][c].is_number()) return (*t)["rows"][r][c].get<double>();
  return NAN;
}

// Chains of 10^5 operators of one level, whose values are exact however
// they are associated: each gives w = YEAR, so that the fit of y on x and w
// is the fit of y on x and YEAR. (+ and - with w the sum over its count; *
// and / of s = +-1 around YEAR, as many of each; OR of false comparisons and a last true one.)
TEST(TarnvelHostile, FlatChainsOfAnyLengthRun) {
  const int n = 100000;
  std::string data = "x,y,YEAR,s\n";
  for (int i = 0; i < 40; i++)
    data += std::to_string(1 + 0.01 * (i % 7)) + "," + std::to_string(0.1 * i + (i * 37 % 11) * 0.3) + "," +
            std::to_string(1 + i % 3) + "," + (i % 2 ? "-1" : "1") + "\n";
  std::string sum = "YEAR", products = "YEAR", ors;
  int count = 1;
  for (int i = 1; i < n; i++) {
    const bool minus = i % 3 == 1;
    sum += minus ? "-YEAR" : "+YEAR";
    count += minus ? -1 : 1;
    products += i % 2 ? "*s" : "/s";
    ors += "YEAR=" + std::to_string(4 + i % 5) + " or ";
  }
  products += "/s";  // as many quotients as products
  struct Case {
    const char* what;
    std::string statements;
  } cases[] = {
      {"additions", "w = (" + tvlOperatorChain("YEAR", "+", n) + ") / " + std::to_string(n) + ";"},
      {"additions and subtractions", "w = (" + sum + ") / " + std::to_string(count) + ";"},
      {"products and quotients", "w = " + products + ";"},
      {"ORs in an IF", "w = 0;\nif " + ors + "YEAR=1 then w = 1;\nelse w = YEAR;\nif w = 1 then w = YEAR;"},
  };
  const TvlHostileRun plain = tvlRunQor("proc tarnvel data=ch;\nmodel y = x YEAR / solution;\nrun;", "ch.csv", data);
  ASSERT_EQ(plain.exit, 0) << plain.log;
  const nlohmann::json* want = tvlTable(plain.doc, "ParameterEstimates");
  for (const Case& c : cases) {
    const TvlHostileRun r =
        tvlRunQor("proc tarnvel data=ch;\n" + c.statements + "\nmodel y = x w / solution;\nrun;", "ch.csv", data);
    ASSERT_EQ(r.exit, 0) << c.what << "\n" << r.log.substr(0, 2000);
    const nlohmann::json* got = tvlTable(r.doc, "ParameterEstimates");
    for (size_t row = 0; row < 3; row++)
      EXPECT_EQ(tvlCell(got, row, "Estimate"), tvlCell(want, row, "Estimate")) << c.what << " row " << row;
    EXPECT_TRUE(r.temporaries.empty()) << c.what;
  }
}

// The sleep study's rows, each with the columns extra makes of its place,
// reaction time and days.
std::string tvlSleepStudyWith(const std::string& columns,
                              const std::function<std::string(int, double, double)>& extra) {
  std::ifstream in(std::string(QOR_SOURCE_DIR) + "/examples/data/sleepstudy.csv");
  std::string line, data = "Reaction,Days,Subject," + columns + "\n";
  std::getline(in, line);
  for (int row = 0; std::getline(in, line); row++) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    data += line + extra(row, std::stod(line.substr(0, comma)), std::stod(line.substr(comma + 1))) + "\n";
  }
  return data;
}

// The sleep study with its response moved by 1e9: every covariance
// parameter and standard error, and the slope, as without the move, the
// intercept moved by 1e9.
// The sleep study with Moved, the reaction time plus 1e9, and Back, Moved
// less 1e9 (exact in double: the values Moved holds, back near 0); G is 1 in
// the first 90 rows and 2 after them, Mixed is Moved where G is 1 and Back
// where it is 2.
std::string tvlMovedSleepStudy() {
  return tvlSleepStudyWith("Moved,Back,G,Mixed", [](int row, double y, double) {
    const double far = y + 1e9;
    char value[128];
    std::snprintf(value, sizeof value, ",%.17g,%.17g,%d,%.17g", far, far - 1e9, row < 90 ? 1 : 2,
                  row < 90 ? far : far - 1e9);
    return std::string(value);
  });
}

TEST(TarnvelHostile, ANormalFitDoesNotDependOnTheResponsesLocation) {
  const std::string moved = tvlMovedSleepStudy();
  const std::string step = "proc tarnvel data=sm;\nclass Subject;\nmodel %s = Days / solution;\n"
                           "random intercept / subject=Subject;\nrun;";
  char own[256], far[256];
  std::snprintf(own, sizeof own, step.c_str(), "Reaction");
  std::snprintf(far, sizeof far, step.c_str(), "Moved");
  const TvlHostileRun a = tvlRunQor(own, "sm.csv", moved), b = tvlRunQor(far, "sm.csv", moved);
  ASSERT_EQ(a.exit, 0) << a.log;
  ASSERT_EQ(b.exit, 0) << b.log;
  const nlohmann::json *ca = tvlTable(a.doc, "CovParms"), *cb = tvlTable(b.doc, "CovParms");
  for (size_t r = 0; r < 2; r++)
    for (const char* column : {"Estimate", "StdErr"}) {
      const double x = tvlCell(ca, r, column), y = tvlCell(cb, r, column);
      EXPECT_NEAR(y, x, 1e-7 * std::fabs(x)) << r << " " << column;
    }
  const nlohmann::json *pa = tvlTable(a.doc, "ParameterEstimates"), *pb = tvlTable(b.doc, "ParameterEstimates");
  EXPECT_NEAR(tvlCell(pb, 0, "Estimate") - 1e9, tvlCell(pa, 0, "Estimate"), 1e-5);
  EXPECT_NEAR(tvlCell(pb, 0, "StdErr"), tvlCell(pa, 0, "StdErr"), 1e-7 * tvlCell(pa, 0, "StdErr"));
  EXPECT_NEAR(tvlCell(pb, 1, "Estimate"), tvlCell(pa, 1, "Estimate"), 1e-9 * std::fabs(tvlCell(pa, 1, "Estimate")));
}

// The sleep study moved by 1e9 and that move taken back: a fit without random effects of the moved
// response equals the fit of the values it holds, every estimate but the
// intercept and every standard error, scale and -2 log L to 1e-11 relative;
// the intercept to its last place at 1e9. The moved response's own sums
// lose the digits of its spread (the fit could not start).
TEST(TarnvelHostile, AFitWithoutRandomEffectsDoesNotDependOnTheResponsesLocation) {
  const std::string moved = tvlMovedSleepStudy();
  for (const char* classes : {"", "class Subject;\n"}) {
    const std::string effects = *classes ? "Days Subject" : "Days";
    auto step = [&](const char* y) {
      return std::string("proc tarnvel data=sm;\n") + classes + "model " + y + " = " + effects +
             " / dist=normal solution;\nrun;";
    };
    const TvlHostileRun a = tvlRunQor(step("Back"), "sm.csv", moved), b = tvlRunQor(step("Moved"), "sm.csv", moved);
    ASSERT_EQ(a.exit, 0) << a.log;
    ASSERT_EQ(b.exit, 0) << b.log;
    const nlohmann::json *pa = tvlTable(a.doc, "ParameterEstimates"), *pb = tvlTable(b.doc, "ParameterEstimates");
    ASSERT_TRUE(pa && pb);
    ASSERT_EQ((*pa)["rows"].size(), (*pb)["rows"].size());
    EXPECT_NEAR(tvlCell(pb, 0, "Estimate") - 1e9, tvlCell(pa, 0, "Estimate"), 2.4e-7) << classes;
    for (size_t r = 0; r < (*pa)["rows"].size(); r++) {
      for (const char* column : {"Estimate", "StdErr"}) {
        if (r == 0 && column[0] == 'E') continue;
        const double x = tvlCell(pa, r, column), y = tvlCell(pb, r, column);
        if (std::isnan(x)) continue;
        EXPECT_NEAR(y, x, 1e-11 * std::fabs(x) + 1e-11) << classes << " row " << r << " " << column;
      }
    }
    const double la = tvlCell(tvlTable(a.doc, "FitStatistics"), 0, "Value");
    const double lb = tvlCell(tvlTable(b.doc, "FitStatistics"), 0, "Value");
    EXPECT_NEAR(lb, la, 1e-11 * std::fabs(la)) << classes;
  }
  // By groups, one far from 0 and one not: the predictions of the OUTPUT
  // data set are the response's own, group by group.
  auto predictions = [&](const char* y) {
    const TvlHostileRun r = tvlRunQor(std::string("proc tarnvel data=sm;\nby G;\nmodel ") + y +
                                          " = Days / dist=normal;\noutput out=o pred=p;\nrun;",
                                      "sm.csv", moved);
    EXPECT_EQ(r.exit, 0) << r.log;
    std::vector<std::pair<int, double>> out;
    std::istringstream in(tvlHostileFile(r.dir + "/o.csv"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      // Reaction,Days,Subject,Moved,Back,G,Mixed,p
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string field; std::getline(fields, field, ',');) f.push_back(field);
      if (f.size() == 8) out.push_back({std::stoi(f[5]), std::stod(f[7])});
    }
    return out;
  };
  const auto mixed = predictions("Mixed"), back = predictions("Back");
  ASSERT_EQ(mixed.size(), 180u);
  ASSERT_EQ(back.size(), 180u);
  for (size_t i = 0; i < 180; i++) {
    const double moveBack = mixed[i].first == 1 ? 1e9 : 0;
    EXPECT_NEAR(mixed[i].second - moveBack, back[i].second, 2.4e-7) << i;
  }
}

// The sleep study with Y0 to Y4, the reaction time times 2^-20, 1e-6, 1e3,
// 1e6 and 1e10.
const double kTvlResponseFactors[] = {0x1p-20, 1e-6, 1e3, 1e6, 1e10};

std::string tvlScaledSleepStudy() {
  return tvlSleepStudyWith("Y0,Y1,Y2,Y3,Y4", [](int, double y, double) {
    std::string scaled;
    for (double c : kTvlResponseFactors) {
      char value[40];
      std::snprintf(value, sizeof value, ",%.17g", y * c);
      scaled += value;
    }
    return scaled;
  });
}

// A normal fit without random effects of the response times c against the
// fit of the response itself, with and without a CLASS effect: estimates,
// standard errors and limits times c (the scale times c^2), t, F, df and
// p-values as they are, in every table the statements print; -2 Res Log
// Likelihood and the information criteria moved by (n - rank) log c^2 (ML:
// n log c^2); the OUTPUT predictions times c. The absolute tolerances of the
// fit and of its covariance lost the Scale's standard error from x1e3, the
// covariance from x1e6, and Days' standard error at x1e-6.
TEST(TarnvelHostile, AFitWithoutRandomEffectsDoesNotDependOnTheResponsesScale) {
  const std::string data = tvlScaledSleepStudy();
  struct Model {
    const char *options, *statements;
    int rank, objectiveCount;  // REML: n - rank; ML: n
  };
  const Model models[] = {
      {"", "model %s = Days / dist=normal solution;\nestimate \"d\" Days 2;\ncontrast \"c\" Days 1;\n", 2, 178},
      {" noreml", "model %s = Days / dist=normal solution;\n", 2, 180},
      {"", "class Subject;\nmodel %s = Days Subject / dist=normal solution htype=1,2,3;\nlsmeans Subject / diff;\n"
       "estimate \"d\" Days 2;\ncontrast \"c\" Days 1;\n",
       19, 161}};
  for (const Model& m : models) {
    auto run = [&](const std::string& y) {
      char statements[512];
      std::snprintf(statements, sizeof statements, m.statements, y.c_str());
      return tvlRunQor(std::string("proc tarnvel data=sc") + m.options + ";\n" + statements +
                           "output out=o pred=p;\nrun;",
                       "sc.csv", data);
    };
    auto predictions = [](const TvlHostileRun& r) {
      std::vector<double> out;
      std::istringstream in(tvlHostileFile(r.dir + "/o.csv"));
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) out.push_back(std::stod(line.substr(line.rfind(',') + 1)));
      return out;
    };
    const TvlHostileRun a = run("Reaction");
    ASSERT_EQ(a.exit, 0) << a.log;
    ASSERT_NE(tvlTable(a.doc, "ParameterEstimates"), nullptr);
    ASSERT_NE(tvlTable(a.doc, "Tests3"), nullptr);
    const std::vector<double> pa = predictions(a);
    ASSERT_EQ(pa.size(), 180u);
    for (size_t f = 0; f < sizeof kTvlResponseFactors / sizeof *kTvlResponseFactors; f++) {
      const double c = kTvlResponseFactors[f];
      const std::string what = m.options + std::string(m.statements).substr(0, 14) + " x" + std::to_string(c);
      const TvlHostileRun b = run("Y" + std::to_string(f));
      ASSERT_EQ(b.exit, 0) << what << b.log;
      for (const char* name :
           {"ParameterEstimates", "Tests1", "Tests2", "Tests3", "Contrasts", "Estimates", "LSMeans", "Diffs"}) {
        const nlohmann::json *ta = tvlTable(a.doc, name), *tb = tvlTable(b.doc, name);
        if (!ta) {
          // A table the statements do not ask for.
          EXPECT_EQ(tb, nullptr) << what << " " << name;
          continue;
        }
        ASSERT_TRUE(ta && tb) << what << " " << name;
        ASSERT_EQ((*ta)["rows"].size(), (*tb)["rows"].size()) << what << " " << name;
        for (size_t r = 0; r < (*ta)["rows"].size(); r++) {
          const bool scale = (*ta)["rows"][r][0] == "Scale";
          if (scale) {
            EXPECT_FALSE(std::isnan(tvlCell(tb, r, "StdErr"))) << what;
          }
          for (const char* column : {"Estimate", "StdErr", "DF", "tValue", "Probt", "NumDF", "DenDF", "FValue",
                                     "ProbF"}) {
            bool present = false;
            for (const auto& col : (*ta)["columns"]) present = present || col.value("name", "") == column;
            if (!present) continue;
            const double x = tvlCell(ta, r, column), y = tvlCell(tb, r, column);
            if (std::isnan(x)) {
              // The aliased level's and the Scale's missing cells.
              EXPECT_TRUE(std::isnan(y)) << what << " " << name << " row " << r << " " << column;
              continue;
            }
            const bool unit = column[0] == 'E' || column[0] == 'S';
            const double want = unit ? x * (scale ? c * c : c) : x;
            EXPECT_NEAR(y, want, 1e-9 * std::fabs(want) + (column[0] == 'P' ? 1e-300 : 0))
                << what << " " << name << " row " << r << " " << column;
          }
        }
      }
      const nlohmann::json *fa = tvlTable(a.doc, "FitStatistics"), *fb = tvlTable(b.doc, "FitStatistics");
      ASSERT_TRUE(fa && fb) << what;
      const double moved = m.objectiveCount * std::log(c * c);
      for (size_t r = 0; r < (*fa)["rows"].size(); r++)
        EXPECT_NEAR(tvlCell(fb, r, "Value"), tvlCell(fa, r, "Value") + moved, 1e-9 * std::fabs(moved))
            << what << " row " << r;
      const std::vector<double> pb = predictions(b);
      ASSERT_EQ(pb.size(), 180u) << what;
      for (size_t i = 0; i < 180; i++) EXPECT_NEAR(pb[i], c * pa[i], 1e-9 * c * std::fabs(pa[i])) << what << " " << i;
    }
  }
}

// A normal random-intercept fit of the sleep study times c: from 1e3 up
// the covariance parameters and their standard errors are the reaction
// time's times c^2, the fixed effects' times c; at 2^-20 and 1e-6 the
// variance of a variance estimate falls below the tolerances of the fit and
// its tables (the CovParms standard errors went missing, Days' standard
// error was 0, the estimates drifted at 1e-8), and the fit is refused with
// its reason.
TEST(TarnvelHostile, ANormalMixedFitOfATinySpreadIsRefused) {
  const std::string data = tvlScaledSleepStudy();
  auto run = [&](const std::string& y) {
    return tvlRunQor("proc tarnvel data=sc;\nclass Subject;\nmodel " + y +
                         " = Days / solution;\nrandom intercept / subject=Subject;\nrun;",
                     "sc.csv", data);
  };
  const TvlHostileRun a = run("Reaction");
  ASSERT_EQ(a.exit, 0) << a.log;
  EXPECT_FALSE(logged(a.log, 839, 1471));
  // The message names the response's standard deviation (over n).
  double sum = 0, squares = 0;
  int n = 0;
  std::istringstream rows(data);
  std::string line;
  std::getline(rows, line);
  while (std::getline(rows, line)) {
    const double y = std::stod(line.substr(0, line.find(',')));
    sum += y;
    squares += y * y;
    n++;
  }
  const double sd = std::sqrt(squares / n - (sum / n) * (sum / n));
  for (size_t f = 0; f < sizeof kTvlResponseFactors / sizeof *kTvlResponseFactors; f++) {
    const double c = kTvlResponseFactors[f];
    const TvlHostileRun b = run("Y" + std::to_string(f));
    if (c < 1) {
      EXPECT_EQ(b.exit, 2) << c;
      EXPECT_TRUE(logged(b.log, 839, 1471)) << c << b.log;
      char named[64];
      std::snprintf(named, sizeof named, "(standard deviation %g)", sd * c);
      EXPECT_NE(b.log.find(named), std::string::npos) << c << b.log;
      EXPECT_EQ(tvlTable(b.doc, "CovParms"), nullptr) << c;
      continue;
    }
    ASSERT_EQ(b.exit, 0) << c << b.log;
    for (const char* name : {"CovParms", "ParameterEstimates"}) {
      const nlohmann::json *ta = tvlTable(a.doc, name), *tb = tvlTable(b.doc, name);
      ASSERT_TRUE(ta && tb) << c << name;
      const double unit = name[0] == 'C' ? c * c : c;
      for (size_t r = 0; r < (*ta)["rows"].size(); r++)
        for (const char* column : {"Estimate", "StdErr"}) {
          const double x = tvlCell(ta, r, column) * unit;
          EXPECT_NEAR(tvlCell(tb, r, column), x, 1e-9 * std::fabs(x)) << c << " " << name << " row " << r;
        }
    }
  }
}

// A response in a power of two takes its offset along, and a response far
// from 0 as well as of a large spread gets its intercept back from both: the
// fit of 1e6 (y + o) with the offset 1e6 o, and of 1e9 + 1e6 y, against the
// fit of y + o with the offset o and of y (y the reaction time, o an offset
// of Days and the row's place).
TEST(TarnvelHostile, AScaledFitTakesItsOffsetAndShiftAlong) {
  const std::string data = tvlSleepStudyWith("Off,OffM,R2,YO,YM", [](int row, double y, double days) {
    const double off = 3 * days + row % 7;
    char value[160];
    std::snprintf(value, sizeof value, ",%.17g,%.17g,%.17g,%.17g,%.17g", off, off * 1e6, y + off, (y + off) * 1e6,
                  1e9 + 1e6 * y);
    return std::string(value);
  });
  struct Case {
    const char *own, *scaled;
    double shift;
  };
  for (const Case& c : {Case{"R2 = Days Subject / offset=Off", "YO = Days Subject / offset=OffM", 0},
                        Case{"Reaction = Days Subject /", "YM = Days Subject /", 1e9}}) {
    auto run = [&](const char* model) {
      return tvlRunQor(std::string("proc tarnvel data=so;\nclass Subject;\nmodel ") + model +
                           " dist=normal solution;\nrun;",
                       "so.csv", data);
    };
    const TvlHostileRun a = run(c.own), b = run(c.scaled);
    ASSERT_EQ(a.exit, 0) << a.log;
    ASSERT_EQ(b.exit, 0) << b.log;
    const nlohmann::json *pa = tvlTable(a.doc, "ParameterEstimates"), *pb = tvlTable(b.doc, "ParameterEstimates");
    ASSERT_TRUE(pa && pb);
    ASSERT_EQ((*pa)["rows"].size(), (*pb)["rows"].size());
    for (size_t r = 0; r < (*pa)["rows"].size(); r++) {
      const bool scale = (*pa)["rows"][r][0] == "Scale";
      const double unit = scale ? 1e12 : 1e6, moved = r == 0 ? c.shift : 0;
      for (const char* column : {"Estimate", "StdErr"}) {
        const double x = tvlCell(pa, r, column);
        if (std::isnan(x)) continue;
        const double y = (tvlCell(pb, r, column) - (column[0] == 'E' ? moved : 0)) / unit;
        EXPECT_NEAR(y, x, 1e-9 * std::fabs(x)) << c.scaled << " row " << r << " " << column;
      }
    }
  }
}

// A binary random-intercept model of 1,500 rows, whose pseudo-likelihood
// objective is near 7,000: the default fit reaches the fixed point (its last
// inner run ends at a small gradient), where a fit from another start
// arrives too. The inner runs stopped by their relative test used to leave
// the variance 5e-5 short of it.
std::string tvlBinaryRandomIntercept() {
  uint64_t state = 1;
  auto uniform = [&state]() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return ((double)(state >> 11) + 0.5) / 9007199254740992.0;
  };
  auto gauss = [&]() {
    const double r = std::sqrt(-2 * std::log(uniform()));
    return r * std::cos(2 * M_PI * uniform());
  };
  std::string s = "s,x,y\n";
  for (int subject = 0; subject < 60; subject++) {
    const double u = 0.9 * gauss();
    for (int j = 0; j < 25; j++) {
      const double x = gauss(), p = 1 / (1 + std::exp(-(-0.3 + 0.8 * x + u)));
      char row[64];
      std::snprintf(row, sizeof row, "%d,%.4f,%d\n", subject, x, uniform() < p ? 1 : 0);
      s += row;
    }
  }
  return s;
}

TEST(TarnvelHostile, ThePseudoLikelihoodFitReachesItsFixedPoint) {
  const std::string data = tvlBinaryRandomIntercept();
  const std::string model = "class s;\nmodel y(event='1') = x / dist=binary;\nrandom intercept / subject=s;\n";
  const TvlHostileRun byDefault = tvlRunQor("proc tarnvel data=pl;\n" + model + "run;", "pl.csv", data);
  const TvlHostileRun fromTwo =
      tvlRunQor("proc tarnvel data=pl pconv=1e-10;\n" + model + "parms (2);\nrun;", "pl.csv", data);
  ASSERT_EQ(byDefault.exit, 0) << byDefault.log;
  ASSERT_EQ(fromTwo.exit, 0) << fromTwo.log;
  const nlohmann::json* history = tvlTable(byDefault.doc, "IterHistory");
  ASSERT_NE(history, nullptr);
  EXPECT_LT(tvlCell(history, (*history)["rows"].size() - 1, "MaxGradient"), 1e-4);
  const double a = tvlCell(tvlTable(byDefault.doc, "CovParms"), 0, "Estimate");
  const double b = tvlCell(tvlTable(fromTwo.doc, "CovParms"), 0, "Estimate");
  EXPECT_NEAR(a, b, 2e-6) << a << " " << b;
  EXPECT_NEAR(a, 0.988799, 2e-6);
}

// A Norva fit that stops where its likelihood cannot be evaluated (two rows
// of a subject at one position) ends with an error line that says so.
TEST(TarnvelHostile, ANorvaFitWithoutALikelihoodSaysWhyInAnError) {
  const TvlHostileRun r = tvlRunQor(
      "proc norva data=dup;\nclass s t; model y = x; repeated t / subject=s type=ar(1);\nrun;", "dup.csv",
      "s,t,y,x\n1,1,9.1,1\n1,2,10.4,2\n1,2,11.2,2\n1,3,8.7,3\n2,1,12.3,1\n2,2,9.9,2\n2,2,10.8,2\n2,3,11.5,3\n"
      "3,1,7.6,1\n3,2,10.1,2\n3,2,9.4,2\n3,3,12.0,3\n");
  EXPECT_EQ(r.exit, 2) << r.log;
  EXPECT_TRUE(logged(r.log, 337, 1430)) << r.log;
}

// ARH(1) over one subject of 180 observations: 181 parameters, whose
// derivative pairs once took more than 100 s an iteration history. A variance
// per observation has no interior optimum here, so the fit ends at its
// evaluation limit with the warning that says so, in seconds.
TEST(TarnvelHostile, ANorvaArh1OverOneLongSubjectEndsInSeconds) {
  std::string data = "s,t,x,y\n";
  double e = 0.0;
  uint32_t state = 88;
  for (int t = 1; t <= 180; ++t) {
    double z = -6.0;  // an Irwin-Hall normal from twelve uniforms
    for (int k = 0; k < 12; ++k) {
      state = state * 1664525u + 1013904223u;
      z += (state >> 8) / 16777216.0;
    }
    e = 0.6 * e + 0.8 * z;
    const double x = t / 180.0, sd = 1.0 + 0.5 * std::sin(t / 7.0) + 0.06 * (t % 5);
    data += "1," + std::to_string(t) + "," + std::to_string(x) + "," + std::to_string(2.0 + 3.0 * x + sd * e) + "\n";
  }
  const auto start = std::chrono::steady_clock::now();
  const TvlHostileRun r = tvlRunQor(
      "proc norva data=long;\nclass s t; model y = x; repeated t / subject=s type=arh(1);\nrun;", "long.csv", data);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.exit, 1) << r.log.substr(0, 3000);
  EXPECT_TRUE(logged(r.log, 337, 73)) << r.log.substr(0, 3000);
  EXPECT_LT(seconds, 15.0);  // some 3 s on one core
  EXPECT_TRUE(r.temporaries.empty());
}

// A step that runs out of memory names the reason in an error line: one G
// block of 3*10^5 levels is held packed (some 360 GB, beyond any machine the
// tests run on). The same levels as subjects fit, with the MIVQUE0 scale of
// 0 said (839/542) and set to 1.
TEST(TarnvelHostile, OutOfMemoryIsSaid) {
  auto rows = [](int n) {
    std::string data = "g,y\n";
    for (int i = 0; i < n; i++) data += std::to_string(i) + "," + std::to_string((i * 37) % 101 * 0.01) + "\n";
    return data;
  };
  const TvlHostileRun r =
      tvlRunQor("proc tarnvel data=big;\nclass g;\nmodel y = ;\nrandom g;\nrun;", "big.csv", rows(300000));
  EXPECT_EQ(r.exit, 2) << r.log.substr(0, 3000);
  EXPECT_TRUE(logged(r.log, 1, 16) || logged(r.log, 1, 240)) << r.log.substr(0, 3000);
  const TvlHostileRun f = tvlRunQor("proc tarnvel data=big;\nclass g;\nmodel y = ;\nrandom intercept / subject=g;\nrun;",
                                    "big.csv", rows(100000));
  EXPECT_EQ(f.exit, 0) << f.log.substr(0, 3000);
  EXPECT_TRUE(logged(f.log, 839, 542)) << f.log.substr(0, 3000);
  EXPECT_EQ(f.log.find("has no text"), std::string::npos) << f.log.substr(0, 3000);
}

}  // namespace
