// The likelihood passes of one covariance-parameter evaluation. The iteration
// state machine calls them subject by subject; each takes the BY group's context
// and returns 0, or nonzero when the pass failed (nrvl: 1 when the objective is
// not finite).
#pragma once
#include <cstdint>

struct NrvContext;

extern "C" {
// Mixed-model-equation form: objective pieces, then their derivatives.
int32_t nrvw(NrvContext* ctx);
int32_t nrvwd(NrvContext* ctx);
// Subject-wise form for the subject subjectIndex, its derivative pieces, and
// the subject-wise pieces added to those of the mixed-model-equation pass.
int32_t nrvq(NrvContext* ctx);
int32_t nrvqd(NrvContext* ctx);
int32_t nrvqwd(NrvContext* ctx);
// The objective (and the fixed-effects solution) from the accumulated pieces.
int32_t nrvl(NrvContext* ctx);
}

// The final pass of the mixed model equations keeps the whole [X Z]'R^-1[X Z]
// in xpxBuffer; X'V^-1X of the final fit is then kept in xtVinvX.
bool nrvEquationsKeepCrossproduct(const NrvContext* ctx);
// Block-diagonal equations (one block per subject, no pass reads the whole
// system): the final pass keeps X'R^-1X in xpxBuffer and each subject's rows
// Z_i'R^-1[X Z_i] one after another in subjectCrossRows, so the ranks need
// memory linear in the subjects.
bool nrvSubjectCrossRows(const NrvContext* ctx);
// Doubles one subject's rows take in subjectCrossRows.
int64_t nrvSubjectCrossRowsLength(const NrvContext* ctx);
// Where the final X'V^-1X is: xtVinvX in that form (when the passes' areas
// hold it), else xpxBuffer.
double* nrvFinalXtVinvX(NrvContext* ctx);
// The sparse equations' criterion of the model without random effects
// (without the n* log 2 pi term); 0 when it cannot be formed.
double nrvSparseNullObjective(const NrvContext* ctx);
// The MIVQUE0 information (packed, order nCovParms + 1) of the sparse
// equations with the residual variance profiled: tr(P dV_k P dV_l) at G = 0
// and R = W^-1, tr(P dV_k) in the residual's row and N - rank X at its end,
// the rows of a held parameter 0. Returns 0, or 1 (M untouched) where the
// form has none.
int32_t nrvSparseMivqueInformation(NrvContext* ctx, double* M);
