// The service entry. The service is not built yet: it refuses the bridge.
#include "qor/module_export.h"
#include "qor/status.h"

extern "C" QOR_EXPORT int qoroskbr(void*, void*) { return (int)QOR_ST_UNSUPPORTED; }
