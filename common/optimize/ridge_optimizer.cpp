// Ridge Newton-Raphson optimizer: start checks, reduced Hessian, ridge,
// direction and the main loop. The line search is in optimizer_step.cpp, the
// active set in optimizer_active_set.cpp.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "qor/linalg/factorizations.h"
#include "qor/linalg/packed_storage.h"
#include "qor/linalg/triangular.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/optimize/ridge_optimizer.h"

static int64_t Packed(int64_t n) { return n * (n + 1) / 2; }
static int64_t RowCount(const OptimizerControl* c) { return c->equalityCount + c->inequalityCount; }

// Factor area: bounds mode the packed matrix; constraint mode room for the full
// matrix, or for the packed one and a scratch vector after it.
static int64_t FactorSize(const OptimizerControl* c) {
  int64_t n = c->parameterCount;
  return c->boundsMode ? Packed(n) : std::max(n * n, Packed(n) + n);
}

// Scratch vector of the direction: after the packed part of the factor area in
// constraint mode, at the end of the storage in bounds mode.
static double* Scratch(const OptimizerControl* c, const OptimizerWork* w, int callerActiveList) {
  int64_t n = c->parameterCount;
  if (!c->boundsMode) return w->factor + Packed(n);
  return w->storage + Packed(n) + 2 * n + (callerActiveList ? 0 : (n + 1) / 2);
}

extern "C" {

int64_t znewrapStorageSize(const OptimizerControl* c, int callerActiveList) {
  int64_t n = c->parameterCount, m = RowCount(c);
  if (c->boundsMode) return Packed(n) + 2 * n + (callerActiveList ? 0 : (n + 1) / 2) + n;
  return FactorSize(c) + n + m * n + m + n + (m + 1) / 2;
}

int zbinit(OptimizerControl* c, OptimizerWork* w) {
  int64_t n = c->parameterCount;
  c->activeCount = 0;
  for (int64_t i = 0; i < n; i++) {
    w->freeFlags[i] = 1.0;
    w->activeList[i] = -1;
  }
  for (int64_t i = 0; i < n; i++)
    if (w->parameters[i] < w->lowerBounds[i] || w->parameters[i] > w->upperBounds[i]) return 5;
  return 0;
}

int zcinit(OptimizerControl* c, OptimizerWork* w, double* ridge) {
  int64_t n = c->parameterCount, m = RowCount(c);
  c->activeCount = 0;
  for (int64_t i = 0; i < m; i++) w->activeList[i] = (int32_t)i;
  for (int64_t i = 0; i < c->equalityCount; i++) {
    double g = zvdotj1(w->constraintMatrix + i * n, 1, w->parameters, n);
    if (std::fabs(g - w->constraintRhs[i]) > 1e-12 * std::fmax(1.0, std::fabs(g))) return 5;
    zconadd(c, w, i, ridge);
  }
  for (int64_t i = c->equalityCount; i < m; i++) {
    double g = zvdotj1(w->constraintMatrix + i * n, 1, w->parameters, n);
    if (g < w->constraintRhs[i] - 1e-12 * std::fmax(1.0, std::fabs(g))) return 5;
  }
  return 0;
}

void zhproj(const OptimizerControl* c, OptimizerWork* w) {
  int64_t n = c->parameterCount, a = c->activeCount;
  if (a == 0) {
    std::memcpy(w->factor, w->hessian, sizeof(double) * Packed(n));
    return;
  }
  if (c->boundsMode) {
    int64_t pos = 0;
    for (int64_t i = 0; i < n; i++) {
      if (w->freeFlags[i] == 0.0) continue;
      const double* row = w->hessian + Packed(i);
      for (int64_t j = 0; j <= i; j++)
        if (w->freeFlags[j] != 0.0) w->factor[pos++] = row[j];
    }
    return;
  }
  // Z'HZ: the reflections applied to every column, then to the trailing rows.
  double* F = w->factor;
  zmmovsr(w->hessian, F, n);
  for (int64_t col = 0; col < n; col++)
    for (int64_t k = 0; k < a; k++) zhh2(F + col, w->householderVectors, k, n, n, w->householderScales[k]);
  for (int64_t row = a; row < n; row++)
    for (int64_t k = 0; k < a; k++) zhh2(F + row * n, w->householderVectors, k, 1, n, w->householderScales[k]);
  zmmovrs(F, F, a + 1, n, n);
}

double zridgit(const OptimizerControl* c, OptimizerWork* w, double ridge) {
  int64_t p = c->parameterCount - c->activeCount, L = Packed(p);
  if (p <= 0) return 0.0;
  double* F = w->factor;
  if (ridge > 0.0) {
    double r = ridge * zvenorm(L, 1, F) / (double)L;
    if (r < c->tolerance) r = 1.0;
    for (int64_t i = 0; i < p; i++) F[Packed(i) + i] += r;
  }
  double big = 0.0;
  for (int64_t i = 0; i < p; i++) big = std::fmax(big, F[Packed(i) + i]);
  return c->tolerance * big;
}

}  // extern "C"

static void Direction(const OptimizerControl* c, OptimizerWork* w, double* d, double* scratch) {
  int64_t n = c->parameterCount, a = c->activeCount, p = n - a;
  if (c->boundsMode) {
    int64_t ii = 0;
    for (int64_t i = 0; i < n; i++)
      if (w->freeFlags[i] != 0.0) w->reducedVector[ii++] = w->gradient[i];
    std::memcpy(scratch, w->reducedVector, sizeof(double) * p);
    zchol2((int)p, w->factor, scratch);
    zbaksub((int)p, w->factor, scratch);
    ii = 0;
    for (int64_t i = 0; i < n; i++) d[i] = w->freeFlags[i] != 0.0 ? -scratch[ii++] : 0.0;
    return;
  }
  double* v = scratch;
  std::memcpy(v, w->gradient, sizeof(double) * n);
  for (int64_t k = 0; k < a; k++) zhh2(v, w->householderVectors, k, 1, n, w->householderScales[k]);
  for (int64_t i = 0; i < a; i++) v[i] = 0.0;
  zchol2((int)p, w->factor, v + a);
  zbaksub((int)p, w->factor, v + a);
  std::memcpy(w->reducedVector, v + a, sizeof(double) * p);
  for (int64_t k = a - 1; k >= 0; k--) zhh2(v, w->householderVectors, k, 1, n, w->householderScales[k]);
  for (int64_t i = 0; i < n; i++) d[i] = -v[i];
}

// Pivot tolerance of row k of a packed matrix about to be factored: a part of
// that row's own diagonal element. Against the largest diagonal element a
// parameter of small curvature beside one of large curvature (variances of
// thousands beside a correlation near 1) would always fail the test, and the
// ridge that follows would hold its steps to a crawl although the Hessian is
// positive definite.
static double RowTolerance(const OptimizerControl* c, const double* F, int64_t k) {
  return c->tolerance * std::fmax(0.0, F[Packed(k) + k]);
}

// Factors the p rows of the factor area; on a pivot at or below its row's
// tolerance grows the ridge and starts again. Returns 0, or 3 when the ridge
// would pass its limit.
static int FactorWithRidge(const OptimizerControl* c, OptimizerWork* w, double* ridge, double* t) {
  int64_t p = c->parameterCount - c->activeCount;
  zhproj(c, w);
  *t = zridgit(c, w, *ridge);
  for (int64_t k = 0; k < p; k++) {
    const double tk = RowTolerance(c, w->factor, k);
    double s = zchol((int32_t)k, w->factor, tk);
    if (s > tk) continue;
    *ridge = *ridge == 0.0 ? c->initialRidge : *ridge * c->ridgeFactor;
    if (*ridge > c->ridgeMax) return 3;
    zhproj(c, w);
    *t = zridgit(c, w, *ridge);
    k = -1;
  }
  return 0;
}

extern "C" int znewrap(void* ctx, OptimizerWork* w, OptimizerControl* c, double* ridge,
                       OptimizerObjectiveFn objective, OptimizerDerivativesFn derivatives, OptimizerTestFn test) {
  if (c->useDefaults) {
    c->maxIterations = 50;
    c->refreshAtEnd = 0;
    c->acceptFirstStep = 1;
    c->tolerance = 1e-6;
    c->ridgeMax = 1024.0;
    c->initialRidge = 0.3125;
    c->ridgeFactor = 4.0;
  }
  const int64_t n = c->parameterCount, m = RowCount(c);
  w->objective = objective(ctx);
  derivatives(ctx);

  // Carve the storage.
  const int callerActiveList = c->boundsMode && w->activeList != nullptr;
  w->factor = w->storage;
  double* direction = w->storage + FactorSize(c);
  if (c->boundsMode) {
    w->freeFlags = direction + n;
    if (!callerActiveList) w->activeList = (int32_t*)(w->freeFlags + n);
  } else {
    w->householderVectors = direction + n;
    w->householderScales = w->householderVectors + m * n;
    w->freeFlags = w->householderScales + m;
    w->activeList = (int32_t*)(w->freeFlags + n);
  }
  double* scratch = Scratch(c, w, callerActiveList);

  *ridge = 0.0;
  int rc = c->boundsMode ? zbinit(c, w) : zcinit(c, w, ridge);
  if (rc != 0) return rc;
  if (c->maxIterations <= 0) return 1;

  int64_t stalls = 0;
  double t = 0.0;
  for (int32_t iteration = 1; iteration <= c->maxIterations; iteration++) {
    *ridge = 0.0;
    std::memcpy(w->previousParameters, w->parameters, sizeof(double) * n);
    if (FactorWithRidge(c, w, ridge, &t) != 0) {
      std::memcpy(w->parameters, w->previousParameters, sizeof(double) * n);
      return 3;
    }
    Direction(c, w, direction, scratch);
    int64_t activeBefore = c->activeCount;
    double step = znewstp(ctx, w, c, ridge, direction, objective);
    if (step == 0.0) {
      if (stalls > n) return 1;
      stalls++;
      if (c->activeCount > activeBefore) continue;  // a new constraint: direction again
    } else {
      stalls = 0;
      if (w->refineStep) w->refineStep(ctx, w);
    }
    derivatives(ctx);
    int verdict = test(ctx);
    if (verdict == 0) {
      if (*ridge > 0.0) {
        // The ridge hid the curvature: the solution must be a minimum of its own.
        if (c->refreshAtEnd) derivatives(ctx);
        std::memcpy(w->factor, w->hessian, sizeof(double) * Packed(n));
        for (int64_t k = 0; k < n; k++) {
          const double tk = RowTolerance(c, w->factor, k);
          if (!(zchol((int32_t)k, w->factor, tk) > tk)) return 4;
        }
      }
      return 0;
    }
    if (verdict < 0) zcondrp(c, w, -(int64_t)verdict - 1, ridge);
  }
  return 1;
}
