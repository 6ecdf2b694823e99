/*
 * Assembles a smoother's label left to right in a blank-filled buffer through one bounded append,
 * so text that does not fit is cut at the buffer's end.
 */
#include "names/tvl_smoother_name.h"

#include <cstring>

#include "qor/effects/levelize_effect.h"
#include "random/tvl_random.h"

namespace {

const char* blockName(const TvlRandomEffect* b) { return b->effect && b->effect->name ? b->effect->name : ""; }

}  // namespace

extern "C" int32_t tvlsnam(char* buffer, int32_t size, const TvlRandomEffect* first) {
  if (!buffer || size <= 0) return 0;
  std::memset(buffer, ' ', (size_t)size);
  int32_t at = 0;
  auto put = [&](const char* text, int32_t n) {
    if (n > size - at) n = size - at;
    if (n > 0) std::memcpy(buffer + at, text, (size_t)n);
    if (n > 0) at += n;
  };
  // Without a block the label stays blank: length 0 plus one.
  if (!first) return 1;
  const char* open = first->structure == TVL_COV_PSPLINE ? "P-Spline(" : "RSmooth(";
  put(open, (int32_t)std::strlen(open));
  put(blockName(first), (int32_t)std::strlen(blockName(first)));
  // The further blocks must directly follow first in one array.
  for (int32_t k = 1; k < first->effectCount; k++) {
    const char* name = blockName(first + k);
    const int32_t n = (int32_t)std::strlen(name);
    // Room for ", name" and still for ",...)" after it.
    if (size - at > n + 6) {
      put(", ", 2);
      put(name, n);
    } else {
      // With size 20, "RSmooth(x, abcd" takes 15; a further one-letter name fails 5 > 7, so
      // ",...)" fills the last five.
      put(",...", 4);
      break;
    }
  }
  put(")", 1);
  return at + 1;
}
