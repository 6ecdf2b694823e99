// Link functions: the mean from the linear predictor, the linear predictor of
// a mean and |dmu/deta|, for the fourteen link codes, with the host's own
// missing values .I and .M as the infinite arguments and the exponent bounds
// guarding every exponential.
#include "inference/osk_links.h"

#include <cfloat>
#include <cmath>

#include "qor/distributions/elementary_functions.h"
#include "qor/distributions/normal.h"
#include "qor/gcb.h"
#include "qor/status.h"

namespace {

// Each link function switches on the link code and works in closed form, with limits where an
// exponential, a logarithm or a quotient would leave its range. The mean is computed from the
// linear predictor, whereas the link and the derivative both take the mean itself, so a caller
// that needs the slope at an estimate must compute its mean first. Results that cannot be formed
// come back as missing, and callers have to test for that.
const double kInvSqrt2Pi = 0.3989422804014327;

double missing() { return qorMissing(); }
bool isPlusInf(double x) { return qorIsMissing(x) && qorMissingLetter(x) == 'I'; }
bool isMinusInf(double x) { return qorIsMissing(x) && qorMissingLetter(x) == 'M'; }

// e^x with the two bounds: the host's largest value above, 0 below.
double boundedExp(double x) {
  if (x > OSK_EXP_UPPER) return oskHostLargest();
  if (x < OSK_EXP_LOWER) return 0.0;
  return std::exp(x);
}
// e^x that is 0 below the lower bound (x is never above the upper one here).
double lowExp(double x) { return x < OSK_EXP_LOWER ? 0.0 : std::exp(x); }

// log(x) continued linearly below t.
double slog(double x, double t) { return x > t ? std::log(x) : std::log(t) + (x - t) / t; }

// Turns a nonzero status of zpower into missing, so the power link has one failure value to test.
double power(double base, double exponent) {
  int32_t status = 0;
  const double v = zpower(&status, base, exponent);
  return status ? missing() : v;
}

// A power this close to 0 is handled as the log link, because 1 / lambda and the division by
// lambda in the derivative would blow up.
bool logLike(double lambda, double tol) { return std::fabs(lambda) < tol; }

}  // namespace

double oskHostLargest() {
  const Gcb* g = qorGcb();
  return g && g->hostConstants ? g->hostConstants[73] : DBL_MAX;
}

double oskHostMostNegative() {
  const Gcb* g = qorGcb();
  return g && g->hostConstants ? g->hostConstants[77] : -DBL_MAX;
}

double zlmutilMeanFromLink(int32_t link, double eta, double lambda, double tol) {
  const bool plus = isPlusInf(eta), minus = isMinusInf(eta);
  if (qorIsMissing(eta) && !plus && !minus) return missing();
  if (link < 2 || link > 14) return eta;
  switch (link) {
    case OSK_LINK_LOGIT:
    case OSK_LINK_CUM_LOGIT:
      if (minus) return 0.0;
      if (plus) return 1.0;
      // The two forms are algebraically equal; choosing by sign keeps the exponent at or below 0,
      // so it cannot overflow. For eta = 2 this gives 1 / 1.1353 = 0.8808, and for -2 the other
      // form gives 0.1353 / 1.1353 = 0.1192.
      if (eta > 0) return 1.0 / (1.0 + lowExp(-eta));
      {
        const double e = lowExp(eta);
        return e / (1.0 + e);
      }
    case OSK_LINK_PROBIT:
    case OSK_LINK_CUM_PROBIT:
      if (minus) return 0.0;
      if (plus) return 1.0;
      return zprbnrm(eta);
    case OSK_LINK_LOG:
    case OSK_LINK_GLOGIT:
      if (minus) return 0.0;
      if (plus || eta > OSK_EXP_UPPER) return oskHostLargest();
      return eta >= OSK_EXP_LOWER ? std::exp(eta) : 0.0;
    case OSK_LINK_CLOGLOG:
    case OSK_LINK_CUM_CLOGLOG: {
      if (minus) return 0.0;
      if (plus) return 1.0;
      const double m = boundedExp(eta);
      // With eta = 0, m is 1 and the mean is 1 - e^-1 = 0.632; a capped m makes the inner
      // exponential 0 and the mean 1.
      return 1.0 - lowExp(-m);
    }
    case OSK_LINK_LOGLOG:
    case OSK_LINK_CUM_LOGLOG:
      if (minus) return 0.0;
      if (plus) return 1.0;
      if (eta < 0) {
        const double m = lowExp(eta);
        // e^-eta is formed as 1 / m, so an m that underflowed to 0 must leave before the division.
        if (m == 0.0) return 0.0;
        return lowExp(-1.0 / m);
      }
      return std::exp(-lowExp(-eta));
    case OSK_LINK_RECIPROCAL:
      if (plus || minus) return 0.0;
      return std::fabs(eta) > tol ? 1.0 / eta : missing();
    case OSK_LINK_POWER_MINUS2: {
      if (minus) return missing();
      if (plus) return 0.0;
      if (!(eta > 0)) return missing();
      const double s = std::sqrt(eta);
      // Below tol, 1 / s is replaced by its tangent at tol, which stays finite and approaches 2 /
      // tol as s nears 0.
      return s > tol ? 1.0 / s : 1.0 / tol - (s - tol) / (tol * tol);
    }
    case OSK_LINK_POWER: {
      if (qorIsMissing(lambda)) return missing();
      if (logLike(lambda, tol)) return zlmutilMeanFromLink(OSK_LINK_LOG, eta, lambda, tol);
      if (plus || minus) {
        // A power of plus or minus 10 stands in for the infinite argument, and its size shows the
        // limit: lambda = 0.5 gives 100 and so the largest value, lambda = -1 gives 0.1 and so 0.
        const double v = power(plus ? 10.0 : -10.0, 1.0 / lambda);
        if (qorIsMissing(v)) return v;
        if (v > 1) return oskHostLargest();
        if (v > -1 && v < 1) return 0.0;
        if (v < -1) return oskHostMostNegative();
        return v;
      }
      return power(eta, 1.0 / lambda);
    }
    default:
      return eta;
  }
}

double zlmutilLinkFromMean(int32_t link, double mu, double lambda, double tol) {
  if (qorIsMissing(mu)) return missing();
  if (link < 2 || link > 13) return mu;
  switch (link) {
    case OSK_LINK_LOGIT:
    case OSK_LINK_CUM_LOGIT: {
      // 1 - mu not above t is as undefined as mu not above t.
      if (std::fabs(mu) <= tol || 1.0 - mu <= tol) return missing();
      const double r = mu / (1.0 - mu);
      return r > tol ? std::log(r) : std::log(tol) + (r - tol) / tol;
    }
    case OSK_LINK_PROBIT:
    case OSK_LINK_CUM_PROBIT:
      return zprobit(mu);
    case OSK_LINK_LOG:
      // The linear continuation keeps a zero mean finite: slog(0, tol) is log(tol) - 1.
      return slog(mu, tol);
    case OSK_LINK_CLOGLOG:
    case OSK_LINK_CUM_CLOGLOG: {
      // Both nested logarithms are continued below tol, so mu = 1 yields a finite value instead of
      // the log of 0.
      const double o = slog(1.0 - mu, tol);
      return -o > tol ? std::log(-o) : std::log(tol) + (-o - tol) / tol;
    }
    case OSK_LINK_LOGLOG:
    case OSK_LINK_CUM_LOGLOG: {
      const double m = slog(mu, tol);
      return -m > tol ? -std::log(-m) : -(std::log(tol) + (-m - tol) / tol);
    }
    case OSK_LINK_RECIPROCAL:
      return std::fabs(mu) > tol ? 1.0 / mu : missing();
    case OSK_LINK_POWER_MINUS2:
      return 1.0 / (mu * mu);
    case OSK_LINK_POWER:
      if (qorIsMissing(lambda)) return missing();
      if (logLike(lambda, tol)) return slog(mu, tol);
      return power(mu, lambda);
    default:
      return mu;
  }
}

double zlmutilDermu(int32_t link, double mu, double lambda, double tol) {
  if (qorIsMissing(mu)) return missing();
  if (link < 2 || link > 13) return 1.0;
  double d;
  switch (link) {
    case OSK_LINK_LOGIT:
    case OSK_LINK_CUM_LOGIT:
      d = mu * (1.0 - mu);
      break;
    case OSK_LINK_PROBIT:
    case OSK_LINK_CUM_PROBIT: {
      const double q = zprobit(mu);
      // The normal density at the quantile of mu; mu = 0.5 has q = 0 and gives 0.3989.
      d = boundedExp(-q * q / 2) * kInvSqrt2Pi;
      break;
    }
    case OSK_LINK_LOG:
      d = mu;
      break;
    case OSK_LINK_CLOGLOG:
    case OSK_LINK_CUM_CLOGLOG:
      d = -(1.0 - mu) * slog(1.0 - mu, tol);
      break;
    case OSK_LINK_LOGLOG:
    case OSK_LINK_CUM_LOGLOG:
      // Equals -mu log(mu), about 0.3466 at mu = 0.5.
      d = mu * boundedExp(slog(-slog(mu, tol), tol));
      break;
    case OSK_LINK_RECIPROCAL:
      d = mu * mu;
      break;
    case OSK_LINK_POWER_MINUS2:
      // From mu = eta^(-1/2): eta = 4 has mu = 0.5 and slope size 0.125 / 2 = 0.0625.
      d = mu * mu * mu / 2;
      break;
    case OSK_LINK_POWER:
      if (qorIsMissing(lambda)) return missing();
      if (logLike(lambda, tol)) {
        d = mu;
      } else {
        d = power(mu, 1.0 - lambda);
        if (qorIsMissing(d)) return d;
        d /= lambda;
      }
      break;
    default:
      d = 1.0;
  }
  // Decreasing links have a negative slope; the sign is dropped here so that the result can scale
  // a standard error.
  return std::fabs(d);
}
