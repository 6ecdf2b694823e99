// The procedure entry: the host calls it once for every Dru step.
#include "driver/dru_driver.h"
#include "qor/module_export.h"

extern "C" QOR_EXPORT void qordru(void* hostArguments) { drumain(hostArguments); }
