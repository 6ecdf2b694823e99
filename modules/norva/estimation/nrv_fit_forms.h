// The model forms whose fit is checked end to end (see the source).
#pragma once
#include <cstdint>

struct NrvContext;

// 0 for a checked form; else logs "stage not available" and returns 1.
extern "C" int32_t nrvFitFormRefused(NrvContext* ctx);

// The start of the fit in the stage table: the form check, then nrvint.
int32_t nrvFitStart(NrvContext* ctx);
