// Whole Tarnvel steps through the qor program on the shared data: the
// model-information and class-level tables of every BY group against the
// reference cases, and steps whose statements or data refuse the model.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "output/document.h"
#include "output/renderers.h"
#include "qor_test.h"

namespace tarnvel_model_tables_test {

namespace {

using qortest::readFile;

struct ProgramRun {
  int exitStatus = -1;
  std::string log;
  qor::host::Document doc;
};

const std::string& tempDir() {
  static const std::string dir = [] {
    std::string d = ::testing::TempDir() + "/tarnvel_" + std::to_string(getpid());
    mkdir(d.c_str(), 0700);
    return d;
  }();
  return dir;
}

ProgramRun runProgram(const std::string& name, const std::string& program,
                      const std::string& dataDir = QOR_SHARED_DIR "/data") {
  const std::string& dir = tempDir();
  ProgramRun run;
  const std::string base = dir + "/" + name;
  std::ofstream(base + ".qor") << program << "\n";
  // One BLAS thread: the fits of these small models gain nothing from
  // OpenBLAS's threads, whose start costs a tenth of a second a run.
  const std::string cmd = "OPENBLAS_NUM_THREADS=1 " + std::string(QOR_BIN_DIR) + "/qor " + base + ".qor --data " +
                          dataDir + " --log " + base + ".log --listing " + base + ".lst --json " + base +
                          ".json >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.log = readFile(base + ".log");
  std::string error;
  if (!qor::host::parseJsonDocument(readFile(base + ".json"), &run.doc, &error)) run.exitStatus = -2;
  return run;
}

std::string lower(std::string s) {
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}
// Blanks at the ends dropped, inner runs of blanks made one.
std::string normalized(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}
std::string cell(const qor::host::OutputTable& t, size_t row, const char* column) {
  const int c = t.columnIndex(column);
  if (c < 0 || row >= t.rows.size()) return "<none>";
  const qor::host::OutputCell& x = t.rows[row][(size_t)c];
  if (x.kind == qor::host::OutputCell::Text) return normalized(x.text);
  return std::to_string((long long)std::llround(x.kind == qor::host::OutputCell::Integer ? (double)x.integer : x.number));
}
// The value of the ModelInfo row whose description is label.
std::string info(const qor::host::OutputTable& t, const std::string& label) {
  for (size_t r = 0; r < t.rows.size(); r++)
    if (cell(t, r, "Descr") == label) return cell(t, r, "Value");
  return "<no row " + label + ">";
}

const nlohmann::json& models() {
  static nlohmann::json j = nlohmann::json::parse(readFile(QOR_SHARED_DIR "/reference/tarnvel/models.json"));
  return j["cases"];
}

void checkClassLevels(const qor::host::OutputTable* t, const nlohmann::json& want, const std::string& where) {
  if (want.empty()) {
    EXPECT_EQ(t, nullptr) << where;
    return;
  }
  ASSERT_NE(t, nullptr) << where;
  ASSERT_EQ(t->rows.size(), want.size()) << where;
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(cell(*t, i, "Class"), want[i]["class"].get<std::string>()) << where;
    EXPECT_EQ(cell(*t, i, "Levels"), std::to_string(want[i]["levels"].get<int>())) << where;
    EXPECT_EQ(cell(*t, i, "Values"), want[i]["values"].get<std::string>()) << where;
  }
}

void checkModelInfo(const qor::host::OutputTable* t, const nlohmann::json& want, const std::string& where) {
  ASSERT_NE(t, nullptr) << where;
  const std::string data = lower(info(*t, "Data Set"));
  EXPECT_NE(data.find(lower(want["data"].get<std::string>())), std::string::npos) << where << " " << data;
  if (want.contains("events")) {
    EXPECT_EQ(info(*t, "Response Variable (Events)"), want["events"].get<std::string>()) << where;
    EXPECT_EQ(info(*t, "Response Variable (Trials)"), want["trials"].get<std::string>()) << where;
  } else {
    EXPECT_EQ(info(*t, "Response Variable"), want["response"].get<std::string>()) << where;
  }
  EXPECT_NE(lower(info(*t, "Response Distribution")).find(want["distribution"].get<std::string>()), std::string::npos)
      << where << " " << info(*t, "Response Distribution");
  EXPECT_EQ(lower(info(*t, "Link Function")), want["link"].get<std::string>()) << where;
  if (want.contains("subject")) { EXPECT_EQ(info(*t, "Variance Matrix Blocked By"), want["subject"].get<std::string>()) << where; }
}

int countOf(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
  return n;
}

// A step got through the data pass: it ends at the first stage of the fit
// not built yet, or with RANDOM statements at the random-effect set-up.
// The first stage past the data pass that is not built yet says so.
const char kPastDataPass[] = "stage of the procedure is not available";
const char kAtRandomSetUp[] = "The random-effect set-up stage of the procedure is not available";
// The step went through its fit: it ended well, or a later stage that is
// not built yet said so once and ended it with 1012.
// A BY group of cbpp fitted alone has periods without a case: their
// estimates do not exist, and the fit says so.
bool separated(const std::string& log) {
  return log.find("separation of the data points") != std::string::npos;
}
bool throughTheFit(const std::string& log, int exitStatus) {
  const size_t stage = log.find(kPastDataPass);
  if (stage != std::string::npos)
    return exitStatus == 2 && log.find(kPastDataPass, stage + 1) == std::string::npos &&
           log.find("The step ended with return code 1012.") != std::string::npos;
  // A fit that stops short (a small model given every option) says so with
  // its warning and return code 4.
  if (exitStatus == 1) return (log.find("WARNING: The fit did not converge") != std::string::npos ||
                               separated(log)) &&
                              log.find("ERROR") == std::string::npos;
  return exitStatus == 0 && log.find("ERROR") == std::string::npos;
}
bool pastTheDataPass(const std::string& log) {
  return log.find(kPastDataPass) != std::string::npos || log.find("ERROR") == std::string::npos;
}
void expectAtTheFit(const ProgramRun& r, const std::string& where);

TEST(TarnvelModelTables, ReferenceCasesPrintModelInfoAndClassLevels) {
  for (const char* name : {"cbpp_binomial", "insectsprays_poisson", "mtcars_gamma", "mtcars_multinomial",
                           "mtcars_binary", "sleepstudy_normal"}) {
    const nlohmann::json& c = models()[name];
    ProgramRun r = runProgram(name, c["program"].get<std::string>());
    // The fit's later stages are not built yet: the first says so once.
    expectAtTheFit(r, name);
    // The family's link program runs before any mean is known: its start is in every link's domain.
    EXPECT_EQ(countOf(r.log, "Invalid function arguments"), 0) << name << "\n" << r.log;
    const qor::host::OutputTable *mi = nullptr, *cl = nullptr;
    for (const auto& t : r.doc.tables) {
      if (t.name == "ModelInfo") mi = &t;
      if (t.name == "ClassLevels") cl = &t;
    }
    checkModelInfo(mi, c["model_info"], name);
    checkClassLevels(cl, c["class_levels"], name);
  }
}

TEST(TarnvelModelTables, EveryByGroupPrintsItsOwnLevels) {
  const nlohmann::json& c = models()["cbpp_by_herd"];
  ProgramRun r = runProgram("cbpp_by_herd", c["program"].get<std::string>());
  EXPECT_TRUE(throughTheFit(r.log, r.exitStatus)) << r.log;
  std::vector<const qor::host::OutputTable*> infos, levels;
  for (const auto& t : r.doc.tables) {
    if (t.name == "ModelInfo") infos.push_back(&t);
    if (t.name == "ClassLevels") levels.push_back(&t);
  }
  const nlohmann::json& groups = c["groups"];
  ASSERT_EQ(levels.size(), groups.size());
  ASSERT_EQ(infos.size(), groups.size());
  for (size_t g = 0; g < groups.size(); g++) {
    const std::string where = "herd " + std::to_string(groups[g]["herd"].get<int>());
    EXPECT_NE(levels[g]->byLine.find("herd=" + std::to_string(groups[g]["herd"].get<int>())), std::string::npos)
        << levels[g]->byLine;
    checkClassLevels(levels[g], groups[g]["class_levels"], where);
    checkModelInfo(infos[g], c["model_info"], where);
  }
}

const nlohmann::json& dataPass() {
  static nlohmann::json j = nlohmann::json::parse(readFile(QOR_SHARED_DIR "/reference/tarnvel/data_pass.json"));
  return j["cases"];
}

// The N of the NObs row whose label is label; -1 when there is none.
double nobs(const qor::host::OutputTable& t, const std::string& label) {
  const int l = t.columnIndex("Label"), n = t.columnIndex("N");
  for (size_t r = 0; l >= 0 && n >= 0 && r < t.rows.size(); r++)
    if (normalized(t.rows[r][(size_t)l].text) == label) return t.rows[r][(size_t)n].number;
  return -1;
}

const char* const kExclusionRows[20] = {
    "Observations without a response", "Observations with a missing or out-of-range design value",
    "Observations with a missing or out-of-range random-effect value",
    "Observations with a missing or out-of-range subject value",
    "Observations with a missing or out-of-range group value", "Observations with a weight not positive",
    "Observations with a missing weight", "Observations with a frequency not positive or below 1",
    "Observations with a missing frequency", "Observations with 0 trials", "Observations with missing trials",
    "Observations with a missing offset", "Not used", "Observations with trials not positive or below the events",
    "Observations with a response outside its range", "Observations with a response not positive",
    "Observations with a negative response", "Not used", "Observations with a required value missing",
    "Observations for which every model lacks a value"};

// One group's NObs, ResponseProfile and Dimensions against a case (or one of
// its groups); base holds what the groups share.
void checkDataTables(const qor::host::OutputTable* n, const qor::host::OutputTable* profile,
                     const qor::host::OutputTable* dims, const nlohmann::json& want, const nlohmann::json& base,
                     const std::string& where) {
  auto value = [&](const char* key) -> const nlohmann::json* {
    if (want.contains(key)) return &want[key];
    if (base.contains(key)) return &base[key];
    return nullptr;
  };
  ASSERT_NE(n, nullptr) << where;
  EXPECT_EQ(nobs(*n, "Number of Observations Read"), want["nobs_read"].get<double>()) << where;
  EXPECT_EQ(nobs(*n, "Number of Observations Used"), want["nobs_used"].get<double>()) << where;
  if (want.contains("freq_read")) {
    EXPECT_EQ(nobs(*n, "Sum of Frequencies Read"), want["freq_read"].get<double>()) << where;
    EXPECT_EQ(nobs(*n, "Sum of Frequencies Used"), want["freq_used"].get<double>()) << where;
  } else {
    EXPECT_EQ(nobs(*n, "Sum of Frequencies Read"), -1) << where;
  }
  if (want.contains("events")) {
    EXPECT_EQ(nobs(*n, "Number of Events"), want["events"].get<double>()) << where;
    EXPECT_EQ(nobs(*n, "Number of Trials"), want["trials"].get<double>()) << where;
  }
  if (const nlohmann::json* x = value("exclusions")) {
    for (int i = 0; i < 20; i++) {
      const std::string key = std::to_string(i);
      if (x->contains(key)) { EXPECT_EQ(nobs(*n, kExclusionRows[i]), (*x)[key].get<double>()) << where << " " << i; }
      else if (i != 12 && i != 17) { EXPECT_TRUE(nobs(*n, kExclusionRows[i]) <= 0) << where << " " << i; }
    }
  }
  if (const nlohmann::json* p = value("response_profile")) {
    ASSERT_NE(profile, nullptr) << where;
    const auto& levels = (*p)["levels"];
    ASSERT_EQ(profile->rows.size(), levels.size()) << where;
    const int text = profile->columnIndex("OrderedValue") + 1;
    for (size_t i = 0; i < levels.size(); i++) {
      EXPECT_EQ(cell(*profile, i, "OrderedValue"), std::to_string(i + 1)) << where;
      EXPECT_EQ(normalized(profile->rows[i][(size_t)text].text), levels[i].get<std::string>()) << where;
      EXPECT_EQ(cell(*profile, i, "Count"), std::to_string((*p)["counts"][i].get<int>())) << where;
    }
  } else {
    EXPECT_EQ(profile, nullptr) << where;
  }
  ASSERT_NE(dims, nullptr) << where;
  ASSERT_GE(dims->rows.size(), 4u) << where;
  const size_t last = dims->rows.size() - 1;
  std::vector<std::pair<std::string, const nlohmann::json*>> tail = {
      {"Columns in Z", value("columns_in_Z")}, {"Subjects (Blocks in V)", value("subjects")},
      {"Max Obs per Subject", value("max_obs_per_subject")}};
  if (const nlohmann::json* x = value("columns_in_X")) {
    EXPECT_EQ(cell(*dims, last - 3, "Descr"), "Columns in X") << where;
    EXPECT_EQ(cell(*dims, last - 3, "Value"), std::to_string(x->get<int>())) << where;
  }
  // Without random effects (every case): no Z columns and one subject.
  const int defaults[3] = {0, 1, -1};
  for (size_t k = 0; k < tail.size(); k++) {
    EXPECT_EQ(cell(*dims, last - 2 + k, "Descr"), tail[k].first) << where;
    const int expected = tail[k].second ? tail[k].second->get<int>() : defaults[k];
    EXPECT_EQ(cell(*dims, last - 2 + k, "Value"), std::to_string(expected)) << where << " " << tail[k].first;
  }
}

TEST(TarnvelDataPass, ReferenceCasesPrintTheirCounts) {
  for (const char* name : {"cbpp_glm", "insectsprays_poisson", "insectsprays_gamma", "mtcars_missing_freq",
                           "sleepstudy_missing_weight", "mtcars_binary", "mtcars_multinomial",
                           "housing_multinomial_freq", "cbpp_by_herd"}) {
    const nlohmann::json& c = dataPass()[name];
    ProgramRun r = runProgram(std::string("dp_") + name, c["program"].get<std::string>());
    // Every group reaches the fit, whose later stages are not built: the first says so once.
    expectAtTheFit(r, name);
    std::vector<const qor::host::OutputTable*> n, profile, dims;
    for (const auto& t : r.doc.tables) {
      if (t.name == "NObs") n.push_back(&t);
      if (t.name == "ResponseProfile") profile.push_back(&t);
      if (t.name == "Dimensions") dims.push_back(&t);
    }
    const nlohmann::json groups = c.contains("groups") ? c["groups"] : nlohmann::json::array({c});
    ASSERT_EQ(n.size(), groups.size()) << name;
    ASSERT_EQ(dims.size(), groups.size()) << name;
    for (size_t g = 0; g < groups.size(); g++) {
      const std::string where = std::string(name) + " group " + std::to_string(g + 1);
      checkDataTables(n[g], profile.size() > g ? profile[g] : nullptr, dims[g], groups[g], c, where);
    }
  }
}

// A binary response outside CLASS leaves the CLASS variables listed.
TEST(TarnvelModelTables, ABinaryResponseOutsideClassKeepsTheClassLevels) {
  ProgramRun r = runProgram("binary_outside", "proc tarnvel data=mtcars; class cyl; model am = wt cyl / dist=binary; run;");
  const qor::host::OutputTable* cl = nullptr;
  for (const auto& t : r.doc.tables)
    if (t.name == "ClassLevels") cl = &t;
  ASSERT_NE(cl, nullptr) << r.log;
  ASSERT_EQ(cl->rows.size(), 1u);
  EXPECT_EQ(cell(*cl, 0, "Class"), "cyl");
  EXPECT_EQ(cell(*cl, 0, "Values"), "4 6 8");
}

// The t distribution's row names its degrees of freedom: the default 3 and
// a value given with DIST=T(df).
TEST(TarnvelModelTables, TheTDistributionRowNamesItsDegreesOfFreedom) {
  const struct {
    const char* dist;
    const char* want;
  } cases[] = {{"t", "t (3 df)"}, {"t(5.5)", "t (5.5 df)"}};
  for (const auto& c : cases) {
    ProgramRun r = runProgram(std::string("t_dist_") + (c.dist[1] ? "given" : "default"),
                              std::string("proc tarnvel data=mtcars; model mpg = wt / dist=") + c.dist + "; run;");
    const qor::host::OutputTable* mi = nullptr;
    for (const auto& t : r.doc.tables)
      if (t.name == "ModelInfo") mi = &t;
    ASSERT_NE(mi, nullptr) << r.log;
    EXPECT_EQ(info(*mi, "Response Distribution"), c.want) << c.dist;
  }
}

TEST(TarnvelModelTables, RefusedStepsPrintNoTable) {
  struct Case {
    const char* program;
    const char* message;
    int code;
  } cases[] = {
      {"proc tarnvel data=sleepstudy; class Subject; random intercept / subject=Subject; model Reaction = Days; run;",
       "must follow the MODEL statement", 2000},
      {"proc tarnvel data=sleepstudy; class Subject; nloptions technique=newrap; run;", "A MODEL statement", 3000},
      {"proc tarnvel data=mtcars; class gear; model gear = mpg / dist=binary; run;",
       "The binary response gear must have exactly two levels", 1008},
      // The distribution refused is named as DIST= names it, never by an internal code.
      {"proc tarnvel data=mtcars; class gear; model gear = mpg / dist=binomial; run;",
       "A CLASS response needs DIST=BINARY or DIST=MULTINOMIAL, not the binomial distribution", 3000},
      {"proc tarnvel data=mtcars; model gear = mpg / dist=poisson link=glogit; run;",
       "LINK=GLOGIT needs the multinomial distribution, not the Poisson distribution", 3000},
      // A program mean must depend on _LINP_; statements that read or write
      // files are refused.
      {"proc tarnvel data=mtcars; model mpg = wt; _mu_ = wt; run;", "must depend on _LINP_", 3000},
      {"proc tarnvel data=mtcars; file 'x.txt'; put mpg; model mpg = wt; run;", "FILE statement is not available",
       3000},
      // Built-in symbols the program may not assign or must assign.
      {"proc tarnvel data=mtcars; _xbeta_ = 1; model mpg = wt; run;", "_XBETA_ is read-only", 3000},
      {"proc tarnvel data=mtcars; y2 = _logl_ * 2; model mpg = wt; run;", "used by the programming statements but never",
       3000},
      {"proc tarnvel data=mtcars; _variance_ = _mu_; _mu_ = exp(_linp_); model mpg = wt; run;",
       "_MU_ cannot be assigned after _VARIANCE_", 3000},
      {"proc tarnvel data=mtcars; weight = 2; model mpg = wt; run;", "cannot assign the symbol weight", 3000},
      {"proc tarnvel data=mtcars; _censor_ = 'x'; model mpg = wt / dist=exponential; run;",
       "The symbol _censor_ must be numeric", 3000},
      // A data set that cannot be read: the data layer's error names the file it looked for.
      {"proc tarnvel data=nosuchset; model y = x; run;", "There is no file nosuchset.csv in the directory", 2000},
      // No DATA= and no earlier data set.
      {"proc tarnvel; nloptions tech=newrap; run;", "No input data set is available", 1008},
  };
  int k = 0;
  for (const Case& c : cases) {
    ProgramRun r = runProgram("refused" + std::to_string(k++), c.program);
    EXPECT_EQ(r.exitStatus, 2) << r.log;
    EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("return code " + std::to_string(c.code)), std::string::npos) << r.log;
    const size_t stage = r.log.find("is not available in this release");
    if (c.code == 1012) {
      EXPECT_NE(stage, std::string::npos) << r.log;
      EXPECT_EQ(r.log.find("is not available in this release", stage + 1), std::string::npos) << r.log;
    }
    EXPECT_TRUE(r.doc.tables.empty()) << c.program;
  }
}

// Steps that use every statement, and most options, get through the parse,
// the checks and the levelization to the first stage this release lacks.
TEST(TarnvelModelTables, EveryStatementGetsThroughTheDataPass) {
  const char* programs[] = {
      "proc tarnvel data=mtcars method=laplace noclprint=2 namelen=12 singular=1e-10 singchol=1e-9 initktl "
      "plots=(residualpanel studentpanel) thread(nthreads=2); class cyl gear(ref=first) / truncate=8; id car; "
      "weight wt; freq carb; effect sp = spline(disp); model mpg = cyl sp hp / dist=gamma link=log alpha=0.1 "
      "htype=1 3 ddfm=bw solution cl; random intercept / subject=gear type=vc g gcorr solution; "
      "output out=o pred=p resid=r / allstats; nloptions tech=newrap maxiter=50 socket=xyz; parms (1) (2); "
      "covtest zerog; lsmeans cyl / diff cl; slice cyl / sliceby=cyl; estimate 'a' hp 1; contrast 'b' cyl 1 -1 0; "
      "lsmestimate cyl 'x' 1 -1; code file='x.txt'; run;",
      "proc tarnvel data=sleepstudy method=rspl noreml; class Subject; model Reaction = Days / ddfm=kr; "
      "random Days / subject=Subject type=un v=1 vcorr=1 g; random _residual_ / subject=Subject type=ar(1); run;",
      "proc tarnvel data=sleepstudy method=quad(qpoints=5); class Subject; model Reaction = Days / dist=poisson; "
      "random intercept / subject=Subject; run;",
      "proc tarnvel data=sleepstudy; model Reaction = ; random Days / type=rsmooth knotmethod=equal(5); run;",
      "proc tarnvel data=sleepstudy; model Reaction = ; random Days / type=pspline; run;",
  };
  int k = 0;
  for (const char* program : programs) {
    ProgramRun r = runProgram("every" + std::to_string(k++), program);
    // The covariance blocks are set up; the step gets through the fit.
    EXPECT_EQ(countOf(r.log, kAtRandomSetUp), 0) << program << "\n" << r.log;
    // A converged fit with a constructed effect reaches CODE, which refuses
    // to write its scoring program: that error is the step's only one.
    const bool codeRefused =
        r.log.find("The scoring program cannot be written for a model with constructed effects.") != std::string::npos;
    if (codeRefused) {
      EXPECT_TRUE(r.exitStatus == 2 && countOf(r.log, "ERROR") == 2) << program << "\n" << r.log;
    } else {
      EXPECT_TRUE(throughTheFit(r.log, r.exitStatus)) << program << "\n" << r.log;
    }
    bool modelInfo = false;
    for (const auto& t : r.doc.tables) modelInfo = modelInfo || t.name == "ModelInfo";
    EXPECT_TRUE(modelInfo) << program;
  }
}

// Two BY groups g = 1, 2 of twelve rows: in group 1 the response y has three
// levels, in group 2 two; m has two levels in group 1 and one in group 2; a
// is missing throughout group 2.
std::string twoGroups() {
  const std::string dir = tempDir() + "/data";
  mkdir(dir.c_str(), 0700);
  std::ofstream f(dir + "/fx.csv");
  f << "g,a,b,y,m,x\n";
  for (int g = 1; g <= 2; g++)
    for (int i = 0; i < 12; i++)
      f << g << "," << (g == 2 ? "" : i % 2 ? "q" : "p") << "," << i % 3 + 1 << "," << (g == 1 ? i % 3 : i % 2) << ","
        << (g == 2 ? 1 : i % 2) << "," << i * 0.5 << "\n";
  return dir;
}

TEST(TarnvelLevelization, GroupsThatCannotBeFittedAreSkipped) {
  struct Case {
    const char* program;
    const char* message;        // logged for the skipped group
    int32_t code;               // the step's code
    size_t classTables;         // groups that print ClassLevels
  } cases[] = {
      // A skipped BY group ends the step with 108 when the other groups fit.
      {"proc tarnvel data=fx; by g; class y; model y = x / dist=binary; run;",
       "The binary response y must have exactly two levels", 108, 1},
      {"proc tarnvel data=fx; by g; class m; model m = x / dist=multinomial; run;",
       "A multinomial response needs at least two levels", 108, 1},
      {"proc tarnvel data=fx; by g; class a; model x = a; run;", "The model has no usable levels", 108, 1},
      // ... with random effects too: a has no text lookup left from group 1.
      {"proc tarnvel data=fx; by g; class a b; model x = a; random intercept / subject=b; run;",
       "The model has no usable levels", 108, 1},
      // A reference level that the data lack: 112 with BY variables, 1012 without.
      {"proc tarnvel data=fx; by g; class b(ref='9'); model x = b; run;", "is not among its levels", 112, 0},
      {"proc tarnvel data=fx; class b(ref='9'); model x = b; run;", "is not among its levels", 1012, 0},
      // Only group 2 read: y has two levels there, so the step gets through its fit.
      {"proc tarnvel data=fx(where=(g=2)); class y; model y = x / dist=binary; run;", nullptr, 0, 1},
  };
  const std::string data = twoGroups();
  int k = 0;
  for (const Case& c : cases) {
    ProgramRun r = runProgram("groups" + std::to_string(k++), c.program, data);
    if (!c.message) {
      EXPECT_TRUE(throughTheFit(r.log, r.exitStatus)) << c.program << "\n" << r.log;
    } else {
      EXPECT_NE(r.log.find(c.message), std::string::npos) << c.program << "\n" << r.log;
      EXPECT_NE(r.log.find("The step ended with return code " + std::to_string(c.code) + "."), std::string::npos)
          << c.program << "\n" << r.log;
    }
    size_t tables = 0;
    for (const auto& t : r.doc.tables) tables += t.name == "ClassLevels";
    EXPECT_EQ(tables, c.classTables) << c.program;
  }
}

}  // namespace

namespace {

const qor::host::OutputTable* tableNamed(const ProgramRun& r, const char* name);
void expectAtTheFit(const ProgramRun& r, const std::string& where);
void expectAtTheFitOrItsWarning(const ProgramRun& r, const std::string& where);

// Programming statements through whole steps: a program link and variance,
// a refused file statement, a run over its budget, a division by zero.
TEST(TarnvelProgramSteps, UserLinkAndVarianceAreNamedByTheirDefinitions) {
  const nlohmann::json& c = models()["insectsprays_user_link"];
  ProgramRun r = runProgram("user_link", c["program"].get<std::string>());
  const qor::host::OutputTable *infoTable = nullptr, *levels = nullptr;
  for (const auto& t : r.doc.tables) {
    if (t.name == "ModelInfo") infoTable = &t;
    if (t.name == "ClassLevels") levels = &t;
  }
  checkClassLevels(levels, c["class_levels"], "insectsprays_user_link");
  ASSERT_NE(infoTable, nullptr) << r.log;
  EXPECT_EQ(info(*infoTable, "Link Function"), c["model_info"]["link_text"].get<std::string>());
  EXPECT_EQ(info(*infoTable, "Variance Function"), c["model_info"]["variance_text"].get<std::string>());
  EXPECT_EQ(info(*infoTable, "Response Variable"), "count");
  // The quasi-likelihood fit converges; the step ends at a stage not built.
  expectAtTheFit(r, "insectsprays_user_link");
}

TEST(TarnvelProgramSteps, FileStatementsAreRefusedAndWriteNothing) {
  const std::string before = tempDir() + "/x.txt";
  ProgramRun r = runProgram("file_put",
                            "proc tarnvel data=mtcars; file '" + before + "'; put mpg; class cyl; model mpg = cyl; run;");
  EXPECT_NE(r.log.find("The FILE statement is not available in the programming statements"), std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("return code 3000"), std::string::npos) << r.log;
  struct stat st;
  EXPECT_NE(stat(before.c_str(), &st), 0);
  EXPECT_NE(stat("x.txt", &st), 0);
  EXPECT_TRUE(r.doc.tables.empty());
}

TEST(TarnvelProgramSteps, AnEndlessLoopStopsAtTheStatementBudget) {
  // The processor time of the run, which a loaded machine does not stretch.
  const double start = qortest::childCpuSeconds();
  ProgramRun r = runProgram("endless", "proc tarnvel data=mtcars; do while (1); end; class cyl; model mpg = cyl; run;");
  const double seconds = qortest::childCpuSeconds() - start;
  EXPECT_LT(seconds, 10.0);
  EXPECT_NE(r.log.find("ran more than 10000000 statements"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("return code 1012"), std::string::npos) << r.log;
}

const qor::host::OutputTable* tableNamed(const ProgramRun& r, const char* name) {
  for (const auto& t : r.doc.tables)
    if (t.name == name) return &t;
  return nullptr;
}

// The step reached the fit and ended at a stage not built yet: the fit
// converged (its ConvergenceStatus, when printed, says 0, and its covariance
// was formed), the first stage missing said so once and the step ended with
// 1012.
void expectAtTheFit(const ProgramRun& r, const std::string& where) {
  EXPECT_EQ(r.log.find("The covariance matrix of the estimates could not be computed."), std::string::npos)
      << where << "\n" << r.log;
  if (const qor::host::OutputTable* status = tableNamed(r, "ConvergenceStatus")) {
    const int c = status->columnIndex("Status");
    ASSERT_GE(c, 0) << where;
    ASSERT_FALSE(status->rows.empty()) << where;
    const qor::host::OutputCell& cell = status->rows[0][(size_t)c];
    EXPECT_EQ(cell.kind == qor::host::OutputCell::Integer ? (double)cell.integer : cell.number,
              separated(r.log) ? 3.0 : 0.0)
        << where << "\n" << r.log;
  }
  EXPECT_TRUE(throughTheFit(r.log, r.exitStatus)) << where << "\n" << r.log;
}

// A saturated model (the computed CLASS variables below give more columns
// than mtcars has rows): the gamma scale goes to 0 and the fit cannot
// converge, which it must say with its warning and return code 4; or it
// reaches the fit as above.
void expectAtTheFitOrItsWarning(const ProgramRun& r, const std::string& where) {
  if (r.log.find("WARNING: The fit did not converge:") != std::string::npos) {
    EXPECT_EQ(r.exitStatus, 1) << where << "\n" << r.log;
    EXPECT_NE(r.log.find("The step ended with return code 4."), std::string::npos) << where << "\n" << r.log;
    return;
  }
  expectAtTheFit(r, where);
}

TEST(TarnvelProgramSteps, DivisionByZeroIsNotedOnceAndTheStepGoesOn) {
  const nlohmann::json& c = models()["mtcars_division"];
  ProgramRun r = runProgram("division", c["program"].get<std::string>());
  EXPECT_EQ(countOf(r.log, "Division by zero"), 1) << r.log;
  // mtcars rows 3, 8, 9, ... have four cylinders.
  EXPECT_NE(r.log.find("first at observation 3"), std::string::npos) << r.log;
  // k = (d = .) is 1 exactly where the division gave a missing value.
  checkClassLevels(tableNamed(r, "ClassLevels"), c["class_levels"], "mtcars_division");
  expectAtTheFit(r, "mtcars_division");
}

// The lines of the log that count the programs' problems.
std::string problemLines(const std::string& log) {
  std::string out;
  size_t at = 0;
  while ((at = log.find("times, first at observation", at)) != std::string::npos) {
    const size_t from = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    const size_t to = log.find('\n', at);
    out += log.substr(from, to - from) + "\n";
    at = to;
  }
  return out;
}

// The passes after the first take an observation's values from the copy of
// its first run when the program's runs depend on the observation alone; a
// RETAIN statement makes the runs depend on each other, and every pass then
// runs the program. Problems on some rows only (four cylinders, hp <= 110)
// are counted alike, and the tables are the same.
TEST(TarnvelProgramSteps, ProblemCountsDoNotDependOnWhetherThePassesRunTheProgram) {
  const std::string statements =
      "d = 1 / (cyl - 4); w = log(hp - 110); class cyl gear; model mpg = cyl w / dist=gamma;"
      " random intercept / subject=gear; run;";
  ProgramRun copied = runProgram("rows_copied", "proc tarnvel data=mtcars; " + statements);
  ProgramRun ran = runProgram("rows_run", "proc tarnvel data=mtcars; retain kept 0; " + statements);
  ASSERT_EQ(copied.exitStatus, ran.exitStatus) << copied.log;
  const std::string lines = problemLines(copied.log);
  EXPECT_NE(lines.find("Division by zero"), std::string::npos) << copied.log;
  EXPECT_NE(lines.find("Invalid function arguments"), std::string::npos) << copied.log;
  EXPECT_EQ(lines, problemLines(ran.log));
  EXPECT_EQ(copied.log, ran.log);
  ASSERT_EQ(copied.doc.tables.size(), ran.doc.tables.size());
  for (size_t t = 0; t < copied.doc.tables.size(); t++) {
    const qor::host::OutputTable &a = copied.doc.tables[t], &b = ran.doc.tables[t];
    EXPECT_EQ(a.name, b.name);
    ASSERT_EQ(a.rows.size(), b.rows.size()) << a.name;
    for (size_t r = 0; r < a.rows.size(); r++) EXPECT_EQ(a.rows[r], b.rows[r]) << a.name << " row " << r;
  }
}

// CLASS variables that the programming statements compute: comparisons,
// IF/ELSE, SELECT with a character result, functions, a DO loop and an array.
TEST(TarnvelProgramSteps, ComputedClassVariablesGetTheirLevels) {
  const nlohmann::json& c = models()["mtcars_computed"];
  ProgramRun r = runProgram("computed", c["program"].get<std::string>());
  const qor::host::OutputTable* levels = tableNamed(r, "ClassLevels");
  checkClassLevels(levels, c["class_levels"], "mtcars_computed");
  ASSERT_NE(levels, nullptr) << r.log;
  // The numeric levels are the values the program computed.
  for (size_t i = 0; i < levels->rows.size(); i++) {
    const nlohmann::json& want = c["levels_numeric"][cell(*levels, i, "Class")];
    if (want.is_null()) continue;
    std::istringstream values(cell(*levels, i, "Values"));
    std::vector<double> got;
    for (double x; values >> x;) got.push_back(x);
    ASSERT_EQ(got.size(), want.size()) << cell(*levels, i, "Class");
    for (size_t k = 0; k < got.size(); k++)
      EXPECT_NEAR(got[k], want[k].get<double>(), 1e-9) << cell(*levels, i, "Class") << " level " << k;
  }
  // The intercept and one column per level of the nine effects.
  const qor::host::OutputTable* dims = tableNamed(r, "Dimensions");
  ASSERT_NE(dims, nullptr);
  std::string columns;
  for (size_t i = 0; i < dims->rows.size(); i++)
    if (cell(*dims, i, "Descr") == "Columns in X") columns = cell(*dims, i, "Value");
  EXPECT_EQ(columns, "61");
  expectAtTheFitOrItsWarning(r, "mtcars_computed");
}

// A FORMAT statement of the program formats a computed CLASS variable: its
// levels are the distinct formatted values.
TEST(TarnvelProgramSteps, AFormatStatementGivesAComputedClassVariableItsLevels) {
  const auto rows = qortest::readCsvRows(QOR_SHARED_DIR "/data/mtcars.csv");
  ASSERT_GT(rows.size(), 1u);
  const size_t wt = (size_t)(std::find(rows[0].begin(), rows[0].end(), "wt") - rows[0].begin());
  ASSERT_LT(wt, rows[0].size());
  std::vector<double> values;
  for (size_t i = 1; i < rows.size(); i++) values.push_back(std::stod(rows[i][wt]) / 3);
  std::sort(values.begin(), values.end());
  std::vector<std::string> texts;
  for (double v : values) {
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", v);
    if (texts.empty() || texts.back() != text) texts.push_back(text);
  }
  std::string joined;
  for (const std::string& t : texts) joined += (joined.empty() ? "" : " ") + t;
  ProgramRun r = runProgram("format", "proc tarnvel data=mtcars; q = wt / 3; format q 5.2; class q; model mpg = q; run;");
  nlohmann::json want = nlohmann::json::array({{{"class", "q"}, {"levels", (int)texts.size()}, {"values", joined}}});
  checkClassLevels(tableNamed(r, "ClassLevels"), want, "format 5.2");
  expectAtTheFit(r, "format 5.2");
}

// A BY group that cannot be fitted after one that was: its OUTPUT pass reads
// nothing the first group's records left (they went with its pool), and the
// step ends with its return code rather than a fault.
TEST(TarnvelProgramSteps, AGroupThatIsNotFittedAfterOneThatWas) {
  std::ofstream(tempDir() + "/byfail.csv") << "g,c,x,y\n1,u,1,2.1\n1,v,2,3.9\n1,u,3,6.2\n1,v,4,7.8\n1,u,5,10.1\n"
                                              "2,,1,2\n2,,2,4\n2,,3,5\n";
  ProgramRun r = runProgram("byfail", "proc tarnvel data=byfail; by g; class c; model y = c x; output out=o pred=p; run;",
                            tempDir());
  EXPECT_EQ(r.exitStatus, 2) << r.log;
  EXPECT_NE(r.log.find("no usable levels or values in this BY group"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("return code 108"), std::string::npos) << r.log;
}

// A computed continuous variable, weight, frequency and response; the
// statements name what the program assigned before them. A BY variable
// must come from the data.
TEST(TarnvelProgramSteps, ComputedModelVariablesWeightsAndResponses) {
  struct Case {
    const char* program;
    const char* info;      // a ModelInfo row and its value, or null
    const char* value;
    double used;           // observations used
  } cases[] = {
      {"proc tarnvel data=mtcars; w2 = wt * 2; weight w2; model mpg = hp; run;", "Weight Variable", "w2", 32},
      // A weight that is not positive excludes its observation (four cars have am = 1 and carb = 1).
      {"proc tarnvel data=mtcars; w2 = wt * (carb > 1 or am = 0); weight w2; model mpg = hp; run;",
       "Weight Variable", "w2", 28},
      {"proc tarnvel data=mtcars; f2 = carb + 1; freq f2; model mpg = hp; run;", "Frequency Variable", "f2", 32},
      {"proc tarnvel data=mtcars; lmpg = log(mpg); model lmpg = hp; run;", "Response Variable", "lmpg", 32},
      {"proc tarnvel data=mtcars; o2 = log(wt); model mpg = hp / offset=o2 dist=poisson; run;", "Offset Variable",
       "o2", 32},
      {"proc tarnvel data=mtcars; t2 = carb + 10; model carb/t2 = hp; run;", "Response Variable (Trials)", "t2", 32},
      // hp100 is missing where hp > 200: those seven cars are not used.
      {"proc tarnvel data=mtcars; if hp <= 200 then hp100 = hp / 100; model mpg = hp100 wt; run;", nullptr,
       nullptr, 25},
  };
  int k = 0;
  for (const Case& c : cases) {
    ProgramRun r = runProgram("computed_roles" + std::to_string(k++), c.program);
    expectAtTheFit(r, c.program);
    const qor::host::OutputTable* mi = tableNamed(r, "ModelInfo");
    ASSERT_NE(mi, nullptr) << c.program << "\n" << r.log;
    if (c.info) { EXPECT_EQ(info(*mi, c.info), c.value) << c.program; }
    const qor::host::OutputTable* n = tableNamed(r, "NObs");
    ASSERT_NE(n, nullptr) << c.program;
    EXPECT_EQ(nobs(*n, "Number of Observations Used"), c.used) << c.program << "\n" << r.log;
    // The trials are carb + 10: 90 + 320.
    if (std::string(c.program).find("carb/t2") != std::string::npos) { EXPECT_EQ(nobs(*n, "Number of Trials"), 410); }
  }
  // A computed SUBJECT= effect.
  ProgramRun subject = runProgram("computed_subject", "proc tarnvel data=sleepstudy; s2 = Subject; class s2; "
                                                      "model Reaction = Days; random intercept / subject=s2; run;");
  expectAtTheFit(subject, "computed subject");
  // The eighteen subjects of ten days each, and one intercept column per subject.
  const qor::host::OutputTable* dims = tableNamed(subject, "Dimensions");
  ASSERT_NE(dims, nullptr) << subject.log;
  std::map<std::string, std::string> dim;
  for (size_t i = 0; i < dims->rows.size(); i++) dim[cell(*dims, i, "Descr")] = cell(*dims, i, "Value");
  EXPECT_EQ(dim["Subjects (Blocks in V)"], "18");
  EXPECT_EQ(dim["Max Obs per Subject"], "10");
  EXPECT_EQ(dim["Columns in Z per Subject"], "1");
  const qor::host::OutputTable* mi = tableNamed(subject, "ModelInfo");
  ASSERT_NE(mi, nullptr) << subject.log;
  EXPECT_EQ(info(*mi, "Variance Matrix Blocked By"), "s2");
  checkClassLevels(tableNamed(subject, "ClassLevels"),
                   nlohmann::json::parse(R"([{"class": "s2", "levels": 18, "values": "308 309 310 330 331 332 333 )"
                                         R"(334 335 337 349 350 351 352 369 370 371 372"}])"),
                   "computed subject");
  ProgramRun by = runProgram("computed_by", "proc tarnvel data=mtcars; g = cyl; by g; model mpg = hp; run;");
  EXPECT_NE(by.log.find("Variable g at line 1"), std::string::npos) << by.log;
  EXPECT_NE(by.log.find("return code 2000"), std::string::npos) << by.log;
  // A statement may name a variable the program defines after it.
  ProgramRun late = runProgram("computed_late", "proc tarnvel data=mtcars; class h; h = (hp > 100); model mpg = h; run;");
  EXPECT_EQ(late.log.find("ERROR"), std::string::npos) << late.log;
  checkClassLevels(tableNamed(late, "ClassLevels"),
                   nlohmann::json::parse(R"([{"class": "h", "levels": 2, "values": "0 1"}])"), "class defined later");
  // A symbol the program reads but never assigns.
  struct Unassigned {
    const char* program;
    const char* message;
  } unassigned[] = {
      {"proc tarnvel data=mtcars; z = y2 * 2; model y2 = hp; run;",
       "ERROR: The computed response y2 is not assigned by the programming statements."},
      {"proc tarnvel data=mtcars; z = foo * 2; class foo; model mpg = foo; run;",
       "ERROR: The symbol foo is neither a variable of the input data set nor assigned by the programming statements."},
      {"proc tarnvel data=mtcars; z = foo * 2; model mpg = foo; run;",
       "ERROR: The symbol foo is neither a variable of the input data set nor assigned by the programming statements."},
      {"proc tarnvel data=mtcars; z = foo * 2; weight foo; model mpg = hp; run;",
       "ERROR: The symbol foo is neither a variable of the input data set nor assigned by the programming statements."},
  };
  for (const Unassigned& u : unassigned) {
    ProgramRun r = runProgram("computed_unassigned" + std::to_string(k++), u.program);
    EXPECT_EQ(countOf(r.log, u.message), 1) << u.program << "\n" << r.log;
    EXPECT_NE(r.log.find("return code 3000"), std::string::npos) << u.program << "\n" << r.log;
    EXPECT_TRUE(r.doc.tables.empty()) << u.program;
  }
  // The observation counter may serve as a variable without an assignment.
  ProgramRun counter = runProgram("computed_counter", "proc tarnvel data=mtcars; z = _n_; model mpg = _n_; run;");
  expectAtTheFit(counter, "_N_");
}

}  // namespace

namespace {

TEST(TarnvelProgramSteps, CensoringOutsideTheExponentialIsNoted) {
  ProgramRun r = runProgram("censor", "proc tarnvel data=mtcars; _censor_ = (mpg > 20); model mpg = wt / dist=gamma; run;");
  EXPECT_EQ(countOf(r.log, "used only by the exponential distribution"), 1) << r.log;
  EXPECT_TRUE(pastTheDataPass(r.log)) << r.log;
}

TEST(TarnvelProgramSteps, ListallPrintsTheFiveListings) {
  ProgramRun r = runProgram("listall", "proc tarnvel data=insectsprays listall; _MU_ = exp(_LINP_); "
                                       "_VARIANCE_ = _PHI_ * _MU_; class spray; model count = spray; run;");
  std::vector<std::string> names;
  std::vector<std::string> derivativeTitles;
  std::string variancePhi;
  for (const auto& t : r.doc.tables) {
    names.push_back(t.name);
    if (t.name != "Derivatives") continue;
    derivativeTitles.push_back(t.title());
    if (t.title() == "d _VARIANCE_ / d _PHI_" && !t.rows.empty()) variancePhi = cell(t, 0, "Line");
  }
  for (const char* want : {"Dependencies", "ProgramListing", "CodeListing", "Derivatives", "SymbolTable"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want << "\n" << r.log;
  // _VARIANCE_ = _PHI_ * _MU_ depends on _PHI_: its derivative in _PHI_ is _MU_.
  EXPECT_EQ(variancePhi, "d_VARIANCE_/d_PHI_ = _MU_;");
  EXPECT_NE(std::find(derivativeTitles.begin(), derivativeTitles.end(), "d _MU_ / d _LINP_ = (g**-1)"),
            derivativeTitles.end());
}

}  // namespace

namespace {

// The compile step's checks of what the program computes: each step ends
// with its message and code, or gets through the data pass with its note or
// warning logged once.
TEST(TarnvelProgramSteps, ChecksOfTheModelQuantitiesTheProgramUses) {
  const std::string dir = tempDir() + "/phi_data";
  mkdir(dir.c_str(), 0700);
  std::ofstream(dir + "/phi.csv") << "y,_PHI_,x\n1,2,3\n2,3,1\n4,1,2\n3,5,5\n";
  const std::string shared = QOR_SHARED_DIR "/data";
  struct Case {
    const char* program;
    const std::string* data;
    const char* message;
    int code;
  } cases[] = {
      // A data variable _PHI_ in the model while the program uses the built-in.
      {"proc tarnvel data=phi; y2 = _phi_ * 2; model y = _phi_; run;", &dir,
       "ERROR: The symbol _phi_ cannot be a variable of the model.", 3000},
      {"proc tarnvel data=mtcars; weight wt; wt = _mu_; model mpg = hp; run;", &shared,
       "ERROR: The WEIGHT cannot depend on _LINP_", 3000},
      {"proc tarnvel data=mtcars; _mu_ = exp(_linp_); _variance_ = _mu_ * _xbeta_; model mpg = wt; run;", &shared,
       "ERROR: A definition of the programming statements depends on _XBETA_", 3000},
      {"proc tarnvel data=mtcars; _logl_ = -(mpg - _linp_)**2 + _zgamma_; model mpg = wt; run;", &shared,
       "ERROR: A definition of the programming statements depends on _ZGAMMA_", 3000},
      // The mean depends on _LINP_ only through a condition: no derivative.
      {"proc tarnvel data=mtcars; if _linp_ > 0 then _mu_ = 2; else _mu_ = 1; model mpg = wt; run;", &shared,
       "ERROR: The mean defined by the programming statements has no derivative with respect to _LINP_.", 3000},
      {"proc tarnvel data=mtcars; _logl_ = -(mpg - wt)**2; model mpg = wt; run;", &shared,
       "ERROR: The symbol _LINP_ is not available, or the log likelihood", 3000},
      {"proc tarnvel data=mtcars; x = (1 + ; model mpg = wt; run;", &shared,
       "ERROR: The programming statements have errors.", 1012},
      {"proc tarnvel data=mtcars; array big[20000000]; model mpg = wt; run;", &shared,
       "ERROR: The programming statements exceed a limit of the compiler.", 1012},
      {"proc tarnvel data=mtcars; _logl_ = -(mpg - _linp_)**2; model mpg = wt; run;", &shared,
       "WARNING: No variance function is defined for the model.", 1012},
      {"proc tarnvel data=sleepstudy method=laplace; _logl_ = -(Reaction - _linp_)**2; class Subject; "
       "model Reaction = Days; random intercept / subject=Subject; run;",
       &shared, "WARNING: The likelihood defined by the programming statements is fitted by METHOD=LAPLACE", 1012},
      {"proc tarnvel data=cbpp; _variance_ = _mu_*(1-_mu_); model incidence/size = period / dist=binomial; run;",
       &shared, "NOTE: The variance defined by the programming statements does not depend on the trials variable size.",
       1012},
      {"proc tarnvel data=cbpp; v = _variance_; model incidence/size = period / dist=binomial; run;", &shared,
       "NOTE: The programming statements mention _VARIANCE_ without assigning it; the binomial variance uses the "
       "trials variable size.",
       1012},
  };
  int k = 0;
  for (const Case& c : cases) {
    ProgramRun r = runProgram("quantities" + std::to_string(k++), c.program, *c.data);
    EXPECT_EQ(countOf(r.log, c.message), 1) << c.program << "\n" << r.log;
    if (std::string(c.message).rfind("ERROR", 0) == 0) {
      EXPECT_EQ(r.exitStatus, 2) << c.program << "\n" << r.log;
      EXPECT_NE(r.log.find("return code " + std::to_string(c.code)), std::string::npos) << c.program << "\n" << r.log;
    } else {
      // A note or warning: the step goes on through its fit.
      EXPECT_TRUE(pastTheDataPass(r.log)) << r.log;
    }
  }
  // A variance that depends on both random-effect and fixed-effect parts names each of them.
  ProgramRun both = runProgram("variance_both", "proc tarnvel data=mtcars; _mu_ = exp(_linp_); "
                                                "_variance_ = _mu_ * _xbeta_ + _zgamma_; model mpg = wt; run;");
  EXPECT_EQ(countOf(both.log, "depends on _XBETA_"), 1) << both.log;
  EXPECT_EQ(countOf(both.log, "depends on _ZGAMMA_"), 1) << both.log;
  EXPECT_NE(both.log.find("return code 3000"), std::string::npos) << both.log;
  // A variance that uses the trials variable draws no note.
  ProgramRun r = runProgram("trials_used", "proc tarnvel data=cbpp; _variance_ = _mu_*(1-_mu_)/size; "
                                           "model incidence/size = period / dist=binomial; run;");
  EXPECT_EQ(r.log.find("does not depend on the trials variable"), std::string::npos) << r.log;
}

}  // namespace

namespace {

// The values that come from the data carry the mark 0x80 in the symbol
// table; the data variables that a computed ID variable, observation weight
// or subject weight is computed from lose it (observation and subject
// weights belong to the quadrature fit).
TEST(TarnvelProgramSteps, ComputedWeightsTakeTheDataMarkFromTheirInputs) {
  auto symbols = [](const ProgramRun& r) {
    std::string lines;
    for (const auto& t : r.doc.tables)
      if (t.name == "SymbolTable")
        for (size_t i = 0; i < t.rows.size(); i++) lines += cell(t, i, "Line") + "\n";
    return lines;
  };
  auto marked = [](const std::string& lines, const std::string& name) {
    const size_t at = lines.find("\n" + name + " ");
    if (at == std::string::npos) return std::string("<absent>");
    const std::string line = lines.substr(at + 1, lines.find('\n', at + 1) - at - 1);
    return std::string(line.find("marks 0x80") != std::string::npos ? "data" : "computed");
  };
  ProgramRun plain = runProgram("marks_plain", "proc tarnvel data=sleepstudy method=quad listsym; class Subject; weight Days; "
                                               "model Reaction = Days / obsweight=Days; random intercept / "
                                               "subject=Subject; x = Days; run;");
  const std::string before = "\n" + symbols(plain);
  EXPECT_EQ(marked(before, "Days"), "data") << before << plain.log;
  // The observation weight, a subject weight and an ID variable computed from Days.
  const char* computed[] = {
      "method=quad listsym; ow = Days + 1; class Subject; weight Days; model Reaction = Days / obsweight=ow; "
      "random intercept / subject=Subject;",
      "method=quad listsym; ow = Days + 1; class Subject; weight Days; model Reaction = Days / dist=poisson; "
      "random intercept / subject=Subject weight=ow;",
      "listsym; ow = Days + 1; id ow; class Subject; weight Days; model Reaction = Days; "
      "random intercept / subject=Subject;",
  };
  int k = 0;
  for (const char* program : computed) {
    ProgramRun r = runProgram("marks_computed" + std::to_string(k++),
                              std::string("proc tarnvel data=sleepstudy ") + program + " run;");
    const std::string after = "\n" + symbols(r);
    EXPECT_EQ(marked(after, "Days"), "computed") << program << after << r.log;
    EXPECT_EQ(marked(after, "ow"), "computed") << program << after;
  }
}

}  // namespace

}  // namespace tarnvel_model_tables_test
