// The check program zsm_check run on every case of the sparse reference folder:
// its JSON against the expected values at the folder's tolerances, the
// singular case by its invariants (rank, A x = b, the log determinant without
// the dropped pivot), and the conjugate-gradient solution against the direct
// one on the positive definite cases.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "qor_test.h"

using nlohmann::json;

// Named rather than anonymous: the fixture is the base of the tests below.
namespace sparse_zsm_check_program_test {

const char* const kCases[] = {"ones2",   "tridiag3",    "diag4",  "one4",       "neg1",
                              "negsmall", "indefinite2", "lap20",  "lap100",     "penicillin",
                              "crossed_singular", "glmm2k", "glmm10k"};

std::string folder() { return qortest::sharedPath("reference/tarnvel-cov/sparse/"); }

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// Runs the program on the given files; its standard output and exit code.
int runCheck(const std::vector<std::string>& files, std::string* out) {
  std::string cmd = QOR_ZSM_CHECK;
  for (const std::string& f : files) cmd += " '" + f + "'";
  cmd += " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[1 << 16];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, got);
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool relClose(double got, double want, double tol, double scale) { return std::fabs(got - want) <= tol * scale; }

// Every element within tol of the reference, relative to its largest magnitude.
void expectVectorClose(const json& got, const json& want, double tol, const char* what) {
  ASSERT_TRUE(got.is_array()) << what << " is " << got.dump();
  ASSERT_EQ(got.size(), want.size()) << what;
  double scale = 1e-300;
  for (const json& w : want) scale = std::max(scale, std::fabs(w.get<double>()));
  for (size_t k = 0; k < want.size(); k++) {
    ASSERT_FALSE(got[k].is_null()) << what << "[" << k << "]";
    EXPECT_TRUE(relClose(got[k].get<double>(), want[k].get<double>(), tol, scale))
        << what << "[" << k << "] " << got[k].get<double>() << " against " << want[k].get<double>();
  }
}

void expectScalarClose(const json& got, const json& want, double tol, const char* what) {
  ASSERT_TRUE(got.is_number()) << what << " is " << got.dump();
  const double w = want.get<double>();
  EXPECT_TRUE(relClose(got.get<double>(), w, tol, std::max(std::fabs(w), 1.0)))
      << what << " " << got.get<double>() << " against " << w;
}

// A x for the upper triangle in the matrix file.
std::vector<double> productFromFile(const std::string& path, const json& x) {
  std::vector<double> ax(x.size(), 0.0);
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  long long i, j;
  double v;
  while (std::getline(in, line))
    if (std::sscanf(line.c_str(), "%lld,%lld,%lf", &i, &j, &v) == 3) {
      ax[(size_t)i] += v * x[(size_t)j].get<double>();
      if (i != j) ax[(size_t)j] += v * x[(size_t)i].get<double>();
    }
  return ax;
}

std::vector<double> vectorFromFile(const std::string& path) {
  std::vector<double> b;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line))
    if (!line.empty()) b.push_back(std::stod(line));
  return b;
}

json expectations() {
  std::ifstream in(folder() + "sparse_cases.json");
  return in ? json::parse(in) : json();
}

class ZsmCheckProgram : public ::testing::TestWithParam<const char*> {};


TEST_P(ZsmCheckProgram, MatchesTheReference) {
  const std::string name = GetParam();
  const json all = expectations();
  if (all.is_null()) GTEST_SKIP() << "reference folder not present";
  ASSERT_TRUE(all.contains(name));
  const json& e = all[name];
  const std::string dir = folder();
  std::vector<std::string> files = {dir + name + ".csv", dir + name + "_rhs.csv"};
  if (exists(dir + name + "_B.csv")) files.push_back(dir + name + "_B.csv");
  std::string out;
  // The check's processor time, which a loaded machine does not stretch.
  const double t0 = qortest::childCpuSeconds();
  ASSERT_EQ(runCheck(files, &out), 0) << out;
  EXPECT_LT(qortest::childCpuSeconds() - t0, 20.0);
  const json r = json::parse(out);

  EXPECT_EQ(r["n"], e["n"]);
  EXPECT_EQ(r["stored"], e["stored"]);
  EXPECT_EQ(r["status"], e.value("status", 0));
  for (const char* key : {"posdef", "rank", "perm", "pivots"}) {
    if (e.contains(key)) {
      EXPECT_EQ(r[key], e[key]) << key;
    }
  }
  if (e.contains("logdet")) {
    if (e["logdet"].is_null()) {
      EXPECT_TRUE(r["logdet"].is_null()) << r["logdet"].dump();
    } else {
      ASSERT_TRUE(r["logdet"].is_number()) << r["logdet"].dump();
      const double w = e["logdet"].get<double>();
      EXPECT_TRUE(relClose(r["logdet"].get<double>(), w, 1e-11, w != 0 ? std::fabs(w) : 1.0))
          << r["logdet"].get<double>() << " against " << w;
    }
  }
  if (e.contains("logdet_without")) {
    // The log determinant of A without the row and column of the one dropped pivot.
    const std::string piv = r["pivots"].get<std::string>();
    ASSERT_EQ(std::count(piv.begin(), piv.end(), '0'), 1) << piv;
    const double w = e["logdet_without"][piv.find('0')].get<double>();
    EXPECT_TRUE(relClose(r["logdet"].get<double>(), w, 1e-11, std::fabs(w))) << r["logdet"].dump();
  }
  for (const char* key : {"x", "diag_inverse"})
    if (e.contains(key)) expectVectorClose(r[key], e[key], 1e-9, key);
  for (const char* key : {"quad", "trace_inv_B"})
    if (e.contains(key)) expectScalarClose(r[key], e[key], 1e-9, key);
  if (e.value("residual_check", false)) {
    const std::vector<double> ax = productFromFile(files[0], r["x"]), b = vectorFromFile(files[1]);
    ASSERT_EQ(ax.size(), b.size());
    double sb = 0;
    for (double v : b) sb = std::max(sb, std::fabs(v));
    for (size_t i = 0; i < b.size(); i++) EXPECT_LE(std::fabs(ax[i] - b[i]), 1e-10 * sb) << "A x - b at " << i;
  }
  if (r["status"] == 0 && r["rank"] == r["n"] && e.contains("x")) {
    EXPECT_EQ(r["pcg_status"], 0);
    expectVectorClose(r["pcg_x"], r["x"], 1e-5, "pcg_x");
  }
}

INSTANTIATE_TEST_SUITE_P(ReferenceCases, ZsmCheckProgram, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

TEST(ZsmCheckProgramInput, EveryReferenceCaseIsListedAndBadFilesAreRefused) {
  const json all = expectations();
  if (all.is_null()) GTEST_SKIP() << "reference folder not present";
  std::set<std::string> listed(std::begin(kCases), std::end(kCases)), present;
  for (auto it = all.begin(); it != all.end(); ++it) present.insert(it.key());
  EXPECT_EQ(listed, present);
  // A missing file, a right-hand side of another order, a line that is no triplet.
  const std::string dir = folder();
  const std::string bad = qortest::sharedPath("reference/tarnvel-cov/README.md");
  for (const std::vector<std::string>& files :
       {std::vector<std::string>{dir + "none.csv", dir + "ones2_rhs.csv"},
        std::vector<std::string>{dir + "ones2.csv", dir + "tridiag3_rhs.csv"},
        std::vector<std::string>{bad, dir + "ones2_rhs.csv"}, std::vector<std::string>{dir + "ones2.csv"}}) {
    std::string out;
    EXPECT_EQ(runCheck(files, &out), 2) << files[0];
    EXPECT_TRUE(out.empty()) << out;
  }
}

}  // namespace sparse_zsm_check_program_test
