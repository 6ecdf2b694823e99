// t kernels of a comparison: the estimate and variance come from the request's
// estimates and covariance, or from a coefficient row l over the parameters
// (with an optional estimability test of l against the Hermite form H).
#include "qor/comparisons/t_kernels.h"

#include <cmath>

#include "qor/linalg/matrix_kernels.h"
#include "qor/mempool.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"

namespace {

const double kZeroEstimate = 1.110223024625157e-13;
const int64_t kScratchFlags = 0x3006;

bool Missing(double x) { return std::isnan(x); }

// Element (i, j) of the request's packed covariance (lower triangle by rows).
double Cov(const McRequest* r, int32_t i, int32_t j) {
  if (i < j) {
    int32_t t = i;
    i = j;
    j = t;
  }
  return r->covariance[(int64_t)i * (i + 1) / 2 + j];
}

void* Scratch(McRequest* r, int64_t bytes) {
  void* p = r->kernelPool->allocate(r->kernelPool, bytes, kScratchFlags);
  if (!p) qorOutOfMemory();
  return p;
}

// Weights of the average: the request's, else 1 each with equal weights, else
// inverse variances (missing for a zero variance). Returns their sum, missing
// when any weight is missing.
double AverageWeights(McRequest* r, double* w) {
  const int32_t k = r->estimateCount;
  double W = 0.0;
  for (int32_t j = 0; j < k; j++) {
    if (r->averageWeights)
      w[j] = r->averageWeights[j];
    else if (r->equalWeights)
      w[j] = 1.0;
    else {
      const double v = Cov(r, j, j);
      w[j] = v == 0.0 ? qorMissing() : 1.0 / v;
    }
    W = Missing(w[j]) || Missing(W) ? qorMissing() : W + w[j];
  }
  return W;
}

double AverageCoefficient(const double* w, double W, int32_t j, int32_t k) {
  return Missing(W) ? 1.0 / k : w[j] / W;
}

// What the three kernels share: contrast of the estimates (length k) for the
// no-parameter path and coefficient row of the parameters for the other.
struct Comparison {
  const double* contrast;   // over the k estimates
  const double* row;        // over the p parameters (linear-function record)
};

bool Estimable(McLinearInfo* li, const double* l) {
  if (!li->estimability) return true;
  if (li->tolerance == 0.0) li->tolerance = 1e-4;
  const int64_t p = li->parameterCount;
  double e = 0.0;
  for (int64_t i = 0; i < p; i++) e = std::fmax(e, std::fabs(l[i]));
  if (e == 0.0) e = 1.0;
  const double bound = e * li->tolerance;
  for (int64_t i = 0; i < p; i++) {
    double s = 0.0;
    for (int64_t j = 0; j <= i; j++) {
      double h;
      if (li->testKind == 1) {
        const double* hrow = ((double* const*)li->estimability)[j];
        if (!hrow) continue;
        h = hrow[i];
      } else {
        h = ((const double*)li->estimability)[j * p + i];
      }
      s += h * l[j];
    }
    if (std::fabs(l[i] - s) > bound) return false;
  }
  return true;
}

// Estimate and variance of l over the parameters, falling back on the
// request's estimates and covariance with the contrast c.
void ParameterMoments(McRequest* r, McLinearInfo* li, const double* l, const double* c, double* est,
                      double* var) {
  const int64_t p = li->parameterCount;
  const int32_t k = r->estimateCount;
  if (li->estimates) {
    double s = 0.0;
    int64_t kept = 0;
    for (int64_t i = 0; i < p; i++) {
      if (li->mask && !li->mask[i]) continue;
      s += l[i] * li->estimates[li->mask ? kept : i];
      kept++;
    }
    *est = s;
  } else {
    double s = 0.0;
    for (int32_t j = 0; j < k; j++) s += c[j] * r->estimates[j];
    *est = s;
  }
  if (!li->covariance) {
    double q = 0.0;
    for (int32_t i = 0; i < k; i++)
      for (int32_t j = 0; j < k; j++) q += c[i] * Cov(r, i, j) * c[j];
    *var = q;
    return;
  }
  if (li->testKind == 1) {
    // Upper triangle by rows over the kept parameters: row i holds i..r-1.
    const int64_t rk = li->rank;
    int64_t* kept = (int64_t*)Scratch(r, (rk > 0 ? rk : 1) * (int64_t)sizeof(int64_t));
    int64_t n = 0;
    for (int64_t i = 0; i < p && n < rk; i++)
      if (!li->mask || li->mask[i]) kept[n++] = i;
    double q = 0.0;
    int64_t start = 0;
    for (int64_t a = 0; a < n; a++) {
      const double* row = li->covariance + start;  // element (a, a)
      double s = row[0] * l[kept[a]];
      for (int64_t b = a + 1; b < n; b++) s += 2.0 * row[b - a] * l[kept[b]];
      q += s * l[kept[a]];
      start += rk - a;
    }
    r->kernelPool->free(r->kernelPool, kept, (rk > 0 ? rk : 1) * (int64_t)sizeof(int64_t), 0);
    *var = q;
    return;
  }
  double q = 0.0;
  zqform(li->covariance, (int32_t)p, l, 1, &q, nullptr, 0);
  *var = q;
}

double Finish(McRequest* r, const double* contrast, const double* row) {
  McComparisonRecord* rec = r->current;
  McLinearInfo* li = r->linear;
  const int32_t k = r->estimateCount;
  bool estimable = true;
  double est, var;
  if (li && row) {
    estimable = Estimable(li, row);
    ParameterMoments(r, li, row, contrast, &est, &var);
  } else {
    est = 0.0;
    var = 0.0;
    for (int32_t i = 0; i < k; i++) {
      if (contrast[i] == 0.0) continue;
      est += contrast[i] * r->estimates[i];
      for (int32_t j = 0; j < k; j++)
        if (contrast[j] != 0.0) var += contrast[i] * Cov(r, i, j) * contrast[j];
    }
  }
  if (!Missing(est) && std::fabs(est) < kZeroEstimate) est = 0.0;
  const bool scaleOk = !Missing(r->scale) && r->scale > 0.0;
  const double se = (var > 0.0 && !Missing(r->scale)) ? std::sqrt(var) * r->scale : qorMissing();
  if (rec) {
    rec->estimate = est;
    rec->stdErr = se;
    if (li || r->comparisonFlags)
      rec->estimable = estimable ? 1 : 0;
    else
      rec->estimable = (!Missing(est) && !Missing(se)) ? 1 : 0;
  }
  if (!estimable) return qorMissing();
  if (!(var > 0.0) || !scaleOk || Missing(est)) return qorMissing();
  double t = est / (std::sqrt(var) * r->scale);
  if (r->sidedness == 'U') t = -t;
  if (r->sidedness == 'B') t = std::fabs(t);
  return t;
}

void ClearCurrent(McRequest* r) {
  if (!r->current) return;
  r->current->t = qorMissing();
  r->current->estimate = qorMissing();
  r->current->stdErr = qorMissing();
}

// Contrast storage of up to the estimate count without allocation for the
// common small cases.
struct ContrastBuffer {
  double local[64];
  double* data;
  int64_t bytes;
  McRequest* r;
  ContrastBuffer(McRequest* req, int32_t k) : data(local), bytes(0), r(req) {
    if (k > 64) {
      bytes = (int64_t)k * (int64_t)sizeof(double);
      data = (double*)Scratch(r, bytes);
    }
    for (int32_t i = 0; i < k; i++) data[i] = 0.0;
  }
  ~ContrastBuffer() {
    if (bytes) r->kernelPool->free(r->kernelPool, data, bytes, 0);
  }
};

}  // namespace

double zlsmt(McRequest* r, int32_t a) {
  ClearCurrent(r);
  ContrastBuffer c(r, r->estimateCount);
  c.data[a] = 1.0;
  McLinearInfo* li = r->linear;
  const double* row = nullptr;
  if (li) {
    const int64_t p = li->parameterCount;
    for (int64_t i = 0; i < p; i++) li->work[i] = li->rows[a * p + i];
    row = li->work;
  }
  return Finish(r, c.data, row);
}

double zlsmtd(McRequest* r, int32_t a, int32_t b) {
  ClearCurrent(r);
  ContrastBuffer c(r, r->estimateCount);
  c.data[a] += 1.0;
  c.data[b] -= 1.0;
  McLinearInfo* li = r->linear;
  const double* row = nullptr;
  if (li) {
    const int64_t p = li->parameterCount;
    for (int64_t i = 0; i < p; i++) li->work[i] = li->rows[a * p + i] - li->rows[b * p + i];
    row = li->work;
  }
  return Finish(r, c.data, row);
}

double zlsmtda(McRequest* r, int32_t a) {
  ClearCurrent(r);
  const int32_t k = r->estimateCount;
  const int64_t wbytes = (int64_t)(k > 0 ? k : 1) * (int64_t)sizeof(double);
  double* w = r->averageWeights ? r->averageWeights : (double*)Scratch(r, wbytes);
  const double W = AverageWeights(r, w);
  ContrastBuffer c(r, k);
  for (int32_t j = 0; j < k; j++) c.data[j] = (j == a ? 1.0 : 0.0) - AverageCoefficient(w, W, j, k);
  McLinearInfo* li = r->linear;
  const double* row = nullptr;
  int64_t p = 0;
  if (li) {
    p = li->parameterCount;
    if (a == 0 || !li->averageRow) {
      if (!li->averageRow) li->averageRow = (double*)Scratch(r, (p > 0 ? p : 1) * (int64_t)sizeof(double));
      for (int64_t i = 0; i < p; i++) li->averageRow[i] = 0.0;
      for (int32_t j = 0; j < k; j++) {
        const double f = AverageCoefficient(w, W, j, k);
        for (int64_t i = 0; i < p; i++) li->averageRow[i] += f * li->rows[j * p + i];
      }
    }
    for (int64_t i = 0; i < p; i++) li->work[i] = li->rows[a * p + i] - li->averageRow[i];
    row = li->work;
  }
  if (!r->averageWeights) r->kernelPool->free(r->kernelPool, w, wbytes, 0);
  const double t = Finish(r, c.data, row);
  if (li && a == k - 1 && li->averageRow) {
    r->kernelPool->free(r->kernelPool, li->averageRow, (p > 0 ? p : 1) * (int64_t)sizeof(double), 0);
    li->averageRow = nullptr;
  }
  return t;
}
