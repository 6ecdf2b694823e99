// Variates of twenty distributions on a stream's uniform routine, with the
// set-up constants of GAMMA, BETA, BINOMIAL and POISSON cached in the stream.
#include "qor/random/variates.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "qor/status.h"

namespace {

// Ten times the smallest normal double. BINOMIAL refuses a starting term below it and stops
// summing once a term drops under it, so its recurrence does not multiply values that have already
// lost digits.
const double kTiny = 2.2250738585072018e-307;
// The largest double below 1. Rounding can leave a sum of probabilities just short of 1, so the
// inversion loops treat this value as the whole mass.
const double kCutoff = 0.9999999999999999;
// 2 to the power -53. A Poisson term this small no longer moves a sum near 1.
const double kSmallTerm = 1.110223024625157e-16;
const double kLog4 = 1.3862943611198906;

// The variates here draw through these two overloads, so the number and order of calls decides
// what a given seed yields; adding, dropping or swapping a call changes the later results too.
inline double U(VariateGen* g) { return g->stream.uniform(g->stream.state); }
inline double U(RandStream* s) { return s->uniform(s->state); }

// log(1 + x) without forming 1 + x for small x. Not zln1px: qor_distributions
// links this library, and its rational form differs from log1p in the last bits.
inline double ln1px(double x) { return std::log1p(x); }

// NaN is the one value unequal to itself, which holds only while the compiler keeps IEEE
// comparison rules.
inline bool isNaN(double x) { return x != x; }

}  // namespace

// --- continuous -----------------------------------------------------------

double GetOneVariateUNIFORM(VariateGen* g) {
  zrand_check(&g->stream, 0);
  return U(g);
}

// Inversion: the mean is 1, and a uniform of 0.5 gives 0.693.
double GetOneVariateEXPONENTIAL(VariateGen* g) {
  zrand_check(&g->stream, 0);
  return -std::log(U(g));
}

// Marsaglia's polar method. One accepted point yields two independent normals; the second is kept
// in the stream and returned by the next call without a draw. LOGNORMAL and T take from the same
// spare.
double StreamNormal(RandStream* s) {
  zrand_check(s, 0);
    if (s->normal_cached) {
    s->normal_cached = 0;
    return s->normal_spare;
  }
  double p, q, r;
  do {
    p = 2 * U(s) - 1;
    q = 2 * U(s) - 1;
    // The point must fall inside the unit circle and off its centre, since r = 0 would put log(0)
    // and a division by zero into the factor.
    r = p * p + q * q;
  } while (!(r < 1) || r == 0);
  // With p = q = 0.5, r is 0.5, the factor is 1.665 and both normals are 0.833.
  double f = std::sqrt(-2 * std::log(r) / r);
  s->normal_spare = q * f;
  s->normal_cached = 1;
  return p * f;
}

double GetOneVariateLOGNORMAL(VariateGen* g) { return std::exp(GetOneVariateNORMAL(g)); }

// Picks a point uniformly in a disc of radius 0.5. The ratio of its coordinates depends on the
// angle alone and is Cauchy distributed.
double StreamCauchy(RandStream* s) {
  zrand_check(s, 0);
  double x, y;
  do {
    x = U(s) - 0.5;
    y = U(s) - 0.5;
  } while (!(x * x + y * y <= 0.25));
  return x / y;
}

// Shapes above 1 use one rejection loop. Otherwise the result is the sum of a gamma for the
// fractional part of the shape and one for the whole part; shape 1 has no fraction and becomes
// -log of a single uniform.
double StreamGamma(RandStream* s, double alpha) {
  zrand_check(s, 0);
  // Must come before the cache test: NaN differs from any cached shape and would reach the
  // conversion to an integer below.
  if (isNaN(alpha)) return qorMissing();
  RandGammaCache* c = &s->gamma_cache;
  if (alpha != c->shape) {
    c->shape = alpha;
    // The limits are applied before the cast because converting a double outside the integer's
    // range is undefined.
    c->whole = alpha >= 2147483647.0 ? 2147483647 : alpha <= -2147483648.0 ? -2147483648ll : (int64_t)std::floor(alpha);
    double d = alpha - (double)c->whole;
    c->c[0] = d;
    // The slots hold different constants on the two sides of shape 1, so this test and the one
    // that picks the sampler must stay the same.
    if (alpha > 1) {
      double s = 1 / std::sqrt(2 * alpha - 1);
      c->c[1] = s;
      c->c[2] = alpha - kLog4;
      c->c[3] = 1 / s + alpha;
    } else {
      // A whole shape has no fractional part; the 0 avoids a division by zero and is not read,
      // because the piece that uses it is skipped.
      c->c[1] = d != 0 ? 1 / d : 0;
      c->c[2] = d - 1;
      c->c[3] = 0.5 / (0.606530659712633 * d + 0.5);  // weight of the piece below 0.5
    }
  }
  if (alpha > 1) {  // Cheng's GB
    const double a = c->c[1], b = c->c[2], cc = c->c[3];
    for (;;) {
      double u1 = U(s), u2 = U(s);
      double v = a * std::log(u1 / (1 - u1));
      double x = alpha * std::exp(v);
      // The exact acceptance test in logarithms. Both uniforms are drawn afresh after a rejection.
      if (std::log(u2 * u1 * u1) <= b - x + cc * v) return x;
    }
  }
  double y = 0;
  const double d = c->c[0];
  if (d != 0) {
    const double invD = c->c[1], dm1 = c->c[2], t = c->c[3];
    for (;;) {
      double u0 = U(s), u1 = U(s), u2 = U(s);
      // The fraction's envelope has two pieces meeting at 0.5: a power curve below and an
      // exponential tail above. For d = 0.5 the lower one is chosen with probability 0.62.
      if (u0 <= t) {
        y = 0.5 * std::pow(u1, invD);
        if (u2 <= std::exp(-y)) break;
      } else {
        y = 0.5 - std::log(u1);
        if (u2 <= std::pow(2 * y, dm1)) break;
      }
    }
  }
  // The product of n uniforms has -log equal to a gamma of shape n. With no whole part it stays 1
  // and adds nothing.
  double prod = 1;
  for (int64_t i = 0; i < c->whole; ++i) prod *= U(s);
  return y - std::log(prod);
}

// A chi-square with df degrees is twice a gamma of shape df / 2, so df = 5 asks for shape 2.5. The
// negated comparison also catches NaN.
double GetOneVariateCHISQUARE(VariateGen* g, double df) {
  if (!(df > 0)) return qorMissing();
  return 2 * GetOneVariateGAMMA(g, df / 2);
}

double GetOneVariateERLANG(VariateGen* g, int32_t k) { return GetOneVariateGAMMA(g, (double)k); }

// A normal over the root of a chi-square divided by its degrees. The normal is drawn first;
// swapping the two draws would change the sequence.
double GetOneVariateT(VariateGen* g, double df) {
  if (!(df >= 0.1)) return qorMissing();
  double z = GetOneVariateNORMAL(g);
  return z / std::sqrt(2 * GetOneVariateGAMMA(g, df / 2) / df);
}

// Four samplers, chosen by where the shapes lie relative to 1. The choice depends on a and b
// alone, so a cached pair implies that the constants belong to the branch about to run.
double StreamBeta(RandStream* s, double a, double b) {
  zrand_check(s, 0);
  // Shapes at or below 0 (or NaN) would keep the rejection loops turning.
  if (!(a > 0) || !(b > 0)) return qorMissing();
  RandBetaCache* c = &s->beta_cache;
  const bool fresh = !(a == c->a && b == c->b);
  if (fresh) {
    c->a = a;
    c->b = b;
  }
  if (a < 1 && b < 1) {  // Atkinson and Whittaker's switching algorithm
    if (fresh) {
      // The point where the two envelope pieces meet, and then the probability of the left piece.
      // With a = b = 0.5 both are 0.5.
      double t = 1 / (1 + std::sqrt(b * (1 - b) / (a * (1 - a))));
      c->c[0] = t;
      c->c[1] = b * t / (b * t + a * (1 - t));
    }
    const double t = c->c[0], p = c->c[1];
    for (;;) {
      double u = U(s), e = -std::log(U(s));
      if (u <= p) {
        double x = t * std::pow(u / p, 1 / a);
        // A cheap bound tried first: y is at least log(1 + y), so passing here guarantees passing
        // the logarithmic test below. The right-hand piece does the same with x / t.
        if (e >= (1 - b) * (t - x) / (1 - t)) return x;
        if (e >= (1 - b) * std::log((1 - x) / (1 - t))) return x;
      } else {
        double x = 1 - (1 - t) * std::pow((1 - u) / (1 - p), 1 / b);
        if (e >= (1 - a) * (x / t - 1)) return x;
        if (e >= (1 - a) * std::log(x / t)) return x;
      }
    }
  }
  if (a > 1 && b > 1) {  // Cheng's BB
    const double m = std::fmin(a, b), M = std::fmax(a, b), S = a + b;
    if (fresh) {
      c->c[0] = std::sqrt((S - 2) / (2 * M * m - S));
      c->c[1] = m + 1 / c->c[0];
    }
    const double beta = c->c[0], gamma = c->c[1];
    double w;
    for (;;) {
      double u1 = U(s), u2 = U(s);
      double v = beta * std::log(u1 / (1 - u1));
      w = m * std::exp(v);
      double z = u1 * u1 * u2;
      double r = gamma * v - 1.38629436;
      // This s hides the stream for the rest of the loop body, so any further draw has to be
      // placed above it.
      double s = m + r - w;
      // Accepts without a logarithm: 5z - 1 - log 5 is never below log z, and 2.60943791 is 1 +
      // log 5.
      if (s + 2.60943791 > 5 * z) break;
      double lz = std::log(z);
      if (s >= lz) break;
      if (!(r + S * std::log(S / (M + w)) < lz)) break;
    }
    return a == m ? w / (M + w) : M / (M + w);
  }
  if ((a < 1 && b > 1) || (a > 1 && b < 1)) {  // Cheng's BC
    const double m = std::fmin(a, b), M = std::fmax(a, b), S = m + M;
    if (fresh) {
      double beta = 1 / m, delta = 1 + M - m;
      c->c[0] = beta;
      c->c[1] = delta * (0.0138888889 + 0.0416666667 * m) / (M * beta - 0.777777778);
      c->c[2] = 0.25 + (0.5 + 0.25 / delta) * m;
      // 709.78 is the logarithm of the largest double, so M * exp(v) would overflow once v exceeds
      // this limit; w is then set to DBL_MAX as a marker.
      c->c[3] = 709.782712893384 - std::log(M);
    }
    const double beta = c->c[0], k1 = c->c[1], k2 = c->c[2], L = c->c[3];
    double w = 0;
    for (;;) {
      double u1 = U(s), u2 = U(s), z;
      if (u1 < 0.5) {
        double y = u1 * u2;
        z = u1 * y;
        if (0.25 * u2 + z - y >= k1) continue;
      } else {
        z = u1 * u1 * u2;
        if (z <= 0.25) {
          double v = beta * std::log(u1 / (1 - u1));
          w = v > L ? DBL_MAX : M * std::exp(v);
          break;
        }
        if (z >= k2) continue;
      }
      double v = beta * std::log(u1 / (1 - u1));
      if (v > L) {
        w = DBL_MAX;
        // S / DBL_MAX can be subnormal; adding the smallest normal double keeps the logarithm's
        // argument at or above that size.
        if (S * (v + std::log(S / (m + w) + 2.225073858507202e-308)) - 1.38629436 >= std::log(z)) break;
      } else {
        w = M * std::exp(v);
        if (S * (v + std::log(S / (m + w))) - 1.38629436 >= std::log(z)) break;
      }
    }
    // The marker is answered with the ratio's limit: 1 when a is the larger shape, otherwise 0.
    if (a == M) return w == DBL_MAX ? 1.0 : w / (m + w);
    return w == DBL_MAX ? 0.0 : m / (m + w);
  }
  // One shape is 1.
  double u = U(s);
  // With b = 1 the distribution function is x to the power a, so it is inverted directly: a = 2
  // and u = 0.25 give 0.5.
  if (b == 1 && a != 1) return std::pow(u, 1 / a);
  if (a == 1 && b != 1) return 1 - std::pow(u, 1 / b);
  return u;
}

// Turns a beta draw y into a ratio of two mean squares: a = 4, b = 10 and y = 0.5 give 2.5.
double GetOneVariateF(VariateGen* g, double a, double b) {
  if (!(a > 0) || !(b > 0)) return qorMissing();
  double y = GetOneVariateBETA(g, a / 2, b / 2);
  // A beta draw of exactly 1 is an unbounded ratio.
  if (y == 1) return DBL_MAX;
  return b * y / a / (1 - y);
}

// Inversion on 0 to 1 with the peak at c. Both formulas give c at u = c, so the pieces join.
double GetOneVariateTRIANGLE(VariateGen* g, double c) {
  zrand_check(&g->stream, 0);
  if (!(c >= 0 && c <= 1)) return qorMissing();
  double u = U(g);
  return u <= c ? std::sqrt(c * u) : 1 - std::sqrt(1 - c - u * (1 - c));
}

double GetOneVariateWEIBULL(VariateGen* g, double shape, double scale) {
  zrand_check(&g->stream, 0);
  if (!(shape > 0) || !(scale > 0)) return qorMissing();
  return scale * std::pow(-std::log(U(g)), 1 / shape);
}

// --- discrete -------------------------------------------------------------

double GetOneVariateBERNOULLI(VariateGen* g, double p) {
  zrand_check(&g->stream, 0);
  if (!(p >= 0 && p <= 1)) return qorMissing();
  return U(g) <= p ? 1.0 : 0.0;
}

// Counts trials up to and including the first success, so valid probabilities give at least 1.
double GetOneVariateGEOMETRIC(VariateGen* g, double p) {
  zrand_check(&g->stream, 0);
  if (isNaN(p)) return qorMissing();
  if (p == 1) return 1;
  // Trial by trial this would take over 1000 uniforms on average, so one is inverted instead: p =
  // 0.0005 and a uniform of 0.5 give 1386.
  if (p < 0.001) return std::ceil(std::log(U(g)) / ln1px(-p));
  double n = 1;
  while (!(U(g) <= p)) ++n;
  return n;
}

double GetOneVariateBINOMIAL(VariateGen* g, int64_t n, double p) {
  zrand_check(&g->stream, 0);
  RandBinomialCache* c = &g->stream.binomial_cache;
  const double dn = (double)n;
  if (n > 300 && dn * p > 5 && dn * (1 - p) > 5) {  // normal approximation
    const double mean = dn * p, sd = std::sqrt(dn * p * (1 - p));
    for (;;) {
      double u1 = U(g), u2 = U(g);
      // Adding 0.5 before truncating rounds to the nearest count. For n = 400 and p = 0.5 a normal
      // of 1.23 gives 212.8, hence 212. Results outside 0 to n are drawn again.
      double k = std::trunc(mean + 0.5 + std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2) * sd);
      if (k >= 0 && k <= dn) return k;
    }
  }
  if (!(p == c->p && n == c->n)) {
    c->p = p;
    c->n = n;
    // Works with the rarer outcome, which keeps the starting term (1 - q)^n large; the count is
    // flipped back on return when p is above 0.5.
    double q = std::fmin(p, 1 - p);
    c->c[0] = q;
    c->c[1] = std::exp(dn * std::log(1 - q));
    c->c[2] = q / (1 - q);
    c->c[3] = (dn + 1) * c->c[2];
  }
  const double f0 = c->c[1], r = c->c[2], nr = c->c[3];
  // The message goes out once while the flag stays set, but each such call still returns missing.
  if (f0 < kTiny) {
    if (!c->underflow) {
      zrngmsg(RNG_SEV_ERROR, RNG_MSG_BINOMIAL_UNDERFLOW, (long long)n, p);
      c->underflow = 1;
    }
    return qorMissing();
  }
  double u = U(g);
  double k = 0, f = f0, F = f0;
  while (u > F && F <= kCutoff && f >= kTiny) {
    k += 1;
    // Gives each term from the one before. For n = 4 and q = 0.5 the terms run 1/16, 4/16, 6/16.
    f *= nr / k - r;
    F += f;
  }
  return p > 0.5 ? dn - k : k;
}

// Inversion from 0 for a small mean x, starting at e^-x.
static double PoissonFromZero(RandStream* s, double x, double expMinusX) {
  double u = U(s);
  double j = 0, f = expMinusX, F = expMinusX;
  while (u > F && F <= kCutoff && f >= kSmallTerm) {
    j += 1;
    // With mean 2 the running sums are 0.135, 0.406 and 0.677, so a uniform of 0.5 returns 2.
    f *= x / j;
    F += f;
  }
  return j;
}

// From 85 up a rounded normal is used. From 8 up, and for whole means, inversion starts at
// floor(lambda); smaller fractional means are inverted from 0. The chosen method is cached with
// its constants.
double StreamPoisson(RandStream* s, double lambda) {
  zrand_check(s, 0);
  if (isNaN(lambda)) return qorMissing();
  RandPoissonCache* c = &s->poisson_cache;
  if (lambda != c->lambda) {
    c->lambda = lambda;
    if (lambda >= 85) {
      c->method = 2;
    } else {
      double d = std::floor(lambda);
      c->c[0] = d;
      c->c[1] = std::exp(d - lambda);
      c->c[2] = std::exp(-lambda);
      double f = std::exp(-d), F = f;
      // Leaves f as the probability of exactly d for mean d, and F as that of at most d.
      for (double j = 1; j <= d; j += 1) {
        f *= d / j;
        F += f;
      }
      c->c[3] = f;
      c->c[4] = F;
      c->method = (lambda >= 8 || lambda == d) ? 1 : 0;
    }
  }
  switch (c->method) {
    case 2: {
      double u1 = U(s), u2 = U(s);
      double k = std::floor(lambda + 0.5 + std::sqrt(-2 * lambda * std::log(u1)) * std::cos(2 * M_PI * u2));
      return k > 0 ? k : 0;
    }
    case 1: {
      const double d = c->c[0];
      double u = U(s), k = d, f = c->c[3], F = c->c[4];
      // The search starts at the mode instead of 0, which keeps it short. Going down, F drops to
      // the sum for k - 1 before it is compared, so k stops at the smallest value whose sum
      // reaches u.
      if (u <= F) {
        for (;;) {
          F -= f;
          if (F < u) break;
          f = f * k / d;
          k -= 1;
          if (k <= 0) break;
        }
      } else {
        do {
          k += 1;
          f = f * d / k;
          F += f;
        } while (!(u <= F || F >= kCutoff || f <= kSmallTerm));
      }
      if (lambda == d) return k;
      // Independent Poisson counts add up: a mean of 10.3 is a draw with mean 10 plus one with
      // mean 0.3, the latter starting at e^-0.3.
      return k + PoissonFromZero(s, lambda - d, c->c[1]);
    }
    case 0:
      return PoissonFromZero(s, lambda, c->c[2]);
    default:
      return -1;
  }
}

// The variates above on the generator's own stream.
double GetOneVariateNORMAL(VariateGen* g) { return StreamNormal(&g->stream); }
double GetOneVariateCAUCHY(VariateGen* g) { return StreamCauchy(&g->stream); }
double GetOneVariateGAMMA(VariateGen* g, double alpha) { return StreamGamma(&g->stream, alpha); }
double GetOneVariateBETA(VariateGen* g, double a, double b) { return StreamBeta(&g->stream, a, b); }
double GetOneVariatePOISSON(VariateGen* g, double lambda) { return StreamPoisson(&g->stream, lambda); }

// A Poisson draw whose mean is itself a gamma draw counts the failures before the k-th success; k
// need not be whole. For p = 0.25 and k = 2 the mean is 6.
double GetOneVariateNEGBINOMIAL(VariateGen* g, double p, double k) {
  if (!(p > 0 && p <= 1) || !(k > 0)) return qorMissing();
  if (p == 1) return 0;
  return GetOneVariatePOISSON(g, GetOneVariateGAMMA(g, k) * (1 - p) / p);
}

// Draws the sample item by item without replacement, one uniform each: with 4 successes among 10
// the chance is 4/10, then 3/9 after a success.
double GetOneVariateHYPERGEOMETRIC(VariateGen* g, int64_t population, int64_t successes, int64_t sample) {
  zrand_check(&g->stream, 0);
  if (population <= 0 || successes > population || sample > population) return qorMissing();
  double left = (double)successes, items = (double)population;
  int64_t count = 0;
  for (int64_t i = 0; i < sample && count <= successes; ++i) {
    if (U(g) <= left / items) {
      ++count;
      left -= 1;
    }
    items -= 1;
  }
  return (double)count;
}

// Returns a category numbered from 1. Probability not covered by the table goes to count + 1: for
// 0.2 and 0.3, a uniform of 0.6 returns 3.
double GetOneVariateTABLE(VariateGen* g, int64_t count, const double* probabilities) {
  zrand_check(&g->stream, 0);
  double u = U(g), sum = 0;
  for (int64_t i = 0; i < count; ++i) {
    sum += probabilities[i];
    if (u <= sum) return (double)(i + 1);
  }
  return (double)(count + 1);
}

// --- buffer fills -----------------------------------------------------------

#define QOR_FILL(NAME, PARAMS, ARGS)                                             \
  static int32_t FillTheBuffer##NAME PARAMS {                                    \
    RandStream* s = &g->stream;                                                  \
    if (!s->buffer || s->buffer_count < 1) return 1;                             \
    for (int64_t i = 0; i < s->buffer_count; ++i) s->buffer[i] = GetOneVariate##NAME ARGS; \
    return 0;                                                                    \
  }

// Each expansion fills the stream's own buffer and returns 1 if it is absent or empty. Parameters
// that a variate rejects still return 0 here, with missing values in the buffer.
QOR_FILL(BERNOULLI, (VariateGen * g, double p), (g, p))
QOR_FILL(BETA, (VariateGen * g, double a, double b), (g, a, b))
QOR_FILL(BINOMIAL, (VariateGen * g, int64_t n, double p), (g, n, p))
QOR_FILL(CAUCHY, (VariateGen * g), (g))
QOR_FILL(CHISQUARE, (VariateGen * g, double df), (g, df))
QOR_FILL(ERLANG, (VariateGen * g, int32_t k), (g, k))
QOR_FILL(EXPONENTIAL, (VariateGen * g), (g))
QOR_FILL(F, (VariateGen * g, double a, double b), (g, a, b))
QOR_FILL(GAMMA, (VariateGen * g, double shape), (g, shape))
QOR_FILL(GEOMETRIC, (VariateGen * g, double p), (g, p))
QOR_FILL(HYPERGEOMETRIC, (VariateGen * g, int64_t N, int64_t R, int64_t n), (g, N, R, n))
QOR_FILL(LOGNORMAL, (VariateGen * g), (g))
QOR_FILL(NEGBINOMIAL, (VariateGen * g, double p, double k), (g, p, k))
QOR_FILL(NORMAL, (VariateGen * g), (g))
QOR_FILL(POISSON, (VariateGen * g, double lambda), (g, lambda))
QOR_FILL(TABLE, (VariateGen * g, int64_t count, const double* probabilities), (g, count, probabilities))
QOR_FILL(T, (VariateGen * g, double df), (g, df))
QOR_FILL(TRIANGLE, (VariateGen * g, double c), (g, c))
QOR_FILL(UNIFORM, (VariateGen * g), (g))
QOR_FILL(WEIBULL, (VariateGen * g, double a, double b), (g, a, b))
#undef QOR_FILL

// --- set-up -----------------------------------------------------------------

int32_t zmrsrnd(VariateGen* g) {
  if (!g) return 1;
  RandStream* s = &g->stream;
  // These pointers lead back into the generator itself, so a bytewise copy of it would go on using
  // the first one's storage. They are set before the initialiser runs.
  s->method = &s->embedded_method;
  s->state = s->state_area;
  zrand_init(s);
#define QOR_BIND(NAME)                         \
  g->get_one.NAME = GetOneVariate##NAME;       \
  g->fill.NAME = FillTheBuffer##NAME;
  // The tables are bound even if initialisation did not leave the stream ready; the return value
  // reports that.
  QOR_BIND(BERNOULLI)
  QOR_BIND(BETA)
  QOR_BIND(BINOMIAL)
  QOR_BIND(CAUCHY)
  QOR_BIND(CHISQUARE)
  QOR_BIND(ERLANG)
  QOR_BIND(EXPONENTIAL)
  QOR_BIND(F)
  QOR_BIND(GAMMA)
  QOR_BIND(GEOMETRIC)
  QOR_BIND(HYPERGEOMETRIC)
  QOR_BIND(LOGNORMAL)
  QOR_BIND(NEGBINOMIAL)
  QOR_BIND(NORMAL)
  QOR_BIND(POISSON)
  QOR_BIND(TABLE)
  QOR_BIND(T)
  QOR_BIND(TRIANGLE)
  QOR_BIND(UNIFORM)
  QOR_BIND(WEIBULL)
#undef QOR_BIND
  return s->ready ? 0 : 1;
}

uint32_t zmrsReset32(uint64_t seed, VariateGen* g) {
  if (!g) return RNG_ST_NULL;
  g->stream.seed = seed;
  // A double holds whole numbers exactly up to 2^53, so a larger seed may be rounded here; the
  // integer field keeps all 64 bits.
  g->stream.requested_seed = (double)seed;
  return zrand_rewind(&g->stream);
}

// Copies seeds, keys and the state block, not the state pointer, so each generator keeps drawing
// from its own storage. The target's method, spare normal and distribution caches are left as they
// were.
void zmrsCloneState32(const VariateGen* source, VariateGen* target) {
  if (!source || !target) return;
  target->stream.requested_seed = source->stream.requested_seed;
  target->stream.seed = source->stream.seed;
  target->stream.requested_key = source->stream.requested_key;
  target->stream.key = source->stream.key;
  std::memcpy(target->stream.state_area, source->stream.state_area, RAND_LARGEST_BLOB);
}

int32_t zmrsetp(void) { return 0; }
