// The fixed-effect solution table: one row per parameter with its standard
// error, degrees of freedom, t statistic and p-value from the inference
// record, and the confidence limits on request. An aliased parameter shows
// an estimate of 0 and missing statistics.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "inference/tvl_effect_df.h"
#include "inference/tvl_inference.h"
#include "inference/tvl_krst.h"
#include "inference/tvl_tests.h"
#include "loader/tvl_multinomial_rows.h"
#include "names/tvl_names.h"
#include "tables/tvl_builder_setup.h"
#include "output/tvl_output_tables.h"
#include "tables/tvl_table_builder.h"
#include "tables/tvl_table_text.h"
#include "state/tvl_requests.h"
#include "qor/effects/levelize_model.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

}  // namespace

void tvlOneRowEstimate(TvlProcState* s, TvlInference* r, int32_t columns, double* estimateCell, double* varianceCell) {
  tvllini(s, r);
  r->rowCount = 1;
  if (columns > 0) r->fixedCount = columns;
  r->solution = nullptr;
  r->solutionCov = nullptr;
  r->estimatesOut = estimateCell;
  r->varianceOut = varianceCell;
  r->dfMethod = 0;
}

void tvlEstimateColumns(TvlTableBuilder* b, TvlInference* r, int32_t stdErrLabel, const char* stdErrName, bool limits) {
  tvltad(b, &r->estimate, 237, "Estimate");
  tvltad(b, &r->stdErr, stdErrLabel, stdErrName);
  tvltad(b, &r->denDf, 239, "DF");
  tvltad(b, &r->statistic, 240, "tValue");
  tvltad(b, &r->probStatistic, 241, "Probt");
  if (!limits) return;
  tvltad(b, &r->alpha, 242, "Alpha");
  tvltad(b, &r->lower, 243, "Lower");
  tvltad(b, &r->upper, 244, "Upper");
}

void TvlCategoryColumn::define(TvlProcState* s, TvlTableBuilder* b, int32_t categories) {
  state = s;
  const TvlResponseInfo* info = s->responseInfo;
  character = info && info->character;
  width = 1;
  for (int32_t k = 0; k < categories; k++) {
    const char* t = nullptr;
    width = std::max(width, tvlResponseLevelText(s, k, &t));
  }
  text = static_cast<char*>(tvlTableAlloc(s, width));
  std::memset(text, ' ', (size_t)width);
  value = qorMissing();
  const int32_t nameLength = info ? std::min<int32_t>(info->nameLength, 63) : 0;
  if (character) tvltasg(b, width, text, info->name, nameLength, "VarID", "_Var");
  else tvltadg(b, &value, info ? info->name : "", nameLength, 0, "NumVarID", "_NumVar");
}

void TvlCategoryColumn::show(int32_t k) {
  TvlText t{text, width, 0};
  t.clear();
  value = qorMissing();
  if (k < 0) return;
  const char* level = nullptr;
  const int32_t n = tvlResponseLevelText(state, k, &level);
  t.add(level, n);
  if (!character) value = std::strtod(std::string(level, (size_t)n).c_str(), nullptr);
}

void TvlCategoryColumn::release() {
  tvlTableFree(text);
  text = nullptr;
}

// The denominator df of fixed effect e: its DDF= value, the df the tests of
// the fixed effects gave it, the infinity of DDFM=NONE, the residual df of a
// model without random effects; missing while a df is still to be computed
// (per row, or not at all).
double tvlFixedEffectDf(const TvlProcState* s, int32_t e) {
  const double given = tvlUserDdf(s, e);
  if (!std::isnan(given)) return given;
  // A df still to be computed per test is marked missing.
  const TvlEffectDf* df = s->effectDf;
  if (df && df->denDf && df->approxMarker && e >= 0 && e < df->effectCount && !std::isnan(df->approxMarker[e]))
    return df->denDf[e];
  if (s->ddfMethod == 3) return qorPlusInfinity();
  if (s->method == TVL_METHOD_NONE) return s->residualDf;
  return qorMissing();
}

extern "C" void PrintParmEst(TvlProcState* s, int32_t standardized) {
  const int64_t p = s->xColumns;
  // The generalized-logit layout comes with that fit.
  const bool cumulative = s->distCode == 14 && s->cumulative;
  // A generalized logit: one row per X column and category but the
  // reference, from the solution that holds one category after the other.
  const bool logit = s->distCode == 14 && !cumulative;
  const TvlMultinomialRec* multinomial = static_cast<const TvlMultinomialRec*>(s->multinomialRec);
  const int32_t categories = s->response ? s->response->levelCount : 0;
  const int32_t reference = multinomial ? multinomial->reference : categories - 1;
  if (p <= 0 || (logit && (categories < 2 || !s->fixedSolution))) return;
  // A cumulative model's intercept is one threshold per category but the
  // last; the parameters of the later columns follow them.
  const int32_t thresholds = cumulative && s->response ? std::max(1, s->response->levelCount - 1) : 1;
  if (cumulative && !s->fixedSolution) return;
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
  double estimateCell = 0, varianceCell = 0;
  tvlOneRowEstimate(s, &r, (int32_t)p, &estimateCell, &varianceCell);
  const bool cl = s->requests && s->requests->clLimits;
  // The unit row of the per-row Satterthwaite and Kenward-Roger df.
  double* unit = s->ddfMethod >= 4 && tvlKrSatReady(s) ? static_cast<double*>(tvlTableAlloc(s, 8 * p)) : nullptr;
  if (unit) std::memset(unit, 0, 8 * (size_t)p);
  const double alpha = s->alpha > 0 && s->alpha < 1 ? s->alpha : 0.05;
  TvlTableBuilder* b = tvlMainBuilder(s);
  if (standardized) tvltsu(b, nullptr, 233, "StandardizedCoefficients", 0);
  else tvltsu(b, nullptr, s->method == TVL_METHOD_NONE ? 235 : 234, "ParameterEstimates", 0);
  // The estimated scale-type parameters of a model without random effects
  // follow the fixed effects in the optimization vector.
  const TvlDistTable* dist = s->distTable;
  const int32_t scales = !standardized && s->method == TVL_METHOD_NONE && s->scaleOptimized && dist &&
                                 s->optimizationCov && s->curParms
                             ? std::max(0, dist->scaleParameterCount)
                             : 0;
  tvlParmNameColumns(s, b, scales ? tvlMessageLength(246) : 0);
  // The category of a threshold or generalized-logit row.
  TvlCategoryColumn category;
  if (cumulative || logit) category.define(s, b, cumulative ? thresholds : categories);
  tvlEstimateColumns(b, &r, 238, "StdErr", cl);
  // The gradient at the solution while the optimizer moves the fixed
  // effects: over every design column then the scales after the fit
  // without random effects, over the estimable columns after a Laplace or
  // quadrature fit.
  const TvlParmBlock* pb = s->parmBlock;
  const bool marginal = s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD;
  // A multinomial fit holds its gradient in the order of its solution.
  const double* gradient =
      !s->requests || !s->requests->gradient || !pb || standardized ? nullptr
      : s->method == TVL_METHOD_NONE                                ? pb->prevGradient
      : marginal                                                    ? pb->gradient
                                                                    : nullptr;
  double gradientCell = qorMissing();
  if (gradient) tvltad(b, &gradientCell, 245, "Gradient");
  tvltsvi(b, "printeffect", 1);
  tvltini(b);
  tvltout(b, standardized ? "Anvo.Tarnvel.StandardizedCoefficients" : "Anvo.Tarnvel.ParameterEstimates");
  LevelizeModel* model = nullptr;
  int32_t effect = 0, start = 0, level = 0, levels = 0, previous = -1, e = -1;
  // One row: parameter k of the covariance, entry from of the estimates,
  // design column j (-1 for the rows of a category).
  auto put = [&](bool estimable, int64_t k, int64_t from, int64_t j) {
    r.limitsRequested = cl;
    r.alpha = alpha;
    if (estimable && C) {
      r.denDf = tvlFixedEffectDf(s, e);
      // A Satterthwaite or Kenward-Roger df is the row's own (L = e_j).
      const bool perRow = unit && j >= 0 && !compact && std::isnan(r.denDf);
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
    if (unit && j >= 0) unit[j] = 0;
    r.dfMethod = 0;
    r.lRows = nullptr;
    if (!estimable) r.alpha = qorMissing();
    tvltput(b);
  };
  auto gradientAt = [&](bool estimable, int64_t full, int64_t packed) {
    if (!gradient || !estimable) return qorMissing();
    return marginal ? gradient[packed] : gradient[full];
  };

  for (int64_t j = 0, at = 0; j < p; j++) {
    tvlnamp(s, j, &model, &effect, &start, &level, &levels);
    if (effect != previous) e++;
    previous = effect;
    if (logit) {
      const bool estimable = !mask || mask[j] != '0';
      for (int32_t k = 0, block = 0; k < categories; k++) {
        if (k == reference) continue;
        category.show(k);
        const int64_t at = (int64_t)block++ * p + j;
        gradientCell = gradientAt(estimable, at, at);
        put(estimable, at, at, -1);
      }
      continue;
    }
    if (cumulative && j == 0) {
      for (int32_t k = 0; k < thresholds; k++) {
        category.show(k);
        gradientCell = gradientAt(true, k, k);
        put(true, k, k, -1);
      }
      category.show(-1);
      continue;
    }
    const bool estimable = !mask || mask[j] != '0';
    const int64_t shift = thresholds - 1;
    const int64_t k = compact ? at : j + shift, from = fromOptimizer ? at : j + shift;
    gradientCell = gradientAt(estimable, j + shift, at);
    if (estimable) at++;
    put(estimable, k, from, j);
  }
  if (scales) {
    const double multiplier = s->scaleRescale > 0 ? s->scaleRescale : 1;
    // The scale's variance of a fit taken back from a power of two of its
    // response is judged in the fit's units.
    const double unit = s->varianceUnit > 0 ? s->varianceUnit : 1.0;
    const double tol =
        std::max(s->singular > 0 ? s->singular : 1.110223024625157e-12, 1.110223024625157e-16) * unit * unit;
    if (s->levelText && s->levelizer.model)
      std::memset(s->levelText, ' ', (size_t)s->slotWidth * (size_t)s->levelizer.model->classCount);
    TvlText effectText{s->nameText, std::max({1, tvlMessageLength(246), s->fixedNameWidth}), 0};
    for (int32_t k = 0; k < scales; k++) {
      const int64_t at = s->rank + k;
      effectText.clear();
      effectText.message(246);
      r.estimate = s->curParms[at] * multiplier;
      const double v = s->optimizationCov[packedAt(at, at)];
      r.stdErr = v > tol ? multiplier * std::sqrt(v) : qorMissing();
      r.denDf = r.statistic = r.probStatistic = r.alpha = r.lower = r.upper = qorMissing();
      gradientCell = gradient ? gradient[p + k] : qorMissing();
      tvltput(b);
    }
  }
  tvltcls(b);
  tvlTableFree(unit);
  category.release();
}
