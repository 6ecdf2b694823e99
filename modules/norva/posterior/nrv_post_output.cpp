// Output data sets of the sampler: defining the variables once per step and
// writing one observation.
#include <cstdio>
#include <cstring>

#include "posterior/nrv_post_output.h"
#include "qor/dataset.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"

// Defines the output variables once and then writes one observation per call. The define step ties
// each numeric variable to a slot of the caller's buffer, so the caller refills those slots before
// each write, and the returned group links the two steps.
QorPutGroup* nrvPostDefineOutput(NrvContext* ctx, QorDataSet* out, int32_t count, const char* const* names,
                                 double* buffer) {
  QorOutputRequest req{};
  req.target = out;
  QorDataSet* handle = nullptr;
  QorPutGroup* group = nullptr;
  if (xoopen(&handle, &req) != 0 || xvputi(out, count + ctx->byVarCount, 33, &group) != 0) return nullptr;
  QorDataSet* input = nrvInputDataSet(&ctx->levelizer);
  // Put first, so the BY variables precede the numeric ones.
  if (ctx->byVarCount > 0 && input) xvputcv(group, input, ctx->byVars, ctx->byVarCount, 0);
  for (int32_t i = 0; i < count; ++i) {
    QorVarDesc d;
    xvnamei(&d);
    d.name = names[i];
    d.nameLength = (int32_t)std::strlen(names[i]);
    xvputd(group, &d, 0, buffer + i, 0, 0, 0);
  }
  xvpute(group);
  return group;
}

void nrvPostWriteRow(QorPutGroup* group, QorDataSet* out) {
  if (!group) return;
  int32_t rc = xyvput(group, 0);
  QorDataReader* reader = xoreadr(out);
  // The put's own code takes precedence over an error held by the reader.
  if (rc != 0 || (reader && reader->error)) xofprc(reader, 4, (QorStatus)(rc != 0 ? rc : reader->error));
}
