// Tests, estimates and limits of linear combinations: one element of an
// estimate vector (nrvlife) or a coefficient matrix L (nrvlif). Every
// statistic that cannot be formed is left missing; nothing is logged.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "inference/nrv_inference.h"
#include "tables/nrv_listings.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/elementary_functions.h"
#include "qor/distributions/incomplete_gamma_beta.h"
#include "qor/distributions/normal.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/linalg/sweep_range.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/linference_rec.h"

namespace {

// Floor below which the F density and the chi-square density are not formed: both take the log of
// the statistic, so a zero must not reach them. fDensity compares F itself, chiSquareTail the
// squared statistic.
const double kTiny = 1.110223024625157e-12;

inline double missing() { return qorMissing(); }
inline bool isMissing(double d) { return std::isnan(d); }

// Hotelling-Lawley F approximation for r numerator df: sets denDf and scales
// the statistic (by the square root of the factor for a t value).
void hotellingLawley(LInferenceRec* rec, double r, double* stat, bool tValue) {
  // Works from the error df nu, a = dimension - 1 and c = r / a. With nu = 20, dimension 4 and r =
  // 1: a = 3, c = 1/3 and v = 16. The first branch then gives u = 1/3, df = 7.33 and the factor
  // 7.33 / 6.67 = 1.1. The second gives B = 1.304, df = 13.87, u = 0.742 and the factor 0.935.
  double nu = rec->hlErrorDf;
  double a = rec->hlDimension - 1;
  double c = a != 0.0 ? r / a : 0.0;
  double v = nu - 1.0 - a;
  double df, u;
  if (rec->hlPillaiSamson) {
    u = a < c ? a : c;
    df = v * u + 2.0;
  } else {
    // B needs v > 2 for a positive denominator. Otherwise B is 0, df and u become 0, and the
    // statistic is set to 0 with a zero denDf, which fTail turns into a missing p.
    double B = v > 2.0 ? (c + v) * (a + v) / ((v - 2.0) * (v + 1.0)) : 0.0;
    if (B > 1.0) {
      df = (r + 2.0) / (B - 1.0) + 4.0;
      u = (df - 2.0) / v;
    } else {
      df = 0.0;
      u = 0.0;
    }
  }
  rec->denDf = df;
  if (nu != 0.0 && u != 0.0) {
    double s = df / (nu * u);
    *stat *= tValue ? std::sqrt(s) : s;
  } else {
    *stat = 0.0;
  }
}

// Lower- or upper-tailed p from the two-sided one of a one-row statistic.
double applyTails(double p, int32_t tails, double stat) {
  // A two-sided p of 0.04 with tails = 1 becomes 0.02 for a statistic of 2.1 and 0.98 for -2.1.
  // The sign must come from the signed t, not from its square.
  if (isMissing(p) || tails == 0) return p;
  if (tails < 0) return stat < 0.0 ? p / 2.0 : 1.0 - p / 2.0;
  return stat > 0.0 ? p / 2.0 : 1.0 - p / 2.0;
}

double tDensity(double t, double df) {
  if (df == 0.0 || isMissing(df)) return missing();
  // Summed on the log scale and exponentiated once, so that large df do not overflow the separate
  // factors.
  return std::exp(-0.5 * std::log(df) - zlbeta(df / 2.0, 0.5) - 0.5 * (1.0 + df) * std::log(1.0 + t * t / df));
}

double fDensity(double F, double n, double d) {
  // Written as a negated comparison so that an F that is not a number also ends here.
  if (!(F >= kTiny)) return missing();
  return std::exp((n / 2.0) * std::log(n) + (d / 2.0) * std::log(d) - zlbeta(n / 2.0, d / 2.0) +
                  (n / 2.0 - 1.0) * std::log(F) - ((n + d) / 2.0) * std::log(n * F + d));
}

// Upper F tail, missing for a zero df or a failed evaluation; a missing df
// is infinite, where r F is chi-square with r df.
double fTail(double F, double r, double df) {
  // With r = 3 and F = 2.605 the chi-square value is 7.815 and p is 0.05. A negative return from
  // the tail functions is read as failure, here and below.
  if (isMissing(df)) {
    double p = zpgx2((int64_t)r, r * F);
    return p < 0.0 ? missing() : p;
  }
  if (df == 0.0) return missing();
  double p = zprbf(F, r, df);
  return p < 0.0 ? missing() : p;
}

// t quantile with a missing df read as infinite.
bool tQuantile(double* c, double q, double df) {
  // Uses the normal quantile, so q = 0.975 gives about 1.96. A false return means that c must not
  // be used.
  if (isMissing(df)) {
    *c = zprobit(q);
    return true;
  }
  return zqt(c, q, df) == 0;
}

// alpha missing: no limits; outside (0, 1): 0.05.
bool prepareAlpha(LInferenceRec* rec) {
  // The missing test comes first because both range comparisons are false for a NaN. The default
  // is written back to the record, so later readers see the alpha that was really used.
  if (isMissing(rec->alpha)) return false;
  if (rec->alpha <= 0.0 || rec->alpha >= 1.0) rec->alpha = 0.05;
  return true;
}

// The combination has no variance: an infinite-like statistic when the
// estimate is clearly non-zero, else missing.
// A variance that is not a number (a covariance that could not be formed)
// makes every statistic missing, never a zero standard error.
void zeroVariance(LInferenceRec* rec, double est, double v = 0.0) {
  // Callers come here whenever v > tolerance is false, which includes a NaN variance; that is why
  // v is tested again.
  if (isMissing(v) || isMissing(est) || isMissing(rec->denDf) || std::fabs(est) < rec->singularTol) {
    rec->probStat = rec->statValue = rec->stdErr = rec->chiSq = rec->denDf = missing();
  } else {
    rec->stdErr = 0.0;
    // With zero df there is no reference distribution, so the statistic stays missing although the
    // standard error is reported as 0.
    if (rec->denDf == 0.0) {
      rec->statValue = rec->chiSq = rec->probStat = missing();
    } else {
      // An estimate of 3 gives DBL_MAX and one of -3 gives -DBL_MAX, both with p = 0.
      rec->statValue = rec->chiSq = est > 0.0 ? DBL_MAX : -DBL_MAX;
      rec->probStat = 0.0;
    }
  }
  // alpha is cleared too: a record reused for another row needs its alpha set again before
  // prepareAlpha allows limits.
  rec->upperLimit = rec->lowerLimit = rec->alpha = rec->probChiSq = rec->ordStat = missing();
}

// Both callers check that dfMethod is not 0 first; any value other than 1 ends in Satterthwaite
// here.
double perTestDf(LInferenceRec* rec) { return rec->dfMethod == 1 ? KenwardRoger(rec) : Satterthwaite(rec); }

// The t or z statistic of a row with variance v > tol; fromL selects the
// p-value and limits of nrvlif.
void rowStatistics(LInferenceRec* rec, double est, double v, bool fromL) {
  double se = std::sqrt(v);
  double t = est / se;
  rec->stdErr = se;
  rec->statValue = t;
  // A Hotelling-Lawley test skips this step because hotellingLawley sets denDf itself. A z test
  // keeps the denDf it came with.
  if (!rec->hlTest && rec->dfMethod != 0 && rec->tTest) rec->denDf = perTestDf(rec);
  if (rec->hlTest) {
    rec->numDf = 1.0;
    hotellingLawley(rec, 1.0, &t, true);
  }
  // A scale of 0 means no scaling. It is applied before the square is taken, so chiSq and p both
  // carry it.
  if (rec->statScale != 0.0) t *= rec->statScale;
  rec->statValue = t;
  rec->chiSq = t * t;
  double df = rec->denDf;
  double p;
  if (rec->tTest || fromL) {
    // The square of a t value is an F value with 1 numerator df, so this upper tail is the
    // two-sided t probability.
    p = fTail(t * t, 1.0, df);
  } else {
    // The same step for a z value: z = 1.96 gives a square of 3.84 and p = 0.05, which the halving
    // below turns into 0.025.
    p = zpgx2(1, t * t);
    if (p < 0.0) p = missing();
    if (rec->dfMethod != 0 && !isMissing(p)) p /= 2.0;  // one-sided test of a variance component
  }
  rec->probStat = applyTails(p, rec->tails, t);
  if (rec->ordinatesRequested)
    rec->ordStat = (rec->tTest || fromL) ? tDensity(t, df) : 0.3989422804014327 / se * std::exp(-0.5 * t * t);
  if (!rec->clRequested) return;
  // Set first, so that each early return below leaves missing limits and not those of the previous
  // row.
  rec->lowerLimit = rec->upperLimit = missing();
  if (!prepareAlpha(rec)) return;
  double c;
  if (fromL) {
    // A one-sided test spends the whole alpha on one limit. With alpha = 0.05, tails = 0 takes the
    // 0.975 quantile and sets both limits; tails = 1 takes the 0.95 quantile and sets the lower
    // one, leaving the upper missing.
    double a = rec->tails == 0 ? rec->alpha / 2.0 : rec->alpha;
    if (!tQuantile(&c, 1.0 - a, df)) return;
    if (rec->tails <= 0) rec->upperLimit = est + c * se;
    if (rec->tails >= 0) rec->lowerLimit = est - c * se;
    return;
  }
  // From here on the limits are two-sided whatever tails says.
  double q = 1.0 - rec->alpha / 2.0;
  if (rec->tTest) {
    if (!tQuantile(&c, q, df)) return;
  } else if (rec->dfMethod != 2) {
    c = zprobit(q);
  } else {
    // Variance component: Satterthwaite-type limits from the chi-square.
    double nu = rec->denDf != 0.0 ? rec->denDf : 2.0 * t * t;
    // nu falls back on twice the squared z when the record has no df, so z = 3 gives 18.
    double hi, lo;
    // The upper quantile gives the lower limit. With nu = 10, an estimate of 4 and alpha = 0.05,
    // the quantiles 20.48 and 3.25 give limits of 1.95 and 12.3, which are not symmetric about the
    // estimate.
    if (zqc(&hi, 1.0 - rec->alpha / 2.0, nu) == 0) {
      double lower = nu * est / hi;
      // A limit on the wrong side of the estimate is dropped and stays missing; the upper one is
      // checked the same way.
      if (!(lower > est)) rec->lowerLimit = lower;
    }
    if (zqc(&lo, rec->alpha / 2.0, nu) == 0) {
      double upper = nu * est / lo;
      if (!(upper < est)) rec->upperLimit = upper;
    }
    return;
  }
  if (isMissing(c)) return;
  rec->lowerLimit = est - c * se;
  rec->upperLimit = est + c * se;
}

// A status buffer of at least m bytes for the duration of one call.
struct StatusSlot {
  // Storage used when the record has no status buffer or one that is too short; otherwise it stays
  // empty and the record's own buffer serves.
  std::vector<SweepStatus> own;
  SweepStatus* saved;
  int32_t savedCap;
  LInferenceRec* rec;
  StatusSlot(LInferenceRec* r, int32_t m) : saved(r->sweepStatus), savedCap(r->statusCapacity), rec(r) {
    if (!r->sweepStatus || r->statusCapacity < m) {
      // At least one element, so that data() is a usable pointer even for m = 0.
      own.assign((size_t)(m > 0 ? m : 1), '0');
      r->sweepStatus = own.data();
      r->statusCapacity = m;
    }
  }
  ~StatusSlot() {
    // The destructor body runs before own is destroyed, so the record does not keep a pointer to
    // freed storage. The record must outlive the slot.
    rec->sweepStatus = saved;
    rec->statusCapacity = savedCap;
  }
};

// Upper chi-square tail, and on request the density, of rec->chiSq with rec->numDf df. Both must
// already be final: nrvlif replaces numDf by the rank before it calls this. With 2 df, a value of
// 5.991 gives 0.05.
void chiSquareTail(LInferenceRec* rec) {
  if (rec->numDf == 0.0 || isMissing(rec->numDf) || isMissing(rec->chiSq)) {
    rec->probChiSq = rec->ordChiSq = missing();
    return;
  }
  double p = zpgx2((int64_t)rec->numDf, rec->chiSq);
  // Catches the negative failure value and a NaN alike.
  if (!(p >= 0.0)) {
    rec->probChiSq = rec->ordChiSq = missing();
    return;
  }
  rec->probChiSq = p;
  if (rec->ordinatesRequested) {
    double k = rec->numDf, x = rec->chiSq;
    rec->ordChiSq = x * x <= kTiny ? missing()
                                   : std::exp((k / 2.0 - 1.0) * std::log(x) - x / 2.0 - (k / 2.0) * std::log(2.0) -
                                              zlgamma(k / 2.0));
  }
}

// ANOVA-type statistics of the rows of L: the quadratic form of the
// projection onto the row space of L against its trace with C.
void anovaStatistics(LInferenceRec* rec, const double* C) {
  int32_t m = rec->rowCount, p = rec->columnCount, q = rec->covParmUsed;
  // All results start missing, so a return at rank 0 or at a zero trace needs no further cleanup.
  rec->anovaNumDf = rec->anovaDenDf = rec->anovaFValue = rec->anovaProbF = rec->anovaProbFInf = missing();
  rec->anovaQuadForm = missing();
  std::vector<double> llt((size_t)m * (m + 1) / 2), sw((size_t)2 * m);
  zmxrrt(rec->lMatrix, m, p, llt.data());
  StatusSlot slot(rec, m);
  // Sweeps the packed L L' into a generalized inverse in place and returns its rank; dependent
  // rows of L are dropped by the tolerance.
  int32_t r = zsweepr(llt.data(), 0, m - 1, m, rec->sweepStatus, sw.data(), rec->singularTol, sw.data() + m, nullptr,
                      "zd0", nullptr, 0);
  // From here on varianceOut holds the inverse of L L' and no longer anything built from C.
  std::memcpy(rec->varianceOut, llt.data(), llt.size() * sizeof(double));
  if (r == 0) return;
  std::vector<double> lt((size_t)p * m), M((size_t)p * (p + 1) / 2);
  hzmxrt(rec->lMatrix, lt.data(), m, p);
  // M = L' (L L')^- L, the projection onto the row space of L, packed.
  zmxrsr(lt.data(), llt.data(), M.data(), p, m, 0);
  double t1 = zmxins(M.data(), C, p);
  if (t1 == 0.0) return;
  std::vector<double> D((size_t)p * p), MC((size_t)p * (p + 1) / 2);
  // trace((MC)^2) = trace(M C M C): C M C through the symmetric triple product.
  std::memcpy(MC.data(), M.data(), M.size() * sizeof(double));
  zmxsss(C, MC.data(), p, D.data());
  double t2 = zmxins(MC.data(), M.data(), p);
  rec->anovaQuadForm = zmxq1(rec->estimates, M.data(), p, 1);
  // F is the quadratic form over t1 = trace(M C), with t1^2 / trace(M C M C) numerator df. For L
  // the 2 by 2 identity, C = diag(1, 3) and estimates (2, 2): t1 = 4, the form is 8, F = 2 and the
  // df are 16 / 10 = 1.6.
  rec->anovaFValue = rec->anovaQuadForm / t1;
  rec->anovaNumDf = t1 * t1 / t2;
  if (q > 0 && rec->derivMatrices && rec->asyCovMatrix) {
    nrvKrDerivsOver(rec->derivSource, p);
    std::vector<double> g((size_t)q);
    // g holds the derivative of trace(M C) for each covariance parameter, so v below is its
    // delta-method variance, and 2 t1^2 / v matches a scaled chi-square.
    for (int32_t k = 0; k < q; ++k) g[k] = zmxins(M.data(), rec->derivMatrices[k], p);
    double v = zmxq1(g.data(), rec->asyCovMatrix, q, 1);
    // A variance this near zero would make the df explode, so the denominator df and p stay
    // missing.
    if (std::fabs(v) > 1.110223024625157e-13) {
      rec->anovaDenDf = nrvlinf::limitDf(2.0 * t1 * t1 / v, rec->dfUpperBound);
      double pf = zprbf(rec->anovaFValue, rec->anovaNumDf, rec->anovaDenDf);
      rec->anovaProbF = pf < 0.0 ? missing() : pf;
    }
  }
  double lower, upper, density;
  // The p for infinite denominator df: numDf * F is read as chi-square, whose tail is an
  // incomplete gamma with half the df and half the value.
  if (zigamma(&lower, &upper, &density, rec->anovaNumDf * rec->anovaFValue / 2.0, rec->anovaNumDf / 2.0) == 0)
    rec->anovaProbFInf = upper;
}

}  // namespace

// Tests the single element i. Without an estimate vector the caller must have put the estimate in
// estimateOut[0], and without a covariance matrix the variance in varianceOut[0].
extern "C" void nrvlife(LInferenceRec* rec, int32_t i) {
  double est = rec->estimates ? rec->estimates[i] : rec->estimateOut[0];
  if (rec->estimates && rec->estimateOut) rec->estimateOut[0] = est;
  double v;
  const double* C = (rec->hlTest && rec->dfMethod == 1 && rec->krBaseCov) ? rec->krBaseCov : rec->covMatrix;
  if (C) {
    // Diagonal element i of the packed lower triangle: i = 2 gives index 5.
    v = C[(size_t)i * (i + 3) / 2];
    if (rec->varianceOut) rec->varianceOut[0] = v;
  } else {
    v = rec->varianceOut[0];
  }
  rec->estimate = est;
  if (v > rec->varianceTol) rowStatistics(rec, est, v, false);
  else zeroVariance(rec, est, v);
}

extern "C" void nrvlif(LInferenceRec* rec) {
  int32_t m = rec->rowCount, p = rec->columnCount;
  if (m <= 0) {
    rec->estimate = 0.0;
    // An estimate of 0 is below a positive singularTol, so everything comes out missing. The
    // return also skips the chi-square and ANOVA parts.
    zeroVariance(rec, 0.0);
    return;
  }
  const double* C = (rec->hlTest && rec->dfMethod == 1 && rec->krBaseCov) ? rec->krBaseCov : rec->covMatrix;
  // A t test reads just the first row of L, whatever rowCount says.
  if (rec->tTest) {
    double est = 0.0;
    for (int32_t j = 0; j < p; ++j) est += rec->lMatrix[j] * rec->estimates[j];
    rec->estimateOut[0] = est;
    rec->estimate = est;
    double v = zmxq1(rec->lMatrix, C, p, 1);
    rec->varianceOut[0] = v;
    if (v > rec->varianceTol) rowStatistics(rec, est, v, true);
    else zeroVariance(rec, est, v);
  } else {
    StatusSlot slot(rec, m);
    for (int32_t r = 0; r < m; ++r) {
      double s = 0.0;
      const double* row = rec->lMatrix + (size_t)r * p;
      for (int32_t j = 0; j < p; ++j) s += row[j] * rec->estimates[j];
      rec->estimateOut[r] = s;
    }
    rec->estimate = rec->estimateOut[0];
    nrvlinf::packedSandwich(rec->lMatrix, m, p, C, rec->varianceOut);
    // Runs while varianceOut still holds L C L'; the sweep below overwrites it.
    if (!rec->hlTest && rec->dfMethod != 0 && rec->numDf != 0.0) rec->denDf = perTestDf(rec);
    std::vector<double> ownWork;
    double* sw = rec->sweepWork;
    if (!sw) {
      ownWork.assign((size_t)2 * m, 0.0);
      sw = ownWork.data();
    }
    // Must look before the sweep, which replaces these elements. For m = 2 there are three of
    // them.
    bool formed = true;
    for (int64_t e = 0; e < (int64_t)m * (m + 1) / 2; ++e)
      if (isMissing(rec->varianceOut[e])) formed = false;
    int32_t r = zsweepr(rec->varianceOut, 0, m - 1, m, rec->sweepStatus, sw, rec->singularTol, sw + m, nullptr,
                        "zd0", nullptr, 0);
    // A missing variance would only drop its row from the sweep.
    double W = formed ? zmxq1(rec->estimateOut, rec->varianceOut, m, 1) : missing();
    rec->chiSq = W;
    if (isMissing(W)) {
      rec->ordStat = rec->probStat = rec->statValue = rec->chiSq = missing();
    } else if (r == 0 || W < 0.0) {
      // No usable rank: the statistic is infinite-like only when each estimate is clearly
      // non-zero; a single one near zero makes it missing.
      bool someZero = false;
      for (int32_t k = 0; k < m; ++k)
        if (std::fabs(rec->estimateOut[k]) < rec->singularTol) someZero = true;
      if (someZero) {
        rec->ordStat = rec->probStat = rec->statValue = rec->chiSq = missing();
      } else {
        if (rec->denDf == 0.0) {
          rec->statValue = rec->chiSq = rec->probStat = missing();
        } else {
          rec->statValue = rec->chiSq = DBL_MAX;
          rec->probStat = 0.0;
        }
        if (rec->ordinatesRequested) rec->ordStat = missing();
      }
    } else {
      // The rank replaces the number of rows: three rows with one dependent give 2, so W = 8
      // becomes F = 4.
      rec->numDf = r;
      double F = W / r;
      // Comes before the denDf branches because it sets denDf.
      if (rec->hlTest) hotellingLawley(rec, r, &F, false);
      if (rec->statScale != 0.0) F *= rec->statScale;
      rec->statValue = F;
      if (isMissing(rec->denDf)) {
        double pc = zpgx2(r, W);
        rec->probStat = pc < 0.0 ? missing() : pc;
      } else if (rec->denDf == 0.0) {
        rec->probStat = missing();
        if (rec->ordinatesRequested) rec->ordStat = missing();
      } else {
        rec->probStat = fTail(F, r, rec->denDf);
        if (rec->ordinatesRequested) rec->ordStat = fDensity(F, r, rec->denDf);
      }
    }
  }
  if (rec->chiSqRequested) chiSquareTail(rec);
  // Stays last because it overwrites varianceOut, from which W was formed.
  if (rec->anovaFRequested) anovaStatistics(rec, C);
}

extern "C" void nrvlip(LInferenceRec* rec) {
  int32_t m = rec->rowCount > 0 ? rec->rowCount : 1;
  nrvpvd("L'(b u)", rec->estimateOut, m);
  nrvpsym("L'CL", rec->varianceOut, m);
  if (rec->tTest) {
    xpslog(" t = %7.3f ", rec->statValue);
    xpslog(" std = %7.3f ", rec->stdErr);
    xpslog(" df = %7.3f ", rec->denDf);
  } else {
    xpslog(" F = %7.3f ", rec->statValue);
    xpslog(" ndf = %7.3f ", rec->numDf);
    xpslog(" ddf = %7.3f ", rec->denDf);
  }
  xpslog(" p = %7.6f ", rec->probStat);
  if (rec->chiSqRequested) {
    xpslog(" chisq = %7.3f ", rec->chiSq);
    xpslog(" p = %7.6f ", rec->probChiSq);
    xpslog("%n");
  }
}
