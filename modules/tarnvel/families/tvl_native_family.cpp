// The built-in families without the program: the means of the links and the
// Poisson and binomial likelihoods under the logit, probit, log, cloglog and
// loglog links here (the common fits, kept on plain doubles for speed), the
// other likelihoods in tvl_native_logl.cpp. Each expression is the one the
// derivative generator makes of the family text (d(a/b) = (da - (a/b) db)/b,
// d exp(u) = exp(u) du, products by the product rule, left to right), so the
// operations and their order are the compiled program's; where the program
// would meet a missing value, a bound or a failed function the evaluation
// declines and the program runs.
#include "families/tvl_native_family.h"

#include <cmath>

#include "families/tvl_native_logl.h"
#include "qor/distributions/normal.h"
#include "qor/status.h"
#include "state/tvl_state.h"

namespace {

enum Link : int32_t { kNone = 0, kIdentity = 1, kLogit = 2, kProbit = 3, kLog = 4, kCloglog = 5, kLoglog = 6,
                      kReciprocal = 7, kPowerMinus2 = 8, kPower = 9 };
enum Dist : int32_t { kNormal = 1, kPoisson = 2, kBinomial = 3, kBinary = 4, kGamma = 5, kNegativeBinomial = 7,
                     kGeometric = 8, kExponential = 9, kT = 10, kLognormal = 11, kBeta = 12 };

// The families whose text reads _PHI_.
bool scaleFamily(int32_t dist) {
  return dist == kNormal || dist == kGamma || dist == kNegativeBinomial || dist == kT || dist == kLognormal ||
         dist == kBeta;
}
// The families evaluated through the generator's terms (tvl_native_logl),
// under every link of meanOf.
bool termFamily(int32_t dist) { return scaleFamily(dist) || dist == kGeometric || dist == kExponential; }

// The mean and its derivatives in the linear predictor (up to level).
struct Mean {
  double mu, d1, d2, d3;
};

bool isNumber(double v) { return std::isfinite(v); }

// The link's text: the mean from _LINP_ and the generated derivative
// assignments. False where an EXP of the program would overflow or the
// mean is missing (eps the text's bound of the reciprocal link).
bool meanOf(int32_t link, double x, double eps, int32_t level, Mean* m) {
  switch (link) {
    case kIdentity:
      // _MU_ = _LINP_: d _MU_ is the literal 1, and has no derivative.
      m->mu = x;
      m->d1 = 1;
      m->d2 = m->d3 = 0;
      return true;
    case kLogit: {
      if (x > 0) {
        // _MU_ = 1/(1+exp(-_LINP_))
        const double e = std::exp(-x);
        const double den = 1 + e;
        const double e1 = e * -1, e2 = e1 * -1, e3 = e2 * -1;
        m->mu = 1 / den;
        if (level >= 1) m->d1 = (-(m->mu * e1)) / den;
        if (level >= 2) m->d2 = ((-((m->d1 * e1) + (m->mu * e2))) - (m->d1 * e1)) / den;
        if (level >= 3)
          m->d3 = (((-(((m->d2 * e1) + (m->d1 * e2)) + ((m->d1 * e2) + (m->mu * e3)))) - ((m->d2 * e1) + (m->d1 * e2))) -
                   (m->d2 * e1)) /
                  den;
        return true;
      }
      // _MU_ = exp(_LINP_)/(1+exp(_LINP_))
      const double e = std::exp(x);
      const double den = 1 + e;
      m->mu = e / den;
      if (level >= 1) m->d1 = (e - (m->mu * e)) / den;
      if (level >= 2) m->d2 = ((e - ((m->d1 * e) + (m->mu * e))) - (m->d1 * e)) / den;
      if (level >= 3)
        m->d3 = (((e - (((m->d2 * e) + (m->d1 * e)) + ((m->d1 * e) + (m->mu * e)))) - ((m->d2 * e) + (m->d1 * e))) -
                 (m->d2 * e)) /
                den;
      return true;
    }
    case kProbit: {
      // _MU_ = probnorm(_LINP_)
      const double c = 2.5066282746310002;
      m->mu = zprbnrm(x);
      const double g = std::exp(-((x * x) / 2));
      const double h = -((x + x) / 2);
      if (level >= 1) m->d1 = g / c;
      if (level >= 2) m->d2 = (g * h) / c;
      if (level >= 3) m->d3 = (((g * h) * h) + (g * -((1.0 + 1.0) / 2))) / c;
      return true;
    }
    case kLog: {
      // _MU_ = exp(_LINP_)
      m->mu = std::exp(x);
      if (!isNumber(m->mu)) return false;
      m->d1 = m->d2 = m->d3 = m->mu;
      return true;
    }
    case kCloglog: {
      // _MU_ = 1-exp(-exp(_LINP_))
      const double E = std::exp(x);
      if (!isNumber(E)) return false;
      const double nE = -E;
      const double X = std::exp(nE);
      m->mu = 1 - X;
      const double t1 = X * nE;
      const double t2 = (t1 * nE) + t1;
      if (level >= 1) m->d1 = -t1;
      if (level >= 2) m->d2 = -t2;
      if (level >= 3) m->d3 = -(((t2 * nE) + (t1 * nE)) + t2);
      return true;
    }
    case kLoglog: {
      // _MU_ = exp(-exp(-_LINP_))
      const double e = std::exp(-x);
      if (!isNumber(e)) return false;
      m->mu = std::exp(-e);
      const double e1 = e * -1, e2 = e1 * -1, e3 = e2 * -1;
      const double n1 = -e1, n2 = -e2, n3 = -e3;
      if (level >= 1) m->d1 = m->mu * n1;
      if (level >= 2) m->d2 = (m->d1 * n1) + (m->mu * n2);
      if (level >= 3) m->d3 = ((m->d2 * n1) + (m->d1 * n2)) + ((m->d1 * n2) + (m->mu * n3));
      return true;
    }
    case kReciprocal:
      // _MU_ = 1/_LINP_ where |_LINP_| passes the text's bound; each
      // derivative reads the one before from its cell.
      if (!(std::fabs(x) > eps)) return false;
      m->mu = 1 / x;
      if (level >= 1) m->d1 = (-m->mu) / x;
      if (level >= 2) m->d2 = ((-m->d1) - m->d1) / x;
      if (level >= 3) m->d3 = (((-m->d2) - m->d2) - m->d2) / x;
      return true;
    case kPowerMinus2: {
      // _MU_ = 1/sqrt(_LINP_) where _LINP_ passes the text's bound: with
      // s = sqrt(_LINP_), d s = 1/(2 s), and that one's derivative dc.
      if (!(x > eps)) return false;
      const double s = std::sqrt(x), s2 = 2 * s, c = 1 / s2;
      m->mu = 1 / s;
      const double dc = (-(c * (2 * c))) / s2;
      if (level >= 1) m->d1 = (-(m->mu * c)) / s;
      if (level >= 2) m->d2 = ((-((m->d1 * c) + (m->mu * dc))) - (m->d1 * c)) / s;
      if (level >= 3) {
        const double ddc = ((-((dc * (2 * c)) + (c * (2 * dc)))) - (dc * (2 * c))) / s2;
        const double a1 = (m->d2 * c) + (m->d1 * dc);
        const double dn = (-(a1 + ((m->d1 * dc) + (m->mu * ddc)))) - ((m->d2 * c) + (m->d1 * dc));
        m->d3 = (dn - (m->d2 * c)) / s;
      }
      return true;
    }
    default:
      return false;
  }
}

// x**b as the program's power operator takes it: false where it gives the
// missing value.
bool power(double x, double b, double* out) {
  if ((x == 0 && b < 0) || (x < 0 && b != std::floor(b))) return false;
  *out = b == 2 ? x * x : std::pow(x, b);
  return isNumber(*out);
}

// The power link of exponent p: _MU_ = _LINP_**(1/(p)), each derivative of
// a**c written as c a**(c - 1) (the log link where |p| < eps).
bool powerMeanOf(double p, double x, double eps, int32_t level, Mean* m) {
  if (std::fabs(p) < eps) return meanOf(kLog, x, eps, level, m);
  const double b = 1 / p, c1 = b - 1, c2 = c1 - 1;
  double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  if (!power(x, b, &a0)) return false;
  m->mu = a0;
  if (level >= 1) {
    if (!power(x, c1, &a1)) return false;
    m->d1 = b * a1;
  }
  if (level >= 2) {
    if (!power(x, c2, &a2)) return false;
    m->d2 = b * (c1 * a2);
  }
  if (level >= 3) {
    if (!power(x, c2 - 1, &a3)) return false;
    m->d3 = b * (c1 * (c2 * a3));
  }
  return true;
}

// The derivatives of log(_MU_) (q) and of log(1-_MU_) (p) as the generator
// writes them.
struct LogTerms {
  double q1, q2, q3, p1, p2, p3;
};

void logTerms(const Mean& m, int32_t level, bool complement, LogTerms* t) {
  if (level >= 1) t->q1 = m.d1 / m.mu;
  if (level >= 2) t->q2 = (m.d2 - (t->q1 * m.d1)) / m.mu;
  if (level >= 3) t->q3 = ((m.d3 - ((t->q2 * m.d1) + (t->q1 * m.d2))) - (t->q2 * m.d1)) / m.mu;
  if (!complement) return;
  const double c = 1 - m.mu;
  const double n1 = -m.d1, n2 = -m.d2, n3 = -m.d3;
  if (level >= 1) t->p1 = n1 / c;
  if (level >= 2) t->p2 = (n2 - (t->p1 * n1)) / c;
  if (level >= 3) t->p3 = ((n3 - ((t->p2 * n1) + (t->p1 * n2))) - (t->p2 * n1)) / c;
}

}  // namespace

TvlNativeFamily tvlNativeFamilyOf(const TvlProcState* s, bool programStatements) {
  TvlNativeFamily f{};
  if (programStatements || !s || s->censorSymbol) return f;
  // The Poisson and binomials under the identity, reciprocal and power
  // links too (their structural zeros are the terms').
  const bool otherLink = s->linkCode == kIdentity || (s->linkCode >= kReciprocal && s->linkCode <= kPower);
  const bool terms = termFamily(s->distCode) ||
                     (otherLink && (s->distCode == kPoisson || s->distCode == kBinomial || s->distCode == kBinary));
  const bool link = terms ? s->linkCode >= kIdentity && s->linkCode <= kPower
                          : s->linkCode >= kLogit && s->linkCode <= kLoglog;
  const bool dist = s->distCode == kPoisson || s->distCode == kBinomial || s->distCode == kBinary || terms;
  if (!link || !dist) return f;
  f.terms = terms ? 1 : 0;
  f.scale = scaleFamily(s->distCode) ? 1 : 0;
  f.reml = s->remlFac;
  f.nu = s->tDf;
  f.power = s->linkPower;
  f.nuThree = std::fabs(s->tDf - 3) < s->singular ? 1 : 0;
  f.link = s->linkCode;
  f.dist = s->distCode;
  f.eps = s->tolerances ? s->tolerances->tiny : 1e-13;
  f.big = s->tolerances ? s->tolerances->huge : 1.3407807929943e+154;
  return f;
}

bool tvlNativeEvaluate(const TvlNativeFamily& f, double linp, double y, double T, double W, double F, double phi,
                       int32_t level, TvlNativeValues* out) {
  if (f.link == kNone || !isNumber(linp) || !isNumber(y) || !isNumber(T) || !isNumber(W) || !isNumber(F)) return false;
  Mean m{};
  if (!(f.link == kPower ? powerMeanOf(f.power, linp, f.eps, level, &m) : meanOf(f.link, linp, f.eps, level, &m)))
    return false;
  for (double& d : out->dphi) d = 0;
  if (f.terms) {
    if ((f.scale && !isNumber(phi)) || !isNumber(m.mu)) return false;
    using namespace tvlnative;
    MeanTerms t{{value(m.mu), value(m.d1), value(m.d2), value(m.d3)}};
    if (f.link == kIdentity) t.m[2] = t.m[3] = none();
    out->mu = m.mu;
    out->dmu[0] = m.d1;
    out->dmu[1] = m.d2;
    out->dmu[2] = m.d3;
    return familyLogl(f.dist, t, y, T, W, F, phi, f.eps, f.big, f.reml, f.nu, f.nuThree != 0, level, out);
  }
  const double mu = m.mu;
  const double FW = F * W;
  LogTerms t{};
  double a = 0, b = 0;  // the factors of log(_MU_) and of log(1-_MU_)
  if (f.dist == kPoisson) {
    if (mu < f.eps || mu > f.big) return false;
    out->variance = mu;
    a = y;
  } else {
    if (f.dist == kBinary) {
      if (y < 0 || y > 1) return false;
      a = y;
      b = 1 - y;
      out->variance = mu * (1 - mu);
    } else {
      a = y;
      b = T - a;
      if (a < 0 || b < 0) return false;
      out->variance = T == 0 ? qorMissing() : (mu * (1 - mu)) / T;
    }
    if (mu < f.eps || (1 - mu) < f.eps) return false;
  }
  out->mu = mu;
  out->dmu[0] = m.d1;
  out->dmu[1] = m.d2;
  out->dmu[2] = m.d3;
  const bool binomial = f.dist != kPoisson;
  logTerms(m, level, binomial, &t);
  if (binomial) {
    out->logl = FW * ((a * std::log(mu)) + (b * std::log(1 - mu)));
    if (level >= 1) out->d[0] = FW * ((a * t.q1) + (b * t.p1));
    if (level >= 2) out->d[1] = FW * ((a * t.q2) + (b * t.p2));
    if (level >= 3) out->d[2] = FW * ((a * t.q3) + (b * t.p3));
  } else {
    out->logl = FW * ((a * std::log(mu)) - mu);
    if (level >= 1) out->d[0] = FW * ((a * t.q1) - m.d1);
    if (level >= 2) out->d[1] = FW * ((a * t.q2) - m.d2);
    if (level >= 3) out->d[2] = FW * ((a * t.q3) - m.d3);
  }
  if (!isNumber(out->logl)) return false;
  for (int32_t k = 0; k < level && k < 3; k++)
    if (!isNumber(out->d[k])) return false;
  return true;
}
