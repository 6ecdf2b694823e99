// The REPEATED statement: the repeated factors from the statement, the level
// table, the factor transformations, and for every within-subject effect its
// multivariate and univariate tests; then the between-subject tests, the
// univariate within-subject tables, the SUMMARY tables and the level means.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "state/ktl_stages.h"
#include "multivariate/ktl_multivariate.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/status.h"
#include "repeated/ktl_repeated.h"
#include "repeated/ktl_repeated_run.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"

namespace {

// Carries out one REPEATED statement for the current pattern of dependents. The factors are read
// from the statement's list slots, numbered here, and checked against the number of dependents; a
// failed check logs a message and ends the statement. Each within-subject effect then gets its
// matrix, label and names and goes to its tests, and the between-subject, univariate, summary and
// mean steps follow the loop. All steps share one KtlRepeated record, so the factors must be
// complete before the first effect, and the mask and label must be set before that effect is
// tested.
enum : int { SLOT_NAMES = 1, SLOT_LEVELS = 2, SLOT_VALUES = 3, SLOT_CODES = 4, SLOT_ENDS = 8, SLOT_REFS = 9 };

const OptionSlot* listSlot(const ParsedStatement* s, int k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present && o->isList ? o : nullptr;
}
// A null slot or an index outside the list yields the fallback, so callers need not test for an
// omitted list. T must be the element type the slot really holds, since the items are cast without
// a check.
template <typename T>
T item(const OptionSlot* o, int32_t i, T otherwise) {
  return o && i >= 0 && i < o->list.count ? static_cast<const T*>(o->items)[i] : otherwise;
}

void logName(int32_t message, const std::string& name) { xpmlog(172, message, (int)name.size(), name.c_str()); }

// The factors, their levels and level values; false (with the message logged)
// when the statement ends.
bool readFactors(KtlRepeated* r) {
  const ParsedStatement* s = r->s;
  const OptionSlot* names = listSlot(s, SLOT_NAMES);
  const OptionSlot* levels = listSlot(s, SLOT_LEVELS);
  const OptionSlot* values = listSlot(s, SLOT_VALUES);
  const OptionSlot* codes = listSlot(s, SLOT_CODES);
  const OptionSlot* ends = listSlot(s, SLOT_ENDS);
  const OptionSlot* refs = listSlot(s, SLOT_REFS);
  const int32_t nf = names ? names->list.count : 0;
  if (nf == 0) {
    xpmlog(172, 71);
    return false;
  }
  if (r->nd == 1) {
    xpmlog(172, 72);
    return false;
  }
  std::vector<RepeatedFactor>& F = r->factors;
  F.resize((size_t)nf);
  for (int32_t i = 0; i < nf; i++) {
    F[(size_t)i].name = item<const char*>(names, i, "");
    // An omitted level count becomes 0, which the checks below treat as still to be found.
    F[(size_t)i].levels = (int32_t)item<double>(levels, i, 0);
    // The listed codes are negative: -1 becomes 0, and the fallback -3 becomes 2.
    F[(size_t)i].code = -item<int32_t>(codes, i, -3) - 1;
  }
  if (nf == 1) {
    // A single factor has a level per dependent; a number given otherwise
    // describes another design.
    if (F[0].levels > 0 && F[0].levels != r->nd) {
      xpmlog(172, 75);
      return false;
    }
    F[0].levels = r->nd;
  } else {
    int32_t missing = -1, count = 0;
    int64_t product = 1;
    for (int32_t i = 0; i < nf; i++) {
      if (F[(size_t)i].levels <= 0) {
        missing = i;
        count++;
      } else {
        product *= F[(size_t)i].levels;
      }
    }
    // At most one factor may leave its level count open. With 12 dependents and one factor of 3
    // levels, the open one gets 12 / 3 = 4; a remainder ends the statement.
    if (count == nf || count > 1) {
      xpmlog(172, 73);
      return false;
    }
    if (count == 1) {
      if (product <= 0 || r->nd % product != 0) {
        xpmlog(172, 73);
        return false;
      }
      F[(size_t)missing].levels = (int32_t)(r->nd / product);
      const RepeatedFactor& m = F[(size_t)missing];
      xpmlog(172, 74, (int)m.name.size(), m.name.c_str(), m.levels);
    }
  }
  // The product is taken again because nothing has yet compared fully specified level counts with
  // the dependents: 2 and 3 need exactly 6.
  int64_t product = 1;
  for (const RepeatedFactor& f : F) product *= f.levels;
  if (product != r->nd) {
    xpmlog(172, 75);
    return false;
  }
  // A factor with one level would have k-1 = 0 contrast rows and a zero divisor in the MEAN rows,
  // so it must be refused before the matrices are built.
  for (const RepeatedFactor& f : F)
    if (f.levels == 1) {
      logName(76, f.name);
      return false;
    }
  int32_t previous = 0, stride = 1;
  for (int32_t i = 0; i < nf; i++) {
    RepeatedFactor& f = F[(size_t)i];
    // The ends are running positions in one shared value list. Ends 3 and 5 give the first factor
    // items 0 to 2 and the second items 3 and 4. An end that does not advance means no values were
    // given, and the levels then count 1, 2, 3 and so on.
    const int32_t end = item<int32_t>(ends, i, previous);
    f.values.resize((size_t)f.levels);
    if (end > previous) {
      if (end - previous != f.levels) {
        logName(77, f.name);
        return false;
      }
      for (int32_t k = 0; k < f.levels; k++) f.values[(size_t)k] = item<double>(values, previous + k, 0);
      previous = end;
    } else {
      for (int32_t k = 0; k < f.levels; k++) f.values[(size_t)k] = k + 1;
    }
    f.stride = stride;
    stride *= f.levels;
  }
  ktlrlev(r->ctx, F, r->depNames);
  // The reference levels of the CONTRAST and MEAN factors, in order.
  int32_t next = 0;
  for (RepeatedFactor& f : F) {
    f.reference = 0;
    if (f.code == KTL_REP_CONTRAST || f.code == KTL_REP_MEAN) {
      // The index advances only for CONTRAST and MEAN factors, so a POLYNOMIAL factor between them
      // uses up no reference.
      f.reference = (int32_t)item<double>(refs, next++, 0);
      // A reference out of range does not end the statement: after the message it becomes 0, which
      // the matrix routine takes as the last level.
      if (f.reference > f.levels || f.reference < 0) {
        logName(79, f.name);
        f.reference = 0;
      }
    }
    // This fails only for a POLYNOMIAL factor with two level values closer than 0.0001.
    if (!ktlRepFactorMatrix(&f)) {
      xpmlog(172, 80);
      return false;
    }
  }
  return true;
}

}  // namespace

void ktlrep(ParsedStatement* s) {
  KtlContext* ctx = ktlContext();
  if (!ctx || !s || !ctx->rows || !ctx->errorSSCP || ctx->pass.patternCount < 1) return;
  const ZktPass* pass = &ctx->pass;
  const KtlPattern& pat = pass->patterns[pass->currentPattern - 1];
  KtlRepeated r{};
  r.ctx = ctx;
  r.s = s;
  r.print = !(ctx->procFlags & KTL_PROC_NOPRINT);
  r.nd = ctx->n;
  r.depWidth = 8;
  for (int32_t j = 0; j < r.nd; j++) {
    r.depNames.emplace_back(pass->dependentNames[pat.dependents[j]]);
    r.depWidth = std::max<int32_t>(r.depWidth, (int32_t)r.depNames.back().size());
  }
  if (ctx->procFlags & KTL_PROC_DEBUG)
    xpslog("repeated: summary=%d printh=%d printe=%d printm=%d printrv=%d nom=%d nou=%d canonical=%d mean=%d "
           "exact=%d htype=%d etype=%d uepsdef=%d",
           ktlRepSummary(s), ktlRepPrintH(s), ktlRepPrintE(s), ktlRepPrintM(s), ktlRepPrintRV(s), ktlRepNoM(s),
           ktlRepNoU(s), ktlRepCanonical(s), ktlRepMean(s), ktlRepExact(s), ktlRepHType(s), ktlRepEType(s),
           ktlRepEpsilonCode(s));
  void* group = r.print ? ktltgrp(ctx->tables, "Repeated", 369, -1) : nullptr;
  if (r.print) ktlManTitle(ctx, 2, 70);
  // Every exit from here on goes through this, so that the title line is reset and the table group
  // closed.
  auto finish = [&]() {
    if (r.print) ktlManTitle(ctx, 2, 0);
    if (group) ktltgcls(ctx->tables, group);
  };
  if (!readFactors(&r)) return finish();

  bool noU = ktlRepNoU(s);
  // One IDENTITY factor turns off the univariate tests for the whole statement, as its rows are
  // not contrasts.
  for (const RepeatedFactor& f : r.factors) noU = noU || f.code == KTL_REP_IDENTITY;
  if (ktlRepPrintE(s) && r.print && r.nd > 1) {
    // Names are passed as blank-padded cells of equal width without terminators. The width is the
    // longest name, at least 8, so each copy fits its cell.
    std::vector<char> names((size_t)r.nd * r.depWidth, ' ');
    for (int32_t j = 0; j < r.nd; j++)
      std::memcpy(&names[(size_t)j * r.depWidth], r.depNames[(size_t)j].data(), r.depNames[(size_t)j].size());
    const int64_t len = (int64_t)r.nd * (r.nd + 1) / 2;
    std::vector<double> scratch((size_t)len), sd((size_t)r.nd);
    ktlpcor(ctx, ctx->errorSSCP, scratch.data(), sd.data(), r.nd, 0, names.data(), ctx->errorDf, r.depWidth);
  }
  double ht = ktlRepHType(s);
  chktyp(ctx, &ht);
  r.htype = (int32_t)ht;
  // The checked type goes back to the statement, so later reads of it agree with r.htype.
  ktlRepSetHType(s, r.htype);

  // CANONICAL needs the total covariance of the dependents.
  if (ktlRepCanonical(s)) {
    // With two observations or fewer the covariance stays empty and the other tests still run.
    if (pat.nUsed <= 2) {
      xpmlog(172, 198);
    } else {
      const double W = ctx->totalWeight, N = ctx->nUsed;
      const int64_t len = (int64_t)r.nd * (r.nd + 1) / 2;
      r.totalCov.resize((size_t)len);
      for (int32_t a = 0; a < r.nd; a++)
        for (int32_t b = 0; b <= a; b++) {
          // Position in the lower triangle packed by rows: element (2, 1) is at 3 + 1 = 4.
          const int64_t k = (int64_t)a * (a + 1) / 2 + b;
          double c = ctx->uncorrectedYY[k];
          // Removes the mean unless the model has no intercept. A crossproduct of 30 with sums 6
          // and 12 and weight 4 becomes 30 - 18 = 12.
          if (!pass->noInt && W > 0) c -= ctx->depSum[a] * ctx->depSum[b] / W;
          r.totalCov[(size_t)k] = c / (N - 1);
        }
    }
  }

  const std::vector<uint32_t> order = ktlRepEffectOrder(r.factors);
  const int32_t width = std::max<int32_t>(ctx->nameLength > 0 ? ctx->nameLength : 32, 8);
  r.labelWidth = 0;
  for (uint32_t mask : order) {
    r.mask = mask;
    r.label = ktlRepEffectLabel(r.factors, mask, width);
    // The width grows over the loop, so only the steps after it see the widest label of all
    // effects.
    r.labelWidth = std::max<int32_t>(r.labelWidth, (int32_t)r.label.size());
    int32_t p = 0;
    const std::vector<double> M = ktlRepEffectMatrix(r.factors, mask, &p);
    const std::vector<std::string> names = ktlrnam(&r.factors, mask, width);
    if (ktlRepPrintM(s) && r.print) {
      int32_t nameWidth = 8;
      for (const std::string& n : names) nameWidth = std::max<int32_t>(nameWidth, (int32_t)n.size());
      std::vector<char> rows((size_t)p * nameWidth, ' '), cols((size_t)r.nd * r.depWidth, ' ');
      for (int32_t i = 0; i < p; i++) std::memcpy(&rows[(size_t)i * nameWidth], names[(size_t)i].data(), names[(size_t)i].size());
      for (int32_t j = 0; j < r.nd; j++)
        std::memcpy(&cols[(size_t)j * r.depWidth], r.depNames[(size_t)j].data(), r.depNames[(size_t)j].size());
      std::string title;
      for (const std::string& l : ktlrleg(r.factors, mask)) title += ";" + l;
      // The title opens with its separator: legend lines a and b give ;a;b; and then the message
      // text. The test for an empty title matters because substr(1) on an empty string throws.
      title = ";" + title.substr(title.empty() ? 0 : 1) + ";" + vepgstr(vepmsg(172, 89));
      KtlMatrixLayer layer{M.data(), "rf", nullptr};
      ktlMatrixTable(ctx, "RepeatedTransform", 334, "Anvo.KTL.MANOVATransform", p, r.nd, rows.data(), nameWidth,
                     cols.data(), r.depWidth, &layer, 1, title.c_str(), nullptr, nullptr, nullptr);
    }
    WithinSubjTests(&r, M, p, names);
  }
  // Has to come before the steps below, which receive the same record and must find no univariate
  // results when those tests are off.
  if (noU) r.univariate.clear();
  if (pass->lastEffect >= 1) ktlRepBetween(&r);
  if (!noU) ktlutst(&r, ktlRepEpsilonCode(s), ctx->errorDf);
  if (ktlRepSummary(s)) ktlRepSummaryTables(&r);
  if (ktlRepMean(s) && r.print) ktlrmn(&r);
  finish();
}
