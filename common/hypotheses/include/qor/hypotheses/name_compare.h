// Comparison of two variable names.
#pragma once
#include <cstdint>

extern "C" {
// 0 when the two names (each ending at a NUL or a blank) are the same name;
// case does not matter. mode is reserved (0).
int32_t zlevlsmCompareNameStr(const char* a, const char* b, int32_t mode);
}
