// Every example program, run as the README says (from the project root,
// "qor examples/.../NAME.qor --data examples/data"): it ends with the exit
// status its comment states (0 when it states none, and never 0 when its log
// holds a WARNING or an ERROR), its steps print their tables, a NORVA fit
// with a reference in reference/models (of the example's name) agrees with it
// in -2 log L and the covariance parameters, and the KTL warp-break fit
// agrees with its case of reference/ktl/fits.json.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/document.h"
#include "output/renderers.h"
#include "qor_test.h"
#include "reference_models.h"

namespace {

namespace fs = std::filesystem;
using qor::host::Document;
using qor::host::OutputTable;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The example programs, as paths relative to the project root.
std::vector<std::string> ExamplePrograms() {
  std::vector<std::string> out;
  const fs::path root = fs::path(QOR_SOURCE_DIR) / "examples";
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().extension() == ".qor")
      out.push_back(fs::relative(e.path(), QOR_SOURCE_DIR).string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = fs::path(info.param).parent_path().filename().string();
  name = (name == "examples" ? "" : name + "_") + fs::path(info.param).stem().string();
  for (char& c : name)
    if (!std::isalnum((unsigned char)c)) c = '_';
  return name;
}

// The exit status the program's comment states ("exit status N"), else 0.
int StatedStatus(const std::string& program) {
  std::smatch m;
  if (std::regex_search(program, m, std::regex("[Ee]xit status ([0-9]+)"))) return std::stoi(m[1]);
  return 0;
}

std::string WithoutComments(std::string text) {
  for (size_t a; (a = text.find("/*")) != std::string::npos;) {
    size_t b = text.find("*/", a);
    text.erase(a, b == std::string::npos ? std::string::npos : b + 2 - a);
  }
  return text;
}

// The tables a NORVA step prints for its statements.
std::vector<std::string> NorvaTables(const std::string& step) {
  std::vector<std::string> t = {"ModelInfo", "Dimensions", "NObs", "CovParms", "FitStatistics"};
  auto has = [&](const char* pattern) { return std::regex_search(step, std::regex(pattern, std::regex::icase)); };
  if (has("\\bclass\\b")) t.push_back("ClassLevels");
  if (has("\\b(random|repeated)\\b")) {
    t.push_back("IterHistory");
    t.push_back("ConvergenceStatus");
  }
  if (has("\\bmodel\\b[^;]*/[^;]*\\bsolution\\b")) t.push_back("SolutionF");
  if (has("\\bmodel\\b[^;=]*=[^;/]*[A-Za-z]")) t.push_back("Tests3");
  // SLICE through the post-fit service: its LS-means, tests and, with DIFF, differences.
  if (has("(^|;)\\s*slice\\b")) {
    t.push_back("Slices");
    if (!has("(^|;)\\s*slice\\b[^;]*/[^;]*\\bnof\\b")) t.push_back("SliceTests");
  }
  if (has("(^|;)\\s*slice\\b[^;]*/[^;]*\\b(diff|adjust)\\b")) t.push_back("SliceDiffs");
  return t;
}

// The tables a KTL or ANOVA step prints.
std::vector<std::string> LinearModelTables(const std::string& step) {
  std::vector<std::string> t = {"NObs", "OverallANOVA", "FitStatistics", "ModelANOVA"};
  if (std::regex_search(step, std::regex("\\bclass\\b", std::regex::icase))) t.push_back("ClassLevels");
  // The LSMEANS statement's tables.
  if (std::regex_search(step, std::regex("\\blsmeans\\b"))) t.push_back("LSMeans");
  if (std::regex_search(step, std::regex("\\blsmeans\\b[^;]*/[^;]*\\bcl\\b"))) t.push_back("LSMeanCL");
  if (std::regex_search(step, std::regex("\\blsmeans\\b[^;]*\\bslice\\s*="))) t.push_back("SlicedANOVA");
  if (std::regex_search(step, std::regex("\\blsmeans\\b[^;]*\\blinestable\\b"))) t.push_back("LSMLines");
  return t;
}

// The steps of a program ("proc NAME ..." up to the next proc), lower case.
std::vector<std::pair<std::string, std::string>> Steps(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::regex proc("\\bproc\\s+([a-z]+)");
  std::vector<std::pair<size_t, std::string>> starts;
  for (std::sregex_iterator it(lower.begin(), lower.end(), proc), end; it != end; ++it)
    starts.push_back({(size_t)it->position(0), (*it)[1].str()});
  for (size_t i = 0; i < starts.size(); i++) {
    size_t b = starts[i].first, e = i + 1 < starts.size() ? starts[i + 1].first : lower.size();
    out.push_back({starts[i].second, lower.substr(b, e - b)});
  }
  return out;
}

const nlohmann::json* RowOf(const nlohmann::json& rows, const std::string& source) {
  for (const auto& r : rows)
    if (r["source"] == source) return &r;
  return nullptr;
}

// The OverallANOVA and Type I rows of a KTL fit against a reference case.
void ExpectLinearFit(const Document& doc, const nlohmann::json& ref) {
  const OutputTable* overall = doc.findTable("OverallANOVA");
  ASSERT_NE(overall, nullptr);
  const int src = overall->columnIndex("Source"), df = overall->columnIndex("DF"), ss = overall->columnIndex("SS");
  ASSERT_TRUE(src >= 0 && df >= 0 && ss >= 0);
  const char* keys[] = {"model", "error", "total"};
  for (const char* key : keys) {
    const nlohmann::json& want = ref["overall"][key];
    bool found = false;
    for (const auto& row : overall->rows) {
      if (row[src].text != want["source"].get<std::string>()) continue;
      found = true;
      EXPECT_EQ(row[df].number, want["df"].get<double>()) << key;
      EXPECT_NEAR(row[ss].number, want["ss"].get<double>(), 1e-9 * want["ss"].get<double>()) << key;
    }
    EXPECT_TRUE(found) << want["source"];
  }
  const OutputTable* type1 = doc.findTable("ModelANOVA");
  ASSERT_NE(type1, nullptr);
  const int tsrc = type1->columnIndex("Source"), tss = type1->columnIndex("SS"), tp = type1->columnIndex("ProbF");
  ASSERT_TRUE(tsrc >= 0 && tss >= 0 && tp >= 0);
  ASSERT_EQ(type1->rows.size(), ref["type1"].size());
  for (const auto& row : type1->rows) {
    const nlohmann::json* want = RowOf(ref["type1"], row[tsrc].text);
    ASSERT_NE(want, nullptr) << row[tsrc].text;
    EXPECT_NEAR(row[tss].number, (*want)["ss"].get<double>(), 1e-9 * (*want)["ss"].get<double>()) << row[tsrc].text;
    EXPECT_NEAR(row[tp].number, (*want)["p"].get<double>(), 1e-9) << row[tsrc].text;
  }
}

// The Type III table, printed after the Type I table, against the reference.
void ExpectTypeIII(const Document& doc, const nlohmann::json& ref) {
  std::vector<const OutputTable*> tests;
  for (const auto& t : doc.tables)
    if (t.name == "ModelANOVA") tests.push_back(&t);
  ASSERT_EQ(tests.size(), 2u);
  const OutputTable* type3 = tests[1];
  const int kind = type3->columnIndex("HypothesisType"), src = type3->columnIndex("Source");
  const int ss = type3->columnIndex("SS"), p = type3->columnIndex("ProbF");
  ASSERT_TRUE(kind >= 0 && src >= 0 && ss >= 0 && p >= 0);
  ASSERT_EQ(type3->rows.size(), ref["type3"].size());
  for (const auto& row : type3->rows) {
    EXPECT_EQ(row[kind].kind == qor::host::OutputCell::Integer ? (double)row[kind].integer : row[kind].number, 3);
    const nlohmann::json* want = RowOf(ref["type3"], row[src].text);
    ASSERT_NE(want, nullptr) << row[src].text;
    EXPECT_NEAR(row[ss].number, (*want)["ss"].get<double>(), 1e-9 * (*want)["ss"].get<double>()) << row[src].text;
    EXPECT_NEAR(row[p].number, (*want)["p"].get<double>(), 1e-9) << row[src].text;
  }
}

double FitStatistic(const OutputTable& fit, const std::string& label) {
  int d = fit.columnIndex("Descr"), v = fit.columnIndex("Value");
  for (const auto& row : fit.rows)
    if (d >= 0 && v >= 0 && row[d].text == label) return row[v].number;
  ADD_FAILURE() << "no \"" << label << "\" in FitStatistics";
  return NAN;
}

// The first LSMeans table of each effect against lsm_means.csv.
void ExpectLsmeans(const Document& doc) {
  const auto rows = qortest::readCsvRows(qortest::sharedPath("reference/ktl-means/lsm_means.csv"));
  int checked = 0;
  for (const OutputTable& t : doc.tables) {
    if (t.name != "LSMeans" || t.groupPath.size() < 2 || t.columnIndex("StdErr") < 0) continue;
    const std::string effect = t.groupPath[t.groupPath.size() - 2];
    for (size_t r = 0; r < t.rows.size(); r++) {
      std::string label;
      for (const char* v : {"wool", "tension"}) {
        const int c = t.columnIndex(v);
        if (c < 0) continue;
        std::string x = t.rows[r][(size_t)c].text;
        x.erase(x.find_last_not_of(' ') + 1);
        label += (label.empty() ? "" : " ") + x;
      }
      for (const auto& w : rows)
        if (w.size() > 4 && w[0] == "wbu" && w[1] == effect && w[2] == label) {
          EXPECT_NEAR(t.rows[r][(size_t)t.columnIndex("LSMean")].number, std::stod(w[3]), 1e-9 * std::stod(w[3]));
          EXPECT_NEAR(t.rows[r][(size_t)t.columnIndex("StdErr")].number, std::stod(w[4]), 1e-9 * std::stod(w[4]));
          checked++;
        }
    }
  }
  EXPECT_EQ(checked, 11);
}

// FitStatistics (-2 log L and the five criteria) and CovParms of a TARNVEL
// Laplace fit against the reference's case cbpp_laplace.
void ExpectLaplaceFit(const Document& doc) {
  const nlohmann::json fits =
      nlohmann::json::parse(ReadFile(qortest::sharedPath("reference/tarnvel-inference/fits.json")));
  const nlohmann::json& c = fits["cbpp_laplace"];
  const OutputTable* fit = doc.findTable("FitStatistics");
  ASSERT_NE(fit, nullptr);
  const int v = fit->columnIndex("Value");
  ASSERT_GE(v, 0);
  ASSERT_GE(fit->rows.size(), 6u);
  const char* keys[] = {"m2ll", "aic", "aicc", "bic", "caic", "hqic"};
  for (size_t i = 0; i < 6; i++) {
    const double want = c["fitstats"][keys[i]].get<double>();
    EXPECT_NEAR(fit->rows[i][(size_t)v].number, want, 1e-6 * want) << keys[i];
  }
  const OutputTable* cov = doc.findTable("CovParms");
  ASSERT_NE(cov, nullptr);
  ASSERT_EQ(cov->rows.size(), 1u);
  const double estimate = c["covparms"][0]["estimate"].get<double>(), se = c["covparms"][0]["stderr"].get<double>();
  EXPECT_NEAR(cov->rows[0][(size_t)cov->columnIndex("Estimate")].number, estimate, 1e-4 * estimate);
  EXPECT_NEAR(cov->rows[0][(size_t)cov->columnIndex("StdErr")].number, se, 1e-3 * se);
}

class Example : public ::testing::TestWithParam<std::string> {};

// The cbpp LS-means example: its LS-means and Tukey differences are the
// reference's (to the Laplace fit's agreement with it, 1e-3 relative).
void ExpectTarnvelLsmeans(const Document& doc) {
  const nlohmann::json ref = nlohmann::json::parse(ReadFile(qortest::sharedPath("reference/tarnvel-inference/inference.json")))["cbpp"];
  auto near = [](const OutputTable* t, size_t row, const char* column, double want, const char* what) {
    const int c = t->columnIndex(column);
    ASSERT_GE(c, 0) << column;
    EXPECT_NEAR(t->rows[row][(size_t)c].number, want, 1e-3 * std::fabs(want) + 1e-5) << what << " " << row;
  };
  const OutputTable* lsm = doc.findTable("LSMeans");
  ASSERT_NE(lsm, nullptr);
  ASSERT_EQ(lsm->rows.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    const nlohmann::json& w = ref["lsmeans"][i];
    near(lsm, i, "Estimate", w["estimate"], "LSMeans");
    near(lsm, i, "StdErr", w["stderr"], "LSMeans");
    near(lsm, i, "Mu", w["mu"], "LSMeans");
    near(lsm, i, "LowerMu", w["lower_mu"], "LSMeans");
  }
  const OutputTable* diffs = doc.findTable("Diffs");
  ASSERT_NE(diffs, nullptr);
  ASSERT_EQ(diffs->rows.size(), 6u);
  for (size_t i = 0; i < 6; i++) {
    const nlohmann::json& w = ref["diffs_tukey"][i];
    near(diffs, i, "Estimate", w["estimate"], "Diffs");
    near(diffs, i, "Adjp", w["adjp"], "Diffs");
    near(diffs, i, "AdjLower", w["adjlower"], "Diffs");
    near(diffs, i, "OddsRatio", w["oddsratio"], "Diffs");
  }
}

TEST_P(Example, RunsFromTheProjectRoot) {
  const std::string example = GetParam();
  const std::string program = ReadFile(std::string(QOR_SOURCE_DIR) + "/" + example);
  ASSERT_FALSE(program.empty()) << example;
  const std::string dir = ::testing::TempDir() + "/qor_example_" + std::to_string(getpid()) + "_" + TestName({GetParam(), 0});
  mkdir(dir.c_str(), 0700);
  const std::string json = dir + "/out.json", log = dir + "/out.log";
  // Output data sets go to the run's own directory, not the project's.
  const std::string cmd = "cd '" + std::string(QOR_SOURCE_DIR) + "' && '" + QOR_BIN_DIR + "/qor' " + example +
                          " --data examples/data --out '" + dir + "' --json '" + json + "' --log '" + log +
                          "' --listing /dev/null";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << cmd;
  const std::string logText = ReadFile(log);
  ASSERT_EQ(WEXITSTATUS(status), StatedStatus(program)) << cmd << "\n" << logText;
  // A run that logged a WARNING or an ERROR did not end cleanly.
  const bool warned = std::regex_search(logText, std::regex("(^|\n)(WARNING|ERROR):"));
  EXPECT_EQ(warned, WEXITSTATUS(status) != 0) << "a WARNING or ERROR goes with a non-zero exit status\n" << logText;

  Document doc;
  std::string error;
  ASSERT_TRUE(qor::host::parseJsonDocument(ReadFile(json), &doc, &error)) << error;
  const std::string text = WithoutComments(program);
  bool norva = false;
  for (const auto& step : Steps(text)) {
    std::vector<std::string> tables;
    if (step.first == "norva") {
      norva = true;
      tables = NorvaTables(step.second);
    } else if (step.first == "ktl" || step.first == "anova") {
      tables = LinearModelTables(step.second);
    } else if (step.first == "tarnvel") {
      // The model tables of the data pass (the fit is not built yet).
      tables = {"ModelInfo", "NObs", "Dimensions"};
      if (std::regex_search(step.second, std::regex("\\bclass\\b", std::regex::icase))) tables.push_back("ClassLevels");
    } else if (step.first == "dru") {
      // The listing of the restored store, unless NOINFO.
      if (step.second.find("noinfo") == std::string::npos) tables = {"InStoreInfo"};
    } else {
      ADD_FAILURE() << "no tables known for PROC " << step.first;
    }
    for (const std::string& name : tables)
      EXPECT_NE(doc.findTable(name), nullptr) << name << " is missing\n" << logText;
  }
  // The two-way warp-break model is the reference's case of that name;
  // hello.qor is its case "hello", Type III after Type I.
  if (example == "examples/ktl/warpbreaks.qor" || example == "examples/hello.qor") {
    const nlohmann::json fits = nlohmann::json::parse(ReadFile(qortest::sharedPath("reference/ktl/fits.json")));
    const bool hello = example == "examples/hello.qor";
    ExpectLinearFit(doc, fits[hello ? "hello" : "warpbreaks_twoway"]);
    if (hello) ExpectTypeIII(doc, fits["hello"]);
  }
  // The LS-means of the unbalanced warp breaks are the reference's case "wbu".
  if (example == "examples/ktl/lsmeans_warpbreaks.qor") ExpectLsmeans(doc);
  // The cbpp Laplace fit is the reference's case cbpp_laplace.
  if (example == "examples/tarnvel/cbpp-laplace.qor") ExpectLaplaceFit(doc);
  // The herd test is the reference's ZEROG row of cbpp_laplace.
  if (example == "examples/tarnvel/cbpp-covtest.qor") {
    const nlohmann::json want = nlohmann::json::parse(
        ReadFile(qortest::sharedPath("reference/tarnvel-inference/covtest.json")))["cbpp_laplace"]["zerog"];
    const OutputTable* t = doc.findTable("Covtests");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 1u);
    const auto& row = t->rows[0];
    EXPECT_EQ(row[(size_t)t->columnIndex("DF")].number, want["df"].get<double>());
    EXPECT_NEAR(row[(size_t)t->columnIndex("Objective")].number, want["objective"].get<double>(),
                1e-6 * want["objective"].get<double>());
    EXPECT_NEAR(row[(size_t)t->columnIndex("ChiSq")].number, want["chisq"].get<double>(), 1e-3);
    EXPECT_NEAR(row[(size_t)t->columnIndex("ProbChiSq")].number, want["p"].get<double>(), 1e-3 * want["p"].get<double>());
    EXPECT_EQ(row[(size_t)t->columnIndex("Note")].text, want["note"].get<std::string>());
  }
  if (example == "examples/tarnvel/cbpp-lsmeans.qor") ExpectTarnvelLsmeans(doc);
  if (!norva) return;

  // The model with its solution is that of sleepstudy_un.
  std::string fit = fs::path(example).stem().string();
  if (fit == "sleepstudy_un_solution") fit = "sleepstudy_un";
  const std::string refPath = qortest::sharedPath("reference/models/" + fit + ".json");
  if (!fs::exists(refPath)) return;
  const nlohmann::json ref = nlohmann::json::parse(ReadFile(refPath));
  const OutputTable* stats = doc.findTable("FitStatistics");
  const OutputTable* cov = doc.findTable("CovParms");
  ASSERT_NE(stats, nullptr);
  ASSERT_NE(cov, nullptr);
  const bool ml = ref["method"] == "ML";
  EXPECT_NEAR(FitStatistic(*stats, ml ? "-2 Log Likelihood" : "-2 Res Log Likelihood"),
              ref["neg2loglik"].get<double>(), 1e-5);
  // At the default convergence criterion: the tight comparisons are the fit tests'.
  const std::vector<double> expected = qortest::referenceCovParms(fit, ref);
  ASSERT_EQ(cov->rows.size(), expected.size());
  const int est = cov->columnIndex("Estimate");
  for (size_t i = 0; i < expected.size(); i++)
    EXPECT_NEAR(cov->rows[i][est].number, expected[i], 1e-3 * std::fabs(expected[i])) << "parameter " << i;
}

INSTANTIATE_TEST_SUITE_P(Programs, Example, ::testing::ValuesIn(ExamplePrograms()), TestName);

}  // namespace
