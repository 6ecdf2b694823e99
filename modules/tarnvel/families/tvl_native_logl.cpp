// The families' log likelihoods. Each level differentiates the
// assignments of the level before as the generator does: a quotient by the
// quotient rule with the quotient recomputed, a product by the product rule,
// LOG(a) as da/a, LGAMMA(a) as DIGAMMA(a) da; the derivatives in _LINP_ of
// the first derivative in _PHI_ are the mixed ones the passes read. Where
// the program would meet a bound, a failed function or a missing value the
// evaluation declines.
#include "families/tvl_native_logl.h"

#include <cmath>

#include "qor/distributions/elementary_functions.h"
#include "qor/status.h"

namespace tvlnative {
namespace {

bool finite(double v) { return std::isfinite(v); }

// The text's lower bound of the normal and t scales, the constant of the t
// log likelihood with 3 df (lgamma(2) - lgamma(3/2) - log(3 pi)/2), pi.
const double kNormalScaleLower = 1.110223024625157e-12;
const double kTConstant3 = -1.0008888496235098;
const double kPi = 3.141592653589793;

// The derivatives of _PHI_ (1 for v = _PHI_) and of _MU_ in one variable v,
// and those of d_MU_/dv in _LINP_ (once and twice).
struct Variable {
  Term dPhi, dMu, dMuL, dMuLL;
};

// The variables _LINP_ and _PHI_.
void variablesOf(const MeanTerms& mt, Variable vars[2]) {
  vars[0] = Variable{none(), mt.m[1], mt.m[2], mt.m[3]};
  vars[1] = Variable{literal(1), none(), none(), none()};
}

// d^k / dv d_LINP_^(k-1) of an observation, k = 1 to 3.
struct Chain {
  Term d[3];
};

// The derivatives of the chains of _LINP_ and _PHI_ into the values; false
// where one is no number.
bool finish(const Chain chain[2], int32_t level, TvlNativeValues* out) {
  for (int32_t k = 0; k < level && k < 3; k++) {
    out->d[k] = chain[0].d[k].v;
    out->dphi[k] = chain[1].d[k].v;
    if (!finite(out->d[k]) || !finite(out->dphi[k])) return false;
  }
  return finite(out->logl);
}

// lgamma(y + W/phi) - lgamma(W/phi); z = phi mu/W;
// _LOGL_ = _LOGL_ + y log(z) - (y + W/phi) log(1 + z); _LOGL_ = F _LOGL_.
bool negativeBinomial(const MeanTerms& mt, double y, double W, double F, double phi, double eps, int32_t level,
                      TvlNativeValues* out) {
  const double mu = mt.m[0].v;
  if (y < 0 || mu < eps || phi < eps) return false;
  const double wp = W / phi;
  const double a = y + wp;
  if (!(wp > 0) || !(a > 0)) return false;
  const double z = (phi * mu) / W;
  const double z1 = 1 + z;
  if (!(z > 0) || !(z1 > 0)) return false;
  const double log1z = std::log(z1);
  out->logl = F * (((zlgamma(a) - zlgamma(wp)) + (y * std::log(z))) - (a * log1z));
  if (level < 1) return finite(out->logl);
  const Term Y = value(y), Wt = value(W), Ft = value(F), P = value(phi), Zt = value(z), Z1 = value(z1), A = value(a),
             WP = value(wp), LOG1Z = value(log1z), MU = mt.m[0];
  double psiA = 0, psiWp = 0;
  if (zdigama(&psiA, a) != 0 || zdigama(&psiWp, wp) != 0) return false;
  Variable vars[2];
  variablesOf(mt, vars);
  // The first derivatives of z, kept for the derivatives in _LINP_.
  Term dzl = none(), dzll = none();
  Chain chain[2];
  // Level 1.
  Term dwp[2], dz[2], q1[2], q2[2], L3[2];
  for (int v = 0; v < 2; v++) {
    const Variable& x = vars[v];
    dwp[v] = dQuotient(WP, none(), x.dPhi, P);
    const Term L1 = storedAlways(sub(mul(value(psiA), dwp[v]), mul(value(psiWp), dwp[v])));
    dz[v] = stored(dQuotient(Zt, dProduct(P, x.dPhi, MU, x.dMu), none(), Wt));
    q1[v] = div(dz[v], Zt);
    q2[v] = div(dz[v], Z1);
    const Term t = sub(add(L1, mul(Y, q1[v])), dProduct(A, dwp[v], LOG1Z, q2[v]));
    L3[v] = storedAlways(storedAlways(t));
    chain[v].d[0] = storedAlways(mul(Ft, L3[v]));
  }
  dzl = dz[0];
  // Level 2: each first derivative in _LINP_.
  Term prL[2], dzL[2], Q1[2], Q2[2], L3L[2];
  const Term R = div(dzl, Z1);
  if (level >= 2) {
    for (int v = 0; v < 2; v++) {
      const Variable& x = vars[v];
      prL[v] = add(dProduct(x.dPhi, none(), MU, mt.m[1]), dProduct(P, none(), x.dMu, vars[v].dMuL));
      dzL[v] = stored(dQuotient(dz[v], prL[v], none(), Wt));
      if (v == 0) dzll = dzL[0];
      const Term L1L = storedAlways(none());
      Q1[v] = dQuotient(q1[v], dzL[v], dzl, Zt);
      Q2[v] = dQuotient(q2[v], dzL[v], dzl, Z1);
      const Term t = sub(add(L1L, mul(Y, Q1[v])), add(mul(dwp[v], R), mul(A, Q2[v])));
      L3L[v] = storedAlways(storedAlways(t));
      chain[v].d[1] = storedAlways(mul(Ft, L3L[v]));
    }
  }
  // Level 3.
  if (level >= 3) {
    const Term dR = dQuotient(R, dzll, dzl, Z1);
    for (int v = 0; v < 2; v++) {
      const Variable& x = vars[v];
      const Term prLL = add(dProduct(x.dPhi, none(), mt.m[1], mt.m[2]), dProduct(P, none(), vars[v].dMuL, vars[v].dMuLL));
      const Term dzLL = stored(dQuotient(dzL[v], prLL, none(), Wt));
      const Term L1LL = storedAlways(none());
      const Term n1 = sub(dzLL, dProduct(q1[v], Q1[v], dzl, dzll));
      const Term dQ1 = dQuotient(Q1[v], n1, dzl, Zt);
      const Term n2 = sub(dzLL, dProduct(q2[v], Q2[v], dzl, dzll));
      const Term dQ2 = dQuotient(Q2[v], n2, dzl, Z1);
      const Term t = sub(add(L1LL, mul(Y, dQ1)), add(mul(dwp[v], dR), mul(A, dQ2)));
      chain[v].d[2] = storedAlways(mul(Ft, storedAlways(storedAlways(t))));
    }
  }
  return finish(chain, level, out);
}

// z = W y/phi/mu; _LOGL_ = W/phi log(z) - z - log(y) - lgamma(W/phi);
// _LOGL_ = F _LOGL_.
bool gamma(const MeanTerms& mt, double y, double W, double F, double phi, double eps, int32_t level,
           TvlNativeValues* out) {
  const double mu = mt.m[0].v;
  if (y < eps || mu < eps || phi < eps) return false;
  const double q0 = (W * y) / phi;
  const double z = q0 / mu;
  if (z < eps) return false;
  const double wp = W / phi;
  if (!(wp > 0)) return false;
  const double logz = std::log(z);
  out->logl = F * ((((wp * logz) - z) - std::log(y)) - zlgamma(wp));
  if (level < 1) return finite(out->logl);
  const Term Ft = value(F), P = value(phi), Zt = value(z), WP = value(wp), LOGZ = value(logz), Q0 = value(q0),
             MU = mt.m[0];
  double psiWp = 0;
  if (zdigama(&psiWp, wp) != 0) return false;
  Variable vars[2];
  variablesOf(mt, vars);
  Chain chain[2];
  // Level 1.
  Term dwp[2], dz[2], q[2];
  for (int v = 0; v < 2; v++) {
    const Variable& x = vars[v];
    dwp[v] = dQuotient(WP, none(), x.dPhi, P);
    dz[v] = stored(dQuotient(Zt, dQuotient(Q0, none(), x.dPhi, P), x.dMu, MU));
    q[v] = div(dz[v], Zt);
    const Term L = sub(sub(dProduct(WP, dwp[v], LOGZ, q[v]), dz[v]), mul(value(psiWp), dwp[v]));
    chain[v].d[0] = storedAlways(mul(Ft, storedAlways(L)));
  }
  const Term dzl = dz[0], R = div(dzl, Zt);
  // Level 2: each first derivative in _LINP_.
  Term dzL[2], Q[2], dN[2], dzll = none();
  if (level >= 2) {
    for (int v = 0; v < 2; v++) {
      dN[v] = neg(dProduct(Zt, dzl, vars[v].dMu, vars[v].dMuL));
      dzL[v] = stored(dQuotient(dz[v], dN[v], mt.m[1], MU));
      if (v == 0) dzll = dzL[0];
      Q[v] = dQuotient(q[v], dzL[v], dzl, Zt);
      const Term L = sub(add(mul(dwp[v], R), mul(WP, Q[v])), dzL[v]);
      chain[v].d[1] = storedAlways(mul(Ft, storedAlways(L)));
    }
  }
  // Level 3.
  if (level >= 3) {
    const Term dR = dQuotient(R, dzll, dzl, Zt);
    for (int v = 0; v < 2; v++) {
      const Variable& x = vars[v];
      const Term ddN = neg(add(dProduct(dzl, dzll, x.dMu, vars[v].dMuL), dProduct(Zt, dzl, vars[v].dMuL, vars[v].dMuLL)));
      const Term dM = sub(ddN, dProduct(dz[v], dzL[v], mt.m[1], mt.m[2]));
      const Term dzLL = stored(dQuotient(dzL[v], dM, mt.m[1], MU));
      const Term dNq = sub(dzLL, dProduct(q[v], Q[v], dzl, dzll));
      const Term dQ = dQuotient(Q[v], dNq, dzl, Zt);
      const Term L = sub(add(mul(dwp[v], dR), mul(WP, dQ)), dzLL);
      chain[v].d[2] = storedAlways(mul(Ft, storedAlways(L)));
    }
  }
  return finish(chain, level, out);
}

// __res__ = y - mu; _LOGL_ = -0.5 F (R log(phi/W) + W res res/phi), R the
// REML factor of the text.
bool normal(const MeanTerms& mt, double y, double W, double F, double phi, double reml, double big, int32_t level,
            TvlNativeValues* out) {
  const double res = y - mt.m[0].v;
  if (std::fabs(res) > big || phi < kNormalScaleLower || W == 0) return false;
  const double pw = phi / W;
  if (!(pw > 0)) return false;
  const double lpw = std::log(pw);
  const double wr = W * res, wrr = wr * res, qw = wrr / phi;
  const double k = -0.5 * F;
  out->logl = k * ((reml * lpw) + qw);
  if (level < 1) return finite(out->logl);
  const Term K = value(k), Wt = value(W), P = value(phi), Rt = value(reml), PW = value(pw), RES = value(res),
             WR = value(wr), QW = value(qw);
  Variable vars[2];
  variablesOf(mt, vars);
  Chain chain[2];
  // Level 1.
  Term dres[2], dWR[2], dWRR[2];
  for (int v = 0; v < 2; v++) {
    const Variable& x = vars[v];
    dres[v] = stored(neg(x.dMu));
    dWR[v] = mul(Wt, dres[v]);
    dWRR[v] = dProduct(WR, dWR[v], RES, dres[v]);
    const Term dLog = div(div(x.dPhi, Wt), PW);
    const Term dX = add(mul(Rt, dLog), dQuotient(QW, dWRR[v], x.dPhi, P));
    chain[v].d[0] = storedAlways(mul(K, dX));
  }
  // Level 2: each first derivative in _LINP_.
  Term dresL[2], ddWR[2], ddWRR[2];
  Term dQWl = none();
  if (level >= 2) {
    for (int v = 0; v < 2; v++) {
      dresL[v] = stored(neg(vars[v].dMuL));
      ddWR[v] = mul(Wt, dresL[v]);
      ddWRR[v] = add(dProduct(dWR[v], ddWR[v], RES, dres[0]), dProduct(WR, dWR[0], dres[v], dresL[v]));
      if (v == 0) dQWl = div(dWRR[0], P);
      const Term S = sub(ddWRR[v], mul(dQWl, vars[v].dPhi));
      chain[v].d[1] = storedAlways(mul(K, div(S, P)));
    }
  }
  // Level 3.
  if (level >= 3) {
    const Term ddQWl = div(ddWRR[0], P);
    for (int v = 0; v < 2; v++) {
      const Term dresLL = stored(neg(vars[v].dMuLL));
      const Term dddWR = mul(Wt, dresLL);
      const Term a1 = dProduct(ddWR[v], dddWR, RES, dres[0]);
      const Term a2 = dProduct(dWR[v], ddWR[v], dres[0], dresL[0]);
      const Term a3 = dProduct(dWR[0], ddWR[0], dres[v], dresL[v]);
      const Term a4 = dProduct(WR, dWR[0], dresL[v], dresLL);
      const Term S = sub(add(add(a1, a2), add(a3, a4)), mul(ddQWl, vars[v].dPhi));
      chain[v].d[2] = storedAlways(mul(K, div(S, P)));
    }
  }
  return finish(chain, level, out);
}

// z = mu/W; _LOGL_ = y log(z) - (y + W) log(1 + z); _LOGL_ = F _LOGL_.
bool geometric(const MeanTerms& mt, double y, double W, double F, double eps, int32_t level, TvlNativeValues* out) {
  const double mu = mt.m[0].v;
  if (y < 0 || mu < eps || W == 0) return false;
  const double z = mu / W, z1 = 1 + z, a = y + W;
  if (!(z > 0)) return false;
  out->logl = F * ((y * std::log(z)) - (a * std::log(z1)));
  if (level < 1) return finite(out->logl);
  const Term Y = value(y), Wt = value(W), Ft = value(F), Zt = value(z), Z1 = value(z1), A = value(a);
  Chain chain[2] = {};
  const Term dz = stored(div(mt.m[1], Wt));
  const Term q1 = div(dz, Zt), q2 = div(dz, Z1);
  chain[0].d[0] = storedAlways(mul(Ft, storedAlways(sub(mul(Y, q1), mul(A, q2)))));
  Term dz2 = none(), Q1 = none(), Q2 = none();
  if (level >= 2) {
    dz2 = stored(div(mt.m[2], Wt));
    Q1 = dQuotient(q1, dz2, dz, Zt);
    Q2 = dQuotient(q2, dz2, dz, Z1);
    chain[0].d[1] = storedAlways(mul(Ft, storedAlways(sub(mul(Y, Q1), mul(A, Q2)))));
  }
  if (level >= 3) {
    const Term dz3 = stored(div(mt.m[3], Wt));
    const Term dQ1 = dQuotient(Q1, sub(dz3, dProduct(q1, Q1, dz, dz2)), dz, Zt);
    const Term dQ2 = dQuotient(Q2, sub(dz3, dProduct(q2, Q2, dz, dz2)), dz, Z1);
    chain[0].d[2] = storedAlways(mul(Ft, storedAlways(sub(mul(Y, dQ1), mul(A, dQ2)))));
  }
  return finish(chain, level, out);
}

// A weight of 1: _LOGL_ = -log(mu) - y/mu; _LOGL_ = F _LOGL_ (any other
// weight is the gamma text of shape W, phi 1).
bool exponential(const MeanTerms& mt, double y, double F, double eps, int32_t level, TvlNativeValues* out) {
  const double mu = mt.m[0].v;
  if (mu < eps) return false;
  const double q = y / mu;
  out->logl = F * ((-std::log(mu)) - q);
  if (level < 1) return finite(out->logl);
  const Term Ft = value(F), MU = mt.m[0], Q = value(q), m1 = mt.m[1], m2 = mt.m[2], m3 = mt.m[3];
  Chain chain[2] = {};
  // d log(mu) = m1/mu; d (y/mu) = -(y/mu m1)/mu.
  const Term r = div(m1, MU), dq = div(neg(mul(Q, m1)), MU);
  chain[0].d[0] = storedAlways(mul(Ft, storedAlways(sub(neg(r), dq))));
  Term dr = none(), ddq = none();
  if (level >= 2) {
    dr = dQuotient(r, m2, m1, MU);
    ddq = dQuotient(dq, neg(dProduct(Q, dq, m1, m2)), m1, MU);
    chain[0].d[1] = storedAlways(mul(Ft, storedAlways(sub(neg(dr), ddq))));
  }
  if (level >= 3) {
    const Term ddr = dQuotient(dr, sub(m3, dProduct(r, dr, m1, m2)), m1, MU);
    const Term dnq = neg(add(dProduct(dq, ddq, m1, m2), dProduct(Q, dq, m2, m3)));
    const Term dddq = dQuotient(ddq, sub(dnq, dProduct(dq, ddq, m1, m2)), m1, MU);
    chain[0].d[2] = storedAlways(mul(Ft, storedAlways(sub(neg(ddr), dddq))));
  }
  return finish(chain, level, out);
}

// __res__ = y - mu; with u = W/nu res res/phi, for 3 df
// _LOGL_ = -0.5 log(phi/W) + c3 - 2 log(1 + u), otherwise
// __z__ = -0.5 log(phi/W) + lgamma((nu + 1)/2) - lgamma(nu/2) - 0.5 log(pi nu) and
// _LOGL_ = -((nu + 1)/2) log(1 + u) + __z__; _LOGL_ = F _LOGL_.
bool studentT(const MeanTerms& mt, double y, double W, double F, double phi, double big, double nu, bool three,
              int32_t level, TvlNativeValues* out) {
  const double res = y - mt.m[0].v;
  if (std::fabs(res) > big || phi < kNormalScaleLower || W == 0) return false;
  const double pw = phi / W;
  if (!(pw > 0)) return false;
  const double lpw = std::log(pw);
  const double wn = three ? W / 3 : W / nu;
  const double wr = wn * res, wrr = wr * res, uq = wrr / phi, u1 = 1 + uq;
  if (!(u1 > 0)) return false;
  const double logU1 = std::log(u1);
  // The factor of log(1 + u): the literal 2 (subtracted) or -((nu + 1)/2).
  const double nk = -((nu + 1) / 2);
  if (three) {
    out->logl = F * (((-0.5 * lpw) + kTConstant3) - (2 * logU1));
  } else {
    if (!(nu * kPi > 0) || !((nu + 1) / 2 > 0) || !(nu / 2 > 0)) return false;
    const double z = (((-0.5 * lpw) + zlgamma((nu + 1) / 2)) - zlgamma(nu / 2)) - (0.5 * std::log(kPi * nu));
    out->logl = F * ((nk * logU1) + z);
  }
  if (level < 1) return finite(out->logl);
  const Term Ft = value(F), Wt = value(W), P = value(phi), PW = value(pw), RES = value(res), WN = value(wn),
             WR = value(wr), UQ = value(uq), U1 = value(u1), HALF = value(-0.5), TWO = literal(2), NK = value(nk);
  Variable vars[2];
  variablesOf(mt, vars);
  // The derivative of the log likelihood from that of log(1 + u) (x) and,
  // at the first level, of log(phi/W) (lg).
  auto logl = [&](Term x, Term lg) {
    const Term scale = mul(HALF, lg);
    if (three) return sub(add(scale, none()), mul(TWO, x));
    return add(mul(NK, x), stored(scale));
  };
  Chain chain[2];
  Term dres[2], dWR[2], dWRR[2], dU[2], x1[2];
  for (int v = 0; v < 2; v++) {
    const Variable& x = vars[v];
    dres[v] = stored(neg(x.dMu));
    dWR[v] = mul(WN, dres[v]);
    dWRR[v] = dProduct(WR, dWR[v], RES, dres[v]);
    dU[v] = dQuotient(UQ, dWRR[v], x.dPhi, P);
    x1[v] = div(dU[v], U1);
    chain[v].d[0] = storedAlways(mul(Ft, storedAlways(logl(x1[v], div(div(x.dPhi, Wt), PW)))));
  }
  Term dresL[2], ddWR[2], ddWRR[2], ddU[2], dx1[2];
  if (level >= 2) {
    for (int v = 0; v < 2; v++) {
      dresL[v] = stored(neg(vars[v].dMuL));
      ddWR[v] = mul(WN, dresL[v]);
      ddWRR[v] = add(dProduct(dWR[v], ddWR[v], RES, dres[0]), dProduct(WR, dWR[0], dres[v], dresL[v]));
      ddU[v] = div(sub(ddWRR[v], mul(dU[0], vars[v].dPhi)), P);
      dx1[v] = dQuotient(x1[v], ddU[v], dU[0], U1);
      chain[v].d[1] = storedAlways(mul(Ft, storedAlways(logl(dx1[v], none()))));
    }
  }
  if (level >= 3) {
    for (int v = 0; v < 2; v++) {
      const Term dresLL = stored(neg(vars[v].dMuLL));
      const Term dddWR = mul(WN, dresLL);
      const Term a1 = dProduct(ddWR[v], dddWR, RES, dres[0]);
      const Term a2 = dProduct(dWR[v], ddWR[v], dres[0], dresL[0]);
      const Term a3 = dProduct(dWR[0], ddWR[0], dres[v], dresL[v]);
      const Term a4 = dProduct(WR, dWR[0], dresL[v], dresLL);
      const Term dddU = div(sub(add(add(a1, a2), add(a3, a4)), mul(ddU[0], vars[v].dPhi)), P);
      const Term ddx1 = dQuotient(dx1[v], sub(dddU, dProduct(x1[v], dx1[v], dU[0], ddU[0])), dU[0], U1);
      chain[v].d[2] = storedAlways(mul(Ft, storedAlways(logl(ddx1, none()))));
    }
  }
  return finish(chain, level, out);
}

// The Poisson F W (y log(mu) - mu), the binomial F W (r log(mu) + m log(1 - mu))
// with r = y, m = T - r, and the binary with m = 1 - r; the derivatives of
// log(mu) and log(1 - mu) by the quotient rule.
bool countFamily(int32_t dist, const MeanTerms& mt, double y, double T, double W, double F, double eps, double big,
                 int32_t level, TvlNativeValues* out) {
  const double mu = mt.m[0].v;
  const bool poisson = dist == 2;
  double r = y, m = 0;
  if (poisson) {
    if (mu < eps || mu > big) return false;
    out->variance = mu;
  } else {
    if (dist == 4) {
      if (y < 0 || y > 1) return false;
      m = 1 - y;
      out->variance = mu * (1 - mu);
    } else {
      m = T - r;
      if (r < 0 || m < 0) return false;
      out->variance = T == 0 ? qorMissing() : (mu * (1 - mu)) / T;
    }
    if (mu < eps || (1 - mu) < eps) return false;
  }
  const double fw = F * W, c = 1 - mu;
  out->logl = poisson ? fw * ((y * std::log(mu)) - mu) : fw * ((r * std::log(mu)) + (m * std::log(c)));
  if (level < 1) return finite(out->logl);
  const Term FW = value(fw), R = value(r), M = value(m), MU = mt.m[0], C = value(c);
  const Term m1 = mt.m[1], m2 = mt.m[2], m3 = mt.m[3];
  const Term n1 = neg(m1), n2 = neg(m2), n3 = neg(m3);  // of 1 - mu
  Chain chain[2] = {};
  auto sum = [&](Term q, Term p, Term dmu) { return poisson ? sub(mul(R, q), dmu) : add(mul(R, q), mul(M, p)); };
  const Term q1 = div(m1, MU), p1 = div(n1, C);
  chain[0].d[0] = storedAlways(mul(FW, sum(q1, p1, m1)));
  Term q2 = none(), p2 = none();
  if (level >= 2) {
    q2 = dQuotient(q1, m2, m1, MU);
    p2 = dQuotient(p1, n2, n1, C);
    chain[0].d[1] = storedAlways(mul(FW, sum(q2, p2, m2)));
  }
  if (level >= 3) {
    const Term q3 = dQuotient(q2, sub(m3, dProduct(q1, q2, m1, m2)), m1, MU);
    const Term p3 = dQuotient(p2, sub(n3, dProduct(p1, p2, n1, n2)), n1, C);
    chain[0].d[2] = storedAlways(mul(FW, sum(q3, p3, m3)));
  }
  return finish(chain, level, out);
}

double psi(double x, bool* ok) {
  double v = 0;
  if (zdigama(&v, x) != 0) *ok = false;
  return v;
}
double psi1(double x, bool* ok) {
  int32_t e = 0;
  const double v = ztigama(&e, x);
  if (e) *ok = false;
  return v;
}
double psi2(double x, bool* ok) {
  int32_t e = 0;
  const double v = ztetragama(&e, x);
  if (e) *ok = false;
  return v;
}

// One of the terms lgamma(a) of the beta text, a = c z with c = _MU_ or
// 1 - _MU_: its derivative chain in _LINP_ (da) after the one in v.
struct GammaTerm {
  Term psi, tri;  // DIGAMMA(a), TRIGAMMA(a)
  Term da[2];     // da/dv for v = _LINP_, _PHI_
};

// z = phi/W; _LOGL_ = lgamma(z) - lgamma(mu z) - lgamma((1 - mu) z)
// + (mu z - 1) log y + ((1 - mu) z - 1) log(1 - y), each log at the text's
// bounds its linear extension; _LOGL_ = F _LOGL_.
bool beta(const MeanTerms& mt, double y, double W, double F, double phi, double eps, int32_t level,
          TvlNativeValues* out) {
  const double mu = mt.m[0].v;
  const double z = phi / W;
  const double b = 1 - mu;
  const double a3 = mu * z, a5 = b * z;
  if (!(z > 0) || !(a3 > 0) || !(a5 > 0)) return false;
  const double x1 = zlgamma(z), x3 = zlgamma(a3), x5 = zlgamma(a5);
  const double logEps = std::log(eps);
  // The gamma function's branches of a log gamma below log(eps).
  if (x1 < logEps || x3 < logEps || x5 < logEps) return false;
  const double logy = y < eps ? logEps + (y - eps) / eps : std::log(y);
  const double log1my = y > 1 - eps ? logEps + ((1 - y) - eps) / eps : std::log(1 - y);
  if (!finite(logy) || !finite(log1my)) return false;
  out->logl = F * ((((x1 - x3) - x5) + (((mu * z) - 1) * logy)) + ((((1 - mu) * z) - 1) * log1my));
  if (level < 1) return finite(out->logl);
  bool ok = true;
  const Term Ft = value(F), Wt = value(W), Zt = value(z), MU = mt.m[0], B = value(b), LOGY = value(logy),
             LOG1MY = value(log1my);
  Variable vars[2];
  variablesOf(mt, vars);
  const Term nM1 = neg(mt.m[1]), nM2 = neg(mt.m[2]);
  GammaTerm g3{value(psi(a3, &ok)), level >= 2 ? value(psi1(a3, &ok)) : none(), {}};
  GammaTerm g5{value(psi(a5, &ok)), level >= 2 ? value(psi1(a5, &ok)) : none(), {}};
  Chain chain[2];
  Term dz[2], dMuB[2];
  for (int v = 0; v < 2; v++) {
    const Variable& x = vars[v];
    dz[v] = stored(div(x.dPhi, Wt));
    dMuB[v] = neg(x.dMu);
    const Term dx1 = stored(mul(value(v ? psi(z, &ok) : 0), dz[v]));
    g3.da[v] = dProduct(MU, x.dMu, Zt, dz[v]);
    g5.da[v] = dProduct(B, dMuB[v], Zt, dz[v]);
    const Term dx3 = stored(mul(g3.psi, g3.da[v])), dx5 = stored(mul(g5.psi, g5.da[v]));
    Term dL = storedAlways(stored(dx1));
    dL = storedAlways(sub(dL, stored(dx3)));
    dL = storedAlways(sub(dL, stored(dx5)));
    dL = storedAlways(add(add(dL, mul(g3.da[v], LOGY)), mul(g5.da[v], LOG1MY)));
    chain[v].d[0] = storedAlways(mul(Ft, dL));
  }
  if (!ok) return false;
  // Level 2: each first derivative in _LINP_ (z does not depend on it).
  Term dda3[2], dda5[2], dx3L[2], dx5L[2];
  const Term tri3L = mul(g3.tri, g3.da[0]), tri5L = mul(g5.tri, g5.da[0]);
  if (level >= 2) {
    for (int v = 0; v < 2; v++) {
      dda3[v] = add(mul(vars[v].dMuL, Zt), mul(mt.m[1], dz[v]));
      dda5[v] = add(mul(neg(vars[v].dMuL), Zt), mul(nM1, dz[v]));
      dx3L[v] = dProduct(g3.psi, tri3L, g3.da[v], dda3[v]);
      dx5L[v] = dProduct(g5.psi, tri5L, g5.da[v], dda5[v]);
      Term dL = storedAlways(none());
      dL = storedAlways(sub(dL, stored(dx3L[v])));
      dL = storedAlways(sub(dL, stored(dx5L[v])));
      dL = storedAlways(add(add(dL, mul(dda3[v], LOGY)), mul(dda5[v], LOG1MY)));
      chain[v].d[1] = storedAlways(mul(Ft, dL));
    }
  }
  // Level 3.
  if (level >= 3) {
    const Term dTri3L = dProduct(g3.tri, mul(value(psi2(a3, &ok)), g3.da[0]), g3.da[0], dda3[0]);
    const Term dTri5L = dProduct(g5.tri, mul(value(psi2(a5, &ok)), g5.da[0]), g5.da[0], dda5[0]);
    if (!ok) return false;
    for (int v = 0; v < 2; v++) {
      const Term ddda3 = add(mul(vars[v].dMuLL, Zt), mul(mt.m[2], dz[v]));
      const Term ddda5 = add(mul(neg(vars[v].dMuLL), Zt), mul(nM2, dz[v]));
      const Term dx3LL =
          add(dProduct(tri3L, dTri3L, g3.da[v], dda3[v]), dProduct(g3.psi, tri3L, dda3[v], ddda3));
      const Term dx5LL =
          add(dProduct(tri5L, dTri5L, g5.da[v], dda5[v]), dProduct(g5.psi, tri5L, dda5[v], ddda5));
      Term dL = storedAlways(none());
      dL = storedAlways(sub(dL, stored(dx3LL)));
      dL = storedAlways(sub(dL, stored(dx5LL)));
      dL = storedAlways(add(add(dL, mul(ddda3, LOGY)), mul(ddda5, LOG1MY)));
      chain[v].d[2] = storedAlways(mul(Ft, dL));
    }
  }
  return finish(chain, level, out);
}

}  // namespace

bool familyLogl(int32_t dist, const MeanTerms& mean, double y, double T, double W, double F, double phi, double eps,
                double big, double reml, double nu, bool nuThree, int32_t level, TvlNativeValues* out) {
  switch (dist) {
    case 2:
    case 3:
    case 4:
      return countFamily(dist, mean, y, T, W, F, eps, big, level, out);
    case 7: {
      const double mu = mean.m[0].v;
      out->variance = mu + phi * (mu * mu);
      return negativeBinomial(mean, y, W, F, phi, eps, level, out);
    }
    case 1:
    case 11:
      out->variance = 1.0;
      return normal(mean, y, W, F, phi, reml, big, level, out);
    case 5: {
      const double mu = mean.m[0].v;
      out->variance = mu * mu;
      return gamma(mean, y, W, F, phi, eps, level, out);
    }
    case 8: {
      const double mu = mean.m[0].v;
      out->variance = mu + (mu * mu);
      return geometric(mean, y, W, F, eps, level, out);
    }
    case 9: {
      const double mu = mean.m[0].v;
      out->variance = mu * mu;
      if (W == 1) return exponential(mean, y, F, eps, level, out);
      // The gamma text with phi 1 has the operations of this one; no scale.
      if (!gamma(mean, y, W, F, 1, eps, level, out)) return false;
      for (double& d : out->dphi) d = 0;
      return true;
    }
    case 10: {
      if (nu - 2 == 0) return false;
      out->variance = nu / (nu - 2);
      return studentT(mean, y, W, F, phi, big, nu, nuThree, level, out);
    }
    case 12: {
      const double mu = mean.m[0].v;
      out->variance = (mu * (1 - mu)) / (1 + phi);
      return beta(mean, y, W, F, phi, eps, level, out);
    }
    default:
      return false;
  }
}

}  // namespace tvlnative
