// The studentized range quantile to 1e-12 relative, against quantiles
// computed once at 30 significant digits (studentized_range_quantiles.csv;
// tools/studentized_range_reference.py says how).
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "qor/distributions/range_distributions.h"
#include "qor/status.h"

namespace {

// Reads rows of df, k, p and q, asks zprbmrg for the quantile of each and requires a relative
// error below 1e-12.
TEST(StudentizedRangeQuantile, ExactTo1e12Relative) {
  std::ifstream in(std::string(QOR_SOURCE_DIR) + "/tests/distributions/studentized_range_quantiles.csv");
  ASSERT_TRUE(in.good());
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.compare(0, 2, "df") == 0) continue;
    std::stringstream ss(line);
    std::string df, k, p, q;
    std::getline(ss, df, ',');
    std::getline(ss, k, ',');
    std::getline(ss, p, ',');
    std::getline(ss, q, ',');
    RangeDistRequest r;
    std::memset(&r, 0, sizeof r);
    r.mode = RANGE_MODE_QUANTILE;
    r.probability = std::stod(p);
    r.count = std::stoi(k);
    // std::stod would turn "inf" into a floating infinity, so that spelling is caught first and
    // sent as the missing value.
    r.df = df == "inf" ? qorMissing() : std::stod(df);
    ASSERT_EQ(zprbmrg(&r), 0) << line;
    const double ref = std::stod(q);
    EXPECT_LT(std::fabs(r.quantile - ref) / ref, 1e-12) << line << " got " << r.quantile << " rel "
                                                        << (r.quantile - ref) / ref;
    ++rows;
  }
  // The loop also passes on a file with no data rows, so the exact count is what catches lost
  // rows; adding a row to the CSV means changing it.
  EXPECT_EQ(rows, 97);
}

}  // namespace
