// The procedure entry: the host calls it once for every Norva step.
#include "driver/nrv_driver.h"
#include "qor/module_export.h"

extern "C" QOR_EXPORT void qornorva(void* hostArguments) { nrvmain(hostArguments); }
