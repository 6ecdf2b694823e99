// The W and QW transforms of the linearized objective, its gradient, the
// mixed model equations and the random-effect solutions.
//
// W transform: each subject's crossproduct W0 = [X Z y]'R^-1[X Z y] (R at
// unit scale) is built once per pseudo-data in the "UTWTR" member; at a point
// the G side is folded into it (G^-1 added, or the factor form
// L'Z'R^-1ZL + I), the random-effect rows are swept and the fixed parts are
// summed and swept. QW transform: the same per subject from the rows whitened
// by R^-1/2 at the point (R with parameters of its own).
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlMatrixCache;
struct ZcthreadJob;

// The W-transform records of the current pseudo-data.
struct TvlWtransData {
  int64_t order;       // m = p + q + 1 of each record
  int64_t rows;        // observations in the records
  double logDetR;      // log|R| of the records' rows at unit scale
  int64_t* subjectRows;  // per subject: its rows (no swept block is written for 0)
  int32_t sweptWritten;  // "UTWTRS" holds the swept blocks of lastEvalPoint
};

// The W-transform objective (strategy 1): 0, 2, 6, 12, 32 or 40.
int32_t LikeWtrans(TvlProcState* s);
// The QW-transform objective (strategy 2): 0, 12 (a subject could not be
// loaded, or a fixed-effect column became singular), 32, 33 or 40.
int32_t LikeQWtrans(TvlProcState* s);
// Prepares the G side of one W or QW evaluation: 0, 6, 32 or 40. With the
// factor form *factorScratch receives the dense root of G (q x q) and the
// work of the transforms; the caller frees it with tvlLinFree.
int32_t PrepareWObj(TvlProcState* s, int16_t writeSwept, int64_t order, int16_t* useFactorForm,
                    double** factorScratch);
// Builds and stores the W0 records of the pseudo-data: 0, 2 or 6.
int32_t CreateWtransData(TvlProcState* s, double* W);
// Adds the inverse G blocks of the chosen set (nonzero: set 1) along the
// diagonal of the packed A from row offset; the number of blocks.
int32_t tvlaig(TvlMatrixCache* c, double* A, int64_t offset, int32_t secondSet);
// The factor transforms of one subject's matrix of the given order, forward
// (before the random-effect sweep) and back (after it).
void ApplyCholGtoW0(TvlProcState* s, int64_t order, double* factorScratch, double* W);
void ApplyCholGtoSweep(TvlProcState* s, int64_t order, double* factorScratch, double* W);
// The data as one block (no subject effect): its W record (order m) at the
// point with G folded in and the random-effect rows swept, the factor form
// transformed back, so that its random-effect block holds
// P = (Z'R^-1Z + G^-1)^-1. Before the fold zy (q) receives Z'R^-1y and zx
// (q x p, by rows) Z'R^-1X. The record is made from the rows as they load
// when the one held is of other pseudo-data. 0; 2 or 6 the rows or the
// record could not be read or written; 32 more than one subject, or a result
// of the G side (PrepareWObj).
int32_t tvlWBlockSwept(TvlProcState* s, double* W, double* zy, double* zx);
// The random-effect solutions u = P (Z'R^-1y - Z'R^-1X b) of the one block
// and, with wantCov, their prediction variances (P's diagonal and the fixed
// part through the root L) for a diagonal G, its leading diagonal columns
// eliminated first: no inverse of order q. -1 when G is not diagonal.
int32_t tvlWBlockLeadSolutions(TvlProcState* s, const double* b, const double* L, int32_t wantCov, double* u,
                               double* pev);
// The W and QW transforms may be used whatever the G blocks are.
bool tvlxfok(const TvlProcState* s);

// Gradient of the objective into the parameter block's gradient, the pieces
// into objTerms: 0; 2 a subject could not be loaded; 13 the objective could
// not be evaluated or a subject's V is not positive definite; 40 from the W
// preparation under the quadratic-system mode. The gradient is left as it
// was on any failure.
int32_t tvllikd(TvlProcState* s);
// The W and QW passes of tvllikh (every term: the W pass from the stored
// crossproducts, the QW pass with each subject's V^-1 by the QW route; 32
// for what goes to the Q pass, 40 for a refused G in the quadratic-form
// system).
const struct TvlHessServices& tvlHessTransformPasses();
// The W-transform Hessian pass from the stored crossproducts: every term of
// the Q pass (R = sigma2 R0, second derivatives of G, the quadratic-form
// system's R component). 0; 6 a record could not be read; 13 a subject's
// random-effect block could not be inverted; 32 what it cannot form (an R
// side with a structure, an optimized scale) and a refused G, 40 for the
// latter in the quadratic-form system.
int32_t tvlWHessian(TvlProcState* s, struct TvlDerivWork* hw);
// tvlWHessian of the data as one block whose leading random columns are
// eliminated as a diagonal block (the taken parameters with their indexes,
// the residual variance of the records); -1 when no such columns lead.
int32_t tvlWHessianLead(TvlProcState* s, struct TvlDerivWork* hw, int32_t taken, const int32_t* index,
                        struct TvlCovParm** parm, double sigma2);

// The whole mixed model equations swept into mme (order p + S q + 1; the y
// row holds the solutions, the leading block the swept coefficient matrix):
// 0, or 15 on a failure.
int32_t tvlmmeq(TvlProcState* s);
// The equations of tvlmmeq (in mme, of order p + S q + 1, zero-filled) from
// each subject's W record with G folded in and its random-effect rows swept,
// then the fixed pivots swept; only quadForm of the objective terms is
// written. 0; 6 a record could not be read; 15 y'Py is negative; a failure
// of the evaluation or of the G side as it came.
int32_t MMEQWtrans(TvlProcState* s);
// Adds subject i's W (order p + q + 1, random-effect rows folded or swept)
// to the equations A of the given order: its fixed and y parts summed, its
// random-effect rows copied to the subject's place.
void tvlMmeAddSubject(double* A, const double* W, int64_t p, int64_t q, int64_t order, int64_t i);
// Sweeps pivots from .. to-1 of the equations (order + 1 rows) with the
// tolerance of tvlMmeSweepPivot (diag: the diagonal before any sweep), a
// pivot not swept cleared; the sum of the logs of the swept pivots.
double tvlMmeSweepRange(double* A, int64_t from, int64_t to, int64_t order, char* status, double* work,
                        const double* diag, double tol);
// One pivot j of the equations' sweep (order order): swept when its magnitude
// exceeds t_j = tol |d| (tol when |d| <= tol), d its diagonal before any
// sweep. 1 when swept.
int32_t tvlMmeSweepPivot(double* A, int32_t j, int32_t order, char* status, double* work, double d, double tol);
// Random-effect solutions into ebeSolutions for the fixed-effect solution b
// and, with wantCov and ebeCovWanted, their prediction-error variances into
// ebeCov: 0; 2 a subject could not be loaded; 6 a stored block could not be
// read; 31 a subject's V could not be factored; a thread-service result
// below 43 (43 and above end the step with 1012).
int32_t tvlblup(TvlProcState* s, const double* b, int32_t wantCov);
// The thread service of the threaded pass; tests put their own in place.
struct TvlBlupServices {
  int32_t (*run)(ZcthreadJob* job);
};
extern TvlBlupServices tvlBlupServices;

// Memory of the passes, from the BY group's pool (the step's outside a BY
// group); a refusal ends the step with 1016.
double* tvlLinTake(TvlProcState* s, int64_t doubles);
void tvlLinFree(TvlProcState* s, void* block);
