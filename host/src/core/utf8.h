// Conversions between UTF-8 and host characters.
#pragma once
#include <string>
#include "qor/hkchar.h"

namespace qor::host {
// count < 0: up to the NUL.
std::string utf8FromWide(const HKChar* text, long count = -1);
std::u32string wideFromUtf8(const std::string& text);
// Length of the well-formed UTF-8 character that starts at s (n bytes
// available), or 0 when the bytes there are not one: stray continuation bytes,
// cut sequences, overlong forms, surrogates and values above U+10FFFF.
size_t utf8CharLength(const unsigned char* s, size_t n);

}  // namespace qor::host
