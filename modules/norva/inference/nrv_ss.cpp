// What summarizes a converged fit: the hypotheses of the tests, the Fit
// Statistics, Ranks, null-model likelihood ratio test and Information
// Criteria tables, the denominator df of the effects, the solution tables,
// the tests of fixed effects and their L components.
#include <cmath>
#include <cstring>
#include <vector>

#include "driver/nrv_stages.h"
#include "inference/nrv_ddf_effects.h"
#include "inference/nrv_fit_criteria.h"
#include "inference/nrv_tests.h"
#include "tables/nrv_table_helpers.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/services.h"
#include "state/nrv_context.h"
#include "statements/nrvparse.h"

namespace {


// d: the counted covariance parameters, plus the fixed-effect df outside REML.
double parameterCount(NrvContext* ctx) {
  double d = ctx->numCovParmsIC;
  if (ctx->estMethod == 0) return d;
  const LevelizeModel* fm = ctx->levelizer.model;
  // Each effect's df loses its fraction before it is added, so 1.9 and 1.9 add 2, not 3. With no
  // model or no effectDf, d stays at the covariance parameter count.
  if (fm && ctx->effectDf)
    for (int32_t e = 0; e < fm->effectCount; ++e) d += std::trunc(ctx->effectDf[e]);
  return d;
}

// m of BIC, HQIC and CAIC.
double subjectCount(NrvContext* ctx) {
  // The choices fall through in order: two or more subjects, then the columns of the first random
  // effect, then nstar, and 1 when nstar is not positive.
  if (ctx->nSubjects >= 2) return ctx->nSubjects;
  const LevelizeModel* rm = ctx->randomModel;
  if (rm && rm->effectCount > 0) return rm->effects[0].columnCount;
  return ctx->nstar > 0 ? ctx->nstar : 1;
}

// The row's text in buf (blank-filled over width first); returns its length.
int32_t rowText(char* buf, int32_t width, int32_t limit, int32_t message) {
  std::memset(buf, ' ', (size_t)width);
  int64_t n = xpmstr(buf, limit, 337, message);
  // A negative length counts as an empty text and a longer one is cut to limit, so the caller can
  // use the result as a column width.
  if (n < 0) n = 0;
  if (n > limit) n = limit;
  return (int32_t)n;
}

void fitStatisticsTable(NrvContext* ctx, const NrvFitCriteria& fc, double n, double d) {
  NrvTableRec* rec = ctx->tableRec;
  // The messages pair by position with values[] below, so both lists must keep the same order.
  const int32_t messages[] = {ctx->estMethod == 0 ? 49 : 50, 447, 448, 449};
  char probe[128];
  int32_t width = 25;
  // The column is bound before any row is written, so a first pass finds the longest text. The
  // width stays between 25 and 127, the limit given for probe.
  for (int32_t m : messages) {
    int32_t len = rowText(probe, (int32_t)sizeof probe, (int32_t)sizeof probe - 1, m);
    if (len > width) width = len;
  }
  std::vector<char> text((size_t)width + 1, ' ');
  double value = 0.0;
  nrvtsu(rec, nullptr, 48, "FitStatistics", 0);
  nrvtas(rec, width, text.data(), 12, "Descr");
  nrvtad(rec, &value, 13, "Value");
  nrvtini(rec);
  nrvtout(rec, "Anvo.Norva.FitStatistics");
  // AICC of this table raises n' to d + 2 when it does not exceed d + 2.
  double nPrime = n <= d + 2 ? d + 2 : n;
  // Raising n' keeps the divisor at 1 or more. With n = 5 and d = 4, n' becomes 6 and the added
  // term is 2*4*6/1 = 48.
  double aicc = fc.neg2LogLike + 2 * d * nPrime / (nPrime - d - 1);
  const double values[] = {fc.neg2LogLike, fc.aic, aicc, fc.bic};
  for (int k = 0; k < 4; ++k) {
    rowText(text.data(), width, width, messages[k]);
    value = values[k];
    nrvtput(rec);
  }
  nrvtcls(rec);
}

void ranksTable(NrvContext* ctx) {
  NrvTableRec* rec = ctx->tableRec;
  char text[41];
  double value = 0.0;
  nrvtsu(rec, nullptr, 5, "Ranks", 0);
  nrvtas(rec, 16, text, 12, "Descr");
  nrvtad(rec, &value, 13, "Value");
  nrvtini(rec);
  nrvtout(rec, "Anvo.Norva.Ranks");
  if (ctx->nFixedColumns != 0) {
    rowText(text, 40, 30, 851);
    value = ctx->xRank;
    nrvtput(rec);
  }
  if (ctx->nColsZ != 0 && ctx->effectRankCounts) {
    rowText(text, 40, 30, 853);
    double r = ctx->xRank;
    const LevelizeModel* rm = ctx->randomModel;
    // The row holds the rank of X plus the counts of the random effects: 4 with counts 3 and 2
    // gives 9. Without a random model it stays at the rank of X.
    for (int32_t e = 0; rm && e < rm->effectCount; ++e) r += ctx->effectRankCounts[e];
    value = r;
    nrvtput(rec);
  }
  nrvtcls(rec);
}

void nullTestTable(NrvContext* ctx) {
  ParsedStatement* parms = nullptr;
  int32_t parmsCount = nrvfst("PARMS", &parms);
  // A null objective of exactly 0 is taken as no null fit, and the table is then left out.
  if (!(ctx->nullLrtAvailable || parmsCount > 0) || ctx->nullObjective == 0.0 || !(ctx->mivque0 || ctx->iterate))
    return;
  // With three parameters the test has 2 df, but 3 when there is a PARMS statement and
  // residualMethod is not 2.
  double df = (parmsCount == 0 || ctx->residualMethod == 2) ? ctx->numCovParmsIC - 1 : ctx->numCovParmsIC;
  NrvNullTest t;
  nrvNullTest(ctx->nullObjective, ctx->objective, ctx->nstar, df, &t);
  NrvTableRec* rec = ctx->tableRec;
  nrvtsu(rec, nullptr, parmsCount > 0 ? 54 : 55, "LRT", 0);
  nrvtad(rec, &t.df, 262, "DF");
  nrvtad(rec, &t.chiSq, 363, "ChiSq");
  nrvtad(rec, &t.probChiSq, 365, "ProbChiSq");
  nrvtini(rec);
  nrvtout(rec, "Anvo.Norva.LRT");
  nrvtput(rec);
  nrvtcls(rec);
}

// The columns are bound to the fields of this by-value copy, which lives until the table is
// closed. Its AICC comes from nrvFitCriteria, while the Fit Statistics table computes its own with
// the raised n'.
void infoCritTable(NrvContext* ctx, NrvFitCriteria fc) {
  NrvTableRec* rec = ctx->tableRec;
  nrvtsu(rec, nullptr, 450, "InfoCrit", 0);
  nrvtad(rec, &fc.neg2LogLike, 451, "Neg2LogLike");
  nrvtad(rec, &fc.parms, 452, "Parms");
  nrvtad(rec, &fc.aic, 453, "AIC");
  nrvtad(rec, &fc.aicc, 454, "AICC");
  nrvtad(rec, &fc.hqic, 455, "HQIC");
  nrvtad(rec, &fc.bic, 456, "BIC");
  nrvtad(rec, &fc.caic, 457, "CAIC");
  nrvtini(rec);
  nrvtout(rec, "Anvo.Norva.InfoCrit");
  nrvtput(rec);
  nrvtcls(rec);
}

}  // namespace

// The summary tables of the fit, in their order.
extern "C" void nrvFitSummaryTables(NrvContext* ctx) {
  double d = parameterCount(ctx);
  NrvFitCriteria fc;
  nrvFitCriteria(ctx->objective, ctx->nstar, d, subjectCount(ctx), &fc);
  fitStatisticsTable(ctx, fc, ctx->nstar, d);
  if (ctx->ranksOption) ranksTable(ctx);
  nullTestTable(ctx);
  if (ctx->printIC) infoCritTable(ctx, fc);
}

extern "C" int32_t nrvss(NrvContext* ctx) {
  if (!ctx->tableRec || ctx->influenceRefit) return 0;
  // This must come first: it fills effectDf, which parameterCount adds into d for the summary
  // tables.
  nrvTestHypotheses(ctx);
  nrvFitSummaryTables(ctx);
  // The default denominator df are needed before the tests, which start each effect from them.
  if (ctx->levelizer.model && ctx->workPool) nrvEffectDdf(ctx);
  if (nrvTestTables(ctx) != 0) return 0;
  nrvLComponents(ctx);
  // nrvTestTables reads the hypothesis rows through nrvHypothesis, so they can be released only
  // after it.
  nrvReleaseHypotheses(ctx);
  return 0;
}
