// Adaptive Gauss-Kronrod integration with a cubic end-point transformation.
#include "qor/distributions/gauss_kronrod.h"

#include <cmath>

// Non-negative half of the symmetric nodes on [-1, 1], outermost first. Indices 1, 3, 5 and 7 are
// also the 7-point Gauss nodes, which lets both rules share values.
const double kKronrod15Nodes[8] = {0.991455371120812639206854697526329, 0.949107912342758524526189684047851,
                                   0.864864423359769072789712788640926, 0.741531185599394439863864773280788,
                                   0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
                                   0.207784955007898467600689403773245, 0.0};
const double kKronrod15Weights[8] = {0.022935322010529224963732008058970, 0.063092092629978553290700663189204,
                                     0.104790010322250183839876322541518, 0.140653259715525918745189590510238,
                                     0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
                                     0.204432940075298892414161999234649, 0.209482141084727828012999174891714};
// Entry j belongs to node 2j + 1 of the table above.
const double kGauss7Weights[4] = {0.129484966168869693270611432679082, 0.279705391489276667901467771423780,
                                  0.381830050505118944950369775488975, 0.417959183673469387755102040816327};

namespace {

const double kEps50 = 5.551115123125785e-15;      // 50 epsilon (epsilon = 2^-53)
// Below this, 50 epsilon times the absolute integral would drop under the smallest normal double,
// so the rounding floor is not applied.
const double kTinyResabs = 4.008336720017945e-294;  // DBL_MIN / (50 epsilon)
// Absolute floor on the error goal, so an integral of zero can still satisfy it.
const double kFloorE = 2.225073858507202e-306;
const double kCancel = 1.110223024625157e-14;     // 100 epsilon

const double* const xgk = kKronrod15Nodes;
const double* const wgk = kKronrod15Weights;
const double* const wg = kGauss7Weights;

// f(phi(t)) J(t). A mapped point that rounds onto an end of (A, B) is replaced by
// the centre t0 so that an end singularity is never evaluated.
double TransformedValue(QuadIntegrand f, void* data, double t, double t0, double A, double B,
                        double* fmin, double* fmax) {
  // Here u runs from -1 at A to 0 at B, and phi maps those ends to themselves. The Jacobian is 0
  // at both ends, which damps end singularities, and 1.5 at the middle.
  const double w = B - A;
  const double u = (t - B) / w;
  const double phi = B - w * u * u * (3.0 + 2.0 * u);
  const double jac = -6.0 * u * (u + 1.0);
  const double fx = (phi <= A || phi >= B) ? f(data, t0) : f(data, phi);
  // Extremes record f itself, before the Jacobian.
  if (fx < *fmin) *fmin = fx;
  if (fx > *fmax) *fmax = fx;
  return fx * jac;
}

void UpdateExtremes(double lo, double hi, double* fmin, double* fmax) {
  if (lo < *fmin) *fmin = lo;
  if (hi > *fmax) *fmax = hi;
}

}  // namespace

// Applies the 7- and 15-point rules to [lo, hi] in the transformed variable. A and B belong to the
// interval the map was built on and may be wider than [lo, hi]. The scratch area needs 15 doubles:
// seven left, seven right and the centre.
void zq1k15(QuadIntegrand f, void* data, double* integral, double* error, double* resabs,
            double* resasc, double lo, double hi, double A, double B, double* fmin,
            double* fmax, double* scratch) {
  const double hl = (hi - lo) * 0.5;
  const double t0 = lo + hl;
  double* fv1 = scratch;      // values left of the centre
  double* fv2 = scratch + 7;  // values right of the centre

  // The centre's f seeds the extremes.
  {
    // Done inline because TransformedValue compares against extremes that have no value yet.
    const double w = B - A;
    const double u = (t0 - B) / w;
    const double phi = B - w * u * u * (3.0 + 2.0 * u);
    const double fx = (phi <= A || phi >= B) ? f(data, t0) : f(data, phi);
    *fmin = fx;
    *fmax = fx;
    scratch[14] = fx * (-6.0 * u * (u + 1.0));
  }
  const double fc = scratch[14];
  double resg = fc * wg[3];
  double resk = fc * wgk[7];
  double absk = std::fabs(resk);
  // Gauss nodes feed both sums; the next loop adds the eight points that belong to the Kronrod
  // rule alone, for 15 evaluations in total.
  for (int j = 0; j < 3; j++) {
    const int k = 2 * j + 1;
    const double d = hl * xgk[k];
    fv1[k] = TransformedValue(f, data, t0 - d, t0, A, B, fmin, fmax);
    fv2[k] = TransformedValue(f, data, t0 + d, t0, A, B, fmin, fmax);
    resg += wg[j] * (fv1[k] + fv2[k]);
    resk += wgk[k] * (fv1[k] + fv2[k]);
    absk += wgk[k] * (std::fabs(fv1[k]) + std::fabs(fv2[k]));
  }
  for (int j = 0; j < 4; j++) {
    const int k = 2 * j;
    const double d = hl * xgk[k];
    fv1[k] = TransformedValue(f, data, t0 - d, t0, A, B, fmin, fmax);
    fv2[k] = TransformedValue(f, data, t0 + d, t0, A, B, fmin, fmax);
    resk += wgk[k] * (fv1[k] + fv2[k]);
    absk += wgk[k] * (std::fabs(fv1[k]) + std::fabs(fv2[k]));
  }
  // The weights sum to 2, so half of resk is the mean, and asc measures how far the values stray
  // from it.
  const double reskh = resk * 0.5;
  double asc = wgk[7] * std::fabs(fc - reskh);
  for (int k = 0; k < 7; k++) asc += wgk[k] * (std::fabs(fv1[k] - reskh) + std::fabs(fv2[k] - reskh));

  *integral = resk * hl;
  absk *= std::fabs(hl);
  asc *= std::fabs(hl);
  double err = std::fabs((resk - resg) * hl);
  // Sharpens the raw difference when it is small against the variation: with asc = 1, 1e-10
  // becomes about 2.8e-12. The cap of 1 limits the estimate to asc.
  if (asc != 0.0 && err != 0.0) err = asc * std::fmin(1.0, std::pow(200.0 * err / asc, 1.5));
  // No error is claimed below the rounding level of the summed absolute values.
  if (absk > kTinyResabs) err = std::fmax(kEps50 * absk, err);
  *error = err;
  *resabs = absk;
  *resasc = asc;
}

// Repeatedly bisects the subinterval with the largest error until the total meets the goal. The
// sign of a stored error is a flag: negative means the piece already meets its share. Mode 0
// starts afresh; other modes continue from the records, count, result and error passed in.
int32_t zquad1(QuadIntegrand f, void* data, double* result, double* error, int32_t* count,
               int32_t mode, double a, double b, double tol, QuadSubinterval* ws,
               int32_t limit, double* fmin, double* fmax, int32_t* evaluations) {
  if (a == b) {
    *result = 0.0;
    *error = 0.0;
    *count = 0;
    *evaluations = 1;
    *fmin = *fmax = f(data, a);
    return QUAD_OK;
  }
  int32_t smallChanges = 0;
  // The workspace must extend 16 doubles beyond its limit records.
  double* scratch = reinterpret_cast<double*>(ws + (limit > 0 ? limit : 0));
  const double width = b - a;
  double res, err, mass;
  int32_t n = *count;

  if (mode == 0) {
    *evaluations = 0;
    if (tol < 0.0 || n < 0 || n >= limit) return QUAD_BAD_INPUT;
    scratch[15] = 0.0;
    // A count of 1 needs no breakpoints: the range is halved, but both halves share the map of the
    // whole range, so the midpoint is not treated as an end.
    if (n == 1) {
      const double mid = a + (b - a) * 0.5;
      ws[0].lower = a;
      ws[0].upper = mid;
      ws[1].lower = mid;
      ws[1].upper = b;
      ws[0].transLower = ws[1].transLower = a;
      ws[0].transUpper = ws[1].transUpper = b;
      n = 2;
    } else {
      // Breakpoints come in as the lower fields of records 0 to n, which is why n must be below
      // limit. Each piece gets its own map, damping trouble at every breakpoint.
      if (ws[0].lower != a || ws[n].lower != b) return QUAD_BAD_BREAKPOINTS;
      for (int32_t i = 0; i < n; i++) {
        ws[i].upper = ws[i + 1].lower;
        ws[i].transLower = ws[i].lower;
        ws[i].transUpper = ws[i].upper;
      }
    }
    res = 0.0;
    err = 0.0;
    mass = 0.0;
    for (int32_t i = 0; i < n; i++) {
      double r, e, ra, rs, lo, hi;
      zq1k15(f, data, &r, &e, &ra, &rs, ws[i].lower, ws[i].upper, ws[i].transLower,
             ws[i].transUpper, &lo, &hi, scratch);
      ws[i].integral = r;
      ws[i].error = e;
      res += r;
      err += e;
      if (i == 0) {
        mass = ra;
        *fmin = lo;
        *fmax = hi;
      } else {
        UpdateExtremes(lo, hi, fmin, fmax);
      }
      *evaluations += 15;
    }
    // Zero error marks the remaining records as free.
    for (int32_t i = n; i < limit; i++) ws[i].error = 0.0;
  } else {
    res = *result;
    err = *error;
    const double bound = std::fmax(kFloorE, std::fmax(tol, kEps50) * std::fabs(res));
    // The goal may have changed since the last call, so each flag is set again from the magnitude
    // of the error.
    for (int32_t i = 0; i < n; i++) {
      const double e = std::fabs(ws[i].error);
      ws[i].error = e > (ws[i].upper - ws[i].lower) * bound / width ? e : -e;
    }
    mass = 0.0;
  }

  const double cancelFloor = kCancel * mass;
  // Passes that neither bisect nor stop cannot end by themselves (a subinterval too
  // narrow to split is chosen again and again); this bounds them.
  const int64_t passCap = 10 * (int64_t)limit + 100;
  int64_t passes = 0;
  int32_t rc = -1;
  for (;;) {
    if (err < tol && std::fabs(res) <= cancelFloor) break;
    // Here tol acts as a relative tolerance, limited below by rounding and the absolute floor.
    const double bound = std::fmax(kFloorE, std::fmax(tol, kEps50) * std::fabs(res));
    if (bound >= err) break;
    if (++passes > passCap) {
      rc = QUAD_ITERATION_CAP;
      break;
    }

    int32_t j = -1;
    if (n < limit) {
      j = n;
      n++;
    }
    int32_t slot = j + 1;
    while (slot < limit && ws[slot].error > 0.0) slot++;
    if (slot >= limit) {
      rc = QUAD_NO_RECORD;
      break;
    }

    int32_t m = 0;
    // Starting from zero passes over pieces flagged negative.
    double best = 0.0;
    for (int32_t i = 0; i < n; i++) {
      if (ws[i].error > best) {
        best = ws[i].error;
        m = i;
      }
    }
    QuadSubinterval* rec = &ws[m];
    const double lo = rec->lower, hi = rec->upper;
    const double mid = lo + (hi - lo) * 0.5;
    // The ends and midpoint agree to about 1e-14, so halving gains nothing. A piece with error
    // under the goal is retired by zeroing its error; otherwise the run stops.
    if (std::fmax(std::fabs(lo), std::fabs(hi)) <= (std::fabs(mid) + kFloorE) * 1.000000000000011) {
      if (bound > rec->error) {
        rec->error = 0.0;
        continue;
      }
      rc = QUAD_UNBISECTABLE;
      break;
    }

    double r1, e1, r2, e2, ra, rs, fl, fh;
    const double A = rec->transLower, B = rec->transUpper;
    zq1k15(f, data, &r1, &e1, &ra, &rs, lo, mid, A, B, &fl, &fh, scratch);
    UpdateExtremes(fl, fh, fmin, fmax);
    zq1k15(f, data, &r2, &e2, &ra, &rs, mid, hi, A, B, &fl, &fh, scratch);
    UpdateExtremes(fl, fh, fmin, fmax);
    *evaluations += 30;
    // Each half is allowed error in proportion to its length: with width 1, length 0.25 and bound
    // 1e-8, it is flagged done below 2.5e-9.
    if ((mid - lo) * bound / width > e1) e1 = -e1;
    if ((hi - mid) * bound / width > e2) e2 = -e2;

    // Saved before the left half overwrites the parent record; the totals below need both values.
    const double em = rec->error, rm = rec->integral;
    ws[slot].lower = mid;
    ws[slot].upper = hi;
    ws[slot].error = e2;
    ws[slot].integral = r2;
    ws[slot].transLower = A;
    ws[slot].transUpper = B;
    rec->upper = mid;
    rec->error = e1;
    rec->integral = r1;

    // Absolute values strip the flags, so err remains a sum of magnitudes.
    const double delta = std::fabs(e1) - std::fabs(em) + std::fabs(e2);
    err += delta;
    res += (r1 - rm) + r2;
    // The count is cumulative and not reset; the eleventh bisection that changes the error by
    // under 0.1 percent ends the run.
    if (std::fabs(delta) < 0.001 * std::fabs(em) && ++smallChanges > 10) {
      rc = QUAD_NO_PROGRESS;
      break;
    }
  }

  *count = n;
  *result = res;
  *error = err;
  // A value still at -1 means the loop ended by meeting a goal.
  if (rc >= 0) return rc;
  // Now tol is judged both ways: res = 100, tol = 1e-6 and err = 1e-5 miss the absolute test but
  // pass the relative limit of 1e-4, giving QUAD_REL_ONLY.
  const double relTol = tol * std::fabs(res);
  if (err > tol && err > relTol) return QUAD_NEITHER;
  if (err > tol && err < relTol) return QUAD_REL_ONLY;
  if (err < tol && err > relTol) return QUAD_ABS_ONLY;
  return QUAD_OK;
}
