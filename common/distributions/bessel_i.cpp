// Modified Bessel function I_nu(x) on the log scale: power series, backward
// recurrence, the large-argument expansion and Debye's uniform expansion.
#include "qor/distributions/bessel_i.h"

#include <cmath>

#include "qor/distributions/elementary_functions.h"

namespace {

// Picks one of four methods from x and nu, works out J = log I_nu(x) with it, and turns J into the
// form the scaling field asks for. zibess fills in the halved argument, the integer order and the
// fraction before it picks, because the helpers read them from the record. The recurrence takes
// its two start values from the series or from Debye's expansion, so those two also run at orders
// other than nu. Bad input, an unsettled sum or an overflow sets status 1, which is also returned.
const double kHuge = 1.3407807929943e154;
const double kLnSqrt2Pi = 0.9189385332046728;

// Debye's polynomials u_1(t) .. u_11(t) (Abramowitz and Stegun 9.3.9, 9.3.10):
// u_k has the powers t^k, t^(k+2), ..., t^(3k); coefficients in ascending powers.
const double kDebye[77] = {
    0.125, -0.20833333333333334,
    0.0703125, -0.40104166666666669, 0.3342013888888889,
    0.0732421875, -0.89121093750000002, 1.8464626736111112, -1.0258125964506173,
    0.112152099609375, -2.3640869140624998, 8.78912353515625, -11.207002616222994,
    4.6695844234262474,
    0.22710800170898438, -7.3687943594796321, 42.534998745388457, -91.818241543240021,
    84.636217674600729, -28.212072558200244,
    0.57250142097473145, -26.491430486951554, 218.19051174421159, -699.57962737613252,
    1059.9904525279999, -765.25246814118168, 212.57013003921713,
    1.7277275025844574, -108.09091978839466, 1200.9029132163525, -5305.646978613403,
    11655.393336864534, -13586.550006434138, 8061.7221817373093, -1919.4576623184071,
    6.074042001273483, -493.915304773088, 7109.5143024893641, -41192.65496889755,
    122200.46498301746, -203400.17728041555, 192547.00123253153, -96980.598388637518,
    20204.291330966149,
    24.380529699556064, -2499.8304818112097, 45218.768981362729, -331645.17248456361,
    1268365.2733216248, -2813563.2265865342, 3763271.2976564039, -2998015.9185381066,
    1311763.6146629772, -242919.18790055133,
    110.01714026924674, -13886.08975371704, 308186.40461266239, -2785618.1280864547,
    13288767.166421818, -37567176.660763353, 66344512.274729028, -74105148.211532652,
    50952602.492664643, -19706819.118432228, 3284469.8530720379,
    551.33589612202059, -84005.433603024081, 2243768.1779224495, -24474062.72573873,
    142062907.79753309, -495889784.27503031, 1106842816.8230145, -1621080552.1083372,
    1553596899.57058, -939462359.6815784, 325573074.18576574, -49329253.66450996,
};

// log of the power series at order mu.
double LogSeries(BesselIRecord* r, double mu) {
  r->workingOrder = mu;
  double hx = r->halfX, q = r->halfXSquared;
  double pre;
  // Both forms give log((x/2)^mu / Gamma(mu + 1)). From mu = 15 on, Stirling's formula is merged
  // in, so that two large logs need not cancel.
  if (mu < 15.0)
    pre = mu * std::log(hx) - zlgamma(mu + 1.0);
  else
    pre = (std::log(hx / (mu + 1.0)) + 1.0) * (mu + 0.5) - kLnSqrt2Pi - 0.5 * (std::log(hx) - 1.0) -
          zlgbern(mu + 1.0);
  // The leading 1 of the series stays out of sum and comes back through zln1px, which keeps the
  // digits of a small sum. With x = 2 and mu = 0 the terms are 1, 1/4, 1/36.
  double term = 1.0, sum = 0.0;
  int k = 1;
  for (; k <= 100; ++k) {
    term *= q / (k * (mu + k));
    if (term <= (std::fabs(pre) + sum) * 1.110223024625157e-17) break;
    sum += term;
  }
  if (k >= 99) r->status = 1;
  return pre + zln1px(sum);
}

// mu must be positive, since x and the terms are divided by it. Block k of the table has k + 1
// coefficients, so idx moves on by 2, 3, ..., 12 and ends at 77.
double LogDebye(BesselIRecord* r, double mu) {
  r->workingOrder = mu;
  double z = r->x / mu;
  double w = std::sqrt(1.0 + z * z);
  double t = 1.0 / w, t2 = t * t;
  double sum = 0.0, muk = 1.0;
  int idx = 0;
  for (int k = 1; k <= 11; ++k) {
    // u_k(t) = t^k (c0 + c1 t^2 + ... + ck t^(2k)), by Horner in t^2.
    double poly = kDebye[idx + k];
    for (int j = k - 1; j >= 0; --j) poly = poly * t2 + kDebye[idx + j];
    idx += k + 1;
    muk *= mu;
    sum += std::pow(t, k) * poly / muk;
  }
  return mu * (w + std::log(z / (1.0 + w))) + zln1px(sum) -
         0.5 * std::log(6.283185307179586 * w * mu);
}

double LogRecurrence(BesselIRecord* r) {
  int n;
  double top, below;
  double fr = r->fraction;
  if (r->x <= 12.0) {
    // zibess comes here only with x^2/4 >= 1 + nu, so n is at least nu + 2 and the start lies
    // above the wanted order. x = 12 gives n = 37.
    n = (int)std::ceil(r->halfXSquared + 1.0);
    top = LogSeries(r, fr + n + 1);
    below = LogSeries(r, fr + n);
  } else {
    n = 35;
    top = LogDebye(r, fr + n + 1);
    below = LogDebye(r, fr + n);
  }
  r->startOrder = n;
  r->upperStart = top;
  r->lowerStart = below;
  // The recurrence is linear, so the larger log can be taken out and added back at the end; both
  // start values are then at most 1.
  double offset = top > below ? top : below;
  double above = std::exp(top - offset), cur = std::exp(below - offset);
  for (int i = n; i >= r->integerOrder + 1; --i) {
    double k = fr + i;
    double next = (2.0 * k / r->x) * cur + above;
    above = cur;
    cur = next;
    // Both values lose the same power of two, which leaves their ratio alone, and offset takes up
    // e log 2.
    if (cur > kHuge) {
      int e;
      cur = std::frexp(cur, &e);
      above = std::ldexp(above, -e);
      offset += e * 0.6931471805599453;
    }
  }
  return std::log(cur) + offset;
}

// log of the large-argument expansion without the e^x factor.
double LogLargeArgument(BesselIRecord* r) {
  r->asymptotic = 1;
  double m = 4.0 * r->nu * r->nu, t = 0.125 / r->x;
  double term = t * (1.0 - m), M = 1.0 + term;
  double j = 3.0;
  int k = 1;
  while (std::fabs(term) > 1e-12 * std::fabs(M) && k < 50) {
    ++k;
    term *= -t * (m - j * j) / k;
    j += 2.0;
    M += term;
  }
  if (k >= 49) r->status = 1;
  return std::log(M) - kLnSqrt2Pi - 0.5 * std::log(r->x);
}

}  // namespace

int32_t zibess(BesselIRecord* r) {
  r->halfX = r->x / 2.0;
  r->halfXSquared = r->halfX * r->halfX;
  r->asymptotic = 0;
  if (!(r->nu >= 0.0) || !(r->x >= 0.0)) {
    r->result = -1.7976931348623157e308;
    r->status = 1;
    return 1;
  }
  r->status = 0;
  double J;
  bool withoutX = false;  // the large-argument form leaves e^x out when scaling
  if (r->x == 0.0) {
    J = r->nu == 0.0 ? 0.0 : -kHuge;
  } else {
    r->integerOrder = (int32_t)std::trunc(r->nu > 2147483647.0 ? 2147483647.0 : r->nu);
    r->fraction = r->nu - std::trunc(r->nu);
    double x = r->x, nu = r->nu;
    double Y = 1.348 * std::sqrt(x);
    // The order of the tests matters. For x = 20, Y is about 6.03: nu = 3 takes the large-argument
    // form, nu = 10 the recurrence and nu = 40 Debye's expansion.
    if (x < 2.0 || r->halfXSquared < 1.0 + nu) {
      J = LogSeries(r, nu);
    } else if ((x < 17.0 || nu >= Y) && nu <= 35.0) {
      r->twoOverX = 2.0 / x;
      J = LogRecurrence(r);
    } else if (x >= 17.0 && nu < Y) {
      J = LogLargeArgument(r);
      if (r->scaling == ZIBESS_SCALED)
        withoutX = true;
      else
        J += x;
    } else {
      J = LogDebye(r, nu);
    }
  }
  switch (r->scaling) {
    case ZIBESS_LOG:
      r->result = J;
      break;
    case ZIBESS_SCALED:
      r->result = withoutX ? std::exp(J) : std::exp(J - r->x);
      break;
    default:
      // From here on exp would overflow, so the caller gets the log itself, marked by status 1.
      if (J >= 709.782712893384) {
        r->result = J;
        r->status = 1;
      } else {
        r->result = std::exp(J);
      }
      break;
  }
  return r->status;
}
