// The procedure entry: the whole step runs in the driver.
#include "driver/tvl_driver.h"
#include "qor/module_export.h"

extern "C" QOR_EXPORT void qortarnv(void* hostArguments) { tvlmain(hostArguments); }
