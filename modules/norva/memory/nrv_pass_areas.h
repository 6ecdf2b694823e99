// The per-pass areas the work memory has none of its own for (see the source).
#pragma once
#include <cstdint>

struct NrvContext;

extern "C" int32_t nrvPassAreas(NrvContext* ctx);
