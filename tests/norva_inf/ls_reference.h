// References computed in the tests of fixed effects, independently of the
// procedure: upper tails of the F and chi-square distributions, residual sums
// of squares of least-squares fits, and the Type 1, 2 and 3 tests of the
// two-way warpbreaks model as full-versus-reduced fits.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace inftest {

// Upper F(d1, d2) tail through the continued fraction of the incomplete beta.
double fTail(double f, double d1, double d2);
// Upper chi-square tail of k (integer) df in closed form.
double chiTail(double x, int k);

struct LsFit {
  double rss;
  int rank;
};
// By modified Gram-Schmidt, dropping columns dependent on earlier ones.
LsFit leastSquares(const std::vector<std::vector<double>>& columns, const std::vector<double>& y);

struct TypeTest {
  double ss, df;
};
struct TypeTests {
  std::map<int, std::map<std::string, TypeTest>> byType;  // type -> effect -> test
  double mse, dfError;
};
// breaks = wool tension wool*tension: Type 1 sequential, Type 2 each effect
// after those not containing it, Type 3 marginal under sum-to-zero coding.
TypeTests warpbreaksTypeTests(const std::vector<std::string>& wool, const std::vector<std::string>& tension,
                              const std::vector<double>& breaks);

}  // namespace inftest

namespace inftest {

// The profile tests of orthodont from the wide data (one row of four
// distances per subject): the pooled within-Sex covariance S (its inverse,
// 4 x 4), its error df nu = subjects - 2, and the exact Hotelling F(3, nu - 2)
// of age (the mean profile over the two Sex groups, equally weighted) and
// age*Sex (parallel profiles).
struct ProfileTests {
  std::vector<double> S, Sinv;
  double nu;
  int subjects;
  std::map<std::string, double> exactF;
};
ProfileTests orthodontProfileTests(const std::vector<std::string>& subject, const std::vector<std::string>& sex,
                                   const std::vector<double>& age, const std::vector<double>& distance);

}  // namespace inftest
