// The module's image information and procedure-control records.
#include "qor/module_image.h"

extern "C" void qordru(void* hostArguments);

QOR_DEFINE_MODULE_IMAGE(QORDRU, "qordru\0", qordru, QOR_MODULE_PROCEDURE, 0x5d7e2a31ull)
