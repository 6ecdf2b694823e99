// Leaf helpers of the numerical library: missing values by code letter, the
// larger of two 64-bit integers and the forced overflow that stops a step on an
// internal inconsistency.
#pragma once
#include <cstdint>

#include "qor/module_export.h"

extern "C" {

// Missing value of a code: '_' or '-' the underscore kind, a letter (either
// case) its special kind, '.' and every other code the ordinary missing value.
QOR_EXPORT double qkMissVal(int code);

// The larger of a and b (b when they are equal).
QOR_EXPORT int64_t lmax(int64_t a, int64_t b);

// 1.3407807929943e154, a little above the square root of the largest double.
QOR_EXPORT double GetMacSqrtBig(void);

// Raises the floating-point overflow condition (the host's fault handling stops
// the step when overflow traps are on) and returns the ordinary missing value.
// The code says which check failed; it is not otherwise used.
QOR_EXPORT double hkcrash(int code);

}  // extern "C"
