// Drives the likelihood passes of one BY group the way the iteration state
// machine does: per likelihood form the subject loop with the subject loaded
// before each call (from a utility file through nrvload, or from memory by
// the caller's loader), nrvl after the last subject, and the derivative pass
// with accumulateLike cleared. For tests until the state machine exists.
#pragma once
#include <cstdint>
#include <functional>

struct NrvContext;

namespace liktest {

// Puts subject s into the context: subjX, subjY, subjZ, the sizes and blocks,
// and with the mixed-model-equation form its crossproduct.
using SubjectLoader = std::function<void(NrvContext* ctx, int32_t subject)>;

// The mixed model equations are usable for the subject-wise forms.
bool mmeUsable(const NrvContext* ctx);

// One objective evaluation at ctx->theta: 0, or the return of the call that
// ended the sequence (nrvq 1, nrvw nonzero, nrvl 1).
int32_t evaluateObjective(NrvContext* ctx, const SubjectLoader& load);
// The derivative pass at the same parameters (after evaluateObjective).
int32_t evaluateDerivatives(NrvContext* ctx, const SubjectLoader& load);
// The final pass: finalPass set around an objective evaluation.
int32_t finalPass(NrvContext* ctx, const SubjectLoader& load);

}  // namespace liktest
