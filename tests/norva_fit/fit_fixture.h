// A context as the iteration control sees it once the data pass and the work
// memory are done: parameter vectors, the bordered Hessian, bounds and work
// areas, and scripted passes that record their calls and answer with a
// programmed objective and derivatives.
#pragma once
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "estimation/nrv_fit_passes.h"
#include "qor/hk_handle.h"
#include "state/nrv_context.h"

namespace fittest {

// What the scripted passes do. Each call appends a letter to calls:
//   w nrvw, W nrvwd, q nrvq, Q nrvqd, x nrvqwd, l nrvl, L nrvload, d nrvd,
//   m nrvmvq, a nrvaov, s nrvstep, n nrvnrp, c nrvc, o the ridge optimizer.
struct Script {
  std::string calls;
  // Objective at theta (nrvl stores it); derivatives of the objective at theta
  // (nrvwd / nrvqd leave them as the trace terms, the other terms zero).
  std::function<double(const double*)> objective;
  std::function<void(const double*, double* grad, double* hessPacked)> derivatives;
  // Scripted results; an exhausted list answers 0. nrvc and nrvnrp run the
  // real routines when their list is empty and `realC` / `realNrp` is set.
  std::vector<int> cCodes, nrpCodes, optimizerCodes;
  bool realC = false, realNrp = false, realD = false, realStep = false, realOptimizer = false;
  // The pass (letter) that fails with 1 at its n-th call (from 1), 0 never.
  char failPass = 0;
  int failAt = 0;
};

// The scripted passes replace the procedure's for the life of the object.
class ScriptedPasses {
 public:
  ScriptedPasses();
  ~ScriptedPasses();
  Script& script();
};

// A context with c optimized covariance parameters (plus the residual
// variance when profiled), numSubjects subjects, arrays of their sizes.
class FitFixture {
 public:
  FitFixture(int32_t c, int32_t profileMode = 1);
  ~FitFixture();
  FitFixture(const FitFixture&) = delete;
  FitFixture& operator=(const FitFixture&) = delete;

  NrvContext* ctx() { return ctx_; }
  double* theta() { return ctx_->theta; }
  // Adds a structure that takes the next parameters of theta.
  NrvCovStruct* add(int32_t code, int32_t dim, int32_t nParms, int32_t order = 1, int32_t hasVariance = 0);
  // Drives the machine as the BY-group driver does from state `start`, with
  // reloads before negative states; the states entered, in order.
  std::vector<int32_t> run(int32_t start = 1, int limit = 10000);

 private:
  NrvContext* ctx_;
  std::vector<double> theta_, thetaPrev_, hessian_, lower_, upper_, optWork_;
  std::vector<double> grad_[3], hess_[3], mivqueWork_;
  std::vector<int32_t> activeBounds_, scaleKind_;
  std::vector<uint8_t> held_;
  std::vector<char> sweepStatus_;
  std::vector<NrvCovStruct> structs_;
  std::set<void*> live_;
  struct TrackedPool {
    HKPool pool;
    std::set<void*>* live;
  } pool_{};
};

}  // namespace fittest
