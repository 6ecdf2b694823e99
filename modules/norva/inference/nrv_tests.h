// The tests of fixed effects after the fit: the hypothesis rows of the
// Type 1 to 3 tests and the estimability record, the tests tables with their
// multivariate forms and coefficient listings, and the L components.
#pragma once
#include <cstdint>

struct NrvContext;
struct LMatrix;
struct MemPool;

extern "C" {
// Some per-effect inference is prepared (tests, solution, estimates, LS-means, ML).
int32_t nrvAnyTestSetup(const NrvContext* ctx);
// The hypothesis rows of the requested types, effectDf, the sweep of X'V^-1X
// with its pivot pattern and the estimability record.
int32_t nrvTestHypotheses(NrvContext* ctx);
// The in-order sweep of the copy of X'V^-1X (sweepPivotStatus and H).
int32_t nrvPivotSweep(NrvContext* ctx);
// Solution tables, Tests1 to Tests3 with HLM and HLPS, and the E listings;
// returns 1 when the model has no effect to test (nothing else follows).
int32_t nrvTestTables(NrvContext* ctx);
// The LComponents tables of the requested test types.
int32_t nrvLComponents(NrvContext* ctx);
// The hypothesis records go back to their pool unless a PRIOR statement keeps them.
void nrvReleaseHypotheses(NrvContext* ctx);
}

// The pool of the hypothesis records of the BY group.
MemPool* nrvHypothesisPool(NrvContext* ctx);
// Effect e is the intercept of a model with one.
bool nrvIsIntercept(const NrvContext* ctx, int32_t e);
// Width of the Effect columns: the longest effect name (at least 1).
int32_t nrvEffectNameWidth(const NrvContext* ctx);
// The type-t (1, 2, 3) hypothesis of effect e, or null.
LMatrix* nrvHypothesis(const NrvContext* ctx, int32_t t, int32_t e);
// Per-test df method of the inference record: 1 Kenward-Roger, 2 Satterthwaite, else 0.
int32_t nrvTestDfMode(const NrvContext* ctx);
