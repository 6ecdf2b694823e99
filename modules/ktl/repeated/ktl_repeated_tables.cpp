// The tables of the REPEATED statement after the tests of its within-subject
// effects: the univariate within-subject tests with their epsilons, the
// between-subject tests of the averaged response, the SUMMARY tables of the
// transformed variables and the means of the repeated levels.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "hypotheses/ktl_hypotheses.h"
#include "means/means_output.h"
#include "multivariate/ktl_manova_summary.h"
#include "multivariate/ktl_multivariate.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/status.h"
#include "repeated/ktl_repeated.h"
#include "repeated/ktl_repeated_run.h"
#include "state/ktl_context.h"
#include "tables/ktl_output.h"
#include "tables/ktl_tables.h"

namespace {

// The MODEL statement's EFFECTSIZE option is off in these tables.
struct NoEffectSizes {
  ParsedStatement* m;
  uint8_t saved;
  // Saves the whole flag byte and clears its top bit; the destructor puts the byte back on every
  // way out of the scope. Other changes made to this byte in between are lost.
  explicit NoEffectSizes(KtlContext* ctx) : m(ctx->model), saved(ctx->model->flags[3]) { m->flags[3] &= (uint8_t)~0x80; }
  ~NoEffectSizes() { m->flags[3] = saved; }
};

// Effect numbers count across the passes, while the model's array starts at the pass's first
// effect, hence the subtraction. An effect without a name is shown as the intercept.
const char* effectName(KtlContext* ctx, int32_t e) {
  const char* n = ctx->pass.model->effects[e - ctx->pass.firstEffect].name;
  return n ? n : "Intercept";
}

// The source columns of a test table, with the adjusted p-values when asked.
void sourceColumns(KtlContext* ctx, KtlAnovaRow* row, int32_t decimals, int32_t width, double* gg, double* hf,
                   const char* templatePath) {
  // The columns are bound to the addresses of the row's fields and of gg and hf, so the caller
  // must keep these alive and fill them before each ktltput. A null gg or hf leaves its column
  // out.
  KtlTableRec* rec = ctx->tables;
  ktltac(rec, &row->label.length, std::max(width, 20), "Source", 560);
  ktltad(rec, &row->df, "DF", 0, -1, 109);
  ktltad(rec, &row->ss, "SS", 12, decimals, 101);
  ktltad(rec, &row->ms, "MS", 12, decimals, 102);
  ktltad(rec, &row->fValue, "FValue", 0, -1, 103);
  ktltad(rec, &row->probF, "ProbF", 0, -1, 110);
  if (gg) ktltad(rec, gg, "ProbFGG");
  if (hf) ktltad(rec, hf, "ProbFHF");
  ktladef(ctx, row);
  ktltini(rec);
  ktltout(rec, templatePath);
}

// The F value stays as it is; only both degrees of freedom shrink by eps. With 3 and 27 degrees of
// freedom and eps 0.5 the probability is taken at 1.5 and 13.5. A missing F, an eps that is not
// positive or a negative result of zprbf gives a missing value.
double adjusted(const KtlAnovaRow& row, const KtlAnovaRow& error, double eps) {
  if (qorIsMissing(row.fValue) || !(eps > 0)) return qorMissing();
  const double p = zprbf(row.fValue, row.df * eps, error.df * eps);
  return p < 0 ? qorMissing() : p;
}

void setLabel(KtlAnovaRow* row, const std::string& text, std::string* keep) {
  *keep = text;
  // The text sits in the caller's string, so the pointer stays valid when the argument was a
  // temporary, until the next call with the same string.
  ktlRowLabel(row, keep->c_str());
}

}  // namespace

void ktlRepAltErrorTables(KtlRepeated* r, const std::vector<KtlAltErrorTable>& tables, const std::string& prefix) {
  KtlContext* ctx = r->ctx;
  KtlTableRec* rec = ctx->tables;
  std::string keep;
  for (const KtlAltErrorTable& t : tables) {
    KtlAnovaRow error, row;
    ktlRowClear(&error);
    error.df = t.errorDf;
    error.ss = t.errorSS;
    // With no error degrees of freedom the mean square is 0, which avoids the division.
    error.ms = t.errorDf != 0 ? t.errorSS / t.errorDf : 0;
    // The largest hypothesis sum of squares sets the decimals and the longest label the column
    // width; both must be known before the columns are defined.
    double big = 0;
    int32_t width = 0;
    for (const KtlAltErrorRow& x : t.rows) {
      big = std::max(big, x.ss);
      width = std::max<int32_t>(width, (int32_t)(prefix.size() + x.label.size()));
    }
    const std::string errorName = effectName(ctx, t.errorEffect);
    std::string errorCell = errorName;
    // Local copies, because the table columns take the addresses of these values and the table
    // itself is const.
    int32_t htype = t.hypothesisType, etype = t.errorType;
    if (t.tests) {
      const std::string title = std::string(ctx->sourceKinds[htype]) + " " + ctx->sourceKinds[etype];
      ktltsus(rec, "AltErrTests", 318, title.c_str());
      ktltai(rec, &htype, "HypothesisType", 149);
    } else {
      const std::string title = std::string(ctx->sourceKinds[etype]) + " " + errorName;
      ktltsus(rec, "AltErrContrasts", 319, title.c_str());
    }
    ktltai(rec, &etype, "ErrorType");
    ktltas(rec, (int32_t)errorCell.size(), &errorCell[0], "Error");
    ktltdyn(rec, "ehead", vepgstr(vepmsgs(172, 173, ctx->sourceKinds[etype], errorName.c_str())));
    if (t.tests) ktlsshd(ctx, htype);
    ktlRowClear(&row);
    ktlief(ctx, -1, &row, &error);
    // ktldaov takes the template path itself, so no ktltini or ktltout call follows here as it
    // does in sourceColumns.
    ktldaov(ctx, &row, ktlpfmt(12, 8, big), t.tests ? "anvo.KTL.Tests" : "anvo.KTL.Contrasts", 0, width);
    for (const KtlAltErrorRow& x : t.rows) {
      setLabel(&row, prefix + x.label, &keep);
      row.df = x.df;
      row.ss = x.ss;
      // Completes the row against the error from the df and ss just set, so it must run after them
      // and before ktltput.
      ktlfaov(ctx, &row, &error);
      ktltput(rec);
    }
    ktltcls(rec);
  }
}

namespace {

// The TEST statements grouped by error effect, error type and hypothesis
// type, and the CONTRAST statements with E= grouped by error effect and
// type, in the order of their first members. The sums of squares come from
// testSS(statement, k) (k = -1 the error) and altSS(contrast, k) (k = -1 the error, 0 the hypothesis);
// scale multiplies the degrees of freedom.
template <typename TestSS, typename AltSS>
std::vector<KtlAltErrorTable> altErrorTables(KtlContext* ctx, double scale, TestSS testSS, AltSS altSS) {
  std::vector<KtlAltErrorTable> out;
  // Marks the statements already placed in a table. For TEST statements with keys A, B, A the
  // result is a table A with the rows of the first and third statement, then a table B.
  std::vector<bool> done((size_t)ctx->testListCount, false);
  for (int32_t i = 0; i < ctx->testListCount; i++) {
    const KtlTestRequest* t = ctx->testList[i];
    // A negative error effect means the statement names no error term of its own, so it is left
    // out here.
    if (done[(size_t)i] || t->errorEffect < 0) continue;
    KtlAltErrorTable tab{true, t->hypothesisKind, t->errorKind, t->errorEffect, 0, 0, {}};
    const int32_t* edf = ktlKindDf(ctx, t->errorKind);
    tab.errorDf = (edf ? edf[t->errorEffect] : 0) * scale;
    tab.errorSS = testSS(i, -1);
    // Starts at i itself, so the statement that opened the table also supplies its first rows.
    for (int32_t j = i; j < ctx->testListCount; j++) {
      const KtlTestRequest* o = ctx->testList[j];
      if (done[(size_t)j] || o->errorEffect != t->errorEffect || o->errorKind != t->errorKind ||
          o->hypothesisKind != t->hypothesisKind)
        continue;
      done[(size_t)j] = true;
      const int32_t* hdf = ktlKindDf(ctx, o->hypothesisKind);
      for (int32_t k = 0; k < o->effectCount; k++)
        tab.rows.push_back({effectName(ctx, o->effects[k]), (hdf ? hdf[o->effects[k]] : 0) * scale, testSS(j, k)});
    }
    out.push_back(tab);
  }
  std::vector<bool> cdone((size_t)ctx->contrastListCount, false);
  for (int32_t i = 0; i < ctx->contrastListCount; i++) {
    const KtlContrastResult* c = ctx->contrastList[i];
    if (cdone[(size_t)i] || c->errorEffect < 0) continue;
    // The hypothesis type 5 only fills the field: ktlRepAltErrorTables does not print it for
    // contrast tables.
    KtlAltErrorTable tab{false, 5, c->errorKind, c->errorEffect, 0, 0, {}};
    const int32_t* edf = ktlKindDf(ctx, c->errorKind);
    tab.errorDf = (edf ? edf[c->errorEffect] : 0) * scale;
    tab.errorSS = altSS(i, -1);
    for (int32_t j = i; j < ctx->contrastListCount; j++) {
      const KtlContrastResult* o = ctx->contrastList[j];
      if (cdone[(size_t)j] || o->errorEffect != c->errorEffect || o->errorKind != c->errorKind) continue;
      cdone[(size_t)j] = true;
      tab.rows.push_back({o->label, (double)(int64_t)o->df * scale, altSS(j, 0)});
    }
    out.push_back(tab);
  }
  return out;
}

}  // namespace

void ktlutst(KtlRepeated* r, int32_t code, double nu) {
  KtlContext* ctx = r->ctx;
  if (!r->print) return;
  KtlTableRec* rec = ctx->tables;
  const ZktPass* pass = &ctx->pass;
  NoEffectSizes off(ctx);
  ktlManTitle(ctx, 3, 87);
  void* group = ktltgrp(rec, "WithinSubject", 375, -1);
  const int32_t h = r->htype;
  int32_t longest = 0;
  for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++)
    longest = std::max<int32_t>(longest, (int32_t)std::strlen(effectName(ctx, e)));
  const std::string errorText = vepgstr(vepmsg(172, 128));
  // Room for the longest "label*effect" and for the error row, whose two parentheses account for
  // the 2. With a label width of 4, a longest effect name of 9 and an error text of 5, the width
  // is max(14, 11) = 14.
  const int32_t width = std::max(r->labelWidth + 1 + longest, (int32_t)errorText.size() + r->labelWidth + 2);
  double N = ctx->nUsed;
  if (code == -1) {
    // Without a requested epsilon, HF is taken only when the subjects used number nu + 1. With 20
    // subjects and nu = 17 the two differ, so HFL is used and the note is logged once per context.
    if (ctx->nUsed != nu + 1) {
      if (!ctx->epsilonNoted) xpmlog(172, 445);
      ctx->epsilonNoted = 1;
      code = 1;
    } else {
      code = 0;
    }
  }
  // HF keeps the subject count; HFL and CM replace it by nu + 1, which is 18 in the case of nu =
  // 17.
  if (code != 0) N = nu + 1;
  const int32_t* dfs = ktlKindDf(ctx, h);
  std::string keep;
  for (const UnivariateEffectRecord& u : r->univariate) {
    const int32_t p = u.p;
    double used = 1, hf = 1;
    // An effect with one transformed variable needs no adjustment: both epsilons stay 1 and the
    // adjusted columns and the epsilon table are left out.
    if (p > 1) hf = ktlRepHFEpsilon(code, u.gg, N, p, nu, &used);
    KtlAnovaRow error, row;
    ktlRowClear(&error);
    error.df = nu * p;
    // Zero error degrees of freedom give a sum of squares of 0 and negative ones a missing value;
    // the mean square is missing in both cases.
    error.ss = error.df == 0 ? 0 : error.df < 0 ? qorMissing() : u.sse;
    error.ms = error.df > 0 ? u.sse / error.df : qorMissing();
    double big = u.sse;
    for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++)
      big = std::max(big, u.slots[(size_t)(e - pass->firstEffect)]);
    double gg = 0, hfp = 0;
    int32_t type = h;
    ktltsus(rec, "ModelANOVA", 316, ctx->sourceKinds[h]);
    ktltai(rec, &type, "HypothesisType", 149);
    ktlsshd(ctx, h);
    ktlRowClear(&row);
    ktlief(ctx, -1, &row, &error);
    sourceColumns(ctx, &row, ktlpfmt(12, 8, big), width, p > 1 ? &gg : nullptr, p > 1 ? &hfp : nullptr,
                  "anvo.KTL.Tests");
    for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++) {
      // Effect 0 is the intercept, whose row tests the within-subject effect itself and so carries
      // the plain label; the others are interactions with it.
      setLabel(&row, e == 0 ? u.label : u.label + "*" + effectName(ctx, e), &keep);
      // Each of the p transformed variables contributes the effect's degrees of freedom: 2 of them
      // with p = 3 give 6.
      row.df = (dfs ? dfs[e] : -9999) * (double)p;
      row.ss = u.slots[(size_t)(e - pass->firstEffect)];
      ktlfaov(ctx, &row, &error);
      // Reads row.fValue, so it has to follow ktlfaov; gg and hfp are the bound cells and must be
      // set before the row is put out.
      gg = adjusted(row, error, u.gg);
      hfp = adjusted(row, error, used);
      ktltput(rec);
    }
    setLabel(&row, errorText + "(" + u.label + ")", &keep);
    row.df = error.df;
    row.ss = error.ss;
    row.ms = error.ms;
    // The error row has no test. It skips ktlfaov, and every test cell is set to missing so that
    // nothing remains from the last effect's row.
    row.fValue = row.probF = gg = hfp = qorMissing();
    ktltput(rec);
    ktltcls(rec);
    if (error.df > 0 && p > 1) {
      void* f = mnFactoidOpen("Epsilons", vepmsg(172, 376), "anvo.KTL.PInfo");
      mnFactoidEntry(f, vepmsg(0, 207), u.gg, 6, 4);
      // hf is the unclamped epsilon, so it can exceed 1 or be negative, while the adjusted
      // p-values use the clamped one. Values above 9.999 or below 0 get another format, as four
      // decimals would no longer fit in six places.
      mnFactoidEntry(f, vepmsg(0, code == 0 ? 208 : code == 1 ? 446 : 447), hf, 6, hf > 9.999 || hf < 0 ? 99 : 4);
      mnFactoidClose(f);
    }
    // CONTRAST statements against the effect's error.
    bool any = false;
    int32_t cw = 0;
    for (int32_t k = 0; k < ctx->contrastListCount; k++)
      if (ctx->contrastList[k]->errorEffect < 0) {
        any = true;
        cw = std::max<int32_t>(cw, (int32_t)(u.label.size() + 1 + std::strlen(ctx->contrastList[k]->label)));
      }
    if (any) {
      ktltsu(rec, "Contrasts", 317);
      ktlRowClear(&row);
      ktlief(ctx, -1, &row, &error);
      double cbig = 0;
      // The contrast sums of squares follow those of the model effects: with effects 0 to 3 the
      // first sits in slot 4. The index advances only for contrasts without E=, so the loop must
      // keep the statement order in which the slots were filled.
      size_t slot = (size_t)(pass->lastEffect - pass->firstEffect + 1);
      for (size_t k = slot; k < u.slots.size(); k++) cbig = std::max(cbig, u.slots[k]);
      sourceColumns(ctx, &row, ktlpfmt(12, 8, cbig), cw, p > 1 ? &gg : nullptr, p > 1 ? &hfp : nullptr,
                    "anvo.KTL.Contrasts");
      for (int32_t k = 0; k < ctx->contrastListCount; k++) {
        const KtlContrastResult* c = ctx->contrastList[k];
        if (c->errorEffect >= 0) continue;
        setLabel(&row, u.label + "*" + c->label, &keep);
        row.df = (double)(int64_t)c->df * p;
        row.ss = u.slots[slot++];
        ktlfaov(ctx, &row, &error);
        gg = adjusted(row, error, u.gg);
        hfp = adjusted(row, error, used);
        ktltput(rec);
      }
      ktltcls(rec);
    }
    // The TEST statements and the CONTRAST statements with E=.
    std::vector<int32_t> altIndex((size_t)ctx->contrastListCount, -1);
    // altSlots holds entries only for contrasts with E=, so the list positions are mapped to it.
    // If only the second and fourth of four contrasts have E=, the map is -1, 0, -1, 1.
    for (int32_t k = 0, a = 0; k < ctx->contrastListCount; k++)
      if (ctx->contrastList[k]->errorEffect >= 0) altIndex[(size_t)k] = a++;
    const std::vector<KtlAltErrorTable> alt = altErrorTables(
        ctx, p,
        [&](int32_t t, int32_t k) {
          const std::vector<double>& s = u.testSlots[(size_t)t];
          // Slot 0 is the error, which altErrorTables asks for with k = -1, and the H= effects
          // follow from slot 1. A slot beyond the stored ones counts as 0.
          return (size_t)(k + 1) < s.size() ? s[(size_t)(k + 1)] : 0.0;
        },
        [&](int32_t c, int32_t k) {
          // The map gives no -1 here, because altErrorTables calls this only for contrasts with an
          // error effect.
          const std::pair<double, double>& s = u.altSlots[(size_t)altIndex[(size_t)c]];
          return k < 0 ? s.first : s.second;
        });
    ktlRepAltErrorTables(r, alt, u.label + "*");
  }
  ktlManTitle(ctx, 3, 0);
  ktltgcls(rec, group);
}

void ktlRepBetween(KtlRepeated* r) {
  KtlContext* ctx = r->ctx;
  if (!r->print) return;
  KtlTableRec* rec = ctx->tables;
  const ZktPass* pass = &ctx->pass;
  NoEffectSizes off(ctx);
  void* group = ktltgrp(rec, "BetweenSubjects", 337, -1);
  KtlAnovaRow error, row;
  ktlRowClear(&error);
  error.df = ctx->errorDf;
  // SymAvg reduces the error matrix of the dependents to the single sum of squares of their sum
  // divided by the square root of nd; the hypotheses below go through the same reduction, so the
  // ratios are comparable.
  error.ss = std::max(SymAvg(ctx->errorSSCP, r->nd), 0.0);
  error.ms = error.df > 0 ? error.ss / error.df : 0;
  if (!(error.df > 0)) error.ss = error.ms = qorMissing();
  const int32_t h = r->htype;
  const int32_t* dfs = ktlKindDf(ctx, h);
  // The intercept row appears only when the pass has no effect beyond it or when model flag 21 is
  // set; otherwise the rows start at effect 1 or later.
  const bool interceptSwitch = pass->lastEffect < 1 || ktlFlag(ctx->model, 21);
  const int32_t first = interceptSwitch ? pass->firstEffect : std::max(1, pass->firstEffect);
  std::vector<double> ss;
  // A missing error must not start the maximum: std::max with a NaN as its first argument keeps
  // returning NaN, and the decimals would be derived from that.
  double big = std::isnan(error.ss) ? 0 : error.ss;
  for (int32_t e = first; e <= pass->lastEffect; e++) {
    ss.push_back(Get4SS(ctx, h, e));
    big = std::max(big, ss.back());
  }
  int32_t type = h;
  std::string keep;
  ktltsus(rec, "ModelANOVA", 316, ctx->sourceKinds[h]);
  ktltai(rec, &type, "HypothesisType", 149);
  ktlsshd(ctx, h);
  ktlRowClear(&row);
  ktlief(ctx, -1, &row, &error);
  ktldaov(ctx, &row, ktlpfmt(12, 8, big), "anvo.KTL.Tests", 0, 0);
  for (int32_t e = first; e <= pass->lastEffect; e++) {
    setLabel(&row, effectName(ctx, e), &keep);
    row.df = dfs ? dfs[e] : -9999;
    row.ss = ss[(size_t)(e - first)];
    ktlfaov(ctx, &row, &error);
    ktltput(rec);
  }
  setLabel(&row, vepgstr(vepmsg(172, 128)), &keep);
  row.df = error.df;
  row.ss = error.ss;
  row.ms = error.ms;
  row.fValue = row.probF = qorMissing();
  ktltput(rec);
  ktltcls(rec);
  bool any = false;
  int32_t cw = 0;
  double cbig = 0;
  // A first pass only measures, since the label width and decimals must be fixed before the first
  // row. Contrasts with E= are passed over and appear in the tables against their own error.
  for (int32_t k = 0; k < ctx->contrastListCount; k++) {
    const KtlContrastResult* c = ctx->contrastList[k];
    if (c->errorEffect >= 0) continue;
    any = true;
    cw = std::max<int32_t>(cw, (int32_t)std::strlen(c->label));
    cbig = std::max(cbig, SymAvg(c->ss, r->nd));
  }
  if (any) {
    ktltsu(rec, "Contrasts", 317);
    ktlRowClear(&row);
    ktlief(ctx, -1, &row, &error);
    ktldaov(ctx, &row, ktlpfmt(12, 8, cbig), "anvo.KTL.Contrasts", 0, cw);
    for (int32_t k = 0; k < ctx->contrastListCount; k++) {
      const KtlContrastResult* c = ctx->contrastList[k];
      if (c->errorEffect >= 0) continue;
      setLabel(&row, c->label, &keep);
      row.df = (double)(int64_t)c->df;
      row.ss = SymAvg(c->ss, r->nd);
      ktlfaov(ctx, &row, &error);
      ktltput(rec);
    }
    ktltcls(rec);
  }
  // The averaged response is a single variable, so the degrees of freedom are scaled by 1, where
  // ktlutst scales by p.
  const std::vector<KtlAltErrorTable> alt = altErrorTables(
      ctx, 1,
      [&](int32_t t, int32_t k) {
        const KtlTestRequest* q = ctx->testList[t];
        return k < 0 ? Get4SS(ctx, q->errorKind, q->errorEffect) : Get4SS(ctx, q->hypothesisKind, q->effects[k]);
      },
      [&](int32_t c, int32_t k) {
        const KtlContrastResult* q = ctx->contrastList[c];
        return k < 0 ? Get4SS(ctx, q->errorKind, q->errorEffect) : SymAvg(q->ss, r->nd);
      });
  ktlRepAltErrorTables(r, alt, "");
  ktltgcls(rec, group);
}

void ktlRepSummaryTables(KtlRepeated* r) {
  KtlContext* ctx = r->ctx;
  if (!r->print) return;
  ktlManTitle(ctx, 3, 88);
  for (const SummaryEffectRecord& e : r->summary) {
    // The legends of the effect's factors as the next title lines.
    ktlManTitle(ctx, 5, 0);
    int32_t line = 5;
    for (const std::string& l : ktlrleg(r->factors, e.mask)) ktlManTitleText(ctx, line++, l.c_str());
    KtlManovaSummary sum;
    sum.order = e.p;
    sum.names = e.names;
    // Points into the record rather than copying, which holds because r->summary is not changed
    // during the call. Record 0 is the error and the hypotheses follow it.
    sum.values = e.values.data();
    sum.errorRecord = 0;
    sum.residualRecord = -1;
    sum.errorDf = ctx->errorDf;
    sum.hypothesisType = r->htype;
    sum.all = true;
    sum.rows = e.rows;
    ktltab1Manova(ctx, sum);
  }
  ktlManTitle(ctx, 3, 0);
}

void ktlrmn(KtlRepeated* r) {
  KtlContext* ctx = r->ctx;
  KtlTableRec* rec = ctx->tables;
  const int32_t nd = r->nd;
  const double W = ctx->totalWeight, n = ctx->nUsed;
  ktlManTitle(ctx, 3, 246);
  std::vector<double> m((size_t)nd), Q((size_t)nd), S((size_t)nd);
  for (int32_t d = 0; d < nd; d++) {
    // Diagonal element d of the packed cross-products, at 0, 2, 5 and so on: the raw sum of
    // squares of dependent d.
    const double c = ctx->uncorrectedYY[(int64_t)d * (d + 3) / 2];
    m[(size_t)d] = ctx->depSum[d] / W;
    Q[(size_t)d] = c;
    // The raw sum of squares is corrected for the mean unless the model has no intercept. With W =
    // n = 4, a sum of 12 and a sum of squares of 40, the mean is 3 and the variance (40 - 36) / 3
    // = 1.33.
    const double corrected = ctx->pass.noInt ? c : c - W * m[(size_t)d] * m[(size_t)d];
    S[(size_t)d] = corrected / (n - 1);
  }
  const int32_t nf = (int32_t)r->factors.size();
  const uint32_t all = (1u << nf) - 1;
  // Runs through the subsets by size and then by mask, so main effects come before interactions:
  // 1, 2, 4, 3, 5, 6, 7 for three factors.
  for (int32_t size = 1; size <= nf; size++)
    for (uint32_t F = 1; F <= all; F++) {
      if (__builtin_popcount(F) != size) continue;
      // The averaging rows: identity for the factors in F, ones for the others.
      int32_t cells = 1, D = 1;
      // cells counts the level combinations shown and D the dependents averaged into each. For
      // level counts 2 and 3, the first factor alone gives 2 cells with D = 3.
      for (int32_t f = 0; f < nf; f++) {
        if ((F >> f) & 1u) cells *= r->factors[(size_t)f].levels;
        else D *= r->factors[(size_t)f].levels;
      }
      std::vector<double> mean((size_t)cells), sd((size_t)cells), count((size_t)cells);
      for (int32_t c = 0; c < cells; c++) {
        // With every factor present a cell is exactly one dependent, so c also indexes the
        // dependents and their own means and variances are used.
        if (F == all) {
          mean[(size_t)c] = m[(size_t)c];
          count[(size_t)c] = n;
          const double v = S[(size_t)c];
          sd[(size_t)c] = n == 1 ? qorMissing() : v > 0 ? std::sqrt(v) : 0;
          continue;
        }
        double sm = 0, sq = 0;
        for (int32_t d = 0; d < nd; d++) {
          // The cell of dependent d over the factors of F.
          int32_t rest = d, cell = 0, scale = 1;
          // Splits d into levels from the last factor, which varies fastest, and rebuilds the
          // index from the factors in F. With level counts 2 and 3, d = 5 has zero-based levels 1
          // and 2: cell 1 for the first factor alone, cell 2 for the second.
          for (int32_t f = nf - 1; f >= 0; f--) {
            const int32_t k = r->factors[(size_t)f].levels, l = rest % k;
            rest /= k;
            if ((F >> f) & 1u) {
              cell += l * scale;
              scale *= k;
            }
          }
          if (cell != c) continue;
          sm += m[(size_t)d];
          sq += Q[(size_t)d];
        }
        // A plain mean of the D means is enough, as all dependents share the same total weight W.
        const double H = sm / D;
        mean[(size_t)c] = H;
        count[(size_t)c] = n * D;
        // Pools the n * D values around the common mean, so differences between the averaged
        // dependents count as spread. With n = W = 4, D = 2, means 3 and 5 and raw sums of squares
        // 40 and 104, it is (144 - 128) / 7 = 2.29.
        const double v = (sq - D * W * H * H) / (n * D - 1);
        // One subject gives no standard deviation; a variance that round-off leaves at or below 0
        // gives 0 instead of the root of a negative number.
        sd[(size_t)c] = n == 1 ? qorMissing() : v > 0 ? std::sqrt(v) : 0;
      }
      double bigMean = 0, bigSd = 0;
      for (int32_t c = 0; c < cells; c++) {
        bigMean = std::max(bigMean, std::fabs(mean[(size_t)c]));
        if (!qorIsMissing(sd[(size_t)c])) bigSd = std::max(bigSd, sd[(size_t)c]);
      }
      // The columns are bound to these variables, so levels must not be resized before the table
      // is closed. Only the entries of factors in F become columns.
      std::vector<double> levels((size_t)nf);
      double N, Mean, SD;
      ktltsu(rec, "RepeatedMeans", 377);
      for (int32_t f = 0; f < nf; f++)
        if ((F >> f) & 1u) {
          ktltdyn(rec, "cname", r->factors[(size_t)f].name.c_str());
          ktltad(rec, &levels[(size_t)f], r->factors[(size_t)f].name.c_str(), 7, 0);
        }
      const double bigN = count.empty() ? 0 : *std::max_element(count.begin(), count.end());
      // The column is as wide as the digits of the largest count, 3 for 150; counts from
      // 2147483647 on take the fixed width 12.
      ktltad(rec, &N, "N", bigN >= 2147483647.0 ? 12 : ktlidig((int64_t)bigN), 0);
      ktltad(rec, &Mean, "Mean", 12, ktlpfmt(12, 8, bigMean));
      ktltad(rec, &SD, "SD", 12, ktlpfmt(12, 8, bigSd));
      ktltini(rec);
      ktltout(rec, "anvo.KTL.Means");
      for (int32_t c = 0; c < cells; c++) {
        int32_t rest = c;
        // Must undo the cell index in the same order as it was built, last factor first, or the
        // means would stand beside the wrong level values.
        for (int32_t f = nf - 1; f >= 0; f--)
          if ((F >> f) & 1u) {
            const int32_t k = r->factors[(size_t)f].levels;
            levels[(size_t)f] = r->factors[(size_t)f].values[(size_t)(rest % k)];
            rest /= k;
          }
        N = count[(size_t)c];
        Mean = mean[(size_t)c];
        SD = sd[(size_t)c];
        ktltput(rec);
      }
      ktltcls(rec);
    }
  ktlManTitle(ctx, 3, 0);
}
