// The per-pass areas the work memory has none of its own for (see the source).
#pragma once
#include <cstdint>

struct NrvContext;

extern "C" int32_t nrvPassAreas(NrvContext* ctx);

// Clears the context's pointers to areas taken by nrvPassAreas from the work
// pool that is about to go (called when a BY group's pools are replaced).
extern "C" void nrvPassAreasForget(NrvContext* ctx);

// Clears what the fit keeps of the crossproduct beside its areas (the tail
// factor, the kept leading rows and runs): they live in the pool that goes.
extern "C" void nrvKeptCrossproductForget(NrvContext* ctx);
