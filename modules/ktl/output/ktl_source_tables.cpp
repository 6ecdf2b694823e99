// The source tables and the model tables of a fit (declared in
// tables/ktl_output.h, which the stages that print them include): OverallANOVA,
// FitStatistics and the tests of each requested kind, for every dependent.
#include "tables/ktl_output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "state/ktl_stages.h"
#include "export/ktl_outstat.h"
#include "output/ktl_fit_graphics.h"
#include "fit/ktl_fit.h"
#include "hypotheses/ktl_hypotheses.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"

namespace {

const double kMissing = qorMissing();

void setLabel(KtlAnovaRow* row, const char* text) { ktlRowLabel(row, text); }
void clearRow(KtlAnovaRow* row) { ktlRowClear(row); }

// The blank value of cells that do not apply.
double blank() { return qorMissingUnderscore(); }

// Effect numbers start at firstEffect, the array at 0: when firstEffect is 1, effect 1 is element
// 0.
const LevelizeEffect& effectOf(KtlContext* ctx, int32_t e) {
  return ctx->pass.model->effects[e - ctx->pass.firstEffect];
}

bool effectSizes(KtlContext* ctx) { return ktlFlag(ctx->model, 25); }

}  // namespace

// Stores the pointer, not a copy, so the text must outlive the row's use. Null gives length 0.
void ktlRowLabel(KtlAnovaRow* row, const char* text) {
  row->label.reserved = 0;
  row->label.length = text ? (int32_t)std::strlen(text) : 0;
  row->label.pad = 0;
  row->label.text = text;
}

// Zeroes the whole row, then sets the size statistics and the total to missing, so that a value
// nobody computes does not pass for a real 0.
void ktlRowClear(KtlAnovaRow* row) {
  std::memset(row, 0, sizeof *row);
  double* fields[] = {&row->ncScaled, &row->ncMvue, &row->ncMinMse, &row->lclNc, &row->uclNc, &row->eta2,
                      &row->omega2, &row->lclTotal, &row->uclTotal, &row->pEta2, &row->pOmega2,
                      &row->lclPartial, &row->uclPartial, &row->totalSS};
  for (double* f : fields) *f = kMissing;
}

// Fits the decimals to the digits before the point, reserving two more positions: width 12 and
// value 123.4 leave 12 - 3 - 2 = 7 decimals, 1234567.8 leaves 3. Below 1 the cap is width - 4. The
// early return also keeps zero and non-finite values away from log10.
int32_t ktlpfmt(int32_t width, int32_t maxDecimals, double value) {
  const double v = std::fabs(value);
  // A missing or infinite value is printed as a word, not in digits.
  if (!std::isfinite(v) || v < 1) return std::min(maxDecimals, std::max(width - 4, 0));
  const int32_t digits = (int32_t)std::floor(std::log10(v)) + 1;
  return std::max(0, std::min(maxDecimals, width - digits - 2));
}

void ktladef(KtlContext* ctx, KtlAnovaRow* row) {
  if (!effectSizes(ctx)) return;
  double* fields[] = {&row->ncMvue, &row->ncMinMse, &row->lclNc, &row->uclNc, &row->eta2, &row->omega2,
                      &row->lclTotal, &row->uclTotal, &row->pEta2, &row->pOmega2, &row->lclPartial, &row->uclPartial};
  // Paired with fields by position, so both lists and the loop count must change together.
  static const char* const kNames[] = {"NC_MVUE", "NC_minMSE", "LCLNC",  "UCLNC",   "Eta2",       "Omega2",
                                       "LCLTotal", "UCLTotal", "pEta2", "pOmega2", "LCLPartial", "UCLPartial"};
  for (int i = 0; i < 12; i++) ktltad(ctx->tables, fields[i], kNames[i]);
}

// Binds the columns to the addresses of the row's members. Callers then refill that same row
// before each ktltput, so it has to stay in place until the table is closed.
void ktldaov(KtlContext* ctx, KtlAnovaRow* row, int32_t ssDecimals, const char* templatePath, int32_t other,
             int32_t sourceWidth) {
  KtlTableRec* rec = ctx->tables;
  const int32_t width = std::max(sourceWidth > 0 ? sourceWidth : ctx->effectNameWidth, 20);
  ktltac(rec, &row->label.length, width, "Source", 560);
  ktltad(rec, &row->df, "DF", 0, -1, 109);
  if (other) ktltad(rec, &row->other, "Other");
  ktltad(rec, &row->ss, "SS", 12, ssDecimals, 101);
  ktltad(rec, &row->ms, "MS", 12, ssDecimals, 102);
  ktltad(rec, &row->fValue, "FValue", 0, -1, 103);
  ktltad(rec, &row->probF, "ProbF", 0, -1, 110);
  ktladef(ctx, row);
  ktltini(rec);
  ktltout(rec, templatePath);
}

// Supplies what the effect sizes need besides the row's own test: total, N and alpha, also passed
// on as dynamic values. A negative dependent keeps the total already in the row.
void ktlief(KtlContext* ctx, int32_t dependent, KtlAnovaRow* row, const KtlAnovaRow* error) {
  KtlTableRec* rec = ctx->tables;
  const ZktPass* pass = &ctx->pass;
  const int32_t p = pass->p;
  if (dependent >= 0) {
    // At most one effect, no absorption and an intercept: the total is taken about zero, since
    // correcting for the mean would remove what the model itself describes.
    if (pass->effectCount <= 1 && pass->absorbCount == 0 && !pass->noInt) {
      row->totalSS = ctx->uncorrectedYY[ktlLower(dependent, dependent)];
      row->totalCorrected = 0;
    } else {
      row->totalSS = ctx->corrected[p + dependent];
      row->totalCorrected = pass->absorbCount == 0 && pass->firstEffect == 1 ? 0 : 1;
    }
  }
  row->n = ctx->nUsed;
  const OptionSlot* a = qorStatementSlot(ctx->model, 3);
  // Alpha from the MODEL statement wins over the general one; 0.05 becomes a confidence of 95
  // below.
  row->alpha = a && a->present ? a->value : ctx->alpha;
  ktltdynd(rec, "_SSE", error->ss);
  ktltdynd(rec, "_DFE", error->df);
  ktltdynd(rec, "_SST", row->totalSS);
  ktltdynd(rec, "_N", row->n);
  ktltdynd(rec, "confidence", (1 - row->alpha) * 100);
}

// Completes a row from its ss and df against the error row: ss 30 on 2 df with an error mean
// square of 5 gives ms 15 and F 3. It may also change ss, so callers must set ss and df afresh for
// each row.
void ktlfaov(KtlContext* ctx, KtlAnovaRow* row, const KtlAnovaRow* error) {
  if (row->df == 0) {
    row->ss = 0;
    row->ms = row->fValue = row->probF = kMissing;
  } else {
    // The missing test has to precede the floor, because std::max with NaN as its first argument
    // returns NaN.
    if (!(row->ss == row->ss)) row->ss = 0;
    row->ss = std::max(row->ss, 0.0);
    const bool mseMissing = !(error->ms == error->ms);
    // With an error mean square of exactly 0, a rounding residue such as 1e-17 would otherwise get
    // an infinite F and probability 0; zeroed, it ends with both missing.
    if (!mseMissing && error->ms == 0 && row->ss < 1.110223024625157e-16) row->ss = 0;
    row->ms = row->ss / row->df;
    if (!(error->df > 0)) {
      row->fValue = row->probF = kMissing;
    } else if (mseMissing || error->ms != 0) {
      row->fValue = mseMissing ? kMissing : row->ms / error->ms;
      // The -1 stands for no probability and sends a missing F to the same missing result as a
      // negative return from zprbf.
      const double pr = row->fValue == row->fValue ? zprbf(row->fValue, row->df, error->df) : -1;
      row->probF = pr < 0 ? kMissing : pr;
    } else if (row->ms == 0) {
      row->fValue = row->probF = kMissing;
    } else {
      // A perfect fit with a real effect: the division by zero is replaced by its limit.
      row->fValue = qorPlusInfinity();
      row->probF = 0;
    }
  }
  // Comes last because the row's ss, df and F are settled only now.
  ktlfef(ctx, row, error);
}

void ktlsshd(KtlContext* ctx, int32_t kind) {
  if (kind >= 0 && kind <= 6) ktltdyn(ctx->tables, "sstype", ctx->sourceKinds[kind]);
}

// Runs once per pattern and loops over its dependents. Bit 0x40 selects the model tables; the
// other bits of 0x78 reach ktlResultTables. Printing and recording are independent, so each row is
// computed if either is wanted.
void ktltabl(KtlContext* ctx, uint8_t bits) {
  ZktPass* pass = &ctx->pass;
  KtlTableRec* rec = ctx->tables;
  const int32_t p = pass->p;
  const ParsedStatement* m = ctx->model;
  const bool print = !(ctx->procFlags & KTL_PROC_NOPRINT) && !ktlFlag(m, 20);
  if (!(bits & 0x78) || !ctx->rows) return;
  const bool modelTables = (bits & 0x40) != 0;
  // With OUTSTAT= every source is completed and recorded, printed or not.
  const bool outstat = ktlOutstatRequested(ctx);
  // Cleared before the loop over dependents, so that the records of all of them accumulate.
  if (outstat && modelTables) ktlSourceRecordsClear(ctx);
  void* anovaGroup = print ? ktltgrp(rec, "ANOVA", 313, -1) : nullptr;
  if (ctx->procFlags & KTL_PROC_ANOVA) ctx->ssTypeBits = ktlSsBit(6);
  // The absorbed groups hold the intercept, with or without NOINT: the total
  // stays the corrected one with its N - 1 degrees of freedom.
  if (pass->absorbCount > 0) ctx->type1Df[0] = 1;
  const KtlPattern& pattern = pass->patterns[pass->currentPattern - 1];
  // Length of one packed lower triangle, the stride from one source's sums of squares and
  // crossproducts to the next: n = 3 gives 6.
  const int64_t tri = (int64_t)ctx->n * (ctx->n + 1) / 2;
  const int32_t interceptDf = pass->firstEffect == 0 || pass->absorbCount > 0 ? ctx->type1Df[0] : 0;
  // The total is left uncorrected on request, or when the model has nothing beyond an intercept
  // and no absorption.
  const bool uncorrected = ktlFlag(m, 21) || (pass->effectCount - (pass->firstEffect == 0 ? 1 : 0) == 0 &&
                                               pass->absorbCount == 0);
  const bool haveEffects = pass->lastEffect > 0 || pass->absorbCount > 0;
  for (int32_t d = 0; d < ctx->n; d++) {
    const char* depName = pass->dependentNames[pattern.dependents[d]];
    void* depGroup = print ? ktltgrp(rec, depName, 129, -1) : nullptr;
    KtlAnovaRow error, row, modelSizes;
    clearRow(&error);
    error.df = ctx->errorDf;
    const double sse = std::max(ctx->errorSSCP[ktlLower(d, d)], 0.0);
    error.ss = sse;
    error.ms = ctx->errorDf > 0 ? sse / ctx->errorDf : kMissing;
    // A saturated fit has no error estimate; the missing mean square makes ktlfaov leave F and its
    // probability missing.
    if (!(ctx->errorDf > 0)) {
      error.ss = 0;
      error.ms = kMissing;
    }
    const double N = ctx->nUsed;
    // T0 is the total that R-square is measured against; T is the one printed, which the
    // uncorrected case replaces.
    const double T0 = pass->noInt && pass->absorbCount == 0 ? ctx->uncorrectedYY[ktlLower(d, d)]
                                                            : ctx->corrected[p + d];
    const double T = uncorrected ? ctx->uncorrectedYY[ktlLower(d, d)] : T0;
    const double W = ctx->totalWeight;
    const double depMean = W > 0 ? ctx->depSum[d] / W : kMissing;
    if (print && modelTables) {
      // Overall analysis of variance.
      const double modelSS = std::max(T - error.ss, 0.0);
      // One decimal count for all three rows, taken from the largest value, keeps the column
      // aligned: a total of 100 gives 7.
      const int32_t dec = ktlpfmt(12, 8, std::max({modelSS, error.ss, T}));
      ktltsu(rec, "OverallANOVA", 314);
      clearRow(&row);
      ktlief(ctx, d, &row, &error);
      const bool noIntClass = pass->noInt && pass->absorbCount == 0 && pass->classCount > 0;
      if (row.totalSS == row.totalSS && noIntClass && W > 0) {
        // CLASS effects without an intercept can still span the mean, so the effect sizes use the
        // total about the mean, less sum squared over total weight.
        row.totalSS -= ctx->depSum[d] * ctx->depSum[d] / W;
        row.totalCorrected = 1;
      }
      const char* totalText = vepgstr(vepmsg(172, uncorrected || interceptDf == 0 ? 137 : 138));
      const char* modelText = vepgstr(vepmsg(172, 136));
      int32_t width = std::max<int32_t>({20, (int32_t)std::strlen(modelText), (int32_t)std::strlen(ctx->sourceKinds[0]),
                                         (int32_t)std::strlen(totalText)});
      ParsedStatement* mm = const_cast<ParsedStatement*>(m);
      // The flag is cleared just while the columns are bound and must be put back, since
      // effectSizes reads it again for the later tables.
      const uint8_t saved = mm ? mm->flags[3] : 0;
      if (mm) mm->flags[3] &= (uint8_t)~0x80;  // no effect-size columns here
      ktldaov(ctx, &row, dec, "anvo.KTL.OverallANOVA", 0, width);
      if (mm) mm->flags[3] = saved;
      // Local copies, because the row keeps pointers to its labels until the rows are written.
      std::string modelLabel = modelText, errorLabel = ctx->sourceKinds[0], totalLabel = totalText;
      setLabel(&row, modelLabel.c_str());
      // Degrees of freedom by subtraction: N 20, error 15 and intercept 1 leave 4 for the model.
      row.df = std::max(N - ctx->errorDf - (uncorrected ? 0 : interceptDf), 0.0);
      row.ss = modelSS;
      ktlfaov(ctx, &row, &error);
      // The overall test and effect sizes against the mean: the model row
      // again without the intercept's degree of freedom and sum of squares.
      modelSizes = row;
      // A separate row is used so that the printed model row keeps its own test, while overallF
      // and overallP hold the one against the mean.
      if ((uncorrected && haveEffects) || noIntClass) {
        modelSizes.df -= 1;
        modelSizes.ss -= W > 0 ? ctx->depSum[d] * ctx->depSum[d] / W : 0;
        ktlfaov(ctx, &modelSizes, &error);
      }
      ctx->overallF = modelSizes.fValue;
      ctx->overallP = modelSizes.probF;
      ktltput(rec);
      setLabel(&row, errorLabel.c_str());
      row.df = ctx->errorDf;
      row.ss = error.ss;
      row.ms = error.ms;
      // These cells do not apply to the error and total rows, so they get the blank value instead
      // of the ordinary missing one.
      row.fValue = row.probF = blank();
      ktltput(rec);
      setLabel(&row, totalLabel.c_str());
      row.df = uncorrected ? N : N - interceptDf;
      row.ss = T;
      row.ms = row.fValue = row.probF = blank();
      ktltput(rec);
      ktltcls(rec);

      // Fit statistics.
      const double mse = error.ms;
      double rsq;
      if (pass->noInt && pass->absorbCount == 0 && pass->classCount > 0) {
        const double Tc = T0 - ctx->depSum[d] * ctx->depSum[d] / W;
        rsq = Tc > 0 ? 1 - error.ss / Tc : 0;
      } else {
        // A total of 100 with error 20 gives 0.8; a total of 0 gives 0 instead of a division by
        // zero.
        rsq = T0 > 0 ? (T0 - error.ss) / T0 : 0;
      }
      if (rsq < 0) rsq = 0;
      double rootMse = mse == mse ? std::sqrt(mse) : kMissing;
      double cv = kMissing;
      if (rootMse == rootMse) {
        // Root MSE 2 and mean 50 give 4. A zero mean gives infinity, or missing when the root MSE
        // is zero too.
        if (depMean != 0) cv = 100 * rootMse / depMean;
        else if (rootMse > 0) cv = qorPlusInfinity();
      }
      double mean = depMean;
      ktltsu(rec, "FitStatistics", 315);
      ktltdyn(rec, "yname", depName);
      ktltad(rec, &rsq, "RSquare", 0, -1, 113);
      ktltad(rec, &cv, "CV", 10, cv == cv ? ktlpfmt(std::fabs(cv) < 1 ? 8 : 9, 8, cv) : 2, 116);
      ktltad(rec, &rootMse, "RootMSE", 10, ktlpfmt(std::fabs(rootMse) < 1 ? 8 : 9, 8, rootMse == rootMse ? rootMse : 0),
             561);
      ktltad(rec, &mean, "DepMean", 10, ktlpfmt(std::fabs(mean) < 1 ? 8 : 9, 8, mean), 112);
      ktltini(rec);
      ktltout(rec, "anvo.KTL.FitStatistics");
      ktltput(rec);
      ktltcls(rec);
      if (effectSizes(ctx)) ktlOverallEffectSize(ctx, &modelSizes);
    }
    if (modelTables && (print || outstat)) {
      // The tests of each kind.
      for (int32_t k : {1, 2, 3, 4, 6}) {
        if (!(ctx->ssTypeBits & ktlSsBit(k))) continue;
        // k % 5 == 1 picks kinds 1 and 6, the ones that list absorbed variables. With absorption
        // and no other effects, the remaining kinds have no rows to show.
        if (!(haveEffects || pass->absorbCount == 0 || k % 5 == 1)) continue;
        const double* kindSS = ktlKindSS(ctx, k);
        const int32_t* kindDf = ktlKindDf(ctx, k);
        if (!kindSS || !kindDf) continue;
        // Type IV: the Other column marks the hypotheses that are not unique.
        bool other = false;
        // The test on k sits in the loop condition, so for other kinds the loop ends at once.
        for (int32_t e = pass->firstEffect; k == 4 && e <= pass->lastEffect; e++)
          other = other || (ctx->type4Unique && ctx->type4Unique[e] == 0);
        // Scans the same rows the loops below produce, with the intercept only when uncorrected,
        // so that one decimal count fits the table.
        double widest = 0;
        for (int32_t L = 0; k % 5 == 1 && L < pass->absorbCount; L++)
          widest = std::max(widest, ctx->absorbSS[L * tri + ktlLower(d, d)]);
        for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++)
          if (e != 0 || uncorrected) widest = std::max(widest, kindSS[tri * e + ktlLower(d, d)]);
        const int32_t dec = ktlpfmt(12, 8, widest);
        int32_t hypothesisType = k;
        clearRow(&row);
        if (print) {
          ktltsus(rec, "ModelANOVA", 316, ctx->sourceKinds[k == 6 ? 6 : k]);
          ktltai(rec, &hypothesisType, "HypothesisType", 149);
          ktlsshd(ctx, k);
          ktlief(ctx, d, &row, &error);
          ktldaov(ctx, &row, dec, "anvo.KTL.Tests", other ? 1 : 0, 0);
        }
        std::string label;
        if (k % 5 == 1)
          for (int32_t L = 0; L < pass->absorbCount; L++) {
            label.assign(pass->absorbDesc[L].name, (size_t)pass->absorbDesc[L].nameLength);
            setLabel(&row, label.c_str());
            row.ss = ctx->absorbSS[L * tri + ktlLower(d, d)];
            row.df = ctx->absorbVarDf[L];
            ktlfaov(ctx, &row, &error);
            if (print) ktltput(rec);
            // The negated kind marks an absorbed source, whose number L could otherwise be
            // confused with an effect number.
            if (outstat)
              ktlSourceRecord(ctx, d, L, -k, pass->absorbDesc[L].name, pass->absorbDesc[L].nameLength, row.df,
                              ctx->absorbSS + L * tri, row.fValue, row.probF);
          }
        for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++) {
          // The intercept gets a row only when the total is uncorrected.
          if (e == 0 && !uncorrected) continue;
          label = effectOf(ctx, e).name ? effectOf(ctx, e).name : "Intercept";
          setLabel(&row, label.c_str());
          row.ss = kindSS[tri * e + ktlLower(d, d)];
          row.df = kindDf[e];
          const double total = row.totalSS;
          // The total is withheld for the intercept's row alone and restored after ktlfaov;
          // otherwise the following effects would lose it.
          if (e == 0 && haveEffects) row.totalSS = kMissing;
          row.other = k == 4 && ctx->type4Unique && ctx->type4Unique[e] == 0 ? 1 : 0;
          ktlfaov(ctx, &row, &error);
          row.totalSS = total;
          if (print) ktltput(rec);
          if (outstat)
            ktlSourceRecord(ctx, d, e, k, effectOf(ctx, e).name ? effectOf(ctx, e).name : "Intercept", -1, row.df,
                            kindSS + tri * e, row.fValue, row.probF);
        }
        if (print) {
          ktltcls(rec);
          if (other) ktltnote(rec, 104);
        }
      }
    }
    // Called even when nothing is printed; the print argument carries that choice on.
    ktlResultTables(ctx, d, bits, &error, print);
    // The displays after the tables.
    if (print && modelTables && !(ctx->procFlags & KTL_PROC_ANOVA)) {
      const bool solution = ktlFlag(m, 14);
      // With CLASS variables the solution appears on request only. Without them it appears by
      // default, unless the model has absorption and no continuous variables.
      if ((solution && pass->classCount > 0) ||
          (pass->classCount == 0 && (pass->contCount > 0 || pass->absorbCount == 0)))
        ktlsol(d, error.ss);
      if (ktlFlag(m, 15) || ktlFlag(m, 16) || ktlFlag(m, 17)) ktlplst(d, error.ss);
    }
    if (print && modelTables) ktlFitGraphics(ctx, d, error.ss);
    // The dependent's group closes before the enclosing ANOVA group; both handles are null when
    // nothing is printed.
    ktltgcls(rec, depGroup);
  }
  ktlResultsShown(ctx, bits);
  ktltgcls(rec, anovaGroup);
  // Runs after the loop, when the sources of every dependent have been recorded; 0 stands for the
  // model tables, 1 for a call without them.
  if (outstat) ktlsout(bits & 0x40 ? 0 : 1);
}
