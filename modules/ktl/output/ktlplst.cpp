// The predicted-values listing of one dependent (MODEL options P, CLM, CLI):
// a row per observation of the BY group with its ID values, the observed,
// predicted and residual values and the limits, then the residual summary
// (sums, PRESS, first-order autocorrelation and Durbin-Watson D).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "driver/ktl_driver.h"
#include "state/ktl_stages.h"
#include "means/means_output.h"
#include "output/ktl_id_columns.h"
#include "output/ktl_predict.h"
#include "pass/ktl_pass.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"
#include "tables/ktl_output.h"
#include "tables/ktl_tables.h"

namespace {

// Lists one dependent of the current pattern row by row, then closes with a block of summary
// figures. The table's columns are bound to local variables, so each turn of the read loop fills
// those variables and ktltput writes them out as a row. ktlprdi is called once before zktReadStart
// and zktReadNext reread the data, and ktlpred then supplies each row's prediction and leverage.
// Rows outside the fit are still listed, but they stay out of the residual and lag sums behind the
// closing statistics.
const int32_t kShownIds = 5;
const double kLeverageGuard = 1e-12;

bool present(double v) { return v == v; }

}  // namespace

void ktlplst(int32_t dependent, double sse) {
  KtlContext* ctx = ktlContext();
  ZktPass* pass = &ctx->pass;
  if (ktlFitOutputRefused()) return;
  const ParsedStatement* m = ctx->model;
  const bool meanMode = ktlFlag(m, 16), limits = meanMode || ktlFlag(m, 17);
  const KtlPattern& pattern = pass->patterns[pass->currentPattern - 1];
  // dependent counts within the pattern and j within the whole pass: ktlpred takes the first,
  // while obs.y is indexed by the second.
  const int32_t j = pattern.dependents[dependent];
  IdColumns ids;
  readIds(ctx, &ids);
  // Significance level and the scaled multiplier of the limits.
  const OptionSlot* a = qorStatementSlot(m, 3);
  const double alpha = a && a->present && !a->isList ? a->value : ctx->alpha;
  const double missing = qorMissing();
  // Without error degrees of freedom mse and q stay missing, and so do the limits of every row.
  const double mse = ctx->errorDf > 0 ? sse / ctx->errorDf : missing;
  double q = missing;
  if (present(mse)) {
    if (alpha == 0) {
      q = qorPlusInfinity();
    } else {
      double t = 0;
      if (zqt(&t, 1 - alpha / 2, ctx->errorDf) != 0) t = 0;
      q = t * std::sqrt(mse);
    }
  }
  // Infinity is recognised by its missing-value letter, so the row loop tests this flag before
  // present(q).
  const bool infinite = qorMissingLetter(q) == 'I';
  // Display decimals from the dependent's largest absolute value.
  double largest = 0;
  if (ctx->maxAbs) largest = ctx->maxAbs[pass->p + dependent] + (ctx->center ? std::fabs(ctx->center[dependent]) : 0);
  int32_t d = ktlpfmt(15, 8, 1000 * largest);
  if (d == 0) d = 3;
  KtlTableRec* rec = ctx->tables;
  void* group = ktltgrp(rec, "Predictions", 354, -1);
  ktltsu(rec, "PredictedValues", 355);
  if (limits) {
    ktltdynd(rec, "confidence", (1 - alpha) * 100);
    ktltdynm(rec, "type", meanMode ? 176 : 177, nullptr);
  }
  int32_t observation = 0, biased = 0;
  double observed = 0, predicted = 0, residual = 0, lower = 0, upper = 0;
  ktltai(rec, &observation, "Observation");
  ktltai(rec, &biased, "Biased");
  const int32_t shown = std::min<int32_t>((int32_t)ids.desc.size(), kShownIds);
  for (int32_t i = 0; i < shown; i++) {
    const QorVarDesc& v = ids.desc[(size_t)i];
    const std::string name(v.name, (size_t)v.nameLength);
    if (v.type == QOR_VAR_CHARACTER) ktltas(rec, v.length, ids.texts[(size_t)i].data(), name.c_str());
    else ktltad(rec, &ids.numbers[(size_t)i], name.c_str(), 11, 99);
  }
  ktltad(rec, &observed, "Observed", 15, d);
  ktltad(rec, &predicted, "Predicted", 15, d);
  ktltad(rec, &residual, "Residual", 15, d);
  if (limits) {
    ktltad(rec, &lower, "LowerCL", 15, d);
    ktltad(rec, &upper, "UpperCL", 15, d);
  }
  ktltini(rec);
  ktltout(rec, "anvo.KTL.Predicted");
  const int32_t columns = std::max(ktlprdi(), 1);
  std::vector<double> row((size_t)columns);
  KtlObservation obs{};
  std::vector<double> y((size_t)pass->dependentCount + 1);
  std::vector<uint8_t> usable((size_t)pass->dependentCount + 1);
  obs.y = y.data();
  obs.usable = usable.data();
  double sumResiduals = 0, ssr = 0, press = 0, lagSum = 0, differenceSum = 0, previous = 0;
  bool pressComplete = true, anyBiased = false;
  int64_t used = 0;
  zktReadStart(ctx);
  while (zktReadNext(ctx, &obs)) {
    observation++;
    if (ids.group) xyvget(ids.group, nullptr);
    bool inFit = obs.status > 0;
    // A row belongs to the fit only if all dependents of the pattern are present, not just the one
    // listed.
    for (int32_t k = 0; k < pattern.count && inFit; k++) inFit = obs.usable[pattern.dependents[k]] != 0;
    biased = inFit ? 0 : 1;
    anyBiased = anyBiased || !inFit;
    observed = predicted = residual = lower = upper = missing;
    const double fw = obs.frequency * obs.weight;
    if (obs.status != KTL_OBS_UNUSABLE) {
      observed = obs.y[j];
      const double h = ktlpred(limits, &predicted, dependent, row.data());
      if (present(observed)) residual = observed - predicted;
      if (limits) {
        // Rounding can leave a leverage slightly below 0, which the square root below could not
        // take.
        double v = std::max(0.0, h);
        if (present(observed) && present(fw) && fw > 0) {
          // The residual divided by R is the one the row would have if it were left out of the
          // fit: with weight 1, frequency 1, leverage 0.5 and residual 2 it is 4, which adds 16 to
          // press.
          const double R = 1 - obs.weight * v;
          if (std::fabs(R) <= kLeverageGuard) pressComplete = false;
          else press += fw * (residual / R) * (residual / R);
        }
        const bool weightValid = !pass->haveWeight || (present(obs.weight) && obs.weight > 0);
        if (meanMode || weightValid) {
          // A single observation varies by 1/weight on top of the mean's variance: v of 0.25
          // becomes 1.25 at weight 1, hence the need for a positive weight.
          if (!meanMode) v += 1 / obs.weight;
          if (infinite) {
            lower = qorMinusInfinity();
            upper = qorPlusInfinity();
          } else if (present(q)) {
            lower = predicted - std::sqrt(v) * q;
            upper = predicted + std::sqrt(v) * q;
          }
        }
      }
    }
    ktltput(rec);
    if (inFit && present(residual)) {
      sumResiduals += fw * residual;
      ssr += fw * residual * residual;
      // Lags link successive rows of the fit and skip the others. Scaled residuals 1, -1, 2 give
      // ssr 6, lagSum -3 and differenceSum 13, so an autocorrelation of -0.5 and a Durbin-Watson D
      // of about 2.17.
      const double e = std::sqrt(fw) * residual;
      if (used > 0) {
        lagSum += e * previous;
        differenceSum += (e - previous) * (e - previous);
      }
      previous = e;
      used++;
    }
  }
  ktltcls(rec);
  if (anyBiased) ktltnote(rec, 58);
  const bool correlation = used > 1 && ssr > 1e-12;
  const double autocorrelation = correlation ? lagSum / ssr : 0, durbinWatson = correlation ? differenceSum / ssr : 0;
  const int32_t k = ktlpfmt(12, 8, limits && pressComplete ? std::max(press, ssr) : ssr);
  void* info = mnFactoidOpen("PredictedInfo", vepmsg(172, 356), "anvo.KTL.PInfo");
  if (!pass->haveWeight) mnFactoidEntry(info, vepmsg(0, 184), sumResiduals, 12, k);
  mnFactoidEntry(info, vepmsg(0, 185), ssr, 12, k);
  // ssr is summed from the rows just read, so its difference from the caller's sse shows how
  // closely the two computations agree.
  mnFactoidEntry(info, vepmsg(0, 186), ssr - sse, 12, k);
  if (limits) mnFactoidEntry(info, vepmsg(0, 187), press, 12, k);
  if (!pass->haveFreq) {
    mnFactoidEntry(info, vepmsg(0, 188), autocorrelation, 12, k);
    mnFactoidEntry(info, vepmsg(0, 189), durbinWatson, 12, k);
  }
  mnFactoidClose(info);
  ktltgcls(rec, group);
}
