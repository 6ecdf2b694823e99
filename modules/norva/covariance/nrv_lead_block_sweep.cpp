// The sweep of pivots 0..dim-1 of the whole mixed model equations when a
// run of random-effect columns right after the p fixed ones forms a diagonal
// block D (a variance component's levels never meet one another). In the
// index order the fixed pivots come first and fill that block in, so the
// blocked sweep costs the cube of the order; taken first, D leaves the Schur
// complement S of the rest (fixed, the other random columns, the response),
// formed from the few nonzeros of each pivot row. S is swept as usual, and
// with v_i the row of pivot i over the rest and W = -S^-1 V D^-1:
//   the rest:           S^-1, its solutions and the corner,
//   a pivot and a rest: W,
//   two pivots i, j:    delta_ij / d_i - v_i' W(:, j) / d_i,
//   the response:       (r_i - v_i' b) / d_i for the solutions b of the rest.
// This is the inverse the sweep leaves, to rounding.
//
// The sweep keeps a pivot whose value when reached exceeds its limit (tol
// times its diagonal element); that value is never below 1 / [M^-1]_ii for a
// positive definite M, whatever the pivots before it. So the result is taken
// only when every pivot of D and S is kept and every 1 / [M^-1]_ii clears its
// limit by a wide margin: then the sweep in the index order keeps every pivot
// too. Otherwise A is left as it was, for the blocked sweep.
#include <algorithm>
#include <cmath>
#include <vector>

#include "covariance/nrv_sweep.h"
#include "state/nrv_context.h"

namespace {

// Fewer pivots in the run: the blocked sweep is as quick.
constexpr int64_t kMinRun = 256;
// The work beside A (the run's rows over the rest) stays within 512 MiB.
constexpr double kMaxWork = 1.0 * (1 << 26);
// 1 / [M^-1]_ii must exceed its limit by this factor.
constexpr double kMargin = 4.0;
constexpr int kBlockedSweepMin = 512;
// The fixed block is factored here a column at a time.
constexpr int64_t kMaxFixed = 1024;

inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

inline double limitOf(double d, double tol) {
  d = std::fabs(d);
  return d > tol ? d * tol : tol;
}

}  // namespace

int nrvLeadBlockSweep(NrvContext* ctx, double* A, int p, int dim, int n, char* status, double tol) {
  if (p < 0 || dim <= p || n != dim + 1) return 0;
  // The run: columns r0..r1-1 with nothing off the diagonal among them.
  const int64_t r0 = p;
  int64_t r1 = r0;
  while (r1 < dim) {
    const double* row = A + packedAt(r1, 0);
    if (!(row[r1] > 0.0) || std::any_of(row + r0, row + r1, [](double v) { return v != 0.0; })) break;
    ++r1;
  }
  const int64_t a = r1 - r0, m = n - a;  // m: the rest, the response last
  if (a < kMinRun || (double)a * (double)m > kMaxWork || p > kMaxFixed) return 0;
  // The fixed pivots come first in the index order, so which of them the
  // sweep leaves out (columns of X that depend on the ones before) follows
  // from the fixed block alone; with the block first the same ones must go.
  std::vector<char> keptFixed((size_t)p, 0);
  {
    std::vector<double> L((size_t)p * p, 0.0);
    for (int64_t c = 0; c < p; ++c) {
      double v = A[packedAt(c, c)];
      for (int64_t k = 0; k < c; ++k) v -= L[(size_t)(c * p + k)] * L[(size_t)(c * p + k)];
      const double lim = limitOf(A[packedAt(c, c)], tol);
      if (v > lim / kMargin && v < lim * kMargin) return 0;
      if (!(v > lim)) continue;
      keptFixed[(size_t)c] = 1;
      const double sc = std::sqrt(v);
      for (int64_t e = c + 1; e < p; ++e) {
        double x = A[packedAt(e, c)];
        for (int64_t k = 0; k < c; ++k) x -= L[(size_t)(e * p + k)] * L[(size_t)(c * p + k)];
        L[(size_t)(e * p + c)] = x / sc;
      }
    }
  }
  std::vector<int64_t> rest((size_t)m), pos((size_t)n, -1);
  for (int64_t c = 0, u = 0; c < n; ++c)
    if (c < r0 || c >= r1) rest[(size_t)u] = c, pos[(size_t)c] = u++;

  std::vector<double> d((size_t)a);
  for (int64_t i = 0; i < a; ++i) {
    d[(size_t)i] = A[packedAt(r0 + i, r0 + i)];
    if (!(d[(size_t)i] > limitOf(d[(size_t)i], tol))) return 0;
  }
  // v_i over the rest, by position in it (ascending): the fixed columns
  // along row i, the later rows down column i.
  std::vector<int64_t> start((size_t)a + 1, 0);
  for (int64_t i = 0; i < a; ++i) {
    const double* row = A + packedAt(r0 + i, 0);
    for (int64_t c = 0; c < r0; ++c) start[(size_t)i + 1] += row[c] != 0.0;
  }
  for (int64_t k = r1; k < n; ++k) {
    const double* row = A + packedAt(k, r0);
    for (int64_t i = 0; i < a; ++i) start[(size_t)i + 1] += row[i] != 0.0;
  }
  for (int64_t i = 0; i < a; ++i) start[(size_t)i + 1] += start[(size_t)i];
  std::vector<int64_t> idx((size_t)start[(size_t)a]), fill(start.begin(), start.end() - 1);
  std::vector<double> val(idx.size());
  for (int64_t i = 0; i < a; ++i) {
    const double* row = A + packedAt(r0 + i, 0);
    for (int64_t c = 0; c < r0; ++c)
      if (row[c] != 0.0) idx[(size_t)fill[(size_t)i]] = pos[(size_t)c], val[(size_t)fill[(size_t)i]++] = row[c];
  }
  for (int64_t k = r1; k < n; ++k) {
    const double* row = A + packedAt(k, r0);
    for (int64_t i = 0; i < a; ++i)
      if (row[i] != 0.0) idx[(size_t)fill[(size_t)i]] = pos[(size_t)k], val[(size_t)fill[(size_t)i]++] = row[i];
  }

  // S = the rest minus V' D^-1 V, then swept but for the response.
  std::vector<double> S((size_t)(m * (m + 1) / 2));
  for (int64_t u = 0; u < m; ++u)
    for (int64_t w = 0; w <= u; ++w) S[(size_t)packedAt(u, w)] = A[packedAt(rest[(size_t)u], rest[(size_t)w])];
  for (int64_t i = 0; i < a; ++i)
    for (int64_t x = start[(size_t)i]; x < start[(size_t)i + 1]; ++x) {
      const double t = val[(size_t)x] / d[(size_t)i];
      double* Su = S.data() + packedAt(idx[(size_t)x], 0);
      for (int64_t y = start[(size_t)i]; y <= x; ++y) Su[idx[(size_t)y]] -= t * val[(size_t)y];
    }
  const int ms = (int)(m - 1);
  std::vector<char> statusS((size_t)m, '0');
  if (ms >= kBlockedSweepMin) {
    nrvBlockedSweep(ctx, S.data(), ms, (int)m, statusS.data(), tol, nullptr);
  } else {
    std::vector<double> work((size_t)m), diag((size_t)m);
    nrvhkswp(ctx, S.data(), 0, ms, (int)m, statusS.data(), tol, work.data(), diag.data(), nullptr, 1);
  }
  for (int64_t u = 0; u < ms; ++u)
    if ((statusS[(size_t)u] == '1') != (u >= r0 || keptFixed[(size_t)u])) return 0;
  // A pivot left out has a zero row and column, its solution too.
  for (int64_t u = 0; u < r0; ++u)
    if (!keptFixed[(size_t)u]) {
      for (int64_t w = 0; w <= u; ++w) S[(size_t)packedAt(u, w)] = 0.0;
      for (int64_t w = u + 1; w < m; ++w) S[(size_t)packedAt(w, u)] = 0.0;
    }

  // W, row i holding M^-1[r0 + i, rest]; and the run's solutions.
  std::vector<double> Sd((size_t)ms * ms), W((size_t)a * ms), bs((size_t)a);
  for (int64_t u = 0; u < ms; ++u)
    for (int64_t w = 0; w < ms; ++w) Sd[(size_t)(u * ms + w)] = S[(size_t)packedAt(u, w)];
  const double* b = S.data() + packedAt(ms, 0);
  for (int64_t i = 0; i < a; ++i) {
    double* Wi = W.data() + i * ms;
    std::fill(Wi, Wi + ms, 0.0);
    double r = 0.0;
    for (int64_t x = start[(size_t)i]; x < start[(size_t)i + 1]; ++x) {
      const int64_t u = idx[(size_t)x];
      const double v = val[(size_t)x];
      if (u == ms) {
        r += v;
        continue;
      }
      r -= v * b[u];
      const double* Su = Sd.data() + u * ms;
      for (int64_t w = 0; w < ms; ++w) Wi[w] -= v * Su[w];
    }
    const double f = 1.0 / d[(size_t)i];
    for (int64_t w = 0; w < ms; ++w) Wi[w] *= f;
    bs[(size_t)i] = r * f;
  }
  std::vector<double>().swap(Sd);
  // The margin of every pivot, before anything of A is replaced.
  for (int64_t c = 0; c < dim; ++c) {
    double inv;
    if (pos[(size_t)c] >= 0) {
      if (c < r0 && !keptFixed[(size_t)c]) continue;
      inv = S[(size_t)packedAt(pos[(size_t)c], pos[(size_t)c])];
    } else {
      const int64_t i = c - r0;
      double s = 0.0;
      for (int64_t x = start[(size_t)i]; x < start[(size_t)i + 1]; ++x)
        if (idx[(size_t)x] < ms) s += val[(size_t)x] * W[(size_t)(i * ms + idx[(size_t)x])];
      inv = (1.0 - s) / d[(size_t)i];
    }
    if (!(inv > 0.0) || !(kMargin * inv * limitOf(A[packedAt(c, c)], tol) < 1.0)) return 0;
  }
  // W by columns: row u of Wt holds M^-1[rest u, run], which the rows of the
  // run's block gather along.
  std::vector<double> Wt((size_t)ms * a);
  for (int64_t i0 = 0; i0 < a; i0 += 64)
    for (int64_t u = 0; u < ms; ++u)
      for (int64_t i = i0; i < std::min(a, i0 + 64); ++i) Wt[(size_t)(u * a + i)] = W[(size_t)(i * ms + u)];
  std::vector<double>().swap(W);

  for (int64_t i = 0; i < r0; ++i) {
    double* row = A + packedAt(i, 0);
    for (int64_t j = 0; j <= i; ++j) row[j] = S[(size_t)packedAt(i, j)];
  }
  for (int64_t i = 0; i < a; ++i) {
    double* row = A + packedAt(r0 + i, 0);
    for (int64_t j = 0; j < r0; ++j) row[j] = Wt[(size_t)(j * a + i)];
    // M^-1[i, j] = (delta_ij - v_i' W(:, j)) / d_i over the run, j <= i.
    double* x = row + r0;
    std::fill(x, x + i + 1, 0.0);
    for (int64_t e = start[(size_t)i]; e < start[(size_t)i + 1]; ++e) {
      const int64_t u = idx[(size_t)e];
      if (u == ms) continue;
      const double v = val[(size_t)e];
      const double* w = Wt.data() + u * a;
      for (int64_t j = 0; j <= i; ++j) x[j] += v * w[j];
    }
    const double f = 1.0 / d[(size_t)i];
    for (int64_t j = 0; j <= i; ++j) x[j] = ((j == i ? 1.0 : 0.0) - x[j]) * f;
  }
  for (int64_t k = r1; k < n; ++k) {
    double* row = A + packedAt(k, 0);
    const int64_t pk = pos[(size_t)k];
    for (int64_t j = 0; j < r0; ++j) row[j] = S[(size_t)packedAt(pk, j)];
    const double* run = pk == ms ? bs.data() : Wt.data() + pk * a;
    std::copy(run, run + a, row + r0);
    for (int64_t j = r1; j <= k; ++j) row[j] = S[(size_t)packedAt(pk, pos[(size_t)j])];
  }
  for (int64_t c = 0; c < dim; ++c) status[c] = c >= r0 || keptFixed[(size_t)c] ? '1' : '0';
  return 1;
}
