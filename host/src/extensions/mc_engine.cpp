// The comparison family, its t statistics and the single-step adjustments.
#include "extensions/mc_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "extensions/mc_mvt.h"
#include "qor/comparisons/t_kernels.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/normal.h"
#include "qor/distributions/range_distributions.h"
#include "qor/hypotheses/mc_request.h"
#include "qor/status.h"

namespace qor::host::mc {

namespace {

// Turns a set of estimates and their packed covariance into a family of contrasts with critical
// values, adjusted p-values and confidence limits. PrepareFamily has to run first: it fills the
// Engine with the contrast rows, the kernels' t, the valid comparisons, their rank and the
// correlation class. ComputeAdjustment then runs SingleStep, which asks a Methods object for one
// critical value per distinct df and one p-value per valid comparison, lets StepDown follow when
// requested, and finally writes the caller's records. The Engine carries the state between these
// calls, and NaN marks a result that could not be had.
const double kRelTol = 1e-8;
// Error bound of the multivariate-t probabilities.
const double kMvtTolerance = 1e-5;

// A df that is missing, zero, negative or above the 32-bit integer range counts as infinite, which
// switches the callers to the normal or chi-square limit.
bool IsInf(double df) { return !(df > 0.0) || std::isnan(df) || std::isinf(df) || df > 2147483647.0; }
// The range, Dunnett and maximum modulus requests express infinite df as the missing value.
double DistDf(double df) { return IsInf(df) ? qorMissing() : df; }

// Reads a symmetric matrix stored as its lower triangle by rows, where row i starts at i(i+1)/2.
// Element (1, 2) is swapped to (2, 1) and found at 3 + 1 = 4.
double Cov(const double* C, int i, int j) {
  if (i < j) std::swap(i, j);
  return C[(int64_t)i * (i + 1) / 2 + j];
}

// Returns 0 for uncorrelated estimates of equal variance, 1 for uncorrelated ones of unequal
// variance and 2 as soon as one covariance is nonzero. Lambdas and the exact flag depend on these
// codes.
int CorrelationClass(const double* C, int k) {
  double maxVar = 0.0;
  for (int i = 0; i < k; i++) maxVar = std::max(maxVar, std::fabs(Cov(C, i, i)));
  // The tolerance scales with the largest variance, so the class does not change with the units of
  // the data; an all-zero diagonal falls back to an absolute tolerance.
  const double tol = kRelTol * (maxVar > 0.0 ? maxVar : 1.0);
  bool diagonal = true, equal = true;
  for (int i = 0; i < k; i++) {
    if (std::fabs(Cov(C, i, i) - Cov(C, 0, 0)) > tol) equal = false;
    for (int j = 0; j < i; j++)
      if (std::fabs(Cov(C, i, j)) > tol) diagonal = false;
  }
  return diagonal ? (equal ? 0 : 1) : 2;
}

// Rank of a symmetric positive semidefinite m x m matrix by pivoted Cholesky.
int SymmetricRank(std::vector<double> A, int m) {
  double maxd = 0.0;
  for (int i = 0; i < m; i++) maxd = std::max(maxd, A[(size_t)i * m + i]);
  // Pivots at or below this share of the largest diagonal element count as rounding residue. For
  // rows (1, 1) and (1, 1) the first step leaves 1 - 1 = 0 on the diagonal, so the rank is 1.
  const double tol = 1e-9 * (maxd > 0.0 ? maxd : 1.0);
  std::vector<int> used(m, 0);
  int r = 0;
  for (int step = 0; step < m; step++) {
    int p = -1;
    double best = tol;
    for (int i = 0; i < m; i++)
      if (!used[i] && A[(size_t)i * m + i] > best) {
        best = A[(size_t)i * m + i];
        p = i;
      }
    if (p < 0) break;
    // Marked before the elimination so that the pivot's row and column stay unchanged while the
    // loops below still read them.
    used[p] = 1;
    r++;
    const double d = A[(size_t)p * m + p];
    for (int i = 0; i < m; i++)
      for (int j = 0; j < m; j++)
        if (!used[i] && !used[j]) A[(size_t)i * m + j] -= A[(size_t)i * m + p] * A[(size_t)p * m + j] / d;
  }
  return r;
}

double FQuantileUpper(double alpha, double ndf, double ddf) {
  // x with P(F > x) = alpha, by bisection on the log scale.
  double lo = 1e-8, hi = 1.0;
  while (zprbf(hi, ndf, ddf) > alpha && hi < 1e12) hi *= 2.0;
  // The bracket holds the quantile because the upper tail falls as x grows: a tail still above
  // alpha moves lo up, otherwise hi comes down.
  for (int it = 0; it < 200 && hi - lo > 1e-13 * hi; it++) {
    // While the ends differ by more than a factor of 4 the geometric mean halves the bracket on
    // the log scale, as from 1e-8 and 1 to 1e-4; after that the plain midpoint is enough.
    const double mid = std::sqrt(lo * hi) > 0.0 && hi / lo > 4.0 ? std::sqrt(lo * hi) : 0.5 * (lo + hi);
    if (zprbf(mid, ndf, ddf) > alpha)
      lo = mid;
    else
      hi = mid;
  }
  return 0.5 * (lo + hi);
}

double ChiQuantileUpper(double alpha, double df) {
  double x;
  // zqc works from the lower tail, hence 1 - alpha.
  if (zqc(&x, 1.0 - alpha, df) != 0) return qorMissing();
  return x;
}

}  // namespace

bool ExchangeableMeans(const double* C, const std::vector<int>& means) {
  double maxVar = 0.0;
  for (int i : means) maxVar = std::max(maxVar, std::fabs(Cov(C, i, i)));
  const double tol = kRelTol * (maxVar > 0.0 ? maxVar : 1.0);
  // A single mean has no covariance to compare, and the next line reads means[1].
  if (means.size() < 2) return false;
  // The first variance and the first covariance are the reference for the rest. A shared
  // covariance need not be zero, since it cancels in differences: variance 3 and covariance 1 give
  // each difference the variance 2(3 - 1) = 4.
  const double var = Cov(C, means[0], means[0]), cov = Cov(C, means[1], means[0]);
  for (size_t a = 0; a < means.size(); a++) {
    if (std::fabs(Cov(C, means[a], means[a]) - var) > tol) return false;
    for (size_t b = 0; b < a; b++)
      if (std::fabs(Cov(C, means[a], means[b]) - cov) > tol) return false;
  }
  return true;
}

// One-factor fit R_ij ~ l_i l_j over the off-diagonal elements (Hsu).
std::vector<double> OneFactor(const std::vector<double>& R, int m) {
  std::vector<double> l(m, 0.0);
  double mean = 0.0;
  int cnt = 0;
  for (int i = 0; i < m; i++)
    for (int j = 0; j < m; j++)
      if (i != j) {
        mean += R[(size_t)i * m + j];
        cnt++;
      }
  mean = cnt ? mean / cnt : 0.0;
  // Starts from the loading that would reproduce the average correlation, floored at 0.01 so that
  // the first sweep has no zero divisor. With every correlation at 0.5 the start, 0.7071, is
  // already the solution.
  for (int i = 0; i < m; i++) l[i] = std::sqrt(std::max(mean, 1e-4));
  for (int it = 0; it < 500; it++) {
    double change = 0.0;
    for (int i = 0; i < m; i++) {
      double num = 0.0, den = 0.0;
      for (int j = 0; j < m; j++)
        if (j != i) {
          num += R[(size_t)i * m + j] * l[j];
          den += l[j] * l[j];
        }
      // Least squares for l_i with the other loadings held fixed. Updates are made in place, so
      // later elements of a sweep use the new values; with m = 1 there is nothing to fit and the
      // start value stays.
      double v = den > 0.0 ? num / den : l[i];
      // Keeps each loading strictly between 0 and 1, so negative correlations are fitted by a
      // value near zero.
      v = std::min(std::max(v, 1e-6), 0.999999);
      change = std::max(change, std::fabs(v - l[i]));
      l[i] = v;
    }
    if (change < 1e-13) break;
  }
  return l;
}

namespace {

// Evaluates the methods for one prepared Engine: P gives the adjusted p-value and Critical the
// matching bound for the same method code. It borrows the Engine, which has to outlive it.
struct Methods {
  Engine* e;
  bool twoSided;
  std::map<double, std::unique_ptr<MultivariateT>> mvt;

  // Keeps one distribution object per df, since many comparisons usually share a df. It is built
  // from e->corr, which PrepareFamily fills for families -5 and -6, the ones that get here.
  MultivariateT& Mvt(double df) {
    auto it = mvt.find(df);
    if (it != mvt.end()) return *it->second;
    auto p = std::make_unique<MultivariateT>(e->corr, (int)e->index.size(), IsInf(df) ? NAN : df);
    MultivariateT& ref = *p;
    mvt[df] = std::move(p);
    return ref;
  }

  // Dunnett lambdas of the valid comparisons: from the control's variance for
  // uncorrelated estimates, otherwise the one-factor fit of their correlation.
  std::vector<double> Lambdas() {
    const int m = (int)e->index.size();
    // Only the first m entries are set; the other 2m stay zero.
    std::vector<double> lam(3 * (size_t)m, 0.0);
    if (e->correlationClass < 2) {
      const int c = e->block.controlLevel;
      const double vc = Cov(e->block.covariance, c, c);
      int pos = 0;
      for (int j : e->index) {
        // The family skips the control, so comparison numbers from the control's position on are
        // one behind the mean's. With control 1 of three means, comparisons 0 and 1 belong to
        // means 0 and 2.
        int i = j < c ? j : j + 1;
        const double vi = Cov(e->block.covariance, i, i);
        // The product of two lambdas is the correlation of two differences that share the control.
        // Equal variances give sqrt(1/2) each, hence 0.5.
        lam[pos++] = std::sqrt(vc / (vi + vc));
      }
    } else {
      std::vector<double> l = OneFactor(e->corr, m);
      for (int i = 0; i < m; i++) lam[i] = l[i];
    }
    return lam;
  }

  // The Dunnett distribution of the valid comparisons: probability at value
  // (mode 1) or quantile at probability value (mode 2).
  int32_t Dunnett(int32_t mode, double value, double df, DunnettRequest* r) {
    const int m = (int)e->index.size();
    std::vector<double> lam = Lambdas();
    std::vector<double> mult(m, 1.0);
    std::memset(r, 0, sizeof *r);
    // The request codes two-sided as 1 and one-sided as 2.
    r->sides = twoSided ? 1 : 2;
    r->mode = mode;
    if (mode == RANGE_MODE_PROBABILITY)
      r->quantile = value;
    else
      r->probability = value;
    r->df = DistDf(df);
    r->count = m;
    r->lambdas = lam.data();
    r->multiplicities = mult.data();
    const int32_t st = zprbmdt(r);
    // The request outlives this call but lam and mult do not, so no pointer into them may remain.
    r->lambdas = r->scaled_lambdas = r->inverse_roots = r->multiplicities = nullptr;
    return st;
  }

  // P(max statistic <= c) of the family's own method.
  double OwnCdf(double c, double df, bool* ok) {
    const int m = (int)e->index.size();
    *ok = true;
    if (e->family == -1) {
      RangeDistRequest r;
      std::memset(&r, 0, sizeof r);
      r.mode = RANGE_MODE_PROBABILITY;
      // The studentized range divides by the standard error of one mean, t by that of a
      // difference, which is sqrt(2) times larger.
      r.quantile = std::sqrt(2.0) * c;
      r.count = e->k;
      r.df = DistDf(df);
      *ok = zprbmrg(&r) == 0;
      return r.probability;
    }
    if (e->family >= -4 && e->family <= -2) {
      DunnettRequest r;
      *ok = Dunnett(RANGE_MODE_PROBABILITY, c, df, &r) == 0;
      return r.probability;
    }
    // The one-sided event bounds each statistic from above only.
    std::vector<double> lo(m, twoSided ? -c : -HUGE_VAL), hi(m, c);
    return Mvt(df).probability(lo.data(), hi.data(), kMvtTolerance);
  }

  // Inverse of OwnCdf at 1 - alpha, with the sqrt(2) of the range undone. Two means at alpha 0.05
  // and infinite df give 2.772 / 1.414 = 1.96, the ordinary normal bound.
  double OwnQuantile(double df) {
    const double conf = 1.0 - e->block.alpha;
    if (e->family == -1) {
      RangeDistRequest r;
      std::memset(&r, 0, sizeof r);
      r.mode = RANGE_MODE_QUANTILE;
      r.probability = conf;
      r.count = e->k;
      r.df = DistDf(df);
      if (zprbmrg(&r) != 0) return qorMissing();
      return r.quantile / std::sqrt(2.0);
    }
    if (e->family >= -4 && e->family <= -2) {
      DunnettRequest r;
      if (Dunnett(RANGE_MODE_QUANTILE, conf, df, &r) != 0) return qorMissing();
      return r.quantile;
    }
    return MaxQuantile(Mvt(df), conf, twoSided, kMvtTolerance);
  }

  // Adjusted p-value of a comparison with the kernels' t.
  double P(int method, double t, double df, double rawP) {
    // Counts the valid comparisons only, so one without a t does not make the adjustment stricter.
    const int m = (int)e->index.size();
    // The statistic compared with the upper bound of the maximum.
    const double s = twoSided ? std::fabs(t) : -t;
    switch (method) {
      case -6:
        return rawP;
      case -1:
        return std::min(1.0, m * rawP);
      case -2:
        // Treats the m tests as independent. With m = 3 and a raw p of 0.02 this gives 1 - 0.98^3
        // = 0.0588, against 0.06 from the Bonferroni product above.
        return 1.0 - std::pow(1.0 - rawP, m);
      case -3: {
        // One group of scale 1 repeated m times stands for m statistics of equal scale.
        double sigma = 1.0, mm = m;
        MaxModRequest r;
        std::memset(&r, 0, sizeof r);
        r.mode = RANGE_MODE_PROBABILITY;
        r.quantile = std::fabs(t);
        r.df = DistDf(df);
        r.count = 1;
        r.scales = &sigma;
        r.multiplicities = &mm;
        if (zprbmxm(&r) != 0) return qorMissing();
        return std::max(0.0, 1.0 - r.probability);
      }
      case -4: {
        // Scheffe: t squared over the rank of the contrasts is referred to F with rank and df
        // degrees of freedom. With t = 3 and rank 3 the F value is 3.
        const double x = t * t / e->rank;
        if (IsInf(df)) return zpgx2f(t * t, e->rank);
        const double p = zprbf(x, e->rank, df);
        return p < 0.0 ? qorMissing() : p;
      }
      default: {
        bool ok;
        if (e->family == -5 || e->family == -6) {
          const int mm = (int)e->index.size();
          std::vector<double> lo(mm, twoSided ? -s : -HUGE_VAL), hi(mm, s);
          return std::max(0.0, 1.0 - Mvt(df).probability(lo.data(), hi.data(), kMvtTolerance));
        }
        const double c = OwnCdf(s, df, &ok);
        return ok ? std::max(0.0, 1.0 - c) : qorMissing();
      }
    }
  }

  // The bound at which P would return alpha, on the scale of the t statistic, so that FillRecords
  // can multiply it by a standard error.
  double Critical(int method, double df) {
    const int m = (int)e->index.size();
    const double a = e->block.alpha;
    switch (method) {
      case -6:
        return TQuantile(twoSided ? 1.0 - a / 2.0 : 1.0 - a, df);
      case -1:
        return TQuantile(twoSided ? 1.0 - a / (2.0 * m) : 1.0 - a / m, df);
      case -2: {
        // Per-comparison confidence that multiplies up to 1 - alpha over m tests. For m = 2 and
        // alpha 0.0975 it is 0.95, which the two-sided case turns into the 0.975 quantile.
        const double q = std::pow(1.0 - a, 1.0 / m);
        return TQuantile(twoSided ? 1.0 - (1.0 - q) / 2.0 : q, df);
      }
      case -3: {
        double sigma = 1.0, mm = m;
        MaxModRequest r;
        std::memset(&r, 0, sizeof r);
        r.mode = RANGE_MODE_QUANTILE;
        r.probability = 1.0 - a;
        r.df = DistDf(df);
        r.count = 1;
        r.scales = &sigma;
        r.multiplicities = &mm;
        if (zprbmxm(&r) != 0) return qorMissing();
        return r.quantile;
      }
      case -4:
        if (IsInf(df)) return std::sqrt(ChiQuantileUpper(a, e->rank));
        // Solves t * t / rank = F for t, the inverse of the step in P.
        return std::sqrt(e->rank * FQuantileUpper(a, e->rank, df));
      default:
        return OwnQuantile(df);
    }
  }
};

}  // namespace

double TLower(double t, double df) {
  if (std::isnan(t)) return qorMissing();
  if (IsInf(df)) return zprbnrm(t);
  const double p = zpgt2f(t * t, df);
  // zpgt2f gives the two-sided tail of t squared, which has lost the sign; half of it is the lower
  // tail for a negative t and the upper tail otherwise.
  return t < 0.0 ? 0.5 * p : 1.0 - 0.5 * p;
}

double TQuantile(double p, double df) {
  if (IsInf(df)) return zprobit(p);
  double x;
  if (zqt(&x, p, df) != 0) return qorMissing();
  return x;
}

bool PrepareFamily(Engine* e) {
  const McParmBlock& b = e->block;
  e->k = b.estimateCount;
  e->family = b.family;
  e->method = b.method;
  // Stays negative until the family is complete, which is how ComputeAdjustment recognizes a
  // failed preparation.
  e->correlationClass = -1;
  e->n = 0;
  const int k = e->k;
  McRequest* r = e->request;
  if (!r || k < 1 || !b.covariance || !b.estimates) return false;
  char side = b.sidedness ? b.sidedness : 'B';
  // These two control families carry their own direction and override the requested side.
  if (e->family == -3) side = 'U';
  if (e->family == -4) side = 'L';
  if (side != 'B' && side != 'U' && side != 'L') side = 'B';
  e->side = side;
  std::vector<std::pair<int, int>> pairs;
  switch (e->family) {
    case -1:
      if (k < 2) return false;
      // The order of the pairs is a contract: records, per-comparison df and the contrast rows are
      // all indexed by it.
      for (int i = 0; i < k; i++)
        for (int j = i + 1; j < k; j++) pairs.push_back({i, j});
      break;
    case -2:
    case -3:
    case -4:
      if (k < 2 || b.controlLevel < 0 || b.controlLevel >= k) return false;
      for (int i = 0; i < k; i++)
        if (i != b.controlLevel) pairs.push_back({i, b.controlLevel});
      break;
    case -5:
    case -6:
      // A second member of -1 means there is no other mean to subtract.
      for (int i = 0; i < k; i++) pairs.push_back({i, -1});
      break;
    default:
      return false;
  }
  const int n = (int)pairs.size();
  e->n = n;
  e->coef.assign((size_t)n * k, 0.0);
  // Weights of the average, as the kernels form them.
  std::vector<double> w(k, 1.0);
  double W = 0.0;
  bool wMissing = false;
  for (int j = 0; j < k; j++) {
    if (b.averageWeights)
      w[j] = b.averageWeights[j];
    else if (b.equalWeights)
      w[j] = 1.0;
    else {
      // Without given or equal weights the average is weighted by inverse variance. One zero
      // variance makes those weights unusable, and the rows below then use 1/k throughout.
      const double v = Cov(b.covariance, j, j);
      if (v == 0.0) wMissing = true;
      w[j] = v == 0.0 ? 0.0 : 1.0 / v;
    }
    W += w[j];
  }
  for (int c = 0; c < n; c++) {
    double* row = &e->coef[(size_t)c * k];
    const int i = pairs[c].first, j = pairs[c].second;
    if (e->family == -5) {
      // The contrast is the mean minus the weighted average, which includes the mean itself. Three
      // equal weights give 2/3, -1/3, -1/3 for the first mean.
      for (int l = 0; l < k; l++) row[l] = -(wMissing || std::isnan(W) ? 1.0 / k : w[l] / W);
      row[i] += 1.0;
    } else {
      row[i] += 1.0;
      if (j >= 0) row[j] -= 1.0;
    }
  }
  // t statistics through the kernels, with the family's sidedness.
  const char savedSide = r->sidedness;
  // The request belongs to the caller; its side and current record are borrowed for the kernel
  // calls and put back after the loop.
  McComparisonRecord* savedCurrent = r->current;
  r->sidedness = side;
  McComparisonRecord* records = (McComparisonRecord*)b.comparisons;
  e->tKernel.assign(n, qorMissing());
  e->estimate.assign(n, qorMissing());
  e->stdErr.assign(n, qorMissing());
  e->valid.assign(n, 0);
  for (int c = 0; c < n; c++) {
    McComparisonRecord local;
    std::memset(&local, 0, sizeof local);
    // The kernels leave the estimate and standard error in the current record, so a scratch one
    // serves when the caller supplies none.
    McComparisonRecord* rec = records ? &records[c] : &local;
    r->current = rec;
    const int i = pairs[c].first, j = pairs[c].second;
    double t;
    if (e->family == -5)
      t = zlsmtda(r, i);
    else if (e->family == -6)
      t = zlsmt(r, i);
    else
      t = zlsmtd(r, i, j);
    e->tKernel[c] = t;
    e->estimate[c] = rec->estimate;
    e->stdErr[c] = rec->stdErr;
    e->valid[c] = !std::isnan(t);
  }
  r->current = savedCurrent;
  r->sidedness = savedSide;
  e->index.clear();
  for (int c = 0; c < n; c++)
    if (e->valid[c]) e->index.push_back(c);
  const int m = (int)e->index.size();
  // The covariance and correlation of the comparisons (m x m) serve the
  // multivariate-t methods, the simulation and the step-down tests; the
  // single-step methods of all pairs do without them, which keeps a family
  // of many thousand pairs within memory.
  const bool matrices = e->family != -1 || b.method == -5 || b.stepdown[0] != 0;
  e->cov.clear();
  e->corr.clear();
  if (matrices) {
    e->cov.assign((size_t)m * m, 0.0);
    for (int a = 0; a < m; a++)
      for (int c = 0; c < m; c++) {
        const double* ra = &e->coef[(size_t)e->index[a] * k];
        const double* rc = &e->coef[(size_t)e->index[c] * k];
        double s = 0.0;
        for (int i = 0; i < k; i++) {
          if (ra[i] == 0.0) continue;
          for (int j = 0; j < k; j++)
            if (rc[j] != 0.0) s += ra[i] * Cov(b.covariance, i, j) * rc[j];
        }
        // Element of C S C', with rows and columns numbered by position in index, not by
        // comparison number.
        e->cov[(size_t)a * m + c] = s;
      }
    e->corr.assign((size_t)m * m, 0.0);
    for (int a = 0; a < m; a++)
      for (int c = 0; c < m; c++) {
        const double d = std::sqrt(e->cov[(size_t)a * m + a] * e->cov[(size_t)c * m + c]);
        // The diagonal is set to exactly 1 to be free of rounding, and a comparison of zero
        // variance is given correlation 0 with the others.
        e->corr[(size_t)a * m + c] = a == c ? 1.0 : (d > 0.0 ? e->cov[(size_t)a * m + c] / d : 0.0);
      }
    e->rank = SymmetricRank(e->cov, m);
  } else {
    // rank(C S C') = rank(N S N) with N = C'C over the valid rows: k x k.
    std::vector<double> N((size_t)k * k, 0.0), NS((size_t)k * k, 0.0), R((size_t)k * k, 0.0);
    // The work grows with k squared instead of m squared: 200 means have 19900 pairs, yet N holds
    // only 40000 elements.
    for (int a = 0; a < m; a++) {
      const double* ra = &e->coef[(size_t)e->index[a] * k];
      for (int i = 0; i < k; i++) {
        if (ra[i] == 0.0) continue;
        for (int j = 0; j < k; j++) N[(size_t)i * k + j] += ra[i] * ra[j];
      }
    }
    for (int i = 0; i < k; i++)
      for (int j = 0; j < k; j++) {
        double s = 0.0;
        for (int l = 0; l < k; l++) s += N[(size_t)i * k + l] * Cov(b.covariance, l, j);
        NS[(size_t)i * k + j] = s;
      }
    for (int i = 0; i < k; i++)
      for (int j = 0; j < k; j++) {
        double s = 0.0;
        for (int l = 0; l < k; l++) s += NS[(size_t)i * k + l] * N[(size_t)l * k + j];
        R[(size_t)i * k + j] = s;
      }
    e->rank = SymmetricRank(R, k);
  }
  e->dfEach.assign(n, b.df);
  if (b.dfPerComparison)
    for (int c = 0; c < n; c++) e->dfEach[c] = b.dfPerComparison[c];
  e->correlationClass = CorrelationClass(b.covariance, k);
  const bool control = e->family <= -2 && e->family >= -4;
  // All pairs are exact only for uncorrelated estimates of equal variance. Control families stay
  // exact with unequal variances, because the lambdas then reproduce the correlations, and lose
  // this only when OneFactor has to fit them.
  e->exact = (e->family == -1 && e->correlationClass != 0) || (control && e->correlationClass == 2) ? 0 : 1;
  return true;
}

void FillRecords(Engine* e) {
  McComparisonRecord* records = (McComparisonRecord*)e->block.comparisons;
  if (!records) return;
  for (int c = 0; c < e->n; c++) {
    McComparisonRecord* rec = &records[c];
    // With per-comparison df each record needs its own bound; otherwise the common one applies.
    const double crit = e->block.dfPerComparison ? e->criticalValues[c] : e->criticalValue;
    if (!e->valid[c]) {
      rec->t = rec->lower = rec->upper = rec->adjustedP = qorMissing();
      continue;
    }
    // The reported t keeps the sign of the estimate, unlike tKernel, which is folded or negated by
    // side.
    rec->t = e->estimate[c] / e->stdErr[c];
    const double half = crit * e->stdErr[c];
    // Side L has only an upper limit and side U only a lower one. An estimate of 2 with standard
    // error 0.5 and bound 2 gives limits 1 and 3.
    rec->lower = e->side == 'L' || std::isnan(crit) ? qorMissing() : e->estimate[c] - half;
    rec->upper = e->side == 'U' || std::isnan(crit) ? qorMissing() : e->estimate[c] + half;
    rec->adjustedP = e->adjustedP[c];
  }
}


// Raw p-value of a kernel t: two-sided, or the lower tail.
double RawP(const Engine* e, double t, double df) {
  // Doubling the tail at -|t| keeps the digits of very small p-values, which a subtraction from 1
  // would lose.
  if (e->side == 'B') return IsInf(df) ? 2.0 * zprbnrm(-std::fabs(t)) : zpgt2f(t * t, df);
  // One lower tail serves both directions, as the kernels' t is already negated for side U.
  return TLower(t, df);
}

namespace {

uint32_t SingleStep(Engine* e, int method) {
  Methods ms{e, e->side == 'B', {}};
  const int n = e->n;
  e->adjustedP.assign(n, qorMissing());
  e->criticalValues.assign(n, qorMissing());
  // A family without a valid comparison is no error; its results are simply missing.
  if (e->index.empty()) {
    e->criticalValue = qorMissing();
    return MC_OK;
  }
  // A quantile may take an iterative search, so it is computed once per distinct df.
  std::map<double, double> critByDf;
  for (int c : e->index) {
    const double df = e->dfEach[c];
    if (!critByDf.count(df)) critByDf[df] = ms.Critical(method, df);
    e->criticalValues[c] = critByDf[df];
    e->adjustedP[c] = ms.P(method, e->tKernel[c], df, RawP(e, e->tKernel[c], df));
  }
  // With a common df this is the bound of each valid comparison; otherwise it describes the first
  // one only.
  e->criticalValue = e->criticalValues[e->index[0]];
  return MC_OK;
}


}  // namespace

// Works on a new Methods object, so multivariate-t objects are not kept from one call to the next.
double MethodCritical(Engine* e, int method, double df) {
  if (e->index.empty()) return qorMissing();
  Methods ms{e, e->side == 'B', {}};
  return ms.Critical(method, df);
}

double OwnMethodCdf(Engine* e, double c, double df) {
  Methods ms{e, e->side == 'B', {}};
  bool ok;
  return ms.OwnCdf(c, df, &ok);
}

uint32_t ComputeAdjustment(Engine* e) {
  if (e->correlationClass < 0) return MC_OK;
  // Method -5 takes its single-step results from the family's own distribution, which code 0
  // selects through the default cases.
  const int method = e->method == -5 ? 0 : e->method;
  uint32_t st = SingleStep(e, method);
  if (st != MC_OK) return st;
  if (e->block.stepdown[0] == 1 || e->block.stepdown[0] == 2) st = StepDown(e);
  // Runs after StepDown so that the records receive the final p-values, and also when StepDown
  // reports a failure.
  FillRecords(e);
  return st;
}

}  // namespace qor::host::mc
