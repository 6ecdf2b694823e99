// The convergence diagnostics of a chain: Geweke's comparison of an early and
// a late window, the Heidelberger-Welch stationarity and half-width tests,
// the Raftery-Lewis run length, and the Gelman-Rubin scale reduction.
#include <cmath>

#include "qor/distributions/f_quantile.h"
#include "qor/distributions/normal.h"
#include "qor/posterior/cramer_von_mises.h"
#include "qor/posterior/mcmc_summary.h"
#include "qor/posterior/sorting.h"
#include "qor/posterior/long_run_variance.h"
#include "qor/services.h"

namespace {

// Judges whether a chain has settled, with a routine for each test that sets its results to
// missing when its block is off. zmcmgew and zmcmhei both take the spectral density at zero from
// zmcmsp0 and divide it by the number of draws to get the variance of a mean; they share the warn
// flags, so a problem met by one can silence or skip the spectral step of the other. zmcmraf sorts
// a copy for its quantile but counts transitions on the draws in their own order. zmcmgel sees no
// draws, just sums for each chain, which it overwrites.
inline double Mv() { return qorMissing(); }

double Mean(const double* x, int64_t n) {
  double s = 0;
  for (int64_t i = 0; i < n; i++) s += x[i];
  return s / (double)n;
}

// The Cramer-von Mises statistic of a stretch: the squared bridge weighed
// 1, 2, 4, 2, 4, ..., divided by 3m.
double BridgeStatistic(const double* B, int64_t m) {
  // For m = 6 the weights run 1, 2, 4, 2, 4, 3, the last being 2 + 1. For odd m the final entry is
  // left out: it is the full sum less m times the mean, which is zero but for rounding.
  const int64_t h = m / 2;
  double A = B[0];
  if (h >= 2) {
    for (int64_t t = 0; t <= h - 2; t++) A += 2 * B[2 * t + 1] + 4 * B[2 * t + 2];
    A += 2 * B[2 * h - 1];
  }
  if (m % 2 == 0) A += B[m - 1];
  return A / (3.0 * (double)m);
}

}  // namespace

extern "C" {

// Each entry builds on the one before it in out, so values and out may be the same array; with n
// below 1 nothing is written.
void zcumsum(const double* values, double* out, int64_t n) {
  if (n < 1) return;
  out[0] = values[0];
  for (int64_t i = 1; i < n; i++) out[i] = out[i - 1] + values[i];
}

// An F quantile cannot be negative, so a negative value from zqunf is read as failure and reported
// as 1.
int32_t zqf(double* out, double p, double df1, double df2) {
  *out = zqunf(1 - p, df1, df2);
  return *out < 0 ? 1 : 0;
}

int32_t zmcmgew(const double* x, int64_t n, double* work, McmcGeweke* b, McmcWarnState* warn) {
  // Cleared even when the block is off. The driver runs zmcmhei first, and a failed fit recorded
  // there would otherwise suppress the message for these windows.
  warn->spectralFit = 0;
  warn->reserved = 0;
  if (!b->on) {
    b->pass = 0;
    b->z = b->pvalue = Mv();
    return 0;
  }
  const double f1 = b->firstFraction, f2 = b->lastFraction;
  if (std::isnan(f1) || f1 <= 0) {
    xpmlog(943, 5950, 0.1);
    return 3000;
  }
  if (std::isnan(f2) || f2 <= 0 || f2 >= 1) {
    xpmlog(943, 5951, 0.5);
    return 3000;
  }
  if (f1 + f2 >= 1) {
    xpmlog(943, 5952, f1, f2, 0.1, 0.5);
    return 3000;
  }
  const double nd = (double)n;
  b->windowStarts[0] = 0;
  // Ends are exclusive and both bounds round to the nearest draw: 1000 draws with fractions 0.1
  // and 0.5 give draws 0 to 99 and 500 to 999. The check that the fractions sum to less than 1
  // keeps the windows apart.
  b->windowEnds[0] = (int64_t)std::floor(f1 * nd + 0.5);
  b->windowStarts[1] = (int64_t)std::floor((1 - f2) * nd + 0.5);
  b->windowEnds[1] = n;
  for (int w = 0; w < 2; w++) {
    const int64_t start = b->windowStarts[w], c = b->windowEnds[w] - start;
    for (int64_t i = 0; i < c; i++) b->windowCopy[i] = x[start + i];
    b->windowMeans[w] = c > 0 ? Mean(b->windowCopy, c) : x[0];
    b->meanVariances[w] = Mv();
    // A flag set by the first window also skips the second, since z needs both variances and one
    // missing value already rules it out.
    if (warn->fewDraws || warn->shortWindow || warn->spectralMissing) continue;
    double S;
    const int32_t code = zmcmsp0(b->windowCopy, c, warn->spectralQuiet, b->spectralWork, work, &S);
    const double f = w == 0 ? f1 : f2;
    // zmcmsp0 returns 1 for a missing draw, 2 for fewer than 8 draws and 4 for a failed fit. It is
    // kept quiet so that the message can name the window or the variable here.
    if (code == 0) {
      b->meanVariances[w] = S / (double)c;
    } else if (code == 1) {
      if (!warn->spectralMissing) {
        xpmlog(943, 5974, b->label->length, b->label->text);
        warn->spectralMissing = 1;
      }
    } else if (code == 2) {
      if (!warn->shortWindow) {
        xpmlog(943, w == 0 ? 5978 : 5977, (int32_t)(f * 100));
        warn->shortWindow = 1;
      }
    } else if (!warn->spectralFit) {
      xpmlog(943, w == 0 ? 5982 : 5981, (int32_t)(f * 100), b->label->length, b->label->text);
      warn->spectralFit = 1;
    }
  }
  if (std::isnan(b->meanVariances[0]) || std::isnan(b->meanVariances[1])) {
    b->pass = 0;
    b->z = b->pvalue = Mv();
    return 0;
  }
  const double s = std::sqrt(b->meanVariances[0] + b->meanVariances[1]);
  // Two constant windows have zero density and so no spread to measure the difference of their
  // means against.
  if (s <= 1.491668147e-154) {
    xpmlog(943, 5965, b->label->length, b->label->text);
    b->pass = 0;
    b->z = b->pvalue = Mv();
    return 4;
  }
  const double z = (b->windowMeans[0] - b->windowMeans[1]) / s;
  b->z = z;
  // Two-sided: the tail beyond z is doubled, so z = -1.96 and z = 1.96 both give about 0.05.
  b->pvalue = z <= 0 ? 2 * zprbnrm(z) : 2 * (1 - zprbnrm(z));
  b->pass = std::fabs(zprobit(1 - b->alpha / 2)) > std::fabs(z) ? 1 : 0;
  return 0;
}

int32_t zmcmhei(const double* x, int64_t n, double* work, double* work2, double* work3, McmcHeidel* b,
                McmcWarnState* warn) {
  if (!b->on) {
    b->stationarity = b->halfwidthResult = -1;
    b->discarded = b->statistic = b->probability = b->pvalue = Mv();
    b->relativeHalfwidth = b->halfwidth = b->mean = Mv();
    return 0;
  }
  // A stationarity test without success leaves the half-width test unrun, marked -1 to set it
  // apart from a 0, which is given once the chain has passed but the half-width has not.
  auto noResult = [b](int32_t stationarity) {
    b->stationarity = stationarity;
    b->halfwidthResult = -1;
    b->discarded = b->statistic = b->probability = b->pvalue = Mv();
    b->relativeHalfwidth = b->halfwidth = b->mean = Mv();
  };
  b->stationarity = b->halfwidthResult = 0;
  if (b->startCount > 0) b->starts[0] = 0;
  // Starts advance by a tenth of the chain and stay fractional until they are floored at use: 1005
  // draws give 0, 100.5 and 201, used as 0, 100 and 201.
  for (int64_t i = 1; i < b->startCount; i++) b->starts[i] = b->starts[i - 1] + (double)n / 10;
  // The scale S comes from the second half alone and serves every start, so that an early drift
  // does not inflate the yardstick it is tested against. With 14 draws that half has 7, too few
  // for zmcmsp0; with 15 it has 8.
  const int64_t h = n / 2;
  for (int64_t i = h; i < n; i++) work[i - h] = x[i];
  double S = Mv();
  if (!warn->fewDraws && !warn->reserved && !warn->spectralMissing) {
    const int32_t code = zmcmsp0(work, n - h, warn->spectralQuiet, work3, work2, &S);
    if (code == 1 && !warn->spectralMissing) {
      xpmlog(943, 5974, b->label->length, b->label->text);
      warn->spectralMissing = 1;
    } else if (code == 2 && !warn->fewDraws) {
      xpmlog(943, 5989);
      warn->fewDraws = 1;
    } else if (code == 4 && !warn->spectralFit) {
      xpmlog(943, 5976, b->label->length, b->label->text);
      warn->spectralFit = 1;
    }
  }
  if (std::isnan(S)) {
    noResult(0);
    return 0;
  }
  // Only an exactly zero spectrum (a constant second half) gives no test.
  if (S <= 0) {
    xpmlog(943, 5966, b->label->length, b->label->text);
    noResult(0);
    return 4;
  }
  int64_t m = 0;
  double mean = 0;
  bool passed = false;
  for (int64_t i = 0; i < b->startCount && !passed; i++) {
    const int64_t k = (int64_t)std::floor(b->starts[i]);
    m = n - k;
    for (int64_t j = 0; j < m; j++) work[j] = x[k + j];
    mean = Mean(work, m);
    zcumsum(work, work2, m);
    // Partial sums less their expected share form a bridge that returns to zero: draws 1, 2, 3, 6
    // have mean 3 and sums 1, 3, 6, 12, giving -2, -3, -3, 0. Dividing the squares by S times m
    // removes the scale of the draws.
    for (int64_t j = 0; j < m; j++) {
      const double d = work2[j] - (double)(j + 1) * mean;
      work3[j] = d * d / (S * (double)m);
    }
    const double statistic = BridgeStatistic(work3, m);
    CvmProbRecord rec{1, statistic, 0, 0, 0, 0};
    zprbvms(&rec);
    // At level 0.05 the start passes when the probability is under 0.95, that is, when the p-value
    // exceeds 0.05. The first start to pass ends the search, so as few draws as possible are
    // discarded.
    if (rec.p < 1 - b->stationarityLevel) {
      passed = true;
      b->stationarity = 1;
      b->discarded = (double)k;
      b->statistic = statistic;
      b->probability = rec.p;
      b->pvalue = 1 - rec.p;
    }
  }
  if (!passed) {
    noResult(0);
    return 0;
  }
  // The loop stopped at the passing start, so work, m and mean still describe the retained
  // stretch; its own density now replaces S.
  double S2 = Mv();
  if (!warn->fewDraws && !warn->reserved && !warn->spectralMissing && !warn->spectralFit) {
    const int32_t code = zmcmsp0(work, m, warn->spectralQuiet, work3, work2, &S2);
    if (code == 1)
      xpmlog(943, 5983, b->label->length, b->label->text);
    else if (code == 2)
      xpmlog(943, 5986, b->label->length, b->label->text, 8);
    else if (code == 4)
      xpmlog(943, 5985, b->label->length, b->label->text);
  }
  b->mean = mean;
  if (std::isnan(S2)) {
    b->halfwidthResult = 0;
    b->relativeHalfwidth = b->halfwidth = Mv();
    return 0;
  }
  // With S2 = 4, m = 400 and level 0.05 the half-width is 1.96 x 0.1 = 0.196; a mean of 2 makes it
  // 0.098 in relative terms, which passes an epsilon of 0.1.
  b->halfwidth = zprobit(1 - b->halfwidthLevel / 2) * std::sqrt(S2 / (double)m);
  b->relativeHalfwidth = b->halfwidth / mean;
  b->halfwidthResult = b->epsilon >= std::fabs(b->relativeHalfwidth) ? 1 : 0;
  return 0;
}

int32_t zmcmraf(const double* x, int64_t n, double* work, McmcRaftery* b) {
  if (!b->on) {
    b->burnin = b->total = b->nmin = b->dependence = Mv();
    return 0;
  }
  b->status = 0;
  const double phi = zprobit((b->s + 1) / 2);
  // The draws that would be needed if they were independent: q = 0.025, r = 0.005 and s = 0.95
  // give 3746. A shorter chain ends here with status 1, which the driver reports.
  b->nmin = std::ceil(b->q * (1 - b->q) * phi * phi / (b->r * b->r));
  if (b->nmin > 9007199254740992.0 || (double)n < b->nmin) {
    b->status = 1;
    b->burnin = b->total = b->dependence = Mv();
    return 0;
  }
  for (int64_t i = 0; i < n; i++) work[i] = x[i];
  const int32_t sorted = zsdzqsrt(work, nullptr, 0, n - 1);
  if (sorted != 0) {
    xpmlog(943, 5958, b->label->length, b->label->text);
    b->enoughDraws = 0;
    b->status = 2;
    b->burnin = b->total = b->dependence = Mv();
    return sorted > 4 ? sorted : 4;
  }
  // The cut point interpolates between neighbours at rank (n + 1)q: 4000 draws with q = 0.025 give
  // rank 100.025, so 0.975 of the 100th smallest and 0.025 of the 101st. Ranks off either end take
  // the extreme draw.
  const double wq = (double)(n + 1) * b->q;
  const int64_t j = (int64_t)std::floor(wq);
  const double f = wq - (double)j;
  const double u = j == 0 ? work[0] : (j >= n ? work[n - 1] : (1 - f) * work[j - 1] + f * work[j]);
  double N[2][2][2];
  int64_t k = 1;
  // Raises the thinning step k until the chain of 0s and 1s (1 for a draw at or below u) looks
  // first-order Markov. The counts of the final k survive the loop and feed the transition rates.
  for (;; k++) {
    const int64_t L = n / k;
    for (int a = 0; a < 2; a++)
      for (int c = 0; c < 2; c++) N[a][c][0] = N[a][c][1] = 0;
    for (int64_t t = 0; t + 2 < L; t++) {
      const int z0 = x[t * k] <= u, z1 = x[(t + 1) * k] <= u, z2 = x[(t + 2) * k] <= u;
      N[z0][z1][z2] += 1;
    }
    if (L < 3) break;
    double G2 = 0;
    for (int a = 0; a < 2; a++)
      for (int bb = 0; bb < 2; bb++)
        for (int c = 0; c < 2; c++) {
          const double cell = N[a][bb][c];
          // An empty cell adds nothing, and skipping it avoids log(0); a filled cell guarantees
          // that ab and bc are positive.
          if (cell <= 0) continue;
          const double mid = N[0][bb][0] + N[0][bb][1] + N[1][bb][0] + N[1][bb][1];
          const double ab = N[a][bb][0] + N[a][bb][1];
          const double bc = N[0][bb][c] + N[1][bb][c];
          G2 += cell * std::log(cell * mid / (ab * bc));
        }
    G2 *= 2;
    // A BIC comparison: the second-order model has two more parameters, each charged the log of
    // the L - 2 triples. The negated test below also stops on NaN.
    const double crit = G2 - 2 * std::log((double)(L - 2));
    if (!(crit > 0)) break;
  }
  const double c00 = N[0][0][0] + N[0][0][1], c01 = N[0][1][0] + N[0][1][1];
  const double c10 = N[1][0][0] + N[1][0][1], c11 = N[1][1][0] + N[1][1][1];
  // alpha is the rate of moving from 0 to 1 and beta from 1 to 0. A state never left from has zero
  // counts, and the small divisor turns that into a rate of 0 instead of 0/0.
  const double alpha = c01 / (c00 + c01 > 0 ? c00 + c01 : 1e-8);
  const double beta = c10 / (c10 + c11 > 0 ? c10 + c11 : 1e-8);
  if (alpha <= 1.110223024625157e-16 && beta <= 1.110223024625157e-16) {
    xpmlog(943, 5964, b->label->length, b->label->text);
    b->status = 4;
    b->enoughDraws = 0;
    b->burnin = b->total = b->dependence = Mv();
    return 4;
  }
  const double kd = (double)k, ab = alpha + beta;
  // Steps until the two-state chain is within epsilon of its long-run shares, times k to count in
  // original draws: k = 1, alpha = 0.02, beta = 0.6 and epsilon = 0.001 give 7.1, rounded up to 8.
  const double M = std::ceil(kd * std::log(b->epsilon * ab / std::fmax(alpha, beta)) / std::log(std::fabs(1 - ab)));
  const double Nn = std::ceil(kd * alpha * beta * (2 - ab) * phi * phi / (ab * ab * ab * b->r * b->r));
  b->burnin = M;
  b->total = M + Nn;
  b->dependence = b->total / b->nmin;
  // Enough draws for the run: the burn-in is part of the total.
  b->enoughDraws = (double)n >= b->total ? 1 : 0;
  return 0;
}

int32_t zmcmgel(McmcGelman* b) {
  if (!b->on) {
    b->factor = b->corrected = b->upper = Mv();
    return 0;
  }
  const int64_t m = b->chainCount, n = b->drawsPerChain;
  if (m <= 1 || n <= 1) {
    if (m <= 1) xpmlog(943, 5967, b->label->length, b->label->text);
    if (n <= 1) xpmlog(943, 5968, b->label->length, b->label->text, (double)n);
    b->factor = b->corrected = b->upper = Mv();
    return 4;
  }
  auto close = [](double a, double c) { return std::fabs(a - c) <= 1.110223024625157e-13 * std::fmax(std::fabs(a), std::fabs(c)); };
  bool same = true;
  for (int64_t j = 1; j < m && same; j++)
    same = close(b->sums[j], b->sums[0]) && close(b->sumsOfSquares[j], b->sumsOfSquares[0]);
  if (same) {
    xpmlog(943, 5969, b->label->length, b->label->text);
    b->factor = b->corrected = b->upper = Mv();
    return 4;
  }
  const double nd = (double)n, md = (double)m;
  double mu = 0;
  // From here on sums holds chain means, and the next loop turns sumsOfSquares into variances:
  // draws 1, 2, 3 arrive as 6 and 14 and become 2 and (14 - 12) / 2 = 1. A second call therefore
  // needs fresh sums.
  for (int64_t j = 0; j < m; j++) {
    b->sums[j] /= nd;
    mu += b->sums[j];
  }
  mu /= md;
  double B = 0, W = 0;
  for (int64_t j = 0; j < m; j++) {
    B += (mu - b->sums[j]) * (mu - b->sums[j]);
    b->sumsOfSquares[j] = (b->sumsOfSquares[j] - nd * b->sums[j] * b->sums[j]) / (nd - 1);
    W += b->sumsOfSquares[j];
  }
  B *= nd / (md - 1);
  W /= md;
  // Two chains of 100 draws with means 1.0 and 1.2 and W = 1 give B = 2, V = 0.03 + 0.99 = 1.02
  // and a factor of about 1.01.
  const double V = (md + 1) / (md * nd) * B + (nd - 1) / nd * W;
  const double R = V / W;
  if (!(R >= 0)) {
    b->factor = b->corrected = b->upper = Mv();
    return 4;
  }
  b->factor = std::sqrt(R);
  double Q = 0;
  for (int64_t j = 0; j < m; j++) Q += b->sums[j] * b->sums[j];
  Q /= md;
  // Across chains: the variance of the variances, and their covariances with the squared means
  // (c1) and the means (c2). They measure how uncertain V is, which sets the degrees of freedom d;
  // the correction tends to 1 as d grows.
  double varV = 0, c1 = 0, c2 = 0;
  for (int64_t j = 0; j < m; j++) {
    const double dv = b->sumsOfSquares[j] - W;
    varV += dv * dv;
    c1 += (b->sums[j] * b->sums[j] - Q) * dv;
    c2 += dv * (b->sums[j] - mu);
  }
  varV /= md - 1;
  c1 /= md - 1;
  c2 /= md - 1;
  const double r1 = (nd - 1) / nd, r2 = (md + 1) / (md * nd);
  const double varBig = r1 * r1 * varV / md + r2 * r2 * 2 / (md - 1) * B * B +
                        2 * (md + 1) * (nd - 1) / (md * md * nd) * (c1 - 2 * mu * c2);
  const double d = 2 * V * V / varBig;
  const double correction = (d + 3) / (d + 1);
  b->corrected = std::sqrt(R * correction);
  double F;
  if (zqf(&F, 1 - b->alpha / 2, md - 1, 2 * W * W / (varV / md)) != 0) {
    xpmlog(943, 5960, b->label->length, b->label->text);
    b->factor = b->corrected = b->upper = Mv();
    return 4;
  }
  // The F quantile scales just the between-chain share of R; the within-chain share r1 is taken as
  // fixed.
  b->upper = std::sqrt((r1 + F * r2 * B / W) * correction);
  return 0;
}

}  // extern "C"
