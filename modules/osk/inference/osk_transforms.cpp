// Estimates on other scales: through the inverse link with delta-method
// standard errors and limits in order, exponentiated, as generalized-logit
// category probabilities, and as the mean of a zero-inflated model.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/osk_model_state.h"
#include "inference/osk_linear.h"
#include "inference/osk_linear_internal.h"
#include "inference/osk_links.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/normal.h"
#include "qor/effects/levelize_model.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/status.h"
#include "store/osk_zi_record.h"

using namespace osklin;

namespace {

// Linear-scale results in the record are read and their mean-scale counterparts written back to
// the same record, so the order of calls matters. The zero-inflated mean needs the Mu left by
// zlmlinmu and the ziProb left by zlmlinzi, and then overwrites Mu. For nominal responses,
// zlmNominalMeanVar fills the probabilities and the covariance of the linear predictors, which
// zlmNominalMeanStats turns into a standard error and limits for one category. Missing inputs
// mostly travel through as missing outputs.
bool isLetter(double x, char c) { return qorIsMissing(x) && qorMissingLetter(x) == c; }

double linkTolerance(const OskContext* ctx) {
  return ctx && ctx->stores ? ctx->stores->tolerances[6] : 1.110223024625157e-12;  // the second 1.1e-12 tolerance
}

double meanOf(const OskContext* ctx, double eta) {
  return zlmutilMeanFromLink(ctx->link, eta, ctx->linkPower, linkTolerance(ctx));
}

bool isInteger(double x) { return std::isfinite(x) && x == std::floor(x); }
bool isOdd(double x) { return isInteger(x) && std::fmod(std::fabs(x), 2.0) == 1.0; }

// Whether the link forces the mean-scale limits of (lo, up) to be exchanged.
bool forcedExchange(const OskContext* ctx, double lo, double up) {
  // A reciprocal decreases on either side of 0 but not across it: (2, 4) maps to (0.5, 0.25) and
  // must be exchanged, while (-1, 2) spans the pole and is left to the comparison in mapPair.
  const bool sameSign = (lo > 0 && up > 0) || (lo < 0 && up < 0);
  if (ctx->link == OSK_LINK_POWER_MINUS2) return true;
  if (ctx->link == OSK_LINK_RECIPROCAL) return sameSign;
  if (ctx->link != OSK_LINK_POWER) return false;
  const double lambda = qorIsMissing(ctx->linkPower) ? 1.0 : ctx->linkPower;
  if (lambda == 0) return false;
  const double k = 1 / lambda;
  // The mean is eta^k. For negative k a fractional power needs a positive eta and decreases there;
  // an odd one behaves like the reciprocal; an even one, such as k = -2, decreases for positive
  // eta only.
  if (lambda < 0) {
    if (!isInteger(-k)) return true;
    if (isOdd(-k)) return sameSign;
    return lo > 0 && up > 0;
  }
  // An even positive power decreases below 0: with lambda = 0.5 the limits (-3, -1) map to (9, 1).
  return isInteger(k) && !isOdd(k) && lo < 0 && up < 0;
}

void mapPair(const OskContext* ctx, const OskLinear* lin, double lo, double up, double* outLo, double* outUp) {
  double a = meanOf(ctx, lo), b = meanOf(ctx, up);
  const double mu = lin->Mu;
  bool swap = forcedExchange(ctx, lo, up);
  // Without a forced exchange the mapped values decide. If one of them is missing, the other is
  // compared with lin->Mu, which must therefore be set before this call.
  if (!swap) {
    if (present(a) && present(b)) swap = a > b;
    else if (!present(b) && present(a)) swap = a > mu;
    else if (!present(a) && present(b)) swap = mu > b;
  }
  if (swap) std::swap(a, b);
  // An infinite limit can come through the identity link as a letter, which the comparisons above
  // cannot place, so .I is moved off the lower side and .M off the upper.
  if (isLetter(a, 'I')) std::swap(a, b);
  else if (isLetter(b, 'M')) std::swap(a, b);
  *outLo = a;
  *outUp = b;
}

}  // namespace

double oskSafeExp(double x) {
  // Missing values return with their letter intact, so callers must handle .I and .M themselves.
  if (!present(x)) return x;
  if (x > OSK_EXP_UPPER) return oskHostLargest();
  if (x < OSK_EXP_LOWER) return 0.0;
  return std::exp(x);
}

void zlmlinmu(OskContext* ctx, OskLinear* lin, int32_t doMean, int32_t doLimits) {
  const double m = missing();
  if (!doMean) {
    lin->StdErrMu = lin->LowerMu = lin->UpperMu = lin->AdjLowerMu = lin->AdjUpperMu = m;
    lin->LowerExp = lin->UpperExp = lin->AdjLowerExp = lin->AdjUpperExp = lin->ExpEstimate = lin->Mu = m;
    return;
  }
  if (!present(lin->Estimate)) {
    lin->Mu = lin->StdErrMu = lin->LowerMu = lin->UpperMu = lin->AdjLowerMu = lin->AdjUpperMu = m;
    return;
  }
  const double t = linkTolerance(ctx);
  // Mu comes first because the derivative is taken at it and mapPair reads it. With a logit link,
  // Estimate 0 and StdErr 0.4 give Mu 0.5, dermu 0.25 and StdErrMu 0.1. The limits are the mapped
  // linear-scale limits, not Mu plus or minus a multiple of StdErrMu.
  lin->Mu = meanOf(ctx, lin->Estimate);
  lin->dermu = zlmutilDermu(ctx->link, lin->Mu, ctx->linkPower, t);
  lin->StdErrMu = present(lin->StdErr) && present(lin->dermu) ? lin->StdErr * lin->dermu : m;
  if (!doLimits) return;
  mapPair(ctx, lin, lin->Lower, lin->Upper, &lin->LowerMu, &lin->UpperMu);
  mapPair(ctx, lin, lin->AdjLower, lin->AdjUpper, &lin->AdjLowerMu, &lin->AdjUpperMu);
  if (lin->predLimitsWanted) mapPair(ctx, lin, lin->LowerPred, lin->UpperPred, &lin->LowerPredMu, &lin->UpperPredMu);
}

void zlmlinexp(OskContext*, OskLinear* lin, int32_t, int32_t doAdjusted) {
  if (present(lin->Estimate)) lin->ExpEstimate = oskSafeExp(lin->Estimate);
  if (!lin->limitsWanted) return;
  // An infinite lower limit exponentiates to 0 and an infinite upper one to the largest value;
  // other missing limits leave the output field as it was.
  auto lower = [](double x, double* out) {
    if (isLetter(x, 'M')) *out = 0;
    else if (present(x)) *out = oskSafeExp(x);
  };
  auto upper = [](double x, double* out) {
    if (isLetter(x, 'I')) *out = oskHostLargest();
    else if (present(x)) *out = oskSafeExp(x);
  };
  lower(lin->Lower, &lin->LowerExp);
  upper(lin->Upper, &lin->UpperExp);
  if (doAdjusted) {
    lower(lin->AdjLower, &lin->AdjLowerExp);
    upper(lin->AdjUpper, &lin->AdjUpperExp);
  }
}

int32_t zlmNominalMeanVar(OskContext* ctx, OskLinear* lin, double* pi, double* eta) {
  const OskModelState* s = static_cast<const OskModelState*>(ctx->modelState);
  const int32_t K = s ? s->responseLevels : 0;
  const int32_t r = K - 1;
  if (r <= 0) return 0;
  // Filled beforehand so that the overflow exit below leaves every probability missing.
  for (int32_t i = 0; i < r; i++) pi[i] = missing();
  if (lin->nominalCov && lin->covB) zmxrsr(lin->coefRows, lin->covB, lin->nominalCov, r, lin->parmCount, 0);
  zmxrr(lin->coefRows, lin->beta, eta, r, lin->parmCount, 1);
  // The reference level of the response variable; the others are in level order.
  int32_t ref = K - 1;
  const LevelizeModel* m = s->levelizedModel;
  if (m && s->responseIndex >= 0 && s->responseIndex < m->classCount) {
    const int32_t given = m->classVars[s->responseIndex].refLevel;
    if (given >= 0 && given < K) ref = given;
  }
  double sum = 0;
  // level runs over all K levels but i only over the rows of nonreference ones: with K = 3 and ref
  // = 1, rows 0 and 1 belong to levels 0 and 2. The reference has a linear predictor of 0 and adds
  // e^0 = 1.
  for (int32_t level = 0, i = 0; level < K; level++) {
    if (level == ref) {
      sum += 1;
      continue;
    }
    // One exponential beyond the bound abandons the whole set, since the common sum would
    // overflow.
    if (eta[i] > OSK_EXP_UPPER) return 0;
    sum += eta[i] > OSK_EXP_LOWER ? std::exp(eta[i]) : 0;
    i++;
  }
  // Linear predictors 0 and 0.6931 give a sum of 1 + 2 + 1 = 4 and probabilities 0.25 and 0.5,
  // leaving 0.25 for the reference.
  for (int32_t i = 0; i < r; i++) pi[i] = (eta[i] > OSK_EXP_LOWER ? std::exp(eta[i]) : 0) / sum;
  return 1;
}

void zlmNominalMeanStats(OskContext* ctx, OskLinear* lin, int32_t ok, int32_t k, double* pi, double* work) {
  const double m = missing();
  const OskModelState* s = static_cast<const OskModelState*>(ctx->modelState);
  const int32_t r = s ? s->responseLevels - 1 : 0;
  if (!ok || r <= 0) {
    lin->Mu = lin->UpperMu = lin->LowerMu = lin->StdErrMu = m;
    return;
  }
  lin->Mu = pi[k];
  bool anyMissing = !lin->nominalCov;
  for (int32_t i = 0; i < r && !anyMissing; i++) anyMissing = !present(pi[i]);
  for (int64_t i = 0; !anyMissing && i < (int64_t)r * (r + 1) / 2; i++) anyMissing = !present(lin->nominalCov[i]);
  if (anyMissing) {
    lin->UpperMu = lin->LowerMu = lin->StdErrMu = m;
    return;
  }
  // Gradient of pi[k] in the linear predictors, for the delta method. With pi = (0.25, 0.5) and k
  // = 0 it is (0.1875, -0.125).
  for (int32_t j = 0; j < r; j++) work[j] = pi[k] * ((j == k ? 1.0 : 0.0) - pi[j]);
  const double v = zmxq1(work, lin->nominalCov, r, 1);
  lin->StdErrMu = v >= 0 ? std::sqrt(v) : m;
  if (!lin->limitsWanted || !present(lin->Mu) || !present(lin->Alpha)) {
    lin->LowerMu = lin->UpperMu = m;
    return;
  }
  // A one-sided limit puts all of Alpha in one tail: Alpha = 0.05 asks for the 0.95 quantile
  // instead of 0.975.
  const double u = lin->sidedness != 0 ? 1 - lin->Alpha : 1 - lin->Alpha / 2;
  double q;
  if (!present(lin->DenDF)) {
    q = zprobit(u);
  } else {
    double t = 0;
    q = zqt(&t, u, lin->DenDF) == 0 ? t : m;
  }
  const double w = present(q) && present(lin->StdErrMu) ? q * lin->StdErrMu : m;
  // The open side of a one-sided interval becomes the natural bound of a probability, 0 or 1, and
  // computed limits are clipped to the same range.
  lin->LowerMu = lin->sidedness == -1 ? 0.0 : present(w) ? std::max(0.0, lin->Mu - w) : m;
  lin->UpperMu = lin->sidedness == 1 ? 1.0 : present(w) ? std::min(1.0, lin->Mu + w) : m;
}

double zlmlinzi(OskContext* ctx, OskLinear* lin, const double* z, double x) {
  const OskZiRecord* zi = ctx && ctx->stores ? static_cast<const OskZiRecord*>(ctx->stores->ziRecord) : nullptr;
  // Without a usable zero-inflation record the caller's x is returned and ziProb is left
  // unchanged.
  if (!z || !zi || !zi->levelizedModel || !zi->estimates) return x;
  const int32_t qz = zi->levelizedModel->columnCount;
  double eta = 0;
  for (int32_t i = 0; i < qz; i++) eta += z[i] * zi->estimates[i];
  const double w = zlmutilMeanFromLink(zi->linkCode, eta, ctx->linkPower, linkTolerance(ctx));
  lin->ziProb = w;
  return w;
}

void zlmlinmuzi(OskContext* ctx, OskLinear* lin, const double* z) {
  if (!z) return;
  const double m = missing();
  // Local copies, because Mu is overwritten below while the variance still needs the mean before
  // zero inflation.
  const double mu = lin->Mu, w = lin->ziProb;
  if (!present(mu) || !present(w)) {
    lin->Mu = lin->StdErrMu = m;
    if (lin->limitsWanted) lin->LowerMu = lin->UpperMu = m;
    return;
  }
  const double mean = (1 - w) * mu;
  const OskZiRecord* zi = ctx && ctx->stores ? static_cast<const OskZiRecord*>(ctx->stores->ziRecord) : nullptr;
  if (!lin->covB || !zi || !zi->levelizedModel || !zi->covarianceRows) {
    lin->Mu = mean;
    return;
  }
  const int32_t p = lin->parmCount, qz = zi->levelizedModel->columnCount, n = p + qz;
  // X = [(L, 0); (0, z)] and the packed joint covariance of (beta, gamma).
  std::vector<double> X((size_t)2 * n, 0.0), C((size_t)n * (n + 1) / 2), V(3);
  std::copy(lin->coefRows, lin->coefRows + p, X.begin());
  std::copy(z, z + qz, X.begin() + n + p);
  const size_t pm = (size_t)p * (p + 1) / 2;
  std::copy(lin->covB, lin->covB + pm, C.begin());
  // Row p + i of the joint matrix: the i-th cross row (p values), then the
  // first i + 1 entries of row i of the zero-inflation block.
  for (int32_t i = 0; i < qz; i++) {
    // Packed row p + i starts after (p + i)(p + i + 1) / 2 elements; for p = 2 and i = 0 that is
    // offset 3, just past the block of covB.
    double* row = C.data() + (size_t)(p + i) * (p + i + 1) / 2;
    std::copy(zi->covarianceRows + (size_t)i * p, zi->covarianceRows + (size_t)(i + 1) * p, row);
    const double* block = zi->covarianceRows + (size_t)qz * p + (size_t)i * (i + 1) / 2;
    std::copy(block, block + i + 1, row + p);
  }
  zmxrsr(X.data(), C.data(), V.data(), 2, n, 0);
  const double V11 = V[0], V12 = V[1], V22 = V[2];
  const double t = linkTolerance(ctx);
  const double d1 = zlmutilDermu(ctx->link, mu, ctx->linkPower, t);
  const double d2 = zlmutilDermu(zi->linkCode, w, ctx->linkPower, t);
  lin->Mu = mean;
  // The first three terms are the delta method for (1 - w) mu, whose slope in w is -mu, hence the
  // minus on the covariance. The last term adds the product of both deviations. With w = 0.25, mu
  // = 8, d1 = 8, d2 = 0.1875, V11 = 0.01, V22 = 0.04 and V12 = 0, the sum is 0.36 + 0.09 + 0.0009
  // = 0.4509.
  const double var = (1 - w) * (1 - w) * d1 * d1 * V11 + mu * mu * d2 * d2 * V22 - 2 * mu * (1 - w) * d1 * d2 * V12 +
                     d1 * d1 * d2 * d2 * (V11 * V22 + V12 * V12);
  lin->StdErrMu = var >= 0 ? std::sqrt(var) : m;
  if (!lin->limitsWanted) return;
  const double u = 1 - lin->Alpha / 2;
  double q;
  if (!present(lin->DenDF)) {
    q = zprobit(u);
  } else {
    double tq = 0;
    q = zqt(&tq, u, lin->DenDF) == 0 ? tq : m;
  }
  const double wd = present(q) && present(lin->StdErrMu) ? q * lin->StdErrMu : m;
  if (!present(wd) || !present(lin->Mu)) {
    lin->LowerMu = lin->UpperMu = m;
    return;
  }
  // The limits are symmetric on the log scale, where the half-width is wd / Mu, so a positive mean
  // keeps positive limits: Mu = 6 and wd = 1.2 give e = 1.2214 and limits of about 4.91 and 7.33.
  const double e = oskSafeExp(wd / lin->Mu);
  if (!present(e)) {
    lin->LowerMu = lin->UpperMu = m;
    return;
  }
  lin->LowerMu = lin->Mu / e;
  lin->UpperMu = lin->Mu * e;
}
