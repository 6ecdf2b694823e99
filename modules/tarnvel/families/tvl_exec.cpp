// One run of the compiled program per observation with its checks, and the
// native contribution of an observation whose program likelihood failed:
// past the boundaries eps and 1 - eps of the mean the log likelihood goes on
// along its tangent (or, for a response at the boundary, by the fit
// criterion's penalty), so the optimizer keeps a finite, smooth objective.
#include "families/tvl_exec.h"

#include <cmath>

#include "state/tvl_exit.h"
#include "state/tvl_step.h"
#include "qor/distributions/elementary_functions.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

// A contribution of this value marks an observation for which none can be formed. The paths that
// return it skip extend(), so the derivatives of _LOGL_ stay as the program run left them.
const double kFail = -1e20;

// Reads the first item of the derivative's record list; without a record the result is missing,
// which tvlexec tests before it uses a sign.
double value(const TvlDerivative* d) {
  if (!d || !d->record.list || d->record.list->count < 1) return qorMissing();
  return *static_cast<const double*>(d->record.list->items[0]->value);
}
// Without a record the value is dropped silently, so callers need not test for one.
void store(TvlDerivative* d, double v) {
  if (d && d->record.list && d->record.list->count >= 1) *static_cast<double*>(d->record.list->items[0]->value) = v;
}

// An extension: the first derivative of _LOGL_ is slope * dmu/deta * factor,
// the second 0.
double extend(TvlProcState* s, double contribution, double slope, double factor) {
  // Chain rule: slope is the derivative by mu of the contribution before weighting, and factor is
  // the weight the caller put in front. A weight already inside the slope must not be passed again
  // as factor.
  if (s->fitDerivLevel >= 2) store(s->dLogl[0], slope * value(s->dMu[0]) * factor);
  if (s->fitDerivLevel >= 3) store(s->dLogl[1], 0);
  return contribution;
}

// psi(x); near 0 the host routine refuses the argument as a pole, so small
// positive arguments go through psi(x) = psi(x + 1) - 1/x.
int32_t digammaOf(double* out, double x) {
  // For x = 1e-7 this takes psi(1.0000001), about -0.577, and subtracts 1e7. Zero and negative
  // arguments still go to the host routine, whose nonzero code tells the caller to give up.
  if (x > 0 && x < 1e-6) {
    if (zdigama(out, x + 1) != 0) return 1;
    *out -= 1 / x;
    return 0;
  }
  return zdigama(out, x);
}

int32_t criterionOf(const TvlProcState* s) { return s->fitCriterion ? s->fitCriterion->code : 43; }

// Binomial with n trials (binary: n = 1, y in {0, 1}).
double binomial(TvlProcState* s, double n, double W, double F, double Y, double mu, double eps) {
  const double N = W * F;
  const double log1mEps = std::log1p(-eps);
  const double logEps = std::log(eps);
  const int32_t code = criterionOf(s);
  // With Y = 1 the log(1 - mu) term drops out, so only small mu needs a tangent; above 1 - eps the
  // fit criterion decides.
  if (Y == 1) {
    if (mu < eps) {
      // Slope of n Y log(mu) at eps. With n = 1 and eps = 0.01 it is 100, so mu = 0 gives
      // log(0.01) - 1, about -5.6, instead of minus infinity.
      const double S = n * Y / eps;
      return extend(s, N * (n * Y * logEps + (mu - eps) * S), S, N);
    }
    if (mu <= 1 - eps) return N * n * Y * std::log(mu);
    // The squared excess is 0 at mu = 1 - eps, so the value joins log(1 - eps) there and falls
    // beyond it; at eps = 0.01 and mu = 1 the penalty is 0.0001.
    if (code == 43) {
      const double S = -2 * n * Y * (mu - 1 + eps);
      return extend(s, N * n * Y * (log1mEps - (mu - 1 + eps) * (mu - 1 + eps)), S, N);
    }
    // At mu = 1 - eps the two added fractions cancel and the slope is 1 / (1 - eps), so value and
    // slope both join the interior curve. The slope then shrinks to 0 at mu = 1.
    if (code == 44) {
      const double S = n * Y * (1 - mu) / (eps * (1 - eps));
      return extend(s,
                    N * n * Y * (log1mEps + eps / (2 * (1 - eps)) - (mu - 1) * (mu - 1) / (2 * eps * (1 - eps))), S,
                    N);
    }
    return kFail;
  }
  // Mirror image of Y = 1: the tangent is now at the upper end, and the criterion's penalty
  // applies below eps.
  if (Y == 0) {
    if (1 - mu < eps) {
      const double S = -n / eps;
      return extend(s, N * (n * logEps + (mu - 1 + eps) * S), S, N);
    }
    if (mu >= eps) return N * n * std::log(1 - mu);
    if (code == 43) {
      const double S = -2 * n * (mu - eps);
      return extend(s, N * n * (log1mEps - (mu - eps) * (mu - eps)), S, N);
    }
    if (code == 44) {
      const double S = -n * mu / (eps * (1 - eps));
      return extend(s, N * n * (log1mEps + eps / (2 * (1 - eps)) - mu * mu / (2 * eps * (1 - eps))), S, N);
    }
    return kFail;
  }
  // For 0 < Y < 1 both logarithms count, so each end has its own tangent and the criterion plays
  // no part.
  if (mu > eps && mu < 1 - eps) return N * n * (Y * std::log(mu) + (1 - Y) * std::log(1 - mu));
  // mu = eps belongs to the lower side: there the value is the interior one.
  if (mu <= eps) {
    const double S = n * (Y / eps - (1 - Y) / (1 - eps));
    return extend(s, N * ((mu - eps) * S + n * (Y * logEps + (1 - Y) * log1mEps)), S, N);
  }
  // The upper tangent: the slope of the interior contribution at 1 - eps.
  const double S = n * (Y / (1 - eps) - (1 - Y) / eps);
  return extend(s, N * ((mu - 1 + eps) * S + n * (Y * log1mEps + (1 - Y) * logEps)), S, N);
}

double beta(TvlProcState* s, double W, double F, double Y, double mu, double eps, double phi) {
  // Both log(Y) and log(1 - Y) enter the density, so a response within eps of 0 or 1 has no usable
  // value.
  if (Y < eps || Y > 1 - eps || phi < eps) return kFail;
  // The two shape parameters are r mu and r (1 - mu): phi = 10, W = 2 and mu = 0.4 give r = 5 and
  // shapes 2 and 3.
  const double r = phi / W;
  if (mu > eps && mu < 1 - eps)
    return F * (zlgamma(r) - zlgamma(r * mu) - zlgamma(r * (1 - mu)) + (r * mu - 1) * std::log(Y) +
                (r * (1 - mu) - 1) * std::log(1 - Y));
  // The slope of the log gamma terms needs psi at both shapes. The shapes at mu = eps and at mu =
  // 1 - eps are the same pair swapped, so one pair serves both tangents; r * eps can be small
  // enough to need the shift in digammaOf.
  double psiLow = 0, psiHigh = 0;
  if (digammaOf(&psiLow, r * eps) != 0 || digammaOf(&psiHigh, r * (1 - eps)) != 0) return kFail;
  const double logit = std::log(Y / (1 - Y));
  if (mu <= eps) {
    const double S = r * (logit - psiLow + psiHigh);
    return extend(s,
                  F * (zlgamma(r) - zlgamma(r * eps) - zlgamma(r * (1 - eps)) + (r * eps - 1) * std::log(Y) +
                       (r * (1 - eps) - 1) * std::log(1 - Y) + (mu - eps) * S),
                  S, F);
  }
  const double S = r * (logit - psiHigh + psiLow);
  return extend(s,
                F * (zlgamma(r) - zlgamma(r * (1 - eps)) - zlgamma(r * eps) + (r * (1 - eps) - 1) * std::log(Y) +
                     (r * eps - 1) * std::log(1 - Y) + (mu - 1 + eps) * S),
                S, F);
}

}  // namespace

extern "C" {

// Each case uses the closed form while mu is inside its boundary and otherwise the tangent there,
// passing extend() the same weight that multiplies the value. eps must be positive, as it is a
// divisor and its logarithm is taken. The program must have run for this observation first, since
// extend() reads dmu/deta.
double tvlc1(TvlProcState* s, int32_t dist, double F, double W, double Y, double mu, double eps) {
  const double big = s->tolerances ? s->tolerances->huge : 1.3407807929943e+154;
  const double phi = s->cellPhi ? *s->cellPhi : 1;
  const double logEps = std::log(eps);
  switch (dist) {
    case 2: {
      if (mu > big) return kFail;
      if (mu > eps) return W * F * (Y * std::log(mu) - mu);
      // Derivative of Y log(mu) - mu at eps: Y = 2 and eps = 0.01 give 199.
      const double S = Y / eps - 1;
      return extend(s, W * F * (Y * logEps - eps + (mu - eps) * S), S, W * F);
    }
    case 3:
      return binomial(s, s->cellT ? *s->cellT : 1, W, F, Y, mu, eps);
    case 4:
      // Any response other than 1 counts as 0, so the branch for fractional Y is not reached from
      // here.
      return binomial(s, 1, W, F, Y == 1 ? 1 : 0, mu, eps);
    case 5: {
      if (Y < eps || phi < eps) return kFail;
      const double k = W / phi;
      if (mu > eps) {
        // The shape is k = W / phi and z is k Y / mu. A mean very large against Y drives z towards
        // 0 and its logarithm out of range, hence the test that follows.
        const double z = W * Y / (phi * mu);
        if (z < eps) return kFail;
        return F * (k * std::log(z) - z - std::log(Y) - zlgamma(k));
      }
      const double z = W * Y / (phi * eps);
      const double S = k * (Y / (eps * eps) - 1 / eps);
      return extend(s, F * (k * std::log(z) + (mu - eps) * S - z - std::log(Y) - zlgamma(k)), S, F);
    }
    case 6: {
      if (Y < eps || phi < eps) return kFail;
      if (mu > eps) {
        // Relative deviation from the mean; W X^2 / (Y phi) is then the scaled deviance.
        const double X = (Y - mu) / mu;
        return -0.5 * F * (W * X * X / (Y * phi) + std::log(phi / W));
      }
      const double X = (Y - eps) / eps;
      const double S = W * X / (phi * eps * eps);
      return extend(s, F * (-0.5 * (std::log(phi / W) + W * X * X / (Y * phi)) + (mu - eps) * S), S, F);
    }
    case 7: {
      if (Y < eps || phi < eps) return kFail;
      const double base = zlgamma(Y + W / phi) - zlgamma(W / phi);
      if (mu > eps) return F * (base + Y * std::log(phi * mu / W) - (Y + W / phi) * std::log(1 + phi * mu / W));
      const double S = Y / eps - (phi * Y + W) / (W + eps * phi);
      return extend(s,
                    F * (base + Y * std::log(phi * eps / W) - (Y + W / phi) * std::log(1 + phi * eps / W) +
                         (mu - eps) * S),
                    S, F);
    }
    case 8: {
      if (Y < eps) return kFail;
      if (mu > eps) return F * (Y * std::log(mu / W) - (W + Y) * std::log(1 + mu / W));
      const double S = Y / eps - (W + Y) / (eps + W);
      return extend(s, F * (Y * std::log(eps / W) + (mu - eps) * S - (W + Y) * std::log(1 + eps / W)), S, F);
    }
    case 9: {
      // With unit weight the log(Y) terms cancel, so this form also takes Y = 0; the weighted form
      // below is a gamma density with shape W and needs Y > 0.
      if (W == 1) {
        if (mu > eps) return F * (-std::log(mu) - Y / mu);
        const double S = -1 / eps + Y / (eps * eps);
        return extend(s, F * (-logEps - Y / eps + (mu - eps) * S), S, F);
      }
      if (Y <= 0) return kFail;
      if (mu > eps) return F * (W * std::log(W * Y / mu) - W * Y / mu - std::log(Y) - zlgamma(W));
      const double S = -W / eps + W * Y / (eps * eps);
      return extend(s, F * (W * std::log(W * Y / eps) - W * Y / eps + (mu - eps) * S - std::log(Y) - zlgamma(W)), S,
                    F);
    }
    case 12:
      return beta(s, W, F, Y, mu, eps, phi);
    default: {
      // Normal, t, lognormal, Weibull, multinomial, by observation, the
      // program's own likelihood: the program's value stands.
      return s->cellLogl ? *s->cellLogl : kFail;
    }
  }
}

int32_t tvlexec(TvlProcState* s) {
  CmpContext* c = static_cast<CmpContext*>(s->compilerContext);
  // Cleared first because the run without derivatives is not given these fields and would leave
  // the previous observation's results in them.
  s->runResult1 = s->runResult2 = 0;
  const int32_t status = s->runDerivLevel
                             ? cmprun(0, 0, 0, 1, 1, s->runDerivLevel, 1, 1, &s->runResult1, &s->runResult2, c)
                             : cmpfrun(c);
  // A response the program computes is copied into __Y__.
  if (s->levelledResponse && s->symResponse && s->cellY &&
      static_cast<const CmpSymbol*>(s->symResponse)->variable <= 0 && s->cellResponse)
    *s->cellY = *s->cellResponse;
  if (status != 0) {
    cmppxrc(status);
    // tvlexit does not return; lower nonzero codes go back to the caller after the checks below.
    if (status >= 3) tvlexit(QOR_RC_ERROR, 0, c);
  }
  // Once errorFlag is set both checks are skipped, so their messages do not repeat for every later
  // observation.
  if (s->userProgramFlags && s->userProgramFlags->assignsMu && !s->errorFlag) {
    if (s->runDerivLevel && s->dMu[0]) {
      const double d = value(s->dMu[0]);
      if (!qorIsMissing(d)) {
        // The first nonmissing slope fixes the sign, kept in the state across observations, and a
        // slope of 0 counts as positive. Slopes 0.4, 0 and -0.2 give 1, 1 and 2, so the third is
        // reported.
        const int16_t sign = d < 0 ? 2 : 1;
        if (s->meanSlopeSign == 0) {
          s->meanSlopeSign = sign;
        } else if (s->meanSlopeSign != sign) {
          xpmlog(839, 80);
          s->errorFlag = 1;
          tvlRaise(s, 4);
        }
      }
    }
    if (!s->errorFlag && s->distCode == 14 && !s->cumulative && s->cellMu && *s->cellMu < s->singular) {
      xpmlog(839, 81);
      s->errorFlag = 1;
      tvlRaise(s, 4);
    }
  }
  return status;
}

}  // extern "C"
