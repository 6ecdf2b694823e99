// The comparison families of the reference folder: LS-means and their
// covariance by family, and the adjusted comparisons, read from the CSV files.
#pragma once
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mcref {

// One data line of a CSV file, keyed by the column names of its header; cells stay text until Num
// converts them.
typedef std::map<std::string, std::string> Row;

// Splits at each comma with no treatment of quotes, so a cell cannot hold a comma. The first
// non-empty line becomes the header. A file that cannot be opened fails the expectation but still
// returns an empty list, so the caller goes on.
inline std::vector<Row> ReadCsv(const std::string& name) {
  std::ifstream in(std::string(QOR_SHARED_DIR) + "/reference/hypotheses/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::vector<Row> rows;
  std::string line;
  std::vector<std::string> head;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string c;
    while (std::getline(ss, c, ',')) cells.push_back(c);
    // getline yields no cell after a final comma: "a,b," gives only a and b, so the empty third
    // cell is added here.
    if (line.back() == ',') cells.push_back("");
    if (head.empty()) {
      head = cells;
      continue;
    }
    Row r;
    for (size_t i = 0; i < head.size(); i++) r[head[i]] = i < cells.size() ? cells[i] : "";
    rows.push_back(r);
  }
  return rows;
}

// An absent column and an empty cell both give NAN, which makes any later EXPECT_NEAR on the value
// fail.
inline double Num(const Row& r, const std::string& f) {
  auto it = r.find(f);
  if (it == r.end() || it->second.empty()) return NAN;
  if (it->second == "Inf") return HUGE_VAL;
  return std::strtod(it->second.c_str(), nullptr);
}

// One family: k LS-means in the reference's level order with their packed
// covariance (lower triangle by rows), df, class and control position.
struct Family {
  std::string name;
  int k = 0;
  double df = 0;
  int corrClass = -1;
  int control = -1;
  std::vector<std::string> levels;
  std::vector<double> estimates, cov;
};

inline Family LoadFamily(const std::string& name) {
  Family f;
  f.name = name;
  std::string model, effect, control;
  for (const Row& r : ReadCsv("mc_families.csv"))
    if (r.at("family") == name) {
      model = r.at("model");
      effect = r.at("effect");
      f.k = (int)Num(r, "k");
      f.df = Num(r, "df");
      f.corrClass = (int)Num(r, "corr_class");
      control = r.at("control");
    }
  f.levels.assign(f.k, "");
  f.cov.assign((size_t)f.k * (f.k + 1) / 2, 0.0);
  for (const Row& r : ReadCsv("lsmeans_vcov.csv")) {
    if (r.at("family") != name) continue;
    int i = (int)Num(r, "i"), j = (int)Num(r, "j");
    // Packed lower triangle, which needs j <= i: i = 2, j = 1 goes to 2 * 3 / 2 + 1 = 4.
    f.cov[(size_t)i * (i + 1) / 2 + j] = Num(r, "value");
    if (i == j) f.levels[i] = r.at("level_i");
  }
  f.estimates.assign(f.k, NAN);
  for (const Row& r : ReadCsv("lsmeans.csv")) {
    // Levels are matched by the names taken from the diagonal above, so the covariance has to be
    // read before the estimates. An estimate without a matching row stays NAN.
    if (r.at("model") != model || r.at("effect") != effect || r.at("margins") != "equal") continue;
    for (int i = 0; i < f.k; i++)
      if (f.levels[i] == r.at("level")) f.estimates[i] = Num(r, "estimate");
  }
  for (int i = 0; i < f.k; i++)
    if (f.levels[i] == control) f.control = i;
  return f;
}

}  // namespace mcref
