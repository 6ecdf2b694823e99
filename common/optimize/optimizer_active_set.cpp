// Active set of the ridge optimizer: fixing and freeing parameters (bounds
// mode), adding and dropping rows with their Householder reflections
// (constraint mode).
#include <cmath>
#include <cstring>

#include "qor/linalg/vector_kernels.h"
#include "qor/optimize/ridge_optimizer.h"

// Keeps the active set and what depends on it in step. In bounds mode that is one flag per
// parameter and the list of fixed ones. In constraint mode the active rows come first in the
// matrix, and reflection k is built from row k after reflections 0 to k-1, so a changed row makes
// its own reflection and the later ones stale. Adding or dropping an entry also sets the ridge to
// 0.
static double* ReflectionVector(double* U, int64_t k, int64_t n) { return U + k * n - k * (k - 1) / 2; }

extern "C" {

int zhh1(double* v, double* U, double* scale, int64_t k, int64_t stride, int64_t n) {
  int64_t len = n - k;
  double g = len > 0 ? zvamxj(v + k * stride, stride, len) : 0.0;
  if (!(g > 0.0)) {
    *scale = 0.0;
    return 1;
  }
  double* u = ReflectionVector(U, k, n);
  for (int64_t i = 0; i < len; i++) u[i] = v[(k + i) * stride] / g;
  double h = zvenorm(len, 1, u);
  // Sigma takes the sign of u[0], so the addition below cannot cancel. With v = (3, 4) and g = 4,
  // u ends as (2, 1), the scale as 2.5 and v as (-5, 0).
  double sigma = u[0] > 0.0 ? h : -h;
  u[0] += sigma;
  *scale = u[0] * sigma;
  v[k * stride] = -sigma * g;
  for (int64_t i = 1; i < len; i++) v[(k + i) * stride] = 0.0;
  return 0;
}

int zhh2(double* v, const double* U, int64_t k, int64_t stride, int64_t n, double scale) {
  // Scale 0 marks a zero row, and the division below needs a nonzero one.
  if (scale == 0.0) return 1;
  const double* u = U + k * n - k * (k - 1) / 2;
  int64_t len = n - k;
  double s = zvdotj1(v + k * stride, stride, u, len);
  double f = s / (-scale);
  for (int64_t i = 0; i < len; i++) v[(k + i) * stride] += f * u[i];
  return 0;
}

}  // extern "C"

static void SwapRows(OptimizerWork* w, int64_t n, int64_t i, int64_t j) {
  if (i == j) return;
  double* ri = w->constraintMatrix + i * n;
  double* rj = w->constraintMatrix + j * n;
  for (int64_t c = 0; c < n; c++) {
    double t = ri[c];
    ri[c] = rj[c];
    rj[c] = t;
  }
  double t = w->constraintRhs[i];
  w->constraintRhs[i] = w->constraintRhs[j];
  w->constraintRhs[j] = t;
  int32_t l = w->activeList[i];
  w->activeList[i] = w->activeList[j];
  w->activeList[j] = l;
}

// Reflection of active position k from its row, after the reflections before it.
static void BuildReflection(OptimizerWork* w, int64_t n, int64_t k) {
  double* row = w->freeFlags;  // the scratch row in constraint mode
  std::memcpy(row, w->constraintMatrix + k * n, sizeof(double) * n);
  for (int64_t i = 0; i < k; i++) zhh2(row, w->householderVectors, i, 1, n, w->householderScales[i]);
  zhh1(row, w->householderVectors, &w->householderScales[k], k, 1, n);
}

extern "C" {

void zconadd(OptimizerControl* ctl, OptimizerWork* w, int64_t j, double* ridge) {
  int64_t n = ctl->parameterCount, a = ctl->activeCount;
  if (ctl->boundsMode) {
    w->freeFlags[j] = 0.0;
    w->activeList[a] = (int32_t)j;
  } else {
    // Row j trades places with the first inactive row, which keeps the active rows contiguous.
    SwapRows(w, n, j, a);
    BuildReflection(w, n, a);
  }
  ctl->activeCount = a + 1;
  *ridge = 0.0;
}

void zcondrp(OptimizerControl* ctl, OptimizerWork* w, int64_t j, double* ridge) {
  int64_t n = ctl->parameterCount, a = ctl->activeCount;
  if (ctl->boundsMode) {
    int64_t pos = -1;
    for (int64_t i = 0; i < a; i++)
      if (w->activeList[i] == j) pos = i;
    if (pos < 0) return;  // not a fixed parameter: nothing to release
    // Closing the gap keeps the remaining entries in the order they were fixed.
    for (int64_t i = pos; i + 1 < a; i++) w->activeList[i] = w->activeList[i + 1];
    w->activeList[a - 1] = -1;
    w->freeFlags[j] = 1.0;
    ctl->activeCount = a - 1;
  } else {
    if (j < 0 || j >= a) return;  // not an active row
    a -= 1;
    ctl->activeCount = a;
    SwapRows(w, n, j, a);
    // Reflections before j are unaffected. Dropping row 1 of 4 moves row 3 to position 1, so 1 and
    // 2 are rebuilt, in ascending order.
    for (int64_t k = j; k < a; k++) BuildReflection(w, n, k);
  }
  *ridge = 0.0;
}

}  // extern "C"
