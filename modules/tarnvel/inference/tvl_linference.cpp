// Estimates and tests of linear combinations of the fixed effects: one
// element of an estimate vector (tvllife) or the rows of L (tvllif). A
// statistic that cannot be formed is missing; nothing is logged.
#include <cmath>
#include <cstring>

#include "inference/tvl_inference.h"
#include "inference/tvl_work.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/normal.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/linalg/sweep_range.h"
#include "qor/status.h"

namespace {

// Turns an estimate and its variance into a t, z, chi-square or F statistic with p-value and
// limits, all written into the caller's TvlInference record. In the single-row paths a variance
// above the floor goes to rowStatistics and any other to degenerate; several rows are tested
// jointly by sweeping their covariance. Missing values are recognized as NaN, which fails ordinary
// comparisons, so the order and form of the tests matter. varianceOut is workspace as well as
// result: the joint test sweeps it in place and the ANOVA step overwrites it again.
inline double missing() { return qorMissing(); }
inline bool isMissing(double d) { return std::isnan(d); }

// The df is truncated to an integer, so 2.9 counts as 2.
double chiSqTail(double df, double x) {
  const double p = zpgx2((int64_t)df, x);
  return isMissing(p) || p < 0 ? missing() : p;
}

double fTail(double F, double ndf, double ddf) {
  const double p = zprbf(F, ndf, ddf);
  return p < 0 ? missing() : p;
}

// Variance of a single estimate at most the tolerance, or not a number.
void degenerate(TvlInference* r, double e, double v) {
  if (isMissing(e) || isMissing(r->denDf) || std::fabs(e) < r->tolerance || v < 0 || isMissing(v)) {
    r->statistic = r->chiSq = r->stdErr = r->probStatistic = missing();
    // A variance that is merely too small clears the df as well; a negative or missing one leaves
    // denDf as it was.
    if (v >= 0) r->denDf = missing();
  } else {
    r->stdErr = 0;
    if (v == 0 && e == 0) {
      r->denDf = r->probStatistic = r->statistic = r->chiSq = missing();
    } else if (r->denDf == 0) {
      r->statistic = r->chiSq = r->probStatistic = missing();
    } else {
      // A clear estimate with almost no variance: e = 2, v = 0 and 10 df give plus infinity and p
      // = 0.
      r->statistic = r->chiSq = e > 0 ? qorPlusInfinity() : qorMinusInfinity();
      r->probStatistic = 0;
    }
  }
  r->lower = r->upper = r->alpha = r->probChiSq = missing();
}

// p comes in two-sided. With p = 0.04 and a statistic of 2.1, side 1 gives 0.02 and side -1 gives
// 0.98.
double applySides(double p, int32_t side, double stat) {
  if (isMissing(p) || side == 0) return p;
  if (side < 0) return stat < 0 ? p / 2 : 1 - p / 2;
  return stat > 0 ? p / 2 : 1 - p / 2;
}

// Every method but 1 lands in Satterthwaite, so callers rule out method 0 first.
double rowDf(TvlInference* r) { return r->dfMethod == 1 ? KenwardRoger(r) : Satterthwaite(r); }

// The statistic, p-value and limits of one row with variance v above the
// tolerance; fromRows marks tvllif's variant.
void rowStatistics(TvlInference* r, double e, double v, bool fromRows) {
  r->stdErr = std::sqrt(v);
  double t = e / r->stdErr;
  if (r->dfMethod != 0 && (r->tMode || fromRows)) {
    // One row, whatever the caller keeps in rowCount (the number of estimates of a table).
    const int32_t rows = r->rowCount;
    r->rowCount = 1;
    r->denDf = rowDf(r);
    r->rowCount = rows;
  }
  // The scale enters chiSq squared but never stdErr, so the symmetric limits below stay unscaled.
  if (r->fScale != 0) t *= r->fScale;
  r->statistic = t;
  r->chiSq = t * t;
  double p;
  bool sides = true;
  if (r->tMode) {
    if (r->denDf == 0) {
      p = missing();
      sides = false;
    } else {
      p = fTail(t * t, 1, r->denDf);
    }
  } else {
    p = chiSqTail(1, t * t);
    if (r->dfMethod != 0 && !isMissing(p)) p /= 2;  // a parameter on its boundary
  }
  r->probStatistic = sides ? applySides(p, r->testSide, t) : p;
  if (!r->limitsRequested) return;
  r->lower = r->upper = missing();
  if (isMissing(r->alpha)) return;
  // The replacement is stored in the record, so the caller finds 0.05 there afterwards.
  if (r->alpha <= 0 || r->alpha >= 1) r->alpha = 0.05;
  const int32_t side = fromRows ? r->testSide : r->limitSide;
  // Two-sided limits split alpha: 0.05 gives P = 0.975, while a one-sided limit uses P = 0.95.
  const double a = side == 0 ? r->alpha / 2 : r->alpha, P = 1 - a;
  double q;
  if (r->tMode) {
    if (zqt(&q, P, r->denDf) != 0) return;
  } else if (r->dfMethod == 2) {
    // Limits of a variance from the chi-square with Satterthwaite df.
    const double nu = r->denDf != 0 ? r->denDf : 2 * r->chiSq;
    double c;
    if ((fromRows || r->limitSide != 1) && zqc(&c, P, nu) == 0) {
      // The upper quantile yields the lower limit: nu = 10, e = 2 and P = 0.975 have c near 20.48
      // and lo near 0.98. A bound on the wrong side of e stays missing, as with a negative e.
      const double lo = nu * e / c;
      if (!(lo > e)) r->lower = lo;
    }
    if ((fromRows || r->limitSide != -1) && zqc(&c, a, nu) == 0) {
      const double hi = nu * e / c;
      if (!(hi < e)) r->upper = hi;
    }
    return;
  } else {
    q = zprobit(P);
  }
  const double h = q * r->stdErr;
  if (isMissing(h)) return;
  r->lower = e - h;
  r->upper = e + h;
  if (fromRows && r->testSide < 0) r->lower = qorMinusInfinity();
  if (fromRows && r->testSide > 0) r->upper = qorPlusInfinity();
}

// The rows' status buffer, or one of k bytes for this call.
struct StatusBuffer {
  // Must stay declared before data, whose initializer reads it. The size is in doubles: k = 9 asks
  // for 2, which is 16 bytes.
  TvlWork own;
  char* data;
  StatusBuffer(TvlInference* r, int32_t k)
      : own(r->sweepStatus && r->statusCapacity >= k ? 0 : k / 8 + 1),
        data(own.data ? reinterpret_cast<char*>(own.data) : r->sweepStatus) {}
};

void anovaStatistics(TvlInference* r) {
  const int32_t k = r->rowCount, p = r->fixedCount, m = r->covParmCount;
  r->anovaNumDf = r->anovaDenDf = r->anovaF = r->anovaProbF = r->anovaQuadForm = missing();
  r->anovaProbChiSq = missing();
  const int64_t pk = (int64_t)k * (k + 1) / 2, pp = (int64_t)p * (p + 1) / 2;
  // From here varianceOut no longer describes the estimates; it takes L L' and then its
  // generalized inverse.
  std::memset(r->varianceOut, 0, 8 * (size_t)pk);
  zmxrrt(r->lRows, k, p, r->varianceOut);
  StatusBuffer status(r, k);
  // The sweep uses two areas of k doubles, so a sweepWork supplied by the record must hold 2 k.
  TvlWork sweep(r->sweepWork ? 0 : 2 * k);
  double* sw = r->sweepWork ? r->sweepWork : sweep.data;
  const int32_t rank = zsweepr(r->varianceOut, 0, k - 1, k, status.data, sw, r->tolerance, sw + k, nullptr, "zd0",
                               nullptr, 0);
  if (rank == 0) return;
  // M = L' (L L')- L, in the df-support record's areas when there is one.
  TvlWork ownM(r->modelCov ? 0 : pp), ownDense(r->denseWork ? 0 : (int64_t)p * p);
  // Method 1 builds M in packedWork and so leaves modelCov intact; the other methods overwrite
  // modelCov.
  double* M = ownM.data ? ownM.data : r->dfMethod == 1 ? r->packedWork : r->modelCov;
  double* dense = r->denseWork ? r->denseWork : ownDense.data;
  TvlWork lt((int64_t)p * k);
  hzmxrt(r->lRows, lt.data, k, p);
  zmxrsr(lt.data, r->varianceOut, M, p, k, 0);
  const double* C = r->solutionCov;
  const double T = zmxins(M, C, p);
  if (T == 0) return;
  // tr(MC MC) = tr(M (C M C)).
  TvlWork cmc(pp);
  std::memcpy(cmc.data, M, 8 * (size_t)pp);
  zmxsss(C, cmc.data, p, dense);
  const double T2 = zmxins(cmc.data, M, p);
  r->anovaQuadForm = zmxq1(r->solution, M, p, 1);
  r->anovaF = r->anovaQuadForm / T;
  // Equal eigenvalues of MC count fully, unequal ones less: 1 and 1 give 4 / 2 = 2 df, 3 and 1
  // give 16 / 10 = 1.6.
  r->anovaNumDf = T * T / T2;
  double v = 0;
  if (m > 0 && r->covDerivatives && r->covParmCov) {
    TvlWork own(r->gradientWork ? 0 : m);
    double* g = r->gradientWork ? r->gradientWork : own.data;
    // A parameter without a derivative matrix contributes a zero gradient.
    for (int32_t j = 0; j < m; ++j) g[j] = r->covDerivatives[j] ? zmxins(M, r->covDerivatives[j], p) : 0;
    v = zmxq1(g, r->covParmCov, m, 1);
  }
  // v is the approximate variance of T, from its gradient g and the parameters' covariance. T = 4
  // and v = 2 give 16 df; without any variance the df falls back to 1.
  r->anovaDenDf = v == 0 ? 1 : 2 * T * T / v;
  r->anovaProbF = fTail(r->anovaF, r->anovaNumDf, r->anovaDenDf);
  if (r->chiSqRequested) r->anovaProbChiSq = chiSqTail(std::floor(r->anovaNumDf), r->anovaF);
}

// The floor of a single variance: the record's own, or its tolerance.
double varianceFloor(const TvlInference* r) { return r->varianceFloor > 0 ? r->varianceFloor : r->tolerance; }

}  // namespace

extern "C" void tvllife(TvlInference* r, int32_t j) {
  double e;
  if (r->solution) {
    e = r->solution[j];
    r->estimatesOut[0] = e;
  } else {
    e = r->estimatesOut[0];
  }
  r->estimate = e;
  double v;
  if (r->solutionCov) {
    // Diagonal element j of the packed lower triangle, j (j + 1) / 2 + j: j = 2 reads index 5.
    v = r->solutionCov[(int64_t)j * (j + 3) / 2];
    r->varianceOut[0] = v;
  } else {
    v = r->varianceOut[0];
  }
  // Negated so that a NaN variance also goes to degenerate.
  if (!(v > varianceFloor(r))) {
    degenerate(r, e, v);
    return;
  }
  rowStatistics(r, e, v, false);
}

extern "C" void tvllif(TvlInference* r) {
  const int32_t k = r->rowCount, p = r->fixedCount;
  if (k <= 0) {
    r->varianceOut[0] = 0;
    r->estimate = 0;
    degenerate(r, 0, 0);
    return;
  }
  if (r->tMode || r->zMode) {
    double e = 0;
    // Only the first row of L is read in these modes, whatever rowCount says.
    for (int32_t c = 0; c < p; ++c) e += r->lRows[c] * r->solution[c];
    r->estimatesOut[0] = r->estimate = e;
    const double v = zmxq1(r->lRows, r->solutionCov, p, 1);
    r->varianceOut[0] = v;
    if (!(v > varianceFloor(r))) degenerate(r, e, v);
    else rowStatistics(r, e, v, true);
  } else {
    StatusBuffer status(r, k);
    for (int32_t i = 0; i < k; ++i) {
      double e = 0;
      const double* row = r->lRows + (int64_t)i * p;
      for (int32_t c = 0; c < p; ++c) e += row[c] * r->solution[c];
      r->estimatesOut[i] = e;
    }
    r->estimate = r->estimatesOut[0];
    zmxrsr(r->lRows, r->solutionCov, r->varianceOut, k, p, 0);
    // Runs before the sweep, while varianceOut is still the covariance and numDf the caller's
    // value; an incoming numDf of 0 skips it.
    if (r->dfMethod != 0 && r->numDf != 0) r->denDf = rowDf(r);
    TvlWork sweep(r->sweepWork ? 0 : 2 * k);
    double* sw = r->sweepWork ? r->sweepWork : sweep.data;
    const int32_t rank = zsweepr(r->varianceOut, 0, k - 1, k, status.data, sw, r->tolerance, sw + k, nullptr, "zd0",
                                 nullptr, 0);
    // The quadratic form of the estimates in the swept matrix: a single row with estimate 3 and
    // variance 4 gives 9 / 4 = 2.25.
    r->chiSq = zmxq1(r->estimatesOut, r->varianceOut, k, 1);
    if (rank == 0 || r->chiSq < 0) {
      bool someZero = false;
      for (int32_t i = 0; i < k; ++i)
        if (std::fabs(r->estimatesOut[i]) < r->tolerance) someZero = true;
      // With no usable form, one estimate near zero or unusable df makes the test missing;
      // otherwise it counts as infinitely significant.
      if (someZero || isMissing(r->denDf) || r->denDf == 0) {
        r->statistic = r->chiSq = r->probStatistic = missing();
      } else {
        r->statistic = r->chiSq = qorPlusInfinity();
        r->probStatistic = 0;
      }
    } else {
      r->numDf = rank;
      const double F = r->chiSq / rank;
      r->statistic = r->fScale != 0 ? F * r->fScale : F;
      // Missing df means a chi-square test on the rank, whereas a df of exactly 0 means no
      // p-value.
      if (isMissing(r->denDf)) r->probStatistic = chiSqTail(std::floor(r->numDf), r->chiSq);
      else if (r->denDf == 0) r->probStatistic = missing();
      else r->probStatistic = fTail(r->statistic, r->numDf, r->denDf);
    }
  }
  if (r->chiSqRequested)
    r->probChiSq = r->numDf == 0 || isMissing(r->chiSq) ? missing() : chiSqTail(std::floor(r->numDf), r->chiSq);
  // Has to come last, since it overwrites varianceOut.
  if (r->anovaRequested) anovaStatistics(r);
}
