// The summary tool end to end on the reference chains: one request per column
// as the post-fit statements make it, with and without the diagnostics.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "posterior_refs.h"

namespace {

using nlohmann::json;
using posterior_test::reference;

struct ToolRun {
  // The tool's exit code, or -1 if it could not be started or did not exit normally. The tests
  // expect 0 for success, 1 for a warning and 2 for bad input.
  int status;
  std::string out;
};

ToolRun RunTool(const std::string& args) {
  const std::string cmd = std::string(QOR_MCMC_SUMMARY) + " " + args + " 2>/dev/null";
  ToolRun r{-1, ""};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, got);
  // pclose closes the pipe, so it comes after the read to the end; earlier, it would cut off a
  // tool that is still writing.
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string Ref(const std::string& f) { return qortest::sharedPath("reference/posterior-summaries/" + f); }

// Every field of expected, numbers within tol relative (integers and flags exactly).
void Compare(const json& expected, const json& actual, double tol, const std::string& path) {
  // The type in the reference picks the rule: 45 is compared exactly, 45.0 within tol. Fields that
  // the reference lacks are ignored. A failed ASSERT leaves just this call, so the caller goes on
  // with its other fields.
  if (expected.is_object()) {
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      ASSERT_TRUE(actual.contains(it.key())) << path << "." << it.key();
      Compare(it.value(), actual[it.key()], tol, path + "." + it.key());
    }
  } else if (expected.is_array()) {
    ASSERT_TRUE(actual.is_array()) << path;
    ASSERT_EQ(expected.size(), actual.size()) << path;
    for (size_t i = 0; i < expected.size(); i++) Compare(expected[i], actual[i], tol, path + "[" + std::to_string(i) + "]");
  } else if (expected.is_null()) {
    EXPECT_TRUE(actual.is_null()) << path << " = " << actual;
  } else if (expected.is_number_integer() || expected.is_boolean()) {
    EXPECT_EQ(expected.is_boolean() ? (int)expected.get<bool>() : expected.get<int64_t>(),
              actual.is_boolean() ? (int)actual.get<bool>() : actual.get<int64_t>())
        << path;
  } else {
    ASSERT_TRUE(actual.is_number()) << path << " = " << actual;
    const double e = expected.get<double>(), a = actual.get<double>();
    // For an expected 0 the floor of 1e-300 leaves practically no tolerance, so the value must be
    // 0 in effect.
    EXPECT_LE(std::fabs(a - e), tol * std::fmax(std::fabs(e), 1e-300)) << path << ": " << a << " vs " << e;
  }
}

TEST(SummaryTool, OskRequestPerColumnMatchesSummaries) {
  const ToolRun r = RunTool(Ref("chains.csv"));
  ASSERT_EQ(r.status, 0);
  const json out = json::parse(r.out), ref = reference("summaries.json");
  for (auto it = ref["columns"].begin(); it != ref["columns"].end(); ++it)
    Compare(it.value(), out["columns"][it.key()], 1e-12, it.key());
  EXPECT_EQ(out["columns"]["gaps"]["dropped"], 45);
}

TEST(SummaryTool, DiagnosticsMatchReferences) {
  const ToolRun r = RunTool(Ref("chains.csv") + " --diagnostics --gelman g1,g2,g3,g4");
  // The trend column's autocorrelations reach the largest lag: a warning.
  ASSERT_EQ(r.status, 1);
  // Status 1 still comes with the full JSON, which the comparisons below need.
  const json out = json::parse(r.out), ref = reference("diagnostics.json");
  // Tolerance per block; fields the request blocks do not hold are left out.
  const std::vector<std::pair<std::string, double>> blocks = {
      {"ess", 1e-9}, {"mcse", 1e-9}, {"geweke", 1e-6}, {"heidel", 1e-6}, {"raftery", 0}};
  for (auto it = ref["columns"].begin(); it != ref["columns"].end(); ++it) {
    const std::string c = it.key();
    const json& e = it.value();
    const json& a = out["columns"][c];
    EXPECT_EQ(a["draws_used"], e["draws_used"]) << c;
    for (const auto& [block, tol] : blocks) {
      // A copy, so that erasing leaves the reference intact. Erasing a key that a block does not
      // have changes nothing, so one list serves the five blocks.
      json want = e[block];
      for (const char* k : {"cutoff_lags", "reached_max_lag", "tried", "spectrum_second_half", "quantile",
                            "thinning", "alpha", "beta", "enough_draws_as_printed"})
        want.erase(k);
      // The 0 of raftery becomes 1e-15 relative for its real numbers; integers are compared
      // exactly in either case.
      Compare(want, a[block], tol == 0 ? 1e-15 : tol, c + "." + block);
    }
    // Autocorrelations 1e-10 absolute.
    ASSERT_EQ(a["acf"]["lags"], e["acf"]["lags"]) << c;
    // Absolute, because for autocorrelations near 0 a relative tolerance would be far too tight.
    for (size_t i = 0; i < e["acf"]["values"].size(); i++) {
      EXPECT_NEAR(a["acf"]["values"][i].get<double>(), e["acf"]["values"][i].get<double>(), 1e-10) << c;
      EXPECT_NEAR(a["acf"]["bartlett_se"][i].get<double>(), e["acf"]["bartlett_se"][i].get<double>(), 1e-10) << c;
    }
  }
  // The result is keyed by the first and last of the four columns given to --gelman.
  Compare(ref["gelman"]["g1_g4"], out["gelman"]["g1_g4"], 1e-8, "gelman");
  // The chain that has not converged: the first start that passes discards 800 draws.
  EXPECT_EQ(out["columns"]["trend"]["heidel"]["discarded"], 800);
  EXPECT_EQ(out["columns"]["arneg"]["heidel"]["stationarity"], 0);
}

TEST(SummaryTool, GelmanRubinOnTheLineChains) {
  const json ref = reference("diagnostics.json")["gelman"];
  for (const char* v : {"alpha", "beta", "sigma"}) {
    // Two columns hold the chains of one parameter. For alpha these are alpha1 and alpha2, the
    // tool's key is alpha1_alpha2 and the reference key line_alpha.
    const std::string a = std::string(v) + "1", b = std::string(v) + "2";
    const ToolRun r = RunTool(Ref("line.csv") + " --gelman " + a + "," + b);
    ASSERT_EQ(r.status, 0) << v;
    Compare(ref[std::string("line_") + v], json::parse(r.out)["gelman"][a + "_" + b], 1e-8, v);
  }
}

TEST(SummaryTool, BadInputEndsWithStatus2) {
  // The process number keeps test runs at the same time out of each other's files.
  const std::string dir = ::testing::TempDir() + "/summary_tool_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // tool reads it.
  std::ofstream(dir + "/bad_cell.csv") << "a,b\n1,2\n3,x\n";
  std::ofstream(dir + "/gaps.csv") << "a,b\n1,2\n,3\n4,5\n";
  EXPECT_EQ(RunTool(dir + "/no_such_file.csv").status, 2);
  EXPECT_EQ(RunTool(dir + "/bad_cell.csv").status, 2);
  // In a column given to --gelman a gap is refused; the same file passes below without that
  // option.
  EXPECT_EQ(RunTool(dir + "/gaps.csv --gelman a,b").status, 2);
  EXPECT_EQ(RunTool(dir + "/gaps.csv --bogus").status, 2);
  // A gap outside the Gelman-Rubin columns is a missing draw.
  const ToolRun ok = RunTool(dir + "/gaps.csv --alpha 0.5 --percentiles 0.5 --definition 1");
  ASSERT_EQ(ok.status, 0);
  const json a = json::parse(ok.out)["columns"]["a"];
  EXPECT_EQ(a["dropped"], 1);
  EXPECT_EQ(a["eqtail_levels"][0], 0.5);
  // Column a keeps the draws 1 and 4, so n p = 2 * 0.5 is exactly 1. Definition 1 then takes the
  // smaller draw, not the midpoint 2.5.
  EXPECT_EQ(a["percentiles"][0], 1.0);  // definition 1 at n p = 1: x(0)
}

}  // namespace
