// Weak stand-ins of the optimizer callbacks the PARMS search evaluates its
// points with, until the iteration control's own definitions are linked
// beside them (theirs then take their place). Without them every point is
// invalid and the search reports that none could be evaluated.
#include <cfloat>

#include "estimation/nrv_estimation.h"

extern "C" {
__attribute__((weak)) double nrvf(void*) { return DBL_MAX; }
__attribute__((weak)) int nrvgh(void*) { return 0; }
}
