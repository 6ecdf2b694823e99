// The nonlinear-optimization bridge "qornlobr" as its callers see it: the
// area that links one procedure to the bridge, the callbacks the bridge calls,
// the options of a run, and the bridge's own records the caller reads.
//
// A caller loads the module by name (wiloadv "qornlobr", viidb2g), calls the
// entry with its NloBridgeArea and then works through the operation table.
// The bridge owns the loop: before every callback it writes the trial point
// into the caller's point vector (NloOptions::point); the objective callback
// leaves the objective in NloWork::point.objective, the gradient callback the
// gradient in NloWork::point.gradient, the Hessian callback the packed lower
// triangle (by rows, n(n+1)/2) in NloWork::hessian.matrix. An empty gradient
// or Hessian callback means finite differences. Every call runs on the
// caller's thread, and the same input gives the same iterates bit for bit.
#pragma once
#include <cstddef>
#include <cstdint>

struct NloBridgeArea;
struct NloOptions;
struct NloStatus;
struct NloOutputBlock;

// Techniques (the NLOPTIONS TECHNIQUE= codes). Built: NONE, TRUREG, NEWRAP,
// NRRIDG, QUANEW, NMSIMP; every other code runs as the nearest built one,
// with a note naming both.
enum {
  NLO_TECH_NONE = 1,
  NLO_TECH_TRUREG = 2,
  NLO_TECH_NEWRAP = 3,
  NLO_TECH_NRRIDG = 4,
  NLO_TECH_OLDRAP = 6,
  NLO_TECH_LEVMAR = 8,
  NLO_TECH_DBLDOG = 9,
  NLO_TECH_QUANEW = 10,
  NLO_TECH_HYQUAN = 12,
  NLO_TECH_CONGRA = 13,
  NLO_TECH_NMSIMP = 14,
  NLO_TECH_NMSIM2 = 15,
  NLO_TECH_QUADAS = 16,
  NLO_TECH_LICOMP = 20,
  NLO_TECH_VMCWD = 21,
};

// Return codes of the run (operation 1). 0 and above: finished, the point is
// usable; a positive code below 100 names the criterion that was satisfied
// (its text is NloStatus::criterion). Negative: failed; the reason's text is
// in NloStatus::message (catalog 856, message -code; 839 messages 362 to 372
// hold the same reasons for -1 to -11).
enum {
  NLO_RC_NO_ITERATION = 0,        // technique NONE: evaluated at the start only
  NLO_RC_GCONV = 1,               // relative gradient criterion
  NLO_RC_ABSGCONV = 2,            // largest projected gradient element
  NLO_RC_FCONV = 3,               // relative objective change
  NLO_RC_ABSFCONV = 4,            // absolute objective change
  NLO_RC_XCONV = 5,               // relative parameter change (NMSIMP: simplex size)
  NLO_RC_STOPPED_BY_CALLER = 123456,  // the iteration callback asked to stop
  NLO_RC_STOPPED_USABLE = 1234567,    // reserved: stopped otherwise, point usable
  NLO_RC_BAD_SETUP = -1,          // no parameters, bounds crossed, options not valid
  NLO_RC_INFEASIBLE = -2,         // no point satisfies the bounds and constraint rows
  NLO_RC_OBJECTIVE_FAILED = -3,   // the objective callback failed at the start
  NLO_RC_DERIVATIVE_FAILED = -4,  // the gradient or Hessian callback failed
  NLO_RC_NO_DESCENT = -5,         // the line search found no lower point
  NLO_RC_RIDGE_LIMIT = -6,        // the Hessian stayed indefinite (ridge limit)
  NLO_RC_RADIUS_TOO_SMALL = -7,   // the trust region shrank to nothing
  NLO_RC_MAXITER = -8,            // MAXITER reached
  NLO_RC_MAXFUNC = -9,            // MAXFUNC reached
  NLO_RC_MAXTIME = -10,           // MAXTIME reached
  NLO_RC_DEPENDENT_ROWS = -11,    // the constraint rows are inconsistent
  NLO_RC_NOT_FINITE = -32,        // the objective is not finite at the start
  NLO_RC_STOPPED = -10000000,     // stopped from outside
};

// Evaluation callbacks: 0 success, anything else a failure the bridge handles
// (a trial point that fails, or whose objective is not finite, is treated as
// a worse point). The iteration callback is called at iteration 0 (the start)
// and after every iteration, with the iterate in NloOptions::point, its
// objective in NloWork::point.objective and NloWork::counters filled.
typedef int32_t (*NloEvalFn)(NloBridgeArea* area);
// Constraint row i (0 <= i < NloOptions::constraintCount) into row (n values)
// and its right-hand side into rhs. Rows before NloOptions::equalityCount are
// equalities row'x = rhs, the others inequalities row'x >= rhs.
typedef int32_t (*NloConstraintFn)(NloBridgeArea* area, int64_t i, double* row, double* rhs);

struct NloCallbacks {
  NloConstraintFn constraints;
  NloEvalFn objective;
  NloEvalFn gradient;  // null: finite differences of the objective
  NloEvalFn hessian;   // null: finite differences of the gradient
};

// The bridge's operation table; the first argument is always the area.
struct NloOperations {
  int32_t (*terminate)(NloBridgeArea* area);                              // 0
  int32_t (*run)(NloBridgeArea* area);                                    // 1
  int32_t (*reset)(NloBridgeArea* area);                                  // 2
  // The NLOPTIONS statement as "KEYWORD=value ..." text (synonyms of the
  // statement's vocabulary; a second number after a value is ignored); may
  // set the technique. Nonzero after an error message for a bad value.
  int32_t (*applyStatement)(NloBridgeArea* area, const char* text, NloOptions* options);  // 3
  // Fixes the technique (a note names a substitute), the settings and the
  // buffers of NloWork for NloOptions::parameterCount; NloOptions::
  // iterationSetting then holds MAXITER. status (when not the output block's
  // own) gives the flags, run switches and output fields.
  int32_t (*configure)(NloBridgeArea* area, NloStatus* status, NloStatus* status2,
                       NloOutputBlock* output);                           // 4
  int32_t (*rerun)(NloBridgeArea* area);                                  // 5
  void* reserved6;
  void* reserved7;
  void* reserved8;
  void* reserved9;
  // Hessian and its inverse at NloOptions::point (the solution after a run)
  // into NloWork::hessian, by the Hessian callback or by differences. Nonzero
  // when it cannot be formed or is not positive definite (the Hessian is
  // still left in NloWork::hessian.matrix).
  int32_t (*covariance)(NloBridgeArea* area);                             // 10
};
static_assert(offsetof(NloOperations, covariance) == 10 * sizeof(void*), "operation slots");

// NloOptions::flags.
enum : uint32_t {
  NLO_FLAG_FIRST_RUN = 1u,  // cleared by the caller's set-up of every run
};

// Filled by the entry, completed by the caller before configure.
struct NloOptions {
  uint32_t flags;
  int32_t status;             // the caller sets it to 0 after its set-up
  uint8_t boundsPresent;      // lower and upper below are given
  uint8_t constraintsPresent; // the constraint callback serves constraintCount rows
  uint8_t pad[2];
  int32_t technique;          // requested code; -1 none (QUANEW is then used)
  int32_t iterationSetting;   // MAXITER in effect after configure
  int32_t pad2;
  int64_t parameterCount;
  int64_t constraintCount;    // all rows
  int64_t equalityCount;      // the first rows, which are equalities
  int64_t switch1;
  int64_t switch2;
  double procedureOption;     // optional numeric option; missing (NaN) when absent
  double* point;              // the caller's vector: start, trial points, solution
  double* lower;              // parameterCount values; +-DBL_MAX mean none
  double* upper;
  void* procState;            // the caller's state, handed back through NloWork
  // Settings: the entry leaves them negative (the technique's default, below);
  // operation 3 sets them from the statement. A tolerance of 0 is not checked.
  // Defaults: MAXITER 50 (TRUREG, NEWRAP, NRRIDG), 200 (QUANEW), 1000
  // (NMSIMP); MAXFUNC 125, 500, 3000; GCONV 1e-8 and ABSGCONV 1e-5 (not
  // NMSIMP); FCONV the machine epsilon; ABSFCONV 0; XCONV 0 (NMSIMP 1e-8);
  // MAXTIME none. NMSIMP judges FCONV, ABSFCONV and XCONV on its simplex.
  int32_t maxIter;            // iterations
  int32_t maxFunc;            // objective evaluations
  double gconv;               // relative gradient criterion
  double absgconv;            // largest projected gradient element
  double fconv;               // relative objective change
  double absfconv;            // absolute objective change
  double xconv;               // relative parameter change
  double maxTime;             // seconds of wall time
  int32_t update;             // QUANEW update: 1 DBFGS, 2 DDFP, 3 BFGS, 4 DFP
  int32_t lineSearch;         // 1 halving, 2 to 8 interpolation
  int32_t covRequest;         // covariance: 0 Hessian and inverse, 1 Hessian only
  int32_t pad3;
};

// The current point record.
struct NloPointRecord {
  double objective;    // the objective slot: the callbacks write it
  double* gradient;    // the gradient buffer, parameterCount values
  double* x;           // the bridge's copy of the current iterate
  void* procState;     // NloOptions::procState
};

struct NloCounters {
  int32_t evaluations;   // the callbacks add 1 per evaluation
  int32_t iteration;     // iteration number of the run
  int32_t restarts;      // restarts of the update or of the simplex
  int32_t functionCalls; // objective calls the bridge made (MAXFUNC)
  int32_t gradientCalls;
  int32_t hessianCalls;
  double maxGradient;    // largest absolute projected gradient element
  double objective;      // objective at the iterate
};

struct NloHessianRecord {
  double* matrix;   // the Hessian buffer of the callback; after covariance the final Hessian
  double* inverse;  // after covariance its inverse (packed)
  int64_t size;     // n(n+1)/2
};

struct NloWork {
  NloPointRecord point;
  NloCounters counters;
  NloHessianRecord hessian;
  int32_t technique;   // the built technique in use
  int32_t pad;
  void* engine;        // the bridge's own state
};

// Status record (in the output block).
enum : uint32_t {
  NLO_STATUS_CALLER_DECIDES = 1u,  // bit 0: the caller sets its own convergence status
};
struct NloStatus {
  uint32_t flags;
  int32_t runSwitch[2];
  int32_t noteFlag;        // 1: the start already satisfied the criterion (noteArgument)
  char criterion[64];      // NUL-terminated "NAME=value" of the satisfied criterion; empty otherwise
  char noteArgument[64];
  char message[256];       // reason of a failure (catalog 856), not NUL-terminated
  int32_t messageLength;
  int32_t templateRootLength;
  char templateRoot[32];
  int32_t procNameLength;
  int32_t pad;
  char procName[32];
  void* outputManager;
};

struct NloOutputBlock {
  NloStatus status;
};

struct NloBridgeArea {
  NloCallbacks* callbacks;
  NloOutputBlock* output;
  NloOptions* options;
  void* moduleHandle;
  NloWork* work;
  const NloOperations* operations;
  // After every iteration; a nonzero result stops the run with 123456.
  NloEvalFn iterationCallback;
};
static_assert(offsetof(NloBridgeArea, iterationCallback) == 6 * sizeof(void*), "area layout");

// The entry found through viidb2g: fills options, work, output and operations
// of the area (callbacks stay the caller's) and returns 0.
typedef int32_t (*NloEntryFn)(NloBridgeArea* area);
