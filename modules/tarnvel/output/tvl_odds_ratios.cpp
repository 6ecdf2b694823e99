// The odds-ratio table of the fixed effects: for every estimable parameter of
// an effect with variables, the exponentiated estimate and confidence limits
// (one unit of a covariate, or a CLASS level against the effect's last
// level, which a column of its own names).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "inference/tvl_inference.h"
#include "loader/tvl_multinomial_rows.h"
#include "names/tvl_names.h"
#include "tables/tvl_builder_setup.h"
#include "output/tvl_output_tables.h"
#include "tables/tvl_table_builder.h"
#include "tables/tvl_table_text.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/byte_strings.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// exp of a log odds ratio: missing beyond the largest double; below the
// smallest the ratio is missing, or 0 for a generalized logit.
double oddsRatio(double v, bool generalizedLogit) {
  if (std::isnan(v) || v >= 709.782712893384) return qorMissing();
  if (v <= -708.3964185) return generalizedLogit ? 0.0 : qorMissing();
  return std::exp(v);
}

}  // namespace

extern "C" void PrintOddsRatios(TvlProcState* s) {
  LevelizeModel* model = s->levelizer.model;
  const int64_t p = s->xColumns;
  const bool intercept = !s->noIntercept;
  if (!model || p <= 0 || (p == 1 && intercept)) return;
  // The generalized-logit layout comes with that fit. The thresholds of a
  // cumulative model give no rows; the later parameters follow them.
  const bool cumulative = s->distCode == 14 && s->cumulative;
  // A generalized logit: one row per X column and category but the
  // reference, from the solution that holds one category after the other.
  const bool logit = s->distCode == 14 && !cumulative;
  const TvlMultinomialRec* multinomial = static_cast<const TvlMultinomialRec*>(s->multinomialRec);
  const int32_t categories = s->response ? s->response->levelCount : 0;
  const int32_t referenceCategory = multinomial ? multinomial->reference : categories - 1;
  if (logit && (categories < 2 || !s->fixedSolution)) return;
  const int64_t shift = cumulative && s->response ? std::max(0, s->response->levelCount - 2) : 0;
  // Which effects count, and the CLASS variables of single-CLASS main
  // effects (their reference level gets a column).
  const int32_t classCount = model->classCount;
  bool* reference = static_cast<bool*>(tvlTableAlloc(s, std::max(1, classCount)));
  std::memset(reference, 0, (size_t)std::max(1, classCount));
  int32_t counted = 0, mains = 0;
  for (int32_t e = 0; e < model->effectCount; e++) {
    const LevelizeEffect& x = model->effects[e];
    if (x.contCount == 0 && x.classCount == 0) continue;
    counted++;
    if (x.contCount == 0 && x.classCount == 1 && intercept && x.classVars[0] >= 0 && x.classVars[0] < classCount) {
      reference[x.classVars[0]] = true;
      mains++;
    }
  }
  if (!counted) {
    tvlTableFree(reference);
    return;
  }
  const bool fromOptimizer = !s->fixedSolution;
  const double* solution = fromOptimizer ? s->curParms : s->fixedSolution;
  const double* C = s->method == TVL_METHOD_NONE && s->covbPrint ? s->covbPrint : s->covB;
  if (!solution || !C) {
    tvlTableFree(reference);
    return;
  }
  const bool compact = s->packedFixed != 0 && s->distCode != 14;
  const char* mask = reinterpret_cast<const char*>(s->pivotFlags);
  // One text slot per CLASS variable for its reference level.
  int32_t slot = 1;
  for (int32_t j = 0; j < classCount; j++)
    if (reference[j]) slot = std::max(slot, model->classVars[j].formatWidth);
  char* refText = static_cast<char*>(tvlTableAlloc(s, (int64_t)slot * std::max(1, classCount)));
  std::memset(refText, ' ', (size_t)slot * std::max(1, classCount));
  TvlInference r;
  double estimateCell = 0, varianceCell = 0;
  tvlOneRowEstimate(s, &r, (int32_t)p, &estimateCell, &varianceCell);
  const double alpha = s->alpha > 0 && s->alpha < 1 ? s->alpha : 0.05;
  // "cltext": the confidence level in percent.
  char level[16];
  const int64_t levelLength =
      std::max<int64_t>(0, std::min<int64_t>(xpsstr(level, 11, "%.7f", (1 - alpha) * 100), 10));
  level[levelLength] = 0;
  char cltext[256];
  const int64_t cltextLength = std::max<int64_t>(
      0, std::min<int64_t>(xpmstr(cltext, sizeof cltext, 839, 901, (int32_t)levelLength, level), sizeof cltext - 1));
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, 900, "OddsRatios", 0);
  tvlParmNameColumns(s, b);
  // The category of a generalized logit's row.
  TvlCategoryColumn category;
  if (logit) category.define(s, b, categories);
  for (int32_t j = 0; j < classCount && mains; j++) {
    const QorVarDesc* v = model->classVars[j].hostVar;
    if (!reference[j] || !v) continue;
    char name[258];
    const int32_t n = std::min<int32_t>(v->nameLength, 255);
    name[0] = '_';
    std::memcpy(name + 1, v->name, (size_t)n);
    name[n + 1] = 0;
    tvltasg(b, std::max(1, model->classVars[j].formatWidth), refText + (int64_t)j * slot, name, n + 1, name, "_Var");
  }
  tvltad(b, &r.estimate, 237, "Estimate");
  tvltad(b, &r.denDf, 239, "DF");
  tvltad(b, &r.alpha, 242, "Alpha");
  tvltad(b, &r.lower, 243, "Lower");
  tvltad(b, &r.upper, 244, "Upper");
  tvltds(b, "cltext", cltext, cltextLength);
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.OddsRatios");
  LevelizeModel* named = nullptr;
  int32_t effect = 0, start = 0, lvl = 0, levels = 0, previous = -1, e = -1;
  for (int64_t j = 0, at = 0; j < p; j++) {
    tvlnamp(s, j, &named, &effect, &start, &lvl, &levels);
    if (effect != previous) {
      e++;
      // The reference slots: the effect's last level for a single-CLASS
      // main effect, else blank.
      std::memset(refText, ' ', (size_t)slot * std::max(1, classCount));
      if (effect >= 0 && effect < model->effectCount) {
        const LevelizeEffect& x = model->effects[effect];
        if (x.contCount == 0 && x.classCount == 1 && intercept && x.classVars[0] >= 0 &&
            x.classVars[0] < classCount) {
          const LevelizeClassVar& v = model->classVars[x.classVars[0]];
          if (v.levelCount > 0 && v.levelTexts) {
            const char* t = v.levelTexts[v.levelCount - 1];
            std::memcpy(refText + (int64_t)x.classVars[0] * slot, t, (size_t)wzstrip(t, v.formatWidth));
          }
        }
      }
    }
    previous = effect;
    const bool estimable = !mask || mask[j] != '0';
    const int64_t k = compact ? at : j + (j ? shift : 0), from = fromOptimizer ? at : j + (j ? shift : 0);
    if (estimable) at++;
    const LevelizeEffect* x = effect >= 0 && effect < model->effectCount ? &model->effects[effect] : nullptr;
    if (!estimable || !x || (x->contCount == 0 && x->classCount == 0)) continue;
    auto put = [&](int64_t k, int64_t from) {
      r.limitsRequested = 1;
      r.alpha = alpha;
      r.denDf = tvlFixedEffectDf(s, e);
      r.tMode = std::isnan(r.denDf) ? 0 : 1;
      r.zMode = r.tMode ? 0 : 1;
      estimateCell = solution[from];
      varianceCell = C[packedAt(k, k)];
      tvllife(&r, 0);
      r.estimate = oddsRatio(r.estimate, logit);
      r.lower = oddsRatio(r.lower, logit);
      r.upper = oddsRatio(r.upper, logit);
      tvltput(b);
    };
    if (!logit) {
      put(k, from);
      continue;
    }
    for (int32_t c = 0, block = 0; c < categories; c++) {
      if (c == referenceCategory) continue;
      category.show(c);
      const int64_t position = (int64_t)block++ * p + j;
      put(position, position);
    }
  }
  tvltcls(b);
  category.release();
  tvlTableFree(refText);
  tvlTableFree(reference);
}
