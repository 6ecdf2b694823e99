// The model forms whose fit is checked end to end. Any other form ends the
// BY group with "stage not available" before an iteration runs, so that no
// table of a fit that was never checked is printed.
#include "driver/nrv_stages.h"
#include "estimation/nrv_fit_forms.h"
#include "state/nrv_context.h"

namespace {

bool DenseWithoutGData(const NrvContext* ctx) { return !ctx->sparseOption && !ctx->sparseMme && !ctx->gdata; }

// The dense equations, G from the parameters or from a GDATA= data set.
bool Dense(const NrvContext* ctx) { return !ctx->sparseOption && !ctx->sparseMme; }

// Satterthwaite, Kenward-Roger or KR2: df from the derivative matrices.
bool DfFromDerivatives(const NrvContext* ctx) {
  return ctx->ddfMethod == 2 || ctx->ddfMethod == 4 || ctx->ddfMethod == 5;
}

// Satterthwaite and Kenward-Roger df (KR2 too) of the combined RANDOM and
// REPEATED form: checked with the derivative matrices over the fixed effects
// alone, formed from each subject's V = Z G Z' + R, and with matrices over
// the random columns of every subject, or of the one subject of all data (a
// RANDOM effect without SUBJECT= or crossing the REPEATED subjects). ANOVAF
// does not reach the fit with a RANDOM statement.
bool RandomRepeatedDfChecked(const NrvContext* ctx) {
  const NrvDfRecord* kr = ctx->dfRecord;
  if (!kr) return false;
  if (kr->krOrder == ctx->nFixedColumns) return true;
  return (ctx->mmePerSubject || ctx->nSubjects < 2) && kr->krOrder == ctx->nColsMme;
}

bool CheckedRandomStructure(const NrvCovStruct& cs);

// G only, the mixed-model equations of the whole group, no REPEATED
// structure: variance components, and beside them (a RANDOM statement without
// SUBJECT= makes the whole group one subject) unstructured blocks of SUBJECT=
// effects, under any method; the other checked G structures over the whole
// group's block by REML, ML or MIVQUE0 (whose equations are formed at the
// point where every parameter but the residual variance is 0, also for the
// structures not linear in their parameters); or no covariance structure at
// all (plain least squares).
bool WholeEquationsForm(const NrvContext* ctx) {
  if (ctx->fitForm != 1 || ctx->repeatedModel || ctx->nSubjects > 1 || !Dense(ctx)) return false;
  const bool likelihood = ctx->estMethod <= 1 && !ctx->mivque0;
  for (int32_t b = 0; b < ctx->nCovStructs; b++) {
    const NrvCovStruct& cs = ctx->covStructs[b];
    if (cs.residualSide) return false;
    if (cs.code == NRV_COV_VC || cs.code == NRV_COV_UN) continue;
    if (!CheckedRandomStructure(cs)) return false;
    if (!likelihood && !ctx->mivque0) return false;
  }
  return true;
}

// The G-side structures beyond VC and UN whose fit is checked against a
// dense criterion of V = Z G Z' + sigma^2 I: one block per subject, with
// GROUP= (each group's block of its own parameters) or without; the spatial
// structures over the coordinates of each random-effect column and the
// direct products of two effects' levels too. A factor structure without its
// own diagonal is singular below full rank (V stays positive definite, and
// the fit takes the subject-wise V form).
bool CheckedSpatialKind(int32_t kind);

bool CheckedRandomStructure(const NrvCovStruct& cs) {
  switch (cs.code) {
    case NRV_COV_CS:
    case NRV_COV_AR1:
    case NRV_COV_TOEP:
    case NRV_COV_CSH:
    case NRV_COV_ARH1:
    case NRV_COV_TOEPH:
    case NRV_COV_UNR:
    case NRV_COV_HF:
    case NRV_COV_ANTE1:
    case NRV_COV_ARMA11:
    case NRV_COV_UN_AR1:
    case NRV_COV_UN_CS:
    case NRV_COV_UN_UN:
    case NRV_COV_LIN:
    case NRV_COV_FA:
      return true;
    case NRV_COV_SP:
      return CheckedSpatialKind(cs.order);
    default:
      return false;
  }
}

// RANDOM effects with SUBJECT= and the mixed-model equations of every
// subject, no REPEATED structure: variance components or unstructured under
// any method; the other checked structures by REML, ML or MIVQUE0, with any
// df method. (ANOVAF never reaches a fit with a RANDOM statement.)
bool RandomSubjectForm(const NrvContext* ctx) {
  if (ctx->fitForm != 1 || ctx->repeatedModel || ctx->nSubjects < 2 || !DenseWithoutGData(ctx)) return false;
  const bool likelihood = ctx->estMethod <= 1 && !ctx->mivque0;
  for (int32_t b = 0; b < ctx->nCovStructs; b++) {
    const NrvCovStruct& cs = ctx->covStructs[b];
    if (cs.residualSide) return false;
    if (cs.code == NRV_COV_VC || cs.code == NRV_COV_UN) continue;
    if (!CheckedRandomStructure(cs)) return false;
    if (!likelihood && !ctx->mivque0) return false;
  }
  return true;
}

bool CheckedSpatialKind(int32_t kind) {
  switch (kind) {
    case NRV_SP_POW:
    case NRV_SP_SPH:
    case NRV_SP_EXP:
    case NRV_SP_GAU:
    case NRV_SP_LIN:
    case NRV_SP_EXPGA:
    case NRV_SP_GAUGA:
    case NRV_SP_SPHGA:
    case NRV_SP_POWA:
    case NRV_SP_EXPA:
    case NRV_SP_LINL:
    case NRV_SP_MATERN:
    case NRV_SP_MATHSW:
    case NRV_SP_LEAR:
      return true;
    default:
      return false;
  }
}

// The REPEATED structures whose fit is checked: against fits of another
// package, or (where there is none) against a dense criterion, with GROUP=
// or without.
bool CheckedResidualStructure(const NrvCovStruct& cs) {
  switch (cs.code) {
    case NRV_COV_VC:
    case NRV_COV_CS:
    case NRV_COV_AR1:
    case NRV_COV_UN:
    case NRV_COV_CSH:
    case NRV_COV_ARH1:
    case NRV_COV_TOEPH:
    case NRV_COV_HF:
    case NRV_COV_ANTE1:
    case NRV_COV_LIN:
    // FA0 below full rank leaves R singular: the fit ends at its start as one
    // whose likelihood cannot be evaluated.
    case NRV_COV_UNR:
    case NRV_COV_FA:
    // With a variance of their own beside the residual (LOCAL) only the sum
    // of the two is identified: the fit runs along a flat line and ends with
    // the warning of a Hessian that is not positive definite. Under GROUP=
    // there is no residual beside them: the variance is each group's own.
    case NRV_COV_ARMA11:
    case NRV_COV_TOEP:
      return true;
    // The spatial structures also with the LOCAL nugget (SP(EXP)'s fit then
    // runs along a ridge towards infinite sill and range, where the
    // likelihood has its supremum).
    case NRV_COV_SP:
      return CheckedSpatialKind(cs.order);
    case NRV_COV_UN_AR1:
    case NRV_COV_UN_CS:
    case NRV_COV_UN_UN:
      return true;
    default:
      return false;
  }
}

// A REPEATED structure with SUBJECT= and no RANDOM effects, one of the
// checked structures, REML or ML.
bool RepeatedForm(const NrvContext* ctx) {
  if (ctx->nCovStructs == 0 || ctx->estMethod > 1 || !DenseWithoutGData(ctx)) return false;
  for (int32_t b = 0; b < ctx->nCovStructs; b++) {
    const NrvCovStruct& cs = ctx->covStructs[b];
    if (!cs.residualSide) return false;
    if (!CheckedResidualStructure(cs)) return false;
  }
  return true;
}

// RANDOM effects (variance components, unstructured or another checked G
// structure, with GROUP= or without) together
// with a REPEATED structure (one of the checked ones above, with GROUP= or
// without, or the plain residual, which NOPROFILE also adds) within the same
// subjects, or with a single subject (a RANDOM effect that crosses the
// REPEATED subjects makes the whole data set one, the REPEATED blocks lying
// within it): the subject-wise likelihood with the mixed model equations of
// each subject. Beside a random intercept
// of the same subjects some fits run towards a singular R (CSH and TOEPH: a
// correlation at its bound, the intercept keeping V positive definite) or
// leave the feasible region (UNR's first ML step): they end as fits that
// stop short, with their warning or error, like any other. Satterthwaite and
// Kenward-Roger where RandomRepeatedDfChecked says so. (ANOVAF never reaches
// a fit with a RANDOM statement.)
bool RandomRepeatedForm(const NrvContext* ctx) {
  if (ctx->fitForm != 2 || ctx->estMethod > 1 || !Dense(ctx)) return false;
  // G may also come from a GDATA= data set (beside the plain residual
  // variance or a REPEATED structure, under every df method).
  if (DfFromDerivatives(ctx) && !RandomRepeatedDfChecked(ctx)) return false;
  if (!ctx->mmePerSubject && ctx->nSubjects > 1) return false;
  const bool subjects = ctx->repeatedSubjects && ctx->repeatedSubjects->count > 0;
  bool random = false, residual = false;
  for (int32_t b = 0; b < ctx->nCovStructs; b++) {
    const NrvCovStruct& cs = ctx->covStructs[b];
    if (cs.residualSide) {
      // A correlated residual needs REPEATED subjects to lie within.
      if (cs.code != NRV_COV_VC && (!subjects || !CheckedResidualStructure(cs))) return false;
      residual = true;
    } else {
      if (cs.code != NRV_COV_VC && cs.code != NRV_COV_UN && !CheckedRandomStructure(cs)) return false;
      random = true;
    }
  }
  return random || residual;
}

// The sparse option: RANDOM effects with a diagonal G (variance components,
// TOEP(1) and UN(1) blocks, with GROUP= or without; SUBJECT= effects only
// where they do not nest, so that the whole group is one subject), by REML,
// with the equations of all data factored sparse at every evaluation (the
// final pass forms X'V^-1X for the tests). ML, REPEATED, nesting subjects and
// a G that is not diagonal end earlier with the option's own message.
// MIVQUE0 takes its equations from the derivative pass at the sparse start
// values (the factor of G^-1 cannot hold a zero G), so they are those at
// every ratio 0.001, not the dense MIVQUE0 equations. INFLUENCE refits
// take the deleted set's products out of the equations. OUTPM= (marginal
// predictions) reads only the fixed-effects solution and its covariance;
// the random solution and OUTP= (conditional predictions) solve with the
// factor, one column or one observation at a time, MMEQ and MMEQSOL from
// its storage and solves, and InvCovB from the Schur complement of its
// random block; the random part of ESTIMATE and CONTRAST reads the
// generalized inverse of the whole equations, one solve per column. G data
// is not read by the sparse factor. PRIOR samples as beside the dense
// equations: the information with its residual row comes from the factor's
// sweeps and the MIVQUE0 information from the blocks of the equations; the
// random effects are drawn from the equations spread out dense, as the dense
// fit draws them.
bool SparseEquationsForm(const NrvContext* ctx) {
  if (!ctx->sparseOption || !ctx->sparseMme || ctx->fitForm != 1 || ctx->repeatedModel || ctx->nSubjects > 1)
    return false;
  if (ctx->estMethod != 0 || !ctx->gDiagonal || ctx->noBound || ctx->gdata) return false;
  if (ctx->nCovStructs == 0) return false;
  for (int32_t b = 0; b < ctx->nCovStructs; b++) {
    const NrvCovStruct& cs = ctx->covStructs[b];
    if (cs.residualSide) return false;
  }
  return true;
}

}  // namespace

// FA0 below full rank where the whole data set is one subject fits from
// the uniform start of its loadings: Z Lambda is then the sum of the
// effect's columns, and where that lies in the span of X (an effect and its
// interactions with the subject, or columns of X themselves) every
// derivative of V has Z Lambda as a factor, which the REML projection
// annihilates; such a fit ends at its start as one that stops short, with
// its warning.
extern "C" int32_t nrvFitFormRefused(NrvContext* ctx) {
  bool checked = WholeEquationsForm(ctx) || RandomSubjectForm(ctx) || RepeatedForm(ctx) ||
                 RandomRepeatedForm(ctx) || SparseEquationsForm(ctx);
  return checked ? 0 : nrvStageNotAvailable(ctx, "iteration");
}

int32_t nrvFitStart(NrvContext* ctx) {
  if (nrvFitFormRefused(ctx) != 0) return 1;
  return nrvint(ctx);
}
