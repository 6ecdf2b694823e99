// The procedure entry: the host calls it once for every Ktl or ANOVA step.
#include "driver/ktl_driver.h"
#include "qor/module_export.h"
#include "qor/runtime/step_output.h"

extern "C" QOR_EXPORT void qorktl(void* hostArguments) {
  xinit(hostArguments);
  ktl();
}
