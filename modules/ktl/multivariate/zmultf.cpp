// Wilks' lambda, Pillai's trace, the Hotelling-Lawley trace and Roy's
// greatest root of one hypothesis, with their F approximations.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "multivariate/exact/ktl_exact.h"
#include "multivariate/ktl_multivariate.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/services.h"
#include "qor/status.h"

namespace {

// Tolerance of the tests below for values that are 0 or at their limit in all but rounding, such
// as a root next to 1.
const double kEps = 1.110223024625157e-13;
// Stands in for an infinite F, always together with probability 0.
const double kLarge = DBL_MAX;

bool miss(double x) { return qorIsMissing(x); }

// P(F(numdf, dendf) > F), missing when the distribution routine fails.
double upperF(double F, double numdf, double dendf) {
  double p = 0;
  if (zprbfNew(&p, F, numdf, dendf) != 0) return qorMissing();
  return p;
}

}  // namespace

// Letters select the F approximations and digits the exact probabilities, except that '2' is
// Pillai's trace with adjusted degrees of freedom. T is the error df plus q plus 1, as zmulcom
// forms it. The result is the upper tail probability, and F and both df are outputs that stay
// missing where a branch cannot give them.
double zmultf(char code, int32_t qi, int32_t pi, double stat, double T, double* F, double* numdf, double* dendf) {
  const double NA = qorMissing();
  const double q = qi, p = pi, s = std::min(q, p);
  *F = NA;
  *dendf = NA;
  *numdf = NA;
  // A missing statistic is let through on purpose: for the letter codes and '2' it leads to
  // probability 0, since zmulcom uses missing for an infinite value.
  if (s <= 0 || (!miss(stat) && stat < 0)) return NA;
  *numdf = q * p;
  double prob = NA;
  switch (code) {
    case 'W':
    case 'w': {
      const double A = q * q + p * p - 5;
      // For q = 2 and p = 3, A is 8 and t = sqrt((36 - 4) / 8) = 2; T = 20 then gives 1 - 3 + (20
      // - 4) * 2 = 30 denominator df. When A is not positive, as for q = p = 1, t is 1.
      const double t = A > 0 ? std::sqrt(((q * p) * (q * p) - 4) / A) : 1;
      *dendf = 1 - q * p / 2 + (T - (q + p + 3) / 2) * t;
      if (*dendf <= 0) return NA;
      if (miss(stat)) return 0;
      const double y = std::pow(stat, 1 / t);
      // A lambda of practically 0 would make 1 / y overflow, so the largest double and probability
      // 0 are returned.
      if (y <= kEps) {
        *F = kLarge;
        return 0;
      }
      *F = (1 / y - 1) * (*dendf / *numdf);
      return upperF(*F, *numdf, *dendf);
    }
    case 'P':
    case 'p':
    case '2': {
      double nd = *numdf, dd;
      // Code '2' scales both df by a factor g. For q = 2, p = 3, T = 20: v = 17, d0 = 32, w = 272
      // and g is about 1.118, so the df become about 6.71 and 35.76 instead of 6 and 32. With s =
      // 1, g is exactly 1 and the result equals that of 'P'.
      if (code == '2') {
        const double v = T - 1 - q;
        const double d0 = s * (v - p + s);
        *dendf = d0;
        if (d0 <= 0) return NA;
        const double w = (q - p + v) * v;
        if (w == 0) return NA;
        const double g = (d0 * (q + 2 + v) * (v - 1 + q) / w - 2) / (s * (q + v));
        if (g == 0) return NA;
        nd = q * p * g;
        dd = d0 * g;
        *numdf = nd;
      } else {
        dd = s * (T - 1 - q - p + s);
      }
      *dendf = dd;
      if (dd <= 0) return NA;
      if (miss(stat)) return 0;
      // The trace is at most s, and at that bound s - stat no longer works as a divisor.
      if (s - stat <= kEps && stat > kEps) {
        *F = kLarge;
        return 0;
      }
      if (s - stat > kEps) {
        *F = (dd / nd) * stat / (s - stat);
        return upperF(*F, nd, dd);
      }
      return NA;
    }
    case 'H':
    case 'h':
    case 'R':
    case 'r': {
      const bool roy = code == 'R' || code == 'r';
      // With s = 1 Roy's root equals the Hotelling-Lawley trace, so it takes the common path
      // below. Otherwise the numerator df is the larger of q and p, and F is an upper bound, which
      // makes the probability a lower bound.
      if (roy && s != 1) *numdf = std::max(q, p);
      // An infinite statistic: no F and no denominator df, probability 0.
      if (miss(stat)) return 0;
      if (roy && s != 1) {
        const double mx = std::max(q, p);
        *dendf = T - 1 - mx;
        if (*dendf <= 0) return NA;
        if (miss(stat)) return 0;
        *F = (*dendf / *numdf) * stat;
        return upperF(*F, *numdf, *dendf);
      }
      const double a = T - 1 - q - p;
      bool done = false;
      // At a = 3 the general formula divides by zero. Its limits there are d = 4 and c = 1, which
      // these lines use directly.
      if (std::fabs(a - 3) < 1e-8) {
        *dendf = 4;
        if (miss(stat)) return 0;
        *F = (4 / *numdf) * stat;
        done = true;
      } else if ((a - 3) * a != 0) {
        // For q = 2, p = 3, T = 20: a = 14, b = 240 / 154 - 1 = 0.558, d is about 18.33 and c
        // about 1.256.
        const double b = (q + a - 1) * (p + a - 1) / ((a - 3) * a) - 1;
        const double d = (q * p + 2) / b + 4;
        const double c = (d - 2) / (a - 1);
        if (std::fabs(b) > kEps && d > kEps && a - 1 > 0 && c > kEps) {
          *dendf = d;
          if (miss(stat)) return 0;
          *F = (d / *numdf) * (stat / c);
          done = true;
        }
      }
      // Reached when a is 0 or the values above fail their checks. The simpler df can still be
      // unusable: a = 0 with s = 2 gives 2 - 2 = 0 and a missing result.
      if (!done) {
        *dendf = 2 + s * (a - 1);
        if (*dendf <= 0) return NA;
        if (miss(stat)) return 0;
        *F = (*dendf / *numdf) * (stat / s);
      }
      prob = upperF(*F, *numdf, *dendf);
      return prob;
    }
    case '1': {
      if (miss(stat)) return NA;
      WilksRequest rq = {};
      rq.mode = 1;
      rq.lambda = stat;
      rq.p = pi;
      rq.q = qi;
      // T - 1 - q is the error df again. It is capped before the cast because converting a double
      // beyond the int range is undefined.
      rq.nu = (int32_t)std::trunc(std::min(2147483647.0, T - 1 - q));
      // Below the continuation's resolution the probability is 0; a failure
      // of any kind (bad parameters or a failed beta included) is missing.
      const int32_t status = zprbwlk(&rq);
      return status == 0 ? rq.result : status == 2 ? 0 : NA;
    }
    case '3': {
      if (miss(stat)) return NA;
      const double v = std::min(T - 1 - q, 2147483647.0);
      HotellingRequest rq = {};
      rq.mode = 1;
      // The routine takes the trace scaled by v / q, and gives the lower tail, hence the 1 -
      // result below.
      rq.x = stat * v / q;
      rq.p = pi;
      rq.q = q;
      rq.nu = v;
      const int32_t status = zprbhot(&rq);
      return status == 0 ? 1 - rq.result : status == 1 ? 0 : NA;
    }
    case '4': {
      if (miss(stat)) return NA;
      RoyRequest rq = {};
      rq.mode = 1;
      // Turns the ratio root / (1 - root) back into the root itself: 3 becomes 0.75.
      rq.theta = stat / (stat + 1);
      rq.s = (int32_t)s;
      // For q = 2, p = 3, T = 20 this gives m = 0 and, on the next line, n = 6.5.
      rq.m = (std::fabs(q - p) - 1) / 2;
      rq.n = (T - 2 - q - p) / 2;
      const int32_t status = zprbroy(&rq);
      return status == 0 ? 1 - rq.result : status == 1 ? 0 : NA;
    }
    default:
      *numdf = q * p;
      return NA;
  }
}

// Roots must come largest first, since Roy's statistic reads theta[0], and at least S of them must
// be present. The rank deficit r is taken off p before anything else, and the reduced value is
// used throughout.
bool zmulcom(const double* theta, int32_t p, int32_t q, int32_t r, int32_t* error, int32_t exact, double nu,
             MultStatResult* out) {
  const double NA = qorMissing();
  const int32_t pp = p - r;
  // More dimensions than error df allow no test: the error flag is set, a message is logged and
  // out is not written.
  if ((double)pp > nu) {
    xpmlog(193, 16);
    *error = 1;
    return false;
  }
  *error = 0;
  const int32_t S = std::min(q, pp);
  out->S = S;
  out->M = (std::fabs((double)(q - pp)) - 1) * 0.5;
  out->N = 0.5 * ((nu + 1 + q) - 2 - q - pp);
  const double T = nu + q + 1;
  double stats[4];
  double lambda = 1;
  for (int32_t i = 0; i < S; i++) {
    // One root at 1 makes the whole product 0, whatever the others are.
    if (1 - theta[i] <= kEps) {
      lambda = 0;
      break;
    }
    lambda *= 1 - theta[i];
  }
  double V = 0, U = 0;
  for (int32_t i = 0; i < S; i++) V += theta[i];
  for (int32_t i = 0; i < S; i++) {
    if (1 - theta[i] <= kEps) {
      // The sum would be infinite; missing marks that, and zmultf answers it with probability 0 in
      // the approximation.
      U = NA;
      break;
    }
    U += theta[i] / (1 - theta[i]);
  }
  const double roy = S > 0 && 1 - theta[0] > kEps ? theta[0] / (1 - theta[0]) : NA;
  stats[0] = lambda;
  stats[1] = V;
  stats[2] = U;
  stats[3] = roy;
  const char approx[4] = {'W', 'P', 'H', 'R'};
  const char exactCode[4] = {'1', '2', '3', '4'};
  bool exactMissing = false;
  for (int k = 0; k < 4; k++) {
    MultStatRow& a = out->approx[k];
    // Without any root lambda would still hold its starting value 1, so all four statistics are
    // shown as missing.
    a.value = S > 0 ? stats[k] : NA;
    a.probF = zmultf(approx[k], q, pp, stats[k], T, &a.F, &a.numDf, &a.denDf);
    MultStatExact& e = out->exact[k];
    e.F = e.numDf = e.denDf = e.p = NA;
    if (exact) {
      // With one root every statistic is an exact F test.
      if (S == 1 && k != 1) {
        e.p = a.probF;
        e.F = a.F;
        e.numDf = a.numDf;
        e.denDf = a.denDf;
      } else {
        // Codes '1', '3' and '4' return a probability and numerator df but no F; '2' fills in the
        // whole F test.
        e.p = zmultf(exactCode[k], q, pp, stats[k], T, &e.F, &e.numDf, &e.denDf);
      }
      // A missing exact probability of any of the four is noted.
      if (qorIsMissing(e.p)) exactMissing = true;
    }
  }
  if (exact && exactMissing) xpmlog(193, 20);
  return true;
}
