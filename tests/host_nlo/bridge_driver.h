// Runs the optimization bridge on a test problem the way a procedure does:
// entry, NLOPTIONS text, configure, run and (optionally) the covariance
// operation, with callbacks that keep the caller's side of the records.
#pragma once
#include <cfloat>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qor/nlo_bridge.h"

namespace nlotest {

struct Problem {
  int64_t n = 0;
  std::function<double(const double*)> f;
  std::function<void(const double*, double*)> g;  // empty: the bridge differences
  std::function<void(const double*, double*)> h;  // packed lower by rows; empty: differences
  std::vector<double> start, lower, upper;        // no bounds when lower is empty
  std::vector<std::vector<double>> rows;          // equalities first
  std::vector<double> rhs;
  int64_t equalities = 0;
  int32_t failObjectiveWith = 0;  // the objective callback's result when nonzero
  int32_t hessiansThatSucceed = -1;  // >= 0: the Hessian callback fails after so many calls
  mutable int32_t hessianCalls = 0;
};

struct Result {
  int32_t rc = 0;
  int32_t technique = 0;       // the built technique in use
  int32_t iterationSetting = 0;
  std::vector<double> x;       // the caller's point after the run
  double objective = 0;        // the objective slot after the run
  std::string criterion, message, noteArgument;
  int32_t noteFlag = 0;
  int32_t evaluations = 0, iterations = 0;
  std::vector<std::vector<double>> iterates;  // the point at each iteration callback
  std::vector<double> hessian, inverse;       // after the covariance operation
  int32_t covarianceRc = -1;
  int32_t configureRc = 0, statementRc = 0;
};

struct Request {
  int32_t technique = -1;
  std::string nloptions;      // NLOPTIONS text; empty: no statement
  bool covariance = false;
  int32_t stopAtIteration = -1;  // the iteration callback asks to stop there
  int32_t runs = 1;              // set-ups and runs on the same load (the last one's result)
};

// Through the bridge's entry linked into the test program.
Result solve(const Problem& p, const Request& r);
// Through the entry of a loaded module (the same operations).
Result solveWithEntry(NloEntryFn entry, const Problem& p, const Request& r);

// The problems of the tests.
Problem rosenbrock(bool gradient, bool hessian);
// f = x'Qx/2 - c'x with one equality row, one inequality row and bounds.
Problem constrainedQuadratic(bool gradient, bool hessian);

}  // namespace nlotest
