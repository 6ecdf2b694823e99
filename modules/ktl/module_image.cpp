// The module's image information and procedure-control records.
#include "qor/module_image.h"

extern "C" void qorktl(void* hostArguments);

QOR_DEFINE_MODULE_IMAGE(QORKTL, "qorktl  ", qorktl, QOR_MODULE_PROCEDURE, 0xb6fc182cull)
