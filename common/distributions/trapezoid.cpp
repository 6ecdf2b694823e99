// Trapezoidal integration in a transformed variable, scalar and vector forms.
#include "qor/distributions/trapezoid.h"

#include <cmath>

namespace {

// Integrates over the real line, a half line or a finite interval with the trapezoidal rule in a
// transformed variable. The first pass walks outwards from a centre on both sides until the terms
// are negligible, which fixes how many points a side needs; later passes add midpoints at half the
// step until two estimates agree. zhrdys does this for one value, zhrdyv for n components sharing
// the same points. The record carries step, offset, counts and sums between these stages, so the
// first pass must run before a midpoint pass. In scaled mode the integrand may raise a common
// exponent, and the running sums are then brought to it.
const double kBig = 1.3407807929943e154;     // sqrt of the largest double
const double kDblMax = 1.7976931348623157e308;
const double kTiny = 1.491668147e-154;       // floor of the vector form's centre value
const double kExpMin = -708.3964185;
const double kExpMax = 709.782712893384;
const double kEndTolerance = 1.053671212772351e-8;
const int32_t kStartCount = 10000;
const int32_t kMinTermLimit = 32767;

// Transformations 2 and 3 walk W = c e^t; the centre field then holds c.
void ConvertCentre(TrapezoidRecord* r) {
  if (r->transformation == TRAPEZOID_HALF_LINE) {
    // On the half line x = lower + W, so lower 2 and centre 5 give c = 3. The centre field is
    // overwritten, so a record used for a second integration needs its centre set again.
    double c = r->centre - r->lower;
    r->centre = c <= 0.0 ? r->initialStep : c;
  } else if (r->transformation == TRAPEZOID_INTERVAL) {
    r->width = r->upper - r->lower;
    double c = (r->centre - r->lower) / (r->upper - r->centre);
    // A centre outside the interval makes c negative, and one almost on the upper end makes the
    // quotient blow up; both fall back to W = 1, the midpoint of the interval.
    if (std::fabs(r->upper) * kEndTolerance > std::fabs(r->centre - r->upper) || c < 0.0) c = 1.0;
    r->centre = c;
  }
}

// Maps a walk position (t for the real line, W otherwise) to x and its weight;
// false when the point falls on an end of the range (or the code is unknown).
bool MapPoint(const TrapezoidRecord* r, double pos, double* x, double* weight) {
  switch (r->transformation) {
    case TRAPEZOID_REAL_LINE:
      *x = r->centre + pos;
      *weight = 1.0;
      return true;
    case TRAPEZOID_HALF_LINE:
      *x = r->lower + pos;
      *weight = pos;
      // Once W is too small to change lower in rounding, the point counts as the end and the
      // integrand is not called there.
      return *x != r->lower;
    case TRAPEZOID_INTERVAL: {
      // The weight is dx/dt without the factor upper - lower, which the passes multiply in later
      // as width. For the interval 0 to 1, W = 3 gives x = 0.75 and weight 3/16.
      const double d = 1.0 + pos;
      *x = (r->lower + r->upper * pos) / d;
      *weight = pos / (d * d);
      return *x != r->lower && *x != r->upper;
    }
    default:
      *x = pos;
      *weight = 0.0;
      // The scalar form takes an unknown code for an end point; its centre value is then 0 and the
      // first pass fails. The vector form tells the two apart by the code.
      return false;
  }
}

double Advance(const TrapezoidRecord* r, double pos, double delta, double mult) {
  // Equal steps in t are equal factors in W, so the walk needs one exp per side instead of one per
  // point.
  return r->transformation == TRAPEZOID_REAL_LINE ? pos + delta : pos * mult;
}

// What the scalar form remembers of a side: the last two term magnitudes.
struct SideTerms {
  // Starting both magnitudes at kBig keeps the stop test from passing before a side has three
  // terms.
  double t1 = kBig;
  double t2 = kBig;
  // Tells real magnitudes from the kBig placeholders, which a rescale must leave alone.
  int32_t seen = 0;
};

// Brings the scalar sums to the exponent the integrand has raised.
int32_t RescaleScalar(TrapezoidRecord* r, SideTerms* terms) {
  if (!r->scaledMode || r->requestedExponent <= r->currentExponent) return 0;
  // The sums are held divided by base^currentExponent, and the exponent only goes up. In base 10,
  // a rise from 0 to 3 gives the factor 0.001, so a sum of 500 becomes 0.5.
  const double ex =
      -((double)r->requestedExponent - (double)r->currentExponent) * r->logBase;
  if (ex > kExpMax) return 1;
  const double f = ex < kExpMin ? 0.0 : std::exp(ex);
  r->sum *= f;
  r->estimate *= f;
  if (terms) {
    if (terms->seen >= 1) terms->t1 *= f;
    if (terms->seen >= 2) terms->t2 *= f;
  }
  r->currentExponent = r->requestedExponent;
  return 0;
}

// Evaluates one point of the scalar form; nextPos is where the walk goes next.
int32_t EvaluateScalar(TrapezoidRecord* r, double pos, double nextPos, double* weighted,
                       SideTerms* terms) {
  double x, w;
  if (!MapPoint(r, pos, &x, &w)) {
    r->endReached = 1;
    r->endPoint = x;
    r->valueBeforeEnd = r->lastTerm;
    // The last real term is still large against the reference, so the range ended before the
    // integrand had died away; strictEnds turns that into a failure.
    if (std::fabs(r->lastTerm) > std::fabs(r->reference) * r->tolerance && r->strictEnds)
      return 1;
    *weighted = 0.0;  // not evaluated: the last term stays that of the last real point
  } else {
    double v = 0.0;
    if (r->integrand(r->userData, &v, x) != 0) return 1;
    // A NaN value cannot be weighted into the sum; the integral has failed.
    if (std::isnan(v)) return 1;
    // Must follow the integrand call, which may raise the exponent, and come before the value is
    // added, so that sum and value share one scale.
    if (RescaleScalar(r, terms) != 0) return 1;
    *weighted = v * w;
    r->lastTerm = *weighted;
  }
  if (std::fabs(nextPos) > kBig) return 1;
  if (r->status != 0) return 1;
  return 0;
}

int32_t AddToSum(TrapezoidRecord* r, double v) {
  r->sum += v;
  if (std::fabs(r->sum) > kBig) {
    r->status = 1;
    return 1;
  }
  return 0;
}

// One side of the first pass: points k = 1.. up to *count, stopping once the
// last three terms are negligible against the sum; *count becomes k.
int32_t FirstPassSide(TrapezoidRecord* r, double direction, int32_t* count) {
  const double h = r->step;
  const double mult = std::exp(direction * h);
  double pos = r->transformation == TRAPEZOID_REAL_LINE ? direction * h : r->centre * mult;
  SideTerms terms;
  for (int32_t k = 1; k <= *count; k++) {
    const double next = Advance(r, pos, direction * h, mult);
    double v;
    if (EvaluateScalar(r, pos, next, &v, &terms) != 0) return 1;
    if (AddToSum(r, v) != 0) return 1;
    const double av = std::fabs(v);
    // Asking for three small terms in a row keeps a single zero of the integrand from ending the
    // walk. The comparison admits equality, so a side whose sum and terms are all zero stops at k
    // = 3 instead of running to the full count.
    if (std::fabs(r->termTolerance * r->sum) >= av + terms.t1 + terms.t2) {
      *count = k;
      return 0;
    }
    terms.t2 = terms.t1;
    terms.t1 = av;
    terms.seen++;
    pos = next;
  }
  return 0;
}

int32_t FirstPass(TrapezoidRecord* r) {
  ConvertCentre(r);
  const double h = r->offset;
  r->step = h;
  const bool line = r->transformation == TRAPEZOID_REAL_LINE;
  const double pos = line ? 0.0 : r->centre;
  const double next = line ? r->centre + 1.0 : r->centre * std::exp(h);
  double v0;
  if (EvaluateScalar(r, pos, next, &v0, nullptr) != 0) return 1;
  // The centre must sit where the integrand is not negligible. At tolerance 1e-10 a centre value
  // below about 5.6e-299 in magnitude fails.
  if (std::isnan(v0) || std::fabs(v0) < 1.0 / r->tolerance / kDblMax) return 1;
  r->lastTerm = v0;
  r->estimate = v0;
  if (r->scaledMode) r->currentExponent = r->requestedExponent;
  r->reference = r->scaledMode ? (double)r->requestedExponent + 1.0 : 1.0;
  r->sum = 0.0;

  int32_t count = r->upperCount;
  if (FirstPassSide(r, 1.0, &count) != 0) return 1;
  r->upperCount = count;
  r->reference = r->sum + (r->scaledMode ? (double)r->currentExponent : 0.0);
  count = r->lowerCount;
  // The sum is not reset between the sides, so the lower side is judged against the upper side's
  // terms as well.
  if (FirstPassSide(r, -1.0, &count) != 0) return 1;
  r->lowerCount = count;

  r->estimate = (r->sum + r->estimate) * h;
  r->reference = r->estimate + (r->scaledMode ? (double)r->currentExponent : 0.0);
  if (r->transformation == TRAPEZOID_INTERVAL) r->estimate *= r->width;
  return 0;
}

// The midpoints t = +-(offset + k h), k = 0..above and 0..below, summed into r->sum.
int32_t MidpointPass(TrapezoidRecord* r, int32_t below, int32_t above) {
  const double h = r->step;
  const double off = r->offset;
  const bool line = r->transformation == TRAPEZOID_REAL_LINE;
  r->sum = 0.0;
  for (int side = 0; side < 2; side++) {
    const double dir = side == 0 ? 1.0 : -1.0;
    const int32_t last = side == 0 ? above : below;
    const double mult = std::exp(dir * h);
    double pos = line ? dir * off : r->centre * std::exp(dir * off);
    // There is no stop test here; the counts come from the first pass. With h = 1 and 4 points on
    // a side, the midpoints are 0.5 to 4.5. The next pass has h = 0.5 and a count of 8, and runs
    // from 0.25 to 4.25.
    for (int32_t k = 0; k <= last; k++) {
      const double next = Advance(r, pos, dir * h, mult);
      double v;
      if (EvaluateScalar(r, pos, next, &v, nullptr) != 0) return 1;
      if (AddToSum(r, v) != 0) return 1;
      pos = next;
    }
  }
  return 0;
}

double LogScaleValue(const TrapezoidRecord* r) {
  if (!r->scaledMode) return r->estimate;
  // Logs can be compared across passes even if the exponent has moved. In base 10, estimate 0.5
  // with exponent 3 gives about 2.699, the log of 500.
  return std::log(std::fabs(r->estimate)) * r->reciprocalLogBase + (double)r->currentExponent;
}

}  // namespace

int32_t shaccum(int32_t scan, TrapezoidRecord* rec) {
  if (scan) return FirstPass(rec);
  // Uses the record's counts, which zhrdys turns into running totals; its own loop therefore calls
  // MidpointPass directly with separate per-pass counts.
  return MidpointPass(rec, rec->lowerCount, rec->upperCount);
}

int32_t zhrdys(TrapezoidRecord* r, double* result) {
  // status is read further on but not reset here, so a record left with a nonzero status must be
  // cleared before reuse. *result is written on success only.
  r->termTolerance = r->tolerance * 0.33333333333333;
  r->estimate = 0.0;
  r->lowerCount = kStartCount;
  r->upperCount = kStartCount;
  const int32_t limit = r->termLimit > kMinTermLimit ? r->termLimit : kMinTermLimit;
  // For a smooth integrand the error falls much faster than the step, so the last change may be
  // far larger than the error aimed at. A tolerance of 1e-10 gives about 3.2e-8 with the tight
  // setting and 1e-5 otherwise.
  const double threshold = r->specialMode == TRAPEZOID_TIGHT_THRESHOLD
                               ? std::pow(r->tolerance, 0.75)
                               : std::sqrt(r->tolerance);
  if (r->scaledMode) {
    r->logBase = std::log(r->base);
    r->reciprocalLogBase = 1.0 / r->logBase;
  }
  r->offset = r->initialStep;
  if (shaccum(1, r) != 0) return 1;

  double h = r->step;
  r->offset = h * 0.5;
  r->passes = 0;
  int32_t below = r->lowerCount;
  int32_t above = r->upperCount;
  double previous = LogScaleValue(r);
  for (;;) {
    r->passes++;
    if (r->passes > r->maxPasses || r->status != 0) return 1;
    if (MidpointPass(r, below, above) != 0) return 1;
    double s = h * r->sum;
    if (r->transformation == TRAPEZOID_INTERVAL) s *= r->width;
    // s is the midpoint estimate at step h, and its mean with the trapezoid estimate at h is the
    // trapezoid estimate at h/2. h must therefore be halved only afterwards.
    r->estimate = (s + r->estimate) * 0.5;
    const double current = LogScaleValue(r);
    below *= 2;
    above *= 2;
    h *= 0.5;
    r->step = h;
    r->offset = h * 0.5;
    if (r->lowerCount > limit || r->upperCount > limit) return 1;
    r->lowerCount += below;
    r->upperCount += above;
    const double change = std::fabs(previous - current);
    r->lastRelativeChange = current == 0.0 ? kBig : change / std::fabs(current);
    bool done = false;
    if (r->convergenceTest == 0) {
      // The absolute floor lets an integral near zero converge, where a purely relative test could
      // hardly pass.
      done = change < std::fmax(std::fabs(threshold * current), r->tolerance);
    } else if (r->convergenceTest == 1) {
      // In scaled mode current is a logarithm and is near 0 when the integral is near 1, so
      // nearZeroStop supplies an absolute test there. A convergenceTest other than 0 or 1 never
      // sets done, and the passes run out.
      done = change < std::fabs(threshold * current) ||
             (r->scaledMode && r->nearZeroStop && std::fabs(current) < r->tolerance);
    }
    if (done) break;
    previous = current;
  }
  *result = r->estimate;
  return 0;
}

// ---- Vector form -------------------------------------------------------------

namespace {

double MaxAbs(const double* v, int64_t n) {
  double m = 0.0;
  for (int64_t i = 0; i < n; i++) {
    const double a = std::fabs(v[i]);
    if (a > m) m = a;
  }
  return m;
}

void Scale(double* v, int64_t n, double a) {
  for (int64_t i = 0; i < n; i++) v[i] *= a;
}

void RescaleVector(TrapezoidVectorRecord* vr) {
  TrapezoidRecord* s = vr->settings;
  if (!s->scaledMode || s->requestedExponent <= s->currentExponent) return;
  const double f =
      std::exp(-((double)s->requestedExponent - (double)s->currentExponent) * s->logBase);
  Scale(vr->result, vr->n, f);
  Scale(vr->sum, vr->n, f);
  for (int i = 0; i < 3; i++) Scale(vr->term[i], vr->n, f);
  s->currentExponent = s->requestedExponent;
}

// Weighted values of the point at pos into out; nonzero when the integrand failed.
int32_t EvaluateVector(TrapezoidVectorRecord* vr, double pos, double* out) {
  TrapezoidRecord* s = vr->settings;
  const int64_t n = vr->n;
  s->currentPoint = pos;
  double x, w;
  if (!MapPoint(s, pos, &x, &w)) {
    if (s->transformation < TRAPEZOID_REAL_LINE || s->transformation > TRAPEZOID_INTERVAL) {
      for (int64_t i = 0; i < n; i++) out[i] = kBig;
      s->status = TRAPV_BAD_TRANSFORMATION;
      return 1;
    }
    s->endReached = 1;
    s->endPoint = x;
    for (int64_t i = 0; i < n; i++) out[i] = 0.0;
    // An end is recorded but is not a failure: the zeros enter the sum as terms and help the side
    // to stop.
    s->status = TRAPV_END_REACHED;
    return 0;
  }
  // The weight is 1 on the real line, so the integrand can write straight into the output;
  // otherwise scratch holds the unweighted values.
  double* raw = s->transformation == TRAPEZOID_REAL_LINE ? out : vr->scratch;
  // The integrand's own report counts: a nonzero return, a status other than
  // 0 and 7, or a NaN component leaves no usable value at this point.
  const int32_t rc = vr->integrand(raw, vr, x, w);
  if (rc != 0 || (s->status != 0 && s->status != TRAPV_END_REACHED)) return 1;
  for (int64_t i = 0; i < n; i++) {
    if (std::isnan(raw[i])) return 1;
  }
  RescaleVector(vr);
  if (raw != out) {
    for (int64_t i = 0; i < n; i++) out[i] = raw[i] * w;
  }
  return 0;
}

void AddInto(double* sum, const double* v, int64_t n) {
  for (int64_t i = 0; i < n; i++) sum[i] += v[i];
}

int32_t VectorFailure(TrapezoidVectorRecord* vr, int32_t code) {
  vr->settings->status = code;
  return code;
}

}  // namespace

int32_t AddTheVectors(TrapezoidVectorRecord* vr, int32_t* count) {
  TrapezoidRecord* s = vr->settings;
  const int64_t n = vr->n;
  const double dir = s->side == 1 ? -1.0 : 1.0;
  const double h = s->step;
  const bool line = s->transformation == TRAPEZOID_REAL_LINE;
  s->stepMultiplier = line ? dir * h : std::exp(dir * h);
  s->firstPointMultiplier = std::exp(dir * s->offset);
  // In the first pass offset is the full step, so the walk starts one step from the centre; in the
  // halving passes it is half a step, which lands on the new midpoints.
  double pos = line ? dir * s->offset : s->centre * s->firstPointMultiplier;

  if (vr->firstPass) {
    // Rotating buffers: the last three weighted points decide when the side stops.
    int32_t k;
    for (k = 1; k <= *count; k++) {
      double* v = vr->term[(k - 1) % 3];
      if (EvaluateVector(vr, pos, v) != 0) return s->status != 0 ? s->status : 1;
      AddInto(vr->sum, v, n);
      const double total = MaxAbs(vr->sum, n);
      if (total > kBig) return VectorFailure(vr, TRAPV_OVERFLOW);
      // Before the third point the buffers still hold the centre's values or those of the other
      // side, which must not enter the test.
      if (k >= 3) {
        double worst = 0.0;
        for (int64_t i = 0; i < n; i++) {
          // The worst component is measured against the largest component of the sum, so small
          // components are not resolved to the same relative accuracy.
          const double m = std::fabs(vr->term[0][i]) + std::fabs(vr->term[1][i]) +
                           std::fabs(vr->term[2][i]);
          if (m > worst) worst = m;
        }
        if (worst < s->termTolerance * total) {
          *count = k;
          return 0;
        }
      }
      pos = line ? pos + s->stepMultiplier : pos * s->stepMultiplier;
    }
    return 0;
  }
  double* v = vr->term[0];
  for (int32_t k = 0; k <= *count; k++) {
    if (EvaluateVector(vr, pos, v) != 0) return s->status != 0 ? s->status : 1;
    AddInto(vr->sum, v, n);
    pos = line ? pos + s->stepMultiplier : pos * s->stepMultiplier;
  }
  return 0;
}

int32_t zhrdyv(TrapezoidVectorRecord* vr) {
  TrapezoidRecord* s = vr->settings;
  if (!vr->integrand) return VectorFailure(vr, TRAPV_NO_INTEGRAND);
  const int64_t n = vr->n;
  double* ws = vr->workspace;
  // The caller's workspace needs 6n doubles: result, sum, scratch and three term buffers. The
  // result stays in its first n entries, so it lives only as long as the workspace.
  vr->result = ws;
  vr->sum = ws + n;
  vr->scratch = ws + 2 * n;
  for (int i = 0; i < 3; i++) vr->term[i] = ws + (3 + i) * n;
  for (int64_t i = 0; i < 6 * n; i++) ws[i] = 0.0;

  s->termTolerance = s->tolerance * 0.33333333333333;
  s->estimate = 0.0;
  s->lowerCount = kStartCount;
  s->upperCount = kStartCount;
  const int32_t limit = vr->termLimit > kMinTermLimit ? vr->termLimit : kMinTermLimit;
  const double threshold = s->specialMode == TRAPEZOID_TIGHT_THRESHOLD
                               ? std::pow(s->tolerance, 0.75)
                               : std::sqrt(s->tolerance);
  if (s->scaledMode) s->logBase = std::log(s->base);

  // First pass.
  vr->firstPass = 1;
  ConvertCentre(s);
  double h = s->initialStep;
  s->step = h;
  s->offset = h;
  const bool line = s->transformation == TRAPEZOID_REAL_LINE;
  if (EvaluateVector(vr, line ? 0.0 : s->centre, vr->term[2]) != 0) {
    if (s->status == TRAPV_BAD_TRANSFORMATION) return TRAPV_BAD_TRANSFORMATION;
    return VectorFailure(vr, TRAPV_FIRST_PASS);
  }
  // At least one component must be non-negligible at the centre; a centre that falls on an end
  // gives zeros and fails here too.
  if (MaxAbs(vr->term[2], n) < kTiny) return VectorFailure(vr, TRAPV_FIRST_PASS);
  if (s->scaledMode) s->currentExponent = s->requestedExponent;
  for (int64_t i = 0; i < n; i++) vr->sum[i] = vr->term[2][i];
  for (int side = 1; side <= 2; side++) {
    s->side = side;
    int32_t count = side == 1 ? s->lowerCount : s->upperCount;
    int32_t rc = AddTheVectors(vr, &count);
    if (rc == TRAPV_OVERFLOW) return TRAPV_OVERFLOW;
    if (rc != 0) return VectorFailure(vr, TRAPV_FIRST_PASS);
    if (side == 1) {
      s->lowerCount = count;
    } else {
      s->upperCount = count;
    }
  }
  const double scale = s->transformation == TRAPEZOID_INTERVAL ? h * s->width : h;
  for (int64_t i = 0; i < n; i++) vr->result[i] = scale * vr->sum[i];
  vr->firstPass = 0;

  // Halving passes: each adds only the new midpoints.
  s->offset = h * 0.5;
  s->passes = 0;
  int32_t below = s->lowerCount;
  int32_t above = s->upperCount;
  for (;;) {
    s->passes++;
    if (s->passes > s->maxPasses) return VectorFailure(vr, TRAPV_TOO_MANY_PASSES);
    for (int64_t i = 0; i < n; i++) vr->sum[i] = 0.0;
    s->side = 1;
    if (AddTheVectors(vr, &below) != 0) return VectorFailure(vr, TRAPV_LOWER_SIDE);
    s->side = 2;
    if (AddTheVectors(vr, &above) != 0) return VectorFailure(vr, TRAPV_UPPER_SIDE);
    const double hs = s->transformation == TRAPEZOID_INTERVAL ? h * s->width : h;
    Scale(vr->sum, n, hs);
    for (int64_t i = 0; i < n; i++) vr->result[i] = (vr->result[i] + vr->sum[i]) * 0.5;
    below *= 2;
    above *= 2;
    s->lowerCount += below;
    s->upperCount += above;
    if (s->lowerCount > limit || s->upperCount > limit) return VectorFailure(vr, TRAPV_TERM_LIMIT);
    // The scaled sum minus the new result equals the new result minus the old one, so no copy of
    // the old is needed. Old 1.0 and midpoint estimate 1.2 give 1.1, and 1.2 - 1.1 is the change
    // of 0.1.
    for (int64_t i = 0; i < n; i++) vr->scratch[i] = vr->sum[i] - vr->result[i];
    double change = MaxAbs(vr->scratch, n);
    // Test 0 compares the absolute change, other codes the change relative to the largest
    // component. A result of all zeros gives no usable ratio, so the loop goes on to a limit.
    if (s->convergenceTest != 0) change /= MaxAbs(vr->result, n);
    h *= 0.5;
    s->step = h;
    s->offset = h * 0.5;
    if (change < threshold) break;
  }
  // Converged; a point that fell on an end (its values taken as zero) is still told.
  const int32_t code = s->endReached ? TRAPV_END_REACHED : TRAPV_OK;
  s->status = code;
  return code;
}
