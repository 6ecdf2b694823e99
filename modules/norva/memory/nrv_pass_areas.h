// The per-pass areas the work memory has none of its own for (see the source).
#pragma once
#include <cstdint>

struct NrvContext;

extern "C" int32_t nrvPassAreas(NrvContext* ctx);

// The fits whose passes can do without the areas over the whole equations
// but for what the data paths decide (the whole equations wanted, the final
// pass after the evaluation): one crossproduct of all data, a diagonal G of
// variance components, and nothing after the fit that reads the whole
// equations. Their random-effect solution comes from the block form.
extern "C" bool nrvBlockSolutionFamily(const NrvContext* ctx);

// Takes the areas over the whole equations that nrvPassAreas left for a
// course that reads them (wholeFormDeferred); nothing when it took them. A
// size that cannot be had ends the step with the insufficient-memory message.
extern "C" void nrvWholeFormAreas(NrvContext* ctx);

// The final pass's copy of the crossproduct (xpxBuffer), which the block
// form's fit takes only when it is written: from the record for the df, or
// when the record cannot stand for it.
extern "C" void nrvDfCrossproductArea(NrvContext* ctx);

// Bytes the group's pass areas took (test hook: the block form's sizing).
extern "C" int64_t nrvPassAreasTakenBytes(void);
// Test hook: nonzero takes the whole form's areas for every fit.
extern int32_t nrvPassAreasTestWhole;

// Clears the context's pointers to areas taken by nrvPassAreas from the work
// pool that is about to go (called when a BY group's pools are replaced).
extern "C" void nrvPassAreasForget(NrvContext* ctx);

// Clears what the fit keeps of the crossproduct beside its areas (the tail
// factor, the kept leading rows and runs): they live in the pool that goes.
extern "C" void nrvKeptCrossproductForget(NrvContext* ctx);
