// Names of the covariance structures, as ModelInfo lists them.
#pragma once
#include <cstdint>

struct NrvCovStruct;

// The catalog-337 message that names the descriptor's structure, 0 for a code
// or sub-type without one.
int32_t nrvCovStructMessage(const NrvCovStruct* d);
// Blanks the buffer and writes the structure's name into it; returns its
// length (0 for a code outside 1 to 24 or a sub-type outside 1 to 15).
int64_t TypeLoad(char* buffer, int64_t length, const NrvCovStruct* d);
