// Variable names compare without regard to case; a name ends at its first NUL
// or blank, so blank-padded and terminated names compare alike.
#include "qor/hypotheses/name_compare.h"

#include <cctype>

extern "C" int32_t zlevlsmCompareNameStr(const char* a, const char* b, int32_t) {
  if (!a || !b) return a == b ? 0 : 1;
  auto end = [](char c) { return c == 0 || c == ' '; };
  for (;; a++, b++) {
    if (end(*a) || end(*b)) return end(*a) && end(*b) ? 0 : 1;
    if (std::toupper((unsigned char)*a) != std::toupper((unsigned char)*b)) return 1;
  }
}
