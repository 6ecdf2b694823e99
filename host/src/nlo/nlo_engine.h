// The bridge's own state of one caller: the problem as the caller described
// it (point, bounds, constraint rows), the settings in effect and the
// evaluation helpers every technique uses.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "qor/nlo_bridge.h"

namespace nlo {

// A constraint row a'x = b (equality) or a'x >= b. Bounds are rows too, after
// the caller's rows: x_i >= l_i as e_i, and x_i <= u_i as -e_i.
struct Row {
  std::vector<double> a;
  double b = 0;
  bool equality = false;
  int64_t boundOf = -1;  // the parameter of a bound row, -1 for a caller's row
};

struct Settings {
  int32_t maxIter = 0;
  int32_t maxFunc = 0;
  double gconv = 0, absgconv = 0, fconv = 0, absfconv = 0, xconv = 0, maxTime = 0;
  int32_t update = 1;
  int32_t lineSearch = 2;
};

// Why a run stopped, as the run returns it.
struct Outcome {
  int32_t code = 0;
  std::string criterion;  // name=value of the satisfied criterion
  bool atStart = false;   // satisfied before the first iteration
};

struct Engine {
  NloBridgeArea* area = nullptr;
  int64_t n = 0;
  int32_t technique = NLO_TECH_QUANEW;  // the built one in use
  Settings settings;
  std::vector<double> x;         // the current iterate
  std::vector<double> gradient;  // the callbacks' gradient buffer
  std::vector<double> hessian;   // the callbacks' Hessian buffer (packed)
  std::vector<double> inverse;   // the covariance operation's inverse (packed)
  std::vector<double> lower, upper;
  std::vector<Row> rows;         // equalities first, then inequalities, then bounds
  int64_t equalityRows = 0;
  std::chrono::steady_clock::time_point started;
  int32_t lastCallbackCode = 0;
};

Engine* engineOf(NloBridgeArea* area);

inline int64_t packedIndex(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// Evaluations at x: the objective (false when the callback fails or the value
// is not finite; *f is then +inf), the gradient (analytic or central
// differences) and the packed Hessian (analytic, or differences of the
// gradient or of the objective).
bool objectiveAt(Engine& e, const double* x, double* f);
bool gradientAt(Engine& e, const double* x, double f, double* g);
bool hessianAt(Engine& e, const double* x, double f, double* H);
bool hasGradient(const Engine& e);
bool hasHessian(const Engine& e);

// Writes the iterate into e.x and the caller's records (point, objective
// slot, gradient buffer, counters); reportIteration also calls the iteration
// callback and is true when it asks to stop.
void publishIterate(Engine& e, const double* x, double f, const double* g, double maxGradient);
bool reportIteration(Engine& e, const double* x, double f, const double* g, double maxGradient);

// A limit reached between iterations: MAXITER, MAXFUNC or MAXTIME code, else 0.
int32_t limitReached(const Engine& e, int32_t iteration);

// Loads the caller's rows and the bounds; moves the start into the feasible
// set. 0 or a failure code.
int32_t prepareProblem(Engine& e);

// The techniques; each returns the run's code and leaves the solution in e.x.
Outcome runNone(Engine& e);
Outcome runGradientMethod(Engine& e);  // TRUREG, NEWRAP, QUANEW
Outcome runRidgeNewton(Engine& e);     // NRRIDG
Outcome runSimplex(Engine& e);         // NMSIMP

// Fills the status record for a run's outcome.
void recordOutcome(Engine& e, const Outcome& o);

}  // namespace nlo
