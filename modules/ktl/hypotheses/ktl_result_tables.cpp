// The tables of the CONTRAST, ESTIMATE and TEST statements for one
// dependent: Contrasts, AltErrTests (hypotheses against the mean square of
// another effect), AltErrContrasts and Estimates.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fit/ktl_fit.h"
#include "export/ktl_outstat.h"
#include "hypotheses/ktl_hypotheses.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"
#include "tables/ktl_output.h"
#include "tables/ktl_tables.h"

namespace {

// Prints the results of the CONTRAST, ESTIMATE and TEST statements that have not been shown yet,
// one dependent at a time. ktlResultTables picks the tables by request bits, and ktlResultsShown
// later moves the shown counters, so these must not move until every dependent has been printed.
// Contrasts and tests with their own error term are gathered into one table per error term, with a
// copy of the model's error row whose DF and mean square are replaced. Table columns are bound to
// local variables: each row is written by setting them and calling ktltput, between the opening
// calls and ktltcls.
const LevelizeEffect& effectOf(KtlContext* ctx, int32_t e) {
  return ctx->pass.model->effects[e - ctx->pass.firstEffect];
}

const char* kindText(KtlContext* ctx, int32_t k) { return k >= 1 && k <= 6 ? ctx->sourceKinds[k] : "Unknown"; }

// Without a type4Unique array no effect counts as not unique.
bool nonUnique4(KtlContext* ctx, int32_t e) { return ctx->type4Unique && ctx->type4Unique[e] == 0; }

// SS of effect e of kind k for dependent d (0 when the kind was not computed).
double kindSS(KtlContext* ctx, int32_t k, int32_t e, int32_t d) {
  const double* ss = ktlKindSS(ctx, k);
  // Each effect holds a packed triangle of n(n+1)/2 values, so with n = 3 the record of effect 2
  // starts at 12. The diagonal element of d is its sum of squares.
  return ss ? ss[(int64_t)ctx->n * (ctx->n + 1) / 2 * e + ktlLower(d, d)] : 0;
}
double kindDf(KtlContext* ctx, int32_t k, int32_t e) {
  const int32_t* df = ktlKindDf(ctx, k);
  return df ? df[e] : 0;
}

// The error row of another error term: DF and MS of effect e of kind k.
void alternativeError(KtlContext* ctx, int32_t k, int32_t e, int32_t d, KtlAnovaRow* error) {
  error->df = kindDf(ctx, k, e);
  const double ss = kindSS(ctx, k, e, d);
  // A sum of squares of 30 on 3 degrees of freedom gives 10. Rounding below zero is raised to 0,
  // and zero degrees of freedom, which also stand for a kind that was not computed, give a missing
  // mean square.
  error->ms = error->df != 0 ? std::max(ss / error->df, 0.0) : qorMissing();
}

bool hasAltError(const KtlContrastResult* c) { return c->errorEffect >= 0; }

// The table dynamic that names the error term: the kind and the effect.
void errorHeading(KtlContext* ctx, int32_t effect, int32_t kind) {
  ktltdyn(ctx->tables, "ehead", vepgstr(vepmsgs(172, 173, kindText(ctx, kind), effectOf(ctx, effect).name)));
}

void contrastsTable(KtlContext* ctx, int32_t d, KtlAnovaRow* error, bool print) {
  KtlTableRec* rec = ctx->tables;
  double largest = 0;
  int32_t width = 0, plain = 0;
  // One scan covers both sorts of contrast, so the tables of this call share the decimals taken
  // from the largest sum of squares.
  for (int32_t i = ctx->contrastsShown; i < ctx->contrastListCount; i++) {
    const KtlContrastResult* c = ctx->contrastList[i];
    largest = std::max(largest, c->ss[ktlLower(d, d)]);
    width = std::max<int32_t>(width, (int32_t)std::strlen(c->label));
    plain += hasAltError(c) ? 0 : 1;
  }
  const int32_t decimals = ktlpfmt(12, 8, largest);
  KtlAnovaRow row;
  // OUTSTAT= gets the contrasts tested against the model's error only.
  const bool outstat = ktlOutstatRequested(ctx);
  // The rows are computed for OUTSTAT= even when nothing is printed, which is why each table call
  // below depends on print.
  if (plain > 0 && (print || outstat)) {
    ktlRowClear(&row);
    if (print) {
      ktltsu(rec, "Contrasts", 317);
      ktlief(ctx, d, &row, error);
      ktldaov(ctx, &row, decimals, "anvo.KTL.Contrasts", 0, width);
    }
    for (int32_t i = ctx->contrastsShown; i < ctx->contrastListCount; i++) {
      const KtlContrastResult* c = ctx->contrastList[i];
      if (hasAltError(c)) continue;
      ktlRowLabel(&row, c->label);
      row.ss = c->ss[ktlLower(d, d)];
      row.df = std::trunc(c->df);
      ktlfaov(ctx, &row, error);
      if (print) ktltput(rec);
      // The record gets the contrast's whole SSCP, not just the element of this dependent. It
      // follows ktlfaov because it takes the F value and probability from the row.
      if (outstat) ktlSourceRecord(ctx, d, i, 5, c->label, -1, row.df, c->ss, row.fValue, row.probF);
    }
    if (print) ktltcls(rec);
  }
  // Leaves when no contrast has another error term, or when there is no printing, as these tables
  // are not written to OUTSTAT=.
  if (plain == ctx->contrastListCount - ctx->contrastsShown || !print) return;
  // Contrasts against another error term, one table per error term.
  std::vector<uint8_t> done((size_t)ctx->contrastListCount, 0);
  for (int32_t i = ctx->contrastsShown; i < ctx->contrastListCount; i++) {
    const KtlContrastResult* c = ctx->contrastList[i];
    if (!hasAltError(c) || done[(size_t)i]) continue;
    // Starts from the model's error row so that fields other than DF and mean square carry over.
    KtlAnovaRow alt = *error;
    alternativeError(ctx, c->errorKind, c->errorEffect, d, &alt);
    int32_t groupWidth = 0;
    // The scan can start at i, because an earlier contrast with the same error term would already
    // have taken this one into its table.
    for (int32_t j = i; j < ctx->contrastListCount; j++) {
      const KtlContrastResult* o = ctx->contrastList[j];
      if (hasAltError(o) && !done[(size_t)j] && o->errorKind == c->errorKind && o->errorEffect == c->errorEffect)
        groupWidth = std::max<int32_t>(groupWidth, (int32_t)std::strlen(o->label));
    }
    const char* errorName = effectOf(ctx, c->errorEffect).name;
    const std::string title = std::string(kindText(ctx, c->errorKind)) + " " + errorName;
    ktltsus(rec, "AltErrContrasts", 319, title.c_str());
    int32_t errorType = c->errorKind;
    std::string errorCell = errorName;
    ktltai(rec, &errorType, "ErrorType");
    // The cell is bound by address, so errorCell must stay unchanged until the table is closed.
    ktltas(rec, (int32_t)errorCell.size(), &errorCell[0], "Error");
    errorHeading(ctx, c->errorEffect, c->errorKind);
    ktlRowClear(&row);
    ktlief(ctx, d, &row, &alt);
    ParsedStatement* m = ctx->model;
    // The flag byte belongs to the shared model statement. The bit is off while this table is set
    // up and filled, and the byte must be put back afterwards or later tables would see it
    // changed. Any new exit between here and the restore has to put it back too.
    const uint8_t saved = m->flags[3];
    m->flags[3] &= (uint8_t)~0x80;
    ktldaov(ctx, &row, decimals, "anvo.KTL.Contrasts", 0, groupWidth);
    for (int32_t j = i; j < ctx->contrastListCount; j++) {
      const KtlContrastResult* o = ctx->contrastList[j];
      if (!hasAltError(o) || done[(size_t)j] || o->errorKind != c->errorKind || o->errorEffect != c->errorEffect)
        continue;
      ktlRowLabel(&row, o->label);
      row.ss = o->ss[ktlLower(d, d)];
      row.df = std::trunc(o->df);
      ktlfaov(ctx, &row, &alt);
      ktltput(rec);
      // Marks the contrast so that the outer loop does not open a second table for the same error
      // term.
      done[(size_t)j] = 1;
    }
    ktltcls(rec);
    m->flags[3] = saved;
  }
}

void testsTables(KtlContext* ctx, int32_t d, KtlAnovaRow* error) {
  KtlTableRec* rec = ctx->tables;
  std::vector<uint8_t> done((size_t)ctx->testListCount, 0);
  for (int32_t i = ctx->testsShown; i < ctx->testListCount; i++) {
    if (done[(size_t)i]) continue;
    const KtlTestRequest* t = ctx->testList[i];
    KtlAnovaRow alt = *error;
    alternativeError(ctx, t->errorKind, t->errorEffect, d, &alt);
    const int32_t h = t->hypothesisKind, e = t->errorKind;
    // Tests share a table when hypothesis kind, error kind and error effect all agree. The lambda
    // reads done by reference, so a test drops out of its group as soon as it is marked.
    auto grouped = [&](int32_t j) {
      const KtlTestRequest* o = ctx->testList[j];
      return !done[(size_t)j] && o->errorKind == e && o->errorEffect == t->errorEffect && o->hypothesisKind == h;
    };
    // Measured for each group, so unlike the contrasts every test table has its own decimals.
    double largest = 0;
    bool other = false;
    for (int32_t j = i; j < ctx->testListCount; j++) {
      if (!grouped(j)) continue;
      const KtlTestRequest* o = ctx->testList[j];
      for (int32_t k = 0; k < o->effectCount; k++) {
        largest = std::max(largest, kindSS(ctx, h, o->effects[k], d));
        // A single Type IV effect that is not unique turns the mark on for the whole table;
        // row.other below then tells which rows carry it.
        if (h == 4 && nonUnique4(ctx, o->effects[k])) other = true;
      }
    }
    const std::string title = std::string(kindText(ctx, h)) + " " + kindText(ctx, e);
    ktltsus(rec, "AltErrTests", 318, title.c_str());
    int32_t hypothesisType = h, errorType = e;
    const char* errorName = effectOf(ctx, t->errorEffect).name;
    std::string errorCell = errorName;
    ktltai(rec, &hypothesisType, "HypothesisType", 149);
    ktltai(rec, &errorType, "ErrorType");
    ktltas(rec, (int32_t)errorCell.size(), &errorCell[0], "Error");
    errorHeading(ctx, t->errorEffect, e);
    ktlsshd(ctx, h);
    KtlAnovaRow row;
    ktlRowClear(&row);
    ktlief(ctx, d, &row, &alt);
    ParsedStatement* m = ctx->model;
    const uint8_t saved = m->flags[3];
    m->flags[3] &= (uint8_t)~0x80;
    ktldaov(ctx, &row, ktlpfmt(12, 8, largest), "anvo.KTL.Tests", other ? 1 : 0, 0);
    for (int32_t j = i; j < ctx->testListCount; j++) {
      if (!grouped(j)) continue;
      const KtlTestRequest* o = ctx->testList[j];
      for (int32_t k = 0; k < o->effectCount; k++) {
        const int32_t x = o->effects[k];
        ktlRowLabel(&row, effectOf(ctx, x).name);
        row.ss = kindSS(ctx, h, x, d);
        row.df = kindDf(ctx, h, x);
        row.other = h == 4 && nonUnique4(ctx, x) ? 1 : 0;
        ktlfaov(ctx, &row, &alt);
        ktltput(rec);
      }
      // Marked after all effects of the test are written, since one test can give several rows.
      done[(size_t)j] = 1;
    }
    ktltcls(rec);
    m->flags[3] = saved;
  }
}

void estimatesTable(KtlContext* ctx, int32_t d, const KtlAnovaRow* error) {
  KtlTableRec* rec = ctx->tables;
  const double mse = error->ms;
  // A missing value is a NaN, which is not equal to itself.
  const bool mseMissing = !(mse == mse);
  double vmax = 0, emax = 0;
  int32_t width = 20;
  for (int32_t i = ctx->estimatesShown; i < ctx->estimateListCount; i++) {
    const KtlEstimateResult* r = ctx->estimateList[i];
    vmax = std::max(vmax, r->variance);
    emax = std::max(emax, std::fabs(r->estimate[d]));
    width = std::max<int32_t>(width, (int32_t)std::strlen(r->label));
  }
  // The largest variance gives the largest standard error, because the mean square is the same for
  // every estimate.
  const double largestSe = mseMissing ? 0 : std::sqrt(std::max(vmax * mse, 0.0));
  const bool clparm = ktlFlag(ctx->model, 23);
  const OptionSlot* a = qorStatementSlot(ctx->model, 3);
  // An alpha on the model statement takes precedence over the one in the context.
  const double alpha = a && a->present ? a->value : ctx->alpha;
  double tStar = qorMissing();
  if (clparm && !mseMissing) {
    // Alpha 0 asks for full confidence, so the quantile is set to infinity without a call. For
    // alpha 0.05 the 0.975 quantile is requested. If that fails, tStar stays missing and so do the
    // limits computed from it.
    if (alpha == 0) {
      tStar = qorPlusInfinity();
    } else if (zqt(&tStar, 1 - alpha / 2, error->df) != 0) {
      tStar = qorMissing();
    }
  }
  const int32_t d1 = ktlpfmt(11, 8, emax), d2 = ktlpfmt(11, 8, largestSe);
  // The limits take the decimals of the estimate. When that is 0 and the standard error has some,
  // they take those: 0 and 3 give 3.
  const int32_t dl = d1 == 0 && d2 != 0 ? d2 : d1;
  // The Parameter column is bound to this length and pointer pair, so each row points at the label
  // instead of copying it into a buffer.
  struct {
    int64_t length;
    const char* text;
  } parameter{0, ""};
  double estimate = 0, stdErr = 0, tValue = 0, probT = 0, lower = 0, upper = 0;
  ktltsu(rec, "Estimates", 320);
  if (clparm) ktltdynd(rec, "confidence", (1 - alpha) * 100);
  ktltac(rec, &parameter, width, "Parameter");
  ktltad(rec, &estimate, "Estimate", 12, d1);
  ktltad(rec, &stdErr, "StdErr", 12, d2);
  ktltad(rec, &tValue, "tValue");
  ktltad(rec, &probT, "Probt");
  if (clparm) {
    ktltad(rec, &lower, "LowerCL", 12, dl);
    ktltad(rec, &upper, "UpperCL", 12, dl);
  }
  ktltini(rec);
  ktltout(rec, "anvo.KTL.Estimates");
  const bool tInfinite = clparm && !mseMissing && alpha == 0;
  for (int32_t i = ctx->estimatesShown; i < ctx->estimateListCount; i++) {
    const KtlEstimateResult* r = ctx->estimateList[i];
    parameter.text = r->label;
    parameter.length = (int64_t)std::strlen(r->label);
    estimate = r->estimate[d];
    if (mseMissing) {
      stdErr = tValue = probT = lower = upper = qorMissing();
    } else {
      // With a mean square of 4 and a variance of 0.25 the standard error is 1, so an estimate of
      // 3 has a t value of 3.
      stdErr = std::sqrt(std::max(mse * r->variance, 0.0));
      if (stdErr > 0) {
        tValue = estimate / stdErr;
        // The square of a t value follows an F distribution with 1 and the error degrees of
        // freedom, so this is the two-sided probability. A negative return is shown as missing.
        probT = zprbf(tValue * tValue, 1, error->df);
        if (probT < 0) probT = qorMissing();
        if (tInfinite) {
          lower = qorMinusInfinity();
          upper = qorPlusInfinity();
        } else {
          lower = estimate - tStar * stdErr;
          upper = estimate + tStar * stdErr;
        }
      } else {
        // With a standard error of 0 the ratio is not computed: 0 over 0 is missing, and any other
        // estimate gets an infinite t of its own sign with probability 0. The limits close on the
        // estimate, even for alpha 0.
        if (estimate == 0) {
          tValue = probT = qorMissing();
        } else {
          tValue = estimate < 0 ? qorMinusInfinity() : qorPlusInfinity();
          probT = 0;
        }
        lower = upper = estimate;
      }
    }
    ktltput(rec);
  }
  ktltcls(rec);
}

}  // namespace

const double* ktlKindSS(KtlContext* ctx, int32_t k) {
  switch (k) {
    case 1: case 6: return ctx->type1SS;
    case 2: return ctx->haveType2 ? ctx->type2SS : nullptr;
    case 3: return ctx->type3SS;
    case 4: return ctx->type4SS;
    default: return nullptr;
  }
}

const int32_t* ktlKindDf(KtlContext* ctx, int32_t k) {
  switch (k) {
    case 1: case 6: return ctx->type1Df;
    case 2: return ctx->haveType2 ? ctx->type2Df : nullptr;
    // The degrees of freedom depend on the SS pointer, so both lookups agree on whether a kind
    // exists.
    case 3: return ctx->type3SS ? ctx->type3Df : nullptr;
    case 4: return ctx->type4SS ? ctx->type4Df : nullptr;
    default: return nullptr;
  }
}

void ktlResultTables(KtlContext* ctx, int32_t d, uint8_t bits, KtlAnovaRow* error, bool print) {
  // Contrasts are called without printing as well, because they may still owe records to OUTSTAT=.
  if ((bits & 0x20) && ctx->contrastsShown < ctx->contrastListCount) contrastsTable(ctx, d, error, print);
  if ((bits & 0x08) && print && ctx->testsShown < ctx->testListCount) testsTables(ctx, d, error);
  if ((bits & 0x10) && print && ctx->estimatesShown < ctx->estimateListCount) estimatesTable(ctx, d, error);
}

// Call this after the last dependent. Moving the counters earlier would leave the remaining
// dependents without these tables, as ktlResultTables starts from them each time.
void ktlResultsShown(KtlContext* ctx, uint8_t bits) {
  if (bits & 0x20) ctx->contrastsShown = ctx->contrastListCount;
  if (bits & 0x10) ctx->estimatesShown = ctx->estimateListCount;
  if (bits & 0x08) ctx->testsShown = ctx->testListCount;
}
