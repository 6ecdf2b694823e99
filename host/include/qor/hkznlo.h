// The host optimizer extension "hkznlo" as the modules see it: problems that
// minimize a smooth objective under simple bounds, driven by the caller's
// objective and gradient callbacks. Technique HKZNLO_BOUNDED_QUADRATIC minimizes a
// convex quadratic exactly by an active-set method.
#pragma once
#include <cstdint>

struct HkznloExtension;
struct HkznloProblem;

// Evaluates at problem->x: the objective into problem->objective (and
// problem->lastObjective), the gradient callback also into problem->gradient,
// counting its calls in problem->functionCalls / gradientCalls. 0 = success.
typedef int32_t (*HkznloCallback)(HkznloProblem* problem);

enum {
  HKZNLO_BOUNDED_QUADRATIC = 10,  // convex quadratic, exact active set
};
// Option bits of HkznloProblem::options.
enum : uint32_t { HKZNLO_TRACE = 1u };

// Results of run(): 1..10 converged, anything else failed.
enum {
  HKZNLO_CONVERGED = 1,           // projected gradient zero at the solution
  HKZNLO_START_OPTIMAL = 2,       // the (projected) start already satisfied it
  HKZNLO_NOT_READY = -1,          // not initialised, or bad dimension or bounds
  HKZNLO_CALLBACK_FAILED = -2,
  HKZNLO_UNBOUNDED = -3,          // descent without a bound: not convex or no minimum
  HKZNLO_NOT_SETTLED = -4,        // optimality not reached within the refinements
  HKZNLO_BAD_TECHNIQUE = -5,
};

struct HkznloProblemOps {
  int32_t (*init)(HkznloProblem* p);       // checks the settings, sizes the work space
  void (*reset)(HkznloProblem* p);         // clears counters before a new run
  int32_t (*run)(HkznloProblem* p);        // HKZNLO_* result
  void (*readTimer)(HkznloProblem* p, int64_t* seconds, int64_t* microseconds);
  void (*destroy)(HkznloProblem* p);
};

struct HkznloProblem {
  const HkznloProblemOps* ops;
  // Settings, filled by the caller before init.
  HkznloCallback objectiveCallback;
  HkznloCallback gradientCallback;
  int32_t dimension;
  const double* lower;     // dimension values
  const double* upper;
  double* x;               // the caller's vector: start, evaluation point, solution
  void* userData;
  int32_t technique;
  int32_t useGradient;     // switch: 1 = the gradient callback supplies the gradient
  int32_t exactQuadratic;  // 1 = the objective is quadratic: its Hessian comes from gradients
  int32_t refinements;     // further active-set passes from a point that fails the check
  uint32_t options;        // HKZNLO_* bits
  // Outputs, written by the callbacks and the run.
  double objective;
  double* gradient;        // dimension values, owned by the problem
  double lastObjective;
  int32_t functionCalls;
  int32_t gradientCalls;
  int32_t iterations;      // active-set steps of the last run
};

struct HkznloExtensionOps {
  HkznloProblem* (*createProblem)(HkznloExtension* x);  // null when out of memory
  void (*release)(HkznloExtension* x);
};

struct HkznloExtension {
  const HkznloExtensionOps* ops;
};
