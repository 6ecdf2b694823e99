// The procedure entry. The procedure itself is not built yet: the step reports
// that and ends with an error code.
#include "qor/module_export.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"

extern "C" QOR_EXPORT void qortarnv(void* hostArguments) {
  xinit(hostArguments);
  xpmlog(1, 1, qorGcb()->task->procedureName);
  xexit(QOR_RC_ERROR, 0);
}
