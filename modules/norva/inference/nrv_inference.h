// Inference for linear combinations of the estimates and the per-test
// Satterthwaite and Kenward-Roger denominator degrees of freedom.
#pragma once
#include <cstdint>

struct LInferenceRec;
struct NrvDfRecord;

extern "C" {
// Element i of the estimate vector (or estimateOut[0] / varianceOut[0] when
// the estimate or covariance pointer is null).
void nrvlife(LInferenceRec* rec, int32_t i);
// The rowCount x columnCount coefficient matrix lMatrix.
void nrvlif(LInferenceRec* rec);
// Detail listing of the record's last combination.
void nrvlip(LInferenceRec* rec);
// Denominator df of the record's combination; KenwardRoger also sets statScale.
double Satterthwaite(LInferenceRec* rec);
double KenwardRoger(LInferenceRec* rec);
// After the equations are solved: for the Kenward-Roger methods (4, 5) the
// packed C becomes C + 2 C Lambda C (+ the second-order term of method 5) and
// the unadjusted C is copied to unadjusted (when not null); for every method
// the first derivatives P_k become C P_k C. W is packed q x q.
int32_t nrvKrCombine(NrvDfRecord* kr, double* C, const double* W, int32_t method, double* unadjusted);
// The same with the products C P_k C shared out over threads (same bits).
int32_t nrvKrCombineThreads(NrvDfRecord* kr, double* C, const double* W, int32_t method, double* unadjusted,
                            int32_t threads);
// Without Kenward-Roger (else as nrvKrCombineThreads): only the leading rows
// of every C P_k C are formed; kept takes the krCount leading blocks of the
// P_k (rows (rows + 1) / 2 doubles each), which the formed rows replace. C and
// W must stay as they are until nrvKrDerivsOver has formed the rest.
int32_t nrvKrCombineLeading(NrvDfRecord* kr, double* C, const double* W, int32_t method, int32_t threads,
                            int64_t rows, double* kept);
// Forms the whole C P_k C when a reader needs more than the leading rows
// formed; the bits are those of nrvKrCombineThreads.
int32_t nrvKrDerivsOver(NrvDfRecord* kr, int64_t rows);
// The same on the context after the equations are swept.
struct NrvContext;
int32_t nrvkrst(NrvContext* ctx);
// Method 5: the second-order terms R_j into the record's kr2Work (left null
// when they are not wanted), from the subjects' V and its derivatives.
int32_t nrvKR2BuildV(NrvContext* ctx);
// For the loaded subject: the packed first derivatives of V, one slot per
// parameter, and the W-weighted sum of its second derivatives.
int32_t nrvVdotVdot2(NrvContext* ctx, double* slots, double* work, double* sum);
}

// Small packed helpers shared by the inference files.
namespace nrvlinf {
// Packed m x m L A L' of the packed p x p A for the dense m x p L.
void packedSandwich(const double* L, int32_t m, int32_t p, const double* A, double* out);
// Limits a computed df to [1, bound] (no upper limit for a bound below 1).
double limitDf(double df, int32_t bound);
}  // namespace nrvlinf
