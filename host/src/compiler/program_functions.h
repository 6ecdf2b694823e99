// The function library of the programming-statement language.
#pragma once
#include <cstdint>
#include <string>

namespace qor::host::compiler {

enum FunctionId : int32_t {
  F_EXP, F_LOG, F_LOG10, F_SQRT, F_ABS, F_PROBNORM, F_PROBIT, F_LGAMMA, F_GAMMA, F_ROUND, F_INT,
  F_MIN, F_MAX, F_SUM, F_MEAN, F_MISSING, F_MOD, F_FLOOR, F_CEIL, F_DIGAMMA, F_TRIGAMMA, F_SIN,
  F_COS, F_TAN, F_ATAN, F_UPCASE, F_LEFT, F_SUBSTR, F_TRIM, F_LENGTH, F_INDEX,
  F_TETRAGAMMA,  // the derivative of TRIGAMMA, for third derivatives of LGAMMA
  F_COUNT
};

struct FunctionInfo {
  const char* name;
  int32_t minArgs;
  int32_t maxArgs;   // -1: any number
  char result;       // 'n' or 'c'
  char argType;      // 'n', 'c', or '*' (any; MISSING) or 's' (first character, rest numeric)
};

const FunctionInfo& functionInfo(int32_t id);
// The function of a name (case-insensitive), -1 when none.
int32_t findFunction(const std::string& upperName);

// Numeric functions: the value, or missing with *problem set to the
// ProblemKind (-1 none).
double callNumeric(int32_t id, const double* args, int32_t n, int* problem);

// The log-gamma function family used by the library and the derivatives.
double logGamma(double x);
double digamma(double x);
double trigamma(double x);
double tetragamma(double x);
double normalCdf(double x);
double normalQuantile(double p);

}  // namespace qor::host::compiler
