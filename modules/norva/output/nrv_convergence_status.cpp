// The ConvergenceStatus table: the reason, the status (0 converged, 1 not
// converged, 2 failed) and the two positive-definiteness flags, with the
// reason also written to the log.

#include "tables/nrv_table_helpers.h"
#include "qor/services.h"
#include "qor/vep.h"
#include "state/nrv_context.h"
#include "tables/nrv_convergence.h"

extern "C" void nrvtsta(NrvContext* ctx, int32_t code) {
  NrvTableRec* rec = ctx->tableRec;
  if (ctx->scoringMaxIter > -1) {
    int32_t n = (int32_t)ctx->scoringMaxIter;
    xpmlog(337, n <= ctx->iteration ? 60 : 61, n);
  }

  ObjectMethodArg create[] = {
      vepArgCounted(VEP_A_CONTEXT, "vep", 3),
      vepArgCounted(VEP_A_KIND, "data", 4),
      vepArgObject(VEP_A_CREATED, nullptr),
      vepArgInt(VEP_A_DEFAULT, -1),
      vepArgInt(VEP_A_ROW_COUNT, 1),
      vepArgText(VEP_A_NAME, veptxt("ConvergenceStatus", -1)),
      vepArgText(VEP_A_LABEL, vepmsg(0, 59)),
  };
  nrvTableCall(rec->manager, VEP_M_CREATE, 7, create);
  rec->currentTable = vepArgObjectOut(create[2]);

  // The cells must outlive the row: they are read at nrvtput.
  VepText* reason = vepmsg(0, nrvConvergenceReason(code));
  int32_t status = nrvConvergenceStatus(code);
  int32_t pdG = ctx->gPosDef, pdH = ctx->optHessianUsable;
  struct Column {
    const char* name;
    int32_t type;
    void* cell;
  } const columns[] = {
      {"Reason", VEP_COL_TEXT, &reason},
      {"Status", VEP_COL_INT32, &status},
      {"pdG", VEP_COL_INT32, &pdG},
      {"pdH", VEP_COL_INT32, &pdH},
  };
  for (const Column& c : columns) {
    ObjectMethodArg a[] = {
        vepArgInt(VEP_A_COLUMN_TYPE, c.type),
        vepArgText(VEP_A_NAME, veptxt(c.name, -1)),
        vepArgAddress(VEP_A_BOUND, c.cell),
    };
    nrvTableCall(rec->currentTable, VEP_M_ADD_COLUMN, 3, a);
  }
  nrvtini(rec);
  nrvtout(rec, "Anvo.Norva.ConvergenceStatus");
  nrvtput(rec);
  nrvtcls(rec);

  // The reason as a numbered note of the log (a fit that did not converge
  // adds its warning after it).
  xpmlog(337, nrvConvergenceReason(code));
}
