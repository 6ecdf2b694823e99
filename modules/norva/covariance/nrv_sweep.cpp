#include "covariance/nrv_sweep.h"

#include <cmath>
#include <vector>

#include "qor/hkswp.h"
#include "qor/linalg/sweep_relative.h"
#include "qor/services.h"
#include "state/nrv_context.h"

namespace {

inline int64_t diagAt(int64_t i) { return i * (i + 3) / 2; }

// Multiplies element (i, j) by f[i] f[j].
void scaleSymmetric(double* A, int64_t n, const double* f) {
  for (int64_t i = 0; i < n; ++i) {
    double* row = A + i * (i + 1) / 2;
    for (int64_t j = 0; j <= i; ++j) row[j] *= f[i] * f[j];
  }
}

}  // namespace

int nrvswp(double* A, int first, int count, int n, char* status, double* work, double tol, double* diag,
           double* logDet, int positive) {
  return zswprel(A, first, count, n, status, work, tol, diag, logDet, positive);
}

void nrvhkswpCallBack1(void* data, int64_t k, char c) {
  SweepCallbackRecord* rec = static_cast<SweepCallbackRecord*>(data);
  if (c != '0') return;
  if (rec->logDet) *rec->logDet += std::log(std::fabs(rec->matrix[diagAt(k)]));
  if (rec->count) ++*rec->count;
}

int nrvhkswp(NrvContext* ctx, double* A, int first, int count, int n, char* status, double tol, double* work,
             double* diag, double* logDet, int positive) {
  HkswpExtension* x = ctx->sweepExtension;
  if (!x || n < ctx->threadedSweepMin) return nrvswp(A, first, count, n, status, work, tol, diag, logDet, positive);
  int swept = 0;
  if (logDet) *logDet = 0.0;
  for (int i = first; i < first + count; ++i) status[i] = '0';
  if (count <= 0) return 0;
  // The extension tests every pivot against one tolerance. Scaling row and
  // column i by 1/sqrt(c_i), c_i the diagonal element at entry (1 when it is
  // at or below tol), turns the relative test of the pivot-by-pivot path into
  // that one test; the swept matrix is unscaled by status afterwards.
  std::vector<double> c(n, 1.0), f(n, 1.0);
  for (int i = first; i < first + count; ++i) {
    double d = std::fabs(A[diagAt(i)]);
    c[i] = d > tol ? d : 1.0;
    f[i] = 1.0 / std::sqrt(c[i]);
  }
  scaleSymmetric(A, n, f.data());
  double ld = 0.0;
  SweepCallbackRecord rec{A, &ld, &swept};
  HkswpSettings& st = ctx->sweepSettings;
  st.tolerance = positive ? tol : -tol;
  st.callbackData = &rec;
  st.callback = &nrvhkswpCallBack1;
  st.last = 0;
  HkswpBlock block{};
  block.n = n;
  block.matrix = A;
  block.status = status;
  HkswpSweeper* s = x->ops->createSweeper(x, 0, &st);
  if (s) {
    s->ops->describeBlocks(s, 0, 1, &block, 0, 0);
    s->ops->sweepRange(s, 0, first, first + count - 1);
    s->ops->destroy(s);
  }
  // Swept rows carry 1/s_i, the others s_i.
  for (int i = first; i < first + count; ++i) {
    f[i] = status[i] == '1' ? f[i] : std::sqrt(c[i]);
    if (status[i] == '1') ld += std::log(c[i]);
  }
  scaleSymmetric(A, n, f.data());
  for (int i = first; i < first + count; ++i)
    if (status[i] != '1') zswpclr(A, i, n);
  if (logDet) *logDet = ld;
  return swept;
}
