// Defaults of a levelization handle: the observation callbacks a pass installs
// where the caller gave none, and small helpers of the pass.
#include <cstdarg>
#include <cstring>

#include "levelize_internal.h"
#include "qor/services.h"

extern "C" {

void zlevClearStandardize(StandardizeRecord* s, int32_t contCount) {
  if (s->sumDev) std::memset(s->sumDev, 0, sizeof(double) * (size_t)contCount);
  if (s->sumSqDev) std::memset(s->sumSqDev, 0, sizeof(double) * (size_t)contCount);
}

int32_t zlevHostNameLimit() { return 32; }

void zlevInstallDefaults(LevelizeHandle*) {}

}  // extern "C"
