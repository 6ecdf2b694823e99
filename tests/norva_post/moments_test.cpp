// A method-of-moments fit (METHOD=TYPE1, TYPE3) followed by the PRIOR
// statement: the sampler evaluates the restricted likelihood at any point,
// as after a REML fit. On the balanced one-way designs the grid's LogF is
// -1/2 of the REML deviance (with its (N - p) log 2 pi term), written in
// closed form here and held against the reference grid for dyestuff; the
// negative between-group estimate of oneway_negvar takes the moments
// analysis down its own sweep path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "post_fixture.h"
#include "qor_test.h"

namespace {

// Balanced one-way layout: a groups of n, one fixed column (the mean).
struct OneWay {
  int a = 0, n = 0;
  double ssw = 0, ssb = 0;
  explicit OneWay(const std::string& file) {
    auto rows = qortest::readCsvRows(qortest::sharedPath("data/" + file));
    std::map<std::string, std::vector<double>> groups;
    for (size_t i = 1; i < rows.size(); ++i) groups[rows[i][0]].push_back(std::stod(rows[i][1]));
    a = (int)groups.size();
    n = (int)groups.begin()->second.size();
    double total = 0;
    for (auto& g : groups)
      for (double y : g.second) total += y;
    const double ybar = total / (a * n);
    for (auto& g : groups) {
      double m = 0;
      for (double y : g.second) m += y / n;
      for (double y : g.second) ssw += (y - m) * (y - m);
      ssb += n * (m - ybar) * (m - ybar);
    }
  }
  // -1/2 REML deviance: log|V| + log|X'V^-1X| + r'V^-1r + (N - 1) log 2 pi.
  double logF(double sb, double se) const {
    const double lam = se + n * sb, N = a * n;
    const double dev = a * ((n - 1) * std::log(se) + std::log(lam)) + std::log(N / lam) + ssw / se + ssb / lam +
                       (N - 1) * std::log(2 * M_PI);
    return -0.5 * dev;
  }
};

std::vector<std::vector<double>> gridRun(const std::string& file, const std::string& cls, const std::string& method,
                                         const std::string& grid, int64_t* rc) {
  const std::string out = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_moments_grid.csv";
  std::remove(out.c_str());
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string program = "NORVA DATA='" + qortest::sharedPath("data/" + file) + "' method=" + method +
                              "; class " + cls + "; model " + (cls == "Batch" ? "Yield" : "y") +
                              " = / solution; random " + cls + "; prior flat / nsample=1 grid=" + grid + " outg='" +
                              out + "';";
  *rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, program, 1);
  std::vector<std::vector<double>> rows;
  if (*rc != 0) return rows;
  auto text = qortest::readCsvRows(out);
  for (size_t i = 1; i < text.size(); ++i) {
    std::vector<double> v;
    for (auto& c : text[i]) v.push_back(c.empty() ? NAN : std::stod(c));
    rows.push_back(v);
  }
  return rows;
}

}  // namespace

TEST(PosteriorAfterMoments, GridLogFIsTheRestrictedLikelihood) {
  std::ifstream in(qortest::sharedPath("reference/posterior/dyestuff_posterior.json"));
  const nlohmann::json ref = nlohmann::json::parse(in)["grid"];
  struct Case {
    const char* file;
    const char* cls;
    const char* method;
    const char* grid;
  } cases[] = {{"dyestuff.csv", "Batch", "type3", "(500 1000 2000)(2000 3000)"},
               {"dyestuff.csv", "Batch", "type1", "(500 1000 2000)(2000 3000)"},
               {"oneway_negvar.csv", "g", "type3", "(0.5 1 2)(2 3)"},
               {"oneway_negvar.csv", "g", "type1", "(0.5 2)(3)"}};
  for (const Case& c : cases) {
    const OneWay m(c.file);
    int64_t rc = -1;
    auto rows = gridRun(c.file, c.cls, c.method, c.grid, &rc);
    ASSERT_EQ(rc, 0) << c.file << " " << c.method;
    ASSERT_FALSE(rows.empty()) << c.file << " " << c.method;
    for (const auto& r : rows) {
      const double sb = r[0], se = r[1], logF = r[2];
      EXPECT_NEAR(logF, m.logF(sb, se), 1e-9 * std::fabs(logF)) << c.file << " " << c.method << " " << sb << " " << se;
      if (std::string(c.file) != "dyestuff.csv") continue;
      for (const auto& g : ref) {
        if (g["sb"].get<double>() == sb && g["se"].get<double>() == se) {
          EXPECT_NEAR(logF, g["neg_half_dev"].get<double>(), 1e-9 * std::fabs(logF)) << sb << " " << se;
        }
      }
    }
  }
}

// Two BY groups fitted by TYPE3: the first with a negative between-group
// estimate (the moments analysis then sweeps the fixed effects itself), the
// second with a positive one. Every table of the fit, the second group's
// too, is the same with and without PRIOR.
TEST(PosteriorAfterMoments, TablesOfBothGroupsAsWithoutPrior) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/oneway_negvar.csv"));
  std::string text = "b,g,y\n";
  for (int b = 1; b <= 2; ++b)
    for (size_t i = 1; i < rows.size(); ++i) {
      std::string g = rows[i][0];
      g.erase(std::remove(g.begin(), g.end(), '"'), g.end());
      const double y = std::stod(rows[i][1]) + (b == 2 ? 3.0 * (g[0] - 'a') : 0.0);
      text += std::to_string(b) + "," + g + "," + std::to_string(y) + "\n";
    }
  const std::string data = posttest::writeCsv("moments_by", text);
  auto run = [&](const std::string& prior, int64_t* rc) {
    qortest::clearLog();
    qor::host::currentDocument().clear();
    *rc = qortest::session().runStep(
        "NORVA", [] { nrvmain(nullptr); },
        "NORVA DATA='" + data + "' method=type3; by b; class g; model y = / solution; random g; " + prior, 1);
    return qor::host::currentDocument().tables;
  };
  int64_t rc = -1;
  const auto plain = run("", &rc);
  ASSERT_EQ(rc, 0);
  const std::string out = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_moments_by.csv";
  const auto withPrior = run("prior flat / nsample=200 seed=4711 out='" + out + "';", &rc);
  ASSERT_EQ(rc, 0);
  std::vector<const qor::host::OutputTable*> fit;
  int posterior = 0;
  for (const auto& t : withPrior) {
    bool sampler = false;
    for (const char* p : {"Posterior", "Prior", "Base", "Bound", "AccRates", "Search", "Trans"})
      sampler = sampler || t.name.rfind(p, 0) == 0;
    if (sampler) posterior += t.name == "Posterior";
    else fit.push_back(&t);
  }
  EXPECT_EQ(posterior, 2);
  ASSERT_EQ(fit.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(fit[i]->name, plain[i].name);
    EXPECT_TRUE(fit[i]->rows == plain[i].rows) << plain[i].name << " " << plain[i].byLine;
  }
}
