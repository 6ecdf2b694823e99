// The fixed-effect solution table: one row per parameter with its standard
// error, degrees of freedom, t statistic and p-value from the inference
// record, and the confidence limits on request. An aliased parameter shows
// an estimate of 0 and missing statistics.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "inference/tvl_effect_df.h"
#include "inference/tvl_inference.h"
#include "inference/tvl_krst.h"
#include "inference/tvl_tests.h"
#include "names/tvl_names.h"
#include "output/tvl_builder_setup.h"
#include "output/tvl_output_tables.h"
#include "output/tvl_table_builder.h"
#include "output/tvl_table_text.h"
#include "parse/tvl_records.h"
#include "qor/effects/levelize_model.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_state.h"

namespace {

inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// The denominator df of fixed effect e: its DDF= value, the infinity of
// DDFM=NONE, the residual df of a model without random effects; missing
// while the df of a model with random effects are not computed.
double effectDf(const TvlProcState* s, int32_t e) {
  const double given = tvlUserDdf(s, e);
  if (!std::isnan(given)) return given;
  // The df the tests of the fixed effects gave the effect (a df still to be
  // computed per test is marked missing).
  const TvlEffectDf* df = s->effectDf;
  if (df && df->denDf && df->approxMarker && e >= 0 && e < df->effectCount && !std::isnan(df->approxMarker[e]))
    return df->denDf[e];
  if (s->ddfMethod == 3) return qorPlusInfinity();
  if (s->method == TVL_METHOD_NONE) return s->residualDf;
  return qorMissing();
}

}  // namespace

extern "C" void PrintParmEst(TvlProcState* s, int32_t standardized) {
  const int64_t p = s->xColumns;
  // Multinomial layouts come with the ordinal and generalized-logit fits.
  if (p <= 0 || s->distCode == 14) return;
  // The solution over every design column, or the optimization vector,
  // which holds the estimable columns only.
  const bool fromOptimizer = !s->fixedSolution;
  const double* solution = fromOptimizer ? s->curParms : s->fixedSolution;
  if (!solution) return;
  // The covariance over every design column, or over the estimable ones.
  const bool compact = s->packedFixed != 0;
  const double* C = s->method == TVL_METHOD_NONE && s->covbPrint ? s->covbPrint : s->covB;
  const char* mask = reinterpret_cast<const char*>(s->pivotFlags);
  TvlInference r;
  tvllini(s, &r);
  double estimateCell = 0, varianceCell = 0;
  r.rowCount = 1;
  r.fixedCount = (int32_t)p;
  r.solution = nullptr;
  r.solutionCov = nullptr;
  r.estimatesOut = &estimateCell;
  r.varianceOut = &varianceCell;
  r.dfMethod = 0;
  const bool cl = s->requests && s->requests->clLimits;
  // The unit row of the per-row Satterthwaite and Kenward-Roger df.
  double* unit = s->ddfMethod >= 4 && tvlKrSatReady(s) ? static_cast<double*>(tvlTableAlloc(s, 8 * p)) : nullptr;
  if (unit) std::memset(unit, 0, 8 * (size_t)p);
  const double alpha = s->alpha > 0 && s->alpha < 1 ? s->alpha : 0.05;
  TvlTableBuilder* b = tvlMainBuilder(s);
  if (standardized) tvltsu(b, nullptr, 233, "StandardizedCoefficients", 0);
  else tvltsu(b, nullptr, s->method == TVL_METHOD_NONE ? 235 : 234, "ParameterEstimates", 0);
  tvlParmNameColumns(s, b);
  tvltad(b, &r.estimate, 237, "Estimate");
  tvltad(b, &r.stdErr, 238, "StdErr");
  tvltad(b, &r.denDf, 239, "DF");
  tvltad(b, &r.statistic, 240, "tValue");
  tvltad(b, &r.probStatistic, 241, "Probt");
  if (cl) {
    tvltad(b, &r.alpha, 242, "Alpha");
    tvltad(b, &r.lower, 243, "Lower");
    tvltad(b, &r.upper, 244, "Upper");
  }
  tvltsvi(b, "printeffect", 1);
  tvltini(b);
  tvltout(b, standardized ? "Anvo.Tarnvel.StandardizedCoefficients" : "Anvo.Tarnvel.ParameterEstimates");
  LevelizeModel* model = nullptr;
  int32_t effect = 0, start = 0, level = 0, levels = 0, previous = -1, e = -1;
  for (int64_t j = 0, at = 0; j < p; j++) {
    tvlnamp(s, j, &model, &effect, &start, &level, &levels);
    if (effect != previous) e++;
    previous = effect;
    const bool estimable = !mask || mask[j] != '0';
    const int64_t k = compact ? at : j, from = fromOptimizer ? at : j;
    if (estimable) at++;
    r.limitsRequested = cl;
    r.alpha = alpha;
    if (estimable && C) {
      r.denDf = effectDf(s, e);
      // A Satterthwaite or Kenward-Roger df is the row's own (L = e_j).
      const bool perRow = unit && !compact && std::isnan(r.denDf);
      if (perRow) {
        unit[j] = 1;
        r.lRows = unit;
        r.dfMethod = s->ddfMethod >= 5 ? 1 : 2;
        r.denDf = 0;
      }
      r.tMode = perRow || !std::isnan(r.denDf) ? 1 : 0;
      r.zMode = r.tMode ? 0 : 1;
      estimateCell = solution[from];
      varianceCell = C[packedAt(k, k)];
    } else {
      // tvllife leaves every statistic of a zero estimate with no variance missing.
      r.denDf = qorMissing();
      estimateCell = 0;
      varianceCell = 0;
    }
    tvllife(&r, 0);
    if (unit) unit[j] = 0;
    r.dfMethod = 0;
    r.lRows = nullptr;
    if (!estimable) r.alpha = qorMissing();
    tvltput(b);
  }
  tvltcls(b);
  tvlTableFree(unit);
}
