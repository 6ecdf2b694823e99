// Conversions between UTF-8 and host characters.
#pragma once
#include <string>
#include "qor/hkchar.h"

namespace qor::host {
// count < 0: up to the NUL.
std::string utf8FromWide(const HKChar* text, long count = -1);
std::u32string wideFromUtf8(const std::string& text);
}  // namespace qor::host
