// A method-of-moments fit (METHOD=TYPE1, TYPE3) followed by the PRIOR
// statement: the sampler evaluates the restricted likelihood at any point,
// as after a REML fit. On the balanced one-way designs the grid's LogF is
// -1/2 of the REML deviance (with its (N - p) log 2 pi term), written in
// closed form here and held against the reference grid for dyestuff; the
// negative between-group estimate of oneway_negvar takes the moments
// analysis down its own sweep path.
#include <gtest/gtest.h>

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
  const std::string out = ::testing::TempDir() + "/post_moments_grid.csv";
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
      if (std::string(c.file) == "dyestuff.csv")
        for (const auto& g : ref)
          if (g["sb"].get<double>() == sb && g["se"].get<double>() == se)
            EXPECT_NEAR(logF, g["neg_half_dev"].get<double>(), 1e-9 * std::fabs(logF)) << sb << " " << se;
    }
  }
}
