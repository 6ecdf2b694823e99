// Radial smoother knots read from the KNOTMETHOD=DATA data set.
#include "smoothers/tvl_knot_data.h"

#include "qor/services.h"

int32_t tvlKnotsFromData(TvlProcState*, TvlRandomEffect*, TvlRandomEffect*) {
  xebug("KNOTMETHOD=DATA knots are not built yet.");
  return 37;
}
