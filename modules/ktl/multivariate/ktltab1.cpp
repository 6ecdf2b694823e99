// The univariate tables that accompany the MANOVA statement (SUMMARY): per
// dependent or transformed variable, the tested hypotheses against the
// statement's error and the CONTRAST statements, from the diagonals of the
// SSCP matrices that the tests used.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "multivariate/ktl_manova_summary.h"
#include "multivariate/ktl_multivariate.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"
#include "tables/ktl_output.h"
#include "tables/ktl_tables.h"

namespace {

// The text is copied to keep before its pointer is handed on, so the pointer outlives a temporary
// string. It holds until the next setLabel with the same keep.
void setLabel(KtlAnovaRow* row, const std::string& text, std::string* keep) {
  *keep = text;
  ktlRowLabel(row, keep->c_str());
}

// Decimals of a table's SS columns from its largest value.
int32_t decimalsOf(const KtlManovaSummary& sum, int32_t v, int32_t kind, double extra) {
  // The search starts from extra, so a value that is not a table row, such as the error SS, can
  // widen the format too. A NaN among the values never replaces big because the comparison in
  // std::max is false.
  double big = extra;
  for (const KtlManovaSummaryRow& r : sum.rows)
    if (r.kind == kind) big = std::max(big, sum.values[(size_t)r.record * sum.order + v]);
  return ktlpfmt(12, 8, big);
}

}  // namespace

void ktltab1Manova(KtlContext* ctx, const KtlManovaSummary& sum) {
  if (ctx->procFlags & KTL_PROC_NOPRINT) return;
  KtlTableRec* rec = ctx->tables;
  // No effect-size columns in these tables.
  ParsedStatement* m = ctx->model;
  // The flag byte of the shared statement is changed for the time of this function and put back at
  // its end. A return added in between would leave bit 0x80 cleared for later code.
  const uint8_t saved = m->flags[3];
  m->flags[3] &= (uint8_t)~0x80;
  void* group = ktltgrp(rec, "Summary", 336, -1);
  std::string keep;
  for (int32_t v = 0; v < sum.order; v++) {
    const std::string name = sum.names[(size_t)v];
    void* vg = ktlManGroup(ctx, name.c_str(), name.c_str());
    KtlAnovaRow error, row;
    ktlRowClear(&error);
    error.df = sum.errorDf;
    // Values are stored record by record with one column per variable: record 2 of order 3 at v =
    // 1 is element 2 * 3 + 1 = 7.
    error.ss = sum.values[(size_t)sum.errorRecord * sum.order + v];
    // Without positive error df both the mean square and, below, the SS become missing, so nothing
    // divides by zero. SS 30 on 15 df gives a mean square of 2.
    error.ms = error.df > 0 ? error.ss / error.df : qorMissing();
    if (!(error.df > 0)) error.ss = qorMissing();
    bool any = false;
    // The table of hypotheses is opened only when at least one row of kind 0 exists, so no empty
    // table appears.
    for (const KtlManovaSummaryRow& r : sum.rows) any = any || r.kind == 0;
    if (any) {
      int32_t type = sum.hypothesisType;
      if (sum.all) ktltsus(rec, "ModelANOVA", 316, ctx->sourceKinds[type]);
      else ktltsus(rec, "Tests", 321, ctx->sourceKinds[type]);
      ktltai(rec, &type, "HypothesisType", 149);
      ktlsshd(ctx, type);
      ktlRowClear(&row);
      ktlief(ctx, -1, &row, &error);
      // A missing error SS is replaced by 0 here, because a NaN starting value would survive every
      // comparison in decimalsOf.
      ktldaov(ctx, &row, decimalsOf(sum, v, 0, std::isnan(error.ss) ? 0 : error.ss), "anvo.KTL.Tests", 0, 0);
      for (const KtlManovaSummaryRow& r : sum.rows) {
        if (r.kind != 0) continue;
        setLabel(&row, r.name, &keep);
        row.df = r.df;
        // One row object is reused for all lines. Its df and SS must be set before ktlfaov gets it
        // with the error term, and the row must be complete before ktltput, which takes only the
        // table record.
        row.ss = sum.values[(size_t)r.record * sum.order + v];
        ktlfaov(ctx, &row, &error);
        ktltput(rec);
      }
      // The error row.
      std::string errorText = vepgstr(vepmsg(172, 128));
      setLabel(&row, errorText, &keep);
      row.df = error.df;
      row.ss = error.ss;
      row.ms = error.ms;
      // The error line has no test of its own, so F and its probability are set to missing rather
      // than left from the preceding hypothesis.
      row.fValue = row.probF = qorMissing();
      ktltput(rec);
      ktltcls(rec);
    }
    bool contrasts = false;
    int32_t width = 0;
    for (const KtlManovaSummaryRow& r : sum.rows)
      if (r.kind == 1) {
        contrasts = true;
        width = std::max<int32_t>(width, (int32_t)r.name.size());
      }
    if (contrasts) {
      // Contrasts start from a copy of the statement's error. If a residual record exists, that
      // record and the context's error df replace it, while error itself stays unchanged.
      KtlAnovaRow cerror = error;
      if (sum.residualRecord >= 0) {
        cerror.df = ctx->errorDf;
        cerror.ss = sum.values[(size_t)sum.residualRecord * sum.order + v];
        cerror.ms = cerror.df > 0 ? cerror.ss / cerror.df : qorMissing();
      }
      ktltsu(rec, "Contrasts", 317);
      ktlRowClear(&row);
      ktlief(ctx, -1, &row, &cerror);
      ktldaov(ctx, &row, decimalsOf(sum, v, 1, 0), "anvo.KTL.Contrasts", 0, width);
      for (const KtlManovaSummaryRow& r : sum.rows) {
        if (r.kind != 1) continue;
        setLabel(&row, r.name, &keep);
        row.df = r.df;
        row.ss = sum.values[(size_t)r.record * sum.order + v];
        ktlfaov(ctx, &row, &cerror);
        ktltput(rec);
      }
      ktltcls(rec);
    }
    // TEST statements (kind 3) and CONTRAST statements with their own error
    // (kind 2), one table per error term (and hypothesis type).
    for (const int32_t kind : {3, 2}) {
      // The marks are new for each variable and kind, because the same rows are printed again for
      // the next variable.
      std::vector<bool> done(sum.rows.size(), false);
      // Rows share a table when their kind, error kind, error name and hypothesis type all agree.
      auto grouped = [&](const KtlManovaSummaryRow& r, const KtlManovaSummaryRow& first) {
        return r.kind == kind && r.errorKind == first.errorKind && r.errorName == first.errorName &&
               r.hypothesisType == first.hypothesisType;
      };
      for (size_t i = 0; i < sum.rows.size(); i++) {
        const KtlManovaSummaryRow& first = sum.rows[i];
        // The first row not yet printed opens a table and takes its later partners along. Rows
        // with errors A, B, A give one table with rows 0 and 2 and another with row 1.
        if (first.kind != kind || done[i]) continue;
        KtlAnovaRow alt;
        ktlRowClear(&alt);
        alt.df = first.errorDf;
        alt.ss = sum.values[(size_t)first.errorRecord * sum.order + v];
        alt.ms = alt.df > 0 ? alt.ss / alt.df : qorMissing();
        int32_t groupWidth = 0;
        double largest = 0;
        // Starting at i is enough: an earlier row of this group would have opened the table itself
        // and marked this one done.
        for (size_t j = i; j < sum.rows.size(); j++) {
          const KtlManovaSummaryRow& r = sum.rows[j];
          if (!grouped(r, first)) continue;
          groupWidth = std::max<int32_t>(groupWidth, (int32_t)r.name.size());
          largest = std::max(largest, sum.values[(size_t)r.record * sum.order + v]);
        }
        // The attributes are passed by address, so these copies are declared in the loop body and
        // live until the table is closed.
        int32_t htype = first.hypothesisType, etype = first.errorKind;
        if (kind == 3) {
          const std::string title = std::string(ctx->sourceKinds[htype]) + " " + ctx->sourceKinds[etype];
          ktltsus(rec, "AltErrTests", 318, title.c_str());
          ktltai(rec, &htype, "HypothesisType", 149);
          ktltai(rec, &etype, "ErrorType");
        } else {
          const std::string title = std::string(ctx->sourceKinds[first.errorKind]) + " " + first.errorName;
          ktltsus(rec, "AltErrContrasts", 319, title.c_str());
        }
        ktlRowClear(&row);
        ktlief(ctx, -1, &row, &alt);
        ktldaov(ctx, &row, ktlpfmt(12, 8, largest), kind == 3 ? "anvo.KTL.Tests" : "anvo.KTL.Contrasts", 0,
                groupWidth);
        for (size_t j = i; j < sum.rows.size(); j++) {
          const KtlManovaSummaryRow& r = sum.rows[j];
          if (!grouped(r, first)) continue;
          setLabel(&row, r.name, &keep);
          row.df = r.df;
          row.ss = sum.values[(size_t)r.record * sum.order + v];
          ktlfaov(ctx, &row, &alt);
          ktltput(rec);
          // The first pass has j equal to i, so the row that opened the table is marked as well.
          done[j] = true;
        }
        ktltcls(rec);
      }
    }
    // Groups close in the reverse order of opening: this variable's group here, the outer summary
    // group after the loop.
    ktltgcls(rec, vg);
  }
  ktltgcls(rec, group);
  m->flags[3] = saved;
}
