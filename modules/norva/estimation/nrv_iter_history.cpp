// The IterHistory table: one row per convergence test, opened by the first
// row and closed by whoever ends the fit. The cells live in the table record
// because they are read at every row and must outlive the table.
#include <cfloat>
#include <cstdio>
#include <cmath>
#include <cstring>

#include "estimation/nrv_fit_state.h"
#include "tables/nrv_table_helpers.h"
#include "qor/services.h"
#include "state/nrv_context.h"
#include "tables/nrv_convergence.h"

namespace {

const double kLog2Pi = 1.8378770664093453;

void OpenIterHistory(NrvContext* ctx) {
  NrvTableRec* rec = ctx->tableRec;
  nrvtsu(rec, nullptr, 110, "IterHistory", 0);
  if (ctx->iterDetails) {
    int32_t n = ctx->residualMethod == 2 || ctx->residualMethod == 3 ? ctx->nCovParmsAll : ctx->nCovParms;
    for (int32_t i = 0; i < n; i++) {
      // Counted in seven bytes where the history is kept; a terminated copy here.
      char name[16];
      std::snprintf(name, sizeof name, "CovP%d", i + 1);
      nrvtadg(rec, ctx->theta + i, nullptr, 573, i + 1, name, "covp");
    }
  }
  nrvtad(rec, &rec->iterRow[0], 112, "Iteration");
  nrvtad(rec, &rec->iterRow[1], 113, "Evaluations");
  if (ctx->estMethod == 1)
    nrvtad(rec, &rec->iterRow[2], 115, "M2LogLike");
  else
    nrvtad(rec, &rec->iterRow[2], 114, "M2ResLogLike");
  nrvtad(rec, &rec->iterRow[3], 116, "Criterion");
  nrvtini(rec);
  nrvtout(rec, "Anvo.Norva.IterHistory");
  rec->iterOpen = 1;
}

}  // namespace

void nrvIterHistoryRow(NrvContext* ctx, double criterion) {
  NrvTableRec* rec = ctx->tableRec;
  if (!rec) return;
  if (!rec->iterOpen) OpenIterHistory(ctx);
  rec->iterRow[0] = ctx->iteration;
  rec->iterRow[2] = ctx->nstar * kLog2Pi + ctx->objective;
  rec->iterRow[3] = ctx->iteration < 1 ? qorMissing() : criterion;
  const int32_t c = ctx->nCovParms;
  double s = ctx->theta[c];
  bool scale = ctx->iterDetails && (ctx->residualMethod == 2 || ctx->residualMethod == 3) && s > 0;
  if (scale) {
    // The printed parameters are on the scale of the data.
    for (int32_t i = 0; i < c; i++) {
      int32_t kind = ctx->profileScale[i];
      if (kind == 1) ctx->theta[i] *= s;
      else if (kind != 0) ctx->theta[i] *= std::sqrt(s);
    }
  }
  nrvtput(rec);
  if (scale) {
    for (int32_t i = 0; i < c; i++) {
      int32_t kind = ctx->profileScale[i];
      if (kind == 1) ctx->theta[i] /= s;
      else if (kind != 0) ctx->theta[i] /= std::sqrt(s);
    }
  }
  // The likelihood pass counts the evaluations of the next iteration.
  rec->iterRow[1] = 0;
}

void nrvCloseIterHistory(NrvContext* ctx) {
  NrvTableRec* rec = ctx->tableRec;
  if (!rec || !rec->iterOpen) return;
  nrvtcls(rec);
  rec->iterOpen = 0;
}

void nrvLogFitStop(NrvContext* ctx, int32_t code) {
  if (ctx->printIterations && ctx->tableRec) {
    nrvtsta(ctx, code);
    return;
  }
  xpmlog(337, nrvConvergenceReason(code));
}

void nrvEndUnevaluableFit(NrvContext* ctx) {
  const bool unusable = std::isnan(ctx->objective) || ctx->objective == DBL_MAX;
  // stopCode 2: the optimizer stopped at such a point and said so; another
  // code is a limit that was reached.
  if (ctx->stopCode != 2 && !(ctx->stopCode == 0 && unusable)) return;
  if (ctx->stopCode == 0) {
    nrvCloseIterHistory(ctx);
    nrvLogFitStop(ctx, NRV_STOP_NOT_FINITE);
  }
  // The step ends with an error: its reason is an error line, not the note
  // of the stop alone.
  xpmlog(337, 1430);
  if (ctx->stepReturnCode < 108) ctx->stepReturnCode = 108;
}

void nrvWarnUnconverged(NrvContext* ctx, int32_t code) {
  xpmlog(337, code == 4 ? 74 : 73);
  if (ctx->stepReturnCode < 4) ctx->stepReturnCode = 4;
}
