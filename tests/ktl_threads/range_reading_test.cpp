// A BY group large enough to be read by ranges of rows, each on a thread of
// its own: one and eight threads write the same document to the byte, and the
// crossproducts are the sums of the rows the fit uses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ktl_program.h"
#include "qor_test.h"

namespace {

// Rows of the file, and what the fit takes of each.
struct Row {
  double y, x1, x2, w, f, s, y2;
  int g;
  std::string h;
};

const int kRows = 50000;  // three ranges

const std::vector<Row>& rows() {
  static std::vector<Row> all;
  if (!all.empty()) return all;
  std::mt19937_64 rng(91);
  std::normal_distribution<double> normal(0, 1);
  std::uniform_real_distribution<double> unit(0, 1);
  const double nan = std::nan("");
  for (int i = 0; i < kRows; i++) {
    Row r{};
    r.x1 = normal(rng);
    r.x2 = 50 + normal(rng);
    r.g = 1 + (int)(rng() % 4);
    r.h = std::string(1, (char)('a' + rng() % 3));
    // Levels that only the last rows bring, in the last range.
    if (i >= kRows - 6) r.g = 9;
    if (i >= kRows - 3) r.h = "zz";
    r.y = 2 + r.x1 - 0.1 * r.x2 + 0.5 * r.g + (r.h == "b") + normal(rng);
    r.w = 0.5 + unit(rng);
    r.f = 1 + (double)(rng() % 3);
    r.s = unit(rng);
    // A second dependent missing elsewhere: a pattern of its own.
    r.y2 = unit(rng) < 0.03 ? std::nan("") : r.x1 + normal(rng);
    const double u = unit(rng);
    if (u < 0.02) r.y = nan;
    else if (u < 0.03) r.x1 = nan;
    else if (u < 0.035) r.w = 0;
    else if (u < 0.04) r.w = -1;
    else if (u < 0.045) r.f = 0;
    else if (u < 0.05) r.f = 2.5;  // counted as 2
    else if (u < 0.055) r.h = "";
    // The values as the file gives them.
    for (double* v : {&r.y, &r.x1, &r.x2, &r.w, &r.s, &r.y2}) *v = std::round(*v * 1e6) / 1e6;
    all.push_back(r);
  }
  return all;
}

std::string dataDir() {
  static std::string dir;
  if (!dir.empty()) return dir;
  std::string csv = "y,x1,x2,g,h,w,f,s,y2,b\n";
  char line[256];
  auto num = [](double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", v);
    return std::isnan(v) ? std::string(".") : std::string(text);
  };
  for (const Row& r : rows()) {
    // Two BY groups: one read by ranges, one too small for them.
    const int b = &r - rows().data() < 35000 ? 1 : 2;
    std::snprintf(line, sizeof line, "%s,%s,%.6f,%d,%s,%.6f,%s,%.6f,%s,%d\n", num(r.y).c_str(), num(r.x1).c_str(), r.x2,
                  r.g, r.h.c_str(), r.w, num(r.f).c_str(), r.s, num(r.y2).c_str(), b);
    csv += line;
  }
  dir = ktltest::writeData("ranges", csv);
  return dir;
}

const char* const kFit =
    "class g h; freq f; weight w; where s < 0.9;\nmodel y = x1 x2 g h g*x1 / ss1 ss3 xpx solution; ";

std::string program(int threads, const std::string& step = kFit) {
  return "options cpucount=" + std::to_string(threads) + ";\nproc ktl data=ranges; " + step + "run; quit;";
}

TEST(KtlRanges, OneAndEightThreadsWriteTheSameDocument) {
  const std::string dir = dataDir();
  // The filtered, weighted fit; two dependents with their own missing values
  // (a pattern each) in two BY groups, the first read by ranges.
  const std::string steps[] = {kFit, "by b; class g h; model y y2 = x1 x2 g h / ss1 ss3 solution; "};
  for (size_t s = 0; s < 2; s++) {
    SCOPED_TRACE(steps[s]);
    std::string json[2];
    int k = 0;
    for (int threads : {1, 8}) {
      const std::string name = "ranges_" + std::to_string(s) + "_" + std::to_string(threads);
      ktltest::ProgramRun run = ktltest::runProgram(name, program(threads, steps[s]), dir);
      ASSERT_EQ(run.exitStatus, 0) << run.log;
      json[k++] = qortest::readFile(::testing::TempDir() + "/ktl_" + std::to_string(getpid()) + "/" + name + ".json");
    }
    ASSERT_FALSE(json[0].empty());
    EXPECT_TRUE(json[0] == json[1]);
  }
}

TEST(KtlRanges, CrossproductsAreTheSumsOfTheRowsUsed) {
  ktltest::ProgramRun run = ktltest::runProgram("ranges_sums", program(8, std::string(kFit) + "performance details; "), dataDir());
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  // The counting pass and the accumulation read the rows on the threads.
  const qor::host::OutputTable* timing = run.doc.findTable("ScalableTiming");
  ASSERT_NE(timing, nullptr);
  int threaded = 0;
  for (size_t r = 0; r < timing->rows.size(); r++) {
    const std::string section = ktltest::text(timing, r, "CodeSection");
    if (section.rfind("Levelization", 0) == 0 || section.rfind("Accumulation", 0) == 0)
      threaded += ktltest::value(timing, r, "Threads") >= 2;
  }
  EXPECT_EQ(threaded, 2);
  long double sw = 0, sx1 = 0, sx1x1 = 0, sx2y = 0, syy = 0, used = 0, g9 = 0, hz = 0;
  for (const Row& r : rows()) {
    if (!(r.s < 0.9) || std::isnan(r.y) || std::isnan(r.x1) || r.h.empty() || !(r.w > 0)) continue;
    const double f = std::floor(r.f);
    if (!(f >= 1)) continue;
    const long double w = (long double)r.w * f;
    used += f;
    sw += w;
    sx1 += w * r.x1;
    sx1x1 += w * r.x1 * r.x1;
    sx2y += w * r.x2 * r.y;
    syy += w * r.y * r.y;
    if (r.g == 9) g9 += w;
    if (r.h == "zz") hz += w;
  }
  const qor::host::OutputTable* xpx = run.doc.findTable("XPX");
  ASSERT_NE(xpx, nullptr);
  auto at = [&](const std::string& row, const char* column) {
    for (size_t r = 0; r < xpx->rows.size(); r++)
      if (ktltest::text(xpx, r, "Parameter") == row) return ktltest::value(xpx, r, column);
    return std::nan("");
  };
  EXPECT_TRUE(ktltest::near(at("Intercept", "Intercept"), (double)sw));
  EXPECT_TRUE(ktltest::near(at("Intercept", "x1"), (double)sx1));
  EXPECT_TRUE(ktltest::near(at("x1", "x1"), (double)sx1x1));
  EXPECT_TRUE(ktltest::near(at("x2", "y"), (double)sx2y));
  EXPECT_TRUE(ktltest::near(at("y", "y"), (double)syy));
  EXPECT_TRUE(ktltest::near(at("g 9", "Intercept"), (double)g9));
  EXPECT_TRUE(ktltest::near(at("h zz", "h zz"), (double)hz));
  const qor::host::OutputTable* nobs = run.doc.findTable("NObs");
  ASSERT_NE(nobs, nullptr);
  bool found = false;
  for (size_t r = 0; r < nobs->rows.size(); r++)
    for (size_t c = 0; c < nobs->rows[r].size(); c++)
      found |= ktltest::number(nobs->rows[r][c]) == (double)used;
  EXPECT_TRUE(found) << "the frequencies used";
}

}  // namespace
