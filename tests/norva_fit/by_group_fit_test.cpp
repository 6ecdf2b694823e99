// Fits of BY groups: each group's tables equal the fit of its rows alone.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"

namespace {

using qor::host::currentDocument;
using qor::host::OutputCell;
using qor::host::OutputTable;

void expectSameNumbers(const OutputTable& a, const OutputTable& b, double tol) {
  ASSERT_FALSE(a.rows.empty()) << a.name;
  ASSERT_EQ(a.rows.size(), b.rows.size()) << a.name;
  for (size_t r = 0; r < a.rows.size(); ++r) {
    ASSERT_EQ(a.rows[r].size(), b.rows[r].size()) << a.name;
    for (size_t c = 0; c < a.rows[r].size(); ++c) {
      const OutputCell &x = a.rows[r][c], &y = b.rows[r][c];
      SCOPED_TRACE(a.name + " row " + std::to_string(r) + " column " + a.columns[c].name);
      ASSERT_EQ(x.kind, y.kind);
      if (x.kind == OutputCell::Integer) { EXPECT_EQ(x.integer, y.integer); }
      if (x.kind != OutputCell::Number) continue;
      ASSERT_EQ(std::isnan(x.number), std::isnan(y.number)) << x.number << " " << y.number;
      if (std::isnan(x.number)) continue;
      EXPECT_LE(std::fabs(x.number - y.number), tol * std::max(1.0, std::fabs(x.number)))
          << x.number << " " << y.number;
    }
  }
}

// The rows of a shared data set whose column `column` is `value` (all rows
// when value is empty) in a temporary file.
std::string rowsOf(const std::string& set, int column, const std::string& value) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/" + set + ".csv"));
  const std::string path = ::testing::TempDir() + "/by_group_fit_" + std::to_string(getpid()) + "_" + set + "_" +
                           (value.empty() ? "all" : value) + ".csv";
  FILE* fp = std::fopen(path.c_str(), "w");
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0 && !value.empty() && rows[r][(size_t)column] != value) continue;
    for (size_t c = 0; c < rows[r].size(); ++c) std::fprintf(fp, "%s%s", c ? "," : "", rows[r][c].c_str());
    std::fprintf(fp, "\n");
  }
  std::fclose(fp);
  return path;
}

int64_t run(const std::string& path, const std::string& statements) {
  qortest::clearLog();
  currentDocument().clear();
  return qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, "NORVA DATA='" + path + "'; " + statements, 1);
}

}  // namespace

// The lists of the SP coordinate variables lived in the work pool of the
// group that bound them: the next group read them from the freed pool, found
// no coordinates and skipped every observation.
TEST(ByGroupFit, SpatialCoordinatesOfEveryGroup) {
  const struct {
    const char* set;
    int column;  // of the BY variable
    const char* by;
    std::vector<std::string> values;  // the groups in the data's order
    const char* statements;
  } cases[] = {
      {"bodyweight", 3, "Diet", {"1", "2", "3"},
       "class Rat; model weight = Time / solution; repeated / subject=Rat type=sp(pow)(Time);"},
      {"bodyweight", 3, "Diet", {"1", "2", "3"},
       "class Rat; model weight = Time / solution; random intercept / subject=Rat; "
       "repeated / subject=Rat type=sp(pow)(Time);"},
      {"orthodont", 3, "descending Sex", {"Male", "Female"},
       "class Subject; model distance = age / solution; repeated / subject=Subject type=sp(exp)(age);"},
  };
  const std::vector<std::string> names = {"CovParms", "SolutionF", "Tests3"};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.statements);
    ASSERT_EQ(run(rowsOf(k.set, k.column, ""), std::string("by ") + k.by + "; " + k.statements), 0);
    std::vector<OutputTable> byGroup;
    for (size_t g = 0; g < k.values.size(); ++g)
      for (const std::string& n : names) {
        const OutputTable* t = currentDocument().findTable(n, (int)g);
        ASSERT_NE(t, nullptr) << n << " of group " << g;
        byGroup.push_back(*t);
      }
    for (size_t g = 0; g < k.values.size(); ++g) {
      SCOPED_TRACE(k.values[g]);
      ASSERT_EQ(run(rowsOf(k.set, k.column, k.values[g]), k.statements), 0);
      for (size_t i = 0; i < names.size(); ++i) {
        const OutputTable* t = currentDocument().findTable(names[i]);
        ASSERT_NE(t, nullptr) << names[i];
        expectSameNumbers(*t, byGroup[g * names.size() + i], 1e-8);
      }
    }
  }
}
