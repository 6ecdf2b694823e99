// The REPEATED structures' 4 x 4 blocks over orthodont's four ages, as
// functions of the CovParms estimates, and orthodont's rows as a dense model
// of such a block (dense_kr.h).
#pragma once
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "dense_kr.h"

namespace densekr {

using CMat = std::vector<cd>;  // 4 x 4, row after row
using Block = std::function<CMat(const std::vector<cd>&)>;

constexpr int kAges = 4, kP = 4;

// sqrt(v_i v_j) times a correlation of the positions a > b.
Block heterogeneous(std::function<cd(const std::vector<cd>&, int a, int b)> corr);
// A correlation of the lag l, times the residual variance (the last parameter).
Block stationary(std::function<cd(const std::vector<cd>&, int l)> corr);
// A diagonal (one parameter or one per position) plus Lambda Lambda', the
// loadings row by row as a lower trapezoid of q columns.
Block factors(int diagonals, int q);

struct Structure {
  const char* type;
  Block block;                 // of the CovParms estimates in their order
  std::vector<int> held = {};  // parameters held at 0 (beyond the band)
};

inline void PrintTo(const Structure& s, std::ostream* os) { *os << s.type; }

// The structures checked on orthodont, and the one of a type (nullptr when
// there is none).
const std::vector<Structure>& repeatedStructures();
const Structure* findStructure(const std::string& type);

// orthodont's rows with a response, each child's four ages at positions
// 0 .. 3 of the block (missing responses leave their position empty).
Model orthodont(const std::string& path, const Block& block, const std::vector<int>& held);

// Our coding keeps Female and aliases Male: Intercept, age, Sex Female and
// age*Sex Female are the dense columns. The contrast is the Sex difference at
// age 0 and of the slopes; the LS-means of Female and Male and their
// difference are at the mean age of the rows used.
Checks orthodontChecks(const Model& d);

}  // namespace densekr
