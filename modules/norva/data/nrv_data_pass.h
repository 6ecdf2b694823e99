// The data pass of a Norva BY group and the steps of it that later stages
// and the tests call on their own: the evaluation path, the covariance
// parameter counts and the dimensions derived from the subjects.
#pragma once
#include <cstdint>

struct NrvContext;
struct MemPool;

extern "C" {
// Reads the group twice, writes the utility members, accumulates the
// crossproducts and prints Dimensions and NObs. 0: the group has used
// observations; 1: none (337/31), the driver skips it. Other failures end the
// step inside the call.
int32_t nrvdata(NrvContext* ctx);
}

// Services the data pass reaches in stages that live elsewhere. A null entry
// is a stage not built yet: the sweep is left out, and the sparse path ends
// the BY group with the "stage not available" message.
struct NrvDataPassServices {
  // Sweeps the group's crossproducts through the fixed-effect columns.
  void (*sweep)(NrvContext* ctx, double* crossprod, MemPool* pool);
  // Sparse equations: set up before the second pass, add one used
  // observation (response y, weight w, its R subject and R group indexes),
  // finish after the pass. 0 on success.
  int32_t (*sparseSetUp)(NrvContext* ctx);
  void (*sparseAdd)(NrvContext* ctx, double y, double w, const int32_t* rSubjects, const int32_t* rGroups);
  int32_t (*sparseFinish)(NrvContext* ctx);
};
extern NrvDataPassServices nrvDataPassServices;

// Evaluation path and the settings derived with it; a SPARSE request the
// path cannot serve ends the step (337/98, 1012).
void nrvDataPaths(NrvContext* ctx);

// Walks the covariance descriptors: nParms, parmOffset, nCovParms,
// nCovParmsAll, covParmsConstrained. A geometrically anisotropic SP block
// without two coordinates ends the step (337/911, 1012).
void nrvCountCovParms(NrvContext* ctx);

// Random-effect columns of the blocks, the UTDATA sections and the column
// counts and packed sizes of the equations, each checked before it is kept:
// a count beyond 32 bits or a packed size beyond 2^53 elements ends the step
// (337/349, 1016).
void nrvDataDimensions(NrvContext* ctx);

// A residual graph is requested that needs conditional (1) or marginal (0)
// predicted values.
bool nrvResidualGraphs(const NrvContext* ctx, int conditional);

// Whether the data pass shifts the response by its first used value: the
// design holds the intercept and every report on the scale of the response
// adds the shift back (ctx->responseShift).
struct LevelizeModel;
bool nrvCentresResponse(const NrvContext* ctx, const LevelizeModel* fixed);

// A solution of the shifted response (length values, the intercept first)
// as reported: a copy in the work pool with the shift added to the
// intercept, or the solution itself when nothing is shifted.
double* nrvReportedSolution(NrvContext* ctx, double* solution, int32_t length);

// A value on the scale of the shifted response (a prediction, an observed
// value) as reported; missing values stay as they are.
double nrvReportedResponse(const NrvContext* ctx, double value);

// Weighted running mean and sum of squared deviations of the used responses.
struct NrvResponseSpread {
  double sumW, mean, m2;
  int64_t count;
};
void nrvResponseSpreadAdd(NrvResponseSpread* s, double y, double w);

// Their variance; 0 without two used responses that differ.
double nrvResponseSpreadVariance(const NrvResponseSpread* s);

// The relative loss, (mean / sd)^2 times the rounding unit, past which the
// residual crossproducts of the raw response are not to be trusted.
constexpr double kNrvResponseOffsetLoss = 1e-8;

// When the fixed-effects design spans the constant column and the response
// the fit sees (after its shift) lies so far from zero against its spread
// that the crossproducts lose more than that, logs 337/1194 with the digits
// lost and raises the step's return code to 4. Nothing during an influence
// refit.
void nrvWarnResponseOffset(NrvContext* ctx, const NrvResponseSpread* s, const LevelizeModel* fixed);
