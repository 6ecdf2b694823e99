// Host characters: one Unicode code point in four bytes.
#pragma once
#include <cstdint>

typedef char32_t HKChar;
static_assert(sizeof(HKChar) == 4, "host characters are four bytes");
