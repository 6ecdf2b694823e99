// The warpbreaks data as an in-memory table of the levelization fixture:
// breaks, wool and tension (one-character texts) and, optionally, the subset
// without rows 2, 3, 11, 29 and 40 with its weight w = 1 + (row mod 3).
#pragma once
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "levelize_fixture.h"
#include "qor_test.h"

namespace levtest {

inline Table WarpbreaksTable(bool subsetWithWeight) {
  std::ifstream in(qortest::sharedPath("data/warpbreaks.csv"));
  Table t;
  t.columns.resize(subsetWithWeight ? 4 : 3);
  t.columns[0].name = "breaks";
  for (int c = 1; c <= 2; c++) {
    t.columns[c].character = true;
    t.columns[c].length = 1;
  }
  t.columns[1].name = "wool";
  t.columns[2].name = "tension";
  if (subsetWithWeight) t.columns[3].name = "w";
  std::string line;
  std::getline(in, line);
  for (int row = 1; std::getline(in, line); row++) {
    if (subsetWithWeight && (row == 2 || row == 3 || row == 11 || row == 29 || row == 40)) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string x;
    while (std::getline(ss, x, ',')) f.push_back(x.size() >= 2 && x[0] == '"' ? x.substr(1, x.size() - 2) : x);
    t.columns[0].numbers.push_back(std::stod(f[0]));
    t.columns[1].texts.push_back(f[1]);
    t.columns[2].texts.push_back(f[2]);
    if (subsetWithWeight) t.columns[3].numbers.push_back(1 + row % 3);
    t.rows++;
  }
  return t;
}

}  // namespace levtest
