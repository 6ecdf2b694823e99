// METHOD=TYPE1, TYPE2, TYPE3: the moment estimates into theta and the
// analysis-of-variance table with expected mean squares and error terms.
#include <cmath>
#include <cstring>
#include <vector>

#include "inference/nrv_moments.h"
#include "tables/nrv_table_helpers.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"

namespace {

// Turns the moment estimates into the model's parameters and prints the analysis-of-variance
// table. The solver's results go into the context first, because an influence run needs nothing
// more and returns there. Otherwise the texts are tried until they fit, since the table columns
// are bound to their final address and width, and the rows are then written through those cells.
// Last come the df for the confidence limits, which reuse the coefficients the solver normalised
// in place. Both successful exits switch the later evaluation to the restricted likelihood.
const LevelizeModel* fixedModel(const NrvContext* ctx) {
  return ctx->fixedLevModel ? static_cast<const LevelizeModel*>(ctx->fixedLevModel) : ctx->levelizer.model;
}

int32_t effectsOf(const LevelizeModel* m) { return m ? m->effectCount : 0; }

const char* effectName(const LevelizeModel* m, int32_t e) {
  return m && m->effects && m->effects[e].name ? m->effects[e].name : "";
}

// Text areas grow until every printed text fits.
char* newTextArea(NrvContext* ctx, int32_t width) {
  // One block holds two areas of this width: the expected mean square first, the error term right
  // after it.
  void* p = vmalcp_handler(ctx->stepPool, 2 * (int64_t)width, 0x3006);
  if (!p) qorOutOfMemory();
  return static_cast<char*>(p);
}

// The evaluation at the moment estimates is the restricted likelihood's:
// with the log determinant of X'V^-1X in the objective (its -2 Res Log Like)
// and the restricted terms in the information its df read.
void RestrictedFromHere(NrvContext* ctx) {
  ctx->estMethod = 0;
  ctx->remlTerm = 1;
}

}  // namespace

// Returns 1 when the equations cannot be solved, before theta or the residual variance in the
// context is touched.
int32_t nrvaov(NrvContext* ctx) {
  const LevelizeModel* fm = fixedModel(ctx);
  const LevelizeModel* rm = ctx->randomModel;
  const int32_t f = effectsOf(fm), r = effectsOf(rm), s = f + r;
  if (!ctx->aovTextBuf) {
    ctx->aovTextWidth = ctx->nameWidth > 16 ? ctx->nameWidth : 16;
    ctx->aovTextBuf = newTextArea(ctx, ctx->aovTextWidth);
  }
  // The spare entry stays null. It stands for the residual, source s, whose label the text
  // functions take from the messages instead.
  std::vector<const char*> names(s + 1);
  for (int32_t i = 0; i < f; ++i) names[i] = effectName(fm, i);
  for (int32_t k = 0; k < r; ++k) names[f + k] = effectName(rm, k);

  NrvMomentsInput in{f, r, ctx->typeMethod, ctx->emsCoef, ctx->sourceDf, ctx->errorSS, (double)ctx->errorDf,
                     ctx->singularTol, ctx->residVarMin};
  std::vector<double> theta(r + 1), sigma2(r + 1), w((size_t)s * (r + 1)), denMs(s), denDf(s), F(s), P(s);
  std::vector<int32_t> codes(s);
  NrvMomentsResult res{theta.data(), sigma2.data(), w.data(), codes.data(), denMs.data(), denDf.data(),
                       F.data(), P.data(), 0, 0};
  if (nrvMomentsSolve(&in, &res) != 0) return 1;
  // The first r entries are ratios to the residual variance; the last is the residual variance
  // itself.
  for (int32_t k = 0; k <= r; ++k) ctx->theta[k] = theta[k];
  ctx->sigma2 = res.sigma2e;
  ctx->residualVariance = res.sigma2e;

  // A negative component brings back the saved cross products and sets the flags for another pass
  // over them. Without one, the flags are cleared unless a V matrix is to be printed; sampling and
  // influence runs clear them even then.
  if (res.negative) {
    ctx->skipXpxSweep = 0;
    ctx->skipXpxSweep2 = 1;
    ctx->xSweepByPd = 1;
    if (ctx->xpxBuffer && ctx->mmeXpx && ctx->xpxBufferSize > 0)
      std::memcpy(ctx->mmeXpx, ctx->xpxBuffer, sizeof(double) * ctx->xpxBufferSize);
    ctx->xpxKept = 1;
  } else if (ctx->posteriorSampling || ctx->influenceRun ||
             !(ctx->printV || ctx->printVC || ctx->printVCI || ctx->printVCorr || ctx->printVI)) {
    ctx->reloadPass = 0;
    ctx->xpxKept = 0;
  }
  if (ctx->influenceRun) {
    RestrictedFromHere(ctx);
    return 0;
  }

  // Rows: source 0 only when the intercept is shown.
  auto printed = [&](int32_t i) {
    // Without fixed effects source 0 is a random effect, so it is shown.
    if (i != 0 || f == 0) return true;
    const LevelizeEffect* e = fm && f > 0 ? &fm->effects[0] : nullptr;
    return ctx->printIntercept && e && e->crossedCount == 0 && e->contCount == 0;
  };
  char residualLabel[128];
  int64_t residualLength = xpmstr(residualLabel, sizeof residualLabel, 337, 277);
  if (residualLength < 0) residualLength = 0;
  if (residualLength > (int64_t)sizeof residualLabel) residualLength = sizeof residualLabel;
  int32_t sourceWidth = (int32_t)residualLength;
  // Only printed names are measured, which is enough because only those are copied into the cell
  // later.
  for (int32_t i = 0; i < s; ++i)
    if (printed(i) && (int32_t)std::strlen(names[i]) > sourceWidth) sourceWidth = (int32_t)std::strlen(names[i]);
  if (sourceWidth < 1) sourceWidth = 1;
  // A trial run over all printed rows and the residual. The first text that overflows doubles the
  // width, 16 to 32 to 64, and the trial starts again from the first row; the texts themselves are
  // rebuilt when the rows are written.
  for (;;) {
    bool fits = true;
    char* a = ctx->aovTextBuf;
    for (int32_t i = 0; i <= s && fits; ++i) {
      if (i < s && !printed(i)) continue;
      bool resid = i == s;
      fits = nrvEmsText(&in, names.data(), i, !resid, resid ? in.errorDf : in.sourceDf[i], a, ctx->aovTextWidth) >= 0 &&
             nrvErrorTermText(&in, &res, names.data(), i, a + ctx->aovTextWidth, ctx->aovTextWidth) >= 0;
    }
    if (fits) break;
    ctx->aovTextWidth *= 2;
    ctx->aovTextBuf = newTextArea(ctx, ctx->aovTextWidth);
  }

  NrvTableRec* rec = ctx->tableRec;
  if (rec) {
    char* source = static_cast<char*>(vmalcp_handler(ctx->stepPool, sourceWidth + 1, 0x3006));
    if (!source) qorOutOfMemory();
    // The columns are bound to these variables, so each row is made by setting them and then
    // calling nrvtput. They have to outlive nrvtcls.
    double df = 0, ss = 0, ms = 0, errDf = 0, fv = 0, pv = 0;
    char* emsArea = ctx->aovTextBuf;
    char* errArea = ctx->aovTextBuf + ctx->aovTextWidth;
    static const char* const kNames[] = {"Type1", "Type2", "Type3"};
    // A method code outside 1 to 3 is labelled as Type 3. The titles are messages 753 to 755.
    int32_t t = ctx->typeMethod >= 1 && ctx->typeMethod <= 3 ? ctx->typeMethod : 3;
    nrvtsu(rec, nullptr, 752 + t, kNames[t - 1], 0);
    nrvtas(rec, sourceWidth, source, 756, "Source");
    nrvtad(rec, &df, 262, "DF");
    nrvtad(rec, &ss, 757, "SS");
    nrvtad(rec, &ms, 758, "MS");
    nrvtas(rec, ctx->aovTextWidth, emsArea, 759, "EMS");
    nrvtas(rec, ctx->aovTextWidth, errArea, 762, "ErrorTerm");
    nrvtad(rec, &errDf, 764, "ErrorDF");
    nrvtad(rec, &fv, 364, "FValue");
    nrvtad(rec, &pv, 367, "ProbF");
    nrvtini(rec);
    static const char* const kPaths[] = {"Anvo.Norva.Type1", "Anvo.Norva.Type2", "Anvo.Norva.Type3"};
    nrvtout(rec, kPaths[t - 1]);
    const int32_t width = s + 1;
    for (int32_t i = 0; i < s; ++i) {
      if (!printed(i)) continue;
      // The cell has a fixed width and no terminator: blanks first, so that a shorter name leaves
      // nothing of the previous row behind.
      std::memset(source, ' ', sourceWidth);
      std::memcpy(source, names[i], std::strlen(names[i]));
      df = in.sourceDf[i];
      ss = ctx->emsCoef[(int64_t)i * width + s];
      ms = df > 0 ? ss / df : 0.0;
      nrvEmsText(&in, names.data(), i, 1, df, emsArea, ctx->aovTextWidth);
      nrvErrorTermText(&in, &res, names.data(), i, errArea, ctx->aovTextWidth);
      errDf = denDf[i];
      fv = F[i];
      pv = P[i];
      nrvtput(rec);
    }
    std::memset(source, ' ', sourceWidth);
    std::memcpy(source, residualLabel, (size_t)residualLength);
    df = in.errorDf;
    ss = in.errorSS;
    // This is the floored residual variance, so it can exceed SS over df when the error mean
    // square is below the tolerance.
    ms = res.sigma2e;
    nrvEmsText(&in, names.data(), s, 0, in.errorDf, emsArea, ctx->aovTextWidth);
    nrvErrorTermText(&in, &res, names.data(), s, errArea, ctx->aovTextWidth);
    // The residual has no test of its own, so these cells are missing.
    errDf = fv = pv = qorMissing();
    nrvtput(rec);
    nrvtcls(rec);
    vmfree_handler(ctx->stepPool, source, sourceWidth + 1, 0x3006);
  }

  // Satterthwaite df per component, for its confidence limits. The array of r + 1 values comes
  // from clPool and is handed to the context.
  if (ctx->clOption && ctx->clPool) {
    double* cl = static_cast<double*>(vmalcp_handler(ctx->clPool, 8 * (int64_t)(r + 1), 0x2004));
    if (!cl) qorOutOfMemory();
    for (int32_t k = 0; k < r; ++k) {
      const int32_t src = f + k;
      const double dfk = in.sourceDf[src];
      const double msk = dfk > 0 ? ctx->emsCoef[(int64_t)src * (s + 1) + s] / dfk : 0.0;
      double v = dfk > 0 ? msk * msk / dfk : 0.0;
      const double* wk = &w[(size_t)src * (r + 1)];
      for (int32_t j = 0; j < r; ++j) {
        double dfj = in.sourceDf[f + j];
        double msj = dfj > 0 ? ctx->emsCoef[(int64_t)(f + j) * (s + 1) + s] / dfj : 0.0;
        if (dfj != 0 && wk[j] != 0 && msj != 0) v += wk[j] * wk[j] * msj * msj / dfj;
      }
      if (in.errorDf != 0) v += (wk[r] * res.sigma2e) * (wk[r] * res.sigma2e) / in.errorDf;
      double ckk = ctx->emsCoef[(int64_t)src * (s + 1) + src];
      // A component is its mean square less its error term, over its own coefficient, so the
      // squared terms are divided by that coefficient squared. Mean squares 40 with 4 df and 10
      // with 10 df and coefficient 6 give the component 5, v = 400 + 10 and vv = 410/36, hence
      // 25/11.39, about 2.2 df.
      double vv = ckk != 0 ? v / (ckk * ckk) : 0.0;
      double tk = sigma2[k];
      // Zero marks a component without usable df, and also avoids the division by a zero vv.
      cl[k] = (vv == 0 || tk == 0) ? 0.0 : tk * tk / vv;
    }
    cl[r] = in.errorDf;
    ctx->covParmClDf = cl;
  }
  RestrictedFromHere(ctx);
  return 0;
}
