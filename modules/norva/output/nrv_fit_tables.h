// The CovParms table and the inference its rows and the solution tables use.
#pragma once
#include <cstdint>

struct NrvContext;
struct LInferenceRec;

extern "C" {
// CovParms of the current fit.
void nrvoutc(NrvContext* ctx);
// Inference for element i of the record's estimate vector.
void nrvlife(LInferenceRec* rec, int32_t i);
}

// The inference the table rows go through (nrvlife; tests put known values in).
extern void (*nrvTableInference)(LInferenceRec* rec, int32_t i);
