// The numeric functions of the programming-statement language. A missing
// argument gives missing (a missing-operand problem), an argument outside the
// domain gives missing (an invalid-argument problem); MIN, MAX, SUM and MEAN
// skip missing arguments.
#include "compiler/program_functions.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "compiler/program_tree.h"
#include "qor/distributions/elementary_functions.h"
#include "qor/distributions/normal.h"
#include "qor/status.h"

namespace qor::host::compiler {
namespace {

// The row order must match FunctionId, since functionInfo() indexes by id and findFunction()
// returns the row number as the id. A new function needs its row and its enumerator at the same
// position.
const FunctionInfo kTable[F_COUNT] = {
    {"EXP", 1, 1, 'n', 'n'},      {"LOG", 1, 1, 'n', 'n'},      {"LOG10", 1, 1, 'n', 'n'},
    {"SQRT", 1, 1, 'n', 'n'},     {"ABS", 1, 1, 'n', 'n'},      {"PROBNORM", 1, 1, 'n', 'n'},
    {"PROBIT", 1, 1, 'n', 'n'},   {"LGAMMA", 1, 1, 'n', 'n'},   {"GAMMA", 1, 1, 'n', 'n'},
    {"ROUND", 1, 2, 'n', 'n'},    {"INT", 1, 1, 'n', 'n'},      {"MIN", 1, -1, 'n', 'n'},
    {"MAX", 1, -1, 'n', 'n'},     {"SUM", 1, -1, 'n', 'n'},     {"MEAN", 1, -1, 'n', 'n'},
    {"MISSING", 1, 1, 'n', '*'},  {"MOD", 2, 2, 'n', 'n'},      {"FLOOR", 1, 1, 'n', 'n'},
    {"CEIL", 1, 1, 'n', 'n'},     {"DIGAMMA", 1, 1, 'n', 'n'},  {"TRIGAMMA", 1, 1, 'n', 'n'},
    {"SIN", 1, 1, 'n', 'n'},      {"COS", 1, 1, 'n', 'n'},      {"TAN", 1, 1, 'n', 'n'},
    {"ATAN", 1, 1, 'n', 'n'},     {"UPCASE", 1, 1, 'c', 'c'},   {"LEFT", 1, 1, 'c', 'c'},
    {"SUBSTR", 2, 3, 'c', 's'},   {"TRIM", 1, 1, 'c', 'c'},     {"LENGTH", 1, 1, 'n', 'c'},
    {"INDEX", 2, 2, 'n', 'c'},    {"TETRAGAMMA", 1, 1, 'n', 'n'},
};

double missing() { return qorMissing(); }

// Rounds x to the nearest multiple of unit, with a relative fuzz so that
// decimal multiples (0.1) round as written.
double roundTo(double x, double unit) {
  // A unit of 0 returns x unchanged, which also keeps the division below from having a zero
  // divisor.
  if (unit == 0) return x;
  unit = std::fabs(unit);
  const double q = x / unit;
  // The fuzz scales with q. For x = 1.005 and unit 0.01, q comes out just under 100.5; the fuzz
  // lifts the floor from 100 to 101, and dividing by inv = 100 gives 1.01.
  const double r = std::floor(q + 0.5 + 1e-12 * std::fabs(q));
  // The multiple as a decimal: 3 * 0.1 gives 0.3, not 0.30000000000000004.
  if (unit < 1) {
    const double inv = std::round(1 / unit);
    // Only units with a whole reciprocal divide. 0.25 gives inv 4 and qualifies; 0.3 gives inv 3,
    // and 3 * 0.3 is 0.9, so it falls through to the plain product.
    if (std::fabs(inv * unit - 1) < 1e-12) return r / inv;
  }
  return r * unit;
}

}  // namespace

// There is no range check, so the -1 that findFunction() gives for an unknown name must be
// filtered out before this call.
const FunctionInfo& functionInfo(int32_t id) { return kTable[id]; }

// The comparison is exact, so the caller must upper-case the name first.
int32_t findFunction(const std::string& upperName) {
  for (int32_t i = 0; i < F_COUNT; i++)
    if (upperName == kTable[i].name) return i;
  return -1;
}

double logGamma(double x) {
  // Written as a negated test so that a NaN is turned away along with zero and negative values.
  if (!(x > 0)) return missing();
  return zlgamma(x);
}
double digamma(double x) {
  double out = 0;
  return zdigama(&out, x) == 0 ? out : missing();
}
double trigamma(double x) {
  int32_t e = 0;
  const double v = ztigama(&e, x);
  return e ? missing() : v;
}
double tetragamma(double x) {
  int32_t e = 0;
  const double v = ztetragama(&e, x);
  return e ? missing() : v;
}
double normalCdf(double x) { return zprbnrm(x); }
double normalQuantile(double p) {
  if (!(p > 0 && p < 1)) return missing();
  return zprobit(p);
}

double callNumeric(int32_t id, const double* a, int32_t n, int* problem) {
  *problem = -1;
  // These four come before the general missing check because they skip missing arguments: MEAN of
  // 2, missing, 4 has k = 2 and acc = 6, giving 3.
  if (id == F_MIN || id == F_MAX || id == F_SUM || id == F_MEAN) {
    double acc = 0;
    int32_t k = 0;
    for (int32_t i = 0; i < n; i++) {
      if (qorIsMissing(a[i])) continue;
      if (k == 0) acc = a[i];
      else if (id == F_MIN) acc = std::fmin(acc, a[i]);
      else if (id == F_MAX) acc = std::fmax(acc, a[i]);
      else acc += a[i];
      k++;
    }
    // With all arguments missing the result is missing, but *problem stays -1.
    if (k == 0) return missing();
    return id == F_MEAN ? acc / k : acc;
  }
  // Must stay ahead of the operand check below, which would turn a missing argument into a problem
  // instead of the answer 1.
  if (id == F_MISSING) return qorIsMissing(a[0]) ? 1.0 : 0.0;
  for (int32_t i = 0; i < n; i++)
    if (qorIsMissing(a[i])) {
      *problem = kMissingOperand;
      return missing();
    }
  // Needs at least one argument; the parser enforces the minArgs of the table before it builds a
  // call.
  const double x = a[0];
  auto invalid = [&]() {
    *problem = kInvalidArgument;
    return missing();
  };
  double v = 0;
  switch (id) {
    case F_EXP:
      v = std::exp(x);
      if (std::isinf(v)) return invalid();
      return v;
    case F_LOG:
      return x > 0 ? std::log(x) : invalid();
    case F_LOG10:
      return x > 0 ? std::log10(x) : invalid();
    case F_SQRT:
      return x >= 0 ? std::sqrt(x) : invalid();
    case F_ABS:
      return std::fabs(x);
    case F_PROBNORM:
      return normalCdf(x);
    case F_PROBIT:
      return x > 0 && x < 1 ? normalQuantile(x) : invalid();
    case F_LGAMMA:
      return x > 0 ? zlgamma(x) : invalid();
    case F_GAMMA:
      // Zero and the negative integers are poles of the gamma function; -0.5 is not an integer and
      // goes on to tgamma.
      if (x <= 0 && x == std::floor(x)) return invalid();
      v = std::tgamma(x);
      // A large argument such as 200 overflows to infinity and is reported as an invalid argument.
      return std::isfinite(v) ? v : invalid();
    case F_ROUND:
      return roundTo(x, n > 1 ? a[1] : 1.0);
    case F_INT:
      return std::trunc(x);
    case F_MOD:
      if (a[1] == 0) return invalid();
      // The result takes the sign of the first argument: MOD(-7, 3) is -1.
      return std::fmod(x, a[1]);
    case F_FLOOR:
      return std::floor(x);
    case F_CEIL:
      return std::ceil(x);
    case F_DIGAMMA:
      v = digamma(x);
      // The helper only returns missing, so the problem code is set here; the operand itself is
      // known not to be missing by now.
      return qorIsMissing(v) ? invalid() : v;
    case F_TRIGAMMA:
      v = trigamma(x);
      return qorIsMissing(v) ? invalid() : v;
    case F_TETRAGAMMA:
      v = tetragamma(x);
      return qorIsMissing(v) ? invalid() : v;
    case F_SIN:
      return std::sin(x);
    case F_COS:
      return std::cos(x);
    case F_TAN:
      v = std::tan(x);
      return std::isfinite(v) ? v : invalid();
    case F_ATAN:
      return std::atan(x);
    // Ids of the character functions, such as F_UPCASE, end up here, since their arguments are not
    // numbers.
    default:
      return invalid();
  }
}

}  // namespace qor::host::compiler
