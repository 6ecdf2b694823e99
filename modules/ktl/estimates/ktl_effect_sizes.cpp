// Effect sizes of a source-table row (EFFECTSIZE): the noncentrality
// estimates with their confidence limits, eta- and omega-square on the total
// and the partial scale with the limits of the proportion of variance, and the
// two OverallEffectSize tables of the model.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "state/ktl_stages.h"
#include "qor/distributions/noncentral_f.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"
#include "tables/ktl_output.h"
#include "tables/ktl_tables.h"

namespace {

// Fills the effect-size fields of a source-table row and prints the model's overall effect sizes.
// ktlfef derives noncentrality estimates, limits by inverting the noncentral F distribution, and
// proportions of variance from the row's sums of squares and the error row. ktlOverallEffectSize
// reads those fields, so ktlfef must have handled the model row first. Plus infinity is recognised
// by its missing letter I, so helpers test for it before the x == x test. A measure that cannot be
// computed stays missing.
bool isPlusInfinity(double x) { return qorMissingLetter(x) == 'I'; }
bool isNumber(double x) { return x == x; }

// The noncentrality at which the noncentral F distribution function at f
// equals p: 0 when no noncentrality reaches p, missing when the search fails.
double noncentrality(double f, double df1, double df2, double p) {
  NcfRequest r;
  std::memset(&r, 0, sizeof r);
  r.x = f;
  r.df1 = df1;
  r.df2 = df2;
  // The distribution function at a fixed f falls as the noncentrality grows, so a high target p
  // gives a low limit. With alpha 0.05 the callers pass 0.975 for the lower limit and 0.025 for
  // the upper.
  r.lower_target = p;
  const int32_t status = zncf(&r);
  if (status == 2) return 0;
  if (status == 1) return qorMissing();
  return r.noncentrality;
}

// A noncentrality limit on the scale of a proportion of variance.
double proportion(double x, double n) {
  if (isPlusInfinity(x)) return 1;
  if (!isNumber(x)) return qorMissing();
  // With x = 5 and n = 20 this is 5 / 25 = 0.2.
  if (n + x != 0) return x / (n + x);
  return x > 0 ? qorPlusInfinity() : x < 0 ? qorMinusInfinity() : qorMissing();
}

}  // namespace

void ktlfef(KtlContext* ctx, KtlAnovaRow* row, const KtlAnovaRow* error) {
  if (!ktlFlag(ctx->model, 25)) return;
  const double missing = qorMissing(), inf = qorPlusInfinity();
  double* fields[] = {&row->ncScaled, &row->ncMvue, &row->ncMinMse, &row->lclNc, &row->uclNc, &row->eta2,
                      &row->omega2, &row->lclTotal, &row->uclTotal, &row->pEta2, &row->pOmega2,
                      &row->lclPartial, &row->uclPartial};
  // All fields start as missing, so every early return or skipped branch below leaves a defined
  // value.
  for (double* f : fields) *f = missing;
  const double F = row->fValue;
  const bool infinite = isPlusInfinity(F);
  if (!isNumber(F) && !infinite) return;
  const double df = row->df, ss = row->ss, T = row->totalSS, N = row->n, alpha = row->alpha;
  const double dfE = error->df, sse = error->ss;
  const double c = row->totalCorrected ? 1 : 0;
  const double mse = dfE != 0 ? sse / dfE : missing;

  // Limits of the noncentrality on the total scale.
  double totalLower = missing, totalUpper = missing;
  // Everything outside this effect is pooled as error: N = 20, df = 2 and a corrected total leave
  // 17 degrees of freedom. With total 125 and ss 40, q is 85 / 17 = 5 and f is 20 / 5 = 4.
  const double r = N - df - c;
  if (isNumber(T) && r > 0) {
    const double q = (T - ss) / r;
    if (q > 0 && df > 0) {
      const double f = (ss / df) / q;
      totalLower = noncentrality(f, df, r, 1 - alpha / 2);
      totalUpper = noncentrality(f, df, r, alpha / 2);
    } else if (q <= 0 && df > 0 && ss > 0) {
      // The effect accounts for the whole total, so no pooled error is left to divide by.
      totalLower = totalUpper = inf;
    }
  }
  // An infinite F gives infinite estimates only for an effect that has degrees of freedom.
  const double infiniteEstimate = df > 0 ? inf : missing;
  if (dfE != 0) row->ncScaled = infinite ? infiniteEstimate : N * df * F / dfE;
  // The mean of an F variable exists only above 2 denominator degrees of freedom, its variance
  // only above 4, hence the two thresholds. For N = 20, df = 2, dfE = 17 and F = 4 this is 15 * 2
  // * 4 / 17 - 2, about 5.06, and ncMinMse is about 4.38.
  if (dfE > 2) row->ncMvue = infinite ? infiniteEstimate : (dfE - 2) * df * F / dfE - df;
  if (dfE > 4) {
    const double a = df * (dfE - 4);
    row->ncMinMse = infinite ? infiniteEstimate : F * a / dfE - a / (dfE - 2);
  }
  if (infinite) {
    row->lclNc = row->uclNc = inf;
  } else {
    row->lclNc = noncentrality(F, df, dfE, 1 - alpha / 2);
    row->uclNc = noncentrality(F, df, dfE, alpha / 2);
  }
  if (isNumber(T)) {
    // A zero total gives infinity when ss is not zero and leaves the field missing when both are
    // zero.
    if (T != 0) row->eta2 = ss / T;
    else if (ss != 0) row->eta2 = inf;
  }
  if (isNumber(T) && isNumber(mse)) {
    // With ss 40, mse 5, df 2 and total 125 this is 30 / 130, about 0.23. A negative result is
    // kept, not cut off at 0.
    const double d = mse + T, u = ss - mse * df;
    if (d != 0) row->omega2 = u / d;
    else if (u > 0) row->omega2 = inf;
    else if (u < 0) row->omega2 = qorMinusInfinity();
  }
  const double d = ss + sse;
  if (d != 0) row->pEta2 = ss / d;
  else if (ss > 0) row->pEta2 = inf;
  if (infinite) {
    // The ratio below tends to 1 as F grows.
    row->pOmega2 = 1;
  } else {
    const double num = df * F - df, den = N + df * F - df;
    if (den != 0) row->pOmega2 = num / den;
    else if (num > 0) row->pOmega2 = inf;
    else if (num < 0) row->pOmega2 = qorMinusInfinity();
  }
  // These reuse the noncentrality limits set above; an infinite limit becomes the proportion 1.
  row->lclPartial = proportion(row->lclNc, N);
  row->uclPartial = proportion(row->uclNc, N);
  row->lclTotal = proportion(totalLower, N);
  row->uclTotal = proportion(totalUpper, N);
}

void ktlOverallEffectSize(KtlContext* ctx, const KtlAnovaRow* model) {
  KtlTableRec* rec = ctx->tables;
  const double confidence = (1 - model->alpha) * 100;
  std::string labels[5];
  // Only the limits label takes a number, the confidence level, so it needs the call with an
  // argument.
  for (int32_t k = 0; k < 5; k++) {
    const char* t = k == 2 ? vepgstr(vepmsgs(172, 428, confidence)) : vepgstr(vepmsg(172, 426 + k));
    labels[k] = t ? t : "";
  }
  // labels: 426, 427, 428 (limits), 429, 430.
  auto g = [](double x) {
    char b[200];
    if (isPlusInfinity(x)) return std::string("Infty");
    std::snprintf(b, sizeof b, "%-6g", x);
    return std::string(b);
  };
  auto f2 = [](double x) {
    char b[200];
    if (isPlusInfinity(x)) return std::string("Infty");
    std::snprintf(b, sizeof b, "%-6.2f", x);
    return std::string(b);
  };
  // All texts of both tables are made before either is opened, because the column widths are fixed
  // from the longest one.
  const std::string values[2][3] = {
      {g(model->ncMvue), g(model->ncMinMse),
       isPlusInfinity(model->lclNc) ? std::string("(Infty,Infty)") : "(" + g(model->lclNc) + "," + g(model->uclNc) + ")"},
      {f2(model->pEta2), f2(model->pOmega2),
       isPlusInfinity(model->lclPartial) ? std::string("(Infty,Infty)")
                                         : "(" + f2(model->lclPartial) + "," + f2(model->uclPartial) + ")"}};
  size_t labelWidth = 0, valueWidth = 0;
  for (const auto& l : labels) labelWidth = std::max(labelWidth, l.size());
  for (const auto& t : values)
    for (const auto& v : t) valueWidth = std::max(valueWidth, v.size());
  labelWidth = std::max<size_t>(labelWidth, 1);
  valueWidth = std::max<size_t>(valueWidth, 1);
  // The tables are given the addresses of these buffers, and ktltput takes no values of its own.
  // Rows must therefore be written in place; assigning a new string could move the storage.
  std::string label(labelWidth + 1, ' '), value(valueWidth + 1, ' ');
  double cells[8] = {model->ncMvue, model->ncMinMse, model->lclNc,  model->uclNc,
                     model->pEta2,  model->pOmega2,  model->lclPartial, model->uclPartial};
  static const char* const kColumns[] = {"NC_MVUE", "NC_minMSE", "LCLNC",    "UCLNC",
                                         "Eta2",    "Omega2",    "LCLTotal", "UCLTotal"};
  // Both tables end with the limits row, so they share label 2.
  const int32_t rowLabels[2][3] = {{0, 1, 2}, {3, 4, 2}};
  for (int32_t t = 0; t < 2; t++) {
    ktltsu(rec, "OverallEffectSize", 431);
    ktltdynm(rec, "estype", t == 0 ? 432 : 433, nullptr);
    ktltas(rec, (int32_t)labelWidth, &label[0], "Label1");
    ktltas(rec, (int32_t)valueWidth, &value[0], "cValue1");
    // The eight unformatted numbers do not change between rows, so every row of both tables
    // carries all of them.
    for (int32_t k = 0; k < 8; k++) ktltad(rec, &cells[k], kColumns[k]);
    ktltini(rec);
    ktltout(rec, "Anvo.KTL.OverallEffectSize");
    for (int32_t r = 0; r < 3; r++) {
      // Blanking first keeps the tail of a longer text from showing behind a shorter one.
      std::fill(label.begin(), label.end(), ' ');
      std::fill(value.begin(), value.end(), ' ');
      const std::string& l = labels[rowLabels[t][r]];
      std::memcpy(&label[0], l.data(), std::min(l.size(), labelWidth));
      std::memcpy(&value[0], values[t][r].data(), std::min(values[t][r].size(), valueWidth));
      ktltput(rec);
    }
    ktltcls(rec);
  }
}
