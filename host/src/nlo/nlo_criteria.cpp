// The convergence criteria of the gradient techniques, judged in the null
// space of the active rows; an active inequality with a negative multiplier is
// released instead of stopping.
#include "nlo_criteria.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace nlo {

namespace {

std::string named(const char* name, double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%s=%g", name, value);
  return text;
}

}  // namespace

// Projects with Z Z'g, back in the parameters' own coordinates, so the result does not depend on
// which basis of the null space Q holds. It is 0 when no free direction is left.
double projectedMax(const ActiveSet& s, const double* g) {
  const int64_t m = s.nz();
  std::vector<double> gz((size_t)m), p((size_t)s.n);
  toNull(s, g, gz.data());
  fromNull(s, gz.data(), p.data());
  double big = 0;
  for (double v : p) big = std::max(big, std::fabs(v));
  return big;
}

// May change s: after a false return the active set can be one row smaller, so quantities sized by
// nz() must be computed again.
bool converged(const Engine& e, ActiveSet& s, const Step& step, Outcome* o) {
  const Settings& c = e.settings;
  const int64_t n = e.n;
  {
    const int64_t m = s.nz();
    const char* name = nullptr;
    double value = 0;
    if (projectedMax(s, step.g) <= c.absgconv && c.absgconv > 0) {
      name = "ABSGCONV";
      value = c.absgconv;
    }
    if (!name && c.gconv > 0 && step.B && m > 0) {
      std::vector<double> gz((size_t)m), L((size_t)(m * (m + 1) / 2));
      toNull(s, step.g, gz.data());
      reducedHessian(s, step.B, L.data());
      // The solve overwrites its right-hand side, and gz is still needed for the product q =
      // gz'(Z'BZ)^-1 gz.
      std::vector<double> v = gz;
      // When the reduced matrix is not positive definite, GCONV is passed over and the later tests
      // still run.
      if (choleskyPacked(L.data(), m)) {
        choleskySolve(L.data(), m, v.data());
        double q = 0;
        for (int64_t i = 0; i < m; i++) q += gz[i] * v[i];
        const double f = std::fabs(step.f);
        if (f > 0 ? std::fabs(q) / f <= c.gconv : q == 0) {
          name = "GCONV";
          value = c.gconv;
        }
      }
    }
    if (!name && m == 0) {
      name = "ABSGCONV";  // a vertex: nothing left to move along
      value = c.absgconv;
    }
    if (!name && step.xOld) {
      const double df = std::fabs(step.fOld - step.f);
      const double fs = std::fabs(step.fOld);
      double dx = 0;
      // The change is relative for large parameters and absolute below 1: a move of 0.01 counts as
      // 0.0001 at x = 100 but as 0.01 at x = 0.5.
      for (int64_t i = 0; i < n; i++)
        dx = std::max(dx, std::fabs(step.x[i] - step.xOld[i]) / std::max(std::fabs(step.x[i]), 1.0));
      if (c.fconv > 0 && (fs > 0 ? df / fs <= c.fconv : df == 0)) {
        name = "FCONV";
        value = c.fconv;
      } else if (c.absfconv > 0 && df <= c.absfconv) {
        name = "ABSFCONV";
        value = c.absfconv;
      } else if (c.xconv > 0 && dx <= c.xconv) {
        name = "XCONV";
        value = c.xconv;
      }
    }
    if (!name) return false;
    const double tol = c.absgconv > 0 ? c.absgconv : 1e-8;
    // A negative multiplier means the objective still falls when moving off that row into the
    // feasible side, so the satisfied criterion holds only within the current active set.
    const int64_t release = rowToRelease(e, s, step.g, tol);
    if (release >= 0) {
      dropRow(e, s, release);
      return false;
    }
    o->criterion = named(name, value);
    // The fourth letter separates ABSGCONV from ABSFCONV; the first letter settles the others.
    o->code = name[0] == 'A' ? (name[3] == 'G' ? NLO_RC_ABSGCONV : NLO_RC_ABSFCONV)
              : name[0] == 'G' ? NLO_RC_GCONV
              : name[0] == 'F' ? NLO_RC_FCONV
                               : NLO_RC_XCONV;
    return true;
  }
}

}  // namespace nlo
