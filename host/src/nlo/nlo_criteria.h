// Convergence criteria of the gradient techniques.
#pragma once
#include "nlo_active_set.h"

namespace nlo {

// The iterate after a step (xOld null before the first one).
struct Step {
  const double* x;
  const double* xOld;
  const double* g;
  const double* B;  // the packed Hessian or its approximation; null: no GCONV
  double f;
  double fOld;
};

// Largest element of the gradient projected on the null space of the active rows.
double projectedMax(const ActiveSet& s, const double* g);
// True with the criterion in o when one holds and no active inequality is to
// be released; a row to release is dropped from s and false returned.
bool converged(const Engine& e, ActiveSet& s, const Step& step, Outcome* o);

}  // namespace nlo
