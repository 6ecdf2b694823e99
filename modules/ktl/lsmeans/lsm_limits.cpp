// Confidence limits of the LS-means ("LSMeanCL") and of their differences
// ("LSMeanDiffCL").
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "lsmeans/ktl_lsmeans.h"
#include "qor/distributions/f_quantile.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"

namespace {

// Computes confidence limits and writes them as table rows. lsmLimitT gives the critical value and
// lsmLimits turns it into an interval, while CLDiffs prints limits already held in the comparison
// records. Both table writers bind local variables as columns, so these must be set before each
// ktltput and stay in place until ktltcls.
double largest() { return qorGcb()->largestDouble; }

// ANOM rows name one level: the second set of columns is empty.
const LevelizeEffect kNoClasses{};

}  // namespace

// The square of a t value with df degrees of freedom is an F value with 1 and df, so the root of
// the F quantile is the two-sided t: alpha 0.05 and df 10 give about 2.228. An alpha of 0 or less
// returns the special missing value I, which lsmLimits reads as unbounded.
double lsmLimitT(double alpha, double df) {
  if (!(df > 0)) return qorMissing();
  if (alpha <= 0) return qorMissingOf('I');
  const double q = zqunf(alpha, 1, df);
  return q > 0 ? std::sqrt(q) : qorMissing();
}

// The half-width is sqrt(v) * s * t, with v a variance factor in units of s squared. With m = 10,
// v = 0.25, s = 2 and t = 2 the limits are 8 and 12.
void lsmLimits(double m, double v, double s, double t, double* lower, double* upper) {
  *lower = *upper = qorMissing();
  // Tested before the letter of t, so that a missing mean gets missing limits even when t stands
  // for infinity.
  if (qorIsMissing(v) || qorIsMissing(m) || qorIsMissing(s)) return;
  const char letter = qorIsMissing(t) ? qorMissingLetter(t) : 0;
  if (letter == 'I' || letter == 'M') {
    *lower = -largest();
    *upper = largest();
    return;
  }
  if (qorIsMissing(t)) return;
  const double h = std::sqrt(v) * s * t;
  *lower = m - h;
  *upper = m + h;
}

void CLMeans(LSMeansWork* w, const LevelizeEffect* effect, int32_t dependent, const McRequest* request) {
  KtlContext* ctx = w->ctx;
  KtlTableRec* rec = ctx->tables;
  const ZktPass* pass = &ctx->pass;
  // currentPattern counts from one; the pattern then maps the position of the dependent to its
  // index among all names.
  const char* yname = pass->dependentNames[pass->patterns[pass->currentPattern - 1].dependents[dependent]];
  ktltsu(rec, "LSMeanCL", 332);
  ktltdyn(rec, "yname", yname);
  ktltdynd(rec, "confidence", (1 - w->alpha) * 100);
  LsmLevelColumns cols(rec, effect, "");
  double lower = 0, mean = 0, upper = 0;
  ktltad(rec, &lower, "LowerCL");
  ktltad(rec, &mean, "LSMean");
  ktltad(rec, &upper, "UpperCL");
  ktltini(rec);
  ktltout(rec, "anvo.KTL.LSMeanCL");
  const double t = lsmLimitT(w->alpha, w->error_df);
  const int32_t k = request->estimateCount;
  for (int32_t i = 0; i < k; i++) {
    cols.load(i);
    mean = request->estimates[i];
    const double v = qorIsMissing(mean) ? qorMissing() : request->covariance[lsmLower(i, i)];
    lsmLimits(mean, v, w->root_mse, t, &lower, &upper);
    ktltput(rec);
  }
  ktltcls(rec);
}

// The records must come in the order in which the loops below consume them, since next only moves
// forward and no record is matched to its levels.
void CLDiffs(LSMeansWork* w, const LevelizeEffect* effect, int32_t, const McRequest* request,
             const McComparisonRecord* differences) {
  KtlTableRec* rec = w->ctx->tables;
  const int32_t k = request->estimateCount, family = request->family;
  const bool anom = family == LSM_FAMILY_ANOM;
  const bool unadjusted = request->method == LSM_ADJ_NONE;
  ktltsu(rec, "LSMeanDiffCL", 333);
  ktltdyn(rec, "efname", effect->name);
  ktltdynd(rec, "confidence", (1 - w->alpha) * 100);
  ktltdynm(rec, "type", anom ? 312 : 263, nullptr);
  if (!unadjusted) ktltdyn(rec, "simultaneous", (std::string(vepgstr(vepmsg(183, 56))) + " ").c_str());
  int32_t i1 = 0, j1 = 0;
  double lower = 0, diff = 0, upper = 0;
  ktltai(rec, &i1, "i");
  ktltai(rec, &j1, "j");
  ktltad(rec, &lower, "LowerCL");
  ktltad(rec, &diff, "Difference");
  ktltad(rec, &upper, "UpperCL");
  LsmLevelColumns first(rec, effect, "");
  LsmLevelColumns second(rec, anom ? &kNoClasses : effect, "_");
  ktltini(rec);
  ktltout(rec, "anvo.KTL.LSMEanDiffCL");
  // Any other value of sidedness counts as two-sided.
  const char side = request->sidedness == 'L' || request->sidedness == 'U' ? request->sidedness : 'B';
  auto emit = [&](const McComparisonRecord& r) {
    diff = r.estimate;
    lower = side == 'L' ? -largest() : r.lower;
    upper = side == 'U' ? largest() : r.upper;
    // Comes after the open sides are set, so a pair without a p-value shows no limits at all
    // rather than an infinite one.
    if (!anom && qorIsMissing(r.adjustedP)) lower = upper = qorMissing();
    // ANOM rows take both limits from the record, whatever the side or p-value.
    if (anom) {
      lower = r.lower;
      upper = r.upper;
    }
    ktltput(rec);
  };
  const McComparisonRecord* next = differences;
  // With three levels the records run (1,2), (1,3), (2,3).
  if (family == LSM_FAMILY_ALL) {
    for (int32_t i = 0; i < k; i++) {
      first.load(i);
      for (int32_t j = i + 1; j < k; j++) {
        second.load(j);
        i1 = i + 1;
        j1 = j + 1;
        emit(*next++);
      }
    }
  } else if (anom) {
    for (int32_t i = 0; i < k; i++) {
      first.load(i);
      i1 = i + 1;
      j1 = 0;
      emit(*next++);
    }
  } else {
    // controlLevel counts from zero and has no record of its own. With three levels and c = 1, the
    // rows are (1,2) and (3,2).
    const int32_t c = request->controlLevel;
    second.load(c);
    for (int32_t i = 0; i < k; i++) {
      if (i == c) continue;
      first.load(i);
      i1 = i + 1;
      j1 = c + 1;
      emit(*next++);
    }
  }
  ktltcls(rec);
}
