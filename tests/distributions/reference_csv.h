// Reads the independent reference tables of the shared folder and compares
// probabilities the way their accuracy is claimed: the small tail relative to
// itself, the large tail (formed as a complement) to a few units of 1.
#pragma once
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace reftable {

struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<double>> rows;
  int col(const std::string& name) const {
    for (size_t i = 0; i < columns.size(); ++i)
      if (columns[i] == name) return (int)i;
    ADD_FAILURE() << "no column " << name;
    return 0;
  }
};

// An empty field is a missing value.
inline double ParseNumber(const std::string& s) {
  if (s.empty()) return NAN;
  if (s == "Inf" || s == "inf") return HUGE_VAL;
  if (s == "-Inf" || s == "-inf") return -HUGE_VAL;
  if (s == "NaN" || s == "NA") return NAN;
  return std::strtod(s.c_str(), nullptr);
}

// A table of /reference/<folder>/ (the distributions folder by default).
inline Table Load(const std::string& name, const std::string& folder = "distributions") {
  Table t;
  std::string path = std::string(QOR_SHARED_DIR) + "/reference/" + folder + "/" + name;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::stringstream ss(line);
    std::string cell;
    std::vector<std::string> cells;
    while (std::getline(ss, cell, ',')) cells.push_back(cell);
    if (header) {
      t.columns = cells;
      header = false;
    } else {
      std::vector<double> row;
      for (auto& c : cells) row.push_back(ParseNumber(c));
      // A trailing empty field leaves no cell behind.
      while (row.size() < t.columns.size()) row.push_back(NAN);
      t.rows.push_back(row);
    }
  }
  EXPECT_FALSE(t.rows.empty()) << path;
  return t;
}

// Relative tolerance of a tail probability: tol down to about 1e-10, then
// growing with |ln p| (an extreme tail is formed from logs of that size).
inline double TailTolerance(double p, double tol) {
  double l = p > 0 ? std::fabs(std::log(p)) / 23.0 : 1.0;
  return tol * (l > 1.0 ? l : 1.0);
}

// A lower-tail value `got` from a routine that forms the smaller tail directly
// and the other as its complement.
inline ::testing::AssertionResult TailClose(double got, double refLower, double refUpper,
                                            double tol) {
  double err, allowed;
  if (refLower <= 0.5) {
    err = std::fabs(got - refLower);
    allowed = TailTolerance(refLower, tol) * refLower;
  } else {
    err = std::fabs((1.0 - got) - refUpper);
    allowed = TailTolerance(refUpper, tol) * refUpper + 2.3e-16;
  }
  if (err <= allowed) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << " ref lower " << refLower << " upper "
                                       << refUpper << " err " << err << " allowed " << allowed;
}

// Relative closeness with an absolute floor.
inline ::testing::AssertionResult RelClose(double got, double ref, double tol, double floor = 0.0) {
  double err = std::fabs(got - ref);
  double allowed = tol * std::fabs(ref) + floor;
  if (err <= allowed || (std::isinf(ref) && got == ref)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << " ref " << ref << " rel err "
                                       << err / std::fabs(ref);
}

// A log-scale tail against a plain reference probability: the absolute error
// of the log is the relative error of the probability.
inline ::testing::AssertionResult LogTailClose(double gotLog, double refProb, double tol) {
  if (refProb == 0.0) {
    if (gotLog < -708.0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "reference underflows, got log " << gotLog;
  }
  double err = std::fabs(gotLog - std::log(refProb));
  if (err <= TailTolerance(refProb, tol)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got log " << gotLog << " ref log " << std::log(refProb)
                                       << " err " << err;
}

}  // namespace reftable
