// The maximum |t| of pairwise differences of independent means of equal
// variance, by nested quadrature instead of the lattice rule, where each
// connected group of the pairs' means is a clique with at most one more mean
// joined to some of it, or a pair of means with others joined to it alone.
#pragma once
#include <utility>
#include <vector>

namespace qor::host::mc {

// P(max |T_ij| >= x) over the pairs (i, j) of means, each T_ij the difference
// of means i and j over its standard error, on df error degrees of freedom
// (NaN or infinite: the normal case). Negative when the pairs do not have
// that shape.
double MeanPairsExceedance(const std::vector<std::pair<int, int>>& pairs, double x, double df);

}  // namespace qor::host::mc
