// The optimizer extension "hkznlo": bound-constrained minimization of a convex
// quadratic. The Hessian is recovered exactly from gradient differences, then a
// primal active-set method solves the bounded problem on that model; a last
// callback at the solution checks the model against the objective.
#include "qor/hkznlo.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <vector>

#include "core/extensions.h"

namespace qor::host {

namespace {

// Minimizes a quadratic within bounds using only gradient callbacks. Init validates the problem
// and supplies the gradient buffer, and has to succeed before Run. Run samples gradients to build
// a model, lets ActiveSet minimize it, and compares the predicted value with the real one,
// repeating from the new point if they disagree. The callbacks share x, gradient and objective
// with Run through the problem record, so Run copies what it needs before the next call. The bound
// states tell ActiveSet which variables may move.
enum BoundState : int8_t { Free = 0, AtLower = 1, AtUpper = 2 };

struct Problem : HkznloProblem {
  bool ready = false;
  // Owns the memory behind the public gradient pointer. Assigning a new size can move it, so Init
  // sets the pointer again each time.
  std::vector<double> gradientStore;
};

// Eigen decomposition of a symmetric m x m matrix (row-major) by cyclic Jacobi
// rotations: eigenvalues into w, eigenvectors as the columns of v.
void SymmetricEigen(std::vector<double> a, int m, std::vector<double>& w, std::vector<double>& v) {
  // The matrix comes in by value because the rotations overwrite it; v starts as the identity and
  // collects them.
  v.assign((size_t)m * m, 0.0);
  for (int i = 0; i < m; i++) v[(size_t)i * m + i] = 1.0;
  for (int sweep = 0; sweep < 100; sweep++) {
    double off = 0.0, total = 0.0;
    for (int i = 0; i < m; i++)
      for (int j = 0; j < m; j++) {
        const double x = a[(size_t)i * m + j] * a[(size_t)i * m + j];
        total += x;
        if (i != j) off += x;
      }
    // The sums are of squares, so this ratio means off-diagonal entries about 1e-15 of the whole.
    // The second test ends the loop for an all-zero matrix.
    if (off <= 1e-30 * total || off == 0.0) break;
    for (int p = 0; p < m; p++) {
      for (int q = p + 1; q < m; q++) {
        const double apq = a[(size_t)p * m + q];
        if (apq == 0.0) continue;
        const double app = a[(size_t)p * m + p], aqq = a[(size_t)q * m + q];
        const double theta = (aqq - app) / (2.0 * apq);
        // Takes the smaller of the two possible tangents, which keeps the rotation within 45
        // degrees. With both diagonals 2 and apq 1, theta is 0, t is 1, and the diagonals become 1
        // and 3.
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        // Columns are rotated first and then rows; both are needed to zero the pair and keep the
        // matrix symmetric.
        for (int k = 0; k < m; k++) {
          const double akp = a[(size_t)k * m + p], akq = a[(size_t)k * m + q];
          a[(size_t)k * m + p] = c * akp - s * akq;
          a[(size_t)k * m + q] = s * akp + c * akq;
        }
        for (int k = 0; k < m; k++) {
          const double apk = a[(size_t)p * m + k], aqk = a[(size_t)q * m + k];
          a[(size_t)p * m + k] = c * apk - s * aqk;
          a[(size_t)q * m + k] = s * apk + c * aqk;
        }
        for (int k = 0; k < m; k++) {
          const double vkp = v[(size_t)k * m + p], vkq = v[(size_t)k * m + q];
          v[(size_t)k * m + p] = c * vkp - s * vkq;
          v[(size_t)k * m + q] = s * vkp + c * vkq;
        }
      }
    }
  }
  w.resize(m);
  for (int i = 0; i < m; i++) w[i] = a[(size_t)i * m + i];
}

double MaxAbs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

int32_t Gradient(Problem* p) {
  return p->gradientCallback(p) == 0 ? 0 : HKZNLO_CALLBACK_FAILED;
}

// Minimizes the model g'(x - x0) + (x - x0)'H(x - x0)/2 over the box from x0 (in
// the box). Returns 0 and the minimizer in x, or a failure code.
int32_t ActiveSet(Problem* p, const std::vector<double>& H, const std::vector<double>& g,
                  const std::vector<double>& x0, std::vector<double>& x, int32_t* steps) {
  const int n = p->dimension;
  const double* lo = p->lower;
  const double* up = p->upper;
  x = x0;
  std::vector<int8_t> state(n, Free);
  // Evaluates g + H(x - x0) at the current x, which it captures by reference, so it must be called
  // again after x moves.
  auto modelGradient = [&](std::vector<double>& gm) {
    gm.assign(n, 0.0);
    for (int i = 0; i < n; i++) {
      double s = g[i];
      for (int j = 0; j < n; j++) s += H[(size_t)i * n + j] * (x[j] - x0[j]);
      gm[i] = s;
    }
  };
  const double hScale = MaxAbs(H);
  double xScale = 1.0;
  for (int i = 0; i < n; i++) xScale = std::max(xScale, std::fabs(x0[i]));
  // Scaled to the problem so that rounding noise does not count as slope; the tiny addend keeps it
  // positive when everything is zero.
  const double gTol = 1e-11 * (MaxAbs(g) + hScale * xScale) + 1e-300;

  std::vector<double> gm;
  modelGradient(gm);
  for (int i = 0; i < n; i++) {
    // A variable with equal bounds is held from the start and skipped when bounds are released.
    // Others start held only if they sit on a bound and descent would push them out.
    if (lo[i] == up[i]) state[i] = AtLower;
    else if (x[i] == lo[i] && gm[i] > 0.0) state[i] = AtLower;
    else if (x[i] == up[i] && gm[i] < 0.0) state[i] = AtUpper;
  }

  std::vector<int> F;
  std::vector<double> HF, w, V, d(n);
  // Ends the loop if bounds keep being taken and released; three variables allow 160 steps.
  const int maxSteps = 20 * n + 100;
  for (*steps = 0; *steps < maxSteps; ++*steps) {
    modelGradient(gm);
    F.clear();
    for (int i = 0; i < n; i++)
      if (state[i] == Free) F.push_back(i);
    const int m = (int)F.size();
    std::fill(d.begin(), d.end(), 0.0);
    bool ray = false;
    if (m > 0) {
      HF.assign((size_t)m * m, 0.0);
      // Keeps just the rows and columns of free variables: with F = {0, 2}, entry (0, 1) of HF is
      // H(0, 2).
      for (int a = 0; a < m; a++)
        for (int b = 0; b < m; b++) HF[(size_t)a * m + b] = H[(size_t)F[a] * n + F[b]];
      SymmetricEigen(HF, m, w, V);
      const double top = std::max(MaxAbs(w), 1e-300);
      for (int e = 0; e < m; e++) {
        if (w[e] < -1e-10 * top) return HKZNLO_UNBOUNDED;  // not convex
      }
      // Newton step on the positive eigenspace; a descent ray along the null space.
      double nullNorm = 0.0, gNorm = 0.0;
      std::vector<double> ray_(m, 0.0), newton(m, 0.0);
      for (int e = 0; e < m; e++) {
        double c = 0.0;
        // c is the slope along eigenvector e. Where the curvature w is positive the minimum lies
        // at -c / w: slope 4 and curvature 2 give a move of -2.
        for (int a = 0; a < m; a++) c += V[(size_t)a * m + e] * gm[F[a]];
        if (w[e] > 1e-12 * top) {
          for (int a = 0; a < m; a++) newton[a] -= V[(size_t)a * m + e] * c / w[e];
        } else {
          for (int a = 0; a < m; a++) ray_[a] -= V[(size_t)a * m + e] * c;
        }
      }
      for (int a = 0; a < m; a++) {
        nullNorm = std::max(nullNorm, std::fabs(ray_[a]));
        gNorm = std::max(gNorm, std::fabs(gm[F[a]]));
      }
      // Slope along flat directions must stand out from rounding before it is followed; otherwise
      // it is ignored and the Newton step is taken.
      if (nullNorm > 1e-10 * gNorm && nullNorm > gTol) {
        ray = true;
        for (int a = 0; a < m; a++) d[F[a]] = ray_[a];
      } else {
        for (int a = 0; a < m; a++) d[F[a]] = newton[a];
      }
    }

    // Ratio test: the longest step that stays in the box.
    double alpha = ray ? HUGE_VAL : 1.0;
    int blocking = -1;
    // With x = 1, upper bound 3 and d = 4, the bound is met at t = 0.5, so only half the step is
    // taken. On a tie the first variable found blocks, and the other can block in a later step
    // with length 0.
    for (int i : F) {
      if (d[i] > 0.0 && up[i] < HUGE_VAL) {
        const double t = (up[i] - x[i]) / d[i];
        if (t < alpha) {
          alpha = t;
          blocking = i;
        }
      } else if (d[i] < 0.0 && lo[i] > -HUGE_VAL) {
        const double t = (lo[i] - x[i]) / d[i];
        if (t < alpha) {
          alpha = t;
          blocking = i;
        }
      }
    }
    // The model falls forever along the ray and no bound stops it.
    if (ray && blocking < 0) return HKZNLO_UNBOUNDED;
    alpha = std::max(alpha, 0.0);
    if (std::isfinite(alpha) && alpha > 0.0)
      for (int i : F) x[i] += alpha * d[i];
    for (int i = 0; i < n; i++) x[i] = std::min(std::max(x[i], lo[i]), up[i]);
    if (blocking >= 0) {
      // Set exactly, since alpha * d may round to just beside the bound.
      x[blocking] = d[blocking] > 0.0 ? up[blocking] : lo[blocking];
      state[blocking] = d[blocking] > 0.0 ? AtUpper : AtLower;
      // Multipliers are judged only after a full step, so the free variables are solved again
      // first.
      continue;
    }

    // Full step: release the bound with the most negative multiplier, if any.
    modelGradient(gm);
    int release = -1;
    double worst = -gTol;
    for (int i = 0; i < n; i++) {
      if (lo[i] == up[i]) continue;
      double lambda;
      // At a lower bound a negative gradient means moving inward lowers the model; at an upper
      // bound the sign flips. A gradient of -3 at a lower bound gives -3 and beats an upper
      // bound's gradient of 2, which gives -2.
      if (state[i] == AtLower) lambda = gm[i];
      else if (state[i] == AtUpper) lambda = -gm[i];
      else continue;
      if (lambda < worst) {
        worst = lambda;
        release = i;
      }
    }
    if (release < 0) return 0;
    state[release] = Free;
  }
  return HKZNLO_NOT_SETTLED;
}

int32_t Init(HkznloProblem* hp) {
  Problem* p = static_cast<Problem*>(hp);
  p->ready = false;
  if (p->technique != HKZNLO_BOUNDED_QUADRATIC) return HKZNLO_BAD_TECHNIQUE;
  if (p->dimension < 1 || !p->x || !p->lower || !p->upper || !p->objectiveCallback ||
      !p->gradientCallback || p->useGradient != 1 || p->exactQuadratic != 1)
    return HKZNLO_NOT_READY;
  // Written as a negation so that a NaN bound is refused too.
  for (int i = 0; i < p->dimension; i++)
    if (!(p->lower[i] <= p->upper[i])) return HKZNLO_NOT_READY;
  try {
    p->gradientStore.assign((size_t)p->dimension, 0.0);
  } catch (const std::bad_alloc&) {
    return HKZNLO_NOT_READY;
  }
  p->gradient = p->gradientStore.data();
  p->ready = true;
  return 0;
}

// Clears only the counters; x, the bounds and readiness stay, so Run may follow directly.
void Reset(HkznloProblem* p) {
  p->functionCalls = 0;
  p->gradientCalls = 0;
  p->iterations = 0;
}

int32_t Run(HkznloProblem* hp) {
  Problem* p = static_cast<Problem*>(hp);
  if (!p->ready) return HKZNLO_NOT_READY;
  const int n = p->dimension;
  std::vector<double> x0(n), g(n), H((size_t)n * n), xs;
  int32_t totalSteps = 0;
  // A negative setting counts as 0, so at least one pass runs; 2 allows up to three.
  for (int pass = 0; pass <= std::max(p->refinements, 0); pass++) {
    // ActiveSet requires a start inside the box.
    for (int i = 0; i < n; i++) p->x[i] = std::min(std::max(p->x[i], p->lower[i]), p->upper[i]);
    if (Gradient(p) != 0) return HKZNLO_CALLBACK_FAILED;
    // Read straight after the gradient call, so the gradient callback has to leave the objective
    // at x in the record as well.
    const double f0 = p->objective;
    for (int i = 0; i < n; i++) {
      x0[i] = p->x[i];
      g[i] = p->gradient[i];
    }
    // Hessian columns from unit steps: exact for a quadratic.
    for (int j = 0; j < n; j++) {
      // The step grows with the variable: 50 at x = 50, but 1 at x = 0.2. The trial point may lie
      // outside the bounds, so the callback must accept such points.
      const double h = std::max(1.0, std::fabs(x0[j]));
      p->x[j] = x0[j] + h;
      if (Gradient(p) != 0) return HKZNLO_CALLBACK_FAILED;
      for (int i = 0; i < n; i++) H[(size_t)i * n + j] = (p->gradient[i] - g[i]) / h;
      p->x[j] = x0[j];
    }
    for (int i = 0; i < n; i++)
      for (int j = 0; j < i; j++) {
        // Differences leave small asymmetries, while the eigen solver needs a symmetric matrix.
        const double s = 0.5 * (H[(size_t)i * n + j] + H[(size_t)j * n + i]);
        H[(size_t)i * n + j] = H[(size_t)j * n + i] = s;
      }
    int32_t steps = 0;
    const int32_t rc = ActiveSet(p, H, g, x0, xs, &steps);
    totalSteps += steps;
    p->iterations = totalSteps;
    if (rc != 0) {
      // On failure the caller gets back this pass's clamped start instead of the last trial point.
      for (int i = 0; i < n; i++) p->x[i] = x0[i];
      return rc;
    }
    // Model value at the solution against the objective there.
    double model = f0;
    for (int i = 0; i < n; i++) {
      const double di = xs[i] - x0[i];
      model += g[i] * di;
      for (int j = 0; j < n; j++) model += 0.5 * di * H[(size_t)i * n + j] * (xs[j] - x0[j]);
    }
    for (int i = 0; i < n; i++) p->x[i] = xs[i];
    if (Gradient(p) != 0) return HKZNLO_CALLBACK_FAILED;
    const double scale = std::fabs(f0) + std::fabs(p->objective) + 1e-300;
    // The relative test covers ordinary values and the absolute one those near zero. A miss starts
    // the next pass from the point just found.
    if (std::fabs(p->objective - model) <= 1e-9 * scale || std::fabs(p->objective - model) < 1e-280)
      return totalSteps == 0 ? HKZNLO_START_OPTIMAL : HKZNLO_CONVERGED;
  }
  return HKZNLO_NOT_SETTLED;
}

void ReadTimer(HkznloProblem*, int64_t* seconds, int64_t* microseconds) {
  // A steady clock has no calendar meaning; only differences between two readings are useful.
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  *seconds = us / 1000000;
  *microseconds = us % 1000000;
}

void Destroy(HkznloProblem* hp) { delete static_cast<Problem*>(hp); }

const HkznloProblemOps kProblemOps = {Init, Reset, Run, ReadTimer, Destroy};

HkznloProblem* CreateProblem(HkznloExtension*) {
  Problem* p = new (std::nothrow) Problem;
  if (!p) return nullptr;
  // Resets the public fields alone, and must precede setting ops, which it would erase.
  HkznloProblem* base = p;
  *base = HkznloProblem{};
  p->ops = &kProblemOps;
  return p;
}

void ReleaseExtension(HkznloExtension* x) { delete x; }

const HkznloExtensionOps kExtensionOps = {CreateProblem, ReleaseExtension};

void* LoadOptimizerExtension(HKHandle*, void*) {
  HkznloExtension* x = new (std::nothrow) HkznloExtension;
  if (!x) return nullptr;
  x->ops = &kExtensionOps;
  return x;
}

const ExtensionRegistrar kRegistrar("hkznlo", &LoadOptimizerExtension);

}  // namespace

}  // namespace qor::host
