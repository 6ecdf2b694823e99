// Which way the subject-wise passes split a subject: block by block with R
// (R-side mode: G diagonal, G positive definite or the MIVQUE0 start, the
// random effects then go through the mixed model equations) or as one block
// with the marginal V = Z G Z' + R.
#pragma once
#include "state/nrv_context.h"

inline bool nrvSubjectRSideMode(const NrvContext* ctx) {
  return ((ctx->gDiagonal && !ctx->noBound) || ctx->gPosDef || ctx->mivque0Pending) && !ctx->mmeFinalCall;
}

// Sizes the work arrays of the subject-wise passes for the largest subject
// (once per BY group; qWorkAllocated).
void nrvSubjectWork(NrvContext* ctx);

// A new BY group: the arrays lived in the previous group's work pool, which
// is gone; they are sized again at the first subject.
void nrvSubjectWorkForget(NrvContext* ctx);
