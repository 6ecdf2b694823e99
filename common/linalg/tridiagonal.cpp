// Tridiagonal eigen solvers in the manner of EISPACK IMTQLV, TRIDIB and TINVIT,
// with bounded iterations, inclusive bounds and graded acceptance.
#include "qor/linalg/tridiagonal.h"

#include <cmath>

#include "qor/linalg/vector_kernels.h"

namespace {

// Finds eigenvalues and eigenvectors of a symmetric tridiagonal matrix held in dee as three runs
// of n doubles: the diagonal d, the off-diagonal e, where e[i] couples rows i-1 and i, and the
// squares e2. An eigenvalue solver, either zimtqlv (QL sweeps) or zbisect (Sturm counts), runs
// first, and ztinvit then makes the vectors by inverse iteration. They are tied through dee and
// ind: a zero e2[i] starts a new block at row i, ind holds the block number of each eigenvalue
// from 1, and e2[0] tells ztinvit the order of w, 0 for ascending and 2 for descending.
constexpr double kEps = 1.110223024625157e-16;
constexpr double kTiny = 2.225073858507202e-308;
constexpr double kUnderflow = 1.491668147e-154;
constexpr double kRootEps = 1.053671212772351e-8;
// Bisection halves an interval of at most 2^2100 ulps; beyond this something is not a number.
constexpr int kBisectLimit = 4200;
// Inverse iteration gives up on a vector that never grows (NaN norms).
constexpr int kInvitLimit = 60;

// Negative pivots of the Sturm sequence of (T - x I) over rows p .. q, counted
// from base (so that the result is a position in the caller's numbering).
int32_t SturmCount(const double* d, const double* e, const double* e2, int32_t p, int32_t q, double x,
                   int32_t base) {
  // The count added to base is the number of eigenvalues below x. With d = {2, 2}, e2 = {0, 1} and
  // x = 2.5 the pivots are -0.5 and 1.5, so one lies below: the eigenvalues are 1 and 3.
  int32_t s = base;
  double u = 1.0;
  for (int32_t i = p; i <= q; i++) {
    // A pivot of exactly zero is not counted, but the huge v it leaves inside a block makes the
    // next pivot negative, and nothing is divided by zero.
    double v = u != 0.0 ? e2[i] / u : std::fabs(e[i]) / kEps;
    u = d[i] - x - v;
    if (u < 0.0) s++;
  }
  return s;
}

// Last row of the submatrix that starts at p.
int32_t SubmatrixEnd(const double* e2, int32_t n, int32_t p) {
  int32_t q = p;
  while (q < n - 1 && e2[q + 1] != 0.0) q++;
  return q;
}

// Bounds the eigenvalues of rows p .. q by each diagonal element plus and minus its couplings.
// Couplings across the block's ends are included, which can only widen the interval. With d = {2,
// 2, 2} and couplings of 1 the middle row gives 0 and 4.
void Gerschgorin(const double* d, const double* e, int32_t n, int32_t p, int32_t q, double* lo, double* hi) {
  double xu = d[p], x0 = d[p];
  for (int32_t i = p; i <= q; i++) {
    double a = i == 0 ? 0.0 : std::fabs(e[i]);
    double b = i == n - 1 ? 0.0 : std::fabs(e[i + 1]);
    xu = std::fmin(xu, d[i] - a - b);
    x0 = std::fmax(x0, a + b + d[i]);
  }
  *lo = xu;
  *hi = x0;
}

}  // namespace

extern "C" {

// Leaves all n eigenvalues in w in descending order, or returns -(l + 1) when the one at l does
// not converge. Of dee only e2 changes: its splits and its order mark are what ztinvit needs.
int32_t zimtqlv(int32_t n, double* dee, double* w, int32_t* ind, double* rv1) {
  if (n < 1) return 0;
  const double* d = dee;
  double* e2 = dee + 2 * n;
  const double* e = dee + n;
  for (int32_t i = 0; i < n; i++) w[i] = d[i];
  // Moved down one place, so that rv1[i] couples rows i and i+1 during the sweeps.
  for (int32_t i = 0; i + 1 < n; i++) rv1[i] = e[i + 1];
  rv1[n - 1] = 0.0;
  e2[0] = 0.0;
  int32_t k = -1, tag = 0;

  for (int32_t l = 0; l < n; l++) {
    int32_t j = 0;
    double p;
    for (;;) {
      int32_t m = l;
      bool e2Split = false;
      for (;; m++) {
        if (m == n - 1) break;
        if (kEps * (std::fabs(w[m]) + std::fabs(w[m + 1])) >= std::fabs(rv1[m])) break;
        if (std::fabs(rv1[m]) <= kUnderflow) break;
        if (e2[m + 1] == 0.0) {
          e2Split = true;
          break;
        }
      }
      // A new block starts only once per split point (a repeated search after a
      // QL sweep finds the same m again and must not count it twice).
      if (m > k) {
        // A split found by the size of rv1 is written to e2, so that ztinvit cuts the matrix at
        // the same rows and its block numbers agree with ind.
        if (!e2Split && m < n - 1) e2[m + 1] = 0.0;
        k = m;
        tag++;
      }
      p = w[l];
      if (m == l) break;
      // At most 50 sweeps are spent on one eigenvalue.
      if (++j == 51) return -(l + 1);

      double g = (w[l + 1] - p) / (2.0 * rv1[l]);
      // This is sqrt(g * g + 1); for large g the factored form keeps the square from overflowing
      // the result.
      double r = std::fabs(g) > 1.0 ? std::fabs(g) * std::sqrt(1.0 / (g * g) + 1.0) : std::sqrt(g * g + 1.0);
      // The shift is the eigenvalue of the leading 2 by 2 block nearer w[l]; giving r the sign of
      // g avoids cancellation. For w[l] = 2, w[l + 1] = 4 and rv1[l] = 1, g is 1, r is 1.414 and
      // the shift is 2 - 0.414 = 1.586.
      g = w[m] - p + rv1[l] / (g < 0.0 ? g - r : g + r);
      double s = 1.0, c = 1.0;
      p = 0.0;
      for (int32_t i = m - 1; i >= l; i--) {
        double f = s * rv1[i], b = c * rv1[i], t;
        // Dividing by the larger of f and g keeps t within 1, so t * t cannot overflow.
        if (std::fabs(f) >= std::fabs(g)) {
          t = std::fabs(f) <= kTiny ? 0.0 : g / f;
          r = std::sqrt(t * t + 1.0);
          rv1[i + 1] = f * r;
          s = 1.0 / r;
          c = t * s;
        } else {
          t = std::fabs(g) <= kTiny ? 0.0 : f / g;
          r = std::sqrt(t * t + 1.0);
          rv1[i + 1] = g * r;
          c = 1.0 / r;
          s = t * c;
        }
        g = w[i + 1] - p;
        r = (w[i] - g) * s + (c + c) * b;
        p = s * r;
        w[i + 1] = g + p;
        g = c * r - b;
      }
      // The sweep changed neither w[l] nor rv1[l], so further sweeps would repeat it. The value is
      // taken if the coupling left is negligible; otherwise the solver reports failure at once.
      bool stalled = std::fabs(p) <= kTiny && std::fabs(rv1[l] - g) <= kTiny;
      w[l] -= p;
      rv1[l] = g;
      rv1[m] = 0.0;
      if (stalled) {
        if (std::fabs(rv1[l]) <= kUnderflow ||
            (std::fabs(w[l]) <= kEps && std::fabs(rv1[l]) <= kRootEps * std::fabs(w[l]))) {
          p = w[l];
          break;
        }
        return -(l + 1);
      }
    }
    // Places 0 .. l hold finished values and those above l are still the working diagonal, so the
    // insertion must not reach past l. The block number moves with its value.
    int32_t i = l;
    while (i > 0 && w[i - 1] < p) {
      w[i] = w[i - 1];
      ind[i] = ind[i - 1];
      i--;
    }
    w[i] = p;
    ind[i] = tag;
    e2[0] = 2.0;
  }
  return 0;
}

// Finds the m largest eigenvalues for m > 0, in descending order, or the -m smallest for m < 0, in
// ascending order, and returns the number stored. A cluster at the cut is taken whole, so that
// number can exceed the size of m: w and ind need room for n values, and rv for 2n.
int32_t zbisect(int32_t n, int32_t m, double* dee, double* w, int32_t* ind, double* rv, double eps1) {
  if (n < 1 || m == 0) return 0;
  const double* d = dee;
  const double* e = dee + n;
  double* e2 = dee + 2 * n;
  int32_t am = m < 0 ? -m : m;
  if (am > n) am = n;
  // Positions count from 1 in ascending order. For n = 5, m = 2 selects 4 .. 5 and m = -2 selects
  // 1 .. 2, so at most one of the two cut searches below runs.
  int32_t m11 = m > 0 ? n - am + 1 : 1;
  int32_t m22 = m11 + am - 1;

  e2[0] = 0.0;
  for (int32_t i = 1; i < n; i++)
    if (kEps * (std::fabs(d[i - 1]) + std::fabs(d[i])) >= std::fabs(e[i])) e2[i] = 0.0;

  double xu, x0;
  Gerschgorin(d, e, n, 0, n - 1, &xu, &x0);
  // Widened by a rounding allowance, so that an eigenvalue on the bound itself is not lost.
  double margin = n * kEps * std::fmax(std::fabs(xu), std::fabs(x0));
  double t1 = xu - margin, t2 = x0 + margin;

  // Looks for a t1 with exactly m11 - 1 eigenvalues below it. A midpoint that no longer falls
  // strictly between lo and hi means no such number was found, and m11 is then counted anew.
  if (m11 > 1) {
    double lo = t1, hi = t2;
    for (int it = 0;; it++) {
      double x1 = (lo + hi) * 0.5;
      if (!(x1 > lo && x1 < hi) || it >= kBisectLimit) {
        // Between equal eigenvalues: take in the whole cluster.
        t1 = x1 - margin;
        m11 = SturmCount(d, e, e2, 0, n - 1, t1, 0) + 1;
        break;
      }
      int32_t s = SturmCount(d, e, e2, 0, n - 1, x1, 0);
      if (s < m11 - 1) lo = x1;
      else if (s > m11 - 1) hi = x1;
      else {
        t1 = x1;
        break;
      }
    }
  }
  if (m22 < n) {
    double lo = t1, hi = t2;
    for (int it = 0;; it++) {
      double x1 = (lo + hi) * 0.5;
      if (!(x1 > lo && x1 < hi) || it >= kBisectLimit) {
        t2 = x1 + margin;
        m22 = SturmCount(d, e, e2, 0, n - 1, t2, 0);
        break;
      }
      int32_t s = SturmCount(d, e, e2, 0, n - 1, x1, 0);
      if (s < m22) lo = x1;
      else if (s > m22) hi = x1;
      else {
        t2 = x1;
        break;
      }
    }
  }
  int32_t target = m22 - m11 + 1;
  if (target <= 0) return 0;

  double* rv4 = rv;
  double* rv5 = rv + n;
  int32_t r = 0, tag = 0;
  for (int32_t p = 0; p < n && r < target; ) {
    int32_t q = SubmatrixEnd(e2, n, p);
    // Blocks without a wanted eigenvalue are numbered too, since ztinvit counts every block.
    tag++;
    int32_t m1 = 0, m2 = -1;
    if (p == q) {
      if (t1 <= d[p] && d[p] <= t2) {
        m1 = m2 = p + 1;
        rv5[p] = d[p];
      }
    } else {
      double H, I;
      Gerschgorin(d, e, n, p, q, &H, &I);
      double J = kEps * std::fmax(std::fabs(H), std::fabs(I));
      double K = (q - p + 1) * J;
      double lb = std::fmax(t1, H - K), ub = std::fmin(t2, I + K);
      // Counts start from p, so m1 .. m2 are positions in the whole matrix and blocks use separate
      // slots of rv4 and rv5. A block at p = 3 with two eigenvalues in range and none below lb
      // gives 4 .. 5.
      m1 = SturmCount(d, e, e2, p, q, lb, p) + 1;
      m2 = SturmCount(d, e, e2, p, q, ub, p);
      if (m2 >= m1) {
        for (int32_t i = m1; i <= m2; i++) {
          rv4[i - 1] = lb;
          rv5[i - 1] = ub;
        }
        double tol = eps1 > 0.0 ? eps1 : J;
        double hi = ub;
        // Working from the highest down, hi carries over as an upper bound for the next lower
        // eigenvalue, and counts made for one narrow the brackets of the others.
        for (int32_t k = m2; k >= m1; k--) {
          double lo = lb;
          for (int32_t i = k; i >= m1; i--)
            if (rv4[i - 1] > lb) {
              lo = rv4[i - 1];
              break;
            }
          if (rv5[k - 1] < hi) hi = rv5[k - 1];
          double x1 = (lo + hi) * 0.5;
          for (int it = 0; hi - lo > 2.220446049250314e-16 * (std::fabs(hi) + std::fabs(lo)) + tol &&
                           it < kBisectLimit;
               it++) {
            int32_t s = SturmCount(d, e, e2, p, q, x1, p);
            if (s < k) {
              lo = x1;
              if (s < m1) rv4[m1 - 1] = x1;
              else {
                // With s eigenvalues below x1, x1 is a lower bound for number s + 1 and an upper
                // bound for number s. For s = 2 these are rv4[2] and rv5[1].
                rv4[s] = x1;
                if (x1 < rv5[s - 1]) rv5[s - 1] = x1;
              }
            } else {
              hi = x1;
            }
            x1 = (lo + hi) * 0.5;
          }
          // A final bracket around zero gives exactly 0.0 rather than a remnant of arbitrary sign.
          rv5[k - 1] = (lo < 0.0 && 0.0 < hi) ? 0.0 : x1;
        }
      }
    }
    // Merge the new values into w, keeping it ascending.
    for (int32_t kk = m1; kk <= m2 && r < n; kk++) {
      double v = rv5[kk - 1];
      int32_t at = r;
      for (int32_t i = 0; i < r; i++)
        if (v < w[i]) {
          at = i;
          break;
        }
      for (int32_t i = r; i > at; i--) {
        w[i] = w[i - 1];
        ind[i] = ind[i - 1];
      }
      w[at] = v;
      ind[at] = tag;
      r++;
    }
    p = q + 1;
  }
  // The number stored, which rounding at the bounds can make smaller than the
  // index interval: callers must see the shortfall.
  if (m > 0) {
    // The values were merged ascending; w and ind are reversed together, and e2[0] records the new
    // order.
    for (int32_t i = 0, j = r - 1; i < j; i++, j--) {
      double t = w[i];
      w[i] = w[j];
      w[j] = t;
      int32_t ti = ind[i];
      ind[i] = ind[j];
      ind[j] = ti;
    }
    e2[0] = 2.0;
  }
  return r;
}

// Writes the vector for w[r] to z[r * n .. r * n + n - 1], with zeros outside its block. It
// expects w, ind and e2 as the eigenvalue solver left them and 5n doubles of scratch. The result
// is the weakest grade met, from 0 down to -30.
int32_t ztinvit(int32_t n, int32_t m, double* dee, const double* w, int32_t* ind, double* z,
                double* scratch) {
  if (m <= 0 || n < 1) return 0;
  const double* d = dee;
  const double* e = dee + n;
  const double* e2 = dee + 2 * n;
  for (int64_t i = 0; i < (int64_t)m * n; i++) z[i] = 0.0;
  const double order = 1.0 - e2[0];
  if (n == 1) ind[0] = 1;
  double* rv1 = scratch;
  double* rv2 = scratch + n;
  double* rv3 = scratch + 2 * n;
  double* rv4 = scratch + 3 * n;
  double* rv6 = scratch + 4 * n;
  int32_t code = 0;

  int32_t tag = 0;
  for (int32_t p = 0; p < n;) {
    int32_t q = SubmatrixEnd(e2, n, p);
    tag++;
    bool started = false;
    double x0 = 0.0, eps2 = 0.0, eps3 = 0.0, eps4 = 0.0, uk = 0.0;
    int32_t s = p, group = 0;
    const int32_t len = q - p + 1;
    for (int32_t r = 0; r < m; r++) {
      if (ind[r] != tag) continue;
      double* zr = z + (int64_t)r * n;
      double x1 = w[r];
      if (p == q) {
        zr[p] = 1.0;
        x0 = x1;
        continue;
      }
      if (!started) {
        started = true;
        double norm = std::fabs(d[p]);
        for (int32_t i = p + 1; i <= q; i++) norm += std::fabs(d[i]) + std::fabs(e[i]);
        // Eigenvalues closer than eps2 form a group whose vectors are made orthogonal; eps3
        // separates equal shifts, and eps4 is the size iterates restart from. For norm = 8 and len
        // = 4, eps3 is 8.9e-16, eps4 3.6e-15 and uk 1.8e-15.
        eps2 = 1.0e-3 * norm;
        eps3 = kEps * norm;
        eps4 = len * eps3;
        uk = eps4 / std::sqrt((double)len);
        s = p;
        group = 0;
      } else if (std::fabs(x1 - x0) >= eps2) {
        group = 0;
      } else {
        group++;
        // Equal shifts would give the same vector again. As x0 keeps the moved shift, three equal
        // values use x, x + eps3 and x + 2 eps3, or the same steps downwards in descending order.
        if (order * (x1 - x0) <= 0.0) x1 = x0 + order * eps3;
      }

      // Triangular decomposition of T - x1 I with interchanges.
      for (int32_t i = p; i <= q; i++) rv6[i] = uk;
      double u = d[p] - x1, v = e[p + 1];
      for (int32_t i = p + 1; i <= q; i++) {
        double next = i == q ? 0.0 : e[i + 1];
        if (std::fabs(e[i]) >= std::fabs(u)) {
          double xu = u / e[i];
          rv4[i] = xu;
          // Storing e[i] as the pivot also records the interchange. Without one the pivot is
          // strictly larger in size than e[i], so the equality test in the forward elimination can
          // tell the two cases apart.
          rv1[i - 1] = e[i];
          rv2[i - 1] = d[i] - x1;
          rv3[i - 1] = next;
          u = v - xu * rv2[i - 1];
          v = -xu * rv3[i - 1];
        } else {
          double xu = e[i] / u;
          rv4[i] = xu;
          rv1[i - 1] = u;
          rv2[i - 1] = v;
          rv3[i - 1] = 0.0;
          u = d[i] - x1 - xu * v;
          if (i < q) v = next;
        }
      }
      // The last pivot is a divisor in the back substitution and must not be zero.
      if (u == 0.0) u = eps3;
      rv1[q] = u;
      rv2[q] = rv3[q] = 0.0;

      for (int32_t its = 1;; its++) {
        double bu = 0.0, bv = 0.0;
        for (int32_t i = q; i >= p; i--) {
          rv6[i] = (rv6[i] - bu * rv2[i] - bv * rv3[i]) / rv1[i];
          bv = bu;
          bu = rv6[i];
        }
        if (group > 0) {
          int32_t j = r, left = group;
          while (left > 0 && --j >= 0) {
            // Values of different blocks can lie mixed in w, so only earlier vectors with this tag
            // count towards the group.
            if (ind[j] != tag) continue;
            const double* zj = z + (int64_t)j * n;
            double xu = hzinner(rv6 + p, zj + p, len);
            hzvaxpy(rv6 + p, rv6 + p, zj + p, len, -xu);
            left--;
          }
        }
        double norm1 = 0.0;
        for (int32_t i = p; i <= q; i++) norm1 += std::fabs(rv6[i]);

        bool accept = false;
        // Growth to 1 is accepted on any pass, weaker growth only later and with a grade. A norm
        // of 0.05 is refused on passes 1 and 2 and taken on pass 3 with -10; 1.0e-5 waits until
        // pass 10 and gives -30.
        if (norm1 >= 1.0) accept = true;
        else if (its <= 2) accept = false;
        else if (norm1 >= 0.01) {
          accept = true;
          if (code > -10) code = -10;
        } else if (its < 10) accept = false;
        else if (norm1 >= 1.0e-4) {
          accept = true;
          if (code > -20) code = -20;
        } else if (norm1 > 0.0) {
          accept = true;
          code = -30;
        }
        if (!accept && its >= kInvitLimit) {
          // A norm that is not a number meets no test: stop with the weakest grade.
          accept = true;
          code = -30;
        }
        if (accept) break;

        if (norm1 == 0.0) {
          // An iterate that vanished restarts from a single element, at a different row each time.
          rv6[s] = eps4;
          s = s == q ? p : s + 1;
        } else {
          double f = eps4 / norm1;
          for (int32_t i = p; i <= q; i++) rv6[i] *= f;
        }
        // Repeats the elimination and its interchanges on the new right-hand side. The first pass
        // has no such step: its constant vector goes straight to back substitution.
        for (int32_t i = p + 1; i <= q; i++) {
          double uu = rv6[i];
          if (rv1[i - 1] == e[i]) {
            uu = rv6[i - 1];
            rv6[i - 1] = rv6[i];
          }
          rv6[i] = uu - rv4[i] * rv6[i - 1];
        }
      }

      double mx = 0.0;
      for (int32_t i = p; i <= q; i++)
        if (std::fabs(rv6[i]) > mx) mx = std::fabs(rv6[i]);
      // Elements this large could overflow the sum of squares, so they are first scaled to at most
      // 1.
      if (mx > 1.3407807929943e+154 / std::sqrt((double)len))
        for (int32_t i = p; i <= q; i++) rv6[i] /= mx;
      double scale = 1.0 / std::sqrt(hzinner(rv6 + p, rv6 + p, len));
      for (int32_t i = p; i <= q; i++) zr[i] = rv6[i] * scale;
      x0 = x1;
    }
    p = q + 1;
  }
  return code;
}

}  // extern "C"
