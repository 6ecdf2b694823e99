// Weighted sum of normal distributions on the log scale, with a bracketing
// cubic-Hermite quantile search.
#include "qor/distributions/weighted_normal_sum.h"

#include <cmath>

#include "qor/distributions/normal.h"
#include "qor/distributions/elementary_functions.h"
#include "qor/status.h"

namespace {

// Finite rather than minus infinity, so differences such as logDensity - logUpper stay numbers.
// Added to an ordinary log term in LogSum it changes nothing, because the exponential underflows
// to 0.
const double kLogZero = -9007199254740992.0;  // stands in for ln 0
const double kDblMax = 1.7976931348623157e308;
const double kSdFloor = 1.053671212772351e-8;
const double kLn2 = 0.6931471805599453;
const int kMaxProposals = 40;
const int kMaxNewton = 30;

// Computes ln(e^a + e^b) by factoring out the larger term, so the exponent is never positive and
// cannot overflow. With a = b = ln 0.25 the result is ln 0.25 + ln 2 = ln 0.5.
double LogSum(double a, double b) {
  if (b < a) return a + zln1px(std::exp(b - a));
  if (b > a) return b + zln1px(std::exp(a - b));
  return a + kLn2;
}

// Normalizes the caller's arrays in place. An error code also locates the bad input: n + j for a
// negative weight, 2n + j for a negative deviation, 10n when no weight is positive. With n = 3, a
// negative weights[1] gives 4 and a negative sds[2] gives 8.
int32_t Prepare(NormalComponentsRecord* r) {
  const int64_t n = r->n;
  double* w = r->weights;
  double largest = 0.0;
  for (int64_t j = 0; j < n; j++) {
    if (w[j] < 0.0) return (int32_t)(n + j);
    if (w[j] > largest) largest = w[j];
  }
  if (!(largest > 0.0)) return (int32_t)(10 * n);
  // Weights this large could overflow when summed. Dividing by the largest keeps their ratios and
  // bounds the sum by n.
  if (largest >= kDblMax / (double)n) {
    for (int64_t j = 0; j < n; j++) w[j] /= largest;
  }
  double sum = 0.0;
  for (int64_t j = 0; j < n; j++) {
    if (r->sds[j] < 0.0) return (int32_t)(2 * n + j);
    sum += w[j];
  }
  if (!(sum > 0.0)) return (int32_t)(10 * n);
  for (int64_t j = 0; j < n; j++) w[j] /= sum;
  // The quantile search walks the means in ascending order, while Evaluate accepts any order. Each
  // mean moves together with its weight and deviation.
  if (r->request == ZMX_QUANTILE_P || r->request == ZMX_QUANTILE_Q) {
    // Shell sort by mean, gaps n/2, n/4, ..., 1.
    for (int64_t gap = n / 2; gap > 0; gap /= 2) {
      for (int64_t i = gap; i < n; i++) {
        const double m = r->means[i], wi = w[i], si = r->sds[i];
        int64_t j = i;
        for (; j >= gap && r->means[j - gap] > m; j -= gap) {
          r->means[j] = r->means[j - gap];
          w[j] = w[j - gap];
          r->sds[j] = r->sds[j - gap];
        }
        r->means[j] = m;
        w[j] = wi;
        r->sds[j] = si;
      }
    }
  }
  // zmxnorm skips this routine once the flag is set, so later calls reuse the normalized arrays.
  r->state |= ZMX_PREPARED;
  return 0;
}

// The three log outputs at x.
int32_t Evaluate(NormalComponentsRecord* r, double x) {
  r->logLower = r->logUpper = r->logDensity = kLogZero;
  for (int64_t j = 0; j < r->n; j++) {
    const double w = r->weights[j];
    if (!(w > 0.0)) continue;
    // The floor turns a zero deviation into a very narrow normal and keeps the division and log(s)
    // finite.
    const double s = std::fmax(r->sds[j], kSdFloor);
    double lo, up, dens;
    if (zlognrm(&lo, &up, &dens, (x - r->means[j]) / s) != 0) {
      // Overwrites the partial sums, so a failed call leaves no plausible-looking output.
      r->logLower = r->logUpper = r->logDensity = qorMissing();
      return 1;
    }
    const double lw = std::log(w);
    // Rounding can lift a sum of probabilities just above 1, hence the cap at ln 1 = 0. The
    // density has no cap because it may exceed 1; its -log(s) converts from the standardized scale
    // back to x.
    r->logLower = std::fmin(LogSum(r->logLower, lo + lw), 0.0);
    r->logUpper = std::fmin(LogSum(r->logUpper, up + lw), 0.0);
    r->logDensity = LogSum(r->logDensity, dens + lw - std::log(s));
  }
  return 0;
}

// One point of the search: its working value (ln F, or ln(1 - F) in mode 3) and
// slope on that scale.
struct SearchPoint {
  double x, value, slope, logDensity;
};

int32_t EvaluatePoint(NormalComponentsRecord* r, double x, SearchPoint* pt) {
  if (Evaluate(r, x) != 0) return 1;
  pt->x = x;
  pt->logDensity = r->logDensity;
  // The derivative of ln F is f / F and that of ln(1 - F) is -f / (1 - F), both formed as
  // exponentials of log differences. r->mode must be set before the call, since it selects the
  // scale.
  if (r->mode == ZMX_FROM_ABOVE) {
    pt->value = r->logUpper;
    pt->slope = -std::exp(r->logDensity - r->logUpper);
  } else {
    pt->value = r->logLower;
    pt->slope = std::exp(r->logDensity - r->logLower);
  }
  return 0;
}

// Cubic Hermite interpolant of the working function on [l, h] and its derivative.
struct Hermite {
  // t is the interval width, and dl and dh are slopes per unit of x, so Value multiplies them by
  // t. H equals fl at l and fh at l + t.
  double l, t, fl, fh, dl, dh;
  double Value(double x) const {
    const double s = (x - l) / t, s2 = s * s, s3 = s2 * s;
    return (2 * s3 - 3 * s2 + 1) * fl + (s3 - 2 * s2 + s) * t * dl + (-2 * s3 + 3 * s2) * fh +
           (s3 - s2) * t * dh;
  }
  double Slope(double x) const {
    const double s = (x - l) / t, s2 = s * s;
    return (6 * s2 - 6 * s) * fl / t + (3 * s2 - 4 * s + 1) * dl + (-6 * s2 + 6 * s) * fh / t +
           (3 * s2 - 2 * s) * dh;
  }
};

// Newton's method on H(x) = T from one end, restarting once from the other.
int32_t SolveHermite(const Hermite& H, double lo, double hi, double T, double start, double* out) {
  double x = start;
  bool restarted = false;
  for (int k = 0; k < kMaxNewton; k++) {
    const double step = (H.Value(x) - T) / H.Slope(x);
    const double next = x - step;
    // Written as a negation so that a NaN from a zero slope also counts as leaving the interval.
    // The restart uses up one of the allowed iterations.
    if (!(next >= lo && next <= hi)) {
      if (restarted) return 1;
      restarted = true;
      x = start == lo ? hi : lo;
      continue;
    }
    x = next;
    if (std::fabs(step) < 1e-7 * std::fmax(std::fabs(x), 0.001)) break;
  }
  *out = x;
  // Running out of iterations also ends here: the latest x is returned and ComputeTheQuantile
  // judges it by evaluating the true function.
  return 0;
}

int32_t SolveApproxF(NormalComponentsRecord* r, const SearchPoint& l, const SearchPoint& h,
                     double T, double* out) {
  double x;
  switch (r->mode) {
    case ZMX_FROM_BELOW:
      // exp(value - logDensity) is F / f, the reciprocal of the slope, so this is a Newton step on
      // ln F. With slope 2 and a target 1 above the current value, x moves by 0.5. The clamp keeps
      // it at or below the lowest mean.
      x = l.x + (T - l.value) * std::exp(l.value - l.logDensity);
      if (x > h.x) x = h.x;
      break;
    case ZMX_FROM_ABOVE:
      x = h.x - (T - h.value) * std::exp(h.value - h.logDensity);
      if (x < l.x) x = l.x;
      break;
    case ZMX_BRACKETED: {
      if (!(h.x > l.x)) {
        // The bracket has closed on a point that met the target: propose it again.
        x = l.x;
        break;
      }
      Hermite H{l.x, h.x - l.x, l.value, h.value, l.slope, h.slope};
      // u * u - 4 * l.slope * h.slope equals B * B - 4 * A * C with C = l.slope, so disc is the
      // discriminant of the quadratic below. If it is not positive, the cubic has no pair of
      // turning points and the lower end serves as the start.
      const double u = 6.0 * ((l.value - h.value) / H.t + (l.slope + h.slope) / 3.0);
      const double disc = u * u - 4.0 * l.slope * h.slope;
      double start = l.x;
      // Zeros of H' in s = (x - l) / t: A s^2 + B s + C.
      const double D = (l.value - h.value) / H.t;
      const double A = 6 * D + 3 * (l.slope + h.slope);
      const double B = -6 * D - 4 * l.slope - 2 * h.slope;
      if (disc > 0.0 && A != 0.0) {
        const double root = std::sqrt(disc);
        const double s1 = (-B - root) / (2 * A), s2 = (-B + root) / (2 * A);
        const double zsmall = l.x + H.t * std::fmin(s1, s2);
        // The cubic may reach T on more than one branch. Comparing T with the height at the
        // smaller turning point picks the end from which Newton starts.
        start = T < H.Value(zsmall) ? l.x : h.x;
      }
      if (SolveHermite(H, l.x, h.x, T, start, &x) != 0) return 1;
      x = std::fmin(std::fmax(x, l.x), h.x);
      break;
    }
    default:
      return 1000;
  }
  *out = x;
  return 0;
}

int32_t ComputeTheQuantile(NormalComponentsRecord* r) {
  double L, U;
  // Each log is taken from the tail the caller supplied, so tiny values survive. For q = 1e-20, ln
  // q is about -46.05, whereas forming p = 1 - q first would round to 1.
  if (r->request == ZMX_QUANTILE_P) {
    L = std::log(r->p);
    U = zln1px(-r->p);
  } else {
    L = zln1px(-r->q);
    U = std::log(r->q);
  }
  const int64_t n = r->n;
  const double* mu = r->means;
  const double* sd = r->sds;
  SearchPoint lo{}, hi{}, pt{};
  r->mode = ZMX_FROM_BELOW;
  int64_t i = 0;
  // Finds the first mean where F exceeds the target. Index 0 puts the quantile below every mean, n
  // at or above the last, and anything else between two neighbours. With means 0 and 10, unit
  // deviations, equal weights and p = 0.6, F is about 0.25 and 0.75, so i = 1.
  for (; i < n; i++) {
    if (Evaluate(r, mu[i]) != 0) return 1;
    if (r->logLower > L) break;
  }
  if (i > 0 && i < n) {
    r->mode = ZMX_BRACKETED;
    r->target = L;
    if (EvaluatePoint(r, mu[i - 1], &lo) != 0 || EvaluatePoint(r, mu[i], &hi) != 0) return 1;
    // Far-apart means: close the bracket to within five standard deviations.
    const double g1 = mu[i - 1] + 5.0 * sd[i - 1];
    // Whichever end is replaced, lo stays at or below the target and hi above it. In the example
    // above, F(5) is about 0.5, so the bracket shrinks from [0, 10] to [5, 10].
    if (mu[i] > g1) {
      if (EvaluatePoint(r, g1, &pt) != 0) return 1;
      if (pt.value > L) hi = pt; else lo = pt;
    }
    const double g2 = mu[i] - 5.0 * sd[i];
    if (lo.x < g2 && g2 < hi.x) {
      if (EvaluatePoint(r, g2, &pt) != 0) return 1;
      if (pt.value > L) hi = pt; else lo = pt;
    }
  } else if (i == 0) {
    r->target = L;
    // Starts from the quantile the lowest component would have alone; the lowest mean becomes the
    // upper clamp.
    const double x0 = r->request == ZMX_QUANTILE_P ? mu[0] + sd[0] * zprobit(r->p)
                                                   : mu[0] - sd[0] * zprobit(r->q);
    if (EvaluatePoint(r, x0, &lo) != 0 || EvaluatePoint(r, mu[0], &hi) != 0) return 1;
  } else {
    // Above the last mean ln F flattens towards 0, so the search switches to ln(1 - F), which
    // still changes clearly there.
    r->mode = ZMX_FROM_ABOVE;
    r->target = U;
    const double x0 = r->request == ZMX_QUANTILE_P ? mu[n - 1] + sd[n - 1] * zprobit(r->p)
                                                   : mu[n - 1] - sd[n - 1] * zprobit(r->q);
    if (EvaluatePoint(r, mu[n - 1], &lo) != 0 || EvaluatePoint(r, x0, &hi) != 0) return 1;
  }
  const double T = r->target;
  // Guarantees that the first proposal fails the movement test, so at least two are evaluated
  // before success.
  double previous = kDblMax;
  double x = lo.x;
  for (int k = 0; k < kMaxProposals; k++) {
    const int32_t rc = SolveApproxF(r, lo, hi, T, &x);
    if (rc != 0) return rc;
    if (EvaluatePoint(r, x, &pt) != 0) return 1;
    if (std::fabs(pt.value - T) < 1e-5 && std::fabs(x - previous) < 1e-5) {
      r->x = x;
      return 0;
    }
    previous = x;
    // A bracketed search replaces the end on the same side of the target. The one-sided searches
    // move only their tangent point and keep the mean as a fixed clamp.
    if (r->mode == ZMX_BRACKETED) {
      if (pt.value < T) lo = pt; else hi = pt;
    } else if (r->mode == ZMX_FROM_BELOW) {
      lo = pt;
    } else {
      hi = pt;
    }
  }
  // The last proposal is still stored when the iterations run out, but the return value is 1.
  r->x = x;
  return 1;
}

}  // namespace

int32_t zmxnorm(NormalComponentsRecord* r) {
  // Must come before Prepare, whose code for no positive weight, 10 * n, would be 0 here and read
  // as success.
  if (r->n == 0) {
    r->logLower = r->logUpper = r->logDensity = kLogZero;
    return r->request == ZMX_EVALUATE ? 0 : 1;
  }
  if (!(r->state & ZMX_PREPARED)) {
    const int32_t rc = Prepare(r);
    if (rc != 0) return rc;
  }
  switch (r->request) {
    case ZMX_EVALUATE: return Evaluate(r, r->x);
    case ZMX_QUANTILE_P:
    case ZMX_QUANTILE_Q: return ComputeTheQuantile(r);
    default: return 1000;
  }
}
