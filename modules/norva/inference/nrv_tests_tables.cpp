// The tests of fixed effects: one L inference per effect and type on the
// effect's hypothesis rows, into Tests1 to Tests3 and, for within-subject
// effects, the Hotelling-Lawley forms HLM and HLPS; the coefficient
// listings of the hypotheses. A Satterthwaite or Kenward-Roger df computed
// by a test replaces the effect's default df, so the next type (and the L
// components, estimates and LS-means) start from it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/nrv_stages.h"
#include "inference/nrv_inference.h"
#include "inference/nrv_tests.h"
#include "output/nrv_coef_table.h"
#include "tables/nrv_matrix_tables.h"
#include "tables/nrv_table_helpers.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/linference_rec.h"
#include "state/nrv_context.h"

namespace {

// These values index kLabelMessage, kNameFormat, variantOn and the second dimension of tables and
// kTemplate, so a change of order must be made in all of them.
enum { kTests = 0, kHlm = 1, kHlps = 2 };

const int32_t kLabelMessage[] = {360, 359, 358};
const char* const kNameFormat[] = {"Tests%d", "HLM%d", "HLPS%d"};

// Opens one tests table on its own record (sharing the output manager).
void TableSet(NrvTableRec* rec, char* label, int32_t type, int32_t variant, int32_t rowCount, LInferenceRec* lin,
              char* effectName, int32_t effectWidth, int32_t chiSq) {
  std::memset(label, 0, 50);
  int64_t n = xpmstr(label, 50, 337, kLabelMessage[variant], type);
  if (n < 0) n = 0;
  // The cap at 49 leaves the last of the 50 zeroed bytes as terminator.
  if (n > 49) n = 49;
  char name[8];
  std::snprintf(name, sizeof name, kNameFormat[variant], type);
  nrvtsu(rec, label, n, name, rowCount);
  nrvtas(rec, effectWidth, effectName, 246, "Effect");
  // The columns are bound to fields of lin, not to values: after nrvlif fills lin, nrvtput writes
  // the row from it. All the tables share the one record, so lin must stay in place until they are
  // closed.
  nrvtad(rec, &lin->numDf, 362, "NumDF");
  nrvtad(rec, &lin->denDf, 256, "DenDF");
  if (chiSq) nrvtad(rec, &lin->chiSq, 363, "ChiSq");
  nrvtad(rec, &lin->statValue, 364, "FValue");
  if (chiSq) nrvtad(rec, &lin->probChiSq, 365, "ProbChiSq");
  if (chiSq && lin->ordinatesRequested) nrvtad(rec, &lin->ordChiSq, 366, "OrdC");
  nrvtad(rec, &lin->probStat, 367, "ProbF");
  if (lin->ordinatesRequested) nrvtad(rec, &lin->ordStat, 368, "OrdF");
  // The ANOVA F columns belong to the plain tests only; the request flag is read here, so it must
  // be set before the table is opened.
  if (lin->anovaFRequested && variant == kTests) {
    nrvtad(rec, &lin->anovaNumDf, 780, "ANOVANumDF");
    nrvtad(rec, &lin->anovaDenDf, 781, "ANOVADenDF");
    nrvtad(rec, &lin->anovaFValue, 782, "ANOVAFValue");
    nrvtad(rec, &lin->anovaProbF, 783, "ANOVAProbF");
    nrvtad(rec, &lin->anovaProbFInf, 785, "ANOVAProbFInf");
  }
  nrvtini(rec);
}

void printSolutionTables(NrvContext* ctx) {
  if (!(ctx->printSolution || ctx->printRandomSolution || ctx->printCovB || ctx->printCorrB)) return;
  ctx->outmMode = 1;
  // A random-effect solution is judged against the residual df: under
  // containment N - rank[X Z], otherwise N - rank X. The per-test methods
  // compute each row's own.
  ctx->randomSolutionDf = ctx->residDf;
  nrvoutm(ctx);
}

void listCoefficients(NrvContext* ctx, int32_t t, int32_t e) {
  LMatrix* L = nrvHypothesis(ctx, t, e);
  if (!L) return;
  const char* text = nullptr;
  int64_t length = 0;
  if (wkread(337, 370 + t, &text, &length) != 0 || !text) return;
  // The message comes as a pointer and a length, so it is copied to give nrvoutl a terminated
  // format.
  std::string format(text, (size_t)length);
  nrvoutl(ctx, L, nullptr, format.c_str(), ctx->levelizer.model->effects[e].name, &ctx->coefTableCount);
}

}  // namespace

extern "C" int32_t nrvTestTables(NrvContext* ctx) {
  printSolutionTables(ctx);
  // The types are cleared in the context itself, so later steps see none requested either. The E
  // listings have their own switches and still run.
  if (ctx->noTests) ctx->htype1 = ctx->htype2 = ctx->htype3 = 0;
  LevelizeModel* fm = ctx->levelizer.model;
  int32_t p = ctx->nFixedColumns;
  bool intercept = fm && !(fm->flags & QOR_LEV_NO_INTERCEPT) && !ctx->noIntercept;
  // A single column that is the intercept leaves nothing to test.
  if (!fm || p == 0 || (p == 1 && intercept)) return 1;
  const int16_t test[] = {ctx->htype1, ctx->htype2, ctx->htype3};
  const int16_t list[] = {ctx->printE1, ctx->printE2, ctx->printE3};
  bool anyTest = test[0] || test[1] || test[2];
  // Unlike the return above, 0 lets nrvss go on to the L components.
  if (!anyTest && !list[0] && !list[1] && !list[2]) return 0;
  bool multivariate = ctx->hlmOption || ctx->hlpsOption;
  const bool variantOn[] = {true, ctx->hlmOption != 0, ctx->hlpsOption != 0};
  int32_t nEffects = fm->effectCount;

  LInferenceRec lin{};
  std::vector<double> sweepWork, estimates, variances;
  int32_t width = nrvEffectNameWidth(ctx);
  std::vector<char> effectName((size_t)width + 1, ' ');
  char label[50];
  NrvTableRec tables[3][3];
  if (anyTest) {
    nrvlini(ctx, &lin);
    sweepWork.assign((size_t)2 * p, 0.0);
    estimates.assign((size_t)p, 0.0);
    // The variances are a packed triangle: p = 4 takes 10 doubles.
    variances.assign((size_t)p * (p + 1) / 2, 0.0);
    lin.sweepWork = sweepWork.data();
    lin.estimateOut = estimates.data();
    lin.varianceOut = variances.data();
    lin.chiSqRequested = ctx->modelChisq;
    if (multivariate) {
      lin.hlDimension = ctx->maxObsPerSubject;
      lin.hlErrorDf = ctx->bwBetweenDf;
    }
    for (int32_t t = 0; t < 3; ++t) {
      if (!test[t]) continue;
      for (int32_t v = 0; v < 3; ++v) {
        if (!variantOn[v]) continue;
        // Each type and variant gets its own copy of the table record with no current table, so up
        // to nine tables can be open together while one loop over the effects feeds them all.
        tables[t][v] = *ctx->tableRec;
        tables[t][v].currentTable = tables[t][v].registration = nullptr;
        TableSet(&tables[t][v], label, t + 1, v, nEffects, &lin, effectName.data(), width, ctx->modelChisq);
      }
    }
  }
  // Kept because the Hotelling-Lawley calls switch the request off and it must be restored after
  // them.
  const int16_t anova = lin.anovaFRequested;
  int32_t mode = nrvTestDfMode(ctx);

  for (int32_t e = 0; e < nEffects; ++e) {
    const LevelizeEffect& x = fm->effects[e];
    if (anyTest) {
      // The Effect column is bound to this buffer, so the name is replaced in place; the blanks
      // keep the end of a longer previous name from showing.
      std::memset(effectName.data(), ' ', (size_t)width);
      if (x.name) std::memcpy(effectName.data(), x.name, std::min(std::strlen(x.name), (size_t)width));
    }
    if (nrvIsIntercept(ctx, e)) continue;
    for (int32_t t = 0; t < 3; ++t)
      if (list[t]) listCoefficients(ctx, t + 1, e);
    for (int32_t t = 0; t < 3; ++t) {
      if (!test[t]) continue;
      LMatrix* L = nrvHypothesis(ctx, t + 1, e);
      // An effect without a hypothesis still gets its row, with zero rows and a null matrix passed
      // to nrvlif.
      lin.rowCount = L ? L->rows : 0;
      lin.lMatrix = L ? L->values : nullptr;
      lin.numDf = lin.rowCount;
      // This is read anew for each type, so a df stored by the type before is the one used here.
      lin.denDf = ctx->effectDenDf ? ctx->effectDenDf[e] : ctx->residDf;
      lin.dfMethod = mode;
      nrvlif(&lin);
      if (mode != 0 && ctx->effectDenDf) ctx->effectDenDf[e] = lin.denDf;
      nrvtput(&tables[t][kTests]);
      // The plain row is already written; effects that are not within-subject go on to the next
      // type without the multivariate forms.
      if (!multivariate || !ctx->effectWithinSubject || !ctx->effectWithinSubject[e]) continue;
      lin.hlTest = 1;
      lin.anovaFRequested = 0;
      lin.statScale = 0.0;
      for (int32_t v = kHlm; v <= kHlps; ++v) {
        if (!variantOn[v]) continue;
        // Both are set again for each form, so HLPS starts from the hypothesis rows whatever the
        // HLM call left in lin.
        lin.rowCount = L ? L->rows : 0;
        lin.numDf = lin.rowCount;
        lin.hlPillaiSamson = v == kHlps;
        nrvlif(&lin);
        nrvtput(&tables[t][v]);
      }
      // Without this reset the plain test of the next type or effect would run as a
      // Hotelling-Lawley test.
      lin.hlTest = 0;
      lin.anovaFRequested = anova;
    }
  }

  static const char* const kTemplate[3][3] = {
      {"Anvo.Norva.Tests1", "Anvo.Norva.HLM1", "Anvo.Norva.HLPS1"},
      {"Anvo.Norva.Tests2", "Anvo.Norva.HLM2", "Anvo.Norva.HLPS2"},
      {"Anvo.Norva.Tests3", "Anvo.Norva.HLM3", "Anvo.Norva.HLPS3"},
  };
  // The tables can be closed only now, since each one gains a row per tested effect throughout the
  // loop above.
  for (int32_t t = 0; anyTest && t < 3; ++t) {
    if (!test[t]) continue;
    for (int32_t v = 0; v < 3; ++v) {
      if (!variantOn[v]) continue;
      nrvtout(&tables[t][v], kTemplate[t][v]);
      nrvtcls(&tables[t][v]);
    }
  }
  if (anyTest) {
    // These pointers lead into the local vectors and the hypothesis rows, so they are dropped
    // before the vectors go out of scope.
    lin.sweepWork = lin.estimateOut = lin.varianceOut = nullptr;
    lin.lMatrix = nullptr;
  }
  return 0;
}
