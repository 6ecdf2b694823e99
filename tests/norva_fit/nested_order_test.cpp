// A random effect nested in one written before it (`random A B(A)`) is
// eliminated inner levels first; the fit equals that of the same model
// written with the inner effect first (`random B A`, the inner levels named
// apart), which takes its pivots in index order.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "likelihood/nrv_mme_internal.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"

namespace norva_fit_nested_order_test {

namespace {

using fitdense::Cell;
using qor::host::OutputTable;

// The pattern of a Z block given by its off-diagonal nonzeros (t, u), u < t.
struct Pattern {
  const char* name;
  int q;
  std::vector<std::pair<int, int>> links;
  std::vector<int64_t> order;  // empty: index order
};

MmePivotOrder OrderOf(const Pattern& c) {
  std::vector<int64_t> rowLast((size_t)c.q, -1), degree((size_t)c.q, 0);
  for (const auto& l : c.links) {
    rowLast[(size_t)l.first] = std::max<int64_t>(rowLast[(size_t)l.first], l.second);
    ++degree[(size_t)l.first];
    ++degree[(size_t)l.second];
  }
  MmePivotOrder o{{}, -1, -1, -1};
  mmePivotOrder(rowLast, degree, &o);
  return o;
}

TEST(NestedOrder, InnerRunGoesFirstOnlyWhenNested) {
  const std::vector<Pattern> cases = {
      // Two outer levels (0, 1), inner levels 2-4 in 0 and 5-6 in 1.
      {"nested", 7, {{2, 0}, {3, 0}, {4, 0}, {5, 1}, {6, 1}}, {2, 3, 4, 5, 6, 0, 1}},
      // The larger block written first: as it stands.
      {"inner first", 7, {{5, 0}, {5, 1}, {5, 2}, {6, 3}, {6, 4}}, {}},
      // Crossed, small factor first: the levels of the large one touch
      // three of the small one each, eliminating them first would fill.
      {"crossed", 7, {{3, 0}, {3, 1}, {3, 2}, {4, 0}, {4, 1}, {4, 2}, {5, 0}, {5, 1}, {5, 2}, {6, 0}, {6, 1}, {6, 2}}, {}},
      // a, b(a), c(a b) with one level of a: c's run goes first, then a and b.
      {"three levels", 6, {{1, 0}, {2, 0}, {3, 0}, {3, 1}, {4, 0}, {4, 2}, {5, 0}, {5, 2}}, {3, 4, 5, 0, 1, 2}},
      // No nonzeros off the diagonal: one run from the start.
      {"diagonal", 4, {}, {}},
  };
  for (const Pattern& c : cases) {
    const MmePivotOrder o = OrderOf(c);
    EXPECT_EQ(o.pivots, c.order) << c.name;
    if (c.order.empty()) continue;
    // The positions from indexFrom on hold their own index.
    for (int64_t k = o.indexFrom; k < c.q; ++k) EXPECT_EQ(o.pivots[(size_t)k], k) << c.name;
    EXPECT_EQ(o.pivots[0], o.runFirst) << c.name;
  }
}

// Outer levels with 1 to 40 inner levels (a larger share of the columns than
// the outer effect), one covariate; inner levels named apart across outer.
// With `straddle` each inner level also has rows at the next outer level:
// the model is then crossed, but each inner column touches two outer ones,
// so it is still taken first and its pivots fill between outer columns.
std::string Data(bool straddle) {
  constexpr int kOuter = 9;
  const std::string p = ::testing::TempDir() + "/nested_order_" + std::to_string(straddle) + "_" +
                        std::to_string(::getpid()) + ".csv";
  std::mt19937_64 rng(straddle ? 98 : 97);
  std::normal_distribution<double> z(0, 1);
  std::uniform_real_distribution<double> u(0, 4);
  std::vector<double> ea(kOuter);
  for (double& e : ea) e = 0.7 * z(rng);
  std::ofstream f(p);
  f << "A,B,x,y\n";
  char line[96];
  int inner = 0;
  for (int a = 0; a < kOuter; a++) {
    const int levels = a == 0 ? 1 : 5 * a;
    for (int b = 0; b < levels; b++, inner++) {
      const double eb = 1.1 * z(rng);
      const int rows = 2 + (int)(rng() % 9);
      for (int r = 0; r < rows; r++) {
        const int at = straddle && r % 2 ? (a + 1) % kOuter : a;
        const double x = u(rng);
        std::snprintf(line, sizeof line, "a%d,b%03d,%.17g,%.17g\n", at, inner, x,
                      3 - 0.4 * x + ea[(size_t)at] + eb + z(rng));
        f << line;
      }
    }
  }
  return p;
}

struct Fit {
  int64_t rc = -1;
  std::vector<double> parms, beta, se;
  double m2 = std::nan("");
};

Fit FitWith(const std::string& data, const std::string& random) {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  Fit f;
  f.rc = qortest::session().runStep(
      "NORVA", [] { nrvmain(nullptr); },
      "NORVA DATA='" + data + "'; class A B; model y = x / solution; random " + random + ";", 1);
  const qor::host::Document& doc = qor::host::currentDocument();
  if (const OutputTable* cov = doc.findTable("CovParms"))
    for (size_t i = 0; i < cov->rows.size(); i++) f.parms.push_back(Cell(*cov, i, "Estimate"));
  if (const OutputTable* fit = doc.findTable("FitStatistics")) f.m2 = Cell(*fit, 0, "Value");
  if (const OutputTable* s = doc.findTable("SolutionF"))
    for (size_t i = 0; i < s->rows.size(); i++) {
      f.beta.push_back(Cell(*s, i, "Estimate"));
      f.se.push_back(Cell(*s, i, "StdErr"));
    }
  return f;
}

void ExpectRel(double a, double b, const std::string& what) {
  EXPECT_LE(std::fabs(a - b), 1e-9 * std::fabs(b)) << what << ": " << a << " vs " << b;
}

// The outer effect written first (the inner run eliminated first) against
// the inner effect written first (index order): the same model.
TEST(NestedOrder, OuterFirstEqualsInnerFirst) {
  struct Case {
    bool straddle;
    const char* outerFirst;
    const char* innerFirst;
  };
  for (const Case& c : {Case{false, "A B(A)", "B A"}, Case{true, "A B", "B A"}}) {
    const std::string data = Data(c.straddle), name = c.outerFirst;
    const Fit reordered = FitWith(data, c.outerFirst);
    const Fit plain = FitWith(data, c.innerFirst);
    ASSERT_EQ(reordered.rc, 0) << name;
    ASSERT_EQ(plain.rc, 0) << name;
    ASSERT_EQ(reordered.parms.size(), 3u) << name;
    ASSERT_EQ(plain.parms.size(), 3u) << name;
    ASSERT_EQ(reordered.beta.size(), 2u) << name;
    ASSERT_EQ(plain.beta.size(), 2u) << name;
    // Both variance components well away from zero (no pivot dropped).
    EXPECT_GT(reordered.parms[0], 0.05) << name;
    EXPECT_GT(reordered.parms[1], 0.05) << name;
    ExpectRel(reordered.parms[0], plain.parms[1], name + " outer");
    ExpectRel(reordered.parms[1], plain.parms[0], name + " inner");
    ExpectRel(reordered.parms[2], plain.parms[2], name + " residual");
    ExpectRel(reordered.m2, plain.m2, name + " -2 Res Log Like");
    for (size_t k = 0; k < 2; k++) {
      ExpectRel(reordered.beta[k], plain.beta[k], name + " estimate");
      ExpectRel(reordered.se[k], plain.se[k], name + " standard error");
    }
    std::remove(data.c_str());
  }
}

// The inner effect as subjects beside the outer effect (one block of
// equations): the containment degrees of freedom count the inner levels
// once, as rank [X Z] = inner levels + 1 (the intercept and A lie in their
// span): x has N - 182, the intercept the 9 - 1 outer levels.
TEST(NestedOrder, InnerSubjectsBesideTheOuterEffectKeepTheirRank) {
  const std::string data = Data(false);
  int rows = -1;
  {
    std::ifstream f(data);
    for (std::string line; std::getline(f, line);) ++rows;
  }
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const int64_t rc = qortest::session().runStep(
      "NORVA", [] { nrvmain(nullptr); },
      "NORVA DATA='" + data + "'; class A B; model y = x / solution; random A; random intercept / subject=B(A);", 1);
  ASSERT_EQ(rc, 0);
  const OutputTable* s = qor::host::currentDocument().findTable("SolutionF");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->rows.size(), 2u);
  EXPECT_EQ(Cell(*s, 0, "DF"), 8);
  EXPECT_EQ(Cell(*s, 1, "DF"), rows - 182);
  std::remove(data.c_str());
}

}  // namespace

}  // namespace norva_fit_nested_order_test
