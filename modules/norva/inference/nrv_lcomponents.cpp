// The L components: every row of every tested hypothesis as a t test of its
// own, one LComponents table per test type. Type 2 and 3 rows that are not
// estimable keep their LIndex and TestType with every statistic missing. The
// df a row computes seeds the next row of its effect only: the effects'
// default df stay as the tests left them.
#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/nrv_stages.h"
#include "inference/nrv_inference.h"
#include "inference/nrv_tests.h"
#include "tables/nrv_table_helpers.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/estimability.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/linference_rec.h"
#include "state/nrv_context.h"

// Each table's columns are bound once to the addresses of locals and of fields in lin; the row
// loop then overwrites those variables and calls nrvtput. They must therefore stay at the same
// address until nrvtcls. Every path returns 0, including the early exits, which open no table.
extern "C" int32_t nrvLComponents(NrvContext* ctx) {
  if (!ctx->lComponents) return 0;
  const int16_t test[] = {ctx->htype1, ctx->htype2, ctx->htype3};
  if (!test[0] && !test[1] && !test[2]) return 0;
  LevelizeModel* fm = ctx->levelizer.model;
  if (!fm) return 0;
  int32_t p = ctx->nFixedColumns, nEffects = fm->effectCount;
  int32_t width = nrvEffectNameWidth(ctx);
  std::vector<char> effectName((size_t)width + 1, ' ');
  char label[50];
  LInferenceRec lin;
  nrvlini(ctx, &lin);
  // The + 2 keeps the work area non-empty even with no fixed-effect columns.
  std::vector<double> sweepWork((size_t)2 * p + 2, 0.0);
  double estimateOut = 0.0, varianceOut = 0.0;
  lin.sweepWork = sweepWork.data();
  lin.estimateOut = &estimateOut;
  lin.varianceOut = &varianceOut;
  // One row of L per call, hence one numerator df and a t statistic; these settings hold for every
  // row of all three types.
  lin.rowCount = 1;
  lin.numDf = 1;
  lin.tTest = 1;
  lin.chiSqRequested = 0;
  lin.tails = 0;
  int32_t mode = nrvTestDfMode(ctx);
  double testType = 0.0, lIndex = 0.0;
  const EstimabilityH* est = static_cast<const EstimabilityH*>(ctx->estimabilityRec);
  NrvTableRec* rec = ctx->tableRec;

  for (int32_t t = 1; t <= 3; ++t) {
    if (!test[t - 1]) continue;
    std::memset(label, 0, sizeof label);
    int64_t n = xpmstr(label, (int64_t)sizeof label, 337, 361);
    if (n < 0) n = 0;
    // At most 49 of the 50 zeroed bytes count as text, so a terminating null remains.
    if (n > 49) n = 49;
    nrvtsu(rec, label, n, "LComponents", 0);
    nrvtas(rec, width, effectName.data(), 246, "Effect");
    nrvtad(rec, &testType, 587, "TestType");
    nrvtad(rec, &lIndex, 238, "LIndex");
    nrvtad(rec, &lin.estimate, 228, "Estimate");
    nrvtad(rec, &lin.stdErr, 229, "StdErr");
    nrvtad(rec, &lin.denDf, 262, "DF");
    nrvtad(rec, &lin.statValue, 257, "tValue");
    nrvtad(rec, &lin.probStat, 258, "Probt");
    nrvtini(rec);
    nrvtout(rec, "Anvo.Norva.LComponents");
    testType = t;
    // A fresh copy for each test type, so df computed under Type 1 do not seed Type 2. It is empty
    // when the context has no per-effect df.
    std::vector<double> df(ctx->effectDenDf ? ctx->effectDenDf : nullptr,
                           ctx->effectDenDf ? ctx->effectDenDf + nEffects : nullptr);
    for (int32_t e = 0; e < nEffects; ++e) {
      const LevelizeEffect& x = fm->effects[e];
      std::memset(effectName.data(), ' ', (size_t)width);
      if (x.name) std::memcpy(effectName.data(), x.name, std::min(std::strlen(x.name), (size_t)width));
      if (nrvIsIntercept(ctx, e)) continue;
      LMatrix* L = nrvHypothesis(ctx, t, e);
      if (!L || L->rows <= 0) continue;
      // The flags start at zero and only Types 2 and 3 are checked, so every Type 1 row is
      // computed.
      std::vector<int32_t> flags((size_t)L->rows, 0);
      if (t >= 2) zlevcke(L, est, flags.data(), ctx->singularTol);
      for (int32_t r = 0; r < L->rows; ++r) {
        lIndex = r + 1;
        if (flags[r]) {
          double m = qorMissing();
          lin.estimate = lin.stdErr = lin.denDf = lin.statValue = lin.probStat = m;
          lin.chiSq = lin.probChiSq = lin.lowerLimit = lin.upperLimit = lin.ordStat = lin.ordChiSq = m;
        } else {
          // Rows of L are p values apart: with p = 5, row r = 2 starts at element 10.
          lin.lMatrix = L->values + (size_t)r * p;
          // Set again for each row, because lin.denDf is also the DF column and holds the previous
          // row's result or a missing value.
          lin.denDf = df.empty() ? ctx->residDf : df[e];
          lin.dfMethod = mode;
          nrvlif(&lin);
          // Flagged rows never get here, so a missing df is not carried on: if row 2 of 3 is
          // flagged, row 3 starts from row 1's df.
          if (mode != 0 && !df.empty()) df[e] = lin.denDf;
        }
        nrvtput(rec);
      }
    }
    nrvtcls(rec);
  }
  lin.sweepWork = lin.estimateOut = lin.varianceOut = nullptr;
  lin.lMatrix = nullptr;
  return 0;
}
