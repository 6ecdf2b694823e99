// Reference values of the posterior-summary tests and small helpers.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor_test.h"

namespace posterior_test {

inline nlohmann::json reference(const std::string& file) {
  std::ifstream in(qortest::sharedPath("reference/posterior-summaries/" + file));
  return nlohmann::json::parse(in);
}

// One column of chains.csv (missing cells as NaN), in row order.
inline std::vector<double> chain(const std::string& column) {
  static std::vector<std::vector<std::string>> rows =
      qortest::readCsvRows(qortest::sharedPath("reference/posterior-summaries/chains.csv"));
  size_t j = 0;
  while (j < rows[0].size() && rows[0][j] != column) j++;
  std::vector<double> v;
  for (size_t i = 1; i < rows.size(); i++)
    v.push_back(j < rows[i].size() && !rows[i][j].empty() ? std::stod(rows[i][j]) : NAN);
  return v;
}

// |actual - expected| within tol relative to |expected| (absolute below 1);
// null stands for a missing value.
inline void expectNear(const nlohmann::json& expected, double actual, double tol, const std::string& what,
                       bool relative = true) {
  if (expected.is_null()) {
    EXPECT_TRUE(std::isnan(actual)) << what << " = " << actual << ", expected missing";
    return;
  }
  const double e = expected.get<double>();
  const double scale = relative ? std::fmax(std::fabs(e), 1e-300) : 1.0;
  EXPECT_LE(std::fabs(actual - e), tol * scale) << what << ": " << actual << " vs " << e;
}

}  // namespace posterior_test
